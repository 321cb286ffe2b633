// Neighbour discovery (net/ipv6/ndisc*.cpp): the IPv6 neighbour table `nd_tbl` on the shared
// neighbour core, the five messages (router solicitation and advertisement, neighbour
// solicitation and advertisement, redirect) with their options, the option scanner every
// receive handler uses, the senders of each message, the receive handlers, and the mapping of
// IPv6 multicast groups to link-layer addresses.
//
// Contexts: receive, probes, error reports and proxy replays run in bottom-half context; the
// sysctl handler and device events in process context (device events under RTNL). Entries are
// read and changed only through the neighbour core, which locks each entry. Every sender gives
// up silently (no buffer, no source address, no route): callers are never told.
#pragma once

#include <net/neighbour.h>
#include <varnu/compiler.h>
#include <varnu/socket.h>
#include <varnu/types.h>

namespace varnu {

struct inet6_dev;
struct net_device;
struct net_namespace;
struct notifier_block;
struct pernet_ops;
struct skbuff;
struct sock;
struct sysctl_table;

// ---- messages ----

// ICMPv6 types of the five messages.
constexpr u8 NDISC_ROUTER_SOLICITATION = 133;
constexpr u8 NDISC_ROUTER_ADVERTISEMENT = 134;
constexpr u8 NDISC_NEIGHBOUR_SOLICITATION = 135;
constexpr u8 NDISC_NEIGHBOUR_ADVERTISEMENT = 136;
constexpr u8 NDISC_REDIRECT = 137;

// Every message is sent and accepted only with this hop limit.
constexpr u8 NDISC_HOP_LIMIT = 255;

// The fixed parts, counted from the ICMPv6 header (network order, no padding).
struct ndisc_icmp_head {
    u8 type;
    u8 code;
    u16 checksum;
    u32 word;  // reserved (zero); the advertisement's flags byte is its first byte
};
static_assert(sizeof(ndisc_icmp_head) == 8);

// Neighbour solicitation (135) and advertisement (136): 24 bytes, then options.
struct nd_msg {
    ndisc_icmp_head head;
    in6_addr target;
    u8 options[];
};
static_assert(sizeof(nd_msg) == 24);

// The advertisement's flags, in the first byte after the checksum.
constexpr u8 NDISC_NA_ROUTER = 0x80;
constexpr u8 NDISC_NA_SOLICITED = 0x40;
constexpr u8 NDISC_NA_OVERRIDE = 0x20;

// Router solicitation (133): 8 bytes, then options.
struct rs_msg {
    ndisc_icmp_head head;
    u8 options[];
};
static_assert(sizeof(rs_msg) == 8);

// Router advertisement (134): 16 bytes, then options.
struct ra_msg {
    u8 type;
    u8 code;
    u16 checksum;
    u8 cur_hop_limit;
    u8 flags;           // NDISC_RA_MANAGED, NDISC_RA_OTHER; the other bits are ignored
    u16 router_lifetime;  // seconds
    u32 reachable_time;   // milliseconds
    u32 retrans_timer;    // milliseconds
    u8 options[];
};
static_assert(sizeof(ra_msg) == 16);

constexpr u8 NDISC_RA_MANAGED = 0x80;
constexpr u8 NDISC_RA_OTHER = 0x40;

// Redirect (137): 40 bytes, then options.
struct rd_msg {
    ndisc_icmp_head head;
    in6_addr target;
    in6_addr dest;
    u8 options[];
};
static_assert(sizeof(rd_msg) == 40);

// ---- options ----

struct nd_opt_hdr {
    u8 type;
    u8 len;  // in units of 8 bytes; 0 is invalid
};

constexpr u8 NDISC_OPT_SOURCE_LLADDR = 1;
constexpr u8 NDISC_OPT_TARGET_LLADDR = 2;
constexpr u8 NDISC_OPT_PREFIX_INFO = 3;
constexpr u8 NDISC_OPT_REDIRECT_HDR = 4;
constexpr u8 NDISC_OPT_MTU = 5;
constexpr u8 NDISC_OPT_NONCE = 14;
// User options: passed to user space, never interpreted here.
constexpr u8 NDISC_OPT_RDNSS = 25;
constexpr u8 NDISC_OPT_DNSSL = 31;
constexpr u8 NDISC_OPT_CAPTIVE_PORTAL = 37;

// The MTU option's value sits at offset 4 of the option.
constexpr unsigned NDISC_OPT_MTU_VALUE_OFFSET = 4;
// The redirected header's quoted packet starts 8 bytes into its option.
constexpr unsigned NDISC_OPT_REDIRECT_HDR_PAD = 8;

// The scanner's result: pointers into the scanned packet, null where absent.
constexpr unsigned NDISC_SLOT_PREFIX_LAST = 0;    // the last prefix-information option
constexpr unsigned NDISC_SLOT_TYPE_MAX = 14;      // slots 1..14: the first option of that type
constexpr unsigned NDISC_SLOT_USER_FIRST = 15;
constexpr unsigned NDISC_SLOT_USER_LAST = 16;
constexpr unsigned NDISC_SLOT_COUNT = 17;
struct ndisc_option_table {
    const nd_opt_hdr* slot[NDISC_SLOT_COUNT];
    // Cleared with the slots and read by nobody here; kept for link-specific hooks.
    const void* spare[3];

