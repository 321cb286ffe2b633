// A file's page cache over the real page allocator: an inode with its mapping as the inode
// code sets it up, operations that record what the page cache asked of them, and tasks that
// really sleep (../locking/lock_fixture.h) for the waits on page bits. Each case starts from a
// freshly booted page allocator and ends with every page and tree node given back.
#pragma once

#include <host_alloc.h>
#include <host_pages.h>

#include <string.h>

#include <vector>

#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/inode.h>
#include <varnu/mm_inline.h>
#include <varnu/pagemap.h>
#include <varnu/pagevec.h>
#include <varnu/panic.h>
#include <varnu/radix-tree.h>
#include <varnu/rcupdate.h>
#include <varnu/swap.h>
#include <varnu/vmstat.h>

#include "../locking/lock_fixture.h"

namespace pctest {

using namespace varnu;

// What the recording operations saw; `launder_result` and `release_ok` steer them.
struct aops_record {
    std::vector<page*> freed;
    std::vector<page*> laundered;
    struct invalidation {
        u32 index;
        unsigned offset, length;
    };
    std::vector<invalidation> invalidated;
    int launder_result = 0;
    bool release_ok = true;
};

inline aops_record* recorder;

inline void rec_freepage(page* p) { recorder->freed.push_back(p); }
inline int rec_launder(page* p)
{
    recorder->laundered.push_back(p);
    if (!recorder->launder_result)
        page_flag_clear(p, PG_dirty);  // written back
    return recorder->launder_result;
}
inline void rec_invalidatepage(page* p, unsigned offset, unsigned length)
{
    recorder->invalidated.push_back({u32(p->index), offset, length});
    if (offset == 0 && length == PAGE_SIZE)
        page_flag_clear(p, PAGE_PRIVATE_MASK);  // the whole page: its private data goes
}
inline int rec_releasepage(page* p, gfp_t)
{
    if (recorder->release_ok)
        page_flag_clear(p, PAGE_PRIVATE_MASK);
    return recorder->release_ok;
}

inline const address_space_operations recording_aops = {
    .invalidatepage = rec_invalidatepage,
    .releasepage = rec_releasepage,
    .freepage = rec_freepage,
    .launder_page = rec_launder,
};

class PageCacheTest : public locktest::LockTest {
protected:
    inode ino;
    address_space* mapping = &ino.i_data;
    aops_record ops;
    u32 taint_before = 0;

    void SetUp() override
    {
        LockTest::SetUp();
        host::alloc_fail_after = -1;
        host::pages_boot(host::ARENA_PAGES, true);
        radix_tree_cache_init();
        pagecache_init();
        inode_init_once(&ino);
        ino.i_mode = S_IFREG | 0644;
        ino.i_blkbits = 12;
        ino.i_mapping = mapping;
        mapping->host = &ino;
        mapping->a_ops = &recording_aops;
        mapping->gfp_mask = GFP_KERNEL;
        recorder = &ops;
        // Once-only warnings warn again in every case; taints a case adds go with it.
        bug_entries_clear_once();
        taint_before = taint_mask;
    }

    void TearDown() override
    {
        host::alloc_fail_after = -1;
        // Whatever a case left in the cache goes, as at inode eviction.
        truncate_inode_pages_final(mapping);
        EXPECT_EQ(mapping->nr_pages, 0u);
        EXPECT_EQ(mapping->nr_value_entries, 0u);
        lru_add_drain();
        xa_destroy(&mapping->i_pages);
        rcu_barrier();
        recorder = nullptr;
        taint_mask = taint_before;
        LockTest::TearDown();
    }

    // A new page with one reference (the caller's).
    static page* new_page()
    {
        page* p = alloc_page(GFP_KERNEL);
        EXPECT_NE(p, nullptr);
        return p;
    }

    // A page of the cache at `index`, unlocked, up to date, filled with `fill`; the caller
    // keeps no reference.
    page* cached(u32 index, unsigned char fill = 0xaa)
    {
        page* p = new_page();
        memset(page_address(p), fill, PAGE_SIZE);
        EXPECT_EQ(add_to_page_cache_lru(p, mapping, index, GFP_KERNEL), 0);
        SetPageUptodate(p);
        unlock_page(p);
        put_page(p);
        return p;
    }

    // The page in the tree at `index`, or null (no reference taken).
    page* at(u32 index)
    {
        void* e = xa_load(&mapping->i_pages, index);
        return e && !xa_is_value(e) ? static_cast<page*>(e) : nullptr;
    }

    // Leaves a shadow entry at `index`, as reclaim does when it evicts a page.
    void shadow(u32 index, unsigned long value = 7)
    {
        ASSERT_EQ(xa_store(&mapping->i_pages, index, xa_mk_value(value), GFP_KERNEL), nullptr);
        mapping->nr_value_entries++;
    }

    static long file_pages() { return long(global_node_page_state(NR_FILE_PAGES)); }
    static unsigned char byte(page* p, unsigned off) { return static_cast<unsigned char*>(page_address(p))[off]; }
};

}  // namespace pctest
