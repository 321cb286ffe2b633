// The pipe record and its buffer tables: ring sizing against the per-user limits, the
// accounting and references a pipe's life leaves behind (none), the spare page, stealing and
// duplicating buffers, and the page-cache tables' view of truncated or unread pages.
#include <gtest/gtest.h>

#include <host_console.h>

#include <optional>
#include <string>

#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/mm_types.h>
#include <varnu/pagemap.h>
#include <varnu/pipe.h>
#include <varnu/printk.h>
#include <varnu/user_record.h>

#include "host_cred.h"

#include <host_alloc.h>
#include <host_pages.h>

// Inside the namespace: the host C library has a function of the record's name.
namespace varnu {
namespace {

std::string console;

struct Pipe : ::testing::Test {
    long pages_at_start = 0;
    long allocs_at_start = 0;
    int user_refs_at_start = 0;
    std::optional<host::console_capture> log_capture;

    void SetUp() override
    {
        pages_at_start = host::pages_live();
        allocs_at_start = host::alloc_live;
        user_refs_at_start = atomic_read(&root_user_record.count);
        console.clear();
        log_capture.emplace(&console);
    }
    void TearDown() override
    {
        pipe_max_size = 1048576;
        pipe_user_pages_soft = 16384;
        pipe_user_pages_hard = 0;
        host::alloc_fail_after = -1;
        log_capture.reset();
        // Whatever a test made, it gave back: pages, allocations, user references, charges.
        EXPECT_EQ(host::pages_live(), pages_at_start);
        EXPECT_EQ(host::alloc_live, allocs_at_start);
        EXPECT_EQ(atomic_read(&root_user_record.count), user_refs_at_start);
        EXPECT_EQ(atomic_read(&root_user_record.pipe_bufs), 0);
    }

