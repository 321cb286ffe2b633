// The memory counters and their texts: /proc/vmstat, zoneinfo, buddyinfo, pagetypeinfo and
// the fragmentation indices.
#include <sstream>
#include <vector>

#include <varnu/dirty_limits.h>
#include <varnu/seq_file.h>
#include <varnu/vmstat.h>

#include "mm_fixture.h"

namespace varnu::mmtest {
namespace {

using VmstatTest = PageAllocTest;

// Runs one show function against a seq_file built by hand, with no open file behind it. The length
// comes from m.count, so the text needs no terminator. The buffer is static and reused, but each
// caller gets its own copy and may hold it across later calls. An overflow fails the test yet
// still returns the text that was stored.
std::string show(void (*fn)(seq_file*))
{
    static char buf[1 << 16];
    seq_file m = {buf, sizeof(buf), 0, 0};
    fn(&m);
    EXPECT_FALSE(seq_has_overflowed(&m));
    return std::string(buf, m.count);
}

// getline drops the newlines, so a final newline adds no extra entry and empty text gives an empty
// vector. Blank lines in the middle stay as empty strings, which keeps the later indices right.
std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        v.push_back(line);
    return v;
}

TEST_F(VmstatTest, VmstatListsEveryCounterInOrder)
{
    vm_event_states.event[PGPGIN] = 10;
    // The odd count shows the rounding: two sectors make one KiB, so 7 sectors give 3 and the half
    // is dropped.
    vm_event_states.event[PGPGOUT] = 7;
    // Read before the allocation, so that the line checked below must show exactly the pages
    // added: order 2 gives 4, counted in pages and not in calls.
    unsigned long allocs = vm_event_states.event[PGALLOC_NORMAL];
    page* p = alloc_pages(GFP_KERNEL, 2);
    ASSERT_NE(p, nullptr);
    std::vector<std::string> lines = split_lines(show(vmstat_show));
    // Fatal on a mismatch, because the fixed indices below reach up to 99.
    ASSERT_EQ(lines.size(), 100u);
    for (unsigned i = 0; i < lines.size(); i++)
        EXPECT_EQ(lines[i].substr(0, lines[i].find(' ')), vmstat_name_table[i]) << i;
    // The expected value is read after the text was made, so the block must stay allocated until
    // these checks are done.
    EXPECT_EQ(lines[0], "nr_free_pages " + std::to_string(global_free_pages()));
    EXPECT_EQ(lines[13], "nr_inactive_anon 0");
    unsigned long bg_thresh, thresh;
    global_dirty_limits(&bg_thresh, &thresh);
    EXPECT_EQ(lines[45], "nr_dirty_threshold " + std::to_string(thresh));
    EXPECT_EQ(lines[46], "nr_dirty_background_threshold " + std::to_string(bg_thresh));
    EXPECT_EQ(lines[47], "pgpgin 5") << "sectors shown as KiB";
    EXPECT_EQ(lines[48], "pgpgout 3");
    EXPECT_EQ(lines[51], "pgalloc_normal " + std::to_string(allocs + 4));
    EXPECT_EQ(lines[99], "swap_ra_hit 0");
    __free_pages(p, 2);
}

TEST_F(VmstatTest, BuddyinfoAndZoneinfo)
{
    // The columns are orders 0 to 10: 8 free blocks of 1024 pages make the 8192 pages of the zone.
    // Comparing the whole text also proves that the empty Movable zone gets no row here.
    EXPECT_EQ(show(buddyinfo_show), "Node 0, zone   Normal      0      0      0      0      0      0      0      0"
                                    "      0      0      8 \n");
    std::string zi = show(zoneinfo_show);
    EXPECT_EQ(zi.find("Node 0, zone   Normal\n  per-node stats\n      nr_inactive_anon 0\n"), 0u) << zi;
    EXPECT_NE(zi.find("\n  pages free     8192\n        min      " + std::to_string(min_wmark_pages(normal()))),
              std::string::npos)
        << zi;
    EXPECT_NE(zi.find("\n        spanned  8192\n        present  8192\n        managed  8192\n"
                      "        protection: (0, 0)\n      nr_free_pages 8192\n"),
              std::string::npos)
        << zi;
    EXPECT_NE(zi.find("\n  pagesets\n    cpu: 0\n              count: 0\n              high:  6\n"
                      "              batch: 1\n  node_unreclaimable:  0\n  start_pfn:           0\n"),
              std::string::npos)
        << zi;
    // The empty Movable zone shows its totals but no counters or pagesets.
    EXPECT_NE(zi.find("Node 0, zone  Movable\n  pages free     0\n"), std::string::npos) << zi;
    // Equal first and last positions mean that the word occurs only once, in the Normal zone's
    // part.
    EXPECT_EQ(zi.find("pagesets"), zi.rfind("pagesets"));
}

TEST_F(VmstatTest, PagetypeinfoCountsBlocksAndPageblocks)
{
    std::vector<std::string> lines = split_lines(show(pagetypeinfo_show));
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[0], "Page block order: 10");
    EXPECT_EQ(lines[1], "Pages per block:  1024");
    EXPECT_EQ(lines[2], "");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(lines[3].rfind("Free pages count per migrate type at order       0      1 ", 0), 0u) << lines[3];
    EXPECT_EQ(lines[5], "Node    0, zone   Normal, type      Movable      0      0      0      0      0      0"
                        "      0      0      0      0      8 ");
    EXPECT_EQ(lines[9], "Number of blocks type     Unmovable      Movable  Reclaimable   HighAtomic ");
    // The 8 pageblocks of 1024 pages each cover the same 8192 pages that the free list row shows
    // as 8 blocks of order 10.
    EXPECT_EQ(lines[10], "Node 0, zone   Normal            0            8            0            0 ");

