// Nexthop objects of family 10 and IPv4 paths through an IPv6 gateway: objects set up by the
// IPv6 route code, listed, used by IPv6 routes (single objects and groups, path selection with
// the neighbour-discovery table), replaced and deleted with the routes on them; IPv4 route
// infos whose gateway IPv6 checks; and the refusals of both.
//
// IPv6 is reached through its service record, as the IPv4 code always does: each case
// publishes the record the family's start-up would (the route code's own functions and its
// neighbour table) and puts the fallback back at its end.
#include "../ipv6fib/fib6_fixture.h"

#include <net/arp.h>
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/ipv6.h>
#include <net/nexthop.h>
#include <uapi/varnu/nexthop.h>

namespace varnu::fib6test {
namespace {

ipv6_stub_ops route_code_record()
{
    ipv6_stub_ops r = ipv6_stub_fallback;
    r.fib6_nexthop_setup = fib6_nexthop_setup;
    r.fib6_nexthop_release = fib6_nexthop_release;
    r.fib6_nexthop_drop_pcpu = fib6_nexthop_drop_pcpu;
    r.fib6_stamp_serial = fib6_stamp_serial;
    r.fib6_info_unlink = fib6_info_unlink;
    r.fib6_info_update_notify = fib6_info_update_notify;
    r.nd_tbl = &nd_tbl;
    return r;
}
const ipv6_stub_ops route_code = route_code_record();

constexpr u16 CREATE_NEW = NLM_F_CREATE | NLM_F_EXCL;

request nexthop_request(u8 family, u32 id, u16 flags = NLM_F_CREATE)
{
    nexthop_msg_header h{};
    h.family = family;
    request r(RTM_NEWNEXTHOP, u16(flags | NLM_F_ACK), &h, sizeof(h));
    r.word(NEXTHOP_ATTR_ID, id);
    return r;
}

class Nexthop6Test : public Fib6Test {
protected:
    net_device* a = nullptr;
    net_device* b = nullptr;

    void SetUp() override
    {
        Fib6Test::SetUp();
        auto live_at_start = host::alloc_live;
        // IPv4 addresses, ARP, the IPv4 table and the nexthop messages, once for the run; the
        // shared route-info hashes come with the first info and stay.
        static const bool started = [] {
            int err = devinet_start_up();
            EXPECT_EQ(err, 0) << "IPv4 addresses";
            if (!err)
                EXPECT_EQ(err = arp_init(), 0) << "ARP";
            if (!err)
                EXPECT_EQ(err = fib_start_up(), 0) << "IPv4 table";
            if (!err)
                EXPECT_EQ(err = nexthop_start_up(), 0) << "nexthop objects";
            if (!err) {
                fib_route_config cfg{};
                cfg.type = RTN_BLACKHOLE;
                cfg.info.netns = &init_net;
                rtnl_lock();
                fib_info* fi = fib_info_create(&cfg, nullptr);
                EXPECT_FALSE(IS_ERR(fi));
                if (!IS_ERR(fi))
                    fib_info_release(fi);
                rtnl_unlock();
            }
            rcu_barrier();
            workqueue_host_run_pending();
            return err == 0;
        }();
        ASSERT_TRUE(started);
        live_before += host::alloc_live - live_at_start;  // what the start-up keeps for the run
        WRITE_ONCE(ipv6_stub, &route_code);
        a = up_device("nh6a");
        b = up_device("nh6b");
    }
    void TearDown() override
    {
        for (;;) {
            rtnl_lock();
            rb_node* p = rb_first(&init_net.ipv4.nexthop_tree);
            u32 id = p ? rb_entry(p, &nexthop::tree_link)->id : 0;
            rtnl_unlock();
            if (!id)
                break;
            EXPECT_EQ(delete_object(id), 0) << id;
        }
        rcu_barrier();
        Fib6Test::TearDown();
        WRITE_ONCE(ipv6_stub, &ipv6_stub_fallback);
    }

