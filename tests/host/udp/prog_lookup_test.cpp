// The UDP lookup of networking programs: a bound socket found by its tuple from a packet's
// and an XDP buffer's side, handed out without a reference (it is freed after a grace
// period), and given back by a release that leaves its count alone.
#include "udp_fixture.h"

#include <net/filter_sock.h>
#include <net/xdp.h>
#include <uapi/varnu/bpf_sock.h>

namespace udptest {
namespace {

u64 P(const void* p) { return u64(uintptr_t(p)); }

using ProgLookupTest = UdpTest;

TEST_F(ProgLookupTest, BoundSocketsAreFoundWithoutAReference)
{
    sock* sk = make();
    ASSERT_EQ(bind(sk, LOCAL, 5353), 0);
    skbuff* skb = alloc_skb(64, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    skb->dev = dev;
    xdp_rxq_info rxq{};
    rxq.rxq_dev = dev;
    xdp_buff xdp{};
    xdp.rxq = &rxq;

    sock_tuple t{};
    t.ipv4 = {PEER, LOCAL, cpu_to_be16(40000), cpu_to_be16(5353)};
    const u64 here = u64(SOCK_LOOKUP_CURRENT_NETNS);
    const int refs = refcount_read(&sk->sk_refcnt);
    EXPECT_EQ(bpf_sk_lookup_udp(P(skb), P(&t), SOCK_TUPLE_IPV4_SIZE, here, 0), P(sk));
    EXPECT_EQ(bpf_xdp_sk_lookup_udp(P(&xdp), P(&t), SOCK_TUPLE_IPV4_SIZE, here, 0), P(sk));
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), refs);
    EXPECT_EQ(bpf_sk_release(P(sk), 0, 0, 0, 0), 0u);
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), refs);

    t.ipv4.dport = cpu_to_be16(5354);
    EXPECT_EQ(bpf_sk_lookup_udp(P(skb), P(&t), SOCK_TUPLE_IPV4_SIZE, here, 0), 0u);
    kfree_skb(skb);
}

}  // namespace
}  // namespace udptest
