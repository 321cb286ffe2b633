// The QUICC Engine UCC Ethernet driver: the configuration template and the eight records it
// fills, the message level, the station-address and multicast filters and the flow-control
// set-up.
#include "ucc_geth.h"

#include <varnu/ucc_geth.h>

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/interrupt.h>
#include <varnu/mdio.h>
#include <varnu/napi.h>
#include <varnu/of.h>
#include <varnu/of_address.h>
#include <varnu/of_irq.h>
#include <varnu/of_mdio.h>
#include <varnu/of_net.h>
#include <varnu/phy_fixed.h>
#include <varnu/platform_device.h>
#include <varnu/io.h>
#include <varnu/irqflags.h>
#include <varnu/lock_guard.h>
#include <varnu/moduleparam.h>
#include <varnu/printk.h>
#include <varnu/socket.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

#include <asm/io.h>
#include <net/sch_generic.h>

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
    // The range test has to come before the shift below: a negative count, or one of 32 or more,
    // is undefined for a 32-bit value. The 0x3f given back instead is the six lowest message bits.
    if (value < 0 || value > 31)
        return 0x3f;
    if (value == 0)
        return 0;
    // For example, 3 gives (1 << 3) - 1 = 7, the three lowest bits, and 31 gives 0x7fffffff, the
    // largest mask this form can produce.
    return (1u << value) - 1;
}

// Gives the raw parameter, not a message level. Probe and driver start test single bits of it
// directly, and the default of -1 has each bit set, so their messages appear. The per-device level
// goes through ucc_eth_msg_level instead: a raw 4 has only bit 2 set, while the level made from it
// is 15.
int ucc_eth_debug_value() { return debug_level; }

