// TCP's offload entry (protocol 6): software segmentation of large TCP packets into MSS-sized
// ones with their own sequence numbers, flags and checksums, and receive aggregation of
// consecutive segments of one flow. Header words are read and written in network order at
// their fixed offsets; checksums are kept in host order and stored in network order.
#include <net/ip.h>
#include <net/protocol.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <net/tcp_offload.h>
#include <net/udp.h>
#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/napi.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/skbuff.h>

namespace varnu {

namespace {

constexpr unsigned TCP_HDR_MIN = 20;
constexpr unsigned TCP_CHECK_AT = 16;
constexpr u8 IPPROTO_TCP_NR = 6;

// Flag bits of the header's fourth 32-bit word (offset, flags and window) in host order.
constexpr u32 WORD_FIN = 0x00010000;
constexpr u32 WORD_SYN = 0x00020000;
constexpr u32 WORD_RST = 0x00040000;
constexpr u32 WORD_PSH = 0x00080000;
constexpr u32 WORD_URG = 0x00200000;
constexpr u32 WORD_CWR = 0x00800000;

constexpr u8 FLAG_CWR = 0x80;
constexpr u8 FLAG_PSH = 0x08;
constexpr u8 FLAG_FIN = 0x01;

constexpr u32 GSO_TCP_ECN = 0x4;
constexpr u64 FEAT_GSO_ROBUST = u64(GSO_UNTRUSTED) << 16;
constexpr u64 FEAT_FRAGLIST = 0x40;

unsigned th_doff(const u8* th) { return (th[12] >> 4) * 4u; }
u32 th_seq(const u8* th) { return get_unaligned_be32(th + 4); }
void th_set_seq(u8* th, u32 seq) { put_unaligned_be32(seq, th + 4); }
u16 th_check(const u8* th) { return get_unaligned_be16(th + TCP_CHECK_AT); }
void th_set_check(u8* th, u16 c) { put_unaligned_be16(c, th + TCP_CHECK_AT); }
u32 th_flag_word(const u8* th) { return get_unaligned_be32(th + 12); }

// The device segments the packet itself: its features (with the robust bit) cover the GSO
// type, and a fragment list only when it handles them.
bool device_segments(const skbuff* skb, u64 features)
{
    u64 need = u64(skb_shinfo(skb)->gso_type) << 16;
    features |= FEAT_GSO_ROBUST;
    if ((need & ~features) != 0)
        return false;
    return !skb_has_frag_chain(skb) || (features & FEAT_FRAGLIST);
}

// A segment's checksum field holds the folded pseudo-header sum `check`: either left to the
// device (the GSO block's partial sum follows it) or completed here over the segment.
void finish_checksum(skbuff* seg, u8* th, u16 check)
{
    th_set_check(th, check);
    if (seg->hdr.ip_summed == CSUM_PARTIAL) {
        if (!seg->hdr.remote_csum) {
            skb_gso_cb(seg)->csum = u16(~check);
            skb_gso_cb(seg)->csum_start = u16(th - seg->head);
        }
        return;
    }
    int off = int(th - seg->data);
    th_set_check(th, 0);
    th_set_check(th, csum_fold(skb_checksum(seg, off, int(seg->len) - off, check)));
}

}  // namespace

skbuff* tcp_gso_split(skbuff* skb, u64 features)
{
    if (!pskb_may_pull(skb, TCP_HDR_MIN))
        return ERR_PTR<skbuff>(-EINVAL);
    unsigned thlen = th_doff(skb->data);
    if (thlen < TCP_HDR_MIN || !pskb_may_pull(skb, thlen))
        return ERR_PTR<skbuff>(-EINVAL);

    u32 oldlen = u16(~skb->len);
    skb_pull(skb, thlen);
    unsigned mss = skb_shinfo(skb)->gso_size;
    if (skb->len <= mss)
        return ERR_PTR<skbuff>(-EINVAL);

    if (device_segments(skb, features)) {
        // The count may come from an untrusted source: the device gets our own.
        skb_shinfo(skb)->gso_segs = u16((skb->len + mss - 1) / mss);
        return nullptr;
    }

    bool copy_owner = skb->destructor == tcp_tx_buf_free;
    u8 ooo = skb->hdr.queue_switch_ok;
    skb->hdr.queue_switch_ok = 0;

    skbuff* segs = skb_segment(skb, features);
    if (IS_ERR_OR_NULL(segs))
        return segs;
    segs->hdr.queue_switch_ok = ooo;
    if (skb_is_gso(segs))
        mss *= skb_shinfo(segs)->gso_segs;

    u32 delta = oldlen + thlen + mss;
    u8* th = skb_transport_header(segs);
    u32 seq = th_seq(th);
    u16 newcheck = u16(~csum_fold(csum_add(th_check(th), delta)));

    if (skb_shinfo(skb)->txflags & TXF_SW_TSTAMP) {
        u32 key = skb_shinfo(skb)->ts_key;
        u32 start = seq;
        for (skbuff* s = segs; s; s = s->next, start += mss) {
            if (s->next && s32(key - (start + mss)) >= 0)
                continue;
            skb_shinfo(s)->txflags |= TXF_SW_TSTAMP;
            skb_shinfo(s)->ts_key = key;
            break;
        }
    }

    long sum_truesize = 0;
    skbuff* seg = segs;
    while (seg->next) {
        th[13] &= u8(~(FLAG_FIN | FLAG_PSH));
        finish_checksum(seg, th, newcheck);
        seq += mss;
        if (copy_owner) {
            seg->destructor = skb->destructor;
            seg->sk = skb->sk;
            sum_truesize += long(seg->true_size);
        }
        seg = seg->next;
        th = skb_transport_header(seg);
        th_set_seq(th, seq);
        th[13] &= u8(~FLAG_CWR);
    }

    if (copy_owner) {
        // The GSO packet is freed without calling TCP back; the last segment does that.
        sock* sk = skb->sk;
        void (*dtor)(skbuff*) = skb->destructor;
        skb->sk = seg->sk;
        skb->destructor = seg->destructor;
        seg->sk = sk;
        seg->destructor = dtor;
        sum_truesize += long(seg->true_size);
        long change = sum_truesize - long(skb->true_size);
        if (change >= 0)
            refcount_add(unsigned(change), &sk->sk_wmem_alloc);
        else
            WARN_ON_ONCE(refcount_sub_and_test(unsigned(-change), &sk->sk_wmem_alloc));
    }

    u32 last_len = u32(seg->tail - th) + seg->paged_len;
    delta = oldlen + last_len;
    finish_checksum(seg, th, u16(~csum_fold(csum_add(th_check(th), delta))));
    return segs;
}
EXPORT_SYMBOL(tcp_gso_split);

u16 ipv4_l4_pseudo_check(const skbuff* skb, unsigned len, u8 proto, u32 sum)
{
    const ipv4_hdr* iph = ip_hdr(skb);
    return csum_fold(udp_pseudo_sum(iph->saddr, iph->daddr, len, proto, sum));
}

skbuff* tcp_gso_prepare_split(skbuff* skb, u64 features, l4_pseudo_check_fn check)
{
    if (!pskb_may_pull(skb, TCP_HDR_MIN))
        return ERR_PTR<skbuff>(-EINVAL);
    if (skb->hdr.ip_summed != CSUM_PARTIAL) {
        u8* th = skb->data;
        skb->hdr.ip_summed = CSUM_PARTIAL;
        th_set_check(th, u16(~check(skb, skb->len, IPPROTO_TCP_NR, 0)));
        skb->hdr.csum_from = u16(th - skb->head);
        skb->hdr.csum_at = TCP_CHECK_AT;
    }
    return tcp_gso_split(skb, features);
}

skbuff* tcp4_gso_split(skbuff* skb, u64 features)
{
    if (!(skb_shinfo(skb)->gso_type & GSO_TCPV4))
        return ERR_PTR<skbuff>(-EINVAL);
    return tcp_gso_prepare_split(skb, features, ipv4_l4_pseudo_check);
}

skbuff* tcp_gro_merge(list_head* held, skbuff* skb)
{
    gro_control_block* cb = gro_cb(skb);
    unsigned off = unsigned(skb_gro_offset(skb));
    unsigned mss = 1;
    skbuff* p = nullptr;
    u32 flush = 1;
    u32 flags;
    unsigned len;

    auto* th = static_cast<u8*>(skb_gro_header(skb, TCP_HDR_MIN));
    if (!th)
        goto out;
    {
        unsigned thlen = th_doff(th);
        if (thlen < TCP_HDR_MIN)
            goto out;
        th = static_cast<u8*>(skb_gro_header(skb, thlen));
        if (!th)
            goto out;
        skb_gro_pull(skb, thlen);
        len = skb_gro_len(skb);
        flags = th_flag_word(th);

        for (list_head* l = held->next; l != held; l = l->next) {
            skbuff* q = skb_of_list_link(l);
            if (!gro_cb(q)->same_flow)
                continue;
            const u8* th2 = q->data + off;
            if (get_unaligned_be32(th2) != get_unaligned_be32(th)) {
                gro_cb(q)->same_flow = 0;
                continue;
            }
            p = q;
            break;
        }

        if (p) {
            u8* th2 = p->data + off;
            flush = gro_cb(p)->flush;
            flush |= flags & WORD_CWR;
            flush |= (flags ^ th_flag_word(th2)) & ~(WORD_CWR | WORD_FIN | WORD_PSH);
            flush |= get_unaligned_be32(th + 8) ^ get_unaligned_be32(th2 + 8);
            for (unsigned i = TCP_HDR_MIN; i < thlen; i += 4)
                flush |= get_unaligned_be32(th + i) ^ get_unaligned_be32(th2 + i);

            gro_control_block* pcb = gro_cb(p);
            if (pcb->flush_id == 1 && pcb->count == 1 && pcb->id_atomic)
                pcb->id_atomic = 0;
            else
                flush |= pcb->flush_id;
            mss = skb_shinfo(p)->gso_size;
            flush |= (len - 1) >= mss;
            flush |= (th_seq(th2) + skb_gro_len(p)) ^ th_seq(th);

            if (!flush && skb_gro_receive(p, skb) == 0)
                th2[13] |= th[13] & (FLAG_FIN | FLAG_PSH);
            else
                mss = 1;
        }
        flush = len < mss;
        flush |= flags & (WORD_URG | WORD_PSH | WORD_RST | WORD_SYN | WORD_FIN);
    }
out:
    if (flush)
        cb->flush = 1;
    if (p && (!cb->same_flow || flush))
        return p;
    return nullptr;
}
EXPORT_SYMBOL(tcp_gro_merge);

skbuff* tcp_gro_receive_checked(list_head* held, skbuff* skb, l4_pseudo_check_fn check)
{
    gro_control_block* cb = gro_cb(skb);
    if (!cb->flush && skb->hdr.ip_summed != CSUM_UNNECESSARY) {
        u32 sum = skb->hdr.ip_summed == CSUM_COMPLETE && cb->csum_valid
                      ? cb->csum
                      : skb_checksum(skb, skb_gro_offset(skb), int(skb_gro_len(skb)), 0);
        if (check(skb, skb_gro_len(skb), IPPROTO_TCP_NR, sum) != 0) {
            cb->flush = 1;
            return nullptr;
        }
    }
    return tcp_gro_merge(held, skb);
}

skbuff* tcp4_gro_merge(list_head* held, skbuff* skb)
{
    return tcp_gro_receive_checked(held, skb, ipv4_l4_pseudo_check);
}

int tcp_gro_complete(skbuff* skb)
{
    u8* th = skb_transport_header(skb);
    skb->hdr.csum_from = u16(th - skb->head);
    skb->hdr.csum_at = TCP_CHECK_AT;
    skb->hdr.ip_summed = CSUM_PARTIAL;
    skb_shinfo(skb)->gso_segs = gro_cb(skb)->count;
    if (th[13] & FLAG_CWR)
        skb_shinfo(skb)->gso_type |= GSO_TCP_ECN;
    if (skb->hdr.encapsulated)
        skb->hdr.inner_trans_off = skb->hdr.trans_off;
    return 0;
}
EXPORT_SYMBOL(tcp_gro_complete);

int tcp_gro_complete_checked(skbuff* skb, int thoff, l4_pseudo_check_fn check, u32 gso_type)
{
    skb_set_transport_header(skb, thoff);
    th_set_check(skb_transport_header(skb), u16(~check(skb, skb->len - unsigned(thoff), IPPROTO_TCP_NR, 0)));
    skb_shinfo(skb)->gso_type |= gso_type;
    return tcp_gro_complete(skb);
}

int tcp4_gro_finish(skbuff* skb, int thoff)
{
    if (gro_cb(skb)->id_atomic)
        skb_shinfo(skb)->gso_type |= GSO_FIXED_ID;
    return tcp_gro_complete_checked(skb, thoff, ipv4_l4_pseudo_check, GSO_TCPV4);
}

const inet_offload tcpv4_offload = {
    .gso_segment = tcp4_gso_split,
    .gro_receive = tcp4_gro_merge,
    .gro_complete = tcp4_gro_finish,
    .flags = 0,
};

int tcpv4_offload_init()
{
    return inet_add_offload(&tcpv4_offload, IPPROTO_TCP_NR);
}

}  // namespace varnu
