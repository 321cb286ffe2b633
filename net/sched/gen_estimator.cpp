// Counter reads for the statistics dumps and the rate estimator.
//
// The estimator's timer runs in softirq context and reads the counters under the given lock or
// against the discipline's running counter; readers of the averages retry on the estimator's
// own sequence counter. Only shifts on the timer path: the averages move by 1/2^ewma_log of
// the difference each period.
#include <net/gen_stats.h>
#include <varnu/bottom_half.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/percpu.h>
#include <varnu/slab.h>

namespace varnu {

// With cpu set, the counters are added to what bstats already holds and b is not read, so the
// caller must pass bstats zeroed. Without cpu, b simply overwrites it.
void __gnet_stats_copy_basic(const u32* running, gnet_stats_basic_packed* bstats, gnet_stats_basic_cpu* cpu,
                             const gnet_stats_basic_packed* b)
{
    if (cpu) {
        // One processor: the only unit.
        gnet_stats_basic_cpu* bcpu = per_cpu_ptr(cpu, 0);
        unsigned start;
        u64 bytes;
        u32 packets;
        do {
            start = read_seqcount_begin(&bcpu->syncp);
            bytes = bcpu->bstats.bytes;
            packets = bcpu->bstats.packets;
        } while (read_seqcount_retry(&bcpu->syncp, start));
        bstats->bytes += bytes;
        bstats->packets += packets;
        return;
    }
    u32 seq;
    // A null running means one plain copy with no retry. Otherwise an odd value marks an update in
    // progress: 7 retries even if it still reads 7 afterwards, while 8 before and 8 after accepts
    // the copy.
    do {
        seq = running ? READ_ONCE(*running) : 0;
        bstats->bytes = b->bytes;
        bstats->packets = b->packets;
    } while (running && ((seq & 1) || seq != READ_ONCE(*running)));
}

// The per-processor counters are added while the plain ones are assigned, so qstats must come in
// zeroed when cpu is set. Either way the stored length gives way to the caller's qlen at the end.
void __gnet_stats_copy_queue(gnet_stats_queue* qstats, const gnet_stats_queue* cpu, const gnet_stats_queue* q,
                             u32 qlen)
{
    if (cpu) {
        const gnet_stats_queue* qcpu = per_cpu_ptr(const_cast<gnet_stats_queue*>(cpu), 0);
        qstats->qlen = 0;
        qstats->backlog += qcpu->backlog;
        qstats->drops += qcpu->drops;
        qstats->requeues += qcpu->requeues;
        qstats->overlimits += qcpu->overlimits;
    } else {
        qstats->qlen = q->qlen;
        qstats->backlog = q->backlog;
        qstats->drops = q->drops;
        qstats->requeues = q->requeues;
        qstats->overlimits = q->overlimits;
    }
    qstats->qlen = qlen;
}

namespace {

// Takes the lock without disabling bottom halves: the timer already runs in softirq context, and
// gen_new_estimator disables them around its call. Otherwise the timer could interrupt the holder
// on the same processor and spin on the lock forever.
void est_fetch_counters(net_rate_estimator* e, gnet_stats_basic_packed* b)
{
    *b = {};
    if (e->stats_lock)
        spin_lock(e->stats_lock);
    __gnet_stats_copy_basic(e->running, b, e->cpu_bstats, e->bstats);
    if (e->stats_lock)
        spin_unlock(e->stats_lock);
}

void gen_estimator_timer(wheel_timer* t)
{
    net_rate_estimator* est = container_of(t, &net_rate_estimator::timer);
    gnet_stats_basic_packed b;
    est_fetch_counters(est, &b);
    // Scales a period's difference to a per-second rate with 8 fraction bits. With intvl_log 0, a
    // quarter second, 1000 bytes become 1000 << 10 = 1024000, which is 4000 bytes per second times
    // 256. With intvl_log 5, eight seconds, the shift is 5 and the result is 125 times 256.
    unsigned s = 10 - est->intvl_log;
    u64 brate = (b.bytes - est->last_bytes) << s;
    u64 rate = u64(b.packets - est->last_packets) << s;

    write_seqcount_begin(&est->seq);
    // With ewma_log 1 and a steady 1024000, an average of 0 goes to 512000, then to 768000. When
    // the rate falls, the unsigned difference wraps and the addition still lowers the average.
    est->avbps += (brate >> est->ewma_log) - (est->avbps >> est->ewma_log);
    est->avpps += (rate >> est->ewma_log) - (est->avpps >> est->ewma_log);
    write_seqcount_end(&est->seq);

    est->last_bytes = b.bytes;
    est->last_packets = b.packets;
    // Counting from the previous deadline, not from now, keeps small delays from adding up.
    est->next_jiffies += (62ul << est->intvl_log);
    if (time_after_eq(jiffies, est->next_jiffies))
        est->next_jiffies = jiffies + 1;  // the timer ran late
    mod_timer(&est->timer, est->next_jiffies);
}

void est_free_rcu(rcu_head* head) { kfree(container_of(head, &net_rate_estimator::rcu)); }

}  // namespace

// Builds the new estimator completely before touching *rate_est, so a failure return leaves an
// existing estimator running. The lock may be null.
int gen_new_estimator(gnet_stats_basic_packed* bstats, gnet_stats_basic_cpu* cpu_bstats,
                      net_rate_estimator** rate_est, spinlock* lock, const u32* running, const void* opt, int opt_len)
{
    if (opt_len < int(sizeof(tc_estimator)))
        return -EINVAL;
    const tc_estimator* parm = static_cast<const tc_estimator*>(opt);
    // The sampling period runs from a quarter second (-2) to eight seconds (3).
    if (parm->interval < -2 || parm->interval > 3)
        return -EINVAL;
    if (parm->ewma_log == 0 || parm->ewma_log >= 31)
        return -EINVAL;

    // This allocation may sleep, so it comes before the lock is taken.
    auto* est = static_cast<net_rate_estimator*>(kzalloc(sizeof(net_rate_estimator), GFP_KERNEL));
    if (!est)
        return -ENOBUFS;
    seqcount_init(&est->seq);
    est->bstats = bstats;
    est->stats_lock = lock;
    est->running = running;
    est->cpu_bstats = cpu_bstats;
    est->ewma_log = parm->ewma_log;
    // Maps -2..3 to 0..5, so that the period is a plain shift: 62 jiffies up to 62 << 5 = 1984.
    est->intvl_log = u8(parm->interval + 2);

    // This first snapshot makes the first period count only new traffic, not the counters' whole
    // past.
    gnet_stats_basic_packed b;
    if (lock)
        local_bh_disable();
    est_fetch_counters(est, &b);
    if (lock)
        local_bh_enable();
    est->last_bytes = b.bytes;
    est->last_packets = b.packets;

    if (lock)
        spin_lock_bh(lock);
    net_rate_estimator* old = *rate_est;
    if (old) {
        del_timer_sync(&old->timer);
        // A replacement carries on from the old averages instead of climbing from zero again.
        est->avbps = old->avbps;
        est->avpps = old->avpps;
    }
    est->next_jiffies = jiffies + (62ul << est->intvl_log);
    timer_setup(&est->timer, gen_estimator_timer, 0);
    mod_timer(&est->timer, est->next_jiffies);
    rcu_assign_pointer(*rate_est, est);
    if (lock)
        spin_unlock_bh(lock);
    // Readers may still hold the old pointer, so the memory is freed only after a grace period.
    if (old)
        call_rcu(&old->rcu, est_free_rcu);
    return 0;
}

int gen_replace_estimator(gnet_stats_basic_packed* bstats, gnet_stats_basic_cpu* cpu_bstats,
                          net_rate_estimator** rate_est, spinlock* lock, const u32* running, const void* opt,
                          int opt_len)
{
    return gen_new_estimator(bstats, cpu_bstats, rate_est, lock, running, opt, opt_len);
}

// The handler rearms its own timer, so the timer must be stopped for good before the structure is
// handed over for freeing. With no estimator installed this does nothing.
void gen_kill_estimator(net_rate_estimator** rate_est)
{
    net_rate_estimator* est = *rate_est;
    *rate_est = nullptr;
    if (est) {
        del_timer_sync(&est->timer);
        call_rcu(&est->rcu, est_free_rcu);
    }
}

bool gen_estimator_active(net_rate_estimator** rate_est) { return READ_ONCE(*rate_est) != nullptr; }

// Returns false and leaves both outputs untouched when there is no estimator. The shift by 8 drops
// the fraction bits: 1024000 reads as 4000.
bool gen_estimator_read(net_rate_estimator** rate_est, u64* bps, u64* pps)
{
    net_rate_estimator* est = READ_ONCE(*rate_est);
    if (!est)
        return false;
    unsigned seq;
    do {
        seq = read_seqcount_begin(&est->seq);
        *bps = est->avbps >> 8;
        *pps = est->avpps >> 8;
    } while (read_seqcount_retry(&est->seq, seq));
    return true;
}

}  // namespace varnu
