// Signal sets, queue entries charged to their user, flushing, the pending-flag recalculation,
// the fatal-signal tests, the layout rules, the user copies and the init task's records.
#include <gtest/gtest.h>

#include <string>

#include <varnu/cred.h>
#include <varnu/jiffies.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/user_record.h>

#include <host_console.h>

#include "sigqueue_cache.h"

namespace varnu {
namespace {

// A test task of the init process: its own private queue and credentials charged to a user
// record of its own; the shared queue is init_signals'.
struct SignalTest : ::testing::Test {
    // The record that test entries are charged to. Its count starts at 1 for the fixture itself,
    // so a count of 2 means that pending signals hold a reference, and 1 again means that it was
    // dropped.
    user_record user = {};
    cred creds = {};
    // init_task and init_signals are shared by the whole test program, so their credentials and
    // limit are saved here and put back in TearDown.
    const cred* saved_real_cred;
    unsigned long saved_limit;

    void SetUp() override
    {
        // The cache has to exist before the first entry is allocated, and this case may be the
        // first in the program to need it.
        signal_test::sigqueue_cache_ready();
        atomic_set(&user.count, 1);
        creds.user = &user;
        saved_real_cred = init_task.real_cred;
        // Entries are charged to the user of the target's real credentials. Pointing them at creds
        // brings the charge to `user`, where the cases can read it.
        init_task.real_cred = &creds;
        saved_limit = init_signals.rlim[RLIMIT_SIGPENDING].rlim_cur;
        // High enough that no case reaches it by accident. Those that test the limit lower it
        // themselves.
        init_signals.rlim[RLIMIT_SIGPENDING].rlim_cur = 100;
        sigemptyset(&init_task.blocked);
        init_task.job_control = 0;
        print_fatal_signals = 0;
    }
    void TearDown() override
    {
        // The flush comes before the checks and before the credentials go back: entries still
        // queued hold charges on `user`, which ends with the fixture. An entry that a case
        // allocated but did not queue is out of the flush's reach, so the case must free it or the
        // charge check fails.
        flush_signals(&init_task);
        EXPECT_EQ(atomic_read(&user.sigpending), 0);
        EXPECT_EQ(atomic_read(&user.count), 1);
        init_task.real_cred = saved_real_cred;
        init_signals.rlim[RLIMIT_SIGPENDING].rlim_cur = saved_limit;
        // The kernel_sigaction case leaves SIGCHLD ignored in the shared table, while the init
        // task case expects the default for every signal.
        init_sighand.action[SIGCHLD - 1].handler = SIG_DFL;
        print_fatal_signals = 0;
    }

