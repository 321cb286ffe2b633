// The AR8216 family's chip programming (AR8216, AR8236, AR8316, AR8229, AR724X/AR933X built-in):
// hardware initialisation, global and port set-up, the VLAN (VTU) and address (ATU/ARL)
// tables, mirroring, the internal-PHY access of the AR724X and AR8229, the AR8216 frame header
// of VLAN mode, and the family's variant records and attribute table. Every function that
// programs the chip runs under reg_mutex (ar8216.h), except the ARL read, which runs with the
// parent bus lock held.
#include "ar8216.h"

#include <asm/delay.h>
#include <varnu/errno.h>
#include <varnu/netdevice.h>
#include <varnu/of.h>
#include <varnu/printk.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>
#include <varnu/timer.h>

namespace varnu {

namespace {

constexpr u32 REG_PAD_CTRL = 0x08;  // AR8316 pads and port 4
constexpr u32 REG_FLOOD_MASK = 0x2c;
constexpr u32 REG_GLOBAL_CTRL = 0x30;
constexpr u32 REG_TAG_PRIORITY = 0x38;
constexpr u32 REG_AR8229_3C = 0x3c;
constexpr u32 REG_VTU_FUNC = 0x40;
constexpr u32 REG_VTU_DATA = 0x44;
constexpr u32 REG_ATU_FUNC0 = 0x50;
constexpr u32 REG_ATU_CTRL = 0x5c;
constexpr u32 REG_70 = 0x70;
constexpr u32 REG_74 = 0x74;
constexpr u32 REG_CPU_PORT = 0x78;
constexpr u32 REG_MIB_FUNC = 0x80;
constexpr u32 REG_MDIO_CTRL = 0x98;

constexpr u32 VTU_OP_FLUSH = 1;
constexpr u32 VTU_OP_LOAD = 2;
constexpr u32 VTU_BUSY = 0x8;
constexpr u32 VTU_DATA_VALID = 0x800;
constexpr u32 ATU_BUSY = 0x8;
constexpr u32 ATU_OP_FLUSH = 1;
constexpr u32 ATU_OP_FLUSH_PORT = 5;
constexpr u32 ATU_OP_GET_NEXT = 6;

constexpr u32 CPU_PORT_MIRROR_SHIFT = 4;
constexpr u32 CPU_PORT_MIRROR = 0xf << CPU_PORT_MIRROR_SHIFT;

constexpr u32 PORT_CTRL_STATE_FORWARD = 0x4;
constexpr u32 PORT_CTRL_EGRESS_SHIFT = 8;
constexpr u32 PORT_CTRL_HEADER = 0x800;
constexpr u32 PORT_CTRL_LEARN = 0x4000;
constexpr u32 PORT_CTRL_MIRROR_TX = 0x10000;
constexpr u32 PORT_CTRL_MIRROR_RX = 0x20000;
constexpr u32 PORT_CTRL_FIELDS = 0x6b87;
constexpr u32 PORT_STATUS_TXMAC = 0x04;
constexpr u32 PORT_STATUS_RXMAC = 0x08;

constexpr u32 EGRESS_KEEP = 0;
constexpr u32 EGRESS_STRIP = 1;
constexpr u32 EGRESS_ADD = 2;
constexpr u32 INGRESS_PORT_ONLY = 0;
constexpr u32 INGRESS_SECURE = 3;

constexpr u32 port_status_reg(int p) { return 0x100 * u32(p + 1); }
constexpr u32 port_ctrl_reg(int p) { return port_status_reg(p) + 0x4; }
constexpr u32 port_vlan_reg(int p) { return port_status_reg(p) + 0x8; }
constexpr u32 port_vlan2_reg(int p) { return port_status_reg(p) + 0xc; }

// The ATU registers as the ARL walk reaches them: page 0, MDIO address 0x11.
constexpr int ARL_MDIO_ADDR = 0x11;
constexpr int ARL_FUNC0 = 8;
constexpr int ARL_FUNC1 = 10;
constexpr int ARL_FUNC2 = 12;

// ---- hardware initialisation ----

// Resets the switch core; the PHYs follow.
void chip_reset(ar8xxx_switch_state* priv)
{
    ar8xxx_reg_put(priv, AR8XXX_REG_CTRL, AR8XXX_CTRL_RESET);
    (void)ar8xxx_poll_clear(priv, AR8XXX_REG_CTRL, AR8XXX_CTRL_RESET, 1000);
}

int basic_hw_init(ar8xxx_switch_state* priv)
{
    if (priv->initialised)
        return 0;
    chip_reset(priv);
    ar8xxx_reset_phys(priv);
    priv->initialised = true;
    return 0;
}

int ar8229_hw_init(ar8xxx_switch_state* priv)
{
    if (priv->initialised)
        return 0;
    chip_reset(priv);
    const char* mode = nullptr;
    of_node* np = priv->pdev ? priv->pdev->of_node : nullptr;
    if (!np || of_property_read_string(np, "phy-mode", &mode))
        mode = "";
    if (!strcmp(mode, "gmii")) {
        ar8xxx_reg_put(priv, 0x04, 0x40);
    } else if (!strcmp(mode, "mii")) {
        ar8xxx_reg_put(priv, 0x04, 0x400);
    } else {
        pr_err("ar8229: unsupported mii mode\n");
        return -EINVAL;
    }
    if (priv->port4_phy) {
        ar8xxx_reg_put(priv, REG_PAD_CTRL, 0x10000000);
        ar8xxx_reg_put(priv, port_status_reg(5), 0);
    }
    ar8xxx_reset_phys(priv);
    priv->initialised = true;
    return 0;
}

int ar7240sw_hw_init(ar8xxx_switch_state* priv)
{
    if (priv->initialised)
        return 0;
    chip_reset(priv);
    priv->port4_phy = true;
    ar8xxx_reg_put(priv, port_status_reg(5), 0);
    ar8xxx_reset_phys(priv);
    priv->initialised = true;
    return 0;
}

int ar8316_hw_init(ar8xxx_switch_state* priv)
{
    if (priv->initialised)
        return 0;
    u32 old = ar8xxx_reg_get(priv, REG_PAD_CTRL);
    phy_iface mode = priv->phy ? priv->phy->interface : PHY_IF_NA;
    u32 want;
    if (mode == PHY_IF_RGMII && priv->port4_phy) {
        want = 0x81461bea;
        pr_info("ar8316: Using port 4 as PHY\n");
    } else if (mode == PHY_IF_RGMII) {
        want = 0x01261be2;
        pr_info("ar8316: Using port 4 as switch port\n");
    } else if (mode == PHY_IF_GMII) {
        want = 0x010e5b71;
    } else {
        pr_err("ar8316: unsupported mii mode: %d.\n", int(mode));
        return -EINVAL;
    }
    // A boot loader that set the pads up already has reset the PHYs with them.
    if (old != want) {
        ar8xxx_reg_put(priv, REG_PAD_CTRL, want);
        if (priv->port4_phy && mode == PHY_IF_RGMII) {
            // PHY 4 as the CPU's PHY over RGMII: its delays and clock set-up.
            ar8xxx_phy_debug_write(priv, 4, 0x12, 0x480c);
            ar8xxx_phy_debug_write(priv, 4, 0x00, 0x824e);
            ar8xxx_phy_debug_write(priv, 4, 0x05, 0x3d47);
            msleep(1000);
        }
        ar8xxx_reset_phys(priv);
    }
    priv->initialised = true;
    return 0;
}

// ---- globals and ports ----

void ar8216_globals_init(ar8xxx_switch_state* priv)
{
    ar8xxx_reg_put(priv, REG_TAG_PRIORITY, 0xc000050e);
    ar8xxx_reg_update(priv, REG_GLOBAL_CTRL, 0x7ff, 1528);
}

void ar8316_globals_init(ar8xxx_switch_state* priv)
{
    ar8xxx_reg_put(priv, REG_TAG_PRIORITY, 0xc000050e);
    ar8xxx_reg_put(priv, REG_FLOOD_MASK, 0x003f003f);
    ar8xxx_reg_update(priv, REG_GLOBAL_CTRL, 0x3fff, 9028);
    ar8xxx_reg_update(priv, REG_MIB_FUNC, 0x47000000, 0x40000000);
}

void ar8236_globals_init(ar8xxx_switch_state* priv)
{
    ar8xxx_reg_update(priv, REG_GLOBAL_CTRL, 0x3fff, 9028);
    ar8xxx_reg_set(priv, REG_ATU_CTRL, 0x00100000);
    ar8xxx_reg_set(priv, REG_FLOOD_MASK, 0x02010001);
    ar8xxx_reg_update(priv, REG_MIB_FUNC, 0x47000000, 0x40000000);
}

void ar8229_globals_init(ar8xxx_switch_state* priv)
{
    ar8xxx_reg_put(priv, REG_CPU_PORT, 0x1f0);
    ar8xxx_reg_put(priv, REG_70, 0xfa50);
    ar8xxx_reg_put(priv, REG_ATU_CTRL, 0x0006002b);
    ar8xxx_reg_set(priv, REG_AR8229_3C, 0x8000);
    ar8xxx_reg_set(priv, REG_FLOOD_MASK, 0x02010001);
    ar8xxx_reg_update(priv, REG_GLOBAL_CTRL, 0x3fff, 0x3fff);
    ar8xxx_reg_set(priv, REG_MIB_FUNC, 0x40000000);
    ar8xxx_reg_clear(priv, REG_74, 0xffff);
}

void ar7240sw_globals_init(ar8xxx_switch_state* priv)
{
    ar8xxx_reg_put(priv, REG_CPU_PORT, 0x1f0);
    ar8xxx_reg_put(priv, REG_70, 0xfa50);
    ar8xxx_reg_put(priv, REG_ATU_CTRL, 0x001e002b);
    ar8xxx_reg_set(priv, REG_FLOOD_MASK, 0x04000000);
    ar8xxx_reg_update(priv, REG_GLOBAL_CTRL, 0x7ff, 0x7ff);
    ar8xxx_reg_clear(priv, REG_74, 0xffff);
}

void port_init_common(ar8xxx_switch_state* priv, int port, bool gige_cpu, bool flow)
{
    ar8xxx_reg_put(priv, port_ctrl_reg(port), PORT_CTRL_LEARN | PORT_CTRL_STATE_FORWARD);
    ar8xxx_reg_put(priv, port_vlan_reg(port), 0);
    u32 status;
    if (port == 0) {
        status = AR8XXX_PORT_STATUS_LINK_UP | AR8XXX_PORT_STATUS_DUPLEX | PORT_STATUS_RXMAC | PORT_STATUS_TXMAC |
                 (gige_cpu ? 2u : 1u);
        if (flow)
            status |= AR8XXX_PORT_STATUS_TXFLOW | AR8XXX_PORT_STATUS_RXFLOW;
    } else {
        status = AR8XXX_PORT_STATUS_LINK_AUTO;
    }
    ar8xxx_reg_put(priv, port_status_reg(port), status);
}

void port_init_gige_flow(ar8xxx_switch_state* priv, int port) { port_init_common(priv, port, true, true); }
void port_init_100(ar8xxx_switch_state* priv, int port) { port_init_common(priv, port, false, false); }

struct port_mode {
    u32 vid;
    u32 egress;
    u32 ingress;
};

port_mode port_mode_of(ar8xxx_switch_state* priv, int port)
{
    const ar8xxx_config* cfg = &priv->cfg;
    if (!cfg->vlan)
        return {u32(port), EGRESS_KEEP, INGRESS_PORT_ONLY};
    bool tagged = cfg->vlan_tagged & (1u << port);
    return {cfg->vlan_id[cfg->pvid[port]], tagged ? EGRESS_ADD : EGRESS_STRIP, INGRESS_SECURE};
}

void ar8216_style_port_setup(ar8xxx_switch_state* priv, int port, u32 members)
{
    port_mode m = port_mode_of(priv, port);
    u32 ctrl = PORT_CTRL_LEARN | PORT_CTRL_STATE_FORWARD | m.egress << PORT_CTRL_EGRESS_SHIFT;
    // The AR8216 marks frames to and from the CPU with its header in VLAN mode.
    if (priv->variant == &ar8xxx_ar8216_variant && port == 0 && priv->cfg.vlan)
        ctrl |= PORT_CTRL_HEADER;
    ar8xxx_reg_update(priv, port_ctrl_reg(port), PORT_CTRL_FIELDS, ctrl);
    ar8xxx_reg_update(priv, port_vlan_reg(port), 0xc1ff0fff, m.ingress << 30 | (members & 0x1ff) << 16 | (m.vid & 0xfff));
}

void ar8236_style_port_setup(ar8xxx_switch_state* priv, int port, u32 members)
{
    port_mode m = port_mode_of(priv, port);
    ar8xxx_reg_update(priv, port_ctrl_reg(port), PORT_CTRL_FIELDS,
                      PORT_CTRL_LEARN | PORT_CTRL_STATE_FORWARD | m.egress << PORT_CTRL_EGRESS_SHIFT);
    ar8xxx_reg_update(priv, port_vlan_reg(port), 0x0fff0000, (m.vid & 0xfff) << 16);
    ar8xxx_reg_update(priv, port_vlan2_reg(port), 0xc07f0000, m.ingress << 30 | (members & 0x7f) << 16);
}

u32 ar8216_port_status_read(ar8xxx_switch_state* priv, int port) { return ar8xxx_reg_get(priv, port_status_reg(port)); }

// ---- VLAN and address tables ----

// The engine takes no command while busy; a wait that times out (and says so) skips it.
void vtu_op(ar8xxx_switch_state* priv, u32 op, u32 members, bool load)
{
    if (ar8xxx_poll_match(priv, REG_VTU_FUNC, VTU_BUSY, 0))
        return;
    if (load)
        ar8xxx_reg_put(priv, REG_VTU_DATA, (members & 0x3ff) | VTU_DATA_VALID);
    ar8xxx_reg_put(priv, REG_VTU_FUNC, op | VTU_BUSY);
}

void ar8216_vtu_flush(ar8xxx_switch_state* priv) { vtu_op(priv, VTU_OP_FLUSH, 0, false); }

void ar8216_vtu_load(ar8xxx_switch_state* priv, u32 vid, u32 members)
{
    vtu_op(priv, VTU_OP_LOAD | (vid & 0xfff) << 16, members, true);
}

int atu_op(ar8xxx_switch_state* priv, u32 op)
{
    int err = ar8xxx_poll_match(priv, REG_ATU_FUNC0, ATU_BUSY, 0);
    if (!err)
        ar8xxx_reg_put(priv, REG_ATU_FUNC0, op | ATU_BUSY);
    return err;
}

int ar8216_atu_flush(ar8xxx_switch_state* priv) { return atu_op(priv, ATU_OP_FLUSH); }

int ar8216_atu_port_flush(ar8xxx_switch_state* priv, int port)
{
    return atu_op(priv, u32(port) << 8 | ATU_OP_FLUSH_PORT);
}

void arl_wait(ar8xxx_switch_state* priv)
{
    for (int i = 0; i < 20; i++) {
        if (!(__ar8xxx_mii_get32(priv, ARL_MDIO_ADDR, ARL_FUNC0) & ATU_BUSY))
            return;
        udelay(10);
    }
    pr_err("ar8216: timeout waiting for atu to become ready\n");
}

void ar8216_arl_entry_read(ar8xxx_switch_state* priv, ar8xxx_arl_entry* a, u32* status, ar8xxx_arl_op op)
{
    if (op == ar8xxx_arl_op::init) {
        __ar8xxx_page_set(priv, 0);
        arl_wait(priv);
        __ar8xxx_mii_put32(priv, ARL_MDIO_ADDR, ARL_FUNC0, ATU_OP_GET_NEXT);
        __ar8xxx_mii_put32(priv, ARL_MDIO_ADDR, ARL_FUNC1, 0);
        __ar8xxx_mii_put32(priv, ARL_MDIO_ADDR, ARL_FUNC2, 0);
        return;
    }
    u32 f0 = __ar8xxx_mii_get32(priv, ARL_MDIO_ADDR, ARL_FUNC0);
    __ar8xxx_mii_put32(priv, ARL_MDIO_ADDR, ARL_FUNC0, f0 | ATU_BUSY);
    arl_wait(priv);
    f0 = __ar8xxx_mii_get32(priv, ARL_MDIO_ADDR, ARL_FUNC0);
    u32 f1 = __ar8xxx_mii_get32(priv, ARL_MDIO_ADDR, ARL_FUNC1);
    u32 f2 = __ar8xxx_mii_get32(priv, ARL_MDIO_ADDR, ARL_FUNC2);
    *status = (f2 >> 16) & 0xf;
    if (!*status)
        return;
    a->portmap = u16(f2 & 0x3f);
    a->mac[0] = u8(f0 >> 16);
    a->mac[1] = u8(f0 >> 24);
    a->mac[2] = u8(f1);
    a->mac[3] = u8(f1 >> 8);
    a->mac[4] = u8(f1 >> 16);
    a->mac[5] = u8(f1 >> 24);
}

void ar8216_mirror_setup(ar8xxx_switch_state* priv)
{
    const ar8xxx_config* cfg = &priv->cfg;
    ar8xxx_reg_update(priv, REG_CPU_PORT, CPU_PORT_MIRROR, CPU_PORT_MIRROR);
    for (int p = 0; p <= 5; p++)
        ar8xxx_reg_clear(priv, port_ctrl_reg(p), PORT_CTRL_MIRROR_RX | PORT_CTRL_MIRROR_TX);
    if (cfg->source_port > 5 || cfg->monitor_port > 5 || cfg->source_port == cfg->monitor_port)
        return;
    ar8xxx_reg_update(priv, REG_CPU_PORT, CPU_PORT_MIRROR, u32(cfg->monitor_port) << CPU_PORT_MIRROR_SHIFT);
    if (cfg->mirror_rx)
        ar8xxx_reg_set(priv, port_ctrl_reg(cfg->source_port), PORT_CTRL_MIRROR_RX);
    if (cfg->mirror_tx)
        ar8xxx_reg_set(priv, port_ctrl_reg(cfg->source_port), PORT_CTRL_MIRROR_TX);
}

// ---- internal PHYs (AR724X, AR8229) ----

int internal_phy_read(ar8xxx_switch_state* priv, int addr, int regnum)
{
    if (addr > 5)
        return 0xffff;
    ar8xxx_reg_put(priv, REG_MDIO_CTRL, 0xc8000000 | u32(addr) << 21 | u32(regnum & 0x1f) << 16);
    if (ar8xxx_poll_clear(priv, REG_MDIO_CTRL, 0x80000000, 5))
        return 0xffff;
    return int(ar8xxx_reg_get(priv, REG_MDIO_CTRL) & 0xffff);
}

int internal_phy_write(ar8xxx_switch_state* priv, int addr, int regnum, u16 val)
{
    if (addr > 5)
        return -EINVAL;
    ar8xxx_reg_put(priv, REG_MDIO_CTRL, 0xc0000000 | u32(addr) << 21 | u32(regnum & 0x1f) << 16 | val);
    return ar8xxx_poll_clear(priv, REG_MDIO_CTRL, 0x80000000, 5);
}

// ---- VLAN ports ----

int ar8216_vlan_ports_get(switch_dev* dev, switch_value* val)
{
    ar8xxx_switch_state* priv = swdev_to_ar8xxx(dev);
    if (val->port_vlan >= dev->vlan_count)
        return -EINVAL;
    u8 members = priv->cfg.vlan_table[val->port_vlan];
    val->len = 0;
    for (u32 i = 0; i < dev->port_count; i++) {
        if (!(members & (1u << i)))
            continue;
        switch_port_entry* p = &val->value.ports[val->len++];
        p->port = i;
        p->flags = (priv->cfg.vlan_tagged & (1u << i)) ? SWITCH_PORT_TAGGED : 0;
    }
    return 0;
}

int ar8216_vlan_ports_set(switch_dev* dev, switch_value* val)
{
    ar8xxx_switch_state* priv = swdev_to_ar8xxx(dev);
    ar8xxx_config* cfg = &priv->cfg;
    u32 v = val->port_vlan;
    if (v >= dev->vlan_count)
        return -EINVAL;
    u8& members = cfg->vlan_table[v];
    members = 0;
    for (u32 i = 0; i < val->len; i++) {
        const switch_port_entry* p = &val->value.ports[i];
        if (p->port >= AR8XXX_MAX_PORTS)
            return -EINVAL;
        u8 bit = u8(1u << p->port);
        if (p->flags & SWITCH_PORT_TAGGED) {
            cfg->vlan_tagged |= bit;
        } else {
            // An untagged port belongs to one VLAN only.
            cfg->vlan_tagged &= u8(~bit);
            cfg->pvid[p->port] = u16(v);
            for (u32 j = 0; j < dev->vlan_count; j++)
                if (j != v)
                    cfg->vlan_table[j] &= u8(~bit);
        }
        members |= bit;
    }
    return 0;
}

// ---- attributes ----

constexpr switch_attr family_globals[] = {
    {0, KSW_TYPE_INT, "enable_vlan", "Enable VLAN mode", ar8xxx_attr_vlan_write, ar8xxx_attr_vlan_read, 0, 0, 1},
    {0, KSW_TYPE_NOVAL, "reset_mibs", "Reset all MIB counters", ar8xxx_attr_reset_mibs_write, nullptr, 0, 0, 0},
    {0, KSW_TYPE_INT, "ar8xxx_mib_poll_interval", "MIB polling interval in msecs (0 to disable)",
     ar8xxx_attr_mib_poll_interval_write, ar8xxx_attr_mib_poll_interval_read, 0, 0, 0},
    {0, KSW_TYPE_INT, "ar8xxx_mib_type", "MIB type (0=basic 1=extended)", ar8xxx_attr_mib_type_write,
     ar8xxx_attr_mib_type_read, 0, 0, 0},
    {0, KSW_TYPE_INT, "enable_mirror_rx", "Enable mirroring of RX packets", ar8xxx_attr_mirror_rx_write,
     ar8xxx_attr_mirror_rx_read, 0, 0, 1},
    {0, KSW_TYPE_INT, "enable_mirror_tx", "Enable mirroring of TX packets", ar8xxx_attr_mirror_tx_write,
     ar8xxx_attr_mirror_tx_read, 0, 0, 1},
    {0, KSW_TYPE_INT, "mirror_monitor_port", "Mirror monitor port", ar8xxx_attr_mirror_monitor_write,
     ar8xxx_attr_mirror_monitor_read, 0, 0, 5},
    {0, KSW_TYPE_INT, "mirror_source_port", "Mirror source port", ar8xxx_attr_mirror_source_write,
     ar8xxx_attr_mirror_source_read, 0, 0, 5},
    {0, KSW_TYPE_STRING, "arl_table", "Get ARL table", nullptr, ar8xxx_arl_dump, 0, 0, 0},
    {0, KSW_TYPE_NOVAL, "flush_arl_table", "Flush ARL table", ar8xxx_attr_flush_arl_write, nullptr, 0, 0, 0},
};

constexpr switch_attr family_ports[] = {
    {0, KSW_TYPE_NOVAL, "reset_mib", "Reset single port MIB counters", ar8xxx_attr_port_reset_mib_write, nullptr, 0, 0,
     0},
    {0, KSW_TYPE_STRING, "mib", "Get port's MIB counters", nullptr, ar8xxx_port_mib_text, 0, 0, 0},
    {0, KSW_TYPE_NOVAL, "flush_arl_table", "Flush port's ARL table entries", ar8xxx_attr_flush_port_arl_write, nullptr,
     0, 0, 0},
};

constexpr switch_attr family_vlans[] = {
    {0, KSW_TYPE_INT, "vid", "VLAN ID (0-4094)", ar8xxx_attr_vid_write, ar8xxx_attr_vid_read, 0, 0, 4094},
};

constexpr switch_dev_ops ar8xxx_switch_ops = {
    .global_attr_count = sizeof(family_globals) / sizeof(family_globals[0]),
    .global_attrs = family_globals,
    .port_attr_count = sizeof(family_ports) / sizeof(family_ports[0]),
    .port_attrs = family_ports,
    .vlan_attr_count = sizeof(family_vlans) / sizeof(family_vlans[0]),
    .vlan_attrs = family_vlans,
    .vlan_ports_get = ar8216_vlan_ports_get,
    .vlan_ports_set = ar8216_vlan_ports_set,
    .port_pvid_get = ar8xxx_pvid_get,
    .port_pvid_set = ar8xxx_pvid_set,
    .apply = ar8xxx_switch_apply,
    .reset = ar8xxx_switch_reset,
    .port_link_get = ar8xxx_port_link_get,
    .port_link_set = nullptr,
    .port_stats_get = ar8xxx_port_stats_get,
    .phy_reg_read = nullptr,
    .phy_reg_write = nullptr,
};

}  // namespace

// ---- counters ----

// Table B: every chip but the AR8216.
const ar8xxx_counter_desc ar8236_mibs[39] = {
    {1, 0x00, "RxBroad", 1},    {1, 0x04, "RxPause", 1},    {1, 0x08, "RxMulti", 1},     {1, 0x0c, "RxFcsErr", 1},
    {1, 0x10, "RxAlignErr", 1}, {1, 0x14, "RxRunt", 1},     {1, 0x18, "RxFragment", 1},  {1, 0x1c, "Rx64Byte", 1},
    {1, 0x20, "Rx128Byte", 1},  {1, 0x24, "Rx256Byte", 1},  {1, 0x28, "Rx512Byte", 1},   {1, 0x2c, "Rx1024Byte", 1},
    {1, 0x30, "Rx1518Byte", 1}, {1, 0x34, "RxMaxByte", 1},  {1, 0x38, "RxTooLong", 1},   {2, 0x3c, "RxGoodByte", 0},
    {2, 0x44, "RxBadByte", 1},  {1, 0x4c, "RxOverFlow", 1}, {1, 0x50, "Filtered", 1},    {1, 0x54, "TxBroad", 1},
    {1, 0x58, "TxPause", 1},    {1, 0x5c, "TxMulti", 1},    {1, 0x60, "TxUnderRun", 1},  {1, 0x64, "Tx64Byte", 1},
    {1, 0x68, "Tx128Byte", 1},  {1, 0x6c, "Tx256Byte", 1},  {1, 0x70, "Tx512Byte", 1},   {1, 0x74, "Tx1024Byte", 1},
    {1, 0x78, "Tx1518Byte", 1}, {1, 0x7c, "TxMaxByte", 1},  {1, 0x80, "TxOverSize", 1},  {2, 0x84, "TxByte", 0},
    {1, 0x8c, "TxCollision", 1}, {1, 0x90, "TxAbortCol", 1}, {1, 0x94, "TxMultiCol", 1}, {1, 0x98, "TxSingleCol", 1},
    {1, 0x9c, "TxExcDefer", 1}, {1, 0xa0, "TxDefer", 1},    {1, 0xa4, "TxLateCol", 1},
};
static_assert(sizeof(ar8236_mibs) / sizeof(ar8236_mibs[0]) == 39);

namespace {

// Table A: the AR8216's, without the 1518-byte bins.
constexpr ar8xxx_counter_desc ar8216_mibs[] = {
    {1, 0x00, "RxBroad", 1},    {1, 0x04, "RxPause", 1},    {1, 0x08, "RxMulti", 1},     {1, 0x0c, "RxFcsErr", 1},
    {1, 0x10, "RxAlignErr", 1}, {1, 0x14, "RxRunt", 1},     {1, 0x18, "RxFragment", 1},  {1, 0x1c, "Rx64Byte", 1},
    {1, 0x20, "Rx128Byte", 1},  {1, 0x24, "Rx256Byte", 1},  {1, 0x28, "Rx512Byte", 1},   {1, 0x2c, "Rx1024Byte", 1},
    {1, 0x30, "RxMaxByte", 1},  {1, 0x34, "RxTooLong", 1},  {2, 0x38, "RxGoodByte", 0},  {2, 0x40, "RxBadByte", 1},
    {1, 0x48, "RxOverFlow", 1}, {1, 0x4c, "Filtered", 1},   {1, 0x50, "TxBroad", 1},     {1, 0x54, "TxPause", 1},
    {1, 0x58, "TxMulti", 1},    {1, 0x5c, "TxUnderRun", 1}, {1, 0x60, "Tx64Byte", 1},    {1, 0x64, "Tx128Byte", 1},
    {1, 0x68, "Tx256Byte", 1},  {1, 0x6c, "Tx512Byte", 1},  {1, 0x70, "Tx1024Byte", 1},  {1, 0x74, "TxMaxByte", 1},
    {1, 0x78, "TxOverSize", 1}, {2, 0x7c, "TxByte", 0},     {1, 0x84, "TxCollision", 1}, {1, 0x88, "TxAbortCol", 1},
    {1, 0x8c, "TxMultiCol", 1}, {1, 0x90, "TxSingleCol", 1}, {1, 0x94, "TxExcDefer", 1}, {1, 0x98, "TxDefer", 1},
    {1, 0x9c, "TxLateCol", 1},
};
static_assert(sizeof(ar8216_mibs) / sizeof(ar8216_mibs[0]) == 37);

}  // namespace

const ar8xxx_variant ar8xxx_ar7240sw_variant = {
    .caps = AR8XXX_CAP_MIB_COUNTERS,
    .config_at_probe = false,
    .low_half_first = false,
    .stats_start = 0x20000,
    .stats_stride = 0x100,
    .arl_ctrl_reg = REG_ATU_CTRL,
    .hw_init = ar7240sw_hw_init,
    .cleanup = nullptr,
    .name = "Atheros AR724X/AR933X built-in",
    .vlan_count = 16,
    .port_count = 5,
    .sw_ops = &ar8xxx_switch_ops,
    .globals_init = ar7240sw_globals_init,
    .port_init = port_init_gige_flow,
    .port_setup = ar8216_style_port_setup,
    .port_status_read = ar8216_port_status_read,
    .port_eee_read = nullptr,
    .atu_flush = ar8216_atu_flush,
    .atu_port_flush = ar8216_atu_port_flush,
    .vtu_flush = ar8216_vtu_flush,
    .vtu_load = ar8216_vtu_load,
    .phy_fixup = nullptr,
    .mirror_setup = ar8216_mirror_setup,
    .arl_entry_read = ar8216_arl_entry_read,
    .apply = ar8xxx_switch_apply,
    .phy_rgmii_setup = nullptr,
    .phy_read = internal_phy_read,
    .phy_write = internal_phy_write,
    .counters = ar8236_mibs,
    .counter_count = 39,
    .mib_func_reg = REG_MIB_FUNC,
    .rx_bytes_index = 15,
    .tx_bytes_index = 31,
};

const ar8xxx_variant ar8xxx_ar8216_variant = {
    .caps = AR8XXX_CAP_MIB_COUNTERS,
    .config_at_probe = false,
    .low_half_first = false,
    .stats_start = 0x19000,
    .stats_stride = 0xa0,
    .arl_ctrl_reg = REG_ATU_CTRL,
    .hw_init = basic_hw_init,
    .cleanup = nullptr,
    .name = "Atheros AR8216",
    .vlan_count = 16,
    .port_count = 6,
    .sw_ops = &ar8xxx_switch_ops,
    .globals_init = ar8216_globals_init,
    .port_init = port_init_100,
    .port_setup = ar8216_style_port_setup,
    .port_status_read = ar8216_port_status_read,
    .port_eee_read = nullptr,
    .atu_flush = ar8216_atu_flush,
    .atu_port_flush = ar8216_atu_port_flush,
    .vtu_flush = ar8216_vtu_flush,
    .vtu_load = ar8216_vtu_load,
    .phy_fixup = nullptr,
    .mirror_setup = ar8216_mirror_setup,
    .arl_entry_read = ar8216_arl_entry_read,
    .apply = ar8xxx_switch_apply,
    .phy_rgmii_setup = nullptr,
    .phy_read = nullptr,
    .phy_write = nullptr,
    .counters = ar8216_mibs,
    .counter_count = 37,
    .mib_func_reg = REG_MIB_FUNC,
    .rx_bytes_index = 14,
    .tx_bytes_index = 29,
};

const ar8xxx_variant ar8xxx_ar8229_variant = {
    .caps = AR8XXX_CAP_MIB_COUNTERS,
    .config_at_probe = false,
    .low_half_first = false,
    .stats_start = 0x20000,
    .stats_stride = 0x100,
    .arl_ctrl_reg = REG_ATU_CTRL,
    .hw_init = ar8229_hw_init,
    .cleanup = nullptr,
    .name = "Atheros AR8229",
    .vlan_count = 16,
    .port_count = 6,
    .sw_ops = &ar8xxx_switch_ops,
    .globals_init = ar8229_globals_init,
    .port_init = port_init_gige_flow,
    .port_setup = ar8236_style_port_setup,
    .port_status_read = ar8216_port_status_read,
    .port_eee_read = nullptr,
    .atu_flush = ar8216_atu_flush,
    .atu_port_flush = ar8216_atu_port_flush,
    .vtu_flush = ar8216_vtu_flush,
    .vtu_load = ar8216_vtu_load,
    .phy_fixup = nullptr,
    .mirror_setup = ar8216_mirror_setup,
    .arl_entry_read = ar8216_arl_entry_read,
    .apply = ar8xxx_switch_apply,
    .phy_rgmii_setup = nullptr,
    .phy_read = internal_phy_read,
    .phy_write = internal_phy_write,
    .counters = ar8236_mibs,
    .counter_count = 39,
    .mib_func_reg = REG_MIB_FUNC,
    .rx_bytes_index = 15,
    .tx_bytes_index = 31,
};

const ar8xxx_variant ar8xxx_ar8236_variant = {
    .caps = AR8XXX_CAP_MIB_COUNTERS,
    .config_at_probe = false,
    .low_half_first = false,
    .stats_start = 0x20000,
    .stats_stride = 0x100,
    .arl_ctrl_reg = REG_ATU_CTRL,
    .hw_init = basic_hw_init,
    .cleanup = nullptr,
    .name = "Atheros AR8236",
    .vlan_count = 16,
    .port_count = 6,
    .sw_ops = &ar8xxx_switch_ops,
    .globals_init = ar8236_globals_init,
    .port_init = port_init_100,
    .port_setup = ar8236_style_port_setup,
    .port_status_read = ar8216_port_status_read,
    .port_eee_read = nullptr,
    .atu_flush = ar8216_atu_flush,
    .atu_port_flush = ar8216_atu_port_flush,
    .vtu_flush = ar8216_vtu_flush,
    .vtu_load = ar8216_vtu_load,
    .phy_fixup = nullptr,
    .mirror_setup = ar8216_mirror_setup,
    .arl_entry_read = ar8216_arl_entry_read,
    .apply = ar8xxx_switch_apply,
    .phy_rgmii_setup = nullptr,
    .phy_read = nullptr,
    .phy_write = nullptr,
    .counters = ar8236_mibs,
    .counter_count = 39,
    .mib_func_reg = REG_MIB_FUNC,
    .rx_bytes_index = 15,
    .tx_bytes_index = 31,
};

const ar8xxx_variant ar8xxx_ar8316_variant = {
    .caps = AR8XXX_CAP_GIGE | AR8XXX_CAP_MIB_COUNTERS,
    .config_at_probe = false,
    .low_half_first = false,
    .stats_start = 0x20000,
    .stats_stride = 0x100,
    .arl_ctrl_reg = REG_ATU_CTRL,
    .hw_init = ar8316_hw_init,
    .cleanup = nullptr,
    .name = "Atheros AR8316",
    .vlan_count = 128,
    .port_count = 6,
    .sw_ops = &ar8xxx_switch_ops,
    .globals_init = ar8316_globals_init,
    .port_init = port_init_gige_flow,
    .port_setup = ar8216_style_port_setup,
    .port_status_read = ar8216_port_status_read,
    .port_eee_read = nullptr,
    .atu_flush = ar8216_atu_flush,
    .atu_port_flush = ar8216_atu_port_flush,
    .vtu_flush = ar8216_vtu_flush,
    .vtu_load = ar8216_vtu_load,
    .phy_fixup = nullptr,
    .mirror_setup = ar8216_mirror_setup,
    .arl_entry_read = ar8216_arl_entry_read,
    .apply = ar8xxx_switch_apply,
    .phy_rgmii_setup = nullptr,
    .phy_read = nullptr,
    .phy_write = nullptr,
    .counters = ar8236_mibs,
    .counter_count = 39,
    .mib_func_reg = REG_MIB_FUNC,
    .rx_bytes_index = 15,
    .tx_bytes_index = 31,
};

// ---- the AR8216 header ----
//
// In VLAN mode the AR8216 puts two bytes in front of every frame to and from its CPU port: on
// receive the low three bits of the first are the port the frame came in on.

void ar8216_header_strip_rx(net_device* dev, skbuff* skb)
{
    auto* priv = static_cast<ar8xxx_switch_state*>(dev->switch_state);
    if (!priv || !priv->cfg.vlan)
        return;
    constexpr unsigned header = 2;
    if (!pskb_may_pull(skb, header))
        return;
    int port = skb->data[0] & 7;
    skb_pull(skb, header);
    // The tag sits behind the two addresses; a frame too short to hold one has none to fix.
    constexpr unsigned tag_end = 2 * 6 + 4;
    if (!pskb_may_pull(skb, tag_end))
        return;
    u8* buf = skb->data;
    if (buf[12] != 0x81 || buf[13] != 0x00)
        return;
    const ar8xxx_config* cfg = &priv->cfg;
    if (cfg->vlan_tagged & (1u << port))
        return;
    // The switch tags an untagged port's frames with the port's VLAN entry number; the CPU
    // wants the VLAN id.
    u16 vid = cfg->vlan_id[cfg->pvid[port]];
    buf[14] = u8((buf[14] & 0xf0) | ((vid >> 8) & 0x0f));
    buf[15] = u8(vid);
}

skbuff* ar8216_header_add_tx(net_device* dev, skbuff* skb)
{
    auto* priv = static_cast<ar8xxx_switch_state*>(dev->switch_state);
    if (!priv) {
        kfree_skb(skb);
        return nullptr;
    }
    if (!priv->cfg.vlan)
        return skb;
    // A clone shares its head with the taps' copies: the header goes into a head of our own.
    if (skb_headroom(skb) < 2 || skb_cloned(skb)) {
        if (pskb_expand_head(skb, 2, 0, GFP_ATOMIC)) {
            kfree_skb(skb);
            return nullptr;
        }
    }
    u8* h = skb_push(skb, 2);
    h[0] = 0x10;
    h[1] = 0x80;
    return skb;
}

}  // namespace varnu
