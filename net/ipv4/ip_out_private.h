// Shared steps of the output path, forwarding and ICMP (net/ipv4/ip_output.cpp,
// ip_forward.cpp, icmp.cpp): route metrics, the forwarding MTU, the fragmentation call point.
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

// Lightweight-tunnel state flags that take the packet away from the plain output path.
constexpr u16 LWT_OUTPUT_REDIRECT = 0x1;
constexpr u16 LWT_XMIT_REDIRECT = 0x4;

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

// The MTU of a forwarded packet's route when the path MTU is not to be used, and whether the
// route's MTU is locked.
[[nodiscard]] unsigned ip_dst_mtu_forward(const dst* d);
[[nodiscard]] bool ip_dst_mtu_locked(const dst* d);

// The fragmentation call point: the packet is cut by ip_do_fragment, which works out the MTU
// itself (the one given is what the size check measured against).
[[nodiscard]] int ip_fragment_output(net_namespace* ns, sock* sk, skbuff* skb, unsigned mtu,
                                     int (*output)(net_namespace*, sock*, skbuff*));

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

}  // namespace varnu
