// Waiting for grace periods: a waiter queues a callback that completes a record on its stack.
#pragma once

#include <varnu/completion.h>
#include <varnu/rcupdate.h>

namespace varnu {

struct rcu_grace_waiter {
    rcu_head head;
    varnu::completion completion;
};

using call_rcu_func_t = void (*)(rcu_head* head, void (*func)(rcu_head* head));

// Completes the rcu_grace_waiter that holds head.
void wakeme_after_rcu(rcu_head* head);
// Queues one waiter through each of the n call functions (repeats of an earlier entry, and
// with checktiny call_rcu itself, are skipped) and waits for each in turn.
void __wait_rcu_gp(bool checktiny, int n, call_rcu_func_t* crcu_array, rcu_grace_waiter* rs_array);

}  // namespace varnu
