// What the output path, forwarding and ICMP reach in IPv4 parts that the kernel library of
// this tree does not hold yet, for this test program: each definition goes when its owner's
// code arrives (the program's duplicate check names the ones to delete). The forwarding table
// answers every lookup with the case's one on-link path; peers keep their redirect state for
// the cases to see; ARP is the case's recording table.
#include "ipout_fixture.h"

#include <net/nexthop.h>

namespace varnu {

neigh_table arp_tbl;

const fib_route_type_prop fib_route_type_props[RTN_MAX + 1] = {};

int fib_route_lookup(net_namespace*, const ipv4_flow* fl, fib_result* res, int)
{
    auto& f = ipouttest::Fixture::current();
    f.lookups.push_back(*fl);
    if (!f.routable)
        return -ENETUNREACH;
    *res = f.path_result;
    return 0;
}

void fib_choose_path(net_namespace*, fib_result*, ipv4_flow* fl, const skbuff*)
{
    if (!fl->saddr)
        fl->saddr = ipouttest::Fixture::current().local_addr;
}

void fib_choose_multipath(fib_result*, int) {}

int fib_check_source_addr(skbuff*, u32, u32, u8, int, net_device*, in_device*, u32*)
{
    return 0;
}

int fib_route_msg_fill(skbuff*, u32, u32, int, u32, u8, u32, int, u8, fib_info*, unsigned)
{
    return -EMSGSIZE;
}

unsigned inet_addr_type(net_namespace*, u32)
{
    return RTN_UNICAST;
}

unsigned inet_addr_type_dev_table(net_namespace*, const net_device*, u32 addr)
{
    return addr == ipouttest::Fixture::current().broadcast_addr ? RTN_BROADCAST : RTN_UNICAST;
}

// The reply's source is left to the lookup (the path's preferred source).
u32 fib_reply_source_addr(skbuff*)
{
    return 0;
}

nexthop* nexthop_select_path(nexthop* nh, int)
{
    return nh;
}

fib_path_common* nexthop_path_common(nexthop*)
{
    return nullptr;
}

int nexthop_num_paths(const nexthop*)
{
    return 1;
}

inet_peer* inet_getpeer(inet_peer_base*, const inetpeer_addr* daddr, int create)
{
    auto& peers = ipouttest::Fixture::current().peers;
    auto it = peers.find(daddr->addr.a4[0]);
    if (it != peers.end())
        return it->second.get();
    if (!create)
        return nullptr;
    auto p = std::make_unique<inet_peer>();
    p->daddr = *daddr;
    p->rate_last = jiffies;
    inet_peer* raw = p.get();
    peers.emplace(daddr->addr.a4[0], std::move(p));
    return raw;
}

void inet_putpeer(inet_peer*) {}

bool inet_peer_xrlim_allow(inet_peer*, int)
{
    return true;
}

void __ip_select_ident(net_namespace*, void* iph, int)
{
    static u16 next = 1;
    put_unaligned_be16(next++, static_cast<u8*>(iph) + 4);
}

}  // namespace varnu
