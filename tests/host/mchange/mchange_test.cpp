// mprotect, mremap and msync over an address space with real regions and page tables: the
// argument refusals, splitting and merging, the entries' new protection, moved entries
// keeping their pages, and the holes and locked regions msync reports.
#include "../mm/zap_fixture.h"

#include <uapi/varnu/mman.h>
#include <host_hooks.h>
#include <varnu/mm_change.h>

namespace varnu::zaptest {
namespace {

// A private writable mapping as mmap makes it: charged to the commit counter.
constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_ACCOUNT;
// A multiple of 4 MiB, so the few pages each test puts here share one page table, and it lies
// below the mmap_base of 0x40000000 that SetUp sets.
constexpr unsigned long BASE = 0x10000000;

// The defaulted comparison lets a test check the whole region list against a literal in one step,
// so a wrong bound, a wrong flag and a missing or extra region all fail the same expectation.
struct range {
    unsigned long start, end, flags;
    bool operator==(const range&) const = default;
};
std::ostream& operator<<(std::ostream& os, const range& r)
{
    return os << std::hex << "[" << r.start << ", " << r.end << ") " << r.flags;
}

class ChangeTest : public ZapTest {
protected:
    void SetUp() override
    {
        ZapTest::SetUp();
        mm.mmap_base = 0x40000000;
        mremap_host_reset_report();
    }

