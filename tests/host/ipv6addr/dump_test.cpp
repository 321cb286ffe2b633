// Address and link dumps of family 10 through a ROUTE socket, over hand-made IPv6 records on a
// simeth device: every address in list order across parts, the device filter and its flag,
// the strict checks, and the link dump of the devices that have a record.
#include "addrconf_fixture.h"

#include <net/ip6_fib.h>
#include <net/ipv6.h>
#include <net/mld.h>
#include <uapi/varnu/if_addr.h>
#include <uapi/varnu/if_link.h>
#include <uapi/varnu/ipv6.h>
#include <uapi/varnu/in6.h>
#include <varnu/inet_utils.h>
#include <varnu/jiffies.h>
#include <varnu/slab.h>

#include <string>
#include <vector>

namespace varnu::v6addrtest {

using rtnltest::reply;
using rtnltest::request;
using rtnltest::route_socket;

namespace {

class AddrDump : public AddrconfTest {
protected:
    net_device* dev = nullptr;
    inet6_dev* idev = nullptr;
    std::vector<inet6_ifaddr*> made;
    std::vector<void*> memberships;  // groups, anycast records and their routes

    void SetUp() override
    {
        AddrconfTest::SetUp();
        route_socket s;
        new_simeth(s, "dmp0");
        dev = dev_named("dmp0");
        ASSERT_NE(dev, nullptr);
        idev = static_cast<inet6_dev*>(kzalloc(sizeof(inet6_dev), GFP_KERNEL));
        idev->net_dev = dev;
        list_init(&idev->addresses);
        spin_lock_init(&idev->lock);
        spin_lock_init(&idev->mc_lock);
        rtnl_lock();
        dev->ip6_state = idev;
        rtnl_unlock();
    }
    void TearDown() override
    {
        rtnl_lock();
        dev->ip6_state = nullptr;
        rtnl_unlock();
        idev->mc_list = nullptr;
        idev->anycast_list = nullptr;
        for (void* p : memberships)
            kfree(p);
        for (inet6_ifaddr* ifa : made)
            kfree(ifa);
        kfree(idev);
        delete_links();
        AddrconfTest::TearDown();
    }
    void add(const char* text, unsigned plen)
    {
        auto* ifa = static_cast<inet6_ifaddr*>(kzalloc(sizeof(inet6_ifaddr), GFP_KERNEL));
        EXPECT_EQ(in6_pton(text, -1, ifa->addr.s6_addr, -1, nullptr), 1);
        ifa->prefix_length = plen;
        ifa->flags = IFA6_F_PERMANENT;
        ifa->valid_lifetime = ifa->preferred_lifetime = INFINITY_LIFE_TIME;
        ifa->owner = idev;
        spin_lock_init(&ifa->lock);
        list_push_back(&ifa->dev_link, &idev->addresses);
        made.push_back(ifa);
    }
    // A group joined at `created`, last changed at `updated`: newest first, as joins list them.
    void join(const char* text, unsigned long created, unsigned long updated)
    {
        auto* g = static_cast<ipv6_mc_group*>(kzalloc(sizeof(ipv6_mc_group), GFP_KERNEL));
        g->address = a6(text);
        g->idev = idev;
        g->created = created;
        g->updated = updated;
        g->next = idev->mc_list;
        idev->mc_list = g;
        memberships.push_back(g);
    }
    // An anycast record, its route on `route_dev` (null: without a route).
    void anycast(const char* text, net_device* route_dev)
    {
        auto* a = static_cast<ipv6_ac_record*>(kzalloc(sizeof(ipv6_ac_record), GFP_KERNEL));
        a->address = a6(text);
        a->created = a->updated = jiffies;
        if (route_dev) {
            a->route = static_cast<fib6_info*>(kzalloc(sizeof(fib6_info) + sizeof(fib6_nexthop), GFP_KERNEL));
            a->route->fib6_nh[0].nh_common.dev = route_dev;
            memberships.push_back(a->route);
        }
        a->next = idev->anycast_list;
        idev->anycast_list = a;
        memberships.push_back(a);
    }
    static std::vector<u8> address_dump(const inet_addr_msg& hdr, u16 type = RTM_GETADDR)
    {
        return request(type, NLM_F_DUMP, &hdr, sizeof(hdr)).done();
    }
    static inet_addr_msg family10()
    {
        inet_addr_msg m{};
        m.family = 10;
        return m;
    }
    // "index/prefix-length last-byte" of every address message of our device.
    std::vector<std::string> shown(const std::vector<reply>& got, u16* flags = nullptr) const
    {
        std::vector<std::string> out;
        for (const reply& r : got) {
            if (r.hdr.msg_type != RTM_NEWADDR)
                continue;
            inet_addr_msg h;
            memcpy(&h, r.payload.data(), sizeof(h));
            if (int(h.index) != dev->ifindex)
                continue;
            auto a = reply::attrs_in(r.payload.data() + sizeof(h), r.payload.size() - sizeof(h));
            out.push_back(std::to_string(h.prefix_length) + " " + std::to_string(a.at(IFA_ADDRESS)[15]));
            if (flags)
                *flags = r.hdr.msg_flags;
        }
        return out;
    }
};

TEST_F(AddrDump, EveryAddressInListOrderAcrossParts)
{
    // About 40 messages fill one part: the dump resumes within the device twice.
    for (int i = 1; i <= 120; i++) {
        char text[32];
        std::snprintf(text, sizeof(text), "2001:db8::%x", i);
        add(text, 64);
    }
    route_socket s;
    EXPECT_GE(s.send(address_dump(family10())), 0);
    std::vector<size_t> parts;
    const std::vector<std::string> got = shown(s.drain(1 << 17, &parts));
    ASSERT_EQ(got.size(), 120u);
    for (int i = 0; i < 120; i++)
        EXPECT_EQ(got[i], "64 " + std::to_string(i + 1));
    EXPECT_GE(parts.size(), 3u);
}

TEST_F(AddrDump, StrictChecksAndTheDeviceFilter)
{
    add("2001:db8::1", 64);
    add("fe80::2", 64);
    route_socket s;
    s.option(NLO_EXTENDED_ACKS, 1);
    s.option(NLO_STRICT_GETS, 1);

    inet_addr_msg m = family10();
    m.index = u32(dev->ifindex);
    EXPECT_GE(s.send(address_dump(m)), 0);
    u16 flags = 0;
    EXPECT_EQ(shown(s.drain(), &flags), (std::vector<std::string>{"64 1", "64 2"}));
    EXPECT_TRUE(flags & NLM_F_FILTERED);

    const struct {
        const char* name;
        inet_addr_msg hdr;
        const char* text;
        int err;
    } cases[] = {
        {"prefix length", {10, 64, 0, 0, 0}, "ipv6: Invalid values in header for address dump request", -EINVAL},
        {"scope", {10, 0, 0, 253, 0}, "ipv6: Invalid values in header for address dump request", -EINVAL},
        {"no such device", {10, 0, 0, 0, 999}, "", -ENODEV},
    };
    for (const auto& c : cases) {
        std::string text;
        EXPECT_EQ(s.ack_of(address_dump(c.hdr), &text), c.err) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
    }
    std::string text;
    EXPECT_EQ(s.ack_of(request(RTM_GETADDR, NLM_F_DUMP, &m, sizeof(m)).word(IFA_METRIC, 1).done(), &text), -EINVAL);
    EXPECT_EQ(text, "ipv6: Unsupported attribute in dump request");
}

TEST_F(AddrDump, LinkDumpListsTheDevicesWithARecord)
{
    idev->conf.mtu = 1500;
    route_socket s;
    rtnl_link_header h{};
    h.family = 10;
    EXPECT_GE(s.send(request(RTM_GETLINK, NLM_F_DUMP, &h, sizeof(h)).done()), 0);
    std::vector<int> indexes;
    for (const reply& r : s.drain()) {
        if (r.hdr.msg_type != RTM_NEWLINK)
            continue;
        rtnl_link_header got;
        memcpy(&got, r.payload.data(), sizeof(got));
        EXPECT_EQ(got.family, 10);
        EXPECT_LE(r.hdr.msg_len, ADDRCONF_LINK_MSG_SIZE);
        auto a = reply::attrs_in(r.payload.data() + sizeof(got), r.payload.size() - sizeof(got));
        EXPECT_EQ(reply::text(a.at(LINK_ATTR_NAME)), "dmp0");
        ASSERT_TRUE(a.count(LINK_ATTR_PROTOCOL_INFO));
        auto block = reply::attrs_in(a.at(LINK_ATTR_PROTOCOL_INFO).data(), a.at(LINK_ATTR_PROTOCOL_INFO).size());
        EXPECT_TRUE(block.count(IPV6_LINK_ATTR_CONF));
        EXPECT_TRUE(block.count(IPV6_LINK_ATTR_STATS));
        indexes.push_back(got.index);
    }
    EXPECT_EQ(indexes, std::vector<int>{dev->ifindex}) << "only the device with a record";

    s.option(NLO_EXTENDED_ACKS, 1);
    s.option(NLO_STRICT_GETS, 1);
    h.index = 3;
    std::string text;
    EXPECT_EQ(s.ack_of(request(RTM_GETLINK, NLM_F_DUMP, &h, sizeof(h)).done(), &text), -EINVAL);
    EXPECT_EQ(text, "ipv6: Invalid values in header for dump request");
}

}  // namespace

}  // namespace varnu::v6addrtest

