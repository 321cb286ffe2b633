// Neighbour-discovery receive: the checks every message passes, then one handler per type.
// Solicitations are answered (own, anycast and proxied targets) and detect duplicates;
// advertisements update the table and detect duplicates; router solicitations refresh the
// sender's entry on a router; router advertisements keep the default route, the device's hop
// limit, MTU and neighbour timing; redirects go to the quoted protocol's error handler.
//
// Everything runs in the receive softirq and ends silently: nothing is answered with an error,
// and the caller frees the packet. All input comes from the wire: every length is checked
// before its bytes are read.
#include <net/ndisc.h>

#include <net/addrconf.h>
#include <net/dst.h>
#include <net/icmpv6.h>
#include <net/if_inet6.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/mld.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <uapi/varnu/rtnetlink.h>
#include <uapi/varnu/icmpv6.h>
#include <uapi/varnu/ipv6_route.h>
#include <varnu/byteorder.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/inet_utils.h>
#include <varnu/jiffies.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

#include "ndisc_internal.h"

namespace varnu {

namespace {

const ipv6_hdr* ip_header(const skbuff* skb)
{
    return reinterpret_cast<const ipv6_hdr*>(skb_network_header(skb));
}

// The message: the transport header, `skb->len` bytes (the caller moved the data back to it).
const u8* message(const skbuff* skb)
{
    return skb->data;
}

bool is_solicited_node(const in6_addr* a)
{
    static constexpr u8 prefix[13] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff};
    return memcmp(a->s6_addr, prefix, sizeof(prefix)) == 0;
}

// The frame's link-layer source address, for the warning about our address.
const u8* frame_source(const skbuff* skb)
{
    if (!skb->link_hdr_len || skb->dev->addr_len != 6)
        return nullptr;
    return skb_mac_header(skb) + 6;
}

bool proxied_target(net_device* dev, const in6_addr* target, u8* router_flag)
{
    neigh_write_guard g(&nd_tbl.lock);
    proxy_neighbour* pn = __pneigh_lookup(&nd_tbl, netdev_namespace(dev), target, dev);
    if (!pn)
        return false;
    if (router_flag)
        *router_flag = pn->flags & NTF_IS_ROUTER;
    return true;
}

// The link-layer address an option of the scanned table carries: true with it (null when the
// message has no such option), false when the option does not fit the device.
bool option_lladdr(const nd_opt_hdr* opt, const net_device* dev, const u8** out)
{
    *out = opt ? ndisc_option_lladdr(opt, dev) : nullptr;
    return !opt || *out;
}

// Scans the options after the message's `fixed` bytes and takes the link-layer address the
// option of type `lladdr_type` carries (null when there is none). False: the message is
// malformed or the option does not fit the device, and is ignored.
bool scan_options(const skbuff* skb, unsigned fixed, ndisc_option_table* opts, u8 lladdr_type, const u8** lladdr)
{
    if (!ndisc_collect_options(skb->dev, message(skb) + fixed, int(skb->len - fixed), opts))
        return false;
    return option_lladdr(opts->slot[lladdr_type], skb->dev, lladdr);
}

}  // namespace

void ndisc_neigh_apply_update(net_device* dev, neighbour* n, const u8* lladdr, u8 new_state, u32 flags, u8 icmp6_type,
                              const ndisc_option_table* table)
{
    (void)neigh_update(n, lladdr, new_state, flags, 0);
    const auto* h = static_cast<const ndisc_device_hooks*>(dev->ndisc_ops);
    if (h && h->neigh_updated)
        h->neigh_updated(dev, n, flags, icmp6_type, table);
}

// ---- neighbour solicitation ----

