// Multicast routing shared by the address families: table allocation, slot set-up and removal,
// the entry lookups (exact, shared-tree and (*,*)), their events and replay, flushing, the
// unresolved queue's expiry, the copies to the output slots, and the slot counters and option
// reads of the control socket. The family enters through its table operations.
#include <net/mroute_base.h>

#include <net/dst.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <varnu/err.h>
#include <varnu/inet_utils.h>
#include <varnu/printk.h>
#include <varnu/seq_file.h>
#include <varnu/errno.h>
#include <varnu/jhash.h>
#include <varnu/jiffies.h>
#include <varnu/lock_guard.h>
#include <varnu/netdevice.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>
#include <uapi/varnu/mroute.h>
#include <uapi/varnu/rtnetlink.h>

namespace varnu {

// The zeroed memory gives a table with no slots in use and maxvif 0. Returns an error pointer,
// never null. The expiry timer is prepared but not started; the first unresolved entry does that.
mr_table* mr_table_alloc(net_namespace* net, u32 id, const mr_table_family_ops* ops, void (*expire)(wheel_timer* t),
                         void (*table_set)(mr_table* mrt, net_namespace* net))
{
    mr_table* mrt = static_cast<mr_table*>(kzalloc(sizeof(mr_table), GFP_KERNEL));
    if (!mrt)
        return ERR_PTR<mr_table>(-ENOMEM);
    mrt->id = id;
    mrt->net = net;
    mrt->ops = *ops;
    for (hlist_head& h : mrt->mfc_hash)
        hlist_init(&h);
    list_init(&mrt->mfc_cache_list);
    list_init(&mrt->mfc_unres_queue);
    timer_setup(&mrt->ipmr_expire_timer, expire, 0);
    // Zero is a valid slot number, so -1 stands for no register slot.
    mrt->mroute_reg_vif_num = -1;
    // Called last, since it makes the table reachable for readers, who must find the lists and
    // buckets initialised.
    table_set(mrt, net);
    return mrt;
}

// The device is used only to work out the link index. v->dev stays null, and the caller stores it
// under the interface lock once the slot is complete.
void vif_device_init(vif_device* v, net_device* dev, u32 rate_limit, u8 threshold, u16 flags, u16 get_iflink_mask)
{
    v->dev = nullptr;
    v->bytes_in = v->bytes_out = 0;
    v->pkt_in = v->pkt_out = 0;
    v->rate_limit = rate_limit;
    v->flags = flags;
    v->threshold = threshold;
    v->link = (v->flags & get_iflink_mask) ? dev_get_iflink(dev) : dev->ifindex;
}

// Hashes key_len bytes, so one table layout serves families with keys of different length. The key
// must be at least that long.
hlist_head* mr_mfc_bucket(mr_table* mrt, const void* key)
{
    return &mrt->mfc_hash[jhash(key, mrt->ops.key_len, 0) % MFC_HASH_BUCKETS];
}

// Other keys can share the bucket, so the whole key is compared. Parent -1 takes the first match;
// otherwise entries with equal keys are told apart by their parent. The caller holds the read
// section or the routing netlink lock.
mr_mfc* mr_mfc_find_parent(mr_table* mrt, const void* key, int parent)
{
    for (mr_mfc* c : hlist_entries_rcu(mr_mfc_bucket(mrt, key), &mr_mfc::hash_link)) {
        if (memcmp(mr_mfc_key(c), key, mrt->ops.key_len))
            continue;
        if (parent == -1 || parent == c->parent)
            return c;
    }
    return nullptr;
}

// Several wildcard entries with different parents may exist; the first with an open output on vifi
// is taken. The slot number indexes ttls, so it must be between 0 and MAXVIFS - 1.
mr_mfc* mr_mfc_find_any_parent(mr_table* mrt, int vifi)
{
    const void* any = mrt->ops.any_key;
    for (mr_mfc* c : hlist_entries_rcu(mr_mfc_bucket(mrt, any), &mr_mfc::hash_link)) {
        if (!memcmp(mr_mfc_key(c), any, mrt->ops.key_len) && c->mfc_un.res.ttls[vifi] != MFC_TTL_NONE)
            return c;
    }
    return nullptr;
}

// Looks for an entry with this key that concerns interface vifi, directly or through the shared
// tree, and falls back to a (*,*) entry that outputs there.
mr_mfc* mr_mfc_find_any(mr_table* mrt, int vifi, const void* key)
{
    for (mr_mfc* c : hlist_entries_rcu(mr_mfc_bucket(mrt, key), &mr_mfc::hash_link)) {
        if (memcmp(mr_mfc_key(c), key, mrt->ops.key_len))
            continue;
        if (c->mfc_un.res.ttls[vifi] != MFC_TTL_NONE)
            return c;
        // The entry's own parent may lie on the shared tree that reaches this interface.
        if (c->parent < MAXVIFS) {
            // For example, the entry has parent 1 and no output on slot 3, but a (*,*) entry
            // outputs on both 1 and 3: the entry is returned for interface 3.
            mr_mfc* proxy = mr_mfc_find_any_parent(mrt, c->parent);
            if (proxy && proxy->mfc_un.res.ttls[vifi] != MFC_TTL_NONE)
                return c;
        }
    }
    return mr_mfc_find_any_parent(mrt, vifi);
}

// Only for resolved entries, as unresolved ones have no reference count. The last reference frees
// after a grace period, because readers may still be on the entry.
void mr_cache_put(mr_mfc* c)
{
    if (refcount_dec_and_test(&c->mfc_un.res.refcount))
        call_rcu(&c->rcu, c->free);
}

// With four slots in use and ttls 0, 1, 0, 5, slots 1 and 3 become outputs, minvif is 1 and maxvif
// 4. A zero or MFC_TTL_NONE means no output. Slots that do not exist at this moment stay closed,
// even if they are added later. For a visible entry the caller holds the interface lock.
void mr_set_thresholds(mr_table* mrt, mr_mfc* c, const u8* ttls)
{
    // Starts with an empty range, so an entry without outputs makes the forwarding loop run zero
    // times.
    c->mfc_un.res.minvif = MAXVIFS;
    c->mfc_un.res.maxvif = 0;
    memset(c->mfc_un.res.ttls, MFC_TTL_NONE, MAXVIFS);
    for (int vifi = 0; vifi < mrt->maxvif; vifi++) {
        if (vif_exists(mrt, vifi) && ttls[vifi] && ttls[vifi] < MFC_TTL_NONE) {
            c->mfc_un.res.ttls[vifi] = ttls[vifi];
            if (c->mfc_un.res.minvif > vifi)
                c->mfc_un.res.minvif = vifi;
            if (c->mfc_un.res.maxvif <= vifi)
                c->mfc_un.res.maxvif = vifi + 1;
        }
    }
    c->mfc_un.res.lastuse = jiffies;
}


namespace {

using bh_lock_guard = lock_guard<spin_lock_bh, spin_unlock_bh>;

void fill_vif_event(mr_vif_event_info* info, net_namespace* net, mr_table* mrt, int vifi)
{
    info->info.netns = net;
    info->info.family = mrt->ops.family;
    info->dev = mrt->vif_table[vifi].dev;
    info->vif_index = u16(vifi);
    info->vif_flags = mrt->vif_table[vifi].flags;
    info->tb_id = mrt->id;
}

void fill_mfc_event(mr_mfc_event_info* info, net_namespace* net, mr_table* mrt, mr_mfc* c)
{
    info->info.netns = net;
    info->info.family = mrt->ops.family;
    info->mfc = c;
    info->tb_id = mrt->id;
}

}  // namespace

// The counter is stepped before the listeners are called. It is a plain increment, so callers must
// already be serialised. The listeners' result is ignored: they cannot refuse the change.
void mr_vif_notify(net_namespace* net, unsigned long event, mr_table* mrt, int vifi)
{
    mr_vif_event_info info{};
    fill_vif_event(&info, net, mrt, vifi);
    (*mrt->ops.seq(net))++;
    (void)call_fib_notifiers(net, event, &info.info);
}

void mr_mfc_notify(net_namespace* net, unsigned long event, mr_table* mrt, mr_mfc* c)
{
    mr_mfc_event_info info{};
    fill_mfc_event(&info, net, mrt, c);
    (*mrt->ops.seq(net))++;
    (void)call_fib_notifiers(net, event, &info.info);
}

// Replays the present state to one listener only and stops at its first error. Unresolved entries
// are not reported.
int mr_dump(net_namespace* net, notifier_block* nb, unsigned short family,
            int (*rules_dump)(net_namespace* net, notifier_block* nb), mr_table_iter_fn iter, spinlock* mrt_lock)
{
    if (int err = rules_dump(net, nb))
        return err;
    for (mr_table* mrt = iter(net, nullptr); mrt; mrt = iter(net, mrt)) {
        for (int i = 0; i < mrt->maxvif; i++) {
            mr_vif_event_info info{};
            {
                // Held only while the slot is tested and copied; the listener is called without
                // it. The guard also releases it when an empty slot is skipped.
                bh_lock_guard g(mrt_lock);
                if (!vif_exists(mrt, i))
                    continue;
                fill_vif_event(&info, net, mrt, i);
            }
            info.info.family = family;
            if (int err = call_fib_notifier(nb, net, FIB_EVENT_VIF_ADD, &info.info))
                return err;
        }
        for (mr_mfc* c : list_entries_rcu(&mrt->mfc_cache_list, &mr_mfc::list)) {
            mr_mfc_event_info info{};
            fill_mfc_event(&info, net, mrt, c);
            info.info.family = family;
            if (int err = call_fib_notifier(nb, net, FIB_EVENT_ENTRY_ADD, &info.info))
                return err;
        }
    }
    return 0;
}

// Empties the slot and returns its device, whose reference passes to the caller, or null if the
// slot was already empty.
net_device* mr_vif_unlink(mr_table* mrt, int vifi)
{
    vif_device* v = &mrt->vif_table[vifi];
    // The listeners are told first, because the event takes the device from the slot, and outside
    // the lock.
    if (v->dev)
        mr_vif_notify(mrt->net, FIB_EVENT_VIF_DEL, mrt, vifi);
    bh_lock_guard g(mrt->ops.mrt_lock);
    net_device* dev = v->dev;
    if (!dev)
        return nullptr;
    WRITE_ONCE(v->dev, nullptr);
    // Only removing the highest slot lowers maxvif, and then past the holes below it: with slots
    // 0, 1 and 4 in use, removing 4 gives 2. Removing the last remaining slot gives 0.
    if (vifi == mrt->maxvif - 1) {
        int tmp = vifi - 1;
        while (tmp >= 0 && !vif_exists(mrt, tmp))
            tmp--;
        WRITE_ONCE(mrt->maxvif, tmp + 1);
    }
    return dev;
}

void mr_mfc_unlink(mr_table* mrt, mr_mfc* c)
{
    hlist_unlink_rcu(&c->hash_link);
    list_unlink_rcu(&c->list);
    // The entry is out of reach for new lookups, but the table's reference still keeps it alive
    // for the two events. After mr_cache_put it must not be used.
    mr_mfc_notify(mrt->net, FIB_EVENT_ENTRY_DEL, mrt, c);
    mrt->ops.route_event(mrt, c, RTM_DELROUTE);
    mr_cache_put(c);
}

// Static and other items have separate flags, and neither implies the other: MR_FLUSH_VIFS alone
// leaves the static slots in place.
void mr_flush(mr_table* mrt, u32 flags)
{
    if (flags & (MR_FLUSH_VIFS | MR_FLUSH_STATIC_VIFS)) {
        // Deleting may lower maxvif during the loop, which skips nothing, since the slots above
        // the new value are empty.
        for (int i = 0; i < mrt->maxvif; i++) {
            if (!vif_exists(mrt, i))
                continue;
            bool is_static = mrt->vif_table[i].flags & VIF_FLAG_STATIC;
            if ((is_static && (flags & MR_FLUSH_STATIC_VIFS)) || (!is_static && (flags & MR_FLUSH_VIFS)))
                (void)mrt->ops.vif_delete(mrt, i, false, nullptr);
        }
    }
    if (flags & (MR_FLUSH_ROUTES | MR_FLUSH_STATIC_ROUTES)) {
        for (mr_mfc* c : list_entries_safe(&mrt->mfc_cache_list, &mr_mfc::list)) {
            bool is_static = c->flags & MFC_FLAG_STATIC;
            if ((is_static && (flags & MR_FLUSH_STATIC_ROUTES)) || (!is_static && (flags & MR_FLUSH_ROUTES)))
                mr_mfc_unlink(mrt, c);
        }
    }
    // The count is read without the lock merely to avoid taking it when nothing waits.
    if ((flags & MR_FLUSH_ROUTES) && atomic_read(&mrt->cache_resolve_queue_len)) {
        bh_lock_guard g(mrt->ops.unres_lock);
        for (mr_mfc* c : list_entries_safe(&mrt->mfc_unres_queue, &mr_mfc::list)) {
            list_unlink(&c->list);
            // The event comes before unres_destroy, which gives the entry up to be freed.
            mrt->ops.route_event(mrt, c, RTM_DELROUTE);
            mrt->ops.unres_destroy(mrt, c);
        }
        del_timer(&mrt->ipmr_expire_timer);
    }
}

// Drops the entries whose time has come and arms the timer for the earliest of the rest: with 300
// and 120 ticks left, it fires in 120. An entry that expires exactly now is dropped. The queue's
// lock is held.
void mr_unres_scan(mr_table* mrt)
{
    unsigned long now = jiffies;
    unsigned long expires = MR_UNRES_LIFETIME;
    for (mr_mfc* c : list_entries_safe(&mrt->mfc_unres_queue, &mr_mfc::list)) {
        if (time_after(c->mfc_un.unres.expires, now)) {
            unsigned long left = c->mfc_un.unres.expires - now;
            if (left < expires)
                expires = left;
            continue;
        }
        list_unlink(&c->list);
        mrt->ops.route_event(mrt, c, RTM_DELROUTE);
        mrt->ops.unres_destroy(mrt, c);
    }
    if (!list_empty(&mrt->mfc_unres_queue))
        mod_timer(&mrt->ipmr_expire_timer, now + expires);
}

void mr_unres_expire(wheel_timer* t)
{
    mr_table* mrt = container_of(t, &mr_table::ipmr_expire_timer);
    bh_lock_guard g(mrt->ops.unres_lock);
    // The queue may have been emptied while the timer was waiting for the lock; it is then not
    // armed again.
    if (!list_empty(&mrt->mfc_unres_queue))
        mr_unres_scan(mrt);
}

// On false the packet still belongs to the caller. The caller holds the queue's lock.
bool mr_unres_enqueue(mr_mfc* uc, skbuff* skb, net_device* dev)
{
    if (uc->mfc_un.unres.pending.qlen >= MR_UNRES_QUEUE_MAX)
        return false;
    // Records where the packet came in, because it is forwarded later, when skb->dev is the only
    // trace of its input interface.
    if (dev) {
        skb->dev = dev;
        skb->hdr.iif = dev->ifindex;
    }
    skb_queue_tail(&uc->mfc_un.unres.pending, skb);
    return true;
}

// True when some (*,*) entry outputs both to the entry's parent and to the interface the packet
// came in on, so both lie on the same shared tree.
bool mr_on_shared_tree(mr_table* mrt, const mr_mfc* c, int true_vifi)
{
    if (true_vifi < 0 || c->parent >= MAXVIFS)
        return false;
    mr_mfc* proxy = mr_mfc_find_any_parent(mrt, c->parent);
    return proxy && proxy->mfc_un.res.ttls[true_vifi] < MFC_TTL_NONE;
}

// Sending runs one slot behind: an accepted slot is remembered, and the one before it gets a
// clone. With outputs 1, 3 and 4, clones go to 4 and 3 and the original to 1, which saves one
// copy. With local set the caller keeps the packet, so the last slot gets a clone too. Otherwise
// the packet is used up. Returns whether an output was chosen, even if a clone failed.
bool mr_forward_outputs(net_namespace* net, mr_table* mrt, mr_mfc* c, int true_vifi, u8 ttl, bool origin_any,
                        bool group_any, skbuff* skb, mr_transmit_fn transmit, bool local)
{
    int vif = c->parent;
    int psend = -1;
    if (origin_any && group_any) {
        // (*,*) forwards upstream only.
        if (true_vifi >= 0 && true_vifi != vif && ttl > c->mfc_un.res.ttls[vif])
            psend = vif;
    } else {
        for (int ct = c->mfc_un.res.maxvif - 1; ct >= c->mfc_un.res.minvif; ct--) {
            // An entry for any origin does not send a packet back out of the interface it arrived
            // on.
            if (origin_any && ct == true_vifi)
                continue;
            // The TTL must exceed the threshold: with threshold 1, a packet with TTL 1 stays and
            // one with TTL 2 goes.
            if (ttl > c->mfc_un.res.ttls[ct]) {
                if (psend != -1) {
                    if (skbuff* copy = skb_clone(skb, GFP_ATOMIC))
                        transmit(net, mrt, copy, psend);
                }
                psend = ct;
            }
        }
    }
    if (psend == -1) {
        if (!local)
            kfree_skb(skb);
        return false;
    }
    if (!local) {
        transmit(net, mrt, skb, psend);
    } else if (skbuff* copy = skb_clone(skb, GFP_ATOMIC)) {
        transmit(net, mrt, copy, psend);
    }
    return true;
}

int mr_vif_counters_ioctl(mr_table* mrt, void __user* arg)
{
    mr_vif_counters_request vr;
    if (user_copy_in(&vr, arg, sizeof(vr)))
        return -EFAULT;
    // A number past the highest slot is -EINVAL, while an unused slot below it gives
    // -EADDRNOTAVAIL.
    if (vr.vif_index >= mrt->maxvif)
        return -EINVAL;
    bh_lock_guard g(mrt->ops.mrt_lock);
    const vif_device* v = &mrt->vif_table[vr.vif_index];
    if (!v->dev)
        return -EADDRNOTAVAIL;
    vr.packets_in = v->pkt_in;
    vr.packets_out = v->pkt_out;
    vr.bytes_in = v->bytes_in;
    vr.bytes_out = v->bytes_out;
    // The four counters were read under one hold of the lock and so belong together. It is
    // released before the copy to user space, which may fault.
    g.unlock();
    return user_copy_out(arg, &vr, sizeof(vr)) ? -EFAULT : 0;
}

int mr_getopt_value(u32 val, char __user* optval, int __user* optlen, bool negative_invalid)
{
    int len;
    if (user_copy_in(&len, optlen, sizeof(len)))
        return -EFAULT;
    if (len < 0 && negative_invalid)
        return -EINVAL;
    // Copies at most four bytes: length 2 gives the first two bytes of the value, length 100 gives
    // four. The length actually used is written back first.
    unsigned n = unsigned(len) < sizeof(val) ? unsigned(len) : unsigned(sizeof(val));
    len = int(n);
    if (user_copy_out(optlen, &len, sizeof(len)) || user_copy_out(optval, &val, n))
        return -EFAULT;
    return 0;
}

// Uses up the message in each outcome, while the packet stays with the caller. Runs inside a read
// section, which keeps the socket from going away.
int mr_upcall_deliver(mr_table* mrt, const skbuff* pkt, skbuff* msg,
                      void (*report)(mr_table* mrt, const skbuff* upcall), const char* full_warning)
{
    if (dst* d = skb_dst(pkt)) {
        // The packet's route may already be on its way out; the message then goes without one.
        if (dst_hold_safe(d))
            msg->dst_ref = reinterpret_cast<unsigned long>(d);
    }
    sock* mroute_sk = rcu_dereference(mrt->mroute_sk);
    if (!mroute_sk) {
        kfree_skb(msg);
        return -EINVAL;
    }
    // Before queueing, because the daemon may read and free the message as soon as it is on the
    // socket.
    report(mrt, msg);
    int ret = sock_queue_rcv_skb(mroute_sk, msg);
    if (ret < 0) {
        if (net_ratelimit())
            pr_warn("%s", full_warning);
        // A failed queueing leaves the message with this function.
        kfree_skb(msg);
    }
    return ret;
}

// The loop goes on after a match, since one device can hold several slots.
void mr_vif_device_gone(mr_table* mrt, const net_device* dev)
{
    for (int i = 0; i < mrt->maxvif; i++)
        if (mrt->vif_table[i].dev == dev)
            (void)mrt->ops.vif_delete(mrt, i, true, nullptr);
}

// ---- /proc listing cursors ----

vif_device* mr_vif_seq_idx(net_namespace*, mr_vif_cursor* it, s64 pos)
{
    // The position counts slots in use only: with slots 0 and 2 in use, position 1 is slot 2.
    // it->ct remembers the slot, so mr_vif_seq_next can go on from there.
    mr_table* mrt = it->mrt;
    for (it->ct = 0; it->ct < mrt->maxvif; ++it->ct) {
        if (!vif_exists(mrt, it->ct))
            continue;
        if (pos-- == 0)
            return &mrt->vif_table[it->ct];
    }
    return nullptr;
}

void* mr_vif_seq_next(seq_file* seq, void* v, s64* pos)
{
    auto* it = static_cast<mr_vif_cursor*>(seq->private_);
    mr_table* mrt = it->mrt;
    ++*pos;
    if (v == SEQ_HEADER_TOKEN)
        return mr_vif_seq_idx(it->net, it, 0);
    while (++it->ct < mrt->maxvif)
        if (vif_exists(mrt, it->ct))
            return &mrt->vif_table[it->ct];
    return nullptr;
}

void* mr_mfc_seq_idx(net_namespace*, mr_mfc_cursor* it, s64 pos)
{
    mr_table* mrt = it->mrt;
    // it->cache says which list the cursor is in, and thereby whether the lock is held. The
    // position runs on across both lists: with five resolved entries, position 6 is the second
    // unresolved one.
    it->cache = &mrt->mfc_cache_list;
    for (mr_mfc* c : list_entries_rcu(&mrt->mfc_cache_list, &mr_mfc::list))
        if (pos-- == 0)
            return c;
    spin_lock_bh(it->lock);
    it->cache = &mrt->mfc_unres_queue;
    for (mr_mfc* c : list_entries(&mrt->mfc_unres_queue, &mr_mfc::list))
        if (pos-- == 0)
            return c;
    spin_unlock_bh(it->lock);
    it->cache = nullptr;
    return nullptr;
}

void* mr_mfc_seq_next(seq_file* seq, void* v, s64* pos)
{
    auto* it = static_cast<mr_mfc_cursor*>(seq->private_);
    mr_table* mrt = it->mrt;
    ++*pos;
    if (v == SEQ_HEADER_TOKEN)
        return mr_mfc_seq_idx(it->net, it, 0);
    auto* c = static_cast<mr_mfc*>(v);
    if (it->cache == &mrt->mfc_cache_list) {
        list_head* next = rcu_dereference(c->list.next);
        if (next != it->cache)
            return container_of(next, &mr_mfc::list);
        // The resolved list is done: the unresolved queue follows, read under its lock.
        spin_lock_bh(it->lock);
        it->cache = &mrt->mfc_unres_queue;
        if (!list_empty(it->cache))
            return container_of(it->cache->next, &mr_mfc::list);
    } else if (c->list.next != it->cache) {
        return container_of(c->list.next, &mr_mfc::list);
    }
    // Reached with the lock held from both branches: the queue was empty or its last entry has
    // been shown.
    spin_unlock_bh(it->lock);
    it->cache = nullptr;
    return nullptr;
}

void mr_mfc_seq_stop(seq_file* seq, void*)
{
    auto* it = static_cast<mr_mfc_cursor*>(seq->private_);
    // The table is null after a failed start, and no lock is held then.
    if (it->mrt && it->cache == &it->mrt->mfc_unres_queue)
        spin_unlock_bh(it->lock);
    it->cache = nullptr;
}

// For resolved entries only. Each output is printed as slot and threshold; slots are tested again,
// because one may have been deleted since the thresholds were set.
void mr_mfc_proc_counters(seq_file* m, mr_table* mrt, const mr_mfc* c)
{
    seq_printf(m, " %8lu %8lu %8lu", (unsigned long)c->mfc_un.res.pkt, (unsigned long)c->mfc_un.res.bytes,
               (unsigned long)c->mfc_un.res.wrong_if);
    for (int n = c->mfc_un.res.minvif; n < c->mfc_un.res.maxvif; n++)
        if (vif_exists(mrt, n) && c->mfc_un.res.ttls[n] < MFC_TTL_NONE)
            seq_printf(m, " %2d:%-3d", n, c->mfc_un.res.ttls[n]);
    seq_puts(m, "\n");
}

}  // namespace varnu