    // Walks the vm_next list from mm.mmap, so the result is in list order. Two neighbours with
    // equal flags that were not merged still show as two entries, which is how the tests see
    // merging. The mask drops the VM_MAY* bits, VM_SHARED, VM_LOCKED and VM_ACCOUNT, so a change
    // to those goes unseen here.
    std::vector<range> regions()
    {
        std::vector<range> r;
        for (vm_area_struct* v = mm.mmap; v; v = v->vm_next)
            r.push_back({v->vm_start, v->vm_end, v->vm_flags & (VM_ACCESS_FLAGS | VM_GROWSDOWN)});
        return r;
    }
    // A region whose pages are all mapped writable and dirty.
    vm_area_struct* filled(unsigned long start, unsigned long end, unsigned long flags = RW)
    {
        vm_area_struct* v = add(mm, start, end, flags);
        // EXPECT is used because this function returns a value and the ASSERT macros only compile
        // in functions returning void. After a failed mapping the loop simply goes on to the next
        // page.
        for (unsigned long a = start; a < end; a += PG)
            EXPECT_NE(map(a), nullptr);
        return v;
    }
};

TEST_F(ChangeTest, MprotectRefusesBadArguments)
{
    add(BASE, BASE + 4 * PG);
    add(0x20000000, 0x20004000, RW | VM_GROWSDOWN);
    // The rows run one after another on the same two regions with no reset between them, so each
    // must leave both as they were. The zero length is a success that does nothing. In the
    // wrapping row the length ~0ul - PG rounds up to a whole number of pages equal to minus one
    // page, so the end comes out at BASE - PG, below the start.
    struct {
        unsigned long start, len, prot;
        long expect;
    } cases[] = {
        {BASE, PG, PROT_READ | PROT_GROWSDOWN | PROT_GROWSUP, -EINVAL},
        {BASE + 1, PG, PROT_READ, -EINVAL},
        {BASE, 0, PROT_READ, 0},
        {BASE, ~0ul - PG, PROT_READ, -ENOMEM},             // the end wraps
        {BASE, PG, PROT_READ | 0x10, -EINVAL},             // unknown bit
        {BASE, PG, PROT_READ | PROT_GROWSUP, -EINVAL},     // nothing grows up
        {BASE, PG, PROT_READ | PROT_GROWSDOWN, -EINVAL},   // not a stack
        {0x30000000, PG, PROT_READ, -ENOMEM},              // nothing mapped there or above
        {BASE - PG, 2 * PG, PROT_READ, -ENOMEM},           // starts in a hole
    };
    for (auto& c : cases)
        EXPECT_EQ(sys_mprotect(c.start, c.len, c.prot), c.expect) << std::hex << c.start << " " << c.prot;
    // None of the refusals changed anything.
    EXPECT_EQ(regions(), (std::vector<range>{{BASE, BASE + 4 * PG, VM_READ | VM_WRITE},
                                             {0x20000000, 0x20004000, VM_READ | VM_WRITE | VM_GROWSDOWN}}));
}

TEST_F(ChangeTest, MiddleOfARegionSplitsIntoThreeAndMergesBack)
{
    filled(BASE, BASE + 6 * PG);
    // Filling comes first and the log is cleared after it, so that event 0 below can only come
    // from the mprotect call.
    host::tlb_log_reset();
    ASSERT_EQ(sys_mprotect(BASE + 2 * PG, 2 * PG, PROT_READ), 0);
    EXPECT_EQ(regions(), (std::vector<range>{{BASE, BASE + 2 * PG, VM_READ | VM_WRITE},
                                             {BASE + 2 * PG, BASE + 4 * PG, VM_READ},
                                             {BASE + 4 * PG, BASE + 6 * PG, VM_READ | VM_WRITE}}));
    for (unsigned long a = BASE; a < BASE + 6 * PG; a += PG) {
        pte_t e = *entry(a);
        // Pages 2 and 3 of the six are the changed ones; the pages on either side must stay
        // writable, which shows the split fell on the right boundaries.
        bool ro = a >= BASE + 2 * PG && a < BASE + 4 * PG;
        EXPECT_TRUE(pte_present(e)) << std::hex << a;
        EXPECT_EQ(pte_write(e), !ro) << std::hex << a;
        EXPECT_TRUE(pte_dirty(e)) << std::hex << a;  // kept across the change
    }
    // An ASSERT because events[0] is read next and means nothing in an empty log. The flushed
    // range must be just the two changed pages, not the six of the old region.
    ASSERT_GE(host::tlb_log.count, 1u);
    EXPECT_EQ(host::tlb_log.events[0].start, BASE + 2 * PG);
    EXPECT_EQ(host::tlb_log.events[0].end, BASE + 4 * PG);
    EXPECT_EQ(mm.map_count, 3);

    // Giving write back makes the flags of all three adjoining regions equal again, so they must
    // join with both neighbours at once: map_count goes from 3 to 1, while total_vm stays at 6
    // pages because protection does not alter size.
    ASSERT_EQ(sys_mprotect(BASE + 2 * PG, 2 * PG, PROT_READ | PROT_WRITE), 0);
    EXPECT_EQ(regions(), (std::vector<range>{{BASE, BASE + 6 * PG, VM_READ | VM_WRITE}}));
    EXPECT_EQ(mm.map_count, 1);
    EXPECT_EQ(mm.total_vm, 6u);
}

TEST_F(ChangeTest, AHoleEndsTheChangeAfterTheFirstRegionWasChanged)
{
    add(BASE, BASE + 2 * PG);
    add(BASE + 3 * PG, BASE + 5 * PG);
    // The call covers pages 0 to 4 with page 2 unmapped. Regions are changed one by one and
    // nothing is rolled back on the error, so pages 0 and 1 end up read-only while pages 3 and 4,
    // past the hole, keep write.
    EXPECT_EQ(sys_mprotect(BASE, 5 * PG, PROT_READ), -ENOMEM);
    EXPECT_EQ(regions(), (std::vector<range>{{BASE, BASE + 2 * PG, VM_READ},
                                             {BASE + 3 * PG, BASE + 5 * PG, VM_READ | VM_WRITE}}));
}

TEST_F(ChangeTest, WriteWithoutMayWriteIsRefused)
{
    // VM_MAYWRITE and VM_MAYEXEC are both left out, since they are the limit on what mprotect may
    // grant. Each call asks for only the first of the two pages, so the single region found
    // afterwards also shows that a refusal leaves no split behind.
    add(BASE, BASE + 2 * PG, VM_READ | VM_SHARED | VM_MAYREAD | VM_MAYSHARE);
    EXPECT_EQ(sys_mprotect(BASE, PG, PROT_READ | PROT_WRITE), -EACCES);
    EXPECT_EQ(sys_mprotect(BASE, PG, PROT_EXEC), -EACCES);
    EXPECT_EQ(regions(), (std::vector<range>{{BASE, BASE + 2 * PG, VM_READ}}));
}

TEST_F(ChangeTest, GrowsDownCoversTheStackFromItsStart)
{
    add(0x20000000, 0x20008000, RW | VM_GROWSDOWN);
    // PROT_GROWSDOWN pulls the start from 0x20006000 down to the region's start, 0x20000000, while
    // the end stays at 0x20006000 + PG = 0x20007000. Only the last page is left with its old
    // protection.
    ASSERT_EQ(sys_mprotect(0x20006000, PG, PROT_READ | PROT_EXEC | PROT_GROWSDOWN), 0);
    EXPECT_EQ(regions(), (std::vector<range>{{0x20000000, 0x20007000, VM_READ | VM_EXEC | VM_GROWSDOWN},
                                             {0x20007000, 0x20008000, VM_READ | VM_WRITE | VM_GROWSDOWN}}));
}

TEST_F(ChangeTest, ReadImpliesExecAddsExecWhereItMayBe)
{
    add(BASE, BASE + PG, RW);
    // This region lacks VM_MAYEXEC, unlike the one before it. One call spans both, so the implied
    // exec has to be decided per region: here it is left off, and the call does not fail with
    // -EACCES.
    add(BASE + PG, BASE + 2 * PG, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE);
    unsigned saved = current->personality;
    current->personality |= READ_IMPLIES_EXEC;
    // An EXPECT, so that the personality is restored on the next line even when the call fails;
    // otherwise later PROT_READ requests by this task would gain exec too.
    EXPECT_EQ(sys_mprotect(BASE, 2 * PG, PROT_READ), 0);
    current->personality = saved;
    EXPECT_EQ(regions(), (std::vector<range>{{BASE, BASE + PG, VM_READ | VM_EXEC},
                                             {BASE + PG, BASE + 2 * PG, VM_READ}}));
}

TEST_F(ChangeTest, ProtectionChangeKeepsFramesAndDowngradesWritableMigrationEntries)
{
    vm_area_struct* v = filled(BASE, BASE + 2 * PG);
    pte_t before = *entry(BASE);
    pte_t* mig = entry(BASE + PG);
    // The page is taken from the entry while it is still present; once the migration entry is
    // written over it, the frame can only be read back as a swap offset.
    page* p = pte_page(*mig);
    // Stand-in for a page under migration: the entry names its frame.
    pte_t saved = *mig;
    *mig = swp_entry_pte(SWP_MIGRATION_WRITE, page_to_pfn(p));
    // Called directly, with the new protection passed in. The count of 2 shows that a rewritten
    // migration entry is counted along with the present one. The migration entry must drop to its
    // read form, or the page would come back writable when migration ends, and it must keep naming
    // the same frame.
    EXPECT_EQ(change_protection(v, BASE, BASE + 2 * PG, vm_get_page_prot(VM_READ), false), 2u);
    EXPECT_EQ(pte_pfn(*entry(BASE)), pte_pfn(before));
    EXPECT_FALSE(pte_write(*entry(BASE)));
    EXPECT_EQ(pte_swp_type(*mig), SWP_MIGRATION_READ);
    EXPECT_EQ(pte_swp_offset(*mig), page_to_pfn(p));
    *mig = saved;
    // dirty_accountable: dirty pages become writable at once.
    EXPECT_EQ(change_protection(v, BASE, BASE + PG, vm_get_page_prot(VM_READ), true), 1u);
    // The first call, without dirty_accountable, left this same entry read-only. It is dirty since
    // filled(), so with the flag set it becomes writable although the protection passed in is for
    // VM_READ alone.
    EXPECT_TRUE(pte_write(*entry(BASE)));
}

TEST_F(ChangeTest, MremapRefusesBadArguments)
{
    add(BASE, BASE + 4 * PG);
    add(BASE + 4 * PG, BASE + 6 * PG, VM_READ | VM_MAYREAD);
    // In the overlap row the old range is pages 0 to 3 and the new one pages 2 to 9. The -EFAULT
    // row for five pages starts in the four-page region and runs into the next: an old range must
    // lie within one region, even when the following one adjoins it.
    struct {
        unsigned long addr, old_len, new_len, flags, new_addr;
        long expect;
    } cases[] = {
        {BASE, PG, PG, 0x4, 0, -EINVAL},
        {BASE, PG, PG, MREMAP_FIXED, 0x30000000, -EINVAL},
        {BASE + 1, PG, PG, 0, 0, -EINVAL},
        {BASE, PG, 0, 0, 0, -EINVAL},
        {BASE, 4 * PG, 8 * PG, MREMAP_MAYMOVE | MREMAP_FIXED, BASE + 2 * PG, -EINVAL},  // overlap
        {BASE, 4 * PG, 8 * PG, MREMAP_MAYMOVE | MREMAP_FIXED, 0x30000001, -EINVAL},
        {BASE, 4 * PG, 6 * PG, 0, 0, -ENOMEM},      // the next region is in the way
        {BASE, 5 * PG, 6 * PG, 0, 0, -EFAULT},      // beyond the region's end
        {0x30000000, PG, 2 * PG, 0, 0, -EFAULT},    // nothing there
        {BASE, 0, PG, MREMAP_MAYMOVE, 0, -EINVAL},  // duplicating a private mapping
    };
    // sys_mremap returns an unsigned address with errors at the very top of the range, so the cast
    // to long turns them back into negative codes. The message checked afterwards can come only
    // from the last row, the one with an old length of zero.
    for (auto& c : cases)
        EXPECT_EQ(long(sys_mremap(c.addr, c.old_len, c.new_len, c.flags, c.new_addr)), c.expect)
            << std::hex << c.addr << " " << c.old_len << " " << c.new_len << " " << c.flags;
    EXPECT_TRUE(contains("attempted to duplicate a private mapping with mremap.  This is not supported."));
    EXPECT_EQ(regions(), (std::vector<range>{{BASE, BASE + 4 * PG, VM_READ | VM_WRITE},
                                             {BASE + 4 * PG, BASE + 6 * PG, VM_READ}}));
    EXPECT_EQ(mm.total_vm, 6u);
}

TEST_F(ChangeTest, MremapGrowsInPlaceAndShrinks)
{
    filled(BASE, BASE + 2 * PG);
    EXPECT_EQ(sys_mremap(BASE, 2 * PG, 4 * PG, 0, 0), BASE);
    EXPECT_EQ(regions(), (std::vector<range>{{BASE, BASE + 4 * PG, VM_READ | VM_WRITE}}));
    EXPECT_EQ(mm.total_vm, 4u);
    // Shrinking from four pages to one unmaps the tail. Page 1 was filled, so its entry must go
    // from present to zero; pages 2 and 3 came from growing and were never mapped by the test.
    EXPECT_EQ(sys_mremap(BASE, 4 * PG, PG, 0, 0), BASE);
    EXPECT_EQ(regions(), (std::vector<range>{{BASE, BASE + PG, VM_READ | VM_WRITE}}));
    EXPECT_EQ(mm.total_vm, 1u);
    EXPECT_TRUE(pte_present(*entry(BASE)));
    EXPECT_EQ(*entry(BASE + PG), 0u);
}

TEST_F(ChangeTest, MremapMovesTheEntriesWithTheirPages)
{
    filled(BASE, BASE + 3 * PG);
    add(BASE + 3 * PG, BASE + 4 * PG, VM_READ | VM_MAYREAD);  // blocks growing in place
    unsigned long pfn[3];
    for (int i = 0; i < 3; i++)
        pfn[i] = pte_pfn(*entry(BASE + i * PG));

    unsigned long to = sys_mremap(BASE, 3 * PG, 5 * PG, MREMAP_MAYMOVE, 0);
    // Values from -4095 upwards are error codes, so a result below that is an address. The entries
    // are looked up through it next, hence the ASSERT.
    ASSERT_LT(to, static_cast<unsigned long>(-4095L));
    ASSERT_NE(to, BASE);
    for (int i = 0; i < 3; i++) {
        // Either outcome counts as moved away: the page table is gone and entry() gives null, or
        // the table remains and the entry is empty.
        EXPECT_EQ(entry(BASE + i * PG) ? *entry(BASE + i * PG) : 0u, 0u);
        ASSERT_NE(entry(to + i * PG), nullptr);
        EXPECT_EQ(pte_pfn(*entry(to + i * PG)), pfn[i]);
    }
    // find_vma gives the first region ending above the address. With the old region gone, that is
    // the blocking one at page 3.
    EXPECT_EQ(find_vma(&mm, BASE)->vm_start, BASE + 3 * PG);
    vm_area_struct* moved = find_vma(&mm, to);
    EXPECT_EQ(moved->vm_start, to);
    EXPECT_EQ(moved->vm_end, to + 5 * PG);
    // Five pages of the moved region plus the blocking page. The resident count stays at 3, since
    // moving adds no pages and the two pages of growth are not populated.
    EXPECT_EQ(mm.total_vm, 6u);
    EXPECT_EQ(rss(mm, MM_ANONPAGES), 3);

    // Across a 4 MiB table boundary to a fixed place.
    unsigned long fixed = 0x307fe000;
    EXPECT_EQ(sys_mremap(to, 5 * PG, 5 * PG, MREMAP_MAYMOVE | MREMAP_FIXED, fixed), fixed);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(pte_pfn(*entry(fixed + i * PG)), pfn[i]);
    EXPECT_EQ(find_vma(&mm, fixed)->vm_end, fixed + 5 * PG);
}

TEST_F(ChangeTest, MremapOfZeroBytesDuplicatesASharedMapping)
{
    constexpr unsigned long SHARED = VM_READ | VM_WRITE | VM_SHARED | VM_MAYREAD | VM_MAYWRITE | VM_MAYSHARE;
    add(mm, BASE, BASE + 2 * PG, SHARED, false);
    // An old length of zero asks for a second mapping and leaves the source in place, so total_vm
    // becomes 2 + 2 pages. It needs MREMAP_MAYMOVE, as the copy goes to another address. The same
    // request on a private mapping is refused in MremapRefusesBadArguments.
    unsigned long to = sys_mremap(BASE, 0, 2 * PG, MREMAP_MAYMOVE, 0);
    ASSERT_LT(to, static_cast<unsigned long>(-4095L));
    ASSERT_NE(to, BASE);
    EXPECT_EQ(regions(), (std::vector<range>{{BASE, BASE + 2 * PG, VM_READ | VM_WRITE},
                                             {to, to + 2 * PG, VM_READ | VM_WRITE}}));
    EXPECT_EQ(mm.total_vm, 4u);
    EXPECT_FALSE(contains("attempted to duplicate"));
}

TEST_F(ChangeTest, MsyncChecksAndReportsHolesAndLockedRegions)
{
    add(BASE, BASE + 2 * PG);
    add(BASE + 3 * PG, BASE + 4 * PG, RW | VM_LOCKED);
    // Pages 0 and 1 are mapped, page 2 is a hole and page 3 is locked. A hole does not stop the
    // walk: it is remembered and reported as -ENOMEM at the end, so with MS_INVALIDATE the locked
    // page 3 is still reached and its -EBUSY is what comes back. Without MS_INVALIDATE a locked
    // region is no obstacle.
    struct {
        unsigned long start, len, flags;
        long expect;
    } cases[] = {
        {BASE, PG, MS_ASYNC | MS_SYNC, -EINVAL},
        {BASE, PG, 0x8, -EINVAL},
        {BASE + 1, PG, MS_SYNC, -EINVAL},
        {BASE, 0, MS_SYNC, 0},
        {BASE, 2 * PG, MS_SYNC, 0},
        {BASE, 4 * PG, MS_SYNC, -ENOMEM},              // the hole, after the mapped parts
        {BASE, 4 * PG, MS_ASYNC | MS_INVALIDATE, -EBUSY},  // locked beats the hole
        {BASE + 3 * PG, PG, MS_INVALIDATE, -EBUSY},
        {BASE + 3 * PG, PG, MS_ASYNC, 0},
        {BASE + 4 * PG, PG, MS_SYNC, -ENOMEM},         // nothing mapped
        {BASE - 2 * PG, PG, MS_SYNC, -ENOMEM},         // all hole before a region
    };
    for (auto& c : cases)
        EXPECT_EQ(sys_msync(c.start, c.len, c.flags), c.expect) << std::hex << c.start << " " << c.flags;
}

}  // namespace
}  // namespace varnu::zaptest