    // Queues an entry as a sender would: bit and entry.
    sigqueue* queue(sigpending* p, int sig, int code = SI_USER)
    {
        // The last argument is false, so the limit applies and the result may be null. The bit is
        // set below in either case, which leaves a signal pending without an entry, and callers
        // that need the entry must check for null.
        sigqueue* q = sigqueue_alloc_entry(sig, &init_task, GFP_KERNEL, false);
        if (q) {
            q->info.si_signo = sig;
            q->info.si_code = code;
            list_push_back(&q->list, &p->list);
        }
        sigaddset(&p->signal, sig);
        return q;
    }
    int entries(const sigpending* p)
    {
        // The list is a ring through its head, so the walk ends on coming back to the head, and an
        // empty list gives 0.
        int n = 0;
        for (const list_head* l = p->list.next; l != &p->list; l = l->next)
            n++;
        return n;
    }
};

// Signal numbers start at 1, so signal s is bit (s - 1) % 32 of word (s - 1) / 32. Signal 32 is
// thus the top bit of word 0, and 33 is bit 0 of word 1. The cases sit on both sides of that
// border.
TEST(SignalSets, OperationsWorkWordByWord)
{
    struct {
        int sig;
        unsigned word;
        u32 bit;
    } cases[] = {{1, 0, 0x1}, {9, 0, 0x100}, {31, 0, 0x40000000}, {32, 0, 0x80000000},
                 {33, 1, 0x1}, {64, 1, 0x80000000}};
    for (auto c : cases) {
        sigset_t s;
        sigemptyset(&s);
        EXPECT_TRUE(sigisemptyset(&s));
        sigaddset(&s, c.sig);
        EXPECT_EQ(s.sig[c.word], c.bit) << c.sig;
        // With two words, 1 - word is the other one; it must stay untouched.
        EXPECT_EQ(s.sig[1 - c.word], 0u) << c.sig;
        EXPECT_TRUE(sigismember(&s, c.sig));
        // The neighbour must read as absent, which catches an index off by one. Signal 64 has no
        // successor in the set, so 63 is asked for instead.
        EXPECT_FALSE(sigismember(&s, c.sig == 64 ? 63 : c.sig + 1));
        sigdelset(&s, c.sig);
        EXPECT_TRUE(sigisemptyset(&s)) << c.sig;
    }
    sigset_t a = {{0xf0f0f0f0, 0x0000ffff}}, b = {{0xff00ff00, 0xffff0000}}, r;
    sigandsets(&r, &a, &b);
    EXPECT_EQ(r.sig[0], 0xf000f000u);
    EXPECT_EQ(r.sig[1], 0u);
    // This is a & ~b: in word 0, 0xf0f0f0f0 & 0x00ff00ff = 0x00f000f0. In word 1 the operands
    // share no bit, so all of a's word is left.
    sigandnsets(&r, &a, &b);
    EXPECT_EQ(r.sig[0], 0x00f000f0u);
    EXPECT_EQ(r.sig[1], 0x0000ffffu);
    sigorsets(&r, &a, &b);
    EXPECT_EQ(r.sig[0], 0xfff0fff0u);
    EXPECT_EQ(r.sig[1], 0xffffffffu);
}

// Bit sig - 1 of a mask stands for signal sig. 0x00040100 has bits 8 and 18, which are signals 9
// and 19, SIGKILL and SIGSTOP. 0x003c0000 has bits 18 to 21, the four stop signals 19 to 22. A
// change to a class has to be made in its mask here too.
TEST(SignalSets, ClassesHoldOnlyTheirClassicSignals)
{
    struct {
        bool (*test)(int);
        u32 mask;
    } classes[] = {{[](int s) { return sig_fault(s); }, 0x400004d8},
                   {[](int s) { return sig_kernel_stop(s); }, 0x003c0000},
                   {[](int s) { return sig_kernel_ignore(s); }, 0x08430000},
                   {[](int s) { return sig_kernel_only(s); }, 0x00040100},
                   {[](int s) { return sig_kernel_coredump(s); }, 0x418004fc}};
    for (auto& c : classes) {
        for (int sig = 1; sig < 32; sig++)
            EXPECT_EQ(c.test(sig), ((c.mask >> (sig - 1)) & 1) != 0) << sig;
        // Kept apart from the loop above because shifting a 32-bit mask by 32 or more, as signal
        // 33 and up would need, is undefined. The real-time signals belong to no class.
        for (int sig = 32; sig <= 64; sig++)
            EXPECT_FALSE(c.test(sig)) << sig;
    }
    EXPECT_TRUE(sig_kernel_only(SIGKILL));
    EXPECT_TRUE(sig_kernel_coredump(SIGSEGV));
    EXPECT_FALSE(sig_kernel_coredump(SIGTERM));
}

TEST_F(SignalTest, EntriesChargeTheUserAndHoldItsReferenceWhileAnyIsPending)
{
    // The entries are allocated without being queued, so each is a list of one that points to
    // itself, and the case frees them by hand.
    sigqueue* a = sigqueue_alloc_entry(SIGUSR1, &init_task, GFP_KERNEL, false);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->list.next, &a->list);
    EXPECT_EQ(a->user, &user);
    EXPECT_EQ(atomic_read(&user.sigpending), 1);
    EXPECT_EQ(atomic_read(&user.count), 2);
    sigqueue* b = sigqueue_alloc_entry(SIGUSR2, &init_task, GFP_KERNEL, false);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(atomic_read(&user.sigpending), 2);
    EXPECT_EQ(atomic_read(&user.count), 2);  // one reference for all pending signals
    // The reference goes with the last charge, not with the entry that first took it: freeing a
    // brings sigpending from 2 to 1 and keeps the count at 2, then freeing b brings them to 0 and
    // 1.
    sigqueue_free_entry(a);
    EXPECT_EQ(atomic_read(&user.count), 2);
    sigqueue_free_entry(b);
    EXPECT_EQ(atomic_read(&user.sigpending), 0);
    EXPECT_EQ(atomic_read(&user.count), 1);
}

// The process's own entry serves one signal at a time and is charged like a slab entry; once
// freed it serves the next one, reinitialised, and a second signal pending meanwhile gets a
// slab entry. The limit refuses before any entry is taken, and a timer's preallocated entry
// never holds it.
TEST_F(SignalTest, TheProcessOwnEntryIsReusedAndChargedAsAnyOther)
{
    sigqueue* own = &init_signals.entry_slot;
    sigqueue* a = sigqueue_alloc_entry(SIGUSR1, &init_task, GFP_KERNEL, false);
    // Nothing is pending yet, so the entry inside the signal record is free and is handed out
    // first. SIGQUEUE_SLOT marks it, while an entry from the slab has flags 0.
    ASSERT_EQ(a, own);
    EXPECT_EQ(a->flags, SIGQUEUE_SLOT);
    EXPECT_EQ(a->user, &user);
    sigqueue* b = sigqueue_alloc_entry(SIGUSR2, &init_task, GFP_KERNEL, false);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b, own) << "the own entry is in use";
    EXPECT_EQ(b->flags, 0u);
    EXPECT_EQ(atomic_read(&user.sigpending), 2);
    EXPECT_EQ(atomic_read(&user.count), 2);

