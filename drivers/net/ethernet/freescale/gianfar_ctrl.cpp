// The eTSEC driver's open, close, start and stop, and the restarts that every change of
// hardware state goes through (see gianfar.h for the lock rules).
//
// Open takes, in order: the PHY connection, each group's interrupts, then the rings and the
// running controller (etsec_startup). A failure at any step gives back what the earlier steps
// took, in reverse, so that a failed open leaves the device as closed as before it: the next
// open finds the PHY free and no interrupt requested.
#include "gianfar.h"

#include <varnu/bitops.h>
#include <varnu/bottom_half.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/interrupt.h>
#include <varnu/jiffies.h>
#include <varnu/mm_types.h>
#include <varnu/netdev_path.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

void free_tx_queue_buffers(etsec_private* priv, etsec_tx_queue* txq)
{
    etsec_bd* bd = txq->tx_bd_base;
    for (unsigned i = 0; i < txq->tx_ring_size; i++) {
        skbuff* skb = txq->tx_skbuff[i];
        if (!skb)
            continue;
        u32 len = be32_to_cpu(bd[i].lstatus) & 0xffff;
        dma_unmap_single(priv->dev, be32_to_cpu(bd[i].buf), len, DMA_DIR_TO_DEVICE);
        bd[i].lstatus = 0;
        for (unsigned j = 0; j < skb_shinfo(skb)->nr_frags; j++) {
            etsec_bd* f = &bd[(i + 1 + j) & (txq->tx_ring_size - 1u)];
            dma_unmap_page(priv->dev, be32_to_cpu(f->buf), be32_to_cpu(f->lstatus) & 0xffff,
                           DMA_DIR_TO_DEVICE);
        }
        dev_kfree_skb_any(skb);
        txq->tx_skbuff[i] = nullptr;
    }
    kfree(txq->tx_skbuff);
    txq->tx_skbuff = nullptr;
}

void free_rx_queue_buffers(etsec_rx_queue* rxq)
{
    if (rxq->skb)
        dev_kfree_skb_any(rxq->skb);
    rxq->skb = nullptr;
    if (!rxq->rx_buff)
        return;
    for (unsigned i = 0; i < rxq->rx_ring_size; i++) {
        rxq->rx_bd_base[i].lstatus = 0;
        rxq->rx_bd_base[i].buf = 0;
        etsec_rx_buffer* rxb = &rxq->rx_buff[i];
        if (!rxb->pg)
            continue;
        dma_unmap_page(rxq->dev, rxb->dma, PAGE_SIZE, DMA_DIR_FROM_DEVICE);
        __free_page(rxb->pg);
        rxb->pg = nullptr;
    }
    kfree(rxq->rx_buff);
    rxq->rx_buff = nullptr;
}

void etsec_free_skb_resources(etsec_private* priv)
{
    for (unsigned q = 0; q < priv->num_tx_queues; q++) {
        etsec_tx_queue* txq = priv->tx_queue[q];
        if (txq->tx_skbuff)
            free_tx_queue_buffers(priv, txq);
        // The byte-queue limits start afresh, and so does their stop of the queue: the
        // completions that would have lifted it went with the buffers just freed.
        netdev_tx_queue* ntxq = netdev_get_tx_queue(priv->ndev, q);
        clear_bit(TXQ_STATE_STACK_XOFF, &ntxq->state);
        dql_reset(&ntxq->dql);
    }
    for (unsigned q = 0; q < priv->num_rx_queues; q++)
        free_rx_queue_buffers(priv->rx_queue[q]);
    etsec_tx_queue* first = priv->tx_queue[0];
    if (first->tx_bd_base)
        dma_free_coherent(priv->dev, sizeof(etsec_bd) * (priv->total_tx_ring_size + priv->total_rx_ring_size),
                          first->tx_bd_base, first->tx_bd_dma_base);
    for (unsigned q = 0; q < priv->num_tx_queues; q++)
        priv->tx_queue[q]->tx_bd_base = nullptr;
    for (unsigned q = 0; q < priv->num_rx_queues; q++)
        priv->rx_queue[q]->rx_bd_base = nullptr;
}

