// The per-CPU slot caches (activation between 128 and 320 free slots, batches of 64 both
// ways, off during swapoff's unuse step) and the readahead window's arithmetic.
#include <varnu/errno.h>

#include "swap_fixture.h"

namespace varnu::swaptest {
namespace {

class SlotCacheTest : public SwapTest {
protected:
    void SetUp() override
    {
        SwapTest::SetUp();
        swap_slots_host_reset();
    }
    void TearDown() override
    {
        swap_slots_host_reset();
        SwapTest::TearDown();
    }
};

TEST_F(SlotCacheTest, the_cache_turns_on_above_320_free_slots_and_off_below_128)
{
    swap_info* si = make_area(302, 5);  // 301 usable slots
    enable_swap_slots_cache();
    // 301 free: not enough to activate, so one slot comes straight from the area.
    swap_entry first = get_swap_page(nullptr);
    ASSERT_NE(first, 0u);
    EXPECT_EQ(si->inuse_pages, 1u);
    swapcache_free_entries(&first, 1);

    // 321 free: the next allocation activates the cache and takes a batch (up to 64; a
    // scan also stops early when it has slots after 256 steps).
    swap_info* more = make_area(21, 1);
    enable_swap_slots_cache();
    ASSERT_EQ(get_nr_swap_pages(), 321);
    swap_entry e = get_swap_page(nullptr);
    ASSERT_NE(e, 0u);
    unsigned batch = si->inuse_pages + more->inuse_pages;
    EXPECT_GT(batch, 1u);
    EXPECT_LE(batch, 64u);
    EXPECT_EQ(get_nr_swap_pages(), 321 - long(batch));

    // Down to 127 free: deactivation gives every cached slot back.
    std::vector<swap_entry> held;
    while (get_nr_swap_pages() >= 128) {
        swap_entry x;
        ASSERT_EQ(get_swap_pages(1, &x, 1), 1);
        held.push_back(x);
    }
    unsigned inuse_before = si->inuse_pages + more->inuse_pages;
    swap_entry f = get_swap_page(nullptr);
    ASSERT_NE(f, 0u);
    EXPECT_EQ(si->inuse_pages + more->inuse_pages, inuse_before - (batch - 1) + 1)
        << "the cached slots returned, one taken directly";
    held.push_back(e);
    held.push_back(f);
    swapcache_free_entries(held.data(), int(held.size()));
    disable_swap_slots_cache_lock();
    reenable_swap_slots_cache_unlock();
    EXPECT_EQ(si->inuse_pages + more->inuse_pages, 0u);
}

TEST_F(SlotCacheTest, freed_slots_go_back_in_batches_and_straight_back_during_unuse)
{
    swap_info* si = make_area(400, 5);
    enable_swap_slots_cache();
    std::vector<swap_entry> got;
    for (int i = 0; i < 65; i++) {
        swap_entry e = get_swap_page(nullptr);
        ASSERT_NE(e, 0u);
        got.push_back(e);
    }
    // Batches were taken: more slots are in use than were handed out.
    unsigned taken = si->inuse_pages;
    EXPECT_GT(taken, 65u);
    // Cached as freed: the area sees nothing until the 65th.
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(free_swap_slot(got[size_t(i)]), 0);
    EXPECT_EQ(si->inuse_pages, taken);
    EXPECT_EQ(free_swap_slot(got[64]), 0);
    EXPECT_EQ(si->inuse_pages, taken - 64) << "the 64 cached ones freed, the 65th cached";

    // swapoff's unuse step: the cache is drained and freed slots go straight back.
    disable_swap_slots_cache_lock();
    EXPECT_EQ(si->inuse_pages, 0u);
    swap_entry direct = get_swap_page(nullptr);
    ASSERT_NE(direct, 0u);
    EXPECT_EQ(si->inuse_pages, 1u) << "served by the area, not a cache";
    free_swap_slot(direct);
    EXPECT_EQ(si->inuse_pages, 0u);
    reenable_swap_slots_cache_unlock();
}

TEST(SwapReadahead, the_window_follows_the_hits_and_shrinks_by_half_at_most)
{
    struct {
        const char* name;
        unsigned long prev, offset;
        int hits;
        unsigned max, prev_win;
        unsigned want;
    } cases[] = {
        {"no hits, not next to the last fault", 100, 200, 0, 8, 0, 1},
        {"no hits, next above", 100, 101, 0, 8, 0, 2},
        {"no hits, next below", 100, 99, 0, 8, 0, 2},
        {"one hit: at least 4", 100, 300, 1, 8, 0, 4},
        {"five hits: 7 rounded up", 100, 300, 5, 8, 0, 8},
        {"five hits, capped", 100, 300, 5, 4, 0, 4},
        {"no more than half off the last window", 100, 300, 0, 16, 16, 8},
        {"page_cluster 0", 100, 101, 9, 1, 0, 1},
    };
    for (auto& c : cases)
        EXPECT_EQ(__swapin_nr_pages(c.prev, c.offset, c.hits, c.max, c.prev_win), c.want) << c.name;
}

}  // namespace
}  // namespace varnu::swaptest
