// Stand-ins for what the route-attribute and nexthop code calls in the IPv4 code built beside
// it (the trie and front end, address selection, the route cache, ARP) until that code is
// merged: no tables, so lookups find nothing and addresses classify as unicast; nothing is
// cached. Deleted in the merge that brings the real definitions.
#include <net/arp.h>
#include <net/ip_fib.h>
#include <net/inetdevice.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <uapi/varnu/in_route.h>
#include <varnu/errno.h>

namespace varnu {

const fib_route_type_prop fib_route_type_props[RTN_MAX + 1] = {
    {0, RT_SCOPE_NOWHERE},       {0, RT_SCOPE_UNIVERSE},      {0, RT_SCOPE_HOST},
    {0, RT_SCOPE_LINK},          {0, RT_SCOPE_LINK},          {0, RT_SCOPE_UNIVERSE},
    {-EINVAL, RT_SCOPE_UNIVERSE}, {-EHOSTUNREACH, RT_SCOPE_UNIVERSE}, {-EACCES, RT_SCOPE_UNIVERSE},
    {-EAGAIN, RT_SCOPE_UNIVERSE}, {-EINVAL, RT_SCOPE_NOWHERE}, {-EINVAL, RT_SCOPE_NOWHERE},
    {-EACCES, RT_SCOPE_UNIVERSE},
};

fib_table* fib_table_by_id(net_namespace*, u32) { return nullptr; }
int fib_table_lookup(fib_table*, const ipv4_flow*, fib_result*, int) { return -EAGAIN; }
int fib_route_lookup(net_namespace*, const ipv4_flow*, fib_result*, int) { return -EAGAIN; }
unsigned inet_addr_type_table(net_namespace*, u32, u32) { return RTN_UNICAST; }
unsigned inet_addr_type_dev_table(net_namespace*, const net_device*, u32) { return RTN_UNICAST; }
void fib_flush_namespace(net_namespace*) {}
void fib_trie_notify_updated(net_namespace*, fib_request_info*) {}
u32 inet_select_addr(const net_device*, u32, int) { return 0; }
u32 ip_multipath_hash(const net_namespace*, const ipv4_flow*, const skbuff*, flow_keys*) { return 0; }
void ipv4_bump_route_generation(net_namespace* ns) { atomic_inc(&ns->ipv4.route_generation); }
neigh_table arp_tbl;

}  // namespace varnu
