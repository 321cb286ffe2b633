// Sleepable read-copy update: readers of a domain may sleep. Each domain counts its readers
// in two counters; a grace period switches new readers to the other counter and waits for
// the old one to drain, in the domain's work item.
#pragma once

#include <varnu/bug.h>
#include <varnu/rcupdate.h>
#include <varnu/swait.h>
#include <varnu/types.h>
#include <varnu/workqueue.h>

namespace varnu {

struct srcu_struct {
    s16 reader_count[2];  // open read sections, by the index they were given
    u16 reader_index;     // the counter new readers use
    u8 gp_running;        // the grace-period work is running
    u8 gp_waiting;        // the work waits for readers to drain
    swait_queue_head srcu_wq;
    rcu_head* cb_head;
    rcu_head** cb_tail;
    work_item work;
};

// The work item's data word before it is first queued.
constexpr long SRCU_WORK_DATA_INIT = static_cast<long>(0xFFFFFFE0u);

void srcu_drive_gp(work_item* work);

#define DEFINE_STATIC_SRCU(name)                                                                   \
    ::varnu::srcu_struct name = {{0, 0}, 0, 0, 0, {{&name.srcu_wq.head, &name.srcu_wq.head}},    \
                                 nullptr, &name.cb_head,                                           \
                                 {{::varnu::SRCU_WORK_DATA_INIT}, {&name.work.entry, &name.work.entry}, \
                                  ::varnu::srcu_drive_gp}}

// Set once the system workqueue takes work items; before that, domains park on a boot list.
extern bool srcu_workqueue_ready;

int init_srcu_struct(srcu_struct* ssp);
// Warns about readers, running grace periods and callbacks still queued.
void cleanup_srcu_struct(srcu_struct* ssp);

inline int srcu_read_lock(srcu_struct* ssp)
{
    int idx = READ_ONCE(ssp->reader_index) & 1;
    WRITE_ONCE(ssp->reader_count[idx], static_cast<s16>(READ_ONCE(ssp->reader_count[idx]) + 1));
    __asm__ __volatile__("" ::: "memory");
    return idx;
}

void __srcu_read_unlock(srcu_struct* ssp, int idx);
inline void srcu_read_unlock(srcu_struct* ssp, int idx)
{
    __asm__ __volatile__("" ::: "memory");
    __srcu_read_unlock(ssp, idx);
}

// Any context; func runs after every reader of the domain that began before has left.
void call_srcu(srcu_struct* ssp, rcu_head* head, void (*func)(rcu_head* head));
// Sleeps until every reader of the domain that began before the call has left. Calling it
// from inside a reader of the same domain would never return.
void synchronize_srcu(srcu_struct* ssp);

}  // namespace varnu
