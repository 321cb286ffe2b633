// AIO contexts: the checks of io_setup, the ring header and sizes user space maps, the
// system-wide event count and its limit, the address space's table (growth, slot reuse),
// destroy and teardown, and the moves of the ring (mremap, page migration).
#include "aio_fixture.h"

#include <varnu/mm_inline.h>
#include <varnu/sysctl.h>
#include <varnu/swap.h>

namespace varnu::aio_test {
namespace {

TEST_F(AioTest, SetupRefusesBadArgumentsWithTheirErrors)
{
    // The requested count is doubled in 32 bits before its size is checked. 0x400001 becomes
    // 0x800002 and is refused, 0x400000 becomes exactly 0x800000 and passes, and 0x80000000 wraps
    // to 0 and passes as well. The last two are stopped by a later check, which is why they report
    // -EAGAIN instead of -EINVAL.
    struct Case {
        const char* what;
        unsigned nr;
        unsigned long initial;  // the value at the result pointer
        unsigned long limit;
        long want;
    } cases[] = {
        {"no events", 0, 0, 65536, -EINVAL},
        {"result pointer not zero", 8, 1, 65536, -EINVAL},
        {"doubled count above 0x800000", 0x400001, 0, ~0ul, -EINVAL},
        {"doubled count wraps to 0", 0x80000000u, 0, ~0ul, -EAGAIN},
        {"largest size, limit too small", 0x400000, 0, 65536, -EAGAIN},
        {"above the limit", 65537, 0, 65536, -EAGAIN},
    };
    for (const Case& c : cases) {
        // The doubled-count rows for 0x400001 and 0x80000000 run with the largest possible limit,
        // so the system-wide limit cannot be what refuses them.
        aio_event_limit = c.limit;
        unsigned long id = c.initial;
        EXPECT_EQ(aio_context_create(c.nr, &id), c.want) << c.what;
        EXPECT_EQ(id, c.initial) << c.what;
        // A table here would mean that a refused call had already got as far as installing a
        // context in the address space.
        EXPECT_EQ(mm.ioctx_table, nullptr) << c.what;
    }
    aio_event_limit = limit_before;
    EXPECT_EQ(aio_event_total, total_before);
}

TEST_F(AioTest, SetupFaultsOnAnUnwritableResultAndLeavesNoContext)
{
    unsigned long id = 0;
    {
        // The inner block ends the window before the remaining check, so only the call itself
        // meets the fault.
        fileio_test::fault_window w(&id, sizeof(id));
        EXPECT_EQ(aio_context_create(8, &id), -EFAULT);
    }
    EXPECT_EQ(aio_event_total, total_before);
}

// Every allocation of io_setup failing in turn: -ENOMEM, nothing charged, nothing mapped,
// nothing left behind (the fixture counts allocations and pages at the end).
TEST_F(AioTest, SetupOutOfMemoryAtEachStepUndoesItself)
{
    bool succeeded = false;
    long failures = 0;
    // n is the number of allocations that still succeed before one fails. It grows by one each
    // round, so every allocation on the path gets its turn, and the first round that meets no
    // failure ends the loop. The bound of 60 stops a setup that can never succeed.
    for (long n = 0; n < 60 && !succeeded; n++) {
        unsigned long id = 0;
        host::alloc_fail_after = n;
        long r = aio_context_create(20, &id);  // 3 pages: the page array is inline
        // Injection is switched off before anything else runs, so that neither destroy nor the
        // checks below meet a failure meant for io_setup.
        host::alloc_fail_after = -1;
        if (r == 0) {
            succeeded = true;
            EXPECT_EQ(destroy(id), 0);
            break;
        }
        failures++;
        EXPECT_EQ(r, -ENOMEM) << "failure after " << n << " allocations";
        EXPECT_EQ(id, 0u);
        EXPECT_EQ(aio_event_total, total_before) << n;
        // The table itself may outlive a failed setup, or may not exist yet. What must not remain
        // is a slot pointing at the abandoned context, because a later lookup would follow it.
        aio_context_table* t = mm.ioctx_table;
        for (unsigned i = 0; t && i < t->nr; i++)
            EXPECT_EQ(t->table[i], nullptr) << n;
        EXPECT_EQ(mm.mmap, nullptr) << "the ring's region is gone again after " << n;
        settle_all();
    }
    EXPECT_TRUE(succeeded);
    // A lower count would mean that one of the listed steps no longer reports its failed
    // allocation, or that the injection no longer reaches it.
    EXPECT_GE(failures, 8) << "record, references, counter, inode, file, pages, region, table";
}

TEST_F(AioTest, RingHeaderAndSizesAreWhatUserSpaceMaps)
{
    struct Case {
        unsigned nr;
        unsigned long map_length;
        unsigned slots;
    } cases[] = {
        {1, 4096, 127},       // n = 8: one page holds the header and 127 slots
        {4, 4096, 127},
        {128, 3 * 4096, 383}, // n = 256: (8192 + 4191) / 4096 = 3 pages
        {1000, 16 * 4096, 2047},  // n = 2000: (64000 + 4191) / 4096 = 16 pages
    };
    for (const Case& c : cases) {
        unsigned long id = setup(c.nr);
        ASSERT_NE(id, 0u) << c.nr;
        kioctx* ctx = ctx_of(id);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(ctx->map_length, c.map_length) << c.nr;
        // Header and slots are 32 bytes each, so the slot count comes from the whole mapping and
        // not from the request: (3 * 4096 - 32) / 32 = 383 for 128 events asked for.
        EXPECT_EQ(ctx->nr_events, c.slots) << c.nr;
        EXPECT_EQ(ctx->ring_address, id);
        // Up to 8 pages fit the array inside the context. Of these cases only the 16-page ring
        // needs a separately allocated one, so both ways of freeing it are exercised by the
        // destroy below.
        EXPECT_EQ(ctx->page_array == ctx->inline_pages, c.map_length <= 8 * 4096);
        const aio_ring_header* h = user_ring(id);
        EXPECT_EQ(h->id, ctx->id);
        EXPECT_EQ(h->nr, c.slots);
        EXPECT_EQ(h->head, 0u);
        EXPECT_EQ(h->tail, 0u);
        EXPECT_EQ(h->magic, 0xa10a10a1u);
        EXPECT_EQ(h->compat_flags, 1u);
        EXPECT_EQ(h->incompat_flags, 0u);
        EXPECT_EQ(h->header_size, 32u);
        // find_vma returns the first region that ends above the address, which need not contain
        // it. The start is therefore compared separately.
        vm_area_struct* vma = find_vma(&mm, id);
        ASSERT_NE(vma, nullptr);
        EXPECT_EQ(vma->vm_start, id);
        EXPECT_EQ(vma->vm_end - vma->vm_start, c.map_length);
        EXPECT_TRUE(vma->vm_flags & VM_SHARED);
        EXPECT_TRUE(vma->vm_flags & VM_DONTEXPAND);
        EXPECT_EQ(destroy(id), 0);
        vm_area_struct* after = find_vma(&mm, id);
        // For the same reason a region found after the destroy is acceptable as long as it starts
        // above the old ring.
        EXPECT_TRUE(!after || after->vm_start > id) << "destroy unmaps the ring";
    }
}

TEST_F(AioTest, EventCountIsChargedAtSetupAndGivenBackAtTheKill)
{
    long err = 0;
    unsigned long a = setup(40000);
    ASSERT_NE(a, 0u);
    // The charge is the number asked for, neither its double nor the slot count of the ring. That
    // is why 40000 leaves room for 25536 more and the 30000 below are refused.
    EXPECT_EQ(aio_event_total, total_before + 40000);
    EXPECT_EQ(setup(30000, &err), 0u);
    EXPECT_EQ(err, -EAGAIN) << "two contexts above the default limit of 65536";
    EXPECT_EQ(aio_event_total, total_before + 40000) << "a refused context charges nothing";
    EXPECT_EQ(destroy(a), 0);
    EXPECT_EQ(aio_event_total, total_before);
    unsigned long b = setup(30000);
    EXPECT_NE(b, 0u) << "room again at once";
    EXPECT_EQ(destroy(b), 0);
}

// The two files of /proc/sys/fs through their handler: aio-nr shows the live charge,
// aio-max-nr sets the limit the next io_setup meets.
TEST_F(AioTest, SysctlsShowTheChargeAndSetTheLimit)
{
    const sysctl_table* nr = &aio_sysctls[0];
    const sysctl_table* max = &aio_sysctls[1];
    ASSERT_STREQ(nr->procname, "aio-nr");
    ASSERT_STREQ(max->procname, "aio-max-nr");
    EXPECT_EQ(nr->mode, 0444);
    EXPECT_EQ(max->mode, 0644);
    // The second argument selects reading (0) or writing (1). The handler sets len to the number
    // of bytes it produced, and the string is built from that length, so the trailing newline
    // takes part in the comparison.
    auto read = [](const sysctl_table* e) {
        char buf[32] = {};
        size_t len = sizeof(buf) - 1;
        s64 pos = 0;
        EXPECT_EQ(e->proc_handler(e, 0, buf, &len, &pos), 0);
        return std::string(buf, len);
    };
    unsigned long id = setup(100);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(read(nr), std::to_string(total_before + 100) + "\n");
    EXPECT_EQ(read(max), "65536\n");

    // With 100 events already charged, a limit of total_before + 150 leaves room for 50: asking
    // for 51 fails and asking for 50 fits, so the limit itself is still allowed.
    std::string text = std::to_string(total_before + 150);
    size_t len = text.size();
    s64 pos = 0;
    ASSERT_EQ(max->proc_handler(max, 1, text.data(), &len, &pos), 0);
    EXPECT_EQ(aio_event_limit, total_before + 150);
    long err = 0;
    EXPECT_EQ(setup(51, &err), 0u);
    EXPECT_EQ(err, -EAGAIN) << "the sum would pass the new limit";
    EXPECT_NE(setup(50), 0u) << "exactly at the limit";
}

TEST_F(AioTest, TableGrowsByFourAndReusesFreedSlots)
{
    std::vector<unsigned long> ids;
    for (int i = 0; i < 5; i++)
        ids.push_back(setup(1));
    ASSERT_NE(mm.ioctx_table, nullptr);
    EXPECT_EQ(mm.ioctx_table->nr, 16u) << "the fifth context grows the table from 4 to 16";
    // Growing copies the slots in place, so contexts made before the growth keep the index written
    // in their headers.
    for (unsigned i = 0; i < 5; i++)
        EXPECT_EQ(user_ring(ids[i])->id, i);
    EXPECT_EQ(destroy(ids[2]), 0);
    unsigned long again = setup(1);
    // Slot 2 and slots 5 to 15 are all free at this point. The lowest one is taken.
    EXPECT_EQ(ctx_of(again)->id, 2u);
    EXPECT_EQ(user_ring(again)->id, 2u) << "the reused index is written into the new header";
    EXPECT_EQ(mm.ioctx_table->table[2], ctx_of(again));
}

TEST_F(AioTest, DestroyAcceptsOnlyALiveIdentifierOfTheCaller)
{
    unsigned long id = setup(8);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(aio_context_destroy(id + 4096), -EINVAL) << "no ring there";
    // An address whose first word names slot 0 but which is not its ring.
    static u32 fake_header[8] = {0};
    // The index read from user memory leads to a live context, so the lookup must also compare the
    // address with that context's own ring address. Without this check any readable word could
    // name a context.
    EXPECT_EQ(aio_context_destroy(reinterpret_cast<unsigned long>(fake_header)), -EINVAL);
    {
        // Four bytes cover the header's id field, the word the lookup reads first.
        fileio_test::fault_window w(reinterpret_cast<void*>(id), 4);
        EXPECT_EQ(aio_context_destroy(id), -EINVAL) << "an unreadable identifier names nothing";
    }
    kioctx* ctx = ctx_of(id);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(destroy(id), 0);
    EXPECT_EQ(aio_context_destroy(id), -EINVAL);
    EXPECT_EQ(ctx_of(id), nullptr);
}

TEST_F(AioTest, KillingTwiceFailsAndTheSlotIsFreedAtTheFirst)
{
    unsigned long a = setup(8), b = setup(16);
    kioctx* ctx = ctx_of(a);
    ASSERT_NE(ctx, nullptr);
    // This reference keeps the record valid for the second kill below. Without it the first kill
    // could let the context be freed while the test still uses the pointer.
    percpu_ref_get(&ctx->users);  // as a system call in progress would
    EXPECT_EQ(aio_context_kill(&mm, ctx, nullptr), 0);
    EXPECT_EQ(mm.ioctx_table->table[0], nullptr);
    // The 8 events of the first context are given back although a reference to it is still held.
    // The 16 of the second stay charged.
    EXPECT_EQ(aio_event_total, total_before + 16);
    EXPECT_EQ(aio_context_kill(&mm, ctx, nullptr), -EINVAL);
    EXPECT_EQ(ctx_of(a), nullptr) << "a killed context is not found";
    percpu_ref_put(&ctx->users);
    EXPECT_NE(ctx_of(b), nullptr);
}

TEST_F(AioTest, MovingTheRingMovesTheIdentifier)
{
    unsigned long id = setup(8);
    vm_area_struct* vma = find_vma(&mm, id);
    ASSERT_NE(vma, nullptr);
    ASSERT_NE(vma->vm_ops, nullptr);
    ASSERT_NE(vma->vm_ops->mremap, nullptr);
    // The region as mremap hands it over after the move.
    vm_area_struct moved = *vma;
    unsigned long to = window_chooser(nullptr, 0, 4096, 0, 0);
    moved.vm_start = to;
    moved.vm_end = to + 4096;
    kioctx* ctx = ctx_of(id);
    // The handler is called directly with a copy of the region, so the original stays where it is
    // and only the context's idea of its address changes.
    EXPECT_EQ(vma->vm_ops->mremap(&moved), 0);
    EXPECT_EQ(ctx->ring_address, to);
    EXPECT_EQ(ctx->map_address, to);
    mirror();
    EXPECT_EQ(aio_context_destroy(id), -EINVAL) << "the old identifier is gone";
    // A dead context refuses the move.
    ctx->map_length = 0;  // the test's fake move left nothing mapped at `to`
    EXPECT_EQ(aio_context_kill(&mm, ctx, nullptr), 0);
    EXPECT_EQ(vma->vm_ops->mremap(&moved), -EINVAL);
}

TEST_F(AioTest, MigratingARingPageKeepsItsEventsAndLaterOnesGoToTheNewPage)
{
    unsigned long id = setup(1);
    kioctx* ctx = ctx_of(id);
    ASSERT_NE(ctx, nullptr);
    address_space* mapping = ctx->ring_file->f_mapping;
    page* old = ctx->page_array[0];
    page* fresh = __page_cache_alloc(GFP_KERNEL);
    ASSERT_NE(fresh, nullptr);

    EXPECT_EQ(mapping->a_ops->migratepage(mapping, fresh, old, 3), -EINVAL)
        << "synchronous migration without copying is refused";
    // Migration has to give up when the lock is taken. If it waited instead, this single thread
    // would block on a lock it holds itself.
    mutex_lock(&ctx->ring_lock);
    EXPECT_EQ(mapping->a_ops->migratepage(mapping, fresh, old, 0), -EAGAIN) << "ring busy";
    mutex_unlock(&ctx->ring_lock);

    // The migrating caller holds the old page, locked and off the LRU's batches, and the new
    // one, locked.
    lru_add_drain();
    // Migration drops the ring's reference to the old page. The extra one keeps the page valid for
    // the unlock and is given back near the end of the test.
    get_page(old);
    lock_page(old);
    __SetPageLocked(fresh);
    ASSERT_EQ(mapping->a_ops->migratepage(mapping, fresh, old, 0), 0);
    unlock_page(fresh);
    unlock_page(old);
    // Both places must change together: the kernel reaches the ring through the page array, while
    // page faults of user space are served from the page cache.
    EXPECT_EQ(ctx->page_array[0], fresh);
    EXPECT_EQ(find_get_page(mapping, 0), fresh);
    put_page(fresh);  // find_get_page's
    const auto* h = static_cast<const aio_ring_header*>(page_address(fresh));
    EXPECT_EQ(h->magic, 0xa10a10a1u) << "contents copied";
    EXPECT_EQ(h->nr, 127u);
    put_page(old);  // the caller's: the page is free now
    put_page(fresh);  // the allocation's
    EXPECT_EQ(destroy(id), 0);
}

}  // namespace
}  // namespace varnu::aio_test
