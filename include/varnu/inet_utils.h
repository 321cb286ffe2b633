// Helpers the network stack and drivers share: IPv4 and IPv6 addresses from text, the test
// for an unspecified socket address, the network-message rate limit, and the incremental
// update of a transport checksum after an address or port was rewritten.
#pragma once

#include <varnu/socket.h>
#include <varnu/types.h>

namespace varnu {

struct net_namespace;
struct skbuff;
struct ratelimit_state;

// Character classes of the strict parsers (with a digit's value in the low 4 bits).
constexpr u32 PTON_XDIGIT = 0x00010000;
constexpr u32 PTON_DIGIT = 0x00020000;
constexpr u32 PTON_COLON_1 = 0x00100000;
constexpr u32 PTON_COLON_2 = 0x00200000;
constexpr u32 PTON_COLON_1_2 = 0x00400000;
constexpr u32 PTON_COLON_MASK = 0x00700000;
constexpr u32 PTON_DOT = 0x00800000;
constexpr u32 PTON_DELIM = 0x10000000;
constexpr u32 PTON_NULL = 0x20000000;
constexpr u32 PTON_UNKNOWN = 0x40000000;

// The address in network order; never fails (no validation at all).
u32 in_aton(const char* text);
// 1 on success, 0 on failure. A negative length: the text ends at its NUL. `delimiter` -1
// makes any character that cannot belong to an address end it. *end (when given) is where
// parsing stopped, on success and failure.
int in4_pton(const char* text, int length, u8* out4, int delimiter, const char** end);
int in6_pton(const char* text, int length, u8* out16, int delimiter, const char** end);
// Parses `text` of `family` (0: IPv4, else IPv6) with an optional port text into `addr`,
// which has room for a sockaddr_in6: 0 or -EINVAL.
[[nodiscard]] int inet_pton_with_scope(net_namespace* n, unsigned short family, const char* text, const char* port,
                                       sockaddr* addr);
bool inet_addr_is_any(const sockaddr* addr);

// The shared limit of network log messages ("message_cost" and "message_burst").
extern ratelimit_state net_ratelimit_state;
int net_ratelimit();

// RFC 1624 updates of the 16-bit checksum field (in packet byte order) after `from` became `to`
// (both in packet byte order). `pseudo`: the value is part of the pseudo-header.
void inet_proto_csum_replace4(u16* sum, skbuff* skb, u32 from, u32 to, bool pseudo);
void inet_proto_csum_replace16(u16* sum, skbuff* skb, const u32* from, const u32* to, bool pseudo);
void inet_proto_csum_replace_by_diff(u16* sum, skbuff* skb, u32 diff, bool pseudo);

}  // namespace varnu
