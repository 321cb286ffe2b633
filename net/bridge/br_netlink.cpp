// The bridge over routing netlink: the link type "bridge" (create, change and report a bridge
// and its ports' attributes), the bridge device's own set-link, get-link and delete-link
// operations of family 7 with their VLAN lists, the link notifications sent on every port or
// bridge change, and the extended statistics (per-VLAN and multicast counters).
//
// Lock rule: everything runs under RTNL. Port attribute changes, the bridge id and the group
// address also take the bridge lock with bottom halves off; VLAN tables are read under the
// read-side lock while messages are built. Notifications never sleep: some callers hold spin
// locks.
#include "br_private.h"

#include <net/af_netlink.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <uapi/varnu/bridge_netlink.h>
#include <uapi/varnu/if_link.h>
#include <uapi/varnu/rtnetlink.h>
#include <varnu/etherdevice.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/skbuff.h>
#include <varnu/time.h>

namespace varnu {

namespace {

// This is the one elasticity value the bridge knows. A request that tries to set another gets a
// warning only, and reports carry this constant.
constexpr u32 BR_HASH_ELASTICITY = 16;
// A four-byte attribute header plus the four-byte record (flags and id, two bytes each) makes 8,
// already a multiple of four, so no padding follows.
constexpr int VLAN_ENTRY_SPACE = nla_space(int(sizeof(bridge_vlan_record)));  // 8
constexpr int VLAN_XSTATS_SPACE = nla_space(int(sizeof(bridge_vlan_xstats)));  // 44
// Both structures are copied raw into messages, so their sizes are part of the interface to user
// space. The counter record takes 40 bytes plus a four-byte header, 44 in all. A changed field
// fails the build here instead of shifting what readers see.
static_assert(sizeof(bridge_vlan_xstats) == 40 && VLAN_XSTATS_SPACE == 44);
static_assert(sizeof(br_mc_counters) == 240);

// Builds the policy table at compile time, indexed by attribute number. Attributes named in none
// of the lists, such as the timers and the root id that are only reported, keep a zeroed entry.
constexpr auto make_bridge_policy()
{
    struct table {
        nla_policy_entry e[BRLINK_MAX + 1];
    } t{};
    const u8 u32_attrs[] = {BRLINK_FORWARD_DELAY, BRLINK_HELLO_TIME, BRLINK_MAX_AGE, BRLINK_AGEING_TIME,
                            BRLINK_STP_STATE, BRLINK_MCAST_HASH_ELASTICITY, BRLINK_MCAST_HASH_MAX,
                            BRLINK_MCAST_LAST_MEMBER_COUNT, BRLINK_MCAST_STARTUP_QUERY_COUNT};
    const u8 u16_attrs[] = {BRLINK_PRIORITY, BRLINK_VLAN_PROTOCOL, BRLINK_GROUP_FWD_MASK, BRLINK_VLAN_DEFAULT_PVID};
    const u8 u8_attrs[] = {BRLINK_VLAN_FILTERING,    BRLINK_MCAST_ROUTER,           BRLINK_MCAST_SNOOPING,
                           BRLINK_MCAST_QUERY_USE_IFADDR, BRLINK_MCAST_QUERIER,     BRLINK_NF_CALL_IPTABLES,
                           BRLINK_NF_CALL_IP6TABLES, BRLINK_NF_CALL_ARPTABLES,       BRLINK_VLAN_STATS_ENABLED,
                           BRLINK_MCAST_STATS_ENABLED, BRLINK_MCAST_IGMP_VERSION,   BRLINK_MCAST_MLD_VERSION,
                           BRLINK_VLAN_STATS_PER_PORT};
    for (u8 a : u32_attrs)
        t.e[a] = nla_policy_of(NLA_KIND_U32);
    for (u8 a : u16_attrs)
        t.e[a] = nla_policy_of(NLA_KIND_U16);
    for (u8 a : u8_attrs)
        t.e[a] = nla_policy_of(NLA_KIND_U8);
    // The loop covers the six multicast intervals by number, so it needs them to stay consecutive
    // in the enumeration. br_link_info_fill counts through the same range when it reports them.
    for (int a = BRLINK_MCAST_LAST_MEMBER_INTERVAL; a <= BRLINK_MCAST_STARTUP_QUERY_INTERVAL; a++)
        t.e[a] = nla_policy_of(NLA_KIND_U64);
    // br_link_changelink still checks for the exact length before it reads the address.
    t.e[BRLINK_GROUP_ADDR] = nla_policy_of(NLA_KIND_BINARY, ETH_ADDR_LEN);
    t.e[BRLINK_FLUSH] = nla_policy_of(NLA_KIND_FLAG);
    // The exact length is what lets br_link_changelink copy the whole record without checking its
    // size.
    t.e[BRLINK_MULTI_BOOLOPT] = nla_policy_of(NLA_KIND_EXACT_LEN, sizeof(bridge_boolopt_record));
    return t;
}
constexpr auto bridge_policy = make_bridge_policy();

// The table serves two paths: the port data of the link type and the nested port attributes in
// br_bridge_setlink. A kind changed here changes what both accept.
constexpr auto make_port_policy()
{
    struct table {
        nla_policy_entry e[BRPORT_MAX + 1];
    } t{};
    const u8 u8_attrs[] = {BRPORT_STATE,           BRPORT_MODE,         BRPORT_GUARD,         BRPORT_PROTECT,
                           BRPORT_FAST_LEAVE,      BRPORT_LEARNING,     BRPORT_UNICAST_FLOOD, BRPORT_PROXYARP,
                           BRPORT_PROXYARP_WIFI,   BRPORT_MULTICAST_ROUTER, BRPORT_MCAST_FLOOD, BRPORT_MCAST_TO_UCAST,
                           BRPORT_VLAN_TUNNEL,     BRPORT_BCAST_FLOOD,  BRPORT_NEIGH_SUPPRESS, BRPORT_ISOLATED};
    for (u8 a : u8_attrs)
        t.e[a] = nla_policy_of(NLA_KIND_U8);
    t.e[BRPORT_PRIORITY] = nla_policy_of(NLA_KIND_U16);
    t.e[BRPORT_COST] = nla_policy_of(NLA_KIND_U32);
    t.e[BRPORT_FLUSH] = nla_policy_of(NLA_KIND_FLAG);
    t.e[BRPORT_GROUP_FWD_MASK] = nla_policy_of(NLA_KIND_U16);
    t.e[BRPORT_BACKUP_PORT] = nla_policy_of(NLA_KIND_U32);
    return t;
}
constexpr auto port_policy = make_port_policy();

// ---- VLAN lists ----

// Port tables hold only port entries; in the bridge's table only the entries the bridge
// itself is a member of carry frames.
bool vlan_entry_reported(const br_vlan_entry* v, bool port_table)
{
    return port_table || (v->flags & BR_VLAN_F_BRIDGE_MEMBER);
}

// The PVID mark comes from the table's own pvid field, not from the entry, and of the entry's
// flags only "untagged" is passed on. Internal bits such as the bridge membership mark stay out of
// the lists and cannot split a run.
u16 vlan_entry_report_flags(const br_vlan_table* vg, const br_vlan_entry* v)
{
    u16 flags = 0;
    if (v->vid == vg->pvid)
        flags |= BR_VLAN_F_PVID;
    if (v->flags & BR_VLAN_F_UNTAGGED)
        flags |= BR_VLAN_F_UNTAGGED;
    return flags;
}

// Walks the reported entries as runs of consecutive ids with equal flags (each entry its own
// run unless `compress`); `emit(first, last, flags)` returns < 0 to stop. A PVID entry never
// joins a run: its flags differ from every other entry's.
template <typename Emit>
int vlan_runs(const br_vlan_table* vg, bool port_table, bool compress, Emit emit)
{
    // A start of zero means that no run is open yet. That works because zero is not a usable VLAN
    // id: br_vlan_spec_apply refuses it.
    u16 start = 0, end = 0, run_flags = 0;
    // An entry is compared only with the run just before it, so runs come out as long as possible
    // only when the list is in ascending id order.
    for (const br_vlan_entry* v : list_entries(&vg->vlan_list, &br_vlan_entry::vlist)) {
        if (!vlan_entry_reported(v, port_table))
            continue;
        const u16 flags = vlan_entry_report_flags(vg, v);
        // With ids 10, 11, 12 and 20 and equal flags, 11 and 12 extend the run begun at 10. Then
        // 20 is not 13, so the run (10, 12) is emitted and a new one opens at 20. Without
        // compression the test fails at once and 10, 11, 12 and 20 are emitted one by one.
        if (compress && start && v->vid == end + 1 && flags == run_flags) {
            end = v->vid;
            continue;
        }
        if (start) {
            int err = emit(start, end, run_flags);
            if (err < 0)
                return err;
        }
        start = end = v->vid;
        run_flags = flags;
    }
    // The loop emits a run only when the next one begins, so the last is still pending here. A
    // table with nothing to report returns zero without calling emit.
    return start ? emit(start, end, run_flags) : 0;
}

int vlan_record_put(skbuff* skb, u16 vid, u16 flags)
{
    bridge_vlan_record rec = {flags, vid};
    return nla_put(skb, BRIDGE_LINK_VLAN_INFO, sizeof(rec), &rec);
}

// Writes a single id as one plain record and a longer run as a begin and an end record with the
// same flags. The run 10 to 12 becomes "10, begin" and "12, end"; id 11 is implied. This is the
// form br_vlan_spec_apply reads back.
int vlan_list_fill(skbuff* skb, const br_vlan_table* vg, bool port_table, bool compress)
{
    return vlan_runs(vg, port_table, compress, [&](u16 first, u16 last, u16 flags) {
        if (first == last)
            return vlan_record_put(skb, first, flags);
        if (vlan_record_put(skb, first, flags | BR_VLAN_F_RANGE_BEGIN))
            return -EMSGSIZE;
        return vlan_record_put(skb, last, flags | BR_VLAN_F_RANGE_END);
    });
}

// Counts records by the same walk and the same one-or-two rule as vlan_list_fill, so the two must
// change together. Ids 10 to 12 and 20 with equal flags give 2 + 1 records, or 24 bytes
// compressed; uncompressed they give four records, or 32 bytes.
size_t vlan_list_size(const br_vlan_table* vg, bool port_table, bool compress)
{
    size_t entries = 0;
    vlan_runs(vg, port_table, compress, [&](u16 first, u16 last, u16) {
        entries += first == last ? 1 : 2;
        return 0;
    });
    return entries * VLAN_ENTRY_SPACE;
}

// The VLAN table of a port or bridge device, or none.
br_vlan_table* vlan_table_of(const net_device* dev, bool* port_table)
{
    // The caller holds the read-side lock for as long as it uses the result. Being a port is
    // tested first, and port_table tells the caller which entries count as reported. A null result
    // can also mean that the port or bridge has no table.
    if (bridge_port* p = br_port_get_rcu(dev)) {
        *port_table = true;
        return rcu_dereference(p->vlgrp);
    }
    *port_table = false;
    if (netif_is_bridge_master(dev))
        return rcu_dereference(br_from_dev(dev)->vlgrp);
    return nullptr;
}

// Either flag asks for the VLAN list. The callers then compress unless LINK_FILTER_BRVLAN is set,
// so the full list wins when both flags are given.
bool filter_wants_vlans(u32 filter_mask)
{
    return filter_mask & (LINK_FILTER_BRVLAN | LINK_FILTER_BRVLAN_COMPRESSED);
}

// ---- the bridge's attributes ----

u16 bridge_id_priority(const br_bridge_id& id) { return u16(id.prio[0] << 8 | id.prio[1]); }

// Intervals are kept in jiffies but cross netlink in clock ticks, so that user space does not
// depend on the kernel's tick rate. clock_to_ticks is the way back.
u64 ticks_to_clock(unsigned long t) { return u64(jiffies_to_clock_t(t)); }

unsigned long clock_to_ticks(u64 v) { return clock_t_to_jiffies(static_cast<unsigned long>(v)); }

// The group address a user may choose: 01:80:C2:00:00:0X, not ...:01, ...:02 or ...:03.
bool group_addr_allowed(const u8* addr)
{
    static constexpr u8 prefix[5] = {0x01, 0x80, 0xc2, 0x00, 0x00};
    return memcmp(addr, prefix, 5) == 0 && addr[5] <= 0x0f && (addr[5] < 1 || addr[5] > 3);
}

// The pad attribute is there for alignment: where needed, an empty one is put in front so that the
// 64-bit payload starts on an eight-byte boundary.
int put_u64(skbuff* skb, int attr, u64 v, int pad) { return nla_put_64bit(skb, attr, sizeof(v), &v, pad); }

int put_bridge_id(skbuff* skb, int attr, const br_bridge_id& id)
{
    return nla_put(skb, attr, sizeof(id), &id);
}

void group_addr_store(br_bridge* br, const u8* addr)
{
    {
        // The lock covers the six-byte copy, so that another holder of it cannot see half of the
        // old address and half of the new. The option and the forwarding mask are updated after it
        // is released, with the new address already in place.
        spin_lock_bh_guard g(&br->lock);
        memcpy(br->group_addr, addr, ETH_ADDR_LEN);
    }
    br_option_set(br, BROPT_GROUP_ADDR_SET, true);
    br_group_fwd_mask_update(br);
}

}  // namespace

// The caller must not hold the bridge lock, because storing the address takes it and the lock does
// not nest. A refused address changes nothing.
int br_group_addr_set(br_bridge* br, const u8* addr)
{
    if (!group_addr_allowed(addr))
        return -EINVAL;
    group_addr_store(br, addr);
    return 0;
}

void br_hash_elasticity_warn(const br_bridge* br)
{
    pr_warn("%s: the hash_elasticity option has been deprecated and is always %u\n", br->dev->name,
            BR_HASH_ELASTICITY);
}

// Applies the attributes present in the request one after another; null data is a success with
// nothing to do. It runs without the bridge lock, since a step such as the group address takes it
// itself. br_link_newlink uses it too, to configure a fresh bridge.
int br_link_changelink(net_device* brdev, nla_header** tb, nla_header** data, nl_ext_ack* extack)
{
    if (!data)
        return 0;
    br_bridge* br = br_from_dev(brdev);
    int err = 0;
    // The order is part of the interface: the first failure leaves the earlier changes in place.
    if (data[BRLINK_FORWARD_DELAY] && (err = br_stp_forward_delay_set(br, nla_read_u32(data[BRLINK_FORWARD_DELAY]))))
        return err;
    if (data[BRLINK_HELLO_TIME] && (err = br_stp_hello_time_set(br, nla_read_u32(data[BRLINK_HELLO_TIME]))))
        return err;
    if (data[BRLINK_MAX_AGE] && (err = br_stp_max_age_set(br, nla_read_u32(data[BRLINK_MAX_AGE]))))
        return err;
    if (data[BRLINK_AGEING_TIME] && (err = br_ageing_time_set(br, nla_read_u32(data[BRLINK_AGEING_TIME]))))
        return err;
    if (data[BRLINK_STP_STATE])
        br_stp_mode_set(br, nla_read_u32(data[BRLINK_STP_STATE]));
    if (data[BRLINK_PRIORITY])
        br_stp_bridge_priority_set(br, nla_read_u16(data[BRLINK_PRIORITY]));
    if (data[BRLINK_VLAN_FILTERING] &&
        (err = br_vlan_filtering_set(br, nla_read_u8(data[BRLINK_VLAN_FILTERING]))))
        return err;
    if (data[BRLINK_VLAN_PROTOCOL] && (err = br_vlan_protocol_set(br, nla_read_u16(data[BRLINK_VLAN_PROTOCOL]))))
        return err;
    if (data[BRLINK_VLAN_DEFAULT_PVID] &&
        (err = br_vlan_default_pvid_set(br, nla_read_u16(data[BRLINK_VLAN_DEFAULT_PVID]))))
        return err;
    if (data[BRLINK_VLAN_STATS_ENABLED] &&
        (err = br_vlan_counters_set(br, nla_read_u8(data[BRLINK_VLAN_STATS_ENABLED]))))
        return err;
    if (data[BRLINK_VLAN_STATS_PER_PORT] &&
        (err = br_vlan_counters_per_port_set(br, nla_read_u8(data[BRLINK_VLAN_STATS_PER_PORT]))))
        return err;
    // A mask with any restricted bit is refused as a whole; the bits are not filtered out and the
    // old mask stays.
    if (data[BRLINK_GROUP_FWD_MASK]) {
        const u16 mask = nla_read_u16(data[BRLINK_GROUP_FWD_MASK]);
        if (mask & BR_GROUPFWD_RESTRICTED)
            return -EINVAL;
        br->group_fwd_mask = mask;
    }
    if (data[BRLINK_GROUP_ADDR]) {
        // br_group_addr_set gets a bare pointer and reads six bytes from it, so a shorter payload
        // has to be stopped here.
        if (nla_payload_len(data[BRLINK_GROUP_ADDR]) != ETH_ADDR_LEN)
            return -EINVAL;
        if ((err = br_group_addr_set(br, static_cast<const u8*>(nla_payload(data[BRLINK_GROUP_ADDR])))))
            return err;
    }
    // This attribute is a flag: its presence asks for the flush, and it carries no value to read.
    if (data[BRLINK_FLUSH])
        br_fdb_flush_dynamic(br);
    if (data[BRLINK_MCAST_ROUTER] && (err = br_mcast_router_set(br, nla_read_u8(data[BRLINK_MCAST_ROUTER]))))
        return err;
    if (data[BRLINK_MCAST_SNOOPING] &&
        (err = br_mcast_snooping_set(br, nla_read_u8(data[BRLINK_MCAST_SNOOPING]))))
        return err;
    if (data[BRLINK_MCAST_QUERY_USE_IFADDR])
        br_option_set(br, BROPT_MULTICAST_QUERY_USE_IFADDR, nla_read_u8(data[BRLINK_MCAST_QUERY_USE_IFADDR]) != 0);
    if (data[BRLINK_MCAST_QUERIER] && (err = br_mcast_querier_set(br, nla_read_u8(data[BRLINK_MCAST_QUERIER]))))
        return err;
    // The value sent is neither read nor stored. The request still succeeds, so tools that keep
    // sending the old option go on working.
    if (data[BRLINK_MCAST_HASH_ELASTICITY])
        br_hash_elasticity_warn(br);
    if (data[BRLINK_MCAST_HASH_MAX])
        br->hash_max = nla_read_u32(data[BRLINK_MCAST_HASH_MAX]);
    if (data[BRLINK_MCAST_LAST_MEMBER_COUNT])
        br->multicast_last_member_count = nla_read_u32(data[BRLINK_MCAST_LAST_MEMBER_COUNT]);
    if (data[BRLINK_MCAST_STARTUP_QUERY_COUNT])
        br->multicast_startup_query_count = nla_read_u32(data[BRLINK_MCAST_STARTUP_QUERY_COUNT]);
    // Pairs an attribute with the bridge field it sets, through a pointer to member, so that one
    // loop can convert and store all six intervals.
    struct interval {
        int attr;
        unsigned long br_bridge::*field;
    };
    static constexpr interval intervals[] = {
        {BRLINK_MCAST_LAST_MEMBER_INTERVAL, &br_bridge::multicast_last_member_interval},
        {BRLINK_MCAST_MEMBERSHIP_INTERVAL, &br_bridge::multicast_membership_interval},
        {BRLINK_MCAST_QUERIER_INTERVAL, &br_bridge::multicast_querier_interval},
        {BRLINK_MCAST_QUERY_INTERVAL, &br_bridge::multicast_query_interval},
        {BRLINK_MCAST_QUERY_RESPONSE_INTERVAL, &br_bridge::multicast_query_response_interval},
        {BRLINK_MCAST_STARTUP_QUERY_INTERVAL, &br_bridge::multicast_startup_query_interval},
    };
    // The values arrive in clock ticks and are stored in jiffies; br_link_info_fill converts them
    // back. An interval missing from the request keeps its present value.
    for (const interval& i : intervals)
        if (data[i.attr])
            br->*i.field = clock_to_ticks(nla_read_u64(data[i.attr]));
    if (data[BRLINK_MCAST_STATS_ENABLED])
        br_option_set(br, BROPT_MULTICAST_STATS_ENABLED, nla_read_u8(data[BRLINK_MCAST_STATS_ENABLED]) != 0);
    if (data[BRLINK_MCAST_IGMP_VERSION] &&
        (err = br_mcast_igmp_version_set(br, nla_read_u8(data[BRLINK_MCAST_IGMP_VERSION]))))
        return err;
    if (data[BRLINK_MCAST_MLD_VERSION] &&
        (err = br_mcast_mld_version_set(br, nla_read_u8(data[BRLINK_MCAST_MLD_VERSION]))))
        return err;
    if (data[BRLINK_NF_CALL_IPTABLES])
        br_option_set(br, BROPT_NF_CALL_IPTABLES, nla_read_u8(data[BRLINK_NF_CALL_IPTABLES]) != 0);
    if (data[BRLINK_NF_CALL_IP6TABLES])
        br_option_set(br, BROPT_NF_CALL_IP6TABLES, nla_read_u8(data[BRLINK_NF_CALL_IP6TABLES]) != 0);
    if (data[BRLINK_NF_CALL_ARPTABLES])
        br_option_set(br, BROPT_NF_CALL_ARPTABLES, nla_read_u8(data[BRLINK_NF_CALL_ARPTABLES]) != 0);
    // This block returns directly, so its result becomes that of the whole request. A step added
    // below it would be skipped whenever this attribute is present, so new attributes belong
    // above.
    if (data[BRLINK_MULTI_BOOLOPT]) {
        bridge_boolopt_record rec;
        memcpy(&rec, nla_payload(data[BRLINK_MULTI_BOOLOPT]), sizeof(rec));
        br_boolopt_multi bm = {rec.optval, rec.optmask};
        return br_boolopt_write_all(br, &bm, extack);
    }
    return 0;
}

// Checks what can be judged from the request alone, with no device at hand. br_link_newlink relies
// on the address length tested here, and null data leaves only the address to check.
int br_link_validate(nla_header** tb, nla_header** data, nl_ext_ack* extack)
{
    if (tb[LINK_ATTR_ADDRESS]) {
        if (nla_payload_len(tb[LINK_ATTR_ADDRESS]) != ETH_ADDR_LEN)
            return -EINVAL;
        // The helper turns down multicast addresses and the all-zero address, neither of which can
        // be a device's own address.
        if (!is_valid_ether_addr(static_cast<const u8*>(nla_payload(tb[LINK_ATTR_ADDRESS]))))
            return -EADDRNOTAVAIL;
    }
    if (!data)
        return 0;
    if (data[BRLINK_VLAN_PROTOCOL]) {
        const u16 proto = nla_read_u16(data[BRLINK_VLAN_PROTOCOL]);
        if (proto != ETH_TYPE_8021Q && proto != ETH_TYPE_8021AD)
            return -EPROTONOSUPPORT;
    }
    // The highest id is reserved, so it and anything above are refused. Zero passes here, unlike
    // in a VLAN list record, where br_vlan_spec_apply rejects it.
    if (data[BRLINK_VLAN_DEFAULT_PVID] && nla_read_u16(data[BRLINK_VLAN_DEFAULT_PVID]) >= BR_VLAN_N_VID - 1)
        return -EINVAL;
    return 0;
}

// Registers the device first, then sets the address, then applies the bridge options. If
// registration fails, no later step has run and there is nothing to undo here.
int br_link_newlink(net_namespace* src, net_device* dev, nla_header** tb, nla_header** data, nl_ext_ack* extack)
{
    br_bridge* br = br_from_dev(dev);
    int err = register_netdevice(dev);
    if (err)
        return err;
    if (tb[LINK_ATTR_ADDRESS]) {
        // The lock is held for the address change alone. It has to be free again before
        // br_link_changelink, where setting a group address takes the same lock.
        spin_lock_bh_guard g(&br->lock);
        br_stp_bridge_addr_change(br, static_cast<const u8*>(nla_payload(tb[LINK_ATTR_ADDRESS])));
    }
    err = br_link_changelink(dev, tb, data, extack);
    // br_link_changelink keeps the changes made before a failure, so the half-configured bridge is
    // removed as a whole. The error returned is still the one from the failed option.
    if (err)
        br_bridge_destroy(dev, nullptr);
    return err;
}

// The constant has to cover everything br_link_info_fill can write. An attribute added there must
// be counted in it too, or the report can run out of room and fail with -EMSGSIZE.
size_t br_link_info_size(const net_device* brdev)
{
    return BR_LINK_INFO_SIZE;
}

// Writes the bridge's state as one chain of puts, which stops at the first that does not fit. What
// was written by then stays in the buffer, so the caller has to discard it on -EMSGSIZE.
int br_link_info_fill(skbuff* skb, const net_device* brdev)
{
    br_bridge* br = br_from_dev(brdev);
    br_boolopt_multi bm;
    br_boolopt_read_all(br, &bm);
    const bridge_boolopt_record boolopt = {bm.optval, bm.optmask};
    // The four values are the time left on each timer, not its configured length; the configured
    // lengths go out separately below.
    const u64 hello = br_timer_remaining(&br->hello_timer);
    const u64 tcn = br_timer_remaining(&br->tcn_timer);
    const u64 tc = br_timer_remaining(&br->topology_change_timer);
    const u64 gc = br_timer_remaining(&br->gc_work.timer);

    if (put_u64(skb, BRLINK_HELLO_TIMER, hello, BRLINK_PAD) || put_u64(skb, BRLINK_TCN_TIMER, tcn, BRLINK_PAD) ||
        put_u64(skb, BRLINK_TOPOLOGY_CHANGE_TIMER, tc, BRLINK_PAD) || put_u64(skb, BRLINK_GC_TIMER, gc, BRLINK_PAD) ||
        nla_put_word(skb, BRLINK_FORWARD_DELAY, u32(jiffies_to_clock_t(br->forward_delay))) ||
        nla_put_word(skb, BRLINK_HELLO_TIME, u32(jiffies_to_clock_t(br->hello_time))) ||
        nla_put_word(skb, BRLINK_MAX_AGE, u32(jiffies_to_clock_t(br->max_age))) ||
        nla_put_word(skb, BRLINK_AGEING_TIME, u32(jiffies_to_clock_t(br->ageing_time))) ||
        nla_put_word(skb, BRLINK_STP_STATE, br->stp_state) ||
        nla_put_half(skb, BRLINK_PRIORITY, bridge_id_priority(br->bridge_id)) ||
        nla_put_byte(skb, BRLINK_VLAN_FILTERING, br_opt_get(br, BROPT_VLAN_FILTERING)) ||
        nla_put_half(skb, BRLINK_GROUP_FWD_MASK, br->group_fwd_mask) ||
        put_bridge_id(skb, BRLINK_BRIDGE_ID, br->bridge_id) || put_bridge_id(skb, BRLINK_ROOT_ID, br->root_id) ||
        nla_put_half(skb, BRLINK_ROOT_PORT, br->root_port) ||
        nla_put_word(skb, BRLINK_ROOT_PATH_COST, br->root_path_cost) ||
        nla_put_byte(skb, BRLINK_TOPOLOGY_CHANGE, br->topology_change) ||
        nla_put_byte(skb, BRLINK_TOPOLOGY_CHANGE_DETECTED, br->topology_change_detected) ||
        nla_put(skb, BRLINK_GROUP_ADDR, ETH_ADDR_LEN, br->group_addr) ||
        nla_put(skb, BRLINK_MULTI_BOOLOPT, sizeof(boolopt), &boolopt) ||
        nla_put_half(skb, BRLINK_VLAN_PROTOCOL, br->vlan_protocol) ||
        nla_put_half(skb, BRLINK_VLAN_DEFAULT_PVID, br->default_pvid) ||
        nla_put_byte(skb, BRLINK_VLAN_STATS_ENABLED, br_opt_get(br, BROPT_VLAN_STATS_ENABLED)) ||
        nla_put_byte(skb, BRLINK_VLAN_STATS_PER_PORT, br_opt_get(br, BROPT_VLAN_STATS_PER_PORT)) ||
        nla_put_byte(skb, BRLINK_MCAST_ROUTER, br->multicast_router) ||
        nla_put_byte(skb, BRLINK_MCAST_SNOOPING, br_opt_get(br, BROPT_MULTICAST_SNOOPING)) ||
        nla_put_byte(skb, BRLINK_MCAST_QUERY_USE_IFADDR, br_opt_get(br, BROPT_MULTICAST_QUERY_USE_IFADDR)) ||
        nla_put_byte(skb, BRLINK_MCAST_QUERIER, br_opt_get(br, BROPT_MULTICAST_QUERIER)) ||
        nla_put_byte(skb, BRLINK_MCAST_STATS_ENABLED, br_opt_get(br, BROPT_MULTICAST_STATS_ENABLED)) ||
        nla_put_word(skb, BRLINK_MCAST_HASH_ELASTICITY, BR_HASH_ELASTICITY) ||
        nla_put_word(skb, BRLINK_MCAST_HASH_MAX, br->hash_max) ||
        nla_put_word(skb, BRLINK_MCAST_LAST_MEMBER_COUNT, br->multicast_last_member_count) ||
        nla_put_word(skb, BRLINK_MCAST_STARTUP_QUERY_COUNT, br->multicast_startup_query_count) ||
        nla_put_byte(skb, BRLINK_MCAST_IGMP_VERSION, br->multicast_igmp_version) ||
        nla_put_byte(skb, BRLINK_MCAST_MLD_VERSION, br->multicast_mld_version))
        return -EMSGSIZE;
    // The order here has to match the attribute numbers, because the loop below pairs the two by
    // position only.
    const unsigned long intervals[] = {
        br->multicast_last_member_interval, br->multicast_membership_interval,
        br->multicast_querier_interval,     br->multicast_query_interval,
        br->multicast_query_response_interval, br->multicast_startup_query_interval,
    };
    // The number goes up by one with each value, so the third, the querier interval, goes out as
    // BRLINK_MCAST_LAST_MEMBER_INTERVAL + 2. A swapped pair in the array would still compile but
    // report values under the wrong names.
    int attr = BRLINK_MCAST_LAST_MEMBER_INTERVAL;
    for (unsigned long t : intervals)
        if (put_u64(skb, attr++, ticks_to_clock(t), BRLINK_PAD))
            return -EMSGSIZE;
    if (nla_put_byte(skb, BRLINK_NF_CALL_IPTABLES, br_opt_get(br, BROPT_NF_CALL_IPTABLES)) ||
        nla_put_byte(skb, BRLINK_NF_CALL_IP6TABLES, br_opt_get(br, BROPT_NF_CALL_IP6TABLES)) ||
        nla_put_byte(skb, BRLINK_NF_CALL_ARPTABLES, br_opt_get(br, BROPT_NF_CALL_ARPTABLES)))
        return -EMSGSIZE;
    return 0;
}

// ---- port attributes ----

int br_port_state_set(bridge_port* p, u8 state)
{
    // The states are numbered with blocking as the highest, so a single comparison rejects every
    // unknown value. Both callers hold the bridge lock when they come here.
    if (state > BR_STATE_BLOCKING)
        return -EINVAL;
    // With kernel STP the protocol owns the port states.
    if (p->br->stp_state == BR_KERNEL_STP)
        return -EBUSY;
    if (!netdev_started(p->dev))
        return -ENETDOWN;
    // A port without a working link may only be disabled. An unknown operational state counts as
    // up, since many drivers do not report one.
    if (p->dev->operstate != OPER_UP && p->dev->operstate != OPER_UNKNOWN && state != BR_STATE_DISABLED)
        return -ENETDOWN;
    // The new state is entered first, and then the port states of the whole bridge are worked out
    // again with it in place.
    br_stp_state_enter(p, state);
    br_stp_port_states_select(p->br);
    return 0;
}

namespace {

// Ties a one-byte port attribute to the flag bit it switches, so that plain on/off settings need
// only a table row.
struct port_flag_attr {
    int attr;
    u32 flag;
};
// In the order the change applies them.
constexpr port_flag_attr port_flag_attrs[] = {
    {BRPORT_MODE, BR_HAIRPIN_MODE},           {BRPORT_GUARD, BR_BPDU_GUARD},
    {BRPORT_FAST_LEAVE, BR_MULTICAST_FAST_LEAVE}, {BRPORT_PROTECT, BR_ROOT_BLOCK},
    {BRPORT_LEARNING, BR_LEARNING},           {BRPORT_UNICAST_FLOOD, BR_FLOOD},
    {BRPORT_MCAST_FLOOD, BR_MCAST_FLOOD},     {BRPORT_MCAST_TO_UCAST, BR_MULTICAST_TO_UNICAST},
    {BRPORT_BCAST_FLOOD, BR_BCAST_FLOOD},     {BRPORT_PROXYARP, BR_PROXYARP},
    {BRPORT_PROXYARP_WIFI, BR_PROXYARP_WIFI}, {BRPORT_VLAN_TUNNEL, BR_VLAN_TUNNEL},
};
// Applied after the port's other values.
constexpr port_flag_attr port_late_flag_attrs[] = {{BRPORT_NEIGH_SUPPRESS, BR_NEIGH_SUPPRESS},
                                                   {BRPORT_ISOLATED, BR_ISOLATED}};

// Present attributes set (non-zero) or clear (zero) their flag; absent ones leave it alone.
template <size_t N>
void port_flags_apply(bridge_port* p, nla_header** tb, const port_flag_attr (&table)[N])
{
    for (const port_flag_attr& f : table) {
        if (!tb[f.attr])
            continue;
        // Any non-zero byte counts as "on". Only the bit of this row is touched, so the other
        // flags survive.
        if (nla_read_u8(tb[f.attr]))
            p->flags |= f.flag;
        else
            p->flags &= ~f.flag;
    }
}

}  // namespace

// Applies the attributes present in tb to the port. The caller holds the bridge lock with bottom
// halves off, so nothing in here may sleep or take that lock again. A failure stops the rest but
// does not take back what was already applied.
int br_port_attrs_set(bridge_port* p, nla_header** tb, nl_ext_ack* extack)
{
    // The flags as they were on entry serve twice: to see that tunnel mode was switched off, and
    // to work out at the end which flags changed.
    const u32 old_flags = p->flags;
    int err = 0;
    port_flags_apply(p, tb, port_flag_attrs);
    // Leaving tunnel mode drops the port's VLAN-to-tunnel mappings.
    if ((old_flags & BR_VLAN_TUNNEL) && !(p->flags & BR_VLAN_TUNNEL))
        br_vlan_tunnel_flush(p);
    if (tb[BRPORT_COST] && (err = br_stp_port_cost_set(p, nla_read_u32(tb[BRPORT_COST]))))
        goto out;
    if (tb[BRPORT_PRIORITY] && (err = br_stp_port_priority_set(p, nla_read_u16(tb[BRPORT_PRIORITY]))))
        goto out;
    if (tb[BRPORT_STATE] && (err = br_port_state_set(p, nla_read_u8(tb[BRPORT_STATE]))))
        goto out;
    if (tb[BRPORT_FLUSH])
        br_fdb_delete_port_entries(p->br, p, 0, false);
    if (tb[BRPORT_MULTICAST_ROUTER] &&
        (err = br_mcast_port_router_set(p, nla_read_u8(tb[BRPORT_MULTICAST_ROUTER]))))
        goto out;
    // The port refuses only the MAC pause bit, a check of its own beside the bridge-wide one in
    // br_link_changelink. On refusal the old mask stays.
    if (tb[BRPORT_GROUP_FWD_MASK]) {
        const u16 mask = nla_read_u16(tb[BRPORT_GROUP_FWD_MASK]);
        if (mask & BR_GROUPFWD_MACPAUSE) {
            err = -EINVAL;
            goto out;
        }
        p->group_fwd_mask = mask;
    }
    // The jumps above skip this line, so these two flags change only when the values before it
    // were accepted. A failing backup port below does not undo them.
    port_flags_apply(p, tb, port_late_flag_attrs);
    if (tb[BRPORT_BACKUP_PORT]) {
        net_device* backup_dev = nullptr;
        // Index zero means "no backup": the lookup is skipped and a null device is passed on to
        // clear it. Any other index must name a device in the port's own namespace, or the request
        // ends with -ENOENT.
        if (const u32 idx = nla_read_u32(tb[BRPORT_BACKUP_PORT])) {
            backup_dev = __dev_get_by_index(netdev_namespace(p->dev), int(idx));
            if (!backup_dev) {
                err = -ENOENT;
                goto out;
            }
        }
        err = br_port_backup_set(p, backup_dev);
    }
out:
    // Failures come through here as well, because flags may have changed before the error. The
    // exclusive-or leaves just the bits that differ: if flooding was switched off and isolation on
    // while learning stayed on, the mask holds flooding and isolation but not learning.
    br_port_flags_changed(p, old_flags ^ p->flags);
    return err;
}

// The constant has to cover br_port_attrs_fill. br_link_msg_size counts on it as well, so a new
// port attribute affects both kinds of message.
size_t br_port_info_size(const net_device* brdev, const net_device* dev)
{
    return BR_PORT_INFO_SIZE;
}

// Writes the port's attributes for two users: the link type's port data and the nest in the family
// 7 messages. It does not clean up after itself; on -EMSGSIZE the caller drops what was written.
int br_port_attrs_fill(skbuff* skb, const bridge_port* p)
{
    // Reduces a flag bit to 0 or 1, the one-byte form that port_flags_apply takes back in a
    // request.
    auto flag = [p](u32 f) -> u8 { return (p->flags & f) ? 1 : 0; };
    // The pointer is fetched once, so the null test and the use of its device below concern the
    // same port. Without a backup the attribute is left out, not sent as zero.
    const bridge_port* backup = rcu_dereference(p->backup_port);
    if (nla_put_byte(skb, BRPORT_STATE, p->state) || nla_put_half(skb, BRPORT_PRIORITY, p->priority) ||
        nla_put_word(skb, BRPORT_COST, p->path_cost) || nla_put_byte(skb, BRPORT_MODE, flag(BR_HAIRPIN_MODE)) ||
        nla_put_byte(skb, BRPORT_GUARD, flag(BR_BPDU_GUARD)) ||
        nla_put_byte(skb, BRPORT_PROTECT, flag(BR_ROOT_BLOCK)) ||
        nla_put_byte(skb, BRPORT_FAST_LEAVE, flag(BR_MULTICAST_FAST_LEAVE)) ||
        nla_put_byte(skb, BRPORT_MCAST_TO_UCAST, flag(BR_MULTICAST_TO_UNICAST)) ||
        nla_put_byte(skb, BRPORT_LEARNING, flag(BR_LEARNING)) ||
        nla_put_byte(skb, BRPORT_UNICAST_FLOOD, flag(BR_FLOOD)) ||
        nla_put_byte(skb, BRPORT_MCAST_FLOOD, flag(BR_MCAST_FLOOD)) ||
        nla_put_byte(skb, BRPORT_BCAST_FLOOD, flag(BR_BCAST_FLOOD)) ||
        nla_put_byte(skb, BRPORT_PROXYARP, flag(BR_PROXYARP)) ||
        nla_put_byte(skb, BRPORT_PROXYARP_WIFI, flag(BR_PROXYARP_WIFI)) ||
        put_bridge_id(skb, BRPORT_ROOT_ID, p->designated_root) ||
        put_bridge_id(skb, BRPORT_BRIDGE_ID, p->designated_bridge) ||
        nla_put_half(skb, BRPORT_DESIGNATED_PORT, p->designated_port) ||
        nla_put_half(skb, BRPORT_DESIGNATED_COST, u16(p->designated_cost)) ||
        nla_put_half(skb, BRPORT_ID, p->port_id) || nla_put_half(skb, BRPORT_NO, p->port_no) ||
        nla_put_byte(skb, BRPORT_TOPOLOGY_CHANGE_ACK, p->change_ack) ||
        nla_put_byte(skb, BRPORT_CONFIG_PENDING, p->config_pending) ||
        nla_put_byte(skb, BRPORT_VLAN_TUNNEL, flag(BR_VLAN_TUNNEL)) ||
        nla_put_half(skb, BRPORT_GROUP_FWD_MASK, p->group_fwd_mask) ||
        nla_put_byte(skb, BRPORT_NEIGH_SUPPRESS, flag(BR_NEIGH_SUPPRESS)) ||
        nla_put_byte(skb, BRPORT_ISOLATED, flag(BR_ISOLATED)) ||
        put_u64(skb, BRPORT_MESSAGE_AGE_TIMER, br_timer_remaining(&p->message_age_timer), BRPORT_PAD) ||
        put_u64(skb, BRPORT_FORWARD_DELAY_TIMER, br_timer_remaining(&p->forward_delay_timer), BRPORT_PAD) ||
        put_u64(skb, BRPORT_HOLD_TIMER, br_timer_remaining(&p->hold_timer), BRPORT_PAD) ||
        nla_put_byte(skb, BRPORT_MULTICAST_ROUTER, p->multicast_router) ||
        (backup && nla_put_word(skb, BRPORT_BACKUP_PORT, u32(backup->dev->ifindex))))
        return -EMSGSIZE;
    return 0;
}

// The device must be a port and RTNL must be held, as the lookup's result is passed on without a
// test.
int br_port_slave_fill(skbuff* skb, const net_device* brdev, const net_device* dev)
{
    return br_port_attrs_fill(skb, br_port_get_rtnl(dev));
}

int br_port_slave_changelink(net_device* brdev, net_device* dev, nla_header** tb, nla_header** data,
                             nl_ext_ack* extack)
{
    if (!data)
        return 0;
    br_bridge* br = br_from_dev(brdev);
    // One hold of the lock spans the whole set of attributes, so no other holder sees the port
    // between two of them.
    spin_lock_bh_guard g(&br->lock);
    return br_port_attrs_set(br_port_get_rtnl(dev), data, extack);
}

// ---- VLAN requests of set-link and delete-link ----

namespace {

// Adds the VLAN for a set-link request and deletes it for any other command, on the port or, when
// p is null, on the bridge itself. The changed mark is only ever set, so over a range it tells
// whether at least one id made a difference.
int vlan_one_apply(br_bridge* br, bridge_port* p, int cmd, u16 vid, u16 flags, bool* changed)
{
    bool one_changed = false;
    if (cmd == RTM_SETLINK_REQ) {
        // On the bridge the member flag is added to whatever the request asked for. Without it the
        // entry would not count as the bridge's own, and vlan_entry_reported would leave it out of
        // the lists.
        int err = p ? br_vlan_port_add(p, vid, flags, &one_changed)
                    : br_vlan_master_add(br, vid, u16(flags | BR_VLAN_F_BRIDGE_MEMBER), &one_changed);
        if (err)
            return err;
        // Adding a VLAN that is already there as requested can succeed without a change; then no
        // notification is due on its account.
        if (one_changed)
            *changed = true;
        return 0;
    }
    // A VLAN that is not there leaves `changed` alone; deletes never fail the request.
    if (p) {
        if (!br_vlan_port_del(p, vid))
            *changed = true;
        // With the master flag, a delete sent to a port also removes the VLAN from the bridge's
        // own table. The two deletions are tried independently, and either one counts as a change.
        if ((flags & BR_VLAN_F_MASTER) && !br_vlan_master_del(br, vid))
            *changed = true;
    } else if (!br_vlan_master_del(br, vid)) {
        *changed = true;
    }
    return 0;
}

}  // namespace

// Walks the records of a VLAN list and applies them in order, carrying the start of an open range
// from one record to the next. The first error ends the walk, but ids handled before it stay
// changed. The caller therefore has to look at the changed mark even on failure.
int br_vlan_spec_apply(br_bridge* br, bridge_port* p, const nla_header* vreq, int cmd, bool* changed,
                       nl_ext_ack* extack)
{
    // Points into the request itself, so it is valid only while the message is.
    const bridge_vlan_record* range_begin = nullptr;
    br_vlan_tunnel_rec tun_begin = {};
    int rem = nla_payload_len(vreq);
    // A list too short for even one VLAN record is accepted as an empty request, not treated as an
    // error.
    if (rem < int(sizeof(bridge_vlan_record)))
        return 0;
    for (const nla_header* attr = static_cast<const nla_header*>(nla_payload(vreq)); nla_fits(attr, rem);
         attr = nla_step(attr, &rem)) {
        switch (nla_type_of(attr)) {
        case BRIDGE_LINK_VLAN_TUNNEL: {
            // Tunnel mappings exist only on a port in tunnel mode. br_bridge_setlink applies the
            // port attributes first, so one request can switch the mode on and add mappings.
            if (!p || !(p->flags & BR_VLAN_TUNNEL))
                return -EINVAL;
            br_vlan_tunnel_rec rec;
            int err = br_vlan_tunnel_rec_parse(attr, &rec);
            if (err)
                return err;
            // The start record is kept outside the loop because a tunnel range, too, is spread
            // over two attributes.
            err = br_vlan_tunnel_rec_apply(br, p, cmd, &rec, &tun_begin, changed);
            if (err)
                return err;
            break;
        }
        case BRIDGE_LINK_VLAN_INFO: {
            if (nla_payload_len(attr) != int(sizeof(bridge_vlan_record)))
                return -EINVAL;
            const auto* rec = static_cast<const bridge_vlan_record*>(nla_payload(attr));
            // Usable ids run from 1 to BR_VLAN_N_VID - 2; zero and the highest id are reserved by
            // the VLAN standard.
            if (rec->vid == 0 || rec->vid >= BR_VLAN_N_VID - 1)
                return -EINVAL;
            if (rec->flags & BR_VLAN_F_RANGE_BEGIN) {
                // A range cannot be opened inside another. It cannot carry the PVID flag either,
                // since a table has one PVID and a range would name several.
                if (range_begin || (rec->flags & BR_VLAN_F_PVID))
                    return -EINVAL;
                // Nothing is applied yet: the start is only remembered until the next VLAN record
                // closes the range.
                range_begin = rec;
                break;
            }
            if (range_begin) {
                // The record after a start must be its end and have a higher id. So 10 to 12 is
                // accepted, while 10 to 10 is refused; a single id is sent as a plain record.
                if (!(rec->flags & BR_VLAN_F_RANGE_END) || rec->vid <= range_begin->vid)
                    return -EINVAL;
                // The start record's flags hold for the whole range, and those of the end record
                // serve only to mark the end. A start at 10 marked untagged and an end at 12 make
                // 10, 11 and 12 untagged.
                const u16 flags = range_begin->flags;
                for (unsigned vid = range_begin->vid; vid <= rec->vid; vid++) {
                    int err = vlan_one_apply(br, p, cmd, u16(vid), flags, changed);
                    if (err)
                        return err;
                }
                // Closing the range lets another one or a single id follow in the same list.
                range_begin = nullptr;
                break;
            }
            int err = vlan_one_apply(br, p, cmd, rec->vid, rec->flags, changed);
            if (err)
                return err;
            break;
        }
        default:
            break;
        }
    }
    return 0;
}

// ---- link messages of family 7 ----

size_t br_vlan_part_size(const net_device* dev, u32 filter_mask)
{
    if (!filter_wants_vlans(filter_mask))
        return 0;
    // The function takes the read-side lock itself, since it is also called from outside through
    // the family operations. The table must not be used once the lock is dropped.
    rcu_read_lock();
    bool port_table = false;
    size_t size = 0;
    if (br_vlan_table* vg = vlan_table_of(dev, &port_table)) {
        // This has to be the same compression rule as in br_link_msg_fill; otherwise the space
        // reserved would not match the list written.
        size = vlan_list_size(vg, port_table, !(filter_mask & LINK_FILTER_BRVLAN));
        const bridge_port* p = br_port_get_rcu(dev);
        if (p && (p->flags & BR_VLAN_TUNNEL))
            size += br_vlan_tunnel_size(vg);
    }
    rcu_read_unlock();
    return size;
}

// Builds one link message: the header, the general link attributes, then the port's attributes and
// the VLAN list where they apply. For the bridge itself p is null and dev is the bridge. If any
// part does not fit, the whole message is taken back, so the buffer never keeps a partial one from
// here.
int br_link_msg_fill(skbuff* skb, const bridge_port* p, u32 pid, u32 seq, int event, unsigned flags,
                     u32 filter_mask, const net_device* dev)
{
    br_bridge* br = p ? p->br : br_from_dev(dev);
    nlmsg_header* nlh = nlmsg_append(skb, pid, seq, event, sizeof(rtnl_link_header), int(flags));
    if (!nlh)
        return -EMSGSIZE;
    auto* hdr = static_cast<rtnl_link_header*>(nlmsg_payload(nlh));
    hdr->family = RTNL_FAMILY_BRIDGE;
    hdr->pad = 0;
    hdr->type = dev->type;
    hdr->index = dev->ifindex;
    hdr->flags = dev_get_flags(dev);
    hdr->change = 0;
    // A device that is not running is reported as down, whatever operational state was last stored
    // for it.
    const u8 operstate = netdev_started(dev) ? dev->operstate : u8(OPER_DOWN);
    const int iflink = dev_get_iflink(dev);
    if (nla_put_text(skb, LINK_ATTR_NAME, dev->name) || nla_put_word(skb, LINK_ATTR_MASTER, u32(br->dev->ifindex)) ||
        nla_put_word(skb, LINK_ATTR_MTU, dev->mtu) || nla_put_byte(skb, LINK_ATTR_OPER_STATE, operstate) ||
        (dev->addr_len && nla_put(skb, LINK_ATTR_ADDRESS, dev->addr_len, dev->dev_addr)) ||
        (dev->ifindex != iflink && nla_put_word(skb, LINK_ATTR_LINK, u32(iflink))))
        goto nla_put_failure;
    // The port's details are sent for new-link events only; for other events the general
    // attributes identify the port.
    if (event == RTM_NEWLINK && p) {
        nla_header* nest = nla_nest_open(skb, LINK_ATTR_PROTOCOL_INFO);
        if (!nest || br_port_attrs_fill(skb, p) < 0)
            goto nla_put_failure;
        nla_nest_close(skb, nest);
    }
    if (filter_wants_vlans(filter_mask)) {
        rcu_read_lock();
        // The error is held in a variable so that the read-side lock is released before the jump
        // to the failure exit.
        int err = 0;
        br_vlan_table* vg = p ? rcu_dereference(p->vlgrp) : rcu_dereference(br->vlgrp);
        // With no usable VLAN the nest is not opened at all, so readers do not get an empty one.
        if (vg && vg->usable_count) {
            nla_header* af = nla_nest_open_unmarked(skb, LINK_ATTR_FAMILY_DATA);
            if (!af || vlan_list_fill(skb, vg, p != nullptr, !(filter_mask & LINK_FILTER_BRVLAN)) < 0 ||
                (p && (p->flags & BR_VLAN_TUNNEL) && br_vlan_tunnel_fill(skb, vg) < 0))
                err = -EMSGSIZE;
            else
                nla_nest_close(skb, af);
        }
        rcu_read_unlock();
        if (err)
            goto nla_put_failure;
    }
    nlmsg_finish(skb, nlh);
    return 0;

nla_put_failure:
    nlmsg_drop(skb, nlh);
    return -EMSGSIZE;
}

// An upper bound for br_link_msg_fill: name and address count at full length, the three words are
// master, MTU and lower link, and the single byte is the operational state. Port attributes are
// counted even for the bridge itself. Only the VLAN part is measured from the real table.
size_t br_link_msg_size(const net_device* dev, u32 filter_mask)
{
    return nlmsg_space(sizeof(rtnl_link_header)) + nla_space(IFNAMSIZ_DEV) + nla_space(MAX_ADDR_LEN_DEV) +
           nla_space(sizeof(u32)) * 3 + nla_space(sizeof(u8)) + nla_space(BR_PORT_INFO_SIZE) +
           nla_space(int(br_vlan_part_size(dev, filter_mask)));
}

void br_link_notify(int event, br_bridge* br, bridge_port* p)
{
    // Notifications use the compressed form, which turns a long run of VLANs into two records and
    // keeps the message small.
    const u32 filter = LINK_FILTER_BRVLAN_COMPRESSED;
    net_device* dev = p ? p->dev : br->dev;
    net_namespace* n = netdev_namespace(dev);
    // This is the error reported if the allocation below fails; otherwise the result of the fill
    // replaces it.
    int err = -ENOBUFS;
    // The allocation must not sleep, because a caller may hold a spin lock.
    skbuff* skb = alloc_skb(unsigned(br_link_msg_size(dev, filter)), GFP_ATOMIC);
    if (skb) {
        err = br_link_msg_fill(skb, p, 0, 0, event, 0, filter, dev);
        if (err >= 0) {
            // Sending hands the buffer over, so this path returns without freeing it.
            rtnl_notify(skb, n, 0, RTGROUP_LINK, nullptr, GFP_ATOMIC);
            return;
        }
        // The buffer was sized for this very message, so running out of room means that
        // br_link_msg_size no longer covers what br_link_msg_fill writes.
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
    }
    // Listeners get the error on their sockets, which tells them that they missed an event and
    // should read the state again.
    rtnl_set_sk_err(n, RTGROUP_LINK, err);
}

int br_bridge_getlink(skbuff* skb, u32 pid, u32 seq, net_device* dev, u32 filter_mask, int nlflags)
{
    const bridge_port* p = br_port_get_rtnl(dev);
    // A port is reported on any request, but the bridge itself has only its VLANs to add here.
    // Returning zero skips the device without ending a dump.
    if (!p && !filter_wants_vlans(filter_mask))
        return 0;
    if (!p && !netif_is_bridge_master(dev))
        return 0;
    return br_link_msg_fill(skb, p, pid, seq, RTM_NEWLINK, unsigned(nlflags), filter_mask, dev);
}

// Applies the port attributes first and the VLAN list second, then sends a single notification for
// both. A request with neither part succeeds and does nothing. An error in the port attributes
// ends the request before any VLAN is touched.
int br_bridge_setlink(net_device* dev, void* msg, u16 flags, nl_ext_ack* extack)
{
    auto* nlh = static_cast<const nlmsg_header*>(msg);
    const nla_header* attrs = rtnl_attrs_after(nlh, sizeof(rtnl_link_header));
    const int len = rtnl_attrs_len(nlh, sizeof(rtnl_link_header));
    const nla_header* protinfo = nla_find(attrs, len, LINK_ATTR_PROTOCOL_INFO);
    const nla_header* vreq = nla_find(attrs, len, LINK_ATTR_FAMILY_DATA);
    if (!protinfo && !vreq)
        return 0;
    bridge_port* p = br_port_get_rtnl(dev);
    // The bridge itself has no port attributes; with VLANs they are ignored.
    if (!p && !vreq)
        return -EINVAL;
    if (!p && !netif_is_bridge_master(dev))
        return -EINVAL;
    br_bridge* br = p ? p->br : br_from_dev(dev);
    bool changed = false;
    int err = 0;
    if (p && protinfo) {
        // The attribute comes in two forms. Marked as nested, it holds a set of port attributes;
        // otherwise its payload is a single byte with the new port state.
        if (protinfo->attr_type & NLA_F_NESTED) {
            nla_header* tb[BRPORT_MAX + 1];
            // Parsing comes before the lock is taken, so a malformed nest is turned away without
            // touching the port.
            err = nla_parse_nest_liberal(tb, BRPORT_MAX, protinfo, port_policy.e, nullptr);
            if (err)
                return err;
            spin_lock_bh_guard g(&br->lock);
            err = br_port_attrs_set(p, tb, extack);
        } else {
            if (nla_payload_len(protinfo) < 1)
                return -EINVAL;
            // The guard ends with this branch, as in the nested case. The VLAN changes and the
            // notification below therefore run without the bridge lock.
            spin_lock_bh_guard g(&br->lock);
            err = br_port_state_set(p, nla_read_u8(protinfo));
        }
        if (err)
            return err;
        // Port attributes count as a change once accepted; their values are not compared with the
        // old ones.
        changed = true;
    }
    if (vreq)
        err = br_vlan_spec_apply(br, p, vreq, RTM_SETLINK_REQ, &changed, extack);
    // The notification does not depend on err. If a range from 10 to 12 fails at 12, the newly
    // added 10 and 11 stay, listeners hear of them, and the sender still gets the error.
    if (changed)
        br_link_notify(RTM_NEWLINK, br, p);
    return err;
}

// Deletes VLANs, not the link: only the VLAN list is read, and a request without one succeeds with
// nothing done.
int br_bridge_dellink(net_device* dev, void* msg, u16 flags)
{
    auto* nlh = static_cast<const nlmsg_header*>(msg);
    const nla_header* vreq = nla_find(rtnl_attrs_after(nlh, sizeof(rtnl_link_header)),
                                      rtnl_attrs_len(nlh, sizeof(rtnl_link_header)), LINK_ATTR_FAMILY_DATA);
    if (!vreq)
        return 0;
    bridge_port* p = br_port_get_rtnl(dev);
    if (!p && !netif_is_bridge_master(dev))
        return -EINVAL;
    br_bridge* br = p ? p->br : br_from_dev(dev);
    bool changed = false;
    int err = br_vlan_spec_apply(br, p, vreq, RTM_DELLINK, &changed, nullptr);
    // The event is a new-link message even for a delete, because the device is still there and
    // only its VLAN list has changed.
    if (changed)
        br_link_notify(RTM_NEWLINK, br, p);
    return err;
}

// ---- extended statistics ----

size_t br_xstats_size(const net_device* dev, int attr)
{
    const br_vlan_table* vg = nullptr;
    // The attribute decides how dev is read: as a bridge for the first kind, as a port for the
    // second. A device that is no port and an unknown kind both need no space.
    if (attr == STATS_ATTR_LINK_XSTATS) {
        vg = rcu_dereference_protected(br_from_dev(dev)->vlgrp);
    } else if (attr == STATS_ATTR_LINK_XSTATS_SLAVE) {
        const bridge_port* p = br_port_get_rtnl(dev);
        if (!p)
            return 0;
        vg = rcu_dereference_protected(p->vlgrp);
    } else {
        return 0;
    }
    // Every entry is counted, also those the bridge is not a member of, because br_xstats_fill
    // reports them all. Three VLANs add 3 * 44 = 132 bytes to the fixed part.
    size_t vlans = 0;
    if (vg)
        for ([[maybe_unused]] const br_vlan_entry* v : list_entries(&vg->vlan_list, &br_vlan_entry::vlist))
            vlans++;
    return BR_XSTATS_FIXED_SIZE + vlans * VLAN_XSTATS_SPACE;
}

// Can be spread over several messages: prividx holds the number of VLAN entries already sent. With
// five entries and room for three, the first call leaves 3 there and returns -EMSGSIZE. The next
// call skips three, sends the last two and the multicast counters, and sets it back to zero.
int br_xstats_fill(skbuff* skb, const net_device* dev, int* prividx, int attr)
{
    br_bridge* br = nullptr;
    const bridge_port* p = nullptr;
    const br_vlan_table* vg = nullptr;
    if (attr == STATS_ATTR_LINK_XSTATS) {
        br = br_from_dev(dev);
        vg = rcu_dereference_protected(br->vlgrp);
    } else if (attr == STATS_ATTR_LINK_XSTATS_SLAVE) {
        p = br_port_get_rtnl(dev);
        if (!p)
            return 0;
        br = p->br;
        vg = rcu_dereference_protected(p->vlgrp);
    } else {
        return 0;
    }
    // If not even the nest fits, prividx is left as it was, so the next call starts from the same
    // entry.
    nla_header* nest = nla_nest_open(skb, LINK_XSTATS_TYPE_BRIDGE);
    if (!nest)
        return -EMSGSIZE;
    int idx = 0;
    if (vg) {
        for (const br_vlan_entry* v : list_entries(&vg->vlan_list, &br_vlan_entry::vlist)) {
            // Skipped entries are counted as well, so idx is the position in the whole list and
            // not the number sent in this message.
            if (idx < *prividx) {
                idx++;
                continue;
            }
            br_vlan_counters c;
            br_vlan_counters_sum(v, &c);
            // The record is cleared first because it is copied to user space whole; bytes not
            // assigned below go out as zero.
            bridge_vlan_xstats vx = {};
            vx.rx_bytes = c.rx_bytes;
            vx.rx_packets = c.rx_packets;
            vx.tx_bytes = c.tx_bytes;
            vx.tx_packets = c.tx_packets;
            vx.vid = v->vid;
            vx.flags = v->flags;
            // As in the VLAN lists, the PVID mark comes from the table and not from the entry. The
            // entry's other flags are passed on unfiltered here.
            if (v->vid == vg->pvid)
                vx.flags |= BR_VLAN_F_PVID;
            if (nla_put(skb, BRIDGE_XSTATS_VLAN, sizeof(vx), &vx))
                goto nla_put_failure;
            // The count moves on only after the record is in the message, so an entry that did not
            // fit is tried again next time.
            idx++;
        }
    }
    {
        // The space is reserved with its payload aligned for 64-bit counters. If it does not fit,
        // idx already stands past the last VLAN, so the next call sends the multicast counters
        // alone.
        nla_header* mc = nla_reserve_64bit(skb, BRIDGE_XSTATS_MCAST, sizeof(br_mc_counters), BRIDGE_XSTATS_PAD);
        if (!mc)
            goto nla_put_failure;
        br_mc_counters sum;
        br_mcast_counters_sum(br, p, &sum);
        memcpy(nla_payload(mc), &sum, sizeof(sum));
    }
    nla_nest_close(skb, nest);
    *prividx = 0;
    return 0;

nla_put_failure:
    // The nest is closed and not dropped: the entries that did fit are kept and sent, and prividx
    // points at the first one still missing.
    nla_nest_close(skb, nest);
    *prividx = idx;
    return -EMSGSIZE;
}

// ---- registration ----

rtnl_link_type_ops br_link_type_ops = {
    .kind = "bridge",
    .priv_size = sizeof(br_bridge),
    .setup = br_setup_netdev,
    .data_max = BRLINK_MAX,
    .data_policy = bridge_policy.e,
    .validate = br_link_validate,
    .new_link = br_link_newlink,
    .change_link = br_link_changelink,
    .delete_link = br_bridge_destroy,
    .data_size = br_link_info_size,
    .fill_data = br_link_info_fill,
    .slave_data_max = BRPORT_MAX,
    .slave_data_policy = port_policy.e,
    .change_slave = br_port_slave_changelink,
    .slave_data_size = br_port_info_size,
    .fill_slave_data = br_port_slave_fill,
    .link_xstats_size = br_xstats_size,
    .fill_link_xstats = br_xstats_fill,
};

namespace {

// Lets general link messages reserve room for the VLAN list; the size function is the only
// operation supplied.
rtnl_af_ops br_af_ops = {
    .family = RTNL_FAMILY_BRIDGE,
    .size = br_vlan_part_size,
};

}  // namespace

// The link type is registered last, so that no bridge can be created through it before the other
// two handlers are in place.
int br_netlink_register()
{
    int err = br_mdb_register();
    if (err)
        return err;
    rtnl_af_register(&br_af_ops);
    err = rtnl_link_register(&br_link_type_ops);
    // Undoes the two earlier registrations in reverse order, so a failure leaves nothing
    // registered.
    if (err) {
        rtnl_af_unregister(&br_af_ops);
        br_mdb_unregister();
    }
    return err;
}

// Takes down the same three registrations as br_netlink_register made, in the order they were made
// and not in reverse.
void br_netlink_unregister()
{
    br_mdb_unregister();
    rtnl_af_unregister(&br_af_ops);
    rtnl_link_unregister(&br_link_type_ops);
}

}  // namespace varnu
