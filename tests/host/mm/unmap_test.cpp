// munmap splitting regions at both ends and its refusals, brk growing and shrinking within
// its limits, stack growth with the guard gap, the boot option of the gap, special mappings
// faulting their pages, remap_file_pages' refusals and the teardown leaving nothing behind.
#include "zap_fixture.h"

#include <varnu/mm_fault.h>
#include <host_file_record.h>
#include <varnu/atomic.h>
#include <varnu/err.h>

namespace varnu::zaptest {
namespace {

// VM_SHARED is missing here, so regions with these flags are private; tests that need a shared or
// growing region add the flag themselves.
constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;

struct range {
    unsigned long start, end;
    // Lets whole vectors of ranges be compared in one expectation.
    bool operator==(const range&) const = default;
};
// Used by the test library to print a mismatch as readable half-open ranges in hex.
std::ostream& operator<<(std::ostream& os, const range& r)
{
    return os << std::hex << "[" << r.start << ", " << r.end << ")";
}

class UnmapTest : public ZapTest {
protected:
    // Follows the vm_next list from mm.mmap, so the result is in list order and an unmap that
    // forgot to relink a neighbour shows up as a wrong list.
    std::vector<range> regions()
    {
        std::vector<range> r;
        for (vm_area_struct* v = mm.mmap; v; v = v->vm_next)
            r.push_back({v->vm_start, v->vm_end});
        return r;
    }
};

TEST_F(UnmapTest, MunmapPunchesAHoleSplittingTheRegionAtBothEnds)
{
    add(0x400000, 0x410000);
    for (unsigned long a = 0x400000; a < 0x410000; a += PG)
        map(a);
    ASSERT_EQ(mm.total_vm, 16u);

    // 0x3001 bytes are rounded up to 0x4000, so the hole runs from 0x404000 to 0x408000. It lies
    // inside the region and leaves one record on each side.
    EXPECT_EQ(vm_munmap(0x404000, 0x3001), 0);  // rounded up to 4 pages
    EXPECT_EQ(regions(), (std::vector<range>{{0x400000, 0x404000}, {0x408000, 0x410000}}));
    EXPECT_EQ(mm.map_count, 2);
    EXPECT_EQ(mm.total_vm, 12u);
    // The high-water mark keeps the 16 pages from before the unmap, though total_vm has dropped to
    // 12.
    EXPECT_EQ(mm.hiwater_vm, 16u);
    EXPECT_EQ(rss(mm, MM_ANONPAGES), 12);
    for (unsigned long a = 0x400000; a < 0x410000; a += PG) {
        // Only the four pages of the hole may lose their entries; a range off by one page at
        // either end fails here.
        bool gone = a >= 0x404000 && a < 0x408000;
        EXPECT_EQ(*entry(a) == 0, gone) << std::hex << a;
    }
    EXPECT_EQ(pages_now(), 1 + 12);
    // An address in the hole finds the next region above it, which is the upper remainder.
    EXPECT_EQ(find_vma(&mm, 0x405000)->vm_start, 0x408000u);
}

// A file region joins its mapping's region tree, holds the writer denial and the
// writable-mapping count its flags ask for, keeps them through a split, and gives them back
// at unmap.
class FileUnmapTest : public UnmapTest {
protected:
    host::held_file file;  // outlives the teardown of any region left behind