int alloc_skb_resources(etsec_private* priv)
{
    priv->total_tx_ring_size = 0;
    for (unsigned q = 0; q < priv->num_tx_queues; q++)
        priv->total_tx_ring_size += priv->tx_queue[q]->tx_ring_size;
    priv->total_rx_ring_size = 0;
    for (unsigned q = 0; q < priv->num_rx_queues; q++)
        priv->total_rx_ring_size += priv->rx_queue[q]->rx_ring_size;
    size_t bytes = sizeof(etsec_bd) * (priv->total_tx_ring_size + priv->total_rx_ring_size);
    dma_addr_t addr;
    auto* vaddr = static_cast<etsec_bd*>(dma_alloc_coherent(priv->dev, bytes, &addr, GFP_KERNEL));
    if (!vaddr)
        return -ENOMEM;
    for (unsigned q = 0; q < priv->num_tx_queues; q++) {
        etsec_tx_queue* txq = priv->tx_queue[q];
        txq->tx_bd_base = vaddr;
        txq->tx_bd_dma_base = addr;
        vaddr += txq->tx_ring_size;
        addr += sizeof(etsec_bd) * txq->tx_ring_size;
    }
    for (unsigned q = 0; q < priv->num_rx_queues; q++) {
        etsec_rx_queue* rxq = priv->rx_queue[q];
        rxq->rx_bd_base = vaddr;
        rxq->rx_bd_dma_base = addr;
        vaddr += rxq->rx_ring_size;
        addr += sizeof(etsec_bd) * rxq->rx_ring_size;
    }
    for (unsigned q = 0; q < priv->num_tx_queues; q++) {
        etsec_tx_queue* txq = priv->tx_queue[q];
        txq->tx_skbuff = static_cast<skbuff**>(kcalloc(txq->tx_ring_size, sizeof(skbuff*), GFP_KERNEL));
        if (!txq->tx_skbuff)
            goto fail;
    }
    for (unsigned q = 0; q < priv->num_rx_queues; q++) {
        etsec_rx_queue* rxq = priv->rx_queue[q];
        rxq->rx_buff = static_cast<etsec_rx_buffer*>(kcalloc(rxq->rx_ring_size, sizeof(etsec_rx_buffer), GFP_KERNEL));
        if (!rxq->rx_buff)
            goto fail;
    }
    return 0;
fail:
    etsec_free_skb_resources(priv);
    return -ENOMEM;
}

void init_bds(etsec_private* priv)
{
    for (unsigned q = 0; q < priv->num_tx_queues; q++) {
        etsec_tx_queue* txq = priv->tx_queue[q];
        txq->num_txbdfree = txq->tx_ring_size;
        txq->dirty_tx = txq->cur_tx = txq->tx_bd_base;
        txq->skb_curtx = txq->skb_dirtytx = 0;
        memset(txq->tx_bd_base, 0, sizeof(etsec_bd) * txq->tx_ring_size);
        txq->tx_bd_base[txq->tx_ring_size - 1].lstatus = cpu_to_be32(bd_lstatus(BD_WRAP, 0));
    }
    for (unsigned q = 0; q < priv->num_rx_queues; q++) {
        etsec_rx_queue* rxq = priv->rx_queue[q];
        rxq->next_to_clean = rxq->next_to_use = rxq->next_to_alloc = 0;
        rxq->dev = priv->dev;
        rxq->rfbptr = priv->gfargrp[0].regs + etsec_reg::rfbptr(q);
        etsec_alloc_rx_buffers(rxq, rxq->rx_ring_size - 1);
    }
}

