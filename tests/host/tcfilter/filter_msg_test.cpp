// Filter and chain messages over real ROUTE sockets, on the fq_codel root of a simeth device
// with the test kind "testmark": add, replace, get, delete and flush with their announcements,
// automatic priorities, every refusal with its text, resumable dumps, chains, and messages
// larger than the first notification buffer.
#include "../tcmsg/tc_fixture.h"
#include "../../kernel/net/cls_testmark.h"

#include <host_cred.h>
#include <net/pkt_cls.h>
#include <uapi/varnu/pkt_cls.h>
#include <uapi/varnu/tc_act.h>
#include <varnu/byteorder.h>
#include <varnu/rcupdate.h>
#include <varnu/workqueue.h>

#include <set>
#include <string>
#include <vector>

namespace varnu::tctest {
namespace {

constexpr u16 PROTO_IP = 0x0800;
constexpr u32 TC_GROUP_BIT = 1u << (RTGROUP_TC - 1);

u32 info(u32 prio, u16 proto) { return (prio << 16) | cpu_to_be16(proto); }

struct filter_spec {
    u16 type = RTM_NEWTFILTER;
    u16 flags = NLM_F_CREATE;
    u32 prio = 1;
    u16 proto = PROTO_IP;
    u32 handle = 0;
    const char* kind = "testmark";
    int chain = -1;  // -1: no TCA_CHAIN
    u32 mark = 1;
    bool options = true;
    u32 pad = 0;
    u32 parent = 0;
    int ifindex = 0;  // 0: the fixture's device
};

class FilterMsg : public TcTest {
protected:
    std::unique_ptr<tc_socket> s;
    std::unique_ptr<tc_socket> watch;  // a member of the traffic-control group
    int ifindex = 0;

    static void SetUpTestSuite()
    {
        TcTest::SetUpTestSuite();
        // Start-up's deferred frees run before the first case counts its allocations.
        static const bool started = [] {
            const bool ok = tc_filter_module_init() == 0 && testmark_register() == 0;
            settle();
            return ok;
        }();
        ASSERT_TRUE(started);
    }

    void SetUp() override
    {
        TcTest::SetUp();
        s = std::make_unique<tc_socket>();
        watch = std::make_unique<tc_socket>(TC_GROUP_BIT);
        net_device* dev = up_simeth(*s, "tcf0");
        ASSERT_NE(dev, nullptr);
        ifindex = dev->ifindex;
        (void)watch->drain();
    }

    void TearDown() override
    {
        s.reset();
        watch.reset();
        TcTest::TearDown();
        settle();
    }

    static void settle()
    {
        for (int i = 0; i < 3; i++) {
            rcu_barrier();
            workqueue_host_run_pending();
        }
    }

    request filter(const filter_spec& f)
    {
        tcmsg t{};
        t.tcm_ifindex = f.ifindex ? f.ifindex : ifindex;
        t.tcm_handle = f.handle;
        t.tcm_parent = f.parent;
        t.tcm_info = info(f.prio, f.proto);
        request r(f.type, f.flags, &t, sizeof(t));
        if (f.kind)
            r.str(TCA_KIND, f.kind);
        if (f.chain >= 0)
            r.word(TCA_CHAIN, u32(f.chain));
        if (f.options && f.type == RTM_NEWTFILTER) {
            r.open(TCA_OPTIONS).word(TCA_TESTMARK_MARK, f.mark);
            if (f.pad)
                r.word(TCA_TESTMARK_PAD, f.pad);
            r.close();
        }
        return r;
    }

    request chain_req(u16 type, u16 flags, u32 index, const char* kind = nullptr)
    {
        request r = tc_request(type, flags, ifindex, 0, 0);
        r.word(TCA_CHAIN, index);
        if (kind)
            r.str(TCA_KIND, kind);
        return r;
    }

    int send(const filter_spec& f, std::string* text = nullptr) { return ack(*s, filter(f), text); }

