// Segment Routing encapsulation routes (route encapsulation type 5): a route whose packets
// get a Segment Routing header before they are routed again towards its first segment,
// either in a new outer IPv6 header (also around a whole Ethernet frame) or inserted into the
// packet's own header chain. The two header builders are shared with the local behaviours.
//
// Packet functions run in packet-processing context: allocations are atomic, and the
// per-processor route cache of a state is used without locks.
#include <net/addrconf.h>
#include <net/dst.h>
#include <net/flow.h>
#include <net/flow_dissector.h>
#include <net/ip6_output.h>
#include <net/ip6_route.h>
#include <net/ip_output.h>
#include <net/ip_tunnels.h>
#include <net/ipv6.h>
#include <net/ipv6_exthdrs.h>
#include <net/lwtunnel.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/seg6.h>
#include <uapi/varnu/in.h>
#include <uapi/varnu/seg6_iptunnel.h>
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/errno.h>
#include <varnu/if_ether.h>
#include <varnu/netdevice.h>
#include <varnu/rcupdate.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// After a push at the front: a recorded link-layer header is moved to end right before the
// new network header, and its recorded position follows it.
void seg6_move_mac_header(skbuff* skb, const u8* old_mac)
{
    if (!skb_mac_header_was_set(skb))
        return;
    u8* new_mac = skb_network_header(skb) - skb->link_hdr_len;
    memmove(new_mac, old_mac, skb->link_hdr_len);
    skb->hdr.mac_off = u16(new_mac - skb->head);
}

// A complete checksum gains the sum of the `len` bytes just pushed at the data start.
void seg6_push_rcsum(skbuff* skb, unsigned len)
{
    if (skb->hdr.ip_summed == CSUM_COMPLETE)
        skb->hdr.csum = csum_add(skb->hdr.csum, csum_partial(skb->data, len, 0));
}

// The outer flow label (host order) by "seg6_flowlabel": > 0 from the flow hash, 0 copied
// from an inner IPv6 header, < 0 none.
u32 seg6_make_flowlabel(net_namespace* net, skbuff* skb, const ipv6_hdr* inner)
{
    int mode = net->ipv6.sysctl.seg6_flowlabel;
    if (mode > 0) {
        if (!skb->hdr.hash)
            __skb_get_hash(skb);
        u32 hash = skb->hdr.hash;
        return ((hash << 16) | (hash >> 16)) & IPV6_FLOWINFO_FLOWLABEL;
    }
    if (mode == 0 && inner)
        return ip6_flowlabel(inner);
    return 0;
}

}  // namespace

int seg6_do_srh_encap(skbuff* skb, const ipv6_sr_hdr* osrh, int proto)
{
    dst* d = skb_dst(skb);
    net_namespace* net = netdev_namespace(d->netdev);
    int hdrlen = seg6_srh_len(osrh);
    unsigned tot_len = unsigned(hdrlen) + sizeof(ipv6_hdr);

    int err = skb_make_writable_headroom(skb, tot_len + skb->link_hdr_len);
    if (err)
        return err;

    bool inner_v6 = skb->hdr.proto == cpu_to_be16(ETH_TYPE_IPV6);
    const ipv6_hdr* inner = inner_v6 ? ipv6_hdr_of(skb) : nullptr;
    u32 flowlabel = seg6_make_flowlabel(net, skb, inner);
    // Read before the push: the outer header is written over the bytes in front of it only.
    u8 tclass = inner ? ipv6_get_dsfield(inner) : 0;
    u8 hop_limit = inner ? inner->hop_limit : 0;

    const u8* old_mac = skb_mac_header(skb);
    skb_push(skb, tot_len);
    skb_reset_network_header(skb);
    seg6_move_mac_header(skb, old_mac);

    ipv6_hdr* hdr = ipv6_hdr_of(skb);
    hdr->ver_tc_flow = ip6_make_first_word(tclass, cpu_to_be32(flowlabel));
    if (inner) {
        hdr->hop_limit = hop_limit;
    } else {
        hdr->hop_limit = u8(ip6_dst_hoplimit(d));
        memset(inet6_cb(skb), 0, sizeof(inet6_rcv_cb));
        inet6_cb(skb)->in_ifindex = skb->hdr.iif;
    }
    hdr->nexthdr = NEXTHDR_ROUTING;

    auto* isrh = reinterpret_cast<ipv6_sr_hdr*>(hdr + 1);
    memcpy(isrh, osrh, size_t(hdrlen));
    isrh->nexthdr = u8(proto);
    hdr->daddr = isrh->segments[isrh->first_segment];

    rcu_read_lock();
    const in6_addr* tun_src = rcu_dereference(seg6_pernet(net)->tunsrc);
    bool have_src = !ipv6_addr_any(tun_src);
    if (have_src)
        hdr->saddr = *tun_src;
    rcu_read_unlock();
    if (!have_src) {
        // Without a usable address the source is the unspecified one, never the bytes that
        // happened to lie in front of the packet.
        in6_addr saddr{};
        if (ipv6_dev_get_saddr(net, d->netdev, &hdr->daddr, ADDR_PREFER_PUBLIC, &saddr) == 0)
            hdr->saddr = saddr;
        else
            hdr->saddr = in6addr_any;
    }

    seg6_push_rcsum(skb, tot_len);
    return 0;
}

