// IDR against std::map and IDA against std::set, with their error paths and warnings.
#include <gtest/gtest.h>

#include <host_console.h>

#include <host_alloc.h>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/idr.h>
#include <varnu/printk.h>

#include "node_cache_fixture.h"

namespace varnu {
namespace {

// Turns a number into a distinct, nonnull fake pointer, aligned to 4 like a real object's. The
// tests compare these pointers and do not dereference them.
void* obj(u32 v) { return reinterpret_cast<void*>(uintptr_t(v) * 4 + 0x1000); }

std::string console;

class IdrIda : public NodeCacheTest {
protected:
    void SetUp() override
    {
        NodeCacheTest::SetUp();
        console.clear();
    }
};

// The lowest ID in [lo, hi] the model does not hold, or -1.
template <typename Set>
long lowest_free(const Set& used, unsigned long lo, unsigned long hi)
{
    // Both bounds are inclusive. The upper one may be 0x7FFFFFFF, since the scan ends at the first
    // gap; an empty range, with lo above hi, gives -1.
    for (unsigned long id = lo; id <= hi; id++)
        if (!used.count(id))
            return long(id);
    return -1;
}

TEST_F(IdrIda, IdrMatchesModel)
{
    std::mt19937 rng(5);
    // Each base gets a fresh tree and model. Half the operations allocate on average; the rest are
    // split between removing, replacing and walking, and each step ends with a lookup.
    for (u32 base : {0u, 1u}) {
        idr idr;
        idr_init_base(&idr, base);
        std::map<unsigned long, void*> model;
        for (int step = 0; step < 2500; step++) {
            unsigned op = rng() % 6;
            if (op <= 2) {
                int start = int(base + rng() % 300);
                // `end` is exclusive and 0 means no limit, so the model's inclusive bound is end -
                // 1 or the top of the signed range. With start 10 and end 11, just ID 10
                // qualifies.
                int end = (rng() % 4 == 0) ? 0 : start + 1 + int(rng() % 100);
                void* p = (rng() % 8 == 0) ? nullptr : obj(step);
                int id = idr_alloc(&idr, p, start, end, GFP_KERNEL);
                long want = lowest_free(model, start, end > 0 ? end - 1 : 0x7FFFFFFF);
                if (want < 0) {
                    ASSERT_EQ(id, -ENOSPC);
                } else {
                    ASSERT_EQ(id, want);
                    model[id] = p;
                }
            } else if (op == 3) {
                unsigned long id = base + rng() % 400;
                // Null is the answer both for an absent ID and for one reserved with a null
                // pointer. Testing count first keeps model[id] from inserting an entry.
                void* want = model.count(id) ? model[id] : nullptr;
                ASSERT_EQ(idr_remove(&idr, id), want);
                model.erase(id);
            } else if (op == 4) {
                unsigned long id = base + rng() % 400;
                // Adding 100000 keeps replacements distinct from the obj(step) pointers, as step
                // stays below 2500. An absent ID gives an error pointer, because null can be the
                // old value of a reserved one.
                void* r = idr_replace(&idr, obj(id + 100000), id);
                if (model.count(id)) {
                    ASSERT_EQ(r, model[id]);
                    model[id] = obj(id + 100000);
                } else {
                    ASSERT_EQ(r, ERR_PTR(-ENOENT));
                }
            } else {
                // Walks skip allocated IDs whose pointer is null.
                int from = int(base + rng() % 400);
                int id = from;
                void* p = idr_get_next(&idr, &id);
                auto it = model.lower_bound(from);
                while (it != model.end() && !it->second)
                    ++it;
                if (it == model.end()) {
                    ASSERT_EQ(p, nullptr);
                    ASSERT_EQ(id, from);
                } else {
                    ASSERT_EQ(p, it->second);
                    ASSERT_EQ(id, long(it->first));
                }
            }
            unsigned long probe = base + rng() % 400;
            ASSERT_EQ(idr_find(&idr, probe), model.count(probe) ? model[probe] : nullptr) << probe;
        }
        std::vector<std::pair<int, void*>> seen, want;
        // The walk must report IDs in increasing order and leave out null pointers, as the model
        // loop below does. The callback returns 0 to go on.
        idr_for_each(
            &idr,
            [](int id, void* p, void* data) {
                static_cast<std::vector<std::pair<int, void*>>*>(data)->emplace_back(id, p);
                return 0;
            },
            &seen);
        for (auto [id, p] : model)
            if (p)
                want.emplace_back(int(id), p);
        EXPECT_TRUE(seen == want) << "base " << base;
        idr_destroy(&idr);
        EXPECT_TRUE(idr_is_empty(&idr));
        EXPECT_EQ(idr.root.flags, IDR_RT_MARKER);
        // Tree nodes may be freed through RCU callbacks; the barrier waits for these, or the live
        // count could still include them.
        rcu_barrier();
        EXPECT_EQ(host::alloc_live, live_before);
    }
}

TEST_F(IdrIda, IdrEdgeCases)
{
    idr idr = IDR_INIT;
    EXPECT_EQ(idr_alloc(&idr, obj(1), 0, 0, GFP_KERNEL), 0);
    EXPECT_EQ(idr_alloc(&idr, obj(2), 0, 0, GFP_KERNEL), 1);
    // A null pointer reserves its ID.
    EXPECT_EQ(idr_alloc(&idr, nullptr, 0, 0, GFP_KERNEL), 2);
    EXPECT_EQ(idr_find(&idr, 2), nullptr);
    EXPECT_EQ(idr_alloc(&idr, obj(3), 0, 0, GFP_KERNEL), 3);
    EXPECT_EQ(idr_replace(&idr, obj(9), 2), nullptr) << "reserved IDs can be filled in";
    EXPECT_EQ(idr_remove(&idr, 2), obj(9));
    // The search takes the lowest free ID, so the freed 2 comes back before 4.
    EXPECT_EQ(idr_alloc(&idr, obj(4), 0, 0, GFP_KERNEL), 2);
    EXPECT_EQ(idr_alloc(&idr, obj(5), -1, 0, GFP_KERNEL), -EINVAL);
    EXPECT_EQ(idr_alloc(&idr, obj(5), 1, 4, GFP_KERNEL), -ENOSPC);
    EXPECT_EQ(idr_alloc(&idr, obj(5), 10, 5, GFP_KERNEL), -ENOSPC);
    // The top of the signed range.
    EXPECT_EQ(idr_alloc(&idr, obj(6), 0x7FFFFFFF, 0, GFP_KERNEL), 0x7FFFFFFF);
    EXPECT_EQ(idr_alloc(&idr, obj(6), 0x7FFFFFFF, 0, GFP_KERNEL), -ENOSPC);
    EXPECT_EQ(idr_find(&idr, 0x7FFFFFFF), obj(6));
    idr_destroy(&idr);

    // With base 1, ID 1 is tree index 0, and IDs below the base are never found.
    idr_init_base(&idr, 1);
    EXPECT_EQ(idr_alloc(&idr, obj(1), 0, 0, GFP_KERNEL), 1);
    EXPECT_EQ(radix_tree_lookup(&idr.root, 0), obj(1));
    EXPECT_EQ(idr_find(&idr, 0), nullptr);
    EXPECT_EQ(idr_remove(&idr, 0), nullptr);
    u32 id = 5;
    EXPECT_EQ(idr_alloc_u32(&idr, obj(2), &id, 0, GFP_KERNEL), -ENOSPC) << "maximum below the base";
    idr_destroy(&idr);
}

TEST_F(IdrIda, IdrCyclicWrapsToStart)
{
    idr idr = IDR_INIT;
    EXPECT_EQ(idr_alloc_cyclic(&idr, obj(1), 1, 4, GFP_KERNEL), 1);
    EXPECT_EQ(idr_alloc_cyclic(&idr, obj(2), 1, 4, GFP_KERNEL), 2);
    EXPECT_EQ(idr_alloc_cyclic(&idr, obj(3), 1, 4, GFP_KERNEL), 3);
    idr_remove(&idr, 2);
    // After 3 the next search would start at 4, outside the range, so it wraps to the start and
    // finds the freed 2.
    EXPECT_EQ(idr_alloc_cyclic(&idr, obj(4), 1, 4, GFP_KERNEL), 2);
    EXPECT_EQ(idr_alloc_cyclic(&idr, obj(5), 1, 4, GFP_KERNEL), -ENOSPC);
    // Cycling goes on past freed IDs before reusing them.
    idr_remove(&idr, 1);
    idr_remove(&idr, 3);
    // The last success was 2, so the search resumes at 3; the failed call must not have moved that
    // position. After 3 it wraps and finds 1.
    EXPECT_EQ(idr_alloc_cyclic(&idr, obj(6), 1, 4, GFP_KERNEL), 3);
    EXPECT_EQ(idr_alloc_cyclic(&idr, obj(7), 1, 4, GFP_KERNEL), 1);
    idr_destroy(&idr);
}

TEST_F(IdrIda, IdrOutOfMemoryKeepsState)
{
    // `ok` is how many allocations succeed before one fails. ID 1 << 24 makes the tree grow
    // several levels, so different values interrupt the growth at different points; success and
    // -ENOMEM are both accepted.
    for (long ok = 0; ok < 5; ok++) {
        idr idr = IDR_INIT;
        ASSERT_EQ(idr_alloc(&idr, obj(1), 0, 0, GFP_KERNEL), 0);
        host::alloc_fail_after = ok;
        int id = idr_alloc(&idr, obj(2), 1 << 24, 0, GFP_KERNEL);
        host::alloc_fail_after = -1;
        if (id < 0) {
            EXPECT_EQ(id, -ENOMEM);
        } else {
            EXPECT_EQ(id, 1 << 24);
            EXPECT_EQ(idr_remove(&idr, id), obj(2));
        }
        EXPECT_EQ(idr_find(&idr, 0), obj(1));
        // After a failure or a removal the lowest free ID must again be 1, which shows that the ID
        // bookkeeping survived along with the stored pointer.
        EXPECT_EQ(idr_alloc(&idr, obj(3), 0, 0, GFP_KERNEL), 1);
        idr_destroy(&idr);
        rcu_barrier();
        EXPECT_EQ(host::alloc_live, live_before) << ok;
    }
}

TEST_F(IdrIda, IdaMatchesModel)
{
    std::mt19937 rng(11);
    ida ida = IDA_INIT;
    std::set<unsigned> used;
    for (int step = 0; step < 4000; step++) {
        if (rng() % 3 == 0 && !used.empty()) {
            auto it = used.lower_bound(rng() % 5000);
            if (it == used.end())
                it = used.begin();
            ida_free(&ida, *it);
            used.erase(it);
        } else {
            // Ranges that straddle leaf boundaries and the inline-bits limit.
            unsigned min = (rng() % 4 == 0) ? 1024 * (rng() % 4) + 25 : rng() % 5000;
            // max is inclusive. A min of 1024 + 25 = 1049 with up to 1499 more reaches 2548, past
            // the boundary at 2048.
            unsigned max = min + rng() % 1500;
            int id = ida_alloc_range(&ida, min, max, GFP_KERNEL);
            long want = lowest_free(used, min, max);
            if (want < 0) {
                ASSERT_EQ(id, -ENOSPC);
            } else {
                ASSERT_EQ(id, want) << "step " << step << " [" << min << "," << max << "]";
                used.insert(id);
            }
        }
    }
    for (unsigned id : used)
        ida_free(&ida, id);
    EXPECT_TRUE(ida_is_empty(&ida));
    EXPECT_TRUE(console.empty());
}

TEST_F(IdrIda, IdaInlineLeafConvertsAtThirtyOne)
{
    ida ida;
    ida_init(&ida);
    for (int i = 0; i < 31; i++)
        ASSERT_EQ(ida_alloc(&ida, GFP_KERNEL), i);
    // The first 31 IDs fit in the entry itself: bits 0 to 30 give 0x7FFFFFFF. ID 31 does not fit,
    // so its allocation moves them to a separate bitmap, whose first word then reads 0xFFFFFFFF.
    EXPECT_TRUE(xa_is_value(ida.xa.head));
    EXPECT_EQ(xa_to_value(ida.xa.head), 0x7FFFFFFFul);
    ASSERT_EQ(ida_alloc(&ida, GFP_KERNEL), 31);
    ASSERT_FALSE(xa_is_value(ida.xa.head));
    auto bitmap = static_cast<ida_bitmap*>(ida.xa.head);
    EXPECT_EQ(bitmap->bitmap[0], 0xFFFFFFFFu);
    EXPECT_EQ(bitmap->bitmap[1], 0u);
    ida_destroy(&ida);
    EXPECT_TRUE(ida_is_empty(&ida));
}

TEST_F(IdrIda, IdaErrorsAndWarnings)
{
    host::console_capture log(&console);
    ida ida = IDA_INIT;
    EXPECT_EQ(ida_alloc_range(&ida, 10, 5, GFP_KERNEL), -ENOSPC);
    // A minimum above the signed range, here made from -3, leaves no usable ID and is refused as
    // out of space.
    EXPECT_EQ(ida_alloc_range(&ida, unsigned(-3), 5, GFP_KERNEL), -ENOSPC);
    // A negative maximum means the top of the signed range.
    EXPECT_EQ(ida_alloc_range(&ida, 0x7FFFFFFF, unsigned(-1), GFP_KERNEL), 0x7FFFFFFF);
    EXPECT_EQ(ida_alloc_range(&ida, 0x7FFFFFFF, unsigned(-1), GFP_KERNEL), -ENOSPC);
    ida_free(&ida, 0x7FFFFFFF);

    // 40 is past the 31 inline bits, so this exercises a bitmap leaf; the later case with ID 3
    // exercises an inline one.
    ASSERT_EQ(ida_alloc_range(&ida, 40, 50, GFP_KERNEL), 40);
    ida_free(&ida, 40);
    EXPECT_TRUE(ida_is_empty(&ida)) << "freeing the last ID of a leaf erases it";
    console.clear();
    ida_free(&ida, 40);
    EXPECT_NE(console.find("ida_free called for id=40 which is not allocated."), std::string::npos) << console;
    console.clear();
    ASSERT_EQ(ida_alloc_range(&ida, 3, 3, GFP_KERNEL), 3);
    ida_free(&ida, 4);  // inline leaf, bit clear
    EXPECT_NE(console.find("id=4 which"), std::string::npos);
    console.clear();
    ida_free(&ida, 2000);  // no leaf at all
    EXPECT_NE(console.find("id=2000 which"), std::string::npos);
    ida_free(&ida, 3);
    EXPECT_TRUE(ida_is_empty(&ida));
}

TEST_F(IdrIda, IdaOutOfMemoryLeaksNothing)
{
    for (long ok = 0; ok < 6; ok++) {
        ida ida = IDA_INIT;
        ASSERT_EQ(ida_alloc_range(&ida, 0, 100, GFP_KERNEL), 0);
        // These minima need different allocations: 31 turns the inline leaf into a bitmap, 5000
        // needs another leaf and 3000000 a taller tree. Each success is freed, so the next minimum
        // again starts with just ID 0 in use.
        for (unsigned min : {31u, 5000u, 3000000u}) {
            host::alloc_fail_after = ok;
            int id = ida_alloc_range(&ida, min, 0x7FFFFFFF, GFP_KERNEL);
            host::alloc_fail_after = -1;
            if (id >= 0) {
                EXPECT_EQ(id, int(min));
                ida_free(&ida, id);
            } else {
                EXPECT_EQ(id, -ENOMEM);
            }
        }
        EXPECT_EQ(ida_alloc_range(&ida, 0, 100, GFP_KERNEL), 1);
        ida_destroy(&ida);
        EXPECT_TRUE(ida_is_empty(&ida));
        rcu_barrier();
        EXPECT_EQ(host::alloc_live, live_before) << ok;
    }
}

}  // namespace
}  // namespace varnu
