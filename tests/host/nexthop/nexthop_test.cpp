// Nexthop objects over routing netlink and the route infos built on paths: request checks with
// their exact texts, groups with weights (bounds, selection, shrinking when a member goes,
// removal with the last one), replace rules, device events; route-info creation errors,
// sharing, metrics, multipath bounds through link down and up, and route messages.
//
// The devices are simeth pairs. The address code, ARP and the forwarding table are started once
// for the run: every device gets its IPv4 record when it registers, and device events reach the
// route infos.
#include "../rtnetlink/rtnl_fixture.h"

#include <net/arp.h>
#include <net/dst.h>
#include <net/fib_notifier.h>
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/net_sysctl.h>
#include <net/nexthop.h>
#include <uapi/varnu/in_route.h>
#include <uapi/varnu/nexthop.h>
#include <varnu/slab.h>

namespace varnu::rtnltest {
namespace {

// The default family suits single objects. Group requests pass 0, because a group belongs to no
// family, and deletes pass 0 because they go by id alone.
nexthop_msg_header nh_header(u8 family = AF_INET, u32 flags = 0)
{
    nexthop_msg_header h{};
    h.family = family;
    h.flags = flags;
    return h;
}

// Adds NLM_F_ACK itself, so a request built here can go straight to ack_of(). Get and dump
// requests are built by hand where an ack would be an extra message.
request nh_request(u16 type, u16 flags, nexthop_msg_header h)
{
    return request(type, u16(flags | NLM_F_ACK), &h, sizeof(h));
}

// The members as raw wire entries, in the order given. The second field is the weight less one:
// {2, 2, 0, 0} names object 2 with weight 3.
std::vector<u8> group_bytes(std::initializer_list<nexthop_grp> members)
{
    std::vector<u8> out;
    for (const nexthop_grp& g : members) {
        const u8* p = reinterpret_cast<const u8*>(&g);
        out.insert(out.end(), p, p + sizeof(g));
    }
    return out;
}

// Gives every case a netlink socket and a fresh device pair, and helpers that make objects through
// real requests. Subsystems are started once for the process; objects, pair and socket are per
// case.
class NexthopTest : public RtnlTest {
protected:
    // Optional because it can be opened only after the base SetUp has run, and must be closed
    // before the base TearDown.
    std::optional<route_socket> sock;
    simeth_pair pair{};

    // RouteInfoTest calls this again for its own suite. The function-local static makes the start
    // run once and hands the remembered result, good or bad, to the second suite.
    static void SetUpTestSuite()
    {
        RtnlTest::SetUpTestSuite();
        // Blackholes sit on the loopback device, which must be up; it stays up for the run.
        static const bool started = [] {
            rtnl_lock();
            // An already running loopback counts as success; dev_open is called only when the flag
            // is clear.
            int err = (init_net.loopback_dev->flags & IFACE_UP) ? 0 : dev_open(init_net.loopback_dev, nullptr);
            rtnl_unlock();
            return err == 0 && nexthop_start_up() == 0;
        }();
        ASSERT_TRUE(started);
    }
    // Order matters: the address code has to be running before simeth_create, since the pair's
    // devices get their IPv4 records when they register. The in_dev_of checks below confirm that
    // they did.
    void SetUp() override
    {
        RtnlTest::SetUp();
        // The address code gives every device its IPv4 record; the forwarding table holds the
        // routes on objects and answers address types. Started once, inside the first case (its
        // buffers need the case's caches); what they keep for the run is not counted as its.
        static const bool addresses = [] {
            // A chain in which a step runs only while err is still 0. The later steps assign err
            // inside the EXPECT, so the failing one is reported by its label and those after it
            // are skipped.
            int err = net_sysctl_start_up();
            EXPECT_EQ(err, 0) << "network sysctl tree";
            if (!err)
                EXPECT_EQ(err = devinet_start_up(), 0) << "IPv4 addresses";
            if (!err)
                EXPECT_EQ(err = arp_init(), 0) << "ARP";
            if (!err)
                EXPECT_EQ(err = fib_notifier_start(), 0) << "forwarding notifiers";
            if (!err)
                EXPECT_EQ(err = fib_rules_start(), 0) << "routing rules";
            if (!err)
                EXPECT_EQ(err = fib_start_up(), 0) << "forwarding table";
            // Finish what the start deferred to RCU and to work queues, so that it does not run
            // later and shift the allocation count taken below.
            rcu_barrier();
            workqueue_host_run_pending();
            return err == 0;
        }();
        ASSERT_TRUE(addresses);
        // Counted after the one-time start and before the socket and the pair exist, so both
        // belong to the case and TearDown has to give them back.
        live_before = host::alloc_live;
        sock.emplace();
        // Without this option the acks would carry an error number but no message text, and the
        // cases compare the texts.
        s().option(NLO_EXTENDED_ACKS, 1);
        ASSERT_EQ(simeth_create(&pair, nullptr, nullptr, 16), 0);
        ASSERT_NE(in_dev_of(pair.a), nullptr);
        ASSERT_NE(in_dev_of(pair.b), nullptr);
        ASSERT_NE(in_dev_of(init_net.loopback_dev), nullptr);  // blackholes sit on it
    }
    // Objects go before the devices their paths point at. The first barrier completes the
    // callbacks queued by the deletes before the pair is destroyed, the second those queued by the
    // destruction itself.
    void TearDown() override
    {
        remove_all_nexthops();
        rcu_barrier();
        simeth_destroy(&pair);
        rcu_barrier();
        sock.reset();
        RtnlTest::TearDown();
    }

    route_socket& s() { return *sock; }

    // Starts again from the lowest id after each delete instead of walking the tree, because
    // deleting a member can take a group with it and a remembered node would then be stale. The
    // lock is released before the delete, which is a netlink request of its own.
    static void remove_all_nexthops()
    {
        for (;;) {
            rtnl_lock();
            rb_node* p = rb_first(&init_net.ipv4.nexthop_tree);
            // The id is copied while the lock is held; 0 stands for an empty tree and ends the
            // loop.
            u32 id = p ? rb_entry(p, &nexthop::tree_link)->id : 0;
            rtnl_unlock();
            if (!id)
                break;
            delete_id(id);
        }
    }
    // Uses a socket of its own, so its ack cannot mix with replies a case has yet to read from
    // s(), and so that the static clean-up can call it.
    static void delete_id(u32 id)
    {
        route_socket t;
        request r = nh_request(RTM_DELNEXTHOP, 0, nh_header(0));
        r.word(NEXTHOP_ATTR_ID, id);
        EXPECT_EQ(t.ack_of(r.done()), 0) << "delete " << id;
    }

