// Destination-cache entries: allocation against the family's entry count, reference counting
// and destruction, copy-on-write metrics, detaching from a device, metadata entries and the
// per-CPU route cache.
#include <asm/tail_call.h>
#include <net/dst.h>
#include <net/lwtunnel.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/inet_utils.h>
#include <varnu/jiffies.h>
#include <varnu/netdevice.h>
#include <varnu/percpu.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

// Manages the life of a destination entry, from counted allocation to a free that waits for RCU
// readers. Both dst_alloc and metadata_init go through dst_init, and the last dst_release queues
// dst_destroy, which picks the matching free for plain and metadata entries. Metrics begin in the
// shared read-only block below and move to a private one by compare-and-exchange on metrics_word.
// The route cache holds a counted reference in its slot and checks the entry against the time of
// the last reset at each lookup.
const dst_metric_block dst_default_metrics = {{}, ATOMIC_INIT(1)};

namespace {

// The family of metadata entries: no operations, only its count (never used: metadata
// entries are uncounted).
dst_family_ops metadata_family_ops = {};

// The low bits of metrics_word carry flags beside the block's address, so the word must be masked
// with ~DST_METRICS_FLAGS before it is used as a pointer.
unsigned long default_metrics_word()
{
    return reinterpret_cast<unsigned long>(&dst_default_metrics) | DST_METRICS_READ_ONLY;
}

// The count changes with preemption disabled: on one processor that is the whole lock.
void count_entry(dst_family_ops* ops, int delta)
{
    preempt_disable();
    ops->entry_count += delta;
    preempt_enable();
}

int metadata_input(skbuff* skb)
{
    WARN_ONCE(1, "Attempting to call input on metadata dst\n");
    kfree_skb(skb);
    return 0;
}

int metadata_output(net_namespace*, sock*, skbuff* skb)
{
    WARN_ONCE(1, "Attempting to call output on metadata dst\n");
    kfree_skb(skb);
    return 0;
}

void dst_destroy_rcu(rcu_head* head)
{
    dst_destroy(container_of(head, &dst::rcu));
}

}  // namespace

// Consumes the packet and returns 0, so the sender sees no error for a discarded packet.
int dst_discard_out(net_namespace*, sock*, skbuff* skb)
{
    kfree_skb(skb);
    return 0;
}

int dst_discard_in(skbuff* skb)
{
    kfree_skb(skb);
    return 0;
}

void dst_init(dst* d, dst_family_ops* ops, net_device* dev, int initial_ref, s16 initial_staleness, u16 flags)
{
    d->netdev = dev;
    if (dev)
        dev_ref_get(dev);
    d->family_ops = ops;
    d->metrics_word = default_metrics_word();
    d->expiry = 0;
    d->ipsec_state = nullptr;
    // Until other handlers are installed, a packet that reaches this entry is freed instead of
    // going through an unset pointer.
    d->input_fn = dst_discard_in;
    d->output_fn = dst_discard_out;
    d->error = 0;
    d->staleness = initial_staleness;
    d->header_room = 0;
    d->trailer_room = 0;
    d->use_count = 0;
    d->lwtstate = nullptr;
    d->class_id = 0;
    atomic_set(&d->refcnt, initial_ref);
    d->flags = flags;
    d->last_used = jiffies;
    if (!(flags & DST_UNCOUNTED))
        count_entry(ops, 1);
}

dst* dst_alloc(dst_family_ops* ops, net_device* dev, int initial_ref, s16 initial_staleness, u16 flags)
{
    // Collection starts only above the threshold: with gc_thresh 1024, a count of 1024 allocates
    // directly and 1025 calls the collector first. A nonzero result from the collector refuses the
    // new entry.
    if (ops->collect_garbage && u32(ops->entry_count) > ops->gc_thresh) {
        if (ops->collect_garbage(ops)) {
            static ratelimit_state rs = ratelimit_state_of(1250, 10);
            if (__ratelimit(&rs))
                printk(KERN_NOTICE "Route cache is full: consider increasing sysctl net.ipv[4|6].route.max_size.\n");
            return nullptr;
        }
    }
    auto* d = static_cast<dst*>(kmem_cache_alloc(ops->entry_cache, GFP_ATOMIC));
    if (!d)
        return nullptr;
    dst_init(d, ops, dev, initial_ref, initial_staleness, flags);
    return d;
}

