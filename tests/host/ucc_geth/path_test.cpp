// The UCC Ethernet data path on the controller model: a full transmit ring stops the queue and
// reclaim wakes it and gives each frame's mapping back, frames that cannot be mapped are
// dropped and counted, the interrupt hands the data-path events to NAPI, and a transmit
// timeout whose restart fails leaves the queues stopped and the carrier off.
#include "ucc_geth_fixture.h"

#include <varnu/errno.h>
#include <varnu/interrupt.h>
#include <varnu/napi.h>
#include <varnu/socket.h>

#include <utility>
#include <vector>

namespace varnu::test {
namespace {

class UccPath : public UccGethTest {
protected:
    void SetUp() override
    {
        UccGethTest::SetUp();
        // The model walks rings it can reach: in MURAM.
        config.bd_mem_part = BD_MEM_MURAM;
        netif_napi_add(ndev, &eth_priv->napi, ucc_eth_poll, UCC_ETH_NAPI_WEIGHT);
        INIT_WORK(&eth_priv->timeout_work, ucc_eth_timeout_work);
    }
    void TearDown() override
    {
        netif_napi_del(&eth_priv->napi);
        UccGethTest::TearDown();
    }

    netdev_tx_queue* txq() const { return netdev_get_tx_queue(ndev, 0); }
    bool stopped() const { return test_bit(TXQ_STATE_DRV_XOFF, &txq()->state); }

    // A frame of `len` bytes whose bytes count up from `first`.
    skbuff* frame(unsigned len, u8 first)
    {
        // Large enough to come from page fragments, which the mappings can reach.
        skbuff* skb = __netdev_alloc_skb(ndev, 1400, GFP_ATOMIC);
        EXPECT_NE(skb, nullptr);
        u8* p = skb_put(skb, len);
        for (unsigned i = 0; i < len; i++)
            p[i] = u8(first + i);
        return skb;
    }

