// The device-settings interface's shared tables and helpers: the names of the feature bits,
// hash functions and tunables, the string-set counts, and the operations drivers install
// when they have nothing better.
#include <varnu/errno.h>
#include <varnu/ethtool.h>
#include <varnu/netdevice.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

#include "ethtool_internal.h"

namespace varnu {

// Packs each name list into one string of zero-terminated names, where a name's place is its
// number, and walks or unpacks those lists for callers. An empty name holds the place of a number
// without a name, such as feature bit 2, so later names keep their positions. The counts in the
// static assertions, in ethtool_count_string_set and in get_strings must change together with the
// lists.
constexpr char ethtool_feature_names[] =
    "tx-scatter-gather\0"
    "tx-checksum-ipv4\0"
    "\0"
    "tx-checksum-ip-generic\0"
    "tx-checksum-ipv6\0"
    "highdma\0"
    "tx-scatter-gather-fraglist\0"
    "tx-vlan-hw-insert\0"
    "rx-vlan-hw-parse\0"
    "rx-vlan-filter\0"
    "vlan-challenged\0"
    "tx-generic-segmentation\0"
    "tx-lockless\0"
    "netns-local\0"
    "rx-gro\0"
    "rx-lro\0"
    "tx-tcp-segmentation\0"
    "tx-gso-robust\0"
    "tx-tcp-ecn-segmentation\0"
    "tx-tcp-mangleid-segmentation\0"
    "tx-tcp6-segmentation\0"
    "tx-fcoe-segmentation\0"
    "tx-gre-segmentation\0"
    "tx-gre-csum-segmentation\0"
    "tx-ipxip4-segmentation\0"
    "tx-ipxip6-segmentation\0"
    "tx-udp_tnl-segmentation\0"
    "tx-udp_tnl-csum-segmentation\0"
    "tx-gso-partial\0"
    "\0"
    "tx-sctp-segmentation\0"
    "tx-esp-segmentation\0"
    "\0"
    "tx-udp-segmentation\0"
    "tx-checksum-fcoe-crc\0"
    "tx-checksum-sctp\0"
    "fcoe-mtu\0"
    "rx-ntuple-filter\0"
    "rx-hashing\0"
    "rx-checksum\0"
    "tx-nocache-copy\0"
    "loopback\0"
    "rx-fcs\0"
    "rx-all\0"
    "tx-vlan-stag-hw-insert\0"
    "rx-vlan-stag-hw-parse\0"
    "rx-vlan-stag-filter\0"
    "l2-fwd-offload\0"
    "hw-tc-offload\0"
    "esp-hw-offload\0"
    "esp-tx-csum-hw-offload\0"
    "rx-udp_tunnel-port-offload\0"
    "tls-hw-tx-offload\0"
    "tls-hw-rx-offload\0"
    "rx-gro-hw\0"
    "tls-hw-record\0";
// A name's position must equal its bit number. The count catches a missing or extra entry, but not
// two entries in the wrong order.
static_assert(DEV_FEAT_COUNT == 56 && packed_names_count(ethtool_feature_names, sizeof(ethtool_feature_names)) == 56);
// ethtool_put_packed_names subtracts the name length from the slot size, so a name longer than a
// slot would wrap that length and overrun the buffer.
static_assert(packed_names_fit(ethtool_feature_names, sizeof(ethtool_feature_names)));

constexpr char ethtool_rss_hash_names[] = "toeplitz\0" "xor\0" "crc32\0";
constexpr char ethtool_tunable_names[] = "Unspec\0" "rx-copybreak\0" "tx-copybreak\0" "pfc-prevention-tout\0";
constexpr char ethtool_phy_tunable_names[] =
    "Unspec\0" "phy-downshift\0" "phy-fast-link-down\0" "phy-energy-detect-power-down\0";
static_assert(packed_names_count(ethtool_rss_hash_names, sizeof(ethtool_rss_hash_names)) == 3);
static_assert(packed_names_count(ethtool_tunable_names, sizeof(ethtool_tunable_names)) == 4);
static_assert(packed_names_count(ethtool_phy_tunable_names, sizeof(ethtool_phy_tunable_names)) == 4);
static_assert(packed_names_fit(ethtool_phy_tunable_names, sizeof(ethtool_phy_tunable_names)));

// The index must be below the list's count, because nothing here stops at the end. For index 3 in
// the feature list the walk skips 18, 17 and 1 bytes and returns offset 36,
// tx-checksum-ip-generic.
const char* ethtool_packed_name(const char* names, unsigned index)
{
    for (; index; index--)
        names += strlen(names) + 1;
    return names;
}

// Spreads the packed names over zero-filled slots of ETHTOOL_STRING_LEN bytes, so buf needs count
// times that size. The returned pointer is just past the last slot.
u8* ethtool_put_packed_names(u8* buf, const char* names, unsigned count)
{
    for (; count; count--, buf += ETHTOOL_STRING_LEN) {
        size_t len = strlen(names);
        memcpy(buf, names, len);
        memset(buf + len, 0, ETHTOOL_STRING_LEN - len);
        names += len + 1;
    }
    return buf;
}

// A bit past the list and a bit with an empty name both give nullptr, so a caller must check for
// it.
const char* netdev_feature_name(unsigned bit)
{
    if (bit >= DEV_FEAT_COUNT)
        return nullptr;
    const char* name = ethtool_packed_name(ethtool_feature_names, bit);
    return *name ? name : nullptr;
}

u32 ethtool_op_get_link(net_device* dev)
{
    return netdev_has_carrier(dev) ? 1 : 0;
}

int ethtool_op_get_ts_info(net_device* dev, ethtool_ts_info_rec* ts)
{
    ts->capabilities = ETHTOOL_TS_SOFTWARE_TX | ETHTOOL_TS_SOFTWARE_RX | ETHTOOL_TS_SOFTWARE_REPORT;
    ts->clock_index = -1;
    return 0;
}

// Devices here have no PHY of their own (no PHY layer is attached to a device record), so the
// PHY statistics and tunables are the driver's or none.
int ethtool_count_string_set(net_device* dev, int set)
{
    // These sets are the kernel's own lists, so they are counted without asking the driver.
    switch (set) {
    case ETHTOOL_SS_FEATURES:
        return int(DEV_FEAT_COUNT);
    case ETHTOOL_SS_RSS_HASH_FUNCS:
        return 3;
    case ETHTOOL_SS_TUNABLES:
    case ETHTOOL_SS_PHY_TUNABLES:
        return 4;
    }
    const ethtool_device_ops* ops = dev->ethtool_ops;
    // Both operations are required even for a count, since get_strings calls fill_string_set after
    // this succeeds without testing it again.
    if (ops && ops->count_string_set && ops->fill_string_set)
        return ops->count_string_set(dev, set);
    return -EOPNOTSUPP;
}

namespace ethtool_impl {

int copy_in(void* to, const void __user* from, size_t n)
{
    return user_copy_in(to, from, n) ? -EFAULT : 0;
}

int copy_out(void __user* to, const void* from, size_t n)
{
    return user_copy_out(to, from, n) ? -EFAULT : 0;
}

}  // namespace ethtool_impl

}  // namespace varnu
