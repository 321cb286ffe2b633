// The limit grows when the queue ran dry while work was held back (starvation), and shrinks
// by the smallest slack seen over a whole hold interval during which the device never went
// idle: the slack is what the queue held beyond what the device needed.
#include <varnu/dynamic_queue_limits.h>

#include <varnu/jiffies.h>
#include <varnu/kernel.h>

namespace varnu {

namespace {

// Signed difference of free-running counters, clamped at zero.
inline unsigned posdiff(unsigned a, unsigned b)
{
    return int(a - b) > 0 ? a - b : 0;
}

}  // namespace

void dql_completed(dql* q, unsigned count)
{
    unsigned nq = READ_ONCE(q->queued_count);
    unsigned nc = q->completed_count;

    // Completing more than was queued means the driver's accounting is broken.
    BUG_ON(count > nq - nc);

    unsigned completed = nc + count;
    unsigned limit = q->limit;
    unsigned ovlimit = posdiff(nq - nc, limit);
    unsigned inprogress = nq - completed;
    unsigned prev_inprogress = q->prev_queued_count - nc;
    bool all_prev_done = int(completed - q->prev_queued_count) >= 0;

    if ((ovlimit && !inprogress) || (q->prev_over_limit && all_prev_done)) {
        // Starved: the queue emptied while more could have been sent, so the limit was too
        // small by at least what completed beyond the previous queue plus what was held back.
        limit += posdiff(completed, q->prev_queued_count) + q->prev_over_limit;
        q->slack_window_start = jiffies;
        q->lowest_slack_seen = ~0u;
    } else if (inprogress && prev_inprogress && !all_prev_done) {
        // Busy for the whole interval: everything beyond twice what completed was slack.
        unsigned slack = posdiff(limit + q->prev_over_limit, 2 * (completed - nc));
        unsigned slack_last = q->prev_over_limit ? posdiff(q->prev_last_count, q->prev_over_limit) : 0;
        slack = max(slack, slack_last);
        if (slack < q->lowest_slack_seen)
            q->lowest_slack_seen = slack;

        if (time_after(jiffies, q->slack_window_start + q->slack_window_len)) {
            limit = posdiff(limit, q->lowest_slack_seen);
            q->slack_window_start = jiffies;
            q->lowest_slack_seen = ~0u;
        }
    }

    // Raise to the minimum first, then cap at the maximum.
    limit = max(limit, q->min_limit);
    limit = min(limit, q->max_limit);
    if (limit != q->limit) {
        q->limit = limit;
        ovlimit = 0;
    }

    q->adjusted_limit = limit + completed;
    q->prev_over_limit = ovlimit;
    q->prev_last_count = q->last_count;
    q->completed_count = completed;
    q->prev_queued_count = nq;
}

void dql_reset(dql* q)
{
    q->limit = 0;
    q->queued_count = 0;
    q->completed_count = 0;
    // Keeps adjusted_limit = limit + completed_count, so the enqueue side never tests a
    // stale limit from before the reset.
    q->adjusted_limit = 0;
    q->last_count = 0;
    q->prev_queued_count = 0;
    q->prev_last_count = 0;
    q->prev_over_limit = 0;
    q->lowest_slack_seen = ~0u;
    q->slack_window_start = jiffies;
}

void dql_init(dql* q, unsigned hold_time)
{
    q->max_limit = DQL_MAX_LIMIT;
    q->min_limit = 0;
    q->slack_window_len = hold_time;
    dql_reset(q);
}

}  // namespace varnu
