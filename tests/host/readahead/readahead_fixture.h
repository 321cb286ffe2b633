// A file's page cache over the real page allocator and a registered-style backing device
// whose readahead limits a case sets: the mapping's readpage (or readpages, through
// read_cache_pages) records every page it is asked to read, with whether it carried the
// readahead marker, and makes it uptodate. Each case starts from a freshly booted page
// allocator and ends with every page given back.
#pragma once

// Before gtest, whose C headers define errno values as macros.
#include <varnu/errno.h>

#include <host_pages.h>

#include <gtest/gtest.h>

#include <vector>

#include <uapi/varnu/stat.h>
#include <varnu/address_space.h>
#include <varnu/backing-dev.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/inode.h>
#include <varnu/mm_inline.h>
#include <varnu/pagemap.h>
#include <varnu/radix-tree.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/readahead.h>
#include <varnu/super.h>
#include <varnu/swap.h>

#include "../bdi/bdi_setup.h"

namespace varnu::ratest {

constexpr u32 PG = 4096;

struct read_seen {
    u32 index;
    bool marker;
};

struct ra_record {
    std::vector<read_seen> reads;      // every page readpage or the filler saw, in order
    std::vector<unsigned> batches;     // the page counts readpages was handed
    std::vector<u32> invalidated;      // pages whose private data was invalidated
    long fail_at = -1;                 // the filler fails on this index
    unsigned unplugged = 0;            // readpage or readpages calls made without a block plug
};

inline ra_record* rec;

inline int rec_fill(void*, page* p)
{
    rec->reads.push_back({u32(p->index), PageReclaim(p)});
    if (long(p->index) == rec->fail_at) {
        unlock_page(p);
        return -EIO;
    }
    SetPageUptodate(p);
    unlock_page(p);
    return 0;
}

inline int rec_readpage(filp*, page* p)
{
    rec->unplugged += !current->plug;
    return rec_fill(nullptr, p);
}

inline int rec_readpages(filp*, address_space* mapping, list_head* pages, unsigned nr)
{
    rec->batches.push_back(nr);
    rec->unplugged += !current->plug;
    return read_cache_pages(mapping, pages, rec_fill, nullptr);
}

inline void rec_invalidatepage(page* p, unsigned offset, unsigned length)
{
    rec->invalidated.push_back(u32(p->index));
    if (offset == 0 && length == PG)
        page_flag_clear(p, PAGE_PRIVATE_MASK);
}

inline const address_space_operations readpage_aops = {
    .readpage = rec_readpage,
    .invalidatepage = rec_invalidatepage,
};

inline const address_space_operations readpages_aops = {
    .readpage = rec_readpage,
    .readpages = rec_readpages,
    .invalidatepage = rec_invalidatepage,
};

class ReadaheadTest : public ::testing::Test {
protected:
    superblock* sb = nullptr;
    backing_dev_info* bdi = nullptr;
    inode ino;
    address_space* mapping = &ino.i_data;
    file_ra_state ra{};
    ra_record seen;
    long pages_at_start = 0;

    void SetUp() override
    {
        ASSERT_TRUE(test::bdi_host_setup());
        host::pages_boot(host::ARENA_PAGES, true);
        radix_tree_cache_init();
        pagecache_init();
        pages_at_start = host::pages_live();
        bdi = bdi_alloc(0);
        ASSERT_NE(bdi, nullptr);
        bdi->ra_pages = 32;
        bdi->io_pages = 0;
        sb = new superblock();
        sb->s_bdi = bdi;
        sb->s_maxbytes = 0x7fffffffffffffffll;
        inode_init_once(&ino);
        ino.i_mode = S_IFREG | 0644;
        ino.i_blkbits = 12;
        ino.i_sb = sb;
        ino.i_mapping = mapping;
        mapping->host = &ino;
        mapping->a_ops = &readpage_aops;
        mapping->gfp_mask = GFP_KERNEL;
        set_pages(64);
        rec = &seen;
        file_ra_state_init(&ra, mapping);
    }

    void TearDown() override
    {
        truncate_inode_pages_final(mapping);
        EXPECT_EQ(mapping->nr_pages, 0u);
        lru_add_drain();
        xa_destroy(&mapping->i_pages);
        rcu_barrier();
        sb->s_bdi = nullptr;
        delete sb;
        bdi_put(bdi);
        rec = nullptr;
        EXPECT_EQ(host::pages_live(), pages_at_start) << "pages were leaked";
    }

    void set_pages(u32 n) { i_size_write(&ino, s64(n) * PG); }

    page* at(u32 index)
    {
        void* e = xa_load(&mapping->i_pages, index);
        return e && !xa_is_value(e) ? static_cast<page*>(e) : nullptr;
    }

    // An uptodate page in the cache at index, as an earlier read would have left it.
    page* cached(u32 index)
    {
        page* p = alloc_page(GFP_KERNEL);
        EXPECT_NE(p, nullptr);
        EXPECT_EQ(add_to_page_cache_lru(p, mapping, index, GFP_KERNEL), 0);
        SetPageUptodate(p);
        unlock_page(p);
        put_page(p);
        return p;
    }

    // The indices read since the last call, and whether each carried the marker.
    std::vector<u32> read_indices()
    {
        std::vector<u32> out;
        for (const read_seen& r : seen.reads)
            out.push_back(r.index);
        return out;
    }
    std::vector<u32> marked()
    {
        std::vector<u32> out;
        for (const read_seen& r : seen.reads)
            if (r.marker)
                out.push_back(r.index);
        return out;
    }

    static std::vector<u32> range(u32 first, u32 end)
    {
        std::vector<u32> out;
        for (u32 i = first; i < end; i++)
            out.push_back(i);
        return out;
    }
};

}  // namespace varnu::ratest