int seg6_do_srh_inline(skbuff* skb, const ipv6_sr_hdr* osrh)
{
    int hdrlen = seg6_srh_len(osrh);
    int err = skb_make_writable_headroom(skb, unsigned(hdrlen) + skb->link_hdr_len);
    if (err)
        return err;

    const u8* oldhdr = skb_network_header(skb);
    const u8* old_mac = skb_mac_header(skb);
    skb_pull_rcsum(skb, sizeof(ipv6_hdr));
    skb_push(skb, sizeof(ipv6_hdr) + unsigned(hdrlen));
    skb_reset_network_header(skb);
    seg6_move_mac_header(skb, old_mac);

    ipv6_hdr* hdr = ipv6_hdr_of(skb);
    memmove(hdr, oldhdr, sizeof(ipv6_hdr));
    auto* isrh = reinterpret_cast<ipv6_sr_hdr*>(hdr + 1);
    memcpy(isrh, osrh, size_t(hdrlen));
    isrh->nexthdr = hdr->nexthdr;
    hdr->nexthdr = NEXTHDR_ROUTING;
    isrh->segments[0] = hdr->daddr;
    hdr->daddr = isrh->segments[isrh->first_segment];

    seg6_push_rcsum(skb, sizeof(ipv6_hdr) + unsigned(hdrlen));
    return 0;
}

namespace {

struct seg6_tunnel_state {
    dst_cache cache;
    seg6_tunnel_encap tuninfo;  // followed by its header
};

seg6_tunnel_state* seg6_lwt_lwtunnel(lwtunnel_state* lwt) { return reinterpret_cast<seg6_tunnel_state*>(lwt->data); }
seg6_tunnel_encap* seg6_encap_lwtunnel(lwtunnel_state* lwt) { return &seg6_lwt_lwtunnel(lwt)->tuninfo; }
const ipv6_sr_hdr* seg6_encap_srh(const seg6_tunnel_encap* t) { return reinterpret_cast<const ipv6_sr_hdr*>(t->srh); }
int seg6_encap_len(const seg6_tunnel_encap* t) { return int(sizeof(*t)) + seg6_srh_len(seg6_encap_srh(t)); }

struct seg6_tunnel_policy_table {
    nla_policy_entry e[SEG6_TUNNEL_ATTR_MAX + 1];
    constexpr seg6_tunnel_policy_table() : e{} { e[SEG6_TUNNEL_ATTR_INFO] = nla_policy_of(NLA_KIND_BINARY); }
};
constexpr seg6_tunnel_policy_table seg6_tunnel_policy;

// Room for the route device's link-layer reservation in front of the packet; a packet that
// cannot have it is freed.
int seg6_reserve_link_room(skbuff* skb)
{
    const net_device* dev = skb_dst(skb)->netdev;
    unsigned room = ((unsigned(dev->hard_header_len) + dev->extra_headroom) & ~15u) + 16;
    int err = skb_make_writable_headroom(skb, room);
    if (err)
        kfree_skb(skb);
    return err;
}

}  // namespace

