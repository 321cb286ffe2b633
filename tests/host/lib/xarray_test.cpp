// XArray: random operation sequences checked against std::map and mark sets after every step,
// with a checker that walks every node; plus the shape changes, the ID allocation rules and
// allocation failures.
#include <gtest/gtest.h>

#include <host_alloc.h>
#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <set>
#include <vector>

#include <varnu/errno.h>
#include <varnu/radix-tree.h>
#include <varnu/xarray.h>

#include "node_cache_fixture.h"

namespace varnu {
namespace {

void* ptr(u32 v) { return reinterpret_cast<void*>(uintptr_t(v) * 4 + 0x1000); }

// Walks every node below the head and returns the number of nodes. Fails the test on any
// broken invariant: parent/offset/shift links, counts, marks propagated up and the
// array-level marks, and no node left empty.
struct checker {
    const xarray* xa;
    unsigned nodes = 0;

    // Returns whether anything in the subtree carries each mark.
    std::array<bool, 3> walk(const radix_tree_node* node, const radix_tree_node* parent, unsigned offset,
                             unsigned shift)
    {
        std::array<bool, 3> any{};
        nodes++;
        EXPECT_EQ(node->parent, parent);
        EXPECT_EQ(node->array, xa);
        EXPECT_EQ(node->shift, shift);
        if (parent)
            EXPECT_EQ(node->offset, offset);
        EXPECT_GT(node->count, 0) << "empty node left in the tree";
        unsigned count = 0, values = 0;
        for (unsigned i = 0; i < XA_CHUNK_SIZE; i++) {
            void* e = node->slots[i];
            EXPECT_FALSE(xa_is_retry(e)) << "retry entry in a live node";
            if (e)
                count++;
            if (xa_is_value(e))
                values++;
            std::array<bool, 3> below{};
            if (xa_is_node(e)) {
                EXPECT_NE(shift, 0u) << "node entry in a leaf";
                below = walk(xa_to_node(e), node, i, shift - XA_CHUNK_SHIFT);
            }
            for (xa_mark_t m = 0; m < 3; m++) {
                bool bit = xa_node_mark_get(node, i, m);
                bool free_mark = xa_track_free(xa) && m == XA_FREE_MARK;
                if (xa_is_node(e)) {
                    EXPECT_EQ(bit, below[m]) << "mark " << m << " not propagated at slot " << i;
                } else if (free_mark) {
                    EXPECT_EQ(bit, e == nullptr) << "free mark wrong at slot " << i;
                } else if (!e) {
                    EXPECT_FALSE(bit) << "mark " << m << " on an empty slot " << i;
                }
                any[m] = any[m] || bit;
            }
        }
        EXPECT_EQ(node->count, count);
        EXPECT_EQ(node->value_count, values);
        return any;
    }

