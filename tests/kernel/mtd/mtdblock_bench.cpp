// The mtdblock figure of `make bench` (test image, "ktest.bench"): a cold sequential read of
// a RAM flash of its own through its mtdblock disk, in 64 KiB bios, per KiB. Nothing is cached
// (the erase-block cache fills on writes only): every sector goes through the request's
// sector loop to mtd_read and the model's copy. Under the emulator's `-icount shift=0` a
// nanosecond of the clock is one guest instruction.
#include "../ktest.h"

#include <varnu/bio.h>
#include <varnu/blkdev.h>
#include <varnu/devnum.h>
#include <varnu/genhd.h>
#include <varnu/gfp.h>
#include <varnu/kernel.h>
#include <varnu/ktl/new.h>
#include <varnu/mm_types.h>
#include <varnu/mtd/mtd.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>

#include "models/ram_flash.h"

namespace varnu::ktest {

namespace {

constexpr u32 FLASH_BYTES = 1u << 20;
constexpr unsigned BIO_PAGES = 16;

void mtdblock_sequential_read_cost()
{
    void* rec = kzalloc(sizeof(test::ram_flash), GFP_KERNEL);
    if (!KTEST_EXPECT(rec != nullptr))
        return;
    auto* rf = new (rec) test::ram_flash;
    if (!KTEST_EXPECT(test::ram_flash_init(rf, "benchflash", FLASH_BYTES, 0x10000, 1, 0, nullptr) == 0)) {
        kfree(rec);
        return;
    }
    for (u32 i = 0; i < FLASH_BYTES; i += 4)
        memcpy(rf->mem + i, &i, 4);
    struct page* pages[BIO_PAGES] = {};
    bool ok = mtd_device_register(&rf->mtd, nullptr, 0) == 0;
    KTEST_EXPECT(ok);
    for (auto& pg : pages) {
        pg = alloc_page(GFP_KERNEL);
        ok &= pg != nullptr;
    }
    block_device* bdev = ok ? bdget(MKDEV(MTD_BLOCK_MAJOR, unsigned(rf->mtd.index))) : nullptr;
    if (bdev && KTEST_EXPECT(blkdev_get(bdev, BLK_OPEN_READ, nullptr) == 0)) {
        constexpr u32 CHUNK = BIO_PAGES * PAGE_SIZE;
        u64 start = ktime_get_ns();
        for (u32 pos = 0; pos < FLASH_BYTES && ok; pos += CHUNK) {
            bio* b = bio_alloc_bioset(GFP_KERNEL, BIO_PAGES, &fs_bio_set);
            b->disk = bdev->bd_gendisk;
            bio_associate_blkg(b);
            b->op_flags = BIO_OP_READ;
            b->iter.sector = pos / 512;
            for (struct page* pg : pages)
                (void)bio_add_page(b, pg, PAGE_SIZE, 0);
            ok = submit_bio_wait(b) == 0;
            bio_put(b);
        }
        u64 ns = ktime_get_ns() - start;
        KTEST_EXPECT(ok);
        // The last chunk read back whole.
        bool same = true;
        for (unsigned p = 0; p < BIO_PAGES; p++) {
            const u8* got = static_cast<const u8*>(page_address(pages[p]));
            same &= !memcmp(got, rf->mem + FLASH_BYTES - CHUNK + p * PAGE_SIZE, PAGE_SIZE);
        }
        KTEST_EXPECT(same);
        if (ok && same)
            printk(KERN_INFO "bench: cold sequential mtdblock read from the RAM flash per KiB: %llu instructions\n",
                   (unsigned long long)(ns / (FLASH_BYTES / 1024)));
        blkdev_put(bdev, BLK_OPEN_READ);
    }
    for (struct page* pg : pages)
        if (pg)
            __free_page(pg);
    if (rf->mtd.index >= 0)
        KTEST_EXPECT(mtd_device_unregister(&rf->mtd) == 0);
    test::ram_flash_release(rf);
    kfree(rec);
}

}  // namespace

extern const test_case mtdblock_bench_cases[] = {
    {"mtdblock sequential read cost", mtdblock_sequential_read_cost},
};
extern const unsigned mtdblock_bench_case_count = ARRAY_SIZE(mtdblock_bench_cases);

}  // namespace varnu::ktest
