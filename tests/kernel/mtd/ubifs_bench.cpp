// The UBIFS figures of `make bench` (test image, "ktest.bench"): a 64 MiB simulated NAND chip
// of the case's own attached as a UBI device with one empty volume of most of it, mounted
// with "compr=none" (the first mount makes the default file system).
//   - 8 MiB written sequentially in 64 KiB writes, then a sync: the bytes the chip was made
//     to program per file byte (write amplification, in hundredths), and the guest
//     instructions per 4 KiB of the writes and the sync. What the chip model, the test
//     controller and the software ECC did for them is replayed on the model alone
//     (nand_replay.h) and taken off; the same writes on a 16 MiB RAM flash (NOR, write size 1)
//     of the case's own give the figure on a flash without ECC.
//   - A 4 MiB file, synced, then 4 KiB overwrites at random 4 KiB offsets until 32 MiB were
//     written, synced every 256 writes: the bytes programmed per byte written, in hundredths.
//     Each round of 4 MiB takes every block once in a random order, so that no write is
//     absorbed by a later one to the same block before the sync.
// Under the emulator's `-icount shift=0` a nanosecond of the clock is one guest instruction.
#include "../ktest.h"

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/stat.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/dirops.h>
#include <varnu/err.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/mount.h>
#include <varnu/mtd/mtd.h>
#include <varnu/mtd/ubi.h>
#include <varnu/mutex.h>
#include <varnu/namei.h>
#include <varnu/printk.h>
#include <varnu/read_write.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/task_work.h>
#include <varnu/timekeeping.h>
#include <varnu/timer.h>
#include <varnu/writeback.h>

#include "../../../drivers/mtd/ubi/ubi.h"
#include "../../../fs/ubifs/super.h"
#include "flash_devices.h"
#include "models/nand_model.h"
#include "models/nand_replay.h"
#include "models/ram_flash.h"

namespace varnu::ktest {

test::sim_nand_device* big_nand_scan();
int make_volume(ubi_device* ubi, const char* name, int lebs);

namespace {

constexpr int BENCH_MTD_INDEX = 62;
constexpr u64 RAM_BYTES = 16 << 20;
constexpr s64 SEQ_BYTES = 8 << 20;
constexpr size_t SEQ_CHUNK = 64 << 10;
constexpr s64 RANDOM_FILE = 4 << 20;
constexpr s64 RANDOM_WRITTEN = 32 << 20;
constexpr int RANDOM_SYNC_EVERY = 256;

// The bench's chip attached, one volume of all its LEBs but a few, UBIFS mounted on it.
struct bench_volume {
    test::sim_nand_device* s = nullptr;
    test::ram_flash* rf = nullptr;
    int num = -1;
    mount_public* m = nullptr;
    filp* f = nullptr;

