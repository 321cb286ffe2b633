// The small per-process files: "comm", "limits", "personality", the out-of-memory
// adjustments, "coredump_filter" and "timerslack_ns" — their texts, the writes they accept and
// the ones they refuse without changing anything.
#include "procpid_fixture.h"

#include <uapi/varnu/resource.h>
#include <varnu/sched/mm.h>
#include <asm/ptrace.h>

namespace varnu::procpid_test {
namespace {

// Each test starts with one process, "sh", and a reference to its directory. The helpers look an
// entry up by name, open it afresh, and read or write it as whichever task is current, so a test
// picks the caller with as_current before calling them. Entries stay referenced in held until
// TearDown, and tests do not drop them.
struct files : procpid_fixture {
    test_task* p = nullptr;
    dentry* pd = nullptr;
    std::vector<dentry*> held;

    void SetUp() override
    {
        procpid_fixture::SetUp();
        p = process("sh");
        pd = lookup(root, std::to_string(p->nr()).c_str());
        ASSERT_FALSE(IS_ERR(pd));
    }
    void TearDown() override
    {
        // The entries go first, then their directory, and only then the base fixture, so that no
        // reference is left when that one is taken down.
        for (dentry* d : held)
            dput(d);
        dput(pd);
        procpid_fixture::TearDown();
    }
    // Looks in the process directory unless another directory is given, as for the files of a
    // thread. The reference goes to held.
    dentry* entry(const char* name, dentry* dir = nullptr)
    {
        dentry* d = lookup(dir ? dir : pd, name);
        EXPECT_FALSE(IS_ERR(d)) << name;
        held.push_back(d);
        return d;
    }
    // The text of a file opened afresh, read in one go and again a byte at a time.
    std::string text(const char* name)
    {
        auto f = open(entry(name));
        std::string whole = read_all(&f->f);
        auto g = open(entry(name));
        EXPECT_EQ(read_all(&g->f, 1), whole) << name << ": byte reads differ";
        return whole;
    }
    // Returns what the write returned: the number of bytes accepted, or a negative error.
    ssize_t write_to(const char* name, const std::string& s)
    {
        auto f = open(entry(name), FM_WRITE);
        return write_text(&f->f, s);
    }
};

TEST_F(files, comm_reads_the_name_and_only_the_own_process_may_rename)
{
    EXPECT_EQ(text("comm"), "sh\n");
    {
        as_current as(&p->task);
        // 40 bytes: the first 15 become the name, the whole count is reported.
        std::string long_name(40, 'x');
        long_name.replace(0, 3, "abc");
        EXPECT_EQ(write_to("comm", long_name), 40);
        // The stored name is "abc" and twelve x, 15 characters in all, followed by the terminator.
        EXPECT_STREQ(p->task.comm, long_name.substr(0, 15).c_str());
        // A trailing newline is part of the name.
        EXPECT_EQ(write_to("comm", "new\n"), 4);
        EXPECT_STREQ(p->task.comm, "new\n");
    }
    test_task* other = process("other");
    {
        as_current as(&other->task);
        // The caller is another process, so the write is refused although it could open the file.
        // The name is checked again afterwards to show that nothing was copied.
        EXPECT_EQ(write_to("comm", "evil"), -EINVAL);
    }
    EXPECT_STREQ(p->task.comm, "new\n");
}

TEST_F(files, thread_comm_permission_lets_the_own_process_in_except_for_execute)
{
    test_task* t = thread(p, "t");
    dentry* task_dir = entry("task");
    dentry* td = entry(std::to_string(t->nr()).c_str(), task_dir);
    inode* comm = d_inode(entry("comm", td));
    ASSERT_EQ(comm->i_op, &proc_thread_comm_inode_ops);
    test_task* stranger = process("stranger", 3000, 3000);
    {
        as_current as(&t->task);
        // Owned by root (the thread has no address space), yet writable for its process.
        EXPECT_EQ(comm->i_op->permission(comm, PERM_WRITE), 0);
        EXPECT_EQ(comm->i_op->permission(comm, PERM_EXEC), -EACCES);
    }
    {
        as_current as(&stranger->task);
        // For a stranger the ordinary mode bits decide: others may read the name but not write it.
        EXPECT_EQ(comm->i_op->permission(comm, PERM_WRITE), -EACCES);
        EXPECT_EQ(comm->i_op->permission(comm, PERM_READ), 0);
    }
    unlink(t);
    // Once the thread is gone even reading, which was just allowed, fails, and with -ESRCH rather
    // than a refusal.
    EXPECT_EQ(comm->i_op->permission(comm, PERM_READ), -ESRCH);
}

TEST_F(files, limits_text_is_byte_exact)
{
    for (unsigned i = 0; i < RLIM_NLIMITS; i++)
        p->sig.rlim[i] = {i * 10ul, i * 100ul};
    p->sig.rlim[RLIMIT_STACK] = {RLIM_INFINITY, RLIM_INFINITY};
    p->sig.rlim[RLIMIT_NOFILE] = {1024, RLIM_INFINITY};
    const std::string want =
        "Limit                     Soft Limit           Hard Limit           Units     \n"
        "Max cpu time              0                    0                    seconds   \n"
        "Max file size             10                   100                  bytes     \n"
        "Max data size             20                   200                  bytes     \n"
        "Max stack size            unlimited            unlimited            bytes     \n"
        "Max core file size        40                   400                  bytes     \n"
        "Max resident set          50                   500                  bytes     \n"
        "Max processes             60                   600                  processes \n"
        "Max open files            1024                 unlimited            files     \n"
        "Max locked memory         80                   800                  bytes     \n"
        "Max address space         90                   900                  bytes     \n"
        "Max file locks            100                  1000                 locks     \n"
        "Max pending signals       110                  1100                 signals   \n"
        "Max msgqueue size         120                  1200                 bytes     \n"
        "Max nice priority         130                  1300                 \n"
        "Max realtime priority     140                  1400                 \n"
        "Max realtime timeout      150                  1500                 us        \n";
    EXPECT_EQ(text("limits"), want);
    // Without signal handlers the file is empty.
    p->task.sighand = nullptr;
    EXPECT_EQ(text("limits"), "");
    // The pointer is put back so that the fixture takes down a complete task.
    p->task.sighand = &p->sighand;
}

TEST_F(files, personality_needs_the_attach_check)
{
    p->task.personality = 0x0800000;
    {
        as_current as(&p->task);
        // The value is printed as eight hex digits with leading zeros and no prefix.
        EXPECT_EQ(text("personality"), "00800000\n");
    }
    test_task* other = process("other", 3000, 3000);
    as_current as(&other->task);
    // Opening succeeds for anyone here; the attach check is made when the text is read.
    auto f = open(entry("personality"));
    EXPECT_EQ(read_all(&f->f), "error " + std::to_string(-EPERM));
}

TEST_F(files, syscall_shows_the_blocked_call_or_running)
{
    char stack[16];
    p->task.stack = stack;
    refcount_set(&p->task.stack_refcount, 1);
    exception_regs regs{};
    regs.trap = 0xc00;  // a system-call entry
    regs.gpr[0] = 4;
    regs.gpr[1] = 0x7fff0000;
    // The first argument is expected from orig_r3, not from gpr[3], which stays 0 here. The other
    // five come from gpr[4] to gpr[8], which the loop sets to 14 to 18, shown as 0xe to 0x12.
    regs.orig_r3 = 3;
    for (int i = 4; i <= 8; i++)
        regs.gpr[i] = 10 + i;
    regs.nip = 0x10000400;
    p->task.thread.user_regs = &regs;
    p->task.state = 1;  // asleep in the call
    {
        as_current as(&p->task);  // the attach check: its own process
        EXPECT_EQ(text("syscall"), "4 0x3 0xe 0xf 0x10 0x11 0x12 0x7fff0000 0x10000400\n");
        // With any trap other than a system-call entry, the number becomes -1 and the arguments
        // are left out; only the stack pointer and the instruction address remain.
        regs.trap = 0x500;  // blocked outside a system call
        EXPECT_EQ(text("syscall"), "-1 0x7fff0000 0x10000400\n");
    }
    p->task.state = 0;
    test_task* viewer = process("viewer");  // same ids: may attach
    {
        as_current as(&viewer->task);
        EXPECT_EQ(text("syscall"), "running\n");
    }
    test_task* stranger = process("stranger", 3000, 3000);
    {
        as_current as(&stranger->task);
        auto f = open(entry("syscall"));
        // The caller is checked first: the task is still running, yet the stranger gets an error
        // and not "running".
        EXPECT_EQ(read_all(&f->f), "error " + std::to_string(-EPERM));
    }
    // The registers and the stack are local to this test, so the task must not keep pointers to
    // them.
    p->task.thread.user_regs = nullptr;
    p->task.stack = nullptr;
}

// A write to "oom_adj" or "oom_score_adj" → its result and both files' texts afterwards.
struct oom_case {
    const char* file;
    const char* written;
    ssize_t result;
    const char* oom_adj;
    const char* oom_score_adj;
};

struct files_oom : files, ::testing::WithParamInterface<oom_case> {};

TEST_P(files_oom, write_and_read_back)
{
    const oom_case& c = GetParam();
    // 100 reads back as 1 in "oom_adj", since 100 * 17 / 1000 is 1.7 and the fraction is dropped.
    // The refused writes must leave exactly these two texts.
    p->sig.oom_score_adj = 100;  // the starting value of every case
    EXPECT_EQ(write_to(c.file, c.written), c.result) << c.written;
    EXPECT_EQ(text("oom_adj"), c.oom_adj);
    EXPECT_EQ(text("oom_score_adj"), c.oom_score_adj);
}

// "oom_adj" runs from -17 to 15 and its ends map straight to -1000 and 1000. Between them the
// value is scaled by 1000 / 17 and cut towards zero, so a round trip can lose one: -16 becomes
// -941, and -941 * 17 / 1000 is -15.997, read back as -15. "oom_score_adj" takes decimal, hex and
// octal, which is why "010" gives 8, and blanks around the number are ignored.
INSTANTIATE_TEST_SUITE_P(
    writes, files_oom,
    ::testing::Values(oom_case{"oom_adj", "15", 2, "15\n", "1000\n"},
                      oom_case{"oom_adj", "-17\n", 4, "-17\n", "-1000\n"},
                      oom_case{"oom_adj", "-16", 3, "-15\n", "-941\n"},
                      oom_case{"oom_adj", "16", -EINVAL, "1\n", "100\n"},
                      oom_case{"oom_adj", "-18", -EINVAL, "1\n", "100\n"},
                      oom_case{"oom_adj", "x", -EINVAL, "1\n", "100\n"},
                      oom_case{"oom_score_adj", "999", 3, "16\n", "999\n"},
                      oom_case{"oom_score_adj", " 0x10 \n", 7, "0\n", "16\n"},
                      oom_case{"oom_score_adj", "010", 3, "0\n", "8\n"},
                      oom_case{"oom_score_adj", "1001", -EINVAL, "1\n", "100\n"},
                      oom_case{"oom_score_adj", "-1000", 5, "-17\n", "-1000\n"},
                      // Only the first 12 bytes are read: "-5" and ten blanks.
                      oom_case{"oom_score_adj", "-5          99999999", 12, "0\n", "-5\n"}));

TEST_F(files, lowering_oom_values_needs_the_resource_capability)
{
    p->sig.oom_score_adj = 0;
    p->sig.oom_score_adj_min = 0;
    {
        as_current as(&p->task);  // no capabilities
        EXPECT_EQ(write_to("oom_score_adj", "-1"), -EACCES);
        EXPECT_EQ(write_to("oom_score_adj", "5"), 1);
        // The value is 5 at this point, and -1 scales to -58, which lies below it.
        EXPECT_EQ(write_to("oom_adj", "-1"), -EACCES);  // below the current value
        EXPECT_EQ(write_to("oom_score_adj", "0"), 1);   // down to the minimum again
    }
    // The boot task is privileged: it may lower the value and records the new minimum.
    EXPECT_EQ(write_to("oom_score_adj", "-300"), 4);
    EXPECT_EQ(p->sig.oom_score_adj_min, -300);
    {
        as_current as(&p->task);
        // The privileged write moved the minimum to -300, so the process may now write -300
        // itself, but not one less.
        EXPECT_EQ(write_to("oom_score_adj", "-300"), 4);
        EXPECT_EQ(write_to("oom_score_adj", "-301"), -EACCES);
    }
    EXPECT_EQ(p->sig.oom_score_adj, -300);
}

TEST_F(files, oom_adjustment_reaches_other_processes_sharing_the_address_space)
{
    p->give_mm();
    // The flag marks the address space as used by more than one process, which is what makes the
    // write look for others sharing it.
    p->mm.flags |= 1ul << MMF_MULTIPROCESS;
    test_task* sharer = process("sharer");
    sharer->task.mm = &p->mm;
    test_task* bystander = process("bystander");
    bystander->give_mm();
    // On the process list for the walk of the other processes.
    for (test_task* t : {p, sharer, bystander})
        list_push_back(&t->task.tasks, &init_task.tasks);
    EXPECT_EQ(write_to("oom_score_adj", "500"), 3);
    // The list hangs off the global init_task, so the entries are taken out again before these
    // tasks go away with the fixture.
    for (test_task* t : {p, sharer, bystander})
        list_unlink(&t->task.tasks);
    EXPECT_EQ(p->sig.oom_score_adj, 500);
    EXPECT_EQ(sharer->sig.oom_score_adj, 500);
    EXPECT_EQ(sharer->sig.oom_score_adj_min, 500);  // the writer is privileged
    EXPECT_EQ(bystander->sig.oom_score_adj, 0);
    // The address space belongs to p and was only lent to the sharer, so it is taken away again
    // before the teardown.
    sharer->task.mm = nullptr;
}

TEST_F(files, coredump_filter_shows_and_sets_nine_bits)
{
    EXPECT_EQ(text("coredump_filter"), "");  // no address space
    EXPECT_EQ(write_to("coredump_filter", "3"), -ESRCH);
    p->give_mm();
    // The filter sits in bits 2 to 10. Bits 0 and 27 are set as neighbours on both sides, which
    // must neither show in the text nor change with a write.
    p->mm.flags = 1 | (0x33ul << 2) | (1ul << 27);
    EXPECT_EQ(text("coredump_filter"), "00000033\n");
    // 0x7ff has eleven bits set and only the low nine, 0x1ff, are stored; the write still reports
    // all five characters as taken.
    EXPECT_EQ(write_to("coredump_filter", "0x7ff"), 5);  // bits above the nine are ignored
    EXPECT_EQ(p->mm.flags, 1 | (0x1fful << 2) | (1ul << 27));
    EXPECT_EQ(write_to("coredump_filter", "0"), 1);
    EXPECT_EQ(p->mm.flags, 1 | (1ul << 27));
    EXPECT_EQ(write_to("coredump_filter", "nope"), -EINVAL);
    EXPECT_EQ(p->mm.flags, 1 | (1ul << 27));
    p->task.mm = nullptr;
}

TEST_F(files, timerslack_is_the_callers_own_or_needs_the_nice_capability)
{
    p->task.timer_slack_ns = 50000;
    p->task.default_timer_slack_ns = 50000;
    {
        as_current as(&p->task);
        EXPECT_EQ(text("timerslack_ns"), "50000\n");
        EXPECT_EQ(write_to("timerslack_ns", "123"), 3);
        EXPECT_EQ(p->task.timer_slack_ns, 123u);
        // Zero is not stored as a slack of zero: it selects default_timer_slack_ns, 50000 here.
        EXPECT_EQ(write_to("timerslack_ns", "0"), 1);  // back to the default
        EXPECT_EQ(p->task.timer_slack_ns, 50000u);
        EXPECT_EQ(write_to("timerslack_ns", "0x10"), -EINVAL);  // decimal only
    }
    test_task* other = process("other");
    {
        // The other process has no capability and is not the owner of the value, so it may neither
        // read nor set it. The open itself succeeds.
        as_current as(&other->task);
        auto f = open(entry("timerslack_ns"));
        EXPECT_EQ(read_all(&f->f), "error " + std::to_string(-EPERM));
        EXPECT_EQ(write_to("timerslack_ns", "7"), -EPERM);
    }
    EXPECT_EQ(p->task.timer_slack_ns, 50000u);
}

TEST_F(files, show_files_of_a_gone_task_fail_with_esrch)
{
    // Both files are opened while the task lives, since a lookup after unlink would fail already;
    // the error must come from the read or write itself.
    auto f = open(entry("limits"));
    auto g = open(entry("oom_score_adj"));
    unlink(p);
    EXPECT_EQ(read_all(&f->f), "error " + std::to_string(-ESRCH));
    EXPECT_EQ(read_all(&g->f), "error " + std::to_string(-ESRCH));
    EXPECT_EQ(write_text(&g->f, "1"), -ESRCH);
}

}  // namespace
}  // namespace varnu::procpid_test
