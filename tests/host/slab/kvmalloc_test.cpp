// kvmalloc over the real object allocator: requests that kmalloc cannot serve fall back to
// vmalloc only when the caller may sleep in full reclaim, and kvfree sends each address to
// the allocator it came from.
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

}  // namespace
}  // namespace varnu::slabtest
