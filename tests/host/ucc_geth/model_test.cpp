// Two UCC models on one QE model, as two controllers of one engine: each takes its own UCC's
// commands and event-register stores, and each device's DMA goes through its own model,
// whichever was attached last; detaching one leaves the other working.
#include "ucc_geth_fixture.h"

#include <varnu/dma-mapping.h>
#include <varnu/gfp.h>

namespace varnu::test {
namespace {

class UccTwoModels : public UccGethTest {
protected:
    ucc_eth_model second{};
    device second_dev{};
    bool second_attached = false;

    void SetUp() override
    {
        UccGethTest::SetUp();
        device_initialize(&second_dev);
        second_dev.release = [](device*) {};
        ASSERT_EQ(dev_set_name(&second_dev, "ucc_geth.2"), 0);
        second_dev.dma_mask = &dma_mask;
        second_dev.coherent_dma_mask = dma_mask;
        ucc_eth_model_attach(&second, model.get(), 1, &second_dev);
        second_attached = true;
    }
    void TearDown() override
    {
        if (second_attached)
            ucc_eth_model_detach(&second, &second_dev);
        put_device(&second_dev);
        UccGethTest::TearDown();
    }
    static void stop_transmit(unsigned ucc)
    {
        // 1: the engine took the command.
        ASSERT_EQ(qe_issue_cmd(CMD_STOP_TX, ucc_fast_get_qe_cr_subblock(ucc), CMD_PROTOCOL_ETHERNET, 0), 1);
    }
};

TEST_F(UccTwoModels, EachTakesItsOwnCommandsEventsAndMappings)
{
    stop_transmit(0);
    stop_transmit(1);
    stop_transmit(1);
    EXPECT_EQ(ucc.tx_stops, 1u) << "the model attached first sees its commands";
    EXPECT_EQ(second.tx_stops, 2u);
    // A graceful stop raises its event; the write that clears one UCC's leaves the other's.
    ASSERT_NE(ucc_eth_model_event(&ucc), 0u);
    ASSERT_NE(ucc_eth_model_event(&second), 0u);
    u32 ev = ucc_eth_model_event(&second);
    iowrite32be(ev, model->regs + second.regs + UCCF_UCCE);
    EXPECT_EQ(ucc_eth_model_event(&second), 0u);
    EXPECT_NE(ucc_eth_model_event(&ucc), 0u);

    void* buf = reinterpret_cast<void*>(__get_free_page(GFP_KERNEL));
    ASSERT_NE(buf, nullptr);
    dma_addr_t a = dma_map_single(&parent, buf, 64, DMA_DIR_TO_DEVICE);
    dma_addr_t b = dma_map_single(&second_dev, static_cast<u8*>(buf) + 64, 128, DMA_DIR_FROM_DEVICE);
    EXPECT_EQ(ucc.mappings.size(), 1u);
    EXPECT_EQ(second.mappings.size(), 1u);
    EXPECT_EQ(ucc.mappings.count(a), 1u);
    EXPECT_EQ(second.mappings.count(b), 1u);
    dma_unmap_single(&second_dev, b, 128, DMA_DIR_FROM_DEVICE);
    dma_unmap_single(&parent, a, 64, DMA_DIR_TO_DEVICE);
    EXPECT_TRUE(ucc.mappings.empty());
    EXPECT_TRUE(second.mappings.empty());
    EXPECT_EQ(ucc.bad_unmaps + second.bad_unmaps, 0u);

    // With the second gone, the first still takes its commands.
    ucc_eth_model_detach(&second, &second_dev);
    second_attached = false;
    stop_transmit(0);
    stop_transmit(1);
    EXPECT_EQ(ucc.tx_stops, 2u);
    EXPECT_EQ(second.tx_stops, 2u);
    free_page(reinterpret_cast<unsigned long>(buf));
}

TEST_F(UccTwoModels, TheFirstDetachedLeavesTheSecondInTheChain)
{
    ucc_eth_model_detach(&ucc, &parent);
    stop_transmit(1);
    EXPECT_EQ(second.tx_stops, 1u);
    EXPECT_EQ(ucc.tx_stops, 0u);
    // Attached again (the fixture's tear-down detaches it once more).
    ucc_eth_model_attach(&ucc, model.get(), 0, &parent);
    stop_transmit(0);
    stop_transmit(1);
    EXPECT_EQ(ucc.tx_stops, 1u);
    EXPECT_EQ(second.tx_stops, 2u);
}

}  // namespace
}  // namespace varnu::test
