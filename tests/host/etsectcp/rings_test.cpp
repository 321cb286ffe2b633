// TCP streams over the eTSEC pair that the controllers' rings shape: long and jumbo streams
// wrap both rings many times and leave every descriptor reclaimed and re-armed; rings of a few
// descriptors fill and wake again and again; a receive interrupt taken late overflows the
// receive ring, the controller halts its queue and the driver's poll restarts it while TCP
// recovers what was lost; a transmitter stalled past the watchdog is restarted and the
// connection goes on.
#include <gtest/gtest.h>

#include "etsec_wire.h"

#include <algorithm>

#include <uapi/varnu/socket.h>
#include <varnu/phy.h>
#include <varnu/phy_fixed.h>

namespace tcpnettest {
namespace {

struct EtsecRings : ControllerPairTest {
    etsec_link* wire_of() { return static_cast<etsec_link*>(link.get()); }
    etsec_private* priv_of(from side) { return wire_of()->priv[int(side)]; }
    etsec_model* model_of(from side) { return wire_of()->models[int(side)].get(); }

    // Both controllers' rings resized through the driver's ring-parameter operation.
    void set_rings(u32 rx, u32 tx)
    {
        with_links_down([&](net_device* dev) {
            ethtool_rings_rec r{};
            r.rx = rx;
            r.tx = tx;
            EXPECT_EQ(dev->ethtool_ops->apply_ring_sizes(dev, &r), 0);
        });
    }

    // Every transmit descriptor back with the driver, none ready, no buffer held, and the
    // byte-queue limits with nothing in flight.
    void expect_tx_reclaimed(from side)
    {
        SCOPED_TRACE(side == from::client ? "client" : "server");
        etsec_tx_queue* txq = priv_of(side)->tx_queue[0];
        EXPECT_EQ(txq->num_txbdfree, txq->tx_ring_size);
        EXPECT_EQ(txq->dirty_tx, txq->cur_tx);
        for (unsigned i = 0; i < txq->tx_ring_size; i++) {
            EXPECT_EQ(txq->tx_skbuff[i], nullptr) << "slot " << i;
            EXPECT_EQ(be32_to_cpu(txq->tx_bd_base[i].lstatus) >> 16 & BD_READY, 0u) << "descriptor " << i;
        }
        dql* q = &netdev_get_tx_queue(end_of(side), 0)->dql;
        EXPECT_EQ(q->queued_count, q->completed_count) << "bytes the queue still counts in flight";
    }

