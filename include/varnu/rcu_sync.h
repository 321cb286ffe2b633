// RCU-sync: tells readers whether a writer is around, so that they can use a fast path
// that needs no lock while none is. Readers use the fast path only while the phase is idle;
// the first writer waits one grace period before it may rely on every reader seeing it, and
// readers return to the fast path one grace period after the last writer leaves. A writer
// arriving within that period needs no new grace period.
#pragma once

#include <varnu/rcupdate.h>
#include <varnu/types.h>
#include <varnu/wait.h>

namespace varnu {

constexpr u32 RCU_SYNC_IDLE = 0;
constexpr u32 RCU_SYNC_ENTERING = 1;
constexpr u32 RCU_SYNC_PASSED = 2;
constexpr u32 RCU_SYNC_EXITING = 3;
constexpr u32 RCU_SYNC_REPLAY = 4;

struct rcu_sync_record {
    u32 phase;
    u32 writers;  // writers that entered and have not exited
    wait_queue_head gp_wait;
    rcu_head callback;
};

inline bool rcu_sync_is_idle(const rcu_sync_record* rsp)
{
    return smp_load_acquire(&rsp->phase) == RCU_SYNC_IDLE;
}

void rcu_sync_record_init(rcu_sync_record* rsp);
// For a lock whose readers must always take the slow path: as if a writer had entered.
void rcu_sync_mark_passed(rcu_sync_record* rsp);
void rcu_sync_enter_writer(rcu_sync_record* rsp);
void rcu_sync_exit_writer(rcu_sync_record* rsp);
void rcu_sync_callback(rcu_head* rhp);
void rcu_sync_record_destroy(rcu_sync_record* rsp);

}  // namespace varnu
