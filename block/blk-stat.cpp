// Latency statistics: callbacks that time completed requests into buckets over a window, and
// the poll statistics that hybrid polling sleeps by.
//
// The callback list of a queue changes under its stat set's lock and is read under RCU
// (completions run in softirq context); per-CPU buckets need no lock on one processor.
#include <varnu/blk-mq.h>

#include <varnu/bug.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/lock_guard.h>
#include <varnu/math64.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/timer.h>

#include "blk.h"

namespace varnu {

namespace {

// Number of bucket rows in cpu_stat. Allocation, clearing and the window-end merge walk this many
// rows, but blk_stat_record writes only the first one, so a larger value needs a change there too.
constexpr unsigned STAT_CPUS = 1;

// min starts at the largest u64 so that the first sample replaces it.
void stat_init(blk_lat_stat* s)
{
    s->mean = 0;
    s->min = ~u64(0);
    s->max = 0;
    s->nr_samples = 0;
    s->batch = 0;
}

// Only sums and counts on the completion path; the division that yields the mean is left to
// blk_stat_merge when the window ends.
void stat_add(blk_lat_stat* s, u64 value)
{
    s->min = min(s->min, value);
    s->max = max(s->max, value);
    s->batch += value;
    s->nr_samples++;
}

// Rebuilds cb->stat from nothing, so timer_fn sees the samples of one window only. Nothing here
// rearms the timer: the next window opens through blk_stat_activate_msecs.
void blk_stat_window_end(wheel_timer* t)
{
    blk_stat_cb* cb = from_timer(t, &blk_stat_cb::timer);
    for (unsigned b = 0; b < cb->buckets; b++)
        stat_init(&cb->stat[b]);
    for (unsigned cpu = 0; cpu < STAT_CPUS; cpu++)
        for (unsigned b = 0; b < cb->buckets; b++) {
            blk_lat_stat* s = &cb->cpu_stat[cpu * cb->buckets + b];
            blk_stat_merge(&cb->stat[b], s);
            // Emptied once merged, or the next window would count these samples again.
            stat_init(s);
        }
    cb->timer_fn(cb);
}

// Runs after the grace period; the arrays are reached through cb, so cb goes last.
void blk_stat_cb_free_rcu(rcu_head* head)
{
    blk_stat_cb* cb = container_of(head, &blk_stat_cb::rcu);
    kfree(cb->cpu_stat);
    kfree(cb->stat);
    kfree(cb);
}

}  // namespace

// Folds src's raw sum into dst's mean, weighted by sample counts. With dst at mean 100 over 3
// samples and src at batch 500 over 2, the new mean is (500 + 300) / 5 = 160.
void blk_stat_merge(blk_lat_stat* dst, const blk_lat_stat* src)
{
    // Also keeps the division below from seeing a zero count when both sides are empty.
    if (!src->nr_samples)
        return;
    dst->min = min(dst->min, src->min);
    dst->max = max(dst->max, src->max);
    // Must precede the nr_samples update, since it needs dst's old count as the weight of the old
    // mean.
    dst->mean = div64_u64(src->batch + dst->mean * dst->nr_samples, u64(dst->nr_samples) + src->nr_samples);
    dst->nr_samples += src->nr_samples;
}

blk_queue_stat_set* blk_queue_stat_set_alloc()
{
    auto* set = static_cast<blk_queue_stat_set*>(kzalloc(sizeof(blk_queue_stat_set), GFP_KERNEL));
    if (!set)
        return nullptr;
    list_init(&set->callbacks);
    spin_lock_init(&set->lock);
    set->enable_accounting = false;
    return set;
}

// Accepts null. Callbacks still linked only raise a warning and the set is freed regardless, so
// remove them first.
void blk_queue_stat_set_free(blk_queue_stat_set* set)
{
    if (!set)
        return;
    WARN_ON(!list_empty(&set->callbacks));
    kfree(set);
}

// Returns a callback that is neither linked nor timed yet, or null with nothing leaked. bucket_fn
// must return an index below buckets, or a negative value to skip the request.
blk_stat_cb* blk_stat_cb_alloc(void (*timer_fn)(blk_stat_cb*), int (*bucket_fn)(const request*),
                               unsigned buckets, void* data)
{
    auto* cb = static_cast<blk_stat_cb*>(kzalloc(sizeof(blk_stat_cb), GFP_KERNEL));
    if (!cb)
        return nullptr;
    cb->stat = static_cast<blk_lat_stat*>(kcalloc(buckets, sizeof(blk_lat_stat), GFP_KERNEL));
    cb->cpu_stat = static_cast<blk_lat_stat*>(kcalloc(size_t(buckets) * STAT_CPUS, sizeof(blk_lat_stat), GFP_KERNEL));
    // kfree ignores null, so one branch covers either array failing.
    if (!cb->stat || !cb->cpu_stat) {
        kfree(cb->stat);
        kfree(cb->cpu_stat);
        kfree(cb);
        return nullptr;
    }
    cb->timer_fn = timer_fn;
    cb->bucket_fn = bucket_fn;
    cb->buckets = buckets;
    cb->data = data;
    list_init(&cb->list);
    timer_setup(&cb->timer, blk_stat_window_end, 0);
    return cb;
}

void blk_stat_cb_add(request_queue* q, blk_stat_cb* cb)
{
    // Done before linking, because a completion can find the callback as soon as it is on the
    // list. Zeroed memory is not enough: min would stay 0.
    for (unsigned cpu = 0; cpu < STAT_CPUS; cpu++)
        for (unsigned b = 0; b < cb->buckets; b++)
            stat_init(&cb->cpu_stat[cpu * cb->buckets + b]);
    spin_lock_guard g(&q->stats->lock);
    list_push_back_rcu(&cb->list, &q->stats->callbacks);
    blk_queue_flag_set(QF_STATS, q);
}

// QF_STATS is cleared only when no callback is left and accounting does not need it.
void blk_stat_cb_remove(request_queue* q, blk_stat_cb* cb)
{
    {
        spin_lock_guard g(&q->stats->lock);
        list_unlink_rcu(&cb->list);
        if (list_empty(&q->stats->callbacks) && !q->stats->enable_accounting)
            blk_queue_flag_clear(QF_STATS, q);
    }
    // Waits for a running window end, with the lock already dropped.
    del_timer_sync(&cb->timer);
}

// Call after blk_stat_cb_remove. Freeing is deferred because a completion may still be walking
// over the entry.
void blk_stat_cb_free(blk_stat_cb* cb)
{
    if (cb)
        call_rcu(&cb->rcu, blk_stat_cb_free_rcu);
}

// Nothing here resets enable_accounting, so QF_STATS then survives the removal of the last
// callback.
void blk_stat_enable_accounting(request_queue* q)
{
    spin_lock_guard g(&q->stats->lock);
    q->stats->enable_accounting = true;
    blk_queue_flag_set(QF_STATS, q);
}

// A window is open exactly while its timer is pending.
bool blk_stat_is_active(const blk_stat_cb* cb) { return timer_pending(&cb->timer); }

void blk_stat_activate_msecs(blk_stat_cb* cb, unsigned msecs)
{
    (void)mod_timer(&cb->timer, jiffies + __msecs_to_jiffies(msecs));
}

void blk_stat_record(request* rq, u64 now)
{
    request_queue* q = rq->queue;
    // A clock reading before the issue time counts as 0 instead of wrapping to a huge latency.
    u64 value = now >= rq->issue_ns ? now - rq->issue_ns : 0;
    rcu_read_lock();
    for (blk_stat_cb* cb : list_entries_rcu(&q->stats->callbacks, &blk_stat_cb::list)) {
        if (!blk_stat_is_active(cb))
            continue;
        int bucket = cb->bucket_fn(rq);
        if (bucket < 0)
            continue;
        // The index is not checked against cb->buckets; bucket_fn has to keep it in range.
        stat_add(&cb->cpu_stat[bucket], value);
    }
    rcu_read_unlock();
}

// ---- poll statistics ----

int blk_mq_poll_stats_bucket(const request* rq)
{
    unsigned sectors = rq->stat_sectors;
    if (!sectors)
        return -1;
    int dir = int(rq->op_flags & 1);
    // Each power of two of the size has a pair of buckets, the low op bit choosing within it: 8
    // sectors give fls 4, so bucket 6 or 7.
    int bucket = dir + 2 * (fls(sectors) - 1);
    // Larger requests share the last pair, still split by direction.
    if (bucket >= int(MQ_POLL_STAT_BUCKETS))
        return int(MQ_POLL_STAT_BUCKETS) - 2 + dir;
    return bucket;
}

void blk_mq_poll_stats_collect(blk_stat_cb* cb)
{
    request_queue* q = static_cast<request_queue*>(cb->data);
    // A bucket without samples keeps the figures of an earlier window.
    for (unsigned b = 0; b < MQ_POLL_STAT_BUCKETS; b++)
        if (cb->stat[b].nr_samples)
            q->poll_stat[b] = cb->stat[b];
}

void blk_mq_poll_stats_enable(request_queue* q)
{
    // The plain test spares the atomic operation in the common case; only the caller that actually
    // sets the flag goes on, so poll_cb is linked once.
    if (queue_flag_test(QF_POLL_STATS, q) || blk_queue_flag_test_and_set(QF_POLL_STATS, q))
        return;
    blk_stat_cb_add(q, q->poll_cb);
}

void blk_mq_poll_stats_start(request_queue* q)
{
    // An open window is left alone; rearming it on every call would keep pushing its end away.
    if (!queue_flag_test(QF_POLL_STATS, q) || blk_stat_is_active(q->poll_cb))
        return;
    blk_stat_activate_msecs(q->poll_cb, 100);
}

}  // namespace varnu
