// Link settings: the current record with 69-bit link-mode masks, the legacy record whose
// masks are single 32-bit words, and the user form of the current record, whose mask size is
// agreed on in a handshake (a request with the wrong word count is answered with the right one,
// negated).
#include <varnu/errno.h>
#include <varnu/ethtool.h>
#include <varnu/netdevice.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

namespace varnu {

// Carries link settings between user space and a driver's query and apply operations. Reads in
// both record forms go through __ethtool_get_link_ksettings; the result then leaves either folded
// into the legacy record or with its masks trimmed. Writes copy the user's record into kernel
// memory, bring it to three-word masks, check it and hand it to the driver. The command handlers
// and the shared query expect the RTNL lock to be held.
static_assert(sizeof(ethtool_legacy_settings_rec) == 44);

namespace {

// The bits of the last mask word that name link modes.
constexpr u32 LAST_WORD_MASK = (1u << (ETHTOOL_LINK_MODE_BITS - 64)) - 1;

// Keeps 5 bits of the third word (69 - 64 = 5, mask 0x1f), so a source word of 0xff becomes 0x1f.
// Stray bits are dropped this way both on the way in and on the way out.
void clean_mask(u32* dst, const u32* src)
{
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2] & LAST_WORD_MASK;
}

}  // namespace

void ethtool_convert_legacy_u32_to_link_mode(u32* mask, u32 legacy)
{
    mask[0] = legacy;
    mask[1] = 0;
    mask[2] = 0;
}

// The low word is stored whatever the answer; false means that a mode above bit 31 was lost. Mode
// 40 is bit 8 of mask[1] and gives false, while a stray bit above 68 does not count.
bool ethtool_convert_link_mode_to_legacy_u32(u32* legacy, const u32* mask)
{
    *legacy = mask[0];
    return !mask[1] && !(mask[2] & LAST_WORD_MASK);
}

// Narrows dst in place to the modes both records name; its base fields and partner_advertising
// stay as they were.
void ethtool_intersect_link_masks(ethtool_link_settings_record* dst, const ethtool_link_settings_record* src)
{
    for (unsigned i = 0; i < ETHTOOL_LINK_MODE_WORDS; i++) {
        dst->supported[i] &= src->supported[i];
        dst->advertising[i] &= src->advertising[i];
    }
}

int __ethtool_get_link_ksettings(net_device* dev, ethtool_link_settings_record* ls)
{
    ASSERT_RTNL();
    if (!dev->ethtool_ops || !dev->ethtool_ops->query_link_settings)
        return -EOPNOTSUPP;
    // Fields the driver leaves alone must read as zero: the callers here pass uninitialised stack
    // records whose content goes on to user space.
    memset(ls, 0, sizeof(*ls));
    return dev->ethtool_ops->query_link_settings(dev, ls);
}

int ethtool_link_settings_to_user(void __user* to, const ethtool_link_settings_record* ls)
{
    ethtool_link_settings_record out;
    out.base = ls->base;
    clean_mask(out.supported, ls->supported);
    clean_mask(out.advertising, ls->advertising);
    clean_mask(out.partner_advertising, ls->partner_advertising);
    return user_copy_out(to, &out, sizeof(out)) ? -EFAULT : 0;
}

// Reads into a local record first, so *ls is untouched on -EFAULT. Unknown mode bits are dropped
// without an error, but base is taken as given: checking mask_words is left to the caller.
int ethtool_link_settings_from_user(ethtool_link_settings_record* ls, const void __user* from)
{
    ethtool_link_settings_record in;
    if (user_copy_in(&in, from, sizeof(in)))
        return -EFAULT;
    ls->base = in.base;
    clean_mask(ls->supported, in.supported);
    clean_mask(ls->advertising, in.advertising);
    clean_mask(ls->partner_advertising, in.partner_advertising);
    return 0;
}

int ethtool_get_legacy_settings(net_device* dev, void __user* useraddr)
{
    ASSERT_RTNL();
    ethtool_link_settings_record ls;
    int err = __ethtool_get_link_ksettings(dev, &ls);
    if (err < 0)
        return err;
    ethtool_legacy_settings_rec legacy = {};
    legacy.cmd = ETHTOOL_GET_LEGACY_SETTINGS;
    // Modes beyond the first word do not fit the legacy record and are left out.
    (void)ethtool_convert_link_mode_to_legacy_u32(&legacy.supported, ls.supported);
    (void)ethtool_convert_link_mode_to_legacy_u32(&legacy.advertising, ls.advertising);
    (void)ethtool_convert_link_mode_to_legacy_u32(&legacy.partner_advertising, ls.partner_advertising);
    // The speed is split over two 16-bit fields: 100000 is 0x186a0, stored as speed 0x86a0 and
    // speed_high 1.
    legacy.speed = u16(ls.base.speed);
    legacy.speed_high = u16(ls.base.speed >> 16);
    legacy.duplex = ls.base.duplex;
    legacy.port = ls.base.port;
    legacy.phy_addr = ls.base.phy_addr;
    legacy.transceiver = ls.base.transceiver;
    legacy.autoneg = ls.base.autoneg;
    legacy.mdio_kinds = ls.base.mdio_kinds;
    legacy.mdix_state = ls.base.mdix_state;
    legacy.mdix_control = ls.base.mdix_control;
    return user_copy_out(useraddr, &legacy, sizeof(legacy)) ? -EFAULT : 0;
}