    // A path on a device without a gateway. Returns 0 or a negative error, with the ack's message
    // in `text` when one is given; replace cases pass their own flags.
    int add_dev_nexthop(u32 id, net_device* dev, std::string* text = nullptr, u16 flags = NLM_F_CREATE)
    {
        request r = nh_request(RTM_NEWNEXTHOP, flags, nh_header());
        r.word(NEXTHOP_ATTR_ID, id).word(NEXTHOP_ATTR_OIF, u32(dev->ifindex));
        return s().ack_of(r.done(), text);
    }
    // The attribute is a bare flag with no payload, and no device is named, since the two together
    // are refused. A second call with the same id gives -EEXIST, as the request does not ask to
    // replace.
    int add_blackhole(u32 id)
    {
        request r = nh_request(RTM_NEWNEXTHOP, NLM_F_CREATE, nh_header());
        r.word(NEXTHOP_ATTR_ID, id).attr(NEXTHOP_ATTR_BLACKHOLE, nullptr, 0);
        return s().ack_of(r.done());
    }
    // The family has to be 0 here; with AF_INET the request is refused as "Invalid family for
    // group".
    int add_group(u32 id, std::initializer_list<nexthop_grp> members, std::string* text = nullptr,
                  u16 flags = NLM_F_CREATE)
    {
        request r = nh_request(RTM_NEWNEXTHOP, flags, nh_header(0));
        std::vector<u8> g = group_bytes(members);
        r.word(NEXTHOP_ATTR_ID, id).attr(NEXTHOP_ATTR_GROUP, g.data(), g.size());
        return s().ack_of(r.done(), text);
    }
    // Returns null for an unknown id. Callers give no reference back and the lock is already
    // released, so use the pointer only while the object is known to exist and look it up again
    // after a delete.
    static nexthop* find(u32 id)
    {
        rtnl_lock();
        nexthop* nh = nexthop_find_by_id(&init_net, id);
        rtnl_unlock();
        return nh;
    }
};

// ---- request checks ----

struct refusal {
    const char* name;
    // The family and flags sent in front of the attributes; some rows are wrong in this header
    // alone.
    nexthop_msg_header hdr;
    // Added to NLM_F_CREATE, which the loop sets for every row.
    u16 nlflags;
    // A plain function pointer, so the lambdas capture nothing and the table can be static. The
    // interface index, known only once the pair exists, comes in as an argument.
    void (*attrs)(request& r, int ifindex);
    int error;
    const char* text;
};

// Each row is meant to break one rule and reach the check named by its text, so the order of the
// checks is tested too where a request could fail in more than one way.
TEST_F(NexthopTest, NewRequestsAreRefusedWithTheirReason)
{
    // The one object that exists. Rows that name id 7 get past the lookup and fail for their own
    // reason.
    ASSERT_EQ(add_blackhole(7), 0);
    static const refusal cases[] = {
        {"weight byte 255", nh_header(0), 0,
         [](request& r, int) {
             // The byte holds the weight less one, so 255 would ask for a weight of 256.
             auto g = group_bytes({{7, 255, 0, 0}});
             r.word(NEXTHOP_ATTR_ID, 20).attr(NEXTHOP_ATTR_GROUP, g.data(), g.size());
         },
         -EINVAL, "Invalid value for weight"},
        {"one id twice", nh_header(0), 0,
         [](request& r, int) {
             // Object 8 does not exist, yet the expected text is about the repeated 7: duplicates
             // are found before members are looked up. The differing weight of the second 7 does
             // not make it another member.
             auto g = group_bytes({{7, 0, 0, 0}, {8, 0, 0, 0}, {7, 1, 0, 0}});
             r.word(NEXTHOP_ATTR_ID, 20).attr(NEXTHOP_ATTR_GROUP, g.data(), g.size());
         },
         -EINVAL, "Nexthop id can not be used twice in a group"},
        {"reserved field set", nh_header(0), 0,
         [](request& r, int) {
             auto g = group_bytes({{7, 0, 0, 1}});
             r.attr(NEXTHOP_ATTR_GROUP, g.data(), g.size());
         },
         -EINVAL, "Reserved fields in nexthop_grp must be 0"},
        {"group length not whole entries", nh_header(0), 0,
         [](request& r, int) {
             // Entries are eight bytes, so twelve are one and a half of them.
             u8 g[12] = {};
             r.attr(NEXTHOP_ATTR_GROUP, g, sizeof(g));
         },
         -EINVAL, "Invalid length for nexthop group attribute"},
        {"member that does not exist", nh_header(0), 0,
         [](request& r, int) {
             auto g = group_bytes({{99, 0, 0, 0}});
             r.attr(NEXTHOP_ATTR_GROUP, g.data(), g.size());
         },
         -EINVAL, "Invalid nexthop id"},
        {"group of a family", nh_header(AF_INET), 0,
         [](request& r, int) {
             // The member is valid, which leaves the AF_INET in the header as the reason.
             auto g = group_bytes({{7, 0, 0, 0}});
             r.attr(NEXTHOP_ATTR_GROUP, g.data(), g.size());
         },
         -EINVAL, "Invalid family for group"},
        {"group with a device", nh_header(0), 0,
         [](request& r, int ifindex) {
             auto g = group_bytes({{7, 0, 0, 0}});
             r.attr(NEXTHOP_ATTR_GROUP, g.data(), g.size()).word(NEXTHOP_ATTR_OIF, u32(ifindex));
         },
         -EINVAL, "No other attributes can be set in nexthop groups"},
        {"family 0 without group", nh_header(0), 0, [](request& r, int) { r.attr(NEXTHOP_ATTR_BLACKHOLE, nullptr, 0); },
         -EINVAL, "Invalid address family"},
        {"flags other than onlink", nh_header(AF_INET, 1), 0,
         [](request& r, int) { r.attr(NEXTHOP_ATTR_BLACKHOLE, nullptr, 0); }, -EINVAL,
         "Invalid nexthop flags in ancillary header"},
        {"blackhole with a device", nh_header(), 0,
         [](request& r, int ifindex) { r.attr(NEXTHOP_ATTR_BLACKHOLE, nullptr, 0).word(NEXTHOP_ATTR_OIF, u32(ifindex)); },
         -EINVAL, "Blackhole attribute can not be used with gateway or oif"},
        {"no device", nh_header(), 0, [](request& r, int) { r.word(NEXTHOP_ATTR_ID, 30); }, -EINVAL,
         "Device attribute required for non-blackhole nexthops"},
        {"unknown device", nh_header(), 0, [](request& r, int) { r.word(NEXTHOP_ATTR_OIF, 9999); }, -EINVAL,
         "Invalid device index"},
        {"onlink without gateway", nh_header(AF_INET, NEXTHOP_FLAG_ONLINK), 0,
         [](request& r, int ifindex) { r.word(NEXTHOP_ATTR_OIF, u32(ifindex)); }, -EINVAL,
         "ONLINK flag can not be set for nexthop without a gateway"},
        {"IPv4 gateway of 16 bytes", nh_header(), 0,
         [](request& r, int ifindex) {
             // The right family with the length of an IPv6 address: the size is checked against
             // the family in the header.
             u8 gw[16] = {10};
             r.word(NEXTHOP_ATTR_OIF, u32(ifindex)).attr(NEXTHOP_ATTR_GATEWAY, gw, sizeof(gw));
         },
         -EINVAL, "Invalid gateway"},
        {"dump filter in a new request", nh_header(), 0,
         [](request& r, int) { r.attr(NEXTHOP_ATTR_GROUPS, nullptr, 0); }, -EINVAL, "Invalid attributes in request"},
        {"replace without id", nh_header(), NLM_F_REPLACE,
         [](request& r, int) { r.attr(NEXTHOP_ATTR_BLACKHOLE, nullptr, 0); }, -EINVAL, "Replace requires nexthop id"},
    };
    for (const refusal& c : cases) {
        // The message is built anew for each row, and `text` below starts empty, so nothing
        // carries over from the row before.
        request r = nh_request(RTM_NEWNEXTHOP, u16(NLM_F_CREATE | c.nlflags), c.hdr);
        c.attrs(r, pair.a->ifindex);
        std::string text;
        EXPECT_EQ(s().ack_of(r.done(), &text), c.error) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
    }
    // Ids 20 and 30 were named in refused requests; a refusal must leave no object behind.
    EXPECT_EQ(find(20), nullptr);
    EXPECT_EQ(find(30), nullptr);
}

// Carrier loss and an interface that is administratively down give the same error number, so the
// text is what tells the two checks apart.
TEST_F(NexthopTest, DeviceThatIsDownOrWithoutCarrierIsRefused)
{
    simeth_set_carrier(pair.a, false);
    std::string text;
    EXPECT_EQ(add_dev_nexthop(1, pair.a, &text), -ENETDOWN);
    EXPECT_EQ(text, "Carrier for nexthop device is down");
    // Carrier is restored first, so the second refusal can come only from closing the device.
    simeth_set_carrier(pair.a, true);
    rtnl_lock();
    dev_close(pair.a);
    rtnl_unlock();
    EXPECT_EQ(add_dev_nexthop(1, pair.a, &text), -ENETDOWN);
    EXPECT_EQ(text, "Nexthop device is not up");
    EXPECT_EQ(find(1), nullptr);
}

// A blackhole has no path to share traffic with, so it may be a group's sole member but not one of
// several.
TEST_F(NexthopTest, BlackholesJoinOnlyOnePathGroups)
{
    ASSERT_EQ(add_blackhole(1), 0);
    ASSERT_EQ(add_dev_nexthop(2, pair.a), 0);
    std::string text;
    EXPECT_EQ(add_group(10, {{1, 0, 0, 0}, {2, 0, 0, 0}}, &text), -EINVAL);
    EXPECT_EQ(text, "Blackhole nexthop can not be used in a group with more than 1 path");
    ASSERT_EQ(add_group(11, {{1, 0, 0, 0}}), 0);
    // The group takes the nature of its one member, which is also how a route on such a group
    // becomes a blackhole route.
    EXPECT_TRUE(nexthop_is_blackhole(find(11)));
    // Group 11 has a single member and is refused as a member all the same: groups do not nest.
    EXPECT_EQ(add_group(12, {{11, 0, 0, 0}}, &text), -EINVAL);
    EXPECT_EQ(text, "Multipath group can not be a nexthop within a group");
    // The id is taken and NLM_F_REPLACE is not set, so the existing object is left as it is.
    EXPECT_EQ(add_blackhole(1), -EEXIST);
}

// ---- groups ----

TEST_F(NexthopTest, GroupWeightsSplitTheHashSpace)
{
    // Weights 1 and 3 share a hash space of 0x80000000 values. A member's upper bound is the
    // weight up to and including it, over the total, times that space, less one: 1/4 gives
    // 0x1FFFFFFF and 4/4 gives 0x7FFFFFFF.
    ASSERT_EQ(add_dev_nexthop(1, pair.a), 0);
    ASSERT_EQ(add_dev_nexthop(2, pair.b), 0);
    ASSERT_EQ(add_group(10, {{1, 0, 0, 0}, {2, 2, 0, 0}}), 0);
    nexthop* grp = find(10);
    ASSERT_NE(grp, nullptr);
    ASSERT_EQ(grp->group->num_nh, 2);
    EXPECT_EQ(grp->group->members[0].weight, 1);
    EXPECT_EQ(grp->group->members[1].weight, 3);
    EXPECT_EQ(atomic_read(&grp->group->members[0].upper_bound), 0x1FFFFFFF);
    EXPECT_EQ(atomic_read(&grp->group->members[1].upper_bound), 0x7FFFFFFF);
    struct {
        int hash;
        u32 id;
    } picks[] = {{0, 1}, {0x1FFFFFFF, 1}, {0x20000000, 2}, {0x7FFFFFFF, 2}};
    // Both ends of each share. Bounds are inclusive, so 0x1FFFFFFF still belongs to object 1 and
    // the next value is the first of object 2.
    for (auto& p : picks) {
        nexthop* chosen = nexthop_select_path(grp, p.hash);
        ASSERT_NE(chosen, nullptr) << p.hash;
        EXPECT_EQ(chosen->id, p.id) << std::hex << p.hash;
    }
    EXPECT_EQ(nexthop_select_path(find(1), 0x7FFFFFFF), find(1)) << "a single object is its own path";
}

// Deleting a member rewrites the groups that hold it: the rest take over its share, and a group
// left with no member is deleted without a request naming it.
TEST_F(NexthopTest, GroupShrinksWithItsMembersAndGoesWithTheLast)
{
    ASSERT_EQ(add_dev_nexthop(1, pair.a), 0);
    ASSERT_EQ(add_dev_nexthop(2, pair.b), 0);
    ASSERT_EQ(add_group(10, {{1, 0, 0, 0}, {2, 2, 0, 0}}), 0);
    route_socket listener(0);
    int group = RTGROUP_NEXTHOP;
    // Joined after the three objects are made, so the queue holds what the delete causes and not
    // the messages of their creation.
    listener.option(NLO_JOIN_GROUP, group);

    delete_id(2);
    std::vector<reply> seen = listener.drain();
    std::vector<std::pair<u16, u32>> messages;
    for (reply& r : seen) {
        // The attributes begin behind the family's fixed header, so its size has to be set before
        // attrs() is called.
        r.hdrlen = int(sizeof(nexthop_msg_header));
        messages.push_back({r.hdr.msg_type, reply::word(r.attrs()[NEXTHOP_ATTR_ID])});
    }
    // The order counts: a listener first learns that object 2 is gone, then gets group 10 again
    // with the members it has left.
    std::vector<std::pair<u16, u32>> want = {{RTM_DELNEXTHOP, 2}, {RTM_NEWNEXTHOP, 10}};
    EXPECT_EQ(messages, want);
    nexthop* grp = find(10);
    ASSERT_NE(grp, nullptr);
    ASSERT_EQ(grp->group->num_nh, 1);
    EXPECT_EQ(grp->group->members[0].nh->id, 1u);
    // With weight 1 out of a total of 1, the remaining member's bound moves from 0x1FFFFFFF to the
    // end of the hash space.
    EXPECT_EQ(atomic_read(&grp->group->members[0].upper_bound), 0x7FFFFFFF);

    // Object 1 is now the last member, so this one request removes group 10 as well.
    delete_id(1);
    EXPECT_EQ(find(10), nullptr);
    EXPECT_EQ(find(1), nullptr);
}

TEST_F(NexthopTest, GetAnswersTheGroupAndItsWeights)
{
    ASSERT_EQ(add_dev_nexthop(1, pair.a), 0);
    ASSERT_EQ(add_dev_nexthop(2, pair.b), 0);
    ASSERT_EQ(add_group(10, {{1, 4, 0, 0}, {2, 0, 0, 0}}), 0);
    nexthop_msg_header h{};
    // No NLM_F_ACK here: the answer is then the only message, as the size check below expects.
    request r(RTM_GETNEXTHOP, 0, &h, sizeof(h));
    r.word(NEXTHOP_ATTR_ID, 10);
    ASSERT_GE(s().send(r.done()), 0);
    std::vector<reply> got = s().drain();
    ASSERT_EQ(got.size(), 1u);
    got[0].hdrlen = int(sizeof(nexthop_msg_header));
    ASSERT_EQ(got[0].hdr.msg_type, RTM_NEWNEXTHOP);
    auto a = got[0].attrs();
    EXPECT_EQ(reply::word(a[NEXTHOP_ATTR_ID]), 10u);
    // Members come back in the order they were given and in the same form, weight less one, so the
    // request's own bytes can be compared.
    EXPECT_EQ(a[NEXTHOP_ATTR_GROUP], group_bytes({{1, 4, 0, 0}, {2, 0, 0, 0}}));

    // A failed lookup has no object to send, so this request asks for an ack to carry the error.
    request missing(RTM_GETNEXTHOP, NLM_F_ACK, &h, sizeof(h));
    missing.word(NEXTHOP_ATTR_ID, 77);
    EXPECT_EQ(s().ack_of(missing.done()), -ENOENT);
    request extra(RTM_GETNEXTHOP, NLM_F_ACK, &h, sizeof(h));
    // Object 10 exists, so the refusal is due to the extra attribute and not to the id.
    extra.word(NEXTHOP_ATTR_ID, 10).word(NEXTHOP_ATTR_OIF, 1);
    std::string text;
    EXPECT_EQ(s().ack_of(extra.done(), &text), -EINVAL);
    EXPECT_EQ(text, "Unexpected attribute in request");
}

// With NLM_F_REPLACE alone the id has to exist; together with NLM_F_CREATE a missing id is made.
// In either case a single object cannot turn into a group.
TEST_F(NexthopTest, ReplaceKeepsKindsAndNeedsCreateForNewIds)
{
    ASSERT_EQ(add_dev_nexthop(1, pair.a), 0);
    ASSERT_EQ(add_dev_nexthop(2, pair.b), 0);
    std::string text;
    EXPECT_EQ(add_group(1, {{2, 0, 0, 0}}, &text, NLM_F_REPLACE), -EINVAL);
    EXPECT_EQ(text, "Can not replace a nexthop with a nexthop group.");
    // The refused replace must not have changed the object halfway.
    EXPECT_EQ(find(1)->is_group, 0);

    EXPECT_EQ(add_dev_nexthop(5, pair.a, &text, NLM_F_REPLACE), -ENOENT);
    EXPECT_EQ(text, "Replace specified without create and no entry exists");
    EXPECT_EQ(find(5), nullptr);
    EXPECT_EQ(add_dev_nexthop(5, pair.a, nullptr, NLM_F_REPLACE | NLM_F_CREATE), 0);
    ASSERT_NE(find(5), nullptr);

    // A single replaced by a single takes the new path in place.
    nexthop* one = find(1);
    // The object keeps its address and only its path changes, so whatever already points at it
    // follows to the new device without being linked again.
    ASSERT_EQ(add_dev_nexthop(1, pair.b, nullptr, NLM_F_REPLACE), 0);
    EXPECT_EQ(find(1), one);
    EXPECT_EQ(nexthop_path_common(one)->dev, pair.b);
}

TEST_F(NexthopTest, DeviceGoingDownTakesItsObjectsButNotBlackholes)
{
    ASSERT_EQ(add_dev_nexthop(1, pair.a), 0);
    ASSERT_EQ(add_dev_nexthop(2, pair.b), 0);
    ASSERT_EQ(add_blackhole(3), 0);
    // Both devices change under one hold of the lock. Object 1 goes with its device, object 2 sits
    // on the other end of the pair and stays.
    rtnl_lock();
    dev_close(pair.a);
    // The result is kept so that the flag is put back below only if it was really cleared.
    int lo_err = dev_change_flags(init_net.loopback_dev, init_net.loopback_dev->flags & ~IFACE_UP, nullptr);
    rtnl_unlock();
    EXPECT_EQ(find(1), nullptr);
    EXPECT_NE(find(2), nullptr);
    EXPECT_NE(find(3), nullptr) << "a blackhole outlives its device going down";
    // Loopback was brought up once for the whole run. Left down here, it would fail the blackhole
    // cases that come after this one.
    rtnl_lock();
    if (!lo_err)
        EXPECT_EQ(dev_change_flags(init_net.loopback_dev, init_net.loopback_dev->flags | IFACE_UP, nullptr), 0);
    rtnl_unlock();
}

// Ids of a dump's objects, in order; the filter attributes are added by `attrs`.
TEST_F(NexthopTest, DumpsWalkIdsInOrderThroughTheirFilters)
{
    // Made in the order 5, 2, 9, 7, so the ascending ids expected below come from the walk and not
    // from the order of creation.
    ASSERT_EQ(add_dev_nexthop(5, pair.b), 0);
    ASSERT_EQ(add_dev_nexthop(2, pair.a), 0);
    ASSERT_EQ(add_blackhole(9), 0);
    ASSERT_EQ(add_group(7, {{2, 0, 0, 0}, {5, 0, 0, 0}}), 0);
    // Sends one dump and returns the ids it lists. `room` limits each read and `attrs` adds the
    // filter, with pair.a's index as its argument.
    auto dump = [&](void (*attrs)(request& r, int a), size_t room, int* error = nullptr) {
        nexthop_msg_header h{};
        request r(RTM_GETNEXTHOP, NLM_F_DUMP, &h, sizeof(h));
        attrs(r, pair.a->ifindex);
        EXPECT_GE(s().send(r.done()), 0);
        std::vector<u32> ids;
        for (reply& m : s().drain(room)) {
            // A dump reports its result in the closing NLMSG_DONE message, so a refused filter
            // shows up there and not in an ack.
            if (m.hdr.msg_type == NLMSG_DONE && error)
                *error = m.error();
            if (m.hdr.msg_type != RTM_NEWNEXTHOP)
                continue;
            // Every object of a dump has to be marked as part of a multipart answer, or a reader
            // would stop after the first.
            EXPECT_TRUE(m.hdr.msg_flags & NLM_F_MULTI);
            m.hdrlen = int(sizeof(nexthop_msg_header));
            ids.push_back(reply::word(m.attrs()[NEXTHOP_ATTR_ID]));
        }
        return ids;
    };
    EXPECT_EQ(dump([](request&, int) {}, 1 << 16), (std::vector<u32>{2, 5, 7, 9}));
    // A room of 200 bytes has to give the same list as one of 64 KiB, with no id lost or repeated
    // where one read ends and the next begins.
    EXPECT_EQ(dump([](request&, int) {}, 200), (std::vector<u32>{2, 5, 7, 9})) << "resumed over small reads";
    // The device filter looks at an object's own path: group 7 contains object 2 but is not listed
    // for pair.a.
    EXPECT_EQ(dump([](request& r, int a) { r.word(NEXTHOP_ATTR_OIF, u32(a)); }, 1 << 16), (std::vector<u32>{2}));
    EXPECT_EQ(dump([](request& r, int) { r.attr(NEXTHOP_ATTR_GROUPS, nullptr, 0); }, 1 << 16), (std::vector<u32>{7}));
    int error = 0;
    EXPECT_TRUE(dump([](request& r, int) { r.word(NEXTHOP_ATTR_ID, 2); }, 1 << 16, &error).empty());
    EXPECT_EQ(error, -EINVAL) << "an id is no dump filter";
}

// ---- route infos ----

class RouteInfoTest : public NexthopTest {
protected:
    // One entry for each successful create(), which is one reference. A shared info is therefore
    // listed more than once, and a case that releases one by hand must take an entry out.
    std::vector<fib_info*> made;