    // The filter messages a dump returns, read `room` bytes at a time.
    std::vector<reply> dump_filters(size_t room = 1 << 17, int chain = -1, u32 dump_info = 0,
                                    route_socket* reader = nullptr, std::vector<size_t>* parts = nullptr)
    {
        tcmsg t{};
        t.tcm_ifindex = ifindex;
        t.tcm_info = dump_info;
        request r(RTM_GETTFILTER, NLM_F_DUMP, &t, sizeof(t));
        if (chain >= 0)
            r.word(TCA_CHAIN, u32(chain));
        route_socket* rd = reader ? reader : s.get();
        EXPECT_GE(rd->send(r.done()), 0);
        std::vector<reply> out;
        for (reply& m : rd->drain(room, parts))
            if (m.hdr.msg_type == RTM_NEWTFILTER)
                out.push_back(m);
        return out;
    }

    // The group's filter messages (chain messages too when `chains`): a chain's first filter
    // also announces the chain.
    std::vector<reply> announced(bool chains = false)
    {
        std::vector<reply> out;
        for (reply& m : watch->drain()) {
            const bool chain_msg = m.hdr.msg_type == RTM_NEWCHAIN || m.hdr.msg_type == RTM_DELCHAIN;
            if (m.hdr.msg_type != NLMSG_ERROR && chain_msg == chains)
                out.push_back(m);
        }
        return out;
    }
};

u32 prio_of(const reply& r) { return header_of(r).tcm_info >> 16; }

TEST_F(FilterMsg, AddGetReplaceDeleteAreAnnounced)
{
    ASSERT_EQ(send({.handle = 1, .mark = 7}), 0);
    auto news = announced();
    ASSERT_EQ(news.size(), 1u);
    EXPECT_EQ(news[0].hdr.msg_type, RTM_NEWTFILTER);
    tcmsg h = header_of(news[0]);
    EXPECT_EQ(h.tcm_ifindex, ifindex);
    EXPECT_EQ(h.tcm_handle, 1u);
    EXPECT_EQ(h.tcm_info, info(1, PROTO_IP));
    auto a = tc_attrs(news[0]);
    EXPECT_EQ(reply::text(a[TCA_KIND]), "testmark");
    EXPECT_EQ(reply::word(a[TCA_CHAIN]), 0u);
    auto opts = reply::attrs_in(a[TCA_OPTIONS].data(), a[TCA_OPTIONS].size());
    EXPECT_EQ(reply::word(opts[TCA_TESTMARK_MARK]), 7u);

    // Get: a unicast reply with the request's sequence; nothing to the group.
    tcmsg t{};
    t.tcm_ifindex = ifindex;
    t.tcm_handle = 1;
    t.tcm_info = info(1, PROTO_IP);
    ASSERT_GE(s->send(request(RTM_GETTFILTER, 0, &t, sizeof(t), 42).done()), 0);
    auto got = s->drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hdr.msg_type, RTM_NEWTFILTER);
    EXPECT_EQ(got[0].hdr.msg_seq, 42u);
    EXPECT_EQ(header_of(got[0]).tcm_handle, 1u);
    EXPECT_TRUE(announced().empty());

    // Replace (no NLM_F_CREATE) changes the mark in place.
    ASSERT_EQ(send({.flags = 0, .handle = 1, .mark = 9}), 0);
    news = announced();
    ASSERT_EQ(news.size(), 1u);
    a = tc_attrs(news[0]);
    opts = reply::attrs_in(a[TCA_OPTIONS].data(), a[TCA_OPTIONS].size());
    EXPECT_EQ(reply::word(opts[TCA_TESTMARK_MARK]), 9u);

