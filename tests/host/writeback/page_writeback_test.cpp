// Dirty and writeback states of page-cache pages and the generic writeback loop: every count
// a page raises on its way through dirty and writeback comes back when it is clean or gone;
// the loop writes what the request asks (a range, cyclically, only what was dirty at the
// start of an integrity pass), resumes where it should, and no failed write is ever
// reported clean.
#include "../fileio/fileio_fixture.h"

#include <asm/pgtable.h>
#include <varnu/backing-dev.h>
#include <varnu/dirty_limits.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_inline.h>
#include <varnu/mm_region.h>
#include <varnu/sched.h>
#include <varnu/vmstat.h>
#include <varnu/writeback.h>
#include <varnu/xarray.h>

#include <map>
#include <vector>

namespace varnu::writeback_test {
namespace {

using fileio_test::fileio_fixture;

constexpr unsigned long PG = 4096;

// What the test writer does with each page it is handed.
enum class act {
    done,      // writeback starts and ends at once
    in_flight, // writeback starts and stays until the test ends it
    fail,      // the write fails before any I/O: -EIO
    activate,  // not written, page left locked
    redirty,   // skipped and redirtied
};

struct writer_log {
    std::vector<unsigned long> written;  // pages handed to the writer, in order
    std::map<unsigned long, act> acts;   // default: done
    std::vector<page*> in_flight;
    unsigned long dirty_during = ~0ul;   // a page the writer dirties while writing, if any
    address_space* mapping = nullptr;
    unsigned unplugged = 0;              // pages written with no block plug gathering them
};
writer_log* wlog;

int test_writepage(page* p, writeback_control* wbc)
{
    wlog->written.push_back(p->index);
    wlog->unplugged += !current->plug;
    if (wlog->dirty_during != ~0ul) {
        page* other = find_get_page(wlog->mapping, u32(wlog->dirty_during));
        if (other) {
            (void)set_page_dirty(other);
            put_page(other);
        }
        wlog->dirty_during = ~0ul;
    }
    auto it = wlog->acts.find(p->index);
    act a = it == wlog->acts.end() ? act::done : it->second;
    switch (a) {
    case act::activate:
        return AOP_WRITEPAGE_ACTIVATE;
    case act::fail:
        unlock_page(p);
        return -EIO;
    case act::redirty:
        (void)redirty_page_for_writepage(wbc, p);
        unlock_page(p);
        return 0;
    case act::in_flight:
        set_page_writeback(p);
        unlock_page(p);
        get_page(p);
        wlog->in_flight.push_back(p);
        return 0;
    case act::done:
        break;
    }
    set_page_writeback(p);
    unlock_page(p);
    end_page_writeback(p);
    return 0;
}

// The counters the dirty and writeback states move, globally and in the device's context.
struct counts {
    long dirty, writeback, dirtied, written, pending, wb_reclaimable, wb_writeback, wb_dirtied, wb_written;
    bool operator==(const counts&) const = default;
};

std::ostream& operator<<(std::ostream& os, const counts& c)
{
    return os << "dirty " << c.dirty << " writeback " << c.writeback << " dirtied " << c.dirtied << " written "
              << c.written << " pending " << c.pending << " wb reclaimable " << c.wb_reclaimable << " wb writeback "
              << c.wb_writeback << " wb dirtied " << c.wb_dirtied << " wb written " << c.wb_written;
}

struct PageWriteback : fileio_fixture {
    writer_log log;
    address_space_operations aops{};
    backing_dev_info* bdi = nullptr;
    backing_dev_info* saved_bdi = nullptr;
    int fd = -1;
    address_space* mapping = nullptr;
    counts start{};
    int task_dirtied_at_start = 0;
    int task_pause_at_start = 0;

    void SetUp() override
    {
        // Made before the fixture counts allocations and freed after the inodes that may sit
        // on its lists are gone.
        bdi = bdi_alloc(0);
        ASSERT_NE(bdi, nullptr);
        fileio_fixture::SetUp();
        saved_bdi = root->d_sb->s_bdi;
        root->d_sb->s_bdi = bdi;  // a device that keeps dirty and writeback accounting
        fd = open_file("f");
        mapping = file_of(fd)->f_mapping;
        aops = *mapping->a_ops;
        aops.writepage = test_writepage;
        aops.set_page_dirty = __set_page_dirty_nobuffers;
        mapping->a_ops = &aops;
        log.mapping = mapping;
        wlog = &log;
        start = now();
        // Each case dirties as a task that has just started on a CPU that has just checked:
        // an earlier case may have left the task's pause short or the CPU's count near its
        // limit, so that a few pages would reach the throttle and reset the count the cases
        // check.
        task_dirtied_at_start = current->nr_dirtied;
        task_pause_at_start = current->nr_dirtied_pause;
        current->nr_dirtied = 0;
        current->nr_dirtied_pause = 128 >> (PAGE_SHIFT - 10);
        bdp_ratelimits = 0;
        dirty_throttle_leaks = 0;
    }