    // The shared info hashes are made with the first info and kept: make them before any
    // case counts its allocations.
    static void SetUpTestSuite()
    {
        // The base suite goes first: the blackhole info made below needs loopback up.
        NexthopTest::SetUpTestSuite();
        fib_route_config cfg{};
        // A blackhole route needs neither device nor gateway, so the namespace is all that has to
        // be filled in.
        cfg.type = RTN_BLACKHOLE;
        cfg.info.netns = &init_net;
        rtnl_lock();
        fib_info* fi = fib_info_create(&cfg, nullptr);
        ASSERT_FALSE(IS_ERR(fi));
        fib_info_release(fi);
        rtnl_unlock();
        // Lets the released info be freed now and not during the first case, where it would
        // disturb the count.
        rcu_barrier();
    }

    // The infos refer to the pair's devices and to nexthop objects, so they are released before
    // the base TearDown removes both.
    void TearDown() override
    {
        rtnl_lock();
        for (fib_info* fi : made)
            fib_info_release(fi);
        rtnl_unlock();
        made.clear();
        NexthopTest::TearDown();
    }
    // A valid static route that cases then alter in one respect. The scope stays 0, universe. Pass
    // oif 0 when the paths come from a multipath stream or a nexthop object.
    static fib_route_config unicast(int oif)
    {
        fib_route_config cfg{};
        cfg.type = RTN_UNICAST;
        cfg.protocol = RTPROT_STATIC;
        cfg.table = RT_TABLE_MAIN;
        cfg.dst_len = 24;
        cfg.dst = 0x0a000100;
        cfg.oif = oif;
        cfg.info.netns = &init_net;
        return cfg;
    }
    // Works on a copy of the request, so the caller's can be altered and used again. A multipath
    // stream is only pointed at and has to stay alive through the call.
    fib_info* create(fib_route_config cfg, std::string* text = nullptr)
    {
        nl_ext_ack ack{};
        rtnl_lock();
        fib_info* fi = fib_info_create(&cfg, &ack);
        rtnl_unlock();
        // Written on success as well, so a text left from an earlier call cannot be mistaken for
        // this one's.
        if (text)
            *text = ack.msg ? ack.msg : "";
        if (!IS_ERR(fi))
            made.push_back(fi);
        return fi;
    }
    // Returns 0 if the request was accepted after all; the info is then in `made` and TearDown
    // still releases it.
    int create_error(fib_route_config cfg, std::string* text)
    {
        fib_info* fi = create(cfg, text);
        return IS_ERR(fi) ? int(PTR_ERR(fi)) : 0;
    }
};

// A multipath stream: each element (interface, hops) then its attributes.
struct multipath {
    std::vector<u8> b;
    // Where the header of the element being built starts; close() writes the length there.
    size_t open_at = 0;
    // Ends the element before it, then starts a new one with the length of a bare header. `hops`
    // is the weight less one, so 2 stands for weight 3.
    multipath& element(int ifindex, u8 hops, u8 flags = 0)
    {
        close();
        open_at = b.size();
        rt_nexthop_header h{8, flags, hops, ifindex};
        const u8* p = reinterpret_cast<const u8*>(&h);
        b.insert(b.end(), p, p + sizeof(h));
        return *this;
    }
    // The length counts the 4-byte header and the payload but not the padding. Six bytes of
    // RTA_VIA give a length of 10 and take up 12 bytes, so the next attribute starts aligned.
    multipath& attr(u16 type, const void* v, size_t n)
    {
        nla_header a{u16(4 + n), type};
        const u8* p = reinterpret_cast<const u8*>(&a);
        b.insert(b.end(), p, p + 4);
        b.insert(b.end(), static_cast<const u8*>(v), static_cast<const u8*>(v) + n);
        while (b.size() % 4)
            b.push_back(0);
        return *this;
    }
    // Writes the element's true length, padding included, over the first two bytes of its header:
    // with one 4-byte gateway that is 8 + 8 = 16. On an empty stream it does nothing, which the
    // first element() relies on; calling it twice does no harm.
    multipath& close()
    {
        if (b.size() > open_at) {
            u16 len = u16(b.size() - open_at);
            memcpy(&b[open_at], &len, 2);
        }
        return *this;
    }
};

TEST_F(RouteInfoTest, InvalidRequestsAreRefusedWithTheirReason)
{
    u32 gw = 0x0a000001;
    multipath both;
    both.element(pair.a->ifindex, 0).attr(RTA_GATEWAY, &gw, 4);
    // Six bytes: the family in the first two, then a 4-byte address of zeros.
    u16 via[3] = {AF_INET, 0, 0};
    both.attr(RTA_VIA, via, 6).close();
    multipath trailing;
    trailing.element(pair.a->ifindex, 0).close();
    // Added after close(), so the element's length does not cover them, and four bytes are too few
    // for another element header. Another close() here would take them into the element.
    trailing.b.insert(trailing.b.end(), {0, 0, 0, 0});
    multipath dead_flag;
    dead_flag.element(pair.a->ifindex, 0, RTNH_F_DEAD).close();
    multipath other_oif;
    // The base request names pair.a as its device while this element names pair.b.
    other_oif.element(pair.b->ifindex, 0).close();

    struct rcase {
        const char* name;
        // Captures nothing, so the locally built streams reach it through `arg`. The request keeps
        // a pointer into the stream's bytes, which is why the streams live as long as the loop.
        void (*edit)(fib_route_config& c, void* arg);
        void* arg;
        int error;
        const char* text;
    };
    const rcase cases[] = {
        {"blackhole with a device", [](fib_route_config& c, void*) { c.type = RTN_BLACKHOLE; }, nullptr, -EINVAL,
         "Gateway, device and multipath can not be specified for this route type"},
        {"host scope with a gateway",
         [](fib_route_config& c, void*) {
             c.scope = RT_SCOPE_HOST;
             c.gw_family = AF_INET;
             c.gw.gw4 = 0x0a000001;
         },
         nullptr, -EINVAL, "Route with host scope can not have a gateway"},
        {"dead flag", [](fib_route_config& c, void*) { c.flags = RTNH_F_DEAD; }, nullptr, -EINVAL,
         "Invalid rtm_flags - can not contain DEAD or LINKDOWN"},
        {"local route of universe scope", [](fib_route_config& c, void*) { c.type = RTN_LOCAL; }, nullptr, -EINVAL,
         "Invalid scope"},
        {"nexthop object that does not exist", [](fib_route_config& c, void*) { c.nh_id = 4242; c.oif = 0; },
         nullptr, -EINVAL, "Nexthop id does not exist"},
        {"gateway and via in one element",
         [](fib_route_config& c, void* m) {
             c.multipath = static_cast<multipath*>(m)->b.data();
             c.multipath_len = int(static_cast<multipath*>(m)->b.size());
         },
         &both, -EINVAL, "Nexthop configuration can not contain both GATEWAY and VIA"},
        {"bytes after the elements",
         [](fib_route_config& c, void* m) {
             c.multipath = static_cast<multipath*>(m)->b.data();
             c.multipath_len = int(static_cast<multipath*>(m)->b.size());
         },
         &trailing, -EINVAL, "Invalid nexthop configuration - extra data after nexthops"},
        {"element marked dead",
         [](fib_route_config& c, void* m) {
             c.multipath = static_cast<multipath*>(m)->b.data();
             c.multipath_len = int(static_cast<multipath*>(m)->b.size());
         },
         &dead_flag, -EINVAL, "Invalid flags for nexthop - can not contain DEAD or LINKDOWN"},
        {"element device other than RTA_OIF",
         [](fib_route_config& c, void* m) {
             c.multipath = static_cast<multipath*>(m)->b.data();
             c.multipath_len = int(static_cast<multipath*>(m)->b.size());
         },
         &other_oif, -EINVAL, "Nexthop device index does not match RTA_OIF"},
        {"pervasive flag without gateway", [](fib_route_config& c, void*) { c.flags = RTNH_F_PERVASIVE; }, nullptr,
         -EINVAL, "Invalid flags for nexthop - PERVASIVE and ONLINK can not be set"},
    };
    for (const rcase& c : cases) {
        // Every row starts from a good request on pair.a and changes what its name says. The
        // blackhole row needs no more than a new type, because the device is already set.
        fib_route_config cfg = unicast(pair.a->ifindex);
        c.edit(cfg, c.arg);
        std::string text;
        EXPECT_EQ(create_error(cfg, &text), c.error) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
    }
}

TEST_F(RouteInfoTest, PathsOnADeviceThatIsDownAreRefused)
{
    rtnl_lock();
    dev_close(pair.a);
    rtnl_unlock();
    std::string text;
    // A path that names just a device is refused with one text, an onlink gateway below with
    // another: they are checked in different places.
    EXPECT_EQ(create_error(unicast(pair.a->ifindex), &text), -ENETDOWN);
    EXPECT_EQ(text, "Device for nexthop is not up");

    fib_route_config onlink = unicast(pair.a->ifindex);
    onlink.flags = RTNH_F_ONLINK;
    onlink.gw_family = AF_INET;
    onlink.gw.gw4 = 0x0a000001;
    EXPECT_EQ(create_error(onlink, &text), -ENETDOWN);
    EXPECT_EQ(text, "Nexthop device is not up");
    // The device is still down, yet the scope is what gets reported, so it is checked first. A
    // gateway is reached at link scope, and the route over it must be wider than that.
    onlink.scope = RT_SCOPE_LINK;
    EXPECT_EQ(create_error(onlink, &text), -EINVAL);
    EXPECT_EQ(text, "Nexthop has invalid scope");
}

TEST_F(RouteInfoTest, EqualRequestsShareOneInfo)
{
    fib_info* a = create(unicast(pair.a->ifindex));
    ASSERT_FALSE(IS_ERR(a));
    fib_info* b = create(unicast(pair.a->ifindex));
    // Equal requests yield the same info, with treeref counting the routes on it. `made` then
    // holds the pointer twice, once for each reference.
    ASSERT_EQ(a, b);
    EXPECT_EQ(a->treeref, 2);
    fib_route_config other = unicast(pair.a->ifindex);
    // The priority is part of what is compared, so this alone makes a separate info.
    other.priority = 5;
    fib_info* c = create(other);
    ASSERT_FALSE(IS_ERR(c));
    EXPECT_NE(c, a);

    rtnl_lock();
    fib_info_release(a);
    rtnl_unlock();
    // The reference just released was one of the two entries for this info; left in, TearDown
    // would release it twice.
    made.erase(made.begin());
    EXPECT_EQ(a->treeref, 1);
    EXPECT_EQ(a->dead, 0) << "the second route still uses it";

    // Deletion matching: no priority matches both; priority 5 only the second.
    fib_route_config del{};
    // Fields left at zero are not compared. A result of 0 means a match and 1 a mismatch.
    del.info.netns = &init_net;
    rtnl_lock();
    EXPECT_EQ(fib_route_paths_match(&del, a, nullptr), 0);
    del.priority = 5;
    EXPECT_EQ(fib_route_paths_match(&del, a, nullptr), 1);
    EXPECT_EQ(fib_route_paths_match(&del, c, nullptr), 0);
    // The priority still fits the second info, but its path is on pair.a, so the device alone
    // decides.
    del.oif = pair.b->ifindex;
    EXPECT_EQ(fib_route_paths_match(&del, c, nullptr), 1);
    rtnl_unlock();
}

TEST_F(RouteInfoTest, MetricsAreCheckedAndCapped)
{
    struct metric {
        u16 type;
        std::vector<u8> payload;
    };
    // Packs attributes as a request would: the length without padding, then zeros up to the next
    // multiple of four.
    auto stream = [](std::initializer_list<metric> ms) {
        std::vector<u8> b;
        for (const metric& m : ms) {
            nla_header a{u16(4 + m.payload.size()), m.type};
            const u8* p = reinterpret_cast<const u8*>(&a);
            b.insert(b.end(), p, p + 4);
            b.insert(b.end(), m.payload.begin(), m.payload.end());
            while (b.size() % 4)
                b.push_back(0);
        }
        return b;
    };
    auto word = [](u32 v) {
        std::vector<u8> b(4);
        memcpy(b.data(), &v, 4);
        return b;
    };
    // Attribute type n is stored at metrics[n - 1]. Type 10 with 300 is cut to 255 in metrics[9],
    // type 2 with 70000 to 65520 in metrics[1]; 1400 and 7 are within range and kept.
    std::vector<u8> ok = stream({{10, word(300)}, {2, word(70000)}, {8, word(1400)}, {3, word(7)}});
    nl_ext_ack ack{};
    dst_metric_block* m = ip_fib_metrics_init(&init_net, reinterpret_cast<nla_header*>(ok.data()), int(ok.size()), &ack);
    ASSERT_FALSE(IS_ERR(m));
    EXPECT_EQ(m->metrics[9], 255u) << "hop limit";
    EXPECT_EQ(m->metrics[1], 65520u) << "MTU";
    EXPECT_EQ(m->metrics[7], 1400u);
    EXPECT_EQ(m->metrics[2], 7u);
    ip_fib_metrics_put(m);

    struct bad {
        std::vector<u8> s;
        const char* text;
    } bads[] = {
        {stream({{18, word(1)}}), "Invalid metric type"},
        {stream({{16, {'n', 'o', 'n', 'e', 0}}}), "Unknown tcp congestion algorithm"},
        {stream({{2, {1, 2}}}), "Invalid attribute in metrics"},
        {stream({{12, word(0x10)}}), "Unknown flag set in feature mask in metrics attribute"},
    };
    // Each stream has one bad attribute: a type out of range, an unknown algorithm name, a payload
    // too short for a word, an unknown feature bit. The error number is the same, so the text
    // identifies the check.
    for (bad& b : bads) {
        nl_ext_ack e{};
        dst_metric_block* r = ip_fib_metrics_init(&init_net, reinterpret_cast<nla_header*>(b.s.data()), int(b.s.size()), &e);
        ASSERT_TRUE(IS_ERR(r)) << b.text;
        EXPECT_EQ(PTR_ERR(r), -EINVAL) << b.text;
        EXPECT_STREQ(e.msg, b.text);
    }
    // Without metrics the shared default block is returned and nothing is allocated, so there is
    // nothing to put.
    EXPECT_EQ(ip_fib_metrics_init(&init_net, nullptr, 0, &ack), &dst_default_metrics);
}

TEST_F(RouteInfoTest, MultipathBoundsFollowLinkDownAndUp)
{
    multipath mp;
    // Hops 0 and 2 become weights 1 and 3, and the hash space is split by the same sums as in a
    // group: one quarter, then the rest.
    mp.element(pair.a->ifindex, 0).element(pair.b->ifindex, 2).close();
    fib_route_config cfg = unicast(0);
    cfg.multipath = mp.b.data();
    cfg.multipath_len = int(mp.b.size());
    fib_info* fi = create(cfg);
    ASSERT_FALSE(IS_ERR(fi));
    ASSERT_EQ(fi->nhs, 2);
    EXPECT_EQ(fi->paths[0].common.weight, 1);
    EXPECT_EQ(fi->paths[1].common.weight, 3);
    EXPECT_EQ(atomic_read(&fi->paths[0].common.upper_bound), 0x1FFFFFFF);
    EXPECT_EQ(atomic_read(&fi->paths[1].common.upper_bound), 0x7FFFFFFF);
    // Its only path is on pair.a, so it dies with that device, while the multipath info still has
    // pair.b.
    fib_info* single = create(unicast(pair.a->ifindex));
    ASSERT_FALSE(IS_ERR(single));

    fib_result res{};
    res.fi = fi;
    // One past the first path's inclusive bound of 0x1FFFFFFF.
    fib_choose_multipath(&res, 0x20000000);
    EXPECT_EQ(res.nh_sel, 1);
    fib_choose_multipath(&res, 0x1000);
    EXPECT_EQ(res.nh_sel, 0);

    rtnl_lock();
    dev_close(pair.a);  // the device event runs the sync; once more, it counts the same dead info
    // The count is of infos left with no living path, so the multipath info is not in it.
    EXPECT_EQ(fib_paths_down_on_device(pair.a, NETDEV_DOWN, false), 1) << "only the single-path info died";
    rtnl_unlock();
    EXPECT_EQ(fi->paths[0].common.nh_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN), RTNH_F_DEAD | RTNH_F_LINKDOWN);
    EXPECT_EQ(fi->flags & RTNH_F_DEAD, 0u);
    EXPECT_EQ(single->flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN), u32(RTNH_F_DEAD | RTNH_F_LINKDOWN));
    // Hashes are never negative, so a bound of -1 matches none. The remaining weight of 3 is now
    // the whole total, and the other path covers every hash.
    EXPECT_EQ(atomic_read(&fi->paths[0].common.upper_bound), -1);
    EXPECT_EQ(atomic_read(&fi->paths[1].common.upper_bound), 0x7FFFFFFF);
    fib_choose_multipath(&res, 0x1000);
    EXPECT_EQ(res.nh_sel, 1) << "a dead path is never chosen";

