// What the output path, forwarding and ICMP call in the other IPv4 parts, for this test
// program until those parts are in the kernel library: each definition goes when its owner's
// code arrives (the program's duplicate check names the ones to delete). They keep only what
// the cases look at: the routes handed out, the peers' redirect state, the calls made.
#include "ipout_fixture.h"

namespace varnu {

ipv4_route_settings ipv4_route_conf = {
    .redirect_load = 5,
    .redirect_number = 9,
    .redirect_silence = 5 << 10,
};

ipv4_route* ip_route_output_flow(net_namespace*, ipv4_flow* fl, const sock*)
{
    auto& f = ipouttest::Fixture::current();
    f.lookups.push_back(*fl);
    if (!f.reply_route)
        return ERR_PTR<ipv4_route>(-ENETUNREACH);
    if (!fl->saddr)
        fl->saddr = f.local_addr;
    dst_hold(&f.reply_route->dst);
    return f.reply_route;
}

ipv4_route* rt_dst_clone(net_device*, ipv4_route*)
{
    return ERR_PTR<ipv4_route>(-ENOMEM);
}

void ipv4_update_pmtu(skbuff*, net_namespace*, u32 mtu, int, u8)
{
    ipouttest::Fixture::current().pmtu_updates.push_back(mtu);
}

void ipv4_redirect(skbuff*, net_namespace*, int, u8)
{
    ipouttest::Fixture::current().redirects_applied++;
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

int ip_options_build_echo(net_namespace*, ipv4_options* reply, skbuff*, const ipv4_options*)
{
    memset(reply, 0, sizeof(*reply));
    return 0;
}

void ip_options_write(skbuff*, const ipv4_options*, u32, ipv4_route*, bool) {}
void ip_forward_options(skbuff*) {}

bool ip_router_alert_deliver(skbuff*)
{
    return false;
}

u32 inet_current_timestamp()
{
    return cpu_to_be32(0x01020304);
}

u32 inet_select_addr(const net_device*, u32, int)
{
    return ipouttest::Fixture::current().local_addr;
}

u32 fib_reply_source_addr(skbuff* skb)
{
    return ip_hdr(skb)->daddr;
}

unsigned inet_addr_type_dev_table(net_namespace*, const net_device*, u32 addr)
{
    return addr == ipouttest::Fixture::current().broadcast_addr ? RTN_BROADCAST : RTN_UNICAST;
}

}  // namespace varnu
