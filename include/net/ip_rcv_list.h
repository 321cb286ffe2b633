// The list receive that IPv4 and IPv6 share: packets of a list are validated one by one and
// gathered in sublists of one device and namespace; each sublist passes the family's
// pre-routing hook packet by packet, then the routing step, and each run of consecutive
// packets with one route goes to that route's input together, in arrival order.
#pragma once

#include <net/dst.h>
#include <net/net_namespace.h>
#include <uapi/varnu/netfilter.h>
#include <varnu/list.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/netfilter.h>
#include <varnu/skbuff.h>

namespace varnu {

// Unlinks the first packet of a receive list. Buffers chain through their next/prev pair,
// which the unlink leaves poisoned: a packet handed on must look like one on no list, or the
// transmit path that forwarding leads to follows the poison.
inline skbuff* rcv_list_take_first(list_head* head)
{
    skbuff* skb = skb_of_list_link(head->next);
    list_unlink(skb_list_link(skb));
    skb->next = skb->prev = nullptr;
    return skb;
}

// The pre-routing hook of family `pf` over a sublist: only the packets it accepts stay
// (`okfn` continues one that the hook queued and gives back later).
inline void rcv_sublist_prerouting(list_head* head, u8 pf, net_device* dev, net_namespace* n,
                                   int (*okfn)(net_namespace*, sock*, skbuff*))
{
    nf_hook_entries** slot = nf_hook_entry_head(n, pf, NF_INET_PRE_ROUTING, dev);
    if (!slot || !smp_load_acquire(slot))
        return;
    list_head accepted;
    list_init(&accepted);
    while (!list_empty(head)) {
        skbuff* skb = rcv_list_take_first(head);
        if (nf_hook(pf, NF_INET_PRE_ROUTING, n, nullptr, skb, dev, nullptr, okfn) == 1)
            list_push_back(skb_list_link(skb), &accepted);
    }
    list_join_back_init(&accepted, head);
}

// The routing step over a sublist: `route` (skb) attaches a route, non-zero when it consumed
// the packet; `dispatch` (run) takes each run of consecutive packets with one route.
template <typename Route, typename Dispatch>
void rcv_sublist_routes(list_head* head, Route route, Dispatch dispatch)
{
    list_head run;
    list_init(&run);
    const dst* run_route = nullptr;
    while (!list_empty(head)) {
        skbuff* skb = rcv_list_take_first(head);
        if (route(skb))
            continue;
        const dst* d = skb_dst(skb);
        if (d != run_route && !list_empty(&run))
            dispatch(&run);
        run_route = d;
        list_push_back(skb_list_link(skb), &run);
    }
    dispatch(&run);
}

// Validates a list's packets in order (`validate` (skb, dev, net) gives the packet to go on
// with, or null when it consumed it) and hands them to `sublist` (list, dev, net) in sublists
// of one device and namespace.
template <typename Validate, typename Sublist>
void rcv_list_by_device(list_head* head, Validate validate, Sublist sublist)
{
    list_head sub;
    list_init(&sub);
    net_device* cur_dev = nullptr;
    net_namespace* cur_ns = nullptr;
    while (!list_empty(head)) {
        skbuff* skb = rcv_list_take_first(head);
        net_device* dev = skb->dev;
        net_namespace* n = netdev_namespace(dev);
        skb = validate(skb, dev, n);
        if (!skb)
            continue;
        if ((dev != cur_dev || n != cur_ns) && !list_empty(&sub)) {
            sublist(&sub, cur_dev, cur_ns);
            list_init(&sub);
        }
        cur_dev = dev;
        cur_ns = n;
        list_push_back(skb_list_link(skb), &sub);
    }
    if (!list_empty(&sub))
        sublist(&sub, cur_dev, cur_ns);
}

}  // namespace varnu
