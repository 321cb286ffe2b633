// Neighbour tables: registration, parameter sets, the hash with its growth, lookup and
// creation under the table-size limits, forced and periodic collection, flushing on device
// events, destruction, proxy entries and the statistics file. The lock order is in
// include/net/neighbour.h.
#include "neighbour_internal.h"

#include <net/net_namespace.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/inet_utils.h>
#include <varnu/netdevice.h>
#include <varnu/panic.h>
#include <varnu/percpu.h>
#include <varnu/printk.h>
#include <varnu/proc_fs.h>
#include <varnu/random.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

// Each slot is filled by the last step of neigh_table_init and cleared by the first step of
// neigh_table_clear, so a table found here has its hash, statistics and lists set up.
neigh_table* neigh_tables[NEIGH_NR_TABLES];

namespace {

// A new table starts with 1 << 3 = 8 buckets. The shift must stay at 1 or above, because bucket_of
// shifts a 32-bit hash right by 32 - shift, and a shift by 32 is undefined.
constexpr unsigned NEIGH_INITIAL_SHIFT = 3;
// Reachable times are drawn afresh this long after the last time (300 s).
constexpr unsigned long NEIGH_RERANDOMISE = 75000;

// A shift of 3 with 8-byte pointers gives 8 << 3 = 64 bytes. Allocation and freeing both derive
// the size from the shift here, so they agree on which allocator owns the bucket array.
unsigned bucket_bytes(unsigned shift)
{
    return unsigned(sizeof(neighbour*)) << shift;
}

// Finds the smallest order whose block holds `bytes`. With 4096-byte pages, 8192 bytes give order
// 1 and 8193 give order 2.
unsigned pages_order(unsigned bytes)
{
    unsigned order = 0;
    while ((PAGE_SIZE << order) < bytes)
        order++;
    return order;
}

// Returns null on failure with nothing left allocated. The allocations are atomic because
// neigh_hash_grow comes here with the table lock held.
neigh_hash_table* neigh_hash_alloc(unsigned shift)
{
    auto* nht = static_cast<neigh_hash_table*>(kzalloc(sizeof(neigh_hash_table), GFP_ATOMIC));
    if (!nht)
        return nullptr;
    // Arrays up to one page come from kzalloc and larger ones from the page allocator.
    // neigh_hash_free_rcu repeats this same test, so the two must change together.
    unsigned size = bucket_bytes(shift);
    if (size <= PAGE_SIZE)
        nht->buckets = static_cast<neighbour**>(kzalloc(size, GFP_ATOMIC));
    else
        nht->buckets = reinterpret_cast<neighbour**>(__get_free_pages(GFP_ATOMIC | __GFP_ZERO, pages_order(size)));
    if (!nht->buckets) {
        kfree(nht);
        return nullptr;
    }
    nht->shift = shift;
    // Every new table draws its own hash seeds, so growing reshuffles the entries rather than
    // splitting each bucket in two. The `| 1` keeps each seed odd and therefore never zero.
    for (u32& r : nht->hash_rnd)
        r = get_random_u32() | 1;
    return nht;
}

// Runs after a grace period, when no RCU reader can still be walking the old bucket array. The
// shift stored in the table tells which allocator the array came from.
void neigh_hash_free_rcu(rcu_head* head)
{
    neigh_hash_table* nht = container_of(head, &neigh_hash_table::rcu);
    unsigned size = bucket_bytes(nht->shift);
    if (size <= PAGE_SIZE)
        kfree(nht->buckets);
    else
        free_pages(reinterpret_cast<unsigned long>(nht->buckets), pages_order(size));
    kfree(nht);
}

// Takes the top bits of the hash: with shift 3 it is shifted right by 29, giving 0 to 7. The
// result is valid only for `nht`, whose seeds and shift went into it, and must be computed again
// after a growth.
unsigned bucket_of(const neigh_table* tbl, const neigh_hash_table* nht, const void* key, const net_device* dev)
{
    return tbl->hash(key, dev, nht->hash_rnd) >> (32 - nht->shift);
}

// A parameter set is shared by its list membership and by the entries that point to it; whichever
// drops the last reference frees it. The set embedded in the table starts with a count of 1 from
// neigh_table_init.
void neigh_parms_put(neigh_params* p)
{
    if (atomic_dec_and_test(&p->refcount))
        kfree(p);
}

// Drops the reference that came from neigh_parms_alloc. Entries still using the set keep it alive
// until neigh_destroy drops theirs.
void neigh_parms_free_rcu(rcu_head* head)
{
    neigh_parms_put(container_of(head, &neigh_params::rcu));
}

void neigh_free_rcu(rcu_head* head)
{
    kfree(container_of(head, &neighbour::rcu));
}

// Takes an entry off gc_list (table locked).
void gc_list_remove(neigh_table* tbl, neighbour* n)
{
    // Entries exempt from collection are never put on the list, so their link is empty and the
    // count stays untouched. list_unlink_init leaves the link empty again, which makes a second
    // call harmless to the count.
    if (!list_empty(&n->gc_link)) {
        list_unlink_init(&n->gc_link);
        atomic_dec(&tbl->gc_entries);
    }
}

// Unlinks `n`, found at *np, from its chain (table locked) and marks it unlinked.
void unlink_at(neigh_table* tbl, neighbour** np, neighbour* n)
{
    // n->hash_next is left as it is, so a lockless reader standing on `n` can still reach the rest
    // of the chain.
    rcu_assign_pointer(*np, n->hash_next);
    {
        neigh_write_guard g(&n->lock);
        n->unlinked = 1;
    }
    gc_list_remove(tbl, n);
}

// Drops the table's own reference, so the entry must already be unlinked. The notification goes
// first because the release may be the last one and destroy the entry.
void neigh_cleanup_and_release(neighbour* n)
{
    neigh_notify(n, neigh_event::deleted);
    neigh_release(n);
}

// A count of 1 means that only the table holds the entry. Such an entry may go if it is
// unresolved, needs no resolution, is multicast, or has not been updated for
// NEIGH_FORCED_GC_INTERVAL.
bool forced_gc_candidate(const neigh_table* tbl, neighbour* n, unsigned long now)
{
    neigh_write_guard g(&n->lock);
    if (atomic_read(&n->refcount) != 1)
        return false;
    return n->state == NUD_UNRESOLVED || n->state == NUD_NO_RESOLVE ||
           (tbl->is_multicast && tbl->is_multicast(n->key)) || time_after(now, n->updated_at + NEIGH_FORCED_GC_INTERVAL);
}

// Takes the table lock itself, so callers must not hold it. Returns how many entries were removed,
// which neigh_alloc uses to decide whether a full table must refuse the new entry.
int neigh_forced_gc(neigh_table* tbl)
{
    neigh_stat_inc(tbl, &neigh_statistics::forced_gc_runs);
    int shrunk = 0;
    unsigned long now = jiffies;
    neigh_write_guard g(&tbl->lock);
    // The aim is to get back to gc_thresh2: with 1030 counted entries and a threshold of 512, the
    // walk stops after 518 removals. If the difference is zero or negative, it stops after the
    // first.
    int max_clean = atomic_read(&tbl->gc_entries) - tbl->gc_thresh2;
    // Oldest first: entries join at the tail.
    for (list_head* pos = tbl->gc_list.next; pos != &tbl->gc_list;) {
        neighbour* n = container_of(pos, &neighbour::gc_link);
        // Step on before the entry is unlinked, since unlinking resets its link and may free it.
        pos = pos->next;
        if (forced_gc_candidate(tbl, n, now) && neigh_unlink_from_table(n, tbl)) {
            if (++shrunk >= max_clean)
                break;
        }
    }
    // neigh_alloc measures from this time, so between gc_thresh2 and gc_thresh3 forced runs are
    // spaced by at least the interval even when they reclaim nothing.
    tbl->last_flush = jiffies;
    return shrunk;
}

// Returns an entry that is counted but in no chain or list, with one reference that passes to the
// table on insertion. Null means a full table or no memory, with the counts restored. It must be
// called without the table lock, as forced collection takes it.
neighbour* neigh_alloc(neigh_table* tbl, net_device* dev, u8 flags, bool exempt)
{
    if (!exempt) {
        // The slot is reserved before the limits are checked, so parallel creators see each other.
        // `n` is the count without this entry: with gc_thresh3 at 1024, the creator that finds
        // 1024 others is the first at the hard limit.
        int n = atomic_inc_return(&tbl->gc_entries) - 1;
        if (n >= tbl->gc_thresh3 ||
            (n >= tbl->gc_thresh2 && time_after(jiffies, tbl->last_flush + NEIGH_FORCED_GC_INTERVAL))) {
            // Only the hard limit refuses, and only when the collection freed nothing. Between
            // gc_thresh2 and gc_thresh3 a fruitless run still lets the entry through.
            if (!neigh_forced_gc(tbl) && n >= tbl->gc_thresh3) {
                if (net_ratelimit())
                    printk(KERN_INFO "neighbour: %s: neighbor table overflow!\n", tbl->id);
                neigh_stat_inc(tbl, &neigh_statistics::table_fulls);
                atomic_dec(&tbl->gc_entries);
                return nullptr;
            }
        }
    }
    auto* n = static_cast<neighbour*>(kzalloc(tbl->entry_size, GFP_ATOMIC));
    if (!n) {
        if (!exempt)
            atomic_dec(&tbl->gc_entries);
        return nullptr;
    }
    skb_list_init(&n->pending);
    n->updated_at = n->used_at = jiffies;
    n->state = NUD_BLANK;
    // Until something sets another output function, packets sent through the entry are dropped
    // with -ENETDOWN.
    n->output_fn = neigh_blackhole;
    n->ntf_flags = flags;
    seqcount_init(&n->lladdr_seq);
    seqcount_init(&n->hdr_cache.hdr_seq);
    // Starts with the table's default parameters and a reference on them. neigh_destroy drops a
    // reference on whatever n->params then points to, so code that switches the set must move the
    // reference too.
    n->params = &tbl->params;
    atomic_inc(&tbl->params.refcount);
    timer_setup(&n->timer, neigh_state_timer, 0);
    neigh_stat_inc(tbl, &neigh_statistics::allocs);
    n->table = tbl;
    atomic_set(&n->refcount, 1);
    // Marked unlinked until it is in a chain. neigh_destroy refuses entries without this mark, so
    // an entry whose creation fails can be released in the normal way.
    n->unlinked = 1;
    list_init(&n->gc_link);
    atomic_inc(&tbl->entries);
    return n;
}

// Needs the table lock. Moves every entry into a freshly seeded table and then publishes it; when
// allocation fails the old table simply stays in use.
void neigh_hash_grow(neigh_table* tbl, unsigned new_shift)
{
    neigh_stat_inc(tbl, &neigh_statistics::hash_grows);
    neigh_hash_table* old = tbl->hash_table;
    neigh_hash_table* fresh = neigh_hash_alloc(new_shift);
    if (!fresh)
        return;  // longer chains, no error
    for (unsigned i = 0; i < (1u << old->shift); i++) {
        neighbour* next;
        for (neighbour* n = old->buckets[i]; n; n = next) {
            // The next pointer must be saved first, because the entry's only chain link is
            // rewritten to join the new bucket.
            next = n->hash_next;
            unsigned b = bucket_of(tbl, fresh, n->key, n->netdev);
            n->hash_next = fresh->buckets[b];
            rcu_assign_pointer(fresh->buckets[b], n);
        }
    }
    // Lookups switch to the new table here. Readers already in the old one may still use its
    // bucket array, hence the deferred free.
    rcu_assign_pointer(tbl->hash_table, fresh);
    call_rcu(&old->rcu, neigh_hash_free_rcu);
}

// Flushes the entries of `dev` (all entries for null), keeping permanent ones with
// `keep_permanent` (table locked).
void neigh_flush_dev(neigh_table* tbl, net_device* dev, bool keep_permanent)
{
    neigh_hash_table* nht = tbl->hash_table;
    for (unsigned i = 0; i < (1u << nht->shift); i++) {
        neighbour** np = &nht->buckets[i];
        while (neighbour* n = *np) {
            if ((dev && n->netdev != dev) || (keep_permanent && (n->state & NUD_PERMANENT))) {
                np = &n->hash_next;
                continue;
            }
            // `np` stays put after a removal, because *np is now the following entry; it advances
            // only past entries that are kept.
            rcu_assign_pointer(*np, n->hash_next);
            {
                neigh_write_guard g(&n->lock);
                // The timer goes first, because a pending timer holds a reference. Dropping it
                // here keeps it from being taken for an outside user in the count check below.
                neigh_disarm_timer(n);
                n->unlinked = 1;
                // The table's reference is still held at this point, so a count of 1 means the
                // release below destroys the entry and there is nothing to silence.
                if (atomic_read(&n->refcount) != 1) {
                    // Still held elsewhere: it must send nothing from now on.
                    skb_queue_purge(&n->pending);
                    n->queued_bytes = 0;
                    n->output_fn = neigh_blackhole;
                    n->state = (n->state & NUD_USABLE) ? NUD_NO_RESOLVE : NUD_BLANK;
                }
            }
            gc_list_remove(tbl, n);
            neigh_cleanup_and_release(n);
        }
    }
}

// Called with the entry already out of its bucket and the table lock released. The device is
// optional, since a proxy entry may apply to all devices.
void pneigh_free(neigh_table* tbl, proxy_neighbour* pn)
{
    if (tbl->proxy_destructor)
        tbl->proxy_destructor(pn);
    if (pn->netdev)
        dev_ref_put(pn->netdev);
    kfree(pn);
}

// Removes the proxy entries of `dev` (all for null); table locked on entry, unlocked before
// the destructors run.
void pneigh_ifdown_and_unlock(neigh_table* tbl, net_device* dev, neigh_write_guard& g)
{
    proxy_neighbour* freelist = nullptr;
    for (unsigned h = 0; h < PNEIGH_HASH_SIZE; h++) {
        proxy_neighbour** np = &tbl->proxy_buckets[h];
        while (proxy_neighbour* pn = *np) {
            if (!dev || pn->netdev == dev) {
                *np = pn->next;
                // Removed entries are chained through their own `next`, so collecting them under
                // the lock needs no memory.
                pn->next = freelist;
                freelist = pn;
                continue;
            }
            np = &pn->next;
        }
    }
    g.unlock();
    while (proxy_neighbour* pn = freelist) {
        freelist = pn->next;
        pneigh_free(tbl, pn);
    }
}

// Packets are first moved to a local list with interrupts off, then freed with interrupts on
// again, so the freeing does not lengthen the interrupts-off stretch.
void proxy_queue_purge(neigh_table* tbl)
{
    skb_list drained;
    skb_list_init(&drained);
    {
        irq_save_guard irq;
        while (skbuff* skb = skb_dequeue(&tbl->proxy_queue))
            skb_queue_tail(&drained, skb);
    }
    while (skbuff* skb = skb_dequeue(&drained)) {
        // The device pointer must be read before the packet is freed. Each queued packet with a
        // device carries a reference on it, which is dropped here.
        net_device* dev = skb->dev;
        kfree_skb(skb);
        if (dev)
            dev_ref_put(dev);
    }
}

// A null `dev` means all devices. Cached entries and proxy entries are removed under one hold of
// the table lock, which pneigh_ifdown_and_unlock releases early.
int __neigh_ifdown(neigh_table* tbl, net_device* dev, bool keep_permanent)
{
    {
        neigh_write_guard g(&tbl->lock);
        neigh_flush_dev(tbl, dev, keep_permanent);
        pneigh_ifdown_and_unlock(tbl, dev, g);
    }
    // Waits for a running proxy handler to finish, so the table lock must be free by now. The
    // queue is purged after the handler is stopped.
    del_timer_sync(&tbl->proxy_timer);
    proxy_queue_purge(tbl);
    return 0;
}

// Uses the last four bytes of the key, so keys must be at least that long. The folds make the low
// four bits the XOR of all eight hex digits: 0x0a01a8c0 ends in 5. The mask needs PNEIGH_HASH_SIZE
// to be a power of two.
unsigned pneigh_hash(const void* key, unsigned key_len)
{
    u32 x;
    memcpy(&x, static_cast<const u8*>(key) + key_len - 4, 4);
    x ^= x >> 16;
    x ^= x >> 8;
    x ^= x >> 4;
    return x & (PNEIGH_HASH_SIZE - 1);
}

// An entry without a device matches every device. The first match in the chain wins, and since new
// entries go to the head, that is the newest one.
proxy_neighbour* pneigh_find(neigh_table* tbl, net_namespace* ns, const void* key, net_device* dev)
{
    for (proxy_neighbour* pn = tbl->proxy_buckets[pneigh_hash(key, tbl->key_len)]; pn; pn = pn->next)
        if (!memcmp(pn->key, key, tbl->key_len) && pn->netns == ns && (!pn->netdev || pn->netdev == dev))
            return pn;
    return nullptr;
}

int neigh_stat_show(seq_file* m, void*)
{
    auto* tbl = static_cast<neigh_table*>(m->private_);
    seq_puts(m, "entries  allocs destroys hash_grows  lookups hits  res_failed  rcv_probes_mcast rcv_probes_ucast  "
                "periodic_gc_runs forced_gc_runs unresolved_discards table_fulls\n");
    const neigh_statistics* st = this_cpu_ptr(tbl->stats);
    seq_printf(m, "%08x  %08lx %08lx %08lx  %08lx %08lx  %08lx  %08lx %08lx  %08lx %08lx %08lx %08lx\n",
               atomic_read(&tbl->entries), (unsigned long)st->allocs, (unsigned long)st->destroys,
               (unsigned long)st->hash_grows, (unsigned long)st->lookups, (unsigned long)st->hits,
               (unsigned long)st->res_failed, (unsigned long)st->rcv_probes_mcast, (unsigned long)st->rcv_probes_ucast,
               (unsigned long)st->periodic_gc_runs, (unsigned long)st->forced_gc_runs,
               (unsigned long)st->unresolved_discards, (unsigned long)st->table_fulls);
    return 0;
}

}  // namespace

