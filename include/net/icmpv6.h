// ICMPv6 (net/ipv6/icmp.cpp): receive and dispatch by type, the errors every IPv6 part reports
// about received packets through icmp6_send (when one must not be sent, the source address, the
// quote's length and the two rate limits), the echo responder, the conversion of received
// errors into error numbers, ICMPv4 errors of IPv4-based tunnels turned into ICMPv6 ones, and
// the per-namespace control socket and settings.
//
// Contexts: receive runs in bottom-half context; both senders disable bottom halves from the
// first rate-limit check to the end, which serialises the namespace's one control socket.
// Sending never reports an error to its caller: a refused or failed message is not sent.
#pragma once

#include <net/flow.h>
#include <varnu/compiler.h>
#include <varnu/socket.h>
#include <varnu/types.h>

namespace varnu {

struct inet6_rcv_cb;
struct net_namespace;
struct pernet_ops;
struct skbuff;
struct sock;
struct sysctl_table;

// ---- settings ----

// "ratelimit": 1000 ms.
constexpr int ICMPV6_DEFAULT_RATELIMIT = 250;
// The quote of an error fits the minimum MTU with the IPv6 and ICMPv6 headers: 1280 - 40 - 8.
constexpr unsigned ICMPV6_MAX_QUOTE = 1232;
// The control socket's send buffer.
constexpr int ICMPV6_CTL_SOCK_SNDBUF = 131968;

// "ratemask" (the namespace's ICMPv6 settings, net->ipv6.icmp) is a 256-bit bitmap, bit n
// for type n. Its default: every error type (0..127) except packet too big (2).
constexpr unsigned ICMPV6_RATEMASK_WORDS = 256 / 32;
void icmpv6_ratemask_default(u32* mask);
inline bool icmpv6_ratemask_test(const u32* mask, u8 type)
{
    return (mask[type / 32] >> (type % 32)) & 1;
}

// The ICMPv6 type and code of a flow travel in its source-port field, a byte each in that
// order, as the wire's first two bytes do: the policy and multipath code sees them as ports.
inline void icmpv6_flow_set_type(ipv6_flow* fl, u8 type, u8 code)
{
    auto* p = reinterpret_cast<u8*>(&fl->sport);
    p[0] = type;
    p[1] = code;
}
inline u8 icmpv6_flow_type(const ipv6_flow* fl)
{
    return reinterpret_cast<const u8*>(&fl->sport)[0];
}
inline u8 icmpv6_flow_code(const ipv6_flow* fl)
{
    return reinterpret_cast<const u8*>(&fl->sport)[1];
}

// ---- sending ----

// Fills the checksum of the `len`-byte ICMPv6 message at `msg` (its checksum field zero) for
// the pseudo-header of `saddr` and `daddr`.
void icmpv6_fill_checksum(void* msg, unsigned len, const in6_addr* saddr, const in6_addr* daddr);

// Reports `type`/`code` about received `skb` (not consumed) to its source. `info` is the
// 32-bit field, stored in network order. `force_saddr`, when given, is the source to use.
// `parm` is the packet's IPv6 control block (not consulted).
void icmp6_send(skbuff* skb, u8 type, u8 code, u32 info, const in6_addr* force_saddr, const inet6_rcv_cb* parm);
// A parameter problem with `code` and `pointer`; frees the packet.
void icmpv6_send_param_problem(skbuff* skb, u8 code, u32 pointer);
// For a device's transmit path: icmp6_send with source translation undone first.
void icmpv6_ndo_send(skbuff* skb, u8 type, u8 code, u32 info);
// For a tunnel that received an ICMPv4 error quoting an IPv6 packet at `nhs`: 0 when an
// ICMPv6 error was sent, 1 when not.
int ip6_err_gen_icmpv6_unreach(skbuff* skb, int nhs, int type, unsigned data_len);

// Clears `fl` and fills it for a message of `type` from `saddr` to `daddr` out of `oif`.
void icmpv6_fill_flow(const sock* sk, ipv6_flow* fl, u8 type, const in6_addr* saddr, const in6_addr* daddr,
                      int oif);

// The error number of a received error in `*err`; 1 when it is fatal for a connection.
int icmpv6_err_convert(u8 type, u8 code, int* err);

// ---- receive ----

// The protocol handler of next header 58: always frees the buffer, always 0.
int icmpv6_receive(skbuff* skb);
// The protocol's error handler, for errors that quote an ICMPv6 packet.
int icmpv6_error_handler(skbuff* skb, inet6_rcv_cb* opt, u8 type, u8 code, int offset, u32 info);
// Hands a received error (data at the quoted IPv6 header) to the quoted protocol and the raw
// sockets.
void icmpv6_deliver_error(skbuff* skb, u8 type, u8 code, u32 info);

// ---- namespace and start-up ----

// The namespace's copy of the "net/ipv6/icmp" table pointing at its fields, or null.
[[nodiscard]] sysctl_table* icmpv6_net_sysctl_table(net_namespace* net);
// The namespace's control socket, or null.
sock* icmpv6_ctl_sock(const net_namespace* net);

int icmpv6_ctl_sock_init(net_namespace* net);
void icmpv6_ctl_sock_exit(net_namespace* net);
extern pernet_ops icmpv6_pernet_ops;

// The per-namespace operations, then the protocol record for next header 58.
[[nodiscard]] int icmpv6_subsys_init();
void icmpv6_unregister();

}  // namespace varnu
