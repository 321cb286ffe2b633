// Multicast snooping of the bridge on a virtual clock: joins and leaves from IGMPv2/v3 and
// MLDv1/v2 reports, expiry, group-specific queries, the querier election and the bridge's own
// queries, router ports and their modes, the group limit, multicast-to-unicast, the counters,
// and the database over netlink (requests and their refusals, notifications, dumps).
//
// The bridge and its ports are built by hand: a bridge device whose private area is the bridge
// record, and registered Ethernet-like port devices whose port records are linked into it. What
// the ports transmit is captured; MDB notifications are read from a ROUTE socket of group 26.
#include "../rtnetlink/rtnl_fixture.h"

#include "../../../net/bridge/br_private.h"

#include <net/addrconf.h>
#include <net/mld.h>
#include <uapi/varnu/bridge_mdb.h>
#include <uapi/varnu/igmp.h>
#include <uapi/varnu/in.h>
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/slab.h>

namespace varnu::brmctest {

using namespace rtnltest;
using bytes = std::vector<u8>;

// Netlink group numbers start at 1 while mask bits start at 0, so group 26 is bit 25, 0x2000000.
constexpr u32 MDB_GROUP_BIT = 1u << (RTGROUP_MDB - 1);

// Holds copies rather than the skb or the device, because the skb is freed as soon as it is
// captured and the frames are examined later.
struct sent_frame {
    std::string dev;
    bytes raw;  // from the Ethernet header on
    unsigned long at;  // jiffies
};
// Global because the transmit hook is a plain function with no pointer to the fixture. Frames of
// all devices are mixed here in sending order; SetUp and TearDown empty it, and tests clear it to
// forget queries they don't want to count.
std::vector<sent_frame> sent_frames;

// Takes ownership of the skb as a driver does: returning DEV_XMIT_SENT tells the caller that the
// buffer is gone, so it must be freed here. The copy reads `len` bytes straight from `data`, which
// needs a linear buffer.
int capture_xmit(skbuff* skb, net_device* dev)
{
    // The bytes have to be copied before kfree_skb. The jiffies stamp lets a test measure the
    // distance between two queries.
    sent_frames.push_back({dev->name, bytes(skb->data, skb->data + skb->len), jiffies});
    kfree_skb(skb);
    return DEV_XMIT_SENT;
}

// Static storage, since the bridge device keeps a pointer to this table. Hooks not set here stay
// null through the value initialisation.
netdev_driver_ops bridge_ops = [] {
    netdev_driver_ops ops{};
    ops.open = [](net_device*) { return 0; };
    ops.stop = [](net_device*) { return 0; };
    ops.start_xmit = capture_xmit;
    return ops;
}();

// Gives the address in network order, so copying it with memcpy puts the bytes a, b, c, d on the
// wire. The u32 casts come before the shifts because a promoted int would overflow for a first
// byte of 128 or more, and multicast addresses start at 224.
u32 ip4(u8 a, u8 b, u8 c, u8 d) { return cpu_to_be32(u32(a) << 24 | u32(b) << 16 | u32(c) << 8 | d); }

// Fills bytes from the front with `head`, sets byte 15 to `last` and leaves the rest zero:
// ip6({0xff, 0x02}, 1) is ff02::1. `head` may hold at most 16 bytes, and a sixteenth would be
// overwritten by `last`.
in6_addr ip6(std::initializer_list<u8> head, u8 last)
{
    in6_addr a{};
    size_t i = 0;
    for (u8 b : head)
        a.s6_addr[i++] = b;
    a.s6_addr[15] = last;
    return a;
}
// MLD messages must have a link-local source. Ending in 5 leaves room for a higher address,
// fe80::9, in the election test.
const in6_addr LL_SRC = ip6({0xfe, 0x80}, 5);
const in6_addr ALL_NODES = ip6({0xff, 0x02}, 1);
const in6_addr G6 = ip6({0xff, 0x0e}, 0x42);

// ---- frames ----

bytes igmp_msg(u8 type, u8 code, u32 group, const bytes& tail = {})
{
    // Zero-filled, so the checksum field counts as zero while the sum is taken.
    bytes m(8);
    m[0] = type;
    m[1] = code;
    // Copied without conversion: `group` is already in network order, as ip4() returns it.
    memcpy(&m[4], &group, 4);
    m.insert(m.end(), tail.begin(), tail.end());
    // Must come after the tail is appended, because the checksum covers the whole IGMP message and
    // not just its first 8 bytes.
    put_unaligned_be16(csum_fold(csum_partial(m.data(), m.size(), 0)), &m[2]);
    return m;
}

struct v3rec {
    u8 type;
    u32 group;
    unsigned sources;
    u8 aux_words = 0;  // auxiliary data after the sources, in 32-bit words
};
bytes igmpv3_report_msg(const std::vector<v3rec>& recs)
{
    // Two reserved bytes, then the number of records. Together with the 4 bytes put in front below
    // they make the 8-byte report header.
    bytes tail(4);
    put_unaligned_be16(u16(recs.size()), &tail[2]);
    for (const v3rec& r : recs) {
        // The 0xee filler makes a misplaced read visible: a parser that takes auxiliary data for
        // the next record finds type 0xee, which is no record type, and misses the real record.
        // One source and two auxiliary words give 8 + 4 + 8 = 20 bytes.
        bytes rec(8 + 4 * r.sources + 4 * r.aux_words, 0xee);
        rec[0] = r.type;
        rec[1] = r.aux_words;
        put_unaligned_be16(u16(r.sources), &rec[2]);
        memcpy(&rec[4], &r.group, 4);
        for (unsigned i = 0; i < r.sources; i++)
            rec[8 + 4 * i] = 10, rec[11 + 4 * i] = u8(i + 1);
        tail.insert(tail.end(), rec.begin(), rec.end());
    }
    // type, reserved, checksum, then the 4 bytes already in `tail` begin at offset 4.
    bytes m = {IGMPV3_MEMBERSHIP_REPORT, 0, 0, 0};
    m.insert(m.end(), tail.begin(), tail.end());
    put_unaligned_be16(csum_fold(csum_partial(m.data(), m.size(), 0)), &m[2]);
    return m;
}

// An Ethernet frame with an IPv4 header of 24 bytes (Router Alert) around `payload`.
bytes ipv4_frame(const u8* src_mac, u32 saddr, u32 daddr, u8 proto, const bytes& payload)
{
    bytes f(14 + 24);
    // Host order is needed to pick out the low 23 bits for the MAC address below.
    const u32 d = be32_to_cpu(daddr);
    const u8 dst[6] = {0x01, 0x00, 0x5e, u8((d >> 16) & 0x7f), u8(d >> 8), u8(d)};
    memcpy(&f[0], dst, 6);
    memcpy(&f[6], src_mac, 6);
    put_unaligned_be16(ETH_TYPE_IPV4, &f[12]);
    u8* ip = &f[14];
    // Version 4 and a header of 6 words. The parser has to use this length to find the IGMP
    // message at offset 24 instead of 20.
    ip[0] = 0x46;
    ip[1] = 0xc0;
    // Taken from the payload actually given, so a message shortened by a test still has a matching
    // IP length. An 8-byte IGMP message gives 32.
    put_unaligned_be16(u16(24 + payload.size()), ip + 2);
    // TTL 1: IGMP is meant for the local link and must not be routed on.
    ip[8] = 1;
    ip[9] = proto;
    memcpy(ip + 12, &saddr, 4);
    memcpy(ip + 16, &daddr, 4);
    // The Router Alert option, type 0x94 and length 4; its two value bytes stay zero.
    ip[20] = 0x94;
    ip[21] = 4;
    // The header checksum goes in last and covers the option too, hence 24 bytes. Its own field is
    // still zero here.
    put_unaligned_be16(csum_fold(csum_partial(ip, 24, 0)), ip + 10);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// An Ethernet frame with IPv6, a hop-by-hop header with Router Alert and ICMPv6 `msg` (its
// checksum filled in here).
bytes mld_frame(const u8* src_mac, const in6_addr& saddr, const in6_addr& daddr, bytes msg)
{
    bytes f(14 + 40 + 8);
    // IPv6 multicast maps the last four address bytes behind 33:33, so ff0e::42 becomes
    // 33:33:00:00:00:42.
    const u8 dst[6] = {0x33, 0x33, daddr.s6_addr[12], daddr.s6_addr[13], daddr.s6_addr[14], daddr.s6_addr[15]};
    memcpy(&f[0], dst, 6);
    memcpy(&f[6], src_mac, 6);
    put_unaligned_be16(ETH_TYPE_IPV6, &f[12]);
    u8* ip6 = &f[14];
    ip6[0] = 0x60;
    // The IPv6 payload length includes the 8-byte hop-by-hop header: 32 for a 24-byte MLD message.
    put_unaligned_be16(u16(8 + msg.size()), ip6 + 4);
    // Next header 0 is the hop-by-hop header, which in turn names ICMPv6 (58) as what follows it.
    ip6[6] = 0;
    ip6[7] = 1;
    memcpy(ip6 + 8, &saddr, 16);
    memcpy(ip6 + 24, &daddr, 16);
    u8* hop = ip6 + 40;
    hop[0] = 58;
    // Router Alert, option 5 with 2 bytes of value; the value 0 means MLD. The two zero bytes
    // after it are one-byte padding options that fill the header to 8 bytes, and its length byte 0
    // stands for just that size.
    hop[2] = 5;
    hop[3] = 2;
    // Clears the field before summing. `msg` is passed by value, so the caller's bytes stay as
    // they were.
    put_unaligned_be16(0, &msg[2]);
    // Unlike IGMP, ICMPv6 also sums a pseudo-header with both addresses, which is why the checksum
    // is made here, where they are known, and not in the message builders. The length is that of
    // the MLD message alone, without the hop-by-hop header.
    u16 sum = csum_ipv6_magic(&saddr, &daddr, u32(msg.size()), 58, csum_partial(msg.data(), msg.size(), 0));
    put_unaligned_be16(sum, &msg[2]);
    f.insert(f.end(), msg.begin(), msg.end());
    return f;
}

// Without a tail the message has the 24 bytes of MLDv1. A query with a 4-byte tail (robustness,
// query interval, source count) is 28 bytes long, and the length is what tells an MLDv2 query from
// a version 1 one.
bytes mld_msg(u8 type, u16 delay_ms, const in6_addr& group, const bytes& tail = {})
{
    bytes m(24);
    m[0] = type;
    put_unaligned_be16(delay_ms, &m[4]);
    memcpy(&m[8], &group, 16);
    m.insert(m.end(), tail.begin(), tail.end());
    return m;
}

struct v2rec {
    u8 type;
    in6_addr group;
    unsigned sources;
    u8 aux_words = 0;
};
// `cut` drops that many bytes off the end while the record and source counts keep their values.
// mld_frame() then computes length and checksum over the shortened message, so the record is the
// one thing that doesn't fit.
bytes mld2_report_msg(const std::vector<v2rec>& recs, unsigned cut = 0)
{
    bytes m(8);
    m[0] = ICMPV6_MLD2_REPORT;
    put_unaligned_be16(u16(recs.size()), &m[6]);
    for (const v2rec& r : recs) {
        // Same filler idea as in the IGMPv3 builder, with a 20-byte record header and 16-byte
        // sources.
        bytes rec(20 + 16 * r.sources + 4 * r.aux_words, 0xee);
        rec[0] = r.type;
        rec[1] = r.aux_words;
        put_unaligned_be16(u16(r.sources), &rec[2]);
        memcpy(&rec[4], &r.group, 16);
        m.insert(m.end(), rec.begin(), rec.end());
    }
    m.resize(m.size() - cut);
    return m;
}

// ---- the fixture ----

struct McTest : RtnlTest {
    net_device* brdev = nullptr;
    // Points into the private area of `brdev`, so it has no lifetime of its own and ends with
    // free_netdev().
    br_bridge* br = nullptr;
    // Owned by the fixture. Index i holds port number i + 1 and device "p1", "p2" or "p3", so
    // ports[0] shows up as 1 in members() and router_ports().
    std::vector<bridge_port*> ports;
    static constexpr u8 HOST_A[6] = {0x02, 0, 0, 0, 0, 0xa};
    static constexpr u8 HOST_B[6] = {0x02, 0, 0, 0, 0, 0xb};

    static void SetUpTestSuite()
    {
        RtnlTest::SetUpTestSuite();
        // A function-local static runs the registration once per process. The suite setup runs for
        // McTest and again for the derived MdbTest, and a second registration must not happen; the
        // stored result still makes the later suite fail if the single attempt failed.
        static const bool registered = [] {
            // The address-label table, which choosing a query's IPv6 source consults.
            bool ok = addrconf_messages_start_up() == 0 && br_mdb_register() == 0;
            // Lets deferred callbacks and queued work from the registration finish before the
            // first test starts.
            rcu_barrier();
            workqueue_host_run_pending();
            return ok;
        }();
        ASSERT_TRUE(registered);
    }

    void SetUp() override
    {
        RtnlTest::SetUp();
        sent_frames.clear();
        // Set before the ports are created below, so what they transmit lands in sent_frames from
        // the first frame on.
        drv.ops.start_xmit = capture_xmit;
        // The private size makes room for the bridge record that br_from_dev() finds behind the
        // device. The EBRIDGE flag marks the device as a bridge; the ports lack it, which the "not
        // a bridge" request relies on.
        brdev = alloc_netdev(sizeof(br_bridge), "br0", NAME_ASSIGN_USER, [](net_device* d) {
            ether_like(d);
            d->private_flags |= DEV_PRIV_EBRIDGE;
        });
        ASSERT_NE(brdev, nullptr);
        brdev->ops = &bridge_ops;
        brdev->namespace_ = &init_net;
        const u8 mac[6] = {0x02, 0xbb, 0, 0, 0, 1};
        memcpy(brdev->dev_addr, mac, 6);
        br = br_from_dev(brdev);
        br->dev = brdev;
        list_init(&br->port_list);
        // The snooping state, its hash table and its counters are all set up before the device is
        // registered and becomes visible to others.
        br_mcast_bridge_init(br);
        ASSERT_EQ(br_mcast_hash_init(br), 0);
        ASSERT_EQ(br_mcast_counters_init(br), 0);
        // Registering and opening a device both need the RTNL lock.
        rtnl_lock();
        ASSERT_EQ(register_netdevice(brdev), 0);
        ASSERT_EQ(dev_open(brdev, nullptr), 0);
        rtnl_unlock();
        br_mcast_bridge_open(br);
        for (const char* name : {"p1", "p2", "p3"})
            add_port(name);
    }

    void add_port(const char* name)
    {
        net_device* dev = registered(name);
        rtnl_lock();
        ASSERT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
        // Zeroed memory matters: fields not set below, such as the VLAN table pointer, start out
        // null.
        auto* p = static_cast<bridge_port*>(kzalloc(sizeof(bridge_port), GFP_KERNEL));
        p->br = br;
        p->dev = dev;
        p->flags = BR_PORT_DEFAULT_FLAGS;
        p->state = BR_STATE_FORWARDING;
        // Read before the port is pushed, so the numbers run 1, 2, 3.
        p->port_no = u16(ports.size() + 1);
        ASSERT_EQ(br_mcast_port_init(p), 0);
        list_push_back(&p->list, &br->port_list);
        // These two lines are how code that is handed only the device gets to the port record.
        // TearDown takes both back before the record is freed.
        dev->rx_handler_data = p;
        dev->private_flags |= DEV_PRIV_BRIDGE_PORT;
        ports.push_back(p);
    }

    void TearDown() override
    {
        // Undoes add_port() while the bridge is still complete: snooping state first, then the
        // list link and the device's pointer, then the device, and the record last because the
        // steps before still use it.
        for (bridge_port* p : ports) {
            br_mcast_port_fini(p);
            list_unlink(&p->list);
            p->dev->private_flags &= ~DEV_PRIV_BRIDGE_PORT;
            p->dev->rx_handler_data = nullptr;
            drop(p->dev);
            kfree(p);
        }
        ports.clear();
        // Reverse of SetUp: the bridge is stopped, its entries are flushed while the hash table
        // still exists, and the table, made before the counters, goes after them.
        br_mcast_bridge_stop(br);
        br_mcast_bridge_flush(br);
        br_mcast_counters_fini(br);
        br_mcast_hash_fini(br);
        rtnl_lock();
        unregister_netdevice(brdev);
        rtnl_unlock();
        // Frees the bridge record along with the device; `br` must not be used from here on.
        free_netdev(brdev);
        run_softirqs();
        sent_frames.clear();
        RtnlTest::TearDown();
    }

    static void run_softirqs()
    {
        // Enabling bottom halves again runs the softirqs that are pending, so a disable and enable
        // pair is enough to drain them.
        local_bh_disable();
        local_bh_enable();
    }
    // A timer armed for `n` jiffies from now has run by then, whatever the wheel's level
    // granularity (an eighth of the delay at most).
    static void tick_past(unsigned long n) { tick(n + n / 8 + 1); }
    // The same after n - 1 of those jiffies have passed already.
    static void tick_slack(unsigned long n) { tick(n / 8 + 2); }
    // `n` jiffies pass, the timers of each one run.
    static void tick(unsigned long n)
    {
        // Time moves one jiffy at a time because a larger jump would run several timers at one
        // moment and blur the times stamped on sent frames. The wheel runs with bottom halves off,
        // as it would in softirq context.
        for (unsigned long i = 0; i < n; i++) {
            jiffies++;
            local_bh_disable();
            timer_wheel_softirq(nullptr);
            local_bh_enable();
        }
    }

    // Feeds a frame to the snooping input as the receive path would: data at the network
    // header. The control block's message type and flags in `cb`.
    int input(bridge_port* p, const bytes& frame, u16 vid = 0, br_skb_cb* cb = nullptr)
    {
        // The extra 64 bytes cover the 34 reserved in front; 34 + 14 Ethernet bytes put the
        // network header at offset 48.
        skbuff* skb = alloc_skb(unsigned(frame.size() + 64), GFP_KERNEL);
        skb_reserve_room(skb, 34);  // the network header 4-aligned
        memcpy(skb_put(skb, unsigned(frame.size())), frame.data(), frame.size());
        skb_reset_mac_header(skb);
        // Taken from the frame as it is, so the skb's protocol stays in network order.
        skb->hdr.proto = get_unaligned<u16>(&frame[12]);
        // The MAC header position is recorded before the Ethernet header is pulled, since the
        // source MAC is still needed to tell hosts apart in multicast-to-unicast mode.
        skb_pull(skb, 14);
        skb_reset_network_header(skb);
        // A null port stands for a message of the bridge device itself.
        skb->dev = p ? p->dev : brdev;
        // Snooping leaves its verdict in the control block, so stale bytes there would look like
        // one.
        memset(skb->control, 0, sizeof(skb->control));
        local_bh_disable();
        int r = br_mcast_input(br, p, skb, vid);
        local_bh_enable();
        // Copied out now, because the control block goes away with the skb. The snooping input
        // does not take the skb over, so it is freed here whatever the result.
        if (cb)
            *cb = *BR_INPUT_SKB_CB(skb);
        kfree_skb(skb);
        return r;
    }

    br_mc_group* group(u32 g, u16 vid = 0)
    {
        br_group_addr k{};
        k.dst.ip4 = g;
        // The lookup key holds the protocol in host order, while records on netlink carry it in
        // network order. The zeroed key leaves no stray bytes in the unused part of the address.
        k.proto = ETH_TYPE_IPV4;
        k.vid = vid;
        // Null when there is no entry. Entries are freed from timers, so tests look the group up
        // again after the clock moves instead of keeping the pointer.
        return br_mcast_group_find(br, &k);
    }
    br_mc_group* group6(const in6_addr& g)
    {
        br_group_addr k{};
        memcpy(k.dst.ip6, &g, 16);
        k.proto = ETH_TYPE_IPV6;
        return br_mcast_group_find(br, &k);
    }
    // The ports of a group's port list, in list order, as port numbers.
    static std::vector<int> members(br_mc_group* mp)
    {
        // A missing entry and an entry without ports both give an empty list. Where a test has to
        // know that the entry itself is gone it compares group() with nullptr.
        std::vector<int> out;
        for (br_port_group* p = mp ? mp->ports : nullptr; p; p = p->next)
            out.push_back(p->port->port_no);
        return out;
    }
    std::vector<int> router_ports()
    {
        std::vector<int> out;
        for (bridge_port* p : hlist_entries(&br->router_list, &bridge_port::rlist))
            out.push_back(p->port_no);
        return out;
    }
    int report_v2(bridge_port* p, u32 g, const u8* mac = HOST_A)
    {
        // A version 2 report is addressed to the group it joins, unlike the leave below, which
        // goes to all routers with the group only inside the message.
        return input(p, ipv4_frame(mac, ip4(10, 0, 0, 9), g, IPPROTO_IGMP, igmp_msg(IGMPV2_MEMBERSHIP_REPORT, 0, g)));
    }
    int leave_v2(bridge_port* p, u32 g, const u8* mac = HOST_A)
    {
        return input(p, ipv4_frame(mac, ip4(10, 0, 0, 9), ip4(224, 0, 0, 2), IPPROTO_IGMP,
                                   igmp_msg(IGMP_LEAVE_GROUP, 0, g)));
    }
    int query_v2(bridge_port* p, u32 saddr, u32 g, u8 code)
    {
        // Group 0 makes a general query to 224.0.0.1. `code` is the response time in tenths of a
        // second, so 100 is 10 s, and 0 makes it a version 1 query.
        return input(p, ipv4_frame(HOST_B, saddr, g ? g : ip4(224, 0, 0, 1), IPPROTO_IGMP,
                                   igmp_msg(IGMP_MEMBERSHIP_QUERY, code, g)));
    }
    std::vector<sent_frame> frames_on(const char* dev)
    {
        // Returns copies, so a test can clear sent_frames and still look at the result.
        std::vector<sent_frame> out;
        for (auto& f : sent_frames)
            if (f.dev == dev)
                out.push_back(f);
        return out;
    }
};

// Every record of an MDB message's group entries.
std::vector<br_mdb_record> records_of(const reply& r)
{
    std::vector<br_mdb_record> out;
    // Attributes begin behind the 8-byte message header of family and interface index.
    auto top = reply::attrs_in(r.payload.data() + 8, r.payload.size() - 8);
    if (!top.count(BR_MDB_ATTR_GROUPS))
        return out;
    const bytes& groups = top[BR_MDB_ATTR_GROUPS];
    // Two levels: the outer loop steps over groups, the inner over the port records of one group.
    // Lengths are rounded up for stepping only; the inner bound uses the unrounded length so
    // padding isn't read as a record.
    for (size_t at = 0; at + 4 <= groups.size();) {
        nla_header g;
        memcpy(&g, &groups[at], 4);
        for (size_t i = at + 4; i + 4 <= at + g.attr_len;) {
            nla_header item;
            memcpy(&item, &groups[i], 4);
            br_mdb_record e;
            // Takes the record at the front of the item; whatever else the item carries is passed
            // over with its length.
            memcpy(&e, &groups[i + 4], sizeof(e));
            out.push_back(e);
            i += size_t(nla_round(item.attr_len));
        }
        at += size_t(nla_round(g.attr_len));
    }
    return out;
}

// The interface indexes of a dump message's router-port nests, in order.
std::vector<u32> routers_of(const reply& r)
{
    std::vector<u32> out;
    auto top = reply::attrs_in(r.payload.data() + 8, r.payload.size() - 8);
    if (!top.count(BR_MDB_ATTR_ROUTERS))
        return out;
    const bytes& routers = top[BR_MDB_ATTR_ROUTERS];
    // Each nest starts with the bare index behind its 4-byte header, so 8 bytes must be there
    // before it is read.
    for (size_t at = 0; at + 8 <= routers.size();) {
        nla_header one;
        memcpy(&one, &routers[at], 4);
        u32 ifindex;
        memcpy(&ifindex, &routers[at + 4], 4);
        out.push_back(ifindex);
        at += size_t(nla_round(one.attr_len));
    }
    return out;
}

std::vector<reply> mdb_messages(route_socket& s)
{
    // Draining means that a call returns what has arrived since the previous one. The filter drops
    // the other messages, such as the one that ends a dump.
    std::vector<reply> out;
    for (reply& r : s.drain())
        if (r.hdr.msg_type == RTM_MDB_NEW || r.hdr.msg_type == RTM_MDB_DEL || r.hdr.msg_type == RTM_MDB_GET)
            out.push_back(std::move(r));
    return out;
}

// ---- joins and leaves ----

TEST_F(McTest, Version2ReportsJoinGroupsOutsideTheLocalBlockAndMarkTheFrameForRouters)
{
    br_skb_cb cb{};
    ASSERT_EQ(input(ports[0], ipv4_frame(HOST_A, ip4(10, 0, 0, 9), ip4(239, 1, 1, 1), IPPROTO_IGMP,
                                         igmp_msg(IGMPV2_MEMBERSHIP_REPORT, 0, ip4(239, 1, 1, 1))),
                    0, &cb),
              0);
    EXPECT_EQ(cb.igmp, IGMPV2_MEMBERSHIP_REPORT);
    // Reports go on to router ports only: another host that heard one would hold back its own
    // report, and its port would then never be learned.
    EXPECT_TRUE(cb.flags & BR_CB_ROUTERS_ONLY);
    EXPECT_EQ(members(group(ip4(239, 1, 1, 1))), std::vector<int>{1});

    EXPECT_EQ(report_v2(ports[0], ip4(224, 0, 0, 251)), 0);
    EXPECT_EQ(group(ip4(224, 0, 0, 251)), nullptr) << "link-local groups are never learned";

    // The same group from two more ports: one entry, ports in one stable order, no duplicate.
    EXPECT_EQ(report_v2(ports[2], ip4(239, 1, 1, 1)), 0);
    EXPECT_EQ(report_v2(ports[1], ip4(239, 1, 1, 1)), 0);
    EXPECT_EQ(report_v2(ports[2], ip4(239, 1, 1, 1)), 0);
    std::vector<int> m = members(group(ip4(239, 1, 1, 1)));
    ASSERT_EQ(m.size(), 3u);
    // The order is by address of the port records, which depends on the allocator, so the test
    // checks for descending pointers and not for a fixed list of port numbers.
    std::vector<bridge_port*> by_order;
    for (br_port_group* p = group(ip4(239, 1, 1, 1))->ports; p; p = p->next)
        by_order.push_back(p->port);
    EXPECT_TRUE(std::is_sorted(by_order.begin(), by_order.end(), std::greater<>()))
        << "port groups in descending port identity";

    // What other kernel code learns behind the other ports: one record per port group.
    ASSERT_EQ(report_v2(ports[1], ip4(239, 1, 1, 7)), 0);
    list_head adjacent;
    list_init(&adjacent);
    EXPECT_EQ(br_multicast_list_adjacent(ports[0]->dev, &adjacent), 3);
    int of_g7 = 0;
    // The items belong to the caller. The walk fetches the next one ahead, so each can be freed
    // inside the loop.
    for (br_mc_group_item* e : list_entries_safe(&adjacent, &br_mc_group_item::list)) {
        of_g7 += e->addr.dst.ip4 == ip4(239, 1, 1, 7);
        kfree(e);
    }
    EXPECT_EQ(of_g7, 1);
    EXPECT_EQ(br_multicast_list_adjacent(brdev, &adjacent), 0) << "not a port";
}

TEST_F(McTest, Version3RecordsJoinOrLeaveByTypeAndSources)
{
    ports[0]->flags |= BR_MULTICAST_FAST_LEAVE;  // leaves take effect at once
    const u32 g1 = ip4(239, 1, 1, 1), g2 = ip4(239, 1, 1, 2), g3 = ip4(239, 1, 1, 3), g4 = ip4(239, 1, 1, 4);
    auto report = [&](const std::vector<v3rec>& recs) {
        return input(ports[0], ipv4_frame(HOST_A, ip4(10, 0, 0, 9), ip4(224, 0, 0, 22), IPPROTO_IGMP,
                                          igmpv3_report_msg(recs)));
    };
    // All five records travel in one report, so this also shows that a leave or an unknown type
    // does not end the walk over the rest.
    ASSERT_EQ(report({{IGMPV3_CHANGE_TO_EXCLUDE, g1, 0},
                      {IGMPV3_CHANGE_TO_INCLUDE, g2, 1},
                      {IGMPV3_BLOCK_OLD_SOURCES, g3, 2},
                      {IGMPV3_MODE_IS_INCLUDE, g4, 0},
                      {9, ip4(239, 1, 1, 9), 0}}),
              0);
    EXPECT_NE(group(g1), nullptr) << "change to exclude";
    EXPECT_NE(group(g2), nullptr) << "change to include with a source";
    EXPECT_NE(group(g3), nullptr) << "block old sources";
    EXPECT_EQ(group(g4), nullptr) << "include with no sources is a leave";
    EXPECT_EQ(group(ip4(239, 1, 1, 9)), nullptr) << "unknown record types are skipped";

    ASSERT_EQ(report({{IGMPV3_CHANGE_TO_INCLUDE, g1, 0}}), 0);
    EXPECT_EQ(members(group(g1)), std::vector<int>{}) << "change to include with no sources leaves";

    // Auxiliary data is skipped: the record after it is read where it begins.
    const u32 g5 = ip4(239, 1, 1, 5), g6 = ip4(239, 1, 1, 6);
    // The first record is 8 + 4 + 8 = 20 bytes long. A parser that ignored the two auxiliary words
    // would look for the second at byte 12, inside the filler.
    ASSERT_EQ(report({{IGMPV3_CHANGE_TO_EXCLUDE, g5, 1, 2}, {IGMPV3_CHANGE_TO_EXCLUDE, g6, 0}}), 0);
    EXPECT_NE(group(g5), nullptr);
    EXPECT_NE(group(g6), nullptr) << "the record behind auxiliary data";

    // A record whose sources run past the payload ends the walk with -EINVAL.
    bytes msg = igmpv3_report_msg({{IGMPV3_CHANGE_TO_EXCLUDE, ip4(239, 2, 2, 2), 3}});
    // The record still claims three sources but only two are left.
    msg.resize(msg.size() - 4);
    // The checksum is redone over the shortened message, with its field cleared first, so that the
    // refusal comes from the record's length and not from a bad checksum.
    put_unaligned_be16(0, &msg[2]);
    put_unaligned_be16(csum_fold(csum_partial(msg.data(), msg.size(), 0)), &msg[2]);
    EXPECT_EQ(input(ports[0], ipv4_frame(HOST_A, ip4(10, 0, 0, 9), ip4(224, 0, 0, 22), IPPROTO_IGMP, msg)), -EINVAL);
    EXPECT_EQ(group(ip4(239, 2, 2, 2)), nullptr);
}

TEST_F(McTest, MldReportsJoinAndDoneOrEmptyIncludeLeaves)
{
    ports[1]->flags |= BR_MULTICAST_FAST_LEAVE;
    br_skb_cb cb{};
    ASSERT_EQ(input(ports[1], mld_frame(HOST_A, LL_SRC, G6, mld_msg(ICMPV6_MGM_REPORT, 0, G6)), 0, &cb), 0);
    EXPECT_EQ(cb.igmp, ICMPV6_MGM_REPORT);
    EXPECT_TRUE(cb.flags & BR_CB_ROUTERS_ONLY);
    EXPECT_EQ(members(group6(G6)), std::vector<int>{2});
    // An MLD done message goes to all routers, ff02::2, and names the group inside.
    ASSERT_EQ(input(ports[1], mld_frame(HOST_A, LL_SRC, ip6({0xff, 0x02}, 2), mld_msg(ICMPV6_MGM_REDUCTION, 0, G6))), 0);
    EXPECT_EQ(members(group6(G6)), std::vector<int>{});

    const in6_addr g7 = ip6({0xff, 0x0e}, 0x77);
    const in6_addr mld_routers = ip6({0xff, 0x02}, 0x16);
    // Type 2 is "mode is exclude", a join. The all-nodes record is therefore turned down for its
    // address and not for its type.
    ASSERT_EQ(input(ports[1], mld_frame(HOST_A, LL_SRC, mld_routers,
                                        mld2_report_msg({{IGMPV3_CHANGE_TO_EXCLUDE, g7, 0}, {2, ALL_NODES, 0}}))),
              0);
    EXPECT_EQ(members(group6(g7)), std::vector<int>{2});
    EXPECT_EQ(group6(ALL_NODES), nullptr) << "the all-nodes group is never learned";
    ASSERT_EQ(input(ports[1], mld_frame(HOST_A, LL_SRC, mld_routers, mld2_report_msg({{IGMPV3_MODE_IS_INCLUDE, g7, 0}}))), 0);
    EXPECT_EQ(members(group6(g7)), std::vector<int>{});

    // Auxiliary data is skipped: the record after it is read where it begins.
    const in6_addr g9 = ip6({0xff, 0x0e}, 0x99);
    // Three auxiliary words make the first record 20 + 12 = 32 bytes.
    ASSERT_EQ(input(ports[1], mld_frame(HOST_A, LL_SRC, mld_routers,
                                        mld2_report_msg({{IGMPV3_CHANGE_TO_EXCLUDE, g7, 0, 3},
                                                         {IGMPV3_CHANGE_TO_EXCLUDE, g9, 1}}))),
              0);
    EXPECT_EQ(members(group6(g7)), std::vector<int>{2});
    EXPECT_EQ(members(group6(g9)), std::vector<int>{2}) << "the record behind auxiliary data";

    // A record cut short: -EINVAL, nothing learned.
    const in6_addr g8 = ip6({0xff, 0x0e}, 0x88);
    // The full message is 8 + 20 + 16 = 44 bytes; cutting 8 leaves half of the one source address.
    EXPECT_EQ(input(ports[1], mld_frame(HOST_A, LL_SRC, mld_routers, mld2_report_msg({{2, g8, 1}}, 8))), -EINVAL);
    EXPECT_EQ(group6(g8), nullptr);
}

TEST_F(McTest, MembershipsExpireOnTheVirtualClockAndNotify)
{
    route_socket s(MDB_GROUP_BIT);
    ASSERT_EQ(report_v2(ports[0], ip4(239, 1, 1, 1)), 0);
    auto news = mdb_messages(s);
    // Exactly one: the join of a new group on one port sends a single notification.
    ASSERT_EQ(news.size(), 1u);
    EXPECT_EQ(news[0].hdr.msg_type, RTM_MDB_NEW);
    auto rec = records_of(news[0]);
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(int(rec[0].ifindex), ports[0]->dev->ifindex);
    EXPECT_EQ(be16_to_cpu(rec[0].proto), ETH_TYPE_IPV4);
    EXPECT_EQ(memcmp(rec[0].addr, "\xef\x01\x01\x01", 4), 0);

    // The membership interval of 260 s is twice the 125 s query interval plus the 10 s response
    // time. One jiffy before it the port must still be a member.
    tick(260 * HZ - 1);
    EXPECT_EQ(members(group(ip4(239, 1, 1, 1))), std::vector<int>{1});
    // Together with the jiffies already passed this equals tick_past(260 * HZ), so the timer has
    // run even if the wheel rounded it up.
    tick_slack(260 * HZ);
    EXPECT_EQ(group(ip4(239, 1, 1, 1)), nullptr) << "an entry left without members is freed";
    auto dels = mdb_messages(s);
    ASSERT_EQ(dels.size(), 1u);
    EXPECT_EQ(dels[0].hdr.msg_type, RTM_MDB_DEL);
}

TEST_F(McTest, LeavesShortenMembershipsOrRemoveThemOnFastLeavePorts)
{
    struct {
        const char* name;
        bool fast_leave, querier;
        // 2 * HZ is the last-member interval of 1 s times the last-member count of 2.
        unsigned long gone_after;  // jiffies after the leave; 0: at once
        size_t queries;            // group-specific queries sent out of the port
    } cases[] = {
        {"fast leave", true, false, 0, 0},
        {"no querier: last-member time", false, false, 2 * HZ, 0},
        {"bridge is querier", false, true, 2 * HZ, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The other cases go back to the default flags, which also clears the fast-leave flag left
        // by the first case.
        ports[0]->flags = c.fast_leave ? (ports[0]->flags | BR_MULTICAST_FAST_LEAVE) : BR_PORT_DEFAULT_FLAGS;
        EXPECT_EQ(br_mcast_querier_set(br, c.querier), 0);
        tick(1);
        // Another querier's silence keeps ours from being suppressed; skip its startup queries.
        sent_frames.clear();
        ASSERT_EQ(report_v2(ports[0], ip4(239, 1, 1, 1)), 0);
        ASSERT_EQ(leave_v2(ports[0], ip4(239, 1, 1, 1)), 0);
        std::vector<sent_frame> q = frames_on("p1");
        // Checked before the clock moves: the query is sent while the leave is being handled, not
        // from a later timer.
        ASSERT_EQ(q.size(), c.queries);
        if (c.queries) {
            const u8* igmp = q[0].raw.data() + 14 + 24;
            // Byte 16 of the frame is the IP total length: 14 bytes of Ethernet header plus 2.
            EXPECT_EQ(get_unaligned_be16(q[0].raw.data() + 16), 32u) << "IGMPv2 query in 24 + 8 bytes";
            EXPECT_EQ(igmp[0], IGMP_MEMBERSHIP_QUERY);
            EXPECT_EQ(igmp[1], 10) << "max response 1 s in tenths";
            EXPECT_EQ(memcmp(igmp + 4, "\xef\x01\x01\x01", 4), 0);
        }
        if (c.gone_after) {
            // Stops one jiffy short, so a membership that ended too early would show.
            tick(c.gone_after - 1);
            EXPECT_EQ(members(group(ip4(239, 1, 1, 1))), std::vector<int>{1});
            tick_slack(c.gone_after);
        }
        EXPECT_EQ(members(group(ip4(239, 1, 1, 1))), std::vector<int>{});
        // Time for the emptied entry to be freed, so that the next case joins the same group from
        // scratch.
        tick(2);
        EXPECT_EQ(br_mcast_querier_set(br, false), 0);
    }
}

TEST_F(McTest, GroupSpecificQueriesShortenMembershipsAndQueriesWithSourcesAreIgnored)
{
    ASSERT_EQ(report_v2(ports[0], ip4(239, 1, 1, 1)), 0);
    ASSERT_EQ(report_v2(ports[1], ip4(239, 1, 1, 1)), 0);
    // IGMPv3 query for the group with one source: ignored.
    bytes with_source = {0x02, 125, 0, 1, 10, 0, 0, 1};
    // If the query were obeyed, both memberships would end about 2 s later. The 100 s below are
    // far beyond that and far short of the normal 260 s, so members that remain prove it was
    // ignored.
    ASSERT_EQ(input(ports[2], ipv4_frame(HOST_B, ip4(10, 0, 0, 1), ip4(239, 1, 1, 1), IPPROTO_IGMP,
                                         igmp_msg(IGMP_MEMBERSHIP_QUERY, 10, ip4(239, 1, 1, 1), with_source))),
              0);
    tick(100 * HZ);
    EXPECT_EQ(members(group(ip4(239, 1, 1, 1))).size(), 2u);
    // IGMPv2 group query, code 10: 1 s times the last-member count (2).
    ASSERT_EQ(query_v2(ports[2], ip4(10, 0, 0, 1), ip4(239, 1, 1, 1), 10), 0);
    tick(2 * HZ - 1);
    EXPECT_EQ(members(group(ip4(239, 1, 1, 1))).size(), 2u);
    tick_slack(2 * HZ);
    EXPECT_EQ(members(group(ip4(239, 1, 1, 1))).size(), 0u);
}

TEST_F(McTest, TheLowestAddressWinsTheQuerierElection)
{
    struct {
        u8 second;    // last byte of the second querier's address
        bool accepted;
    } cases[] = {{5, false}, {1, true}, {0, true}};
    for (auto& c : cases) {
        SCOPED_TRACE(int(c.second));
        ASSERT_EQ(query_v2(ports[0], ip4(192, 0, 2, 1), 0, 100), 0);
        EXPECT_TRUE(timer_pending(&br->ip4_other_query.timer));
        EXPECT_EQ(router_ports(), std::vector<int>{1}) << "a querier's port is a router port";
        // Remembered so that a re-arm can be seen: the 10 jiffies that follow make the new expiry
        // differ from this one.
        const u32 expires = br->ip4_other_query.timer.expires;
        tick(10);
        ASSERT_EQ(query_v2(ports[1], ip4(192, 0, 2, c.second), 0, 100), 0);
        EXPECT_EQ(br->ip4_querier.port == ports[1], c.accepted);
        EXPECT_EQ(br->ip4_other_query.timer.expires != expires, c.accepted);
        EXPECT_EQ(router_ports().size(), c.accepted ? 2u : 1u);
        // Mode 0 takes a port off the router list and mode 1 lets it learn again, so the next
        // round starts with an empty list.
        ASSERT_EQ(br_mcast_port_router_set(ports[0], 0), 0);
        ASSERT_EQ(br_mcast_port_router_set(ports[1], 0), 0);
        ASSERT_EQ(br_mcast_port_router_set(ports[0], 1), 0);
        ASSERT_EQ(br_mcast_port_router_set(ports[1], 1), 0);
        // The other querier counts as gone after 2 * 125 s plus half of 10 s, 255 s. Letting it
        // lapse makes the first query of the next round win whatever address was stored.
        tick_past(255 * HZ);
        EXPECT_FALSE(timer_pending(&br->ip4_other_query.timer));
    }
    // A version 1 query (code 0) counts as general whatever its group field says.
    ASSERT_EQ(query_v2(ports[2], ip4(192, 0, 2, 9), ip4(239, 9, 9, 9), 0), 0);
    // Accepted although .9 is higher than the .0 of the last round: with the other-querier timer
    // run out there is no one left to lose to.
    EXPECT_EQ(br->ip4_querier.port, ports[2]);
    // The question is whether a querier sits behind some other port than the one asked about. It
    // is on port 3, so port 1 gets yes and port 3 no.
    EXPECT_TRUE(br_multicast_has_querier_adjacent(ports[0]->dev, ETH_TYPE_IPV4));
    EXPECT_FALSE(br_multicast_has_querier_adjacent(ports[2]->dev, ETH_TYPE_IPV4));
    EXPECT_FALSE(br_multicast_has_querier_anywhere(ports[0]->dev, ETH_TYPE_IPV4)) << "before the delay time";
    // A version 1 query carries no response time and counts as 10 s. Until that has passed hosts
    // may still be answering, so the learned memberships are not yet relied on.
    tick(10 * HZ + 1);
    EXPECT_TRUE(br_multicast_has_querier_anywhere(ports[0]->dev, ETH_TYPE_IPV4));
    EXPECT_FALSE(br_multicast_has_querier_anywhere(brdev, ETH_TYPE_IPV4)) << "not a port";
}

TEST_F(McTest, MldQueriesElectQueriersAndShortenMemberships)
{
    ASSERT_EQ(input(ports[0], mld_frame(HOST_A, LL_SRC, G6, mld_msg(ICMPV6_MGM_REPORT, 0, G6))), 0);
    // MLDv1 general query with a zero delay: ignored.
    ASSERT_EQ(input(ports[1], mld_frame(HOST_B, LL_SRC, ALL_NODES, mld_msg(ICMPV6_MGM_QUERY, 0, in6_addr{}))), 0);
    EXPECT_FALSE(timer_pending(&br->ip6_other_query.timer));
    // MLDv2 general query (response code 10000 ms): the sender's port is querier and router.
    const bytes v2_tail = {0x02, 125, 0, 0};
    // 10000 is below 32768, so the version 2 response code is the plain number of milliseconds.
    ASSERT_EQ(input(ports[1], mld_frame(HOST_B, LL_SRC, ALL_NODES, mld_msg(ICMPV6_MGM_QUERY, 10000, in6_addr{}, v2_tail))), 0);
    EXPECT_TRUE(timer_pending(&br->ip6_other_query.timer));
    EXPECT_EQ(br->ip6_querier.port, ports[1]);
    EXPECT_EQ(router_ports(), std::vector<int>{2});
    // A higher source loses; a group query with a source is ignored; one without shortens.
    const in6_addr higher = ip6({0xfe, 0x80}, 9);
    // fe80::9 compares higher than fe80::5, whose timer is still running.
    ASSERT_EQ(input(ports[2], mld_frame(HOST_B, higher, ALL_NODES, mld_msg(ICMPV6_MGM_QUERY, 10000, in6_addr{}, v2_tail))), 0);
    EXPECT_EQ(br->ip6_querier.port, ports[1]);
    // Source count 1 followed by a 16-byte address whose value does not matter.
    bytes one_source = {0x02, 125, 0, 1};
    one_source.resize(4 + 16, 0x20);
    ASSERT_EQ(input(ports[1], mld_frame(HOST_B, LL_SRC, G6, mld_msg(ICMPV6_MGM_QUERY, 1000, G6, one_source))), 0);
    tick(100 * HZ);
    EXPECT_EQ(members(group6(G6)), std::vector<int>{1});
    // The 24-byte version 1 form: 1000 ms times 2 gives 2 s, well before the roughly 160 s still
    // left.
    ASSERT_EQ(input(ports[1], mld_frame(HOST_B, LL_SRC, G6, mld_msg(ICMPV6_MGM_QUERY, 1000, G6))), 0);
    tick(2 * HZ - 1);
    EXPECT_EQ(members(group6(G6)), std::vector<int>{1});
    tick_slack(2 * HZ);
    EXPECT_EQ(members(group6(G6)), std::vector<int>{}) << "1 s times the last-member count";
}

TEST_F(McTest, TheBridgeQueriesAsQuerierUntilAnotherQuerierIsHeard)
{
    ASSERT_EQ(br_mcast_querier_set(br, 1), 0);
    // The first startup query is sent from a timer that is due at once, so it needs one jiffy to
    // go out.
    tick(1);
    std::vector<sent_frame> q = frames_on("p2");
    ASSERT_EQ(q.size(), 1u) << "IPv4 only: the bridge has no IPv6 address";
    const bytes& f = q[0].raw;
    // 14 bytes of Ethernet, 24 of IP and 8 of IGMP. The frame may be longer through padding, so
    // the exact size is read from the IP length.
    ASSERT_GE(f.size(), 46u);
    EXPECT_EQ(get_unaligned_be16(f.data() + 16), 32u);
    EXPECT_EQ(memcmp(f.data(), "\x01\x00\x5e\x00\x00\x01", 6), 0);
    EXPECT_EQ(memcmp(f.data() + 6, brdev->dev_addr, 6), 0);
    const u8* ip = f.data() + 14;
    EXPECT_EQ(ip[0], 0x46);
    EXPECT_EQ(ip[1], 0xc0);
    EXPECT_EQ(ip[8], 1);
    EXPECT_EQ(ip[9], IPPROTO_IGMP);
    // Don't Fragment is set and the fragment offset is zero.
    EXPECT_EQ(get_unaligned_be16(ip + 6), 0x4000);
    EXPECT_EQ(memcmp(ip + 12, "\0\0\0\0\xe0\0\0\x01", 8), 0) << "source 0.0.0.0 without query_use_ifaddr";
    // Summing a header together with its stored checksum folds to 0 when the checksum is right;
    // the same holds for the IGMP part below.
    EXPECT_EQ(csum_fold(csum_partial(ip, 24, 0)), 0);
    EXPECT_EQ(csum_fold(csum_partial(ip + 24, 8, 0)), 0);
    EXPECT_EQ(ip[24], IGMP_MEMBERSHIP_QUERY);
    EXPECT_EQ(ip[25], 100) << "10 s response in tenths";
    EXPECT_FALSE(br_opt_get(br, BROPT_HAS_IPV6_ADDR)) << "no IPv6 source could be chosen";
    EXPECT_FALSE(br_multicast_has_querier_anywhere(ports[0]->dev, ETH_TYPE_IPV6));
    // Our MLD query timer keeps running without an address to send from; another querier is
    // still taken, so the bridge relies on it.
    EXPECT_TRUE(timer_pending(&br->ip6_own_query.timer));
    // The source here is compared with an address the bridge doesn't have, so the first querier
    // heard is taken.
    ASSERT_EQ(input(ports[2], mld_frame(HOST_B, LL_SRC, ALL_NODES, mld_msg(ICMPV6_MGM_QUERY, 1000, in6_addr{}))), 0);
    EXPECT_EQ(br->ip6_querier.port, ports[2]);
    tick(HZ + 1);  // the query's 1 s delay
    EXPECT_TRUE(br_multicast_has_querier_anywhere(ports[0]->dev, ETH_TYPE_IPV6));

    // Startup: a second query after 31.25 s, then every 125 s.
    tick(7812 + 125 * HZ + 125 * HZ / 4);
    q = frames_on("p2");
    ASSERT_EQ(q.size(), 3u);
    // A timer may run late but not early, so the lower bounds are exact and the upper ones allow
    // an eighth plus one jiffy.
    EXPECT_GE(q[1].at - q[0].at, 7812u);
    EXPECT_LE(q[1].at - q[0].at, 7812u + 7812 / 8 + 1);
    EXPECT_GE(q[2].at - q[1].at, 125 * HZ);
    EXPECT_LE(q[2].at - q[1].at, 125 * HZ + 125 * HZ / 8 + 1);

    // Version 3 queries are 50 bytes with QRV 2 and the query interval in seconds.
    ASSERT_EQ(br_mcast_igmp_version_set(br, 3), 0);
    sent_frames.clear();
    sent_frames.clear();
    tick_past(125 * HZ);
    q = frames_on("p2");
    ASSERT_EQ(q.size(), 1u);
    // 14 + 24 + 12: version 3 adds robustness, query interval and a source count to the 8 bytes.
    ASSERT_GE(q[0].raw.size(), 50u);
    EXPECT_EQ(get_unaligned_be16(q[0].raw.data() + 16), 36u);
    EXPECT_EQ(q[0].raw[14 + 24 + 8], 0x02);
    EXPECT_EQ(q[0].raw[14 + 24 + 9], 125);

    // Our source 0.0.0.0 loses the election to any querier heard: our queries stop.
    ASSERT_EQ(query_v2(ports[0], ip4(192, 0, 2, 200), 0, 100), 0);
    sent_frames.clear();
    // Within the 255 s for which the other querier counts as present; after a longer silence the
    // bridge would start to query again.
    tick(200 * HZ);
    EXPECT_EQ(frames_on("p2").size(), 0u);
}

TEST_F(McTest, SwitchingSnoopingOnRestartsTheQueriers)
{
    // Snooping goes off before the querier goes on, so the querier setting alone must not start
    // the timers.
    ASSERT_EQ(br_mcast_snooping_set(br, 0), 0);
    ASSERT_EQ(br_mcast_querier_set(br, 1), 0);
    tick(200 * HZ);
    EXPECT_EQ(frames_on("p1").size(), 0u) << "no queries while snooping is off";
    EXPECT_EQ(report_v2(ports[0], ip4(239, 1, 1, 1)), 0);
    EXPECT_EQ(group(ip4(239, 1, 1, 1)), nullptr) << "nor learning";
    ASSERT_EQ(br_mcast_snooping_set(br, 1), 0);
    tick(1);
    EXPECT_EQ(frames_on("p1").size(), 1u) << "the startup phase begins at once";
    // One more startup interval; the query after that is 125 s away, so the count is exactly 2.
    tick_past(7812);
    EXPECT_EQ(frames_on("p1").size(), 2u);
}

// ---- router ports ----

TEST_F(McTest, RouterModesOfPortsAndTheBridge)
{
    route_socket s(MDB_GROUP_BIT);
    // The bridge itself has no temporary mode, and for ports 3 is the highest mode, so 4 is out of
    // range.
    EXPECT_EQ(br_mcast_router_set(br, BR_MC_ROUTER_TEMP), -EINVAL);
    EXPECT_EQ(br_mcast_port_router_set(ports[0], 4), -EINVAL);
    EXPECT_FALSE(br_multicast_router(brdev));
    EXPECT_EQ(br_mcast_router_set(br, BR_MC_ROUTER_PERM), 0);
    EXPECT_TRUE(br_multicast_router(brdev));

    for (bridge_port* p : ports)
        ASSERT_EQ(br_mcast_port_router_set(p, BR_MC_ROUTER_PERM), 0);
    std::vector<int> listed = router_ports();
    ASSERT_EQ(listed.size(), 3u);
    std::vector<bridge_port*> order;
    for (bridge_port* p : hlist_entries(&br->router_list, &bridge_port::rlist))
        order.push_back(p);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end(), std::greater<>()));
    EXPECT_EQ(mdb_messages(s).size(), 3u) << "one router notification per listed port";
    tick(300 * HZ);
    EXPECT_EQ(router_ports().size(), 3u) << "permanent router ports never expire";

    // Mode 3 expires like a learned one; set again it is re-armed; once unlisted it reads 1.
    ASSERT_EQ(br_mcast_port_router_set(ports[1], BR_MC_ROUTER_TEMP), 0);
    EXPECT_EQ(router_ports().size(), 3u);
    // 200 s and then 254 s: the first arming would have run out at 255 s, so still being in mode 3
    // after 454 s shows that the second call started the time anew.
    tick(200 * HZ);
    ASSERT_EQ(br_mcast_port_router_set(ports[1], BR_MC_ROUTER_TEMP), 0);
    tick(254 * HZ);
    EXPECT_EQ(ports[1]->multicast_router, BR_MC_ROUTER_TEMP) << "re-armed at 200 s";
    tick_slack(255 * HZ);
    EXPECT_EQ(ports[1]->multicast_router, BR_MC_ROUTER_TEMP_QUERY);
    // Ports 1 and 3 are still permanent; only port 2 left the list.
    EXPECT_EQ(router_ports().size(), 2u);

    // A disabled port ignores what would make it a router; a PIM hello marks a mode-1 port.
    ASSERT_EQ(br_mcast_port_router_set(ports[2], BR_MC_ROUTER_DISABLED), 0);
    EXPECT_EQ(router_ports().size(), 1u);
    const bytes hello = {0x20, 0, 0, 0};
    ASSERT_EQ(input(ports[2], ipv4_frame(HOST_B, ip4(10, 0, 0, 1), ip4(224, 0, 0, 13), 103, hello)), 0);
    EXPECT_EQ(router_ports().size(), 1u);
    ASSERT_EQ(input(ports[1], ipv4_frame(HOST_B, ip4(10, 0, 0, 1), ip4(224, 0, 0, 13), 103, hello)), 0);
    EXPECT_EQ(router_ports().size(), 2u);
    tick_past(255 * HZ);
    EXPECT_EQ(router_ports().size(), 1u) << "a learned router port expires after the querier interval";

    // Removing a permanent router port takes it off the list even without a port-down first.
    ASSERT_EQ(router_ports(), std::vector<int>{1});
    // Leaving the port on the list would leave the bridge pointing into a record that TearDown
    // frees.
    br_mcast_port_fini(ports[0]);
    EXPECT_EQ(router_ports(), std::vector<int>{});
    ASSERT_EQ(br_mcast_port_init(ports[0]), 0);  // the fixture's teardown finishes it again
}

// ---- limits, multicast-to-unicast, counters ----

TEST_F(McTest, ReachingTheGroupLimitSwitchesSnoopingOff)
{
    // The third group is the first that no longer fits.
    br->hash_max = 2;
    ASSERT_EQ(report_v2(ports[0], ip4(239, 1, 1, 1)), 0);
    ASSERT_EQ(report_v2(ports[0], ip4(239, 1, 1, 2)), 0);
    EXPECT_EQ(report_v2(ports[0], ip4(239, 1, 1, 3)), -E2BIG);
    EXPECT_FALSE(br_multicast_enabled(brdev));
    EXPECT_NE(group(ip4(239, 1, 1, 1)), nullptr) << "existing entries stay";
    EXPECT_EQ(report_v2(ports[0], ip4(239, 1, 1, 3)), 0) << "snooping off: frames are ignored";
    EXPECT_EQ(group(ip4(239, 1, 1, 3)), nullptr);
}

TEST_F(McTest, MulticastToUnicastKeepsOnePortGroupPerHost)
{
    // Without the flag both hosts share the port's one port group, so A's fast leave also ends B's
    // membership. With it the host's MAC is part of what tells port groups apart.
    for (bool to_unicast : {false, true}) {
        SCOPED_TRACE(to_unicast);
        // A group of its own for each pass keeps leftovers of the first out of the second.
        const u32 g = to_unicast ? ip4(239, 1, 1, 2) : ip4(239, 1, 1, 1);
        ports[0]->flags = BR_PORT_DEFAULT_FLAGS | BR_MULTICAST_FAST_LEAVE |
                          (to_unicast ? BR_MULTICAST_TO_UNICAST : 0);
        ASSERT_EQ(report_v2(ports[0], g, HOST_A), 0);
        ASSERT_EQ(report_v2(ports[0], g, HOST_B), 0);
        EXPECT_EQ(members(group(g)).size(), to_unicast ? 2u : 1u);
        ASSERT_EQ(leave_v2(ports[0], g, HOST_A), 0);
        EXPECT_EQ(members(group(g)).size(), to_unicast ? 1u : 0u) << "a fast leave removes only the leaving host's";
    }
}

TEST_F(McTest, CountersCountMessagesByVersionAndLeaveByteTotalsAtZero)
{
    ASSERT_EQ(report_v2(ports[0], ip4(239, 1, 1, 1)), 0);
    br_mc_counters sum;
    br_mcast_counters_sum(br, ports[0], &sum);
    EXPECT_EQ(sum.igmp_v2reports[BR_MCAST_DIR_RX], 0u) << "counting is off by default";

    // The first report stays uncounted, so the sums below start from zero.
    br_option_set(br, BROPT_MULTICAST_STATS_ENABLED, true);
    ASSERT_EQ(report_v2(ports[0], ip4(239, 1, 1, 1)), 0);
    // Code 0 makes this a version 1 query and code 100 the next one version 2; the two land in
    // different counters.
    ASSERT_EQ(query_v2(ports[0], ip4(10, 0, 0, 1), 0, 0), 0);
    ASSERT_EQ(query_v2(ports[0], ip4(10, 0, 0, 1), 0, 100), 0);
    ASSERT_EQ(input(ports[0], mld_frame(HOST_A, LL_SRC, G6, mld_msg(ICMPV6_MGM_REPORT, 0, G6))), 0);
    bytes bad = igmp_msg(IGMPV2_MEMBERSHIP_REPORT, 0, ip4(239, 1, 1, 1));
    // One flipped checksum bit. The frame must add to the parse errors and not to the reports,
    // which stay at 1.
    bad[2] ^= 1;
    EXPECT_EQ(input(ports[0], ipv4_frame(HOST_A, ip4(10, 0, 0, 9), ip4(239, 1, 1, 1), IPPROTO_IGMP, bad)), -EINVAL);
    // Written straight into this CPU's slot, to have a nonzero total that the sum must leave out.
    this_cpu_ptr(ports[0]->mcast_stats)->mcast_bytes[0] = 1234;
    br_mcast_counters_sum(br, ports[0], &sum);
    EXPECT_EQ(sum.igmp_v2reports[BR_MCAST_DIR_RX], 1u);
    EXPECT_EQ(sum.igmp_v1queries[BR_MCAST_DIR_RX], 1u);
    EXPECT_EQ(sum.igmp_v2queries[BR_MCAST_DIR_RX], 1u);
    EXPECT_EQ(sum.mld_v1reports[BR_MCAST_DIR_RX], 1u);
    EXPECT_EQ(sum.igmp_parse_errors, 1u);
    EXPECT_EQ(sum.mcast_bytes[0], 0u) << "byte and packet totals are not summed";
    br_mcast_counters_sum(br, ports[1], &sum);
    EXPECT_EQ(sum.igmp_v2reports[BR_MCAST_DIR_RX], 0u) << "each port counts its own";
}

// ---- the database over netlink ----

struct MdbTest : McTest {
    // Optional so that the sockets can be opened after the bridge exists and closed before it
    // goes, instead of living as long as the test object.
    std::optional<route_socket> requests, listener;

