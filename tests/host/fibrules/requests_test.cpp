// IPv4 route requests: what RTM_NEWROUTE and RTM_DELROUTE hand to the trie and what they
// refuse, the route dump's filter (strict and lenient requests), the route ioctls' entry
// conversion, the lookup socket's answer and the route-get protocol check.
#include "fixture.h"

#include <algorithm>

#include <net/inetdevice.h>
#include <uapi/varnu/nexthop.h>

namespace varnu::fibtest {
namespace {

// Each request asks for an acknowledgement, so a success also gives ack() something to read. The
// header is taken by value and a family of 0 is turned into 2, so a request of family 0 can't be
// made here; the dump case that needs one builds its request directly.
request route_request(u16 type, u16 flags, rt_route_header rtm = {})
{
    if (!rtm.family)
        rtm.family = 2;
    return request(type, u16(flags | NLM_F_ACK), &rtm, sizeof(rtm));
}

// The scope stays 0, which is the universe scope, so a caller wanting a local route has to set the
// type and the scope itself. The header's table field is a u8: a table such as 300 can be named
// only through RTA_TABLE.
rt_route_header unicast(u8 dst_len, u8 table = RT_TABLE_MAIN)
{
    rt_route_header h{};
    h.family = 2;
    h.dst_len = dst_len;
    h.table = table;
    h.protocol = RTPROT_STATIC;
    h.type = RTN_UNICAST;
    return h;
}

using Ipv4RouteRequests = Ipv4FibTest;


TEST_F(Ipv4RouteRequests, NewRouteHandsTheRequestToTheTable)
{
    // The gateway is reached through a route of the main table, the preferred source is local.
    add_route(RT_TABLE_MAIN, 0x0a010200, 24);
    add_route(RT_TABLE_LOCAL, 0x0a010201, 32, RTN_LOCAL);
    // Table 5 goes into the header and 300 into RTA_TABLE, so the checks below can tell which of
    // the two was used.
    rt_route_header h = unicast(24, 5);
    request r = route_request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, h);
    r.word(RTA_DST, ip(10, 1, 2, 0)).word(RTA_OIF, 1).word(RTA_GATEWAY, ip(10, 1, 2, 254)).word(RTA_PRIORITY, 9);
    r.word(RTA_PREFSRC, ip(10, 1, 2, 1)).word(RTA_FLOW, 0x20001).word(RTA_TABLE, 300);
    std::string text;
    ASSERT_EQ(ack(r, &text), 0) << text;

    std::vector<stored_route> got = routes_in(300);
    ASSERT_EQ(got.size(), 1u) << "the table attribute overrides the header's";
    // The header's table must not even be created as a side effect of the request.
    EXPECT_EQ(fib_table_by_id(&init_net, 5), nullptr);
    const stored_route& c = got[0];
    EXPECT_EQ(c.dst, ip(10, 1, 2, 0));
    EXPECT_EQ(c.dst_len, 24);
    EXPECT_EQ(c.type, RTN_UNICAST);
    const fib_ipv4_path& nh = c.fi->paths[0];
    EXPECT_EQ(nh.common.oif, 1);
    EXPECT_EQ(nh.common.gw_family, 2);
    EXPECT_EQ(nh.common.gw.ipv4, ip(10, 1, 2, 254));
    EXPECT_EQ(c.fi->priority, 9u);
    EXPECT_EQ(c.fi->prefsrc, ip(10, 1, 2, 1));
    EXPECT_EQ(nh.class_id, 0x20001u);
    EXPECT_EQ(c.fi->protocol, RTPROT_STATIC);
    EXPECT_EQ(c.fi->netns, &init_net);
    // The RTN_LOCAL route that add_route put into the local table has not set this flag. The
    // requested one further down does, so this check has to come before it.
    EXPECT_FALSE(init_net.ipv4.fib_has_custom_local_routes);
    // The request's exclusive flag reached the table: the same route again is refused.
    EXPECT_EQ(ack(r), -EEXIST);
    EXPECT_EQ(routes_in(300).size(), 1u);