    // Delete by handle: announced with the filter as it was; the emptied instance goes too.
    ASSERT_EQ(send({.type = RTM_DELTFILTER, .flags = 0, .handle = 1}), 0);
    news = announced();
    ASSERT_EQ(news.size(), 1u);
    EXPECT_EQ(news[0].hdr.msg_type, RTM_DELTFILTER);
    EXPECT_EQ(header_of(news[0]).tcm_handle, 1u);
    EXPECT_TRUE(dump_filters().empty());
    // With its last instance gone, chain 0 itself is gone.
    std::string text;
    EXPECT_EQ(send({.type = RTM_GETTFILTER, .flags = 0, .handle = 1}, &text), -EINVAL);
    EXPECT_EQ(text, "Cannot find specified filter chain");
}

TEST_F(FilterMsg, EchoSendsTheRequesterItsOwnCopy)
{
    ASSERT_EQ(send({.flags = NLM_F_CREATE | NLM_F_ECHO, .handle = 3}), 0);
    // ack() drained the requester's socket; the copy came before the acknowledgement.
    ASSERT_GE(s->send(filter({.flags = NLM_F_CREATE | NLM_F_ECHO, .prio = 2, .handle = 4}).done()), 0);
    auto mine = s->drain();
    ASSERT_FALSE(mine.empty());
    EXPECT_EQ(mine[0].hdr.msg_type, RTM_NEWTFILTER);
    EXPECT_EQ(header_of(mine[0]).tcm_handle, 4u);
    EXPECT_EQ(announced().size(), 2u);
}

struct refusal {
    const char* name;
    filter_spec f;
    int err;
    const char* text;
};

TEST_F(FilterMsg, RequestsAreRefusedWithTheirTexts)
{
    // One existing filter: priority 5, IPv4, handle 1, chain 0.
    ASSERT_EQ(send({.prio = 5, .handle = 1}), 0);
    ASSERT_EQ(ack(*s, chain_req(RTM_NEWCHAIN, NLM_F_CREATE, 9)), 0);
    const refusal cases[] = {
        {"get with priority 0", {.type = RTM_GETTFILTER, .flags = NLM_F_CREATE, .prio = 0}, -ENOENT,
         "Invalid filter command with priority of zero"},
        {"new with priority 0 without create", {.flags = 0, .prio = 0}, -ENOENT,
         "Invalid filter command with priority of zero"},
        {"new without kind", {.prio = 2, .kind = nullptr, .options = false}, -EINVAL,
         "Filter kind and protocol must be specified"},
        {"new without protocol", {.prio = 2, .proto = 0}, -EINVAL, "Filter kind and protocol must be specified"},
        {"new instance without create", {.flags = 0, .prio = 2}, -ENOENT,
         "Need both RTM_NEWTFILTER and NLM_F_CREATE to create a new filter"},
        {"new filter without create", {.flags = 0, .prio = 5, .handle = 8}, -ENOENT,
         "Need both RTM_NEWTFILTER and NLM_F_CREATE to create a new filter"},
        {"kind name too long", {.prio = 2, .kind = "averyverylongkindname"}, -EINVAL,
         "Specified TC filter name too long"},
        {"chain index above the limit", {.prio = 2, .chain = 0x10000000}, -EINVAL,
         "Specified chain index exceeds upper limit"},
        {"unknown kind", {.prio = 2, .kind = "nosuchkind"}, -ENOENT, "TC classifier not found"},
        {"existing filter with excl", {.flags = NLM_F_CREATE | NLM_F_EXCL, .prio = 5, .handle = 1}, -EEXIST,
         "Filter already exists"},
        {"kind differs from the instance's", {.prio = 5, .kind = "otherkind"}, -EINVAL,
         "Specified filter kind does not match existing one"},
        {"priority taken by another protocol", {.prio = 5, .proto = 0x86dd}, -EINVAL,
         "Filter with specified priority/protocol not found"},
        {"flush with a kind", {.type = RTM_DELTFILTER, .flags = 0, .prio = 0, .proto = 0}, -ENOENT,
         "Cannot flush filters with protocol, handle or kind set"},
        {"delete in a missing chain", {.type = RTM_DELTFILTER, .flags = 0, .prio = 5, .kind = nullptr, .chain = 7},
         -ENOENT, "Cannot find specified filter chain"},
        {"get in a missing chain", {.type = RTM_GETTFILTER, .flags = 0, .prio = 5, .kind = nullptr, .chain = 7},
         -EINVAL, "Cannot find specified filter chain"},
        {"delete an absent priority", {.type = RTM_DELTFILTER, .flags = 0, .prio = 6, .kind = nullptr}, -ENOENT,
         "Filter with specified priority/protocol not found"},
        {"delete an absent handle", {.type = RTM_DELTFILTER, .flags = 0, .prio = 5, .handle = 99}, -ENOENT,
         "Specified filter handle not found"},
        {"get an absent handle", {.type = RTM_GETTFILTER, .flags = 0, .prio = 5, .handle = 99}, -ENOENT,
         "Specified filter handle not found"},
        {"no such discipline", {.prio = 2, .parent = 0x00050000}, -EINVAL, "Parent Qdisc doesn't exists"},
        {"no such shared block", {.prio = 2, .parent = 77, .ifindex = int(TC_IFINDEX_BLOCK)}, -EINVAL,
         "Block of given index was not found"},
        {"no such device", {.prio = 2, .ifindex = 4242}, -ENODEV, ""},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        EXPECT_EQ(send(c.f, &text), c.err);
        EXPECT_EQ(text, c.text);
    }
    // None of them changed anything.
    EXPECT_EQ(dump_filters().size(), 2u);
}

TEST_F(FilterMsg, ShortHeaderAndShortChainIndexAreRefused)
{
    tcmsg t{};
    std::string text;
    EXPECT_EQ(ack(*s, request(RTM_NEWTFILTER, NLM_F_CREATE, &t, 12), &text), -EINVAL);
    EXPECT_EQ(text, "Invalid header length");

    // A chain index of two bytes is not read past its end, in requests or in dumps.
    request r = filter({.prio = 2});
    const u16 two = 3;
    r.attr(TCA_CHAIN, &two, 2);
    EXPECT_EQ(ack(*s, r), -ERANGE) << "the attribute parser's answer to a short u32";
    EXPECT_TRUE(dump_filters().empty());
    t.tcm_ifindex = ifindex;
    request d(RTM_GETTFILTER, NLM_F_DUMP, &t, sizeof(t));
    d.attr(TCA_CHAIN, &two, 2);
    EXPECT_EQ(s->ack_of(d.done()), -EINVAL);
}

TEST_F(FilterMsg, ChainIndexLimitIsInclusive)
{
    EXPECT_EQ(send({.prio = 2, .chain = 0x0FFFFFFF}), 0);
    auto all = dump_filters();
    ASSERT_EQ(all.size(), 2u);  // the instance and its filter
    EXPECT_EQ(reply::word(tc_attrs(all[0])[TCA_CHAIN]), 0x0FFFFFFFu);
}

TEST_F(FilterMsg, AutomaticPrioritiesCountDownFromC000)
{
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(send({.prio = 0, .handle = 1}), 0);
    std::vector<u32> prios;
    for (reply& r : announced())
        prios.push_back(prio_of(r));
    EXPECT_EQ(prios, (std::vector<u32>{0xC000, 0xBFFF, 0xBFFE}));
}

TEST_F(FilterMsg, AutomaticPriorityNextToTheProbe)
{
    // Only instances below the probe: the first automatic one is 0xC000.
    ASSERT_EQ(send({.prio = 5}), 0);
    ASSERT_EQ(send({.prio = 0}), 0);
    auto news = announced();
    ASSERT_EQ(news.size(), 2u);
    EXPECT_EQ(prio_of(news[1]), 0xC000u);
    // An instance at the probe itself leaves no room to allocate.
    ASSERT_EQ(send({.prio = 0x8000}), 0);
    std::string text;
    EXPECT_EQ(send({.prio = 0}, &text), -EINVAL);
    EXPECT_EQ(text, "Filter with specified priority/protocol not found");
}

TEST_F(FilterMsg, FlushDeletesAChainsInstancesAndAnnouncesEach)
{
    // Nothing to flush in a missing chain: success, silence.
    EXPECT_EQ(send({.type = RTM_DELTFILTER, .flags = 0, .prio = 0, .proto = 0, .kind = nullptr, .chain = 4}), 0);
    EXPECT_TRUE(announced().empty());

    ASSERT_EQ(send({.prio = 1}), 0);
    ASSERT_EQ(send({.prio = 2}), 0);
    ASSERT_EQ(send({.prio = 1, .chain = 4}), 0);
    (void)announced();
    EXPECT_EQ(send({.type = RTM_DELTFILTER, .flags = 0, .prio = 0, .proto = 0, .kind = nullptr}), 0);
    auto gone = announced();
    ASSERT_EQ(gone.size(), 2u);
    for (reply& r : gone) {
        EXPECT_EQ(r.hdr.msg_type, RTM_DELTFILTER);
        EXPECT_EQ(header_of(r).tcm_handle, 0u);
    }
    // Chain 4 is untouched.
    auto left = dump_filters();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(reply::word(tc_attrs(left[0])[TCA_CHAIN]), 4u);
}

TEST_F(FilterMsg, DeletingAWholeInstanceByPriority)
{
    ASSERT_EQ(send({.prio = 3, .handle = 1}), 0);
    ASSERT_EQ(send({.prio = 3, .handle = 2}), 0);
    (void)announced();
    EXPECT_EQ(send({.type = RTM_DELTFILTER, .flags = 0, .prio = 3, .kind = nullptr}), 0);
    auto gone = announced();
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].hdr.msg_type, RTM_DELTFILTER);
    EXPECT_EQ(prio_of(gone[0]), 3u);
    EXPECT_TRUE(dump_filters().empty());
}

