// IPv6 multicast routing, the control side: the namespace's single table (id 254) driven by a
// daemon through a raw ICMPv6 control socket, its interface slots (named by device index), the
// forwarding cache with the unresolved queue, its upcalls and expiry, the counter ioctls, the
// /proc listings, the FIB notifier operations and start-up. Forwarding is ip6mr_forward.cpp,
// route netlink ip6mr_netlink.cpp; the table, slot and entry records with their lookups and
// most of their handling are the multicast core's (net/mroute_base.h), shared with IPv4.
//
// Lock order: the routing netlink lock, then the interface lock, then the unresolved-queue
// lock, both spinlocks with bottom halves off.
#include <net/ip6mr.h>

#include <net/addrconf.h>
#include <net/af_netlink.h>
#include <net/dst.h>
#include <net/fib_requests.h>
#include <net/if_inet6.h>
#include <net/ip6_output.h>
#include <net/ip6_route.h>
#include <net/ip_fib.h>
#include <net/ip_output.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <uapi/varnu/capability.h>
#include <uapi/varnu/if_addr.h>
#include <uapi/varnu/in_route.h>
#include <uapi/varnu/netfilter.h>
#include <uapi/varnu/rtnetlink.h>
#include <varnu/capability.h>
#include <varnu/err.h>
#include <varnu/inet_utils.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/lock_guard.h>
#include <varnu/netdevice.h>
#include <varnu/netfilter.h>
#include <varnu/notifier.h>
#include <varnu/printk.h>
#include <varnu/proc_fs.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

#include "ip6mr_private.h"

