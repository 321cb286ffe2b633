// TCP streams over the UCC pair that the controllers' rings shape: a long stream wraps both
// rings many times and leaves every transmit descriptor reclaimed, every receive descriptor
// empty with a mapped buffer, and no mapping more than the receive ring's; a receive interrupt
// taken late fills the receive ring, the controller drops what finds no empty descriptor and
// TCP recovers it; a transmitter stalled past the watchdog is restarted and the connection
// goes on.
#include <gtest/gtest.h>

#include "ucc_wire.h"

#include <algorithm>

namespace tcpnettest {
namespace {

constexpr u32 EV_RX_BUSY_BIT = 0x08000000;

struct UccRings : ControllerPairTest {
    ucc_link* wire_of() { return static_cast<ucc_link*>(link.get()); }
    ucc_eth_private* priv_of(from side) { return wire_of()->priv[int(side)]; }
    ucc_eth_model* model_of(from side) { return &wire_of()->models[int(side)]; }

    // Both controllers' rings resized through the driver's ring-parameter operation, which
    // takes effect at the next open.
    void set_rings(u32 rx, u32 tx)
    {
        with_links_down([&](net_device* dev) {
            dev_close(dev);
            ethtool_rings_rec r{};
            r.rx = rx;
            r.tx = tx;
            EXPECT_EQ(dev->ethtool_ops->apply_ring_sizes(dev, &r), 0);
            EXPECT_EQ(dev_open(dev, nullptr), 0);
        });
    }

