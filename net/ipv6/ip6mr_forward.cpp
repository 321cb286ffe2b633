// IPv6 multicast forwarding: the input operation for packets to groups beyond the link, the
// parent check with its wrong-interface reports, and the copies to the output slots by their
// hop-limit thresholds.
//
// Input, forwarding and transmission run in softirq context under RCU; the slots are read
// under the interface lock, which excludes the writers of the control side.
#include <net/ip6mr.h>

#include <net/dst.h>
#include <net/if_inet6.h>
#include <net/ip6_output.h>
#include <net/ip6_route.h>
#include <net/ip_output.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <uapi/varnu/netfilter.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/netdevice.h>
#include <varnu/netfilter.h>
#include <varnu/skbuff.h>

#include "ip6mr_private.h"

namespace varnu {

namespace {

// A copy the forward hook accepted: counted as forwarded on the route's interface and in the
// namespace, then sent by the route.
int ip6mr_transmit_finish(net_namespace* net, sock* sk, skbuff* skb)
{
    dst* d = skb_dst(skb);
    inet6_dev* idev = in6_dev_of(d->netdev);
    ip6_count_packet_call(net, idev, IP_CNT_FORW_DATAGRAMS, IP_CNT_OUT_OCTETS, skb->len);
    return d->output_fn(net, sk, skb);
}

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
    int ret = nf_hook(NFPROTO_IPV6, NF_INET_FORWARD, net, nullptr, skb, vdev, vdev, ip6mr_transmit_finish);
    if (ret == 1)
        (void)ip6mr_transmit_finish(net, nullptr, skb);
}

}  // namespace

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
    ip6mr_bh_guard g(&ip6mr_mrt_lock);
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

}  // namespace varnu
