// IPv6 route configuration: building a forwarding entry from a route configuration (netlink,
// the legacy ioctls, addresses, router advertisements), adding and deleting it, and the
// sweeps that follow device and address events.
//
// Lock rule: configuration runs under RTNL; insertion and deletion take the table lock with
// bottom halves off. Router-advertisement routes are added from softirq context, so every
// allocation on that path is atomic.
#include <net/addrconf.h>
#include <net/if_inet6.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/lwtunnel.h>
#include <net/neighbour.h>
#include <net/ndisc.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/nexthop.h>
#include <net/rtnetlink.h>
#include <uapi/varnu/rtnetlink.h>
#include <uapi/varnu/route_ioctl.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/err.h>
#include <varnu/jiffies.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/time.h>
#include <varnu/uaccess.h>

#include "route_internal.h"

namespace varnu {

namespace {

constexpr u32 RTNH_F_ONLINK_CFG = RTNH_F_ONLINK_V6;

void clear_host_bits(in6_addr* a, int plen)
{
    for (int i = plen; i < 128; i++)
        a->s6_addr[i >> 3] &= u8(~(0x80 >> (i & 7)));
}

// Whether a configuration gets the reject treatment: an explicit reject, or a route through
// the loopback device that is not a loopback, local or anycast route.
bool reject_route(const fib6_route_config* cfg, const net_device* dev)
{
    if (cfg->fc_flags & RTF_REJECT)
        return true;
    if (!dev || !(dev->flags & IFACE_LOOPBACK))
        return false;
    int t = ipv6_addr_type(&cfg->fc_dst);
    return !(t & IPV6_ADDR_LOOPBACK) && !(cfg->fc_flags & (RTF_LOCAL | RTF_ANYCAST));
}

// A lookup for gateway validation: the result must exist, not be a reject, need no gateway of
// its own and, when a device is given, lie on it.
int check_gateway_lookup(net_namespace* net, const fib6_route_config* cfg, net_device** dev, u32 table_id,
                         nl_ext_ack* extack)
{
    ipv6_flow fl6{};
    memcpy(fl6.daddr, &cfg->fc_gateway, 16);
    memcpy(fl6.saddr, &cfg->fc_prefsrc, 16);
    fl6.oif = cfg->fc_ifindex;
    fl6.flags = IPV6_FLOW_SKIP_NH_OIF;
    fib6_lookup_result res{};
    int flags = lookup_flag_iface | lookup_flag_ignore_linkstate;
    fib6_info* nullrt = fib6_net(net)->fib6_reject_entry;
    bool ok = false;
    if (table_id) {
        if (fib6_route_table* tb = fib6_get_table(net, table_id)) {
            fib6_table_search(net, tb, cfg->fc_ifindex, &fl6, &res, flags);
            ok = res.f6i != nullrt && !(res.fib6_flags & RTF_REJECT) && !res.nh->nh_common.gw_family &&
                 (!*dev || res.nh->nh_common.dev == *dev);
        }
    }
    if (!ok) {
        fl6.flags = 0;
        fib6_policy_lookup_result(net, cfg->fc_ifindex, &fl6, &res, 0);
        if (res.f6i == nullrt || (res.fib6_flags & RTF_REJECT) || res.nh->nh_common.gw_family)
            return -EHOSTUNREACH;
        fib6_choose_sibling(net, &res, &fl6, cfg->fc_ifindex, false, nullptr, 0);
    }
    net_device* found = res.nh->nh_common.dev;
    if (!*dev) {
        if (!found)
            return -EHOSTUNREACH;
        dev_ref_get(found);
        *dev = found;
    } else if (*dev != found) {
        return -EHOSTUNREACH;
    }
    return 0;
}

int check_onlink_gateway(net_namespace* net, const fib6_route_config* cfg, const net_device* dev,
                         nl_ext_ack* extack)
{
    fib6_route_table* tb = fib6_get_table(net, RT6_TABLE_MAIN);
    if (!tb)
        return 0;
    ipv6_flow fl6{};
    memcpy(fl6.daddr, &cfg->fc_gateway, 16);
    fl6.oif = cfg->fc_ifindex;
    fl6.flags = IPV6_FLOW_SKIP_NH_OIF;
    fib6_lookup_result res{};
    fib6_table_search(net, tb, cfg->fc_ifindex, &fl6, &res, 0);
    if (res.f6i != fib6_net(net)->fib6_reject_entry && !(res.fib6_flags & RTF_REJECT) &&
        !ipv6_addr_any(&res.f6i->fib6_dst.addr) &&
        (res.fib6_type != RTN_UNICAST || res.nh->nh_common.dev != dev)) {
        nl_set_err_msg(extack, "Nexthop has invalid gateway or device mismatch");
        return -EINVAL;
    }
    return 0;
}

bool gateway_is_local(net_namespace* net, const in6_addr* gw, const net_device* dev)
{
    // Tentative addresses count; a link-local gateway is only checked on its own device.
    bool skip_dev = !(ipv6_addr_type(gw) & IPV6_ADDR_LINKLOCAL);
    return dev && ipv6_chk_addr_and_flags(net, gw, dev, skip_dev, 0, 0);
}

int validate_gateway(net_namespace* net, fib6_route_config* cfg, net_device** dev, nl_ext_ack* extack)
{
    const in6_addr* gw = &cfg->fc_gateway;
    bool checked_local = false;
    if (*dev) {
        if (gateway_is_local(net, gw, *dev)) {
            nl_set_err_msg(extack, "Gateway can not be a local address");
            return -EINVAL;
        }
        checked_local = true;
    }
    int gwa_type = ipv6_addr_type(gw);
    if (gwa_type != (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_UNICAST)) {
        if (!(gwa_type & (IPV6_ADDR_UNICAST | IPV6_ADDR_MAPPED))) {
            nl_set_err_msg(extack, "Invalid gateway address");
            return -EINVAL;
        }
        int err = (cfg->fc_flags & RTNH_F_ONLINK_CFG) ? check_onlink_gateway(net, cfg, *dev, extack)
                                                      : check_gateway_lookup(net, cfg, dev, cfg->fc_table, extack);
        if (err) {
            if (err == -EHOSTUNREACH)
                nl_set_err_msg(extack, "Nexthop has invalid gateway");
            return err;
        }
    }
    if (!*dev) {
        nl_set_err_msg(extack, "Egress device not specified");
        return -EINVAL;
    }
    if ((*dev)->flags & IFACE_LOOPBACK) {
        nl_set_err_msg(extack, "Egress device can not be loopback device for this route");
        return -EINVAL;
    }
    if (!checked_local && gateway_is_local(net, gw, *dev)) {
        nl_set_err_msg(extack, "Gateway can not be a local address");
        return -EINVAL;
    }
    return 0;
}

}  // namespace

int fib6_nexthop_setup(net_namespace* net, fib6_nexthop* nh, fib6_route_config* cfg, gfp_t gfp, nl_ext_ack* extack)
{
    fib_path_common* nhc = &nh->nh_common;
    net_device* dev = nullptr;
    int err = -ENODEV;
    nhc->family = AF_INET6;
    if (cfg->fc_ifindex) {
        dev = dev_get_by_index(net, cfg->fc_ifindex);
        if (!dev)
            return -ENODEV;
        if (!in6_dev_of(dev))
            goto out;
    }
    if (cfg->fc_flags & RTNH_F_ONLINK_CFG) {
        if (!dev) {
            nl_set_err_msg(extack, "Nexthop device required for onlink");
            goto out;
        }
        if (!(dev->flags & IFACE_UP)) {
            nl_set_err_msg(extack, "Nexthop device is not up");
            err = -ENETDOWN;
            goto out;
        }
        nhc->nh_flags |= RTNH_F_ONLINK_V6;
    }
    nhc->weight = 1;

    if (reject_route(cfg, dev)) {
        // Packets are refused here, whatever the request named.
        if (dev)
            dev_ref_put(dev);
        dev = net->loopback_dev;
        if (!dev || !in6_dev_of(dev)) {
            dev = nullptr;
            err = -ENODEV;
            goto out;
        }
        dev_ref_get(dev);
    } else {
        if (cfg->fc_flags & RTF_GATEWAY) {
            err = validate_gateway(net, cfg, &dev, extack);
            if (err)
                goto out;
            memcpy(nhc->gw.ipv6, &cfg->fc_gateway, 16);
            nhc->gw_family = AF_INET6;
        }
        err = -ENODEV;
        if (!dev)
            goto out;
        if (inet6_dev* idev = in6_dev_of(dev); idev && idev->conf.disable_ipv6) {
            nl_set_err_msg(extack, "IPv6 is disabled on nexthop device");
            err = -EACCES;
            goto out;
        }
        if (!(dev->flags & IFACE_UP) && !cfg->fc_ignore_dev_down) {
            nl_set_err_msg(extack, "Nexthop device is not up");
            err = -ENETDOWN;
            goto out;
        }
        if (!(cfg->fc_flags & (RTF_LOCAL | RTF_ANYCAST)) && !netdev_has_carrier(dev))
            nhc->nh_flags |= RTNH_F_LINKDOWN_V6;
        err = fib_nh_common_init(nhc, cfg->fc_encap, cfg->fc_encap_type, cfg, gfp, extack);
        if (err)
            goto out;
    }
    nhc->dev = dev;
    nhc->oif = dev->ifindex;
    nh->rt6i_pcpu = nullptr;
    return 0;

out:
    lwtstate_put(nhc->lwtstate);
    nhc->lwtstate = nullptr;
    if (dev)
        dev_ref_put(dev);
    return err;
}

fib6_info* ip6_route_config_build(fib6_route_config* cfg, gfp_t gfp, nl_ext_ack* extack)
{
    net_namespace* net = cfg->fc_nlinfo.nl_net;
    nexthop* nh = nullptr;
    fib6_route_table* table;
    fib6_info* rt;
    int err = -EINVAL;

    if (cfg->fc_flags & RTF_PCPU) {
        nl_set_err_msg(extack, "Userspace can not set RTF_PCPU");
        return static_cast<fib6_info*>(ERR_PTR(-EINVAL));
    }
    if (cfg->fc_flags & RTF_CACHE) {
        nl_set_err_msg(extack, "Userspace can not set RTF_CACHE");
        return static_cast<fib6_info*>(ERR_PTR(-EINVAL));
    }
    if (cfg->fc_type > RTN_MAX) {
        nl_set_err_msg(extack, "Invalid route type");
        return static_cast<fib6_info*>(ERR_PTR(-EINVAL));
    }
    if (cfg->fc_dst_len > 128) {
        nl_set_err_msg(extack, "Invalid prefix length");
        return static_cast<fib6_info*>(ERR_PTR(-EINVAL));
    }
    if (cfg->fc_src_len > 128) {
        nl_set_err_msg(extack, "Invalid source address length");
        return static_cast<fib6_info*>(ERR_PTR(-EINVAL));
    }
    if (cfg->fc_nh_id) {
        nh = nexthop_find_by_id(net, cfg->fc_nh_id);
        if (!nh) {
            nl_set_err_msg(extack, "Nexthop id does not exist");
            return static_cast<fib6_info*>(ERR_PTR(-EINVAL));
        }
        err = fib6_check_nexthop(nh, nullptr, extack);
        if (err)
            return static_cast<fib6_info*>(ERR_PTR(err));
    }

    if (cfg->fc_nlinfo.nlh && !(cfg->fc_nlinfo.nlh->msg_flags & FIB6_NLM_F_CREATE)) {
        table = fib6_get_table(net, cfg->fc_table);
        if (!table) {
            pr_warn("IPv6: NLM_F_CREATE should be specified when creating new route\n");
            table = fib6_new_table(net, cfg->fc_table);
        }
    } else {
        table = fib6_new_table(net, cfg->fc_table);
    }
    if (!table)
        return static_cast<fib6_info*>(ERR_PTR(-ENOBUFS));

    rt = fib6_info_new(gfp, !nh);
    if (!rt)
        return static_cast<fib6_info*>(ERR_PTR(-ENOMEM));
    {
        dst_metric_block* m = ip_fib_metrics_init(net, cfg->fc_mx, cfg->fc_mx_len, extack);
        if (IS_ERR(m)) {
            err = int(PTR_ERR(m));
            goto out_free;
        }
        rt->fib6_metrics = m;
    }
    if (cfg->fc_flags & RTF_ADDRCONF)
        rt->dst_nocount = 1;
    if (cfg->fc_flags & RTF_EXPIRES)
        rt->expires = jiffies + clock_t_to_jiffies(cfg->fc_expires);
    else
        rt->expires = 0;
    rt->fib6_protocol = u8(cfg->fc_protocol ? cfg->fc_protocol : RTPROT_BOOT);
    rt->fib6_table = table;
    rt->fib6_metric = cfg->fc_metric;
    rt->fib6_type = u8(cfg->fc_type ? cfg->fc_type : RTN_UNICAST);
    rt->fib6_flags = cfg->fc_flags & ~RTF_GATEWAY;
    rt->fib6_dst.addr = cfg->fc_dst;
    clear_host_bits(&rt->fib6_dst.addr, cfg->fc_dst_len);
    rt->fib6_dst.plen = cfg->fc_dst_len;
    if (cfg->fc_dst_len == 128)
        rt->dst_host = 1;
    rt->fib6_src.addr = cfg->fc_src;
    clear_host_bits(&rt->fib6_src.addr, cfg->fc_src_len);
    rt->fib6_src.plen = cfg->fc_src_len;

    if (nh) {
        if (rt->fib6_src.plen) {
            nl_set_err_msg(extack, "Nexthops can not be used with source routing");
            goto out_free;
        }
        if (!nexthop_get(nh)) {
            nl_set_err_msg(extack, "Nexthop has been deleted");
            goto out_free;
        }
        rt->nh = nh;
    } else {
        err = fib6_nexthop_setup(net, &rt->fib6_nh[0], cfg, gfp, extack);
        if (err)
            goto out_free;
        if (reject_route(cfg, cfg->fc_ifindex ? __dev_get_by_index(net, cfg->fc_ifindex) : nullptr))
            rt->fib6_flags = RTF_REJECT | RTF_NONEXTHOP;
    }

    if (!ipv6_addr_any(&cfg->fc_prefsrc)) {
        net_device* dev = fib6_info_nh(rt) ? fib6_info_nh(rt)->nh_common.dev : nullptr;
        if (!ipv6_chk_addr(net, &cfg->fc_prefsrc, dev, 0)) {
            nl_set_err_msg(extack, "Invalid source address");
            err = -EINVAL;
            goto out_free;
        }
        rt->fib6_prefsrc.addr = cfg->fc_prefsrc;
        rt->fib6_prefsrc.plen = 128;
    }
    return rt;

out_free:
    fib6_info_release(rt);
    return static_cast<fib6_info*>(ERR_PTR(err));
}

int ip6_route_config_add(fib6_route_config* cfg, gfp_t gfp, nl_ext_ack* extack)
{
    fib6_info* rt = ip6_route_config_build(cfg, gfp, extack);
    if (IS_ERR(rt))
        return int(PTR_ERR(rt));
    int err = fib6_insert_locked(rt, &cfg->fc_nlinfo, extack);
    fib6_info_release(rt);
    return err;
}

int fib6_info_unlink(net_namespace* net, fib6_info* rt)
{
    fib6_request_info info{};
    info.nl_net = net;
    int err = rt == fib6_net(net)->fib6_reject_entry ? -ENOENT : fib6_remove_locked(rt, &info);
    fib6_info_release(rt);
    return err;
}

int fib6_info_link(net_namespace* net, fib6_info* rt)
{
    fib6_request_info info{};
    info.nl_net = net;
    return fib6_insert_locked(rt, &info, nullptr);
}

// ---- deletion ----

namespace {

// Deletes a whole multipath group with one RTM_DELROUTE describing it.
int delete_group(fib6_info* rt, fib6_route_config* cfg)
{
    fib6_request_info* info = &cfg->fc_nlinfo;
    net_namespace* net = info->nl_net;
    fib6_route_table* tb = rt->fib6_table;
    u32 seq = info->nlh ? info->nlh->msg_seq : 0;
    skbuff* skb = alloc_skb(unsigned(ip6_route_message_size(rt)), GFP_ATOMIC);
    if (skb && ip6_route_fill_message(net, skb, rt, nullptr, nullptr, nullptr, 0, RTM_DELROUTE, info->portid, seq,
                                      0) < 0) {
        kfree_skb(skb);
        skb = nullptr;
    }
    fib6_request_info quiet = *info;
    quiet.skip_notify = 1;
    quiet.skip_notify_kernel = 1;
    spin_lock_bh(&tb->tb6_lock);
    fib6_notify_multipath(net, FIB_EVENT_ENTRY_DEL, rt, rt->fib6_nsiblings, nullptr);
    fib6_info* s = list_first_entry_or_null(&rt->fib6_siblings, &fib6_info::fib6_siblings);
    while (s && s != rt) {
        fib6_info* next = list_is_last(&s->fib6_siblings, &rt->fib6_siblings)
                              ? nullptr
                              : list_entry(s->fib6_siblings.next, &fib6_info::fib6_siblings);
        (void)fib6_tree_remove(s, &quiet);
        s = next;
    }
    int err = fib6_tree_remove(rt, &quiet);
    spin_unlock_bh(&tb->tb6_lock);
    fib6_info_release(rt);
    if (skb)
        rtnl_notify(skb, net, info->portid, RTGROUP_IPV6_ROUTE, info->nlh, GFP_KERNEL);
    return err;
}

int delete_one(fib6_info* rt, fib6_route_config* cfg)
{
    int err = fib6_remove_locked(rt, &cfg->fc_nlinfo);
    fib6_info_release(rt);
    return err;
}

}  // namespace

int ip6_route_config_del(fib6_route_config* cfg, nl_ext_ack* extack)
{
    net_namespace* net = cfg->fc_nlinfo.nl_net;
    fib6_route_table* table = fib6_get_table(net, cfg->fc_table);
    if (!table) {
        nl_set_err_msg(extack, "FIB table does not exist");
        return -ESRCH;
    }
    int err = -ESRCH;
    rcu_read_lock();
    fib6_node* fn = fib6_tree_find_exact(&table->tb6_root, &cfg->fc_dst, cfg->fc_dst_len, &cfg->fc_src,
                                         cfg->fc_src_len, !(cfg->fc_flags & RTF_CACHE));
    if (fn) {
        for (fib6_info* rt = fn->leaf; rt; rt = rt->fib6_next) {
            if (cfg->fc_nh_id && (!rt->nh || rt->nh->id != cfg->fc_nh_id))
                continue;
            if (cfg->fc_flags & RTF_CACHE) {
                if (rt->nh)
                    continue;
                fib6_lookup_result res{rt, &rt->fib6_nh[0], rt->fib6_flags, rt->fib6_type};
                ipv6_route* rt_cache =
                    fib6_exception_find(&res, &cfg->fc_dst, cfg->fc_src_len ? &cfg->fc_src : nullptr);
                if (!rt_cache) {
                    err = 0;
                    break;
                }
                if ((cfg->fc_ifindex && (!rt_cache->dst.netdev || rt_cache->dst.netdev->ifindex != cfg->fc_ifindex)) ||
                    ((cfg->fc_flags & RTF_GATEWAY) && !ipv6_addr_equal(&cfg->fc_gateway, &rt_cache->rt6i_gateway))) {
                    err = -ESRCH;
                    continue;
                }
                err = fib6_exception_remove_route(rt_cache);
                break;
            }
            if (cfg->fc_metric && cfg->fc_metric != rt->fib6_metric)
                continue;
            if (cfg->fc_protocol && cfg->fc_protocol != rt->fib6_protocol)
                continue;
            if (rt->nh) {
                if (!fib6_info_hold_safe(rt))
                    continue;
                rcu_read_unlock();
                return delete_one(rt, cfg);
            }
            if (cfg->fc_nh_id)
                continue;
            const fib_path_common* nhc = &rt->fib6_nh[0].nh_common;
            if (cfg->fc_ifindex && (!nhc->dev || nhc->dev->ifindex != cfg->fc_ifindex))
                continue;
            if ((cfg->fc_flags & RTF_GATEWAY) && memcmp(&cfg->fc_gateway, nhc->gw.ipv6, 16) != 0)
                continue;
            if (!fib6_info_hold_safe(rt))
                continue;
            rcu_read_unlock();
            if (!(cfg->fc_flags & RTF_GATEWAY) && cfg->fc_delete_all_nh && rt->fib6_nsiblings)
                return delete_group(rt, cfg);
            return delete_one(rt, cfg);
        }
    }
    rcu_read_unlock();
    return err;
}

// ---- address and router routes ----

fib6_info* fib6_local_route_alloc(net_namespace* net, inet6_dev* idev, const in6_addr* addr, bool anycast, gfp_t gfp)
{
    fib6_route_config cfg{};
    cfg.fc_table = RT6_TABLE_LOCAL;
    cfg.fc_ifindex = idev->net_dev->ifindex;
    cfg.fc_flags = RTF_UP | RTF_NONEXTHOP | (anycast ? RTF_ANYCAST : RTF_LOCAL);
    cfg.fc_dst = *addr;
    cfg.fc_dst_len = 128;
    cfg.fc_protocol = RTPROT_KERNEL;
    cfg.fc_type = anycast ? RTN_ANYCAST : RTN_LOCAL;
    cfg.fc_nlinfo.nl_net = net;
    cfg.fc_ignore_dev_down = 1;
    fib6_info* f6i = ip6_route_config_build(&cfg, gfp, nullptr);
    if (!IS_ERR(f6i))
        f6i->dst_nocount = 1;
    return f6i;
}

fib6_info* fib6_default_router_find(net_namespace* net, const in6_addr* addr, net_device* dev)
{
    fib6_route_table* table = fib6_get_table(net, RT6_TABLE_MAIN);
    if (!table)
        return nullptr;
    rcu_read_lock();
    fib6_info* found = nullptr;
    for (fib6_info* rt = table->tb6_root.leaf; rt; rt = rt->fib6_next) {
        if (rt->nh)
            continue;
        const fib_path_common* nhc = &rt->fib6_nh[0].nh_common;
        if (nhc->dev == dev && (rt->fib6_flags & (RTF_ADDRCONF | RTF_DEFAULT)) == (RTF_ADDRCONF | RTF_DEFAULT) &&
            memcmp(nhc->gw.ipv6, addr, 16) == 0) {
            if (fib6_info_hold_safe(rt))
                found = rt;
            break;
        }
    }
    rcu_read_unlock();
    return found;
}

fib6_info* fib6_default_router_add(net_namespace* net, const in6_addr* gwaddr, net_device* dev, unsigned pref)
{
    fib6_route_config cfg{};
    cfg.fc_table = RT6_TABLE_MAIN;
    cfg.fc_metric = 1024;
    cfg.fc_ifindex = dev->ifindex;
    cfg.fc_flags = RTF_GATEWAY | RTF_ADDRCONF | RTF_DEFAULT | RTF_UP | RTF_EXPIRES | RTF_PREF(pref);
    cfg.fc_protocol = 9;  // router advertisement
    cfg.fc_type = RTN_UNICAST;
    cfg.fc_gateway = *gwaddr;
    cfg.fc_nlinfo.nl_net = net;
    if (!ip6_route_config_add(&cfg, GFP_ATOMIC, nullptr)) {
        if (fib6_route_table* tb = fib6_get_table(net, RT6_TABLE_MAIN))
            tb->flags |= RT6_TABLE_HAS_DFLT_ROUTER;
    }
    return fib6_default_router_find(net, gwaddr, dev);
}

namespace {

void purge_table_routers(net_namespace* net, fib6_route_table* table)
{
    for (;;) {
        fib6_info* victim = nullptr;
        rcu_read_lock();
        for (fib6_info* rt = table->tb6_root.leaf; rt; rt = rt->fib6_next) {
            if (rt->nh || !(rt->fib6_flags & (RTF_DEFAULT | RTF_ADDRCONF)))
                continue;
            net_device* dev = rt->fib6_nh[0].nh_common.dev;
            inet6_dev* idev = dev ? in6_dev_of(dev) : nullptr;
            if ((!idev || idev->conf.accept_ra != 2) && fib6_info_hold_safe(rt)) {
                victim = rt;
                break;
            }
        }
        rcu_read_unlock();
        if (!victim)
            break;
        (void)fib6_info_unlink(net, victim);
    }
    table->flags &= ~RT6_TABLE_HAS_DFLT_ROUTER;
}

}  // namespace

void fib6_default_routers_purge(net_namespace* net)
{
    fib6_net_state* st = fib6_net(net);
    for (unsigned h = 0; h < FIB6_TABLE_HASHSZ; h++)
        for (fib6_route_table* tb : hlist_entries(&st->fib_table_hash[h], &fib6_route_table::tb6_hlist))
            if (tb->flags & RT6_TABLE_HAS_DFLT_ROUTER)
                purge_table_routers(net, tb);
}

// ---- device and address events ----

namespace {

struct dev_event_arg {
    net_device* dev;
    net_namespace* net;
    unsigned long event;
    u8 nh_flags;
    const in6_addr* addr;
};

bool on_dev(const fib6_info* rt, const net_device* dev)
{
    return !rt->nh && rt->fib6_nh[0].nh_common.dev == dev;
}

int up_cleaner(fib6_info* rt, void* p)
{
    auto* a = static_cast<dev_event_arg*>(p);
    if (rt->nh || rt == fib6_net(a->net)->fib6_reject_entry || !on_dev(rt, a->dev))
        return 0;
    rt->fib6_nh[0].nh_common.nh_flags &= u8(~a->nh_flags);
    fib6_stamp_serial_up(a->net, rt);
    fib6_group_rebalance(rt);
    return 0;
}

// Every member of `rt`'s group uses `dev` or is dead already.
bool group_all_gone(fib6_info* rt, const net_device* dev)
{
    auto gone = [dev](const fib6_info* m) {
        return m->fib6_nh[0].nh_common.dev == dev || (m->fib6_nh[0].nh_common.nh_flags & RTNH_F_DEAD_V6);
    };
    if (!gone(rt))
        return false;
    for (fib6_info* s : list_entries(&rt->fib6_siblings, &fib6_info::fib6_siblings))
        if (!gone(s))
            return false;
    return true;
}

bool group_uses(fib6_info* rt, const net_device* dev)
{
    if (on_dev(rt, dev))
        return true;
    for (fib6_info* s : list_entries(&rt->fib6_siblings, &fib6_info::fib6_siblings))
        if (on_dev(s, dev))
            return true;
    return false;
}

int down_cleaner(fib6_info* rt, void* p)
{
    auto* a = static_cast<dev_event_arg*>(p);
    if (rt->nh || rt == fib6_net(a->net)->fib6_reject_entry)
        return 0;
    net_device* dev = a->dev;
    switch (a->event) {
    case NETDEV_UNREGISTER:
        return on_dev(rt, dev) ? -1 : 0;
    case NETDEV_DOWN:
        if (rt->should_flush)
            return -1;
        if (!rt->fib6_nsiblings)
            return on_dev(rt, dev) ? -1 : 0;
        if (group_uses(rt, dev)) {
            if (group_all_gone(rt, dev)) {
                rt->should_flush = 1;
                for (fib6_info* s : list_entries(&rt->fib6_siblings, &fib6_info::fib6_siblings))
                    s->should_flush = 1;
                return -1;
            }
            auto mark = [dev](fib6_info* m) {
                if (m->fib6_nh[0].nh_common.dev == dev)
                    m->fib6_nh[0].nh_common.nh_flags |= RTNH_F_DEAD_V6 | RTNH_F_LINKDOWN_V6;
            };
            mark(rt);
            for (fib6_info* s : list_entries(&rt->fib6_siblings, &fib6_info::fib6_siblings))
                mark(s);
            fib6_stamp_serial_siblings(a->net, rt);
            fib6_group_rebalance(rt);
        }
        return -2;
    case NETDEV_CHANGE:
        if (on_dev(rt, dev) && !(rt->fib6_flags & (RTF_LOCAL | RTF_ANYCAST))) {
            rt->fib6_nh[0].nh_common.nh_flags |= RTNH_F_LINKDOWN_V6;
            fib6_group_rebalance(rt);
        }
        return 0;
    }
    return 0;
}

int prefsrc_cleaner(fib6_info* rt, void* p)
{
    auto* a = static_cast<dev_event_arg*>(p);
    if (rt->nh || rt == fib6_net(a->net)->fib6_reject_entry)
        return 0;
    if ((!a->dev || on_dev(rt, a->dev)) && rt->fib6_prefsrc.plen &&
        ipv6_addr_equal(&rt->fib6_prefsrc.addr, a->addr))
        rt->fib6_prefsrc.plen = 0;
    return 0;
}

int gateway_cleaner(fib6_info* rt, void* p)
{
    auto* a = static_cast<dev_event_arg*>(p);
    if (rt->nh || rt == fib6_net(a->net)->fib6_reject_entry)
        return 0;
    const fib_path_common* nhc = &rt->fib6_nh[0].nh_common;
    bool same_gw = nhc->gw_family && memcmp(nhc->gw.ipv6, a->addr, 16) == 0;
    if (same_gw && (rt->fib6_flags & (RTF_ADDRCONF | RTF_DEFAULT)) == (RTF_ADDRCONF | RTF_DEFAULT))
        return -1;
    // Redirects name other routers than the entry's: what goes is what runs through this one.
    fib6_exceptions_gateway_gone(rt, a->addr);
    return 0;
}

}  // namespace

void fib6_device_up(net_device* dev, u8 nh_flags)
{
    dev_event_arg a{dev, netdev_namespace(dev), 0, nh_flags, nullptr};
    if ((nh_flags & RTNH_F_DEAD_V6) && netdev_has_carrier(dev))
        a.nh_flags |= RTNH_F_LINKDOWN_V6;
    fib6_sweep_all_tables(a.net, up_cleaner, &a);
}

void fib6_device_down(net_device* dev, unsigned long event)
{
    net_namespace* net = netdev_namespace(dev);
    dev_event_arg a{dev, net, event, 0, nullptr};
    if (fib6_net(net)->sysctl.skip_notify_on_dev_down)
        fib6_sweep_all_tables_quiet(net, down_cleaner, &a);
    else
        fib6_sweep_all_tables(net, down_cleaner, &a);
}

void fib6_device_disable(net_device* dev, unsigned long event)
{
    fib6_device_down(dev, event);
    ip6_route_uncached_flush_dev(dev);
    neigh_ifdown(&nd_tbl, dev);
}

void fib6_prefsrc_remove(inet6_ifaddr* ifp)
{
    net_device* dev = ifp->owner ? ifp->owner->net_dev : nullptr;
    net_namespace* net = dev ? netdev_namespace(dev) : &init_net;
    dev_event_arg a{dev, net, 0, 0, &ifp->addr};
    fib6_sweep_all_tables(net, prefsrc_cleaner, &a);
}

void fib6_gateway_gone(net_namespace* net, const in6_addr* gateway)
{
    dev_event_arg a{nullptr, net, 0, 0, gateway};
    fib6_sweep_all_tables(net, gateway_cleaner, &a);
}

// ---- the legacy ioctls ----

int ip6_route_ioctl(net_namespace* net, unsigned cmd, void* arg)
{
    if (cmd != SIOCADDRT && cmd != SIOCDELRT)
        return -EINVAL;
    if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    ip6_route_ioctl_record r;
    if (user_copy_in(&r, static_cast<const void __user*>(arg), sizeof(r)))
        return -EFAULT;
    fib6_route_config cfg{};
    cfg.fc_table = RT6_TABLE_MAIN;
    cfg.fc_ifindex = r.rtmsg_ifindex;
    cfg.fc_metric = r.rtmsg_metric ? r.rtmsg_metric : 1024;
    cfg.fc_expires = r.rtmsg_info;
    cfg.fc_dst_len = r.rtmsg_dst_len;
    cfg.fc_src_len = r.rtmsg_src_len;
    cfg.fc_flags = r.rtmsg_flags;
    cfg.fc_type = u16(r.rtmsg_type);
    memcpy(&cfg.fc_dst, r.rtmsg_dst, 16);
    memcpy(&cfg.fc_src, r.rtmsg_src, 16);
    memcpy(&cfg.fc_gateway, r.rtmsg_gateway, 16);
    cfg.fc_nlinfo.nl_net = net;
    rtnl_lock();
    int err = cmd == SIOCADDRT ? ip6_route_config_add(&cfg, GFP_KERNEL, nullptr) : ip6_route_config_del(&cfg, nullptr);
    rtnl_unlock();
    return err;
}

}  // namespace varnu
