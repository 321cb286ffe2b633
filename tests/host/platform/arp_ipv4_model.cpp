// The host stand-in of what ARP asks of the address, route and forwarding-table code, for
// ARP's tests and its fuzz harness: answers from the case's ipv4_model. Addresses listed as
// local are local on their device, 255.255.255.255 and a local subnet's .255 are broadcast,
// 224/4 is multicast, the rest unicast. An input route to a local address is a local route on
// the receiving device; to a listed prefix (or a local subnet) a unicast route by its device.
// Routes are the model's own records, never freed.
#include "../arp/ipv4_model.h"

#include <net/inetdevice.h>
#include <uapi/varnu/in_route.h>

#include <varnu/err.h>
#include <varnu/errno.h>

namespace varnu {

using arptest::model;
using arptest::same_subnet;

namespace {

bool is_local(const net_device* dev, u32 addr)
{
    for (const auto& l : model.locals)
        if (l.addr == addr && (!dev || l.dev == dev))
            return true;
    return false;
}

const net_device* route_device(u32 daddr)
{
    for (const auto& r : model.routes)
        if (same_subnet(r.prefix, daddr))
            return r.dev;
    for (const auto& l : model.locals)
        if (same_subnet(l.addr, daddr))
            return l.dev;
    return nullptr;
}

ipv4_route* model_route(ipv4_route* rt, const net_device* dev, u16 type)
{
    *rt = ipv4_route{};
    rt->dst.netdev = const_cast<net_device*>(dev);
    // Never released to zero: the model owns its routes.
    atomic_set(&rt->dst.refcnt, 1 << 20);
    rt->route_type = type;
    return rt;
}

}  // namespace

unsigned inet_addr_type_dev_table(net_namespace*, const net_device* dev, u32 addr)
{
    u32 h = be32_to_cpu(addr);
    if (h == 0xffffffff)
        return RTN_BROADCAST;
    if ((h & 0xf0000000) == 0xe0000000)
        return RTN_MULTICAST;
    if (is_local(dev, addr))
        return RTN_LOCAL;
    for (const auto& l : model.locals)
        if (same_subnet(l.addr, addr) && (h & 0xff) == 0xff)
            return RTN_BROADCAST;
    return RTN_UNICAST;
}

u32 inet_select_addr(const net_device* dev, u32, int)
{
    for (const auto& l : model.locals)
        if (l.dev == dev)
            return l.addr;
    return 0;
}

u32 inet_confirm_addr(net_namespace*, in_device* in_dev, u32 dst, u32 local, int)
{
    for (const auto& l : model.locals)
        if (l.addr == local && (!in_dev || in_dev_of(l.dev) == in_dev) && (!dst || same_subnet(dst, local)))
            return local;
    return 0;
}

int inet_address_on_link(in_device* in_dev, u32 a, u32 b)
{
    for (const auto& l : model.locals)
        if (in_dev_of(l.dev) == in_dev && same_subnet(l.addr, a) && (!b || same_subnet(l.addr, b)))
            return 1;
    return 0;
}

int ip_route_input_noref(skbuff* skb, u32 daddr, u32, u8, net_device* dev)
{
    ipv4_route* rt;
    if (is_local(nullptr, daddr)) {
        rt = model_route(&model.local_route, dev, RTN_LOCAL);
    } else {
        const net_device* out = route_device(daddr);
        if (!out)
            return -ENETUNREACH;
        rt = model_route(&model.unicast_route, out, RTN_UNICAST);
    }
    skb->dst_ref = reinterpret_cast<unsigned long>(&rt->dst) | 1;  // borrowed
    return 0;
}

ipv4_route* ip_route_output_flow(net_namespace*, ipv4_flow* fl, const sock*)
{
    const net_device* out = route_device(fl->daddr);
    if (!out)
        return ERR_PTR<ipv4_route>(-ENETUNREACH);
    return model_route(&model.unicast_route, out, RTN_UNICAST);
}

void ipv4_bump_route_generation(net_namespace*)
{
    model.generation_bumps++;
}

}  // namespace varnu