void ndisc_handle_ns(skbuff* skb)
{
    net_device* dev = skb->dev;
    net_namespace* net = netdev_namespace(dev);
    const ipv6_hdr* ip = ip_header(skb);
    const in6_addr saddr = ip->saddr;
    const in6_addr daddr = ip->daddr;
    if (skb->len < sizeof(nd_msg))
        return;
    const auto* msg = reinterpret_cast<const nd_msg*>(message(skb));
    const in6_addr target = msg->target;
    if (ipv6_addr_is_multicast(&target))
        return;
    const bool dad = ipv6_addr_any(&saddr);
    if (dad && !is_solicited_node(&daddr))
        return;

    ndisc_option_table opts;
    const u8* lladdr;
    if (!scan_options(skb, sizeof(nd_msg), &opts, NDISC_OPT_SOURCE_LLADDR, &lladdr) || (lladdr && dad))
        return;
    const u64 nonce = ndisc_option_nonce(opts.nonce());

    bool router = false;
    bool own = false;
    inet6_ifaddr* ifp = inet6_ifaddr_lookup(net, &target, dev, 1);
    if (!ifp && (dev->private_flags & DEV_PRIV_L3_MASTER) == 0)
        if (net_device* master = netdev_master_upper_dev_get(dev))
            if (master->private_flags & DEV_PRIV_L3_MASTER)
                ifp = inet6_ifaddr_lookup(net, &target, master, 1);
    if (ifp) {
        if (ifp->flags & (IFA6_F_OPTIMISTIC | IFA6_F_TENTATIVE)) {
            if (dad) {
                if (nonce != 0 && ifp->dad_probe_nonce == nonce) {
                    // Our own probe, looped back.
                    inet6_ifaddr_drop_ref(ifp);
                    return;
                }
                // Someone else is probing the same address: it is a duplicate.
                addrconf_dad_conflict(skb, ifp);
                return;
            }
            if (!(ifp->flags & IFA6_F_OPTIMISTIC)) {
                inet6_ifaddr_drop_ref(ifp);
                return;
            }
        }
        own = true;
        inet6_dev* idev = ifp->owner;
        router = idev && idev->conf.forwarding;
        inet6_ifaddr_drop_ref(ifp);
    } else {
        inet6_dev* idev = in6_dev_of(dev);
        if (!idev)
            return;
        u8 proxy_router = 0;
        if (ipv6_chk_anycast_addr(net, dev, &target)) {
            router = idev->conf.forwarding;
        } else if (idev->conf.forwarding &&
                   ((net->ipv6.conf_all && net->ipv6.conf_all->proxy_ndp) || idev->conf.proxy_ndp) &&
                   proxied_target(dev, &target, &proxy_router)) {
            router = proxy_router != 0;
            const bool replayed = neigh_proxy_cb_of(skb)->flags & 1;
            if (!replayed && skb->hdr.pkttype != PKT_HOST && ipv6_addr_is_multicast(&daddr) &&
                idev->nd_params && neigh_var(idev->nd_params, NEIGH_VAR_PROXY_DELAY) != 0) {
                // Answered later, after a random delay, from the proxy queue.
                if (skbuff* clone = skb_clone(skb, GFP_ATOMIC))
                    pneigh_enqueue(&nd_tbl, idev->nd_params, clone);
                return;
            }
        } else {
            return;
        }
    }

    if (dad) {
        ndisc_xmit_na(dev, &in6addr_linklocal_allnodes, &target, router, false, own, true);
        return;
    }

    const bool mcast = ipv6_addr_is_multicast(&daddr);
    neigh_statistics* st = nd_tbl.stats;
    if (st) {
        if (mcast)
            st->rcv_probes_mcast++;
        else
            st->rcv_probes_ucast++;
    }
    neighbour* n = neigh_lookup(&nd_tbl, &saddr, dev);
    if (!n && !(mcast && !lladdr && dev->addr_len)) {
        n = neigh_create(&nd_tbl, &saddr, dev);
        if (IS_ERR(n))
            n = nullptr;
    }
    if (n)
        ndisc_neigh_apply_update(dev, n, lladdr, NUD_UNCONFIRMED, NEIGH_UPDATE_OVERRIDE | NEIGH_UPDATE_WEAK_OVERRIDE,
                                 NDISC_NEIGHBOUR_SOLICITATION, &opts);
    if (n || !dev->header_ops)
        ndisc_xmit_na(dev, &saddr, &target, router, true, own && mcast, mcast);
    if (n)
        neigh_release(n);
}

// ---- neighbour advertisement ----

