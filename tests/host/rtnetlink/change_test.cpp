// Link changes through RTM_NEWLINK and the set-link request: each change reaches the device
// and a monitor of the link group hears it; a namespace move keeps "lo" at index 1 in both
// namespaces and tells the old one; a request that fails half-way keeps what it applied and
// says so; creation and deletion refuse what they must.
#include "rtnl_fixture.h"

#include <host_alloc.h>
#include <uapi/varnu/sched.h>
#include <varnu/spinlock.h>

namespace varnu::rtnltest {
namespace {

class ChangeTest : public RtnlTest {
protected:
    void TearDown() override
    {
        delete_links();
        RtnlTest::TearDown();
    }
    static rtnl_link_header by_index(int index, u32 flags = 0, u32 change = 0)
    {
        rtnl_link_header ifm{};
        ifm.index = index;
        ifm.flags = flags;
        ifm.change = change;
        return ifm;
    }
    // The link notifications the monitor has for the device.
    static std::vector<reply> heard(route_socket& monitor, int index)
    {
        std::vector<reply> out;
        for (reply& r : monitor.drain())
            if (r.link().index == index)
                out.push_back(r);
        return out;
    }
};

TEST_F(ChangeTest, EachChangeReachesTheDeviceAndTheLinkGroup)
{
    route_socket s;
    new_simeth(s, "chg0");
    net_device* dev = dev_named("chg0");
    ASSERT_NE(dev, nullptr);
    const int index = dev->ifindex;
    const u8 new_addr[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

    struct row {
        const char* name;
        u16 type;
        rtnl_link_header ifm;
        int attr;       // 0: none
        u32 value;      // of a 32-bit attribute
        const char* s;  // of a string attribute
        bool (*holds)(net_device*);
    };
    const row rows[] = {
        {"up", RTM_NEWLINK, by_index(index, IFACE_UP, IFACE_UP), 0, 0, nullptr,
         [](net_device* d) { return (d->flags & IFACE_UP) != 0; }},
        {"MTU", RTM_NEWLINK, by_index(index), LINK_ATTR_MTU, 1400, nullptr,
         [](net_device* d) { return d->mtu == 1400; }},
        {"down", RTM_SETLINK_REQ, by_index(index, 0, IFACE_UP), 0, 0, nullptr,
         [](net_device* d) { return (d->flags & IFACE_UP) == 0; }},
        {"address", RTM_SETLINK_REQ, by_index(index), LINK_ATTR_ADDRESS, 0, nullptr,
         [](net_device* d) { return d->dev_addr[5] == 0x55 && d->addr_assign_type == ADDR_ASSIGN_SET; }},
        {"name", RTM_SETLINK_REQ, by_index(index), LINK_ATTR_NAME, 0, "renamed0",
         [](net_device* d) { return strcmp(d->name, "renamed0") == 0; }},
        {"queue length", RTM_NEWLINK, by_index(index), LINK_ATTR_TX_QUEUE_LEN, 77, nullptr,
         [](net_device* d) { return d->tx_queue_len == 77; }},
    };
    for (const row& c : rows) {
        route_socket monitor(1u << (RTGROUP_LINK - 1));
        request r = request::link(c.type, NLM_F_ACK, c.ifm);
        if (c.attr == LINK_ATTR_ADDRESS)
            r.attr(LINK_ATTR_ADDRESS, new_addr, sizeof(new_addr));
        else if (c.s)
            r.str(u16(c.attr), c.s);
        else if (c.attr)
            r.word(u16(c.attr), c.value);
        EXPECT_EQ(s.ack_of(r.done()), 0) << c.name;
        EXPECT_TRUE(c.holds(dev)) << c.name;
        std::vector<reply> got = heard(monitor, index);
        ASSERT_FALSE(got.empty()) << c.name << ": the link group heard nothing";
        EXPECT_EQ(got.back().hdr.msg_type, RTM_NEWLINK) << c.name;
        EXPECT_EQ(reply::text(got.back().attrs()[LINK_ATTR_NAME]), dev->name) << c.name;
    }
}

// Promiscuity counts are moved under spin locks (a bridge port's flag change runs under the
// bridge lock): the link notification each move sends is built without sleeping.
TEST_F(ChangeTest, PromiscuityIsAnnouncedWithoutSleeping)
{
    route_socket s;
    new_simeth(s, "prm0");
    net_device* dev = dev_named("prm0");
    ASSERT_NE(dev, nullptr);
    route_socket monitor(1u << (RTGROUP_LINK - 1));
    spinlock lock;
    spin_lock_init(&lock);
    host::sleeping_allocs_in_atomic = 0;
    rtnl_lock();
    for (int inc : {1, -1}) {
        spin_lock_bh(&lock);
        EXPECT_EQ(dev_set_promiscuity(dev, inc), 0);
        spin_unlock_bh(&lock);
    }
    rtnl_unlock();
    EXPECT_EQ(host::sleeping_allocs_in_atomic, 0);
    std::vector<reply> got = heard(monitor, dev->ifindex);
    ASSERT_EQ(got.size(), 2u) << "one announcement per move";
    for (reply& r : got)
        EXPECT_EQ(r.link().change, IFACE_PROMISC);
}

TEST_F(ChangeTest, CreationAndDeletionAreHeardByTheLinkGroup)
{
    route_socket s;
    route_socket monitor(1u << (RTGROUP_LINK - 1));
    new_simeth(s, "born0");
    net_device* dev = dev_named("born0");
    ASSERT_NE(dev, nullptr);
    int index = dev->ifindex;
    std::vector<reply> got = heard(monitor, index);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front().hdr.msg_type, RTM_NEWLINK);
    EXPECT_EQ(got.front().link().change, ~0u) << "a new link announces every flag";

    EXPECT_EQ(s.ack_of(request::link(RTM_DELLINK, NLM_F_ACK, by_index(index)).done()), 0);
    got = heard(monitor, index);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().hdr.msg_type, RTM_DELLINK);
    EXPECT_EQ(dev_named("born0"), nullptr);
}

TEST_F(ChangeTest, NamespaceMoveKeepsLoopbackFirstAndTellsTheOldNamespace)
{
    net_namespace* other = netns_create_or_share(CLONE_NEWNET, &init_user_ns, &init_net);
    ASSERT_FALSE(IS_ERR(other));
    ASSERT_NE(other->loopback_dev, nullptr);
    EXPECT_EQ(other->loopback_dev->ifindex, 1);
    int nsid = peernet2id_alloc(&init_net, other, GFP_KERNEL);
    ASSERT_GE(nsid, 0);

    route_socket s;
    route_socket monitor(1u << (RTGROUP_LINK - 1));
    new_simeth(s, "mover0");
    net_device* dev = dev_named("mover0");
    ASSERT_NE(dev, nullptr);
    (void)monitor.drain();
    int old_index = dev->ifindex;
    request r = request::link(RTM_SETLINK_REQ, NLM_F_ACK, by_index(old_index));
    r.attr(LINK_ATTR_TARGET_NS_ID, &nsid, sizeof(nsid));
    EXPECT_EQ(s.ack_of(r.done()), 0);
    EXPECT_EQ(netdev_namespace(dev), other);
    EXPECT_EQ(dev_named("mover0", other), dev);
    EXPECT_EQ(other->loopback_dev->ifindex, 1);
    EXPECT_EQ(init_net.loopback_dev->ifindex, 1);

    std::vector<reply> got = heard(monitor, old_index);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().hdr.msg_type, RTM_DELLINK);
    auto a = got.back().attrs();
    ASSERT_TRUE(a.count(LINK_ATTR_NEW_NS_ID));
    EXPECT_EQ(int(reply::word(a[LINK_ATTR_NEW_NS_ID])), nsid);
    {
        // The other namespace answers for it through its own socket (a kernel-made socket
        // holds no namespace reference: it goes first).
        route_socket there(0, other);
        request q = request::link(RTM_GETLINK, 0);
        q.str(LINK_ATTR_NAME, "mover0");
        ASSERT_GE(there.send(q.done()), 0);
        std::vector<reply> ans = there.drain();
        ASSERT_EQ(ans.size(), 1u);
        EXPECT_EQ(ans[0].hdr.msg_type, RTM_NEWLINK);
    }
    rtnl_lock();
    EXPECT_EQ(rtnl_delete_link(dev), 0);
    rtnl_unlock();
    put_net(other);
    net_cleanup_batch();
    rcu_barrier();
    workqueue_host_run_pending();
}

