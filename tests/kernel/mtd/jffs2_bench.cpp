// The JFFS2 figures of `make bench` (test image, "ktest.bench"), on a simulated NAND chip of the
// benchmark's own: 16 MiB, 2 KiB pages, 128 KiB blocks, software Hamming ECC.
//   - The mount of a full file system: files of incompressible data (written with
//     "compr=none") until the free space is down to the write reserve, unmounted, then the
//     mount timed: once as written, with every full block closed by its summary, and once
//     written by a mount whose summaries were switched off, so that every block is scanned.
//     The second is the kernel's share: what the chip model, the test controller and the
//     software ECC did for it is replayed on the model alone (nand_replay.h) and taken off.
//   - A cold read of a 1 MiB file of generated text written through the default compressors
//     (LZMA wins on text), after a remount: the reads only, per KiB, the file's open not in it.
//     The garbage collector's thread is held while the reads are timed.
//     Taken off: the model-side work as for the mount, and the LZMA decoder's own cost on the
//     same nodes (each node the read decompressed, decoded again alone); the kernel's share
//     over that cost is given in per cent.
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
#include <varnu/kernel.h>
#include <varnu/mount.h>
#include <varnu/mtd/mtd.h>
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

#include "../../../fs/jffs2/compr.h"
#include "../../../fs/jffs2/nodelist.h"
#include "../fs/bench_text.h"
#include "flash_devices.h"
#include "models/nand_replay.h"

#include "LzmaDec.h"

