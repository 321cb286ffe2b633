// The extent service and the get_block direct-I/O engine on the e500 (big-endian, 32-bit),
// over "extentfs" on a test RAM disk: buffered writes reach the device at writeback and read
// back, a write fault dirties its page, direct I/O moves data both ways, extent reports and
// seeks see the extent list, the engine zeroes the rest of a new block around a sub-block
// write, and swap-file activation collects the extents' pages. (Inline data outside its page is refused with a warning: a host case, since the
// emulator tests fail on any warning.)
#include "../ktest.h"
#include "../block/test_ramdisk.h"
#include "extentfs.h"

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/fs.h>
#include <varnu/bio.h>
#include <varnu/blkdev.h>
#include <varnu/bug.h>
#include <varnu/direct-io.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fiemap.h>
#include <varnu/file.h>
#include <varnu/filemap.h>
#include <varnu/inode.h>
#include <varnu/iomap.h>
#include <varnu/iov_iter.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_types.h>
#include <varnu/mount.h>
#include <varnu/pagemap.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/swap.h>
#include <varnu/uaccess.h>

namespace varnu::ktest {

namespace {

using namespace extentfs;

constexpr unsigned PG = 4096;
constexpr unsigned DISK_ORDER = 6;  // 256 KiB
// 4096 << 6 is 262144 bytes. Each mount gives the upper half, from 131072, to the allocator; the
// extents that cases place by hand stay below it.
constexpr u64 DISK_BYTES = u64(PG) << DISK_ORDER;

// The disk, made once and kept (its block device stays registered).
struct disk_state {
    test_ramdisk::ramdisk* rd;
    block_device* bdev;
    char* mem;
};

// Sets the disk up on the first call and returns the same one afterwards. `tried` makes a failure
// final: later calls get null rather than registering the names again.
disk_state* the_disk()
{
    static disk_state state;
    static bool tried;
    if (!tried) {
        tried = true;
        page* mem = alloc_pages(GFP_KERNEL, DISK_ORDER);
        if (!mem)
            return nullptr;
        state.mem = static_cast<char*>(page_address(mem));
        state.rd = test_ramdisk::ramdisk_create(state.mem, DISK_BYTES, {}, "kxrd0");
        if (IS_ERR(state.rd)) {
            state.rd = nullptr;
            return nullptr;
        }
        state.bdev = open_test_disk(state.rd, "kxtd");
        if (IS_ERR(state.bdev))
            state.bdev = nullptr;
    }
    // Also covers the calls after a failed setup, where one of the two pointers is still null.
    return state.rd && state.bdev ? &state : nullptr;
}

// A mounted instance over the emptied disk, with the files and open files of one case.
struct env {
    disk_state* d = the_disk();
    mount_public* mnt = nullptr;
    superblock* sb = nullptr;
    inode* inodes[4] = {};
    filp* files[4] = {};
    unsigned n = 0;
    bool ok = false;