    // Every receive descriptor but one empty and the controller's, the queue not halted.
    void expect_rx_armed(from side)
    {
        SCOPED_TRACE(side == from::client ? "client" : "server");
        etsec_rx_queue* rxq = priv_of(side)->rx_queue[0];
        unsigned empty = 0;
        for (unsigned i = 0; i < rxq->rx_ring_size; i++)
            empty += be32_to_cpu(rxq->rx_bd_base[i].lstatus) >> 16 & BD_READY ? 1 : 0;
        EXPECT_EQ(empty, rxq->rx_ring_size - 1u);
        EXPECT_EQ(model_of(side)->reg(etsec_reg::RSTAT) & rstat_qhlt(0), 0u) << "the receive queue is halted";
    }
};

TEST_F(EtsecRings, a_long_stream_wraps_both_rings_loses_nothing_and_every_descriptor_comes_back)
{
    auto p = established();
    ASSERT_NE(p.server, nullptr);
    constexpr size_t N = 3 << 20;
    std::vector<u8> all = stream(p, N, 60 * HZ);
    ASSERT_EQ(all.size(), N) << "stalled";
    EXPECT_TRUE(all == pattern(N)) << "the stream arrived out of order or damaged";
    advance(HZ);  // the last ACKs and the delayed ones
    EXPECT_EQ(tcp(TCP_CNT_RETRANS_SEGS), 0u) << "a frame was lost on a wire that loses none\n"
                                             << describe(trace);
    // The data frames alone went round the transmit ring several times.
    // The statistics block's transmitted and received frame counters (0x6e4, 0x6a0).
    EXPECT_GT(model_of(from::client)->reg(etsec_reg::RMON + 0x64), 8u * 256);
    EXPECT_EQ(model_of(from::server)->rx_dropped_busy, 0u);
    EXPECT_EQ(priv_of(from::server)->rx_queue[0]->rx_packets, model_of(from::server)->reg(etsec_reg::RMON + 0x20));
    EXPECT_EQ(priv_of(from::server)->rx_queue[0]->rx_dropped, 0u);
    for (from side : {from::client, from::server}) {
        expect_tx_reclaimed(side);
        expect_rx_armed(side);
    }
}

// Jumbo frames: every data frame spans several receive buffers, and frames straddle the end
// of the ring.
TEST_F(EtsecRings, a_jumbo_stream_spans_receive_buffers_and_wraps_the_rings)
{
    with_links_down([](net_device* dev) { EXPECT_EQ(dev_set_mtu(dev, 9000), 0); });
    auto p = established();
    ASSERT_NE(p.server, nullptr);
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace[0].mss, 9000 - 40) << "the SYN offers the jumbo MSS";
    constexpr size_t N = 2 << 20;
    std::vector<u8> all = stream(p, N, 60 * HZ);
    ASSERT_EQ(all.size(), N) << "stalled";
    EXPECT_TRUE(all == pattern(N)) << "the stream arrived out of order or damaged";
    advance(HZ);
    EXPECT_EQ(tcp(TCP_CNT_RETRANS_SEGS), 0u) << describe(trace);
    EXPECT_TRUE(std::any_of(trace.begin(), trace.end(), [](const segment& s) { return s.len > 8000; }));
    EXPECT_EQ(priv_of(from::server)->rx_queue[0]->rx_dropped, 0u);
    EXPECT_GT(priv_of(from::server)->rx_queue[0]->rx_packets, 256u / 6 * 2) << "the ring went round";
    for (from side : {from::client, from::server}) {
        expect_tx_reclaimed(side);
        expect_rx_armed(side);
    }
}

// The server's interrupt taken only every third tick during a jumbo stream: its polls find
// dozens of descriptors filled, the ring overruns now and then and halts until the next
// poll, and TCP sends what was lost again.
TEST_F(EtsecRings, interrupts_taken_late_overrun_the_ring_now_and_then_and_the_stream_still_arrives_whole)
{
    with_links_down([](net_device* dev) { EXPECT_EQ(dev_set_mtu(dev, 9000), 0); });
    auto p = established();
    ASSERT_NE(p.server, nullptr);
    constexpr size_t N = 2 << 20;
    std::vector<u8> all = stream(p, N, 60 * HZ, 3);
    ASSERT_EQ(all.size(), N) << "stalled";
    EXPECT_TRUE(all == pattern(N)) << "the stream arrived out of order or damaged";
    advance(HZ);
    EXPECT_GT(model_of(from::server)->rx_dropped_busy, 0u) << "the ring never overran";
    EXPECT_GE(atomic64_read(&priv_of(from::server)->extra_stats[ES_RX_BSY]), 1);
    EXPECT_GT(tcp(from::client, TCP_CNT_RETRANS_SEGS), 0u);
    for (from side : {from::client, from::server}) {
        expect_tx_reclaimed(side);
        expect_rx_armed(side);
    }
}

// A transmitter that stops sending: the watchdog finds the queue stalled and the driver
// restarts the controller, dropping what its ring held; the connection goes on, TCP sending
// the dropped segments again.
TEST_F(EtsecRings, a_transmitter_stalled_past_the_watchdog_is_restarted_and_the_stream_goes_on)
{
    auto p = established();
    ASSERT_NE(p.server, nullptr);
    etsec_model* m = model_of(from::client);
    unsigned resets = m->soft_resets;
    m->tx_stalled = true;
    constexpr size_t FIRST = 10 * 1448, N = 1 << 20;
    ASSERT_EQ(send(p.client, FIRST), int(FIRST));
    advance(7 * HZ);
    EXPECT_GT(m->soft_resets, resets) << "the watchdog restarted the controller";
    m->tx_stalled = false;
    std::vector<u8> all = stream(p, N, 60 * HZ, 0, FIRST);
    ASSERT_EQ(all.size(), FIRST + N) << "the queue never ran again\n" << describe(trace);
    EXPECT_TRUE(all == pattern(FIRST + N));
    advance(HZ);
    EXPECT_EQ(state(p.client), TCP_ST_ESTABLISHED);
    for (from side : {from::client, from::server}) {
        expect_tx_reclaimed(side);
        expect_rx_armed(side);
    }
}

struct ring_sizes {
    u32 rx, tx;
};
struct EtsecSmallRings : EtsecRings, ::testing::WithParamInterface<ring_sizes> {};

// Rings of a few descriptors: the transmit ring fills again and again (the queue stops and
// the clean-up wakes it), the receive ring is refilled by every poll, and nothing is lost.
TEST_P(EtsecSmallRings, carry_a_stream_without_loss)
{
    set_rings(GetParam().rx, GetParam().tx);
    auto p = established();
    ASSERT_NE(p.server, nullptr);
    constexpr size_t N = 1 << 20;
    std::vector<u8> all = stream(p, N, 60 * HZ);
    ASSERT_EQ(all.size(), N) << "stalled";
    EXPECT_TRUE(all == pattern(N)) << "the stream arrived out of order or damaged";
    advance(HZ);
    EXPECT_EQ(tcp(TCP_CNT_RETRANS_SEGS), 0u) << describe(trace);
    EXPECT_GT(end_of(from::client)->stats.tx_fifo_errors, 0u) << "the transmit ring never filled";
    for (from side : {from::client, from::server}) {
        expect_tx_reclaimed(side);
        expect_rx_armed(side);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, EtsecSmallRings, ::testing::Values(ring_sizes{16, 4}, ring_sizes{8, 8}, ring_sizes{16, 16}),
                         [](const auto& info) {
                             return "rx" + std::to_string(info.param.rx) + "_tx" + std::to_string(info.param.tx);
                         });

TEST_F(EtsecRings, a_receive_ring_overrun_halts_the_queue_until_the_poll_and_tcp_recovers_the_loss)
{
    set_rings(8, 16);
    auto p = established();
    ASSERT_NE(p.server, nullptr);
    ASSERT_EQ(priv_of(from::server)->rx_queue[0]->rx_ring_size, 8u);
    // The server's interrupt is taken late: the first window's ten segments find seven
    // empty descriptors.
    wire_of()->irq_held[int(from::server)] = true;
    ASSERT_EQ(send(p.client, 10 * 1448), int(10 * 1448));
    advance(2);
    etsec_model* m = model_of(from::server);
    EXPECT_EQ(m->rx_dropped_busy, 1u) << "the first frame without a descriptor";
    EXPECT_TRUE(m->reg(etsec_reg::RSTAT) & rstat_qhlt(0)) << "the queue halted";
    wire_of()->irq_held[int(from::server)] = false;
    link->run();
    EXPECT_EQ(m->reg(etsec_reg::RSTAT) & rstat_qhlt(0), 0u) << "the poll restarted the queue";
    EXPECT_GE(atomic64_read(&priv_of(from::server)->extra_stats[ES_RX_BSY]), 1);
    EXPECT_GE(end_of(from::server)->stats.rx_over_errors, 1u);

    // TCP sends the lost segments again.
    std::vector<u8> head, got;
    while (recv(p.server, 1 << 16, &got) > 0)
        head.insert(head.end(), got.begin(), got.end());
    for (u32 t = 0; t < 10 * HZ && head.size() < 10 * 1448; t++) {
        advance(1);
        while (recv(p.server, 1 << 16, &got) > 0)
            head.insert(head.end(), got.begin(), got.end());
    }
    EXPECT_TRUE(head == pattern(10 * 1448)) << head.size() << " bytes\n" << describe(trace);
    EXPECT_GE(tcp(from::client, TCP_CNT_RETRANS_SEGS), 3u);
    expect_rx_armed(from::server);
}

}  // namespace
}  // namespace tcpnettest