    unsigned run()
    {
        void* head = xa->head;
        if (!xa_is_node(head))
            return 0;
        const radix_tree_node* top = xa_to_node(head);
        EXPECT_EQ(top->shift % XA_CHUNK_SHIFT, 0u);
        EXPECT_LE(top->shift, 30u);
        auto any = walk(top, nullptr, 0, top->shift);
        for (xa_mark_t m = 0; m < 3; m++)
            EXPECT_EQ(xa_marked(xa, m), any[m]) << "array-level mark " << m;
        return nodes;
    }
};

unsigned check_tree(const xarray* xa)
{
    checker c{xa};
    return c.run();
}

class XArray : public NodeCacheTest {
protected:
    // Frees the array and checks every node went back.
    void destroy(xarray* xa)
    {
        xa_destroy(xa);
        EXPECT_EQ(xa->head, nullptr);
        rcu_barrier();
        EXPECT_EQ(host::alloc_live, live_before);
    }
};

// Everything the array answers must match the model: loads, marks, xa_for_each, and
// xa_find/xa_find_after with every mark filter from a few starting points.
void compare(xarray* xa, const std::map<u32, void*>& model, const std::set<u32> (&marks)[3], u32 probe)
{
    for (auto [index, entry] : model)
        ASSERT_EQ(xa_load(xa, index), entry) << "index " << index;
    ASSERT_EQ(xa_load(xa, probe), model.count(probe) ? model.at(probe) : nullptr);

    std::vector<std::pair<u32, void*>> seen;
    u32 index;
    void* entry;
    xa_for_each(xa, index, entry) seen.emplace_back(index, entry);
    ASSERT_TRUE(seen == (std::vector<std::pair<u32, void*>>(model.begin(), model.end())));

    for (xa_mark_t m = 0; m < 3; m++) {
        std::vector<u32> got;
        xa_for_each_marked(xa, index, entry, m) got.push_back(index);
        ASSERT_EQ(got, std::vector<u32>(marks[m].begin(), marks[m].end())) << "mark " << m;
        ASSERT_EQ(xa_get_mark(xa, probe, m), marks[m].count(probe) != 0);
        ASSERT_EQ(xa_marked(xa, m), !marks[m].empty());
        // A bounded search from the probe.
        u32 last = probe > XA_INDEX_MAX - 300 ? XA_INDEX_MAX : probe + 300;
        u32 at = probe;
        void* found = xa_find(xa, &at, last, m);
        auto it = marks[m].lower_bound(probe);
        if (it != marks[m].end() && *it <= last) {
            ASSERT_EQ(found, model.at(*it));
            ASSERT_EQ(at, *it);
        } else {
            ASSERT_EQ(found, nullptr);
            ASSERT_EQ(at, probe);
        }
    }
}

struct random_case {
    const char* name;
    u32 index_mask;  // indices are random & mask, plus a few at the top of the space
    unsigned steps;
};

void PrintTo(const random_case& c, std::ostream* os) { *os << c.name; }

class XArrayRandom : public XArray, public ::testing::WithParamInterface<random_case> {};

TEST_P(XArrayRandom, MatchesModelAfterEveryStep)
{
    const random_case& rc = GetParam();
    std::mt19937 rng(12345 + rc.index_mask);
    xarray xa;
    xa_init(&xa);
    std::map<u32, void*> model;
    std::set<u32> marks[3];

    auto pick = [&]() -> u32 {
        u32 r = rng();
        if (r % 16 == 0)
            return XA_INDEX_MAX - (r >> 8) % 4;
        if (r % 4 == 0 && !model.empty()) {
            auto it = model.lower_bound(rng() & rc.index_mask);
            if (it != model.end())
                return it->first;
        }
        return rng() & rc.index_mask;
    };

    for (unsigned step = 0; step < rc.steps; step++) {
        u32 index = pick();
        void* old = model.count(index) ? model[index] : nullptr;
        unsigned op = rng() % 8;
        switch (op) {
        case 0:
        case 1: {
            void* e = (rng() & 1) ? ptr(rng() & 0xFFFFF) : xa_mk_value(rng() & 0x7FFFFFFF);
            ASSERT_EQ(xa_store(&xa, index, e, GFP_KERNEL), old);
            model[index] = e;
            break;
        }
        case 2:
            ASSERT_EQ(xa_erase(&xa, index), old);
            model.erase(index);
            for (auto& s : marks)
                s.erase(index);
            break;
        case 3: {
            xa_mark_t m = rng() % 3;
            xa_set_mark(&xa, index, m);
            if (old)
                marks[m].insert(index);
            break;
        }
        case 4: {
            xa_mark_t m = rng() % 3;
            xa_clear_mark(&xa, index, m);
            marks[m].erase(index);
            break;
        }
        case 5: {
            // Compare-and-exchange, sometimes with the right old entry.
            void* expect = (rng() & 1) ? old : ptr(7);
            void* e = (rng() & 3) ? ptr(rng() & 0xFFFF) : nullptr;
            ASSERT_EQ(xa_cmpxchg(&xa, index, expect, e, GFP_KERNEL), old);
            if (expect == old) {
                if (e) {
                    model[index] = e;
                } else {
                    model.erase(index);
                    for (auto& s : marks)
                        s.erase(index);
                }
            }
            break;
        }
        case 6: {
            int ret = xa_insert(&xa, index, ptr(index & 0xFFFFF), GFP_KERNEL);
            ASSERT_EQ(ret, old ? -EBUSY : 0);
            if (!old)
                model[index] = ptr(index & 0xFFFFF);
            break;
        }
        case 7: {
            // A range read through xa_extract with a random filter.
            u32 start = index, last = index + (rng() % 5000);
            if (last < start)
                last = XA_INDEX_MAX;
            xa_mark_t filter = rng() % 4 == 3 ? XA_PRESENT : rng() % 3;
            void* got[16];
            unsigned n = xa_extract(&xa, got, start, last, 16, filter);
            std::vector<void*> want;
            for (auto it = model.lower_bound(start); it != model.end() && it->first <= last && want.size() < 16; ++it)
                if (filter == XA_PRESENT || marks[filter].count(it->first))
                    want.push_back(it->second);
            ASSERT_EQ(std::vector<void*>(got, got + n), want);
            break;
        }
        }
        check_tree(&xa);
        if (::testing::Test::HasFailure())
            FAIL() << "step " << step << " op " << op << " index " << index;
        compare(&xa, model, marks, pick());
        if (::testing::Test::HasFailure())
            FAIL() << "step " << step << " op " << op << " index " << index;
    }
    // Erasing everything gives the empty array back, with every node freed.
    for (auto& [index, e] : model)
        ASSERT_EQ(xa_erase(&xa, index), e);
    EXPECT_TRUE(xa_empty(&xa));
    for (xa_mark_t m = 0; m < 3; m++)
        EXPECT_FALSE(xa_marked(&xa, m));
    rcu_barrier();
    EXPECT_EQ(host::alloc_live, live_before);
}

INSTANTIATE_TEST_SUITE_P(Ranges, XArrayRandom,
                         ::testing::Values(random_case{"dense", 0xFF, 2000}, random_case{"sparse", 0xFFFFF, 700},
                                           random_case{"wide", 0xFFFFFFFF, 500}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(XArray, ShapeFollowsHighestIndex)
{
    xarray xa;
    xa_init(&xa);
    // Index 0 alone lives in the head.
    xa_store(&xa, 0, ptr(0), GFP_KERNEL);
    EXPECT_EQ(xa.head, ptr(0));
    // Index 1 needs a leaf holding both.
    xa_store(&xa, 1, ptr(1), GFP_KERNEL);
    ASSERT_TRUE(xa_is_node(xa.head));
    radix_tree_node* leaf = xa_to_node(xa.head);
    EXPECT_EQ(leaf->shift, 0);
    EXPECT_EQ(leaf->count, 2);
    // Index 64 puts a shift-6 node on top with the old leaf in slot 0.
    xa_store(&xa, 64, ptr(64), GFP_KERNEL);
    radix_tree_node* top = xa_to_node(xa.head);
    EXPECT_EQ(top->shift, 6);
    EXPECT_EQ(top->slots[0], xa_mk_node(leaf));
    EXPECT_EQ(leaf->parent, top);
    EXPECT_EQ(check_tree(&xa), 3u);
    // Erasing 1 and 64 shrinks back to the head entry for index 0.
    xa_erase(&xa, 1);
    xa_erase(&xa, 64);
    EXPECT_EQ(xa.head, ptr(0));
    // The nodes a reader might still hold go after the grace period, not before.
    EXPECT_GT(host::alloc_live, live_before);
    rcu_barrier();
    EXPECT_EQ(host::alloc_live, live_before);
    xa_erase(&xa, 0);
    EXPECT_TRUE(xa_empty(&xa));
}

TEST_F(XArray, TopOfIndexSpace)
{
    xarray xa;
    xa_init(&xa);
    xa_store(&xa, XA_INDEX_MAX, ptr(1), GFP_KERNEL);
    xa_store(&xa, 5, ptr(2), GFP_KERNEL);
    EXPECT_EQ(xa_to_node(xa.head)->shift, 30);
    check_tree(&xa);
    u32 index = XA_INDEX_MAX;
    EXPECT_EQ(xa_find_after(&xa, &index, XA_INDEX_MAX, XA_PRESENT), nullptr);
    index = 6;
    EXPECT_EQ(xa_find(&xa, &index, XA_INDEX_MAX, XA_PRESENT), ptr(1));
    EXPECT_EQ(index, XA_INDEX_MAX);

    // The cursor steps across the top and off the end.
    xa_cursor xas = xa_cursor_at(&xa, XA_INDEX_MAX - 1);
    EXPECT_EQ(xas_load(&xas), nullptr);
    EXPECT_EQ(__xas_next(&xas), ptr(1));
    EXPECT_EQ(__xas_next(&xas), nullptr);
    EXPECT_EQ(xas.node, XAS_BOUNDS);
    xas = xa_cursor_at(&xa, 6);
    EXPECT_EQ(xas_load(&xas), nullptr);
    EXPECT_EQ(__xas_prev(&xas), ptr(2));
    destroy(&xa);
}

TEST_F(XArray, MarkClearPropagatesToTheTop)
{
    xarray xa;
    xa_init(&xa);
    xa_store(&xa, 5000, ptr(1), GFP_KERNEL);
    xa_store(&xa, 7, ptr(2), GFP_KERNEL);
    xa_set_mark(&xa, 9, XA_MARK_1);  // empty: nothing
    EXPECT_FALSE(xa_marked(&xa, XA_MARK_1));
    xa_set_mark(&xa, 5000, XA_MARK_1);
    EXPECT_TRUE(xa_marked(&xa, XA_MARK_1));
    check_tree(&xa);
    xa_clear_mark(&xa, 5000, XA_MARK_1);
    EXPECT_FALSE(xa_marked(&xa, XA_MARK_1));
    check_tree(&xa);  // every ancestor's bit checked clear
    destroy(&xa);
}

TEST_F(XArray, AdvancedEntriesRefused)
{
    xarray xa;
    xa_init(&xa);
    void* r = xa_store(&xa, 3, XA_RETRY_ENTRY, GFP_KERNEL);
    EXPECT_TRUE(xa_is_err(r));
    EXPECT_EQ(xa_err(r), -EINVAL);
    EXPECT_EQ(xa_insert(&xa, 3, xa_mk_internal(5), GFP_KERNEL), -EINVAL);
    EXPECT_TRUE(xa_empty(&xa));
    EXPECT_EQ(u32(reinterpret_cast<uintptr_t>(XA_ERROR(-EINVAL))), 0xFFFFFFAAu);
}

TEST_F(XArray, ReservedIndexReadsNullButIsBusy)
{
    xarray xa;
    xa_init(&xa);
    ASSERT_EQ(xa_reserve(&xa, 12, GFP_KERNEL), 0);
    EXPECT_EQ(xa_load(&xa, 12), nullptr);
    EXPECT_EQ(xa_insert(&xa, 12, ptr(1), GFP_KERNEL), -EBUSY);
    u32 index = 0;
    EXPECT_EQ(xa_find(&xa, &index, XA_INDEX_MAX, XA_PRESENT), nullptr);  // zero entries skipped
    xa_release(&xa, 12);
    EXPECT_TRUE(xa_empty(&xa));
    rcu_barrier();
}

TEST_F(XArray, AllocReservesAndSkipsUsedIds)
{
    xarray xa;
    xa_init_flags(&xa, XA_FLAGS_ALLOC);
    std::set<u32> used;
    u32 id;
    // A null entry reserves its ID.
    ASSERT_EQ(xa_alloc(&xa, &id, nullptr, xa_limit_32b, GFP_KERNEL), 0);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(xa_load(&xa, 0), nullptr);
    used.insert(0);
    std::mt19937 rng(7);
    for (int i = 0; i < 400; i++) {
        if (rng() % 3 == 0 && !used.empty()) {
            auto it = used.lower_bound(rng() % 300);
            if (it == used.end())
                it = used.begin();
            xa_erase(&xa, *it);
            used.erase(it);
        } else {
            u32 min = rng() % 200;
            xa_limit lim = XA_LIMIT(min, min + 90);
            int ret = xa_alloc(&xa, &id, ptr(i), lim, GFP_KERNEL);
            u32 want = min;
            while (used.count(want) && want <= min + 90)
                want++;
            if (want > min + 90) {
                EXPECT_EQ(ret, -EBUSY);
            } else {
                ASSERT_EQ(ret, 0);
                EXPECT_EQ(id, want);
                used.insert(id);
            }
        }
        check_tree(&xa);
        ASSERT_FALSE(HasFailure()) << "step " << i;
    }
    // Free marks follow the model: every unused index below 400 is free, no used one is.
    for (u32 i = 0; i < 400; i++)
        EXPECT_EQ(xa_get_mark(&xa, i, XA_FREE_MARK), !used.count(i)) << i;
    destroy(&xa);
}

TEST_F(XArray, AllocErrors)
{
    xarray plain;
    xa_init(&plain);
    u32 id;
    EXPECT_EQ(xa_alloc(&plain, &id, ptr(1), xa_limit_32b, GFP_KERNEL), -EINVAL);
    xarray xa;
    xa_init_flags(&xa, XA_FLAGS_ALLOC1);
    ASSERT_EQ(xa_alloc(&xa, &id, ptr(1), xa_limit_32b, GFP_KERNEL), 0);
    EXPECT_EQ(id, 1u) << "zero busy: allocation starts at 1";
    EXPECT_EQ(xa_alloc(&xa, &id, XA_RETRY_ENTRY, xa_limit_32b, GFP_KERNEL), -EINVAL);
    EXPECT_EQ(xa_alloc(&xa, &id, ptr(2), XA_LIMIT(1, 1), GFP_KERNEL), -EBUSY);
    destroy(&xa);
}

TEST_F(XArray, CyclicAllocWraps)
{
    xarray xa;
    xa_init_flags(&xa, XA_FLAGS_ALLOC);
    u32 id, next = 0;
    xa_limit lim = XA_LIMIT(0, 9);
    for (u32 i = 0; i < 3; i++)
        ASSERT_EQ(xa_alloc_cyclic(&xa, &id, ptr(i), lim, &next, GFP_KERNEL), 0);
    xa_erase(&xa, 1);
    next = 9;
    ASSERT_EQ(xa_alloc_cyclic(&xa, &id, ptr(9), lim, &next, GFP_KERNEL), 0);
    EXPECT_EQ(id, 9u);
    // Next is past the limit: the search goes round to the lowest free ID and says so.
    EXPECT_EQ(xa_alloc_cyclic(&xa, &id, ptr(1), lim, &next, GFP_KERNEL), 1);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(next, 2u);

    // Allocating the top index wraps next to 0 and flags it; the next success reports 1.
    next = XA_INDEX_MAX;
    ASSERT_EQ(xa_alloc_cyclic(&xa, &id, ptr(5), xa_limit_32b, &next, GFP_KERNEL), 0);
    EXPECT_EQ(id, XA_INDEX_MAX);
    EXPECT_EQ(next, 0u);
    EXPECT_TRUE(xa.flags & XA_FLAGS_ALLOC_WRAPPED);
    EXPECT_EQ(xa_alloc_cyclic(&xa, &id, ptr(6), xa_limit_32b, &next, GFP_KERNEL), 1);
    EXPECT_EQ(id, 3u);
    EXPECT_FALSE(xa.flags & XA_FLAGS_ALLOC_WRAPPED);
    check_tree(&xa);
    destroy(&xa);
}

// Every allocation point of a store that needs several nodes fails in turn: the array keeps
// its contents and shape invariants, leaks nothing and works afterwards.
TEST_F(XArray, OutOfMemoryLeavesArrayUnchanged)
{
    for (u32 target : {1u, 64u, 5000u, 0x12345678u, XA_INDEX_MAX}) {
        for (long ok = 0; ok < 8; ok++) {
            xarray xa;
            xa_init_flags(&xa, (ok & 1) ? XA_FLAGS_ALLOC : 0);
            ASSERT_EQ(xa_err(xa_store(&xa, 0, ptr(10), GFP_KERNEL)), 0);
            ASSERT_EQ(xa_err(xa_store(&xa, 3, ptr(11), GFP_KERNEL)), 0);
            host::alloc_fail_after = ok;
            void* r = xa_store(&xa, target, ptr(12), GFP_KERNEL);
            host::alloc_fail_after = -1;
            if (xa_is_err(r)) {
                EXPECT_EQ(xa_err(r), -ENOMEM);
                EXPECT_EQ(xa_load(&xa, target), nullptr);
            } else {
                EXPECT_EQ(xa_load(&xa, target), ptr(12));
            }
            EXPECT_EQ(xa_load(&xa, 0), ptr(10));
            EXPECT_EQ(xa_load(&xa, 3), ptr(11));
            check_tree(&xa);
            // Still usable.
            EXPECT_EQ(xa_err(xa_store(&xa, target, ptr(13), GFP_KERNEL)), 0);
            EXPECT_EQ(xa_load(&xa, target), ptr(13));
            check_tree(&xa);
            xa_erase(&xa, target);
            xa_erase(&xa, 3);
            xa_erase(&xa, 0);
            EXPECT_TRUE(xa_empty(&xa)) << "target " << target << " ok " << ok;
            rcu_barrier();
            EXPECT_EQ(host::alloc_live, live_before);
            ASSERT_FALSE(HasFailure()) << "target " << target << " ok " << ok;
        }
    }
    // Into an empty array: a failed store leaves it empty, without a node.
    xarray xa;
    xa_init(&xa);
    host::alloc_fail_after = 1;
    EXPECT_EQ(xa_err(xa_store(&xa, 1u << 20, ptr(1), GFP_KERNEL)), -ENOMEM);
    host::alloc_fail_after = -1;
    EXPECT_TRUE(xa_empty(&xa));
}

TEST_F(XArray, PauseMovesToNextSlotSpan)
{
    xarray xa;
    xa_init(&xa);
    for (u32 i : {3u, 4u, 200u})
        xa_store(&xa, i, ptr(i), GFP_KERNEL);
    xa_cursor xas = xa_cursor_at(&xa, 0);
    std::vector<u32> seen;
    void* entry;
    xas_for_each(&xas, entry, XA_INDEX_MAX) {
        seen.push_back(xas.index);
        xas_pause(&xas);  // as if the lock were dropped here
        EXPECT_EQ(xas.node, XAS_RESTART);
    }
    EXPECT_EQ(seen, (std::vector<u32>{3, 4, 200}));
    destroy(&xa);
}

// A cursor walk steps from slot to slot of a leaf without a new descent: runs of neighbours,
// holes, the end of a leaf, the walk's upper bound and the top of the index space must all
// give exactly the stored entries in [start, max], each at its own index.
TEST_F(XArray, CursorWalkOverNeighboursMatchesTheStoredSet)
{
    struct walk_case {
        const char* name;
        std::vector<u32> stored;
        u32 start, max;
    };
    const u32 top = XA_INDEX_MAX;
    const walk_case cases[] = {
        {"a run inside one leaf", {0, 1, 2, 3, 4, 5}, 0, top},
        {"a run across a leaf end", {60, 61, 62, 63, 64, 65, 66}, 0, top},
        {"holes between neighbours", {10, 11, 13, 14, 20, 63, 64, 66}, 0, top},
        {"stops at the bound inside a run", {30, 31, 32, 33, 34}, 30, 32},
        {"a bound at a leaf end", {62, 63, 64}, 0, 63},
        {"starts inside a run", {5, 6, 7, 8, 9}, 7, top},
        {"a run at the top of the index space", {top - 3, top - 2, top - 1, top}, top - 3, top},
        {"a single entry at the head", {0}, 0, top},
    };
    for (const walk_case& c : cases) {
        SCOPED_TRACE(c.name);
        xarray xa;
        xa_init(&xa);
        for (u32 i : c.stored)
            ASSERT_EQ(xa_store(&xa, i, ptr(i), GFP_KERNEL), nullptr);
        std::vector<u32> want;
        for (u32 i : c.stored)
            if (i >= c.start && i <= c.max)
                want.push_back(i);
        std::vector<u32> seen;
        xa_cursor xas = xa_cursor_at(&xa, c.start);
        void* entry;
        xas_for_each(&xas, entry, c.max) {
            EXPECT_EQ(entry, ptr(xas.index));
            EXPECT_EQ(xas_reload(&xas), entry) << "the cursor's slot holds what it handed out";
            seen.push_back(xas.index);
            if (seen.size() > c.stored.size())
                break;
        }
        EXPECT_EQ(seen, want);
        destroy(&xa);
    }
}

TEST_F(XArray, UpdateCallbackSeesNodesBeforeFree)
{
    static std::vector<radix_tree_node*> updated;
    updated.clear();
    xarray xa;
    xa_init(&xa);
    xa_cursor xas = xa_cursor_at(&xa, 70);
    xas_set_update(&xas, [](radix_tree_node* n) { updated.push_back(n); });
    do
        xas_store(&xas, ptr(1));
    while (xas_nomem(&xas, GFP_KERNEL));
    ASSERT_FALSE(updated.empty());
    radix_tree_node* leaf = xas.node;
    updated.clear();
    xas_set(&xas, 70);
    xas_store(&xas, nullptr);
    // The leaf's count changed and it was freed: the owner heard of it first.
    EXPECT_NE(std::find(updated.begin(), updated.end(), leaf), updated.end());
    EXPECT_TRUE(xa_empty(&xa));
    rcu_barrier();
}

}  // namespace
}  // namespace varnu
