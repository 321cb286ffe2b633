// Class messages and grafting under a class, on a four-queue device whose root is mq: the
// class dump with each queue's child and counters, grafts and deletes under mq's classes, the
// class requests' errors, and the estimator refused on a multi-queue root.
#include "tc_fixture.h"

namespace varnu::tctest {
namespace {

constexpr u32 ROOT = TC_HANDLE_ROOT;
constexpr u32 H(u32 maj, u32 min = 0) { return (maj << 16) | min; }

class ClassMsgTest : public TcTest {
protected:
    net_device* mqdev = nullptr;

    // A registered, up, four-queue device whose root is mq with handle 1.
    void make_mq_device(tc_socket& s)
    {
        mqdev = alloc_netdev_mqs(sizeof(netdevtest::test_driver*), "mq%d", NAME_ASSIGN_ENUM, ether_like, 4, 1);
        ASSERT_NE(mqdev, nullptr);
        *static_cast<netdevtest::test_driver**>(netdev_private(mqdev)) = &drv;
        mqdev->ops = &drv.ops;
        mqdev->namespace_ = &init_net;
        mqdev->free_on_unregister = true;
        rtnl_lock();
        int err = register_netdevice(mqdev);
        if (!err)
            err = dev_open(mqdev, nullptr);
        rtnl_unlock();
        ASSERT_EQ(err, 0);
        ASSERT_EQ(dev_named(mqdev->name)->qdisc->ops, &mq_qdisc_ops) << "the default root of four queues";
        ASSERT_EQ(ack(s, tc_request(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, mqdev->ifindex, H(1), ROOT)
                             .str(TCA_KIND, "mq")),
                  0);
    }

    void TearDown() override
    {
        if (mqdev) {
            rtnl_lock();
            unregister_netdevice(mqdev);
            rtnl_unlock();
        }
        TcTest::TearDown();
    }

