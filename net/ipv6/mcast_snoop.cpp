// The MLD validator of multicast snooping: whether a received frame carries a well-formed MLD
// message, leaving the transport header at its ICMPv6 header when it does. The packet stays
// the caller's: nothing here delivers, answers or frees it (a trimmed clone made for the
// checksum is ours and freed here).
#include <net/ipv6.h>
#include <net/ipv6_exthdrs.h>
#include <net/mld.h>
#include <uapi/varnu/ipv6.h>
#include <varnu/checksum.h>
#include <varnu/errno.h>
#include <varnu/skbuff.h>

namespace varnu {

namespace {

constexpr u8 NEXTHDR_HOP = 0;
constexpr u8 NEXTHDR_ICMPV6 = 58;

// The IPv6 header: readable, version 6, a nonzero payload that the packet holds. The length
// of the MLD candidate's transport part is found later, once the header chain is known.
int check_ipv6_header(skbuff* skb)
{
    unsigned off = unsigned(skb_network_offset(skb));
    if (!pskb_may_pull(skb, off + IPV6_HDR_LEN))
        return -EINVAL;
    const ipv6_hdr* ip6 = ipv6_hdr_of(skb);
    if (ipv6_hdr_version(ip6) != 6)
        return -EINVAL;
    unsigned payload = be16_to_cpu(ip6->payload_len);
    if (!payload || skb->len < off + IPV6_HDR_LEN + payload)
        return -EINVAL;
    skb_set_transport_header(skb, int(off + IPV6_HDR_LEN));
    return 0;
}

// Walks the extension headers from the mandatory hop-by-hop header to ICMPv6; the ICMPv6
// part's length in `transport_len`.
int check_exthdrs(skbuff* skb, unsigned* transport_len)
{
    const ipv6_hdr* ip6 = ipv6_hdr_of(skb);
    if (ip6->nexthdr != NEXTHDR_HOP)
        return -ENOMSG;
    u8 nexthdr = ip6->nexthdr;
    u16 frag_off = 0;
    int off = ipv6_skip_exthdr(skb, skb_network_offset(skb) + int(IPV6_HDR_LEN), &nexthdr, &frag_off);
    if (off < 0)
        return -EINVAL;
    if (nexthdr != NEXTHDR_ICMPV6)
        return -ENOMSG;
    skb_set_transport_header(skb, off);
    unsigned chain = unsigned(off - skb_network_offset(skb));
    unsigned total = IPV6_HDR_LEN + be16_to_cpu(ipv6_hdr_of(skb)->payload_len);
    *transport_len = total > chain ? total - chain : 0;
    return 0;
}

int check_icmpv6(skbuff* skb, unsigned transport_len)
{
    unsigned toff = unsigned(skb_transport_offset(skb));
    if (transport_len < 8 || !pskb_may_pull(skb, toff + 8))
        return -EINVAL;
    skbuff* checked = skb_checksum_trimmed(skb, transport_len, ipv6_mc_checksum_validate);
    if (!checked)
        return -EINVAL;
    if (checked != skb)
        kfree_skb(checked);
    return 0;
}

int check_query(skbuff* skb, unsigned transport_len)
{
    const ipv6_hdr* ip6 = ipv6_hdr_of(skb);
    if (!(ipv6_addr_type(&ip6->saddr) & IPV6_ADDR_LINKLOCAL))
        return -EINVAL;
    if (transport_len != MLD_V1_LEN) {
        if (transport_len < MLD_V2_QUERY_LEN ||
            !pskb_may_pull(skb, unsigned(skb_transport_offset(skb)) + MLD_V2_QUERY_LEN))
            return -EINVAL;
    }
    ip6 = ipv6_hdr_of(skb);
    const auto* msg = reinterpret_cast<const mld_msg*>(skb_transport_header(skb));
    if (ipv6_addr_any(&msg->group) && !ipv6_addr_is_ll_all_nodes(&ip6->daddr))
        return -EINVAL;
    return 0;
}

int check_mld(skbuff* skb, unsigned transport_len)
{
    unsigned toff = unsigned(skb_transport_offset(skb));
    if (transport_len < MLD_V1_LEN || !pskb_may_pull(skb, toff + MLD_V1_LEN))
        return -ENODATA;
    switch (skb_transport_header(skb)[0]) {
    case ICMPV6_MGM_REPORT:
    case ICMPV6_MGM_REDUCTION:
        return 0;
    case ICMPV6_MLD2_REPORT:
        // The 8-byte report header lies within the 24 bytes already checked.
        return 0;
    case ICMPV6_MGM_QUERY:
        return check_query(skb, transport_len);
    default:
        return -ENODATA;
    }
}

}  // namespace

u16 ipv6_mc_checksum_validate(skbuff* skb)
{
    skb->hdr.csum_valid = 0;
    if (skb->hdr.ip_summed == CSUM_UNNECESSARY) {
        if (skb->hdr.csum_level)
            skb->hdr.csum_level = u8(skb->hdr.csum_level - 1);
        else
            skb->hdr.ip_summed = CSUM_NONE;
        skb->hdr.csum_valid = 1;
        return 0;
    }
    // Built here and looped back before the device would have completed the sum.
    if (skb->hdr.ip_summed == CSUM_PARTIAL && skb_checksum_start_offset(skb) < skb_headlen(skb)) {
        skb->hdr.csum_valid = 1;
        return 0;
    }
    const ipv6_hdr* ip6 = ipv6_hdr_of(skb);
    unsigned len = skb->len - unsigned(skb_transport_offset(skb));
    u32 pseudo = ~u32(csum_ipv6_magic(&ip6->saddr, &ip6->daddr, len, NEXTHDR_ICMPV6, 0)) & 0xffff;
    if (skb->hdr.ip_summed == CSUM_COMPLETE) {
        if (!csum_ipv6_magic(&ip6->saddr, &ip6->daddr, len, NEXTHDR_ICMPV6, skb->hdr.csum)) {
            skb->hdr.csum_valid = 1;
            return 0;
        }
    }
    skb->hdr.csum = pseudo;
    u16 bad = __skb_checksum_complete(skb);
    if (!bad)
        skb->hdr.csum_valid = 1;
    return bad;
}

int ipv6_mc_check_mld(skbuff* skb)
{
    if (int err = check_ipv6_header(skb))
        return err;
    unsigned transport_len = 0;
    if (int err = check_exthdrs(skb, &transport_len))
        return err;
    if (int err = check_icmpv6(skb, transport_len))
        return err;
    return check_mld(skb, transport_len);
}

}  // namespace varnu
