// UCC Ethernet ethtool operations: driver information, the register dump, the message level,
// ring sizes, pause settings, link settings through the PHY, and the statistics of the MAC's
// hardware counters and the engine firmware's transmit and receive counters.
//
// A counter block that does not exist (device down, or its statistics mode off) reads as
// zeros; nothing here maps or allocates.
#include "ucc_geth.h"

#include <varnu/errno.h>
#include <varnu/ethtool.h>
#include <varnu/io.h>
#include <varnu/printk.h>
#include <varnu/string.h>

#include <asm/io.h>
#include <uapi/varnu/ethtool.h>

namespace varnu {

namespace {

// Names are stored back to back, each ended by a NUL, and a name's position is also its counter's
// position: name i labels the 32-bit word at MAC_HW_COUNTERS + 4 * i. "tx-bytes-ok" is number 6,
// so its value comes from 0x180 + 24 = 0x198. Reordering or dropping a name relabels the counters
// after it.
constexpr char hw_stat_names[] =
    "tx-64-frames\0" "tx-65-127-frames\0" "tx-128-255-frames\0" "rx-64-frames\0" "rx-65-127-frames\0"
    "rx-128-255-frames\0" "tx-bytes-ok\0" "tx-pause-frames\0" "tx-multicast-frames\0" "tx-broadcast-frames\0"
    "rx-frames\0" "rx-bytes-ok\0" "rx-bytes-all\0" "rx-multicast-frames\0" "rx-broadcast-frames\0"
    "stats-counter-carry\0" "stats-counter-mask\0" "rx-dropped-frames\0";
constexpr char tx_fw_stat_names[] =
    "tx-single-collision\0" "tx-multiple-collision\0" "tx-late-collision\0" "tx-aborted-frames\0"
    "tx-lost-frames\0" "tx-carrier-sense-errors\0" "tx-frames-ok\0" "tx-excessive-differ-frames\0"
    "tx-256-511-frames\0" "tx-512-1023-frames\0" "tx-1024-1518-frames\0" "tx-jumbo-frames\0";
// The "reserved" entries hold places in the counter block and must stay: the one at position 19
// keeps "rx-vlan-removed" at position 20, byte offset 80.
constexpr char rx_fw_stat_names[] =
    "rx-crc-errors\0" "rx-alignment-errors\0" "rx-in-range-length-errors\0" "rx-out-of-range-length-errors\0"
    "rx-too-long-frames\0" "rx-runt\0" "rx-very-long-event\0" "rx-symbol-errors\0" "rx-busy-drop-frames\0"
    "reserved\0" "reserved\0" "rx-mismatch-drop-frames\0" "rx-small-than-64\0" "rx-256-511-frames\0"
    "rx-512-1023-frames\0" "rx-1024-1518-frames\0" "rx-jumbo-frames\0" "rx-mac-error-loss\0"
    "rx-pause-frames\0" "reserved\0" "rx-vlan-removed\0" "rx-vlan-replaced\0" "rx-vlan-inserted\0"
    "rx-ip-checksum-errors\0";
constexpr unsigned HW_STATS = packed_names_count(hw_stat_names, sizeof(hw_stat_names));
constexpr unsigned TX_FW_STATS = packed_names_count(tx_fw_stat_names, sizeof(tx_fw_stat_names));
constexpr unsigned RX_FW_STATS = packed_names_count(rx_fw_stat_names, sizeof(rx_fw_stat_names));
// ucc_eth_get_sset_count depends on the receive table being exactly twice as long as the transmit
// one, so a change to either length has to be carried into its arithmetic.
static_assert(HW_STATS == 18 && TX_FW_STATS == 12 && RX_FW_STATS == 24);
static_assert(packed_names_fit(hw_stat_names, sizeof(hw_stat_names)) &&
              packed_names_fit(tx_fw_stat_names, sizeof(tx_fw_stat_names)) &&
              packed_names_fit(rx_fw_stat_names, sizeof(rx_fw_stat_names)));

// Copies at most size - 1 characters and ends them with a NUL, cutting a longer name short. `size`
// must be at least 1, since size - 1 would wrap at zero. Bytes after the terminator are left as
// they were.
void copy_name(char* dst, const char* src, size_t size)
{
    size_t n = strlen(src);
    if (n >= size)
        n = size - 1;
    memcpy(dst, src, n);
    dst[n] = 0;
}

void ucc_eth_get_drvinfo(net_device* ndev, ethtool_driver_info_rec* info)
{
    copy_name(info->driver, "ucc_geth", sizeof(info->driver));
    copy_name(info->version, "1.1", sizeof(info->version));
    copy_name(info->firmware_version, "N/A", sizeof(info->firmware_version));
    copy_name(info->bus_name, "QUICC ENGINE", sizeof(info->bus_name));
}

int ucc_eth_get_regs_len(net_device*) { return int(MAC_REGS_SIZE); }

// Fills 128 words, so `buf` must hold the 512 bytes that ucc_eth_get_regs_len reports. The
// registers are read as big-endian and stored in host order.
void ucc_eth_get_regs(net_device* ndev, ethtool_regs_rec* regs, void* buf)
{
    ucc_eth_private* eth_priv = eth_priv_of(ndev);
    u32* out = static_cast<u32*>(buf);
    for (unsigned i = 0; i < MAC_REGS_SIZE / 4; i++)
        out[i] = eth_priv->mac_regs ? ioread32be(eth_priv->mac_regs + 4 * i) : 0;
}

u32 ucc_eth_get_msglevel(net_device* ndev) { return eth_priv_of(ndev)->msg_level; }
// Takes effect without a restart: the receive path and the link callback test msg_level at the
// moment they would print.
void ucc_eth_set_msglevel(net_device* ndev, u32 level) { eth_priv_of(ndev)->msg_level = level; }

// There is one receive length, that of queue 0, and it is reported for the normal, mini and jumbo
// rings alike. The limits are 0xffff because the configuration keeps ring lengths in 16 bits.
void ucc_eth_get_ringparam(net_device* ndev, ethtool_rings_rec* r)
{
    ucc_eth_config* ug = eth_priv_of(ndev)->eth_config;
    r->rx_max = 0xffff;
    r->rx_mini_limit = 0xffff;
    r->rx_jumbo_limit = 0xffff;
    r->tx_max = 0xffff;
    r->rx = ug->rx_ring_len[0];
    r->rx_mini = ug->rx_ring_len[0];
    r->rx_jumbo = ug->rx_ring_len[0];
    r->tx = ug->tx_ring_len[0];
}

// Both lengths are stored only after every check has passed, so a refused request changes neither.
// For example, rx = 10 passes the minimum of 8 but fails the multiple of 4, while rx = 12 with tx
// = 2 is accepted on a stopped device.
int ucc_eth_set_ringparam(net_device* ndev, ethtool_rings_rec* r)
{
    ucc_eth_config* ug = eth_priv_of(ndev)->eth_config;
    if (r->rx < 8) {
        netdev_info(ndev, "RxBD ring size must be no smaller than %d\n", 8);
        return -EINVAL;
    }
    if (r->rx % 4) {
        netdev_info(ndev, "RxBD ring size must be multiple of %d\n", 4);
        return -EINVAL;
    }
    if (r->tx < 2) {
        netdev_info(ndev, "TxBD ring size must be no smaller than %d\n", 2);
        return -EINVAL;
    }
    // The rings are built at start-up: a running device keeps the ones it has.
    if (netdev_started(ndev))
        return -EBUSY;
    ug->rx_ring_len[0] = u16(r->rx);
    ug->tx_ring_len[0] = u16(r->tx);
    return 0;
}

void ucc_eth_get_pauseparam(net_device* ndev, ethtool_pause_rec* p)
{
    ucc_eth_private* eth_priv = eth_priv_of(ndev);
    p->autoneg = eth_priv->phydev ? eth_priv->phydev->autoneg : 0;
    // The two pause fields are written only when the direction is on; otherwise they keep what the
    // caller put there.
    if (eth_priv->eth_config->rx_flow_control)
        p->receive_pause = 1;
    if (eth_priv->eth_config->tx_flow_control)
        p->transmit_pause = 1;
}

int ucc_eth_set_pauseparam(net_device* ndev, ethtool_pause_rec* p)
{
    ucc_eth_private* eth_priv = eth_priv_of(ndev);
    ucc_eth_config* ug = eth_priv->eth_config;
    // The configuration is updated first on every path, so the request is remembered even when the
    // device is down or the registers are left alone below.
    ug->rx_flow_control = int(p->receive_pause);
    ug->tx_flow_control = int(p->transmit_pause);
    if (eth_priv->phydev && eth_priv->phydev->autoneg) {
        if (netdev_started(ndev))
            netdev_info(ndev, "Please re-open the interface\n");
        return 0;
    }
    // Only sets bits: enables that were on stay on until the next start-up.
    if (netdev_started(ndev) && eth_priv->mac_regs && eth_priv->uccf)
        (void)ucc_eth_flow_control_init(ug->auto_flow_control, ug->rx_flow_control, ug->tx_flow_control,
                                        ug->pause_period, ug->extension_field,
                                        eth_priv->uccf->uf_regs + UCCF_UPSMR, eth_priv->mac_regs + MAC_EXT_PAUSE,
                                        eth_priv->mac_regs + MAC_CFG1);
    return 0;
}

// The caller sizes its name and value buffers from this count, so it must match what
// ucc_eth_get_strings and ucc_eth_get_ethtool_stats write for the same stats_mode. Neither of
// those checks a length.
int ucc_eth_get_sset_count(net_device* ndev, int set)
{
    if (set != ETHTOOL_SS_STATS)
        return -EOPNOTSUPP;
    int mode = eth_priv_of(ndev)->eth_config->stats_mode;
    // Shifting right by 2 turns STATS_FW_TX into 1 and STATS_FW_RX into 2, which count 12 and 24
    // names because the receive table is twice the transmit one. With all three modes on, the
    // result is 18 + 12 * 3 = 54.
    return int(HW_STATS) * (mode & STATS_HW ? 1 : 0) + int(TX_FW_STATS) * ((mode >> 2) & 3);
}

// Each call returns the position after the names it wrote, so enabled blocks follow one another
// without gaps. The order (MAC, firmware transmit, firmware receive) must be the one
// ucc_eth_get_ethtool_stats uses, as names and values are paired by index alone.
void ucc_eth_get_strings(net_device* ndev, u32 set, u8* buf)
{
    int mode = eth_priv_of(ndev)->eth_config->stats_mode;
    if (mode & STATS_HW)
        buf = ethtool_put_packed_names(buf, hw_stat_names, HW_STATS);
    if (mode & STATS_FW_TX)
        buf = ethtool_put_packed_names(buf, tx_fw_stat_names, TX_FW_STATS);
    if (mode & STATS_FW_RX)
        ethtool_put_packed_names(buf, rx_fw_stat_names, RX_FW_STATS);
}

void ucc_eth_get_ethtool_stats(net_device* ndev, ethtool_stats_rec* s, u64* values)
{
    ucc_eth_private* eth_priv = eth_priv_of(ndev);
    int mode = eth_priv->eth_config->stats_mode;
    // `values` is captured by reference, so each block continues where the last one ended. A null
    // block still writes its n zeros; skipping them would shift later counters under the wrong
    // names.
    auto put = [&](const u8 __iomem* block, unsigned n) {
        for (unsigned i = 0; i < n; i++)
            *values++ = block ? ioread32be(block + 4 * i) : 0;
    };
    // The null test comes before the offset is added: a null base plus 0x180 would no longer be
    // null, and `put` would read from it.
    if (mode & STATS_HW)
        put(eth_priv->mac_regs ? eth_priv->mac_regs + MAC_HW_COUNTERS : nullptr, HW_STATS);
    if (mode & STATS_FW_TX)
        put(eth_priv->p_tx_fw_statistics_pram, TX_FW_STATS);
    if (mode & STATS_FW_RX)
        put(eth_priv->p_rx_fw_statistics_pram, RX_FW_STATS);
}

// The PHY pointer is null while none is attached, so link settings can be neither read nor changed
// then, and both operations answer -ENODEV.
int ucc_eth_get_link_ksettings(net_device* ndev, ethtool_link_settings_record* ls)
{
    phy_device* phydev = eth_priv_of(ndev)->phydev;
    if (!phydev)
        return -ENODEV;
    phy_ethtool_ksettings_get(phydev, ls);
    return 0;
}

int ucc_eth_set_link_ksettings(net_device* ndev, const ethtool_link_settings_record* ls)
{
    phy_device* phydev = eth_priv_of(ndev)->phydev;
    if (!phydev)
        return -ENODEV;
    return phy_ethtool_ksettings_set(phydev, ls);
}

}  // namespace

const ethtool_device_ops ucc_eth_ethtool_ops = {
    .query_driver_info = ucc_eth_get_drvinfo,
    .query_register_dump_size = ucc_eth_get_regs_len,
    .read_register_dump = ucc_eth_get_regs,
    .query_message_level = ucc_eth_get_msglevel,
    .apply_message_level = ucc_eth_set_msglevel,
    .restart_autonegotiation = phy_ethtool_nway_reset,
    .query_link_up = ethtool_op_get_link,
    .query_ring_sizes = ucc_eth_get_ringparam,
    .apply_ring_sizes = ucc_eth_set_ringparam,
    .query_pause = ucc_eth_get_pauseparam,
    .apply_pause = ucc_eth_set_pauseparam,
    .fill_string_set = ucc_eth_get_strings,
    .fill_statistics = ucc_eth_get_ethtool_stats,
    .count_string_set = ucc_eth_get_sset_count,
    .query_timestamping = ethtool_op_get_ts_info,
    .query_link_settings = ucc_eth_get_link_ksettings,
    .apply_link_settings = ucc_eth_set_link_ksettings,
};

// The table is constant and shared by the devices that use it, so there is nothing to release when
// one goes away.
void ucc_eth_set_ethtool_ops(net_device* ndev) { ndev->ethtool_ops = &ucc_eth_ethtool_ops; }

}  // namespace varnu