    // Every transmit descriptor back with the driver and none ready, no frame held, the
    // byte-queue limits with nothing in flight; every receive descriptor empty and holding a
    // buffer; no DMA mapping but the receive buffers'.
    void expect_rings_settled(from side)
    {
        SCOPED_TRACE(side == from::client ? "client" : "server");
        ucc_eth_private* p = priv_of(side);
        unsigned tx_len = p->eth_config->tx_ring_len[0], rx_len = p->eth_config->rx_ring_len[0];
        EXPECT_EQ(p->tx_conf_bd[0], p->tx_next_bd[0]);
        EXPECT_EQ(p->tx_dirty_index[0], p->tx_cur_index[0]);
        for (unsigned i = 0; i < tx_len; i++) {
            EXPECT_EQ(p->tx_skbuff[0][i], nullptr) << "slot " << i;
            EXPECT_EQ(ioread32be(p->tx_bd_ring_base[0] + 8 * i) & TXBD_READY, 0u) << "descriptor " << i;
        }
        dql* q = &netdev_get_tx_queue(end_of(side), 0)->dql;
        EXPECT_EQ(q->queued_count, q->completed_count) << "bytes the queue still counts in flight";
        for (unsigned i = 0; i < rx_len; i++) {
            EXPECT_NE(p->rx_skbuff[0][i], nullptr) << "slot " << i;
            EXPECT_EQ(ioread32be(p->rx_bd_ring_base[0] + 8 * i) & RXBD_EMPTY, RXBD_EMPTY) << "descriptor " << i;
        }
        ucc_eth_model* m = model_of(side);
        EXPECT_EQ(m->mappings.size(), rx_len);
        EXPECT_EQ(m->bad_unmaps, 0u);
    }
};

TEST_F(UccRings, a_long_stream_wraps_both_rings_loses_nothing_and_every_descriptor_comes_back)
{
    auto p = established();
    ASSERT_NE(p.server, nullptr);
    constexpr size_t N = 2 << 20;
    std::vector<u8> all = stream(p, N, 60 * HZ);
    ASSERT_EQ(all.size(), N) << "stalled";
    EXPECT_TRUE(all == pattern(N)) << "the stream arrived out of order or damaged";
    advance(HZ);  // the last ACKs and the delayed ones
    EXPECT_EQ(tcp(TCP_CNT_RETRANS_SEGS), 0u) << "a frame was lost on a wire that loses none\n" << describe(trace);
    // The data frames alone went round the client's transmit ring and the server's receive
    // ring many times.
    ucc_eth_private* server = priv_of(from::server);
    EXPECT_GT(end_of(from::client)->stats.tx_packets, 20u * priv_of(from::client)->eth_config->tx_ring_len[0]);
    EXPECT_GT(end_of(from::server)->stats.rx_packets, 20u * server->eth_config->rx_ring_len[0]);
    EXPECT_EQ(end_of(from::server)->stats.rx_dropped, 0u);
    EXPECT_EQ(end_of(from::server)->stats.rx_errors, 0u) << "the receive ring was never full";
    for (from side : {from::client, from::server})
        expect_rings_settled(side);
}

// The server's interrupt taken only every fourth tick: the client's window outruns its
// 32-descriptor ring, the controller drops the frames that find no empty descriptor and says
// so, and TCP sends them again.
TEST_F(UccRings, interrupts_taken_late_overrun_the_receive_ring_and_the_stream_still_arrives_whole)
{
    auto p = established();
    ASSERT_NE(p.server, nullptr);
    constexpr size_t N = 1 << 20;
    unsigned busy_before = unsigned(end_of(from::server)->stats.rx_errors);
    std::vector<u8> all = stream(p, N, 60 * HZ, 4);
    ASSERT_EQ(all.size(), N) << "stalled\n" << describe(trace);
    EXPECT_TRUE(all == pattern(N)) << "the stream arrived out of order or damaged";
    advance(HZ);
    EXPECT_GT(end_of(from::server)->stats.rx_errors, busy_before) << "the ring never overran";
    EXPECT_GT(tcp(from::client, TCP_CNT_RETRANS_SEGS), 0u);
    EXPECT_EQ(ucc_eth_model_event(model_of(from::server)) & EV_RX_BUSY_BIT, 0u) << "the busy event was left";
    for (from side : {from::client, from::server})
        expect_rings_settled(side);
}

// A transmitter that stops taking frames: the ring fills, the watchdog finds the queue
// stopped and the driver's timeout work restarts the controller, releasing what its ring held;
// the connection goes on, TCP sending the dropped segments again.
TEST_F(UccRings, a_transmitter_stalled_past_the_watchdog_is_restarted_and_the_stream_goes_on)
{
    auto p = established();
    ASSERT_NE(p.server, nullptr);
    ucc_eth_model* m = model_of(from::client);
    unsigned inits = m->init_commands;
    wire_of()->tx_stalled[int(from::client)] = true;
    constexpr size_t FIRST = 20 * 1448, N = 1 << 20;
    ASSERT_EQ(send(p.client, FIRST), int(FIRST));
    // The first window and the retransmissions of its timeouts fill the 16 descriptors.
    advance(10 * HZ);
    EXPECT_GT(m->init_commands, inits) << "the watchdog restarted the controller";
    EXPECT_GE(end_of(from::client)->stats.tx_errors, 1u);
    wire_of()->tx_stalled[int(from::client)] = false;
    std::vector<u8> all = stream(p, N, 60 * HZ, 0, FIRST);
    ASSERT_EQ(all.size(), FIRST + N) << "the queue never ran again\n" << describe(trace);
    EXPECT_TRUE(all == pattern(FIRST + N));
    advance(HZ);
    EXPECT_EQ(state(p.client), TCP_ST_ESTABLISHED);
    for (from side : {from::client, from::server})
        expect_rings_settled(side);
}

// Frames of the largest MTU the driver allows: with the controller's two bytes of padding in
// front they fill a receive buffer to its last byte.
TEST_F(UccRings, a_stream_at_the_largest_mtu_arrives_whole)
{
    for (from side : {from::client, from::server}) {
        rtnl_lock();
        EXPECT_EQ(dev_set_mtu(end_of(side), int(end_of(side)->max_mtu)), 0);
        rtnl_unlock();
    }
    auto p = established();
    ASSERT_NE(p.server, nullptr);
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace[0].mss, 1518 - 40) << "the SYN offers the MTU's MSS";
    constexpr size_t N = 1 << 20;
    std::vector<u8> all = stream(p, N, 60 * HZ);
    ASSERT_EQ(all.size(), N) << "stalled\n" << describe(trace);
    EXPECT_TRUE(all == pattern(N));
    advance(HZ);
    EXPECT_EQ(tcp(TCP_CNT_RETRANS_SEGS), 0u) << describe(trace);
    EXPECT_TRUE(std::any_of(trace.begin(), trace.end(), [](const segment& s) { return s.len == 1518 - 52; }))
        << "no segment filled the MTU (timestamps take 12 bytes)";
    EXPECT_EQ(end_of(from::server)->stats.rx_dropped, 0u);
    for (from side : {from::client, from::server})
        expect_rings_settled(side);
}

struct ring_sizes {
    u32 rx, tx;
};
struct UccSmallRings : UccRings, ::testing::WithParamInterface<ring_sizes> {};

// Rings of a few descriptors: the transmit ring fills again and again (the queue stops as the
// last descriptor is taken and the reclaim wakes it), the receive ring is refilled by every
// poll, and nothing is lost.
TEST_P(UccSmallRings, carry_a_stream_without_loss)
{
    set_rings(GetParam().rx, GetParam().tx);
    ASSERT_EQ(priv_of(from::client)->eth_config->tx_ring_len[0], GetParam().tx);
    auto p = established();
    ASSERT_NE(p.server, nullptr);
    constexpr size_t N = 1 << 20;
    std::vector<u8> all = stream(p, N, 60 * HZ);
    ASSERT_EQ(all.size(), N) << "stalled\n" << describe(trace);
    EXPECT_TRUE(all == pattern(N)) << "the stream arrived out of order or damaged";
    advance(HZ);
    EXPECT_EQ(tcp(TCP_CNT_RETRANS_SEGS), 0u) << describe(trace);
    EXPECT_EQ(end_of(from::server)->stats.rx_errors, 0u) << "the receive ring was full";
    for (from side : {from::client, from::server})
        expect_rings_settled(side);
}

INSTANTIATE_TEST_SUITE_P(Sizes, UccSmallRings, ::testing::Values(ring_sizes{8, 2}, ring_sizes{12, 3}, ring_sizes{16, 16}),
                         [](const auto& info) {
                             return "rx" + std::to_string(info.param.rx) + "_tx" + std::to_string(info.param.tx);
                         });

}  // namespace
}  // namespace tcpnettest