void start_controller(etsec_private* priv)
{
    etsec_write(priv, etsec_reg::RQUEUE, priv->rqueue);
    etsec_write(priv, etsec_reg::TQUEUE, priv->tqueue);
    u32 dmactrl = etsec_read(priv, etsec_reg::DMACTRL) | DMACTRL_INIT;
    etsec_write(priv, etsec_reg::DMACTRL, dmactrl);
    etsec_write(priv, etsec_reg::DMACTRL, dmactrl & ~(DMACTRL_GTS | DMACTRL_GRS));
    for (unsigned g = 0; g < priv->num_grps; g++) {
        etsec_group* grp = &priv->gfargrp[g];
        etsec_write(grp->regs, etsec_reg::TSTAT, grp->tstat);
        etsec_write(grp->regs, etsec_reg::RSTAT, grp->rstat);
    }
    etsec_write(priv, etsec_reg::MACCFG1,
                etsec_read(priv, etsec_reg::MACCFG1) | MACCFG1_RX_EN | MACCFG1_TX_EN);
    etsec_ints_enable(priv);
    netdev_get_tx_queue(priv->ndev, 0)->last_tx_jiffies = jiffies;
}

void free_group_irqs(etsec_group* grp)
{
    etsec_private* priv = grp->priv;
    if (priv->device_flags & DEVF_MULTI_INTR) {
        free_irq(grp->irqinfo[ETSEC_IRQ_ER]->irq, grp);
        free_irq(grp->irqinfo[ETSEC_IRQ_TX]->irq, grp);
        free_irq(grp->irqinfo[ETSEC_IRQ_RX]->irq, grp);
    } else {
        free_irq(grp->irqinfo[ETSEC_IRQ_TX]->irq, grp);
    }
}

int request_group_irqs(etsec_group* grp)
{
    etsec_private* priv = grp->priv;
    auto failed = [&](unsigned irq, int err) {
        if (priv->msg_enable & ETSEC_MSG_INTR)
            netdev_err(priv->ndev, "Can't get IRQ %d\n", int(irq));
        return err;
    };
    if (priv->device_flags & DEVF_MULTI_INTR) {
        etsec_irq_info* er = grp->irqinfo[ETSEC_IRQ_ER];
        etsec_irq_info* tx = grp->irqinfo[ETSEC_IRQ_TX];
        etsec_irq_info* rx = grp->irqinfo[ETSEC_IRQ_RX];
        int err = request_irq(er->irq, etsec_error_irq, 0, er->name, grp);
        if (err)
            return failed(er->irq, err);
        (void)enable_irq_wake(er->irq);
        err = request_irq(tx->irq, etsec_transmit_irq, 0, tx->name, grp);
        if (err) {
            free_irq(er->irq, grp);
            return failed(tx->irq, err);
        }
        err = request_irq(rx->irq, etsec_receive_irq, 0, rx->name, grp);
        if (err) {
            free_irq(tx->irq, grp);
            free_irq(er->irq, grp);
            return failed(rx->irq, err);
        }
        (void)enable_irq_wake(rx->irq);
        return 0;
    }
    etsec_irq_info* one = grp->irqinfo[ETSEC_IRQ_TX];
    int err = request_irq(one->irq, etsec_interrupt, 0, one->name, grp);
    if (err)
        return failed(one->irq, err);
    (void)enable_irq_wake(one->irq);
    return 0;
}

int request_irqs(etsec_private* priv)
{
    for (unsigned g = 0; g < priv->num_grps; g++) {
        int err = request_group_irqs(&priv->gfargrp[g]);
        if (err) {
            while (g--)
                free_group_irqs(&priv->gfargrp[g]);
            return err;
        }
    }
    return 0;
}

void free_irqs(etsec_private* priv)
{
    for (unsigned g = 0; g < priv->num_grps; g++)
        free_group_irqs(&priv->gfargrp[g]);
}

}  // namespace

