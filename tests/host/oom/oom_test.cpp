// The out-of-memory killer: the score, which process is chosen, the report, the settings that
// change the outcome (panic, killing the allocating task), the wait for a victim that is
// still dying, and the victim's reserve mark and exit.
#include "oom_fixture.h"

#include <varnu/notifier.h>
#include <varnu/panic.h>

namespace varnu::oom_test {
namespace {

using proc_test::capture;
using proc_test::out;

using OomTest = oom_fixture;
using OomDeathTest = oom_fixture;

// ---- the score ----

TEST_F(OomTest, BadnessCountsPagesSwapAndTablesThenTheAdjustment)
{
    struct badness_case {
        mm_size size;
        int adj;
        u32 totalpages;
        int want;
    } cases[] = {
        // resident + swap + page-table bytes / 4096
        {{100, 20, 3, 4, 8192, 0}, 0, 100000, 129},
        // the adjustment is scaled by totalpages / 1000, divided first: 10999 / 1000 = 10
        {{100, 0, 0, 0, 0, 0}, 1000, 10999, 100 + 10 * 1000},
        {{100, 0, 0, 0, 0, 0}, 1, 100000, 200},
        // a negative score stays negative (it still beats a process that is not eligible)
        {{100, 0, 0, 0, 0, 0}, -500, 100000, 100 - 500 * 100},
        // -1000 is never eligible, whatever the size
        {{1000000, 0, 0, 0, 0, 0}, -1000, 100000, OOM_NOT_ELIGIBLE},
    };
    for (const auto& c : cases) {
        task_struct* p = user(3000, "p", new_mm(c.size), c.adj);
        EXPECT_EQ(oom_badness(p, c.totalpages), c.want) << "adj " << c.adj << " anon " << c.size.anon;
        p->mm = nullptr;
    }
}

TEST_F(OomTest, InitKernelThreadsSkippedAndMmlessProcessesAreNotEligible)
{
    mm_struct* mm = new_mm({500, 0, 0, 0, 0, 0});
    task_struct* init = user(3001, "init", mm);
    init->tgid = 1;
    task_struct* kthread = user(3002, "kworker", mm);
    kthread->flags |= PF_KTHREAD;
    task_struct* gone = user(3003, "gone", nullptr);
    task_struct* skipped = user(3004, "reaped", new_mm({500, 0, 0, 0, 0, 0}));
    set_bit(MMF_OOM_SKIP, &skipped->mm->flags);
    for (task_struct* t : {init, kthread, gone, skipped})
        EXPECT_EQ(oom_badness(t, 100000), OOM_NOT_ELIGIBLE) << t->comm;
    init->tgid = init->pid;
}

TEST_F(OomTest, ThreadWithoutMmIsScoredThroughTheThreadThatHasOne)
{
    task_struct* leader = user(3010, "leader", nullptr);
    task_struct* t = new_thread(leader, 3011);
    t->mm = new_mm({70, 0, 0, 0, 0, 0});
    EXPECT_EQ(oom_badness(leader, 100000), 70);
    EXPECT_EQ(find_lock_task_mm(leader), t);
    task_unlock(t);
    EXPECT_TRUE(process_shares_mm(leader, t->mm));
}

// ---- selection: which process is killed ----

struct candidate {
    long anon;
    int adj;
    bool origin;  // oom_flag_origin
};

struct selection_case {
    const char* name;
    std::vector<candidate> procs;
    int chosen;  // index into procs
};

TEST_F(OomTest, TheWorstEligibleProcessIsKilledWithItsReport)
{
    const selection_case cases[] = {
        {"the largest", {{10, 0, false}, {300, 0, false}, {20, 0, false}}, 1},
        {"ties go to the later process", {{50, 0, false}, {50, 0, false}, {10, 0, false}}, 1},
        {"-1000 is spared even when largest", {{5000, -1000, false}, {10, 0, false}}, 1},
        {"1000 outweighs size", {{5000, 0, false}, {10, 1000, false}}, 1},
        {"a negative score beats not eligible", {{5000, -1000, false}, {10, -500, false}}, 1},
        {"oom_flag_origin is killed first", {{5000, 0, false}, {1, 0, true}, {3000, 0, false}}, 1},
    };
    int nr = 4000;
    for (const auto& c : cases) {
        std::vector<task_struct*> procs;
        for (const candidate& k : c.procs) {
            task_struct* t = user(nr++, "cand", k.anon, k.adj);
            t->signal->oom_flag_origin = k.origin;
            procs.push_back(t);
        }
        out.clear();
        EXPECT_TRUE(oom()) << c.name;
        for (size_t i = 0; i < procs.size(); i++) {
            bool want = int(i) == c.chosen;
            EXPECT_EQ(killed(procs[i]), want) << c.name << ": process " << i;
            EXPECT_EQ(tsk_memdie(procs[i]), want) << c.name << ": process " << i;
            EXPECT_EQ(tsk_is_oom_victim(procs[i]), want) << c.name << ": process " << i;
        }
        task_struct* v = procs[c.chosen];
        EXPECT_TRUE(printed("Out of memory: Killed process " + std::to_string(v->pid) + " (cand)")) << c.name;
        EXPECT_EQ(kill_lines(), 1) << c.name;
        EXPECT_EQ(atomic_read(&oom_victims), 1) << c.name;
        EXPECT_TRUE(test_bit(MMF_OOM_VICTIM, &v->mm->flags)) << c.name;
        // The next case starts without candidates or a victim in the way.
        for (task_struct* t : procs)
            retire(t);
    }
}

TEST_F(OomTest, ASecondOomWaitsForTheVictimUntilItsMemoryIsGivenUp)
{
    oom_reaper_th = &init_task;  // victims are queued
    task_struct* big = user(4100, "big", 900);
    task_struct* small = user(4101, "small", 100);
    ASSERT_TRUE(oom());
    ASSERT_TRUE(killed(big));
    // The victim has not released anything yet: nobody else dies, and progress is reported.
    EXPECT_TRUE(oom());
    EXPECT_FALSE(killed(small));
    EXPECT_EQ(kill_lines(), 1);
    // The reaper gives the address space up; the next OOM may choose again.
    task_struct* queued = oom_reaper_dequeue();
    ASSERT_EQ(queued, big);
    EXPECT_EQ(oom_reaper_dequeue(), nullptr) << "queued once";
    oom_reap_task(queued);
    EXPECT_TRUE(test_bit(MMF_OOM_SKIP, &big->mm->flags));
    EXPECT_TRUE(test_bit(MMF_UNSTABLE, &big->mm->flags));
    EXPECT_TRUE(printed("oom_reaper: reaped process 4100 (big), now anon-rss:3600kB, file-rss:0kB, shmem-rss:0kB\n"));
    EXPECT_TRUE(oom());
    EXPECT_TRUE(killed(small));
    EXPECT_EQ(kill_lines(), 2);
}

TEST_F(OomTest, SysrqKillsAgainWhileAVictimIsDying)
{
    task_struct* a = user(4110, "a", 900);
    task_struct* b = user(4111, "b", 100);
    ASSERT_TRUE(oom(-1));
    ASSERT_TRUE(killed(a));
    // The manual kill does not wait for the first victim; the dying one will free its memory
    // soon and is only marked again, so the report names nobody new.
    (void)b;
    EXPECT_TRUE(oom(-1));
    EXPECT_EQ(kill_lines(), 1);
}

TEST_F(OomTest, KillAllocatingTaskTakesTheCallerUnlessItIsSpared)
{
    struct case_ {
        int caller_adj;
        bool caller_dies;
    } cases[] = {{0, true}, {-1000, false}};
    int nr = 4200;
    for (auto c : cases) {
        task_struct* big = user(nr++, "big", 5000);
        task_struct* caller = user(nr++, "caller", 10, c.caller_adj);
        sysctl_oom_kill_allocating_task = 1;
        out.clear();
        host_current_task = caller;
        bool progress = oom();
        host_current_task = &init_task;
        EXPECT_TRUE(progress);
        EXPECT_EQ(killed(caller), c.caller_dies) << "adj " << c.caller_adj;
        EXPECT_EQ(killed(big), !c.caller_dies) << "adj " << c.caller_adj;
        EXPECT_EQ(printed("Out of memory (oom_kill_allocating_task): Killed process"), c.caller_dies);
        retire(big);
        retire(caller);
    }
}

TEST_F(OomTest, NothingIsKilledWhenANotifierFreedMemoryTheKillerIsOffOrTheRequestMayNotEnterFileSystems)
{
    static notifier_block frees = {
        [](notifier_block*, unsigned long ev, void* data) {
            *static_cast<unsigned long*>(data) += 3;
            return NOTIFY_OK;
        },
        nullptr, 0};
    task_struct* p = user(4300, "p", 900);
    ASSERT_EQ(register_oom_notifier(&frees), 0);
    EXPECT_TRUE(oom());
    EXPECT_EQ(unregister_oom_notifier(&frees), 0);
    EXPECT_FALSE(killed(p));
    // Without __GFP_FS nobody is killed; with no victim dying either, waiting would be for
    // ever: the allocation is to fail.
    EXPECT_FALSE(oom(0, GFP_NOFS));
    EXPECT_FALSE(killed(p));
    oom_killer_disabled = true;
    EXPECT_FALSE(oom());
    oom_killer_disabled = false;
    EXPECT_FALSE(killed(p));
    EXPECT_EQ(kill_lines(), 0);
    EXPECT_TRUE(oom());
    EXPECT_TRUE(killed(p));
    // Now a victim is dying: a request without __GFP_FS waits for it.
    task_struct* q = user(4301, "q", 900);
    EXPECT_TRUE(oom(0, GFP_NOFS));
    EXPECT_FALSE(killed(q));
    EXPECT_EQ(kill_lines(), 1);
}

TEST_F(OomTest, ProcessesSharingTheVictimsMmDieTooAndInitPinsIt)
{
    oom_reaper_th = &init_task;
    mm_struct* shared = new_mm({800, 0, 0, 0, 0, 0});
    task_struct* victim = user(4400, "victim", shared);
    task_struct* sharer = user(4401, "sharer", shared);
    task_struct* other = user(4402, "other", 10);
    atomic_set(&shared->mm_users, 2);
    // The sharer comes later in the list with the same score and is the one chosen; the
    // first process then dies as a sharer.
    ASSERT_TRUE(oom());
    EXPECT_TRUE(killed(sharer));
    EXPECT_TRUE(killed(victim));
    EXPECT_FALSE(killed(other));
    EXPECT_TRUE(tsk_memdie(sharer));
    EXPECT_FALSE(tsk_memdie(victim)) << "only the chosen thread gets the reserves";
    task_struct* queued = oom_reaper_dequeue();
    EXPECT_EQ(queued, sharer);
    put_task_struct(queued);

    // With init sharing the address space it is killed but not reaped.
    mm_struct* pinned = new_mm({900, 0, 0, 0, 0, 0});
    task_struct* init = user(4403, "init", pinned);
    init->tgid = 1;
    task_struct* v2 = user(4404, "v2", pinned);
    set_bit(MMF_OOM_SKIP, &shared->flags);  // reaped: the next OOM may choose again
    ASSERT_TRUE(oom());
    EXPECT_TRUE(killed(v2));
    EXPECT_FALSE(killed(init));
    EXPECT_TRUE(printed("oom killer 4404 (v2) has mm pinned by 4403 (init)\n"));
    EXPECT_TRUE(test_bit(MMF_OOM_SKIP, &pinned->flags));
    EXPECT_EQ(oom_reaper_dequeue(), nullptr);
    init->tgid = init->pid;
}

// ---- the report ----

TEST_F(OomTest, ReportLinesHaveTheirFormats)
{
    task_struct* big = user(4500, "big", new_mm({100, 20, 3, 4, 8192, 300}));
    user(4501, "tiny", new_mm({1, 0, 0, 0, 0, 7}), -17);
    ASSERT_TRUE(oom());
    ASSERT_TRUE(killed(big));
    const char* want[] = {
        nullptr,  // the caller's line, below
        "Tasks state (memory values in pages):\n",
        "[  pid  ]   uid  tgid total_vm      rss pgtables_bytes swapents oom_score_adj name\n",
        "[   4500]     0  4500      300      123     8192        4             0 big\n",
        "[   4501]     0  4501        7        1        0        0           -17 tiny\n",
        "oom-kill:constraint=CONSTRAINT_NONE,nodemask=,task=big,pid=4500,uid=0\n",
        "Out of memory: Killed process 4500 (big) total-vm:1200kB, anon-rss:400kB, file-rss:80kB, "
        "shmem-rss:12kB, UID:0 pgtables:8kB oom_score_adj:0\n",
    };
    std::string caller = std::string(init_task.comm) +
                         " invoked oom-killer: gfp_mask=0xcc0(GFP_KERNEL), order=0, oom_score_adj=0\n";
    want[0] = caller.c_str();
    size_t at = 0;
    for (const char* line : want) {
        size_t found = out.find(line, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\nreport:\n" << out;
        if (found != std::string::npos)
            at = found;
    }
    // The fixture's reaper process has no address space: it is not in the table.
    EXPECT_FALSE(printed("[   1000]"));
}

TEST_F(OomTest, TaskTableIsLeftOutWhenDumpTasksIsOff)
{
    user(4510, "big", 100);
    sysctl_oom_dump_tasks = 0;
    ASSERT_TRUE(oom());
    EXPECT_FALSE(printed("Tasks state"));
    EXPECT_TRUE(printed("invoked oom-killer"));
}

// ---- panics ----

struct panic_case {
    int panic_on_oom;
    int order;  // -1: SysRq
    const char* panic_text;  // null: a process is killed instead
};

TEST_F(OomDeathTest, PanicOnOomPanicsUnlessTheKillComesFromSysrq)
{
    const panic_case cases[] = {
        {1, 0, "Kernel panic - not syncing: Out of memory: system-wide panic_on_oom is enabled\n"},
        {2, 0, "Kernel panic - not syncing: Out of memory: compulsory panic_on_oom is enabled\n"},
        {1, -1, nullptr},
        {2, -1, nullptr},
        {0, 0, nullptr},
    };
    for (const auto& c : cases) {
        if (c.panic_text) {
            EXPECT_EXIT(
                {
                    capture->echo_to_stderr();
                    host::machine_restart_hook = [](char*) { _exit(0); };
                    user(4600, "p", 100);
                    sysctl_panic_on_oom = c.panic_on_oom;
                    (void)oom(c.order);
                    _exit(1);
                },
                ::testing::ExitedWithCode(0), std::string("invoked oom-killer(.|\n)*") + c.panic_text)
                << "panic_on_oom " << c.panic_on_oom;
        } else {
            task_struct* p = user(4601, "p", 100);
            sysctl_panic_on_oom = c.panic_on_oom;
            EXPECT_TRUE(oom(c.order)) << "panic_on_oom " << c.panic_on_oom << " order " << c.order;
            EXPECT_TRUE(killed(p));
            retire(p);
        }
    }
}

TEST_F(OomDeathTest, NoKillableProcessDeadlocksTheSystemButNotASysrqRequest)
{
    EXPECT_EXIT(
        {
            capture->echo_to_stderr();
            host::machine_restart_hook = [](char*) { _exit(0); };
            user(4700, "spared", 100, -1000);
            (void)oom();
            _exit(1);
        },
        ::testing::ExitedWithCode(0),
        "Out of memory and no killable processes...\n(.|\n)*"
        "Kernel panic - not syncing: System is deadlocked on memory\n");

    task_struct* p = user(4701, "spared", 100, -1000);
    EXPECT_FALSE(oom(-1));
    EXPECT_TRUE(printed("Out of memory and no killable processes...\n"));
    EXPECT_FALSE(killed(p));
}

// ---- the victim ----

TEST_F(OomTest, VictimExitClearsTheMarkAndWakesTheWaiters)
{
    task_struct* a = user(4800, "a", 900);
    task_struct* b = user(4801, "b", 800);
    ASSERT_TRUE(oom());
    set_bit(MMF_OOM_SKIP, &a->mm->flags);
    ASSERT_TRUE(oom());
    ASSERT_TRUE(tsk_memdie(a));
    ASSERT_TRUE(tsk_memdie(b));
    ASSERT_EQ(atomic_read(&oom_victims), 2);

    // The task exit path: the thread has dropped its address space by the time the hook runs.
    a->mm = nullptr;
    exit_as(a, SIGKILL);
    EXPECT_FALSE(tsk_memdie(a));
    EXPECT_EQ(atomic_read(&oom_victims), 1);
    host_current_task = b;
    exit_oom_victim();
    host_current_task = &init_task;
    EXPECT_FALSE(tsk_memdie(b));
    EXPECT_EQ(atomic_read(&oom_victims), 0);
    task_release_dead(a);
    forget_released(a);
}

TEST_F(OomTest, PagefaultOomOnlyWarnsAndAtMostTenTimesPerFiveSeconds)
{
    task_struct* p = user(4900, "p", 900);
    host_current_task = p;
    for (int i = 0; i < 12; i++)
        pagefault_out_of_memory();
    EXPECT_EQ(count_of("Huh VM_FAULT_OOM leaked out to the #PF handler. Retrying PF\n"), 10);
    EXPECT_FALSE(killed(p));
    // A task with SIGKILL on its way says nothing.
    jiffies_64 += 1251;
    out.clear();
    sigaddset(&p->pending.signal, SIGKILL);
    set_tsk_sigpending(p);
    pagefault_out_of_memory();
    host_current_task = &init_task;
    clear_tsk_sigpending(p);
    EXPECT_EQ(count_of("Huh VM_FAULT_OOM"), 0);
    EXPECT_EQ(atomic_read(&oom_victims), 0);
}

}  // namespace
}  // namespace varnu::oom_test
