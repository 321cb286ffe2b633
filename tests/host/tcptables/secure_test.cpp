// Keyed sequence numbers and offsets: stable for one input, different for swapped ends, the
// sequence clock never going back, and timestamp offsets only with "tcp_timestamps" = 1.
#include <gtest/gtest.h>

#include <host_hooks.h>

#include <net/net_namespace.h>
#include <net/tcp.h>
#include <varnu/byteorder.h>

namespace tcptables {
namespace {

using namespace varnu;

struct SecureNumbers : ::testing::Test {
    void SetUp() override { workqueue_host_setup(); }  // the keys' run-once sections end there
};

constexpr u32 A = cpu_to_be32(0x0a000001);
constexpr u32 B = cpu_to_be32(0x0a000002);

TEST_F(SecureNumbers, TimestampOffsetsFollowTheSetting)
{
    int saved = init_net.ipv4.sysctl_tcp_timestamps;
    u8 a6[16] = {0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    u8 b6[16] = {0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    for (int setting : {0, 2}) {
        init_net.ipv4.sysctl_tcp_timestamps = setting;
        EXPECT_EQ(secure_tcp_ts_offset(&init_net, A, B), 0u) << setting;
        EXPECT_EQ(secure_tcpv6_ts_off(&init_net, a6, b6), 0u) << setting;
    }
    init_net.ipv4.sysctl_tcp_timestamps = 1;
    u32 off = secure_tcp_ts_offset(&init_net, A, B);
    EXPECT_EQ(secure_tcp_ts_offset(&init_net, A, B), off);
    EXPECT_NE(secure_tcp_ts_offset(&init_net, B, A), off);
    EXPECT_NE(secure_tcpv6_ts_off(&init_net, a6, b6), secure_tcpv6_ts_off(&init_net, b6, a6));
    init_net.ipv4.sysctl_tcp_timestamps = saved;
}

TEST_F(SecureNumbers, PortOffsetsAreStableAndKeyedOnEveryInput)
{
    u32 off = secure_ipv4_port_ephemeral(A, B, cpu_to_be16(80));
    EXPECT_EQ(secure_ipv4_port_ephemeral(A, B, cpu_to_be16(80)), off);
    EXPECT_NE(secure_ipv4_port_ephemeral(B, A, cpu_to_be16(80)), off);
    EXPECT_NE(secure_ipv4_port_ephemeral(A, B, cpu_to_be16(81)), off);
    u8 a6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    u8 b6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    u32 off6 = secure_ipv6_port_ephemeral(a6, b6, cpu_to_be16(80));
    EXPECT_EQ(secure_ipv6_port_ephemeral(a6, b6, cpu_to_be16(80)), off6);
    EXPECT_NE(secure_ipv6_port_ephemeral(b6, a6, cpu_to_be16(80)), off6);
}

// The last answer of each is kept for a repeat of its input: asked in turns, every input must
// still get its own number, the first one it got.
TEST_F(SecureNumbers, KeptAnswersFollowTheirInputs)
{
    struct ends {
        u32 saddr, daddr;
        u16 dport;
    };
    const ends inputs[] = {{A, B, 80}, {A, B, 81}, {B, A, 80}, {A, A, 80}};
    constexpr unsigned n = sizeof(inputs) / sizeof(inputs[0]);
    int saved = init_net.ipv4.sysctl_tcp_timestamps;
    init_net.ipv4.sysctl_tcp_timestamps = 1;
    u32 port[n], ts[n];
    for (unsigned i = 0; i < n; i++) {
        port[i] = secure_ipv4_port_ephemeral(inputs[i].saddr, inputs[i].daddr, cpu_to_be16(inputs[i].dport));
        ts[i] = secure_tcp_ts_offset(&init_net, inputs[i].saddr, inputs[i].daddr);
    }
    for (unsigned i = 1; i < n; i++)
        EXPECT_NE(port[i], port[0]) << i;
    for (unsigned round = 0; round < 2; round++)
        for (unsigned k = 0; k < 2 * n; k++) {
            unsigned i = round ? (k * 3) % n : k / 2;  // each twice in a row, then jumping about
            EXPECT_EQ(secure_ipv4_port_ephemeral(inputs[i].saddr, inputs[i].daddr, cpu_to_be16(inputs[i].dport)),
                      port[i])
                << round << " " << i;
            EXPECT_EQ(secure_tcp_ts_offset(&init_net, inputs[i].saddr, inputs[i].daddr), ts[i]) << round << " " << i;
        }
    EXPECT_NE(ts[2], ts[0]);
    init_net.ipv4.sysctl_tcp_timestamps = saved;
}

// The hash's state after the two addresses is kept for the next number between the same two
// hosts. A sequence number from source port 0 hashes what the port offset hashes, with the
// same key: whatever pair was asked last, the two must differ by the clock term alone (another
// pair's state would give an unrelated number).
TEST_F(SecureNumbers, KeptAddressStateFollowsTheAddresses)
{
    struct ends {
        u32 saddr, daddr;
        u16 dport;
    };
    const ends inputs[] = {{A, B, 80}, {A, B, 81}, {B, A, 80}, {A, A, 80}, {B, B, 443}};
    constexpr unsigned n = sizeof(inputs) / sizeof(inputs[0]);
    auto clock_term = [&](unsigned i) {
        const ends& e = inputs[i];
        return secure_tcp_seq(e.saddr, e.daddr, 0, cpu_to_be16(e.dport)) -
               secure_ipv4_port_ephemeral(e.saddr, e.daddr, cpu_to_be16(e.dport));
    };
    const u32 start = clock_term(0);
    for (unsigned round = 0; round < 2; round++)
        for (unsigned k = 0; k < 2 * n; k++) {
            unsigned i = round ? (k * 3) % n : k / 2;  // each twice in a row, then jumping about
            EXPECT_LT(clock_term(i) - start, 1u << 24) << round << " " << i;
        }
}

TEST_F(SecureNumbers, SequenceNumbersAdvanceWithTimeAndDifferPerTuple)
{
    u32 first = secure_tcp_seq(A, B, cpu_to_be16(40000), cpu_to_be16(80));
    u32 second = secure_tcp_seq(A, B, cpu_to_be16(40000), cpu_to_be16(80));
    // The clock term only grows (one step per 64 ns): a tiny, non-negative distance.
    EXPECT_LT(second - first, 1u << 24);
    // Swapped ends give an unrelated number: one pair lands within the clock's reach by
    // chance once in 256, so four pairs are asked and one of them must land outside it (all
    // four by chance: once in 2^32, whatever key the run draws).
    unsigned unrelated = 0;
    for (u16 port : {40000, 40001, 50000, 60000}) {
        u32 ours = secure_tcp_seq(A, B, cpu_to_be16(port), cpu_to_be16(80));
        if (u32(secure_tcp_seq(B, A, cpu_to_be16(80), cpu_to_be16(port)) - ours) > 1u << 24)
            unrelated++;
    }
    EXPECT_GT(unrelated, 0u);
    u8 a6[16] = {0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    u8 b6[16] = {0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    u32 s6 = secure_tcpv6_seq(a6, b6, cpu_to_be16(40000), cpu_to_be16(80));
    EXPECT_LT(secure_tcpv6_seq(a6, b6, cpu_to_be16(40000), cpu_to_be16(80)) - s6, 1u << 24);
}

}  // namespace
}  // namespace tcptables
