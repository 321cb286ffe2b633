// DMA pools over a device with its own coherent allocator: the block layout (alignment, the
// boundary rule, blocks per page), reuse of freed blocks, the bad-free and busy-destroy
// reports, the "pools" file and its lifetime, creation errors, zeroing, and managed pools.
#include "../base/fixture.h"

#include <stdlib.h>

#include <algorithm>
#include <map>
#include <set>

#include <host_hooks.h>
#include <varnu/devres.h>
#include <varnu/dma-mapping.h>
#include <varnu/dmapool.h>
#include <varnu/jump_label.h>
#include <varnu/mmzone.h>
#include <varnu/sprintf.h>
#include <varnu/workqueue.h>

using namespace varnu;
using namespace varnu::test;

namespace {

// One call of the device's coherent allocator.
struct coherent_call {
    size_t size;
    void* vaddr;
    // Base bus address of the allocation; a block's offset in the page is its own bus address
    // minus this.
    dma_addr_t bus;
    gfp_t gfp;
    unsigned long attrs;
};

// The device's allocator: real memory filled with a pattern, bus addresses 1 MiB apart from
// 0x40000000, every call recorded. Memory not given back is freed by the fixture.
struct fake_coherent {
    // Both lists are in call order, so allocs[0] is a pool's first page and allocs[1] its second.
    // Entries in frees carry gfp 0, since the free callback is given no flags.
    std::vector<coherent_call> allocs, frees;
    // Address and size of memory handed out and not yet given back; what is left at the end of a
    // test is released in TearDown.
    std::map<void*, size_t> live;
    int fail = 0;  // the next `fail` allocations fail
    // Is not reset during a test, so two pages never share a bus address, even when several pools
    // follow one another.
    dma_addr_t next_bus = 0x40000000;
};
// The callbacks get no context argument, so they reach the running test's state through this
// pointer. SetUp must set it before a pool asks for memory.
fake_coherent* fake;

// Neither zero nor one of the patterns the tests write, so untouched memory can be told from
// zeroed or used memory.
constexpr unsigned char FRESH = 0xa5;  // what a new coherent allocation holds

// Fails on request, otherwise hands out page-aligned memory and records the call. The recorded
// size is the one asked for, not the rounded one.
void* fake_alloc(device*, size_t size, dma_addr_t* bus, gfp_t gfp, unsigned long attrs)
{
    // Leaves before anything is recorded or *bus is written, so a test can check what the pool
    // itself does with the caller's bus address and its page count on failure.
    if (fake->fail > 0) {
        fake->fail--;
        return nullptr;
    }
    // aligned_alloc wants a size that is a multiple of the alignment, so 5000 becomes 8192 here.
    void* p = aligned_alloc(4096, (size + 4095) & ~size_t(4095));
    memset(p, FRESH, size);
    *bus = fake->next_bus;
    // The 1 MiB step leaves gaps between pages, so an address just past one page does not fall
    // into the next.
    fake->next_bus += 0x100000;
    fake->allocs.push_back({size, p, *bus, gfp, attrs});
    fake->live[p] = size;
    return p;
}

// Records the call before the memory goes, and takes it off the live list so that TearDown does
// not free it a second time.
void fake_free(device*, size_t size, void* vaddr, dma_addr_t bus, unsigned long attrs)
{
    fake->frees.push_back({size, vaddr, bus, 0, attrs});
    fake->live.erase(vaddr);
    ::free(vaddr);
}

const dma_map_ops fake_ops = {.alloc = fake_alloc, .free = fake_free};

// Uses the kernel's own formatter and not the host's, because the two may print %p differently and
// the result is compared with log lines.
std::string ptr_text(const void* p)
{
    char buf[32];
    varnu::snprintf(buf, sizeof(buf), "%p", p);
    return buf;
}

// One line of the "pools" file as the format makes it.
std::string pool_line(const char* name, unsigned in_use, size_t total, size_t size, unsigned pages)
{
    // The widths in the format are minimums: a name longer than 16 characters is not cut here but
    // pushes the columns to the right. A 31 character name still fits the buffer easily.
    char buf[128];
    ::snprintf(buf, sizeof(buf), "%-16s %4u %4zu %4zu %2u\n", name, in_use, total, size, pages);
    return buf;
}

// Call this before device_register, which takes the name from init_name. The release callback is
// empty because these devices live in the fixture or on the stack, so there is nothing to free.
void prepare(device* dev, const char* name)
{
    dev->init_name = name;
    dev->release = [](device*) {};
}

// A registered device whose coherent memory comes from `fake`.
class DmaPoolTest : public DeviceModelTest {
protected:
    fake_coherent coherent;
    device dev{};

