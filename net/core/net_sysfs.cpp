// /sys/class/net: every registered device as a device of the namespace-aware class "net",
// with its attribute files, a "statistics" directory and a "queues" directory holding one
// object per transmit queue. Writes and driver queries that need RTNL only try to take it
// and restart the system call when it is busy, so a sysfs access never waits for RTNL while
// an unregistration (which holds it) waits for the files to go.
#include <net/sock.h>
#include <net/net_namespace.h>
#include <uapi/varnu/capability.h>
#include <varnu/capability.h>
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/jiffies.h>
#include <varnu/kobject.h>
#include <varnu/kstrtox.h>
#include <varnu/napi.h>
#include <varnu/netdev_path.h>
#include <varnu/ethtool.h>
#include <varnu/netdevice.h>
#include <varnu/nsproxy.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>
#include <varnu/user_namespace.h>

#include <net/sch_generic.h>

namespace varnu {

// The object of one transmit queue ("queues/tx-N").
struct tx_queue_kobject {
    // Embedded, so that callbacks handed only the kobject can get back to this record. The record
    // is freed by the kobject's release, not by whoever drops a reference.
    kobject kobj;
    // Points into the device's own queue array and is not owned; the device reference taken when
    // the object is added keeps it valid.
    netdev_tx_queue* queue;
};

namespace {

net_device* to_net_dev(device* d) { return container_of(d, &net_device::device); }
// Relies on the numeric order of the registration states: everything up to registered counts as
// alive, every later state does not.
bool dev_isalive(const net_device* dev) { return dev->reg_state <= DEV_REG_REGISTERED; }

// The busy case of every RTNL-taking access: the system call starts again.
ssize_t restart_syscall_now() { return system_call_restart(); }

using shower = ssize_t (*)(const net_device* dev, char* buf);

// Common path of the simple read-only values. The state is tested without a lock, and a device
// past registration gives -EINVAL.
ssize_t netdev_show(device* d, char* buf, shower format)
{
    const net_device* dev = to_net_dev(d);
    if (!dev_isalive(dev))
        return -EINVAL;
    return format(dev, buf);
}

// Parses the value, takes RTNL without sleeping and calls the setter on a live device.
ssize_t netdev_store(device* d, const char* buf, size_t len, int (*set)(net_device*, unsigned long))
{
    net_device* dev = to_net_dev(d);
    // The right is asked for in the user namespace that owns the device's network namespace, so an
    // administrator of that namespace is enough. It is tested before the value is even parsed.
    if (!ns_capable(netdev_namespace(dev)->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    unsigned long new_value;
    // Base 0 lets the text choose its base: "16" and "0x10" both give 16.
    int ret = _kstrtoul(buf, 0, &new_value);
    if (ret)
        return ret;
    // Nothing has been changed yet, so the restarted call can simply run all the steps again.
    if (!rtnl_trylock())
        return restart_syscall_now();
    // Tested only now, because an unregistration may have gone through before RTNL was obtained.
    if (dev_isalive(dev)) {
        ret = set(dev, new_value);
        // A write reports the bytes it consumed, so a setter's 0 is turned into the full length;
        // an error code goes back as it is.
        if (ret == 0)
            ret = int(len);
    }
    rtnl_unlock();
    return ret;
}

// Builds the show function of one field. The lambda captures nothing, which is what lets it be
// passed as a plain function pointer.
#define NETDEV_SHOW(field, fmt)                                                             \
    ssize_t field##_show(device* d, device_attribute*, char* buf)                           \
    {                                                                                       \
        return netdev_show(d, buf, [](const net_device* dev, char* b) -> ssize_t {          \
            return sysfs_emit(b, fmt, dev->field);                                          \
        });                                                                                 \
    }
// The file takes its name from the macro argument, and the matching _show function, and for the
// writable form the _store function, must already be declared.
#define NETDEV_RO(field) device_attribute dev_attr_##field = {{#field, 0444}, field##_show, nullptr}
#define NETDEV_RW(field) device_attribute dev_attr_##field = {{#field, 0644}, field##_show, field##_store}

NETDEV_SHOW(group, "%d\n")
ssize_t netdev_group_show(device* d, device_attribute* a, char* buf) { return group_show(d, a, buf); }
// Has nothing to refuse, so a parsed value always succeeds on a live device.
int change_group(net_device* dev, unsigned long v)
{
    dev_set_group(dev, int(v));
    return 0;
}
ssize_t netdev_group_store(device* d, device_attribute*, const char* buf, size_t len)
{
    return netdev_store(d, buf, len, change_group);
}
// Written out by hand, because the file name differs from the field name that the macros would use
// for both.
device_attribute dev_attr_netdev_group = {{"netdev_group", 0644}, netdev_group_show, netdev_group_store};

NETDEV_SHOW(type, "%d\n")
NETDEV_RO(type);
ssize_t dev_id_show(device* d, device_attribute*, char* buf)
{
    // No device of this system sets a device id.
    return netdev_show(d, buf, [](const net_device*, char* b) -> ssize_t { return sysfs_emit(b, "%#x\n", 0u); });
}
NETDEV_RO(dev_id);
ssize_t dev_port_show(device* d, device_attribute*, char* buf)
{
    return netdev_show(d, buf, [](const net_device*, char* b) -> ssize_t { return sysfs_emit(b, "%d\n", 0); });
}
NETDEV_RO(dev_port);
ssize_t iflink_show(device* d, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", dev_get_iflink(to_net_dev(d)));
}
NETDEV_RO(iflink);
NETDEV_SHOW(ifindex, "%d\n")
NETDEV_RO(ifindex);
ssize_t name_assign_type_show(device* d, device_attribute*, char* buf)
{
    return netdev_show(d, buf, [](const net_device* dev, char* b) -> ssize_t {
        // An unknown origin is reported as an error and not as a number.
        if (dev->name_assign_type == NAME_ASSIGN_UNKNOWN)
            return -EINVAL;
        return sysfs_emit(b, "%d\n", dev->name_assign_type);
    });
}
NETDEV_RO(name_assign_type);
NETDEV_SHOW(addr_assign_type, "%d\n")
NETDEV_RO(addr_assign_type);
NETDEV_SHOW(addr_len, "%d\n")
NETDEV_RO(addr_len);
NETDEV_SHOW(link_mode, "%d\n")
NETDEV_RO(link_mode);

ssize_t address_show(device* d, device_attribute*, char* buf)
{
    net_device* dev = to_net_dev(d);
    ssize_t ret = -EINVAL;
    // The alive test and the formatting of the address share one hold of the lock, so the state
    // cannot change between them through code that takes it.
    spin_lock_bh(&dev_base_lock);
    if (dev_isalive(dev))
        ret = sysfs_format_mac(buf, dev->dev_addr, dev->addr_len);
    spin_unlock_bh(&dev_base_lock);
    return ret;
}
NETDEV_RO(address);
ssize_t broadcast_show(device* d, device_attribute*, char* buf)
{
    net_device* dev = to_net_dev(d);
    if (!dev_isalive(dev))
        return -EINVAL;
    // The length is the device's own addr_len, which serves both this address and the hardware
    // address.
    return sysfs_format_mac(buf, dev->broadcast, dev->addr_len);
}
NETDEV_RO(broadcast);

// The link settings of a running device whose driver reports them, under RTNL: 0, -EINVAL
// (none to report) or the restart of a busy RTNL.
ssize_t link_settings_of(net_device* dev, ethtool_link_settings_record* ls)
{
    // Tested before RTNL is tried, so a device that has nothing to report never causes a restart.
    if (!dev->ethtool_ops || !dev->ethtool_ops->query_link_settings)
        return -EINVAL;
    if (!rtnl_trylock())
        return restart_syscall_now();
    ssize_t ret = -EINVAL;
    // The driver is asked only when the device is started and present. The record is filled only
    // if 0 is returned, so callers must not read it otherwise.
    if (netdev_started(dev) && netdev_present(dev) && !__ethtool_get_link_ksettings(dev, ls))
        ret = 0;
    rtnl_unlock();
    return ret;
}

ssize_t speed_show(device* d, device_attribute*, char* buf)
{
    ethtool_link_settings_record ls;
    ssize_t ret = link_settings_of(to_net_dev(d), &ls);
    // The cast to int makes a 32-bit speed with all bits set print as -1.
    return ret ? ret : sysfs_emit(buf, "%d\n", int(ls.base.speed));
}

ssize_t duplex_show(device* d, device_attribute*, char* buf)
{
    ethtool_link_settings_record ls;
    ssize_t ret = link_settings_of(to_net_dev(d), &ls);
    if (ret)
        return ret;
    // Only 0 and 1 have names here; every other value the driver gives reads as "unknown".
    const char* text = ls.base.duplex == 0 ? "half" : ls.base.duplex == 1 ? "full" : "unknown";
    return sysfs_emit(buf, "%s\n", text);
}
device_attribute dev_attr_speed = {{"speed", 0444}, speed_show, nullptr};
device_attribute dev_attr_duplex = {{"duplex", 0444}, duplex_show, nullptr};

ssize_t dormant_show(device* d, device_attribute*, char* buf)
{
    net_device* dev = to_net_dev(d);
    // A device that is not started gives an error here, not 0.
    if (!netdev_started(dev))
        return -EINVAL;
    return sysfs_emit(buf, "%d\n", netdev_is_dormant(dev) ? 1 : 0);
}
NETDEV_RO(dormant);

// Indexed directly by the operational state, so the order of the names must follow the state
// values.
const char* const operstates[] = {"unknown", "notpresent", "down", "lowerlayerdown", "testing", "dormant", "up"};

ssize_t operstate_show(device* d, device_attribute*, char* buf)
{
    const net_device* dev = to_net_dev(d);
    spin_lock_bh(&dev_base_lock);
    unsigned char operstate = dev->operstate;
    // A stopped device reads as "down" whatever state was last recorded; only the local copy is
    // changed.
    if (!netdev_started(dev))
        operstate = OPER_DOWN;
    spin_unlock_bh(&dev_base_lock);
    // Guards the table: with seven names, states 0 to 6 print and 7 or more give -EINVAL.
    if (operstate >= ARRAY_SIZE(operstates))
        return -EINVAL;
    return sysfs_emit(buf, "%s\n", operstates[operstate]);
}
NETDEV_RO(operstate);

ssize_t carrier_changes_show(device* d, device_attribute*, char* buf)
{
    net_device* dev = to_net_dev(d);
    // The total is the sum of the two separate counters, so 3 ups and 2 downs read as 5. They are
    // read one after the other, not as one snapshot.
    return sysfs_emit(buf, "%d\n", atomic_read(&dev->carrier_up_count) + atomic_read(&dev->carrier_down_count));
}
NETDEV_RO(carrier_changes);

ssize_t ifalias_show(device* d, device_attribute*, char* buf)
{
    char alias[IFALIASZ_DEV];
    int len = dev_read_alias(to_net_dev(d), alias, sizeof(alias));
    // No alias, or a failure to read one, shows as an empty file and not as an error.
    if (len <= 0)
        return 0;
    return sysfs_emit(buf, "%s\n", alias);
}
ssize_t ifalias_store(device* d, device_attribute*, const char* buf, size_t len)
{
    net_device* dev = to_net_dev(d);
    if (!ns_capable(netdev_namespace(dev)->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    // The newline that a shell's echo adds is not part of the alias, but the write must still
    // report it as consumed: "uplink" with a newline sets 6 bytes and returns 7.
    size_t count = len;
    if (len > 0 && buf[len - 1] == '\n')
        --count;
    if (!rtnl_trylock())
        return restart_syscall_now();
    ssize_t ret = ssize_t(len);
    if (dev_isalive(dev)) {
        // The text is passed with its length, since after the trimming it need not end at a null
        // byte.
        int err = dev_set_alias(dev, buf, count);
        if (err < 0)
            ret = err;
        else
            netdev_state_change(dev);
    }
    rtnl_unlock();
    return ret;
}
NETDEV_RW(ifalias);

ssize_t carrier_show(device* d, device_attribute*, char* buf)
{
    net_device* dev = to_net_dev(d);
    // The carrier has a meaning only on a started device, so a stopped one gives -EINVAL.
    if (!netdev_started(dev))
        return -EINVAL;
    return sysfs_emit(buf, "%d\n", netdev_has_carrier(dev) ? 1 : 0);
}
int change_carrier(net_device* dev, unsigned long v)
{
    // Runs under RTNL, called by netdev_store, so the device cannot be stopped between this test
    // and the change.
    if (!netdev_started(dev))
        return -EINVAL;
    return dev_change_carrier(dev, v != 0);
}
ssize_t carrier_store(device* d, device_attribute*, const char* buf, size_t len)
{
    // A driver without the operation is turned away first, before the checks of rights and value.
    if (!to_net_dev(d)->ops->change_carrier)
        return -EOPNOTSUPP;
    return netdev_store(d, buf, len, change_carrier);
}
NETDEV_RW(carrier);

NETDEV_SHOW(mtu, "%d\n")
int change_mtu(net_device* dev, unsigned long v) { return dev_set_mtu(dev, int(v)); }
// Goes through dev_set_mtu and not straight to the field, so its refusal reaches the writer as the
// error of the write.
ssize_t mtu_store(device* d, device_attribute*, const char* buf, size_t len)
{
    return netdev_store(d, buf, len, change_mtu);
}
NETDEV_RW(mtu);

// Shown in hexadecimal with its prefix; the text read can be written back, because the store
// parses with base 0.
NETDEV_SHOW(flags, "%#x\n")
int change_flags(net_device* dev, unsigned long v) { return dev_change_flags(dev, u32(v), nullptr); }
ssize_t flags_store(device* d, device_attribute*, const char* buf, size_t len)
{
    return netdev_store(d, buf, len, change_flags);
}
NETDEV_RW(flags);

NETDEV_SHOW(tx_queue_len, "%d\n")
int change_tx_queue_len(net_device* dev, unsigned long v) { return dev_set_tx_queue_len(dev, v); }
ssize_t tx_queue_len_store(device* d, device_attribute*, const char* buf, size_t len)
{
    // Stricter than the test in netdev_store: the right must be held in the initial user
    // namespace, so an administrator of only the device's own namespace gets -EPERM.
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    return netdev_store(d, buf, len, change_tx_queue_len);
}
NETDEV_RW(tx_queue_len);

ssize_t gro_flush_timeout_show(device* d, device_attribute*, char* buf)
{
    // Written with its own lambda because the field is widened to match the format.
    return netdev_show(d, buf, [](const net_device* dev, char* b) -> ssize_t {
        return sysfs_emit(b, "%lu\n", static_cast<unsigned long>(dev->gro_flush_timeout));
    });
}
int change_gro_flush_timeout(net_device* dev, unsigned long v)
{
    // Stored in one access, so code that reads the field without RTNL does not see a half-written
    // value.
    WRITE_ONCE(dev->gro_flush_timeout, u32(v));
    return 0;
}
ssize_t gro_flush_timeout_store(device* d, device_attribute*, const char* buf, size_t len)
{
    // As for the queue length, a right held only in the device's own user namespace is not enough.
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    return netdev_store(d, buf, len, change_gro_flush_timeout);
}
NETDEV_RW(gro_flush_timeout);

// A port or switch identity, shown as plain hexadecimal; `has_op`: the driver has the
// identity's operation or a devlink port.
ssize_t show_phys_id(device* d, char* buf, bool has_op, int (*get)(net_device*, netdev_phys_item_id*))
{
    net_device* dev = to_net_dev(d);
    // Answered without RTNL, so that reading every file of a device with no such identity does not
    // have to compete for it.
    if (!has_op)
        return -EOPNOTSUPP;
    if (!rtnl_trylock())
        return restart_syscall_now();
    ssize_t ret = -EINVAL;
    if (dev_isalive(dev)) {
        // Cleared first, so the length is 0 and the line empty if the getter succeeds without
        // filling it in.
        netdev_phys_item_id ppid{};
        ret = get(dev, &ppid);
        if (!ret) {
            int at = 0;
            // The loop is bounded by the buffer as well as by the stated length. Identity bytes 0a
            // and 1b print as "0a1b", and with the newline the result is 5.
            for (unsigned i = 0; i < ppid.id_len && i < sizeof(ppid.id); i++)
                at += sysfs_emit_at(buf, at, "%02x", ppid.id[i]);
            at += sysfs_emit_at(buf, at, "\n");
            ret = at;
        }
    }
    rtnl_unlock();
    return ret;
}
ssize_t phys_port_id_show(device* d, device_attribute*, char* buf)
{
    // The operation pointer itself serves as the flag; null becomes false.
    return show_phys_id(d, buf, to_net_dev(d)->ops->get_phys_port_id, dev_get_phys_port_id);
}
NETDEV_RO(phys_port_id);
ssize_t phys_switch_id_show(device* d, device_attribute*, char* buf)
{
    const netdev_driver_ops* ops = to_net_dev(d)->ops;
    // Either source is enough, since the identity may come from the driver's own operation or from
    // its devlink port.
    return show_phys_id(d, buf, ops->get_port_parent_id || ops->get_devlink_port,
                        [](net_device* dev, netdev_phys_item_id* id) { return dev_get_port_parent_id(dev, id, false); });
}
NETDEV_RO(phys_switch_id);
ssize_t phys_port_name_show(device* d, device_attribute*, char* buf)
{
    net_device* dev = to_net_dev(d);
    // Refused only if both possible sources of a name are absent; the test needs no RTNL.
    if (!dev->ops->get_phys_port_name && !dev->ops->get_devlink_port)
        return -EOPNOTSUPP;
    if (!rtnl_trylock())
        return restart_syscall_now();
    ssize_t ret = -EINVAL;
    if (dev_isalive(dev)) {
        char name[IFNAMSIZ_DEV];
        // The name goes to a local buffer first, so on failure the error code is returned and
        // nothing reaches the reader.
        ret = dev_get_phys_port_name(dev, name, sizeof(name));
        if (!ret)
            ret = sysfs_emit(buf, "%s\n", name);
    }
    rtnl_unlock();
    return ret;
}
NETDEV_RO(phys_port_name);

ssize_t proto_down_show(device* d, device_attribute*, char* buf)
{
    return netdev_show(d, buf, [](const net_device* dev, char* b) -> ssize_t {
        return sysfs_emit(b, "%d\n", dev->proto_down ? 1 : 0);
    });
}
// Any nonzero number means on, so writing 2 has the same effect as writing 1.
int change_proto_down(net_device* dev, unsigned long v) { return dev_change_proto_down(dev, v != 0); }
ssize_t proto_down_store(device* d, device_attribute*, const char* buf, size_t len)
{
    // An unsupported device gives -EOPNOTSUPP even to a writer without the right to change it.
    if (!to_net_dev(d)->ops->change_proto_down)
        return -EOPNOTSUPP;
    return netdev_store(d, buf, len, change_proto_down);
}
NETDEV_RW(proto_down);

ssize_t carrier_up_count_show(device* d, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", atomic_read(&to_net_dev(d)->carrier_up_count));
}
NETDEV_RO(carrier_up_count);
ssize_t carrier_down_count_show(device* d, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", atomic_read(&to_net_dev(d)->carrier_down_count));
}
NETDEV_RO(carrier_down_count);

ssize_t threaded_show(device* d, device_attribute*, char* buf)
{
    net_device* dev = to_net_dev(d);
    // Unlike the other plain flags, this one is read under RTNL, the lock its setter also runs
    // under, so a read cannot fall in the middle of a switch.
    if (!rtnl_trylock())
        return restart_syscall_now();
    ssize_t ret = -EINVAL;
    if (dev_isalive(dev))
        ret = sysfs_emit(buf, "%d\n", dev->threaded ? 1 : 0);
    rtnl_unlock();
    return ret;
}
int change_threaded(net_device* dev, unsigned long v)
{
    // Without any NAPI context there is nothing to switch. Values other than 0 and 1 are refused
    // here, unlike in the carrier and proto_down files.
    if (list_empty(&dev->napi_contexts) || v > 1)
        return -EOPNOTSUPP;
    return dev_napi_set_threaded(dev, v != 0);
}
ssize_t threaded_store(device* d, device_attribute*, const char* buf, size_t len)
{
    return netdev_store(d, buf, len, change_threaded);
}
NETDEV_RW(threaded);

// The list must end in null, and an attribute defined above has no file until its entry stands
// here.
attribute* net_class_attrs[] = {
    &dev_attr_netdev_group.attr,
    &dev_attr_type.attr,
    &dev_attr_dev_id.attr,
    &dev_attr_dev_port.attr,
    &dev_attr_iflink.attr,
    &dev_attr_ifindex.attr,
    &dev_attr_name_assign_type.attr,
    &dev_attr_addr_assign_type.attr,
    &dev_attr_addr_len.attr,
    &dev_attr_link_mode.attr,
    &dev_attr_address.attr,
    &dev_attr_broadcast.attr,
    &dev_attr_speed.attr,
    &dev_attr_duplex.attr,
    &dev_attr_dormant.attr,
    &dev_attr_operstate.attr,
    &dev_attr_carrier_changes.attr,
    &dev_attr_ifalias.attr,
    &dev_attr_carrier.attr,
    &dev_attr_mtu.attr,
    &dev_attr_flags.attr,
    &dev_attr_tx_queue_len.attr,
    &dev_attr_gro_flush_timeout.attr,
    &dev_attr_phys_port_id.attr,
    &dev_attr_phys_port_name.attr,
    &dev_attr_phys_switch_id.attr,
    &dev_attr_proto_down.attr,
    &dev_attr_carrier_up_count.attr,
    &dev_attr_carrier_down_count.attr,
    &dev_attr_threaded.attr,
    nullptr,
};
// Has no name, so the files appear directly in the device's directory and not in a subdirectory.
attribute_group net_class_group = {.attrs = net_class_attrs};
const attribute_group* net_class_groups[] = {&net_class_group, nullptr};

// The "statistics" directory: one file per counter of the 64-bit record.
ssize_t netstat_show(device* d, size_t offset, char* buf)
{
    net_device* dev = to_net_dev(d);
    ssize_t ret = -EINVAL;
    spin_lock_bh(&dev_base_lock);
    // The state is tested and the counters gathered under one hold of the lock. Each read of a
    // single file collects the whole record and then picks one value from it.
    if (dev_isalive(dev)) {
        device_stats64 temp;
        const device_stats64* stats = dev_get_stats(dev, &temp);
        u64 value;
        // The offset is in bytes, hence the byte pointer; every counter named below must be a
        // 64-bit field of the record.
        memcpy(&value, reinterpret_cast<const u8*>(stats) + offset, sizeof(value));
        ret = sysfs_emit(buf, "%llu\n", static_cast<unsigned long long>(value));
    }
    spin_unlock_bh(&dev_base_lock);
    return ret;
}

// The name serves three times, as field, file name and part of the function name, so it must match
// the field of device_stats64 exactly.
#define NETSTAT_ENTRY(name)                                                           \
    ssize_t name##_stat_show(device* d, device_attribute*, char* buf)                 \
    {                                                                                 \
        return netstat_show(d, offsetof(device_stats64, name), buf);                  \
    }                                                                                 \
    device_attribute dev_attr_##name = {{#name, 0444}, name##_stat_show, nullptr};

NETSTAT_ENTRY(rx_packets)
NETSTAT_ENTRY(tx_packets)
NETSTAT_ENTRY(rx_bytes)
NETSTAT_ENTRY(tx_bytes)
NETSTAT_ENTRY(rx_errors)
NETSTAT_ENTRY(tx_errors)
NETSTAT_ENTRY(rx_dropped)
NETSTAT_ENTRY(tx_dropped)
NETSTAT_ENTRY(multicast)
NETSTAT_ENTRY(collisions)
NETSTAT_ENTRY(rx_length_errors)
NETSTAT_ENTRY(rx_over_errors)
NETSTAT_ENTRY(rx_crc_errors)
NETSTAT_ENTRY(rx_frame_errors)
NETSTAT_ENTRY(rx_fifo_errors)
NETSTAT_ENTRY(rx_missed_errors)
NETSTAT_ENTRY(tx_aborted_errors)
NETSTAT_ENTRY(tx_carrier_errors)
NETSTAT_ENTRY(tx_fifo_errors)
NETSTAT_ENTRY(tx_heartbeat_errors)
NETSTAT_ENTRY(tx_window_errors)
NETSTAT_ENTRY(rx_compressed)
NETSTAT_ENTRY(tx_compressed)
NETSTAT_ENTRY(rx_nohandler)

attribute* netstat_attrs[] = {
    &dev_attr_rx_packets.attr,        &dev_attr_tx_packets.attr,        &dev_attr_rx_bytes.attr,
    &dev_attr_tx_bytes.attr,          &dev_attr_rx_errors.attr,         &dev_attr_tx_errors.attr,
    &dev_attr_rx_dropped.attr,        &dev_attr_tx_dropped.attr,        &dev_attr_multicast.attr,
    &dev_attr_collisions.attr,        &dev_attr_rx_length_errors.attr,  &dev_attr_rx_over_errors.attr,
    &dev_attr_rx_crc_errors.attr,     &dev_attr_rx_frame_errors.attr,   &dev_attr_rx_fifo_errors.attr,
    &dev_attr_rx_missed_errors.attr,  &dev_attr_tx_aborted_errors.attr, &dev_attr_tx_carrier_errors.attr,
    &dev_attr_tx_fifo_errors.attr,    &dev_attr_tx_heartbeat_errors.attr, &dev_attr_tx_window_errors.attr,
    &dev_attr_rx_compressed.attr,     &dev_attr_tx_compressed.attr,     &dev_attr_rx_nohandler.attr,
    nullptr,
};
// The group's name makes it a subdirectory of the device; netdev_sysfs_add attaches it.
attribute_group netstat_group = {.name = "statistics", .attrs = netstat_attrs};

// ---- transmit-queue objects ----

struct netdev_queue_attribute {
    // Embedded, so the two generic callbacks can find the whole record from the attribute that
    // sysfs hands them.
    attribute attr;
    ssize_t (*show)(netdev_tx_queue* queue, char* buf);
    // May be null, as show may; the dispatchers answer -EIO for a missing one.
    ssize_t (*store)(netdev_tx_queue* queue, const char* buf, size_t len);
};

// Valid only for kobjects embedded in a tx_queue_kobject, which holds for every object of the
// queue type.
netdev_tx_queue* to_queue(kobject* kobj) { return container_of(kobj, &tx_queue_kobject::kobj)->queue; }

// Sysfs knows only kobject and attribute; this turns them into the queue and the typed callback.
ssize_t netdev_queue_attr_show(kobject* kobj, attribute* attr, char* buf)
{
    auto* a = container_of(attr, &netdev_queue_attribute::attr);
    if (!a->show)
        return -EIO;
    return a->show(to_queue(kobj), buf);
}

ssize_t netdev_queue_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t count)
{
    auto* a = container_of(attr, &netdev_queue_attribute::attr);
    if (!a->store)
        return -EIO;
    return a->store(to_queue(kobj), buf, count);
}

const sysfs_ops netdev_queue_sysfs_ops = {
    .show = netdev_queue_attr_show,
    .store = netdev_queue_attr_store,
};

ssize_t tx_timeout_show(netdev_tx_queue* queue, char* buf)
{
    // With interrupts off, no interrupt handler of this processor can change the counter during
    // the read. The formatting is done after they are on again.
    unsigned long flags = local_irq_save();
    unsigned long count = queue->trans_timeout;
    local_irq_restore(flags);
    return sysfs_emit(buf, "%lu\n", count);
}
netdev_queue_attribute queue_tx_timeout = {{"tx_timeout", 0444}, tx_timeout_show, nullptr};

ssize_t traffic_class_show(netdev_tx_queue* queue, char* buf)
{
    net_device* dev = queue->dev;
    // A device with a single queue has no classes to tell apart, so the file exists but reading it
    // gives -ENOENT.
    if (dev->num_tx_queues <= 1)
        return -ENOENT;
    // The queue does not store its number; it is the distance from the start of the array in
    // elements, so the fourth queue gives 3.
    unsigned index = unsigned(queue - dev->tx_queues);
    BUG_ON(index >= dev->num_tx_queues);
    int tc = netdev_txq_to_tc(dev, index);
    // A negative answer means that the queue belongs to no class.
    if (tc < 0)
        return -EINVAL;
    return sysfs_emit(buf, "%u\n", unsigned(tc));
}
netdev_queue_attribute queue_traffic_class = {{"traffic_class", 0444}, traffic_class_show, nullptr};

// Byte queue limits: writing "max" means the largest limit.
ssize_t bql_set(const char* buf, unsigned* pvalue)
{
    // Accepts exactly "max", with or without one newline. "maximum" fails here and then fails as a
    // number too. The fifth byte is read only after a newline in the fourth, so the test never
    // goes past the end of the text.
    if (!strncmp(buf, "max", 3) && (buf[3] == '\0' || (buf[3] == '\n' && buf[4] == '\0'))) {
        *pvalue = DQL_MAX_LIMIT;
        return 0;
    }
    unsigned value;
    int err = kstrtouint(buf, 10, &value);
    if (err < 0)
        return err;
    // Keeps a number within the same bound that "max" stands for; the result is written only for
    // an accepted value.
    if (value > DQL_MAX_LIMIT)
        return -EINVAL;
    *pvalue = value;
    return 0;
}

// Makes the show and store functions and the attribute of one limit. The file name and the field
// are separate arguments because they differ: limit_max sets max_limit. On a parse error the field
// keeps its old value.
#define BQL_ATTR(name, field)                                                              \
    ssize_t bql_show_##name(netdev_tx_queue* queue, char* buf)                             \
    {                                                                                      \
        return sysfs_emit(buf, "%u\n", queue->dql.field);                                  \
    }                                                                                      \
    ssize_t bql_store_##name(netdev_tx_queue* queue, const char* buf, size_t len)          \
    {                                                                                      \
        unsigned value;                                                                    \
        ssize_t err = bql_set(buf, &value);                                                \
        if (err < 0)                                                                       \
            return err;                                                                    \
        queue->dql.field = value;                                                          \
        return ssize_t(len);                                                               \
    }                                                                                      \
    netdev_queue_attribute bql_##name##_attribute = {{#name, 0644}, bql_show_##name, bql_store_##name};

BQL_ATTR(limit, limit)
BQL_ATTR(limit_max, max_limit)
BQL_ATTR(limit_min, min_limit)

ssize_t bql_show_hold_time(netdev_tx_queue* queue, char* buf)
{
    // The window is kept in ticks and shown in milliseconds, so a value read back may differ from
    // the one written by the rounding to ticks.
    return sysfs_emit(buf, "%u\n", jiffies_to_msecs(queue->dql.slack_window_len));
}
ssize_t bql_set_hold_time(netdev_tx_queue* queue, const char* buf, size_t len)
{
    unsigned value;
    int err = kstrtouint(buf, 10, &value);
    if (err < 0)
        return err;
    // Converted before it is stored, since the field counts ticks.
    queue->dql.slack_window_len = unsigned(__msecs_to_jiffies(value));
    return ssize_t(len);
}
netdev_queue_attribute bql_hold_time_attribute = {{"hold_time", 0644}, bql_show_hold_time, bql_set_hold_time};

ssize_t bql_show_inflight(netdev_tx_queue* queue, char* buf)
{
    // Both counters run on and may wrap; the unsigned difference stays right. With 32 bits, 5
    // queued after a wrap and 4294967290 completed give 11.
    return sysfs_emit(buf, "%u\n", queue->dql.queued_count - queue->dql.completed_count);
}
netdev_queue_attribute bql_inflight_attribute = {{"inflight", 0444}, bql_show_inflight, nullptr};

attribute* dql_attrs[] = {
    &bql_limit_attribute.attr,     &bql_limit_max_attribute.attr, &bql_limit_min_attribute.attr,
    &bql_hold_time_attribute.attr, &bql_inflight_attribute.attr,  nullptr,
};
attribute_group dql_group = {.name = "byte_queue_limits", .attrs = dql_attrs};

attribute* netdev_queue_default_attrs[] = {&queue_tx_timeout.attr, &queue_traffic_class.attr, nullptr};
attribute_group netdev_queue_default_group = {.attrs = netdev_queue_default_attrs};
// Two groups for each queue: the unnamed one puts its files straight into tx-N, the other makes
// the byte_queue_limits directory below it.
const attribute_group* netdev_queue_default_groups[] = {&netdev_queue_default_group, &dql_group, nullptr};

// Runs when the last reference to the object goes, which may be later than its removal if
// something still holds it.
void netdev_queue_release(kobject* kobj)
{
    auto* q = container_of(kobj, &tx_queue_kobject::kobj);
    // The device is reached through the record, so its reference is dropped before the record is
    // freed. Until then it keeps the queue array in place.
    dev_ref_put(q->queue->dev);
    kfree(q);
}

const void* netdev_queue_namespace(kobject* kobj)
{
    // A queue has no namespace of its own and takes that of its device.
    return netdev_namespace(to_queue(kobj)->dev);
}

void netdev_queue_get_ownership(kobject* kobj, kuid_t* uid, kgid_t* gid)
{
    net_ns_get_ownership(netdev_namespace(to_queue(kobj)->dev), uid, gid);
}

// Ties the pieces together for each queue object; the release callback is the only place that
// frees one.
const ktype netdev_queue_ktype = {
    .release = netdev_queue_release,
    .sysfs_ops = &netdev_queue_sysfs_ops,
    .default_attrs = nullptr,
    .default_groups = netdev_queue_default_groups,
    .child_ns_type = nullptr,
    .namespace_ = netdev_queue_namespace,
    .get_ownership = netdev_queue_get_ownership,
};

// Hands the object out through the last parameter only on success; on failure the caller's slot is
// left untouched.
int netdev_queue_add_kobject(net_device* dev, unsigned index, tx_queue_kobject** out)
{
    auto* q = static_cast<tx_queue_kobject*>(kzalloc(sizeof(tx_queue_kobject), GFP_KERNEL));
    if (!q)
        return -ENOMEM;
    q->queue = &dev->tx_queues[index];
    // Must be set before the add: with no parent given, the object is placed under its kset, the
    // "queues" directory.
    q->kobj.kset = dev->queues_kset;
    // Taken before the kobject can be released, because the release callback drops it on every
    // path, the failed add included.
    dev_ref_get(dev);
    int err = kobject_init_and_add(&q->kobj, &netdev_queue_ktype, nullptr, "tx-%u", index);
    if (err) {
        // A put and not a kfree: the object is already initialised, so its release gives back both
        // the memory and the device reference.
        kobject_put(&q->kobj);
        return err;
    }
    // Sent only after the add has succeeded, when the object's files are in place.
    kobject_uevent(&q->kobj, UEVENT_ADD);
    *out = q;
    return 0;
}

// ---- the class ----

int netdev_sysfs_uevent(device* d, uevent_env* env)
{
    net_device* dev = to_net_dev(d);
    // The first failure ends the event's variables and is handed back, so the index is not added
    // after a failed name.
    int err = add_uevent_var(env, "INTERFACE=%s", dev->name);
    if (err)
        return err;
    return add_uevent_var(env, "IFINDEX=%d", dev->ifindex);
}

// Called when the last reference to the embedded device goes, and so the place where the
// net_device itself ends.
void netdev_release(device* d)
{
    net_device* dev = to_net_dev(d);
    // Memory may be given back only after unregistration has run to its end; any other state means
    // a reference was dropped too many times or too early, and the system stops.
    BUG_ON(dev->reg_state != DEV_REG_RELEASED);
    kfree(dev->alias);
    dev->alias = nullptr;
    // Must come last, since the device passed in lies inside the memory being freed.
    netdev_free_memory(dev);
}

// The tag by which sysfs shows a device only in mounts that belong to its network namespace.
const void* net_namespace_of(device* d)
{
    return netdev_namespace(to_net_dev(d));
}

void net_get_ownership(device* d, kuid_t* uid, kgid_t* gid)
{
    net_ns_get_ownership(netdev_namespace(to_net_dev(d)), uid, gid);
}

bool net_current_may_mount()
{
    net_namespace* n = current->nsproxy->net_ns;
    // Asks for the right in the user namespace that owns the caller's network namespace, not in
    // the initial one.
    return ns_capable(n->user_ns, CAP_SYS_ADMIN);
}

void* net_grab_current_ns()
{
    // Takes a reference for the holder, which net_drop_ns gives back.
    return get_net(current->nsproxy->net_ns);
}

const void* net_initial_ns() { return &init_net; }

// The namespace a uevent socket serves.
const void* net_netlink_ns(void* sk) { return sock_net(static_cast<sock*>(sk)); }

void net_drop_ns(void* p)
{
    // Null is accepted, so a holder that never got a namespace can be dropped in the same way.
    if (p)
        put_net(static_cast<net_namespace*>(p));
}

}  // namespace

// Describes network namespaces to the kobject layer. It lies outside the unnamed namespace, so
// other code can refer to it, while its callbacks stay private.
const kobject_ns_ops net_ns_type_operations = {
    .type = KOBJ_NS_TYPE_NET,
    .current_may_mount = net_current_may_mount,
    .grab_current_ns = net_grab_current_ns,
    .netlink_ns = net_netlink_ns,
    .initial_ns = net_initial_ns,
    .drop_ns = net_drop_ns,
};

namespace {

// Every network device points here, which also lets netdev_kobject_init recognise one by comparing
// the class pointer.
device_class net_class = {
    .name = "net",
    .dev_groups = net_class_groups,
    .dev_uevent = netdev_sysfs_uevent,
    .dev_release = netdev_release,
    .ns_type = &net_ns_type_operations,
    .namespace_ = net_namespace_of,
    .get_ownership = net_get_ownership,
};

}  // namespace

void net_ns_get_ownership(const net_namespace* n, kuid_t* uid, kgid_t* gid)
{
    *uid = GLOBAL_ROOT_UID;
    *gid = GLOBAL_ROOT_GID;
    // The global root ids set above stay in force without a namespace, and also for either id that
    // has no valid mapping below.
    if (!n)
        return;
    // Id 0 inside the owning user namespace is translated to a global id. If its root maps to user
    // 100000, the files belong to 100000. User and group are handled separately, so one may map
    // and the other not.
    kuid_t u = make_kuid(n->user_ns, 0);
    if (uid_valid(u))
        *uid = u;
    kgid_t g = make_kgid(n->user_ns, 0);
    if (gid_valid(g))
        *gid = g;
}

// Moves the number of queue objects from old_num to new_num, adding or removing as needed. On an
// error it returns with the old set intact, so the caller keeps its old count.
int tx_queue_update_kobjects(net_device* dev, unsigned old_num, unsigned new_num)
{
    int error = 0;
    unsigned i;
    for (i = old_num; i < new_num; i++) {
        error = netdev_queue_add_kobject(dev, i, &dev->tx_queue_kobjects[i]);
        if (error) {
            // Turns the loop below into the undo: it then removes just the objects added by this
            // call.
            new_num = old_num;
            break;
        }
    }
    // Counts down from where the first loop stopped. Shrinking from 4 to 2 removes 3 and 2;
    // growing from 2 to 4 leaves i at 4, and 3 is already below the new number. When shrinking to
    // 0 the index wraps past zero, which only the second test catches.
    while (--i >= new_num && i != ~0u) {
        tx_queue_kobject* q = dev->tx_queue_kobjects[i];
        // The slot is cleared before the put, because the put may free the object.
        dev->tx_queue_kobjects[i] = nullptr;
        kobject_put(&q->kobj);
    }
    return error;
}

int rx_queue_update_kobjects(net_device* dev, unsigned old_num, unsigned new_num)
{
    // No driver of this system has receive-queue attributes, so no receive-queue objects.
    (void)dev;
    (void)old_num;
    (void)new_num;
    return 0;
}

// Makes the device visible in sysfs and then its queue objects. A failure after device_add takes
// the device out again and leaves the queue pointers null.
int netdev_sysfs_add(net_device* ndev)
{
    device* dev = &ndev->device;
    device_initialize(dev);
    dev->class_ = &net_class;
    dev->platform_data = ndev;
    // The statistics group belongs to the device, while the plain files come from the class. Both
    // must be set before device_add, which creates the files.
    ndev->sysfs_groups[0] = &netstat_group;
    ndev->sysfs_groups[1] = nullptr;
    dev->groups = ndev->sysfs_groups;
    int error = dev_set_name(dev, "%s", ndev->name);
    if (error)
        return error;
    error = device_add(dev);
    if (error)
        return error;

    // Sized for all the queues the device was allocated with, not only those in use, so the number
    // in use can grow later without a new array.
    ndev->tx_queue_kobjects = static_cast<tx_queue_kobject**>(
        kcalloc(ndev->num_tx_queues, sizeof(tx_queue_kobject*), GFP_KERNEL));
    // A failed array allocation gives a null kset as well, so the one test below covers both
    // failures; kfree accepts the null array.
    ndev->queues_kset = ndev->tx_queue_kobjects ? kset_create_and_add("queues", nullptr, &dev->kobj) : nullptr;
    if (!ndev->queues_kset) {
        kfree(ndev->tx_queue_kobjects);
        ndev->tx_queue_kobjects = nullptr;
        device_del(dev);
        return -ENOMEM;
    }
    error = tx_queue_update_kobjects(ndev, 0, ndev->real_num_tx_queues);
    if (error) {
        // The failed update has already removed its own queue objects, so the empty directory can
        // go, then the array, then the device.
        kset_unregister(ndev->queues_kset);
        ndev->queues_kset = nullptr;
        kfree(ndev->tx_queue_kobjects);
        ndev->tx_queue_kobjects = nullptr;
        device_del(dev);
        return error;
    }
    // Remembers how many objects exist, so that removal does not depend on the number of queues in
    // use at that time.
    ndev->tx_queue_objects = ndev->real_num_tx_queues;
    return 0;
}

void netdev_sysfs_remove(net_device* ndev)
{
    device* dev = &ndev->device;
    // When the namespace itself is going away, the removal event of the device is suppressed.
    if (!check_net(netdev_namespace(ndev)))
        dev->kobj.kobject_state.uevent_suppress = 1;
    (void)tx_queue_update_kobjects(ndev, ndev->tx_queue_objects, 0);
    ndev->tx_queue_objects = 0;
    // The directory goes after the queue objects in it and before the device above it.
    kset_unregister(ndev->queues_kset);
    ndev->queues_kset = nullptr;
    kfree(ndev->tx_queue_kobjects);
    ndev->tx_queue_kobjects = nullptr;
    // Only takes the device out of sysfs; the memory stays until the last reference is dropped and
    // netdev_release runs.
    device_del(dev);
}

// The new name must already be in the net_device, since this only carries it over to the sysfs
// device.
int netdev_sysfs_rename(net_device* ndev)
{
    return device_rename(&ndev->device, ndev->name);
}

net_device* of_find_net_device_by_node(device_node* np)
{
    device* d = class_find_device(&net_class, nullptr, np, [](device* dev, const void* data) {
        // Matches a device that carries the node itself or whose parent does, as when the node
        // describes the hardware device below which the network device sits.
        return dev->of_node == data || (dev->parent && dev->parent->of_node == data) ? 1 : 0;
    });
    return d ? to_net_dev(d) : nullptr;
}

// Lets other code add a file to the class, seen in the given namespace, without access to the
// private class object.
int netdev_class_create_file_ns(const class_attribute* class_attr, const void* ns)
{
    return class_create_file_ns(&net_class, class_attr, ns);
}

void netdev_class_remove_file_ns(const class_attribute* class_attr, const void* ns)
{
    class_remove_file_ns(&net_class, class_attr, ns);
}

int netdev_kobject_init()
{
    // The namespace type comes before the class, because the class refers to it and its devices
    // are tagged with it.
    int err = kobject_ns_type_add(&net_ns_type_operations);
    if (err)
        return err;
    err = class_register(&net_class);
    if (err)
        return err;
    // Messages about a network device name it by interface index ("DEVICE=n%u"): every
    // device of this class is the one embedded in a net_device.
    dev_printk_net_ifindex = [](const device* d) {
        // The class is compared first, since container_of is valid only for a device inside a
        // net_device; 0 tells the caller that it is not a network device.
        return d->class_ == &net_class ? container_of(d, &net_device::device)->ifindex : 0;
    };
    return 0;
}

}  // namespace varnu
