// Host tests that play a task with other credentials: a copy of the initial credentials that
// the test changes, installed as both credentials pointers of the current task for the
// scope's lifetime. The copy holds no references of its own and is never released; what took
// a reference on it (a file opened under it) may drop that only after a grace period, so the
// scope waits for those before the copy goes out of scope.
#pragma once

#include <stdio.h>
#include <varnu/atomic.h>
#include <varnu/cred.h>
#include <varnu/file.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/task_work.h>

#include <host_hooks.h>

namespace varnu::host {

struct cred_scope {
    varnu::cred playing = varnu::initial_cred;
    const varnu::cred* saved_real;
    const varnu::cred* saved_cred;
    int usage_at_start = varnu::atomic_read(&playing.usage);

    cred_scope()
    {
        varnu::task_struct* t = varnu::get_current();
        saved_real = t->real_cred;
        saved_cred = t->cred;
        t->real_cred = t->cred = &playing;
    }
    ~cred_scope()
    {
        varnu::task_struct* t = varnu::get_current();
        t->real_cred = saved_real;
        t->cred = saved_cred;
        // A closed file's last put comes after its deferred close and a grace period.
        for (int i = 0; i < 3 && varnu::atomic_read(&playing.usage) != usage_at_start; i++) {
            varnu::task_work_run_all();
            varnu::flush_delayed_fput();
            varnu::rcu_barrier();
            varnu::workqueue_host_run_pending();
        }
        if (int left = varnu::atomic_read(&playing.usage) - usage_at_start) {
            // Whatever holds them would write to the stack once the scope is gone.
            __builtin_fprintf(stderr, "cred_scope: %d references to the played credentials outlive it\n", left);
            __builtin_abort();
        }
    }
    cred_scope(const cred_scope&) = delete;
    cred_scope& operator=(const cred_scope&) = delete;

    // Drops every effective capability: the checks of the current task fail.
    void unprivileged() { playing.cap_effective = varnu::__cap_empty_set; }
};

}  // namespace varnu::host
