// Configuration changes of devices and their announcement down the device notifier chain:
// up and down, flags, promiscuity, MTU, queue length, hardware address, name, alias, offload
// features and the move to another namespace.
#include <net/devlink.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sch_generic.h>
#include <varnu/errno.h>
#include <varnu/inet_utils.h>
#include <varnu/sprintf.h>
#include <varnu/wait.h>
#include <varnu/mutex.h>
#include <uapi/varnu/sockios.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/random.h>
#include <varnu/rcupdate.h>
#include <varnu/rwsem.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include "dev_internal.h"

namespace varnu {

// The chain does no locking of its own. RTNL guards it both while listeners are added or removed
// and while events go down it, which call_netdevice_notifiers_info asserts.
RAW_NOTIFIER_HEAD(netdev_notifier_chain);

namespace {
// Held for writing while dev_rename changes a name and for reading in netdev_name_by_index, so
// that a name half copied by a rename is not read there.
DECLARE_RWSEM(devnet_rename_sem);
// Serialises hardware-address changes from user space with the address reads of the ioctls.
DECLARE_RWSEM(dev_addr_sem);
DEFINE_MUTEX(ifalias_mutex);

// A name's position is its event number minus one, so the order must follow the NETDEV_ constants.
// The static_assert below checks only the count: two swapped names would pass it.
constexpr const char* netdev_event_names[] = {
    "NETDEV_UP",
    "NETDEV_DOWN",
    "NETDEV_REBOOT",
    "NETDEV_CHANGE",
    "NETDEV_REGISTER",
    "NETDEV_UNREGISTER",
    "NETDEV_CHANGEMTU",
    "NETDEV_CHANGEADDR",
    "NETDEV_PRE_CHANGEADDR",
    "NETDEV_GOING_DOWN",
    "NETDEV_CHANGENAME",
    "NETDEV_FEAT_CHANGE",
    "NETDEV_BONDING_FAILOVER",
    "NETDEV_PRE_UP",
    "NETDEV_PRE_TYPE_CHANGE",
    "NETDEV_POST_TYPE_CHANGE",
    "NETDEV_POST_INIT",
    "NETDEV_RELEASE",
    "NETDEV_NOTIFY_PEERS",
    "NETDEV_JOIN",
    "NETDEV_CHANGEUPPER",
    "NETDEV_RESEND_IGMP",
    "NETDEV_PRECHANGEMTU",
    "NETDEV_CHANGEINFODATA",
    "NETDEV_BONDING_INFO",
    "NETDEV_PRECHANGEUPPER",
    "NETDEV_CHANGELOWERSTATE",
    "NETDEV_UDP_TUNNEL_PUSH_INFO",
    "NETDEV_UDP_TUNNEL_DROP_INFO",
    "NETDEV_CHANGE_TX_QUEUE_LEN",
    "NETDEV_CVLAN_FILTER_PUSH_INFO",
    "NETDEV_CVLAN_FILTER_DROP_INFO",
    "NETDEV_SVLAN_FILTER_PUSH_INFO",
    "NETDEV_SVLAN_FILTER_DROP_INFO",
};
static_assert(sizeof(netdev_event_names) / sizeof(netdev_event_names[0]) == NETDEV_SVLAN_FILTER_DROP_INFO);

int call_nb(notifier_block* nb, unsigned long event, net_device* dev)
{
    netdev_event_info info = {dev, nullptr};
    return nb->notifier_call(nb, event, &info);
}

}  // namespace

const char* netdev_cmd_to_name(unsigned long cmd)
{
    if (cmd < 1 || cmd > NETDEV_SVLAN_FILTER_DROP_INFO)
        return "UNKNOWN_NETDEV_EVENT";
    return netdev_event_names[cmd - 1];
}

// ---- the chain ----

int call_netdevice_notifiers_info(unsigned long event, netdev_event_info* info)
{
    ASSERT_RTNL();
    return raw_notifier_call_chain(&netdev_notifier_chain, event, info);
}

int netdev_notify_info(unsigned long event, netdev_event_info* info)
{
    return call_netdevice_notifiers_info(event, info);
}

int call_netdevice_notifiers(unsigned long event, net_device* dev)
{
    netdev_event_info info = {dev, nullptr};
    return call_netdevice_notifiers_info(event, &info);
}

// A late listener is brought level: for each existing device it gets NETDEV_REGISTER, then
// NETDEV_UP if the device is up. Before netdev_core_init has finished it is only added to the
// chain. RTNL is held throughout, so no event can slip in between joining the chain and the
// replay.
int register_netdevice_notifier(notifier_block* nb)
{
    down_write(&pernet_ops_rwsem);
    rtnl_lock();
    int err = raw_notifier_chain_register(&netdev_notifier_chain, nb);
    if (err || !netdev_core_ready)
        goto unlock;
    for_each_net(n) {
        for (net_device* dev : list_entries(&n->dev_base_head, &net_device::namespace_link)) {
            err = notifier_to_errno(call_nb(nb, NETDEV_REGISTER, dev));
            if (err) {
                // Take back what this listener was told, up to the device that refused.
                for_each_net(m) {
                    for (net_device* d : list_entries(&m->dev_base_head, &net_device::namespace_link)) {
                        // The walk has the same order as the replay, so the devices met before
                        // `dev` are exactly those the listener accepted. The refusing device
                        // itself gets no NETDEV_UNREGISTER.
                        if (d == dev)
                            goto rolled_back;
                        if (d->flags & IFACE_UP) {
                            call_nb(nb, NETDEV_GOING_DOWN, d);
                            call_nb(nb, NETDEV_DOWN, d);
                        }
                        call_nb(nb, NETDEV_UNREGISTER, d);
                    }
                }
            rolled_back:
                raw_notifier_chain_unregister(&netdev_notifier_chain, nb);
                goto unlock;
            }
            if (dev->flags & IFACE_UP)
                call_nb(nb, NETDEV_UP, dev);
        }
    }
unlock:
    rtnl_unlock();
    up_write(&pernet_ops_rwsem);
    return err;
}

int unregister_netdevice_notifier(notifier_block* nb)
{
    down_write(&pernet_ops_rwsem);
    rtnl_lock();
    int err = raw_notifier_chain_unregister(&netdev_notifier_chain, nb);
    // A listener that leaves hears the reverse of the replay for each device, so that it can drop
    // what it keeps for them. If it could not be taken off the chain, it is sent nothing.
    if (!err) {
        for_each_net(n) {
            for (net_device* dev : list_entries(&n->dev_base_head, &net_device::namespace_link)) {
                if (dev->flags & IFACE_UP) {
                    call_nb(nb, NETDEV_GOING_DOWN, dev);
                    call_nb(nb, NETDEV_DOWN, dev);
                }
                call_nb(nb, NETDEV_UNREGISTER, dev);
            }
        }
    }
    rtnl_unlock();
    up_write(&pernet_ops_rwsem);
    return err;
}

// ---- receive mode ----

void __dev_apply_rx_mode(net_device* dev)
{
    // Runs with addr_list_lock held, as dev_apply_rx_mode takes it. A device that is down is left
    // alone; open_quiet applies the mode once it is up.
    if (!(dev->flags & IFACE_UP) || !netdev_present(dev))
        return;
    // A device without its own unicast filter gets extra unicast addresses through promiscuous
    // mode. unicast_promisc remembers that one count was taken, so going from 0 to 2 addresses and
    // back adds one and removes one. The quiet variant is needed because dev_set_promiscuity can
    // call dev_apply_rx_mode, which would take addr_list_lock a second time.
    if (!(dev->private_flags & DEV_PRIV_UNICAST_FLT)) {
        if (dev->uc.count > 0 && !dev->unicast_promisc) {
            (void)dev_set_promiscuity_quiet(dev, 1);
            dev->unicast_promisc = true;
        } else if (dev->uc.count == 0 && dev->unicast_promisc) {
            (void)dev_set_promiscuity_quiet(dev, -1);
            dev->unicast_promisc = false;
        }
    }
    if (dev->ops->set_rx_mode)
        dev->ops->set_rx_mode(dev);
}

void dev_apply_rx_mode(net_device* dev)
{
    spin_lock_bh(&dev->addr_list_lock);
    __dev_apply_rx_mode(dev);
    spin_unlock_bh(&dev->addr_list_lock);
}

// ---- up and down ----

namespace {

// Opens the device without sending NETDEV_UP, which is left to the caller. Listeners of
// NETDEV_PRE_UP can refuse before the device's state is touched.
int open_quiet(net_device* dev, nl_ext_ack* extack)
{
    ASSERT_RTNL();
    if (!netdev_present(dev))
        return -ENODEV;
    netdev_event_info info = {dev, extack};
    int ret = notifier_to_errno(call_netdevice_notifiers_info(NETDEV_PRE_UP, &info));
    if (ret)
        return ret;
    // Set before the driver's open runs, and cleared again if the address check or the open fails.
    // IFACE_UP follows only on success.
    set_bit(DEV_STATE_START, &dev->state);
    if (dev->ops->validate_addr)
        ret = dev->ops->validate_addr(dev);
    if (!ret && dev->ops->open)
        ret = dev->ops->open(dev);
    if (ret) {
        clear_bit(DEV_STATE_START, &dev->state);
        return ret;
    }
    dev->flags |= IFACE_UP;
    // Has to come after IFACE_UP is set, since __dev_apply_rx_mode returns at once for a device
    // not marked up.
    dev_apply_rx_mode(dev);
    dev_activate(dev);
    add_device_randomness(dev->dev_addr, dev->addr_len);
    return 0;
}

// Works in passes over the whole list: listeners hear NETDEV_GOING_DOWN while IFACE_UP is still
// set, one dev_deactivate_list call then quiets the queues of all the devices, and only after that
// are the drivers stopped. NETDEV_DOWN is left to the caller.
void close_many_quiet(list_head* head)
{
    for (net_device* dev : list_entries(head, &net_device::close_link)) {
        call_netdevice_notifiers(NETDEV_GOING_DOWN, dev);
        clear_bit(DEV_STATE_START, &dev->state);
    }
    dev_deactivate_list(head);
    for (net_device* dev : list_entries(head, &net_device::close_link)) {
        if (dev->ops->stop)
            dev->ops->stop(dev);
        dev->flags &= ~IFACE_UP;
    }
}

void close_quiet(net_device* dev)
{
    list_head single = list_head_init(single);
    list_push_back(&dev->close_link, &single);
    close_many_quiet(&single);
    // The list head lives in this stack frame, so the device's link must not stay on it after the
    // return.
    list_unlink_init(&dev->close_link);
}

}  // namespace

int dev_open(net_device* dev, nl_ext_ack* extack)
{
    if (dev->flags & IFACE_UP)
        return 0;
    int ret = open_quiet(dev, extack);
    if (ret < 0)
        return ret;
    call_netdevice_notifiers(NETDEV_UP, dev);
    return ret;
}

void dev_close_many(list_head* head, bool unlink)
{
    // Devices already down leave the list first and so get neither a driver stop nor events. With
    // `unlink` false, the devices closed here stay on the list for the caller.
    for (net_device* dev : list_entries_safe(head, &net_device::close_link)) {
        if (!(dev->flags & IFACE_UP))
            list_unlink_init(&dev->close_link);
    }
    close_many_quiet(head);
    for (net_device* dev : list_entries_safe(head, &net_device::close_link)) {
        call_netdevice_notifiers(NETDEV_DOWN, dev);
        if (unlink)
            list_unlink_init(&dev->close_link);
    }
}

void dev_close(net_device* dev)
{
    if (!(dev->flags & IFACE_UP))
        return;
    list_head single = list_head_init(single);
    list_push_back(&dev->close_link, &single);
    dev_close_many(&single, true);
}

// ---- flags ----

u32 dev_get_flags(const net_device* dev)
{
    // User space sees its own promiscuous and all-multicast settings, from user_flags, and not the
    // counted state: a device made promiscuous only by another kernel user is reported without
    // IFACE_PROMISC. The running, carrier and dormant bits are worked out from the current state,
    // and only for a started device.
    u32 flags = (dev->flags & ~(IFACE_PROMISC | IFACE_ALLMULTI | IFACE_RUNNING | IFACE_LOWER_UP |
                                IFACE_DORMANT)) |
                (dev->user_flags & (IFACE_PROMISC | IFACE_ALLMULTI));
    if (netdev_started(dev)) {
        if (netdev_oper_up(dev))
            flags |= IFACE_RUNNING;
        if (netdev_has_carrier(dev))
            flags |= IFACE_LOWER_UP;
        if (netdev_is_dormant(dev))
            flags |= IFACE_DORMANT;
    }
    return flags;
}

namespace {

// A request cannot change these: dev_apply_flags keeps the device's current values, and
// notify_flag_changes sends no NETDEV_CHANGE for them alone.
constexpr u32 VOLATILE_FLAGS = IFACE_BROADCAST | IFACE_LOOPBACK | IFACE_POINTOPOINT |
                               IFACE_RUNNING | IFACE_MASTER | IFACE_SLAVE | IFACE_LOWER_UP |
                               IFACE_DORMANT | IFACE_ECHO;

// Several users can ask for the same mode, so the flag stays set while the count is above 0. A
// first user makes the result 1; going from 1 to 2 gives 0, as the flags did not change.
int set_counted_flag(net_device* dev, int inc, unsigned net_device::*count, u32 flag,
                     const char* what)
{
    u32 old_flags = dev->flags;
    dev->flags |= flag;
    unsigned old = dev->*count;
    // Unsigned addition wraps, so adding -1 takes one off. A count of 0 is then either the last
    // user leaving, with inc negative, or the counter running past its maximum, in which case the
    // old count is put back and -EOVERFLOW returned.
    dev->*count += unsigned(inc);
    if (dev->*count == 0) {
        if (inc < 0) {
            dev->flags &= ~flag;
        } else {
            dev->*count = old;
            printk(KERN_WARNING "%s: %s touches roof, set %s failed. %s feature of device might be broken.\n",
                   dev->name, what, what, what);
            return -EOVERFLOW;
        }
    }
    return dev->flags != old_flags ? 1 : 0;
}

// The message is allocated without sleeping: promiscuity and all-multicast counts are moved
// under spin locks (a bridge port's flag change holds the bridge lock).
void notify_flag_changes(net_device* dev, u32 old_flags, u32 changes)
{
    // `changed` is what really differs in dev->flags, `changes` is what the caller wants reported;
    // they part when only user_flags moved. NETDEV_UP and NETDEV_DOWN follow the first, the
    // netlink message the second. Promiscuity alone causes a message but no NETDEV_CHANGE.
    u32 changed = dev->flags ^ old_flags;
    if (changes)
        rtnl_link_msg_notify(RTM_NEWLINK, dev, changes, GFP_ATOMIC);
    if (changed & IFACE_UP)
        call_netdevice_notifiers(dev->flags & IFACE_UP ? NETDEV_UP : NETDEV_DOWN, dev);
    if ((dev->flags & IFACE_UP) &&
        (changes & ~(IFACE_UP | IFACE_PROMISC | IFACE_ALLMULTI | VOLATILE_FLAGS))) {
        netdev_change_info info = {{dev, nullptr}, changes};
        call_netdevice_notifiers_info(NETDEV_CHANGE, &info.info);
    }
}

}  // namespace

// Promiscuity without notification; 1 when the flags changed.
int dev_set_promiscuity_quiet(net_device* dev, int inc)
{
    u32 old_flags = dev->flags;
    int ret = set_counted_flag(dev, inc, &net_device::promiscuity, IFACE_PROMISC, "promiscuity");
    if (ret < 0)
        return ret;
    if (dev->flags != old_flags) {
        printk(KERN_INFO "device %s %s promiscuous mode\n", dev->name,
               dev->flags & IFACE_PROMISC ? "entered" : "left");
        if (dev->ops->change_rx_flags)
            dev->ops->change_rx_flags(dev, IFACE_PROMISC);
    }
    return ret;
}

int dev_set_promiscuity(net_device* dev, int inc)
{
    u32 old_flags = dev->flags;
    int ret = dev_set_promiscuity_quiet(dev, inc);
    if (ret < 0)
        return ret;
    if (dev->flags != old_flags)
        dev_apply_rx_mode(dev);
    notify_flag_changes(dev, old_flags, IFACE_PROMISC);
    return 0;
}

namespace {

int allmulti_quiet(net_device* dev, int inc, bool notify)
{
    u32 old_flags = dev->flags;
    u16 old_user = dev->user_flags;
    int ret = set_counted_flag(dev, inc, &net_device::allmulti, IFACE_ALLMULTI, "allmulti");
    if (ret < 0)
        return ret;
    if (dev->flags != old_flags) {
        if (dev->ops->change_rx_flags)
            dev->ops->change_rx_flags(dev, IFACE_ALLMULTI);
        dev_apply_rx_mode(dev);
        if (notify)
            notify_flag_changes(dev, old_flags, u32(dev->user_flags ^ old_user));
    }
    return 0;
}

}  // namespace

int dev_set_allmulti(net_device* dev, int inc)
{
    return allmulti_quiet(dev, inc, true);
}

int dev_apply_flags(net_device* dev, u32 flags, nl_ext_ack* extack)
{
    ASSERT_RTNL();
    u32 old_flags = dev->flags;

    // Only the bits listed first come straight from the request. IFACE_UP, promiscuity and
    // all-multicast keep their present value here, because changing them takes an open, a close or
    // a count further down.
    dev->flags = (flags & (IFACE_DEBUG | IFACE_NOTRAILERS | IFACE_NOARP | IFACE_MULTICAST |
                           IFACE_PORTSEL | IFACE_AUTOMEDIA | IFACE_DYNAMIC)) |
                 (dev->flags & (IFACE_UP | VOLATILE_FLAGS | IFACE_PROMISC | IFACE_ALLMULTI));
    if ((old_flags ^ flags) & IFACE_MULTICAST && dev->ops->change_rx_flags)
        dev->ops->change_rx_flags(dev, IFACE_MULTICAST);
    dev_apply_rx_mode(dev);

    int ret = 0;
    if ((old_flags ^ flags) & IFACE_UP) {
        if (old_flags & IFACE_UP)
            close_quiet(dev);
        else
            ret = open_quiet(dev, extack);
    }
    // user_flags stands for at most one count held by user space. Asking for IFACE_PROMISC twice
    // adds one the first time and finds no difference the second; without the flip, repeated
    // requests would pile up counts.
    if ((flags ^ dev->user_flags) & IFACE_PROMISC) {
        int inc = flags & IFACE_PROMISC ? 1 : -1;
        u32 before = dev->flags;
        dev->user_flags ^= IFACE_PROMISC;
        if (dev_set_promiscuity_quiet(dev, inc) >= 0 && dev->flags != before)
            dev_apply_rx_mode(dev);
    }
    if ((flags ^ dev->user_flags) & IFACE_ALLMULTI) {
        int inc = flags & IFACE_ALLMULTI ? 1 : -1;
        dev->user_flags ^= IFACE_ALLMULTI;
        (void)allmulti_quiet(dev, inc, false);
    }
    return ret;
}

void dev_announce_flag_changes(net_device* dev, u32 old_flags, u32 changes)
{
    notify_flag_changes(dev, old_flags, changes);
}

int dev_change_flags(net_device* dev, u32 flags, nl_ext_ack* extack)
{
    u32 old_flags = dev->flags;
    u16 old_user = dev->user_flags;
    int ret = dev_apply_flags(dev, flags, extack);
    if (ret < 0)
        return ret;
    // user_flags are included because a user's request for promiscuity on a device that is already
    // promiscuous for another reason changes nothing in dev->flags.
    u32 changes = (old_flags ^ dev->flags) | u32(old_user ^ dev->user_flags);
    notify_flag_changes(dev, old_flags, changes);
    return 0;
}

// ---- MTU, queue length, addresses ----

int dev_mtu_in_range(net_device* dev, int new_mtu, const char** text)
{
    // The sign is tested first, since -1 read as unsigned is 4294967295 and would pass the
    // minimum. A max_mtu of 0 means no upper limit. On success `text` is left untouched.
    if (new_mtu < 0 || unsigned(new_mtu) < dev->min_mtu) {
        *text = "mtu less than device minimum";
        return -EINVAL;
    }
    if (dev->max_mtu > 0 && unsigned(new_mtu) > dev->max_mtu) {
        *text = "mtu greater than device maximum";
        return -EINVAL;
    }
    return 0;
}

int __dev_set_mtu(net_device* dev, int new_mtu)
{
    if (dev->ops->change_mtu)
        return dev->ops->change_mtu(dev, new_mtu);
    dev->mtu = unsigned(new_mtu);
    return 0;
}

namespace {

int notify_mtu(net_device* dev, unsigned prev)
{
    netdev_mtu_info info = {{dev, nullptr}, prev};
    return call_netdevice_notifiers_info(NETDEV_CHANGEMTU, &info.info);
}

}  // namespace

// `text` is set only for a value out of range; other failures leave it null and have their error
// code alone. Asking for the current MTU succeeds without any event.
int dev_set_mtu_checked(net_device* dev, int new_mtu, const char** text)
{
    *text = nullptr;
    if (unsigned(new_mtu) == dev->mtu)
        return 0;
    int err = dev_mtu_in_range(dev, new_mtu, text);
    if (err)
        return err;
    if (!netdev_present(dev))
        return -ENODEV;
    netdev_event_info pre = {dev, nullptr};
    err = notifier_to_errno(call_netdevice_notifiers_info(NETDEV_PRECHANGEMTU, &pre));
    if (err)
        return err;
    unsigned old = dev->mtu;
    err = __dev_set_mtu(dev, new_mtu);
    if (err)
        return err;
    // Listeners are told after the change and can still refuse it. Going from 1500 to 9000, a
    // refusal restores 1500 and sends a second NETDEV_CHANGEMTU with 9000 as the previous MTU, so
    // that those who had accepted can follow back.
    err = notifier_to_errno(notify_mtu(dev, old));
    if (err) {
        // A listener cannot live with the new MTU: put the old one back.
        (void)__dev_set_mtu(dev, int(old));
        notify_mtu(dev, unsigned(new_mtu));
    }
    return err;
}

int dev_set_mtu(net_device* dev, int new_mtu)
{
    const char* text;
    int err = dev_set_mtu_checked(dev, new_mtu, &text);
    if (err && text)
        if (net_ratelimit())
            printk(KERN_ERR "%s: %s\n", dev->name, text);
    return err;
}

int dev_set_tx_queue_len(net_device* dev, unsigned long new_len)
{
    unsigned old = dev->tx_queue_len;
    if (new_len == old)
        return 0;
    // The argument is wider than the field where long has 64 bits: 4294967296 would be cut to 0,
    // so it is refused.
    if (new_len != unsigned(new_len))
        return -ERANGE;
    // Stored before the listeners and the queueing disciplines are told, because they are handed
    // only the device and not the new length. If one of them refuses, the old value returns.
    dev->tx_queue_len = unsigned(new_len);
    int err = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGE_TX_QUEUE_LEN, dev));
    if (!err)
        err = netdev_qdisc_tx_queue_len_changed(dev);
    if (err) {
        netdev_err(dev, "refused to change device tx_queue_len\n");
        dev->tx_queue_len = old;
    }
    return err;
}

