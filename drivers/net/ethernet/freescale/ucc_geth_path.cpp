// UCC Ethernet data path: transmit into queue 0's ring, the interrupt that hands the work to
// NAPI, the poll that reclaims sent frames and delivers received ones, and the receive
// buffers given back to the controller.
//
// A descriptor is always written buffer address first, then (after a write barrier) its
// status word, so that the controller never sees a ready or empty descriptor without its buffer.
// Transmit runs with local interrupts off, which also keeps the poll's reclaim out while it
// fills a descriptor.
#include "ucc_geth.h"

#include <varnu/bitops.h>
#include <varnu/dma-mapping.h>
#include <varnu/etherdevice.h>
#include <varnu/interrupt.h>
#include <varnu/io.h>
#include <varnu/irqflags.h>
#include <varnu/irqreturn.h>
#include <varnu/lock_guard.h>
#include <varnu/napi.h>
#include <varnu/netdev_path.h>
#include <varnu/printk.h>
#include <varnu/skbuff.h>
#include <varnu/workqueue.h>

#include <asm/io.h>
#include <net/errqueue.h>
#include <net/sch_generic.h>

namespace varnu {

namespace {

u32 bd_status(const u8 __iomem* bd) { return ioread32be(bd); }
u32 bd_buf(const u8 __iomem* bd) { return ioread32be(bd + 4); }
void bd_fill(u8 __iomem* bd, u32 buf, u32 status)
{
    // Each I/O store is ordered after every earlier one: the buffer lands before the status.
    iowrite32be(buf, bd + 4);
    iowrite32be(status, bd);
}

u8 __iomem* bd_next(u8 __iomem* bd, u8 __iomem* ring)
{
    return (bd_status(bd) & TXBD_WRAP) ? ring : bd + BD_SIZE;
}

unsigned rx_buf_len(const ucc_eth_private* eth_priv) { return eth_priv->eth_config->uf_info.max_rx_buf_length + RX_BUF_ALIGN; }

// Byte-queue limits of a transmit queue: the stack stops the queue when the bytes in flight
// pass the limit, and completions restart it.
void txq_sent(netdev_tx_queue* txq, unsigned bytes)
{
    dql_queued(&txq->dql, bytes);
    if (dql_avail(&txq->dql) >= 0)
        return;
    set_bit(TXQ_STATE_STACK_XOFF, &txq->state);
    barrier();
    // A completion may have freed room between the test and the stop.
    if (dql_avail(&txq->dql) >= 0)
        clear_bit(TXQ_STATE_STACK_XOFF, &txq->state);
}

void txq_completed(netdev_tx_queue* txq, unsigned bytes)
{
    dql_completed(&txq->dql, bytes);
    barrier();
    if (dql_avail(&txq->dql) >= 0 && test_and_clear_bit(TXQ_STATE_STACK_XOFF, &txq->state))
        netif_schedule_queue(txq);
}

bool txq_stopped(const netdev_tx_queue* txq) { return test_bit(TXQ_STATE_DRV_XOFF, &txq->state); }

}  // namespace

void ucc_eth_txq_reset(net_device* ndev)
{
    netdev_tx_queue* txq = netdev_get_tx_queue(ndev, 0);
    clear_bit(TXQ_STATE_STACK_XOFF, &txq->state);
    dql_reset(&txq->dql);
}

skbuff* ucc_eth_new_rx_buffer(ucc_eth_private* eth_priv, u8 __iomem* bd)
{
    unsigned len = rx_buf_len(eth_priv);
    skbuff* skb = __netdev_alloc_skb(eth_priv->ndev, len, GFP_ATOMIC | __GFP_NOWARN);
    if (!skb)
        return nullptr;
    // The controller writes from a 64-byte boundary: 1 to 64 bytes forward.
    skb_reserve_room(skb, RX_BUF_ALIGN - unsigned(reinterpret_cast<uintptr_t>(skb->data) & (RX_BUF_ALIGN - 1)));
    dma_addr_t bus = dma_map_single(eth_priv->dev, skb->data, len, DMA_DIR_FROM_DEVICE);
    if (dma_mapping_error(eth_priv->dev, bus)) {
        // A descriptor without a mapped buffer must stay with the driver.
        dev_kfree_skb_any(skb);
        return nullptr;
    }
    bd_fill(bd, u32(bus), (bd_status(bd) & RXBD_WRAP) | RXBD_EMPTY | RXBD_INT);
    return skb;
}

int ucc_eth_start_xmit(skbuff* skb, net_device* ndev)
{
    ucc_eth_private* eth_priv = eth_priv_of(ndev);
    netdev_tx_queue* txq = netdev_get_tx_queue(ndev, 0);
    unsigned len = skb->len;

    // The frame is mapped before anything is accounted: one that cannot be mapped is dropped
    // and counted, and leaves the ring and the queue limits as they were.
    dma_addr_t bus = dma_map_single(eth_priv->dev, skb->data, len, DMA_DIR_TO_DEVICE);
    if (dma_mapping_error(eth_priv->dev, bus)) {
        ndev->stats.tx_dropped++;
        dev_kfree_skb_any(skb);
        return DEV_XMIT_SENT;
    }

    txq_sent(txq, len);
    irq_save_guard irq;
    ndev->stats.tx_bytes += len;
    u8 __iomem* bd = eth_priv->tx_next_bd[0];
    u32 status = bd_status(bd);
    eth_priv->tx_skbuff[0][eth_priv->tx_cur_index[0]] = skb;
    eth_priv->tx_cur_index[0] = u16((eth_priv->tx_cur_index[0] + 1) % eth_priv->eth_config->tx_ring_len[0]);
    bd_fill(bd, u32(bus), (status & TXBD_WRAP) | TXBD_READY | TXBD_INT | TXBD_LAST | len);

    bd = bd_next(bd, eth_priv->tx_bd_ring_base[0]);
    // Every descriptor may hold a frame: the queue stops as the last free one is taken.
    if (bd == eth_priv->tx_conf_bd[0] && !txq_stopped(txq))
        set_bit(TXQ_STATE_DRV_XOFF, &txq->state);
    eth_priv->tx_next_bd[0] = bd;

    skb_tx_timestamp(skb);
    if (eth_priv->p_scheduler) {
        eth_priv->sched_cpu_count[0]++;
        iowrite16be(eth_priv->sched_cpu_count[0], eth_priv->sched_cpu_count_slot[0]);
    }
    return DEV_XMIT_SENT;
}

namespace {

void reclaim_tx(ucc_eth_private* eth_priv, unsigned q)
{
    net_device* ndev = eth_priv->ndev;
    netdev_tx_queue* txq = netdev_get_tx_queue(ndev, 0);
    unsigned bytes = 0;
    u8 __iomem* bd = eth_priv->tx_conf_bd[q];
    while (!(bd_status(bd) & TXBD_READY)) {
        skbuff* skb = eth_priv->tx_skbuff[q][eth_priv->tx_dirty_index[q]];
        if (!skb)
            break;
        ndev->stats.tx_packets++;
        bytes += skb->len;
        dma_unmap_single(eth_priv->dev, bd_buf(bd), bd_status(bd) & BD_LENGTH_MASK, DMA_DIR_TO_DEVICE);
        dev_consume_skb_any(skb);
        eth_priv->tx_skbuff[q][eth_priv->tx_dirty_index[q]] = nullptr;
        eth_priv->tx_dirty_index[q] = u16((eth_priv->tx_dirty_index[q] + 1) % eth_priv->eth_config->tx_ring_len[q]);
        if (txq_stopped(txq))
            netif_tx_wake_queue(txq);
        bd = bd_next(bd, eth_priv->tx_bd_ring_base[q]);
    }
    eth_priv->tx_conf_bd[q] = bd;
    if (bytes)
        txq_completed(txq, bytes);
}

int receive(ucc_eth_private* eth_priv, unsigned q, int limit)
{
    net_device* ndev = eth_priv->ndev;
    int received = 0;
    u8 __iomem* bd = eth_priv->rx_next_bd[q];
    while (!(bd_status(bd) & RXBD_EMPTY) && limit-- > 0) {
        u32 status = bd_status(bd);
        u16 at = eth_priv->rx_cur_index[q];
        skbuff* skb = eth_priv->rx_skbuff[q][at];
        if (skb)
            dma_unmap_single(eth_priv->dev, bd_buf(bd), rx_buf_len(eth_priv), DMA_DIR_FROM_DEVICE);
        // With IP header alignment the controller puts two bytes before the frame, so that
        // the IP header behind the 14-byte Ethernet header lands on a word boundary; the
        // length it writes counts them.
        unsigned pad = eth_priv->eth_config->ip_addr_align ? IP_ALIGN_PAD : 0;
        // A length the controller wrote is trusted only past the padding, the Ethernet
        // header and the check sequence, and up to the largest frame plus the padding, which
        // the buffer's spare 64 bytes hold.
        u32 field = status & BD_LENGTH_MASK;
        bool length_ok = field >= pad + ETH_HEADER_LEN + 4 && field <= eth_priv->eth_config->uf_info.max_rx_buf_length + pad;
        if (!skb || !(status & (RXBD_FIRST | RXBD_LAST)) || (status & RXBD_ERRORS) || !length_ok) {
            if (eth_priv->msg_level & UCC_ETH_MSG_RX_ERR)
                pr_err("ucc_geth_driver: %d: ERROR!!! skb - 0x%08x\n", 3184,
                       unsigned(reinterpret_cast<uintptr_t>(skb)));
            if (skb)
                dev_kfree_skb_any(skb);
            ndev->stats.rx_dropped++;
        } else {
            ndev->stats.rx_packets++;
            received++;
            unsigned len = field - pad - 4;  // the frame check sequence stays behind
            skb_reserve_room(skb, pad);
            skb_put(skb, len);
            skb->hdr.proto = eth_type_trans(skb, ndev);
            ndev->stats.rx_bytes += len;
            netif_receive_skb(skb);
        }
        eth_priv->rx_skbuff[q][at] = nullptr;

        skb = ucc_eth_new_rx_buffer(eth_priv, bd);
        if (!skb) {
            // The descriptor stays with the driver; the next poll meets it again.
            if (eth_priv->msg_level & UCC_ETH_MSG_RX_ERR)
                pr_warn("ucc_geth_driver: No Rx Data Buffer\n");
            ndev->stats.rx_dropped++;
            break;
        }
        eth_priv->rx_skbuff[q][at] = skb;
        eth_priv->rx_cur_index[q] = u16((at + 1) % eth_priv->eth_config->rx_ring_len[q]);
        bd = bd_next(bd, eth_priv->rx_bd_ring_base[q]);
    }
    eth_priv->rx_next_bd[q] = bd;
    return received;
}

}  // namespace

irqreturn_t ucc_eth_irq(int irq, void* info)
{
    auto* ndev = static_cast<net_device*>(info);
    ucc_eth_private* eth_priv = eth_priv_of(ndev);
    // A controller released by a failed restart raises nothing of its own.
    if (!eth_priv->uccf)
        return IRQ_UNCLAIMED;
    u8 __iomem* regs = eth_priv->uccf->uf_regs;
    u32 events = ioread32be(regs + UCCF_UCCE) & ioread32be(regs + UCCF_UCCM);
    iowrite32be(events, regs + UCCF_UCCE);
    if ((events & EV_DATA_PATH) && napi_schedule_prep(&eth_priv->napi)) {
        iowrite32be(ioread32be(regs + UCCF_UCCM) & ~EV_DATA_PATH, regs + UCCF_UCCM);
        __napi_schedule(&eth_priv->napi);
    }
    if (events & EV_ERR_CTRL) {
        if (events & EV_RX_BUSY)
            ndev->stats.rx_errors++;
        if (events & EV_TX_ERROR)
            ndev->stats.tx_errors++;
    }
    return IRQ_CLAIMED;
}

int ucc_eth_poll(napi_context* napi, int budget)
{
    ucc_eth_private* eth_priv = container_of(napi, &ucc_eth_private::napi);
    ucc_eth_config* ug = eth_priv->eth_config;
    for (unsigned q = 0; q < ug->tx_queue_count; q++)
        reclaim_tx(eth_priv, q);
    int done = 0;
    for (unsigned q = 0; q < ug->rx_queue_count && done < budget; q++)
        done += receive(eth_priv, q, budget - done);
    if (done < budget) {
        napi_complete_done(napi, done);
        u8 __iomem* mask = eth_priv->uccf->uf_regs + UCCF_UCCM;
        iowrite32be(ioread32be(mask) | EV_DATA_PATH, mask);
    }
    return done;
}

void ucc_eth_tx_timeout(net_device* ndev, unsigned txqueue)
{
    (void)schedule_work(&eth_priv_of(ndev)->timeout_work);
}

namespace {

void tx_start_all(net_device* ndev)
{
    for (unsigned i = 0; i < ndev->num_tx_queues; i++)
        clear_bit(TXQ_STATE_DRV_XOFF, &ndev->tx_queues[i].state);
}

void tx_schedule_all(net_device* ndev)
{
    for (unsigned i = 0; i < ndev->real_num_tx_queues; i++)
        netif_schedule_queue(&ndev->tx_queues[i]);
}

}  // namespace

void ucc_eth_timeout_work(work_item* work)
{
    ucc_eth_private* eth_priv = container_of(work, &ucc_eth_private::timeout_work);
    net_device* ndev = eth_priv->ndev;
    ndev->stats.tx_errors++;
    if (ndev->flags & IFACE_UP) {
        netif_tx_stop_all_queues(ndev);
        // No poll may run while the rings are released and rebuilt: a scheduled one finishes
        // first. NAPI comes back either way, so that close disables it exactly once.
        napi_disable(&eth_priv->napi);
        ucc_eth_stop(eth_priv);
        int err = ucc_eth_init_mac(eth_priv);
        napi_enable(&eth_priv->napi);
        if (err) {
            // The failed start-up released the rings and buffers: nothing may be handed to
            // them, so the queues stay stopped and the carrier off until an open succeeds.
            netif_carrier_off(ndev);
            netdev_err(ndev, "Cannot restart after a transmit timeout (%d)\n", err);
            return;
        }
        if (eth_priv->phydev)
            phy_start(eth_priv->phydev);
        tx_start_all(ndev);
    }
    tx_schedule_all(ndev);
}

// ---- link changes ----

namespace {

bool reduced_mode(phy_iface m)
{
    return m == PHY_IF_RMII || m == PHY_IF_RGMII || m == PHY_IF_RGMII_ID || m == PHY_IF_RGMII_RXID ||
           m == PHY_IF_RGMII_TXID || m == PHY_IF_RTBI;
}

}  // namespace

void ucc_eth_adjust_link(net_device* ndev)
{
    ucc_eth_private* eth_priv = eth_priv_of(ndev);
    phy_device* phydev = eth_priv->phydev;
    bool changed = false;

    if (phydev->link) {
        u8 __iomem* cfg2_reg = eth_priv->mac_regs + MAC_CFG2;
        u8 __iomem* mode_reg = eth_priv->uccf->uf_regs + UCCF_UPSMR;
        u32 cfg2 = ioread32be(cfg2_reg);
        u32 mode = ioread32be(mode_reg);
        if (phydev->duplex != eth_priv->last_duplex) {
            changed = true;
            if (phydev->duplex)
                cfg2 |= CFG2_FULL_DUPLEX;
            else
                cfg2 &= ~CFG2_FULL_DUPLEX;
            eth_priv->last_duplex = phydev->duplex;
        }
        if (phydev->speed != eth_priv->last_speed) {
            changed = true;
            switch (phydev->speed) {
            case 1000:
                cfg2 = (cfg2 & ~CFG2_IF_MASK) | CFG2_IF_BYTE;
                break;
            case 100:
            case 10:
                cfg2 = (cfg2 & ~CFG2_IF_MASK) | CFG2_IF_NIBBLE;
                if (reduced_mode(eth_priv->interface_mode)) {
                    if (phydev->speed == 10)
                        mode |= MODE_REDUCED_10M;
                    else
                        mode &= ~MODE_REDUCED_10M;
                }
                break;
            default:
                if (eth_priv->msg_level & UCC_ETH_MSG_LINK)
                    pr_warn("ucc_geth_driver: %s: Ack!  Speed (%d) is not 10/100/1000!", ndev->name,
                            phydev->speed);
                break;
            }
            eth_priv->last_speed = phydev->speed;
        }
        if (!eth_priv->last_link) {
            eth_priv->last_link = 1;
            changed = true;
        }
        if (changed) {
            // The MAC is rewritten with transmit, the interrupt and the poll held off.
            netif_tx_stop_all_queues(ndev);
            disable_irq(unsigned(eth_priv->eth_config->uf_info.irq));
            napi_disable(&eth_priv->napi);
            (void)ucc_eth_disable(eth_priv, COMM_DIR_RX_AND_TX);
            iowrite32be(cfg2, cfg2_reg);
            iowrite32be(mode, mode_reg);
            (void)ucc_eth_enable(eth_priv, COMM_DIR_RX_AND_TX);
            napi_enable(&eth_priv->napi);
            enable_irq(unsigned(eth_priv->eth_config->uf_info.irq));
            for (unsigned i = 0; i < ndev->num_tx_queues; i++)
                netif_tx_wake_queue(&ndev->tx_queues[i]);
            __netdev_watchdog_up(ndev);
        }
    } else if (eth_priv->last_link) {
        changed = true;
        eth_priv->last_link = 0;
        eth_priv->last_speed = 0;
        eth_priv->last_duplex = -1;
    }

    if (changed && (eth_priv->msg_level & UCC_ETH_MSG_LINK))
        phy_print_status(phydev);
}

}  // namespace varnu
