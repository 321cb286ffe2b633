// UBI on the emulated e500: a simulated NAND chip of the case's own (8 MiB, block 9 factory
// bad, the bad-block table in the last blocks) attached as a UBI device, a dynamic volume
// created, written LEB by LEB, grown, shrunk and removed through the volume calls and the
// kernel interface, read back after a detach and a second attach; a volume's read-only block
// device read across a LEB boundary; and the figures of `make bench` for the attach and a
// 4 KiB LEB read.
#include "../ktest.h"

#include <varnu/bio.h>
#include <varnu/blkdev.h>
#include <varnu/genhd.h>
#include <varnu/gfp.h>
#include <varnu/kernel.h>
#include <varnu/ktl/new.h>
#include <varnu/mtd/mtd.h>
#include <varnu/mtd/ubi.h>
#include <varnu/mutex.h>
#include <varnu/printk.h>
#include <varnu/page-flags.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>
#include <varnu/vmalloc.h>

#include "../../../drivers/mtd/ubi/ubi.h"
#include "flash_devices.h"
#include "models/nand_model.h"
#include "models/nand_model_ctrl.h"
#include "models/nand_replay.h"

namespace varnu::ktest {

namespace {

// An MTD number no registered device takes: attach tells devices apart by it.
constexpr int CASE_MTD_INDEX = 60;

int attach(mtd_device* mtd)
{
    if (__get_mtd_device(mtd))
        return -ENODEV;
    mutex_guard g(&ubi_table_mutex);
    int num = ubi_attach_mtd_dev(mtd, UBI_DEV_NUM_AUTO, 0, 0);
    if (num < 0)
        __put_mtd_device(mtd);
    return num;
}

int detach(int num)
{
    mutex_guard g(&ubi_table_mutex);
    return ubi_detach_mtd_dev(num, 0);
}

// The bytes of LEB `lnum` from `from` on: each depends on the LEB and its offset in it.
u8 leb_byte(int lnum, int at) { return u8(at * 13 + lnum * 7 + (at >> 9)); }

void fill(u8* buf, int len, int lnum)
{
    for (int i = 0; i < len; i++)
        buf[i] = leb_byte(lnum, i);
}

bool filled(const u8* buf, int len, int lnum, int from = 0)
{
    for (int i = 0; i < len; i++)
        if (buf[i] != leb_byte(lnum, from + i))
            return false;
    return true;
}

}  // namespace

// The benchmark's chip: 512 blocks of 64 2048-byte pages (64 MiB), no bad block, the
// bad-block table on flash as on the smaller one (also the UBIFS benchmarks' chip).
namespace {
const nand_id_entry big_table[] = {
    {"SIM 64MiB 3,3V 8-bit", {0, 0x03}, 0, 64, 0, 0, 0, 0, 0, 0, 0},
    {nullptr, {}, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};
const u8 big_id[8] = {0xec, 0x03, 0x00, 0x15, 0x40, 0, 0, 0};
}  // namespace

test::sim_nand_device* big_nand_scan();
test::sim_nand_device* big_nand_scan()
{
    int err;
    return test::sim_nand_scan_chip("ubibench", 512, big_table, big_id, -1, &err);
}

namespace {

struct case_nand {
    test::sim_nand_device* s = nullptr;
    int num = -1;
    explicit case_nand(bool big = false)
    {
        int err;
        s = big ? big_nand_scan() : test::sim_nand_scan("ubicase", &err);
        if (s)
            nand_to_mtd(&s->chip)->index = CASE_MTD_INDEX;
    }
    ~case_nand()
    {
        if (num >= 0) {
            mutex_guard g(&ubi_table_mutex);
            (void)ubi_detach_mtd_dev(num, 1);
        }
        if (s)
            test::sim_nand_free(s);
    }
    mtd_device* mtd() { return nand_to_mtd(&s->chip); }
    // Scanned and attached; a failure of either is a failed check.
    bool attached()
    {
        if (!KTEST_EXPECT(s != nullptr))
            return false;
        num = attach(mtd());
        return KTEST_EXPECT(num >= 0);
    }
};

}  // namespace

// A dynamic volume of `lebs` LEBs on the device (also the UBIFS cases'): its ID, or the error.
int make_volume(ubi_device* ubi, const char* name, int lebs);
int make_volume(ubi_device* ubi, const char* name, int lebs)
{
    ubi_mkvol_req req{};
    req.vol_id = UBI_VOL_NUM_AUTO;
    req.alignment = 1;
    req.bytes = s64(lebs) * ubi->leb_size;
    req.vol_type = UBI_DYNAMIC_VOLUME;
    req.name_len = s16(strlen(name));
    (void)strscpy(req.name, name, sizeof(req.name));
    mutex_guard m(&ubi->device_mutex);
    int err = create_volume(ubi, &req);
    return err ? err : req.vol_id;
}

namespace {

// A new dynamic volume of `lebs` LEBs on the attached device, open for reading and writing;
// null (a failed check) when it cannot be made.
ubi_volume_desc* new_volume(int ubi_num, const char* name, int lebs)
{
    ubi_device* ubi = ubi_get_device(ubi_num);
    if (!KTEST_EXPECT(ubi != nullptr))
        return nullptr;
    int vol_id = make_volume(ubi, name, lebs);
    ubi_device_put(ubi);
    if (!KTEST_EXPECT(vol_id >= 0))
        return nullptr;
    ubi_volume_desc* desc = ubi_open_volume(ubi_num, vol_id, UBI_READWRITE);
    return KTEST_EXPECT(!IS_ERR(desc)) ? desc : nullptr;
}

int resize(ubi_volume_desc* desc, int lebs)
{
    ubi_device* ubi = desc->vol->ubi;
    mutex_guard m(&ubi->device_mutex);
    return resize_volume(desc, lebs);
}

void ubi_volume_life_on_the_simulated_nand()
{
    case_nand n;
    if (!n.attached())
        return;
    ubi_device_info di;
    KTEST_EXPECT(ubi_get_device_info(n.num, &di) == 0);
    // A 128 KiB PEB less its header pages: the chip writes 512-byte sub-pages, so the two
    // headers share the first page.
    KTEST_EXPECT(di.leb_size == 128 * 1024 - 2048);
    ubi_device* ubi = ubi_get_device(n.num);
    if (!KTEST_EXPECT(ubi != nullptr))
        return;
    // The factory bad block counts; the table's own blocks are bad to UBI too.
    KTEST_EXPECT(ubi->bad_peb_count >= 1);
    KTEST_EXPECT(ubi->good_peb_count + ubi->bad_peb_count == 64);

    const int leb = ubi->leb_size;
    int vol_id = make_volume(ubi, "incase", 4);
    ubi_device_put(ubi);
    if (!KTEST_EXPECT(vol_id >= 0))
        return;
    // The name is taken; too many LEBs do not fit.
    ubi = ubi_get_device(n.num);
    KTEST_EXPECT(make_volume(ubi, "incase", 1) == -EEXIST);
    KTEST_EXPECT(make_volume(ubi, "huge", 1000) == -ENOSPC);
    ubi_device_put(ubi);

    auto* buf = static_cast<u8*>(vmalloc(size_t(leb)));
    if (!KTEST_EXPECT(buf != nullptr))
        return;
    ubi_volume_desc* desc = ubi_open_volume(n.num, vol_id, UBI_EXCLUSIVE);
    if (KTEST_EXPECT(!IS_ERR(desc))) {
        for (int lnum = 0; lnum < 4; lnum++) {
            fill(buf, leb, lnum);
            KTEST_EXPECT(ubi_leb_write(desc, lnum, buf, 0, leb) == 0);
        }
        KTEST_EXPECT(ubi_leb_write(desc, 4, buf, 0, 2048) == -EINVAL);
        // Grown, the new LEBs are unmapped; shrunk, the dropped one is gone.
        KTEST_EXPECT(resize(desc, 6) == 0);
        KTEST_EXPECT(ubi_is_mapped(desc, 5) == 0);
        KTEST_EXPECT(resize(desc, 3) == 0);
        ubi_volume_info vi;
        ubi_get_volume_info(desc, &vi);
        KTEST_EXPECT(vi.size == 3);
        KTEST_EXPECT(ubi_leb_read(desc, 3, reinterpret_cast<char*>(buf), 0, 16, 0) == -EINVAL);
        // A LEB changed atomically, then one unmapped.
        fill(buf, 4096, 9);
        KTEST_EXPECT(ubi_leb_change(desc, 1, buf, 4096) == 0);
        KTEST_EXPECT(ubi_leb_unmap(desc, 2) == 0);
        ubi_close_volume(desc);
    }
    // The unmapped LEB's PEB is erased in the background; until then an attach finds it
    // again. The flush (every volume, every LEB) waits for the erasure.
    KTEST_EXPECT(ubi_flush(n.num, -1, -1) == 0);

    // Detached and attached again, the volume is as it was left.
    KTEST_EXPECT(detach(n.num) == 0);
    n.num = attach(n.mtd());
    if (KTEST_EXPECT(n.num >= 0)) {
        desc = ubi_open_volume_nm(n.num, "incase", UBI_READONLY);
        if (KTEST_EXPECT(!IS_ERR(desc))) {
            memset(buf, 0, size_t(leb));
            KTEST_EXPECT(ubi_leb_read(desc, 0, reinterpret_cast<char*>(buf), 0, leb, 1) == 0);
            KTEST_EXPECT(filled(buf, leb, 0));
            KTEST_EXPECT(ubi_leb_read(desc, 1, reinterpret_cast<char*>(buf), 0, 4096, 1) == 0);
            KTEST_EXPECT(filled(buf, 4096, 9));
            KTEST_EXPECT(ubi_is_mapped(desc, 2) == 0);
            ubi_volume_info vi;
            ubi_get_volume_info(desc, &vi);
            KTEST_EXPECT(vi.size == 3);
            ubi_close_volume(desc);
        }
        // Removed, it is gone for good.
        desc = ubi_open_volume(n.num, vol_id, UBI_EXCLUSIVE);
        if (KTEST_EXPECT(!IS_ERR(desc))) {
            ubi = desc->vol->ubi;
            {
                mutex_guard m(&ubi->device_mutex);
                KTEST_EXPECT(ubi_remove_volume(desc, 0) == 0);
            }
            // The last close frees the volume record.
            ubi_close_volume(desc);
        }
        KTEST_EXPECT(detach(n.num) == 0);
        n.num = attach(n.mtd());
        if (KTEST_EXPECT(n.num >= 0))
            KTEST_EXPECT(ubi_open_volume(n.num, vol_id, UBI_READONLY) == ERR_PTR<ubi_volume_desc>(-ENODEV));
    }
    vfree(buf);
}

// A volume's block device: a page read across the boundary of LEBs 0 and 1 holds the end of
// the one and the start of the other, and the page comes back flushed (no longer marked
// clean for instruction fetch); the disk opens only for reading.
void ubiblock_reads_across_lebs_into_flushed_pages()
{
    case_nand n;
    if (!n.attached())
        return;
    ubi_volume_desc* desc = new_volume(n.num, "blk", 2);
    if (!desc)
        return;
    const int leb = desc->vol->usable_leb_size;
    const int vol_id = desc->vol->vol_id;
    auto* buf = static_cast<u8*>(vmalloc(size_t(leb)));
    if (!KTEST_EXPECT(buf != nullptr)) {
        ubi_close_volume(desc);
        return;
    }
    fill(buf, leb, 0);
    KTEST_EXPECT(ubi_leb_write(desc, 0, buf, 0, leb) == 0);
    fill(buf, 8192, 1);
    KTEST_EXPECT(ubi_leb_write(desc, 1, buf, 0, 8192) == 0);
    vfree(buf);
    ubi_volume_info vi;
    ubi_get_volume_info(desc, &vi);
    ubi_close_volume(desc);
    if (!KTEST_EXPECT(ubiblock_create(&vi) == 0))
        return;

    char name[32];
    snprintf(name, sizeof(name), "ubiblock%d_%d", n.num, vol_id);
    dev_t devt = blk_lookup_devt(name, 0);
    KTEST_EXPECT(devt != 0);
    struct page* pg = alloc_page(GFP_KERNEL);
    block_device* bdev = devt ? bdget(devt) : nullptr;
    if (KTEST_EXPECT(pg && bdev)) {
        KTEST_EXPECT(blkdev_get(bdev, BLK_OPEN_READ | BLK_OPEN_WRITE, nullptr) == -EROFS);
        bdev = bdget(devt);
        if (KTEST_EXPECT(bdev && blkdev_get(bdev, BLK_OPEN_READ, nullptr) == 0)) {
            KTEST_EXPECT(disk_capacity(bdev->bd_gendisk) == u64(2 * leb / 512));
            pg->flags |= PG_arch_1;  // as a page known clean for instruction fetch
            // The LEB size is a multiple of 512: the page starts 2 KiB before LEB 1.
            KTEST_EXPECT(test::block_io(bdev, BIO_OP_READ, u64(leb - 2048) / 512, pg) == 0);
            const u8* data = static_cast<const u8*>(page_address(pg));
            KTEST_EXPECT(filled(data, 2048, 0, leb - 2048));
            KTEST_EXPECT(filled(data + 2048, 2048, 1));
            KTEST_EXPECT(!(pg->flags & PG_arch_1));
            blkdev_put(bdev, BLK_OPEN_READ);
        }
    }
    if (pg)
        __free_page(pg);
    KTEST_EXPECT(ubiblock_remove(&vi) == 0);
}

// The attach of a 512-PEB chip whose every good PEB carries its erase-counter header, as the
// control device attaches, per PEB. The NAND figures are the kernel's share: what the chip
// model, the test controller and the software ECC did for them is replayed on the model alone
// (nand_replay.h), timed and taken off, and the line says how much that was.
void ubi_attach_cost()
{
    case_nand n(true);
    if (!n.attached())
        return;
    ubi_device* ubi = ubi_get_device(n.num);
    if (!KTEST_EXPECT(ubi != nullptr))
        return;
    // Every good PEB gets its erase-counter header before the scan is timed.
    KTEST_EXPECT(ubi_wl_flush(ubi, -1, -1) == 0);
    int pebs = ubi->peb_count;
    ubi_device_put(ubi);
    KTEST_EXPECT(detach(n.num) == 0);
    n.num = -1;
    test::nand_recorder rec;
    if (!KTEST_EXPECT(test::nand_recorder_start(&rec, &n.s->chip, &n.s->ctrl, test::BENCH_REPLAY_STEPS)))
        return;
    u64 start = ktime_get_ns();
    n.num = attach(n.mtd());
    u64 ns = ktime_get_ns() - start;
    test::nand_recorder_stop(&rec);
    s64 model = test::nand_replay_cost(&rec);
    test::nand_recorder_release(&rec);
    if (KTEST_EXPECT(n.num >= 0) && pebs > 0 && KTEST_EXPECT(model >= 0 && u64(model) < ns))
        printk(KERN_INFO "bench: UBI attach of a 512-PEB NAND model device per PEB: %llu instructions "
                         "(" NAND_MODEL_SHARE_TEXT ", %llu more, replayed alone and taken off)\n",
               (unsigned long long)((ns - u64(model)) / u64(pebs)), (unsigned long long)(u64(model) / u64(pebs)));
}

// A 4 KiB read from the middle of a mapped LEB, checked data, through the kernel interface,
// the model-side work taken off as for the attach.
void ubi_leb_read_cost()
{
    case_nand n;
    if (!n.attached())
        return;
    ubi_volume_desc* desc = new_volume(n.num, "bench", 2);
    if (!desc)
        return;
    constexpr int ROUNDS = 16;
    const int len = 4096;
    auto* buf = static_cast<u8*>(kmalloc(size_t(len) * ROUNDS, GFP_KERNEL));
    test::nand_recorder rec;
    if (KTEST_EXPECT(buf != nullptr)) {
        fill(buf, len * ROUNDS, 0);
        KTEST_EXPECT(ubi_leb_write(desc, 0, buf, 0, len * ROUNDS) == 0);
        memset(buf, 0, size_t(len) * ROUNDS);
        bool ok = KTEST_EXPECT(test::nand_recorder_start(&rec, &n.s->chip, &n.s->ctrl, test::BENCH_REPLAY_STEPS));
        // Each round reads pages the chip has not just read: no round is served by the
        // chip record's cached page.
        u64 start = ktime_get_ns();
        for (int r = 0; r < ROUNDS && ok; r++)
            ok = ubi_leb_read(desc, 0, reinterpret_cast<char*>(buf) + r * len, r * len, len, 0) == 0;
        u64 ns = ktime_get_ns() - start;
        test::nand_recorder_stop(&rec);
        s64 model = ok ? test::nand_replay_cost(&rec) : -1;
        KTEST_EXPECT(ok);
        KTEST_EXPECT(filled(buf, len * ROUNDS, 0));
        if (ok && KTEST_EXPECT(model >= 0 && u64(model) < ns))
            printk(KERN_INFO "bench: 4 KiB ubi_leb_read from a mapped LEB: %llu instructions "
                             "(" NAND_MODEL_SHARE_TEXT ", %llu more, replayed alone and taken off)\n",
                   (unsigned long long)((ns - u64(model)) / ROUNDS), (unsigned long long)(u64(model) / ROUNDS));
    }
    test::nand_recorder_release(&rec);
    kfree(buf);
    ubi_close_volume(desc);
}

}  // namespace

extern const test_case ubi_cases[] = {
    {"ubi_volume_life_on_the_simulated_nand", ubi_volume_life_on_the_simulated_nand},
    {"ubiblock_reads_across_lebs_into_flushed_pages", ubiblock_reads_across_lebs_into_flushed_pages},
};
extern const unsigned ubi_case_count = ARRAY_SIZE(ubi_cases);

extern const test_case ubi_bench_cases[] = {
    {"ubi attach cost", ubi_attach_cost},
    {"ubi leb read cost", ubi_leb_read_cost},
};
extern const unsigned ubi_bench_case_count = ARRAY_SIZE(ubi_bench_cases);

}  // namespace varnu::ktest
