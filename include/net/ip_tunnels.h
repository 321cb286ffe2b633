// Services IPv4 tunnel devices share: the tunnel information carried with packets as
// metadata, sending inside an outer IPv4 header, stripping a tunnel header on receive, the
// offload preparation, the tunnel counters, and the lightweight-tunnel types that let routes
// carry tunnel information.
#pragma once

#include <net/dst.h>
#include <varnu/atomic.h>
#include <varnu/jump_label.h>
#include <varnu/seqlock.h>
#include <varnu/types.h>

namespace varnu {

struct header_ops;
struct list_head;
struct ipv4_route;
struct net_device;
struct device_stats64;
struct skbuff;
struct sock;

// The key of a tunnel-information record: what identifies the tunnel a packet belongs to.
// Addresses, flags, ports and the id are in network order.
struct ip_tunnel_key {
    u64 tun_id;
    union {
        struct {
            u32 src;
            u32 dst;
        } ipv4;
        struct {
            u8 src[16];
            u8 dst[16];
        } ipv6;
    } u;
    u16 tun_flags;
    u8 tos;  // or traffic class
    u8 ttl;  // or hop limit
    u32 label;  // IPv6 flow label
    u16 tp_src;
    u16 tp_dst;
};
static_assert(sizeof(ip_tunnel_key) <= sizeof(iptunnel_info_record::key));

// ip_tunnel_key::tun_flags (16 bits, kept in network order).
constexpr u16 TUNNEL_FLAG_CSUM = 0x0001;
constexpr u16 TUNNEL_FLAG_KEY = 0x0004;
constexpr u16 TUNNEL_FLAG_SEQ = 0x0008;
constexpr u16 TUNNEL_FLAG_DONT_FRAGMENT = 0x0100;
constexpr u16 TUNNEL_FLAG_GENEVE_OPT = 0x0800;
constexpr u16 TUNNEL_FLAG_VXLAN_OPT = 0x1000;
constexpr u16 TUNNEL_FLAG_NOCACHE = 0x2000;
constexpr u16 TUNNEL_FLAG_ERSPAN_OPT = 0x4000;
constexpr u16 TUNNEL_FLAGS_OPTIONS = TUNNEL_FLAG_GENEVE_OPT | TUNNEL_FLAG_VXLAN_OPT | TUNNEL_FLAG_ERSPAN_OPT;

// iptunnel_info_record::mode.
constexpr u8 IP_TUNNEL_INFO_TX = 0x1;
constexpr u8 IP_TUNNEL_INFO_IPV6 = 0x2;

inline ip_tunnel_key* tunnel_key(iptunnel_info_record* info)
{
    return reinterpret_cast<ip_tunnel_key*>(info->key);
}
inline const ip_tunnel_key* tunnel_key(const iptunnel_info_record* info)
{
    return reinterpret_cast<const ip_tunnel_key*>(info->key);
}

// A tunnel device's counters; updated in softirq context, read whole under the sequence.
struct tunnel_stats {
    u64 rx_packets;
    u64 rx_bytes;
    u64 tx_packets;
    u64 tx_bytes;
    seqcount_t seq;
};

// The tunnel-encapsulation kinds (FOU-like headers) a tunnel may stack; nothing in this
// system fills the tables, UDP's error handling offers them what it cannot place.
struct ip_tunnel_encap_ops {
    size_t (*encap_hlen)(const void* encap);
    int (*build_header)(skbuff* skb, const void* encap, u8* protocol, void* fl);
    int (*err_handler)(skbuff* skb, u32 info);
};
constexpr unsigned MAX_IPTUN_ENCAP_OPS = 8;
extern const ip_tunnel_encap_ops* iptun_encaps[MAX_IPTUN_ENCAP_OPS];
extern const ip_tunnel_encap_ops* ip6tun_encaps[MAX_IPTUN_ENCAP_OPS];

// Users that need tunnel metadata collected on receive (non-zero: some do).
extern static_key ip_tunnel_metadata_cnt;
void ip_tunnel_need_metadata();
void ip_tunnel_unneed_metadata();

void iptunnel_xmit(sock* sk, ipv4_route* rt, skbuff* skb, u32 src, u32 dst, u8 proto, u8 tos,
                   u8 ttl, u16 df, bool xnet);
int __iptunnel_pull_header(skbuff* skb, int hdr_len, u16 inner_proto, bool raw_proto, bool xnet);
metadata_entry* iptunnel_metadata_reply(metadata_entry* md, gfp_t flags);
int iptunnel_handle_offloads(skbuff* skb, u32 gso_type_mask);
void ip_tunnel_get_stats64(net_device* dev, device_stats64* totals);
u16 ip_tunnel_parse_protocol(const skbuff* skb);
extern const header_ops ip_tunnel_header_ops;

// The tunnel metadata a received packet carries as its route, or null.
iptunnel_info_record* skb_tunnel_info(const skbuff* skb);
// The options area (options_len bytes) that follows a tunnel-information record in its entry.
const u8* ip_tunnel_info_opts(const iptunnel_info_record* info);

// GRE's offload callbacks (protocol 47).
skbuff* gre_offload_segment(skbuff* skb, u64 features);
skbuff* gre_offload_gro_receive(list_head* held, skbuff* skb);
int gre_offload_gro_complete(skbuff* skb, int nhoff);

// Start-up: the lightweight-tunnel types 2 (IPv4) and 4 (IPv6), and GRE's offload.
int ip_tunnel_core_init();
int gre_offload_init();

}  // namespace varnu