    // Registers the device first and gives it the fake allocator afterwards; this works because no
    // driver binds to it and the first pool is made in the test body.
    void SetUp() override
    {
        DeviceModelTest::SetUp();
        fake = &coherent;
        prepare(&dev, "pooldev");
        ASSERT_EQ(device_register(&dev), 0);
        dev.dma_op_table = &fake_ops;
        // Bus addresses start at 0x40000000 and grow by 0x100000, so 3072 allocations fit below
        // the 4 GiB limit of this mask.
        dev.coherent_dma_mask = DMA_BIT_MASK(32);
    }
    // Looks at the pool list while the device is still registered, then releases pages that a busy
    // destroy left behind.
    void TearDown() override
    {
        EXPECT_TRUE(list_empty(&dev.dma_pool_list)) << "a case left a pool behind";
        device_unregister(&dev);
        // Frees directly and not through fake_free, which would erase entries from the map while
        // it is being walked.
        for (auto [p, size] : coherent.live)
            ::free(p);
        // The two switches are global; left on, they would change the block contents seen by later
        // tests.
        atomic_set(&init_on_alloc.enabled, 0);
        atomic_set(&init_on_free.enabled, 0);
        DeviceModelTest::TearDown();
    }

    // Null when the device has no such file, which is how the tests see that the last pool is
    // gone.
    static kernfs_node* pools_file(device* d) { return sysfs_lookup(d->kobj.sd, "pools"); }
    static std::string pools(device* d)
    {
        // Shared by every call and overwritten each time, which is harmless because the text is
        // copied into the returned string.
        alignas(PAGE_SIZE_SYSFS) static char page_buf[PAGE_SIZE_SYSFS];
        kernfs_node* kn = pools_file(d);
        // A missing file or a read error comes back as text, so a failed comparison shows the
        // cause in its message.
        if (!kn)
            return "no file";
        varnu::ssize_t n = sysfs_read(kn, page_buf);
        return n < 0 ? "error " + std::to_string(n) : std::string(page_buf, size_t(n));
    }
    // The offset of a block within the page `call` handed out, checking that the kernel and
    // bus addresses agree.
    static size_t offset_in(const coherent_call& call, void* p, dma_addr_t bus)
    {
        // Both addresses must be the same distance from the start of the page. With the page at
        // bus 0x40000000, a block at bus 0x40000040 has to be 64 bytes after call.vaddr.
        EXPECT_EQ(static_cast<char*>(p), static_cast<char*>(call.vaddr) + (bus - call.bus));
        return bus - call.bus;
    }
};

// The first three fields are the arguments of dma_pool_create, the others the expected outcome.
// The two block counts differ when the boundary rule skips places: size 100 aligned to 8 gives
// blocks of 104, and 4096 / 104 counts 39, but nine fit in each 1024 bytes, so 36 are handed out.
struct layout_case {
    size_t size, align, boundary;
    size_t block;               // the pool's block size
    size_t allocation;          // bytes per coherent allocation
    size_t usable;              // blocks one page hands out
    size_t counted;             // blocks per page in the "pools" file
    std::vector<size_t> first;  // the first offsets handed out
};

// Takes blocks until the pool asks for a second page, which gives the full list of offsets in the
// first page. That list is then checked against the table and, on its own, against the alignment,
// boundary and overlap rules.
TEST_F(DmaPoolTest, BlocksAreAlignedAndNeverCrossTheBoundary)
{
    const layout_case cases[] = {
        // The block at 4092 would end on the boundary, so it is skipped.
        {3, 0, 0, 4, 4096, 1023, 1024, {0, 4, 8}},
        // 192 would end on 256: three blocks in every 256 bytes.
        {64, 0, 256, 64, 4096, 48, 64, {0, 64, 128, 256, 320, 384, 512}},
        {24, 16, 0, 32, 4096, 127, 128, {0, 32, 64}},
        {100, 8, 1024, 104, 4096, 36, 39, {0, 104, 208, 312, 416, 520, 624, 728, 832, 1024, 1128}},
        {1000, 0, 0, 1000, 4096, 4, 4, {0, 1000, 2000, 3000}},
        // A boundary equal to the block size loses nothing.
        {64, 64, 64, 64, 4096, 64, 64, {0, 64, 128}},
        // A boundary beyond the allocation is never reached.
        {8, 0, 8192, 8, 4096, 512, 512, {0, 8, 16}},
        {4096, 4096, 4096, 4096, 4096, 1, 1, {0}},
        {5000, 0, 0, 5000, 5000, 1, 1, {0}},
    };
    for (const layout_case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + " align " + std::to_string(c.align) + " boundary " +
                     std::to_string(c.boundary));
        // One fixture serves the whole table, so the records of the previous pool must go for
        // allocs[0] to be this pool's first page.
        coherent.allocs.clear();
        coherent.frees.clear();
        dma_pool* pool = dma_pool_create("layout", &dev, c.size, c.align, c.boundary);
        ASSERT_NE(pool, nullptr);
        std::vector<size_t> offsets;
        std::vector<std::pair<void*, dma_addr_t>> blocks;
        for (;;) {
            dma_addr_t bus = 0;
            void* p = dma_pool_alloc(pool, GFP_KERNEL, &bus);
            ASSERT_NE(p, nullptr);
            blocks.push_back({p, bus});
            ASSERT_FALSE(coherent.allocs.empty());
            // The first block from the second page ends the loop. It is kept in blocks, to be
            // freed later, but not in offsets, which describe the first page alone.
            if (coherent.allocs.size() > 1) {
                EXPECT_EQ(offset_in(coherent.allocs[1], p, bus), 0u) << "a new page starts at its first block";
                break;
            }
            offsets.push_back(offset_in(coherent.allocs[0], p, bus));
            // Ends a runaway loop: with the smallest block of 4 bytes a 4096 byte page cannot hold
            // more than 1024.
            ASSERT_LE(offsets.size(), 4096u) << "the first page never runs out";
        }
        EXPECT_EQ(coherent.allocs[0].size, c.allocation);
        EXPECT_EQ(offsets.size(), c.usable);
        // Must stop the test if it fails, because the next line would otherwise build a range past
        // the end of offsets.
        ASSERT_GE(offsets.size(), c.first.size());
        EXPECT_EQ(std::vector<size_t>(offsets.begin(), offsets.begin() + c.first.size()), c.first);

        // Zero arguments mean no constraint: an alignment of 1, and a boundary as large as the
        // allocation itself.
        size_t align = c.align ? c.align : 1;
        size_t boundary = c.boundary ? c.boundary : c.allocation;
        // Sorted so that comparing each block with its successor is enough to find an overlap.
        std::sort(offsets.begin(), offsets.end());
        for (size_t i = 0; i < offsets.size(); i++) {
            size_t off = offsets[i];
            EXPECT_EQ(off % align, 0u) << off;
            EXPECT_LE(off + c.block, c.allocation) << off;
            // The first and last byte must lie in the same window. A block of 104 at 936 with
            // boundary 1024 would fail, as 936 / 1024 is 0 and 1039 / 1024 is 1. A block ending
            // exactly on a boundary would pass here; that case is caught by the usable count.
            EXPECT_EQ(off / boundary, (off + c.block - 1) / boundary) << "block at " << off << " crosses";
            if (i + 1 < offsets.size())
                EXPECT_LE(off + c.block, offsets[i + 1]) << "blocks overlap at " << off;
        }
        // One block of the second page is in use besides the full first page. For size 3 that
        // makes 1024 in use of a total of 2048, since the total counts skipped places too.
        EXPECT_EQ(pools(&dev), "poolinfo - 0.1\n" + pool_line("layout", unsigned(c.usable + 1), 2 * c.counted,
                                                                 c.block, 2));
        for (auto [p, bus] : blocks)
            dma_pool_free(pool, p, bus);
        // Giving back the last block returns no page to the device; both pages go in
        // dma_pool_destroy.
        EXPECT_TRUE(coherent.frees.empty());
        dma_pool_destroy(pool);
        EXPECT_EQ(coherent.frees.size(), 2u);
        EXPECT_FALSE(logged("busy")) << test_log;
    }
}

