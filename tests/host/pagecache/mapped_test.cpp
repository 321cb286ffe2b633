// Cached pages that a process maps: truncation and invalidation take them out of the page
// tables before they leave the cache, and a size change that adds blocks inside a mapped
// page write-protects it. The process is an address space with a real directory and a shared
// file region, its pages installed as a fault installs them.
#include "pagecache_fixture.h"

#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <host_file_record.h>
#include <host_mm_fixture.h>

#include <varnu/errno.h>
#include <varnu/mm.h>
#include <varnu/mm_region.h>
#include <varnu/rmap.h>

namespace pctest {
namespace {

constexpr unsigned long BASE = 0x400000;
constexpr unsigned long SHARED_RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_SHARED | VM_MAYSHARE;

class MappedTest : public PageCacheTest {
protected:
    mm_struct mm = {};
    host::held_file file;

    void SetUp() override
    {
        PageCacheTest::SetUp();
        host::mm_boot();
        ASSERT_TRUE(host::mm_record_init(mm));
        // The page cache under test is the file's.
        file.ino.i_mode = S_IFREG | 0644;
        file.ino.i_blkbits = 12;
        file.ino.i_data.a_ops = &recording_aops;
        file.ino.i_data.gfp_mask = GFP_KERNEL;
        mapping = &file.ino.i_data;
        vm_area_struct* v = vma_alloc_for_mm(&mm);
        v->vm_start = BASE;
        v->vm_end = BASE + 8 * PAGE_SIZE;
        v->vm_flags = SHARED_RW;
        v->vm_pgoff = 0;
        v->vm_file = &file;
        v->vm_page_prot = vm_get_page_prot(SHARED_RW);
        ASSERT_EQ(insert_vm_struct(&mm, v), 0);
    }
    void TearDown() override
    {
        host::mm_record_exit(mm);
        PageCacheTest::TearDown();
    }

    pte_t* pte_of(unsigned long addr, bool create = false)
    {
        pmd_t* pmd = pmd_offset(pud_offset(pgd_offset(&mm, addr), addr), addr);
        if (pmd_none(*pmd) && (!create || __pte_alloc(&mm, pmd)))
            return nullptr;
        return pte_offset_kernel(pmd, addr);
    }
    // Maps the cached page at `index` writably, as a write fault on the shared region would.
    void map(u32 index)
    {
        page* p = at(index);
        unsigned long addr = BASE + index * PAGE_SIZE;
        pte_t* pte = pte_of(addr, true);
        ASSERT_NE(pte, nullptr);
        get_page(p);
        page_add_file_rmap(p, false);
        set_pte_at(&mm, addr, pte, mk_pte(p, PAGE_SHARED | PTE_DIRTY));
        inc_mm_counter(&mm, MM_FILEPAGES);
    }
    pte_t pte_at(u32 index)
    {
        pte_t* pte = pte_of(BASE + index * PAGE_SIZE);
        return pte ? *pte : 0;
    }
};

TEST_F(MappedTest, TruncationUnmapsBeforeRemoving)
{
    for (u32 i = 0; i < 3; i++) {
        cached(i);
        map(i);
    }
    page* kept = at(0);
    truncate_setsize(&file.ino, 4096);
    EXPECT_EQ(at(1), nullptr);
    EXPECT_EQ(at(2), nullptr);
    EXPECT_EQ(pte_at(1), 0u);
    EXPECT_EQ(pte_at(2), 0u);
    EXPECT_NE(pte_at(0), 0u);  // inside the new size
    EXPECT_EQ(page_mapcount(kept), 1);
    EXPECT_EQ(log.find("Bad page cache"), std::string::npos) << log;
}

// A mapped, dirty page is unmapped (the dirty bit of its entry reaching the page), laundered
// and removed; when laundering fails the error comes back and the page stays, unmapped.
TEST_F(MappedTest, InvalidationUnmapsLaundersAndRemoves)
{
    for (int launder_result : {0, -EIO}) {
        SCOPED_TRACE(launder_result);
        cached(2);
        map(2);
        page* p = at(2);
        get_page(p);
        ops.launder_result = launder_result;
        ops.laundered.clear();
        EXPECT_FALSE(PageDirty(p));  // only the page-table entry knows it was written
        EXPECT_EQ(invalidate_inode_pages2_range(mapping, 0, 7), launder_result);
        EXPECT_EQ(pte_at(2), 0u);
        EXPECT_FALSE(page_mapped(p));
        EXPECT_EQ(ops.laundered, std::vector<page*>{p});
        EXPECT_EQ(at(2) == nullptr, launder_result == 0);
        page_flag_clear(p, PG_dirty);
        ops.launder_result = 0;
        EXPECT_EQ(invalidate_inode_pages2(mapping), 0);
        put_page(p);
    }
}

// Growing a file with 1024-byte blocks from 1500 to 3000 bytes adds blocks inside page 0:
// its writable mapping is write-protected so that the next store faults and allocates them.
TEST_F(MappedTest, SizeGrowthInsideAMappedPageWriteProtectsIt)
{
    file.ino.i_blkbits = 10;
    file.ino.i_size = 1500;
    cached(0);
    map(0);
    ASSERT_TRUE(pte_write(pte_at(0)));
    truncate_setsize(&file.ino, 3000);
    EXPECT_EQ(file.ino.i_size, 3000);
    EXPECT_NE(pte_at(0), 0u);
    EXPECT_FALSE(pte_write(pte_at(0)));
    EXPECT_TRUE(PageDirty(at(0)));

    // Growth that adds no block inside the page (block size equal to the page) leaves the
    // mapping writable.
    page_flag_clear(at(0), PG_dirty);
    set_pte_at(&mm, BASE, pte_of(BASE), pte_at(0) | PTE_RW);
    file.ino.i_blkbits = 12;
    truncate_setsize(&file.ino, 3500);
    EXPECT_TRUE(pte_write(pte_at(0)));
}

}  // namespace
}  // namespace pctest
