// Fragmentation and reassembly over the output fixture's device and routes: datagrams cut by
// the real fragmenter (captured as bytes in the order sent) and fed back, in any order, to the
// real reassembly as received packets with the local route borrowed. The IPv4 fragment family
// and the initial namespace's directory are started once; every case ends by letting the
// queues it left expire, so none outlives it.
#pragma once

#include "../ipout/ipout_fixture.h"

#include <net/inet_frag.h>
#include <net/route.h>
#include <varnu/jiffies.h>
#include <varnu/sysctl.h>

#include <algorithm>
#include <optional>

namespace ipfragtest {

using namespace varnu;
using ipouttest::addr;
using bytes = std::vector<u8>;

constexpr u32 PEER = addr(10, 0, 0, 2);

// A datagram of `size` bytes in all (20-byte header), payload a counting pattern.
inline bytes datagram(unsigned size, u16 id = 0x1234, bool df = false, u8 tos = 0, u8 protocol = 17)
{
    bytes payload(size - 20);
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = u8(i * 7 + (i >> 8));
    bytes p = ipouttest::ipv4_packet(PEER, addr(10, 0, 0, 1), protocol, 64, df, payload, tos);
    put_unaligned_be16(id, &p[4]);
    ip_send_check(p.data());
    return p;
}

// A fragment made by hand: header of `whole` with the given offset (bytes) and MF, and `len`
// payload bytes from that offset.
inline bytes fragment_of(const bytes& whole, unsigned offset, unsigned len, bool mf, bool df = false)
{
    bytes f(whole.begin(), whole.begin() + 20);
    f.insert(f.end(), whole.begin() + 20 + offset, whole.begin() + 20 + offset + len);
    put_unaligned_be16(u16(f.size()), &f[2]);
    put_unaligned_be16(u16((offset / 8) | (mf ? IP_MF : 0) | (df ? IP_DF : 0)), &f[6]);
    ip_send_check(f.data());
    return f;
}

struct Fixture : ipouttest::Fixture {
    std::vector<bytes> sent;  // what the fragmenter handed on, in order
    int fail_output_at = -1;  // the output refuses its n-th fragment

    static int capture_fragment(net_namespace*, sock*, skbuff* skb)
    {
        Fixture& f = static_cast<Fixture&>(current());
        int n = int(f.sent.size());
        bytes b(skb->len);
        EXPECT_EQ(skb_copy_bits(skb, 0, b.data(), int(b.size())), 0);
        kfree_skb(skb);
        if (n == f.fail_output_at)
            return -ENOBUFS;
        f.sent.push_back(b);
        return 0;
    }

    fqdir* dir() { return init_net.ipv4.frags_dir; }

    void SetUp() override
    {
        ipouttest::Fixture::SetUp();
        long before = host::alloc_live;
        static bool started = [] {
            ipfrag_init();
            return init_net.ipv4.frags_dir != nullptr;
        }();
        ASSERT_TRUE(started);
        live_before += host::alloc_live - before;
        // The namespace's defaults, whatever a case set.
        dir()->high_thresh = 4194304;
        dir()->low_thresh = 3145728;
        dir()->timeout = 30 * HZ;
        dir()->max_dist = 64;
        ASSERT_EQ(ipv4_frag_queue_count(&init_net), 0u);
    }

    void TearDown() override
    {
        // Every queue left expires; the fragments and records go.
        expire_all();
        EXPECT_EQ(ipv4_frag_queue_count(&init_net), 0u);
        EXPECT_EQ(ipv4_frag_mem_used(&init_net), 0ul);
        ipouttest::Fixture::TearDown();
    }

    // The wheel fires a timer of this length up to one granularity (512 jiffies) late.
    void expire_all()
    {
        jiffies += unsigned(dir()->timeout) + 512;
        tick();
        rcu_barrier();
    }

    // Cuts `packet` with the real fragmenter on an MTU of `mtu`: its result.
    int cut(const bytes& packet, unsigned mtu, u16 cb_flags = 0, u16 frag_max = 0)
    {
        route_mtu = mtu;
        skbuff* skb = received(packet, &fwd.rt);
        ipv4_cb(skb)->flags = cb_flags;
        ipv4_cb(skb)->frag_max_size = frag_max;
        return ip_do_fragment(&init_net, nullptr, skb, capture_fragment);
    }

    // Feeds one received fragment to reassembly: the reassembled datagram's bytes when it
    // completed it.
    std::optional<bytes> feed(const bytes& frag, int* result = nullptr, u32 user = IP_DEFRAG_LOCAL_DELIVER)
    {
        skbuff* skb = received(frag, &local_in.rt);
        int r = ip_defrag(&init_net, skb, user);
        if (result)
            *result = r;
        if (r)
            return std::nullopt;
        EXPECT_EQ(skb->data, skb_network_header(skb));
        bytes b(skb->len);
        EXPECT_EQ(skb_copy_bits(skb, 0, b.data(), int(b.size())), 0);
        last_cb = *ipv4_cb(skb);
        kfree_skb(skb);
        return b;
    }
    ipv4_skb_cb last_cb{};

    // The reassembled bytes equal the original datagram but for frag-off and the checksum.
    static void expect_same_datagram(const bytes& got, const bytes& want)
    {
        ASSERT_EQ(got.size(), want.size());
        EXPECT_TRUE(ipouttest::checksum_ok(got.data(), 20));
        EXPECT_EQ(get_unaligned_be16(&got[2]), want.size());
        EXPECT_TRUE(std::equal(got.begin() + 20, got.end(), want.begin() + 20)) << "payload differs";
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + 6, want.begin()));
        EXPECT_EQ(got[9], want[9]);
    }
};

}  // namespace ipfragtest
