// Processes with real pid records, process groups and sessions for the tests of the wait
// calls and the process-information calls: each process has its own signal record (as the
// exit tests build them) and is linked under pids allocated from the initial namespace, so
// that the calls find it by number. The test runs the calls as one of them, made current.
#pragma once

#include "../exit/exit_fixture.h"

#include <host_sched.h>
#include <varnu/cred.h>
#include <varnu/idr.h>
#include <varnu/radix-tree.h>

namespace varnu::procsvc_test {

struct proc_tree : exit_test::exit_fixture {
    std::vector<task_struct*> spawned;

    static void SetUpTestSuite()
    {
        exit_fixture::SetUpTestSuite();
        static bool booted = [] {
            radix_tree_cache_init();
            pid_boot_init();
            cred_cache_init();  // the capability options commit new credentials
            return true;
        }();
        (void)booted;
    }

    void TearDown() override
    {
        host_current_task = &init_task;
        // What the test did not reap gives its pids back here, before the tasks are freed.
        for (task_struct* t : spawned)
            for (unsigned type = 0; type < PIDTYPE_MAX; type++)
                if (!hlist_unlinked(&t->pid_links[type]))
                    pid_unlink_task(t, pid_type(type));
        spawned.clear();
        rcu_barrier();
        exit_fixture::TearDown();
    }

    // A new process under `parent`, in the group and session given (by default the
    // parent's, or its own when the parent has none).
    task_struct* spawn(task_struct* parent, pid* pgrp = nullptr, pid* session = nullptr)
    {
        pid* p = pid_alloc_levels(&init_pid_ns);
        EXPECT_FALSE(IS_ERR(p));
        task_struct* t = new_process(parent, pid_nr(p));
        // A child's exit signal other than SIGCHLD is queued, and queueing wakes this queue.
        init_waitqueue_head(&t->sighand->signalfd_wqh);
        t->thread_pid = p;
        t->pid = t->tgid = pid_nr(p);
        signal_record* sig = t->signal;
        sig->pids[PIDTYPE_PID] = p;
        sig->pids[PIDTYPE_TGID] = p;
        pid* parent_pgrp = parent->signal->pids[PIDTYPE_PGID];
        pid* parent_sid = parent->signal->pids[PIDTYPE_SID];
        sig->pids[PIDTYPE_PGID] = pgrp ? pgrp : parent_pgrp ? parent_pgrp : p;
        sig->pids[PIDTYPE_SID] = session ? session : parent_sid ? parent_sid : p;
        for (unsigned type = 0; type < PIDTYPE_MAX; type++)
            pid_link_task(t, pid_type(type));
        t->flags |= PF_FORKNOEXEC;
        t->static_prio = t->normal_prio = t->prio = DEFAULT_PRIO;  // nice 0
        spawned.push_back(t);
        return t;
    }

    // A task the wait calls reaped: it is out of every table, and the fixture forgets it.
    void reaped(task_struct* t)
    {
        std::erase(spawned, t);
        forget_released(t);
    }

    static pid* pgrp_of(task_struct* t) { return t->signal->pids[PIDTYPE_PGID]; }
    static pid* session_of(task_struct* t) { return t->signal->pids[PIDTYPE_SID]; }

    // Runs fn as `t`.
    template <typename Fn>
    auto as(task_struct* t, Fn&& fn)
    {
        task_struct* saved = host_current_task;
        host_current_task = t;
        auto r = fn();
        host_current_task = saved;
        return r;
    }
};

}  // namespace varnu::procsvc_test
