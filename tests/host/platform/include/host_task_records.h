// Tasks that host tests build by hand (a copy of a task record, made without fork) point at
// their creator's credentials and signal record without holding them. The final free of a
// task drops a reference from each of its two credential pointers and one from its signal
// record, so a hand-made task that will be freed first takes what fork would have given it.
#pragma once

#include <varnu/cred.h>
#include <varnu/sched.h>
#include <varnu/signal.h>

namespace varnu::host {

// `t` keeps the credentials it points to, with a reference for each pointer (as a new thread
// shares its creator's), and from now on has `sig` as its signal record, with a reference.
inline void task_hold_records(task_struct* t, signal_record* sig)
{
    t->real_cred = get_cred(t->real_cred);
    t->cred = get_cred(t->cred);
    refcount_inc(&sig->sigcnt);
    t->signal = sig;
}

}  // namespace varnu::host
