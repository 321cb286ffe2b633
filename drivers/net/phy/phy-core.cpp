// PHY core routines: the table of link modes by speed and duplex with its lookups, the texts
// for speeds and duplex modes, resolution of the negotiated link, read-modify-write with
// change detection, vendor register pages, and Clause-45 MMD access, native or indirect
// through Clause-22 registers 13 and 14.
//
// Every function without leading underscores holds the bus lock once for its whole
// sequence, so a multi-step access cannot interleave with another user of the bus; the
// page select/restore pair holds it from select to restore.
#include <varnu/errno.h>
#include <varnu/mdio.h>
#include <varnu/phy.h>

namespace varnu {

namespace {

constexpr phy_speed_entry S(u32 speed, u8 duplex, u8 bit) { return {speed, duplex, bit}; }
constexpr u8 F = PHY_DUPLEX_FULL;
constexpr u8 H = PHY_DUPLEX_HALF;

// Fastest first; at one speed the preferred mode first (1000BASE-T half still ranks above
// the other gigabit modes, which the resolution of a negotiated link relies on).
constexpr phy_speed_entry settings[] = {
    S(200000, F, 66), S(200000, F, 62), S(200000, F, 64), S(200000, F, 65), S(200000, F, 63),
    S(100000, F, 38), S(100000, F, 36), S(100000, F, 39), S(100000, F, 37), S(100000, F, 59),
    S(100000, F, 57), S(100000, F, 60), S(100000, F, 61), S(100000, F, 58),
    S(56000, F, 28),  S(56000, F, 27),  S(56000, F, 30),  S(56000, F, 29),
    S(50000, F, 34),  S(50000, F, 35),  S(50000, F, 40),  S(50000, F, 54),  S(50000, F, 52),
    S(50000, F, 55),  S(50000, F, 56),  S(50000, F, 53),
    S(40000, F, 24),  S(40000, F, 23),  S(40000, F, 26),  S(40000, F, 25),
    S(25000, F, 31),  S(25000, F, 32),  S(25000, F, 33),
    S(20000, F, 22),  S(20000, F, 21),
    S(10000, F, 42),  S(10000, F, 46),  S(10000, F, 19),  S(10000, F, 18),  S(10000, F, 44),
    S(10000, F, 45),  S(10000, F, 20),  S(10000, F, 43),  S(10000, F, 12),
    S(5000, F, 48),
    S(2500, F, 47),   S(2500, F, 15),
    S(1000, F, 5),    S(1000, H, 4),    S(1000, F, 68),   S(1000, F, 41),   S(1000, F, 17),
    S(100, F, 3),     S(100, F, 67),    S(100, H, 2),
    S(10, F, 1),      S(10, H, 0),
};
// Adding or removing a row has to be matched here, which catches a row lost by accident at compile
// time.
static_assert(sizeof(settings) / sizeof(settings[0]) == 57);

// Compares neighbours only, and equal speeds pass. The order of modes within one speed is not
// checked and has to be kept by hand.
consteval bool settings_ordered()
{
    for (size_t i = 1; i < sizeof(settings) / sizeof(settings[0]); i++) {
        if (settings[i].speed > settings[i - 1].speed)
            return false;
    }
    return true;
}
static_assert(settings_ordered(), "the lookups and the maximum-speed trim rely on fastest first");

constexpr size_t settings_count = sizeof(settings) / sizeof(settings[0]);

}  // namespace

// Looks for a mode within mask. With exact set, speed and duplex must both fit or the result is
// null; otherwise the nearest slower mode is taken, and null means that mask holds no mode of the
// table.
const phy_speed_entry* phy_lookup_setting(int speed, int duplex, const u32* mask, bool exact)
{
    const phy_speed_entry* match = nullptr;
    const phy_speed_entry* last = nullptr;
    for (const phy_speed_entry& p : settings) {
        if (!lm_test(p.bit, mask))
            continue;
        last = &p;
        if (int(p.speed) == speed && p.duplex == duplex)
            return &p;
        // The first mode at or below the wanted speed is remembered whatever its duplex, while the
        // walk goes on through that speed for an exact hit. With 5000, 1000 and 100 full in mask,
        // asking for 2500 full skips 5000, keeps 1000 and stops.
        if (!exact) {
            if (!match && int(p.speed) <= speed)
                match = &p;
            if (int(p.speed) < speed)
                break;
        }
    }
    // All modes in mask are faster than asked, so the slowest one is used: asking for 10 with 1000
    // and 100 full set gives 100 full.
    if (!match && !exact)
        match = last;
    return match;
}

const phy_speed_entry* phy_lowest_common_full(const phy_device* phydev)
{
    link_mode_mask common;
    lm_and(common, phydev->partner_adv, phydev->advertising);
    // Walks the table backwards, slowest first, and passes over half duplex: with 1000 full, 100
    // full and 100 half in common it returns 100 full. No common full-duplex mode gives null.
    for (size_t i = settings_count; i-- > 0;)
        if (settings[i].duplex == PHY_DUPLEX_FULL && lm_test(settings[i].bit, common))
            return &settings[i];
    return nullptr;
}

void phy_clear_modes_above(u32* mask, int speed)
{
    for (const phy_speed_entry& p : settings) {
        // Relies on the fastest-first order: the first row at or below the limit ends the work,
        // and modes at the limit itself are kept.
        if (int(p.speed) <= speed)
            break;
        lm_clear(p.bit, mask);
    }
}

// Replaces the advertised modes by the supported ones, so an earlier narrower choice is lost. The
// two pause bits are saved and put back because they are chosen apart from the speeds.
void phy_advertise_supported(phy_device* phydev)
{
    bool pause = lm_test(LM_PAUSE, phydev->advertising);
    bool asym = lm_test(LM_ASYM_PAUSE, phydev->advertising);
    lm_copy(phydev->advertising, phydev->supported);
    lm_assign(LM_PAUSE, phydev->advertising, pause);
    lm_assign(LM_ASYM_PAUSE, phydev->advertising, asym);
}

int phy_set_max_speed(phy_device* phydev, u32 max_speed)
{
    // A limit at or above the fastest row removes nothing. A limit of 1000 clears the rows from
    // 200000 down to 2500 from supported itself, so raising the limit later does not bring them
    // back.
    if (max_speed < settings[0].speed) {
        for (const phy_speed_entry& p : settings) {
            if (p.speed <= max_speed)
                break;
            lm_clear(p.bit, phydev->supported);
        }
    }
    phy_advertise_supported(phydev);
    return 0;
}

const char* phy_speed_to_str(int speed)
{
    switch (speed) {
    case 10: return "10Mbps";
    case 100: return "100Mbps";
    case 1000: return "1Gbps";
    case 2500: return "2.5Gbps";
    case 5000: return "5Gbps";
    case 10000: return "10Gbps";
    // Has a text although no row of the settings table uses this speed.
    case 14000: return "14Gbps";
    case 20000: return "20Gbps";
    case 25000: return "25Gbps";
    case 40000: return "40Gbps";
    case 50000: return "50Gbps";
    case 56000: return "56Gbps";
    case 100000: return "100Gbps";
    case 200000: return "200Gbps";
    case PHY_SPEED_UNKNOWN: return "Unknown";
    default: return "Unsupported (update phy-core)";
    }
}

const char* phy_duplex_to_str(unsigned duplex)
{
    switch (duplex) {
    case PHY_DUPLEX_HALF: return "Half";
    case PHY_DUPLEX_FULL: return "Full";
    case PHY_DUPLEX_UNKNOWN: return "Unknown";
    default: return "Unsupported (update phy-core)";
    }
}

void phy_resolve_aneg_pause(phy_device* phydev)
{
    // Pause frames belong to full duplex only; otherwise both fields keep the value the caller
    // left in them.
    if (phydev->duplex != PHY_DUPLEX_FULL)
        return;
    phydev->pause = lm_test(LM_PAUSE, phydev->partner_adv);
    phydev->asym_pause = lm_test(LM_ASYM_PAUSE, phydev->partner_adv);
}

void phy_resolve_aneg_linkmode(phy_device* phydev)
{
    link_mode_mask common;
    lm_and(common, phydev->partner_adv, phydev->advertising);
    // The first common row wins, so the table order is the priority. Without one, speed and duplex
    // stay unchanged, and a caller that wants them unknown sets that beforehand.
    for (const phy_speed_entry& p : settings) {
        if (lm_test(p.bit, common)) {
            phydev->speed = int(p.speed);
            phydev->duplex = p.duplex;
            break;
        }
    }
    phy_resolve_aneg_pause(phydev);
}

// ---- read-modify-write ----

int __phy_modify_changed(phy_device* phydev, u32 regnum, u16 mask, u16 set)
{
    // The caller holds the bus lock across the read and the write. Returns 1 when the register was
    // written, 0 when it already had the value, or a negative error.
    int ret = __phy_reg_read(phydev, regnum);
    if (ret < 0)
        return ret;
    u16 old = u16(ret);
    // Bits of set outside mask are set as well. For example, old 0x1140 with mask 0x0140 and set
    // 0x0100 gives 0x1100, which differs and is written.
    u16 val = u16((old & ~mask) | set);
    if (val == old)
        return 0;
    ret = __phy_reg_write(phydev, regnum, val);
    return ret < 0 ? ret : 1;
}

int __phy_modify(phy_device* phydev, u32 regnum, u16 mask, u16 set)
{
    int ret = __phy_modify_changed(phydev, regnum, mask, set);
    // Folds "changed" into 0 for callers that test for nonzero as an error.
    return ret < 0 ? ret : 0;
}

int phy_modify_changed(phy_device* phydev, u32 regnum, u16 mask, u16 set)
{
    mutex_guard g(&phydev->mdio.bus->mdio_lock);
    return __phy_modify_changed(phydev, regnum, mask, set);
}

int phy_modify(phy_device* phydev, u32 regnum, u16 mask, u16 set)
{
    mutex_guard g(&phydev->mdio.bus->mdio_lock);
    return __phy_modify(phydev, regnum, mask, set);
}

// ---- pages ----
//
// Only PHYs whose drivers have both page operations use these.

int phy_save_page(phy_device* phydev)
{
    // The lock is still held on return, even when page_read fails; phy_restore_page releases it.
    phy_bus_lock(phydev);
    return phydev->drv->page_read(phydev);
}

// Returns the page to go back to, or a negative error. In both cases the lock is held, so the
// caller must skip the access on error but still call phy_restore_page.
int phy_select_page(phy_device* phydev, int page)
{
    int oldpage = phy_save_page(phydev);
    if (oldpage < 0)
        return oldpage;
    // Saves a bus write when the page is already selected.
    if (oldpage != page) {
        int ret = phydev->drv->page_write(phydev, page);
        if (ret < 0)
            return ret;
    }
    return oldpage;
}

// Ends what phy_select_page or phy_save_page began. ret is the outcome of the access in between,
// and a nonnegative one, such as a value read, is passed through if the page write succeeds.
int phy_restore_page(phy_device* phydev, int oldpage, int ret)
{
    if (oldpage >= 0) {
        int r = phydev->drv->page_write(phydev, oldpage);
        // The first error is the one the caller sees.
        if (ret >= 0 && r < 0)
            ret = r;
    } else {
        // The selection failed, so no access took place; its error replaces ret and no page is
        // written back.
        ret = oldpage;
    }
    phy_bus_unlock(phydev);
    return ret;
}

int phy_read_paged(phy_device* phydev, int page, u32 regnum)
{
    int ret = 0;
    int oldpage = phy_select_page(phydev, page);
    // The access uses the unlocked form because the lock has been held since the page was
    // selected; phy_reg calls that lock for themselves would deadlock.
    if (oldpage >= 0)
        ret = __phy_reg_read(phydev, regnum);
    return phy_restore_page(phydev, oldpage, ret);
}

int phy_write_paged(phy_device* phydev, int page, u32 regnum, u16 val)
{
    int ret = 0;
    int oldpage = phy_select_page(phydev, page);
    if (oldpage >= 0)
        ret = __phy_reg_write(phydev, regnum, val);
    return phy_restore_page(phydev, oldpage, ret);
}

// Returns 1, 0 or a negative error like __phy_modify_changed, with the read, the write and both
// page switches under one hold of the lock.
int phy_modify_paged_changed(phy_device* phydev, int page, u32 regnum, u16 mask, u16 set)
{
    int ret = 0;
    int oldpage = phy_select_page(phydev, page);
    if (oldpage >= 0)
        ret = __phy_modify_changed(phydev, regnum, mask, set);
    return phy_restore_page(phydev, oldpage, ret);
}

int phy_modify_paged(phy_device* phydev, int page, u32 regnum, u16 mask, u16 set)
{
    int ret = phy_modify_paged_changed(phydev, page, regnum, mask, set);
    return ret < 0 ? ret : 0;
}

// ---- MMD access ----

namespace {

// Selects the MMD register through registers 13 and 14 and leaves 14 as its data port.
void mmd_indirect_select(mii_bus* bus, int phy_addr, int devad, u16 regnum)
{
    (void)__mdiobus_write(bus, phy_addr, C22_MMD_ACCESS, u16(devad));
    (void)__mdiobus_write(bus, phy_addr, C22_MMD_DATA, regnum);
    (void)__mdiobus_write(bus, phy_addr, C22_MMD_ACCESS, u16(devad | C22_MMD_FN_DATA));
}

}  // namespace

int __phy_read_mmd(phy_device* phydev, int devad, u32 regnum)
{
    if (regnum > 0xffff || devad > 32 || devad < 0)
        return -EINVAL;
    // A driver's own access method takes precedence over both standard ways. drv is tested first
    // because a PHY may have no driver yet.
    if (phydev->drv && phydev->drv->mmd_read)
        return phydev->drv->mmd_read(phydev, devad, u16(regnum));
    mii_bus* bus = phydev->mdio.bus;
    int addr = phydev->mdio.addr;
    // A Clause-45 PHY takes device and register in one transaction, packed into the register
    // number.
    if (phydev->clause45)
        return __mdiobus_read(bus, addr, c45_regnum(u32(devad), regnum));
    // Takes four transactions in all, three to select and one for the data. The lock must be held
    // throughout, because another user of registers 13 and 14 would redirect the data port.
    mmd_indirect_select(bus, addr, devad, u16(regnum));
    return __mdiobus_read(bus, addr, C22_MMD_DATA);
}

int phy_read_mmd(phy_device* phydev, int devad, u32 regnum)
{
    // Holding the lock here is what keeps the indirect sequence whole; a caller that already has
    // it uses __phy_read_mmd.
    mutex_guard g(&phydev->mdio.bus->mdio_lock);
    return __phy_read_mmd(phydev, devad, regnum);
}

int __phy_write_mmd(phy_device* phydev, int devad, u32 regnum, u16 val)
{
    if (regnum > 0xffff || devad > 32 || devad < 0)
        return -EINVAL;
    // Tested apart from mmd_read, so a driver may supply just one of the two methods.
    if (phydev->drv && phydev->drv->mmd_write)
        return phydev->drv->mmd_write(phydev, devad, u16(regnum), val);
    mii_bus* bus = phydev->mdio.bus;
    int addr = phydev->mdio.addr;
    if (phydev->clause45)
        return __mdiobus_write(bus, addr, c45_regnum(u32(devad), regnum), val);
    mmd_indirect_select(bus, addr, devad, u16(regnum));
    (void)__mdiobus_write(bus, addr, C22_MMD_DATA, val);
    return 0;
}

int phy_write_mmd(phy_device* phydev, int devad, u32 regnum, u16 val)
{
    mutex_guard g(&phydev->mdio.bus->mdio_lock);
    return __phy_write_mmd(phydev, devad, regnum, val);
}

int __phy_modify_mmd_changed(phy_device* phydev, int devad, u32 regnum, u16 mask, u16 set)
{
    // The same contract as __phy_modify_changed: 1 for written, 0 for already equal, negative for
    // an error. On an indirect PHY the write selects the register anew.
    int ret = __phy_read_mmd(phydev, devad, regnum);
    if (ret < 0)
        return ret;
    u16 old = u16(ret);
    u16 val = u16((old & ~mask) | set);
    if (val == old)
        return 0;
    ret = __phy_write_mmd(phydev, devad, regnum, val);
    return ret < 0 ? ret : 1;
}

int phy_modify_mmd_changed(phy_device* phydev, int devad, u32 regnum, u16 mask, u16 set)
{
    // One hold covers the read and the write, so no other bus user can change the register between
    // them.
    mutex_guard g(&phydev->mdio.bus->mdio_lock);
    return __phy_modify_mmd_changed(phydev, devad, regnum, mask, set);
}

int __phy_modify_mmd(phy_device* phydev, int devad, u32 regnum, u16 mask, u16 set)
{
    int ret = __phy_modify_mmd_changed(phydev, devad, regnum, mask, set);
    return ret < 0 ? ret : 0;
}

int phy_modify_mmd(phy_device* phydev, int devad, u32 regnum, u16 mask, u16 set)
{
    mutex_guard g(&phydev->mdio.bus->mdio_lock);
    return __phy_modify_mmd(phydev, devad, regnum, mask, set);
}

}  // namespace varnu