    rtnl_lock();
    EXPECT_EQ(dev_open(pair.a, nullptr), 0);
    // Two here against one on the way down: both infos have a path on pair.a that lives again,
    // whether or not the info itself had died.
    EXPECT_EQ(fib_paths_up_on_device(pair.a, RTNH_F_DEAD), 2);
    rtnl_unlock();
    EXPECT_EQ(fi->paths[0].common.nh_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN), 0);
    EXPECT_EQ(single->flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN), 0u);
    // The weight was kept while the path was dead, so the split comes back as it was.
    EXPECT_EQ(atomic_read(&fi->paths[0].common.upper_bound), 0x1FFFFFFF);
}

TEST_F(RouteInfoTest, PreferredSourcesAndGatewaysAreFoundByDevice)
{
    const u32 local = 0x0a000105;
    fib_route_config loc = unicast(pair.a->ifindex);
    // No address is configured on the device. The preferred source is accepted because the route
    // is a local one for that very address.
    loc.type = RTN_LOCAL;
    loc.scope = RT_SCOPE_HOST;
    loc.dst_len = 32;
    loc.dst = local;
    loc.prefsrc = local;
    // Outside the main table, which is what the count of 0 from fib_routes_down_by_prefsrc depends
    // on.
    loc.table = 100;
    fib_info* li = create(loc);
    ASSERT_FALSE(IS_ERR(li)) << "a local route may name its own address";
    fib_route_config foreign = unicast(pair.a->ifindex);
    // Neither an address of this host nor the route's own destination, so it is refused.
    foreign.prefsrc = 0x0a0001fe;
    std::string text;
    EXPECT_EQ(create_error(foreign, &text), -EINVAL);
    EXPECT_EQ(text, "Invalid prefsrc address");

    fib_route_config via = unicast(pair.a->ifindex);
    // Declares the gateway directly reachable; no other route here leads to it.
    via.flags = RTNH_F_ONLINK;
    via.gw_family = AF_INET;
    via.gw.gw4 = 0x0a000101;
    fib_info* gi = create(via);
    ASSERT_FALSE(IS_ERR(gi));
    EXPECT_EQ(gi->paths[0].common.scope, RT_SCOPE_LINK);

    rtnl_lock();
    // 0 means that a living path uses this gateway on this device; a different address or a
    // different device gives -1.
    EXPECT_EQ(fib_gateway_is_default(0x0a000101, pair.a), 0);
    EXPECT_EQ(fib_gateway_is_default(0x0a000102, pair.a), -1);
    EXPECT_EQ(fib_gateway_is_default(0x0a000101, pair.b), -1);
    EXPECT_EQ(fib_routes_down_by_prefsrc(pair.a, local), 0) << "only main-table routes go";
    rtnl_unlock();

    fib_route_config main_src = unicast(pair.a->ifindex);
    main_src.type = RTN_LOCAL;
    main_src.scope = RT_SCOPE_HOST;
    main_src.dst_len = 32;
    main_src.dst = local;
    main_src.prefsrc = local;
    main_src.table = RT_TABLE_MAIN;
    // Differs from the first local route in table and priority, so it gets an info of its own.
    main_src.priority = 3;
    fib_info* mi = create(main_src);
    ASSERT_FALSE(IS_ERR(mi));
    rtnl_lock();
    // The calls build on each other and so do the results: removal by source kills this info, a
    // plain down then counts just the gateway route, and the two flags have to be read before the
    // forced down changes them.
    int down = fib_routes_down_by_prefsrc(pair.a, local);
    int gateway_routes = fib_paths_down_on_device(pair.a, NETDEV_DOWN, false);
    bool still_default = fib_gateway_is_default(0x0a000101, pair.a) == 0;
    bool local_alive = !(li->flags & RTNH_F_DEAD);
    int forced = fib_paths_down_on_device(pair.a, NETDEV_DOWN, true);
    rtnl_unlock();
    EXPECT_EQ(down, 1);
    EXPECT_NE(mi->flags & RTNH_F_DEAD, 0u);
    EXPECT_TRUE(local_alive) << "a host-scope path outlives a plain down";
    EXPECT_EQ(gateway_routes, 1);
    EXPECT_FALSE(still_default) << "a dead path is no default";
    // The two local routes and the gateway route. Those already dead are counted again.
    EXPECT_EQ(forced, 3) << "forced, host-scope paths go too";
    EXPECT_NE(li->flags & RTNH_F_DEAD, 0u);
}

