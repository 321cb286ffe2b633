// The squashfs and overlay figures of `make bench` (test image, "ktest.bench", booted with the
// benchmark's flash image, tests/system/flash_image.py --bench): the "rootfs" partition holds
// an xz squashfs with 128 KiB blocks whose /bench/data is 4 MiB of generated text and whose
// /bench/small is 4 KiB of it.
//   - A cold sequential read of /bench/data in 64 KiB reads through mtdblock, decompression
//     included, per KiB, less the decoder library's own cost on the same data (each block the
//     read decompressed, decoded again by liblzma alone in one call), and the kernel's share
//     of the read over that cost, in per cent.
//   - open, stat and a cached 4 KiB read of /bench/small on the squashfs directly and through
//     an overlay whose only lower layer is that squashfs (tmpfs upper), per round.
// Under the emulator's `-icount shift=0` a nanosecond of the clock is one guest instruction.
#include "../kfile.h"
#include "bench_text.h"

#include "../../../fs/squashfs/squashfs.h"

#include <stdint.h>
#define LZMA_MANUAL_HEADERS 1
#include <lzma.h>

#include <varnu/buffer_head.h>
#include <varnu/devnum.h>
#include <varnu/file.h>
#include <varnu/mnt_namespace.h>
#include <uapi/varnu/mount.h>
#include <varnu/mount.h>
#include <varnu/mtd/mtd.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/stat.h>
#include <varnu/timekeeping.h>

namespace varnu::ktest {

namespace {

constexpr size_t DATA_BYTES = 4u << 20;
constexpr size_t CHUNK = 64u << 10;
constexpr unsigned ROUNDS = 64;

// The squashfs of "rootfs" mounted on /sqbench through a block node of its own, and an overlay
// of it on /ovbench with a tmpfs upper layer on /ovbench-rw; all gone at the end of the case.
struct bench_mounts {
    files_scope files;
    path sq = {};
    path rw = {};
    path ov = {};
    bool node = false;
    bool ok = false;

    bool mount_on(const char* dir, const char* source, const char* type, unsigned long flags, const char* data,
                  path* out)
    {
        if (make_dir(dir) != 0 || kern_path(dir, WALK_DIRECTORY, out) != 0)
            return false;
        char* page = nullptr;
        if (data) {
            page = static_cast<char*>(kzalloc(4096, GFP_KERNEL));
            if (!page)
                return false;
            (void)strscpy(page, data, 4096);
        }
        long err = mount_from_user_strings(source, out, type, flags, page);
        kfree(page);
        path_put(out);
        *out = {};
        if (err) {
            printk(KERN_ERR "squashfs bench: mount of %s on %s: error %ld\n", type, dir, err);
            return false;
        }
        return kern_path(dir, WALK_DIRECTORY, out) == 0;
    }

    explicit bench_mounts(unsigned mtd_index)
    {
        if (!files.ok)
            return;
        path parent;
        dentry* d = kern_path_create(AT_FDCWD, "/sqbench-dev", &parent, 0);
        if (IS_ERR(d))
            return;
        node = vfs_mknod(parent.dentry->d_inode, d, S_IFBLK | 0600, MKDEV(MTD_BLOCK_MAJOR, mtd_index)) == 0;
        done_path_create(&parent, d);
        ok = node && mount_on("/sqbench", "/sqbench-dev", "squashfs", MREQ_RDONLY, nullptr, &sq) &&
             mount_on("/ovbench-rw", "tmpfs", "tmpfs", 0, nullptr, &rw) && make_dir("/ovbench-rw/u") == 0 &&
             make_dir("/ovbench-rw/w") == 0 &&
             mount_on("/ovbench", "overlay", "overlay", 0,
                      "lowerdir=/sqbench,upperdir=/ovbench-rw/u,workdir=/ovbench-rw/w", &ov);
    }

    static void unmount(path* p, const char* dir)
    {
        if (p->dentry)
            KTEST_EXPECT(mount_umount_path(p, 0) == 0);
        (void)remove_top_dir(dir);
    }