    // The own entry is freed while b is still pending, so its reuse depends on the entry itself
    // being free and not on the user having no signals left.
    sigqueue_free_entry(a);
    EXPECT_EQ(atomic_read(&user.sigpending), 1);
    sigqueue* c = sigqueue_alloc_entry(40, &init_task, GFP_KERNEL, false);
    ASSERT_EQ(c, own) << "freed, the own entry serves again";
    EXPECT_EQ(c->list.next, &c->list);
    EXPECT_EQ(c->flags, SIGQUEUE_SLOT);
    sigqueue_free_entry(b);
    sigqueue_free_entry(c);
    EXPECT_EQ(atomic_read(&user.sigpending), 0);
    EXPECT_EQ(atomic_read(&user.count), 1);

    init_signals.rlim[RLIMIT_SIGPENDING].rlim_cur = 0;
    // The own entry is free at this point, yet the limit of 0 still refuses. The allocation after
    // the timer's must get that entry, which shows that the refusal did not leave it marked as in
    // use.
    EXPECT_EQ(sigqueue_alloc_entry(40, &init_task, GFP_KERNEL, false), nullptr);
    init_signals.rlim[RLIMIT_SIGPENDING].rlim_cur = 100;
    sigqueue* timer = sigqueue_alloc_prealloc();
    ASSERT_NE(timer, nullptr);
    EXPECT_NE(timer, own);
    EXPECT_EQ(sigqueue_alloc_entry(SIGUSR1, &init_task, GFP_KERNEL, false), own) << "the refusal left it free";
    sigqueue_free_entry(own);
    // The preallocated entry goes back through its own release call, the counterpart of
    // sigqueue_alloc_prealloc.
    sigqueue_release(timer);
}

// The root user's record lives for good: its pending signals are counted but take no
// reference on it.
TEST_F(SignalTest, RootUserSignalsAreCountedWithoutAReference)
{
    creds.user = &root_user_record;
    // Others may have charged the root record before this case, so the checks compare with the
    // values found here and not with fixed numbers.
    int count = atomic_read(&root_user_record.count);
    int pending = atomic_read(&root_user_record.sigpending);
    sigqueue* a = sigqueue_alloc_entry(SIGUSR1, &init_task, GFP_KERNEL, false);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->user, &root_user_record);
    EXPECT_EQ(atomic_read(&root_user_record.sigpending), pending + 1);
    EXPECT_EQ(atomic_read(&root_user_record.count), count);
    sigqueue_free_entry(a);
    EXPECT_EQ(atomic_read(&root_user_record.sigpending), pending);
    EXPECT_EQ(atomic_read(&root_user_record.count), count);
    creds.user = &user;
}

