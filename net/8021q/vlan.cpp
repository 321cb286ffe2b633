// VLAN device creation and deletion, the lower device's events that VLAN devices follow
// (up, down, MTU, address, features, unregistration), the VLAN configuration ioctl, the
// per-namespace state and the subsystem's start-up.
//
// Everything here runs under RTNL (the notifier chain is called with it held); the table
// slots and a lower device's record are read locklessly by receive steering.
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <uapi/varnu/capability.h>
#include <uapi/varnu/if_vlan.h>
#include <varnu/byteorder.h>
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/init.h>
#include <varnu/notifier.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

#include "vlan.h"

namespace varnu {

namespace {

// Stacks VLAN devices on lower devices and keeps each pair in step. Creation by ioctl runs
// vlan_lower_dev_check, vlan_dev_state_init and vlan_dev_attach in that order; vlan_dev_detach
// takes a device down again. Both work on the record at the lower device's vlan_info, which holds
// the id count and the table of devices by protocol and id. vlan_lower_dev_event finds the same
// record when a lower device changes and passes the change to the devices in the table.
unsigned vlan_net_id;

// Kept in network byte order, as in vlan_dev_state::proto, so the two compare without conversion.
constexpr u16 PROTO_CTAG = cpu_to_be16(ETH_TYPE_8021Q);
constexpr u16 PROTO_STAG = cpu_to_be16(ETH_TYPE_8021AD_VLAN);

// Calls fn for every VLAN device on the record, protocol by protocol, in id order.
template <typename F>
void for_each_vlan_dev(vlan_lower_info* info, F fn)
{
    // Blocks are allocated by vlan_dev_attach when an id in their range is first used, so many may
    // be null. The walk keeps using the record after fn returns: a callback must not drop the last
    // id, which would free it.
    for (unsigned p = 0; p < VLAN_PROTO_COUNT; p++)
        for (net_device** block : info->table.blocks[p])
            if (block)
                for (unsigned i = 0; i < VLAN_GROUP_BLOCK_LEN; i++)
                    if (net_device* vdev = block[i])
                        fn(vdev);
}

// A device with VLAN_FLAG_BRIDGE_BINDING is left out, here and in vlan_dev_attach: its operational
// state does not follow the lower device's.
void vlan_transfer_operstate(const net_device* lower, net_device* dev)
{
    if (!(vlan_dev_state_of(dev)->flags & VLAN_FLAG_BRIDGE_BINDING))
        netif_stacked_transfer_operstate(lower, dev);
}

void vlan_sync_address(net_device* lower, net_device* dev)
{
    // lower_addr holds the lower device's address as last seen here, which is what makes the old
    // and new addresses comparable below.
    vlan_dev_state* vs = vlan_dev_state_of(dev);
    if (ether_addr_equal(vs->lower_addr, lower->dev_addr))
        return;
    if (!vlan_inherit_lower_addr(dev, lower)) {
        // The device keeps its own address: it needs the lower unicast filter exactly when it
        // differs from the lower device's.
        if (!ether_addr_equal(dev->dev_addr, vs->lower_addr) && ether_addr_equal(dev->dev_addr, lower->dev_addr))
            (void)dev_uc_del(lower, dev->dev_addr);
        // Say the lower device moves from address A to B. A VLAN device that stays on A was
        // covered by the lower device's own address and now needs a filter entry; one that already
        // used B had an entry and no longer needs it.
        if (ether_addr_equal(dev->dev_addr, vs->lower_addr) && !ether_addr_equal(dev->dev_addr, lower->dev_addr))
            (void)dev_uc_add(lower, dev->dev_addr);
    }
    // Updated last, since the tests above need the old address.
    ether_addr_copy(vs->lower_addr, lower->dev_addr);
}

void vlan_transfer_features(net_device* lower, net_device* dev)
{
    vlan_dev_state* vs = vlan_dev_state_of(dev);
    dev->gso_size_limit = lower->gso_size_limit;
    dev->gso_segs_limit = lower->gso_segs_limit;
    dev->hard_header_len = lower->hard_header_len;
    // Without tag insertion in hardware the tag is written into the frame, so headroom grows by
    // its four bytes: 14 becomes 18 over Ethernet.
    if (!vlan_hw_offload_capable(lower->features, vs->proto))
        dev->hard_header_len = u16(dev->hard_header_len + VLAN_HLEN);
    // Just this one bit is taken from the lower device; the VLAN device's other private flags
    // stay.
    dev->private_flags = (dev->private_flags & ~DEV_PRIV_XMIT_DST_RELEASE) |
                         (lower->private_flags & DEV_PRIV_XMIT_DST_RELEASE);
    dev->encap_features = vlan_tnl_features(lower);
    netdev_update_features(dev);
}

int vlan_lower_dev_event(notifier_block*, unsigned long event, void* ptr)
{
    auto* ei = static_cast<netdev_event_info*>(ptr);
    net_device* dev = ei->dev;

    // A VLAN device gets its proc entry maintained here and then falls through, because it can
    // itself be the lower device of further VLAN devices.
    if (is_vlan_dev(dev)) {
        int err = 0;
        if (event == NETDEV_REGISTER) {
            err = vlan_proc_dev_add(dev);
        } else if (event == NETDEV_UNREGISTER) {
            vlan_proc_dev_remove(dev);
        } else if (event == NETDEV_CHANGENAME) {
            // The entry is removed and added afresh so that it appears under the new name.
            vlan_proc_dev_remove(dev);
            err = vlan_proc_dev_add(dev);
        }
        if (err)
            return notifier_from_errno(err);
    }

    // Id 0 is held on a filtering device while it is up, so that priority-tagged frames, which
    // carry id 0, pass the hardware filter.
    if (dev->features & DEV_FEAT_HW_VLAN_CTAG_FILTER) {
        if (event == NETDEV_UP) {
            pr_info("8021q: adding VLAN 0 to HW filter on device %s\n", dev->name);
            (void)vlan_vid_add(dev, PROTO_CTAG, 0);
        } else if (event == NETDEV_DOWN) {
            vlan_vid_del(dev, PROTO_CTAG, 0);
        }
    }

    // Read only after the id 0 step above, since adding an id can create the record and dropping
    // the last one frees it.
    vlan_lower_info* info = rcu_dereference_protected(dev->vlan_info);
    if (!info)
        return NOTIFY_DONE;

    switch (event) {
    case NETDEV_CHANGE:
        for_each_vlan_dev(info, [&](net_device* vdev) { vlan_transfer_operstate(dev, vdev); });
        break;
    case NETDEV_CHANGEADDR:
        for_each_vlan_dev(info, [&](net_device* vdev) {
            // A device that is down is skipped and keeps the lower_addr it had.
            if (vdev->flags & IFACE_UP)
                vlan_sync_address(dev, vdev);
        });
        break;
    case NETDEV_CHANGEMTU:
        for_each_vlan_dev(info, [&](net_device* vdev) {
            // The MTU is only ever lowered. If the lower device goes from 1500 to 1400, a VLAN
            // device at 1500 drops to 1400, and it stays there when the lower device returns to
            // 1500.
            if (vdev->mtu > dev->mtu)
                (void)dev_set_mtu(vdev, int(dev->mtu));
        });
        break;
    case NETDEV_FEAT_CHANGE:
        for_each_vlan_dev(info, [&](net_device* vdev) { vlan_transfer_features(dev, vdev); });
        break;
    case NETDEV_DOWN: {
        list_head close = list_head_init(close);
        for_each_vlan_dev(info, [&](net_device* vdev) {
            // Devices with loose binding stay up when the lower device goes down. The others are
            // gathered first and closed in one batch.
            if ((vdev->flags & IFACE_UP) && !(vlan_dev_state_of(vdev)->flags & VLAN_FLAG_LOOSE_BINDING))
                list_push_back(&vdev->close_link, &close);
        });
        if (list_empty(&close))
            break;
        // With false the closed devices stay on the list, so the loop below can still walk it and
        // unlink them.
        dev_close_many(&close, false);
        for (net_device* vdev : list_entries_safe(&close, &net_device::close_link)) {
            vlan_transfer_operstate(dev, vdev);
            list_unlink_init(&vdev->close_link);
        }
        break;
    }
    case NETDEV_UP:
        for_each_vlan_dev(info, [&](net_device* vdev) {
            if (vdev->flags & IFACE_UP)
                return;
            // A loosely bound device is not brought up, but it still takes over the operational
            // state.
            if (!(vlan_dev_state_of(vdev)->flags & VLAN_FLAG_LOOSE_BINDING))
                (void)dev_change_flags(vdev, vdev->flags | IFACE_UP, ei->extack);
            vlan_transfer_operstate(dev, vdev);
        });
        break;
    case NETDEV_UNREGISTER: {
        // A move to another namespace keeps the VLAN devices where they are.
        if (dev->reg_state != DEV_REG_UNREGISTERING)
            break;
        list_head batch = list_head_init(batch);
        bool last = false;
        // The table is walked by hand instead of through for_each_vlan_dev, because a detach can
        // free the record in the middle. Once last is set, each loop condition ends its loop
        // without touching info again.
        for (unsigned p = 0; p < VLAN_PROTO_COUNT && !last; p++)
            for (unsigned b = 0; b < VLAN_GROUP_BLOCKS && !last; b++)
                for (unsigned i = 0; i < VLAN_GROUP_BLOCK_LEN && !last; i++) {
                    net_device** block = info->table.blocks[p][b];
                    if (!block || !block[i])
                        continue;
                    // The detach that drops the last id also frees the record.
                    last = info->vid_count == 1;
                    vlan_dev_detach(block[i], &batch);
                }
        // The detached devices were only queued on batch; unregistering them together spares a
        // separate pass for each one.
        unregister_netdevice_many(&batch);
        break;
    }
    case NETDEV_PRE_TYPE_CHANGE:
        // Refuses the type change while VLAN devices are stacked on this device.
        return vlan_uses_dev(dev) ? NOTIFY_BAD : NOTIFY_DONE;
    case NETDEV_NOTIFY_PEERS:
    case NETDEV_BONDING_FAILOVER:
    case NETDEV_RESEND_IGMP:
        // Raised again with each VLAN device as the subject, so that listeners act for those
        // devices too.
        for_each_vlan_dev(info, [&](net_device* vdev) { (void)call_netdevice_notifiers(event, vdev); });
        break;
    case NETDEV_CVLAN_FILTER_PUSH_INFO:
        if (int err = vlan_filter_push_vids(info, PROTO_CTAG))
            return notifier_from_errno(err);
        break;
    case NETDEV_CVLAN_FILTER_DROP_INFO:
        vlan_filter_drop_vids(info, PROTO_CTAG);
        break;
    case NETDEV_SVLAN_FILTER_PUSH_INFO:
        if (int err = vlan_filter_push_vids(info, PROTO_STAG))
            return notifier_from_errno(err);
        break;
    case NETDEV_SVLAN_FILTER_DROP_INFO:
        vlan_filter_drop_vids(info, PROTO_STAG);
        break;
    default:
        break;
    }
    return NOTIFY_DONE;
}

notifier_block vlan_notifier_block = {.notifier_call = vlan_lower_dev_event, .next = nullptr, .priority = 0};

// For lower device eth0 and id 5 the four styles give vlan0005, eth0.0005, vlan5 and, by default,
// eth0.5. The precision in %.4i pads with zeros to four digits.
void vlan_format_name(char* out, u16 name_type, const net_device* lower, u16 vid)
{
    switch (name_type) {
    case VLAN_NAME_TYPE_PLUS_VID:
        (void)snprintf(out, IFNAMSIZ_DEV, "vlan%.4i", vid);
        break;
    case VLAN_NAME_TYPE_RAW_PLUS_VID:
        (void)snprintf(out, IFNAMSIZ_DEV, "%s.%.4i", lower->name, vid);
        break;
    case VLAN_NAME_TYPE_PLUS_VID_NO_PAD:
        (void)snprintf(out, IFNAMSIZ_DEV, "vlan%i", vid);
        break;
    default:
        (void)snprintf(out, IFNAMSIZ_DEV, "%s.%i", lower->name, vid);
        break;
    }
}

int vlan_ioctl_add(net_namespace* n, net_device* lower, u16 vid)
{
    // The highest id, VLAN_N_VID - 1, is refused along with anything beyond it.
    if (vid >= VLAN_N_VID - 1)
        return -ERANGE;
    if (int err = vlan_lower_dev_check(lower, PROTO_CTAG, vid, nullptr))
        return err;
    char name[IFNAMSIZ_DEV];
    vlan_format_name(name, vlan_netns_of(n)->name_type, lower, vid);
    net_device* dev = alloc_netdev(sizeof(vlan_dev_state), name, NAME_ASSIGN_UNKNOWN, vlan_ndev_setup);
    if (!dev)
        return -ENOBUFS;
    dev->namespace_ = n;
    dev->mtu = lower->mtu;
    // Has to come before vlan_dev_attach, which reads the lower device, protocol and id from this
    // state.
    vlan_dev_state_init(dev, lower, PROTO_CTAG, vid);
    dev->link_type_ops = &vlan_link_ops;
    int err = vlan_dev_attach(dev, nullptr);
    // Freed here only if registration never took effect or was fully undone. In other states, such
    // as after a failed upper link, the device is still on its way through unregistration and must
    // not be freed under it.
    if (err && (dev->reg_state == DEV_REG_UNINITIALIZED || dev->reg_state == DEV_REG_UNREGISTERED))
        free_netdev(dev);
    return err;
}

}  // namespace

// Usable once register_pernet_subsys has filled in vlan_net_id.
vlan_netns_state* vlan_netns_of(const net_namespace* n)
{
    return static_cast<vlan_netns_state*>(net_generic_data(n, vlan_net_id));
}

void vlan_dev_state_init(net_device* dev, net_device* lower, u16 proto, u16 vid)
{
    vlan_dev_state* vs = vlan_dev_state_of(dev);
    vs->proto = proto;
    vs->vlan_id = vid;
    vs->lower = lower;
    vs->proc_entry = nullptr;
    vs->flags = VLAN_FLAG_REORDER_HDR;
}

int vlan_lower_dev_check(net_device* lower, u16 proto, u16 vid, nl_ext_ack* extack)
{
    if (lower->features & DEV_FEAT_VLAN_CHALLENGED) {
        pr_info("8021q: VLANs not supported on %s\n", lower->name);
        nl_set_err_msg(extack, "8021q: VLANs not supported on device");
        return -EOPNOTSUPP;
    }
    // No record means that no id is in use on the lower device, so there can be no duplicate.
    vlan_lower_info* info = rcu_dereference_protected(lower->vlan_info);
    if (info && vlan_table_get(&info->table, proto, vid)) {
        nl_set_err_msg(extack, "8021q: VLAN device already exists");
        return -EEXIST;
    }
    return 0;
}

// Takes the id first, since that ensures the lower device has a record, then makes room in the
// table, registers the device and links it to the lower one. Failures after the first step give
// the id back. The caller holds RTNL and has ruled out a duplicate with vlan_lower_dev_check.
int vlan_dev_attach(net_device* dev, nl_ext_ack* extack)
{
    vlan_dev_state* vs = vlan_dev_state_of(dev);
    net_device* lower = vs->lower;
    u16 vid = vs->vlan_id;
    u16 proto = vs->proto;
    int err = vlan_vid_add(lower, proto, vid);
    if (err)
        return err;
    vlan_lower_info* info = rcu_dereference_protected(lower->vlan_info);
    // A reference to the table's own pointer, so storing a new block below updates the table. The
    // quotient picks the block and the remainder the entry: with blocks of 512, id 1000 would be
    // entry 488 of block 1.
    net_device**& block = info->table.blocks[proto == PROTO_STAG ? 1 : 0][vid / VLAN_GROUP_BLOCK_LEN];
    if (!block) {
        auto* fresh = static_cast<net_device**>(kzalloc(VLAN_GROUP_BLOCK_LEN * sizeof(net_device*), GFP_KERNEL));
        if (!fresh) {
            err = -ENOBUFS;
            goto out_vid_del;
        }
        // The block is zeroed before it is published, so lockless readers find either no block or
        // empty entries.
        rcu_assign_pointer(block, fresh);
    }
    err = register_netdevice(dev);
    if (err)
        goto out_vid_del;
    err = netdev_upper_dev_link(lower, dev, extack);
    if (err) {
        unregister_netdevice(dev);
        goto out_vid_del;
    }
    if (!(vs->flags & VLAN_FLAG_BRIDGE_BINDING))
        netif_stacked_transfer_operstate(lower, dev);
    linkwatch_fire_event(dev);
    // Filled in last: receive steering can find the device only once it is registered and linked.
    WRITE_ONCE(block[vid % VLAN_GROUP_BLOCK_LEN], dev);
    info->table.nr_devices++;
    return 0;
out_vid_del:
    vlan_vid_del(lower, proto, vid);
    return err;
}

void vlan_dev_detach(net_device* dev, list_head* head)
{
    vlan_dev_state* vs = vlan_dev_state_of(dev);
    net_device* lower = vs->lower;
    u16 vid = vs->vlan_id;
    u16 proto = vs->proto;
    ASSERT_RTNL();
    // Fetched before vlan_vid_del, which may free the record; info must not be used after that
    // call.
    vlan_lower_info* info = rcu_dereference_protected(lower->vlan_info);
    info->table.nr_devices--;
    if (net_device** slot = vlan_table_slot(&info->table, proto, vid))
        WRITE_ONCE(*slot, nullptr);
    // The slot is already empty at this point, so new lookups by receive steering no longer reach
    // a device that is being unlinked.
    netdev_upper_dev_unlink(lower, dev);
    unregister_netdevice_queue(dev, head);
    // The record goes with the last id; the device keeps its lower device referenced.
    vlan_vid_del(lower, proto, vid);
}

// Works in three passes under RTNL: find the device the command names, check the privilege, then
// act. An unknown device therefore gives -ENODEV even to a caller without CAP_NET_ADMIN.
int vlan_ioctl_dispatch(net_namespace* n, void __user* arg)
{
    vlan_ioctl_request req;
    if (user_copy_in(&req, arg, sizeof(req)))
        return -EFAULT;
    // The names come from user space and may lack a terminator, so the last byte is forced to zero
    // before they are used as strings.
    req.device1[VLAN_IOCTL_NAME_LEN - 1] = 0;
    req.u.device2[VLAN_IOCTL_NAME_LEN - 1] = 0;

    rtnl_lock();
    int err = 0;
    net_device* dev = nullptr;
    switch (req.cmd) {
    case VLAN_CMD_ADD:
    case VLAN_CMD_DEL:
    case VLAN_CMD_SET_INGRESS_MAP:
    case VLAN_CMD_SET_EGRESS_MAP:
    case VLAN_CMD_SET_FLAG:
    case VLAN_CMD_GET_LOWER_NAME:
    case VLAN_CMD_GET_VID:
        // For VLAN_CMD_ADD the name is that of the lower device; for the other commands in this
        // group it must be a VLAN device.
        dev = __dev_get_by_name(n, req.device1);
        if (!dev)
            err = -ENODEV;
        else if (req.cmd != VLAN_CMD_ADD && !is_vlan_dev(dev))
            err = -EINVAL;
        break;
    // These need no device here. The two map queries are turned down in the last switch.
    case VLAN_CMD_GET_INGRESS_MAP:
    case VLAN_CMD_GET_EGRESS_MAP:
    case VLAN_CMD_SET_NAME_TYPE:
        break;
    default:
        err = -EOPNOTSUPP;
        break;
    }
    if (err)
        goto out;

    switch (req.cmd) {
    case VLAN_CMD_SET_INGRESS_MAP:
    case VLAN_CMD_SET_EGRESS_MAP:
    case VLAN_CMD_SET_FLAG:
    case VLAN_CMD_SET_NAME_TYPE:
    case VLAN_CMD_ADD:
    case VLAN_CMD_DEL:
        if (!ns_capable(n->user_ns, CAP_NET_ADMIN)) {
            err = -EPERM;
            goto out;
        }
        break;
    default:
        break;
    }

    switch (req.cmd) {
    case VLAN_CMD_ADD:
        err = vlan_ioctl_add(n, dev, u16(req.u.vid & 0xffff));
        break;
    case VLAN_CMD_DEL:
        vlan_dev_detach(dev, nullptr);
        break;
    case VLAN_CMD_SET_INGRESS_MAP:
        // Going through u16 keeps a negative value from being sign-extended: -1 arrives as 65535.
        vlan_ingress_map_set(dev, req.u.skb_priority, u32(u16(req.vlan_qos)));
        break;
    case VLAN_CMD_SET_EGRESS_MAP:
        err = vlan_egress_map_set(dev, req.u.skb_priority, u32(u16(req.vlan_qos)));
        break;
    case VLAN_CMD_GET_INGRESS_MAP:
    case VLAN_CMD_GET_EGRESS_MAP:
        err = -EOPNOTSUPP;
        break;
    case VLAN_CMD_SET_NAME_TYPE:
        if (req.u.name_type > VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD)
            err = -EINVAL;
        else
            vlan_netns_of(n)->name_type = u16(req.u.name_type);
        break;
    case VLAN_CMD_SET_FLAG:
        // The last argument says which flags change and the middle one their new value, so a zero
        // vlan_qos clears the flags in req.u.flag and any other value sets them.
        err = vlan_flags_change(dev, req.vlan_qos ? req.u.flag : 0, req.u.flag);
        break;
    case VLAN_CMD_GET_LOWER_NAME:
        memset(req.u.device2, 0, sizeof(req.u.device2));
        vlan_lower_name_copy(dev, req.u.device2);
        if (user_copy_out(arg, &req, sizeof(req)))
            err = -EFAULT;
        break;
    case VLAN_CMD_GET_VID:
        req.u.vid = vlan_dev_vlan_id(dev);
        if (user_copy_out(arg, &req, sizeof(req)))
            err = -EFAULT;
        break;
    }
out:
    rtnl_unlock();
    return err;
}

namespace {

int vlan_netns_init(net_namespace* n)
{
    vlan_netns_of(n)->name_type = VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD;
    return vlan_proc_net_init(n);
}

void vlan_netns_exit(net_namespace* n) { vlan_proc_net_exit(n); }

// The id and size fields have the core allocate a vlan_netns_state for each namespace and store
// the key that vlan_netns_of looks it up by.
constinit pernet_ops vlan_pernet_ops = {
    .list = {},
    .init = vlan_netns_init,
    .pre_exit = nullptr,
    .exit = vlan_netns_exit,
    .exit_batch = nullptr,
    .id = &vlan_net_id,
    .size = sizeof(vlan_netns_state),
};

}  // namespace

// The per-namespace state comes first because the later stages look it up, and the ioctl hook
// last, when all it relies on is in place. A failure undoes the completed stages in reverse order.
int vlan_subsys_init()
{
    pr_info("8021q: %s v%s\n", VLAN_DRIVER_NAME, VLAN_DRIVER_VERSION);
    int err = register_pernet_subsys(&vlan_pernet_ops);
    if (err)
        return err;
    err = register_netdevice_notifier(&vlan_notifier_block);
    if (err)
        goto err_pernet;
    err = vlan_link_ops_register();
    if (err)
        goto err_notifier;
    vlan_ioctl_set(vlan_ioctl_dispatch);
    return 0;
err_notifier:
    unregister_netdevice_notifier(&vlan_notifier_block);
err_pernet:
    unregister_pernet_subsys(&vlan_pernet_ops);
    return err;
}

namespace {
// A failure to register the offloads is ignored and does not keep the subsystem from starting.
int vlan_start()
{
    (void)vlan_offload_register();
    return vlan_subsys_init();
}
}  // namespace
device_initcall(vlan_start);

}  // namespace varnu
