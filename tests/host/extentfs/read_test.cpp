// Page-cache reads over extents: which blocks go to the device, which are zero-filled, what
// inline data may be, and the life of a page's block state.
#include "extentfs_fixture.h"

#include "../../../fs/iomap/iomap_internal.h"

namespace varnu::extent_test {
namespace {

using ReadTest = ExtentTest;

// A locked page of the file's cache at `index`, not yet read (the cache holds the reference).
page* fresh_page(inode* ino, u32 index)
{
    page* p = grab_cache_page(ino->i_mapping, index);
    EXPECT_NE(p, nullptr);
    put_page(p);
    return p;
}

// Read-ahead's list of new pages for [first, first + n): the lowest index at the tail.
struct page_list {
    list_head head;
    page_list(u32 first, unsigned n)
    {
        list_init(&head);
        for (unsigned i = 0; i < n; i++) {
            page* p = alloc_page(GFP_KERNEL);
            p->index = first + i;
            list_push_front(&p->lru, &head);
        }
    }
};

TEST_F(ReadTest, UptodateBlocksAreNotReadAgain)
{
    fill_disk(0, PG, 'a');
    inode* ino = file(10, 3 * PG, {{0, 3 * PG, IOMAP_KIND_MAPPED, 0, 0}});
    page* p = fresh_page(ino, 0);
    iomap_block_state* st = iomap_detail::iomap_attach_block_state(ino, p);
    ASSERT_NE(st, nullptr);
    st->uptodate = 0x9;  // blocks 0 and 3
    memset(page_address(p), 'x', PG);
    EXPECT_EQ(iomap_readpage(p, &extent_ops), 0);
    settle();
    // Blocks 1 and 2 in one request; 0 and 3 keep what they held.
    ASSERT_EQ(rd->log_len, 1u);
    EXPECT_EQ(rd->log[0].sector, 2u);
    EXPECT_EQ(rd->log[0].bytes, 2048u);
    EXPECT_TRUE(PageUptodate(p));
    EXPECT_FALSE(PageLocked(p));
    const char* d = static_cast<char*>(page_address(p));
    EXPECT_EQ(d[0], 'x');
    EXPECT_EQ(std::string(d + 1024, 2048), std::string(2048, 'a'));
    EXPECT_EQ(d[3072], 'x');
}

TEST_F(ReadTest, BlocksPastTheEndOfFileAreZeroedNotRead)
{
    fill_disk(0, PG, 'b');
    // 1500 bytes: the last byte is in block 1.
    inode* ino = file(10, 1500, {{0, PG, IOMAP_KIND_MAPPED, 0, 0}});
    EXPECT_EQ(cached(ino, 0, 0, 2048), std::string(2048, 'b'));
    EXPECT_EQ(cached(ino, 0, 2048, 2048), std::string(2048, '\0'));
    ASSERT_EQ(rd->log_len, 1u);
    EXPECT_EQ(rd->log[0].bytes, 2048u);
}

struct kind_case {
    const char* name;
    u16 kind;
};

TEST_F(ReadTest, PagesWithoutDataOnTheDeviceAreZeroFilledWithoutIo)
{
    const kind_case cases[] = {
        {"hole", IOMAP_KIND_HOLE},
        {"unwritten", IOMAP_KIND_UNWRITTEN},
        {"delayed allocation", IOMAP_KIND_DELALLOC},
    };
    fill_disk(0, 8 * PG, 'c');
    for (const kind_case& c : cases) {
        SCOPED_TRACE(c.name);
        inode* ino = file(12, 2 * PG);
        if (c.kind != IOMAP_KIND_HOLE)
            add_extent(ino, {0, 2 * PG, c.kind, 0, 0});
        unsigned before = rd->log_len;
        EXPECT_EQ(cached(ino, 1), std::string(PG, '\0'));
        EXPECT_EQ(rd->log_len, before);
    }
}

TEST_F(ReadTest, AdjacentPagesOfOneExtentShareOneRequest)
{
    fill_disk(8 * PG, 4 * PG, 'd');
    inode* ino = file(12, 4 * PG, {{0, 4 * PG, IOMAP_KIND_MAPPED, 0, 8 * PG}});
    page_list pl(0, 4);
    EXPECT_EQ(iomap_readpages(ino->i_mapping, &pl.head, 4, &extent_ops), 0);
    EXPECT_TRUE(list_empty(&pl.head));
    settle();
    ASSERT_EQ(rd->log_len, 1u);
    EXPECT_EQ(rd->log[0].sector, 64u);
    EXPECT_EQ(rd->log[0].bytes, 4 * PG);
    for (u32 i = 0; i < 4; i++)
        EXPECT_EQ(cached(ino, i, 0, 16), std::string(16, 'd'));
}

TEST_F(ReadTest, ReadaheadSkipsPagesAlreadyCached)
{
    fill_disk(0, 3 * PG, 'e');
    inode* ino = file(12, 3 * PG, {{0, 3 * PG, IOMAP_KIND_MAPPED, 0, 0}});
    page* mid = grab_cache_page(ino->i_mapping, 1);
    ASSERT_NE(mid, nullptr);
    memset(page_address(mid), 'm', PG);
    SetPageUptodate(mid);
    unlock_page(mid);
    put_page(mid);
    page_list pl(0, 3);
    EXPECT_EQ(iomap_readpages(ino->i_mapping, &pl.head, 3, &extent_ops), 0);
    EXPECT_TRUE(list_empty(&pl.head));
    settle();
    // Two requests around the cached page, which keeps its contents.
    EXPECT_EQ(rd->log_len, 2u);
    EXPECT_EQ(cached(ino, 0, 0, 8), std::string(8, 'e'));
    EXPECT_EQ(cached(ino, 1, 0, 8), std::string(8, 'm'));
    EXPECT_EQ(cached(ino, 2, 0, 8), std::string(8, 'e'));
}

TEST_F(ReadTest, DeviceErrorMarksThePage)
{
    inode* ino = file(12, PG, {{0, PG, IOMAP_KIND_MAPPED, 0, 0}});
    test_ramdisk::ramdisk_add_fault(rd, {0, 7, test_ramdisk::fault_kind::error, BLK_STATUS_IO, 0, -1});
    page* p = fresh_page(ino, 0);
    EXPECT_EQ(iomap_readpage(p, &extent_ops), 0);
    settle();
    EXPECT_TRUE(PageError(p));
    EXPECT_FALSE(PageUptodate(p));
    EXPECT_FALSE(PageLocked(p));
}

TEST_F(ReadTest, InlineDataFillsPageZero)
{
    inode* ino = file(12, 11);
    set_inline(ino, "inline text", 11, 100);
    std::string s = cached(ino, 0, 0, 16);
    EXPECT_EQ(s, std::string("inline text") + std::string(5, '\0'));
    EXPECT_EQ(rd->log_len, 0u);
}

// Inline data belongs to page 0 and must fit in the room left in its own page: a record that
// breaks this is refused, not read out of bounds.
TEST_F(ReadTest, InlineDataOutsideItsLimitsIsRefused)
{
    struct limit_case {
        const char* name;
        s64 size;
        unsigned offset;  // of the data in its page
        u32 index;        // page read
    } cases[] = {
        {"larger than the room left in its page", 200, PG - 100, 0},
        {"in a page other than the first", 10, 0, 1},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.name);
        bug_entries_clear_once();
        log.clear();
        inode* ino = file(12, c.size);
        set_inline(ino, "0123456789", 10, c.offset);
        if (c.index) {
            // The record claims page 1 as well.
            record_of(ino)->map[0].length = 2 * PG;
            ino->i_size = PG + 10;
        }
        page* p = fresh_page(ino, c.index);
        EXPECT_EQ(iomap_readpage(p, &extent_ops), 0);
        EXPECT_TRUE(PageError(p));
        EXPECT_FALSE(PageUptodate(p));
        EXPECT_FALSE(PageLocked(p));
        EXPECT_TRUE(logged("WARNING:")) << log;
        // Once only.
        log.clear();
        ClearPageError(p);
        lock_page(p);
        EXPECT_EQ(iomap_readpage(p, &extent_ops), 0);
        EXPECT_TRUE(PageError(p));
        EXPECT_FALSE(logged("WARNING:")) << log;
    }
}

TEST_F(ReadTest, PartialUptodateAndStateLifetime)
{
    inode* ino = file(10, PG, {{0, PG, IOMAP_KIND_MAPPED, 0, 0}});
    page* p = fresh_page(ino, 0);
    iomap_block_state* st = iomap_detail::iomap_attach_block_state(ino, p);
    st->uptodate = 0x6;  // blocks 1 and 2
    EXPECT_EQ(iomap_is_partially_uptodate(p, 1024, 2048), 1);
    EXPECT_EQ(iomap_is_partially_uptodate(p, 1000, 100), 0);
    EXPECT_EQ(iomap_is_partially_uptodate(p, 2048, 4096), 0);  // clipped to the page: block 3
    const int refs = page_ref_count(p);
    iomap_invalidatepage(p, 0, 1024);
    EXPECT_TRUE(PagePrivate(p));
    iomap_invalidatepage(p, 0, PG);
    EXPECT_FALSE(PagePrivate(p));
    EXPECT_EQ(page_ref_count(p), refs - 1);
    EXPECT_EQ(iomap_is_partially_uptodate(p, 0, 16), 0);
    unlock_page(p);
}

TEST_F(ReadTest, ReleaseRefusesDirtyPages)
{
    inode* ino = file(10, PG, {{0, PG, IOMAP_KIND_MAPPED, 0, 0}});
    page* p = fresh_page(ino, 0);
    (void)iomap_detail::iomap_attach_block_state(ino, p);
    page_flag_set(p, PG_dirty);
    EXPECT_EQ(iomap_releasepage(p, GFP_KERNEL), 0);
    EXPECT_TRUE(PagePrivate(p));
    page_flag_clear(p, PG_dirty);
    EXPECT_EQ(iomap_releasepage(p, GFP_KERNEL), 1);
    EXPECT_FALSE(PagePrivate(p));
    unlock_page(p);
}

}  // namespace
}  // namespace varnu::extent_test