    void SetUp() override
    {
        McTest::SetUp();
        requests.emplace();
        // Opened once the ports are in place, so it hears only what the test itself causes.
        listener.emplace(MDB_GROUP_BIT);
    }
    void TearDown() override
    {
        // The sockets are closed before the base class takes the bridge and its ports apart.
        requests.reset();
        listener.reset();
        McTest::TearDown();
    }

    std::vector<u8> entry_request(u16 type, int bridge_index, const br_mdb_record& e, size_t len = sizeof(br_mdb_record))
    {
        br_mdb_msg_hdr h{};
        h.family = RTNL_FAMILY_BRIDGE;
        h.ifindex = u32(bridge_index);
        // Asking for an acknowledgement makes success answer too, which lets ack_of() return 0 or
        // the error. A `len` below the record's size yields the truncated attribute of the "short
        // record" case.
        request r(type, NLM_F_ACK, &h, sizeof(h));
        r.attr(BR_MDB_ATTR_REQ_ENTRY, &e, len);
        return r.done();
    }
    static br_mdb_record rec4(int ifindex, u32 g, u8 state = 0, u16 vid = 0)
    {
        // Zeroed as a whole, because one test compares a notification with the request byte by
        // byte.
        br_mdb_record e{};
        e.ifindex = u32(ifindex);
        e.state = state;
        e.vid = vid;
        memcpy(e.addr, &g, 4);
        e.proto = cpu_to_be16(ETH_TYPE_IPV4);
        return e;
    }
    int add(const br_mdb_record& e) { return requests->ack_of(entry_request(RTM_MDB_NEW, brdev->ifindex, e)); }
    int del(const br_mdb_record& e) { return requests->ack_of(entry_request(RTM_MDB_DEL, brdev->ifindex, e)); }
};

TEST_F(MdbTest, RequestsAreCheckedWithTheirMessages)
{
    const br_mdb_record good = rec4(ports[0]->dev->ifindex, ip4(239, 1, 1, 1));
    // ff02::1 is a real multicast address, so this case shows that all nodes is refused by itself
    // and not as a non-multicast address.
    br_mdb_record bad_v6 = good;
    bad_v6.proto = cpu_to_be16(ETH_TYPE_IPV6);
    memcpy(bad_v6.addr, &ALL_NODES, 16);
    br_mdb_record bad_proto = good;
    bad_proto.proto = cpu_to_be16(0x0806);
    struct {
        const char* name;
        std::vector<u8> msg;
        int err;
        const char* message;
    } cases[] = {
        {"index 0", entry_request(RTM_MDB_NEW, 0, good), -EINVAL, "with invalid ifindex"},
        {"unknown index", entry_request(RTM_MDB_NEW, 999, good), -ENODEV, "with unknown ifindex"},
        {"not a bridge", entry_request(RTM_MDB_NEW, ports[0]->dev->ifindex, good), -EOPNOTSUPP, "with non-bridge"},
        {"short record", entry_request(RTM_MDB_NEW, brdev->ifindex, good, 24), -EINVAL, "with invalid attr"},
        {"link-local group", entry_request(RTM_MDB_NEW, brdev->ifindex, rec4(ports[0]->dev->ifindex, ip4(224, 0, 0, 5))),
         -EINVAL, "with invalid entry"},
        {"not multicast", entry_request(RTM_MDB_NEW, brdev->ifindex, rec4(ports[0]->dev->ifindex, ip4(10, 1, 1, 1))),
         -EINVAL, "with invalid entry"},
        {"all nodes", entry_request(RTM_MDB_NEW, brdev->ifindex, bad_v6), -EINVAL, "with invalid entry"},
        {"other protocol", entry_request(RTM_MDB_NEW, brdev->ifindex, bad_proto), -EINVAL, "with invalid entry"},
        {"state 2", entry_request(RTM_MDB_NEW, brdev->ifindex, rec4(ports[0]->dev->ifindex, ip4(239, 1, 1, 1), 2)),
         -EINVAL, "with invalid entry"},
        {"VLAN 4095", entry_request(RTM_MDB_NEW, brdev->ifindex, rec4(ports[0]->dev->ifindex, ip4(239, 1, 1, 1), 0, 4095)),
         -EINVAL, "with invalid entry"},
        {"port of no bridge", entry_request(RTM_MDB_NEW, brdev->ifindex, rec4(1, ip4(239, 1, 1, 1))), -EINVAL, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied per case; several cases share the same text, and an earlier one would otherwise
        // satisfy the search.
        log.clear();
        EXPECT_EQ(requests->ack_of(c.msg), c.err);
        // A null message means that just the error code is checked.
        if (c.message)
            EXPECT_NE(log.find(std::string("PF_BRIDGE: br_mdb_parse() ") + c.message), std::string::npos) << log;
    }
    EXPECT_EQ(mdb_messages(*listener).size(), 0u);
    EXPECT_EQ(br->mdb_list.first, nullptr) << "refused requests leave the database as it was";
}

TEST_F(MdbTest, AddedEntriesNotifyAndRefuseDuplicates)
{
    const br_mdb_record e = rec4(ports[0]->dev->ifindex, ip4(239, 1, 1, 1));
    ASSERT_EQ(add(e), 0);
    // The refused duplicate is silent too: the listener below finds one notification for the two
    // requests.
    EXPECT_EQ(add(e), -EEXIST);
    auto m = mdb_messages(*listener);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].hdr.msg_type, RTM_MDB_NEW);
    EXPECT_EQ(m[0].payload[0], RTNL_FAMILY_BRIDGE);
    auto recs = records_of(m[0]);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(memcmp(&recs[0], &e, sizeof(e)), 0);
    EXPECT_EQ(members(group(ip4(239, 1, 1, 1))), std::vector<int>{1});