// With interrupts off the task cannot move to another CPU between finding the counter and adding
// to it, and an interrupt handler cannot slip its own increment in between.
void neigh_stat_inc(neigh_table* tbl, u32 neigh_statistics::* counter)
{
    irq_save_guard irq;
    this_cpu_ptr(tbl->stats)->*counter += 1;
}

// A pending timer holds a reference, which passes to the caller when del_timer really removes it.
// The caller must hold another reference, or the entry could be destroyed here while still in use.
void neigh_disarm_timer(neighbour* n)
{
    if ((n->state & NUD_TIMED) && del_timer(&n->timer))
        neigh_release(n);
}

int neigh_blackhole(neighbour*, skbuff* skb)
{
    kfree_skb(skb);
    return -ENETDOWN;
}

// Spreads the value from half of `base` to just under one and a half times it: 7500 gives 3750 to
// 11249. A base of zero yields zero and avoids a division by zero.
unsigned long neigh_rand_reach_time(unsigned long base)
{
    return base ? (get_random_u32() % base) + (base >> 1) : 0;
}

// The caller fills in the identity, key length, hash callbacks and thresholds beforehand. There is
// no error return: a failed allocation panics.
void neigh_table_init(int index, neigh_table* tbl)
{
    list_init(&tbl->params_list);
    list_push_back(&tbl->params.link, &tbl->params_list);
    tbl->params.netns = &init_net;
    atomic_set(&tbl->params.refcount, 1);
    tbl->params.reachable_time = int(neigh_rand_reach_time(unsigned(neigh_var(&tbl->params, NEIGH_VAR_BASE_REACHABLE_TIME))));

    tbl->stats = static_cast<neigh_statistics*>(__alloc_percpu_gfp(sizeof(neigh_statistics), 4, GFP_KERNEL | __GFP_ZERO));
    if (!tbl->stats)
        panic("cannot create neighbour cache statistics");
    // /proc/net/stat/<id>; without a proc tree (early, or in a build without one) there is
    // nowhere to put it.
    if (init_net.proc_net_stat) {
        tbl->stats_file = proc_create_single_data(tbl->id, 0444, init_net.proc_net_stat, neigh_stat_show, tbl);
        if (!tbl->stats_file)
            panic("cannot create neighbour proc dir entry");
    }
    tbl->hash_table = neigh_hash_alloc(NEIGH_INITIAL_SHIFT);
    tbl->proxy_buckets = static_cast<proxy_neighbour**>(kzalloc(sizeof(proxy_neighbour*) * PNEIGH_HASH_SIZE, GFP_KERNEL));
    if (!tbl->hash_table || !tbl->proxy_buckets)
        panic("cannot allocate neighbour cache hashes");

    // Without a size from the caller, the entry is its fixed part plus the key, rounded up to 8:
    // an offset of 300 and a 4-byte key give 311 & ~7 = 304. A given size must already be a
    // multiple of 8.
    if (!tbl->entry_size)
        tbl->entry_size = unsigned((offsetof(neighbour, key) + tbl->key_len + 7) & ~size_t(7));
    else
        WARN_ON(tbl->entry_size % 8);

    INIT_DELAYED_WORK(&tbl->gc_work, neigh_periodic_work);
    queue_delayed_work(system_power_efficient_wq, &tbl->gc_work, unsigned(tbl->params.reachable_time));
    timer_setup(&tbl->proxy_timer, neigh_proxy_run, 0);
    skb_list_init(&tbl->proxy_queue);
    list_init(&tbl->gc_list);
    atomic_set(&tbl->entries, 0);
    atomic_set(&tbl->gc_entries, 0);

    tbl->last_flush = jiffies;
    // Putting the last draw in the future delays the first redraw: with a reachable time of 7500
    // it falls due 150000 + 75000 jiffies from now, and after that every 75000.
    tbl->last_rand = jiffies + 20 * unsigned(tbl->params.reachable_time);
    // Published last, so whoever finds the table through the array sees it initialised.
    WRITE_ONCE(neigh_tables[index], tbl);
}