    void TearDown() override
    {
        end_in_flight();
        // Whatever a case left dirty goes with the file; the counts must balance then.
        EXPECT_EQ(truncate(fd, 0), 0);
        EXPECT_EQ(now().dirty, start.dirty);
        EXPECT_EQ(now().writeback, start.writeback);
        EXPECT_EQ(now().pending, start.pending);
        (void)file_check_and_advance_wb_err(file_of(fd));
        mapping->a_ops = &ramfs_aops;
        root->d_sb->s_bdi = saved_bdi;
        current->nr_dirtied = task_dirtied_at_start;
        current->nr_dirtied_pause = task_pause_at_start;
        wlog = nullptr;
        fileio_fixture::TearDown();
        bdi_put(bdi);
    }

    counts now() const
    {
        bdi_writeback* wb = &bdi->wb;
        return counts{long(global_node_page_state(NR_FILE_DIRTY)),
                      long(global_node_page_state(NR_WRITEBACK)),
                      long(global_node_page_state(NR_DIRTIED)),
                      long(global_node_page_state(NR_WRITTEN)),
                      long(global_zone_page_state(NR_ZONE_WRITE_PENDING)),
                      long(wb_stat(wb, WB_RECLAIMABLE)),
                      long(wb_stat(wb, WB_WRITEBACK)),
                      long(wb_stat(wb, WB_DIRTIED)),
                      long(wb_stat(wb, WB_WRITTEN))};
    }
    // The counts expected after the start with the given changes.
    counts moved(long dirty, long writeback, long dirtied, long written) const
    {
        return counts{start.dirty + dirty,
                      start.writeback + writeback,
                      start.dirtied + dirtied,
                      start.written + written,
                      start.pending + dirty + writeback,
                      start.wb_reclaimable + dirty,
                      start.wb_writeback + writeback,
                      start.wb_dirtied + dirtied,
                      start.wb_written + written};
    }