TEST_F(FilterMsg, DumpsResumeInsideAnInstanceWithoutRepeats)
{
    for (u32 prio = 1; prio <= 3; prio++)
        for (u32 h = 1; h <= 6; h++)
            ASSERT_EQ(send({.prio = prio, .handle = h, .pad = 400}), 0);
    const auto whole = dump_filters();
    ASSERT_EQ(whole.size(), 3u * 7u);
    // A reader that never takes more than 3840 bytes gets dump buffers of that size: the dump
    // stops in the middle of instances several times.
    tc_socket small_reader;
    std::vector<size_t> sizes;
    const auto parts = dump_filters(3840, -1, 0, &small_reader, &sizes);
    EXPECT_GT(sizes.size(), 2u);
    ASSERT_EQ(parts.size(), whole.size());
    std::set<std::pair<u32, u32>> seen;
    for (const reply& r : parts) {
        EXPECT_TRUE(seen.insert({prio_of(r), header_of(r).tcm_handle}).second)
            << "repeated " << prio_of(r) << "/" << header_of(r).tcm_handle;
        EXPECT_TRUE(r.hdr.msg_flags & NLM_F_MULTI);
    }
    // A dump filtered by priority and one by chain.
    EXPECT_EQ(dump_filters(1 << 17, -1, info(2, 0)).size(), 7u);
    EXPECT_TRUE(dump_filters(1 << 17, 5).empty());
}

