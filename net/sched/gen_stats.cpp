// Statistics dumps: the nest of basic counters, rate estimate, queue counters and application
// statistics that disciplines, classes and actions write into their netlink messages, with the
// older flat attributes written beside it for compatibility.
//
// Every record is appended 64-bit aligned. A write that does not fit releases the dump's lock
// and drops the copied application statistics, so that the caller only has to trim its message.
#include <net/gen_stats.h>
#include <net/netlink.h>
#include <net/pkt_sched.h>
#include <varnu/bottom_half.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

// The records' sizes on the wire, the same on every ABI user space may have.
static_assert(sizeof(tc_basic_counters) == 16);
static_assert(sizeof(tc_rate_est) == 8);
static_assert(sizeof(tc_rate_est64) == 16);
static_assert(sizeof(tc_queue_counters) == 20);
static_assert(sizeof(tc_compat_stats) == 40);
static_assert(sizeof(tc_fq_codel_app_stats) == 40);

namespace {

// Ends the dump, on success as well as on failure. The lock pointer stays set, so this must run
// only once per dump: after a -1 the caller must not call another copy function or the finish on
// the same d.
void dump_release(gnet_dump* d)
{
    if (d->lock)
        spin_unlock_bh(d->lock);
    kfree(d->xstats);
    d->xstats = nullptr;
    d->xstats_len = 0;
}

// Appends one record. On failure the dump is already released when -1 comes back, so callers just
// pass the value on.
int dump_put(gnet_dump* d, int type, const void* data, int len, int padattr)
{
    if (nla_put_64bit(d->skb, type, len, data, padattr) == 0)
        return 0;
    dump_release(d);
    return -1;
}

}  // namespace

// Opens a dump and, if a lock is given, keeps it held until the finish or the first failed write,
// so that all records describe the same state. A zero type means no nest: d->tail stays null, and
// the copy functions then only fill the older flat records.
int gnet_stats_start_copy_compat(skbuff* skb, int type, int tc_stats_type, int xstats_type, spinlock* lock,
                                 gnet_dump* d, int padattr)
{
    *d = {};
    if (type)
        d->tail = reinterpret_cast<nla_header*>(skb->tail);
    d->skb = skb;
    d->compat_tc_stats = tc_stats_type;
    d->compat_xstats = xstats_type;
    d->padattr = padattr;
    if (lock) {
        d->lock = lock;
        spin_lock_bh(lock);
    }
    if (!type)
        return 0;
    // The nest starts as an empty attribute, and its real length is set in gnet_stats_finish_copy.
    // d->tail was taken before this write, so it points at whatever was appended first.
    int ret = dump_put(d, type, nullptr, 0, padattr);
    // A pad attribute before the nest: the nest begins after it.
    if (ret == 0 && d->tail->attr_type == padattr)
        d->tail = reinterpret_cast<nla_header*>(reinterpret_cast<u8*>(d->tail) + nla_round(d->tail->attr_len));
    return ret;
}

int gnet_stats_start_copy(skbuff* skb, int type, spinlock* lock, gnet_dump* d, int padattr)
{
    return gnet_stats_start_copy_compat(skb, type, 0, 0, lock, d, padattr);
}

namespace {

int copy_basic(const u32* running, gnet_dump* d, gnet_stats_basic_cpu* cpu, const gnet_stats_basic_packed* b,
               int type)
{
    // Must start at zero, because the per-processor path adds to it.
    gnet_stats_basic_packed bstats = {};
    __gnet_stats_copy_basic(running, &bstats, cpu, b);
    // Only the basic type feeds the flat record, so a hardware dump through the same d cannot
    // overwrite its totals.
    if (d->compat_tc_stats && type == TCA_STATS_BASIC) {
        d->tc_stats.bytes = bstats.bytes;
        d->tc_stats.packets = bstats.packets;
    }
    if (!d->tail)
        return 0;
    tc_basic_counters wire = {};
    wire.bytes = bstats.bytes;
    wire.packets = bstats.packets;
    return dump_put(d, type, &wire, sizeof(wire), TCA_STATS_PAD);
}

}  // namespace