namespace varnu::extent_test {
namespace {

TEST_F(ReadTest, MigrationMovesTheBlockStateToTheNewPage)
{
    fill_disk(0, PG, 'g');
    inode* ino = file(10, PG, {{0, PG, IOMAP_KIND_MAPPED, 0, 0}});
    EXPECT_EQ(cached(ino, 0, 0, 1), "g");
    lru_add_drain();  // the pending LRU addition holds a reference of its own
    page* old = find_get_page(ino->i_mapping, 0);  // the isolation reference
    ASSERT_NE(old, nullptr);
    iomap_block_state* st = iomap_detail::block_state_of(old);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->uptodate, 0xfu);
    lock_page(old);
    page* fresh = alloc_page(GFP_KERNEL);
    __SetPageLocked(fresh);
    const int fresh_refs = page_ref_count(fresh);
    EXPECT_EQ(iomap_migrate_page(ino->i_mapping, fresh, old, 0), 0);
    EXPECT_EQ(iomap_detail::block_state_of(fresh), st);
    EXPECT_FALSE(PagePrivate(old));
    EXPECT_EQ(page_ref_count(fresh), fresh_refs + 2);  // the cache's and the state's
    EXPECT_TRUE(PageUptodate(fresh));
    EXPECT_EQ(std::string(static_cast<char*>(page_address(fresh)), 4), "gggg");
    // The migration's caller takes a moved cache page out of its file before letting it go;
    // freed with its mapping still set, the page is a bad page when the free lists check it.
    old->mapping = nullptr;
    unlock_page(fresh);
    put_page(fresh);
    unlock_page(old);
    put_page(old);
}

}  // namespace
}  // namespace varnu::extent_test
