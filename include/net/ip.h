// IPv4 core records and entry points: the header record, the IPv4 use of a packet's control
// area (ipv4_skb_cb with its flag bits), parsed options (ipv4_options) and their socket
// holder, the namespace's IP counters, the receive path (net/ipv4/ip_input.cpp) and the
// options code (net/ipv4/ip_options.cpp).
//
// Addresses are u32 in network order throughout, as the header carries them.
#pragma once

#include <uapi/varnu/in.h>
#include <uapi/varnu/ip.h>
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/rcupdate.h>
#include <varnu/skbuff.h>
#include <varnu/types.h>
#include <varnu/uaccess.h>
#include <net/net_namespace.h>

namespace varnu {

struct dst;
struct ipv4_route;
struct net_device;
struct packet_handler;
struct sock;

// The fixed 20 bytes of an IPv4 header; options (IHL above 5) follow it. Multi-byte fields
// are in network order.
struct ipv4_hdr {
    u8 ver_ihl;  // version in the high nibble, header length in 32-bit words in the low one
    u8 tos;
    u16 tot_len;
    u16 id;
    u16 frag_off;  // flags and fragment offset in 8-byte units
    u8 ttl;
    u8 protocol;
    u16 check;
    u32 saddr;
    u32 daddr;

    constexpr unsigned version() const { return ver_ihl >> 4; }
    constexpr unsigned ihl() const { return ver_ihl & 0x0f; }
};
static_assert(sizeof(ipv4_hdr) == 20);

constexpr unsigned IPV4_HDR_LEN = 20;
constexpr unsigned IPV4_MAX_HDR_LEN = 60;

// frag_off bits, host order.
constexpr u16 IP_CE = 0x8000;
constexpr u16 IP_DF = 0x4000;
constexpr u16 IP_MF = 0x2000;
constexpr u16 IP_OFFSET = 0x1fff;

inline ipv4_hdr* ip_hdr(const skbuff* skb) { return reinterpret_cast<ipv4_hdr*>(skb_network_header(skb)); }
inline unsigned ip_hdrlen(const skbuff* skb) { return ip_hdr(skb)->ihl() * 4; }
inline bool ip_is_fragment(const ipv4_hdr* iph) { return (iph->frag_off & cpu_to_be16(IP_MF | IP_OFFSET)) != 0; }
// The header checksum over IHL words: 0 when the header verifies (the field included), else
// the value the field must take once it is zeroed.
// A header without options (almost every one) is summed in line, its five words added with
// end-around carry; folded, that is the same value the general sum gives.
inline u16 ip_fast_csum(const void* iph, unsigned ihl)
{
    if (ihl != 5)
        return csum_fold(csum_partial(iph, ihl * 4, 0));
    const u8* p = static_cast<const u8*>(iph);
    return csum_fold(arch_csum_add5(get_unaligned_be32(p), get_unaligned_be32(p + 4), get_unaligned_be32(p + 8),
                                    get_unaligned_be32(p + 12), get_unaligned_be32(p + 16)));
}

// Parsed options of a packet or of a socket. Offsets count from the start of the IPv4
// header (options begin at 20); 0 means absent.
struct ipv4_options {
    u32 faddr;    // first hop of a socket's source route (the option holds the rest)
    u32 nexthop;  // next hop of a received source route this host consumed
    u8 optlen;
    u8 srr;
    u8 rr;
    u8 ts;
    // One byte of flags, the most significant bit first (as the image lays bit-fields out).
    u8 is_strictroute : 1;
    u8 srr_is_hit : 1;
    u8 is_changed : 1;  // the header needs a new checksum
    u8 rr_needaddr : 1;
    u8 ts_needtime : 1;
    u8 ts_needaddr : 1;
    u8 : 2;
    u8 router_alert;
    u8 cipso;
    u8 pad;
    // Records built by the options code (reply and socket options) carry their option bytes
    // right behind the record: see ipv4_options_room and ip_options_data.
};
static_assert(sizeof(ipv4_options) == 16);

// Room for a record and the longest option bytes: reply options, cork options.
struct ipv4_options_room {
    ipv4_options opt;
    u8 data[IPOPT_MAX_LEN];
};
inline u8* ip_options_data(ipv4_options* opt) { return reinterpret_cast<u8*>(opt + 1); }
inline const u8* ip_options_data(const ipv4_options* opt) { return reinterpret_cast<const u8*>(opt + 1); }

// A socket's options: freed after an RCU grace period, since the send path reads them
// without the socket lock. Allocated zeroed with 24 + option length rounded up to 4 bytes.
struct ipv4_options_holder {
    rcu_head rcu;
    ipv4_options opt;  // its option bytes follow
};
IMAGE_LAYOUT_ASSERT(sizeof(ipv4_options_holder) == 24);

// The IPv4 use of a packet's control area, cleared on receive (all but iif) and read by every
// later IPv4 stage.
struct ipv4_skb_cb {
    s32 iif;  // the interface the packet arrived on
    ipv4_options opt;
    u16 flags;          // IPV4_CB_*
    u16 frag_max_size;  // the largest fragment seen while reassembling; 0 = none
};
static_assert(sizeof(ipv4_skb_cb) <= 32);  // gso_cb sits 32 bytes in

inline ipv4_skb_cb* ipv4_cb(skbuff* skb) { return reinterpret_cast<ipv4_skb_cb*>(skb->control); }
inline const ipv4_skb_cb* ipv4_cb(const skbuff* skb) { return reinterpret_cast<const ipv4_skb_cb*>(skb->control); }

constexpr u16 IPV4_CB_FORWARDED = 0x01;      // being forwarded
constexpr u16 IPV4_CB_FRAG_COMPLETE = 0x08;  // fragmentation has run
constexpr u16 IPV4_CB_REROUTED = 0x10;       // re-routed after an IPsec transform: no second post-routing
constexpr u16 IPV4_CB_DOREDIRECT = 0x20;     // the input lookup advised a redirect
constexpr u16 IPV4_CB_FRAG_PMTU = 0x40;      // fragments must carry DF

// Positions in the namespace's IP counter block (64-bit), named by their /proc names. IPv6
// keeps its blocks in the same positions (net/ipv6.h). Position 0 carries no name, 8 only
// IPv6's.
enum ip_counter : unsigned {
    IP_CNT_IN_RECEIVES = 1,
    IP_CNT_IN_OCTETS = 2,
    IP_CNT_IN_DELIVERS = 3,
    IP_CNT_FORW_DATAGRAMS = 4,
    IP_CNT_OUT_REQUESTS = 5,
    IP_CNT_OUT_OCTETS = 6,
    IP_CNT_IN_HDR_ERRORS = 7,
    IP_CNT_IN_TOO_BIG_ERRORS = 8,  // IPv6 only
    IP_CNT_IN_NO_ROUTES = 9,
    IP_CNT_IN_ADDR_ERRORS = 10,
    IP_CNT_IN_UNKNOWN_PROTOS = 11,
    IP_CNT_IN_TRUNCATED_PKTS = 12,
    IP_CNT_IN_DISCARDS = 13,
    IP_CNT_OUT_DISCARDS = 14,
    IP_CNT_OUT_NO_ROUTES = 15,
    IP_CNT_REASM_TIMEOUT = 16,
    IP_CNT_REASM_REQDS = 17,
    IP_CNT_REASM_OKS = 18,
    IP_CNT_REASM_FAILS = 19,
    IP_CNT_FRAG_OKS = 20,
    IP_CNT_FRAG_FAILS = 21,
    IP_CNT_FRAG_CREATES = 22,
    IP_CNT_IN_MCAST_PKTS = 23,
    IP_CNT_OUT_MCAST_PKTS = 24,
    IP_CNT_IN_BCAST_PKTS = 25,
    IP_CNT_OUT_BCAST_PKTS = 26,
    IP_CNT_IN_MCAST_OCTETS = 27,
    IP_CNT_OUT_MCAST_OCTETS = 28,
    IP_CNT_IN_BCAST_OCTETS = 29,
    IP_CNT_OUT_BCAST_OCTETS = 30,
    IP_CNT_IN_CSUM_ERRORS = 31,
    IP_CNT_IN_NO_ECT_PKTS = 32,  // the three ECN neighbours follow it, by ECN value
    IP_CNT_IN_ECT1_PKTS = 33,
    IP_CNT_IN_ECT0_PKTS = 34,
    IP_CNT_IN_CE_PKTS = 35,
    IP_CNT_REASM_OVERLAPS = 36,
    IP_CNT_COUNT = 37,
};
static_assert(IP_CNT_COUNT == 37);

// Positions in the namespace's extended counter block (32-bit) that IPv4 itself counts.
enum ext_counter : unsigned {
    EXT_CNT_ARP_FILTER = 10,
    EXT_CNT_IP_REVERSE_PATH_FILTER = 72,
    EXT_CNT_COUNT = 120,
};

static_assert(sizeof(ipv4_net_state::ip_counters) == IP_CNT_COUNT * sizeof(u64));
static_assert(sizeof(ipv4_net_state::ext_counters) == EXT_CNT_COUNT * sizeof(u32));

// The counters are updated from softirq context or with bottom halves disabled; this
// processor is the only one, so a plain add is whole with respect to other updaters.
inline void ip_count_add(net_namespace* n, ip_counter c, u64 v) { n->ipv4.ip_counters[c] += v; }
inline void ip_count(net_namespace* n, ip_counter c) { ip_count_add(n, c, 1); }
inline u64 ip_counter_read(const net_namespace* n, ip_counter c) { return n->ipv4.ip_counters[c]; }
inline void ext_count(net_namespace* n, ext_counter c) { n->ipv4.ext_counters[c]++; }
inline u32 ext_counter_read(const net_namespace* n, ext_counter c) { return n->ipv4.ext_counters[c]; }

// One entry of a namespace's router-alert chain (writers: the IP_ROUTER_ALERT socket
// option). Readers walk it under RCU; `sk` is cleared first when an entry goes.
struct ip_ra_chain_entry {
    ip_ra_chain_entry* next;  // RCU
    sock* sk;                 // RCU; null while the entry is being removed
    void (*on_remove)(sock* sk);
    rcu_head rcu;
};

// Per-route-class accounting: 256 records (indexed by a class's low or third byte) that
// the route code allocates at start-up and the receive path counts into; null before that.
struct ip_rt_acct_record {
    u32 o_bytes;
    u32 o_packets;
    u32 i_bytes;
    u32 i_packets;
};
extern ip_rt_acct_record* ip_rt_acct;

// Reassembly: who asks (the queue key keeps their fragments apart).
constexpr u32 IP_DEFRAG_LOCAL_DELIVER = 0;
constexpr u32 IP_DEFRAG_CALL_RA_CHAIN = 1;
// 0 when the packet now holds the whole datagram; -EINPROGRESS when it was queued; another
// negative error when it was dropped. The packet is consumed unless 0 is returned.
[[nodiscard]] int ip_defrag(net_namespace* n, skbuff* skb, u32 user);

// Receive path (net/ipv4/ip_input.cpp).

// The EtherType 0x0800 handlers: 0, or 1 when the packet was dropped.
int ip_receive_packet(skbuff* skb, net_device* dev, packet_handler* pt, net_device* orig_dev);
void ip_receive_packet_list(list_head* head, packet_handler* pt, net_device* orig_dev);
// The header checks: the packet (possibly a private copy) or null; freed on every failure.
[[nodiscard]] skbuff* ip_receive_check_header(skbuff* skb, net_namespace* n);
// After pre-routing: routes the packet and runs its route's input operation.
int ip_receive_continue(net_namespace* n, sock* sk, skbuff* skb);
// 0: a route is attached, go on; 1: the packet was freed.
int ip_receive_route_packet(net_namespace* n, skbuff* skb, net_device* dev);
// The input operation of local routes; also for multicast routing's local copies. Always 0.
int ip_deliver_local(skbuff* skb);
// The input policy check a transport makes before it takes a packet (true: it may), with the
// receiving socket whose own policy then comes first, or none.
[[nodiscard]] bool ip_input_policy_allows(sock* sk, const skbuff* skb);
// Raw sockets first, then the transport registered for `protocol` (data at the transport
// header). A handler's negative result resubmits the packet as protocol -result.
void ip_deliver_to_protocol(net_namespace* n, skbuff* skb, int protocol);
// Hands a router-alert packet to the raw sockets that asked: true when one took it.
bool ip_router_alert_deliver(skbuff* skb);
// Registers the 0x0800 packet type (start-up).
void ip_receive_init();

// Options (net/ipv4/ip_options.cpp).

// Parses opt->optlen option bytes: those after the packet's IPv4 header when `skb` is given,
// else the record's own bytes (socket options). 0 or -EINVAL; on error *info (when given)
// holds the offending byte's offset from the header start in its top byte (network order).
[[nodiscard]] int __ip_options_compile(net_namespace* n, ipv4_options* opt, skbuff* skb, u32* info);
// As above; a packet with bad options gets an ICMP parameter problem.
[[nodiscard]] int ip_options_compile(net_namespace* n, ipv4_options* opt, skbuff* skb);
// Follows a received source route: 0 or -EINVAL.
[[nodiscard]] int ip_options_rcv_srr(skbuff* skb, net_device* dev);
// The options to send back to the packet's sender; `reply` has room for 40 option bytes
// (ipv4_options_room). 0 or -EINVAL.
[[nodiscard]] int ip_options_build_echo(net_namespace* n, ipv4_options* reply, skbuff* skb, const ipv4_options* sopt);
// Copies the options into the control area and after the IPv4 header, and fills them.
void ip_options_write(skbuff* skb, const ipv4_options* opt, u32 daddr, ipv4_route* rt, bool is_frag);
// After the first fragment: every option not copied into fragments becomes no-operations.
void ip_options_fragment_strip(skbuff* skb);
// Undoes the filling of a socket's options, for reporting them back.
void ip_options_unfill(ipv4_options* opt);
// A new holder from user or kernel bytes: 0, -ENOMEM, -EFAULT or -EINVAL. On success the old
// holder in *optp is freed (after a grace period) and replaced.
[[nodiscard]] int ip_options_from_user(net_namespace* n, ipv4_options_holder** optp, const u8 __user* data, int optlen);
[[nodiscard]] int ip_options_from_buffer(net_namespace* n, ipv4_options_holder** optp, const u8* data, int optlen);
void ip_options_holder_free(ipv4_options_holder* h);
// Frees at once the holder of options a send built from its control messages (never shown to
// anyone else); the send keeps only the options, which lie inside their holder. Null: nothing.
void ip_tx_options_free(ipv4_options* opt);
// Updates the options of a forwarded packet.
void ip_forward_options(skbuff* skb);
// The address this host records in options, written to `out4` (4 bytes, network order).
void ip_option_source_addr(u8* out4, skbuff* skb, ipv4_route* rt);
// Milliseconds since midnight UTC in network order: what timestamps carry.
u32 inet_current_timestamp();

}  // namespace varnu