int dev_pre_changeaddr_notify(net_device* dev, const u8* addr, nl_ext_ack* extack)
{
    netdev_addr_info info = {{dev, extack}, addr};
    return notifier_to_errno(call_netdevice_notifiers_info(NETDEV_PRE_CHANGEADDR, &info.info));
}

// Listeners are asked first, then the driver changes the address, then the change is announced.
// The result of NETDEV_CHANGEADDR is not used, so an objection has to come at
// NETDEV_PRE_CHANGEADDR.
int dev_set_mac_address(net_device* dev, const u8* addr, nl_ext_ack* extack)
{
    if (!dev->ops->set_mac_address)
        return -EOPNOTSUPP;
    if (!netdev_present(dev))
        return -ENODEV;
    // `addr` is a socket address (the device type, then the address): listeners are asked
    // about the hardware address itself.
    int err = dev_pre_changeaddr_notify(dev, reinterpret_cast<const netif_hwaddr*>(addr)->data, extack);
    if (err)
        return err;
    err = dev->ops->set_mac_address(dev, const_cast<u8*>(addr));
    if (err)
        return err;
    dev->addr_assign_type = ADDR_ASSIGN_SET;
    // The address counts in the masks of dev and of the devices below it, so these are recomputed
    // before the listeners hear of the change.
    netdev_update_addr_mask(dev);
    call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    add_device_randomness(dev->dev_addr, dev->addr_len);
    return 0;
}