namespace varnu {

// Both locks are file-level objects, so all namespaces share them. This one covers a slot's device
// pointer, maxvif, the control socket pointer and changes to a live entry's parent and thresholds;
// ip6mr_unres_lock covers the unresolved queue, its length and the packets waiting on it.
spinlock ip6mr_mrt_lock;
spinlock ip6mr_unres_lock;

static_assert(sizeof(mr6_sockaddr) == 28);
static_assert(sizeof(ip6mr_mif_request) == 12);
static_assert(sizeof(ip6mr_route_request) == 92);
// A route request is two 28-byte socket addresses (origin at 0, group at 28), the parent at 56 and
// the interface set at 60. The set fills the remaining 32 bytes, 92 in total. User space lays out
// the same bytes, so a moved field would be misread.
static_assert(offsetof(ip6mr_route_request, group) == 28 && offsetof(ip6mr_route_request, parent) == 56 &&
              offsetof(ip6mr_route_request, ifset) == 60);
static_assert(sizeof(ip6mr_sg_counters_request) == 68);
static_assert(sizeof(ip6mr_upcall_msg) == 40);
// An entry is the shared record plus two 16-byte addresses. Those 32 bytes are also the key_len in
// ip6mr_family_ops, so the two must change together.
static_assert(sizeof(ip6mr_mfc) == sizeof(mr_mfc) + 32);

namespace {

kmem_cache* mrt6_cachep;  // "ip6_mrt_cache"

constexpr u16 SOCK_TYPE_RAW = 3;
constexpr u8 PROTO_ICMPV6 = 58;
constexpr u16 MIF_USE_LINK_MASK = 0x1;

const u8 ip6mr_any_key[32] = {};

// Both tests are needed: on a raw socket sk_num holds the protocol number, while on other sockets
// it is the local port, which can be 58 as well.
bool is_mroute6_socket(const sock* sk) { return sk->sk_type == SOCK_TYPE_RAW && sk->sk_num == PROTO_ICMPV6; }

// mc_forwarding is a counter, not a flag. Each slot adds one to its device's settings and the
// control socket adds one to conf_all, so a device holding two slots counts 2 and still shows
// forwarding after one is deleted. Each +1 needs its matching -1.
void mc_forwarding_change(net_namespace* net, ipv6_dev_settings* conf, int ifindex, int delta)
{
    conf->mc_forwarding += delta;
    inet6_netconf_notify(net, RTM_NETCONF_NEW, NETCONF_ATTR_MC_FORWARDING, ifindex, conf);
}

// ---- entries ----

void ip6mr_cache_free_rcu(rcu_head* head)
{
    mr_mfc* c = container_of(head, &mr_mfc::rcu);
    // The slab object is the whole ip6mr_mfc, so the pointer to the embedded shared record is
    // turned back into the containing entry before it is freed.
    kmem_cache_free(mrt6_cachep, to_ip6mr(c));
}

// The entry comes back zeroed, with its free callback set so that code holding just the shared
// mr_mfc can release it to the right cache. The caller then fills either the resolved or the
// unresolved arm of mfc_un. Returns null when memory is short.
ip6mr_mfc* ip6mr_cache_alloc(gfp_t gfp)
{
    ip6mr_mfc* c = static_cast<ip6mr_mfc*>(kmem_cache_zalloc(mrt6_cachep, gfp));
    if (c)
        c->common.free = ip6mr_cache_free_rcu;
    return c;
}

// Queued route queries answered with -ETIMEDOUT, packets dropped, the entry freed after a
// grace period. The queue's lock is held.
void ip6mr_unres_destroy(mr_table* mrt, mr_mfc* c)
{
    // Pairs with the increment in ip6mr_cache_queue_unresolved. ip6mr_route_add takes an entry off
    // the queue without calling this function, so it does its own decrement.
    atomic_dec(&mrt->cache_resolve_queue_len);
    while (skbuff* skb = skb_dequeue(&c->mfc_un.unres.pending)) {
        if (ip6mr_is_query(skb))
            ip6mr_query_answer(mrt->net, mrt, skb, nullptr, -ETIMEDOUT);
        else
            kfree_skb(skb);
    }
    call_rcu(&c->rcu, c->free);
}

// Hands out the address of the counter that ip6mr_seq_read reports to the FIB notifier.
u32* ip6mr_seq_of(net_namespace* net) { return &net->ipv6.ip6mr_seq; }

// The shared core reaches the IPv6 side through this table: the key size, the two locks, and the
// callbacks for deleting a slot, announcing a route and emptying an unresolved entry.
const mr_table_family_ops ip6mr_family_ops = {
    .key_len = 32,
    .any_key = ip6mr_any_key,
    .family = RTNL_FAMILY_IP6MR,
    .mrt_lock = &ip6mr_mrt_lock,
    .unres_lock = &ip6mr_unres_lock,
    .seq = ip6mr_seq_of,
    .vif_delete = ip6mr_mif_delete,
    .route_event = ip6mr_route_event,
    .unres_destroy = ip6mr_unres_destroy,
};

}  // namespace

// Null before ip6mr_namespace_init has stored the table and after ip6mr_namespace_exit has cleared
// it, so callers test the result.
mr_table* ip6mr_table_get(net_namespace* net) { return net->ipv6.mrt6; }

// An iterator over a single table: null as the previous table yields it, and any other value ends
// the walk.
mr_table* ip6mr_table_next(net_namespace* net, mr_table* mrt) { return mrt ? nullptr : net->ipv6.mrt6; }

// ---- slots ----

int ip6mr_mif_add(net_namespace* net, mr_table* mrt, const ip6mr_mif_request* req, bool mrtsock)
{
    int mifi = req->mif_index;
    // The index is also the position in vif_table, so it is checked before the slot's address is
    // formed.
    if (mifi >= MAXVIFS)
        return -ENFILE;
    vif_device* v = &mrt->vif_table[mifi];
    if (vif_exists(mrt, mifi))
        return -EADDRINUSE;
    if (req->flags != 0)
        return -EINVAL;
    // The reference taken here belongs to the slot from now on and is dropped by ip6mr_mif_delete.
    // The one later step that can fail, dev_set_allmulti, gives it back itself.
    net_device* dev = dev_get_by_index(net, req->ifindex);
    if (!dev)
        return -EADDRNOTAVAIL;
    // A multicast router must receive groups that the host has not joined, so the device is put in
    // all-multicast mode. The setting is counted, and ip6mr_mif_delete takes this one back.
    if (int err = dev_set_allmulti(dev, 1)) {
        dev_ref_put(dev);
        return err;
    }
    if (inet6_dev* idev = in6_dev_of(dev))
        mc_forwarding_change(net, &idev->conf, dev->ifindex, 1);

    // A slot added by a socket other than the control socket is marked static. The flush in
    // ip6mr_control_sock_close does not ask for static slots, so the mark sets apart what the
    // daemon owns from what an administrator configured.
    vif_device_init(v, dev, req->rate_limit, req->threshold, u16(mrtsock ? 0 : VIF_FLAG_STATIC), MIF_USE_LINK_MASK);
    v->dev_parent_id_len = 0;
    v->local = v->remote = 0;
    {
        ip6mr_bh_guard g(&ip6mr_mrt_lock);
        WRITE_ONCE(v->dev, dev);
        // maxvif is one more than the highest index in use, the bound for walks over the slots.
        // Adding index 4 to an empty table makes it 5; adding index 2 afterwards leaves it at 5.
        if (mifi + 1 > mrt->maxvif)
            WRITE_ONCE(mrt->maxvif, mifi + 1);
    }
    mr_vif_notify(net, FIB_EVENT_VIF_ADD, mrt, mifi);
    return 0;
}

// Undoes ip6mr_mif_add, both for the socket option and as the core's vif_delete callback. The list
// argument is unused, as there are no devices to queue for unregistering.
int ip6mr_mif_delete(mr_table* mrt, int mifi, bool notify_gone, list_head*)
{
    if (mifi < 0 || mifi >= mrt->maxvif)
        return -EADDRNOTAVAIL;
    // Once the slot is unlinked, its device reference is this function's to drop. Null means that
    // the slot was already empty, which gets the same error as an index out of range.
    net_device* dev = mr_vif_unlink(mrt, mifi);
    if (!dev)
        return -EADDRNOTAVAIL;
    (void)dev_set_allmulti(dev, -1);
    if (inet6_dev* idev = in6_dev_of(dev))
        mc_forwarding_change(mrt->net, &idev->conf, dev->ifindex, -1);
    (void)notify_gone;  // no slot owns its device: there are no tunnel or register interfaces
    // Comes last because the settings and the ifindex are read from dev above.
    dev_ref_put(dev);
    return 0;
}

// ---- entries ----

int ip6mr_route_add(net_namespace* net, mr_table* mrt, const ip6mr_route_request* req, bool mrtsock, int parent)
{
    if (req->parent >= MAXVIFS)
        return -ENFILE;
    u8 ttls[MAXVIFS];
    // Turns the interface bitmap into hop-limit thresholds: a chosen slot gets 1, any other gets
    // MFC_TTL_NONE. With bits[0] equal to 0x5, slots 0 and 2 get 1. Just the first word of the set
    // is read.
    for (int i = 0; i < MAXVIFS; i++)
        ttls[i] = (req->ifset.bits[0] >> i) & 1 ? 1 : MFC_TTL_NONE;
    in6_addr origin, group;
    memcpy(&origin, req->origin.addr, 16);
    memcpy(&group, req->group.addr, 16);

    // An entry that already exists is changed in place, so it keeps its place in the hash and its
    // counters. The lock keeps the forwarding path, which runs under it, from seeing the new
    // parent with the old thresholds.
    if (mr_mfc* c = ip6mr_find_entry(mrt, &origin, &group, parent)) {
        ip6mr_bh_guard g(&ip6mr_mrt_lock);
        c->parent = req->parent;
        mr_set_thresholds(mrt, c, ttls);
        // The flag is set here but not cleared: when the control socket updates a static entry,
        // the entry stays static.
        if (!mrtsock)
            c->flags |= MFC_FLAG_STATIC;
        // The lock is dropped before the listeners are told; the caller's routing netlink lock
        // still keeps other configuration changes out.
        g.unlock();
        mr_mfc_notify(net, FIB_EVENT_ENTRY_REPLACE, mrt, c);
        ip6mr_route_event(mrt, c, RTM_NEWROUTE);
        return 0;
    }
    // A new entry needs a multicast group or the unspecified address, which stands for a wildcard
    // group.
    if (!ipv6_addr_any(&group) && !ipv6_addr_is_multicast(&group))
        return -EINVAL;
    ip6mr_mfc* c = ip6mr_cache_alloc(GFP_KERNEL);
    if (!c)
        return -ENOMEM;
    // Backdated to one tick more than the assert interval, so a new entry counts as having waited
    // long enough for its first assert. jiffies is unsigned, so the subtraction may wrap soon
    // after boot without changing that difference.
    c->common.mfc_un.res.last_assert = jiffies - IP6MR_ASSERT_INTERVAL - 1;
    // One past the last valid index, meaning that no output slot is known until mr_set_thresholds
    // has run.
    c->common.mfc_un.res.minvif = MAXVIFS;
    refcount_set(&c->common.mfc_un.res.refcount, 1);
    c->mf6c_origin = origin;
    c->mf6c_mcastgrp = group;
    c->common.parent = req->parent;
    mr_set_thresholds(mrt, &c->common, ttls);
    if (!mrtsock)
        c->common.flags |= MFC_FLAG_STATIC;
    // Lookups may run under RCU without a lock, so the entry is complete before it is linked. The
    // addresses must be set first in any case, as the bucket is computed from the key.
    hlist_push_front_rcu(&c->common.hash_link, mr_mfc_bucket(mrt, mr_mfc_key(&c->common)));
    list_push_back_rcu(&c->common.list, &mrt->mfc_cache_list);

    // A flow that was waiting for this entry leaves the unresolved queue.
    mr_mfc* uc = nullptr;
    {
        // The new entry is already visible, so lookups from here on find it, and the queue is
        // searched for packets that came earlier.
        ip6mr_bh_guard g(&ip6mr_unres_lock);
        for (mr_mfc* u : list_entries(&mrt->mfc_unres_queue, &mr_mfc::list)) {
            ip6mr_mfc* iu = to_ip6mr(u);
            if (ipv6_addr_equal(&iu->mf6c_origin, &origin) && ipv6_addr_equal(&iu->mf6c_mcastgrp, &group)) {
                // Unlinking under the lock makes this function the sole owner of the waiting
                // entry, so its packets can be sent after the lock is dropped. One match is
                // enough, because ip6mr_cache_queue_unresolved searches the queue before it adds a
                // flow.
                list_unlink(&u->list);
                atomic_dec(&mrt->cache_resolve_queue_len);
                uc = u;
                break;
            }
        }
        // With nothing left waiting, there is nothing for the expiry timer to do.
        if (list_empty(&mrt->mfc_unres_queue))
            del_timer(&mrt->ipmr_expire_timer);
    }
    if (uc) {
        // Its packets leave in arrival order, its route queries answered with the new entry.
        while (skbuff* skb = skb_dequeue(&uc->mfc_un.unres.pending)) {
            // Route queries wait in the same queue as packets. They carry no traffic and must be
            // answered, not forwarded.
            if (ip6mr_is_query(skb)) {
                ip6mr_query_answer(net, mrt, skb, &c->common, 0);
                continue;
            }
            // Forwarding runs under the interface lock with bottom halves off. It is taken anew
            // for each packet, so a long queue does not hold it throughout, and after the
            // unresolved-queue lock is released, in keeping with the lock order.
            ip6mr_bh_guard g(&ip6mr_mrt_lock);
            ip6mr_forward(net, mrt, skb->dev, skb, &c->common);
        }
        // The waiting entry is not turned into the resolved one: the two states share a union, and
        // the new entry was allocated separately. The old one goes once current RCU readers are
        // done.
        call_rcu(&uc->rcu, uc->free);
    }
    mr_mfc_notify(net, FIB_EVENT_ENTRY_ADD, mrt, &c->common);
    ip6mr_route_event(mrt, &c->common, RTM_NEWROUTE);
    return 0;
}

int ip6mr_route_delete(mr_table* mrt, const ip6mr_route_request* req, int parent)
{
    in6_addr origin, group;
    memcpy(&origin, req->origin.addr, 16);
    memcpy(&group, req->group.addr, 16);
    mr_mfc* c = ip6mr_find_entry(mrt, &origin, &group, parent);
    if (!c)
        return -ENOENT;
    // The core does the removal. Nothing here may use c afterwards.
    mr_mfc_unlink(mrt, c);
    return 0;
}

void ip6mr_flush(mr_table* mrt, u32 flags) { mr_flush(mrt, flags); }

// ---- upcalls and the unresolved queue ----

int ip6mr_upcall(mr_table* mrt, skbuff* pkt, int mifi, int assert_type)
{
    const ipv6_hdr* h = ipv6_hdr_of(pkt);
    // The daemon gets a made-up packet: a copy of the original IPv6 header (40 bytes) followed by
    // the upcall message (40 bytes), 80 in all. The allocation must not sleep, because
    // ip6mr_cache_queue_unresolved calls this with a spinlock held. The original packet remains
    // the caller's to queue or free.
    skbuff* skb = alloc_skb(sizeof(ipv6_hdr) + sizeof(ip6mr_upcall_msg), GFP_ATOMIC);
    if (!skb)
        return -ENOBUFS;
    // The message is built locally and no checksum is computed for it, so the receive path is told
    // not to verify one.
    skb->hdr.ip_summed = CSUM_UNNECESSARY;
    // Set while the buffer is still empty, so the network header is where the next skb_put writes;
    // the transport header follows 40 bytes later.
    skb_reset_network_header(skb);
    memcpy(skb_put(skb, sizeof(ipv6_hdr)), h, sizeof(ipv6_hdr));
    skb_set_transport_header(skb, int(sizeof(ipv6_hdr)));
    // Value-initialised, so fields not set below reach the daemon as zero and not as stale stack
    // contents.
    ip6mr_upcall_msg msg{};
    msg.type = u8(assert_type);
    msg.mif_index = u16(mifi);
    memcpy(msg.source, &h->saddr, 16);
    memcpy(msg.group, &h->daddr, 16);
    memcpy(skb_put(skb, sizeof(msg)), &msg, sizeof(msg));
    return mr_upcall_deliver(mrt, pkt, skb, ip6mr_cache_report, "mroute6: pending queue full, dropping entries\n");
}

namespace {

// Every new unresolved entry runs the expiry scan at once, which also re-arms the timer for
// the soonest entry; the queue's lock is held.
void ip6mr_unres_scan(mr_table* mrt) { mr_unres_scan(mrt); }

}  // namespace

// Takes over skb whatever the outcome: it is either queued on the flow's entry or freed here. Just
// the packet that creates an entry causes an upcall; later ones for the same source and group join
// the entry that is waiting.
int ip6mr_cache_queue_unresolved(mr_table* mrt, int mifi, skbuff* skb, net_device* dev)
{
    const ipv6_hdr* h = ipv6_hdr_of(skb);
    // Held from the search through the insertion, so two packets of one new flow cannot both find
    // nothing and create two entries.
    ip6mr_bh_guard g(&ip6mr_unres_lock);
    mr_mfc* found = nullptr;
    for (mr_mfc* u : list_entries(&mrt->mfc_unres_queue, &mr_mfc::list)) {
        ip6mr_mfc* iu = to_ip6mr(u);
        if (ipv6_addr_equal(&iu->mf6c_mcastgrp, &h->daddr) && ipv6_addr_equal(&iu->mf6c_origin, &h->saddr)) {
            found = u;
            break;
        }
    }
    if (!found) {
        ip6mr_mfc* c = nullptr;
        // A full queue and a failed allocation both leave c null and end in -ENOBUFS. The cap
        // bounds the memory that a stream of packets with ever new addresses can tie up.
        if (atomic_read(&mrt->cache_resolve_queue_len) < IP6MR_UNRES_ENTRIES_MAX)
            c = ip6mr_cache_alloc(GFP_ATOMIC);
        if (!c) {
            g.unlock();
            kfree_skb(skb);
            return -ENOBUFS;
        }
        skb_list_init(&c->common.mfc_un.unres.pending);
        c->common.mfc_un.unres.expires = jiffies + IP6MR_UNRES_LIFETIME;
        c->common.parent = MFC_PARENT_NONE;
        c->mf6c_origin = h->saddr;
        c->mf6c_mcastgrp = h->daddr;
        // The daemon is told before the entry is queued. If that fails, nobody could resolve the
        // entry, so it is dropped. No other code has seen it yet, so it is freed at once without a
        // grace period.
        if (int err = ip6mr_upcall(mrt, skb, mifi, MR_UPCALL_NOCACHE)) {
            g.unlock();
            kmem_cache_free(mrt6_cachep, c);
            kfree_skb(skb);
            return err;
        }
        // The length and the list change together under the lock; the limit test above relies on
        // it.
        atomic_inc(&mrt->cache_resolve_queue_len);
        list_push_front(&c->common.list, &mrt->mfc_unres_queue);
        ip6mr_route_event(mrt, &c->common, RTM_NEWROUTE);
        ip6mr_unres_scan(mrt);
        found = &c->common;
    }
    // On success the entry owns the packet. Otherwise just this packet is dropped, and the entry
    // stays queued with whatever it already holds.
    if (mr_unres_enqueue(found, skb, dev))
        return 0;
    g.unlock();
    kfree_skb(skb);
    return -ENOBUFS;
}

void ip6mr_unres_expire(wheel_timer* t) { mr_unres_expire(t); }

// ---- the control socket ----

bool mroute6_is_socket(net_namespace* net, const skbuff*)
{
    mr_table* mrt = ip6mr_table_get(net);
    // The pointer is compared with null and not followed. It is read with rcu_dereference, so the
    // caller has to be in an RCU read section.
    return mrt && rcu_dereference(mrt->mroute_sk);
}

int ip6mr_control_sock_close(sock* sk)
{
    if (!is_mroute6_socket(sk))
        return -EACCES;
    net_namespace* net = sock_net(sk);
    // Only the socket itself makes itself the control socket: one that is not now cannot
    // become it while it closes, so every other raw ICMPv6 socket (the family's own control
    // sockets among them) closes without taking the lock.
    {
        rcu_read_lock();
        mr_table* t = ip6mr_table_get(net);
        bool is_control = t && rcu_dereference(t->mroute_sk) == sk;
        rcu_read_unlock();
        if (!is_control)
            return -EACCES;
    }
    int err = -EACCES;
    rtnl_lock();
    mr_table* mrt = ip6mr_table_get(net);
    // Tested again under the routing netlink lock, because a stop on the same socket may have
    // cleared the pointer since the unlocked look above.
    if (mrt && rcu_dereference_protected(mrt->mroute_sk) == sk) {
        {
            ip6mr_bh_guard g(&ip6mr_mrt_lock);
            // Cleared before the flush, so that new readers no longer find the socket while its
            // slots and routes are being removed.
            rcu_assign_pointer(mrt->mroute_sk, static_cast<sock*>(nullptr));
        }
        mc_forwarding_change(net, net->ipv6.conf_all, NETCONF_INDEX_ALL, -1);
        // Without the static flags, the flush asks for what the daemon itself set up; slots and
        // routes marked static by other sockets are not requested.
        ip6mr_flush(mrt, MR_FLUSH_VIFS | MR_FLUSH_ROUTES);
        err = 0;
    }
    rtnl_unlock();
    return err;
}

namespace {

// At least `size` bytes of the caller's argument (the rest is not read).
int copy_request(void* out, unsigned size, const char __user* optval, unsigned optlen)
{
    if (optlen < size)
        return -EINVAL;
    return user_copy_in(out, optval, size) ? -EFAULT : 0;
}

// Options 207 and 212: exactly one 32-bit value.
int copy_word(u32* out, const char __user* optval, unsigned optlen)
{
    if (optlen != sizeof(u32))
        return -EINVAL;
    return user_copy_in(out, optval, sizeof(u32)) ? -EFAULT : 0;
}

// The first socket to ask becomes the control socket. A second request gets -EADDRINUSE, even from
// the socket that already holds the role.
int ip6mr_control_sock_start(mr_table* mrt, sock* sk)
{
    rtnl_lock();
    int err = 0;
    {
        ip6mr_bh_guard g(&ip6mr_mrt_lock);
        if (rcu_dereference_protected(mrt->mroute_sk)) {
            err = -EADDRINUSE;
        } else {
            rcu_assign_pointer(mrt->mroute_sk, sk);
            // Readers follow mroute_sk under RCU, so the socket's memory has to outlive its close
            // by a grace period.
            sock_set_flag(sk, SOCK_RCU_FREE);
        }
    }
    // Done after the spinlock is released and while the routing netlink lock is still held, so a
    // stop cannot slip its -1 in ahead of this +1.
    if (!err)
        mc_forwarding_change(mrt->net, mrt->net->ipv6.conf_all, NETCONF_INDEX_ALL, 1);
    rtnl_unlock();
    return err;
}

}  // namespace

int ip6mr_sock_setopt(sock* sk, int optname, char __user* optval, unsigned optlen)
{
    if (!is_mroute6_socket(sk))
        return -EOPNOTSUPP;
    net_namespace* net = sock_net(sk);
    mr_table* mrt = ip6mr_table_get(net);
    if (!mrt)
        return -ENOENT;
    // Serves two purposes: it grants access below, and it decides whether the slots and routes
    // added are the daemon's or static.
    bool is_control = rcu_dereference_protected(mrt->mroute_sk) == sk;
    // Start is exempt because no socket holds the role before it. The test comes ahead of the
    // switch, so a caller without rights gets -EACCES even for an unknown option.
    if (optname != MROUTE_OPT_START && !is_control && !ns_capable(net->user_ns, CAP_NET_ADMIN))
        return -EACCES;

    switch (optname) {
    case MROUTE_OPT_START: {
        // A value must be supplied, but it is not read.
        if (optlen < sizeof(int))
            return -EINVAL;
        return ip6mr_control_sock_start(mrt, sk);
    }
    case MROUTE_OPT_STOP:
        // Stop works for the control socket alone: another socket gets -EACCES here even with
        // CAP_NET_ADMIN.
        return ip6mr_control_sock_close(sk);
    case MROUTE_OPT_ADD_VIF: {
        ip6mr_mif_request req;
        if (int err = copy_request(&req, sizeof(req), optval, optlen))
            return err;
        if (req.mif_index >= MAXVIFS)
            return -ENFILE;
        rtnl_lock();
        int err = ip6mr_mif_add(net, mrt, &req, is_control);
        rtnl_unlock();
        return err;
    }
    case MROUTE_OPT_DEL_VIF: {
        u16 mifi;
        if (int err = copy_request(&mifi, sizeof(mifi), optval, optlen))
            return err;
        rtnl_lock();
        int err = ip6mr_mif_delete(mrt, mifi, false, nullptr);
        rtnl_unlock();
        return err;
    }
    case MROUTE_OPT_ADD_ROUTE:
    case MROUTE_OPT_DEL_ROUTE:
    case MROUTE_OPT_ADD_PROXY_ROUTE:
    case MROUTE_OPT_DEL_PROXY_ROUTE: {
        ip6mr_route_request req;
        if (int err = copy_request(&req, sizeof(req), optval, optlen))
            return err;
        bool proxy = optname == MROUTE_OPT_ADD_PROXY_ROUTE || optname == MROUTE_OPT_DEL_PROXY_ROUTE;
        // The proxy options tie the lookup to the request's input slot, so the same origin and
        // group can have entries on several parents. The plain options pass -1, which names no
        // slot.
        int parent = proxy ? req.parent : -1;
        rtnl_lock();
        int err = (optname == MROUTE_OPT_DEL_ROUTE || optname == MROUTE_OPT_DEL_PROXY_ROUTE)
                      ? ip6mr_route_delete(mrt, &req, parent)
                      : ip6mr_route_add(net, mrt, &req, is_control, parent);
        rtnl_unlock();
        return err;
    }
    case MROUTE_OPT_ASSERT: {
        u32 v;
        if (int err = copy_word(&v, optval, optlen))
            return err;
        // Any non-zero value is stored as true, so setting 7 reads back as 1.
        mrt->mroute_do_assert = v != 0;
        return 0;
    }
    case MROUTE_OPT_FLUSH: {
        u32 flags;
        if (int err = copy_word(&flags, optval, optlen))
            return err;
        rtnl_lock();
        // The flags come straight from the caller, so unlike the flush on close this one can
        // include static slots and routes.
        ip6mr_flush(mrt, flags);
        rtnl_unlock();
        return 0;
    }
    default:
        return -ENOPROTOOPT;
    }
}

int ip6mr_sock_getopt(sock* sk, int optname, char __user* optval, int __user* optlen)
{
    if (!is_mroute6_socket(sk))
        return -EOPNOTSUPP;
    mr_table* mrt = ip6mr_table_get(sock_net(sk));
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
    return mr_getopt_value(val, optval, optlen, true);
}

int ip6mr_counters_ioctl(sock* sk, int cmd, void __user* arg)
{
    // cmd arrives as a signed int, while ioctl numbers that return data have their top bit set.
    // Comparing as unsigned avoids a sign mismatch. An unknown command gets -ENOIOCTLCMD, which
    // lets the caller try another handler.
    if (unsigned(cmd) != MROUTE_IOC_VIF_COUNTERS && unsigned(cmd) != MROUTE_IOC_SG_COUNTERS)
        return -ENOIOCTLCMD;
    mr_table* mrt = ip6mr_table_get(sock_net(sk));
    if (!mrt)
        return -ENOENT;
    if (unsigned(cmd) == MROUTE_IOC_VIF_COUNTERS)
        return mr_vif_counters_ioctl(mrt, arg);
    ip6mr_sg_counters_request sr;
    if (user_copy_in(&sr, arg, sizeof(sr)))
        return -EFAULT;
    in6_addr source, group;
    memcpy(&source, sr.source.addr, 16);
    memcpy(&group, sr.group.addr, 16);
    // The RCU section keeps the entry alive while its counters are read. It ends before the copy
    // to user space, which may fault and sleep.
    rcu_read_lock();
    mr_mfc* c = ip6mr_find_entry(mrt, &source, &group, -1);
    if (!c) {
        rcu_read_unlock();
        return -EADDRNOTAVAIL;
    }
    sr.packets = c->mfc_un.res.pkt;
    sr.bytes = c->mfc_un.res.bytes;
    sr.wrong_if = c->mfc_un.res.wrong_if;
    rcu_read_unlock();
    // The whole request goes back, so the caller sees its own addresses again beside the counters.
    return user_copy_out(arg, &sr, sizeof(sr)) ? -EFAULT : 0;
}

// ---- /proc/net ----

// Both listings read the table under RCU; the interface listing also holds the interface
// lock from start to stop, the entry listing the unresolved-queue lock while its cursor is in
// that queue.

namespace {

// Position 0 is the header line and position n is the (n-1)th slot in use, so a read resumed at 3
// asks for index 2. The table is looked up on each start, as the cursor outlives a single read.
void* ip6mr_vif_seq_start(seq_file* seq, s64* pos)
{
    auto* it = static_cast<mr_vif_cursor*>(seq->private_);
    rcu_read_lock();
    it->mrt = ip6mr_table_get(it->net);
    if (!it->mrt)
        return ERR_PTR(-ENOENT);
    spin_lock_bh(&ip6mr_mrt_lock);
    return *pos ? mr_vif_seq_idx(it->net, it, *pos - 1) : SEQ_HEADER_TOKEN;
}

void ip6mr_vif_seq_stop(seq_file* seq, void*)
{
    auto* it = static_cast<mr_vif_cursor*>(seq->private_);
    // seq_file calls stop even after start has returned an error. A null table means that start
    // failed before taking the lock, so just the RCU section is left.
    if (it->mrt)
        spin_unlock_bh(&ip6mr_mrt_lock);
    rcu_read_unlock();
}

int ip6mr_vif_seq_show(seq_file* m, void* v)
{
    if (v == SEQ_HEADER_TOKEN) {
        seq_puts(m, "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags\n");
        return 0;
    }
    const mr_table* mrt = static_cast<mr_vif_cursor*>(m->private_)->mrt;
    const auto* vif = static_cast<const vif_device*>(v);
    // The index is not stored in the slot; it is the slot's distance from the start of the table.
    seq_printf(m, "%2td %-10s %8ld %7ld  %8ld %7ld %05X\n", vif - mrt->vif_table, vif->dev ? vif->dev->name : "none",
               long(vif->bytes_in), long(vif->pkt_in), long(vif->bytes_out), long(vif->pkt_out),
               unsigned(vif->flags));
    return 0;
}

void* ip6mr_mfc_seq_start(seq_file* seq, s64* pos)
{
    auto* it = static_cast<mr_mfc_cursor*>(seq->private_);
    rcu_read_lock();
    // Reset on each start so that no list position from an earlier read remains;
    // ip6mr_mfc_seq_show uses this field to tell which list an entry came from.
    it->cache = nullptr;
    it->lock = &ip6mr_unres_lock;
    it->mrt = ip6mr_table_get(it->net);
    if (!it->mrt)
        return ERR_PTR(-ENOENT);
    return *pos ? mr_mfc_seq_idx(it->net, it, *pos - 1) : SEQ_HEADER_TOKEN;
}

void ip6mr_mfc_seq_stop(seq_file* seq, void* v)
{
    mr_mfc_seq_stop(seq, v);
    rcu_read_unlock();
}

int ip6mr_mfc_seq_show(seq_file* m, void* v)
{
    if (v == SEQ_HEADER_TOKEN) {
        seq_puts(m, "Group                            Origin                           Iif      Pkts  Bytes     Wrong  Oifs\n");
        return 0;
    }
    const auto* it = static_cast<mr_mfc_cursor*>(m->private_);
    auto* c = static_cast<mr_mfc*>(v);
    const ip6mr_mfc* ic = to_ip6mr(c);
    seq_printf(m, "%pI6 %pI6 %-3hd", &ic->mf6c_mcastgrp, &ic->mf6c_origin, short(c->parent));
    // An unresolved entry uses the other arm of the union, where the counters would overlap the
    // packet queue and expiry time, so zeros are printed and no output interfaces are listed.
    if (it->cache == &it->mrt->mfc_unres_queue)
        seq_printf(m, " %8lu %8lu %8lu\n", 0ul, 0ul, 0ul);
    else
        mr_mfc_proc_counters(m, it->mrt, c);
    return 0;
}

}  // namespace

const seq_operations ip6mr_vif_seq_ops = {
    .start = ip6mr_vif_seq_start,
    .stop = ip6mr_vif_seq_stop,
    .next = mr_vif_seq_next,
    .show = ip6mr_vif_seq_show,
};

const seq_operations ip6mr_mfc_seq_ops = {
    .start = ip6mr_mfc_seq_start,
    .stop = ip6mr_mfc_seq_stop,
    .next = mr_mfc_seq_next,
    .show = ip6mr_mfc_seq_show,
};

// ---- namespaces and start-up ----

namespace {

unsigned ip6mr_seq_read(net_namespace* net) { return net->ipv6.ip6mr_seq; }

// There are no rules to replay.
int ip6mr_rules_dump(net_namespace*, notifier_block*) { return 0; }

// A listener that registers hears every slot and resolved entry of the table.
int ip6mr_notifier_dump(net_namespace* net, notifier_block* nb)
{
    // Passes the interface lock so that the core can read the slots consistently while replaying
    // them.
    return mr_dump(net, nb, RTNL_FAMILY_IP6MR, ip6mr_rules_dump, ip6mr_table_next, &ip6mr_mrt_lock);
}

const fib_notifier_ops ip6mr_notifier_ops_template = {
    .family = RTNL_FAMILY_IP6MR,
    .link = {},
    .fib_seq_read = ip6mr_seq_read,
    .fib_dump = ip6mr_notifier_dump,
    .owner = nullptr,
    .rcu = {},
};

// The core's allocator expects a callback for publishing the new table. Nothing is needed here, as
// ip6mr_namespace_init stores the pointer itself.
void ip6mr_table_set_none(mr_table*, net_namespace*) {}

// Called with the routing netlink lock held. The timer is stopped first, waiting for a running
// handler, because that handler works on the table. The flush then takes static slots and routes
// too. Entries may be freed after the table is gone, as ip6mr_cache_free_rcu touches just the
// entry.
void ip6mr_table_free(mr_table* mrt)
{
    del_timer_sync(&mrt->ipmr_expire_timer);
    ip6mr_flush(mrt, MR_FLUSH_VIFS | MR_FLUSH_STATIC_VIFS | MR_FLUSH_ROUTES | MR_FLUSH_STATIC_ROUTES);
    kfree(mrt);
}

}  // namespace

// Sets up the notifier operations, then the table, then the /proc files; a failure undoes the
// earlier steps in reverse, so a namespace is left with all of them or none.
int ip6mr_namespace_init(net_namespace* net)
{
    net->ipv6.ip6mr_seq = 0;
    fib_notifier_ops* nops = fib_notifier_ops_register(&ip6mr_notifier_ops_template, net);
    if (IS_ERR(nops))
        return int(PTR_ERR(nops));
    net->ipv6.ip6mr_notifier_ops = nops;
    if (!net->ipv6.mrt6) {
        mr_table* mrt = mr_table_alloc(net, RT6_TABLE_MROUTE_DEFAULT, &ip6mr_family_ops, ip6mr_unres_expire,
                                       ip6mr_table_set_none);
        if (IS_ERR(mrt)) {
            fib_notifier_ops_unregister(nops);
            net->ipv6.ip6mr_notifier_ops = nullptr;
            return int(PTR_ERR(mrt));
        }
        net->ipv6.mrt6 = mrt;
    }
    if (net->proc_net) {
        int err = 0;
        if (!proc_create_net_data("ip6_mr_vif", 0444, net->proc_net, &ip6mr_vif_seq_ops, sizeof(mr_vif_cursor),
                                  nullptr)) {
            err = -ENOMEM;
        } else if (!proc_create_net_data("ip6_mr_cache", 0444, net->proc_net, &ip6mr_mfc_seq_ops,
                                         sizeof(mr_mfc_cursor), nullptr)) {
            // The second file failed, so the first has to go before the table it reads is freed.
            remove_proc_entry("ip6_mr_vif", net->proc_net);
            err = -ENOMEM;
        }
        if (err) {
            rtnl_lock();
            ip6mr_table_free(net->ipv6.mrt6);
            net->ipv6.mrt6 = nullptr;
            rtnl_unlock();
            fib_notifier_ops_unregister(nops);
            net->ipv6.ip6mr_notifier_ops = nullptr;
            return err;
        }
    }
    return 0;
}

void ip6mr_namespace_exit(net_namespace* net)
{
    // The /proc files go first, so no listing can be reading the table while it is taken down.
    if (net->proc_net) {
        remove_proc_entry("ip6_mr_cache", net->proc_net);
        remove_proc_entry("ip6_mr_vif", net->proc_net);
    }
    rtnl_lock();
    if (mr_table* mrt = net->ipv6.mrt6) {
        // Cleared before the table is freed, so ip6mr_table_get no longer hands it out.
        net->ipv6.mrt6 = nullptr;
        ip6mr_table_free(mrt);
    }
    rtnl_unlock();
    rcu_barrier();  // the entries' grace periods end before the namespace goes
    if (net->ipv6.ip6mr_notifier_ops)
        fib_notifier_ops_unregister(net->ipv6.ip6mr_notifier_ops);
    net->ipv6.ip6mr_notifier_ops = nullptr;
}

namespace {

// A device that goes away leaves every slot it held.
int ip6mr_netdev_event(notifier_block*, unsigned long event, void* ptr)
{
    if (event != NETDEV_UNREGISTER)
        return NOTIFY_DONE;
    net_device* dev = netdev_event_dev(ptr);
    mr_table* mrt = ip6mr_table_get(netdev_namespace(dev));
    // The namespace may have no table, either before its set-up or after its exit.
    if (mrt)
        mr_vif_device_gone(mrt, dev);
    return NOTIFY_DONE;
}

notifier_block ip6mr_notifier = {.notifier_call = ip6mr_netdev_event};

pernet_ops ip6mr_net_ops = {
    .init = ip6mr_namespace_init,
    .exit = ip6mr_namespace_exit,
};

}  // namespace

// The cache and the locks come first, because registering the per-namespace operations runs
// ip6mr_namespace_init at once for namespaces that already exist. The netlink dump handler comes
// last, when there are tables to list.
int ip6mr_start()
{
    mrt6_cachep = kmem_cache_create("ip6_mrt_cache", sizeof(ip6mr_mfc), 0, SLAB_HWCACHE_ALIGN, nullptr);
    if (!mrt6_cachep)
        return -ENOMEM;
    spin_lock_init(&ip6mr_mrt_lock);
    spin_lock_init(&ip6mr_unres_lock);
    if (int err = register_pernet_subsys(&ip6mr_net_ops)) {
        kmem_cache_destroy(mrt6_cachep);
        mrt6_cachep = nullptr;
        return err;
    }
    if (int err = register_netdevice_notifier(&ip6mr_notifier)) {
        unregister_pernet_subsys(&ip6mr_net_ops);
        kmem_cache_destroy(mrt6_cachep);
        mrt6_cachep = nullptr;
        return err;
    }
    rtnl_register_msg_handler(RTNL_FAMILY_IP6MR, RTM_GETROUTE, nullptr, ip6mr_nl_dumproute, 0);
    return 0;
}

// Takes things down in the reverse order of ip6mr_start. The cache can go last because each
// namespace's exit has waited with rcu_barrier for its entries to be freed.
void ip6mr_unregister_all()
{
    (void)rtnl_unregister(RTNL_FAMILY_IP6MR, RTM_GETROUTE);
    (void)unregister_netdevice_notifier(&ip6mr_notifier);
    unregister_pernet_subsys(&ip6mr_net_ops);
    kmem_cache_destroy(mrt6_cachep);
    mrt6_cachep = nullptr;
}

}  // namespace varnu
