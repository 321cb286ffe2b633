// The bridge device's sysfs files: the "bridge" group with the bridge's parameters, the
// forwarding database as fixed 16-byte records in "brforward", and the "brif" directory that
// holds one link per port.
//
// Writes need the network-administration capability in the bridge namespace's owner, take
// RTNL without waiting (a busy RTNL restarts the system call) and send a state-change
// notification for the bridge device on success.
#include "br_private.h"

#include <net/net_namespace.h>
#include <uapi/varnu/capability.h>
#include <varnu/capability.h>
#include <varnu/device.h>
#include <varnu/etherdevice.h>
#include <varnu/kobject.h>
#include <varnu/kstrtox.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/signal.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>
#include <varnu/time.h>

namespace varnu {

namespace {

// One file of the group: how it reads and how a parsed number is applied (under RTNL).
struct br_attr {
    // Embedded by value, so that the callbacks, which are handed a pointer to this member, can get
    // back to the whole br_attr with container_of.
    device_attribute dattr;
    // Null for a write-only file; reading it then gives -EINVAL.
    ssize_t (*show)(br_bridge* br, char* buf);
    // Returns 0 or a negative error. Null marks a read-only file.
    int (*set)(br_bridge* br, unsigned long val);
};

// Valid just for a device embedded in a bridge's net_device, since container_of checks nothing at
// run time.
br_bridge* bridge_of(device* d) { return br_from_dev(container_of(d, &net_device::device)); }
br_attr* br_attr_of(device_attribute* a) { return container_of(a, &br_attr::dattr); }

// Shared read entry of the BR_ATTR files. It takes neither RTNL nor the bridge lock, so a value
// may change while it is being printed.
ssize_t br_attr_show(device* d, device_attribute* a, char* buf)
{
    br_attr* ba = br_attr_of(a);
    if (!ba->show)
        return -EINVAL;
    return ba->show(bridge_of(d), buf);
}

}  // namespace

// A number as the bridge and port files take it: decimal, 0x hexadecimal or 0 octal; what
// follows the digits (the newline) is ignored; no digits is -EINVAL.
int br_sysfs_parse(const char* buf, unsigned long* val)
{
    // simple_strtoul leaves end at buf when it finds no digits, which tells bad text from a real
    // 0. Base 0 picks the base from the prefix: "0x10" gives 16, "010" gives 8 and "10" gives 10.
    char* end;
    *val = simple_strtoul(buf, &end, 0);
    return end == buf ? -EINVAL : 0;
}

// Shared write entry of the BR_ATTR files. Permission, the presence of a setter and the number are
// checked before RTNL is tried, so a write refused for one of these reasons changes nothing and
// needs no unlock.
ssize_t br_attr_store(device* d, device_attribute* a, const char* buf, size_t len)
{
    br_attr* ba = br_attr_of(a);
    br_bridge* br = bridge_of(d);
    if (!ns_capable(netdev_namespace(br->dev)->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    if (!ba->set)
        return -EINVAL;
    unsigned long val;
    int err = br_sysfs_parse(buf, &val);
    if (err)
        return err;
    // Waiting here could deadlock: a thread removing this file under RTNL waits for running writes
    // to finish, while this write would wait for RTNL.
    if (!rtnl_trylock())
        return system_call_restart();
    err = ba->set(br, val);
    // Sent while RTNL is still held, so the notification goes out before another RTNL holder can
    // change the bridge again.
    if (!err)
        netdev_state_change(br->dev);
    rtnl_unlock();
    // Success reports the whole buffer as consumed, including the text after the digits that the
    // parser ignored; a shorter count would make the writer send the rest as a new write.
    return err ? err : ssize_t(len);
}

namespace {

// Converts from jiffies to the clock ticks of user space. With 1000 jiffies and 100 clock ticks a
// second, a stored 2000 reads as 200.
ssize_t show_clock(char* buf, unsigned long ticks) { return sysfs_emit(buf, "%lu\n", jiffies_to_clock_t(ticks)); }
ssize_t show_timer(char* buf, const wheel_timer* t) { return sysfs_emit(buf, "%ld\n", long(br_timer_remaining(t))); }
// The format must take exactly one int, which is 0 or 1; "%d" and "%u" therefore print the same
// text.
ssize_t show_opt(br_bridge* br, char* buf, br_option opt, const char* fmt)
{
    return sysfs_emit(buf, fmt, br_opt_get(br, opt) ? 1 : 0);
}
// Any nonzero number turns the option on, so writing 5 reads back as 1. It cannot fail.
int set_opt(br_bridge* br, br_option opt, unsigned long val)
{
    br_option_set(br, opt, val != 0);
    return 0;
}
// A value with any restricted bit set is refused as a whole, and the old mask stays, rather than
// the bit being dropped silently.
int set_group_fwd_mask(br_bridge* br, unsigned long val)
{
    if (val & BR_GROUPFWD_RESTRICTED)
        return -EINVAL;
    br->group_fwd_mask = u16(val);
    return 0;
}

// The name serves both as the file name and as the end of the variable name, so the two cannot
// drift apart. Defining a file here does not create it: it must also be listed in bridge_attrs.
#define BR_ATTR(name, mode, show_fn, set_fn) br_attr br_attr_##name = {{{#name, mode}, br_attr_show, br_attr_store}, show_fn, set_fn}
// The expression becomes the body of a lambda without captures, which converts to the plain
// function pointer in br_attr. It can use just the parameters, by the names br and buf.
#define BR_SHOW(expr) [](br_bridge* br, char* buf) -> ssize_t { return expr; }
// An expression of the form (action, 0) uses the comma operator to report success after an action
// without a result. It needs its own parentheses, or the preprocessor would take the comma as a
// separator of arguments.
#define BR_SET(expr) [](br_bridge* br, unsigned long val) -> int { return expr; }
#define BR_STORE_FIELD(field, type) BR_SET((br->field = type(val), 0))
// The inverse of show_clock: the number written is in clock ticks and the field holds jiffies.
#define BR_STORE_TICKS(field) BR_SET((br->field = clock_t_to_jiffies(val), 0))

// For this file and the next three the read converts to clock ticks, but the write hands the
// number over unconverted, so the setter receives clock ticks and its error becomes the result of
// the write.
BR_ATTR(forward_delay, 0644, BR_SHOW(show_clock(buf, br->forward_delay)), BR_SET(br_stp_forward_delay_set(br, val)));
BR_ATTR(hello_time, 0644, BR_SHOW(show_clock(buf, br->hello_time)), BR_SET(br_stp_hello_time_set(br, val)));
BR_ATTR(max_age, 0644, BR_SHOW(show_clock(buf, br->max_age)), BR_SET(br_stp_max_age_set(br, val)));
BR_ATTR(ageing_time, 0644, BR_SHOW(show_clock(buf, br->ageing_time)), BR_SET(br_ageing_time_set(br, val)));
BR_ATTR(stp_state, 0644, BR_SHOW(sysfs_emit(buf, "%d\n", int(br->stp_state))), BR_SET(br_stp_mode_set(br, val)));
// The "#" flag adds 0x to nonzero values, while an empty mask prints as plain 0.
BR_ATTR(group_fwd_mask, 0644, BR_SHOW(sysfs_emit(buf, "%#x\n", unsigned(br->group_fwd_mask))),
        set_group_fwd_mask);
BR_ATTR(disable_eap_hack, 0644, BR_SHOW(sysfs_emit(buf, "%u\n", unsigned(br->disable_eap_hack))),
        BR_SET((br->disable_eap_hack = val ? 1 : 0, 0)));
// The two priority bytes are joined with the high byte first: 0x80 and 0x00 read as 32768.
BR_ATTR(priority, 0644, BR_SHOW(sysfs_emit(buf, "%d\n", (br->bridge_id.prio[0] << 8) | br->bridge_id.prio[1])),
        BR_SET((br_stp_bridge_priority_set(br, u16(val)), 0)));
BR_ATTR(bridge_id, 0444, BR_SHOW(br_bridge_id_format(buf, &br->bridge_id)), nullptr);
BR_ATTR(root_id, 0444, BR_SHOW(br_bridge_id_format(buf, &br->root_id)), nullptr);
BR_ATTR(root_path_cost, 0444, BR_SHOW(sysfs_emit(buf, "%d\n", int(br->root_path_cost))), nullptr);
BR_ATTR(root_port, 0444, BR_SHOW(sysfs_emit(buf, "%d\n", int(br->root_port))), nullptr);
BR_ATTR(topology_change, 0444, BR_SHOW(sysfs_emit(buf, "%d\n", int(br->topology_change))), nullptr);
BR_ATTR(topology_change_detected, 0444, BR_SHOW(sysfs_emit(buf, "%d\n", int(br->topology_change_detected))),
        nullptr);
BR_ATTR(hello_timer, 0444, BR_SHOW(show_timer(buf, &br->hello_timer)), nullptr);
BR_ATTR(tcn_timer, 0444, BR_SHOW(show_timer(buf, &br->tcn_timer)), nullptr);
BR_ATTR(topology_change_timer, 0444, BR_SHOW(show_timer(buf, &br->topology_change_timer)), nullptr);
// The countdown comes from the timer inside the delayed work item, so it reads 0 while that timer
// is not pending.
BR_ATTR(gc_timer, 0444, BR_SHOW(show_timer(buf, &br->gc_work.timer)), nullptr);
// The number itself is not used, so writing 0 flushes as well as 1 does; text without digits is
// still refused by the parser.
BR_ATTR(flush, 0200, nullptr, BR_SET((br_fdb_flush_dynamic(br), 0)));
BR_ATTR(no_linklocal_learn, 0644, BR_SHOW(sysfs_emit(buf, "%d\n", br_boolopt_read(br, BR_BOOLOPT_NO_LL_LEARN) ? 1 : 0)),
        BR_SET(br_boolopt_write(br, BR_BOOLOPT_NO_LL_LEARN, val != 0, nullptr)));
BR_ATTR(multicast_router, 0644, BR_SHOW(sysfs_emit(buf, "%d\n", int(br->multicast_router))),
        BR_SET(br_mcast_router_set(br, val)));
BR_ATTR(multicast_snooping, 0644, BR_SHOW(show_opt(br, buf, BROPT_MULTICAST_SNOOPING, "%d\n")),
        BR_SET(br_mcast_snooping_set(br, val)));
BR_ATTR(multicast_querier, 0644, BR_SHOW(show_opt(br, buf, BROPT_MULTICAST_QUERIER, "%d\n")),
        BR_SET(br_mcast_querier_set(br, val)));
BR_ATTR(multicast_query_use_ifaddr, 0644, BR_SHOW(show_opt(br, buf, BROPT_MULTICAST_QUERY_USE_IFADDR, "%d\n")),
        BR_SET(set_opt(br, BROPT_MULTICAST_QUERY_USE_IFADDR, val)));
// The value is fixed at 16. A write calls the warning and succeeds without storing anything, so
// scripts that still set it do not fail.
BR_ATTR(hash_elasticity, 0644, BR_SHOW(sysfs_emit(buf, "%u\n", 16u)), BR_SET((br_hash_elasticity_warn(br), 0)));
BR_ATTR(hash_max, 0644, BR_SHOW(sysfs_emit(buf, "%u\n", br->hash_max)), BR_STORE_FIELD(hash_max, u32));
BR_ATTR(multicast_last_member_count, 0644, BR_SHOW(sysfs_emit(buf, "%u\n", br->multicast_last_member_count)),
        BR_STORE_FIELD(multicast_last_member_count, u32));
BR_ATTR(multicast_startup_query_count, 0644, BR_SHOW(sysfs_emit(buf, "%u\n", br->multicast_startup_query_count)),
        BR_STORE_FIELD(multicast_startup_query_count, u32));
BR_ATTR(multicast_last_member_interval, 0644, BR_SHOW(show_clock(buf, br->multicast_last_member_interval)),
        BR_STORE_TICKS(multicast_last_member_interval));
BR_ATTR(multicast_membership_interval, 0644, BR_SHOW(show_clock(buf, br->multicast_membership_interval)),
        BR_STORE_TICKS(multicast_membership_interval));
BR_ATTR(multicast_querier_interval, 0644, BR_SHOW(show_clock(buf, br->multicast_querier_interval)),
        BR_STORE_TICKS(multicast_querier_interval));
BR_ATTR(multicast_query_interval, 0644, BR_SHOW(show_clock(buf, br->multicast_query_interval)),
        BR_STORE_TICKS(multicast_query_interval));
BR_ATTR(multicast_query_response_interval, 0644, BR_SHOW(show_clock(buf, br->multicast_query_response_interval)),
        BR_STORE_TICKS(multicast_query_response_interval));
BR_ATTR(multicast_startup_query_interval, 0644, BR_SHOW(show_clock(buf, br->multicast_startup_query_interval)),
        BR_STORE_TICKS(multicast_startup_query_interval));
BR_ATTR(multicast_stats_enabled, 0644, BR_SHOW(show_opt(br, buf, BROPT_MULTICAST_STATS_ENABLED, "%d\n")),
        BR_SET(set_opt(br, BROPT_MULTICAST_STATS_ENABLED, val)));
BR_ATTR(multicast_igmp_version, 0644, BR_SHOW(sysfs_emit(buf, "%u\n", unsigned(br->multicast_igmp_version))),
        BR_SET(br_mcast_igmp_version_set(br, val)));
BR_ATTR(multicast_mld_version, 0644, BR_SHOW(sysfs_emit(buf, "%u\n", unsigned(br->multicast_mld_version))),
        BR_SET(br_mcast_mld_version_set(br, val)));
BR_ATTR(nf_call_iptables, 0644, BR_SHOW(show_opt(br, buf, BROPT_NF_CALL_IPTABLES, "%u\n")),
        BR_SET(set_opt(br, BROPT_NF_CALL_IPTABLES, val)));
BR_ATTR(nf_call_ip6tables, 0644, BR_SHOW(show_opt(br, buf, BROPT_NF_CALL_IP6TABLES, "%u\n")),
        BR_SET(set_opt(br, BROPT_NF_CALL_IP6TABLES, val)));
BR_ATTR(nf_call_arptables, 0644, BR_SHOW(show_opt(br, buf, BROPT_NF_CALL_ARPTABLES, "%u\n")),
        BR_SET(set_opt(br, BROPT_NF_CALL_ARPTABLES, val)));
BR_ATTR(vlan_filtering, 0644, BR_SHOW(show_opt(br, buf, BROPT_VLAN_FILTERING, "%d\n")),
        BR_SET(br_vlan_filtering_set(br, val)));
// The width of 6 includes the 0x prefix, leaving four zero-padded hex digits, such as 0x8100.
BR_ATTR(vlan_protocol, 0644, BR_SHOW(sysfs_emit(buf, "%#06x\n", unsigned(br->vlan_protocol))),
        BR_SET(br_vlan_protocol_set(br, u16(val))));
BR_ATTR(default_pvid, 0644, BR_SHOW(sysfs_emit(buf, "%d\n", int(br->default_pvid))),
        BR_SET(br_vlan_default_pvid_store(br, val)));
BR_ATTR(vlan_stats_enabled, 0644, BR_SHOW(show_opt(br, buf, BROPT_VLAN_STATS_ENABLED, "%u\n")),
        BR_SET(br_vlan_counters_set(br, val)));
BR_ATTR(vlan_stats_per_port, 0644, BR_SHOW(show_opt(br, buf, BROPT_VLAN_STATS_PER_PORT, "%u\n")),
        BR_SET(br_vlan_counters_per_port_set(br, val)));

// The group address has a write path of its own: a MAC address, not a number.
ssize_t group_addr_show(device* d, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%pM\n", bridge_of(d)->group_addr);
}

}  // namespace

// Follows the same order of checks as br_attr_store, with a MAC address in place of the number.
ssize_t br_group_addr_store(device* d, device_attribute*, const char* buf, size_t len)
{
    br_bridge* br = bridge_of(d);
    if (!ns_capable(netdev_namespace(br->dev)->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    // The address is parsed into a local copy, so malformed text leaves the bridge's group address
    // untouched.
    u8 addr[ETH_ADDR_LEN];
    if (!mac_pton(buf, addr))
        return -EINVAL;
    if (!rtnl_trylock())
        return system_call_restart();
    int err = br_group_addr_set(br, addr);
    if (!err)
        netdev_state_change(br->dev);
    rtnl_unlock();
    return err ? err : ssize_t(len);
}

namespace {

// A plain device_attribute with no br_attr around it. It must keep its own callbacks, because
// br_attr_show and br_attr_store would use container_of to reach a structure that does not exist
// here.
device_attribute dev_attr_group_addr = {{"group_addr", 0644}, group_addr_show, br_group_addr_store};

// The list that decides which files exist in the group. The null at the end stops the walk over it
// and must stay last.
sysfs_attr* bridge_attrs[] = {
    &br_attr_forward_delay.dattr.attr,
    &br_attr_hello_time.dattr.attr,
    &br_attr_max_age.dattr.attr,
    &br_attr_ageing_time.dattr.attr,
    &br_attr_stp_state.dattr.attr,
    &br_attr_group_fwd_mask.dattr.attr,
    &br_attr_disable_eap_hack.dattr.attr,
    &br_attr_priority.dattr.attr,
    &br_attr_bridge_id.dattr.attr,
    &br_attr_root_id.dattr.attr,
    &br_attr_root_path_cost.dattr.attr,
    &br_attr_root_port.dattr.attr,
    &br_attr_topology_change.dattr.attr,
    &br_attr_topology_change_detected.dattr.attr,
    &br_attr_hello_timer.dattr.attr,
    &br_attr_tcn_timer.dattr.attr,
    &br_attr_topology_change_timer.dattr.attr,
    &br_attr_gc_timer.dattr.attr,
    &dev_attr_group_addr.attr,
    &br_attr_flush.dattr.attr,
    &br_attr_no_linklocal_learn.dattr.attr,
    &br_attr_multicast_router.dattr.attr,
    &br_attr_multicast_snooping.dattr.attr,
    &br_attr_multicast_querier.dattr.attr,
    &br_attr_multicast_query_use_ifaddr.dattr.attr,
    &br_attr_hash_elasticity.dattr.attr,
    &br_attr_hash_max.dattr.attr,
    &br_attr_multicast_last_member_count.dattr.attr,
    &br_attr_multicast_startup_query_count.dattr.attr,
    &br_attr_multicast_last_member_interval.dattr.attr,
    &br_attr_multicast_membership_interval.dattr.attr,
    &br_attr_multicast_querier_interval.dattr.attr,
    &br_attr_multicast_query_interval.dattr.attr,
    &br_attr_multicast_query_response_interval.dattr.attr,
    &br_attr_multicast_startup_query_interval.dattr.attr,
    &br_attr_multicast_stats_enabled.dattr.attr,
    &br_attr_multicast_igmp_version.dattr.attr,
    &br_attr_multicast_mld_version.dattr.attr,
    &br_attr_nf_call_iptables.dattr.attr,
    &br_attr_nf_call_ip6tables.dattr.attr,
    &br_attr_nf_call_arptables.dattr.attr,
    &br_attr_vlan_filtering.dattr.attr,
    &br_attr_vlan_protocol.dattr.attr,
    &br_attr_default_pvid.dattr.attr,
    &br_attr_vlan_stats_enabled.dattr.attr,
    &br_attr_vlan_stats_per_port.dattr.attr,
    nullptr,
};

// Because the group has a name, its files go into a subdirectory "bridge" and not directly into
// the device's directory.
const sysfs_attr_group bridge_group = {
    .name = "bridge",
    .attrs = bridge_attrs,
};

// The file hangs on the device's kobject, so two container_of steps lead from there through the
// device to the net_device.
ssize_t brforward_read(filp*, kobject* kobj, sysfs_bin_attr*, char* buf, s64 off, size_t count)
{
    device* d = container_of(kobj, &device::kobj);
    return br_fdb_user_read(container_of(d, &net_device::device), buf, off, count);
}

sysfs_bin_attr bridge_forward = {
    .attribute = {"brforward", 0444},
    .read = brforward_read,
};

}  // namespace

// Turns byte positions into record numbers and back. With 16-byte records, an offset of 32 and a
// count of 100 skip 2 records and ask for at most 6; if 6 are filled, 96 is returned.
long br_fdb_user_read(net_device* brdev, char* buf, long long off, size_t count)
{
    constexpr long long rec = sizeof(br_fdb_user_entry);
    // An offset inside a record is refused, since the fill function can start just at a whole
    // record.
    if (off % rec != 0)
        return -EINVAL;
    int n = br_fdb_fill_user_buf(br_from_dev(brdev), buf, count / rec, static_cast<unsigned long>(off / rec));
    // Zero passes through as end of file and a negative value as the error; a positive count of
    // records becomes bytes.
    return n > 0 ? long(n) * long(rec) : n;
}

// Gives other files access to the group, which is itself private to this one.
const sysfs_attr_group* br_sysfs_group() { return &bridge_group; }

// Makes the parameter group, then the forwarding file, then "brif". A failure removes what was
// already made, in reverse order, so the caller finds either everything or nothing.
int br_sysfs_addbr(net_device* brdev)
{
    kobject* brobj = &brdev->device.kobj;
    br_bridge* br = br_from_dev(brdev);
    int err = sysfs_create_group(brobj, &bridge_group);
    if (err) {
        pr_info("%s: can't create group %s/%s\n", "br_sysfs_addbr", brdev->name, bridge_group.name);
        return err;
    }
    err = sysfs_create_bin_file(brobj, &bridge_forward);
    if (err) {
        pr_info("%s: can't create attribute file %s/%s\n", "br_sysfs_addbr", brdev->name,
                bridge_forward.attribute.name);
        sysfs_remove_group(brobj, &bridge_group);
        return err;
    }
    // Set last, a non-null ifobj also marks that all the files exist. br_sysfs_bridge_remove
    // relies on this, and the port code checks it before it touches links in "brif".
    br->ifobj = kobject_create_and_add("brif", brobj);
    if (!br->ifobj) {
        pr_info("%s: can't add kobject (directory) %s/%s\n", "br_sysfs_addbr", brdev->name, "brif");
        sysfs_remove_bin_file(brobj, &bridge_forward);
        sysfs_remove_group(brobj, &bridge_group);
        return -ENOMEM;
    }
    return 0;
}

// May be called after a failed br_sysfs_addbr or a second time: ifobj is null in both cases and
// nothing is removed twice.
void br_sysfs_bridge_remove(net_device* brdev)
{
    kobject* brobj = &brdev->device.kobj;
    br_bridge* br = br_from_dev(brdev);
    if (!br->ifobj)
        return;  // the files were never made
    // Drops the reference taken by kobject_create_and_add; the directory goes away with the last
    // one.
    kobject_put(br->ifobj);
    // Cleared so that later port calls skip the "brif" links instead of using a released
    // directory.
    br->ifobj = nullptr;
    sysfs_remove_bin_file(brobj, &bridge_forward);
    sysfs_remove_group(brobj, &bridge_group);
}

}  // namespace varnu