    // A poll as the softirq runs it: scheduled first.
    int poll(int budget)
    {
        (void)napi_schedule_prep(&eth_priv->napi);
        return ucc_eth_poll(&eth_priv->napi, budget);
    }
};

TEST_F(UccPath, SixteenFramesFillTheRingThenReclaimWakesTheQueue)
{
    ASSERT_EQ(ucc_eth_init_mac(eth_priv), 0);
    unsigned rx_maps = unsigned(ucc.mappings.size());
    for (unsigned i = 0; i < 16; i++) {
        EXPECT_FALSE(stopped()) << "before frame " << i;
        EXPECT_EQ(ucc_eth_start_xmit(frame(60 + i, u8(i)), ndev), DEV_XMIT_SENT);
    }
    EXPECT_TRUE(stopped()) << "all 16 descriptors hold frames";
    EXPECT_EQ(ucc.mappings.size(), rx_maps + 16);
    EXPECT_EQ(ndev->stats.tx_bytes, 16u * 60 + 120);
    for (unsigned i = 0; i < 16; i++) {
        u32 status = ioread32be(eth_priv->tx_bd_ring_base[0] + 8 * i);
        EXPECT_EQ(status, TXBD_READY | TXBD_INT | TXBD_LAST | (i == 15 ? TXBD_WRAP : 0) | (60 + i)) << i;
    }

    // The controller sends three; the poll reclaims them and the queue runs again.
    ASSERT_EQ(ucc_eth_model_send(&ucc, 0, 3), 3u);
    ASSERT_EQ(ucc.sent.size(), 3u);
    EXPECT_EQ(ucc.sent[2].size(), 62u);
    EXPECT_EQ(ucc.sent[2][0], 2);
    EXPECT_EQ(ucc.sent[2][61], 63);
    EXPECT_EQ(poll(64), 0);
    EXPECT_FALSE(stopped());
    EXPECT_EQ(ndev->stats.tx_packets, 3u);
    EXPECT_EQ(ucc.mappings.size(), rx_maps + 13) << "reclaim gives each sent frame's mapping back";
    EXPECT_EQ(eth_priv->tx_dirty_index[0], 3);
    EXPECT_EQ(eth_priv->tx_conf_bd[0], eth_priv->tx_bd_ring_base[0] + 24);

    // Round the ring: the next three frames take the freed descriptors, the last wrapping.
    for (unsigned i = 0; i < 3; i++)
        (void)ucc_eth_start_xmit(frame(100, 0), ndev);
    EXPECT_TRUE(stopped());
    EXPECT_EQ(eth_priv->tx_next_bd[0], eth_priv->tx_conf_bd[0]);
    EXPECT_EQ(ucc_eth_model_send(&ucc, 0, 16), 16u);
    EXPECT_EQ(poll(64), 0);
    EXPECT_EQ(ndev->stats.tx_packets, 19u);
    EXPECT_EQ(ucc.mappings.size(), rx_maps);
}

TEST_F(UccPath, FramesThatCannotBeMappedAreDroppedAndCounted)
{
    ASSERT_EQ(ucc_eth_init_mac(eth_priv), 0);
    (void)ucc_eth_start_xmit(frame(60, 0), ndev);
    unsigned queued = txq()->dql.queued_count;
    ucc.fail_map_in = 1;
    EXPECT_EQ(ucc_eth_start_xmit(frame(80, 0), ndev), DEV_XMIT_SENT);
    EXPECT_EQ(ndev->stats.tx_dropped, 1u);
    EXPECT_EQ(ndev->stats.tx_bytes, 60u) << "only the frame that went out";
    EXPECT_EQ(txq()->dql.queued_count, queued);
    EXPECT_EQ(eth_priv->tx_next_bd[0], eth_priv->tx_bd_ring_base[0] + 8);
    EXPECT_EQ(ioread32be(eth_priv->tx_bd_ring_base[0] + 8) & TXBD_READY, 0u);
    EXPECT_EQ(eth_priv->tx_skbuff[0][1], nullptr);
    // The next frame takes the descriptor the dropped one did not.
    (void)ucc_eth_start_xmit(frame(70, 0), ndev);
    EXPECT_EQ(ioread32be(eth_priv->tx_bd_ring_base[0] + 8) & BD_LENGTH_MASK, 70u);
}

TEST_F(UccPath, InterruptMasksTheDataPathForNapiAndCountsErrors)
{
    ASSERT_EQ(ucc_eth_init_mac(eth_priv), 0);
    napi_enable(&eth_priv->napi);
    ucc_eth_model_raise(&ucc, ev_tx_buf(0) | EV_RX_BUSY | EV_TX_ERROR);
    EXPECT_EQ(ucc_eth_irq(0, ndev), IRQ_CLAIMED);
    EXPECT_EQ(ucc_eth_model_event(&ucc), 0u) << "the events were acknowledged";
    EXPECT_EQ(ucc_eth_model_mac(&ucc, UCCF_UCCM) & EV_DATA_PATH, 0u);
    EXPECT_TRUE(test_bit(NAPI_STATE_SCHED, &eth_priv->napi.state));
    EXPECT_EQ(ndev->stats.rx_errors, 1u);
    EXPECT_EQ(ndev->stats.tx_errors, 1u);
    // A poll under budget unmasks them again.
    EXPECT_EQ(ucc_eth_poll(&eth_priv->napi, 64), 0);
    EXPECT_EQ(ucc_eth_model_mac(&ucc, UCCF_UCCM) & EV_DATA_PATH, EV_DATA_PATH);
    napi_disable(&eth_priv->napi);
}

TEST_F(UccPath, TimeoutRestartsTheControllerAndTheQueue)
{
    ndev->flags |= IFACE_UP;
    ASSERT_EQ(ucc_eth_init_mac(eth_priv), 0);
    napi_enable(&eth_priv->napi);  // as open leaves it
    for (unsigned i = 0; i < 16; i++)
        (void)ucc_eth_start_xmit(frame(60, 0), ndev);
    ASSERT_TRUE(stopped());
    ucc_eth_timeout_work(&eth_priv->timeout_work);
    EXPECT_EQ(ndev->stats.tx_errors, 1u);
    EXPECT_EQ(ucc.init_commands, 2u);
    EXPECT_FALSE(stopped());
    EXPECT_EQ(eth_priv->tx_next_bd[0], eth_priv->tx_bd_ring_base[0]) << "a fresh, empty ring";
    EXPECT_EQ(ucc.mappings.size(), 32u) << "the queued frames were released";
    napi_disable(&eth_priv->napi);
}

// What the data path looked like when the controller was told to stop.
struct stop_observer {
    void (*model_hook)(void*, const qe_model::command&);
    void* model_ctx;
    napi_context* napi;
    int stops_seen;
    bool napi_was_disabled;
};
stop_observer observer;

TEST_F(UccPath, TimeoutQuiescesThePollBeforeStoppingTheController)
{
    ndev->flags |= IFACE_UP;
    ndev->rx_handler = [](skbuff** pskb) {
        kfree_skb(*pskb);
        return int(RX_HANDLER_CONSUMED);
    };
    ASSERT_EQ(ucc_eth_init_mac(eth_priv), 0);
    napi_enable(&eth_priv->napi);
    // A frame is waiting and its poll is scheduled when the timeout work runs.
    ASSERT_TRUE(ucc_eth_model_receive(&ucc, 0, std::vector<u8>(60, 0x11)));
    EXPECT_EQ(ucc_eth_irq(0, ndev), IRQ_CLAIMED);
    ASSERT_TRUE(test_bit(NAPI_STATE_SCHED, &eth_priv->napi.state));

    observer = {model->command_hook, model->hook_ctx, &eth_priv->napi, 0, false};
    model->command_hook = [](void* ctx, const qe_model::command& c) {
        if ((c.cecr & 0x3f) == CMD_STOP_TX && !observer.stops_seen++)
            observer.napi_was_disabled = test_bit(NAPI_STATE_NPSVC, &observer.napi->state);  // held only by a disabler
        observer.model_hook(observer.model_ctx, c);
    };
    ucc.fail_map_in = 1;  // the restart fails: the rings are gone afterwards
    ucc_eth_timeout_work(&eth_priv->timeout_work);
    model->command_hook = observer.model_hook;

    EXPECT_TRUE(observer.napi_was_disabled) << "a poll could run on the rings being released";
    EXPECT_EQ(ndev->stats.rx_packets, 1u) << "the scheduled poll finished first";
    EXPECT_FALSE(test_bit(NAPI_STATE_SCHED, &eth_priv->napi.state));
    EXPECT_FALSE(test_bit(NAPI_STATE_NPSVC, &eth_priv->napi.state)) << "enabled again: close disables it once more";
    napi_disable(&eth_priv->napi);
    ndev->rx_handler = nullptr;
}

TEST_F(UccPath, TimeoutWhoseRestartFailsLeavesTheQueuesStoppedAndTheCarrierOff)
{
    ndev->flags |= IFACE_UP;
    ASSERT_EQ(ucc_eth_init_mac(eth_priv), 0);
    napi_enable(&eth_priv->napi);
    clear_bit(DEV_STATE_NOCARRIER, &ndev->state);
    (void)ucc_eth_start_xmit(frame(60, 0), ndev);
    // The restart cannot get its receive buffers mapped.
    ucc.fail_map_in = 1;
    ucc_eth_timeout_work(&eth_priv->timeout_work);
    EXPECT_EQ(eth_priv->tx_bd_ring_base[0], nullptr) << "the failed start-up released the rings";
    EXPECT_TRUE(stopped()) << "nothing may be handed to released rings";
    EXPECT_TRUE(test_bit(DEV_STATE_NOCARRIER, &ndev->state));
    EXPECT_TRUE(ucc.mappings.empty());
    // The device is still up: the address operations meet a released controller.
    set_bit(DEV_STATE_START, &ndev->state);
    ndev->flags |= IFACE_ALLMULTI;
    ucc_eth_set_multi(ndev);
    sockaddr sa{};
    const u8 addr[6] = {0x02, 1, 2, 3, 4, 5};
    memcpy(sa.sa_data, addr, 6);
    EXPECT_EQ(ucc_eth_set_mac_addr(ndev, &sa), 0);
    EXPECT_EQ(memcmp(ndev->dev_addr, addr, 6), 0) << "kept for the next start-up";
    clear_bit(DEV_STATE_START, &ndev->state);
    napi_disable(&eth_priv->napi);
}

// Frames the stack took, by length and first byte.
std::vector<std::pair<unsigned, u8>> delivered;

int take_frame(skbuff** pskb)
{
    skbuff* skb = *pskb;
    // The Ethernet header was pulled off: its length comes back for the record.
    delivered.emplace_back(skb->len + 14, skb->data[-14]);
    kfree_skb(skb);
    return RX_HANDLER_CONSUMED;
}

class UccReceive : public UccPath {
protected:
    void SetUp() override
    {
        UccPath::SetUp();
        delivered.clear();
        ndev->rx_handler = take_frame;
    }
    void TearDown() override
    {
        ndev->rx_handler = nullptr;
        UccPath::TearDown();
    }
    std::vector<u8> bytes(unsigned len, u8 first)
    {
        std::vector<u8> f(len);
        for (unsigned i = 0; i < len; i++)
            f[i] = u8(first + i);
        return f;
    }
};

TEST_F(UccReceive, GoodFramesAreDeliveredWithoutTheCheckSequenceAndBadOnesDropped)
{
    ASSERT_EQ(ucc_eth_init_mac(eth_priv), 0);
    ASSERT_TRUE(ucc_eth_model_receive(&ucc, 0, bytes(60, 7)));                  // length field 64
    ASSERT_TRUE(ucc_eth_model_receive(&ucc, 0, bytes(60, 8), 0x00040000));      // an error bit
    ASSERT_TRUE(ucc_eth_model_receive(&ucc, 0, bytes(60, 9), 0, true));         // neither first nor last
    ASSERT_TRUE(ucc_eth_model_receive(&ucc, 0, bytes(100, 10)));
    EXPECT_EQ(poll(64), 2);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0], std::make_pair(60u, u8(7)));
    EXPECT_EQ(delivered[1], std::make_pair(100u, u8(10)));
    EXPECT_EQ(ndev->stats.rx_packets, 2u);
    EXPECT_EQ(ndev->stats.rx_bytes, 160u);
    EXPECT_EQ(ndev->stats.rx_dropped, 2u);
    // Each descriptor went back to the controller with a fresh, mapped buffer.
    EXPECT_EQ(ucc.mappings.size(), 32u);
    for (unsigned i = 0; i < 4; i++)
        EXPECT_EQ(ioread32be(eth_priv->rx_bd_ring_base[0] + 8 * i), RXBD_EMPTY | RXBD_INT) << i;
    EXPECT_EQ(eth_priv->rx_next_bd[0], eth_priv->rx_bd_ring_base[0] + 32);
}