    int add_object(u32 id, net_device* dev, const char* gw, std::string* text = nullptr, u16 flags = NLM_F_CREATE)
    {
        request r = nexthop_request(AF_INET6, id, flags);
        r.word(NEXTHOP_ATTR_OIF, u32(dev->ifindex));
        if (gw) {
            in6_addr g = a6(gw);
            r.attr(NEXTHOP_ATTR_GATEWAY, &g, 16);
        }
        return sock->ack_of(r.done(), text);
    }
    int add_group(u32 id, std::initializer_list<nexthop_grp> members)
    {
        nexthop_msg_header h{};
        request r(RTM_NEWNEXTHOP, NLM_F_CREATE | NLM_F_ACK, &h, sizeof(h));
        std::vector<nexthop_grp> g(members);
        r.word(NEXTHOP_ATTR_ID, id).attr(NEXTHOP_ATTR_GROUP, g.data(), g.size() * sizeof(nexthop_grp));
        return sock->ack_of(r.done());
    }
    int delete_object(u32 id)
    {
        nexthop_msg_header h{};
        request r(RTM_DELNEXTHOP, NLM_F_ACK, &h, sizeof(h));
        r.word(NEXTHOP_ATTR_ID, id);
        return sock->ack_of(r.done());
    }
    int add_route_on(const char* dst, u32 id, std::string* text = nullptr)
    {
        in6_addr d = a6(dst);
        request r = route_request(RTM_NEWROUTE, CREATE_NEW, 64);
        r.attr(RTA_DST, &d, 16).word(RTA_NH_ID, id);
        return sock->ack_of(r.done(), text);
    }
    // The IPv6 nexthop a lookup of `dst` ends at for the flow hash `hash`; null without route.
    fib6_nexthop* path_to(const char* dst, u32 hash = 1)
    {
        ipv6_flow fl6{};
        in6_addr d = a6(dst);
        memcpy(fl6.daddr, &d, 16);
        fl6.mp_hash = hash;
        fib6_lookup_result res{};
        rcu_read_lock();
        fib6_policy_lookup_result(&init_net, 0, &fl6, &res, 0);
        if (res.f6i != st->fib6_reject_entry)
            fib6_choose_sibling(&init_net, &res, &fl6, 0, false, nullptr, 0);
        rcu_read_unlock();
        return res.f6i == st->fib6_reject_entry ? nullptr : res.nh;
    }
    static std::string gateway_of(const fib6_nexthop* nh)
    {
        in6_addr g;
        memcpy(&g, nh->nh_common.gw.ipv6, 16);
        return str6(g);
    }
};

TEST_F(Nexthop6Test, ObjectServesItsRoutesUntilDeleted)
{
    std::string text;
    ASSERT_EQ(add_object(1, a, "fe80::1", &text), 0) << text;

    // Listed: a get answers family 10 with the device and the 16-byte gateway.
    nexthop_msg_header h{};
    request get(RTM_GETNEXTHOP, 0, &h, sizeof(h));
    get.word(NEXTHOP_ATTR_ID, 1);
    ASSERT_GE(sock->send(get.done()), 0);
    auto got = sock->drain();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].hdr.msg_type, RTM_NEWNEXTHOP);
    EXPECT_EQ(got[0].payload[0], AF_INET6);
    EXPECT_EQ(got[0].payload[1], RT_SCOPE_LINK);
    auto attrs = got[0].attrs();
    EXPECT_EQ(reply::word(attrs[NEXTHOP_ATTR_OIF]), u32(a->ifindex));
    in6_addr gw = a6("fe80::1");
    EXPECT_EQ(attrs[NEXTHOP_ATTR_GATEWAY], std::vector<u8>(gw.s6_addr, gw.s6_addr + 16));

    ASSERT_EQ(add_route_on("2001:db8:1::", 1, &text), 0) << text;
    auto at = entries_at("2001:db8:1::", 64);
    ASSERT_EQ(at.size(), 1u);
    ASSERT_NE(at[0]->nh, nullptr);
    EXPECT_EQ(at[0]->nh->id, 1u);
    fib6_nexthop* nh = path_to("2001:db8:1::5");
    ASSERT_NE(nh, nullptr);
    EXPECT_EQ(nh->nh_common.dev, a);
    EXPECT_EQ(gateway_of(nh), str6(gw));

    // Deleting the object takes its route with it, announced.
    route_socket listener(1u << (RTGROUP_IPV6_ROUTE - 1));
    ASSERT_EQ(delete_object(1), 0);
    EXPECT_TRUE(entries_at("2001:db8:1::", 64).empty());
    EXPECT_EQ(path_to("2001:db8:1::5"), nullptr);
    auto gone = listener.drain();
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].hdr.msg_type, RTM_DELROUTE);
}