// Builds the defaults from a value-initialised record, so a field not named here starts at zero.
// What differs between controllers, such as the clocks, registers, interrupt and PHY nodes, is
// left for probe to fill in.
constexpr ucc_eth_config make_template()
{
    ucc_eth_config c{};
    c.uf_info.max_rx_buf_length = 1536;
    // These six values, and the two thread settings further down, are the ones kept for 10 and 100
    // Mb/s; probe replaces all eight when the interface runs at 1000.
    c.uf_info.urfs = 512;
    c.uf_info.urfet = 256;
    c.uf_info.urfset = 384;
    c.uf_info.utfs = 512;
    c.uf_info.utfet = 256;
    c.uf_info.utftt = 256;
    c.uf_info.mode = 12;  // Ethernet
    c.bd_mem_part = BD_MEM_SYSTEM;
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
    // The three loops fill whole arrays although the queue counts above are one, so that entries
    // past the first queue are not left at zero.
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

const ucc_eth_config ucc_eth_template = make_template();
// One record per UCC, indexed from zero. Probe points eth_config into this array, so a record
// outlives the net_device that uses it and is not freed with it.
ucc_eth_config ucc_eth_configs[UCC_MAX_NUM];

// Overwrites all the records, including whatever probe stored in them, so it may run only while no
// device is using one.
void ucc_eth_load_configs()
{
    for (auto& c : ucc_eth_configs)
        c = ucc_eth_template;
}

// ---- filters ----

const netdev_driver_ops ucc_eth_ops = {
    .open = ucc_eth_open,
    .stop = ucc_eth_close,
    .start_xmit = ucc_eth_start_xmit,
    .set_rx_mode = ucc_eth_set_multi,
    .set_mac_address = ucc_eth_set_mac_addr,
    .validate_addr = eth_validate_addr,
    .do_ioctl = ucc_eth_ioctl,
    .tx_timeout = ucc_eth_tx_timeout,
    .change_carrier = fixed_phy_change_carrier,
};

namespace {

// The type argument of ucc_eth_clear_addr_hash that picks the group hash; any other value picks
// the individual one.
constexpr int HASH_GROUP = 1;

// Follows uccf without a test, so the caller must first know that the controller's handle exists,
// as ucc_eth_set_multi does.
u8 __iomem* upsmr_of(ucc_eth_private* eth_priv) { return eth_priv->uccf->uf_regs + UCCF_UPSMR; }

}  // namespace

// Empties one of the two hash filters while the controller is quiet: it stops the directions that
// run, zeroes both 32-bit halves of the hash and the matching count, then starts the same
// directions again.
int ucc_eth_clear_addr_hash(ucc_eth_private* eth_priv, int type)
{
    ucc_fast_handle* uccf = eth_priv->uccf;
    // Remembers which directions were running, so that the restart at the end does not turn on one
    // that was stopped before the call. With neither running the mask is 0 and both the stop and
    // the restart are skipped.
    int enabled = (uccf->enabled_rx ? COMM_DIR_RX : 0) | (uccf->enabled_tx ? COMM_DIR_TX : 0);
    if (enabled)
        (void)ucc_eth_disable(eth_priv, enabled);
    u8 __iomem* g = eth_priv->p_rx_glbl_pram;
    u32 high = type == HASH_GROUP ? RXG_GROUP_HASH_H : RXG_IND_HASH_H;
    u32 low = type == HASH_GROUP ? RXG_GROUP_HASH_L : RXG_IND_HASH_L;
    iowrite32be(0, g + high);
    iowrite32be(0, g + low);
    {
        // Nothing here records filter entries, so both lists stay empty: only the count goes.
        irq_save_guard irq;
        if (type == HASH_GROUP)
            eth_priv->group_hash_count = 0;
        else
            eth_priv->ind_hash_count = 0;
    }
    if (enabled)
        (void)ucc_eth_enable(eth_priv, enabled);
    return 0;
}

// Works purely on the registers passed in and touches no driver state. The mode and configuration
// registers are read, changed and written back, so their other bits survive.
int ucc_eth_flow_control_init(u32 auto_flow_control, int rx_flow_control, int tx_flow_control, u16 pause_period,
                              u16 extension_field, u8 __iomem* mode_reg, u8 __iomem* ext_pause_reg,
                              u8 __iomem* mac_cfg1_reg)
{
    // The period fills the upper half and the extension the lower: 0xf000 with extension 0 gives
    // 0xf0000000. The cast comes before the shift because a u16 is promoted to a signed int, where
    // such a period would reach the sign bit.
    iowrite32be(u32(pause_period) << 16 | extension_field, ext_pause_reg);
    iowrite32be(ioread32be(mode_reg) | auto_flow_control, mode_reg);
    u32 cfg1 = ioread32be(mac_cfg1_reg);
    // The two tests only add bits: a zero argument leaves the register's bit as it was found and
    // does not clear it.
    if (rx_flow_control)
        cfg1 |= CFG1_RX_FLOW;
    if (tx_flow_control)
        cfg1 |= CFG1_TX_FLOW;
    iowrite32be(cfg1, mac_cfg1_reg);
    return 0;
}

// Brings the receive filter in line with the interface flags, the widest mode first: promiscuous,
// then all multicast, then the hash built from the address list.
void ucc_eth_set_multi(net_device* ndev)
{
    ucc_eth_private* eth_priv = eth_priv_of(ndev);
    // A controller that a failed restart released has no filters until the next open.
    if (!eth_priv->uccf || !eth_priv->p_rx_glbl_pram)
        return;
    u8 __iomem* upsmr = upsmr_of(eth_priv);
    // Promiscuous mode leaves the group hash as it stands. That does no harm later, since both
    // paths that clear the mode bit rewrite the two hash halves.
    if (ndev->flags & IFACE_PROMISC) {
        iowrite32be(ioread32be(upsmr) | MODE_PROMISC, upsmr);
        return;
    }
    iowrite32be(ioread32be(upsmr) & ~MODE_PROMISC, upsmr);
    u8 __iomem* g = eth_priv->p_rx_glbl_pram;
    if (ndev->flags & IFACE_ALLMULTI) {
        // With all 64 hash bits set, a group address matches whichever bit it hashes to.
        iowrite32be(0xffffffff, g + RXG_GROUP_HASH_H);
        iowrite32be(0xffffffff, g + RXG_GROUP_HASH_L);
        return;
    }
    // The hash is rebuilt from nothing on each call, because a bit may be shared by several
    // addresses and so cannot be cleared when just one of them leaves the list.
    iowrite32be(0, g + RXG_GROUP_HASH_H);
    iowrite32be(0, g + RXG_GROUP_HASH_L);
    spin_lock_guard lock(&ndev->addr_list_lock);
    for (hw_addr_entry* ha : list_entries(&ndev->mc.list, &hw_addr_entry::list)) {
        // The address is written last byte first, in three halfwords: 01:00:5e:00:00:01 becomes
        // 0x0100, 0x005e and 0x0001.
        const u8* a = ha->addr;
        // The engine hashes the temporary address into the group hash on command.
        iowrite16be(u16(a[5] << 8 | a[4]), g + RXG_TEMP_ADDR);
        iowrite16be(u16(a[3] << 8 | a[2]), g + RXG_TEMP_ADDR + 2);
        iowrite16be(u16(a[1] << 8 | a[0]), g + RXG_TEMP_ADDR + 4);
        // There is one temporary slot, which the next pass overwrites, so the command is issued
        // once per address and only after all three halfwords are in place.
        qe_issue_cmd(CMD_SET_GROUP_ADDR, ucc_fast_get_qe_cr_subblock(eth_priv->eth_config->uf_info.ucc_num),
                     CMD_PROTOCOL_ETHERNET, 0);
    }
}

// Writes the station address last byte first across two registers: 02:11:22:33:44:55 gives
// 0x55443322 and 0x11020000. Interrupts are off on this CPU so that no handler runs between the
// two writes. The caller must make sure mac_regs is mapped.
void ucc_eth_set_mac_regs(ucc_eth_private* eth_priv, const u8* a)
{
    irq_save_guard irq;
    iowrite32be(u32(a[5]) << 24 | u32(a[4]) << 16 | u32(a[3]) << 8 | a[2], eth_priv->mac_regs + MAC_STATION_ADDR1);
    iowrite32be(u32(a[1]) << 24 | u32(a[0]) << 16, eth_priv->mac_regs + MAC_STATION_ADDR2);
}

int ucc_eth_set_mac_addr(net_device* ndev, void* p)
{
    auto* sa = static_cast<sockaddr*>(p);
    const u8* addr = reinterpret_cast<const u8*>(sa->sa_data);
    // Multicast and all-zero addresses are refused before anything is changed, so a failed call
    // leaves the old address in use.
    if (!is_valid_ether_addr(addr))
        return -EADDRNOTAVAIL;
    memcpy(ndev->dev_addr, addr, ndev->addr_len);
    // The registers exist only while the controller runs; the next start-up writes them.
    if (netdev_started(ndev) && eth_priv_of(ndev)->mac_regs)
        ucc_eth_set_mac_regs(eth_priv_of(ndev), addr);
    return 0;
}

// ---- open and close ----

namespace {

// An SGMII link runs through the TBI PHY, which starts autonegotiating unless it has a link.
void sgmii_tbi_setup(ucc_eth_private* eth_priv)
{
    of_node* tbi = eth_priv->eth_config->tbi_node;
    // A missing handle or TBI device is only logged. The function returns nothing, so ucc_eth_open
    // carries on either way.
    if (!tbi) {
        dev_warn(eth_priv->dev, "SGMII mode requires that the device tree specify a tbi-handle\n");
        return;
    }
    phy_device* phy = of_phy_find_device(tbi);
    if (!phy) {
        dev_err(eth_priv->dev, "error: Could not get TBI device\n");
        return;
    }
    int status = mdiobus_read(phy->mdio.bus, phy->mdio.addr, 1);
    // A failed read counts as no link. The sign is tested first because a negative error can have
    // the link bit set by chance: -19 has bit 2 set and would pass for a link.
    if (status < 0 || !(status & 0x4)) {
        (void)mdiobus_write(phy->mdio.bus, phy->mdio.addr, 4, 0x01a0);
        (void)mdiobus_write(phy->mdio.bus, phy->mdio.addr, 0x11, 0x0020);
        (void)mdiobus_write(phy->mdio.bus, phy->mdio.addr, 0, 0x9140);
    }
    // Drops the reference that of_phy_find_device took on the device.
    put_device(&phy->mdio.dev);
}

}  // namespace

// Brings the device up in the order PHY, MAC, interrupt, NAPI, PHY start, transmit queue. A step
// that fails undoes the ones before it, so an error return leaves no PHY attached and no interrupt
// requested.
int ucc_eth_open(net_device* ndev)
{
    ucc_eth_private* eth_priv = eth_priv_of(ndev);
    bool ifup = eth_priv->msg_level & UCC_ETH_MSG_IFUP;
    if (is_multicast_ether_addr(ndev->dev_addr)) {
        if (ifup)
            netdev_err(ndev, "Multicast address used for station address - is this what you wanted?\n");
        return -EINVAL;
    }

    // The remembered link state is reset before the connect, which hands over the link callback. A
    // duplex of -1 is neither half nor full, so nothing left from an earlier open can pass for the
    // current link.
    eth_priv->last_link = 0;
    eth_priv->last_speed = 0;
    eth_priv->last_duplex = -1;
    phy_device* phydev = of_phy_connect(ndev, eth_priv->eth_config->phy_node, ucc_eth_adjust_link, 0,
                                        eth_priv->interface_mode);
    if (!phydev) {
        dev_err(eth_priv->dev, "Could not attach to PHY\n");
        if (ifup)
            netdev_err(ndev, "Cannot initialize PHY, aborting\n");
        return -ENODEV;
    }
    if (eth_priv->interface_mode == PHY_IF_SGMII)
        sgmii_tbi_setup(eth_priv);
    (void)phy_set_max_speed(phydev, u32(eth_priv->max_speed));
    // ucc_eth_close_phy works from this field, so it must be set before the first step whose
    // failure path calls that function.
    eth_priv->phydev = phydev;

    if (int err = ucc_eth_init_mac(eth_priv)) {
        if (ifup)
            netdev_err(ndev, "Cannot initialize MAC, aborting\n");
        ucc_eth_close_phy(eth_priv);
        return err;
    }
    if (int err = request_irq(unsigned(eth_priv->eth_config->uf_info.irq), ucc_eth_irq, 0, "UCC Geth", ndev)) {
        if (ifup)
            netdev_err(ndev, "Cannot get IRQ for net device, aborting\n");
        ucc_eth_stop(eth_priv);
        ucc_eth_close_phy(eth_priv);
        return err;
    }

    // NAPI runs before the PHY can report a link: the link callback quiesces it.
    napi_enable(&eth_priv->napi);
    phy_start(phydev);
    ucc_eth_txq_reset(ndev);
    // The queue is released last, after its accounting has been reset and the controller,
    // interrupt and NAPI are ready, since the stack may hand over packets from here on.
    clear_bit(TXQ_STATE_DRV_XOFF, &netdev_get_tx_queue(ndev, 0)->state);
    return 0;
}

int ucc_eth_close(net_device* ndev)
{
    ucc_eth_private* eth_priv = eth_priv_of(ndev);
    // The PHY goes first: a link change it reported after NAPI was disabled would wait in
    // the link callback for NAPI for ever.
    if (eth_priv->phydev && phy_is_started(eth_priv->phydev))
        phy_stop(eth_priv->phydev);
    // A running timeout work disables and re-enables NAPI itself: it finishes before close
    // disables NAPI, never alongside.
    (void)cancel_work_sync(&eth_priv->timeout_work);
    // Waits for a poll in progress to end, so none is running while ucc_eth_stop takes the
    // controller down.
    napi_disable(&eth_priv->napi);
    ucc_eth_stop(eth_priv);
    ucc_eth_close_phy(eth_priv);
    (void)free_irq(unsigned(eth_priv->eth_config->uf_info.irq), ndev);
    netif_tx_stop_all_queues(ndev);
    ucc_eth_txq_reset(ndev);
    return 0;
}

int ucc_eth_ioctl(net_device* ndev, void* ifr, int cmd)
{
    ucc_eth_private* eth_priv = eth_priv_of(ndev);
    if (!netdev_started(ndev))
        return -EINVAL;
    if (!eth_priv->phydev)
        return -ENODEV;
    return phy_mii_ioctl(eth_priv->phydev, static_cast<::netif_request*>(ifr), cmd);
}

// May be called more than once: the pointer is cleared after the disconnect, so a second call does
// nothing, and ucc_eth_ioctl then answers -ENODEV.
void ucc_eth_close_phy(ucc_eth_private* eth_priv)
{
    if (!eth_priv->phydev)
        return;
    phy_disconnect(eth_priv->phydev);
    eth_priv->phydev = nullptr;
}

// ---- probe and removal ----

namespace {

constexpr const char* DRV = "ucc_geth_driver: ";

// A clock from "<dir>-clock-name", else the legacy "<dir>-clock" number: 0 or -EINVAL.
int read_clock(of_node* np, const char* dir, qe_clock* out)
{
    // Room for a prefix of up to 12 characters before "-clock-name" and the terminator; "rx" and
    // "tx" need 14 bytes in all.
    char name[24];
    const char* text;
    snprintf(name, sizeof(name), "%s-clock-name", dir);
    if (!of_property_read_string(np, name, &text)) {
        qe_clock c = qe_clock_source(text);
        // The unsigned comparison also turns away a negative value. A name that is present but
        // invalid fails at once and does not fall back to the legacy number, and the output is
        // left untouched.
        if (unsigned(c) > unsigned(QE_CLK24)) {
            pr_err("%sinvalid %s-clock-name property\n", DRV, dir);
            return -EINVAL;
        }
        *out = c;
        return 0;
    }
    u32 value;
    snprintf(name, sizeof(name), "%s-clock", dir);
    if (of_property_read_u32(np, name, &value)) {
        pr_err("%smissing %s-clock-name property\n", DRV, dir);
        return -EINVAL;
    }
    if (value > unsigned(QE_CLK24)) {
        pr_err("%sinvalid %s-clock property\n", DRV, dir);
        return -EINVAL;
    }
    *out = qe_clock(value);
    return 0;
}

struct iface_speed {
    phy_iface mode;
    int speed;
};

// The legacy "interface" values of a PHY node.
constexpr iface_speed legacy_interfaces[] = {
    {PHY_IF_MII, 10},    {PHY_IF_RMII, 10},  {PHY_IF_RGMII, 10},  {PHY_IF_MII, 100},
    {PHY_IF_RMII, 100},  {PHY_IF_RGMII, 100}, {PHY_IF_GMII, 1000}, {PHY_IF_RGMII, 1000},
    {PHY_IF_TBI, 1000},  {PHY_IF_RTBI, 1000}, {PHY_IF_SGMII, 1000},
};

// Looks first at "phy-connection-type" on the controller's node, then at the legacy "interface"
// number on the PHY's node, and settles for MII at 100 if neither helps. The PHY node may be null.
iface_speed read_interface(of_node* np, of_node* phy)
{
    static constexpr struct {
        const char* name;
        phy_iface mode;
    } names[] = {
        {"mii", PHY_IF_MII},           {"gmii", PHY_IF_GMII},           {"tbi", PHY_IF_TBI},
        {"rmii", PHY_IF_RMII},         {"rgmii", PHY_IF_RGMII},         {"rgmii-id", PHY_IF_RGMII_ID},
        {"rgmii-txid", PHY_IF_RGMII_TXID}, {"rgmii-rxid", PHY_IF_RGMII_RXID}, {"rtbi", PHY_IF_RTBI},
        {"sgmii", PHY_IF_SGMII},
    };
    const char* text;
    if (!of_property_read_string(np, "phy-connection-type", &text)) {
        // Stands when the text matches no name below, so an unknown type is treated as MII and not
        // as an error.
        phy_iface mode = PHY_IF_MII;
        for (const auto& n : names)
            if (!strcasecmp(text, n.name))
                mode = n.mode;
        // The string carries no speed, so it is derived from the mode: "rmii" gives 100, while
        // "RGMII-ID", matched without regard to case, gives 1000.
        return {mode, mode == PHY_IF_MII || mode == PHY_IF_RMII ? 100 : 1000};
    }
    // The number indexes the table directly, so the order of its rows must not change: 3 is MII at
    // 100 and 7 is RGMII at 1000.
    u32 value;
    // A value past the table's end is taken as no value at all: MII at 100.
    if (phy && !of_property_read_u32(phy, "interface", &value) && value < sizeof(legacy_interfaces) / sizeof(legacy_interfaces[0]))
        return legacy_interfaces[value];
    return {PHY_IF_MII, 100};
}

}  // namespace

int ucc_eth_probe(platform_device* pdev)
{
    device* dev = &pdev->dev;
    of_node* np = dev->of_node;
    int debug = ucc_eth_debug_value();

    u32 value;
    // The property reads return 0 on success, so "device-id" is tried only when "cell-index" is
    // absent, and probe gives up only when both are.
    if (of_property_read_u32(np, "cell-index", &value) && of_property_read_u32(np, "device-id", &value))
        return -ENODEV;
    // The tree counts controllers from 1 and the driver from 0: number 1 uses record 0 and has
    // ucc_num 0. The check keeps the index below within the array.
    if (value < 1 || value > UCC_MAX_NUM)
        return -ENODEV;
    ucc_eth_config* ug = &ucc_eth_configs[value - 1];
    ug->uf_info.ucc_num = value - 1;

    if (read_clock(np, "rx", &ug->uf_info.rx_clock) || read_clock(np, "tx", &ug->uf_info.tx_clock))
        return -EINVAL;

    resource res;
    if (of_address_to_resource(np, 0, &res))
        return -EINVAL;
    ug->uf_info.regs = res.start;
    ug->uf_info.irq = int(irq_of_parse_and_map(np, 0));

    of_node* phy = of_parse_phandle(np, "phy-handle", 0);
    bool fixed = false;
    if (!phy && of_phy_is_fixed_link(np)) {
        if (int err = of_phy_register_fixed_link(np))
            return err;
        // Remembers that this call registered the fixed link, so the later error paths deregister
        // it only then.
        fixed = true;
        // A fixed link is described by the controller's own node. Taking a reference here makes
        // phy_node a counted reference, just as of_parse_phandle returns one in the other case.
        phy = of_node_get(np);
    }
    ug->phy_node = phy;
    ug->tbi_node = of_parse_phandle(np, "tbi-handle", 0);

    iface_speed is = read_interface(np, phy);
    if (is.speed == 1000) {
        ug->uf_info.urfs = 4096;
        ug->uf_info.urfet = 2048;
        ug->uf_info.urfset = 3072;
        ug->uf_info.utfs = 4096;
        ug->uf_info.utfet = 2048;
        ug->uf_info.utftt = 4096;
        // The thread fields hold codes, not counts, so 0 here means more threads than the
        // template's 1.
        ug->tx_threads = 0;  // four
        unsigned snums = qe_get_num_of_snums();
        ug->rx_threads = snums == 76 || snums == 46 ? 3 : 0;  // six or four
    }

    if (debug & UCC_ETH_MSG_PROBE)
        pr_info("%sUCC%1d at 0x%8llx (irq = %d)\n", DRV, int(ug->uf_info.ucc_num + 1),
                (unsigned long long)ug->uf_info.regs, ug->uf_info.irq);

    net_device* ndev = alloc_etherdev(sizeof(ucc_eth_private));
    if (!ndev) {
        if (fixed)
            of_phy_deregister_fixed_link(np);
        return -ENOMEM;
    }
    // The private data is part of the net_device's allocation, so it and everything embedded in it
    // are gone once free_netdev has run.
    ucc_eth_private* eth_priv = eth_priv_of(ndev);
    ndev->device.parent = dev;
    platform_set_drvdata(pdev, ndev);
    ndev->base_addr = (unsigned long)ug->uf_info.regs;
    ucc_eth_set_ethtool_ops(ndev);
    ndev->ops = &ucc_eth_ops;
    ndev->watchdog_timeo = 250;
    INIT_WORK(&eth_priv->timeout_work, ucc_eth_timeout_work);
    netif_napi_add(ndev, &eth_priv->napi, ucc_eth_poll, UCC_ETH_NAPI_WEIGHT);
    ndev->mtu = 1500;
    ndev->max_mtu = 1518;
    eth_priv->msg_level = ucc_eth_msg_level(debug);
    eth_priv->interface_mode = is.mode;
    eth_priv->max_speed = is.speed;
    list_init(&eth_priv->group_hash_list);
    list_init(&eth_priv->ind_hash_list);
    // Recorded before registration: the device may be opened as soon as it is registered.
    eth_priv->eth_config = ug;
    eth_priv->dev = dev;
    eth_priv->ndev = ndev;
    eth_priv->node = np;
    // No link has been reported yet, so the device is registered without a carrier.
    netif_carrier_off(ndev);

    if (int err = register_netdev(ndev)) {
        if (eth_priv->msg_level & UCC_ETH_MSG_PROBE)
            pr_err("%s%s: Cannot register net device, aborting\n", DRV, ndev->name);
        // The NAPI context lives in the private data and must be unhooked before free_netdev
        // releases that memory. The driver data is then cleared so that it does not point at the
        // freed device.
        netif_napi_del(&eth_priv->napi);
        free_netdev(ndev);
        platform_set_drvdata(pdev, nullptr);
        if (fixed)
            of_phy_deregister_fixed_link(np);
        return err;
    }

    const void* mac = of_get_mac_address(np);
    // Without a usable address in the tree, dev_addr is left as it is.
    if (!IS_ERR(mac))
        ether_addr_copy(ndev->dev_addr, static_cast<const u8*>(mac));
    return 0;
}

int ucc_eth_remove(platform_device* pdev)
{
    auto* ndev = static_cast<net_device*>(platform_get_drvdata(pdev));
    ucc_eth_private* eth_priv = eth_priv_of(ndev);
    // Unregistering closes the device if it is still up, so ucc_eth_close has finished before the
    // memory behind it is cleaned up. The steps after it still use eth_priv, which is why
    // free_netdev comes near the end.
    unregister_netdev(ndev);
    ucc_eth_memclean(eth_priv);
    if (of_phy_is_fixed_link(eth_priv->node))
        of_phy_deregister_fixed_link(eth_priv->node);
    netif_napi_del(&eth_priv->napi);
    free_netdev(ndev);
    platform_set_drvdata(pdev, nullptr);
    return 0;
}

namespace {

// A node must match both the type and the compatible string. The empty entry marks the end of the
// table.
OF_MATCH_TABLE(ucc_eth_match, {
    {.type = "network", .compatible = "ucc_geth"},
    {},
});

}  // namespace

platform_driver ucc_geth_driver = {
    .probe = ucc_eth_probe,
    .remove = ucc_eth_remove,
    .driver = {.name = "ucc_geth", .of_match_table = ucc_eth_match},
};

int ucc_geth_driver_start()
{
    if (ucc_eth_debug_value() & UCC_ETH_MSG_DRV)
        pr_info("%sQE UCC Gigabit Ethernet Controller\n", DRV);
    // The records must hold the template before the driver is registered, because registration can
    // probe matching devices straight away and probe writes into them; loading afterwards would
    // wipe those values.
    ucc_eth_load_configs();
    return platform_driver_register(&ucc_geth_driver);
}

}  // namespace varnu