    // Pages 0..n-1 written through write(), which dirties them.
    void write_pages(unsigned n)
    {
        ASSERT_EQ(pwrite(fd, std::string(n * PG, 'd'), 0), long(n * PG));
    }
    void end_in_flight()
    {
        for (page* p : log.in_flight) {
            end_page_writeback(p);
            put_page(p);
        }
        log.in_flight.clear();
    }
    bool tagged(u32 index, xa_mark_t mark) { return xa_get_mark(&mapping->i_pages, index, mark); }
    page* get(u32 index)
    {
        page* p = find_get_page(mapping, index);
        EXPECT_NE(p, nullptr) << index;
        return p;
    }
    int run(writeback_control* wbc) { return do_writepages(mapping, wbc); }
};

writeback_control range_request(int mode, s64 start, s64 end, long nr = 1024)
{
    writeback_control wbc{};
    wbc.nr_to_write = nr;
    wbc.sync_mode = mode;
    wbc.range_start = start;
    wbc.range_end = end;
    return wbc;
}

writeback_control cyclic_request(long nr)
{
    writeback_control wbc{};
    wbc.nr_to_write = nr;
    wbc.sync_mode = WB_SYNC_NONE;
    wbc.range_cyclic = true;
    return wbc;
}

TEST_F(PageWriteback, DirtyingCountsOnceAndWritebackGivesEveryCountBack)
{
    write_pages(3);
    EXPECT_EQ(now(), moved(3, 0, 3, 0));
    EXPECT_EQ(current->nr_dirtied, 3);
    EXPECT_TRUE(mapping->host->i_state & I_DIRTY_PAGES);
    for (u32 i = 0; i < 3; i++)
        EXPECT_TRUE(tagged(i, PAGECACHE_TAG_DIRTY)) << i;

    // Writing a dirty page again adds nothing.
    ASSERT_EQ(pwrite(fd, "again", 5), 5);
    EXPECT_EQ(now(), moved(3, 0, 3, 0));

    // In flight: clean, under writeback, counted there; the dirty tag went when I/O started.
    log.acts = {{0, act::in_flight}, {1, act::in_flight}, {2, act::in_flight}};
    writeback_control wbc = range_request(WB_SYNC_NONE, 0, WB_RANGE_WHOLE_END);
    EXPECT_EQ(run(&wbc), 0);
    EXPECT_EQ(now(), moved(0, 3, 3, 0));
    EXPECT_FALSE(tagged(1, PAGECACHE_TAG_DIRTY));
    EXPECT_TRUE(tagged(1, PAGECACHE_TAG_WRITEBACK));
    EXPECT_EQ(wbc.nr_to_write, 1024 - 3);

    // Dirtied again while under writeback: both at once, counted in both.
    ASSERT_EQ(pwrite(fd, "x", PG), 1);
    EXPECT_EQ(now(), moved(1, 3, 4, 0));
    end_in_flight();
    EXPECT_EQ(now(), moved(1, 0, 4, 3));
    EXPECT_FALSE(tagged(1, PAGECACHE_TAG_WRITEBACK));
    EXPECT_TRUE(tagged(1, PAGECACHE_TAG_DIRTY));

    // Truncation drops the remaining dirty page with its counts.
    EXPECT_EQ(truncate(fd, 0), 0);
    EXPECT_EQ(now(), moved(0, 0, 4, 3));
}

TEST_F(PageWriteback, APageWithoutAMappingOnlyGetsTheFlag)
{
    page* p = alloc_page(GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(set_page_dirty(p), 1);
    EXPECT_EQ(set_page_dirty(p), 0);
    EXPECT_TRUE(PageDirty(p));
    EXPECT_EQ(now(), start);
    page_flag_clear(p, PG_dirty);
    __free_page(p);
}

TEST_F(PageWriteback, ARedirtiedPageStaysDirtyWithoutCountingTwice)
{
    write_pages(2);
    log.acts = {{0, act::redirty}};
    writeback_control wbc = range_request(WB_SYNC_NONE, 0, WB_RANGE_WHOLE_END);
    EXPECT_EQ(run(&wbc), 0);
    EXPECT_EQ(wbc.pages_skipped, 1);
    page* p = get(0);
    EXPECT_TRUE(PageDirty(p));
    put_page(p);
    EXPECT_TRUE(tagged(0, PAGECACHE_TAG_DIRTY));
    // Page 1 was written; page 0 is dirty once, and dirtied once overall.
    EXPECT_EQ(now(), moved(1, 0, 2, 1));
    EXPECT_EQ(current->nr_dirtied, 2);
}

TEST_F(PageWriteback, TheLoopResumesWhereThePassSaysItShould)
{
    struct resume_case {
        const char* name;
        writeback_control wbc;
        std::map<unsigned long, act> acts;
        u32 index_before;
        int result;
        std::vector<unsigned long> written;
        u32 index_after;
    };
    const resume_case cases[] = {
        {"cyclic to the end starts over", cyclic_request(100), {}, 2, 0, {2, 3, 4, 5}, 0},
        {"cyclic stopped by its budget resumes at the last page", cyclic_request(2), {}, 1, 0, {1, 2}, 2},
        {"best effort ended by an error resumes after it", cyclic_request(100), {{2, act::fail}}, 0, -EIO,
         {0, 1, 2}, 3},
        {"a whole-file request with budget left moves the index",
         range_request(WB_SYNC_NONE, 0, WB_RANGE_WHOLE_END, 100), {}, 4, 0, {0, 1, 2, 3, 4, 5}, 5},
        {"a whole-file request that used its budget leaves it",
         range_request(WB_SYNC_NONE, 0, WB_RANGE_WHOLE_END, 3), {}, 4, 0, {0, 1, 2}, 4},
        {"a partial range never moves it", range_request(WB_SYNC_NONE, PG, 3 * PG - 1, 100), {}, 4, 0, {1, 2}, 4},
        {"integrity writes past an error and reports it", range_request(WB_SYNC_ALL, 0, WB_RANGE_WHOLE_END),
         {{1, act::fail}}, 0, -EIO, {0, 1, 2, 3, 4, 5}, 5},
        {"a writer keeping the page does not stop the pass", cyclic_request(100), {{1, act::activate}}, 0, 0,
         {0, 1, 2, 3, 4, 5}, 0},
    };
    for (const resume_case& c : cases) {
        SCOPED_TRACE(c.name);
        write_pages(6);
        log.written.clear();
        log.acts = c.acts;
        mapping->writeback_index = c.index_before;
        writeback_control wbc = c.wbc;
        log.unplugged = 0;
        EXPECT_EQ(run(&wbc), c.result);
        EXPECT_EQ(log.written, c.written);
        EXPECT_EQ(log.unplugged, 0u) << "one plug gathers the pass's writes";
        EXPECT_EQ(current->plug, nullptr) << "and ends with it";
        EXPECT_EQ(mapping->writeback_index, c.index_after);
        for (unsigned long i : c.written) {
            page* p = get(u32(i));
            EXPECT_FALSE(PageLocked(p)) << i;
            put_page(p);
        }
        EXPECT_EQ(truncate(fd, 0), 0);
        (void)file_check_and_advance_wb_err(file_of(fd));
    }
}

TEST_F(PageWriteback, IntegrityWritesOnlyWhatWasDirtyWhenItStarted)
{
    write_pages(4);
    writeback_control clean3 = range_request(WB_SYNC_NONE, 3 * PG, 4 * PG - 1);
    EXPECT_EQ(run(&clean3), 0);
    log.written.clear();
    // While page 0 is written, the clean page 3 is dirtied: it waits for the next pass.
    log.dirty_during = 3;
    writeback_control wbc = range_request(WB_SYNC_ALL, 0, WB_RANGE_WHOLE_END);
    EXPECT_EQ(run(&wbc), 0);
    EXPECT_EQ(log.written, (std::vector<unsigned long>{0, 1, 2}));
    EXPECT_TRUE(tagged(3, PAGECACHE_TAG_DIRTY));
    for (u32 i = 0; i < 4; i++)
        EXPECT_FALSE(tagged(i, PAGECACHE_TAG_TOWRITE)) << i;
    EXPECT_EQ(now(), moved(1, 0, 5, 4));
}

// Tagging drops the tree lock every 4096 pages and resumes: no dirty page is missed across
// the pause, and no clean one is tagged.
TEST_F(PageWriteback, TaggingCopiesTheDirtyMarkAcrossItsPauses)
{
    constexpr u32 N = 4096 + 40;
    // So many dirty pages would throttle the writer: the device keeps no dirty counts here,
    // and the tags are all that matters.
    root->d_sb->s_bdi = saved_bdi;
    write_pages(N);
    writeback_control clean = range_request(WB_SYNC_NONE, 4000 * PG, 4000 * PG);
    EXPECT_EQ(run(&clean), 0);
    tag_pages_for_writeback(mapping, 1, N + 10);
    u32 tagged_pages = 0;
    for (u32 i = 0; i < N; i++)
        tagged_pages += tagged(i, PAGECACHE_TAG_TOWRITE);
    EXPECT_EQ(tagged_pages, N - 2);
    EXPECT_FALSE(tagged(0, PAGECACHE_TAG_TOWRITE)) << "before the range";
    EXPECT_FALSE(tagged(4000, PAGECACHE_TAG_TOWRITE)) << "clean";
    EXPECT_TRUE(tagged(N - 1, PAGECACHE_TAG_TOWRITE));
    EXPECT_EQ(truncate(fd, 0), 0);
    root->d_sb->s_bdi = bdi;
}

TEST_F(PageWriteback, BestEffortSkipsPagesUnderWriteback)
{
    write_pages(2);
    log.acts = {{0, act::in_flight}};
    writeback_control first = range_request(WB_SYNC_NONE, 0, WB_RANGE_WHOLE_END);
    EXPECT_EQ(run(&first), 0);
    ASSERT_EQ(pwrite(fd, "y", 0), 1);  // dirty and under writeback
    log.written.clear();
    writeback_control second = range_request(WB_SYNC_NONE, 0, WB_RANGE_WHOLE_END);
    EXPECT_EQ(run(&second), 0);
    EXPECT_TRUE(log.written.empty());
    EXPECT_EQ(second.nr_to_write, 1024);
}

TEST_F(PageWriteback, NoBudgetCallsNoWriter)
{
    write_pages(1);
    writeback_control wbc = range_request(WB_SYNC_ALL, 0, WB_RANGE_WHOLE_END, 0);
    EXPECT_EQ(run(&wbc), 0);
    EXPECT_TRUE(log.written.empty());
    EXPECT_EQ(now(), moved(1, 0, 1, 0));
}

// A write that failed must reach every opener's next fsync, once, whichever writeback met it.
TEST_F(PageWriteback, AFailedWriteIsNeverReportedClean)
{
    filp* other = open_filp("f");
    ASSERT_NE(other, nullptr);
    write_pages(2);
    log.acts = {{1, act::fail}};
    EXPECT_EQ(filemap_flush(mapping), -EIO) << "the background pass reports it to its caller";
    // The page was cleaned for the write that failed: its counts are not left raised.
    EXPECT_EQ(now(), moved(0, 0, 2, 1));
    EXPECT_EQ(file_write_and_wait_range(file_of(fd), 0, WB_RANGE_WHOLE_END), -EIO);
    EXPECT_EQ(file_write_and_wait_range(file_of(fd), 0, WB_RANGE_WHOLE_END), 0);
    EXPECT_EQ(file_write_and_wait_range(other, 0, WB_RANGE_WHOLE_END), -EIO);
    EXPECT_EQ(file_write_and_wait_range(other, 0, WB_RANGE_WHOLE_END), 0);
    fput(other);
}

TEST_F(PageWriteback, WriteOnePageWritesAndReportsPendingErrors)
{
    write_pages(2);
    page* p = get(0);
    lock_page(p);
    EXPECT_EQ(write_one_page(p), 0);
    EXPECT_FALSE(PageDirty(p));
    EXPECT_FALSE(PageLocked(p));
    EXPECT_EQ(log.written, (std::vector<unsigned long>{0}));

    // A clean page is only unlocked; an error met earlier is what it reports.
    mapping_set_error(mapping, -ENOSPC);
    lock_page(p);
    EXPECT_EQ(write_one_page(p), -ENOSPC);
    EXPECT_FALSE(PageLocked(p));
    EXPECT_EQ(log.written.size(), 1u);
    put_page(p);

    log.acts = {{1, act::fail}};
    p = get(1);
    lock_page(p);
    EXPECT_EQ(write_one_page(p), -EIO);
    EXPECT_FALSE(PageLocked(p));
    put_page(p);
    EXPECT_EQ(now(), moved(0, 0, 2, 1));
}

// A store through a shared mapping after the page was written must dirty it again: making the
// page clean for its write also write-protects every mapping of it.
TEST_F(PageWriteback, AStoreThroughAMappingAfterWritebackDirtiesThePageAgain)
{
    constexpr unsigned long BASE = 0x20000000;
    mm_struct mm{};
    ASSERT_TRUE(host::mm_record_init(mm));
    write_pages(2);
    filp* file = file_of(fd);
    vm_area_struct* v = vma_alloc_for_mm(&mm);
    ASSERT_NE(v, nullptr);
    v->vm_start = BASE;
    v->vm_end = BASE + 2 * PG;
    v->vm_flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_SHARED | VM_MAYSHARE;
    v->vm_file = get_file(file);
    ASSERT_EQ(generic_file_mmap(file, v), 0);
    vma_set_page_prot(v);
    ASSERT_EQ(insert_vm_struct(&mm, v), 0);
    auto entry = [&](unsigned long addr) {
        pgd_t e = *pgd_offset(&mm, addr);
        return pgd_present(e) ? pmd_page_vaddr(e)[pte_index(addr)] : pte_t(0);
    };
    auto store = [&](unsigned long addr) {
        down_read(&mm.mmap_sem);
        vm_fault_t ret = handle_mm_fault(v, addr, FAULT_FLAG_USER | FAULT_FLAG_WRITE);
        up_read(&mm.mmap_sem);
        return ret;
    };
    EXPECT_EQ(filemap_write_and_wait(mapping), 0);
    EXPECT_EQ(now(), moved(0, 0, 2, 2));

    EXPECT_FALSE(store(BASE + PG) & VM_FAULT_ERROR);
    EXPECT_TRUE(pte_write(entry(BASE + PG)));
    EXPECT_EQ(now(), moved(1, 0, 3, 2)) << "the first store dirtied the page";

    EXPECT_EQ(filemap_write_and_wait(mapping), 0);
    EXPECT_EQ(now(), moved(0, 0, 3, 3));
    EXPECT_FALSE(pte_write(entry(BASE + PG))) << "writing the page write-protected its mapping";

    EXPECT_FALSE(store(BASE + PG) & VM_FAULT_ERROR);
    EXPECT_TRUE(pte_write(entry(BASE + PG)));
    EXPECT_EQ(now(), moved(1, 0, 4, 3)) << "the next store faulted and dirtied it again";
    host::mm_record_exit(mm);
}

}  // namespace
}  // namespace varnu::writeback_test