TEST_F(Nexthop6Test, GroupPathsFollowTheNeighbourTableAndShrinkWithMembers)
{
    ASSERT_EQ(add_object(1, a, "fe80::1"), 0);
    ASSERT_EQ(add_object(2, b, "fe80::2"), 0);
    ASSERT_EQ(add_group(3, {{1, 0, 0, 0}, {2, 0, 0, 0}}), 0);
    ASSERT_EQ(add_route_on("2001:db8:3::", 3), 0);

    fib6_nexthop* low = path_to("2001:db8:3::1", 1);
    fib6_nexthop* high = path_to("2001:db8:3::1", 0x7fffffff);
    ASSERT_NE(low, nullptr);
    ASSERT_NE(high, nullptr);
    EXPECT_EQ(low->nh_common.dev, a) << "the lower half of the hashes goes to member 1";
    EXPECT_EQ(high->nh_common.dev, b);

    // Member 1's gateway has an entry that is not valid: its hashes move to member 2.
    in6_addr g1 = a6("fe80::1");
    neighbour* n = neigh_create(&nd_tbl, &g1, a);
    ASSERT_FALSE(IS_ERR_OR_NULL(n));
    EXPECT_EQ(n->state & NUD_USABLE, 0);
    fib6_nexthop* moved = path_to("2001:db8:3::1", 1);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->nh_common.dev, b);
    neigh_release(n);
    rtnl_lock();
    neigh_ifdown(&nd_tbl, a);
    rtnl_unlock();

    // Members go one by one; the route stays on what is left and goes with the group.
    ASSERT_EQ(delete_object(2), 0);
    fib6_nexthop* left = path_to("2001:db8:3::1", 0x7fffffff);
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left->nh_common.dev, a);
    ASSERT_EQ(delete_object(1), 0);
    rtnl_lock();
    EXPECT_EQ(nexthop_find_by_id(&init_net, 3), nullptr) << "the group went with its last member";
    rtnl_unlock();
    EXPECT_TRUE(entries_at("2001:db8:3::", 64).empty());
}

TEST_F(Nexthop6Test, ReplacingTheObjectMovesItsRoutes)
{
    ASSERT_EQ(add_object(1, a, "fe80::1"), 0);
    ASSERT_EQ(add_route_on("2001:db8:4::", 1), 0);
    fib6_node* fn = exact("2001:db8:4::", 64);
    ASSERT_NE(fn, nullptr);
    s32 serial = fn->fn_sernum;

    std::string text;
    ASSERT_EQ(add_object(1, b, "fe80::9", &text, NLM_F_REPLACE), 0) << text;
    fib6_nexthop* nh = path_to("2001:db8:4::1");
    ASSERT_NE(nh, nullptr);
    EXPECT_EQ(nh->nh_common.dev, b);
    EXPECT_EQ(gateway_of(nh), str6(a6("fe80::9")));
    EXPECT_NE(fn->fn_sernum, serial) << "cached routes of the old path are no longer valid";

    // An IPv4 object can not take the place of one IPv6 routes use.
    request r = nexthop_request(AF_INET, 1, NLM_F_REPLACE);
    r.word(NEXTHOP_ATTR_OIF, u32(a->ifindex));
    EXPECT_EQ(sock->ack_of(r.done(), &text), -EINVAL);
    EXPECT_EQ(text, "IPv6 routes can not use an IPv4 nexthop");
    EXPECT_EQ(path_to("2001:db8:4::1")->nh_common.dev, b) << "the object kept its path";
}

TEST_F(Nexthop6Test, RefusalsCarryTheirReason)
{
    // An IPv4 object for IPv6 routes, and IPv6 objects IPv6 or the request check refuses.
    request v4 = nexthop_request(AF_INET, 5);
    v4.word(NEXTHOP_ATTR_OIF, u32(a->ifindex));
    ASSERT_EQ(sock->ack_of(v4.done()), 0);

    struct refusal {
        const char* name;
        std::vector<u8> msg;
        int err;
        const char* text;
    };
    std::vector<refusal> cases;
    {
        request r = nexthop_request(AF_INET6, 6);
        u32 gw4 = 0x0100000a;
        r.word(NEXTHOP_ATTR_OIF, u32(a->ifindex)).attr(NEXTHOP_ATTR_GATEWAY, &gw4, 4);
        cases.push_back({"a 4-byte IPv6 gateway", r.done(), -EINVAL, "Invalid gateway"});
    }
    {
        request r = nexthop_request(AF_INET6, 6);
        in6_addr g = a6("ff02::1");
        r.word(NEXTHOP_ATTR_OIF, u32(a->ifindex)).attr(NEXTHOP_ATTR_GATEWAY, &g, 16);
        cases.push_back({"a multicast gateway", r.done(), -EINVAL, "Invalid gateway address"});
    }
    {
        request r = nexthop_request(AF_INET6, 6);
        in6_addr g = a6("2001:db8:99::1");
        r.word(NEXTHOP_ATTR_OIF, u32(a->ifindex)).attr(NEXTHOP_ATTR_GATEWAY, &g, 16);
        cases.push_back({"a gateway no route reaches", r.done(), -EHOSTUNREACH, "Nexthop has invalid gateway"});
    }
    {
        in6_addr d = a6("2001:db8:5::");
        request r = route_request(RTM_NEWROUTE, CREATE_NEW, 64);
        r.attr(RTA_DST, &d, 16).word(RTA_NH_ID, 5);
        cases.push_back({"an IPv6 route on an IPv4 object", r.done(), -EINVAL,
                         "IPv6 routes can not use an IPv4 nexthop"});
    }
    for (refusal& c : cases) {
        std::string text;
        EXPECT_EQ(sock->ack_of(c.msg, &text), c.err) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
    }
    rtnl_lock();
    EXPECT_EQ(nexthop_find_by_id(&init_net, 6), nullptr) << "no refused object was kept";
    rtnl_unlock();
    EXPECT_TRUE(entries_at("2001:db8:5::", 64).empty());
}

