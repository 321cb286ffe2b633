// The forwarding table, next hops and ARP table as the IPv4 output tests model them
// (host_ipv4_links.h): one on-link path the case states, no next-hop objects.
#include <host_ipv4_links.h>

#include <net/arp.h>
#include <net/nexthop.h>
#include <uapi/varnu/in_route.h>
#include <varnu/errno.h>

namespace varnu {

host::ipv4_links_model host::ipv4_links;

neigh_table arp_tbl;

const fib_route_type_prop fib_route_type_props[RTN_MAX + 1] = {};

int fib_route_lookup(net_namespace*, const ipv4_flow* fl, fib_result* res, int)
{
    host::ipv4_links.lookups.push_back(*fl);
    if (!host::ipv4_links.routable)
        return -ENETUNREACH;
    *res = host::ipv4_links.path;
    return 0;
}

// The path's preferred source for a flow that has none.
void fib_choose_path(net_namespace*, fib_result*, ipv4_flow* fl, const skbuff*)
{
    if (!fl->saddr)
        fl->saddr = host::ipv4_links.local_addr;
}

void fib_choose_multipath(fib_result*, int) {}

int fib_check_source_addr(skbuff*, u32, u32, u8, int, net_device*, in_device*, u32* itag)
{
    *itag = 0;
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
    return addr == host::ipv4_links.broadcast_addr ? RTN_BROADCAST : RTN_UNICAST;
}

// A reply's source is left to the lookup, which takes the path's preferred one.
u32 fib_reply_source_addr(skbuff*)
{
    return 0;
}

u32 fib_result_source_addr(net_namespace*, fib_result*)
{
    return host::ipv4_links.local_addr;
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

}  // namespace varnu