    boot(0, false);
    EXPECT_EQ(show(pagetypeinfo_show), "") << "nothing for a node without memory";
}

TEST_F(VmstatTest, FragmentationIndices)
{
    // All memory free in blocks of the highest order: every order is satisfiable.
    EXPECT_EQ(show(extfrag_index_show), "Node 0, zone   Normal -1.000 -1.000 -1.000 -1.000 -1.000 -1.000 -1.000 "
                                        "-1.000 -1.000 -1.000 -1.000 \n");
    EXPECT_EQ(show(unusable_index_show), "Node 0, zone   Normal 0.000 0.000 0.000 0.000 0.000 0.000 0.000 0.000 "
                                         "0.000 0.000 0.000 \n");
    // The raw index is in thousandths: -1000 here is printed as -1.000 above.
    EXPECT_EQ(frag_index_of_zone(normal(), 10), -1000);

    // No free memory at all.
    boot(host::ARENA_PAGES, false);
    // With no free block a request fails for lack of memory, not fragmentation, so the index is 0
    // and not -1.000.
    EXPECT_EQ(show(extfrag_index_show), "Node 0, zone   Normal 0.000 0.000 0.000 0.000 0.000 0.000 0.000 0.000 "
                                        "0.000 0.000 0.000 \n");
    EXPECT_EQ(show(unusable_index_show), "Node 0, zone   Normal 1.000 1.000 1.000 1.000 1.000 1.000 1.000 1.000 "
                                         "1.000 1.000 1.000 \n");

    // Four scattered single pages: order 1 fails for fragmentation alone.
    for (unsigned long pfn : {1ul, 3ul, 5ul, 7ul})
        free_pages_boot_core(pfn_to_page(pfn), 0);
    // The index counts blocks on the buddy lists, so pages still held on the per-CPU list would be
    // missed.
    pcp_drain_local(nullptr);
    EXPECT_EQ(frag_index_of_zone(normal(), 0), -1000);
    // 1000 - (1000 + 4 * 1000 / 2) / 4 = 250
    EXPECT_EQ(frag_index_of_zone(normal(), 1), 250);
    // For order 2 the four free pages equal just one request: 1000 - 2000 / 4 = 500. The index
    // rises with the order here, from 250 at order 1.
    EXPECT_EQ(frag_index_of_zone(normal(), 2), 1000 - (1000 + 1000) / 4);
}

}  // namespace
}  // namespace varnu::mmtest
