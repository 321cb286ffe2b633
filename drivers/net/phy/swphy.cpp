// The software register emulation: Clause-22 register contents synthesised from a speed,
// duplex and pause description, for PHYs that have no registers of their own.
#include <varnu/errno.h>
#include <varnu/phy_fixed.h>
#include <varnu/printk.h>

namespace varnu {

namespace {

// What each speed and each duplex contributes to the registers; a register's contents are
// the AND of the two.
struct swphy_masks {
    u16 status;
    u16 partner;
    u16 gbit_partner;  // 1000BASE-T status (10)
    u16 ext_status;
};

constexpr swphy_masks speed_masks[] = {
    {0x0000, 0x0060, 0x0000, 0x0000},  // 10
    {0x6000, 0x0180, 0x0000, 0x0000},  // 100
    {0x0100, 0x0000, 0x0c00, 0x3000},  // 1000
};

constexpr swphy_masks duplex_masks[] = {
    {0x2100, 0x00a0, 0x0400, 0x1000},  // half
    {0x4100, 0x0140, 0x0800, 0x2000},  // full
};

constexpr u16 SW_CTRL_ANEG_ENABLE = 0x1000;
constexpr u16 SW_ST_ANEG_ABLE = 0x0008;
constexpr u16 SW_ST_LINK_ANEG_DONE = 0x0024;
constexpr u16 SW_LPA_PAUSE = 0x0400;
constexpr u16 SW_LPA_ASYM_PAUSE = 0x0800;

int speed_index(int speed)
{
    switch (speed) {
    case 10:
        return 0;
    case 100:
        return 1;
    case 1000:
        return 2;
    default:
        return -1;
    }
}

}  // namespace

int swphy_validate_state(const fixed_phy_status* state)
{
    if (state->link && speed_index(state->speed) < 0) {
        pr_warn("swphy: unknown speed\n");
        return -EINVAL;
    }
    return 0;
}

int swphy_read_reg(int reg, const fixed_phy_status* state)
{
    if (reg < 0 || reg > 29)
        return -1;
    int si = speed_index(state->speed);
    if (si < 0) {
        pr_warn("swphy: unknown speed %d\n", state->speed);
        return 0;
    }
    const swphy_masks& sp = speed_masks[si];
    const swphy_masks& dp = duplex_masks[state->duplex ? 1 : 0];

    u16 status = u16(SW_ST_ANEG_ABLE | (sp.status & dp.status));
    u16 ext_status = u16(sp.ext_status & dp.ext_status);
    u16 partner = 0;
    u16 gbit_partner = 0;
    if (state->link) {
        status |= SW_ST_LINK_ANEG_DONE;
        partner = u16(sp.partner & dp.partner);
        if (state->pause)
            partner |= SW_LPA_PAUSE;
        if (state->asym_pause)
            partner |= SW_LPA_ASYM_PAUSE;
        gbit_partner = u16(sp.gbit_partner & dp.gbit_partner);
    }

    switch (reg) {
    case 0:
        return SW_CTRL_ANEG_ENABLE;
    case 1:
        return status;
    case 2:
    case 3:
        return 0;  // identifier 0: no vendor driver claims a fixed PHY
    case 5:
        return partner;
    case 10:
        return gbit_partner;
    case 15:
        return ext_status;
    case 13:
    case 14:
        return -1;  // no indirect MMD access
    default:
        return 0xffff;
    }
}

}  // namespace varnu
