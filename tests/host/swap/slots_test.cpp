// Swap slots: the entry's two encodings, use counts with their continuation pages, the
// cache bit, allocation until an area is full, round robin between equal areas, the totals
// during swapoff, and the per-CPU cursors a record must not keep after they are freed.
#include <varnu/errno.h>
#include <varnu/mmzone.h>
#include <varnu/swapops.h>

#include "swap_fixture.h"

namespace varnu::swaptest {
namespace {

TEST(SwapEntry, converts_to_the_page_table_form_and_back)
{
    struct {
        unsigned type;
        unsigned long offset;
    } cases[] = {{0, 1}, {1, 0x1234}, {29, 0xffffff}, {17, 0x800000}};
    for (auto& c : cases) {
        swap_entry e = swp_entry(c.type, c.offset);
        EXPECT_EQ(swp_type(e), c.type);
        EXPECT_EQ(swp_offset(e), c.offset);
        pte_t pte = swp_entry_to_pte(e);
        EXPECT_EQ(pte & 7, 0u) << "never present";
        EXPECT_TRUE(is_swap_area_pte(pte)) << c.type;
        EXPECT_EQ(pte_to_swp_entry(pte), e) << c.type << ":" << c.offset;
    }
}

// The byte at the same position of the first continuation page of the slot's map page.
unsigned char continuation_digit(swap_info* si, unsigned long offset, int depth = 1)
{
    page* head = vmalloc_to_page(si->swap_map + offset);
    if (head->private_data != SWP_CONTINUED)
        return 0xee;
    list_head* l = &head->lru;
    for (int i = 0; i < depth; i++) {
        l = l->next;
        if (l == &head->lru)
            return 0xee;
    }
    page* pg = list_entry(l, &page::lru);
    return static_cast<unsigned char*>(page_address(pg))[offset & (PAGE_SIZE - 1)];
}

TEST_F(SwapTest, counts_carry_into_continuation_pages_and_back)
{
    swap_info* si = make_area(100, 5);
    swap_entry e;
    ASSERT_EQ(get_swap_pages(1, &e, 1), 1);
    ASSERT_EQ(byte(e), SWAP_HAS_CACHE);
    ASSERT_EQ(swap_duplicate(e), 0);  // the first user
    for (int i = 0; i < 61; i++)
        ASSERT_EQ(swap_duplicate(e), 0);
    EXPECT_EQ(byte(e), SWAP_HAS_CACHE | SWAP_MAP_MAX);
    EXPECT_FALSE(si->flags & SWP_CONTINUED);

    ASSERT_EQ(swap_duplicate(e), 0);
    EXPECT_EQ(byte(e), SWAP_HAS_CACHE | COUNT_CONTINUED);
    EXPECT_TRUE(si->flags & SWP_CONTINUED);
    EXPECT_EQ(continuation_digit(si, swp_offset(e)), 1);

    for (int i = 0; i < 62; i++)
        ASSERT_EQ(swap_duplicate(e), 0);
    EXPECT_EQ(byte(e), SWAP_HAS_CACHE | COUNT_CONTINUED | SWAP_MAP_MAX);
    ASSERT_EQ(swap_duplicate(e), 0);
    EXPECT_EQ(byte(e), SWAP_HAS_CACHE | COUNT_CONTINUED);
    EXPECT_EQ(continuation_digit(si, swp_offset(e)), 2);
    EXPECT_EQ(__swap_count(e), COUNT_CONTINUED);

    // 126 users now: dropping 125 leaves the first one.
    for (int i = 0; i < 125; i++)
        swap_free(e);
    EXPECT_EQ(byte(e), SWAP_HAS_CACHE | 1);
    swap_free(e);
    EXPECT_EQ(byte(e), SWAP_HAS_CACHE);
    long free_before = get_nr_swap_pages();
    put_swap_page(nullptr, e);
    EXPECT_EQ(byte(e), 0);
    EXPECT_EQ(get_nr_swap_pages(), free_before + 1);
}

TEST_F(SwapTest, a_count_needing_a_third_digit_page_gets_one)
{
    swap_info* si = make_area(100, 5);
    swap_entry e;
    ASSERT_EQ(get_swap_pages(1, &e, 1), 1);
    // 63 * 128 users fill the byte and the first digit (0x7f) and carry on.
    const int users = 63 * 128 + 1;
    for (int i = 0; i < users; i++)
        ASSERT_EQ(swap_duplicate(e), 0) << i;
    EXPECT_NE(continuation_digit(si, swp_offset(e), 2), 0xee) << "a second continuation page";
    for (int i = 0; i < users; i++)
        swap_free(e);
    EXPECT_EQ(byte(e), SWAP_HAS_CACHE);
}

TEST_F(SwapTest, the_cache_bit_and_special_slots_refuse_what_they_must)
{
    swap_info* si = make_area(100, 5);
    si->swap_map[60] = SWAP_MAP_BAD;
    swap_entry cached, shmem;
    ASSERT_EQ(get_swap_pages(1, &cached, 1), 1);
    ASSERT_EQ(get_swap_pages(1, &shmem, 1), 1);
    swap_shmem_alloc(shmem);
    EXPECT_EQ(byte(shmem), SWAP_MAP_SHMEM | SWAP_HAS_CACHE);

    struct {
        const char* name;
        int got;
        int want;
    } cases[] = {
        {"cache bit already set", swapcache_prepare(cached), -EEXIST},
        {"free slot", swapcache_prepare(swp_entry(0, 50)), -ENOENT},
        {"bad slot", swap_duplicate(swp_entry(0, 60)), -ENOENT},
        {"no entry", swap_duplicate(0), -EINVAL},
        {"tmpfs slot", swap_duplicate(shmem), -EINVAL},
        {"no such area", swapcache_prepare(swp_entry(3, 1)), -EINVAL},
        {"offset past the end", swapcache_prepare(swp_entry(0, 100)), -EINVAL},
    };
    for (auto& c : cases)
        EXPECT_EQ(c.got, c.want) << c.name;

    // One drop frees a tmpfs slot whatever its count.
    put_swap_page(nullptr, shmem);
    swap_free(shmem);
    EXPECT_EQ(byte(shmem), 0);
    EXPECT_TRUE(capture->has("get_swap_device: Bad swap file entry 0c000001"));
}

TEST_F(SwapTest, freeing_a_free_slot_is_reported_not_done)
{
    make_area(100, 5);
    long free_before = get_nr_swap_pages();
    swap_free(swp_entry(0, 7));
    swap_free(swp_entry(2, 7));
    EXPECT_TRUE(capture->has("swap_info_get: Unused swap offset entry 00000007"));
    EXPECT_TRUE(capture->has("swap_info_get: Bad swap file entry 08000007"));
    EXPECT_EQ(get_nr_swap_pages(), free_before);
}

TEST_F(SwapTest, a_full_area_leaves_the_available_list_until_a_slot_is_freed)
{
    for (bool clusters : {false, true}) {
        SCOPED_TRACE(clusters ? "cluster allocator" : "rotating device");
        swap_info* si = make_area(clusters ? 512 : 257, 5, clusters);
        std::vector<swap_entry> got(si->pages);
        unsigned n = 0;
        while (n < si->pages) {
            int k = get_swap_pages(SWAP_BATCH, got.data() + n, 1);
            ASSERT_GT(k, 0) << n;
            n += unsigned(k);
        }
        for (unsigned i = 0; i < n; i++)
            ASSERT_NE(swp_offset(got[i]), 0u) << "the header is never handed out";
        EXPECT_FALSE(on_avail(si));
        EXPECT_EQ(si->highest_bit, 0u);
        EXPECT_EQ(get_nr_swap_pages(), 0);
        swap_entry more;
        EXPECT_EQ(get_swap_pages(1, &more, 1), 0);

        swap_entry back = got[n / 2];
        swapcache_free_entries(&back, 1);
        EXPECT_TRUE(on_avail(si));
        ASSERT_EQ(get_swap_pages(1, &more, 1), 1);
        EXPECT_EQ(more, back);
        // Give everything back for the next round.
        for (unsigned i = 0; i < n; i++)
            swapcache_free_entries(&got[i], 1);
        EXPECT_EQ(si->inuse_pages, 0u);
        TearDown();
        SetUp();
    }
}

TEST_F(SwapTest, areas_of_equal_priority_take_turns_and_higher_priorities_go_first)
{
    make_area(100, 5);
    make_area(100, 5);
    make_area(100, 9);
    std::vector<unsigned> types;
    swap_entry e;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(get_swap_pages(1, &e, 1), 1);
        types.push_back(swp_type(e));
    }
    EXPECT_EQ(types, (std::vector<unsigned>{2, 2, 2}));
    // The preferred area full: the equals alternate.
    swap_info* top = swap_areas[2];
    while (get_swap_pages(1, &e, 1) == 1 && swp_type(e) == 2) {
    }
    types.clear();
    types.push_back(swp_type(e));
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(get_swap_pages(1, &e, 1), 1);
        types.push_back(swp_type(e));
    }
    EXPECT_FALSE(on_avail(top));
    EXPECT_NE(types[0], types[1]);
    EXPECT_EQ(types[0], types[2]);
    EXPECT_EQ(types[1], types[3]);
}