int dev_set_mac_address_user(net_device* dev, const netif_hwaddr* sa, nl_ext_ack* extack)
{
    if (sa->family != dev->type)
        return -EINVAL;
    // Held over the whole change, so that dev_get_mac_address reads either the old or the new
    // address and not a mixture of both.
    down_write(&dev_addr_sem);
    int err = dev_set_mac_address(dev, reinterpret_cast<const u8*>(sa), extack);
    up_write(&dev_addr_sem);
    return err;
}

int dev_get_mac_address(netif_hwaddr* sa, net_namespace* n, const char* name)
{
    // The semaphore comes before the RCU read section, because waiting for it may sleep and
    // sleeping is not allowed inside one.
    down_read(&dev_addr_sem);
    rcu_read_lock();
    int err = 0;
    net_device* dev = dev_get_by_name_rcu(n, name);
    if (!dev) {
        err = -ENODEV;
    } else {
        // An address longer than sa->data is cut to fit. A shorter one leaves zeros behind it, as
        // the field is cleared before the copy.
        size_t len = dev->addr_len < sizeof(sa->data) ? dev->addr_len : sizeof(sa->data);
        memset(sa->data, 0, sizeof(sa->data));
        if (len)
            memcpy(sa->data, dev->dev_addr, len);
        sa->family = dev->type;
    }
    rcu_read_unlock();
    up_read(&dev_addr_sem);
    return err;
}