int etsec_startup(net_device* ndev)
{
    etsec_private* priv = etsec_priv(ndev);
    etsec_mac_reset(priv);
    int err = alloc_skb_resources(priv);
    if (err)
        return err;
    init_bds(priv);
    for (unsigned q = 0; q < priv->num_tx_queues; q++)
        etsec_write(priv, etsec_reg::tbase(q), u32(priv->tx_queue[q]->tx_bd_dma_base));
    for (unsigned q = 0; q < priv->num_rx_queues; q++)
        etsec_write(priv, etsec_reg::rbase(q), u32(priv->rx_queue[q]->rx_bd_dma_base));
    smp_mb();
    clear_bit(ETSEC_STATE_DOWN, &priv->state);
    smp_mb();
    start_controller(priv);
    priv->oldlink = 0;
    priv->oldspeed = 0;
    priv->oldduplex = -1;
    etsec_phy_start(priv);
    for (unsigned g = 0; g < priv->num_grps; g++) {
        napi_enable(&priv->gfargrp[g].napi_rx);
        napi_enable(&priv->gfargrp[g].napi_tx);
    }
    for (unsigned q = 0; q < ndev->num_tx_queues; q++) {
        netdev_tx_queue* txq = netdev_get_tx_queue(ndev, q);
        if (test_bit(TXQ_STATE_DRV_XOFF, &txq->state))
            netif_tx_wake_queue(txq);
    }
    return 0;
}

void etsec_stop(net_device* ndev)
{
    etsec_private* priv = etsec_priv(ndev);
    netif_tx_stop_all_queues(ndev);
    smp_mb();
    set_bit(ETSEC_STATE_DOWN, &priv->state);
    smp_mb();
    for (unsigned g = 0; g < priv->num_grps; g++) {
        napi_disable(&priv->gfargrp[g].napi_rx);
        napi_disable(&priv->gfargrp[g].napi_tx);
    }
    etsec_halt(priv);
    etsec_phy_stop(priv);
    etsec_free_skb_resources(priv);
}

int etsec_open(net_device* dev)
{
    etsec_private* priv = etsec_priv(dev);
    int err = etsec_phy_connect(dev);
    if (err)
        return err;
    err = request_irqs(priv);
    if (err)
        goto phy;
    err = etsec_startup(dev);
    if (err)
        goto irqs;
    return 0;
irqs:
    free_irqs(priv);
phy:
    etsec_phy_disconnect(priv);
    return err;
}

int etsec_close(net_device* dev)
{
    etsec_private* priv = etsec_priv(dev);
    (void)cancel_work_sync(&priv->reset_task);
    etsec_stop(dev);
    etsec_phy_disconnect(priv);
    free_irqs(priv);
    return 0;
}

void etsec_reset(net_device* ndev)
{
    etsec_private* priv = etsec_priv(ndev);
    etsec_lock_resetting(priv);
    etsec_stop(ndev);
    (void)etsec_startup(ndev);
    etsec_unlock_resetting(priv);
}

void etsec_reset_work(work_item* work)
{
    etsec_private* priv = container_of(work, &etsec_private::reset_task);
    etsec_reset(priv->ndev);
}

int etsec_change_mtu(net_device* dev, int new_mtu)
{
    etsec_private* priv = etsec_priv(dev);
    etsec_lock_resetting(priv);
    if (dev->flags & IFACE_UP) {
        etsec_stop(dev);
        dev->mtu = unsigned(new_mtu);
        (void)etsec_startup(dev);
    } else {
        dev->mtu = unsigned(new_mtu);
    }
    etsec_unlock_resetting(priv);
    return 0;
}

int etsec_set_features(net_device* dev, u64 features)
{
    constexpr u64 relevant = DEV_FEAT_HW_VLAN_CTAG_TX | DEV_FEAT_HW_VLAN_CTAG_RX | DEV_FEAT_RXCSUM;
    if (!((features ^ dev->features) & relevant))
        return 0;
    etsec_private* priv = etsec_priv(dev);
    etsec_lock_resetting(priv);
    dev->features = features;
    int err = 0;
    if (dev->flags & IFACE_UP) {
        etsec_stop(dev);
        err = etsec_startup(dev);
    } else {
        etsec_mac_reset(priv);
    }
    etsec_unlock_resetting(priv);
    return err;
}

}  // namespace varnu
