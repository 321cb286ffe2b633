// The per-CPU area allocator over a first chunk in the host arena: granule rounding,
// placement and reuse, alignment, refused sizes, chunk creation when the first chunk is full
// and its lookup on free, the hint that passes a fragmented chunk over, atomic requests, the
// balance work keeping one free chunk, the rate-limited failure warning, the slot formula, the
// hint update of one free run and the layout dump.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include <host_alloc.h>
#include <host_console.h>
#include <host_hooks.h>
#include <host_pages.h>
#include <varnu/cpumask.h>
#include <varnu/gfp.h>
#include <varnu/mm_types.h>
#include <varnu/percpu.h>
#include <varnu/workqueue.h>

#include "../../../mm/percpu_internal.h"

using namespace varnu;

namespace {

constexpr size_t UNIT = 32768;

class Percpu : public ::testing::Test {
protected:
    void SetUp() override
    {
        workqueue_host_setup();  // the allocator queues its balance work
        host::alloc_fail_after = -1;
        host::pages_boot(host::ARENA_PAGES, true);
        unit_pages = alloc_pages(GFP_KERNEL, 3);
        ASSERT_NE(unit_pages, nullptr);
        unit = static_cast<char*>(page_address(unit_pages));
        percpu_test_setup(unit);
    }
    void TearDown() override
    {
        host::alloc_fail_after = -1;
        workqueue_host_run_pending();
        percpu_test_teardown();
        __free_pages(unit_pages, 3);
    }

    bool in_unit(const void* p) const
    {
        return static_cast<const char*>(p) >= unit && static_cast<const char*>(p) < unit + UNIT;
    }

    page* unit_pages;
    char* unit;
};

TEST_F(Percpu, RequestsRoundToGranulesAndFreedSpaceIsReused)
{
    char* one = static_cast<char*>(__alloc_percpu(1, 1));
    char* a = static_cast<char*>(__alloc_percpu(8, 4));
    char* b = static_cast<char*>(__alloc_percpu(8, 4));
    EXPECT_EQ(one, unit);
    EXPECT_EQ(a, unit + 4);  // the 1-byte request took one 4-byte granule
    EXPECT_EQ(b, a + 8);
    EXPECT_EQ(percpu_first_chunk->free_bytes, int(UNIT - 20));
    memset(a, 0xab, 8);
    free_percpu(a);
    char* c = static_cast<char*>(__alloc_percpu(4, 4));
    EXPECT_EQ(c, a);
    EXPECT_EQ(c[0] | c[1] | c[2] | c[3], 0);  // zeroed on allocation
    char* d = static_cast<char*>(__alloc_percpu(4, 4));
    EXPECT_EQ(d, a + 4);  // the rest of the freed area, before b
    free_percpu(nullptr);
    for (char* p : {one, b, c, d})
        free_percpu(p);
    EXPECT_EQ(percpu_first_chunk->free_bytes, int(UNIT));
    EXPECT_EQ(percpu_first_chunk->chunk_hint.contig_free_hint, int(UNIT / 4));
    EXPECT_EQ(percpu_empty_populated_pages, 8);
}

TEST_F(Percpu, AlignmentIsHonoured)
{
    ASSERT_NE(__alloc_percpu(4, 4), nullptr);  // the next free byte is 4
    for (size_t align : {8u, 64u, 4096u}) {
        void* p = __alloc_percpu(12, align);
        ASSERT_NE(p, nullptr) << align;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u) << align;
        EXPECT_TRUE(in_unit(p));
    }
}

TEST_F(Percpu, IllegalSizesAndAlignmentsAreRefused)
{
    struct {
        size_t size, align;
    } cases[] = {{0, 4}, {UNIT + 4, 4}, {8, 8192}, {8, 12}};
    for (auto& c : cases) {
        host::console_capture log;
        EXPECT_EQ(__alloc_percpu(c.size, c.align), nullptr) << c.size << "/" << c.align;
        EXPECT_TRUE(log.has("illegal size")) << log.text();
        log.clear();
        EXPECT_EQ(__alloc_percpu_gfp(c.size, c.align, GFP_KERNEL | __GFP_NOWARN), nullptr);
        EXPECT_FALSE(log.has("illegal size")) << log.text();
    }
    EXPECT_EQ(percpu_first_chunk->free_bytes, int(UNIT));
    // The whole unit is a legal request.
    EXPECT_EQ(__alloc_percpu(UNIT, 4), unit);
}

