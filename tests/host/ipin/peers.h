// What the receive path asks of its neighbours (the input route lookup, ICMP, the forwarding
// table's address questions), answered by this folder's fixture (peers.cpp) so that a case
// can set the answer and see the questions. Only while those neighbours are not in the
// library: each goes from peers.cpp when its real code arrives.
#pragma once

#include <utility>
#include <vector>

#include <net/ip.h>
#include <net/route.h>

namespace varnu::iptest {

struct icmp_sent {
    int type;
    int code;
    u32 info;
};

struct peer_state {
    std::vector<icmp_sent> icmp;
    // The input lookup: the error it returns, else the route it attaches (borrowed): the one
    // given for the destination, else `route`.
    int route_error = 0;
    ipv4_route* route = nullptr;
    std::vector<std::pair<u32, ipv4_route*>> routes;
    std::vector<u32> looked_up;  // destinations asked for
    u32 local_addr = 0;          // the one address inet_addr_type calls local
};
extern peer_state peers;

}  // namespace varnu::iptest
