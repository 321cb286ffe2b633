// Mapping a BAR into a process over a real address space: the request is held to the BAR's
// pages (an offset from user space cannot wrap the check), memory BARs map their own frames
// uncached and guarded (write-combining drops the guard), and the user form takes offsets in
// the pages user space sees.
#include "../mm/zap_fixture.h"

#include <varnu/mm_insert.h>
#include <varnu/pci.h>

namespace varnu::zaptest {
namespace {

constexpr unsigned long BASE = 0x10000000;
constexpr unsigned long SHARED_RW = VM_READ | VM_WRITE | VM_SHARED | VM_MAYREAD | VM_MAYWRITE | VM_MAYSHARE;

class PciMmapTest : public ZapTest {
protected:
    pci_dev dev{};
    void SetUp() override
    {
        ZapTest::SetUp();
        // A 16 KiB memory BAR at 0xc0044000 and an empty one.
        dev.resource[1].start = 0xc0044000;
        dev.resource[1].end = 0xc0047fff;
        dev.resource[1].flags = IORESOURCE_MEM;
    }
    pte_t pte_at(unsigned long addr)
    {
        pte_t* p = entry(addr);
        return p ? *p : 0;
    }
    int map(unsigned pages, unsigned long pgoff, bool wc, int bar = 1, bool user = false)
    {
        vm_area_struct* v = add(mm, BASE, BASE + pages * PG, SHARED_RW, false);
        v->vm_pgoff = pgoff;
        down_write(&mm.mmap_sem);
        int rc = user ? pci_mmap_bar_user(&dev, bar, v, pci_mmap_kind::mem, wc)
                      : pci_mmap_bar_range(&dev, bar, v, pci_mmap_kind::mem, wc);
        up_write(&mm.mmap_sem);
        return rc;
    }
};

TEST_F(PciMmapTest, RequestsPastTheBarAreRefused)
{
    struct {
        const char* what;
        unsigned pages;
        unsigned long pgoff;
        int bar;
        int result;
    } cases[] = {
        {"the whole BAR", 4, 0, 1, 0},
        {"its last page", 1, 3, 1, 0},
        {"one page too many", 2, 3, 1, -EINVAL},
        {"an offset that would wrap", 1, ~0ul, 1, -EINVAL},
        {"an empty BAR", 1, 0, 2, -EINVAL},
    };
    for (auto& c : cases) {
        EXPECT_EQ(map(c.pages, c.pgoff, false, c.bar), c.result) << c.what;
        if (c.result)
            EXPECT_EQ(pte_at(BASE), 0u) << c.what << ": nothing mapped";
        vm_area_struct* v = find_vma(&mm, BASE);
        down_write(&mm.mmap_sem);
        ASSERT_EQ(do_munmap(&mm, v->vm_start, v->vm_end - v->vm_start, nullptr), 0);
        up_write(&mm.mmap_sem);
    }
}

TEST_F(PciMmapTest, MemoryBarMapsItsFramesUncached)
{
    struct {
        bool wc;
        pte_t guarded;
    } cases[] = {{false, PTE_GUARDED}, {true, 0}};
    for (auto& c : cases) {
        ASSERT_EQ(map(2, 1, c.wc), 0);
        vm_area_struct* v = find_vma(&mm, BASE);
        EXPECT_EQ(v->vm_pgoff, 0xc0045u) << "the BAR's start page is added";
        for (unsigned long i = 0; i < 2; i++) {
            pte_t pte = pte_at(BASE + i * PG);
            EXPECT_EQ(pte_pfn(pte), 0xc0045 + i);
            EXPECT_TRUE(pte & PTE_NO_CACHE);
            EXPECT_EQ(pte & PTE_GUARDED, c.guarded) << c.wc;
        }
        EXPECT_NE(v->vm_ops, nullptr);
        EXPECT_NE(v->vm_ops->access, nullptr) << "remote access reaches the device memory";
        down_write(&mm.mmap_sem);
        ASSERT_EQ(do_munmap(&mm, v->vm_start, v->vm_end - v->vm_start, nullptr), 0);
        up_write(&mm.mmap_sem);
    }
    // The user form counts from the BAR's own user-visible address.
    EXPECT_EQ(map(1, 0xc0046, false, 1, /*user=*/true), 0);
    EXPECT_EQ(pte_pfn(pte_at(BASE)), 0xc0046u);
    vm_area_struct* v = find_vma(&mm, BASE);
    down_write(&mm.mmap_sem);
    ASSERT_EQ(do_munmap(&mm, v->vm_start, v->vm_end - v->vm_start, nullptr), 0);
    up_write(&mm.mmap_sem);
    EXPECT_EQ(map(1, 0x10, false, 1, /*user=*/true), -EINVAL) << "below the BAR";
}

}  // namespace
}  // namespace varnu::zaptest
