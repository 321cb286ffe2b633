// The QUICC Engine UCC Ethernet driver: the configuration template and the eight records it
// fills, the message level, the station-address and multicast filters and the flow-control
// set-up.
#include "ucc_geth.h"

#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/io.h>
#include <varnu/irqflags.h>
#include <varnu/lock_guard.h>
#include <varnu/moduleparam.h>
#include <varnu/printk.h>
#include <varnu/socket.h>
#include <varnu/string.h>

#include <asm/io.h>

namespace varnu {

namespace {

// The raw "ucc_geth_driver.debug" value: -1 (everything) unless the command line says more.
int debug_level = -1;
component_param(ucc_geth_driver, debug, debug_level, int, 0);

}  // namespace

// The message level a raw debug value asks for: above 31 or negative everything we print, 0
// nothing, n the n lowest bits.
u32 ucc_eth_msg_level(int value)
{
    if (value < 0 || value > 31)
        return 0x3f;
    if (value == 0)
        return 0;
    return (1u << value) - 1;
}

int ucc_eth_debug_value() { return debug_level; }

constexpr ucc_eth_config make_template()
{
    ucc_eth_config c{};
    c.uf_info.max_rx_buf_length = 1536;
    c.uf_info.urfs = 512;
    c.uf_info.urfet = 256;
    c.uf_info.urfset = 384;
    c.uf_info.utfs = 512;
    c.uf_info.utfet = 256;
    c.uf_info.utftt = 256;
    c.uf_info.mode = 12;  // Ethernet
    c.bd_mem_part = MEM_PART_SYSTEM;
    c.tx_queue_count = 1;
    c.rx_queue_count = 1;
    c.type_or_len = 3072;
    c.ifg_part1 = 0x40;
    c.ifg_part2 = 0x60;
    c.ifg_min = 0x50;
    c.ifg_b2b = 0x60;
    c.mbl_interval = 128;
    c.nortsr_byte_time = 5;
    c.frac_size = 1;
    c.strict_priority = 0xff;
    c.alt_beb_truncation = 0x0a;
    c.excess_defer = 1;
    c.max_retransmission = 0x0f;
    c.collision_window = 0x37;
    c.rx_flow_control = 1;
    c.tx_flow_control = 1;
    c.unread_5 = 4;
    c.unread_6 = 4;
    c.preamble_len = 7;
    c.max_frame_len = 1534;
    c.min_frame_len = 64;
    c.max_d1_len = 1536;
    c.max_d2_len = 1536;
    c.vlan_type = 0x8100;
    c.event_mask = 0x7f000000;
    c.pause_period = 0xf000;
    for (auto& v : c.irq_coalescing_max)
        v = 1;
    for (auto& v : c.tx_ring_len)
        v = 16;
    for (auto& v : c.rx_ring_len)
        v = 32;
    c.stats_mode = STATS_HW | STATS_FW_TX | STATS_FW_RX;
    c.pad_and_crc = 4;
    c.tx_threads = 1;
    c.rx_threads = 1;
    c.risc_tx = 3;
    c.risc_rx = 3;
    return c;
}

const ucc_eth_config ugeth_primary_info = make_template();
ucc_eth_config ugeth_configs[UCC_MAX_NUM];

void ucc_eth_load_configs()
{
    for (auto& c : ugeth_configs)
        c = ugeth_primary_info;
}

// ---- filters ----

namespace {

constexpr int HASH_GROUP = 1;

u8 __iomem* upsmr_of(ucc_eth_private* ugeth) { return ugeth->uccf->uf_regs + UCCF_UPSMR; }

}  // namespace

int ucc_eth_clear_addr_hash(ucc_eth_private* ugeth, int type)
{
    ucc_fast_handle* uccf = ugeth->uccf;
    int enabled = (uccf->enabled_rx ? COMM_DIR_RX : 0) | (uccf->enabled_tx ? COMM_DIR_TX : 0);
    if (enabled)
        (void)ucc_eth_disable(ugeth, enabled);
    u8 __iomem* g = ugeth->p_rx_glbl_pram;
    u32 high = type == HASH_GROUP ? RXG_GROUP_HASH_H : RXG_IND_HASH_H;
    u32 low = type == HASH_GROUP ? RXG_GROUP_HASH_L : RXG_IND_HASH_L;
    iowrite32be(0, g + high);
    iowrite32be(0, g + low);
    {
        // Nothing here records filter entries, so both lists stay empty: only the count goes.
        irq_save_guard irq;
        if (type == HASH_GROUP)
            ugeth->group_hash_count = 0;
        else
            ugeth->ind_hash_count = 0;
    }
    if (enabled)
        (void)ucc_eth_enable(ugeth, enabled);
    return 0;
}

int ucc_eth_flow_control_init(u32 auto_flow_control, int rx_flow_control, int tx_flow_control, u16 pause_period,
                              u16 extension_field, u8 __iomem* mode_reg, u8 __iomem* ext_pause_reg,
                              u8 __iomem* mac_cfg1_reg)
{
    iowrite32be(u32(pause_period) << 16 | extension_field, ext_pause_reg);
    iowrite32be(ioread32be(mode_reg) | auto_flow_control, mode_reg);
    u32 cfg1 = ioread32be(mac_cfg1_reg);
    if (rx_flow_control)
        cfg1 |= CFG1_RX_FLOW;
    if (tx_flow_control)
        cfg1 |= CFG1_TX_FLOW;
    iowrite32be(cfg1, mac_cfg1_reg);
    return 0;
}

void ucc_eth_set_multi(net_device* ndev)
{
    ucc_eth_private* ugeth = ugeth_of(ndev);
    u8 __iomem* upsmr = upsmr_of(ugeth);
    if (ndev->flags & IFACE_PROMISC) {
        iowrite32be(ioread32be(upsmr) | MODE_PROMISC, upsmr);
        return;
    }
    iowrite32be(ioread32be(upsmr) & ~MODE_PROMISC, upsmr);
    u8 __iomem* g = ugeth->p_rx_glbl_pram;
    if (ndev->flags & IFACE_ALLMULTI) {
        iowrite32be(0xffffffff, g + RXG_GROUP_HASH_H);
        iowrite32be(0xffffffff, g + RXG_GROUP_HASH_L);
        return;
    }
    iowrite32be(0, g + RXG_GROUP_HASH_H);
    iowrite32be(0, g + RXG_GROUP_HASH_L);
    spin_lock_guard lock(&ndev->addr_list_lock);
    for (hw_addr_entry* ha : list_entries(&ndev->mc.list, &hw_addr_entry::list)) {
        const u8* a = ha->addr;
        // The engine hashes the temporary address into the group hash on command.
        iowrite16be(u16(a[5] << 8 | a[4]), g + RXG_TEMP_ADDR);
        iowrite16be(u16(a[3] << 8 | a[2]), g + RXG_TEMP_ADDR + 2);
        iowrite16be(u16(a[1] << 8 | a[0]), g + RXG_TEMP_ADDR + 4);
        qe_issue_cmd(CMD_SET_GROUP_ADDR, ucc_fast_get_qe_cr_subblock(ugeth->ug_info->uf_info.ucc_num),
                     CMD_PROTOCOL_ETHERNET, 0);
    }
}

void ucc_eth_set_mac_regs(ucc_eth_private* ugeth, const u8* a)
{
    irq_save_guard irq;
    iowrite32be(u32(a[5]) << 24 | u32(a[4]) << 16 | u32(a[3]) << 8 | a[2], ugeth->mac_regs + MAC_STATION_ADDR1);
    iowrite32be(u32(a[1]) << 24 | u32(a[0]) << 16, ugeth->mac_regs + MAC_STATION_ADDR2);
}

int ucc_eth_set_mac_addr(net_device* ndev, void* p)
{
    auto* sa = static_cast<sockaddr*>(p);
    const u8* addr = reinterpret_cast<const u8*>(sa->sa_data);
    if (!is_valid_ether_addr(addr))
        return -EADDRNOTAVAIL;
    memcpy(ndev->dev_addr, addr, ndev->addr_len);
    // The registers exist only while the controller runs; the next start-up writes them.
    if (netdev_started(ndev))
        ucc_eth_set_mac_regs(ugeth_of(ndev), addr);
    return 0;
}

}  // namespace varnu