// With a limit of 1 the first entry brings the charge to 1 and is allowed. The second would make
// it 2 and is refused, with the charge back at 1. The override flag lets SIGKILL through all the
// same, and it is counted as usual, giving 2.
TEST_F(SignalTest, TheLimitRefusesEntriesUnlessOverriddenAndLeavesNoCharge)
{
    init_signals.rlim[RLIMIT_SIGPENDING].rlim_cur = 1;
    sigqueue* a = sigqueue_alloc_entry(SIGUSR1, &init_task, GFP_KERNEL, false);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(sigqueue_alloc_entry(SIGUSR2, &init_task, GFP_KERNEL, false), nullptr);
    EXPECT_EQ(atomic_read(&user.sigpending), 1);
    sigqueue* forced = sigqueue_alloc_entry(SIGKILL, &init_task, GFP_KERNEL, true);
    ASSERT_NE(forced, nullptr);
    EXPECT_EQ(atomic_read(&user.sigpending), 2);
    sigqueue_free_entry(forced);
    sigqueue_free_entry(a);

    // Limit 0: nothing at all is allocated; a classic signal is still pending by its bit.
    init_signals.rlim[RLIMIT_SIGPENDING].rlim_cur = 0;
    EXPECT_EQ(queue(&init_task.pending, SIGTERM), nullptr);
    // The refused allocation must leave no reference behind either.
    EXPECT_EQ(atomic_read(&user.count), 1);
    EXPECT_TRUE(sigismember(&init_task.pending.signal, SIGTERM));
    // The recalculation looks at the signal bits and not at the list, so a signal without an entry
    // still counts as pending.
    EXPECT_TRUE(recalc_sigpending());
}

TEST_F(SignalTest, TheDroppedSignalMessageNeedsTheSettingAndIsRateLimited)
{
    host::console_capture log(nullptr, 7, host::capture_log::fresh);
    // Held by reference, so the searches below see what is logged after this point.
    const std::string& captured = log.text();
    init_signals.rlim[RLIMIT_SIGPENDING].rlim_cur = 0;
    // SetUp left print_fatal_signals at 0, so this refusal must be silent.
    EXPECT_EQ(sigqueue_alloc_entry(40, &init_task, GFP_KERNEL, false), nullptr);
    EXPECT_EQ(captured, "");
    // Time passes beyond the limit's 5-second window, so that an earlier run of this case
    // has not used up its burst.
    jiffies += 5 * HZ + 1;
    print_fatal_signals = 1;
    // 15 refusals within one window, of which the rate limit lets 10 be printed.
    for (int i = 0; i < 15; i++)
        EXPECT_EQ(sigqueue_alloc_entry(40, &init_task, GFP_KERNEL, false), nullptr);
    std::string line = std::string(init_task.comm) + "/0: reached RLIMIT_SIGPENDING, dropped signal 40\n";
    size_t count = 0;
    // The search resumes one character after the last hit, so every line is counted once.
    for (size_t at = captured.find(line); at != std::string::npos; at = captured.find(line, at + 1))
        count++;
    EXPECT_EQ(count, 10u);
}

TEST_F(SignalTest, FlushingFreesEntriesButOnlyUnlinksPreallocatedOnes)
{
    queue(&init_task.pending, SIGUSR1);
    // SIGUSR1 was queued first and took the process's own entry, so this one comes from the slab
    // with flags 0. Setting SIGQUEUE_PREALLOC on it afterwards makes the flush treat it as a
    // timer's entry.
    sigqueue* timer = queue(&init_task.pending, 40, SI_TIMER);
    ASSERT_NE(timer, nullptr);
    timer->flags |= SIGQUEUE_PREALLOC;
    queue(&init_signals.shared_pending, SIGHUP);
    EXPECT_EQ(atomic_read(&user.sigpending), 3);

    // Of the three charges the flush gives back SIGUSR1's. The timer's entry is taken off the list
    // and left pointing to itself, ready to be queued again, and SIGHUP is in the shared queue,
    // which this call does not touch.
    sigqueue_flush(&init_task.pending);
    EXPECT_TRUE(sigisemptyset(&init_task.pending.signal));
    EXPECT_TRUE(list_empty(&init_task.pending.list));
    EXPECT_EQ(timer->list.next, &timer->list);
    EXPECT_EQ(atomic_read(&user.sigpending), 2);  // the timer keeps its charge

    // The flag is set by hand because queue() sets bits and entries but not the flag. Otherwise
    // the check that flush_signals clears it would prove nothing. SIGHUP goes from the shared
    // queue here, which leaves the timer's single charge.
    set_tsk_sigpending(&init_task);
    flush_signals(&init_task);
    EXPECT_FALSE(signal_pending(&init_task));
    EXPECT_TRUE(sigisemptyset(&init_signals.shared_pending.signal));
    EXPECT_EQ(atomic_read(&user.sigpending), 1);
    // The owner of the preallocated entry releases it.
    timer->flags = 0;
    // With the flag gone the entry is freed for good and its charge returned. If it stayed,
    // TearDown would find sigpending at 1.
    sigqueue_free_entry(timer);
}

