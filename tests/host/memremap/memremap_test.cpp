// Remapping physical ranges as memory: which of the asked modes a range gets (the linear map
// for RAM of the memory map asked for write-back, the ioremap family otherwise), the refusals
// of mixed ranges and of differently cached RAM with their once-per-boot warnings, unmapping,
// and the managed forms.
#include "../base/fixture.h"

#include <host_alloc.h>
#include <host_pages.h>
#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/ioport.h>
#include <varnu/memremap.h>
#include <varnu/mm_types.h>

using namespace varnu;
using namespace varnu::test;

namespace {

constexpr unsigned long RAM_PAGES = 1024;  // the memory map: frames 0 to 1023

// The physical layout: RAM of the memory map, a device window, RAM above the memory map but
// inside the host's frame arena, and RAM beyond the arena (which nothing can map here).
constexpr phys_addr_t RAM_END = RAM_PAGES * 4096;  // 0x400000
constexpr phys_addr_t REGS = 0x400000;
constexpr phys_addr_t HIGH_RAM = 0x600000;
constexpr phys_addr_t FAR_RAM = 0x3000000;

struct MemremapTest : DeviceModelTest {
    resource ram = {0, RAM_END - 1, "System RAM", IORESOURCE_SYSTEM_RAM, 0, nullptr, nullptr, nullptr};
    resource regs = {REGS, REGS + 0xfff, "regs", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
    resource high = {HIGH_RAM, 0x7fffff, "System RAM", IORESOURCE_SYSTEM_RAM, 0, nullptr, nullptr, nullptr};
    resource far = {FAR_RAM, 0x3ffffff, "System RAM", IORESOURCE_SYSTEM_RAM, 0, nullptr, nullptr, nullptr};

    void SetUp() override
    {
        DeviceModelTest::SetUp();
        host::pages_boot(RAM_PAGES, true);
        iomem_resource.child = nullptr;
        for (resource* r : {&ram, &regs, &high, &far})
            ASSERT_EQ(request_resource(&iomem_resource, r), 0);
        memremap_warned_mixed = memremap_warned_ram = false;
        test_log.clear();
    }
    void TearDown() override
    {
        iomem_resource.child = nullptr;
        DeviceModelTest::TearDown();
    }
    static char* arena(phys_addr_t phys) { return host::page_arena() + phys; }
};

TEST_F(MemremapTest, EachRangeGetsTheFirstModeThatCanBeHad)
{
    ASSERT_EQ(max_mapnr, RAM_PAGES);
    char* linear = static_cast<char*>(page_address(pfn_to_page(2))) + 0x10;
    struct {
        const char* what;
        phys_addr_t offset;
        size_t size;
        unsigned long flags;
        char* expect;
    } cases[] = {
        {"no mode", 0x2000, 0x100, 0, nullptr},
        {"write-back of mapped RAM: the linear map", 0x2010, 0x100, REMAP_WRITE_BACK, linear},
        {"write-back first when several are asked", 0x2010, 0x100, REMAP_WRITE_BACK | REMAP_WRITE_COMBINE, linear},
        {"write-back of RAM above the memory map: a new mapping", HIGH_RAM, 0x1000, REMAP_WRITE_BACK,
         arena(HIGH_RAM)},
        {"RAM and unclaimed space counts as RAM", 0x7ff000, 0x2000, REMAP_WRITE_BACK, arena(0x7ff000)},
        {"write-back of RAM that cannot be mapped: nothing, silently", FAR_RAM, 0x1000, REMAP_WRITE_BACK, nullptr},
        {"write-back of a device window", REGS, 0x1000, REMAP_WRITE_BACK, arena(REGS)},
        {"write-through of a device window", REGS, 0x1000, REMAP_WRITE_THROUGH, arena(REGS)},
        {"write-combining of a device window", REGS, 0x1000, REMAP_WRITE_COMBINE, arena(REGS)},
        {"a window nothing can map", 0x2800000, 0x1000, REMAP_WRITE_BACK | REMAP_WRITE_COMBINE, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_log.clear();
        EXPECT_EQ(static_cast<char*>(memremap(c.offset, c.size, c.flags)), c.expect);
        EXPECT_EQ(test_log, "");
    }
    // The linear map is never unmapped.
    memunmap(linear);
    linear[0] = 'x';
    EXPECT_EQ(linear[0], 'x');
}

TEST_F(MemremapTest, MixedRangesAndOtherlyCachedRamAreRefusedWithOneWarningEach)
{
    struct {
        const char* what;
        phys_addr_t offset;
        unsigned long flags;
        const char* warning;
    } cases[] = {
        {"RAM and a device window", RAM_END - 0x1000, REMAP_WRITE_BACK,
         "memremap attempted on mixed range 0x003ff000 size: 0x2000"},
        {"write-combining of RAM", 0x3000, REMAP_WRITE_COMBINE, "memremap attempted on ram 0x00003000 size: 0x2000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_log.clear();
        EXPECT_EQ(memremap(c.offset, 0x2000, c.flags), nullptr);
        EXPECT_TRUE(logged(c.warning)) << test_log;
        EXPECT_TRUE(logged("WARNING"));
        test_log.clear();
        EXPECT_EQ(memremap(c.offset, 0x2000, c.flags), nullptr);
        EXPECT_EQ(test_log, "") << "once per boot";
    }
    // Write-back and write-through of RAM that cannot be mapped: no second mapping either.
    memremap_warned_ram = false;
    test_log.clear();
    EXPECT_EQ(memremap(FAR_RAM, 0x1000, REMAP_WRITE_BACK | REMAP_WRITE_THROUGH), nullptr);
    EXPECT_TRUE(logged("memremap attempted on ram 0x03000000 size: 0x1000"));
}

TEST_F(MemremapTest, ManagedMappingsGoWithTheDevice)
{
    long live_before = host::alloc_live;
    device dev{};
    device_initialize(&dev);
    dev.release = [](device*) {};
    ASSERT_EQ(dev_set_name(&dev, "pool0"), 0);

    void* r = devm_memremap(&dev, RAM_END - 0x1000, 0x2000, REMAP_WRITE_BACK);
    EXPECT_EQ(PTR_ERR(r), -ENXIO) << "a mixed range";
    void* a = devm_memremap(&dev, REGS, 0x1000, REMAP_WRITE_COMBINE);
    ASSERT_FALSE(IS_ERR(a));
    EXPECT_EQ(static_cast<char*>(a), arena(REGS));
    test_log.clear();
    devm_memunmap(&dev, a);
    EXPECT_EQ(test_log, "");
    devm_memunmap(&dev, a);  // no record left
    EXPECT_TRUE(logged("WARNING"));

    ASSERT_FALSE(IS_ERR(devm_memremap(&dev, REGS, 0x1000, REMAP_WRITE_BACK)));
    devres_release_device(&dev);
    put_device(&dev);
    EXPECT_EQ(host::alloc_live, live_before);
}

}  // namespace
