// Boot memory: the region lists against an interval model, growth past the static arrays, the
// free-range search in both directions with its bounds, memory limits, the iterators, the
// hand-over walk, and the trace, dump and debugfs texts.
#include <gtest/gtest.h>

#include <random>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <host_console.h>
#include <host_alloc.h>
#include <varnu/console.h>
#include <varnu/memblock.h>
#include <varnu/mmzone.h>
#include <varnu/printk.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include "../../../kernel/printk/internal.h"
#include "../../../mm/memblock_internal.h"

using namespace varnu;

namespace {

// base, size, flags, nid
using entry = std::tuple<u32, u32, u32, int>;
using entries = std::vector<entry>;
// base, size only
using spans = std::vector<std::pair<u32, u32>>;

// The node id an entry carries until one is assigned, and the one the placeholder of an empty list
// holds. The searches below take NUMA_NO_NODE for "any node" instead, while
// memblock_next_pfn_range takes MAX_NUMNODES for that.
constexpr int NO_NODE = MAX_NUMNODES;

// Copies the entries by value, so a snapshot taken before an edit stays usable after the region
// array has moved. The placeholder is kept: an empty list gives one entry {0, 0, 0, NO_NODE}.
entries list_of(const memblock_list& l)
{
    entries v;
    for (u32 i = 0; i < l.cnt; i++)
        v.emplace_back(l.regions[i].base, l.regions[i].size, l.regions[i].flags, l.regions[i].nid);
    return v;
}

// Drops zero-sized entries, so an empty list compares equal to {} here, unlike in list_of. Node
// and flags are left out, which means two touching spans can appear side by side.
spans spans_of(const memblock_list& l)
{
    spans v;
    for (u32 i = 0; i < l.cnt; i++) {
        if (l.regions[i].size)
            v.emplace_back(l.regions[i].base, l.regions[i].size);
    }
    return v;
}

// The list's own invariants: never empty, sorted, no overlap, touching neighbours differ in
// node or flags, the total matches, and an empty list is exactly the placeholder.
::testing::AssertionResult well_formed(const memblock_list& l)
{
    // A count of 0 is a failure, because an empty list still counts its placeholder as one entry.
    if (l.cnt == 0 || l.cnt > l.max)
        return ::testing::AssertionFailure() << l.name << ": cnt " << l.cnt << " max " << l.max;
    u64 total = 0;
    for (u32 i = 0; i < l.cnt; i++) {
        const memblock_range& r = l.regions[i];
        total += r.size;
        // A size of 0 is accepted just for the placeholder, which must be the sole entry with base
        // and flags 0 and no node.
        if (r.size == 0 && (l.cnt != 1 || r.base || r.flags || r.nid != MAX_NUMNODES))
            return ::testing::AssertionFailure() << l.name << ": empty entry " << i;
        // The sum is taken in 64 bits. In 32 bits, 0xfffff000 + 0x2000 would wrap to 0x1000 and
        // pass the check.
        if (u64(r.base) + r.size > PHYS_ADDR_LIMIT)
            return ::testing::AssertionFailure() << l.name << ": entry " << i << " runs past the top";
        if (i + 1 < l.cnt) {
            const memblock_range& n = l.regions[i + 1];
            // Strictly greater, since touching entries are legal. The next test decides whether
            // two touching entries should have been merged.
            if (u64(r.base) + r.size > n.base)
                return ::testing::AssertionFailure() << l.name << ": entries " << i << " overlap";
            if (u64(r.base) + r.size == n.base && r.nid == n.nid && r.flags == n.flags)
                return ::testing::AssertionFailure() << l.name << ": entries " << i << " not merged";
        }
    }
    if (total != l.total_size)
        return ::testing::AssertionFailure() << l.name << ": total " << l.total_size << " sum " << total;
    return ::testing::AssertionSuccess();
}

// Receives the console text for as long as capture is engaged. Tests search it directly or through
// has_line, and clear it between steps to see what a single call printed.
std::string out;
std::optional<host::console_capture> capture;

// Anchors the end of a line but not its start: text before the match is ignored, while a longer
// number such as 0x20 does not match a search for 0x2.
bool has_line(const std::string& line) { return out.find(line + "\n") != std::string::npos; }

// The lists, the slab switch and the captured text are globals, so each test starts from the
// restored boot state with the slab down and console output collected in out.
struct memblock_test : ::testing::Test {
    void SetUp() override
    {
        host::slab_available = false;
        memblock_boot_state_restore();
        capture.emplace(&out, 7, host::capture_log::fresh);
        // The string outlives a test, and leftover text would break the checks that expect no
        // output.
        out.clear();
    }
    void TearDown() override
    {
        // Restoring also frees a region array that came from the slab, which keeps
        // host::alloc_live balanced for later tests.
        memblock_boot_state_restore();
        host::slab_available = true;
        capture.reset();
    }

