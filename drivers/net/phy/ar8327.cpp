// The AR8327/AR8337 programming: hardware configuration from the device tree's register list
// or from board data, global and port set-up, the VLAN and address tables, mirroring, EEE,
// IGMP snooping, the PHY fix-ups per chip revision, the AR8337's RGMII delays, and the two
// variants with their attribute table, and the board LEDs of board data as LED class devices
// over the LED control registers. Chip sequences run under reg_mutex (ar8216.h); an LED's
// pattern is taken under its spinlock, then written under reg_mutex, never both at once.
#include "ar8327.h"

#include <asm/delay.h>
#include <varnu/byteorder.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/kstrtox.h>
#include <varnu/lock_guard.h>
#include <varnu/of.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>
#include <varnu/timer.h>

namespace varnu {

namespace {

constexpr u32 REG_PAD0_MODE = 0x04;
constexpr u32 REG_PAD5_MODE = 0x08;
constexpr u32 REG_PAD6_MODE = 0x0c;
constexpr u32 REG_POWER_ON_STRAP = 0x10;
constexpr u32 STRAP_SERDES_AEN = 0x80;
constexpr u32 STRAP_LED_OPEN_EN = 0x01000000;
constexpr u32 STRAP_POWER_ON_SEL = 0x80000000;
constexpr u32 REG_MODULE_EN = 0x30;
constexpr u32 REG_MIB_FUNC = 0x34;
constexpr u32 REG_LED_CTRL0 = 0x50;
constexpr u32 REG_MAX_FRAME = 0x78;
constexpr u32 REG_SGMII_CTRL = 0xe0;
// hw_config_board sets these three bits on chip revision 1 and clears them on others, whatever the
// board's sgmii_ctrl value holds there.
constexpr u32 SGMII_EN_BITS = 0x2 | 0x4 | 0x8;
constexpr u32 REG_EEE_CTRL = 0x100;
constexpr u32 REG_FRAME_ACK0 = 0x210;
constexpr u32 REG_FRAME_ACK1 = 0x214;
constexpr u32 FRAME_ACK_IGMP_V3 = 1u << 24;
constexpr u32 FRAME_ACK_IGMP_BITS = 0x7;
constexpr u32 REG_ATU_DATA0 = 0x600;
constexpr u32 REG_ATU_FUNC = 0x60c;
constexpr u32 REG_VTU_FUNC0 = 0x610;
constexpr u32 REG_VTU_FUNC1 = 0x614;
constexpr u32 REG_ARL_CTRL = 0x618;
constexpr u32 REG_FWD_CTRL0 = 0x620;
constexpr u32 REG_FWD_CTRL1 = 0x624;

// Written together with an operation code, this bit starts a table operation; it then reads back
// as set until the chip is done. The VTU, the ATU and the ARL walk rely on the same bit.
constexpr u32 BUSY = 0x80000000;
constexpr u32 ATU_OP_FLUSH = 1;
constexpr u32 ATU_OP_FLUSH_PORT = 5;
constexpr u32 ATU_OP_GET_NEXT = 6;
constexpr u32 VTU_OP_FLUSH = 1;
constexpr u32 VTU_OP_LOAD = 2;
// Base value of a loaded VTU entry, bits 19 and 20. The 2-bit egress modes start at bit 4 and end
// at bit 17 for port 6, so they never touch it.
constexpr u32 VTU_VALID_IVL = 0x180000;
constexpr u32 VTU_EG_KEEP = 0;
constexpr u32 VTU_EG_UNTAGGED = 1;
constexpr u32 VTU_EG_TAGGED = 2;
constexpr u32 VTU_EG_NOT_MEMBER = 3;

constexpr u32 FWD0_MIRROR_SHIFT = 4;
// Four bits naming the monitor port; all ones means that there is none, which is how
// ar8327_mirror_setup switches mirroring off.
constexpr u32 FWD0_MIRROR = 0xf << FWD0_MIRROR_SHIFT;
constexpr u32 LOOKUP_INGRESS_MIRROR = 0x2000000;
constexpr u32 HOL_EGRESS_MIRROR = 0x10000;

constexpr int CPU_PORT = 0;
constexpr int MAC6_PORT = 6;
// Ports 0 to 6. Ports 1 to 5 have a PHY, numbered port - 1; ports 0 and 6 are bare MACs.
constexpr int NUM_PORTS = 7;

constexpr u32 port_status_reg(int p) { return 0x7c + 4 * u32(p); }
constexpr u32 port_header_reg(int p) { return 0x9c + 4 * u32(p); }
// The two VLAN registers of a port lie side by side, so the stride is 8: port 1 has 0x428 and
// 0x42c.
constexpr u32 port_vlan0_reg(int p) { return 0x420 + 8 * u32(p); }
constexpr u32 port_vlan1_reg(int p) { return 0x424 + 8 * u32(p); }
constexpr u32 port_lookup_reg(int p) { return 0x660 + 12 * u32(p); }
constexpr u32 port_hol1_reg(int p) { return 0x974 + 8 * u32(p); }
// One byte per port: ports 0 to 3 in the first register, 4 to 6 in the second. Port 5 is thus bits
// 8 to 15 of REG_FRAME_ACK1. The top byte there belongs to no port, which leaves bit 24 free for
// FRAME_ACK_IGMP_V3.
constexpr u32 frame_ack_reg(int p) { return p < 4 ? REG_FRAME_ACK0 : REG_FRAME_ACK1; }
constexpr u32 frame_ack_shift(int p) { return 8 * u32(p % 4); }

// The ARL walk's registers as it reaches them: page 3, MDIO address 0x10.
constexpr int ARL_MDIO_ADDR = 0x10;
// MDIO registers are 16 bits wide, so these are byte offsets within the page divided by two: 0x604
// is register 2 and REG_ATU_FUNC, 0x60c, is register 6.
constexpr int ARL_DATA0 = 0;
constexpr int ARL_DATA1 = 2;
constexpr int ARL_DATA2 = 4;
constexpr int ARL_FUNC = 6;

// Null until ar8327_hw_init has allocated the data; of the users here, ar8327_cleanup is the one
// that checks for that.
ar8327_data* data_of(ar8xxx_switch_state* priv) { return static_cast<ar8327_data*>(priv->variant_data); }

// ---- board LEDs ----

constexpr unsigned NUM_LEDS = 15;
constexpr unsigned long BLINK_MS = 125;  // the one period the chip's blink pattern has

// Where each LED's 2-bit pattern sits: LED control register r (0x50 + 4r) at bit shift s.
struct led_place {
    // An index from REG_LED_CTRL0, not an address: 3 stands for 0x5c.
    u8 reg;
    u8 shift;
};
// Indexed by the chip's LED number. LED 5, for example, is {3, 12}: bits 12 and 13 of register
// 0x5c.
constexpr led_place led_places[NUM_LEDS] = {
    {0, 14}, {1, 14}, {2, 14}, {3, 8},  {3, 10}, {3, 12}, {3, 14}, {3, 16},
    {3, 18}, {3, 20}, {3, 22}, {3, 24}, {0, 30}, {1, 30}, {2, 30},
};

// Valid just for a led_classdev embedded in an ar8327_led, as led_create registers them.
ar8327_led* led_of(led_classdev* cdev) { return container_of(cdev, &ar8327_led::cdev); }

// Several LEDs share a register: the read-modify-write runs under reg_mutex.
void led_pattern_write(ar8xxx_switch_state* priv, unsigned led_num, u8 pattern)
{
    // The number is not checked here; leds_create has already dropped LEDs numbered 15 or more.
    const led_place& at = led_places[led_num];
    mutex_guard g(&priv->reg_mutex);
    ar8xxx_reg_update(priv, REG_LED_CTRL0 + 4 * u32(at.reg), 0x3u << at.shift, u32(pattern) << at.shift);
}

// Returns a copy, so that the spinlock is released before the caller goes on to take reg_mutex,
// which may sleep and so must not be taken under a spinlock.
u8 led_pattern(ar8327_led* led)
{
    spin_lock_irqsave_guard g(&led->lock);
    return led->pattern;
}

// Runs in process context, where taking reg_mutex is allowed. It reads the pattern when it runs,
// not when it was queued, so several quick changes end in one write of the newest.
void led_work_fn(work_item* work)
{
    ar8327_led* led = container_of(work, &ar8327_led::led_work);
    led_pattern_write(led->sw_priv, led->led_num, led_pattern(led));
}

// Stores the wanted state and leaves the register write to the work, so it does not sleep itself.
// The pattern must be stored before the work is queued. If the work is already pending, the
// ignored result does no harm, because that run will pick up the new pattern.
void led_schedule(ar8327_led* led, u8 pattern, bool hw_mode)
{
    {
        spin_lock_irqsave_guard g(&led->lock);
        led->pattern = pattern;
        led->enable_hw_mode = hw_mode;
    }
    (void)schedule_work(&led->led_work);
}

void led_set_brightness_op(led_classdev* cdev, u32 brightness)
{
    ar8327_led* led = led_of(cdev);
    // The inequality acts as an exclusive or. With active_low set, LED_OFF gives false != true, so
    // the pin is driven with the "on" pattern to keep the LED dark.
    bool on = (brightness != LED_OFF) != led->active_low;
    // Passing false also ends hardware mode, so enable_hw_mode reads 0 after a brightness change.
    led_schedule(led, on ? AR8327_LED_PATTERN_ON : AR8327_LED_PATTERN_OFF, false);
}

int led_blink_set_op(led_classdev* cdev, unsigned long* delay_on, unsigned long* delay_off)
{
    // Both delays zero leave the choice to the driver; the period it picks is written back for the
    // caller.
    if (!*delay_on && !*delay_off) {
        *delay_on = BLINK_MS;
        *delay_off = BLINK_MS;
    }
    // The chip cannot blink at another rate: 500/500 is refused, and so is 0/125, as only a pair
    // of zeros is filled in.
    if (*delay_on != BLINK_MS || *delay_off != BLINK_MS)
        return -EINVAL;
    led_schedule(led_of(cdev), AR8327_LED_PATTERN_BLINK, false);
    return 0;
}

// Reports the software flag, not the register. It is 1 after creation in hardware mode or a
// nonzero store, and 0 once brightness or blinking has been set by software.
ssize_t enable_hw_mode_show(device* dev, device_attribute*, char* buf)
{
    // The class device's driver data is its led_classdev, from which led_of finds the enclosing
    // LED.
    ar8327_led* led = led_of(static_cast<led_classdev*>(dev_get_drvdata(dev)));
    bool on;
    {
        spin_lock_irqsave_guard g(&led->lock);
        on = led->enable_hw_mode;
    }
    return sysfs_emit(buf, "%d\n", on ? 1 : 0);
}

ssize_t enable_hw_mode_store(device* dev, device_attribute*, const char* buf, size_t size)
{
    ar8327_led* led = led_of(static_cast<led_classdev*>(dev_get_drvdata(dev)));
    u8 value;
    // Parsed as a decimal u8: "256" and "on" are both refused, and the LED keeps its state.
    if (kstrtou8(buf, 10, &value))
        return -EINVAL;
    bool hw = value != 0;
    // Leaving hardware mode turns the LED off; a brightness set earlier is not restored.
    led_schedule(led, hw ? AR8327_LED_PATTERN_RULE : AR8327_LED_PATTERN_OFF, hw);
    return ssize_t(size);
}

const device_attribute dev_attr_enable_hw_mode = {{"enable_hw_mode", 0644}, enable_hw_mode_show, enable_hw_mode_store};

// Takes one LED down: its file first, so that nothing queues the work once it is cancelled.
void led_destroy(ar8327_led* led)
{
    // Set once the file exists, so the failure path of led_create can call this function without
    // removing a file that was never made.
    if (led->hw_attr)
        device_remove_file(led->cdev.dev, &dev_attr_enable_hw_mode);
    // Unregister before cancelling: until the class lets go of the LED it can still call the
    // brightness and blink operations, which would queue the work again.
    led_classdev_unregister(&led->cdev);
    (void)cancel_work_sync(&led->led_work);
    // Only now may the memory go: cancel_work_sync has waited for a running led_work_fn, which
    // uses the LED.
    kfree(led);
}

// Builds one LED and hands it over through out. The slot is written on success only, so after an
// error it still holds null and ar8327_cleanup passes over it.
int led_create(ar8xxx_switch_state* priv, device* parent, const ar8327_led_info* info, ar8327_led** out)
{
    auto* led = static_cast<ar8327_led*>(kzalloc(sizeof(ar8327_led), GFP_KERNEL));
    if (!led)
        return -ENOMEM;
    led->sw_priv = priv;
    led->led_num = info->led_num;
    led->mode = info->mode;
    led->active_low = info->active_low;
    // The lock and the work must be ready before registration, since a default trigger may call
    // the operations from within it.
    spin_lock_init(&led->lock);
    INIT_WORK(&led->led_work, led_work_fn);
    // Name and trigger are taken over as pointers, so the board's strings must outlive the LED.
    led->cdev.name = info->name;
    led->cdev.default_trigger = info->default_trigger;
    led->cdev.brightness_set = led_set_brightness_op;
    led->cdev.blink_set = led_blink_set_op;
    // The first pattern is set before the class sees the LED: a default trigger that lights
    // it at registration then wins over it, and bring-up writes whichever is current.
    led->enable_hw_mode = led->mode == ar8327_led_mode::hw;
    led->pattern = led->enable_hw_mode ? AR8327_LED_PATTERN_RULE : AR8327_LED_PATTERN_OFF;
    int err = led_classdev_register(parent, &led->cdev);
    if (err) {
        (void)cancel_work_sync(&led->led_work);
        // A failed registration leaves nothing to unregister, so the LED is freed directly instead
        // of through led_destroy; a trigger may still have queued the work, hence the cancel.
        kfree(led);
        return err;
    }
    if (led->mode == ar8327_led_mode::hw) {
        err = device_create_file(led->cdev.dev, &dev_attr_enable_hw_mode);
        if (err) {
            // The LED is registered by now, so it needs the full teardown, which also frees it.
            led_destroy(led);
            return err;
        }
        led->hw_attr = true;
    }
    *out = led;
    return 0;
}

// The board's LEDs with a name and a number the chip has; the slots of the others stay empty.
int leds_create(ar8xxx_switch_state* priv, const ar8327_platform_data* pdata)
{
    ar8327_data* data = data_of(priv);
    // An existing table means that an earlier bring-up made the LEDs already; they are kept, not
    // registered twice.
    if (!pdata->num_leds || !pdata->leds || data->leds)
        return 0;
    // Zeroed memory matters: a null slot marks a skipped or not yet created LED for the loops that
    // walk the table.
    data->leds = static_cast<ar8327_led**>(kcalloc(pdata->num_leds, sizeof(ar8327_led*), GFP_KERNEL));
    if (!data->leds)
        return -ENOMEM;
    // Set before the loop, so that ar8327_cleanup can find the LEDs made before a failure. The
    // table has a slot for each board entry, whether it is used or not.
    data->num_leds = pdata->num_leds;
    device* parent = priv->phy ? &priv->phy->mdio.dev : nullptr;
    for (unsigned i = 0; i < pdata->num_leds; i++) {
        const ar8327_led_info* info = &pdata->leds[i];
        // Such an entry is passed over without an error, and the remaining LEDs are still made.
        if (info->led_num >= NUM_LEDS || !info->name)
            continue;
        int err = led_create(priv, parent, info, &data->leds[i]);
        if (err)
            return err;
    }
    return 0;
}

// Takes down the LEDs only; variant_data stays allocated. Clearing the pointer and the count makes
// a second call do nothing and lets leds_create build a new table.
void ar8327_cleanup(ar8xxx_switch_state* priv)
{
    ar8327_data* data = data_of(priv);
    if (!data || !data->leds)
        return;
    for (unsigned i = 0; i < data->num_leds; i++)
        if (data->leds[i])
            led_destroy(data->leds[i]);
    kfree(data->leds);
    data->leds = nullptr;
    data->num_leds = 0;
}

// ---- hardware configuration ----

u32 pad_mode(const ar8327_pad_cfg* pad)
{
    // A pad without a configuration gets the same 0 as one that is not connected.
    if (!pad)
        return 0;
    // Used by the SGMII and RGMII modes alone. Each select has two bits and is not masked, so it
    // must be 0 to 3; a larger one would spill into the next field. For example, tx 2 and rx 1
    // give 0x00900000, and mac_rgmii with both delays enabled then returns 0x07900000.
    u32 delays = pad->txclk_delay_sel << 22 | pad->rxclk_delay_sel << 20;
    switch (pad->mode) {
    case ar8327_pad_mode::not_connected:
        return 0;
    // In the two mac2mac modes and mac2phy_mii, the mode bit sits just above its two clock
    // selects: 0x4 over 0x2 and 0x1, 0x40 over 0x20 and 0x10, 0x400 over 0x200 and 0x100.
    case ar8327_pad_mode::mac2mac_mii:
        return 0x4 | (pad->rxclk_sel ? 0x1 : 0) | (pad->txclk_sel ? 0x2 : 0);
    case ar8327_pad_mode::mac2mac_gmii:
        return 0x40 | (pad->rxclk_sel ? 0x10 : 0) | (pad->txclk_sel ? 0x20 : 0);
    case ar8327_pad_mode::mac_sgmii:
        return 0x80 | delays | (pad->rxclk_delay_en ? 0x01000000 : 0) | (pad->txclk_delay_en ? 0x02000000 : 0) |
               (pad->sgmii_delay_en ? 0x00080000 : 0);
    case ar8327_pad_mode::mac2phy_mii:
        return 0x400 | (pad->rxclk_sel ? 0x100 : 0) | (pad->txclk_sel ? 0x200 : 0);
    case ar8327_pad_mode::mac2phy_gmii:
        return 0x4000 | (pad->rxclk_sel ? 0x1000 : 0) | (pad->pipe_rxclk_sel ? 0x800 : 0) |
               (pad->txclk_sel ? 0x2000 : 0);
    case ar8327_pad_mode::mac_rgmii:
        return 0x04000000 | delays | (pad->rxclk_delay_en ? 0x01000000 : 0) | (pad->txclk_delay_en ? 0x02000000 : 0);
    case ar8327_pad_mode::phy_gmii:
        return 0x10000;
    case ar8327_pad_mode::phy_rgmii:
        return 0x20000;
    case ar8327_pad_mode::phy_mii:
        return 0x40000;
    }
    // Reached only when mode holds a value outside the enumeration; the pad is then treated as not
    // connected.
    return 0;
}

u32 port_status_of(const ar8327_port_cfg* cfg)
{
    // Without a forced link, speed, duplex and pause of the configuration are ignored.
    if (!cfg->force_link)
        return AR8XXX_PORT_STATUS_LINK_AUTO;
    u32 t = 0x0c;  // transmit and receive MACs on
    switch (cfg->speed) {
    case 10:
        break;
    case 100:
        t |= 1;
        break;
    // A speed other than 10 or 100 counts as gigabit, an unset 0 included. Together with the two
    // MAC bits that gives 0x0e before the duplex and pause flags.
    default:
        t |= 2;
        break;
    }
    if (cfg->duplex)
        t |= AR8XXX_PORT_STATUS_DUPLEX;
    if (cfg->rxpause)
        t |= AR8XXX_PORT_STATUS_RXFLOW;
    if (cfg->txpause)
        t |= AR8XXX_PORT_STATUS_TXFLOW;
    return t;
}

// Applies the device tree's list of register and value pairs, each two big-endian 32-bit cells, in
// the order in which they are listed.
int hw_config_of(ar8xxx_switch_state* priv, of_node* np)
{
    ar8327_data* data = data_of(priv);
    int len = 0;
    of_property* prop = of_find_property(np, "qca,ar8327-initvals", &len);
    // A list shorter than one 8-byte pair counts as missing.
    if (!prop || len < 8)
        return -EINVAL;
    const u8* cells = static_cast<const u8*>(prop->value);
    // An incomplete pair at the end is ignored: 20 bytes make two pairs, and the last 4 bytes are
    // not read.
    for (int at = 0; at + 8 <= len; at += 8) {
        u32 reg = get_unaligned_be32(cells + at);
        u32 val = get_unaligned_be32(cells + at + 4);
        // The MAC ports' status is forced anew at every port init: keep it for then.
        if (reg == port_status_reg(CPU_PORT))
            data->port0_status = val;
        else if (reg == port_status_reg(MAC6_PORT))
            data->port6_status = val;
        else
            ar8xxx_reg_put(priv, reg, val);
    }
    // A list that names neither 0x7c nor 0x94 leaves the kept MAC status at the zero it was
    // allocated with, and ar8327_port_init writes that.
    return 0;
}

// Applies board data. It returns -EINVAL without any, so a chip that has neither a device tree
// node nor board data fails its bring-up here.
int hw_config_board(ar8xxx_switch_state* priv, const ar8327_platform_data* pdata)
{
    ar8327_data* data = data_of(priv);
    if (!pdata)
        return -EINVAL;
    priv->port_link_hook = pdata->get_port_link;
    data->port0_status = port_status_of(&pdata->port0_cfg);
    data->port6_status = port_status_of(&pdata->port6_cfg);
    u32 pad0 = pad_mode(pdata->pad0_cfg);
    // Variants are told apart by address. On the AR8337 the top bit of pad 0 is set unless the
    // board opts out.
    if (priv->variant == &ar8xxx_ar8337_variant && !pdata->disable_mac06_exchange)
        pad0 |= 0x80000000;
    ar8xxx_reg_put(priv, REG_PAD0_MODE, pad0);
    ar8xxx_reg_put(priv, REG_PAD5_MODE, pad_mode(pdata->pad5_cfg));
    ar8xxx_reg_put(priv, REG_PAD6_MODE, pad_mode(pdata->pad6_cfg));

    // The strap is read once, changed in a copy and written once at the end, so the chip never
    // sees a state between the LED and the SGMII changes. Keeping the old value also allows the
    // comparison below.
    u32 strap = ar8xxx_reg_get(priv, REG_POWER_ON_STRAP);
    u32 new_strap = strap;
    if (pdata->led_cfg) {
        const ar8327_led_cfg* led = pdata->led_cfg;
        if (led->open_drain)
            new_strap |= STRAP_LED_OPEN_EN;
        else
            new_strap &= ~STRAP_LED_OPEN_EN;
        // These writes replace whole registers, the pattern bits of single LEDs included. That is
        // why ar8327_hw_init writes the LED patterns after the configuration and not before.
        ar8xxx_reg_put(priv, REG_LED_CTRL0, led->led_ctrl0);
        ar8xxx_reg_put(priv, REG_LED_CTRL0 + 4, led->led_ctrl1);
        ar8xxx_reg_put(priv, REG_LED_CTRL0 + 8, led->led_ctrl2);
        ar8xxx_reg_put(priv, REG_LED_CTRL0 + 12, led->led_ctrl3);
        // The select bit goes in only if the open-drain bit really changed: strap 0 with
        // open_drain set becomes 0x81000000. The test stands before the SGMII part, so a change of
        // the SERDES bit alone does not set it.
        if (new_strap != strap)
            new_strap |= STRAP_POWER_ON_SEL;
    }
    if (pdata->sgmii_cfg) {
        u32 t = pdata->sgmii_cfg->sgmii_ctrl;
        // The board's control value is taken as it is except for the enable bits, which the chip
        // revision decides.
        if (priv->chip_rev == 1)
            t |= SGMII_EN_BITS;
        else
            t &= ~SGMII_EN_BITS;
        ar8xxx_reg_put(priv, REG_SGMII_CTRL, t);
        // The strap bit has the opposite sense: enabling serdes_aen clears it.
        if (pdata->sgmii_cfg->serdes_aen)
            new_strap &= ~STRAP_SERDES_AEN;
        else
            new_strap |= STRAP_SERDES_AEN;
    }
    ar8xxx_reg_put(priv, REG_POWER_ON_STRAP, new_strap);
    // An LED failure fails the whole configuration, though the registers are already written by
    // then.
    return leds_create(priv, pdata);
}

int ar8327_hw_init(ar8xxx_switch_state* priv)
{
    // Kept across repeated calls, so EEE settings and LEDs survive a new bring-up. It must exist
    // before the configuration, which stores the MAC ports' status in it.
    if (!priv->variant_data) {
        priv->variant_data = kzalloc(sizeof(ar8327_data), GFP_KERNEL);
        if (!priv->variant_data)
            return -ENOMEM;
    }
    // A device tree node takes precedence: with one present, board data is not consulted, even if
    // the node lacks a usable register list.
    of_node* np = priv->pdev ? priv->pdev->of_node : nullptr;
    int err;
    if (np) {
        err = hw_config_of(priv, np);
    } else {
        const void* pdata = priv->phy ? dev_get_platdata(&priv->phy->mdio.dev) : nullptr;
        err = hw_config_board(priv, static_cast<const ar8327_platform_data*>(pdata));
    }
    if (err)
        return err;
    // Each LED's first pattern: the hardware rule or off, unless its trigger changed it.
    ar8327_data* data = data_of(priv);
    // With a device tree configuration no LEDs are created, the count stays 0 and the loop does
    // nothing.
    for (unsigned i = 0; i < data->num_leds; i++)
        if (ar8327_led* led = data->leds[i])
            led_pattern_write(priv, led->led_num, led_pattern(led));
    // Comes last, once the pads and straps are configured.
    ar8xxx_reset_phys(priv);
    return 0;
}

// ---- globals and ports ----

void ar8327_globals_init(ar8xxx_switch_state* priv)
{
    // The 0xf0 part is FWD0_MIRROR with all bits set.
    ar8xxx_reg_put(priv, REG_FWD_CTRL0, 0x4f0);  // CPU port on, no mirror monitor
    // Each 0x7f has one bit per port, 0 to 6. The middle one, bits 8 to 14, is what port_igmp_set
    // later changes port by port.
    ar8xxx_reg_put(priv, REG_FWD_CTRL1, 0x007f7f7f);  // flood everything to every port
    ar8xxx_reg_update(priv, REG_MAX_FRAME, 0x3fff, 9028);
    ar8xxx_reg_set(priv, REG_MODULE_EN, 0x1);
    // A set bit turns EEE off; PHYs 0, 1 and 2 own bits 4, 6 and 8. EEE thus starts disabled, and
    // ar8327_apply clears the bit of each PHY for which it was asked.
    u32 eee_off = 0;
    for (int k = 0; k < AR8XXX_NUM_PHYS; k++)
        eee_off |= 1u << (4 + 2 * k);
    ar8xxx_reg_set(priv, REG_EEE_CTRL, eee_off);
}

// Brings a port to a neutral state; ar8327_port_setup then gives it its VLAN and members. The MAC
// ports take the status kept by the hardware configuration, so ar8327_hw_init must have run.
void ar8327_port_init(ar8xxx_switch_state* priv, int port)
{
    ar8327_data* data = data_of(priv);
    if (port == CPU_PORT) {
        ar8xxx_reg_put(priv, port_status_reg(port), data->port0_status);
    } else if (port == MAC6_PORT) {
        ar8xxx_reg_put(priv, port_status_reg(port), data->port6_status);
    } else {
        // The MAC must be off a while before autonegotiation takes the port again.
        ar8xxx_reg_put(priv, port_status_reg(port), 0);
        // The caller must be able to sleep, and ports 1 to 5 together take at least half a second.
        msleep(100);
        ar8xxx_reg_put(priv, port_status_reg(port), 0x1200);
    }
    ar8xxx_reg_put(priv, port_header_reg(port), 0);
    ar8xxx_reg_put(priv, port_vlan0_reg(port), 0);
    ar8xxx_reg_put(priv, port_vlan1_reg(port), 0x3000);
    // The member mask in the low bits is empty, so the port is joined to no other until
    // ar8327_port_setup fills it in.
    ar8xxx_reg_put(priv, port_lookup_reg(port), 0x140000);
}

void ar8327_port_setup(ar8xxx_switch_state* priv, int port, u32 members)
{
    const ar8xxx_config* cfg = &priv->cfg;
    // pvid holds an index into the VLAN table, not a VLAN ID; vlan_id translates it.
    u32 vid = cfg->vlan_id[cfg->pvid[port]];
    u32 prio = cfg->port_vlan_prio[port];
    // The same VLAN ID goes into both halves, and with VLANs on the 3-bit priority joins it at
    // bits 13 and 29. VLAN ID 10 with priority 5 gives 0xa00aa00a.
    u32 vlan0 = vid | vid << 16;
    u32 vlan1;
    if (cfg->vlan) {
        if (prio)
            vlan0 |= prio << 13 | prio << 29;
        vlan1 = prio ? 0x50 : 0x40;
    } else {
        vlan1 = 0x3040;
    }
    ar8xxx_reg_put(priv, port_vlan0_reg(port), vlan0);
    ar8xxx_reg_put(priv, port_vlan1_reg(port), vlan1);
    u32 lookup = members | 0x140000;
    // Bits 8 and 9 of the lookup register are set in VLAN mode only; without it the member mask
    // alone decides.
    if (cfg->vlan)
        lookup |= 0x300;
    ar8xxx_reg_put(priv, port_lookup_reg(port), lookup);
}

u32 ar8327_port_status_read(ar8xxx_switch_state* priv, int port)
{
    u32 t = ar8xxx_reg_get(priv, port_status_reg(port));
    // With a negotiated link the flow-control outcome sits in bits 10 and 11.
    if ((t & AR8XXX_PORT_STATUS_LINK_UP) && (t & AR8XXX_PORT_STATUS_LINK_AUTO)) {
        // Both flags are cleared first, so that a configured setting does not show where
        // negotiation turned it down. With bit 10 set and bit 11 clear, only TXFLOW is reported. A
        // forced link, or one that is down, keeps the flags as read.
        t &= ~(AR8XXX_PORT_STATUS_TXFLOW | AR8XXX_PORT_STATUS_RXFLOW);
        if (t & (1u << 10))
            t |= AR8XXX_PORT_STATUS_TXFLOW;
        if (t & (1u << 11))
            t |= AR8XXX_PORT_STATUS_RXFLOW;
    }
    return t;
}

u32 ar8327_port_eee_read(ar8xxx_switch_state* priv, int port)
{
    // The cast turns a negative port into a huge number, so the upper bound catches it too.
    if (port == CPU_PORT || port == MAC6_PORT || u32(port) >= priv->dev.port_count)
        return 0;
    int v = ar8xxx_phy_mmd_read(priv, port - 1, 7, 0x8000);
    // A failed PHY read looks the same to the caller as a port without EEE.
    if (v < 0)
        return 0;
    // Bits 1 to 6 of the PHY's value are mapped one by one to the caller's mode bits: a value of
    // 0x6 becomes 0x28.
    u32 modes = 0;
    if (v & 0x2)
        modes |= 0x8;
    if (v & 0x4)
        modes |= 0x20;
    if (v & 0x8)
        modes |= 0x1000;
    if (v & 0x10)
        modes |= 0x20000;
    if (v & 0x20)
        modes |= 0x40000;
    if (v & 0x40)
        modes |= 0x80000;
    return modes;
}

// ---- tables ----

void vtu_op(ar8xxx_switch_state* priv, u32 op, u32 data, bool load)
{
    // Waits for the previous operation. If it does not end in time, the new one is dropped and the
    // caller is not told.
    if (ar8xxx_poll_match(priv, REG_VTU_FUNC1, BUSY, 0))
        return;
    // The data must be in place before the function register starts the operation. A flush needs
    // none and leaves the register alone.
    if (load)
        ar8xxx_reg_put(priv, REG_VTU_FUNC0, data);
    // Returns without waiting for completion; the next call does that in its poll.
    ar8xxx_reg_put(priv, REG_VTU_FUNC1, op | BUSY);
}

void ar8327_vtu_flush(ar8xxx_switch_state* priv) { vtu_op(priv, VTU_OP_FLUSH, 0, false); }

// Writes one VLAN with an egress mode per port. With VLANs on, port 0 tagged, port 1 untagged in
// its own VLAN and the other ports outside, the data is 0x1bff60: 2 at bit 4, 1 at bit 6 and 3 for
// each of ports 2 to 6.
void ar8327_vtu_load(ar8xxx_switch_state* priv, u32 vid, u32 members)
{
    const ar8xxx_config* cfg = &priv->cfg;
    u32 data = VTU_VALID_IVL;
    for (int p = 0; p < NUM_PORTS; p++) {
        u32 mode;
        if (!(members & (1u << p)))
            mode = VTU_EG_NOT_MEMBER;
        else if (!cfg->vlan)
            mode = VTU_EG_KEEP;
        else if ((cfg->vlan_tagged & (1u << p)) || cfg->vlan_id[cfg->pvid[p]] != vid)
            mode = VTU_EG_TAGGED;
        else
            mode = VTU_EG_UNTAGGED;
        data |= mode << (4 + 2 * p);
    }
    // The VLAN ID occupies bits 16 to 27, and the mask keeps a larger value away from BUSY at bit
    // 31. Loading VLAN 10 writes 0x800a0002.
    vtu_op(priv, VTU_OP_LOAD | (vid & 0xfff) << 16, data, true);
}

// Waits for the previous operation, starts this one and does not wait for its end; 0 therefore
// means started, not finished. A poll error is passed on and nothing is started.
int atu_op(ar8xxx_switch_state* priv, u32 op)
{
    int err = ar8xxx_poll_match(priv, REG_ATU_FUNC, BUSY, 0);
    if (!err)
        ar8xxx_reg_put(priv, REG_ATU_FUNC, BUSY | op);
    return err;
}

int ar8327_atu_flush(ar8xxx_switch_state* priv) { return atu_op(priv, ATU_OP_FLUSH); }

// The port number sits from bit 8 upwards: flushing port 3 writes 0x80000305.
int ar8327_atu_port_flush(ar8xxx_switch_state* priv, int port) { return atu_op(priv, u32(port) << 8 | ATU_OP_FLUSH_PORT); }

// Polls up to 20 times with 10 microseconds between, about 200 in total, without sleeping. A
// timeout is logged only and the walk goes on. Page 3 must already be selected, as these accessors
// do not set it.
void arl_wait(ar8xxx_switch_state* priv)
{
    for (int i = 0; i < 20; i++) {
        if (!(__ar8xxx_mii_get32(priv, ARL_MDIO_ADDR, ARL_FUNC) & BUSY))
            return;
        udelay(10);
    }
    pr_err("ar8327: timeout waiting for atu to become ready\n");
}

// One step of a walk through the address table. The init call selects the page and clears the data
// registers, so that the search starts at the beginning; each later call continues from the entry
// the chip left there. The page is set at init only, so nothing may change it until the walk ends.
void ar8327_arl_entry_read(ar8xxx_switch_state* priv, ar8xxx_arl_entry* a, u32* status, ar8xxx_arl_op op)
{
    // A page covers 0x200 bytes, so the shift by 9 gives the page number used below.
    static_assert(REG_ATU_DATA0 >> 9 == 3);
    if (op == ar8xxx_arl_op::init) {
        __ar8xxx_page_set(priv, 3);
        arl_wait(priv);
        __ar8xxx_mii_put32(priv, ARL_MDIO_ADDR, ARL_DATA0, 0);
        __ar8xxx_mii_put32(priv, ARL_MDIO_ADDR, ARL_DATA1, 0);
        __ar8xxx_mii_put32(priv, ARL_MDIO_ADDR, ARL_DATA2, 0);
        return;
    }
    __ar8xxx_mii_put32(priv, ARL_MDIO_ADDR, ARL_FUNC, BUSY | ATU_OP_GET_NEXT);
    arl_wait(priv);
    u32 d0 = __ar8xxx_mii_get32(priv, ARL_MDIO_ADDR, ARL_DATA0);
    u32 d1 = __ar8xxx_mii_get32(priv, ARL_MDIO_ADDR, ARL_DATA1);
    u32 d2 = __ar8xxx_mii_get32(priv, ARL_MDIO_ADDR, ARL_DATA2);
    *status = d2 & 0xf;
    // Status 0 marks the end of the table; the caller's entry is left untouched.
    if (!*status)
        return;
    // Bits 16 to 22 are one bit per port, and the address bytes come lowest first. With d0
    // 0x44332211 and d1 0x00046655 the bytes are 11 22 33 44 55 66 and portmap is 4, that is port
    // 2.
    a->portmap = u16((d1 >> 16) & 0x7f);
    a->mac[0] = u8(d0);
    a->mac[1] = u8(d0 >> 8);
    a->mac[2] = u8(d0 >> 16);
    a->mac[3] = u8(d0 >> 24);
    a->mac[4] = u8(d1);
    a->mac[5] = u8(d1 >> 8);
}

void ar8327_mirror_setup(ar8xxx_switch_state* priv)
{
    const ar8xxx_config* cfg = &priv->cfg;
    // Mirroring is first switched off everywhere, so that a former source port does not go on
    // being mirrored after a change.
    ar8xxx_reg_update(priv, REG_FWD_CTRL0, FWD0_MIRROR, FWD0_MIRROR);
    for (int p = 0; p < NUM_PORTS; p++) {
        ar8xxx_reg_clear(priv, port_lookup_reg(p), LOOKUP_INGRESS_MIRROR);
        ar8xxx_reg_clear(priv, port_hol1_reg(p), HOL_EGRESS_MIRROR);
    }
    // A port out of range, or one port in both roles, leaves mirroring off and is not an error.
    if (cfg->source_port > 6 || cfg->monitor_port > 6 || cfg->source_port == cfg->monitor_port)
        return;
    ar8xxx_reg_update(priv, REG_FWD_CTRL0, FWD0_MIRROR, u32(cfg->monitor_port) << FWD0_MIRROR_SHIFT);
    if (cfg->mirror_rx)
        ar8xxx_reg_set(priv, port_lookup_reg(cfg->source_port), LOOKUP_INGRESS_MIRROR);
    if (cfg->mirror_tx)
        ar8xxx_reg_set(priv, port_hol1_reg(cfg->source_port), HOL_EGRESS_MIRROR);
}

int ar8327_apply(switch_dev* dev)
{
    // The shared settings go first, and their failure leaves EEE as it was. set_eee only records a
    // wish; this function brings it to the chip.
    int err = ar8xxx_switch_apply(dev);
    if (err)
        return err;
    ar8xxx_switch_state* priv = swdev_to_ar8xxx(dev);
    ar8327_data* data = data_of(priv);
    mutex_guard g(&priv->reg_mutex);
    for (int k = 0; k < AR8XXX_NUM_PHYS; k++) {
        // Bit 4 belongs to PHY 0, which is port 1. The sense is inverted: a set bit disables EEE.
        u32 bit = 1u << (4 + 2 * k);
        if (data->eee[k])
            ar8xxx_reg_clear(priv, REG_EEE_CTRL, bit);
        else
            ar8xxx_reg_set(priv, REG_EEE_CTRL, bit);
    }
    return 0;
}

void ar8327_phy_fixup(ar8xxx_switch_state* priv, int phy)
{
    // Revision 2 gets one write of its own and then those of revision 4; revisions not listed need
    // nothing.
    switch (priv->chip_rev) {
    case 1:
        ar8xxx_phy_debug_write(priv, phy, 0x00, 0x02ea);
        ar8xxx_phy_debug_write(priv, phy, 0x3d, 0x68a0);
        break;
    case 2:
        ar8xxx_phy_mmd_write(priv, phy, 7, 0x3c, 0);
        [[fallthrough]];
    case 4:
        ar8xxx_phy_mmd_write(priv, phy, 3, 0x800d, 0x803f);
        ar8xxx_phy_debug_write(priv, phy, 0x3d, 0x6860);
        ar8xxx_phy_debug_write(priv, phy, 0x05, 0x2c46);
        ar8xxx_phy_debug_write(priv, phy, 0x3c, 0x6000);
        break;
    default:
        break;
    }
}

void ar8337_phy_rgmii_setup(ar8xxx_switch_state* priv, phy_device* phydev)
{
    of_node* np = phydev->mdio.dev.of_node;
    // A PHY without a device tree node is left as it is, without a message.
    if (!np)
        return;
    int addr = phydev->mdio.addr;
    // The three properties form a chain: the first one missing ends the set-up, while the bits set
    // before it stay. A receive delay without the transmit delay is therefore never applied.
    if (!of_property_read_bool(np, "qca,phy-rgmii-en")) {
        pr_err("ar8327: qca,phy-rgmii-en is not specified\n");
        return;
    }
    ar8xxx_phy_debug_update(priv, addr, 0x12, 0, 0x8);
    if (!of_property_read_bool(np, "qca,txclk-delay-en")) {
        pr_err("ar8327: qca,txclk-delay-en is not specified\n");
        return;
    }
    ar8xxx_phy_debug_update(priv, addr, 0x05, 0, 0x100);
    if (!of_property_read_bool(np, "qca,rxclk-delay-en")) {
        pr_err("ar8327: qca,rxclk-delay-en is not specified\n");
        return;
    }
    ar8xxx_phy_debug_update(priv, addr, 0x00, 0, 0x8000);
}

// ---- VLAN ports ----

int ar8327_vlan_ports_get(switch_dev* dev, switch_value* val)
{
    ar8xxx_switch_state* priv = swdev_to_ar8xxx(dev);
    const ar8xxx_config* cfg = &priv->cfg;
    u32 v = val->port_vlan;
    if (v >= dev->vlan_count)
        return -EINVAL;
    u8 members = cfg->vlan_table[v];
    // len counts the entries as they are added, so a VLAN without members returns 0 entries.
    val->len = 0;
    for (u32 i = 0; i < dev->port_count; i++) {
        if (!(members & (1u << i)))
            continue;
        switch_port_entry* p = &val->value.ports[val->len++];
        p->port = i;
        // A port is untagged in its own VLAN at most: with pvid 1 it shows flags 0 in VLAN 1 and
        // tagged in VLAN 3. ar8327_vtu_load chooses the egress mode by the same rule.
        bool untagged = !(cfg->vlan_tagged & (1u << i)) && cfg->pvid[i] == v;
        p->flags = untagged ? 0 : SWITCH_PORT_TAGGED;
    }
    return 0;
}

int ar8327_vlan_ports_set(switch_dev* dev, switch_value* val)
{
    ar8xxx_switch_state* priv = swdev_to_ar8xxx(dev);
    ar8xxx_config* cfg = &priv->cfg;
    u32 v = val->port_vlan;
    if (v >= dev->vlan_count)
        return -EINVAL;
    u8 members = 0;
    for (u32 i = 0; i < val->len; i++) {
        const switch_port_entry* p = &val->value.ports[i];
        if (p->port >= u32(AR8XXX_MAX_PORTS))
            return -EINVAL;
        u8 bit = u8(1u << p->port);
        if (p->flags & SWITCH_PORT_TAGGED) {
            // Only the port's own VLAN decides whether it sends tagged; in others it always does.
            if (cfg->pvid[p->port] == v)
                cfg->vlan_tagged |= bit;
        } else {
            // An untagged entry also makes this VLAN the port's own, replacing the earlier one.
            cfg->vlan_tagged &= u8(~bit);
            cfg->pvid[p->port] = u16(v);
        }
        members |= bit;
    }
    // The list replaces the former members, and an empty list empties the VLAN. Only cfg changes
    // here; no register is written.
    cfg->vlan_table[v] = members;
    return 0;
}

// ---- attributes of this family ----

int set_arl_age_time(switch_dev* dev, const switch_attr*, switch_value* val)
{
    // Values above the signed range turn negative and are refused, which also keeps the addition
    // below from overflowing.
    int age = int(val->value.i);
    if (age < 0)
        return -EINVAL;
    // The age is checked in units of 7 seconds, rounded to the nearest: 300 seconds are 43 units.
    // Since 3 rounds to 0, the accepted range is 4 to 458748. The seconds are stored as given, so
    // reading returns the exact number.
    u32 units = (u32(age) + 3) / 7;
    if (units < 1 || units > 0xffff)
        return -EINVAL;
    swdev_to_ar8xxx(dev)->cfg.arl_age_time = u32(age);
    return 0;
}

int get_arl_age_time(switch_dev* dev, const switch_attr*, switch_value* val)
{
    val->value.i = swdev_to_ar8xxx(dev)->cfg.arl_age_time;
    return 0;
}

// Moves a port between two masks of REG_FWD_CTRL1 in one update and switches its three acknowledge
// bits along with them. Port 2 uses bits 10 and 26, and 0x70000 in REG_FRAME_ACK0. The caller
// holds reg_mutex.
void port_igmp_set(ar8xxx_switch_state* priv, int port, bool on)
{
    u32 mc_flood = 1u << (8 + port);
    u32 to_cpu = 1u << (24 + port);
    u32 ack = FRAME_ACK_IGMP_BITS << frame_ack_shift(port);
    if (on) {
        ar8xxx_reg_update(priv, REG_FWD_CTRL1, mc_flood, to_cpu);
        ar8xxx_reg_set(priv, frame_ack_reg(port), ack);
    } else {
        ar8xxx_reg_update(priv, REG_FWD_CTRL1, to_cpu, mc_flood);
        ar8xxx_reg_clear(priv, frame_ack_reg(port), ack);
    }
}

// Both the forwarding bit and all three acknowledge bits must be set; a port with a part of them
// counts as off. The caller holds reg_mutex.
bool port_igmp_get(ar8xxx_switch_state* priv, int port)
{
    u32 fwd = ar8xxx_reg_get(priv, REG_FWD_CTRL1);
    u32 ack = ar8xxx_reg_get(priv, frame_ack_reg(port)) >> frame_ack_shift(port);
    return (fwd & (1u << (24 + port))) && (ack & FRAME_ACK_IGMP_BITS) == FRAME_ACK_IGMP_BITS;
}

int set_igmp_snooping(switch_dev* dev, const switch_attr*, switch_value* val)
{
    ar8xxx_switch_state* priv = swdev_to_ar8xxx(dev);
    mutex_guard g(&priv->reg_mutex);
    // Written straight to the chip, without waiting for an apply. Holding the lock over the loop
    // keeps the getters from seeing only some of the ports changed.
    for (u32 p = 0; p < dev->port_count; p++)
        port_igmp_set(priv, int(p), val->value.i != 0);
    return 0;
}

int get_igmp_snooping(switch_dev* dev, const switch_attr*, switch_value* val)
{
    ar8xxx_switch_state* priv = swdev_to_ar8xxx(dev);
    mutex_guard g(&priv->reg_mutex);
    // Reads 1 only when every port is on; one port switched off through its own attribute makes it
    // 0.
    u32 all = 1;
    for (u32 p = 0; p < dev->port_count; p++)
        if (!port_igmp_get(priv, int(p)))
            all = 0;
    val->value.i = all;
    return 0;
}

int set_igmp_v3(switch_dev* dev, const switch_attr*, switch_value* val)
{
    ar8xxx_switch_state* priv = swdev_to_ar8xxx(dev);
    mutex_guard g(&priv->reg_mutex);
    // One bit for the whole switch; it shares its register with the bits of ports 4 to 6, hence
    // set and clear instead of a plain write.
    if (val->value.i)
        ar8xxx_reg_set(priv, REG_FRAME_ACK1, FRAME_ACK_IGMP_V3);
    else
        ar8xxx_reg_clear(priv, REG_FRAME_ACK1, FRAME_ACK_IGMP_V3);
    return 0;
}

int get_igmp_v3(switch_dev* dev, const switch_attr*, switch_value* val)
{
    ar8xxx_switch_state* priv = swdev_to_ar8xxx(dev);
    mutex_guard g(&priv->reg_mutex);
    val->value.i = (ar8xxx_reg_get(priv, REG_FRAME_ACK1) & FRAME_ACK_IGMP_V3) != 0;
    return 0;
}

int set_port_igmp_snooping(switch_dev* dev, const switch_attr*, switch_value* val)
{
    ar8xxx_switch_state* priv = swdev_to_ar8xxx(dev);
    // Checked before the port is used as a shift count.
    if (val->port_vlan >= dev->port_count)
        return -EINVAL;
    mutex_guard g(&priv->reg_mutex);
    port_igmp_set(priv, int(val->port_vlan), val->value.i != 0);
    return 0;
}

int get_port_igmp_snooping(switch_dev* dev, const switch_attr*, switch_value* val)
{
    ar8xxx_switch_state* priv = swdev_to_ar8xxx(dev);
    if (val->port_vlan >= dev->port_count)
        return -EINVAL;
    mutex_guard g(&priv->reg_mutex);
    val->value.i = port_igmp_get(priv, int(val->port_vlan));
    return 0;
}

// The MAC ports have no PHY and take no per-port VLAN priority.
int check_phy_port(switch_dev* dev, u32 port)
{
    if (port >= dev->port_count)
        return -EINVAL;
    if (port == CPU_PORT || port == MAC6_PORT)
        return -EOPNOTSUPP;
    return 0;
}

int set_eee(switch_dev* dev, const switch_attr*, switch_value* val)
{
    int err = check_phy_port(dev, val->port_vlan);
    if (err)
        return err;
    // The array is indexed by PHY: port 1 is entry 0. check_phy_port has refused port 0, so the
    // index cannot go below zero. The chip is changed by ar8327_apply.
    data_of(swdev_to_ar8xxx(dev))->eee[val->port_vlan - 1] = val->value.i != 0;
    return 0;
}

int get_eee(switch_dev* dev, const switch_attr*, switch_value* val)
{
    int err = check_phy_port(dev, val->port_vlan);
    if (err)
        return err;
    val->value.i = data_of(swdev_to_ar8xxx(dev))->eee[val->port_vlan - 1];
    return 0;
}

int set_vlan_prio(switch_dev* dev, const switch_attr*, switch_value* val)
{
    int err = check_phy_port(dev, val->port_vlan);
    if (err)
        return err;
    // The priority has 3 bits in the port's VLAN register; a larger value would run into the
    // neighbouring bits.
    if (val->value.i > 7)
        return -EINVAL;
    swdev_to_ar8xxx(dev)->cfg.port_vlan_prio[val->port_vlan] = u8(val->value.i);
    return 0;
}

int get_vlan_prio(switch_dev* dev, const switch_attr*, switch_value* val)
{
    // The remainder keeps the index inside the table. The MAC ports can be read here, although the
    // setter refuses them.
    val->value.i = swdev_to_ar8xxx(dev)->cfg.port_vlan_prio[val->port_vlan % AR8XXX_MAX_PORTS];
    return 0;
}

// A null handler marks an attribute as write-only or read-only. The last number is the largest
// value announced for it; where that is 0, as for arl_age_time, the handler checks the range
// itself.
constexpr switch_attr ar8327_globals[] = {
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
     ar8xxx_attr_mirror_monitor_read, 0, 0, 6},
    {0, KSW_TYPE_INT, "mirror_source_port", "Mirror source port", ar8xxx_attr_mirror_source_write,
     ar8xxx_attr_mirror_source_read, 0, 0, 6},
    {0, KSW_TYPE_INT, "arl_age_time", "ARL age time (secs)", set_arl_age_time, get_arl_age_time, 0, 0, 0},
    {0, KSW_TYPE_STRING, "arl_table", "Get ARL table", nullptr, ar8xxx_arl_dump, 0, 0, 0},
    {0, KSW_TYPE_NOVAL, "flush_arl_table", "Flush ARL table", ar8xxx_attr_flush_arl_write, nullptr, 0, 0, 0},
    {0, KSW_TYPE_INT, "igmp_snooping", "Enable IGMP Snooping", set_igmp_snooping, get_igmp_snooping, 0, 0, 1},
    {0, KSW_TYPE_INT, "igmp_v3", "Enable IGMPv3 support", set_igmp_v3, get_igmp_v3, 0, 0, 1},
};

constexpr switch_attr ar8327_ports[] = {
    {0, KSW_TYPE_NOVAL, "reset_mib", "Reset single port MIB counters", ar8xxx_attr_port_reset_mib_write, nullptr, 0, 0,
     0},
    {0, KSW_TYPE_STRING, "mib", "Get port's MIB counters", nullptr, ar8xxx_port_mib_text, 0, 0, 0},
    {0, KSW_TYPE_INT, "enable_eee", "Enable EEE PHY sleep mode", set_eee, get_eee, 0, 0, 1},
    {0, KSW_TYPE_NOVAL, "flush_arl_table", "Flush port's ARL table entries", ar8xxx_attr_flush_port_arl_write, nullptr,
     0, 0, 0},
    {0, KSW_TYPE_INT, "igmp_snooping", "Enable port's IGMP Snooping", set_port_igmp_snooping,
     get_port_igmp_snooping, 0, 0, 1},
    {0, KSW_TYPE_INT, "vlan_prio", "Port VLAN default priority (VLAN PCP) (0-7)", set_vlan_prio, get_vlan_prio, 0,
     0, 7},
};

constexpr switch_attr ar8327_vlans[] = {
    {0, KSW_TYPE_INT, "vid", "VLAN ID (0-4094)", ar8xxx_attr_vid_write, ar8xxx_attr_vid_read, 0, 0, 4094},
};

constexpr switch_dev_ops ar8327_switch_ops = {
    .global_attr_count = sizeof(ar8327_globals) / sizeof(ar8327_globals[0]),
    .global_attrs = ar8327_globals,
    .port_attr_count = sizeof(ar8327_ports) / sizeof(ar8327_ports[0]),
    .port_attrs = ar8327_ports,
    .vlan_attr_count = sizeof(ar8327_vlans) / sizeof(ar8327_vlans[0]),
    .vlan_attrs = ar8327_vlans,
    .vlan_ports_get = ar8327_vlan_ports_get,
    .vlan_ports_set = ar8327_vlan_ports_set,
    .port_pvid_get = ar8xxx_pvid_get,
    .port_pvid_set = ar8xxx_pvid_set,
    .apply = ar8327_apply,
    .reset = ar8xxx_switch_reset,
    .port_link_get = ar8xxx_port_link_get,
    .port_link_set = nullptr,
    .port_stats_get = ar8xxx_port_stats_get,
    .phy_reg_read = nullptr,
    .phy_reg_write = nullptr,
};
// These two checks pin the table sizes, so adding or removing an attribute has to change the
// number here as well.
static_assert(sizeof(ar8327_globals) / sizeof(ar8327_globals[0]) == 13);
static_assert(sizeof(ar8327_ports) / sizeof(ar8327_ports[0]) == 6);

// The AR8327 and AR8337 differ only in their name and the AR8337's RGMII delay set-up.
constexpr ar8xxx_variant ar8327_family_variant(const char* name,
                                               void (*rgmii_setup)(ar8xxx_switch_state*, phy_device*))
{
    // Both chips share these handlers. The receive and transmit byte indexes count into the
    // counters table and must stay below counter_count.
    return {
        .caps = AR8XXX_CAP_GIGE | AR8XXX_CAP_MIB_COUNTERS,
        .config_at_probe = true,
        .low_half_first = true,
        .stats_start = 0x1000,
        .stats_stride = 0x100,
        .arl_ctrl_reg = REG_ARL_CTRL,
        .hw_init = ar8327_hw_init,
        .cleanup = ar8327_cleanup,
        .name = name,
        .vlan_count = AR8XXX_MAX_VLANS,
        .port_count = NUM_PORTS,
        .sw_ops = &ar8327_switch_ops,
        .globals_init = ar8327_globals_init,
        .port_init = ar8327_port_init,
        .port_setup = ar8327_port_setup,
        .port_status_read = ar8327_port_status_read,
        .port_eee_read = ar8327_port_eee_read,
        .atu_flush = ar8327_atu_flush,
        .atu_port_flush = ar8327_atu_port_flush,
        .vtu_flush = ar8327_vtu_flush,
        .vtu_load = ar8327_vtu_load,
        .phy_fixup = ar8327_phy_fixup,
        .mirror_setup = ar8327_mirror_setup,
        .arl_entry_read = ar8327_arl_entry_read,
        .apply = ar8327_apply,
        .phy_rgmii_setup = rgmii_setup,
        .phy_read = nullptr,
        .phy_write = nullptr,
        .counters = ar8236_mibs,
        .counter_count = 39,
        .mib_func_reg = REG_MIB_FUNC,
        .rx_bytes_index = 15,
        .tx_bytes_index = 31,
    };
}

}  // namespace

const ar8xxx_variant ar8xxx_ar8327_variant = ar8327_family_variant("Atheros AR8327", nullptr);
// The object's address matters too: hw_config_board compares priv->variant with it to decide on
// the top bit of pad 0.
const ar8xxx_variant ar8xxx_ar8337_variant = ar8327_family_variant("Atheros AR8337", ar8337_phy_rgmii_setup);

}  // namespace varnu