// The mask has a signal in each word, and 40 is queued twice, so the flush must go on after the
// first match. Three of the four entries go, and 41 keeps its bit, its entry and its charge.
TEST_F(SignalTest, FlushingAMaskRemovesOnlyTheMaskedSignals)
{
    queue(&init_task.pending, 40);
    queue(&init_task.pending, 41);
    queue(&init_task.pending, 40);
    queue(&init_task.pending, SIGINT);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, 40);
    sigaddset(&mask, SIGINT);
    sigqueue_flush_mask(&mask, &init_task.pending);
    EXPECT_FALSE(sigismember(&init_task.pending.signal, 40));
    EXPECT_FALSE(sigismember(&init_task.pending.signal, SIGINT));
    EXPECT_TRUE(sigismember(&init_task.pending.signal, 41));
    EXPECT_EQ(entries(&init_task.pending), 1);
    EXPECT_EQ(atomic_read(&user.sigpending), 1);
}

// The flush takes the entries whose code is SI_TIMER from both queues, and a bit is cleared when
// no other entry of that signal is left. Signal 42 loses its timer entry but keeps its bit through
// the SI_USER one. Of four charges one remains.
TEST_F(SignalTest, TimerFlushKeepsASignalThatAnotherCodeStillHolds)
{
    queue(&init_task.pending, SIGALRM, SI_TIMER);
    queue(&init_task.pending, 42, SI_TIMER);
    queue(&init_task.pending, 42, SI_USER);
    queue(&init_signals.shared_pending, 43, SI_TIMER);
    itimer_signals_flush();
    EXPECT_FALSE(sigismember(&init_task.pending.signal, SIGALRM));
    EXPECT_TRUE(sigismember(&init_task.pending.signal, 42));
    EXPECT_EQ(entries(&init_task.pending), 1);
    EXPECT_FALSE(sigismember(&init_signals.shared_pending.signal, 43));
    EXPECT_EQ(atomic_read(&user.sigpending), 1);
}

TEST_F(SignalTest, RecalculationFollowsBlockedSetsAndJobControl)
{
    // A 0 in a signal column means that none is set. A signal counts when it is in the private or
    // the shared set and not blocked, and the two job-control bits named here count by themselves.
    // Bit 16 stands for one that must not.
    struct {
        const char* name;
        int private_sig, shared_sig, blocked_sig;
        unsigned long job_control;
        bool pending;
    } cases[] = {
        {"nothing", 0, 0, 0, 0, false},
        {"private", SIGUSR1, 0, 0, 0, true},
        {"shared", 0, 50, 0, 0, true},
        {"private blocked", SIGUSR1, 0, SIGUSR1, 0, false},
        {"shared blocked", 0, 50, 50, 0, false},
        {"one of two blocked", SIGUSR1, 50, 50, 0, true},
        {"stop pending", 0, 0, 0, JOBCTL_STOP_PENDING, true},
        {"trap freeze", 0, 0, 0, JOBCTL_TRAP_FREEZE, true},
        {"other job bit", 0, 0, 0, 1UL << 16, false},
    };
    for (auto& c : cases) {
        // init_task carries its state from one round to the next, so bits and mask are cleared
        // before the case's own are set.
        flush_signals(&init_task);
        sigemptyset(&init_task.blocked);
        // Bits alone are enough here, since the recalculation does not look at entries. Nothing is
        // charged either.
        if (c.private_sig)
            sigaddset(&init_task.pending.signal, c.private_sig);
        if (c.shared_sig)
            sigaddset(&init_signals.shared_pending.signal, c.shared_sig);
        if (c.blocked_sig)
            sigaddset(&init_task.blocked, c.blocked_sig);
        init_task.job_control = c.job_control;

        // Each case runs from both states of the flag. From clear, the task form must set it
        // exactly when something is pending. From set, it reports the right answer but leaves the
        // flag alone, and recalc_sigpending, which works on the current task, is the one that
        // clears it.
        clear_tsk_sigpending(&init_task);
        EXPECT_EQ(signal_pending_recalc_task(&init_task), c.pending) << c.name;
        EXPECT_EQ(signal_pending(&init_task), c.pending) << c.name;
        set_tsk_sigpending(&init_task);
        EXPECT_EQ(signal_pending_recalc_task(&init_task), c.pending) << c.name;
        EXPECT_TRUE(signal_pending(&init_task)) << c.name << ": the task form never clears";
        EXPECT_EQ(recalc_sigpending(), c.pending) << c.name;
        EXPECT_EQ(signal_pending(&init_task), c.pending) << c.name;
    }
    init_task.job_control = 0;
    sigemptyset(&init_task.blocked);
}

