// The switch configuration framework (see <varnu/kestrune.h>): registration of switches under
// "switchN", their default attributes, the device-tree port map, and the generic-netlink
// family "switch" that lists, reads and writes the attributes.
//
// Locks: switch_list_lock guards the list, the identifier counter and the device names; each
// switch's sw_mutex is held while a request runs the driver's functions and uses the switch's
// port and link buffers. Always the list lock first: a request finds its switch under the
// list lock and takes sw_mutex before letting the list go, so unregistration (which takes
// both, in the same order) cannot free a switch under a running request.
#include <varnu/kestrune.h>

#include <net/genetlink.h>
#include <net/netlink.h>
#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <limits.h>
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/compiler.h>
#include <varnu/netdevice.h>
#include <varnu/of.h>
#include <varnu/printk.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constinit list_head switch_list = list_head_init(switch_list);
DEFINE_MUTEX(switch_list_lock);
// The last identifier handed out; identifiers are never reused.
int switch_counter;

// The netlink layer's standard message: NLMSG_STD_SIZE of payload behind its header.
constexpr unsigned SWITCH_MSG_SIZE = NLMSG_STD_SIZE + NLMSG_HEADER_SIZE;

// ---- default attributes ----

int default_apply(switch_dev* dev, const switch_attr*, switch_value*)
{
    // A driver without the operation still gets a success answer, because register_switch offers
    // apply and reset on every switch whatever its driver provides.
    return dev->ops->apply ? dev->ops->apply(dev) : 0;
}

int default_reset(switch_dev* dev, const switch_attr*, switch_value*)
{
    return dev->ops->reset ? dev->ops->reset(dev) : 0;
}

int default_pvid_set(switch_dev* dev, const switch_attr*, switch_value* val)
{
    // Ports run from 0 to port_count - 1: on a switch with 7 ports, 6 is the highest accepted and
    // 7 gives -EINVAL.
    if (val->port_vlan >= dev->port_count)
        return -EINVAL;
    // The attribute is offered when either direction of the PVID exists, so a driver with only
    // port_pvid_get reaches this test on a write and the caller sees -EOPNOTSUPP.
    if (!dev->ops->port_pvid_set)
        return -EOPNOTSUPP;
    return dev->ops->port_pvid_set(dev, int(val->port_vlan), int(val->value.i));
}

int default_pvid_get(switch_dev* dev, const switch_attr*, switch_value* val)
{
    if (val->port_vlan >= dev->port_count)
        return -EINVAL;
    if (!dev->ops->port_pvid_get)
        return -EOPNOTSUPP;
    // The driver writes through an int pointer while the value holds a u32, hence the local;
    // starting it at 0 keeps an indeterminate number out of the value if the driver fails before
    // storing one.
    int vlan = 0;
    int err = dev->ops->port_pvid_get(dev, int(val->port_vlan), &vlan);
    val->value.i = u32(vlan);
    return err;
}

int default_link_set(switch_dev* dev, const switch_attr*, switch_value* val)
{
    if (!dev->ops->port_link_set)
        return -EOPNOTSUPP;
    // The port needs no check at this point, since switch_lookup_attr has refused numbers from
    // port_count upwards. The link is the switch's own link_buf as filled by switch_parse_link, so
    // it holds only until sw_mutex is released.
    return dev->ops->port_link_set(dev, int(val->port_vlan), val->value.link);
}

int default_link_get(switch_dev* dev, const switch_attr*, switch_value* val)
{
    if (val->port_vlan >= dev->port_count)
        return -EINVAL;
    // Cleared first so that a field the driver does not fill reads as zero instead of showing the
    // port asked about before; link_buf is one buffer shared by all ports of the switch.
    memset(&dev->link_buf, 0, sizeof(dev->link_buf));
    val->value.link = &dev->link_buf;
    if (!dev->ops->port_link_get)
        return -EOPNOTSUPP;
    return dev->ops->port_link_get(dev, int(val->port_vlan), val->value.link);
}

int default_ports_set(switch_dev* dev, const switch_attr*, switch_value* val)
{
    // For this attribute port_vlan is a VLAN index and is bounded by vlan_count, while the length
    // of the list is bounded by port_count.
    if (val->port_vlan >= dev->vlan_count || val->len > dev->port_count)
        return -EINVAL;
    if (!dev->ops->vlan_ports_set)
        return -EOPNOTSUPP;
    // The whole list is checked before anything is changed: with 5 ports, a list of 0, 1 and 9 is
    // refused at 9 while ports 0 and 1 still have their old PVIDs.
    for (u32 i = 0; i < val->len; i++) {
        if (val->value.ports[i].port >= dev->port_count)
            return -EINVAL;
    }
    // An untagged member receives the VLAN's frames untagged, so it is the port's own VLAN.
    for (u32 i = 0; i < val->len; i++) {
        const switch_port_entry& p = val->value.ports[i];
        // For VLAN 3 with port 1 untagged and port 5 tagged, port 1 gets PVID 3 and port 5 keeps
        // the PVID it had. Without a port_pvid_set operation the membership alone is written.
        if (!(p.flags & SWITCH_PORT_TAGGED) && dev->ops->port_pvid_set)
            dev->ops->port_pvid_set(dev, int(p.port), int(val->port_vlan));
    }
    return dev->ops->vlan_ports_set(dev, val);
}

