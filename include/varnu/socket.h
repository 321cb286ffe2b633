// Socket addresses of the IPv4 and IPv6 families.
//
// PLACEHOLDER until the network stack is built: the address records with the fields that code
// printing an address reads. Everything is in network byte order except the IPv6 scope id;
// this machine is big-endian, so network order is also the order the processor reads.
#pragma once

#include <varnu/types.h>

namespace varnu {

using sa_family_t = u16;

constexpr sa_family_t AF_INET = 2;
constexpr sa_family_t AF_INET6 = 10;

struct sockaddr {
    sa_family_t sa_family;
    char sa_data[14];
};

struct in_addr {
    u32 s_addr;  // network order
};

struct sockaddr_in {
    sa_family_t sin_family;
    u16 sin_port;  // network order
    in_addr sin_addr;
    u8 sin_zero[8];
};

struct in6_addr {
    u8 s6_addr[16];
};

struct sockaddr_in6 {
    sa_family_t sin6_family;
    u16 sin6_port;      // network order
    u32 sin6_flowinfo;  // network order
    in6_addr sin6_addr;
    u32 sin6_scope_id;  // host order
};

static_assert(sizeof(sockaddr) == 16 && sizeof(sockaddr_in) == 16 && sizeof(sockaddr_in6) == 28);

}  // namespace varnu
