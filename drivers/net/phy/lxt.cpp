// LXT970, LXT971 and LXT973 PHYs: the generic operations plus their interrupt registers, the
// LXT973's fibre strapping and the LXT973-A2's stale odd-register reads.
#include <varnu/errno.h>
#include <varnu/phy.h>

namespace varnu {

namespace {

// Clause-22 registers and bits these drivers touch.
constexpr u32 LXT_BMCR = 0;
// LXT_BMSR (1) and LXT_LPA (5) are the odd registers the A2 workaround cares about; a stale read
// of them returns LXT_BMCR (0) or LXT_ADVERTISE (4) instead.
constexpr u32 LXT_BMSR = 1;
constexpr u32 LXT_ADVERTISE = 4;
constexpr u32 LXT_LPA = 5;
constexpr u16 LXT_BMCR_ANENABLE = 0x1000;
constexpr u16 LXT_BMCR_SPEED100 = 0x2000;
constexpr u16 LXT_BMCR_SPEED1000 = 0x0040;
constexpr u16 LXT_BMCR_FULLDPLX = 0x0100;
constexpr u16 LXT_BMSR_LSTATUS = 0x0004;
// These bits sit at the same positions in LXT_ADVERTISE and LXT_LPA, so a plain AND of the two
// registers yields the modes both ends support.
constexpr u16 LXT_ADV_10HALF = 0x0020;
constexpr u16 LXT_ADV_10FULL = 0x0040;
constexpr u16 LXT_ADV_100HALF = 0x0080;
constexpr u16 LXT_ADV_100FULL = 0x0100;
constexpr u16 LXT_ADV_PAUSE = 0x0400;
constexpr u16 LXT_ADV_ASYM = 0x0800;
constexpr u16 LXT_LPA_ACK = 0x4000;

// LXT970.
constexpr u32 LXT970_INTR_ENABLE_REG = 17;
constexpr u16 LXT970_INTR_ENABLE_BITS = 0x0002;
// Register 18 is interrupt status here but interrupt enable on the LXT971, so the two chips'
// helpers cannot be swapped.
constexpr u32 LXT970_INTR_STATUS_REG = 18;
constexpr u32 LXT970_CONFIG = 19;

// LXT971.
constexpr u32 LXT971_INTR_ENABLE_REG = 18;
constexpr u16 LXT971_INTR_ENABLE_BITS = 0x00f2;
constexpr u32 LXT971_INTR_STATUS_REG = 19;

// LXT973.
constexpr u32 LXT973_PORT_CONFIG_REG = 16;
constexpr u16 LXT973_PORT_CONFIG_FIBRE = 0x0001;
// Any non-empty private pointer marks a fibre-strapped LXT973.
void* const lxt973_fibre_mark = reinterpret_cast<void*>(1);

bool irq_enabled(const phy_device* phydev) { return phydev->interrupts; }

// Acknowledges by reading alone: BMSR first, then the interrupt status register. The values are
// dropped, and a non-negative result becomes 0 so that callers see only 0 or a negative error.
int lxt970_ack_interrupt(phy_device* phydev)
{
    int err = phy_reg_read(phydev, LXT_BMSR);
    if (err < 0)
        return err;
    err = phy_reg_read(phydev, LXT970_INTR_STATUS_REG);
    return err < 0 ? err : 0;
}

// Writes the whole register without reading it first, so disabling interrupts also clears every
// other bit in it.
int lxt970_config_interrupt(phy_device* phydev)
{
    return phy_reg_write(phydev, LXT970_INTR_ENABLE_REG, irq_enabled(phydev) ? LXT970_INTR_ENABLE_BITS : 0);
}

int lxt970_config_init(phy_device* phydev) { return phy_reg_write(phydev, LXT970_CONFIG, 0); }

// Unlike the LXT970, one read of the status register is enough here; BMSR is left untouched.
int lxt971_ack_interrupt(phy_device* phydev)
{
    int err = phy_reg_read(phydev, LXT971_INTR_STATUS_REG);
    return err < 0 ? err : 0;
}

int lxt971_config_interrupt(phy_device* phydev)
{
    return phy_reg_write(phydev, LXT971_INTR_ENABLE_REG, irq_enabled(phydev) ? LXT971_INTR_ENABLE_BITS : 0);
}

// The A2 chip sometimes answers a read of an odd register with the register before it: the
// status read is repeated while it equals the control register.
int lxt973a2_read_link_and_modes(phy_device* phydev)
{
    int status = phy_reg_read(phydev, LXT_BMSR);  // clears the latched link-down
    if (status < 0)
        return status;
    int control = phy_reg_read(phydev, LXT_BMCR);
    if (control < 0)
        return control;
    int retry = 0;
    // At most ten reads: the first plus nine repeats. A read error ends the loop at once. If the
    // tenth value still equals the control register, it is accepted as the status.
    do {
        status = phy_reg_read(phydev, LXT_BMSR);
    } while (status >= 0 && retry++ < 9 && status == control);
    if (status < 0)
        return status;
    phydev->link = (status & LXT_BMSR_LSTATUS) != 0;
    return 0;
}

// Sets or clears just these seven modes; other bits in partner_adv keep their value, so the caller
// zeroes the mask first.
void lpa_to_partner(phy_device* phydev, int lpa)
{
    u32* p = phydev->partner_adv;
    lm_assign(LM_10T_HALF, p, lpa & LXT_ADV_10HALF);
    lm_assign(LM_10T_FULL, p, lpa & LXT_ADV_10FULL);
    lm_assign(LM_100TX_HALF, p, lpa & LXT_ADV_100HALF);
    lm_assign(LM_100TX_FULL, p, lpa & LXT_ADV_100FULL);
    lm_assign(LM_PAUSE, p, lpa & LXT_ADV_PAUSE);
    lm_assign(LM_ASYM_PAUSE, p, lpa & LXT_ADV_ASYM);
    lm_assign(LM_AUTONEG, p, lpa & LXT_LPA_ACK);
}

// Link comes first, then speed, duplex and pause, either from negotiation or from the control
// register. An error return may leave link already updated while the other fields hold their
// earlier values.
int lxt973a2_read_status(phy_device* phydev)
{
    int err = lxt973a2_read_link_and_modes(phydev);
    if (err)
        return err;

    if (phydev->autoneg) {
        int adv = phy_reg_read(phydev, LXT_ADVERTISE);
        if (adv < 0)
            return adv;
        int lpa = phy_reg_read(phydev, LXT_LPA);
        if (lpa < 0)
            return lpa;
        // The partner register just after the advertisement may be the advertisement again.
        if (lpa == adv) {
            // Equal values can also be genuine, when the partner advertises exactly the same, so
            // there is one repeat and its result is taken either way.
            lpa = phy_reg_read(phydev, LXT_LPA);
            if (lpa < 0)
                return lpa;
        }
        lm_zero(phydev->partner_adv);
        lpa_to_partner(phydev, lpa);
        // For example, adv 0x0de1 and lpa 0x45e1 give 0x05e1: 100 Mbit/s full duplex, pause 1,
        // asym_pause 0.
        int common = lpa & adv;

        // These defaults stand when no common mode is found, giving 10 Mbit/s half duplex.
        phydev->speed = 10;
        phydev->duplex = PHY_DUPLEX_HALF;
        phydev->pause = 0;
        phydev->asym_pause = 0;
        // 100 Mbit/s half duplex wins over 10 Mbit/s full duplex, because speed is decided before
        // duplex.
        if (common & (LXT_ADV_100FULL | LXT_ADV_100HALF)) {
            phydev->speed = 100;
            if (common & LXT_ADV_100FULL)
                phydev->duplex = PHY_DUPLEX_FULL;
        } else if (common & LXT_ADV_10FULL) {
            phydev->duplex = PHY_DUPLEX_FULL;
        }
        // Pause frames exist only in full duplex, so half duplex keeps both flags at 0.
        if (phydev->duplex == PHY_DUPLEX_FULL) {
            phydev->pause = (common & LXT_ADV_PAUSE) ? 1 : 0;
            phydev->asym_pause = (common & LXT_ADV_ASYM) ? 1 : 0;
        }
    } else {
        // Without autonegotiation the forced settings in the control register are the result, and
        // there are no partner modes to report.
        int bmcr = phy_reg_read(phydev, LXT_BMCR);
        if (bmcr < 0)
            return bmcr;
        phydev->duplex = (bmcr & LXT_BMCR_FULLDPLX) ? PHY_DUPLEX_FULL : PHY_DUPLEX_HALF;
        if (bmcr & LXT_BMCR_SPEED1000)
            phydev->speed = 1000;
        else if (bmcr & LXT_BMCR_SPEED100)
            phydev->speed = 100;
        else
            phydev->speed = 10;
        phydev->pause = 0;
        phydev->asym_pause = 0;
        lm_zero(phydev->partner_adv);
    }
    return 0;
}

// A fibre-strapped LXT973 runs at 100 Mbit/s full duplex without autonegotiation.
int lxt973_probe(phy_device* phydev)
{
    int val = phy_reg_read(phydev, LXT973_PORT_CONFIG_REG);
    if (val < 0)
        return val;
    if (val & LXT973_PORT_CONFIG_FIBRE) {
        val = phy_reg_read(phydev, LXT_BMCR);
        if (val < 0)
            return val;
        // Changes only the autonegotiation, speed and duplex bits and preserves the rest: 0x1000
        // becomes 0x2100.
        val &= ~LXT_BMCR_ANENABLE;
        val |= LXT_BMCR_SPEED100 | LXT_BMCR_FULLDPLX;
        int err = phy_reg_write(phydev, LXT_BMCR, u16(val));
        if (err < 0)
            return err;
        // Set only once the write has succeeded. The mark is a flag, not an address, and must
        // never be dereferenced.
        phydev->priv = lxt973_fibre_mark;
    } else {
        phydev->priv = nullptr;
    }
    return 0;
}

// Relies on lxt973_probe having set priv. For fibre it returns success without touching the
// control register, so the mode written at probe stays in place.
int lxt973_config_aneg(phy_device* phydev)
{
    // Autonegotiation would take a fibre link out of its strapped mode.
    if (phydev->priv)
        return 0;
    return __genphy_config_aneg(phydev, false);
}

// The two LXT973 entries share a phy_id and differ in mask. The A2 entry compares all 32 bits,
// while the general one ignores the low four: 0x00137a11 matches only the latter. 0x00137a10 fits
// both, so the narrower entry is listed first. Only the A2 entry installs the rereading status
// function.
phy_driver lxt_drivers[] = {
    {
        .phy_id = 0x78100000,
        .name = "LXT970",
        .id_mask = 0xfffffff0,
        .init_config = lxt970_config_init,
        .irq_ack = lxt970_ack_interrupt,
        .irq_setup = lxt970_config_interrupt,
    },
    {
        .phy_id = 0x001378e0,
        .name = "LXT971",
        .id_mask = 0xfffffff0,
        .suspend = genphy_suspend,
        .resume = genphy_resume,
        .irq_ack = lxt971_ack_interrupt,
        .irq_setup = lxt971_config_interrupt,
    },
    {
        .phy_id = 0x00137a10,
        .name = "LXT973-A2",
        .id_mask = 0xffffffff,
        .probe = lxt973_probe,
        .suspend = genphy_suspend,
        .resume = genphy_resume,
        .setup_aneg = lxt973_config_aneg,
        .update_status = lxt973a2_read_status,
    },
    {
        .phy_id = 0x00137a10,
        .name = "LXT973",
        .id_mask = 0xfffffff0,
        .probe = lxt973_probe,
        .suspend = genphy_suspend,
        .resume = genphy_resume,
        .setup_aneg = lxt973_config_aneg,
    },
};

}  // namespace

int lxt_phy_drivers_init()
{
    // The count is computed from the array, so an entry added to the table is registered without a
    // change here.
    return phy_drivers_register(lxt_drivers, sizeof(lxt_drivers) / sizeof(lxt_drivers[0]), nullptr);
}

}  // namespace varnu