namespace varnu::ktest {

namespace {

constexpr char DEVICE[] = "jffs2bench";
constexpr char SOURCE[] = "mtd:jffs2bench";
constexpr size_t CHUNK = 64u << 10;
constexpr size_t TEXT_BYTES = 1u << 20;

// The benchmark's chip: 128 blocks of 64 2048-byte pages (16 MiB), no bad block, the bad-block
// table on flash as on the test image's own chip.
const nand_id_entry bench_table[] = {
    {"SIM 16MiB 3,3V 8-bit", {0, 0x04}, 0, 16, 0, 0, 0, 0, 0, 0, 0},
    {nullptr, {}, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};
const u8 bench_id[8] = {0xec, 0x04, 0x00, 0x15, 0x40, 0, 0, 0};

// The chip, scanned and registered; null when either failed.
test::sim_nand_device* bench_nand()
{
    int err;
    test::sim_nand_device* s = test::sim_nand_scan_chip(DEVICE, 128, bench_table, bench_id, -1, &err);
    if (!s)
        return nullptr;
    if (mtd_device_register(nand_to_mtd(&s->chip), nullptr, 0)) {
        test::sim_nand_free(s);
        return nullptr;
    }
    return s;
}

void bench_nand_free(test::sim_nand_device* s)
{
    KTEST_EXPECT(mtd_device_unregister(nand_to_mtd(&s->chip)) == 0);
    test::sim_nand_free(s);
}

// An unmount's last put runs later (as the task's deferred work, or a tick later from a work
// item): a superblock it leaves would be found again by the next mount of the device.
void unmount(mount_public* m)
{
    kern_unmount(m);
    task_work_run_all();
    msleep(20);
}

// Every good block erased (the bad-block table's own blocks are marked bad).
bool erase_all(mtd_device* mtd)
{
    for (u64 at = 0; at < mtd->size; at += mtd->erasesize) {
        int bad = mtd_block_isbad(mtd, at);
        if (bad < 0)
            return false;
        erase_info one = {at, mtd->erasesize, 0};
        if (!bad && mtd_erase(mtd, &one))
            return false;
    }
    return true;
}

// Opens `name` in the mount's root for writing, created when `create`; an error pointer.
filp* open_in(mount_public* m, const char* name, bool create, int flags)
{
    dentry* root = m->mnt_root;
    inode_lock(root->d_inode);
    dentry* d = lookup_one_len(name, root, strlen(name));
    int err = IS_ERR(d) ? int(PTR_ERR(d)) : 0;
    if (!err && !d->d_inode)
        err = create ? vfs_create(root->d_inode, d, S_IFREG | 0644, true) : -ENOENT;
    inode_unlock(root->d_inode);
    if (err) {
        if (!IS_ERR(d))
            dput(d);
        return static_cast<filp*>(ERR_PTR(err));
    }
    path p = {m, d};
    filp* f = dentry_open(&p, flags, current_cred());
    dput(d);
    return f;
}

void noise(u8* buf, size_t len, u32 seed)
{
    for (size_t i = 0; i < len; i++) {
        seed = seed * 1103515245u + 12345u;
        buf[i] = u8(seed >> 16);
    }
}

// Fills the mounted file system with 256 KiB files of noise until its free space is down to
// the blocks a write keeps in reserve (and one more for the last node's block); the bytes
// written, 0 on a failure.
size_t fill(mount_public* m, u8* buf)
{
    jffs2_fs_info* c = jffs2_sb_info(m->mnt_sb);
    const u32 stop = (c->reserve_write_blocks + 1u) * c->erase_size;
    size_t written = 0;
    char name[16];
    for (unsigned n = 0; c->free_size + c->erasing_bytes > stop; n++) {
        snprintf(name, sizeof(name), "fill%u", n);
        filp* f = open_in(m, name, true, O_WRONLY);
        if (IS_ERR(f))
            return 0;
        s64 pos = 0;
        bool ok = true;
        for (int i = 0; i < 4 && ok && c->free_size + c->erasing_bytes > stop; i++) {
            noise(buf, CHUNK, n * 4 + u32(i) + 1);
            ok = kernel_write(f, buf, CHUNK, &pos) == ssize_t(CHUNK);
        }
        ok = ok && vfs_fsync(f, 0) == 0;
        (void)filp_close(f, nullptr);
        if (!ok)
            return 0;
        written += size_t(pos);
    }
    return written;
}

// The instructions of one mount of the chip, 0 when it failed. With `model`, the chip's
// model-side work is recorded and its replay's instructions are stored there.
u64 timed_mount(test::sim_nand_device* s, s64* model)
{
    test::nand_recorder rec;
    if (model && !KTEST_EXPECT(test::nand_recorder_start(&rec, &s->chip, &s->ctrl, test::BENCH_REPLAY_STEPS)))
        return 0;
    u64 start = ktime_get_ns();
    mount_public* m = vfs_kern_mount(&jffs2_fs_type, 0, SOURCE, nullptr);
    u64 ns = ktime_get_ns() - start;
    test::nand_recorder_stop(&rec);
    if (model)
        *model = test::nand_replay_cost(&rec);
    test::nand_recorder_release(&rec);
    if (!KTEST_EXPECT(!IS_ERR(m)))
        return 0;
    unmount(m);
    return ns;
}

// Erases the chip, fills it (summaries switched off first when `summaries` is false) and
// times the mount of what it left.
u64 full_mount_cost(test::sim_nand_device* s, bool summaries, u8* buf, s64* model = nullptr)
{
    mtd_device* mtd = nand_to_mtd(&s->chip);
    if (!KTEST_EXPECT(erase_all(mtd)))
        return 0;
    char* options = static_cast<char*>(kzalloc(PAGE_SIZE, GFP_KERNEL));
    if (!KTEST_EXPECT(options != nullptr))
        return 0;
    (void)strscpy(options, "compr=none", PAGE_SIZE);
    mount_public* m = vfs_kern_mount(&jffs2_fs_type, 0, SOURCE, options);
    kfree(options);
    if (!KTEST_EXPECT(!IS_ERR(m)))
        return 0;
    jffs2_fs_info* c = jffs2_sb_info(m->mnt_sb);
    if (!summaries) {
        mutex_lock(&c->alloc_sem);
        jffs2_sum_release(c);
        mutex_unlock(&c->alloc_sem);
    }
    const size_t written = fill(m, buf);
    // Most of the chip holds data: it is full.
    KTEST_EXPECT(written > size_t(mtd->size) / 10 * 8);
    unmount(m);
    return written ? timed_mount(s, model) : 0;
}

void jffs2_full_mount_cost()
{
    test::sim_nand_device* s = bench_nand();
    if (!KTEST_EXPECT(s != nullptr))
        return;
    auto* buf = static_cast<u8*>(kmalloc(CHUNK, GFP_KERNEL));
    if (KTEST_EXPECT(buf != nullptr)) {
        mtd_device* mtd = nand_to_mtd(&s->chip);
        const u64 with = full_mount_cost(s, true, buf);
        s64 model = -1;
        const u64 without = full_mount_cost(s, false, buf, &model);
        // The summaries spare the mount the reading of every block's nodes.
        KTEST_EXPECT(with && without && with < without);
        if (with)
            printk(KERN_INFO "bench: mount of a full 16 MiB JFFS2 on the NAND model with summaries: "
                             "%llu instructions\n",
                   (unsigned long long)with);
        if (without && KTEST_EXPECT(model >= 0 && u64(model) < without))
            printk(KERN_INFO "bench: mount of a full 16 MiB JFFS2 on the NAND model without summaries: "
                             "%llu instructions (" NAND_MODEL_SHARE_TEXT ", %llu more, replayed alone and taken off)\n",
                   (unsigned long long)(without - u64(model)), (unsigned long long)model);
        KTEST_EXPECT(erase_all(mtd));
    }
    kfree(buf);
    bench_nand_free(s);
}

// Each lzma node the read decompressed, copied aside on the way to the real decoder by a
// compressor record that comes first for the lzma type and never compresses; the copying's
// own time is kept apart.
struct noted_nodes {
    u8* data;
    u32 cap;
    u32 used;
    u32 nodes;
    bool overflow;
    u64 copy_ns;
};

constexpr u32 NOTED_BYTES = 1u << 20;

noted_nodes* noted;

int noting_unpack(const u8* data_in, u8* cpage_out, u32 srclen, u32 destlen)
{
    u64 t0 = ktime_get_ns();
    if (noted->used + 8 + srclen <= noted->cap) {
        u8* at = noted->data + noted->used;
        memcpy(at, &srclen, 4);
        memcpy(at + 4, &destlen, 4);
        memcpy(at + 8, data_in, srclen);
        noted->used += 8 + srclen;
        noted->nodes++;
    } else {
        noted->overflow = true;
    }
    noted->copy_ns += ktime_get_ns() - t0;
    return jffs2_lzma_unpack(data_in, cpage_out, srclen, destlen);
}

jffs2_compr_ops noting_lzma = {
    .priority = 1000,
    .name = "lzma-noting",
    .compr = JFFS2_COMPR_LZMA,
    .decompress = noting_unpack,
};

// The decoder's own allocations for the timed decoding: one buffer kept for all of them, so
// that the figure is the decoding alone.
struct kept_buffer {
    ISzAlloc alloc;
    void* mem;
    size_t size;
    bool fits;
};

void* kept_alloc(void* p, size_t size)
{
    auto* k = static_cast<kept_buffer*>(p);
    if (size > k->size) {
        k->fits = false;
        return nullptr;
    }
    return k->mem;
}

void kept_free(void*, void*) {}

// The instructions of the LZMA decoder alone on the noted nodes, the output checked against
// the text; 0 on a failure.
u64 decoder_cost(const noted_nodes& n, u64 clock)
{
    kept_buffer kept = {{kept_alloc, kept_free}, kmalloc(64 << 10, GFP_KERNEL), 64 << 10, true};
    u8* out = static_cast<u8*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    u32 props_size;
    const u8* props = jffs2_lzma_props(&props_size);
    u64 total = 0;
    bool ok = kept.mem && out && !n.overflow && n.nodes > 0;
    size_t decoded = 0;
    for (u32 at = 0; ok && at < n.used;) {
        u32 srclen, destlen;
        memcpy(&srclen, n.data + at, 4);
        memcpy(&destlen, n.data + at + 4, 4);
        ok = destlen <= PAGE_SIZE;
        if (!ok)
            break;
        SizeT dl = destlen;
        SizeT sl = srclen;
        ELzmaStatus status;
        u64 t0 = ktime_get_ns();
        SRes ret = LzmaDecode(out, &dl, n.data + at + 8, &sl, props, unsigned(props_size), LZMA_FINISH_ANY, &status,
                              &kept.alloc);
        total += ktime_get_ns() - t0 - clock;
        ok = ret == SZ_OK && dl == destlen && kept.fits;
        decoded += dl;
        at += 8 + srclen;
    }
    kfree(out);
    kfree(kept.mem);
    // Nodes that a block's end cut short may have been stored otherwise: most of the text,
    // not all of it, went through the decoder.
    return KTEST_EXPECT(ok && decoded > TEXT_BYTES / 10 * 9 && decoded <= TEXT_BYTES) ? total : 0;
}

void jffs2_lzma_cold_read_cost()
{
    test::sim_nand_device* s = bench_nand();
    if (!KTEST_EXPECT(s != nullptr))
        return;
    mtd_device* mtd = nand_to_mtd(&s->chip);
    auto* buf = static_cast<char*>(kmalloc(CHUNK, GFP_KERNEL));
    mount_public* m = ERR_PTR<mount_public>(-ENOMEM);
    if (KTEST_EXPECT(buf && erase_all(mtd)))
        m = vfs_kern_mount(&jffs2_fs_type, 0, SOURCE, nullptr);
    if (KTEST_EXPECT(!IS_ERR(m))) {
        filp* f = open_in(m, "text", true, O_WRONLY);
        bool ok = KTEST_EXPECT(!IS_ERR(f));
        if (ok) {
            s64 pos = 0;
            for (size_t done = 0; done < TEXT_BYTES && ok; done += CHUNK) {
                bench_text(buf, done, CHUNK);
                ok = kernel_write(f, buf, CHUNK, &pos) == ssize_t(CHUNK);
            }
            ok = KTEST_EXPECT(ok && vfs_fsync(f, 0) == 0);
            (void)filp_close(f, nullptr);
        }
        // LZMA's nodes: the text takes well under half its size on the flash.
        KTEST_EXPECT(jffs2_sb_info(m->mnt_sb)->used_size < TEXT_BYTES / 2);
        unmount(m);
        // A fresh mount: no cached page, no inode in memory.
        m = ok ? vfs_kern_mount(&jffs2_fs_type, 0, SOURCE, nullptr) : ERR_PTR<mount_public>(-EIO);
        if (ok && KTEST_EXPECT(!IS_ERR(m))) {
            f = open_in(m, "text", false, O_RDONLY);
            auto* nodes = static_cast<noted_nodes*>(kzalloc(sizeof(noted_nodes), GFP_KERNEL));
            if (nodes) {
                nodes->data = static_cast<u8*>(kvmalloc(NOTED_BYTES, GFP_KERNEL));
                nodes->cap = nodes->data ? NOTED_BYTES : 0;
            }
            test::nand_recorder rec;
            if (KTEST_EXPECT(!IS_ERR(f)) && KTEST_EXPECT(nodes && nodes->data) &&
                KTEST_EXPECT(jffs2_compr_register(&noting_lzma) == 0)) {
                noted = nodes;
                // The collector is held while the reads are timed: its passes wake on their own
                // delay and would move (and compress again) whatever node they pick in the middle
                // of the reads.
                jffs2_fs_info* c = jffs2_sb_info(m->mnt_sb);
                jffs2_gc_thread_stop(c);
                bool recording =
                    KTEST_EXPECT(test::nand_recorder_start(&rec, &s->chip, &s->ctrl, test::BENCH_REPLAY_STEPS));
                u64 clock = ktime_get_ns();
                clock = ktime_get_ns() - clock;
                u64 total = 0;
                s64 pos = 0;
                unsigned bad = 0;
                for (size_t done = 0; done < TEXT_BYTES; done += CHUNK) {
                    u64 t0 = ktime_get_ns();
                    ssize_t n = kernel_read(f, buf, CHUNK, &pos);
                    total += ktime_get_ns() - t0 - clock;
                    if (n != ssize_t(CHUNK) || !text_matches(buf, done, CHUNK))
                        bad++;
                }
                test::nand_recorder_stop(&rec);
                KTEST_EXPECT(jffs2_gc_thread_start(c) > 0);
                KTEST_EXPECT(jffs2_compr_unregister(&noting_lzma) == 0);
                noted = nullptr;
                KTEST_EXPECT(bad == 0);
                s64 model = recording && !bad ? test::nand_replay_cost(&rec) : -1;
                u64 decoder = !bad ? decoder_cost(*nodes, clock) : 0;
                const u64 taken = u64(model) + decoder + nodes->copy_ns;
                if (!bad && KTEST_EXPECT(model >= 0 && decoder > 0 && taken < total)) {
                    const u64 kib = TEXT_BYTES / 1024;
                    const u64 share = (total - taken) * 1000 / decoder;
                    printk(KERN_INFO "bench: cold read of a 1 MiB lzma-compressed JFFS2 file on the NAND model "
                                     "per KiB: %llu instructions (" NAND_MODEL_SHARE_TEXT ", %llu more, replayed "
                                     "alone, and the LZMA decoder's own decoding of the same nodes, %llu more, "
                                     "timed apart, both taken off)\n",
                           (unsigned long long)((total - taken) / kib), (unsigned long long)(u64(model) / kib),
                           (unsigned long long)(decoder / kib));
                    printk(KERN_INFO "bench: the kernel's share of the lzma JFFS2 read over the LZMA decoder's own "
                                     "cost: %llu.%llu%% (target 20%%: %s)\n",
                           (unsigned long long)(share / 10), (unsigned long long)(share % 10),
                           share <= 200 ? "met" : "MISSED");
                }
            }
            test::nand_recorder_release(&rec);
            if (!IS_ERR(f))
                (void)filp_close(f, nullptr);
            if (nodes)
                kvfree(nodes->data);
            kfree(nodes);
            unmount(m);
        }
    }
    KTEST_EXPECT(erase_all(mtd));
    kfree(buf);
    bench_nand_free(s);
}

}  // namespace

extern const test_case jffs2_bench_cases[] = {
    {"jffs2 full mount cost", jffs2_full_mount_cost},
    {"jffs2 lzma cold read cost", jffs2_lzma_cold_read_cost},
};
extern const unsigned jffs2_bench_case_count = ARRAY_SIZE(jffs2_bench_cases);

}  // namespace varnu::ktest