// The order matters: the table is withdrawn, then the periodic work and the proxy timer are
// stopped, and only then are the entries and the memory they use taken down.
int neigh_table_clear(int index, neigh_table* tbl)
{
    WRITE_ONCE(neigh_tables[index], nullptr);
    cancel_delayed_work_sync(&tbl->gc_work);
    del_timer_sync(&tbl->proxy_timer);
    proxy_queue_purge(tbl);
    __neigh_ifdown(tbl, nullptr, false);
    // Entries still counted after the flush are ones that somebody holds a reference to; they are
    // reported, not freed.
    if (atomic_read(&tbl->entries))
        printk(KERN_CRIT "neighbour: neighbour leakage\n");
    // Lockless lookups may still be reading the buckets, so the hash goes through a grace period.
    call_rcu(&tbl->hash_table->rcu, neigh_hash_free_rcu);
    tbl->hash_table = nullptr;
    kfree(tbl->proxy_buckets);
    tbl->proxy_buckets = nullptr;
    if (tbl->stats_file)
        proc_remove(tbl->stats_file);
    tbl->stats_file = nullptr;
    free_percpu(tbl->stats);
    tbl->stats = nullptr;
    return 0;
}

namespace {

// The counted lookup both forms share: the bucket of `key` hashed with `hash_dev`, the first
// entry `match` accepts. A hit on an entry whose count already reached zero finds nothing.
template <typename Match>
neighbour* lookup_counted(neigh_table* tbl, const void* key, const net_device* hash_dev, Match match)
{
    neigh_stat_inc(tbl, &neigh_statistics::lookups);
    neighbour* found = nullptr;
    neigh_read_lock();
    neigh_hash_table* nht = rcu_dereference(tbl->hash_table);
    for (neighbour* n = rcu_dereference(nht->buckets[bucket_of(tbl, nht, key, hash_dev)]); n;
         n = rcu_dereference(n->hash_next)) {
        if (match(n)) {
            neigh_stat_inc(tbl, &neigh_statistics::hits);
            // An entry can still be reached in a chain after its last reference is gone, as its
            // memory stays until the grace period ends. Raising the count only from a nonzero
            // value keeps such an entry from being revived.
            if (atomic_inc_not_zero(&n->refcount))
                found = n;
            break;
        }
    }
    neigh_read_unlock();
    return found;
}

}  // namespace

