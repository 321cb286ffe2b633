// Generic radix trees: random indices against std::map, the page layout of growth, iteration
// over sparse trees, allocation failure and freeing.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include <host_alloc.h>
#include <host_pages.h>
#include <varnu/generic-radix-tree.h>

namespace {

using namespace varnu;

// 24 bytes: does not divide the page, so each page ends in a gap objects must not straddle.
struct obj {
    u64 a, b, c;
};

// The root word packs the top page's address with the tree depth in its two low bits, which page
// alignment leaves free.
unsigned long root_page(const __genradix& r) { return r.root & ~3UL; }
unsigned root_depth(const __genradix& r) { return unsigned(r.root & 3); }

// Offset 5000 lies in the second page, so the single-leaf tree must gain a level: one interior
// page and a new leaf beside the old one. That makes three live pages, and 5000 - 4096 = 904 is
// the position in the new leaf.
TEST(Genradix, GrowthInstallsPagesAsDescribed)
{
    __genradix r{};
    long live = host::pages_live();
    EXPECT_EQ(__genradix_ptr(&r, 0), nullptr);
    EXPECT_EQ(__genradix_ptr(&r, 5000), nullptr);

    u8* p0 = static_cast<u8*>(__genradix_ptr_alloc(&r, 0, GFP_KERNEL));
    ASSERT_NE(p0, nullptr);
    EXPECT_EQ(root_depth(r), 0u);
    unsigned long leaf0 = root_page(r);
    EXPECT_EQ(reinterpret_cast<unsigned long>(p0), leaf0);

    u8* p = static_cast<u8*>(__genradix_ptr_alloc(&r, 5000, GFP_KERNEL));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(root_depth(r), 1u);
    auto slots = reinterpret_cast<unsigned long*>(root_page(r));
    EXPECT_EQ(slots[0], leaf0) << "the old top becomes slot 0";
    ASSERT_NE(slots[1], 0u);
    EXPECT_EQ(p, reinterpret_cast<u8*>(slots[1]) + 904);
    EXPECT_EQ(*p, 0) << "pages are zero-filled";
    EXPECT_EQ(__genradix_ptr(&r, 5000), p);
    // Slot 3 is within reach at depth 1 but empty. The page count below shows that failed lookups
    // allocate nothing.
    EXPECT_EQ(__genradix_ptr(&r, 3 * PAGE_SIZE), nullptr) << "absent page inside the range";
    EXPECT_EQ(host::pages_live(), live + 3);

    __genradix_free(&r);
    EXPECT_EQ(r.root, 0u);
    EXPECT_EQ(host::pages_live(), live);
}

TEST(Genradix, RandomIndicesMatchMap)
{
    std::mt19937_64 rng(2);
    genradix<obj> r;
    genradix_init(&r);
    std::map<size_t, u64> model;
    long live = host::pages_live();

    for (int step = 0; step < 4000; step++) {
        // Mostly clustered, some spread over several levels.
        size_t idx = (step % 5 == 0) ? size_t(rng() % (size_t(1) << 26)) : size_t(rng() % 3000);
        if (rng() % 3) {
            obj* o = genradix_ptr_alloc(&r, idx, GFP_KERNEL);
            ASSERT_NE(o, nullptr);
            // Setting bit 0 keeps v nonzero, so a zero `a` means an object that was not written;
            // the final walk relies on this. Mixing idx into `c` exposes an object returned for
            // the wrong index.
            u64 v = rng() | 1;
            *o = {v, ~v, v ^ idx};
            model[idx] = v;
        } else {
            obj* o = genradix_ptr(&r, idx);
            auto it = model.find(idx);
            if (it == model.end()) {
                // An unwritten index may still yield a pointer when a written neighbour shares its
                // page; such an object must then read as zero.
                if (o) {
                    ASSERT_EQ(o->a, 0u) << "absent object not zero at " << idx;
                }
            } else {
                ASSERT_NE(o, nullptr);
                ASSERT_EQ(o->a, it->second);
                ASSERT_EQ(o->b, ~it->second);
                ASSERT_EQ(o->c, it->second ^ idx);
            }
        }
    }

    // Every written object, in index order, through the iterator; positions match indices.
    std::map<size_t, u64> seen;
    genradix_iter it = genradix_iter_init(&r, 0);
    for (obj* o; (o = genradix_iter_peek(&it, &r)); genradix_iter_advance(&it, &r)) {
        EXPECT_EQ(genradix_ptr(&r, it.pos), o) << "position " << it.pos;
        if (o->a)
            seen[it.pos] = o->a;
        ASSERT_LT(seen.size(), model.size() + 1);
    }
    EXPECT_EQ(seen, model);

    genradix_free(&r);
    EXPECT_EQ(host::pages_live(), live);
}

TEST(Genradix, IterationSkipsAbsentRangesAndStartsMidway)
{
    genradix<u32> r;
    genradix_init(&r);
    // At 4 bytes each, these start at byte offsets 12, 20000, 8000000 and 280000000, so the walk
    // must cross ever larger gaps of absent pages.
    std::vector<size_t> idx = {3, 5000, 2000000, 70000000};
    for (size_t i : idx)
        *genradix_ptr_alloc(&r, i, GFP_KERNEL) = u32(i + 1);

    std::vector<size_t> got;
    // Starting at 4 leaves out index 3 although it shares the first page with the start.
    genradix_iter it = genradix_iter_init(&r, 4);
    for (u32* p; (p = genradix_iter_peek(&it, &r)); genradix_iter_advance(&it, &r)) {
        // Unwritten elements of present pages are visited too; each stored value is i + 1 and so
        // nonzero, which lets zero filter them out.
        if (*p) {
            EXPECT_EQ(*p, u32(it.pos + 1));
            got.push_back(it.pos);
        }
    }
    EXPECT_EQ(got, (std::vector<size_t>{5000, 2000000, 70000000}));
    genradix_free(&r);
}

TEST(Genradix, AllocationFailureAndLimits)
{
    __genradix r{};
    long live = host::pages_live();
    host::alloc_fail_after = 1;  // the root page, then nothing
    EXPECT_EQ(__genradix_ptr_alloc(&r, 100000, GFP_KERNEL), nullptr);
    host::alloc_fail_after = -1;
    EXPECT_EQ(host::pages_live(), live + 1) << "only the installed root page remains";

    // This builds on the root page that the failed call left installed.
    EXPECT_EQ(__genradix_prealloc(&r, 10 * PAGE_SIZE, GFP_KERNEL), 0);
    for (size_t off = 0; off < 10 * PAGE_SIZE; off += PAGE_SIZE / 2)
        EXPECT_NE(__genradix_ptr(&r, off), nullptr);
    host::alloc_fail_after = 0;
    EXPECT_EQ(__genradix_prealloc(&r, 20 * PAGE_SIZE, GFP_KERNEL), -ENOMEM);
    host::alloc_fail_after = -1;

    // Beyond the deepest tree: refused, and the tree is left usable.
    constexpr unsigned too_far_shift = PAGE_SHIFT + GENRADIX_ARY_SHIFT * GENRADIX_MAX_DEPTH;
    // Where size_t is too narrow for such an offset the branch is skipped; the modulo keeps the
    // shift count valid in the untaken branch too.
    if (too_far_shift < 8 * sizeof(size_t)) {
        size_t too_far = size_t(1) << (too_far_shift % (8 * sizeof(size_t)));
        EXPECT_EQ(__genradix_ptr_alloc(&r, too_far, GFP_KERNEL), nullptr);
        EXPECT_EQ(__genradix_ptr(&r, too_far), nullptr);
    }
    EXPECT_NE(__genradix_ptr(&r, 0), nullptr);
    // An index whose byte offset overflows has no object.
    genradix<obj> big;
    genradix_init(&big);
    // Half the size_t range times the 24-byte object size overflows. `big` is not freed, so the
    // closing page count also checks that the refusal left no page behind.
    EXPECT_EQ(genradix_ptr_alloc(&big, ~size_t(0) / 2, GFP_KERNEL), nullptr);

    __genradix_free(&r);
    EXPECT_EQ(host::pages_live(), live);
}

}  // namespace
