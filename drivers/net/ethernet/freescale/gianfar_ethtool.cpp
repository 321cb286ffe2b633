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
#include <varnu/slab.h>
#include <varnu/string.h>

#include <asm/io.h>

namespace varnu {

namespace {

// The coalescing record's words, in the ABI's order.
constexpr unsigned CO_RX_USECS = 0, CO_RX_FRAMES = 1, CO_TX_USECS = 4, CO_TX_FRAMES = 5;
// MAX_COAL_FRAMES is the largest value the eight-bit frame field of the coalescing word can hold.
constexpr u32 MAX_COAL_USECS = 0xffff, MAX_COAL_FRAMES = 0xff;
constexpr u32 STATS_SET = 1;
constexpr unsigned RMON_COUNT = 44, STATS_LEN = ES_COUNT + RMON_COUNT;

// Receive hash fields.
constexpr u64 RXH_L2DA = 0x02, RXH_VLAN = 0x04, RXH_L3_PROTO = 0x08, RXH_IP_SRC = 0x10,
              RXH_IP_DST = 0x20, RXH_L4_B_0_1 = 0x40, RXH_L4_B_2_3 = 0x80;

// The order of the names is the order of the values in get_ethtool_stats: first the ES_COUNT
// software counters, then the RMON registers by rising address. A name moved here puts a wrong
// label on a counter, and the assertions below do not notice a swap.
constexpr char stat_names[] =
    "rx-allocation-errors\0" "rx-large-frame-errors\0" "rx-short-frame-errors\0" "rx-non-octet-errors\0"
    "rx-crc-errors\0" "rx-overrun-errors\0" "rx-busy-errors\0" "rx-babbling-errors\0" "rx-truncated-frames\0"
    "ethernet-bus-error\0" "tx-babbling-errors\0" "tx-underrun-errors\0" "tx-timeout-errors\0"
    "tx-rx-64-frames\0" "tx-rx-65-127-frames\0" "tx-rx-128-255-frames\0" "tx-rx-256-511-frames\0"
    "tx-rx-512-1023-frames\0" "tx-rx-1024-1518-frames\0" "tx-rx-1519-1522-good-vlan\0" "rx-bytes\0"
    "rx-packets\0" "rx-fcs-errors\0" "receive-multicast-packet\0" "receive-broadcast-packet\0"
    "rx-control-frame-packets\0" "rx-pause-frame-packets\0" "rx-unknown-op-code\0" "rx-alignment-error\0"
    "rx-frame-length-error\0" "rx-code-error\0" "rx-carrier-sense-error\0" "rx-undersize-packets\0"
    "rx-oversize-packets\0" "rx-fragmented-frames\0" "rx-jabber-frames\0" "rx-dropped-frames\0"
    "tx-byte-counter\0" "tx-packets\0" "tx-multicast-packets\0" "tx-broadcast-packets\0"
    "tx-pause-control-frames\0" "tx-deferral-packets\0" "tx-excessive-deferral-packets\0"
    "tx-single-collision-packets\0" "tx-multiple-collision-packets\0" "tx-late-collision-packets\0"
    "tx-excessive-collision-packets\0" "tx-total-collision\0" "reserved\0" "tx-dropped-frames\0"
    "tx-jabber-frames\0" "tx-fcs-errors\0" "tx-control-frames\0" "tx-oversize-frames\0"
    "tx-undersize-frames\0" "tx-fragmented-frames\0";
// A counter added to ES_COUNT or RMON_COUNT without its name, or a name without its counter, stops
// the build here.
static_assert(packed_names_count(stat_names, sizeof(stat_names)) == STATS_LEN);
static_assert(packed_names_fit(stat_names, sizeof(stat_names)));

void get_drvinfo(net_device*, ethtool_driver_info_rec* info)
{
    (void)strscpy(info->driver, "gfar-enet", sizeof(info->driver));
    (void)strscpy(info->version, "2.0", sizeof(info->version));
    (void)strscpy(info->firmware_version, "N/A", sizeof(info->firmware_version));
    (void)strscpy(info->bus_name, "N/A", sizeof(info->bus_name));
}

// The size is in bytes, and get_regs fills exactly this much, so both must keep using BLOCK_SIZE.
int get_regs_len(net_device*) { return int(etsec_reg::BLOCK_SIZE); }

void get_regs(net_device* dev, ethtool_regs_rec*, void* buf)
{
    etsec_private* priv = etsec_priv(dev);
    auto* out = static_cast<u32*>(buf);
    // The index counts 32-bit words while etsec_read takes a byte offset, hence 4 * i. The buffer
    // must hold BLOCK_SIZE bytes.
    for (u32 i = 0; i < etsec_reg::BLOCK_SIZE / 4; i++)
        out[i] = etsec_read(priv, 4 * i);
}

u32 get_msglevel(net_device* dev) { return etsec_priv(dev)->msg_enable; }
void set_msglevel(net_device* dev, u32 level) { etsec_priv(dev)->msg_enable = level; }

// The coalescing timer's tick at the link's speed, in nanoseconds.
unsigned tick_ns(const phy_device* phy)
{
    // A stored tick count means a different time at each speed: 40 ticks are about 20 microseconds
    // at 1000 but about 102 at 100. Speeds other than 1000 and 100 use the longest tick.
    switch (phy->speed) {
    case 1000:
        return 512;
    case 100:
        return 2560;
    default:
        return 25600;
    }
}

// Rounds down, where usecs_to_ticks rounds up, so a time set at one speed reads back unchanged at
// that speed in common cases: 20 microseconds at 1000 become 40 ticks, which is 20480 ns and reads
// as 20.
u32 ticks_to_usecs(const phy_device* phy, u32 ticks) { return ticks * tick_ns(phy) / 1000; }
u32 usecs_to_ticks(const phy_device* phy, u32 usecs)
{
    unsigned t = tick_ns(phy);
    // Adding t - 1 rounds up, so a nonzero time never turns into zero ticks. For 1 microsecond at
    // the slowest tick, (1000 + 25599) / 25600 gives 1. Callers bound usecs to 0xffff first, which
    // keeps the product within 32 bits.
    return (usecs * 1000 + t - 1) / t;
}

u32 coalescing_word(const phy_device* phy, u32 frames, u32 usecs)
{
    // The frame count sits in bits 21 to 28 and the ticks in the low 16 bits. With 16 frames and
    // 20 microseconds at speed 1000 the word is IC_EN | 0x02000028. IC_EN is set even for zero
    // values; whether a direction coalesces is kept apart, in the queue's rxcoalescing or
    // txcoalescing.
    return IC_EN | ((frames << 21) & 0x1fe00000) | (usecs_to_ticks(phy, usecs) & 0xffff);
}

int get_coalesce(net_device* dev, ethtool_coalesce_rec* c)
{
    etsec_private* priv = etsec_priv(dev);
    if (!(priv->device_flags & DEVF_COALESCE))
        return -EOPNOTSUPP;
    // The stored words hold ticks, and their length is known only from the PHY's speed.
    if (!priv->phydev)
        return -ENODEV;
    // The parameters this driver does not handle are reported as zero.
    memset(c->params, 0, sizeof(c->params));
    // Queue 0 can speak for the others because set_coalesce gives the same word to each queue of a
    // direction.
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
    // The limits are checked before the resetting bit is taken, so a refused request leaves the
    // queues and the controller untouched.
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
    etsec_lock_resetting(priv);
    // Coalescing needs both a time and a frame count. If either is zero the direction is switched
    // off: 16 frames with 0 microseconds gives false.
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
    // The new words are in the queues by now. A running interface takes them up through a stop and
    // a start, while one that is down gets just the MAC reset. The bit is released on both paths,
    // and a failed start is returned to the caller with the new settings still stored.
    if (dev->flags & IFACE_UP) {
        etsec_stop(dev);
        err = etsec_startup(dev);
    } else {
        etsec_mac_reset(priv);
    }
    etsec_unlock_resetting(priv);
    return err;
}

void get_ringparam(net_device* dev, ethtool_rings_rec* r)
{
    etsec_private* priv = etsec_priv(dev);
    // There is one receive ring size per queue, so the mini and jumbo fields repeat it.
    // set_ringparam reads just rx and tx and ignores the other two.
    r->rx_max = r->rx_mini_limit = r->rx_jumbo_limit = r->tx_max = ETSEC_RING_SIZE;
    r->rx = r->rx_mini = r->rx_jumbo = priv->rx_queue[0]->rx_ring_size;
    r->tx = priv->tx_queue[0]->tx_ring_size;
}

// Clearing the lowest set bit leaves zero only for a power of two: 64 & 63 is 0, but 96 & 95 is
// 64. Zero would pass that test too, so it is ruled out first.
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
    etsec_lock_resetting(priv);
    // The state is read once and kept, so that the start below matches the stop. The sizes change
    // only between the two, while the old rings are no longer running.
    bool running = dev->flags & IFACE_UP;
    if (running)
        etsec_stop(dev);
    for (unsigned q = 0; q < priv->num_rx_queues; q++)
        priv->rx_queue[q]->rx_ring_size = u16(r->rx);
    for (unsigned q = 0; q < priv->num_tx_queues; q++) {
        priv->tx_queue[q]->tx_ring_size = u16(r->tx);
        // The free descriptor count must follow the ring size: a stopped ring starts again empty,
        // with all of its descriptors free.
        priv->tx_queue[q]->num_txbdfree = r->tx;
    }
    int err = running ? etsec_startup(dev) : 0;
    etsec_unlock_resetting(priv);
    return err;
}

void get_pauseparam(net_device* dev, ethtool_pause_rec* p)
{
    etsec_private* priv = etsec_priv(dev);
    // These are the settings last requested through set_pauseparam or kept in the flags, not the
    // outcome of a negotiation.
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
    // Validation comes before the flags are cleared, so a combination the PHY code refuses leaves
    // the old settings in place.
    if (!phy_validate_pause(phy, &pp))
        return -EINVAL;
    priv->flags &= u8(~(ETSEC_F_PAUSE_AUTONEG | ETSEC_F_RX_PAUSE | ETSEC_F_TX_PAUSE));
    // The PHY is told of the wanted pause modes in both cases, whether or not autonegotiation of
    // pause is on.
    phy_set_asym_pause(phy, p->receive_pause, p->transmit_pause);
    if (p->receive_pause)
        priv->flags |= ETSEC_F_RX_PAUSE;
    if (p->transmit_pause)
        priv->flags |= ETSEC_F_TX_PAUSE;
    if (p->autoneg) {
        priv->flags |= ETSEC_F_PAUSE_AUTONEG;
    } else {
        // Without autonegotiation the request is forced into MACCFG1 at once. With it, this branch
        // is skipped and the register and tx_actual_en stay as they are here. Both flow bits are
        // cleared first so that a direction no longer wanted is switched off.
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
    // The cast turns a negative set number into a large one, which is then refused like any other
    // unknown set.
    if (u32(set) != STATS_SET)
        return -EOPNOTSUPP;
    // The same DEVF_RMON test decides the length here, in get_strings and in get_ethtool_stats.
    // They must agree, since the caller sizes its buffers from this count and the other two fill
    // them without a check.
    return (etsec_priv(dev)->device_flags & DEVF_RMON) ? int(STATS_LEN) : int(ES_COUNT);
}

void get_strings(net_device* dev, u32 set, u8* buf)
{
    if (set != STATS_SET)
        return;
    unsigned n = (etsec_priv(dev)->device_flags & DEVF_RMON) ? STATS_LEN : ES_COUNT;
    ethtool_put_packed_names(buf, stat_names, n);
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
    // Without the timer the answer is software time-stamping alone, and the transmit types and
    // filters are not written.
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
// etsec_init_filer_table lays out a cluster for each class in this order, from the top of the
// table downwards, so the first class gets the highest indices. The hash rules can be asked for
// four of them, through parse_class_of.
constexpr u32 PARSE_CLASSES[6] = {0x100, 0x110, 0x120, 0x200, 0x210, 0x220};

void write_filer(etsec_private* priv, u32 idx, u32 fcr, u32 fpr)
{
    // The index goes first because it selects the entry that the control and property writes land
    // in. This writes the controller alone; set_entry also keeps the shadow copy. The three writes
    // must not be mixed with those of another caller.
    etsec_write(priv, etsec_reg::RQFAR, idx);
    etsec_write(priv, etsec_reg::RQFCR, fcr);
    etsec_write(priv, etsec_reg::RQFPR, fpr);
}

void set_entry(etsec_private* priv, u32 idx, u32 fcr, u32 fpr)
{
    // set_hash_opts searches the shadow instead of reading the controller back, so entries it has
    // to find must be written through here.
    priv->filer_shadow[idx].control = fcr;
    priv->filer_shadow[idx].property = fpr;
    write_filer(priv, idx, fcr, fpr);
}

// Four entries downwards from `idx`: the cluster around the class's parse match.
u32 etsec_filer_add_class_cluster(etsec_private* priv, u32 idx, u32 cls)
{
    // Entries are placed from the last to the first: from 254 the closing entry goes to 254, the
    // no-match to 253, the parse match that opens the cluster to 252 and its mask to 251, and 250
    // is returned as the next free index. The mask has to sit just below the comparison it applies
    // to.
    set_entry(priv, idx--, RQFCR_CLE, FPR_FILER_MASK);
    set_entry(priv, idx--, RQFCR_CMP_NOMATCH, FPR_FILER_MASK);
    set_entry(priv, idx--, RQFCR_CMP_EXACT | RQFCR_PID_PARSE | RQFCR_CLE | RQFCR_AND, cls);
    set_entry(priv, idx--, RQFCR_PID_MASK | RQFCR_AND, cls);
    return idx;
}

u32 parse_class_of(u32 flow_type)
{
    // The values are built from the parse bits: 0x220 is RQFPR_IPV4 | RQFPR_TCP and 0x210 is
    // RQFPR_IPV4 | RQFPR_UDP. Zero is no class, so it can stand for an unsupported flow type.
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
    // The two arrays take 2 KiB, too much for a kernel stack, and being static they are shared by
    // all controllers. An index is saved at most once in the two loops below, so k cannot pass
    // their 256 places.
    static u32 save_fcr[MAX_FILER_IDX + 1], save_fpr[MAX_FILER_IDX + 1];  // under the filer mutex
    u32 i = MAX_FILER_IDX, k = 0;
    bool found = false;
    // Walks down from the top and saves what it passes, up to and including the class's parse
    // entry. In the default table the class 0x120 has its parse entry at 244, so the entries 255
    // to 244 are saved and k is 12.
    for (;; i--) {
        save_fcr[k] = priv->filer_shadow[i].control;
        save_fpr[k] = priv->filer_shadow[i].property;
        k++;
        if (priv->filer_shadow[i].property == cls &&
            priv->filer_shadow[i].control == (RQFCR_CMP_EXACT | RQFCR_PID_PARSE | RQFCR_CLE | RQFCR_AND)) {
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
    // Mask entries, with AND but not CLE, are passed over, and entries of other kinds are saved
    // too. In the default table with class 0x120, 243 is passed over and 242, the closing entry of
    // the next cluster, becomes the hash entry, so the hash rules start at 241.
    for (int j = int(i) - 1; j > 0; j--) {
        u32 fcr = priv->filer_shadow[j].control;
        if ((fcr & RQFCR_AND) && !(fcr & RQFCR_CLE))
            continue;
        if ((fcr & RQFCR_CLE) && !(fcr & RQFCR_AND)) {
            set_entry(priv, u32(j), RQFCR_HASHTBL_0 | RQFCR_CLE, FPR_FILER_MASK);
            end = j;
            break;
        }
        save_fcr[k] = fcr;
        save_fpr[k] = priv->filer_shadow[j].property;
        k++;
    }
    int idx = end > 0 ? end - 1 : 0;
    priv->cur_filer_idx = u32(idx);
    auto put = [&](u32 fcr, u32 fpr) {
        // Below index 0 an entry is dropped without an error, which keeps the unsigned index from
        // wrapping.
        if (idx >= 0)
            set_entry(priv, u32(idx--), fcr, fpr);
    };
    // The ids are the property numbers that the RQFCR_PID constants below name, such as 0xd for
    // RQFCR_PID_SIA. The destination MAC address takes two entries because the filer holds it in
    // two halves. A field earlier in this list gets a higher index.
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

// ---- flow rules ----

constexpr u32 RQFCR_RJE = 0x100, RQFCR_PID_ARB = 0x2, RQFCR_PID_DAH = 0x3, RQFCR_PID_DAL = 0x4,
              RQFCR_PID_SAH = 0x5, RQFCR_PID_SAL = 0x6, RQFCR_PID_ETY = 0x7, RQFCR_PID_VID = 0x8,
              RQFCR_PID_PRI = 0x9, RQFCR_PID_TOS = 0xa, RQFCR_PID_L4P = 0xb, RQFCR_PID_DIA = 0xc,
              RQFCR_PID_SIA = 0xd, RQFCR_PID_DPT = 0xe, RQFCR_PID_SPT = 0xf;
constexpr u32 RQFPR_IPV4 = 0x200, RQFPR_TCP = 0x20, RQFPR_UDP = 0x10, RQFPR_VLN = 0x4000,
              RQFPR_CFI = 0x2000, RQFPR_EBC = 0x8000;
constexpr u32 FLOW_SCTP_V4 = 0x03, FLOW_IP_USER = 0x0d;
// Locations stop at 254 because rebuild_filer keeps the entry 255 for the final match.
// SCRATCH_LIMIT lies below the size of the scratch arrays, so the index of a rule's last entry is
// valid once the limit has been checked.
constexpr unsigned MAX_RULE_LOCATION = 254, SCRATCH_ENTRIES = 512, SCRATCH_LIMIT = 509;
constexpr u32 ARB_EXTRACTION = 0x330, ARB_BYTES = 0xc0c1c2c3;
constexpr u32 ECNTRL_FIFM = 0x8000;

// One flow rule, owned by the controller's rx_list from add_rule until del_rule or
// etsec_free_filer_rules frees it. The list is kept in rising location order without duplicates,
// and the masks in fs are complemented.
struct filer_rule {
    list_head list;
    ethtool_flow_fields fs;
};

// Scratch space in which the rules are converted before anything reaches the controller. The index
// counts the entries asked for and may run past the arrays.
struct filer_table {
    u32 fcr[SCRATCH_ENTRIES];
    u32 fpr[SCRATCH_ENTRIES];
    unsigned index;
};

// Reads network byte order one byte at a time, so neither alignment nor the CPU's byte order
// matters: c0 a8 01 0a gives 0xc0a8010a.
u32 get_be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
u16 get_be16(const u8* p) { return u16(p[0] << 8 | p[1]); }
u32 get_be24(const u8* p) { return u32(p[0]) << 16 | u32(p[1]) << 8 | p[2]; }

// A stored rule's masks are kept complemented: a set bit ignores the bit of the field.
void complement_masks(ethtool_flow_fields* fs)
{
    for (u8& b : fs->masks)
        b = u8(~b);
    // Extension bytes 0 to 7 are left as given. Running the function twice restores the original
    // masks, which get_rxnfc relies on to report a rule as it was entered.
    for (unsigned i = 8; i < 20; i++)
        fs->ext_masks[i] = u8(~fs->ext_masks[i]);
}

void put(filer_table* t, u32 fcr, u32 fpr)
{
    // An entry beyond the arrays is not stored but is still counted, so that convert_rule sees the
    // overflow and refuses the rule.
    if (t->index < SCRATCH_ENTRIES) {
        t->fcr[t->index] = fcr;
        t->fpr[t->index] = fpr;
    }
    t->index++;
}

// One attribute: its mask (ignored when it covers the whole field) and its value.
void add_attr(filer_table* t, u32 id, u32 value, u32 mask, unsigned width)
{
    // A shift by 32 would be undefined for a 32-bit value, so full width is handled apart. For
    // width 16 this gives 0xffff.
    u32 all = width >= 32 ? 0xffffffffu : (1u << width) - 1;
    if ((mask & all) == all)
        return;
    // A stored mask of zero ignores nothing, so the whole field is compared and the filer gets all
    // ones.
    if (mask == 0)
        mask = 0xffffffffu;
    else
        mask |= ~all;
    // An attribute takes two entries, the mask and then the comparison. Both carry AND, which ties
    // them to what follows; convert_rule takes it off the rule's last entry.
    put(t, RQFCR_AND | RQFCR_PID_MASK, mask);
    put(t, RQFCR_AND | id, value);
}

void add_parse(filer_table* t, u32 value, u32 mask)
{
    // Unlike in add_attr, the mask here is passed on unchanged and a set bit means that the parse
    // bit is compared.
    put(t, RQFCR_AND | RQFCR_PID_MASK, mask);
    put(t, RQFCR_AND | RQFCR_PID_PARSE, value);
}

void add_basic_ipv4(filer_table* t, const u8* v, const u8* m)
{
    // The value and mask bytes share one layout: source address at 0, destination address at 4,
    // source port at 8, destination port at 10 and type of service at 12. An attribute whose
    // stored mask ignores it adds no entries.
    add_attr(t, RQFCR_PID_SIA, get_be32(v), get_be32(m), 32);
    add_attr(t, RQFCR_PID_DIA, get_be32(v + 4), get_be32(m + 4), 32);
    add_attr(t, RQFCR_PID_DPT, get_be16(v + 10), get_be16(m + 10), 16);
    add_attr(t, RQFCR_PID_SPT, get_be16(v + 8), get_be16(m + 8), 16);
    add_attr(t, RQFCR_PID_TOS, v[12], m[12], 8);
}

// The entries of one rule, appended to the scratch table.
int convert_rule(etsec_private* priv, const ethtool_flow_fields* fs, filer_table* t)
{
    // The table already holds the entries of earlier rules; start marks where this rule's own
    // begin.
    unsigned start = t->index;
    u32 vlan_value = 0, vlan_mask = 0, id = 0, id_mask = 0, prio = 0, prio_mask = 0;
    bool vlan = false;
    u16 stored_mask = get_be16(&fs->ext_masks[10]);
    // Since stored masks are complemented, 0xffff means that no bit of the VLAN tag was asked for,
    // and the rule gets no VLAN part.
    if ((fs->flow_type & ETHTOOL_FLOW_EXT) && stored_mask != 0xffff) {
        vlan = true;
        u16 tci = get_be16(&fs->ext_values[10]);
        u16 mask = stored_mask ? stored_mask : 0xffff;
        vlan_value = RQFPR_VLN;
        vlan_mask = RQFPR_VLN;
        if (!(mask & 0x1000)) {
            vlan_mask |= RQFPR_CFI;
            if (tci & 0x1000)
                vlan_value |= RQFPR_CFI;
        }
        id = tci & 0xfff;
        id_mask = mask & 0xfff;
        prio = tci >> 13;
        prio_mask = mask >> 13;
    }
    const u8* v = fs->values;
    const u8* m = fs->masks;
    switch (fs->flow_type & ETHTOOL_FLOW_TYPE_MASK) {
    case ETHTOOL_FLOW_TCP_V4:
        add_parse(t, vlan_value | RQFPR_IPV4 | RQFPR_TCP, vlan_mask | RQFPR_IPV4 | RQFPR_TCP);
        add_basic_ipv4(t, v, m);
        break;
    case ETHTOOL_FLOW_UDP_V4:
        add_parse(t, vlan_value | RQFPR_IPV4 | RQFPR_UDP, vlan_mask | RQFPR_IPV4 | RQFPR_UDP);
        add_basic_ipv4(t, v, m);
        break;
    case FLOW_SCTP_V4:
        add_parse(t, vlan_value | RQFPR_IPV4, vlan_mask | RQFPR_IPV4);
        // The parse word here has just the IPv4 bit, so SCTP is recognised by its IP protocol
        // number, 132. The zero mask makes the comparison exact.
        add_attr(t, RQFCR_PID_L4P, 132, 0, 8);
        add_basic_ipv4(t, v, m);
        break;
    case FLOW_IP_USER:
        add_parse(t, vlan_value | RQFPR_IPV4, vlan_mask | RQFPR_IPV4);
        add_attr(t, RQFCR_PID_SIA, get_be32(v), get_be32(m), 32);
        add_attr(t, RQFCR_PID_DIA, get_be32(v + 4), get_be32(m + 4), 32);
        add_attr(t, RQFCR_PID_TOS, v[12], m[12], 8);
        add_attr(t, RQFCR_PID_L4P, v[14], m[14], 8);
        // Bytes 8 to 11 are compared through the arbitrary property, for which filer_usable writes
        // the ARB_EXTRACTION register.
        add_attr(t, RQFCR_PID_ARB, get_be32(v + 8), get_be32(m + 8), 32);
        break;
    case ETHTOOL_FLOW_ETHER: {
        if (vlan)
            add_parse(t, vlan_value, vlan_mask);
        add_attr(t, RQFCR_PID_SAH, get_be24(v + 6), get_be24(m + 6), 24);
        add_attr(t, RQFCR_PID_SAL, get_be24(v + 9), get_be24(m + 9), 24);
        static const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, none[6] = {};
        // A broadcast destination with no bit ignored is matched through the parse word's
        // broadcast bit. That costs two entries, where the two 24-bit halves of the address would
        // cost four.
        if (!memcmp(v, bcast, 6) && !memcmp(m, none, 6)) {
            add_parse(t, RQFPR_EBC, RQFPR_EBC);
        } else {
            add_attr(t, RQFCR_PID_DAH, get_be24(v), get_be24(m), 24);
            add_attr(t, RQFCR_PID_DAL, get_be24(v + 3), get_be24(m + 3), 24);
        }
        add_attr(t, RQFCR_PID_ETY, get_be16(v + 12), get_be16(m + 12), 16);
        break;
    }
    default:
        netdev_err(priv->ndev, "Rule not added: Unsupported Flow-type!\n");
        return -1;
    }
    if (vlan) {
        if (id || id_mask)
            add_attr(t, RQFCR_PID_VID, id, id_mask, 12);
        if (prio || prio_mask)
            add_attr(t, RQFCR_PID_PRI, prio, prio_mask, 3);
    }
    // A rule that ignores each of its fields has added nothing so far. This pair matches any
    // frame, and it also gives the code below a last entry to put the action in.
    if (t->index == start) {
        put(t, RQFCR_AND | RQFCR_PID_MASK, 0xffffffffu);
        put(t, RQFCR_CMP_MATCH, 0);
    }
    // This must precede the use of last: up to the limit the entry is sure to lie inside the
    // arrays, even after put has counted an overflow.
    if (t->index > SCRATCH_LIMIT) {
        netdev_err(priv->ndev, "Rule not added: No free space!\n");
        return -EBUSY;
    }
    unsigned last = t->index - 1;
    // Dropping AND ends the rule's chain, and the last entry carries the action: reject the frame,
    // or send it to a queue. Queue 3 gives 3 << 10, or 0xc00.
    t->fcr[last] &= ~RQFCR_AND;
    if (fs->destination == ETHTOOL_RING_DISCARD)
        t->fcr[last] |= RQFCR_RJE;
    else
        t->fcr[last] |= u32(fs->destination) << 10;
    // A rule of one pair stands alone. A longer one becomes a cluster, opened at its first
    // comparison and closed at its last entry. A TCP rule with just a destination port has four
    // entries, and CLE goes on the second and the fourth.
    if (t->index - start > 2) {
        t->fcr[start + 1] |= RQFCR_CLE;
        t->fcr[last] |= RQFCR_CLE;
    }
    return 0;
}

// The flow rules, in location order, written to the controller from index 0.
int rebuild_filer(etsec_private* priv)
{
    // The table is over 4 KiB, too large for a kernel stack, and it is cleared for each rebuild.
    static filer_table t;  // under the filer mutex
    memset(&t, 0, sizeof(t));
    for (filer_rule* r : list_entries(&priv->rx_list, &filer_rule::list)) {
        // Errors return before the first write_filer, so after a failure the controller still
        // holds the previous table. add_rule depends on this when it takes a rule back.
        int err = convert_rule(priv, &r->fs, &t);
        if (err)
            return err;
    }
    if (t.index > MAX_RULE_LOCATION) {
        netdev_err(priv->ndev, "Rule not added: No free space!\n");
        return -EBUSY;
    }
    u32 i = 0;
    for (; i < t.index && (t.fcr[i] || t.fpr[i]); i++)
        write_filer(priv, i, t.fcr[i], t.fpr[i]);
    // The rest is overwritten with entries that never match, or rules left from a longer table
    // would stay active.
    for (; i <= MAX_RULE_LOCATION; i++)
        write_filer(priv, i, RQFCR_CMP_NOMATCH, FPR_FILER_MASK);
    // A frame that no rule caught matches here. With neither the reject bit nor queue bits set, it
    // is accepted on queue 0.
    write_filer(priv, MAX_FILER_IDX, RQFCR_CMP_MATCH, 0);
    return 0;
}

bool filer_usable(etsec_private* priv)
{
    u32 rctrl = etsec_read(priv, etsec_reg::RCTRL);
    bool ok;
    if (etsec_read(priv, etsec_reg::ECNTRL) & ECNTRL_FIFM) {
        netdev_notice(priv->ndev, "Interface in FIFO mode\n");
        ok = (rctrl & 0xe0) == 0xe0;
    } else {
        ok = (rctrl & 0xc0) == 0xc0;
    }
    if (!ok) {
        netdev_warn(priv->ndev, "Receive Queue Filtering disabled\n");
        return false;
    }
    netdev_info(priv->ndev, "Receive Queue Filtering enabled\n");
    // More than a query: when the filer is usable, this also sets up the extraction that
    // FLOW_IP_USER rules compare against.
    etsec_write(priv, ARB_EXTRACTION, ARB_BYTES);
    return true;
}

int add_rule(etsec_private* priv, const ethtool_flow_fields* want)
{
    // ETHTOOL_RING_DISCARD is not a queue number, so it is let through before the range check.
    if ((want->destination != ETHTOOL_RING_DISCARD && want->destination >= priv->num_rx_queues) ||
        want->location > MAX_RULE_LOCATION)
        return -EINVAL;
    auto* rule = static_cast<filer_rule*>(kzalloc(sizeof(filer_rule), GFP_KERNEL));
    if (!rule)
        return -ENOMEM;
    // The rule keeps its own copy with complemented masks. The checks below go on reading want,
    // whose masks are still as the user gave them.
    rule->fs = *want;
    complement_masks(&rule->fs);
    if (want->flow_type & ETHTOOL_FLOW_EXT) {
        bool user_data = false;
        for (unsigned i = 12; i < 20; i++)
            user_data |= want->ext_masks[i] != 0;
        // User data and a foreign IP version lead to warnings only; the rule is still added
        // without them.
        if (user_data) {
            netdev_warn(priv->ndev, "User-specific data not supported!\n");
            netdev_warn(priv->ndev, "VLAN-etype not supported!\n");
        }
    }
    if ((want->flow_type & ETHTOOL_FLOW_TYPE_MASK) == FLOW_IP_USER && want->values[13] != 4)
        netdev_warn(priv->ndev, "IP-Version differing from IPv4 not supported!\n");
    // The filer is checked just for the first rule, as later ones find it already set up. The new
    // rule is not in the list yet, so freeing it is enough.
    if (!priv->rx_list_count && !filer_usable(priv)) {
        kfree(rule);
        return -EOPNOTSUPP;
    }
    // If no stored location is larger, the list head stays the insertion point and the rule goes
    // last. With 1 and 5 stored, a rule for 3 goes in before 5. The order matters because
    // rebuild_filer places lower locations at lower indices.
    list_head* before = &priv->rx_list;
    for (filer_rule* r : list_entries(&priv->rx_list, &filer_rule::list)) {
        if (r->fs.location == want->location) {
            netdev_err(priv->ndev, "Rule not added: ID %d not free!\n", int(want->location));
            kfree(rule);
            return -EBUSY;
        }
        if (r->fs.location > want->location) {
            before = &r->list;
            break;
        }
    }
    list_push_back(&rule->list, before);
    priv->rx_list_count++;
    int err = rebuild_filer(priv);
    if (err) {
        list_unlink(&rule->list);
        priv->rx_list_count--;
        kfree(rule);
    }
    return err;
}

int del_rule(etsec_private* priv, u32 location)
{
    for (filer_rule* r : list_entries(&priv->rx_list, &filer_rule::list)) {
        if (r->fs.location != location)
            continue;
        list_unlink(&r->list);
        priv->rx_list_count--;
        // The loop must not go on after this, since its position was in the freed rule; hence the
        // return below. The remaining rules had already been converted successfully, so the
        // rebuild's result is not needed.
        kfree(r);
        (void)rebuild_filer(priv);
        return 0;
    }
    return -EINVAL;
}

int get_rxnfc(net_device* dev, ethtool_rxnfc_rec* rec, u32* rule_locs)
{
    etsec_private* priv = etsec_priv(dev);
    switch (rec->cmd) {
    case ETHTOOL_GET_RX_RINGS:
        rec->data = priv->num_rx_queues;
        return 0;
    case ETHTOOL_GET_RX_RULE_COUNT:
        rec->rule_count = priv->rx_list_count;
        return 0;
    case ETHTOOL_GET_RX_RULE:
        for (filer_rule* r : list_entries(&priv->rx_list, &filer_rule::list))
            if (r->fs.location == rec->flow.location) {
                rec->flow = r->fs;
                // Works on the caller's copy, so the stored rule keeps its complemented masks.
                complement_masks(&rec->flow);
                return 0;
            }
        return -EINVAL;
    case ETHTOOL_GET_RX_RULES: {
        unsigned n = 0;
        for (filer_rule* r : list_entries(&priv->rx_list, &filer_rule::list)) {
            // On entry rule_count is the room in rule_locs, and on success it becomes the number
            // written. The test comes before the write, so a list that fits exactly passes.
            if (n == rec->rule_count)
                return -EMSGSIZE;
            rule_locs[n++] = r->fs.location;
        }
        rec->data = MAX_FILER_IDX;
        rec->rule_count = n;
        return 0;
    }
    default:
        return -EINVAL;
    }
}

int set_rxnfc(net_device* dev, ethtool_rxnfc_rec* rec)
{
    etsec_private* priv = etsec_priv(dev);
    if (test_bit(ETSEC_STATE_RESETTING, &priv->state))
        return -EBUSY;
    // Held until the function returns. It guards the rule list, the filer's registers and shadow,
    // and the static scratch arrays of set_hash_opts and rebuild_filer.
    mutex_guard m(&priv->rx_queue_access);
    switch (rec->cmd) {
    case ETHTOOL_SET_RX_HASH_FIELDS:
        return set_hash_opts(priv, rec->flow_type, rec->data);
    case ETHTOOL_INS_RX_RULE:
        return add_rule(priv, &rec->flow);
    case ETHTOOL_DEL_RX_RULE:
        return del_rule(priv, rec->flow.location);
    default:
        return -EINVAL;
    }
}

}  // namespace

void etsec_free_filer_rules(etsec_private* priv)
{
    // Takes the first rule until none is left, unlinking it before the free so that the head never
    // points at freed memory. The controller's entries are not touched.
    while (!list_empty(&priv->rx_list)) {
        auto* r = container_of(priv->rx_list.next, &filer_rule::list);
        list_unlink(&r->list);
        kfree(r);
    }
    priv->rx_list_count = 0;
}

void etsec_init_filer_table(etsec_private* priv)
{
    u32 idx = MAX_FILER_IDX;
    // Lays out all 256 entries through set_entry, so shadow and controller start out equal: the
    // final match at 255, six clusters of four from 254 down to 231, and entries that never match
    // from 230 down to 0. cur_filer_idx ends up at 231, the lowest index in use.
    set_entry(priv, idx--, RQFCR_CMP_MATCH, FPR_FILER_MASK);
    for (u32 cls : PARSE_CLASSES)
        idx = etsec_filer_add_class_cluster(priv, idx, cls);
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
    .query_link_settings = phy_ethtool_get_link_ksettings,
    .apply_link_settings = phy_ethtool_set_link_ksettings,
};

}  // namespace varnu
