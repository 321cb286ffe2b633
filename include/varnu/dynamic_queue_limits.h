// Dynamic queue limits: sizes a transmit queue in bytes to what the hardware completes per
// interval, so that the queue holds enough to keep the device busy and no more.
//
// The enqueue side calls dql_queued and tests dql_avail; the completion side calls
// dql_completed. Counters are free-running and compared by signed difference.
#pragma once

#include <varnu/bug.h>
#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

constexpr unsigned DQL_MAX_OBJECT = 0x7fffffffu / 16;
constexpr unsigned DQL_MAX_LIMIT = 0x70000000u;

struct dql {
    // Enqueue side.
    unsigned queued_count;    // total bytes ever queued
    unsigned adjusted_limit;  // limit + completed_count
    unsigned last_count;      // bytes of the last enqueue

    // Completion side.
    unsigned limit;
    unsigned completed_count;
    unsigned prev_over_limit;
    unsigned prev_queued_count;
    unsigned prev_last_count;
    unsigned lowest_slack_seen;        // all ones: none yet in this hold interval
    unsigned long slack_window_start;  // jiffies

    unsigned max_limit;
    unsigned min_limit;
    unsigned slack_window_len;  // jiffies
};

// Records `count` bytes queued; `count` above DQL_MAX_OBJECT is a caller's bug.
inline void dql_queued(dql* q, unsigned count)
{
    BUG_ON(count > DQL_MAX_OBJECT);
    q->last_count = count;
    // The completion side reads last_count after seeing queued_count move.
    barrier();
    q->queued_count += count;
}

// Bytes that may still be queued (negative: over the limit).
inline int dql_avail(const dql* q)
{
    return int(READ_ONCE(q->adjusted_limit) - READ_ONCE(q->queued_count));
}

void dql_completed(dql* q, unsigned count);
void dql_reset(dql* q);
void dql_init(dql* q, unsigned hold_time);

}  // namespace varnu
