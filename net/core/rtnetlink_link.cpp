// Link messages: one device described in a link header and its attributes, the answers to
// RTM_GETLINK (one device, or a dump of a namespace's devices with filters), the link
// notifications to the link group and the device events that turn into them.
//
// Every fill runs under RTNL. A fill that runs out of room trims the buffer back to where its
// message began, so a dump retries the device in its next buffer.
#include <net/af_netlink.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sch_generic.h>
#include <net/sock.h>
#include <net/xdp.h>
#include <varnu/err.h>
#include <varnu/ktl/initializer_list.h>
#include <varnu/netdevice.h>
#include <varnu/notifier.h>
#include <varnu/printk.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Shared entries for the plain kinds, so the loops below can give one rule to a whole list of
// attributes.
constexpr nla_policy_entry u32_entry = nla_policy_of(NLA_KIND_U32);
constexpr nla_policy_entry u8_entry = nla_policy_of(NLA_KIND_U8);
constexpr nla_policy_entry s32_entry = nla_policy_of(NLA_KIND_S32);
constexpr nla_policy_entry nested_entry = nla_policy_of(NLA_KIND_NESTED);

constexpr auto make_link_policy()
{
    // The array is wrapped in a struct because a function cannot return a bare array. It is
    // indexed by attribute type, so it needs LINK_ATTR_MAX + 1 slots, and slots not set below stay
    // zero-initialised.
    struct table {
        nla_policy_entry e[LINK_ATTR_MAX + 1];
    } t{};
    t.e[LINK_ATTR_ADDRESS] = nla_policy_of(NLA_KIND_BINARY, MAX_ADDR_LEN_DEV);
    t.e[LINK_ATTR_BROADCAST] = nla_policy_of(NLA_KIND_BINARY, MAX_ADDR_LEN_DEV);
    // The limit leaves out the terminating NUL, so the longest accepted name still fits a
    // char[IFNAMSIZ_DEV] buffer once it is terminated.
    t.e[LINK_ATTR_NAME] = nla_policy_of(NLA_KIND_STRING, IFNAMSIZ_DEV - 1);
    for (int a : {LINK_ATTR_MTU, LINK_ATTR_LINK, LINK_ATTR_MASTER, LINK_ATTR_TX_QUEUE_LEN, LINK_ATTR_WEIGHT,
                  LINK_ATTR_NETNS_BY_PID, LINK_ATTR_GROUP, LINK_ATTR_NETNS_BY_FD, LINK_ATTR_FILTER_MASK, LINK_ATTR_PROMISC_COUNT,
                  LINK_ATTR_TX_QUEUES, LINK_ATTR_RX_QUEUES, LINK_ATTR_CARRIER_CHANGE_COUNT,
                  LINK_ATTR_SEGMENT_COUNT_LIMIT, LINK_ATTR_SEGMENT_SIZE_LIMIT, LINK_ATTR_EVENT, LINK_ATTR_CARRIER_UP_COUNT,
                  LINK_ATTR_CARRIER_DOWN_COUNT, LINK_ATTR_MIN_MTU, LINK_ATTR_MAX_MTU})
        t.e[a] = u32_entry;
    // A minimum rather than an exact length: a payload longer than link_device_map still passes.
    t.e[LINK_ATTR_DEVICE_MAP] = nla_policy_of(NLA_KIND_MIN_LEN, sizeof(link_device_map));
    for (int a : {LINK_ATTR_OPER_STATE, LINK_ATTR_LINK_MODE, LINK_ATTR_CARRIER, LINK_ATTR_PROTO_DOWN})
        t.e[a] = u8_entry;
    for (int a : {LINK_ATTR_LINK_INFO, LINK_ATTR_VF_LIST, LINK_ATTR_VF_PORTS, LINK_ATTR_OWN_PORT,
                  LINK_ATTR_FAMILY_DATA, LINK_ATTR_XDP})
        t.e[a] = nested_entry;
    t.e[LINK_ATTR_ALIAS] = nla_policy_of(NLA_KIND_BINARY, IFALIASZ_DEV - 1);
    t.e[LINK_ATTR_PORT_ID] = nla_policy_of(NLA_KIND_BINARY, MAX_ADDR_LEN_DEV);
    t.e[LINK_ATTR_SWITCH_ID] = nla_policy_of(NLA_KIND_BINARY, MAX_ADDR_LEN_DEV);
    t.e[LINK_ATTR_LINK_NS_ID] = s32_entry;
    t.e[LINK_ATTR_TARGET_NS_ID] = s32_entry;
    return t;
}
constexpr auto link_policy_table = make_link_policy();

constexpr auto make_link_info_policy()
{
    // Same scheme as the link policy, for the attributes nested inside LINK_ATTR_LINK_INFO. The
    // DATA entries are checked just as nests here, since their contents depend on the link kind.
    struct table {
        nla_policy_entry e[LINK_INFO_MAX + 1];
    } t{};
    t.e[LINK_INFO_KIND] = nla_policy_of(NLA_KIND_STRING);
    t.e[LINK_INFO_DATA] = nested_entry;
    t.e[LINK_INFO_SLAVE_KIND] = nla_policy_of(NLA_KIND_STRING);
    t.e[LINK_INFO_SLAVE_DATA] = nested_entry;
    return t;
}
constexpr auto link_info_policy_table = make_link_info_policy();

}  // namespace

// The tables are static, so these pointers stay valid, but they drop the array length. A parse
// must pass the matching maximum: LINK_ATTR_MAX with the first, LINK_INFO_MAX with the second.
const nla_policy_entry* const rtnl_link_policy = link_policy_table.e;
const nla_policy_entry* const rtnl_link_info_policy = link_info_policy_table.e;

// ---- writing one link message ----