int seg6_push_header(skbuff* skb, const ipv6_sr_hdr* srh, int mode)
{
    int err;
    switch (mode) {
    case SEG6_MODE_INLINE:
        if (skb->hdr.proto != cpu_to_be16(ETH_TYPE_IPV6))
            return -EINVAL;
        err = seg6_do_srh_inline(skb, srh);
        if (err)
            return err;
        break;
    case SEG6_MODE_ENCAP: {
        err = iptunnel_handle_offloads(skb, GSO_IPXIP6);
        if (err)
            return err;
        int proto;
        if (skb->hdr.proto == cpu_to_be16(ETH_TYPE_IPV6))
            proto = IPPROTO_IPV6;
        else if (skb->hdr.proto == cpu_to_be16(ETH_TYPE_IPV4))
            proto = IPPROTO_IPIP;
        else
            return -EINVAL;
        err = seg6_do_srh_encap(skb, srh, proto);
        if (err)
            return err;
        skb->hdr.inner_trans_off = skb->hdr.trans_off;
        skb->hdr.inner_proto = skb->hdr.proto;
        skb->hdr.inner_is_ipproto = 0;
        skb->hdr.proto = cpu_to_be16(ETH_TYPE_IPV6);
        break;
    }
    case SEG6_MODE_L2ENCAP: {
        if (!skb_mac_header_was_set(skb))
            return -EINVAL;
        if (pskb_expand_head(skb, skb->link_hdr_len, 0, GFP_ATOMIC) < 0)
            return -ENOMEM;
        // The whole frame becomes the payload: its link-layer header sits right before the
        // network header and is pushed back into the data.
        u8* new_mac = skb_network_header(skb) - skb->link_hdr_len;
        memmove(new_mac, skb_mac_header(skb), skb->link_hdr_len);
        skb->hdr.mac_off = u16(new_mac - skb->head);
        skb_push(skb, unsigned(skb->data - new_mac));
        err = seg6_do_srh_encap(skb, srh, NEXTHDR_NONE);
        if (err)
            return err;
        skb->hdr.proto = cpu_to_be16(ETH_TYPE_IPV6);
        break;
    }
    default:
        return -EINVAL;
    }
    ipv6_hdr_of(skb)->payload_len = cpu_to_be16(u16(skb->len - sizeof(ipv6_hdr)));
    skb_set_transport_header(skb, int(sizeof(ipv6_hdr)));
    return 0;
}