    // A gateway of 0.0.0.0 is no gateway; a local route marks the namespace for good.
    h = unicast(32);
    h.type = RTN_LOCAL;
    h.scope = RT_SCOPE_HOST;
    request l = route_request(RTM_NEWROUTE, NLM_F_CREATE, h);
    l.word(RTA_DST, ip(10, 9, 9, 9)).word(RTA_GATEWAY, 0).word(RTA_OIF, 1);
    ASSERT_EQ(ack(l, &text), 0) << text;
    bool found = false;
    for (const stored_route& m : routes_in(RT_TABLE_MAIN))
        if (m.dst == ip(10, 9, 9, 9)) {
            found = true;
            EXPECT_EQ(m.fi->paths[0].common.gw_family, 0);
        }
    EXPECT_TRUE(found);
    EXPECT_TRUE(init_net.ipv4.fib_has_custom_local_routes);

    // No table is no route.
    request other = route_request(RTM_NEWROUTE, NLM_F_CREATE, unicast(8, 77));
    other.word(RTA_DST, ip(10, 0, 0, 0)).word(RTA_OIF, 1);
    // Table 77 does not exist yet, so the handler has to allocate it. The tries refuse ever later
    // allocations, and the errors may differ from one to the next, so the check is that -ENOBUFS
    // is among them.
    EXPECT_TRUE(has(acks_under_failure(other), -ENOBUFS));
}

TEST_F(Ipv4RouteRequests, ViaGivesTheGatewayOfItsFamily)
{
    struct {
        std::vector<u8> via;
        int err;
        const char* text;
        u8 family;
    } cases[] = {
        {{2, 0, 10, 0, 0, 1}, 0, "", 2},
        // An IPv6 gateway is taken as one, but this binary starts no IPv6 to check it: the
        // fallback service record refuses it, and no route is made.
        {{10, 0, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, -EAFNOSUPPORT,
         "IPv6 support not enabled in kernel", 10},
        {{2}, -EINVAL, "Invalid attribute length for RTA_VIA", 0},
        {{2, 0, 10, 0, 0}, -EINVAL, "Invalid IPv4 address in RTA_VIA", 0},
        {{10, 0, 1, 2, 3, 4}, -EINVAL, "Invalid IPv6 address in RTA_VIA", 0},
        {{7, 0, 1, 2, 3, 4}, -EINVAL, "Unsupported address family in RTA_VIA", 0},
    };
    add_route(RT_TABLE_MAIN, 0x0a000000, 24);  // reaches the IPv4 gateway
    // Each pass first removes the /8 an earlier one may have made. The first pass has nothing to
    // remove, which is why the result is ignored.
    for (auto& c : cases) {
        (void)remove_route(RT_TABLE_MAIN, 0x0a000000, 8);
        std::vector<u8> via = c.via;
        u16 fam = u16(via[0]);  // the family is a host-order 16-bit value
        // The {2} row has room for just one byte of the family, so the copy stops there; writing
        // both would run past the vector. That row is refused for its length.
        memcpy(via.data(), &fam, via.size() >= 2 ? 2 : 1);
        request r = route_request(RTM_NEWROUTE, NLM_F_CREATE, unicast(8));
        r.word(RTA_DST, ip(10, 0, 0, 0)).attr(RTA_VIA, via.data(), via.size());
        std::string text;
        EXPECT_EQ(ack(r, &text), c.err) << c.text;
        EXPECT_EQ(text, c.text);
        if (!c.err) {
            std::vector<stored_route> got = routes_in(RT_TABLE_MAIN);
            ASSERT_EQ(got.size(), 2u);
            const stored_route& r = got[0].dst_len == 8 ? got[0] : got[1];
            EXPECT_EQ(r.dst_len, 8);
            EXPECT_EQ(r.fi->paths[0].common.gw_family, c.family);
        }
    }
    // The /8 from the accepted row went at the start of the second pass, so the one route left is
    // the /24 added before the loop.
    EXPECT_EQ(routes_in(RT_TABLE_MAIN).size(), 1u) << "nothing reached the table on a refusal";
}

TEST_F(Ipv4RouteRequests, MalformedRequestsAreRefusedWithTheirReason)
{
    const u8 via4[] = {2, 0, 10, 0, 0, 1};
    u8 via[6];
    memcpy(via, via4, 6);
    u16 fam = 2;
    memcpy(via, &fam, 2);
    const u8 two_bytes[2] = {1, 0};

    // The request is held by value, because each one is built from temporaries that are gone once
    // its push_back ends.
    struct named {
        const char* what;
        request r;
        int err;
        const char* text;
    };
    rt_route_header bad_type = unicast(8);
    bad_type.type = 13;
    std::vector<named> cases;
    cases.push_back({"type 13", route_request(RTM_NEWROUTE, NLM_F_CREATE, bad_type), -EINVAL, "Invalid route type"});
    cases.push_back({"nexthop id with an interface",
                     route_request(RTM_NEWROUTE, NLM_F_CREATE, unicast(8)).word(RTA_NH_ID, 4).word(RTA_OIF, 1),
                     -EINVAL, "Nexthop specification and nexthop id are mutually exclusive"});
    // The same conflict with the attributes in the other order: the refusal must not depend on
    // which one comes first.
    cases.push_back({"nexthop id with a gateway",
                     route_request(RTM_NEWROUTE, NLM_F_CREATE, unicast(8)).word(RTA_GATEWAY, ip(1, 2, 3, 4)).word(RTA_NH_ID, 4),
                     -EINVAL, "Nexthop specification and nexthop id are mutually exclusive"});
    // A zero gateway counts as none when a route is made, yet here it still conflicts with
    // RTA_VIA. The check goes by the attribute being present, not by its value.
    cases.push_back({"zero gateway and via",
                     route_request(RTM_NEWROUTE, NLM_F_CREATE, unicast(8)).word(RTA_GATEWAY, 0).attr(RTA_VIA, via, 6),
                     -EINVAL, "Nexthop configuration can not contain both GATEWAY and VIA"});
    cases.push_back({"short interface", route_request(RTM_NEWROUTE, NLM_F_CREATE, unicast(8)).attr(RTA_OIF, two_bytes, 2),
                     -ERANGE, "Attribute failed policy validation"});
    // Six bytes are too many for a 32-bit id, and this attribute must have its exact length. The
    // interface above is too short instead and fails with a different error, -ERANGE, so the two
    // rows cover different length checks.
    cases.push_back({"short nexthop id (strict)",
                     route_request(RTM_NEWROUTE, NLM_F_CREATE, unicast(8)).attr(RTA_NH_ID, via, 6), -EINVAL,
                     "invalid attribute length"});
    // Only 8 bytes of the header are sent. The bad type inside it does not matter, since the
    // length is refused first and without a text.
    cases.push_back({"header cut short", request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_ACK, &bad_type, 8), -EINVAL, ""});
    for (auto& c : cases) {
        std::string text;
        EXPECT_EQ(ack(c.r, &text), c.err) << c.what;
        EXPECT_EQ(text, c.text) << c.what;
    }
    EXPECT_EQ(route_count(), 0u);
}

TEST_F(Ipv4RouteRequests, DeleteNeedsTheTableAndTheNexthopObject)
{
    std::string text;
    // A delete only looks the table up: a missing table 100 is an error and is not created on the
    // way.
    EXPECT_EQ(ack(route_request(RTM_DELROUTE, 0, unicast(8, 100)).word(RTA_DST, ip(10, 0, 0, 0)), &text), -ESRCH);
    EXPECT_EQ(text, "FIB table does not exist");

    // A route over nexthop object 12 (a blackhole).
    nexthop_msg_header nhh{};
    nhh.family = 2;
    request nh(RTM_NEWNEXTHOP, NLM_F_CREATE | NLM_F_ACK, &nhh, sizeof(nhh));
    // The blackhole attribute is a flag without a payload, and such a nexthop needs no device or
    // gateway.
    nh.word(NEXTHOP_ATTR_ID, 12).attr(NEXTHOP_ATTR_BLACKHOLE, nullptr, 0);
    ASSERT_EQ(ack(nh, &text), 0) << text;
    ASSERT_EQ(ack(route_request(RTM_NEWROUTE, NLM_F_CREATE, unicast(8)).word(RTA_DST, ip(10, 0, 0, 0)).word(RTA_NH_ID, 12),
                  &text),
              0)
        << text;

    // The id is looked up before any route is touched, so an unknown 13 fails with its own text
    // and the route over object 12 stays.
    EXPECT_EQ(ack(route_request(RTM_DELROUTE, 0, unicast(8)).word(RTA_DST, ip(10, 0, 0, 0)).word(RTA_NH_ID, 13),
                  &text),
              -EINVAL);
    EXPECT_EQ(text, "Nexthop id does not exist");
    EXPECT_EQ(routes_in(RT_TABLE_MAIN).size(), 1u);

    EXPECT_EQ(ack(route_request(RTM_DELROUTE, 0, unicast(8)).word(RTA_DST, ip(10, 0, 0, 0)).word(RTA_NH_ID, 12)), 0);
    EXPECT_TRUE(routes_in(RT_TABLE_MAIN).empty());

    // The object was made by a request of its own and does not go with the route, so it is deleted
    // here, once no route uses it.
    nexthop_msg_header nhd{};
    request del(RTM_DELNEXTHOP, NLM_F_ACK, &nhd, sizeof(nhd));
    del.word(NEXTHOP_ATTR_ID, 12);
    EXPECT_EQ(ack(del), 0);
}

// One dump and how it must end. The attributes are sent as 32-bit words in the order given. An err
// of 0 means a dump that ran to its end, and the text is compared whole, so "" means that no
// message may come.
struct dump_case {
    const char* what;
    bool strict;
    rt_route_header rtm;
    std::vector<std::pair<u16, u32>> attrs;
    int err;
    const char* text;
};

TEST_F(Ipv4RouteRequests, DumpFiltersAndItsRefusals)
{
    // One route in each of three tables; the unreachable one has no device.
    add_route(RT_TABLE_MAIN, 0x0a000000, 8);
    add_route(RT_TABLE_LOCAL, 0x0a000001, 32, RTN_LOCAL);
    add_route(9, 0x0b000000, 8, RTN_UNREACHABLE);
    add_route(9, 0x0c000000, 8);

    // The tables of the routes each dump shows, in order.
    std::vector<u32> dumped_tables;
    // Each dump gets its own socket, because strictness is a socket option and must not carry over
    // to the next dump or to the fixture's socket. The tables seen are left in dumped_tables,
    // which is cleared first, so look at them before the next call.
    auto dump = [&](const dump_case& c) {
        route_socket so;
        so.option(NLO_EXTENDED_ACKS, 1);
        so.option(NLO_STRICT_GETS, c.strict ? 1 : 0);
        request r(RTM_GETROUTE, NLM_F_DUMP, &c.rtm, sizeof(c.rtm));
        for (auto& a : c.attrs)
            r.word(a.first, a.second);
        dumped_tables.clear();
        std::string text;
        // Expected errors are 0 or negative. A dump that ends without a DONE or ERROR message
        // leaves this 1 and fails the comparison.
        int err = 1;
        EXPECT_GE(so.send(r.done()), 0);
        for (reply& m : so.drain()) {
            // A dump may end in either message, and both carry an error and perhaps a text, so
            // they are read alike.
            if (m.hdr.msg_type == NLMSG_ERROR || m.hdr.msg_type == NLMSG_DONE) {
                text = m.ack_text();
                err = m.error();
                break;
            }
            if (m.hdr.msg_type != RTM_NEWROUTE)
                continue;
            rt_route_header h;
            memcpy(&h, m.payload.data(), sizeof(h));
            auto a = reply::attrs_in(m.payload.data() + sizeof(h), m.payload.size() - sizeof(h));
            // The header's field is one byte wide, so the attribute is preferred where there is
            // one and the header is the fallback.
            dumped_tables.push_back(a.count(RTA_TABLE) ? reply::word(a[RTA_TABLE]) : h.table);
        }
        EXPECT_EQ(err, c.err) << c.what;
        EXPECT_EQ(text, c.text) << c.what;
    };
    // The order in which a dump walks the tables is not part of what is checked, so sets of tables
    // are compared sorted. This works on a copy and leaves dumped_tables as it was.
    auto sorted = [&] {
        std::vector<u32> v = dumped_tables;
        std::sort(v.begin(), v.end());
        return v;
    };
    // Kept in ascending order to match sorted(): main is 254 and local 255. Table 9 appears twice
    // for its two routes.
    const std::vector<u32> all_tables{9, 9, RT_TABLE_MAIN, RT_TABLE_LOCAL};

    rt_route_header cloned{};
    cloned.family = 2;
    cloned.flags = RTM_F_CLONED;
    dump({"strict, exceptions only", true, cloned, {}, 0, ""});
    EXPECT_TRUE(dumped_tables.empty()) << "no routes, and no exceptions exist";

    rt_route_header plain{};
    plain.family = 2;
    dump({"strict, one table", true, plain, {{RTA_TABLE, 9}}, 0, ""});
    EXPECT_EQ(dumped_tables, (std::vector<u32>{9, 9}));

    dump({"strict, interface 1", true, plain, {{RTA_OIF, 1}}, 0, ""});
    EXPECT_EQ(sorted(), (std::vector<u32>{9, RT_TABLE_MAIN, RT_TABLE_LOCAL})) << "not the route without a device";

    dump({"no filter", true, plain, {}, 0, ""});
    EXPECT_EQ(sorted(), all_tables);

    rt_route_header bad = plain;
    bad.dst_len = 8;
    rt_route_header bad_flags = plain;
    bad_flags.flags = 0x100;
    rt_route_header family0{};
    const dump_case refusals[] = {
        {"no such interface", true, plain, {{RTA_OIF, 999}}, -ENODEV, ""},
        {"header values", true, bad, {}, -EINVAL, "Invalid values in header for FIB dump request"},
        {"header flags", true, bad_flags, {}, -EINVAL, "Invalid flags for FIB dump request"},
        {"other attribute", true, plain, {{RTA_PRIORITY, 1}}, -EINVAL, "Unsupported attribute in dump request"},
        {"missing table, IPv4", false, plain, {{RTA_TABLE, 50}}, 0, ""},  // lenient: the attribute is not read
    };
    // The last row is lenient and succeeds, so the loop checks both outcomes: a refusal must show
    // no routes at all, a success all four.
    for (auto& c : refusals) {
        dump(c);
        if (c.err)
            EXPECT_TRUE(dumped_tables.empty()) << c.what;
        else
            EXPECT_EQ(sorted(), all_tables) << c.what;
    }
    // A strict request for a missing table: an IPv4 request hears of it, another family's not.
    dump({"missing table, IPv4 strict", true, plain, {{RTA_TABLE, 50}}, -ENOENT, "ipv4: FIB table does not exist"});
    dump({"missing table, family 0", true, family0, {{RTA_TABLE, 50}}, 0, ""});
    EXPECT_TRUE(dumped_tables.empty());

    // Lenient requests take only the exception and prefix flags; prefix routes IPv4 has none.
    rt_route_header lenient = plain;
    // The 0x4 bit is neither of the two flags and is dropped without an error, whereas a strict
    // request with an unknown flag is refused above.
    lenient.flags = RTM_F_CLONED | 0x4;
    dump({"lenient flags", false, lenient, {}, 0, ""});
    EXPECT_EQ(sorted(), all_tables) << "a lenient request keeps both the routes and the exceptions";
    lenient.flags = RTM_F_PREFIX | 0x4;
    dump({"lenient prefix", false, lenient, {}, 0, ""});
    EXPECT_TRUE(dumped_tables.empty());
}

// ---- the route ioctls ----

route_ioctl_sockaddr sa(u32 addr, u16 family = 2)
{
    route_ioctl_sockaddr s{};
    s.family = family;
    // The address sits two bytes into the data, after the port, as in an IPv4 socket address. ip()
    // has already put it in network order, so the bytes are copied as they are.
    memcpy(s.data + 2, &addr, 4);
    return s;
}

int route_ioctl(unsigned cmd, route_ioctl_entry* rt)
{
    return fib_route_ioctl(&init_net, cmd, rt);
}

TEST_F(Ipv4RouteRequests, IoctlEntriesBecomeRequests)
{
    struct {
        const char* what;
        unsigned cmd;
        u32 dst;
        u32 mask;
        u16 mask_family;
        u16 flags;
        u32 gw;
        int err;
        u8 len;
        u8 scope;
    } cases[] = {
        {"network route", SIOCADDRT, ip(10, 2, 0, 0), ip(255, 255, 0, 0), 2, 0, 0, 0, 16, RT_SCOPE_LINK},
        {"holes in the mask", SIOCADDRT, ip(10, 0, 0, 0), ip(255, 0, 255, 0), 2, 0, 0, -EINVAL, 0, 0},
        {"bits outside the mask", SIOCADDRT, ip(10, 2, 0, 1), ip(255, 255, 0, 0), 2, 0, 0, -EINVAL, 0, 0},
        {"host route ignores the mask", SIOCADDRT, ip(10, 3, 0, 1), ip(255, 0, 255, 0), 2, ROUTE_ENTRY_HOST, 0, 0, 32,
         RT_SCOPE_LINK},
        {"mask of another family", SIOCADDRT, ip(10, 0, 0, 0), ip(255, 0, 0, 0), 10, 0, 0, -EAFNOSUPPORT, 0, 0},
        {"gateway route", SIOCADDRT, 0, 0, 0, ROUTE_ENTRY_GATEWAY, ip(10, 2, 0, 254), 0, 0, RT_SCOPE_UNIVERSE},
        {"gateway flag without a gateway", SIOCADDRT, 0, 0, 0, ROUTE_ENTRY_GATEWAY, 0, -EINVAL, 0, 0},
        {"delete does not check the gateway", SIOCDELRT, 0, 0, 0, ROUTE_ENTRY_GATEWAY, 0, 0, 0, 0},
    };
    char lo[] = "lo";
    for (auto& c : cases) {
        // Starting each row from the default route alone makes the count of two below hold,
        // whatever the row before it added.
        trie_reset();
        add_route(RT_TABLE_MAIN, 0, 0);  // something for the delete to find, and the gateway's route
        route_ioctl_entry rt{};
        rt.dst = sa(c.dst);
        rt.netmask = sa(c.mask, c.mask_family);
        rt.gateway = sa(c.gw);
        rt.flags = c.flags;
        rt.dev = lo;
        EXPECT_EQ(route_ioctl(c.cmd, &rt), c.err) << c.what;
        if (c.err || c.cmd != SIOCADDRT)
            continue;
        std::vector<stored_route> got = routes_in(RT_TABLE_MAIN);
        ASSERT_EQ(got.size(), 2u) << c.what << ": a new route beside the one there (no replacement)";
        // The new one: past the default route in key order, or beside it with the gateway.
        const stored_route& r = c.len ? got[1] : (got[0].fi->paths[0].common.gw_family ? got[0] : got[1]);
        fib_info* fi = r.fi;
        EXPECT_EQ(r.dst_len, c.len) << c.what;
        EXPECT_EQ(r.dst, c.dst) << c.what;
        // The entry has no scope field, so it follows from the gateway: link scope for a directly
        // reached network, universe scope for a route through a gateway.
        EXPECT_EQ(fi->scope, c.scope) << c.what;
        EXPECT_EQ(fi->protocol, RTPROT_BOOT);
        EXPECT_EQ(r.type, RTN_UNICAST);
        EXPECT_EQ(fi->paths[0].common.gw.ipv4, c.gw) << c.what;
    }
    // The delete above removed the default route.
    EXPECT_TRUE(routes_in(RT_TABLE_MAIN).empty());

    route_ioctl_entry rt{};
    rt.dst = sa(0, 10);
    EXPECT_EQ(route_ioctl(SIOCADDRT, &rt), -EAFNOSUPPORT);
    // The entry still has the destination of family 10 that was just refused with -EAFNOSUPPORT.
    // Getting -EINVAL now shows that the command is checked before the entry.
    EXPECT_EQ(route_ioctl(0x8910, &rt), -EINVAL);
}

TEST_F(Ipv4RouteRequests, IoctlMetricsRejectAndDevice)
{
    route_ioctl_entry rt{};
    rt.dst = sa(ip(10, 4, 0, 0));
    rt.netmask = sa(ip(255, 255, 255, 0));
    // Each flag says that its field holds a value; mtu, window and irtt are set to go with them.
    rt.flags = ROUTE_ENTRY_MTU | ROUTE_ENTRY_WINDOW | ROUTE_ENTRY_IRTT;
    rt.metric = 5;
    rt.mtu = 1400;
    rt.window = 8192;
    rt.irtt = 3;
    char lo[] = "lo";  // nothing is read past the name
    rt.dev = lo;
    ASSERT_EQ(route_ioctl(SIOCADDRT, &rt), 0);
    std::vector<stored_route> got = routes_in(RT_TABLE_MAIN);
    ASSERT_EQ(got.size(), 1u);
    fib_info* fi = got[0].fi;
    // The entry's metric is one above the priority it stands for, which leaves 0 to mean that none
    // was given: 5 becomes 4.
    EXPECT_EQ(fi->priority, 4u) << "the metric less one";
    EXPECT_EQ(fi->paths[0].common.oif, 1);
    // Advertised MSS, window, RTT in eighths; the rest stay unset.
    struct {
        u16 type;
        u32 value;
    } expect[] = {{8, 1360}, {3, 8192}, {4, 24}, {2, 0}};
    // The MTU is stored as a segment size, less 40 bytes of IPv4 and TCP headers: 1400 - 40 =
    // 1360. The round-trip time is scaled by eight: 3 * 8 = 24.
    ASSERT_NE(fi->metrics, nullptr);
    // Metric types count from one and the array from zero, hence the index of type - 1.
    for (auto e : expect)
        EXPECT_EQ(fi->metrics->metrics[e.type - 1], e.value) << "metric " << e.type;

    // A reject route needs no device and takes the host scope.
    route_ioctl_entry rej{};
    rej.dst = sa(ip(10, 5, 0, 0));
    rej.netmask = sa(ip(255, 255, 0, 0));
    rej.flags = ROUTE_ENTRY_REJECT;
    ASSERT_EQ(route_ioctl(SIOCADDRT, &rej), 0);
    got = routes_in(RT_TABLE_MAIN);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].dst, ip(10, 5, 0, 0));
    EXPECT_EQ(got[1].type, RTN_UNREACHABLE);
    EXPECT_EQ(got[1].fi->scope, RT_SCOPE_HOST);

    // Devices by name: unknown, and an alias label on a device without IPv4 addresses.
    struct {
        // The longest label has 19 characters and fills the array with its terminator. It is
        // longer than an interface name may be, so it also covers a name that has to be cut.
        char name[20];
        int err;
    } names[] = {{"nosuch0", -ENODEV}, {"lo:1", -ENODEV}, {"lo:with-a-long-tail", -ENODEV}};
    for (auto& n : names) {
        route_ioctl_entry d{};
        d.dst = sa(ip(10, 6, 0, 0));
        d.netmask = sa(ip(255, 255, 0, 0));
        d.dev = n.name;
        EXPECT_EQ(route_ioctl(SIOCADDRT, &d), n.err) << n.name;
    }
    EXPECT_EQ(routes_in(RT_TABLE_MAIN).size(), 2u);

    // Deleting from a table that is not there.
    trie_reset();
    // This is the same entry that was added without trouble above, so the error comes from the
    // missing table and not from the entry.
    EXPECT_EQ(route_ioctl(SIOCDELRT, &rej), -ESRCH);
}

