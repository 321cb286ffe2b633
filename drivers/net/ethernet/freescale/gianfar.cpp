// The eTSEC driver's probe and remove, MAC reset, halt and address filters (see gianfar.h).
#include "gianfar.h"

#include <varnu/bitops.h>
#include <varnu/crc32.h>
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/interrupt.h>
#include <varnu/io.h>
#include <varnu/irqflags.h>
#include <varnu/of.h>
#include <varnu/of_address.h>
#include <varnu/of_device.h>
#include <varnu/of_irq.h>
#include <varnu/of_net.h>
#include <varnu/of_mdio.h>
#include <varnu/phy_fixed.h>
#include <varnu/platform_device.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <net/sch_generic.h>
#include <varnu/string.h>

#include <asm/delay.h>
#include <asm/io.h>
#include <asm/pvr.h>

namespace varnu {

// Brings an eTSEC Ethernet controller up from its device-tree node and takes it down again, with
// the register access, halt, reset and address filtering this needs. Probe counts the interrupt
// groups, allocates queues, maps registers and derives flags, then init_hw halts, resets and
// reprograms the MAC before register_netdev exposes the device. The shared state is etsec_private:
// the reset rebuilds the registers from the flags, ring sizes and addresses kept there and in the
// net_device, so these must be filled in first. The multicast filter relies on the hash_regs table
// and hash_width that probe sets. Remove unregisters the device before it releases what the device
// uses.
u32 etsec_read(const u8* regs, u32 offset) { return ioread32be(regs + offset); }
void etsec_write(u8* regs, u32 offset, u32 value) { iowrite32be(value, regs + offset); }

// One constant table serves every device that probe sets up; the per-device state is reached from
// the net_device through etsec_priv.
const netdev_driver_ops etsec_netdev_ops = {
    .open = etsec_open,
    .stop = etsec_close,
    .start_xmit = etsec_start_xmit,
    .set_rx_mode = etsec_set_rx_mode,
    .set_mac_address = etsec_set_mac_address,
    .validate_addr = eth_validate_addr,
    .do_ioctl = etsec_ioctl,
    .change_mtu = etsec_change_mtu,
    .tx_timeout = etsec_tx_timeout,
    .get_stats = etsec_get_stats,
    .set_features = etsec_set_features,
    .change_carrier = fixed_phy_change_carrier,
};

// Each group has its own event and mask registers, so both are written per group. Writing ones to
// IEVENT acknowledges the events pending there.
void etsec_ints_disable(etsec_private* priv)
{
    for (unsigned g = 0; g < priv->num_grps; g++) {
        u8* regs = priv->gfargrp[g].regs;
        etsec_write(regs, etsec_reg::IEVENT, 0xffffffff);
        etsec_write(regs, etsec_reg::IMASK, 0);
    }
}

// IEVENT is not written here, so events latched since etsec_ints_disable are still pending when
// the mask opens.
void etsec_ints_enable(etsec_private* priv)
{
    for (unsigned g = 0; g < priv->num_grps; g++)
        etsec_write(priv->gfargrp[g].regs, etsec_reg::IMASK, etsec_ev::MASK_INIT);
}

// A graceful stop that never completes (a receiver that keeps taking frames, or the erratum's
// idle controller that never says so) must not hold the caller for ever: after the bounded
// wait the driver says so and takes the MAC down regardless, which stops the DMA for good.
void etsec_halt(etsec_private* priv)
{
    // No queue is left enabled before the stop is requested, and the delay gives work already
    // under way time to drain.
    etsec_write(priv, etsec_reg::RQUEUE, 0);
    etsec_write(priv, etsec_reg::TQUEUE, 0);
    mdelay(10);
    etsec_ints_disable(priv);
    constexpr u32 both = etsec_ev::GTSC | etsec_ev::GRSC;
    // etsec_ints_disable has just acknowledged the old events, so a stop bit seen from here on was
    // raised after that and is not left over from an earlier halt.
    if ((etsec_read(priv, etsec_reg::IEVENT) & both) != both) {
        etsec_write(priv, etsec_reg::DMACTRL,
                    etsec_read(priv, etsec_reg::DMACTRL) | DMACTRL_GRS | DMACTRL_GTS);
        bool stopped = false;
        for (u32 i = 0; i < ETSEC_HALT_POLLS && !stopped; i++) {
            u32 ev = etsec_read(priv, etsec_reg::IEVENT);
            // The receive stop alone is enough to end the wait; the transmit stop is requested too
            // but not waited for on its own.
            if ((ev & both) == both || (ev & etsec_ev::GRSC))
                stopped = true;
            else if (priv->errata & ETSEC_ERRATA_A002) {
                // With the erratum the stop event may never come, so an idle receiver counts as
                // stopped. It is idle when bits 7 to 14 equal bits 23 to 30: 0x02800280 gives 5
                // and 5.
                u32 idle = etsec_read(priv, etsec_reg::RIDLE);
                if (((idle >> 7) & 0xff) == ((idle >> 23) & 0xff))
                    stopped = true;
            }
            // The delay is skipped once stopped, so the longest wait is about ETSEC_HALT_POLLS
            // microseconds plus the register reads.
            if (!stopped)
                udelay(1);
        }
        if (!stopped && priv->ndev)
            netdev_warn(priv->ndev, "graceful stop did not complete; disabling the MAC\n");
    }
    // Only the two enable bits are cleared; the rest of MACCFG1 is kept by the read-modify-write.
    etsec_write(priv, etsec_reg::MACCFG1,
                etsec_read(priv, etsec_reg::MACCFG1) & ~(MACCFG1_RX_EN | MACCFG1_TX_EN));
}

// The registers hold the address with its bytes reversed, last byte on top. For 00:04:9f:01:02:03
// the high word is 0x0302019f and the low word 0x04000000. Entry 0 is the station's own address;
// entries 1 to 15 are used for exact multicast matches.
void etsec_write_mac_entry(etsec_private* priv, unsigned n, const u8* a)
{
    etsec_write(priv, etsec_reg::macstn_hi(n), u32(a[5]) << 24 | u32(a[4]) << 16 | u32(a[3]) << 8 | a[2]);
    etsec_write(priv, etsec_reg::macstn_lo(n), u32(a[1]) << 24 | u32(a[0]) << 16);
}

namespace {

const u8 zero_addr[6] = {};

// Both the IADDR and GADDR banks are cleared whatever the hash width, so no bit survives from an
// earlier setting.
void clear_hash(etsec_private* priv)
{
    for (unsigned i = 0; i < 8; i++) {
        etsec_write(priv, etsec_reg::IADDR0 + 4 * i, 0);
        etsec_write(priv, etsec_reg::GADDR0 + 4 * i, 0);
    }
}

// Swaps single bits, then pairs, nibbles, bytes and halves, so bit n ends at bit 31 - n:
// 0x00000001 becomes 0x80000000.
u32 bit_reverse32(u32 v)
{
    v = ((v >> 1) & 0x55555555) | ((v & 0x55555555) << 1);
    v = ((v >> 2) & 0x33333333) | ((v & 0x33333333) << 2);
    v = ((v >> 4) & 0x0f0f0f0f) | ((v & 0x0f0f0f0f) << 4);
    v = ((v >> 8) & 0x00ff00ff) | ((v & 0x00ff00ff) << 8);
    return (v >> 16) | (v << 16);
}

// Only ever adds a bit, so the caller clears the filter first. Addresses that hash alike share one
// bit, and a frame for an unlisted address with the same hash matches as well.
void set_hash_for_addr(etsec_private* priv, const u8* addr)
{
    unsigned reg;
    u32 bit = etsec_hash_bit_of(addr, priv->hash_width, &reg);
    u8* r = priv->hash_regs[reg];
    iowrite32be(ioread32be(r) | bit, r);
}

}  // namespace

// The bit a multicast address sets in the hash of `width` bits: the reflected CRC-32 (all ones
// in, no final complement) reversed, its top `width` bits split into register and bit, the
// bit counted from the register's most significant end.
u32 etsec_hash_bit_of(const u8* addr, unsigned width, unsigned* reg)
{
    // A width of 8 takes three bits for the register, 0 to 7; a width of 9 takes four, 0 to 15,
    // which still fits the sixteen entries of hash_regs. In both cases five further bits pick the
    // bit.
    u32 result = bit_reverse32(crc32_le(~0u, addr, 6));
    *reg = result >> (37 - width);
    // For a reversed CRC of 0xa5000000, width 8 gives register 5 and bit 5, a mask of 0x04000000;
    // width 9 gives register 10 and bit 10, a mask of 0x00200000.
    unsigned bit = (result >> (32 - width)) & 31;
    return 0x80000000u >> bit;
}

// Rebuilds the receive filter from the device's flags and multicast list. RCTRL is read back and
// only its promiscuous bit changed, so the other bits that etsec_mac_reset set stay as they were.
void etsec_set_rx_mode(net_device* dev)
{
    etsec_private* priv = etsec_priv(dev);
    u32 rctrl = etsec_read(priv, etsec_reg::RCTRL);
    if (dev->flags & IFACE_PROMISC)
        rctrl |= RCTRL_PROM;
    else
        rctrl &= ~RCTRL_PROM;
    etsec_write(priv, etsec_reg::RCTRL, rctrl);

    // Setting every hash bit lets any multicast address match, so the list need not be walked and
    // the exact-match entries are left alone.
    if (dev->flags & IFACE_ALLMULTI) {
        for (u8* r : priv->hash_regs)
            iowrite32be(0xffffffff, r);
        return;
    }
    // The filter is emptied before it is refilled, because the loop below only adds; otherwise
    // addresses that have left the list would still match.
    clear_hash(priv);
    unsigned idx = 1;
    // The spare exact-match entries are zeroed first, so that a shorter list does not leave old
    // addresses in the higher ones.
    if (priv->device_flags & DEVF_EXTENDED_HASH)
        for (unsigned n = 1; n < 16; n++)
            etsec_write_mac_entry(priv, n, zero_addr);
    // The lock keeps the multicast list from changing while it is walked.
    spin_lock_guard g(&dev->addr_list_lock);
    for (hw_addr_entry* ha : list_entries(&dev->mc.list, &hw_addr_entry::list)) {
        // The first fifteen addresses take the exact entries 1 to 15 and the rest go to the hash.
        // With twenty addresses, five are hashed.
        if ((priv->device_flags & DEVF_EXTENDED_HASH) && idx < 16)
            etsec_write_mac_entry(priv, idx++, ha->addr);
        else
            set_hash_for_addr(priv, ha->addr);
    }
}

// eth_mac_addr checks the new address and stores it in dev_addr; the hardware entry is written
// only after it succeeds, so the two stay the same when an address is refused.
int etsec_set_mac_address(net_device* dev, void* addr)
{
    int err = eth_mac_addr(dev, addr);
    if (err)
        return err;
    etsec_write_mac_entry(etsec_priv(dev), 0, dev->dev_addr);
    return 0;
}

// Resets the MAC and programs it again from software state. The caller halts it first, as init_hw
// does. It returns with interrupts masked and without setting the receive and transmit enables in
// MACCFG1.
void etsec_mac_reset(etsec_private* priv)
{
    net_device* ndev = priv->ndev;
    // The reset bit has to be held for a moment and then released before other registers are
    // programmed, hence a delay after each write.
    etsec_write(priv, etsec_reg::MACCFG1, MACCFG1_SOFT_RESET);
    udelay(3);
    etsec_write(priv, etsec_reg::MACCFG1, 0);
    udelay(3);

    // Worked out afresh at each reset from the same four conditions that set the checksum, VLAN,
    // time stamp and filer bits in RCTRL below, so the flag agrees with what the hardware is told.
    priv->uses_rxfcb = (ndev->features & (DEV_FEAT_RXCSUM | DEV_FEAT_HW_VLAN_CTAG_RX)) ||
                       priv->hwts_rx_en || (priv->flags & ETSEC_F_RX_FILER);
    etsec_write(priv, etsec_reg::MAXFRM, MAXFRM_INIT);
    etsec_write(priv, etsec_reg::MRBLR, MRBLR_INIT);
    etsec_write(priv, etsec_reg::MINFLR, MINFLR_INIT);
    etsec_write(priv, etsec_reg::MACCFG2,
                (priv->errata & ETSEC_ERRATA_74) ? MACCFG2_INIT_74 : MACCFG2_INIT);

    clear_hash(priv);
    if (priv->device_flags & DEVF_EXTENDED_HASH)
        for (unsigned n = 1; n < 16; n++)
            etsec_write_mac_entry(priv, n, zero_addr);

    u32 rctrl = 0;
    // With the filer on, the poll mode decides how the filer spreads frames over the receive
    // queues.
    if (priv->flags & ETSEC_F_RX_FILER) {
        rctrl |= RCTRL_FILER;
        etsec_write(priv, etsec_reg::RQUEUE_DIST0,
                    priv->poll_mode == etsec_poll_mode::single_queue ? RQUEUE_DIST_SQ : RQUEUE_DIST_MQ);
    }
    if (ndev->flags & IFACE_PROMISC)
        rctrl |= RCTRL_PROM;
    if (ndev->features & DEV_FEAT_RXCSUM)
        rctrl |= RCTRL_CSUM;
    if (priv->device_flags & DEVF_EXTENDED_HASH)
        rctrl |= RCTRL_EXTHASH;
    // The padding sits in a field starting at bit 16: the 10 that probe sets for timer-capable
    // devices becomes 0x000a0000. Zero adds nothing.
    rctrl |= (u32(priv->padding) << 16) & RCTRL_PADDING_MASK;
    if (priv->hwts_rx_en)
        rctrl |= RCTRL_TS;
    if (ndev->features & DEV_FEAT_HW_VLAN_CTAG_RX)
        rctrl |= RCTRL_VLEX;
    // RCTRL is written twice on purpose: flow control based on free descriptors (RCTRL_LFC) is
    // switched on only after each ring's length and the pause time are in place.
    etsec_write(priv, etsec_reg::RCTRL, rctrl);
    // The ring length shares its register with the threshold in RQPRM_INIT, so the two must not
    // overlap.
    for (unsigned q = 0; q < priv->num_rx_queues; q++)
        etsec_write(priv, etsec_reg::rqprm(q), priv->rx_queue[q]->rx_ring_size | RQPRM_INIT);
    etsec_write(priv, etsec_reg::PTV, PTV_INIT);
    etsec_write(priv, etsec_reg::RCTRL, rctrl | RCTRL_LFC);

    u32 tctrl = 0;
    if (ndev->features & DEV_FEAT_IP_CSUM)
        tctrl |= TCTRL_CSUM;
    // Priority scheduling needs no weights; otherwise the weights are written before TCTRL selects
    // the weighted scheme.
    if (priv->flags & ETSEC_F_PRIO_SCHED) {
        tctrl |= TCTRL_PRIO;
    } else {
        etsec_write(priv, etsec_reg::TR03WT, TR_WEIGHT_INIT);
        etsec_write(priv, etsec_reg::TR47WT, TR_WEIGHT_INIT);
        tctrl |= TCTRL_WRRS;
    }
    if (ndev->features & DEV_FEAT_HW_VLAN_CTAG_TX)
        tctrl |= TCTRL_VLINS;
    etsec_write(priv, etsec_reg::TCTRL, tctrl);

    // The station address is put back from dev_addr after the reset. The receive mode comes after
    // RCTRL because etsec_set_rx_mode modifies the value it reads there.
    etsec_write_mac_entry(priv, 0, ndev->dev_addr);
    etsec_set_rx_mode(ndev);
    etsec_ints_disable(priv);

    // A single group has one coalescing register per direction, filled from queue 0; with several
    // groups each queue has its own. Zero is written first, so coalescing is off before a new
    // value goes in and stays off for a queue that does not want it.
    if (priv->mode == etsec_mode::single_group) {
        etsec_write(priv, etsec_reg::TXIC, 0);
        if (priv->tx_queue[0]->txcoalescing)
            etsec_write(priv, etsec_reg::TXIC, priv->tx_queue[0]->txic);
        etsec_write(priv, etsec_reg::RXIC, 0);
        if (priv->rx_queue[0]->rxcoalescing)
            etsec_write(priv, etsec_reg::RXIC, priv->rx_queue[0]->rxic);
    } else {
        for (unsigned q = 0; q < priv->num_tx_queues; q++) {
            etsec_write(priv, etsec_reg::txic_mq(q), 0);
            if (priv->tx_queue[q]->txcoalescing)
                etsec_write(priv, etsec_reg::txic_mq(q), priv->tx_queue[q]->txic);
        }
        for (unsigned q = 0; q < priv->num_rx_queues; q++) {
            etsec_write(priv, etsec_reg::rxic_mq(q), 0);
            if (priv->rx_queue[q]->rxcoalescing)
                etsec_write(priv, etsec_reg::rxic_mq(q), priv->rx_queue[q]->rxic);
        }
    }
}

namespace {

constexpr u32 SVR_8548 = 0x803100, SVR_MPC8313 = 0x80e200;

// Which controller faults this SoC has, from the core's and the SoC's version registers.
void detect_errata(etsec_private* priv)
{
    u32 pvr = mfpvr(), svr = mfsvr();
    // Bit 0x800 is dropped so that SoC variants differing only there compare equal: an SVR of
    // 0x80390020 gives 0x803900, then 0x803100, which is SVR_8548 at revision 0x20.
    u32 soc = (svr >> 8) & ~0x800u, rev = svr & 0xffff;
    // Set for every SoC, so etsec_halt always has its idle test and the message at the end is
    // always printed.
    priv->errata |= ETSEC_ERRATA_A002;
    if (pvr_version(pvr) == 0x8020 || pvr_version(pvr) == 0x8021) {
        u32 rev8 = svr & 0xff;
        if (soc == SVR_8548 && rev8 == 0x20)
            priv->errata |= ETSEC_ERRATA_12;
        if (soc == SVR_8548 && rev8 <= 0x30)
            priv->errata |= ETSEC_ERRATA_76;
        // This mask drops bit 0x100 as well as 0x800, so four SVR values match the one constant.
        if (((svr >> 8) & 0xfff6ff) == SVR_MPC8313 && rev8 < 0x20)
            priv->errata |= ETSEC_ERRATA_76;
    } else if (pvr == 0x80850010 && ((svr >> 16) & 0xfff6) == 0x80b0) {
        priv->errata |= ETSEC_ERRATA_76;
        // Exactly one of the two applies: revisions from 0x20 on have erratum 74, earlier ones
        // have erratum 12.
        priv->errata |= rev >= 0x20 ? ETSEC_ERRATA_74 : ETSEC_ERRATA_12;
    } else if (pvr == 0x80861010 && ((svr >> 16) & 0xfff0) == 0x80c0) {
        priv->errata |= ETSEC_ERRATA_74 | ETSEC_ERRATA_76;
    }
    if (priv->errata)
        dev_info(priv->dev, "enabled errata workarounds, flags: 0x%x\n", priv->errata);
}

// Reversing the byte as a 32-bit value leaves it in the top byte, hence the shift: 0xaa becomes
// 0x55.
u8 reverse_byte(u8 b)
{
    return u8(bit_reverse32(b) >> 24);
}

// kfree accepts null, so a group whose allocation stopped half way can be passed in. Clearing the
// pointers makes a second call do nothing.
void free_irq_infos(etsec_group* grp)
{
    for (etsec_irq_info*& info : grp->irqinfo) {
        kfree(info);
        info = nullptr;
    }
}

// Sets up the next group from its node: interrupts, registers and the queues it serves. The queues
// must already be allocated. On failure it frees nothing; probe's unwinding walks the whole group
// array, not just num_grps, and so finds a half-built group too.
int etsec_parse_group(of_node* np, etsec_private* priv, const char* model)
{
    unsigned g = priv->num_grps;
    etsec_group* grp = &priv->gfargrp[g];
    for (etsec_irq_info*& info : grp->irqinfo) {
        info = static_cast<etsec_irq_info*>(kzalloc(sizeof(etsec_irq_info), GFP_KERNEL));
        if (!info)
            return -ENOMEM;
    }
    grp->regs = static_cast<u8*>(of_iomap(np, 0));
    if (!grp->regs)
        return -ENOMEM;
    grp->irqinfo[ETSEC_IRQ_TX]->irq = irq_of_parse_and_map(np, 0);
    // A "FEC" model has just the one interrupt, and the others keep 0. Any other model needs all
    // three, and a number of 0 means the mapping failed.
    if (!model || strcasecmp(model, "FEC")) {
        grp->irqinfo[ETSEC_IRQ_RX]->irq = irq_of_parse_and_map(np, 1);
        grp->irqinfo[ETSEC_IRQ_ER]->irq = irq_of_parse_and_map(np, 2);
        for (etsec_irq_info* info : grp->irqinfo)
            if (!info->irq)
                return -EINVAL;
    }
    grp->priv = priv;
    // Counted only once registers and interrupts are there, so num_grps covers usable groups.
    priv->num_grps++;
    u32 rx_map = 0xff, tx_map = 0xff;
    if (priv->mode == etsec_mode::multi_group) {
        (void)of_property_read_u32(np, "fsl,rx-bit-map", &rx_map);
        (void)of_property_read_u32(np, "fsl,tx-bit-map", &tx_map);
        // Single-queue polling: one queue per group, whatever the tree says.
        rx_map = tx_map = 0xaau >> g;
    }
    // In the map the most significant bit stands for queue 0; reversing it makes bit q stand for
    // queue q. In multi-group mode group 0 has 0xaa, which becomes 0x55 and holds queue 0; group 1
    // has 0x55, which becomes 0xaa and holds queue 1.
    grp->rx_bit_map = reverse_byte(u8(rx_map));
    grp->tx_bit_map = reverse_byte(u8(tx_map));
    for (unsigned q = 0; q < priv->num_rx_queues; q++) {
        if (!(grp->rx_bit_map & (1ul << q)))
            continue;
        // The group's own queue pointer is the lowest-numbered queue in its map.
        if (!grp->rx_queue)
            grp->rx_queue = priv->rx_queue[q];
        grp->num_rx_queues++;
        // The group gathers the halt bits of its own queues, while rqueue gathers the enable bits
        // of all groups.
        grp->rstat |= rstat_qhlt(q);
        priv->rqueue |= rqueue_en(q);
        priv->rx_queue[q]->grp = grp;
    }
    for (unsigned q = 0; q < priv->num_tx_queues; q++) {
        if (!(grp->tx_bit_map & (1ul << q)))
            continue;
        if (!grp->tx_queue)
            grp->tx_queue = priv->tx_queue[q];
        grp->num_tx_queues++;
        grp->tstat |= tstat_thlt(q);
        priv->tqueue |= tqueue_en(q);
        priv->tx_queue[q]->grp = grp;
    }
    return 0;
}

void free_queues(etsec_private* priv)
{
    for (etsec_tx_queue*& q : priv->tx_queue) {
        kfree(q);
        q = nullptr;
    }
    for (etsec_rx_queue*& q : priv->rx_queue) {
        kfree(q);
        q = nullptr;
    }
}

// Walks the whole array and skips groups never mapped, so it also serves a probe that failed part
// way.
void unmap_groups(etsec_private* priv)
{
    for (etsec_group& grp : priv->gfargrp) {
        if (grp.regs)
            iounmap(grp.regs);
        grp.regs = nullptr;
    }
}

void free_groups(etsec_private* priv)
{
    for (etsec_group& grp : priv->gfargrp)
        free_irq_infos(&grp);
}

// Used when the tree names no PHY mode: the mode is read from ECNTRL, so group 0 must be mapped.
// The tests run from the most specific bit down, since TBI and RTBI, like the RMII and RGMII
// cases, differ only in a second bit.
phy_iface interface_from_ecntrl(etsec_private* priv)
{
    u32 ecntrl = etsec_read(priv, etsec_reg::ECNTRL);
    if (ecntrl & ECNTRL_SGMII)
        return PHY_IF_SGMII;
    if (ecntrl & ECNTRL_TBI)
        return (ecntrl & ECNTRL_REDUCED) ? PHY_IF_RTBI : PHY_IF_TBI;
    if (ecntrl & ECNTRL_REDUCED) {
        if (ecntrl & ECNTRL_RMII)
            return PHY_IF_RMII;
        return priv->interface == PHY_IF_RGMII_ID ? PHY_IF_RGMII_ID : PHY_IF_RGMII;
    }
    return (priv->device_flags & DEVF_GIGABIT) ? PHY_IF_GMII : PHY_IF_MII;
}

// Brings the hardware to a known state before registration. The halt must come first, so that the
// DMA is not cut off by the reset in the middle of a transfer.
void init_hw(etsec_private* priv)
{
    etsec_halt(priv);
    etsec_mac_reset(priv);
    if (priv->device_flags & DEVF_RMON) {
        for (u32 off = 0; off < etsec_reg::RMON_BYTES; off += 4)
            etsec_write(priv, etsec_reg::RMON + off, 0);
        // All carry interrupts of the counters are masked, so a counter that wraps raises none.
        etsec_write(priv, etsec_reg::CAM1, 0xffffffff);
        etsec_write(priv, etsec_reg::CAM2, 0xffffffff);
    }
    etsec_write(priv, etsec_reg::ECNTRL, ECNTRL_INIT);
    u32 attr = ATTR_INIT;
    if (priv->device_flags & DEVF_BUF_STASHING) {
        attr |= ATTR_BUFSTASH;
        // Length in the upper half, index in the lower: a length of 96 with index 0 is written as
        // 0x00600000.
        etsec_write(priv, etsec_reg::ATTRELI, priv->rx_stash_size << 16 | priv->rx_stash_index);
    }
    if (priv->device_flags & DEVF_BD_STASHING)
        attr |= ATTR_BDSTASH;
    etsec_write(priv, etsec_reg::ATTR, attr);
    etsec_write(priv, etsec_reg::FIFO_TX_THR, FIFO_TX_THR_INIT);
    etsec_write(priv, etsec_reg::FIFO_TX_STARVE, FIFO_TX_STARVE_INIT);
    etsec_write(priv, etsec_reg::FIFO_TX_STARVE_SHUTOFF, FIFO_TX_STARVE_SHUTOFF_INIT);
    // With several groups the hardware has to be told which group's interrupt serves each queue.
    // The bits come from the maps etsec_parse_group stored.
    if (priv->num_grps > 1) {
        for (unsigned g = 0; g < priv->num_grps; g++) {
            etsec_group* grp = &priv->gfargrp[g];
            u32 isrg = 0;
            for (unsigned q = 0; q < ETSEC_MAX_QUEUES; q++) {
                if (grp->rx_bit_map & (1ul << q))
                    isrg |= isrg_rx(q);
                if (grp->tx_bit_map & (1ul << q))
                    isrg |= isrg_tx(q);
            }
            etsec_write(priv, etsec_reg::isrg(g), isrg);
        }
    }
}

// Called after register_netdev, when the device's name is settled. With several interrupts the
// names look like eth0_g1_rx; otherwise all three carry the plain device name. The single digit is
// enough only while group numbers stay below ten.
void name_irqs(etsec_private* priv)
{
    const char* suffix[3] = {"_tx", "_rx", "_er"};
    for (unsigned g = 0; g < priv->num_grps; g++) {
        etsec_group* grp = &priv->gfargrp[g];
        for (unsigned i = 0; i < 3; i++) {
            char* name = grp->irqinfo[i]->name;
            if (priv->device_flags & DEVF_MULTI_INTR)
                snprintf(name, sizeof(grp->irqinfo[i]->name), "%s%s%c%s", priv->ndev->name, "_g",
                         char('0' + g), suffix[i]);
            else
                (void)strscpy(name, priv->ndev->name, sizeof(grp->irqinfo[i]->name));
        }
    }
}

// Everything probe set up before registration, in reverse.
void probe_unwind(etsec_private* priv, of_node* np, bool fixed_link)
{
    // The net_device is not freed here, since priv lives inside it; the caller does that
    // afterwards.
    if (fixed_link)
        etsec_fixed_link_deregister(np);
    unmap_groups(priv);
    free_groups(priv);
    free_queues(priv);
}

// Allocates and parses first, then fills in the settings, programs the hardware and registers the
// device last. Errors before registration leave through the labels at the end, each of which falls
// through to the next.
int etsec_probe(platform_device* ofdev)
{
    of_node* np = ofdev->dev.of_node;
    unsigned num_grps = 1;
    etsec_mode mode = etsec_mode::single_group;
    if (of_device_is_compatible(np, "fsl,etsec2")) {
        mode = etsec_mode::multi_group;
        num_grps = 0;
        for (of_node* c = of_get_next_available_child(np, nullptr); c; c = of_get_next_available_child(np, c))
            if (of_node_name_eq(c, "queue-group"))
                num_grps++;
        // Refused before anything is allocated: gfargrp has a fixed size, and with no group there
        // would be no registers to map.
        if (num_grps == 0 || num_grps > ETSEC_MAX_GROUPS) {
            dev_err(&ofdev->dev, "Invalid # of int groups(%d)\n", int(num_grps));
            printk(KERN_ERR "gianfar_driver: Cannot do alloc_etherdev, aborting\n");
            return -EINVAL;
        }
    }
    // One transmit and one receive queue per group, which is what single-queue polling expects.
    unsigned num_tx = num_grps, num_rx = num_grps;
    net_device* dev = alloc_etherdev_mqs(sizeof(etsec_private), num_tx, num_rx);
    if (!dev)
        return -ENOMEM;
    etsec_private* priv = etsec_priv(dev);
    priv->ndev = dev;
    priv->ofdev = ofdev;
    priv->dev = &ofdev->dev;
    priv->mode = mode;
    priv->poll_mode = etsec_poll_mode::single_queue;
    priv->num_tx_queues = num_tx;
    priv->num_rx_queues = num_rx;
    int err = netif_set_real_num_rx_queues(dev, num_rx);
    if (err)
        goto free_dev;
    for (unsigned q = 0; q < num_tx; q++) {
        priv->tx_queue[q] = static_cast<etsec_tx_queue*>(kzalloc(sizeof(etsec_tx_queue), GFP_KERNEL));
        if (!priv->tx_queue[q]) {
            err = -ENOMEM;
            goto free_queues;
        }
        priv->tx_queue[q]->qindex = u16(q);
        priv->tx_queue[q]->dev = dev;
    }
    for (unsigned q = 0; q < num_rx; q++) {
        priv->rx_queue[q] = static_cast<etsec_rx_queue*>(kzalloc(sizeof(etsec_rx_queue), GFP_KERNEL));
        if (!priv->rx_queue[q]) {
            err = -ENOMEM;
            goto free_queues;
        }
        priv->rx_queue[q]->qindex = u16(q);
        priv->rx_queue[q]->ndev = dev;
    }
    {
        // The inner block ends the scope of these initialised locals before the labels, because
        // C++ does not allow a goto to jump past an initialisation into its scope.
        const char* model = nullptr;
        err = of_property_read_string(np, "model", &model);
        if (err) {
            printk(KERN_ERR "gianfar_driver: Device model property missing, aborting\n");
            goto free_queues;
        }
        mutex_init(&priv->rx_queue_access);
        list_init(&priv->rx_list);
        if (mode == etsec_mode::multi_group) {
            for (of_node* c = of_get_next_available_child(np, nullptr); c;
                 c = of_get_next_available_child(np, c)) {
                if (!of_node_name_eq(c, "queue-group"))
                    continue;
                err = etsec_parse_group(c, priv, model);
                if (err)
                    goto unwind;
            }
        } else {
            // A single-group controller has no child nodes for groups, so its own node describes
            // the group.
            err = etsec_parse_group(np, priv, model);
            if (err)
                goto unwind;
        }
        if (of_property_read_bool(np, "bd-stash")) {
            priv->device_flags |= DEVF_BD_STASHING;
            priv->flags |= ETSEC_F_BD_STASH;
        }
        (void)of_property_read_u32(np, "rx-stash-len", &priv->rx_stash_size);
        (void)of_property_read_u32(np, "rx-stash-idx", &priv->rx_stash_index);
        // Missing properties leave the zeros of the allocation, so stashing stays off unless one
        // of the two is given and not zero.
        if (priv->rx_stash_size || priv->rx_stash_index)
            priv->device_flags |= DEVF_BUF_STASHING;
        const u8* mac = static_cast<const u8*>(of_get_mac_address(np));
        if (!IS_ERR_OR_NULL(mac))
            memcpy(dev->dev_addr, mac, 6);
        if (!strcasecmp(model, "TSEC"))
            priv->device_flags |= DEVF_TSEC;
        if (!strcasecmp(model, "eTSEC"))
            priv->device_flags |= DEVF_ETSEC;
        // A negative result means no mode in the tree; reading ECNTRL instead works only because
        // the groups are mapped by now.
        int iface = of_get_phy_mode(np);
        priv->interface = iface < 0 ? interface_from_ecntrl(priv) : phy_iface(iface);
        if (of_property_read_bool(np, "fsl,magic-packet"))
            priv->device_flags |= DEVF_MAGIC_PACKET;
        if (of_property_read_bool(np, "fsl,wake-on-filer"))
            priv->device_flags |= DEVF_WAKE_FILER;
    }
    priv->phy_node = of_parse_phandle(np, "phy-handle", 0);
    if (!priv->phy_node && of_phy_is_fixed_link(np)) {
        err = etsec_fixed_link_register(np);
        if (err)
            goto unwind;
        // Pointing phy_node at the device's own node also records that a fixed link was
        // registered; the failure path below and etsec_remove test for exactly this.
        priv->phy_node = of_node_get(np);
    }
    priv->tbi_node = of_parse_phandle(np, "tbi-handle", 0);

    INIT_WORK(&priv->reset_task, etsec_reset_work);
    dev->device.parent = &ofdev->dev;
    platform_set_drvdata(ofdev, priv);
    // Must come before init_hw, whose halt and reset look at the errata flags.
    detect_errata(priv);

    dev->watchdog_timeo = ETSEC_WATCHDOG;
    dev->mtu = 1500;
    dev->min_mtu = ETSEC_MIN_MTU;
    dev->max_mtu = ETSEC_MAX_MTU;
    dev->ops = &etsec_netdev_ops;
    dev->ethtool_ops = &etsec_ethtool_ops;
    // The address may change while the interface is up, since etsec_set_mac_address writes the
    // hardware entry directly.
    dev->private_flags |= DEV_PRIV_LIVE_ADDR_CHANGE;
    for (unsigned g = 0; g < priv->num_grps; g++) {
        netif_napi_add(dev, &priv->gfargrp[g].napi_rx, etsec_poll_rx, ETSEC_RX_WEIGHT);
        netif_napi_add(dev, &priv->gfargrp[g].napi_tx, etsec_poll_tx, ETSEC_TX_WEIGHT);
        set_bit(NAPI_STATE_NO_BUSY_POLL, &priv->gfargrp[g].napi_tx.state);
    }
    if (priv->device_flags & DEVF_CSUM) {
        // This assigns while the VLAN part below adds, so the order of the two matters.
        dev->changeable_features = DEV_FEAT_SG | DEV_FEAT_IP_CSUM | DEV_FEAT_RXCSUM;
        dev->features |= DEV_FEAT_SG | DEV_FEAT_IP_CSUM | DEV_FEAT_RXCSUM | DEV_FEAT_HIGHDMA;
    }
    if (priv->device_flags & DEVF_VLAN) {
        // VLAN insertion on transmit can be switched on by the user but starts off; only the
        // receive side is in the initial features.
        dev->changeable_features |= DEV_FEAT_HW_VLAN_CTAG_TX | DEV_FEAT_HW_VLAN_CTAG_RX;
        dev->features |= DEV_FEAT_HW_VLAN_CTAG_RX;
    }
    if (priv->device_flags & DEVF_EXTENDED_HASH) {
        for (unsigned i = 0; i < 8; i++) {
            // The extended hash is one table of sixteen registers, the IADDR bank first and the
            // GADDR bank after it, matching the 0 to 15 that a 9-bit hash yields.
            priv->hash_regs[i] = priv->gfargrp[0].regs + etsec_reg::IADDR0 + 4 * i;
            priv->hash_regs[8 + i] = priv->gfargrp[0].regs + etsec_reg::GADDR0 + 4 * i;
        }
        priv->hash_width = 9;
        priv->flags |= ETSEC_F_EXTHASH;
    } else {
        // Eight group registers; the second half of the table points at them again, so that
        // all-multicast's sixteen writes stay inside the filter.
        for (unsigned i = 0; i < 16; i++)
            priv->hash_regs[i] = priv->gfargrp[0].regs + etsec_reg::GADDR0 + 4 * (i % 8);
        priv->hash_width = 8;
    }
    if (priv->device_flags & DEVF_TIMER) {
        priv->padding = 10;
        dev->extra_headroom = FCB_TS_LEN;
    } else if (dev->features & DEV_FEAT_IP_CSUM) {
        dev->extra_headroom = FCB_TS_LEN;
    }
    for (unsigned q = 0; q < priv->num_tx_queues; q++) {
        etsec_tx_queue* txq = priv->tx_queue[q];
        txq->tx_ring_size = ETSEC_RING_SIZE;
        // The ring starts empty, so every descriptor counts as free.
        txq->num_txbdfree = ETSEC_RING_SIZE;
        txq->txcoalescing = true;
        txq->txic = TX_IC_DEFAULT;
    }
    for (unsigned q = 0; q < priv->num_rx_queues; q++) {
        etsec_rx_queue* rxq = priv->rx_queue[q];
        rxq->rx_ring_size = ETSEC_RING_SIZE;
        // Receive coalescing starts off, but its value is stored ready for when it is turned on.
        rxq->rxcoalescing = 0;
        rxq->rxic = RX_IC_DEFAULT;
    }
    priv->msg_enable = ETSEC_MSG_DEFAULT;
    if (priv->device_flags & DEVF_RX_FILER)
        priv->flags |= ETSEC_F_RX_FILER;
    // With one transmit queue there is nothing to weigh against, so the reset skips the weights.
    if (priv->num_tx_queues == 1)
        priv->flags |= ETSEC_F_PRIO_SCHED;
    // Set before registration, because the device can be opened as soon as it is registered.
    set_bit(ETSEC_STATE_DOWN, &priv->state);

    // Reads the flags, hash table, ring sizes and coalescing values filled in above, so it cannot
    // move further up.
    init_hw(priv);
    netif_carrier_off(dev);
    err = register_netdev(dev);
    if (err) {
        printk(KERN_ERR "gianfar_driver: %s: Cannot register net device, aborting\n", dev->name);
        // The labels below do not undo a fixed link, so this path has its own unwinding.
        probe_unwind(priv, np, priv->phy_node == np);
        free_netdev(dev);
        return err;
    }
    if (priv->device_flags & DEVF_MAGIC_PACKET)
        priv->wol_supported |= 0x1;
    // Waking by filer needs both the device-tree property and a working receive filer.
    if ((priv->device_flags & DEVF_WAKE_FILER) && (priv->flags & ETSEC_F_RX_FILER))
        priv->wol_supported |= 0x2;
    name_irqs(priv);
    etsec_init_filer_table(priv);

    netdev_info(dev, "mac: %pM\n", dev->dev_addr);
    netdev_info(dev, "Running with NAPI enabled\n");
    for (unsigned q = 0; q < priv->num_rx_queues; q++)
        netdev_info(dev, "RX BD ring size for Q[%d]: %d\n", int(q), int(priv->rx_queue[q]->rx_ring_size));
    for (unsigned q = 0; q < priv->num_tx_queues; q++)
        netdev_info(dev, "TX BD ring size for Q[%d]: %d\n", int(q), int(priv->tx_queue[q]->tx_ring_size));
    return 0;

unwind:
    unmap_groups(priv);
    free_groups(priv);
free_queues:
    free_queues(priv);
free_dev:
    free_netdev(dev);
    return err;
}

// Unregistering comes first: it closes the interface, after which nothing uses the queues and
// registers released below.
int etsec_remove(platform_device* ofdev)
{
    etsec_private* priv = static_cast<etsec_private*>(platform_get_drvdata(ofdev));
    of_node* np = ofdev->dev.of_node;
    unregister_netdev(priv->ndev);
    etsec_free_filer_rules(priv);
    // A fixed link registered at probe stands as the node's own PHY node.
    if (priv->phy_node == np)
        etsec_fixed_link_deregister(np);
    for (unsigned g = 0; g < priv->num_grps; g++) {
        netif_napi_del(&priv->gfargrp[g].napi_rx);
        netif_napi_del(&priv->gfargrp[g].napi_tx);
    }
    unmap_groups(priv);
    free_queues(priv);
    free_groups(priv);
    // Last, because priv is part of the net_device's allocation and is used up to here.
    free_netdev(priv->ndev);
    return 0;
}

// The entries carry no data; probe tells the multi-group controller apart by testing for
// "fsl,etsec2" itself.
OF_MATCH_TABLE(etsec_match, {
    {"", "network", "gianfar", nullptr},
    {"", "", "fsl,etsec2", nullptr},
    {},
});

platform_driver etsec_driver = {
    .probe = etsec_probe,
    .remove = etsec_remove,
    .driver = {.name = "fsl-gianfar", .of_match_table = etsec_match},
};

}  // namespace

// The driver object has internal linkage, so this function is how start-up code gets it
// registered.
int etsec_driver_register() { return platform_driver_register(&etsec_driver); }

}  // namespace varnu
