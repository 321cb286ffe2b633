// IPv6 core records and helpers shared by every IPv6 file: the well-known addresses and the
// address tests, the address classification `__ipv6_addr_type`, the header accessors, the
// IPv6 use of a packet's control area (`inet6_rcv_cb`), the statistics blocks of a namespace
// and a device, the protocol and offload tables (net/ipv6/protocol.cpp), the service record
// `ipv6_stub` for code outside IPv6 (its fallback in net/ipv6/addrconf_core.cpp), the socket
// switch and start-up of the family (net/ipv6/af_inet6.cpp) and its statistics files
// (net/ipv6/proc.cpp).
//
// Addresses are in6_addr in network order throughout, as the header carries them.
#pragma once

#include <varnu/socket.h>  // in6_addr, before the wire headers that use it
#include <uapi/varnu/in.h>
#include <uapi/varnu/in6.h>
#include <uapi/varnu/ipv6.h>
#include <varnu/byteorder.h>
#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>
#include <varnu/types.h>
#include <net/if_inet6.h>
#include <net/ip.h>
#include <net/ipv6_net_state.h>
#include <net/net_namespace.h>
#include <net/protocol.h>

namespace varnu {

struct dst;
struct fib6_info;
struct fib6_lookup_result;
struct fib6_nexthop;
struct fib6_route_config;
struct fib6_route_table;
struct fib6_request_info;
struct inet6_dev;
struct inet_protosw_entry;
struct ipv6_flow;
struct msg_header;
struct neigh_table;
struct net_device;
struct nl_ext_ack;
struct sock;
struct socket;
struct socket_ops;
struct sockaddr;

static_assert(sizeof(ipv6_hdr) == IPV6_HDR_LEN);
static_assert(sizeof(ipv6_frag_hdr) == IPV6_FRAG_HDR_LEN && sizeof(ipv6_rt_hdr) == 4);
static_assert(sizeof(ipv6_rt2_hdr) == 24);

// ---- addresses ----

// ::, ::1, ff02::1, ff02::2, ff01::1, ff01::2, ff05::2 (net/ipv6/addrconf_core.cpp).
extern const in6_addr in6addr_any;
extern const in6_addr in6addr_loopback;
extern const in6_addr in6addr_linklocal_allnodes;
extern const in6_addr in6addr_linklocal_allrouters;
extern const in6_addr in6addr_interfacelocal_allnodes;
extern const in6_addr in6addr_interfacelocal_allrouters;
extern const in6_addr in6addr_sitelocal_allrouters;

// The four 32-bit words of an address, in network order (W0..W3).
inline u32 ipv6_addr_word(const in6_addr* a, unsigned i) { return get_unaligned<u32>(a->s6_addr + 4 * i); }
inline void ipv6_addr_set_word(in6_addr* a, unsigned i, u32 w) { put_unaligned<u32>(w, a->s6_addr + 4 * i); }
// Builds an address from four words in network order.
inline void ipv6_addr_set(in6_addr* a, u32 w0, u32 w1, u32 w2, u32 w3)
{
    ipv6_addr_set_word(a, 0, w0);
    ipv6_addr_set_word(a, 1, w1);
    ipv6_addr_set_word(a, 2, w2);
    ipv6_addr_set_word(a, 3, w3);
}

// Word by word: the kernel's memcmp is a call, and this sits on every packet's path.
inline bool ipv6_addr_equal(const in6_addr* a, const in6_addr* b)
{
    return ((ipv6_addr_word(a, 0) ^ ipv6_addr_word(b, 0)) | (ipv6_addr_word(a, 1) ^ ipv6_addr_word(b, 1)) |
            (ipv6_addr_word(a, 2) ^ ipv6_addr_word(b, 2)) | (ipv6_addr_word(a, 3) ^ ipv6_addr_word(b, 3))) == 0;
}
inline int ipv6_addr_cmp(const in6_addr* a, const in6_addr* b) { return memcmp(a, b, sizeof(in6_addr)); }
inline bool ipv6_addr_any(const in6_addr* a)
{
    return (ipv6_addr_word(a, 0) | ipv6_addr_word(a, 1) | ipv6_addr_word(a, 2) | ipv6_addr_word(a, 3)) == 0;
}
inline bool ipv6_addr_loopback(const in6_addr* a)
{
    return (ipv6_addr_word(a, 0) | ipv6_addr_word(a, 1) | ipv6_addr_word(a, 2) |
            (ipv6_addr_word(a, 3) ^ cpu_to_be32(1))) == 0;
}
inline bool ipv6_addr_v4mapped(const in6_addr* a)
{
    return (ipv6_addr_word(a, 0) | ipv6_addr_word(a, 1) | (ipv6_addr_word(a, 2) ^ cpu_to_be32(0x0000ffff))) == 0;
}
// ::ffff:a.b.c.d for an IPv4 address in network order.
inline void ipv6_addr_set_v4mapped(u32 v4, in6_addr* a) { ipv6_addr_set(a, 0, 0, cpu_to_be32(0x0000ffff), v4); }
inline bool ipv6_addr_is_multicast(const in6_addr* a) { return a->s6_addr[0] == 0xff; }
// The scope nibble of a multicast address.
inline unsigned ipv6_addr_mc_scope(const in6_addr* a) { return a->s6_addr[1] & 0x0f; }
inline bool ipv6_addr_is_ll_all_nodes(const in6_addr* a) { return ipv6_addr_equal(a, &in6addr_linklocal_allnodes); }
inline bool ipv6_addr_is_ll_all_routers(const in6_addr* a) { return ipv6_addr_equal(a, &in6addr_linklocal_allrouters); }
// ff02::1:ffXX:XXXX.
inline bool ipv6_addr_is_solicited_node(const in6_addr* a)
{
    return ipv6_addr_word(a, 0) == cpu_to_be32(0xff020000) && ipv6_addr_word(a, 1) == 0 &&
           ipv6_addr_word(a, 2) == cpu_to_be32(1) && a->s6_addr[12] == 0xff;
}
// The solicited-node group of an address: ff02::1:ff00:0 with its low 24 bits.
inline void ipv6_addr_solicited_node(const in6_addr* a, in6_addr* group)
{
    ipv6_addr_set(group, cpu_to_be32(0xff020000), 0, cpu_to_be32(1), cpu_to_be32(0xff000000) | ipv6_addr_word(a, 3));
}

// The first `prefix_length` bits of `a` (0..128), the rest cleared.
inline void ipv6_addr_prefix(in6_addr* out, const in6_addr* a, int prefix_length)
{
    int bytes = prefix_length >> 3;
    int bits = prefix_length & 7;
    memset(out, 0, sizeof(*out));
    memcpy(out->s6_addr, a->s6_addr, size_t(bytes));
    if (bits)
        out->s6_addr[bytes] = u8(a->s6_addr[bytes] & (0xff00 >> bits));
}
// Whether a and b share their first `prefix_length` bits (0..128).
inline bool ipv6_prefix_equal(const in6_addr* a, const in6_addr* b, unsigned prefix_length)
{
    unsigned bytes = prefix_length >> 3;
    unsigned bits = prefix_length & 7;
    if (memcmp(a->s6_addr, b->s6_addr, bytes) != 0)
        return false;
    return bits == 0 || ((a->s6_addr[bytes] ^ b->s6_addr[bytes]) & (0xff00 >> bits)) == 0;
}
// The first bit (from the top, 0..127) where a and b differ; 128 when equal.
inline int ipv6_addr_diff(const in6_addr* a, const in6_addr* b)
{
    for (unsigned i = 0; i < 4; i++) {
        u32 x = be32_to_cpu(ipv6_addr_word(a, i) ^ ipv6_addr_word(b, i));
        if (x)
            return int(i * 32 + unsigned(__builtin_clz(x)));
    }
    return 128;
}

// Classification (`__ipv6_addr_type`): type bits in the low 16 bits, the scope number in the
// high 16; 0 is the unspecified address.
constexpr u32 IPV6_ADDR_ANY = 0x0000;
constexpr u32 IPV6_ADDR_UNICAST = 0x0001;
constexpr u32 IPV6_ADDR_MULTICAST = 0x0002;
constexpr u32 IPV6_ADDR_LOOPBACK = 0x0010;
constexpr u32 IPV6_ADDR_LINKLOCAL = 0x0020;
constexpr u32 IPV6_ADDR_SITELOCAL = 0x0040;
constexpr u32 IPV6_ADDR_COMPATV4 = 0x0080;
constexpr u32 IPV6_ADDR_SCOPE_MASK = 0x00f0;  // the address scope of an address record
constexpr u32 IPV6_ADDR_MAPPED = 0x1000;
// Address scopes as records, rtnetlink and /proc carry them (type value & IPV6_ADDR_SCOPE_MASK).
constexpr u32 IFA6_SCOPE_GLOBAL = 0x00;
constexpr u32 IFA6_SCOPE_HOST = 0x10;
constexpr u32 IFA6_SCOPE_LINK = 0x20;
constexpr u32 IFA6_SCOPE_SITE = 0x40;

[[nodiscard]] u32 __ipv6_addr_type(const in6_addr* a);
inline int ipv6_addr_type(const in6_addr* a) { return int(__ipv6_addr_type(a) & 0xffff); }
// The scope of the type value (an address scope, 0x00..0x40).
inline int ipv6_addr_scope(const in6_addr* a) { return int(__ipv6_addr_type(a) & IPV6_ADDR_SCOPE_MASK); }
// The scope number (1, 2, 5, 14, or a multicast scope), -1 for the unspecified address.
inline int ipv6_addr_src_scope(const in6_addr* a)
{
    u32 t = __ipv6_addr_type(a);
    return t == IPV6_ADDR_ANY ? -1 : int(t >> 16);
}
// Whether binding or sending to the address needs an interface: link-local, and multicast
// of link-local or interface-local scope.
// Link-local unicast (fe80::/10), or multicast of interface-local or link-local scope: what
// the classification marks link-local, or multicast and loopback. Read from the first two
// bytes, since every received datagram's source asks.
inline bool ipv6_addr_needs_scope_id(const in6_addr* a)
{
    u8 b0 = a->s6_addr[0], b1 = a->s6_addr[1];
    if (b0 == 0xff)
        return (b1 & 0x0f) == 0x01 || (b1 & 0x0f) == 0x02;
    return b0 == 0xfe && (b1 & 0xc0) == 0x80;
}

// ---- the header ----

inline ipv6_hdr* ipv6_hdr_of(const skbuff* skb) { return reinterpret_cast<ipv6_hdr*>(skb_network_header(skb)); }
inline unsigned ipv6_hdr_version(const ipv6_hdr* h) { return be32_to_cpu(h->ver_tc_flow) >> 28; }
// Traffic class (with the ECN bits) and flow label, host order.
inline u8 ipv6_get_dsfield(const ipv6_hdr* h) { return u8(be32_to_cpu(h->ver_tc_flow) >> 20); }
inline u32 ip6_flowlabel(const ipv6_hdr* h) { return be32_to_cpu(h->ver_tc_flow) & IPV6_FLOWINFO_FLOWLABEL; }
// Traffic class and flow label as they stand in the first word, network order.
inline u32 ip6_flowinfo(const ipv6_hdr* h) { return h->ver_tc_flow & cpu_to_be32(IPV6_FLOWINFO_MASK); }
// The first word for a traffic class and a flow label (network order, 20 bits).
inline u32 ip6_make_first_word(unsigned tclass, u32 flowlabel_be)
{
    return cpu_to_be32(0x60000000u | (u32(tclass & 0xff) << 20)) | (flowlabel_be & cpu_to_be32(IPV6_FLOWINFO_FLOWLABEL));
}

// ---- the receive control block ----

// The IPv6 use of a packet's control area while IPv6 owns it; cleared to zero on receive.
// Offsets count from the network header.
struct inet6_rcv_cb {
    s32 in_ifindex;
    u16 router_alert;  // network order
    u16 dstopts0_off;  // destination options before a routing header
    u16 rthdr_off;
    u16 dstopts1_off;
    u16 last_opt_off;
    u16 nexthdr_off;   // the next-header byte naming the header now processed
    u16 rcv_flags;     // IP6RCV_*
    u16 max_frag_size;
};
static_assert(sizeof(inet6_rcv_cb) <= 32);  // gso_cb sits 32 bytes in

constexpr u16 IP6RCV_XFRM_DONE = 1;
constexpr u16 IP6RCV_FORWARDED = 2;
constexpr u16 IP6RCV_REROUTED = 4;
constexpr u16 IP6RCV_ROUTER_ALERT = 8;
constexpr u16 IP6RCV_FRAGMENTED = 16;
constexpr u16 IP6RCV_HOP_BY_HOP = 32;
constexpr u16 IP6RCV_JUMBO = 128;

inline inet6_rcv_cb* inet6_cb(skbuff* skb) { return reinterpret_cast<inet6_rcv_cb*>(skb->control); }
inline const inet6_rcv_cb* inet6_cb(const skbuff* skb) { return reinterpret_cast<const inet6_rcv_cb*>(skb->control); }

// ---- statistics ----

// The IPv6 counters sit at the positions of the IP counters (ip_counter, net/ip.h): 37 64-bit
// values, 0 unused, 1-35 shown in /proc/net/snmp6, 36 the reassembly overlaps.
constexpr unsigned IPV6_STATS_COUNT = IP_CNT_COUNT;
struct ipv6_stats_block {
    u64 counters[IPV6_STATS_COUNT];
};
static_assert(sizeof(ipv6_stats_block) == 296);

// The ICMPv6 counters: 6 entries, 0 unused.
enum icmp6_counter : unsigned {
    ICMP6_CNT_IN_MSGS = 1,
    ICMP6_CNT_IN_ERRORS = 2,
    ICMP6_CNT_OUT_MSGS = 3,
    ICMP6_CNT_OUT_ERRORS = 4,
    ICMP6_CNT_IN_CSUM_ERRORS = 5,
    ICMP6_CNT_COUNT = 6,
};
struct icmp6_stats_block {
    unsigned long counters[ICMP6_CNT_COUNT];
};
// The per-type counters: entry t counts received messages of type t, 256 + t sent ones.
constexpr unsigned ICMP6_MSG_STATS_COUNT = 512;
struct icmp6_msg_stats_block {
    unsigned long counters[ICMP6_MSG_STATS_COUNT];
};

// Counting into the namespace's block and, when the device has an IPv6 record, the device's
// (`idev` may be null). Updaters run in softirq context or with bottom halves disabled on the
// only processor, so a plain add is whole with respect to other updaters.
// In line: every IPv6 packet in or out counts several times. The device's blocks exist from
// its record's creation on; a device without a record counts only into the namespace.
inline void ip6_count_add(net_namespace* n, inet6_dev* idev, ip_counter c, u64 v)
{
    if (n->ipv6.ipv6_stats)
        n->ipv6.ipv6_stats->counters[c] += v;
    if (idev && idev->stats)
        idev->stats->counters[c] += v;
}
inline void ip6_count(net_namespace* n, inet6_dev* idev, ip_counter c) { ip6_count_add(n, idev, c, 1); }
// A packet of `len` octets: its counter `packets` and the octets' `octets`, each block tested
// and reached once for both.
inline void ip6_count_packet(net_namespace* n, inet6_dev* idev, ip_counter packets, ip_counter octets, u64 len)
{
    if (ipv6_stats_block* b = n->ipv6.ipv6_stats) {
        b->counters[packets]++;
        b->counters[octets] += len;
    }
    if (ipv6_stats_block* b = idev ? idev->stats : nullptr) {
        b->counters[packets]++;
        b->counters[octets] += len;
    }
}
// A received packet of `len` octets, counted once its header's traffic class is read: its
// packet and octets, and `segs` on its ECN counter `ecn`, in one pass over each block.
inline void ip6_count_received(net_namespace* n, inet6_dev* idev, u64 len, ip_counter ecn, u64 segs)
{
    if (ipv6_stats_block* b = n->ipv6.ipv6_stats) {
        b->counters[IP_CNT_IN_RECEIVES]++;
        b->counters[IP_CNT_IN_OCTETS] += len;
        b->counters[ecn] += segs;
    }
    if (ipv6_stats_block* b = idev ? idev->stats : nullptr) {
        b->counters[IP_CNT_IN_RECEIVES]++;
        b->counters[IP_CNT_IN_OCTETS] += len;
        b->counters[ecn] += segs;
    }
}
// The same as a call, for the paths where its code in line does not pay (forwarding,
// multicast, neighbour discovery, raw and stream sends).
void ip6_count_packet_call(net_namespace* n, inet6_dev* idev, ip_counter packets, ip_counter octets, u64 len);
u64 ip6_counter_read(const net_namespace* n, ip_counter c);
void icmp6_count(net_namespace* n, inet6_dev* idev, icmp6_counter c);
// A received (`out` false) or sent message of `type`.
void icmp6_msg_count(net_namespace* n, inet6_dev* idev, bool out, u8 type);

// ---- protocol and offload tables ----

// One receiver of a next-header value; read-only once installed.
struct inet6_protocol {
    void (*early_demux_cur)(skbuff* skb);  // in use; tried before route input
    void (*early_demux_own)(skbuff* skb);  // the protocol's own
    // 0 consumed, negative consumed with an error, positive: continue with the next header.
    int (*rcv_handler)(skbuff* skb);
    // An ICMPv6 error quoting a packet of this protocol; `offset` is where the quoted
    // protocol header starts; may be null.
    int (*icmp_err_handler)(skbuff* skb, inet6_rcv_cb* opt, u8 type, u8 code, int offset, u32 info);
    u32 flags;  // INET6_PROTO_*
};
constexpr u32 INET6_PROTO_SKIP_POLICY = 1;  // no IPsec input-policy check
constexpr u32 INET6_PROTO_TERMINAL = 2;     // an upper-layer protocol
// In the flags of an inet_offload installed in inet6_offloads: an extension header the
// offload code walks over.
constexpr u32 INET6_OFFLOAD_EXTHDR = 1;

extern const inet6_protocol* inet6_protos[MAX_INET_PROTOS];  // RCU
extern const inet_offload* inet6_offloads[MAX_INET_PROTOS];  // RCU

// 0, or -1 when the slot holds another record (left as it was).
[[nodiscard]] int inet6_add_protocol(const inet6_protocol* prot, unsigned char protocol);
// 0 when `prot` was installed and is now gone, else -1; waits for readers either way.
int inet6_del_protocol(const inet6_protocol* prot, unsigned char protocol);
[[nodiscard]] int inet6_add_offload(const inet_offload* prot, unsigned char protocol);
int inet6_del_offload(const inet_offload* prot, unsigned char protocol);

// ---- the service record for code outside IPv6 ----

// Before the family starts `ipv6_stub` points at a fallback whose operations fail (or are
// absent); the family's start-up publishes its own record as its last step.
struct ipv6_stub_ops {
    int (*ipv6_sock_mc_join)(sock* sk, int ifindex, const in6_addr* addr);
    int (*ipv6_sock_mc_drop)(sock* sk, int ifindex, const in6_addr* addr);
    dst* (*ip6_dst_lookup_flow)(net_namespace* n, const sock* sk, ipv6_flow* fl6, const in6_addr* final_dst);
    int (*ipv6_route_input)(skbuff* skb);
    fib6_route_table* (*fib6_get_table)(net_namespace* n, u32 id);
    int (*fib6_policy_lookup_result)(net_namespace* n, int oif, ipv6_flow* fl6, fib6_lookup_result* res, int flags);
    int (*fib6_table_search)(net_namespace* n, fib6_route_table* table, int oif, ipv6_flow* fl6,
                             fib6_lookup_result* res, int flags);
    void (*fib6_choose_sibling)(net_namespace* n, fib6_lookup_result* res, ipv6_flow* fl6, int oif,
                                bool have_oif_match, const skbuff* skb, int strict);
    u32 (*fib6_result_mtu)(const fib6_lookup_result* res, const in6_addr* daddr, const in6_addr* saddr);
    int (*fib6_nexthop_setup)(net_namespace* n, fib6_nexthop* nh, fib6_route_config* cfg, gfp_t gfp,
                              nl_ext_ack* extack);
    void (*fib6_nexthop_release)(fib6_nexthop* nh);
    void (*fib6_nexthop_drop_pcpu)(fib6_nexthop* nh);
    void (*fib6_stamp_serial)(net_namespace* n, fib6_info* rt);
    int (*fib6_info_unlink)(net_namespace* n, fib6_info* rt);
    void (*fib6_info_update_notify)(net_namespace* n, fib6_info* rt, fib6_request_info* info);
    void (*udpv6_encap_enable)();
    void (*ndisc_xmit_na)(net_device* dev, const in6_addr* daddr, const in6_addr* solicited_addr, bool router,
                          bool solicited, bool override, bool inc_opt);
    neigh_table* nd_tbl;
};
extern const ipv6_stub_ops* ipv6_stub;           // RCU-style: read once, published after a barrier
extern const ipv6_stub_ops ipv6_stub_fallback;  // net/ipv6/addrconf_core.cpp

// ---- the family ----

constexpr unsigned INET6_SW_TYPES = 11;  // socket types 0..10
extern list_head inet6_sw_lists[INET6_SW_TYPES];

// A row of the switch: the same record as IPv4's.
using inet_sw_entry = inet_protosw_entry;

// 0, -EINVAL (type of 11 or more) or -EPERM (a permanent entry of the protocol exists).
[[nodiscard]] int inet6_register_protosw(inet_sw_entry* entry);
void inet6_unregister_protosw(inet_sw_entry* entry);
[[nodiscard]] int ipv6_sock_create(net_namespace* n, socket* so, int protocol, int kern);
// The operations tables of TCP (net/ipv6/tcp_ipv6_proc.cpp) and of UDP and UDP-Lite
// (net/ipv6/udp.cpp) sockets.
extern const socket_ops ipv6_stream_ops;
extern const socket_ops ipv6_dgram_ops;
// The socket calls every IPv6 socket shares. Release drops the socket's multicast and
// anycast memberships, then closes it as IPv4 does (-EINVAL without a socket); ioctl takes
// the route and address requests and hands the rest to the transport (-ENOIOCTLCMD when it
// has no ioctl). Send and receive are IPv4's own calls, inet_sendmsg and inet_recvmsg: a
// send binds a port first when the transport wants that (-EAGAIN when it fails), a receive
// stores the peer's address length.
int inet6_release(socket* so);
int inet6_ioctl(socket* so, unsigned cmd, unsigned long arg);
// A connected socket's route looked up again when the cached one is no longer valid: 0, or
// the lookup's error, then also the socket's soft error.
[[nodiscard]] int inet6_sk_rebuild_header(sock* sk);
// Binding an IPv6 socket (net/ipv6/af_inet6_bind.cpp): a transport's own bind, else the
// family's core with the socket lock taken. 0 or a negative error.
[[nodiscard]] int inet6_bind(socket* so, sockaddr* address, int length);
[[nodiscard]] int ipv6_bind_core(sock* sk, sockaddr* address, int length, bool force_no_port, bool take_lock,
                                 bool allow_nonlocal = false);
// The local (`peer` 0) or peer address (1; 2 also before the connection is set up): 28, or
// -ENOTCONN.
int inet6_getname(socket* so, sockaddr* address, int peer);
// Whether the family may start ("ipv6.disable" not set).
[[nodiscard]] bool ipv6_mod_enabled();

// The boot parameters (read-only after boot).
struct ipv6_boot_params {
    int disable;       // "ipv6.disable"
    int disable_ipv6;  // "ipv6.disable_ipv6": the "default" record's disable_ipv6
    int autoconf;      // "ipv6.autoconf": the "default" record's autoconf
};
extern ipv6_boot_params ipv6_params;

// Start-up of the family (device initcall level); 0 or the failing step's error after
// undoing the earlier ones.
[[nodiscard]] int inet6_family_init();

// Per-namespace IPv6 state: settings' defaults, counter blocks, the "udp6", "tcp6" and
// "anycast6" entries.
[[nodiscard]] int ipv6_net_setup(net_namespace* n);
void ipv6_net_teardown(net_namespace* n);

// ---- settings and statistics files ----

// The global "net/ipv6" table in init_net, then the per-namespace tables.
[[nodiscard]] int ipv6_sysctl_setup();
void ipv6_sysctl_teardown();
// The texts of /proc/net/snmp6 (the namespace of a single-show file) and of a dev_snmp6 file
// (its inet6_dev as the private data).
struct seq_file;
int snmp6_file_show(seq_file* seq, void*);
int dev_snmp6_file_show(seq_file* seq, void*);
// /proc/net/snmp6 and the dev_snmp6 directory of every namespace.
[[nodiscard]] int ipv6_proc_init();
void ipv6_proc_exit();
// /proc/net/dev_snmp6/<device>: -EINVAL without a device record, -ENOENT without the
// directory, -ENOMEM.
[[nodiscard]] int snmp6_proc_register_dev(inet6_dev* idev);
void snmp6_proc_unregister_dev(inet6_dev* idev);

}  // namespace varnu
