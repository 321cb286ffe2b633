// Drivers' inserts into user page tables over a real address space: raw frames carry the
// special bit and are never taken for pages, kernel pages go in as counted file pages and
// only into empty entries, the fault-time inserts, the callback walk over user and kernel
// tables, the lookups of the frame behind an entry, and remote access that reads pages and
// device memory and stops at the first unmapped page.
#include "../mm/zap_fixture.h"

#include <host_file_record.h>
#include <host_vmalloc.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_inline.h>
#include <varnu/mm_insert.h>
#include <varnu/page-flags.h>
#include <varnu/vmacache.h>
#include <varnu/vmalloc.h>

#include <vector>

namespace varnu::zaptest {
namespace {

constexpr unsigned long BASE = 0x10000000;
// Three pages across a table boundary.
constexpr unsigned long ACROSS = 0x103ff000;
constexpr unsigned long SHARED_RW = VM_READ | VM_WRITE | VM_SHARED | VM_MAYREAD | VM_MAYWRITE | VM_MAYSHARE;
constexpr unsigned long PRIVATE_RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;

class InsertTest : public ZapTest {
protected:
    vm_area_struct* region(unsigned long start, unsigned long end, unsigned long flags)
    {
        return add(mm, start, end, flags, false);
    }
    pte_t pte_at(unsigned long addr)
    {
        pte_t* p = entry(addr);
        return p ? *p : 0;
    }
    // A page of the arena filled with a pattern, as a driver's buffer would be.
    page* buffer_page(char fill)
    {
        page* p = alloc_page(GFP_KERNEL);
        EXPECT_NE(p, nullptr);
        memset(page_address(p), fill, PG);
        return p;
    }
};

TEST_F(InsertTest, RemapPfnRangeStoresSpecialEntriesThatAreNoPages)
{
    vm_area_struct* v = region(ACROSS, ACROSS + 3 * PG, SHARED_RW);
    unsigned long pgoff = v->vm_pgoff;
    down_write(&mm.mmap_sem);
    ASSERT_EQ(remap_pfn_range(v, ACROSS, 0x500, 3 * PG - 100, v->vm_page_prot), 0);  // rounded up
    up_write(&mm.mmap_sem);
    constexpr unsigned long added = VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP;
    EXPECT_EQ(v->vm_flags & added, added);
    EXPECT_EQ(v->vm_pgoff, pgoff);  // shared: the offset stays
    for (unsigned long i = 0; i < 3; i++) {
        pte_t pte = pte_at(ACROSS + i * PG);
        EXPECT_TRUE(pte_present(pte)) << i;
        EXPECT_TRUE(pte_special(pte)) << i;
        EXPECT_EQ(pte_pfn(pte), 0x500 + i);
        EXPECT_EQ(vm_normal_page(v, ACROSS + i * PG, pte), nullptr) << i;
    }
    EXPECT_EQ(pte_at(ACROSS + 3 * PG), 0u);

    unsigned long pfn = 0;
    EXPECT_EQ(follow_pfn(v, ACROSS + PG + 5, &pfn), 0);
    EXPECT_EQ(pfn, 0x501u);
    unsigned long prot = 0, phys = 0;
    EXPECT_EQ(follow_phys(v, ACROSS + 2 * PG, FOLL_WRITE, &prot, &phys), 0);
    EXPECT_EQ(phys, 0x502000u);
    EXPECT_EQ(prot, pte_at(ACROSS + 2 * PG) & 0xfff);
    EXPECT_FALSE(contains("Bad page map"));
}

TEST_F(InsertTest, RemapPfnRangeOfAPrivateWritableRegionMustCoverItWhole)
{
    vm_area_struct* v = region(BASE, BASE + 4 * PG, PRIVATE_RW);
    EXPECT_EQ(remap_pfn_range(v, BASE + PG, 0x700, 2 * PG, v->vm_page_prot), -EINVAL);
    EXPECT_EQ(v->vm_flags & VM_PFNMAP, 0u);
    EXPECT_EQ(pte_at(BASE + PG), 0u);
    EXPECT_EQ(remap_pfn_range(v, BASE, 0x700, 4 * PG, v->vm_page_prot), 0);
    EXPECT_EQ(v->vm_pgoff, 0x700u);  // the region's own frames are told from copies by it
    EXPECT_EQ(pte_pfn(pte_at(BASE + 3 * PG)), 0x703u);
}

TEST_F(InsertTest, IomapMemoryMapsEnclosingPagesAndRefusesTooShortRanges)
{
    struct {
        unsigned long pages;   // region length
        unsigned long pgoff;   // region page offset into the range
        unsigned long start, len;
        int err;
        unsigned long first_pfn;
    } cases[] = {
        {3, 0, 0x600010, 2 * PG, 0, 0x600},  // unaligned start: three enclosing pages
        {2, 1, 0x600000, 3 * PG, 0, 0x601},  // the offset moves into the range
        {4, 0, 0x600000, 3 * PG, -EINVAL, 0},  // region longer than the range
        {1, 4, 0x600000, 3 * PG, -EINVAL, 0},  // offset beyond the range
        {1, 0, 0ul - PG, 2 * PG, -EINVAL, 0},  // the range wraps
    };
    unsigned long at = BASE;
    for (auto& c : cases) {
        vm_area_struct* v = region(at, at + c.pages * PG, SHARED_RW);
        v->vm_pgoff = c.pgoff;
        EXPECT_EQ(vm_iomap_memory(v, c.start, c.len), c.err) << std::hex << c.start;
        if (!c.err) {
            EXPECT_EQ(pte_pfn(pte_at(at)), c.first_pfn);
            EXPECT_EQ(pte_pfn(pte_at(at + (c.pages - 1) * PG)), c.first_pfn + c.pages - 1);
        } else {
            EXPECT_EQ(pte_at(at), 0u);
        }
        at += 16 * PG;
    }
}

TEST_F(InsertTest, InsertPageCountsAFilePageAndRefusesWhatItCannotMap)
{
    vm_area_struct* v = region(BASE, BASE + 4 * PG, SHARED_RW);
    page* good = buffer_page('a');
    page* slab = buffer_page('b');
    page* anon = buffer_page('c');
    page* typed = buffer_page('d');
    slab->flags |= PG_slab;
    anon->mapping = reinterpret_cast<address_space*>(PAGE_MAPPING_ANON);
    __SetPageTable(typed);

    down_write(&mm.mmap_sem);
    EXPECT_EQ(vm_insert_page(v, BASE + 4 * PG, good), -EFAULT);
    EXPECT_EQ(vm_insert_page(v, BASE, good), 0);
    up_write(&mm.mmap_sem);
    EXPECT_TRUE(v->vm_flags & VM_MIXEDMAP);
    struct {
        page* p;
        unsigned long addr;
        int err;
    } refused[] = {
        {good, BASE, -EBUSY},  // the entry is taken
        {slab, BASE + PG, -EINVAL},
        {anon, BASE + PG, -EINVAL},
        {typed, BASE + PG, -EINVAL},
    };
    for (auto& c : refused)
        EXPECT_EQ(vm_insert_page(v, c.addr, c.p), c.err) << c.addr;
    EXPECT_EQ(pte_at(BASE + PG), 0u);

    pte_t pte = pte_at(BASE);
    EXPECT_FALSE(pte_special(pte));
    EXPECT_EQ(vm_normal_page(v, BASE, pte), good);
    EXPECT_EQ(page_count(good), 2);
    EXPECT_EQ(page_mapcount(good), 1);
    EXPECT_EQ(rss(mm, MM_FILEPAGES), 1);

    // A page nobody holds any more cannot be mapped.
    page* gone = buffer_page('e');
    set_page_count(gone, 0);
    EXPECT_EQ(vm_insert_page(v, BASE + 2 * PG, gone), -EINVAL);
    set_page_count(gone, 1);

    slab->flags &= ~PG_slab;
    anon->mapping = nullptr;
    __ClearPageTable(typed);
    for (page* p : {slab, anon, typed, gone})
        __free_page(p);
    host::mm_record_exit(mm);  // the zap drops the mapping's reference
    ASSERT_TRUE(host::mm_record_init(mm));
    EXPECT_EQ(page_count(good), 1);
    __free_page(good);
    EXPECT_EQ(pages_now(), 0);
}

TEST_F(InsertTest, MapPagesStartsAtTheRegionOffsetAndNeedsEnoughPages)
{
    page* pages[4];
    for (int i = 0; i < 4; i++)
        pages[i] = buffer_page(char('0' + i));
    vm_area_struct* v = region(BASE, BASE + 2 * PG, SHARED_RW);
    down_write(&mm.mmap_sem);
    v->vm_pgoff = 4;
    EXPECT_EQ(vm_map_pages(v, pages, 4), -ENXIO);  // offset equal to the count
    v->vm_pgoff = 3;
    EXPECT_EQ(vm_map_pages(v, pages, 4), -ENXIO);  // two pages wanted, one left
    EXPECT_EQ(pte_at(BASE), 0u);
    v->vm_pgoff = 2;
    EXPECT_EQ(vm_map_pages(v, pages, 4), 0);
    vm_area_struct* z = region(BASE + 8 * PG, BASE + 10 * PG, SHARED_RW);
    z->vm_pgoff = 2;
    EXPECT_EQ(vm_map_pages_zero(z, pages, 4), 0);  // from index 0 whatever the offset
    up_write(&mm.mmap_sem);
    EXPECT_EQ(pte_pfn(pte_at(BASE)), page_to_pfn(pages[2]));
    EXPECT_EQ(pte_pfn(pte_at(BASE + PG)), page_to_pfn(pages[3]));
    EXPECT_EQ(pte_pfn(pte_at(BASE + 8 * PG)), page_to_pfn(pages[0]));
    EXPECT_EQ(pte_pfn(pte_at(BASE + 9 * PG)), page_to_pfn(pages[1]));
    host::mm_record_exit(mm);
    ASSERT_TRUE(host::mm_record_init(mm));
    for (page* p : pages)
        __free_page(p);
    EXPECT_EQ(pages_now(), 0);
}

TEST_F(InsertTest, FaultTimeInsertsFillEmptyEntriesOnly)
{
    vm_area_struct* v = region(BASE, BASE + 2 * PG, SHARED_RW | VM_PFNMAP);
    EXPECT_EQ(vmf_insert_pfn(v, BASE, 0x800), VM_FAULT_NOPAGE);
    pte_t first = pte_at(BASE);
    EXPECT_TRUE(pte_special(first));
    EXPECT_EQ(pte_pfn(first), 0x800u);
    EXPECT_FALSE(pte_dirty(first));
    // A racing fault that comes second leaves the entry as the first one made it.
    EXPECT_EQ(vmf_insert_pfn(v, BASE, 0x900), VM_FAULT_NOPAGE);
    EXPECT_EQ(pte_at(BASE), first);
    EXPECT_EQ(vmf_insert_pfn(v, BASE + 2 * PG, 0x800), VM_FAULT_SIGBUS);
    EXPECT_EQ(vmf_insert_pfn_prot(v, BASE + PG, 0x801, PAGE_READONLY), VM_FAULT_NOPAGE);
    EXPECT_FALSE(pte_write(pte_at(BASE + PG)));
}

TEST_F(InsertTest, MixedMkwriteWidensTheSameFrameAndLeavesTheZeroPage)
{
    ASSERT_EQ(zero_page_init(), 0);
    vm_area_struct* v = region(BASE, BASE + 3 * PG, SHARED_RW | VM_MIXEDMAP);
    // A frame outside memory (no descriptor): device memory of a mixed-map region.
    pfn_t dev = pfn_to_pfn_t(0x90000, PFN_DEV | PFN_SPECIAL);
    EXPECT_EQ(vmf_insert_mixed(v, BASE, dev), VM_FAULT_NOPAGE);
    pte_t read_entry = pte_at(BASE);
    EXPECT_TRUE(pte_special(read_entry));
    EXPECT_FALSE(pte_dirty(read_entry));
    EXPECT_EQ(vmf_insert_mixed_mkwrite(v, BASE, dev), VM_FAULT_NOPAGE);
    pte_t written = pte_at(BASE);
    EXPECT_EQ(pte_pfn(written), 0x90000u);
    EXPECT_TRUE(pte_dirty(written) && pte_young(written) && pte_write(written));

    // An empty entry written at once is made dirty and writable from the start.
    EXPECT_EQ(vmf_insert_mixed_mkwrite(v, BASE + PG, dev), VM_FAULT_NOPAGE);
    EXPECT_TRUE(pte_dirty(pte_at(BASE + PG)) && pte_write(pte_at(BASE + PG)));

    // The zero page of an earlier read fault stays, without a warning.
    pte_t* z = entry_of(mm, BASE + 2 * PG, true);
    ASSERT_NE(z, nullptr);
    pte_t zero_entry = pte_mkspecial(pfn_pte(zero_pfn, PAGE_READONLY));
    *z = zero_entry;
    EXPECT_EQ(vmf_insert_mixed_mkwrite(v, BASE + 2 * PG, dev), VM_FAULT_NOPAGE);
    EXPECT_EQ(*z, zero_entry);
    EXPECT_FALSE(contains("WARNING"));
    EXPECT_EQ(vmf_insert_mixed(v, BASE + 3 * PG, dev), VM_FAULT_SIGBUS);

    *z = 0;
    page* zero = pfn_to_page(zero_pfn);
    ClearPageReserved(zero);
    __free_page(zero);
    zero_pfn = 0;
}

TEST_F(InsertTest, FollowLooksOnlyAtPresentEntriesOfRawFrameRegions)
{
    vm_area_struct* anon = region(BASE, BASE + 2 * PG, PRIVATE_RW);
    ASSERT_NE(map(BASE), nullptr);
    unsigned long pfn = 0, prot = 0, phys = 0;
    EXPECT_EQ(follow_pfn(anon, BASE, &pfn), -EINVAL);  // pages of its own: not a raw-frame region
    pte_t* pte;
    spinlock_t* ptl;
    ASSERT_EQ(follow_pte(&mm, BASE, &pte, &ptl), 0);
    EXPECT_EQ(pte, entry(BASE));
    pte_unmap_unlock(pte, ptl);
    EXPECT_EQ(follow_pte(&mm, BASE + PG, &pte, &ptl), -EINVAL);      // empty entry
    EXPECT_EQ(follow_pte(&mm, 0x20000000, &pte, &ptl), -EINVAL);     // no table
    *entry(BASE + PG) = swp_entry_pte(3, 77);                         // not present
    EXPECT_EQ(follow_pte(&mm, BASE + PG, &pte, &ptl), -EINVAL);
    *entry(BASE + PG) = 0;

    vm_area_struct* io = region(BASE + 16 * PG, BASE + 17 * PG, VM_READ | VM_MAYREAD | VM_SHARED | VM_MAYSHARE);
    ASSERT_EQ(remap_pfn_range(io, io->vm_start, 0x600, PG, PAGE_READONLY), 0);
    EXPECT_EQ(follow_pfn(io, io->vm_start, &pfn), 0);
    EXPECT_EQ(pfn, 0x600u);
    EXPECT_EQ(follow_phys(io, io->vm_start, FOLL_WRITE, &prot, &phys), -EINVAL);  // read-only entry
    EXPECT_EQ(follow_phys(io, io->vm_start, 0, &prot, &phys), 0);
    EXPECT_EQ(phys, 0x600000u);
}

struct walk_log {
    std::vector<unsigned long> addrs;
    std::vector<pte_t*> entries;
    unsigned long stop_at = 0;
};

int record_entry(pte_t* pte, unsigned long addr, void* data)
{
    auto* log = static_cast<walk_log*>(data);
    log->addrs.push_back(addr);
    log->entries.push_back(pte);
    return addr == log->stop_at ? -EIO : 0;
}

TEST_F(InsertTest, ApplyToPageRangeVisitsEveryEntryInOrderAndStopsOnAResult)
{
    walk_log log;
    ASSERT_EQ(apply_to_page_range(&mm, ACROSS, 3 * PG, record_entry, &log), 0);
    EXPECT_EQ(log.addrs, (std::vector<unsigned long>{ACROSS, ACROSS + PG, ACROSS + 2 * PG}));
    for (size_t i = 0; i < 3; i++)
        EXPECT_EQ(log.entries[i], entry(log.addrs[i])) << i;  // both tables were allocated

    walk_log stopped;
    stopped.stop_at = ACROSS + PG;
    EXPECT_EQ(apply_to_page_range(&mm, ACROSS, 3 * PG, record_entry, &stopped), -EIO);
    EXPECT_EQ(stopped.addrs.size(), 2u);
    EXPECT_EQ(spin_is_locked(&mm.page_table_lock), false);  // left unlocked after the stop

    walk_log none;
    EXPECT_EQ(apply_to_page_range(&mm, BASE, 0, record_entry, &none), -EINVAL);
    EXPECT_TRUE(contains("WARNING"));
    EXPECT_TRUE(none.addrs.empty());

    // The kernel's own tables for the kernel's address space.
    unsigned long window = host::vmalloc_boot_once();
    unsigned long at = window + host::VMALLOC_WINDOW_BYTES - 2 * MB4 - PG;
    walk_log kernel;
    ASSERT_EQ(apply_to_page_range(&init_mm, at, 2 * PG, record_entry, &kernel), 0);
    ASSERT_EQ(kernel.addrs.size(), 2u);
    for (size_t i = 0; i < 2; i++)
        EXPECT_EQ(kernel.entries[i],
                  reinterpret_cast<pte_t*>(kpte_offset(*kernel_pgd_entry(kernel.addrs[i]), kernel.addrs[i])));
    walk_log outside;
    EXPECT_EQ(apply_to_page_range(&init_mm, window - MB4, PG, record_entry, &outside), -ENOMEM);
    EXPECT_TRUE(outside.addrs.empty());
}

// ---- vmalloc areas in user regions ----

// A user-mappable area's pages go into a region page by page from the offset asked for;
// areas of other kinds, ranges past the area and misaligned addresses are refused.
TEST_F(InsertTest, UserMappableAreasMapTheirPagesIntoARegion)
{
    host::vmalloc_boot_once();
    char* buf = static_cast<char*>(vmalloc_user(3 * PG));
    void* plain = vmalloc(PG);
    ASSERT_NE(buf, nullptr);
    ASSERT_NE(plain, nullptr);
    for (int i = 0; i < 3; i++)
        buf[i * PG] = char('p' + i);
    vm_area_struct* whole = region(BASE, BASE + 3 * PG, SHARED_RW);
    vm_area_struct* part = region(BASE + 8 * PG, BASE + 10 * PG, SHARED_RW);

    struct {
        const char* what;
        vm_area_struct* v;
        unsigned long uaddr;
        void* kaddr;
        unsigned long pgoff, size;
        int result;
    } refused[] = {
        {"an area not made for user space", part, BASE + 8 * PG, plain, 0, PG, -EINVAL},
        {"a misaligned area address", part, BASE + 8 * PG, buf + 8, 0, PG, -EINVAL},
        {"a misaligned user address", part, BASE + 8 * PG + 8, buf, 0, PG, -EINVAL},
        {"one page more than the area", part, BASE + 8 * PG, buf, 0, 4 * PG, -EINVAL},
        {"an offset that leaves too little", part, BASE + 8 * PG, buf, 2, 2 * PG, -EINVAL},
        {"an offset beyond 32 bits of bytes", part, BASE + 8 * PG, buf, 0x100000, PG, -EINVAL},
        {"an address in no area", part, BASE + 8 * PG, reinterpret_cast<void*>(PG), 0, PG, -EINVAL},
    };
    down_write(&mm.mmap_sem);
    for (auto& c : refused)
        EXPECT_EQ(remap_vmalloc_range_partial(c.v, c.uaddr, c.kaddr, c.pgoff, c.size), c.result) << c.what;
    EXPECT_EQ(pte_at(BASE + 8 * PG), 0u);

    ASSERT_EQ(remap_vmalloc_range(whole, buf, 0), 0);
    ASSERT_EQ(remap_vmalloc_range_partial(part, BASE + 8 * PG, buf, 1, PG + 1), 0);  // rounded up: two pages
    up_write(&mm.mmap_sem);
    for (unsigned long i = 0; i < 3; i++)
        EXPECT_EQ(pte_page(pte_at(BASE + i * PG)), vmalloc_to_page(buf + i * PG)) << i;
    EXPECT_EQ(pte_page(pte_at(BASE + 8 * PG)), vmalloc_to_page(buf + PG));
    EXPECT_EQ(pte_page(pte_at(BASE + 9 * PG)), vmalloc_to_page(buf + 2 * PG));
    EXPECT_EQ(*static_cast<char*>(page_address(pte_page(pte_at(BASE + 9 * PG)))), 'r');
    for (vm_area_struct* v : {whole, part})
        EXPECT_EQ(v->vm_flags & (VM_DONTEXPAND | VM_DONTDUMP), VM_DONTEXPAND | VM_DONTDUMP);

    host::mm_record_exit(mm);  // the zap drops the region's references
    ASSERT_TRUE(host::mm_record_init(mm));
    vfree(buf);
    vfree(plain);
}

// ---- remote access ----

int access_calls;
int counting_access(vm_area_struct* vma, unsigned long addr, void* buf, int len, int write)
{
    access_calls++;
    return generic_access_phys(vma, addr, buf, len, write);
}
const vm_operations device_ops = {.access = counting_access};

TEST_F(InsertTest, AccessProcessVmStopsAtTheFirstUnmappedPage)
{
    // A user task of this address space: the boot task is a kernel thread, whose address
    // space (borrowed or not) is never another's to access.
    atomic_set(&mm.mm_users, 1);  // the reference the access takes is not the last
    unsigned saved_flags = current->flags;
    current->flags &= ~PF_KTHREAD;
    vmacache_flush(current);  // a user task caches its region lookups: none from earlier cases
    region(BASE, BASE + PG, PRIVATE_RW);
    page* p = map(BASE);
    ASSERT_NE(p, nullptr);
    memset(page_address(p), 'x', PG);
    std::vector<char> buf(2 * PG, 0);
    EXPECT_EQ(access_process_vm(current, BASE + 100, buf.data(), int(2 * PG), 0), int(PG - 100));
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(buf[PG - 101], 'x');
    EXPECT_EQ(buf[PG - 100], 0);

    // Writes land in the page and mark it dirty.
    page_flag_clear(p, PG_dirty);
    EXPECT_EQ(access_process_vm(current, BASE + PG - 2, const_cast<char*>("abcd"), 4, FOLL_WRITE), 2);
    EXPECT_EQ(static_cast<char*>(page_address(p))[PG - 2], 'a');
    EXPECT_EQ(static_cast<char*>(page_address(p))[PG - 1], 'b');
    EXPECT_TRUE(PageDirty(p));

    // A task without an address space has nothing to give.
    mm_struct* saved = current->mm;
    current->mm = nullptr;
    EXPECT_EQ(access_process_vm(current, BASE, buf.data(), 4, 0), 0);
    current->mm = saved;
    current->flags = saved_flags;
    vmacache_flush(current);
}

TEST_F(InsertTest, RemoteAccessReachesDeviceMemoryThroughTheRegionOperation)
{
    page* dev = buffer_page('d');
    char* bytes = static_cast<char*>(page_address(dev));
    memcpy(bytes + 10, "device", 6);
    vm_area_struct* v = region(BASE, BASE + PG, SHARED_RW);
    v->vm_ops = &device_ops;
    ASSERT_EQ(remap_pfn_range(v, BASE, page_to_pfn(dev), PG, PAGE_SHARED), 0);
    access_calls = 0;
    char got[7] = {};
    EXPECT_EQ(access_remote_vm(&mm, BASE + 10, got, 6, 0), 6);
    EXPECT_STREQ(got, "device");
    EXPECT_EQ(access_calls, 1);  // the pin fails on raw frames: the region answers
    EXPECT_EQ(access_remote_vm(&mm, BASE + 20, const_cast<char*>("IO"), 2, FOLL_WRITE | FOLL_FORCE), 2);
    EXPECT_EQ(memcmp(bytes + 20, "IO", 2), 0);

    // A read-only device entry refuses writes: nothing is transferred.
    vm_area_struct* ro = region(BASE + 4 * PG, BASE + 5 * PG, VM_READ | VM_MAYREAD | VM_SHARED | VM_MAYSHARE);
    ro->vm_ops = &device_ops;
    ASSERT_EQ(remap_pfn_range(ro, ro->vm_start, page_to_pfn(dev), PG, PAGE_READONLY), 0);
    EXPECT_EQ(access_remote_vm(&mm, ro->vm_start, const_cast<char*>("no"), 2, FOLL_WRITE | FOLL_FORCE), 0);
    EXPECT_EQ(bytes[0], 'd');
    host::mm_record_exit(mm);
    ASSERT_TRUE(host::mm_record_init(mm));
    __free_page(dev);
}

// ---- naming the region of an address ----

char* device_name(dentry*, char* buf, int buflen)
{
    char* at = buf + buflen - 16;
    strcpy(at, "/dev/frame/fb0");
    return at;
}
char* unnamed(dentry*, char*, int) { return ERR_PTR<char>(-ENAMETOOLONG); }

TEST_F(InsertTest, PrintVmaAddrNamesTheFileOfTheRegionHoldingTheAddress)
{
    const dentry_operations named_ops = {.make_name = device_name};
    const dentry_operations unnamed_ops = {.make_name = unnamed};
    dentry named{}, nameless{};
    named.d_op = &named_ops;
    nameless.d_op = &unnamed_ops;
    host::held_file fb, other;
    fb.f_path.dentry = &named;
    other.f_path.dentry = &nameless;
    vm_area_struct* v = region(BASE, BASE + 3 * PG, SHARED_RW);
    v->vm_file = &fb;
    vm_area_struct* w = region(BASE + 8 * PG, BASE + 9 * PG, SHARED_RW);
    w->vm_file = &other;
    region(BASE + 16 * PG, BASE + 17 * PG, PRIVATE_RW);  // anonymous: no name to print

    struct {
        unsigned long addr;
        const char* printed;
    } cases[] = {
        {BASE + PG + 12, "fault in fb0[10000000+3000]\n"},
        {BASE + 8 * PG, "fault in ?[10008000+1000]\n"},
        {BASE + 16 * PG, "fault\n"},
        {BASE + 4 * PG, "fault\n"},  // between regions
    };
    // As a fault report uses it: the line goes on with the region, if any.
    auto report = [](unsigned long addr) {
        out.clear();
        printk(KERN_INFO "fault");
        print_vma_addr(KERN_CONT " in ", addr);
        pr_cont("\n");
        return out;
    };
    for (auto& c : cases)
        EXPECT_EQ(report(c.addr), c.printed) << std::hex << c.addr;
    // Held by a writer: nothing, at once.
    down_write(&mm.mmap_sem);
    EXPECT_EQ(report(BASE), "fault\n");
    up_write(&mm.mmap_sem);
    v->vm_file = w->vm_file = nullptr;
}

}  // namespace
}  // namespace varnu::zaptest