TEST_F(Percpu, FullFirstChunkLeadsToANewChunkThatFreeFindsAgain)
{
    ASSERT_EQ(__alloc_percpu(UNIT, 4), unit);
    EXPECT_EQ(percpu_pages_total(), 8u);
    char* p = static_cast<char*>(__alloc_percpu(100, 4));
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(in_unit(p));
    EXPECT_EQ(percpu_chunk_count(), 2);
    EXPECT_EQ(percpu_pages_total(), 16u);
    memset(p, 0x5a, 100);
    free_percpu(p);  // found through the page's index word
    char* q = static_cast<char*>(__alloc_percpu(100, 4));
    EXPECT_EQ(q, p);
    EXPECT_EQ(q[99], 0);
    free_percpu(q);
    free_percpu(unit);
}

TEST_F(Percpu, FragmentedChunkIsPassedOverOnItsHint)
{
    // Every other granule taken: no run longer than one granule.
    void* areas[UNIT / 8];
    for (size_t i = 0; i < UNIT / 4; i++) {
        void* p = __alloc_percpu(4, 4);
        ASSERT_EQ(p, unit + i * 4);
        if (i % 2 == 0)
            areas[i / 2] = p;
    }
    for (size_t i = 1; i < UNIT / 4; i += 2)
        free_percpu(unit + i * 4);
    EXPECT_EQ(percpu_first_chunk->chunk_hint.contig_free_hint, 1);
    // Behind the hint's back the bitmap shows a long free run; a search that scanned the
    // bitmap would take it, one that trusts the hint goes to a new chunk.
    // An 8-byte request searches from slot 1, where the chunk sits.
    percpu_first_chunk->alloc_bits[10] = 0;
    ASSERT_EQ(percpu_slots[1].next, &percpu_first_chunk->list);
    void* p = __alloc_percpu(8, 4);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(in_unit(p));
    // A failing slot's chunk is moved out of the way of later requests.
    EXPECT_EQ(percpu_slots[0].next, &percpu_first_chunk->list);
    percpu_first_chunk->alloc_bits[10] = 0x55555555u;
    free_percpu(p);
    for (void* a : areas)
        free_percpu(a);
}

TEST_F(Percpu, AtomicRequestsNeverCreateChunksAndTheBalanceRefills)
{
    percpu_async_enabled = true;
    ASSERT_EQ(__alloc_percpu(UNIT, 4), unit);
    EXPECT_EQ(__alloc_percpu_gfp(16, 4, GFP_ATOMIC), nullptr);
    EXPECT_EQ(percpu_chunk_count(), 1);
    EXPECT_TRUE(percpu_atomic_failed);
    workqueue_host_run_pending();  // the balance work the failure queued
    EXPECT_FALSE(percpu_atomic_failed);
    EXPECT_EQ(percpu_chunk_count(), 2);
    EXPECT_EQ(percpu_empty_populated_pages, 8);
    void* p = __alloc_percpu_gfp(16, 4, GFP_ATOMIC);
    EXPECT_NE(p, nullptr);
    free_percpu(p);
    free_percpu(unit);
}

TEST_F(Percpu, BalanceKeepsOneWhollyFreeChunk)
{
    percpu_async_enabled = true;
    ASSERT_EQ(__alloc_percpu(UNIT, 4), unit);
    void* b = __alloc_percpu(UNIT, 4);
    void* c = __alloc_percpu(UNIT, 4);
    ASSERT_TRUE(b && c);
    EXPECT_EQ(percpu_chunk_count(), 3);
    long pages_before = host::pages_live();
    free_percpu(b);
    workqueue_host_run_pending();
    EXPECT_EQ(percpu_chunk_count(), 3);  // one free chunk: nothing to give back
    free_percpu(c);                      // a second free chunk: the balance work runs
    workqueue_host_run_pending();
    EXPECT_EQ(percpu_chunk_count(), 2);
    EXPECT_EQ(host::pages_live(), pages_before - 8);
    EXPECT_EQ(percpu_empty_populated_pages, 8);
    free_percpu(unit);
}

TEST_F(Percpu, FailureWarningStopsAfterTen)
{
    ASSERT_EQ(__alloc_percpu(UNIT, 4), unit);
    host::alloc_fail_after = 0;  // no chunk can be created
    host::console_capture log;
    for (int i = 0; i < 11; i++)
        EXPECT_EQ(__alloc_percpu(8, 4), nullptr);
    EXPECT_EQ(log.count("percpu: allocation failed, size=8 align=4 atomic=0, failed to allocate new chunk\n"),
              10)
        << log.text();
    EXPECT_EQ(log.count("percpu: limit reached, disable warning\n"), 1);
    // The limit line follows the tenth warning and nothing follows it.
    size_t limit = log.text().find("limit reached");
    EXPECT_EQ(log.text().find("allocation failed", limit), std::string::npos);
    host::alloc_fail_after = -1;
    EXPECT_EQ(percpu_chunk_count(), 1);
    free_percpu(unit);
}