namespace varnu::v6addrtest {

namespace {

// The walk that decides a deleted permanent address's prefix route, over the device's list.
TEST_F(AddrDump, PrefixRouteFateOverTheDeviceList)
{
    add("2001:db8:1::1", 64);  // permanent: the one deleted
    inet6_ifaddr* deleted = made.back();
    add("2001:db8:2::1", 64);  // another prefix: never weighs in
    made.back()->flags = 0;
    made.back()->valid_lifetime = 10;
    unsigned long expiry;
    EXPECT_EQ(addrconf_prefix_route_cleanup_action(deleted, &expiry), prefix_route_fate::remove);

    add("2001:db8:1::2", 64);  // advertised, finite
    inet6_ifaddr* slaac = made.back();
    slaac->flags = 0;
    slaac->valid_lifetime = 600;
    slaac->updated = jiffies;
    EXPECT_EQ(addrconf_prefix_route_cleanup_action(deleted, &expiry), prefix_route_fate::set_expiry);
    EXPECT_EQ(expiry, slaac->updated + 600ul * HZ);

    // An advertised address that never expires keeps the route as it is.
    slaac->valid_lifetime = INFINITY_LIFE_TIME;
    EXPECT_EQ(addrconf_prefix_route_cleanup_action(deleted, &expiry), prefix_route_fate::keep);

    slaac->valid_lifetime = 600;
    add("2001:db8:1::3", 64);  // a second permanent one
    EXPECT_EQ(addrconf_prefix_route_cleanup_action(deleted, &expiry), prefix_route_fate::keep);
}

// What a membership dump says of one record.
struct membership {
    u16 type;
    inet_addr_msg hdr;
    std::vector<u8> address;
    inet_addr_cacheinfo ci;
};

std::vector<membership> memberships_of(const std::vector<reply>& got, int attr)
{
    std::vector<membership> out;
    for (const reply& r : got) {
        if (r.hdr.msg_type == NLMSG_DONE || r.hdr.msg_type == NLMSG_ERROR)
            continue;
        membership m{};
        m.type = r.hdr.msg_type;
        memcpy(&m.hdr, r.payload.data(), sizeof(m.hdr));
        auto a = reply::attrs_in(r.payload.data() + sizeof(m.hdr), r.payload.size() - sizeof(m.hdr));
        EXPECT_EQ(a.size(), 2u) << "the address and the cache information";
        if (a.count(attr))
            m.address = a.at(attr);
        if (a.count(IFA_CACHEINFO) && a.at(IFA_CACHEINFO).size() == sizeof(m.ci))
            memcpy(&m.ci, a.at(IFA_CACHEINFO).data(), sizeof(m.ci));
        out.push_back(m);
    }
    return out;
}

std::vector<u8> bytes(const in6_addr& a) { return std::vector<u8>(a.s6_addr, a.s6_addr + 16); }

TEST_F(AddrDump, MulticastGroupsAsType58)
{
    join("ff02::1", 100, 150);
    join("ff05::fb", 200, 250);  // site scope
    route_socket s;
    EXPECT_GE(s.send(address_dump(family10(), RTM_GETMULTICAST)), 0);
    const std::vector<membership> got = memberships_of(s.drain(), IFA_MULTICAST);
    ASSERT_EQ(got.size(), 2u);
    const char* want[] = {"ff05::fb", "ff02::1"};
    const unsigned long stamps[][2] = {{200, 250}, {100, 150}};
    for (size_t i = 0; i < 2; i++) {
        const membership& m = got[i];
        EXPECT_EQ(m.type, RTM_GETMULTICAST);
        EXPECT_EQ(m.hdr.family, 10);
        EXPECT_EQ(m.hdr.prefix_length, 128);
        EXPECT_EQ(m.hdr.flags, IFA6_F_PERMANENT);
        EXPECT_EQ(m.hdr.scope, i == 0 ? 200 : 0) << want[i];
        EXPECT_EQ(int(m.hdr.index), dev->ifindex);
        EXPECT_EQ(m.address, bytes(a6(want[i])));
        EXPECT_EQ(m.ci.valid, INFINITY_LIFE_TIME);
        EXPECT_EQ(m.ci.preferred, INFINITY_LIFE_TIME);
        EXPECT_EQ(m.ci.created, rtnl_cacheinfo_stamp(stamps[i][0]));
        EXPECT_EQ(m.ci.updated, rtnl_cacheinfo_stamp(stamps[i][1]));
    }
}

TEST_F(AddrDump, MulticastDumpResumesAcrossParts)
{
    for (int i = 1; i <= 150; i++) {
        char text[32];
        std::snprintf(text, sizeof(text), "ff0e::%x", i);
        join(text, 0, 0);
    }
    route_socket s;
    EXPECT_GE(s.send(address_dump(family10(), RTM_GETMULTICAST)), 0);
    std::vector<size_t> parts;
    const std::vector<membership> got = memberships_of(s.drain(1 << 17, &parts), IFA_MULTICAST);
    ASSERT_EQ(got.size(), 150u);
    for (int i = 0; i < 150; i++)
        EXPECT_EQ(got[i].address[15], u8(150 - i)) << "each group once, in list order";
    EXPECT_GE(parts.size(), 3u);
}

TEST_F(AddrDump, AnycastRecordsAsType62WithTheRoutesDevice)
{
    anycast("2001:db8::", nullptr);
    anycast("2001:db8:1::", dev);
    route_socket s;
    s.option(NLO_STRICT_GETS, 1);
    inet_addr_msg m = family10();
    m.index = u32(dev->ifindex);
    EXPECT_GE(s.send(address_dump(m, RTM_GETANYCAST)), 0);
    std::vector<reply> replies = s.drain();
    const std::vector<membership> got = memberships_of(replies, IFA_ANYCAST);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].type, RTM_GETANYCAST);
    EXPECT_EQ(got[0].address, bytes(a6("2001:db8:1::")));
    EXPECT_EQ(int(got[0].hdr.index), dev->ifindex);
    EXPECT_EQ(got[1].address, bytes(a6("2001:db8::")));
    EXPECT_EQ(got[1].hdr.index, 1u) << "no route: index 1";
    EXPECT_EQ(got[1].hdr.prefix_length, 128);
    EXPECT_EQ(got[1].ci.valid, INFINITY_LIFE_TIME);
    for (const reply& r : replies)
        EXPECT_TRUE(r.hdr.msg_flags & NLM_F_FILTERED) << "the device filter marks every message";
    // Unicast addresses stay out of the membership dumps, and the other way round.
    add("2001:db8::5", 64);
    EXPECT_GE(s.send(address_dump(m, RTM_GETANYCAST)), 0);
    EXPECT_EQ(memberships_of(s.drain(), IFA_ANYCAST).size(), 2u);
    EXPECT_GE(s.send(address_dump(m)), 0);
    EXPECT_EQ(shown(s.drain()), std::vector<std::string>{"64 5"});
}

