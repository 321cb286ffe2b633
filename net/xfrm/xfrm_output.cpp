// IPsec output: walks a packet along its bundle, applying one association per element. Each
// step makes room, builds the outer header of the association's mode, numbers the packet,
// charges the lifetime and lets the transform type work (possibly asynchronously, continuing
// in xfrm_output_resume). A tunnel-like association that follows ends the stretch: the packet
// first passes the family's local-output step and the post-routing hook, as a new packet would.
//
// The association's counters and state are read and changed under its lock (bottom halves
// off); the packet's route references are plain counts.
#include <net/xfrm_io.h>

#include <net/dst.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/ip6_output.h>
#include <net/ip_output.h>
#include <net/ipv4_net_state.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/nf_conntrack.h>
#include <net/sock.h>
#include <net/xfrm.h>
#include <net/xfrm_policy.h>
#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/if_ether.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/netfilter.h>
#include <varnu/rcupdate.h>
#include <varnu/socket.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>
#include <uapi/varnu/in.h>
#include <uapi/varnu/netfilter.h>

namespace varnu {

namespace {

constexpr u8 BEET_PSEUDO_HEADER = 94;
constexpr u8 ECN_MASK = 3;
constexpr u8 ECN_CE = 3;
constexpr u8 ECN_ECT0 = 2;
// `props.extra_flags`: the outer header does not take the inner DSCP.
constexpr u32 XFRM_SA_XFLAG_DONT_ENCAP_DSCP = 1;
// IPv4 control-block flag: the packet grew by a tunnel header (size accounting of the output).
constexpr u16 IPV4_CB_XFRM_TUNNEL_SIZE = 0x02;

// The outer TOS or traffic class from the inner one: DSCP copied unless the association says
// not to, ECN copied with Congestion Experienced sent as ECT(0), and no ECN at all when the
// association turns it off.
u8 outer_dsfield(const xfrm_state* x, u8 inner)
{
    u8 ds = (x->props.extra_flags & XFRM_SA_XFLAG_DONT_ENCAP_DSCP) ? 0 : u8(inner & ~ECN_MASK);
    u8 ecn = inner & ECN_MASK;
    if (ecn == ECN_CE)
        ecn = ECN_ECT0;
    if (x->props.flags & XFRM_STATE_NOECN)
        ecn = 0;
    return u8(ds | ecn);
}

void set_link_mark(skbuff* skb, const u8* at) { skb->hdr.mac_off = u16(at - skb->head); }

// The family of the route's flow: where a tunnel's inner header comes from.
unsigned route_family(const skbuff* skb)
{
    const dst* d = skb_dst(skb);
    return d && d->family_ops ? d->family_ops->family : AF_UNSPEC;
}

const xfrm_mode* inner_mode_for(const xfrm_state* x, unsigned family)
{
    if (x->selector.family != AF_UNSPEC)
        return &x->inner_mode;
    return family == x->props.family ? &x->inner_mode : &x->inner_mode_other_family;
}

u8 tunnel_proto_for(unsigned family)
{
    if (family == AF_INET)
        return IPPROTO_IPIP;
    if (family == AF_INET6)
        return IPPROTO_IPV6;
    return 0;
}

int transport_output4(xfrm_state* x, skbuff* skb)
{
    unsigned ihl = ip_hdrlen(skb);
    u8* iph = skb_network_header(skb);
    skb->hdr.inner_trans_off = skb->hdr.trans_off;
    skb_set_network_header(skb, -x->props.header_len);
    set_link_mark(skb, skb_network_header(skb) + offsetof(ipv4_hdr, protocol));
    skb->hdr.trans_off = u16(skb->hdr.net_off + ihl);
    skb_pull(skb, ihl);
    memmove(skb_network_header(skb), iph, ihl);
    return 0;
}

int transport_output6(xfrm_state* x, skbuff* skb, bool ro)
{
    u8* prevhdr;
    u8* iph = skb_network_header(skb);
    int hdr_len = x->type->hdr_offset(x, skb, &prevhdr);
    if (hdr_len < 0)
        return hdr_len;
    skb->hdr.inner_trans_off = skb->hdr.trans_off;
    skb_set_network_header(skb, -x->props.header_len);
    set_link_mark(skb, prevhdr - x->props.header_len);
    skb->hdr.trans_off = u16(skb->hdr.net_off + unsigned(hdr_len));
    skb_pull(skb, unsigned(hdr_len));
    memmove(skb_network_header(skb), iph, unsigned(hdr_len));
    if (ro)
        x->last_used = u64(ktime_get_real_seconds());
    return 0;
}

// A tunnel's outer header goes in front of the inner packet, which keeps its offsets as the
// inner ones; the link-layer mark points at the outer protocol byte. The child route follows.
dst* place_tunnel_header(xfrm_state* x, skbuff* skb, unsigned proto_off, unsigned hdr_len)
{
    skb->hdr.inner_net_off = skb->hdr.net_off;
    skb->hdr.inner_trans_off = skb->hdr.trans_off;
    skb_set_network_header(skb, -x->props.header_len);
    set_link_mark(skb, skb_network_header(skb) + proto_off);
    skb->hdr.trans_off = u16(skb->hdr.net_off + hdr_len);
    return xfrm_dst_child(skb_dst(skb));
}

int tunnel_output4(xfrm_state* x, skbuff* skb)
{
    xfrm_mode_skb_cb* m = XFRM_MODE_SKB_CB(skb);
    dst* child = place_tunnel_header(x, skb, offsetof(ipv4_hdr, protocol), IPV4_HDR_LEN);

    auto* top = ip_hdr(skb);
    top->ver_ihl = 0x45;
    top->protocol = tunnel_proto_for(route_family(skb));
    top->tos = outer_dsfield(x, m->tos);
    if (x->props.flags & XFRM_STATE_NOPMTUDISC)
        top->frag_off = 0;
    else
        top->frag_off = m->frag_off & cpu_to_be16(IP_DF);
    int ttl = child ? int(dst_metric_value(child, DST_METRIC_HOPLIMIT)) : 0;
    top->ttl = u8(ttl ? ttl : x->net->ipv4.sysctl_ip_default_ttl);
    top->saddr = x->props.saddr.a4;
    top->daddr = x->id.daddr.a4;
    if ((top->frag_off & cpu_to_be16(IP_DF)) && !skb->hdr.ignore_df)
        top->id = 0;
    else
        __ip_select_ident(x->net, top, 1);
    return 0;
}

int tunnel_output6(xfrm_state* x, skbuff* skb)
{
    xfrm_mode_skb_cb* m = XFRM_MODE_SKB_CB(skb);
    dst* child = place_tunnel_header(x, skb, offsetof(ipv6_hdr, nexthdr), IPV6_HDR_LEN);

    auto* top = ipv6_hdr_of(skb);
    u32 flow = (u32(m->flow_lbl[0]) << 16 | u32(m->flow_lbl[1]) << 8 | m->flow_lbl[2]) & 0xfffff;
    top->ver_tc_flow = cpu_to_be32((6u << 28) | (u32(outer_dsfield(x, m->tos)) << 20) | flow);
    top->nexthdr = tunnel_proto_for(route_family(skb));
    top->hop_limit = u8(child ? ip6_dst_hoplimit(child) : 64);
    memcpy(&top->saddr, x->props.saddr.bytes, 16);
    memcpy(&top->daddr, x->id.daddr.bytes, 16);
    return 0;
}

// The BEET pseudo-header carrying the inner IPv4 options; returns the outer protocol to use.
u8 write_beet_options(skbuff* skb, unsigned outer_len, unsigned optlen, u8 proto)
{
    u8* ph = skb_network_header(skb) + outer_len;
    unsigned pad = 4 - (optlen & 4);
    ph[0] = proto;
    ph[1] = u8(optlen / 8);
    ph[2] = u8(pad);
    ph[3] = 0;
    memset(ph + 4, 1, pad);
    return BEET_PSEUDO_HEADER;
}

// BEET: the outer header takes the inner one's place, but for the room a pseudo-header needs
// when the inner packet has options (`extra`: IPv4's options beyond the fixed header). The
// option length the pseudo-header must carry is returned.
unsigned place_beet_header(xfrm_state* x, skbuff* skb, int extra, unsigned proto_off, unsigned hdr_len)
{
    xfrm_mode_skb_cb* m = XFRM_MODE_SKB_CB(skb);
    unsigned optlen = m->optlen;
    int hdrlen = optlen ? int(8 - (optlen & 4)) : 0;
    int off = -x->props.header_len - hdrlen + extra;
    if (x->selector.family != AF_INET6)
        off += 8;
    skb_set_network_header(skb, off);
    set_link_mark(skb, skb_network_header(skb) + proto_off);
    skb->hdr.trans_off = u16(skb->hdr.net_off + hdr_len);
    skb_pull(skb, unsigned(int(m->ihl) - hdrlen));
    return optlen;
}

int beet_output4(xfrm_state* x, skbuff* skb)
{
    xfrm_mode_skb_cb* m = XFRM_MODE_SKB_CB(skb);
    unsigned optlen = place_beet_header(x, skb, int(m->ihl) - int(IPV4_HDR_LEN), offsetof(ipv4_hdr, protocol),
                                        IPV4_HDR_LEN);

    auto* top = ip_hdr(skb);
    top->ver_ihl = 0x45;
    top->tos = m->tos;
    top->id = m->id;
    top->frag_off = m->frag_off;
    top->ttl = m->ttl;
    top->protocol = m->protocol;
    if (optlen)
        top->protocol = write_beet_options(skb, IPV4_HDR_LEN, optlen, m->protocol);
    top->saddr = x->props.saddr.a4;
    top->daddr = x->id.daddr.a4;
    return 0;
}

int beet_output6(xfrm_state* x, skbuff* skb)
{
    xfrm_mode_skb_cb* m = XFRM_MODE_SKB_CB(skb);
    unsigned optlen = place_beet_header(x, skb, 0, offsetof(ipv6_hdr, nexthdr), IPV6_HDR_LEN);

    auto* top = ipv6_hdr_of(skb);
    u32 flow = (u32(m->flow_lbl[0]) << 16 | u32(m->flow_lbl[1]) << 8 | m->flow_lbl[2]) & 0xfffff;
    top->ver_tc_flow = cpu_to_be32((6u << 28) | (u32(m->tos) << 20) | flow);
    top->nexthdr = m->protocol;
    top->hop_limit = m->ttl;
    if (optlen)
        top->nexthdr = write_beet_options(skb, IPV6_HDR_LEN, optlen, m->protocol);
    memcpy(&top->saddr, x->props.saddr.bytes, 16);
    memcpy(&top->daddr, x->id.daddr.bytes, 16);
    return 0;
}

int outer_mode_output(xfrm_state* x, skbuff* skb)
{
    unsigned family = x->outer_mode.family;
    switch (x->outer_mode.encap) {
    case XFRM_MODE_TRANSPORT:
        if (family == AF_INET)
            return transport_output4(x, skb);
        if (family == AF_INET6)
            return transport_output6(x, skb, false);
        break;
    case XFRM_MODE_ROUTEOPTIMIZATION:
        if (family == AF_INET6)
            return transport_output6(x, skb, true);
        break;
    case XFRM_MODE_TUNNEL:
    case XFRM_MODE_BEET: {
        const xfrm_mode* inner = inner_mode_for(x, route_family(skb));
        int err = -EAFNOSUPPORT;
        rcu_read_lock();
        if (xfrm_state_afinfo* afinfo = xfrm_state_afinfo_get_rcu(inner->family))
            err = afinfo->extract_output(x, skb);
        rcu_read_unlock();
        if (err)
            return err;
        if (family == AF_INET) {
            ipv4_cb(skb)->flags |= IPV4_CB_XFRM_TUNNEL_SIZE;
            skb->hdr.proto = cpu_to_be16(ETH_TYPE_IPV4);
        } else if (family == AF_INET6) {
            skb->hdr.ignore_df = 1;
            skb->hdr.proto = cpu_to_be16(ETH_TYPE_IPV6);
        }
        bool tunnel = x->outer_mode.encap == XFRM_MODE_TUNNEL;
        if (family == AF_INET)
            return tunnel ? tunnel_output4(x, skb) : beet_output4(x, skb);
        if (family == AF_INET6)
            return tunnel ? tunnel_output6(x, skb) : beet_output6(x, skb);
        break;
    }
    default:
        break;
    }
    WARN_ON_ONCE(1);
    return -EOPNOTSUPP;
}

// Room for the association's header in front and the device's needs behind.
int output_room(skbuff* skb, const dst* d)
{
    net_device* dev = d->netdev;
    int nhead = int(d->header_room) + int(ip_reserved_link_room(dev)) - int(skb_headroom(skb));
    int ntail = int(dev->extra_tailroom) - int(skb_tailroom(skb));
    if (nhead <= 0 && ntail <= 0)
        return 0;
    return pskb_expand_head(skb, nhead > 0 ? nhead : 0, ntail > 0 ? ntail : 0, GFP_ATOMIC);
}

// One stretch of the bundle: associations up to (not including) the next tunnel-like one.
// 0, -EINPROGRESS (the type went asynchronous), or another error (the packet was freed).
int output_one_stretch(skbuff* skb, int err)
{
    dst* d = skb_dst(skb);
    xfrm_state* x = d->ipsec_state;
    if (err <= 0)
        goto resume;
    for (;;) {
        err = output_room(skb, d);
        if (err)
            goto error;
        skb->hdr.mark = (skb->hdr.mark & ~x->props.smark.m) | (x->props.smark.v & x->props.smark.m);
        err = outer_mode_output(x, skb);
        if (err)
            goto error;
        {
            spin_lock_bh_guard g(&x->lock);
            if (x->walk.state != XFRM_STATE_VALID)
                err = -EINVAL;
            else if ((err = xfrm_state_check_expire(x)) == 0 && (err = x->replay_ops->overflow(x, skb)) == 0) {
                x->curlft.bytes += skb->len;
                x->curlft.packets++;
            }
        }
        if (err)
            goto error;
        skb_dst_force(skb);
        if (!skb_dst(skb)) {
            err = -EHOSTUNREACH;
            goto error;
        }
        if (xfrm_offload_of(skb)) {
            x->type_offload->encap(x, skb);
            err = 0;
        } else {
            // The inner headers no longer describe what is sent.
            skb->hdr.encapsulated = 0;
            err = x->type->output(x, skb);
            if (err == -EINPROGRESS)
                return err;
        }
    resume:
        if (err)
            goto error;
        {
            d = skb_dst(skb);
            dst* child = xfrm_dst_child(d);
            if (!child) {
                err = -EHOSTUNREACH;
                goto error;
            }
            dst_hold(child);
            skb_dst_drop(skb);
            skb->dst_ref = reinterpret_cast<unsigned long>(child);
            d = child;
        }
        x = d->ipsec_state;
        if (!x || (x->outer_mode.flags & XFRM_MODE_FLAG_TUNNEL))
            return 0;
    }
error:
    kfree_skb(skb);
    return err;
}

int postrouting_pf(unsigned family)
{
    switch (family) {
    case AF_INET:
        return NFPROTO_IPV4;
    case AF_INET6:
        return NFPROTO_IPV6;
    case 7:  // bridge
        return NFPROTO_BRIDGE;
    default:
        WARN_ON_ONCE(1);
        return -1;
    }
}

}  // namespace

int xfrm_output_continue(net_namespace*, sock*, skbuff* skb)
{
    return xfrm_output_resume(skb, 1);
}

int xfrm_output_resume(skbuff* skb, int err)
{
    for (;;) {
        err = output_one_stretch(skb, err);
        if (err == -EINPROGRESS)
            return 0;
        if (err)
            return err;
        nf_reset_ct(skb);
        dst* d = skb_dst(skb);
        net_namespace* net = netdev_namespace(d->netdev ? d->netdev : skb->dev);
        if (d->family_ops->local_send) {
            err = d->family_ops->local_send(net, skb->sk, skb);
            if (err != 1)
                return err;
        }
        d = skb_dst(skb);
        if (!d->ipsec_state)
            return d->output_fn(net, skb->sk, skb);
        int pf = postrouting_pf(d->family_ops->family);
        if (pf >= 0) {
            err = nf_hook(u8(pf), NF_INET_POST_ROUTING, net, skb->sk, skb, nullptr, d->netdev, xfrm_output_continue);
            if (err != 1)
                return err;
        }
        err = 1;
    }
}

int xfrm_output(sock* sk, skbuff* skb)
{
    if (skb_sec_path(skb))
        __skb_ext_del(skb, SKB_EXT_SEC_PATH);

    if (skb_is_gso(skb)) {
        skbuff* segs = __skb_gso_segment(skb, 0, true);
        kfree_skb(skb);
        if (IS_ERR(segs))
            return PTR_ERR(segs);
        if (!segs)
            return -EINVAL;
        while (segs) {
            skbuff* next = segs->next;
            segs->next = nullptr;
            int err = xfrm_output_resume(segs, 1);
            if (err) {
                kfree_skb_list(next);
                return err;
            }
            segs = next;
        }
        return 0;
    }
    if (skb->hdr.ip_summed == CSUM_PARTIAL) {
        if (int err = skb_checksum_help(skb)) {
            kfree_skb(skb);
            return err;
        }
    }
    return xfrm_output_resume(skb, 1);
}

int pktgen_xfrm_outer_mode_output(xfrm_state* x, skbuff* skb)
{
    return outer_mode_output(x, skb);
}

void xfrm_local_error(skbuff* skb, int mtu)
{
    unsigned family;
    if (skb->hdr.proto == cpu_to_be16(ETH_TYPE_IPV4))
        family = AF_INET;
    else if (skb->hdr.proto == cpu_to_be16(ETH_TYPE_IPV6) && skb->sk && skb->sk->sk_family == AF_INET6)
        family = AF_INET6;
    else
        return;
    rcu_read_lock();
    if (xfrm_state_afinfo* afinfo = xfrm_state_afinfo_get_rcu(family))
        afinfo->local_error(skb, u32(mtu));
    rcu_read_unlock();
}

}  // namespace varnu
