// Link changes: creating a device of a link type (RTM_NEWLINK), changing an existing device
// (RTM_NEWLINK without creation, or the set-link request) and deleting devices (RTM_DELLINK);
// the registries of link types and of per-family link operations.
//
// Everything here runs under RTNL. A change request applies its attributes in a fixed order
// and does not undo what it applied before a failure: it says so in the log instead, and the
// state-change notification still goes out for what did change.
#include <net/af_netlink.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <net/xdp.h>
#include <uapi/varnu/capability.h>
#include <varnu/err.h>
#include <varnu/file.h>
#include <varnu/inet_utils.h>
#include <varnu/kmod.h>
#include <varnu/mnt_namespace.h>
#include <varnu/netdevice.h>
#include <varnu/nsproxy.h>
#include <varnu/pid.h>
#include <varnu/printk.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/wait.h>

namespace varnu {

namespace {
// Registration order; written under RTNL.
list_head link_types = list_head_init(link_types);
}  // namespace

// Per-family operations, registration order; written under RTNL, read under RCU.
list_head rtnl_af_list = list_head_init(rtnl_af_list);

// ---- link-type registry ----

const rtnl_link_type_ops* rtnl_link_type_find(const char* kind)
{
    for (rtnl_link_type_ops* ops : list_entries(&link_types, &rtnl_link_type_ops::list))
        if (!strcmp(ops->kind, kind))
            return ops;
    return nullptr;
}

// For callers that already hold RTNL. Kinds are unique, because requests find a type by its name
// alone.
int __rtnl_link_register(rtnl_link_type_ops* ops)
{
    if (rtnl_link_type_find(ops->kind))
        return -EEXIST;
    // A type that makes devices and says nothing about deleting them gets plain unregistration.
    if (ops->setup && !ops->delete_link)
        ops->delete_link = unregister_netdevice_queue;
    list_push_back(&ops->list, &link_types);
    return 0;
}

int rtnl_link_register(rtnl_link_type_ops* ops)
{
    // Bounds the attribute counts up front, because requests are parsed into arrays of these fixed
    // sizes.
    if (WARN_ON(ops->data_max > LINK_TYPE_DATA_MAX || ops->slave_data_max > LINK_SLAVE_DATA_MAX))
        return -EINVAL;
    rtnl_lock();
    int err = __rtnl_link_register(ops);
    rtnl_unlock();
    return err;
}

// Deletes all devices of the type in every namespace before unlinking it, since each device points
// back to the ops. The walk must tolerate removal because delete_link may take the device off the
// list; the collected devices are unregistered as one batch per namespace.
void __rtnl_link_unregister(rtnl_link_type_ops* ops)
{
    for_each_net(n) {
        list_head kill = list_head_init(kill);
        for (net_device* dev : list_entries_safe(&n->dev_base_head, &net_device::namespace_link))
            if (dev->link_type_ops == ops)
                ops->delete_link(dev, &kill);
        unregister_netdevice_many(&kill);
    }
    list_unlink(&ops->list);
}

namespace {
bool any_unregistering()
{
    for_each_net(n)
        if (atomic_read(&n->dev_unreg_count) != 0)
            return true;
    return false;
}
}  // namespace

void rtnl_link_unregister(rtnl_link_type_ops* ops)
{
    // Lock order: the namespace semaphore first, then RTNL. Holding it for writing keeps
    // namespaces from being set up or torn down while the type's devices are removed.
    down_write(&pernet_ops_rwsem);
    rtnl_lock();
    // Devices already being unregistered may still call into the type's ops. RTNL is released
    // during the wait so that they can finish, and the condition is tested again after relocking
    // because another unregistration may have begun in between.
    while (any_unregistering()) {
        rtnl_unlock_free_deferred();
        wait_event(&netdev_unregistering_wq, [] { return !any_unregistering(); });
        rtnl_lock();
    }
    __rtnl_link_unregister(ops);
    rtnl_unlock();
    up_write(&pernet_ops_rwsem);
}

// Works for devices made by a link type only; a device without one, such as a plain hardware
// interface, gives -EOPNOTSUPP.
int rtnl_delete_link(net_device* dev)
{
    const rtnl_link_type_ops* ops = dev->link_type_ops;
    if (!ops || !ops->delete_link)
        return -EOPNOTSUPP;
    list_head kill = list_head_init(kill);
    ops->delete_link(dev, &kill);
    unregister_netdevice_many(&kill);
    return 0;
}

void rtnl_af_register(rtnl_af_ops* ops)
{
    rtnl_lock();
    list_push_back_rcu(&ops->list, &rtnl_af_list);
    rtnl_unlock();
}

void rtnl_af_unregister(rtnl_af_ops* ops)
{
    rtnl_lock();
    list_unlink_rcu(&ops->list);
    rtnl_unlock();
    // Readers walk the family list under RCU, so the wait ensures that none still uses ops when
    // the caller goes on to free it or unload its code.
    synchronize_rcu();
}

namespace {
rtnl_af_ops* af_ops_find(int family)
{
    for (rtnl_af_ops* ops : list_entries(&rtnl_af_list, &rtnl_af_ops::list))
        if (ops->family == family)
            return ops;
    return nullptr;
}
}  // namespace

// ---- namespaces named by a request ----

net_namespace* rtnl_link_get_net(net_namespace* src, nla_header** tb)
{
    // A process id takes precedence over a descriptor, and with neither the source namespace
    // itself is returned. On success the caller owes a put_net; failed lookups come back as error
    // pointers.
    if (tb[LINK_ATTR_NETNS_BY_PID])
        return get_net_ns_by_pid(int(nla_read_u32(tb[LINK_ATTR_NETNS_BY_PID])));
    if (tb[LINK_ATTR_NETNS_BY_FD])
        return get_net_ns_by_fd(int(nla_read_u32(tb[LINK_ATTR_NETNS_BY_FD])));
    return get_net(src);
}

namespace {

// Finds the namespace a device should end up in and checks that the sender has CAP_NET_ADMIN
// there. The check also applies when the result is the source namespace itself. On success the
// caller holds a reference; on a failed check it has already been dropped.
net_namespace* rtnl_link_dest_net(skbuff* skb, net_namespace* src, nla_header** tb)
{
    net_namespace* n;
    if (tb[LINK_ATTR_NETNS_BY_PID] || tb[LINK_ATTR_NETNS_BY_FD]) {
        n = rtnl_link_get_net(src, tb);
        if (IS_ERR(n))
            return n;
    } else if (tb[LINK_ATTR_TARGET_NS_ID]) {
        n = netns_find_by_id(src, nla_read_s32(tb[LINK_ATTR_TARGET_NS_ID]));
        // Unlike the other lookups, this one reports an unknown id as null, so it is turned into
        // an error pointer here.
        if (!n)
            return ERR_PTR<net_namespace>(-EINVAL);
    } else {
        n = get_net(src);
    }
    if (!netlink_ns_capable(skb, n->user_ns, CAP_NET_ADMIN)) {
        put_net(n);
        return ERR_PTR<net_namespace>(-EPERM);
    }
    return n;
}

// Checks what rtnl_link_apply later relies on: addresses at least as long as the device's, and a
// registered family with a set operation for each family entry. With no device yet, during
// creation, the address checks are skipped and the families' validate callbacks receive a null
// device.
int rtnl_link_validate_attrs(const net_device* dev, nla_header** tb)
{
    if (dev) {
        if (tb[LINK_ATTR_ADDRESS] && nla_payload_len(tb[LINK_ATTR_ADDRESS]) < dev->addr_len)
            return -EINVAL;
        if (tb[LINK_ATTR_BROADCAST] && nla_payload_len(tb[LINK_ATTR_BROADCAST]) < dev->addr_len)
            return -EINVAL;
    }
    if (const nla_header* family_data = tb[LINK_ATTR_FAMILY_DATA]) {
        int rem = nla_payload_len(family_data);
        for (const nla_header* a = static_cast<const nla_header*>(nla_payload(family_data)); nla_fits(a, rem);
             a = nla_step(a, &rem)) {
            rtnl_af_ops* af = af_ops_find(nla_type_of(a));
            if (!af)
                return -EAFNOSUPPORT;
            if (!af->set)
                return -EOPNOTSUPP;
            if (af->validate) {
                int err = af->validate(dev, a);
                if (err < 0)
                    return err;
            }
        }
    }
    return 0;
}

// The flags a request asks for: its flags where its change mask has bits (all of them when
// the mask is 0), the device's current ones elsewhere.
u32 requested_flags(const net_device* dev, const rtnl_link_header* ifm)
{
    // With flags 0x1, mask 0x1 and current flags 0x1002 the result is 0x1003: the masked bit comes
    // from the request and the rest stay. With mask 0 the same request would give just 0x1.
    u32 flags = ifm->flags;
    if (ifm->change)
        flags = (flags & ifm->change) | (dev_get_flags(dev) & ~ifm->change);
    return flags;
}

// Lets user space make only some transitions: to up from dormant or unknown, and to dormant from
// up or unknown. Anything else, such as up requested while the device is down, is ignored without
// an error.
void rtnl_link_set_operstate(net_device* dev, u8 want)
{
    u8 now = dev->operstate;
    bool apply = false;
    if (want == OPER_UP)
        apply = (now == OPER_DORMANT || now == OPER_UNKNOWN) && !netdev_is_dormant(dev);
    else if (want == OPER_DORMANT)
        apply = now == OPER_UP || now == OPER_UNKNOWN;
    if (!apply || now == want)
        return;
    spin_lock_bh(&dev_base_lock);
    dev->operstate = want;
    spin_unlock_bh(&dev_base_lock);
    // Notifies only after the lock is released, and only when the state really changed.
    netdev_state_change(dev);
}

// Moves the device under the master with the given index; 0 only detaches it. The old master lets
// go first, so if the new one is unknown or refuses, the device stays without a master.
int rtnl_link_set_master(net_device* dev, int ifindex, nl_ext_ack* extack)
{
    net_device* upper = netdev_master_upper_dev_get(dev);
    if (upper) {
        // Asking for the current master succeeds without a detach and reattach, which would
        // disturb traffic.
        if (upper->ifindex == ifindex)
            return 0;
        if (!upper->ops->del_slave)
            return -EOPNOTSUPP;
        int err = upper->ops->del_slave(upper, dev);
        if (err)
            return err;
    }
    if (ifindex) {
        net_device* master = __dev_get_by_index(netdev_namespace(dev), ifindex);
        if (!master)
            return -EINVAL;
        // Not every device can be a master; only drivers with an add operation can take others
        // under them.
        if (!master->ops->add_slave)
            return -EOPNOTSUPP;
        return master->ops->add_slave(master, dev, extack);
    }
    return 0;
}

// Entries of a nested list: each of type `type` with at least 4 bytes of payload.
int check_list_entries(const nla_header* list, int type)
{
    int rem = nla_payload_len(list);
    const nla_header* a = static_cast<const nla_header*>(nla_payload(list));
    for (; nla_fits(a, rem); a = nla_step(a, &rem))
        if (nla_type_of(a) != type || nla_payload_len(a) < 4)
            return -EINVAL;
    return 0;
}

constexpr auto make_vf_policy()
{
    // The table is wrapped in a struct because a constexpr function can't return a bare array.
    // Slots not assigned stay zeroed.
    struct table {
        nla_policy_entry e[LINK_VF_MAX + 1];
    } t{};
    t.e[LINK_VF_ADDRESS] = nla_policy_of(NLA_KIND_MIN_LEN, 36);
    t.e[LINK_VF_VLAN] = nla_policy_of(NLA_KIND_MIN_LEN, 12);
    t.e[LINK_VF_MAX_RATE] = nla_policy_of(NLA_KIND_MIN_LEN, 8);
    t.e[LINK_VF_SPOOF_CHECK] = nla_policy_of(NLA_KIND_MIN_LEN, 8);
    t.e[LINK_VF_LINK_STATE] = nla_policy_of(NLA_KIND_MIN_LEN, 8);
    t.e[LINK_VF_RATE] = nla_policy_of(NLA_KIND_MIN_LEN, 12);
    t.e[LINK_VF_RSS_QUERY] = nla_policy_of(NLA_KIND_MIN_LEN, 8);
    t.e[LINK_VF_STATS] = nla_policy_of(NLA_KIND_NESTED);
    t.e[LINK_VF_TRUST] = nla_policy_of(NLA_KIND_MIN_LEN, 8);
    t.e[LINK_VF_NODE_GUID] = nla_policy_of(NLA_KIND_MIN_LEN, 16);
    t.e[LINK_VF_PORT_GUID] = nla_policy_of(NLA_KIND_MIN_LEN, 16);
    t.e[LINK_VF_VLAN_LIST] = nla_policy_of(NLA_KIND_NESTED);
    t.e[LINK_VF_BROADCAST] = nla_policy_of(NLA_KIND_REJECT);
    return t;
}
constexpr auto vf_policy = make_vf_policy();

constexpr auto make_xdp_policy()
{
    struct table {
        nla_policy_entry e[LINK_XDP_MAX + 1];
    } t{};
    t.e[LINK_XDP_PROG_FD] = nla_policy_of(NLA_KIND_S32);
    t.e[LINK_XDP_MODE] = nla_policy_of(NLA_KIND_U8);
    t.e[LINK_XDP_FLAGS] = nla_policy_of(NLA_KIND_U32);
    t.e[LINK_XDP_PROG_ID] = nla_policy_of(NLA_KIND_U32);
    return t;
}
constexpr auto xdp_policy = make_xdp_policy();

// Virtual-function settings. No driver has virtual-function operations yet (their slots in
// the driver table are unfilled), so every well-formed setting is refused as unsupported.
int rtnl_link_set_vf(net_device* dev, nla_header** tb)
{
    // The first setting present, in attribute order, decides the result. Malformed values give
    // -EINVAL and well-formed ones -EOPNOTSUPP, so a sender can tell a bad request from a missing
    // feature.
    bool any = false;
    for (int a = LINK_VF_ADDRESS; a <= LINK_VF_MAX; a++) {
        if (!tb[a] || a == LINK_VF_STATS)
            continue;
        any = true;
        if (nla_payload_len(tb[a]) >= 4 && nla_read_u32(tb[a]) >= 0x7fffffffu)
            return -EINVAL;
        if (a == LINK_VF_VLAN_LIST) {
            int rem = nla_payload_len(tb[a]);
            int entries = 0;
            for (const nla_header* e = static_cast<const nla_header*>(nla_payload(tb[a])); nla_fits(e, rem);
                 e = nla_step(e, &rem)) {
                if (nla_type_of(e) != LINK_VF_VLAN_ENTRY || nla_payload_len(e) < 4)
                    return -EINVAL;
                entries++;
            }
            if (entries == 0)
                return -EINVAL;
            if (entries > 1)
                return -EOPNOTSUPP;
        }
        return -EOPNOTSUPP;
    }
    return any ? 0 : -EINVAL;
}

// Applies the attributes present one after another; the first failure jumps to the end. The
// incoming status carries what the caller has already changed, so that it counts for the closing
// notification and warning as well.
int rtnl_link_apply(skbuff* skb, net_device* dev, const rtnl_link_header* ifm, nl_ext_ack* extack, nla_header** tb,
                    const char* ifname, int status)
{
    // Validated here against the real device, because a caller changing a whole group has checked
    // the attributes without one.
    int err = rtnl_link_validate_attrs(dev, tb);
    if (err < 0)
        return err;

    // The move comes first, so everything after it acts in the new namespace; a master index, for
    // instance, is looked up there.
    if (tb[LINK_ATTR_NETNS_BY_PID] || tb[LINK_ATTR_NETNS_BY_FD] || tb[LINK_ATTR_TARGET_NS_ID]) {
        net_namespace* n = rtnl_link_dest_net(skb, netdev_namespace(dev), tb);
        if (IS_ERR(n)) {
            err = PTR_ERR(n);
            goto out;
        }
        // An empty name is passed as null to say that no new name was asked for.
        err = dev_change_net_namespace(dev, n, ifname[0] ? ifname : nullptr);
        put_net(n);
        if (err)
            goto out;
        status |= RTNL_LINK_MODIFIED;
    }
    if (tb[LINK_ATTR_DEVICE_MAP]) {
        if (!dev->ops->set_config) {
            err = -EOPNOTSUPP;
            goto out;
        }
        if (!netdev_present(dev)) {
            err = -ENODEV;
            goto out;
        }
        link_device_map m;
        // Copied out rather than read in place, because attribute payloads are only guaranteed
        // 4-byte alignment.
        memcpy(&m, nla_payload(tb[LINK_ATTR_DEVICE_MAP]), sizeof(m));
        // What the driver's configuration operation takes: the map narrowed to its fields.
        struct {
            unsigned long mem_start, mem_end;
            unsigned short base_addr;
            unsigned char irq, dma, port;
        } map = {static_cast<unsigned long>(m.mem_start), static_cast<unsigned long>(m.mem_end),
                 u16(m.base_addr), u8(m.irq), m.dma, m.port};
        err = dev->ops->set_config(dev, &map);
        if (err < 0)
            goto out;
        status |= RTNL_LINK_NOTIFY;
    }
    if (tb[LINK_ATTR_ADDRESS]) {
        // Drivers take a socket address: the device type as its family, then the address.
        struct {
            u16 family;
            u8 data[MAX_ADDR_LEN_DEV];
        } sa = {};
        sa.family = dev->type;
        // The length was checked against addr_len during validation, so the copy stays inside the
        // attribute; the rest of the buffer remains zero.
        memcpy(sa.data, nla_payload(tb[LINK_ATTR_ADDRESS]), dev->addr_len);
        err = dev_set_mac_address(dev, reinterpret_cast<const u8*>(&sa), extack);
        if (err)
            goto out;
        status |= RTNL_LINK_MODIFIED;
    }
    if (tb[LINK_ATTR_MTU]) {
        const char* text = nullptr;
        err = dev_set_mtu_checked(dev, int(nla_read_u32(tb[LINK_ATTR_MTU])), &text);
        if (err < 0) {
            // The MTU check hands back a fixed text explaining a refusal, which is passed on to
            // the sender.
            nl_set_err_msg(extack, text);
            goto out;
        }
        status |= RTNL_LINK_MODIFIED;
    }
    if (tb[LINK_ATTR_GROUP]) {
        dev_set_group(dev, int(nla_read_u32(tb[LINK_ATTR_GROUP])));
        status |= RTNL_LINK_NOTIFY;
    }
    // A name is a new name only if the device was found by index. Without an index the name was
    // the search key, and there is nothing to rename.
    if (ifm->index > 0 && ifname[0]) {
        err = dev_rename(dev, ifname);
        if (err < 0)
            goto out;
        status |= RTNL_LINK_MODIFIED;
    }
    if (tb[LINK_ATTR_ALIAS]) {
        err = dev_set_alias(dev, static_cast<const char*>(nla_payload(tb[LINK_ATTR_ALIAS])),
                            size_t(nla_payload_len(tb[LINK_ATTR_ALIAS])));
        if (err < 0)
            goto out;
        status |= RTNL_LINK_NOTIFY;
    }
    if (tb[LINK_ATTR_BROADCAST]) {
        memcpy(dev->broadcast, nla_payload(tb[LINK_ATTR_BROADCAST]), dev->addr_len);
        // The address is written directly into the device, so the notifier chain has to be called
        // by hand for others to learn of it.
        call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    }
    // Both fields zero means that the request says nothing about flags; it does not mean that they
    // should be cleared.
    if (ifm->flags || ifm->change) {
        err = dev_change_flags(dev, requested_flags(dev, ifm), extack);
        if (err < 0)
            goto out;
    }
    // Follows the flags step, so a request that brings a device up and enslaves it does so in that
    // order.
    if (tb[LINK_ATTR_MASTER]) {
        err = rtnl_link_set_master(dev, int(nla_read_u32(tb[LINK_ATTR_MASTER])), extack);
        if (err)
            goto out;
        status |= RTNL_LINK_MODIFIED;
    }
    if (tb[LINK_ATTR_CARRIER]) {
        err = dev_change_carrier(dev, nla_read_u8(tb[LINK_ATTR_CARRIER]) != 0);
        if (err)
            goto out;
        status |= RTNL_LINK_MODIFIED;
    }
    if (tb[LINK_ATTR_TX_QUEUE_LEN]) {
        err = dev_set_tx_queue_len(dev, nla_read_u32(tb[LINK_ATTR_TX_QUEUE_LEN]));
        if (err)
            goto out;
        status |= RTNL_LINK_MODIFIED;
    }
    if (tb[LINK_ATTR_SEGMENT_SIZE_LIMIT]) {
        u32 v = nla_read_u32(tb[LINK_ATTR_SEGMENT_SIZE_LIMIT]);
        if (v > GSO_MAX_SIZE_DEV) {
            err = -EINVAL;
            goto out;
        }
        // Setting the value the device already has is not counted as a change, so it causes
        // neither a notification nor a warning.
        if (dev->gso_size_limit != v) {
            dev->gso_size_limit = v;
            status |= RTNL_LINK_MODIFIED;
        }
    }
    if (tb[LINK_ATTR_SEGMENT_COUNT_LIMIT]) {
        u32 v = nla_read_u32(tb[LINK_ATTR_SEGMENT_COUNT_LIMIT]);
        if (v > GSO_MAX_SEGS_DEV) {
            err = -EINVAL;
            goto out;
        }
        if (dev->gso_segs_limit != v) {
            dev->gso_segs_limit = u16(v);
            status |= RTNL_LINK_MODIFIED;
        }
    }
    if (tb[LINK_ATTR_OPER_STATE])
        rtnl_link_set_operstate(dev, nla_read_u8(tb[LINK_ATTR_OPER_STATE]));
    if (tb[LINK_ATTR_LINK_MODE]) {
        u8 mode = nla_read_u8(tb[LINK_ATTR_LINK_MODE]);
        // The comparison and the store share one lock hold, so the recorded change matches what
        // was overwritten.
        spin_lock_bh(&dev_base_lock);
        if (dev->link_mode != mode)
            status |= RTNL_LINK_NOTIFY;
        dev->link_mode = mode;
        spin_unlock_bh(&dev_base_lock);
    }
    if (tb[LINK_ATTR_VF_LIST]) {
        err = check_list_entries(tb[LINK_ATTR_VF_LIST], LINK_VF_INFO);
        if (err)
            goto out;
        int rem = nla_payload_len(tb[LINK_ATTR_VF_LIST]);
        for (const nla_header* e = static_cast<const nla_header*>(nla_payload(tb[LINK_ATTR_VF_LIST]));
             nla_fits(e, rem); e = nla_step(e, &rem)) {
            nla_header* vf[LINK_VF_MAX + 1] = {};
            err = nla_parse_nest_liberal(vf, LINK_VF_MAX, e, vf_policy.e, nullptr);
            if (err < 0)
                goto out;
            // The first refused entry ends the whole request, and the attributes handled further
            // down are not applied.
            err = rtnl_link_set_vf(dev, vf);
            if (err < 0)
                goto out;
            status |= RTNL_LINK_NOTIFY;
        }
    }
    if (tb[LINK_ATTR_VF_PORTS] || tb[LINK_ATTR_OWN_PORT]) {
        // No driver has a set-VF-port operation.
        if (tb[LINK_ATTR_VF_PORTS]) {
            err = check_list_entries(tb[LINK_ATTR_VF_PORTS], LINK_VF_PORT);
            if (err)
                goto out;
        }
        // A port setting ends the request in any case: a malformed list with -EINVAL, a
        // well-formed one with -EOPNOTSUPP.
        err = -EOPNOTSUPP;
        goto out;
    }
    if (tb[LINK_ATTR_FAMILY_DATA]) {
        int rem = nla_payload_len(tb[LINK_ATTR_FAMILY_DATA]);
        for (const nla_header* a = static_cast<const nla_header*>(nla_payload(tb[LINK_ATTR_FAMILY_DATA]));
             nla_fits(a, rem); a = nla_step(a, &rem)) {
            rtnl_af_ops* af = af_ops_find(nla_type_of(a));
            // The lookup can't fail and set can't be null: validation checked both for the same
            // entries, and families can't unregister while RTNL is held.
            err = af->set(dev, a);
            if (err < 0)
                goto out;
            status |= RTNL_LINK_NOTIFY;
        }
    }
    if (tb[LINK_ATTR_PROTO_DOWN]) {
        err = dev_change_proto_down(dev, nla_read_u8(tb[LINK_ATTR_PROTO_DOWN]) != 0);
        if (err)
            goto out;
        status |= RTNL_LINK_NOTIFY;
    }
    if (tb[LINK_ATTR_XDP]) {
        nla_header* xdp[LINK_XDP_MAX + 1] = {};
        err = nla_parse_nest_liberal(xdp, LINK_XDP_MAX, tb[LINK_ATTR_XDP], xdp_policy.e, nullptr);
        if (err < 0)
            goto out;
        // The mode and program id are reported by dumps and are not settings, so a request that
        // contains them is refused.
        if (xdp[LINK_XDP_MODE] || xdp[LINK_XDP_PROG_ID]) {
            err = -EINVAL;
            goto out;
        }
        u32 xdp_flags = 0;
        if (xdp[LINK_XDP_FLAGS]) {
            xdp_flags = nla_read_u32(xdp[LINK_XDP_FLAGS]);
            // Unknown flag bits are refused, and at most one mode may be chosen: a single mode bit
            // gives a count of 1 and passes, two give 2 and fail.
            if ((xdp_flags & ~LINK_XDP_FLAGS_MASK) || __builtin_popcount(xdp_flags & LINK_XDP_FLAG_MODE_BITS) > 1) {
                err = -EINVAL;
                goto out;
            }
        }
        if (xdp[LINK_XDP_PROG_FD]) {
            err = dev_xdp_attach_fd(dev, extack, nla_read_s32(xdp[LINK_XDP_PROG_FD]), xdp_flags);
            if (err)
                goto out;
            status |= RTNL_LINK_NOTIFY;
        }
    }
    err = 0;

out:
    // The modified status decides whether anything is said at all; the notification also needs
    // every bit of RTNL_LINK_NOTIFY. The warning appears only when an error follows an applied
    // change, and it is rate limited because requests could otherwise flood the log.
    if (status & RTNL_LINK_MODIFIED) {
        if ((status & RTNL_LINK_NOTIFY) == RTNL_LINK_NOTIFY)
            netdev_state_change(dev);
        if (err < 0 && net_ratelimit())
            printk(KERN_WARNING
                   "A link change request failed with some changes committed already. Interface %s may have been "
                   "left with an inconsistent configuration, please check.\n",
                   dev->name);
    }
    return err;
}

// Shared start of the set and new requests: checks that the full link header is there, fills tb
// and verifies the namespace attributes. The entries of tb point into the message, so they are
// valid only as long as it is.
int parse_link_request(nlmsg_header* nlh, nla_header** tb, nl_ext_ack* extack)
{
    if (nlh->msg_len < NLMSG_HEADER_SIZE + sizeof(rtnl_link_header)) {
        nl_set_err_msg(extack, "Invalid header length");
        return -EINVAL;
    }
    int err = rtnl_nla_parse_ifla(tb, rtnl_attrs_after(nlh, sizeof(rtnl_link_header)),
                                  rtnl_attrs_len(nlh, sizeof(rtnl_link_header)), extack);
    if (err < 0)
        return err;
    return rtnl_check_netns_attrs(tb, extack);
}

}  // namespace

int rtnl_nla_parse_ifla(nla_header** tb, const nla_header* head, int len, nl_ext_ack* extack)
{
    return __nla_parse(tb, LINK_ATTR_MAX, head, len, rtnl_link_policy, NLV_DEPRECATED, extack);
}

int rtnl_link_set_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    net_namespace* n = sock_net(nl_skb_cb(skb)->sk);
    nla_header* tb[LINK_ATTR_MAX + 1] = {};
    int err = parse_link_request(nlh, tb, extack);
    if (err < 0)
        return err;
    char ifname[IFNAMSIZ_DEV] = "";
    if (tb[LINK_ATTR_NAME])
        nla_strlcpy(ifname, tb[LINK_ATTR_NAME], sizeof(ifname));
    const rtnl_link_header* ifm = rtnl_link_header_of(nlh);
    net_device* dev;
    // An index takes precedence over a name. If both are given, the index finds the device and the
    // name becomes its new name.
    if (ifm->index > 0)
        dev = __dev_get_by_index(n, ifm->index);
    else if (tb[LINK_ATTR_NAME])
        dev = __dev_get_by_name(n, ifname);
    else
        return -EINVAL;
    if (!dev)
        return -ENODEV;
    return rtnl_link_apply(skb, dev, ifm, extack, tb, ifname, 0);
}

