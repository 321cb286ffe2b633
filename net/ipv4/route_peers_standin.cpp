// Stand-ins for what the route code calls in the IPv4 code built beside it (the trie and front
// end, route-attribute and nexthop paths, addresses, receive, output, ICMP, ARP, inet peers)
// until that code is merged: no tables, so lookups find nothing and every source is accepted;
// no addresses; packets handed on are dropped. Deleted in the merge that brings the real
// definitions.
#include <net/arp.h>
#include <net/inetdevice.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/nexthop.h>
#include <uapi/varnu/in_route.h>
#include <varnu/errno.h>
#include <varnu/skbuff.h>

namespace varnu {

const fib_route_type_prop fib_route_type_props[RTN_MAX + 1] = {
    {0, RT_SCOPE_NOWHERE},       {0, RT_SCOPE_UNIVERSE},      {0, RT_SCOPE_HOST},
    {0, RT_SCOPE_LINK},          {0, RT_SCOPE_LINK},          {0, RT_SCOPE_UNIVERSE},
    {-EINVAL, RT_SCOPE_UNIVERSE}, {-EHOSTUNREACH, RT_SCOPE_UNIVERSE}, {-EACCES, RT_SCOPE_UNIVERSE},
    {-EAGAIN, RT_SCOPE_UNIVERSE}, {-EINVAL, RT_SCOPE_NOWHERE}, {-EINVAL, RT_SCOPE_NOWHERE},
    {-EACCES, RT_SCOPE_UNIVERSE},
};
neigh_table arp_tbl;

int fib_route_lookup(net_namespace*, const ipv4_flow*, fib_result*, int) { return -EAGAIN; }
int fib_check_source_addr(skbuff*, u32, u32, u8, int, net_device*, in_device*, u32* itag)
{
    *itag = 0;
    return 0;
}
void fib_choose_path(net_namespace*, fib_result*, ipv4_flow*, const skbuff*) {}
void fib_choose_multipath(fib_result*, int) {}
int fib_route_msg_fill(skbuff*, u32, u32, int, u32, u8, u32, int, u8, fib_info*, unsigned) { return -EMSGSIZE; }
unsigned inet_addr_type(net_namespace*, u32) { return RTN_UNICAST; }
int nexthop_num_paths(const nexthop*) { return 1; }
nexthop* nexthop_select_path(nexthop* nh, int) { return nh; }
fib_path_common* nexthop_path_common(nexthop*) { return nullptr; }
u32 fib_reply_source_addr(skbuff*) { return 0; }
u32 fib_result_source_addr(net_namespace*, fib_result*) { return 0; }
unsigned inet_addr_type_dev_table(net_namespace*, const net_device*, u32) { return RTN_UNICAST; }

}  // namespace varnu