// ---- announcements ----

void netdev_state_change(net_device* dev)
{
    if (dev->flags & IFACE_UP) {
        netdev_change_info info = {{dev, nullptr}, 0};
        call_netdevice_notifiers_info(NETDEV_CHANGE, &info.info);
        rtnl_link_msg_notify(RTM_NEWLINK, dev, 0, GFP_KERNEL);
    }
}

void netdev_notify_peers(net_device* dev)
{
    // Takes RTNL itself, so a caller that already holds it would deadlock.
    rtnl_lock();
    call_netdevice_notifiers(NETDEV_NOTIFY_PEERS, dev);
    call_netdevice_notifiers(NETDEV_RESEND_IGMP, dev);
    rtnl_unlock();
}

// ---- carrier, protocol down, port identities, groups ----

namespace {

// A driver's on/off switch: absent, or the device not present, refuses.
int driver_switch(net_device* dev, int (*op)(net_device*, bool), bool on)
{
    if (!op)
        return -EOPNOTSUPP;
    if (!netdev_present(dev))
        return -ENODEV;
    return op(dev, on);
}

}  // namespace

int dev_change_carrier(net_device* dev, bool on)
{
    return driver_switch(dev, dev->ops->change_carrier, on);
}

int dev_get_phys_port_id(net_device* dev, netdev_phys_item_id* ppid)
{
    if (!dev->ops->get_phys_port_id)
        return -EOPNOTSUPP;
    return dev->ops->get_phys_port_id(dev, ppid);
}

