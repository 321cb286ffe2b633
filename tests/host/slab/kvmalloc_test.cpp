// vmalloc over the real object allocator: kvmalloc requests that kmalloc cannot serve fall
// back to vmalloc only when the caller may sleep in full reclaim, kvfree sends each address
// to the allocator it came from, and areas registered before the area allocator boots are
// busy in its trees afterwards.
#include <host_vmalloc.h>
#include <varnu/vmalloc.h>

#include "../../../mm/vmalloc_internal.h"
#include "slab_fixture.h"

namespace varnu::slabtest {
namespace {

class KvmallocTest : public SlabTest {
protected:
    void SetUp() override
    {
        SlabTest::SetUp();
        host::vmalloc_reboot();
    }

    void TearDown() override
    {
        // The next test's object allocator will not have this boot's caches.
        vmap_ready = false;
        SlabTest::TearDown();
    }
};

TEST_F(KvmallocTest, BeyondTheLargestKmallocFullKernelRequestsGetVmalloc)
{
    constexpr size_t big = 8ul << 20;  // larger than any page block
    long pages_before = host::pages_live();
    auto p = static_cast<unsigned char*>(kvmalloc(big, GFP_KERNEL | __GFP_ZERO));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(is_vmalloc_addr(p));
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[big - 1], 0);
    p[big - 1] = 9;
    EXPECT_EQ(static_cast<unsigned char*>(page_address(vmalloc_to_page(p + big - 1)))[4095], 9);
    EXPECT_GE(host::pages_live(), pages_before + long(big / 4096));
    kvfree(p);  // to vfree: kfree of a vmalloc address would be fatal
    EXPECT_EQ(vmalloc_pages_total(), 0ul);

    EXPECT_EQ(kvmalloc_node(big, GFP_NOFS | __GFP_NOWARN, -1), nullptr);  // no fallback
}

TEST_F(KvmallocTest, SmallRequestsStayInKmalloc)
{
    void* p = kvmalloc(4096, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(is_vmalloc_addr(p));
    kvfree(p);
}

vm_range early_a, early_b;

void register_early_areas()
{
    vm_init_off = 0;  // as at boot: the first early area starts the window
    early_a = {};
    early_a.size = 3 * 4096;
    early_a.flags = VMAREA_ALLOC;
    early_b = {};
    early_b.size = 4096;
    vm_area_early_register(&early_a, 4096);
    vm_area_early_register(&early_b, 0x10000);
}

TEST_F(KvmallocTest, EarlyAreasAreBusyAfterBoot)
{
    host::vmalloc_reboot(register_early_areas);
    auto a = reinterpret_cast<unsigned long>(early_a.addr);
    auto b = reinterpret_cast<unsigned long>(early_b.addr);
    EXPECT_EQ(a, VMALLOC_WINDOW_START);
    EXPECT_EQ(b, VMALLOC_WINDOW_START + 0x10000);  // after a, aligned
    EXPECT_EQ(vm_early_list, &early_a);
    EXPECT_EQ(early_a.next, &early_b);
    EXPECT_EQ(vm_area_find(reinterpret_cast<void*>(a + 2 * 4096)), &early_a);
    EXPECT_EQ(vm_area_find(reinterpret_cast<void*>(b)), &early_b);

    // The gaps around them are free, they are not.
    bool overlaps = false, gap_free = false;
    for (vmap_area* va : list_entries(&vmap_free_list, &vmap_area::list)) {
        overlaps = overlaps || (va->range_start < a + early_a.size && va->range_end > a) ||
                   (va->range_start < b + 4096 && va->range_end > b);
        gap_free = gap_free || (va->range_start == a + early_a.size && va->range_end == b);
    }
    EXPECT_FALSE(overlaps);
    EXPECT_TRUE(gap_free);
    void* p = vmalloc(4096);  // two pages with the guard: fits in the gap between them
    EXPECT_EQ(reinterpret_cast<unsigned long>(p), a + early_a.size);
    vfree(p);
    vm_early_list = nullptr;
}

}  // namespace
}  // namespace varnu::slabtest
