// Host tests that play a task with other credentials: a copy of the initial credentials that
// the test changes, installed as both credentials pointers of the current task for the
// scope's lifetime. The copy holds no references of its own and is never released.
#pragma once

#include <varnu/cred.h>
#include <varnu/sched.h>

namespace varnu::host {

struct cred_scope {
    varnu::cred playing = varnu::initial_cred;
    const varnu::cred* saved_real;
    const varnu::cred* saved_cred;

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
    }
    cred_scope(const cred_scope&) = delete;
    cred_scope& operator=(const cred_scope&) = delete;

    // Drops every effective capability: the checks of the current task fail.
    void unprivileged() { playing.cap_effective = varnu::__cap_empty_set; }
};

}  // namespace varnu::host
