// Action requests over ROUTE sockets: create, get, delete, flush and dump with the test kind,
// the texts of refused requests, bound instances that requests may not delete, and the
// release of everything a failed list created.
#include "act_fixture.h"

#include <varnu/jiffies.h>

namespace varnu::acttest {
namespace {

// Each helper packs its entries into one TCA_ACT_TAB nest, sends a single request on the caller's
// socket and drains the answer before it returns, so calls on one socket do not see each other's
// replies. Checks on the instance itself go through find(), which takes a reference that put()
// must give back.
class ActMsgTest : public ActTest {
protected:
    // Adds tact instances, one entry each; the acknowledgement's error.
    int add(tc_socket& s, std::vector<tact_parms> ps, u16 flags = 0, std::string* text = nullptr,
            const std::vector<u8>* cookie = nullptr)
    {
        // With flags 0 an index that already exists is refused with -EEXIST; NLM_F_REPLACE lets
        // the same request change it or create it.
        request r = act_request(RTM_NEWACTION, flags);
        r.open(TCA_ACT_TAB);
        // Entries are numbered from 1, so ps[0] travels as entry 1 and ps[1] as entry 2. The one
        // cookie, if given, goes to every entry.
        for (size_t i = 0; i < ps.size(); i++)
            put_tact(r, u16(i + 1), ps[i], cookie);
        r.close();
        return send_ack(s, std::move(r), text);
    }
    std::optional<reply> get(tc_socket& s, u32 index, int* err = nullptr, std::string* text = nullptr)
    {
        // NLM_F_ACK makes a successful get end with an NLMSG_ERROR message carrying error 0, so
        // err is filled on success as well as on refusal.
        request r = act_request(RTM_GETACTION, NLM_F_ACK);
        r.open(TCA_ACT_TAB);
        put_index(r, 1, "tact", index);
        r.close();
        EXPECT_GE(s.send(r.done()), 0);
        std::optional<reply> out;
        // A found action gives an action message and an acknowledgement; a refused get gives only
        // the latter and leaves the result empty. Since err is written only when an
        // acknowledgement arrives, a caller should set it beforehand.
        for (reply& m : s.drain()) {
            if (m.hdr.msg_type == RTM_GETACTION)
                out = m;
            if (m.hdr.msg_type == NLMSG_ERROR) {
                if (err)
                    *err = m.error();
                if (text)
                    *text = m.ack_text();
            }
        }
        return out;
    }
    int del(tc_socket& s, std::vector<u32> indexes, std::string* text = nullptr)
    {
        // All indexes go into one request, which the code under test must carry out whole or
        // refuse whole; separate requests would not exercise that.
        request r = act_request(RTM_DELACTION, 0);
        r.open(TCA_ACT_TAB);
        for (size_t i = 0; i < indexes.size(); i++)
            put_index(r, u16(i + 1), "tact", indexes[i]);
        r.close();
        return send_ack(s, std::move(r), text);
    }
    // The action messages of a dump, with its flags and time delta.
    std::vector<reply> dump(tc_socket& s, u32 flags = 0, u32 delta_ms = 0, std::vector<size_t>* parts = nullptr)
    {
        request r = act_request(RTM_GETACTION, NLM_F_DUMP);
        // The single entry names a kind and no index, because a dump walks all instances of that
        // kind.
        r.open(TCA_ACT_TAB).open(1).str(TCA_ACT_KIND, "tact").close().close();
        if (flags) {
            // A netlink bitfield is a value word followed by a selector word. Putting the same
            // bits in both selects exactly the flags that are being set.
            u32 bf[2] = {flags, flags};
            r.attr(TCA_ROOT_FLAGS, bf, sizeof(bf));
        }
        // Zero stands for "no time filter" and sends no attribute, so this helper cannot ask for a
        // delta of 0 ms.
        if (delta_ms)
            r.word(TCA_ROOT_TIME_DELTA, delta_ms);
        EXPECT_GE(s.send(r.done()), 0);
        std::vector<reply> out;
        // Keeping only action messages drops the end marker of the multipart reply, so the size of
        // the result is the number of messages that carry actions.
        for (reply& m : s.drain(1 << 17, parts))
            if (m.hdr.msg_type == RTM_GETACTION)
                out.push_back(m);
        return out;
    }
};

TEST_F(ActMsgTest, CreatedActionIsAnnouncedAndReturnedWithItsCookie)
{
    tc_socket s;
    // Multicast groups are numbered from 1 and the bind mask from bit 0, hence the minus one. The
    // listener must exist before the add, as an announcement is not kept for sockets that join
    // later.
    tc_socket listener(1u << (RTGROUP_TC - 1));
    // Sixteen bytes are accepted here and seventeen are refused in the next test, so together they
    // pin the limit from both sides.
    const std::vector<u8> cookie = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ASSERT_EQ(add(s, {plain(5, TC_ACT_DROP)}, 0, nullptr, &cookie), 0);

    auto note = listener.drain();
    ASSERT_EQ(note.size(), 1u);
    EXPECT_EQ(note[0].hdr.msg_type, RTM_NEWACTION);
    ASSERT_EQ(table_entries(note[0]).size(), 1u);

    auto r = get(s, 5);
    ASSERT_TRUE(r);
    auto entries = table_entries(*r);
    ASSERT_EQ(entries.size(), 1u);
    auto a = attrs_of(entries[0]);
    EXPECT_EQ(reply::text(a[TCA_ACT_KIND]), "tact");
    EXPECT_EQ(a[TCA_ACT_COOKIE], cookie);
    EXPECT_TRUE(a.count(TCA_ACT_STATS));
    tact_parms p = parms_of(entries[0]);
    EXPECT_EQ(p.index, 5u);
    EXPECT_EQ(p.action, TC_ACT_DROP);
}

TEST_F(ActMsgTest, RefusedRequestsSayWhy)
{
    tc_socket s;
    const std::vector<u8> long_cookie(17, 0xAB);
    std::string text;
    // The cookie is the only thing wrong with this entry, and the lookup that follows shows that
    // its refusal leaves no instance under index 1.
    EXPECT_EQ(add(s, {plain(1)}, 0, &text, &long_cookie), -ERANGE) << text;
    EXPECT_EQ(find(1), nullptr);

    // A row holds a complete request with the error and the exact text it must produce. Each
    // request has one defect, so that an earlier check cannot answer in place of the one meant.
    struct row {
        const char* name;
        request req;
        int want;
        const char* text;
    };
    std::vector<row> rows;
    {
        row r{"no table", act_request(RTM_NEWACTION, 0), -EINVAL, "Netlink action attributes missing"};
        // The count gives the message a well-formed attribute, so it is refused for lacking the
        // table and not for being empty.
        r.req.word(TCA_ROOT_COUNT, 1);
        rows.push_back(r);
    }
    {
        row r{"no kind", act_request(RTM_NEWACTION, 0), -EINVAL, "TC action kind must be specified"};
        r.req.open(TCA_ACT_TAB).open(1).word(TCA_ACT_INDEX, 1).close().close();
        rows.push_back(r);
    }
    {
        row r{"long kind", act_request(RTM_NEWACTION, 0), -EINVAL, "TC action name too long"};
        // The name has 16 characters and needs 17 bytes with its terminating zero.
        r.req.open(TCA_ACT_TAB).open(1).str(TCA_ACT_KIND, "sixteen-letters!").close().close();
        rows.push_back(r);
    }
    {
        row r{"kind not registered", act_request(RTM_NEWACTION, 0), -ENOENT, "Failed to load TC action module"};
        // Creating with an unknown kind tries to load it and reports -ENOENT. The get further down
        // uses the same name and expects -EINVAL with another text.
        r.req.open(TCA_ACT_TAB).open(1).str(TCA_ACT_KIND, "nosuch").close().close();
        rows.push_back(r);
    }
    {
        row r{"short index", act_request(RTM_GETACTION, 0), -EINVAL, "Invalid TC action index value"};
        // The kind is valid and the index attribute is two bytes long where a 32-bit value is
        // expected, so its length is what gets refused.
        r.req.open(TCA_ACT_TAB).open(1).str(TCA_ACT_KIND, "tact").attr(TCA_ACT_INDEX, "\1\0", 2).close().close();
        rows.push_back(r);
    }
    {
        row r{"unknown kind in get", act_request(RTM_GETACTION, 0), -EINVAL, "Specified TC action kind not found"};
        r.req.open(TCA_ACT_TAB);
        put_index(r.req, 1, "nosuch", 1);
        r.req.close();
        rows.push_back(r);
    }
    {
        row r{"missing index", act_request(RTM_DELACTION, 0), -ENOENT, "TC action with specified index not found"};
        r.req.open(TCA_ACT_TAB);
        // The kind is known and nothing in this test creates index 77, so the refusal has to come
        // from the index lookup.
        put_index(r.req, 1, "tact", 77);
        r.req.close();
        rows.push_back(r);
    }
    {
        row r{"flush without an entry", act_request(RTM_DELACTION, NLM_F_ROOT), -EINVAL,
              "Invalid netlink attributes while flushing TC action"};
        // NLM_F_ROOT turns the delete into a flush, and an empty table does not say which kind to
        // flush.
        r.req.open(TCA_ACT_TAB).close();
        rows.push_back(r);
    }
    {
        row r{"flush of an unknown kind", act_request(RTM_DELACTION, NLM_F_ROOT), -EINVAL,
              "Cannot flush unknown TC action"};
        r.req.open(TCA_ACT_TAB).open(1).str(TCA_ACT_KIND, "nosuch").close().close();
        rows.push_back(r);
    }
    for (row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string why;
        EXPECT_EQ(send_ack(s, r.req, &why), r.want);
        EXPECT_EQ(why, r.text);
    }

    // A header shorter than the action header: the family byte alone.
    request shortreq(RTM_NEWACTION, NLM_F_ACK, nullptr, 0);
    std::vector<u8> msg = shortreq.done();
    // Four zero bytes keep the message padded to netlink's 4-byte alignment, while the length set
    // below counts only the first of them: 16 bytes of netlink header plus 1 makes 17.
    msg.insert(msg.end(), {0, 0, 0, 0});
    const u32 len = sizeof(nlmsg_header) + 1;
    // The length is the first field of the netlink header, so overwriting the first four bytes
    // replaces what done() stored there.
    memcpy(msg.data(), &len, 4);
    std::string why;
    EXPECT_EQ(s.ack_of(msg, &why), -EINVAL);
    EXPECT_EQ(why, "Invalid header length");
}

TEST_F(ActMsgTest, BoundActionCannotBeDeletedOrFlushed)
{
    tc_socket s;
    // A filter's list binds its actions.
    skbuff* msg = alloc_skb(512, GFP_KERNEL);
    ASSERT_NE(msg, nullptr);
    // The nest is built by hand because the list is created by a direct call, as a filter would do
    // it, and not through a socket. The nests are closed from the inside out so that each length
    // covers what it contains.
    nla_header* tab = nla_nest_open(msg, TCA_ACT_TAB);
    nla_header* one = nla_nest_open(msg, 1);
    ASSERT_EQ(nla_put_text(msg, TCA_ACT_KIND, "tact"), 0);
    nla_header* opts = nla_nest_open(msg, TCA_ACT_OPTIONS);
    tact_parms p = plain(9, TC_ACT_OK);
    ASSERT_EQ(nla_put(msg, TCA_TACT_PARMS, sizeof(p), &p), 0);
    nla_nest_close(msg, opts);
    nla_nest_close(msg, one);
    nla_nest_close(msg, tab);
    tc_action* bound[TCA_ACT_SLOTS] = {};
    size_t size = 0;
    rtnl_lock();
    // On success the call returns the number of actions, 1 here, unlike the socket requests in
    // this file, whose success is 0.
    ASSERT_EQ(tcf_action_create_list(&init_net, nullptr, tab, nullptr, nullptr, 0, 1, bound, &size, true, nullptr), 1);
    rtnl_unlock();
    kfree_skb(msg);
    ASSERT_NE(bound[0], nullptr);
    EXPECT_EQ(bound[0]->order, 1u);
    EXPECT_GE(size, tcf_action_msg_size(bound[0]) + TC_ACT_LIST_OVERHEAD);

    // Index 10 is an unbound neighbour. The later flush must report one deletion, which holds only
    // if the refused flush left this instance in place.
    ASSERT_EQ(add(s, {plain(10)}), 0);
    std::string text;
    EXPECT_EQ(del(s, {9}, &text), -EPERM);
    EXPECT_EQ(text, "Failed to delete TC action");
    // get() leaves no reference behind in the test. find() would, and the ACTION_FREED expected
    // below relies on the filter's reference being the last.
    EXPECT_NE(get(s, 9), std::nullopt);

    request flush = act_request(RTM_DELACTION, NLM_F_ROOT);
    flush.open(TCA_ACT_TAB).open(1).str(TCA_ACT_KIND, "tact").close().close();
    EXPECT_EQ(send_ack(s, flush), -EPERM);

    // The filter's reference was the only one: letting go frees it. The flush then takes the
    // other and says how many.
    rtnl_lock();
    EXPECT_EQ(tcf_action_release_all(bound, 1), ACTION_FREED);
    rtnl_unlock();
    EXPECT_EQ(find(9), nullptr);
    // Opened only now, the listener misses the announcement of index 10 and sees the flush alone.
    tc_socket listener(1u << (RTGROUP_TC - 1));
    request flush2 = act_request(RTM_DELACTION, NLM_F_ROOT);
    flush2.open(TCA_ACT_TAB).open(1).str(TCA_ACT_KIND, "tact").close().close();
    EXPECT_EQ(send_ack(s, flush2), 0);
    auto note = listener.drain();
    ASSERT_EQ(note.size(), 1u);
    EXPECT_TRUE(note[0].hdr.msg_flags & NLM_F_ROOT);
    auto entries = table_entries(note[0]);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(reply::word(attrs_of(entries[0])[TCA_FCNT_DELETED]), 1u);
    EXPECT_EQ(find(10), nullptr);
}

TEST_F(ActMsgTest, DeleteTakesEveryNamedActionOrNone)
{
    tc_socket s;
    ASSERT_EQ(add(s, {plain(1), plain(2), plain(3)}), 0);
    EXPECT_EQ(del(s, {1, 3}), 0);
    EXPECT_EQ(find(1), nullptr);
    EXPECT_EQ(find(3), nullptr);
    tc_action* two = find(2);
    ASSERT_NE(two, nullptr);
    // The reference goes back before the next delete, so that the -ENOENT can only come from index
    // 4 and not from an instance still in use.
    put(two);
    std::string text;
    EXPECT_EQ(del(s, {2, 4}, &text), -ENOENT) << "one missing index refuses the whole request";
    EXPECT_EQ(text, "TC action with specified index not found");
    two = find(2);
    EXPECT_NE(two, nullptr);
    if (two)
        put(two);
}

TEST_F(ActMsgTest, ListNamingOneNewIndexTwiceIsRefusedAndLeavesNothing)
{
    tc_socket s;
    // Neither entry exists beforehand, so the second collides with an index the first has merely
    // claimed. That gives -EBUSY, whereas an instance already in the table gives -EEXIST.
    EXPECT_EQ(add(s, {plain(7), plain(7)}), -EBUSY);
    EXPECT_EQ(find(7), nullptr);
    EXPECT_EQ(add(s, {plain(7)}), 0) << "the index is free again";
}

TEST_F(ActMsgTest, FailedReplaceFreesItsNewInstancesAndTheirIndexes)
{
    tc_socket s;
    tact_parms bad = plain(12);
    bad.mode = 9;  // refused by the kind
    // Entry 11 is valid and entry 12 fails, so the list breaks after its first instance was made.
    // Undoing it must work with and without NLM_F_REPLACE.
    for (u16 flags : {u16(0), u16(NLM_F_REPLACE)}) {
        SCOPED_TRACE(flags);
        EXPECT_EQ(add(s, {plain(11), bad}, flags), -EINVAL);
        EXPECT_EQ(find(11), nullptr);
        EXPECT_EQ(add(s, {plain(11)}), 0) << "index 11 was given back";
        // Removing 11 lets the second round start with the index free, as the first did.
        EXPECT_EQ(del(s, {11}), 0);
    }
}

TEST_F(ActMsgTest, ReplaceChangesAnExistingActionAndKeepsOneReference)
{
    tc_socket s;
    ASSERT_EQ(add(s, {plain(20, TC_ACT_OK)}), 0);
    std::string text;
    EXPECT_EQ(add(s, {plain(20, TC_ACT_DROP)}, 0, &text), -EEXIST);
    EXPECT_EQ(add(s, {plain(20, TC_ACT_DROP)}, NLM_F_REPLACE), 0);
    EXPECT_EQ(add(s, {plain(21, TC_ACT_DROP)}, NLM_F_REPLACE), 0) << "replace may create";
    for (u32 index : {20u, 21u}) {
        tc_action* a = find(index);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->control, TC_ACT_DROP);
        // A replace that kept the reference from its own lookup would show 3 for index 20. Index
        // 21, created by a replace, must end up with the same count.
        EXPECT_EQ(atomic_read(&a->refcnt), 2) << "the table's and ours";
        put(a);
    }
}

TEST_F(ActMsgTest, DumpsResumeAfter32AndLargeDumpsCount)
{
    tc_socket s;
    // Five requests of eight entries start at 1, 9, 17, 25 and 33, which fills indexes 1 to 40
    // without a gap.
    for (u32 i = 1; i <= 40; i += 8) {
        std::vector<tact_parms> ps;
        for (u32 k = i; k < i + 8; k++)
            ps.push_back(plain(k));
        ASSERT_EQ(add(s, ps), 0);
    }
    auto small = dump(s);
    // Forty actions split into 32 and 8. The second message must begin at 33: a lower index would
    // mean repeated entries, a higher one skipped entries.
    ASSERT_EQ(small.size(), 2u);
    auto first = table_entries(small[0]);
    auto second = table_entries(small[1]);
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(second.size(), 8u);
    if (!first.empty() && !second.empty()) {
        EXPECT_EQ(parms_of(first.front()).index, 1u);
        EXPECT_EQ(parms_of(second.front()).index, 33u);
        EXPECT_EQ(parms_of(second.back()).index, 40u);
    }
    EXPECT_TRUE(small[0].hdr.msg_flags & NLM_F_MULTI);

    auto large = dump(s, TCA_FLAG_LARGE_DUMP_ON);
    ASSERT_EQ(large.size(), 1u);
    EXPECT_EQ(table_entries(large[0]).size(), 40u);
    // The message's own attributes start after the tcamsg header; the count sits there, beside the
    // table and not inside it.
    auto top = reply::attrs_in(large[0].payload.data() + sizeof(tcamsg), large[0].payload.size() - sizeof(tcamsg));
    EXPECT_EQ(reply::word(top[TCA_ROOT_COUNT]), 40u);
}

TEST_F(ActMsgTest, TimeDeltaDumpListsOnlyRecentlyUsedActions)
{
    tc_socket s;
    ASSERT_EQ(add(s, {plain(1), plain(2), plain(3)}), 0);
    // Instance 2 was last used long ago; the others just now.
    tc_action* two = find(2);
    ASSERT_NE(two, nullptr);
    // 100 * HZ jiffies are 100 seconds, far outside the 10,000 ms window asked for below, so slow
    // execution cannot blur the difference.
    two->times.last_used = jiffies - 100 * HZ;
    put(two);
    auto recent = dump(s, 0, 10 * 1000);
    ASSERT_EQ(recent.size(), 1u);
    auto entries = table_entries(recent[0]);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(parms_of(entries[0]).index, 1u);
    EXPECT_EQ(parms_of(entries[1]).index, 3u);
}

TEST_F(ActMsgTest, LargeKindDumpsGetANotificationSizedToThem)
{
    tc_socket s;
    tc_socket listener(1u << (RTGROUP_TC - 1));
    u32 index = 30;
    for (u32 fill : {5000u, 12000u}) {
        SCOPED_TRACE(fill);
        request r = act_request(RTM_NEWACTION, 0);
        // The rounds use indexes 31 and 32. The listener is drained in each, so every round must
        // find exactly one announcement of its own.
        tact_parms p = plain(++index);
        r.open(TCA_ACT_TAB).open(1).str(TCA_ACT_KIND, "tact");
        r.open(TCA_ACT_OPTIONS).attr(TCA_TACT_PARMS, &p, sizeof(p)).word(TCA_TACT_FILL, fill).close();
        r.close().close();
        EXPECT_EQ(send_ack(s, r), 0);
        auto note = listener.drain();
        ASSERT_EQ(note.size(), 1u) << "a successful change is always announced";
        // A message longer than its fill shows that the payload was carried whole and not cut to a
        // fixed buffer.
        EXPECT_GT(note[0].hdr.msg_len, fill);
        auto got = get(s, index);
        ASSERT_TRUE(got) << "a get is sized to the action too";
        EXPECT_GT(got->hdr.msg_len, fill);
    }
}

}  // namespace
}  // namespace varnu::acttest

