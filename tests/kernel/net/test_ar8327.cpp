// The test image's AR8327: with "ar8327_test" on the command line, an MDIO bus "ktest-ar8327"
// whose addresses answer as an AR8327 switch (revision 2) and its five PHYs is registered at
// the late level, and the switch's PHY 0 is added to it with board data, so that the AR8xxx
// PHY driver binds it, brings the switch up and registers it with the switch framework for
// the emulator case's user program. The chip is a small register model of our own:
// - the 32-bit registers sit in a table reached through the paged MDIO scheme (page at
//   address 0x18, halves at 0x10-0x17); a write takes effect with its high half, and reading
//   the low half latches the high one;
// - the VLAN (0x614) and address (0x60c) engines finish every command at once; each VLAN
//   load is logged as "ktest: ar8327 vtu load vid V data D";
// - the address table holds two fixed entries, returned by "get next" in order;
// - MIB commands (0x34) finish at once and count nothing;
// - each write of an LED control register (0x50-0x5c) is logged as
//   "ktest: ar8327 led ctrl R value V";
// - the PHYs answer their identifier and finish a reset by the next read.
#include "../../../drivers/net/phy/ar8327.h"

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/mdio.h>
#include <varnu/phy.h>
#include <varnu/printk.h>
#include <varnu/sprintf.h>
#include <varnu/start.h>
#include <varnu/string.h>