TEST_F(DmaPoolTest, FreedBlocksComeBackFirstAndPagesStayUntilDestroy)
{
    dma_pool* pool = dma_pool_create("reuse", &dev, 1024, 0, 0);
    ASSERT_NE(pool, nullptr);
    dma_addr_t a, b, c, d;
    void* pa = dma_pool_alloc(pool, GFP_KERNEL, &a);
    void* pb = dma_pool_alloc(pool, GFP_KERNEL, &b);
    void* pc = dma_pool_alloc(pool, GFP_KERNEL, &c);
    ASSERT_TRUE(pa && pb && pc);
    dma_pool_free(pool, pb, b);
    // The page's three usable blocks were all out, so the pool has to reuse the freed one to avoid
    // asking for a second page.
    EXPECT_EQ(dma_pool_alloc(pool, GFP_KERNEL, &d), pb);
    EXPECT_EQ(d, b);

    // Three blocks of 1024 fill a page: the fourth needs another one.
    void* pe = dma_pool_alloc(pool, GFP_KERNEL, &d);
    // From here d holds the address of pe and no longer that of pb, which is why pb is freed with
    // b below.
    ASSERT_NE(pe, nullptr);
    ASSERT_EQ(coherent.allocs.size(), 2u);
    dma_pool_free(pool, pa, a);
    dma_pool_free(pool, pb, b);
    dma_pool_free(pool, pc, c);
    dma_pool_free(pool, pe, d);
    EXPECT_TRUE(coherent.frees.empty()) << "an empty page stays with the pool";
    // The total is 8 although six blocks can be handed out: each page counts 4096 / 1024 places,
    // and the one ending at 4096 is skipped.
    EXPECT_EQ(pools(&dev), "poolinfo - 0.1\n" + pool_line("reuse", 0, 8, 1024, 2));

    // All six free blocks are handed out again without a new page.
    std::set<dma_addr_t> again;
    for (int i = 0; i < 6; i++) {
        dma_addr_t bus;
        ASSERT_NE(dma_pool_alloc(pool, GFP_KERNEL, &bus), nullptr);
        again.insert(bus);
    }
    // Six different bus addresses show that no block was handed out twice.
    EXPECT_EQ(again.size(), 6u);
    EXPECT_EQ(coherent.allocs.size(), 2u);
    // Busy pages are leaked; give the blocks back first.
    for (dma_addr_t bus : again) {
        // The second page has the higher bus base, so an address at or above that base belongs to
        // it and a lower one to the first page.
        const coherent_call& page = bus >= coherent.allocs[1].bus ? coherent.allocs[1] : coherent.allocs[0];
        dma_pool_free(pool, static_cast<char*>(page.vaddr) + (bus - page.bus), bus);
    }
    dma_pool_destroy(pool);
    ASSERT_EQ(coherent.frees.size(), 2u);
    for (const coherent_call& freed : coherent.frees) {
        // Pages are matched by kernel address because the order in which destroy returns them is
        // not part of the check.
        auto page = std::find_if(coherent.allocs.begin(), coherent.allocs.end(),
                                 [&](const coherent_call& c) { return c.vaddr == freed.vaddr; });
        ASSERT_NE(page, coherent.allocs.end());
        EXPECT_EQ(freed.bus, page->bus);
        EXPECT_EQ(freed.size, 4096u);
    }
    EXPECT_FALSE(logged("busy")) << test_log;
}