TEST_F(ChangeTest, HalfAppliedRequestKeepsItsChangesAndLogsIt)
{
    route_socket s;
    new_simeth(s, "half0");
    net_device* dev = dev_named("half0");
    ASSERT_NE(dev, nullptr);
    request r = request::link(RTM_SETLINK_REQ, NLM_F_ACK, by_index(dev->ifindex));
    r.word(LINK_ATTR_MTU, 1300).word(LINK_ATTR_SEGMENT_SIZE_LIMIT, 65537);
    EXPECT_EQ(s.ack_of(r.done()), -EINVAL);
    EXPECT_EQ(dev->mtu, 1300u) << "the MTU change came first and stays";
    EXPECT_NE(log.find("A link change request failed with some changes committed already. Interface half0 may have "
                       "been left with an inconsistent configuration, please check."),
              std::string::npos)
        << log;

    // Nothing applied before the failure: no such line.
    log.clear();
    request bad = request::link(RTM_SETLINK_REQ, NLM_F_ACK, by_index(dev->ifindex));
    bad.word(LINK_ATTR_SEGMENT_COUNT_LIMIT, 70000);
    EXPECT_EQ(s.ack_of(bad.done()), -EINVAL);
    EXPECT_EQ(log.find("A link change request failed"), std::string::npos) << log;
}