// The flag and the SIGKILL bit are added one at a time, then the flag is removed while the bit
// stays, so each condition is seen to be needed.
TEST_F(SignalTest, FatalTestsNeedTheFlagAndAPrivateSigkill)
{
    EXPECT_FALSE(fatal_signal_pending(&init_task));
    sigaddset(&init_task.pending.signal, SIGTERM);
    set_tsk_sigpending(&init_task);
    EXPECT_FALSE(fatal_signal_pending(&init_task));
    // An interruptible sleep ends for any pending signal, a killable one for SIGKILL alone, and an
    // uninterruptible one not even for that, as checked below.
    EXPECT_TRUE(signal_pending_state(TASK_INTERRUPTIBLE, &init_task));
    EXPECT_FALSE(signal_pending_state(TASK_KILLABLE, &init_task));
    sigaddset(&init_task.pending.signal, SIGKILL);
    EXPECT_TRUE(fatal_signal_pending(&init_task));
    EXPECT_TRUE(signal_pending_state(TASK_KILLABLE, &init_task));
    EXPECT_FALSE(signal_pending_state(TASK_UNINTERRUPTIBLE, &init_task));
    clear_tsk_sigpending(&init_task);
    EXPECT_FALSE(fatal_signal_pending(&init_task));
    EXPECT_FALSE(signal_pending_state(TASK_KILLABLE, &init_task));
}

// SIGCHLD is queued privately and shared, and both entries must go with their charges. SIGUSR2 is
// there to show that other signals are left alone: its one charge remains, and the flag stays set
// on its account.
TEST_F(SignalTest, IgnoringWithKernelSigactionDiscardsThePendingSignalFromBothQueues)
{
    queue(&init_task.pending, SIGCHLD, SI_KERNEL);
    queue(&init_signals.shared_pending, SIGCHLD, SI_KERNEL);
    queue(&init_signals.shared_pending, SIGUSR2);
    set_tsk_sigpending(&init_task);
    kernel_sigaction(SIGCHLD, SIG_IGN);
    EXPECT_EQ(init_sighand.action[SIGCHLD - 1].handler, SIG_IGN);
    EXPECT_FALSE(sigismember(&init_task.pending.signal, SIGCHLD));
    EXPECT_FALSE(sigismember(&init_signals.shared_pending.signal, SIGCHLD));
    EXPECT_TRUE(sigismember(&init_signals.shared_pending.signal, SIGUSR2));
    EXPECT_EQ(atomic_read(&user.sigpending), 1);
    EXPECT_TRUE(signal_pending(&init_task));

    // Left uninitialised on purpose of the checks: the call has to write both words. The result is
    // what is pending in either queue and also blocked, so SIGUSR2 is in it, while SIGHUP is
    // blocked but not pending.
    sigset_t set;
    sigaddset(&init_task.blocked, SIGUSR2);
    sigaddset(&init_task.blocked, SIGHUP);
    signal_pending_set_of(&set);
    EXPECT_TRUE(sigismember(&set, SIGUSR2));
    EXPECT_FALSE(sigismember(&set, SIGHUP));
    EXPECT_FALSE(sigismember(&set, SIGCHLD));
}

