// The extension-header walkers: from a fixed header (or any header of a chain) to the header
// a caller wants, reading through the packet's data whether linear or not. Nothing here
// changes the packet; a chain that ends early or runs past the data is answered with the
// caller's "not found", never read beyond.
#include <net/ipv6_exthdrs.h>
#include <net/ipv6_frag.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/skbuff.h>

namespace varnu {

namespace {

constexpr int IPV6_FIXED_HDR = 40;

// The length of an extension header other than the fragment header from its length byte.
int ext_hdr_len(u8 type, u8 len_byte)
{
    if (type == NEXTHDR_AUTH)
        return (int(len_byte) + 2) << 2;
    return (int(len_byte) + 1) << 3;
}

bool read_bytes(const skbuff* skb, int offset, void* to, int len)
{
    return offset >= 0 && skb_copy_bits(skb, offset, to, len) == 0;
}

}  // namespace

bool ipv6_ext_hdr(u8 nexthdr)
{
    return nexthdr == NEXTHDR_HOP || nexthdr == NEXTHDR_ROUTING || nexthdr == NEXTHDR_FRAGMENT ||
           nexthdr == NEXTHDR_AUTH || nexthdr == NEXTHDR_NONE || nexthdr == NEXTHDR_DEST;
}

int ipv6_skip_exthdr(const skbuff* skb, int start, u8* nexthdrp, u16* frag_off)
{
    u8 nexthdr = *nexthdrp;
    *frag_off = 0;
    while (ipv6_ext_hdr(nexthdr)) {
        if (nexthdr == NEXTHDR_NONE)
            return -1;
        u8 hp[2];
        if (!read_bytes(skb, start, hp, 2))
            return -1;
        int hdrlen;
        if (nexthdr == NEXTHDR_FRAGMENT) {
            u16 fo;
            if (!read_bytes(skb, start + 2, &fo, 2))
                return -1;
            *frag_off = fo;
            // A later fragment carries no upper-layer header: the walk ends at its fragment header.
            if (be16_to_cpu(fo) & IPV6_FRAG_OFFSET_MASK)
                break;
            hdrlen = 8;
        } else {
            hdrlen = ext_hdr_len(nexthdr, hp[1]);
        }
        nexthdr = hp[0];
        start += hdrlen;
    }
    *nexthdrp = nexthdr;
    return start;
}

int ipv6_find_hdr(const skbuff* skb, unsigned* offset, int target, u16* fragoff, int* flags)
{
    int start = skb_network_offset(skb);
    if (*offset)
        start = int(*offset);
    u8 fixed[IPV6_FIXED_HDR];
    if (!read_bytes(skb, start, fixed, IPV6_FIXED_HDR))
        return -EBADMSG;
    if (*offset && (fixed[0] >> 4) != 6)
        return -EBADMSG;
    u8 nexthdr = fixed[6];
    start += IPV6_FIXED_HDR;
    if (fragoff)
        *fragoff = 0;

    for (;;) {
        bool found = target >= 0 && nexthdr == u8(target);
        if (nexthdr == NEXTHDR_NONE) {
            if (found)
                break;
            return -ENOENT;
        }
        if (!ipv6_ext_hdr(nexthdr)) {
            if (target < 0 || found)
                break;
            return -ENOENT;
        }
        u8 hp[4];
        if (!read_bytes(skb, start, hp, 2))
            return -EBADMSG;
        if (nexthdr == NEXTHDR_ROUTING && flags && (*flags & IP6_FH_F_SKIP_RH)) {
            if (!read_bytes(skb, start + 3, &hp[3], 1))
                return -EBADMSG;
            if (hp[3] == 0)
                found = false;
        }
        int hdrlen;
        if (nexthdr == NEXTHDR_FRAGMENT) {
            if (flags)
                *flags |= IP6_FH_F_FRAG;
            u16 fo;
            if (!read_bytes(skb, start + 2, &fo, 2))
                return -EBADMSG;
            if (be16_to_cpu(fo) & IPV6_FRAG_OFFSET_MASK) {
                // Not the first fragment: what follows the fragment header is not here.
                u8 next = hp[0];
                if (target < 0 && (!ipv6_ext_hdr(next) || next == NEXTHDR_AUTH || next == NEXTHDR_DEST)) {
                    if (fragoff)
                        *fragoff = fo;
                    return next;
                }
                if (!found)
                    return -ENOENT;
                if (fragoff)
                    *fragoff = fo;
                break;
            }
            hdrlen = 8;
        } else if (nexthdr == NEXTHDR_AUTH) {
            if (flags && (*flags & IP6_FH_F_AUTH) && target < 0)
                break;
            hdrlen = ext_hdr_len(nexthdr, hp[1]);
        } else {
            hdrlen = ext_hdr_len(nexthdr, hp[1]);
        }
        if (found)
            break;
        nexthdr = hp[0];
        start += hdrlen;
    }
    *offset = unsigned(start);
    return nexthdr;
}

int ipv6_find_tlv(const skbuff* skb, int offset, int type)
{
    const u8* nh = skb_network_header(skb);
    int packet_len = int(skb->tail - nh);
    if (offset < 0 || offset + 2 > packet_len)
        return -1;
    int len = (int(nh[offset + 1]) + 1) << 3;
    if (offset + len > packet_len)
        return -1;
    offset += 2;
    len -= 2;
    while (len > 0) {
        int opttype = nh[offset];
        int optlen = 1;
        if (opttype != IPV6_TLV_PAD1) {
            if (len < 2)
                return -1;
            optlen = nh[offset + 1] + 2;
            if (optlen > len)
                return -1;
        }
        if (opttype == type)
            return offset;
        offset += optlen;
        len -= optlen;
    }
    return -1;
}

}  // namespace varnu