namespace {

// -EOPNOTSUPP means the device has no such id, so the attribute is left out and the fill goes on.
// Any other error stops the whole message. The two functions below follow the same rule.
int rtnl_link_fill_port_id(skbuff* skb, net_device* dev)
{
    netdev_phys_item_id ppid = {};
    int err = dev_get_phys_port_id(dev, &ppid);
    if (err == -EOPNOTSUPP)
        return 0;
    if (err)
        return err;
    return nla_put(skb, LINK_ATTR_PORT_ID, ppid.id_len, ppid.id);
}

int fill_port_name(skbuff* skb, net_device* dev)
{
    char name[IFNAMSIZ_DEV] = {};
    int err = dev_get_phys_port_name(dev, name, sizeof(name));
    if (err == -EOPNOTSUPP)
        return 0;
    if (err)
        return err;
    // nla_put_text needs a terminated string, and the name may have filled the whole buffer.
    name[IFNAMSIZ_DEV - 1] = '\0';
    return nla_put_text(skb, LINK_ATTR_PORT_NAME, name);
}

int rtnl_link_fill_switch_id(skbuff* skb, net_device* dev)
{
    netdev_phys_item_id psid = {};
    int err = dev_get_port_parent_id(dev, &psid, false);
    if (err == -EOPNOTSUPP)
        return 0;
    if (err)
        return err;
    return nla_put(skb, LINK_ATTR_SWITCH_ID, psid.id_len, psid.id);
}

// Writes the counters twice: in full as 64-bit values, then cut to 32 bits for readers of the
// older layout.
int rtnl_link_fill_stats(skbuff* skb, net_device* dev)
{
    nla_header* a64 = nla_reserve(skb, LINK_ATTR_COUNTERS64, sizeof(device_stats64));
    if (!a64)
        return -EMSGSIZE;
    // The counters are gathered in an aligned local and copied over, because a netlink payload is
    // guaranteed just 4-byte alignment, too little for direct u64 stores on some machines.
    device_stats64 st;
    dev_get_stats(dev, &st);
    memcpy(nla_payload(a64), &st, sizeof(st));
    nla_header* a32 = nla_reserve(skb, LINK_ATTR_COUNTERS32, 24 * sizeof(u32));
    if (!a32)
        return -EMSGSIZE;
    // Walks the struct as an array of u64, which relies on rx_packets being followed by 23 more
    // u64 counters without gaps. Reordering device_stats64 would silently change what the 32-bit
    // attribute reports.
    const u64* from = &st.rx_packets;
    u32 low[24];
    for (int i = 0; i < 24; i++)
        low[i] = u32(from[i]);
    memcpy(nla_payload(a32), low, sizeof(low));
    return 0;
}

// The program each XDP mode has attached: its id, 0 for none.
u32 rtnl_xdp_generic_prog_id(net_device* dev) { return dev_xdp_query_prog_id(dev, generic_xdp_install, XDP_QUERY_PROG); }

// Driver and hardware mode both ask the device's own bpf hook and differ in the command alone,
// while generic mode asks generic_xdp_install. A device without ops passes a null hook.
u32 rtnl_xdp_driver_prog_id(net_device* dev)
{
    return dev_xdp_query_prog_id(dev, dev->ops ? dev->ops->bpf : nullptr, XDP_QUERY_PROG);
}

u32 rtnl_xdp_hw_prog_id(net_device* dev)
{
    return dev_xdp_query_prog_id(dev, dev->ops ? dev->ops->bpf : nullptr, XDP_QUERY_PROG_HW);
}

// One mode: its program's id attribute when it has one, which becomes the id the message
// reports and sets the mode (several, from the second mode on).
int rtnl_link_fill_xdp_one(skbuff* skb, net_device* dev, u8* mode, u32* prog_id, u16 attr, u8 this_mode,
                           u32 (*get_prog_id)(net_device* dev))
{
    // Id 0 leaves mode and prog_id untouched, so a mode without a program leaves no trace in the
    // message.
    const u32 id = get_prog_id(dev);
    if (!id)
        return 0;
    *prog_id = id;
    *mode = *mode == LINK_XDP_MODE_NONE ? this_mode : LINK_XDP_MODE_SEVERAL;
    return nla_put_word(skb, attr, id) ? -EMSGSIZE : 0;
}

// The attached XDP programs: each mode's id, the mode, and the id when one program is attached.
int rtnl_link_fill_xdp(skbuff* skb, net_device* dev)
{
    nla_header* nest = nla_nest_open(skb, LINK_ATTR_XDP);
    if (!nest)
        return -EMSGSIZE;
    // Both values build up across the three calls below. With generic id 5 and driver id 9 the
    // mode ends as LINK_XDP_MODE_SEVERAL and prog_id as 9; with the driver program alone it ends
    // as LINK_XDP_MODE_DRIVER and 9.
    u8 mode = LINK_XDP_MODE_NONE;
    u32 prog_id = 0;
    // The || chain fixes the order: the mode byte is written after all three modes have been
    // asked, and the first failed put skips the rest.
    bool fail = rtnl_link_fill_xdp_one(skb, dev, &mode, &prog_id, LINK_XDP_GENERIC_PROG_ID, LINK_XDP_MODE_GENERIC,
                                       rtnl_xdp_generic_prog_id) ||
                rtnl_link_fill_xdp_one(skb, dev, &mode, &prog_id, LINK_XDP_DRIVER_PROG_ID, LINK_XDP_MODE_DRIVER,
                                       rtnl_xdp_driver_prog_id) ||
                rtnl_link_fill_xdp_one(skb, dev, &mode, &prog_id, LINK_XDP_OFFLOAD_PROG_ID, LINK_XDP_MODE_OFFLOAD,
                                       rtnl_xdp_hw_prog_id) ||
                nla_put_byte(skb, LINK_XDP_MODE, mode);
    // With several programs no single id speaks for the device, so the overall id is left out and
    // the reader uses the per-mode ids.
    if (!fail && prog_id && mode != LINK_XDP_MODE_SEVERAL)
        fail = nla_put_word(skb, LINK_XDP_PROG_ID, prog_id);
    if (fail) {
        nla_nest_drop(skb, nest);
        return -EMSGSIZE;
    }
    nla_nest_close(skb, nest);
    return 0;
}

// Closes a nest whose contents must still fit its 16-bit length; a longer one is removed.
int close_nest_checked(skbuff* skb, nla_header* nest)
{
    // The length runs from the nest's own header to the tail. 65535 bytes still fit, but 65540
    // would be stored as 4 and the reader would take the nest's contents for attributes that
    // follow it.
    if (skb->tail - reinterpret_cast<u8*>(nest) > 0xffff) {
        nla_nest_drop(skb, nest);
        return -EMSGSIZE;
    }
    nla_nest_close(skb, nest);
    return 0;
}

// Describes the device from two sides in one nest: its own link type through ops, and its role
// under a master through the master's ops. With neither there is no nest at all. A failure on
// either side removes the whole nest, so a half-written one never stays in the buffer.
int fill_link_info(skbuff* skb, net_device* dev)
{
    const rtnl_link_type_ops* ops = dev->link_type_ops;
    // The master lookup relies on RTNL, which also keeps the master in place while its ops fill
    // the slave data.
    net_device* master = netdev_master_upper_dev_get(dev);
    const rtnl_link_type_ops* mops = master ? master->link_type_ops : nullptr;
    if (!ops && !mops)
        return 0;
    nla_header* info = nla_nest_open(skb, LINK_ATTR_LINK_INFO);
    if (!info)
        return -EMSGSIZE;
    int err = 0;
    if (ops) {
        err = nla_put_text(skb, LINK_INFO_KIND, ops->kind);
        // The hook writes straight into the info nest, with no nest opened for it here. What it
        // wrote before failing goes away when info is dropped below.
        if (!err && ops->fill_xstats)
            err = ops->fill_xstats(skb, dev) < 0 ? -EMSGSIZE : 0;
        if (!err && ops->fill_data) {
            nla_header* data = nla_nest_open(skb, LINK_INFO_DATA);
            if (!data)
                err = -EMSGSIZE;
            else if (ops->fill_data(skb, dev) < 0) {
                // The inner nest is dropped first, then the error makes the code below drop the
                // outer one too.
                nla_nest_drop(skb, data);
                err = -EMSGSIZE;
            } else {
                err = close_nest_checked(skb, data);
            }
        }
    }
    if (!err && mops) {
        err = nla_put_text(skb, LINK_INFO_SLAVE_KIND, mops->kind);
        if (!err && mops->fill_slave_data) {
            nla_header* data = nla_nest_open(skb, LINK_INFO_SLAVE_DATA);
            if (!data)
                err = -EMSGSIZE;
            else if (mops->fill_slave_data(skb, master, dev) < 0) {
                nla_nest_drop(skb, data);
                err = -EMSGSIZE;
            } else {
                nla_nest_close(skb, data);
            }
        }
    }
    if (err) {
        nla_nest_drop(skb, info);
        return err;
    }
    return close_nest_checked(skb, info);
}

// Reports the device this one sits on or is paired with. The namespace id is looked up in src_net,
// the namespace the reader sees from, not in the device's own. gfp is passed on because giving out
// a new id may allocate memory.
int fill_link_netnsid(skbuff* skb, net_device* dev, net_namespace* src_net, gfp_t gfp)
{
    const rtnl_link_type_ops* ops = dev->link_type_ops;
    if (ops && ops->link_namespace) {
        net_namespace* link_net = ops->link_namespace(dev);
        if (!net_eq(netdev_namespace(dev), link_net)) {
            int id = peernet2id_alloc(src_net, link_net, gfp);
            if (nla_put_value(skb, LINK_ATTR_LINK_NS_ID, s32(id)))
                return -EMSGSIZE;
            // Across namespaces the index is written even when it equals the device's own. Device
            // 3 here may be paired with device 3 over there, and leaving LINK out would make it
            // look as if it had no lower device.
            return nla_put_word(skb, LINK_ATTR_LINK, u32(dev_get_iflink(dev)));
        }
    }
    // Inside one namespace, an iflink equal to the own index means there is no other device to
    // name, so the attribute is left out.
    if (dev_get_iflink(dev) != dev->ifindex)
        return nla_put_word(skb, LINK_ATTR_LINK, u32(dev_get_iflink(dev)));
    return 0;
}

}  // namespace