TEST_F(SwapTest, swapinfo_counts_an_area_being_removed_as_free_and_total)
{
    swap_info* si = make_area(100, 5);
    swap_entry e[5];
    ASSERT_EQ(get_swap_pages(5, e, 1), 5);
    // What swapoff does before unusing: the area leaves the totals and stops taking slots.
    atomic_sub(long(si->pages), &nr_swap_pages);
    total_swap_pages -= si->pages;
    si->flags &= ~SWP_WRITEOK;
    // Its 94 free slots left both totals; its 5 used ones come back into both, so that
    // the free figure does not go negative and the total still shows them.
    sysinfo_totals t = {};
    si_swapinfo(&t);
    EXPECT_EQ(t.totalswap, 5u);
    EXPECT_EQ(t.freeswap, 0u);
    EXPECT_EQ(get_nr_swap_pages(), -5);
}

// A record is reused as swapoff or a failed swapon left it: the cursors it freed must not
// be freed again by a later swapon on a rotating device, which allocates none.
TEST_F(SwapTest, freed_cluster_cursors_leave_no_pointer_in_the_record)
{
    swap_info* si = make_area(512, 5, true);
    ASSERT_NE(si->percpu_cluster, nullptr);
    free_swap_cluster_state(si);  // swapoff
    EXPECT_EQ(si->percpu_cluster, nullptr);
    free_swap_cluster_state(si);  // the failure path of the next swapon of the record
    EXPECT_EQ(si->percpu_cluster, nullptr);
}

}  // namespace
}  // namespace varnu::swaptest