// The largest free run of bits [from, to) of the chunk's bitmap, counted the slow way.
int largest_run(const percpu_chunk* c, int from, int to)
{
    int best = 0, run = 0;
    for (int b = from; b < to; b++) {
        bool used = (c->alloc_bits[b / 32] >> (b % 32)) & 1;
        run = used ? 0 : run + 1;
        best = run > best ? run : best;
    }
    return best;
}

// A fixed pseudo-random mix of sizes, alignments and frees: after every step the hints
// agree with the bitmap, so no search is ever misled into a wrong refusal or placement.
TEST_F(Percpu, HintsStayTrueThroughAMixOfAllocationsAndFrees)
{
    unsigned seed = 12345;
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 8; };
    std::vector<std::pair<char*, size_t>> live;
    const size_t aligns[] = {4, 8, 16, 64, 256};
    for (int step = 0; step < 3000; step++) {
        if (live.empty() || next() % 3) {
            size_t size = 4 + next() % 300;
            size_t align = aligns[next() % 5];
            char* p = static_cast<char*>(__alloc_percpu_gfp(size, align, GFP_ATOMIC));
            if (p) {
                ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u);
                if (in_unit(p))
                    live.push_back({p, size});
                else
                    free_percpu(p);
            }
        } else {
            size_t i = next() % live.size();
            free_percpu(live[i].first);
            live[i] = live.back();
            live.pop_back();
        }
        const percpu_chunk* c = percpu_first_chunk;
        ASSERT_EQ(c->chunk_hint.contig_free_hint, largest_run(c, 0, 8192)) << "step " << step;
        for (int b = 0; b < 8; b++)
            ASSERT_EQ(c->block_hints[b].contig_free_hint, largest_run(c, b * 1024, b * 1024 + 1024))
                << "step " << step << " block " << b;
        const percpu_block_hint& h = c->chunk_hint;
        if (h.scan_free_hint) {
            ASSERT_LT(h.scan_free_start, h.contig_free_start);
            ASSERT_GE(h.scan_free_hint, largest_run(c, 0, h.contig_free_start)) << "step " << step;
        }
    }
    size_t used = 0;
    for (auto& [p, size] : live)
        used += (size + 3) & ~size_t(3);
    EXPECT_EQ(percpu_first_chunk->free_bytes, int(UNIT - used));
    for (auto& [p, size] : live)
        free_percpu(p);
    EXPECT_EQ(percpu_first_chunk->chunk_hint.contig_free_hint, int(UNIT / 4));
}

TEST(PercpuSlots, SlotFollowsTheLargestFreeRun)
{
    struct {
        int free_bytes, contig_bits, slot;
    } cases[] = {
        {0, 0, 0},        // nothing free
        {100, 0, 0},      // no run at all
        {4, 1, 1},        // smallest run: slot 1
        {1024, 256, 8},   // fls(1024) - 3
        {8192, 2048, 11},
        {int(UNIT), 8192, 14},  // wholly free: the last slot
    };
    int saved = percpu_slot_count;
    percpu_slot_count = 15;
    for (auto& c : cases) {
        percpu_chunk chunk = {};
        chunk.free_bytes = c.free_bytes;
        chunk.chunk_hint.contig_free_hint = c.contig_bits;
        EXPECT_EQ(percpu_chunk_slot(&chunk), c.slot) << c.contig_bits;
    }
    percpu_slot_count = saved;
}

// One free run taken into a block's hint that already knows a contig hint of 11 bits at 40
// and a scan hint of 6 bits at 10 (1024 bits).
TEST(PercpuHints, OneFreeRunUpdatesTheHintByItsPlaceAndLength)
{
    struct {
        const char* what;
        int start, end;
        int contig, contig_start, scan, scan_start, left, right, first_free;
    } cases[] = {
        {"a longer run after the contig hint: the old one becomes the scan hint", 100, 120, 20, 100, 11, 40, 0, 0, 10},
        {"a longer run before both: the scan hint behind it is dropped", 2, 22, 20, 2, 0, 0, 0, 0, 2},
        {"a longer run between the two keeps the scan hint before it", 20, 35, 15, 20, 6, 10, 0, 0, 10},
        {"an equal run better aligned takes the contig hint's place", 64, 75, 11, 64, 11, 40, 0, 0, 10},
        {"an equal run no better aligned changes nothing after it", 81, 92, 11, 40, 6, 10, 0, 0, 10},
        {"a shorter, longer-than-scan run before the contig hint becomes the scan hint", 20, 28, 11, 40, 8, 20, 0, 0, 10},
        {"an equally long run farther on becomes the scan hint", 25, 31, 11, 40, 6, 25, 0, 0, 10},
        {"an equally long run nearer changes nothing", 2, 8, 11, 40, 6, 10, 0, 0, 2},
        {"a run at 0 sets the left edge and the first free bit", 0, 5, 11, 40, 6, 10, 5, 0, 0},
        {"a run to the end sets the right edge", 1020, 1024, 11, 40, 6, 10, 0, 4, 10},
    };
    for (auto& c : cases) {
        percpu_block_hint h = {6, 10, 11, 40, 0, 0, 10, 1024};
        percpu_block_hint_update(&h, c.start, c.end);
        EXPECT_EQ(h.contig_free_hint, c.contig) << c.what;
        EXPECT_EQ(h.contig_free_start, c.contig_start) << c.what;
        EXPECT_EQ(h.scan_free_hint, c.scan) << c.what;
        EXPECT_EQ(h.scan_free_start, c.scan_start) << c.what;
        EXPECT_EQ(h.free_at_left, c.left) << c.what;
        EXPECT_EQ(h.free_at_right, c.right) << c.what;
        EXPECT_EQ(h.first_free_bit, c.first_free) << c.what;
    }
}

