// The NAND figure of `make bench` (test image, "ktest.bench"): a cold 2 KiB page read through
// mtd_read on the simulated chip behind the test exec_op controller, with software Hamming ECC
// (eight 256-byte steps checked and none to correct). Every page is read once, so the chip
// record's cached page never serves one. Under the emulator's `-icount shift=0` a nanosecond
// of the clock is one guest instruction; the model's own copy of the page is in the figure.
#include "../ktest.h"

#include <varnu/kernel.h>
#include <varnu/mtd/mtd.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>

#include "flash_devices.h"

namespace varnu::ktest {

namespace {

void nand_page_read_cost()
{
    int err;
    test::sim_nand_device* s = test::sim_nand_scan("benchnand", &err);
    if (!KTEST_EXPECT(s != nullptr))
        return;
    mtd_device* mtd = nand_to_mtd(&s->chip);
    constexpr u32 PAGES = 64;  // block 1: good, away from the table at the end
    const u64 base = u64(mtd->erasesize);
    auto* buf = static_cast<u8*>(kmalloc(mtd->writesize, GFP_KERNEL));
    if (KTEST_EXPECT(buf != nullptr)) {
        size_t retlen;
        bool ok = true;
        for (u32 p = 0; p < PAGES && ok; p++) {
            for (u32 i = 0; i < mtd->writesize; i++)
                buf[i] = u8(i * 7 + p);
            ok = mtd_write(mtd, base + u64(p) * mtd->writesize, mtd->writesize, &retlen, buf) == 0;
        }
        KTEST_EXPECT(ok);
        u64 start = ktime_get_ns();
        for (u32 p = 0; p < PAGES && ok; p++)
            ok = mtd_read(mtd, base + u64(p) * mtd->writesize, mtd->writesize, &retlen, buf) == 0;
        u64 ns = ktime_get_ns() - start;
        KTEST_EXPECT(ok);
        // The last page read back whole.
        bool same = true;
        for (u32 i = 0; i < mtd->writesize; i++)
            same &= buf[i] == u8(i * 7 + PAGES - 1);
        KTEST_EXPECT(same);
        if (ok && same)
            printk(KERN_INFO "bench: 2 KiB NAND page read with software Hamming ECC: %llu instructions\n",
                   (unsigned long long)(ns / PAGES));
    }
    kfree(buf);
    test::sim_nand_free(s);
}

}  // namespace

extern const test_case nand_bench_cases[] = {
    {"nand page read cost", nand_page_read_cost},
};
extern const unsigned nand_bench_case_count = ARRAY_SIZE(nand_bench_cases);

}  // namespace varnu::ktest