    EXPECT_EQ(add(rec4(brdev->ifindex, ip4(239, 1, 1, 1), BR_MDB_STATE_PERMANENT)), -EINVAL)
        << "the bridge's own membership is never permanent";
    ASSERT_EQ(add(rec4(brdev->ifindex, ip4(239, 1, 1, 1))), 0);
    EXPECT_TRUE(group(ip4(239, 1, 1, 1))->host_joined);
    EXPECT_EQ(add(rec4(brdev->ifindex, ip4(239, 1, 1, 1))), -EEXIST);

    // Deleting with the bridge's index ends only its own membership.
    ASSERT_EQ(del(rec4(brdev->ifindex, ip4(239, 1, 1, 1))), 0);
    // The entry itself has to survive, because port 1 is still a member; the pointer is used
    // without a check for that reason.
    EXPECT_FALSE(group(ip4(239, 1, 1, 1))->host_joined);
    EXPECT_EQ(members(group(ip4(239, 1, 1, 1))), std::vector<int>{1});
    ASSERT_EQ(del(e), 0);
    // The membership is gone already, so the second delete has nothing to remove and fails.
    EXPECT_EQ(del(e), -EINVAL);
    // Deleting the last member only empties the entry; freeing it is left to a timer that runs on
    // the next jiffy.
    tick(1);
    EXPECT_EQ(group(ip4(239, 1, 1, 1)), nullptr);
}