// The layout and whether the code is known are separate answers. SIGBUS with code 6 is past that
// signal's own codes, which end at 5, but still gets the poll layout that codes up to 6 fall back
// to, and is reported as unknown. SIGSEGV with code 8 is past both ranges and falls back to the
// kill layout.
TEST(SignalLayout, CodesSelectTheirLayouts)
{
    struct {
        unsigned sig;
        int code;
        siginfo_layout layout;
        bool known;
    } cases[] = {
        {SIGSEGV, 1, SIL_FAULT, true},       {SIGSEGV, 3, SIL_FAULT_BNDERR, true},
        {SIGSEGV, 4, SIL_FAULT_PKUERR, true}, {SIGSEGV, 7, SIL_FAULT, true},
        {SIGSEGV, 8, SIL_KILL, false},       {SIGBUS, 4, SIL_FAULT_MCEERR, true},
        {SIGBUS, 5, SIL_FAULT_MCEERR, true}, {SIGBUS, 6, SIL_POLL, false},
        {SIGILL, 11, SIL_FAULT, true},       {SIGFPE, 15, SIL_FAULT, true},
        {SIGTRAP, 5, SIL_FAULT, true},       {SIGCHLD, 6, SIL_CHLD, true},
        {SIGIO, 6, SIL_POLL, true},          {SIGSYS, 1, SIL_SYS, true},
        {SIGSYS, 2, SIL_POLL, false},        {SIGUSR1, 3, SIL_POLL, true},
        {SIGUSR1, 7, SIL_KILL, false},       {40, 2, SIL_POLL, true},
        {SIGUSR1, SI_USER, SIL_KILL, true},  {SIGUSR1, SI_KERNEL, SIL_KILL, true},
        {SIGALRM, SI_TIMER, SIL_TIMER, true}, {SIGIO, SI_SIGIO, SIL_POLL, true},
        {40, -1, SIL_RT, true},              {40, SI_TKILL, SIL_RT, true},
        {40, -7, SIL_RT, true},              {40, -8, SIL_RT, false},
        {40, SI_ASYNCNL, SIL_RT, true},      {SIGUSR1, 200, SIL_KILL, false},
    };
    for (auto& c : cases) {
        EXPECT_EQ(siginfo_layout_of(c.sig, c.code), c.layout) << c.sig << " " << c.code;
        EXPECT_EQ(siginfo_layout_known(c.sig, c.code), c.known) << c.sig << " " << c.code;
    }
}

TEST(SignalCopy, ToUserZeroesTheTailAndRefusesARecordPastTheLimit)
{
    siginfo k = {};
    k.si_signo = SIGCHLD;
    k.si_code = 1;
    k.fields.sigchld.pid = 77;
    unsigned char buf[SI_MAX_SIZE];
    // The filler makes the zeroes found in the tail the work of the copy and not what was there
    // before.
    memset(buf, 0xa5, sizeof(buf));
    ASSERT_EQ(siginfo_copy_to_user(reinterpret_cast<siginfo_t*>(buf), &k), 0);
    EXPECT_EQ(memcmp(buf, &k, SI_KERNEL_SIZE), 0);
    for (unsigned i = SI_KERNEL_SIZE; i < SI_MAX_SIZE; i++)
        ASSERT_EQ(buf[i], 0) << i;

    unsigned long limit = get_addr_limit();
    memset(buf, 0xa5, sizeof(buf));
    // The limit falls inside the record, so its start could be written and its end could not. The
    // range is checked as a whole first, which is why even byte 0 keeps its filler.
    set_addr_limit(reinterpret_cast<unsigned long>(buf) + 64);
    EXPECT_EQ(siginfo_copy_to_user(reinterpret_cast<siginfo_t*>(buf), &k), -EFAULT);
    set_addr_limit(limit);
    EXPECT_EQ(buf[0], 0xa5) << "nothing is written when the record does not fit";
}

