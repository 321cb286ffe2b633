// The receive path's neighbours as this folder's cases set them (see peers.h).
#include "peers.h"

#include <net/icmp.h>
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <uapi/varnu/in_route.h>
#include <varnu/errno.h>

namespace varnu {

namespace iptest {
peer_state peers;
}

using iptest::peers;

void __icmp_send(skbuff* skb, int type, int code, u32 info, const ipv4_options* opt)
{
    peers.icmp.push_back({type, code, info});
}

int ip_route_input_noref(skbuff* skb, u32 daddr, u32 saddr, u8 tos, net_device* dev)
{
    peers.looked_up.push_back(daddr);
    if (peers.route_error)
        return peers.route_error;
    ipv4_route* rt = peers.route;
    for (auto& [to, r] : peers.routes)
        if (to == daddr)
            rt = r;
    skb->dst_ref = reinterpret_cast<unsigned long>(&rt->dst) | 1ul;
    return 0;
}

unsigned inet_addr_type(net_namespace* net, u32 addr)
{
    return addr == peers.local_addr ? RTN_LOCAL : RTN_UNICAST;
}

u32 fib_reply_source_addr(skbuff* skb) { return peers.local_addr; }

int fib_route_lookup(net_namespace* net, const ipv4_flow* flp, fib_result* res, int flags) { return -ENETUNREACH; }

u32 inet_select_addr(const net_device* dev, u32 dst, int scope) { return peers.local_addr; }

}  // namespace varnu
