// The bridge over routing netlink: the size estimates of the bridge's and a port's link data
// against fully populated records, the link type's validation, the bridge and port changes
// with their checks and order, VLAN requests, the VLAN lists of link messages (plain and
// compressed) and the extended statistics with their resumption.
#include "../netdev/netdev_fixture.h"

#include "../../../net/bridge/br_private.h"
#include "bridge_settle.h"

#include <host_cred.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <uapi/varnu/bridge_netlink.h>
#include <uapi/varnu/rtnetlink.h>
#include <varnu/etherdevice.h>
#include <varnu/kernfs.h>
#include <varnu/sysfs.h>
#include <varnu/percpu.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/time.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace varnu::netdevtest {
namespace {

// An attribute stream built by a case, indexed the way the rtnetlink core hands it over.
struct attr_stream {
    // Every put() pads to a multiple of four, so the end of the buffer is where the next attribute
    // header may start. Pointers into it, including those a parse hands out, go stale when another
    // put() makes the vector grow.
    std::vector<u8> b;

    attr_stream& put(u16 type, const void* p, size_t n)
    {
        // The stored length covers the header and the value but not the padding. A five-byte
        // address gives attr_len 9, while twelve bytes go into the stream.
        nla_header a{u16(4 + n), type};
        b.insert(b.end(), reinterpret_cast<u8*>(&a), reinterpret_cast<u8*>(&a) + 4);
        const u8* c = static_cast<const u8*>(p);
        b.insert(b.end(), c, c + n);
        while (b.size() % 4)
            b.push_back(0);
        return *this;
    }
    // T fixes the width of the payload, so callers spell it out, as in val<u16>(...). A bare
    // literal would be deduced as int and put four bytes whatever the attribute expects.
    template <typename T>
    attr_stream& val(u16 type, T v)
    {
        return put(type, &v, sizeof(v));
    }
    attr_stream& flag(u16 type) { return put(type, nullptr, 0); }
    // The argument order is flags first, then vid, as in the record itself.
    attr_stream& vlan(u16 flags, u16 vid)
    {
        bridge_vlan_record r{flags, vid};
        return put(BRIDGE_LINK_VLAN_INFO, &r, sizeof(r));
    }
    // Validated against `policy` and indexed in `tb[0..max]`.
    int parse(nla_header** tb, int max, const nla_policy_entry* policy)
    {
        // The entries of `tb` point into `b` rather than at copies, so the stream has to stay
        // alive and unchanged while they are in use.
        return __nla_parse(tb, max, reinterpret_cast<const nla_header*>(b.data()), int(b.size()), policy,
                           NLV_DEPRECATED, nullptr);
    }
    // The stream as the payload of one nest of type `type`.
    std::vector<u8> nested(u16 type) const
    {
        // The four bytes are reserved first and the header is copied over them. `b` is already
        // padded, so the nest needs no padding of its own: two VLAN records of eight bytes each
        // give a length of 20.
        std::vector<u8> out(4);
        nla_header a{u16(4 + b.size()), type};
        memcpy(out.data(), &a, 4);
        out.insert(out.end(), b.begin(), b.end());
        return out;
    }
};

// Attributes of a written stream, in order.
std::vector<std::pair<int, std::vector<u8>>> attrs_of(const u8* p, size_t len)
{
    std::vector<std::pair<int, std::vector<u8>>> out;
    size_t at = 0;
    while (at + 4 <= len) {
        nla_header a;
        memcpy(&a, p + at, 4);
        // A length below four would put the end of the payload before its start, and a length of
        // zero would keep the loop in place for ever. One that runs past the buffer would read
        // beyond it. The walk stops there and keeps what it has collected.
        if (a.attr_len < 4 || at + a.attr_len > len)
            break;
        // The mask drops the flag bits that share the type field, such as the nested mark, so
        // callers can compare with the plain attribute numbers. The payload is copied and outlives
        // the buffer.
        out.emplace_back(a.attr_type & NLA_TYPE_BITS, std::vector<u8>(p + at + 4, p + at + a.attr_len));
        // The step includes the padding: an attribute of length 6 moves the position by 8.
        at += size_t(nla_round(a.attr_len));
    }
    return out;
}

// Copies by bytes, so the payload need not be aligned for T. A payload shorter than T leaves the
// remaining bytes zero, and a longer one is cut. An empty vector therefore gives zero.
template <typename T>
T value_of(const std::vector<u8>& v)
{
    T x{};
    memcpy(&x, v.data(), sizeof(x) < v.size() ? sizeof(x) : v.size());
    return x;
}

// A VLAN table built by hand: the link messages and statistics only walk its list.
struct vlan_table_fixture {
    br_vlan_table vg{};
    // The list in `vg` links nodes inside these elements, so the vector must not be resized or
    // copied once the constructor has linked them.
    std::vector<br_vlan_entry> entries;

    // Null until install() is called, which tells the destructor whether there is a pointer to put
    // back.
    br_vlan_table** slot = nullptr;
    br_vlan_table* saved = nullptr;

    // The pairs are vid first, then flags, the reverse of the order in VLAN records and in
    // attr_stream::vlan().
    vlan_table_fixture(std::initializer_list<std::pair<u16, u16>> vid_flags, u16 pvid)
    {
        list_init(&vg.vlan_list);
        // All entries are made before the first is linked. Growing the vector inside the loop
        // would move entries whose addresses are already in the list.
        entries.resize(vid_flags.size());
        size_t i = 0;
        for (auto [vid, flags] : vid_flags) {
            br_vlan_entry& v = entries[i++];
            v.vid = vid;
            v.flags = flags;
            // The per-CPU counters belong to the fixture and are freed in its destructor, not by
            // the bridge.
            v.counters = alloc_percpu<br_vlan_counters>();
            list_push_back(&v.vlist, &vg.vlan_list);
            vg.usable_count++;
        }
        // The PVID is held by the table and not as a flag on its entry, so a reported
        // BR_VLAN_F_PVID has to be derived from this field.
        vg.pvid = pvid;
    }
    // Stands in for the table at `where` until the fixture goes.
    void install(br_vlan_table** where)
    {
        // The old pointer is saved before it is overwritten. One fixture handles one slot, because
        // a second install() would lose the first saved table.
        slot = where;
        saved = *where;
        *where = &vg;
    }
    // A fixture is a local of the test body, so this runs before TearDown(), and the bridge is
    // then removed with its own table back in place.
    ~vlan_table_fixture()
    {
        // The pointer goes back before the counters are freed, so the bridge or port does not
        // refer to entries without counters.
        if (slot)
            *slot = saved;
        for (br_vlan_entry& v : entries)
            free_percpu(v.counters);
    }
};

// Gives each case a fresh bridge "br0" with no ports. The helpers take the locks that the tested
// calls expect, so a case must not hold RTNL or the bridge lock when it calls them.
class BridgeNlTest : public NetdevTest {
protected:
    // Found by name in SetUp() and valid until TearDown() removes the bridge; `br` is the private
    // part of the same device.
    net_device* brdev = nullptr;
    br_bridge* br = nullptr;
    // Holds the port devices in the order they were added. TearDown() drops them, and their count
    // supplies the last byte of the next address.
    std::vector<net_device*> port_devs;