TEST_F(FilterMsg, DumpThroughTheDisciplineReportsTheBlocksParent)
{
    ASSERT_EQ(send({.prio = 1}), 0);
    for (const reply& r : dump_filters()) {
        EXPECT_EQ(header_of(r).tcm_ifindex, ifindex);
        EXPECT_EQ(header_of(r).tcm_parent, 0u);  // the root's handle, as the request completed it
    }
}

// Filters whose dump passes the 3840-byte first buffer are still announced and can be read.
TEST_F(FilterMsg, LargeFiltersAreAnnouncedWhole)
{
    for (u32 pad : {5000u, 12000u}) {
        SCOPED_TRACE(pad);
        ASSERT_EQ(send({.prio = 1, .handle = pad, .pad = pad}), 0);
        auto news = announced();
        ASSERT_EQ(news.size(), 1u);
        EXPECT_GT(news[0].hdr.msg_len, pad);
        EXPECT_EQ(header_of(news[0]).tcm_handle, pad);

        tcmsg t{};
        t.tcm_ifindex = ifindex;
        t.tcm_handle = pad;
        t.tcm_info = info(1, PROTO_IP);
        ASSERT_GE(s->send(request(RTM_GETTFILTER, 0, &t, sizeof(t)).done()), 0);
        auto got = s->drain();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].hdr.msg_type, RTM_NEWTFILTER);
        EXPECT_GT(got[0].hdr.msg_len, pad);

        ASSERT_EQ(send({.type = RTM_DELTFILTER, .flags = 0, .handle = pad}), 0);
        auto gone = announced();
        ASSERT_EQ(gone.size(), 1u);
        EXPECT_GT(gone[0].hdr.msg_len, pad);
    }
}