namespace {

// Deletes every device of a group or none: the first pass checks that each can be deleted, and
// only then does the second pass start. Group 0 is refused because it is the default group of all
// devices.
int delete_group(net_namespace* n, int group)
{
    if (group == 0)
        return -EPERM;
    bool found = false;
    for (net_device* dev : list_entries(&n->dev_base_head, &net_device::namespace_link)) {
        if (dev->group != group)
            continue;
        if (!dev->link_type_ops || !dev->link_type_ops->delete_link)
            return -EOPNOTSUPP;
        found = true;
    }
    if (!found)
        return -ENODEV;
    list_head kill = list_head_init(kill);
    // Needs no check of the ops: RTNL has been held since the first pass, so the list and the
    // groups are unchanged.
    for (net_device* dev : list_entries_safe(&n->dev_base_head, &net_device::namespace_link))
        if (dev->group == group)
            dev->link_type_ops->delete_link(dev, &kill);
    unregister_netdevice_many(&kill);
    return 0;
}

}  // namespace

int rtnl_link_del_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    net_namespace* n = sock_net(nl_skb_cb(skb)->sk);
    nla_header* tb[LINK_ATTR_MAX + 1] = {};
    if (nlh->msg_len < NLMSG_HEADER_SIZE + sizeof(rtnl_link_header)) {
        nl_set_err_msg(extack, "Invalid header length");
        return -EINVAL;
    }
    int err = rtnl_nla_parse_ifla(tb, rtnl_attrs_after(nlh, sizeof(rtnl_link_header)),
                                  rtnl_attrs_len(nlh, sizeof(rtnl_link_header)), extack);
    if (err < 0)
        return err;
    // Deletion in another namespace is offered by namespace id only; ignoring these attributes
    // would delete a device in the wrong place.
    if (tb[LINK_ATTR_NETNS_BY_PID] || tb[LINK_ATTR_NETNS_BY_FD]) {
        nl_set_err_msg(extack, "specified netns attribute not supported");
        return -EOPNOTSUPP;
    }
    net_namespace* tgt = n;
    // Stays -1 while the sender's own namespace is used. No reference is held on that one, so the
    // end of the function knows not to drop it.
    int netnsid = -1;
    if (tb[LINK_ATTR_TARGET_NS_ID]) {
        netnsid = nla_read_s32(tb[LINK_ATTR_TARGET_NS_ID]);
        tgt = rtnl_get_net_ns_capable(nl_skb_cb(skb)->sk, netnsid);
        if (IS_ERR(tgt))
            return PTR_ERR(tgt);
    }
    const rtnl_link_header* ifm = rtnl_link_header_of(nlh);
    // A single device named by index or name goes before a group, so a request that carries both
    // deletes one device only.
    if (ifm->index > 0 || tb[LINK_ATTR_NAME]) {
        net_device* dev;
        if (ifm->index > 0) {
            dev = __dev_get_by_index(tgt, ifm->index);
        } else {
            char ifname[IFNAMSIZ_DEV];
            nla_strlcpy(ifname, tb[LINK_ATTR_NAME], sizeof(ifname));
            dev = __dev_get_by_name(tgt, ifname);
        }
        err = dev ? rtnl_delete_link(dev) : -ENODEV;
    } else if (tb[LINK_ATTR_GROUP]) {
        err = delete_group(tgt, int(nla_read_u32(tb[LINK_ATTR_GROUP])));
    } else {
        err = -EINVAL;
    }
    if (netnsid >= 0)
        put_net(tgt);
    return err;
}

