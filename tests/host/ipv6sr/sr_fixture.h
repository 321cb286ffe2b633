// Segment Routing fixture: the IPv6 packet-path fixture with the initial namespace's Segment
// Routing state and the two route-encapsulation types registered, Segment Routing headers
// built field by field, route-encapsulation attributes nested as a route request carries
// them, and a route on a simeth end that a case attaches to its packets.
#pragma once

#include "../ipv6path/v6_fixture.h"

#include <net/dst.h>
#include <net/ip6_route.h>
#include <net/lwtunnel.h>
#include <net/seg6.h>
#include <net/seg6_local.h>
#include <uapi/varnu/seg6_iptunnel.h>
#include <uapi/varnu/seg6_local.h>

namespace varnu::srtest {

using namespace ipv6pathtest;

// A header with these segments (index 0 first), `tlvs` after them, segments left `sl`
// (-1: the last entry), and hdrlen made to fit unless `hdrlen` is given.
inline octets srh(std::vector<in6_addr> segs, int sl = -1, octets tlvs = {}, int hdrlen = -1, u8 next = 59)
{
    u8 last = u8(segs.size() - 1);
    size_t len = 8 + 16 * segs.size() + tlvs.size();
    octets h{next, u8(hdrlen >= 0 ? hdrlen : int(len / 8 - 1)), 4, u8(sl >= 0 ? sl : last), last, 0, 0, 0};
    for (const in6_addr& a : segs)
        h.insert(h.end(), a.s6_addr, a.s6_addr + 16);
    h.insert(h.end(), tlvs.begin(), tlvs.end());
    return h;
}

// One attribute (type, payload), padded to 4 bytes.
inline octets attr(u16 type, const octets& payload)
{
    octets a(4);
    u16 len = u16(4 + payload.size());
    memcpy(&a[0], &len, 2);
    memcpy(&a[2], &type, 2);
    a.insert(a.end(), payload.begin(), payload.end());
    a.resize((a.size() + 3) & ~size_t(3));
    return a;
}
inline octets u32_attr(u16 type, u32 v)
{
    octets p(4);
    memcpy(p.data(), &v, 4);
    return attr(type, p);
}
inline octets addr_attr(u16 type, const in6_addr& a) { return attr(type, octets(a.s6_addr, a.s6_addr + 16)); }
inline octets nest(const octets& inner) { return attr(0x8000 | 1, inner); }  // the route's encap attribute

inline octets tunnel_info(int mode, const octets& hdr)
{
    octets p(4);
    memcpy(p.data(), &mode, 4);
    p.insert(p.end(), hdr.begin(), hdr.end());
    return p;
}

inline bool seg6_registered()
{
    static const bool done = seg6_tunnel_register() == 0 && seg6_local_register() == 0;
    return done;
}

class SrTest : public V6Test {
protected:
    net_device* out = nullptr;  // the route's device
    ipv6_route* route = nullptr;
    std::vector<lwtunnel_state*> states;

    void SetUp() override
    {
        V6Test::SetUp();
        ASSERT_TRUE(seg6_registered());
        ASSERT_EQ(seg6_netns_init(&init_net), 0);
        out = up_device("sr0");
        ASSERT_NE(out, nullptr);
        // The reduced record holds no addresses: source selection finds none on it.
        list_init(&in6_dev_of(out)->addresses);
        route = ip6_dst_alloc(&init_net, out, 0);
        ASSERT_NE(route, nullptr);
    }
    void TearDown() override
    {
        for (lwtunnel_state* s : states)
            lwtstate_put(s);
        if (route)
            dst_release(&route->dst);
        rcu_barrier();
        seg6_netns_exit(&init_net);
        V6Test::TearDown();
    }

    // A route to the segments' network (2001:db8::/64) through sr0, for packets routed again
    // towards a segment.
    int route_segments_out()
    {
        in6_addr net = global(0);
        fib6test::request r = route_request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, 64);
        r.attr(RTA_DST, &net, 16).word(RTA_OIF, u32(out->ifindex));
        return sock->ack_of(r.done());
    }

    // Builds a state of `type` from the nested attributes; the case keeps it.
    int build(u16 type, const octets& nested, unsigned family = AF_INET6, lwtunnel_state** out = nullptr)
    {
        octets n = nest(nested);
        lwtunnel_state* ts = nullptr;
        int err = lwtunnel_build_state(type, reinterpret_cast<nla_header*>(n.data()), family, nullptr, &ts, nullptr);
        if (err == 0) {
            states.push_back(lwtstate_get(ts));
            if (out)
                *out = ts;
        }
        return err;
    }

    // A packet as the route layer hands it on: data at the network header, the case's route
    // attached with a counted reference.
    // Room enough in front that the builders need not grow the head: a case that holds a
    // second reference to read the packet afterwards could not have it reallocated.
    skbuff* routed(const octets& bytes)
    {
        skbuff* skb = alloc_skb(256 + unsigned(bytes.size()), GFP_KERNEL);
        skb_reserve_room(skb, 192);
        memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
        skb_reset_network_header(skb);
        skb_set_transport_header(skb, 40);
        skb->dev = &d0.dev;
        skb->hdr.pkttype = PKT_HOST;
        memset(skb->control, 0, sizeof(skb->control));
        skb->hdr.proto = cpu_to_be16(0x86dd);
        dst_hold(&route->dst);
        skb->dst_ref = reinterpret_cast<unsigned long>(&route->dst);
        return skb;
    }

    static octets bytes_of(const skbuff* skb)
    {
        octets b(skb->len);
        EXPECT_EQ(skb_copy_bits(skb, 0, b.data(), int(b.size())), 0);
        return b;
    }
};

}  // namespace varnu::srtest