TEST_F(MdbTest, WithVlanFilteringVlanZeroMeansEveryVlanOfThePort)
{
    // The port's VLAN table: 1, 10 and 20, in ascending order as the VLAN code keeps it.
    br_vlan_table table{};
    list_init(&table.vlan_list);
    br_vlan_entry vlans[3]{};
    const u16 vids[3] = {1, 10, 20};
    for (int i = 0; i < 3; i++) {
        vlans[i].vid = vids[i];
        list_push_back(&vlans[i].vlist, &table.vlan_list);
    }
    // The table lives on this test's stack, so the pointer is cleared again at the end of the
    // body, before TearDown works on the port.
    ports[0]->vlgrp = &table;
    br_option_set(br, BROPT_VLAN_FILTERING, true);
    const u32 g = ip4(239, 1, 1, 1);

    ASSERT_EQ(add(rec4(ports[0]->dev->ifindex, ip4(239, 1, 1, 5))), 0);
    // A request for VLAN 0 is spread over the port's VLANs and creates one entry each under 1, 10
    // and 20.
    EXPECT_NE(group(ip4(239, 1, 1, 5), 1), nullptr);
    EXPECT_NE(group(ip4(239, 1, 1, 5), 20), nullptr);
    EXPECT_EQ(mdb_messages(*listener).size(), 3u) << "one notification per VLAN";

    // A failure on VLAN 10 stops the add there; VLAN 1's entry stays.
    ASSERT_EQ(add(rec4(ports[0]->dev->ifindex, g, 0, 10)), 0);
    (void)mdb_messages(*listener);
    // In list order VLAN 1 is added, 10 already has the entry and fails, and 20 is not tried. What
    // was added before the failure is not undone, and its notification has gone out.
    EXPECT_EQ(add(rec4(ports[0]->dev->ifindex, g)), -EEXIST);
    EXPECT_EQ(members(group(g, 1)), std::vector<int>{1});
    EXPECT_EQ(group(g, 20), nullptr);
    auto m = mdb_messages(*listener);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(records_of(m[0])[0].vid, 1);

    // Deletes go on past a failure: VLANs 1 and 10 go, 20 had none.
    EXPECT_EQ(del(rec4(ports[0]->dev->ifindex, g)), -EINVAL) << "the last VLAN's result";
    EXPECT_EQ(members(group(g, 1)), std::vector<int>{});
    EXPECT_EQ(members(group(g, 10)), std::vector<int>{});
    ports[0]->vlgrp = nullptr;
    br_option_set(br, BROPT_VLAN_FILTERING, false);
}