    // A failed ASSERT in a helper returns from the helper alone. The test is marked failed but
    // goes on with its next statement.
    static void add(u32 base, u32 size) { ASSERT_EQ(memblock_add(base, size), 0); }
    static void reserve(u32 base, u32 size) { ASSERT_EQ(memblock_reserve(base, size), 0); }
};

// ---- the lists against a model ----

// Memory and reservations over 256 pages, one model cell per page: present, node, flags.
struct cell {
    // Node and flags have meaning only while mem is set, and removal resets them. res is
    // independent of mem, because a range can be reserved without being listed as memory.
    bool mem = false;
    int nid = NO_NODE;
    u32 flags = 0;
    bool res = false;
};

// The modelled window runs from 0x100000 up to, but not including, 0x200000: 256 pages of 0x1000
// bytes.
constexpr u32 MODEL_BASE = 0x100000;
constexpr u32 MODEL_PAGES = 256;

// Builds what list_of should return: each run of present cells with the same node and flags
// becomes one entry. If pages 0 to 2 are present and page 1 alone is hotplug, the result is three
// entries.
entries model_memory(const std::vector<cell>& m)
{
    entries v;
    for (u32 i = 0; i < MODEL_PAGES;) {
        if (!m[i].mem) {
            i++;
            continue;
        }
        u32 j = i;
        while (j < MODEL_PAGES && m[j].mem && m[j].nid == m[i].nid && m[j].flags == m[i].flags)
            j++;
        v.emplace_back(MODEL_BASE + i * 0x1000, (j - i) * 0x1000, m[i].flags, m[i].nid);
        i = j;
    }
    // list_of keeps the placeholder of an empty list, so the model has to produce it too.
    if (v.empty())
        v.emplace_back(0, 0, 0, NO_NODE);
    return v;
}

// The counterpart of spans_of: runs are joined on the reserved bit alone, and no reservations give
// an empty vector with no placeholder.
spans model_reserved(const std::vector<cell>& m)
{
    spans v;
    for (u32 i = 0; i < MODEL_PAGES;) {
        if (!m[i].res) {
            i++;
            continue;
        }
        u32 j = i;
        while (j < MODEL_PAGES && m[j].res)
            j++;
        v.emplace_back(MODEL_BASE + i * 0x1000, (j - i) * 0x1000);
        i = j;
    }
    return v;
}

// Random edits of both lists, checked against the model after every step. The model grants
// the warnings the lists give when an addition meets a neighbour of another node or flags;
// the growth of the arrays is taken from the slab so that the reserved list stays the model's.
TEST_F(memblock_test, random_edits_match_the_model)
{
    host::slab_available = true;
    memblock_resize_enable();
    // The seed is fixed, so a failure at some step can be reproduced by running the test again.
    std::mt19937 rng(1234);
    for (int round = 0; round < 4; round++) {
        memblock_boot_state_restore();
        // The restore above also turns resizing off, so each round has to enable it again before
        // the lists can outgrow their static arrays.
        memblock_resize_enable();
        std::vector<cell> m(MODEL_PAGES);
        for (int step = 0; step < 1500; step++) {
            u32 first = rng() % MODEL_PAGES;
            // The first two rounds edit 1 to 4 pages at a time, which fragments the lists. The
            // last two use up to 40 pages, so one edit often crosses several entries.
            u32 pages = 1 + rng() % (round < 2 ? 4 : 40);
            // Keeps the edit inside the model. With first = 250, a draw of 40 pages is cut to 6.
            pages = std::min(pages, MODEL_PAGES - first);
            u32 base = MODEL_BASE + first * 0x1000, size = pages * 0x1000;
            int op = int(rng() % 6);
            int nid = int(rng() % 2);
            for (u32 i = first; i < first + pages; i++) {
                cell& c = m[i];
                switch (op) {
                case 0:
                    // Adding over present memory fills only the gaps: a page already there keeps
                    // its node and flags. A new page starts without either, and its reservation is
                    // untouched.
                    if (!c.mem)
                        c = {true, NO_NODE, 0, c.res};
                    break;
                case 1: c.res = true; break;
                // Node and flags go with the memory, so a page that is removed and added again
                // comes back plain.
                case 2: c.mem = false, c.nid = NO_NODE, c.flags = 0; break;
                case 3: c.res = false; break;
                case 4:
                    // Flag and node changes reach existing memory only. Pages of the range that
                    // are absent stay absent, and the call still returns 0.
                    if (c.mem)
                        c.flags |= MEMBLOCK_FLAG_HOTPLUG;
                    break;
                case 5:
                    if (c.mem)
                        c.nid = nid;
                    break;
                }
            }
            int rc = 0;
            switch (op) {
            case 0: rc = memblock_add(base, size); break;
            case 1: rc = memblock_reserve(base, size); break;
            case 2: rc = memblock_remove(base, size); break;
            case 3: rc = memblock_free(base, size); break;
            case 4: rc = memblock_set_hotplug(base, size); break;
            case 5: rc = memblock_assign_node(base, size, &memblock.memory, nid); break;
            }
            ASSERT_EQ(rc, 0) << "step " << step;
            // Structure is checked before content, so that a broken invariant is reported by name.
            // ASSERT ends the test at the first mismatch, as the steps after it would compare
            // states that have already diverged.
            ASSERT_TRUE(well_formed(memblock.memory)) << "step " << step << " op " << op;
            ASSERT_TRUE(well_formed(memblock.reserved)) << "step " << step << " op " << op;
            ASSERT_EQ(list_of(memblock.memory), model_memory(m)) << "step " << step << " op " << op;
            ASSERT_EQ(spans_of(memblock.reserved), model_reserved(m)) << "step " << step << " op " << op;
        }
    }
}

// One row of the table: the list before, a single edit, and the spans expected after it. An empty
// after stands for the bare placeholder. The name becomes part of the test name, so it may hold
// only letters, digits and underscores.
struct edit_case {
    const char* name;
    spans before;  // memory entries added first
    char op;       // 'a' add, 'r' remove
    u32 base, size;
    spans after;
};

class memblock_edits : public memblock_test, public ::testing::WithParamInterface<edit_case> {};

// Adds the starting entries in order, applies the one edit and compares spans. well_formed then
// also checks the total and the merging, which the span comparison does not cover.
TEST_P(memblock_edits, give_the_merged_list)
{
    const edit_case& c = GetParam();
    for (auto [b, s] : c.before)
        add(b, s);
    int rc = c.op == 'a' ? memblock_add(c.base, c.size) : memblock_remove(c.base, c.size);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(spans_of(memblock.memory), c.after);
    EXPECT_TRUE(well_formed(memblock.memory));
}

// The bridging row adds 0x1800 to 0x4800 across two entries. Only the gap 0x2000 to 0x4000 is new,
// and everything merges into 0x1000 to 0x5000. The row clipped at the top ends at 0xffffffff, so
// its size is 0xfff and not 0x1000. Removing 0x1800 to 0x5800 across three entries leaves half a
// page at each end.
INSTANTIATE_TEST_SUITE_P(
    cases, memblock_edits,
    ::testing::Values(
        edit_case{"overlap_below_inserts_only_the_gap", {{0x2000, 0x2000}}, 'a', 0x1000, 0x2000, {{0x1000, 0x3000}}},
        edit_case{"bridging_two_entries", {{0x1000, 0x1000}, {0x4000, 0x1000}}, 'a', 0x1800, 0x3000,
                  {{0x1000, 0x4000}}},
        edit_case{"inside_an_entry_changes_nothing", {{0x1000, 0x4000}}, 'a', 0x2000, 0x1000, {{0x1000, 0x4000}}},
        edit_case{"size_zero_changes_nothing", {{0x1000, 0x1000}}, 'a', 0x8000, 0, {{0x1000, 0x1000}}},
        edit_case{"clipped_at_the_top", {}, 'a', 0xfffff000, 0x2000, {{0xfffff000, 0xfff}}},
        edit_case{"removing_the_middle_splits", {{0x1000, 0x4000}}, 'r', 0x2000, 0x1000,
                  {{0x1000, 0x1000}, {0x3000, 0x2000}}},
        edit_case{"removing_across_entries", {{0x1000, 0x1000}, {0x3000, 0x1000}, {0x5000, 0x1000}}, 'r', 0x1800,
                  0x4000, {{0x1000, 0x800}, {0x5800, 0x800}}},
        edit_case{"removing_the_only_entry_leaves_the_placeholder", {{0x1000, 0x1000}}, 'r', 0, 0x10000, {}},
        edit_case{"removing_to_the_top", {{0x1000, 0x1000}, {0xfff00000, 0x1000}}, 'r', 0x1800, PHYS_ADDR_LIMIT,
                  {{0x1000, 0x800}}}),
    [](const auto& info) { return std::string(info.param.name); });

// An emptied list still has a count of 1. The next addition must overwrite that placeholder, or a
// zero-sized entry would stay in front of the real one.
TEST_F(memblock_test, placeholder_is_reused_after_the_list_empties)
{
    add(0x1000, 0x1000);
    ASSERT_EQ(memblock_remove(0x1000, 0x1000), 0);
    EXPECT_EQ(list_of(memblock.memory), (entries{{0, 0, 0, NO_NODE}}));
    add(0x5000, 0x1000);
    EXPECT_EQ(list_of(memblock.memory), (entries{{0x5000, 0x1000, 0, NO_NODE}}));
}

// Each change splits the entry at the borders of its range: the node assignment at 0x18000, the
// flag at 0x1c000. The three pieces touch but differ in node or flags, so they must not be joined.
TEST_F(memblock_test, touching_entries_of_other_node_or_flags_stay_apart)
{
    add(0x10000, 0x10000);
    ASSERT_EQ(memblock_assign_node(0x10000, 0x8000, &memblock.memory, 0), 0);
    ASSERT_EQ(memblock_set_hotplug(0x18000, 0x4000), 0);
    EXPECT_EQ(list_of(memblock.memory), (entries{{0x10000, 0x8000, 0, 0},
                                                {0x18000, 0x4000, MEMBLOCK_FLAG_HOTPLUG, NO_NODE},
                                                {0x1c000, 0x4000, 0, NO_NODE}}));
    // Clearing the flag again lets the two upper entries merge.
    ASSERT_EQ(memblock_change_flag(0x18000, 0x4000, false, MEMBLOCK_FLAG_HOTPLUG), 0);
    // The lower half stays separate even though its flags now match, because it belongs to node 0.
    EXPECT_EQ(list_of(memblock.memory), (entries{{0x10000, 0x8000, 0, 0}, {0x18000, 0x8000, 0, NO_NODE}}));
}

// ---- growth past the static arrays ----

// Adds n disjoint one-page entries at 0x100000 + 2 pages * i.
int add_disjoint(memblock_list* list, int n, u32 from = 0x100000)
{
    // The unused page between entries keeps them from merging, so each call takes one more slot.
    // 128 entries from 0x100000 end at 0x1ff000, which is why a second batch can start at
    // 0x200000.
    for (int i = 0; i < n; i++) {
        int rc = memblock_insert_range(list, from + u32(i) * 0x2000, 0x1000, MAX_NUMNODES, 0);
        if (rc)
            return rc;
    }
    return 0;
}

TEST_F(memblock_test, the_129th_entry_fails_before_resize_is_enabled)
{
    // Fills the static array exactly. The address added next touches no entry, so merging cannot
    // spare it a slot.
    ASSERT_EQ(add_disjoint(&memblock.memory, 128), 0);
    entries before = list_of(memblock.memory);
    // -12 is -ENOMEM.
    EXPECT_EQ(memblock_add(0x4000000, 0x1000), -12);
    // A split needs room for two more entries as well.
    EXPECT_EQ(memblock_remove(0x100000, 0x800), -12);
    // A refused call must leave no half-done split or insertion behind.
    EXPECT_EQ(list_of(memblock.memory), before);
    EXPECT_EQ(memblock.memory.max, 128u);
    EXPECT_EQ(out, "");  // refused without a message
}

TEST_F(memblock_test, memory_array_grows_into_boot_memory_and_is_reserved)
{
    add(0x8000000, 0x1000000);  // free RAM for the arrays
    memblock_resize_enable();
    // With the RAM entry these make 129, one more than the static array holds, so the array
    // already grows on the last of them. The addition below is the 130th entry and finds room in
    // the grown array.
    ASSERT_EQ(add_disjoint(&memblock.memory, 128), 0);
    entries before = list_of(memblock.memory);

    ASSERT_EQ(memblock_add(0x4000000, 0x1000), 0);
    EXPECT_EQ(memblock.memory.max, 256u);
    EXPECT_EQ(memblock.memory.cnt, 130u);
    // Records where the array came from: one carved out of boot memory must be given back through
    // the reserved list and not to the slab.
    EXPECT_FALSE(memblock_memory_in_slab);
    // The new array is at the top of the free RAM, in one page, and reserved.
    phys_addr_t first_array = memblock_virt_to_phys(memblock.memory.regions);
    EXPECT_EQ(first_array, 0x8fff000u);
    EXPECT_EQ(spans_of(memblock.reserved), (spans{{0x8fff000, 0x1000}}));
    // The 128 small entries lie below 0x4000000 and the RAM entry above it, so the new entry
    // belongs at index 128.
    before.insert(before.begin() + 128, entry{0x4000000, 0x1000, 0, NO_NODE});
    EXPECT_EQ(list_of(memblock.memory), before);

    // The next doubling frees the first grown array and reserves its successor.
    ASSERT_EQ(add_disjoint(&memblock.memory, 127, 0x200000), 0);
    // 130 entries and 127 more make 257, one over 256, so the array doubles once again.
    EXPECT_EQ(memblock.memory.max, 512u);
    // The old array at 0x8fff000 is still reserved while the new one is placed, so the two pages
    // land right below it, at 0x8ffd000. Only afterwards is the old page freed.
    EXPECT_EQ(spans_of(memblock.reserved), (spans{{0x8ffd000, 0x2000}}));
    EXPECT_TRUE(well_formed(memblock.memory));
}

TEST_F(memblock_test, reserved_array_never_lands_on_the_range_being_reserved)
{
    add(0x100000, 0x1000000);
    memblock_resize_enable();
    ASSERT_EQ(add_disjoint(&memblock.reserved, 128), 0);
    // The top of memory is the highest free range: the array must go below it.
    ASSERT_EQ(memblock_reserve(0x10fe000, 0x2000), 0);
    // Growth happens in the middle of the reservation, when the requested range is not yet in the
    // list and would look free to a plain search. Placing the array there would hand the same
    // memory out twice.
    EXPECT_EQ(memblock.reserved.max, 256u);
    phys_addr_t array = memblock_virt_to_phys(memblock.reserved.regions);
    // The range starts at 0x10fe000, and the one-page array goes directly below it.
    EXPECT_EQ(array, 0x10fd000u);
    EXPECT_TRUE(well_formed(memblock.reserved));
    entries res = list_of(memblock.reserved);
    EXPECT_EQ(res.back(), (entry{0x10fd000, 0x3000, 0, NO_NODE}));  // the array and the range, merged
}

TEST_F(memblock_test, arrays_come_from_the_slab_once_it_is_up)
{
    memblock_resize_enable();
    host::slab_available = true;
    long live = host::alloc_live;
    ASSERT_EQ(add_disjoint(&memblock.memory, 129), 0);
    EXPECT_TRUE(memblock_memory_in_slab);
    // The static array was not a slab object, so the first growth adds one allocation and frees
    // none.
    EXPECT_EQ(host::alloc_live, live + 1);
    EXPECT_EQ(spans_of(memblock.reserved), spans{});  // slab arrays are not boot memory
    // 129 entries and 128 more exceed 256, which forces a second growth. The first batch ends at
    // 0x201000, so the one starting at 0x300000 merges with nothing.
    ASSERT_EQ(add_disjoint(&memblock.memory, 128, 0x300000), 0);
    EXPECT_EQ(memblock.memory.max, 512u);
    EXPECT_EQ(host::alloc_live, live + 1);  // the old slab array was freed
    // The list goes back to its static array, and the slab array must be freed on the way.
    memblock_boot_state_restore();
    EXPECT_EQ(host::alloc_live, live);
}

TEST_F(memblock_test, failed_doubling_reports_and_leaves_the_list)
{
    memblock_resize_enable();
    ASSERT_EQ(add_disjoint(&memblock.memory, 128), 0);  // all of memory lies in the lists' pages
    // The reservation covers all listed memory and the slab is down, so there is nowhere to put a
    // larger array.
    ASSERT_EQ(memblock_reserve(0, 0x10000000), 0);
    entries before = list_of(memblock.memory);
    // Same error as before resizing is enabled, but this time growth was tried and failed, so a
    // message is printed.
    EXPECT_EQ(memblock_add(0x4000000, 0x1000), -12);
    EXPECT_TRUE(has_line("memblock: Failed to double memory array from 128 to 256 entries !"));
    EXPECT_EQ(list_of(memblock.memory), before);
}

// ---- searching and allocating ----

struct search_case {
    // One search over memory minus reserved. The row lists size and align before start and end,
    // whereas memblock_search_range takes start and end first.
    const char* name;
    spans memory, reserved;
    bool bottom_up;
    // Used as the upper bound when end is 0 or 1. Two rows rely on this: a limit of 0x4000000 with
    // end 0 gives 0x3fff000, and 0x800000 with end 1 gives 0x7ff000.
    u32 limit;  // current limit
    u32 size, align, start, end;
    // 0 means no fit. It cannot be confused with a result, because the first page is not handed
    // out.
    u32 want;
};

class memblock_search : public memblock_test, public ::testing::WithParamInterface<search_case> {};

TEST_P(memblock_search, finds_the_expected_base)
{
    const search_case& c = GetParam();
    for (auto [b, s] : c.memory)
        add(b, s);
    for (auto [b, s] : c.reserved)
        reserve(b, s);
    memblock.bottom_up = c.bottom_up;
    memblock_set_alloc_limit(c.limit);
    EXPECT_EQ(memblock_search_range(c.start, c.end, c.size, c.align), c.want);
}

constexpr u32 ANY = MEMBLOCK_ALLOC_ANYWHERE;

// Top down, the candidate is the end minus the size, rounded down: 0xf0000 - 0x3000 = 0xed000,
// aligned to 0x4000 gives 0xec000. Bottom up, the start is rounded up: 0x5100 becomes 0x8000. In
// the row for the too small gap, the page from 0x1f000 cannot hold 0x2000 bytes, so the search
// moves below 0x1e000 and returns 0x1c000.
INSTANTIATE_TEST_SUITE_P(
    cases, memblock_search,
    ::testing::Values(
        search_case{"top_down_highest_aligned_fit", {{0, 0x100000}}, {{0xf0000, 0x10000}}, false, ANY, 0x3000,
                    0x4000, 0, ANY, 0xec000},
        search_case{"bottom_up_lowest_aligned_fit", {{0, 0x100000}}, {{0, 0x5100}}, true, ANY, 0x3000, 0x4000, 0,
                    ANY, 0x8000},
        search_case{"bottom_up_skips_a_small_gap", {{0x10000, 0x10000}}, {{0x11000, 0x1000}}, true, ANY, 0x2000,
                    0x1000, 0, ANY, 0x12000},
        search_case{"never_below_the_first_page", {{0, 0x3000}}, {}, true, ANY, 0x800, 0x10, 0, ANY, 0x1000},
        search_case{"first_page_only_is_no_fit", {{0, 0x1000}}, {}, false, ANY, 0x800, 0x10, 0, ANY, 0},
        search_case{"current_limit_caps_top_down", {{0, 0x10000000}}, {}, false, 0x4000000, 0x1000, 0x1000, 0, 0,
                    0x3fff000},
        search_case{"end_below_the_limit", {{0, 0x10000000}}, {}, false, ANY, 0x1000, 0x1000, 0, 0x2000000,
                    0x1fff000},
        search_case{"end_of_one_means_the_limit", {{0, 0x10000000}}, {}, false, 0x800000, 0x1000, 0x1000, 0, 1,
                    0x7ff000},
        search_case{"start_bounds_bottom_up", {{0, 0x10000000}}, {}, true, ANY, 0x1000, 0x1000, 0x123456, ANY,
                    0x124000},
        search_case{"gap_too_small_is_skipped", {{0x10000, 0x10000}}, {{0x10000, 0x4000}, {0x1e000, 0x1000}}, false,
                    ANY, 0x2000, 0x1000, 0, ANY, 0x1c000},
        search_case{"alignment_pushes_past_a_gap", {{0x11000, 0xf000}}, {{0x13000, 0x1000}}, true, ANY, 0x1000,
                    0x4000, 0, ANY, 0x14000},
        search_case{"nothing_fits", {{0x10000, 0x4000}}, {{0x11000, 0x1000}}, false, ANY, 0x3000, 0x1000, 0, ANY, 0},
        // Rounding up past the top of the 32-bit space is no fit, not a wrap to address 0.
        search_case{"alignment_beyond_the_top", {{0xfff01000, 0xfe000}}, {}, true, ANY, 0x1000, 0x100000, 0, ANY,
                    0},
        search_case{"start_above_end_finds_nothing", {{0, 0x10000000}}, {}, false, ANY, 0x1000, 0x1000, 0x8000000,
                    0x4000000, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The memory ends up in three parts of 0x100000 bytes each: node 0 from 0x100000, no node from
// 0x200000, and no-map from 0x300000. Each search below should return the last page of the highest
// part it may use.
TEST_F(memblock_test, search_skips_nomap_and_other_nodes)
{
    add(0x100000, 0x300000);
    ASSERT_EQ(memblock_change_flag(0x300000, 0x100000, true, MEMBLOCK_FLAG_NOMAP), 0);
    ASSERT_EQ(memblock_assign_node(0x100000, 0x100000, &memblock.memory, 0), 0);
    EXPECT_EQ(memblock_search_range(0, ANY, 0x1000, 0x1000), 0x2ff000u);  // not in the no-map part
    EXPECT_EQ(memblock_search_range_node(0x1000, 0x1000, 0, ANY, 0, 0), 0x1ff000u);
    // Passing the no-map flag lifts the skip, so the topmost part becomes eligible.
    EXPECT_EQ(memblock_search_range_node(0x1000, 0x1000, 0, ANY, NUMA_NO_NODE, MEMBLOCK_FLAG_NOMAP), 0x3ff000u);
    // The mirror flag is a requirement. No entry carries it, so the result is 0 although plain
    // memory is free.
    EXPECT_EQ(memblock_search_range_node(0x1000, 0x1000, 0, ANY, NUMA_NO_NODE, MEMBLOCK_FLAG_MIRROR), 0u);
}

TEST_F(memblock_test, allocations_reserve_zero_and_retry)
{
    add(0x100000, 0x100000);
    auto* p = static_cast<unsigned char*>(memblock_phys_to_virt(0x1ff000));
    // Fills the page that the next allocation will get, so that the zeroing shows. The raw variant
    // is checked the same way and must leave the pattern in place.
    memset(p, 0xa5, 0x1000);
    void* z = memblock_alloc_try_nid(0x1000, 0x1000, 0, ANY, NUMA_NO_NODE);
    ASSERT_EQ(z, p);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[0xfff], 0);
    memset(memblock_phys_to_virt(0x1fe000), 0xa5, 0x1000);
    auto* raw = static_cast<unsigned char*>(memblock_alloc_try_nid_raw(0x1000, 0x1000, 0, ANY, NUMA_NO_NODE));
    ASSERT_EQ(raw, memblock_phys_to_virt(0x1fe000));
    EXPECT_EQ(raw[0], 0xa5);
    EXPECT_EQ(spans_of(memblock.reserved), (spans{{0x1fe000, 0x2000}}));

    // Nothing at or above min_addr: the allocation retries from 0.
    EXPECT_EQ(memblock_alloc_try_nid(0x1000, 0x1000, 0x1fe000, ANY, NUMA_NO_NODE), memblock_phys_to_virt(0x1fd000));
    // The current limit caps max_addr, and the node search's end; an explicit physical range
    // is taken as it is.
    memblock_set_alloc_limit(0x180000);
    // The limit wins over ANY, so the page comes from below 0x180000 although higher memory is
    // free.
    EXPECT_EQ(memblock_alloc_try_nid(0x1000, 0x1000, 0, ANY, NUMA_NO_NODE), memblock_phys_to_virt(0x17f000));
    EXPECT_EQ(memblock_phys_alloc_node(0x1000, 0x1000, 0), 0x17e000u);  // no node-0 memory: any node
    // This call ignores the limit of 0x180000 and takes the highest free page, right below the
    // three already reserved at the top.
    EXPECT_EQ(memblock_phys_alloc_in_range(0x1000, 0x1000, 0, ANY), 0x1fc000u);
    // The request is as large as all of memory, part of which is reserved, so even the retry
    // cannot succeed.
    EXPECT_EQ(memblock_alloc_try_nid(0x100000, 0x1000, 0, ANY, NUMA_NO_NODE), nullptr);
    // Six pages were handed out: two below the limit and four at the top, each group merged into
    // one span. The failed request left no trace.
    EXPECT_EQ(spans_of(memblock.reserved), (spans{{0x17e000, 0x2000}, {0x1fc000, 0x4000}}));
    EXPECT_EQ(out, "");  // failures print nothing of their own
}

TEST_F(memblock_test, odd_requests_warn_and_still_succeed)
{
    add(0x100000, 0x100000);
    // Alignment 0: a stack dump, then cache-line alignment.
    EXPECT_EQ(memblock_phys_alloc_in_range(0x10, 0, 0, ANY), 0x1fffe0u);
    // This text comes from the stack dump. For the address, 0x200000 - 0x10 = 0x1ffff0, and
    // rounding down to a 32-byte line gives 0x1fffe0.
    EXPECT_NE(out.find("CPU: 0 PID:"), std::string::npos);
    out.clear();
    // MAX_NUMNODES for a node: warned about once.
    EXPECT_EQ(memblock_alloc_in_range(0x20, 0x20, 0, ANY, MAX_NUMNODES), 0x1fffc0u);
    EXPECT_NE(out.find("Usage of MAX_NUMNODES is deprecated. Use NUMA_NO_NODE instead"), std::string::npos);
    out.clear();
    // The request is served as before, 0x20 bytes lower. Only the warning is missing the second
    // time.
    EXPECT_EQ(memblock_alloc_in_range(0x20, 0x20, 0, ANY, MAX_NUMNODES), 0x1fffa0u);
    EXPECT_EQ(out, "");
}

TEST_F(memblock_test, boot_allocation_after_the_slab_is_up_gives_zeroed_slab_memory)
{
    add(0x100000, 0x100000);
    host::slab_available = true;
    long live = host::alloc_live;
    // Even the raw variant returns zeroed memory here, because the request is passed on to the
    // slab. The loop below checks each byte.
    auto* p = static_cast<unsigned char*>(memblock_alloc_try_nid_raw(64, 8, 0, ANY, NUMA_NO_NODE));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(host::alloc_live, live + 1);
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(p[i], 0);
    EXPECT_EQ(spans_of(memblock.reserved), spans{});
    EXPECT_NE(out.find("WARNING:"), std::string::npos);
    out.clear();
    void* q = memblock_alloc_try_nid(64, 8, 0, ANY, NUMA_NO_NODE);
    EXPECT_EQ(out.find("WARNING:"), std::string::npos);  // once
    // These blocks belong to the slab and have no entry in the reserved list, so kfree is the way
    // to return them.
    kfree(p);
    kfree(q);
}

// ---- memory limits ----

TEST_F(memblock_test, memory_limit_keeps_the_first_bytes_of_ram)
{
    add(0, 0x1000000);
    add(0x4000000, 0x1000000);
    reserve(0x4c00000, 0x800000);  // straddles the cut
    reserve(0x100000, 0x1000);
    // The limit counts bytes of RAM and not addresses. The first entry supplies 0x1000000 and the
    // second the remaining 0x800000, so the cut falls at address 0x4800000.
    memblock_apply_mem_limit(0x1800000);
    EXPECT_EQ(spans_of(memblock.memory), (spans{{0, 0x1000000}, {0x4000000, 0x800000}}));
    // Reservations above the cut are dropped along with the memory, including the part that ran
    // past the end of RAM.
    EXPECT_EQ(spans_of(memblock.reserved), (spans{{0x100000, 0x1000}}));
    // A second limit works on what the first one left. It is used up inside the first entry, so
    // the second entry disappears completely.
    memblock_apply_mem_limit(0x400000);
    EXPECT_EQ(spans_of(memblock.memory), (spans{{0, 0x400000}}));
    // A limit as large as memory, or 0, cuts nothing.
    memblock_apply_mem_limit(0x400000);
    memblock_apply_mem_limit(0x10000000);
    memblock_apply_mem_limit(0);
    EXPECT_EQ(spans_of(memblock.memory), (spans{{0, 0x400000}}));
}

TEST_F(memblock_test, clamping_keeps_the_range_and_nomap_entries)
{
    add(0, 0x1000000);
    add(0x2000000, 0x100000);
    add(0x3000000, 0x100000);
    ASSERT_EQ(memblock_change_flag(0x3000000, 0x100000, true, MEMBLOCK_FLAG_NOMAP), 0);
    reserve(0x10000, 0x1000);
    reserve(0x800000, 0x1000);
    reserve(0x2080000, 0x100000);
    // The second argument is a size: the range kept ends at 0x400000 + 0x1c00000 = 0x2000000. The
    // entry starting exactly there is outside and goes.
    memblock_clamp_to_range(0x400000, 0x1c00000);
    // The no-map entry survives although it lies beyond the range, while ordinary memory outside
    // is removed.
    EXPECT_EQ(list_of(memblock.memory), (entries{{0x400000, 0xc00000, 0, NO_NODE},
                                                {0x3000000, 0x100000, MEMBLOCK_FLAG_NOMAP, NO_NODE}}));
    EXPECT_EQ(spans_of(memblock.reserved), (spans{{0x800000, 0x1000}}));
}

TEST_F(memblock_test, trimming_caps_memory_at_the_limit_address)
{
    add(0x1000000, 0x1000000);
    add(0x4000000, 0x1000000);
    // The value is an amount of RAM, as with the memory limit. 0x1000000 bytes come from the first
    // entry and 0x800000 from the second, which puts the cut at 0x4800000. Taken as an address, it
    // would have cut into the first entry.
    memblock_trim_to_limit(0x1800000);
    EXPECT_EQ(spans_of(memblock.memory), (spans{{0x1000000, 0x1000000}, {0x4000000, 0x800000}}));
    memblock_trim_to_limit(0x20000000);  // beyond memory: nothing
    EXPECT_EQ(spans_of(memblock.memory), (spans{{0x1000000, 0x1000000}, {0x4000000, 0x800000}}));
}

// ---- queries and iterators ----

TEST_F(memblock_test, queries_over_several_entries)
{
    add(0x1800, 0x3000);  // whole frames 2 and 3
    add(0x10000, 0x10000);
    ASSERT_EQ(memblock_assign_node(0x10000, 0x10000, &memblock.memory, 0), 0);
    // The total counts bytes, partial pages included: 0x3000 + 0x10000.
    EXPECT_EQ(memblock_total_memory(), 0x13000u);
    EXPECT_EQ(memblock_ram_end(), 0x20000u);
    EXPECT_TRUE(memblock_covers_memory(0x1800));
    EXPECT_TRUE(memblock_covers_memory(0x1ffff));
    EXPECT_FALSE(memblock_covers_memory(0x17ff));
    // Ends are exclusive: 0x4800 is the first byte after the entry, just as 0x20000 is for the
    // second one.
    EXPECT_FALSE(memblock_covers_memory(0x4800));
    EXPECT_FALSE(memblock_covers_memory(0x20000));

    unsigned long s = 0, e = 0;
    // The return value is the node, and the frame range comes back through the pointers with an
    // exclusive end.
    EXPECT_EQ(memblock_pfn_range_lookup(0x15, &s, &e), 0);
    EXPECT_EQ(std::make_pair(s, e), std::make_pair(0x10ul, 0x20ul));
    EXPECT_EQ(memblock_pfn_range_lookup(0x2, &s, &e), NO_NODE);
    // Both ends are rounded down here, 0x1800 to frame 1 and 0x4800 to frame 4, so the partly
    // covered frame 1 counts as inside.
    EXPECT_EQ(std::make_pair(s, e), std::make_pair(0x1ul, 0x4ul));
    EXPECT_EQ(memblock_pfn_range_lookup(0x8, &s, &e), -1);

    // The argument is a frame number, and only whole frames count: frames 2 and 3 give 0x2000, and
    // frames 0x10 to 0x17 give 0x8000.
    EXPECT_EQ(memblock_size_below(0x18), u64(0x2000 + 0x8000));
    EXPECT_EQ(memblock_size_below(0x100), u64(0x2000 + 0x10000));
    EXPECT_EQ(memblock_size_below(0x3), u64(0x1000));
}

TEST_F(memblock_test, free_ranges_both_ways_and_reserved_entries)
{
    add(0x10000, 0x10000);
    add(0x40000, 0x10000);
    reserve(0x8000, 0x9000);    // the start of the first entry
    reserve(0x14000, 0x1000);   // inside it
    reserve(0x1f000, 0x22000);  // its end and the start of the second
    spans up, down;
    // The cursor holds the position between calls. It starts at 0 in both directions, and all ones
    // means the walk is over, in which case s and e must not be used.
    u64 cur = 0;
    phys_addr_t s, e;
    int nid;
    for (memblock_free_range_next(&cur, NUMA_NO_NODE, 0, &s, &e, &nid); cur != ~0ull;
         memblock_free_range_next(&cur, NUMA_NO_NODE, 0, &s, &e, &nid))
        up.emplace_back(s, e - s);
    cur = 0;
    for (memblock_free_range_prev(&cur, NUMA_NO_NODE, 0, &s, &e, &nid); cur != ~0ull;
         memblock_free_range_prev(&cur, NUMA_NO_NODE, 0, &s, &e, &nid))
        down.insert(down.begin(), {s, e - s});
    // The reservations leave 0x11000 to 0x14000, 0x15000 to 0x1f000 and 0x41000 to 0x50000. The
    // downward walk was collected front first, so both vectors are in ascending order.
    EXPECT_EQ(up, (spans{{0x11000, 0x3000}, {0x15000, 0xa000}, {0x41000, 0xf000}}));
    EXPECT_EQ(down, up);

    std::vector<std::pair<u32, u32>> res;
    cur = 0;
    for (memblock_reserved_next(&cur, &s, &e); cur != ~0ull; memblock_reserved_next(&cur, &s, &e))
        res.emplace_back(s, e);
    // Reserved entries are reported with an inclusive end, 0x10fff for a range that stops at
    // 0x11000, whereas the free ranges above have exclusive ends.
    EXPECT_EQ(res, (std::vector<std::pair<u32, u32>>{{0x8000, 0x10fff}, {0x14000, 0x14fff}, {0x1f000, 0x40fff}}));
}

TEST_F(memblock_test, empty_lists_iterate_nothing)
{
    u64 cur = 0;
    phys_addr_t s, e;
    // A caller that does not need the node may pass a null pointer for it.
    memblock_free_range_next(&cur, NUMA_NO_NODE, 0, &s, &e, nullptr);
    EXPECT_EQ(cur, ~0ull);
    cur = 0;
    memblock_free_range_prev(&cur, NUMA_NO_NODE, 0, &s, &e, nullptr);
    EXPECT_EQ(cur, ~0ull);
    cur = 0;
    memblock_reserved_next(&cur, &s, &e);  // the placeholder is no reservation
    EXPECT_EQ(cur, ~0ull);
    // For this iterator -1 is both the starting value and the end mark, so an unchanged index
    // means nothing was found.
    int idx = -1;
    memblock_next_pfn_range(&idx, MAX_NUMNODES, nullptr, nullptr, nullptr);
    EXPECT_EQ(idx, -1);
}

TEST_F(memblock_test, frame_ranges_skip_entries_without_a_whole_page)
{
    // The start is rounded up and the end down. 0x1800 to 0x2800 gives frames 2 to 2, which is
    // empty, so the entry is skipped.
    add(0x1800, 0x1000);  // no whole page
    add(0x4800, 0x2000);  // frame 5 only
    add(0x10000, 0x4000);
    ASSERT_EQ(memblock_assign_node(0x10000, 0x4000, &memblock.memory, 0), 0);
    std::vector<std::tuple<unsigned long, unsigned long, int>> all, node0;
    unsigned long s, e;
    int nid;
    // The index has to be tested after the call, since it is -1 before the first call as well as
    // at the end.
    for (int i = -1;;) {
        memblock_next_pfn_range(&i, MAX_NUMNODES, &s, &e, &nid);
        if (i == -1)
            break;
        all.emplace_back(s, e, nid);
    }
    for (int i = -1;;) {
        memblock_next_pfn_range(&i, 0, &s, &e, &nid);
        if (i == -1)
            break;
        node0.emplace_back(s, e, nid);
    }
    EXPECT_EQ(all, (std::vector<std::tuple<unsigned long, unsigned long, int>>{{5, 6, NO_NODE}, {0x10, 0x14, 0}}));
    EXPECT_EQ(node0, (std::vector<std::tuple<unsigned long, unsigned long, int>>{{0x10, 0x14, 0}}));
}

// ---- the hand-over walk ----

std::vector<std::pair<unsigned long, unsigned>> blocks;
// Filled by the two callbacks below, which are plain functions and have nowhere else to put their
// results. Both vectors keep their content between tests, so a test clears what it uses first.
std::vector<std::pair<u32, u32>> marked;
void record_block(unsigned long pfn, unsigned order) { blocks.emplace_back(pfn, order); }
void record_mark(phys_addr_t start, phys_addr_t end) { marked.emplace_back(start, end); }

TEST_F(memblock_test, frames_go_out_in_natural_blocks)
{
    blocks.clear();
    EXPECT_EQ(memblock_release_frames(3, 0x20, record_block), 0x1dul);
    // A block is limited by the alignment of its first frame and by the frames left. Frame 3 goes
    // alone, frame 4 starts a block of 4, frame 8 one of 8 and frame 16 one of 16, together 29
    // frames or 0x1d.
    EXPECT_EQ(blocks, (std::vector<std::pair<unsigned long, unsigned>>{{3, 0}, {4, 2}, {8, 3}, {16, 4}}));
    blocks.clear();
    // Order 10 at most, frame 0 included, and a short tail.
    EXPECT_EQ(memblock_release_frames(0, 0x803, record_block), 0x803ul);
    // Frame 0 is aligned to any order, so only the cap of 10 limits it. The last three frames are
    // split into a pair at 0x800 and a single one at 0x802.
    EXPECT_EQ(blocks, (std::vector<std::pair<unsigned long, unsigned>>{{0, 10}, {0x400, 10}, {0x800, 1}, {0x802, 0}}));
    blocks.clear();
    EXPECT_EQ(memblock_release_frames(7, 7, record_block), 0ul);
    EXPECT_TRUE(blocks.empty());
}

TEST_F(memblock_test, release_walk_marks_reservations_and_frees_the_rest_below_the_limit)
{
    add(0, 0x40000);
    add(0x100000, 0x10000);
    // The walk is expected to clear this flag, which the final comparison of the list shows.
    ASSERT_EQ(memblock_set_hotplug(0x100000, 0x10000), 0);
    reserve(0, 0x3800);        // frames 0 to 3 (the last one partly)
    reserve(0x20000, 0x1000);  // frame 0x20
    blocks.clear();
    marked.clear();
    const memblock_release_ops ops = {record_mark, record_block};
    // The second argument is a frame limit. Of the second entry, frames 0x100 to 0x107 go out as
    // one block of order 3, and the rest is held back.
    unsigned long pages = memblock_release_walk(&ops, 0x108);
    // Reservations are reported with their exact byte range and an inclusive end. For freeing they
    // are widened to whole frames: frame 3 is partly reserved and therefore not released.
    EXPECT_EQ(marked, (std::vector<std::pair<u32, u32>>{{0, 0x37ff}, {0x20000, 0x20fff}}));
    EXPECT_EQ(blocks, (std::vector<std::pair<unsigned long, unsigned>>{
                          {4, 2}, {8, 3}, {16, 4}, {0x21, 0}, {0x22, 1}, {0x24, 2}, {0x28, 3}, {0x30, 4}, {0x100, 3}}));
    // Frames 4 to 0x1f, then 0x21 to 0x3f, then the eight below the limit.
    EXPECT_EQ(pages, 0x1cul + 0x1ful + 8ul);
    EXPECT_EQ(list_of(memblock.memory), (entries{{0, 0x40000, 0, NO_NODE}, {0x100000, 0x10000, 0, NO_NODE}}));
}

// ---- texts ----

// Reservations inside memory and below the limit go; those above it, partly above it, or
// outside any memory range stay.
TEST_F(memblock_test, active_regions_below_the_limit_lose_their_reservations)
{
    add(0x100000, 0x100000);
    add(0x400000, 0x100000);
    reserve(0x0, 0x1000);        // outside memory
    reserve(0x110000, 0x2000);   // inside the first range
    reserve(0x1ff000, 0x3000);   // across the first range's end
    reserve(0x440000, 0x20000);  // across the limit
    reserve(0x480000, 0x1000);   // above it
    // The limit is a frame number, so frame 0x450 stands for address 0x450000.
    memblock_release_active_regions(0, 0x450);
    // Only the part of a reservation that lies in memory and below the limit is released. 0x1ff000
    // to 0x202000 keeps what follows 0x200000, and 0x440000 to 0x460000 keeps what follows
    // 0x450000.
    EXPECT_EQ(spans_of(memblock.reserved),
              (spans{{0x0, 0x1000}, {0x200000, 0x2000}, {0x450000, 0x10000}, {0x480000, 0x1000}}));
    EXPECT_TRUE(well_formed(memblock.reserved));
}

TEST_F(memblock_test, trace_lines_name_the_operation_and_range)
{
    memblock_debug_on = true;
    add(0x1000, 0x1000);
    reserve(0x1000, 0x800);
    ASSERT_EQ(memblock_free(0x1000, 0x800), 0);
    ASSERT_EQ(memblock_remove(0x1000, 0x1000), 0);
    // The printed end is inclusive. Matching stops after the bracket and the space, so whatever
    // the line says next is not checked.
    EXPECT_NE(out.find("memblock_add: [0x00001000-0x00001fff] "), std::string::npos);
    EXPECT_NE(out.find("memblock_reserve: [0x00001000-0x000017ff] "), std::string::npos);
    EXPECT_NE(out.find("   memblock_free: [0x00001000-0x000017ff] "), std::string::npos);
    EXPECT_NE(out.find("memblock_remove: [0x00001000-0x00001fff] "), std::string::npos);
}

TEST_F(memblock_test, dump_and_debugfs_views)
{
    add(0, 0x1000000);
    ASSERT_EQ(memblock_assign_node(0x800000, 0x800000, &memblock.memory, 0), 0);
    reserve(0x2000, 0x3000);
    memblock_dump_lists();
    EXPECT_TRUE(has_line("MEMBLOCK configuration:"));
    EXPECT_TRUE(has_line(" memory size = 0x01000000 reserved size = 0x00003000"));
    EXPECT_TRUE(has_line(" memory.cnt  = 0x2"));
    // The node is printed only for entries that have one, as the next line shows for node 0.
    EXPECT_TRUE(has_line(" memory[0x0]\t[0x00000000-0x007fffff], 0x00800000 bytes flags: 0x0"));
    EXPECT_TRUE(has_line(" memory[0x1]\t[0x00800000-0x00ffffff], 0x00800000 bytes on node 0 flags: 0x0"));
    EXPECT_TRUE(has_line(" reserved.cnt  = 0x1"));
    EXPECT_TRUE(has_line(" reserved[0x0]\t[0x00002000-0x00004fff], 0x00003000 bytes flags: 0x0"));

    char buf[256];
    // A seq_file set up by hand over a local buffer, with nothing written yet. The text is read
    // back by m.count and does not depend on a terminating zero.
    seq_file m = {buf, sizeof(buf), 0, 0};
    memblock_debug_show(&m, &memblock.memory);
    EXPECT_EQ(std::string(buf, m.count), "   0: 0x00000000..0x007fffff\n   1: 0x00800000..0x00ffffff\n");
}

TEST_F(memblock_test, debug_option_looks_for_debug_in_its_value)
{
    // One letter short of the word, so a partial match must not switch tracing on. A missing value
    // is accepted as well, and the handler returns 0 in each of these cases.
    char other[] = "nodebu";
    EXPECT_EQ(memblock_debug_option(other), 0);
    EXPECT_EQ(memblock_debug_option(nullptr), 0);
    EXPECT_FALSE(memblock_debug_on);
    // The word may stand anywhere in the value, here after another item.
    char with[] = "x,debug";
    EXPECT_EQ(memblock_debug_option(with), 0);
    EXPECT_TRUE(memblock_debug_on);
}

}  // namespace