TEST(PercpuLayout, DumpShowsSizesAndTheUnitMap)
{
    unsigned cpu_map[1] = {0};
    percpu_layout_info ai = {0, 0, UNIT, UNIT, UNIT, UNIT, sizeof(ai), 1, {{1, 0, cpu_map}}};
    host::console_capture log;
    percpu_layout_dump(KERN_INFO, &ai);
    EXPECT_EQ(log.text(), "pcpu-alloc: s0 r0 d32768 u32768 alloc=1*32768\npcpu-alloc: [0] 0 \n");
    cpu_map[0] = 1;  // an empty unit
    log.clear();
    percpu_layout_dump(KERN_INFO, &ai);
    EXPECT_TRUE(log.has("[0] - \n")) << log.text();
}

}  // namespace

namespace {

using layout_breaker = void (*)(percpu_layout_info* ai, unsigned* cpu_map, char** base);

// A valid description of one group of one unit for processor 0, broken by `breaks`.
void setup_broken(char* unit, layout_breaker breaks)
{
    host::console_capture log;
    log.echo_to_stderr();
    __cpu_possible_mask = 1;
    unsigned cpu_map[2] = {0, 1};
    // Room for a second group record, which a description of two groups has.
    struct {
        percpu_layout_info ai;
        percpu_group_info second;
    } d = {{0, 0, UNIT, UNIT, UNIT, UNIT, sizeof(d), 1, {{1, 0, cpu_map}}}, {1, UNIT, cpu_map + 1}};
    char* base = unit;
    breaks(&d.ai, cpu_map, &base);
    pcpu_setup_first_chunk(&d.ai, base);
}

// Each broken description of the first chunk stops the boot naming the condition it broke.
TEST(PercpuFirstChunkDeathTest, BrokenLayoutStopsTheBootNamingTheCondition)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    alignas(4096) static char unit[UNIT];
    struct {
        const char* condition;
        layout_breaker breaks;
    } cases[] = {
        {"ai->nr_groups <= 0", [](percpu_layout_info* ai, unsigned*, char**) { ai->nr_groups = 0; }},
        {"!base_addr", [](percpu_layout_info*, unsigned*, char** base) { *base = nullptr; }},
        {"offset_in_page\\(base_addr\\)", [](percpu_layout_info*, unsigned*, char** base) { *base += 4; }},
        {"ai->unit_size < size_sum",
         [](percpu_layout_info* ai, unsigned*, char**) { ai->static_size = 4096; }},
        {"offset_in_page\\(ai->unit_size\\)",
         [](percpu_layout_info* ai, unsigned*, char**) { ai->unit_size = UNIT + 4; }},
        {"ai->unit_size < PCPU_MIN_UNIT_SIZE",
         [](percpu_layout_info* ai, unsigned*, char**) { ai->unit_size = ai->dyn_size = 16384; }},
        {"ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE",
         [](percpu_layout_info* ai, unsigned*, char**) { ai->dyn_size = 8192; }},
        {"!IS_ALIGNED\\(ai->reserved_size, PCPU_MIN_ALLOC_SIZE\\)",
         [](percpu_layout_info* ai, unsigned*, char**) {
             ai->reserved_size = 2;
             ai->dyn_size = 16384;
         }},
        {"pcpu_verify_alloc_info\\(ai\\) < 0",
         [](percpu_layout_info* ai, unsigned*, char**) { ai->nr_groups = 2; }},
        {"cpu >= nr_cpu_ids", [](percpu_layout_info*, unsigned* map, char**) { map[0] = 5; }},
        {"unit_map\\[cpu\\] == UINT_MAX", [](percpu_layout_info*, unsigned* map, char**) { map[0] = 1; }},
    };
    for (auto& c : cases) {
        EXPECT_DEATH(setup_broken(unit, c.breaks),
                     std::string("percpu: failed to initialize, ") + c.condition)
            << c.condition;
    }
}

}  // namespace