TEST_F(MdbTest, PermanentEntriesOutliveTimersAndPortDownButNotPortRemoval)
{
    ASSERT_EQ(add(rec4(ports[0]->dev->ifindex, ip4(239, 1, 1, 1), BR_MDB_STATE_PERMANENT)), 0);
    ASSERT_EQ(add(rec4(ports[0]->dev->ifindex, ip4(239, 1, 1, 2))), 0);
    // Both entries were added at the same time, so the permanent one has outlived the interval
    // that ended the other.
    tick_past(260 * HZ);
    EXPECT_EQ(members(group(ip4(239, 1, 1, 1))), std::vector<int>{1});
    EXPECT_EQ(members(group(ip4(239, 1, 1, 2))), std::vector<int>{}) << "temporary entries expire";
    ASSERT_EQ(add(rec4(ports[0]->dev->ifindex, ip4(239, 1, 1, 3))), 0);
    // Port down clears the temporary memberships and keeps the permanent ones; removing the port
    // further down clears those as well.
    br_mcast_port_down(ports[0]);
    EXPECT_EQ(members(group(ip4(239, 1, 1, 1))), std::vector<int>{1});
    EXPECT_EQ(members(group(ip4(239, 1, 1, 3))), std::vector<int>{});
    br_mcast_port_fini(ports[0]);
    EXPECT_EQ(members(group(ip4(239, 1, 1, 1))), std::vector<int>{});
    ASSERT_EQ(br_mcast_port_init(ports[0]), 0);  // the fixture's teardown finishes it again
}