// The bus address names the block: a kernel address that does not match it is not written.
TEST_F(DmaPoolTest, FreeGoesByTheBusAddress)
{
    dma_pool* pool = dma_pool_create("bybus", &dev, 64, 0, 0);
    ASSERT_NE(pool, nullptr);
    dma_addr_t a, b;
    auto* pa = static_cast<unsigned char*>(dma_pool_alloc(pool, GFP_KERNEL, &a));
    auto* pb = static_cast<unsigned char*>(dma_pool_alloc(pool, GFP_KERNEL, &b));
    ASSERT_TRUE(pa && pb);
    // A write through the wrong kernel address, such as a free chain link, would show up in this
    // pattern.
    memset(pb, 0x3c, 64);
    // Mixes the kernel address of the second block with the bus address of the first. The first
    // block is the one freed, as the next allocation shows; the second remains in use until its
    // own free below.
    dma_pool_free(pool, pb, a);
    EXPECT_TRUE(std::all_of(pb, pb + 64, [](unsigned char c) { return c == 0x3c; }));
    dma_addr_t again;
    EXPECT_EQ(dma_pool_alloc(pool, GFP_KERNEL, &again), pa);
    EXPECT_EQ(again, a);
    dma_pool_free(pool, pa, a);
    dma_pool_free(pool, pb, b);
    dma_pool_destroy(pool);
}