TEST_F(RouteInfoTest, RouteMessagesCarryPathsAndObjectTypes)
{
    multipath mp;
    u32 flow = 7;
    // The flow attribute belongs to the second element alone, so finding it there shows that
    // attributes stay with their path.
    mp.element(pair.a->ifindex, 0).element(pair.b->ifindex, 2).attr(RTA_FLOW, &flow, 4).close();
    fib_route_config cfg = unicast(0);
    cfg.multipath = mp.b.data();
    cfg.multipath_len = int(mp.b.size());
    cfg.priority = 9;
    fib_info* fi = create(cfg);
    ASSERT_FALSE(IS_ERR(fi));

    skbuff* skb = alloc_skb(NLMSG_STD_SIZE, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    ASSERT_EQ(fib_route_msg_fill(skb, 0, 1, RTM_NEWROUTE, 1000, RTN_UNICAST, 0x0a000100, 24, 0, fi, 0), 0);
    auto* nlh = reinterpret_cast<nlmsg_header*>(skb->data);
    rt_route_header rtm;
    memcpy(&rtm, nlmsg_payload(nlh), sizeof(rtm));
    // The header's table field is one byte and cannot hold 1000; the full id travels in RTA_TABLE.
    EXPECT_EQ(rtm.table, 252) << "ids above 255 show as 252 in the header";
    // The message length includes the 16-byte netlink header and the route header; what remains is
    // the attributes.
    auto a = reply::attrs_in(static_cast<u8*>(nlmsg_payload(nlh)) + sizeof(rtm), nlh->msg_len - 16 - sizeof(rtm));
    EXPECT_EQ(reply::word(a[RTA_TABLE]), 1000u);
    EXPECT_EQ(reply::word(a[RTA_PRIORITY]), 9u);
    const std::vector<u8>& paths = a[RTA_MULTIPATH];
    ASSERT_GE(paths.size(), 16u);
    rt_nexthop_header first, second;
    memcpy(&first, paths.data(), 8);
    // Elements are found by adding up lengths, as a reader of the message would do it; the copies
    // avoid reading through an unaligned pointer.
    memcpy(&second, paths.data() + first.len, 8);
    EXPECT_EQ(first.hops, 0);
    EXPECT_EQ(first.ifindex, pair.a->ifindex);
    EXPECT_EQ(second.hops, 2);
    EXPECT_EQ(second.ifindex, pair.b->ifindex);
    auto inner = reply::attrs_in(paths.data() + first.len + 8, second.len - 8u);
    EXPECT_EQ(reply::word(inner[RTA_FLOW]), 7u);
    kfree_skb(skb);

    // A route on a group whose only member is a blackhole is a blackhole route.
    ASSERT_EQ(add_blackhole(1), 0);
    ASSERT_EQ(add_group(2, {{1, 0, 0, 0}}), 0);
    fib_route_config on_group = unicast(0);
    // The object supplies the path, so the request names no device.
    on_group.nh_id = 2;
    fib_info* gi = create(on_group);
    ASSERT_FALSE(IS_ERR(gi));
    skb = alloc_skb(NLMSG_STD_SIZE, GFP_KERNEL);
    // Called with RTN_UNICAST, yet the message has to say RTN_BLACKHOLE: the type shown follows
    // the object when that is a blackhole.
    ASSERT_EQ(fib_route_msg_fill(skb, 0, 1, RTM_NEWROUTE, RT_TABLE_MAIN, RTN_UNICAST, 0x0a000100, 24, 0, gi, 0), 0);
    nlh = reinterpret_cast<nlmsg_header*>(skb->data);
    memcpy(&rtm, nlmsg_payload(nlh), sizeof(rtm));
    EXPECT_EQ(rtm.type, RTN_BLACKHOLE);
    a = reply::attrs_in(static_cast<u8*>(nlmsg_payload(nlh)) + sizeof(rtm), nlh->msg_len - 16 - sizeof(rtm));
    EXPECT_EQ(reply::word(a[RTA_NH_ID]), 2u);
    kfree_skb(skb);

    // Deleting the object marks the routes using it dead.
    delete_id(1);
    EXPECT_NE(gi->flags & RTNH_F_DEAD, 0u);
}

}  // namespace
}  // namespace varnu::rtnltest
