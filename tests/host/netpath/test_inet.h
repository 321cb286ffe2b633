// A small IPv4 protocol for the data path's tests: frames of TCP or UDP flows as a protocol
// would hand them to dev_queue_xmit (optionally one GSO buffer for many segments, with a
// partial checksum), and an offload record whose segmentation and GRO callbacks do what the
// real protocols' do for these simple headers (no options): per-segment lengths, ids,
// sequence numbers, flags and checksums; flows merged while consecutive, with checksums
// verified unless the receive state says no check is needed. A packet-type handler collects
// what reaches the stack.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/err.h>
#include <varnu/if_ether.h>
#include <varnu/netdev_path.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

namespace varnu::nettest {

constexpr u8 IPPROTO_TCP_ = 6;
constexpr u8 IPPROTO_UDP_ = 17;
constexpr u8 TCP_FIN = 0x01, TCP_PSH = 0x08, TCP_ACK = 0x10;
constexpr unsigned IP_HLEN = 20, TCP_HLEN = 20, UDP_HLEN = 8;

inline unsigned l4_hlen(u8 proto) { return proto == IPPROTO_TCP_ ? TCP_HLEN : UDP_HLEN; }

struct flow {
    u8 proto = IPPROTO_TCP_;
    u32 saddr = 0x0a000001, daddr = 0x0a000002;
    u16 sport = 1000, dport = 2000;
    u8 dst_mac[6] = {0x02, 0, 0, 0, 0, 2};
    u8 src_mac[6] = {0x02, 0, 0, 0, 0, 1};
};

inline u32 pseudo_sum(u32 saddr, u32 daddr, u8 proto, unsigned len)
{
    u8 ph[12];
    put_unaligned_be32(saddr, ph);
    put_unaligned_be32(daddr, ph + 4);
    ph[8] = 0;
    ph[9] = proto;
    put_unaligned_be16(u16(len), ph + 10);
    return csum_partial(ph, 12, 0);
}

inline void ip_fix_csum(u8* iph)
{
    put_unaligned_be16(0, iph + 10);
    put_unaligned_be16(csum_fold(csum_partial(iph, IP_HLEN, 0)), iph + 10);
}

// The L4 checksum over [off, end) of a buffer whose IPv4 header is at `iph`, written in full.
inline void l4_fix_csum(skbuff* skb, int off, const u8* iph)
{
    u8 proto = iph[9];
    unsigned len = skb->len - unsigned(off);
    u8* field = skb->data + off + (proto == IPPROTO_TCP_ ? 16 : 6);
    put_unaligned_be16(0, field);
    u32 sum = skb_checksum(skb, off, int(len), pseudo_sum(get_unaligned_be32(iph + 12), get_unaligned_be32(iph + 16), proto, len));
    u16 c = csum_fold(sum);
    put_unaligned_be16(c ? c : 0xffff, field);
}

// Whether the L4 checksum of the buffer (data at the IPv4 header) verifies.
inline bool l4_csum_ok(const skbuff* skb)
{
    u8 iph[IP_HLEN];
    EXPECT_EQ(skb_copy_bits(skb, 0, iph, IP_HLEN), 0);
    unsigned len = skb->len - IP_HLEN;
    u32 sum = skb_checksum(skb, IP_HLEN, int(len), pseudo_sum(get_unaligned_be32(iph + 12), get_unaligned_be32(iph + 16), iph[9], len));
    return csum_fold(sum) == 0;
}

// One frame of the flow: `payload` pattern bytes starting at pattern index `first`, TCP
// sequence number `first`. With mss > 0 it is one GSO buffer of ceil(payload / mss) segments
// and a partial checksum; otherwise its checksum is complete (partial with `partial`).
inline skbuff* make_frame(const flow& f, u32 first, u32 payload, u8 tcp_flags = TCP_ACK, u32 mss = 0,
                          bool partial = false)
{
    unsigned l4 = l4_hlen(f.proto);
    unsigned hdrs = ETH_HEADER_LEN + IP_HLEN + l4;
    skbuff* skb = alloc_skb(128 + hdrs + payload, GFP_KERNEL);
    EXPECT_NE(skb, nullptr);
    skb_reserve_room(skb, 66);
    u8* d = skb_put(skb, hdrs + payload);
    memcpy(d, f.dst_mac, 6);
    memcpy(d + 6, f.src_mac, 6);
    put_unaligned_be16(ETH_TYPE_IPV4, d + 12);
    u8* iph = d + ETH_HEADER_LEN;
    memset(iph, 0, IP_HLEN);
    iph[0] = 0x45;
    put_unaligned_be16(u16(IP_HLEN + l4 + payload), iph + 2);
    put_unaligned_be16(u16(first), iph + 4);
    put_unaligned_be16(0x4000, iph + 6);
    iph[8] = 64;
    iph[9] = f.proto;
    put_unaligned_be32(f.saddr, iph + 12);
    put_unaligned_be32(f.daddr, iph + 16);
    ip_fix_csum(iph);
    u8* th = iph + IP_HLEN;
    memset(th, 0, l4);
    put_unaligned_be16(f.sport, th);
    put_unaligned_be16(f.dport, th + 2);
    if (f.proto == IPPROTO_TCP_) {
        put_unaligned_be32(first, th + 4);
        th[12] = 0x50;
        th[13] = tcp_flags;
        put_unaligned_be16(65535, th + 14);
    } else {
        put_unaligned_be16(u16(l4 + (mss ? mss : payload)), th + 4);
    }
    for (u32 i = 0; i < payload; i++)
        th[l4 + i] = pattern(first + i);
    skb_reset_mac_header(skb);
    skb->link_hdr_len = ETH_HEADER_LEN;
    skb->hdr.net_off = u16(skb->hdr.mac_off + ETH_HEADER_LEN);
    skb->hdr.trans_off = u16(skb->hdr.net_off + IP_HLEN);
    skb->hdr.proto = cpu_to_be16(ETH_TYPE_IPV4);
    skb->hdr.hash = f.sport * 31 + f.dport;
    if (mss || partial) {
        skb->hdr.ip_summed = CSUM_PARTIAL;
        skb->hdr.csum_from = skb->hdr.trans_off;
        skb->hdr.csum_at = f.proto == IPPROTO_TCP_ ? 16 : 6;
        unsigned len = l4 + (mss && f.proto == IPPROTO_UDP_ ? mss : payload);
        put_unaligned_be16(u16(~csum_fold(pseudo_sum(f.saddr, f.daddr, f.proto, len))), th + skb->hdr.csum_at);
    } else {
        skb_pull(skb, ETH_HEADER_LEN + IP_HLEN);
        l4_fix_csum(skb, 0, iph);
        skb_push(skb, ETH_HEADER_LEN + IP_HLEN);
    }
    if (mss) {
        skb_shinfo(skb)->gso_size = u16(mss);
        skb_shinfo(skb)->gso_type = f.proto == IPPROTO_TCP_ ? GSO_TCPV4 : GSO_UDP_L4;
        skb_shinfo(skb)->gso_segs = u16((payload + mss - 1) / mss);
    }
    return skb;
}

// The offload's callbacks. Segmentation: data at the IPv4 header.
inline skbuff* inet_gso_segment(skbuff* skb, u64 features)
{
    u8* iph = skb->data;
    u8 proto = iph[9];
    unsigned l4 = l4_hlen(proto);
    u16 id = get_unaligned_be16(iph + 4);
    u32 seq = proto == IPPROTO_TCP_ ? get_unaligned_be32(iph + IP_HLEN + 4) : 0;
    u8 flags = proto == IPPROTO_TCP_ ? iph[IP_HLEN + 13] : 0;
    skb_set_transport_header(skb, int(IP_HLEN));
    skb_pull(skb, IP_HLEN + l4);
    skbuff* segs = skb_segment(skb, features);
    if (IS_ERR(segs))
        return segs;
    u32 off = 0;
    for (skbuff* s = segs; s; s = s->next) {
        int noff = skb_network_offset(s);
        u8* sip = s->data + noff;
        unsigned iplen = s->len - unsigned(noff);
        unsigned pay = iplen - IP_HLEN - l4;
        put_unaligned_be16(u16(iplen), sip + 2);
        put_unaligned_be16(u16(id++), sip + 4);
        ip_fix_csum(sip);
        u8* th = sip + IP_HLEN;
        if (proto == IPPROTO_TCP_) {
            put_unaligned_be32(seq + off, th + 4);
            th[13] = s->next ? u8(flags & ~(TCP_FIN | TCP_PSH)) : flags;
        } else {
            put_unaligned_be16(u16(l4 + pay), th + 4);
        }
        if (s->hdr.ip_summed == CSUM_PARTIAL) {
            u32 ps = pseudo_sum(get_unaligned_be32(sip + 12), get_unaligned_be32(sip + 16), proto, l4 + pay);
            put_unaligned_be16(u16(~csum_fold(ps)), th + (proto == IPPROTO_TCP_ ? 16 : 6));
        } else {
            l4_fix_csum(s, noff + int(IP_HLEN), sip);
        }
        off += pay;
    }
    return segs;
}

// What GRO verified and merged: counted so that a case sees the checks it expects.
inline int gro_sw_csum_checks = 0;

inline skbuff* inet_gro_receive(list_head* held, skbuff* skb)
{
    gro_control_block* cb = gro_cb(skb);
    const u8* iph = static_cast<const u8*>(skb_gro_header(skb, IP_HLEN));
    if (!iph) {
        cb->flush = 1;
        return nullptr;
    }
    u8 proto = iph[9];
    unsigned hl = IP_HLEN + l4_hlen(proto);
    iph = static_cast<const u8*>(skb_gro_header(skb, hl));
    if (!iph) {
        cb->flush = 1;
        return nullptr;
    }
    const u8* th = iph + IP_HLEN;
    // The receive state says whether the checksum still needs a look.
    if (!cb->csum_levels && !cb->csum_valid) {
        gro_sw_csum_checks++;
        unsigned len = skb_gro_len(skb) - IP_HLEN;
        u32 sum = skb_checksum(skb, cb->data_offset + int(IP_HLEN), int(len),
                               pseudo_sum(get_unaligned_be32(iph + 12), get_unaligned_be32(iph + 16), proto, len));
        if (csum_fold(sum)) {
            cb->flush = 1;
            return nullptr;
        }
    }
    u32 payload = skb_gro_len(skb) - hl;
    skbuff* p = nullptr;
    for (list_head* l = held->next; l != held; l = l->next) {
        skbuff* q = skb_of_list_link(l);
        if (!gro_cb(q)->same_flow)
            continue;
        const u8* qip = skb_network_header(q);
        if (memcmp(qip + 12, iph + 12, 8) || qip[9] != proto || memcmp(qip + IP_HLEN, th, 4)) {
            gro_cb(q)->same_flow = 0;
            continue;
        }
        p = q;
        break;
    }
    skb_gro_pull(skb, hl);
    if (!p)
        return nullptr;
    u8* pth = skb_network_header(p) + IP_HLEN;
    u32 mss = skb_shinfo(p)->gso_size;
    bool flush_after = false;
    if (proto == IPPROTO_TCP_) {
        u32 pseq = get_unaligned_be32(pth + 4);
        u32 next = pseq + (p->len - unsigned(skb_network_offset(p)) - hl);
        if (get_unaligned_be32(th + 4) != next || payload > mss || (pth[13] & (TCP_FIN | TCP_PSH)))
            return p;  // the held flow ends; this one is held in its place
        flush_after = payload < mss || (th[13] & (TCP_FIN | TCP_PSH));
    } else {
        if (payload > mss)
            return p;
        flush_after = payload < mss;
    }
    if (skb_gro_receive(p, skb))
        return p;
    if (proto == IPPROTO_TCP_)
        pth[13] |= th[13] & (TCP_FIN | TCP_PSH);
    return flush_after ? p : nullptr;
}

inline int inet_gro_complete(skbuff* skb, int nhoff)
{
    u8* iph = skb->data + nhoff;
    u8 proto = iph[9];
    put_unaligned_be16(u16(skb->len - unsigned(nhoff)), iph + 2);
    ip_fix_csum(iph);
    if (proto == IPPROTO_UDP_)
        put_unaligned_be16(u16(skb->len - unsigned(nhoff) - IP_HLEN), iph + IP_HLEN + 4);
    l4_fix_csum(skb, nhoff + int(IP_HLEN), iph);
    skb_shinfo(skb)->gso_type = proto == IPPROTO_TCP_ ? GSO_TCPV4 : GSO_UDP_L4;
    skb->hdr.ip_summed = CSUM_UNNECESSARY;
    return 0;
}

// Registers the offload and a handler that keeps every IPv4 frame it is given.
struct inet_stack {
    protocol_offload offload{};
    packet_handler handler{};
    static inline std::vector<skbuff*>* received = nullptr;
    std::vector<skbuff*> frames;

