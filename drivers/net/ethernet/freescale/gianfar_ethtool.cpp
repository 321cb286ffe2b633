// The eTSEC driver's ethtool operations (driver information, register dump, message level,
// coalescing, ring sizes, pause, statistics, time-stamping) and its receive filer's default
// table and hash rules. Changes that need new hardware state stop and restart the controller
// under the resetting bit (gianfar_ctrl.cpp); the filer is changed under the filer mutex.
#include "gianfar.h"

#include <varnu/bitops.h>
#include <varnu/errno.h>
#include <varnu/ethtool.h>
#include <varnu/ktl/initializer_list.h>
#include <varnu/mutex.h>
#include <varnu/netdevice.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/string.h>

#include <asm/io.h>

namespace varnu {

namespace {

// The coalescing record's words, in the ABI's order.
constexpr unsigned CO_RX_USECS = 0, CO_RX_FRAMES = 1, CO_TX_USECS = 4, CO_TX_FRAMES = 5;
constexpr u32 MAX_COAL_USECS = 0xffff, MAX_COAL_FRAMES = 0xff;
constexpr u32 STATS_SET = 1;
constexpr unsigned RMON_COUNT = 44, STATS_LEN = ES_COUNT + RMON_COUNT;
constexpr unsigned STAT_NAME_LEN = 32;

// Receive hash fields.
constexpr u64 RXH_L2DA = 0x02, RXH_VLAN = 0x04, RXH_L3_PROTO = 0x08, RXH_IP_SRC = 0x10,
              RXH_IP_DST = 0x20, RXH_L4_B_0_1 = 0x40, RXH_L4_B_2_3 = 0x80;

const char stat_names[STATS_LEN][STAT_NAME_LEN] = {
    "rx-allocation-errors", "rx-large-frame-errors", "rx-short-frame-errors", "rx-non-octet-errors",
    "rx-crc-errors", "rx-overrun-errors", "rx-busy-errors", "rx-babbling-errors", "rx-truncated-frames",
    "ethernet-bus-error", "tx-babbling-errors", "tx-underrun-errors", "tx-timeout-errors",
    "tx-rx-64-frames", "tx-rx-65-127-frames", "tx-rx-128-255-frames", "tx-rx-256-511-frames",
    "tx-rx-512-1023-frames", "tx-rx-1024-1518-frames", "tx-rx-1519-1522-good-vlan", "rx-bytes",
    "rx-packets", "rx-fcs-errors", "receive-multicast-packet", "receive-broadcast-packet",
    "rx-control-frame-packets", "rx-pause-frame-packets", "rx-unknown-op-code", "rx-alignment-error",
    "rx-frame-length-error", "rx-code-error", "rx-carrier-sense-error", "rx-undersize-packets",
    "rx-oversize-packets", "rx-fragmented-frames", "rx-jabber-frames", "rx-dropped-frames",
    "tx-byte-counter", "tx-packets", "tx-multicast-packets", "tx-broadcast-packets",
    "tx-pause-control-frames", "tx-deferral-packets", "tx-excessive-deferral-packets",
    "tx-single-collision-packets", "tx-multiple-collision-packets", "tx-late-collision-packets",
    "tx-excessive-collision-packets", "tx-total-collision", "reserved", "tx-dropped-frames",
    "tx-jabber-frames", "tx-fcs-errors", "tx-control-frames", "tx-oversize-frames",
    "tx-undersize-frames", "tx-fragmented-frames",
};

void lock_resetting(etsec_private* priv)
{
    while (test_and_set_bit(ETSEC_STATE_RESETTING, &priv->state))
        cpu_relax();
}

void unlock_resetting(etsec_private* priv)
{
    smp_mb();
    clear_bit(ETSEC_STATE_RESETTING, &priv->state);
}

void get_drvinfo(net_device*, ethtool_driver_info_rec* info)
{
    (void)strscpy(info->driver, "gfar-enet", sizeof(info->driver));
    (void)strscpy(info->version, "2.0", sizeof(info->version));
    (void)strscpy(info->firmware_version, "N/A", sizeof(info->firmware_version));
    (void)strscpy(info->bus_name, "N/A", sizeof(info->bus_name));
}

int get_regs_len(net_device*) { return int(etsec_reg::BLOCK_SIZE); }

void get_regs(net_device* dev, ethtool_regs_rec*, void* buf)
{
    etsec_private* priv = etsec_priv(dev);
    auto* out = static_cast<u32*>(buf);
    for (u32 i = 0; i < etsec_reg::BLOCK_SIZE / 4; i++)
        out[i] = etsec_read(priv, 4 * i);
}

u32 get_msglevel(net_device* dev) { return etsec_priv(dev)->msg_enable; }
void set_msglevel(net_device* dev, u32 level) { etsec_priv(dev)->msg_enable = level; }

// The coalescing timer's tick at the link's speed, in nanoseconds.
unsigned tick_ns(const phy_device* phy)
{
    switch (phy->speed) {
    case 1000:
        return 512;
    case 100:
        return 2560;
    default:
        return 25600;
    }
}

u32 ticks_to_usecs(const phy_device* phy, u32 ticks) { return ticks * tick_ns(phy) / 1000; }
u32 usecs_to_ticks(const phy_device* phy, u32 usecs)
{
    unsigned t = tick_ns(phy);
    return (usecs * 1000 + t - 1) / t;
}

u32 coalescing_word(const phy_device* phy, u32 frames, u32 usecs)
{
    return IC_EN | ((frames << 21) & 0x1fe00000) | (usecs_to_ticks(phy, usecs) & 0xffff);
}

int get_coalesce(net_device* dev, ethtool_coalesce_rec* c)
{
    etsec_private* priv = etsec_priv(dev);
    if (!(priv->device_flags & DEVF_COALESCE))
        return -EOPNOTSUPP;
    if (!priv->phydev)
        return -ENODEV;
    memset(c->params, 0, sizeof(c->params));
    u32 rx = priv->rx_queue[0]->rxic, tx = priv->tx_queue[0]->txic;
    c->params[CO_RX_USECS] = ticks_to_usecs(priv->phydev, rx & 0xffff);
    c->params[CO_RX_FRAMES] = (rx >> 21) & 0xff;
    c->params[CO_TX_USECS] = ticks_to_usecs(priv->phydev, tx & 0xffff);
    c->params[CO_TX_FRAMES] = (tx >> 21) & 0xff;
    return 0;
}

int set_coalesce(net_device* dev, ethtool_coalesce_rec* c)
{
    etsec_private* priv = etsec_priv(dev);
    if (!(priv->device_flags & DEVF_COALESCE))
        return -EOPNOTSUPP;
    if (!priv->phydev)
        return -ENODEV;
    for (unsigned i : {CO_RX_USECS, CO_TX_USECS})
        if (c->params[i] > MAX_COAL_USECS) {
            netdev_info(dev, "Coalescing is limited to %d microseconds\n", int(MAX_COAL_USECS));
            return -EINVAL;
        }
    for (unsigned i : {CO_RX_FRAMES, CO_TX_FRAMES})
        if (c->params[i] > MAX_COAL_FRAMES) {
            netdev_info(dev, "Coalescing is limited to %d frames\n", int(MAX_COAL_FRAMES));
            return -EINVAL;
        }
    lock_resetting(priv);
    bool rx_on = c->params[CO_RX_USECS] && c->params[CO_RX_FRAMES];
    bool tx_on = c->params[CO_TX_USECS] && c->params[CO_TX_FRAMES];
    for (unsigned q = 0; q < priv->num_rx_queues; q++) {
        priv->rx_queue[q]->rxcoalescing = rx_on;
        priv->rx_queue[q]->rxic = coalescing_word(priv->phydev, c->params[CO_RX_FRAMES], c->params[CO_RX_USECS]);
    }
    for (unsigned q = 0; q < priv->num_tx_queues; q++) {
        priv->tx_queue[q]->txcoalescing = tx_on;
        priv->tx_queue[q]->txic = coalescing_word(priv->phydev, c->params[CO_TX_FRAMES], c->params[CO_TX_USECS]);
    }
    int err = 0;
    if (dev->flags & IFACE_UP) {
        etsec_stop(dev);
        err = etsec_startup(dev);
    } else {
        etsec_mac_reset(priv);
    }
    unlock_resetting(priv);
    return err;
}

void get_ringparam(net_device* dev, ethtool_rings_rec* r)
{
    etsec_private* priv = etsec_priv(dev);
    r->rx_max = r->rx_mini_limit = r->rx_jumbo_limit = r->tx_max = ETSEC_RING_SIZE;
    r->rx = r->rx_mini = r->rx_jumbo = priv->rx_queue[0]->rx_ring_size;
    r->tx = priv->tx_queue[0]->tx_ring_size;
}

bool power_of_two(u32 v) { return v && !(v & (v - 1)); }

int set_ringparam(net_device* dev, ethtool_rings_rec* r)
{
    etsec_private* priv = etsec_priv(dev);
    if (r->rx > ETSEC_RING_SIZE || r->tx > ETSEC_RING_SIZE)
        return -EINVAL;
    if (!power_of_two(r->rx) || !power_of_two(r->tx)) {
        netdev_err(dev, "Ring sizes must be a power of 2\n");
        return -EINVAL;
    }
    lock_resetting(priv);
    bool running = dev->flags & IFACE_UP;
    if (running)
        etsec_stop(dev);
    for (unsigned q = 0; q < priv->num_rx_queues; q++)
        priv->rx_queue[q]->rx_ring_size = u16(r->rx);
    for (unsigned q = 0; q < priv->num_tx_queues; q++) {
        priv->tx_queue[q]->tx_ring_size = u16(r->tx);
        priv->tx_queue[q]->num_txbdfree = r->tx;
    }
    int err = running ? etsec_startup(dev) : 0;
    unlock_resetting(priv);
    return err;
}

void get_pauseparam(net_device* dev, ethtool_pause_rec* p)
{
    etsec_private* priv = etsec_priv(dev);
    p->autoneg = !!(priv->flags & ETSEC_F_PAUSE_AUTONEG);
    p->receive_pause = !!(priv->flags & ETSEC_F_RX_PAUSE);
    p->transmit_pause = !!(priv->flags & ETSEC_F_TX_PAUSE);
}

int set_pauseparam(net_device* dev, ethtool_pause_rec* p)
{
    etsec_private* priv = etsec_priv(dev);
    phy_device* phy = priv->phydev;
    if (!phy)
        return -ENODEV;
    phy_pause_params pp = {p->autoneg, p->receive_pause, p->transmit_pause};
    if (!phy_validate_pause(phy, &pp))
        return -EINVAL;
    priv->flags &= u8(~(ETSEC_F_PAUSE_AUTONEG | ETSEC_F_RX_PAUSE | ETSEC_F_TX_PAUSE));
    phy_set_asym_pause(phy, p->receive_pause, p->transmit_pause);
    if (p->receive_pause)
        priv->flags |= ETSEC_F_RX_PAUSE;
    if (p->transmit_pause)
        priv->flags |= ETSEC_F_TX_PAUSE;
    if (p->autoneg) {
        priv->flags |= ETSEC_F_PAUSE_AUTONEG;
    } else {
        u32 cfg1 = etsec_read(priv, etsec_reg::MACCFG1) & ~(MACCFG1_TX_FLOW | MACCFG1_RX_FLOW);
        priv->tx_actual_en = false;
        if (p->transmit_pause) {
            cfg1 |= MACCFG1_TX_FLOW;
            priv->tx_actual_en = true;
        }
        if (p->receive_pause)
            cfg1 |= MACCFG1_RX_FLOW;
        etsec_write(priv, etsec_reg::MACCFG1, cfg1);
    }
    return 0;
}

int get_sset_count(net_device* dev, int set)
{
    if (u32(set) != STATS_SET)
        return -EOPNOTSUPP;
    return (etsec_priv(dev)->device_flags & DEVF_RMON) ? int(STATS_LEN) : int(ES_COUNT);
}

void get_strings(net_device* dev, u32 set, u8* buf)
{
    if (set != STATS_SET)
        return;
    unsigned n = (etsec_priv(dev)->device_flags & DEVF_RMON) ? STATS_LEN : ES_COUNT;
    memcpy(buf, stat_names, n * STAT_NAME_LEN);
}

void get_ethtool_stats(net_device* dev, ethtool_stats_rec*, u64* values)
{
    etsec_private* priv = etsec_priv(dev);
    for (unsigned i = 0; i < ES_COUNT; i++)
        values[i] = u64(atomic64_read(&priv->extra_stats[i]));
    if (priv->device_flags & DEVF_RMON)
        for (unsigned i = 0; i < RMON_COUNT; i++)
            values[ES_COUNT + i] = etsec_read(priv, etsec_reg::RMON + 4 * i);
}

constexpr u32 TS_TX_HARDWARE = 0x01, TS_RX_HARDWARE = 0x04, TS_RAW_HARDWARE = 0x40;

int get_ts_info(net_device* dev, ethtool_ts_info_rec* ts)
{
    etsec_private* priv = etsec_priv(dev);
    ts->clock_index = -1;
    if (!(priv->device_flags & DEVF_TIMER)) {
        ts->capabilities = ETHTOOL_TS_SOFTWARE_RX | ETHTOOL_TS_SOFTWARE_REPORT;
        return 0;
    }
    // No clock driver for the controller's timer here: the index stays -1.
    ts->capabilities = TS_TX_HARDWARE | TS_RX_HARDWARE | TS_RAW_HARDWARE;
    ts->transmit_types = 1u << 0 | 1u << 1;
    ts->receive_filters = 1u << 0 | 1u << 1;
    return 0;
}

// ---- the receive filer ----

constexpr u32 RQFCR_AND = 0x80, RQFCR_CLE = 0x200, RQFCR_HASH = 0x10000, RQFCR_HASHTBL_0 = 0x20000,
              RQFCR_CMP_EXACT = 0x00, RQFCR_CMP_MATCH = 0x20, RQFCR_CMP_NOMATCH = 0x60,
              RQFCR_PID_MASK = 0x0, RQFCR_PID_PARSE = 0x1;
constexpr u32 FPR_FILER_MASK = 0xffffffff;
constexpr u32 MAX_FILER_IDX = 255;
constexpr u32 PARSE_CLASSES[6] = {0x100, 0x110, 0x120, 0x200, 0x210, 0x220};

void write_filer(etsec_private* priv, u32 idx, u32 fcr, u32 fpr)
{
    etsec_write(priv, etsec_reg::RQFAR, idx);
    etsec_write(priv, etsec_reg::RQFCR, fcr);
    etsec_write(priv, etsec_reg::RQFPR, fpr);
}

void set_entry(etsec_private* priv, u32 idx, u32 fcr, u32 fpr)
{
    priv->ftp_rqfcr[idx] = fcr;
    priv->ftp_rqfpr[idx] = fpr;
    write_filer(priv, idx, fcr, fpr);
}

// Four entries downwards from `idx`: the cluster around the class's parse match.
u32 add_class_cluster(etsec_private* priv, u32 idx, u32 cls)
{
    set_entry(priv, idx--, RQFCR_CLE, FPR_FILER_MASK);
    set_entry(priv, idx--, RQFCR_CMP_NOMATCH, FPR_FILER_MASK);
    set_entry(priv, idx--, RQFCR_CMP_EXACT | RQFCR_PID_PARSE | RQFCR_CLE | RQFCR_AND, cls);
    set_entry(priv, idx--, RQFCR_PID_MASK | RQFCR_AND, cls);
    return idx;
}

u32 parse_class_of(u32 flow_type)
{
    switch (flow_type) {
    case ETHTOOL_FLOW_TCP_V4:
        return 0x220;
    case ETHTOOL_FLOW_UDP_V4:
        return 0x210;
    case ETHTOOL_FLOW_TCP_V6:
        return 0x120;
    case ETHTOOL_FLOW_UDP_V6:
        return 0x110;
    default:
        return 0;
    }
}

int set_hash_opts(etsec_private* priv, u32 flow_type, u64 fields)
{
    u32 cls = parse_class_of(flow_type);
    if (!cls) {
        netdev_err(priv->ndev, "Right now this class is not supported\n");
        return -EINVAL;
    }
    static u32 save_fcr[MAX_FILER_IDX + 1], save_fpr[MAX_FILER_IDX + 1];  // under the filer mutex
    u32 i = MAX_FILER_IDX, k = 0;
    bool found = false;
    for (;; i--) {
        save_fcr[k] = priv->ftp_rqfcr[i];
        save_fpr[k] = priv->ftp_rqfpr[i];
        k++;
        if (priv->ftp_rqfpr[i] == cls &&
            priv->ftp_rqfcr[i] == (RQFCR_CMP_EXACT | RQFCR_PID_PARSE | RQFCR_CLE | RQFCR_AND)) {
            found = true;
            break;
        }
        if (i == 0)
            break;
    }
    if (!found) {
        netdev_err(priv->ndev, "No parse rule found, can't create hash rules\n");
        return -EINVAL;
    }
    // After the parse entry: the next cluster entry without AND becomes the hash entry, and
    // the hash rules go in below it. With none below (the lowest class), they start at 0.
    int end = 0;
    for (int j = int(i) - 1; j > 0; j--) {
        u32 fcr = priv->ftp_rqfcr[j];
        if ((fcr & RQFCR_AND) && !(fcr & RQFCR_CLE))
            continue;
        if ((fcr & RQFCR_CLE) && !(fcr & RQFCR_AND)) {
            set_entry(priv, u32(j), RQFCR_HASHTBL_0 | RQFCR_CLE, FPR_FILER_MASK);
            end = j;
            break;
        }
        save_fcr[k] = fcr;
        save_fpr[k] = priv->ftp_rqfpr[j];
        k++;
    }
    int idx = end > 0 ? end - 1 : 0;
    priv->cur_filer_idx = u32(idx);
    auto put = [&](u32 fcr, u32 fpr) {
        if (idx >= 0)
            set_entry(priv, u32(idx--), fcr, fpr);
    };
    const struct {
        u64 field;
        u32 ids[2];
        unsigned n;
    } order[] = {
        {RXH_L2DA, {3, 4}, 2}, {RXH_VLAN, {8}, 1},      {RXH_IP_SRC, {0xd}, 1},   {RXH_IP_DST, {0xc}, 1},
        {RXH_L3_PROTO, {0xb}, 1}, {RXH_L4_B_0_1, {0xf}, 1}, {RXH_L4_B_2_3, {0xe}, 1},
    };
    for (auto& o : order)
        if (fields & o.field)
            for (unsigned n = 0; n < o.n; n++)
                put(RQFCR_HASH | RQFCR_HASHTBL_0 | 0xe0 | o.ids[n], FPR_FILER_MASK);
    // The saved entries below them, in the order they had.
    for (u32 s = 0; s < k && idx > 0; s++)
        put(save_fcr[s], save_fpr[s]);
    return 0;
}

int get_rxnfc(net_device* dev, ethtool_rxnfc_rec* rec, u32*)
{
    etsec_private* priv = etsec_priv(dev);
    switch (rec->cmd) {
    case ETHTOOL_GET_RX_RINGS:
        rec->data = priv->num_rx_queues;
        return 0;
    default:
        return -EINVAL;
    }
}

int set_rxnfc(net_device* dev, ethtool_rxnfc_rec* rec)
{
    etsec_private* priv = etsec_priv(dev);
    if (test_bit(ETSEC_STATE_RESETTING, &priv->state))
        return -EBUSY;
    mutex_guard m(&priv->rx_queue_access);
    switch (rec->cmd) {
    case ETHTOOL_SET_RX_HASH_FIELDS:
        return set_hash_opts(priv, rec->flow_type, rec->data);
    default:
        return -EINVAL;
    }
}

}  // namespace

void etsec_init_filer_table(etsec_private* priv)
{
    u32 idx = MAX_FILER_IDX;
    set_entry(priv, idx--, RQFCR_CMP_MATCH, FPR_FILER_MASK);
    for (u32 cls : PARSE_CLASSES)
        idx = add_class_cluster(priv, idx, cls);
    priv->cur_filer_idx = idx + 1;
    for (u32 i = 0; i <= idx; i++)
        set_entry(priv, i, RQFCR_CMP_NOMATCH, FPR_FILER_MASK);
}

const ethtool_device_ops etsec_ethtool_ops = {
    .query_driver_info = get_drvinfo,
    .query_register_dump_size = get_regs_len,
    .read_register_dump = get_regs,
    .query_message_level = get_msglevel,
    .apply_message_level = set_msglevel,
    .query_link_up = ethtool_op_get_link,
    .query_coalescing = get_coalesce,
    .apply_coalescing = set_coalesce,
    .query_ring_sizes = get_ringparam,
    .apply_ring_sizes = set_ringparam,
    .query_pause = get_pauseparam,
    .apply_pause = set_pauseparam,
    .fill_string_set = get_strings,
    .fill_statistics = get_ethtool_stats,
    .count_string_set = get_sset_count,
    .query_rx_classification = get_rxnfc,
    .apply_rx_classification = set_rxnfc,
    .query_timestamping = get_ts_info,
};

}  // namespace varnu
