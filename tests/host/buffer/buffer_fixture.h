// Buffer heads over the test RAM disk: a block device record whose cache inode is set up here
// (its page cache holds the device's blocks), and "fakefs", a file system of one file whose
// get_block maps file blocks to chosen device blocks, with holes, allocation of free device
// blocks on create, and a block whose mapping fails. Every case gets a fresh disk, device
// record and file; whatever a case left cached goes at its end.
#pragma once

#include <gtest/gtest.h>

#include <host_console.h>
#include <host_hooks.h>

#include <string.h>

#include <vector>

#include <varnu/backing-dev.h>
#include <varnu/memblock.h>
#include <varnu/buffer_head.h>
#include <varnu/errno.h>
#include <varnu/errseq.h>
#include <varnu/filemap.h>
#include <varnu/inode.h>
#include <varnu/mm_inline.h>
#include <varnu/mmap_create.h>
#include <varnu/mpage.h>
#include <varnu/pagemap.h>
#include <varnu/radix-tree.h>
#include <varnu/super.h>
#include <varnu/swap.h>
#include <varnu/wait_bit.h>
#include <varnu/writeback.h>

#include "../../../mm/backing_dev.h"
#include "../block/block_fixture.h"

namespace buftest {

using namespace varnu;
using namespace varnu::test_ramdisk;

constexpr s64 HOLE = -1;
constexpr s64 FAIL = -2;  // get_block answers -EIO

struct fake_fs {
    block_device* bdev = nullptr;
    std::vector<s64> map;      // file block -> device block, HOLE or FAIL
    u64 next_free = 0;         // device block handed out for an allocation
    unsigned calls = 0;        // get_block calls
    unsigned boundary_at = ~0u;  // file block whose mapping carries `boundary`
};

inline fake_fs* fs_now;

// Maps as many contiguous blocks from `block` on as asked (b_size) and the table allows.
inline int fake_get_block(inode* ino, u64 block, buffer_head* bh, int create)
{
    fake_fs* fs = fs_now;
    fs->calls++;
    unsigned bits = ino->i_blkbits;
    if (block >= fs->map.size())
        fs->map.resize(block + 1, HOLE);
    if (fs->map[block] == FAIL)
        return -EIO;
    if (fs->map[block] == HOLE) {
        if (!create)
            return 0;
        fs->map[block] = s64(fs->next_free++);
        set_buffer_new(bh);
    }
    u64 want = bh->b_size >> bits;
    if (!want)
        want = 1;
    u64 n = 1;
    while (n < want && block + n < fs->map.size() && fs->map[block + n] == fs->map[block] + s64(n))
        n++;
    map_bh(bh, fs->bdev, u64(fs->map[block]));
    bh->b_size = size_t(n << bits);
    if (block == fs->boundary_at)
        set_buffer_boundary(bh);
    return 0;
}

inline int fake_writepage(page* p, writeback_control* wbc) { return block_write_full_page(p, fake_get_block, wbc); }
inline int fake_readpage(filp*, page* p) { return block_read_full_page(p, fake_get_block); }
inline int fake_writepages(address_space* m, writeback_control* wbc) { return mpage_writepages(m, wbc, fake_get_block); }
inline int fake_write_begin(filp*, address_space* m, s64 pos, unsigned len, unsigned flags, page** pagep, void**)
{
    return block_write_begin(m, pos, len, flags, pagep, fake_get_block);
}

inline const address_space_operations fake_aops = {
    .writepage = fake_writepage,
    .readpage = fake_readpage,
    .set_page_dirty = __set_page_dirty_buffers,
    .write_begin = fake_write_begin,
    .write_end = generic_write_end,
    .invalidatepage = block_invalidatepage,
};
// The same with multi-page writeback.
inline const address_space_operations fake_mpage_aops = {
    .writepage = fake_writepage,
    .readpage = fake_readpage,
    .writepages = fake_writepages,
    .set_page_dirty = __set_page_dirty_buffers,
    .write_begin = fake_write_begin,
    .write_end = generic_write_end,
    .invalidatepage = block_invalidatepage,
};

// The device's own page cache: block n of the device is block n of the cache inode.
inline int bdev_get_block(inode* ino, u64 block, buffer_head* bh, int)
{
    map_bh(bh, fs_now->bdev, block);
    return 0;
}
inline int bdev_writepage(page* p, writeback_control* wbc) { return block_write_full_page(p, bdev_get_block, wbc); }
inline const address_space_operations bdev_test_aops = {
    .writepage = bdev_writepage,
    .set_page_dirty = __set_page_dirty_buffers,
    .invalidatepage = block_invalidatepage,
};

inline const super_operations fake_sops = {};

// The backing device of fakefs, one per binary, as a mounted file system's outlives its files.
inline backing_dev_info* fake_bdi;

inline void buffer_host_setup()
{
    static const bool ready = [] {
        varnu::blktest::block_host_setup();
        // The backing devices' class, their workqueue and the no-op device, as the
        // subsys level makes them after the block layer's own start-up.
        if (bdi_class_init() || default_bdi_init())
            return false;
        fake_bdi = bdi_alloc(NUMA_NO_NODE);
        if (!fake_bdi || bdi_register(fake_bdi, "fakefs"))
            return false;
        wait_bit_init();
        radix_tree_cache_init();
        pagecache_init();
        buffer_head_cache_init();
        return true;
    }();
    ASSERT_TRUE(ready);
}

inline void init_test_inode(inode* ino, unsigned blkbits, const address_space_operations* aops)
{
    inode_init_once(ino);
    ino->i_mode = S_IFREG | 0644;
    ino->i_blkbits = u8(blkbits);
    ino->i_mapping = &ino->i_data;
    ino->i_data.host = ino;
    ino->i_data.a_ops = aops;
    ino->i_data.gfp_mask = GFP_KERNEL;
}

class BufferTest : public ::testing::Test {
protected:
    std::vector<char> mem;
    ramdisk* rd = nullptr;
    inode bd_inode{};
    block_device bdev{};
    inode file{};
    superblock sb{};
    fake_fs fs;
    unsigned dev_blkbits = 10;  // the device cache's block size
    unsigned file_blkbits = 10;
    u64 disk_bytes = 1 << 20;

