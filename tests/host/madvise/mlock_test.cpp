// Memory locking over real regions and page tables: the mlock family's refusals and limits,
// the region fix-up with its splits, merges and locked_vm count, future locking through
// mlockall, and the mlocked mark with its counter and the unevictable list following the
// pages through locking, unlocking (a page that another locked region maps stays locked) and
// unmapping.
#include "madvise_fixture.h"

#include <host_cred.h>
#include <uapi/varnu/resource.h>
#include <varnu/mlock.h>
#include <varnu/signal.h>
#include <varnu/mm_unmap.h>

namespace varnu::madvtest {
namespace {

constexpr unsigned long LOCKED_PRIVATE = RW_PRIVATE | VM_LOCKED;

class MlockTest : public MadviseTest {
protected:
    unsigned long saved_limit = 0;
    unsigned long mlock_before = 0;

    void SetUp() override
    {
        MadviseTest::SetUp();
        saved_limit = current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur;
        mlock_before = global_zone_page_state(NR_MLOCK);
    }
    void TearDown() override
    {
        current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur = saved_limit;
        MadviseTest::TearDown();
    }

    void limit_pages(unsigned long pages) { current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur = pages * PG; }
    unsigned long mlocked() { return global_zone_page_state(NR_MLOCK) - mlock_before; }
    // The page mapped at addr, or null.
    page* mapped(unsigned long addr)
    {
        pte_t e = peek(addr);
        return pte_present(e) ? pte_page(e) : nullptr;
    }
    bool locked_page_at(unsigned long addr)
    {
        page* p = mapped(addr);
        return p && PageMlocked(p) && PageUnevictable(p);
    }
};

// Pages of a locked region leave "nr_mlock" when the region is unmapped, as they entered it.
TEST_F(MlockTest, UnmappingALockedRegionGivesItsMlockedPagesBack)
{
    region(BASE, 4, LOCKED_PRIVATE);
    mm.locked_vm = 4;
    page* pages[4];
    for (int i = 0; i < 4; i++)
        pages[i] = map(BASE + i * PG, 'x');
    for (page* p : pages)
        EXPECT_TRUE(PageMlocked(p));
    EXPECT_EQ(mlocked(), 4u);

    down_write(&mm.mmap_sem);
    EXPECT_EQ(do_munmap(&mm, BASE, 4 * PG, nullptr), 0);
    up_write(&mm.mmap_sem);
    lru_add_drain();
    EXPECT_EQ(mlocked(), 0u);
    EXPECT_EQ(mm.locked_vm, 0u);
}

// mlock faults the range in and locks every page; munlock gives them back to the evictable
// lists. Locking part of a region splits it, unlocking merges it again, and a range locked
// twice is counted once.
TEST_F(MlockTest, LockingAndUnlockingARangeMovesItsPagesAndItsCount)
{
    region(BASE, 4, RW_PRIVATE);
    map(BASE, 'a');
    ASSERT_EQ(sys_mlock(BASE + PG + 100, PG - 100), 0);  // the whole page of a part of it
    lru_add_drain();
    EXPECT_EQ(regions(), (std::vector<span>{{BASE, BASE + PG, RW_PRIVATE},
                                            {BASE + PG, BASE + 2 * PG, LOCKED_PRIVATE},
                                            {BASE + 2 * PG, BASE + 4 * PG, RW_PRIVATE}}));
    EXPECT_TRUE(locked_page_at(BASE + PG));
    EXPECT_EQ(mapped(BASE + 2 * PG), nullptr);  // outside the range: not faulted in
    EXPECT_EQ(mm.locked_vm, 1u);

    ASSERT_EQ(sys_mlock(BASE, 4 * PG), 0);
    lru_add_drain();
    EXPECT_EQ(regions(), (std::vector<span>{{BASE, BASE + 4 * PG, LOCKED_PRIVATE}}));
    EXPECT_EQ(mm.locked_vm, 4u);
    for (int i = 0; i < 4; i++)
        EXPECT_TRUE(locked_page_at(BASE + i * PG)) << i;
    EXPECT_EQ(mlocked(), 4u);

    page* first = mapped(BASE);
    ASSERT_EQ(sys_munlock(BASE, 4 * PG), 0);
    lru_add_drain();
    EXPECT_EQ(regions(), (std::vector<span>{{BASE, BASE + 4 * PG, RW_PRIVATE}}));
    EXPECT_EQ(mm.locked_vm, 0u);
    EXPECT_EQ(mlocked(), 0u);
    EXPECT_FALSE(PageMlocked(first));
    EXPECT_FALSE(PageUnevictable(first));
    EXPECT_TRUE(PageLRU(first));
}

// Refusals of the lock calls: the state they leave is the state before, except where the
// range was locked up to a hole.
TEST_F(MlockTest, LockCallsRefuseWhatTheLimitsAndFlagsForbid)
{
    host::cred_scope who;
    who.unprivileged();
    region(BASE, 2, RW_PRIVATE);
    region(BASE + 3 * PG, 1, RW_PRIVATE);

    limit_pages(0);
    EXPECT_EQ(sys_mlock(BASE, PG), -EPERM);
    EXPECT_EQ(sys_mlockall(MCL_CURRENT), -EPERM);

    limit_pages(1);
    EXPECT_EQ(sys_mlock(BASE, 2 * PG), -ENOMEM);
    EXPECT_EQ(mm.locked_vm, 0u);
    EXPECT_EQ(sys_mlock(BASE, PG), 0);
    // Over the limit only by what is locked already.
    EXPECT_EQ(sys_mlock(BASE, PG), 0);
    EXPECT_EQ(mm.locked_vm, 1u);
    mm.total_vm = 3;
    EXPECT_EQ(sys_mlockall(MCL_CURRENT), -ENOMEM);

    struct {
        int flags;
        long result;
    } mlockall_flags[] = {
        {0, -EINVAL}, {MCL_ONFAULT, -EINVAL}, {0x10000, -EINVAL}, {MCL_CURRENT | 0x1, -EINVAL},
    };
    for (auto& c : mlockall_flags)
        EXPECT_EQ(sys_mlockall(c.flags), c.result) << std::hex << c.flags;
    EXPECT_EQ(sys_mlock2(BASE, PG, 2), -EINVAL);
    EXPECT_EQ(sys_mlock2(BASE, PG, int(0x80000000)), -EINVAL);

    // A hole: the regions before it are locked, the call fails.
    limit_pages(16);
    EXPECT_EQ(sys_mlock(BASE, 4 * PG), -ENOMEM);
    EXPECT_EQ(regions(), (std::vector<span>{{BASE, BASE + 2 * PG, LOCKED_PRIVATE},
                                            {BASE + 3 * PG, BASE + 4 * PG, RW_PRIVATE}}));
    EXPECT_EQ(sys_munlock(BASE, 4 * PG), -ENOMEM);
    EXPECT_EQ(sys_munlock(BASE, 2 * PG), 0);
    EXPECT_EQ(mm.locked_vm, 0u);
    // A range that wraps.
    EXPECT_EQ(sys_munlock(BASE, ~0ul - BASE + 2 * PG), -EINVAL);
}

// mlock2's on-fault mode locks the region without faulting it in; a later fault brings a
// locked page.
TEST_F(MlockTest, OnFaultLockingWaitsForTheFaults)
{
    region(BASE, 2, RW_PRIVATE);
    ASSERT_EQ(sys_mlock2(BASE, 2 * PG, MLOCK_ONFAULT), 0);
    EXPECT_EQ(regions(), (std::vector<span>{{BASE, BASE + 2 * PG, LOCKED_PRIVATE | VM_LOCKONFAULT}}));
    EXPECT_EQ(mapped(BASE), nullptr);
    EXPECT_EQ(mapped(BASE + PG), nullptr);
    EXPECT_EQ(mm.locked_vm, 2u);
    touch(BASE, true);
    EXPECT_TRUE(locked_page_at(BASE));
    EXPECT_EQ(mlocked(), 1u);
    // Locking the locked range again only changes its fault mode and counts nothing.
    ASSERT_EQ(sys_mlock(BASE, 2 * PG), 0);
    EXPECT_EQ(regions(), (std::vector<span>{{BASE, BASE + 2 * PG, LOCKED_PRIVATE}}));
    EXPECT_EQ(mm.locked_vm, 2u);
    EXPECT_EQ(sys_munlockall(), 0);
    EXPECT_EQ(mlocked(), 0u);
}

// mlockall locks what is mapped now (MCL_CURRENT) and what is mapped later (MCL_FUTURE, in
// the address space's default flags); a call without MCL_FUTURE stops future locking, and
// munlockall undoes both. Special regions are never locked.
TEST_F(MlockTest, LockingEverythingNowAndLater)
{
    region(BASE, 1, RW_PRIVATE);
    region(BASE + 2 * PG, 1, RW_PRIVATE | VM_IO, &special_ops);

    ASSERT_EQ(sys_mlockall(MCL_FUTURE | MCL_ONFAULT), 0);
    EXPECT_EQ(mm.def_flags & (VM_LOCKED | VM_LOCKONFAULT), VM_LOCKED | VM_LOCKONFAULT);
    EXPECT_EQ(regions().front().flags, RW_PRIVATE);

    ASSERT_EQ(sys_mlockall(MCL_CURRENT), 0);
    lru_add_drain();
    EXPECT_EQ(mm.def_flags & (VM_LOCKED | VM_LOCKONFAULT), 0u);
    EXPECT_EQ(regions(), (std::vector<span>{{BASE, BASE + PG, LOCKED_PRIVATE},
                                            {BASE + 2 * PG, BASE + 3 * PG, RW_PRIVATE | VM_IO}}));
    EXPECT_TRUE(locked_page_at(BASE));
    EXPECT_EQ(mm.locked_vm, 1u);

    ASSERT_EQ(sys_mlockall(MCL_CURRENT | MCL_FUTURE), 0);
    EXPECT_EQ(mm.def_flags & VM_LOCKED, VM_LOCKED);
    ASSERT_EQ(sys_munlockall(), 0);
    EXPECT_EQ(mm.def_flags & (VM_LOCKED | VM_LOCKONFAULT), 0u);
    EXPECT_EQ(regions().front().flags, RW_PRIVATE);
    EXPECT_EQ(mm.locked_vm, 0u);
    EXPECT_EQ(mlocked(), 0u);
}

// A file page that two locked regions map stays locked until the second lets go.
TEST_F(MlockTest, APageOfAnotherLockedRegionStaysLocked)
{
    region(BASE, 1, RO_SHARED, &file_ops, 0);
    region(BASE + 2 * PG, 1, RO_SHARED, &file_ops, 0);
    ASSERT_EQ(sys_mlock(BASE, PG), 0);
    ASSERT_EQ(sys_mlock(BASE + 2 * PG, PG), 0);
    lru_add_drain();
    page* p = mapped(BASE);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(mapped(BASE + 2 * PG), p);
    EXPECT_TRUE(locked_page_at(BASE));
    EXPECT_EQ(mlocked(), 1u);

    ASSERT_EQ(sys_munlock(BASE, PG), 0);
    lru_add_drain();
    EXPECT_TRUE(PageMlocked(p));
    EXPECT_TRUE(PageUnevictable(p));
    EXPECT_EQ(mlocked(), 1u);

    ASSERT_EQ(sys_munlock(BASE + 2 * PG, PG), 0);
    lru_add_drain();
    EXPECT_FALSE(PageMlocked(p));
    EXPECT_FALSE(PageUnevictable(p));
    EXPECT_EQ(mlocked(), 0u);
}

}  // namespace
}  // namespace varnu::madvtest