int ethtool_set_legacy_settings(net_device* dev, void __user* useraddr)
{
    ASSERT_RTNL();
    ethtool_legacy_settings_rec legacy;
    if (user_copy_in(&legacy, useraddr, sizeof(legacy)))
        return -EFAULT;
    if (!dev->ethtool_ops || !dev->ethtool_ops->apply_link_settings)
        return -EOPNOTSUPP;
    // Modes from 32 up have no place in the legacy record, so the driver sees them cleared;
    // transceiver is not taken over and stays 0.
    ethtool_link_settings_record ls = {};
    ethtool_convert_legacy_u32_to_link_mode(ls.supported, legacy.supported);
    ethtool_convert_legacy_u32_to_link_mode(ls.advertising, legacy.advertising);
    ethtool_convert_legacy_u32_to_link_mode(ls.partner_advertising, legacy.partner_advertising);
    // Widened before the shift: a u16 would be promoted to a signed int, which a high half of
    // 0x8000 or more would overflow.
    ls.base.speed = u32(legacy.speed_high) << 16 | legacy.speed;
    ls.base.duplex = legacy.duplex;
    ls.base.port = legacy.port;
    ls.base.phy_addr = legacy.phy_addr;
    ls.base.autoneg = legacy.autoneg;
    ls.base.mdio_kinds = legacy.mdio_kinds;
    ls.base.mdix_state = legacy.mdix_state;
    ls.base.mdix_control = legacy.mdix_control;
    ls.base.mask_words = ETHTOOL_LINK_MODE_WORDS;
    if (legacy.obsolete_tx_packets || legacy.obsolete_rx_packets)
        return -EINVAL;
    return dev->ethtool_ops->apply_link_settings(dev, &ls);
}

int ethtool_get_link_settings_cmd(net_device* dev, void __user* useraddr)
{
    ASSERT_RTNL();
    if (!dev->ethtool_ops || !dev->ethtool_ops->query_link_settings)
        return -EOPNOTSUPP;
    ethtool_link_settings_head head;
    if (user_copy_in(&head, useraddr, sizeof(head)))
        return -EFAULT;
    // A first request with 0 words gets -3 and the return value 0; only the head is written and
    // the driver is not asked. Repeating it with 3 gets the record.
    if (head.mask_words != ETHTOOL_LINK_MODE_WORDS) {
        // The handshake: tell user space how many words a mask has here.
        ethtool_link_settings_head answer = {};
        answer.cmd = ETHTOOL_GET_LINK_SETTINGS;
        answer.mask_words = -ETHTOOL_LINK_MODE_WORDS;
        return user_copy_out(useraddr, &answer, sizeof(answer)) ? -EFAULT : 0;
    }
    ethtool_link_settings_record ls;
    int err = __ethtool_get_link_ksettings(dev, &ls);
    if (err < 0)
        return err;
    // Filled in after the query, which zeroes the whole record.
    ls.base.cmd = ETHTOOL_GET_LINK_SETTINGS;
    ls.base.mask_words = ETHTOOL_LINK_MODE_WORDS;
    return ethtool_link_settings_to_user(useraddr, &ls);
}

int ethtool_set_link_settings_cmd(net_device* dev, void __user* useraddr)
{
    ASSERT_RTNL();
    if (!dev->ethtool_ops || !dev->ethtool_ops->apply_link_settings)
        return -EOPNOTSUPP;
    ethtool_link_settings_head head;
    if (user_copy_in(&head, useraddr, sizeof(head)))
        return -EFAULT;
    // No handshake in this direction: a wrong count is simply refused.
    if (head.mask_words != ETHTOOL_LINK_MODE_WORDS)
        return -EINVAL;
    ethtool_link_settings_record ls;
    int err = ethtool_link_settings_from_user(&ls, useraddr);
    if (err)
        return err;
    // User memory may have changed between the two reads.
    if (ls.base.mask_words != ETHTOOL_LINK_MODE_WORDS)
        return -EINVAL;
    return dev->ethtool_ops->apply_link_settings(dev, &ls);
}

}  // namespace varnu