int dev_get_phys_port_name(net_device* dev, char* name, size_t len)
{
    if (dev->ops->get_phys_port_name) {
        int err = dev->ops->get_phys_port_name(dev, name, len);
        if (err != -EOPNOTSUPP)
            return err;
    }
    return devlink_port_phys_name_get(dev, name, len);
}

namespace {

struct parent_id_search {
    netdev_phys_item_id first;
    bool have_first;
    int err;
};

// Each lower device must have an id, equal to the first one found. Two ports with the same id give
// that id; a third with another id ends the search with -EOPNOTSUPP. Passing true for `recurse`
// lets the search go further down when a lower device is itself stacked.
int lower_parent_id(net_device* lower, void* data)
{
    auto* s = static_cast<parent_id_search*>(data);
    netdev_phys_item_id id = {};
    int err = dev_get_port_parent_id(lower, &id, true);
    if (err) {
        s->err = err;
        return 1;
    }
    if (!s->have_first) {
        s->first = id;
        s->have_first = true;
    } else if (s->first.id_len != id.id_len || memcmp(s->first.id, id.id, id.id_len)) {
        s->err = -EOPNOTSUPP;
        return 1;
    }
    return 0;
}

// Each device directly below dev, in turn.
int for_each_lower(net_device* dev, int (*fn)(net_device*, void*), void* data)
{
    list_head* iter = &dev->lower_links;
    while (net_device* lower = netdev_lower_get_next(dev, &iter))
        if (int ret = fn(lower, data))
            return ret;
    return 0;
}

}  // namespace

// The sources are tried in order: the driver, devlink and, with `recurse`, the devices below. Only
// -EOPNOTSUPP moves on to the next one. A device with nothing below it ends with -EOPNOTSUPP.
int dev_get_port_parent_id(net_device* dev, netdev_phys_item_id* ppid, bool recurse)
{
    if (dev->ops->get_port_parent_id) {
        int err = dev->ops->get_port_parent_id(dev, ppid);
        if (err != -EOPNOTSUPP)
            return err;
    }
    int err = devlink_port_switch_id_copy(dev, ppid);
    if (err != -EOPNOTSUPP || !recurse)
        return err;
    parent_id_search s = {};
    for_each_lower(dev, lower_parent_id, &s);
    if (s.err)
        return s.err;
    if (!s.have_first)
        return -EOPNOTSUPP;
    *ppid = s.first;
    return 0;
}

bool netdev_port_same_parent_id(net_device* a, net_device* b)
{
    netdev_phys_item_id ida = {}, idb = {};
    // A device without an id gives false, so two devices that both lack one do not count as having
    // the same parent.
    if (dev_get_port_parent_id(a, &ida, true) || dev_get_port_parent_id(b, &idb, true))
        return false;
    return ida.id_len == idb.id_len && !memcmp(ida.id, idb.id, ida.id_len);
}

int dev_change_proto_down(net_device* dev, bool down)
{
    return driver_switch(dev, dev->ops->change_proto_down, down);
}

int dev_change_proto_down_generic(net_device* dev, bool down)
{
    if (down)
        netif_carrier_off(dev);
    else
        netif_carrier_on(dev);
    dev->proto_down = down;
    return 0;
}

void dev_set_group(net_device* dev, int group)
{
    dev->group = group;
}

// ---- stacked devices ----

void netif_stacked_transfer_operstate(const net_device* root, net_device* dev)
{
    if (root->operstate == OPER_DORMANT)
        netdev_dormant_on(dev);
    else
        netdev_dormant_off(dev);
    if (netdev_has_carrier(root))
        netif_carrier_on(dev);
    else
        netif_carrier_off(dev);
}

void netdev_bonding_info_change(net_device* dev, const u8 (&info)[40])
{
    netdev_bonding_info event = {{dev, nullptr}, {}};
    memcpy(event.bonding, info, sizeof(event.bonding));
    call_netdevice_notifiers_info(NETDEV_BONDING_INFO, &event.info);
}

void netdev_lower_state_changed(net_device* lower, void* lower_state_info)
{
    ASSERT_RTNL();
    netdev_lower_state_info event = {{lower, nullptr}, lower_state_info};
    call_netdevice_notifiers_info(NETDEV_CHANGELOWERSTATE, &event.info);
}

// ---- features ----