void ndisc_handle_na(skbuff* skb)
{
    net_device* dev = skb->dev;
    net_namespace* net = netdev_namespace(dev);
    const ipv6_hdr* ip = ip_header(skb);
    if (skb->len < sizeof(nd_msg))
        return;
    const auto* msg = reinterpret_cast<const nd_msg*>(message(skb));
    const u8 flags = u8(be32_to_cpu(msg->head.word) >> 24);
    const bool solicited = flags & NDISC_NA_SOLICITED;
    const bool override = flags & NDISC_NA_OVERRIDE;
    const bool is_router = flags & NDISC_NA_ROUTER;
    const in6_addr target = msg->target;
    if (ipv6_addr_is_multicast(&target))
        return;
    if (ipv6_addr_is_multicast(&ip->daddr) && solicited)
        return;
    inet6_dev* idev = in6_dev_of(dev);
    if (!solicited && idev && idev->conf.drop_unsolicited_na)
        return;

    ndisc_option_table opts;
    const u8* lladdr;
    if (!scan_options(skb, sizeof(nd_msg), &opts, NDISC_OPT_TARGET_LLADDR, &lladdr))
        return;

    if (inet6_ifaddr* ifp = inet6_ifaddr_lookup(net, &target, dev, 1)) {
        if (skb->hdr.pkttype == PKT_LOOPBACK) {
            inet6_ifaddr_drop_ref(ifp);
            return;
        }
        if (ifp->flags & IFA6_F_TENTATIVE) {
            // A duplicate: someone else holds the address.
            addrconf_dad_conflict(skb, ifp);
            return;
        }
        if (net_ratelimit()) {
            const u8* mac = frame_source(skb);
            static constexpr u8 none[6] = {};
            pr_warn("ICMPv6: NA: %pM advertised our address %pI6c on %s!\n", mac ? mac : none, &ifp->addr,
                    dev->name);
        }
        inet6_ifaddr_drop_ref(ifp);
        return;
    }

    neighbour* n = neigh_lookup(&nd_tbl, &target, dev);
    if (!n)
        return;
    if (n->state & NUD_UNRESOLVED) {
        neigh_release(n);
        return;
    }
    // Our own proxied answer, heard back.
    if (lladdr && dev->addr_len && !memcmp(lladdr, dev->dev_addr, dev->addr_len) &&
        net->ipv6.conf_all && net->ipv6.conf_all->forwarding && net->ipv6.conf_all->proxy_ndp &&
        proxied_target(dev, &target, nullptr)) {
        neigh_release(n);
        return;
    }
    const bool was_router = n->ntf_flags & NTF_IS_ROUTER;
    u32 uflags = NEIGH_UPDATE_WEAK_OVERRIDE | NEIGH_UPDATE_OVERRIDE_ROUTER;
    if (override)
        uflags |= NEIGH_UPDATE_OVERRIDE;
    if (is_router)
        uflags |= NEIGH_UPDATE_ROUTER;
    ndisc_neigh_apply_update(dev, n, lladdr, solicited ? NUD_CONFIRMED : NUD_UNCONFIRMED, uflags,
                             NDISC_NEIGHBOUR_ADVERTISEMENT, &opts);
    if (was_router && !(n->ntf_flags & NTF_IS_ROUTER))
        fib6_gateway_gone(net, &ip->saddr);
    neigh_release(n);
}

// ---- router solicitation ----

void ndisc_handle_rs(skbuff* skb)
{
    net_device* dev = skb->dev;
    const ipv6_hdr* ip = ip_header(skb);
    if (skb->len < sizeof(rs_msg))
        return;
    inet6_dev* idev = in6_dev_of(dev);
    if (!idev) {
        if (net_ratelimit())
            pr_err("ICMPv6: RS: can't find in6 device\n");
        return;
    }
    if (!idev->conf.forwarding)
        return;
    const in6_addr saddr = ip->saddr;
    if (ipv6_addr_any(&saddr))
        return;
    ndisc_option_table opts;
    const u8* lladdr;
    if (!scan_options(skb, sizeof(rs_msg), &opts, NDISC_OPT_SOURCE_LLADDR, &lladdr))
        return;
    neighbour* n = ndisc_neigh_lookup_create(dev, &saddr);
    if (IS_ERR_OR_NULL(n))
        return;
    ndisc_neigh_apply_update(dev, n, lladdr, NUD_UNCONFIRMED,
                             NEIGH_UPDATE_OVERRIDE | NEIGH_UPDATE_WEAK_OVERRIDE | NEIGH_UPDATE_OVERRIDE_ROUTER,
                             NDISC_ROUTER_SOLICITATION, &opts);
    neigh_release(n);
}

// ---- router advertisement ----

