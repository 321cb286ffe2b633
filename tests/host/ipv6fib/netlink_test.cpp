// Route netlink of family 10: requests parsed into configurations and their refusals, the
// stored entry a request leaves (metric, expiry, reject routes), multipath groups added and
// deleted as one, the strict get checks, and dumps.
#include "fib6_fixture.h"

#include <net/ip6_output.h>

#include <set>

namespace varnu::fib6test {
namespace {

// The tests build route requests, send them over the fixture's netlink socket, and compare the
// acknowledged error and its text with what the table then holds, read directly through
// entries_at(). CREATE_NEW makes a request fail if the route already exists, so leftovers cannot
// pass for a new route. The multipath test also listens on a second socket for notifications, the
// loopback test follows the stored route into an output lookup, and the dump test checks the
// returned messages instead of the table.
constexpr u16 CREATE_NEW = NLM_F_CREATE | NLM_F_EXCL;

struct nexthop_spec {
    int ifindex;
    const char* gw;  // null: none
    // One less than the weight: 2 here is stored as a weight of 3.
    u8 hops = 0;
};

// An RTA_MULTIPATH attribute of the given nexthops.
void put_multipath(request& r, std::initializer_list<nexthop_spec> hops)
{
    std::vector<u8> body;
    for (const nexthop_spec& h : hops) {
        rt_nexthop_header nh{};
        // The length covers the nexthop header and its nested attributes, since the parser steps
        // to the next nexthop by it. A gateway adds 20 bytes, 4 of attribute header and 16 of
        // address, which is already a multiple of 4 and needs no padding.
        nh.len = u16(sizeof(nh) + (h.gw ? 20 : 0));
        nh.hops = h.hops;
        nh.ifindex = h.ifindex;
        const u8* p = reinterpret_cast<const u8*>(&nh);
        body.insert(body.end(), p, p + sizeof(nh));
        if (h.gw) {
            nla_header a{20, RTA_GATEWAY};
            in6_addr g = a6(h.gw);
            body.insert(body.end(), reinterpret_cast<u8*>(&a), reinterpret_cast<u8*>(&a) + 4);
            body.insert(body.end(), g.s6_addr, g.s6_addr + 16);
        }
    }
    r.attr(RTA_MULTIPATH, body.data(), body.size());
}

TEST_F(Fib6Test, NewRouteIsStoredWithTheDefaultMetricAndDeletedOnce)
{
    net_device* dev = up_device("v6f0");
    in6_addr d = a6("2001:db8:5::");
    request r = route_request(RTM_NEWROUTE, CREATE_NEW, 64);
    r.attr(RTA_DST, &d, 16).word(RTA_OIF, u32(dev->ifindex));
    std::string text;
    ASSERT_EQ(sock->ack_of(r.done(), &text), 0) << text;
    auto at = entries_at("2001:db8:5::", 64);
    ASSERT_EQ(at.size(), 1u);
    EXPECT_EQ(at[0]->fib6_metric, 1024u) << "metric 0 becomes 1024";
    EXPECT_EQ(at[0]->fib6_protocol, RTPROT_BOOT);
    EXPECT_EQ(at[0]->fib6_nh[0].nh_common.dev, dev);

    // Only the prefix is given, with no device or metric, so the request matches the entry
    // whatever those are. Sent again below, it finds nothing and gets -ESRCH.
    request del = route_request(RTM_DELROUTE, 0, 64);
    del.attr(RTA_DST, &d, 16);
    EXPECT_EQ(sock->ack_of(del.done()), 0);
    EXPECT_TRUE(entries_at("2001:db8:5::", 64).empty());
    EXPECT_EQ(sock->ack_of(del.done()), -ESRCH);
}

TEST_F(Fib6Test, RequestsRefusedWithTheirMessages)
{
    net_device* dev = up_device("v6f0");
    in6_addr d = a6("2001:db8::"), gw = a6("fe80::1");
    struct refusal {
        const char* name;
        std::vector<u8> msg;
        int err;
        const char* text;
    };
    // Each request is meant to have a single flaw, so that the message shows which check refused
    // it. They are all built first and sent in the loop below.
    std::vector<refusal> cases;
    {
        request r = route_request(RTM_NEWROUTE, CREATE_NEW, 64);
        r.attr(RTA_DST, &d, 16).attr(RTA_GATEWAY, &gw, 16);
        cases.push_back({"gateway without device", r.done(), -EINVAL, "Egress device not specified"});
    }
    {
        // One more than the 128 bits of an IPv6 address.
        request r = route_request(RTM_NEWROUTE, CREATE_NEW, 129);
        cases.push_back({"prefix length", r.done(), -EINVAL, "Invalid prefix length"});
    }
    {
        request r = route_request(RTM_NEWROUTE, CREATE_NEW, 64);
        r.attr(RTA_DST, &d, 16);
        put_multipath(r, {{dev->ifindex, nullptr}});
        cases.push_back({"device-only multipath", r.done(), -EINVAL,
                         "Device only routes can not be added for IPv6 using the multipath API."});
    }
    {
        request r = route_request(RTM_NEWROUTE, CREATE_NEW, 64);
        r.attr(RTA_DST, &d, 16).word(RTA_NH_ID, 7).word(RTA_OIF, u32(dev->ifindex));
        cases.push_back({"nexthop id with a device", r.done(), -EINVAL,
                         "Nexthop specification and nexthop id are mutually exclusive"});
    }
    {
        request r = route_request(RTM_NEWROUTE, CREATE_NEW, 64);
        r.attr(RTA_DST, &d, 16).attr(RTA_VIA, &gw, 16);
        cases.push_back({"via", r.done(), -EINVAL, "IPv6 does not support RTA_VIA attribute"});
    }
    for (refusal& c : cases) {
        std::string text;
        EXPECT_EQ(sock->ack_of(c.msg, &text), c.err) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
    }
    EXPECT_TRUE(entries_at("2001:db8::", 64).empty()) << "nothing was stored";
}

TEST_F(Fib6Test, InfiniteExpiryLeavesTheRoutePermanentAndAFiniteOneExpires)
{
    net_device* dev = up_device("v6f0");
    in6_addr d1 = a6("2001:db8:1::"), d2 = a6("2001:db8:2::");
    request r1 = route_request(RTM_NEWROUTE, CREATE_NEW, 64);
    // All ones means an infinite lifetime, so the entry must not get RTF_EXPIRES.
    r1.attr(RTA_DST, &d1, 16).word(RTA_OIF, u32(dev->ifindex)).word(RTA_EXPIRES, 0xffffffffu);
    ASSERT_EQ(sock->ack_of(r1.done()), 0);
    request r2 = route_request(RTM_NEWROUTE, CREATE_NEW, 64);
    r2.attr(RTA_DST, &d2, 16).word(RTA_OIF, u32(dev->ifindex)).word(RTA_EXPIRES, 60);
    ASSERT_EQ(sock->ack_of(r2.done()), 0);
    fib6_info* inf = entries_at("2001:db8:1::", 64).at(0);
    fib6_info* fin = entries_at("2001:db8:2::", 64).at(0);
    EXPECT_FALSE(inf->fib6_flags & RTF_EXPIRES);
    ASSERT_TRUE(fin->fib6_flags & RTF_EXPIRES);
    // The 60 seconds of the request are stored as an absolute deadline in jiffies. The exact
    // comparison relies on jiffies not moving between the request and this line.
    EXPECT_EQ(fin->expires - jiffies, 60 * HZ);
}

TEST_F(Fib6Test, RouteThroughLoopbackIsStoredAsUnreachable)
{
    // dev_open has to run under the rtnl lock, which is released before the request is sent.
    rtnl_lock();
    net_device* lo = init_net.loopback_dev;
    if (!(lo->flags & IFACE_UP))
        EXPECT_EQ(dev_open(lo, nullptr), 0);
    rtnl_unlock();
    give_ipv6_record(lo);
    in6_addr d = a6("2001:db8:9::");
    request r = route_request(RTM_NEWROUTE, CREATE_NEW, 64);
    r.attr(RTA_DST, &d, 16).word(RTA_OIF, u32(lo->ifindex));
    std::string text;
    ASSERT_EQ(sock->ack_of(r.done(), &text), 0) << text;
    fib6_info* rt = entries_at("2001:db8:9::", 64).at(0);
    // The request did not ask for a reject route; the loopback device makes it one. The mask
    // leaves any other flags out of the comparison.
    EXPECT_EQ(rt->fib6_flags & (RTF_REJECT | RTF_NONEXTHOP), RTF_REJECT | RTF_NONEXTHOP);

    ipv6_flow fl6{};
    in6_addr target = a6("2001:db8:9::1");
    memcpy(fl6.daddr, &target, 16);
    // The lookup returns a referenced entry, which is why the test ends with dst_release.
    dst* got = ip6_route_output(&init_net, nullptr, &fl6);
    EXPECT_EQ(got->error, 0) << "a unicast route's type carries no error";
    EXPECT_NE(got->output_fn, ip6_output_packet) << "but packets are refused, not sent";
    EXPECT_NE(got->input_fn, ip6_forward_input);
    dst_release(got);
}

TEST_F(Fib6Test, MultipathGroupIsAddedAndDeletedAsOne)
{
    net_device* a = up_device("v6f0");
    net_device* b = up_device("v6f2");
    // Group numbers start at 1 and the mask has bit n - 1 for group n. The socket is opened before
    // the request so that it cannot miss the notification.
    route_socket listener(1u << (RTGROUP_IPV6_ROUTE - 1));
    in6_addr d = a6("2001:db8:7::");
    request r = route_request(RTM_NEWROUTE, CREATE_NEW, 64);
    r.attr(RTA_DST, &d, 16);
    put_multipath(r, {{a->ifindex, "fe80::1", 0}, {b->ifindex, "fe80::2", 2}});
    std::string text;
    ASSERT_EQ(sock->ack_of(r.done(), &text), 0) << text;
    auto at = entries_at("2001:db8:7::", 64);
    ASSERT_EQ(at.size(), 2u);
    // An entry counts its siblings without itself, so a group of two stores 1 in each.
    EXPECT_EQ(at[0]->fib6_nsiblings, 1u);
    EXPECT_EQ(at[1]->fib6_nh[0].nh_common.weight, 3);
    // Draining here also empties the queue, so the later drain sees only what the deletion sent.
    auto added = listener.drain();
    ASSERT_EQ(added.size(), 1u) << "one message for the group";

    request del = route_request(RTM_DELROUTE, 0, 64);
    del.attr(RTA_DST, &d, 16);
    EXPECT_EQ(sock->ack_of(del.done()), 0);
    EXPECT_TRUE(entries_at("2001:db8:7::", 64).empty()) << "without a gateway the whole group goes";
    auto gone = listener.drain();
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].hdr.msg_type, RTM_DELROUTE);
}