// ---- the lookup socket ----

TEST_F(Ipv4RouteRequests, LookupSocketAnswersInPlace)
{
    nl_kernel_cfg cfg{};
    cfg.input = fib_lookup_sock_input;
    varnu::sock* k = netlink_kernel_create(&init_net, NETLINK_FIB_LOOKUP, &cfg);
    ASSERT_NE(k, nullptr);
    init_net.ipv4.fibnl = k;
    add_route(RT_TABLE_MAIN, 0x0a000000, 8);
    add_route(RT_TABLE_MAIN, 0x0a010000, 16, RTN_LOCAL);

    // Sends one question and returns the one answer. No acknowledgement is asked for, so a second
    // message would be a fault. A lambda that returns a value can't use ASSERT, so a wrong count
    // is recorded as a failure and a zeroed answer returned; its err of 0 then means nothing.
    auto ask = [&](route_socket& so, fib_lookup_request q) {
        EXPECT_GE(so.send(request(16, 0, &q, sizeof(q)).done()), 0);
        std::vector<reply> got = so.drain();
        fib_lookup_request a{};
        if (got.size() != 1 || got[0].payload.size() < sizeof(a)) {
            ADD_FAILURE() << "one answer expected, got " << got.size();
            return a;
        }
        memcpy(&a, got[0].payload.data(), sizeof(a));
        return a;
    };
    {
        // The inner block closes this socket before the kernel's side is released below.
        route_socket so(0, &init_net, NETLINK_FIB_LOOKUP);
        fib_lookup_request q{};
        q.addr = ip(10, 1, 2, 3);
        fib_lookup_request a = ask(so, q);
        EXPECT_EQ(a.err, 0);
        EXPECT_EQ(a.table_used, RT_TABLE_MAIN);
        EXPECT_EQ(a.prefixlen, 16);
        EXPECT_EQ(a.type, RTN_LOCAL);
        EXPECT_EQ(a.addr, q.addr) << "the request comes back with the answer";

        q.addr = ip(11, 0, 0, 1);
        EXPECT_EQ(ask(so, q).err, -EAGAIN) << "no route";

        q.table_id = 7;
        // A marker: the answer is written over the request itself, so finding 0x55 again shows
        // that this field was left alone when the table is missing.
        q.table_used = 0x55;
        a = ask(so, q);
        EXPECT_EQ(a.err, -ENOENT);
        EXPECT_EQ(a.table_used, 0x55) << "no table, nothing filled in";

        // Too short for a request: no answer at all.
        u8 few[8] = {};
        EXPECT_GE(so.send(request(16, 0, few, sizeof(few)).done()), 0);
        EXPECT_TRUE(so.drain().empty());
    }
    // The namespace's pointer is cleared before the socket is released, so that it never points to
    // a freed one. The barrier then waits for the callbacks the release has queued.
    init_net.ipv4.fibnl = nullptr;
    netlink_kernel_release(k);
    rcu_barrier();
}

