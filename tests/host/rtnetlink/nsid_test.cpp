// Namespace ids through routing netlink: assigning one to a peer (by process, exact or the
// lowest free), the refusals with their texts, reports by process and by id, relative to a
// target namespace, dumps, and the group's notifications of ids assigned and forgotten when
// a peer namespace goes.
#include "rtnl_fixture.h"

#include <varnu/err.h>
#include <varnu/file.h>
#include <varnu/nsproxy.h>
#include <varnu/pid.h>
#include <varnu/radix-tree.h>
#include <varnu/signal.h>
#include <varnu/sched.h>

namespace varnu::rtnltest {
namespace {

// A process whose network namespace is `n`, so that requests can name that namespace by
// its process id.
struct process_in {
    task_struct t{};
    signal_record sig{};
    nsproxy set{};
    pid* p = nullptr;
    explicit process_in(net_namespace* n)
    {
        refcount_set(&t.usage, 1);
        t.signal = &sig;
        for (hlist_link& l : t.pid_links)
            hlist_link_init(&l);
        set.net_ns = n;
        t.nsproxy = &set;
        p = pid_alloc_levels(&init_pid_ns);
        EXPECT_FALSE(IS_ERR(p));
        t.thread_pid = p;
        process_list_guard guard;
        pid_link_task(&t, PIDTYPE_PID);
    }
    ~process_in()
    {
        {
            process_list_guard guard;
            pid_unlink_task(&t, PIDTYPE_PID);  // the last task: the record goes after a grace period
        }
        rcu_barrier();
    }
    u32 nr() const { return u32(pid_nr(p)); }
};

class NsidTest : public RtnlTest {
protected:
    static void SetUpTestSuite()
    {
        RtnlTest::SetUpTestSuite();
        if (!init_pid_ns.pid_cache) {
            radix_tree_cache_init();
            pid_boot_init();
        }
    }
    process_in self{&init_net};

    static constexpr u32 nsid_group = 1u << (RTNL_GROUP_NSID - 1);

