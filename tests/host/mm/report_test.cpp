// Bad-page detection on freeing, its rate-limited report, the page dump and the free-area
// report, read from a capturing console.
#include <functional>

#include <varnu/address_space.h>
#include <varnu/dcache.h>
#include <varnu/inode.h>
#include <varnu/jiffies.h>
#include <varnu/mm.h>
#include <varnu/mm_types.h>

#include "mm_fixture.h"

namespace varnu::mmtest {
namespace {

using ReportTest = PageAllocTest;

// A mapping that a freed page still points to: its words are read by the dump.
address_space stray_mapping;

size_t count_of(const std::string& what)
{
    size_t n = 0;
    for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1))
        n++;
    return n;
}

// A page freed in a state that shows it is still in use is reported and never handed out
// again; the reason is the last of the failing tests.
TEST_F(ReportTest, StrayStateOnFreeIsReportedAndThePageLeaks)
{
    struct row {
        const char* name;
        unsigned order;
        unsigned spoiled;  // which page of the block
        std::function<void(page*)> spoil;
        const char* reason;
        const char* flags_line;
    } rows[] = {
        {"mapping", 0, 0, [](page* p) { p->mapping = &stray_mapping; }, "non-NULL mapping", nullptr},
        {"mapcount", 0, 0, [](page* p) { atomic_set(&p->_mapcount, 0); }, "nonzero mapcount", nullptr},
        {"lru flag", 0, 0, [](page* p) { p->flags |= PG_lru; }, "PAGE_FLAGS_CHECK_AT_FREE flag(s) set",
         "bad because of flags: 0x10(lru)\n"},
        {"cgroup", 0, 0, [](page* p) { p->mem_cgroup = p; }, "page still charged to cgroup", nullptr},
        {"tail mapping and count", 1, 1,
         [](page* p) {
             p->mapping = &stray_mapping;
             set_page_count(p, 1);
         },
         "nonzero _refcount", nullptr},
        {"head flags", 2, 0, [](page* p) { p->flags |= PG_writeback | PG_locked; },
         "PAGE_FLAGS_CHECK_AT_FREE flag(s) set", "bad because of flags: 0x8001(locked|writeback)\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        jiffies += 100000;  // a fresh rate-limit window
        taint_mask = 0;
        page* p = alloc_pages(GFP_KERNEL, r.order);
        ASSERT_NE(p, nullptr);
        page* bad = p + r.spoiled;
        r.spoil(bad);
        out.clear();
        __free_pages(p, r.order);
        pcp_drain_local(nullptr);

        EXPECT_TRUE(contains("BUG: Bad page state in process ")) << out;
        EXPECT_TRUE(contains("  pfn:")) << out;
        EXPECT_TRUE(contains(std::string("page dumped because: ") + r.reason + "\n")) << out;
        if (r.flags_line)
            EXPECT_TRUE(contains(r.flags_line)) << out;
        EXPECT_TRUE(taint_mask & (1u << TAINT_BAD_PAGE));
        EXPECT_FALSE(on_free_list(p)) << "a block with a bad page stays out of the free lists";
        EXPECT_FALSE(PageBuddy(p));
        EXPECT_EQ(host::pages_live(), long(1) << r.order) << "the block leaks rather than being reused";
        host::pages_boot(host::ARENA_PAGES, true);
    }
}

TEST_F(ReportTest, PageAllocationNeverHandsOutAPageFailingItsCheck)
{
    // Spoil a free order-0 block (its buddy stays taken): the per-CPU refill drops it.
    page* pair = alloc_pages(GFP_KERNEL, 1);
    ASSERT_NE(pair, nullptr);
    split_page(pair, 1);
    page* p = pair;
    __free_pages(p, 0);
    pcp_drain_local(nullptr);
    ASSERT_TRUE(PageBuddy(p));
    p->flags |= PG_dirty;
    out.clear();
    page* got = alloc_pages(GFP_KERNEL, 0);
    ASSERT_NE(got, nullptr);
    EXPECT_NE(got, p);
    EXPECT_TRUE(contains("page dumped because: PAGE_FLAGS_CHECK_AT_PREP flag set\n")) << out;
    EXPECT_TRUE(contains("bad because of flags: 0x8(dirty)\n")) << out;
    __free_pages(got, 0);
    __free_pages(pair + 1, 0);
    EXPECT_EQ(host::pages_live(), 1) << "only the bad page is lost";
}

TEST_F(ReportTest, BadPageReportsAreLimitedToSixtyAMinute)
{
    page* p = alloc_pages(GFP_KERNEL, 0);
    ASSERT_NE(p, nullptr);
    // The window opens with its first report. However much of one earlier reports left,
    // 121 reports at one moment fill a window and overflow it.
    jiffies += 100000;
    for (int i = 0; i < 121; i++)
        page_report_bad(p, "test", 0);
    jiffies += 15001;
    out.clear();
    page_report_bad(p, "test", 0);  // opens a new window
    EXPECT_TRUE(contains(" messages suppressed\n")) << out;

    out.clear();
    for (int i = 0; i < 60; i++)
        page_report_bad(p, "test", 0);
    EXPECT_EQ(count_of("BUG: Bad page state in process"), 59u) << "60 a minute, the opening one included";
    EXPECT_FALSE(contains("suppressed"));

    jiffies += 15000;
    out.clear();
    page_report_bad(p, "test", 0);
    EXPECT_TRUE(contains("BUG: Bad page state: 1 messages suppressed\n")) << out;
    EXPECT_EQ(count_of("BUG: Bad page state in process"), 1u);
    atomic_set(&p->_mapcount, -1);
    __free_pages(p, 0);
}

TEST_F(ReportTest, DumpShowsTheDescriptor)
{
    page* p = alloc_pages(GFP_KERNEL, 0);
    ASSERT_NE(p, nullptr);
    p->flags |= PG_slab;
    atomic_set(&p->_mapcount, 4);
    p->index = 0x2a;
    out.clear();
    dump_page(p, "checking");
    // A null pointer prints as one zero per hex digit of a host pointer.
    std::string null_ptr(2 * sizeof(void*), '0');
    EXPECT_TRUE(contains("refcount:1 mapcount:0 mapping:" + null_ptr + " index:0x2a\n")) << out;
    EXPECT_TRUE(contains("flags: 0x200(slab)\n")) << out;
    EXPECT_TRUE(contains("raw: ")) << out;
    EXPECT_TRUE(contains("page dumped because: checking\n")) << out;
    EXPECT_FALSE(contains("mem_cgroup"));
    p->flags &= ~PG_slab;
    atomic_set(&p->_mapcount, -1);
    p->index = 0;

    page poisoned;
    memset(&poisoned, 0xff, sizeof(poisoned));
    out.clear();
    dump_page(&poisoned, nullptr);
    EXPECT_TRUE(contains("is uninitialized and poisoned")) << out;
    EXPECT_FALSE(contains("page dumped because"));
    __free_pages(p, 0);
}

// A page-cache page names its mapping's operations and, when the owner has a name, that name;
// an anonymous page marks its flags line instead.
TEST_F(ReportTest, DumpNamesTheOwnerOfAPage)
{
    static const address_space_operations aops = {};
    inode host;
    dentry name;
    name.d_name = {6, 0, "victim"};
    address_space mapping = {};
    mapping.host = &host;
    mapping.a_ops = &aops;
    page* p = alloc_pages(GFP_KERNEL, 0);
    ASSERT_NE(p, nullptr);

    struct {
        const char* what;
        void* mapping_word;
        bool named;
        const char* expect;
        const char* absent;
    } cases[] = {
        {"a named file", &mapping, true, " name:\"victim\"\nflags: 0x0()\n", "anon "},
        {"a file without a name", &mapping, false, "\nflags: 0x0()\n", " name:"},
        {"an anonymous page", reinterpret_cast<void*>(reinterpret_cast<unsigned long>(&mapping) | PAGE_MAPPING_ANON),
         true, "anon flags: 0x0()\n", " name:"},
    };
    for (auto& c : cases) {
        host.i_dentry.first = c.named ? &name.d_alias_link : nullptr;
        p->mapping = c.mapping_word;
        out.clear();
        dump_page(p, nullptr);
        EXPECT_TRUE(contains(c.expect)) << c.what << "\n" << out;
        EXPECT_FALSE(contains(c.absent)) << c.what << "\n" << out;
    }
    p->mapping = nullptr;
    host.i_dentry.first = nullptr;
    __free_pages(p, 0);
}

// A zone holding exactly three Movable single pages and one Unmovable order-2 block.
TEST_F(ReportTest, FreeAreaReportListsCountsSizesAndTypes)
{
    boot(2048, false);
    pageblock_set_migratetype(pfn_to_page(1024), MIGRATE_UNMOVABLE);
    for (unsigned long pfn : {1ul, 3ul, 5ul})
        free_pages_boot_core(pfn_to_page(pfn), 0);
    free_pages_boot_core(pfn_to_page(1024), 2);
    pcp_drain_local(nullptr);
    out.clear();
    memory_summary_show(0, nullptr);
    EXPECT_TRUE(contains("Mem-Info:\n")) << out;
    EXPECT_TRUE(contains("Normal: 3*4kB (M) 0*8kB 1*16kB (U) 0*32kB 0*64kB 0*128kB 0*256kB 0*512kB 0*1024kB "
                         "0*2048kB 0*4096kB = 28kB\n"))
        << out;
    EXPECT_TRUE(contains("Normal free:28kB min:")) << out;
    EXPECT_TRUE(contains("lowmem_reserve[]: 0 0\n")) << out;
    EXPECT_TRUE(contains(" free:7 free_pcp:0 free_cma:0\n")) << out;
    EXPECT_TRUE(contains("all_unreclaimable? no\n")) << out;
    EXPECT_TRUE(contains("2048 pages RAM\n0 pages HighMem/MovableOnly\n")) << out;
    EXPECT_FALSE(contains("Movable free:")) << "an empty zone is left out";

    // A node filter without the node leaves out the per-node and per-zone lines.
    out.clear();
    nodemask_t none = NODE_MASK_NONE;
    memory_free_areas_show(SHOW_MEM_FILTER_NODES, &none);
    EXPECT_FALSE(contains("Normal:")) << out;
    EXPECT_FALSE(contains("Node 0 ")) << out;
    EXPECT_TRUE(contains("total pagecache pages\n"));
}

}  // namespace
}  // namespace varnu::mmtest