// ---- creation ----

net_device* rtnl_create_link(net_namespace* n, const char* name, u8 name_assign_type, const rtnl_link_type_ops* ops,
                             nla_header** tb, nl_ext_ack* extack)
{
    // The count comes from the request, else from the type's own default, else it is 1. Being
    // unsigned, a requested 0 fails the lower bound, 4096 is the last value accepted and 4097 is
    // refused.
    unsigned txqs = tb[LINK_ATTR_TX_QUEUES] ? nla_read_u32(tb[LINK_ATTR_TX_QUEUES])
                    : ops->tx_queue_count     ? ops->tx_queue_count()
                                              : 1;
    unsigned rxqs = tb[LINK_ATTR_RX_QUEUES] ? nla_read_u32(tb[LINK_ATTR_RX_QUEUES])
                    : ops->rx_queue_count     ? ops->rx_queue_count()
                                              : 1;
    if (txqs < 1 || txqs > 4096) {
        nl_set_err_msg(extack, "Invalid number of transmit queues");
        return ERR_PTR<net_device>(-EINVAL);
    }
    if (rxqs < 1 || rxqs > 4096) {
        nl_set_err_msg(extack, "Invalid number of receive queues");
        return ERR_PTR<net_device>(-EINVAL);
    }
    // The type's setup callback runs inside the allocation and sets its defaults, so the
    // attributes below must follow it or they would be overwritten.
    net_device* dev = alloc_netdev_mqs(int(ops->priv_size), name, name_assign_type, ops->setup, txqs, rxqs);
    if (!dev)
        return ERR_PTR<net_device>(-ENOMEM);
    dev->namespace_ = n;
    dev->link_type_ops = ops;
    // Marks the device as not yet announced; rtnl_configure_link clears this when it first reports
    // the flags.
    dev->link_setup_state = 1;
    dev->free_on_unregister = true;
    if (tb[LINK_ATTR_MTU]) {
        u32 mtu = nla_read_u32(tb[LINK_ATTR_MTU]);
        const char* text = nullptr;
        // Checked after setup, which is what gives the device its MTU limits. The device isn't
        // registered yet, so a plain free is enough on failure.
        int err = dev_mtu_in_range(dev, int(mtu), &text);
        if (err) {
            nl_set_err_msg(extack, text);
            free_netdev(dev);
            return ERR_PTR<net_device>(err);
        }
        dev->mtu = mtu;
    }
    if (tb[LINK_ATTR_ADDRESS]) {
        nla_memcpy(dev->dev_addr, tb[LINK_ATTR_ADDRESS], MAX_ADDR_LEN_DEV);
        dev->addr_assign_type = ADDR_ASSIGN_SET;
    }
    if (tb[LINK_ATTR_BROADCAST])
        nla_memcpy(dev->broadcast, tb[LINK_ATTR_BROADCAST], MAX_ADDR_LEN_DEV);
    if (tb[LINK_ATTR_TX_QUEUE_LEN])
        dev->tx_queue_len = nla_read_u32(tb[LINK_ATTR_TX_QUEUE_LEN]);
    if (tb[LINK_ATTR_OPER_STATE])
        rtnl_link_set_operstate(dev, nla_read_u8(tb[LINK_ATTR_OPER_STATE]));
    if (tb[LINK_ATTR_LINK_MODE])
        dev->link_mode = nla_read_u8(tb[LINK_ATTR_LINK_MODE]);
    if (tb[LINK_ATTR_GROUP])
        dev_set_group(dev, int(nla_read_u32(tb[LINK_ATTR_GROUP])));
    if (tb[LINK_ATTR_SEGMENT_SIZE_LIMIT])
        dev->gso_size_limit = nla_read_u32(tb[LINK_ATTR_SEGMENT_SIZE_LIMIT]);
    if (tb[LINK_ATTR_SEGMENT_COUNT_LIMIT])
        dev->gso_segs_limit = u16(nla_read_u32(tb[LINK_ATTR_SEGMENT_COUNT_LIMIT]));
    return dev;
}