    explicit bench_volume(bool on_ram = false)
    {
        mtd_device* mtd;
        if (on_ram) {
            rf = static_cast<test::ram_flash*>(kzalloc(sizeof(test::ram_flash), GFP_KERNEL));
            if (!KTEST_EXPECT(rf != nullptr))
                return;
            // NOR that programs single bits, as UBI needs when it invalidates headers.
            if (!KTEST_EXPECT(test::ram_flash_init(rf, "ubifsram", RAM_BYTES, 128 << 10, 1, MTD_BIT_WRITEABLE,
                                                   nullptr) == 0)) {
                kfree(rf);
                rf = nullptr;
                return;
            }
            mtd = &rf->mtd;
        } else {
            s = big_nand_scan();
            if (!KTEST_EXPECT(s != nullptr))
                return;
            mtd = nand_to_mtd(&s->chip);
        }
        mtd->index = BENCH_MTD_INDEX;
        if (!KTEST_EXPECT(!__get_mtd_device(mtd)))
            return;
        {
            mutex_guard g(&ubi_table_mutex);
            num = ubi_attach_mtd_dev(mtd, UBI_DEV_NUM_AUTO, 0, 0);
        }
        if (!KTEST_EXPECT(num >= 0)) {
            __put_mtd_device(mtd);
            return;
        }
        ubi_device* ubi = ubi_get_device(num);
        int err = make_volume(ubi, "bench", ubi->avail_pebs - 8);
        ubi_device_put(ubi);
        if (!KTEST_EXPECT(err >= 0))
            return;
        char source[16], options[16];
        (void)snprintf(source, sizeof(source), "ubi%d:bench", num);
        (void)strscpy(options, "compr=none", sizeof(options));
        mount_public* mp = vfs_kern_mount(&ubifs_fs_type, 0, source, options);
        if (!KTEST_EXPECT(!IS_ERR(mp)))
            return;
        m = mp;
        dentry* root = m->mnt_root;
        inode_lock(root->d_inode);
        dentry* d = lookup_one_len("data", root, 4);
        err = IS_ERR(d) ? int(PTR_ERR(d)) : vfs_create(root->d_inode, d, S_IFREG | 0644, true);
        inode_unlock(root->d_inode);
        if (!KTEST_EXPECT(err == 0)) {
            if (!IS_ERR(d))
                dput(d);
            return;
        }
        path p = {m, d};
        filp* file = dentry_open(&p, O_RDWR, current_cred());
        dput(d);
        if (KTEST_EXPECT(!IS_ERR(file)))
            f = file;
    }
    ~bench_volume()
    {
        if (f)
            (void)filp_close(f, nullptr);
        if (m) {
            kern_unmount(m);
            task_work_run_all();
            msleep(20);
        }
        if (num >= 0) {
            mutex_guard g(&ubi_table_mutex);
            KTEST_EXPECT(ubi_detach_mtd_dev(num, 0) == 0);
        }
        if (s)
            test::sim_nand_free(s);
        if (rf) {
            test::ram_flash_release(rf);
            kfree(rf);
        }
    }
    bool ok() const { return f != nullptr; }
    u64 programmed() const { return s ? s->model.programs * u64(s->model.pagesize) : 0; }
    bool write_at(const u8* buf, size_t len, s64 pos) { return kernel_write(f, buf, len, &pos) == ssize_t(len); }
    bool sync() { return vfs_fsync(f, 0) == 0; }
};

void report_amplification(const char* what, u64 programmed, s64 written, unsigned target)
{
    u64 hundredths = programmed * 100 / u64(written);
    printk(KERN_INFO "bench: UBIFS write amplification, %s: %llu.%02llu bytes programmed per byte (target %u.%02u: %s)\n",
           what, (unsigned long long)(hundredths / 100), (unsigned long long)(hundredths % 100), target / 100,
           target % 100, hundredths <= target ? "met" : "MISSED");
}

// 8 MiB in 64 KiB writes and a sync: the instructions per 4 KiB, or 0 on a failure;
// `programmed` gets the bytes the chip programmed. On the NAND chip, `model` gets the
// instructions per 4 KiB of the model-side work, which the figure does not hold.
u64 sequential_writes(bench_volume& v, u64* programmed, u64* model = nullptr)
{
    u8* buf = static_cast<u8*>(kmalloc(SEQ_CHUNK, GFP_KERNEL));
    if (!KTEST_EXPECT(buf != nullptr))
        return 0;
    for (size_t i = 0; i < SEQ_CHUNK; i++)
        buf[i] = u8(i * 31 + (i >> 12));
    u64 before = v.programmed();
    test::nand_recorder rec;
    bool ok = !v.s || KTEST_EXPECT(test::nand_recorder_start(&rec, &v.s->chip, &v.s->ctrl, test::BENCH_REPLAY_STEPS));
    u64 start = ktime_get_ns();
    for (s64 pos = 0; ok && pos < SEQ_BYTES; pos += s64(SEQ_CHUNK))
        ok = v.write_at(buf, SEQ_CHUNK, pos);
    ok = ok && v.sync();
    u64 ns = ktime_get_ns() - start;
    test::nand_recorder_stop(&rec);
    kfree(buf);
    *programmed = v.programmed() - before;
    if (v.s && ok) {
        s64 replayed = test::nand_replay_cost(&rec);
        ok = KTEST_EXPECT(replayed >= 0 && u64(replayed) < ns);
        if (ok) {
            ns -= u64(replayed);
            *model = u64(replayed) / u64(SEQ_BYTES / 4096);
        }
    }
    test::nand_recorder_release(&rec);
    return KTEST_EXPECT(ok) ? ns / u64(SEQ_BYTES / 4096) : 0;
}

void ubifs_sequential_write_cost()
{
    u64 programmed = 0, per_block = 0, model = 0;
    {
        bench_volume v;
        if (!v.ok())
            return;
        per_block = sequential_writes(v, &programmed, &model);
    }
    if (!per_block)
        return;
    report_amplification("8 MiB sequential and sync", programmed, SEQ_BYTES, 125);
    printk(KERN_INFO "bench: UBIFS sequential write per 4 KiB: %llu instructions (" NAND_MODEL_SHARE_TEXT
                     ", %llu more, replayed alone and taken off)\n",
           (unsigned long long)per_block, (unsigned long long)model);
    bench_volume ram(true);
    if (!ram.ok())
        return;
    per_block = sequential_writes(ram, &programmed);
    if (per_block)
        printk(KERN_INFO "bench: UBIFS sequential write per 4 KiB on a RAM flash: %llu instructions\n",
               (unsigned long long)per_block);
}

void ubifs_random_overwrite_cost()
{
    bench_volume v;
    if (!v.ok())
        return;
    u8* buf = static_cast<u8*>(kmalloc(SEQ_CHUNK, GFP_KERNEL));
    if (!KTEST_EXPECT(buf != nullptr))
        return;
    for (size_t i = 0; i < SEQ_CHUNK; i++)
        buf[i] = u8(i * 17 + (i >> 12));
    bool ok = true;
    for (s64 pos = 0; ok && pos < RANDOM_FILE; pos += s64(SEQ_CHUNK))
        ok = v.write_at(buf, SEQ_CHUNK, pos);
    ok = ok && v.sync();
    u64 before = v.programmed();
    u32 state = 12345;
    constexpr u32 blocks = u32(RANDOM_FILE / 4096);
    u32* order = static_cast<u32*>(kmalloc(sizeof(u32) * blocks, GFP_KERNEL));
    ok = KTEST_EXPECT(order != nullptr) && ok;
    for (u32 i = 0; ok && i < blocks; i++)
        order[i] = i;
    int n = 0;
    for (s64 written = 0; ok && written < RANDOM_WRITTEN;) {
        // A new random order of the blocks for each round (Fisher-Yates).
        for (u32 i = blocks - 1; i > 0; i--) {
            state = state * 1103515245u + 12345u;
            u32 j = (state >> 8) % (i + 1);
            u32 t = order[i];
            order[i] = order[j];
            order[j] = t;
        }
        for (u32 i = 0; ok && i < blocks; i++, written += 4096) {
            buf[0] = u8(written >> 12);
            ok = v.write_at(buf, 4096, s64(order[i]) * 4096);
            if (ok && ++n % RANDOM_SYNC_EVERY == 0)
                ok = v.sync();
        }
    }
    kfree(order);
    ok = ok && v.sync();
    kfree(buf);
    if (!KTEST_EXPECT(ok))
        return;
    report_amplification("4 KiB random overwrites of a 4 MiB file, 32 MiB", v.programmed() - before,
                         RANDOM_WRITTEN, 300);
}

}  // namespace

extern const test_case ubifs_bench_cases[] = {
    {"ubifs sequential write cost", ubifs_sequential_write_cost},
    {"ubifs random overwrite cost", ubifs_random_overwrite_cost},
};
extern const unsigned ubifs_bench_case_count = ARRAY_SIZE(ubifs_bench_cases);

}  // namespace varnu::ktest