TEST_F(ChangeTest, CreationAndDeletionRefusals)
{
    route_socket s;
    s.option(NLO_EXTENDED_ACKS, 1);
    new_simeth(s, "exist0");
    struct row {
        const char* name;
        u16 type;
        u16 flags;
        const char* ifname;
        const char* kind;
        int attr;
        u32 value;
        int error;
        const char* text;
    };
    const row rows[] = {
        {"exclusive create of an existing name", RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, "exist0", "simeth", 0, 0,
         -EEXIST, nullptr},
        {"replace of an existing device", RTM_NEWLINK, NLM_F_REPLACE, "exist0", nullptr, 0, 0, -EOPNOTSUPP, nullptr},
        {"unknown kind", RTM_NEWLINK, NLM_F_CREATE, "new0", "nosuchkind", 0, 0, -EOPNOTSUPP, "Unknown device type"},
        {"no device and no create", RTM_NEWLINK, 0, "absent0", nullptr, 0, 0, -ENODEV, nullptr},
        {"no transmit queues", RTM_NEWLINK, NLM_F_CREATE, "new0", "simeth", LINK_ATTR_TX_QUEUES, 0, -EINVAL,
         "Invalid number of transmit queues"},
        {"too many transmit queues", RTM_NEWLINK, NLM_F_CREATE, "new0", "simeth", LINK_ATTR_TX_QUEUES, 4097,
         -EINVAL, "Invalid number of transmit queues"},
        {"too many receive queues", RTM_NEWLINK, NLM_F_CREATE, "new0", "simeth", LINK_ATTR_RX_QUEUES, 4097,
         -EINVAL, "Invalid number of receive queues"},
        {"delete group 0", RTM_DELLINK, 0, nullptr, nullptr, LINK_ATTR_GROUP, 0, -EPERM, nullptr},
        {"delete a group holding lo", RTM_DELLINK, 0, nullptr, nullptr, LINK_ATTR_GROUP, 0xffffffffu, 0, nullptr},
        {"delete with nothing named", RTM_DELLINK, 0, nullptr, nullptr, 0, 0, -EINVAL, nullptr},
        {"delete lo (no link type)", RTM_DELLINK, 0, "lo", nullptr, 0, 0, -EOPNOTSUPP, nullptr},
    };
    for (const row& c : rows) {
        if (c.value == 0xffffffffu) {
            // lo joins group 5 with simeth's first end: the group cannot go, and nothing goes.
            rtnl_lock();
            init_net.loopback_dev->group = 5;
            __dev_get_by_name(&init_net, "exist0")->group = 5;
            rtnl_unlock();
        }
        request r = request::link(c.type, u16(c.flags | NLM_F_ACK));
        if (c.ifname)
            r.str(LINK_ATTR_NAME, c.ifname);
        if (c.attr)
            r.word(u16(c.attr), c.value == 0xffffffffu ? 5 : c.value);
        if (c.kind)
            r.open(LINK_ATTR_LINK_INFO).str(LINK_INFO_KIND, c.kind).close();
        std::string text;
        int expect = c.value == 0xffffffffu ? -EOPNOTSUPP : c.error;
        EXPECT_EQ(s.ack_of(r.done(), &text), expect) << c.name;
        if (c.text)
            EXPECT_EQ(text, c.text) << c.name;
        if (c.value == 0xffffffffu) {
            EXPECT_NE(dev_named("exist0"), nullptr) << "nothing deleted";
            rtnl_lock();
            init_net.loopback_dev->group = 0;
            rtnl_unlock();
        }
    }
    EXPECT_EQ(dev_named("new0"), nullptr);
}

TEST_F(ChangeTest, CreationWithoutNameNumbersTheKind)
{
    route_socket s;
    new_simeth(s);
    EXPECT_NE(dev_named("simeth0"), nullptr);
}

TEST_F(ChangeTest, XdpAndVirtualFunctionRequestsAreCheckedBeforeRefusal)
{
    route_socket s;
    new_simeth(s, "xdp0");
    int index = dev_named("xdp0")->ifindex;
    struct row {
        const char* name;
        int (*build)(request&);
        int error;
    } rows[] = {
        {"two XDP mode bits", [](request& r) { r.open(LINK_ATTR_XDP).word(LINK_XDP_FLAGS, 0x6).close(); return 0; },
         -EINVAL},
        {"XDP attach mode given", [](request& r) { r.open(LINK_ATTR_XDP).byte(LINK_XDP_MODE, 1).close(); return 0; },
         -EINVAL},
        {"VF VLAN list of two", [](request& r) {
             u32 v[4] = {0, 1, 0, 0};
             r.open(LINK_ATTR_VF_LIST).open(LINK_VF_INFO).open(LINK_VF_VLAN_LIST);
             r.attr(LINK_VF_VLAN_ENTRY, v, sizeof(v)).attr(LINK_VF_VLAN_ENTRY, v, sizeof(v));
             r.close().close().close();
             return 0;
         },
         -EOPNOTSUPP},
        {"VF list entry of another type", [](request& r) {
             r.open(LINK_ATTR_VF_LIST).word(2, 0).close();
             return 0;
         },
         -EINVAL},
    };
    for (const row& c : rows) {
        request r = request::link(RTM_SETLINK_REQ, NLM_F_ACK, by_index(index));
        c.build(r);
        EXPECT_EQ(s.ack_of(r.done()), c.error) << c.name;
    }
}

}  // namespace
}  // namespace varnu::rtnltest
