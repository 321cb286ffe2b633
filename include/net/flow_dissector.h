// The flow dissector: a walk over a packet's headers that fills the keys a caller's layout asks
// for (addresses, ports, protocol numbers, VLAN tags, tunnel key ids) into the caller's record,
// and the flow hash computed from those keys.
//
// Multi-byte key values keep the byte order they have on the wire (network order), except the
// VLAN and MPLS bit fields, which are decoded. A walk never writes outside the areas its layout
// names and never reads past the header length or the buffer it was given.
#pragma once

#include <varnu/kernel.h>
#include <varnu/siphash.h>
#include <varnu/string.h>
#include <varnu/types.h>

namespace varnu {

struct net_namespace;
struct skbuff;

// Key kinds: the numbers are bit positions in a layout's key set.
enum class flow_key_id : unsigned {
    control = 0,
    basic = 1,
    ipv4_addrs = 2,
    ipv6_addrs = 3,
    ports = 4,
    port_ranges = 5,
    icmp = 6,
    eth_addrs = 7,
    tipc = 8,
    arp = 9,
    vlan = 10,
    flow_label = 11,
    gre_keyid = 12,
    mpls_entropy = 13,
    tunnel_keyid = 14,
    tunnel_ipv4_addrs = 15,
    tunnel_ipv6_addrs = 16,
    tunnel_control = 17,
    tunnel_ports = 18,
    mpls = 19,
    tcp = 20,
    ip = 21,
    inner_vlan = 22,
    tunnel_ip = 23,
    tunnel_opts = 24,
    meta = 25,
    conntrack = 26,
};
constexpr unsigned FLOW_KEY_KINDS = 27;

// Control-key flags.
constexpr u32 FLOW_CTRL_FRAGMENT = 0x1;
constexpr u32 FLOW_CTRL_FIRST_FRAG = 0x2;
constexpr u32 FLOW_CTRL_ENCAP = 0x4;

// Dissection flags.
constexpr unsigned DISSECT_PARSE_FIRST_FRAG = 0x1;
constexpr unsigned DISSECT_STOP_AT_FLOW_LABEL = 0x2;
constexpr unsigned DISSECT_STOP_AT_ENCAP = 0x4;

// Headers one walk passes before it stops (with success).
constexpr unsigned FLOW_MAX_HEADERS = 15;

struct flow_key_control {
    u16 thoff;      // transport-header offset from the start of the walk's data
    u16 addr_type;  // the flow_key_id of the address key in use, 0 for none
    u32 flags;
};

struct flow_key_basic {
    u16 n_proto;  // network order
    u8 ip_proto;
    u8 padding;
};

struct flow_key_ipv4_addrs {
    u32 src;
    u32 dst;
};

struct flow_key_ipv6_addrs {
    u8 src[16];
    u8 dst[16];
};

struct flow_key_tipc {
    u32 key;
};

struct flow_key_addrs {
    union {
        flow_key_ipv4_addrs v4addrs;
        flow_key_ipv6_addrs v6addrs;
        flow_key_tipc tipckey;
    };
};

struct flow_key_ports {
    union {
        u32 ports;
        struct {
            u16 src;
            u16 dst;
        };
    };
};

struct flow_key_icmp {
    u8 type;
    u8 code;
};

struct flow_key_eth_addrs {
    u8 dst[6];
    u8 src[6];
};

struct flow_key_arp {
    u32 sip;
    u32 tip;
    u8 op;
    u8 sha[6];
    u8 tha[6];
};

struct flow_key_vlan {
    u16 vlan_id : 12;
    u16 vlan_priority : 3;
    u16 unused : 1;
    u16 vlan_tpid;  // network order
};

struct flow_key_tags {
    u32 flow_label;  // host order, 20 bits
};

struct flow_key_keyid {
    u32 keyid;  // network order
};

struct flow_key_mpls {
    u32 label;  // 20 bits
    u8 tc;
    u8 bos;
    u8 ttl;
};

struct flow_key_mpls_entropy {
    u32 label;  // label bits of the word after an entropy-label indicator
};

struct flow_key_tcp {
    u16 flags;  // network order
};

struct flow_key_ip {
    u8 tos;
    u8 ttl;
};

struct flow_key_meta {
    int ingress_ifindex;
};

// Tunnel options as the tunnel metadata carries them.
constexpr unsigned FLOW_TUNNEL_OPTS_MAX = 255;
struct flow_key_enc_opts {
    u8 data[FLOW_TUNNEL_OPTS_MAX];
    u8 len;
    u16 dst_opt_type;  // the option bits of the tunnel flags, network order
};

// Connection-tracking key: the state bits the caller's table gives the buffer's tracking
// state, and the entry's zone, mark and labels.
struct flow_key_ct {
    u16 ct_state;
    u16 ct_zone;
    u32 ct_mark;
    u32 ct_labels[4];
};

// A key layout: which keys a walk fills and where each lives in the target record.
struct flow_dissector {
    u32 used_keys;
    u16 offset[FLOW_KEY_KINDS];
};

struct flow_dissector_key {
    flow_key_id key_id;
    unsigned offset;
};

// The record the built-in layouts fill. The hashed part starts at `basic`; the address area
// comes last so that the hash can cover only as much of it as the address type uses.
struct flow_keys {
    flow_key_control control;
    alignas(8) flow_key_basic basic;
    flow_key_tags tags;
    flow_key_vlan vlan;
    flow_key_vlan cvlan;
    flow_key_keyid keyid;
    flow_key_ports ports;
    flow_key_addrs addrs;
};
static_assert(offsetof(flow_keys, basic) == 8);
static_assert(offsetof(flow_keys, addrs) == 32);
constexpr unsigned FLOW_KEYS_HASH_OFFSET = offsetof(flow_keys, basic);

// The record of the basic layout.
struct flow_keys_basic {
    flow_key_control control;
    flow_key_basic basic;
};

struct flow_keys_digest {
    u8 data[16];
};

extern flow_dissector flow_keys_dissector;
extern flow_dissector flow_keys_dissector_symmetric;
extern flow_dissector flow_keys_basic_dissector;

inline bool dissector_uses_key(const flow_dissector* d, flow_key_id id)
{
    return d->used_keys & (1u << unsigned(id));
}
template <typename T>
inline T* skb_flow_dissector_target(const flow_dissector* d, flow_key_id id, void* target)
{
    return reinterpret_cast<T*>(static_cast<u8*>(target) + d->offset[unsigned(id)]);
}

void skb_flow_dissector_init(flow_dissector* d, const flow_dissector_key* keys, unsigned count);
// Builds the three built-in layouts; the network core runs it once at start-up.
void flow_dissector_builtin_init();
// Start-up: the built-in layouts.
int flow_dissectors_start();

// Walks the headers. With a buffer and no data the buffer supplies data, protocol, network
// offset and header length (the caller's values are ignored); otherwise `data` holds `hlen`
// bytes, `proto` (network order) names the protocol at `nhoff`.
[[nodiscard]] bool __skb_flow_dissect(const net_namespace* ns, const skbuff* skb, const flow_dissector* layout, void* target,
                                      const void* data, u16 proto, int nhoff, int hlen, unsigned flags);
[[nodiscard]] inline bool skb_flow_dissect_flow_keys(const skbuff* skb, flow_keys* keys, unsigned flags)
{
    memset(keys, 0, sizeof(*keys));
    return __skb_flow_dissect(nullptr, skb, &flow_keys_dissector, keys, nullptr, 0, 0, 0, flags);
}
// The ports word at `thoff` for the IP protocols that carry ports there, else 0.
u32 __skb_flow_get_ports(const skbuff* skb, int thoff, u8 ip_proto, const void* data, int hlen);

// Flow hashes. The secret is filled from the random pool on first use.
u32 flow_hash_from_keys(flow_keys* keys);
void __skb_get_hash(skbuff* skb);
u32 __skb_get_hash_symmetric(const skbuff* skb);
u32 skb_get_hash_perturb(const skbuff* skb, const siphash_key_t* perturb);
u32 flow_get_u32_src(const flow_keys* keys);
u32 flow_get_u32_dst(const flow_keys* keys);
void make_flow_keys_digest(flow_keys_digest* digest, const flow_keys* keys);

// Where the payload starts, from keys a walk left: the transport offset plus the length of the
// transport header (its data-offset byte read from `data`, else copied from `skb`).
u32 payload_offset_from_keys(const skbuff* skb, const void* data, int hlen, const flow_keys_basic* keys);
u32 skb_payload_offset(const skbuff* skb);

// Traffic-control classifiers' key: the ingress interface.
void skb_flow_dissect_meta(const skbuff* skb, const flow_dissector* layout, void* target);
// Their tunnel keys, from the tunnel metadata the buffer carries as its route: key id,
// outer addresses (the tunnel control key names which pair), outer TOS and TTL, transport
// ports and options. Nothing is written without metadata or when no tunnel key is asked for.
void skb_flow_dissect_tunnel_info(const skbuff* skb, const flow_dissector* layout, void* target);
// Their connection-tracking key; `ctinfo_map` translates the buffer's tracking state (the
// low bits of its entry reference) into the caller's state bits, states past `mapsize` to 0.
void skb_flow_dissect_ct(const skbuff* skb, const flow_dissector* layout, void* target, const u16* ctinfo_map,
                         unsigned mapsize);

struct ipv6_flow;
// The flow hash of an IPv6 flow description, as flow_hash_from_keys gives it for the
// packets of that flow.
u32 __get_hash_from_flowi6(const ipv6_flow* fl6);

}  // namespace varnu