TEST_F(Fib6Test, StrictGetRefusesAPrefixLength)
{
    sock->option(NLO_STRICT_GETS, 1);
    in6_addr d = a6("2001:db8::1");
    rt_route_header rtm{};
    rtm.family = AF_INET6;
    // The destination is a full host address, and this length of 64 is the header value the strict
    // check objects to.
    rtm.dst_len = 64;
    request r(RTM_GETROUTE, NLM_F_ACK, &rtm, sizeof(rtm));
    r.attr(RTA_DST, &d, 16);
    std::string text;
    EXPECT_EQ(sock->ack_of(r.done(), &text), -EINVAL);
    EXPECT_EQ(text, "ipv6: Invalid values in header for get route request");
}

TEST_F(Fib6Test, DumpListsEveryEntryOnceAcrossSeveralBuffers)
{
    net_device* dev = up_device("v6f0");
    constexpr int N = 300;
    for (int i = 0; i < N; i++) {
        in6_addr d = a6("2001:db8::");
        // Bytes 4 and 5 are the third group of the address, so each i gives its own /48: 299 is
        // 0x12b and becomes 2001:db8:12b::.
        d.s6_addr[4] = u8(i >> 8);
        d.s6_addr[5] = u8(i);
        request r = route_request(RTM_NEWROUTE, CREATE_NEW, 48);
        r.attr(RTA_DST, &d, 16).word(RTA_OIF, u32(dev->ifindex));
        ASSERT_EQ(sock->ack_of(r.done()), 0);
    }
    rt_route_header rtm{};
    rtm.family = AF_INET6;
    request q(RTM_GETROUTE, NLM_F_DUMP, &rtm, sizeof(rtm));
    ASSERT_GE(sock->send(q.done()), 0);
    std::vector<size_t> parts;
    auto msgs = sock->drain(1 << 17, &parts);
    std::set<std::string> routes;
    int messages = 0;
    for (reply& m : msgs) {
        // Byte 1 of the route header is the destination length. Keeping only 48 skips routes of
        // other lengths that the table may hold, and the type check skips the closing NLMSG_DONE.
        if (m.hdr.msg_type != RTM_NEWROUTE || m.payload[1] != 48)
            continue;
        messages++;
        // The destination attribute follows the 12-byte header.
        in6_addr d;
        // The address starts at offset 24: 12 bytes of route header, 8 that come before the
        // destination attribute, and 4 of that attribute's own header.
        memcpy(&d, m.payload.data() + 12 + 8 + 4, 16);
        routes.insert(str6(d));
    }
    // The two counts work together: a repeated entry could hide a lost one in the message count,
    // but the set would then hold fewer than N prefixes.
    EXPECT_EQ(messages, N) << "no entry twice";
    EXPECT_EQ(routes.size(), size_t(N)) << "every entry";
    EXPECT_GT(parts.size(), 2u) << "the dump filled several buffers";
    EXPECT_EQ(msgs.back().hdr.msg_type, NLMSG_DONE);
}

}  // namespace
}  // namespace varnu::fib6test