namespace {

// Adds one nest per address family that has a fill hook, using the family number as attribute
// type. If no family has data, the outer nest still goes out, empty.
int fill_af_spec(skbuff* skb, net_device* dev, u32 mask)
{
    nla_header* family_data = nla_nest_open(skb, LINK_ATTR_FAMILY_DATA);
    if (!family_data)
        return -EMSGSIZE;
    // Protects the walk against families being unregistered. The fill hooks run inside this read
    // section, so they must not sleep, and each way out of the loop has to unlock first.
    rcu_read_lock();
    for (rtnl_af_ops* af : list_entries_rcu(&rtnl_af_list, &rtnl_af_ops::list)) {
        if (!af->fill)
            continue;
        nla_header* one = nla_nest_open(skb, af->family);
        if (!one) {
            rcu_read_unlock();
            nla_nest_drop(skb, family_data);
            return -EMSGSIZE;
        }
        int err = af->fill(skb, dev, mask);
        // -ENODATA means the family has nothing to say about this device: its nest alone goes, and
        // the walk continues. Other errors drop the nests of all families.
        if (err == -ENODATA) {
            nla_nest_drop(skb, one);
        } else if (err < 0) {
            rcu_read_unlock();
            nla_nest_drop(skb, family_data);
            return err;
        } else {
            nla_nest_close(skb, one);
        }
    }
    rcu_read_unlock();
    nla_nest_close(skb, family_data);
    return 0;
}

u8 reported_operstate(const net_device* dev)
{
    // A device that is not started is reported as down, whatever operstate it still holds.
    return netdev_started(dev) ? dev->operstate : OPER_DOWN;
}

// Writes all attributes after the link header. On failure it returns at once and leaves what it
// wrote in the buffer, since rtnl_link_fill drops the whole message. Four arguments have a value
// that leaves their attribute out: tgt_netnsid below 0, event 0, new_nsid null and new_ifindex 0.
// An attribute added here must also be counted in rtnl_link_msg_size.
int fill_body(skbuff* skb, net_device* dev, net_namespace* src_net, u32 event, const int* new_nsid, int new_ifindex,
              int tgt_netnsid, u32 mask, gfp_t gfp)
{
    if (tgt_netnsid >= 0 && nla_put_value(skb, LINK_ATTR_TARGET_NS_ID, s32(tgt_netnsid)))
        return -EMSGSIZE;
    if (nla_put_text(skb, LINK_ATTR_NAME, dev->name) || nla_put_word(skb, LINK_ATTR_TX_QUEUE_LEN, dev->tx_queue_len) ||
        nla_put_byte(skb, LINK_ATTR_OPER_STATE, reported_operstate(dev)) ||
        nla_put_byte(skb, LINK_ATTR_LINK_MODE, dev->link_mode) || nla_put_word(skb, LINK_ATTR_MTU, dev->mtu) ||
        nla_put_word(skb, LINK_ATTR_MIN_MTU, dev->min_mtu) || nla_put_word(skb, LINK_ATTR_MAX_MTU, dev->max_mtu) ||
        nla_put_word(skb, LINK_ATTR_GROUP, u32(dev->group)) ||
        nla_put_word(skb, LINK_ATTR_PROMISC_COUNT, dev->promiscuity) ||
        nla_put_word(skb, LINK_ATTR_TX_QUEUES, dev->num_tx_queues) ||
        nla_put_word(skb, LINK_ATTR_SEGMENT_COUNT_LIMIT, dev->gso_segs_limit) ||
        nla_put_word(skb, LINK_ATTR_SEGMENT_SIZE_LIMIT, dev->gso_size_limit))
        return -EMSGSIZE;
    net_device* master = netdev_master_upper_dev_get(dev);
    if (master && nla_put_word(skb, LINK_ATTR_MASTER, u32(master->ifindex)))
        return -EMSGSIZE;
    if (nla_put_byte(skb, LINK_ATTR_CARRIER, netdev_has_carrier(dev) ? 1 : 0))
        return -EMSGSIZE;
    // The qdisc is named by its ops id; a device without a qdisc, or whose qdisc has no ops, gets
    // no attribute.
    if (dev->qdisc && dev->qdisc->ops && nla_put_text(skb, LINK_ATTR_QDISC, dev->qdisc->ops->id))
        return -EMSGSIZE;
    // The alias is read into a local copy, and the attribute is written from that copy. A result
    // of 0 or less leaves it out.
    char alias[IFALIASZ_DEV];
    if (dev_read_alias(dev, alias, sizeof(alias)) > 0 && nla_put_text(skb, LINK_ATTR_ALIAS, alias))
        return -EMSGSIZE;
    // Both counters are read once, so the three attributes agree within one message even if the
    // carrier changes meanwhile: up 3 and down 2 give a change count of 5.
    u32 up = u32(atomic_read(&dev->carrier_up_count));
    u32 down = u32(atomic_read(&dev->carrier_down_count));
    if (nla_put_word(skb, LINK_ATTR_CARRIER_CHANGE_COUNT, up + down) ||
        nla_put_byte(skb, LINK_ATTR_PROTO_DOWN, dev->proto_down) ||
        nla_put_word(skb, LINK_ATTR_CARRIER_UP_COUNT, up) || nla_put_word(skb, LINK_ATTR_CARRIER_DOWN_COUNT, down))
        return -EMSGSIZE;
    if (event && nla_put_word(skb, LINK_ATTR_EVENT, event))
        return -EMSGSIZE;
    link_device_map map = {};
    map.mem_start = dev->hw_mem_start;
    map.mem_end = dev->hw_mem_end;
    map.base_addr = dev->base_addr;
    // The map has 16 bits for the interrupt number, so larger values lose their high bits: 70000
    // goes out as 4464.
    map.irq = u16(dev->irq);
    map.dma = dev->dma_channel;
    map.port = dev->port_type;
    if (nla_put(skb, LINK_ATTR_DEVICE_MAP, sizeof(map), &map))
        return -EMSGSIZE;
    // Devices without link-layer addresses have addr_len 0 and get neither attribute. The
    // broadcast address shares the length of the device address.
    if (dev->addr_len && (nla_put(skb, LINK_ATTR_ADDRESS, dev->addr_len, dev->dev_addr) ||
                          nla_put(skb, LINK_ATTR_BROADCAST, dev->addr_len, dev->broadcast)))
        return -EMSGSIZE;
    int err;
    if ((err = rtnl_link_fill_port_id(skb, dev)) || (err = fill_port_name(skb, dev)) || (err = rtnl_link_fill_switch_id(skb, dev)))
        return err;
    if (rtnl_link_fill_stats(skb, dev))
        return -EMSGSIZE;
    // Virtual functions need a bus that reports them, and no bus of this system does: the count
    // is 0.
    if (dev->device.parent && (mask & LINK_FILTER_VF) && nla_put_word(skb, LINK_ATTR_VF_COUNT, 0))
        return -EMSGSIZE;
    if (rtnl_link_fill_xdp(skb, dev) || fill_link_info(skb, dev) || fill_link_netnsid(skb, dev, src_net, gfp))
        return -EMSGSIZE;
    // new_nsid is a pointer so that any id, 0 and negative ones included, can be sent; null alone
    // means there is none. An index of 0 is never a real device, so new_ifindex needs no pointer.
    if (new_nsid && nla_put_value(skb, LINK_ATTR_NEW_NS_ID, s32(*new_nsid)))
        return -EMSGSIZE;
    if (new_ifindex && nla_put_word(skb, LINK_ATTR_NEW_INDEX, u32(new_ifindex)))
        return -EMSGSIZE;
    return fill_af_spec(skb, dev, mask);
}

}  // namespace

