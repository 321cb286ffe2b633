// The security-association database of each namespace: one list and three hash tables (by
// destination, by source, by SPI) that share one mask and double on demand, the lookups of the
// receive path and of key managers, SPI allocation, insertion, update, deletion, flushes, dumps
// and batched destruction.
//
// Lock order: an association's own lock, then the namespace's database lock
// (`net->xfrm.state_lock`); both keep bottom halves off. Receive-path lookups walk the tables
// under RCU and take references only from a non-zero count; unlinking is RCU-safe and
// destruction waits for a grace period, so a reader never stands on freed memory.
#include "xfrm_state_internal.h"

#include <net/xfrm_policy.h>
#include <varnu/bug.h>
#include <varnu/crypto/aead.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/module.h>
#include <varnu/mm_types.h>
#include <varnu/printk.h>
#include <varnu/random.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/timekeeping.h>
#include <varnu/workqueue.h>

namespace varnu {

namespace {

// One slab cache serves every namespace; xfrm_state_init creates it on its first call.
kmem_cache* xfrm_state_cache;

// Dead associations wait here, linked through `dst_link`, for one grace period shared by all.
DEFINE_SPINLOCK(xfrm_state_gc_lock);
// Guarded by xfrm_state_gc_lock. __xfrm_state_destroy pushes here and schedules the work below,
// which takes the whole list at once.
hlist_head xfrm_state_gc_list;
void xfrm_state_gc_task(work_item* w);
work_item xfrm_state_gc_work = WORK_INITIALIZER(xfrm_state_gc_work, xfrm_state_gc_task);

// The work item is embedded in xfrm_netns_state, which is itself embedded in the namespace, so two
// container_of steps lead from the one to the other.
net_namespace* net_of_hash_work(work_item* w)
{
    xfrm_netns_state* xs = container_of(w, &xfrm_netns_state::state_hash_work);
    return container_of(xs, &net_namespace::xfrm);
}

unsigned table_bytes(u32 buckets) { return buckets * unsigned(sizeof(hlist_head)); }

// Takes the mask as an argument so that a resize can place entries for a table not yet in use. For
// the same mask it must agree with xfrm_dst_hash, which insertion and lookups use, or entries
// moved by a resize would not be found. The shift folds the high half into the low bits a small
// mask keeps: with hmask 7, h = 0x00050000 gives bucket 5, not 0.
u32 dst_bucket(u32 hmask, const xfrm_address* d, const xfrm_address* s, u32 reqid, u16 family)
{
    u32 h = family ^ reqid ^ xfrm_addr_pair_word(d, s, family);
    return (h ^ (h >> 16)) & hmask;
}

// The request id is left out of this hash, because a lookup by address pair has no request id to
// offer.
u32 src_bucket(u32 hmask, const xfrm_address* d, const xfrm_address* s, u16 family)
{
    u32 h = family ^ xfrm_addr_pair_word(d, s, family);
    return (h ^ (h >> 16)) & hmask;
}

// The source address is left out, since __xfrm_state_lookup is not given one. The two shifts bring
// higher bits down to a small mask: with hmask 7, h = 0x00500000 lands in bucket 5. A family other
// than IPv4 or IPv6 hashes on SPI and protocol alone.
u32 spi_bucket(u32 hmask, const xfrm_address* d, u32 spi, u8 proto, u16 family)
{
    u32 b = family == AF_INET ? be32_to_cpu(d->a4) : family == AF_INET6 ? xfrm_addr_hash6(d) : 0;
    u32 h = be32_to_cpu(spi) ^ proto ^ b;
    return (h ^ (h >> 10) ^ (h >> 20)) & hmask;
}

// Doubles the three tables from the workqueue. Allocation comes before the database lock is taken
// and the grace period after it is dropped, because synchronize_rcu sleeps. If the limit is
// reached or memory runs out, the old tables simply stay in use, and a later colliding insertion
// can schedule the work again.
void xfrm_hash_resize(work_item* w)
{
    net_namespace* net = net_of_hash_work(w);
    xfrm_netns_state* xs = &net->xfrm;
    u32 nsize = (READ_ONCE(xs->hash_mask) + 1) * 2;
    if (nsize > XFRM_STATE_MAX_BUCKETS)
        return;
    // The allocations are chained: each one is tried only if the one before succeeded, so nspi
    // alone tells whether all three tables exist.
    auto* ndst = static_cast<hlist_head*>(ipsec_bucket_alloc(table_bytes(nsize)));
    auto* nsrc = ndst ? static_cast<hlist_head*>(ipsec_bucket_alloc(table_bytes(nsize))) : nullptr;
    auto* nspi = nsrc ? static_cast<hlist_head*>(ipsec_bucket_alloc(table_bytes(nsize))) : nullptr;
    if (!nspi) {
        if (nsrc)
            ipsec_bucket_free(nsrc, table_bytes(nsize));
        if (ndst)
            ipsec_bucket_free(ndst, table_bytes(nsize));
        return;
    }
    hlist_head* odst;
    hlist_head* osrc;
    hlist_head* ospi;
    u32 osize;
    {
        spin_lock_bh_guard g(&xs->state_lock);
        // Moving an entry rewrites the links a lockless reader may be following, so such a reader
        // can be led into a new chain and miss its target. The sequence count lets a reader that
        // samples it notice the move and retry.
        write_seqcount_begin(&xs->hash_generation);
        u32 nhmask = nsize - 1;
        odst = xs->by_dst;
        osrc = xs->by_src;
        ospi = xs->by_spi;
        osize = xs->hash_mask + 1;
        for (u32 i = osize; i-- > 0;) {
            // Each linked association is in the destination table, so walking that one table
            // rehashes all three. Nothing is unlinked from the old chains, as the old tables are
            // dropped whole; the safe iteration fetches the next entry before dst_link is
            // overwritten.
            for (xfrm_state* x : hlist_entries_safe(&odst[i], &xfrm_state::dst_link)) {
                hlist_push_front_rcu(&x->dst_link, &ndst[dst_bucket(nhmask, &x->id.daddr, &x->props.saddr,
                                                                    x->props.reqid, x->props.family)]);
                hlist_push_front_rcu(&x->src_link,
                                     &nsrc[src_bucket(nhmask, &x->id.daddr, &x->props.saddr, x->props.family)]);
                // An SPI of 0 means that none has been assigned, and such an association is not in
                // the SPI table.
                if (x->id.spi)
                    hlist_push_front_rcu(&x->spi_link, &nspi[spi_bucket(nhmask, &x->id.daddr, x->id.spi,
                                                                        x->id.proto, x->props.family)]);
            }
        }
        WRITE_ONCE(xs->by_dst, ndst);
        WRITE_ONCE(xs->by_src, nsrc);
        WRITE_ONCE(xs->by_spi, nspi);
        WRITE_ONCE(xs->hash_mask, nhmask);
        write_seqcount_end(&xs->hash_generation);
    }
    // Readers that picked up an old table pointer may still be indexing it, so the old arrays are
    // freed only after a grace period.
    synchronize_rcu();
    ipsec_bucket_free(ospi, table_bytes(osize));
    ipsec_bucket_free(osrc, table_bytes(osize));
    ipsec_bucket_free(odst, table_bytes(osize));
}

// Frees an association that has no references left. The caller must already have waited for a
// grace period, as the garbage work and the synchronous path of __xfrm_state_destroy both do.
void xfrm_state_release(xfrm_state* x)
{
    // Both calls wait for a handler that is already running, so they come before the frees: the
    // handlers work on this association. The waiting also means this must not be called from those
    // handlers.
    hrtimer_cancel(&x->lifetime_timer);
    del_timer_sync(&x->replay_timer);
    kfree(x->aead_alg);
    kfree(x->auth_alg);
    kfree(x->enc_alg);
    kfree(x->comp_alg);
    kfree(x->encap);
    kfree(x->care_of_addr);
    kfree(x->replay_esn);
    kfree(x->last_notified_replay_esn);
    if (x->type_offload)
        module_put(x->type_offload->owner);
    // The destructor is code of the type's module, so the module reference is given back only
    // after it has run.
    if (x->type) {
        if (x->type->destructor)
            x->type->destructor(x);
        module_put(x->type->owner);
    }
    if (x->page_fragment.p)
        put_page(x->page_fragment.p);
    xfrm_state_free(x);
}

void xfrm_state_gc_task(work_item*)
{
    hlist_head gc;
    {
        spin_lock_bh_guard g(&xfrm_state_gc_lock);
        // The list is taken over by moving the head pointer. The first entry's back link must then
        // point at the local head, or unlinking that entry would write to the global one. Entries
        // queued later start a new list and schedule the work again.
        gc.first = xfrm_state_gc_list.first;
        if (gc.first)
            gc.first->prev_link = &gc.first;
        xfrm_state_gc_list.first = nullptr;
    }
    synchronize_rcu();
    for (xfrm_state* x : hlist_entries_safe(&gc, &xfrm_state::dst_link))
        xfrm_state_release(x);
}

// Bumps the generation of every association the new one shadows, so bundles built on them
// are rebuilt (database lock held).
void __xfrm_state_bump_genids(xfrm_state* xnew)
{
    net_namespace* net = xnew->net;
    u16 family = xnew->props.family;
    u32 h = xfrm_dst_hash(net, &xnew->id.daddr, &xnew->props.saddr, xnew->props.reqid, family);
    // The scan covers one destination bucket, which is enough because the addresses, the request
    // id and the family that must match are also what the bucket is computed from.
    for (xfrm_state* x : hlist_entries(&net->xfrm.by_dst[h], &xfrm_state::dst_link)) {
        if (x->props.family == family && x->props.reqid == xnew->props.reqid && x->if_id == xnew->if_id &&
            xfrm_mark_match(&xnew->mark, x->mark.v & x->mark.m) && xfrm_addr_equal(&x->id.daddr, &xnew->id.daddr, family) &&
            xfrm_addr_equal(&x->props.saddr, &xnew->props.saddr, family))
            x->genid++;
    }
}

// Database lock held.
void __xfrm_state_insert(xfrm_state* x)
{
    // No reference is taken here: the table entry stands on the reference made by
    // xfrm_state_alloc, which __xfrm_state_delete later drops.
    net_namespace* net = x->net;
    xfrm_netns_state* xs = &net->xfrm;
    list_push_front_rcu(&x->walk.list, &xs->state_all);
    u32 h = xfrm_dst_hash(net, &x->id.daddr, &x->props.saddr, x->props.reqid, x->props.family);
    // Sampled before the push, since afterwards the bucket would never be empty.
    bool collided = !hlist_is_empty(&xs->by_dst[h]);
    hlist_push_front_rcu(&x->dst_link, &xs->by_dst[h]);
    hlist_push_front_rcu(&x->src_link, &xs->by_src[xfrm_src_hash(net, &x->id.daddr, &x->props.saddr,
                                                                      x->props.family)]);
    if (x->id.spi)
        hlist_push_front_rcu(&x->spi_link, &xs->by_spi[xfrm_spi_hash(net, &x->id.daddr, x->id.spi,
                                                                          x->id.proto, x->props.family)]);
    // The first lifetime check comes one second after insertion.
    hrtimer_start(&x->lifetime_timer, NSEC_PER_SEC, HRTIMER_RELATIVE | HRTIMER_SOFT);
    if (x->replay_max_age)
        mod_timer(&x->replay_timer, jiffies + x->replay_max_age);
    xs->count++;
    xfrm_hash_grow_check(net, collided);
}

// Selects how duplicates are searched for: by SPI for the protocols this accepts, by address pair
// for the others.
bool proto_uses_spi(u8 proto) { return xfrm_id_proto_match(proto, IPSEC_PROTO_ANY) || proto == IPSEC_PROTO_ANY; }

// The association `x` would collide with, for adding and updating (database lock held).
xfrm_state* __xfrm_state_locate(xfrm_state* x, bool use_spi, u16 family)
{
    // The association's own mark value stands in for a packet's mark. A match comes back with a
    // reference that the caller must drop.
    u32 mark = x->mark.v & x->mark.m;
    if (use_spi)
        return __xfrm_state_lookup(x->net, mark, &x->id.daddr, x->id.spi, x->id.proto, family);
    return __xfrm_state_lookup_byaddr(x->net, mark, &x->id.daddr, &x->props.saddr, x->id.proto, family);
}

// Compares the leading prefixlen bits of two addresses held as big-endian words: whole words
// first, then the rest under a mask. A length of 20 gives no whole word and 20 bits, so the mask
// is 0xfffff000 in network order. A length of 0 matches any pair.
bool addr_match_prefix(const xfrm_address* a, const xfrm_address* b, u8 prefixlen)
{
    unsigned words = prefixlen / 32;
    unsigned bits = prefixlen % 32;
    if (words > 4)
        words = 4, bits = 0;
    for (unsigned i = 0; i < words; i++)
        if (a->a6[i] != b->a6[i])
            return false;
    // Skipped when no bits are left, as a shift by 32 would be undefined.
    if (bits) {
        u32 mask = cpu_to_be32(~0u << (32 - bits));
        if ((a->a6[words] ^ b->a6[words]) & mask)
            return false;
    }
    return true;
}

// A filter whose family is neither IPv4 nor IPv6 does not restrict the family; the two prefixes
// must match in every case.
bool walk_filter_match(const xfrm_state* x, const xfrm_addr_filter* f)
{
    if ((f->family == AF_INET || f->family == AF_INET6) && x->props.family != f->family)
        return false;
    return addr_match_prefix(&x->props.saddr, &f->saddr, f->splen) &&
           addr_match_prefix(&x->id.daddr, &f->daddr, f->dplen);
}

// Deletes every association `pick` chooses. The database lock is dropped around each
// deletion (which takes the association's lock first) and the bucket's scan starts over.
template <typename Pick>
int flush_matching(net_namespace* net, bool sync, Pick pick)
{
    // Stays -ESRCH unless at least one deletion succeeds; an association that somebody else
    // deleted first does not count.
    int err = -ESRCH;
    xfrm_netns_state* xs = &net->xfrm;
    spin_lock_bh(&xs->state_lock);
    // The mask is read again on each round because a resize may run while the lock is dropped. It
    // skips nothing: doubling moves an entry of bucket j to j or to j plus the old size, and
    // neither lies among the buckets already passed.
    for (u32 i = 0; i <= xs->hash_mask; i++) {
    restart:
        for (xfrm_state* x : hlist_entries(&xs->by_dst[i], &xfrm_state::dst_link)) {
            if (!pick(x))
                continue;
            // The reference keeps the association alive once the lock is gone, since another
            // thread may delete it in between.
            xfrm_state_hold(x);
            spin_unlock_bh(&xs->state_lock);
            if (!xfrm_state_delete(x))
                err = 0;
            if (sync)
                xfrm_state_put_sync(x);
            else
                xfrm_state_put(x);
            spin_lock_bh(&xs->state_lock);
            // After the put the association may be freed and its neighbours changed, so the
            // iterator is no longer usable. The scan still ends, because xfrm_state_delete returns
            // only after the entry is unlinked, by this caller or by an earlier one.
            goto restart;
        }
    }
    spin_unlock_bh(&xs->state_lock);
    return err;
}

}  // namespace

// Database lock held.
xfrm_state* __xfrm_state_lookup_byaddr(net_namespace* net, u32 mark, const xfrm_address* daddr,
                                            const xfrm_address* saddr, u8 proto, u16 family)
{
    // Returns the first match with a reference held, or null.
    u32 h = xfrm_src_hash(net, daddr, saddr, family);
    for (xfrm_state* x : hlist_entries_rcu(&net->xfrm.by_src[h], &xfrm_state::src_link)) {
        if (x->props.family != family || x->id.proto != proto ||
            !xfrm_addr_equal(&x->id.daddr, daddr, family) || !xfrm_addr_equal(&x->props.saddr, saddr, family))
            continue;
        // The association's mask picks the bits that count: with m = 0x0f and v = 0x02, a mark of
        // 0x12 matches and 0x13 does not.
        if ((mark & x->mark.m) != x->mark.v)
            continue;
        // A count already at zero means that the association is on its way to destruction, so the
        // search goes on as if it were not there.
        if (!xfrm_state_hold_rcu(x))
            continue;
        return x;
    }
    return nullptr;
}

// The caller holds either the RCU read lock, as xfrm_state_lookup does, or the database lock, as
// __xfrm_state_locate requires. The reference taken on a match keeps the result valid after that
// protection ends.
xfrm_state* __xfrm_state_lookup(net_namespace* net, u32 mark, const xfrm_address* daddr, u32 spi, u8 proto,
                                u16 family)
{
    u32 h = xfrm_spi_hash(net, daddr, spi, proto, family);
    for (xfrm_state* x : hlist_entries_rcu(&READ_ONCE(net->xfrm.by_spi)[h], &xfrm_state::spi_link)) {
        if (x->props.family != family || x->id.spi != spi || x->id.proto != proto ||
            !xfrm_addr_equal(&x->id.daddr, daddr, family))
            continue;
        if ((mark & x->mark.m) != x->mark.v)
            continue;
        if (!xfrm_state_hold_rcu(x))
            continue;
        return x;
    }
    return nullptr;
}

// Asks for a larger table only when an insertion hit an occupied bucket and there are at least as
// many associations as buckets. With 8 buckets the mask is 7, so the eighth association is the
// first that can trigger it. The work is only scheduled, as the caller holds the database lock.
void xfrm_hash_grow_check(net_namespace* net, bool collided)
{
    xfrm_netns_state* xs = &net->xfrm;
    if (collided && xs->hash_mask + 1 < XFRM_STATE_MAX_BUCKETS && xs->count > xs->hash_mask)
        schedule_work(&xs->state_hash_work);
}

// Returns a zeroed association with one reference, not yet linked anywhere, or null when memory is
// short. The allocation is atomic, so callers need not be able to sleep.
xfrm_state* xfrm_state_alloc(net_namespace* net)
{
    auto* x = static_cast<xfrm_state*>(kmem_cache_zalloc(xfrm_state_cache, GFP_ATOMIC));
    if (!x)
        return nullptr;
    x->net = net;
    refcount_set(&x->refcount, 1);
    spin_lock_init(&x->lock);
    atomic_set(&x->tunnel_users, 0);
    list_init(&x->walk.list);
    hlist_link_init(&x->dst_link);
    hlist_link_init(&x->src_link);
    hlist_link_init(&x->spi_link);
    hrtimer_init(&x->lifetime_timer, HRTIMER_CLOCK_BOOTTIME, HRTIMER_ABSOLUTE | HRTIMER_SOFT);
    x->lifetime_timer.callback = xfrm_state_lifetime_timer;
    timer_setup(&x->replay_timer, xfrm_replay_timer_handler, 0);
    x->curlft.add_time = u64(ktime_get_real_seconds());
    // The byte and packet limits start as unlimited because a zeroed limit would read as a limit
    // of 0.
    x->lifetime.soft_byte_limit = XFRM_INF;
    x->lifetime.soft_packet_limit = XFRM_INF;
    x->lifetime.hard_byte_limit = XFRM_INF;
    x->lifetime.hard_packet_limit = XFRM_INF;
    return x;
}

void xfrm_state_free(xfrm_state* x) { kmem_cache_free(xfrm_state_cache, x); }

// Runs when the last reference is gone. The synchronous form sleeps for a grace period and frees
// at once; the other queues the association and may be used where sleeping is not allowed. The
// association must have been marked dead first, either by __xfrm_state_delete or directly, as
// xfrm_state_update does with its unused argument.
void __xfrm_state_destroy(xfrm_state* x, bool sync)
{
    WARN_ON(x->walk.state != XFRM_STATE_DEAD);
    if (sync) {
        synchronize_rcu();
        xfrm_state_release(x);
        return;
    }
    {
        // The last reference may go in a timer's softirq while the work moves the list.
        spin_lock_bh_guard g(&xfrm_state_gc_lock);
        // The destination link is reused as the queue link, which is possible because deletion has
        // already taken the association out of its bucket.
        hlist_push_front(&x->dst_link, &xfrm_state_gc_list);
    }
    schedule_work(&xfrm_state_gc_work);
}

void xfrm_state_put(xfrm_state* x)
{
    if (refcount_dec_and_test(&x->refcount))
        __xfrm_state_destroy(x, false);
}

// May sleep for a grace period if this was the last reference, so it must not be called under a
// spinlock or from a softirq.
void xfrm_state_put_sync(xfrm_state* x)
{
    if (refcount_dec_and_test(&x->refcount))
        __xfrm_state_destroy(x, true);
}

// The caller holds the association's own lock and a reference of its own.
int __xfrm_state_delete(xfrm_state* x)
{
    if (x->walk.state == XFRM_STATE_DEAD)
        return -ESRCH;
    net_namespace* net = x->net;
    // Marked dead before unlinking, so that a second deletion stops at the check above and neither
    // unlinks nor decrements the count again.
    x->walk.state = XFRM_STATE_DEAD;
    {
        spin_lock_bh_guard g(&net->xfrm.state_lock);
        list_unlink_rcu(&x->walk.list);
        hlist_unlink_init_rcu(&x->dst_link);
        hlist_unlink_init_rcu(&x->src_link);
        if (x->id.spi)
            hlist_unlink_init_rcu(&x->spi_link);
        net->xfrm.count--;
    }
    // The creation reference; never the last while the caller holds one.
    xfrm_state_put(x);
    return 0;
}

// The inner delete takes the database lock itself; holding that lock here would deadlock, so
// the association's own lock is what serialises deletion against its timers and users.
int xfrm_state_delete(xfrm_state* x)
{
    spin_lock_bh_guard g(&x->lock);
    return __xfrm_state_delete(x);
}

// Gives up this association's share in its tunnel. The user count is tested before the decrement,
// so the tunnel is deleted when this release leaves a count of 1. The put may sleep.
void xfrm_state_delete_tunnel(xfrm_state* x)
{
    xfrm_state* t = x->tunnel;
    if (!t)
        return;
    if (atomic_read(&t->tunnel_users) == 2)
        xfrm_state_delete(t);
    atomic_dec(&t->tunnel_users);
    xfrm_state_put_sync(t);
    x->tunnel = nullptr;
}

// Returns 0 if at least one association was deleted and -ESRCH if none was. Associations that
// xfrm_state_kern reports are left alone.
int xfrm_state_flush(net_namespace* net, u8 proto, bool task_valid, bool sync)
{
    return flush_matching(net, sync, [proto](const xfrm_state* x) {
        return !xfrm_state_kern(x) && xfrm_proto_selected(x->id.proto, proto);
    });
}

int xfrm_dev_state_flush(net_namespace* net, net_device* dev, bool task_valid)
{
    return flush_matching(net, false, [dev](const xfrm_state* x) { return x->offload.dev == dev; });
}

void xfrm_sad_getinfo(net_namespace* net, xfrm_sad_info* si)
{
    spin_lock_bh_guard g(&net->xfrm.state_lock);
    si->count = net->xfrm.count;
    si->buckets = net->xfrm.hash_mask + 1;
    si->max_buckets = XFRM_STATE_MAX_BUCKETS;
}

// Makes no search for duplicates, unlike xfrm_state_add.
void xfrm_state_insert(xfrm_state* x)
{
    spin_lock_bh_guard g(&x->net->xfrm.state_lock);
    // Bumped before insertion; once in the bucket, the new association would match itself and age
    // its own generation.
    __xfrm_state_bump_genids(x);
    __xfrm_state_insert(x);
}

// Inserts a new association and retires the larval one that stood in for it while keys were
// negotiated. An existing duplicate gives -EEXIST and leaves x unlinked and still owned by the
// caller.
int xfrm_state_add(xfrm_state* x)
{
    net_namespace* net = x->net;
    u16 family = x->props.family;
    bool use_spi = proto_uses_spi(x->id.proto);
    xfrm_state* larval = nullptr;
    {
        spin_lock_bh_guard g(&net->xfrm.state_lock);
        xfrm_state* old = __xfrm_state_locate(x, use_spi, family);
        if (old) {
            xfrm_state_put(old);
            return -EEXIST;
        }
        if (use_spi && x->walk.acq_seq) {
            larval = __xfrm_find_acq_byseq(net, x->mark.v & x->mark.m, x->walk.acq_seq);
            // A sequence number alone is not trusted to name the right larval entry: on a
            // different protocol or destination the entry is released, and the search by
            // properties below takes over.
            if (larval && (larval->id.proto != x->id.proto || !xfrm_addr_equal(&larval->id.daddr, &x->id.daddr, family))) {
                xfrm_state_put(larval);
                larval = nullptr;
            }
        }
        if (use_spi && !larval)
            larval = __find_acq_core(net, &x->mark, family, x->props.mode, x->props.reqid, x->if_id, x->id.proto,
                                     &x->id.daddr, &x->props.saddr, false);
        __xfrm_state_bump_genids(x);
        __xfrm_state_insert(x);
    }
    // Done after the database lock is dropped, because xfrm_state_delete takes the larval entry's
    // own lock and then the database lock again.
    if (larval) {
        xfrm_state_delete(larval);
        xfrm_state_put(larval);
    }
    return 0;
}

// Either replaces a larval association by x or copies the changeable settings of x into the
// existing one. In the first case x itself enters the tables; in the second it is used up on
// success, while on an error it still belongs to the caller.
int xfrm_state_update(xfrm_state* x)
{
    net_namespace* net = x->net;
    bool use_spi = proto_uses_spi(x->id.proto);
    xfrm_state* x1;
    xfrm_state* to_put = nullptr;
    {
        spin_lock_bh_guard g(&net->xfrm.state_lock);
        x1 = __xfrm_state_locate(x, use_spi, x->props.family);
        if (!x1)
            return -ESRCH;
        if (xfrm_state_kern(x1)) {
            xfrm_state_put(x1);
            return -EEXIST;
        }
        if (x1->walk.state == XFRM_STATE_ACQ) {
            __xfrm_state_insert(x);
            to_put = x1;
        }
    }
    // The replaced entry is deleted outside the database lock, to keep the lock order.
    if (to_put) {
        xfrm_state_delete(to_put);
        xfrm_state_put(to_put);
        return 0;
    }
    int err = -EINVAL;
    {
        spin_lock_bh_guard g(&x1->lock);
        // The state is checked again under the association's own lock, as it may have been deleted
        // since the database lock was dropped. The update also needs both sides to have an
        // encapsulation of the same type, or neither to have one; otherwise nothing is changed and
        // -EINVAL is returned.
        if (x1->walk.state == XFRM_STATE_VALID) {
            if (x->encap && x1->encap && x->encap->encap_type == x1->encap->encap_type) {
                *x1->encap = *x->encap;
                err = 0;
            } else if (!x->encap && !x1->encap) {
                err = 0;
            }
        }
        if (!err) {
            if (x->care_of_addr && x1->care_of_addr)
                *x1->care_of_addr = *x->care_of_addr;
            if (!use_spi && memcmp(&x1->selector, &x->selector, sizeof(x1->selector)))
                x1->selector = x->selector;
            x1->lifetime = x->lifetime;
            // With new limits in place the old expiry warning no longer applies, so the timer
            // starts afresh; an association already in use is also measured against the new limits
            // at once.
            x1->walk.dying = 0;
            hrtimer_start(&x1->lifetime_timer, NSEC_PER_SEC, HRTIMER_RELATIVE | HRTIMER_SOFT);
            if (x1->curlft.use_time)
                (void)xfrm_state_check_expire(x1);
            if (x->props.smark.m || x->props.smark.v || x->if_id) {
                // The database lock nests inside the association's own lock here, which is the
                // permitted order.
                spin_lock_bh_guard n(&net->xfrm.state_lock);
                if (x->props.smark.m || x->props.smark.v)
                    x1->props.smark = x->props.smark;
                if (x->if_id)
                    x1->if_id = x->if_id;
                // Unlike in an insertion, x1 is already in its bucket and can match itself, so
                // that bundles built with its old mark or interface id are rebuilt as well.
                __xfrm_state_bump_genids(x1);
            }
            // x was never inserted, so it is marked dead by hand: the put below may destroy it,
            // and destruction warns about any other state.
            x->walk.state = XFRM_STATE_DEAD;
        }
    }
    if (!err)
        xfrm_state_put(x);
    xfrm_state_put(x1);
    return err;
}

xfrm_state* xfrm_state_lookup(net_namespace* net, u32 mark, const xfrm_address* daddr, u32 spi, u8 proto,
                              u16 family)
{
    rcu_read_lock();
    xfrm_state* x = __xfrm_state_lookup(net, mark, daddr, spi, proto, family);
    rcu_read_unlock();
    return x;
}

xfrm_state* xfrm_state_lookup_byaddr(net_namespace* net, u32 mark, const xfrm_address* daddr,
                                     const xfrm_address* saddr, u8 proto, u16 family)
{
    spin_lock_bh_guard g(&net->xfrm.state_lock);
    return __xfrm_state_lookup_byaddr(net, mark, daddr, saddr, proto, family);
}

// Without a destination address the SPI bucket cannot be computed, so this walks the list of all
// associations. The first with this SPI and family is returned with a reference.
xfrm_state* xfrm_state_lookup_byspi(net_namespace* net, u32 spi, u16 family)
{
    spin_lock_bh_guard g(&net->xfrm.state_lock);
    for (struct xfrm_state_walk* w : list_entries(&net->xfrm.state_all, &xfrm_state_walk::list)) {
        if (w->state == XFRM_STATE_DEAD)
            continue;  // dying entries and dump walkers
        xfrm_state* x = container_of(w, &xfrm_state::walk);
        if (x->id.spi == spi && x->props.family == family) {
            xfrm_state_hold(x);
            return x;
        }
    }
    return nullptr;
}

// Finds a valid association by its properties and takes a reference to it. A source of any
// address, on either side, is accepted as a match.
xfrm_state* xfrm_stateonly_find(net_namespace* net, u32 mark, u32 if_id, const xfrm_address* daddr,
                                const xfrm_address* saddr, u16 family, u8 mode, u8 proto, u32 reqid)
{
    spin_lock_bh_guard g(&net->xfrm.state_lock);
    u32 h = xfrm_dst_hash(net, daddr, saddr, reqid, family);
    for (xfrm_state* x : hlist_entries(&net->xfrm.by_dst[h], &xfrm_state::dst_link)) {
        if (x->props.family == family && x->props.reqid == reqid && (mark & x->mark.m) == x->mark.v &&
            x->if_id == if_id && !(x->props.flags & XFRM_STATE_WILDRECV) &&
            xfrm_addr_equal(&x->id.daddr, daddr, family) &&
            (xfrm_addr_equal(&x->props.saddr, saddr, family) || xfrm_addr_any(saddr, family) ||
             xfrm_addr_any(&x->props.saddr, family)) &&
            mode == x->props.mode && proto == x->id.proto && x->walk.state == XFRM_STATE_VALID) {
            xfrm_state_hold(x);
            return x;
        }
    }
    return nullptr;
}

int verify_spi_info(u8 proto, u32 min, u32 max)
{
    switch (proto) {
    case IPPROTO_AH:
    case IPPROTO_ESP:
        break;
    case IPPROTO_COMP:
        // The compression parameter index is 16 bits wide.
        if (max >= 0x10000)
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }
    return min > max ? -EINVAL : 0;
}

// Assigns an SPI from low to high, both given in host order while the stored value is in network
// order. An association that already has one keeps it and the call succeeds. Failure to find a
// free value gives -ENOENT, as does a dead association.
int xfrm_alloc_spi(xfrm_state* x, u32 low, u32 high)
{
    net_namespace* net = x->net;
    u32 mark = x->mark.v & x->mark.m;
    spin_lock_bh_guard g(&x->lock);
    if (x->walk.state == XFRM_STATE_DEAD)
        return -ENOENT;
    if (x->id.spi)
        return 0;
    u32 chosen = 0;
    if (low == high) {
        xfrm_state* x0 = xfrm_state_lookup(net, mark, &x->id.daddr, cpu_to_be32(low), x->id.proto, x->props.family);
        if (x0) {
            xfrm_state_put(x0);
            return -ENOENT;
        }
        // A requested value of 0 ends in the -ENOENT below, because 0 stands for no SPI.
        chosen = cpu_to_be32(low);
    } else {
        // A range of the whole 32-bit space wraps to 0 here and makes no attempt.
        u32 range = high - low + 1;
        // Makes at most as many random tries as the range has values: 0x100 to 0x1ff gives 256.
        // Draws can repeat, so a nearly full range may fail although a value is still free.
        for (u32 i = 0; i < range; i++) {
            u32 spi = cpu_to_be32(low + get_random_u32() % range);
            xfrm_state* x0 = xfrm_state_lookup(net, mark, &x->id.daddr, spi, x->id.proto, x->props.family);
            if (!x0) {
                chosen = spi;
                break;
            }
            xfrm_state_put(x0);
        }
    }
    if (!chosen)
        return -ENOENT;
    x->id.spi = chosen;
    spin_lock_bh_guard n(&net->xfrm.state_lock);
    hlist_push_front_rcu(&x->spi_link, &net->xfrm.by_spi[xfrm_spi_hash(net, &x->id.daddr, x->id.spi,
                                                                            x->id.proto, x->props.family)]);
    return 0;
}

// The walker takes over the filter, which xfrm_state_walk_done frees. Its embedded entry is marked
// dead for good, so that scans of the shared list pass over it while it is parked there.
void xfrm_state_walk_init(xfrm_state_walker* walk, u8 proto, xfrm_addr_filter* filter)
{
    list_init(&walk->walk.list);
    walk->walk.state = XFRM_STATE_DEAD;
    walk->walk.dying = 0;
    walk->walk.proto = proto;
    walk->walk.filter = filter;
    walk->count = 0;
}

// Calls func for each matching association and can be continued after func stops it with an error.
// func runs under the database lock with bottom halves off, so it must neither sleep nor take that
// lock.
int xfrm_state_walk(net_namespace* net, xfrm_state_walker* walk, int (*func)(xfrm_state* x, int count, void* data),
                    void* data)
{
    // An unlinked walker with a count has reached the end; an unlinked one with a count of 0 has
    // yet to start.
    if (walk->count && list_empty(&walk->walk.list))
        return 0;  // finished
    xfrm_netns_state* xs = &net->xfrm;
    spin_lock_bh_guard g(&xs->state_lock);
    // A parked walker sits just before the entry to retry, so its next link is the place to go on.
    // Insertions go to the front of the list, so associations added during a pause are not
    // visited.
    list_head* start = list_empty(&walk->walk.list) ? &xs->state_all : &walk->walk.list;
    for (list_head* pos = start->next; pos != &xs->state_all; pos = pos->next) {
        struct xfrm_state_walk* w = container_of(pos, &xfrm_state_walk::list);
        if (w->state == XFRM_STATE_DEAD)
            continue;
        xfrm_state* x = container_of(w, &xfrm_state::walk);
        if (!xfrm_proto_selected(x->id.proto, walk->walk.proto))
            continue;
        if (walk->walk.filter && !walk_filter_match(x, walk->walk.filter))
            continue;
        int err = func(x, int(walk->count), data);
        if (err) {
            // Resume at the entry that failed: the walker goes just before it.
            list_unlink(&walk->walk.list);
            list_push_back(&walk->walk.list, &x->walk.list);
            // The count is not raised, so the retried entry is passed to func with the same
            // number.
            return err;
        }
        walk->count++;
    }
    if (walk->count == 0)
        return -ENOENT;
    list_unlink_init(&walk->walk.list);
    return 0;
}

// Must run even for a dump that was abandoned: a parked walker is still a node of the shared list,
// and freeing it while linked would corrupt that list.
void xfrm_state_walk_done(xfrm_state_walker* walk, net_namespace* net)
{
    kfree(walk->walk.filter);
    walk->walk.filter = nullptr;
    if (list_empty(&walk->walk.list))
        return;
    spin_lock_bh_guard g(&net->xfrm.state_lock);
    list_unlink_init(&walk->walk.list);
}

// The largest payload that fits into mtu once encapsulated. Anything but a valid ESP association
// with its cipher set up just loses the header length.
u32 xfrm_state_mtu(xfrm_state* x, int mtu)
{
    const xfrm_type* type = READ_ONCE(x->type);
    if (x->walk.state != XFRM_STATE_VALID || !type || type->proto != IPPROTO_ESP || !x->type_data)
        return u32(mtu - x->props.header_len);
    auto* aead = static_cast<aead_transform*>(x->type_data);
    // Rounded up to a multiple of 4, as ESP aligns its trailer to 4 bytes: a stream-like block
    // size of 1 becomes 4, while 16 stays 16.
    u32 blksize = (crypto_aead_blocksize(aead) + 3) & ~3u;
    u32 tag = crypto_aead_authsize(aead);
    u32 net_adj = 0;
    switch (x->props.mode) {
    case XFRM_MODE_TRANSPORT:
    case XFRM_MODE_BEET:
        // In these modes the IP header stays outside the encrypted part, so its size is kept out
        // of the block rounding and added back afterwards.
        net_adj = x->props.family == AF_INET ? 20 : x->props.family == AF_INET6 ? 40 : 0;
        break;
    case XFRM_MODE_TUNNEL:
        break;
    default:
        WARN_ON_ONCE(1);
        break;
    }
    // Rounds down to whole cipher blocks and leaves 2 bytes for ESP's pad length and next header.
    // In tunnel mode with mtu 1500, header 44, tag 12 and block 16, 1444 rounds down to 1440 and
    // yields 1438. The mask works only for block sizes that are powers of two.
    return ((u32(mtu) - x->props.header_len - tag - net_adj) & ~(blksize - 1)) + net_adj - 2;
}

// Waits until a pending or running garbage pass has finished.
void xfrm_flush_gc() { flush_work(&xfrm_state_gc_work); }

int xfrm_state_init(net_namespace* net)
{
    if (!xfrm_state_cache)
        xfrm_state_cache = kmem_cache_create("xfrm_state", sizeof(xfrm_state), 8, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
                                             nullptr);
    xfrm_netns_state* xs = &net->xfrm;
    list_init(&xs->state_all);
    // Starts with 8 buckets per table; the count must be a power of two because buckets are chosen
    // with a mask.
    unsigned sz = table_bytes(8);
    xs->by_dst = static_cast<hlist_head*>(ipsec_bucket_alloc(sz));
    xs->by_src = xs->by_dst ? static_cast<hlist_head*>(ipsec_bucket_alloc(sz)) : nullptr;
    xs->by_spi = xs->by_src ? static_cast<hlist_head*>(ipsec_bucket_alloc(sz)) : nullptr;
    // As in a resize, the chained allocations leave by_spi null if any of them failed; what was
    // obtained is freed again.
    if (!xs->by_spi) {
        if (xs->by_src)
            ipsec_bucket_free(xs->by_src, sz);
        if (xs->by_dst)
            ipsec_bucket_free(xs->by_dst, sz);
        xs->by_dst = xs->by_src = nullptr;
        return -ENOMEM;
    }
    xs->hash_mask = 7;
    xs->count = 0;
    seqcount_init(&xs->hash_generation);
    spin_lock_init(&xs->state_lock);
    INIT_WORK(&xs->state_hash_work, xfrm_hash_resize);
    return 0;
}

// Expects that no new associations are added to the namespace any more.
void xfrm_state_fini(net_namespace* net)
{
    xfrm_netns_state* xs = &net->xfrm;
    // A resize still pending would replace the tables freed below, so it is finished first.
    flush_work(&xs->state_hash_work);
    flush_work(&xfrm_state_gc_work);
    (void)xfrm_state_flush(net, 0, false, true);
    WARN_ON(!list_empty(&xs->state_all));
    // Computed from the current mask, since the tables may have grown since xfrm_state_init.
    unsigned sz = table_bytes(xs->hash_mask + 1);
    WARN_ON(!hlist_is_empty(xs->by_spi));
    ipsec_bucket_free(xs->by_spi, sz);
    WARN_ON(!hlist_is_empty(xs->by_src));
    ipsec_bucket_free(xs->by_src, sz);
    WARN_ON(!hlist_is_empty(xs->by_dst));
    ipsec_bucket_free(xs->by_dst, sz);
    xs->by_spi = xs->by_src = xs->by_dst = nullptr;
}

}  // namespace varnu
