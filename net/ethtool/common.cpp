// The device-settings interface's shared tables and helpers: the names of the feature bits,
// hash functions and tunables, the string-set counts, and the operations drivers install
// when they have nothing better.
#include <varnu/errno.h>
#include <varnu/ethtool.h>
#include <varnu/netdevice.h>
#include <varnu/uaccess.h>

#include "ethtool_internal.h"

namespace varnu {

const char ethtool_feature_strings[56][ETHTOOL_STRING_LEN] = {
    "tx-scatter-gather",
    "tx-checksum-ipv4",
    "",
    "tx-checksum-ip-generic",
    "tx-checksum-ipv6",
    "highdma",
    "tx-scatter-gather-fraglist",
    "tx-vlan-hw-insert",
    "rx-vlan-hw-parse",
    "rx-vlan-filter",
    "vlan-challenged",
    "tx-generic-segmentation",
    "tx-lockless",
    "netns-local",
    "rx-gro",
    "rx-lro",
    "tx-tcp-segmentation",
    "tx-gso-robust",
    "tx-tcp-ecn-segmentation",
    "tx-tcp-mangleid-segmentation",
    "tx-tcp6-segmentation",
    "tx-fcoe-segmentation",
    "tx-gre-segmentation",
    "tx-gre-csum-segmentation",
    "tx-ipxip4-segmentation",
    "tx-ipxip6-segmentation",
    "tx-udp_tnl-segmentation",
    "tx-udp_tnl-csum-segmentation",
    "tx-gso-partial",
    "",
    "tx-sctp-segmentation",
    "tx-esp-segmentation",
    "",
    "tx-udp-segmentation",
    "tx-checksum-fcoe-crc",
    "tx-checksum-sctp",
    "fcoe-mtu",
    "rx-ntuple-filter",
    "rx-hashing",
    "rx-checksum",
    "tx-nocache-copy",
    "loopback",
    "rx-fcs",
    "rx-all",
    "tx-vlan-stag-hw-insert",
    "rx-vlan-stag-hw-parse",
    "rx-vlan-stag-filter",
    "l2-fwd-offload",
    "hw-tc-offload",
    "esp-hw-offload",
    "esp-tx-csum-hw-offload",
    "rx-udp_tunnel-port-offload",
    "tls-hw-tx-offload",
    "tls-hw-rx-offload",
    "rx-gro-hw",
    "tls-hw-record",
};
static_assert(DEV_FEAT_COUNT == 56);

const char ethtool_rss_hash_strings[3][ETHTOOL_STRING_LEN] = {"toeplitz", "xor", "crc32"};
const char ethtool_tunable_strings[4][ETHTOOL_STRING_LEN] = {"Unspec", "rx-copybreak", "tx-copybreak",
                                                             "pfc-prevention-tout"};
const char ethtool_phy_tunable_strings[4][ETHTOOL_STRING_LEN] = {"Unspec", "phy-downshift", "phy-fast-link-down",
                                                                 "phy-energy-detect-power-down"};

const char* netdev_feature_name(unsigned bit)
{
    if (bit >= DEV_FEAT_COUNT || !ethtool_feature_strings[bit][0])
        return nullptr;
    return ethtool_feature_strings[bit];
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