    // Builds the record by hand, since the file has to be set before linking: insert_vm_struct is
    // what puts the region into the file's tree and takes its counts. The pages are accounted
    // here, so that the unmap has something to subtract.
    vm_area_struct* add_file(unsigned long start, unsigned long end, unsigned long flags)
    {
        vm_area_struct* v = vma_alloc_for_mm(&mm);
        v->vm_start = start;
        v->vm_end = end;
        v->vm_flags = flags;
        v->vm_file = &file;
        v->vm_page_prot = vm_get_page_prot(flags);
        EXPECT_EQ(insert_vm_struct(&mm, v), 0);
        vm_stat_account(&mm, flags, long((end - start) / PG));
        return v;
    }
    // Asks for all offsets, 0 to ~0, so each region linked to the file appears. After a split the
    // lower part keeps offset 0 and the upper one starts at 8, so the lower comes first.
    std::vector<range> in_tree()
    {
        std::vector<range> r;
        rb_root_cached* root = &file.ino.i_data.i_mmap;
        for (vm_area_struct* v = vma_interval_tree_iter_first(root, 0, ~0UL); v;
             v = vma_interval_tree_iter_next(v, 0, ~0UL))
            r.push_back({v->vm_start, v->vm_end});
        return r;
    }
    // Write denials are counted downwards: a value of -2 means two regions deny writing.
    int writecount() { return atomic_read(&file.ino.i_writecount); }
    int writable_maps() { return atomic_read(&file.ino.i_data.i_mmap_writable); }
};

TEST_F(FileUnmapTest, ARegionHoldsItsFileFromLinkingToUnmap)
{
    // The two counts are independent. VM_DENYWRITE alone decides the denial, and in these rows
    // only the shared writable regions count as writable mappings.
    struct {
        unsigned long flags;
        int denials;   // write denials each region holds
        int writable;  // writable mappings each region counts
    } cases[] = {
        {VM_READ | VM_MAYREAD, 0, 0},
        {VM_READ | VM_MAYREAD | VM_DENYWRITE, 1, 0},
        {RW | VM_SHARED | VM_MAYSHARE, 0, 1},
        {RW | VM_SHARED | VM_MAYSHARE | VM_DENYWRITE, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        add_file(0x400000, 0x410000, c.flags);
        EXPECT_EQ(in_tree(), (std::vector<range>{{0x400000, 0x410000}}));
        EXPECT_EQ(writecount(), -c.denials);
        EXPECT_EQ(writable_maps(), c.writable);

        // Both halves of the split stay in the tree and each holds its own share.
        EXPECT_EQ(vm_munmap(0x404000, 0x4000), 0);
        EXPECT_EQ(in_tree(), (std::vector<range>{{0x400000, 0x404000}, {0x408000, 0x410000}}));
        // The split made a second region from the first, and it must take its own denial.
        // Otherwise unmapping both halves would give back two where only one was taken.
        EXPECT_EQ(writecount(), -2 * c.denials);
        EXPECT_EQ(writable_maps(), 2 * c.writable);

        // The range spans both halves and the hole between them, so a single call has to give back
        // both shares.
        EXPECT_EQ(vm_munmap(0x400000, 0x10000), 0);
        EXPECT_EQ(regions(), std::vector<range>{});
        EXPECT_EQ(in_tree(), std::vector<range>{});
        // Zero is also what the next row starts from, since the file is not renewed between rows.
        EXPECT_EQ(writecount(), 0);
        EXPECT_EQ(writable_maps(), 0);
    }
}

TEST_F(UnmapTest, MunmapOverSeveralRegionsTrimsTheEdgesAndRemovesTheMiddle)
{
    add(0x400000, 0x404000);
    add(0x405000, 0x406000);
    add(0x408000, 0x40c000, RW | VM_EXEC);
    // The range ends at 0x40a000. The first region loses its upper two pages, the second
    // disappears, and the third loses its lower two; the holes in between do no harm.
    EXPECT_EQ(sys_munmap(0x402000, 0x8000), 0);
    EXPECT_EQ(regions(), (std::vector<range>{{0x400000, 0x402000}, {0x40a000, 0x40c000}}));
    EXPECT_EQ(mm.highest_vm_end, 0x40c000u);
    // This removes the last region, so the highest end has to fall back to the end of the one
    // before it, 0x402000.
    EXPECT_EQ(sys_munmap(0x40a000, 0x2000), 0);
    EXPECT_EQ(mm.highest_vm_end, 0x402000u);
    EXPECT_EQ(mm.total_vm, 2u);
}

TEST_F(UnmapTest, MunmapRefusalsAndTheNothingMappedCase)
{
    add(0x400000, 0x404000);
    // The refused rows are a zero length, a start inside a page, a start beyond user space, an end
    // at 0xc0001000 that runs past it, and a length that wraps to 0 when rounded up to pages. A
    // valid range with nothing mapped is a success, whether it lies above or below the region.
    struct row {
        unsigned long start;
        size_t len;
        int expect;
    } rows[] = {
        {0x400000, 0, -EINVAL},
        {0x400800, PG, -EINVAL},
        {0xc0001000, PG, -EINVAL},
        {0xbffff000, 2 * PG, -EINVAL},
        {0x400000, ~size_t(0), -EINVAL},
        {0x500000, PG, 0},  // nothing there
        {0x100000, PG, 0},
    };
    for (const row& r : rows)
        EXPECT_EQ(vm_munmap(r.start, r.len), r.expect) << std::hex << r.start << " " << r.len;
    EXPECT_EQ(regions(), (std::vector<range>{{0x400000, 0x404000}}));
}

TEST_F(UnmapTest, AtTheMapCountLimitOnlyAHoleIsRefused)
{
    add(0x400000, 0x408000);
    int saved = sysctl_max_map_count;
    // One region exists and one is allowed. A hole would need two records, whereas trimming either
    // end keeps the one, so only the first call fails.
    sysctl_max_map_count = 1;
    EXPECT_EQ(vm_munmap(0x402000, PG), -ENOMEM);
    EXPECT_EQ(regions(), (std::vector<range>{{0x400000, 0x408000}}));
    EXPECT_EQ(vm_munmap(0x400000, PG), 0);
    EXPECT_EQ(vm_munmap(0x407000, PG), 0);
    EXPECT_EQ(regions(), (std::vector<range>{{0x401000, 0x407000}}));
    // The limit is global, so it must be put back for the tests that follow.
    sysctl_max_map_count = saved;
}

class BrkTest : public UnmapTest {
protected:
    void SetUp() override
    {
        UnmapTest::SetUp();
        // The heap starts in the middle of a page, so rounding matters from the first call: the
        // first heap region can only begin at 0x10001000.
        mm.start_brk = mm.brk = 0x10000800;
        // The data segment of 0x10000 bytes counts together with the heap against the data limit.
        mm.start_data = 0x0ff00000;
        mm.end_data = 0x0ff10000;
    }
};

TEST_F(BrkTest, GrowingAndShrinkingTheHeap)
{
    // Inside the break's page: only the value moves.
    EXPECT_EQ(sys_brk(0x10000900), 0x10000900u);
    // Old and new break both round up to 0x10001000, so there is no page to map.
    EXPECT_EQ(mm.map_count, 0);

    // One byte into the next page is enough for a whole page: 0x10004001 rounds up to 0x10005000,
    // which gives four pages.
    EXPECT_EQ(sys_brk(0x10004001), 0x10004001u);
    EXPECT_EQ(regions(), (std::vector<range>{{0x10001000, 0x10005000}}));
    EXPECT_EQ(mm.data_vm, 4u);
    EXPECT_EQ(mm.total_vm, 4u);
    EXPECT_TRUE(mm.mmap->vm_flags & VM_ACCOUNT);

    // Growing again extends the same region.
    EXPECT_EQ(sys_brk(0x10006000), 0x10006000u);
    EXPECT_EQ(regions(), (std::vector<range>{{0x10001000, 0x10006000}}));
    for (unsigned long a = 0x10001000; a < 0x10006000; a += PG)
        map(a);

    // Shrinking releases the pages above the new page-rounded break.
    EXPECT_EQ(sys_brk(0x10002010), 0x10002010u);
    // The break 0x10002010 lies in page 0x10002000, so that page stays, and the release begins at
    // the rounded value 0x10003000.
    EXPECT_EQ(regions(), (std::vector<range>{{0x10001000, 0x10003000}}));
    EXPECT_EQ(rss(mm, MM_ANONPAGES), 2);
    EXPECT_EQ(*entry(0x10003000), 0u);
    EXPECT_NE(*entry(0x10002000), 0u);
    // The break is kept to the byte, not rounded; later calls do their own rounding from it.
    EXPECT_EQ(mm.brk, 0x10002010u);
}

TEST_F(BrkTest, RefusedChangesReturnTheUnchangedBreak)
{
    // sys_brk reports a refusal by returning the break as it stands, so the expectations below
    // compare with the last accepted value instead of an error code.
    ASSERT_EQ(sys_brk(0x10002000), 0x10002000u);
    // Below the start of the heap, beyond user space, past the data limit.
    EXPECT_EQ(sys_brk(0x10000000), 0x10002000u);
    EXPECT_EQ(sys_brk(0xfffff001), 0x10002000u);
    // Leaves room for the data segment and 0x2000 bytes of heap, counted from start_brk at
    // 0x10000800. A break of 0x10003000 would need 0x2800 and is refused; 0x10002800 needs exactly
    // 0x2000 and is accepted.
    current->signal->rlim[RLIMIT_DATA].rlim_cur = 0x10000 + 0x2000;
    EXPECT_EQ(sys_brk(0x10003000), 0x10002000u);
    EXPECT_EQ(sys_brk(0x10002800), 0x10002800u);  // within the limit
    current->signal->rlim[RLIMIT_DATA].rlim_cur = RLIM_INFINITY;

    // A stack region above: its guard gap may not be entered.
    add(mm, 0x10200000, 0x10300000, RW | VM_GROWSDOWN);
    // A break right at the lower edge of the guard gap is already refused, while two pages below
    // it is accepted.
    EXPECT_EQ(sys_brk(0x10200000 - stack_guard_gap), 0x10002800u);
    EXPECT_EQ(sys_brk(0x10200000 - stack_guard_gap - 2 * PG), 0x10200000 - stack_guard_gap - 2 * PG);
    EXPECT_EQ(regions().front(), (range{0x10001000, 0x10200000 - stack_guard_gap - 2 * PG}));
}

TEST_F(BrkTest, TheKernelEntryChecksItsFlagsAndRoundsTheLength)
{
    // VM_WRITE is not accepted as an additional flag, whereas VM_EXEC is, as the call further down
    // shows.
    EXPECT_EQ(vm_brk_flags(0x20000000, PG, VM_WRITE), -EINVAL);
    EXPECT_EQ(vm_brk(0x20000000, 0), 0);
    // This length wraps to 0 when rounded up to pages. It must be told apart from a true zero
    // length, which succeeds without mapping anything.
    EXPECT_EQ(vm_brk(0x20000000, ~0ul - 10), -ENOMEM);
    EXPECT_EQ(mm.map_count, 0);
    EXPECT_EQ(vm_brk_flags(0x20000000, 10, VM_EXEC), 0);
    EXPECT_EQ(regions(), (std::vector<range>{{0x20000000, 0x20001000}}));
    EXPECT_TRUE(mm.mmap->vm_flags & VM_EXEC);
    // Over an existing mapping: the old one goes first.
    EXPECT_EQ(vm_brk(0x1ffff000, 3 * PG), 0);
    // The new range covers the old executable page completely. A single region shows that the old
    // one was removed first, neither refused as an overlap nor left as a piece in the middle.
    EXPECT_EQ(regions(), (std::vector<range>{{0x1ffff000, 0x20002000}}));
}

using StackTest = UnmapTest;

TEST_F(StackTest, GrowthKeepsTheGuardGapFromAnAccessibleRegionBelow)
{
    // The region below ends at 0x20400000. Exactly 256 pages of distance are enough and 255 are
    // not, unless the neighbour has no access rights or grows down itself; then one page of
    // distance will do. Overlapping it is refused even then.
    struct row {
        unsigned long below_flags;  // 0: nothing below
        unsigned long addr;
        int expect;
    } rows[] = {
        {0, 0x20000000, 0},  // growth is charged: keep it within the arena's RAM
        {RW, 0x20400000 + 256 * PG, 0},
        {RW, 0x20400000 + 255 * PG, -ENOMEM},
        {VM_MAYREAD, 0x20401000, 0},  // no access rights: a guard region
        {RW | VM_GROWSDOWN, 0x20401000, 0},
        {VM_MAYREAD, 0x203ff000, -ENOMEM},  // never over the region below
        {RW, 0x800, -EPERM},                // below the lowest mappable address
    };
    for (const row& r : rows) {
        if (r.below_flags)
            add(mm, 0x20000000, 0x20400000, r.below_flags, false);
        vm_area_struct* stack = add(mm, 0x20800000, 0x20900000, RW | VM_GROWSDOWN);
        // Taken after both regions were added, so the later difference is the growth alone.
        unsigned long total = mm.total_vm;
        unsigned long stack_pages = mm.stack_vm;
        // The additional 0x123 puts the fault inside a page; on success the start must be rounded
        // down to that page.
        EXPECT_EQ(expand_stack(stack, r.addr + 0x123), r.expect) << std::hex << r.below_flags << " " << r.addr;
        if (r.expect == 0) {
            EXPECT_EQ(stack->vm_start, r.addr);
            EXPECT_EQ(stack->vm_pgoff, r.addr >> 12);
            // For the row with 256 pages of distance the new start is 0x20500000, so the stack
            // gains 0x300 pages in both counters.
            EXPECT_EQ(mm.total_vm, total + ((0x20800000 - r.addr) >> 12));
            EXPECT_EQ(mm.stack_vm, stack_pages + ((0x20800000 - r.addr) >> 12));
        } else {
            EXPECT_EQ(stack->vm_start, 0x20800000u);
        }
        // Each row uses the same addresses, so the regions have to be gone and the counters back
        // at zero before the next one.
        exit_mmap(&mm);
        mm.total_vm = mm.stack_vm = 0;
    }
}

TEST_F(StackTest, TheStackLimitAndFindExtendVma)
{
    vm_area_struct* stack = add(mm, 0x3f000000, 0x3f100000, RW | VM_GROWSDOWN);
    add(mm, 0x10000000, 0x10001000, RW, false);
    current->signal->rlim[RLIMIT_STACK].rlim_cur = 0x200000;
    // The limit applies to the whole stack, measured from its end at 0x3f100000. A start at
    // 0x3ef00000 makes exactly 0x200000 bytes and is allowed; one page lower is over the limit.
    EXPECT_EQ(expand_stack(stack, 0x3ef00000 - PG), -ENOMEM);
    EXPECT_EQ(find_extend_vma(&mm, 0x3ef00000 - PG), nullptr);
    EXPECT_EQ(find_extend_vma(&mm, 0x3ef00010), stack);
    EXPECT_EQ(stack->vm_start, 0x3ef00000u);
    // This address is already inside the stack, so it is returned without growing.
    EXPECT_EQ(find_extend_vma(&mm, 0x3f000000), stack);
    // A region that does not grow is not extended; nothing above is none.
    EXPECT_EQ(find_extend_vma(&mm, 0x0fff0000), nullptr);
    EXPECT_EQ(find_extend_vma(&mm, 0x40000000), nullptr);
}

TEST(StackGuardGapOption, PagesWhenTheWholeValueParses)
{
    unsigned long saved = stack_guard_gap;
    struct row {
        const char* text;
        unsigned long gap;
    } rows[] = {{"1", 4096}, {"512", 512 * 4096}, {"12abc", 256 * 4096}, {"", 256 * 4096}};
    for (const row& r : rows) {
        // The gap is preset in each round, so a rejected text shows as an unchanged 256 pages and
        // not as the value of the row before.
        stack_guard_gap = 256 * 4096;
        // The option handler gets a writable copy, not the literal.
        char buf[16];
        strcpy(buf, r.text);
        EXPECT_EQ(stack_guard_gap_option(buf), 0);
        EXPECT_EQ(stack_guard_gap, r.gap) << r.text;
    }
    stack_guard_gap = saved;
}

using SpecialMappingTest = UnmapTest;

TEST_F(SpecialMappingTest, FaultsHandOutTheArrayPagesAndABusErrorBeyondIt)
{
    page* p0 = alloc_page(GFP_KERNEL);
    page* p1 = alloc_page(GFP_KERNEL);
    // The null entry ends the array; the fault handler relies on it to know where the pages stop.
    page* pages[] = {p0, p1, nullptr};
    // The region is one page longer than the array has pages, so the fault at offset 2 reaches the
    // terminator and must give a bus error.
    ASSERT_EQ(install_special_mapping(&mm, 0x100000, 3 * PG, VM_READ | VM_MAYREAD, pages), 0);
    vm_area_struct* v = find_vma(&mm, 0x100000);
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(v->vm_flags & VM_DONTEXPAND);
    EXPECT_EQ(v->vm_ops, &special_mapping_vmops);
    EXPECT_EQ(mm.total_vm, 3u);

    page* expect[] = {p0, p1, nullptr};
    for (unsigned long off = 0; off < 3; off++) {
        vm_fault vmf = {};
        vmf.vma = v;
        vmf.pgoff = off;
        vmf.address = 0x100000 + off * PG;
        unsigned res = v->vm_ops->fault(&vmf);
        EXPECT_EQ(res, expect[off] ? 0u : VM_FAULT_SIGBUS) << off;
        EXPECT_EQ(vmf.page, expect[off]) << off;
    }
    // Each page has the reference from its allocation and one more that the fault took for its
    // caller.
    EXPECT_EQ(page_count(p0), 2);
    EXPECT_EQ(page_count(p1), 2);
    // Overlaps and malformed ranges are refused; the array stays the installer's.
    EXPECT_EQ(install_special_mapping(&mm, 0x101000, PG, VM_READ, pages), -ENOMEM);
    // This variant returns a region or an encoded error, so the refusal is tested with IS_ERR. The
    // first call has an unaligned start and the second a zero length.
    EXPECT_TRUE(IS_ERR(_install_special_mapping(&mm, 0x200800, PG, VM_READ, pages, &special_mapping_vmops)));
    EXPECT_TRUE(IS_ERR(_install_special_mapping(&mm, 0x200000, 0, VM_READ, pages, &special_mapping_vmops)));
    EXPECT_EQ(vm_munmap(0x100000, 3 * PG), 0);
    // The faults were called directly and entered nothing into the page tables, so the unmap has
    // no page reference to drop. Both references of each page are given back by hand below.
    EXPECT_EQ(page_count(p0), 2);
    put_page(p0);
    put_page(p0);
    put_page(p1);
    put_page(p1);
}

using RemapFilePagesTest = UnmapTest;

TEST_F(RemapFilePagesTest, RefusalsAndTheOneTimeWarning)
{
    add(mm, 0x400000, 0x402000, RW, false);  // private
    // The nonzero protection argument is refused, yet the warning appears, so it is issued before
    // the arguments are accepted.
    EXPECT_EQ(sys_remap_file_pages(0x400000, PG, 1, 0, 0), -EINVAL);
    EXPECT_TRUE(contains("uses deprecated remap_file_pages() syscall"));
    // Clearing the console here lets the last check show that the three later calls did not warn
    // again.
    out.clear();
    // Now the arguments are well formed, and the call fails because the region is private. The
    // next two fail for an empty range and for an address without a region.
    EXPECT_EQ(sys_remap_file_pages(0x400000, PG, 0, 0, 0), -EINVAL);
    EXPECT_EQ(sys_remap_file_pages(0x400000, 0, 0, 0, 0), -EINVAL);
    EXPECT_EQ(sys_remap_file_pages(0x500000, PG, 0, 0, 0), -EINVAL);
    EXPECT_FALSE(contains("remap_file_pages"));
}

using ExitMmapTest = UnmapTest;

TEST_F(ExitMmapTest, TheTeardownLeavesNothingAllocated)
{
    add(0x400000, 0x404000);
    add(0x10000000, 0x10400000, RW | VM_ACCOUNT);
    add(mm, 0x3f000000, 0x3f100000, RW | VM_GROWSDOWN);
    // First and last pages of the two lower regions and the last page of the stack, so the
    // teardown has to clear both edges of a region and several distant parts of the page tables.
    for (unsigned long a : {0x400000ul, 0x403000ul, 0x10000000ul, 0x103ff000ul, 0x3f0ff000ul})
        map(a);
    // Read after the regions were added, so that it includes the charge of the VM_ACCOUNT region.
    u64 committed = vm_committed_pages;
    ASSERT_GT(pages_now(), 0);

    exit_mmap(&mm);
    EXPECT_EQ(pages_now(), 0);
    EXPECT_EQ(mm.pgtables_bytes.counter, 0);
    for (int i = 0; i < NR_MM_COUNTERS; i++)
        EXPECT_EQ(rss(mm, i), 0) << i;
    EXPECT_EQ(mm.mmap, nullptr);
    EXPECT_EQ(mm.map_count, 0);
    // Only the region with VM_ACCOUNT gives pages back: 0x400000 bytes are 0x400 pages.
    EXPECT_EQ(vm_committed_pages, committed - 0x400);
    for (unsigned i = 0; i < PTRS_PER_PGD; i++)
        EXPECT_EQ(mm.pgd[i], 0u) << i;
}

TEST_F(ExitMmapTest, AForkedCopyTornDownFirstLeavesTheParentIntact)
{
    vm_area_struct* v = add(0x400000, 0x402000);
    page* p = map(0x400000);
    add(child, 0x400000, 0x402000, RW);
    // The copy makes the child share p with the parent, so the page is held twice until the child
    // is torn down.
    ASSERT_EQ(copy_page_range(&child, &mm, v), 0);
    exit_mmap(&child);
    // Mapping count and reference count are both back at the parent's single share; one less would
    // free a page that the parent still maps.
    EXPECT_EQ(page_mapcount(p), 1);
    EXPECT_EQ(page_count(p), 1);
    EXPECT_NE(*entry(0x400000), 0u);
    EXPECT_EQ(child.pgtables_bytes.counter, 0);
    EXPECT_EQ(rss(child, MM_ANONPAGES), 0);
}

}  // namespace
}  // namespace varnu::zaptest