    static request nsid_request(u16 type, u16 flags)
    {
        rt_family_header fam{};
        return request(type, flags, &fam, sizeof(fam));
    }
    // A request naming the initial namespace (or the process's) by process id.
    request by_pid(u16 type, u16 flags, const process_in* who = nullptr) const
    {
        request r = nsid_request(type, flags);
        r.word(NSID_ATTR_PID, (who ? who : &self)->nr());
        return r;
    }
    static std::map<int, std::vector<u8>> nsid_attrs(const reply& r)
    {
        return reply::attrs_in(r.payload.data() + 4, r.payload.size() - 4);
    }
    static int id_of(const reply& r, int attr = NSID_ATTR_ID)
    {
        auto a = nsid_attrs(r);
        return a.count(attr) ? int(reply::word(a[attr])) : -100;
    }
    // The namespace-id messages heard by a listener.
    static std::vector<reply> heard(route_socket& s, u16 type)
    {
        std::vector<reply> out;
        for (reply& r : s.drain())
            if (r.hdr.msg_type == type)
                out.push_back(r);
        return out;
    }
    static void destroy(net_namespace* n)
    {
        put_net(n);
        net_cleanup_batch();
        rcu_barrier();
        workqueue_host_run_pending();
    }
};

TEST_F(NsidTest, AssignmentsAndTheirRefusals)
{
    net_namespace* other = netns_create_or_share(CLONE_NEWNET, &init_user_ns, &init_net);
    ASSERT_FALSE(IS_ERR(other));
    net_namespace* third = netns_create_or_share(CLONE_NEWNET, &init_user_ns, &init_net);
    ASSERT_FALSE(IS_ERR(third));
    {
        route_socket s(0, other);
        s.option(NLO_EXTENDED_ACKS, 1);
        route_socket monitor(nsid_group, other);
        // The kernel's own assignment takes the lowest free id and is announced with port 0.
        EXPECT_EQ(peernet2id_alloc(other, third, GFP_KERNEL), 0);
        EXPECT_EQ(peernet2id_alloc(other, third, GFP_KERNEL), 0) << "an id is assigned once";
        std::vector<reply> got = heard(monitor, NSID_MSG_NEW);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(id_of(got[0]), 0);
        EXPECT_EQ(got[0].hdr.msg_pid, 0u);

        std::string text;
        EXPECT_EQ(s.ack_of(nsid_request(NSID_MSG_NEW, NLM_F_ACK).word(NSID_ATTR_PID, 1).done(), &text), -EINVAL);
        EXPECT_EQ(text, "nsid is missing");
        s32 want = 0;
        EXPECT_EQ(s.ack_of(nsid_request(NSID_MSG_NEW, NLM_F_ACK).attr(NSID_ATTR_ID, &want, 4).done(), &text), -EINVAL);
        EXPECT_EQ(text, "Peer netns reference is missing");
        EXPECT_EQ(s.ack_of(nsid_request(NSID_MSG_NEW, NLM_F_ACK).attr(NSID_ATTR_ID, &want, 4).word(NSID_ATTR_PID, 999999).done(),
                           &text),
                  -ESRCH);
        EXPECT_EQ(text, "Peer netns reference is invalid");
        // Id 0 is the third namespace's.
        EXPECT_EQ(s.ack_of(by_pid(NSID_MSG_NEW, NLM_F_ACK).attr(NSID_ATTR_ID, &want, 4).done(), &text), -EEXIST);
        EXPECT_EQ(text, "The specified nsid is already used");
        EXPECT_TRUE(heard(monitor, NSID_MSG_NEW).empty()) << "a refusal announces nothing";

        // -1 asks for the lowest free id; the announcement carries the requester's port.
        want = -1;
        EXPECT_EQ(s.ack_of(by_pid(NSID_MSG_NEW, NLM_F_ACK).attr(NSID_ATTR_ID, &want, 4).done()), 0);
        EXPECT_EQ(peernet2id(other, &init_net), 1);
        got = heard(monitor, NSID_MSG_NEW);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(id_of(got[0]), 1);
        EXPECT_NE(got[0].hdr.msg_pid, 0u);
        EXPECT_EQ(got[0].hdr.msg_len, 28u) << "header, family, id";

        want = 7;
        EXPECT_EQ(s.ack_of(by_pid(NSID_MSG_NEW, NLM_F_ACK).attr(NSID_ATTR_ID, &want, 4).done(), &text), -EEXIST);
        EXPECT_EQ(text, "Peer netns already has a nsid assigned");
        EXPECT_EQ(peernet2id(other, &init_net), 1);

        // An exact id in a namespace where it is free.
        route_socket t(0, third);
        want = 5;
        EXPECT_EQ(t.ack_of(by_pid(NSID_MSG_NEW, NLM_F_ACK).attr(NSID_ATTR_ID, &want, 4).done()), 0);
        EXPECT_EQ(peernet2id(third, &init_net), 5);
        EXPECT_EQ(peernet2id(third, other), -1);
        EXPECT_EQ(peernet2id(&init_net, &init_net), -1) << "no id for itself unless assigned";
    }
    destroy(third);
    destroy(other);
}

TEST_F(NsidTest, ReportsDumpsAndForgottenIds)
{
    net_namespace* other = netns_create_or_share(CLONE_NEWNET, &init_user_ns, &init_net);
    ASSERT_FALSE(IS_ERR(other));
    net_namespace* third = netns_create_or_share(CLONE_NEWNET, &init_user_ns, &init_net);
    ASSERT_FALSE(IS_ERR(third));
    ASSERT_EQ(peernet2id_alloc(other, third, GFP_KERNEL), 0);
    ASSERT_EQ(peernet2id_alloc(other, &init_net, GFP_KERNEL), 1);
    ASSERT_EQ(peernet2id_alloc(third, &init_net, GFP_KERNEL), 0);
    {
        route_socket s(0, other);
        s.option(NLO_EXTENDED_ACKS, 1);
        route_socket monitor(nsid_group, other);

        // By process and by id.
        ASSERT_GE(s.send(by_pid(NSID_MSG_GET, 0).done()), 0);
        std::vector<reply> got = heard(s, NSID_MSG_NEW);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(id_of(got[0]), 1);
        s32 id = 0;
        ASSERT_GE(s.send(nsid_request(NSID_MSG_GET, 0).attr(NSID_ATTR_ID, &id, 4).done()), 0);
        got = heard(s, NSID_MSG_NEW);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(id_of(got[0]), 0);
        std::string text;
        id = 9;
        EXPECT_EQ(s.ack_of(nsid_request(NSID_MSG_GET, NLM_F_ACK).attr(NSID_ATTR_ID, &id, 4).done(), &text), -ENOENT);
        EXPECT_EQ(text, "Peer netns reference is invalid");
        EXPECT_EQ(s.ack_of(nsid_request(NSID_MSG_GET, NLM_F_ACK).done(), &text), -EINVAL);
        EXPECT_EQ(text, "Peer netns reference is missing");

        // Relative to a target (id 0, the third namespace): its id of the peer, and ours.
        // A socket without an opener's credentials may not look into another namespace.
        s32 target = 0;
        EXPECT_EQ(s.ack_of(by_pid(NSID_MSG_GET, NLM_F_ACK).attr(NSID_ATTR_TARGET, &target, 4).done(), &text), -EACCES);
        EXPECT_EQ(text, "Target netns reference is invalid");
        filp* opened = sock_alloc_file(s.so, 0, nullptr);
        ASSERT_FALSE(IS_ERR(opened));
        ASSERT_GE(s.send(by_pid(NSID_MSG_GET, 0).attr(NSID_ATTR_TARGET, &target, 4).done()), 0);
        got = heard(s, NSID_MSG_NEW);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(id_of(got[0]), 0);
        EXPECT_EQ(id_of(got[0], NSID_ATTR_CURRENT), 1);
        EXPECT_EQ(got[0].hdr.msg_len, 36u);
        target = 42;
        EXPECT_EQ(s.ack_of(by_pid(NSID_MSG_GET, NLM_F_ACK).attr(NSID_ATTR_TARGET, &target, 4).done(), &text), -EINVAL);
        EXPECT_EQ(text, "Target netns reference is invalid");

        // Strict reports refuse the reply-only attribute; lenient ones ignore it.
        s32 cur = 3;
        ASSERT_GE(s.send(by_pid(NSID_MSG_GET, 0).attr(NSID_ATTR_CURRENT, &cur, 4).done()), 0);
        EXPECT_EQ(heard(s, NSID_MSG_NEW).size(), 1u);
        s.option(NLO_STRICT_GETS, 1);
        EXPECT_EQ(s.ack_of(by_pid(NSID_MSG_GET, NLM_F_ACK).attr(NSID_ATTR_CURRENT, &cur, 4).done(), &text), -EINVAL);
        EXPECT_EQ(text, "Unsupported attribute in peer netns getid request");

        // Dumps: every id in order; with a target, the ids there and ours of each peer.
        ASSERT_GE(s.send(nsid_request(NSID_MSG_GET, NLM_F_DUMP).done()), 0);
        got = heard(s, NSID_MSG_NEW);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(id_of(got[0]), 0);
        EXPECT_EQ(id_of(got[1]), 1);
        EXPECT_TRUE(got[0].hdr.msg_flags & NLM_F_MULTI);
        target = 0;
        ASSERT_GE(s.send(nsid_request(NSID_MSG_GET, NLM_F_DUMP).attr(NSID_ATTR_TARGET, &target, 4).done()), 0);
        got = heard(s, NSID_MSG_NEW);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(id_of(got[0]), 0);
        EXPECT_EQ(id_of(got[0], NSID_ATTR_CURRENT), 1) << "the initial namespace is 1 in ours";
        EXPECT_EQ(s.ack_of(nsid_request(NSID_MSG_GET, NLM_F_DUMP).word(NSID_ATTR_PID, 1).done(), &text), -EINVAL);
        EXPECT_EQ(text, "Unsupported attribute in dump request");
        (void)monitor.drain();
        s.so = nullptr;
        fput(opened);  // releases the socket (a kernel-made one holds no namespace reference)
        ctx_test::settle_files();
    }
    {
        // The third namespace goes: the other one forgets id 0 and tells its listeners.
        route_socket monitor(nsid_group, other);
        destroy(third);
        std::vector<reply> got = heard(monitor, NSID_MSG_DEL);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(id_of(got[0]), 0);
        EXPECT_EQ(netns_find_by_id(other, 0), nullptr);
        EXPECT_EQ(peernet2id(other, &init_net), 1);
    }
    destroy(other);
}

}  // namespace
}  // namespace varnu::rtnltest
