// IPv6 IPsec input: the mode fields from the outer header, transport-mode finishing (pre-routing
// again, then IPv6 receive through the reinjection queue), the input record, and input by
// address for modules that handle extension headers through associations.
#include <net/xfrm_rcv.h>

#include <net/ip6_output.h>
#include <net/ipv6.h>
#include <net/xfrm_chains.h>
#include <net/xfrm_io.h>
#include <varnu/export.h>
#include <varnu/netdev_path.h>
#include <varnu/netfilter.h>
#include <varnu/skbuff.h>
#include <varnu/socket.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>

namespace varnu {

namespace {

const xfrm_input_afinfo xfrm6_input_afinfo = {
    .family = AF_INET6,
    .callback = xfrm6_rcv_cb,
};

int transport_finish2(net_namespace* net, sock* sk, skbuff* skb)
{
    if (xfrm_trans_queue(skb, ipv6_rcv_after_prerouting))
        kfree_skb(skb);
    return -1;
}

// One association found by address takes the packet if it is usable and its type accepts it.
bool try_state(xfrm_state* x, skbuff* skb, bool first)
{
    if (!first && !(x->props.flags & XFRM_STATE_WILDRECV))
        return false;
    spin_lock_bh(&x->lock);
    bool usable = x->walk.state == XFRM_STATE_VALID && !xfrm_state_check_expire(x);
    spin_unlock_bh(&x->lock);
    return usable && x->type->input(x, skb) > 0;
}

}  // namespace

int xfrm6_extract_header(skbuff* skb)
{
    const ipv6_hdr* iph = ipv6_hdr_of(skb);
    xfrm_mode_skb_cb* mode = XFRM_MODE_SKB_CB(skb);
    u32 word = be32_to_cpu(iph->ver_tc_flow);
    mode->ihl = sizeof(ipv6_hdr);
    mode->id = 0;
    mode->frag_off = cpu_to_be16(0x4000);
    mode->tos = u8(word >> 20);
    mode->ttl = iph->hop_limit;
    mode->optlen = 0;
    memcpy(mode->flow_lbl, reinterpret_cast<const u8*>(iph) + 1, sizeof(mode->flow_lbl));
    return 0;
}

int xfrm6_extract_input(xfrm_state*, skbuff* skb)
{
    return xfrm6_extract_header(skb);
}

int xfrm6_transport_finish(skbuff* skb, int async)
{
    int nhlen = int(skb->data - skb_network_header(skb));
    skb_network_header(skb)[inet6_cb(skb)->nexthdr_off] = XFRM_MODE_SKB_CB(skb)->protocol;
    skb_push(skb, unsigned(nhlen));
    ipv6_hdr_of(skb)->payload_len = cpu_to_be16(u16(skb->len - sizeof(ipv6_hdr)));
    // A sum over the whole packet must cover the bytes put back in front.
    if (skb->hdr.ip_summed == CSUM_COMPLETE)
        skb->hdr.csum = csum_add(skb->hdr.csum, csum_partial(skb->data, unsigned(nhlen), 0));

    xfrm_offload* xo = xfrm_offload_of(skb);
    if (xo && (xo->flags & XFRM_GRO)) {
        xfrm_gro_link_header_rebuild(skb);
        skb_reset_transport_header(skb);
        return -1;
    }
    net_namespace* net = netdev_namespace(skb->dev);
    if (nf_hook(NFPROTO_IPV6, NF_INET_PRE_ROUTING, net, nullptr, skb, skb->dev, nullptr, transport_finish2) == 1)
        transport_finish2(net, nullptr, skb);
    return -1;
}

int xfrm6_input_addr(skbuff* skb, xfrm_address* daddr, xfrm_address* saddr, u8 proto)
{
    xfrm_security_path* sp = secpath_set(skb);
    if (!sp)
        return -1;
    // One more association would reach the depth limit.
    if (sp->len + 1 >= XFRM_MAX_DEPTH)
        return -1;
    net_namespace* net = netdev_namespace(skb->dev);
    xfrm_address any{};
    const xfrm_address* lookups[3][2] = {{daddr, saddr}, {daddr, &any}, {&any, &any}};
    xfrm_state* x = nullptr;
    for (unsigned i = 0; i < 3 && !x; i++) {
        xfrm_state* candidate = xfrm_state_lookup_byaddr(net, skb->hdr.mark, lookups[i][0], lookups[i][1], proto,
                                                         AF_INET6);
        if (!candidate)
            continue;
        if (try_state(candidate, skb, i == 0))
            x = candidate;
        else
            xfrm_state_put(candidate);
    }
    if (!x)
        return -1;
    sp->xvec[sp->len++] = x;
    spin_lock_bh(&x->lock);
    x->curlft.bytes += skb->len;
    x->curlft.packets++;
    spin_unlock_bh(&x->lock);
    return 1;
}
EXPORT_SYMBOL(xfrm6_input_addr);

int xfrm6_protocol_init()
{
    return xfrm_input_register_afinfo(&xfrm6_input_afinfo);
}

void xfrm6_input_unregister()
{
    xfrm_input_unregister_afinfo(&xfrm6_input_afinfo);
}

}  // namespace varnu
