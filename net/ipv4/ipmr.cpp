// IPv4 multicast routing, the control side: the tables of a namespace, the control socket
// with its options and counter ioctls, the interface slots, the forwarding cache (resolved
// entries, the unresolved queue with its expiry and upcalls, flushing), the two /proc
// listings, the FIB notifier operations and start-up. The forwarding path is ipmr_forward.cpp,
// route netlink ipmr_netlink.cpp.
//
// Lock order: the routing netlink lock, then the interface lock, then the unresolved-queue
// lock. On this single processor both spinlocks are taken with bottom halves off, so the
// softirq paths (input, expiry) never see a half-made change.
#include <net/ipmr.h>

#include <net/fib_rules.h>
#include <net/igmp.h>
#include <net/inet_sock.h>
#include <net/inetdevice.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/ip_output.h>
#include <net/net_namespace.h>
#include <net/raw.h>
#include <net/route.h>
#include <net/sock.h>
#include <uapi/varnu/capability.h>
#include <uapi/varnu/if_addr.h>
#include <uapi/varnu/in_route.h>
#include <uapi/varnu/rtnetlink.h>
#include <uapi/varnu/netfilter.h>
#include <varnu/byteorder.h>
#include <varnu/capability.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/inet_utils.h>
#include <varnu/jiffies.h>
#include <varnu/netdevice.h>
#include <varnu/netfilter.h>
#include <varnu/notifier.h>
#include <varnu/printk.h>
#include <varnu/proc_fs.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

#include "ip_out_private.h"
#include "ipmr_private.h"

