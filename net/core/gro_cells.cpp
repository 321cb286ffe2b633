// GRO cells. A tunnel's receive (softirq context) queues a decapsulated packet on this CPU's
// cell and schedules the cell's context; its poll feeds the queue to GRO. Packets that GRO
// could not take anyway (clones, a device without GRO) go to the backlog directly.
#include <net/gro_cells.h>
#include <varnu/errno.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>

namespace varnu {

namespace {

constexpr unsigned NR_CELLS = 1;  // one per CPU

int gro_cell_poll(napi_context* napi, int budget)
{
    gro_cell* cell = container_of(napi, &gro_cell::napi);
    int work = 0;
    while (work < budget) {
        skbuff* skb = skb_dequeue(&cell->napi_skbs);
        if (!skb)
            break;
        napi_gro_receive(napi, skb);
        work++;
    }
    if (work < budget)
        napi_complete_done(napi, work);
    return work;
}

}  // namespace

int gro_cells_init(gro_cells* gcells, net_device* dev)
{
    gcells->cells = static_cast<gro_cell*>(kzalloc(NR_CELLS * sizeof(gro_cell), GFP_KERNEL));
    if (!gcells->cells)
        return -ENOMEM;
    for (unsigned i = 0; i < NR_CELLS; i++) {
        gro_cell* cell = &gcells->cells[i];
        skb_list_init(&cell->napi_skbs);
        set_bit(NAPI_STATE_NO_BUSY_POLL, &cell->napi.state);
        netif_napi_add(dev, &cell->napi, gro_cell_poll, NAPI_WEIGHT_MAX);
        napi_enable(&cell->napi);
    }
    return 0;
}

int gro_cells_receive(gro_cells* gcells, skbuff* skb)
{
    net_device* dev = skb->dev;
    rcu_read_lock();
    int ret;
    if (!(dev->flags & IFACE_UP))
        goto drop;
    if (!gcells->cells || skb_cloned(skb) || !(dev->features & DEV_FEAT_GRO) || dev->generic_xdp_prog) {
        ret = netif_rx(skb);
        goto out;
    }
    {
        gro_cell* cell = &gcells->cells[0];
        if (cell->napi_skbs.qlen > u32(netdev_max_backlog))
            goto drop;
        skb_queue_tail(&cell->napi_skbs, skb);
        if (cell->napi_skbs.qlen == 1)
            napi_schedule(&cell->napi);
        ret = NET_RX_SUCCESS;
        goto out;
    }
drop:
    atomic_inc(&dev->rx_dropped);
    kfree_skb(skb);
    ret = NET_RX_DROP;
out:
    rcu_read_unlock();
    return ret;
}

void gro_cells_destroy(gro_cells* gcells)
{
    if (!gcells->cells)
        return;
    for (unsigned i = 0; i < NR_CELLS; i++) {
        gro_cell* cell = &gcells->cells[i];
        napi_disable(&cell->napi);
        netif_napi_del(&cell->napi);
        skb_queue_purge(&cell->napi_skbs);
    }
    kfree(gcells->cells);
    gcells->cells = nullptr;
}

}  // namespace varnu