// Runs once no reference is left. The family's release comes first, while the device reference is
// still held and the record is intact. The result is always null.
dst* dst_destroy(dst* d)
{
    // An IPsec bundle element's family release lets go of its child (the next element or the
    // plain route); the link lives in the bundle record, past the family's route fields.
    if (!(d->flags & DST_UNCOUNTED))
        count_entry(const_cast<dst_family_ops*>(d->family_ops), -1);
    if (d->family_ops->release_entry)
        d->family_ops->release_entry(d);
    if (d->netdev)
        dev_ref_put(d->netdev);
    lwtstate_put(d->lwtstate);
    // Metadata entries come from kmalloc, not from a family's slab cache, and their family has no
    // cache to return them to.
    if (d->flags & DST_IS_METADATA)
        metadata_dst_free(container_of(d, &metadata_entry::dst));
    else
        kmem_cache_free(d->family_ops->entry_cache, d);
    return nullptr;
}

namespace {

// Below zero nothing is freed: the warning (once per caller) comes from the caller's site,
// the rate-limited line from here.
void report_underflow(const char* who, const dst* d, int n)
{
    if (net_ratelimit())
        printk(KERN_WARNING "%s: dst:%p refcnt:%d\n", who, d, n);
}

}  // namespace

namespace {

// The release of the last reference, or the warning of one too many: out of line, so that
// the common release (others still hold the route) needs no frame.
__noinline void dst_release_last(dst* d, int n)
{
    // n is the count after the decrement, so exactly 0 is the last reference. The free waits for a
    // grace period because RCU readers may still be looking at the entry.
    if (WARN_ONCE(n < 0, "dst_release underflow"))
        report_underflow("dst_release", d, n);
    else
        call_rcu(&d->rcu, dst_destroy_rcu);
}

}  // namespace

void dst_release(dst* d)
{
    if (!d)
        return;
    int n = atomic_dec_return(&d->refcnt);
    if (n > 0)
        return;
    return tail_call<dst_release_last>(d, n);
}

// Destroys in the caller's context without a grace period, so it fits only entries that no RCU
// reader can still reach.
void dst_release_immediate(dst* d)
{
    if (!d)
        return;
    int n = atomic_dec_return(&d->refcnt);
    if (WARN_ONCE(n < 0, "dst_release_immediate underflow"))
        report_underflow("dst_release_immediate", d, n);
    else if (n == 0)
        dst_destroy(d);
}

// Lets a device go away while others still hold the entry. The family hook runs before the swap,
// with the old device passed in, and later packets are discarded.
void dst_dev_put(dst* d)
{
    net_device* dev = d->netdev;
    d->staleness = DST_OBSOLETE_DEAD;
    if (d->family_ops->device_down)
        d->family_ops->device_down(d, dev, 1);
    d->input_fn = dst_discard_in;
    d->output_fn = dst_discard_out;
    // Holders may still follow netdev, so it is pointed at the blackhole device, with its own
    // reference, rather than cleared. dst_destroy later drops that reference.
    d->netdev = blackhole_netdev;
    dev_ref_get(blackhole_netdev);
    if (dev)
        dev_ref_put(dev);
}

