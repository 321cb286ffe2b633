// Radix tree: insert/delete/tags and gang lookups against a model, the tagged chunk rule, the
// collapse into the head, preload, and allocation failures.
#include <gtest/gtest.h>

#include <host_alloc.h>
#include <map>
#include <random>
#include <set>
#include <vector>

#include <varnu/errno.h>
#include <varnu/radix-tree.h>

#include "node_cache_fixture.h"

namespace varnu {
namespace {

// Runs random inserts, deletes, tag changes and gang lookups on a radix tree and mirrors them in a
// std::map and three sets of tagged indices, then builds small trees that pin down one rule each.
// After each random step check_tree compares the root with the nodes below it, which check_node
// walks recursively. Entries are made-up pointers that the tests don't follow: multiples of four
// from 0x1000 up, so non-null and with two clear low bits. Where allocations are made to fail, the
// global host::alloc_fail_after goes back to -1 straight after the call under test.
void* item(u32 v) { return reinterpret_cast<void*>(uintptr_t(v) * 4 + 0x1000); }

class RadixTree : public NodeCacheTest {};

// Counts and tag propagation of every node below the root.
void check_node(const radix_tree_root* root, const radix_tree_node* node, bool (&any)[3])
{
    unsigned count = 0;
    for (unsigned i = 0; i < RADIX_TREE_MAP_SIZE; i++) {
        void* e = node->slots[i];
        if (e)
            count++;
        // A child fills this with its own tags, OR-ed over its slots; for an empty slot or a plain
        // entry it stays false.
        bool below[3] = {};
        if (xa_is_node(e)) {
            const radix_tree_node* child = xa_to_node(e);
            EXPECT_EQ(child->parent, node);
            EXPECT_EQ(child->offset, i);
            EXPECT_EQ(child->shift + RADIX_TREE_MAP_SHIFT, node->shift);
            check_node(root, child, below);
        }
        for (unsigned t = 0; t < 3; t++) {
            // A slot that leads to a node must carry a tag exactly when something below has it,
            // and an empty slot must carry none. A plain entry may have either value, which is
            // only passed up.
            bool bit = xa_node_mark_get(node, i, t);
            if (xa_is_node(e))
                EXPECT_EQ(bit, below[t]) << "tag " << t << " slot " << i;
            else if (!e)
                EXPECT_FALSE(bit) << "tag " << t << " on empty slot " << i;
            any[t] = any[t] || bit;
        }
    }
    EXPECT_EQ(node->count, count);
    // A node that lost its last entry has to be unlinked, so none with a count of 0 may still be
    // reachable.
    EXPECT_GT(node->count, 0);
}

// With no node at the head there is nothing to walk, so a null head or a lone entry passes at
// once. Otherwise the root's tag flags must equal the OR of the tags over the whole tree.
void check_tree(const radix_tree_root* root)
{
    if (!xa_is_node(root->head))
        return;
    bool any[3] = {};
    check_node(root, xa_to_node(root->head), any);
    for (unsigned t = 0; t < 3; t++)
        EXPECT_EQ(radix_tree_tagged(root, t) != 0, any[t]) << "root tag " << t;
}

TEST_F(RadixTree, MatchesModelWithTagsAndGangLookups)
{
    std::mt19937 rng(99);
    radix_tree_root root;
    INIT_RADIX_TREE(&root, GFP_KERNEL);
    std::map<u32, void*> model;
    std::set<u32> tags[3];

    for (int step = 0; step < 1500; step++) {
        // One draw in eight takes one of the indices 0xFFFFFFFD to 0xFFFFFFFF, which need the
        // tallest tree; deleting the last of them lets it shrink again. The others stay below
        // 20000, so that later steps hit present entries.
        u32 index = (rng() % 8 == 0) ? 0xFFFFFFFFu - rng() % 3 : rng() % 20000;
        void* old = model.count(index) ? model[index] : nullptr;
        switch (rng() % 6) {
        case 0:
        case 1: {
            void* e = item(step);
            int ret = radix_tree_insert(&root, index, e);
            ASSERT_EQ(ret, old ? -EEXIST : 0);
            if (!old)
                model[index] = e;
            EXPECT_EQ(radix_tree_lookup(&root, index), model[index]);
            break;
        }
        case 2:
            // Deleting with the wrong item changes nothing.
            if (old && (rng() & 1)) {
                // Stored entries are item(0) to item(1499), so this one can't match.
                EXPECT_EQ(radix_tree_delete_item(&root, index, item(999999)), nullptr);
                EXPECT_EQ(radix_tree_lookup(&root, index), old);
            }
            EXPECT_EQ(radix_tree_delete(&root, index), old);
            model.erase(index);
            // A deleted index loses its tags, so a later insert there starts untagged.
            for (auto& s : tags)
                s.erase(index);
            break;
        case 3:
            if (old) {
                unsigned t = rng() % 3;
                EXPECT_EQ(radix_tree_tag_set(&root, index, t), old);
                tags[t].insert(index);
            }
            break;
        case 4: {
            unsigned t = rng() % 3;
            EXPECT_EQ(radix_tree_tag_clear(&root, index, t), old);
            tags[t].erase(index);
            break;
        }
        case 5: {
            // Gang lookups from a random point.
            u32 first = rng() % 20000;
            void* got[10];
            unsigned n = radix_tree_gang_lookup(&root, got, first, 10);
            std::vector<void*> want;
            // lower_bound gives the first key at or after the start, so a start without an entry
            // moves on to the next one, and fewer than 10 come back near the end.
            for (auto it = model.lower_bound(first); it != model.end() && want.size() < 10; ++it)
                want.push_back(it->second);
            ASSERT_EQ(std::vector<void*>(got, got + n), want);
            unsigned t = rng() % 3;
            n = radix_tree_gang_lookup_tag(&root, got, first, 10, t);
            want.clear();
            for (auto it = tags[t].lower_bound(first); it != tags[t].end() && want.size() < 10; ++it)
                want.push_back(model[*it]);
            ASSERT_EQ(std::vector<void*>(got, got + n), want);
            void** slots[10];
            n = radix_tree_gang_lookup_tag_slot(&root, slots, first, 10, t);
            ASSERT_EQ(n, want.size());
            for (unsigned i = 0; i < n; i++)
                EXPECT_EQ(*slots[i], want[i]);
            break;
        }
        }
        for (unsigned t = 0; t < 3; t++) {
            EXPECT_EQ(radix_tree_tag_get(&root, index, t), int(tags[t].count(index)));
            EXPECT_EQ(radix_tree_tagged(&root, t) != 0, !tags[t].empty());
        }
        check_tree(&root);
        ASSERT_FALSE(HasFailure()) << "step " << step << " index " << index;
    }
    // Iterating every slot visits the model in order.
    std::vector<std::pair<u32, void*>> seen;
    radix_tree_iterator iter;
    void** slot;
    radix_tree_for_each_slot(slot, &root, &iter, 0) seen.emplace_back(iter.index, *slot);
    EXPECT_TRUE(seen == (std::vector<std::pair<u32, void*>>(model.begin(), model.end())));

    for (auto& [index, e] : model)
        EXPECT_EQ(radix_tree_delete(&root, index), e);
    EXPECT_TRUE(radix_tree_empty(&root));
    EXPECT_EQ(root.flags & XA_FLAGS_MARK_ALL, 0u);
}

TEST_F(RadixTree, HeadHoldsIndexZeroAndCollapsesBack)
{
    radix_tree_root root = RADIX_TREE_INIT(GFP_KERNEL);
    ASSERT_EQ(radix_tree_insert(&root, 0, item(0)), 0);
    // A lone entry at index 0 sits in the head without a node; index 1 then forces one.
    EXPECT_EQ(root.head, item(0));
    ASSERT_EQ(radix_tree_insert(&root, 1, item(1)), 0);
    ASSERT_TRUE(xa_is_node(root.head));
    EXPECT_EQ(xa_to_node(root.head)->count, 2);
    EXPECT_EQ(radix_tree_insert(&root, 1, item(5)), -EEXIST);
    EXPECT_EQ(radix_tree_lookup(&root, 1), item(1));
    ASSERT_EQ(radix_tree_insert(&root, 300, item(300)), 0);
    EXPECT_EQ(radix_tree_delete(&root, 300), item(300));
    EXPECT_EQ(radix_tree_delete(&root, 1), item(1));
    EXPECT_EQ(root.head, item(0)) << "one entry left at 0: back in the head";
    EXPECT_EQ(radix_tree_tag_get(&root, 0, 1), 0);
    radix_tree_tag_clear(&root, 0, 1);  // never set: nothing changes
    EXPECT_EQ(radix_tree_tagged(&root, 1), 0);
    EXPECT_EQ(radix_tree_delete(&root, 0), item(0));
    EXPECT_TRUE(radix_tree_empty(&root));
}

TEST_F(RadixTree, TaggedChunkStopsAfterThirtyTwoSlots)
{
    radix_tree_root root = RADIX_TREE_INIT(GFP_KERNEL);
    for (u32 i = 0; i < 64; i++)
        ASSERT_EQ(radix_tree_insert(&root, i, item(i)), 0);
    radix_tree_tag_set(&root, 3, 0);
    radix_tree_tag_set(&root, 40, 0);
    radix_tree_iterator iter;
    radix_tree_iter_init(&iter, 0);
    void** slot = radix_tree_next_chunk(&root, &iter, RADIX_TREE_ITER_TAGGED | 0);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(iter.index, 3u);
    // The tag word covers 32 slots from the starting one: 3 + 32 = 35. Slot 40 lies outside, so
    // only bit 0, for slot 3, is set, and the second chunk finds 40.
    EXPECT_EQ(iter.next_index, 35u);
    EXPECT_EQ(iter.tags, 1u);
    EXPECT_EQ(radix_tree_next_slot(slot, &iter, RADIX_TREE_ITER_TAGGED), nullptr);
    slot = radix_tree_next_chunk(&root, &iter, RADIX_TREE_ITER_TAGGED | 0);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(iter.index, 40u);
    EXPECT_EQ(*slot, item(40));
    for (u32 i = 0; i < 64; i++)
        radix_tree_delete(&root, i);
    EXPECT_TRUE(radix_tree_empty(&root));
}

TEST_F(RadixTree, IterDeleteAndResume)
{
    radix_tree_root root = RADIX_TREE_INIT(GFP_KERNEL);
    for (u32 i : {5u, 6u, 70u, 4000u})
        ASSERT_EQ(radix_tree_insert(&root, i, item(i)), 0);
    std::vector<u32> seen;
    radix_tree_iterator iter;
    void** slot;
    radix_tree_for_each_slot(slot, &root, &iter, 0) {
        seen.push_back(iter.index);
        radix_tree_iter_delete(&root, &iter, slot);
        // The delete may free the node that slot points into, so the walk gives up the current
        // chunk and looks up the next index afresh.
        slot = radix_tree_iter_resume(slot, &iter);
    }
    EXPECT_EQ(seen, (std::vector<u32>{5, 6, 70, 4000}));
    EXPECT_TRUE(radix_tree_empty(&root));
}

TEST_F(RadixTree, PreloadFillsReserveAndCoversAtomicInserts)
{
    ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
    EXPECT_EQ(radix_tree_preload_count(), RADIX_TREE_PRELOAD_SIZE);
    radix_tree_preload_end();

    // Atomic insertions find the cache empty and live on the reserve.
    radix_tree_root root = RADIX_TREE_INIT(GFP_ATOMIC);
    // 0 fails the next allocation, a positive number lets that many through first, and -1 turns
    // failures off.
    host::alloc_fail_after = 0;
    EXPECT_EQ(radix_tree_insert(&root, 0xFFFFFFF0u, item(1)), 0);
    host::alloc_fail_after = -1;
    EXPECT_LT(radix_tree_preload_count(), RADIX_TREE_PRELOAD_SIZE);
    EXPECT_EQ(radix_tree_lookup(&root, 0xFFFFFFF0u), item(1));
    radix_tree_delete(&root, 0xFFFFFFF0u);

    // A failed preload reports it and leaves preemption as it was.
    radix_tree_cpu_dead(0);
    int before = preempt_count();
    host::alloc_fail_after = 3;
    EXPECT_EQ(radix_tree_preload(GFP_KERNEL), -ENOMEM);
    host::alloc_fail_after = -1;
    EXPECT_EQ(preempt_count(), before);
    // Nodes obtained before the failure stay in the reserve: it was emptied above, and three
    // allocations got through.
    EXPECT_EQ(radix_tree_preload_count(), 3u);
}

TEST_F(RadixTree, OutOfMemoryLeavesNoEmptyNode)
{
    // ok is the number of allocations let through before one fails, so each round allows the
    // insert to get one step further before it has to back out.
    for (long ok = 0; ok < 6; ok++) {
        radix_tree_root root = RADIX_TREE_INIT(GFP_KERNEL);
        ASSERT_EQ(radix_tree_insert(&root, 7, item(7)), 0);
        host::alloc_fail_after = ok;
        int ret = radix_tree_insert(&root, 1u << 26, item(1));
        host::alloc_fail_after = -1;
        if (ret) {
            EXPECT_EQ(ret, -ENOMEM);
            EXPECT_EQ(radix_tree_lookup(&root, 1u << 26), nullptr);
        }
        EXPECT_EQ(radix_tree_lookup(&root, 7), item(7));
        check_tree(&root);
        radix_tree_delete(&root, 1u << 26);
        EXPECT_EQ(radix_tree_delete(&root, 7), item(7));
        EXPECT_TRUE(radix_tree_empty(&root)) << ok;
        // Nodes are freed after an RCU grace period, so the live count can be compared only after
        // waiting for the callbacks.
        rcu_barrier();
        EXPECT_EQ(host::alloc_live, live_before) << ok;
    }
}

}  // namespace
}  // namespace varnu
