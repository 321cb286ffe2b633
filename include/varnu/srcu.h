// Sleepable read-copy update.
//
// PLACEHOLDER until the scheduler and the RCU subsystem (which owns this) exist. Nothing
// sleeps yet, so a domain only counts its readers; a callback is handed to the RCU stand-in
// (include/varnu/rcupdate.h) and runs when that queue is drained, which never happens inside
// a reader of the domain since no reader calls the drain.
#pragma once

#include <varnu/bug.h>
#include <varnu/rcupdate.h>

namespace varnu {

struct srcu_struct {
    int readers[2];  // open read sections, by the index they were given
    int idx;
};

#define DEFINE_STATIC_SRCU(name) ::varnu::srcu_struct name = {{0, 0}, 0}

inline int init_srcu_struct(srcu_struct* ssp)
{
    ssp->readers[0] = ssp->readers[1] = 0;
    ssp->idx = 0;
    return 0;
}

inline int srcu_read_lock(srcu_struct* ssp)
{
    int idx = ssp->idx & 1;
    ssp->readers[idx]++;
    return idx;
}

// An index that no read lock hands out means the caller's pairing is broken; nothing is
// counted down for it.
inline void __srcu_read_unlock(srcu_struct* ssp, int idx)
{
    if (WARN_ON_ONCE(idx & ~1))
        return;
    ssp->readers[idx]--;
}
inline void srcu_read_unlock(srcu_struct* ssp, int idx) { __srcu_read_unlock(ssp, idx); }

inline void call_srcu(srcu_struct*, rcu_head* head, void (*func)(rcu_head* head)) { call_rcu(head, func); }

// Waiting from inside a reader of the same domain would never end.
inline void synchronize_srcu(srcu_struct* ssp)
{
    WARN_ON_ONCE(ssp->readers[0] || ssp->readers[1]);
    rcu_barrier();
}

}  // namespace varnu