    static int rcv(skbuff* skb, net_device*, packet_handler*, net_device*)
    {
        received->push_back(skb);
        return NET_RX_SUCCESS;
    }

    inet_stack()
    {
        received = &frames;
        offload.type = cpu_to_be16(ETH_TYPE_IPV4);
        offload.gso_segment = inet_gso_segment;
        offload.gro_receive = inet_gro_receive;
        offload.gro_complete = inet_gro_complete;
        dev_add_offload(&offload);
        handler.type = cpu_to_be16(ETH_TYPE_IPV4);
        handler.func = rcv;
        dev_add_pack(&handler);
        gro_sw_csum_checks = 0;
    }
    ~inet_stack()
    {
        dev_remove_pack(&handler);
        dev_remove_offload(&offload);
        for (skbuff* s : frames)
            kfree_skb(s);
        received = nullptr;
    }

    // The payload bytes of all frames received, in order, with the TCP sequence of each.
    std::vector<u8> payload(u8 proto) const
    {
        std::vector<u8> out;
        for (skbuff* s : frames) {
            unsigned hl = IP_HLEN + l4_hlen(proto);
            std::vector<u8> b(s->len - hl);
            EXPECT_EQ(skb_copy_bits(s, int(hl), b.data(), int(b.size())), 0);
            out.insert(out.end(), b.begin(), b.end());
        }
        return out;
    }
};

}  // namespace varnu::nettest
