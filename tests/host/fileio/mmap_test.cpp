// ramfs files through their mappings: the page a fault finds or reads, the end of the file,
// the retry protocol that gives the address space up, read-around and its miss counter,
// making a shared page writable, the mmap checks, and a whole address space whose entries
// map the very pages that read() and write() use.
#include "fileio_fixture.h"

#include <set>

#include <asm/pgtable.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_inline.h>
#include <varnu/mm_region.h>
#include <varnu/mm_unmap.h>

namespace varnu::fileio_test {
namespace {

constexpr unsigned long PG = 4096;

long file_count(filp* f) { return atomic_read(&f->f_count); }

struct Mapping : fileio_fixture {
    mm_struct mm{};
    vm_area_struct vma{};
    int fd = -1;
    filp* file = nullptr;

    void SetUp() override
    {
        fileio_fixture::SetUp();
        init_rwsem(&mm.mmap_sem);
        fd = open_file("f");
        file = file_of(fd);
        vma.vm_mm = &mm;
        vma.vm_file = file;
        vma.vm_flags = VM_READ | VM_MAYREAD | VM_SHARED | VM_MAYSHARE;
        ASSERT_EQ(generic_file_mmap(file, &vma), 0);
    }

    // One fault at page `pgoff` with the mmap lock read-held, as the fault entry makes it.
    // A result without VM_FAULT_RETRY leaves the lock held; the caller sees it released.
    vm_fault_t fault(unsigned long pgoff, unsigned flags, page** got = nullptr)
    {
        vm_fault vmf{};
        vmf.vma = &vma;
        vmf.flags = flags;
        vmf.gfp_mask = file->f_mapping->gfp_mask;
        vmf.pgoff = pgoff;
        down_read(&mm.mmap_sem);
        vm_fault_t ret = vma.vm_ops->fault(&vmf);
        if (!(ret & VM_FAULT_RETRY) || (flags & FAULT_FLAG_RETRY_NOWAIT))
            up_read(&mm.mmap_sem);
        if (ret & VM_FAULT_LOCKED) {
            EXPECT_TRUE(PageLocked(vmf.page));
            EXPECT_TRUE(PageUptodate(vmf.page));
            unlock_page(vmf.page);
            if (got)
                *got = vmf.page;
            else
                put_page(vmf.page);
        }
        return ret;
    }