unsigned long ndisc_ms_to_ticks_floor(u32 ms)
{
    // ms × 250 / 1000 without overflow, at least a tenth of a second.
    unsigned long t = ms / 4;
    return t < 25 ? 25 : t;
}

namespace {

// A user option to user space: rtnetlink message 68 to group 20.
void send_user_option(net_device* dev, const nd_opt_hdr* opt, const in6_addr* source, u8 type, u8 code)
{
    net_namespace* net = netdev_namespace(dev);
    const unsigned opt_len = unsigned(opt->len) * 8;
    skbuff* skb = alloc_skb(52 + opt_len, GFP_ATOMIC);
    if (!skb) {
        rtnl_set_sk_err(net, RTGROUP_ND_USEROPT, -ENOBUFS);
        return;
    }
    nlmsg_header* nlh = nlmsg_append(skb, 0, 0, RTM_NEWNDUSEROPT, int(sizeof(nduseroptmsg) + opt_len), 0);
    if (!nlh) {
        kfree_skb(skb);
        rtnl_set_sk_err(net, RTGROUP_ND_USEROPT, -EMSGSIZE);
        return;
    }
    auto* m = static_cast<nduseroptmsg*>(nlmsg_payload(nlh));
    memset(m, 0, sizeof(*m));
    m->nduseropt_family = AF_INET6;
    m->nduseropt_opts_len = u16(opt_len);
    m->nduseropt_ifindex = dev->ifindex;
    m->nduseropt_icmp_type = type;
    m->nduseropt_icmp_code = code;
    memcpy(m + 1, opt, opt_len);
    if (nla_put(skb, NDUSEROPT_SRCADDR, sizeof(in6_addr), source) < 0) {
        kfree_skb(skb);
        rtnl_set_sk_err(net, RTGROUP_ND_USEROPT, -EMSGSIZE);
        return;
    }
    nlmsg_finish(skb, nlh);
    rtnl_notify(skb, net, 0, RTGROUP_ND_USEROPT, nullptr, GFP_ATOMIC);
}

// The neighbour entry of a default route's gateway, made when there is none yet (as the route's
// own lookup makes it): a router heard for the first time has no entry before its route.
// Referenced; null when none can be made.
neighbour* router_neighbour(const fib6_info* rt, net_device* dev)
{
    in6_addr gw;
    memcpy(&gw, rt->fib6_nh[0].nh_common.gw.ipv6, sizeof(gw));
    neighbour* n = ndisc_neigh_lookup_create(dev, &gw);
    return IS_ERR(n) ? nullptr : n;
}

}  // namespace

