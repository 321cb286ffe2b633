// Register mappings for drivers: the managed ioremap and port-mapping forms undone at unbind,
// devm_ioremap_resource's claims and refusals, devm_of_iomap over a tree node, the word-wise
// copies, PCI BAR mappings by kind, the managed BAR table with its claims and unwinding, and
// the indirect-I/O translation that finds no host on this platform.
#include "../base/fixture.h"

#include <host_alloc.h>
#include <host_io.h>
#include <host_pages.h>
#include <asm/io.h>
#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/io.h>
#include <varnu/ioport.h>
#include <varnu/logic_pio.h>
#include <varnu/pci.h>

#include <utility>
#include <vector>

#include "../of/dt_fixture.h"

using namespace varnu;
using namespace varnu::test;

namespace {

using span = std::pair<unsigned long, size_t>;

// Its size also picks the next address fake_ioremap gives, so clearing it in the middle of a test
// makes the addresses start over at regs + 64.
std::vector<span> mapped;               // every ioremap through the hook, in order
std::vector<const void*> unmapped;      // every iounmap
// While set, fake_ioremap fails. SetUp clears it, so a test may leave it set at its end.
bool refuse_maps;
char regs[1 << 16];

// Each mapping gets its own place in `regs`, so that unmaps can be told apart.
void* fake_ioremap(unsigned long phys, size_t size)
{
    // A refusal returns before the push, so `mapped` holds successful mappings only. The failure
    // cases rely on that when they expect it to be empty.
    if (refuse_maps)
        return nullptr;
    mapped.push_back({phys, size});
    // The push comes first, so the first mapping gets regs + 64 and the second regs + 128. The
    // 1023rd is the last to start inside the 65536 bytes of `regs`.
    return regs + 64 * mapped.size();
}

// Only records the address. The same address may appear twice, which is how a double unmap would
// show up in the size checks.
void note_iounmap(volatile void* addr) { unmapped.push_back(const_cast<const void*>(addr)); }

// Replaces the host's ioremap and iounmap with the recorders above and starts each test with empty
// memory and port trees. TearDown then expects both trees to be empty again and the allocation
// count to be back where it was.
struct IomapTest : DeviceModelTest {
    device dev{};
    long live_before = 0;
    unsigned long saved_isa_io_base = 0;

