// The eTSEC data path: transmit into the descriptor ring, the interrupt handlers that hand
// work to NAPI, the receive and transmit polls, the error interrupt and the link updates from
// the PHY (see gianfar.h for the lock rules).
//
// Descriptor order: the buffer address is written before the status word, with a write
// barrier between them, and a frame's first transmit descriptor is made ready last, so the
// controller never sees a ready descriptor whose address or followers are not yet in place.
// The transmit free count drops here with bottom halves off and grows in the transmit poll;
// the transmit operation reads it unlocked because elsewhere it only grows.
#include "gianfar.h"

#include <uapi/varnu/sockios.h>

#include <net/errqueue.h>
#include <net/ip.h>
#include <net/sch_generic.h>
#include <net/tcp.h>
#include <net/udp.h>
#include <varnu/bitops.h>
#include <varnu/bottom_half.h>
#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/if_ether.h>
#include <varnu/interrupt.h>
#include <varnu/irqflags.h>
#include <varnu/mm_types.h>
#include <varnu/netdev_path.h>
#include <varnu/printk.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>
#include <varnu/workqueue.h>

#include <asm/io.h>

namespace varnu {

namespace {

u32 bd_read(const etsec_bd* bd) { return be32_to_cpu(bd->lstatus); }
void bd_write(etsec_bd* bd, u32 lstatus) { bd->lstatus = cpu_to_be32(lstatus); }

void extra_inc(etsec_private* priv, etsec_extra_stat s) { atomic64_add(1, &priv->extra_stats[s]); }

etsec_bd* next_txbd(etsec_bd* bd, etsec_bd* base, unsigned ring_size)
{
    return bd + 1 == base + ring_size ? base : bd + 1;
}

etsec_bd* skip_txbd(etsec_bd* bd, unsigned stride, etsec_bd* base, unsigned ring_size)
{
    unsigned i = unsigned(bd - base);
    return base + ((i + stride) & (ring_size - 1));
}

// Byte-queue accounting of a transmit queue: the stack stops the queue itself once more bytes
// are queued than the limit allows, and the completions start it again.
void tx_sent_bytes(netdev_tx_queue* txq, unsigned bytes)
{
    dql_queued(&txq->dql, bytes);
    if (dql_avail(&txq->dql) < 0)
        set_bit(TXQ_STATE_STACK_XOFF, &txq->state);
}

void tx_completed_bytes(netdev_tx_queue* txq, unsigned pkts, unsigned bytes)
{
    if (!pkts)
        return;
    dql_completed(&txq->dql, bytes);
    if (dql_avail(&txq->dql) >= 0 && test_and_clear_bit(TXQ_STATE_STACK_XOFF, &txq->state))
        netif_schedule_queue(txq);
}

void mask_and(etsec_group* grp, u32 mask)
{
    irq_save_guard irq;
    etsec_write(grp->regs, etsec_reg::IMASK, etsec_read(grp->regs, etsec_reg::IMASK) & mask);
}

void mask_or(etsec_group* grp, u32 bits)
{
    irq_save_guard irq;
    etsec_write(grp->regs, etsec_reg::IMASK, etsec_read(grp->regs, etsec_reg::IMASK) | bits);
}

bool tx_stopped(netdev_tx_queue* txq) { return test_bit(TXQ_STATE_DRV_XOFF, &txq->state); }
void tx_stop(netdev_tx_queue* txq) { set_bit(TXQ_STATE_DRV_XOFF, &txq->state); }

// The frame's remembered length for the byte-queue completion, kept in the control area.
u32& tx_len_of(skbuff* skb) { return *reinterpret_cast<u32*>(skb->control); }

// Checksum offload: the controller fills in the transport checksum from the block's offsets
// and the pseudo-header sum already in the field.
void tx_checksum(skbuff* skb, etsec_txfcb* fcb, unsigned fcb_len)
{
    u8 flags = TXFCB_DEFAULT;
    if (ip_hdr(skb)->protocol == IPPROTO_UDP) {
        flags |= TXFCB_UDP;
        fcb->phcs = udp_hdr(skb)->check;
    } else {
        fcb->phcs = tcp_hdr(skb)->check;
    }
    fcb->l3os = u8(skb_network_offset(skb) - int(fcb_len));
    fcb->l4os = u8(skb_transport_header(skb) - skb_network_header(skb));
    fcb->flags = flags;
}

etsec_txfcb* push_fcb(skbuff* skb)
{
    auto* fcb = reinterpret_cast<etsec_txfcb*>(skb_push(skb, FCB_LEN));
    memset(fcb, 0, FCB_LEN);
    return fcb;
}

// The two errata under which the controller's checksum is wrong: a control block too close
// to the end of a 32-byte line, or a long frame.
bool csum_errata(etsec_private* priv, const etsec_txfcb* fcb, unsigned len)
{
    if ((priv->errata & ETSEC_ERRATA_12) && (reinterpret_cast<uintptr_t>(fcb) % 32) > 24)
        return true;
    return (priv->errata & ETSEC_ERRATA_76) && len > 2500;
}

// The rare parts of a transmit, out of line so that a plain frame's path keeps few values
// live across its calls.

// The control block in front of the frame: room for it, the time-stamp padding, checksum
// offload (or the software checksum under the errata) and the VLAN tag; *lstatus gets or
// loses the offload bit. False when nothing usable remains: the buffer is then counted and
// dropped.
__noinline bool tx_fill_fcb(etsec_private* priv, net_device* dev, skbuff* skb, unsigned fcb_len, u32* lstatus,
                            etsec_txfcb** fcbp)
{
    bool do_csum = skb->hdr.ip_summed == CSUM_PARTIAL;
    bool do_vlan = skb->hdr.vlan_tagged;
    bool do_tstamp = fcb_len == FCB_TS_LEN;
    etsec_txfcb* fcb;

    if (do_tstamp)
        memset(skb_push(skb, TXPAL_LEN), 0, TXPAL_LEN);
    fcb = push_fcb(skb);
    *lstatus |= u32(BD_TOE) << 16;
    if (do_csum) {
        tx_checksum(skb, fcb, fcb_len);
        if (csum_errata(priv, fcb, skb->len - fcb_len)) {
            (void)skb_pull(skb, FCB_LEN);
            fcb = nullptr;
            if (skb_checksum_help(skb)) {
                // Nothing usable remains: count it and drop it, as a failed mapping does.
                dev->stats.tx_errors++;
                dev_kfree_skb_any(skb);
                return false;
            }
            if (do_vlan || do_tstamp)
                fcb = push_fcb(skb);
            else
                *lstatus &= ~(u32(BD_TOE) << 16);
        }
    }
    if (do_vlan) {
        fcb->flags |= TXFCB_VLN;
        fcb->vlctl = cpu_to_be16(skb->hdr.vlan_tag);
    }
    *fcbp = fcb;
    return true;
}

// A header that must grow for the control block, or that a clone shares: made private with
// the room. False when that fails: the buffer is then counted and dropped.
__noinline bool tx_make_room(net_device* dev, skbuff* skb, unsigned fcb_len)
{
    int need = int(fcb_len) - int(skb_headroom(skb));
    if (!pskb_expand_head(skb, need > 0 ? need : 0, 0, GFP_ATOMIC))
        return true;
    dev->stats.tx_errors++;
    dev_kfree_skb_any(skb);
    return false;
}

// The fragments' descriptors after *bdp, each mapped and made ready, the last with last and
// interrupt; *bdp becomes the last one used. False at the first mapping that fails.
__noinline bool tx_map_frags(etsec_private* priv, etsec_tx_queue* txq, skbuff* skb, etsec_bd** bdp)
{
    etsec_bd* base = txq->tx_bd_base;
    etsec_bd* txbdp = *bdp;
    unsigned nr_frags = skb_shinfo(skb)->nr_frags;
    for (unsigned i = 0; i < nr_frags; i++) {
        skb_frag* frag = &skb_shinfo(skb)->frags[i];
        unsigned size = skb_frag_size(frag);
        txbdp = next_txbd(txbdp, base, txq->tx_ring_size);
        *bdp = txbdp;
        u32 fl = (bd_read(txbdp) & (u32(BD_WRAP) << 16)) | u32(BD_READY) << 16 | size;
        if (i == nr_frags - 1)
            fl |= u32(BD_LAST | BD_INTERRUPT) << 16;
        dma_addr_t fa = dma_map_page(priv->dev, frag->frag_page, frag->frag_off, size, DMA_DIR_TO_DEVICE);
        if (dma_mapping_error(priv->dev, fa))
            return false;
        txbdp->buf = cpu_to_be32(u32(fa));
        smp_wmb();
        bd_write(txbdp, fl);
    }
    return true;
}

// A mapping failed: undo the fragment descriptors made ready so far (the first was never
// made ready), take the frame off the queue's counts and drop it.
__noinline void tx_unwind(etsec_private* priv, etsec_tx_queue* txq, skbuff* skb, etsec_bd* txbdp_start,
                          bool do_tstamp)
{
    etsec_bd* base = txq->tx_bd_base;
    unsigned nr_frags = skb_shinfo(skb)->nr_frags;
    etsec_bd* txbdp = next_txbd(txbdp_start, base, txq->tx_ring_size);
    if (do_tstamp)
        txbdp = next_txbd(txbdp, base, txq->tx_ring_size);
    for (unsigned i = 0; i < nr_frags; i++) {
        u32 fl = bd_read(txbdp);
        if (!(fl & (u32(BD_READY) << 16)))
            break;
        bd_write(txbdp, fl & ~(u32(BD_READY) << 16));
        dma_unmap_page(priv->dev, be32_to_cpu(txbdp->buf), fl & 0xffff, DMA_DIR_TO_DEVICE);
        txbdp = next_txbd(txbdp, base, txq->tx_ring_size);
    }
    txq->tx_bytes -= tx_len_of(skb);
    txq->tx_packets--;
    dev_kfree_skb_any(skb);
}

// Time-stamping: the reserved descriptor carries the frame after the 24 bytes of block and
// padding; the first descriptor carries only the block.
__noinline u32 tx_tstamp_bds(etsec_tx_queue* txq, skbuff* skb, etsec_bd* txbdp_tstamp, etsec_txfcb* fcb,
                             dma_addr_t addr, unsigned headlen, u32 lstatus)
{
    u32 tl = (bd_read(txbdp_tstamp) & (u32(BD_WRAP) << 16)) | u32(BD_READY) << 16 | (headlen - FCB_TS_LEN);
    if (!skb_shinfo(skb)->nr_frags)
        tl |= u32(BD_LAST | BD_INTERRUPT) << 16;
    txbdp_tstamp->buf = cpu_to_be32(u32(addr) + FCB_TS_LEN);
    bd_write(txbdp_tstamp, tl);
    skb_shinfo(skb)->txflags |= TXF_IN_PROGRESS;
    fcb->ptp = 1;
    return lstatus | u32(BD_CRC | BD_READY) << 16 | FCB_LEN;
}

}  // namespace

int etsec_start_xmit(skbuff* skb, net_device* dev)
{
    etsec_private* priv = etsec_priv(dev);
    unsigned rq = skb->queue_index;
    etsec_tx_queue* txq = priv->tx_queue[rq];
    netdev_tx_queue* ntxq = netdev_get_tx_queue(dev, rq);
    bool do_tstamp = (skb_shinfo(skb)->txflags & TXF_HW_TSTAMP) && priv->hwts_tx_en;
    unsigned fcb_len = do_tstamp ? FCB_TS_LEN : (skb->hdr.ip_summed == CSUM_PARTIAL || skb->hdr.vlan_tagged) ? FCB_LEN : 0;

    if (fcb_len && (skb_headroom(skb) < fcb_len || skb_header_cloned(skb)) && !tx_make_room(dev, skb, fcb_len))
        return DEV_XMIT_SENT;
    unsigned nr_frags = skb_shinfo(skb)->nr_frags;
    unsigned nr_txbds = do_tstamp ? nr_frags + 2 : nr_frags + 1;
    if (nr_txbds > txq->num_txbdfree) {
        tx_stop(ntxq);
        dev->stats.tx_fifo_errors++;
        return DEV_XMIT_BUSY;
    }
    txq->tx_bytes += skb->len;
    txq->tx_packets++;
    tx_len_of(skb) = skb->len;

    etsec_bd* txbdp_start = txq->cur_tx;
    etsec_bd* txbdp = txbdp_start;
    u32 lstatus = bd_read(txbdp);
    etsec_txfcb* fcb = nullptr;
    if (fcb_len && !tx_fill_fcb(priv, dev, skb, fcb_len, &lstatus, &fcb))
        return DEV_XMIT_SENT;

    unsigned headlen = skb_headlen(skb);
    dma_addr_t addr = dma_map_single(priv->dev, skb->data, headlen, DMA_DIR_TO_DEVICE);
    if (dma_mapping_error(priv->dev, addr)) {
        tx_unwind(priv, txq, skb, txbdp_start, do_tstamp);
        return DEV_XMIT_SENT;
    }
    txbdp_start->buf = cpu_to_be32(u32(addr));
    etsec_bd* txbdp_tstamp = do_tstamp ? (txbdp = next_txbd(txbdp, txq->tx_bd_base, txq->tx_ring_size)) : nullptr;

    if (!nr_frags) {
        if (!do_tstamp)
            lstatus |= u32(BD_LAST | BD_INTERRUPT) << 16;
    } else if (!tx_map_frags(priv, txq, skb, &txbdp)) {
        tx_unwind(priv, txq, skb, txbdp_start, do_tstamp);
        return DEV_XMIT_SENT;
    }

    if (do_tstamp)
        lstatus = tx_tstamp_bds(txq, skb, txbdp_tstamp, fcb, addr, headlen, lstatus);
    else
        lstatus |= u32(BD_CRC | BD_READY) << 16 | headlen;

    tx_sent_bytes(ntxq, tx_len_of(skb));
    smp_wmb();
    bd_write(txbdp_start, lstatus);
    smp_wmb();
    txq->tx_skbuff[txq->skb_curtx] = skb;
    txq->skb_curtx = u16((txq->skb_curtx + 1) & (txq->tx_ring_size - 1));
    txq->cur_tx = next_txbd(txbdp, txq->tx_bd_base, txq->tx_ring_size);
    local_bh_disable();
    txq->num_txbdfree -= nr_txbds;
    local_bh_enable();
    if (!txq->num_txbdfree) {
        tx_stop(ntxq);
        dev->stats.tx_fifo_errors++;
    }
    etsec_write(txq->grp->regs, etsec_reg::TSTAT, tstat_thlt(txq->qindex));
    return DEV_XMIT_SENT;
}

void etsec_clean_tx_ring(etsec_tx_queue* txq)
{
    net_device* dev = txq->dev;
    etsec_private* priv = etsec_priv(dev);
    netdev_tx_queue* ntxq = netdev_get_tx_queue(dev, txq->qindex);
    etsec_bd* base = txq->tx_bd_base;
    etsec_bd* bdp = txq->dirty_tx;
    unsigned skb_dirtytx = txq->skb_dirtytx;
    unsigned ring = txq->tx_ring_size;
    unsigned howmany = 0, bytes_sent = 0;

    while (skbuff* skb = txq->tx_skbuff[skb_dirtytx]) {
        bool do_tstamp = (skb_shinfo(skb)->txflags & TXF_IN_PROGRESS) && priv->hwts_tx_en;
        unsigned frags = skb_shinfo(skb)->nr_frags;
        unsigned nr_txbds = do_tstamp ? frags + 2 : frags + 1;
        etsec_bd* lbdp = skip_txbd(bdp, nr_txbds - 1, base, ring);
        u32 lstatus = bd_read(lbdp);
        if ((lstatus & (u32(BD_READY) << 16)) && (lstatus & 0xffff))
            break;
        unsigned buflen;
        if (do_tstamp)
            buflen = (bd_read(next_txbd(bdp, base, ring)) & 0xffff) + FCB_TS_LEN;
        else
            buflen = bd_read(bdp) & 0xffff;
        dma_unmap_single(priv->dev, be32_to_cpu(bdp->buf), buflen, DMA_DIR_TO_DEVICE);
        if (do_tstamp) {
            auto at = (reinterpret_cast<uintptr_t>(skb->data) + 16) & ~uintptr_t(7);
            u64 ns = be64_to_cpu(*reinterpret_cast<const u64*>(at));
            (void)skb_pull(skb, FCB_TS_LEN);
            skb_tstamp_tx(skb, &ns);
            bd_write(bdp, bd_read(bdp) & (u32(BD_WRAP) << 16));
            bdp = next_txbd(bdp, base, ring);
        }
        bd_write(bdp, bd_read(bdp) & (u32(BD_WRAP) << 16));
        bdp = next_txbd(bdp, base, ring);
        for (unsigned i = 0; i < frags; i++) {
            dma_unmap_page(priv->dev, be32_to_cpu(bdp->buf), bd_read(bdp) & 0xffff, DMA_DIR_TO_DEVICE);
            bd_write(bdp, bd_read(bdp) & (u32(BD_WRAP) << 16));
            bdp = next_txbd(bdp, base, ring);
        }
        bytes_sent += tx_len_of(skb);
        __dev_kfree_skb_any(skb, skb_free_reason::consumed);
        txq->tx_skbuff[skb_dirtytx] = nullptr;
        skb_dirtytx = (skb_dirtytx + 1) & (ring - 1);
        howmany++;
        local_bh_disable();
        txq->num_txbdfree += nr_txbds;
        local_bh_enable();
    }
    if (tx_stopped(ntxq) && txq->num_txbdfree && !test_bit(ETSEC_STATE_DOWN, &priv->state))
        netif_tx_wake_queue(ntxq);
    txq->skb_dirtytx = u16(skb_dirtytx);
    txq->dirty_tx = bdp;
    tx_completed_bytes(ntxq, howmany, bytes_sent);
}

void etsec_alloc_rx_buffers(etsec_rx_queue* rxq, int count)
{
    unsigned i = rxq->next_to_use;
    etsec_private* priv = etsec_priv(rxq->ndev);
    for (; count > 0; count--) {
        etsec_rx_buffer* rxb = &rxq->rx_buff[i];
        if (!rxb->pg) {
            page* pg = alloc_page(GFP_ATOMIC);
            if (!pg) {
                netdev_err(rxq->ndev, "Can't alloc RX buffers\n");
                extra_inc(priv, ES_RX_ALLOC_ERRS);
                break;
            }
            dma_addr_t addr = dma_map_page(rxq->dev, pg, 0, PAGE_SIZE, DMA_DIR_FROM_DEVICE);
            if (dma_mapping_error(rxq->dev, addr)) {
                __free_page(pg);
                netdev_err(rxq->ndev, "Can't alloc RX buffers\n");
                extra_inc(priv, ES_RX_ALLOC_ERRS);
                break;
            }
            rxb->pg = pg;
            rxb->dma = addr;
            rxb->page_offset = 0;
        }
        etsec_bd* bd = &rxq->rx_bd_base[i];
        bd->buf = cpu_to_be32(u32(rxb->dma + rxb->page_offset + RXB_PAD));
        smp_wmb();
        u16 status = BD_EMPTY | BD_INTERRUPT;
        if (i == rxq->rx_ring_size - 1u)
            status |= BD_WRAP;
        bd_write(bd, u32(status) << 16);
        if (++i == rxq->rx_ring_size)
            i = 0;
    }
    rxq->next_to_use = u16(i);
    rxq->next_to_alloc = u16(i);
}

namespace {

// Lossless flow control: the controller learns the last descriptor it may fill, the one
// before the next the driver will refill.
void write_rfbptr(etsec_rx_queue* rxq)
{
    unsigned last = rxq->next_to_use ? rxq->next_to_use - 1u : rxq->rx_ring_size - 1u;
    iowrite32be(u32(rxq->rx_bd_dma_base + sizeof(etsec_bd) * last), rxq->rfbptr);
}

void count_rx_errors(etsec_private* priv, u16 status)
{
    device_stats& st = priv->ndev->stats;
    if (status & RXBD_TRUNCATED) {
        st.rx_length_errors++;
        extra_inc(priv, ES_RX_TRUNC);
        return;
    }
    if (status & (RXBD_LARGE | RXBD_SHORT)) {
        st.rx_length_errors++;
        extra_inc(priv, (status & RXBD_LARGE) ? ES_RX_LARGE : ES_RX_SHORT);
    }
    if (status & RXBD_NONOCTET) {
        st.rx_frame_errors++;
        extra_inc(priv, ES_RX_NONOCTET);
    }
    if (status & RXBD_CRCERR) {
        extra_inc(priv, ES_RX_CRCERR);
        st.rx_crc_errors++;
    }
    if (status & RXBD_OVERRUN) {
        extra_inc(priv, ES_RX_OVERRUN);
        st.rx_over_errors++;
    }
}

// Gives the other half of the page back to the ring when nobody but the new buffer holds the
// page; otherwise the page goes with the buffer and the slot gets a new one at refill.
void reuse_rx_page(etsec_rx_queue* rxq, etsec_rx_buffer* old)
{
    etsec_rx_buffer* slot = &rxq->rx_buff[rxq->next_to_alloc];
    rxq->next_to_alloc = u16(rxq->next_to_alloc + 1 == rxq->rx_ring_size ? 0 : rxq->next_to_alloc + 1);
    *slot = *old;
    dma_sync_single_for_device(rxq->dev, old->dma + old->page_offset, RXB_TRUESIZE, DMA_DIR_FROM_DEVICE);
}

void process_frame(etsec_rx_queue* rxq, skbuff* skb, etsec_group* grp)
{
    net_device* ndev = rxq->ndev;
    etsec_private* priv = etsec_priv(ndev);
    etsec_rxfcb* fcb = nullptr;
    if (priv->uses_rxfcb) {
        fcb = reinterpret_cast<etsec_rxfcb*>(skb->data);
        (void)skb_pull(skb, FCB_LEN);
    }
    if (priv->hwts_rx_en) {
        skb_shinfo(skb)->hw_stamp = be64_to_cpu(*reinterpret_cast<const u64*>(skb->data));
        (void)skb_pull(skb, 8);
    }
    if (priv->padding)
        (void)skb_pull(skb, priv->padding);
    if (skb->len >= 4)
        (void)pskb_trim(skb, skb->len - 4);
    if (fcb) {
        u16 flags = be16_to_cpu(fcb->flags);
        if ((ndev->features & DEV_FEAT_RXCSUM) && (flags & RXFCB_CSUM_MASK) == RXFCB_CSUM_OK)
            skb->hdr.ip_summed = CSUM_UNNECESSARY;
        if ((ndev->features & DEV_FEAT_HW_VLAN_CTAG_RX) && (flags & RXFCB_VLN)) {
            skb->hdr.vlan_tpid = cpu_to_be16(ETH_TYPE_8021Q);
            skb->hdr.vlan_tag = be16_to_cpu(fcb->vlctl);
            skb->hdr.vlan_tagged = 1;
        }
    }
    rxq->rx_packets++;
    rxq->rx_bytes += skb->len;
    skb->queue_index = rxq->qindex;
    skb->hdr.proto = eth_type_trans(skb, ndev);
    (void)napi_gro_receive(&grp->napi_rx, skb);
}

}  // namespace

int etsec_clean_rx_ring(etsec_rx_queue* rxq, int budget)
{
    net_device* ndev = rxq->ndev;
    etsec_private* priv = etsec_priv(ndev);
    skbuff* skb = rxq->skb;
    unsigned i = rxq->next_to_clean;
    unsigned ring = rxq->rx_ring_size;
    int cleaned = 0;
    int unused = int(i) - int(rxq->next_to_use) - 1;
    if (i <= rxq->next_to_use)
        unused += int(ring);

    while (budget-- > 0) {
        if (unused >= int(RX_REFILL_THRESHOLD)) {
            etsec_alloc_rx_buffers(rxq, unused);
            unused = 0;
        }
        // The controller owns ring - 1 - unused descriptors. When it has filled them all (a
        // ring smaller than the refill threshold, overrun), the next one is the descriptor
        // held back, which still shows the status of the frame it last carried.
        if (unused >= int(ring) - 1)
            break;
        etsec_bd* bd = &rxq->rx_bd_base[i];
        u32 lstatus = bd_read(bd);
        u16 status = u16(lstatus >> 16);
        if (status & BD_EMPTY)
            break;
        if (skb && (status & BD_FIRST)) {
            // The controller started a new frame: the partial one lost its end to an overrun.
            dev_kfree_skb_any(skb);
            skb = nullptr;
            rxq->rx_dropped++;
        }
        smp_rmb();
        etsec_rx_buffer* rxb = &rxq->rx_buff[i];
        page* pg = rxb->pg;
        void* half = static_cast<u8*>(page_address(pg)) + rxb->page_offset;
        unsigned size = lstatus & 0xffff;
        bool first = !skb;
        if (first) {
            skb = build_skb(half, RXB_SKB_SIZE);
            if (!skb) {
                netdev_err(ndev, "Can't alloc RX buffers\n");
                extra_inc(priv, ES_RX_ALLOC_ERRS);
                break;
            }
            skb_reserve_room(skb, RXB_PAD);
        }
        dma_sync_single_for_cpu(rxq->dev, rxb->dma + rxb->page_offset, RXB_TRUESIZE, DMA_DIR_FROM_DEVICE);
        bool added = true;
        if (first) {
            skb_put(skb, size);
        } else {
            // The last descriptor's length is the whole frame's.
            int frag = (status & BD_LAST) ? int(size) - int(skb->len) : int(size);
            if (frag < 0) {
                printk(KERN_WARNING "gianfar: rx fragment size underflow\n");
                added = false;
            } else {
                skb_add_rx_frag(skb, skb_shinfo(skb)->nr_frags, pg, int(rxb->page_offset + RXB_PAD), frag,
                                RXB_TRUESIZE);
            }
        }
        if (added && page_ref_count(pg) == 1) {
            rxb->page_offset ^= RXB_TRUESIZE;
            get_page(pg);
            reuse_rx_page(rxq, rxb);
        } else {
            dma_unmap_page(rxq->dev, rxb->dma, PAGE_SIZE, DMA_DIR_FROM_DEVICE);
            if (!added)
                put_page(pg);
        }
        rxb->pg = nullptr;
        unused++;
        cleaned++;
        if (++i == ring)
            i = 0;
        if (!(status & BD_LAST))
            continue;
        if (status & RXBD_ERR) {
            count_rx_errors(priv, status);
            dev_kfree_skb_any(skb);
            skb = nullptr;
            rxq->rx_dropped++;
            continue;
        }
        process_frame(rxq, skb, rxq->grp);
        skb = nullptr;
    }
    rxq->skb = skb;
    rxq->next_to_clean = u16(i);
    if (unused)
        etsec_alloc_rx_buffers(rxq, unused);
    if (priv->tx_actual_en)
        write_rfbptr(rxq);
    return cleaned;
}

void etsec_write_rfbptrs(etsec_private* priv)
{
    for (unsigned q = 0; q < priv->num_rx_queues; q++)
        if (priv->rx_queue[q]->rfbptr)
            write_rfbptr(priv->rx_queue[q]);
}

int etsec_poll_rx(napi_context* napi, int budget)
{
    etsec_group* grp = container_of(napi, &etsec_group::napi_rx);
    etsec_write(grp->regs, etsec_reg::IEVENT, etsec_ev::RX_EVENTS);
    int work = etsec_clean_rx_ring(grp->rx_queue, budget);
    if (work < budget) {
        (void)napi_complete_done(napi, work);
        etsec_write(grp->regs, etsec_reg::RSTAT, grp->rstat);
        mask_or(grp, etsec_ev::RX_ON);
    }
    return work;
}

int etsec_poll_rx_mq(napi_context* napi, int budget)
{
    etsec_group* grp = container_of(napi, &etsec_group::napi_rx);
    etsec_private* priv = grp->priv;
    etsec_write(grp->regs, etsec_reg::IEVENT, etsec_ev::RX_EVENTS);
    unsigned long active = etsec_read(grp->regs, etsec_reg::RSTAT) & 0xff;
    unsigned count = 0;
    for (unsigned q = 0; q < 8; q++)
        if (active & (0x80u >> q))
            count++;
    int per_queue = count ? budget / int(count) : 0;
    int total = 0;
    unsigned left = count;
    for (unsigned q = 0; q < priv->num_rx_queues && left; q++) {
        if (!(grp->rx_bit_map & (1ul << q)) || !(active & rstat_rxf(q)))
            continue;
        int work = etsec_clean_rx_ring(priv->rx_queue[q], per_queue);
        total += work;
        if (work < per_queue) {
            etsec_write(grp->regs, etsec_reg::RSTAT, rstat_rxf(q));
            left--;
        }
    }
    if (!left) {
        (void)napi_complete_done(napi, total);
        etsec_write(grp->regs, etsec_reg::RSTAT, grp->rstat);
        mask_or(grp, etsec_ev::RX_ON);
    }
    return total;
}

int etsec_poll_tx(napi_context* napi, int)
{
    etsec_group* grp = container_of(napi, &etsec_group::napi_tx);
    etsec_write(grp->regs, etsec_reg::IEVENT, etsec_ev::TX_EVENTS);
    etsec_tx_queue* txq = grp->tx_queue;
    if (txq->tx_skbuff && txq->tx_skbuff[txq->skb_dirtytx])
        etsec_clean_tx_ring(txq);
    (void)napi_complete_done(napi, 0);
    mask_or(grp, etsec_ev::TX_ON);
    return 0;
}

int etsec_poll_tx_mq(napi_context* napi, int)
{
    etsec_group* grp = container_of(napi, &etsec_group::napi_tx);
    etsec_private* priv = grp->priv;
    bool cleaned = false;
    for (unsigned q = 0; q < priv->num_tx_queues; q++) {
        if (!(grp->tx_bit_map & (1ul << q)))
            continue;
        etsec_tx_queue* txq = priv->tx_queue[q];
        if (txq->tx_skbuff && txq->tx_skbuff[txq->skb_dirtytx]) {
            etsec_clean_tx_ring(txq);
            cleaned = true;
        }
    }
    if (cleaned)
        return 0;
    (void)napi_complete_done(napi, 0);
    mask_or(grp, etsec_ev::TX_ON);
    return 0;
}

irqreturn_t etsec_receive_irq(int, void* arg)
{
    auto* grp = static_cast<etsec_group*>(arg);
    if (etsec_read(grp->regs, etsec_reg::IEVENT) & etsec_ev::FGPI) {
        etsec_write(grp->regs, etsec_reg::IEVENT, etsec_ev::FGPI);
        return IRQ_CLAIMED;
    }
    if (napi_schedule_prep(&grp->napi_rx)) {
        mask_and(grp, etsec_ev::MASK_RX_OFF);
        __napi_schedule(&grp->napi_rx);
    } else {
        etsec_write(grp->regs, etsec_reg::IEVENT, etsec_ev::RX_EVENTS);
    }
    return IRQ_CLAIMED;
}

irqreturn_t etsec_transmit_irq(int, void* arg)
{
    auto* grp = static_cast<etsec_group*>(arg);
    if (napi_schedule_prep(&grp->napi_tx)) {
        mask_and(grp, etsec_ev::MASK_TX_OFF);
        __napi_schedule(&grp->napi_tx);
    } else {
        etsec_write(grp->regs, etsec_reg::IEVENT, etsec_ev::TX_EVENTS);
    }
    return IRQ_CLAIMED;
}

irqreturn_t etsec_error_irq(int, void* arg)
{
    auto* grp = static_cast<etsec_group*>(arg);
    etsec_private* priv = grp->priv;
    net_device* dev = priv->ndev;
    u32 events = etsec_read(grp->regs, etsec_reg::IEVENT) & etsec_ev::ERR_EVENTS;
    etsec_write(grp->regs, etsec_reg::IEVENT, events);
    if ((priv->device_flags & DEVF_MAGIC_PACKET) && (events & etsec_ev::MAG))
        events &= ~etsec_ev::MAG;
    bool rx_msg = priv->msg_enable & ETSEC_MSG_RX_ERR, tx_msg = priv->msg_enable & ETSEC_MSG_TX_ERR;
    if (rx_msg || tx_msg)
        netdev_printk(KERN_DEBUG, dev, "error interrupt (ievent=0x%08x imask=0x%08x)\n", events,
                      etsec_read(grp->regs, etsec_reg::IMASK));
    if (events & etsec_ev::TXE) {
        dev->stats.tx_errors++;
        if (events & etsec_ev::LC)
            dev->stats.tx_window_errors++;
        if (events & etsec_ev::CRL)
            dev->stats.tx_aborted_errors++;
        if (events & etsec_ev::XFUN) {
            if (tx_msg)
                netdev_printk(KERN_DEBUG, dev, "TX FIFO underrun, packet dropped\n");
            dev->stats.tx_dropped++;
            extra_inc(priv, ES_TX_UNDERRUN);
            (void)schedule_work(&priv->reset_task);
        }
        if (tx_msg)
            netdev_printk(KERN_DEBUG, dev, "Transmit Error\n");
    }
    if (events & etsec_ev::BSY) {
        dev->stats.rx_over_errors++;
        extra_inc(priv, ES_RX_BSY);
        if (rx_msg)
            netdev_printk(KERN_DEBUG, dev, "busy error (rstat: %x)\n", etsec_read(grp->regs, etsec_reg::RSTAT));
    }
    if (events & etsec_ev::BABR) {
        dev->stats.rx_errors++;
        extra_inc(priv, ES_RX_BABR);
        if (rx_msg)
            netdev_printk(KERN_DEBUG, dev, "babbling RX error\n");
    }
    if (events & etsec_ev::EBERR) {
        extra_inc(priv, ES_EBERR);
        if (rx_msg)
            netdev_printk(KERN_DEBUG, dev, "bus error\n");
    }
    if ((events & etsec_ev::RXC) && (priv->msg_enable & ETSEC_MSG_RX_STATUS))
        netdev_printk(KERN_DEBUG, dev, "control frame\n");
    if (events & etsec_ev::BABT) {
        extra_inc(priv, ES_TX_BABT);
        if (tx_msg)
            netdev_printk(KERN_DEBUG, dev, "babbling TX error\n");
    }
    return IRQ_CLAIMED;
}

irqreturn_t etsec_interrupt(int irq, void* arg)
{
    auto* grp = static_cast<etsec_group*>(arg);
    u32 events = etsec_read(grp->regs, etsec_reg::IEVENT);
    if (events & etsec_ev::RX_EVENTS)
        (void)etsec_receive_irq(irq, grp);
    if (events & etsec_ev::TX_EVENTS)
        (void)etsec_transmit_irq(irq, grp);
    if (events & etsec_ev::ERR_EVENTS)
        (void)etsec_error_irq(irq, grp);
    return IRQ_CLAIMED;
}

void etsec_tx_timeout(net_device* dev, unsigned)
{
    etsec_private* priv = etsec_priv(dev);
    dev->stats.tx_errors++;
    (void)schedule_work(&priv->reset_task);
}

namespace {

// IEEE 802.3's pause resolution (Annex 28B) from the two sides' pause and asymmetric bits.
u32 resolve_flow(bool lcl_pause, bool lcl_asym, bool rmt_pause, bool rmt_asym)
{
    if (lcl_pause && rmt_pause)
        return MACCFG1_TX_FLOW | MACCFG1_RX_FLOW;
    if (lcl_asym && rmt_asym) {
        if (lcl_pause)
            return MACCFG1_RX_FLOW;
        if (rmt_pause)
            return MACCFG1_TX_FLOW;
    }
    return 0;
}

u32 flow_of(etsec_private* priv, phy_device* phydev)
{
    if (!phydev->duplex)
        return 0;
    if (!(priv->flags & ETSEC_F_PAUSE_AUTONEG)) {
        u32 v = 0;
        if (priv->flags & ETSEC_F_TX_PAUSE)
            v |= MACCFG1_TX_FLOW;
        if (priv->flags & ETSEC_F_RX_PAUSE)
            v |= MACCFG1_RX_FLOW;
        return v;
    }
    return resolve_flow(lm_test(LM_PAUSE, phydev->advertising), lm_test(LM_ASYM_PAUSE, phydev->advertising),
                        phydev->pause != 0, phydev->asym_pause != 0);
}

}  // namespace

void etsec_update_link_state(etsec_private* priv, phy_device* phydev)
{
    if (test_bit(ETSEC_STATE_RESETTING, &priv->state))
        return;
    if (phydev->link) {
        u32 maccfg1 = etsec_read(priv, etsec_reg::MACCFG1);
        u32 maccfg2 = etsec_read(priv, etsec_reg::MACCFG2);
        u32 ecntrl = etsec_read(priv, etsec_reg::ECNTRL);
        u32 tx_flow_old = maccfg1 & MACCFG1_TX_FLOW;
        if (phydev->duplex != priv->oldduplex) {
            if (phydev->duplex)
                maccfg2 |= MACCFG2_FULL;
            else
                maccfg2 &= ~MACCFG2_FULL;
            priv->oldduplex = phydev->duplex;
        }
        if (phydev->speed != priv->oldspeed) {
            switch (phydev->speed) {
            case 1000:
                maccfg2 = (maccfg2 & ~MACCFG2_IF) | MACCFG2_BYTE;
                ecntrl &= ~ECNTRL_R100;
                break;
            case 100:
                maccfg2 = (maccfg2 & ~MACCFG2_IF) | MACCFG2_NIBBLE;
                ecntrl |= ECNTRL_R100;
                break;
            case 10:
                maccfg2 = (maccfg2 & ~MACCFG2_IF) | MACCFG2_NIBBLE;
                ecntrl &= ~ECNTRL_R100;
                break;
            default:
                if (priv->msg_enable & ETSEC_MSG_LINK)
                    netdev_warn(priv->ndev, "Ack!  Speed (%d) is not 10/100/1000!\n", phydev->speed);
                // Neither register learns the unknown speed.
                maccfg2 = etsec_read(priv, etsec_reg::MACCFG2);
                ecntrl = etsec_read(priv, etsec_reg::ECNTRL);
                if (phydev->duplex)
                    maccfg2 |= MACCFG2_FULL;
                else
                    maccfg2 &= ~MACCFG2_FULL;
                break;
            }
            priv->oldspeed = phydev->speed;
        }
        maccfg1 &= ~(MACCFG1_TX_FLOW | MACCFG1_RX_FLOW);
        maccfg1 |= flow_of(priv, phydev);
        u32 tx_flow = maccfg1 & MACCFG1_TX_FLOW;
        if (tx_flow && !tx_flow_old) {
            etsec_write_rfbptrs(priv);
            priv->tx_actual_en = true;
        }
        if (!tx_flow && tx_flow_old)
            priv->tx_actual_en = false;
        etsec_write(priv, etsec_reg::MACCFG1, maccfg1);
        etsec_write(priv, etsec_reg::MACCFG2, maccfg2);
        etsec_write(priv, etsec_reg::ECNTRL, ecntrl);
        if (!priv->oldlink)
            priv->oldlink = 1;
    } else if (priv->oldlink) {
        priv->oldlink = 0;
        priv->oldspeed = 0;
        priv->oldduplex = -1;
    }
    if (priv->msg_enable & ETSEC_MSG_LINK)
        etsec_phy_print_status(priv);
}

void etsec_adjust_link(net_device* dev)
{
    etsec_private* priv = etsec_priv(dev);
    phy_device* phydev = priv->phydev;
    if (!phydev)
        return;
    if (int(phydev->link) != priv->oldlink ||
        (phydev->link && (phydev->duplex != priv->oldduplex || phydev->speed != priv->oldspeed)))
        etsec_update_link_state(priv, phydev);
}

namespace {

constexpr int SIOCSHWTSTAMP_REQ = 0x89b0, SIOCGHWTSTAMP_REQ = 0x89b1;
constexpr int HWTSTAMP_TX_OFF = 0, HWTSTAMP_TX_ON = 1;
constexpr int HWTSTAMP_FILTER_NONE = 0, HWTSTAMP_FILTER_ALL = 1;

struct hwtstamp_config {
    int flags;
    int tx_type;
    int rx_filter;
};
static_assert(sizeof(hwtstamp_config) == 12);

// The interface request's pointer to the user's configuration.
void* ifr_data(void* rq) { return static_cast<::netif_request*>(rq)->u.data; }

int hwtstamp_set(net_device* dev, void* rq)
{
    etsec_private* priv = etsec_priv(dev);
    hwtstamp_config config;
    if (user_copy_in(&config, ifr_data(rq), sizeof(config)))
        return -EFAULT;
    if (config.flags)
        return -EINVAL;
    switch (config.tx_type) {
    case HWTSTAMP_TX_OFF:
        priv->hwts_tx_en = false;
        break;
    case HWTSTAMP_TX_ON:
        if (!(priv->device_flags & DEVF_TIMER))
            return -ERANGE;
        priv->hwts_tx_en = true;
        break;
    default:
        return -ERANGE;
    }
    if (config.rx_filter == HWTSTAMP_FILTER_NONE) {
        if (priv->hwts_rx_en) {
            priv->hwts_rx_en = false;
            etsec_reset(dev);
        }
    } else {
        if (!(priv->device_flags & DEVF_TIMER))
            return -ERANGE;
        if (!priv->hwts_rx_en) {
            priv->hwts_rx_en = true;
            etsec_reset(dev);
        }
        config.rx_filter = HWTSTAMP_FILTER_ALL;
    }
    return user_copy_out(ifr_data(rq), &config, sizeof(config)) ? -EFAULT : 0;
}

int hwtstamp_get(net_device* dev, void* rq)
{
    etsec_private* priv = etsec_priv(dev);
    hwtstamp_config config = {0, priv->hwts_tx_en ? HWTSTAMP_TX_ON : HWTSTAMP_TX_OFF,
                              priv->hwts_rx_en ? HWTSTAMP_FILTER_ALL : HWTSTAMP_FILTER_NONE};
    return user_copy_out(ifr_data(rq), &config, sizeof(config)) ? -EFAULT : 0;
}

}  // namespace

int etsec_ioctl(net_device* dev, void* rq, int cmd)
{
    if (!(dev->flags & IFACE_UP))
        return -EINVAL;
    if (cmd == SIOCSHWTSTAMP_REQ)
        return hwtstamp_set(dev, rq);
    if (cmd == SIOCGHWTSTAMP_REQ)
        return hwtstamp_get(dev, rq);
    return etsec_phy_ioctl(etsec_priv(dev), rq, cmd);
}

device_stats* etsec_get_stats(net_device* dev)
{
    etsec_private* priv = etsec_priv(dev);
    unsigned long rx_packets = 0, rx_bytes = 0, rx_dropped = 0, tx_packets = 0, tx_bytes = 0;
    for (unsigned q = 0; q < priv->num_rx_queues; q++) {
        rx_packets += priv->rx_queue[q]->rx_packets;
        rx_bytes += priv->rx_queue[q]->rx_bytes;
        rx_dropped += priv->rx_queue[q]->rx_dropped;
    }
    for (unsigned q = 0; q < priv->num_tx_queues; q++) {
        tx_packets += priv->tx_queue[q]->tx_packets;
        tx_bytes += priv->tx_queue[q]->tx_bytes;
    }
    dev->stats.rx_packets = rx_packets;
    dev->stats.rx_bytes = rx_bytes;
    dev->stats.rx_dropped = rx_dropped;
    dev->stats.tx_packets = tx_packets;
    dev->stats.tx_bytes = tx_bytes;
    return &dev->stats;
}

}  // namespace varnu