TEST(SignalCopy, FromUserChecksTheTailOfUnknownLayouts)
{
    unsigned char buf[SI_MAX_SIZE] = {};
    siginfo_t* u = reinterpret_cast<siginfo_t*>(buf);
    u->si_signo = SIGUSR1;
    u->si_code = 99;  // unknown
    siginfo k;
    EXPECT_EQ(siginfo_copy_from_user(&k, u), 0);
    // One byte at a time is set in the tail, 127 being the last of the record, and cleared again
    // so that each offset is tested alone. An unknown code with data there is refused, since the
    // kernel would otherwise drop it unseen.
    for (unsigned at : {32u, 77u, 127u}) {
        buf[at] = 1;
        EXPECT_EQ(siginfo_copy_from_user(&k, u), -E2BIG) << at;
        buf[at] = 0;
    }
    // A known layout never looks at the tail.
    buf[100] = 1;
    u->si_code = SI_USER;
    EXPECT_EQ(siginfo_copy_from_user(&k, u), 0);
    // The given signal number is what the check uses: code 4 is known for SIGSEGV only.
    u->si_code = 4;
    // Byte 100 is still set, so success here means that the layout was taken as known. The record
    // itself says SIGUSR1; the number passed in decides, and it is also what ends up in k.
    EXPECT_EQ(siginfo_copy_from_user_signo(SIGSEGV, &k, u), 0);
    EXPECT_EQ(k.si_signo, SIGSEGV);
    EXPECT_EQ(siginfo_copy_from_user_signo(SIGUSR2, &k, u), 0);  // 4 ≤ 6: poll, known
    u->si_code = 9;
    // Code 9 is past SIGSEGV's last code, 7, so the tail is looked at again and byte 100 makes the
    // copy fail.
    EXPECT_EQ(siginfo_copy_from_user_signo(SIGSEGV, &k, u), -E2BIG);

    unsigned long limit = get_addr_limit();
    set_addr_limit(reinterpret_cast<unsigned long>(buf) + 16);
    EXPECT_EQ(siginfo_copy_from_user(&k, u), -EFAULT);
    set_addr_limit(limit);
}

TEST(SignalInit, TheInitTaskOwnsTheInitRecords)
{
    EXPECT_EQ(init_task.signal, &init_signals);
    EXPECT_EQ(init_task.sighand, &init_sighand);
    // The thread list is a ring of the head and this one task, so each one's next is the other.
    EXPECT_EQ(init_signals.thread_head.next, &init_task.thread_node);
    EXPECT_EQ(init_task.thread_node.next, &init_signals.thread_head);
    EXPECT_EQ(init_signals.curr_target, &init_task);
    EXPECT_EQ(atomic_read(&init_signals.live), 1);
    EXPECT_EQ(init_signals.nr_threads, 1);
    EXPECT_EQ(refcount_read(&init_sighand.count), 1u);
    EXPECT_TRUE(list_empty(&init_sighand.signalfd_wqh.head));
    for (const signal_action& a : init_sighand.action)
        EXPECT_EQ(a.handler, SIG_DFL);
    // 8388608 is 8 * 1024 * 1024, a soft stack limit of 8 MiB.
    EXPECT_EQ(init_signals.rlim[RLIMIT_STACK].rlim_cur, 8388608u);
    EXPECT_EQ(init_signals.rlim[RLIMIT_NOFILE].rlim_max, 4096u);
    unsigned long flags;
    // The lock returns the handler record it locked and keeps interrupts off until the unlock,
    // which restores the state saved in flags.
    EXPECT_EQ(task_sighand_lock(&init_task, &flags), &init_sighand);
    EXPECT_TRUE(irqs_disabled());
    task_sighand_unlock(&init_task, &flags);
    EXPECT_FALSE(irqs_disabled());
}

TEST(SignalInit, ATaskWithoutHandlersLocksNothing)
{
    // A zeroed task has no handler record. The lock then returns null with interrupts as they
    // were, so a caller must check the result and must not unlock after a null.
    task_struct t = {};
    unsigned long flags = 0;
    EXPECT_EQ(task_sighand_lock(&t, &flags), nullptr);
    EXPECT_FALSE(irqs_disabled());
}

}  // namespace
}  // namespace varnu