int default_ports_get(switch_dev* dev, const switch_attr*, switch_value* val)
{
    if (val->port_vlan >= dev->vlan_count)
        return -EINVAL;
    if (!dev->ops->vlan_ports_get)
        return -EOPNOTSUPP;
    // The driver fills the ports array the caller put in val, which has room for port_count
    // entries, and sets val->len to the number used; switch_put_ports reads exactly that many.
    return dev->ops->vlan_ports_get(dev, val);
}

// Positions in these lists are the defaults' ids (KSW_DEFAULT_ID + position) and the bits of
// switch_dev::active_defaults.
constexpr u32 DEFAULT_PVID = 0, DEFAULT_LINK = 1, DEFAULT_PORTS = 0;

// The order of these three tables is part of the interface: an entry's position is added to
// KSW_DEFAULT_ID to form the id sent to user space, and it also selects the bit in
// active_defaults. A new default goes at the end, with its position constant. A null getter makes
// a get request fail with -EINVAL, as for the two entries here.
const switch_attr default_global[] = {
    {0, KSW_TYPE_NOVAL, "apply", "Activate changes in the hardware", default_apply, nullptr, 0, 0, 0},
    {0, KSW_TYPE_NOVAL, "reset", "Reset the switch", default_reset, nullptr, 0, 0, 0},
};
const switch_attr default_port[] = {
    {0, KSW_TYPE_INT, "pvid", "Primary VLAN ID", default_pvid_set, default_pvid_get, 0, 0, 0},
    {0, KSW_TYPE_LINK, "link", "Get port link information", default_link_set, default_link_get, 0, 0, 0},
};
const switch_attr default_vlan[] = {
    {0, KSW_TYPE_PORTS, "ports", "VLAN port mapping", default_ports_set, default_ports_get, 0, 0, 0},
};

// One level's attributes: the driver's list and the framework's defaults.
struct attr_level {
    // May be null for a driver without attributes of its own at this level; both readers test it
    // before indexing. A driver attribute's id is its position in this array.
    const switch_attr* attrs;
    u32 count;
    const switch_attr* defaults;
    u32 default_count;
    // Bit n set means defaults[n] is offered. A clear bit hides the entry from listings and makes
    // its id unknown to get and set.
    u32 active;
};

// Gathers what lookup and listing both need for one level, so the two agree on which ids exist.
// Only pointers and counts are copied; the tables stay with the driver and this framework.
attr_level level_of(const switch_dev* dev, switch_level level)
{
    const switch_dev_ops* ops = dev->ops;
    u32 active = dev->active_defaults[unsigned(level)];
    switch (level) {
    case switch_level::global:
        return {ops->global_attrs, ops->global_attr_count, default_global, ARRAY_SIZE(default_global), active};
    case switch_level::port:
        return {ops->port_attrs, ops->port_attr_count, default_port, ARRAY_SIZE(default_port), active};
    case switch_level::vlan:
        break;
    }
    // The VLAN case leaves the switch and ends here, so a value outside the enumeration would be
    // answered as VLAN too and the function always returns something.
    return {ops->vlan_attrs, ops->vlan_attr_count, default_vlan, ARRAY_SIZE(default_vlan), active};
}

// Lets register_switch drop its own "link" default when the driver brings an attribute of that
// name, so that a port does not list two. Entries without a name are skipped, as strcmp needs both
// strings.
bool driver_has_port_attr(const switch_dev_ops* ops, const char* name)
{
    for (u32 i = 0; i < ops->port_attr_count; i++) {
        if (ops->port_attrs[i].name && !strcmp(ops->port_attrs[i].name, name))
            return true;
    }
    return false;
}

// ---- registration ----

void switch_free_buffers(switch_dev* dev)
{
    // The map can be null, either because the switch has no ports or because it was freed before.
    // port_count must still have its registration value, since it bounds the walk over the segment
    // names.
    if (dev->port_map) {
        for (u32 i = 0; i < dev->port_count; i++)
            kfree(dev->port_map[i].segment);
    }
    kfree(dev->port_map);
    kfree(dev->port_buf);
    // Clearing both pointers makes a second call harmless and lets code that tests them see that
    // the buffers are gone.
    dev->port_map = nullptr;
    dev->port_buf = nullptr;
}

// Ports the device tree names: children compatible with "kestrune,port" that carry a segment
// and a (physical, virtual) pair. What the tree gets wrong is logged and skipped.
void switch_load_port_map(switch_dev* dev)
{
    // Needs port_map already allocated with port_count entries. The caller skips the call for a
    // switch with no ports, which has no map.
    if (!dev->node)
        return;
    // of_get_next_child drops the reference on the child passed in and takes one on the child
    // returned, so running the loop to its end, with continue rather than break, leaves no
    // reference held.
    for (of_node* child = of_get_next_child(dev->node, nullptr); child; child = of_get_next_child(dev->node, child)) {
        if (of_device_is_compatible(child, "kestrune,port") <= 0)
            continue;
        const char* segment = nullptr;
        if (of_property_read_string(child, "kestrune,segment", &segment))
            continue;
        int len = 0;
        const void* cells = of_get_property(child, "kestrune,portmap", &len);
        if (!cells)
            continue;
        // The property must be exactly two 32-bit cells, 8 bytes: the physical port, then the
        // virtual one. With 8 ports, the cells 2 and 5 set port_map[2].virt to 5.
        if (len != 8) {
            pr_err("%s: failed to parse port mapping\n", child->name);
            continue;
        }
        s32 phys = s32(get_unaligned_be32(cells));
        u32 virt = get_unaligned_be32(static_cast<const u8*>(cells) + 4);
        // The sign is tested before the cast, and the index is bounded by port_count because it
        // goes straight into port_map.
        if (phys < 0 || u32(phys) >= dev->port_count) {
            pr_err("%s: physical port index out of range\n", child->name);
            continue;
        }
        switch_port_map_entry& e = dev->port_map[phys];
        // Two children may name the same physical port. The later one wins, and the earlier copy
        // of the name is freed here; on the first use the pointer is null from kcalloc and kfree
        // ignores it.
        kfree(e.segment);
        // The map holds its own copy, released by switch_free_buffers. If the copy fails, the
        // segment stays null and enumeration shows the port as one without a mapping.
        e.segment = kstrdup(segment, GFP_KERNEL);
        e.virt = virt;
    }
}