// Returns a counted reference that the caller must release, or null.
neighbour* neigh_lookup(neigh_table* tbl, const void* key, net_device* dev)
{
    return lookup_counted(tbl, key, dev, [&](const neighbour* n) { return n->netdev == dev && tbl->key_equal(n, key); });
}

// The bucket is computed with a null device while entries are inserted under their real one, so
// this finds entries only in tables whose hash ignores the device.
neighbour* neigh_lookup_nodev(neigh_table* tbl, net_namespace* ns, const void* key)
{
    return lookup_counted(tbl, key, nullptr, [&](const neighbour* n) {
        return !memcmp(n->key, key, tbl->key_len) && netdev_namespace(n->netdev) == ns;
    });
}

// Must run inside an RCU read section, and the result is valid only until that section ends unless
// the caller takes a reference. It leaves the statistics alone.
neighbour* __neigh_lookup_noref(neigh_table* tbl, const void* key, const net_device* dev)
{
    neigh_hash_table* nht = rcu_dereference(tbl->hash_table);
    for (neighbour* n = rcu_dereference(nht->buckets[bucket_of(tbl, nht, key, dev)]); n; n = rcu_dereference(n->hash_next))
        if (n->netdev == dev && tbl->key_equal(n, key))
            return n;
    return nullptr;
}