// Finishes a new device: applies the requested flags, then tells listeners about them. A null
// header leaves the flags alone.
int rtnl_configure_link(net_device* dev, const rtnl_link_header* ifm)
{
    u32 old_flags = dev->flags;
    if (ifm && (ifm->flags || ifm->change)) {
        int err = dev_apply_flags(dev, requested_flags(dev, ifm), nullptr);
        if (err < 0)
            return err;
    }
    if (dev->link_setup_state == 1) {
        dev->link_setup_state = 0;
        // The first announcement reports all flags as changed, since nobody has seen the device
        // before. Later calls report only the difference: old flags 0x1002 and new 0x1003 give
        // 0x1.
        dev_announce_flag_changes(dev, old_flags, ~0u);
    } else {
        dev_announce_flag_changes(dev, old_flags, dev->flags ^ old_flags);
    }
    return 0;
}

namespace {

constexpr int TYPE_DATA_SLOTS = LINK_TYPE_DATA_MAX + 1;

struct new_link_request {
    // These arrays are grouped in one heap block because together they are large for a kernel
    // stack.
    nla_header* tb[LINK_ATTR_MAX + 1];
    nla_header* linkinfo[LINK_INFO_MAX + 1];
    nla_header* slave_data[LINK_SLAVE_DATA_MAX + 1];
};

int rtnl_link_new_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack, nla_header** data,
                          new_link_request* rq)
{
    net_namespace* n = sock_net(nl_skb_cb(skb)->sk);
// Reached again after a module load, during which RTNL was released. Devices and types may have
// changed by then, so both tables are cleared and every lookup is repeated; only the message
// itself is kept.
replay:
    memset(rq, 0, sizeof(*rq));
    memset(data, 0, sizeof(nla_header*) * TYPE_DATA_SLOTS);
    nla_header** tb = rq->tb;
    int err = parse_link_request(nlh, tb, extack);
    if (err < 0)
        return err;
    char ifname[IFNAMSIZ_DEV] = "";
    if (tb[LINK_ATTR_NAME])
        nla_strlcpy(ifname, tb[LINK_ATTR_NAME], sizeof(ifname));
    const rtnl_link_header* ifm = rtnl_link_header_of(nlh);
    net_device* dev = nullptr;
    if (ifm->index > 0)
        dev = __dev_get_by_index(n, ifm->index);
    else if (ifname[0])
        dev = __dev_get_by_name(n, ifname);
    // Slave data is interpreted by the type of the current master, so its ops are needed before
    // any of that data can be parsed.
    net_device* master = dev ? netdev_master_upper_dev_get(dev) : nullptr;
    const rtnl_link_type_ops* m_ops = master ? master->link_type_ops : nullptr;

    err = rtnl_link_validate_attrs(dev, tb);
    if (err < 0)
        return err;

    char kind[LINK_KIND_MAX_LEN] = "";
    const rtnl_link_type_ops* ops = nullptr;
    nla_header** li = rq->linkinfo;
    if (tb[LINK_ATTR_LINK_INFO]) {
        err = nla_parse_nest_liberal(li, LINK_INFO_MAX, tb[LINK_ATTR_LINK_INFO], rtnl_link_info_policy, nullptr);
        if (err < 0)
            return err;
    }
    if (li[LINK_INFO_KIND]) {
        nla_strlcpy(kind, li[LINK_INFO_KIND], sizeof(kind));
        // An unknown kind isn't an error yet: changing an existing device needs no type, and
        // creation may still load a module for it.
        ops = rtnl_link_type_find(kind);
    }
    nla_header** type_data = nullptr;
    if (ops) {
        // Guards the parse below for types that were registered through __rtnl_link_register,
        // which does not check this limit.
        if (ops->data_max > LINK_TYPE_DATA_MAX)
            return -EINVAL;
        if (ops->data_max && li[LINK_INFO_DATA]) {
            err = nla_parse_nest_liberal(data, int(ops->data_max), li[LINK_INFO_DATA], ops->data_policy, extack);
            if (err < 0)
                return err;
            type_data = data;
        }
        if (ops->validate) {
            err = ops->validate(tb, type_data, extack);
            if (err < 0)
                return err;
        }
    }
    nla_header** slave_data = nullptr;
    if (m_ops) {
        if (m_ops->slave_data_max > LINK_SLAVE_DATA_MAX)
            return -EINVAL;
        if (m_ops->slave_data_max && li[LINK_INFO_SLAVE_DATA]) {
            err = nla_parse_nest_liberal(rq->slave_data, int(m_ops->slave_data_max), li[LINK_INFO_SLAVE_DATA],
                                         m_ops->slave_data_policy, extack);
            if (err < 0)
                return err;
            slave_data = rq->slave_data;
        }
    }

    if (dev) {
        int status = 0;
        // With an existing device, exclusive creation fails and replacement isn't supported. All
        // other requests become changes to that device.
        if (nlh->msg_flags & NLM_F_EXCL)
            return -EEXIST;
        if (nlh->msg_flags & NLM_F_REPLACE)
            return -EOPNOTSUPP;
        if (li[LINK_INFO_DATA]) {
            // Type data can only go to the type that made the device. A request without a kind has
            // no ops and fails here too.
            if (!ops || ops != dev->link_type_ops || !ops->change_link)
                return -EOPNOTSUPP;
            err = ops->change_link(dev, tb, type_data, extack);
            if (err < 0)
                return err;
            status |= RTNL_LINK_NOTIFY;
        }
        if (li[LINK_INFO_SLAVE_DATA]) {
            if (!m_ops || !m_ops->change_slave)
                return -EOPNOTSUPP;
            err = m_ops->change_slave(master, dev, tb, slave_data, extack);
            if (err < 0)
                return err;
            status |= RTNL_LINK_NOTIFY;
        }
        // Passing the status on lets the common path announce the type and master changes made
        // just above.
        return rtnl_link_apply(skb, dev, ifm, extack, tb, ifname, status);
    }

    if (!(nlh->msg_flags & NLM_F_CREATE)) {
        if (ifm->index == 0 && tb[LINK_ATTR_GROUP]) {
            int group = int(nla_read_u32(tb[LINK_ATTR_GROUP]));
            // The same change is applied to each member of the group. The walk allows for removal
            // because the request may move a device to another namespace. It stops at the first
            // failure, earlier members keep their changes, and a group without members counts as
            // success.
            for (net_device* d : list_entries_safe(&n->dev_base_head, &net_device::namespace_link)) {
                if (d->group != group)
                    continue;
                err = rtnl_link_apply(skb, d, ifm, extack, tb, "", 0);
                if (err < 0)
                    return err;
            }
            return 0;
        }
        return -ENODEV;
    }

    if (tb[LINK_ATTR_DEVICE_MAP] || tb[12])
        return -EOPNOTSUPP;
    if (!ops) {
        if (kind[0]) {
            // RTNL has to be released for the load: a module registers its type through
            // rtnl_link_register, which takes the same lock and would otherwise deadlock.
            rtnl_unlock_free_deferred();
            request_module("rtnl-link-%s", kind);
            rtnl_lock();
            // Starts over only if the type has now appeared, so a kind that no module provides
            // can't loop.
            if (rtnl_link_type_find(kind))
                goto replay;
        }
        nl_set_err_msg(extack, "Unknown device type");
        return -EOPNOTSUPP;
    }
    if (!ops->setup)
        return -EOPNOTSUPP;

    u8 name_assign_type = NAME_ASSIGN_USER;
    if (!ifname[0]) {
        // Builds a name template from the kind, so "veth" gives "veth%d" and the number is chosen
        // when the name is allocated.
        snprintf(ifname, sizeof(ifname), "%s%%d", ops->kind);
        name_assign_type = NAME_ASSIGN_ENUM;
    }

    // From here on a namespace reference is held, so every later failure has to leave through out.
    net_namespace* dest = rtnl_link_dest_net(skb, n, tb);
    if (IS_ERR(dest))
        return PTR_ERR(dest);
    net_namespace* link_net = nullptr;
    if (tb[LINK_ATTR_LINK_NS_ID]) {
        link_net = netns_find_by_id(dest, nla_read_s32(tb[LINK_ATTR_LINK_NS_ID]));
        if (!link_net) {
            nl_set_err_msg(extack, "Unknown network namespace id");
            err = -EINVAL;
            goto out;
        }
        if (!netlink_ns_capable(skb, link_net->user_ns, CAP_NET_ADMIN)) {
            err = -EPERM;
            goto out;
        }
    }

    // With a link namespace the device is created there first, next to the devices it refers to,
    // and moved to its destination only after registration.
    dev = rtnl_create_link(link_net ? link_net : dest, ifname, name_assign_type, ops, tb, extack);
    if (IS_ERR(dev)) {
        err = PTR_ERR(dev);
        goto out;
    }
    // Index 0 leaves the choice to registration; any other value asks for that particular index.
    dev->ifindex = ifm->index;

    if (ops->new_link) {
        err = ops->new_link(link_net ? link_net : n, dev, tb, type_data, extack);
        if (err < 0) {
            // The callback may fail before or after registering the device. It may be freed
            // directly only if it is not registered; otherwise unregistration frees it.
            if (dev->reg_state == DEV_REG_UNINITIALIZED || dev->reg_state == DEV_REG_UNREGISTERED)
                free_netdev(dev);
            goto out;
        }
    } else {
        err = register_netdevice(dev);
        if (err < 0) {
            free_netdev(dev);
            goto out;
        }
    }

    err = rtnl_configure_link(dev, ifm);
    if (err >= 0 && link_net)
        err = dev_change_net_namespace(dev, dest, ifname);
    // Comes after the move, because the master's index is looked up in the device's current
    // namespace.
    if (err >= 0 && tb[LINK_ATTR_MASTER])
        err = rtnl_link_set_master(dev, int(nla_read_u32(tb[LINK_ATTR_MASTER])), extack);
    // The device is registered by now, so it has to be unregistered rather than freed. One made by
    // the type's own callback goes through the type's delete, which can undo whatever that
    // callback set up.
    if (err < 0) {
        if (ops->new_link) {
            list_head kill = list_head_init(kill);
            ops->delete_link(dev, &kill);
            unregister_netdevice_many(&kill);
        } else {
            unregister_netdevice_queue(dev, nullptr);
        }
    }

out:
    if (link_net)
        put_net(link_net);
    put_net(dest);
    return err;
}

}  // namespace

int rtnl_link_new_entry(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    // Neither block is zeroed here, because rtnl_link_new_request clears both at the start of each
    // pass. Both frees accept null, so one failed allocation needs no separate path.
    auto* data = static_cast<nla_header**>(kmalloc(sizeof(nla_header*) * TYPE_DATA_SLOTS, GFP_KERNEL));
    auto* rq = static_cast<new_link_request*>(kmalloc(sizeof(new_link_request), GFP_KERNEL));
    int err = -ENOMEM;
    if (data && rq)
        err = rtnl_link_new_request(skb, nlh, extack, data, rq);
    kfree(rq);
    kfree(data);
    return err;
}

}  // namespace varnu
