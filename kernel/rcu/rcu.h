// Shared by the RCU files.
#pragma once

#include <varnu/rcupdate.h>

namespace varnu {

// Runs one callback (or frees its record) with bottom halves disabled around it.
void rcu_invoke_callback(rcu_head* head);
// Marks the workqueue ready and queues the domains parked during boot.
void srcu_start();

}  // namespace varnu