    void SetUp() override
    {
        buffer_host_setup();
        bug_entries_clear_once();
        buffer_host_reset();
    }

    // The disk, the device record over it and the file; `cfg` for the RAM disk.
    void make(const config& cfg = {})
    {
        mem.assign(disk_bytes, 0);
        for (size_t i = 0; i < mem.size(); i++)
            mem[i] = char(i * 7 + (i >> 10));
        rd = ramdisk_create(mem.data(), mem.size(), cfg, "bh0");
        ASSERT_FALSE(IS_ERR(rd));
        init_test_inode(&bd_inode, dev_blkbits, &bdev_test_aops);
        i_size_write(&bd_inode, s64(disk_bytes));
        bdev.bd_cache_inode = &bd_inode;
        bdev.bd_gendisk = rd->disk;
        bdev.bd_req_queue = rd->queue;
        bdev.bd_part_index = 0;
        bdev.bd_blksize = 1u << dev_blkbits;
        bdev.bd_whole = &bdev;
        init_test_inode(&file, file_blkbits, &fake_aops);
        sb.s_op = &fake_sops;
        sb.s_maxbytes = s64(MAX_LFS_FILESIZE);
        list_init(&sb.s_inodes_wb);
        list_init(&sb.s_inodes);
        sb.s_blocksize_bits = u8(file_blkbits);
        sb.s_blocksize = 1u << file_blkbits;
        sb.s_bdev = &bdev;
        sb.s_bdi = fake_bdi;
        file.i_sb = &sb;
        fs.bdev = &bdev;
        fs_now = &fs;
    }

    void TearDown() override
    {
        if (!rd)
            return;
        varnu::blktest::settle();
        invalidate_bh_lrus();
        truncate_inode_pages_final(&file.i_data);
        inode_detach_wb(&file);
        truncate_inode_pages_final(&bd_inode.i_data);
        EXPECT_EQ(file.i_data.nr_pages, 0u);
        EXPECT_EQ(bd_inode.i_data.nr_pages, 0u);
        lru_add_drain();
        xa_destroy(&file.i_data.i_pages);
        xa_destroy(&bd_inode.i_data.i_pages);
        ramdisk_destroy(rd);
        varnu::blktest::settle();
        fs_now = nullptr;
    }

    void fail_sectors(u64 first, u64 last, int count = -1)
    {
        ramdisk_add_fault(rd, {first, last, fault_kind::error, BLK_STATUS_IO, 0, count});
    }
    unsigned requests() const { return rd->log_len; }
    const log_entry& request_at(unsigned i) const { return rd->log[i]; }
    char* disk_at(u64 byte) { return mem.data() + byte; }

    // A locked page of the file at index (created), with the caller's reference.
    page* file_page(u32 index)
    {
        page* p = grab_cache_page(&file.i_data, index);
        EXPECT_NE(p, nullptr);
        return p;
    }
    static char* data(page* p) { return static_cast<char*>(page_address(p)); }
    static unsigned nr_buffers(page* p)
    {
        if (!page_has_buffers(p))
            return 0;
        unsigned n = 0;
        buffer_head* bh = page_buffers(p);
        do {
            n++;
            bh = bh->b_next_in_page;
        } while (bh != page_buffers(p));
        return n;
    }
    static buffer_head* nth_buffer(page* p, unsigned i)
    {
        buffer_head* bh = page_buffers(p);
        while (i--)
            bh = bh->b_next_in_page;
        return bh;
    }
    // Waits for every page of the file to leave writeback and reports the mapping's error.
    int file_sync() { return filemap_write_and_wait(&file.i_data); }
};

}  // namespace buftest
