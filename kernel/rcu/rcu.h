// Shared by the RCU files.
#pragma once

#include <varnu/rcupdate.h>

namespace varnu {

// The one callback list (tiny.cpp): done_tail ends the callbacks whose grace period is over,
// cur_tail all of them.
extern rcu_control_block rcu_ctrlblk;

// Whether callbacks were queued since the last quiescent state. Interrupts masked.
inline bool rcu_callbacks_waiting() { return rcu_ctrlblk.done_tail != rcu_ctrlblk.cur_tail; }

// Runs one callback (or frees its record) with bottom halves disabled around it.
void rcu_invoke_callback(rcu_head* head);
// Marks the workqueue ready and queues the domains parked during boot.
void srcu_start();

}  // namespace varnu
