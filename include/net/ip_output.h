// The IPv4 output path (net/ipv4/ip_output.cpp) and forwarding (net/ipv4/ip_forward.cpp):
// from a finished IPv4 header to the device queue, and the router's rules on the way there.
//
// Every function here consumes the packet, whatever it returns: 0, a negative error number, or
// a positive device-queue code (1 dropped, 2 congestion notified).
#pragma once

#include <net/dst.h>
#include <net/lwtunnel.h>
#include <net/nf_conntrack.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>
#include <varnu/types.h>

namespace varnu {

struct net_namespace;
struct sock;
struct skbuff;
struct dst;

// Steps the IPv4 and IPv6 output paths share.

// Route metrics by their attribute numbers (the array holds attribute n at index n - 1).
constexpr unsigned DST_METRIC_LOCK = 1;
constexpr unsigned DST_METRIC_MTU_ATTR = 2;
constexpr unsigned DST_METRIC_MTU = 2;
constexpr unsigned DST_METRIC_HOPLIMIT = 10;

inline u32 dst_metric_value(const dst* d, unsigned attr)
{
    const u32* m = dst_metrics_ptr(d);
    return m ? m[attr - 1] : 0;
}

constexpr u16 ETH_P_IPV4 = 0x0800;

inline u32 get_unaligned_u32(const void* p) { return get_unaligned<u32>(p); }

// The device's reserved link-layer room: its header and needed headroom, in 16-byte steps,
// and one step more.
inline unsigned ip_reserved_link_room(const net_device* dev)
{
    return ((dev->hard_header_len + dev->extra_headroom) & ~15u) + 16;
}

// Gives the packet a private head with at least `headroom` bytes before the data, growing by
// whole 64-byte steps: 0 or -ENOMEM.
[[nodiscard]] inline int skb_make_writable_headroom(skbuff* skb, unsigned headroom)
{
    unsigned have = skb_headroom(skb);
    unsigned grow = headroom > have ? ((headroom - have + 63) & ~63u) : 0;
    if (!grow && !skb_cloned(skb))
        return 0;
    return pskb_expand_head(skb, int(grow), 0, GFP_ATOMIC);
}

inline void skb_copy_conntrack(skbuff* to, const skbuff* from)
{
    if (auto* old = reinterpret_cast<nf_conntrack*>(to->ct_ref & ~7ul))
        nf_conntrack_put(old);
    to->ct_ref = from->ct_ref;
    if (auto* ct = reinterpret_cast<nf_conntrack*>(from->ct_ref & ~7ul))
        nf_conntrack_get(ct);
}

inline void skb_copy_extensions(skbuff* to, const skbuff* from)
{
    if (to->ext_present)
        __skb_ext_put(to->ext);
    to->ext_present = from->ext_present;
    to->ext = from->ext;
    if (from->ext_present)
        atomic_inc(&from->ext->refcnt);
}


// Priority of a forwarded packet by bits 1 to 4 of its TOS byte.
extern const u8 ip_tos2prio[16];

// Stores the header checksum (the header's IHL words, the field zeroed first).
void ip_send_check(u8* iph);

[[nodiscard]] int ip_local_out(net_namespace* ns, sock* sk, skbuff* skb);
// Whether the route's MTU is locked (route flag or locked MTU metric).
bool ip_dst_mtu_locked(const dst* d);
// 1 when the local-out hook let the packet go on (or none is registered), else its verdict.
[[nodiscard]] int ip_local_out_hook(net_namespace* ns, sock* sk, skbuff* skb);
[[nodiscard]] int ip_dst_output_call(net_namespace* ns, sock* sk, skbuff* skb);

// The output operations of IPv4 routes: unicast, and multicast or broadcast.
int ip_output_unicast(net_namespace* ns, sock* sk, skbuff* skb);
int ip_output_multicast(net_namespace* ns, sock* sk, skbuff* skb);

// The last steps, for the fragmenter and the transforms.
[[nodiscard]] int ip_output_size_check(net_namespace* ns, sock* sk, skbuff* skb);
[[nodiscard]] int ip_output_to_neighbour(net_namespace* ns, sock* sk, skbuff* skb);
[[nodiscard]] int ip_fragment_respect_df(net_namespace* ns, sock* sk, skbuff* skb, unsigned mtu,
                                         int (*output)(net_namespace*, sock*, skbuff*));

// Fragmentation (net/ipv4/ip_output.cpp): cuts a packet larger than its MTU into fragments and
// hands each to `output` in order, which owns it. A packet built as a fragment list of
// correctly sized buffers goes out without copying (only headers are written in front of each
// buffer); any other is copied into new buffers. Consumes the packet; 0 or the first error.
[[nodiscard]] int ip_do_fragment(net_namespace* ns, sock* sk, skbuff* skb,
                                 int (*output)(net_namespace*, sock*, skbuff*));

// The fast path's walk over a fragment list.
struct ip_fraglist_cursor {
    skbuff* next_buf;  // next buffer of the list still to send
    u8* last_header;   // the IPv4 header of the frame last prepared
    s32 data_offset;   // offset of the next frame's data in the whole datagram
    u32 header_len;
};
// Turns the head of a fragment-list packet into the first frame.
void ip_fraglist_init(skbuff* skb, u8* iph, unsigned hlen, ip_fraglist_cursor* cur);
// Writes the header of the cursor's next buffer, copied from the previous frame `skb`.
void ip_fraglist_prepare(skbuff* skb, ip_fraglist_cursor* cur);

// The slow path's cutting state.
struct ip_frag_cut_state {
    bool set_df;
    u32 header_len;
    u32 reserve;    // link-layer room in each new buffer
    u32 room;       // data per fragment: the MTU less the header
    u32 remaining;  // data still to send
    s32 frag_offset;
    s32 read_pos;
    u16 source_mf;  // the source's MF bit, network order: the source is a non-final fragment
};
void ip_frag_init(skbuff* skb, unsigned hlen, unsigned reserve, unsigned room, bool df, ip_frag_cut_state* st);
// The next fragment, or ERR_PTR(-ENOMEM).
[[nodiscard]] skbuff* ip_frag_next(skbuff* skb, ip_frag_cut_state* st);

// The MTU a packet must fit on its route.
[[nodiscard]] unsigned ip_packet_mtu(const sock* sk, const skbuff* skb);
// The TTL of a socket's packets on a route.
[[nodiscard]] int ip_select_ttl(const sock* sk, const dst* d);

// Copies a packet's metadata to one of its fragments.
void ip_copy_packet_metadata(skbuff* to, const skbuff* from);

// The connected sockets' transmit and the connection replies join here with the PF_INET
// socket record.
struct ipv4_flow;
struct ipv4_options;
// Sends a connected socket's segment on its route (`fl` is the socket's flow), with `tos`.
[[nodiscard]] int __ip_queue_xmit(sock* sk, skbuff* skb, ipv4_flow* fl, u8 tos);
// Puts an IPv4 header (with `opt`, when given) in front of a reply built for a request and
// sends it on the buffer's route.
[[nodiscard]] int ip_build_and_send_pkt(skbuff* skb, const sock* sk, u32 saddr, u32 daddr, const ipv4_options* opt);

// Forwarding: the input operation of forwarding routes (0 consumed or sent on, 1 dropped), the
// forward hook's continuation and the rationed host redirect.
int ip_forward_packet(skbuff* skb);
[[nodiscard]] int ip_forward_continue(net_namespace* ns, sock* sk, skbuff* skb);
void ip_send_redirect_rationed(skbuff* skb);

}  // namespace varnu