// Allocates and sets up the entry without the table lock, then looks again under it, since another
// CPU may have added the same key meanwhile. In that case the existing entry is returned and the
// new one dropped. Errors come back as ERR_PTR, never null.
neighbour* neigh_create_entry(neigh_table* tbl, const void* key, net_device* dev, u8 flags, bool exempt_from_gc,
                              bool want_ref)
{
    neighbour* n = neigh_alloc(tbl, dev, flags, exempt_from_gc);
    if (!n)
        return ERR_PTR<neighbour>(-ENOBUFS);
    memcpy(n->key, key, tbl->key_len);
    n->netdev = dev;
    // Dropped again in neigh_destroy, which also covers the failure paths below.
    dev_ref_get(dev);

    int err = 0;
    neighbour* found = nullptr;
    if (tbl->constructor && (err = tbl->constructor(n)) < 0)
        goto out_release;
    if (dev->ops && dev->ops->neigh_construct_hook && (err = dev->ops->neigh_construct_hook(dev, n)) < 0)
        goto out_release;
    if (n->params->setup_hook && (err = n->params->setup_hook(n)) < 0)
        goto out_release;

    // A new entry is not confirmed.
    n->confirmed_at = jiffies - 2ul * unsigned(neigh_var(n->params, NEIGH_VAR_BASE_REACHABLE_TIME));

    {
        neigh_write_guard g(&tbl->lock);
        neigh_hash_table* nht = tbl->hash_table;
        // The new entry is already in the count. With 8 buckets, the ninth entry makes 9 > 8 and
        // doubles the table to 16.
        if (unsigned(atomic_read(&tbl->entries)) > (1u << nht->shift)) {
            neigh_hash_grow(tbl, nht->shift + 1);
            // Read again, because growing replaces the table; if growing failed, this is still the
            // old one.
            nht = tbl->hash_table;
        }
        // neigh_parms_release sets this mark under the same lock, so no entry can be linked with a
        // parameter set that has already been withdrawn.
        if (n->params->retired) {
            err = -EINVAL;
            goto out_release;
        }
        // The constructor may have rewritten the key (ARP keys loopback and point-to-point
        // entries by 0): the entry's own key picks its bucket and its twin.
        unsigned b = bucket_of(tbl, nht, n->key, dev);
        for (neighbour* e = nht->buckets[b]; e; e = e->hash_next) {
            if (e->netdev == dev && tbl->key_equal(e, n->key)) {
                // The reference has to be taken before the lock goes, as nothing else keeps the
                // entry in place for the caller.
                if (want_ref)
                    neigh_hold(e);
                found = e;
                goto out_release;
            }
        }
        n->unlinked = 0;
        if (!exempt_from_gc)
            list_push_back(&n->gc_link, &tbl->gc_list);
        // The reference from neigh_alloc now belongs to the table; this one is the caller's.
        // Without it, the caller must have some other protection for the pointer.
        if (want_ref)
            neigh_hold(n);
        // The entry must point to the rest of the chain before it is published at the head, or a
        // reader would lose the entries behind it.
        n->hash_next = nht->buckets[b];
        rcu_assign_pointer(nht->buckets[b], n);
    }
    return n;

out_release:
    // The entry never reached gc_list, so gc_list_remove will not give back its reserved slot.
    // Jumping here leaves the guarded block and so frees the table lock before the release.
    if (!exempt_from_gc)
        atomic_dec(&tbl->gc_entries);
    neigh_release(n);
    return found ? found : ERR_PTR<neighbour>(err);
}

