// Waiting for children: which children a request selects, the status word and the waitid
// record of each kind of report, reaping exactly once, and the options each call refuses.
#include "proc_tree.h"

#include <uapi/varnu/wait.h>
#include <varnu/sys.h>

#include "../../../kernel/wait_internal.h"

namespace varnu::procsvc_test {
namespace {

using WaitTest = proc_tree;

// waitid's record as six words.
struct waitid_words {
    // The record is handed over as a siginfo_t pointer, so the array spans 128 bytes, more than
    // the words read here. Words 1 and 4 have no accessor.
    s32 w[32];
    int signo() const { return w[0]; }
    int code() const { return w[2]; }
    int pid() const { return w[3]; }
    int status() const { return w[5]; }
};

TEST_F(WaitTest, ReportsTheExitOfEachKindWithItsStatusWordAndCause)
{
    // The exit code carries the exit value in bits 8 to 15, or the fatal signal in the low seven
    // bits with 0x80 for a core dump. wait4 passes the word on unchanged, while waitid splits it:
    // 0x300 becomes CLD_EXITED with 3, and 0x80 | SIGSEGV becomes CLD_DUMPED with SIGSEGV alone.
    struct {
        long code;
        int status_word;
        int cause;
        int status;
    } cases[] = {
        {3 << 8, 0x300, CLD_EXITED, 3},
        {SIGKILL, SIGKILL, CLD_KILLED, SIGKILL},
        {0x80 | SIGSEGV, 0x80 | SIGSEGV, CLD_DUMPED, SIGSEGV},
    };
    task_struct* parent = spawn(reaper);
    for (auto& c : cases) {
        // Once through wait4, once through waitid.
        task_struct* a = spawn(parent);
        // A second child is needed because the first call reaps the one it reports.
        task_struct* b = spawn(parent);
        exit_as(a, c.code);
        exit_as(b, c.code);
        int status = -1;
        EXPECT_EQ(as(parent, [&] { return sys_wait4(a->pid, &status, 0, nullptr); }), a->pid);
        EXPECT_EQ(status, c.status_word);
        reaped(a);

        waitid_words rec;
        // Filled with ones, so a word the call fails to write reads as -1 and not as a plausible
        // zero.
        memset(&rec, 0xff, sizeof(rec));
        // On success waitid returns 0 and not the pid, which has to be taken from the record.
        EXPECT_EQ(as(parent, [&] { return sys_waitid(P_PID, b->pid, reinterpret_cast<siginfo_t*>(&rec), WEXITED, nullptr); }), 0);
        EXPECT_EQ(rec.signo(), SIGCHLD);
        EXPECT_EQ(rec.code(), c.cause);
        EXPECT_EQ(rec.pid(), b->pid);
        EXPECT_EQ(rec.status(), c.status);
        reaped(b);
    }
}

TEST_F(WaitTest, NothingReadyIsZeroWithWnohangAndNoChildIsEchild)
{
    task_struct* parent = spawn(reaper);
    EXPECT_EQ(as(parent, [] { return sys_wait4(-1, nullptr, WNOHANG, nullptr); }), -ECHILD);
    // From here on a live child matches the request, which turns the same call's answer from
    // -ECHILD into 0: nothing yet, instead of nothing ever.
    task_struct* child = spawn(parent);
    EXPECT_EQ(as(parent, [] { return sys_wait4(-1, nullptr, WNOHANG, nullptr); }), 0);
    // A pid that is not a child, or that does not exist, is no child either.
    EXPECT_EQ(as(parent, [&] { return sys_wait4(parent->pid, nullptr, WNOHANG, nullptr); }), -ECHILD);
    EXPECT_EQ(as(parent, [] { return sys_wait4(99998, nullptr, WNOHANG, nullptr); }), -ECHILD);

    // waitid writes its record also when nothing was found: all zero.
    waitid_words rec;
    memset(&rec, 0xff, sizeof(rec));
    EXPECT_EQ(as(parent, [&] { return sys_waitid(P_ALL, 0, reinterpret_cast<siginfo_t*>(&rec), WEXITED | WNOHANG, nullptr); }), 0);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(rec.w[i], 0) << "word " << i;

    // Without WNOHANG a pending signal ends the wait for a restart.
    set_tsk_sigpending(parent);
    EXPECT_EQ(as(parent, [] { return sys_wait4(-1, nullptr, 0, nullptr); }), -ERESTARTSYS);
    clear_tsk_sigpending(parent);
    // The interrupted wait has to undo its preparations for sleep: the caller is runnable again
    // and no longer queued for news of its children.
    EXPECT_EQ(parent->state, TASK_RUNNING);
    EXPECT_TRUE(list_empty(&parent->signal->wait_chldexit.head)) << "the waiter left the queue";
    (void)child;
}

TEST_F(WaitTest, EachCallRefusesTheOptionsItDoesNotTake)
{
    task_struct* parent = spawn(reaper);
    // With a child present, -ECHILD cannot stand in for the refusals expected below.
    spawn(parent);
    int fd_free = 1000;
    // The lambdas capture nothing, so that they convert to plain function pointers; the one case
    // that needs a descriptor gets it as its argument. The pid 0x80000000 has no positive
    // counterpart in an int, so it cannot be negated into a group number and is answered with
    // -ESRCH.
    struct {
        const char* name;
        long (*call)(int);
        long expect;
    } cases[] = {
        {"wait4 with WEXITED", [](int) { return sys_wait4(-1, nullptr, WEXITED, nullptr); }, -EINVAL},
        {"waitpid with WNOWAIT", [](int) { return sys_waitpid(-1, nullptr, WNOWAIT); }, -EINVAL},
        {"wait4 of the pid whose negation is none", [](int) { return sys_wait4(int(0x80000000u), nullptr, 0, nullptr); }, -ESRCH},
        {"waitid with no event", [](int) { return sys_waitid(P_ALL, 0, nullptr, WNOHANG, nullptr); }, -EINVAL},
        {"waitid with WUNTRACED's neighbour bit", [](int) { return sys_waitid(P_ALL, 0, nullptr, WEXITED | 0x10, nullptr); }, -EINVAL},
        {"waitid of pid 0", [](int) { return sys_waitid(P_PID, 0, nullptr, WEXITED, nullptr); }, -EINVAL},
        {"waitid of group -1", [](int) { return sys_waitid(P_PGID, -1, nullptr, WEXITED, nullptr); }, -EINVAL},
        {"waitid of an unknown selector", [](int) { return sys_waitid(4, 0, nullptr, WEXITED, nullptr); }, -EINVAL},
        {"waitid of a closed pid file", [](int fd) { return sys_waitid(P_PIDFD, fd, nullptr, WEXITED, nullptr); }, -EBADF},
    };
    for (auto& c : cases)
        EXPECT_EQ(as(parent, [&] { return c.call(fd_free); }), c.expect) << c.name;
}

TEST_F(WaitTest, AZombieIsReapedOnceAndItsUsageJoinsTheParentsChildTotals)
{
    task_struct* parent = spawn(reaper);
    task_struct* child = spawn(parent);
    child->minor_faults = 7;
    child->voluntary_switches = 3;
    child->signal->cmin_flt = 5;  // its own reaped children count too
    exit_as(child, 1 << 8);
    // Saved before the reap, so the comparison need not read the child afterwards.
    int pid_nr = child->pid;

    rusage_record ru;
    memset(&ru, 0xff, sizeof(ru));
    int status = 0;
    EXPECT_EQ(as(parent, [&] { return sys_wait4(-1, &status, WNOHANG, &ru); }), pid_nr);
    reaped(child);
    // The child's own 7 faults plus the 5 it had gathered from its children. The same sum is added
    // to the parent's child totals, from which RUSAGE_CHILDREN is answered further down.
    EXPECT_EQ(ru.ru_minflt, 12);
    EXPECT_EQ(ru.ru_nvcsw, 3);
    EXPECT_EQ(parent->signal->cmin_flt, 12u);
    EXPECT_EQ(parent->signal->cnvcsw, 3u);
    EXPECT_EQ(as(parent, [] { return sys_wait4(-1, nullptr, WNOHANG, nullptr); }), -ECHILD) << "reaped once";

    rusage_record children;
    EXPECT_EQ(as(parent, [&] { return sys_getrusage(RUSAGE_CHILDREN, &children); }), 0);
    EXPECT_EQ(children.ru_minflt, 12);
}

TEST_F(WaitTest, WnowaitReportsAZombieWithoutReapingIt)
{
    task_struct* parent = spawn(reaper);
    task_struct* child = spawn(parent);
    exit_as(child, 4 << 8);
    waitid_words rec;
    // The second round shows that the first left the child waitable. WNOHANG is not needed, since
    // a zombie is ready at once.
    for (int round = 0; round < 2; round++) {
        EXPECT_EQ(as(parent, [&] { return sys_waitid(P_ALL, 0, reinterpret_cast<siginfo_t*>(&rec), WEXITED | WNOWAIT, nullptr); }), 0);
        EXPECT_EQ(rec.pid(), child->pid);
        EXPECT_EQ(rec.status(), 4);
        EXPECT_EQ(child->exit_state, EXIT_ZOMBIE);
    }
    int status = 0;
    // Without WNOWAIT the same child is collected at last, with 4 << 8 = 0x400 as its status.
    EXPECT_EQ(as(parent, [&] { return sys_waitpid(-1, &status, 0); }), child->pid);
    EXPECT_EQ(status, 0x400);
    reaped(child);
}

TEST_F(WaitTest, AStoppedChildIsReportedOnceUnlessWnowait)
{
    task_struct* parent = spawn(reaper);
    task_struct* child = spawn(parent);
    // The stop is set up by hand: the flag says that the whole group has stopped, and the group's
    // exit code holds the signal still to be reported.
    child->signal->flags |= SIGNAL_STOP_STOPPED;
    child->signal->group_exit_code = SIGTSTP;

    EXPECT_EQ(as(parent, [] { return sys_wait4(-1, nullptr, WNOHANG, nullptr); }), 0) << "needs WUNTRACED";
    waitid_words rec;
    // waitid answers 0 whether or not it found a child, so only the record shows that the stop was
    // seen.
    EXPECT_EQ(as(parent, [&] { return sys_waitid(P_ALL, 0, reinterpret_cast<siginfo_t*>(&rec), WSTOPPED | WNOWAIT | WNOHANG, nullptr); }), 0);
    EXPECT_EQ(rec.code(), CLD_STOPPED);
    EXPECT_EQ(rec.status(), SIGTSTP);
    EXPECT_EQ(child->signal->group_exit_code, SIGTSTP) << "WNOWAIT leaves the code";

    int status = 0;
    EXPECT_EQ(as(parent, [&] { return sys_wait4(-1, &status, WUNTRACED | WNOHANG, nullptr); }), child->pid);
    // A stop is encoded as the signal in the second byte over 0x7f: SIGTSTP is 20, or 0x14, which
    // gives 0x147f.
    EXPECT_EQ(status, 0x147f);
    // The report above used up the stop, so nothing is pending. The answer is 0 and not -ECHILD,
    // because the child is still there.
    EXPECT_EQ(as(parent, [&] { return sys_wait4(-1, &status, WUNTRACED | WNOHANG, nullptr); }), 0) << "reported once";
}

TEST_F(WaitTest, AContinuedChildIsReportedAsContinued)
{
    task_struct* parent = spawn(reaper);
    task_struct* a = spawn(parent);
    a->signal->flags |= SIGNAL_STOP_CONTINUED;
    int status = 0;
    EXPECT_EQ(as(parent, [&] { return sys_wait4(-1, &status, WCONTINUED | WNOHANG, nullptr); }), a->pid);
    EXPECT_EQ(status, 0xffff);
    // Reporting takes the flag away, as it does the stop code, so the flag has to be raised again
    // before waitid can see the event.
    EXPECT_FALSE(a->signal->flags & SIGNAL_STOP_CONTINUED);

    a->signal->flags |= SIGNAL_STOP_CONTINUED;
    waitid_words rec;
    EXPECT_EQ(as(parent, [&] { return sys_waitid(P_PID, a->pid, reinterpret_cast<siginfo_t*>(&rec), WCONTINUED | WNOHANG, nullptr); }), 0);
    EXPECT_EQ(rec.code(), CLD_CONTINUED);
    EXPECT_EQ(rec.status(), SIGCONT);
}

TEST_F(WaitTest, ACloneChildNeedsWcloneOrWall)
{
    task_struct* parent = spawn(reaper);
    for (int opt : {int(__WCLONE), int(__WALL)}) {
        task_struct* child = spawn(parent);
        // An exit signal other than SIGCHLD is what makes this a clone child. Each option gets a
        // fresh one, as a successful wait reaps it.
        child->exit_signal = SIGUSR1;
        exit_as(child, 0);
        // The answer is -ECHILD although a zombie exists: a child that the options leave out does
        // not count as a child at all, so 0 would be wrong.
        EXPECT_EQ(as(parent, [] { return sys_waitpid(-1, nullptr, WNOHANG); }), -ECHILD);
        EXPECT_EQ(as(parent, [&] { return sys_waitpid(-1, nullptr, WNOHANG | opt); }), child->pid);
        reaped(child);
    }
    // And a SIGCHLD child is invisible to __WCLONE alone.
    task_struct* plain = spawn(parent);
    exit_as(plain, 0);
    EXPECT_EQ(as(parent, [] { return sys_waitpid(-1, nullptr, WNOHANG | __WCLONE); }), -ECHILD);
    EXPECT_EQ(as(parent, [&] { return sys_waitpid(-1, nullptr, WNOHANG); }), plain->pid);
    reaped(plain);
}

TEST_F(WaitTest, AGroupSelectorTakesOnlyThatGroupsChildren)
{
    task_struct* parent = spawn(reaper);
    task_struct* same = spawn(parent);  // in the parent's group
    task_struct* other_leader = spawn(parent);
    pid* other = other_leader->thread_pid;
    task_struct* in_other = spawn(parent, other);
    // The leader moves into the group named by its own pid and stays alive there, so the group
    // still has a member once in_other is reaped.
    pid_relink_task(other_leader, PIDTYPE_PGID, other);
    exit_as(same, 0);
    exit_as(in_other, 0);

    int other_nr = pid_nr(other);
    // A negative pid selects the group with that number. The zombie in the parent's own group is
    // passed over, though it is just as ready.
    EXPECT_EQ(as(parent, [&] { return sys_wait4(-other_nr, nullptr, WNOHANG, nullptr); }), in_other->pid);
    reaped(in_other);
    EXPECT_EQ(as(parent, [&] { return sys_wait4(-other_nr, nullptr, WNOHANG, nullptr); }), 0) << "its leader lives";
    // Pid 0 stands for the caller's own group, where only the first child was left.
    EXPECT_EQ(as(parent, [&] { return sys_wait4(0, nullptr, WNOHANG, nullptr); }), same->pid);
    reaped(same);
    waitid_words rec;
    // Group 0 means the caller's group here as well. It has no children left, and the live leader
    // in the other group does not count, hence -ECHILD instead of 0.
    EXPECT_EQ(as(parent, [&] { return sys_waitid(P_PGID, 0, reinterpret_cast<siginfo_t*>(&rec), WEXITED | WNOHANG, nullptr); }), -ECHILD);
}

TEST_F(WaitTest, ALeaderWithLiveThreadsIsNotReapedYet)
{
    task_struct* parent = spawn(reaper);
    task_struct* leader = spawn(parent);
    task_struct* t = new_thread(leader, leader->pid + 50000);
    // The leader is dead but its group is not: a thread still runs, so the wait finds a child with
    // nothing to report yet and answers 0. The leader becomes reapable only when the last thread
    // has exited.
    exit_as(leader, 0);
    EXPECT_EQ(as(parent, [] { return sys_wait4(-1, nullptr, WNOHANG, nullptr); }), 0);
    exit_as(t, 0);
    forget_released(t);
    EXPECT_EQ(as(parent, [] { return sys_wait4(-1, nullptr, WNOHANG, nullptr); }), leader->pid);
    reaped(leader);
}

TEST_F(WaitTest, AnUnwritableStatusIsEfaultAfterTheReap)
{
    task_struct* parent = spawn(reaper);
    task_struct* child = spawn(parent);
    exit_as(child, 0);
    // An int that starts one byte below the address limit runs past it, so the status cannot be
    // stored.
    int* beyond = reinterpret_cast<int*>(get_addr_limit() - 1);
    EXPECT_EQ(as(parent, [&] { return sys_wait4(-1, beyond, WNOHANG, nullptr); }), -EFAULT);
    reaped(child);
    // The child is gone despite the error, so its status is lost to the caller and a retry finds
    // no child.
    EXPECT_EQ(as(parent, [] { return sys_wait4(-1, nullptr, WNOHANG, nullptr); }), -ECHILD);
}

}  // namespace
}  // namespace varnu::procsvc_test