void ndisc_router_discovery(skbuff* skb)
{
    net_device* dev = skb->dev;
    net_namespace* net = netdev_namespace(dev);
    const ipv6_hdr* ip = ip_header(skb);
    const in6_addr saddr = ip->saddr;
    if (!(ipv6_addr_type(&saddr) & IPV6_ADDR_LINKLOCAL) || skb->len < sizeof(ra_msg) ||
        skb->hdr.nd_node_type == NDISC_NODETYPE_HOST)
        return;
    inet6_dev* idev = in6_dev_of(dev);
    if (!idev) {
        if (net_ratelimit())
            pr_err("ICMPv6: RA: can't find inet6 device for %s\n", dev->name);
        return;
    }
    const auto* ra = reinterpret_cast<const ra_msg*>(message(skb));
    ndisc_option_table opts;
    if (!ndisc_collect_options(dev, ra->options, int(skb->len - sizeof(ra_msg)), &opts))
        return;

    const bool accepted = idev->conf.forwarding ? idev->conf.accept_ra == 2 : idev->conf.accept_ra != 0;
    const bool nodefault = skb->hdr.nd_node_type == NDISC_NODETYPE_NODEFAULT;
    fib6_info* rt = nullptr;
    neighbour* n = nullptr;
    bool announce = false;

    if (accepted && !nodefault) {
        if (idev->state_flags & IF_RS_SENT)
            idev->state_flags |= IF_RA_RCVD;
        const u32 old = idev->state_flags;
        idev->state_flags = (old & ~(IF_RA_MANAGED | IF_RA_OTHERCONF)) |
                            ((ra->flags & NDISC_RA_MANAGED) ? IF_RA_MANAGED : 0) |
                            ((ra->flags & NDISC_RA_OTHER) ? IF_RA_OTHERCONF : 0);
        if (old != idev->state_flags)
            announce = true;

        if (idev->conf.accept_ra_defrtr &&
            (idev->conf.accept_ra_from_local || !ipv6_chk_addr(net, &saddr, nullptr, 0))) {
            const unsigned lifetime = be16_to_cpu(ra->router_lifetime);
            rt = fib6_default_router_find(net, &saddr, dev);
            if (rt) {
                n = router_neighbour(rt, dev);
                if (!n) {
                    if (net_ratelimit())
                        pr_err("ICMPv6: RA: %s got default router without neighbour\n", "ndisc_router_discovery");
                    fib6_info_release(rt);
                    return;
                }
            }
            if (rt && lifetime == 0) {
                (void)fib6_info_unlink(net, rt);
                fib6_info_release(rt);
                rt = nullptr;
            }
            if (!rt && lifetime) {
                rt = fib6_default_router_add(net, &saddr, dev, ICMPV6_ROUTER_PREF_MEDIUM);
                if (!rt) {
                    if (net_ratelimit())
                        pr_err("ICMPv6: RA: %s failed to add default route\n", "ndisc_router_discovery");
                    return;
                }
                n = router_neighbour(rt, dev);
                if (!n) {
                    if (net_ratelimit())
                        pr_err("ICMPv6: RA: %s got default router without neighbour\n", "ndisc_router_discovery");
                    fib6_info_release(rt);
                    return;
                }
                n->ntf_flags |= NTF_IS_ROUTER;
            } else if (rt) {
                rt->fib6_flags = (rt->fib6_flags & ~RTF_PREF_MASK) | RTF_PREF(ICMPV6_ROUTER_PREF_MEDIUM);
            }
            if (rt) {
                rt->expires = jiffies + static_cast<unsigned long>(lifetime) * 250;
                rt->fib6_flags |= RTF_EXPIRES;
                ip6_route_state_changed(net);  // a router's lifetime renewed
            }
            // The hop limit.
            const int min_hop = idev->conf.accept_ra_min_hop_limit;
            if (min_hop < 256 && ra->cur_hop_limit && ra->cur_hop_limit >= min_hop) {
                idev->conf.hop_limit = ra->cur_hop_limit;
                if (rt)
                    fib6_metric_set_one(rt, RTAX_HOPLIMIT, ra->cur_hop_limit);
            }
        }

        // Link timing.
        if (neigh_params* p = idev->nd_params) {
            const u32 retrans = be32_to_cpu(ra->retrans_timer);
            if (retrans) {
                neigh_params_set(p, NEIGH_VAR_RETRANS_TIME, int(ndisc_ms_to_ticks_floor(retrans)));
                idev->updated = jiffies;
                announce = true;
            }
            const u32 reach = be32_to_cpu(ra->reachable_time);
            if (reach >= 1 && reach <= 2863310999u) {
                const int ticks = int(ndisc_ms_to_ticks_floor(reach));
                if (ticks != neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME)) {
                    neigh_params_set(p, NEIGH_VAR_BASE_REACHABLE_TIME, ticks);
                    neigh_params_set(p, NEIGH_VAR_GC_STALE_TIME, 3 * ticks);
                    p->reachable_time = int(neigh_rand_reach_time(unsigned(ticks)));
                    idev->updated = jiffies;
                    announce = true;
                }
            }
        }
        if (announce)
            addrconf_link_announce(RTM_NEWLINK, idev);
    }

    // The sender's entry.
    if (!n) {
        n = ndisc_neigh_lookup_create(dev, &saddr);
        if (IS_ERR(n))
            n = nullptr;
    }
    if (n) {
        const u8* lladdr;
        if (!option_lladdr(opts.source_lladdr(), dev, &lladdr))
            goto out;
        ndisc_neigh_apply_update(dev, n, lladdr, NUD_UNCONFIRMED,
                                 NEIGH_UPDATE_OVERRIDE | NEIGH_UPDATE_WEAK_OVERRIDE | NEIGH_UPDATE_OVERRIDE_ROUTER |
                                     NEIGH_UPDATE_ROUTER,
                                 NDISC_ROUTER_ADVERTISEMENT, &opts);
    }
    if (!accepted || nodefault)
        goto out;

    if (idev->conf.accept_ra_pinfo) {
        const bool sllao = opts.source_lladdr() != nullptr;
        for (const nd_opt_hdr* p = opts.prefix_first(); p; p = ndisc_next_prefix_option(p, opts.prefix_last()))
            addrconf_ra_prefix(dev, reinterpret_cast<const u8*>(p), p->len << 3, sllao);
    }

    if (const nd_opt_hdr* m = opts.mtu(); m && idev->conf.accept_ra_mtu) {
        const u8* b = reinterpret_cast<const u8*>(m) + NDISC_OPT_MTU_VALUE_OFFSET;
        const u32 mtu = u32(b[0]) << 24 | u32(b[1]) << 16 | u32(b[2]) << 8 | b[3];
        if (mtu >= 1280 && mtu <= dev->mtu && mtu != u32(idev->conf.mtu)) {
            idev->conf.mtu = s32(mtu);
            if (rt)
                fib6_metric_set_one(rt, RTAX_MTU, mtu);
            fib6_device_mtu(dev, mtu);
        }
    }

    for (const nd_opt_hdr* u = opts.user_first(); u; u = ndisc_next_user_option(dev, u, opts.user_last()))
        send_user_option(dev, u, &saddr, NDISC_ROUTER_ADVERTISEMENT, 0);

