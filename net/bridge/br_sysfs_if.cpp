// A bridge port's sysfs files: the "brport" directory below the port device with the port's
// parameters and a link "bridge" to its bridge, and the port's link in the bridge's "brif".
//
// Writes need the network-administration capability in the port namespace's owner, take RTNL
// without waiting (a busy RTNL restarts the system call), run the setter under the bridge
// lock with bottom halves off and send a link notification for the port on success.
#include "br_private.h"

#include <net/net_namespace.h>
#include <uapi/varnu/capability.h>
#include <uapi/varnu/rtnetlink.h>
#include <varnu/capability.h>
#include <varnu/kobject.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>

namespace varnu {

namespace {

struct brport_attr {
    sysfs_attr attr;
    ssize_t (*show)(bridge_port* p, char* buf);
    int (*store)(bridge_port* p, unsigned long val);
    u32 flag;  // a flag file: the port flag it shows and writes
};

ssize_t show_timer(char* buf, const wheel_timer* t) { return sysfs_emit(buf, "%ld\n", long(br_timer_remaining(t))); }

ssize_t show_flag(bridge_port* p, char* buf, u32 flag) { return sysfs_emit(buf, "%d\n", (p->flags & flag) ? 1 : 0); }

int store_group_fwd_mask(bridge_port* p, unsigned long val)
{
    if (val & BR_GROUPFWD_MACPAUSE)
        return -EINVAL;
    p->group_fwd_mask = u16(val);
    return 0;
}

#define BRPORT_ATTR(name, mode, show_fn, store_fn) brport_attr brport_attr_##name = {{#name, mode}, show_fn, store_fn, 0}
#define BRPORT_FLAG(name, f) brport_attr brport_attr_##name = {{#name, 0644}, nullptr, nullptr, f}
#define P_SHOW(expr) [](bridge_port* p, char* buf) -> ssize_t { return expr; }
#define P_SET(expr) [](bridge_port* p, unsigned long val) -> int { return expr; }

BRPORT_ATTR(path_cost, 0644, P_SHOW(sysfs_emit(buf, "%d\n", int(p->path_cost))), P_SET(br_stp_port_cost_set(p, val)));
BRPORT_ATTR(priority, 0644, P_SHOW(sysfs_emit(buf, "%d\n", int(p->priority))),
            P_SET(br_stp_port_priority_set(p, val)));
BRPORT_ATTR(port_id, 0444, P_SHOW(sysfs_emit(buf, "0x%x\n", unsigned(p->port_id))), nullptr);
BRPORT_ATTR(port_no, 0444, P_SHOW(sysfs_emit(buf, "0x%x\n", unsigned(p->port_no))), nullptr);
BRPORT_ATTR(designated_root, 0444, P_SHOW(br_bridge_id_format(buf, &p->designated_root)), nullptr);
BRPORT_ATTR(designated_bridge, 0444, P_SHOW(br_bridge_id_format(buf, &p->designated_bridge)), nullptr);
BRPORT_ATTR(designated_port, 0444, P_SHOW(sysfs_emit(buf, "%d\n", int(p->designated_port))), nullptr);
BRPORT_ATTR(designated_cost, 0444, P_SHOW(sysfs_emit(buf, "%d\n", int(p->designated_cost))), nullptr);
BRPORT_ATTR(state, 0444, P_SHOW(sysfs_emit(buf, "%d\n", int(p->state))), nullptr);
BRPORT_ATTR(change_ack, 0444, P_SHOW(sysfs_emit(buf, "%d\n", int(p->change_ack))), nullptr);
BRPORT_ATTR(config_pending, 0444, P_SHOW(sysfs_emit(buf, "%d\n", int(p->config_pending))), nullptr);
BRPORT_ATTR(message_age_timer, 0444, P_SHOW(show_timer(buf, &p->message_age_timer)), nullptr);
BRPORT_ATTR(forward_delay_timer, 0444, P_SHOW(show_timer(buf, &p->forward_delay_timer)), nullptr);
BRPORT_ATTR(hold_timer, 0444, P_SHOW(show_timer(buf, &p->hold_timer)), nullptr);
BRPORT_ATTR(flush, 0200, nullptr, P_SET((br_fdb_delete_port_entries(p->br, p, 0, false), 0)));
BRPORT_FLAG(hairpin_mode, BR_HAIRPIN_MODE);
BRPORT_FLAG(bpdu_guard, BR_BPDU_GUARD);
BRPORT_FLAG(root_block, BR_ROOT_BLOCK);
BRPORT_FLAG(learning, BR_LEARNING);
BRPORT_FLAG(unicast_flood, BR_FLOOD);
BRPORT_ATTR(multicast_router, 0644, P_SHOW(sysfs_emit(buf, "%d\n", int(p->multicast_router))),
            P_SET(br_mcast_port_router_set(p, val)));
BRPORT_FLAG(multicast_fast_leave, BR_MULTICAST_FAST_LEAVE);
BRPORT_FLAG(multicast_to_unicast, BR_MULTICAST_TO_UNICAST);
BRPORT_FLAG(proxyarp, BR_PROXYARP);
BRPORT_FLAG(proxyarp_wifi, BR_PROXYARP_WIFI);
BRPORT_FLAG(multicast_flood, BR_MCAST_FLOOD);
BRPORT_FLAG(broadcast_flood, BR_BCAST_FLOOD);
BRPORT_ATTR(group_fwd_mask, 0644, P_SHOW(sysfs_emit(buf, "%#x\n", unsigned(p->group_fwd_mask))),
            store_group_fwd_mask);
BRPORT_FLAG(neigh_suppress, BR_NEIGH_SUPPRESS);
BRPORT_FLAG(isolated, BR_ISOLATED);
// The backup port is written as a device name; its store is the text path below.
ssize_t show_backup_port(bridge_port* p, char* buf)
{
    const bridge_port* b = rcu_dereference(p->backup_port);
    return sysfs_emit(buf, "%s\n", b ? b->dev->name : "");
}
BRPORT_ATTR(backup_port, 0644, show_backup_port, nullptr);

brport_attr* const brport_attrs[] = {
    &brport_attr_path_cost,         &brport_attr_priority,          &brport_attr_port_id,
    &brport_attr_port_no,           &brport_attr_designated_root,   &brport_attr_designated_bridge,
    &brport_attr_designated_port,   &brport_attr_designated_cost,   &brport_attr_state,
    &brport_attr_change_ack,        &brport_attr_config_pending,    &brport_attr_message_age_timer,
    &brport_attr_forward_delay_timer, &brport_attr_hold_timer,      &brport_attr_flush,
    &brport_attr_hairpin_mode,      &brport_attr_bpdu_guard,        &brport_attr_root_block,
    &brport_attr_learning,          &brport_attr_unicast_flood,     &brport_attr_multicast_router,
    &brport_attr_multicast_fast_leave, &brport_attr_multicast_to_unicast, &brport_attr_proxyarp,
    &brport_attr_proxyarp_wifi,     &brport_attr_multicast_flood,   &brport_attr_broadcast_flood,
    &brport_attr_group_fwd_mask,    &brport_attr_neigh_suppress,    &brport_attr_isolated,
    &brport_attr_backup_port,
};

bridge_port* port_of(kobject* kobj) { return container_of(kobj, &bridge_port::kobj); }
brport_attr* brport_attr_of(sysfs_attr* a) { return container_of(a, &brport_attr::attr); }

bool writable(const brport_attr* a) { return a->flag || a->store || a == &brport_attr_backup_port; }

// The backup port by name in the port's namespace: an empty name (up to the first newline)
// clears it. Under RTNL and the bridge lock.
int store_backup_port(bridge_port* p, const char* text)
{
    char name[IFNAMSIZ_DEV];
    size_t n = strcspn(text, "\n");
    if (n >= sizeof(name))
        return -ENOENT;  // no device has a longer name
    memcpy(name, text, n);
    name[n] = 0;
    net_device* backup_dev = nullptr;
    if (n) {
        backup_dev = __dev_get_by_name(netdev_namespace(p->dev), name);
        if (!backup_dev)
            return -ENOENT;
    }
    return br_port_backup_set(p, backup_dev);
}

}  // namespace

ssize_t br_port_attr_show(kobject* kobj, sysfs_attr* attr, char* buf)
{
    brport_attr* a = brport_attr_of(attr);
    bridge_port* p = port_of(kobj);
    if (a->flag)
        return show_flag(p, buf, a->flag);
    if (!a->show)
        return -EINVAL;
    return a->show(p, buf);
}

ssize_t br_port_attr_store(kobject* kobj, sysfs_attr* attr, const char* buf, size_t count)
{
    brport_attr* a = brport_attr_of(attr);
    bridge_port* p = port_of(kobj);
    if (!ns_capable(netdev_namespace(p->dev)->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    if (!writable(a))
        return -EINVAL;
    if (!rtnl_trylock())
        return system_call_restart();
    int err;
    if (a == &brport_attr_backup_port) {
        char* text = kstrndup(buf, count, GFP_KERNEL);
        if (!text) {
            rtnl_unlock();
            return -ENOMEM;
        }
        {
            spin_lock_bh_guard g(&p->br->lock);
            err = store_backup_port(p, text);
        }
        kfree(text);
    } else {
        unsigned long val;
        err = br_sysfs_parse(buf, &val);
        if (!err) {
            spin_lock_bh_guard g(&p->br->lock);
            if (a->flag) {
                const u32 old = p->flags;
                if (val)
                    p->flags |= a->flag;
                else
                    p->flags &= ~a->flag;
                if (old != p->flags)
                    br_port_flags_changed(p, a->flag);
            } else {
                err = a->store(p, val);
            }
        }
    }
    if (!err)
        br_link_notify(RTM_NEWLINK, p->br, p);
    rtnl_unlock();
    return err ? err : ssize_t(count);
}

namespace {

const sysfs_ops brport_sysfs_ops = {
    .show = br_port_attr_show,
    .store = br_port_attr_store,
};

// The directory and its files belong to the owner of the port device's namespace.
void brport_get_ownership(kobject* kobj, kuid_t* uid, kgid_t* gid)
{
    net_ns_get_ownership(netdev_namespace(port_of(kobj)->dev), uid, gid);
}

}  // namespace

const ktype brport_ktype = {
    .release = br_port_kobj_release,
    .sysfs_ops = &brport_sysfs_ops,
    .get_ownership = brport_get_ownership,
};

int br_port_sysfs_add(bridge_port* p)
{
    br_bridge* br = p->br;
    int err = sysfs_create_link(&p->kobj, &br->dev->device.kobj, "bridge");
    if (err)
        return err;
    for (brport_attr* a : brport_attrs) {
        err = sysfs_create_file(&p->kobj, &a->attr);
        if (err)
            return err;
    }
    (void)strscpy(p->sysfs_name, p->dev->name, IFNAMSIZ_DEV);  // names always fit
    // Without "brif" (the bridge's files are not made yet) a null directory would put the
    // link at the top of sysfs, where nothing removes it.
    if (!br->ifobj)
        return 0;
    return sysfs_create_link(br->ifobj, &p->kobj, p->sysfs_name);
}

int br_port_sysfs_rename(bridge_port* p)
{
    br_bridge* br = p->br;
    if (!strncmp(p->sysfs_name, p->dev->name, IFNAMSIZ_DEV) || !br->ifobj)
        return 0;
    int err = sysfs_rename_link_ns(br->ifobj, &p->kobj, p->sysfs_name, p->dev->name, nullptr);
    if (err) {
        netdev_notice(br->dev, "unable to rename link %s to %s", p->sysfs_name, p->dev->name);
        return err;
    }
    (void)strscpy(p->sysfs_name, p->dev->name, IFNAMSIZ_DEV);  // names always fit
    return 0;
}

}  // namespace varnu