int gnet_stats_copy_basic(const u32* running, gnet_dump* d, gnet_stats_basic_cpu* cpu,
                          const gnet_stats_basic_packed* b)
{
    return copy_basic(running, d, cpu, b, TCA_STATS_BASIC);
}

int gnet_stats_copy_basic_hw(const u32* running, gnet_dump* d, gnet_stats_basic_cpu* cpu,
                             const gnet_stats_basic_packed* b)
{
    return copy_basic(running, d, cpu, b, TCA_STATS_BASIC_HW);
}

// Having no estimator is not an error: nothing is written and the dump goes on with its lock still
// held.
int gnet_stats_copy_rate_est(gnet_dump* d, net_rate_estimator** rate_est)
{
    u64 bps, pps;
    if (!gen_estimator_read(rate_est, &bps, &pps))
        return 0;
    tc_rate_est est = {};
    // The older record holds 32 bits, so a larger rate is capped rather than wrapped. A rate of
    // 5000000000 is written here as 4294967295, and the 64-bit record that follows carries the
    // full value.
    est.bps = bps > 0xffffffffull ? 0xffffffffu : u32(bps);
    est.pps = u32(pps);
    if (d->compat_tc_stats) {
        d->tc_stats.bps = est.bps;
        d->tc_stats.pps = est.pps;
    }
    if (!d->tail)
        return 0;
    if (dump_put(d, TCA_STATS_RATE_EST, &est, sizeof(est), TCA_STATS_PAD))
        return -1;
    if (bps <= 0xffffffffull)
        return 0;
    tc_rate_est64 est64 = {};
    est64.bps = bps;
    est64.pps = pps;
    return dump_put(d, TCA_STATS_RATE_EST64, &est64, sizeof(est64), TCA_STATS_PAD);
}

// The flat record takes four of the five counters; requeues go out only in the nest. The zeroed
// qstats is needed because the per-processor path adds to it.
int gnet_stats_copy_queue(gnet_dump* d, const gnet_stats_queue* cpu_q, const gnet_stats_queue* q, u32 qlen)
{
    gnet_stats_queue qstats = {};
    __gnet_stats_copy_queue(&qstats, cpu_q, q, qlen);
    if (d->compat_tc_stats) {
        d->tc_stats.drops = qstats.drops;
        d->tc_stats.qlen = qstats.qlen;
        d->tc_stats.backlog = qstats.backlog;
        d->tc_stats.overlimits = qstats.overlimits;
    }
    if (!d->tail)
        return 0;
    tc_queue_counters wire = {qstats.qlen, qstats.backlog, qstats.drops, qstats.requeues, qstats.overlimits};
    return dump_put(d, TCA_STATS_QUEUE, &wire, sizeof(wire), TCA_STATS_PAD);
}

// Writes the statistics into the nest at once, but the flat attribute has to wait until the nest
// is closed, so a private copy is kept in d->xstats until then.
int gnet_stats_copy_app(gnet_dump* d, const void* st, int len)
{
    if (d->compat_xstats) {
        // The dump's lock may be held here with bottom halves disabled, so the allocation must not
        // sleep.
        d->xstats = kmemdup(st, size_t(len), GFP_ATOMIC);
        if (!d->xstats) {
            dump_release(d);
            return -1;
        }
        d->xstats_len = len;
    }
    if (!d->tail)
        return 0;
    return dump_put(d, TCA_STATS_APP, st, len, TCA_STATS_PAD);
}

int gnet_stats_finish_copy(gnet_dump* d)
{
    // Must come before the flat attributes are appended, or they would be counted as part of the
    // nest. The length includes the nest's own header: a nest starting at offset 100 with the
    // message ending at 164 gets 64.
    if (d->tail)
        d->tail->attr_len = u16(d->skb->tail - reinterpret_cast<u8*>(d->tail));
    if (d->compat_tc_stats && dump_put(d, d->compat_tc_stats, &d->tc_stats, sizeof(d->tc_stats), d->padattr))
        return -1;
    // The copy exists only if gnet_stats_copy_app ran, so a dump without application statistics
    // skips this attribute.
    if (d->compat_xstats && d->xstats && dump_put(d, d->compat_xstats, d->xstats, d->xstats_len, d->padattr))
        return -1;
    dump_release(d);
    return 0;
}

}  // namespace varnu
