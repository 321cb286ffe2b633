// The multicast database over routing netlink (family 7): adding and deleting entries, the
// dump of groups and router ports, and the notifications of every change, learned or
// configured, to the MDB group. Requests run under RTNL and change the database under the
// multicast lock with bottom halves off; dumps read under the read-side lock; notifications
// are also sent from softirq and timer context, so they never sleep.
#include "br_private.h"

#include <net/af_netlink.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <uapi/varnu/bridge_mdb.h>
#include <uapi/varnu/netlink.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/if_ether.h>
#include <varnu/jiffies.h>
#include <varnu/printk.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>
#include <varnu/time.h>

namespace varnu {

namespace {

constexpr int MDB_HDR_LEN = int(sizeof(br_mdb_msg_hdr));
constexpr unsigned MDB_RECORD_LEN = sizeof(br_mdb_record);
static_assert(sizeof(br_mdb_msg_hdr) == 8);
static_assert(sizeof(br_mdb_record) == 28);
// One header and one record in three nests, with room to spare.
constexpr unsigned MDB_NOTIFY_SIZE = 256;

net_namespace* request_net(skbuff* skb) { return sock_net(nl_skb_cb(skb)->sk); }

u8 record_state(u8 pg_flags) { return pg_flags & BR_MC_PG_PERMANENT ? BR_MDB_STATE_PERMANENT : BR_MDB_STATE_TEMPORARY; }

u8 record_flags(u8 pg_flags)
{
    u8 f = 0;
    if (pg_flags & BR_MC_PG_OFFLOADED)
        f |= BR_MDB_FLAG_OFFLOADED;
    if (pg_flags & BR_MC_PG_FAST_LEAVE)
        f |= BR_MDB_FLAG_FAST_LEAVE;
    return f;
}

br_mdb_record record_of(int ifindex, const br_group_addr* g, u8 pg_flags)
{
    br_mdb_record e;
    memset(&e, 0, sizeof(e));
    e.ifindex = u32(ifindex);
    e.state = record_state(pg_flags);
    e.flags = record_flags(pg_flags);
    e.vid = g->vid;
    memcpy(e.addr, g->dst.raw, 16);
    e.proto = cpu_to_be16(g->proto);
    return e;
}

br_group_addr group_of(const br_mdb_record* e)
{
    br_group_addr g;
    memset(&g, 0, sizeof(g));
    g.proto = be16_to_cpu(e->proto);
    g.vid = e->vid;
    if (g.proto == ETH_TYPE_IPV4)
        memcpy(g.dst.raw, e->addr, 4);
    else
        memcpy(g.dst.raw, e->addr, 16);
    return g;
}

// Hundredths of a second until the timer fires, 0 when it is not running.
u32 timer_left(const wheel_timer* t)
{
    if (!timer_pending(t))
        return 0;
    long left = long(t->expires - u32(jiffies));
    return left > 0 ? u32(jiffies_to_clock_t(static_cast<unsigned long>(left))) : 0;
}

bool record_valid(const br_mdb_record* e)
{
    if (!e->ifindex)
        return false;
    switch (be16_to_cpu(e->proto)) {
    case ETH_TYPE_IPV4: {
        if ((e->addr[0] & 0xf0) != 0xe0)
            return false;
        if (e->addr[0] == 224 && e->addr[1] == 0 && e->addr[2] == 0)
            return false;
        break;
    }
    case ETH_TYPE_IPV6: {
        static constexpr u8 all_nodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        if (!memcmp(e->addr, all_nodes, 16))
            return false;
        break;
    }
    default:
        return false;
    }
    return e->state <= BR_MDB_STATE_PERMANENT && e->vid < 4095;
}

// ---- messages ----

// One item: the record, then (in dumps) the time its timer has left.
int put_item(skbuff* skb, const br_mdb_record* e, const wheel_timer* timer)
{
    nla_header* item = nla_nest_open(skb, BR_MDB_ATTR_GROUP_ITEM);
    if (!item)
        return -EMSGSIZE;
    if (nla_put_nohdr(skb, MDB_RECORD_LEN, e) ||
        (timer && nla_put_word(skb, BR_MDB_ATTR_ITEM_TIMER, timer_left(timer)))) {
        nla_nest_drop(skb, item);
        return -EMSGSIZE;
    }
    nla_nest_close(skb, item);
    return 0;
}

int put_header(skbuff* skb, nlmsg_header** out, u32 portid, u32 seq, int type, int flags, u8 family, int ifindex)
{
    nlmsg_header* nlh = nlmsg_append(skb, portid, seq, type, MDB_HDR_LEN, flags);
    if (!nlh)
        return -EMSGSIZE;
    auto* h = static_cast<br_mdb_msg_hdr*>(nlmsg_payload(nlh));
    memset(h, 0, sizeof(*h));
    h->family = family;
    h->ifindex = u32(ifindex);
    *out = nlh;
    return 0;
}

// A notification of `type` for the bridge: header family 7, then what `body` puts.
template <typename Body>
int fill_message(skbuff* skb, net_device* brdev, int type, Body body)
{
    nlmsg_header* nlh;
    if (int err = put_header(skb, &nlh, 0, 0, type, 0, RTNL_FAMILY_BRIDGE, brdev->ifindex))
        return err;
    if (body()) {
        nlmsg_drop(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_finish(skb, nlh);
    return 0;
}

int fill_record_message(skbuff* skb, net_device* brdev, const br_mdb_record* e, int type)
{
    return fill_message(skb, brdev, type, [&] {
        nla_header* groups = nla_nest_open(skb, BR_MDB_ATTR_GROUPS);
        nla_header* group = groups ? nla_nest_open(skb, BR_MDB_ATTR_GROUP) : nullptr;
        if (!group || put_item(skb, e, nullptr))
            return true;
        nla_nest_close(skb, group);
        nla_nest_close(skb, groups);
        return false;
    });
}

int fill_router_message(skbuff* skb, net_device* brdev, const bridge_port* port, int type)
{
    return fill_message(skb, brdev, type, [&] {
        nla_header* routers = nla_nest_open(skb, BR_MDB_ATTR_ROUTERS);
        if (!routers || nla_put_word(skb, BR_MDB_ATTR_ROUTER_IFINDEX, port ? u32(port->dev->ifindex) : 0))
            return true;
        nla_nest_close(skb, routers);
        return false;
    });
}

template <typename Fill>
void notify(net_device* brdev, Fill fill)
{
    net_namespace* ns = netdev_namespace(brdev);
    if (!ns || !rtnl_socket_of(ns))
        return;  // no ROUTE socket yet, or none any more
    int err = -ENOBUFS;
    skbuff* skb = alloc_skb(MDB_NOTIFY_SIZE, GFP_ATOMIC);
    if (skb) {
        err = fill(skb);
        if (!err) {
            rtnl_notify(skb, ns, 0, RTGROUP_MDB, nullptr, GFP_ATOMIC);
            return;
        }
        kfree_skb(skb);
    }
    rtnl_set_sk_err(ns, RTGROUP_MDB, err);
}

void notify_record(net_device* brdev, const br_mdb_record* e, int type)
{
    notify(brdev, [&](skbuff* skb) { return fill_record_message(skb, brdev, e, type); });
}

// ---- requests ----

// The port a record names on this bridge (none: the bridge itself) and its VLAN table.
int resolve_target(br_bridge* br, net_namespace* net, const br_mdb_record* e, bridge_port** port,
                   br_vlan_table** vg)
{
    if (int(e->ifindex) == br->dev->ifindex) {
        *port = nullptr;
        *vg = br->vlgrp;
        return 0;
    }
    net_device* dev = __dev_get_by_index(net, int(e->ifindex));
    if (!dev)
        return -ENODEV;
    bridge_port* p = br_port_get_rtnl(dev);
    if (!p || p->br != br || p->state == BR_STATE_DISABLED)
        return -EINVAL;
    *port = p;
    *vg = p->vlgrp;
    return 0;
}

int br_mdb_entry_install(br_bridge* br, net_namespace* net, const br_mdb_record* e)
{
    if (!netdev_started(br->dev) || !br_opt_get(br, BROPT_MULTICAST_SNOOPING))
        return -EINVAL;
    bridge_port* port;
    br_vlan_table* vg;
    if (int err = resolve_target(br, net, e, &port, &vg))
        return err;
    // Refused before anything is made, so that a failed request leaves no empty group.
    if (!port && e->state != BR_MDB_STATE_TEMPORARY)
        return -EINVAL;
    const br_group_addr g = group_of(e);
    spin_lock_bh_guard lock(&br->multicast_lock);
    const bool fresh = !br_mcast_group_find(br, &g);
    br_mc_group* mp = br_mcast_group_create(br, &g);
    if (IS_ERR(mp))
        return int(PTR_ERR(mp));
    if (!port) {
        if (mp->host_joined)
            return -EEXIST;
        br_mcast_host_join(mp, false);
        return 0;
    }
    br_port_group** pp = br_mcast_port_group_slot(mp, port);
    if (*pp && (*pp)->port == port)
        return -EEXIST;
    const u8 flags = e->state == BR_MDB_STATE_PERMANENT ? BR_MC_PG_PERMANENT : 0;
    br_port_group* p = br_mcast_port_group_create(port, &g, *pp, flags, nullptr);
    if (!p) {
        if (fresh)
            br_mcast_group_free(br, mp);
        return -ENOMEM;
    }
    rcu_assign_pointer(*pp, p);
    if (!flags)
        mod_timer(&p->timer, jiffies + br->multicast_membership_interval);
    return 0;
}

int br_mdb_entry_remove(br_bridge* br, br_mdb_record* e)
{
    if (!netdev_started(br->dev) || !br_opt_get(br, BROPT_MULTICAST_SNOOPING))
        return -EINVAL;
    const br_group_addr g = group_of(e);
    spin_lock_bh_guard lock(&br->multicast_lock);
    br_mc_group* mp = br_mcast_group_find(br, &g);
    if (!mp)
        return -EINVAL;
    if (int(e->ifindex) == br->dev->ifindex && mp->host_joined) {
        br_mcast_host_leave(mp, false);
        if (!mp->ports && netdev_started(br->dev))
            mod_timer(&mp->timer, jiffies);
        return 0;
    }
    for (br_port_group** pp = &mp->ports; *pp; pp = &(*pp)->next) {
        br_port_group* p = *pp;
        if (!p->port || p->port->dev->ifindex != int(e->ifindex))
            continue;
        if (p->port->state == BR_STATE_DISABLED)
            return -EINVAL;
        e->state = record_state(p->flags);
        e->flags = record_flags(p->flags);
        br_mcast_port_group_unlink(br, mp, pp, p->flags, br_mc_notify::no);
        return 0;
    }
    return -EINVAL;
}

template <typename Step>
int for_each_vlan_step(br_bridge* br, br_vlan_table* vg, br_mdb_record* e, int type, bool stop_on_error, Step step)
{
    if (br_opt_get(br, BROPT_VLAN_FILTERING) && vg && !e->vid) {
        int err = 0;
        for (br_vlan_entry* v : list_entries(&vg->vlan_list, &br_vlan_entry::vlist)) {
            e->vid = v->vid;
            err = step(e);
            if (!err)
                notify_record(br->dev, e, type);
            else if (stop_on_error)
                break;
        }
        return err;
    }
    int err = step(e);
    if (!err)
        notify_record(br->dev, e, type);
    return err;
}

// An add or delete request: the bridge, its record and the VLAN table of the record's target,
// then the step once, or once per VLAN. Adds stop at the first error; deletes go on and
// answer the last step's result.
int mdb_request(skbuff* skb, nlmsg_header* nlh, int type)
{
    ASSERT_RTNL();
    net_device* dev;
    br_mdb_record e;
    if (int err = br_mdb_parse(skb, nlh, &dev, &e))
        return err;
    br_bridge* br = br_from_dev(dev);
    net_namespace* net = request_net(skb);
    bridge_port* port;
    br_vlan_table* vg;
    if (int err = resolve_target(br, net, &e, &port, &vg))
        return err;
    if (type == RTM_MDB_NEW)
        return for_each_vlan_step(br, vg, &e, type, true,
                                  [&](br_mdb_record* r) { return br_mdb_entry_install(br, net, r); });
    return for_each_vlan_step(br, vg, &e, type, false, [&](br_mdb_record* r) { return br_mdb_entry_remove(br, r); });
}

// ---- dumps ----

// `alone`: the message is the first of the buffer, so a group that does not fit now never will.
int dump_groups(skbuff* skb, nl_callback* cb, net_device* brdev, bool alone)
{
    br_bridge* br = br_from_dev(brdev);
    if (!br_opt_get(br, BROPT_MULTICAST_SNOOPING))
        return 0;
    nla_header* groups = nla_nest_open(skb, BR_MDB_ATTR_GROUPS);
    if (!groups)
        return -EMSGSIZE;
    const long start = cb->args[1];
    long idx = 0;
    int err = 0;
    for (br_mc_group* mp : hlist_entries_rcu(&br->mdb_list, &br_mc_group::mdb_node)) {
        if (idx < start) {
            idx++;
            continue;
        }
        nla_header* group = nla_nest_open(skb, BR_MDB_ATTR_GROUP);
        if (!group) {
            err = -EMSGSIZE;
            break;
        }
        if (mp->host_joined) {
            br_mdb_record e = record_of(brdev->ifindex, &mp->addr, 0);
            err = put_item(skb, &e, &mp->timer);
        }
        for (br_port_group* p = rcu_dereference(mp->ports); p && !err; p = rcu_dereference(p->next)) {
            br_mdb_record e = record_of(p->port->dev->ifindex, &p->addr, p->flags);
            err = put_item(skb, &e, &p->timer);
        }
        if (err && alone && reinterpret_cast<u8*>(group) == reinterpret_cast<u8*>(groups) + NLA_HEADER_SIZE) {
            // Not even this one group fits an empty buffer: send what fits rather than ask
            // for the same group again for ever.
            nla_nest_close(skb, group);
            idx++;
            break;
        }
        if (err) {
            // The whole group goes into the next message.
            nla_nest_drop(skb, group);
            break;
        }
        nla_nest_close(skb, group);
        idx++;
    }
    cb->args[1] = idx;
    nla_nest_close(skb, groups);
    return err;
}

// Resumes at the router port saved in cb->args[2]: the ports a full message left out go into
// the next one, and those it held are not listed again.
int dump_routers(skbuff* skb, nl_callback* cb, net_device* brdev)
{
    br_bridge* br = br_from_dev(brdev);
    if (br->multicast_router == BR_MC_ROUTER_DISABLED || hlist_is_empty(&br->router_list))
        return 0;
    nla_header* routers = nla_nest_open(skb, BR_MDB_ATTR_ROUTERS);
    if (!routers)
        return -EMSGSIZE;
    const long start = cb->args[2];
    long idx = 0;
    for (bridge_port* p : hlist_entries_rcu(&br->router_list, &bridge_port::rlist)) {
        if (idx < start) {
            idx++;
            continue;
        }
        nla_header* one = nla_nest_open(skb, BR_MDB_ATTR_ROUTER_PORT);
        const u32 ifindex = u32(p->dev->ifindex);
        if (!one || nla_put_nohdr(skb, 4, &ifindex) ||
            nla_put_word(skb, BR_MDB_ATTR_ROUTER_TIMER, timer_left(&p->multicast_router_timer)) ||
            nla_put_byte(skb, BR_MDB_ATTR_ROUTER_MODE, p->multicast_router)) {
            if (one)
                nla_nest_drop(skb, one);
            if (idx == start)
                nla_nest_drop(skb, routers);
            else
                nla_nest_close(skb, routers);
            cb->args[2] = idx;
            return -EMSGSIZE;
        }
        nla_nest_close(skb, one);
        idx++;
    }
    nla_nest_close(skb, routers);
    return 0;
}

int dump_check(const nlmsg_header* nlh, nl_ext_ack* extack)
{
    if (nlmsg_payload_len(nlh) < MDB_HDR_LEN) {
        NL_SET_ERR_MSG(extack, "bridge: Invalid header for mdb dump request");
        return -EINVAL;
    }
    const auto* h = static_cast<const br_mdb_msg_hdr*>(nlmsg_payload(nlh));
    if (h->ifindex) {
        NL_SET_ERR_MSG(extack, "bridge: Filtering by device index is not supported for mdb dump request");
        return -EINVAL;
    }
    if (rtnl_attrs_len(nlh, MDB_HDR_LEN) > 0) {
        NL_SET_ERR_MSG(extack, "Invalid data after header in mdb dump request");
        return -EINVAL;
    }
    return 0;
}

}  // namespace

int br_mdb_parse(skbuff* skb, nlmsg_header* nlh, net_device** pdev, br_mdb_record* entry)
{
    if (nlmsg_payload_len(nlh) < MDB_HDR_LEN)
        return -EINVAL;
    nla_header* tb[BR_MDB_ATTR_REQ_MAX + 1] = {};
    int err = __nla_parse(tb, BR_MDB_ATTR_REQ_MAX, rtnl_attrs_after(nlh, MDB_HDR_LEN), rtnl_attrs_len(nlh, MDB_HDR_LEN),
                          nullptr, NLV_DEPRECATED, nullptr);
    if (err < 0)
        return err;
    const auto* h = static_cast<const br_mdb_msg_hdr*>(nlmsg_payload(nlh));
    if (!h->ifindex) {
        pr_info("PF_BRIDGE: br_mdb_parse() with invalid ifindex\n");
        return -EINVAL;
    }
    net_device* dev = __dev_get_by_index(request_net(skb), int(h->ifindex));
    if (!dev) {
        pr_info("PF_BRIDGE: br_mdb_parse() with unknown ifindex\n");
        return -ENODEV;
    }
    if (!netif_is_bridge_master(dev)) {
        pr_info("PF_BRIDGE: br_mdb_parse() with non-bridge\n");
        return -EOPNOTSUPP;
    }
    const nla_header* a = tb[BR_MDB_ATTR_REQ_ENTRY];
    if (!a || nla_payload_len(a) != int(MDB_RECORD_LEN)) {
        pr_info("PF_BRIDGE: br_mdb_parse() with invalid attr\n");
        return -EINVAL;
    }
    memcpy(entry, nla_payload(a), MDB_RECORD_LEN);
    if (!record_valid(entry)) {
        pr_info("PF_BRIDGE: br_mdb_parse() with invalid entry\n");
        return -EINVAL;
    }
    *pdev = dev;
    return 0;
}

int br_mdb_add_req(skbuff* skb, nlmsg_header* nlh, nl_ext_ack*)
{
    return mdb_request(skb, nlh, RTM_MDB_NEW);
}

int br_mdb_del_req(skbuff* skb, nlmsg_header* nlh, nl_ext_ack*)
{
    return mdb_request(skb, nlh, RTM_MDB_DEL);
}

int br_mdb_dump_req(skbuff* skb, nl_callback* cb)
{
    const nlmsg_header* req = cb->nlh;
    if (cb->strict_check) {
        if (int err = dump_check(req, cb->extack))
            return err;
    }
    net_namespace* net = sock_net(skb->sk);
    const long start = cb->args[0];
    long idx = 0;
    rcu_read_lock();
    for (net_device* dev : list_entries_rcu(&net->dev_base_head, &net_device::namespace_link)) {
        if (!netif_is_bridge_master(dev))
            continue;
        if (idx < start) {
            idx++;
            continue;
        }
        const bool alone = skb->len == 0;
        nlmsg_header* nlh;
        if (put_header(skb, &nlh, nl_skb_cb(cb->skb)->portid, req->msg_seq, RTM_MDB_GET, NLM_F_MULTI, 0,
                       dev->ifindex))
            break;
        if (dump_groups(skb, cb, dev, alone) || dump_routers(skb, cb, dev)) {
            nlmsg_finish(skb, nlh);
            break;
        }
        nlmsg_finish(skb, nlh);
        cb->args[1] = 0;
        cb->args[2] = 0;
        idx++;
    }
    rcu_read_unlock();
    cb->args[0] = idx;
    return int(skb->len);
}

void br_mdb_change_notify(net_device* brdev, const bridge_port* port, const br_group_addr* group, int type,
                          u8 pg_flags)
{
    br_mdb_record e = record_of(port ? port->dev->ifindex : brdev->ifindex, group, pg_flags);
    notify_record(brdev, &e, type);
}

void br_mdb_router_notify(net_device* brdev, const bridge_port* port, int type)
{
    notify(brdev, [&](skbuff* skb) { return fill_router_message(skb, brdev, port, type); });
}

int br_mdb_register()
{
    int err = rtnl_register_module(nullptr, RTNL_FAMILY_BRIDGE, RTM_MDB_GET, nullptr, br_mdb_dump_req, 0);
    if (!err)
        err = rtnl_register_module(nullptr, RTNL_FAMILY_BRIDGE, RTM_MDB_NEW, br_mdb_add_req, nullptr, 0);
    if (!err)
        err = rtnl_register_module(nullptr, RTNL_FAMILY_BRIDGE, RTM_MDB_DEL, br_mdb_del_req, nullptr, 0);
    if (err)
        br_mdb_unregister();
    return err;
}

void br_mdb_unregister()
{
    rtnl_unregister(RTNL_FAMILY_BRIDGE, RTM_MDB_GET);
    rtnl_unregister(RTNL_FAMILY_BRIDGE, RTM_MDB_NEW);
    rtnl_unregister(RTNL_FAMILY_BRIDGE, RTM_MDB_DEL);
}

}  // namespace varnu
