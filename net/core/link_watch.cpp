// The link-state watch: drivers report carrier and dormant changes from any context; the
// changed devices are collected and processed later under RTNL, at most one ordinary run a
// second, urgent ones at once. Processing sets the operational state, switches the queueing
// disciplines on or off and announces the change.
#include <net/sch_generic.h>
#include <varnu/bitops.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/netdevice.h>
#include <varnu/workqueue.h>

#include "dev_internal.h"

namespace varnu {

namespace {

constexpr unsigned long LW_URGENT = 0;  // bit of linkwatch_flags
unsigned long linkwatch_flags;
unsigned long linkwatch_nextevent;
constinit list_head lweventlist = list_head_init(lweventlist);
DEFINE_SPINLOCK(lweventlist_lock);

void linkwatch_work_fn(work_item* work);
delayed_work_item linkwatch_work;
bool linkwatch_work_ready;

void linkwatch_work_init()
{
    if (!linkwatch_work_ready) {
        INIT_DELAYED_WORK(&linkwatch_work, linkwatch_work_fn);
        linkwatch_work_ready = true;
    }
}

}  // namespace

void linkwatch_setup()
{
    linkwatch_work_init();
}

namespace {

u8 default_operstate(const net_device* dev)
{
    if (!netdev_has_carrier(dev))
        return dev->ifindex != dev_get_iflink(dev) ? OPER_LOWERLAYERDOWN : OPER_DOWN;
    if (netdev_is_dormant(dev))
        return OPER_DORMANT;
    return OPER_UP;
}

void operstate_policy(net_device* dev)
{
    u8 operstate = default_operstate(dev);
    if (operstate == dev->operstate)
        return;
    spin_lock_bh(&dev_base_lock);
    if (dev->link_mode == LINK_MODE_DORMANT && operstate == OPER_UP)
        operstate = OPER_DORMANT;
    dev->operstate = operstate;
    spin_unlock_bh(&dev_base_lock);
}

bool linkwatch_is_urgent(net_device* dev)
{
    if (!netdev_started(dev))
        return false;
    if (dev->ifindex != dev_get_iflink(dev))
        return true;
    if ((dev->flags & IFACE_SLAVE) && (dev->private_flags & DEV_PRIV_BONDING))
        return true;
    if (dev->private_flags & DEV_PRIV_TEAM_PORT)
        return true;
    if ((dev->flags & IFACE_MASTER) && (dev->private_flags & (DEV_PRIV_BONDING | DEV_PRIV_TEAM)))
        return true;
    if (!netdev_has_carrier(dev))
        return false;
    for (unsigned i = 0; i < dev->num_tx_queues; i++) {
        const netdev_tx_queue* q = &dev->tx_queues[i];
        if (q->qdisc != q->qdisc_saved)
            return true;
    }
    return false;
}

void linkwatch_add_event(net_device* dev)
{
    unsigned long flags = spin_lock_irqsave(&lweventlist_lock);
    if (list_empty(&dev->link_watch_link)) {
        list_push_back(&dev->link_watch_link, &lweventlist);
        dev_ref_get(dev);
    }
    spin_unlock_irqrestore(&lweventlist_lock, flags);
}

void linkwatch_schedule_work(bool urgent)
{
    linkwatch_work_init();
    unsigned long delay = linkwatch_nextevent - jiffies;
    if (test_bit(LW_URGENT, &linkwatch_flags))
        return;
    if (urgent) {
        if (test_and_set_bit(LW_URGENT, &linkwatch_flags))
            return;
        delay = 0;
    }
    // A delay beyond one second means the clock wrapped.
    if (delay > HZ)
        delay = 0;
    if (test_bit(LW_URGENT, &linkwatch_flags))
        mod_delayed_work(system_wq, &linkwatch_work, 0);
    else
        queue_delayed_work(system_wq, &linkwatch_work, delay);
}

void linkwatch_do_dev(net_device* dev)
{
    // The pending bit goes first: an event fired now queues the device again.
    clear_bit(DEV_STATE_LINKWATCH_PENDING, &dev->state);
    operstate_policy(dev);
    if (dev->flags & IFACE_UP) {
        if (netdev_has_carrier(dev))
            dev_activate(dev);
        else
            dev_deactivate(dev);
        netdev_state_change(dev);
    }
    dev_ref_put(dev);
}

void run_events(bool urgent_only)
{
    int budget = urgent_only ? 200 : 100;
    if (!urgent_only)
        linkwatch_nextevent = jiffies + HZ;
    else if (time_after(linkwatch_nextevent, jiffies + HZ))
        linkwatch_nextevent = jiffies;
    clear_bit(LW_URGENT, &linkwatch_flags);

    list_head wrk = list_head_init(wrk);
    unsigned long flags = spin_lock_irqsave(&lweventlist_lock);
    list_join_back_init(&lweventlist, &wrk);
    while (!list_empty(&wrk) && budget > 0) {
        net_device* dev = list_first_entry(&wrk, &net_device::link_watch_link);
        list_unlink_init(&dev->link_watch_link);
        if (!netdev_present(dev) || (urgent_only && !linkwatch_is_urgent(dev))) {
            list_push_back(&dev->link_watch_link, &lweventlist);
            continue;
        }
        spin_unlock_irqrestore(&lweventlist_lock, flags);
        linkwatch_do_dev(dev);
        budget--;
        flags = spin_lock_irqsave(&lweventlist_lock);
    }
    list_join_back_init(&wrk, &lweventlist);
    bool more = !list_empty(&lweventlist);
    spin_unlock_irqrestore(&lweventlist_lock, flags);
    if (more)
        linkwatch_schedule_work(false);
}

void linkwatch_work_fn(work_item*)
{
    rtnl_lock();
    run_events(time_after(linkwatch_nextevent, jiffies));
    rtnl_unlock();
}

}  // namespace

void linkwatch_init_dev(net_device* dev)
{
    list_init(&dev->link_watch_link);
    linkwatch_check_new_dev(dev);
}

void linkwatch_check_new_dev(net_device* dev)
{
    if (!netdev_has_carrier(dev) || netdev_is_dormant(dev))
        operstate_policy(dev);
}

void linkwatch_fire_event(net_device* dev)
{
    bool urgent = linkwatch_is_urgent(dev);
    if (!test_and_set_bit(DEV_STATE_LINKWATCH_PENDING, &dev->state))
        linkwatch_add_event(dev);
    else if (!urgent)
        return;
    linkwatch_schedule_work(urgent);
}

void linkwatch_drop_dev(net_device* dev)
{
    unsigned long flags = spin_lock_irqsave(&lweventlist_lock);
    bool queued = !list_empty(&dev->link_watch_link);
    if (queued)
        list_unlink_init(&dev->link_watch_link);
    spin_unlock_irqrestore(&lweventlist_lock, flags);
    if (queued)
        linkwatch_do_dev(dev);
}

void linkwatch_flush()
{
    run_events(false);
}

void netdev_dormant_on(net_device* dev)
{
    if (!test_and_set_bit(DEV_STATE_DORMANT, &dev->state))
        linkwatch_fire_event(dev);
}

void netdev_dormant_off(net_device* dev)
{
    if (test_and_clear_bit(DEV_STATE_DORMANT, &dev->state))
        linkwatch_fire_event(dev);
}

}  // namespace varnu
