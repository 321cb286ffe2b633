// PLACEHOLDER for the device core's and the transmit path's calls that the queueing
// disciplines make, until those land (net/core/dev*.cpp, rtnl_lock.cpp, link_watch.cpp):
// the device reference count, RTNL as a plain mutex, the driver name, the link-watch event
// (no watcher runs yet), and the transmit path's hand-over to the driver, validation (no
// software fall-backs yet), scheduling (the discipline is marked scheduled; no transmit
// softirq runs it yet) and the transmit weight. Delete this file when the real ones are merged.
#include <net/sch_generic.h>
#include <varnu/mutex.h>
#include <varnu/netdevice.h>
#include <varnu/rcupdate.h>
#include <varnu/skbuff.h>

namespace varnu {

skbuff* dev_xmit_to_driver(skbuff* first, net_device* dev, netdev_tx_queue* txq, int* ret);
skbuff* validate_xmit_skb_list(skbuff* skb, net_device* dev, bool* again);
void __netif_schedule(Qdisc* q);
void netif_schedule_queue(netdev_tx_queue* txq);
void synchronize_net();

namespace {
DEFINE_MUTEX(rtnl_mutex_placeholder);
}  // namespace

void rtnl_lock() { mutex_lock(&rtnl_mutex_placeholder); }
void rtnl_unlock() { mutex_unlock(&rtnl_mutex_placeholder); }
int rtnl_is_locked() { return mutex_is_locked(&rtnl_mutex_placeholder); }

void dev_ref_get(net_device* dev)
{
    if (dev->ref_count)
        (*dev->ref_count)++;
}

void dev_ref_put(net_device* dev)
{
    if (dev->ref_count)
        (*dev->ref_count)--;
}

const char* netdev_driver_name_of(const net_device*) { return ""; }

void linkwatch_fire_event(net_device*) {}

int dev_weight = 64;

void synchronize_net() { synchronize_rcu(); }

skbuff* validate_xmit_skb_list(skbuff* skb, net_device*, bool* again)
{
    *again = false;
    return skb;
}

skbuff* dev_xmit_to_driver(skbuff* first, net_device* dev, netdev_tx_queue*, int* ret)
{
    int rc = NETDEV_TX_OK;
    while (first) {
        skbuff* next = first->next;
        first->next = nullptr;
        rc = dev->ops->start_xmit(first, dev);
        if (rc >= 0xf) {
            first->next = next;
            break;
        }
        first = next;
    }
    *ret = rc;
    return first;
}

void __netif_schedule(Qdisc* q) { set_bit(QDISC_STATE_SCHED, &q->state); }

void netif_schedule_queue(netdev_tx_queue* txq)
{
    if (!(READ_ONCE(txq->state) & ((1ul << TXQ_STATE_DRV_XOFF) | (1ul << TXQ_STATE_STACK_XOFF))))
        if (Qdisc* q = txq->qdisc)
            __netif_schedule(q);
}

}  // namespace varnu
