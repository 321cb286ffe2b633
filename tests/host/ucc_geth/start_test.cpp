// UCC Ethernet start-up on the controller model: the configuration check and its unwinding,
// the parameter RAM the engine is given for a configuration, the initialisation command and
// its record, the interface-mode registers, graceful stops and restarts, and release.
#include "ucc_geth_fixture.h"

#include <varnu/errno.h>

namespace varnu::test {
namespace {

using UccStart = UccGethTest;

// Each length is tried at and just past its limit. A refused start must leave as little behind as
// one that ran and was stopped, so the same resource checks follow both outcomes.
TEST_F(UccStart, RingLengthChecksFailBeforeAnythingIsAllocated)
{
    // Receive lengths must pass two tests: 10 clears the minimum of 8 but is no multiple of 4,
    // while 4 is a multiple but too small. For transmit only the minimum counts, so 2 passes and 1
    // fails.
    const struct {
        const char* name;
        u16 rx, tx;
        int result;
        const char* message;
    } cases[] = {
        {"rx 12", 12, 16, 0, nullptr},
        {"rx 8, tx 2", 8, 2, 0, nullptr},
        {"rx 10", 10, 16, -EINVAL, "Rx BD ring length must be multiple of 4, no smaller than 8"},
        {"rx 4", 4, 16, -EINVAL, "Rx BD ring length must be multiple of 4, no smaller than 8"},
        {"tx 1", 32, 1, -EINVAL, "Tx BD ring length must be no smaller than 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // The driver reads this object through eth_priv->eth_config, so it is overwritten in
        // place. The copy also wipes the register address that SetUp filled in, which is why the
        // next line sets it again.
        config = ucc_eth_template;
        config.uf_info.regs = ucc_eth_model_regs_phys(0);
        config.rx_ring_len[0] = c.rx;
        config.tx_ring_len[0] = c.tx;
        EXPECT_EQ(ucc_eth_init_mac(eth_priv), c.result);
        if (c.message) {
            EXPECT_TRUE(logged(std::string("ucc_geth_driver: ") + c.message)) << log;
            EXPECT_EQ(ucc.init_commands, 0u);
        } else {
            EXPECT_EQ(ucc.init_commands, 1u);
            // A successful start has to be stopped inside the loop, because the checks below
            // expect nothing held in either case and the next case starts on the same private
            // record.
            ucc_eth_stop(eth_priv);
        }
        // The helper subtracts the blocks the QE held before the driver ran, so zero means none of
        // the driver's own.
        EXPECT_EQ(muram_blocks(), 0u);
        EXPECT_EQ(qe_host_snums_taken(), 0u);
        EXPECT_TRUE(ucc.mappings.empty());
        // The model's counter runs on across starts; without this reset the next case's expected 0
        // or 1 would include this one.
        ucc.init_commands = 0;
    }
}

TEST_F(UccStart, BadConfigurationValuesAreRefused)
{
    // Each lambda spoils one value of a fresh template. Some sit just outside a limit: 1600 is
    // 12.5 times 128, and a priority entry of 1 is refused because the template's single receive
    // queue has index 0, so an entry must stay below the queue count.
    const struct {
        const char* name;
        void (*change)(ucc_eth_config*);
        const char* message;
    } cases[] = {
        {"partition", [](ucc_eth_config* c) { c->bd_mem_part = 1; }, "Bad memory partition value"},
        {"buffer", [](ucc_eth_config* c) { c->uf_info.max_rx_buf_length = 1600; },
         "max_rx_buf_length must be non-zero multiple of 128"},
        {"vlan prio", [](ucc_eth_config* c) { c->vlan_prio_queue[3] = 1; },
         "VLAN priority table entry must not be larger than number of Rx queues"},
        {"ip prio", [](ucc_eth_config* c) { c->ip_prio_queue[63] = 1; },
         "IP priority table entry must not be larger than number of Rx queues"},
        {"cam", [](ucc_eth_config* c) { c->cam_mode = 1; }, "If cam mode is chosen, must supply cam ptr"},
        {"threads", [](ucc_eth_config* c) { c->rx_threads = 5; }, "Bad number of Rx threads value"},
        {"ifg", [](ucc_eth_config* c) { c->ifg_part1 = 0x70; }, "IPGIFG initialization parameter too large"},
        {"half duplex", [](ucc_eth_config* c) { c->collision_window = 0x40; },
         "Half Duplex initialization parameter too large"},
        {"lookup key", [](ucc_eth_config* c) { c->largest_lookup_key = 0x40; },
         "Invalid largest External Lookup Key Size"},
        {"preamble", [](ucc_eth_config* c) { c->preamble_len = 8; },
         "Preamble length must be between 3 and 7 inclusive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        config = ucc_eth_template;
        config.uf_info.regs = ucc_eth_model_regs_phys(0);
        c.change(&config);
        EXPECT_EQ(ucc_eth_init_mac(eth_priv), -EINVAL);
        EXPECT_TRUE(logged(std::string("ucc_geth_driver: ") + c.message)) << log;
        // Everything start-up took is given back by the stop that follows the failure.
        EXPECT_EQ(muram_blocks(), 0u);
        EXPECT_EQ(qe_host_snums_taken(), 0u);
        EXPECT_TRUE(ucc.mappings.empty());
        // The same record is used by the next case and by the stop in TearDown, so pointers to
        // what was released must not survive the failure.
        EXPECT_EQ(eth_priv->uccf, nullptr);
        EXPECT_EQ(eth_priv->mac_regs, nullptr);
    }
}

TEST_F(UccStart, PreambleEightFailsOpenAfterTheWholeStartUpAndReleasesIt)
{
    config.preamble_len = 8;
    // The baseline is taken after SetUp allocated the network device, so it covers what this start
    // allocates and nothing else.
    long heap = host::alloc_live;
    EXPECT_EQ(ucc_eth_init_mac(eth_priv), -EINVAL);
    EXPECT_TRUE(logged("Cannot configure net device, aborting")) << log;
    // The rings had been filled and the record built: all of it is gone again.
    EXPECT_GE(ucc.maps, 32u);
    EXPECT_TRUE(ucc.mappings.empty());
    EXPECT_EQ(muram_blocks(), 0u);
    EXPECT_EQ(qe_host_snums_taken(), 0u);
    EXPECT_EQ(host::alloc_live, heap);
    // The preamble was refused only after the initialisation command had gone out, so the
    // unwinding here starts from a controller that had already been set up.
    EXPECT_EQ(ucc.init_commands, 1u);
    // The cleared pointers are what a repeated stop can go by; a stale one would invite a second
    // free. The stop below and the one in TearDown both run on this record.
    for (unsigned i = 0; i < UCC_ETH_TX_QUEUES; i++)
        EXPECT_EQ(eth_priv->tx_bd_ring_base[i], nullptr);
    EXPECT_EQ(eth_priv->p_init_enet_param_shadow, nullptr);
    // A second stop after the failed start finds nothing to release.
    ucc_eth_stop(eth_priv);
    EXPECT_EQ(host::alloc_live, heap);
}

// The rxg and txg helpers read the model's MURAM at the offsets the driver recorded, so these
// checks see the parameter RAM as the engine would, not the driver's idea of it.
TEST_F(UccStart, DefaultConfigurationParameterRam)
{
    ASSERT_EQ(ucc_eth_init_mac(eth_priv), 0);

    // Transmit globals: one queue, firmware counters, the rings and thread data.
    EXPECT_EQ(txg16(TXG_MODE), TX_MODE_BASE | TX_MODE_FW_STATS);
    EXPECT_EQ(txg(TXG_STATE), TX_STATE_INIT);
    EXPECT_EQ(txg(TXG_THREAD_DATA), eth_priv->thread_data_tx_offset);
    EXPECT_EQ(txg(TXG_FW_STATS), eth_priv->tx_fw_statistics_pram_offset);
    // A single transmit queue needs no scheduler, so both the engine's pointer and the driver's
    // stay zero. With two queues one is allocated, as QueueCountsShapeTheModesAndTheScheduler
    // checks.
    EXPECT_EQ(txg(TXG_SCHEDULER), 0u);
    EXPECT_EQ(eth_priv->p_scheduler, nullptr);
    u32 sq = txg(TXG_SEND_Q);
    EXPECT_EQ(sq, eth_priv->send_q_mem_reg_offset);
    u32 ring = u32(reinterpret_cast<uintptr_t>(eth_priv->tx_bd_ring_base[0])) + SYSTEM_BUS_OFFSET;
    EXPECT_EQ(ucc_eth_model_muram32(&ucc, sq + SQ_RING_BASE), ring);
    // Descriptors take 8 bytes, so the last of 16 starts 120 bytes after the ring base.
    EXPECT_EQ(ucc_eth_model_muram32(&ucc, sq + SQ_LAST_BD), ring + 15 * 8);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(eth_priv->tx_bd_ring_base[0]) % 32, 0u);
    // For a ring in system memory the offset field holds an address below the aligned base, so the
    // two are not interchangeable.
    EXPECT_GT(reinterpret_cast<uintptr_t>(eth_priv->tx_bd_ring_base[0]), eth_priv->tx_bd_ring_offset[0]);

    // Receive globals.
    EXPECT_EQ(rxg(RXG_MODE), RX_MODE_FW_STATS);
    EXPECT_EQ(rxg(RXG_THREAD_DATA), eth_priv->thread_data_rx_offset);
    EXPECT_EQ(rxg16(RXG_TYPE_OR_LEN), 3072);
    EXPECT_EQ(rxg(RXG_FW_STATS), eth_priv->rx_fw_statistics_pram_offset);
    EXPECT_EQ(rxg8(RXG_STATE), RX_STATE_INIT);
    EXPECT_EQ(rxg16(RXG_MAX_BUF_LEN), 1536);
    EXPECT_EQ(rxg16(RXG_MAX_FRAME), 1534);
    EXPECT_EQ(rxg16(RXG_MIN_FRAME), 64);
    EXPECT_EQ(rxg16(RXG_MAX_D1), 1536);
    EXPECT_EQ(rxg16(RXG_VLAN_TYPE), 0x8100);
    u32 coalescing = rxg(RXG_IRQ_COALESCING);
    EXPECT_EQ(ucc_eth_model_muram32(&ucc, coalescing), 1u);
    EXPECT_EQ(ucc_eth_model_muram32(&ucc, coalescing + 4), 1u);
    u32 bdq = rxg(RXG_BD_QUEUES);
    EXPECT_EQ(ucc_eth_model_muram32(&ucc, bdq + RX_BDQ_RING),
              u32(reinterpret_cast<uintptr_t>(eth_priv->rx_bd_ring_base[0])) + SYSTEM_BUS_OFFSET);
    // Four address slots lie 8 bytes apart, and the three halfwords of a station address in each
    // must read as all ones.
    for (unsigned slot = 0; slot < 4; slot++)
        for (unsigned h = 0; h < 3; h++)
            EXPECT_EQ(rxg16(RXG_STATION_ADDR + 8 * slot + 2 * h), 0xffff);
    EXPECT_EQ(rxg(RXG_GROUP_HASH_H) | rxg(RXG_GROUP_HASH_L) | rxg(RXG_IND_HASH_H) | rxg(RXG_IND_HASH_L), 0u);

    // Every receive descriptor is the controller's, with a mapped buffer; the last wraps.
    for (unsigned i = 0; i < 32; i++) {
        u32 status = ioread32be(eth_priv->rx_bd_ring_base[0] + 8 * i);
        EXPECT_EQ(status, RXBD_EMPTY | RXBD_INT | (i == 31 ? RXBD_WRAP : 0)) << i;
        EXPECT_NE(eth_priv->rx_skbuff[0][i], nullptr);
    }
    // One mapping per receive buffer; nothing has been sent yet, so the transmit ring adds none.
    EXPECT_EQ(ucc.mappings.size(), 32u);
    for (unsigned i = 0; i < 16; i++)
        EXPECT_EQ(ioread32be(eth_priv->tx_bd_ring_base[0] + 8 * i), i == 15 ? TXBD_WRAP : 0u) << i;

    // MAC registers: flow control both ways, enabled, the station address, 10/100 nibble mode.
    EXPECT_EQ(mac(MAC_CFG1), CFG1_RX_FLOW | CFG1_TX_FLOW | CFG1_RX_ENABLE | CFG1_TX_ENABLE);
    EXPECT_EQ(mac(MAC_CFG2), CFG2_BASE | CFG2_IF_NIBBLE | 4 | 7u << CFG2_PREAMBLE_SHIFT);
    EXPECT_EQ(mac(MAC_IFG), 0x40605060u);
    EXPECT_EQ(mac(MAC_HALF_DUPLEX), 0x00a1f037u);
    // The station address 02:11:22:33:44:55 goes in last byte first: 55 44 33 22 fill this
    // register, and 11 02 the upper half of the next.
    EXPECT_EQ(mac(MAC_STATION_ADDR1), 0x55443322u);
    EXPECT_EQ(mac(MAC_STATION_ADDR2), 0x11020000u);
    EXPECT_EQ(mac(MAC_EXT_PAUSE), 0u);
    EXPECT_EQ(mode(), MODE_BASE | MODE_HW_STATS);
    // Both directions must be enabled here as well as in MAC_CFG1 above.
    EXPECT_EQ(ucc_eth_model_mac(&ucc, UCCF_GUMR) & (UCC_FAST_GUMR_ENR | UCC_FAST_GUMR_ENT),
              UCC_FAST_GUMR_ENR | UCC_FAST_GUMR_ENT);
    EXPECT_EQ(ucc_eth_model_mac(&ucc, UCCF_UCCM), 0x7f010001u);
}

TEST_F(UccStart, InitCommandCarriesTheRecordOfThreadsAndGlobals)
{
    ASSERT_EQ(ucc_eth_init_mac(eth_priv), 0);
    ASSERT_EQ(ucc.init_commands, 1u);
    const qe_model::command* init = nullptr;
    // The low six bits of the command word select the command. The pointer refers into the model's
    // list, so it holds only while no further command is recorded.
    for (const auto& c : model->commands)
        if ((c.cecr & 0x3f) == CMD_INIT_TX_RX)
            init = &c;
    ASSERT_NE(init, nullptr);
    EXPECT_EQ(init->cecr & 0x03e00000, ucc_fast_get_qe_cr_subblock(0));
    EXPECT_EQ((init->cecr >> 6) & 0xff, CMD_PROTOCOL_ETHERNET);

    const u8* r = ucc.init_record;
    // The record is big-endian. Widening each byte to u32 first keeps a top byte of 0x80 or more
    // from being shifted into the sign bit of an int.
    auto word = [&](unsigned at) { return u32(r[at]) << 24 | u32(r[at + 1]) << 16 | u32(r[at + 2]) << 8 | r[at + 3]; };
    EXPECT_EQ(r[0], 0x06);
    EXPECT_EQ(r[1], 0x30);
    EXPECT_EQ(r[2], 0xff);
    EXPECT_EQ(r[3], 0x00);
    EXPECT_EQ(r[4] << 8 | r[5], 0x0400);
    EXPECT_EQ(r[7], 0);
    // Thread codes 1 and 1 (one thread each way), the receive globals and RISC bits 3.
    EXPECT_EQ(word(8), 1u << 28 | 1u << 24 | eth_priv->rx_glbl_pram_offset | 3);
    EXPECT_EQ(word(0x38), eth_priv->tx_glbl_pram_offset | 3);
    // Receive entries: the first has an SNUM and no area, the second an area; transmit: one.
    u32 rx0 = word(0x0c), rx1 = word(0x10), tx0 = word(0x3c);
    EXPECT_EQ(rx0 & 0x00ffffff, 3u);
    EXPECT_NE(rx1 & INIT_AREA_MASK, 0u);
    EXPECT_EQ(rx1 & INIT_AREA_MASK & (RX_THREAD_AREA_ALIGN - 1), 0u);
    EXPECT_EQ(rx1 & INIT_RISC_MASK, 3u);
    EXPECT_NE(tx0 & INIT_AREA_MASK, 0u);
    // The SNUM sits in the top byte of an entry, and no two threads may share one.
    EXPECT_NE(rx0 >> 24, rx1 >> 24);
    EXPECT_EQ(word(0x14), 0u);
    EXPECT_EQ(word(0x40), 0u);
    // Two receive entries and one transmit entry each hold an SNUM, although one thread each way
    // was configured.
    EXPECT_EQ(qe_host_snums_taken(), 3u);
    // The MURAM copy lived only for the command.
    EXPECT_EQ(ucc_eth_model_muram8(&ucc, ucc.init_offset), 0x06);
    // The same size and alignment landing on the same offset shows the block had been freed; while
    // still held it could not be handed out again.
    unsigned long again = cpm_muram_alloc(INIT_PRAM_SIZE, INIT_PRAM_ALIGN);
    EXPECT_EQ(again, ucc.init_offset);
    (void)cpm_muram_free(again);
}

TEST_F(UccStart, QueueCountsShapeTheModesAndTheScheduler)
{
    config.tx_queue_count = 2;
    config.rx_queue_count = 2;
    config.ip_checksum_check = 1;
    config.stats_mode = STATS_HW;
    config.vlan_prio_queue[0] = 1;
    config.vlan_prio_queue[7] = 1;
    config.ip_prio_queue[9] = 1;
    config.weight_factor[1] = 9;
    config.irq_coalescing_max[1] = 5;
    ASSERT_EQ(ucc_eth_init_mac(eth_priv), 0);
    EXPECT_EQ(txg16(TXG_MODE), 0xe001);
    ASSERT_NE(eth_priv->p_scheduler, nullptr);
    EXPECT_EQ(txg(TXG_SCHEDULER), eth_priv->scheduler_offset);
    u32 s = eth_priv->scheduler_offset;
    EXPECT_EQ(ucc_eth_model_muram32(&ucc, s + SCHED_MBL_INTERVAL), 128u);
    EXPECT_EQ(ucc_eth_model_muram16(&ucc, s + SCHED_BYTE_TIME), 5);
    EXPECT_EQ(ucc_eth_model_muram8(&ucc, s + SCHED_STRICT_PRIO), 0xff);
    EXPECT_EQ(ucc_eth_model_muram8(&ucc, s + SCHED_WEIGHTS + 1), 9);
    EXPECT_EQ(eth_priv->sched_cpu_count_slot[3], eth_priv->p_scheduler + 0x0a);
    EXPECT_EQ(txg(TXG_FW_STATS), 0u);
    EXPECT_EQ(eth_priv->p_tx_fw_statistics_pram, nullptr);
    // Extended features for the checksum check, two queues, no firmware counters.
    EXPECT_EQ(rxg(RXG_MODE), RX_MODE_EXT_FEATURES | 1u << RX_MODE_QUEUES_SHIFT | RX_MODE_IP_CSUM);
    // Each priority has four bits, priority 0 topmost: entries 0 and 7 set to 1 give 0x10000001.
    // In the IP table below, entry 9 is the second nibble of the second word, hence 0x01000000.
    EXPECT_EQ(rxg(RXG_VLAN_PRIO), 0x10000001u);
    EXPECT_EQ(rxg(RXG_IP_PRIO), 0u);
    EXPECT_EQ(rxg(RXG_IP_PRIO + 4), 0x01000000u);
    u32 coalescing = rxg(RXG_IRQ_COALESCING);
    // Each queue's coalescing entry takes 8 bytes, so queue 1's maximum is at offset 8.
    EXPECT_EQ(ucc_eth_model_muram32(&ucc, coalescing + 8), 5u);
    u32 bdq = rxg(RXG_BD_QUEUES);
    EXPECT_EQ(ucc_eth_model_muram32(&ucc, bdq + RX_BDQ_STRIDE + RX_BDQ_RING),
              u32(reinterpret_cast<uintptr_t>(eth_priv->rx_bd_ring_base[1])) + SYSTEM_BUS_OFFSET);
    // One event bit per queue in each half: the second queue each way turns 0x7f010001 into
    // 0x7f030003.
    EXPECT_EQ(ucc_eth_model_mac(&ucc, UCCF_UCCM), 0x7f030003u);
    EXPECT_EQ(ucc.mappings.size(), 64u);
}

TEST_F(UccStart, MuramRingsAreHandedOverByTheirBusAddress)
{
    config.bd_mem_part = BD_MEM_MURAM;
    ASSERT_EQ(ucc_eth_init_mac(eth_priv), 0);
    u32 sq = txg(TXG_SEND_Q);
    // A ring in MURAM is addressed through the QE's own base, not by adding SYSTEM_BUS_OFFSET to a
    // CPU pointer as for rings in system memory.
    EXPECT_EQ(ucc_eth_model_muram32(&ucc, sq + SQ_RING_BASE),
              u32(qe_model::QE_BASE + qe_model::MURAM_OFFSET + eth_priv->tx_bd_ring_offset[0]));
    EXPECT_EQ(eth_priv->tx_bd_ring_base[0], cpm_muram_addr(eth_priv->tx_bd_ring_offset[0]));
}

TEST_F(UccStart, InterfaceModesSetTheReducedBits)
{
    // The set column lists only the bits that vary. Speed matters as well as mode: RMII gains the
    // 10M bit at 10, and RGMII carries the reduced MII bit at 100 but not at 1000.
    const struct {
        phy_iface m;
        int speed;
        u32 set;
        u32 cfg2_if;
    } cases[] = {
        {PHY_IF_MII, 100, 0, CFG2_IF_NIBBLE},
        {PHY_IF_RMII, 10, MODE_REDUCED_10M | MODE_REDUCED_MII, CFG2_IF_NIBBLE},
        {PHY_IF_RMII, 100, MODE_REDUCED_MII, CFG2_IF_NIBBLE},
        {PHY_IF_RGMII_ID, 1000, MODE_REDUCED_PIN, CFG2_IF_BYTE},
        {PHY_IF_RGMII, 100, MODE_REDUCED_PIN | MODE_REDUCED_MII, CFG2_IF_NIBBLE},
        {PHY_IF_RTBI, 100, MODE_REDUCED_PIN | MODE_TBI, CFG2_IF_NIBBLE},
        {PHY_IF_TBI, 1000, MODE_TBI, CFG2_IF_BYTE},
        {PHY_IF_SGMII, 1000, MODE_SGMII, CFG2_IF_BYTE},
        {PHY_IF_GMII, 1000, 0, CFG2_IF_BYTE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << phy_iface_name(c.m) << " at " << c.speed);
        eth_priv->interface_mode = c.m;
        eth_priv->max_speed = c.speed;
        ASSERT_EQ(ucc_eth_init_mac(eth_priv), 0);
        EXPECT_EQ(mode() & ~(MODE_BASE | MODE_HW_STATS), c.set);
        EXPECT_EQ(mac(MAC_CFG2) & CFG2_IF_MASK, c.cfg2_if);
        ucc_eth_stop(eth_priv);
    }
}

TEST_F(UccStart, GracefulStopsWaitForTheAcknowledgementAndRestartOnEnable)
{
    ASSERT_EQ(ucc_eth_init_mac(eth_priv), 0);
    sleeps = 0;
    ASSERT_EQ(ucc_eth_disable(eth_priv, COMM_DIR_RX_AND_TX), 0);
    EXPECT_EQ(ucc.tx_stops, 1u);
    EXPECT_EQ(ucc.rx_stops, 1u);
    EXPECT_EQ(sleeps, 2) << "one poll each: both were acknowledged at once";
    EXPECT_TRUE(eth_priv->uccf->stopped_tx);
    EXPECT_TRUE(eth_priv->uccf->stopped_rx);
    EXPECT_FALSE(eth_priv->uccf->enabled_tx);
    EXPECT_EQ(ucc_eth_model_mac(&ucc, UCCF_GUMR) & (UCC_FAST_GUMR_ENR | UCC_FAST_GUMR_ENT), 0u);
    // The graceful-stop event was unmasked for nothing: the driver masks it.
    EXPECT_EQ(ucc_eth_model_mac(&ucc, UCCF_UCCM) & EV_GRACEFUL_TX_STOP, 0u);

    // A second disable finds both directions stopped and issues nothing.
    ASSERT_EQ(ucc_eth_disable(eth_priv, COMM_DIR_RX_AND_TX), 0);
    EXPECT_EQ(ucc.tx_stops + ucc.rx_stops, 2u);

    ASSERT_EQ(ucc_eth_enable(eth_priv, COMM_DIR_TX), 0);
    EXPECT_EQ(ucc.tx_restarts, 1u);
    EXPECT_EQ(ucc.rx_restarts, 0u);
    EXPECT_FALSE(eth_priv->uccf->stopped_tx);
    EXPECT_TRUE(eth_priv->uccf->enabled_tx);
    // Asking for both directions restarts only the one still stopped, so receive gets its command
    // and running transmit is left alone.
    ASSERT_EQ(ucc_eth_enable(eth_priv, COMM_DIR_RX_AND_TX), 0);
    EXPECT_EQ(ucc.tx_restarts, 1u) << "transmit was running";
    EXPECT_EQ(ucc.rx_restarts, 1u);
}

TEST_F(UccStart, UnacknowledgedStopsGiveUpAfterTenPolls)
{
    ASSERT_EQ(ucc_eth_init_mac(eth_priv), 0);
    ucc.ack_stops = false;
    sleeps = 0;
    // Giving up is not reported as an error: the disable returns 0 and marks both directions
    // stopped, so a caller cannot tell that no acknowledgement came.
    ASSERT_EQ(ucc_eth_disable(eth_priv, COMM_DIR_RX_AND_TX), 0);
    // Ten polls for each direction, with one sleep per poll.
    EXPECT_EQ(sleeps, 20);
    EXPECT_EQ(ucc.tx_stops, 1u);
    EXPECT_EQ(ucc.rx_stops, 10u) << "the receive stop is repeated on every poll";
    EXPECT_TRUE(eth_priv->uccf->stopped_tx);
    EXPECT_TRUE(eth_priv->uccf->stopped_rx);
}

TEST_F(UccStart, MuramExhaustionFailsWithNothingLeft)
{
    // Leave too little MURAM for the receive globals but enough for what comes before them.
    std::vector<unsigned long> taken;
    // Taking 0x400-byte blocks until one is refused leaves only smaller gaps; handing back the
    // last two then gives start-up a small, known amount to fail in.
    for (;;) {
        unsigned long off = cpm_muram_alloc(0x400, 8);
        if (IS_ERR_VALUE(off))
            break;
        taken.push_back(off);
    }
    for (int i = 0; i < 2 && !taken.empty(); i++) {
        (void)cpm_muram_free(taken.back());
        taken.pop_back();
    }
    int err = ucc_eth_init_mac(eth_priv);
    EXPECT_EQ(err, -ENOMEM);
    EXPECT_TRUE(logged("ucc_geth_driver: Can not allocate DPRAM memory for")) << log;
    // The count includes the blocks this test still holds, so equality means the driver left none.
    EXPECT_EQ(muram_blocks(), taken.size());
    EXPECT_EQ(qe_host_snums_taken(), 0u);
    // These must go back before TearDown, which expects only the QE's own blocks. The checks above
    // are EXPECTs so that a failure still reaches this loop.
    for (unsigned long off : taken)
        (void)cpm_muram_free(off);
}

}  // namespace
}  // namespace varnu::test