TEST_F(DmaPoolTest, CoherentRequestsCarryTheCallersFlagsAndFailuresLeaveNoPage)
{
    dma_pool* pool = dma_pool_create("flags", &dev, 64, 0, 0);
    ASSERT_NE(pool, nullptr);
    // Just the next request fails; the allocation after it finds the allocator working again.
    coherent.fail = 1;
    // A marker value, so that a write by the failing call can be seen.
    dma_addr_t bus = 0x1234;
    EXPECT_EQ(dma_pool_alloc(pool, GFP_KERNEL, &bus), nullptr);
    EXPECT_EQ(bus, 0x1234u) << "a failed allocation sets no bus address";
    EXPECT_EQ(pools(&dev), "poolinfo - 0.1\n" + pool_line("flags", 0, 0, 64, 0));

    ASSERT_NE(dma_pool_alloc(pool, GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN, &bus), nullptr);
    ASSERT_EQ(coherent.allocs.size(), 1u);
    EXPECT_EQ(coherent.allocs[0].gfp & __GFP_ZERO, 0u) << "the pool zeroes its blocks itself";
    EXPECT_NE(coherent.allocs[0].gfp & __GFP_NOWARN, 0u);
    // The no-warning flag reaches the allocator twice, in the gfp flags and as this attribute.
    EXPECT_EQ(coherent.allocs[0].attrs, DMA_ATTR_QUIET);
    // The block's pointer was not kept, but the first block sits at offset 0, so the page address
    // is its address.
    dma_pool_free(pool, static_cast<char*>(coherent.allocs[0].vaddr), bus);
    dma_pool_destroy(pool);

    pool = dma_pool_create("loud", &dev, 4096, 0, 0);
    ASSERT_NE(pool, nullptr);
    void* p = dma_pool_alloc(pool, GFP_ATOMIC, &bus);
    ASSERT_NE(p, nullptr);
    // Index 1, because the record of the first pool's page is still there. Without the no-warning
    // flag no attribute is passed.
    EXPECT_EQ(coherent.allocs[1].attrs, 0u);
    dma_pool_free(pool, p, bus);
    dma_pool_destroy(pool);
}

TEST_F(DmaPoolTest, FreeingAnUnknownBusAddressIsReportedAndChangesNothing)
{
    dma_pool* pool = dma_pool_create("buf", &dev, 64, 0, 0);
    ASSERT_NE(pool, nullptr);
    dma_addr_t a;
    void* pa = dma_pool_alloc(pool, GFP_KERNEL, &a);
    ASSERT_NE(pa, nullptr);
    dma_addr_t page = coherent.allocs[0].bus;
    // An address far from any page, the first byte after the page, and the last byte before it:
    // the last two catch a range check that is off by one.
    for (dma_addr_t bad : {dma_addr_t(0x0badd000), page + 4096, page - 1}) {
        test_log.clear();
        dma_pool_free(pool, pa, bad);
        char hex[16];
        ::snprintf(hex, sizeof(hex), "%x", bad);
        EXPECT_TRUE(logged("pooldev: dma_pool_free buf, " + ptr_text(pa) + "/" + hex + " (bad dma)\n")) << test_log;
    }
    EXPECT_EQ(pools(&dev), "poolinfo - 0.1\n" + pool_line("buf", 1, 64, 64, 1));
    dma_addr_t b;
    EXPECT_NE(dma_pool_alloc(pool, GFP_KERNEL, &b), pa) << "the block is still handed out";
    // The second block follows at 64, so the refused frees put nothing on the free chain.
    EXPECT_EQ(b, page + 64);
    dma_pool_free(pool, static_cast<char*>(pa) + 64, b);
    dma_pool_free(pool, pa, a);
    dma_addr_t again;
    EXPECT_EQ(dma_pool_alloc(pool, GFP_KERNEL, &again), pa);
    dma_pool_free(pool, pa, again);
    dma_pool_destroy(pool);

    // Without a device the line goes out at error level all the same.
    pool = dma_pool_create("nodev", nullptr, 16, 0, 0);
    // This pool has no page, so every bus address is unknown to it. The page behind pa has already
    // been given back; the pointer serves as text for the report.
    ASSERT_NE(pool, nullptr);
    test_log.clear();
    dma_pool_free(pool, pa, 0x1234);
    EXPECT_TRUE(logged("dma_pool_free nodev, " + ptr_text(pa) + "/1234 (bad dma)\n")) << test_log;
    dma_pool_destroy(pool);
}