// The lowest "switchN" number (0 to 31) no registered switch holds, or -1.
int switch_free_number()
{
    // One bit for each number in use. With switch0 and switch2 registered, used is binary 101, the
    // lowest clear bit is 1, and the new switch becomes switch1. The caller holds
    // switch_list_lock, so the answer stays true until the name is written.
    u32 used = 0;
    for (switch_dev* d : list_entries(&switch_list, &switch_dev::list)) {
        int n;
        if (sscanf(d->device_name, "switch%d", &n) == 1 && n >= 0 && n < SWITCH_MAX_NAMES)
            used |= 1u << n;
    }
    // The full mask is handled apart because __builtin_ctz is undefined for 0, which is what ~used
    // would then be.
    return used == ~0u ? -1 : __builtin_ctz(~used);
}

}  // namespace

// Prepares everything a request may touch and links the switch only at the end. The caller sets
// ops, port_count, vlan_count and an alias or a netdev beforehand, keeps dev alive until
// unregister_switch, and gets 0 or a negative errno; on failure the switch is not on the list and
// its buffers are freed.
int register_switch(switch_dev* dev, net_device* netdev)
{
    list_init(&dev->list);
    if (netdev) {
        dev->netdev = netdev;
        if (!dev->alias)
            dev->alias = netdev->name;
    }
    // Enumeration puts the alias in each switch's message without testing it, so a switch needs
    // one of its own or a network device to borrow the name from.
    BUG_ON(!dev->alias);

    {
        mutex_guard g(&switch_list_lock);
        if (switch_counter == INT_MAX)
            return -ENOMEM;
    }
    dev->port_buf = nullptr;
    dev->port_map = nullptr;
    // A switch without ports keeps both pointers null. The users of the buffers either test the
    // pointer or are stopped by port_count being 0.
    if (dev->port_count) {
        dev->port_buf = static_cast<switch_port_entry*>(kcalloc(dev->port_count, sizeof(switch_port_entry), GFP_KERNEL));
        if (!dev->port_buf)
            return -ENOMEM;
        dev->port_map =
            static_cast<switch_port_map_entry*>(kcalloc(dev->port_count, sizeof(switch_port_map_entry), GFP_KERNEL));
        if (!dev->port_map) {
            kfree(dev->port_buf);
            dev->port_buf = nullptr;
            return -ENOMEM;
        }
    }

    const switch_dev_ops* ops = dev->ops;
    // Bits 0 and 1, "apply" and "reset", are offered on every switch. The port and VLAN defaults
    // below depend on what the driver can do.
    dev->active_defaults[unsigned(switch_level::global)] = 0x3;
    dev->active_defaults[unsigned(switch_level::port)] = 0;
    dev->active_defaults[unsigned(switch_level::vlan)] = 0;
    if (ops->vlan_ports_get || ops->vlan_ports_set)
        dev->active_defaults[unsigned(switch_level::vlan)] |= 1u << DEFAULT_PORTS;
    if (ops->port_pvid_get || ops->port_pvid_set)
        dev->active_defaults[unsigned(switch_level::port)] |= 1u << DEFAULT_PVID;
    // Only a getter earns the default link attribute: a driver with port_link_set alone does not
    // get it.
    if (ops->port_link_get && !driver_has_port_attr(ops, "link"))
        dev->active_defaults[unsigned(switch_level::port)] |= 1u << DEFAULT_LINK;

    // The mutex must be ready before the switch is linked, because a request may lock it as soon
    // as the list lock is released.
    __mutex_init(&dev->sw_mutex, "&dev->sw_mutex", nullptr);
    mutex_guard g(&switch_list_lock);
    // The counter goes up before use, so the first switch gets 1. An identifier is used up even if
    // no name is free below.
    dev->id = ++switch_counter;
    int number = switch_free_number();
    if (number < 0) {
        // The switch was never linked, so no request can know it, and its buffers can be freed
        // without the list lock.
        g.unlock();
        switch_free_buffers(dev);
        return -ENFILE;
    }
    if (dev->port_count)
        switch_load_port_map(dev);
    snprintf(dev->device_name, sizeof(dev->device_name), "switch%d", number);
    // Linking comes last: from here on, requests can find the switch once the lock is dropped, so
    // the map, the name and the identifier must be complete.
    list_push_back(&dev->list, &switch_list);
    return 0;
}

// Taking sw_mutex waits for a request already running on the switch. Once it is unlinked under
// both locks, no new request can find it, so the buffers are freed after the locks are released.
void unregister_switch(switch_dev* dev)
{
    {
        mutex_guard l(&switch_list_lock);
        mutex_guard s(&dev->sw_mutex);
        list_unlink_init(&dev->list);
    }
    switch_free_buffers(dev);
}

