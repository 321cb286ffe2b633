// The AR8xxx switch driver's core: paged register access over the parent MDIO bus,
// identification and the chip variants, bring-up, reset and apply, the MIB counters and their
// polling, the port link scan and the attributes every variant shares. The AR8216 family's
// programming is ar8216_family.cpp, the AR8327/AR8337's ar8327.cpp, the binding (PHY driver
// and MDIO driver) ar8216_probe.cpp. Locks: see ar8216.h.
#include "ar8216.h"

#include <asm/delay.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/lock_guard.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/timer.h>

namespace varnu {

// ---- register access ----
//
// A 32-bit register at byte address r lives in two 16-bit MDIO registers: the page (bits
// 9-17) goes to address 0x18 register 0, the halves sit at address 0x10 | bits 6-8, register
// bits 2-5 (low) and the one after it (high). The bus's own functions are called directly
// with its lock held, so that page and halves of one access never interleave with others.

namespace {

struct reg_place {
    int phy;
    int regnum;
    u16 page;
};

constexpr reg_place place_of(u32 reg)
{
    return {AR8XXX_MDIO_REG_BASE | int((reg >> 6) & 7), int((reg >> 1) & 0x1e), u16((reg >> 9) & 0x1ff)};
}

int raw_read(mii_bus* bus, int addr, int regnum) { return bus->read(bus, addr, regnum); }
void raw_write(mii_bus* bus, int addr, int regnum, u16 val) { bus->write(bus, addr, regnum, val); }

}  // namespace

void __ar8xxx_page_set(ar8xxx_switch_state* priv, u16 page)
{
    raw_write(priv->parent_bus, AR8XXX_MDIO_PAGE_ADDR, 0, page);
    udelay(5);
}

u32 __ar8xxx_mii_get32(ar8xxx_switch_state* priv, int phy, int regnum)
{
    mii_bus* bus = priv->parent_bus;
    u16 lo = u16(raw_read(bus, phy, regnum));
    u16 hi = u16(raw_read(bus, phy, regnum + 1));
    return u32(hi) << 16 | lo;
}

void __ar8xxx_mii_put32(ar8xxx_switch_state* priv, int phy, int regnum, u32 val)
{
    mii_bus* bus = priv->parent_bus;
    // The chips latch a register when one particular half arrives: the AR8327 family on the
    // high half, the others on the low half.
    if (priv->variant && priv->variant->low_half_first) {
        raw_write(bus, phy, regnum, u16(val));
        raw_write(bus, phy, regnum + 1, u16(val >> 16));
    } else {
        raw_write(bus, phy, regnum + 1, u16(val >> 16));
        raw_write(bus, phy, regnum, u16(val));
    }
}

u32 ar8xxx_reg_get(ar8xxx_switch_state* priv, u32 reg)
{
    reg_place p = place_of(reg);
    mutex_guard g(&priv->parent_bus->mdio_lock);
    __ar8xxx_page_set(priv, p.page);
    return __ar8xxx_mii_get32(priv, p.phy, p.regnum);
}

void ar8xxx_reg_put(ar8xxx_switch_state* priv, u32 reg, u32 val)
{
    reg_place p = place_of(reg);
    mutex_guard g(&priv->parent_bus->mdio_lock);
    __ar8xxx_page_set(priv, p.page);
    __ar8xxx_mii_put32(priv, p.phy, p.regnum, val);
}

u32 ar8xxx_reg_update(ar8xxx_switch_state* priv, u32 reg, u32 mask, u32 val)
{
    reg_place p = place_of(reg);
    mutex_guard g(&priv->parent_bus->mdio_lock);
    __ar8xxx_page_set(priv, p.page);
    u32 v = (__ar8xxx_mii_get32(priv, p.phy, p.regnum) & ~mask) | val;
    __ar8xxx_mii_put32(priv, p.phy, p.regnum, v);
    return v;
}

int ar8xxx_poll_clear(ar8xxx_switch_state* priv, u32 reg, u32 mask, int tries)
{
    for (int i = 0; i < tries; i++) {
        if (!(ar8xxx_reg_get(priv, reg) & mask))
            return 0;
        usleep_range(1000, 2000);
    }
    return -ETIMEDOUT;
}

int ar8xxx_poll_match(ar8xxx_switch_state* priv, u32 reg, u32 mask, u32 val)
{
    constexpr int tries = 21;
    u32 t = 0;
    for (int i = 0; i < tries; i++) {
        t = ar8xxx_reg_get(priv, reg);
        if ((t & mask) == val)
            return 0;
        udelay(10);
        cond_resched();
    }
    pr_err("ar8216: timeout on reg %08x: %08x & %08x != %08x\n", unsigned(reg), unsigned(t), unsigned(mask),
           unsigned(val));
    return -ETIMEDOUT;
}

namespace {

constexpr int MII_DEBUG_ADDR = 0x1d;
constexpr int MII_DEBUG_DATA = 0x1e;

}  // namespace

int ar8xxx_phy_debug_read(ar8xxx_switch_state* priv, int phy, u16 dbg)
{
    mii_bus* bus = priv->parent_bus;
    mutex_guard g(&bus->mdio_lock);
    raw_write(bus, phy, MII_DEBUG_ADDR, dbg);
    return raw_read(bus, phy, MII_DEBUG_DATA);
}

void ar8xxx_phy_debug_write(ar8xxx_switch_state* priv, int phy, u16 dbg, u16 val)
{
    mii_bus* bus = priv->parent_bus;
    mutex_guard g(&bus->mdio_lock);
    raw_write(bus, phy, MII_DEBUG_ADDR, dbg);
    raw_write(bus, phy, MII_DEBUG_DATA, val);
}

void ar8xxx_phy_debug_update(ar8xxx_switch_state* priv, int phy, u16 dbg, u16 clear, u16 set)
{
    mii_bus* bus = priv->parent_bus;
    mutex_guard g(&bus->mdio_lock);
    raw_write(bus, phy, MII_DEBUG_ADDR, dbg);
    u16 v = u16((raw_read(bus, phy, MII_DEBUG_DATA) & ~clear) | set);
    raw_write(bus, phy, MII_DEBUG_DATA, v);
}

int ar8xxx_phy_mmd_read(ar8xxx_switch_state* priv, int phy, u16 devad, u16 regnum)
{
    mii_bus* bus = priv->parent_bus;
    mutex_guard g(&bus->mdio_lock);
    raw_write(bus, phy, C22_MMD_ACCESS, devad);
    raw_write(bus, phy, C22_MMD_DATA, regnum);
    raw_write(bus, phy, C22_MMD_ACCESS, u16(devad | C22_MMD_FN_DATA));
    return raw_read(bus, phy, C22_MMD_DATA);
}

void ar8xxx_phy_mmd_write(ar8xxx_switch_state* priv, int phy, u16 devad, u16 regnum, u16 val)
{
    mii_bus* bus = priv->parent_bus;
    mutex_guard g(&bus->mdio_lock);
    raw_write(bus, phy, C22_MMD_ACCESS, devad);
    raw_write(bus, phy, C22_MMD_DATA, regnum);
    raw_write(bus, phy, C22_MMD_ACCESS, u16(devad | C22_MMD_FN_DATA));
    raw_write(bus, phy, C22_MMD_DATA, val);
}

// ---- identification and the state ----

int ar8xxx_identify(ar8xxx_switch_state* priv)
{
    u32 val = ar8xxx_reg_get(priv, AR8XXX_REG_CTRL);
    if (val == 0xffffffff)
        return -ENODEV;
    // A floating bus or a chip still coming out of reset reads back noise: the identity must
    // hold still for ten more reads.
    for (int i = 0; i < 10; i++) {
        u32 again = ar8xxx_reg_get(priv, AR8XXX_REG_CTRL);
        if (again == 0xffffffff || (again & 0xffff) != (val & 0xffff))
            return -ENODEV;
    }
    priv->chip_ver = u8(val >> 8);
    priv->chip_rev = u8(val);
    return 0;
}

const ar8xxx_variant* ar8xxx_variant_by_version(u8 ver)
{
    switch (ver) {
    case AR8XXX_VER_AR8216:
        return &ar8xxx_ar8216_variant;
    case AR8XXX_VER_AR8236:
        return &ar8xxx_ar8236_variant;
    case AR8XXX_VER_AR8316:
        return &ar8xxx_ar8316_variant;
    case AR8XXX_VER_AR8327:
        return &ar8xxx_ar8327_variant;
    case AR8XXX_VER_AR8337:
        return &ar8xxx_ar8337_variant;
    default:
        return nullptr;
    }
}

int ar8xxx_probe_variant(ar8xxx_switch_state* priv)
{
    int err = ar8xxx_identify(priv);
    if (err)
        return err;
    priv->variant = ar8xxx_variant_by_version(priv->chip_ver);
    if (!priv->variant) {
        pr_err("ar8216: Unknown Atheros device [ver=%d, rev=%d]\n", priv->chip_ver, priv->chip_rev);
        return -ENODEV;
    }
    return 0;
}

namespace {

void ar8xxx_mib_poll_work(work_item* work);

bool has_counters(const ar8xxx_switch_state* priv)
{
    return priv->variant && (priv->variant->caps & AR8XXX_CAP_MIB_COUNTERS);
}

}  // namespace

ar8xxx_switch_state* ar8xxx_alloc_state()
{
    auto* priv = static_cast<ar8xxx_switch_state*>(kzalloc(sizeof(ar8xxx_switch_state), GFP_KERNEL));
    if (!priv)
        return nullptr;
    mutex_init(&priv->reg_mutex);
    mutex_init(&priv->mib_lock);
    INIT_DELAYED_WORK(&priv->mib_work, ar8xxx_mib_poll_work);
    list_init(&priv->list);
    return priv;
}

void ar8xxx_free_state(ar8xxx_switch_state* priv)
{
    if (priv->variant && priv->variant->cleanup)
        priv->variant->cleanup(priv);
    kfree(priv->variant_data);
    kfree(priv->mib_data);
    kfree(priv);
}

// The counter sums: one 64-bit word per counter and port.
int ar8xxx_mib_alloc(ar8xxx_switch_state* priv)
{
    const ar8xxx_variant* v = priv->variant;
    priv->mib_data = static_cast<u64*>(kzalloc(sizeof(u64) * v->counter_count * v->port_count, GFP_KERNEL));
    return priv->mib_data ? 0 : -ENOMEM;
}

int ar8xxx_fill_switch(ar8xxx_switch_state* priv)
{
    const ar8xxx_variant* v = priv->variant;
    priv->dev.cpu_port = 0;
    priv->dev.name = v->name;
    priv->dev.vlan_count = v->vlan_count;
    priv->dev.port_count = v->port_count;
    priv->dev.ops = v->sw_ops;
    if (!(v->caps & AR8XXX_CAP_MIB_COUNTERS))
        return 0;
    return ar8xxx_mib_alloc(priv);
}

// ---- MIB counters ----

int ar8xxx_mib_command(ar8xxx_switch_state* priv, u32 op)
{
    u32 reg = priv->variant->mib_func_reg;
    ar8xxx_reg_update(priv, reg, AR8XXX_MIB_FUNC, op << AR8XXX_MIB_FUNC_SHIFT);
    return ar8xxx_poll_clear(priv, reg, AR8XXX_MIB_BUSY, 10);
}

void ar8xxx_mib_collect_port(ar8xxx_switch_state* priv, int port, bool clear)
{
    const ar8xxx_variant* v = priv->variant;
    u32 base = v->stats_start + v->stats_stride * u32(port);
    u64* sums = &priv->mib_data[u32(port) * v->counter_count];
    for (u32 i = 0; i < v->counter_count; i++) {
        const ar8xxx_counter_desc* c = &v->counters[i];
        if (c->type > priv->mib_type)
            continue;
        u64 t = ar8xxx_reg_get(priv, base + c->offset);
        if (c->size == 2)
            t |= u64(ar8xxx_reg_get(priv, base + c->offset + 4)) << 32;
        if (clear)
            sums[i] = 0;
        else
            sums[i] += t;
        cond_resched();
    }
}

namespace {

void ar8xxx_mib_poll_work(work_item* work)
{
    ar8xxx_switch_state* priv = container_of(to_delayed_work(work), &ar8xxx_switch_state::mib_work);
    {
        mutex_guard g(&priv->mib_lock);
        if (!ar8xxx_mib_command(priv, AR8XXX_MIB_CAPTURE)) {
            for (u32 i = 0; i < priv->dev.port_count; i++)
                ar8xxx_mib_collect_port(priv, int(i), false);
        }
    }
    schedule_delayed_work(&priv->mib_work, __msecs_to_jiffies(priv->mib_poll_interval));
}

}  // namespace

void ar8xxx_mib_start(ar8xxx_switch_state* priv)
{
    if (!priv->mib_data || !priv->mib_poll_interval)
        return;
    schedule_delayed_work(&priv->mib_work, __msecs_to_jiffies(priv->mib_poll_interval));
}

// ---- links ----

int ar8xxx_port_link_read(ar8xxx_switch_state* priv, int port, switch_link* link)
{
    const ar8xxx_variant* v = priv->variant;
    u32 status = v->port_status_read(priv, port);
    memset(link, 0, sizeof(*link));
    link->aneg = (status & AR8XXX_PORT_STATUS_LINK_AUTO) != 0;
    if (link->aneg) {
        link->link = (status & AR8XXX_PORT_STATUS_LINK_UP) != 0;
    } else {
        link->link = 1;
        if (priv->port_link_hook && priv->port_link_hook(port) == 0)
            link->link = 0;
    }
    if (!link->link)
        return 0;
    link->duplex = (status & AR8XXX_PORT_STATUS_DUPLEX) != 0;
    link->tx_flow = (status & AR8XXX_PORT_STATUS_TXFLOW) != 0;
    link->rx_flow = (status & AR8XXX_PORT_STATUS_RXFLOW) != 0;
    if (link->aneg && link->duplex && v->port_eee_read)
        link->eee = v->port_eee_read(priv, port);
    switch (status & AR8XXX_PORT_STATUS_SPEED) {
    case 0:
        link->speed = 10;
        break;
    case 1:
        link->speed = 100;
        break;
    case 2:
        link->speed = 1000;
        break;
    default:
        link->speed = -1;
        break;
    }
    return 0;
}

void ar8xxx_link_scan(ar8xxx_switch_state* priv, phy_device* phydev)
{
    mutex_guard g(&priv->reg_mutex);
    for (u32 i = 0; i < priv->dev.port_count && i < AR8XXX_MAX_PORTS; i++) {
        bool link = (priv->variant->port_status_read(priv, int(i)) & AR8XXX_PORT_STATUS_LINK_UP) != 0;
        if (link == priv->link_up[i])
            continue;
        priv->link_up[i] = link;
        // The addresses learnt on a port that went down now point nowhere.
        if (!link)
            (void)priv->variant->atu_port_flush(priv, int(i));
        dev_info(&phydev->mdio.dev, "Port %d is %s\n", int(i), link ? "up" : "down");
    }
}

// ---- bring-up, reset and apply ----

void ar8xxx_reset_phys(ar8xxx_switch_state* priv)
{
    const ar8xxx_variant* v = priv->variant;
    mii_bus* bus = priv->own_bus ? priv->own_bus : priv->parent_bus;
    for (int i = 0; i < AR8XXX_NUM_PHYS; i++) {
        if (v->phy_fixup)
            v->phy_fixup(priv, i);
        mdiobus_write(bus, i, 4, 0x0de0);  // advertise 10/100, both duplexes, pause
        if (v->caps & AR8XXX_CAP_GIGE)
            mdiobus_write(bus, i, 9, 0x0200);  // 1000BASE-T full duplex
        mdiobus_write(bus, i, 0, 0x9000);      // reset, autonegotiation
    }
    for (int round = 0; round < 30; round++) {
        bool busy = false;
        for (int i = 0; i < AR8XXX_NUM_PHYS; i++) {
            int ctl = mdiobus_read(bus, i, 0);
            if (ctl < 0)
                return;
            busy |= (ctl & 0x8000) != 0;
        }
        if (!busy) {
            usleep_range(1000, 2000);
            return;
        }
        msleep(20);
    }
}

int ar8xxx_switch_reset(switch_dev* dev)
{
    ar8xxx_switch_state* priv = swdev_to_ar8xxx(dev);
    const ar8xxx_variant* v = priv->variant;
    {
        mutex_guard g(&priv->reg_mutex);
        memset(&priv->cfg, 0, sizeof(priv->cfg));
        for (u32 i = 0; i < dev->vlan_count && i < u32(AR8XXX_MAX_VLANS); i++)
            priv->cfg.vlan_id[i] = u16(i);
        for (u32 i = 0; i < dev->port_count; i++)
            v->port_init(priv, int(i));
        priv->cfg.mirror_rx = false;
        priv->cfg.mirror_tx = false;
        priv->cfg.source_port = 0;
        priv->cfg.monitor_port = 0;
        priv->cfg.arl_age_time = 300;
        v->globals_init(priv);
        (void)v->atu_flush(priv);
    }
    return v->apply(dev);
}

int ar8xxx_switch_apply(switch_dev* dev)
{
    ar8xxx_switch_state* priv = swdev_to_ar8xxx(dev);
    const ar8xxx_variant* v = priv->variant;
    ar8xxx_config* cfg = &priv->cfg;
    u32 ports = dev->port_count;
    u8 portmask[AR8XXX_MAX_PORTS] = {};

    mutex_guard g(&priv->reg_mutex);
    v->vtu_flush(priv);
    if (priv->starting) {
        // Until the first configuration every port talks to the CPU port only.
        portmask[0] = u8(((1u << ports) - 1) & ~1u);
        for (u32 i = 1; i < ports; i++)
            portmask[i] = 1;
    } else {
        for (u32 j = 0; j < dev->vlan_count; j++) {
            u8 vp = cfg->vlan_table[j];
            if (!vp)
                continue;
            for (u32 i = 0; i < ports; i++)
                if (vp & (1u << i))
                    portmask[i] |= u8(vp & ~(1u << i));
            v->vtu_load(priv, cfg->vlan_id[j], vp);
        }
    }
    for (u32 i = 0; i < ports; i++)
        v->port_setup(priv, int(i), portmask[i]);
    v->mirror_setup(priv);
    if (v->arl_ctrl_reg)
        ar8xxx_reg_update(priv, v->arl_ctrl_reg, 0xffff, (cfg->arl_age_time + 3) / 7);
    return 0;
}

int ar8xxx_bring_up(ar8xxx_switch_state* priv)
{
    priv->starting = true;
    int err = priv->variant->hw_init(priv);
    if (err)
        return err;
    err = ar8xxx_switch_reset(&priv->dev);
    if (err)
        return err;
    priv->starting = false;
    ar8xxx_mib_start(priv);
    return 0;
}

// ---- switch operations shared by both families ----

int ar8xxx_pvid_get(switch_dev* dev, int port, int* vlan)
{
    if (port < 0 || port >= AR8XXX_MAX_PORTS)
        return -EINVAL;
    *vlan = swdev_to_ar8xxx(dev)->cfg.pvid[port];
    return 0;
}

int ar8xxx_pvid_set(switch_dev* dev, int port, int vlan)
{
    if (vlan < 0 || u32(vlan) >= dev->vlan_count || port < 0 || port >= AR8XXX_MAX_PORTS)
        return -EINVAL;
    swdev_to_ar8xxx(dev)->cfg.pvid[port] = u16(vlan);
    return 0;
}

int ar8xxx_port_link_get(switch_dev* dev, int port, switch_link* link)
{
    ar8xxx_port_link_read(swdev_to_ar8xxx(dev), port, link);
    return 0;
}

int ar8xxx_port_stats_get(switch_dev* dev, int port, switch_port_stats* stats)
{
    ar8xxx_switch_state* priv = swdev_to_ar8xxx(dev);
    const ar8xxx_variant* v = priv->variant;
    if (!has_counters(priv) || !priv->mib_data || v->rx_bytes_index < 0 || v->tx_bytes_index < 0)
        return -EOPNOTSUPP;
    if (port < 0 || u32(port) >= dev->port_count)
        return -EINVAL;
    mutex_guard g(&priv->mib_lock);
    const u64* sums = &priv->mib_data[u32(port) * v->counter_count];
    stats->tx_bytes = sums[v->tx_bytes_index];
    stats->rx_bytes = sums[v->rx_bytes_index];
    return 0;
}

// ---- shared attribute handlers ----

int ar8xxx_attr_vlan_write(switch_dev* dev, const switch_attr*, switch_value* val)
{
    swdev_to_ar8xxx(dev)->cfg.vlan = val->value.i != 0;
    return 0;
}

int ar8xxx_attr_vlan_read(switch_dev* dev, const switch_attr*, switch_value* val)
{
    val->value.i = swdev_to_ar8xxx(dev)->cfg.vlan;
    return 0;
}

int ar8xxx_attr_reset_mibs_write(switch_dev* dev, const switch_attr*, switch_value*)
{
    ar8xxx_switch_state* priv = swdev_to_ar8xxx(dev);
    if (!has_counters(priv))
        return -EOPNOTSUPP;
    mutex_guard g(&priv->mib_lock);
    memset(priv->mib_data, 0, sizeof(u64) * priv->variant->counter_count * priv->variant->port_count);
    return ar8xxx_mib_command(priv, AR8XXX_MIB_FLUSH);
}

int ar8xxx_attr_mib_poll_interval_write(switch_dev* dev, const switch_attr*, switch_value* val)
{
    ar8xxx_switch_state* priv = swdev_to_ar8xxx(dev);
    if (!has_counters(priv))
        return -EOPNOTSUPP;
    if (priv->mib_poll_interval)
        cancel_delayed_work_sync(&priv->mib_work);
    priv->mib_poll_interval = val->value.i;
    ar8xxx_mib_start(priv);
    return 0;
}

int ar8xxx_attr_mib_poll_interval_read(switch_dev* dev, const switch_attr*, switch_value* val)
{
    ar8xxx_switch_state* priv = swdev_to_ar8xxx(dev);
    if (!has_counters(priv))
        return -EOPNOTSUPP;
    val->value.i = priv->mib_poll_interval;
    return 0;
}

int ar8xxx_attr_mib_type_write(switch_dev* dev, const switch_attr*, switch_value* val)
{
    ar8xxx_switch_state* priv = swdev_to_ar8xxx(dev);
    if (!has_counters(priv))
        return -EOPNOTSUPP;
    priv->mib_type = u8(val->value.i);
    return 0;
}

int ar8xxx_attr_mib_type_read(switch_dev* dev, const switch_attr*, switch_value* val)
{
    ar8xxx_switch_state* priv = swdev_to_ar8xxx(dev);
    if (!has_counters(priv))
        return -EOPNOTSUPP;
    val->value.i = priv->mib_type;
    return 0;
}

namespace {

template <typename T>
int set_mirror_field(switch_dev* dev, T ar8xxx_config::*field, T value)
{
    ar8xxx_switch_state* priv = swdev_to_ar8xxx(dev);
    mutex_guard g(&priv->reg_mutex);
    priv->cfg.*field = value;
    priv->variant->mirror_setup(priv);
    return 0;
}

}  // namespace

int ar8xxx_attr_mirror_rx_write(switch_dev* dev, const switch_attr*, switch_value* val)
{
    return set_mirror_field(dev, &ar8xxx_config::mirror_rx, val->value.i != 0);
}

int ar8xxx_attr_mirror_rx_read(switch_dev* dev, const switch_attr*, switch_value* val)
{
    val->value.i = swdev_to_ar8xxx(dev)->cfg.mirror_rx;
    return 0;
}

int ar8xxx_attr_mirror_tx_write(switch_dev* dev, const switch_attr*, switch_value* val)
{
    return set_mirror_field(dev, &ar8xxx_config::mirror_tx, val->value.i != 0);
}

int ar8xxx_attr_mirror_tx_read(switch_dev* dev, const switch_attr*, switch_value* val)
{
    val->value.i = swdev_to_ar8xxx(dev)->cfg.mirror_tx;
    return 0;
}

int ar8xxx_attr_mirror_monitor_write(switch_dev* dev, const switch_attr*, switch_value* val)
{
    return set_mirror_field(dev, &ar8xxx_config::monitor_port, u8(val->value.i));
}

int ar8xxx_attr_mirror_monitor_read(switch_dev* dev, const switch_attr*, switch_value* val)
{
    val->value.i = swdev_to_ar8xxx(dev)->cfg.monitor_port;
    return 0;
}

int ar8xxx_attr_mirror_source_write(switch_dev* dev, const switch_attr*, switch_value* val)
{
    return set_mirror_field(dev, &ar8xxx_config::source_port, u8(val->value.i));
}

int ar8xxx_attr_mirror_source_read(switch_dev* dev, const switch_attr*, switch_value* val)
{
    val->value.i = swdev_to_ar8xxx(dev)->cfg.source_port;
    return 0;
}

namespace {

// A chip that never reports the end of its table must not hold the locks for ever: the walk
// stops after this many fetches (more than any of these chips' tables hold).
constexpr int ARL_WALK_LIMIT = 4096;

}  // namespace

int ar8xxx_arl_dump(switch_dev* dev, const switch_attr*, switch_value* val)
{
    ar8xxx_switch_state* priv = swdev_to_ar8xxx(dev);
    const ar8xxx_variant* v = priv->variant;
    if (!v->arl_entry_read)
        return -EOPNOTSUPP;

    mutex_guard g(&priv->reg_mutex);
    int count = 0;
    {
        mutex_guard b(&priv->parent_bus->mdio_lock);
        u32 status = 0;
        v->arl_entry_read(priv, nullptr, &status, ar8xxx_arl_op::init);
        int fetches = 0;
        while (count < AR8XXX_NUM_ARL && fetches < ARL_WALK_LIMIT) {
            ar8xxx_arl_entry* a = &priv->arl[count];
            fetches++;
            v->arl_entry_read(priv, a, &status, ar8xxx_arl_op::get_next);
            if (!status)
                break;
            // An address seen before keeps only the ports not shown with it yet.
            for (int j = 0; j < count; j++) {
                if (!memcmp(priv->arl[j].mac, a->mac, sizeof(a->mac)))
                    a->portmap &= u16(~priv->arl[j].portmap);
            }
            if (a->portmap)
                count++;
        }
    }

    char* buf = priv->arl_text;
    size_t size = sizeof(priv->arl_text);
    size_t len = size_t(scnprintf(buf, size, "address resolution table\n"));
    if (count == AR8XXX_NUM_ARL)
        len += size_t(scnprintf(buf + len, size - len, "Too many entries found, displaying the first %d only!\n",
                                AR8XXX_NUM_ARL));
    for (u32 port = 0; port < dev->port_count; port++) {
        for (int j = 0; j < count; j++) {
            const ar8xxx_arl_entry* a = &priv->arl[j];
            if (!(a->portmap & (1u << port)))
                continue;
            len += size_t(scnprintf(buf + len, size - len, "Port %d: MAC %02x:%02x:%02x:%02x:%02x:%02x\n", int(port),
                                    a->mac[5], a->mac[4], a->mac[3], a->mac[2], a->mac[1], a->mac[0]));
        }
    }
    val->value.s = buf;
    val->len = u32(len);
    return 0;
}

int ar8xxx_attr_flush_arl_write(switch_dev* dev, const switch_attr*, switch_value*)
{
    ar8xxx_switch_state* priv = swdev_to_ar8xxx(dev);
    mutex_guard g(&priv->reg_mutex);
    return priv->variant->atu_flush(priv);
}

int ar8xxx_attr_flush_port_arl_write(switch_dev* dev, const switch_attr*, switch_value* val)
{
    ar8xxx_switch_state* priv = swdev_to_ar8xxx(dev);
    if (val->port_vlan >= dev->port_count)
        return -EINVAL;
    mutex_guard g(&priv->reg_mutex);
    return priv->variant->atu_port_flush(priv, int(val->port_vlan));
}

int ar8xxx_attr_port_reset_mib_write(switch_dev* dev, const switch_attr*, switch_value* val)
{
    ar8xxx_switch_state* priv = swdev_to_ar8xxx(dev);
    if (!has_counters(priv))
        return -EOPNOTSUPP;
    if (val->port_vlan >= dev->port_count)
        return -EINVAL;
    mutex_guard g(&priv->mib_lock);
    int err = ar8xxx_mib_command(priv, AR8XXX_MIB_CAPTURE);
    if (err)
        return err;
    ar8xxx_mib_collect_port(priv, int(val->port_vlan), true);
    return 0;
}

namespace {

// A byte count for people: one decimal of KiB, MiB or GiB.
size_t format_bytes(char* buf, size_t size, u64 bytes)
{
    static const char* const units[] = {"KiB", "MiB", "GiB"};
    int u = bytes < (u64(1) << 20) ? 0 : bytes < (u64(1) << 30) ? 1 : 2;
    u32 shift = 10 * u32(u + 1);
    u64 whole = bytes >> shift;
    u64 frac = ((bytes & ((u64(1) << shift) - 1)) * 10) >> shift;
    return size_t(scnprintf(buf, size, "%lu.%lu %s", (unsigned long)whole, (unsigned long)frac, units[u]));
}

}  // namespace

int ar8xxx_port_mib_text(switch_dev* dev, const switch_attr*, switch_value* val)
{
    ar8xxx_switch_state* priv = swdev_to_ar8xxx(dev);
    const ar8xxx_variant* v = priv->variant;
    if (!has_counters(priv) || !priv->mib_poll_interval)
        return -EOPNOTSUPP;
    u32 port = val->port_vlan;
    if (port >= dev->port_count)
        return -EINVAL;

    mutex_guard g(&priv->mib_lock);
    int err = ar8xxx_mib_command(priv, AR8XXX_MIB_CAPTURE);
    if (err)
        return err;
    ar8xxx_mib_collect_port(priv, int(port), false);

    char* buf = priv->mib_text;
    size_t size = sizeof(priv->mib_text);
    size_t len = size_t(scnprintf(buf, size, "MIB counters\n"));
    const u64* sums = &priv->mib_data[port * v->counter_count];
    bool any = false;
    for (u32 i = 0; i < v->counter_count; i++) {
        const ar8xxx_counter_desc* c = &v->counters[i];
        if (c->type > priv->mib_type)
            continue;
        any |= sums[i] != 0;
        len += size_t(scnprintf(buf + len, size - len, "%-12s: %llu\n", c->name, (unsigned long long)sums[i]));
        bool byte_counter = int(i) == v->tx_bytes_index || int(i) == v->rx_bytes_index;
        if (byte_counter && sums[i] >= 1024 && len > 0 && len < size) {
            len--;  // the newline gives way to the size in words
            char human[32];
            format_bytes(human, sizeof(human), sums[i]);
            len += size_t(scnprintf(buf + len, size - len, " (%s)\n", human));
        }
    }
    if (!any)
        len = size_t(scnprintf(buf, size, "No MIB data"));
    val->value.s = buf;
    val->len = u32(len);
    return 0;
}

int ar8xxx_attr_vid_write(switch_dev* dev, const switch_attr*, switch_value* val)
{
    if (val->port_vlan >= dev->vlan_count)
        return -EINVAL;
    swdev_to_ar8xxx(dev)->cfg.vlan_id[val->port_vlan] = u16(val->value.i);
    return 0;
}

int ar8xxx_attr_vid_read(switch_dev* dev, const switch_attr*, switch_value* val)
{
    if (val->port_vlan >= dev->vlan_count)
        return -EINVAL;
    val->value.i = swdev_to_ar8xxx(dev)->cfg.vlan_id[val->port_vlan];
    return 0;
}

}  // namespace varnu