    void SetUp() override
    {
        DeviceModelTest::SetUp();
        // The two resource trees are global. Dropping their children here keeps claims made by
        // earlier tests from causing conflicts or failing the checks in TearDown.
        iomem_resource.child = nullptr;
        ioport_resource.child = nullptr;
        mapped.clear();
        unmapped.clear();
        refuse_maps = false;
        host::ioremap_hook = fake_ioremap;
        host::iounmap_hook = note_iounmap;
        saved_isa_io_base = isa_io_base;
        // A known base makes port cookies predictable: port 0x3f8 becomes 0x400003f8.
        isa_io_base = 0x40000000;
        // A tree left by the process's earlier cases goes first, so that the count below
        // does not depend on which cases ran before this one.
        dt_test::reset_live_tree();
        // Taken before init, so whatever the device's own set-up allocates must also be freed by
        // the time TearDown compares the counts.
        live_before = host::alloc_live;
        init(&dev, "ctl");
    }
    void TearDown() override
    {
        // Goes first, while the hooks are still in place: unmaps done at release reach
        // note_iounmap, and the claims are gone before the trees are checked below.
        finish(&dev);
        host::ioremap_hook = nullptr;
        host::iounmap_hook = nullptr;
        isa_io_base = saved_isa_io_base;
        EXPECT_EQ(iomem_resource.child, nullptr) << "a claim outlived its device";
        EXPECT_EQ(ioport_resource.child, nullptr) << "a port claim outlived its device";
        EXPECT_EQ(host::alloc_live, live_before) << "a record leaked";
        dt_test::reset_live_tree();
        DeviceModelTest::TearDown();
    }
    // Returns void because ASSERT_EQ can only be used in a function without a result.
    static void init(device* d, const char* name)
    {
        device_initialize(d);
        // The devices are members of the fixture, so dropping the last reference must not free
        // them.
        d->release = [](device*) {};
        ASSERT_EQ(dev_set_name(d, "%s", name), 0);
    }
    static void finish(device* d)
    {
        // Plays the part of unbind: managed mappings and claims are undone while the device is
        // still referenced, and only then is the reference dropped.
        devres_release_device(d);
        put_device(d);
    }
    // The one claim in the memory tree, or null.
    static const resource* only_claim()
    {
        const resource* r = iomem_resource.child;
        // A second claim is reported as a failure, but the first is still returned, so callers can
        // go on with their own checks.
        EXPECT_TRUE(!r || !r->sibling) << "more than one claim";
        return r;
    }
    static bool was_unmapped(const void* addr)
    {
        for (const void* a : unmapped)
            if (a == addr)
                return true;
        return false;
    }
};

TEST_F(IomapTest, ManagedIoremapKindsAreUndoneAtUnbind)
{
    void __iomem* plain = devm_ioremap(&dev, 0xe0004500, 0x100);
    void __iomem* nocache = devm_ioremap_nocache(&dev, 0xe0005000, 0x20);
    void __iomem* uc = devm_ioremap_uc(&dev, 0xe0006000, 0x10);
    // Write-combining is a mapping of its own (on the host the stand-in hands out arena bytes).
    void __iomem* wc = devm_ioremap_wc(&dev, 0x3000, 0x1000);
    ASSERT_TRUE(plain && nocache && uc && wc);
    // The write-combining mapping is absent from this list because it does not pass through the
    // ioremap hook. Its address is checked on the next line instead.
    EXPECT_EQ(mapped, (std::vector<span>{{0xe0004500, 0x100}, {0xe0005000, 0x20}, {0xe0006000, 0x10}}))
        << "plain, no-cache and uncached are the one uncached mapping";
    EXPECT_EQ(wc, host::page_arena() + 0x3000);
    EXPECT_TRUE(unmapped.empty());
    // The count is the number of managed records released, one for each of the four calls. All
    // four addresses reach the iounmap hook, the write-combining one included.
    EXPECT_EQ(devres_release_device(&dev), 4);
    for (void* a : {plain, nocache, uc, wc})
        EXPECT_TRUE(was_unmapped(a));
}

TEST_F(IomapTest, AFailedMappingLeavesNoRecord)
{
    refuse_maps = true;
    EXPECT_EQ(devm_ioremap(&dev, 0xe0004500, 0x100), nullptr);
    // Zero records released shows that the failed call left nothing behind that unbind would later
    // try to unmap.
    EXPECT_EQ(devres_release_device(&dev), 0);
    EXPECT_TRUE(unmapped.empty());
}

TEST_F(IomapTest, DevmIounmapUnmapsAtOnceAndOnlyOnce)
{
    void __iomem* a = devm_ioremap(&dev, 0xe0004500, 0x100);
    ASSERT_NE(a, nullptr);
    devm_iounmap(&dev, a);
    EXPECT_EQ(unmapped, std::vector<const void*>{a});
    EXPECT_EQ(devres_release_device(&dev), 0) << "the record went with the unmap";
    // Still one entry after the release, so unbind did not unmap the address a second time.
    EXPECT_EQ(unmapped.size(), 1u);
    EXPECT_FALSE(logged("WARNING"));

    // A local variable's address cannot match a managed record, so the lookup is bound to fail.
    char other;
    devm_iounmap(&dev, &other);  // never managed: a warning, and still unmapped
    EXPECT_TRUE(logged("WARNING"));
    EXPECT_TRUE(was_unmapped(&other));
}

TEST_F(IomapTest, IoremapResourceClaimsMapsOrRefuses)
{
    // Resource ends are inclusive: 0xe0004500 to 0xe00045ff is 0x100 bytes, the size expected in
    // `mapped` below.
    resource mem = {.start = 0xe0004500, .end = 0xe00045ff, .name = "regs", .flags = IORESOURCE_MEM};
    resource unnamed = {.start = 0xe0004500, .end = 0xe00045ff, .flags = IORESOURCE_MEM};
    resource port = {.start = 0x3f8, .end = 0x3ff, .name = "uart", .flags = IORESOURCE_IO};
    struct {
        const char* what;
        const resource* res;
        bool taken;       // another driver holds the range
        bool map_fails;
        long want;        // 0: a mapping
        const char* claim_name;
        const char* message;
    } cases[] = {
        {"named memory", &mem, false, false, 0, "ctl regs", nullptr},
        {"unnamed memory", &unnamed, false, false, 0, "ctl", nullptr},
        {"no resource", nullptr, false, false, -EINVAL, nullptr, "invalid resource"},
        {"an I/O-port resource", &port, false, false, -EINVAL, nullptr, "invalid resource"},
        {"a range already claimed", &mem, true, false, -EBUSY, nullptr,
         "can't request region for resource [mem 0xe0004500-0xe00045ff]"},
        {"a mapping that fails", &mem, false, true, -ENOMEM, nullptr,
         "ioremap failed for resource [mem 0xe0004500-0xe00045ff]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_log.clear();
        mapped.clear();
        unmapped.clear();
        // Claimed before the call under test, so that the device's own request for the same range
        // conflicts. Null in the other cases.
        resource* other = c.taken ? request_mem_region(0xe0004500, 0x100, "other") : nullptr;
        refuse_maps = c.map_fails;
        void __iomem* got = devm_ioremap_resource(&dev, c.res);
        refuse_maps = false;
        if (c.want) {
            ASSERT_TRUE(IS_ERR(got));
            EXPECT_EQ(PTR_ERR(got), c.want);
            EXPECT_TRUE(logged(c.message)) << test_log;
            // One check serves both kinds of failure: `other` is null when nobody held the range,
            // and is the other driver's claim when it was taken.
            EXPECT_EQ(only_claim(), other) << "nothing of the device's stays claimed";
            EXPECT_TRUE(mapped.empty());
        } else {
            ASSERT_FALSE(IS_ERR_OR_NULL(got));
            EXPECT_EQ(mapped, (std::vector<span>{{0xe0004500, 0x100}}));
            const resource* claim = only_claim();
            ASSERT_NE(claim, nullptr);
            EXPECT_STREQ(claim->name, c.claim_name);
            EXPECT_EQ(claim->start, 0xe0004500u);
            EXPECT_EQ(claim->end, 0xe00045ffu);
        }
        // Releasing in every round gives the next case an empty tree; otherwise the range claimed
        // here would make it fail with -EBUSY.
        devres_release_device(&dev);
        // In the refused cases `got` is an error pointer, not a mapping, so there is nothing to
        // look for among the unmaps.
        if (!c.want) {
            EXPECT_TRUE(was_unmapped(got));
        }
        if (other)
            release_mem_region(0xe0004500, 0x100);
        EXPECT_EQ(iomem_resource.child, nullptr);
    }
}

TEST_F(IomapTest, OfIomapMapsTheNodesRange)
{
    // The bus places child address 0 at 0xe0000000, so the second reg pair, 0xf800 with length
    // 0x40, becomes 0xe000f800. The node `bare` has no reg and therefore no range to map.
    dt_test::make_live_tree(dt_test::compile_dts(R"(/ {
        #address-cells = <1>;
        #size-cells = <1>;
        soc@e0000000 {
            compatible = "simple-bus";
            #address-cells = <1>;
            #size-cells = <1>;
            ranges = <0x0 0xe0000000 0x100000>;
            gpio@f000 { reg = <0xf000 0x100 0xf800 0x40>; };
            bare { };
        };
    };)"));
    resource_size_t size = 0;
    void __iomem* second = devm_of_iomap(&dev, of_find_node_by_path("/soc@e0000000/gpio@f000"), 1, &size);
    ASSERT_FALSE(IS_ERR_OR_NULL(second));
    EXPECT_EQ(size, 0x40u);
    EXPECT_EQ(mapped, (std::vector<span>{{0xe000f800, 0x40}}));
    ASSERT_NE(only_claim(), nullptr);
    // rfind with position 0 matches only at the start, so this is a prefix test: the claim's name
    // must begin with the device's name, and the rest is left open.
    EXPECT_EQ(std::string(only_claim()->name).rfind("ctl ", 0), 0u) << only_claim()->name;

    void __iomem* none = devm_of_iomap(&dev, of_find_node_by_path("/soc@e0000000/bare"), 0, nullptr);
    ASSERT_TRUE(IS_ERR(none));
    EXPECT_EQ(PTR_ERR(none), -EINVAL);
    devres_release_device(&dev);
    EXPECT_TRUE(was_unmapped(second));
}

TEST_F(IomapTest, ManagedPortMappings)
{
    void __iomem* p = devm_ioport_map(&dev, 0x3f8, 8);
    // A port mapping is plain arithmetic on the I/O base: 0x40000000 + 0x3f8.
    EXPECT_EQ(p, reinterpret_cast<void*>(isa_io_base + 0x3f8));
    devm_ioport_unmap(&dev, p);
    EXPECT_FALSE(logged("WARNING"));
    // The explicit unmap has already removed the record, so nothing is left for the release.
    EXPECT_EQ(devres_release_device(&dev), 0);
    devm_ioport_unmap(&dev, p);  // gone already
    EXPECT_TRUE(logged("WARNING"));
}

TEST_F(IomapTest, WordCopiesMoveWholeWordsAndNoMore)
{
    const u32 src[6] = {0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555, 0x66666666};
    struct {
        const char* what;
        void (*copy)(u32* dst, const u32* src, size_t n);
        // Counted in units of the copy's own width, so two 64-bit units move four of the 32-bit
        // words.
        size_t count;
        size_t words;  // words moved
    } cases[] = {
        {"write, none", [](u32* d, const u32* s, size_t n) { __iowrite32_copy(d, s, n); }, 0, 0},
        {"write, three", [](u32* d, const u32* s, size_t n) { __iowrite32_copy(d, s, n); }, 3, 3},
        {"read, one", [](u32* d, const u32* s, size_t n) { __ioread32_copy(d, s, n); }, 1, 1},
        {"read, five", [](u32* d, const u32* s, size_t n) { __ioread32_copy(d, s, n); }, 5, 5},
        {"64-bit write, two", [](u32* d, const u32* s, size_t n) { __iowrite64_copy(d, s, n); }, 2, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        u32 dst[6];
        // The filler differs from every source word, so a copy that stops early and one that runs
        // on both show. After "read, five", dst[5] must still hold it.
        for (u32& w : dst)
            w = 0xdeadbeef;
        c.copy(dst, src, c.count);
        for (size_t i = 0; i < 6; i++)
            EXPECT_EQ(dst[i], i < c.words ? src[i] : 0xdeadbeefu) << i;
    }
}

// A PCI function with a memory BAR, an I/O BAR, an unset BAR, a bus-number resource (no kind
// a mapping knows), a memory BAR inside the host arena (for write-combining) and a second
// memory BAR.
struct PciIomapTest : IomapTest {
    pci_dev pdev{};
    void SetUp() override
    {
        IomapTest::SetUp();
        // A second device beside the base fixture's `dev`. It is set up after the allocation count
        // was taken, so TearDown has to finish it before the base class compares the counts.
        init(&pdev.dev, "0000:00:01.0");
        // Index 2 is skipped and stays zeroed, which makes it the unset BAR. Some tests fill it in
        // to provoke a conflict or a bad length.
        pdev.resource[0] = {.start = 0x80000000, .end = 0x80000fff, .flags = IORESOURCE_MEM};
        pdev.resource[1] = {.start = 0x1000, .end = 0x10ff, .flags = IORESOURCE_IO};
        pdev.resource[3] = {.start = 0x10, .end = 0x1f, .flags = IORESOURCE_BUS};
        pdev.resource[4] = {.start = 0x2000, .end = 0x2fff, .flags = IORESOURCE_MEM};
        pdev.resource[5] = {.start = 0x80100000, .end = 0x801000ff, .flags = IORESOURCE_MEM};
    }
    void TearDown() override
    {
        finish(&pdev.dev);
        IomapTest::TearDown();
    }
    // Names of the top-level claims, the memory tree's first and then the port tree's. Tests
    // compare the whole list, so a claim left behind by any owner shows.
    std::vector<const char*> claims() const
    {
        std::vector<const char*> names;
        for (resource* root : {&iomem_resource, &ioport_resource})
            for (const resource* r = root->child; r; r = r->sibling)
                names.push_back(r->name);
        return names;
    }
};

TEST_F(PciIomapTest, BarMappingsByKindOffsetAndLength)
{
    struct {
        const char* what;
        int bar;
        // A maxlen of 0 means no cap. Otherwise the smaller of maxlen and the rest of the BAR is
        // mapped: offset 0x800 into 0x1000 bytes leaves 0x800, even with a maxlen of 0x10000.
        unsigned long offset, maxlen;
        std::vector<span> want_map;  // empty: no ioremap
        // For BAR 1, which starts at port 0x1000, offset 0x10 gives 0x1010.
        unsigned long want_port;     // the port cookie's offset from the I/O base, or 0
    } cases[] = {
        {"a whole memory BAR", 0, 0, 0, {{0x80000000, 0x1000}}, 0},
        {"from an offset", 0, 0x100, 0, {{0x80000100, 0xf00}}, 0},
        {"capped by maxlen", 0, 0, 0x10, {{0x80000000, 0x10}}, 0},
        {"a maxlen beyond the rest maps the rest", 0, 0x800, 0x10000, {{0x80000800, 0x800}}, 0},
        {"an offset at the BAR's length", 0, 0x1000, 0, {}, 0},
        {"an I/O BAR gives a port cookie", 1, 0x10, 0, {}, 0x1010},
        {"an unset BAR", 2, 0, 0, {}, 0},
        {"a resource of another kind", 3, 0, 0, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mapped.clear();
        void __iomem* got = pci_iomap_range(&pdev, c.bar, c.offset, c.maxlen);
        // Checked for every case: port cookies and refusals must not call ioremap at all, so their
        // expected list is empty.
        EXPECT_EQ(mapped, c.want_map);
        if (c.want_port)
            EXPECT_EQ(got, reinterpret_cast<void*>(isa_io_base + c.want_port));
        else
            EXPECT_EQ(got != nullptr, !c.want_map.empty());
    }
    mapped.clear();
    EXPECT_EQ(pci_iomap_wc(&pdev, 1, 0), nullptr) << "ports have no write-combining form";
    // BAR 4 starts at 0x2000 inside the arena, so offset 0x100 lands at arena + 0x2100. An offset
    // equal to the length, as on the next line, leaves nothing to map.
    EXPECT_EQ(pci_iomap_wc_range(&pdev, 4, 0x100, 0), host::page_arena() + 0x2100);
    EXPECT_EQ(pci_iomap_wc_range(&pdev, 4, 0x1000, 0), nullptr);
    EXPECT_TRUE(mapped.empty()) << "write-combining mappings are not the plain ones";
}

TEST_F(PciIomapTest, ABarIsMappedIntoItsSlotOnce)
{
    void __iomem* first = pcim_iomap(&pdev, 0, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(pcim_iomap(&pdev, 0, 0), nullptr) << "the slot is taken";
    void __iomem* const* table = pcim_iomap_table(&pdev);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table[0], first);
    // Still one: the refused second call did not leave an extra mapping behind.
    EXPECT_EQ(mapped.size(), 1u);
    void __iomem* fifth = pcim_iomap(&pdev, 5, 0);
    ASSERT_NE(fifth, nullptr);
    pcim_iounmap(&pdev, fifth);
    EXPECT_EQ(table[5], nullptr);
    EXPECT_TRUE(was_unmapped(fifth));
    // Forget the explicit unmap of BAR 5, so that the list below shows only what the release
    // itself does.
    unmapped.clear();
    // All BARs share one managed record, the table. Its release unmaps the slots still filled, so
    // slot 5, emptied above, is not unmapped again.
    EXPECT_EQ(devres_release_device(&pdev.dev), 1) << "one table";
    EXPECT_EQ(unmapped, std::vector<const void*>{first});
}

TEST_F(PciIomapTest, IomapRegionsUndoWhatWentBeforeAFailure)
{
    // BAR 2 is given a range that another driver holds.
    pdev.resource[2] = {.start = 0x80200000, .end = 0x802000ff, .flags = IORESOURCE_MEM};
    resource* other = request_mem_region(0x80200000, 0x100, "other");
    ASSERT_NE(other, nullptr);
    // The mask 0b101 selects BARs 0 and 2. BAR 0 is claimed and mapped first, so the conflict on
    // BAR 2 has something to undo.
    EXPECT_EQ(pcim_iomap_regions(&pdev, 0b101, "drv"), -EBUSY);
    EXPECT_TRUE(logged("BAR 2: can't reserve [mem 0x80200000-0x802000ff]")) << test_log;
    EXPECT_EQ(claims(), std::vector<const char*>{"other"}) << "BAR 0 was released";
    EXPECT_EQ(mapped, (std::vector<span>{{0x80000000, 0x1000}}));
    EXPECT_EQ(unmapped.size(), 1u) << "and unmapped";
    // The table itself outlives the failure; only the slot is emptied, so BAR 0 could be mapped
    // again later.
    EXPECT_EQ(pcim_iomap_table(&pdev)[0], nullptr);
    release_mem_region(0x80200000, 0x100);
}

TEST_F(PciIomapTest, IomapRegionsRefusesABarOfNoLength)
{
    // With inclusive ends the length is end - start + 1, here 0.
    pdev.resource[2] = {.start = 0x80200000, .end = 0x801fffff, .flags = IORESOURCE_MEM};  // end + 1 == start
    EXPECT_EQ(pcim_iomap_regions(&pdev, 0b101, "drv"), -EINVAL);
    EXPECT_TRUE(claims().empty());
    // Compares counts only, so it holds however many BARs were mapped before the refusal, provided
    // each was unmapped again.
    EXPECT_EQ(mapped.size(), unmapped.size());
}

TEST_F(PciIomapTest, IomapRegionsAndTheirUndoing)
{
    // The mask 0b100011 selects BARs 0, 1 and 5: two memory BARs and the I/O BAR.
    ASSERT_EQ(pcim_iomap_regions(&pdev, 0b100011, "drv"), 0);
    EXPECT_EQ(claims(), (std::vector<const char*>{"drv", "drv", "drv"}));
    void __iomem* const* table = pcim_iomap_table(&pdev);
    EXPECT_NE(table[0], nullptr);
    EXPECT_EQ(table[1], reinterpret_cast<void*>(isa_io_base + 0x1000));
    EXPECT_NE(table[5], nullptr);
    pcim_iounmap_regions(&pdev, 0b100011);
    EXPECT_TRUE(claims().empty());
    EXPECT_EQ(table[0], nullptr);
    EXPECT_EQ(table[5], nullptr);
    // The I/O BAR's port cookie goes through iounmap too, which makes three and not two.
    EXPECT_EQ(unmapped.size(), 3u);
}

TEST_F(PciIomapTest, RequestAllClaimsEveryBarAndMapsTheMasked)
{
    ASSERT_EQ(pcim_iomap_regions_request_all(&pdev, 0b1, "drv"), 0);
    // BARs 0, 1, 4 and 5 have ranges of a kind that is claimed (2 is unset, 3 is no BAR kind).
    EXPECT_EQ(claims().size(), 4u);
    EXPECT_EQ(mapped, (std::vector<span>{{0x80000000, 0x1000}}));
    // Gives back only the masked BAR 0. The other claims were made without a mapping and are
    // released by the next call, whose mask 0b111110 leaves out BAR 0.
    pcim_iounmap_regions(&pdev, 0b1);
    pci_release_selected_regions(&pdev, 0b111110);
    EXPECT_TRUE(claims().empty());

    // Now the claims succeed and the mapping fails, so the undoing has to cover BARs outside the
    // mask as well.
    refuse_maps = true;
    EXPECT_EQ(pcim_iomap_regions_request_all(&pdev, 0b1, "drv"), -ENOMEM);
    EXPECT_TRUE(claims().empty()) << "the other BARs were released again";
}

TEST_F(PciIomapTest, SelectedRegionsReleaseWhatTheyClaimedOnAConflict)
{
    pdev.resource[2] = {.start = 0x80200000, .end = 0x802000ff, .flags = IORESOURCE_MEM};
    ASSERT_NE(request_mem_region(0x80200000, 0x100, "other"), nullptr);
    // The mask 0x05 is BARs 0 and 2. BAR 0 is claimed before BAR 2 conflicts, and must not remain
    // in the list below.
    EXPECT_EQ(pci_request_selected_regions(&pdev, 0x05, "drv"), -EBUSY);
    EXPECT_EQ(claims(), std::vector<const char*>{"other"});
    release_mem_region(0x80200000, 0x100);
    // The same request succeeds once the other holder is gone, which also shows that the failed
    // attempt left BAR 0 free.
    EXPECT_EQ(pci_request_selected_regions(&pdev, 0x05, "drv"), 0);
    EXPECT_EQ(claims().size(), 2u);
    pci_release_selected_regions(&pdev, 0x05);
    EXPECT_TRUE(claims().empty());
}

TEST_F(IomapTest, IndirectIoFindsNoHost)
{
    // The device's address merely serves as a node for which this test registers no range.
    fwnode* node = reinterpret_cast<fwnode*>(&dev);
    EXPECT_EQ(logic_pio_find_range(node), nullptr);
    // Failure is all ones and not 0, since 0 could be taken for a port number.
    EXPECT_EQ(logic_pio_translate(node, 0x100, 8), ~0ul);
    EXPECT_TRUE(logged("LOGIC PIO: IO range not found or invalid")) << test_log;
}

}  // namespace
