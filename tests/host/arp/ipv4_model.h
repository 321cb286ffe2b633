// A model of the IPv4 addresses and routes of a case, for ARP's host tests and its fuzz
// harness: the address, address-type and route lookups ARP asks of the address and routing
// code are answered from it (arp_ipv4_model.cpp), so that a case states exactly which
// addresses are local and which prefixes route where. Prefixes are /24.
#pragma once

#include <vector>

#include <net/route.h>
#include <varnu/byteorder.h>
#include <varnu/netdevice.h>

namespace varnu::arptest {

// Network-order IPv4 address from its dotted parts.
constexpr u32 ip4(u8 a, u8 b, u8 c, u8 d)
{
    return cpu_to_be32(u32(a) << 24 | u32(b) << 16 | u32(c) << 8 | d);
}

// What the address and routing code would answer, for the devices of a case. Prefixes are /24.
struct ipv4_model {
    struct address {
        net_device* dev;
        u32 addr;
    };
    struct route {
        u32 prefix;
        net_device* dev;
    };
    std::vector<address> locals;
    std::vector<route> routes;  // unicast routes to other subnets
    unsigned generation_bumps = 0;
    ipv4_route local_route{};
    ipv4_route unicast_route{};
};
inline ipv4_model model;

inline bool same_subnet(u32 a, u32 b)
{
    return (be32_to_cpu(a) >> 8) == (be32_to_cpu(b) >> 8);
}

}  // namespace varnu::arptest