// Returns writable metrics, or null when memory runs out or the word now found is read-only.
// old_word is the value the caller read; the copy is filled completely before the exchange
// publishes it.
u32* dst_cow_metrics_generic(dst* d, unsigned long old_word)
{
    auto* p = static_cast<dst_metric_block*>(kmalloc(sizeof(dst_metric_block), GFP_ATOMIC));
    if (!p)
        return nullptr;
    auto* old = reinterpret_cast<const dst_metric_block*>(old_word & ~DST_METRICS_FLAGS);
    atomic_set(&p->refcnt, 1);
    memcpy(p->metrics, old->metrics, sizeof(p->metrics));
    unsigned long fresh = reinterpret_cast<unsigned long>(p);
    unsigned long seen = cmpxchg(&d->metrics_word, old_word, fresh);
    if (seen == old_word) {
        // The entry's reference to the shared block has moved off metrics_word, so it is dropped
        // here; the block is freed only if no other user is left.
        if (old_word & DST_METRICS_REFCOUNTED) {
            auto* shared = const_cast<dst_metric_block*>(old);
            if (atomic_dec_and_test(&shared->refcnt))
                kfree(shared);
        }
        return p->metrics;
    }
    // Another writer installed its block first: use that one, unless it is read-only.
    kfree(p);
    if (seen & DST_METRICS_READ_ONLY)
        return nullptr;
    return reinterpret_cast<u32*>(seen & ~DST_METRICS_FLAGS);
}

// The exchange lets only one caller free the block; if the word has changed meanwhile, nothing is
// freed. The block's refcnt is not consulted, so old_word must name a block that nobody else uses.
void __dst_destroy_metrics_generic(dst* d, unsigned long old_word)
{
    if (cmpxchg(&d->metrics_word, old_word, default_metrics_word()) == old_word)
        kfree(reinterpret_cast<void*>(old_word & ~DST_METRICS_FLAGS));
}

// Metadata entries.

namespace {

void metadata_init(metadata_entry* md, unsigned options_len, u32 type)
{
    dst_init(&md->dst, &metadata_family_ops, nullptr, 1, DST_OBSOLETE_NONE, DST_UNCOUNTED | DST_IS_METADATA);
    md->dst.input_fn = metadata_input;
    md->dst.output_fn = metadata_output;
    // The options lie directly behind the record, so the clearing runs options_len bytes past the
    // union. A zeroed tunnel route cache has null slots, which dst_cache_destroy accepts if it was
    // never set up.
    memset(&md->u, 0, sizeof(md->u) + options_len);
    md->type = type;
}

}  // namespace

metadata_entry* metadata_dst_alloc(unsigned options_len, u32 type, gfp_t gfp)
{
    auto* md = static_cast<metadata_entry*>(kmalloc(sizeof(metadata_entry) + options_len, gfp));
    if (!md)
        return nullptr;
    metadata_init(md, options_len, type);
    return md;
}

void metadata_dst_free(metadata_entry* md)
{
    if (md->type == METADATA_IP_TUNNEL)
        dst_cache_destroy(&md->u.tun_info.route_cache);
    kfree(md);
}

metadata_entry* metadata_dst_alloc_percpu(unsigned options_len, u32 type, gfp_t gfp)
{
    auto* md = static_cast<metadata_entry*>(__alloc_percpu_gfp(sizeof(metadata_entry) + options_len, 8, gfp));
    if (!md)
        return nullptr;
    // One processor: the per-CPU set is this one record.
    metadata_init(this_cpu_ptr(md), options_len, type);
    return md;
}

// Frees without looking at the reference count, so the caller must know that no packet still
// points at the entry.
void metadata_dst_free_percpu(metadata_entry* md)
{
    metadata_entry* one = this_cpu_ptr(md);
    if (one->type == METADATA_IP_TUNNEL)
        dst_cache_destroy(&one->u.tun_info.route_cache);
    free_percpu(md);
}

// The per-CPU route cache.

int dst_cache_init(dst_cache* cache, gfp_t gfp)
{
    // Zeroing matters: a null cached_dst is how slot_get recognises an empty slot and what lets
    // the first slot_set release nothing.
    cache->slots = static_cast<dst_cache_slot*>(__alloc_percpu_gfp(sizeof(dst_cache_slot), alignof(dst_cache_slot), gfp | __GFP_ZERO));
    if (!cache->slots)
        return -ENOMEM;
    cache->reset_stamp = jiffies;
    return 0;
}

