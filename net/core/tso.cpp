// Software TSO helpers. The state walks the payload: first what the linear area holds past
// the headers, then each page fragment in turn; every segment's header is a copy of the
// buffer's with the identification, lengths and sequence number of that segment.
#include <net/tso.h>
#include <varnu/byteorder.h>
#include <varnu/netdev_path.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

namespace varnu {

namespace {

unsigned tcp_header_len(const skbuff* skb) { return unsigned(skb_transport_header(skb)[12] >> 4) * 4; }

unsigned tso_header_len(const skbuff* skb) { return unsigned(skb_transport_offset(skb)) + tcp_header_len(skb); }

// The protocol under up to 7 stacked tags; anything deeper or unreadable is not IPv6.
bool tso_is_ipv6(const skbuff* skb)
{
    u16 type = skb->hdr.proto;
    const u8* at = skb_mac_header(skb) + 14;
    for (unsigned n = 0; type == cpu_to_be16(ETH_TYPE_8021Q) || type == cpu_to_be16(ETH_TYPE_8021AD); n++) {
        if (n == 7 || at + 4 > skb->tail)
            return false;
        type = get_unaligned<u16>(at + 2);
        at += 4;
    }
    return type == cpu_to_be16(ETH_TYPE_IPV6);
}

void tso_next_frag(const skbuff* skb, tso_state* tso)
{
    const skbuff_shared_info* sh = skb_shinfo(skb);
    if (tso->size == 0 && tso->next_frag_idx < sh->nr_frags) {
        const skb_frag* f = &sh->frags[tso->next_frag_idx];
        tso->size = skb_frag_size(f);
        tso->data = static_cast<u8*>(skb_frag_address(f));
        tso->next_frag_idx++;
    }
}

}  // namespace

int tso_count_descs(const skbuff* skb)
{
    // One descriptor for each segment's header and one for its first piece, plus one per
    // fragment boundary.
    return 2 * skb_shinfo(skb)->gso_segs + skb_shinfo(skb)->nr_frags;
}

int tso_start(skbuff* skb, tso_state* tso)
{
    unsigned hdr_len = tso_header_len(skb);
    tso->ip_id = get_unaligned_be16(skb_network_header(skb) + 4);
    tso->tcp_seq = get_unaligned_be32(skb_transport_header(skb) + 4);
    tso->next_frag_idx = 0;
    tso->ipv6 = tso_is_ipv6(skb);
    tso->size = skb_headlen(skb) - hdr_len;
    tso->data = skb->data + hdr_len;
    tso_next_frag(skb, tso);
    return int(hdr_len);
}

void tso_build_hdr(const skbuff* skb, u8* hdr, tso_state* tso, int size, bool is_last)
{
    unsigned hdr_len = tso_header_len(skb);
    unsigned mac_hdr_len = unsigned(skb_network_offset(skb));
    memcpy(hdr, skb->data, hdr_len);
    u8* iph = hdr + mac_hdr_len;
    u8* th = hdr + skb_transport_offset(skb);
    if (!tso->ipv6) {
        put_unaligned_be16(tso->ip_id, iph + 4);
        put_unaligned_be16(u16(unsigned(size) + hdr_len - mac_hdr_len), iph + 2);
        tso->ip_id++;
    } else {
        put_unaligned_be16(u16(unsigned(size) + tcp_header_len(skb)), iph + 4);
    }
    put_unaligned_be32(tso->tcp_seq, th + 4);
    // FIN, RST and PSH belong to the last segment only.
    if (!is_last)
        th[13] &= 0xf2;
}

void tso_build_data(const skbuff* skb, tso_state* tso, int size)
{
    tso->tcp_seq += u32(size);
    tso->size -= u32(size);
    tso->data += size;
    tso_next_frag(skb, tso);
}

}  // namespace varnu