// The common form: no flags, and the entry counts toward the collection limits.
neighbour* __neigh_create(neigh_table* tbl, const void* key, net_device* dev, bool want_ref)
{
    return neigh_create_entry(tbl, key, dev, 0, false, want_ref);
}

// Needs the table lock. Returns false if the entry is not in its chain or if someone besides the
// table holds it; on true the table's reference is gone and `n` must not be touched.
bool neigh_unlink_from_table(neighbour* n, neigh_table* tbl)
{
    neigh_hash_table* nht = tbl->hash_table;
    neighbour** np = &nht->buckets[bucket_of(tbl, nht, n->key, n->netdev)];
    for (; *np; np = &(*np)->hash_next) {
        if (*np != n)
            continue;
        if (atomic_read(&n->refcount) != 1)
            return false;
        unlink_at(tbl, np, n);
        neigh_cleanup_and_release(n);
        return true;
    }
    return false;
}

// Reached when the last reference is dropped. An entry not marked unlinked is still in a chain, so
// it is reported and left in memory rather than freed under its readers.
void neigh_destroy(neighbour* n)
{
    neigh_table* tbl = n->table;
    neigh_stat_inc(tbl, &neigh_statistics::destroys);
    if (!n->unlinked) {
        printk(KERN_WARNING "neighbour: Destroying alive neighbour %p\n", n);
        dump_stack();
        return;
    }
    // A pending timer holds a reference, so none should be found once the count has reached zero.
    if ((n->state & NUD_TIMED) && del_timer(&n->timer))
        printk(KERN_WARNING "neighbour: Impossible event\n");
    skb_queue_purge(&n->pending);
    n->queued_bytes = 0;
    net_device* dev = n->netdev;
    if (dev && dev->ops && dev->ops->neigh_destroy_hook)
        dev->ops->neigh_destroy_hook(dev, n);
    if (dev)
        dev_ref_put(dev);
    neigh_parms_put(n->params);
    atomic_dec(&tbl->entries);
    // Lookups that met the entry before it was unlinked may still read its key and next pointer,
    // so the memory waits for a grace period.
    call_rcu(&n->rcu, neigh_free_rcu);
}

// Starts from a copy of the table's defaults, then resets the fields that must not be shared, such
// as the count, device and namespace. Returns null when out of memory or when the driver's setup
// hook refuses.
neigh_params* neigh_parms_alloc(net_device* dev, neigh_table* tbl)
{
    auto* p = static_cast<neigh_params*>(kmemdup(&tbl->params, sizeof(tbl->params), GFP_KERNEL));
    if (!p)
        return nullptr;
    p->table = tbl;
    atomic_set(&p->refcount, 1);
    p->reachable_time = int(neigh_rand_reach_time(unsigned(neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME))));
    dev_ref_get(dev);
    p->netdev = dev;
    p->netns = netdev_namespace(dev);
    p->sysctl_header = nullptr;
    p->retired = 0;
    if (dev->ops && dev->ops->neigh_setup && dev->ops->neigh_setup(dev, p)) {
        dev_ref_put(dev);
        kfree(p);
        return nullptr;
    }
    {
        // Linked only after the driver accepted the set, so the failure path above can free it
        // directly.
        neigh_write_guard g(&tbl->lock);
        list_push_back(&p->link, &tbl->params_list);
    }
    p->values_set = 0;
    return p;
}

// Null and the table's built-in set are ignored. The set leaves the list at once, but its memory
// lasts until the last entry using it is destroyed.
void neigh_parms_release(neigh_table* tbl, neigh_params* p)
{
    if (!p || p == &tbl->params)
        return;
    {
        neigh_write_guard g(&tbl->lock);
        list_unlink(&p->link);
        p->retired = 1;
    }
    dev_ref_put(p->netdev);
    call_rcu(&p->rcu, neigh_parms_free_rcu);
}

// The callback runs with the table lock held for writing, so it must not take that lock, create
// entries or remove any from the chains.
void neigh_for_each(neigh_table* tbl, void (*cb)(neighbour*, void*), void* cookie)
{
    neigh_read_lock();
    neigh_write_guard g(&tbl->lock);
    neigh_hash_table* nht = tbl->hash_table;
    for (unsigned i = 0; i < (1u << nht->shift); i++)
        for (neighbour* n = nht->buckets[i]; n; n = n->hash_next)
            cb(n, cookie);
    g.unlock();
    neigh_read_unlock();
}

// Takes no table lock itself, and since it rewrites the chains the caller must hold it. A nonzero
// result from `cb` removes the entry.
void __neigh_for_each_release(neigh_table* tbl, int (*cb)(neighbour*))
{
    neigh_hash_table* nht = tbl->hash_table;
    for (unsigned i = 0; i < (1u << nht->shift); i++) {
        neighbour** np = &nht->buckets[i];
        while (neighbour* n = *np) {
            int release;
            {
                neigh_write_guard g(&n->lock);
                // `cb` runs with the entry locked and must not take that lock again. The lock is
                // released before unlink_at, which takes it too.
                release = cb(n);
            }
            if (!release) {
                np = &n->hash_next;
                continue;
            }
            unlink_at(tbl, np, n);
            neigh_cleanup_and_release(n);
        }
    }
}

// Drops all cached entries of the device, permanent ones included, but leaves its proxy entries
// and the proxy queue alone.
void neigh_changeaddr(neigh_table* tbl, net_device* dev)
{
    neigh_write_guard g(&tbl->lock);
    neigh_flush_dev(tbl, dev, false);
}

int neigh_ifdown(neigh_table* tbl, net_device* dev)
{
    return __neigh_ifdown(tbl, dev, false);
}

// Unlike neigh_ifdown, keeps permanent entries; proxy entries of the device go in both cases.
int neigh_carrier_down(neigh_table* tbl, net_device* dev)
{
    return __neigh_ifdown(tbl, dev, true);
}

