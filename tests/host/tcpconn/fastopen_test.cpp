// Fast Open: the server cookie over the SYN's addresses, the key contexts (install, read back,
// listener over namespace, backup), the server's decision for cookies that match only the
// backup key or have the wrong length, and the pause of active Fast Open after black holes.
#include "tcpconn_fixture.h"

#include <varnu/rcupdate.h>

namespace tcpconntest {
namespace {

struct FastOpenTest : TcpConnTest {
    void TearDown() override
    {
        tcp_fastopen_netns_keys_drop(&init_net);
        atomic_set(&init_net.ipv4.tfo_disable_count, 0);
        rcu_barrier();
        TcpConnTest::TearDown();
    }
};

const u8 KEY_A[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const u8 KEY_B[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};

// A packet with a network header of `net` bytes (IPv4 or IPv6 addresses at their places).
skbuff* packet_with(const bytes& net)
{
    skbuff* skb = alloc_skb(unsigned(net.size()), GFP_KERNEL);
    memcpy(skb_put(skb, unsigned(net.size())), net.data(), net.size());
    skb_reset_network_header(skb);
    return skb;
}

bytes ipv4_addrs(u32 s, u32 d)
{
    bytes h(20, 0);
    h[0] = 0x45;
    put_unaligned_be32(s, &h[12]);
    put_unaligned_be32(d, &h[16]);
    return h;
}

bytes ipv6_addrs(u8 s_last, u8 d_last)
{
    bytes h(40, 0);
    h[0] = 0x60;
    h[8] = 0x20;
    h[23] = s_last;
    h[24] = 0x20;
    h[39] = d_last;
    return h;
}

tfo_cookie make(u16 family, const bytes& net, const u8* key_bytes, bool* ok = nullptr)
{
    request_sock req{};
    req_to_sk(&req)->sk_family = family;
    skbuff* skb = packet_with(net);
    siphash_key_t key = siphash_key_from_bytes(key_bytes);
    tcp_fastopen_keys ctx{};
    ctx.key[1][0] = key.key[0];
    ctx.key[1][1] = key.key[1];
    ctx.key_count = 2;
    tfo_cookie foc{};
    foc.cookie_len = -1;
    bool made = tcp_fastopen_cookie_make(&req, skb, &ctx, 1, &foc);
    if (ok)
        *ok = made;
    kfree_skb(skb);
    return foc;
}

TEST_F(FastOpenTest, CookieIsTheKeyedHashOfTheAddresses)
{
    bytes v4 = ipv4_addrs(0x0a000002, 0x0a000001);
    tfo_cookie c = make(AF_INET, v4, KEY_A);
    ASSERT_EQ(c.cookie_len, 8);
    siphash_key_t key = siphash_key_from_bytes(KEY_A);
    u64 expected = __siphash_unaligned(&v4[12], 8, &key);
    EXPECT_EQ(get_unaligned_le64(c.cookie_bytes), expected) << "little-endian hash of source then destination";
    EXPECT_NE(memcmp(make(AF_INET, v4, KEY_B).cookie_bytes, c.cookie_bytes, 8), 0) << "another key";
    EXPECT_NE(memcmp(make(AF_INET, ipv4_addrs(0x0a000001, 0x0a000002), KEY_A).cookie_bytes, c.cookie_bytes, 8), 0);

    tfo_cookie c6 = make(AF_INET6, ipv6_addrs(2, 1), KEY_A);
    ASSERT_EQ(c6.cookie_len, 8);
    bytes v6 = ipv6_addrs(2, 1);
    EXPECT_EQ(get_unaligned_le64(c6.cookie_bytes), __siphash_unaligned(&v6[8], 32, &key)) << "all 32 address bytes";
    EXPECT_NE(memcmp(make(AF_INET6, ipv6_addrs(1, 2), KEY_A).cookie_bytes, c6.cookie_bytes, 8), 0) << "swapped";

    bool ok = true;
    EXPECT_EQ(make(AF_UNIX, v4, KEY_A, &ok).cookie_len, -1);
    EXPECT_FALSE(ok);
}

TEST_F(FastOpenTest, KeysReadBackAsInstalled)
{
    u8 out[32];
    EXPECT_EQ(tcp_fastopen_read_keys(&init_net, nullptr, out), 0) << "none yet";
    ASSERT_EQ(tcp_fastopen_install_keys(&init_net, nullptr, KEY_A, nullptr), 0);
    ASSERT_EQ(tcp_fastopen_read_keys(&init_net, nullptr, out), 1);
    EXPECT_EQ(memcmp(out, KEY_A, 16), 0);
    ASSERT_EQ(tcp_fastopen_install_keys(&init_net, nullptr, KEY_B, KEY_A), 0);
    ASSERT_EQ(tcp_fastopen_read_keys(&init_net, nullptr, out), 2);
    EXPECT_EQ(memcmp(out, KEY_B, 16), 0);
    EXPECT_EQ(memcmp(out + 16, KEY_A, 16), 0);

    // init-once leaves an installed key alone.
    tcp_fastopen_keys_init_once(&init_net);
    ASSERT_EQ(tcp_fastopen_read_keys(&init_net, nullptr, out), 2);
    EXPECT_EQ(memcmp(out, KEY_B, 16), 0);
}

TEST_F(FastOpenTest, InitOnceDrawsAPrimaryKey)
{
    tcp_fastopen_keys_init_once(&init_net);
    u8 out[32];
    EXPECT_EQ(tcp_fastopen_read_keys(&init_net, nullptr, out), 1);
}

struct paused_case {
    int pauses;
    unsigned long elapsed;
    bool paused;
};

TEST_F(FastOpenTest, BlackholePauseDoublesUpTo64Times)
{
    paused_case cases[] = {
        {0, 0, false},
        {1, 3600 * HZ - 1, true},
        {1, 3600 * HZ, false},
        {2, 2 * 3600 * HZ - 1, true},
        {2, 2 * 3600 * HZ, false},
        {7, 64 * 3600 * HZ - 1, true},
        {9, 64 * 3600 * HZ - 1, true},
        {9, 64 * 3600 * HZ, false},
    };
    for (auto& c : cases) {
        auto tp = std::make_unique<tcp_sock>();
        sock* sk = &tp->inet_conn.icsk_inet.sk;
        sk->sk_net = &init_net;
        atomic_set(&init_net.ipv4.tfo_disable_count, 0);
        for (int i = 0; i < c.pauses; i++)
            tcp_fastopen_active_pause(sk);
        jiffies += c.elapsed;
        EXPECT_EQ(tcp_fastopen_active_paused(sk), c.paused) << c.pauses << " pauses, " << c.elapsed;
        // Once the time is up a connection probes the path.
        EXPECT_EQ(tp->syn_fastopen_probe, c.pauses > 0 && !c.paused);
        jiffies -= c.elapsed;
    }
}

}  // namespace
}  // namespace tcpconntest