// With IP header alignment the frame starts behind the controller's two bytes of padding: the
// stack gets the frame as sent, its IP header on a word boundary; a length that cannot hold
// the padding, a header and the check sequence is dropped.
std::vector<const u8*> data_seen;

TEST_F(UccReceive, WithIpHeaderAlignmentTheFrameArrivesWholeWithItsIpHeaderOnAWordBoundary)
{
    config.ip_addr_align = 1;
    ASSERT_EQ(ucc_eth_init_mac(eth_priv), 0);
    ASSERT_EQ(rxg(0) & RX_MODE_IP_ALIGN, RX_MODE_IP_ALIGN);
    data_seen.clear();
    ndev->rx_handler = [](skbuff** pskb) {
        data_seen.push_back((*pskb)->data);
        return take_frame(pskb);
    };
    ASSERT_TRUE(ucc_eth_model_receive(&ucc, 0, bytes(60, 7)));
    ASSERT_TRUE(ucc_eth_model_receive(&ucc, 0, bytes(60, 8)));
    u8 __iomem* ring = eth_priv->rx_bd_ring_base[0];
    iowrite32be((ioread32be(ring + 8) & ~BD_LENGTH_MASK) | (2 + ETH_HEADER_LEN + 3), ring + 8);
    EXPECT_EQ(poll(64), 1);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], std::make_pair(60u, u8(7))) << "the padding was taken for the frame";
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data_seen[0]) % 4, 0u) << "the IP header is not on a word boundary";
    EXPECT_EQ(ndev->stats.rx_bytes, 60u);
    EXPECT_EQ(ndev->stats.rx_dropped, 1u);
    // A frame of the largest MTU probe gives (1518) fills the buffer's length with its check
    // sequence: the padding comes on top.
    unsigned largest = config.uf_info.max_rx_buf_length - 4;
    ASSERT_EQ(largest, 1518u + ETH_HEADER_LEN);
    ASSERT_TRUE(ucc_eth_model_receive(&ucc, 0, bytes(largest, 9)));
    EXPECT_EQ(poll(64), 1);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[1], std::make_pair(largest, u8(9)));
}