    // Puts a fresh page (one reference) into the next free slot with the given table.
    static pipe_buffer* push_page(pipe* p, const pipe_buf_operations* ops, unsigned len = 100)
    {
        pipe_buffer* buf = &p->bufs[pipe_slot_index(p, p->curbuf + p->nrbufs)];
        buf->page = alloc_page(GFP_KERNEL);
        buf->offset = 0;
        buf->len = len;
        buf->ops = ops;
        buf->flags = 0;
        p->nrbufs++;
        return buf;
    }
};

TEST_F(Pipe, RoundPipeSizeToAPowerOfTwoOfPages)
{
    struct {
        unsigned long size, rounded;
    } cases[] = {
        {0, 4096},          {1, 4096},           {4095, 4096},        {4096, 4096},
        {4097, 8192},       {65535, 65536},      {65537, 131072},     {0x40000001, 0x80000000},
        {0x80000000, 0x80000000}, {0x80000001, 0}, {~0UL, 0},
    };
    for (auto& c : cases)
        EXPECT_EQ(round_pipe_size_pow2(c.size), c.rounded) << std::hex << c.size;
}

TEST_F(Pipe, NewPipeHasSixteenSlotsChargedToTheUserUntilFreed)
{
    pipe* p = alloc_pipe();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->buffers, 16u);
    EXPECT_EQ(p->nrbufs, 0u);
    EXPECT_EQ(p->read_opens, 1u);
    EXPECT_EQ(p->write_opens, 1u);
    EXPECT_EQ(p->user, &root_user_record);
    EXPECT_EQ(atomic_read(&root_user_record.pipe_bufs), 16);
    EXPECT_EQ(atomic_read(&root_user_record.count), user_refs_at_start + 1);
    for (unsigned s = 0; s < p->buffers; s++)
        EXPECT_EQ(p->bufs[s].ops, nullptr);
    free_pipe(p);
}

TEST_F(Pipe, RingSizeFollowsTheLimitsAndPrivilege)
{
    struct {
        const char* what;
        bool privileged;
        unsigned max_size;
        unsigned long soft, hard, charged_before;
        unsigned buffers;  // 0: no pipe
    } cases[] = {
        {"defaults", false, 1048576, 16384, 0, 0, 16},
        {"small max size", false, 8192, 16384, 0, 0, 2},
        {"small max size, privileged", true, 8192, 16384, 0, 0, 16},
        {"at the soft limit", false, 1048576, 32, 0, 16, 16},
        {"past the soft limit", false, 1048576, 32, 0, 17, 2},
        {"past the soft limit, privileged", true, 1048576, 32, 0, 17, 16},
        {"soft limit 0 is none", false, 1048576, 0, 0, 100000, 16},
        {"at the hard limit", false, 1048576, 0, 32, 16, 16},
        {"past the hard limit", false, 1048576, 0, 32, 17, 0},
        {"past the hard limit, privileged", true, 1048576, 0, 32, 17, 16},
        {"past both, two slots still too many", false, 1048576, 10, 10, 9, 0},
        {"past soft, two slots fit under hard", false, 1048576, 10, 12, 9, 2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        host::cred_scope creds;
        if (!c.privileged)
            creds.unprivileged();
        pipe_max_size = c.max_size;
        pipe_user_pages_soft = c.soft;
        pipe_user_pages_hard = c.hard;
        atomic_set(&root_user_record.pipe_bufs, long(c.charged_before));
        pipe* p = alloc_pipe();
        if (!c.buffers) {
            EXPECT_EQ(p, nullptr);
        } else {
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->buffers, c.buffers);
            EXPECT_EQ(atomic_read(&root_user_record.pipe_bufs), long(c.charged_before + c.buffers));
            free_pipe(p);
        }
        // A refused pipe, like a freed one, leaves the charge as it was.
        EXPECT_EQ(atomic_read(&root_user_record.pipe_bufs), long(c.charged_before));
        atomic_set(&root_user_record.pipe_bufs, 0L);
    }
}

TEST_F(Pipe, AllocationFailuresUndoTheCharge)
{
    for (long ok : {0L, 1L}) {  // the record, then the ring
        host::alloc_fail_after = ok;
        EXPECT_EQ(alloc_pipe(), nullptr) << ok;
        host::alloc_fail_after = -1;
    }
}

TEST_F(Pipe, FreeingReleasesEveryOccupiedSlotAndTheSparePage)
{
    pipe* p = alloc_pipe();
    ASSERT_NE(p, nullptr);
    p->curbuf = 14;  // the occupied slots wrap around the end of the ring
    push_page(p, &anon_buf_ops);
    push_page(p, &packet_buf_ops);
    push_page(p, &iter_page_buf_ops);
    pipe_buffer* shared = push_page(p, &cache_page_buf_ops);
    get_page(shared->page);  // a page cache's reference outlives the pipe
    page* cached = shared->page;
    p->spare_page = alloc_page(GFP_KERNEL);
    EXPECT_EQ(host::pages_live(), pages_at_start + 5);
    free_pipe(p);
    EXPECT_EQ(page_count(cached), 1);
    EXPECT_EQ(host::pages_live(), pages_at_start + 1);
    put_page(cached);
}

TEST_F(Pipe, AnonymousReleaseKeepsOneSparePage)
{
    pipe* p = alloc_pipe();
    ASSERT_NE(p, nullptr);
    pipe_buffer* a = push_page(p, &anon_buf_ops);
    pipe_buffer* b = push_page(p, &anon_buf_ops);
    pipe_buffer* dup = push_page(p, &anon_nomerge_buf_ops);
    page* first = a->page;
    page* shared = dup->page;
    get_page(shared);  // a duplicate elsewhere still holds it

    pipe_slot_release(p, dup);  // not the pipe's alone: only the reference goes
    EXPECT_EQ(p->spare_page, nullptr);
    EXPECT_EQ(page_count(shared), 1);
    pipe_slot_release(p, a);  // the first sole page is kept back
    EXPECT_EQ(p->spare_page, first);
    EXPECT_EQ(page_count(first), 1);
    EXPECT_EQ(a->ops, nullptr);
    long live = host::pages_live();
    pipe_slot_release(p, b);  // one spare is enough
    EXPECT_EQ(p->spare_page, first);
    EXPECT_EQ(host::pages_live(), live - 1);

    p->nrbufs = 0;
    put_page(shared);
    free_pipe(p);
}

TEST_F(Pipe, StealTakesOnlyPagesWithOneReference)
{
    pipe* p = alloc_pipe();
    ASSERT_NE(p, nullptr);
    for (const pipe_buf_operations* ops : {&anon_buf_ops, &iter_page_buf_ops}) {
        pipe_buffer* buf = push_page(p, ops);
        get_page(buf->page);
        EXPECT_EQ(pipe_buf_steal(p, buf), 1);
        EXPECT_FALSE(PageLocked(buf->page));
        put_page(buf->page);
        EXPECT_EQ(pipe_buf_steal(p, buf), 0);
        EXPECT_TRUE(PageLocked(buf->page));  // taken locked, for the new owner to unlock
        unlock_page(buf->page);
    }
    pipe_buffer* sock = push_page(p, &nosteal_pipe_buf_ops);
    EXPECT_EQ(pipe_buf_steal(p, sock), 1);
    EXPECT_FALSE(PageLocked(sock->page));
    free_pipe(p);
}

TEST_F(Pipe, StealUnchargesTheWritersMemoryController)
{
    pipe* p = alloc_pipe();
    ASSERT_NE(p, nullptr);
    pipe_buffer* buf = push_page(p, &anon_buf_ops);
    buf->page->page_kind_word &= ~PG_kmemcg;
    int controller;
    buf->page->mem_cgroup = &controller;
    ASSERT_TRUE(PageKmemcg(buf->page));
    EXPECT_EQ(pipe_buf_steal(p, buf), 0);
    EXPECT_FALSE(PageKmemcg(buf->page));
    EXPECT_EQ(buf->page->mem_cgroup, nullptr);
    unlock_page(buf->page);
    free_pipe(p);
}

TEST_F(Pipe, GetTakesAReferenceUnlessThePageIsGone)
{
    pipe* p = alloc_pipe();
    ASSERT_NE(p, nullptr);
    pipe_buffer* buf = push_page(p, &anon_buf_ops);
    EXPECT_TRUE(pipe_buf_get(p, buf));
    EXPECT_EQ(page_count(buf->page), 2);
    put_page(buf->page);

    page dead = {};  // a descriptor whose count has fallen to zero
    pipe_buffer stale = {&dead, 0, 10, &anon_buf_ops, 0, 0};
    EXPECT_FALSE(pipe_buf_get(p, &stale));
    EXPECT_EQ(page_count(&dead), 0);
    EXPECT_NE(console.find("WARNING"), std::string::npos);
    free_pipe(p);
}

TEST_F(Pipe, ForbidMergeChangesOnlyMergeableBuffers)
{
    struct {
        const pipe_buf_operations *before, *after;
    } cases[] = {
        {&anon_buf_ops, &anon_nomerge_buf_ops},
        {&anon_nomerge_buf_ops, &anon_nomerge_buf_ops},
        {&packet_buf_ops, &packet_buf_ops},
        {&cache_page_buf_ops, &cache_page_buf_ops},
        {&iter_page_buf_ops, &iter_page_buf_ops},
    };
    for (auto& c : cases) {
        pipe_buffer buf = {};
        buf.ops = c.before;
        pipe_buf_forbid_merge(&buf);
        EXPECT_EQ(buf.ops, c.after);
    }
}

TEST_F(Pipe, OnlyPipesWithFilesAreLocked)
{
    pipe* a = alloc_pipe();
    pipe* b = alloc_pipe();
    ASSERT_TRUE(a && b);
    pipe_lock(a);  // internal: no files
    EXPECT_FALSE(mutex_is_locked(&a->mutex));
    pipe_unlock(a);
    a->file_count = 2;
    b->file_count = 1;
    pipe_lock_pair(b, a);
    EXPECT_TRUE(mutex_is_locked(&a->mutex));
    EXPECT_TRUE(mutex_is_locked(&b->mutex));
    pipe_unlock(a);
    pipe_unlock(b);
    EXPECT_FALSE(mutex_is_locked(&a->mutex) || mutex_is_locked(&b->mutex));
    free_pipe(a);
    free_pipe(b);
}

// Page-cache pages lent to a pipe: a page of a mapping's cache, as a read of a file leaves it.
struct PageCacheBuffers : Pipe {
    address_space cache_record{};
    address_space* cache = &cache_record;
    pipe* p = nullptr;
    pipe_buffer* buf = nullptr;