    const nd_opt_hdr* source_lladdr() const { return slot[NDISC_OPT_SOURCE_LLADDR]; }
    const nd_opt_hdr* target_lladdr() const { return slot[NDISC_OPT_TARGET_LLADDR]; }
    const nd_opt_hdr* prefix_first() const { return slot[NDISC_OPT_PREFIX_INFO]; }
    const nd_opt_hdr* prefix_last() const { return slot[NDISC_SLOT_PREFIX_LAST]; }
    const nd_opt_hdr* redirect_hdr() const { return slot[NDISC_OPT_REDIRECT_HDR]; }
    const nd_opt_hdr* mtu() const { return slot[NDISC_OPT_MTU]; }
    const nd_opt_hdr* nonce() const { return slot[NDISC_OPT_NONCE]; }
    const nd_opt_hdr* user_first() const { return slot[NDISC_SLOT_USER_FIRST]; }
    const nd_opt_hdr* user_last() const { return slot[NDISC_SLOT_USER_LAST]; }
};
static_assert(sizeof(ndisc_option_table) == 20 * sizeof(void*));

// Link-specific neighbour discovery a device may carry (net_device's `ndisc_ops`); each slot is
// optional.
struct ndisc_device_hooks {
    int (*is_user_option)(u8 type);
    int (*consume_option)(const net_device* dev, const nd_opt_hdr* opt, ndisc_option_table* table);
    void (*neigh_updated)(const net_device* dev, neighbour* n, u32 flags, u8 icmp6_type,
                          const ndisc_option_table* table);
    int (*extra_option_space)(const net_device* dev, u8 icmp6_type, neighbour* n, u8* lladdr_buf, u8** data_out);
    void (*append_options)(const net_device* dev, skbuff* skb, u8 icmp6_type, const u8* data);
    // A stateless address made or refreshed from an advertised prefix (`pinfo` a
    // prefix_info_option); `dev_iid`: the identifier came from the device. The result is ignored.
    int (*prefix_address)(net_device* dev, const void* pinfo, inet6_dev* idev, const in6_addr* addr, int addr_type,
                          u32 addr_flags, bool sllao, bool from_token, u32 valid_lft, u32 prefered_lft,
                          bool dev_iid);
};

// Scans `len` bytes of options at `opt` into `table`: the table, or null when the area is
// malformed (then every receive handler discards the message). `dev` may be null (no hooks).
[[nodiscard]] ndisc_option_table* ndisc_collect_options(const net_device* dev, const u8* opt, int len,
                                                        ndisc_option_table* table);
// The next prefix-information option after `cur` up to the last one scanned, or null.
[[nodiscard]] const nd_opt_hdr* ndisc_next_prefix_option(const nd_opt_hdr* cur, const nd_opt_hdr* end);
// The next user option after `cur` up to the last one scanned, or null.
[[nodiscard]] const nd_opt_hdr* ndisc_next_user_option(const net_device* dev, const nd_opt_hdr* cur,
                                                       const nd_opt_hdr* end);

// Bytes before the address in a link-layer address option on `dev`: 2, plus 2 on InfiniBand.
unsigned ndisc_lladdr_pad(const net_device* dev);
// The size of a link-layer address option for `dev` (without what the hooks add).
unsigned ndisc_lladdr_option_len(const net_device* dev);
// The size of a link-layer address option for `dev` plus what its hooks add for `icmp6_type`.
unsigned ndisc_lladdr_option_size(const net_device* dev, u8 icmp6_type);
// The link-layer address carried by a source or target option valid for `dev`, or null when
// the option's length does not match the device.
[[nodiscard]] const u8* ndisc_option_lladdr(const nd_opt_hdr* opt, const net_device* dev);
// The nonce of a nonce option of length 1 (its 6 bytes as the top 48 bits), else 0.
u64 ndisc_option_nonce(const nd_opt_hdr* opt);

// The link-layer multicast address of IPv6 multicast `addr` on `dev` into `buf`: 0, or
// -EINVAL when the device type has no mapping (and `dir` is 0).
[[nodiscard]] int ndisc_mc_map(const in6_addr* addr, u8* buf, const net_device* dev, int dir);

// ---- building and sending ----

// A buffer for a `len`-byte message on `dev`, charged to the namespace's control socket, or null.
[[nodiscard]] skbuff* ndisc_alloc_skb(net_device* dev, unsigned len);
// Appends one link-layer address option of `type` with `data` (`data_len` bytes) after `pad`
// zero bytes; the option is zero-filled to its size.
void __ndisc_fill_addr_option(skbuff* skb, u8 type, const void* data, unsigned data_len, unsigned pad);
// Finishes (checksum, IPv6 header, counters) and sends a built message.
void ndisc_output_msg(skbuff* skb, const in6_addr* daddr, const in6_addr* saddr);

void ndisc_xmit_na(net_device* dev, const in6_addr* daddr, const in6_addr* target, bool router, bool solicited,
                   bool override, bool include_tllao);
// `saddr` null: the device's first usable link-local address. `nonce` 0: no nonce option.
void ndisc_xmit_ns(net_device* dev, const in6_addr* target, const in6_addr* daddr, const in6_addr* saddr, u64 nonce);
void ndisc_xmit_rs(net_device* dev, const in6_addr* saddr, const in6_addr* daddr);
// Sent by forwarding about `skb`, which it forwards out of the device it came in on.
void ndisc_xmit_redirect(skbuff* skb, const in6_addr* target);
// Unsolicited advertisements of the device's addresses to all nodes.
void ndisc_announce_addresses(net_device* dev);

// ---- receive ----

// From ICMPv6 receive for types 133..137, with the data at the end of the ICMPv6 header; the
// caller frees the packet. Always 0.
int ndisc_receive(skbuff* skb);
void ndisc_handle_ns(skbuff* skb);
void ndisc_handle_na(skbuff* skb);
void ndisc_handle_rs(skbuff* skb);
void ndisc_router_discovery(skbuff* skb);
void ndisc_handle_redirect(skbuff* skb);
// neigh_update without a netlink sender, then the device hooks' neigh_updated.
void ndisc_neigh_apply_update(net_device* dev, neighbour* n, const u8* lladdr, u8 new_state, u32 flags,
                              u8 icmp6_type, const ndisc_option_table* table);

// The nd_node_type values lower layers may set on a received packet.
constexpr u8 NDISC_NODETYPE_UNSPEC = 0;
constexpr u8 NDISC_NODETYPE_HOST = 1;
constexpr u8 NDISC_NODETYPE_NODEFAULT = 2;
constexpr u8 NDISC_NODETYPE_DEFAULT = 3;

// The rtnetlink message that carries a router advertisement's user option (type 68, group 20).
struct nduseroptmsg {
    u8 nduseropt_family;
    u8 nduseropt_pad1;
    u16 nduseropt_opts_len;  // bytes of the option that follows
    s32 nduseropt_ifindex;
    u8 nduseropt_icmp_type;
    u8 nduseropt_icmp_code;
    u16 nduseropt_pad2;
    u32 nduseropt_pad3;
};
static_assert(sizeof(nduseroptmsg) == 16);
constexpr u16 NDUSEROPT_SRCADDR = 1;

// ---- the neighbour table ----

// Neighbour table number 1: keys of 16 bytes.
extern neigh_table nd_tbl;
extern const neigh_resolver_ops ndisc_resolving_ops;
extern const neigh_resolver_ops ndisc_cached_header_ops;
extern const neigh_resolver_ops ndisc_headerless_ops;

// The table's hash of a key on a device: in line, for the output path's lookup.
inline u32 ndisc_key_hash(const void* key, const net_device* dev, const u32* hash_rnd)
{
    u32 k[4];
    __builtin_memcpy(k, key, 16);
    return (k[0] ^ u32(reinterpret_cast<uintptr_t>(dev))) * hash_rnd[0] + k[1] * hash_rnd[1] + k[2] * hash_rnd[2] +
           k[3] * hash_rnd[3];
}
bool ndisc_key_match(const neighbour* n, const void* key);
int ndisc_key_is_mcast(const void* key);
bool ndisc_entry_allowed(const net_device* dev, void* extack);
int ndisc_neigh_init(neighbour* n);
void ndisc_neigh_probe(neighbour* n, skbuff* skb);
void ndisc_neigh_unreachable(neighbour* n, skbuff* skb);
int ndisc_proxy_entry_init(proxy_neighbour* pn);
void ndisc_proxy_entry_fini(proxy_neighbour* pn);
void ndisc_proxy_replay(skbuff* skb);

// The neighbour entry of `addr` on `dev`, referenced, created when missing: what the output
// path resolves a next hop with. An encoded error when it cannot be created.
[[nodiscard]] neighbour* ndisc_neigh_lookup_create(net_device* dev, const in6_addr* addr);

// The handler of "retrans_time", "base_reachable_time" and their "_ms" forms in
// net/ipv6/neigh/<device or default>; address configuration registers the device directories
// with it.
int ndisc_parm_sysctl_handler(const sysctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos);

int ndisc_device_event(notifier_block* nb, unsigned long event, void* info);
extern notifier_block ndisc_netdev_notifier;

// The per-namespace control socket all neighbour-discovery messages leave from.
[[nodiscard]] int ndisc_netns_setup(net_namespace* net);
void ndisc_netns_teardown(net_namespace* net);
extern pernet_ops ndisc_pernet_ops;
// The namespace's control socket, or null before the namespace's set-up.
sock* ndisc_ctl_sock(const net_namespace* net);

// Start-up: the per-namespace operations, the table as neighbour table 1 and the default
// parameters' sysctl directory; then, once the address code is up, the device notifier.
// The shut-down undoes both in reverse.
[[nodiscard]] int ndisc_init();
[[nodiscard]] int ndisc_late_init();
void ndisc_late_cleanup();
void ndisc_cleanup();

}  // namespace varnu
