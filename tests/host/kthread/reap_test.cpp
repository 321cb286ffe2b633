// What a task holds goes back when it has exited and been reaped, and a fork that fails gives
// back exactly what its half-built child held: credentials, signal and handler records, pids,
// task records and kernel stacks, as the host allocator counts them, and the references on the
// creator's own records.
#include "kthread_fixture.h"

#include <ostream>

#include <host_alloc.h>
#include <host_cred.h>
#include <varnu/radix-tree.h>
#include <varnu/rcupdate.h>
#include <varnu/seccomp.h>
#include <varnu/user_record.h>
#include <varnu/vmstat.h>

namespace kthreadtest {
namespace {

// What forks and exits may leave behind.
struct held_records {
    long objects;      // cache objects: task records, credentials, signal records, pids, ...
    long allocations;  // everything else the allocator handed out too: stacks, kthread records
    int cred_usage;    // references on the creator's credentials
    unsigned sigcnt;   // references on the creator's signal record
    int processes;     // processes counted for the creator's user
    unsigned long stack_kb;  // kernel stacks, as /proc/meminfo reports them
    bool operator==(const held_records&) const = default;
};

void PrintTo(const held_records& h, std::ostream* os)
{
    *os << "{objects " << h.objects << ", allocations " << h.allocations << ", cred usage "
        << h.cred_usage << ", sigcnt " << h.sigcnt << ", processes " << h.processes << ", stacks "
        << h.stack_kb << " kB}";
}

// What the creator's records hold right now, with no grace period let pass. The pid map's tree
// nodes are left out: they come and go with the numbers in use, which every earlier fork of
// the process moved (a row's forks can let a node go that earlier cases' pids made), and a
// pid a fork kept would still show as its own record.
held_records held_now(task_struct* creator)
{
    long tree_nodes = host::cache_objects_live(radix_tree_node_cachep);
    return {host::cache_objects_total() - tree_nodes, host::alloc_live - tree_nodes,
            atomic_read(&creator->cred->usage), refcount_read(&creator->signal->sigcnt),
            atomic_read(&creator->real_cred->user->processes), global_zone_page_state(NR_KERNEL_STACK_KB)};
}

// Measured once every free that is due has happened: the grace period after which task
// records are freed, and the one their free starts for the credentials.
held_records held_by(task_struct* creator)
{
    rcu_barrier();
    rcu_barrier();
    return held_now(creator);
}

// The body of a forked child (the frame set-up runs it): it ends at once.
int child_exits(void*)
{
    do_exit(0);
}

int child_returns(void*)
{
    return 0;
}

// Returns once every child of the current task has been reaped (its exit wakes the parent's
// child-exit queue). A child that outlived its parent would go to the namespace's reaper,
// which in a test binary is whichever task happened to get pid 1.
void wait_for_children()
{
    while (wait_event_interruptible(&current->signal->wait_chldexit,
                                    [] { return list_empty(&current->children); }))
        ;
}

enum class maker { kthreadd, fork };

struct fork_plan {
    maker by;
    u64 flags;
    int exit_signal;
    int children;
    int made;  // children the forker got
};

clone_request child_request(u64 flags, int exit_signal)
{
    clone_request req = {};
    req.flags = flags;
    req.exit_signal = exit_signal;
    req.stack = reinterpret_cast<unsigned long>(child_exits);
    return req;
}

// A kernel thread that makes the plan's children and ends; as a child of kthreadd, which
// ignores SIGCHLD, it inherits the ignored SIGCHLD, so its own children are reaped at exit.
int forker_fn(void* arg)
{
    auto* plan = static_cast<fork_plan*>(arg);
    for (int i = 0; i < plan->children; i++) {
        if (plan->by == maker::kthreadd) {
            if (!IS_ERR(kthread_run(child_returns, nullptr, "child/%d", i)))
                plan->made++;
        } else {
            clone_request req = child_request(plan->flags, plan->exit_signal);
            if (fork_task_with_args(&req) > 0)
                plan->made++;
        }
    }
    wait_for_children();
    return 0;
}

constexpr u64 THREAD_FLAGS = CLONE_THREAD | CLONE_SIGHAND | CLONE_VM;

TEST_F(KthreadTest, ReapedTasksLeaveNothingBehind)
{
    ASSERT_NO_FATAL_FAILURE(start_kthreadd());
    run();
    struct row {
        const char* name;
        fork_plan plan;
    } rows[] = {
        {"kernel threads made by kthreadd", {maker::kthreadd, 0, 0, 4, 0}},
        {"processes forked by a kernel thread", {maker::fork, 0, SIGCHLD, 4, 0}},
        // The leader may end before its threads: it stays a zombie until the last one goes.
        {"threads of a kernel thread", {maker::fork, THREAD_FLAGS, 0, 4, 0}},
    };
    for (row& r : rows) {
        SCOPED_TRACE(r.name);
        held_records before = held_by(&init_task);
        int threads = thread_count;
        int first = nr_forked;
        task_struct* forker = nullptr;
        spawn("creator", [&] { forker = kthread_run(forker_fn, &r.plan, "forker"); });
        run();
        ASSERT_FALSE(IS_ERR_OR_NULL(forker));
        EXPECT_EQ(r.plan.made, r.plan.children);
        ASSERT_EQ(nr_forked - first, r.plan.children + 1) << "the forker and its children ran";
        for (int i = first; i < nr_forked; i++)
            EXPECT_TRUE(exited(forked[i]->task) && forked[i]->task->exit_state == EXIT_DEAD)
                << "task " << i - first << " reaped";
        EXPECT_EQ(thread_count, threads);
        drop_holds();
        EXPECT_EQ(held_by(&init_task), before);
    }
}

// A kernel thread that forks while every allocation from the k-th on fails, for k = 0, 1, ...
// until the fork gets through, then under the thread limit and with a failing frame set-up;
// after each failure the records are as before the fork.
struct sweep {
    u64 flags;
    int exit_signal;
    int failed;  // forks that failed for want of memory
    long pid;    // the fork that got through
};

int sweep_fn(void* arg)
{
    auto* s = static_cast<sweep*>(arg);
    auto fails_cleanly = [&](int want, const char* what) {
        held_records before = held_by(current);
        clone_request req = child_request(s->flags, s->exit_signal);
        EXPECT_EQ(fork_task_with_args(&req), want) << what;
        EXPECT_EQ(held_by(current), before) << what;
    };
    for (int k = 0; k < 64 && !s->pid; k++) {
        held_records before = held_by(current);
        host::alloc_fail_after = k;
        clone_request req = child_request(s->flags, s->exit_signal);
        long pid = fork_task_with_args(&req);
        host::alloc_fail_after = -1;
        if (pid > 0) {
            s->pid = pid;
            break;
        }
        EXPECT_EQ(pid, -ENOMEM) << "allocation " << k;
        EXPECT_EQ(held_by(current), before) << "allocation " << k << " failed";
        s->failed++;
    }

    int saved_limit = thread_limit;
    thread_limit = thread_count;
    fails_cleanly(-EAGAIN, "thread limit");
    thread_limit = saved_limit;

    starts.fail_with = -EINVAL;
    fails_cleanly(-EINVAL, "frame set-up");
    starts.fail_with = 0;
    wait_for_children();
    return 0;
}

TEST_F(KthreadTest, FailedForkGivesBackWhatTheChildHeld)
{
    ASSERT_NO_FATAL_FAILURE(start_kthreadd());
    run();
    struct row {
        const char* name;
        sweep s;
        int allocations;  // what the fork allocates: the points of failure the sweep passes
    } rows[] = {
        // The child gets a copy of the credentials and signal and handler records of its own.
        {"process", {0, SIGCHLD, 0, 0}, 6},
        // The child shares all three: its references on them are taken only as it is linked.
        {"thread", {THREAD_FLAGS, 0, 0, 0}, 3},
    };
    for (row& r : rows) {
        SCOPED_TRACE(r.name);
        held_records before = held_by(&init_task);
        task_struct* forker = nullptr;
        spawn("creator", [&] { forker = kthread_run(sweep_fn, &r.s, "sweeper"); });
        run();
        ASSERT_FALSE(IS_ERR_OR_NULL(forker));
        EXPECT_GT(r.s.pid, 0) << "the fork got through once memory sufficed";
        EXPECT_GE(r.s.failed, r.allocations) << "a failure at every allocation";
        EXPECT_TRUE(exited(forker));
        drop_holds();
        EXPECT_EQ(held_by(&init_task), before);
    }
}

// A refused fork gives back everything its child held before it returns, without waiting for
// a grace period, so that a loop of refusals cannot pile stacks and records up behind the RCU
// softirq; and it drops no reference the child only copied from its creator (the seccomp
// chain). Each row is refused at another step: before the credentials are copied (the
// process limit), after (the thread limit: the copy is freed after a grace period, which the
// fork lets pass itself), and after the descriptor, signal and address-space records (the
// frame set-up).
struct refusal {
    const char* what;
    int want;
    long result;
    held_records before;
    held_records after;
};

struct refusals {
    refusal rows[3];
    unsigned chain_usage;  // the creator's seccomp chain after the refusals and a grace period
};

int refuse_fn(void* arg)
{
    auto* r = static_cast<refusals*>(arg);
    seccomp_chain_entry chain{};
    refcount_set(&chain.usage, 100);
    current->seccomp_chain = &chain;
    auto refuse = [&](refusal& row) {
        row.before = held_by(current);
        clone_request req = child_request(0, SIGCHLD);
        row.result = fork_task_with_args(&req);
        row.after = held_now(current);
    };
    {
        // An unprivileged user with its four processes, at RLIMIT_NPROC 4.
        user_record user{};
        atomic_set(&user.count, 100);
        atomic_set(&user.processes, 4);
        user.uid = {1000};
        host::cred_scope c;
        c.unprivileged();
        c.playing.user = &user;
        c.playing.uid = c.playing.euid = {1000};
        rlimit saved = current->signal->rlim[RLIMIT_NPROC];
        current->signal->rlim[RLIMIT_NPROC] = {4, 4};
        refuse(r->rows[0]);
        current->signal->rlim[RLIMIT_NPROC] = saved;
    }
    int saved_limit = thread_limit;
    thread_limit = thread_count;
    refuse(r->rows[1]);
    thread_limit = saved_limit;
    starts.fail_with = -EINVAL;
    refuse(r->rows[2]);
    starts.fail_with = 0;
    rcu_barrier();
    current->seccomp_chain = nullptr;
    r->chain_usage = refcount_read(&chain.usage);
    return 0;
}

TEST_F(KthreadTest, RefusedForkGivesBackItsChildBeforeItReturns)
{
    ASSERT_NO_FATAL_FAILURE(start_kthreadd());
    run();
    refusals r = {{{"process limit", -EAGAIN, 0, {}, {}},
                   {"thread limit", -EAGAIN, 0, {}, {}},
                   {"frame set-up", -EINVAL, 0, {}, {}}},
                  0};
    task_struct* forker = nullptr;
    spawn("creator", [&] { forker = kthread_run(refuse_fn, &r, "refuser"); });
    run();
    ASSERT_FALSE(IS_ERR_OR_NULL(forker));
    EXPECT_TRUE(exited(forker));
    for (const refusal& row : r.rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.result, row.want);
        EXPECT_EQ(row.after, row.before);
    }
    EXPECT_EQ(r.chain_usage, 100u) << "the creator's chain keeps its references";
}

// The child's default timer slack, which PR_SET_TIMERSLACK with 0 returns to, is the slack
// its parent ran with when it forked, not the parent's own default.
int slack_fn(void* arg)
{
    current->timer_slack_ns = 1234;
    clone_request req = child_request(0, SIGCHLD);
    *static_cast<long*>(arg) = fork_task_with_args(&req);
    wait_for_children();
    return 0;
}

TEST_F(KthreadTest, AForkedChildsDefaultSlackIsItsParentsSlack)
{
    ASSERT_NO_FATAL_FAILURE(start_kthreadd());
    run();
    long pid = 0;
    spawn("creator", [&] { ASSERT_FALSE(IS_ERR(kthread_run(slack_fn, &pid, "slacker"))); });
    run();
    ASSERT_GT(pid, 0);
    ASSERT_NE(starts.last, nullptr);
    EXPECT_EQ(starts.last->timer_slack_ns, 1234u);
    EXPECT_EQ(starts.last->default_timer_slack_ns, 1234u);
}

}  // namespace
}  // namespace kthreadtest