namespace {

constexpr u64 TSO_ALL = DEV_FEAT_TSO | DEV_FEAT_TSO_ECN | DEV_FEAT_TSO_MANGLEID | DEV_FEAT_TSO6;

// The order of the steps matters: each takes off offloads whose prerequisite is missing, and later
// ones see what earlier ones removed. With SG, TSO and TSO_MANGLEID but no checksum offload, TSO
// goes first and TSO_MANGLEID then goes for lack of TSO.
u64 fix_features(net_device* dev, u64 f)
{
    if ((f & DEV_FEAT_HW_CSUM) && (f & (DEV_FEAT_IP_CSUM | DEV_FEAT_IPV6_CSUM))) {
        netdev_warn(dev, "mixed HW and IP checksum settings.\n");
        f &= ~(DEV_FEAT_IP_CSUM | DEV_FEAT_IPV6_CSUM);
    }
    if ((f & TSO_ALL) && !(f & DEV_FEAT_SG))
        f &= ~TSO_ALL;
    if ((f & DEV_FEAT_TSO) && !(f & (DEV_FEAT_HW_CSUM | DEV_FEAT_IP_CSUM)))
        f &= ~(DEV_FEAT_TSO | DEV_FEAT_TSO_ECN);
    if ((f & DEV_FEAT_TSO6) && !(f & (DEV_FEAT_HW_CSUM | DEV_FEAT_IPV6_CSUM)))
        f &= ~DEV_FEAT_TSO6;
    if ((f & DEV_FEAT_TSO_MANGLEID) && !(f & DEV_FEAT_TSO))
        f &= ~DEV_FEAT_TSO_MANGLEID;
    // True when TSO_ECN is the only segmentation bit left, as after TSO6 has just been removed for
    // want of a checksum offload.
    if ((f & TSO_ALL) == DEV_FEAT_TSO_ECN)
        f &= ~DEV_FEAT_TSO_ECN;
    if ((f & DEV_FEAT_GSO) && !(f & DEV_FEAT_SG))
        f &= ~DEV_FEAT_GSO;
    if (!(f & DEV_FEAT_GSO_PARTIAL))
        f &= ~dev->partial_gso_features;
    if ((f & DEV_FEAT_GRO_HW) && !(f & DEV_FEAT_RXCSUM))
        f &= ~DEV_FEAT_GRO_HW;
    if (f & DEV_FEAT_RXFCS)
        f &= ~(DEV_FEAT_LRO | DEV_FEAT_GRO_HW);
    if ((f & DEV_FEAT_HW_TLS_RX) && !(f & DEV_FEAT_RXCSUM))
        f &= ~DEV_FEAT_HW_TLS_RX;
    return f;
}

// Declared ahead because it and sync_lower_features call each other: switching LRO off on one
// device goes down the stack level by level.
int recompute_features(net_device* dev);

void sync_lower_features(net_device* upper, net_device* lower, u64 features)
{
    if (!(features & DEV_FEAT_LRO) && (lower->features & DEV_FEAT_LRO)) {
        // The request bit itself has to go. The upper device's `features` field may still hold the
        // old value at this point, so recomputing the lower device would not drop LRO on its
        // account.
        lower->requested_features &= ~DEV_FEAT_LRO;
        recompute_features(lower);
        if (lower->features & DEV_FEAT_LRO)
            netdev_warn(upper, "failed to disable %s on %s!\n", "rx-lro", lower->name);
        else
            call_netdevice_notifiers(NETDEV_FEAT_CHANGE, lower);
    }
}

int recompute_features(net_device* dev)
{
    ASSERT_RTNL();
    // Fixed bits stay as they are and changeable ones come from the request: features 0b1011,
    // changeable 0b0011 and requested 0b0001 give 0b1001.
    u64 features = (dev->features & ~dev->changeable_features) | dev->requested_features;
    if (dev->ops->fix_features)
        features = dev->ops->fix_features(dev, features);
    features = fix_features(dev, features);
    for (netdev_adjacency* adj : list_entries(&dev->upper_links, &netdev_adjacency::list)) {
        if (!(adj->dev->features & DEV_FEAT_LRO))
            features &= ~DEV_FEAT_LRO;
    }
    bool unchanged = features == dev->features;
    if (!unchanged && dev->ops->set_features) {
        int err = dev->ops->set_features(dev, features);
        if (err < 0) {
            netdev_err(dev, "set_features() failed (%d); wanted 0x%016llx, left 0x%016llx\n", err,
                       (unsigned long long)features, (unsigned long long)dev->features);
            // A driver that fails may have switched part of the features, so this counts as a
            // change and netdev_update_features announces it.
            return 1;
        }
    }
    // Runs even when this device's own features are unchanged, since a device below may have LRO
    // on while dev does not.
    for (netdev_adjacency* adj : list_entries(&dev->lower_links, &netdev_adjacency::list))
        sync_lower_features(dev, adj->dev, features);
    if (unchanged)
        return 0;

    struct toggle {
        u64 bit;
        unsigned long on, off;
        bool collect;
    };
    static const toggle toggles[] = {
        {DEV_FEAT_RX_UDP_TUNNEL_PORT, NETDEV_UDP_TUNNEL_PUSH_INFO, NETDEV_UDP_TUNNEL_DROP_INFO, false},
        {DEV_FEAT_HW_VLAN_CTAG_FILTER, NETDEV_CVLAN_FILTER_PUSH_INFO, NETDEV_CVLAN_FILTER_DROP_INFO, true},
        {DEV_FEAT_HW_VLAN_STAG_FILTER, NETDEV_SVLAN_FILTER_PUSH_INFO, NETDEV_SVLAN_FILTER_DROP_INFO, true},
    };
    int vetoed = 0;
    for (const toggle& t : toggles) {
        u64 diff = features ^ dev->features;
        if (!(diff & t.bit))
            continue;
        if (features & t.bit) {
            // The new set is stored before the `on` event, so that listeners find the bit set. The
            // `off` event goes out while dev->features still has the bit.
            dev->features = features;
            int err = notifier_to_errno(call_netdevice_notifiers(t.on, dev));
            if (err && t.collect)
                vetoed = err;
        } else {
            call_netdevice_notifiers(t.off, dev);
        }
    }
    dev->features = features;
    return vetoed ? 0 : 1;
}

}  // namespace

int netdev_recompute_features(net_device* dev)
{
    return recompute_features(dev);
}

void netdev_update_features(net_device* dev)
{
    if (recompute_features(dev))
        call_netdevice_notifiers(NETDEV_FEAT_CHANGE, dev);
}

void netdev_features_change(net_device* dev)
{
    call_netdevice_notifiers(NETDEV_FEAT_CHANGE, dev);
}

void netdev_change_features(net_device* dev)
{
    recompute_features(dev);
    call_netdevice_notifiers(NETDEV_FEAT_CHANGE, dev);
}

// ---- names and aliases ----

void dev_disable_lro(net_device* dev)
{
    dev->requested_features &= ~DEV_FEAT_LRO;
    netdev_update_features(dev);
    if (dev->features & DEV_FEAT_LRO)
        printk(KERN_WARNING "netdevice: %s%s: failed to disable LRO!\n", netdev_name(dev), netdev_reg_state_text(dev));
    // The descent is needed although recompute_features also reaches lower devices: that touches
    // only those with LRO on now, while this clears the request as well where LRO happens to be
    // off.
    list_head* iter = &dev->lower_links;
    while (net_device* lower = netdev_lower_get_next(dev, &iter))
        dev_disable_lro(lower);
}