void neigh_periodic_work(work_item* work)
{
    neigh_table* tbl = container_of(to_delayed_work(work), &neigh_table::gc_work);
    neigh_stat_inc(tbl, &neigh_statistics::periodic_gc_runs);
    // Not a guard: the lock is dropped between buckets.
    neigh_write_lock(&tbl->lock);
    // Taken once for the whole run. An entry used after this moment has a later used_at and so
    // does not count as stale.
    unsigned long now = jiffies;

    if (time_after(now, tbl->last_rand + NEIGH_RERANDOMISE)) {
        tbl->last_rand = now;
        for (neigh_params* p : list_entries(&tbl->params_list, &neigh_params::link))
            p->reachable_time = int(neigh_rand_reach_time(unsigned(neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME))));
    }

    // Below gc_thresh1 nothing is collected, however old; the work only queues itself again.
    if (atomic_read(&tbl->entries) >= tbl->gc_thresh1) {
        for (unsigned i = 0; i < (1u << tbl->hash_table->shift); i++) {
            neighbour** np = &tbl->hash_table->buckets[i];
            while (neighbour* n = *np) {
                bool drop = false;
                {
                    neigh_write_guard ng(&n->lock);
                    u8 state = n->state;
                    // Permanent and externally managed entries are not collected here, and entries
                    // in a timed state are left to their timer.
                    if ((state & (NUD_PERMANENT | NUD_TIMED)) || (n->ntf_flags & NTF_EXTERNAL)) {
                        np = &n->hash_next;
                        continue;
                    }
                    // A confirmation counts as use, so the idle time runs from the later of the
                    // two.
                    if (time_before(n->used_at, n->confirmed_at))
                        n->used_at = n->confirmed_at;
                    // Only entries that nobody but the table holds may go: unresolved ones at
                    // once, others when idle for longer than the stale time. With a stale time of
                    // 15000, one last used 15001 jiffies ago is dropped.
                    drop = atomic_read(&n->refcount) == 1 &&
                           (state == NUD_UNRESOLVED ||
                            time_after(now, n->used_at + unsigned(neigh_var(n->params, NEIGH_VAR_GC_STALE_TIME))));
                    if (drop) {
                        // Done by hand rather than through unlink_at, which would take the entry
                        // lock already held here.
                        rcu_assign_pointer(*np, n->hash_next);
                        n->unlinked = 1;
                    }
                }
                if (!drop) {
                    np = &n->hash_next;
                    continue;
                }
                gc_list_remove(tbl, n);
                neigh_cleanup_and_release(n);
            }
            // Let others in between buckets; the table may grow meanwhile, and the walk goes
            // on in whichever table is current.
            neigh_write_unlock(&tbl->lock);
            cond_resched();
            neigh_write_lock(&tbl->lock);
        }
    }
    // The next run comes after half the base reachable time: 3750 jiffies for a base of 7500.
    queue_delayed_work(system_power_efficient_wq, &tbl->gc_work,
                       unsigned(neigh_var(&tbl->params, NEIGH_VAR_BASE_REACHABLE_TIME)) >> 1);
    neigh_write_unlock(&tbl->lock);
}

// Takes no lock; protecting the bucket chain is up to the caller.
proxy_neighbour* __pneigh_lookup(neigh_table* tbl, net_namespace* ns, const void* key, net_device* dev)
{
    return pneigh_find(tbl, ns, key, dev);
}

// Looks up and, with `create`, adds a proxy entry. A null result means not found, out of memory or
// refused by the constructor.
proxy_neighbour* pneigh_lookup(neigh_table* tbl, net_namespace* ns, const void* key, net_device* dev, bool create)
{
    {
        neigh_write_guard g(&tbl->lock);
        if (proxy_neighbour* pn = pneigh_find(tbl, ns, key, dev))
            return pn;
    }
    if (!create)
        return nullptr;
    // The table lock is dropped for the sleeping allocation. RTNL keeps two creators from both
    // missing the key and adding it twice.
    ASSERT_RTNL();
    auto* pn = static_cast<proxy_neighbour*>(kzalloc(sizeof(proxy_neighbour) + tbl->key_len, GFP_KERNEL));
    if (!pn)
        return nullptr;
    pn->netns = ns;
    memcpy(pn->key, key, tbl->key_len);
    pn->netdev = dev;
    if (dev)
        dev_ref_get(dev);
    if (tbl->proxy_constructor && tbl->proxy_constructor(pn)) {
        if (dev)
            dev_ref_put(dev);
        kfree(pn);
        return nullptr;
    }
    neigh_write_guard g(&tbl->lock);
    unsigned h = pneigh_hash(key, tbl->key_len);
    pn->next = tbl->proxy_buckets[h];
    tbl->proxy_buckets[h] = pn;
    return pn;
}

// The device must match exactly: an entry without a device is removed only by passing null,
// although pneigh_find would match it for any device.
int pneigh_delete(neigh_table* tbl, net_namespace* ns, const void* key, net_device* dev)
{
    proxy_neighbour* found = nullptr;
    {
        neigh_write_guard g(&tbl->lock);
        for (proxy_neighbour** np = &tbl->proxy_buckets[pneigh_hash(key, tbl->key_len)]; *np; np = &(*np)->next) {
            proxy_neighbour* pn = *np;
            if (!memcmp(pn->key, key, tbl->key_len) && pn->netdev == dev && pn->netns == ns) {
                *np = pn->next;
                found = pn;
                break;
            }
        }
    }
    if (!found)
        return -ENOENT;
    // The entry is already out of its bucket, so the destructor can run without the table lock.
    pneigh_free(tbl, found);
    return 0;
}

// ---- the /proc walk ----
//
// A read starts again where the bucket of the last read's last element began (counting
// elements from there), not at the head of the table, so reading a large table in pieces
// costs what reading it whole does. A table that grew meanwhile has a new hash table and
// the read counts from the head again.