namespace varnu {

// The request structs are read straight from user memory, and copy_request accepts an option only
// when its length equals sizeof exactly. A change of size would therefore refuse the binaries
// built against the old layout. The upcall message has 20 bytes because it lies over an IPv4
// header without options.
static_assert(sizeof(ipmr_vif_request) == 16);
static_assert(sizeof(ipmr_route_request) == 60);
static_assert(sizeof(mr_vif_counters_request) == 20);
static_assert(sizeof(ipmr_sg_counters_request) == 20);
static_assert(sizeof(ipmr_upcall_msg) == 20);

// Guards the device pointer and maxvif of the slots, and the thresholds of entries that are
// already visible to the forwarding path.
spinlock ipmr_mrt_lock;
// Guards mfc_unres_queue of a table, the packets pending on its entries and the arming of the
// expiry timer.
spinlock ipmr_unres_lock;

namespace {

kmem_cache* mrt_cachep;  // "ip_mrt_cache"

// Mask for the flags stored in a slot: bits 0 to 7 and bit 15 of a request survive, bits 8 to 14
// are cleared.
constexpr u16 VIF_FLAGS_KEPT = 0x80ff;
// A slot with one of these flags records the link index from dev_get_iflink instead of the
// device's own index (see vif_device_init).
constexpr u16 VIF_USE_LINK_MASK = VIF_FLAG_TUNNEL | 0x4;
constexpr u16 SOCK_TYPE_RAW = 3;

// The wildcard key for lookups by mr_mfc_find_any_parent. It must be as long as key_len in
// ipmr_family_ops, two 32-bit addresses or 8 bytes, because the shared code hashes and compares
// that many bytes.
const u32 ipmr_any_key[2] = {0, 0};

bool is_multicast_group(u32 a) { return (a & cpu_to_be32(0xf0000000)) == cpu_to_be32(0xe0000000); }

// A null next pointer means that the namespace has no table list at all, which differs from an
// empty list, whose next points to its own head. ipmr_namespace_init sets up the list; a failed
// init and ipmr_namespace_exit put the null back.
bool tables_ready(const net_namespace* net) { return net->ipv4.mr_tables.next != nullptr; }

void ipmr_table_link(mr_table* mrt, net_namespace* net) { list_push_back_rcu(&mrt->list, &net->ipv4.mr_tables); }

// The socket's table id (0 selects the default table).
u32& sock_table_id(sock* sk) { return raw_sk(sk)->ipmr_table; }
// Returns null when the table does not exist, so each caller has to test the result.
mr_table* sock_table(sock* sk)
{
    u32 id = sock_table_id(sk);
    return ipmr_table_get(sock_net(sk), id ? id : RT_TABLE_MROUTE_DEFAULT);
}

// On a raw socket sk_num holds the protocol number, so this accepts only raw IGMP sockets.
bool is_mroute_socket(const sock* sk) { return sk->sk_type == SOCK_TYPE_RAW && sk->sk_num == IPMR_PROTO_IGMP; }

// The value is a count, not a switch: conf_all counts the control sockets and an interface's own
// conf counts its slots. Each +1 needs its matching -1, or forwarding would stay reported as on.
// The array has no element for id 0, hence the index less one.
void mc_forwarding_change(net_namespace* net, ipv4_conf_values* conf, int ifindex, int delta)
{
    conf->values[IPV4_CONF_MC_FORWARDING - 1] += delta;
    inet_netconf_notify(net, RTM_NETCONF_NEW, NETCONF_ATTR_MC_FORWARDING, ifindex, conf);
}

// ---- entries ----

void ipmr_cache_free_rcu(rcu_head* head)
{
    mr_mfc* c = container_of(head, &mr_mfc::rcu);
    kmem_cache_free(mrt_cachep, to_ipmr(c));
}

// The free callback is stored in the entry so that the shared code, which knows only the embedded
// mr_mfc, can release the larger IPv4 object to its own cache.
ipmr_mfc* ipmr_cache_alloc(gfp_t gfp)
{
    ipmr_mfc* c = static_cast<ipmr_mfc*>(kmem_cache_zalloc(mrt_cachep, gfp));
    if (!c)
        return nullptr;
    c->common.free = ipmr_cache_free_rcu;
    return c;
}

// May sleep, so it is for process context only. The first reference belongs to the table and is
// dropped by mr_mfc_unlink.
ipmr_mfc* ipmr_cache_alloc_resolved()
{
    ipmr_mfc* c = ipmr_cache_alloc(GFP_KERNEL);
    if (!c)
        return nullptr;
    // Sets the last assert one tick further back than the interval, so that a new entry's first
    // assert is not held off by the rate limit.
    c->common.mfc_un.res.last_assert = jiffies - IPMR_ASSERT_INTERVAL - 1;
    // With maxvif still zero this makes the output range empty until mr_set_thresholds fills it.
    c->common.mfc_un.res.minvif = MAXVIFS;
    refcount_set(&c->common.mfc_un.res.refcount, 1);
    return c;
}

ipmr_mfc* ipmr_cache_alloc_unres()
{
    // Atomic allocation, because ipmr_cache_queue_unresolved calls this with the unresolved-queue
    // lock held and bottom halves off.
    ipmr_mfc* c = ipmr_cache_alloc(GFP_ATOMIC);
    if (!c)
        return nullptr;
    skb_list_init(&c->common.mfc_un.unres.pending);
    c->common.mfc_un.unres.expires = jiffies + IPMR_UNRES_LIFETIME;
    return c;
}

// Drops the packets waiting on an unresolved entry, answers its route queries with
// -ETIMEDOUT and frees it after a grace period. The queue's lock is held.
void ipmr_unres_destroy(mr_table* mrt, mr_mfc* c)
{
    // The caller has already unlinked the entry. The count is lowered here, so a path that unlinks
    // an entry without calling this function must lower it itself, as ipmr_route_add does.
    atomic_dec(&mrt->cache_resolve_queue_len);
    while (skbuff* skb = skb_dequeue(&c->mfc_un.unres.pending)) {
        if (ipmr_is_query(skb))
            ipmr_query_answer(mrt->net, mrt, skb, nullptr, -ETIMEDOUT);
        else
            kfree_skb(skb);
    }
    call_rcu(&c->rcu, c->free);
}

// The daemon resolved a flow that had packets or route queries waiting: they leave in
// arrival order, the queries answered with the new entry.
void ipmr_cache_resolve(net_namespace* net, mr_table* mrt, mr_mfc* uc, mr_mfc* c)
{
    while (skbuff* skb = skb_dequeue(&uc->mfc_un.unres.pending)) {
        if (ipmr_is_query(skb)) {
            ipmr_query_answer(net, mrt, skb, c, 0);
            continue;
        }
        // The interface lock is taken anew for each packet, so bottom halves are not kept off for
        // the whole queue. It comes before the unresolved-queue lock in the lock order, so the
        // caller must have released that one.
        spin_lock_bh_guard g(&ipmr_mrt_lock);
        ipmr_forward(net, mrt, skb->dev, skb, c, false);
    }
}

u32* ipmr_seq_of(net_namespace* net) { return &net->ipv4.ipmr_seq; }

// mr_table_alloc copies this structure into each table, and the shared code reaches the IPv4
// locks, sequence counter and callbacks through that copy.
const mr_table_family_ops ipmr_family_ops = {
    .key_len = 8,
    .any_key = ipmr_any_key,
    .family = RTNL_FAMILY_IPMR,
    .mrt_lock = &ipmr_mrt_lock,
    .unres_lock = &ipmr_unres_lock,
    .seq = ipmr_seq_of,
    .vif_delete = ipmr_vif_delete,
    .route_event = ipmr_route_event,
    .unres_destroy = ipmr_unres_destroy,
};

}  // namespace

// ---- tables ----

mr_table* ipmr_table_get(net_namespace* net, u32 id)
{
    if (!tables_ready(net))
        return nullptr;
    for (mr_table* mrt : list_entries_rcu(&net->ipv4.mr_tables, &mr_table::list))
        if (mrt->id == id)
            return mrt;
    return nullptr;
}

// Iterator for mr_dump: a null table starts at the head of the list, and null comes back after the
// last table or when the namespace has no list.
mr_table* ipmr_table_next(net_namespace* net, mr_table* mrt)
{
    if (!tables_ready(net))
        return nullptr;
    list_head* head = &net->ipv4.mr_tables;
    list_head* next = READ_ONCE(mrt ? mrt->list.next : head->next);
    return next == head ? nullptr : container_of(next, &mr_table::list);
}

// Returns a table or an error pointer, never null, so callers test with IS_ERR. The lookup and the
// insertion are separate steps; the routing netlink lock must be held, or two callers could both
// link a table with the same id.
mr_table* ipmr_table_get_or_create(net_namespace* net, u32 id)
{
    if (id > IPMR_TABLE_ID_MAX)
        return ERR_PTR<mr_table>(-EINVAL);
    if (!tables_ready(net))
        return ERR_PTR<mr_table>(-ENOENT);
    if (mr_table* mrt = ipmr_table_get(net, id))
        return mrt;
    return mr_table_alloc(net, id, &ipmr_family_ops, ipmr_unres_expire, ipmr_table_link);
}

namespace {

// The timer goes first, and a running expiry is waited for, because the handler finds the table
// through the timer embedded in it. The flush names the static kinds too, so that no slot keeps
// its device reference and no entry outlives the table.
void ipmr_table_free(mr_table* mrt)
{
    del_timer_sync(&mrt->ipmr_expire_timer);
    ipmr_flush(mrt, MR_FLUSH_VIFS | MR_FLUSH_STATIC_VIFS | MR_FLUSH_ROUTES | MR_FLUSH_STATIC_ROUTES);
    list_unlink_rcu(&mrt->list);
    kfree(mrt);
}

}  // namespace

// ---- slots ----

int ipmr_vif_add(net_namespace* net, mr_table* mrt, const ipmr_vif_request* req, bool mrtsock)
{
    int vifi = req->vif_index;
    if (vifi >= MAXVIFS)
        return -ENFILE;
    vif_device* v = &mrt->vif_table[vifi];
    // An occupied slot is not replaced: it has to be deleted before its number can be used again.
    if (vif_exists(mrt, vifi))
        return -EADDRINUSE;

    net_device* dev = nullptr;
    switch (req->flags) {
    case VIF_FLAG_TUNNEL:
        // A tunnel slot's device is made by the IP-in-IP device "tunl0", which this system
        // does not build: no tunnel can be made.
        return -ENOBUFS;
    case 0:
        // Both lookups return the device with a reference. The slot keeps it until
        // ipmr_vif_delete, and each failure below has to put it back.
        dev = ip_dev_find(net, req->local_addr);
        if (!dev)
            return -EADDRNOTAVAIL;
        break;
    case VIF_FLAG_BY_IFINDEX:
        dev = dev_get_by_index(net, req->ifindex);
        if (!dev)
            return -EADDRNOTAVAIL;
        // A device without IPv4 state cannot take a slot, since the forwarding count is kept in
        // that state.
        if (!in_dev_of(dev)) {
            dev_ref_put(dev);
            return -EADDRNOTAVAIL;
        }
        break;
    default:
        return -EINVAL;
    }
    // The device must pass up multicast frames for groups that this host has not joined, or there
    // would be nothing to route. The setting is counted, so ipmr_vif_delete takes back exactly
    // one.
    if (int err = dev_set_allmulti(dev, 1)) {
        dev_ref_put(dev);
        return err;
    }
    // The lookup by address did not fetch the IPv4 state, so it is checked here for both ways in.
    // At this point the all-multicast count must be undone as well as the reference.
    in_device* idev = in_dev_of(dev);
    if (!idev) {
        (void)dev_set_allmulti(dev, -1);
        dev_ref_put(dev);
        return -EADDRNOTAVAIL;
    }
    mc_forwarding_change(net, &idev->conf, dev->ifindex, 1);
    ipv4_multicast_route_event(idev);

    // A slot added by anyone but the control socket is marked static, which lets it survive the
    // flush that runs when the control socket goes away.
    u16 flags = u16((req->flags | (mrtsock ? 0 : VIF_FLAG_STATIC)) & VIF_FLAGS_KEPT);
    // This leaves v->dev null, so the slot still counts as empty while the remaining fields are
    // filled in.
    vif_device_init(v, dev, req->rate_limit, req->threshold, flags, VIF_USE_LINK_MASK);
    v->dev_parent_id_len = 0;
    v->local = req->local_addr;
    v->remote = req->remote_addr;
    // A slot chosen by interface index has no local address of its own, so what was copied from
    // the request is cleared.
    if (req->flags & VIF_FLAG_BY_IFINDEX)
        v->local = 0;

    {
        spin_lock_bh_guard g(&ipmr_mrt_lock);
        // Storing the device is what makes the slot exist for readers, so it comes after the other
        // fields and under the interface lock.
        WRITE_ONCE(v->dev, dev);
        // maxvif is one past the highest slot in use: adding slot 3 when maxvif is 1 makes it 4.
        // Slots 1 and 2 may then be empty, which is why loops up to maxvif also test vif_exists.
        if (vifi + 1 > mrt->maxvif)
            WRITE_ONCE(mrt->maxvif, vifi + 1);
    }
    mr_vif_notify(net, FIB_EVENT_VIF_ADD, mrt, vifi);
    return 0;
}

// Undoes ipmr_vif_add. It is also the family's vif_delete operation, through which mr_flush and
// mr_vif_device_gone remove slots. The routing netlink lock must be held.
int ipmr_vif_delete(mr_table* mrt, int vifi, bool notify_gone, list_head*)
{
    if (vifi < 0 || vifi >= mrt->maxvif)
        return -EADDRNOTAVAIL;
    // The unlink hands the device back once, so a second delete of the same slot stops here and
    // the counts and the reference are given up only once.
    net_device* dev = mr_vif_unlink(mrt, vifi);
    if (!dev)
        return -EADDRNOTAVAIL;
    (void)dev_set_allmulti(dev, -1);
    // The IPv4 state can already be gone when the device itself is being removed; its count then
    // went with it.
    if (in_device* idev = in_dev_of(dev)) {
        mc_forwarding_change(mrt->net, &idev->conf, dev->ifindex, -1);
        ipv4_multicast_route_event(idev);
    }
    (void)notify_gone;  // tunnel slots, whose devices a delete would unregister, are never made here
    // Last, because the steps above still use the device.
    dev_ref_put(dev);
    return 0;
}

// ---- entries ----

int ipmr_route_add(net_namespace* net, mr_table* mrt, const ipmr_route_request* req, bool mrtsock, int parent)
{
    // The parent indexes the slot tables, so it has to be below MAXVIFS, but the slot itself need
    // not exist yet.
    if (req->parent >= MAXVIFS)
        return -ENFILE;
    // With parent -1 an entry for the same addresses matches whatever its parent, and is changed
    // in place. A proxy request passes its own parent instead: if the entry has parent 0 and the
    // request says 2, nothing matches and a second entry with the same addresses is added.
    if (mr_mfc* c = ipmr_find_entry(mrt, req->origin, req->group, parent)) {
        // The entry is live, and mr_set_thresholds first closes its outputs and then reopens them.
        // Without the lock, a packet forwarded in between would miss outputs. The key does not
        // change, so the entry stays in its bucket.
        spin_lock_bh_guard g(&ipmr_mrt_lock);
        c->parent = req->parent;
        mr_set_thresholds(mrt, c, req->ttls);
        if (!mrtsock)
            c->flags |= MFC_FLAG_STATIC;
        // The listeners are called with the lock released.
        g.unlock();
        mr_mfc_notify(net, FIB_EVENT_ENTRY_REPLACE, mrt, c);
        ipmr_route_event(mrt, c, RTM_NEWROUTE);
        return 0;
    }
    // Group zero is let through for wildcard entries; another group must be a multicast address.
    if (req->group != 0 && !is_multicast_group(req->group))
        return -EINVAL;
    ipmr_mfc* c = ipmr_cache_alloc_resolved();
    if (!c)
        return -ENOMEM;
    c->mfc_origin = req->origin;
    c->mfc_mcastgrp = req->group;
    c->common.parent = req->parent;
    // No lock is needed here, because the entry is not yet visible to readers.
    mr_set_thresholds(mrt, &c->common, req->ttls);
    if (!mrtsock)
        c->common.flags |= MFC_FLAG_STATIC;
    // The entry is complete before it is published. The hash chain serves the lookups, the list
    // serves flushing, dumps and the /proc listing, and mr_mfc_unlink takes it off both.
    // Publishing before the queue is searched means that packets arriving from now on find the
    // entry, while earlier ones are drained below.
    hlist_push_front_rcu(&c->common.hash_link, mr_mfc_bucket(mrt, mr_mfc_key(&c->common)));
    list_push_back_rcu(&c->common.list, &mrt->mfc_cache_list);

    // A flow that was waiting for this entry: take it off the unresolved queue.
    mr_mfc* uc = nullptr;
    {
        spin_lock_bh_guard g(&ipmr_unres_lock);
        for (mr_mfc* u : list_entries(&mrt->mfc_unres_queue, &mr_mfc::list)) {
            ipmr_mfc* iu = to_ipmr(u);
            if (iu->mfc_origin == c->mfc_origin && iu->mfc_mcastgrp == c->mfc_mcastgrp) {
                list_unlink(&u->list);
                // Lowered by hand, because ipmr_unres_destroy is not called for a flow that was
                // resolved.
                atomic_dec(&mrt->cache_resolve_queue_len);
                uc = u;
                // One match is enough: ipmr_cache_queue_unresolved looks for the flow before it
                // adds one, so a pair of addresses is in the queue at most once.
                break;
            }
        }
        // Without waiting flows the timer has nothing to expire; the next first entry arms it
        // again.
        if (list_empty(&mrt->mfc_unres_queue))
            del_timer(&mrt->ipmr_expire_timer);
    }
    if (uc) {
        // Runs after the queue's lock is released, since sending takes the interface lock. The old
        // entry is already unlinked, so nothing more can be queued on it.
        ipmr_cache_resolve(net, mrt, uc, &c->common);
        call_rcu(&uc->rcu, uc->free);
    }
    mr_mfc_notify(net, FIB_EVENT_ENTRY_ADD, mrt, &c->common);
    ipmr_route_event(mrt, &c->common, RTM_NEWROUTE);
    return 0;
}

// With parent -1 the first entry for the two addresses is removed, otherwise only the one with
// that parent. The caller holds the routing netlink lock.
int ipmr_route_delete(mr_table* mrt, const ipmr_route_request* req, int parent)
{
    mr_mfc* c = ipmr_find_entry(mrt, req->origin, req->group, parent);
    if (!c)
        return -ENOENT;
    mr_mfc_unlink(mrt, c);
    return 0;
}

void ipmr_flush(mr_table* mrt, u32 flags) { mr_flush(mrt, flags); }

// ---- upcalls and the unresolved queue ----

int ipmr_upcall(mr_table* mrt, skbuff* pkt, int vifi, int assert_type)
{
    // The message is a copy of the packet's IP header, options included, followed by 8 bytes in
    // the place of an IGMP header. The packet stays with the caller; the new buffer is given up to
    // mr_upcall_deliver whatever the outcome.
    const ipv4_hdr* iph = ip_hdr(pkt);
    unsigned ihl = iph->ihl() * 4;
    // Enough for the largest case: a header is at most 15 * 4 = 60 bytes, and 8 more make 68.
    skbuff* skb = alloc_skb(128, GFP_ATOMIC);
    if (!skb)
        return -ENOBUFS;
    skb_reset_network_header(skb);
    u8* msg = skb_put(skb, ihl);
    memcpy(msg, iph, ihl);
    msg[9] = 0;  // the protocol byte: the daemon tells an upcall from IGMP by it
    // The slot number lies over the first byte of the header checksum, so the copied header no
    // longer has a valid checksum.
    msg[10] = u8(vifi);
    u8* igmp = skb_put(skb, 8);
    memset(igmp, 0, 8);
    igmp[0] = u8(assert_type);
    // The type is stored twice, in the first IGMP byte and in the header's TTL byte, so a reader
    // can take it from either.
    msg[8] = u8(assert_type);
    // The total length is rewritten to cover the message only: for a header without options, 20 +
    // 8 = 28, however long the packet was.
    put_unaligned_be16(u16(skb->len), &msg[2]);
    skb_set_transport_header(skb, int(ihl));
    return mr_upcall_deliver(mrt, pkt, skb, ipmr_cache_report, "mroute: pending queue full, dropping entries\n");
}

// Takes over the packet in each outcome: it is queued on the flow's entry, or freed and an error
// returned. Only the first packet of a flow sends an upcall; later ones join the entry that is
// already waiting.
int ipmr_cache_queue_unresolved(mr_table* mrt, int vifi, skbuff* skb, net_device* dev)
{
    const ipv4_hdr* iph = ip_hdr(skb);
    spin_lock_bh_guard g(&ipmr_unres_lock);
    mr_mfc* found = nullptr;
    for (mr_mfc* u : list_entries(&mrt->mfc_unres_queue, &mr_mfc::list)) {
        ipmr_mfc* iu = to_ipmr(u);
        if (iu->mfc_mcastgrp == iph->daddr && iu->mfc_origin == iph->saddr) {
            found = u;
            break;
        }
    }
    if (!found) {
        // Limits how many flows can wait at once, so that packets for many unknown groups cannot
        // use up memory. The number of packets per flow is limited separately in mr_unres_enqueue.
        if (atomic_read(&mrt->cache_resolve_queue_len) >= IPMR_UNRES_ENTRIES_MAX) {
            g.unlock();
            kfree_skb(skb);
            return -ENOBUFS;
        }
        ipmr_mfc* c = ipmr_cache_alloc_unres();
        if (!c) {
            g.unlock();
            kfree_skb(skb);
            return -ENOBUFS;
        }
        // The incoming interface is unknown until the daemon answers.
        c->common.parent = MFC_PARENT_NONE;
        c->mfc_origin = iph->saddr;
        c->mfc_mcastgrp = iph->daddr;
        // The upcall is sent before the entry is linked. If it fails, for instance with -EINVAL
        // because no daemon is attached, nobody else has seen the entry, so it is freed directly
        // without a grace period.
        if (int err = ipmr_upcall(mrt, skb, vifi, MR_UPCALL_NOCACHE)) {
            g.unlock();
            kmem_cache_free(mrt_cachep, c);
            kfree_skb(skb);
            return err;
        }
        atomic_inc(&mrt->cache_resolve_queue_len);
        list_push_front(&c->common.list, &mrt->mfc_unres_queue);
        ipmr_route_event(mrt, &c->common, RTM_NEWROUTE);
        // Only the first waiting entry arms the timer. Entries have the same lifetime, so later
        // ones cannot expire before it, and mr_unres_scan arms the timer again for those that
        // remain.
        if (atomic_read(&mrt->cache_resolve_queue_len) == 1)
            mod_timer(&mrt->ipmr_expire_timer, c->common.mfc_un.unres.expires);
        found = &c->common;
    }
    // When the flow's queue is full only this packet is dropped; the entry and the packets before
    // it keep waiting.
    if (mr_unres_enqueue(found, skb, dev))
        return 0;
    g.unlock();
    kfree_skb(skb);
    return -ENOBUFS;
}

void ipmr_unres_expire(wheel_timer* t) { mr_unres_expire(t); }

// ---- the control socket ----

int ipmr_control_sock_start(mr_table* mrt, sock* sk)
{
    // A table has at most one control socket. The routing netlink lock covers both the test and
    // the assignment.
    if (rcu_dereference_protected(mrt->mroute_sk))
        return -EADDRINUSE;
    rcu_assign_pointer(mrt->mroute_sk, sk);
    mc_forwarding_change(mrt->net, mrt->net->ipv4.conf_all, NETCONF_INDEX_ALL, 1);
    return 0;
}

// The hook given to the router-alert chain; it runs when the control socket leaves that chain. It
// takes the routing netlink lock itself, so no caller may hold it.
void ipmr_control_sock_destroyed(sock* sk)
{
    net_namespace* net = sock_net(sk);
    if (!tables_ready(net))
        return;
    rtnl_lock();
    // Tables are matched by their socket pointer rather than by the socket's table id, so the one
    // it controls is found in either case.
    for (mr_table* mrt : list_entries(&net->ipv4.mr_tables, &mr_table::list)) {
        if (mrt->mroute_sk != sk)
            continue;
        mc_forwarding_change(net, net->ipv4.conf_all, NETCONF_INDEX_ALL, -1);
        // The pointer is cleared before the flush, so an upcall made from here on finds no socket
        // and fails with -EINVAL.
        rcu_assign_pointer(mrt->mroute_sk, static_cast<sock*>(nullptr));
        // The static kinds are left out: slots and entries added by others outlive the daemon.
        // Packets still waiting for an answer are dropped with the routes.
        ipmr_flush(mrt, MR_FLUSH_VIFS | MR_FLUSH_ROUTES);
    }
    rtnl_unlock();
}

namespace {

// The length must match exactly: a longer option is refused just like a shorter one. Returns 0,
// -EINVAL for the length or -EFAULT for the copy.
template <typename T>
int copy_request(T* out, const char __user* optval, unsigned optlen)
{
    if (optlen != sizeof(T))
        return -EINVAL;
    return user_copy_in(out, optval, sizeof(T)) ? -EFAULT : 0;
}

// Runs with the routing netlink lock held and an existing table. A caller that is not the control
// socket needs CAP_NET_ADMIN, and what it adds is marked static through the is_control argument.
int ipmr_setopt_locked(sock* sk, mr_table* mrt, int optname, char __user* optval, unsigned optlen)
{
    net_namespace* net = sock_net(sk);
    bool is_control = rcu_dereference_protected(mrt->mroute_sk) == sk;
    if (optname != MROUTE_OPT_START && !is_control && !ns_capable(net->user_ns, CAP_NET_ADMIN))
        return -EACCES;
    switch (optname) {
    case MROUTE_OPT_START: {
        if (optlen != sizeof(int))
            return -EINVAL;
        // Tested before joining the router-alert chain, so a socket that comes second is not left
        // on it. The lock is held throughout, so the same test in ipmr_control_sock_start cannot
        // fail afterwards.
        if (rcu_dereference_protected(mrt->mroute_sk))
            return -EADDRINUSE;
        // The hook is in place before the table points to the socket, so there is no moment at
        // which the socket could go away and leave the pointer behind.
        if (int err = ip_router_alert_control(sk, true, ipmr_control_sock_destroyed))
            return err;
        return ipmr_control_sock_start(mrt, sk);
    }
    case MROUTE_OPT_ADD_VIF:
    case MROUTE_OPT_DEL_VIF: {
        ipmr_vif_request req;
        if (int err = copy_request(&req, optval, optlen))
            return err;
        if (req.vif_index >= MAXVIFS)
            return -ENFILE;
        if (optname == MROUTE_OPT_ADD_VIF)
            return ipmr_vif_add(net, mrt, &req, is_control);
        return ipmr_vif_delete(mrt, req.vif_index, false, nullptr);
    }
    case MROUTE_OPT_ADD_ROUTE:
    case MROUTE_OPT_DEL_ROUTE:
    case MROUTE_OPT_ADD_PROXY_ROUTE:
    case MROUTE_OPT_DEL_PROXY_ROUTE: {
        ipmr_route_request req;
        if (int err = copy_request(&req, optval, optlen))
            return err;
        bool proxy = optname == MROUTE_OPT_ADD_PROXY_ROUTE || optname == MROUTE_OPT_DEL_PROXY_ROUTE;
        // Only the proxy forms tell entries apart by parent; for the plain forms -1 makes the
        // lookup ignore it.
        int parent = proxy ? req.parent : -1;
        if (optname == MROUTE_OPT_DEL_ROUTE || optname == MROUTE_OPT_DEL_PROXY_ROUTE)
            return ipmr_route_delete(mrt, &req, parent);
        return ipmr_route_add(net, mrt, &req, is_control, parent);
    }
    case MROUTE_OPT_ASSERT: {
        int v;
        if (int err = copy_request(&v, optval, optlen))
            return err;
        mrt->mroute_do_assert = v != 0;
        return 0;
    }
    case MROUTE_OPT_TABLE: {
        u32 id;
        if (int err = copy_request(&id, optval, optlen))
            return err;
        // The control socket may not move: its later options would go to the new table while the
        // old one still named it as its daemon.
        if (is_control)
            return -EBUSY;
        mr_table* t = ipmr_table_get_or_create(net, id);
        if (IS_ERR(t))
            return int(PTR_ERR(t));
        // Stored only after the table was found or made, so a failed request leaves the socket on
        // its former table.
        sock_table_id(sk) = id;
        return 0;
    }
    case MROUTE_OPT_FLUSH: {
        u32 flags;
        if (int err = copy_request(&flags, optval, optlen))
            return err;
        ipmr_flush(mrt, flags);
        return 0;
    }
    default:
        return -ENOPROTOOPT;
    }
}

}  // namespace

int ipmr_sock_setopt(sock* sk, int optname, char __user* optval, unsigned optlen)
{
    if (!is_mroute_socket(sk))
        return -EOPNOTSUPP;
    rtnl_lock();
    mr_table* mrt = sock_table(sk);
    if (!mrt) {
        rtnl_unlock();
        return -ENOENT;
    }
    if (optname == MROUTE_OPT_STOP) {
        // Ownership is read under the lock, which is then released before the chain is left.
        bool is_control = rcu_dereference_protected(mrt->mroute_sk) == sk;
        rtnl_unlock();
        if (!is_control)
            return -EACCES;
        // Leaving the router-alert chain runs the destructor hook, which takes the lock itself.
        return ip_router_alert_control(sk, false, nullptr);
    }
    int err = ipmr_setopt_locked(sk, mrt, optname, optval, optlen);
    rtnl_unlock();
    return err;
}

int ipmr_sock_getopt(sock* sk, int optname, char __user* optval, int __user* optlen)
{
    if (!is_mroute_socket(sk))
        return -EOPNOTSUPP;
    mr_table* mrt = sock_table(sk);
    if (!mrt)
        return -ENOENT;
    u32 val;
    switch (optname) {
    case MROUTE_OPT_VERSION:
        val = MROUTE_VERSION;
        break;
    case MROUTE_OPT_ASSERT:
        val = mrt->mroute_do_assert;
        break;
    default:
        return -ENOPROTOOPT;
    }
    // A negative length is not refused here: it counts as a large unsigned value, so the full four
    // bytes are copied.
    return mr_getopt_value(val, optval, optlen, false);
}

// Unknown commands return -ENOIOCTLCMD before the table is looked up, so the caller can try other
// handlers.
int ipmr_counters_ioctl(sock* sk, int cmd, void __user* arg)
{
    if (unsigned(cmd) != MROUTE_IOC_VIF_COUNTERS && unsigned(cmd) != MROUTE_IOC_SG_COUNTERS)
        return -ENOIOCTLCMD;
    mr_table* mrt = sock_table(sk);
    if (!mrt)
        return -ENOENT;
    if (unsigned(cmd) == MROUTE_IOC_VIF_COUNTERS)
        return mr_vif_counters_ioctl(mrt, arg);
    ipmr_sg_counters_request sr;
    if (user_copy_in(&sr, arg, sizeof(sr)))
        return -EFAULT;
    // The read section keeps the entry from being freed while its counters are read. It ends
    // before the copy to user space, which may fault and sleep.
    rcu_read_lock();
    mr_mfc* c = ipmr_find_entry(mrt, sr.source, sr.group, -1);
    if (!c) {
        rcu_read_unlock();
        return -EADDRNOTAVAIL;
    }
    // The request is also the answer: the addresses stay as given, and the counters are filled in
    // before the whole structure is written back.
    sr.packets = c->mfc_un.res.pkt;
    sr.bytes = c->mfc_un.res.bytes;
    sr.wrong_if = c->mfc_un.res.wrong_if;
    rcu_read_unlock();
    return user_copy_out(arg, &sr, sizeof(sr)) ? -EFAULT : 0;
}

// ---- /proc/net ----

// Both listings read the default table under RCU; the interface listing also holds the
// interface lock from start to stop, the entry listing the unresolved-queue lock while its
// cursor is in that queue.

namespace {

// Position 0 is the header line and position n the slot with index n - 1 among those in use.
void* ipmr_vif_seq_start(seq_file* seq, s64* pos)
{
    auto* it = static_cast<mr_vif_cursor*>(seq->private_);
    rcu_read_lock();
    it->mrt = ipmr_table_get(it->net, RT_TABLE_MROUTE_DEFAULT);
    // The interface lock is not yet taken here. A null table tells ipmr_vif_seq_stop that it has
    // only the read section to end.
    if (!it->mrt)
        return ERR_PTR(-ENOENT);
    spin_lock_bh(&ipmr_mrt_lock);
    return *pos ? mr_vif_seq_idx(it->net, it, *pos - 1) : SEQ_HEADER_TOKEN;
}

void ipmr_vif_seq_stop(seq_file* seq, void*)
{
    auto* it = static_cast<mr_vif_cursor*>(seq->private_);
    if (it->mrt)
        spin_unlock_bh(&ipmr_mrt_lock);
    rcu_read_unlock();
}

int ipmr_vif_seq_show(seq_file* m, void* v)
{
    if (v == SEQ_HEADER_TOKEN) {
        seq_puts(m, "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags Local    Remote\n");
        return 0;
    }
    const mr_table* mrt = static_cast<mr_vif_cursor*>(m->private_)->mrt;
    const auto* vif = static_cast<const vif_device*>(v);
    // The slot number is not stored in the slot; it is the distance from the start of the table's
    // array.
    seq_printf(m, "%2td %-10s %8ld %7ld  %8ld %7ld %05X %08X %08X\n", vif - mrt->vif_table,
               vif->dev ? vif->dev->name : "none", long(vif->bytes_in), long(vif->pkt_in), long(vif->bytes_out),
               long(vif->pkt_out), unsigned(vif->flags), vif->local, vif->remote);
    return 0;
}

void* ipmr_mfc_seq_start(seq_file* seq, s64* pos)
{
    auto* it = static_cast<mr_mfc_cursor*>(seq->private_);
    rcu_read_lock();
    // Cleared before the table lookup, so that after a failed start mr_mfc_seq_stop does not
    // release a lock that was never taken.
    it->cache = nullptr;
    it->lock = &ipmr_unres_lock;
    it->mrt = ipmr_table_get(it->net, RT_TABLE_MROUTE_DEFAULT);
    if (!it->mrt)
        return ERR_PTR(-ENOENT);
    return *pos ? mr_mfc_seq_idx(it->net, it, *pos - 1) : SEQ_HEADER_TOKEN;
}

void ipmr_mfc_seq_stop(seq_file* seq, void* v)
{
    // This releases the unresolved-queue lock if the listing stopped inside that queue, and must
    // run before the read section ends.
    mr_mfc_seq_stop(seq, v);
    rcu_read_unlock();
}

int ipmr_mfc_seq_show(seq_file* m, void* v)
{
    if (v == SEQ_HEADER_TOKEN) {
        seq_puts(m, "Group    Origin   Iif     Pkts    Bytes    Wrong Oifs\n");
        return 0;
    }
    const auto* it = static_cast<mr_mfc_cursor*>(m->private_);
    auto* c = static_cast<mr_mfc*>(v);
    const ipmr_mfc* ic = to_ipmr(c);
    seq_printf(m, "%08X %08X %-3hd", ic->mfc_mcastgrp, ic->mfc_origin, short(c->parent));
    // An entry waiting for resolution has no counters or outputs, so zeros are printed and its
    // resolved fields are not read.
    if (it->cache == &it->mrt->mfc_unres_queue)
        seq_printf(m, " %8lu %8lu %8lu\n", 0ul, 0ul, 0ul);
    else
        mr_mfc_proc_counters(m, it->mrt, c);
    return 0;
}

}  // namespace

const seq_operations ipmr_vif_seq_ops = {
    .start = ipmr_vif_seq_start,
    .stop = ipmr_vif_seq_stop,
    .next = mr_vif_seq_next,
    .show = ipmr_vif_seq_show,
};

const seq_operations ipmr_mfc_seq_ops = {
    .start = ipmr_mfc_seq_start,
    .stop = ipmr_mfc_seq_stop,
    .next = mr_mfc_seq_next,
    .show = ipmr_mfc_seq_show,
};

// ---- namespaces and start-up ----

namespace {

// The notifier's sequence: interface and entry events, and the family's rule changes.
unsigned ipmr_seq_read(net_namespace* net)
{
    // mr_vif_notify and mr_mfc_notify step the first part. The sum moves when either part does, so
    // a listener can tell that something changed during its dump.
    return net->ipv4.ipmr_seq + fib_rules_seq_read(net, RTNL_FAMILY_IPMR);
}

int ipmr_rules_dump(net_namespace* net, notifier_block* nb) { return fib_rules_dump(net, nb, RTNL_FAMILY_IPMR); }

// A listener that registers hears the rules, then every slot and resolved entry of every table.
int ipmr_notifier_dump(net_namespace* net, notifier_block* nb)
{
    return mr_dump(net, nb, RTNL_FAMILY_IPMR, ipmr_rules_dump, ipmr_table_next, &ipmr_mrt_lock);
}

const fib_notifier_ops ipmr_notifier_ops_template = {
    .family = RTNL_FAMILY_IPMR,
    .link = {},
    .fib_seq_read = ipmr_seq_read,
    .fib_dump = ipmr_notifier_dump,
    .owner = nullptr,
    .rcu = {},
};

}  // namespace

// Set up in the order that others depend on: notifier operations, rules, table list with the
// default table, default rule, then the /proc files. The undo part runs for a failure at any later
// step and tests what exists.
int ipmr_namespace_init(net_namespace* net)
{
    net->ipv4.ipmr_seq = 0;
    fib_notifier_ops* nops = fib_notifier_ops_register(&ipmr_notifier_ops_template, net);
    if (IS_ERR(nops))
        return int(PTR_ERR(nops));
    net->ipv4.ipmr_notifier_ops = nops;
    rtnl_lock();
    fib_rule_family_ops* rops = fib_rules_register(ipmr_rules_template(), net);
    int err = IS_ERR(rops) ? int(PTR_ERR(rops)) : 0;
    mr_table* mrt = nullptr;
    if (!err) {
        // From here on tables_ready is true, which ipmr_table_get_or_create requires.
        list_init(&net->ipv4.mr_tables);
        mrt = ipmr_table_get_or_create(net, RT_TABLE_MROUTE_DEFAULT);
        err = IS_ERR(mrt) ? int(PTR_ERR(mrt)) : 0;
        // The error pointer becomes null, so the undo part can tell by a plain test whether there
        // is a table to free.
        if (err)
            mrt = nullptr;
    }
    if (!err)
        err = fib_default_rule_add(rops, 0x7fff, RT_TABLE_MROUTE_DEFAULT, 0);
    rtnl_unlock();
    if (!err && net->proc_net) {
        if (!proc_create_net_data("ip_mr_vif", 0444, net->proc_net, &ipmr_vif_seq_ops, sizeof(mr_vif_cursor),
                                  nullptr)) {
            err = -ENOMEM;
        } else if (!proc_create_net_data("ip_mr_cache", 0444, net->proc_net, &ipmr_mfc_seq_ops,
                                         sizeof(mr_mfc_cursor), nullptr)) {
            // The first file is removed here, because the common undo part does not touch /proc.
            remove_proc_entry("ip_mr_vif", net->proc_net);
            err = -ENOMEM;
        }
    }
    if (!err) {
        net->ipv4.ipmr_rules_ops = rops;
        return 0;
    }
    // Undone in reverse order.
    rtnl_lock();
    if (mrt)
        ipmr_table_free(mrt);
    if (!IS_ERR(rops))
        fib_rules_unregister(rops);
    rtnl_unlock();
    // The table list counts as absent again, so lookups and ipmr_namespace_exit return early for
    // this namespace.
    net->ipv4.mr_tables.next = nullptr;
    net->ipv4.ipmr_rules_ops = nullptr;
    fib_notifier_ops_unregister(nops);
    return err;
}

void ipmr_namespace_exit(net_namespace* net)
{
    if (!tables_ready(net))
        return;
    // The listings go before the tables that they walk.
    if (net->proc_net) {
        remove_proc_entry("ip_mr_cache", net->proc_net);
        remove_proc_entry("ip_mr_vif", net->proc_net);
    }
    fib_notifier_ops_unregister(net->ipv4.ipmr_notifier_ops);
    rtnl_lock();
    // The loop must fetch the next table in advance, because the body frees the current one.
    for (mr_table* mrt : list_entries_safe(&net->ipv4.mr_tables, &mr_table::list))
        ipmr_table_free(mrt);
    if (net->ipv4.ipmr_rules_ops)
        fib_rules_unregister(net->ipv4.ipmr_rules_ops);
    net->ipv4.ipmr_rules_ops = nullptr;
    rtnl_unlock();
    rcu_barrier();  // the entries' grace periods end before the namespace goes
    net->ipv4.mr_tables.next = nullptr;
}

namespace {

// A device that goes away leaves every slot it held, in every table of its namespace.
int ipmr_netdev_event(notifier_block*, unsigned long event, void* ptr)
{
    // Other events leave the slots alone; a device that is merely down keeps its place.
    if (event != NETDEV_UNREGISTER)
        return NOTIFY_DONE;
    net_device* dev = netdev_event_dev(ptr);
    net_namespace* net = netdev_namespace(dev);
    if (!tables_ready(net))
        return NOTIFY_DONE;
    // mr_vif_device_gone removes slots but no table, so the plain iteration is enough.
    for (mr_table* mrt : list_entries(&net->ipv4.mr_tables, &mr_table::list))
        mr_vif_device_gone(mrt, dev);
    return NOTIFY_DONE;
}

notifier_block ipmr_notifier = {.notifier_call = ipmr_netdev_event};

pernet_ops ipmr_net_ops = {
    .init = ipmr_namespace_init,
    .exit = ipmr_namespace_exit,
};

}  // namespace

// The cache and both locks must be ready before the namespace operations are registered, because
// registering runs ipmr_namespace_init, which allocates a table and makes it reachable.
int ip_mr_init()
{
    mrt_cachep = kmem_cache_create("ip_mrt_cache", sizeof(ipmr_mfc), 0, SLAB_HWCACHE_ALIGN, nullptr);
    if (!mrt_cachep)
        return -ENOMEM;
    spin_lock_init(&ipmr_mrt_lock);
    spin_lock_init(&ipmr_unres_lock);
    if (int err = register_pernet_subsys(&ipmr_net_ops))
        return err;
    if (int err = register_netdevice_notifier(&ipmr_notifier)) {
        // Undoes the namespace set-up, so no tables remain without the notifier that clears their
        // slots when a device goes.
        unregister_pernet_subsys(&ipmr_net_ops);
        return err;
    }
    ipmr_netlink_register();
    return 0;
}

}  // namespace varnu