out:
    if (rt)
        fib6_info_release(rt);
    if (n)
        neigh_release(n);
}

// ---- redirect ----

void ndisc_handle_redirect(skbuff* skb)
{
    const ipv6_hdr* ip = ip_header(skb);
    if (skb->hdr.nd_node_type == NDISC_NODETYPE_HOST || skb->hdr.nd_node_type == NDISC_NODETYPE_NODEFAULT)
        return;
    if (!(ipv6_addr_type(&ip->saddr) & IPV6_ADDR_LINKLOCAL))
        return;
    if (skb->len < sizeof(rd_msg))
        return;
    const auto* msg = reinterpret_cast<const rd_msg*>(message(skb));
    ndisc_option_table opts;
    if (!ndisc_collect_options(skb->dev, msg->options, int(skb->len - sizeof(rd_msg)), &opts))
        return;
    // The route code reads the message at the transport header whatever the data points at.
    skb_reset_transport_header(skb);
    const nd_opt_hdr* rh = opts.redirect_hdr();
    if (!rh) {
        ip6_redirect_headerless(skb, netdev_namespace(skb->dev), skb->dev->ifindex);
        return;
    }
    const unsigned at = unsigned(reinterpret_cast<const u8*>(rh) - skb->data) + NDISC_OPT_REDIRECT_HDR_PAD;
    if (at > skb->len)
        return;
    skb_pull(skb, at);
    icmpv6_deliver_error(skb, NDISC_REDIRECT, 0, 0);
}

// ---- the common checks ----

int ndisc_receive(skbuff* skb)
{
    net_device* dev = skb->dev;
    inet6_dev* idev = in6_dev_of(dev);
    if (!idev)
        return 0;
    if ((inet6_cb(skb)->rcv_flags & IP6RCV_FRAGMENTED) && idev->conf.suppress_frag_ndisc) {
        if (net_ratelimit())
            pr_warn("ICMPv6: Received fragmented ndisc packet. Carefully consider disabling suppress_frag_ndisc.\n");
        return 0;
    }
    if (skb_linearize(skb))
        return 0;
    // Back to the ICMPv6 header.
    skb_push(skb, unsigned(skb->data - skb_transport_header(skb)));
    const ipv6_hdr* ip = ip_header(skb);
    const auto* head = reinterpret_cast<const ndisc_icmp_head*>(skb->data);
    if (ip->hop_limit != NDISC_HOP_LIMIT || head->code != 0)
        return 0;
    switch (head->type) {
    case NDISC_ROUTER_SOLICITATION:
        ndisc_handle_rs(skb);
        break;
    case NDISC_ROUTER_ADVERTISEMENT:
        ndisc_router_discovery(skb);
        break;
    case NDISC_NEIGHBOUR_SOLICITATION:
        memset(neigh_proxy_cb_of(skb), 0, sizeof(neigh_proxy_cb));
        ndisc_handle_ns(skb);
        break;
    case NDISC_NEIGHBOUR_ADVERTISEMENT:
        ndisc_handle_na(skb);
        break;
    case NDISC_REDIRECT:
        ndisc_handle_redirect(skb);
        break;
    default:
        break;
    }
    return 0;
}

}  // namespace varnu