// The parser is called directly on a hand-made attribute, so the case needs no fixture, socket or
// table. ICMP (1) is accepted only with IPv4 and ICMPv6 (58) only with IPv6; GRE (47) is refused.
TEST(Ipv4RouteGet, ProtocolsAllowedPerFamily)
{
    struct {
        u8 proto;
        u8 family;
        int err;
    } cases[] = {
        {6, 2, 0}, {17, 10, 0}, {1, 2, 0}, {1, 10, -EOPNOTSUPP}, {58, 10, 0}, {58, 2, -EOPNOTSUPP}, {47, 2, -EOPNOTSUPP},
    };
    for (auto c : cases) {
        // An attribute of length 5: four bytes of header and one of value, padded to 8 and aligned
        // because it is read as a structure. The header bytes are then overwritten from h, which
        // puts length and type in host order; the protocol in byte 4 stays.
        alignas(4) u8 buf[8] = {5, 0, RTA_IP_PROTO, 0, c.proto};
        nla_header h{5, RTA_IP_PROTO};
        memcpy(buf, &h, 4);
        nl_ext_ack ea{};
        u8 out = 0;
        EXPECT_EQ(rtm_getroute_parse_ip_proto(reinterpret_cast<nla_header*>(buf), &out, c.family, &ea), c.err)
            << int(c.proto) << "/" << int(c.family);
        // The protocol is stored before it is checked, so it is there after a refusal too. A
        // caller must go by the return value and not by this output.
        EXPECT_EQ(out, c.proto);
        EXPECT_STREQ(ea.msg ? ea.msg : "", c.err ? "Unsupported ip proto" : "");
    }
}

}  // namespace
}  // namespace varnu::fibtest
