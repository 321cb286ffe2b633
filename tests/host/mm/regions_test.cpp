// Memory regions: lookups at and between region edges, linking with the gap bookkeeping,
// merging with each neighbour combination, splitting and adjusting, the protection table,
// the limits and the statistics. Every edit is followed by a validator that recomputes the
// tree's gap values from scratch.
#include "regions_fixture.h"

#include <random>

namespace varnu::regiontest {
namespace {

// A is page number 0x100. An anonymous region gets its start page as vm_pgoff, so a region n pages
// above A has offset 0x100 + n, and neighbours built side by side have contiguous offsets without
// further setup.
constexpr unsigned long A = 0x100000;
constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
constexpr unsigned long RO = VM_READ | VM_MAYREAD;

// ---- lookup ----

TEST_F(RegionTest, find_vma_at_and_between_edges)
{
    // Regions 1 and 2 touch at 0x40000, while 0x20000 to 0x30000 is a hole. Ends are exclusive:
    // 0x1ffff still finds region 0, but 0x20000 already finds region 1 with region 0 as its
    // predecessor. Past the last end there is no region, yet prev is still the last one.
    build({{0x10000, 0x20000, RW}, {0x30000, 0x40000, RW}, {0x40000, 0x50000, RO}});
    struct {
        unsigned long addr;
        int found;  // index of the region returned, -1 none
        int prev;   // index of the region before it, -1 none
    } cases[] = {
        {0x0, 0, -1},      {0xffff, 0, -1},  {0x10000, 0, -1}, {0x1ffff, 0, -1},
        {0x20000, 1, 0},   {0x2ffff, 1, 0},  {0x30000, 1, 0},  {0x3ffff, 1, 0},
        {0x40000, 2, 1},   {0x4ffff, 2, 1},  {0x50000, -1, 2}, {~0UL, -1, 2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.addr);
        // The impossible pointer value shows that find_vma_prev writes prev in every case, also
        // when the answer is null. With a null start value, a lookup that left prev alone would
        // pass the rows without a predecessor.
        vm_area_struct* prev = reinterpret_cast<vm_area_struct*>(1);
        vm_area_struct* v = find_vma_prev(&mm, c.addr, &prev);
        EXPECT_EQ(v, c.found < 0 ? nullptr : nth(c.found));
        EXPECT_EQ(prev, c.prev < 0 ? nullptr : nth(c.prev));
        EXPECT_EQ(find_vma(&mm, c.addr), v);
    }
    // The end of the queried range is exclusive too. A range ending at 0x30000 only touches region
    // 1, and one byte more reaches into it.
    EXPECT_EQ(find_vma_intersection(&mm, 0x20000, 0x30000), nullptr);
    EXPECT_EQ(find_vma_intersection(&mm, 0x20000, 0x30001), nth(1));

    // With no region at all, prev must still be overwritten with null instead of keeping the
    // caller's value.
    mm_struct empty = {};
    vm_area_struct* prev = reinterpret_cast<vm_area_struct*>(1);
    EXPECT_EQ(find_vma_prev(&empty, 0x1000, &prev), nullptr);
    EXPECT_EQ(prev, nullptr);
}

// ---- linking ----

TEST_F(RegionTest, insert_refuses_overlaps_and_sets_anonymous_offsets)
{
    build({{0x10000, 0x20000, RW}, {0x30000, 0x40000, RW}});
    // 0x10000 >> 12 is 0x10: linking an anonymous region derives its offset from its start
    // address.
    EXPECT_EQ(nth(0)->vm_pgoff, 0x10u);

    // In order: across the end of region 0, across its start, over both regions and the hole, from
    // the hole one page into region 1, and wholly inside region 0.
    const std::pair<unsigned long, unsigned long> overlapping[] = {
        {0x1f000, 0x21000}, {0x0f000, 0x11000}, {0x10000, 0x40000}, {0x20000, 0x31000}, {0x11000, 0x12000}};
    for (auto [s, e] : overlapping) {
        vm_area_struct* v = make({s, e, RW});
        EXPECT_EQ(insert_vm_struct(&mm, v), -ENOMEM) << std::hex << s;
        // A refused record was not linked, so it still belongs to the caller and has to be freed
        // here.
        vma_free_record(v);
    }
    add({0x20000, 0x30000, RW});  // fills the hole exactly
    validate();
    // Linking does not merge. The three regions touch, have equal flags and contiguous offsets,
    // and still remain three records.
    EXPECT_EQ(mm.map_count, 3);
}

TEST_F(RegionTest, gaps_stay_exact_through_random_insertions)
{
    // The fixed seed gives the same insertion order on each run with the same standard library, so
    // a failure can be reproduced.
    std::mt19937 rng(7);
    std::vector<unsigned long> slots(200);
    for (unsigned i = 0; i < slots.size(); i++)
        slots[i] = i;
    // Shuffling a permutation uses each slot exactly once. Drawing slots independently could
    // repeat one, and the second insertion would be refused as an overlap.
    std::shuffle(slots.begin(), slots.end(), rng);
    for (unsigned long s : slots) {
        // Slots of 16 pages; region sizes vary so that the gaps differ.
        unsigned long start = A + s * 16 * PG;
        // Lengths run from 1 to 15 pages: slot 1 gets 1 + 7 = 8 pages, slot 2 gets 15, slot 3 gets
        // 1 + 21 % 15 = 7. A region therefore never fills its 16-page slot, and at least one free
        // page follows it.
        unsigned long len = (1 + (s * 7) % 15) * PG;
        add({start, start + len, s % 3 ? RW : RO});
        validate();
        // Once the tree is wrong, each later validation would most likely fail as well, so the
        // first failing insertion ends the test.
        if (HasFailure())
            return;
    }
    // The largest gap below all regions: the lowest region starts at A.
    EXPECT_EQ(of(mm.mm_rb.node)->rb_subtree_gap, A);
}

TEST_F(RegionTest, stack_regions_keep_the_guard_gap_free)
{
    // The hole between the two regions runs from 0x110000 to 0x500000. Its upper part belongs to
    // the stack's guard, so a search for free space must not count it.
    build({{A, A + 16 * PG, RW}, {A + 0x400000, A + 0x500000, RW | VM_GROWSDOWN}});
    vm_area_struct* stack = nth(1);
    EXPECT_EQ(vm_start_gap(stack), A + 0x400000 - stack_guard_gap);
    // The free range below the stack is shortened by the guard.
    unsigned long expected = A + 0x400000 - stack_guard_gap - (A + 16 * PG);
    // A node's rb_subtree_gap is the maximum over its whole subtree. If the stack sits above the
    // lower region in the tree, the hole below A counts as well, so only a lower bound holds here.
    EXPECT_EQ(stack->rb_subtree_gap >= expected, true);
    // The root covers both holes, the one from 0 to A and the shortened one below the stack, and
    // must hold the larger.
    EXPECT_EQ(of(mm.mm_rb.node)->rb_subtree_gap, std::max(A, expected));
    // The guard lies below a region that grows down, so the highest end is the plain vm_end.
    EXPECT_EQ(mm.highest_vm_end, A + 0x500000);

    // A stack that low would wrap: its gap starts at 0.
    mm_struct low = {};
    vm_area_struct v = {};
    v.vm_start = 0x10000;
    v.vm_end = 0x20000;
    v.vm_flags = VM_GROWSDOWN;
    EXPECT_EQ(vm_start_gap(&v), 0u);
    (void)low;
}

// ---- merging ----

struct merge_case {
    const char* name;
    // A description with a nonzero pgoff becomes a region of file 0; the others are anonymous and
    // get their offset from their address.
    std::vector<region_desc> before;
    int prev;  // index of prev, -1 none
    // The range and flags offered to vma_merge. No record exists for them: the range either
    // disappears into a neighbour or is left to the caller.
    unsigned long addr, end, flags;
    int file;  // -1 anonymous
    unsigned long pgoff;
    // The index counts in the list after the merge, not in the one before. When a middle region
    // has been absorbed, next has moved down by one.
    int returned;  // index in the result of the region returned, -1 none
    std::vector<shape> after;
};

TEST_F(RegionTest, merge_with_each_neighbour_combination)
{
    // Three sets of flags that differ from each other. Y lacks the write rights of X and Z adds
    // execution, so regions with different letters must not merge.
    constexpr unsigned long X = RW, Y = RO, Z = RW | VM_EXEC;
    const unsigned long p0 = A >> 12;
    // Most rows place regions on pages 0 to 2 and 3 to 5 and request page 2. Its offset p0 + 2
    // continues prev, which starts at p0 and has two pages, and is followed by next's p0 + 3, so
    // flags alone decide. In the file rows prev holds offsets 10 and 11: a request at 12 joins it,
    // and one at 13 does not.
    const merge_case cases[] = {
        {"both neighbours", {{A, A + 2 * PG, X}, {A + 3 * PG, A + 5 * PG, X}}, 0, A + 2 * PG, A + 3 * PG, X, -1,
         p0 + 2, 0, {{A, A + 5 * PG, X, p0}}},
        {"prev only: next differs", {{A, A + 2 * PG, X}, {A + 3 * PG, A + 5 * PG, Y}}, 0, A + 2 * PG, A + 3 * PG, X,
         -1, p0 + 2, 0, {{A, A + 3 * PG, X, p0}, {A + 3 * PG, A + 5 * PG, Y, p0 + 3}}},
        {"next only: prev differs", {{A, A + 2 * PG, Y}, {A + 3 * PG, A + 5 * PG, X}}, 0, A + 2 * PG, A + 3 * PG, X,
         -1, p0 + 2, 1, {{A, A + 2 * PG, Y, p0}, {A + 2 * PG, A + 5 * PG, X, p0 + 2}}},
        {"next only: no prev", {{A + 3 * PG, A + 5 * PG, X}}, -1, A + 2 * PG, A + 3 * PG, X, -1, p0 + 2, 0,
         {{A + 2 * PG, A + 5 * PG, X, p0 + 2}}},
        {"neither fits", {{A, A + 2 * PG, Y}, {A + 3 * PG, A + 5 * PG, Y}}, 0, A + 2 * PG, A + 3 * PG, X, -1, p0 + 2,
         -1, {{A, A + 2 * PG, Y, p0}, {A + 3 * PG, A + 5 * PG, Y, p0 + 3}}},
        {"not adjacent", {{A, A + 2 * PG, X}, {A + 4 * PG, A + 5 * PG, X}}, 0, A + 3 * PG, A + 4 * PG - 0, X, -1,
         p0 + 3, 1, {{A, A + 2 * PG, X, p0}, {A + 3 * PG, A + 5 * PG, X, p0 + 3}}},
        {"any VM_SPECIAL bit", {{A, A + 2 * PG, X | VM_IO}}, 0, A + 2 * PG, A + 3 * PG, X | VM_IO, -1, p0 + 2, -1,
         {{A, A + 2 * PG, X | VM_IO, p0}}},
        {"differing VM_ACCOUNT", {{A, A + 2 * PG, X}}, 0, A + 2 * PG, A + 3 * PG, X | VM_ACCOUNT, -1, p0 + 2, -1,
         {{A, A + 2 * PG, X, p0}}},
        {"file offsets not contiguous", {{A, A + 2 * PG, X, nullptr, 10}}, 0, A + 2 * PG, A + 3 * PG, X, 0, 13, -1,
         {{A, A + 2 * PG, X, 10}}},
        {"file offsets contiguous", {{A, A + 2 * PG, X, nullptr, 10}}, 0, A + 2 * PG, A + 3 * PG, X, 0, 12, 0,
         {{A, A + 3 * PG, X, 10}}},
        {"differing files", {{A, A + 2 * PG, X, nullptr, 10}}, 0, A + 2 * PG, A + 3 * PG, X, 1, 12, -1,
         {{A, A + 2 * PG, X, 10}}},
        // The request is the tail of prev and takes next's flags: next grows down over it.
        {"tail of prev moves to next", {{A, A + 3 * PG, X}, {A + 3 * PG, A + 5 * PG, Y}}, 0, A + 2 * PG, A + 3 * PG,
         Y, -1, p0 + 2, 1, {{A, A + 2 * PG, X, p0}, {A + 2 * PG, A + 5 * PG, Y, p0 + 2}}},
        // The request covers a middle region completely: it is absorbed by one or both sides.
        {"middle absorbed by both", {{A, A + 2 * PG, X}, {A + 2 * PG, A + 3 * PG, Z}, {A + 3 * PG, A + 5 * PG, X}}, 0,
         A + 2 * PG, A + 3 * PG, X, -1, p0 + 2, 0, {{A, A + 5 * PG, X, p0}}},
        {"middle absorbed by prev", {{A, A + 2 * PG, X}, {A + 2 * PG, A + 3 * PG, Z}, {A + 3 * PG, A + 5 * PG, Y}}, 0,
         A + 2 * PG, A + 3 * PG, X, -1, p0 + 2, 0, {{A, A + 3 * PG, X, p0}, {A + 3 * PG, A + 5 * PG, Y, p0 + 3}}},
        {"middle absorbed by next", {{A, A + 2 * PG, Y}, {A + 2 * PG, A + 3 * PG, Z}, {A + 3 * PG, A + 5 * PG, X}}, 0,
         A + 2 * PG, A + 3 * PG, X, -1, p0 + 2, 1, {{A, A + 2 * PG, Y, p0}, {A + 2 * PG, A + 5 * PG, X, p0 + 2}}},
    };
    for (const merge_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs an empty address space, since nth() and map_count refer to everything
        // linked so far. The fixture is therefore torn down and set up by hand between rows.
        TearDown();
        SetUp();
        // The loop takes a copy because the file is filled in below, and the table itself is
        // const.
        for (region_desc s : c.before) {
            if (s.pgoff) {
                s.f = fp(0);
                vm_area_struct* v = make(s);
                EXPECT_EQ(insert_vm_struct(&mm, v), 0);
            } else {
                add(s);
            }
        }
        validate();
        vm_area_struct* prev = c.prev < 0 ? nullptr : nth(c.prev);
        filp* f = c.file < 0 ? nullptr : fp(c.file);
        vm_area_struct* got = vma_merge(&mm, prev, c.addr, c.end, c.flags, nullptr, f, c.pgoff);
        // The gaps are validated before the regions are compared, because a merge that moves the
        // right edges can still leave stale gap values in the tree.
        validate();
        EXPECT_EQ(regions(), c.after);
        // nth() runs after the merge, so the pointer is compared with the record that now holds
        // the merged range, not with an earlier neighbour.
        EXPECT_EQ(got, c.returned < 0 ? nullptr : nth(c.returned));
    }
}

// The hook does nothing; its mere presence is what has to prevent the merge.
const vm_operations closing_ops = {.close = [](vm_area_struct*) {}};

TEST_F(RegionTest, merge_refuses_a_neighbour_with_a_close_operation)
{
    vm_area_struct* v = make({A, A + 2 * PG, RW, fp(0), 10});
    v->vm_ops = &closing_ops;
    ASSERT_EQ(insert_vm_struct(&mm, v), 0);
    // Apart from the close operation this is the mergeable file case: same file, same flags, and
    // offset 12 directly after 10 and 11. A null result can therefore only come from the hook.
    EXPECT_EQ(vma_merge(&mm, v, A + 2 * PG, A + 3 * PG, RW, nullptr, fp(0), 12), nullptr);
    validate();
}

// Stand-ins for reverse-map roots and chain links: the region code only compares the
// pointers and counts the chain entries.
struct fake_anon {
    long word;
};
// The result may be compared but not read as an anon_vma, as only one long stands behind it. Tests
// that look into the root's tree take their roots from give_anon instead.
anon_vma* as_anon(fake_anon* f) { return reinterpret_cast<anon_vma*>(f); }

TEST_F(RegionTest, merge_respects_anon_vma_identity_and_inherited_chains)
{
    // Which root the request carries: none, the one prev already has, or one that belongs to
    // neither side.
    enum { NONE, PREVS, FOREIGN };
    // Equal roots merge whatever the chain length. A request without a root may join prev only
    // while prev has at most one chain entry; two entries mean prev also hangs on an inherited
    // root, and the new pages must not be drawn into that. Hence one link with NONE merges, two
    // links with NONE do not, and two links with PREVS do.
    struct {
        const char* name;
        int prev_links;  // chain entries of prev (0: no anon_vma)
        int request;
        bool merged;
    } cases[] = {
        {"both without anon_vma", 0, NONE, true},
        {"same anon_vma", 1, PREVS, true},
        {"different anon_vmas", 1, FOREIGN, false},
        {"request without, prev owns one link", 1, NONE, true},
        {"request without, prev inherited two links", 2, NONE, false},
        {"same anon_vma, prev inherited two links", 2, PREVS, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        vm_area_struct* prev = add({A, A + 2 * PG, RW});
        anon_vma* own = c.prev_links ? give_anon(prev, c.prev_links) : nullptr;
        anon_vma* request = c.request == PREVS ? own : c.request == FOREIGN ? foreign_anon() : nullptr;
        vm_area_struct* got = vma_merge(&mm, prev, A + 2 * PG, A + 3 * PG, RW, request, nullptr, (A >> 12) + 2);
        EXPECT_EQ(got != nullptr, c.merged);
        validate();
        // Offset 0x102 is the page gained by the merge. The lookup finds it only if prev's chain
        // entry was put back into the interval tree with its longer range, not left with the old
        // one.
        if (got && own) {
            // The grown region is still found through its records' trees over its whole range.
            anon_vma_chain* avc = anon_vma_interval_tree_iter_first(&own->rb_root, (A >> 12) + 2, (A >> 12) + 2);
            ASSERT_NE(avc, nullptr);
            EXPECT_EQ(avc->vma, prev);
        }
    }
}

TEST_F(RegionTest, merging_both_sides_requires_compatible_anon_vmas)
{
    // Without the two roots this layout would collapse into a single region, as in the "both
    // neighbours" row above.
    vm_area_struct* prev = add({A, A + 2 * PG, RW});
    vm_area_struct* next = add({A + 3 * PG, A + 5 * PG, RW});
    give_anon(prev, 1);
    give_anon(next, 1);
    // A precondition of the test: with a shared root, merging all three would be right.
    ASSERT_NE(prev->anon_vma, next->anon_vma);

    // prev takes the request but stops short of next, whose anonymous pages are another root's.
    EXPECT_EQ(vma_merge(&mm, prev, A + 2 * PG, A + 3 * PG, RW, nullptr, nullptr, (A >> 12) + 2), prev);
    validate();
    EXPECT_EQ(mm.map_count, 2);
    // prev now ends exactly where next starts. They touch, with equal flags and contiguous
    // offsets, and are still two records.
    EXPECT_EQ(prev->vm_end, A + 3 * PG);
}

TEST_F(RegionTest, mergeable_anon_vma_from_a_compatible_neighbour)
{
    fake_anon a1 = {};
    list_head l1;
    // Reusing a neighbour's root asks for less than merging does: the read, write and execute bits
    // may differ, but any other flag, a hole, a break in the offsets or a second chain entry rules
    // the neighbour out.
    struct {
        const char* name;
        unsigned long next_flags;
        unsigned long next_start;  // the neighbour's start
        // Added to the offset that linking gave the neighbour. With 1 it becomes 0x103, where v's
        // end asks for 0x102.
        unsigned long next_pgoff_shift;
        int links;
        bool found;
    } cases[] = {
        {"compatible", RW, A + 2 * PG, 0, 1, true},
        {"differs only in access flags", RO | VM_MAYWRITE | VM_EXEC, A + 2 * PG, 0, 1, true},
        {"differs in a non-access flag", RW | VM_LOCKED, A + 2 * PG, 0, 1, false},
        {"not adjacent", RW, A + 3 * PG, 0, 1, false},
        {"offsets not contiguous", RW, A + 2 * PG, 1, 1, false},
        {"neighbour's chain inherited", RW, A + 2 * PG, 0, 2, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        vm_area_struct* v = add({A, A + 2 * PG, RW});
        vm_area_struct* n = add({c.next_start, c.next_start + PG, c.next_flags});
        n->vm_pgoff += c.next_pgoff_shift;
        n->anon_vma = as_anon(&a1);
        list_head extra;
        // The chain entries are linked by hand. One entry stands for a root of the region's own,
        // and the second for one that was inherited.
        list_push_back(&l1, &n->anon_vma_chain);
        if (c.links > 1)
            list_push_back(&extra, &n->anon_vma_chain);
        EXPECT_EQ(find_mergeable_anon_vma(v), c.found ? as_anon(&a1) : nullptr);
        // The same from the other side.
        EXPECT_EQ(find_mergeable_anon_vma(n), nullptr);  // v has none
        // The planted root and links have to go before the teardown: extra ends with this
        // iteration, and a1 is no real anon_vma.
        list_init(&n->anon_vma_chain);
        n->anon_vma = nullptr;
    }
}

// ---- splitting and adjusting ----

int opened, closed;
// What the split hook answers. A nonzero value refuses the split and is handed to the caller.
int split_result;
const vm_operations counting_ops = {
    .open = [](vm_area_struct*) { opened++; },
    .close = [](vm_area_struct*) { closed++; },
    .split = [](vm_area_struct*, unsigned long) { return split_result; },
};

TEST_F(RegionTest, split_keeps_offsets_and_gaps)
{
    // With 0 the new record takes the upper part; with 1 it takes the lower one and v becomes the
    // upper. The resulting list of regions must be the same both ways.
    for (int new_below : {0, 1}) {
        SCOPED_TRACE(new_below);
        TearDown();
        SetUp();
        build({{A, A + 2 * PG, RW}, {A + 4 * PG, A + 10 * PG, RW, fp(0), 100}, {A + 12 * PG, A + 13 * PG, RO}});
        vm_area_struct* v = nth(1);
        opened = closed = 0;
        split_result = 0;
        v->vm_ops = &counting_ops;
        ASSERT_EQ(split_vma(&mm, v, A + 7 * PG, new_below), 0);
        validate();
        // The region starts at page 4 with file offset 100. Splitting at page 7 leaves three pages
        // below, so the upper half starts at offset 103. The two outer regions must not change.
        EXPECT_EQ(regions(), (std::vector<shape>{{A, A + 2 * PG, RW, A >> 12},
                                                 {A + 4 * PG, A + 7 * PG, RW, 100},
                                                 {A + 7 * PG, A + 10 * PG, RW, 103},
                                                 {A + 12 * PG, A + 13 * PG, RO, (A >> 12) + 12}}));
        // The record that was there keeps its side; the copy is opened once.
        EXPECT_EQ(v == nth(1), bool(new_below == 0));
        EXPECT_EQ(opened, 1);
        EXPECT_EQ(closed, 0);
        // Both halves lose the hooks before the teardown, so that it runs without them.
        nth(1)->vm_ops = nth(2)->vm_ops = nullptr;
    }
}

TEST_F(RegionTest, split_refusals_leave_the_region_as_it_was)
{
    build({{A, A + 4 * PG, RW}});
    vm_area_struct* v = nth(0);
    const std::vector<shape> before = regions();

    EXPECT_EQ(split_vma(&mm, v, A, 0), -EINVAL);           // empty lower half
    EXPECT_EQ(split_vma(&mm, v, A + 4 * PG, 1), -EINVAL);  // empty upper half
    EXPECT_EQ(split_vma(&mm, v, A + PG + 1, 0), -EINVAL);  // not page aligned

    // With the limit at the present count of one region, the additional record of a split is
    // already too many. The limit is global and has to be restored for other tests.
    int saved = sysctl_max_map_count;
    sysctl_max_map_count = mm.map_count;
    EXPECT_EQ(split_vma(&mm, v, A + PG, 0), -ENOMEM);
    sysctl_max_map_count = saved;

    // Zero makes the next allocation fail and -1 turns the failure off again, so the refusal below
    // comes from the missing record.
    host::alloc_fail_after = 0;
    EXPECT_EQ(split_vma(&mm, v, A + PG, 0), -ENOMEM);
    host::alloc_fail_after = -1;

    v->vm_ops = &counting_ops;
    split_result = -EBUSY;
    EXPECT_EQ(split_vma(&mm, v, A + PG, 0), -EBUSY);
    v->vm_ops = nullptr;
    split_result = 0;

    validate();
    // One comparison covers all six refusals: a failed split must leave no moved edge, changed
    // offset or additional record behind.
    EXPECT_EQ(regions(), before);
}

// The boundary starts at page 2. Moving it to page 3 takes a page from the head of next, whose
// offset rises to p0 + 3; moving it to page 1 gives next a page, and its offset falls to p0 + 1.
// No address is left uncovered or covered twice.
TEST_F(RegionTest, adjust_moves_the_boundary_with_next)
{
    const unsigned long p0 = A >> 12;
    struct {
        const char* name;
        unsigned long end;  // new end of the first region
        std::vector<shape> after;
    } cases[] = {
        {"grows over the head of next", A + 3 * PG, {{A, A + 3 * PG, RW, p0}, {A + 3 * PG, A + 6 * PG, RW, p0 + 3}}},
        {"shrinks, next grows down", A + PG, {{A, A + PG, RW, p0}, {A + PG, A + 6 * PG, RW, p0 + 1}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        build({{A, A + 2 * PG, RW}, {A + 2 * PG, A + 6 * PG, RW}, {A + 10 * PG, A + 11 * PG, RO}});
        // Give next contiguous offsets so that the moved boundary keeps both consistent.
        nth(1)->vm_pgoff = p0 + 2;
        vm_area_struct* v = nth(0);
        // The region that gains pages: the first when its end moves up, otherwise next, which
        // grows down over the pages given up.
        vm_area_struct* expand = c.end > v->vm_end ? v : nth(1);
        ASSERT_EQ(__vma_adjust(v, v->vm_start, c.end, v->vm_pgoff, nullptr, expand), 0);
        validate();
        auto r = regions();
        // The third region is the same in both rows and is left out of the table, so it is dropped
        // before comparing.
        r.pop_back();
        EXPECT_EQ(r, c.after);
    }
}

TEST_F(RegionTest, adjust_of_the_last_region_moves_highest_vm_end)
{
    build({{A, A + 2 * PG, RW}, {A + 4 * PG, A + 6 * PG, RW}});
    vm_area_struct* last = nth(1);
    // The start moves down by one page, from 4 to 3, so the offset has to fall by one too;
    // otherwise each address would refer to a different page than before.
    ASSERT_EQ(vma_adjust(last, A + 3 * PG, A + 9 * PG, last->vm_pgoff - 1, nullptr), 0);
    validate();
    EXPECT_EQ(mm.highest_vm_end, A + 9 * PG);
}

// ---- records ----

TEST_F(RegionTest, records_start_bound_to_their_address_space)
{
    vm_area_struct* v = vma_alloc_for_mm(&mm);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->vm_mm, &mm);
    EXPECT_TRUE(list_empty(&v->anon_vma_chain));
    // A fresh record has an operations table, though one without close, so vma_is_anonymous does
    // not take it for an anonymous region before its owner has set it up.
    ASSERT_NE(v->vm_ops, nullptr);
    EXPECT_FALSE(vma_is_anonymous(v));
    EXPECT_EQ(v->vm_ops->close, nullptr);
    // The OR is zero only if all four fields are.
    EXPECT_EQ(v->vm_start | v->vm_end | v->vm_flags | v->vm_pgoff, 0u);

    list_head link;
    v->vm_start = A;
    v->vm_end = A + PG;
    v->vm_flags = RW;
    // The original gets a chain entry so that a plain copy of the list head would show: the
    // duplicate would then point into the original's list. It must start with an empty list and
    // leave the original's single entry in place.
    list_push_back(&link, &v->anon_vma_chain);
    vm_area_struct* copy = vma_duplicate(v);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->vm_start, A);
    EXPECT_EQ(copy->vm_flags, RW);
    EXPECT_EQ(copy->vm_mm, &mm);
    EXPECT_TRUE(list_empty(&copy->anon_vma_chain));
    EXPECT_TRUE(list_is_singular(&v->anon_vma_chain));
    vma_free_record(copy);
    vma_free_record(v);

    host::alloc_fail_after = 0;
    EXPECT_EQ(vma_alloc_for_mm(&mm), nullptr);
}

// ---- protection ----

TEST_F(RegionTest, page_protection_from_flags)
{
    // Private writable pages start read-only; shared writable ones are writable.
    EXPECT_EQ(vm_get_page_prot(VM_NONE), 0x21u);
    // A private writable mapping gets the same 0x23 as the shared read-only one below. Only shared
    // and writable together add 0x4, and VM_EXEC adds 0x10 in each of these cases.
    EXPECT_EQ(vm_get_page_prot(VM_WRITE), 0x23u);
    EXPECT_EQ(vm_get_page_prot(VM_EXEC), 0x33u);
    EXPECT_EQ(vm_get_page_prot(VM_SHARED | VM_WRITE), 0x27u);
    EXPECT_EQ(vm_get_page_prot(VM_SHARED | VM_WRITE | VM_EXEC | VM_READ), 0x37u);
    // VM_MAYWRITE and VM_LOCKED have no influence on the entry: a right that may be granted later
    // must not make the page writable now.
    EXPECT_EQ(vm_get_page_prot(VM_SHARED | VM_READ | VM_MAYWRITE | VM_LOCKED), 0x23u);

    vm_area_struct v = {};
    v.vm_flags = VM_SHARED | VM_WRITE | VM_READ;
    v.vm_page_prot = 0x21 | 0x200 | 0x80;  // uncached and guarded, from a driver
    vma_set_page_prot(&v);
    // The part derived from the flags is replaced, 0x21 by 0x27, while the driver's 0x200 and 0x80
    // survive. Losing them would change how the device memory is accessed.
    EXPECT_EQ(v.vm_page_prot, 0x27u | 0x280u);

    // An owner that wants to see the first write gets the read-only entry.
    static const vm_operations mkwrite_ops = {.page_mkwrite = [](vm_fault*) { return 0u; }};
    v.vm_ops = &mkwrite_ops;
    v.vm_page_prot = 0;
    EXPECT_TRUE(vma_wants_writenotify(&v, vm_get_page_prot(v.vm_flags)));
    vma_set_page_prot(&v);
    // The value lacks the 0x4 of a shared writable entry, so the first write faults and
    // page_mkwrite gets its call.
    EXPECT_EQ(v.vm_page_prot, 0x23u);
    // A private mapping needs no such downgrade, because its entry is read-only already.
    v.vm_flags &= ~VM_SHARED;
    EXPECT_FALSE(vma_wants_writenotify(&v, vm_get_page_prot(v.vm_flags)));
}

// ---- limits and statistics ----

TEST_F(RegionTest, statistics_count_each_kind_once)
{
    // Growing down decides for the stack. Otherwise private writable pages are data even when
    // executable, and executable pages count as code only without write access. Shared writable
    // and plain read-only pages appear in the total alone.
    struct {
        unsigned long flags;
        unsigned long mm_struct::*counter;  // none: only total_vm
    } cases[] = {
        {VM_READ | VM_EXEC, &mm_struct::exec_vm},
        {VM_READ | VM_WRITE, &mm_struct::data_vm},
        {VM_READ | VM_WRITE | VM_GROWSDOWN, &mm_struct::stack_vm},
        {VM_READ | VM_WRITE | VM_EXEC, &mm_struct::data_vm},
        {VM_READ | VM_WRITE | VM_SHARED, nullptr},
        {VM_READ, nullptr},
    };
    for (auto& c : cases) {
        mm_struct m = {};
        vm_stat_account(&m, c.flags, 5);
        EXPECT_EQ(m.total_vm, 5u);
        // The sum over the three counters also catches pages booked under a second kind, which
        // looking at the expected counter alone would miss.
        unsigned long sum = m.exec_vm + m.data_vm + m.stack_vm;
        EXPECT_EQ(sum, c.counter ? 5u : 0u) << std::hex << c.flags;
        if (c.counter)
            EXPECT_EQ(m.*c.counter, 5u);
        // A negative count takes the same pages back, so the flags must lead to the same counter
        // on removal as on addition.
        vm_stat_account(&m, c.flags, -5);
        EXPECT_EQ(m.total_vm + m.exec_vm + m.data_vm + m.stack_vm, 0u);
    }
}

}  // namespace
}  // namespace varnu::regiontest
