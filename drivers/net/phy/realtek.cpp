// Realtek PHYs: RTL8201, RTL8208, the RTL8211 family, RTL8125 and RTL8366RB. Register 31
// selects the page (0 is the standard set); the vendor registers, the interrupt controls of
// the newer chips and the EEE registers live in other pages.
#include <varnu/errno.h>
#include <varnu/phy.h>

namespace varnu {

namespace {

// Supplies the table realtek_drivers, whose entries combine shared and chip-specific hooks, and
// registers it as a whole. Paged registers are reached in two ways: hooks that run without the bus
// lock use the phy_*_paged helpers or phy_select_page, while the MMD hooks, entered with the lock
// held, use realtek_paged_read and realtek_paged_write. Chips that share one identifier are told
// apart during matching by an ability register. Interrupt hooks come in pairs, acknowledge and
// setup, because phy_bind_probe falls back to polling if either is missing.
constexpr u32 REALTEK_PAGE_REG = 31;

constexpr u32 RTL8211C_MASTER_REG = 9;
constexpr u16 RTL8211C_MASTER = 0x0800;
constexpr u16 RTL8211C_MANUAL_MASTER = 0x1000;

constexpr u32 REALTEK_INTR_ENABLE_REG = 18;
constexpr u16 RTL8211B_INTR_ENABLE_BITS = 0x6400;
constexpr u16 RTL8211E_INTR_LINK_CHANGE = 0x0400;
constexpr u32 REALTEK_INTR_STATUS_REG = 19;
// Selects the extension page, and is reached by first switching register 31 to
// REALTEK_EXT_PAGE_BANK; rtl8211e_config_init shows the sequence.
constexpr u32 REALTEK_EXT_PAGE_REG = 30;
constexpr int REALTEK_EXT_PAGE_BANK = 7;

constexpr u32 RTL8211B_POWER_REG = 14;
constexpr u16 RTL8211B_POWER_SAVE = 0x0200;

constexpr u32 RTL8211E_CTRL_REG = 28;
constexpr u16 RTL8211E_EXT_PAGE_CTRL = 0xa4;
constexpr u16 RTL8211E_TX_DELAY = 0x0002;
constexpr u16 RTL8211E_RX_DELAY = 0x0004;

constexpr int RTL8211F_INTR_STATUS_PAGE = 0xa43;
constexpr u32 RTL8211F_INTR_STATUS_REG = 29;
constexpr int RTL8211F_INTR_ENABLE_PAGE = 0xa42;
constexpr u16 RTL8211F_INTR_LINK_CHANGE = 0x0010;
constexpr int RTL8211F_TX_DELAY_PAGE = 0xd08;
constexpr u32 RTL8211F_TX_DELAY_REG = 17;
constexpr u16 RTL8211F_TX_DELAY = 0x0100;

constexpr u32 RTL8201F_INTR_STATUS_REG = 30;
constexpr int RTL8201F_INTR_ENABLE_PAGE = 7;
constexpr u32 RTL8201F_INTR_ENABLE_REG = 19;
constexpr u16 RTL8201F_INTR_ENABLE_BITS = 0x3800;

constexpr u32 RTL8211_AUX_23 = 23;
constexpr u32 RTL8211_AUX_14 = 14;

// Several chips report this identifier, so the match functions also have to read
// REALTEK_ABILITY_REG.
constexpr u32 REALTEK_GENERIC_ID = 0x001cc800;
constexpr int REALTEK_ABILITY_PAGE = 0xa61;
constexpr u32 REALTEK_ABILITY_REG = 19;
constexpr u16 REALTEK_ABLE_2500 = 0x2000;
constexpr u16 REALTEK_ABLE_5000 = 0x4000;
constexpr u16 REALTEK_ABLE_10000 = 0x0001;

constexpr int RTL8125_ADV_PAGE = 0xa5d;
constexpr u32 RTL8125_ADV_REG = 18;
constexpr u16 RTL8125_ADV_2500_FULL = 0x0080;
constexpr u32 RTL8125_PARTNER_REG = 19;
constexpr u16 RTL8125_PARTNER_10000_FULL = 0x0800;
constexpr u16 RTL8125_PARTNER_5000_FULL = 0x0040;
constexpr u16 RTL8125_PARTNER_2500_FULL = 0x0020;

constexpr u32 RTL8366RB_POWER_SAVE = 21;
constexpr u16 RTL8366RB_POWER_SAVE_ON = 0x1000;

// MMD devices and registers emulated through vendor pages.
constexpr int MMD_PCS = 3;
constexpr int MMD_ANEG = 7;
constexpr u16 PCS_EEE_ABLE = 20;
constexpr u16 PCS_EEE_ABLE2 = 21;
constexpr u16 AN_EEE_ADV = 60;
constexpr u16 AN_EEE_LPABLE = 61;
constexpr u16 AN_EEE_ADV2 = 62;
constexpr u16 AN_EEE_LPABLE2 = 63;

bool irq_enabled(const phy_device* phydev) { return phydev->interrupts; }

// Page operations: the caller holds the bus lock.
int realtek_page_read(phy_device* phydev) { return __phy_reg_read(phydev, REALTEK_PAGE_REG); }
int realtek_page_write(phy_device* phydev, int page) { return __phy_reg_write(phydev, REALTEK_PAGE_REG, u16(page)); }

// Reading the status register is itself the acknowledgement. The value is dropped, because the
// hook reports just 0 or a negative error.
int read_ack(phy_device* phydev, u32 reg)
{
    int err = phy_reg_read(phydev, reg);
    return err < 0 ? err : 0;
}

int rtl8201f_ack_interrupt(phy_device* phydev) { return read_ack(phydev, RTL8201F_INTR_STATUS_REG); }
int realtek_ack_interrupt(phy_device* phydev) { return read_ack(phydev, REALTEK_INTR_STATUS_REG); }

// This chip keeps its interrupt status in a vendor page, so the plain register read of read_ack
// would reach a different register.
int rtl8211f_ack_interrupt(phy_device* phydev)
{
    int err = phy_read_paged(phydev, RTL8211F_INTR_STATUS_PAGE, RTL8211F_INTR_STATUS_REG);
    return err < 0 ? err : 0;
}

// One hook serves both directions: phydev->interrupts decides whether the enable bits or 0 are
// written, so the flag must be set before the call.
int rtl8201f_config_interrupt(phy_device* phydev)
{
    u16 val = irq_enabled(phydev) ? RTL8201F_INTR_ENABLE_BITS : 0;
    return phy_write_paged(phydev, RTL8201F_INTR_ENABLE_PAGE, RTL8201F_INTR_ENABLE_REG, val);
}

int rtl8211b_config_interrupt(phy_device* phydev)
{
    return phy_reg_write(phydev, REALTEK_INTR_ENABLE_REG, irq_enabled(phydev) ? RTL8211B_INTR_ENABLE_BITS : 0);
}

// Uses the same register as rtl8211b_config_interrupt but another bit, so the two hooks cannot be
// exchanged between chips.
int rtl8211e_config_interrupt(phy_device* phydev)
{
    return phy_reg_write(phydev, REALTEK_INTR_ENABLE_REG, irq_enabled(phydev) ? RTL8211E_INTR_LINK_CHANGE : 0);
}

int rtl8211f_config_interrupt(phy_device* phydev)
{
    u16 val = irq_enabled(phydev) ? RTL8211F_INTR_LINK_CHANGE : 0;
    return phy_write_paged(phydev, RTL8211F_INTR_ENABLE_PAGE, REALTEK_INTR_ENABLE_REG, val);
}

int rtl8211_config_aneg(phy_device* phydev)
{
    // The generic setup goes first, and its failure ends the call before the vendor registers are
    // touched. A speed of 100 reached with autoneg on is not forced and takes the second branch
    // below.
    int ret = __genphy_config_aneg(phydev, false);
    if (ret < 0)
        return ret;
    // Forced 100 Mbit/s needs the vendor's settings in these two registers, and their
    // defaults back otherwise.
    if (phydev->speed == 100 && !phydev->autoneg) {
        (void)phy_reg_write(phydev, RTL8211_AUX_23, 0x2138);
        (void)phy_reg_write(phydev, RTL8211_AUX_14, 0x0260);
    } else {
        (void)phy_reg_write(phydev, RTL8211_AUX_23, 0x2108);
        (void)phy_reg_write(phydev, RTL8211_AUX_14, 0x0000);
    }
    return 0;
}

int rtl8211c_config_init(phy_device* phydev)
{
    // The chip does not resolve master/slave by itself: it is configured master.
    return phy_modify(phydev, RTL8211C_MASTER_REG, 0, RTL8211C_MANUAL_MASTER | RTL8211C_MASTER);
}

int rtl8211f_config_init(phy_device* phydev)
{
    u16 val;
    // This hook controls the TX delay alone. Plain RGMII and RXID both clear it, as neither asks
    // the PHY to delay TX; ID and TXID set it.
    switch (phydev->interface) {
    case PHY_IF_RGMII:
    case PHY_IF_RGMII_RXID:
        val = 0;
        break;
    case PHY_IF_RGMII_ID:
    case PHY_IF_RGMII_TXID:
        val = RTL8211F_TX_DELAY;
        break;
    default:
        return 0;  // the strapping stays
    }
    // A positive result means that the bits changed, which is no error, so it is turned into 0
    // below.
    int ret = phy_modify_paged_changed(phydev, RTL8211F_TX_DELAY_PAGE, RTL8211F_TX_DELAY_REG, RTL8211F_TX_DELAY,
                                       val);
    if (ret < 0) {
        phy_err(phydev, "Failed to update the TX delay register\n");
        return ret;
    }
    return 0;
}

int rtl8211e_config_init(phy_device* phydev)
{
    u16 val;
    // Both delay bits are rewritten together, so one set earlier does not survive: ID gives 0x0002
    // | 0x0004 = 0x0006, RXID 0x0004, TXID 0x0002 and plain RGMII 0. Other interfaces return
    // before any register access.
    switch (phydev->interface) {
    case PHY_IF_RGMII:
        val = 0;
        break;
    case PHY_IF_RGMII_ID:
        val = RTL8211E_TX_DELAY | RTL8211E_RX_DELAY;
        break;
    case PHY_IF_RGMII_RXID:
        val = RTL8211E_RX_DELAY;
        break;
    case PHY_IF_RGMII_TXID:
        val = RTL8211E_TX_DELAY;
        break;
    default:
        return 0;
    }
    // The delays sit in register 28 of extension page 0xa4, reached through page 7.
    int ret = 0;
    // phy_select_page takes the bus lock and returns the previous page or an error.
    // phy_restore_page has to follow in either case, since it releases the lock and merges the
    // error codes, so no early return may be added in between.
    int oldpage = phy_select_page(phydev, REALTEK_EXT_PAGE_BANK);
    if (oldpage >= 0) {
        ret = __phy_reg_write(phydev, REALTEK_EXT_PAGE_REG, RTL8211E_EXT_PAGE_CTRL);
        // Without the extension page selected, register 28 would belong to another page, so the
        // delays are changed only if the write above succeeded.
        if (ret == 0)
            ret = __phy_modify(phydev, RTL8211E_CTRL_REG, RTL8211E_TX_DELAY | RTL8211E_RX_DELAY, val);
    }
    return phy_restore_page(phydev, oldpage, ret);
}

// Sets the vendor's power-save bit ahead of the generic power-down; rtl8211b_resume clears it
// ahead of the generic power-up. The result comes from the generic call alone.
int rtl8211b_suspend(phy_device* phydev)
{
    (void)phy_reg_write(phydev, RTL8211B_POWER_REG, RTL8211B_POWER_SAVE);
    return genphy_suspend(phydev);
}

int rtl8211b_resume(phy_device* phydev)
{
    (void)phy_reg_write(phydev, RTL8211B_POWER_REG, 0);
    return genphy_resume(phydev);
}

int rtl8366rb_config_init(phy_device* phydev)
{
    int ret = phy_modify(phydev, RTL8366RB_POWER_SAVE, 0, RTL8366RB_POWER_SAVE_ON);
    if (ret)
        phy_err(phydev, "error enabling power management\n");
    return ret;
}

// Stands in for both interrupt hooks of a chip that needs no register work for them. Leaving the
// hooks out would make phy_bind_probe switch the PHY to polling.
int realtek_interrupt_nop(phy_device*) { return 0; }

// Paged register access under the bus lock the MMD callers already hold: select, access,
// back to page 0.
int realtek_paged_read(phy_device* phydev, int page, u32 reg)
{
    int ret = realtek_page_write(phydev, page);
    if (ret < 0)
        return ret;
    int val = __phy_reg_read(phydev, reg);
    // The page goes back to 0 before the read result is looked at, so a failed read does not leave
    // the vendor page selected for the next register access.
    ret = realtek_page_write(phydev, 0);
    // An error of the read wins over one from restoring the page, and the value is returned only
    // if both steps worked.
    return val < 0 ? val : ret < 0 ? ret : val;
}

int realtek_paged_write(phy_device* phydev, int page, u32 reg, u16 val)
{
    int ret = realtek_page_write(phydev, page);
    if (ret < 0)
        return ret;
    int res = __phy_reg_write(phydev, reg, val);
    ret = realtek_page_write(phydev, 0);
    return res < 0 ? res : ret < 0 ? ret : res;
}

// Maps the EEE registers of the MMDs to vendor pages: device 7, register 60 becomes page 0xa5d,
// register 16. The caller holds the bus lock. -EOPNOTSUPP marks a register without a mapping, and
// rtl8125_read_mmd relies on that code.
int realtek_generic_read_mmd(phy_device* phydev, int devnum, u16 regnum)
{
    if (devnum == MMD_PCS && regnum == PCS_EEE_ABLE)
        return realtek_paged_read(phydev, 0xa5c, 18);
    if (devnum == MMD_ANEG && regnum == AN_EEE_ADV)
        return realtek_paged_read(phydev, 0xa5d, 16);
    if (devnum == MMD_ANEG && regnum == AN_EEE_LPABLE)
        return realtek_paged_read(phydev, 0xa5d, 17);
    return -EOPNOTSUPP;
}

// The EEE advertisement is the one register mapped for writing; the ability and link partner
// registers can only be read through these hooks.
int realtek_generic_write_mmd(phy_device* phydev, int devnum, u16 regnum, u16 val)
{
    if (devnum == MMD_ANEG && regnum == AN_EEE_ADV)
        return realtek_paged_write(phydev, 0xa5d, 16, val);
    return -EOPNOTSUPP;
}

int rtl8125_read_mmd(phy_device* phydev, int devnum, u16 regnum)
{
    int ret = realtek_generic_read_mmd(phydev, devnum, regnum);
    // Only "not mapped" goes on to the additional registers of this chip. A value or a real bus
    // error from the shared part is returned at once.
    if (ret != -EOPNOTSUPP)
        return ret;
    if (devnum == MMD_PCS && regnum == PCS_EEE_ABLE2)
        return realtek_paged_read(phydev, 0xa6e, 22);
    if (devnum == MMD_ANEG && regnum == AN_EEE_ADV2)
        return realtek_paged_read(phydev, 0xa6d, 18);
    if (devnum == MMD_ANEG && regnum == AN_EEE_LPABLE2)
        return realtek_paged_read(phydev, 0xa6d, 16);
    return -EOPNOTSUPP;
}

int rtl8125_write_mmd(phy_device* phydev, int devnum, u16 regnum, u16 val)
{
    // Same scheme as in rtl8125_read_mmd: the shared mapping is tried first, then the second
    // advertisement register.
    int ret = realtek_generic_write_mmd(phydev, devnum, regnum, val);
    if (ret != -EOPNOTSUPP)
        return ret;
    if (devnum == MMD_ANEG && regnum == AN_EEE_ADV2)
        return realtek_paged_write(phydev, 0xa6d, 18, val);
    return -EOPNOTSUPP;
}

int rtl8125_get_features(phy_device* phydev)
{
    int val = phy_read_paged(phydev, REALTEK_ABILITY_PAGE, REALTEK_ABILITY_REG);
    if (val < 0)
        return val;
    // The fast modes can be set first because genphy_read_abilities assigns just the modes it
    // knows from the standard registers and leaves these three bits alone.
    lm_assign(LM_2500T_FULL, phydev->supported, val & REALTEK_ABLE_2500);
    lm_assign(LM_5000T_FULL, phydev->supported, val & REALTEK_ABLE_5000);
    lm_assign(LM_10GT_FULL, phydev->supported, val & REALTEK_ABLE_10000);
    return genphy_read_abilities(phydev);
}

int rtl8125_config_aneg(phy_device* phydev)
{
    int ret = 0;
    if (phydev->autoneg) {
        u16 adv = lm_test(LM_2500T_FULL, phydev->advertising) ? RTL8125_ADV_2500_FULL : 0;
        // Clears or sets the 2.5 Gbit/s bit to follow the advertising mask. A result of 1 means
        // that the bit changed, 0 that it already had the wanted value.
        ret = phy_modify_paged_changed(phydev, RTL8125_ADV_PAGE, RTL8125_ADV_REG, RTL8125_ADV_2500_FULL, adv);
        if (ret < 0)
            return ret;
    }
    // Passing on the change makes the generic code restart negotiation even if the standard
    // registers stay the same; otherwise a new 2.5 Gbit/s setting would not reach the partner.
    // With autoneg off, ret is still 0 and false is passed.
    return __genphy_config_aneg(phydev, ret > 0);
}

int rtl8125_read_status(phy_device* phydev)
{
    // The partner's fast modes are reported in a vendor register, and only negotiation gives them
    // a meaning. In forced mode these partner_adv bits keep their earlier values.
    if (phydev->autoneg) {
        int lpadv = phy_read_paged(phydev, RTL8125_ADV_PAGE, RTL8125_PARTNER_REG);
        if (lpadv < 0)
            return lpadv;
        lm_assign(LM_10GT_FULL, phydev->partner_adv, lpadv & RTL8125_PARTNER_10000_FULL);
        lm_assign(LM_5000T_FULL, phydev->partner_adv, lpadv & RTL8125_PARTNER_5000_FULL);
        lm_assign(LM_2500T_FULL, phydev->partner_adv, lpadv & RTL8125_PARTNER_2500_FULL);
    }
    return genphy_read_status(phydev);
}

// Runs during matching, before phy_bind_probe has set phydev->drv, so the page operations of the
// driver table are not attached yet. That is why register 31 is written directly here and put back
// to 0 by hand.
bool realtek_is_2500_capable(phy_device* phydev)
{
    (void)phy_reg_write(phydev, REALTEK_PAGE_REG, REALTEK_ABILITY_PAGE);
    int val = phy_reg_read(phydev, REALTEK_ABILITY_REG);
    (void)phy_reg_write(phydev, REALTEK_PAGE_REG, 0);
    // A failed read counts as not capable, so such a chip goes to the generic entry.
    return val >= 0 && (val & REALTEK_ABLE_2500);
}

// The complement of rtl8125_match_phy_device: for the shared identifier, the ability bit decides
// which of the two accepts the chip. The identifier is tested first, so PHYs with other
// identifiers never see the page switch.
int realtek_generic_match_phy_device(phy_device* phydev)
{
    return phydev->phy_id == REALTEK_GENERIC_ID && !realtek_is_2500_capable(phydev);
}

int rtl8125_match_phy_device(phy_device* phydev)
{
    return phydev->phy_id == REALTEK_GENERIC_ID && realtek_is_2500_capable(phydev);
}

// Entries without phy_id and id_mask must keep match_device: with both at 0, the masked comparison
// in phy_id_match would accept any PHY. Mask 0xfffffff0 ignores the last four bits, while
// 0xffffffff asks for one exact identifier. Entries without irq_ack and irq_setup are polled. No
// entry names a fixed feature mask, so abilities are read from the chip. The table is not const
// because phy_driver_register writes to each entry.
phy_driver realtek_drivers[] = {
    {
        .phy_id = 0x00008201,
        .name = "RTL8201CP Ethernet",
        .id_mask = 0xffffffff,
    },
    {
        .phy_id = 0x001cc816,
        .name = "RTL8201F Fast Ethernet",
        .id_mask = 0xffffffff,
        .suspend = genphy_suspend,
        .resume = genphy_resume,
        .irq_ack = rtl8201f_ack_interrupt,
        .irq_setup = rtl8201f_config_interrupt,
        .page_read = realtek_page_read,
        .page_write = realtek_page_write,
    },
    {
        .phy_id = 0x001cc880,
        .name = "RTL8208 Fast Ethernet",
        .id_mask = 0xfffffff0,
        .suspend = genphy_suspend,
        .resume = genphy_resume,
        .mmd_read = genphy_read_mmd_unsupported,
        .mmd_write = genphy_write_mmd_unsupported,
        .page_read = realtek_page_read,
        .page_write = realtek_page_write,
    },
    {
        .phy_id = 0x001cc910,
        .name = "RTL8211 Gigabit Ethernet",
        .id_mask = 0xffffffff,
        .setup_aneg = rtl8211_config_aneg,
        .mmd_read = genphy_read_mmd_unsupported,
        .mmd_write = genphy_write_mmd_unsupported,
        .page_read = realtek_page_read,
        .page_write = realtek_page_write,
    },
    {
        .phy_id = 0x001cc912,
        .name = "RTL8211B Gigabit Ethernet",
        .id_mask = 0xffffffff,
        .suspend = rtl8211b_suspend,
        .resume = rtl8211b_resume,
        .irq_ack = realtek_ack_interrupt,
        .irq_setup = rtl8211b_config_interrupt,
        .mmd_read = genphy_read_mmd_unsupported,
        .mmd_write = genphy_write_mmd_unsupported,
        .page_read = realtek_page_read,
        .page_write = realtek_page_write,
    },
    {
        .phy_id = 0x001cc913,
        .name = "RTL8211C Gigabit Ethernet",
        .id_mask = 0xffffffff,
        .init_config = rtl8211c_config_init,
        .mmd_read = genphy_read_mmd_unsupported,
        .mmd_write = genphy_write_mmd_unsupported,
        .page_read = realtek_page_read,
        .page_write = realtek_page_write,
    },
    {
        .phy_id = 0x001cc914,
        .name = "RTL8211DN Gigabit Ethernet",
        .id_mask = 0xffffffff,
        .suspend = genphy_suspend,
        .resume = genphy_resume,
        .irq_ack = realtek_ack_interrupt,
        .irq_setup = rtl8211e_config_interrupt,
        .page_read = realtek_page_read,
        .page_write = realtek_page_write,
    },
    {
        .phy_id = 0x001cc915,
        .name = "RTL8211E Gigabit Ethernet",
        .id_mask = 0xffffffff,
        .init_config = rtl8211e_config_init,
        .suspend = genphy_suspend,
        .resume = genphy_resume,
        .irq_ack = realtek_ack_interrupt,
        .irq_setup = rtl8211e_config_interrupt,
        .page_read = realtek_page_read,
        .page_write = realtek_page_write,
    },
    {
        .phy_id = 0x001cc916,
        .name = "RTL8211F Gigabit Ethernet",
        .id_mask = 0xffffffff,
        .init_config = rtl8211f_config_init,
        .suspend = genphy_suspend,
        .resume = genphy_resume,
        .irq_ack = rtl8211f_ack_interrupt,
        .irq_setup = rtl8211f_config_interrupt,
        .page_read = realtek_page_read,
        .page_write = realtek_page_write,
    },
    {
        .name = "Generic FE-GE Realtek PHY",
        .suspend = genphy_suspend,
        .resume = genphy_resume,
        .match_device = realtek_generic_match_phy_device,
        .mmd_read = realtek_generic_read_mmd,
        .mmd_write = realtek_generic_write_mmd,
        .page_read = realtek_page_read,
        .page_write = realtek_page_write,
    },
    {
        .name = "RTL8125 2.5Gbps internal",
        .get_features = rtl8125_get_features,
        .suspend = genphy_suspend,
        .resume = genphy_resume,
        .setup_aneg = rtl8125_config_aneg,
        .update_status = rtl8125_read_status,
        .match_device = rtl8125_match_phy_device,
        .mmd_read = rtl8125_read_mmd,
        .mmd_write = rtl8125_write_mmd,
        .page_read = realtek_page_read,
        .page_write = realtek_page_write,
    },
    {
        .phy_id = 0x001cc961,
        .name = "RTL8366RB Gigabit Ethernet",
        .id_mask = 0xffffffff,
        .init_config = rtl8366rb_config_init,
        .suspend = genphy_suspend,
        .resume = genphy_resume,
        .irq_ack = realtek_interrupt_nop,
        .irq_setup = realtek_interrupt_nop,
    },
};

}  // namespace

// Registers the whole table or nothing, as phy_drivers_register rolls back on an error. The count
// follows from the array, so a new entry needs no change here.
int realtek_phy_drivers_init()
{
    return phy_drivers_register(realtek_drivers, sizeof(realtek_drivers) / sizeof(realtek_drivers[0]), nullptr);
}

}  // namespace varnu