    void SetUp() override
    {
        Pipe::SetUp();
        xa_init_flags(&cache->i_pages, MAPPING_XA_FLAGS);
        p = alloc_pipe();
        ASSERT_NE(p, nullptr);
        buf = push_page(p, &cache_page_buf_ops);
        ASSERT_EQ(add_to_page_cache(buf->page, cache, 0, GFP_KERNEL), 0);  // the cache's reference
        unlock_page(buf->page);
    }
    void TearDown() override
    {
        page* pg = buf->page;
        pg->flags &= ~(PG_uptodate | PG_private);
        if (pg->mapping) {
            lock_page(pg);
            delete_from_page_cache(pg);
            unlock_page(pg);
        }
        free_pipe(p);
        Pipe::TearDown();
    }
};

TEST_F(PageCacheBuffers, ConfirmReportsUnreadAndTruncatedPages)
{
    struct {
        bool uptodate, mapped;
        int result;
    } cases[] = {{true, true, 0}, {true, false, 0}, {false, true, -EIO}, {false, false, -ENODATA}};
    for (auto& c : cases) {
        buf->page->flags = (buf->page->flags & ~PG_uptodate) | (c.uptodate ? PG_uptodate : 0);
        buf->page->mapping = c.mapped ? cache : nullptr;
        EXPECT_EQ(pipe_buf_confirm(p, buf), c.result);
        EXPECT_FALSE(PageLocked(buf->page));
    }
    buf->page->mapping = cache;
}

TEST_F(PageCacheBuffers, StealTakesThePageOutOfItsCache)
{
    buf->page->flags |= PG_uptodate;
    EXPECT_EQ(pipe_buf_steal(p, buf), 0);
    EXPECT_TRUE(PageLocked(buf->page));
    EXPECT_EQ(page_mapping(buf->page), nullptr);
    EXPECT_EQ(page_count(buf->page), 1);  // the cache's reference went with it
    EXPECT_TRUE(buf->flags & PIPE_BUF_FLAG_CACHE);
    unlock_page(buf->page);
    pipe_slot_release(p, buf);  // the release forgets where the page came from
    EXPECT_FALSE(buf->flags & PIPE_BUF_FLAG_CACHE);
    p->nrbufs = 0;
}

TEST_F(PageCacheBuffers, StealRefusesPagesOthersHold)
{
    buf->page->flags |= PG_uptodate;
    get_page(buf->page);  // a third holder
    EXPECT_EQ(pipe_buf_steal(p, buf), 1);
    put_page(buf->page);
    buf->page->flags |= PG_private;  // private data only its file system can release
    EXPECT_EQ(pipe_buf_steal(p, buf), 1);
    buf->page->flags &= ~PG_private;
    void* m = buf->page->mapping;
    buf->page->mapping = nullptr;  // truncated
    EXPECT_EQ(pipe_buf_steal(p, buf), 1);
    buf->page->mapping = m;
    EXPECT_FALSE(PageLocked(buf->page));
    EXPECT_EQ(page_mapping(buf->page), cache);
    EXPECT_EQ(page_count(buf->page), 2);
    EXPECT_FALSE(buf->flags & PIPE_BUF_FLAG_CACHE);
}

TEST_F(Pipe, UserPagesAreStolenOnlyWhenGiven)
{
    pipe* p = alloc_pipe();
    ASSERT_NE(p, nullptr);
    pipe_buffer* buf = push_page(p, &user_page_buf_ops);
    EXPECT_EQ(pipe_buf_steal(p, buf), 1);
    EXPECT_FALSE(PageLocked(buf->page));
    buf->flags = PIPE_BUF_FLAG_GIFT;
    EXPECT_EQ(pipe_buf_steal(p, buf), 0);
    EXPECT_TRUE(PageLocked(buf->page));
    EXPECT_TRUE(buf->flags & PIPE_BUF_FLAG_CACHE);
    unlock_page(buf->page);
    free_pipe(p);
}

}  // namespace
}  // namespace varnu
