// The IPv4 multicast forwarding path: the family-128 rules that choose a received packet's
// table, the input operation of forwardable multicast routes, the parent check with its
// wrong-interface reports, and the copies to the output slots.
//
// Input, forwarding and transmission run in softirq context under RCU; the slots are read
// under the interface lock, which excludes the writers of the control side.
#include <net/fib_rules.h>
#include <net/igmp.h>
#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/ip_output.h>
#include <net/ipmr.h>
#include <net/net_namespace.h>
#include <net/raw.h>
#include <net/route.h>
#include <net/sock.h>
#include <uapi/varnu/fib_rules.h>
#include <uapi/varnu/in_route.h>
#include <uapi/varnu/netfilter.h>
#include <varnu/byteorder.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/lock_guard.h>
#include <varnu/netdevice.h>
#include <varnu/netfilter.h>
#include <varnu/skbuff.h>

#include "ip_out_private.h"
#include "ipmr_private.h"

namespace varnu {

// ---- forwarding ----

namespace {

// The packet's route reference, dropped (a borrowed one is only forgotten).
void route_drop(skbuff* skb)
{
    // Bit 0 of dst_ref marks a borrowed reference; the remaining bits are the dst pointer.
    if (skb->dst_ref && !(skb->dst_ref & 1))
        dst_release(skb_dst(skb));
    skb->dst_ref = 0;
}


// Continuation of the FORWARD hook, also called directly by ipmr_transmit when the hook returns 1.
// The IP counters are raised here, after the hook, so a packet the hook drops is missing from them
// although the slot's pkt_out has counted it.
int ipmr_transmit_finish(net_namespace* net, sock* sk, skbuff* skb)
{
    ip_count(net, IP_CNT_FORW_DATAGRAMS);
    ip_count_add(net, IP_CNT_OUT_OCTETS, skb->len);
    if (ipv4_cb(skb)->opt.optlen)
        ip_forward_options(skb);
    return skb_dst(skb)->output_fn(net, sk, skb);
}

// Adjusts the header checksum without summing the header again. The TTL is the high byte of its
// 16-bit word, so lowering it by 1 takes 0x0100 off the sum and adds 0x0100 to the complemented
// checksum, with the carry folded back: 0xff00 becomes 0x10000, then 0x0001; 0xfeff becomes
// 0xffff, then 0.
void ipmr_decrease_ttl(ipv4_hdr* iph)
{
    u32 check = be16_to_cpu(iph->check);
    check += 0x0100;
    iph->check = cpu_to_be16(u16(check + (check >= 0xffff)));
    iph->ttl--;
}

// Output callback for mr_forward_outputs. It consumes `skb` on each path: the packet is freed on
// failure and otherwise handed to the hook or the route's output function.
void ipmr_transmit(net_namespace* net, mr_table* mrt, skbuff* skb, int vifi)
{
    vif_device* v = &mrt->vif_table[vifi];
    net_device* vdev = v->dev;
    if (!vdev) {
        kfree_skb(skb);
        return;
    }
    const ipv4_hdr* iph = ip_hdr(skb);
    ipv4_flow fl{};
    fl.daddr = iph->daddr;
    fl.tos = iph->tos & 0x1e;
    fl.oif = v->link;
    fl.protocol = 4;
    fl.scope = RT_SCOPE_UNIVERSE;
    // On success this function owns a reference to the route. The exits below must release it
    // until it is stored in the packet.
    ipv4_route* rt = ip_route_output_key(net, &fl);
    if (IS_ERR(rt)) {
        kfree_skb(skb);
        return;
    }
    dst* d = &rt->dst;
    if (skb->len > d->family_ops->path_mtu(d) && (iph->frag_off & cpu_to_be16(IP_DF))) {
        // No ICMP error for multicast.
        ip_count(net, IP_CNT_FRAG_FAILS);
        dst_release(d);
        kfree_skb(skb);
        return;
    }
    net_device* out = d->netdev;
    // The TTL and checksum are about to be changed, so the header must not be shared with another
    // copy. The data may move here, which is why the header is fetched again below instead of
    // using `iph`.
    if (skb_make_writable_headroom(skb, ip_reserved_link_room(out) + d->header_room)) {
        dst_release(d);
        kfree_skb(skb);
        return;
    }
    v->pkt_out++;
    v->bytes_out += skb->len;
    route_drop(skb);
    // The packet takes over the route reference. Bit 0 of the pointer is clear, so route_drop will
    // later treat it as owned.
    skb->dst_ref = reinterpret_cast<unsigned long>(d);
    ipmr_decrease_ttl(ip_hdr(skb));
    // Tested by ipmr_input: a copy that comes back in is delivered locally or freed, not forwarded
    // a second time.
    ipv4_cb(skb)->flags |= IPV4_CB_FORWARDED;
    int ret = nf_hook(NFPROTO_IPV4, NF_INET_FORWARD, net, nullptr, skb, skb->dev, out, ipmr_transmit_finish);
    // A result of 1 means the hook accepted the packet and left it to the caller; with another
    // result it is no longer ours to touch.
    if (ret == 1)
        (void)ipmr_transmit_finish(net, nullptr, skb);
}

}  // namespace

// Must be called with ipmr_mrt_lock held, as ipmr_input does. With `local` set the caller still
// owns `skb` afterwards and delivers it; otherwise the packet is used up here.
void ipmr_forward(net_namespace* net, mr_table* mrt, net_device* dev, skbuff* skb, mr_mfc* c, bool local)
{
    ipmr_mfc* ic = to_ipmr(c);
    // Negative when `dev` is no interface of this table, hence the sign test before it indexes
    // ttls.
    int true_vifi = mr_find_vif(mrt, dev);
    int vif = c->parent;
    // Updated ahead of the parent check, so a packet that fails the check still adds to these
    // totals and refreshes lastuse.
    c->mfc_un.res.pkt++;
    c->mfc_un.res.bytes += skb->len;
    c->mfc_un.res.lastuse = jiffies;

    bool origin_any = ic->mfc_origin == 0;
    bool on_shared_tree = origin_any && mr_on_shared_tree(mrt, c, true_vifi);
    // The range test has to come first, as it keeps an unset parent from indexing vif_table.
    if (!on_shared_tree && (vif >= MAXVIFS || mrt->vif_table[vif].dev != dev)) {
        // Looped back after this host sent it: neither forwarded nor counted.
        if (skb_route(skb) && !skb_route(skb)->is_input)
            goto out_free;
        c->mfc_un.res.wrong_if++;
        // A report needs the arrival interface to be an output of this entry as well, and at least
        // IPMR_ASSERT_INTERVAL since the entry's last report, so a stream of misrouted packets
        // does not flood the daemon.
        if (true_vifi >= 0 && mrt->mroute_do_assert && c->mfc_un.res.ttls[true_vifi] < MFC_TTL_NONE &&
            time_after(jiffies, c->mfc_un.res.last_assert + IPMR_ASSERT_INTERVAL)) {
            c->mfc_un.res.last_assert = jiffies;
            (void)ipmr_upcall(mrt, skb, true_vifi, MR_UPCALL_WRONGVIF);
        }
        goto out_free;
    }
    // Input is charged to the entry's parent slot, even if a shared-tree packet arrived on another
    // one.
    mrt->vif_table[vif].pkt_in++;
    mrt->vif_table[vif].bytes_in += skb->len;
    (void)mr_forward_outputs(net, mrt, c, true_vifi, ip_hdr(skb)->ttl, origin_any, ic->mfc_mcastgrp == 0, skb,
                             ipmr_transmit, local);
    return;
out_free:
    if (!local)
        kfree_skb(skb);
}

int ipmr_input(skbuff* skb)
{
    net_device* dev = skb->dev;
    net_namespace* net = netdev_namespace(dev);
    bool local = skb_route(skb)->route_flags & ROUTE_F_LOCAL;

    if (ipv4_cb(skb)->flags & IPV4_CB_FORWARDED) {
        if (local)
            return ip_deliver_local(skb);
        kfree_skb(skb);
        return 0;
    }
    // A looped-back packet this host sent looks its table up by its output device.
    bool sent_here = skb_route(skb) && !skb_route(skb)->is_input;
    mr_table* mrt = nullptr;
    // A packet received on ifindex 3 is looked up with iif 3 and oif 0; one this host sent through
    // ifindex 3 with iif 1 and oif 3.
    int err = ipmr_fib_lookup(net, sent_here ? 1 : dev->ifindex, sent_here ? dev->ifindex : 0, skb->hdr.mark, &mrt);
    if (err) {
        kfree_skb(skb);
        return err;
    }
    // Locally wanted packets skip this block, because ip_deliver_local receives them further down.
    if (!local) {
        if (ipv4_cb(skb)->opt.router_alert) {
            if (ip_router_alert_deliver(skb))
                return 0;
        } else if (ip_hdr(skb)->protocol == IPMR_PROTO_IGMP) {
            // IGMP to a group this host has not joined goes to the daemon alone.
            if (sock* mroute_sk = rcu_dereference(mrt->mroute_sk)) {
                (void)raw_receive_one(mroute_sk, skb);
                // With a daemon socket the packet ends here unforwarded; without one it goes on to
                // the flow lookup.
                return 0;
            }
        }
    }

    const ipv4_hdr* iph = ip_hdr(skb);
    mr_mfc* c = ipmr_find_flow(mrt, iph->saddr, iph->daddr, dev);
    if (!c) {
        if (local) {
            // Delivery uses up the original, so the copy that waits for a route has to be taken
            // first. If cloning fails, local delivery has still happened and nothing is left to
            // free.
            skbuff* copy = skb_clone(skb, GFP_ATOMIC);
            (void)ip_deliver_local(skb);
            if (!copy)
                return -ENOBUFS;
            skb = copy;
        }
        spin_lock_bh_guard g(&ipmr_mrt_lock);
        int vif = mr_find_vif(mrt, dev);
        if (vif >= 0) {
            g.unlock();
            // The packet now belongs to the unresolved queue and must not be freed here.
            return ipmr_cache_queue_unresolved(mrt, vif, skb, nullptr);
        }
        g.unlock();
        kfree_skb(skb);
        return -ENODEV;
    }
    {
        spin_lock_bh_guard g(&ipmr_mrt_lock);
        ipmr_forward(net, mrt, dev, skb, c, local);
    }
    // Delivery comes after forwarding because it consumes the packet, which ipmr_forward left
    // intact.
    if (local)
        return ip_deliver_local(skb);
    return 0;
}

// ---- the family-128 rules ----

namespace {

// Turns a matching rule into a table, stored through arg->result, or into an error. A missing
// table gives -EAGAIN, which keeps it apart from the refusals above it.
int ipmr_rule_act(fib_rule* rule, fib_rule_flow*, int, fib_lookup_arg* arg)
{
    switch (rule->action) {
    case RULE_ACT_TO_TABLE:
        break;
    case RULE_ACT_UNREACHABLE:
        return -ENETUNREACH;
    case RULE_ACT_PROHIBIT:
    case 12:
        return -EACCES;
    default:
        return -EINVAL;
    }
    arg->table = rule->table;
    mr_table* mrt = ipmr_table_get(rule->netns, rule->table);
    if (!mrt)
        return -EAGAIN;
    *static_cast<mr_table**>(arg->result) = mrt;
    return 0;
}

int ipmr_rule_match_any(fib_rule*, fib_rule_flow*, int) { return 1; }
int ipmr_rule_configure_none(fib_rule*, skbuff*, rule_msg*, nla_header**, nl_ext_ack*) { return 0; }
int ipmr_rule_compare_any(fib_rule*, rule_msg*, nla_header**) { return 1; }
int ipmr_rule_fill_header(fib_rule*, skbuff*, rule_msg* frh)
{
    frh->dst_len = 0;
    frh->src_len = 0;
    frh->tos = 0;
    return 0;
}

// At least 128 bytes: a 96-byte fib_rule would give 128, a 200-byte one 200.
constexpr int IPMR_RULE_SIZE = sizeof(fib_rule) > 128 ? int(sizeof(fib_rule)) : 128;

constexpr fib_rule_family_ops ipmr_rules_ops_template = [] {
    fib_rule_family_ops o{};
    o.family = RTNL_FAMILY_IPMR;
    o.rule_size = IPMR_RULE_SIZE;
    o.addr_size = 4;
    o.action = ipmr_rule_act;
    o.match = ipmr_rule_match_any;
    o.configure = ipmr_rule_configure_none;
    o.compare = ipmr_rule_compare_any;
    o.fill = ipmr_rule_fill_header;
    o.nlgroup = 8;  // the IPv4 rule group
    return o;
}();

}  // namespace

const fib_rule_family_ops* ipmr_rules_template() { return &ipmr_rules_ops_template; }

bool ipmr_rule_default(const fib_rule* rule) { return fib_rule_matchall(rule) && rule->table == RT_TABLE_MROUTE_DEFAULT; }

// Returns 0 with a table in *mrt, or a negative error. Without rules the default table is used. No
// reference is taken on the table.
int ipmr_fib_lookup(net_namespace* net, int iif, int oif, u32 mark, mr_table** mrt)
{
    fib_rule_family_ops* ops = net->ipv4.ipmr_rules_ops;
    if (!ops) {
        *mrt = ipmr_table_get(net, RT_TABLE_MROUTE_DEFAULT);
        return *mrt ? 0 : -ENOENT;
    }
    fib_rule_flow fl{};
    fl.iif = iif;
    fl.oif = oif;
    fl.mark = mark;
    mr_table* res = nullptr;
    fib_lookup_arg arg{};
    arg.result = &res;
    arg.flags = FIB_LOOKUP_NOREF;
    int err = fib_rules_lookup(ops, &fl, FIB_LOOKUP_NOREF, &arg);
    if (err < 0)
        return err;
    *mrt = res;
    // `res` is still null if no rule's action stored a table.
    return res ? 0 : -ENOENT;
}

}  // namespace varnu