TEST_F(UccReceive, ALengthOutsideTheBufferIsDroppedNotDelivered)
{
    ASSERT_EQ(ucc_eth_init_mac(eth_priv), 0);
    ASSERT_TRUE(ucc_eth_model_receive(&ucc, 0, bytes(60, 1)));
    ASSERT_TRUE(ucc_eth_model_receive(&ucc, 0, bytes(60, 2)));
    ASSERT_TRUE(ucc_eth_model_receive(&ucc, 0, bytes(60, 3)));
    // What the controller wrote into the first two: shorter than the check sequence, and
    // longer than the buffer.
    u8 __iomem* ring = eth_priv->rx_bd_ring_base[0];
    iowrite32be((ioread32be(ring) & ~BD_LENGTH_MASK) | 2, ring);
    iowrite32be((ioread32be(ring + 8) & ~BD_LENGTH_MASK) | 0xfff0, ring + 8);
    EXPECT_EQ(poll(64), 1);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].second, 3);
    EXPECT_EQ(ndev->stats.rx_dropped, 2u);
    EXPECT_EQ(ucc.mappings.size(), 32u);
}

TEST_F(UccReceive, APollDeliversNoMoreThanItsBudget)
{
    config.rx_ring_len[0] = 128;
    ASSERT_EQ(ucc_eth_init_mac(eth_priv), 0);
    for (unsigned i = 0; i < 100; i++)
        ASSERT_TRUE(ucc_eth_model_receive(&ucc, 0, bytes(60, u8(i))));
    // As the interrupt leaves it: the data-path events masked while NAPI runs.
    u32 mask = ucc_eth_model_mac(&ucc, UCCF_UCCM);
    qe_model_set(model.get(), ucc.regs + UCCF_UCCM, mask & ~EV_DATA_PATH);
    EXPECT_EQ(poll(64), 64);
    EXPECT_EQ(ucc_eth_model_mac(&ucc, UCCF_UCCM) & EV_DATA_PATH, 0u) << "still masked: the poll comes again";
    EXPECT_EQ(poll(64), 36);
    EXPECT_EQ(ucc_eth_model_mac(&ucc, UCCF_UCCM) & EV_DATA_PATH, EV_DATA_PATH);
    ASSERT_EQ(delivered.size(), 100u);
    EXPECT_EQ(delivered[64].second, 64);
}