// The generation mode through a link request reaches the device's record.
TEST_F(AddrDump, LinkRequestSetsTheGenerationMode)
{
    route_socket s;
    rtnl_link_header h{};
    h.index = dev->ifindex;
    const std::vector<u8> req = request::link(RTM_SETLINK_REQ, NLM_F_ACK, h)
                                    .open(LINK_ATTR_FAMILY_DATA)
                                    .open(10)
                                    .byte(IPV6_LINK_ATTR_ADDR_GEN_MODE, IPV6_ADDR_GEN_MODE_RANDOM)
                                    .close()
                                    .close()
                                    .done();
    EXPECT_EQ(s.ack_of(req), 0);
    EXPECT_EQ(idev->conf.addr_gen_mode, IPV6_ADDR_GEN_MODE_RANDOM);
}

// A state change goes to the IPv6 address group and moves the dump generation on.
TEST_F(AddrDump, AnnouncementReachesTheAddressGroup)
{
    add("2001:db8::7", 64);
    route_socket listener(1u << (RTGROUP_IPV6_ADDRESS - 1));
    const int before = atomic_read(&init_net.ipv6.dev_addr_genid);
    rtnl_lock();
    inet6_ifaddr_announce(0, made.back());
    rtnl_unlock();
    EXPECT_EQ(atomic_read(&init_net.ipv6.dev_addr_genid), before + 1);
    const std::vector<std::string> got = shown(listener.drain());
    EXPECT_EQ(got, std::vector<std::string>{"64 7"});
}

}  // namespace

}  // namespace varnu::v6addrtest