    std::vector<reply> dump_classes(tc_socket& s, u32 parent = 0)
    {
        EXPECT_GE(s.send(tc_request(RTM_GETTCLASS, NLM_F_DUMP, mqdev->ifindex, 0, parent).done()), 0);
        std::vector<reply> out;
        for (reply& r : s.drain())
            if (r.hdr.msg_type == RTM_NEWTCLASS)
                out.push_back(r);
        return out;
    }
};

// One class per transmit queue, each naming its child and carrying the child's counters; a
// discipline grafted under a class shows there and leaves again on delete.
TEST_F(ClassMsgTest, MqClassesDumpTheirChildren)
{
    tc_socket s;
    make_mq_device(s);
    Qdisc* child2 = mqdev->tx_queues[1].qdisc_saved;
    child2->bstats.bytes = 777;
    child2->bstats.packets = 7;
    child2->qstats.drops = 2;

    std::vector<reply> classes = dump_classes(s);
    ASSERT_EQ(classes.size(), 4u) << "the children's fq_codel have no active flow";
    for (u32 n = 1; n <= 4; n++) {
        const reply& r = classes[n - 1];
        SCOPED_TRACE(n);
        EXPECT_EQ(header_of(r).tcm_parent, ROOT);
        EXPECT_EQ(header_of(r).tcm_handle, H(1, n));
        EXPECT_EQ(header_of(r).tcm_info, 0u) << "a default child has handle 0";
        auto a = tc_attrs(r);
        EXPECT_EQ(reply::text(a[TCA_KIND]), "mq");
        auto st = reply::attrs_in(a[TCA_STATS2].data(), a[TCA_STATS2].size());
        auto basic = record_of<tc_basic_counters>(st[TCA_STATS_BASIC]);
        EXPECT_EQ(basic.bytes, n == 2 ? 777u : 0u);
        EXPECT_EQ(record_of<tc_queue_counters>(st[TCA_STATS_QUEUE]).drops, n == 2 ? 2u : 0u);
        EXPECT_EQ(record_of<tc_compat_stats>(a[TCA_STATS]).packets, n == 2 ? 7u : 0u);
    }

    ASSERT_EQ(ack(s, tc_request(RTM_NEWQDISC, NLM_F_CREATE, mqdev->ifindex, H(10), H(1, 2)).str(TCA_KIND, "pfifo")),
              0);
    EXPECT_EQ(mqdev->tx_queues[1].qdisc_saved->handle, H(10));
    classes = dump_classes(s, H(1));
    ASSERT_EQ(classes.size(), 4u);
    EXPECT_EQ(header_of(classes[1]).tcm_info, H(10));

    // The grafted discipline is found by handle and appears in the qdisc dump under its class.
    bool seen = false;
    for (reply& r : dump_qdiscs(s))
        if (header_of(r).tcm_ifindex == mqdev->ifindex && header_of(r).tcm_handle == H(10))
            seen = header_of(r).tcm_parent == H(1, 2);
    EXPECT_TRUE(seen);

    ASSERT_EQ(ack(s, tc_request(RTM_DELQDISC, 0, mqdev->ifindex, H(10), H(1, 2))), 0);
    EXPECT_EQ(qdisc_find_by_handle(mqdev, H(10)), nullptr);
}

TEST_F(ClassMsgTest, ClassRequestTable)
{
    tc_socket s;
    make_mq_device(s);
    struct row {
        const char* name;
        u16 type;
        u16 flags;
        u32 handle;
        u32 parent;
        int attr;
        int err;
        const char* text;
    } rows[] = {
        {"get a queue's class", RTM_GETTCLASS, 0, H(1, 1), 0, 0, 0, ""},
        {"get a missing class", RTM_GETTCLASS, 0, H(1, 9), 0, 0, -ENOENT, ""},
        {"majors differ", RTM_GETTCLASS, 0, H(1), H(2), 0, -EINVAL, ""},
        {"missing discipline", RTM_GETTCLASS, 0, H(7, 1), 0, 0, -ENOENT, ""},
        {"create on mq", RTM_NEWTCLASS, NLM_F_CREATE, H(1, 1), ROOT, 0, -EOPNOTSUPP, ""},
        {"exclusive create of an existing class", RTM_NEWTCLASS, NLM_F_CREATE | NLM_F_EXCL, H(1, 1), ROOT, 0, -EEXIST,
         ""},
        {"shared block", RTM_NEWTCLASS, 0, H(1, 1), ROOT, TCA_INGRESS_BLOCK, -EOPNOTSUPP,
         "Shared blocks are not supported for classes"},
        {"delete on mq", RTM_DELTCLASS, 0, H(1, 1), ROOT, 0, -EOPNOTSUPP, ""},
        {"new class without create", RTM_NEWTCLASS, 0, H(1, 9), ROOT, 0, -ENOENT, ""},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        request r = tc_request(c.type, c.flags, mqdev->ifindex, c.handle, c.parent);
        if (c.attr)
            r.word(u16(c.attr), 3);
        std::string text;
        EXPECT_EQ(ack(s, r, &text), c.err);
        EXPECT_EQ(text, c.text);
    }
    // Changing requests need the administration capability; a get does not.
    host::cred_scope creds;
    creds.playing.cap_effective = __cap_empty_set;
    EXPECT_EQ(ack(s, tc_request(RTM_DELTCLASS, 0, mqdev->ifindex, H(1, 1), ROOT)), -EPERM);
    EXPECT_EQ(ack(s, tc_request(RTM_GETTCLASS, 0, mqdev->ifindex, H(1, 1), 0)), 0);
}

// fq_codel finds no class by id: its classes exist only in dumps.
TEST_F(ClassMsgTest, FqCodelClassIsNotFoundById)
{
    tc_socket s;
    net_device* dev = up_simeth(s, "cls0");
    ASSERT_EQ(ack(s, tc_request(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, dev->ifindex, H(1), ROOT)
                         .str(TCA_KIND, "fq_codel")),
              0);
    EXPECT_EQ(ack(s, tc_request(RTM_GETTCLASS, 0, dev->ifindex, H(1, 1), 0)), -ENOENT);
}

// A dump request too short for a tcmsg, or naming no device, ends empty without an error.
TEST_F(ClassMsgTest, ShortOrUnknownDumpIsEmpty)
{
    tc_socket s;
    make_mq_device(s);
    u8 payload[19] = {};
    ASSERT_GE(s.send(request(RTM_GETTCLASS, NLM_F_DUMP, payload, sizeof(payload)).done()), 0);
    std::vector<reply> got = s.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hdr.msg_type, NLMSG_DONE);
    EXPECT_EQ(got[0].error(), 0);
    ASSERT_GE(s.send(tc_request(RTM_GETTCLASS, NLM_F_DUMP, 999, 0, 0).done()), 0);
    got = s.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hdr.msg_type, NLMSG_DONE);
}

// A multi-queue root counts nothing itself: no estimator attaches to it.
TEST_F(ClassMsgTest, EstimatorRefusedOnMqRoot)
{
    tc_socket s;
    make_mq_device(s);
    const u8 rate[2] = {0, 1};
    std::string text;
    auto r = tc_request(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, mqdev->ifindex, H(2), ROOT);
    r.str(TCA_KIND, "mq").attr(TCA_RATE, rate, sizeof(rate));
    EXPECT_EQ(ack(s, r, &text), -EOPNOTSUPP);
    EXPECT_EQ(text, "Cannot attach rate estimator to a multi-queue root qdisc");
    EXPECT_EQ(mqdev->qdisc->handle, H(1)) << "the old root stays";
}

}  // namespace
}  // namespace varnu::tctest
