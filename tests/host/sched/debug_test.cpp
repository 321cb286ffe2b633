// The scheduler's diagnostics and tunables: task lines and their state letters, the state
// filter of the SysRq dump, the path trace helper's truncation, and the sysctl entries'
// handlers with their refusals.
#include <cstring>

#include "sched_fixture.h"

#include <varnu/sched_debug.h>
#include <varnu/sysctl.h>

#include "../../../kernel/sched/fair.h"

namespace schedtest {
namespace {

// Checks printed task lines against the captured log, the trace helpers against small buffers, and
// the tunables by calling their table handlers directly. DebugTest fills in just enough of a task
// for it to be printed, including a stack with one reference. SchedSysctlTest stands apart from
// the scheduler fixture: its helpers find an entry by name and run its handler as a read or a
// write, and it restores the globals these writes change.
struct DebugTest : SchedTest {
    task_struct tasks[3]{};
    alignas(16) char stacks[3][64]{};

    task_struct* reportable(int i, const char* name, long state)
    {
        task_struct* t = &tasks[i];
        make_task(t, name, &lower_class, 30 + i);
        t->state = state;
        t->stack = stacks[i];
        // Printing depends on this count: a task whose count is zero is skipped, so a reportable
        // task needs at least one reference.
        refcount_set(&t->stack_refcount, 1);
        return t;
    }
};

TEST_F(DebugTest, StateLetters)
{
    struct {
        long state;
        // Tells apart two tasks that are both TASK_DEAD: EXIT_ZOMBIE gives Z and EXIT_DEAD gives
        // X.
        long exit_state;
        char letter;
    } cases[] = {
        {TASK_RUNNING, 0, 'R'},       {TASK_INTERRUPTIBLE, 0, 'S'}, {TASK_UNINTERRUPTIBLE, 0, 'D'},
        {TASK_KILLABLE, 0, 'D'},      {TASK_IDLE, 0, 'I'},          {__TASK_STOPPED, 0, 'T'},
        {__TASK_TRACED, 0, 't'},      {TASK_PARKED, 0, 'P'},        {TASK_DEAD, EXIT_ZOMBIE, 'Z'},
        {TASK_DEAD, EXIT_DEAD, 'X'},  {TASK_NOLOAD, 0, 'R'},
    };
    for (auto& c : cases) {
        task_struct t{};
        t.state = c.state;
        t.exit_state = int(c.exit_state);
        EXPECT_EQ(task_state_letter(&t), c.letter) << std::hex << c.state;
    }
}

TEST_F(DebugTest, ATaskLine)
{
    task_struct* run = reportable(0, "a-long-task-name-here", TASK_RUNNING);
    // The value 1 only has to be non-null and points at no real pid, which is why it is cleared
    // straight after the call.
    run->thread_pid = reinterpret_cast<pid*>(1);  // alive: its parent's pid is shown
    run->real_parent = &init_task;
    run->thread_flags = _TIF_NEED_RESCHED;
    sched_show_task(run);
    run->thread_pid = nullptr;
    // The name is cut to 15 characters. The numbers are stack, pid, father and the thread flags,
    // where 4 is _TIF_NEED_RESCHED.
    EXPECT_TRUE(logged("a-long-task-nam R  running task        0    30      0 0x00000004\n")) << log;
    // Back at 1, so the reference held while printing was dropped again.
    EXPECT_EQ(refcount_read(&run->stack_refcount), 1);

    log.clear();
    task_struct* sleeper = reportable(1, "sleeper", TASK_INTERRUPTIBLE);
    sched_show_task(sleeper);
    EXPECT_TRUE(logged("sleeper         S    0    31      0 0x00000000\n")) << log;

    // Once the stack is gone nothing is printed.
    log.clear();
    refcount_set(&sleeper->stack_refcount, 0);
    sched_show_task(sleeper);
    EXPECT_EQ(log, "");
}

TEST_F(DebugTest, TheUninterruptibleFilterSkipsIdleStateThreads)
{
    task_struct* killable = reportable(0, "killable", TASK_KILLABLE);
    task_struct* idle = reportable(1, "idlestate", TASK_IDLE);
    task_struct* sleeper = reportable(2, "sleeper", TASK_INTERRUPTIBLE);
    // The dump walks the process list, so the tasks have to be on it. They are unlinked before the
    // checks because they live in the fixture and must not stay on a global list.
    for (task_struct* t : {killable, idle, sleeper})
        process_list_add_process(t, &init_task);
    // The filter is no test for equality: TASK_KILLABLE passes it, yet TASK_IDLE is left out. A
    // filter of 0 shows all three.
    sched_show_state_filter(TASK_UNINTERRUPTIBLE);
    std::string filtered = log;
    log.clear();
    sched_show_state_filter(0);
    std::string all = log;
    for (task_struct* t : {killable, idle, sleeper})
        process_list_unlink(t);

    EXPECT_NE(filtered.find("  task                PC stack   pid father\n"), std::string::npos);
    EXPECT_NE(filtered.find("killable"), std::string::npos);
    EXPECT_EQ(filtered.find("idlestate"), std::string::npos);
    EXPECT_EQ(filtered.find("sleeper"), std::string::npos);
    for (const char* name : {"killable", "idlestate", "sleeper"})
        EXPECT_NE(all.find(name), std::string::npos) << name;
}

TEST_F(DebugTest, TracePathTruncates)
{
    fair_queue* q = &this_rq()->cfs;
    struct {
        const fair_queue* queue;
        // The length includes the closing zero: 7 just fits the six characters of "(null)", 3
        // leaves "(n" and 1 leaves an empty string.
        int length;
        const char* want;
    } cases[] = {
        {q, 3, "(n"}, {q, 64, "(null)"}, {q, 1, ""}, {nullptr, 7, "(null)"}, {nullptr, 3, "(n"},
    };
    for (auto& c : cases) {
        // One row claims a length of 64 for these 16 bytes. That works only while the helper
        // writes no more than the string and its zero, without padding to the length.
        char buf[16];
        memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(sched_trace_cfs_rq_path(c.queue, buf, c.length), buf);
        EXPECT_STREQ(buf, c.want);
        EXPECT_EQ(buf[strlen(c.want) + 1], 'x');  // nothing beyond the closing zero
    }
    // With length 0 there is no room even for the closing zero, so the buffer must stay untouched.
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(sched_trace_cfs_rq_path(q, buf, 0), buf);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(sched_trace_cfs_rq_path(q, nullptr, 8), nullptr);
    EXPECT_EQ(sched_trace_cfs_rq_cpu(q), 0);
    // Processor 0 is a valid answer, so a missing queue is reported as -1.
    EXPECT_EQ(sched_trace_cfs_rq_cpu(nullptr), -1);
    EXPECT_EQ(sched_trace_rq_cpu(this_rq()), 0);
    EXPECT_EQ(sched_trace_rq_cpu(nullptr), -1);
}

struct SchedSysctlTest : ::testing::Test {
    int saved[5];
    rt_bandwidth saved_bw;
    int saved_slice;
    // max_lock_depth is absent because the tests only read it.
    int* vars[5] = {reinterpret_cast<int*>(&sched_child_runs_first), &sysctl_sched_rt_period,
                    &sysctl_sched_rt_runtime, &sysctl_sched_rr_timeslice,
                    &sysctl_sched_cfs_bandwidth_slice_us};