// Meant to be folded over the lower devices, `all` being the result so far and `one` the next
// device's features. With IP_CSUM and FSO in `all`, only HW_CSUM in `one` and HW_CSUM in the mask,
// the OR adds HW_CSUM, the AND drops FSO, and the last step drops IP_CSUM, leaving HW_CSUM.
u64 netdev_increment_features(u64 all, u64 one, u64 mask)
{
    constexpr u64 csum = DEV_FEAT_IP_CSUM | DEV_FEAT_HW_CSUM | DEV_FEAT_IPV6_CSUM;
    // Bits a master takes over when any lower device has them.
    constexpr u64 one_for_all = DEV_FEAT_SG | DEV_FEAT_IP_CSUM | DEV_FEAT_HW_CSUM | DEV_FEAT_IPV6_CSUM |
                                DEV_FEAT_HIGHDMA | DEV_FEAT_FRAGLIST | DEV_FEAT_VLAN_CHALLENGED | DEV_FEAT_TSO |
                                DEV_FEAT_GSO_ROBUST | DEV_FEAT_TSO_ECN | DEV_FEAT_TSO_MANGLEID | DEV_FEAT_TSO6 |
                                DEV_FEAT_GSO_SCTP;
    // Bits it keeps only when every lower device has them.
    constexpr u64 all_for_all = DEV_FEAT_FSO | DEV_FEAT_NOCACHE_COPY;
    if (mask & DEV_FEAT_HW_CSUM)
        mask |= csum;
    mask |= DEV_FEAT_VLAN_CHALLENGED;
    all |= one & mask & one_for_all;
    all &= one | ~all_for_all;
    if (all & DEV_FEAT_HW_CSUM)
        all &= ~(DEV_FEAT_IP_CSUM | DEV_FEAT_IPV6_CSUM);
    return all;
}

// Changes the name, then the sysfs directory, then the hash entry, and tells the listeners last.
// On success the result is that of the naming call, so a template such as "eth%d" can give 3 and
// not 0.
int dev_rename(net_device* dev, const char* newname)
{
    ASSERT_RTNL();
    if ((dev->flags & IFACE_UP) && !(dev->private_flags & DEV_PRIV_LIVE_RENAME_OK))
        return -EBUSY;
    net_namespace* n = netdev_namespace(dev);
    down_write(&devnet_rename_sem);
    if (!strncmp(newname, dev->name, IFNAMSIZ_DEV)) {
        up_write(&devnet_rename_sem);
        return 0;
    }
    char oldname[IFNAMSIZ_DEV];
    memcpy(oldname, dev->name, IFNAMSIZ_DEV);
    // The unit a template gave, or 0 for a plain name.
    int result = strchr(newname, '%') ? dev_alloc_name(dev, newname) : dev_get_valid_name(n, dev, newname);
    if (result < 0) {
        up_write(&devnet_rename_sem);
        return result;
    }
    if (oldname[0] && !strchr(oldname, '%'))
        netdev_info(dev, "renamed from %s\n", oldname);
    u8 old_assign = dev->name_assign_type;
    dev->name_assign_type = NAME_ASSIGN_RENAMED;
    // At this point the hash entry has not been moved yet, so putting back the text and the assign
    // type is enough to undo the rename.
    if (dev->device.kobj.kobject_state.in_sysfs) {
        int ret = netdev_sysfs_rename(dev);
        if (ret) {
            memcpy(dev->name, oldname, IFNAMSIZ_DEV);
            dev->name_assign_type = old_assign;
            up_write(&devnet_rename_sem);
            return ret;
        }
    }
    up_write(&devnet_rename_sem);

    bool rolling_back = false;
    // Runs once for the new name and, if a listener refuses, a second time for the old one, so
    // that listeners which had accepted hear of the return too. A second refusal is logged and not
    // retried, and `result` keeps the first error.
    for (;;) {
        spin_lock_bh(&dev_base_lock);
        hlist_unlink_rcu(&dev->name_hash_link);
        spin_unlock_bh(&dev_base_lock);
        // Readers may still stand on this entry in the old bucket. Linking it in again overwrites
        // its next pointer and would lead them into another bucket, so they have to leave first.
        // The spin lock is dropped around the wait because the wait sleeps.
        synchronize_rcu();
        spin_lock_bh(&dev_base_lock);
        hlist_push_front_rcu(&dev->name_hash_link, dev_name_hash(n, dev->name));
        spin_unlock_bh(&dev_base_lock);

        int ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGENAME, dev));
        if (!ret)
            break;
        if (rolling_back) {
            printk(KERN_ERR "%s: name change rollback failed: %d\n", dev->name, ret);
            break;
        }
        rolling_back = true;
        result = ret;
        down_write(&devnet_rename_sem);
        memcpy(dev->name, oldname, IFNAMSIZ_DEV);
        dev->name_assign_type = old_assign;
        if (dev->device.kobj.kobject_state.in_sysfs && netdev_sysfs_rename(dev))
            printk(KERN_ERR "%s: cannot take back the device directory's name\n", dev->name);
        up_write(&devnet_rename_sem);
    }
    return result;
}

// `len` does not count the terminator and must be below IFALIASZ_DEV; a length of 0 removes the
// alias.
int dev_set_alias(net_device* dev, const char* alias, size_t len)
{
    if (len >= IFALIASZ_DEV)
        return -EINVAL;
    netdev_alias* fresh = nullptr;
    if (len) {
        fresh = static_cast<netdev_alias*>(kmalloc(sizeof(*fresh) + len + 1, GFP_KERNEL));
        if (!fresh)
            return -ENOMEM;
        memcpy(fresh->text, alias, len);
        fresh->text[len] = '\0';
    }
    // Reading the old pointer and storing the new one must be one step among writers, or two of
    // them could free the same alias. Readers may still be using it, so the free waits for a grace
    // period.
    mutex_lock(&ifalias_mutex);
    netdev_alias* old = dev->alias;
    rcu_assign_pointer(dev->alias, fresh);
    mutex_unlock(&ifalias_mutex);
    if (old)
        kfree_rcu(old, rcu);
    return int(len);
}

int dev_read_alias(net_device* dev, char* buf, size_t len)
{
    int ret = 0;
    rcu_read_lock();
    netdev_alias* alias = rcu_dereference(dev->alias);
    if (alias && len) {
        // One byte is kept for the terminator: "uplink" read into 4 bytes gives "upl" and the
        // result 3. Without an alias, or with len 0, buf is not written and the result is 0.
        size_t n = strnlen(alias->text, len - 1);
        memcpy(buf, alias->text, n);
        buf[n] = '\0';
        ret = int(n);
    }
    rcu_read_unlock();
    return ret;
}

int netdev_name_by_index(net_namespace* n, char* name, int ifindex)
{
    // The semaphore keeps out the copying in dev_rename, which RCU alone would not. It is taken
    // first because waiting for it may sleep.
    down_read(&devnet_rename_sem);
    rcu_read_lock();
    net_device* dev = dev_get_by_index_rcu(n, ifindex);
    if (dev)
        (void)strscpy(name, dev->name, IFNAMSIZ_DEV);
    rcu_read_unlock();
    up_read(&devnet_rename_sem);
    return dev ? 0 : -ENODEV;
}

// ---- namespaces ----

