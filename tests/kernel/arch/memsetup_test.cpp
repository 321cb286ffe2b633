// The e500's memory services on the running board: device mappings refuse RAM, zeroed
// memory comes from the object allocator after boot, and the reader of dynamic-
// reconfiguration memory expands both of its block formats (the board's tree has none).
// The allocator's headers first: they define the page constants that <asm/page.h> would
// otherwise rewrite as macros.
#include <varnu/slab.h>
#include <varnu/string.h>

#include <asm/drmem.h>
#include <asm/mmu.h>
#include <asm/page.h>

#include "../klog.h"
#include "../ktest.h"

namespace varnu::ktest {

namespace {

// RAM has its linear mapping: a device mapping of it is refused, with the reason.
void ioremap_refuses_ram()
{
    void* ram = kmalloc(64, GFP_KERNEL);
    if (!KTEST_EXPECT(ram != nullptr))
        return;
    u64 mark = log_mark();
    void* again = ioremap(__pa(ram), 64);
    KTEST_EXPECT(again == nullptr);
    KTEST_EXPECT(logged_since(mark, "__ioremap_caller(): phys addr 0x"));
    KTEST_EXPECT(logged_since(mark, " is RAM lr "));
    if (again)
        iounmap(again);
    kfree(ram);
}

void zeroed_memory_after_boot_comes_from_the_object_allocator()
{
    auto* p = static_cast<unsigned char*>(zalloc_maybe_bootmem(100, GFP_KERNEL));
    if (!KTEST_EXPECT(p != nullptr))
        return;
    bool zero = true;
    for (int i = 0; i < 100; i++)
        zero = zero && !p[i];
    KTEST_EXPECT(zero);
    KTEST_EXPECT(ksize(p) >= 100);
    kfree(p);
}

struct walked {
    drmem_block blocks[8];
    u32 n;
};

u32 walk(const u32* value, int len, bool v2, int addr_cells, u64 lmb, walked* out, u32 stop_after = ~0u)
{
    out->n = 0;
    return drmem_blocks_walk(value, len, v2, addr_cells, lmb, [&](const drmem_block& b) {
        if (out->n < 8)
            out->blocks[out->n] = b;
        return ++out->n >= stop_after;
    });
}

bool same(const drmem_block& a, const drmem_block& b)
{
    return a.base_addr == b.base_addr && a.drc_index == b.drc_index && a.aa_index == b.aa_index &&
           a.flags == b.flags;
}

// Version 1: one record per block (here with two-cell addresses, the reserved cell skipped).
void drmem_records_of_version_1()
{
    const u32 v1[] = {2,
                      0x1, 0x00000000, 0x80000001, 0xdead, 7, 0x8,
                      0x0, 0x10000000, 0x80000002, 0xdead, 9, 0x0};
    walked w;
    KTEST_EXPECT(walk(v1, sizeof(v1), false, 2, 0x10000000, &w) == 2);
    KTEST_EXPECT(same(w.blocks[0], {0x100000000ull, 0x80000001, 7, 0x8}));
    KTEST_EXPECT(same(w.blocks[1], {0x10000000, 0x80000002, 9, 0x0}));
    // A value that ends inside the second record yields the first only.
    KTEST_EXPECT(walk(v1, sizeof(v1) - 4, false, 2, 0x10000000, &w) == 1);
    // The callback ends the walk.
    KTEST_EXPECT(walk(v1, sizeof(v1), false, 2, 0x10000000, &w, 1) == 1);
}

// Version 2: runs of consecutive blocks, each expanded block by block.
void drmem_runs_of_version_2()
{
    const u32 v2[] = {2,
                      3, 0x20000000, 0x100, 4, 0x8,
                      1, 0x40000000, 0x200, 5, 0x0};
    walked w;
    KTEST_EXPECT(walk(v2, sizeof(v2), true, 1, 0x1000000, &w) == 4);
    KTEST_EXPECT(same(w.blocks[0], {0x20000000, 0x100, 4, 0x8}));
    KTEST_EXPECT(same(w.blocks[1], {0x21000000, 0x101, 4, 0x8}));
    KTEST_EXPECT(same(w.blocks[2], {0x22000000, 0x102, 4, 0x8}));
    KTEST_EXPECT(same(w.blocks[3], {0x40000000, 0x200, 5, 0x0}));
    KTEST_EXPECT(walk(v2, 2, true, 1, 0x1000000, &w) == 0);  // not even a count
}

// The board's tree has no such node: the late initcall said so and kept no blocks.
void drmem_absent_on_this_board()
{
    KTEST_EXPECT(logged_since(0, "drmem: No dynamic reconfiguration memory found"));
    KTEST_EXPECT(drmem_blocks == nullptr && drmem_block_count == 0);
}

}  // namespace

extern const test_case memsetup_cases[] = {
    {"ioremap_refuses_ram", ioremap_refuses_ram},
    {"zeroed_memory_after_boot_comes_from_the_object_allocator", zeroed_memory_after_boot_comes_from_the_object_allocator},
    {"drmem_records_of_version_1", drmem_records_of_version_1},
    {"drmem_runs_of_version_2", drmem_runs_of_version_2},
    {"drmem_absent_on_this_board", drmem_absent_on_this_board},
};
extern const unsigned memsetup_case_count = sizeof(memsetup_cases) / sizeof(memsetup_cases[0]);

}  // namespace varnu::ktest
