// Namespaces through the real fork and unshare paths: a clone with CLONE_NEWUSER|CLONE_NEWPID
// makes its child init of a new pid namespace with every capability in a new user namespace;
// the end of that init kills and reaps the rest of its namespace; unshare(CLONE_NEWPID)
// moves only the caller's future children, once; pid namespaces nest to level 32 and no
// deeper.
#include "../ktest.h"

#include <uapi/varnu/wait.h>
#include <varnu/completion.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/exit.h>
#include <varnu/fork.h>
#include <varnu/nsproxy.h>
#include <varnu/pid.h>
#include <varnu/pid_namespace.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/user_namespace.h>

#include "../../../kernel/wait_internal.h"

namespace varnu::ktest {

namespace {

struct ns_report {
    completion started;     // the grandchild is running
    int child_vnr;          // the child's pid in its own namespace
    int child_level;        // its pid namespace's level
    int grandchild_vnr;     // the grandchild's pid as the child sees it
    int grandchild_global;  // and in the initial namespace
    bool child_has_admin;   // CAP_SYS_ADMIN in its user namespace
    bool user_ns_new;       // a user namespace below the initial one
    int second_unshare;     // unshare(CLONE_NEWPID) again before forking
    int unshared_child_vnr;
    bool caller_stayed;     // the caller kept its own pid namespace
};

// Sleeps until SIGKILL arrives, then exits as killed.
int sleep_until_killed(void* data)
{
    auto* r = static_cast<ns_report*>(data);
    r->grandchild_vnr = task_pid_vnr(current);
    r->grandchild_global = task_pid_nr_ns(current, &init_pid_ns);
    complete(&r->started);
    for (;;) {
        current->state = TASK_INTERRUPTIBLE;
        if (fatal_signal_pending(current))
            break;
        schedule();
    }
    current->state = TASK_RUNNING;
    do_exit(SIGKILL);
}

// The namespace's init: notes what it sees, starts one more process and exits at once.
int namespace_init(void* data)
{
    auto* r = static_cast<ns_report*>(data);
    r->child_vnr = task_pid_vnr(current);
    r->child_level = int(task_active_pid_ns(current)->level);
    r->child_has_admin = ns_capable(current_user_ns(), CAP_SYS_ADMIN);
    r->user_ns_new = current_user_ns() != &init_user_ns && current_user_ns()->parent == &init_user_ns;
    int pid = kernel_thread_start(sleep_until_killed, r, SIGCHLD);
    if (pid > 0)
        wait_for_completion(&r->started);
    // A kernel thread may not return without a program to run.
    do_exit(0);
}

int wait_for(int pid)
{
    wait_result info{};
    long ret = kernel_waitid(P_PID, pid, &info, WEXITED, nullptr);
    return ret < 0 ? int(ret) : info.status;
}

// A clone into a new user and pid namespace: the child is pid 1 there and holds every
// capability; when it exits, the process it started is killed and reaped first.
void clone_into_new_user_and_pid_namespaces()
{
    ns_report r{};
    init_completion(&r.started);
    int pid = kernel_thread_start(namespace_init, &r, CLONE_NEWUSER | CLONE_NEWPID | SIGCHLD);
    KTEST_EXPECT(pid > 1);
    if (pid <= 0)
        return;
    KTEST_EXPECT(wait_for(pid) == 0);
    KTEST_EXPECT(r.child_vnr == 1);
    KTEST_EXPECT(r.child_level == 1);
    KTEST_EXPECT(r.child_has_admin);
    KTEST_EXPECT(r.user_ns_new);
    KTEST_EXPECT(r.grandchild_vnr == 2);
    KTEST_EXPECT(r.grandchild_global > 1);
    // Reaped before its init's parent heard of the init's exit.
    KTEST_EXPECT(r.grandchild_global > 0 && !find_pid_ns(r.grandchild_global, &init_pid_ns));
}

int report_pid(void* data)
{
    static_cast<ns_report*>(data)->unshared_child_vnr = task_pid_vnr(current);
    do_exit(0);
}

// unshare(CLONE_NEWPID) leaves the caller where it is; its next child is pid 1 of the new
// namespace, and a second unshare before that is refused.
int unshare_then_fork(void* data)
{
    auto* r = static_cast<ns_report*>(data);
    pid_namespace* mine = task_active_pid_ns(current);
    if (ksys_unshare(CLONE_NEWPID) != 0)
        do_exit(1 << 8);
    r->caller_stayed = task_active_pid_ns(current) == mine &&
                       current->nsproxy->pid_ns_for_children != mine;
    r->second_unshare = int(ksys_unshare(CLONE_NEWPID));
    int pid = kernel_thread_start(report_pid, r, SIGCHLD);
    if (pid <= 0)
        do_exit(2 << 8);
    do_exit(wait_for(pid) == 0 ? 0 : 3 << 8);
}

void unshare_pid_namespace_moves_only_future_children()
{
    ns_report r{};
    int pid = kernel_thread_start(unshare_then_fork, &r, SIGCHLD);
    KTEST_EXPECT(pid > 1);
    if (pid <= 0)
        return;
    KTEST_EXPECT(wait_for(pid) == 0);
    KTEST_EXPECT(r.caller_stayed);
    KTEST_EXPECT(r.second_unshare == -EINVAL);
    KTEST_EXPECT(r.unshared_child_vnr == 1);
}

struct depth_report {
    int deepest_level;   // the level the innermost process ran at
    int deepest_vnr;     // its pid there
    int refused;         // unshare(CLONE_NEWPID) at that level
    int failures;        // unshares or forks that failed above it
};

// Each level makes the next namespace and runs its init there, down to the deepest level
// allowed, where one more namespace is refused.
int descend(void* data)
{
    auto* r = static_cast<depth_report*>(data);
    unsigned level = task_active_pid_ns(current)->level;
    if (level == MAX_PID_NS_LEVEL) {
        r->deepest_level = int(level);
        r->deepest_vnr = task_pid_vnr(current);
        r->refused = int(ksys_unshare(CLONE_NEWPID));
        do_exit(0);
    }
    if (ksys_unshare(CLONE_NEWPID) != 0) {
        r->failures++;
        do_exit(0);
    }
    int pid = kernel_thread_start(descend, r, SIGCHLD);
    if (pid <= 0 || wait_for(pid) != 0)
        r->failures++;
    do_exit(0);
}

void pid_namespaces_nest_to_level_32()
{
    depth_report r{};
    int pid = kernel_thread_start(descend, &r, SIGCHLD);
    KTEST_EXPECT(pid > 1);
    if (pid <= 0)
        return;
    KTEST_EXPECT(wait_for(pid) == 0);
    KTEST_EXPECT(r.failures == 0);
    KTEST_EXPECT(r.deepest_level == 32);
    KTEST_EXPECT(r.deepest_vnr == 1);
    KTEST_EXPECT(r.refused == -ENOSPC);
}

}  // namespace

extern const test_case namespace_cases[] = {
    {"pid namespaces nest to level 32", pid_namespaces_nest_to_level_32},
    {"clone into new user and pid namespaces", clone_into_new_user_and_pid_namespaces},
    {"unshare pid namespace moves only future children", unshare_pid_namespace_moves_only_future_children},
};
extern const unsigned namespace_case_count = sizeof(namespace_cases) / sizeof(namespace_cases[0]);

}  // namespace varnu::ktest