    static std::string bytes_of(page* p, size_t off, size_t n)
    {
        return std::string(static_cast<const char*>(page_address(p)) + off, n);
    }
    bool is_cached(u32 index)
    {
        page* p = find_get_page(file->f_mapping, index);
        if (p)
            put_page(p);
        return p;
    }
};

TEST_F(Mapping, TheLastPageOfTheFileFaultsInAndTheNextGivesSigbus)
{
    std::string data(5000, 'q');
    ASSERT_EQ(pwrite(fd, data, 0), 5000);
    page* p = nullptr;
    EXPECT_EQ(fault(1, 0, &p), VM_FAULT_LOCKED) << "cached: not a major fault";
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(bytes_of(p, 0, 904), data.substr(4096));
    EXPECT_EQ(bytes_of(p, 904, 4096 - 904), std::string(4096 - 904, '\0')) << "nothing past the end shows";
    put_page(p);
    EXPECT_EQ(fault(2, 0), VM_FAULT_SIGBUS);
    EXPECT_FALSE(is_cached(2));
}

TEST_F(Mapping, AFaultInAHoleIsMajorAndMapsZeroes)
{
    ASSERT_EQ(pwrite(fd, "end", 3 * PG), 3);
    unsigned long majors = vm_event_states.event[PGMAJFAULT];
    page* p = nullptr;
    EXPECT_EQ(fault(1, 0, &p), VM_FAULT_MAJOR | VM_FAULT_LOCKED);
    EXPECT_EQ(vm_event_states.event[PGMAJFAULT], majors + 1);
    EXPECT_EQ(bytes_of(p, 0, PG), std::string(PG, '\0'));
    put_page(p);
    EXPECT_TRUE(is_cached(1));
    EXPECT_EQ(fault(1, 0), VM_FAULT_LOCKED) << "found in the cache the second time";
}

TEST_F(Mapping, ALockedPageUnderRetryNowaitRetriesWithTheLockStillHeld)
{
    ASSERT_EQ(pwrite(fd, "x", 0), 1);
    page* p = find_get_page(file->f_mapping, 0);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(trylock_page(p));
    long refs = file_count(file);
    down_read(&mm.mmap_sem);
    vm_fault vmf{};
    vmf.vma = &vma;
    vmf.flags = FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_RETRY_NOWAIT;
    vmf.gfp_mask = file->f_mapping->gfp_mask;
    vmf.pgoff = 0;
    EXPECT_EQ(filemap_fault(&vmf), VM_FAULT_RETRY);
    EXPECT_FALSE(down_write_trylock(&mm.mmap_sem)) << "the address space stays locked";
    up_read(&mm.mmap_sem);
    EXPECT_EQ(file_count(file), refs) << "no file pin was taken";
    unlock_page(p);
    put_page(p);
}

TEST_F(Mapping, ReadAroundReadsAWindowAroundTheFaultAndMarksItsTail)
{
    ASSERT_EQ(truncate(fd, 64 * PG), 0);
    file->f_ra.ra_pages = 32;
    EXPECT_EQ(fault(3, 0), VM_FAULT_MAJOR | VM_FAULT_LOCKED);
    for (u32 i = 0; i < 40; i++) {
        page* p = find_get_page(file->f_mapping, i);
        EXPECT_EQ(p != nullptr, i < 32) << "page " << i;
        if (p) {
            EXPECT_EQ(PageReclaim(p), i == 24) << "the readahead marker, page " << i;
            put_page(p);
        }
    }
    EXPECT_EQ(file->f_ra.mmap_miss, 1u);
    EXPECT_EQ(file->f_ra.start, 0u);
    EXPECT_EQ(file->f_ra.size, 32u);
    EXPECT_EQ(file->f_ra.async_size, 8u);
}

TEST_F(Mapping, ReadAroundThatGivesTheLockUpEndsInARetry)
{
    ASSERT_EQ(truncate(fd, 8 * PG), 0);
    file->f_ra.ra_pages = 4;
    long refs = file_count(file);
    EXPECT_EQ(fault(5, FAULT_FLAG_ALLOW_RETRY), VM_FAULT_MAJOR | VM_FAULT_RETRY);
    EXPECT_TRUE(down_write_trylock(&mm.mmap_sem)) << "the fault released the address space";
    up_write(&mm.mmap_sem);
    EXPECT_EQ(file_count(file), refs) << "the file pin is dropped again";
    EXPECT_TRUE(is_cached(3) && is_cached(4) && is_cached(5) && is_cached(6));
    // The repeated fault finds the page and skips the asynchronous readahead.
    EXPECT_EQ(fault(5, FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_TRIED), VM_FAULT_LOCKED);
}

TEST_F(Mapping, RandomAccessTurnsReadAroundOffAndTheMissCountIsBounded)
{
    ASSERT_EQ(truncate(fd, 300 * PG), 0);
    file->f_ra.ra_pages = 2;  // read-around at p reads p - 1 and p
    for (unsigned k = 1; k <= 101; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(fault(2 * k, 0), VM_FAULT_MAJOR | VM_FAULT_LOCKED);
        EXPECT_EQ(file->f_ra.mmap_miss, k);
        EXPECT_EQ(is_cached(2 * k - 1), k <= 100) << "read-around stops after 101 misses";
    }
    // A hit lowers the count; so does every page mapped around a fault.
    EXPECT_EQ(fault(2, 0), VM_FAULT_LOCKED);
    EXPECT_EQ(file->f_ra.mmap_miss, 100u);

    file->f_ra.mmap_miss = 999;
    EXPECT_EQ(fault(250, 0), VM_FAULT_MAJOR | VM_FAULT_LOCKED);
    EXPECT_EQ(fault(252, 0), VM_FAULT_MAJOR | VM_FAULT_LOCKED);
    EXPECT_EQ(file->f_ra.mmap_miss, 1000u);

    // A region marked random issues no readahead and leaves the count alone.
    vma.vm_flags |= VM_RANDREAD;
    file->f_ra.mmap_miss = 0;
    EXPECT_EQ(fault(261, 0), VM_FAULT_MAJOR | VM_FAULT_LOCKED);
    EXPECT_FALSE(is_cached(260));
    EXPECT_EQ(file->f_ra.mmap_miss, 0u);
}

TEST_F(Mapping, MakingAPageWritableDirtiesItUnlessItWasTruncated)
{
    std::string data(2 * PG, 'w');
    ASSERT_EQ(pwrite(fd, data, 0), long(data.size()));
    page* p = find_get_page(file->f_mapping, 1);
    ASSERT_NE(p, nullptr);
    page_flag_clear(p, PG_dirty);
    vm_fault vmf{};
    vmf.vma = &vma;
    vmf.page = p;
    EXPECT_EQ(filemap_page_mkwrite(&vmf), VM_FAULT_LOCKED);
    EXPECT_TRUE(PageLocked(p));
    EXPECT_TRUE(PageDirty(p));
    unlock_page(p);

    ASSERT_EQ(truncate(fd, PG), 0);
    EXPECT_EQ(p->mapping, nullptr);
    EXPECT_EQ(filemap_page_mkwrite(&vmf), VM_FAULT_NOPAGE);
    EXPECT_FALSE(PageLocked(p));
    put_page(p);
}

TEST_F(Mapping, MmapChecksTheMappingAndSharedWritableRegions)
{
    vm_area_struct v{};
    v.vm_flags = VM_SHARED | VM_MAYWRITE;
    EXPECT_EQ(generic_file_readonly_mmap(file, &v), -EINVAL);
    EXPECT_EQ(v.vm_ops, nullptr);
    v.vm_flags = VM_SHARED;
    EXPECT_EQ(generic_file_readonly_mmap(file, &v), 0);
    EXPECT_EQ(v.vm_ops, &generic_file_vm_ops);

    static const address_space_operations no_read = {};
    const address_space_operations* saved = file->f_mapping->a_ops;
    file->f_mapping->a_ops = &no_read;
    vm_area_struct w{};
    EXPECT_EQ(generic_file_mmap(file, &w), -ENOEXEC);
    file->f_mapping->a_ops = saved;
}

// A real address space: the entries a fault installs point at the page-cache pages, fault-
// around maps the cached neighbours, and stores through the mapping are what read() sees.
struct AddressSpace : fileio_fixture {
    mm_struct mm{};
    static constexpr unsigned long BASE = 0x20000000;