void dst_cache_destroy(dst_cache* cache)
{
    if (!cache->slots)
        return;
    dst_release(this_cpu_ptr(cache->slots)->cached_dst);
    free_percpu(cache->slots);
    // Null slots turn later lookups, stores and a second destroy into no-ops.
    cache->slots = nullptr;
}

// Only moves the stamp. A cached entry keeps its reference until the next lookup finds it stale or
// a store replaces it.
void dst_cache_reset(dst_cache* cache)
{
    cache->reset_stamp = jiffies;
}

namespace {

void slot_set(dst_cache_slot* slot, dst* entry, u32 cookie)
{
    dst_release(slot->cached_dst);
    if (entry)
        dst_hold(entry);
    slot->cached_dst = entry;
    slot->cookie = cookie;
}

// A hit returns the entry with an extra reference that the caller must release. A miss records the
// time, and that stamp later dates whatever the caller looks up and stores.
dst* slot_get(dst_cache* cache, dst_cache_slot* slot)
{
    dst* d = slot->cached_dst;
    if (!d) {
        slot->refresh_stamp = jiffies;
        return nullptr;
    }
    WARN_ON_ONCE(atomic_read(&d->refcnt) == 0);
    dst_hold(d);
    // Equal stamps count as stale. Miss at tick 100, reset at 105, store at 106: the next lookup
    // compares 100 with 105 and drops the route, since it may have been looked up before the
    // reset.
    bool stale = !time_after(slot->refresh_stamp, cache->reset_stamp);
    // The family is asked only when staleness is nonzero; its cookie is the one saved with the
    // entry.
    if (!stale && d->staleness && !d->family_ops->revalidate(d, slot->cookie))
        stale = true;
    if (stale) {
        // Two references go: slot_set drops the slot's own, and the release after it drops the one
        // taken above.
        slot_set(slot, nullptr, 0);
        dst_release(d);
        slot->refresh_stamp = jiffies;
        return nullptr;
    }
    return d;
}

}  // namespace

dst* dst_cache_get(dst_cache* cache)
{
    if (!cache->slots)
        return nullptr;
    return slot_get(cache, this_cpu_ptr(cache->slots));
}

// The source address is written only on a hit; after a miss the caller's saddr is unchanged.
dst* dst_cache_get_ip4(dst_cache* cache, u32* saddr)
{
    if (!cache->slots)
        return nullptr;
    dst_cache_slot* slot = this_cpu_ptr(cache->slots);
    dst* d = slot_get(cache, slot);
    if (d)
        memcpy(saddr, slot->saddr, 4);
    return d;
}

dst* dst_cache_get_ip6(dst_cache* cache, u8 saddr[16])
{
    if (!cache->slots)
        return nullptr;
    dst_cache_slot* slot = this_cpu_ptr(cache->slots);
    dst* d = slot_get(cache, slot);
    if (d)
        memcpy(saddr, slot->saddr, 16);
    return d;
}

// The slot takes its own reference, so the caller keeps the one it has. IPv4 entries are stored
// with cookie 0.
void dst_cache_set_ip4(dst_cache* cache, dst* entry, u32 saddr)
{
    if (!cache->slots)
        return;
    dst_cache_slot* slot = this_cpu_ptr(cache->slots);
    slot_set(slot, entry, 0);
    memcpy(slot->saddr, &saddr, 4);
}

void dst_cache_set_ip6(dst_cache* cache, dst* entry, const u8 saddr[16], u32 cookie)
{
    if (!cache->slots)
        return;
    dst_cache_slot* slot = this_cpu_ptr(cache->slots);
    slot_set(slot, entry, cookie);
    memcpy(slot->saddr, saddr, 16);
}

// Needs an entry with a device, which metadata entries lack. After dst_dev_put it gives the
// blackhole device's MTU.
unsigned dst_device_mtu(const dst* d) { return d->netdev->mtu; }

}  // namespace varnu
