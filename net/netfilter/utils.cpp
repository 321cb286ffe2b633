// Checksum and route helpers for netfilter modules: one call verifies a layer-4 checksum or
// looks up a route for either IPv4 or IPv6 (family 2 or 10; any other family has nothing to
// report and gets 0).
//
// The IPv4 sums run from the start of the packet: a valid IPv4 header sums to the
// ones'-complement zero, so including it changes nothing. The IPv6 ones take the sum of the
// bytes before the layer-4 header back out.
#include <varnu/netfilter.h>

#include <net/ip.h>
#include <net/ipv6.h>
#include <net/netfilter_ipv6.h>
#include <net/route.h>
#include <net/udp.h>
#include <uapi/varnu/in.h>
#include <varnu/checksum.h>
#include <varnu/export.h>
#include <varnu/skbuff.h>

namespace varnu {

namespace {

bool hook_sees_device_sum(unsigned hook) { return hook == NF_INET_PRE_ROUTING || hook == NF_INET_LOCAL_IN; }

// The IPv4 pseudo-header of a TCP or UDP segment of `l4len` bytes; 0 for other protocols.
u32 ip_pseudo_sum(const skbuff* skb, u8 protocol, unsigned l4len)
{
    if (protocol != IPPROTO_TCP && protocol != IPPROTO_UDP)
        return 0;
    const ipv4_hdr* iph = ip_hdr(skb);
    return udp_pseudo_sum(iph->saddr, iph->daddr, l4len, protocol, 0);
}

// The IPv6 pseudo-header of `l4len` bytes less the sum of the first `dataoff` bytes, added
// to `base`: a partial sum, not folded.
u32 ip6_pseudo_sum(const skbuff* skb, unsigned dataoff, u8 protocol, unsigned l4len, u32 base)
{
    const ipv6_hdr* ip6h = ipv6_hdr_of(skb);
    u32 hsum = skb_checksum(skb, 0, int(dataoff), 0);
    return u32(u16(~csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, l4len, protocol, csum_sub(base, hsum))));
}

}  // namespace

u16 nf_ip_checksum(skbuff* skb, unsigned hook, unsigned dataoff, u8 protocol)
{
    unsigned l4len = skb->len - dataoff;
    switch (skb->hdr.ip_summed) {
    case CSUM_COMPLETE:
        if (!hook_sees_device_sum(hook))
            return 0;
        if (!csum_fold(csum_add(ip_pseudo_sum(skb, protocol, l4len), skb->hdr.csum))) {
            skb->hdr.ip_summed = CSUM_UNNECESSARY;
            return 0;
        }
        [[fallthrough]];
    case CSUM_NONE:
        skb->hdr.csum = ip_pseudo_sum(skb, protocol, l4len);
        return __skb_checksum_complete(skb);
    default:
        return 0;
    }
}
EXPORT_SYMBOL(nf_ip_checksum);

u16 nf_ip6_checksum(skbuff* skb, unsigned hook, unsigned dataoff, u8 protocol)
{
    unsigned l4len = skb->len - dataoff;
    const ipv6_hdr* ip6h = ipv6_hdr_of(skb);
    switch (skb->hdr.ip_summed) {
    case CSUM_COMPLETE: {
        if (!hook_sees_device_sum(hook))
            return 0;
        u32 hsum = skb_checksum(skb, 0, int(dataoff), 0);
        if (!csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, l4len, protocol, csum_sub(skb->hdr.csum, hsum))) {
            skb->hdr.ip_summed = CSUM_UNNECESSARY;
            return 0;
        }
        [[fallthrough]];
    }
    case CSUM_NONE:
        skb->hdr.csum = ip6_pseudo_sum(skb, dataoff, protocol, l4len, 0);
        return __skb_checksum_complete(skb);
    default:
        return 0;
    }
}
EXPORT_SYMBOL(nf_ip6_checksum);

u16 nf_checksum(skbuff* skb, unsigned hook, unsigned dataoff, u8 protocol, u8 family)
{
    switch (family) {
    case NFPROTO_IPV4:
        return nf_ip_checksum(skb, hook, dataoff, protocol);
    case NFPROTO_IPV6:
        return nf_ip6_checksum(skb, hook, dataoff, protocol);
    default:
        return 0;
    }
}
EXPORT_SYMBOL(nf_checksum);

u16 nf_checksum_partial(skbuff* skb, unsigned hook, unsigned dataoff, unsigned len, u8 protocol, u8 family)
{
    if (family != NFPROTO_IPV4 && family != NFPROTO_IPV6)
        return 0;
    unsigned l4len = skb->len - dataoff;
    if (skb->hdr.ip_summed == CSUM_COMPLETE && len == l4len)
        return nf_checksum(skb, hook, dataoff, protocol, family);
    if (skb->hdr.ip_summed != CSUM_COMPLETE && skb->hdr.ip_summed != CSUM_NONE)
        return 0;
    skb->hdr.csum = family == NFPROTO_IPV4 ? ip_pseudo_sum(skb, protocol, l4len)
                                           : ip6_pseudo_sum(skb, dataoff, protocol, l4len, 0);
    skb->hdr.ip_summed = CSUM_NONE;
    return __skb_checksum_complete_head(skb, int(dataoff + len));
}
EXPORT_SYMBOL(nf_checksum_partial);

int nf_route(net_namespace* net, dst** dst, void* fl, bool strict, unsigned short family)
{
    switch (family) {
    case NFPROTO_IPV4:
        return nf_ip_route(net, dst, static_cast<ipv4_flow*>(fl), strict);
    case NFPROTO_IPV6:
        return __nf_ip6_route(net, dst, static_cast<ipv6_flow*>(fl), strict);
    default:
        return 0;
    }
}
EXPORT_SYMBOL(nf_route);

}  // namespace varnu