TEST_F(FilterMsg, ChainsAreCreatedReadDumpedAndDeleted)
{
    ASSERT_EQ(ack(*s, chain_req(RTM_NEWCHAIN, NLM_F_CREATE, 3)), 0);
    auto news = announced(true);
    ASSERT_EQ(news.size(), 1u);
    EXPECT_EQ(news[0].hdr.msg_type, RTM_NEWCHAIN);
    EXPECT_EQ(reply::word(tc_attrs(news[0])[TCA_CHAIN]), 3u);

    std::string text;
    EXPECT_EQ(ack(*s, chain_req(RTM_NEWCHAIN, NLM_F_CREATE, 3), &text), -EEXIST);
    EXPECT_EQ(text, "Filter chain already exists");
    EXPECT_EQ(ack(*s, chain_req(RTM_NEWCHAIN, 0, 4), &text), -ENOENT);
    EXPECT_EQ(text, "Need both RTM_NEWCHAIN and NLM_F_CREATE to create a new chain");
    EXPECT_EQ(ack(*s, chain_req(RTM_NEWCHAIN, NLM_F_CREATE, 4, "testmark"), &text), -EOPNOTSUPP);
    EXPECT_EQ(text, "Chain templates are not supported with specified classifier");
    EXPECT_EQ(ack(*s, chain_req(RTM_NEWCHAIN, NLM_F_CREATE, 4, "nosuchkind"), &text), -ENOENT);
    EXPECT_EQ(text, "TC classifier not found");
    EXPECT_EQ(ack(*s, chain_req(RTM_NEWCHAIN, NLM_F_CREATE, 0x10000000), &text), -EINVAL);
    EXPECT_EQ(text, "Specified chain index exceeds upper limit");
    EXPECT_EQ(ack(*s, chain_req(RTM_GETCHAIN, 0, 4), &text), -EINVAL);
    EXPECT_EQ(text, "Cannot find specified filter chain");
    EXPECT_EQ(ack(*s, chain_req(RTM_DELCHAIN, 0, 4), &text), -EINVAL);
    EXPECT_EQ(text, "Cannot find specified filter chain");
    for (const reply& r : announced(true))
        EXPECT_NE(r.hdr.msg_type, RTM_NEWCHAIN) << "a refused request announced a chain";

    ASSERT_GE(s->send(chain_req(RTM_GETCHAIN, 0, 3).done()), 0);
    auto got = s->drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hdr.msg_type, RTM_GETCHAIN);
    EXPECT_EQ(header_of(got[0]).tcm_ifindex, ifindex);

    // A filter in chain 6 makes that chain exist too; the dump lists both.
    ASSERT_EQ(send({.prio = 1, .chain = 6}), 0);
    (void)announced();
    ASSERT_GE(s->send(tc_request(RTM_GETCHAIN, NLM_F_DUMP, ifindex, 0, 0).done()), 0);
    std::vector<u32> listed;
    for (reply& r : s->drain())
        if (r.hdr.msg_type == RTM_NEWCHAIN)
            listed.push_back(reply::word(tc_attrs(r)[TCA_CHAIN]));
    EXPECT_EQ(listed, (std::vector<u32>{3, 6}));

    // Deleting chain 6 deletes its filters first, each announced, then the chain.
    ASSERT_EQ(ack(*s, chain_req(RTM_NEWCHAIN, NLM_F_CREATE, 6), &text), -EEXIST);
    ASSERT_EQ(ack(*s, chain_req(RTM_DELCHAIN, 0, 3)), 0);
    auto gone = announced(true);
    ASSERT_FALSE(gone.empty());
    EXPECT_EQ(gone.back().hdr.msg_type, RTM_DELCHAIN);
    EXPECT_EQ(reply::word(tc_attrs(gone.back())[TCA_CHAIN]), 3u);
}