namespace varnu::ktest {

namespace {

constexpr u32 PHY_ID = 0x004dd034;
constexpr unsigned REG_SLOTS = 512;

struct reg_slot {
    u32 addr;
    u32 value;
    bool used;
};

struct arl_row {
    u8 addr[6];  // as printed
    u8 ports;
};

struct chip_model {
    reg_slot regs[REG_SLOTS];
    u16 page;
    u16 latched_high;
    u16 pending_low;
    u16 phy_regs[AR8XXX_NUM_PHYS][32];
    unsigned arl_cursor;
};

chip_model chip;

const arl_row arl_rows[] = {
    {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 0x02},
    {{0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee}, 0x01},
};

reg_slot* slot_of(u32 addr, bool create)
{
    unsigned h = (addr * 2654435761u) % REG_SLOTS;
    for (unsigned i = 0; i < REG_SLOTS; i++) {
        reg_slot* s = &chip.regs[(h + i) % REG_SLOTS];
        if (s->used && s->addr == addr)
            return s;
        if (!s->used) {
            if (!create)
                return nullptr;
            *s = {addr, 0, true};
            return s;
        }
    }
    return nullptr;
}

u32 reg(u32 addr)
{
    reg_slot* s = slot_of(addr, false);
    return s ? s->value : 0;
}

void set_reg(u32 addr, u32 value)
{
    if (reg_slot* s = slot_of(addr, true))
        s->value = value;
}

void arl_next()
{
    bool start = reg(0x600) == 0 && (reg(0x604) & 0xffff) == 0;
    if (start)
        chip.arl_cursor = 0;
    if (chip.arl_cursor >= sizeof(arl_rows) / sizeof(arl_rows[0])) {
        set_reg(0x600, 0);
        set_reg(0x604, 0);
        set_reg(0x608, 0);
        return;
    }
    const arl_row& e = arl_rows[chip.arl_cursor++];
    const u8* a = e.addr;
    set_reg(0x600, a[5] | u32(a[4]) << 8 | u32(a[3]) << 16 | u32(a[2]) << 24);
    set_reg(0x604, a[1] | u32(a[0]) << 8 | u32(e.ports) << 16);
    set_reg(0x608, 0xf);
}

void commit(u32 addr, u32 v)
{
    set_reg(addr, v);
    switch (addr) {
    case 0x00:
        if (v & 0x80000000)
            set_reg(0, 0x1202);
        return;
    case 0x614:
        if (!(v & 0x80000000))
            return;
        if ((v & 7) == 2)
            printk(KERN_INFO "ktest: ar8327 vtu load vid %u data %08x\n", unsigned((v >> 16) & 0xfff),
                   unsigned(reg(0x610)));
        set_reg(addr, v & ~0x80000000u);
        return;
    case 0x60c:
        if (!(v & 0x80000000))
            return;
        if ((v & 0xf) == 6)
            arl_next();
        set_reg(addr, v & ~0x80000000u);
        return;
    case 0x34:
        set_reg(addr, v & ~(0x7u << 24) & ~0x20000u);
        return;
    case 0x50:
    case 0x54:
    case 0x58:
    case 0x5c:
        printk(KERN_INFO "ktest: ar8327 led ctrl %u value %08x\n", unsigned((addr - 0x50) / 4), unsigned(v));
        return;
    default:
        return;
    }
}

u32 address_of(int addr, int regnum) { return u32(chip.page) << 9 | u32(addr & 7) << 6 | u32(regnum & 0x1e) << 1; }

int model_read(mii_bus*, int addr, int regnum)
{
    if (addr < AR8XXX_NUM_PHYS) {
        if (regnum < 0 || regnum >= 32)
            return 0xffff;
        u16& r = chip.phy_regs[addr][regnum];
        u16 v = r;
        if (regnum == 0)
            r = u16(r & ~0x8000);  // the reset is done by the next read
        return v;
    }
    if (addr == 0x18)
        return chip.page;
    if (addr < 0x10 || addr > 0x17)
        return 0xffff;
    if (regnum & 1)
        return chip.latched_high;
    u32 v = reg(address_of(addr, regnum));
    chip.latched_high = u16(v >> 16);
    return int(v & 0xffff);
}

int model_write(mii_bus*, int addr, int regnum, u16 value)
{
    if (addr < AR8XXX_NUM_PHYS) {
        if (regnum >= 0 && regnum < 32 && regnum != 2 && regnum != 3)
            chip.phy_regs[addr][regnum] = value;
        return 0;
    }
    if (addr == 0x18) {
        chip.page = u16(value & 0x1ff);
        return 0;
    }
    if (addr < 0x10 || addr > 0x17)
        return 0;
    if (regnum & 1)
        commit(address_of(addr, regnum), u32(value) << 16 | chip.pending_low);
    else
        chip.pending_low = value;
    return 0;
}

// Board data: the CPU port forced to 1000 Mbit/s full duplex with pause, MAC 6 unused, and
// two board LEDs: LED 3 (LED control 3, bits 8-9) lit by its default trigger, and LED 12
// (LED control 0, bits 30-31) under the chip's rule.
const ar8327_pad_cfg pad0 = {ar8327_pad_mode::mac_rgmii, false, false, false, true, true, false, 1, 2};
const ar8327_led_cfg led_cfg = {0x0000c000, 0x0000c000, 0x0000c000, 0x00ffff00, true};
const ar8327_led_info leds[] = {
    {"ar8327:green:lan", "default-on", false, 3, ar8327_led_mode::sw},
    {"ar8327:amber:wan", nullptr, false, 12, ar8327_led_mode::hw},
};
const ar8327_platform_data board = {
    .pad0_cfg = &pad0,
    .pad5_cfg = nullptr,
    .pad6_cfg = nullptr,
    .sgmii_cfg = nullptr,
    .port0_cfg = {true, 1000, true, true, true},
    .port6_cfg = {false, 0, false, false, false},
    .led_cfg = &led_cfg,
    .get_port_link = nullptr,
    .num_leds = sizeof(leds) / sizeof(leds[0]),
    .leds = leds,
    .disable_mac06_exchange = false,
};

int test_ar8327_boot()
{
    if (!strstr(boot_command_line, "ar8327_test"))
        return 0;
    set_reg(0, 0x1202);  // AR8327, revision 2
    for (int i = 0; i < AR8XXX_NUM_PHYS; i++) {
        chip.phy_regs[i][2] = u16(PHY_ID >> 16);
        chip.phy_regs[i][3] = u16(PHY_ID);
        chip.phy_regs[i][0] = 0x1140;
    }
    mii_bus* bus = mdiobus_alloc_size(0);
    if (!bus) {
        printk(KERN_ERR "ktest: no AR8327 bus\n");
        return 0;
    }
    bus->name = "ktest-ar8327";
    snprintf(bus->id, sizeof(bus->id), "ktest-ar8327");
    bus->read = model_read;
    bus->write = model_write;
    bus->skip_mask = ~0u;  // PHY 0 is added below, with its board data
    int err = mdiobus_add(bus);
    if (err) {
        printk(KERN_ERR "ktest: AR8327 bus not registered (%d)\n", err);
        mdiobus_free(bus);
        return 0;
    }
    phy_device* phy = phy_device_create(bus, 0, PHY_ID, false, nullptr);
    if (IS_ERR(phy)) {
        printk(KERN_ERR "ktest: no AR8327 PHY (%d)\n", int(PTR_ERR(phy)));
        return 0;
    }
    phy->mdio.dev.platform_data = const_cast<ar8327_platform_data*>(&board);
    err = phy_device_register(phy);
    if (err) {
        printk(KERN_ERR "ktest: AR8327 PHY not registered (%d)\n", err);
        phy_device_free(phy);
        return 0;
    }
    auto* priv = static_cast<ar8xxx_switch_state*>(phy->priv);
    if (!priv)
        printk(KERN_ERR "ktest: the AR8327 PHY is not the switch driver's\n");
    else
        printk(KERN_INFO "ktest: AR8327 %s with %u ports\n", priv->dev.device_name, priv->dev.port_count);
    return 0;
}

}  // namespace

late_initcall(test_ar8327_boot);

}  // namespace varnu::ktest
