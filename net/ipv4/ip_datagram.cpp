// Building IPv4 datagrams from user data. Appending copies the caller's bytes into a queue of
// packets, each sized so that it leaves as exactly one fragment (8-byte aligned data with room
// for the header in front, the first also carrying the transport header); building chains the
// queue onto its first packet as a fragment list, writes the header and hands the packet to the
// output path, where an oversize datagram takes the fragment-list path without copying.
//
// The socket's cork holds what is fixed for one datagram while it is collected (route, options,
// MTU, TTL, TOS, ...). Called with the socket locked, or for the control socket of stateless
// replies in softirq context by one CPU at a time. The write-allocation charge of one call is
// gathered locally and applied once.
#include <net/dst.h>
#include <net/errqueue.h>
#include <net/icmp.h>
#include <net/inet_sock.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/ip_datagram.h>
#include <net/ip_output.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/scm.h>
#include <net/sock.h>
#include <uapi/varnu/in.h>
#include <uapi/varnu/in_route.h>
#include <uapi/varnu/socket.h>
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/iov_iter.h>
#include <varnu/mm_types.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/sched.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include "ip_out_private.h"

namespace varnu {

namespace {

constexpr unsigned MSG_PROBE_FLAG = 0x10;
constexpr unsigned MSG_CONFIRM_FLAG = 0x800;
constexpr int IP_MIN_MTU = 68;
constexpr int IP_MAX_DATAGRAM = 0xffff;
// A large linear packet keeps only this much in its head; the rest goes to pages.
constexpr unsigned PAGED_HEAD_LEN = 176;
constexpr unsigned LARGE_LINEAR_LIMIT = 16128;
constexpr u8 TX_STAMP_SOFTWARE = 0x02;
constexpr u8 TX_STAMP_SCHED = 0x40;
constexpr u16 STAMP_OPT_ID = 0x80;
constexpr u8 TX_WIFI_STATUS = 0x10;

// The link-layer room a device wants in front of its packets, in 16-byte steps.
unsigned ll_reserved_space(const net_device* dev)
{
    return ((dev->hard_header_len + dev->extra_headroom) & ~15u) + 16;
}

// Whether the host may fragment the datagram whatever DF says.
bool sk_may_ignore_df(const sock* sk)
{
    u8 mode = inet_sk(sk)->pmtu_mode;
    return mode < IP_PMTUDISC_DO || mode == IP_PMTUDISC_OMIT;
}

unsigned cork_mtu(const ip_cork* cork) { return cork->seg_size ? IP_MAX_DATAGRAM : cork->path_mtu; }

unsigned cork_optlen(const ip_cork* cork)
{
    return (cork->cork_flags & IP_CORK_HAS_OPTIONS) ? cork->options->optlen : 0;
}

// Adds `sum` of a copy that landed `odd` bytes into the packet's checksummed data.
void skb_add_csum(skbuff* skb, u32 sum, int odd)
{
    skb->hdr.csum = csum_block_add_copy(skb->hdr.csum, sum, size_t(odd));
}

void ip_cork_release(ip_cork* cork)
{
    cork->cork_flags &= ~IP_CORK_HAS_OPTIONS;
    if (cork->options) {
        kfree(cork->options);
        cork->options = nullptr;
    }
    if (cork->route) {
        dst_release(cork->route);
        cork->route = nullptr;
    }
}

// The cork's own copy of the send's IP options. Out of line: most sends have none.
__noinline int ip_cork_copy_options(sock* sk, ip_cork* cork, const ip_tx_params* params)
{
    const ipv4_options* opt = params->options;
    if (!cork->options) {
        cork->options = static_cast<ipv4_options*>(kmalloc(sizeof(ipv4_options_room), sk->sk_allocation));
        if (!cork->options)
            return -ENOBUFS;
    }
    memcpy(cork->options, opt, sizeof(ipv4_options) + opt->optlen);
    cork->cork_flags |= IP_CORK_HAS_OPTIONS;
    cork->opt_addr = params->opt_addr;
    return 0;
}

// In line in both callers: the one-shot build then pays no call for it.
template <path_mtu_read R>
__always_inline int ip_cork_setup(sock* sk, ip_cork* cork, ip_tx_params* params, ipv4_route** route_slot)
{
    ipv4_route* rt = *route_slot;
    if (!rt)
        return -EFAULT;
    if (params->options) {
        int err = ip_cork_copy_options(sk, cork, params);
        if (err)
            return err;
    }
    unsigned mtu;
    if (inet_sk(sk)->pmtu_mode > IP_PMTUDISC_DO)
        mtu = rt->dst.netdev->mtu;
    else if constexpr (R == path_mtu_read::in_line)
        mtu = route_path_mtu<R>(&rt->dst);
    else
        mtu = rt->dst.family_ops->path_mtu(&rt->dst);
    if (mtu < unsigned(IP_MIN_MTU))
        return -ENETUNREACH;
    cork->path_mtu = mtu;
    cork->seg_size = params->seg_size;
    cork->route = &rt->dst;
    *route_slot = nullptr;  // the cork owns the reference now
    cork->queued_len = 0;
    cork->ttl = params->ttl;
    cork->tos = params->tos;
    cork->priority = params->priority;
    cork->mark = params->mark;
    cork->tx_time = params->tx_time;
    cork->stamp_flags = 0;
    __sock_tx_timestamp(params->stamp_request, &cork->stamp_flags);
    if (sock_flag(sk, SOCK_WIFI_STATUS))
        cork->stamp_flags |= TX_WIFI_STATUS;
    return 0;
}

// The local error every oversize datagram reports, with the MTU less the options.
__noinline int datagram_too_big(sock* sk, ipv4_flow* fl, unsigned mtu, unsigned optlen)
{
    ip_queue_local_error(sk, EMSGSIZE, fl->daddr, inet_sk(sk)->sk.sk_dport, mtu - optlen);
    return -EMSGSIZE;
}

struct append_geometry {
    int mtu;
    int fraghdr;
    int maxfraglen;
    int maxnonfrag;
};

append_geometry geometry_of(const sock* sk, const ip_cork* cork)
{
    append_geometry g;
    g.mtu = int(cork_mtu(cork));
    g.fraghdr = int(sizeof(ipv4_hdr) + cork_optlen(cork));
    g.maxfraglen = ((g.mtu - g.fraghdr) & ~7) + g.fraghdr;
    g.maxnonfrag = sk_may_ignore_df(sk) ? IP_MAX_DATAGRAM : g.mtu;
    return g;
}

// Moves the bytes of `prev` beyond the last 8-byte boundary to `to` (the new packet's data
// after its headers), with their checksum.
void move_fraggap(skbuff* prev, int maxfraglen, u8* to, int fraggap, skbuff* skb)
{
    skb->hdr.csum = skb_copy_and_csum_bits(prev, maxfraglen, to, fraggap, 0);
    prev->hdr.csum = csum_add(prev->hdr.csum, ~skb->hdr.csum);  // subtracting is adding the complement
    pskb_trim(prev, unsigned(maxfraglen));
}

// The shape of an append of `length` bytes (`first`: to an empty queue), or the error of a
// datagram too big to send.
__always_inline int append_shape_of(sock* sk, ipv4_flow* fl, const ip_cork* cork, int length, int transhdrlen,
                                    unsigned flags, bool first, datagram_append_shape* shape)
{
    const net_device* dev = cork->route->netdev;
    append_geometry g = geometry_of(sk, cork);
    if (cork->queued_len + length > g.maxnonfrag - g.fraghdr)
        return datagram_too_big(sk, fl, unsigned(g.mtu), cork_optlen(cork));
    *shape = {};
    shape->mtu = g.mtu;
    shape->fraghdr = g.fraghdr;
    shape->maxfraglen = g.maxfraglen;
    shape->exthdr = first ? cork->route->header_room : 0;
    shape->csum_partial = transhdrlen && length + g.fraghdr <= g.mtu &&
                          (dev->features & (DEV_FEAT_IP_CSUM | DEV_FEAT_HW_CSUM)) &&
                          (!(flags & MSG_MORE) || cork->seg_size) && !shape->exthdr;
    return 0;
}

int ip_append_to_queue(sock* sk, ipv4_flow* fl, skb_list* queue, ip_cork* cork, sk_page_frag* pfrag,
                       ip_getfrag_fn getfrag, void* source, int length, int transhdrlen, unsigned flags)
{
    datagram_append_shape shape;
    int err = append_shape_of(sk, fl, cork, length, transhdrlen, flags, skb_list_empty(queue), &shape);
    if (err)
        return err;
    err = datagram_append_to_queue(sk, queue, cork, pfrag, getfrag, source, length, transhdrlen, flags, &shape);
    if (err)
        ip_count(sock_net(sk), IP_CNT_OUT_DISCARDS);
    return err;
}

// Whether an append to `queue` is one whole datagram in one linear packet: nothing queued
// before, no more data to follow, no zero copy, no send segmentation, and all of it within
// the MTU in a head that is not large enough for its data to go to pages.
bool append_is_single(const skb_list* queue, const ip_cork* cork, int length, unsigned flags,
                      const datagram_append_shape* shape)
{
    return skb_list_empty(queue) && datagram_fits_single(cork, length, flags, shape);
}

}  // namespace

bool datagram_fits_single(const ip_cork* cork, int length, unsigned flags, const datagram_append_shape* shape)
{
    if ((flags & (MSG_MORE | MSG_ZEROCOPY)) || cork->seg_size || length <= 0 ||
        length > shape->mtu - shape->fraghdr)
        return false;
    const dst* rt = cork->route;
    const net_device* dev = rt->netdev;
    int extra = int(ll_reserved_space(dev)) + 15 + shape->exthdr + shape->frag_extra + rt->trailer_room;
    return unsigned(length + shape->fraghdr + extra) < LARGE_LINEAR_LIMIT || !(dev->features & DEV_FEAT_SG);
}

namespace {

// ip_generic_getfrag's body: the copy of a message's next bytes, summed unless the packet's
// sum is left to the device.
__always_inline int generic_getfrag_inline(void* message, char* to, int length, int odd, skbuff* skb)
{
    iov_iter* from = &static_cast<msg_header*>(message)->msg_iter;
    if (skb->hdr.ip_summed == CSUM_PARTIAL)
        return _copy_from_iter_full(to, size_t(length), from) ? 0 : -EFAULT;
    u32 sum = 0;
    if (!csum_and_copy_from_iter_full(to, size_t(length), &sum, from))
        return -EFAULT;
    skb_add_csum(skb, sum, odd);
    return 0;
}

// The body of datagram_build_single, in line in the IPv4 one-shot build (whose frame it
// then shares).
__always_inline skbuff* build_single_inline(sock* sk, ip_cork* cork, ip_getfrag_fn getfrag, void* source,
                                            int length, int transhdrlen, unsigned flags,
                                            const datagram_append_shape* shape, int* errp)
{
    dst* rt = cork->route;
    int hh = int(ll_reserved_space(rt->netdev));
    int exthdr = shape->exthdr;
    int fraghdr = shape->fraghdr;
    int err = 0;
    u32 tskey = 0;
    if ((cork->stamp_flags & (TX_STAMP_SOFTWARE | TX_STAMP_SCHED)) && (sk->sk_tsflags & STAMP_OPT_ID))
        tskey = sk->sk_tskey++;
    cork->queued_len += length;

    int fraglen = length + fraghdr;
    int alloclen = fraglen + hh + 15 + exthdr + shape->frag_extra + rt->trailer_room;
    skbuff* nskb;
    if (transhdrlen) {
        nskb = sock_alloc_send_skb(sk, unsigned(alloclen), (flags & MSG_DONTWAIT) != 0, &err);
    } else {
        nskb = nullptr;
        if (int(refcount_read(&sk->sk_wmem_alloc)) <= 2 * sk->sk_sndbuf)
            nskb = alloc_skb(unsigned(alloclen), sk->sk_allocation);
        if (!nskb)
            err = -ENOBUFS;
    }
    if (!nskb)
        goto error;
    nskb->hdr.ip_summed = u8(shape->csum_partial ? CSUM_PARTIAL : CSUM_NONE);
    nskb->hdr.csum = 0;
    if (shape->protocol)
        nskb->hdr.proto = cpu_to_be16(shape->protocol);
    skb_reserve_room(nskb, unsigned(hh + shape->frag_extra));
    {
        // skb_put's steps: a new linear buffer of alloclen bytes, past the reserve, has room
        // for these by construction.
        u8* data = nskb->tail;
        nskb->tail += fraglen + exthdr;
        nskb->len += unsigned(fraglen + exthdr);
        skb_set_network_header(nskb, exthdr);
        nskb->hdr.trans_off = u16(nskb->hdr.net_off + fraghdr + shape->trans_skip);
        data += fraghdr + exthdr;
        int copy = length - transhdrlen;
        char* to = reinterpret_cast<char*>(data + transhdrlen);
        // The plain copy of a message (UDP's, a raw socket's) in line; any other source
        // through its own function.
        if (copy > 0 && (getfrag == ip_generic_getfrag ? generic_getfrag_inline(source, to, copy, 0, nskb)
                                                       : getfrag(source, to, 0, copy, 0, nskb)) < 0) {
            err = -EFAULT;
            kfree_skb(nskb);
            goto error;
        }
    }
    skb_shinfo(nskb)->txflags = cork->stamp_flags;
    cork->stamp_flags = 0;
    skb_shinfo(nskb)->ts_key = tskey;
    if (flags & MSG_CONFIRM_FLAG)
        nskb->hdr.neigh_confirm = 1;
    if (!nskb->destructor) {
        nskb->sk = sk;
        nskb->destructor = sock_wfree;
        refcount_add(nskb->true_size, &sk->sk_wmem_alloc);
    }
    return nskb;

error:
    cork->queued_len -= length;
    *errp = err;
    return nullptr;
}

}  // namespace

skbuff* datagram_build_single(sock* sk, ip_cork* cork, ip_getfrag_fn getfrag, void* source, int length,
                              int transhdrlen, unsigned flags, const datagram_append_shape* shape, int* errp)
{
    return build_single_inline(sk, cork, getfrag, source, length, transhdrlen, flags, shape, errp);
}

namespace {

// The single packet of append_is_single: what the general loop below does in its one pass.
int append_single(sock* sk, skb_list* queue, ip_cork* cork, ip_getfrag_fn getfrag, void* source, int length,
                  int transhdrlen, unsigned flags, const datagram_append_shape* shape)
{
    int err = 0;
    skbuff* skb = datagram_build_single(sk, cork, getfrag, source, length, transhdrlen, flags, shape, &err);
    if (!skb)
        return err;
    skb_queue_tail(queue, skb);
    return 0;
}

// Any append: packets filled up to the fragment boundaries, pages for large or segmented
// sends, zero copy. Out of line, so that the single packet's path keeps a small frame.
__noinline int append_general(sock* sk, skb_list* queue, ip_cork* cork, sk_page_frag* pfrag, ip_getfrag_fn getfrag,
                              void* source, int length, int transhdrlen, unsigned flags,
                              const datagram_append_shape* shape)
{
    dst* rt = cork->route;
    net_device* dev = rt->netdev;
    skbuff* skb = skb_list_last(queue);
    int exthdr = shape->exthdr;
    bool paged = cork->seg_size != 0;
    int mtu = shape->mtu, fraghdr = shape->fraghdr, maxfraglen = shape->maxfraglen;
    int hh = int(ll_reserved_space(dev));
    bool sg = dev->features & DEV_FEAT_SG;
    int offset = 0;
    int err = 0;
    int wmem_pending = 0;
    u32 tskey = 0;
    bool want_key = (cork->stamp_flags & (TX_STAMP_SOFTWARE | TX_STAMP_SCHED)) && (sk->sk_tsflags & STAMP_OPT_ID);
    if (want_key)
        tskey = sk->sk_tskey++;

    unsigned csummode = shape->csum_partial ? CSUM_PARTIAL : CSUM_NONE;

    // Zero copy: this call's bytes are counted in a notification record (the last packet's,
    // extended, when it has one). Only a device that gathers and sums the packet itself can
    // send straight from the user's pages; otherwise the data is copied and the completion
    // says so.
    zerocopy_record* uarg = nullptr;
    bool own_uref = false;  // this call holds the reference a new record came with
    bool zero_copy = false;
    if ((flags & MSG_ZEROCOPY) && length && sock_flag(sk, SOCK_ZEROCOPY)) {
        auto* held = skb ? static_cast<zerocopy_record*>(skb_shinfo(skb)->zc_arg) : nullptr;
        uarg = sock_zerocopy_realloc(sk, size_t(length), held);
        if (!uarg)
            return -ENOBUFS;
        own_uref = uarg != held;
        if (sg && csummode == CSUM_PARTIAL) {
            paged = true;
            zero_copy = true;
        } else {
            uarg->zc_really_zero = 0;
            if (skb)
                skb_zc_attach(skb, uarg);
        }
    }

    cork->queued_len += length;
    while (length > 0) {
        int copy = 0;
        if (skb) {
            copy = mtu - int(skb->len);
            if (copy < length || shape->all_frag)
                copy = maxfraglen - int(skb->len);
        }
        if (copy <= 0) {
            // A new packet: the one before ends on an 8-byte boundary.
            int fraggap = skb ? int(skb->len) - maxfraglen : 0;
            if (fraggap < 0)
                fraggap = 0;
            int datalen = length + fraggap;
            if (datalen > mtu - fraghdr)
                datalen = maxfraglen - fraghdr;
            int fraglen = datalen + fraghdr;
            int extra = hh + 15 + exthdr + shape->frag_extra;
            if (datalen == length + fraggap)
                extra += rt->trailer_room;
            int alloclen, pagedlen = 0;
            if ((flags & MSG_MORE) && !sg)
                alloclen = mtu;
            else if (!paged && (unsigned(fraglen + extra) < LARGE_LINEAR_LIMIT || !sg))
                alloclen = fraglen;
            else {
                alloclen = fraglen < int(PAGED_HEAD_LEN) ? fraglen : int(PAGED_HEAD_LEN);
                pagedlen = fraglen - alloclen;
            }
            alloclen += extra;
            // Data that cannot follow in the head goes to pages; copy only what the head holds.
            skbuff* nskb;
            if (transhdrlen) {
                nskb = sock_alloc_send_skb(sk, unsigned(alloclen), (flags & MSG_DONTWAIT) != 0, &err);
            } else {
                nskb = nullptr;
                if (int(refcount_read(&sk->sk_wmem_alloc)) + wmem_pending <= 2 * sk->sk_sndbuf)
                    nskb = alloc_skb(unsigned(alloclen), sk->sk_allocation);
                if (!nskb)
                    err = -ENOBUFS;
            }
            if (!nskb)
                goto error;
            nskb->hdr.ip_summed = u8(csummode);
            nskb->hdr.csum = 0;
            if (shape->protocol)
                nskb->hdr.proto = cpu_to_be16(shape->protocol);
            skb_reserve_room(nskb, unsigned(hh + shape->frag_extra));
            u8* data = skb_put(nskb, unsigned(fraglen + exthdr - pagedlen));
            skb_set_network_header(nskb, exthdr);
            nskb->hdr.trans_off = u16(nskb->hdr.net_off + fraghdr + (transhdrlen ? shape->trans_skip : 0));
            data += fraghdr + exthdr;
            if (fraggap > 0)
                move_fraggap(skb, maxfraglen, data + transhdrlen, fraggap, nskb);
            copy = datalen - transhdrlen - fraggap - pagedlen;
            if (copy > 0 && getfrag(source, reinterpret_cast<char*>(data + transhdrlen + fraggap), offset, copy,
                                    fraggap, nskb) < 0) {
                err = -EFAULT;
                kfree_skb(nskb);
                goto error;
            }
            if (copy < 0)
                copy = 0;
            offset += copy;
            length -= copy + transhdrlen;
            transhdrlen = 0;
            exthdr = 0;
            csummode = CSUM_NONE;
            // Only the first packet carries the transmit timestamp request.
            skb_shinfo(nskb)->txflags = cork->stamp_flags;
            cork->stamp_flags = 0;
            skb_shinfo(nskb)->ts_key = tskey;
            tskey = 0;
            if (uarg)
                skb_zc_attach(nskb, uarg);
            if ((flags & MSG_CONFIRM_FLAG) && skb_list_empty(queue))
                nskb->hdr.neigh_confirm = 1;
            if (!nskb->destructor) {
                nskb->sk = sk;
                nskb->destructor = sock_wfree;
                wmem_pending += int(nskb->true_size);
            }
            skb_queue_tail(queue, nskb);
            skb = nskb;
            continue;
        }
        if (copy > length)
            copy = length;
        if (zero_copy) {
            err = skb_zerocopy_iter_dgram(skb, static_cast<msg_header*>(source), copy);
            if (err < 0)
                goto error;
        } else if (!sg && skb_tailroom(skb) >= unsigned(copy)) {
            unsigned off = skb->len;
            if (getfrag(source, reinterpret_cast<char*>(skb_put(skb, unsigned(copy))), offset, copy, int(off), skb) <
                0) {
                skb_trim(skb, off);
                err = -EFAULT;
                goto error;
            }
        } else {
            if (!sk_page_frag_refill(sk, pfrag)) {
                err = -ENOMEM;
                goto error;
            }
            skbuff_shared_info* sh = skb_shinfo(skb);
            int i = sh->nr_frags;
            bool continues = i > 0 && sh->frags[i - 1].frag_page == pfrag->frag_page &&
                             sh->frags[i - 1].frag_off + sh->frags[i - 1].frag_size == pfrag->offset;
            if (!continues) {
                if (i == int(MAX_FRAGS)) {
                    err = -EMSGSIZE;
                    goto error;
                }
                sh->frags[i] = {pfrag->frag_page, 0, pfrag->offset};
                sh->nr_frags = u8(i + 1);
                get_page(pfrag->frag_page);
                i++;
            }
            int room = int(pfrag->size) - int(pfrag->offset);
            if (copy > room)
                copy = room;
            char* to = static_cast<char*>(page_address(pfrag->frag_page)) + pfrag->offset;
            if (getfrag(source, to, offset, copy, int(skb->len), skb) < 0) {
                err = -EFAULT;
                goto error;
            }
            pfrag->offset = u16(pfrag->offset + copy);
            sh->frags[i - 1].frag_size += unsigned(copy);
            skb->len += unsigned(copy);
            skb->paged_len += unsigned(copy);
            skb->true_size += unsigned(copy);
            wmem_pending += copy;
        }
        offset += copy;
        length -= copy;
    }
    if (wmem_pending)
        refcount_add(unsigned(wmem_pending), &sk->sk_wmem_alloc);
    // The packets hold the record now.
    if (own_uref)
        sock_zerocopy_put(uarg);
    return 0;

error:
    // The notification of this call is taken back.
    sock_zerocopy_put_abort(uarg, own_uref);
    cork->queued_len -= length;
    if (wmem_pending)
        refcount_add(unsigned(wmem_pending), &sk->sk_wmem_alloc);
    return err;
}

}  // namespace

int datagram_append_to_queue(sock* sk, skb_list* queue, ip_cork* cork, sk_page_frag* pfrag, ip_getfrag_fn getfrag,
                             void* source, int length, int transhdrlen, unsigned flags,
                             const datagram_append_shape* shape)
{
    if (append_is_single(queue, cork, length, flags, shape))
        return append_single(sk, queue, cork, getfrag, source, length, transhdrlen, flags, shape);
    return append_general(sk, queue, cork, pfrag, getfrag, source, length, transhdrlen, flags, shape);
}

namespace {

void ip_cork_flush_queue(skb_list* queue, ip_cork* cork)
{
    while (skbuff* skb = skb_dequeue_tail(queue))
        kfree_skb(skb);
    ip_cork_release(cork);
}

}  // namespace

int ip_generic_getfrag(void* message, char* to, int, int length, int odd, skbuff* skb)
{
    // The offset goes unused: the iterator remembers where it is.
    return generic_getfrag_inline(message, to, length, odd, skb);
}

u32 datagram_frag_chain_csum(const skbuff* skb, u32 sum)
{
    for (const skbuff* frag = skb_shinfo(skb)->frag_chain; frag; frag = frag->next)
        sum = csum_add(sum, frag->hdr.csum);
    return sum;
}

int ip_reply_copy_bits(void* data, char* to, int offset, int length, int odd, skbuff* skb)
{
    u32 sum = csum_partial_copy_generic(static_cast<const u8*>(data) + offset, to, size_t(length), 0, nullptr,
                                        nullptr);
    skb_add_csum(skb, sum, odd);
    return 0;
}

int ip_append_datagram(sock* sk, ipv4_flow* fl, ip_getfrag_fn getfrag, void* source, int length,
                       int transhdrlen, ip_tx_params* params, ipv4_route** route_slot, unsigned flags)
{
    if (flags & MSG_PROBE_FLAG)
        return 0;
    return ip_append_datagram_cork(sk, fl, getfrag, source, length, transhdrlen, params, route_slot, flags);
}

int ip_append_datagram_cork(sock* sk, ipv4_flow* fl, ip_getfrag_fn getfrag, void* source, int length,
                            int transhdrlen, ip_tx_params* params, ipv4_route** route_slot, unsigned flags)
{
    inet_sock* inet = inet_sk(sk);
    if (skb_list_empty(&sk->sk_write_queue)) {
        int err = ip_cork_setup<path_mtu_read::by_family>(sk, &inet->cork.base, params, route_slot);
        if (err)
            return err;
    } else {
        transhdrlen = 0;  // the datagram already has its transport header
    }
    return ip_append_to_queue(sk, fl, &sk->sk_write_queue, &inet->cork.base, &sk->sk_frag, getfrag, source,
                              length, transhdrlen, flags);
}

int ip_append_page_frag(sock* sk, ipv4_flow* fl, page* pg, int offset, size_t size, int flags)
{
    inet_sock* inet = inet_sk(sk);
    if (inet_test_flag(sk, inet_flag::header_included))
        return -EPERM;
    if (unsigned(flags) & MSG_PROBE_FLAG)
        return 0;
    if (skb_list_empty(&sk->sk_write_queue))
        return -EINVAL;
    ip_cork* cork = &inet->cork.base;
    ipv4_route* rt = route_of(cork->route);
    net_device* dev = rt->dst.netdev;
    if (!(dev->features & DEV_FEAT_SG))
        return -EOPNOTSUPP;
    append_geometry g = geometry_of(sk, cork);
    if (cork->queued_len + int(size) > g.maxnonfrag - g.fraghdr)
        return datagram_too_big(sk, fl, unsigned(g.mtu), cork_optlen(cork));
    skbuff* skb = sk->sk_write_queue.prev;
    int hh = int(ll_reserved_space(dev));
    cork->queued_len += int(size);
    int err = 0;
    while (size > 0) {
        int len = g.mtu - int(skb->len);
        if (len < int(size))
            len = g.maxfraglen - int(skb->len);
        if (len <= 0) {
            int fraggap = int(skb->len) - g.maxfraglen;
            if (fraggap < 0)
                fraggap = 0;
            skbuff* nskb = sock_wmalloc(sk, unsigned(g.fraghdr + hh + fraggap + 15), 1, sk->sk_allocation);
            if (!nskb) {
                err = -ENOBUFS;
                break;
            }
            nskb->hdr.ip_summed = CSUM_NONE;
            nskb->hdr.csum = 0;
            skb_reserve_room(nskb, unsigned(hh));
            u8* data = skb_put(nskb, unsigned(g.fraghdr + fraggap));
            skb_reset_network_header(nskb);
            nskb->hdr.trans_off = u16(nskb->hdr.net_off + g.fraghdr);
            if (fraggap)
                move_fraggap(skb, g.maxfraglen, data + g.fraghdr, fraggap, nskb);
            skb_queue_tail(&sk->sk_write_queue, nskb);
            skb = nskb;
            continue;
        }
        if (len > int(size))
            len = int(size);
        skbuff_shared_info* sh = skb_shinfo(skb);
        int i = sh->nr_frags;
        if (i > 0 && sh->frags[i - 1].frag_page == pg && sh->frags[i - 1].frag_off + sh->frags[i - 1].frag_size ==
                                                             unsigned(offset)) {
            sh->frags[i - 1].frag_size += unsigned(len);
        } else if (i < int(MAX_FRAGS)) {
            get_page(pg);
            sh->frags[i] = {pg, unsigned(len), unsigned(offset)};
            sh->nr_frags = u8(i + 1);
        } else {
            err = -EMSGSIZE;
            break;
        }
        if (skb->hdr.ip_summed == CSUM_NONE) {
            u32 sum = csum_partial(static_cast<u8*>(page_address(pg)) + offset, unsigned(len), 0);
            skb_add_csum(skb, sum, int(skb->len));
        }
        skb->len += unsigned(len);
        skb->paged_len += unsigned(len);
        skb->true_size += unsigned(len);
        refcount_add(unsigned(len), &sk->sk_wmem_alloc);
        offset += len;
        size -= size_t(len);
    }
    if (err) {
        cork->queued_len -= int(size);
        ip_count(sock_net(sk), IP_CNT_OUT_DISCARDS);
    }
    return err;
}

void datagram_join_queue(skbuff* skb, skb_list* queue)
{
    if (skb->data < skb_network_header(skb))
        skb_pull(skb, unsigned(skb_network_offset(skb)));
    // Most datagrams are one packet: nothing is left on the queue to join.
    if (skb_list_empty(queue))
        return;
    skbuff** tail = &skb_shinfo(skb)->frag_chain;
    while (skbuff* tmp = skb_dequeue(queue)) {
        skb_pull(tmp, unsigned(tmp->hdr.trans_off - tmp->hdr.net_off));
        *tail = tmp;
        tail = &tmp->next;
        tmp->next = nullptr;
        skb->len += tmp->len;
        skb->paged_len += tmp->len;
        skb->true_size += tmp->true_size;
        tmp->destructor = nullptr;
        tmp->sk = nullptr;
    }
}

namespace {

// Writes the IPv4 header of `skb`, the whole datagram with its data back at the network
// header, and hands it the cork's route. `within_mtu`: the caller built the datagram in this
// same call within the cork's MTU, which the cork set-up read from this route's path MTU
// whenever discovery is wanted; otherwise (a pending datagram, whose route may have learnt a
// smaller MTU since its first append) the route is asked again.
__always_inline skbuff* finish_packet_inline(sock* sk, ipv4_flow* fl, skbuff* skb, ip_cork* cork, bool within_mtu)
{
    inet_sock* inet = inet_sk(sk);
    net_namespace* ns = sock_net(sk);
    ipv4_route* rt = route_of(cork->route);
    skb->hdr.ignore_df = sk_may_ignore_df(sk);
    u16 df = 0;
    // The other modes never look at the MTU here: it is read only where discovery is wanted.
    if (inet->pmtu_mode == IP_PMTUDISC_DO || inet->pmtu_mode == IP_PMTUDISC_PROBE ||
        (inet->pmtu_mode == IP_PMTUDISC_WANT && !route_mtu_locked(&rt->dst) &&
         (within_mtu || skb->len <= rt->dst.family_ops->path_mtu(&rt->dst))))
        df = IP_DF;
    int ttl;
    if (cork->ttl)
        ttl = cork->ttl;
    else if (rt->route_flags & ROUTE_F_MULTICAST)
        ttl = inet->multicast_ttl;
    else
        ttl = socket_or_route_ttl(sk, &rt->dst);
    ipv4_hdr* iph = reinterpret_cast<ipv4_hdr*>(skb_network_header(skb));
    iph->ver_ihl = 0x45;
    iph->tos = u8(cork->tos != -1 ? cork->tos : inet->tos);
    iph->frag_off = cpu_to_be16(df);
    iph->ttl = u8(ttl);
    iph->protocol = u8(sk->sk_protocol);
    iph->saddr = fl->saddr;
    iph->daddr = fl->daddr;
    iph->check = 0;
    iph->tot_len = cpu_to_be16(u16(skb->len));
    if (sk->sk_daddr) {
        iph->id = cpu_to_be16(inet->ip_id_next);
        inet->ip_id_next++;
    } else if (df && !skb->hdr.ignore_df) {
        iph->id = 0;
    } else {
        iph->id = cpu_to_be16(ip_select_ident_for(ns, fl->daddr, fl->saddr, u8(sk->sk_protocol), 1));
    }
    if (cork->cork_flags & IP_CORK_HAS_OPTIONS) {
        iph->ver_ihl = u8(0x40 | (5 + cork->options->optlen / 4));
        ip_options_write(skb, cork->options, cork->opt_addr, rt, false);
    }
    skb->hdr.priority = cork->tos != -1 ? cork->priority : sk->sk_priority;
    skb->hdr.mark = cork->mark;
    skb->stamp = cork->tx_time;
    skb->dst_ref = reinterpret_cast<unsigned long>(cork->route);  // the cork's reference moves
    cork->route = nullptr;
    if (iph->protocol == IPPROTO_ICMP) {
        const u8* icmp = skb_transport_header(skb);
        icmp_count_out(ns, icmp[0]);
    }
    ip_cork_release(cork);
    return skb;
}

// Out of line for pending datagrams; the one-shot build has the body in line.
skbuff* ip_finish_packet(sock* sk, ipv4_flow* fl, skbuff* skb, ip_cork* cork, bool within_mtu)
{
    return finish_packet_inline(sk, fl, skb, cork, within_mtu);
}

}  // namespace

skbuff* ip_build_pending_packet(sock* sk, ipv4_flow* fl, skb_list* queue, ip_cork* cork)
{
    skbuff* skb = skb_dequeue(queue);
    if (!skb)
        return nullptr;
    datagram_join_queue(skb, queue);
    return ip_finish_packet(sk, fl, skb, cork, false);
}

int ip_push_pending(sock* sk, ipv4_flow* fl)
{
    skbuff* skb = ip_build_pending_packet(sk, fl, &sk->sk_write_queue, &inet_sk(sk)->cork.base);
    if (!skb)
        return 0;
    return ip_send_built_packet(sock_net(sk), skb);
}

void ip_flush_pending(sock* sk) { ip_cork_flush_queue(&sk->sk_write_queue, &inet_sk(sk)->cork.base); }

skbuff* ip_make_datagram(sock* sk, ipv4_flow* fl, ip_getfrag_fn getfrag, void* source, int length,
                         int transhdrlen, ip_tx_params* params, ipv4_route** route_slot, ip_cork* cork,
                         unsigned flags)
{
    if (flags & MSG_PROBE_FLAG)
        return nullptr;
    cork->cork_flags = 0;
    cork->opt_addr = 0;
    cork->options = nullptr;
    int err = ip_cork_setup<path_mtu_read::in_line>(sk, cork, params, route_slot);
    if (err)
        return static_cast<skbuff*>(ERR_PTR(err));
    datagram_append_shape shape;
    err = append_shape_of(sk, fl, cork, length, transhdrlen, flags, true, &shape);
    if (!err && datagram_fits_single(cork, length, flags, &shape)) {
        // Most datagrams are one linear packet: built and finished without a queue between.
        skbuff* skb = build_single_inline(sk, cork, getfrag, source, length, transhdrlen, flags, &shape, &err);
        if (skb) {
            if (skb->data < skb_network_header(skb))
                skb_pull(skb, unsigned(skb_network_offset(skb)));
            return finish_packet_inline(sk, fl, skb, cork, true);
        }
        ip_count(sock_net(sk), IP_CNT_OUT_DISCARDS);
    } else if (!err) {
        skb_list queue;
        skb_list_init(&queue);
        // Built without the socket's lock: its page fragment is the locked sends', so the data
        // pages come from the task's own.
        err = datagram_append_to_queue(sk, &queue, cork, &current->task_frag, getfrag, source, length, transhdrlen,
                                       flags, &shape);
        if (!err)
            return ip_build_pending_packet(sk, fl, &queue, cork);
        ip_count(sock_net(sk), IP_CNT_OUT_DISCARDS);
        ip_cork_flush_queue(&queue, cork);
        return static_cast<skbuff*>(ERR_PTR(err));
    }
    ip_cork_release(cork);
    return static_cast<skbuff*>(ERR_PTR(err));
}

void ip_send_stateless_reply(sock* sk, skbuff* skb, const ipv4_options* sopt, u32 daddr, u32 saddr,
                             const ip_reply_request* req, unsigned length, u64 tx_time)
{
    net_namespace* ns = sock_net(sk);
    ipv4_options_room replyopts;
    if (ip_options_build_echo(ns, &replyopts.opt, skb, sopt))
        return;
    ip_tx_params params{};
    params.tos = -1;
    params.opt_addr = daddr;
    params.tx_time = tx_time;
    if (replyopts.opt.optlen) {
        params.options = &replyopts.opt;
        if (replyopts.opt.srr)
            daddr = replyopts.opt.faddr;
    }
    ipv4_flow fl{};
    fl.oif = req->bound_ifindex;
    fl.iif = 1;
    fl.mark = ns->ipv4.sysctl_fwmark_reflect && skb->hdr.mark ? skb->hdr.mark : sk->sk_mark;
    fl.tos = req->tos & 0x1e;
    fl.scope = RT_SCOPE_UNIVERSE;
    fl.protocol = ip_hdr(skb)->protocol;
    fl.flags = (req->reply_flags & IP_REPLY_ANY_SOURCE) ? IPV4_FLOW_ANY_SOURCE : 0;
    fl.daddr = daddr;
    fl.saddr = saddr;
    const u8* th = skb_transport_header(skb);
    memcpy(&fl.sport, th + 2, 2);  // the received ports, swapped
    memcpy(&fl.dport, th, 2);
    fl.uid = req->uid;
    ipv4_route* rt = ip_route_output_flow(ns, &fl, sk);
    if (IS_ERR(rt))
        return;
    inet_sk(sk)->tos = req->tos & ~3;
    sk->sk_protocol = ip_hdr(skb)->protocol;
    sk->sk_bound_dev_if = req->bound_ifindex;
    sk->sk_sndbuf = sysctl_wmem_default;
    params.mark = fl.mark;
    ipv4_route* slot = rt;
    int err = ip_append_datagram_cork(sk, &fl, ip_reply_copy_bits, const_cast<u8*>(req->data), int(length), 0,
                                      &params, &slot, MSG_DONTWAIT);
    if (err) {
        ip_flush_pending(sk);
    } else if (!skb_list_empty(&sk->sk_write_queue)) {
        skbuff* nskb = sk->sk_write_queue.next;
        if (req->csum_offset >= 0) {
            u16 sum = csum_fold(csum_add(nskb->hdr.csum, req->csum));
            put_unaligned_be16(sum, skb_transport_header(nskb) + req->csum_offset * 2);
        }
        nskb->hdr.ip_summed = CSUM_NONE;
        ip_push_pending(sk, &fl);
    }
    if (slot)
        dst_release(&slot->dst);
}

}  // namespace varnu
