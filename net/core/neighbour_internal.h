// What the neighbour table code and its state machine share.
#pragma once

#include <net/neighbour.h>

namespace varnu {

enum class neigh_event { changed, deleted };

// Tells listeners of a changed or deleted entry: the netevent chain (changes) and the
// neighbour group of routing netlink, naming the port of the request that caused it.
void neigh_notify(neighbour* n, neigh_event ev, u32 pid = 0);

// Readers of the hash chains: RCU with bottom halves off.
inline void neigh_read_lock()
{
    local_bh_disable();
    rcu_read_lock();
}
inline void neigh_read_unlock()
{
    rcu_read_unlock();
    local_bh_enable();
}

void neigh_stat_inc(neigh_table* tbl, u32 neigh_statistics::* counter);
// Stops the state timer of an entry in a timed state, dropping the timer's reference
// (entry locked).
void neigh_disarm_timer(neighbour* n);
void neigh_state_timer(wheel_timer* t);
void neigh_proxy_run(wheel_timer* t);

}  // namespace varnu