int dev_change_net_namespace(net_device* dev, net_namespace* n, const char* pat)
{
    // The checks that can refuse the move come before the device is closed. From there on the
    // function returns no error, as the device has already left its old lists.
    ASSERT_RTNL();
    if (dev->features & DEV_FEAT_NETNS_LOCAL)
        return -EINVAL;
    if (dev->reg_state != DEV_REG_REGISTERED)
        return -EINVAL;
    if (net_eq(netdev_namespace(dev), n))
        return 0;
    if (__dev_get_by_name(n, dev->name)) {
        if (!pat)
            return -EEXIST;
        char buf[IFNAMSIZ_DEV];
        memcpy(buf, dev->name, IFNAMSIZ_DEV);
        net_namespace* old = dev->namespace_;
        // dev_alloc_name takes the namespace to search from the device, so the target is put in
        // for this one call and the old one restored right after, whether a name was found or not.
        dev->namespace_ = n;
        int err = dev_alloc_name(dev, pat);
        dev->namespace_ = old;
        if (err < 0) {
            memcpy(dev->name, buf, IFNAMSIZ_DEV);
            return err;
        }
    }

    dev_close(dev);
    unlist_netdevice(dev);
    // Lockless readers that found the device through the old lists finish before its teardown goes
    // on.
    synchronize_rcu();
    netdev_release_qdiscs(dev);
    call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
    rcu_barrier();

    // The index is kept if it is free in the target. Otherwise the search starts after the
    // namespace's last index, wraps to 1 and takes the first free one: with n->ifindex 4 and index
    // 5 in use, the device gets 6.
    int new_index = dev->ifindex;
    if (__dev_get_by_index(n, new_index)) {
        // Taken there: a fresh index of the new namespace.
        int ifindex = n->ifindex;
        for (;;) {
            if (++ifindex <= 0)
                ifindex = 1;
            if (!__dev_get_by_index(n, ifindex))
                break;
        }
        n->ifindex = ifindex;
        new_index = ifindex;
    }
    // The old namespace hears that the device left, with its id and index over there.
    rtnl_link_msg_notify_newnet(RTM_DELLINK, dev, ~0u, GFP_KERNEL, peernet2id_alloc(netdev_namespace(dev), n, GFP_KERNEL),
                                new_index);
    dev_uc_flush(dev);
    dev_mc_flush(dev);

    // Namespace and index change only while the device is on no list: after the old namespace has
    // been told that it left, and before list_netdevice enters it in the new one.
    dev->namespace_ = n;
    dev->ifindex = new_index;
    // The directory and its class link follow the device into the namespace's view.
    if (dev->device.kobj.kobject_state.in_sysfs) {
        int err = netdev_sysfs_rename(dev);
        WARN_ON(err);
    }
    list_netdevice(dev);
    call_netdevice_notifiers(NETDEV_REGISTER, dev);
    rtnl_link_msg_notify(RTM_NEWLINK, dev, ~0u, GFP_KERNEL);
    synchronize_rcu();
    return 0;
}

namespace {

void default_device_exit(net_namespace* n)
{
    rtnl_lock();
    for (net_device* dev : list_entries_safe(&n->dev_base_head, &net_device::namespace_link)) {
        if (dev->features & DEV_FEAT_NETNS_LOCAL)
            continue;
        // A device made through link netlink is deleted with its namespace, unless its type
        // sends it home.
        if (dev->link_type_ops && !dev->link_type_ops->move_home_on_teardown)
            continue;
        char name[IFNAMSIZ_DEV];
        // Index 7 gives "dev7"; if init_net already has that name, the pattern "dev%d" is passed
        // instead. Either is used only when the device's present name is taken in init_net.
        snprintf(name, sizeof(name), "dev%d", dev->ifindex);
        int err = dev_change_net_namespace(dev, &init_net,
                                           __dev_get_by_name(&init_net, name) ? "dev%d" : name);
        if (err) {
            printk(KERN_EMERG "%s: failed to move %s to init_net: %d\n", "default_device_exit",
                   dev->name, err);
            BUG();
        }
    }
    rtnl_unlock();
}

bool unregistering_in(list_head* net_list)
{
    for (net_namespace* n : list_entries(net_list, &net_namespace::exit_list)) {
        if (atomic_read(&n->dev_unreg_count) > 0)
            return true;
    }
    return false;
}

void netns_devices_exit_batch(list_head* net_list)
{
    // Devices of these namespaces may still be finishing their unregistration.
    for (;;) {
        // The loop is left with RTNL held, so the test stays true for the work that follows. While
        // unregistrations are pending the lock is released before the wait, and the test is
        // repeated under it afterwards.
        rtnl_lock();
        if (!unregistering_in(net_list))
            break;
        rtnl_unlock_free_deferred();
        wait_event(&netdev_unregistering_wq, [&] { return !unregistering_in(net_list); });
    }
    list_head kill = list_head_init(kill);
    for (net_namespace* n : list_entries(net_list, &net_namespace::exit_list)) {
        // Each through its link type's delete where it has one, so that a device stacked on
        // another (a VLAN on a bridge, a bridge's ports) is taken off it first and not met
        // again when its lower device goes.
        for (net_device* dev : list_entries_reverse(&n->dev_base_head, &net_device::namespace_link)) {
            if (dev->link_type_ops && dev->link_type_ops->delete_link)
                dev->link_type_ops->delete_link(dev, &kill);
            else
                unregister_netdevice_queue(dev, &kill);
        }
    }
    unregister_netdevice_many(&kill);
    rtnl_unlock();
}

int netdev_netns_init(net_namespace* n)
{
    if (n != &init_net)
        list_init(&n->dev_base_head);
    for (unsigned i = 0; i < NETDEV_HASHENTRIES; i++) {
        hlist_init(&n->dev_name_head[i]);
        hlist_init(&n->dev_index_head[i]);
    }
    return 0;
}

void netdev_netns_exit(net_namespace* n)
{
    if (n == &init_net)
        WARN_ON(!list_empty(&n->dev_base_head));
}

pernet_ops netdev_net_ops = {
    .list = {},
    .init = netdev_netns_init,
    .pre_exit = nullptr,
    .exit = netdev_netns_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

// default_device_exit moves the devices that can go to init_net, and netns_devices_exit_batch
// deletes what is left.
pernet_ops default_device_ops = {
    .list = {},
    .init = nullptr,
    .pre_exit = nullptr,
    .exit = default_device_exit,
    .exit_batch = netns_devices_exit_batch,
    .id = nullptr,
    .size = 0,
};

}  // namespace

int netdev_core_init()
{
    linkwatch_setup();
    int err = netdev_kobject_init();
    if (err)
        return err;
    err = register_pernet_subsys(&netdev_net_ops);
    if (err)
        return err;
    err = register_pernet_device(&default_device_ops);
    if (err)
        return err;
    // Set last: from here on register_netdevice_notifier replays existing devices to new
    // listeners. A failure above returns early and leaves it unset.
    netdev_core_ready = true;
    return 0;
}

}  // namespace varnu