// Three blocks of 1024 fit in a page, so p[0] to p[2] share the first and p[3] is alone on the
// second. With p[1] kept, destroy must report the first page and return the second.
TEST_F(DmaPoolTest, DestroyingWithABlockInUseLeaksOnlyThatPage)
{
    dma_pool* pool = dma_pool_create("busy", &dev, 1024, 0, 0);
    ASSERT_NE(pool, nullptr);
    dma_addr_t bus[4];
    void* p[4];
    for (int i = 0; i < 4; i++) {
        p[i] = dma_pool_alloc(pool, GFP_KERNEL, &bus[i]);
        ASSERT_NE(p[i], nullptr);
    }
    ASSERT_EQ(coherent.allocs.size(), 2u);
    // The first page keeps its middle block; the second page is empty again.
    dma_pool_free(pool, p[0], bus[0]);
    dma_pool_free(pool, p[2], bus[2]);
    dma_pool_free(pool, p[3], bus[3]);
    // Cleared so that the line checked below can come from destroy alone.
    test_log.clear();
    dma_pool_destroy(pool);
    EXPECT_TRUE(logged("pooldev: dma_pool_destroy busy, " + ptr_text(coherent.allocs[0].vaddr) + " busy\n"))
        << test_log;
    ASSERT_EQ(coherent.frees.size(), 1u);
    EXPECT_EQ(coherent.frees[0].vaddr, coherent.allocs[1].vaddr);
    EXPECT_EQ(coherent.frees[0].bus, coherent.allocs[1].bus);
    // The leaked page is still on the live list, so TearDown releases it.
    EXPECT_EQ(coherent.live.count(coherent.allocs[0].vaddr), 1u) << "the device may still write there";
    // A leaked page does not keep the pool listed: the file disappears as after a normal destroy.
    EXPECT_EQ(pools_file(&dev), nullptr);
}

TEST_F(DmaPoolTest, PoolsFileListsEveryPoolNewestFirstWhileThereIsOne)
{
    EXPECT_EQ(pools_file(&dev), nullptr);
    dma_pool* buf = dma_pool_create("buf", &dev, 512, 0, 0);
    ASSERT_NE(buf, nullptr);
    // Seven blocks of 512 fit a page (the eighth would end on the boundary): eight
    // allocations make two pages; five frees leave three in use.
    dma_addr_t bus[8];
    void* p[8];
    for (int i = 0; i < 8; i++) {
        p[i] = dma_pool_alloc(buf, GFP_KERNEL, &bus[i]);
        ASSERT_NE(p[i], nullptr);
    }
    for (int i = 0; i < 5; i++)
        dma_pool_free(buf, p[i], bus[i]);
    // Written out by hand instead of through pool_line, so the column layout itself is pinned. The
    // total of 16 is two pages of 4096 / 512 places.
    EXPECT_EQ(pools(&dev), "poolinfo - 0.1\n"
                           "buf                 3   16  512  2\n");

    // A name is cut to 31 characters.
    dma_pool* other = dma_pool_create("a-rather-long-pool-name-of-forty-letters", &dev, 32, 0, 0);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(pools(&dev), "poolinfo - 0.1\n" + pool_line("a-rather-long-pool-name-of-fort", 0, 0, 32, 0) +
                               pool_line("buf", 3, 16, 512, 2));
    dma_pool_destroy(other);
    EXPECT_EQ(pools(&dev), "poolinfo - 0.1\n" + pool_line("buf", 3, 16, 512, 2));
    // The last three blocks must go back first, or destroy would report and leak their pages.
    for (int i = 5; i < 8; i++)
        dma_pool_free(buf, p[i], bus[i]);
    dma_pool_destroy(buf);
    EXPECT_EQ(pools_file(&dev), nullptr) << "the file goes with the last pool";

    // And comes back with the next one.
    buf = dma_pool_create("again", &dev, 16, 0, 0);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(pools(&dev), "poolinfo - 0.1\n" + pool_line("again", 0, 0, 16, 0));
    dma_pool_destroy(buf);
    EXPECT_EQ(pools_file(&dev), nullptr);
}

// A line here is 35 characters and the header 15, so 120 pools would need 15 + 120 * 35 = 4215
// characters, more than a page of 4096.
TEST_F(DmaPoolTest, PoolsFileStopsAtOnePage)
{
    std::vector<dma_pool*> made;
    for (int i = 0; i < 120; i++) {
        dma_pool* pool = dma_pool_create(("pool" + std::to_string(i)).c_str(), &dev, 64, 0, 0);
        ASSERT_NE(pool, nullptr);
        made.push_back(pool);
    }
    std::string text = pools(&dev);
    EXPECT_LT(text.size(), size_t(PAGE_SIZE_SYSFS));
    // The margin of 40 allows for one more line of 35 that did not fit.
    EXPECT_GT(text.size(), size_t(PAGE_SIZE_SYSFS) - 40) << "the page is filled";
    // rfind with position 0 tests for a prefix: the newest pool comes first, so it is the oldest
    // ones that are dropped.
    EXPECT_EQ(text.rfind("poolinfo - 0.1\n" + pool_line("pool119", 0, 0, 64, 0), 0), 0u);
    EXPECT_FALSE(logged("WARNING")) << test_log;
    for (dma_pool* pool : made)
        dma_pool_destroy(pool);
}

