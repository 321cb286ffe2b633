// Per-partition I/O accounting: the busy-tick stamp, the helpers that bio-based drivers call
// around each bio, and the accounting of requests (start or merge, bytes done, completion).
//
// Every counter of a partition also counts on the whole disk's part0. The busy-tick stamp is
// swapped in with a compare-and-swap so that concurrent starts and ends credit a tick once.
#include <varnu/blk-mq.h>

#include <varnu/atomic.h>
#include <varnu/bio.h>
#include <varnu/genhd.h>
#include <varnu/jiffies.h>
#include <varnu/rcupdate.h>
#include <varnu/timekeeping.h>

#include "blk.h"

namespace varnu {

namespace {

// Keeps I/O statistics by two routes that share the busy-tick and in-flight helpers. Bio-based
// drivers pair generic_start_io_acct with generic_end_io_acct, which counts operations and sectors
// at the start and time at the end. Requests go through rq_account_start, which takes a partition
// reference and stores it in rq->part, then rq_account_bytes, and finally rq_account_done or
// rq_account_merged_away, which give the reference back.
int op_stat_group(u32 op_flags)
{
    if (op_number(op_flags) == BIO_OP_DISCARD)
        return STATG_DISCARD;
    return op_writes(op_flags) ? STATG_WRITE : STATG_READ;
}

// The whole disk of a partition other than part0, else none.
disk_part* whole_of(disk_part* part) { return part->partno ? &disk_of_part(part)->part0 : nullptr; }

template <typename Fn>
void for_part_and_disk(disk_part* part, Fn&& fn)
{
    fn(part);
    if (disk_part* whole = whole_of(part))
        fn(whole);
}

// A start credits one tick, an end the whole gap since the stamp. With the stamp at 100, a start
// at 103 adds 1 and an end at 110 adds 7. Whoever loses the swap adds nothing, as the winner has
// credited that span.
void update_ticks_one(disk_part* part, unsigned long now, bool at_end)
{
    unsigned long stamp = READ_ONCE(part->stamp);
    if (stamp == now)
        return;
    if (cmpxchg(&part->stamp, stamp, now) == stamp)
        part->stats.io_ticks += at_end ? now - stamp : 1;
}

bool rq_accounted(const request* rq)
{
    return rq->disk && (rq->internal_flags & RQ_IO_STAT) && !rq_is_passthrough(rq);
}

}  // namespace

void part_update_io_ticks(disk_part* part, unsigned long now, bool at_end)
{
    for_part_and_disk(part, [&](disk_part* p) { update_ticks_one(p, now, at_end); });
}

void generic_start_io_acct(request_queue* q, u32 op, unsigned sectors, disk_part* part)
{
    int group = op_stat_group(op);
    part_update_io_ticks(part, jiffies, false);
    for_part_and_disk(part, [&](disk_part* p) {
        p->stats.ios[group]++;
        p->stats.sectors[group] += sectors;
    });
    part_in_flight_inc(q, part, op_writes(op));
}

void generic_end_io_acct(request_queue* q, u32 op, disk_part* part, unsigned long start_jiffies)
{
    int group = op_stat_group(op);
    unsigned long now = jiffies;
    // Unsigned subtraction stays right when jiffies wraps between start and end.
    unsigned long elapsed = now - start_jiffies;
    part_update_io_ticks(part, now, true);
    for_part_and_disk(part, [&](disk_part* p) {
        p->stats.nsecs[group] += u64(jiffies_to_usecs(elapsed)) * 1000;
        p->stats.time_in_queue += elapsed;
    });
    part_in_flight_dec(q, part, op_writes(op));
}

void rq_account_bytes(request* rq, unsigned bytes)
{
    if (!rq_accounted(rq) || !rq->part)
        return;
    int group = op_stat_group(rq->op_flags);
    for_part_and_disk(rq->part, [&](disk_part* p) { p->stats.sectors[group] += bytes >> 9; });
}

void rq_account_start(request* rq, bool new_io)
{
    if (!rq_accounted(rq))
        return;
    rcu_read_lock();
    disk_part* part;
    if (new_io) {
        part = disk_map_sector_rcu(rq->disk, rq->sector);
        // The lookup gives no lasting hold on the partition. If it can no longer be referenced,
        // the request counts on the whole disk instead.
        if (!disk_part_tryget(part)) {
            part = &rq->disk->part0;
            disk_part_get(part);
        }
        part_in_flight_inc(rq->queue, part, op_writes(rq->op_flags));
        rq->part = part;
    } else {
        // A merge counts on the partition chosen when the request began and takes no further
        // reference.
        part = rq->part;
        if (part) {
            int group = op_stat_group(rq->op_flags);
            for_part_and_disk(part, [&](disk_part* p) { p->stats.merges[group]++; });
        }
    }
    if (part)
        part_update_io_ticks(part, jiffies, false);
    rcu_read_unlock();
}

void rq_account_done(request* rq, u64 now)
{
    if (!rq_accounted(rq) || (rq->internal_flags & RQ_FLUSH_SEQ) || !rq->part)
        return;
    disk_part* part = rq->part;
    int group = op_stat_group(rq->op_flags);
    // A clock reading at or before the start counts as zero instead of wrapping to a huge
    // duration.
    u64 duration = now > rq->start_ns ? now - rq->start_ns : 0;
    unsigned long ticks = nsecs_to_jiffies(duration);
    part_update_io_ticks(part, jiffies, true);
    for_part_and_disk(part, [&](disk_part* p) {
        p->stats.ios[group]++;
        p->stats.nsecs[group] += duration;
        p->stats.time_in_queue += ticks;
    });
    part_in_flight_dec(rq->queue, part, op_writes(rq->op_flags));
    disk_part_put(part);
    // Cleared with the reference, so a repeated call returns early and cannot drop it twice.
    rq->part = nullptr;
}

// The request lives on inside another one, so no operation or time is counted here; just its
// in-flight count and partition reference are returned.
void rq_account_merged_away(request* rq)
{
    if (!rq_accounted(rq) || !rq->part)
        return;
    part_in_flight_dec(rq->queue, rq->part, op_writes(rq->op_flags));
    disk_part_put(rq->part);
    rq->part = nullptr;
}

}  // namespace varnu
