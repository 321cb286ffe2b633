// IPv6 multicast routing: the namespace's single table (id 254) driven by a daemon through a
// raw ICMPv6 control socket, its interface slots (named by device index), the forwarding cache
// with the unresolved queue, its upcalls and expiry, forwarding by hop-limit thresholds, route
// queries and the family-129 route dump, the /proc listings, the FIB notifier operations and
// start-up. The table, slot and entry records and their lookups are the multicast core's
// (net/mroute_base.h), shared with IPv4.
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

namespace varnu {

static_assert(sizeof(mr6_sockaddr) == 28);
static_assert(sizeof(ip6mr_mif_request) == 12);
static_assert(sizeof(ip6mr_route_request) == 92);
static_assert(offsetof(ip6mr_route_request, group) == 28 && offsetof(ip6mr_route_request, parent) == 56 &&
              offsetof(ip6mr_route_request, ifset) == 60);
static_assert(sizeof(ip6mr_sg_counters_request) == 68);
static_assert(sizeof(ip6mr_upcall_msg) == 40);
static_assert(sizeof(ip6mr_mfc) == sizeof(mr_mfc) + 32);

namespace {

using bh_lock_guard = lock_guard<spin_lock_bh, spin_unlock_bh>;

spinlock ip6mr_mrt_lock;    // the interface lock: slot devices, entry parents and thresholds
spinlock ip6mr_unres_lock;  // the unresolved queue, its count and the entries' packet queues
kmem_cache* mrt6_cachep;    // "ip6_mrt_cache"

constexpr u16 SOCK_TYPE_RAW = 3;
constexpr u8 PROTO_ICMPV6 = 58;
constexpr u16 MIF_USE_LINK_MASK = 0x1;
constexpr int ROUTE_HDR = int(sizeof(rt_route_header));

const u8 ip6mr_any_key[32] = {};

bool is_mroute6_socket(const sock* sk) { return sk->sk_type == SOCK_TYPE_RAW && sk->sk_num == PROTO_ICMPV6; }

void mc_forwarding_change(net_namespace* net, ipv6_dev_settings* conf, int ifindex, int delta)
{
    conf->mc_forwarding += delta;
    inet6_netconf_notify(net, RTM_NETCONF_NEW, NETCONF_ATTR_MC_FORWARDING, ifindex, conf);
}

// The lookup key of a flow: group, then origin.
struct flow_key {
    in6_addr group;
    in6_addr origin;
};
static_assert(sizeof(flow_key) == 32);

mr_mfc* ip6mr_find_entry(mr_table* mrt, const in6_addr* origin, const in6_addr* group, int parent)
{
    flow_key key{*group, *origin};
    return mr_mfc_find_parent(mrt, &key, parent);
}

// The entry that forwards a flow arriving on `dev`: the exact one, else the shared-tree one
// of the device's highest slot for the group, or for any group.
mr_mfc* ip6mr_find_flow(mr_table* mrt, const in6_addr* origin, const in6_addr* group, const net_device* dev)
{
    if (mr_mfc* c = ip6mr_find_entry(mrt, origin, group, -1))
        return c;
    int mif = dev ? mr_find_vif(mrt, dev) : -1;
    if (mif < 0)
        return nullptr;
    flow_key key{*group, {}};
    return ipv6_addr_any(group) ? mr_mfc_find_any_parent(mrt, mif) : mr_mfc_find_any(mrt, mif, &key);
}

bool is_query(const skbuff* skb) { return (skb_network_header(skb)[0] >> 4) == 0; }

// ---- entries ----

void ip6mr_cache_free_rcu(rcu_head* head)
{
    mr_mfc* c = container_of(head, &mr_mfc::rcu);
    kmem_cache_free(mrt6_cachep, to_ip6mr(c));
}

ip6mr_mfc* ip6mr_cache_alloc(gfp_t gfp)
{
    ip6mr_mfc* c = static_cast<ip6mr_mfc*>(kmem_cache_zalloc(mrt6_cachep, gfp));
    if (c)
        c->common.free = ip6mr_cache_free_rcu;
    return c;
}

void ip6mr_forward(net_namespace* net, mr_table* mrt, net_device* dev, skbuff* skb, mr_mfc* c);
void ip6mr_query_answer(net_namespace* net, mr_table* mrt, skbuff* skb, mr_mfc* c, int error);
void ip6mr_route_event(mr_table* mrt, mr_mfc* c, int cmd);

// Queued route queries answered with -ETIMEDOUT, packets dropped, the entry freed after a
// grace period. The queue's lock is held.
void ip6mr_unres_destroy(mr_table* mrt, mr_mfc* c)
{
    atomic_dec(&mrt->cache_resolve_queue_len);
    while (skbuff* skb = skb_dequeue(&c->mfc_un.unres.pending)) {
        if (is_query(skb))
            ip6mr_query_answer(mrt->net, mrt, skb, nullptr, -ETIMEDOUT);
        else
            kfree_skb(skb);
    }
    call_rcu(&c->rcu, c->free);
}

u32* ip6mr_seq_of(net_namespace* net) { return &net->ipv6.ip6mr_seq; }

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

mr_table* ip6mr_table_get(net_namespace* net) { return net->ipv6.mrt6; }

// ---- slots ----

int ip6mr_mif_add(net_namespace* net, mr_table* mrt, const ip6mr_mif_request* req, bool mrtsock)
{
    int mifi = req->mif_index;
    if (mifi >= MAXVIFS)
        return -ENFILE;
    vif_device* v = &mrt->vif_table[mifi];
    if (vif_exists(mrt, mifi))
        return -EADDRINUSE;
    if (req->flags != 0)
        return -EINVAL;
    net_device* dev = dev_get_by_index(net, req->ifindex);
    if (!dev)
        return -EADDRNOTAVAIL;
    if (int err = dev_set_allmulti(dev, 1)) {
        dev_ref_put(dev);
        return err;
    }
    if (inet6_dev* idev = in6_dev_of(dev))
        mc_forwarding_change(net, &idev->conf, dev->ifindex, 1);

    vif_device_init(v, dev, req->rate_limit, req->threshold, u16(mrtsock ? 0 : VIF_FLAG_STATIC), MIF_USE_LINK_MASK);
    v->dev_parent_id_len = 0;
    v->local = v->remote = 0;
    {
        bh_lock_guard g(&ip6mr_mrt_lock);
        WRITE_ONCE(v->dev, dev);
        if (mifi + 1 > mrt->maxvif)
            WRITE_ONCE(mrt->maxvif, mifi + 1);
    }
    mr_vif_notify(net, FIB_EVENT_VIF_ADD, mrt, mifi);
    return 0;
}

int ip6mr_mif_delete(mr_table* mrt, int mifi, bool notify_gone, list_head*)
{
    if (mifi < 0 || mifi >= mrt->maxvif)
        return -EADDRNOTAVAIL;
    net_device* dev = mr_vif_unlink(mrt, mifi);
    if (!dev)
        return -EADDRNOTAVAIL;
    (void)dev_set_allmulti(dev, -1);
    if (inet6_dev* idev = in6_dev_of(dev))
        mc_forwarding_change(mrt->net, &idev->conf, dev->ifindex, -1);
    (void)notify_gone;  // no slot owns its device: there are no tunnel or register interfaces
    dev_ref_put(dev);
    return 0;
}

// ---- entries ----

int ip6mr_route_add(net_namespace* net, mr_table* mrt, const ip6mr_route_request* req, bool mrtsock, int parent)
{
    if (req->parent >= MAXVIFS)
        return -ENFILE;
    u8 ttls[MAXVIFS];
    for (int i = 0; i < MAXVIFS; i++)
        ttls[i] = (req->ifset.bits[0] >> i) & 1 ? 1 : MFC_TTL_NONE;
    in6_addr origin, group;
    memcpy(&origin, req->origin.addr, 16);
    memcpy(&group, req->group.addr, 16);

    if (mr_mfc* c = ip6mr_find_entry(mrt, &origin, &group, parent)) {
        bh_lock_guard g(&ip6mr_mrt_lock);
        c->parent = req->parent;
        mr_set_thresholds(mrt, c, ttls);
        if (!mrtsock)
            c->flags |= MFC_FLAG_STATIC;
        g.unlock();
        mr_mfc_notify(net, FIB_EVENT_ENTRY_REPLACE, mrt, c);
        ip6mr_route_event(mrt, c, RTM_NEWROUTE);
        return 0;
    }
    if (!ipv6_addr_any(&group) && !ipv6_addr_is_multicast(&group))
        return -EINVAL;
    ip6mr_mfc* c = ip6mr_cache_alloc(GFP_KERNEL);
    if (!c)
        return -ENOMEM;
    c->common.mfc_un.res.last_assert = jiffies - IP6MR_ASSERT_INTERVAL - 1;
    c->common.mfc_un.res.minvif = MAXVIFS;
    refcount_set(&c->common.mfc_un.res.refcount, 1);
    c->mf6c_origin = origin;
    c->mf6c_mcastgrp = group;
    c->common.parent = req->parent;
    mr_set_thresholds(mrt, &c->common, ttls);
    if (!mrtsock)
        c->common.flags |= MFC_FLAG_STATIC;
    hlist_push_front_rcu(&c->common.hash_link, mr_mfc_bucket(mrt, mr_mfc_key(&c->common)));
    list_push_back_rcu(&c->common.list, &mrt->mfc_cache_list);

    // A flow that was waiting for this entry leaves the unresolved queue.
    mr_mfc* uc = nullptr;
    {
        bh_lock_guard g(&ip6mr_unres_lock);
        for (mr_mfc* u : list_entries(&mrt->mfc_unres_queue, &mr_mfc::list)) {
            ip6mr_mfc* iu = to_ip6mr(u);
            if (ipv6_addr_equal(&iu->mf6c_origin, &origin) && ipv6_addr_equal(&iu->mf6c_mcastgrp, &group)) {
                list_unlink(&u->list);
                atomic_dec(&mrt->cache_resolve_queue_len);
                uc = u;
                break;
            }
        }
        if (list_empty(&mrt->mfc_unres_queue))
            del_timer(&mrt->ipmr_expire_timer);
    }
    if (uc) {
        // Its packets leave in arrival order, its route queries answered with the new entry.
        while (skbuff* skb = skb_dequeue(&uc->mfc_un.unres.pending)) {
            if (is_query(skb)) {
                ip6mr_query_answer(net, mrt, skb, &c->common, 0);
                continue;
            }
            bh_lock_guard g(&ip6mr_mrt_lock);
            ip6mr_forward(net, mrt, skb->dev, skb, &c->common);
        }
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
    mr_mfc_unlink(mrt, c);
    return 0;
}

void ip6mr_flush(mr_table* mrt, u32 flags) { mr_flush(mrt, flags); }

// ---- upcalls and the unresolved queue ----

namespace {

// The upcall as a cache report to group 31; never sleeps.
void ip6mr_cache_report(mr_table* mrt, const skbuff* upcall)
{
    net_namespace* net = mrt->net;
    if (!rtnl_socket_of(net))
        return;
    const u8* m = upcall->data;
    ip6mr_upcall_msg u;
    memcpy(&u, m + sizeof(ipv6_hdr), sizeof(u));
    unsigned size = nlmsg_space(sizeof(rt_family_header)) +
                    unsigned(nla_space(1) + nla_space(4) + 2 * nla_space(16) + nla_space(int(sizeof(u))));
    skbuff* skb = alloc_skb(size, GFP_ATOMIC);
    if (!skb) {
        rtnl_set_sk_err(net, RTGROUP_IPV6_MROUTE_REPORT, -ENOBUFS);
        return;
    }
    nlmsg_header* nlh = nlmsg_append(skb, 0, 0, RTM_NEWCACHEREPORT_TYPE, sizeof(rt_family_header), 0);
    if (!nlh)
        goto fail;
    static_cast<rt_family_header*>(nlmsg_payload(nlh))->family = RTNL_FAMILY_IP6MR;
    if (nla_put_byte(skb, IP6MRA_CREPORT_MSGTYPE, u.type) || nla_put_word(skb, IP6MRA_CREPORT_MIF_ID, u.mif_index) ||
        nla_put(skb, IP6MRA_CREPORT_SRC_ADDR, 16, u.source) || nla_put(skb, IP6MRA_CREPORT_DST_ADDR, 16, u.group) ||
        nla_put(skb, IP6MRA_CREPORT_PKT, int(upcall->len - sizeof(ipv6_hdr)), m + sizeof(ipv6_hdr)))
        goto fail;
    nlmsg_finish(skb, nlh);
    rtnl_notify(skb, net, 0, RTGROUP_IPV6_MROUTE_REPORT, nullptr, GFP_ATOMIC);
    return;
fail:
    kfree_skb(skb);
    rtnl_set_sk_err(net, RTGROUP_IPV6_MROUTE_REPORT, -ENOBUFS);
}

}  // namespace

int ip6mr_upcall(mr_table* mrt, skbuff* pkt, int mifi, int assert_type)
{
    const ipv6_hdr* h = ipv6_hdr_of(pkt);
    skbuff* skb = alloc_skb(sizeof(ipv6_hdr) + sizeof(ip6mr_upcall_msg), GFP_ATOMIC);
    if (!skb)
        return -ENOBUFS;
    skb->hdr.ip_summed = CSUM_UNNECESSARY;
    skb_reset_network_header(skb);
    memcpy(skb_put(skb, sizeof(ipv6_hdr)), h, sizeof(ipv6_hdr));
    skb_set_transport_header(skb, int(sizeof(ipv6_hdr)));
    ip6mr_upcall_msg msg{};
    msg.type = u8(assert_type);
    msg.mif_index = u16(mifi);
    memcpy(msg.source, &h->saddr, 16);
    memcpy(msg.group, &h->daddr, 16);
    memcpy(skb_put(skb, sizeof(msg)), &msg, sizeof(msg));
    return mr_upcall_deliver(mrt, pkt, skb, ip6mr_cache_report, "mroute6: pending queue full, dropping entries\n");
}

int ip6mr_cache_queue_unresolved(mr_table* mrt, int mifi, skbuff* skb, net_device* dev)
{
    const ipv6_hdr* h = ipv6_hdr_of(skb);
    bh_lock_guard g(&ip6mr_unres_lock);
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
        if (int err = ip6mr_upcall(mrt, skb, mifi, MR_UPCALL_NOCACHE)) {
            g.unlock();
            kmem_cache_free(mrt6_cachep, c);
            kfree_skb(skb);
            return err;
        }
        atomic_inc(&mrt->cache_resolve_queue_len);
        list_push_front(&c->common.list, &mrt->mfc_unres_queue);
        ip6mr_route_event(mrt, &c->common, RTM_NEWROUTE);
        mr_unres_scan(mrt);
        found = &c->common;
    }
    if (found->mfc_un.unres.pending.qlen >= IP6MR_UNRES_QUEUE_MAX) {
        g.unlock();
        kfree_skb(skb);
        return -ENOBUFS;
    }
    if (dev) {
        skb->dev = dev;
        skb->hdr.iif = dev->ifindex;
    }
    skb_queue_tail(&found->mfc_un.unres.pending, skb);
    return 0;
}

void ip6mr_unres_expire(wheel_timer* t)
{
    mr_table* mrt = container_of(t, &mr_table::ipmr_expire_timer);
    bh_lock_guard g(&ip6mr_unres_lock);
    if (!list_empty(&mrt->mfc_unres_queue))
        mr_unres_scan(mrt);
}

// ---- forwarding ----

namespace {

void ip6mr_transmit(net_namespace* net, mr_table* mrt, skbuff* skb, int mifi)
{
    vif_device* v = &mrt->vif_table[mifi];
    net_device* vdev = v->dev;
    if (!vdev) {
        kfree_skb(skb);
        return;
    }
    ipv6_flow fl{};
    fl.oif = v->link;
    memcpy(fl.daddr, &ipv6_hdr_of(skb)->daddr, 16);
    dst* d = ip6_route_output(net, nullptr, &fl);
    if (d->error) {
        dst_release(d);
        kfree_skb(skb);
        return;
    }
    skb_dst_drop(skb);
    skb->dst_ref = reinterpret_cast<unsigned long>(d);
    skb->dev = vdev;
    v->pkt_out++;
    v->bytes_out += skb->len;
    if (skb_make_writable_headroom(skb, unsigned(sizeof(ipv6_hdr)) + ip_reserved_link_room(vdev))) {
        kfree_skb(skb);
        return;
    }
    ipv6_hdr_of(skb)->hop_limit--;
    inet6_cb(skb)->rcv_flags |= IP6RCV_FORWARDED;
    int ret = nf_hook(NFPROTO_IPV6, NF_INET_FORWARD, net, nullptr, skb, vdev, vdev, ip6_forward_finish_out);
    if (ret == 1)
        (void)ip6_forward_finish_out(net, nullptr, skb);
}

// Counts the packet on the entry and its parent slot and sends it to every output slot whose
// threshold its hop limit passes; consumes it. The interface lock is held.
void ip6mr_forward(net_namespace* net, mr_table* mrt, net_device* dev, skbuff* skb, mr_mfc* c)
{
    ip6mr_mfc* ic = to_ip6mr(c);
    int true_mifi = mr_find_vif(mrt, dev);
    int mif = c->parent;
    c->mfc_un.res.pkt++;
    c->mfc_un.res.bytes += skb->len;
    c->mfc_un.res.lastuse = jiffies;

    bool origin_any = ipv6_addr_any(&ic->mf6c_origin);
    bool on_shared_tree = origin_any && mr_on_shared_tree(mrt, c, true_mifi);
    if (!on_shared_tree && (mif >= MAXVIFS || mrt->vif_table[mif].dev != dev)) {
        c->mfc_un.res.wrong_if++;
        if (true_mifi >= 0 && mrt->mroute_do_assert && c->mfc_un.res.ttls[true_mifi] < MFC_TTL_NONE &&
            time_after(jiffies, c->mfc_un.res.last_assert + IP6MR_ASSERT_INTERVAL)) {
            c->mfc_un.res.last_assert = jiffies;
            (void)ip6mr_upcall(mrt, skb, true_mifi, MR_UPCALL_WRONGVIF);
        }
        kfree_skb(skb);
        return;
    }
    mrt->vif_table[mif].pkt_in++;
    mrt->vif_table[mif].bytes_in += skb->len;
    (void)mr_forward_outputs(net, mrt, c, true_mifi, ipv6_hdr_of(skb)->hop_limit, origin_any,
                             ipv6_addr_any(&ic->mf6c_mcastgrp), skb, ip6mr_transmit, false);
}

}  // namespace

int ip6mr_input(skbuff* skb)
{
    net_device* dev = skb->dev;
    net_namespace* net = netdev_namespace(dev);
    mr_table* mrt = ip6mr_table_get(net);
    if (!mrt) {
        kfree_skb(skb);
        return -ENOENT;
    }
    if (dev->private_flags & DEV_PRIV_L3_MASTER) {
        dev = dev_get_by_index_rcu(net, inet6_cb(skb)->in_ifindex);
        if (!dev) {
            kfree_skb(skb);
            return -ENODEV;
        }
    }
    const ipv6_hdr* h = ipv6_hdr_of(skb);
    bh_lock_guard g(&ip6mr_mrt_lock);
    mr_mfc* c = ip6mr_find_flow(mrt, &h->saddr, &h->daddr, dev);
    if (!c) {
        int mif = mr_find_vif(mrt, dev);
        g.unlock();
        if (mif >= 0)
            return ip6mr_cache_queue_unresolved(mrt, mif, skb, dev);
        kfree_skb(skb);
        return -ENODEV;
    }
    ip6mr_forward(net, mrt, dev, skb, c);
    return 0;
}

// ---- route netlink ----

namespace {

unsigned ip6mr_route_msg_size(bool unresolved, int maxvif)
{
    unsigned len = nlmsg_space(ROUTE_HDR) + unsigned(nla_space(4) + 2 * nla_space(16));
    if (!unresolved)
        len += unsigned(nla_space(4) + nla_space(0) + maxvif * nla_round(int(sizeof(rt_nexthop_header))) +
                        nla_space(24) + nla_space(0) + nla_space(8) + nla_space(0));
    return len;
}

int ip6mr_route_msg_fill(mr_table* mrt, skbuff* skb, u32 portid, u32 seq, mr_mfc* c, int cmd, int flags)
{
    nlmsg_header* nlh = nlmsg_append(skb, portid, seq, cmd, ROUTE_HDR, flags);
    if (!nlh)
        return -EMSGSIZE;
    auto* r = static_cast<rt_route_header*>(nlmsg_payload(nlh));
    memset(r, 0, sizeof(*r));
    r->family = RTNL_FAMILY_IP6MR;
    r->dst_len = 128;
    r->src_len = 128;
    r->table = u8(mrt->id);
    r->protocol = (c->flags & MFC_FLAG_STATIC) ? RTPROT_STATIC : RTPROT_MROUTED;
    r->scope = RT_SCOPE_UNIVERSE;
    r->type = RTN_MULTICAST;
    ip6mr_mfc* ic = to_ip6mr(c);
    int err;
    if (nla_put_word(skb, RTA_TABLE, mrt->id) || nla_put(skb, RTA_SRC, 16, &ic->mf6c_origin) ||
        nla_put(skb, RTA_DST, 16, &ic->mf6c_mcastgrp))
        goto fail;
    err = mr_fill_mroute(mrt, skb, c, r);
    if (err < 0 && err != -ENOENT)
        goto fail;
    nlmsg_finish(skb, nlh);
    return 0;
fail:
    nlmsg_drop(skb, nlh);
    return -EMSGSIZE;
}

// An entry's RTM_NEWROUTE / RTM_DELROUTE to group 10; never sleeps.
void ip6mr_route_event(mr_table* mrt, mr_mfc* c, int cmd)
{
    mr_route_notify(mrt, c, cmd, ip6mr_route_msg_size(c->parent >= MAXVIFS, mrt->maxvif), ip6mr_route_msg_fill,
                    RTGROUP_IPV6_MROUTE);
}

// A queued route query answered: the 16 bytes after an error's code keep what the query held.
void ip6mr_query_answer(net_namespace* net, mr_table* mrt, skbuff* skb, mr_mfc* c, int error)
{
    mr_query_answer(net, mrt, skb, c, error, IP6MR_PSEUDO_LEN, false);
}

}  // namespace

int ip6mr_route_query(net_namespace* net, skbuff* skb, const in6_addr* saddr, const in6_addr* daddr, void* rtm,
                      u32 portid)
{
    mr_table* mrt = ip6mr_table_get(net);
    if (!mrt)
        return -ENOENT;
    net_device* dev = skb->dev;
    if (mr_mfc* c = ip6mr_find_flow(mrt, saddr, daddr, dev))
        return mr_fill_mroute(mrt, skb, c, rtm);
    if (!dev)
        return -ENODEV;
    int mif;
    {
        bh_lock_guard g(&ip6mr_mrt_lock);
        mif = mr_find_vif(mrt, dev);
    }
    if (mif < 0)
        return -ENODEV;
    // The copy waits for the daemon behind a pseudo header of version 0, which tells the
    // replay a query from a packet.
    // The copy keeps the buffer's tail room: the answer's attributes are appended to it.
    skbuff* copy =
        skb_copy_expand(skb, int(skb_headroom(skb)) + int(IP6MR_PSEUDO_LEN), int(skb_tailroom(skb)), GFP_ATOMIC);
    if (!copy)
        return -ENOMEM;
    skb_dst_drop(copy);
    nl_skb_cb(copy)->portid = portid;
    auto* ph = reinterpret_cast<ipv6_hdr*>(skb_push(copy, IP6MR_PSEUDO_LEN));
    memset(ph, 0, IP6MR_PSEUDO_LEN);
    skb_reset_network_header(copy);
    ph->nexthdr = 59;  // no next header
    ph->saddr = *saddr;
    ph->daddr = *daddr;
    return ip6mr_cache_queue_unresolved(mrt, mif, copy, dev);
}

int ip6mr_nl_dumproute(skbuff* skb, nl_callback* cb)
{
    net_namespace* net = sock_net(skb->sk);
    route_dump_filter filter{};
    if (cb->strict_check) {
        int err = ip_valid_fib_dump_req(net, cb->nlh, &filter, cb);
        if (err < 0)
            return err;
    }
    mr_table* mrt = ip6mr_table_get(net);
    if (filter.table_id) {
        if (!mrt) {
            const u8* family = static_cast<const u8*>(nlmsg_payload(cb->nlh));
            if (nlmsg_payload_len(cb->nlh) >= 1 && *family == RTNL_FAMILY_IP6MR) {
                nl_set_err_msg(cb->extack, "ipv6: MR table does not exist");
                return -ENOENT;
            }
            return int(skb->len);
        }
        // Any table id selects the namespace's single table.
        int err = mr_table_dump(mrt, skb, cb, &filter, ip6mr_route_msg_fill, &ip6mr_unres_lock);
        return skb->len ? int(skb->len) : err;
    }
    if (!mrt || cb->args[0])
        return int(skb->len);
    if (filter.filter_set && (filter.protocol || filter.flags || (filter.rt_type && filter.rt_type != RTN_MULTICAST)))
        return int(skb->len);
    if (mr_table_dump(mrt, skb, cb, &filter, ip6mr_route_msg_fill, &ip6mr_unres_lock) == 0) {
        cb->args[0] = 1;
        cb->args[1] = 0;
    }
    return int(skb->len);
}

// ---- the control socket ----

bool mroute6_is_socket(net_namespace* net, const skbuff*)
{
    mr_table* mrt = ip6mr_table_get(net);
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
    if (mrt && rcu_dereference_protected(mrt->mroute_sk) == sk) {
        {
            bh_lock_guard g(&ip6mr_mrt_lock);
            rcu_assign_pointer(mrt->mroute_sk, static_cast<sock*>(nullptr));
        }
        mc_forwarding_change(net, net->ipv6.conf_all, NETCONF_INDEX_ALL, -1);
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

int ip6mr_control_sock_start(mr_table* mrt, sock* sk)
{
    rtnl_lock();
    int err = 0;
    {
        bh_lock_guard g(&ip6mr_mrt_lock);
        if (rcu_dereference_protected(mrt->mroute_sk)) {
            err = -EADDRINUSE;
        } else {
            rcu_assign_pointer(mrt->mroute_sk, sk);
            sock_set_flag(sk, SOCK_RCU_FREE);
        }
    }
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
    bool is_control = rcu_dereference_protected(mrt->mroute_sk) == sk;
    if (optname != MROUTE_OPT_START && !is_control && !ns_capable(net->user_ns, CAP_NET_ADMIN))
        return -EACCES;

    switch (optname) {
    case MROUTE_OPT_START: {
        if (optlen < sizeof(int))
            return -EINVAL;
        return ip6mr_control_sock_start(mrt, sk);
    }
    case MROUTE_OPT_STOP:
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
        mrt->mroute_do_assert = v != 0;
        return 0;
    }
    case MROUTE_OPT_FLUSH: {
        u32 flags;
        if (int err = copy_word(&flags, optval, optlen))
            return err;
        rtnl_lock();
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
    return user_copy_out(arg, &sr, sizeof(sr)) ? -EFAULT : 0;
}

// ---- /proc/net ----

int ip6mr_vif_proc_show(seq_file* m, void*)
{
    mr_table* mrt = ip6mr_table_get(seq_file_single_net(m));
    if (!mrt)
        return -ENOENT;
    seq_puts(m, "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags\n");
    bh_lock_guard g(&ip6mr_mrt_lock);
    for (int i = 0; i < mrt->maxvif; i++) {
        const vif_device* v = &mrt->vif_table[i];
        if (!v->dev)
            continue;
        seq_printf(m, "%2td %-10s %8ld %7ld  %8ld %7ld %05X\n", ptrdiff_t(i), v->dev->name, long(v->bytes_in),
                   long(v->pkt_in), long(v->bytes_out), long(v->pkt_out), unsigned(v->flags));
    }
    return 0;
}

int ip6mr_mfc_proc_show(seq_file* m, void*)
{
    mr_table* mrt = ip6mr_table_get(seq_file_single_net(m));
    if (!mrt)
        return -ENOENT;
    seq_puts(m, "Group                            Origin                           Iif      Pkts  Bytes     Wrong  Oifs\n");
    rcu_read_lock();
    for (mr_mfc* c : list_entries_rcu(&mrt->mfc_cache_list, &mr_mfc::list)) {
        ip6mr_mfc* ic = to_ip6mr(c);
        seq_printf(m, "%pI6 %pI6 %-3hd", &ic->mf6c_mcastgrp, &ic->mf6c_origin, short(c->parent));
        mr_mfc_proc_counters(m, mrt, c);
    }
    rcu_read_unlock();
    bh_lock_guard g(&ip6mr_unres_lock);
    for (mr_mfc* c : list_entries(&mrt->mfc_unres_queue, &mr_mfc::list)) {
        ip6mr_mfc* ic = to_ip6mr(c);
        seq_printf(m, "%pI6 %pI6 %-3hd", &ic->mf6c_mcastgrp, &ic->mf6c_origin, short(c->parent));
        seq_printf(m, " %8lu %8lu %8lu\n", 0ul, 0ul, 0ul);
    }
    return 0;
}

// ---- namespaces and start-up ----

namespace {

unsigned ip6mr_seq_read(net_namespace* net) { return net->ipv6.ip6mr_seq; }

// A listener that registers hears every slot and resolved entry of the table.
int ip6mr_notifier_dump(net_namespace* net, notifier_block* nb)
{
    mr_table* mrt = ip6mr_table_get(net);
    return mrt ? mr_table_replay(net, nb, mrt) : 0;
}

const fib_notifier_ops ip6mr_notifier_ops_template = {
    .family = RTNL_FAMILY_IP6MR,
    .link = {},
    .fib_seq_read = ip6mr_seq_read,
    .fib_dump = ip6mr_notifier_dump,
    .owner = nullptr,
    .rcu = {},
};

void ip6mr_table_set_none(mr_table*, net_namespace*) {}

void ip6mr_table_free(mr_table* mrt)
{
    del_timer_sync(&mrt->ipmr_expire_timer);
    ip6mr_flush(mrt, MR_FLUSH_VIFS | MR_FLUSH_STATIC_VIFS | MR_FLUSH_ROUTES | MR_FLUSH_STATIC_ROUTES);
    kfree(mrt);
}

}  // namespace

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
        if (!proc_create_net_single("ip6_mr_vif", 0444, net->proc_net, ip6mr_vif_proc_show, nullptr)) {
            err = -ENOMEM;
        } else if (!proc_create_net_single("ip6_mr_cache", 0444, net->proc_net, ip6mr_mfc_proc_show, nullptr)) {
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
    if (net->proc_net) {
        remove_proc_entry("ip6_mr_cache", net->proc_net);
        remove_proc_entry("ip6_mr_vif", net->proc_net);
    }
    rtnl_lock();
    if (mr_table* mrt = net->ipv6.mrt6) {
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

int ip6_mr_init()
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

void ip6mr_unregister_all()
{
    (void)rtnl_unregister(RTNL_FAMILY_IP6MR, RTM_GETROUTE);
    (void)unregister_netdevice_notifier(&ip6mr_notifier);
    unregister_pernet_subsys(&ip6mr_net_ops);
    kmem_cache_destroy(mrt6_cachep);
    mrt6_cachep = nullptr;
}

}  // namespace varnu