    env()
    {
        if (!KTEST_EXPECT(d != nullptr))
            return;
        // The disk outlives the case, so the bytes of the case before are wiped; cases compare
        // device memory directly.
        memset(d->mem, 0, DISK_BYTES);
        d->rd->nr_faults = 0;
        mnt = mount(d->bdev, DISK_BYTES / 2, DISK_BYTES);
        if (!KTEST_EXPECT(!IS_ERR(mnt))) {
            mnt = nullptr;
            return;
        }
        sb = mnt->mnt_root->d_sb;
        // Set only when all of the setup worked. Cases return early without it, and the destructor
        // copes with a partly built env.
        ok = true;
    }
    ~env()
    {
        for (unsigned i = 0; i < n; i++) {
            if (files[i])
                fput(files[i]);
        }
        // fput may defer the final release. Running it here makes the files drop their inode
        // references before the iput calls and the unmount below.
        flush_delayed_fput();
        for (unsigned i = 0; i < n; i++)
            iput(inodes[i]);
        // Last, once the files and inodes are gone, as they belong to this superblock.
        if (mnt)
            unmount(mnt);
    }
    // Makes a file with the given extents and opens it. The env owns both the inode and the open
    // file, so cases release neither; at most four fit.
    filp* file(unsigned blkbits, s64 size, const extent* exts, unsigned nr, inode** out = nullptr)
    {
        inode* ino = new_file(sb, blkbits, size);
        if (!ino || n == 4)
            return nullptr;
        for (unsigned i = 0; i < nr; i++)
            add_extent(ino, exts[i]);
        // Recorded before the open, so the destructor drops the inode even when the open fails and
        // the file slot is null.
        inodes[n] = ino;
        filp* f = open(mnt, ino, O_RDWR);
        files[n++] = IS_ERR(f) ? nullptr : f;
        if (out)
            *out = ino;
        return files[n - 1];
    }
};

// A kernel-buffer iterator call.
ssize_t buffered_write(filp* f, s64 pos, const char* data, size_t len)
{
    // The const_cast is needed as kernel_vec serves both directions; with ITER_DIR_OUT the buffer
    // is only read from.
    kernel_vec v = {const_cast<char*>(data), len};
    iov_iter it;
    iov_iter_kvec(&it, ITER_DIR_OUT, &v, 1, len);
    kiocb iocb = {};
    iocb.ki_filp = f;
    iocb.ki_pos = pos;
    return iomap_file_buffered_write(&iocb, &it, &extent_ops);
}

// Direct I/O through one page (page-aligned for the device).
struct page_io {
    // The iterator points at this object's own `vec`, so a page_io must stay where it was built
    // until the I/O is done.
    page* p = alloc_page(GFP_KERNEL);
    bvec vec = {};
    iov_iter it;
    kiocb iocb = {};
    page_io(filp* f, s64 pos, unsigned len, unsigned dir, char fill)
    {
        if (!p)
            return;
        // For a write this is the data; for a read it is a filler that shows whether the device's
        // bytes really arrived.
        memset(page_address(p), fill, PG);
        vec = {p, len, 0};
        iov_iter_bvec(&it, dir, &vec, 1, len);
        iocb.ki_filp = f;
        iocb.ki_pos = pos;
    }
    ~page_io()
    {
        if (p)
            __free_page(p);
    }
    char* data() { return static_cast<char*>(page_address(p)); }
};

bool all(const char* at, char c, unsigned len)
{
    for (unsigned i = 0; i < len; i++)
        if (at[i] != c)
            return false;
    return true;
}

void buffered_write_reaches_the_device_and_reads_back()
{
    env e;
    if (!e.ok)
        return;
    // Gives the device known old contents, so the check after writeback can tell kept bytes from
    // lost ones.
    memset(e.d->mem, 'o', PG);
    const extent ext[] = {{0, PG, IOMAP_KIND_MAPPED, 0, 0}};
    inode* ino;
    // Blocks of 1 KiB in a 4 KiB page: the 7 bytes at 1424 fall inside block 1, [1024, 2048), so
    // the rest of that block has to be read in before it can be written back.
    filp* f = e.file(10, PG, ext, 1, &ino);
    if (!KTEST_EXPECT(f))
        return;
    KTEST_EXPECT(buffered_write(f, 1424, "written", 7) == 7);
    KTEST_EXPECT(filemap_write_and_wait(ino->i_mapping) == 0);
    KTEST_EXPECT(memcmp(e.d->mem + 1424, "written", 7) == 0);
    // The bytes on both sides are still the old ones: 1424 before the text and 2665 from 1431 on.
    KTEST_EXPECT(all(e.d->mem, 'o', 1424) && all(e.d->mem + 1431, 'o', PG - 1431));
    // Dropped from the cache, the page reads back from the device.
    truncate_inode_pages(ino->i_mapping, 0);
    // With no filler given, the page is read through the mapping's own readpage. The reference it
    // returns is dropped by put_page.
    page* p = read_cache_page(ino->i_mapping, 0, nullptr, nullptr);
    if (KTEST_EXPECT(!IS_ERR(p))) {
        KTEST_EXPECT(memcmp(static_cast<char*>(page_address(p)) + 1424, "written", 7) == 0);
        put_page(p);
    }
}

void write_fault_dirties_the_page()
{
    env e;
    if (!e.ok)
        return;
    const extent ext[] = {{0, 3 * PG, IOMAP_KIND_MAPPED, 0, 0}};
    inode* ino;
    // 10000 bytes end inside page 2, which starts at 8192 and holds 1808 bytes of the file, so the
    // fault hits the partial last page.
    filp* f = e.file(12, 10000, ext, 1, &ino);
    if (!KTEST_EXPECT(f))
        return;
    page* p = read_cache_page(ino->i_mapping, 2, nullptr, nullptr);
    if (!KTEST_EXPECT(!IS_ERR(p)))
        return;
    vm_area_struct vma = {};
    vma.vm_file = f;
    vm_fault vmf = {};
    vmf.vma = &vma;
    vmf.page = p;
    // VM_FAULT_LOCKED means the page comes back locked. The case stores its bytes under that lock
    // and must unlock it before writeback, which takes the lock itself.
    KTEST_EXPECT(iomap_page_mkwrite(&vmf, &extent_ops) == VM_FAULT_LOCKED);
    KTEST_EXPECT(PageDirty(p));
    memcpy(page_address(p), "mmap", 4);
    unlock_page(p);
    put_page(p);
    KTEST_EXPECT(filemap_write_and_wait(ino->i_mapping) == 0);
    // The extent starts at device byte 0, so file and device offsets are the same here.
    KTEST_EXPECT(memcmp(e.d->mem + 2 * PG, "mmap", 4) == 0);
}

void direct_io_moves_data_both_ways()
{
    env e;
    if (!e.ok)
        return;
    // File byte 0 lies at device byte 4096. The shift would expose a path that took file offsets
    // for device offsets.
    const extent ext[] = {{0, 2 * PG, IOMAP_KIND_MAPPED, 0, PG}};
    filp* f = e.file(12, 6000, ext, 1);
    if (!KTEST_EXPECT(f))
        return;
    page_io w(f, 0, PG, ITER_DIR_OUT, 'w');
    KTEST_EXPECT(iomap_dio_rw(&w.iocb, &w.it, &extent_ops, nullptr) == PG);
    KTEST_EXPECT(all(e.d->mem + PG, 'w', PG));
    page_io r(f, PG, PG, ITER_DIR_IN, 'u');
    // Put on the device behind the file system's back. File offset 4096 is device byte 8192, and
    // the 'u' filler in the page must be replaced by these bytes.
    memset(e.d->mem + 2 * PG, 'r', PG);
    // A full page is asked for at 4096, but the file ends at 6000, so 1904 bytes come back.
    KTEST_EXPECT(iomap_dio_rw(&r.iocb, &r.it, &extent_ops, nullptr) == 6000 - PG);
    KTEST_EXPECT(all(r.data(), 'r', 6000 - PG));
}

void extent_reports_and_seeks_follow_the_extents()
{
    env e;
    if (!e.ok)
        return;
    // Pages 0, 2 and 4 have extents; pages 1, 3 and 5 are holes. The device addresses are far
    // apart, so no two extents can be taken for one.
    const extent ext[] = {{0, PG, IOMAP_KIND_MAPPED, 0, 8 * PG},
                          {2 * PG, PG, IOMAP_KIND_UNWRITTEN, 0, 16 * PG},
                          {4 * PG, PG, IOMAP_KIND_MAPPED, 0, 24 * PG}};
    inode* ino;
    if (!KTEST_EXPECT(e.file(12, 6 * PG, ext, 3, &ino)))
        return;
    fiemap_extent out[4] = {};
    fiemap_extent_info fi = {};
    fi.fi_extents_max = 4;
    fi.fi_extents_start = reinterpret_cast<fiemap_extent __user*>(out);
    // The reply is a kernel buffer: user copies may reach it meanwhile.
    const unsigned long limit = get_addr_limit();
    // Lets the copy to user space accept the address of `out`. The old limit is put back right
    // after the call, before any check.
    set_addr_limit(KERNEL_ADDR_LIMIT);
    KTEST_EXPECT(iomap_fiemap(ino, &fi, 0, 6 * PG, &extent_ops) == 0);
    set_addr_limit(limit);
    // Holes are not reported, so three extents make three records, and only the final one carries
    // the last flag.
    KTEST_EXPECT(fi.fi_extents_mapped == 3);
    KTEST_EXPECT(out[1].flags == FIEMAP_EXTENT_UNWRITTEN && out[2].flags == FIEMAP_EXTENT_LAST);
    KTEST_EXPECT(out[2].physical == 24u * PG);
    KTEST_EXPECT(iomap_seek_hole(ino, 0, &extent_ops) == PG);
    // From 4096 the search passes the hole and also the unwritten extent, which has no cached
    // pages and so counts as a hole, and stops at 16384.
    KTEST_EXPECT(iomap_seek_data(ino, PG, &extent_ops) == 4 * PG);
    // Only a hole lies between 20480 and the end of the file at 24576, so there is no data to
    // find.
    KTEST_EXPECT(iomap_seek_data(ino, 5 * PG, &extent_ops) == -ENXIO);
    // File block 4 is byte 16384, which the third extent places at device byte 98304, block 24.
    KTEST_EXPECT(iomap_bmap(ino->i_mapping, 4, &extent_ops) == 24 + 0);
}

void engine_zeroes_around_a_sub_block_write()
{
    env e;
    if (!e.ok)
        return;
    inode* ino;
    // No extents, so the write meets a hole and get_block allocates the first block of the upper
    // half, at device byte 131072.
    filp* f = e.file(12, 2 * PG, nullptr, 0, &ino);
    if (!KTEST_EXPECT(f))
        return;
    // Stale bytes where the new block will land. Without them the zero checks would pass on the
    // wiped disk even if the engine zeroed nothing.
    memset(e.d->mem + DISK_BYTES / 2, 's', PG);
    page_io w(f, 512, 512, ITER_DIR_OUT, 'd');
    // 512 bytes at 512 in a 4096-byte block. get_block reports the block as new, so the engine
    // itself zeroes [0, 512) and [1024, 4096).
    KTEST_EXPECT(__blockdev_direct_IO(&w.iocb, ino, e.d->bdev, &w.it, get_block, nullptr, nullptr, 0) == 512);
    const char* at = e.d->mem + DISK_BYTES / 2;
    KTEST_EXPECT(all(at, 0, 512) && all(at + 512, 'd', 512) && all(at + 1024, 0, PG - 1024));
}

void swap_file_activation_collects_whole_pages()
{
    env e;
    if (!e.ok)
        return;
    // The first extent ends at device page 10, where the second begins. The unwritten one counts
    // too, since swap needs only the blocks and not their contents.
    const extent ext[] = {{0, 2 * PG, IOMAP_KIND_MAPPED, 0, 8 * PG}, {2 * PG, 2 * PG, IOMAP_KIND_UNWRITTEN, 0, 10 * PG}};
    filp* f = e.file(12, 4 * PG, ext, 2);
    if (!KTEST_EXPECT(f))
        return;
    auto* sis = static_cast<swap_info*>(kzalloc(sizeof(swap_info), GFP_KERNEL));
    if (!KTEST_EXPECT(sis))
        return;
    sis->bdev = e.d->bdev;
    // An upper limit on the pages to take; activation replaces it with the number found.
    sis->max = 100;
    s64 span = 0;
    // The two extents follow each other on the device: one area extent.
    KTEST_EXPECT(iomap_swapfile_activate(sis, f, &span, &extent_ops) == 1);
    // Four pages are found, and the first is kept for the swap header, which leaves 3 usable with
    // 3 as the highest slot. The span also leaves the header out: device pages 9 to 11.
    KTEST_EXPECT(sis->max == 4 && sis->pages == 3 && sis->highest_bit == 3 && span == 3);
    // Frees the extent records that activation hung on sis, which kfree alone would leave behind.
    destroy_swap_extents(sis);
    kfree(sis);
}

}  // namespace

// `extern` is needed because a const object at namespace scope is otherwise local to its file.
extern const test_case extentfs_cases[] = {
    {"extentfs: a buffered write reaches the device at writeback and reads back", buffered_write_reaches_the_device_and_reads_back},
    {"extentfs: a write fault dirties its page and writeback stores it", write_fault_dirties_the_page},
    {"extentfs: direct I/O writes and reads, cut at the end of the file", direct_io_moves_data_both_ways},
    {"extentfs: extent reports and seeks follow the extent list", extent_reports_and_seeks_follow_the_extents},
    {"extentfs: the get_block engine zeroes around a sub-block write", engine_zeroes_around_a_sub_block_write},
    {"extentfs: swap-file activation collects the whole pages of the extents", swap_file_activation_collects_whole_pages},
};
// Worked out from the array, so a new case needs only its entry above.
extern const unsigned extentfs_case_count = sizeof(extentfs_cases) / sizeof(extentfs_cases[0]);

}  // namespace varnu::ktest