TEST_F(UccReceive, AMissingReplacementBufferKeepsTheDescriptorForTheNextPoll)
{
    ASSERT_EQ(ucc_eth_init_mac(eth_priv), 0);
    ASSERT_TRUE(ucc_eth_model_receive(&ucc, 0, bytes(60, 1)));
    ASSERT_TRUE(ucc_eth_model_receive(&ucc, 0, bytes(60, 2)));
    eth_priv->msg_level |= UCC_ETH_MSG_RX_ERR;
    ucc.fail_map_in = 1;
    EXPECT_EQ(poll(64), 1);
    EXPECT_EQ(delivered.size(), 1u);
    EXPECT_EQ(ndev->stats.rx_dropped, 1u);
    EXPECT_TRUE(logged("ucc_geth_driver: No Rx Data Buffer")) << log;
    EXPECT_EQ(eth_priv->rx_next_bd[0], eth_priv->rx_bd_ring_base[0]);
    EXPECT_EQ(eth_priv->rx_skbuff[0][0], nullptr);
    // The next poll meets the same descriptor, counts it once more, and carries on.
    EXPECT_EQ(poll(64), 1);
    EXPECT_EQ(ndev->stats.rx_dropped, 2u);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[1].second, 2);
    EXPECT_EQ(ucc.mappings.size(), 32u);
}

}  // namespace
}  // namespace varnu::test