    pte_t entry(unsigned long addr)
    {
        pgd_t e = *pgd_offset(&mm, addr);
        return pgd_present(e) ? pmd_page_vaddr(e)[pte_index(addr)] : 0;
    }
};

TEST_F(AddressSpace, EntriesMapTheCachePagesThatReadAndWriteUse)
{
    ASSERT_TRUE(host::mm_record_init(mm));
    int fd = open_file("f");
    std::string data(6 * PG, 'm');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = char('a' + (i / PG));
    ASSERT_EQ(pwrite(fd, data, 0), long(data.size()));
    filp* file = file_of(fd);

    vm_area_struct* v = vma_alloc_for_mm(&mm);
    ASSERT_NE(v, nullptr);
    v->vm_start = BASE;
    v->vm_end = BASE + 8 * PG;
    v->vm_flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_SHARED | VM_MAYSHARE;
    v->vm_pgoff = 0;
    v->vm_file = get_file(file);
    ASSERT_EQ(generic_file_mmap(file, v), 0);
    vma_set_page_prot(v);
    ASSERT_EQ(insert_vm_struct(&mm, v), 0);

    down_read(&mm.mmap_sem);
    // Fault-around maps the faulting page with its neighbours: nothing more to do.
    EXPECT_EQ(handle_mm_fault(v, BASE + 2 * PG + 10, FAULT_FLAG_USER), VM_FAULT_NOPAGE);
    up_read(&mm.mmap_sem);
    for (u32 i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        pte_t e = entry(BASE + i * PG);
        ASSERT_TRUE(pte_present(e)) << "mapped by the fault or around it";
        page* p = find_get_page(file->f_mapping, i);
        EXPECT_EQ(pte_page(e), p);
        put_page(p);
    }
    EXPECT_FALSE(pte_present(entry(BASE + 6 * PG))) << "past the end of the file";

    // A store through the shared mapping is what the next read returns.
    down_read(&mm.mmap_sem);
    EXPECT_EQ(handle_mm_fault(v, BASE + 4 * PG, FAULT_FLAG_USER | FAULT_FLAG_WRITE), VM_FAULT_WRITE);
    up_read(&mm.mmap_sem);
    pte_t e = entry(BASE + 4 * PG);
    ASSERT_TRUE(pte_write(e));
    EXPECT_TRUE(PageDirty(pte_page(e)));
    memcpy(static_cast<char*>(page_address(pte_page(e))) + 100, "STORED", 6);
    EXPECT_EQ(pread(fd, 6, 4 * PG + 100), "STORED");

    // Beyond the file inside the region: SIGBUS.
    down_read(&mm.mmap_sem);
    EXPECT_EQ(handle_mm_fault(v, BASE + 7 * PG, FAULT_FLAG_USER), VM_FAULT_SIGBUS);
    up_read(&mm.mmap_sem);

    host::mm_record_exit(mm);
}

// Fault-around leaves the cached pages that lie wholly past the file's size, as a shrinking
// truncation finds them before it removes them: a page whose first byte is inside the size
// is mapped, one that starts at the size or beyond is not. A size of 2^32 pages or more (whose
// page count a 32-bit index cannot hold) leaves every page inside.
TEST_F(AddressSpace, FaultAroundMapsNoCachedPageThatStartsPastTheSize)
{
    ASSERT_TRUE(host::mm_record_init(mm));
    int fd = open_file("g");
    ASSERT_EQ(pwrite(fd, std::string(6 * PG, 'e'), 0), long(6 * PG));
    filp* file = file_of(fd);
    vm_area_struct* v = vma_alloc_for_mm(&mm);
    ASSERT_NE(v, nullptr);
    v->vm_start = BASE;
    v->vm_end = BASE + 8 * PG;
    v->vm_flags = VM_READ | VM_MAYREAD | VM_SHARED | VM_MAYSHARE;
    v->vm_file = get_file(file);
    ASSERT_EQ(generic_file_mmap(file, v), 0);
    vma_set_page_prot(v);
    ASSERT_EQ(insert_vm_struct(&mm, v), 0);
    inode* ino = file->f_mapping->host;
    struct step {
        s64 size;
        u32 mapped;  // pages mapped from the first
    };
    const step steps[] = {{s64(6 * PG), 6},      {s64(5 * PG + 1), 6}, {s64(5 * PG), 5},
                          {s64(PG - 1), 1},      {s64(1) << 44, 6},    {(s64(1) << 44) + 1, 6}};
    for (const step& st : steps) {
        SCOPED_TRACE(st.size);
        i_size_write(ino, st.size);
        down_read(&mm.mmap_sem);
        EXPECT_EQ(handle_mm_fault(v, BASE, FAULT_FLAG_USER), VM_FAULT_NOPAGE);
        up_read(&mm.mmap_sem);
        for (u32 i = 0; i < 6; i++)
            EXPECT_EQ(pte_present(entry(BASE + i * PG)), i < st.mapped) << "page " << i;
        zap_page_range(v, BASE, 8 * PG);
    }
    i_size_write(ino, s64(6 * PG));
    host::mm_record_exit(mm);
}

// Fault-around's walk over the cache: its window may span two leaves of the cache's tree (a
// region whose file offset is not window-aligned), and holes in the cache end a leaf's run of
// slots; every cached page of the window is mapped, each counted once, and nothing else.
TEST_F(AddressSpace, FaultAroundMapsEveryCachedPageAcrossHolesAndLeaves)
{
    ASSERT_EQ(fault_around_bytes, 65536ul);
    ASSERT_TRUE(host::mm_record_init(mm));
    int fd = open_file("h");
    constexpr u32 FILE_PAGES = 80, PGOFF = 8;
    const std::set<u32> holes = {60, 63, 64, 66};  // file pages never written: not cached
    for (u32 i = 0; i < FILE_PAGES; i++)
        if (!holes.count(i))
            ASSERT_EQ(pwrite(fd, std::string(PG, char('a' + i % 26)), s64(i) * PG), long(PG));
    filp* file = file_of(fd);
    vm_area_struct* v = vma_alloc_for_mm(&mm);
    ASSERT_NE(v, nullptr);
    v->vm_start = BASE;
    v->vm_end = BASE + (FILE_PAGES - PGOFF) * PG;
    v->vm_flags = VM_READ | VM_MAYREAD | VM_SHARED | VM_MAYSHARE;
    v->vm_pgoff = PGOFF;
    v->vm_file = get_file(file);
    ASSERT_EQ(generic_file_mmap(file, v), 0);
    vma_set_page_prot(v);
    ASSERT_EQ(insert_vm_struct(&mm, v), 0);

    // Region page 50 is file page 58: the window is region pages 48..63, file pages 56..71.
    down_read(&mm.mmap_sem);
    EXPECT_EQ(handle_mm_fault(v, BASE + 50 * PG, FAULT_FLAG_USER), VM_FAULT_NOPAGE);
    up_read(&mm.mmap_sem);
    long mapped = 0;
    for (u32 i = 40; i < 72; i++) {
        SCOPED_TRACE(i);
        u32 index = i + PGOFF;
        bool expected = i >= 48 && i < 64 && !holes.count(index);
        pte_t e = entry(BASE + i * PG);
        ASSERT_EQ(pte_present(e), expected);
        if (!expected)
            continue;
        mapped++;
        page* p = find_get_page(file->f_mapping, index);
        EXPECT_EQ(pte_page(e), p);
        EXPECT_EQ(page_mapcount(p), 1);
        EXPECT_FALSE(PageLocked(p));
        put_page(p);
    }
    EXPECT_EQ(mapped, 12);
    EXPECT_EQ(get_mm_counter(&mm, MM_FILEPAGES), mapped);
    zap_page_range(v, v->vm_start, v->vm_end - v->vm_start);
    EXPECT_EQ(get_mm_counter(&mm, MM_FILEPAGES), 0);
    host::mm_record_exit(mm);
}

}  // namespace
}  // namespace varnu::fileio_test