// A ready-made link setter for drivers whose ports are plain MII PHYs, built on the driver's
// phy_reg_write. It writes the control register of the PHY numbered like the port.
int switch_generic_set_link(switch_dev* dev, int port, switch_link* link)
{
    constexpr u8 MII_CONTROL = 0;
    constexpr u16 CONTROL_FULL_DUPLEX = 0x0100, CONTROL_ANEG_RESTART = 0x0200, CONTROL_ANEG_ENABLE = 0x1000;
    constexpr u16 CONTROL_SPEED_100 = 0x2000, CONTROL_SPEED_1000 = 0x0040;
    if (!dev->ops->phy_reg_write) {
        pr_warn("%s: no PHY register write to set the link of port %d\n", dev->device_name, port);
        return -ENOTSUPP;
    }
    // Negotiation takes precedence: speed and duplex are then ignored. The register is first
    // cleared, then written with enable and restart together, 0x1200.
    if (link->aneg) {
        dev->ops->phy_reg_write(dev, port, MII_CONTROL, 0);
        dev->ops->phy_reg_write(dev, port, MII_CONTROL, CONTROL_ANEG_ENABLE | CONTROL_ANEG_RESTART);
        return 0;
    }
    // For a forced link the register value is built from nothing: 100 Mbit/s full duplex gives
    // 0x2100, 1000 full gives 0x0140, and 10 half gives 0. An unknown speed returns before
    // anything is written.
    u16 control = link->duplex ? CONTROL_FULL_DUPLEX : 0;
    switch (link->speed) {
    case 10:
        break;
    case 100:
        control |= CONTROL_SPEED_100;
        break;
    case 1000:
        control |= CONTROL_SPEED_1000;
        break;
    default:
        return -ENOTSUPP;
    }
    dev->ops->phy_reg_write(dev, port, MII_CONTROL, control);
    return 0;
}

// ---- the family ----