TEST_F(MdbTest, DumpsListGroupsAndRouterPortsAndRouterPortsWithoutSnooping)
{
    ASSERT_EQ(add(rec4(ports[0]->dev->ifindex, ip4(239, 1, 1, 1), BR_MDB_STATE_PERMANENT)), 0);
    ASSERT_EQ(add(rec4(ports[1]->dev->ifindex, ip4(239, 1, 1, 1))), 0);
    ASSERT_EQ(add(rec4(brdev->ifindex, ip4(239, 1, 1, 2))), 0);
    ASSERT_EQ(br_mcast_port_router_set(ports[2], BR_MC_ROUTER_PERM), 0);
    auto dump = [&](bool strict) {
        // A socket of its own for each dump, so no earlier reply can be mistaken for part of it.
        route_socket d;
        if (strict)
            d.option(NLO_STRICT_GETS, 1);
        br_mdb_msg_hdr h{};
        h.family = RTNL_FAMILY_BRIDGE;
        request r(RTM_MDB_GET, NLM_F_DUMP, &h, sizeof(h));
        EXPECT_GE(d.send(r.done()), 0);
        return mdb_messages(d);
    };
    auto m = dump(false);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].payload[0], 0) << "dump replies carry family 0";
    auto recs = records_of(m[0]);
    ASSERT_EQ(recs.size(), 3u);
    int permanent = 0, bridge_own = 0;
    for (auto& r : recs) {
        permanent += r.state == BR_MDB_STATE_PERMANENT;
        bridge_own += int(r.ifindex) == brdev->ifindex;
    }
    EXPECT_EQ(permanent, 1);
    EXPECT_EQ(bridge_own, 1);
    auto top = reply::attrs_in(m[0].payload.data() + 8, m[0].payload.size() - 8);
    ASSERT_TRUE(top.count(BR_MDB_ATTR_ROUTERS));
    const bytes& routers = top[BR_MDB_ATTR_ROUTERS];
    ASSERT_GE(routers.size(), 8u);
    u32 ifindex;
    memcpy(&ifindex, &routers[4], 4);
    EXPECT_EQ(int(ifindex), ports[2]->dev->ifindex);

    // Switching snooping off hides the groups from the dump but does not delete them: the added
    // entries are counted again after it is switched back on.
    ASSERT_EQ(br_mcast_snooping_set(br, 0), 0);
    m = dump(false);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(records_of(m[0]).size(), 0u);
    top = reply::attrs_in(m[0].payload.data() + 8, m[0].payload.size() - 8);
    EXPECT_TRUE(top.count(BR_MDB_ATTR_ROUTERS));

    // A database larger than one message goes out over several, every entry once.
    ASSERT_EQ(br_mcast_snooping_set(br, 1), 0);
    for (int i = 0; i < 400; i++)
        ASSERT_EQ(report_v2(ports[i % 3], ip4(239, 2, u8(i >> 8), u8(i))), 0);
    m = dump(false);
    EXPECT_GT(m.size(), 1u);
    // Keyed by address in wire order. An entry lost where one message ends would be missing here,
    // and one sent again in the next message would count twice.
    std::map<u32, int> seen;
    for (auto& msg : m)
        for (auto& r : records_of(msg)) {
            u32 a;
            memcpy(&a, r.addr, 4);
            seen[a]++;
        }
    EXPECT_EQ(seen.size(), 402u) << "400 learned, 239.1.1.1 and 239.1.1.2 added";
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](auto& kv) { return kv.second == (kv.first == ip4(239, 1, 1, 1) ? 2 : 1); }));

    // Strict dump requests: a header index is refused with its text.
    route_socket d;
    d.option(NLO_STRICT_GETS, 1);
    // The refusal text travels as an extended acknowledgement, which a socket has to ask for.
    d.option(NLO_EXTENDED_ACKS, 1);
    br_mdb_msg_hdr h{};
    h.family = RTNL_FAMILY_BRIDGE;
    h.ifindex = u32(brdev->ifindex);
    request r(RTM_MDB_GET, NLM_F_DUMP, &h, sizeof(h));
    std::string text;
    EXPECT_EQ(d.ack_of(r.done(), &text), -EINVAL);
    EXPECT_EQ(text, "bridge: Filtering by device index is not supported for mdb dump request");
}