    void SetUp() override
    {
        for (int i = 0; i < 5; i++)
            saved[i] = *vars[i];
        saved_bw = def_rt_bandwidth;
        saved_slice = sched_rr_timeslice;
    }
    void TearDown() override
    {
        for (int i = 0; i < 5; i++)
            *vars[i] = saved[i];
        // These two are set by the handlers from the variables above, so putting the variables
        // back directly does not restore them.
        def_rt_bandwidth = saved_bw;
        sched_rr_timeslice = saved_slice;
    }

    // Relies on the entry with a null procname that ends the table. The callers use the result
    // unchecked, so a name passed to them must exist.
    static const sysctl_table* entry(const char* name)
    {
        for (const sysctl_table* t = sched_kern_table; t->procname; t++)
            if (!strcmp(t->procname, name))
                return t;
        return nullptr;
    }
    static int write(const char* name, const char* text)
    {
        const sysctl_table* t = entry(name);
        // The length leaves out the closing zero, so the handler has to stop by the count.
        size_t len = strlen(text);
        s64 pos = 0;
        return t->proc_handler(t, 1, const_cast<char*>(text), &len, &pos);
    }
    static std::string read(const char* name)
    {
        const sysctl_table* t = entry(name);
        char buf[32] = {};
        size_t len = sizeof(buf) - 1;
        s64 pos = 0;
        EXPECT_EQ(t->proc_handler(t, 0, buf, &len, &pos), 0);
        // The handler has changed len from the room offered to the number of bytes it produced.
        return std::string(buf, len);
    }
};

TEST_F(SchedSysctlTest, EntriesInOrderWithTheirDefaults)
{
    const char* names[] = {"sched_child_runs_first", "sched_rt_period_us", "sched_rt_runtime_us",
                           "sched_rr_timeslice_ms", "max_lock_depth",
                           "sched_cfs_bandwidth_slice_us"};
    const char* values[] = {"0\n", "1000000\n", "950000\n", "100\n", "1024\n", "5000\n"};
    for (int i = 0; i < 6; i++) {
        ASSERT_STREQ(sched_kern_table[i].procname, names[i]);
        EXPECT_EQ(sched_kern_table[i].mode, 0644);
        EXPECT_EQ(read(names[i]), values[i]);
    }
    EXPECT_EQ(sched_kern_table[6].procname, nullptr);
}

TEST_F(SchedSysctlTest, WritesAreCheckedAndRefusalsKeepTheOldValue)
{
    // The rows run in order and build on each other. A period of 900000 is refused while the
    // runtime is 950000, but 500000 passes once the runtime is -1. 4294967296 is 2^32 and does not
    // fit in 32 bits.
    struct {
        const char* name;
        const char* text;
        int want;
        const char* after;
    } cases[] = {
        {"sched_child_runs_first", "1\n", 0, "1\n"},
        {"sched_child_runs_first", "x", -EINVAL, "1\n"},
        {"sched_child_runs_first", " \n", -EINVAL, "1\n"},
        {"sched_child_runs_first", "4294967296", -EINVAL, "1\n"},
        {"sched_child_runs_first", "-0x7", 0, "-7\n"},
        {"sched_child_runs_first", "2 x", 0, "2\n"},  // reading stops after the last element
        {"sched_cfs_bandwidth_slice_us", "0", -EINVAL, "5000\n"},
        {"sched_cfs_bandwidth_slice_us", "0x10 ", 0, "16\n"},
        {"sched_rt_runtime_us", "1000001", -EINVAL, "950000\n"},  // beyond the period
        {"sched_rt_runtime_us", "-2", -EINVAL, "950000\n"},
        {"sched_rt_period_us", "0", -EINVAL, "1000000\n"},
        {"sched_rt_period_us", "900000", -EINVAL, "1000000\n"},  // below the runtime
        {"sched_rt_runtime_us", "-1", 0, "-1\n"},
        {"sched_rt_period_us", "500000", 0, "500000\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " <- " + c.text);
        EXPECT_EQ(write(c.name, c.text), c.want);
        EXPECT_EQ(read(c.name), c.after);
    }
    // The accepted writes also reach def_rt_bandwidth: -1 becomes RUNTIME_INF, and 500000 us is
    // stored as 500000000 ns.
    EXPECT_EQ(def_rt_bandwidth.rt_runtime, RUNTIME_INF);
    EXPECT_EQ(def_rt_bandwidth.rt_period, 500000000u);
}

TEST_F(SchedSysctlTest, TheRoundRobinSliceInTicks)
{
    // A tick is 4 ms, so 10 ms is 2.5 ticks and rounds up to 3, and 1000 ms is 250. Zero and
    // negative values are accepted and select the default 100 ms, 25 ticks.
    struct {
        const char* text;
        int ticks;
    } cases[] = {{"10", 3}, {"0", 25}, {"-5", 25}, {"1000", 250}};
    for (auto& c : cases) {
        EXPECT_EQ(write("sched_rr_timeslice_ms", c.text), 0);
        EXPECT_EQ(sched_rr_timeslice, c.ticks) << c.text;
    }
}

}  // namespace
}  // namespace schedtest