namespace varnu::acttest {
namespace {

// A kind whose init asks for a replay (as after loading a module) a set number of times.
int replays_left;
// Counts every call of replay_init, the last one included, and so equals the number of times the
// request was tried.
int replay_inits;
// The decrement comes after the comparison: starting from 9, nine calls return -EAGAIN and the
// tenth returns -ENOSPC. No instance is ever stored in *a, so the caller has nothing to release.
int replay_init(net_namespace* net, nla_header*, nla_header*, tc_action** a, int, int, bool, tcf_proto*,
                nl_ext_ack*)
{
    replay_inits++;
    if (replays_left-- > 0)
        return -EAGAIN;
    return -ENOSPC;  // the replays are what counts: the last answer is plain
}
// This and the three functions below are bare stubs. They are there because registration refuses
// an incomplete kind, as the test without a walk shows.
int replay_act(skbuff*, const tc_action*, tcf_result*) { return TC_ACT_OK; }
int replay_dump(skbuff*, tc_action*, int, int) { return 1; }
int replay_lookup(net_namespace*, tc_action**, u32) { return 0; }
int replay_walk(net_namespace*, skbuff*, nl_callback*, int, const tc_action_ops*, nl_ext_ack*) { return 0; }

class ActReplayTest : public ActMsgTest {
protected:
    // The registry keeps a pointer to this member, not a copy, as the lookup by name shows.
    // TearDown must therefore unregister it before the fixture is destroyed.
    tc_action_ops ops{};
    void SetUp() override
    {
        ActMsgTest::SetUp();
        strcpy(ops.kind, "replay");
        ops.id = 1001;
        ops.act = replay_act;
        ops.dump = replay_dump;
        ops.init = replay_init;
        ops.lookup = replay_lookup;
        ops.walk = replay_walk;
        ASSERT_EQ(tcf_register_action(&ops, nullptr), 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(tcf_unregister_action(&ops, nullptr), 0);
        ActMsgTest::TearDown();
    }
    int add_replay(tc_socket& s)
    {
        request r = act_request(RTM_NEWACTION, 0);
        r.open(TCA_ACT_TAB).open(1).str(TCA_ACT_KIND, "replay").open(TCA_ACT_OPTIONS).close().close().close();
        return send_ack(s, std::move(r));
    }
};

TEST_F(ActReplayTest, RequestIsReplayedUpToTenTimes)
{
    tc_socket s;
    // The limit is ten attempts, not ten repeats. After 9 refusals the tenth attempt still gets
    // the real answer; with 10 the attempts are used up and -EAGAIN reaches the sender; with 20
    // the calls also stop at 10.
    struct row {
        int eagains;
        int want;
        int want_inits;
    } rows[] = {{0, -ENOSPC, 1}, {9, -ENOSPC, 10}, {10, -EAGAIN, 10}, {20, -EAGAIN, 10}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.eagains);
        replays_left = r.eagains;
        replay_inits = 0;
        EXPECT_EQ(add_replay(s), r.want);
        EXPECT_EQ(replay_inits, r.want_inits);
    }
}

TEST_F(ActReplayTest, RegistryRefusesIncompleteAndDuplicateKinds)
{
    // The copies differ from the registered kind in one respect at a time: first a new id under
    // the old name, then a new name under the old id. Either clash alone must be enough for
    // -EEXIST.
    tc_action_ops same_name = ops;
    same_name.id = 1002;
    EXPECT_EQ(tcf_register_action(&same_name, nullptr), -EEXIST);
    tc_action_ops same_id = ops;
    strcpy(same_id.kind, "other");
    EXPECT_EQ(tcf_register_action(&same_id, nullptr), -EEXIST);
    tc_action_ops no_walk = same_id;
    // A fresh id, together with the name "other", removes both clashes and leaves the null walk as
    // the reason for refusal.
    no_walk.id = 1003;
    no_walk.walk = nullptr;
    EXPECT_EQ(tcf_register_action(&no_walk, nullptr), -EINVAL);
    EXPECT_EQ(tcf_unregister_action(&no_walk, nullptr), -ENOENT);
    EXPECT_EQ(tcf_ops_find_by_name("replay"), &ops);
    // Gives back the reference taken by the successful lookup above; the lookup of "other" finds
    // nothing and has none to return.
    tcf_ops_put(&ops);
    EXPECT_EQ(tcf_ops_find_by_name("other"), nullptr);
}

}  // namespace
}  // namespace varnu::acttest