namespace {

neigh_seq_state* seq_state(seq_file* seq) { return static_cast<neigh_seq_state*>(seq->private_); }

// The element an entry shows as, or none when the walk leaves it out.
void* neigh_seq_view(neigh_seq_state* st, neighbour* n)
{
    if (netdev_namespace(n->netdev) != st->net)
        return nullptr;
    // Leaves out entries whose state has no bit other than NUD_NO_RESOLVE, which includes those
    // with no state bits at all.
    if ((st->flags & NEIGH_SEQ_SKIP_NOARP) && !(READ_ONCE(n->state) & ~NUD_NO_RESOLVE))
        return nullptr;
    return st->neigh_sub_iter ? st->neigh_sub_iter(st, n) : n;
}

// The first element from entry `n` on along the chains, the bucket moving along.
void* neigh_seq_entries_from(neigh_seq_state* st, neighbour* n)
{
    const unsigned buckets = 1u << st->nht->shift;
    for (;;) {
        for (; n; n = rcu_dereference(n->hash_next)) {
            if (void* v = neigh_seq_view(st, n)) {
                st->entry = n;
                return v;
            }
        }
        // When the chains run out, st->bucket ends equal to the bucket count, which
        // neigh_seq_after recognises as a finished table.
        if (++st->bucket >= buckets)
            return nullptr;
        n = rcu_dereference(st->nht->buckets[st->bucket]);
    }
}

proxy_neighbour* neigh_seq_proxies_from(neigh_seq_state* st, proxy_neighbour* pn)
{
    for (;;) {
        for (; pn; pn = pn->next) {
            if (pn->netns == st->net) {
                st->entry = pn;
                return pn;
            }
        }
        if (++st->bucket >= PNEIGH_HASH_SIZE)
            return nullptr;
        pn = st->tbl->proxy_buckets[st->bucket];
    }
}

// The element after the one last returned (none: the first from the walk's bucket on).
void* neigh_seq_after(neigh_seq_state* st, bool first)
{
    // Walks the cached entries first and then, unless NEIGH_SEQ_NEIGH_ONLY is set, the proxy
    // entries. The flag NEIGH_SEQ_IS_PNEIGH records which half st->bucket and st->entry belong to.
    if (!(st->flags & NEIGH_SEQ_IS_PNEIGH)) {
        if (st->bucket < (1u << st->nht->shift)) {
            neighbour* n = first ? rcu_dereference(st->nht->buckets[st->bucket])
                                 : rcu_dereference(static_cast<neighbour*>(st->entry)->hash_next);
            if (void* v = neigh_seq_entries_from(st, n))
                return v;
        }
        if (st->flags & NEIGH_SEQ_NEIGH_ONLY)
            return nullptr;
        st->flags |= NEIGH_SEQ_IS_PNEIGH;
        st->bucket = 0;
        // st->entry still refers to a cached entry here, so the proxy half must begin from a
        // bucket head.
        first = true;
    }
    if (st->bucket >= PNEIGH_HASH_SIZE)
        return nullptr;
    proxy_neighbour* pn = first ? st->tbl->proxy_buckets[st->bucket] : static_cast<proxy_neighbour*>(st->entry)->next;
    return neigh_seq_proxies_from(st, pn);
}

// Steps to element number `index`; the first element of each bucket becomes the place the
// next read may resume from.
void* neigh_seq_step(neigh_seq_state* st, bool first, s64 index)
{
    const unsigned bucket = st->bucket;
    const unsigned flags = st->flags;
    void* v = neigh_seq_after(st, first);
    // If bucket 3 holds elements 10 to 12, returning element 10 saves position 10 and bucket 3. A
    // later read that wants element 12 starts at that bucket and takes two steps. The flags are
    // compared too, since the proxy half can begin at the same bucket number.
    if (v && (first || st->bucket != bucket || st->flags != flags)) {
        st->resume_nht = st->nht;
        st->resume_pos = index;
        st->resume_bucket = st->bucket;
        st->resume_flags = st->flags;
    }
    return v;
}

}  // namespace

// Enters the read section that neigh_seq_stop leaves, also when it returns null. Position 0 is the
// header line, so position 5 means element number 4.
void* neigh_seq_start(seq_file* seq, s64* pos, neigh_table* tbl, unsigned flags)
{
    neigh_seq_state* st = seq_state(seq);
    local_bh_disable();
    rcu_read_lock();
    st->tbl = tbl;
    st->nht = rcu_dereference(tbl->hash_table);
    st->entry = nullptr;
    st->flags = flags & ~NEIGH_SEQ_IS_PNEIGH;
    st->bucket = 0;
    if (*pos == 0)
        return SEQ_HEADER_TOKEN;
    const s64 want = *pos - 1;
    s64 index = 0;
    // The saved place holds only for the same hash table and the same kind of walk, and only if it
    // is not past the wanted element, because the chains cannot be walked backwards.
    if (st->resume_nht == st->nht && st->resume_pos <= want &&
        (st->resume_flags & ~NEIGH_SEQ_IS_PNEIGH) == st->flags) {
        st->flags = st->resume_flags;
        st->bucket = st->resume_bucket;
        index = st->resume_pos;
    }
    void* v = neigh_seq_step(st, true, index);
    while (v && index < want)
        v = neigh_seq_step(st, false, ++index);
    return v;
}

void* neigh_seq_next(seq_file* seq, void* v, s64* pos)
{
    neigh_seq_state* st = seq_state(seq);
    // The position advances even at the end of the walk. After the header it becomes 1, which asks
    // for element 0 from the head of the first bucket.
    ++*pos;
    return neigh_seq_step(st, v == SEQ_HEADER_TOKEN, *pos - 1);
}

void neigh_seq_stop(seq_file*, void*)
{
    rcu_read_unlock();
    local_bh_enable();
}

}  // namespace varnu