// pad is written as well, because fresh buffer memory is not cleared and would otherwise send
// stale bytes to the reader.
void rtnl_link_header_set(rtnl_link_header* ifm, const net_device* dev, u32 change)
{
    ifm->family = 0;
    ifm->pad = 0;
    ifm->type = dev->type;
    ifm->index = dev->ifindex;
    ifm->flags = dev_get_flags(dev);
    ifm->change = change;
}

// Builds one complete message or leaves the buffer as it was, which is what lets a dump send the
// earlier messages after a failed fill. The caller provides the room: single replies and
// notifications size their buffer with rtnl_link_msg_size, a dump fills whatever space is left.
int rtnl_link_fill(skbuff* skb, net_device* dev, net_namespace* src_net, int type, u32 pid, u32 seq, u32 change,
                   unsigned flags, u32 ext_filter_mask, u32 event, const int* new_nsid, int new_ifindex,
                   int tgt_netnsid, gfp_t gfp)
{
    ASSERT_RTNL();
    nlmsg_header* nlh = nlmsg_append(skb, pid, seq, type, sizeof(rtnl_link_header), int(flags));
    if (!nlh)
        return -EMSGSIZE;
    rtnl_link_header_set(static_cast<rtnl_link_header*>(nlmsg_payload(nlh)), dev, change);
    int err = fill_body(skb, dev, src_net, event, new_nsid, new_ifindex, tgt_netnsid, ext_filter_mask, gfp);
    // Errors from the helpers, including those passed on from device hooks, all reach the caller
    // as -EMSGSIZE.
    if (err) {
        nlmsg_drop(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_finish(skb, nlh);
    return 0;
}

// Estimates the room that rtnl_link_fill needs, so it must not fall below what the fill writes.
// The mask has to be the one later given to the fill, because the family sizes depend on it. It
// needs RTNL for the master lookup.
u32 rtnl_link_msg_size(const net_device* dev, u32 ext_filter_mask)
{
    // The link header and every fixed-size attribute.
    u32 size = 1040;
    size += (ext_filter_mask & LINK_FILTER_VF) ? 8 : 4;
    if (dev->device.parent && (ext_filter_mask & LINK_FILTER_VF))
        size += 4;  // no bus reports virtual functions yet
    if (const rtnl_link_type_ops* ops = dev->link_type_ops) {
        // Text length plus NUL plus the 4-byte attribute header, rounded up to netlink's 4-byte
        // alignment: a five-letter kind takes 5 + 1 + 4 = 10, so 12 bytes.
        size += u32(nla_round(int(strlen(ops->kind)) + 1 + 4));
        size += 16 + (ops->data_size ? u32(ops->data_size(dev)) : 8);
        if (ops->xstats_size)
            size += u32(nla_round(int(ops->xstats_size(dev)) + 4));
    }
    net_device* master = netdev_master_upper_dev_get(const_cast<net_device*>(dev));
    if (master && master->link_type_ops && master->link_type_ops->slave_data_size)
        size += 8 + u32(master->link_type_ops->slave_data_size(master, dev));
    size += 8;
    size += 40;  // the XDP nest's program ids beyond its mode: one overall, one per mode
    // Walks the same list under the same lock as fill_af_spec. A family that fills data should
    // have a size hook too, or its bytes are missing from the estimate.
    rcu_read_lock();
    for (rtnl_af_ops* af : list_entries_rcu(&rtnl_af_list, &rtnl_af_ops::list))
        if (af->size)
            size += 8 + u32(af->size(dev, ext_filter_mask));
    rcu_read_unlock();
    return size;
}

// ---- queries ----

int rtnl_check_netns_attrs(nla_header** tb, nl_ext_ack* extack)
{
    // !! turns each pointer into 0 or 1, so the sum counts the attributes present. One or none
    // passes; two, such as a pid together with a namespace id, gives -EINVAL.
    int count = !!tb[LINK_ATTR_TARGET_NS_ID] + !!tb[LINK_ATTR_NETNS_BY_PID] + !!tb[LINK_ATTR_NETNS_BY_FD];
    if (count > 1) {
        nl_set_err_msg(extack, "multiple netns identifying attributes specified");
        return -EINVAL;
    }
    return 0;
}

namespace {

// Checks the request and fills tb, with two levels of strictness chosen by the socket. Without
// strict checking, header fields and extra attributes are accepted without complaint; with it, the
// unused header fields must be 0 and three attributes are allowed.
int get_link_check(skbuff* skb, nlmsg_header* nlh, nla_header** tb, nl_ext_ack* extack)
{
    // Must come first: the header fields and the attribute start are computed from this length
    // below.
    if (nlh->msg_len < NLMSG_HEADER_SIZE + sizeof(rtnl_link_header)) {
        nl_set_err_msg(extack, "Invalid header for get link");
        return -EINVAL;
    }
    const nla_header* attrs = rtnl_attrs_after(nlh, sizeof(rtnl_link_header));
    int len = rtnl_attrs_len(nlh, sizeof(rtnl_link_header));
    if (!netlink_strict_get_check(skb))
        return __nla_parse(tb, LINK_ATTR_MAX, attrs, len, rtnl_link_policy, NLV_DEPRECATED, extack);
    const rtnl_link_header* ifm = rtnl_link_header_of(nlh);
    if (ifm->pad || ifm->type || ifm->flags || ifm->change) {
        nl_set_err_msg(extack, "Invalid values in header for get link request");
        return -EINVAL;
    }
    int err = __nla_parse(tb, LINK_ATTR_MAX, attrs, len, rtnl_link_policy, NLV_STRICT, extack);
    if (err)
        return err;
    for (int i = 0; i <= LINK_ATTR_MAX; i++) {
        if (!tb[i] || i == LINK_ATTR_NAME || i == LINK_ATTR_FILTER_MASK || i == LINK_ATTR_TARGET_NS_ID)
            continue;
        nl_set_err_msg_attr(extack, tb[i], "Unsupported attribute in get link request");
        return -EINVAL;
    }
    return 0;
}

// A positive index wins and the name is then ignored; index 0 or below falls back to the name.
// Neither given is -EINVAL, no match is -ENODEV. No reference is taken on the device, so it may be
// used just as long as RTNL is held.
net_device* device_by_header_or_name(net_namespace* n, const rtnl_link_header* ifm, nla_header** tb, int* err)
{
    net_device* dev = nullptr;
    if (ifm->index > 0) {
        dev = __dev_get_by_index(n, ifm->index);
    } else if (tb[LINK_ATTR_NAME]) {
        char name[IFNAMSIZ_DEV];
        // The attribute's string need not end in a NUL; the copy does.
        nla_strlcpy(name, tb[LINK_ATTR_NAME], sizeof(name));
        dev = __dev_get_by_name(n, name);
    } else {
        *err = -EINVAL;
        return nullptr;
    }
    *err = dev ? 0 : -ENODEV;
    return dev;
}

}  // namespace

int rtnl_link_get(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    net_namespace* n = sock_net(nl_skb_cb(skb)->sk);
    nla_header* tb[LINK_ATTR_MAX + 1] = {};
    int err = get_link_check(skb, nlh, tb, extack);
    if (err < 0)
        return err;
    err = rtnl_check_netns_attrs(tb, extack);
    if (err < 0)
        return err;
    // Reached with these attributes by non-strict requests alone, as get_link_check already
    // refuses them on strict sockets.
    if (tb[LINK_ATTR_NETNS_BY_PID] || tb[LINK_ATTR_NETNS_BY_FD]) {
        nl_set_err_msg(extack, "specified netns attribute not supported");
        return -EOPNOTSUPP;
    }
    int netnsid = -1;
    net_namespace* tgt = n;
    if (tb[LINK_ATTR_TARGET_NS_ID]) {
        netnsid = nla_read_s32(tb[LINK_ATTR_TARGET_NS_ID]);
        // Takes a reference on the target namespace, dropped at the end of the function. A new
        // early return after this point would leak it.
        tgt = rtnl_get_net_ns_capable(nl_skb_cb(skb)->sk, netnsid);
        if (IS_ERR(tgt))
            return PTR_ERR(tgt);
    }
    u32 mask = tb[LINK_ATTR_FILTER_MASK] ? nla_read_u32(tb[LINK_ATTR_FILTER_MASK]) : 0;
    net_device* dev = device_by_header_or_name(tgt, rtnl_link_header_of(nlh), tb, &err);
    if (dev) {
        skbuff* reply = alloc_skb(rtnl_msg_total(rtnl_link_msg_size(dev, mask)), GFP_KERNEL);
        if (!reply) {
            err = -ENOBUFS;
        } else {
            // The device comes from tgt, but src_net is n, the requester's namespace, so the link
            // namespace id in the reply means something to the requester. netnsid is echoed back
            // when one was asked for.
            err = rtnl_link_fill(reply, dev, n, RTM_NEWLINK, nl_skb_cb(skb)->portid, nlh->msg_seq, 0, 0, mask, 0,
                                 nullptr, 0, netnsid, GFP_KERNEL);
            if (err < 0) {
                // The buffer was sized for this very device and mask, so running out of room means
                // rtnl_link_msg_size counts too little.
                WARN_ON(err == -EMSGSIZE);
                kfree_skb(reply);
            } else {
                // rtnl_unicast takes over the reply, so it is not freed here whatever the result.
                err = rtnl_unicast(reply, n, nl_skb_cb(skb)->portid);
            }
        }
    }
    if (netnsid >= 0)
        put_net(tgt);
    return err;
}

// Gives null for a malformed nest or one without a kind. Errors are not reported, as no extack is
// passed, and link_dump_parse stores a null result as no kind filter.
const rtnl_link_type_ops* rtnl_link_kind_lookup(const nla_header* linkinfo)
{
    nla_header* li[LINK_INFO_MAX + 1] = {};
    if (nla_parse_nest_liberal(li, LINK_INFO_MAX, linkinfo, rtnl_link_info_policy, nullptr) < 0 ||
        !li[LINK_INFO_KIND])
        return nullptr;
    char kind[LINK_KIND_MAX_LEN];
    nla_strlcpy(kind, li[LINK_INFO_KIND], sizeof(kind));
    return rtnl_link_type_find(kind);
}

namespace {

// The dump's filters; false with an error when the dump must end.
struct link_dump_filter {
    // 0 stands for no master filter, since no device has index 0.
    int master_idx = 0;
    const rtnl_link_type_ops* kind_ops = nullptr;
    u32 mask = 0;
    // Stays -1 without a target namespace, which keeps LINK_ATTR_TARGET_NS_ID out of the messages.
    int netnsid = -1;
    // When set, it carries a reference that rtnl_link_dump must put, also when parsing fails after
    // it was taken.
    net_namespace* tgt = nullptr;
};

// Turns the request into filters. Strict requests fail on anything unknown; lenient ones skip
// unknown attributes. A target namespace that cannot be had ends the dump in both modes, since
// listing another namespace instead would mislead the reader.
int link_dump_parse(skbuff* skb, nl_callback* cb, link_dump_filter* f)
{
    const nlmsg_header* nlh = cb->nlh;
    nl_ext_ack* extack = cb->extack;
    nla_header* tb[LINK_ATTR_MAX + 1] = {};
    if (cb->strict_check) {
        const rtnl_link_header* ifm = rtnl_link_header_of(nlh);
        if (!ifm) {
            nl_set_err_msg(extack, "Invalid header for link dump");
            return -EINVAL;
        }
        if (ifm->pad || ifm->type || ifm->flags || ifm->change) {
            nl_set_err_msg(extack, "Invalid values in header for link dump request");
            return -EINVAL;
        }
        if (ifm->index) {
            nl_set_err_msg(extack, "Filter by device index not supported for link dumps");
            return -EINVAL;
        }
        int err = __nla_parse(tb, LINK_ATTR_MAX, rtnl_attrs_after(nlh, sizeof(*ifm)),
                              rtnl_attrs_len(nlh, sizeof(*ifm)), rtnl_link_policy, NLV_STRICT, extack);
        if (err < 0)
            return err;
    } else {
        // A payload too short for the link header is read as carrying the short family header
        // instead. The choice decides where the attributes begin.
        int hdrlen = nlmsg_payload_len(nlh) < int(sizeof(rtnl_link_header)) ? int(sizeof(rt_family_header))
                                                                              : int(sizeof(rtnl_link_header));
        if (nlmsg_payload_len(nlh) < hdrlen) {
            nl_set_err_msg(extack, "Invalid header length");
            return 0;
        }
        if (__nla_parse(tb, LINK_ATTR_MAX, rtnl_attrs_after(nlh, hdrlen), rtnl_attrs_len(nlh, hdrlen),
                        rtnl_link_policy, NLV_DEPRECATED, extack) < 0)
            return 0;  // a lenient dump runs without filters
    }
    for (int i = 0; i <= LINK_ATTR_MAX; i++) {
        if (!tb[i])
            continue;
        switch (i) {
        case LINK_ATTR_TARGET_NS_ID: {
            f->netnsid = nla_read_s32(tb[i]);
            net_namespace* tgt = rtnl_get_net_ns_capable(nl_skb_cb(cb->skb)->sk, f->netnsid);
            if (IS_ERR(tgt)) {
                // f->tgt is still null here, so the caller has no reference to drop.
                f->netnsid = -1;
                nl_set_err_msg(extack, "Invalid target network namespace id");
                return PTR_ERR(tgt);
            }
            f->tgt = tgt;
            break;
        }
        case LINK_ATTR_MASTER:
            f->master_idx = int(nla_read_u32(tb[i]));
            break;
        case LINK_ATTR_LINK_INFO:
            f->kind_ops = rtnl_link_kind_lookup(tb[i]);
            break;
        case LINK_ATTR_FILTER_MASK:
            f->mask = nla_read_u32(tb[i]);
            break;
        default:
            if (cb->strict_check) {
                nl_set_err_msg(extack, "Unsupported attribute in link dump request");
                return -EINVAL;
            }
        }
    }
    return 0;
}

bool link_filtered_out(net_device* dev, const link_dump_filter& f)
{
    // Both filters must match. A device without a master fails the master filter.
    if (f.master_idx) {
        net_device* master = netdev_master_upper_dev_get(dev);
        if (!master || master->ifindex != f.master_idx)
            return true;
    }
    return f.kind_ops && dev->link_type_ops != f.kind_ops;
}

}  // namespace

// Marks the first message of this buffer when the walked list changed between two parts.
void rtnl_dump_mark_consistency(skbuff* skb, nl_callback* cb, unsigned first_offset)
{
    if (skb->len > first_offset)
        nl_dump_check_consistent(cb, reinterpret_cast<nlmsg_header*>(skb->data + first_offset));
    else
        cb->prev_seq = cb->seq;
}

// Called again for each buffer until the list is done. The filters are local, so each call parses
// the request anew and takes and drops its own namespace reference; the position in cb->args is
// what carries over.
int rtnl_link_dump(skbuff* skb, nl_callback* cb)
{
    net_namespace* n = sock_net(skb->sk);
    link_dump_filter f;
    int err = link_dump_parse(skb, cb, &f);
    if (err < 0) {
        if (f.tgt)
            put_net(f.tgt);
        return err;
    }
    net_namespace* tgt = f.tgt ? f.tgt : n;
    unsigned flags = NLM_F_MULTI;
    // Tells the reader that the list is not the complete set of devices.
    if (f.master_idx || f.kind_ops)
        flags |= NLM_F_FILTERED;

    // The place to resume: hash bucket and position inside it. If the third device of bucket 7 did
    // not fit, 7 and 2 were saved; this call skips positions 0 and 1 there and starts with that
    // device. The loop step resets s_idx, so later buckets start at 0.
    unsigned h = unsigned(cb->args[0]);
    int s_idx = int(cb->args[1]);
    int idx = 0;
    const unsigned start_len = skb->len;
    for (; h < NETDEV_HASHENTRIES; h++, s_idx = 0) {
        idx = 0;
        for (net_device* dev : hlist_entries(&tgt->dev_index_head[h], &net_device::index_hash_link)) {
            if (idx < s_idx || link_filtered_out(dev, f)) {
                // Filtered devices count as well, so idx is a position in the bucket and not a
                // number of messages sent.
                idx++;
                continue;
            }
            err = rtnl_link_fill(skb, dev, n, RTM_NEWLINK, nl_skb_cb(cb->skb)->portid, cb->nlh->msg_seq, 0, flags,
                                 f.mask, 0, nullptr, 0, f.netnsid, GFP_KERNEL);
            if (err < 0) {
                // If this buffer already holds messages, it is sent and the device is retried. If
                // it holds none, a retry would fail the same way, so the error ends the dump.
                if (skb->len != start_len)
                    goto out;
                if (f.tgt)
                    put_net(f.tgt);
                return err;
            }
            idx++;
        }
    }
out:
    // After a complete walk h equals NETDEV_HASHENTRIES, so the next call skips the loop and adds
    // nothing.
    cb->args[0] = long(h);
    cb->args[1] = idx;
    cb->seq = n->dev_base_seq;
    rtnl_dump_mark_consistency(skb, cb, start_len);
    if (f.tgt)
        put_net(f.tgt);
    return int(skb->len);
}

// ---- notifications ----

skbuff* rtnl_link_msg_build(int type, net_device* dev, u32 change, u32 event, gfp_t flags, const int* new_nsid,
                            int new_ifindex)
{
    // Notifications use the device's own namespace as src_net, because that is where the link
    // group listeners sit.
    net_namespace* n = netdev_namespace(dev);
    int err = -ENOBUFS;
    // Sized and filled with the same mask, 0, so no optional filter data goes to the group.
    skbuff* skb = alloc_skb(rtnl_msg_total(rtnl_link_msg_size(dev, 0)), flags);
    if (skb) {
        err = rtnl_link_fill(skb, dev, n, type, 0, 0, change, 0, 0, event, new_nsid, new_ifindex, -1, flags);
        if (err >= 0)
            return skb;
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
    }
    // Listeners get the error on their sockets, so they learn that a change was missed and can ask
    // for a fresh dump.
    rtnl_set_sk_err(n, RTGROUP_LINK, err);
    return nullptr;
}

// Hands the message over to rtnl_notify; the caller must not touch skb afterwards. Building and
// sending are separate so that a message can be built while the device is still intact and sent
// later.
void rtnl_link_msg_send(skbuff* skb, net_device* dev, gfp_t flags)
{
    rtnl_notify(skb, netdev_namespace(dev), 0, RTGROUP_LINK, nullptr, flags);
}

void rtnl_link_msg_event(int type, net_device* dev, u32 change, u32 event, gfp_t flags, const int* new_nsid,
                         int new_ifindex)
{
    if (!rtnl_socket_of(netdev_namespace(dev)))
        return;  // no ROUTE socket yet (early start-up) or any more
    skbuff* skb = rtnl_link_msg_build(type, dev, change, event, flags, new_nsid, new_ifindex);
    if (skb)
        rtnl_link_msg_send(skb, dev, flags);
}

void rtnl_link_msg_notify(int type, net_device* dev, u32 change, gfp_t flags)
{
    // Devices that are not fully registered, or are already being taken down, are not announced
    // through this path.
    if (dev->reg_state != DEV_REG_REGISTERED)
        return;
    rtnl_link_msg_event(type, dev, change, 0, flags, nullptr, 0);
}

void rtnl_link_msg_notify_newnet(int type, net_device* dev, u32 change, gfp_t flags, int new_nsid, int new_ifindex)
{
    if (dev->reg_state != DEV_REG_REGISTERED)
        return;
    // The address of the parameter is enough, as the message is built before this call returns.
    rtnl_link_msg_event(type, dev, change, 0, flags, &new_nsid, new_ifindex);
}

namespace {

// Runs for device events and maps them to the reason code in LINK_ATTR_EVENT. It sends with
// GFP_KERNEL, so it must be called where sleeping is allowed.
int rtnl_netdev_event(notifier_block* nb, unsigned long event, void* ptr)
{
    net_device* dev = netdev_event_dev(ptr);
    u32 code;
    switch (event) {
    case NETDEV_REBOOT:
        code = LINK_EVENT_REBOOT;
        break;
    case NETDEV_FEAT_CHANGE:
        code = LINK_EVENT_FEATURES;
        break;
    case NETDEV_BONDING_FAILOVER:
        code = LINK_EVENT_BONDING_FAILOVER;
        break;
    case NETDEV_NOTIFY_PEERS:
        code = LINK_EVENT_NOTIFY_PEERS;
        break;
    case NETDEV_RESEND_IGMP:
        code = LINK_EVENT_IGMP_RESEND;
        break;
    case NETDEV_CHANGEINFODATA:
        code = LINK_EVENT_BONDING_OPTIONS;
        break;
    case NETDEV_CHANGEMTU:
    case NETDEV_CHANGEADDR:
    case NETDEV_CHANGENAME:
    case NETDEV_POST_TYPE_CHANGE:
    case NETDEV_CHANGEUPPER:
    case NETDEV_CHANGELOWERSTATE:
    case NETDEV_CHANGE_TX_QUEUE_LEN:
        // These changes show in the link attributes themselves, so the message goes out without a
        // specific reason.
        code = LINK_EVENT_NONE;
        break;
    default:
        // Events not listed above send nothing from here.
        return NOTIFY_DONE;
    }
    // Change mask 0: no device flags are marked as changed. The result is NOTIFY_DONE either way,
    // so a failed send does not stop other notifiers.
    if (dev->reg_state == DEV_REG_REGISTERED)
        rtnl_link_msg_event(RTM_NEWLINK, dev, 0, code, GFP_KERNEL, nullptr, 0);
    return NOTIFY_DONE;
}

// Must outlive its registration, as the notifier chain links this object itself.
notifier_block rtnl_netdev_notifier = {.notifier_call = rtnl_netdev_event};

}  // namespace

int rtnl_netdev_notifier_register()
{
    return register_netdevice_notifier(&rtnl_netdev_notifier);
}

}  // namespace varnu
