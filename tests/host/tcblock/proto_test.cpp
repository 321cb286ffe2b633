// Filter instances in a chain (position search, unique insertion, removal, flush and the walks
// over them), the kind registry, and classification with its restarts.
#include "tcblock_fixture.h"

#include <host_kmod.h>

#include <algorithm>
#include <string>

namespace varnu::tcblocktest {
namespace {

// Gives each test a private block whose chain 0 head is published in `filters`, so a test can
// check the owner's view without asking the chain.
class ProtoTest : public TcBlockTest {
protected:
    tcf_proto* filters = nullptr;
    tcf_block* block = nullptr;
    void SetUp() override
    {
        TcBlockTest::SetUp();
        ASSERT_EQ(tcf_block_get(&block, &filters, make_q(), nullptr), 0);
    }
    void TearDown() override
    {
        // The block goes before the base's tear-down, which expects everything the test made to
        // have been returned.
        tcf_block_put(block);
        TcBlockTest::TearDown();
    }
    // The lookup needs the block's lock and takes no reference: the result is null before the
    // first filter is added, and stays valid only while something else, such as a linked instance,
    // holds the chain.
    tcf_chain* chain0()
    {
        mutex_guard g(&block->lock);
        return tcf_chain_lookup(block, 0);
    }
};

TEST_F(ProtoTest, PositionSearch)
{
    add_filter(block, 0, 2, 1);
    add_filter(block, 0, 6, 1);
    tcf_chain* chain = chain0();
    struct {
        const char* name;
        u16 proto;
        u32 prio;
        bool allocate;
        int err;
        u32 found_prio;  // 0: none found
        u32 before_prio; // the instance after the position when none is found (0: the end)
    } cases[] = {
        {"equal priority and protocol", PROTO_IP, 2, false, 0, 2, 0},
        {"equal priority, any protocol", 0, 6, false, 0, 6, 0},
        {"equal priority, other protocol", 0x86dd, 2, false, -EINVAL, 0, 0},
        {"equal priority while allocating", PROTO_IP, 2, true, -EINVAL, 0, 0},
        {"between two", PROTO_IP, 4, false, 0, 0, 6},
        {"before the first", PROTO_IP, 1, false, 0, 0, 2},
        {"after the last", PROTO_IP, 9, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tcf_chain_pos pos{};
        mutex_lock(&chain->filter_chain_lock);
        // Priorities are kept in the upper 16 bits, so 4 is searched as 0x40000. Protocol 0 means
        // any.
        int err = tcf_chain_find_pos(chain, c.proto ? cpu_to_be16(c.proto) : 0, c.prio << 16, c.allocate, &pos);
        mutex_unlock(&chain->filter_chain_lock);
        EXPECT_EQ(err, c.err);
        if (err)
            continue;
        if (c.found_prio) {
            ASSERT_NE(pos.tp, nullptr);
            EXPECT_EQ(pos.tp->prio, c.found_prio << 16);
            // A found instance comes back with a reference of its own, which the caller has to
            // drop.
            tcf_proto_release(pos.tp, false, nullptr);
        } else {
            EXPECT_EQ(pos.tp, nullptr);
            // With nothing found, `link` is the address of the pointer where a new instance would
            // go. For priority 4 between 2 and 6 it is the first one's `next`, so reading through
            // it gives 6; at the end of the list it gives null.
            tcf_proto* after = *pos.link;
            EXPECT_EQ(after ? after->prio : 0, c.before_prio << 16);
        }
    }
}

// What a head-change callback sees of the new head at the moment it is told.
tcf_proto* seen_head;
tcf_proto* seen_next;
// The successor is read inside the callback on purpose: read after the insertion, it would look
// right even if the link had been made too late.
void record_head(tcf_proto* tp, void*)
{
    seen_head = tp;
    seen_next = tp ? tp->next : nullptr;
}

TEST_F(ProtoTest, ANewHeadIsLinkedToItsSuccessorBeforeTheOwnersSeeIt)
{
    tcf_proto* old_head = add_filter(block, 0, 5, 1);
    mutex_lock(&block->lock);
    auto* item = new tcf_head_change_item{{}, record_head, nullptr};
    // Linked by hand under the block's lock, which guards the callback list. The item hears only
    // of later changes, not of the head already there.
    list_push_front(&item->list, &block->head_changes);
    mutex_unlock(&block->lock);

    tcf_proto* new_head = add_filter(block, 0, 1, 2);
    EXPECT_EQ(seen_head, new_head);
    EXPECT_EQ(seen_next, old_head) << "an owner that publishes the head must find the rest of the list behind it";

    mutex_lock(&block->lock);
    // The item must leave the list before it is deleted, and before the tear-down puts the block
    // and tells its callbacks that the head is gone.
    list_unlink(&item->list);
    mutex_unlock(&block->lock);
    delete item;
}

TEST_F(ProtoTest, UniqueInsertion)
{
    // In each case below, the new instance takes over the chain reference acquired for it, and an
    // insertion that does not link it disposes of it. The test therefore releases only `existing`.
    tcf_proto* existing = add_filter(block, 0, 3, 1);
    tcf_chain* chain = chain0();

    // An equal instance already linked: the new one is dropped and the existing one used.
    tcf_chain* ref = tcf_chain_acquire(block, 0, false, false);
    tcf_proto* dup = tcf_proto_new("testmark", existing->protocol, existing->prio, ref, false, nullptr);
    ASSERT_FALSE(IS_ERR(dup));
    EXPECT_EQ(tcf_chain_insert_unique(chain, dup, existing->protocol, existing->prio, false), existing);
    // The insertion returned the existing instance with a reference for the caller.
    tcf_proto_release(existing, false, nullptr);

    // The same priority with another protocol: EINVAL.
    ref = tcf_chain_acquire(block, 0, false, false);
    tcf_proto* other = tcf_proto_new("testmark", cpu_to_be16(0x86dd), existing->prio, ref, false, nullptr);
    ASSERT_FALSE(IS_ERR(other));
    EXPECT_EQ(tcf_chain_insert_unique(chain, other, other->protocol, other->prio, false), ERR_PTR<tcf_proto>(-EINVAL));

    // An instance of the same chain, priority and protocol still being destroyed: EAGAIN, so
    // that the request retries until the old one is gone.
    tcf_proto_get(existing);
    // The reference taken just above keeps `existing` readable after the flush and its destruction
    // unfinished, which is the state the next insertion must run into.
    tcf_chain_flush_all(chain, false);
    ref = tcf_chain_acquire(block, 0, false, false);
    tcf_proto* again = tcf_proto_new("testmark", existing->protocol, existing->prio, ref, false, nullptr);
    ASSERT_FALSE(IS_ERR(again));
    EXPECT_EQ(tcf_chain_insert_unique(chain, again, again->protocol, again->prio, false), ERR_PTR<tcf_proto>(-EAGAIN));

    // A flushed chain refuses new instances until its last non-action reference goes.
    ref = tcf_chain_acquire(block, 0, false, false);
    // Priority 9 equals no instance being destroyed, so this refusal can come only from the
    // chain's flushing mark.
    tcf_proto* late = tcf_proto_new("testmark", existing->protocol, 9u << 16, ref, false, nullptr);
    ASSERT_FALSE(IS_ERR(late));
    EXPECT_TRUE(chain->flushing);
    EXPECT_EQ(tcf_chain_insert_unique(chain, late, late->protocol, late->prio, false), ERR_PTR<tcf_proto>(-EAGAIN));
    tcf_proto_release(existing, false, nullptr);
}

TEST_F(ProtoTest, AWalkStandingOnAFlushedInstanceDoesNotFollowItsStaleLink)
{
    tcf_proto* a = add_filter(block, 0, 1, 1);
    add_filter(block, 0, 2, 2);
    tcf_chain* chain = chain0();
    rtnl_lock();
    // The walk hands out `a` with a reference, which is why its fields can still be read after the
    // flush. The next step of the walk gives that reference back.
    tcf_proto* at = tcf_get_next_proto(chain, nullptr, true);
    ASSERT_EQ(at, a);
    tcf_chain_flush_all(chain, true);
    EXPECT_EQ(filters, nullptr) << "the owner is told the head is gone";
    EXPECT_TRUE(a->deleting);
    // The second instance is released by the flush: the walk must restart from the (empty)
    // head rather than step onto it.
    EXPECT_EQ(tcf_get_next_proto(chain, at, true), nullptr);
    rtnl_unlock();
}

TEST_F(ProtoTest, AWalkFromARemovedInstanceGoesOnAfterItsPriority)
{
    add_filter(block, 0, 1, 1);
    tcf_proto* mid = add_filter(block, 0, 2, 2);
    tcf_proto* last = add_filter(block, 0, 3, 3);
    tcf_chain* chain = chain0();
    rtnl_lock();
    tcf_proto_get(mid);  // the walk stands on it
    tcf_chain_pos pos;
    mutex_lock(&chain->filter_chain_lock);
    // The search adds a reference, so `mid` now has three: the list's, the walk's and this one.
    // Two are released below, and the last is dropped by the walk when it steps on.
    ASSERT_EQ(tcf_chain_find_pos(chain, mid->protocol, mid->prio, false, &pos), 0);
    tcf_chain_unlink_at(chain, &pos);
    mutex_unlock(&chain->filter_chain_lock);
    tcf_proto_release(mid, true, nullptr);  // the search's
    tcf_proto_release(mid, true, nullptr);  // the list's
    // `mid` is no longer linked, so the walk finds its place by priority: the first instance after
    // 2 is the one with 3.
    tcf_proto* next = tcf_get_next_proto(chain, mid, true);
    EXPECT_EQ(next, last);
    // The walk ends here instead of running to null, so the reference it handed out has to be
    // returned by hand.
    tcf_proto_release(next, true, nullptr);
    rtnl_unlock();
}

TEST_F(ProtoTest, RemoveEmptyInstanceOnlyWhenTheKindSaysItIsEmpty)
{
    tcf_proto* tp = add_filter(block, 0, 1, 1);
    tcf_chain* chain = chain0();
    tcf_chain_remove_empty_proto(chain, tp, false, nullptr);
    EXPECT_EQ(filters, tp) << "it still holds a filter";

    {
        void* f = tp->ops->get(tp, 1);
        ASSERT_NE(f, nullptr);
        bool last = false;
        // Deleting the last filter only reports through `last` that the instance is empty; the
        // instance stays linked until the removal below.
        ASSERT_EQ(tp->ops->del(tp, f, &last, false, nullptr), 0);
        EXPECT_TRUE(last);
    }
    tcf_chain_remove_empty_proto(chain, tp, false, nullptr);
    EXPECT_EQ(filters, nullptr);
}

TEST_F(ProtoTest, KindRegistry)
{
    static tcf_proto_ops twin = {.kind = "testmark"};
    // The name is already taken by the fixture's kind. Unregistering goes by the object and not by
    // its name, so the twin is not found and the real kind stays registered.
    EXPECT_EQ(register_tcf_proto_ops(&twin), -EEXIST);
    EXPECT_EQ(unregister_tcf_proto_ops(&twin), -ENOENT);

    nl_ext_ack ack{};
    int before = host::module_requests;
    const tcf_proto_ops* ops = tcf_proto_ops_get("nosuch", false, &ack);
    EXPECT_EQ(ops, ERR_PTR<const tcf_proto_ops>(-ENOENT));
    EXPECT_STREQ(ack.msg, "TC classifier not found");
    // An unknown kind triggers one module request, named with the prefix "cls_", before the lookup
    // gives up.
    EXPECT_EQ(host::module_requests, before + 1);
    EXPECT_STREQ(host::last_module_request, "cls_nosuch");
    EXPECT_FALSE(tcf_proto_kind_unlocked(""));
    EXPECT_FALSE(tcf_proto_kind_unlocked("testmark"));

    // Unregistering waits for the frees instances deferred to the filter workqueue.
    static tcf_proto_ops probe = {.kind = "probe"};
    ASSERT_EQ(register_tcf_proto_ops(&probe), 0);
    static bool ran;
    static rcu_work_item work;
    // The flag is static so that the callback needs no capture and converts to a plain function
    // pointer; it is reset here because a static keeps its value if the test is repeated.
    ran = false;
    ASSERT_TRUE(tcf_queue_work(&work, [](work_item*) { ran = true; }));
    EXPECT_EQ(unregister_tcf_proto_ops(&probe), 0);
    EXPECT_TRUE(ran);
}

TEST_F(ProtoTest, KindNameCopy)
{
    struct {
        const char* kind;  // null: no attribute
        bool fits;
    } cases[] = {{nullptr, true}, {"testmark", true}, {"fifteen-chars-x", true}, {"sixteen-chars-xx", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind ? c.kind : "(none)");
        std::vector<u8> attr(4 + 32, 0);
        nla_header* nla = nullptr;
        if (c.kind) {
            // The length counts the terminator: the 15-character name takes 16 bytes and just
            // fits, while the 16-character one needs 17 and is cut to its first 15.
            size_t n = strlen(c.kind) + 1;
            nla_header h{u16(4 + n), TCA_KIND};
            memcpy(attr.data(), &h, 4);
            memcpy(attr.data() + 4, c.kind, n);
            nla = reinterpret_cast<nla_header*>(attr.data());
        }
        char name[TCF_KIND_SIZE];
        // Filled with a non-zero byte, so that a terminator found afterwards must have been
        // written by the copy.
        memset(name, 'z', sizeof(name));
        EXPECT_EQ(tcf_proto_kind_copy(nla, name), c.fits);
        EXPECT_EQ(name[TCF_KIND_SIZE - 1], 0);
        EXPECT_EQ(std::string(name), std::string(c.kind ? c.kind : "").substr(0, TCF_KIND_SIZE - 1));
    }
}

TEST_F(ProtoTest, ExtensionsWithoutAnArrayOnlyZeroTheCount)
{
    tcf_exts e{};
    // A count without an array: the destroy must not walk three entries through a null pointer.
    e.nr_actions = 3;
    tcf_exts_destroy(&e);
    EXPECT_EQ(e.nr_actions, 0);
    EXPECT_EQ(e.actions, nullptr);
}

// ---- classification ----

// Instances built by hand: each answers with the codes of its script in turn (the last one
// for ever), counting its calls.
struct scripted {
    // Must stay the first member: `classify` gets a pointer to it and casts that back to the whole
    // struct.
    tcf_proto tp{};
    std::vector<int> codes;
    int calls = 0;
    static int classify(skbuff*, const tcf_proto* tp, tcf_result* res)
    {
        auto* s = reinterpret_cast<scripted*>(const_cast<tcf_proto*>(tp));
        // The index stops at the last code: with two codes, calls 0, 1, 2 and 3 use entries 0, 1,
        // 1 and 1. A script needs at least one code.
        int c = s->codes[std::min<size_t>(size_t(s->calls), s->codes.size() - 1)];
        s->calls++;
        return c;
    }
    scripted(tcf_chain* chain, u16 proto, std::vector<int> script) : codes(std::move(script))
    {
        tp.classify = classify;
        tp.protocol = cpu_to_be16(proto);
        tp.prio = 1u << 16;
        // Stored without taking a reference, so the test has to hold the chain for as long as it
        // classifies.
        tp.chain = chain;
    }
};

TEST_F(ProtoTest, ReclassifyingFourTimesIsAllowedTheFifthDrops)
{
    tcf_chain* chain = tcf_chain_acquire(block, 0, true, false);
    scripted four(chain, PROTO_IP, {TC_ACT_RECLASSIFY, TC_ACT_RECLASSIFY, TC_ACT_RECLASSIFY, TC_ACT_RECLASSIFY, 7});
    EXPECT_EQ(classify(&four.tp, 0), 7);
    // Four answers restart the walk and the fifth call gives 7. In the endless loop below, the
    // fifth call asks for yet another restart and is turned into a drop, so both make 5 calls.
    EXPECT_EQ(four.calls, 5);

    scripted loop(chain, PROTO_IP, {TC_ACT_RECLASSIFY});
    // Emptied so that the message searched for below can only come from this loop.
    log.clear();
    EXPECT_EQ(classify(&loop.tp, 0), TC_ACT_DROP);
    EXPECT_EQ(loop.calls, 5);
    // The message shows the priority shifted down by 16 bits and the protocol in hexadecimal.
    EXPECT_NE(log.find("0: reclassify loop, rule prio 1, protocol 800"), std::string::npos) << log;

    // With the continuation flag the first reclassify goes back to the caller, uncounted.
    scripted once(chain, PROTO_IP, {TC_ACT_RECLASSIFY});
    skbuff* skb = marked(0);
    tcf_result res{};
    rcu_read_lock();
    EXPECT_EQ(tcf_classify(skb, &once.tp, &res, true), TC_ACT_RECLASSIFY);
    rcu_read_unlock();
    kfree_skb(skb);
    EXPECT_EQ(once.calls, 1);
    tcf_chain_release(chain, false, false);
}

TEST_F(ProtoTest, ProtocolSelection)
{
    tcf_chain* chain = tcf_chain_acquire(block, 0, true, false);
    scripted v6(chain, 0x86dd, {11});
    scripted all(chain, TC_PROTO_ALL, {12});
    // Linked by hand, without insertion into the chain; classification only follows `next` from
    // the head it is given.
    v6.tp.next = &all.tp;
    EXPECT_EQ(classify(&v6.tp, 0, nullptr, 0x86dd), 11);
    EXPECT_EQ(classify(&v6.tp, 0, nullptr, PROTO_IP), 12) << "protocol 3 sees every packet";

    // An out-of-band VLAN tag's protocol is the one matched.
    scripted vlan(chain, 0x8100, {13});
    skbuff* skb = marked(0, PROTO_IP);
    // The packet's own protocol stays IP, so the answer 13 can only come from matching the tag's.
    skb->hdr.vlan_tagged = 1;
    skb->hdr.vlan_tpid = cpu_to_be16(0x8100);
    tcf_result res{};
    rcu_read_lock();
    EXPECT_EQ(tcf_classify(skb, &vlan.tp, &res, false), 13);
    // A null head is a valid, empty list.
    EXPECT_EQ(tcf_classify(skb, nullptr, &res, false), TC_ACT_NONE);
    rcu_read_unlock();
    kfree_skb(skb);
    tcf_chain_release(chain, false, false);
}

TEST_F(ProtoTest, GotoChainGoesOnInTheTargetChain)
{
    tcf_proto* target = add_filter(block, 5, 1, 0x3, TC_ACT_OK, 0x10009);
    mark_options opt(0x3);
    // A match in chain 0 now jumps to chain 5, where the same mark 0x3 matches the filter added
    // above.
    opt.word(TCA_TESTMARK_GOTO, 5);
    tcf_chain* c0 = tcf_chain_acquire(block, 0, true, false);
    tcf_proto* tp = tcf_proto_new("testmark", cpu_to_be16(PROTO_IP), 1u << 16, c0, false, nullptr);
    ASSERT_FALSE(IS_ERR(tp));
    ASSERT_EQ(tcf_chain_insert_unique(c0, tp, tp->protocol, tp->prio, false), tp);
    nla_header* tca[TCA_MAX + 1] = {};
    tca[TCA_OPTIONS] = opt.nla();
    void* f = nullptr;
    ASSERT_EQ(tp->ops->change(&init_net, nullptr, tp, 0, 0, tca, &f, false, false, nullptr), 0);
    // The caller's reference from the insertion; the list's keeps the instance in chain 0.
    tcf_proto_release(tp, false, nullptr);
    EXPECT_EQ(filters, tp);

    tcf_result res{};
    EXPECT_EQ(classify(filters, 0x3, &res), TC_ACT_OK);
    EXPECT_EQ(res.classid, 0x10009u) << "the answer of chain 5's filter";

    // An empty target chain ends classification with no verdict.
    mutex_lock(&block->lock);
    tcf_chain* c5 = tcf_chain_lookup(block, 5);
    mutex_unlock(&block->lock);
    tcf_chain_flush_all(c5, false);
    (void)target;
    EXPECT_EQ(classify(filters, 0x3), TC_ACT_NONE);
}

}  // namespace
}  // namespace varnu::tcblocktest
