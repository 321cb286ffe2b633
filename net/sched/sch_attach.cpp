// Disciplines on devices: the noop disciplines at registration, the defaults at the first
// activation, activation and deactivation, grafting onto one queue, the transmit watchdog and
// the carrier state.
//
// Everything except the watchdog callback and the carrier calls runs under RTNL. The watchdog
// runs in timer context and keeps the transmit path out by freezing the queues; it holds a
// device reference while pending.
#include <net/pkt_sched.h>
#include <net/sch_generic.h>
#include <varnu/bottom_half.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/if_vlan.h>
#include <varnu/jiffies.h>
#include <varnu/kmod.h>
#include <varnu/module.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/smp.h>
#include <varnu/string.h>
#include <varnu/timer.h>

#include "sch_internal.h"

namespace varnu {

Qdisc_ops* default_qdisc_ops = &fq_codel_qdisc_ops;
namespace {
bool tx_watchdog_reported;  // the watchdog's report is made once for the system's life
}  // namespace

namespace {

// Every queue of the device, then its ingress queue when it has one.
template <typename F>
void for_each_queue(net_device* dev, F f, bool with_ingress = true)
{
    for (unsigned i = 0; i < dev->num_tx_queues; i++)
        f(&dev->tx_queues[i]);
    if (with_ingress && dev->ingress_queue)
        f(dev->ingress_queue);
}

void queue_to_noop(netdev_tx_queue* q)
{
    q->qdisc = &noop_qdisc;
    q->qdisc_saved = &noop_qdisc;
}

void txq_freeze(netdev_tx_queue* txq)
{
    WRITE_ONCE(txq->lock_owner_cpu, smp_processor_id());
    set_bit(TXQ_STATE_FROZEN, &txq->state);
    WRITE_ONCE(txq->lock_owner_cpu, -1);
}

void txq_thaw(netdev_tx_queue* txq)
{
    clear_bit(TXQ_STATE_FROZEN, &txq->state);
    netif_schedule_queue(txq);
}

void watchdog_arm(net_device* dev)
{
    if (!mod_timer(&dev->watchdog_timer, round_jiffies(jiffies + static_cast<unsigned long>(dev->watchdog_timeo))))
        dev_ref_get(dev);
}

}  // namespace

void netdev_init_qdiscs(net_device* dev)
{
    dev->qdisc = &noop_qdisc;
    for_each_queue(dev, queue_to_noop);
    timer_setup(&dev->watchdog_timer, netdev_tx_watchdog, 0);
}

void netdev_release_qdiscs(net_device* dev)
{
    for_each_queue(dev, [](netdev_tx_queue* q) {
        Qdisc* old = q->qdisc_saved;
        if (!old)
            return;
        queue_to_noop(q);
        qdisc_put(old);
    });
    qdisc_put(dev->qdisc);
    dev->qdisc = &noop_qdisc;
    WARN_ON(timer_pending(&dev->watchdog_timer));
}

namespace {

void attach_one_default_qdisc(net_device* dev, netdev_tx_queue* txq)
{
    const Qdisc_ops* ops = (dev->private_flags & DEV_PRIV_NO_QUEUE) ? &noqueue_qdisc_ops : &fq_codel_qdisc_ops;
    Qdisc* q = qdisc_create_dflt(txq, ops, TC_HANDLE_ROOT, nullptr);
    if (!q) {
        printk(KERN_INFO "%s: activation failed\n", dev->name);
        return;
    }
    if (dev->num_tx_queues <= 1)
        q->flags |= QDISC_F_ONE_TXQ | QDISC_F_NO_PARENT;
    txq->qdisc_saved = q;
}

void attach_default_qdiscs(net_device* dev)
{
    if (dev->num_tx_queues > 1 && !(dev->private_flags & DEV_PRIV_NO_QUEUE)) {
        Qdisc* q = qdisc_create_dflt(&dev->tx_queues[0], &mq_qdisc_ops, TC_HANDLE_ROOT, nullptr);
        if (q) {
            dev->qdisc = q;
            q->ops->attach(q);
        }
    } else {
        for (unsigned i = 0; i < dev->num_tx_queues; i++)
            attach_one_default_qdisc(dev, &dev->tx_queues[i]);
        dev->qdisc = dev->tx_queues[0].qdisc_saved;
        qdisc_refcount_inc(dev->qdisc);
    }
    if (dev->qdisc != &noop_qdisc)
        qdisc_hash_add(dev->qdisc, false);
}

void transition_one_qdisc(netdev_tx_queue* q, bool* need_watchdog)
{
    Qdisc* n = q->qdisc_saved;
    if (!(n->flags & QDISC_F_BUILTIN))
        clear_bit(QDISC_STATE_DEACTIVATED, &n->state);
    rcu_assign_pointer(q->qdisc, n);
    if (need_watchdog) {
        q->last_tx_jiffies = 0;
        *need_watchdog = true;
    }
}

}  // namespace

void dev_activate(net_device* dev)
{
    if (dev->qdisc == &noop_qdisc)
        attach_default_qdiscs(dev);
    if (!netdev_has_carrier(dev))
        return;
    bool need_watchdog = false;
    for (unsigned i = 0; i < dev->num_tx_queues; i++)
        transition_one_qdisc(&dev->tx_queues[i], &need_watchdog);
    if (dev->ingress_queue)
        transition_one_qdisc(dev->ingress_queue, nullptr);
    if (need_watchdog) {
        netdev_tx_queue* q0 = &dev->tx_queues[0];
        if (q0->last_tx_jiffies != jiffies)
            q0->last_tx_jiffies = jiffies;
        __netdev_watchdog_up(dev);
    }
}

void netdev_reset_queue_qdisc(netdev_tx_queue* dev_queue)
{
    Qdisc* q = dev_queue->qdisc_saved;
    if (!q)
        return;
    bool nolock = q->flags & QDISC_F_NOLOCK;
    if (nolock)
        spin_lock_bh(&q->seqlock);
    spin_lock_bh(qdisc_lock(q));
    qdisc_reset(q);
    spin_unlock_bh(qdisc_lock(q));
    if (nolock) {
        clear_bit(QDISC_STATE_MISSED, &q->state);
        spin_unlock_bh(&q->seqlock);
    }
}

namespace {

void dev_deactivate_queue(netdev_tx_queue* q)
{
    Qdisc* qd = q->qdisc;
    if (!qd)
        return;
    if (!(qd->flags & QDISC_F_BUILTIN))
        set_bit(QDISC_STATE_DEACTIVATED, &qd->state);
    rcu_assign_pointer(q->qdisc, &noop_qdisc);
}

void dev_watchdog_down(net_device* dev)
{
    local_bh_disable();
    for_each_queue(dev, txq_freeze, false);
    if (del_timer(&dev->watchdog_timer))
        dev_ref_put(dev);
    for_each_queue(dev, txq_thaw, false);
    local_bh_enable();
}

bool some_qdisc_is_busy(net_device* dev)
{
    for (unsigned i = 0; i < dev->num_tx_queues; i++) {
        Qdisc* q = dev->tx_queues[i].qdisc_saved;
        local_bh_disable();
        bool busy = qdisc_is_running(q) || test_bit(QDISC_STATE_SCHED, &q->state);
        local_bh_enable();
        if (busy)
            return true;
    }
    return false;
}

}  // namespace

void dev_deactivate_list(list_head* head)
{
    for (net_device* dev : list_entries(head, &net_device::close_link)) {
        for_each_queue(dev, dev_deactivate_queue);
        dev_watchdog_down(dev);
    }
    synchronize_net();
    for (net_device* dev : list_entries(head, &net_device::close_link))
        for_each_queue(dev, netdev_reset_queue_qdisc);
    for (net_device* dev : list_entries(head, &net_device::close_link)) {
        while (some_qdisc_is_busy(dev))
            yield();
        // A late run may have requeued packets: free them and clear the counters.
        for_each_queue(dev, [](netdev_tx_queue* q) {
            if (q->qdisc_saved)
                qdisc_reset(q->qdisc_saved);
        });
    }
}

void dev_deactivate(net_device* dev)
{
    list_head single;
    list_init(&single);
    list_push_back(&dev->close_link, &single);
    dev_deactivate_list(&single);
    list_unlink(&dev->close_link);
}

Qdisc* dev_graft_qdisc(netdev_tx_queue* dev_queue, Qdisc* qdisc)
{
    Qdisc* oqdisc = dev_queue->qdisc_saved;
    spinlock* root_lock = qdisc_lock(oqdisc);
    spin_lock_bh(root_lock);
    dev_queue->qdisc_saved = qdisc ? qdisc : &noop_qdisc;
    rcu_assign_pointer(dev_queue->qdisc, &noop_qdisc);
    spin_unlock_bh(root_lock);
    return oqdisc;
}

int netdev_qdisc_tx_queue_len_changed(net_device* dev)
{
    bool up = dev->flags & IFACE_UP;
    int ret = 0;
    if (up)
        dev_deactivate(dev);
    for (unsigned i = 0; i < dev->num_tx_queues; i++) {
        Qdisc* q = dev->tx_queues[i].qdisc_saved;
        if (q->ops->change_tx_queue_len)
            ret = q->ops->change_tx_queue_len(q, dev->tx_queue_len);
        if (ret)
            break;
    }
    if (up)
        dev_activate(dev);
    return ret;
}

void netdev_qdisc_real_num_tx_changed(net_device* dev, unsigned int new_real_tx)
{
    Qdisc* q = dev->qdisc;
    if (q->ops->change_real_num_tx)
        q->ops->change_real_num_tx(q, new_real_tx);
}

// ---- the transmit watchdog ----

void __netdev_watchdog_up(net_device* dev)
{
    if (!dev->ops || !dev->ops->tx_timeout)
        return;
    if (dev->watchdog_timeo <= 0)
        dev->watchdog_timeo = 5 * int(HZ);
    watchdog_arm(dev);
}

void netdev_tx_watchdog(wheel_timer* t)
{
    net_device* dev = container_of(t, &net_device::watchdog_timer);
    for_each_queue(dev, txq_freeze, false);
    bool some_active = false;
    for (unsigned i = 0; i < dev->num_tx_queues; i++)
        some_active |= dev->tx_queues[i].qdisc != &noop_qdisc;
    if (some_active && netdev_present(dev) && netdev_started(dev) && netdev_has_carrier(dev)) {
        unsigned i = 0;
        bool timedout = false;
        for (; i < dev->num_tx_queues; i++) {
            netdev_tx_queue* txq = &dev->tx_queues[i];
            if ((READ_ONCE(txq->state) & TXQ_STOPPED_MASK) &&
                static_cast<long>(jiffies - (txq->last_tx_jiffies + static_cast<unsigned long>(dev->watchdog_timeo))) > 0) {
                txq->trans_timeout++;
                timedout = true;
                break;
            }
        }
        if (timedout) {
            // Reported once for the system's life; the driver hears of every expiry.
            if (!tx_watchdog_reported) {
                tx_watchdog_reported = true;
                printk(KERN_INFO "NETDEV WATCHDOG: %s (%s): transmit queue %u timed out\n", dev->name,
                       netdev_driver_name_of(dev), i);
                __WARN();
            }
            dev->ops->tx_timeout(dev, i);
        }
        watchdog_arm(dev);
    }
    for_each_queue(dev, txq_thaw, false);
    dev_ref_put(dev);
}

// ---- carrier ----

void netif_carrier_on(net_device* dev)
{
    if (!test_and_clear_bit(DEV_STATE_NOCARRIER, &dev->state))
        return;
    if (dev->reg_state == DEV_REG_UNINITIALIZED)
        return;
    atomic_inc(&dev->carrier_up_count);
    linkwatch_fire_event(dev);
    if (netdev_started(dev))
        __netdev_watchdog_up(dev);
}

void netif_carrier_off(net_device* dev)
{
    if (test_and_set_bit(DEV_STATE_NOCARRIER, &dev->state))
        return;
    if (dev->reg_state == DEV_REG_UNINITIALIZED)
        return;
    atomic_inc(&dev->carrier_down_count);
    linkwatch_fire_event(dev);
}

// A VLAN device sends through its real device's queues, so their times are the ones to read.
// No MAC-VLAN kind is built: every other device reads its own.
net_device* dev_trans_start_real(net_device* dev) { return is_vlan_dev(dev) ? vlan_dev_real_dev(dev) : dev; }

unsigned long dev_trans_start(net_device* dev)
{
    net_device* real = dev_trans_start_real(dev);
    unsigned long res = real->tx_queues[0].last_tx_jiffies;
    for (unsigned i = 1; i < real->num_tx_queues; i++) {
        unsigned long v = real->tx_queues[i].last_tx_jiffies;
        if (v && long(v - res) > 0)
            res = v;
    }
    return res;
}

// ---- the default discipline by name ----

void qdisc_get_default_name(char* name, size_t len)
{
    if (!len)
        return;
    (void)strscpy(name, default_qdisc_ops->id, len);
}

int qdisc_set_default_by_name(const char* name)
{
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    Qdisc_ops* ops = qdisc_find_ops_by_name(name);
    if (!ops) {
        request_module("sch_%s", name);
        ops = qdisc_find_ops_by_name(name);
    }
    if (!ops)
        return -ENOENT;
    module_put(default_qdisc_ops->owner);
    default_qdisc_ops = ops;
    return 0;
}

}  // namespace varnu