// A device file of the same name already there makes the first pool fail, and leaves the
// device without pools.
TEST_F(DmaPoolTest, CreationFailsWhenThePoolsFileCannotBeMade)
{
    // Occupies the name in the device's directory. It has no callbacks because the file is not
    // read or written.
    static const device_attribute squatter = {{"pools", 0444}, nullptr, nullptr};
    ASSERT_EQ(device_create_file(&dev, &squatter), 0);
    EXPECT_EQ(dma_pool_create("late", &dev, 64, 0, 0), nullptr);
    EXPECT_TRUE(list_empty(&dev.dma_pool_list));
    device_remove_file(&dev, &squatter);
    // The same call succeeds once the name is free, which shows that the failed attempt left
    // nothing in the way.
    dma_pool* pool = dma_pool_create("late", &dev, 64, 0, 0);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pools(&dev), "poolinfo - 0.1\n" + pool_line("late", 0, 0, 64, 0));
    dma_pool_destroy(pool);
}

TEST_F(DmaPoolTest, CreationRefusesBadArguments)
{
    // Each row breaks one rule. 24 is refused because it has two bits set, 16 and 8. Size 3 is
    // raised to a block of 4, which a boundary of 2 cannot hold. In the last row, rounding up to a
    // multiple of 8 would wrap round to 0.
    const struct {
        size_t size, align, boundary;
        const char* why;
    } cases[] = {
        {0, 0, 0, "no size"},
        {16, 3, 0, "alignment not a power of two"},
        {16, 24, 0, "alignment not a power of two"},
        {16, 0, 100, "boundary not a power of two"},
        {64, 0, 32, "boundary below the block size"},
        {3, 0, 2, "boundary below the smallest block"},
        {~size_t(0) - 2, 8, 0, "size overflows when aligned"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dma_pool_create("bad", &dev, c.size, c.align, c.boundary), nullptr) << c.why;
        // A refused pool must leave neither a list entry nor a file.
        EXPECT_TRUE(list_empty(&dev.dma_pool_list)) << c.why;
        EXPECT_EQ(pools_file(&dev), nullptr) << c.why;
    }
    EXPECT_TRUE(coherent.allocs.empty());
    // Destroying a null pool has to be accepted and do nothing.
    dma_pool_destroy(nullptr);
}

TEST_F(DmaPoolTest, BlocksAreZeroedOnRequestOrByTheZeroingSwitches)
{
    // Each row sets the two switches and the request flags, then says whether the block reads as
    // zero after the allocation and after the free. The last row shows that zeroing on free does
    // not clear a block fresh from the device.
    const struct {
        bool on_alloc, on_free;
        gfp_t gfp;
        bool zero_after_alloc, zero_after_free;
    } cases[] = {
        {false, false, GFP_KERNEL, false, false},
        {false, false, GFP_KERNEL | __GFP_ZERO, true, false},
        {true, false, GFP_KERNEL, true, false},
        {false, true, GFP_KERNEL, false, true},
    };
    constexpr size_t SIZE = 64;
    // True when the bytes from `from` up to, but not including, `to` hold v.
    auto all = [](const unsigned char* p, size_t from, size_t to, unsigned char v) {
        return std::all_of(p + from, p + to, [v](unsigned char b) { return b == v; });
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("init_on_alloc " + std::to_string(c.on_alloc) + " init_on_free " +
                     std::to_string(c.on_free) + " gfp " + std::to_string(c.gfp));
        // Sets the switch's counter directly, before the pool exists, so creation, allocation and
        // free run under the same setting.
        atomic_set(&init_on_alloc.enabled, c.on_alloc);
        atomic_set(&init_on_free.enabled, c.on_free);
        dma_pool* pool = dma_pool_create("zero", &dev, SIZE, 0, 0);
        ASSERT_NE(pool, nullptr);
        dma_addr_t bus;
        auto* p = static_cast<unsigned char*>(dma_pool_alloc(pool, c.gfp, &bus));
        ASSERT_NE(p, nullptr);
        // The first four bytes held the free chain's link.
        if (c.zero_after_alloc)
            EXPECT_TRUE(all(p, 0, SIZE, 0));
        else
            EXPECT_TRUE(all(p, 4, SIZE, FRESH));
        // The neighbour starts at SIZE and is still free, so its first four bytes hold a chain
        // link and are left out.
        EXPECT_TRUE(all(p, SIZE + 4, 2 * SIZE, FRESH)) << "only the block itself is zeroed";

        // Differs from FRESH and from zero, so the check after the free can tell kept contents
        // from cleared ones.
        memset(p, 0x5a, SIZE);
        dma_pool_free(pool, p, bus);
        // The freed block can still be read because its page stays with the pool until destroy.
        // Its first four bytes are a chain link again and are skipped.
        EXPECT_TRUE(all(p, 4, SIZE, c.zero_after_free ? 0 : 0x5a));
        EXPECT_TRUE(all(p, SIZE + 4, 2 * SIZE, FRESH));
        dma_pool_destroy(pool);
    }
}