// ---- IPv4 paths through an IPv6 gateway ----

fib_route_config via_ipv6(const char* gw, int oif)
{
    fib_route_config cfg{};
    cfg.type = RTN_UNICAST;
    cfg.protocol = RTPROT_STATIC;
    cfg.table = RT_TABLE_MAIN;
    cfg.dst_len = 24;
    cfg.dst = 0x0a000200;
    cfg.oif = oif;
    cfg.gw_family = AF_INET6;
    in6_addr g = a6(gw);
    memcpy(cfg.gw.gw6, g.s6_addr, 16);
    cfg.info.netns = &init_net;
    return cfg;
}

TEST_F(Nexthop6Test, Ipv4PathThroughAnIpv6GatewayTakesTheGatewaysDevice)
{
    fib_route_config cfg = via_ipv6("fe80::1", b->ifindex);
    nl_ext_ack ack{};
    rtnl_lock();
    fib_info* fi = fib_info_create(&cfg, &ack);
    rtnl_unlock();
    ASSERT_FALSE(IS_ERR(fi)) << PTR_ERR(fi) << " " << (ack.msg ? ack.msg : "");
    const fib_path_common& nhc = fi->paths[0].common;
    EXPECT_EQ(nhc.dev, b);
    EXPECT_EQ(nhc.oif, b->ifindex);
    EXPECT_EQ(nhc.scope, RT_SCOPE_LINK);
    EXPECT_EQ(fi->has_ipv6_gw, 1);

    // Its route message names the gateway as an IPv6 one.
    skbuff* skb = alloc_skb(NLMSG_STD_SIZE, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    ASSERT_EQ(fib_route_msg_fill(skb, 0, 1, RTM_NEWROUTE, RT_TABLE_MAIN, RTN_UNICAST, cfg.dst, 24, 0, fi, 0), 0);
    auto* nlh = reinterpret_cast<nlmsg_header*>(skb->data);
    auto attrs = reply::attrs_in(static_cast<u8*>(nlmsg_payload(nlh)) + sizeof(rt_route_header),
                                 nlh->msg_len - 16 - sizeof(rt_route_header));
    in6_addr g = a6("fe80::1");
    u16 family = AF_INET6;  // in the host's order
    std::vector<u8> via(reinterpret_cast<u8*>(&family), reinterpret_cast<u8*>(&family) + 2);
    via.insert(via.end(), g.s6_addr, g.s6_addr + 16);
    EXPECT_EQ(attrs[RTA_VIA], via);
    EXPECT_EQ(attrs.count(RTA_GATEWAY), 0u);
    EXPECT_EQ(reply::word(attrs[RTA_OIF]), u32(b->ifindex));
    kfree_skb(skb);

    rtnl_lock();
    fib_info_release(fi);
    rtnl_unlock();
}

TEST_F(Nexthop6Test, Ipv6GatewayRefusalsAreIpv6s)
{
    const struct {
        const char* name;
        const char* gw;
        int oif;
        int err;
        const char* text;
    } cases[] = {
        {"a link-local gateway without device", "fe80::1", 0, -EINVAL, "Egress device not specified"},
        {"a gateway no IPv6 route reaches", "2001:db8:99::1", a->ifindex, -EHOSTUNREACH,
         "Nexthop has invalid gateway"},
    };
    for (const auto& c : cases) {
        fib_route_config cfg = via_ipv6(c.gw, c.oif);
        nl_ext_ack ack{};
        rtnl_lock();
        fib_info* fi = fib_info_create(&cfg, &ack);
        rtnl_unlock();
        ASSERT_TRUE(IS_ERR(fi)) << c.name;
        EXPECT_EQ(PTR_ERR(fi), c.err) << c.name;
        EXPECT_STREQ(ack.msg ? ack.msg : "", c.text) << c.name;
    }
}

}  // namespace
}  // namespace varnu::fib6test