namespace {

// Requests are read leniently: what is not listed here is accepted unchecked.
constexpr nla_policy_entry switch_policy[KSW_A_MAX + 1] = {
    {},                                    // unspecified
    nla_policy_of(NLA_KIND_U32),           // KSW_A_TYPE
    nla_policy_of(NLA_KIND_U32),           // KSW_A_IDENT
    {}, {}, {}, {}, {}, {}, {},            // the enumeration's answers
    nla_policy_of(NLA_KIND_U32),           // KSW_A_ATTR_ID
    {}, {},                                // the list's answers
    nla_policy_of(NLA_KIND_U32),           // KSW_A_PORT
    nla_policy_of(NLA_KIND_U32),           // KSW_A_VLAN
    nla_policy_of(NLA_KIND_U32),           // KSW_A_INT
    nla_policy_of(NLA_KIND_NUL_STRING),    // KSW_A_STR
    nla_policy_of(NLA_KIND_NESTED),        // KSW_A_PORT_LIST
    nla_policy_of(NLA_KIND_NESTED),        // KSW_A_LINK
    {}, {}, {},
};
// The policy table is filled by position, so these numbers tie it to the attribute enumeration; if
// an attribute is inserted there, the build stops until the table is adjusted.
static_assert(KSW_A_ATTR_ID == 10 && KSW_A_STR == 16 && KSW_A_MAX == 21);

// Indexed by the attributes inside one port entry: the port number, then the tagged flag, whose
// mere presence means tagged.
constexpr nla_policy_entry port_entry_policy[KSW_PE_TAGGED + 1] = {
    {},
    nla_policy_of(NLA_KIND_U32),
    nla_policy_of(NLA_KIND_FLAG),
};

// Position 6 is the speed, the one number in the nest; the other attributes are flags that carry
// no payload.
constexpr nla_policy_entry link_policy[KSW_LINK_MAX + 1] = {
    {},
    nla_policy_of(NLA_KIND_FLAG),
    nla_policy_of(NLA_KIND_FLAG),
    nla_policy_of(NLA_KIND_FLAG),
    nla_policy_of(NLA_KIND_FLAG),
    nla_policy_of(NLA_KIND_FLAG),
    nla_policy_of(NLA_KIND_U32),
    nla_policy_of(NLA_KIND_FLAG),
    nla_policy_of(NLA_KIND_FLAG),
};

// Declared ahead of its definition because the reply builders name the family, while the family's
// table names the handlers that use those builders.
extern genl_family switch_family;

// The switch a request names (KSW_A_IDENT), returned with its sw_mutex held, or null.
switch_dev* switch_get_locked(genl_request_info* info)
{
    const nla_header* a = info->attrs[KSW_A_IDENT];
    if (!a)
        return nullptr;
    int id = int(nla_read_u32(a));
    mutex_guard g(&switch_list_lock);
    for (switch_dev* dev : list_entries(&switch_list, &switch_dev::list)) {
        if (dev->id == id) {
            // Taken while the list lock is still held, so the switch cannot be unregistered in
            // between. The guard lets the list lock go on return, and the caller must unlock
            // sw_mutex itself.
            mutex_lock(&dev->sw_mutex);
            return dev;
        }
    }
    return nullptr;
}

// Runs `handler` on the switch the request names, under its sw_mutex.
template <int (*Handler)(switch_dev* dev, genl_request_info* info)>
int with_switch(skbuff*, genl_request_info* info)
{
    switch_dev* dev = switch_get_locked(info);
    // A request without an identifier and one naming an unknown switch look the same to the
    // caller, -EINVAL. No lock is held in either case.
    if (!dev)
        return -EINVAL;
    int err = Handler(dev, info);
    mutex_unlock(&dev->sw_mutex);
    return err;
}

// Relies on the numbering of the commands: list, get and set of the global level come first, then
// those of ports, then those of VLANs. A command added between them would change the level chosen
// here.
switch_level level_of_cmd(u8 cmd)
{
    if (cmd <= KSW_CMD_SET_GLOBAL)
        return switch_level::global;
    if (cmd <= KSW_CMD_SET_PORT)
        return switch_level::port;
    return switch_level::vlan;
}

// The attribute a get or set names, with the value's port or VLAN filled in; null when the
// request names none that is offered.
const switch_attr* switch_lookup_attr(switch_dev* dev, genl_request_info* info, switch_value* val)
{
    nla_header** tb = info->attrs;
    if (!tb[KSW_A_ATTR_ID])
        return nullptr;
    switch_level level = level_of_cmd(info->genlhdr->cmd);
    val->port_vlan = 0;
    if (level == switch_level::port) {
        if (!tb[KSW_A_PORT])
            return nullptr;
        val->port_vlan = nla_read_u32(tb[KSW_A_PORT]);
        // This is where the port is bounded for drivers' own attributes as well, so their
        // functions receive a port below port_count; the VLAN branch does the same with
        // vlan_count.
        if (val->port_vlan >= dev->port_count)
            return nullptr;
    } else if (level == switch_level::vlan) {
        if (!tb[KSW_A_VLAN])
            return nullptr;
        val->port_vlan = nla_read_u32(tb[KSW_A_VLAN]);
        if (val->port_vlan >= dev->vlan_count)
            return nullptr;
    }
    attr_level l = level_of(dev, level);
    u32 id = nla_read_u32(tb[KSW_A_ATTR_ID]);
    const switch_attr* attr;
    // Ids from KSW_DEFAULT_ID upwards are the framework's: KSW_DEFAULT_ID + 1 at port level is
    // "link". Lower ids index the driver's list.
    if (id >= KSW_DEFAULT_ID) {
        id -= KSW_DEFAULT_ID;
        // The count is tested before the shift, which keeps the shift within the 32 bits of the
        // mask.
        if (id >= l.default_count || !(l.active & (1u << id)))
            return nullptr;
        attr = &l.defaults[id];
    } else {
        if (!l.attrs || id >= l.count)
            return nullptr;
        attr = &l.attrs[id];
    }
    return attr->disabled ? nullptr : attr;
}

// A port list from KSW_A_PORT_LIST into the switch's port buffer.
int switch_parse_ports(switch_dev* dev, const nla_header* list, switch_value* val)
{
    // Cleared because the parser only sets the tagged flag and never resets it; an entry would
    // otherwise keep the flag of an earlier request.
    if (dev->port_buf)
        memset(dev->port_buf, 0, dev->port_count * sizeof(switch_port_entry));
    val->value.ports = dev->port_buf;
    val->len = 0;
    // A request without a list is an empty list, not an error: the setter is called with len 0.
    if (!list)
        return 0;
    int left = nla_payload_len(list);
    for (const nla_header* e = static_cast<const nla_header*>(nla_payload(list)); nla_fits(e, left);
         e = nla_step(e, &left)) {
        // The buffer has port_count entries, so a longer list is refused before the write. It also
        // covers a switch without ports, whose buffer is null: its first entry already ends here.
        if (val->len >= dev->port_count)
            return -EINVAL;
        nla_header* tb[KSW_PE_TAGGED + 1];
        if (nla_parse_nest_liberal(tb, KSW_PE_TAGGED, e, port_entry_policy, nullptr))
            return -EINVAL;
        if (!tb[KSW_PE_PORT])
            return -EINVAL;
        switch_port_entry& p = dev->port_buf[val->len++];
        // The number is taken as sent. default_ports_set compares it with port_count; a driver's
        // own attribute of this type has to do so itself.
        p.port = nla_read_u32(tb[KSW_PE_PORT]);
        if (tb[KSW_PE_TAGGED])
            p.flags |= SWITCH_PORT_TAGGED;
    }
    return 0;
}

int switch_parse_link(switch_dev* dev, const nla_header* nla, switch_value* val)
{
    memset(&dev->link_buf, 0, sizeof(dev->link_buf));
    val->value.link = &dev->link_buf;
    // Without the nest the setter gets an all-zero link: speed 0, half duplex, no negotiation.
    if (!nla)
        return 0;
    nla_header* tb[KSW_LINK_MAX + 1];
    if (nla_parse_nest_liberal(tb, KSW_LINK_MAX, nla, link_policy, nullptr))
        return -EINVAL;
    dev->link_buf.duplex = !!tb[KSW_LINK_DUPLEX];
    dev->link_buf.aneg = !!tb[KSW_LINK_ANEG];
    // Once the nest is there the speed is mandatory, even with negotiation requested. The
    // flow-control and link-up flags are not read and stay 0.
    if (!tb[KSW_LINK_SPEED])
        return -EINVAL;
    dev->link_buf.speed = nla_read_s32(tb[KSW_LINK_SPEED]);
    return 0;
}

// Runs under sw_mutex through with_switch, which is what makes it possible to parse into the
// switch's shared port and link buffers and hand them to the setter.
int switch_set_attr(switch_dev* dev, genl_request_info* info)
{
    switch_value val = {};
    const switch_attr* attr = switch_lookup_attr(dev, info, &val);
    if (!attr || !attr->set)
        return -EINVAL;
    val.attr = attr;
    nla_header** tb = info->attrs;
    int err = 0;
    switch (attr->type) {
    case KSW_TYPE_NOVAL:
        break;
    case KSW_TYPE_INT:
        if (!tb[KSW_A_INT])
            return -EINVAL;
        val.value.i = nla_read_u32(tb[KSW_A_INT]);
        break;
    case KSW_TYPE_STRING:
        if (!tb[KSW_A_STR])
            return -EINVAL;
        // Points into the request message itself, so the string lasts only for this call and a
        // setter that keeps it must copy it.
        val.value.s = static_cast<const char*>(nla_payload(tb[KSW_A_STR]));
        break;
    case KSW_TYPE_PORTS:
        err = switch_parse_ports(dev, tb[KSW_A_PORT_LIST], &val);
        break;
    case KSW_TYPE_LINK:
        err = switch_parse_link(dev, tb[KSW_A_LINK], &val);
        break;
    default:
        return -EINVAL;
    }
    if (err)
        return err;
    return attr->set(dev, attr, &val);
}

int switch_cmd_set(skbuff* skb, genl_request_info* info)
{
    // The family's admin flag refuses the request first; this holds should a caller reach
    // the handler some other way.
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    return with_switch<switch_set_attr>(skb, info);
}

// A reply message (command KSW_CMD_REPLY to the requester): its family header, or null with
// *msg freed.
void* switch_reply_start(skbuff** msg, genl_request_info* info, int flags)
{
    *msg = alloc_skb(SWITCH_MSG_SIZE, GFP_KERNEL);
    if (!*msg)
        return nullptr;
    void* hdr = genlmsg_put(*msg, info->snd_portid, info->snd_seq, &switch_family, flags, KSW_CMD_REPLY);
    if (!hdr) {
        // The buffer is freed and the caller's pointer cleared together, so an error path that
        // frees *msg afterwards does no harm.
        kfree_skb(*msg);
        *msg = nullptr;
    }
    return hdr;
}

int switch_put_port_entry(skbuff* msg, const switch_port_entry& p)
{
    nla_header* e = nla_nest_open(msg, KSW_A_PORT_ENTRY);
    if (!e)
        return -EMSGSIZE;
    if (nla_put_word(msg, KSW_PE_PORT, p.port) ||
        ((p.flags & SWITCH_PORT_TAGGED) && nla_put_empty(msg, KSW_PE_TAGGED))) {
        // Removes the half-written entry, so a message that has run full still ends on a whole
        // entry and can be sent as it is.
        nla_nest_drop(msg, e);
        return -EMSGSIZE;
    }
    nla_nest_close(msg, e);
    return 0;
}

// Adds a port list to the reply in *msg; a list longer than one message holds goes out in
// several, each with its part of the list, *msg and *hdr then being the last one.
int switch_put_ports(skbuff** msg, void** hdr, genl_request_info* info, const switch_value* val)
{
    nla_header* list = nla_nest_open(*msg, KSW_A_PORT_LIST);
    if (!list)
        return -ENOMEM;
    for (u32 i = 0; i < val->len; i++) {
        // Zero means the entry went in. Otherwise the message is full: it is closed and sent, and
        // the same entry i opens the next one, so no port is lost or sent twice.
        if (!switch_put_port_entry(*msg, val->value.ports[i]))
            continue;
        nla_nest_close(*msg, list);
        genlmsg_end(*msg, *hdr);
        // Sending gives the buffer away even when it fails. Clearing *msg first keeps
        // switch_get_attr, which frees msg on an error, from freeing it a second time.
        skbuff* full = *msg;
        *msg = nullptr;
        int err = genlmsg_reply(full, info);
        if (err)
            return err;
        *hdr = switch_reply_start(msg, info, 0);
        if (!*hdr)
            return -ENOMEM;
        list = nla_nest_open(*msg, KSW_A_PORT_LIST);
        // An entry that does not fit an otherwise empty message never will, so this ends the reply
        // instead of trying again.
        if (!list || switch_put_port_entry(*msg, val->value.ports[i]))
            return -ENOMEM;
    }
    nla_nest_close(*msg, list);
    return 0;
}

int switch_put_link(skbuff* msg, const switch_link* link)
{
    nla_header* nest = nla_nest_open(msg, KSW_A_LINK);
    if (!nest)
        return -EMSGSIZE;
    const struct {
        int type;
        bool set;
    } flags[] = {
        {KSW_LINK_UP, link->link != 0},
        {KSW_LINK_DUPLEX, link->duplex != 0},
        {KSW_LINK_ANEG, link->aneg != 0},
        {KSW_LINK_TX_FLOW, link->tx_flow != 0},
        {KSW_LINK_RX_FLOW, link->rx_flow != 0},
    };
    // Only flags that are set are written; the reader takes an absent one as false. On an error
    // the nest stays open, which is harmless because the caller then frees the whole message.
    for (const auto& f : flags) {
        if (f.set && nla_put_empty(msg, f.type))
            return -EMSGSIZE;
    }
    if (nla_put_word(msg, KSW_LINK_SPEED, u32(link->speed)))
        return -EMSGSIZE;
    if ((link->eee & SWITCH_EEE_100BASET_FULL) && nla_put_empty(msg, KSW_LINK_EEE_100))
        return -EMSGSIZE;
    if ((link->eee & SWITCH_EEE_1000BASET_FULL) && nla_put_empty(msg, KSW_LINK_EEE_1000))
        return -EMSGSIZE;
    nla_nest_close(msg, nest);
    return 0;
}

int switch_get_attr(switch_dev* dev, genl_request_info* info)
{
    switch_value val = {};
    const switch_attr* attr = switch_lookup_attr(dev, info, &val);
    if (!attr || !attr->get)
        return -EINVAL;
    val.attr = attr;
    // The buffers are cleared before the getter runs, so it sees no leftovers of an earlier
    // request. Getters of the other types store their number or string pointer in val directly.
    if (attr->type == KSW_TYPE_PORTS) {
        if (dev->port_buf)
            memset(dev->port_buf, 0, dev->port_count * sizeof(switch_port_entry));
        val.value.ports = dev->port_buf;
    } else if (attr->type == KSW_TYPE_LINK) {
        memset(&dev->link_buf, 0, sizeof(dev->link_buf));
        val.value.link = &dev->link_buf;
    }
    // The driver is asked before a message is allocated, so its error goes straight back with
    // nothing to free.
    int err = attr->get(dev, attr, &val);
    if (err)
        return err;

    skbuff* msg;
    void* hdr = switch_reply_start(&msg, info, 0);
    if (!hdr)
        return -ENOMEM;
    switch (attr->type) {
    case KSW_TYPE_INT:
        err = nla_put_word(msg, KSW_A_INT, val.value.i) ? -ENOMEM : 0;
        break;
    case KSW_TYPE_STRING:
        err = nla_put_text(msg, KSW_A_STR, val.value.s) ? -ENOMEM : 0;
        break;
    case KSW_TYPE_PORTS:
        // Takes the addresses because a long list replaces both the message and its header; what
        // is finished and sent below is then the last part.
        err = switch_put_ports(&msg, &hdr, info, &val);
        break;
    case KSW_TYPE_LINK:
        err = switch_put_link(msg, val.value.link) ? -EPERM : 0;
        break;
    default:
        err = -EINVAL;
        break;
    }
    if (err) {
        kfree_skb(msg);
        return err;
    }
    genlmsg_end(msg, hdr);
    return genlmsg_reply(msg, info);
}

// One list entry: a multi-part message with the attribute's id, type, name and description.
int switch_put_attr_entry(skbuff* msg, genl_request_info* info, const switch_attr* attr, u32 id)
{
    void* hdr = genlmsg_put(msg, info->snd_portid, info->snd_seq, &switch_family, NLM_F_MULTI, KSW_CMD_REPLY);
    if (!hdr)
        return -EMSGSIZE;
    if (nla_put_word(msg, KSW_A_ATTR_ID, id) || nla_put_word(msg, KSW_A_ATTR_TYPE, u32(attr->type)) ||
        nla_put_text(msg, KSW_A_ATTR_NAME, attr->name) ||
        (attr->description && nla_put_text(msg, KSW_A_ATTR_DESC, attr->description))) {
        // Cuts the message back to where this entry began, so the entries before it remain valid
        // and can be sent.
        genlmsg_cancel(msg, hdr);
        return -EMSGSIZE;
    }
    genlmsg_end(msg, hdr);
    return 0;
}

// The entries go out packed into buffers; *msg is the one being filled, or null.
int switch_list_one(skbuff** msg, genl_request_info* info, const switch_attr* attr, u32 id)
{
    // The usual case: the entry fits the buffer being filled. If it does not, that buffer is sent
    // and the entry is written again into a new one.
    if (*msg && !switch_put_attr_entry(*msg, info, attr, id))
        return 0;
    if (*msg) {
        skbuff* full = *msg;
        *msg = nullptr;
        int err = genlmsg_reply(full, info);
        if (err)
            return err;
    }
    *msg = alloc_skb(SWITCH_MSG_SIZE, GFP_KERNEL);
    if (!*msg)
        return -ENOMEM;
    // The entry failed in an empty buffer, so it cannot be sent at all. *msg stays set, and
    // switch_list_attrs frees it.
    if (switch_put_attr_entry(*msg, info, attr, id))
        return -EPERM;
    return 0;
}

int switch_list_attrs(switch_dev* dev, genl_request_info* info)
{
    attr_level l = level_of(dev, level_of_cmd(info->genlhdr->cmd));
    skbuff* msg = nullptr;
    int err = 0;
    for (u32 i = 0; !err && l.attrs && i < l.count; i++) {
        // Disabled entries are left out but still count as positions: with entry 1 disabled, the
        // ids listed are 0 and 2, the ones switch_lookup_attr expects.
        if (!l.attrs[i].disabled)
            err = switch_list_one(&msg, info, &l.attrs[i], i);
    }
    for (u32 i = 0; !err && i < l.default_count; i++) {
        if (l.active & (1u << i))
            err = switch_list_one(&msg, info, &l.defaults[i], KSW_DEFAULT_ID + i);
    }
    if (err) {
        kfree_skb(msg);
        return err;
    }
    // A null message means nothing was offered at this level, and the request then succeeds
    // without an entry.
    return msg ? genlmsg_reply(msg, info) : 0;
}

int switch_put_switch(skbuff* skb, u32 portid, u32 seq, const switch_dev* dev)
{
    void* hdr = genlmsg_put(skb, portid, seq, &switch_family, NLM_F_MULTI, KSW_CMD_REPLY);
    if (!hdr)
        return -EMSGSIZE;
    // The chain stops at the first attribute that does not fit. The chip name is optional and is
    // simply left out when null.
    bool ok = !nla_put_word(skb, KSW_A_IDENT, u32(dev->id)) && !nla_put_text(skb, KSW_A_DEV_NAME, dev->device_name) &&
              !nla_put_text(skb, KSW_A_ALIAS, dev->alias) && (!dev->name || !nla_put_text(skb, KSW_A_CHIP, dev->name)) &&
              !nla_put_word(skb, KSW_A_VLAN_COUNT, dev->vlan_count) &&
              !nla_put_word(skb, KSW_A_PORT_COUNT, dev->port_count) && !nla_put_word(skb, KSW_A_CPU_PORT, dev->cpu_port);
    nla_header* map = ok ? nla_nest_open(skb, KSW_A_PORT_MAP) : nullptr;
    for (u32 i = 0; map && i < dev->port_count; i++) {
        // One nest for each physical port, in order, left empty for a port without a segment; the
        // reader can therefore tell the port by counting nests.
        nla_header* port = nla_nest_open(skb, KSW_A_PORT_COUNT);
        const switch_port_map_entry* e = dev->port_map ? &dev->port_map[i] : nullptr;
        if (!port || (e && e->segment &&
                      (nla_put_text(skb, KSW_PM_SEGMENT, e->segment) || nla_put_word(skb, KSW_PM_VIRT_PORT, e->virt))))
            map = nullptr;
        else
            nla_nest_close(skb, port);
    }
    if (!map) {
        // A switch is sent whole or not at all: everything since genlmsg_put is removed, and
        // enumeration offers the same switch again in the next part.
        genlmsg_cancel(skb, hdr);
        return -EMSGSIZE;
    }
    nla_nest_close(skb, map);
    genlmsg_end(skb, hdr);
    return 0;
}

// The position in the list is cb->args[0]: the switches sent in earlier parts.
int switch_cmd_enumerate(skbuff* skb, nl_callback* cb)
{
    long start = cb->args[0], index = 0;
    u32 portid = nl_skb_cb(cb->skb)->portid;
    mutex_guard g(&switch_list_lock);
    for (switch_dev* dev : list_entries(&switch_list, &switch_dev::list)) {
        if (index < start) {
            index++;
            continue;
        }
        // The index is not advanced for a switch that did not fit. With three switches of which
        // two fit, args[0] becomes 2 and the next call starts at the third.
        if (switch_put_switch(skb, portid, cb->nlh->msg_seq, dev))
            break;
        index++;
    }
    cb->args[0] = index;
    // A non-zero length makes netlink call again for another part; once the switches are all sent
    // nothing is added, and the 0 returned ends the dump.
    return int(skb->len);
}

int switch_cmd_done(nl_callback*) { return 0; }

// Both flags are needed: one relaxes the checks for ordinary requests, the other for the
// enumeration dump.
constexpr u8 SWITCH_VALIDATE = GENL_OP_LIBERAL | GENL_OP_LIBERAL_DUMP;

// Listing and reading are open to every caller, while the three set commands carry the admin flag.
// The three levels share their handlers, which recover the level from the command number.
constexpr genl_op switch_ops[] = {
    {nullptr, nullptr, switch_cmd_enumerate, switch_cmd_done, KSW_CMD_ENUMERATE, 0, 0, SWITCH_VALIDATE},
    {with_switch<switch_list_attrs>, nullptr, nullptr, nullptr, KSW_CMD_LIST_GLOBAL, 0, 0, SWITCH_VALIDATE},
    {with_switch<switch_get_attr>, nullptr, nullptr, nullptr, KSW_CMD_GET_GLOBAL, 0, 0, SWITCH_VALIDATE},
    {switch_cmd_set, nullptr, nullptr, nullptr, KSW_CMD_SET_GLOBAL, 0, GENL_OP_ADMIN, SWITCH_VALIDATE},
    {with_switch<switch_list_attrs>, nullptr, nullptr, nullptr, KSW_CMD_LIST_PORT, 0, 0, SWITCH_VALIDATE},
    {with_switch<switch_get_attr>, nullptr, nullptr, nullptr, KSW_CMD_GET_PORT, 0, 0, SWITCH_VALIDATE},
    {switch_cmd_set, nullptr, nullptr, nullptr, KSW_CMD_SET_PORT, 0, GENL_OP_ADMIN, SWITCH_VALIDATE},
    {with_switch<switch_list_attrs>, nullptr, nullptr, nullptr, KSW_CMD_LIST_VLAN, 0, 0, SWITCH_VALIDATE},
    {with_switch<switch_get_attr>, nullptr, nullptr, nullptr, KSW_CMD_GET_VLAN, 0, 0, SWITCH_VALIDATE},
    {switch_cmd_set, nullptr, nullptr, nullptr, KSW_CMD_SET_VLAN, 0, GENL_OP_ADMIN, SWITCH_VALIDATE},
};

constinit genl_family switch_family = {
    .id = 0,
    .hdrsize = 0,
    .name = KSW_GENL_NAME,
    .version = KSW_GENL_VERSION,
    .maxattr = KSW_A_MAX,
    .netnsok = false,
    .parallel_ops = false,
    .policy = switch_policy,
    .pre_doit = nullptr,
    .post_doit = nullptr,
    .attrbuf = nullptr,
    .ops = switch_ops,
    .mcgrps = nullptr,
    .n_ops = ARRAY_SIZE(switch_ops),
    .n_mcgrps = 0,
    .mcgrp_offset = 0,
    .owner = nullptr,
};

}  // namespace

// Must run before the first register_switch, because initialising the list anew would drop
// switches already linked. The result is that of the family's registration.
int switch_framework_start()
{
    {
        mutex_guard g(&switch_list_lock);
        list_init(&switch_list);
    }
    return genl_register_family(&switch_family);
}

}  // namespace varnu