TEST_F(DmaPoolTest, ManagedPoolGoesWhenDestroyedAndOnlyThen)
{
    dma_pool* pool = dmam_pool_create("managed", &dev, 32, 0, 0);
    ASSERT_NE(pool, nullptr);
    EXPECT_NE(pools_file(&dev), nullptr);
    dmam_pool_destroy(pool);
    EXPECT_EQ(pools_file(&dev), nullptr);
    // devres_release_device returns how many records it released. A record left behind would make
    // this 1 and destroy the pool a second time.
    EXPECT_EQ(devres_release_device(&dev), 0) << "the record went with the pool";

    EXPECT_EQ(dmam_pool_create("bad", &dev, 0, 0, 0), nullptr);
    EXPECT_EQ(devres_release_device(&dev), 0) << "a refused pool leaves no record";

    // A pool that was never managed: a warning, and the pool is destroyed all the same.
    pool = dma_pool_create("plain", &dev, 32, 0, 0);
    ASSERT_NE(pool, nullptr);
    // Cleared so that the warning checked below comes from this call.
    test_log.clear();
    dmam_pool_destroy(pool);
    EXPECT_TRUE(logged("WARNING")) << test_log;
    EXPECT_EQ(pools_file(&dev), nullptr);
}

// A driver whose probe makes a managed pool and takes and returns a block, so that the pool
// owns a page when the driver detaches.
struct pool_driver {
    driver drv{};
    dma_pool* pool = nullptr;
};
// The probe callback is a plain function pointer and cannot capture, so it finds the test's
// pool_driver here. Must be set before a device can bind.
pool_driver* probing;

// The test itself does not destroy the pool: detaching the driver has to return the page and
// remove the file through the device's managed records.
TEST_F(DmaPoolTest, ManagedPoolsAreFreedWhenTheDriverDetaches)
{
    workqueue_host_setup();
    bus_type bus{};
    bus.name = "poolbus";
    // Matches every pair, so registering the device is enough to bind it to the driver.
    bus.match = [](device*, driver*) { return 1; };
    ASSERT_EQ(bus_register(&bus), 0);
    pool_driver pd;
    probing = &pd;
    pd.drv.name = "pooldrv";
    pd.drv.bus = &bus;
    pd.drv.probe = [](device* d) {
        probing->pool = dmam_pool_create("rx", d, 256, 0, 0);
        if (!probing->pool)
            return -ENOMEM;
        dma_addr_t h;
        void* p = dma_pool_alloc(probing->pool, GFP_KERNEL, &h);
        if (!p)
            return -ENOMEM;
        // The block goes back but its page stays, so a page is there to be freed on detach and the
        // pool is not busy then.
        dma_pool_free(probing->pool, p, h);
        return 0;
    };
    ASSERT_EQ(driver_register(&pd.drv), 0);

    device bound{};
    prepare(&bound, "nic0");
    bound.bus = &bus;
    // Unlike in SetUp, the allocator is set before registration: device_register binds the driver
    // and runs probe, which already takes a block.
    bound.dma_op_table = &fake_ops;
    bound.coherent_dma_mask = DMA_BIT_MASK(32);
    ASSERT_EQ(device_register(&bound), 0);
    ASSERT_EQ(bound.driver, &pd.drv);
    ASSERT_NE(pd.pool, nullptr);
    // Nothing is in use, and the one page counts 4096 / 256 = 16 places.
    EXPECT_EQ(pools(&bound), "poolinfo - 0.1\n" + pool_line("rx", 0, 16, 256, 1));
    ASSERT_EQ(coherent.allocs.size(), 1u);

    device_release_driver(&bound);
    ASSERT_EQ(coherent.frees.size(), 1u);
    EXPECT_EQ(coherent.frees[0].vaddr, coherent.allocs[0].vaddr);
    EXPECT_EQ(pools_file(&bound), nullptr);
    // Checked here because TearDown looks at the fixture's own device and not at this one.
    EXPECT_TRUE(list_empty(&bound.dma_pool_list));

    // Taken down in the reverse of the order in which they were registered, as the device refers
    // to the driver and both refer to the bus.
    device_unregister(&bound);
    driver_unregister(&pd.drv);
    bus_unregister(&bus);
    // Runs work still queued while the local bus, driver and device exist; they go out of scope
    // when the test returns.
    workqueue_host_run_pending();
}

}  // namespace
