// The UCC Ethernet tests' fixture: the QE block model with MURAM started (qe_fixture.h), a
// model of UCC 1 (controller number 0) behind it, a parent device whose DMA goes through the
// model, and an unregistered Ethernet device whose private record the driver runs on, with a
// fresh copy of the configuration template. Graceful stops' sleeps return at once and are
// counted. Each case ends with a check that nothing of the driver is left: no MURAM block,
// SNUM, mapping, heap object or page.
#pragma once

// The test framework first: the kernel's string declarations after the C library's.
#include <gtest/gtest.h>

#include <host_alloc.h>
#include <host_pages.h>
#include <host_skb.h>
#include <host_waits.h>

#include <varnu/etherdevice.h>
#include <varnu/interrupt.h>
#include <varnu/jiffies.h>
#include <varnu/napi.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/rcupdate.h>
#include <varnu/skbuff.h>

#include "../../../drivers/net/ethernet/freescale/ucc_geth.h"
#include "../qe/qe_fixture.h"
#include "../qe/ucc_geth_model.h"

namespace varnu::test {

class UccGethTest : public QeTest {
protected:
    ucc_eth_model ucc{};
    device parent{};
    u64 dma_mask = DMA_BIT_MASK(32);
    net_device* ndev = nullptr;
    ucc_eth_private* eth_priv = nullptr;
    ucc_eth_config config{};
    long live_before = 0;
    unsigned muram_before = 0;  // the QE's own blocks
    static inline int sleeps;
    std::string nodes;  // more nodes under the QE node, set before SetUp

    static void SetUpTestSuite()
    {
        static bool started;
        if (!started) {
            // Network devices take a per-CPU reference counter.
            alignas(4096) static char percpu_unit[8 * 4096];
            percpu_test_setup(percpu_unit);
            started = true;
        }
    }

    void SetUp() override
    {
        host::alloc_fail_after = -1;
        host::pages_boot(host::ARENA_PAGES, true);
        skbuff_caches_init();
        host::skb_caches_reset(true);
        set_softirq_pending(0);
        softirq_boot_init();
        net_dev_path_init();
        QeTest::SetUp();
        tree("", default_muram + nodes);
        ASSERT_EQ(qe_host_start(), 0);
        model->stores = 0;
        model->commands.clear();
        muram_before = cpm_muram_host_blocks();
        sleeps = 0;
        // Sleeps pass in virtual time: jiffies advance tick by tick and due timers run.
        host_schedule_timeout = [](long timeout) -> long {
            sleeps++;
            for (long i = 0; i < timeout; i++) {
                jiffies++;
                timer_softirq_host_run();
            }
            // A sleeping task lets the receive softirq run, as it would on the board.
            if (local_softirq_pending() & (1u << NET_RX_SOFTIRQ))
                net_rx_action();
            return 0;
        };
        device_initialize(&parent);
        parent.release = [](device*) {};
        ASSERT_EQ(dev_set_name(&parent, "ucc_geth.1"), 0);
        parent.dma_mask = &dma_mask;
        parent.coherent_dma_mask = dma_mask;
        ucc_eth_model_attach(&ucc, model.get(), 0, &parent);

        config = ucc_eth_template;
        config.uf_info.ucc_num = 0;
        config.uf_info.regs = ucc_eth_model_regs_phys(0);
        live_before = host::alloc_live;
        ndev = alloc_etherdev(sizeof(ucc_eth_private));
        ASSERT_NE(ndev, nullptr);
        static const u8 addr[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        memcpy(ndev->dev_addr, addr, 6);
        eth_priv = eth_priv_of(ndev);
        eth_priv->eth_config = &config;
        eth_priv->dev = &parent;
        eth_priv->ndev = ndev;
        eth_priv->msg_level = 0x3f;
        eth_priv->interface_mode = PHY_IF_MII;
        eth_priv->max_speed = 100;
        list_init(&eth_priv->group_hash_list);
        list_init(&eth_priv->ind_hash_list);
    }

    void TearDown() override
    {
        if (eth_priv)
            ucc_eth_stop(eth_priv);
        EXPECT_EQ(cpm_muram_host_blocks(), muram_before) << "MURAM blocks left";
        EXPECT_EQ(qe_host_snums_taken(), 0u) << "SNUMs left";
        EXPECT_TRUE(ucc.mappings.empty()) << ucc.mappings.size() << " DMA mappings left";
        EXPECT_EQ(ucc.bad_unmaps, 0u);
        if (ndev)
            free_netdev(ndev);
        rcu_barrier();
        EXPECT_EQ(host::alloc_live, live_before) << "heap objects left";
        ucc_eth_model_detach(&ucc, &parent);
        host_schedule_timeout = nullptr;
        set_softirq_pending(0);
        host::skb_caches_reset(false);
        QeTest::TearDown();
    }

    u32 rxg(u32 field) const { return ucc_eth_model_muram32(&ucc, eth_priv->rx_glbl_pram_offset + field); }
    u32 txg(u32 field) const { return ucc_eth_model_muram32(&ucc, eth_priv->tx_glbl_pram_offset + field); }
    u16 txg16(u32 field) const { return ucc_eth_model_muram16(&ucc, eth_priv->tx_glbl_pram_offset + field); }
    u16 rxg16(u32 field) const { return ucc_eth_model_muram16(&ucc, eth_priv->rx_glbl_pram_offset + field); }
    u8 rxg8(u32 field) const { return ucc_eth_model_muram8(&ucc, eth_priv->rx_glbl_pram_offset + field); }
    unsigned muram_blocks() const { return cpm_muram_host_blocks() - muram_before; }
    u32 mac(u32 reg) const { return ucc_eth_model_mac(&ucc, reg); }
    u32 mode() const { return ucc_eth_model_mac(&ucc, UCCF_UPSMR); }
    unsigned commands_of(u32 cmd) const
    {
        unsigned n = 0;
        for (const auto& c : model->commands)
            n += (c.cecr & 0x3f) == cmd;
        return n;
    }
};

}  // namespace varnu::test
