// IPv4 receive-path fixture: the data-path fixture's allocator leak check and console, one
// unregistered device in the initial namespace with the namespace's IP counters zeroed, and
// packets built byte by byte (a header with any options, then a payload) with the data at the
// network header, as the device layer hands them up.
#pragma once

#include "../netpath/netpath_fixture.h"

#include <initializer_list>
#include <vector>

#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <uapi/varnu/in_route.h>

namespace varnu::iptest {

using nettest::bare_dev;

constexpr u32 addr(u8 a, u8 b, u8 c, u8 d) { return cpu_to_be32(u32(a) << 24 | u32(b) << 16 | u32(c) << 8 | d); }

struct packet_spec {
    std::vector<u8> options;  // padded by the caller to a multiple of 4 when it wants a valid IHL
    u32 payload = 8;
    u8 protocol = 17;
    u8 tos = 0;
    u32 saddr = addr(10, 0, 0, 1);
    u32 daddr = addr(10, 0, 0, 2);
    u16 frag_off = 0;  // host order
    u32 padding = 0;   // link-layer bytes after the datagram
};

// A stand-in route the tests attach themselves: its input operation records the packets.
struct test_route {
    ipv4_route rt{};  // first: the packet's route leads back to its test_route
    std::vector<skbuff*> packets;

    static int record(skbuff* skb)
    {
        reinterpret_cast<test_route*>(skb_route(skb))->packets.push_back(skb);
        return 0;
    }
    explicit test_route(u16 type = RTN_LOCAL, bool input = true)
    {
        rt.route_type = type;
        rt.is_input = input;
        rt.dst.input_fn = record;
        atomic_set(&rt.dst.refcnt, 1);
    }
    ~test_route()
    {
        for (skbuff* s : packets)
            kfree_skb(s);
    }
    // Attached as a borrowed reference: nobody releases it.
    void attach(skbuff* skb) { skb->dst_ref = reinterpret_cast<unsigned long>(&rt.dst) | 1ul; }
};

class IpTest : public nettest::NetpathTest {
protected:
    bare_dev d0{"eth0"};

    void SetUp() override
    {
        NetpathTest::SetUp();
        d0.dev.namespace_ = &init_net;
        memset(init_net.ipv4.ip_counters, 0, sizeof(init_net.ipv4.ip_counters));
        memset(init_net.ipv4.ext_counters, 0, sizeof(init_net.ipv4.ext_counters));
    }

    static u64 counter(ip_counter c) { return ip_counter_read(&init_net, c); }

    // The whole header (20 bytes plus options) with a valid checksum and total length.
    static std::vector<u8> header(const packet_spec& s)
    {
        unsigned hlen = IPV4_HDR_LEN + unsigned(s.options.size());
        std::vector<u8> h(hlen, 0);
        h[0] = u8(0x40 | (hlen / 4));
        h[1] = s.tos;
        put_unaligned_be16(u16(hlen + s.payload), &h[2]);
        put_unaligned_be16(0x1234, &h[4]);
        put_unaligned_be16(s.frag_off, &h[6]);
        h[8] = 64;
        h[9] = s.protocol;
        memcpy(&h[12], &s.saddr, 4);
        memcpy(&h[16], &s.daddr, 4);
        if (!s.options.empty())
            memcpy(&h[20], s.options.data(), s.options.size());
        put_unaligned_be16(ip_fast_csum(h.data(), hlen / 4), &h[10]);
        return h;
    }

    // `bytes` (a header) followed by the payload and padding, data at the network header.
    skbuff* packet_from(const std::vector<u8>& bytes, u32 payload, u32 padding = 0)
    {
        skbuff* skb = alloc_skb(128 + unsigned(bytes.size()) + payload + padding, GFP_KERNEL);
        skb_reserve_room(skb, 64);
        memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
        u8* p = skb_put(skb, payload + padding);
        for (u32 i = 0; i < payload + padding; i++)
            p[i] = skbtest::pattern(i);
        skb_reset_network_header(skb);
        skb->dev = &d0.dev;
        skb->hdr.iif = d0.dev.ifindex;  // as the receive core sets it
        skb->hdr.pkttype = PKT_HOST;
        return skb;
    }
    skbuff* packet(const packet_spec& s = {}) { return packet_from(header(s), s.payload, s.padding); }
};

}  // namespace varnu::iptest