    void SetUp() override
    {
        NetdevTest::SetUp();
        // The cache br_module_init makes: bridges keep their local addresses in it.
        br_fdb_cache = kmem_cache_create("bridge_fdb_cache", sizeof(bridge_fdb_entry), 0, 0, nullptr);
        ASSERT_NE(br_fdb_cache, nullptr);
        // Called without RTNL, unlike the lookup that follows, which is made under it.
        ASSERT_EQ(br_bridge_create(&init_net, "br0"), 0);
        rtnl_lock();
        brdev = __dev_get_by_name(&init_net, "br0");
        rtnl_unlock();
        ASSERT_NE(brdev, nullptr);
        br = br_from_dev(brdev);
    }

    void TearDown() override
    {
        // Some cases assign backup_port directly instead of going through a port change. Clearing
        // the pointers first means that removing the bridge finds no such link between ports.
        for (bridge_port* p : list_entries(&br->port_list, &bridge_port::list))
            p->backup_port = nullptr;
        bridgetest::settle_bridges();
        EXPECT_EQ(br_bridge_remove_by_name(&init_net, "br0"), 0);
        // The ports are dropped after the bridge has gone, when they are no longer enslaved to it.
        for (net_device* d : port_devs)
            drop(d);
        rcu_barrier();  // deleted forwarding entries go back to the cache first
        // The cache can go only after the callbacks have returned their entries to it. Resetting
        // the pointer afterwards keeps the next case from seeing a destroyed cache.
        kmem_cache_destroy(br_fdb_cache);
        br_fdb_cache = nullptr;
        NetdevTest::TearDown();
    }

    bridge_port* add_port(const char* name)
    {
        net_device* dev = registered(name);
        // Recorded before the enslaving, so the device is dropped even when that fails. It also
        // makes the count below start at 1.
        port_devs.push_back(dev);
        // The first port gets 02:00:00:00:00:01, the second 02:00:00:00:00:02, and so on: distinct
        // unicast addresses with the locally administered bit set.
        const u8 mac[6] = {0x02, 0, 0, 0, 0, u8(port_devs.size())};
        memcpy(dev->dev_addr, mac, 6);
        rtnl_lock();
        int err = br_port_enslave(brdev, dev, nullptr);
        rtnl_unlock();
        EXPECT_EQ(err, 0);
        return br_port_get_rtnl(dev);
    }

    // Runs the stream through the link type's own policy and then br_link_changelink() under RTNL,
    // returning the latter's result. A parse failure is reported as a separate test failure, so an
    // expected error has to come from the change itself.
    int change(attr_stream& s)
    {
        nla_header* data[BRLINK_MAX + 1];
        EXPECT_EQ(s.parse(data, BRLINK_MAX, br_link_type_ops.data_policy), 0);
        // All slots stay null, since the changes tested here travel in `data` and not in the
        // generic link attributes.
        nla_header* tb[LINK_ATTR_MAX + 1] = {};
        rtnl_lock();
        int err = br_link_changelink(brdev, tb, data, nullptr);
        rtnl_unlock();
        return err;
    }

    // Takes the bridge lock inside RTNL, in that order. The attributes are thus applied with
    // bottom halves off, where nothing may sleep.
    int port_change(bridge_port* p, attr_stream& s)
    {
        nla_header* tb[BRPORT_MAX + 1];
        EXPECT_EQ(s.parse(tb, BRPORT_MAX, br_link_type_ops.slave_data_policy), 0);
        rtnl_lock();
        spin_lock_bh(&br->lock);
        int err = br_port_attrs_set(p, tb, nullptr);
        spin_unlock_bh(&br->lock);
        rtnl_unlock();
        return err;
    }