TEST_F(MdbTest, RouterPortsThatSpillOverAMessageAreListedOnce)
{
    ASSERT_EQ(br_mcast_port_router_set(ports[1], BR_MC_ROUTER_PERM), 0);
    ASSERT_EQ(br_mcast_port_router_set(ports[2], BR_MC_ROUTER_PERM), 0);
    // Each router port exactly once, also when the list is broken off in one message and continued
    // in the next.
    const std::map<u32, int> both = {{u32(ports[1]->dev->ifindex), 1}, {u32(ports[2]->dev->ifindex), 1}};
    // One more group each round, to past a message's room: at some count the groups leave
    // room for the first router port and not the second.
    for (int n = 1; n <= 120; n++) {
        // The clock stands still during the loop, so earlier groups don't expire and round n has
        // exactly n of them.
        ASSERT_EQ(report_v2(ports[0], ip4(239, 4, 0, u8(n))), 0);
        route_socket d;
        br_mdb_msg_hdr h{};
        h.family = RTNL_FAMILY_BRIDGE;
        request r(RTM_MDB_GET, NLM_F_DUMP, &h, sizeof(h));
        ASSERT_GE(d.send(r.done()), 0);
        std::map<u32, int> routers;
        int groups = 0;
        for (auto& msg : mdb_messages(d)) {
            for (auto& e : records_of(msg))
                groups += e.addr[0] == 239 && e.addr[1] == 4;
            for (u32 i : routers_of(msg))
                routers[i]++;
        }
        // Continuing for the router ports must not send the groups again, so their number is
        // checked along with the ports.
        EXPECT_EQ(groups, n);
        EXPECT_EQ(routers, both) << "with " << n << " groups";
    }
}

}  // namespace varnu::brmctest