    ~bench_mounts()
    {
        if (files.ok) {
            exit_task_files(current);
            current->files = files.saved;
            files.ok = false;
        }
        flush_delayed_fput();
        unmount(&ov, "ovbench");
        unmount(&rw, "ovbench-rw");
        unmount(&sq, "sqbench");
        if (node)
            KTEST_EXPECT(remove_top("sqbench-dev", false) == 0);
    }
};

// The time of one clock reading pair, taken off each measured interval.
u64 clock_cost()
{
    u64 t0 = ktime_get_ns();
    return ktime_get_ns() - t0;
}

// Where each compressed block that the decompressor was given lies on the device: its first
// device block, the offset in it and the length, noted on the way to the real decompressor.
struct block_note {
    u64 blocknr;
    int offset;
    int length;
};

constexpr unsigned MAX_NOTES = 256;

struct block_notes {
    block_note note[MAX_NOTES];
    unsigned count;
    bool overflow;
};

block_notes* noting;

int noting_decompress(squashfs_sb_info* msblk, void* stream, buffer_head** bh, int b, int offset, int length,
                      squashfs_output* output)
{
    if (noting->count < MAX_NOTES)
        noting->note[noting->count++] = {bh[0]->b_blocknr, offset, length};
    else
        noting->overflow = true;
    return squashfs_xz_comp_ops.decompress(msblk, stream, bh, b, offset, length, output);
}

// liblzma's allocations for the timed decoding come from the kernel's heap, as the
// decompressor's do.
void* lib_alloc(void*, size_t nmemb, size_t size) { return kvmalloc(nmemb * size, GFP_KERNEL); }
void lib_free(void*, void* p) { kvfree(p); }
constexpr lzma_allocator lib_allocator = {lib_alloc, lib_free, nullptr};

// The instructions liblzma alone takes for the noted blocks, each read off the device into
// one buffer and decoded in one call by a stream decoder set up again for it (as the
// decompressor sets up its own for every block), the decoded bytes checked; 0 on a failure.
u64 library_cost(superblock* sb, const block_notes& notes, u64 clock)
{
    const int bsize = squashfs_sb(sb)->dev_block_size;
    const size_t block_bytes = size_t(squashfs_sb(sb)->data_block_bytes);
    u8* in = static_cast<u8*>(kvmalloc(block_bytes + size_t(2 * bsize), GFP_KERNEL));
    u8* out = static_cast<u8*>(kvmalloc(block_bytes, GFP_KERNEL));
    lzma_stream strm = LZMA_STREAM_INIT;
    strm.allocator = &lib_allocator;
    u64 total = 0;
    size_t produced = 0;
    bool ok = in && out && !notes.overflow && notes.count > 0;
    for (unsigned i = 0; ok && i < notes.count; i++) {
        const block_note& n = notes.note[i];
        int copied = 0;
        for (u64 nr = n.blocknr; ok && copied < n.length; nr++) {
            buffer_head* bh = sb_bread(sb, nr);
            ok = bh != nullptr;
            if (!ok)
                break;
            int from = nr == n.blocknr ? n.offset : 0;
            int len = min(bsize - from, n.length - copied);
            memcpy(in + copied, bh->b_addr + from, size_t(len));
            copied += len;
            brelse(bh);
        }
        if (!ok)
            break;
        u64 t0 = ktime_get_ns();
        ok = lzma_stream_decoder(&strm, UINT64_MAX, 0) == LZMA_OK;
        strm.next_in = in;
        strm.avail_in = size_t(n.length);
        strm.next_out = out;
        strm.avail_out = block_bytes;
        ok = ok && lzma_code(&strm, LZMA_RUN) == LZMA_STREAM_END;
        total += ktime_get_ns() - t0 - clock;
        size_t got = block_bytes - strm.avail_out;
        ok = ok && text_matches(reinterpret_cast<char*>(out), produced, got);
        produced += got;
    }
    lzma_end(&strm);
    kvfree(in);
    kvfree(out);
    return KTEST_EXPECT(ok && produced == DATA_BYTES) ? total : 0;
}

void cold_read_cost()
{
    char* buf = static_cast<char*>(kmalloc(CHUNK, GFP_KERNEL));
    auto* notes = static_cast<block_notes*>(kzalloc(sizeof(block_notes), GFP_KERNEL));
    filp* f = filp_open("/sqbench/bench/data", O_RDONLY, 0);
    if (!KTEST_EXPECT(buf && notes && !IS_ERR(f))) {
        if (!IS_ERR(f))
            filp_close(f, nullptr);
        kfree(notes);
        kfree(buf);
        return;
    }
    // The blocks' places are noted on the way to the decompressor of the file's superblock.
    superblock* sb = f->f_inode->i_sb;
    squashfs_sb_info* msblk = squashfs_sb(sb);
    const squashfs_compressor_ops* real = msblk->compressor;
    squashfs_compressor_ops noting_ops = *real;
    noting_ops.decompress = noting_decompress;
    bool xz = KTEST_EXPECT(real == &squashfs_xz_comp_ops);
    noting = notes;
    if (xz)
        msblk->compressor = &noting_ops;
    u64 clock = clock_cost();
    u64 total = 0;
    s64 pos = 0;
    unsigned bad = 0;
    for (size_t done = 0; done < DATA_BYTES; done += CHUNK) {
        u64 t0 = ktime_get_ns();
        ssize_t n = kernel_read(f, buf, CHUNK, &pos);
        total += ktime_get_ns() - t0 - clock;
        if (n != ssize_t(CHUNK) || !text_matches(buf, done, CHUNK))
            bad++;
    }
    msblk->compressor = real;
    noting = nullptr;
    KTEST_EXPECT(bad == 0);
    u64 library = xz && !bad ? library_cost(sb, *notes, clock) : 0;
    filp_close(f, nullptr);
    flush_delayed_fput();
    kfree(notes);
    kfree(buf);
    if (bad)
        return;
    if (!KTEST_EXPECT(library && library < total))
        return;
    const u64 kib = DATA_BYTES / 1024;
    u64 share = (total - library) * 1000 / library;
    printk(KERN_INFO "bench: cold sequential read of a 4 MiB file from an xz squashfs on mtdblock per KiB: "
                     "%llu instructions (liblzma's own decoding of the same blocks, %llu more, timed apart and "
                     "taken off)\n",
           static_cast<unsigned long long>((total - library) / kib), static_cast<unsigned long long>(library / kib));
    printk(KERN_INFO "bench: the kernel's share of the xz squashfs read over liblzma's own cost: %llu.%llu%% "
                     "(target 20%%: %s)\n",
           static_cast<unsigned long long>(share / 10), static_cast<unsigned long long>(share % 10),
           share <= 200 ? "met" : "MISSED");
}

// open + stat + a 4 KiB read from the start + close of `name`, per round, after a warm-up
// round that fills the caches; 0 when a round failed.
u64 lookup_read_cost(const char* name, char* buf)
{
    u64 clock = clock_cost();
    u64 total = 0;
    for (unsigned round = 0; round <= ROUNDS; round++) {
        u64 t0 = ktime_get_ns();
        filp* f = filp_open(name, O_RDONLY, 0);
        if (IS_ERR(f))
            return 0;
        kstat st;
        s64 pos = 0;
        bool good = vfs_getattr(&f->f_path, &st, STATX_BASIC_STATS, 0) == 0 && st.size == 4096 &&
                    kernel_read(f, buf, 4096, &pos) == 4096;
        filp_close(f, nullptr);
        flush_delayed_fput();
        u64 spent = ktime_get_ns() - t0 - clock;
        if (!good || !text_matches(buf, 0, 4096))
            return 0;
        if (round)
            total += spent;
    }
    return total / ROUNDS;
}

void squashfs_and_overlay_costs()
{
    mtd_device* rootfs = get_mtd_device_nm("rootfs");
    if (IS_ERR(rootfs)) {
        printk(KERN_ERR "squashfs bench: no \"rootfs\" flash partition (boot with the benchmark's flash image)\n");
        KTEST_EXPECT(false);
        return;
    }
    unsigned index = unsigned(rootfs->index);
    put_mtd_device(rootfs);
    bench_mounts m(index);
    if (!KTEST_EXPECT(m.ok))
        return;
    cold_read_cost();
    char* buf = static_cast<char*>(kmalloc(4096, GFP_KERNEL));
    if (!KTEST_EXPECT(buf))
        return;
    u64 direct = lookup_read_cost("/sqbench/bench/small", buf);
    u64 stacked = lookup_read_cost("/ovbench/bench/small", buf);
    kfree(buf);
    KTEST_EXPECT(direct && stacked);
    if (direct && stacked) {
        printk(KERN_INFO "bench: open, stat and a cached 4 KiB read on the squashfs: %llu instructions\n",
               static_cast<unsigned long long>(direct));
        printk(KERN_INFO "bench: open, stat and a cached 4 KiB read through the overlay: %llu instructions\n",
               static_cast<unsigned long long>(stacked));
    }
}

}  // namespace

extern const test_case squashfs_bench_cases[] = {
    {"squashfs and overlay costs", squashfs_and_overlay_costs},
};
extern const unsigned squashfs_bench_case_count = ARRAY_SIZE(squashfs_bench_cases);

}  // namespace varnu::ktest