    // Wraps the records in the family nest and applies them for `p`, or for the bridge itself when
    // `p` is null. The caller must initialise `changed`, because a request that alters nothing
    // leaves it as it was.
    int request_apply(bridge_port* p, const attr_stream& s, int cmd, bool* changed)
    {
        std::vector<u8> nest = s.nested(LINK_ATTR_FAMILY_DATA);
        rtnl_lock();
        int err = br_vlan_spec_apply(br, p, reinterpret_cast<const nla_header*>(nest.data()), cmd, changed, nullptr);
        rtnl_unlock();
        return err;
    }
};

// Every attribute the fills put, at its largest; the estimates must cover the whole fill,
// or the link message of a bridge or port fails with -EMSGSIZE and a warning.
TEST_F(BridgeNlTest, SizeEstimatesCoverEveryAttributeAtItsLargest)
{
    bridge_port* p = add_port("eth%d");
    bridge_port* q = add_port("eth%d");
    ASSERT_NE(p, nullptr);
    ASSERT_NE(q, nullptr);
    p->backup_port = q;  // the backup-port attribute is put only when one is set

    skbuff* skb = alloc_skb(4096, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    rtnl_lock();
    ASSERT_EQ(br_link_info_fill(skb, brdev), 0);
    // The length is noted now because the same buffer is trimmed to zero and reused for the port's
    // attributes.
    const unsigned bridge_len = skb->len;
    std::set<int> bridge_types;
    for (auto& [type, v] : attrs_of(skb->data, skb->len))
        bridge_types.insert(type);
    skb_trim(skb, 0);
    ASSERT_EQ(br_port_attrs_fill(skb, p), 0);
    const unsigned port_len = skb->len;
    std::set<int> port_types;
    for (auto& [type, v] : attrs_of(skb->data, skb->len))
        port_types.insert(type);
    EXPECT_EQ(br_port_info_size(brdev, p->dev), BR_PORT_INFO_SIZE);
    EXPECT_EQ(br_link_info_size(brdev), BR_LINK_INFO_SIZE);
    rtnl_unlock();
    kfree_skb(skb);

    // The bridge reports 1..46 except the flush request and the padding; a port 1..34 except
    // the learning-sync flag (never reported), the flush request and the padding.
    std::set<int> want_bridge, want_port;
    // The expected set is built from the highest attribute number, not from a written list.
    // Raising BRLINK_MAX without extending the fill therefore fails the comparison, even if the
    // size would still fit.
    for (int t = 1; t <= BRLINK_MAX; t++)
        if (t != BRLINK_FLUSH && t != BRLINK_PAD)
            want_bridge.insert(t);
    for (int t = 1; t <= BRPORT_MAX; t++)
        if (t != BRPORT_LEARNING_SYNC && t != BRPORT_FLUSH && t != BRPORT_PAD)
            want_port.insert(t);
    EXPECT_EQ(bridge_types, want_bridge);
    EXPECT_EQ(port_types, want_port);
    EXPECT_LE(bridge_len, BR_LINK_INFO_SIZE);
    EXPECT_LE(port_len, BR_PORT_INFO_SIZE);
}

// The whole messages around those attributes: a port's and the bridge's link message from the
// rtnetlink core (a get or a notification is allocated at exactly this estimate) and the
// family-7 message of the bridge's notifications, with the longest name and alias, a backup
// port and VLANs in both list forms. The alias takes up most of the core's fixed allowance, so
// that a port part left out of the estimate shows.
TEST_F(BridgeNlTest, WholeLinkMessagesFitTheirEstimates)
{
    // Fifteen characters is the longest name that fits a 16-byte device name buffer with its
    // terminator.
    bridge_port* p = add_port("port-name-15chr");
    bridge_port* q = add_port("eth%d");
    ASSERT_NE(p, nullptr);
    ASSERT_NE(q, nullptr);
    p->backup_port = q;
    const std::string alias(IFALIASZ_DEV - 1, 'a');
    for (net_device* dev : {p->dev, brdev})
        ASSERT_GE(dev_set_alias(dev, alias.data(), alias.size()), 0);
    // No two neighbouring entries can be merged: 1 and 2 differ in flags, 3 is missing between 2
    // and 4, and 9 stands apart. The compressed list is thus as long as the plain one, with four
    // records.
    vlan_table_fixture t({{1, BR_VLAN_F_UNTAGGED}, {2, 0}, {4, 0}, {9, BR_VLAN_F_UNTAGGED}}, 1);
    t.install(&p->vlgrp);

    skbuff* skb = alloc_skb(8192, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    rtnl_lock();
    for (net_device* dev : {p->dev, brdev}) {
        for (u32 mask : {0u, LINK_FILTER_BRVLAN, LINK_FILTER_BRVLAN_COMPRESSED}) {
            // Each message starts in an emptied buffer, so skb->len below is the length of this
            // message alone.
            skb_trim(skb, 0);
            ASSERT_EQ(rtnl_link_fill(skb, dev, &init_net, RTM_NEWLINK, 0, 0, 0, 0, mask, 0, nullptr, 0, -1,
                                     GFP_KERNEL),
                      0);
            // The core's size is for the payload, so rtnl_msg_total() adds the message header
            // before the comparison. An upper bound is enough; equality is not required.
            EXPECT_LE(skb->len, rtnl_msg_total(rtnl_link_msg_size(dev, mask))) << dev->name << " mask " << mask;
        }
    }
    for (u32 mask : {LINK_FILTER_BRVLAN, LINK_FILTER_BRVLAN_COMPRESSED}) {
        skb_trim(skb, 0);
        ASSERT_EQ(br_link_msg_fill(skb, p, 0, 0, RTM_NEWLINK, 0, mask, p->dev), 0);
        // This estimate is compared as it is, without rtnl_msg_total(), so it has to cover the
        // message header by itself.
        EXPECT_LE(skb->len, br_link_msg_size(p->dev, mask)) << "port notification, mask " << mask;
    }
    rtnl_unlock();
    kfree_skb(skb);
}

TEST_F(BridgeNlTest, ValidateChecksAddressProtocolAndDefaultPvid)
{
    // The lowest bit of the first byte separates the two kinds: 0x02 has it clear and is unicast,
    // 0x01 has it set and is a group address.
    const u8 unicast[6] = {0x02, 1, 2, 3, 4, 5};
    const u8 group[6] = {0x01, 0, 0x5e, 0, 0, 1};
    const u8 zero[6] = {};
    struct row {
        const char* what;
        const u8* addr;
        size_t addr_len;
        int proto;  // -1: absent
        int pvid;   // -1: absent
        int err;
    } rows[] = {
        {"plain request", nullptr, 0, -1, -1, 0},
        {"unicast address", unicast, 6, -1, -1, 0},
        {"short address", unicast, 5, -1, -1, -EINVAL},
        {"group address", group, 6, -1, -1, -EADDRNOTAVAIL},
        {"zero address", zero, 6, -1, -1, -EADDRNOTAVAIL},
        {"802.1Q", nullptr, 0, 0x8100, -1, 0},
        {"802.1ad", nullptr, 0, 0x88a8, -1, 0},
        {"other tag protocol", nullptr, 0, 0x9100, -1, -EPROTONOSUPPORT},
        {"last usable default PVID", nullptr, 0, -1, 4094, 0},
        {"default PVID 4095", nullptr, 0, -1, 4095, -EINVAL},
    };
    for (const row& r : rows) {
        // Both streams are new for each row, and an attribute that is not put leaves a null slot.
        // Each row thus tests one value with everything else absent.
        attr_stream top, data;
        if (r.addr)
            top.put(LINK_ATTR_ADDRESS, r.addr, r.addr_len);
        if (r.proto >= 0)
            data.val<u16>(BRLINK_VLAN_PROTOCOL, u16(r.proto));
        if (r.pvid >= 0)
            data.val<u16>(BRLINK_VLAN_DEFAULT_PVID, u16(r.pvid));
        nla_header* tb[LINK_ATTR_MAX + 1];
        nla_header* dt[BRLINK_MAX + 1];
        // No policy is given here, so the five-byte address passes the parse and its length is
        // left for br_link_validate() to refuse.
        ASSERT_EQ(top.parse(tb, LINK_ATTR_MAX, nullptr), 0);
        ASSERT_EQ(data.parse(dt, BRLINK_MAX, br_link_type_ops.data_policy), 0);
        EXPECT_EQ(br_link_validate(tb, dt, nullptr), r.err) << r.what;
    }
}

TEST_F(BridgeNlTest, GroupAddressAndForwardMaskChecks)
{
    struct row {
        // Last byte of 01:80:c2:00:00:xx. The rows take both ends of the range 00 to 0f, the
        // refused values 01 to 03 inside it, and 10 just beyond it.
        u8 last;
        int err;
    } rows[] = {{0x00, 0}, {0x01, -EINVAL}, {0x02, -EINVAL}, {0x03, -EINVAL}, {0x0e, 0}, {0x0f, 0}, {0x10, -EINVAL}};
    for (const row& r : rows) {
        u8 addr[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, r.last};
        // Cleared for every row, since the mark left by an accepted address would otherwise hide
        // whether a refused one sets it.
        br_option_set(br, BROPT_GROUP_ADDR_SET, false);
        attr_stream s;
        s.put(BRLINK_GROUP_ADDR, addr, 6);
        EXPECT_EQ(change(s), r.err) << int(r.last);
        EXPECT_EQ(br_opt_get(br, BROPT_GROUP_ADDR_SET), r.err == 0) << int(r.last);
        if (!r.err)
            EXPECT_EQ(memcmp(br->group_addr, addr, 6), 0);
    }
    attr_stream short_addr;
    const u8 five[5] = {0x01, 0x80, 0xc2, 0x00, 0x00};
    // change() also expects the parse to succeed, so the five bytes get past the policy and the
    // refusal comes from br_link_changelink().
    short_addr.put(BRLINK_GROUP_ADDR, five, 5);
    EXPECT_EQ(change(short_addr), -EINVAL) << "exactly six bytes";

    // The mask is applied before the multicast values: its refusal leaves them alone.
    const u32 hash_max = br->hash_max;
    attr_stream bad;
    // Bit 0 alone is enough to have the whole mask refused, while 0x4008 below, with bits 3 and
    // 14, is accepted. The value 77 differs from the current maximum only if it is stored, which
    // makes a wrong order visible.
    bad.val<u16>(BRLINK_GROUP_FWD_MASK, 0x0001).val<u32>(BRLINK_MCAST_HASH_MAX, 77);
    EXPECT_EQ(change(bad), -EINVAL);
    EXPECT_EQ(br->hash_max, hash_max);
    attr_stream good;
    good.val<u16>(BRLINK_GROUP_FWD_MASK, 0x4008).val<u32>(BRLINK_MCAST_HASH_MAX, 77);
    EXPECT_EQ(change(good), 0);
    EXPECT_EQ(br->group_fwd_mask, 0x4008);
    EXPECT_EQ(br->hash_max, 77u);
}

TEST_F(BridgeNlTest, ChangeStoresMulticastValuesAndOptionsAndWarnsForElasticity)
{
    attr_stream s;
    // The value 99 is accepted but not stored: the request succeeds, logs one warning, and the
    // fill still reports 16.
    s.val<u32>(BRLINK_MCAST_HASH_ELASTICITY, 99)
        .val<u32>(BRLINK_MCAST_LAST_MEMBER_COUNT, 5)
        .val<u64>(BRLINK_MCAST_QUERY_INTERVAL, 300)  // 3 s
        .val<u8>(BRLINK_MCAST_STATS_ENABLED, 2)
        .val<u8>(BRLINK_NF_CALL_ARPTABLES, 1)
        .val<u8>(BRLINK_MCAST_QUERY_USE_IFADDR, 0);
    // Switched on beforehand so that the 0 in the request has something to clear; otherwise the
    // check below could pass without any change being made.
    br_option_set(br, BROPT_MULTICAST_QUERY_USE_IFADDR, true);
    log.clear();
    EXPECT_EQ(change(s), 0);
    EXPECT_EQ(br->multicast_last_member_count, 5u);
    // The attribute counts clock_t units while the bridge keeps jiffies. The fill converts back,
    // so 300 must come out as 300 again.
    EXPECT_EQ(br->multicast_query_interval, clock_t_to_jiffies(300));
    EXPECT_TRUE(br_opt_get(br, BROPT_MULTICAST_STATS_ENABLED));
    EXPECT_TRUE(br_opt_get(br, BROPT_NF_CALL_ARPTABLES));
    EXPECT_FALSE(br_opt_get(br, BROPT_MULTICAST_QUERY_USE_IFADDR));
    const std::string warning = "br0: the hash_elasticity option has been deprecated and is always 16";
    size_t first = log.find(warning);
    EXPECT_NE(first, std::string::npos) << log;
    // The search resumes one character after the first match. If there was no match, npos + 1
    // wraps to 0 and the text is searched again from the start, so this check adds no second
    // failure.
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << "one warning per request";

    // What the change stored is what the fill reports; elasticity stays 16.
    skbuff* skb = alloc_skb(4096, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    ASSERT_EQ(br_link_info_fill(skb, brdev), 0);
    std::map<int, std::vector<u8>> got;
    for (auto& [t, v] : attrs_of(skb->data, skb->len))
        got[t] = v;
    kfree_skb(skb);
    // Indexing the map with a missing type yields an empty vector, which value_of() turns into 0.
    // An attribute that was not reported thus fails the comparison instead of crashing.
    EXPECT_EQ(value_of<u32>(got[BRLINK_MCAST_HASH_ELASTICITY]), 16u);
    EXPECT_EQ(value_of<u32>(got[BRLINK_MCAST_LAST_MEMBER_COUNT]), 5u);
    EXPECT_EQ(value_of<u64>(got[BRLINK_MCAST_QUERY_INTERVAL]), 300u);
    // The request carried 2, but an option is a single bit, so it is reported as 1.
    EXPECT_EQ(value_of<u8>(got[BRLINK_MCAST_STATS_ENABLED]), 1);

    attr_stream none;
    nla_header* tb[LINK_ATTR_MAX + 1] = {};
    EXPECT_EQ(br_link_changelink(brdev, tb, nullptr, nullptr), 0) << "no data";
}

TEST_F(BridgeNlTest, PortFlagsSetAndClearAndTheFirstErrorEndsTheChange)
{
    bridge_port* p = add_port("eth%d");
    ASSERT_NE(p, nullptr);
    // Flags set by default, such as learning, are part of this value. The comparisons below use
    // the whole word, so a change that touches any other flag is caught.
    const u32 before = p->flags;
    struct row {
        u16 attr;
        u32 flag;
    } rows[] = {
        {BRPORT_MODE, BR_HAIRPIN_MODE},       {BRPORT_GUARD, BR_BPDU_GUARD},
        {BRPORT_PROTECT, BR_ROOT_BLOCK},      {BRPORT_FAST_LEAVE, BR_MULTICAST_FAST_LEAVE},
        {BRPORT_LEARNING, BR_LEARNING},       {BRPORT_UNICAST_FLOOD, BR_FLOOD},
        {BRPORT_PROXYARP, BR_PROXYARP},       {BRPORT_PROXYARP_WIFI, BR_PROXYARP_WIFI},
        {BRPORT_MCAST_FLOOD, BR_MCAST_FLOOD}, {BRPORT_MCAST_TO_UCAST, BR_MULTICAST_TO_UNICAST},
        {BRPORT_VLAN_TUNNEL, BR_VLAN_TUNNEL}, {BRPORT_BCAST_FLOOD, BR_BCAST_FLOOD},
        {BRPORT_NEIGH_SUPPRESS, BR_NEIGH_SUPPRESS}, {BRPORT_ISOLATED, BR_ISOLATED},
    };
    for (const row& r : rows) {
        attr_stream on;
        // Any non-zero value has to set the flag; 7 would go wrong if the byte were shifted or
        // masked into place instead of being tested.
        on.val<u8>(r.attr, 7);
        ASSERT_EQ(port_change(p, on), 0) << r.attr;
        EXPECT_EQ(p->flags, before | r.flag) << r.attr;
        attr_stream off;
        off.val<u8>(r.attr, 0);
        ASSERT_EQ(port_change(p, off), 0) << r.attr;
        EXPECT_EQ(p->flags, before & ~r.flag) << r.attr;
        // Emptying the buffer lets the stream be used again; otherwise a second copy of the
        // attribute would follow the first.
        on.b.clear();
        on.val<u8>(r.attr, 1);
        ASSERT_EQ(port_change(p, on), 0);
        EXPECT_EQ(p->flags, before | r.flag) << r.attr;
        // Goes back to the starting flags so that the next row does not inherit the one just set.
        p->flags = before;
    }

    // A refused mask ends the change after the flags but before isolation.
    attr_stream bad;
    bad.val<u8>(BRPORT_MODE, 1).val<u16>(BRPORT_GROUP_FWD_MASK, 0x0002).val<u8>(BRPORT_ISOLATED, 1);
    EXPECT_EQ(port_change(p, bad), -EINVAL);
    // Nothing is rolled back: an attribute applied before the refused one keeps its effect
    // although the caller gets an error.
    EXPECT_TRUE(p->flags & BR_HAIRPIN_MODE);
    EXPECT_FALSE(p->flags & BR_ISOLATED);
    EXPECT_EQ(p->group_fwd_mask, 0);
    attr_stream mask;
    // A port accepts bits 0 and 2 here, while bit 1 (0x0002) was refused above. The bridge's own
    // mask is stricter, as it refuses 0x0001 too.
    mask.val<u16>(BRPORT_GROUP_FWD_MASK, 0x0005);
    EXPECT_EQ(port_change(p, mask), 0);
    EXPECT_EQ(p->group_fwd_mask, 0x0005);

    attr_stream unknown_backup;
    unknown_backup.val<u32>(BRPORT_BACKUP_PORT, 999);
    EXPECT_EQ(port_change(p, unknown_backup), -ENOENT);
}

TEST_F(BridgeNlTest, PortStateChecks)
{
    bridge_port* p = add_port("eth%d");
    ASSERT_NE(p, nullptr);
    rtnl_lock();
    spin_lock_bh(&br->lock);
    EXPECT_EQ(br_port_state_set(p, 5), -EINVAL);
    EXPECT_EQ(br_port_state_set(p, BR_STATE_FORWARDING), -ENETDOWN) << "the port device is down";
    // The device is still down here, so getting -EBUSY instead of -ENETDOWN shows that the STP
    // check comes first.
    br->stp_state = BR_KERNEL_STP;
    EXPECT_EQ(br_port_state_set(p, BR_STATE_FORWARDING), -EBUSY) << "kernel STP owns the states";
    br->stp_state = BR_NO_STP;
    // Both locks are released before the device is opened. Opening may sleep, which is not allowed
    // under the spinlock, so the second half takes RTNL alone for dev_open() and the bridge lock
    // afterwards.
    spin_unlock_bh(&br->lock);
    rtnl_unlock();

    rtnl_lock();
    ASSERT_EQ(dev_open(p->dev, nullptr), 0);
    spin_lock_bh(&br->lock);
    // Set by hand so that the device is up administratively but not operationally. This separates
    // the second cause of -ENETDOWN from the first.
    p->dev->operstate = OPER_DOWN;
    EXPECT_EQ(br_port_state_set(p, BR_STATE_FORWARDING), -ENETDOWN) << "operationally down";
    EXPECT_EQ(br_port_state_set(p, BR_STATE_DISABLED), 0) << "disabling is always allowed";
    p->dev->operstate = OPER_UP;
    EXPECT_EQ(br_port_state_set(p, BR_STATE_LEARNING), 0);
    EXPECT_EQ(p->state, BR_STATE_LEARNING);
    spin_unlock_bh(&br->lock);
    // Closing may sleep as well, so it comes after the bridge lock is dropped but still under
    // RTNL.
    dev_close(p->dev);
    rtnl_unlock();
}

TEST_F(BridgeNlTest, VlanSpecificationErrors)
{
    bridge_port* p = add_port("eth%d");
    ASSERT_NE(p, nullptr);
    struct row {
        const char* what;
        // These pairs are flags first, then vid, the opposite of vlan_table_fixture's list;
        // swapping them would still compile, as both are u16.
        std::vector<std::pair<u16, u16>> records;  // flags, vid
        int err;
    } rows[] = {
        {"vid 0", {{0, 0}}, -EINVAL},
        {"vid 4095", {{0, 4095}}, -EINVAL},
        {"range begin with PVID", {{BR_VLAN_F_RANGE_BEGIN | BR_VLAN_F_PVID, 10}, {BR_VLAN_F_RANGE_END, 20}}, -EINVAL},
        {"second range begin", {{BR_VLAN_F_RANGE_BEGIN, 10}, {BR_VLAN_F_RANGE_BEGIN, 12}}, -EINVAL},
        {"range end below begin", {{BR_VLAN_F_RANGE_BEGIN, 10}, {BR_VLAN_F_RANGE_END, 10}}, -EINVAL},
        {"range without end", {{BR_VLAN_F_RANGE_BEGIN, 10}, {0, 20}}, -EINVAL},
        {"open range alone adds nothing", {{BR_VLAN_F_RANGE_BEGIN, 10}}, 0},
    };
    for (const row& r : rows) {
        attr_stream s;
        for (auto [flags, vid] : r.records)
            s.vlan(flags, vid);
        bool changed = false;
        EXPECT_EQ(request_apply(p, s, RTM_SETLINK_REQ, &changed), r.err) << r.what;
        // Holds for the last row too: a range that is begun but not ended returns 0 and leaves the
        // VLANs as they were.
        EXPECT_FALSE(changed) << r.what;
    }
    // A range end with no open range is one VLAN: past the checks, the VLAN add decides.
    attr_stream lone_end;
    lone_end.vlan(BR_VLAN_F_RANGE_END, 20);
    bool lone_changed = false;
    EXPECT_NE(request_apply(p, lone_end, RTM_SETLINK_REQ, &lone_changed), -EINVAL);
    attr_stream wrong_len;
    const u8 three[3] = {};
    // A record has four bytes of payload, so three are too few. Each attribute is still padded to
    // eight bytes in the stream, so the second one is found where it should be.
    wrong_len.put(BRIDGE_LINK_VLAN_INFO, three, 3).put(BRIDGE_LINK_VLAN_INFO, three, 3);
    bool changed = false;
    EXPECT_EQ(request_apply(p, wrong_len, RTM_SETLINK_REQ, &changed), -EINVAL);

    attr_stream tunnel;
    const u8 rec[8] = {};
    tunnel.put(BRIDGE_LINK_VLAN_TUNNEL, rec, sizeof(rec));
    EXPECT_EQ(request_apply(p, tunnel, RTM_SETLINK_REQ, &changed), -EINVAL) << "port not in tunnel mode";
    EXPECT_EQ(request_apply(nullptr, tunnel, RTM_SETLINK_REQ, &changed), -EINVAL) << "the bridge has no tunnels";

    // Deletes never fail the request; a missing VLAN leaves `changed` alone.
    attr_stream del;
    del.vlan(BR_VLAN_F_MASTER, 7);
    EXPECT_EQ(request_apply(p, del, RTM_DELLINK, &changed), 0);
    // `changed` has been shared by the four requests since its declaration, so this also shows
    // that the refused length and tunnel requests did not set it.
    EXPECT_FALSE(changed);
}

// Port with VLANs 1 (PVID, untagged) and 2, 3, 4 (tagged), as link messages report it.
TEST_F(BridgeNlTest, VlanListsPlainAndCompressed)
{
    bridge_port* p = add_port("eth%d");
    ASSERT_NE(p, nullptr);
    // Entry 1 carries just the untagged flag; its PVID mark in the expected lists has to come from
    // the table's `pvid`, the last argument. Entries 2 to 4 are consecutive with equal flags and
    // form the range.
    vlan_table_fixture t({{1, BR_VLAN_F_UNTAGGED}, {2, 0}, {3, 0}, {4, 0}, {9, BR_VLAN_F_UNTAGGED}}, 1);
    t.install(&p->vlgrp);
    struct row {
        u32 filter;
        std::vector<std::pair<u16, u16>> want;  // flags, vid
    } rows[] = {
        {LINK_FILTER_BRVLAN,
         {{BR_VLAN_F_PVID | BR_VLAN_F_UNTAGGED, 1}, {0, 2}, {0, 3}, {0, 4}, {BR_VLAN_F_UNTAGGED, 9}}},
        {LINK_FILTER_BRVLAN_COMPRESSED,
         {{BR_VLAN_F_PVID | BR_VLAN_F_UNTAGGED, 1},
          {BR_VLAN_F_RANGE_BEGIN, 2},
          {BR_VLAN_F_RANGE_END, 4},
          {BR_VLAN_F_UNTAGGED, 9}}},
        {0, {}},
    };
    for (const row& r : rows) {
        skbuff* skb = alloc_skb(4096, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        rtnl_lock();
        ASSERT_EQ(br_link_msg_fill(skb, p, 0, 0, RTM_NEWLINK, 0, r.filter, p->dev), 0);
        const size_t part = br_vlan_part_size(p->dev, r.filter);
        rtnl_unlock();
        auto* nlh = reinterpret_cast<nlmsg_header*>(skb->data);
        // The attributes follow two fixed headers, the message header and the link header, so both
        // are skipped and taken off the length.
        auto top = attrs_of(skb->data + NLMSG_HEADER_SIZE + sizeof(rtnl_link_header),
                            nlh->msg_len - NLMSG_HEADER_SIZE - sizeof(rtnl_link_header));
        std::vector<std::pair<u16, u16>> got;
        bool has_af = false, has_protinfo = false;
        for (auto& [type, v] : top) {
            has_protinfo |= type == LINK_ATTR_PROTOCOL_INFO;
            if (type != LINK_ATTR_FAMILY_DATA)
                continue;
            has_af = true;
            // Other attributes in the nest are passed over here. The order of the records is kept,
            // since the expected lists are compared in order.
            for (auto& [t2, rec] : attrs_of(v.data(), v.size()))
                if (t2 == BRIDGE_LINK_VLAN_INFO)
                    got.emplace_back(value_of<bridge_vlan_record>(rec).flags, value_of<bridge_vlan_record>(rec).vid);
            // `v` is the payload without the nest's own header. A record takes eight bytes, four
            // of header and four of flags and vid, so the five plain records come to 40 and the
            // four compressed ones to 32.
            EXPECT_EQ(part, v.size()) << "the size estimate is the VLAN part exactly";
        }
        EXPECT_TRUE(has_protinfo);
        // With a filter of 0 the nest must be left out altogether, not put empty, while the port's
        // own attributes are still reported.
        EXPECT_EQ(has_af, !r.want.empty());
        EXPECT_EQ(got, r.want) << r.filter;
        kfree_skb(skb);
    }
}

TEST_F(BridgeNlTest, ExtendedStatisticsResumeAtTheVlanReached)
{
    vlan_table_fixture t({{1, BR_VLAN_F_BRIDGE_MEMBER}, {2, BR_VLAN_F_BRIDGE_MEMBER}, {3, 0}}, 2);
    t.install(&br->vlgrp);
    const size_t size = br_xstats_size(brdev, STATS_ATTR_LINK_XSTATS);
    // The 248 bytes are the nest header (4) plus the multicast counters with theirs (4 + 240). A
    // VLAN record takes 4 + 40, so the three entries bring the total to 380.
    EXPECT_EQ(size, 248u + 3 * 44u) << "every entry, hidden master entries too";

    // Room for the nest and two VLAN records only.
    skbuff* small = alloc_skb(4 + 2 * 44, GFP_KERNEL);
    ASSERT_NE(small, nullptr);
    // An allocation may be rounded up and leave more tailroom than was asked for. Reserving the
    // surplus leaves exactly 92 bytes, so the third record cannot fit.
    skb_reserve_room(small, skb_tailroom(small) - (4 + 2 * 44));
    int idx = 0;
    EXPECT_EQ(br_xstats_fill(small, brdev, &idx, STATS_ATTR_LINK_XSTATS), -EMSGSIZE);
    // The index counts list entries from zero: entries 0 and 1 were written, and 2 is the one to
    // begin with next time. It is a position, not a vid.
    EXPECT_EQ(idx, 2);
    kfree_skb(small);

    skbuff* skb = alloc_skb(1024, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    // `idx` is still 2 from the failed fill, so this call continues with the third entry. On
    // completion it is set back to 0, which tells the caller that nothing is left.
    EXPECT_EQ(br_xstats_fill(skb, brdev, &idx, STATS_ATTR_LINK_XSTATS), 0);
    EXPECT_EQ(idx, 0);
    auto outer = attrs_of(skb->data, skb->len);
    ASSERT_EQ(outer.size(), 1u);
    EXPECT_EQ(outer[0].first, LINK_XSTATS_TYPE_BRIDGE);
    auto inner = attrs_of(outer[0].second.data(), outer[0].second.size());
    ASSERT_EQ(inner.size(), 2u) << "the last VLAN, then the multicast counters";
    EXPECT_EQ(inner[0].first, BRIDGE_XSTATS_VLAN);
    EXPECT_EQ(value_of<bridge_vlan_xstats>(inner[0].second).vid, 3);
    EXPECT_EQ(inner[1].first, BRIDGE_XSTATS_MCAST);
    EXPECT_EQ(inner[1].second.size(), 240u);
    kfree_skb(skb);

    // The PVID is marked in the record.
    skb = alloc_skb(1024, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    // Position 1 is VLAN 2, the PVID of this table, so it becomes the first record of the nest.
    idx = 1;
    EXPECT_EQ(br_xstats_fill(skb, brdev, &idx, STATS_ATTR_LINK_XSTATS), 0);
    // The inner calls return temporaries that live until the end of this statement. That is long
    // enough, because the outer call copies every payload into `again`.
    auto again = attrs_of(attrs_of(skb->data, skb->len)[0].second.data(), attrs_of(skb->data, skb->len)[0].second.size());
    EXPECT_EQ(value_of<bridge_vlan_xstats>(again[0].second).flags, BR_VLAN_F_BRIDGE_MEMBER | BR_VLAN_F_PVID);
    kfree_skb(skb);

    EXPECT_EQ(br_xstats_size(brdev, STATS_ATTR_LINK_XSTATS_SLAVE), 0u) << "the bridge is no port";
}

TEST_F(BridgeNlTest, GetLinkOfTheBridgeOnlyWithVlans)
{
    skbuff* skb = alloc_skb(4096, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    rtnl_lock();
    // Returning 0 with nothing written means there is nothing to report, which is different from
    // an error.
    EXPECT_EQ(br_bridge_getlink(skb, 0, 0, brdev, 0, 0), 0);
    EXPECT_EQ(skb->len, 0u) << "nothing without a VLAN filter";
    EXPECT_EQ(br_bridge_getlink(skb, 0, 0, brdev, LINK_FILTER_BRVLAN, 0), 0);
    EXPECT_GT(skb->len, 0u);
    rtnl_unlock();
    kfree_skb(skb);
}

// The attribute behind a sysfs file (its node's private data), found by path below `dir`.
sysfs_attr* file_attr(kernfs_node* dir, std::initializer_list<const char*> path)
{
    // The walk holds one reference at a time: the child is looked up before its parent is
    // released. Once a name is not found, `kn` stays null for the rest of the path.
    kernfs_node* kn = kernfs_get(dir);
    for (const char* name : path) {
        kernfs_node* next = kn ? kernfs_find_and_get(kn, name) : nullptr;
        kernfs_put(kn);
        kn = next;
    }
    EXPECT_NE(kn, nullptr);
    if (!kn)
        return nullptr;
    auto* a = static_cast<sysfs_attr*>(kn->priv);
    // The returned attribute is not covered by a reference, so it may be used only while the file
    // it belongs to exists.
    kernfs_put(kn);
    return a;
}

// Calls the show and store functions behind the files directly, without opening anything, so the
// results are the raw return values: a byte count or a negative error.
class BridgeSysfsTest : public BridgeNlTest {
protected:
    void SetUp() override
    {
        BridgeNlTest::SetUp();
        // The register event makes them on the booted system; no notifier runs here.
        ASSERT_EQ(br_sysfs_addbr(brdev), 0);
    }
    ssize_t write(const char* file, const char* text)
    {
        // The node holds a pointer to the generic attribute embedded in a device_attribute;
        // container_of() steps back to the outer object, which has the store function.
        auto* a = container_of(file_attr(brdev->device.kobj.sd, {"bridge", file}), &device_attribute::attr);
        return a->store(&brdev->device, a, text, strlen(text));
    }
    std::string read(const char* file)
    {
        auto* a = container_of(file_attr(brdev->device.kobj.sd, {"bridge", file}), &device_attribute::attr);
        alignas(PAGE_SIZE_SYSFS) char page[PAGE_SIZE_SYSFS];  // show functions write whole pages
        ssize_t n = a->show(&brdev->device, a, page);
        return n < 0 ? "error" : std::string(page, size_t(n));
    }
    ssize_t port_write(bridge_port* p, const char* file, const char* text)
    {
        // Port files go through the shared br_port_attr_store(), which receives the port's kobject
        // and the attribute, so no container_of() is needed here.
        return br_port_attr_store(&p->kobj, file_attr(p->kobj.sd, {file}), text, strlen(text));
    }
    std::string port_read(bridge_port* p, const char* file)
    {
        alignas(PAGE_SIZE_SYSFS) char page[PAGE_SIZE_SYSFS];
        ssize_t n = br_port_attr_show(&p->kobj, file_attr(p->kobj.sd, {file}), page);
        // A failed show becomes the text "error", which has no newline and so equals none of the
        // values expected from a file.
        return n < 0 ? "error" : std::string(page, size_t(n));
    }
};

TEST_F(BridgeSysfsTest, BridgeWritesParseAndCheckTheirValues)
{
    struct row {
        const char* file;
        const char* text;
        // A successful store reports the whole text as consumed, even when it parsed just a part:
        // "77 and more" stores 77 and returns 11. The leading zero of "0200" makes it octal, 2 *
        // 64 = 128.
        ssize_t result;  // 0: the text's length
        const char* shown;
    } rows[] = {
        {"group_fwd_mask", "0x10\n", 0, "0x10\n"},
        {"group_fwd_mask", "1\n", -EINVAL, "0x10\n"},
        {"hash_max", "0200\n", 0, "128\n"},
        {"hash_max", "none\n", -EINVAL, "128\n"},
        {"hash_max", "77 and more", 0, "77\n"},
        {"multicast_stats_enabled", "5", 0, "1\n"},
        {"nf_call_iptables", "1", 0, "1\n"},
        {"disable_eap_hack", "9", 0, "1\n"},
        {"group_addr", "01:80:c2:00:00:03\n", -EINVAL, "00:00:00:00:00:00\n"},
        {"group_addr", "not an address", -EINVAL, "00:00:00:00:00:00\n"},
        {"group_addr", "01:80:c2:00:00:0e\n", 0, "01:80:c2:00:00:0e\n"},
        {"bridge_id", "1", -EINVAL, nullptr},
    };
    // Gives the refused address writes a known value to show unchanged. The rows run in order on
    // one bridge, so each refusal is checked against what the rows before it left.
    memset(br->group_addr, 0, 6);
    for (const row& r : rows) {
        const ssize_t want = r.result ? r.result : ssize_t(strlen(r.text));
        EXPECT_EQ(write(r.file, r.text), want) << r.file << " " << r.text;
        // bridge_id has no expected text, since its row is about the refused write alone.
        if (r.shown)
            EXPECT_EQ(read(r.file), r.shown) << r.file;
    }
    // Set by the one accepted address row; it marks the address as chosen by the user.
    EXPECT_TRUE(br_opt_get(br, BROPT_GROUP_ADDR_SET));

    log.clear();
    EXPECT_EQ(read("hash_elasticity"), "16\n");
    // The write reports its one byte as consumed although nothing is stored, as the reads before
    // and after show.
    EXPECT_EQ(write("hash_elasticity", "4"), 1);
    EXPECT_EQ(read("hash_elasticity"), "16\n");
    EXPECT_NE(log.find("br0: the hash_elasticity option has been deprecated and is always 16"), std::string::npos);

    char buf[64];
    EXPECT_EQ(br_fdb_user_read(brdev, buf, 8, sizeof(buf)), -EINVAL) << "records are 16 bytes";
    EXPECT_GE(br_fdb_user_read(brdev, buf, 16, sizeof(buf)), 0);
}

TEST_F(BridgeSysfsTest, PortWritesSetFlagsAndNameTheBackupPort)
{
    bridge_port* p = add_port("eth%d");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(port_read(p, "learning"), "1\n");
    // The result counts the newline: "0\n" is two bytes, while "3" and "0x8" below give 1 and 3.
    EXPECT_EQ(port_write(p, "learning", "0\n"), 2);
    EXPECT_FALSE(p->flags & BR_LEARNING);
    EXPECT_EQ(port_read(p, "learning"), "0\n");
    EXPECT_EQ(port_write(p, "isolated", "3"), 1);
    EXPECT_TRUE(p->flags & BR_ISOLATED);
    EXPECT_EQ(port_write(p, "group_fwd_mask", "2"), -EINVAL);
    EXPECT_EQ(port_write(p, "group_fwd_mask", "0x8"), 3);
    EXPECT_EQ(port_read(p, "group_fwd_mask"), "0x8\n");
    EXPECT_EQ(port_write(p, "port_id", "1"), -EINVAL) << "read-only";
    EXPECT_EQ(port_write(p, "backup_port", "nosuchdev\n"), -ENOENT);
    EXPECT_EQ(port_write(p, "backup_port", "\n"), 1) << "an empty line clears it";
    EXPECT_EQ(port_read(p, "backup_port"), "\n");
    // Text without a leading number is refused rather than read as 0; the flag would otherwise be
    // cleared by mistake.
    EXPECT_EQ(port_write(p, "learning", "x"), -EINVAL);
}

TEST_F(BridgeSysfsTest, WritesNeedTheAdministrationCapability)
{
    bridge_port* p = add_port("eth%d");
    ASSERT_NE(p, nullptr);
    // A local of the test body, so it ends before TearDown() removes the bridge. The port is added
    // before it, with the usual capabilities.
    host::cred_scope creds;
    creds.playing.cap_effective = __cap_empty_set;
    // The values written here are ones the other cases show to be acceptable in form, so the
    // missing capability is what the refusals must come from.
    EXPECT_EQ(write("hash_max", "5"), -EPERM);
    EXPECT_EQ(write("group_addr", "01:80:c2:00:00:0e"), -EPERM);
    EXPECT_EQ(port_write(p, "learning", "0"), -EPERM);
    // Learning is on by default, so a write that returned -EPERM but still took effect would show
    // up here.
    EXPECT_TRUE(p->flags & BR_LEARNING);
}

}  // namespace
}  // namespace varnu::netdevtest