namespace {

int seg6_tunnel_apply(skbuff* skb, const seg6_tunnel_encap* tinfo)
{
    return seg6_push_header(skb, seg6_encap_srh(tinfo), tinfo->mode);
}

// Applies the header of the packet's route: 0 with the route's state in *out, or the error
// with the packet freed.
int seg6_apply_or_free(skbuff* skb, seg6_tunnel_state** out)
{
    *out = seg6_lwt_lwtunnel(skb_dst(skb)->lwtstate);
    int err = seg6_tunnel_apply(skb, &(*out)->tuninfo);
    if (err)
        kfree_skb(skb);
    return err;
}

void seg6_attach(skbuff* skb, dst* d) { skb->dst_ref = reinterpret_cast<unsigned long>(d); }

int seg6_tunnel_input(skbuff* skb)
{
    seg6_tunnel_state* slwt = nullptr;
    int err = seg6_apply_or_free(skb, &slwt);
    if (err)
        return err;
    dst* cached = dst_cache_get(&slwt->cache);
    skb_dst_drop(skb);
    if (cached) {
        seg6_attach(skb, cached);
    } else {
        ip6_route_input_set_dst(skb);
        skb_dst_force(skb);
        dst* d = skb_dst(skb);
        if (d && !d->error)
            dst_cache_set_ip6(&slwt->cache, d, ipv6_hdr_of(skb)->saddr.s6_addr, 0);
    }
    err = seg6_reserve_link_room(skb);
    if (err)
        return err;
    return skb_dst(skb)->input_fn(skb);
}

int seg6_tunnel_output(net_namespace* net, sock* sk, skbuff* skb)
{
    seg6_tunnel_state* slwt = nullptr;
    int err = seg6_apply_or_free(skb, &slwt);
    if (err)
        return err;
    dst* d = dst_cache_get(&slwt->cache);
    if (!d) {
        const ipv6_hdr* hdr = ipv6_hdr_of(skb);
        ipv6_flow fl6{};
        memcpy(fl6.daddr, &hdr->daddr, 16);
        memcpy(fl6.saddr, &hdr->saddr, 16);
        fl6.flowlabel = hdr->ver_tc_flow & cpu_to_be32(0x0fffffff);
        fl6.mark = skb->hdr.mark;
        fl6.protocol = hdr->nexthdr;
        d = ip6_route_output_flags(net, nullptr, &fl6, 0);
        if (d->error) {
            err = d->error;
            dst_release(d);
            kfree_skb(skb);
            return err;
        }
        dst_cache_set_ip6(&slwt->cache, d, fl6.saddr, 0);
    }
    skb_dst_drop(skb);
    seg6_attach(skb, d);
    err = seg6_reserve_link_room(skb);
    if (err)
        return err;
    return d->output_fn(net, sk, skb);
}

int seg6_tunnel_build_state(nla_header* nla, unsigned family, const void*, lwtunnel_state** ts,
                            nl_ext_ack* extack)
{
    if (family != AF_INET && family != AF_INET6)
        return -EINVAL;
    nla_header* tb[SEG6_TUNNEL_ATTR_MAX + 1];
    int err = nla_parse_nest_liberal(tb, SEG6_TUNNEL_ATTR_MAX, nla, seg6_tunnel_policy.e, extack);
    if (err < 0)
        return err;
    if (!tb[SEG6_TUNNEL_ATTR_INFO])
        return -EINVAL;
    int tuninfo_len = nla_payload_len(tb[SEG6_TUNNEL_ATTR_INFO]);
    if (tuninfo_len < SEG6_TUNNEL_ENCAP_MIN)
        return -EINVAL;
    const auto* tuninfo = static_cast<const seg6_tunnel_encap*>(nla_payload(tb[SEG6_TUNNEL_ATTR_INFO]));
    switch (tuninfo->mode) {
    case SEG6_MODE_INLINE:
        if (family != AF_INET6)
            return -EINVAL;
        break;
    case SEG6_MODE_ENCAP:
    case SEG6_MODE_L2ENCAP:
        break;
    default:
        return -EINVAL;
    }
    if (!seg6_check_srh(seg6_encap_srh(tuninfo), tuninfo_len - int(sizeof(*tuninfo))))
        return -EINVAL;

    lwtunnel_state* newts = lwtunnel_state_alloc(int(offsetof(seg6_tunnel_state, tuninfo)) + tuninfo_len);
    if (!newts)
        return -ENOMEM;
    seg6_tunnel_state* slwt = seg6_lwt_lwtunnel(newts);
    err = dst_cache_init(&slwt->cache, GFP_ATOMIC);
    if (err) {
        kfree(newts);  // never handed out: no operations to run on it
        return err;
    }
    memcpy(&slwt->tuninfo, tuninfo, size_t(tuninfo_len));
    int hdrlen = seg6_srh_len(seg6_encap_srh(tuninfo));
    newts->type = LWTUNNEL_ENCAP_SEG6;
    newts->flags = LWT_REDIRECTS_INPUT;
    if (tuninfo->mode != SEG6_MODE_L2ENCAP)
        newts->flags |= LWT_REDIRECTS_OUTPUT;
    switch (tuninfo->mode) {
    case SEG6_MODE_INLINE:
        newts->headroom = u16(hdrlen);
        break;
    case SEG6_MODE_ENCAP:
        newts->headroom = u16(hdrlen + int(sizeof(ipv6_hdr)));
        break;
    default:
        newts->headroom = 0;
        break;
    }
    *ts = newts;
    return 0;
}

void seg6_tunnel_destroy_state(lwtunnel_state* lwt) { dst_cache_destroy(&seg6_lwt_lwtunnel(lwt)->cache); }

int seg6_tunnel_fill(skbuff* skb, lwtunnel_state* lwt)
{
    const seg6_tunnel_encap* tuninfo = seg6_encap_lwtunnel(lwt);
    if (nla_put(skb, SEG6_TUNNEL_ATTR_INFO, seg6_encap_len(tuninfo), tuninfo))
        return -EMSGSIZE;
    return 0;
}

int seg6_tunnel_size(lwtunnel_state* lwt)
{
    return int(nla_space(seg6_encap_len(seg6_encap_lwtunnel(lwt))));
}

int seg6_tunnel_cmp(lwtunnel_state* a, lwtunnel_state* b)
{
    const seg6_tunnel_encap* ta = seg6_encap_lwtunnel(a);
    const seg6_tunnel_encap* tb = seg6_encap_lwtunnel(b);
    int len = seg6_encap_len(ta);
    if (len != seg6_encap_len(tb))
        return 1;
    return memcmp(ta, tb, size_t(len));
}

const lwtunnel_encap_ops seg6_tunnel_ops = {
    .build_state = seg6_tunnel_build_state,
    .destroy_state = seg6_tunnel_destroy_state,
    .output = seg6_tunnel_output,
    .input = seg6_tunnel_input,
    .fill_encap = seg6_tunnel_fill,
    .get_encap_size = seg6_tunnel_size,
    .cmp_encap = seg6_tunnel_cmp,
    .xmit = nullptr,
    .owner = nullptr,
};

}  // namespace

int seg6_tunnel_register() { return lwtunnel_encap_add_ops(&seg6_tunnel_ops, LWTUNNEL_ENCAP_SEG6); }
void seg6_tunnel_unregister() { lwtunnel_encap_del_ops(&seg6_tunnel_ops, LWTUNNEL_ENCAP_SEG6); }

}  // namespace varnu