TEST_F(FilterMsg, UnprivilegedChangesAreRefused)
{
    // Without the administration capability nothing changes; reading stays allowed.
    ASSERT_EQ(send({.prio = 1}), 0);
    {
        host::cred_scope creds;
        creds.playing.cap_effective = __cap_empty_set;
        EXPECT_EQ(send({.prio = 2}), -EPERM);
        EXPECT_EQ(send({.type = RTM_DELTFILTER, .flags = 0, .prio = 1, .kind = nullptr}), -EPERM);
        EXPECT_EQ(ack(*s, chain_req(RTM_NEWCHAIN, NLM_F_CREATE, 3)), -EPERM);
        EXPECT_EQ(dump_filters().size(), 2u);
    }
}

// Filters added through messages steer the root's packets: a mark-7 filter drops, a catch-all
// (mask 0) sends the rest to flow 1, and replacing the first makes mark 7 pass too.
TEST_F(FilterMsg, FiltersAddedByMessagesSteerTheRootsPackets)
{
    auto add = [&](u16 flags, u32 handle, u32 mark, u32 mask, int result) {
        request r = filter({.flags = flags, .proto = 0x0003, .handle = handle, .options = false});
        r.open(TCA_OPTIONS)
            .word(TCA_TESTMARK_MARK, mark)
            .word(TCA_TESTMARK_MASK, mask)
            .word(TCA_TESTMARK_CLASSID, 1)
            .word(TCA_TESTMARK_RESULT, u32(result))
            .close();
        return ack(*s, r);
    };
    rtnl_lock();
    Qdisc* root = nullptr;
    for (net_device* d : list_entries(&init_net.dev_base_head, &net_device::namespace_link))
        if (d->ifindex == ifindex)
            root = d->qdisc;
    rtnl_unlock();
    ASSERT_NE(root, nullptr);
    auto enqueue = [&](u32 mark) {
        skbuff* skb = alloc_skb(128, GFP_KERNEL);
        skb_put(skb, 60);
        skb->hdr.mark = mark;
        skb->hdr.proto = cpu_to_be16(0x88b5);
        qdisc_cb(skb)->pkt_len = skb->len;
        skbuff* to_free = nullptr;
        const u32 drops = root->qstats.drops;
        rcu_read_lock();
        (void)root->enqueue(skb, root, &to_free);
        rcu_read_unlock();
        kfree_skb_list(to_free);
        return root->qstats.drops == drops;  // passed
    };
    ASSERT_EQ(add(NLM_F_CREATE | NLM_F_EXCL, 1, 7, 0xffffffff, TC_ACT_DROP), 0);
    EXPECT_FALSE(enqueue(7));
    EXPECT_FALSE(enqueue(0)) << "fq_codel drops what no filter puts in a flow";
    ASSERT_EQ(add(NLM_F_CREATE | NLM_F_EXCL, 2, 0, 0, TC_ACT_OK), 0);
    EXPECT_FALSE(enqueue(7));
    EXPECT_TRUE(enqueue(0));
    ASSERT_EQ(add(0, 1, 7, 0xffffffff, TC_ACT_OK), 0);
    EXPECT_TRUE(enqueue(7));
    rtnl_lock();
    qdisc_reset(root);
    rtnl_unlock();
}

}  // namespace
}  // namespace varnu::tctest
