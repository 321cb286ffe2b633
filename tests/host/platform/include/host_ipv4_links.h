// The model behind the IPv4 output tests' forwarding table, next hops and ARP table
// (tests/host/platform/ipv4_links_model.cpp, linked in place of the library's stand-ins): every
// lookup is answered with the one on-link path a case states, or fails; the lookups are
// recorded; the ARP table is a plain table record the case sets up.
#pragma once

#include <vector>

#include <net/flow.h>
#include <net/ip_fib.h>
#include <varnu/types.h>

namespace varnu::host {

struct ipv4_links_model {
    bool routable = false;   // the table has the path
    fib_result path{};       // what a lookup answers
    u32 local_addr = 0;      // the path's preferred source (network order)
    u32 broadcast_addr = 0;  // classifies as broadcast on every device
    std::vector<ipv4_flow> lookups;
};
extern ipv4_links_model ipv4_links;

}  // namespace varnu::host
