// Classifier blocks and chains: sharing by index, head-change callbacks, chain references
// (explicit, by actions, by walks) and the release of a block with its chains.
#include "tcblock_fixture.h"

namespace varnu::tcblocktest {
namespace {

TEST_F(TcBlockTest, TwoDisciplinesOnTwoDevicesShareOneBlockByIndex)
{
    Qdisc* a = make_q();
    Qdisc* b = make_q();
    tcf_proto* head_a = nullptr;
    tcf_proto* head_b = nullptr;
    tcf_block* block = bind_shared(a, 7, &head_a);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(bind_shared(b, 7, &head_b), block);
    EXPECT_EQ(refcount_read(&block->refcnt), 2u);

    tcf_proto* tp = add_filter(block, 0, 1, 0x5);
    EXPECT_EQ(head_a, tp) << "both bindings are told of chain 0's first filter";
    EXPECT_EQ(head_b, tp);
    EXPECT_EQ(classify(head_b, 0x5), TC_ACT_OK);

    unbind_shared(block, a, &head_a);
    EXPECT_EQ(tcf_block_lookup_index(&init_net, 7), block) << "the block lives while b holds it";
    tcf_block_release_ref(block, nullptr, nullptr, false);
    unbind_shared(block, b, &head_b);
    EXPECT_EQ(tcf_block_lookup_index(&init_net, 7), nullptr);
}

TEST_F(TcBlockTest, IndexTakenByADyingBlockRefusesTheNewOneWithEnospc)
{
    // A block whose count already reached 0 is invisible to lookups but still holds its index:
    // the creator racing with it must fail at the insertion, leaving the map untouched.
    Qdisc* first = make_q();
    tcf_block* dying = bind_shared(first, 9, nullptr);
    ASSERT_NE(dying, nullptr);
    refcount_set(&dying->refcnt, 0);
    EXPECT_EQ(tcf_block_lookup_index(&init_net, 9), nullptr);
    tcf_block* second = nullptr;
    tcf_block_bind_info ei = {TCF_BINDER_UNSPEC, nullptr, nullptr, 9};
    EXPECT_EQ(tcf_block_get_ext(&second, make_q(), &ei, nullptr), -ENOSPC);
    EXPECT_EQ(second, nullptr);

    refcount_set(&dying->refcnt, 1);
    tcf_block* found = tcf_block_lookup_index(&init_net, 9);
    EXPECT_EQ(found, dying) << "the map still holds the first block";
    if (found)
        tcf_block_release_ref(found, nullptr, nullptr, false);
    unbind_shared(dying, first, nullptr);
    EXPECT_EQ(tcf_block_lookup_index(&init_net, 9), nullptr);
}

TEST_F(TcBlockTest, ABindingAfterTheFirstFilterIsToldAtOnceAndAPutWithoutCallbackTakesTheNewest)
{
    Qdisc* a = make_q();
    Qdisc* b = make_q();
    tcf_proto* head_a = nullptr;
    tcf_proto* head_b = nullptr;
    tcf_block* block = bind_shared(a, 3, &head_a);
    tcf_proto* tp = add_filter(block, 0, 2, 1);
    ASSERT_EQ(bind_shared(b, 3, &head_b), block);
    EXPECT_EQ(head_b, tp) << "registered while chain 0 had a filter: called at once";

    // An all-zero binding description removes the most recent entry (b's), whatever its
    // callback, and tells it the head is gone; a's entry stays.
    tcf_block_bind_info any = {};
    tcf_block_put_ext(block, b, &any);
    EXPECT_EQ(head_b, nullptr);
    EXPECT_EQ(head_a, tp);
    unbind_shared(block, a, &head_a);
}

TEST_F(TcBlockTest, PrivateBlockPublishesIntoTheFilterWordAndGoesWithItsChains)
{
    Qdisc* q = make_q();
    tcf_proto* filters = nullptr;
    tcf_block* block = nullptr;
    ASSERT_EQ(tcf_block_get(&block, &filters, q, nullptr), 0);
    EXPECT_EQ(block->q, q);
    EXPECT_EQ(block->index, 0u);
    EXPECT_EQ(block->chain0, nullptr) << "a binding does not create chain 0";

    tcf_proto* low = add_filter(block, 0, 5, 1);
    tcf_proto* high = add_filter(block, 0, 2, 2);
    EXPECT_EQ(filters, high) << "the lower priority number goes first";
    EXPECT_EQ(high->next, low);
    add_filter(block, 4, 1, 3);
    // The put flushes every chain; chains and block go after the walk and the deferred frees
    // (the fixture's leak check sees them all back).
    tcf_block_put(block);
    EXPECT_EQ(filters, nullptr);
}

TEST_F(TcBlockTest, ChainReferences)
{
    tcf_proto* filters = nullptr;
    tcf_block* block = nullptr;
    ASSERT_EQ(tcf_block_get(&block, &filters, make_q(), nullptr), 0);

    // A chain held by actions only is a jump target: invisible to the held-chain walk.
    tcf_chain* target = tcf_chain_get_by_act(block, 9);
    ASSERT_NE(target, nullptr);
    EXPECT_TRUE(tcf_chain_held_by_acts_only(target));
    rtnl_lock();
    EXPECT_EQ(tcf_get_next_chain(block, nullptr), nullptr);
    rtnl_unlock();

    // An explicitly created chain outlives its filters; the explicit release works once.
    tcf_chain* chain = tcf_chain_acquire(block, 2, true, false);
    mutex_lock(&block->lock);
    chain->refcnt++;
    chain->explicitly_created = true;
    mutex_unlock(&block->lock);
    tcf_chain_release(chain, false, false);  // the request's reference
    tcf_proto* tp = add_filter(block, 2, 1, 7);
    tcf_chain_pos pos;
    mutex_lock(&chain->filter_chain_lock);
    ASSERT_EQ(tcf_chain_find_pos(chain, tp->protocol, tp->prio, false, &pos), 0);
    tcf_chain_unlink_at(chain, &pos);
    mutex_unlock(&chain->filter_chain_lock);
    tcf_proto_release(tp, false, nullptr);  // the search's
    tcf_proto_release(tp, false, nullptr);  // the list's
    settle();
    mutex_lock(&block->lock);
    EXPECT_EQ(tcf_chain_lookup(block, 2), chain);
    EXPECT_EQ(chain->refcnt, 1u);
    chain->refcnt++;  // hold it across the two explicit releases
    mutex_unlock(&block->lock);
    tcf_chain_release(chain, false, true);
    tcf_chain_release(chain, false, true);
    EXPECT_EQ(chain->refcnt, 1u) << "the second explicit release has no effect";
    tcf_chain_release(chain, false, false);
    mutex_lock(&block->lock);
    EXPECT_EQ(tcf_chain_lookup(block, 2), nullptr);
    mutex_unlock(&block->lock);

    tcf_chain_put_by_act(target);
    tcf_block_put(block);
}

TEST_F(TcBlockTest, WalksDropThePreviousReferenceSoTheBlockCanGo)
{
    tcf_proto* filters = nullptr;
    tcf_block* block = nullptr;
    ASSERT_EQ(tcf_block_get(&block, &filters, make_q(), nullptr), 0);
    tcf_proto* a = add_filter(block, 0, 1, 1);
    tcf_proto* b = add_filter(block, 0, 2, 2);
    add_filter(block, 3, 1, 3);

    int chains = 0, protos = 0;
    rtnl_lock();
    for (tcf_chain* c = tcf_get_next_chain(block, nullptr); c; c = tcf_get_next_chain(block, c)) {
        chains++;
        for (tcf_proto* tp = tcf_get_next_proto(c, nullptr, true); tp; tp = tcf_get_next_proto(c, tp, true))
            protos++;
    }
    rtnl_unlock();
    EXPECT_EQ(chains, 2);
    EXPECT_EQ(protos, 3);
    EXPECT_EQ(block->chain0->refcnt, 2u) << "one per instance, none left by the walk";
    EXPECT_EQ(refcount_read(&a->refcnt), 1u);
    EXPECT_EQ(refcount_read(&b->refcnt), 1u);
    tcf_block_put(block);
}

}  // namespace
}  // namespace varnu::tcblocktest
