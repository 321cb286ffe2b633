// mtdblock: every MTD device n as the block device "mtdblock" n (major 31, minor n) in
// 512-byte sectors, written through a one-erase-block write-back cache. A partial write of
// an erase block reads the block into the cache and changes it there; the block is erased
// and rewritten whole when another block is written, on a flush and on the last close.
//
// The sector operations run under the disk's lock (the translation layer's); flush and
// release also take cache_mutex around the cache.
#include <varnu/mtd/blktrans.h>

#include <varnu/errno.h>
#include <varnu/genhd.h>
#include <varnu/kernel.h>
#include <varnu/ktl/new.h>
#include <varnu/lock_guard.h>
#include <varnu/math64.h>
#include <varnu/mtd/mtd.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/vmalloc.h>

#include "mtdcore.h"

namespace varnu {

namespace {

enum cache_state : int { CACHE_EMPTY = 0, CACHE_CLEAN = 1, CACHE_DIRTY = 2 };

struct mtdblk {
    mtd_trans_dev trans;
    int open_count;
    mutex cache_mutex;
    u8* cache_data;     // one erase block, allocated at the first write
    u64 cache_offset;   // a multiple of cache_size
    u32 cache_size;     // 0: the device is read and written directly
    int cache_state;

    mtdblk() = default;
    NONCOPYABLE(mtdblk);
};

mtdblk* of_dev(mtd_trans_dev* dev) { return container_of(dev, &mtdblk::trans); }

// A read of flash: corrected bit flips still give valid data; a short read is an error.
int flash_read(mtd_device* mtd, u64 pos, u32 len, u8* buf)
{
    size_t retlen = 0;
    int ret = mtd_read(mtd, pos, len, &retlen, buf);
    if (ret && !mtd_is_bitflip(ret))
        return ret;
    return retlen == len ? 0 : -EIO;
}

int flash_write(mtd_device* mtd, u64 pos, u32 len, const u8* buf)
{
    size_t retlen = 0;
    int ret = mtd_write(mtd, pos, len, &retlen, buf);
    if (ret)
        return ret;
    return retlen == len ? 0 : -EIO;
}

int mtdblock_erase_write(mtd_device* mtd, u64 pos, u32 len, const u8* buf)
{
    erase_info ei = {pos, len, 0};
    int ret = mtd_erase(mtd, &ei);
    if (ret) {
        pr_warn("mtdblock: erase of region [0x%lx, 0x%x] on \"%s\" failed\n", (unsigned long)pos, len, mtd->name);
        return ret;
    }
    return flash_write(mtd, pos, len, buf);
}

// Written back, the block is dropped rather than kept clean: later reads go to flash. A
// failure keeps it dirty for the next flush or close to try again.
int mtdblock_write_back(mtdblk* mb)
{
    if (mb->cache_state != CACHE_DIRTY)
        return 0;
    int ret = mtdblock_erase_write(mb->trans.mtd, mb->cache_offset, mb->cache_size, mb->cache_data);
    if (ret)
        return ret;
    mb->cache_state = CACHE_EMPTY;
    return 0;
}

// The erase block holding `pos`, and how much of [pos, pos + len) lies in it.
struct block_piece {
    u64 start;
    u32 offset;
    u32 size;
};

block_piece piece_of(const mtdblk* mb, u64 pos, u32 len)
{
    // The cache size is the device's erase size.
    u32 offset = mtd_mod_by_eb(pos, mb->trans.mtd);
    return {pos - offset, offset, min(mb->cache_size - offset, len)};
}

bool caches(const mtdblk* mb, u64 start)
{
    return mb->cache_state != CACHE_EMPTY && mb->cache_offset == start;
}

int cached_read(mtdblk* mb, u64 pos, u32 len, u8* buf)
{
    mtd_device* mtd = mb->trans.mtd;
    // With nothing cached every piece comes from flash: one read does them all.
    if (!mb->cache_size || mb->cache_state == CACHE_EMPTY)
        return flash_read(mtd, pos, len, buf);
    while (len) {
        block_piece p = piece_of(mb, pos, len);
        if (caches(mb, p.start)) {
            memcpy(buf, mb->cache_data + p.offset, p.size);
        } else {
            int ret = flash_read(mtd, pos, p.size, buf);
            if (ret)
                return ret;
        }
        buf += p.size;
        pos += p.size;
        len -= p.size;
    }
    return 0;
}

int cached_write(mtdblk* mb, u64 pos, u32 len, const u8* buf)
{
    mtd_device* mtd = mb->trans.mtd;
    if (!mb->cache_size)
        return flash_write(mtd, pos, len, buf);
    while (len) {
        block_piece p = piece_of(mb, pos, len);
        if (p.size == mb->cache_size) {
            // A whole block goes straight to flash; a cached copy of it is out of date.
            int ret = mtdblock_erase_write(mtd, pos, p.size, buf);
            if (ret)
                return ret;
            if (caches(mb, p.start))
                mb->cache_state = CACHE_EMPTY;
        } else {
            if (mb->cache_state == CACHE_DIRTY && mb->cache_offset != p.start) {
                int ret = mtdblock_write_back(mb);
                if (ret)
                    return ret;
            }
            if (!caches(mb, p.start)) {
                mb->cache_state = CACHE_EMPTY;
                int ret = flash_read(mtd, p.start, mb->cache_size, mb->cache_data);
                if (ret)
                    return ret;
                mb->cache_offset = p.start;
                mb->cache_state = CACHE_CLEAN;
            }
            memcpy(mb->cache_data + p.offset, buf, p.size);
            mb->cache_state = CACHE_DIRTY;
        }
        buf += p.size;
        pos += p.size;
        len -= p.size;
    }
    return 0;
}

int mtdblock_read_sector(mtd_trans_dev* dev, unsigned long block, char* buf)
{
    return cached_read(of_dev(dev), u64(block) << 9, 512, reinterpret_cast<u8*>(buf));
}

int mtdblock_write_sector(mtd_trans_dev* dev, unsigned long block, char* buf)
{
    mtdblk* mb = of_dev(dev);
    if (mb->cache_size && !mb->cache_data) {
        mb->cache_data = static_cast<u8*>(vmalloc(mb->trans.mtd->erasesize));
        if (!mb->cache_data)
            return -EINTR;
    }
    return cached_write(mb, u64(block) << 9, 512, reinterpret_cast<const u8*>(buf));
}

int mtdblock_open(mtd_trans_dev* dev)
{
    mtdblk* mb = of_dev(dev);
    if (mb->open_count) {
        mb->open_count++;
        return 0;
    }
    mb->open_count = 1;
    __mutex_init(&mb->cache_mutex, "&mtdblk->cache_mutex", nullptr);
    mb->cache_state = CACHE_EMPTY;
    mtd_device* mtd = dev->mtd;
    if (!(mtd->flags & MTD_NO_ERASE) && mtd->erasesize) {
        mb->cache_size = mtd->erasesize;
        mb->cache_data = nullptr;
    }
    return 0;
}

void mtdblock_release(mtd_trans_dev* dev)
{
    mtdblk* mb = of_dev(dev);
    {
        mutex_guard m(&mb->cache_mutex);
        int ret = mtdblock_write_back(mb);
        // Nobody is left to tell: say so, as the block is about to be freed.
        if (ret && mb->open_count == 1)
            pr_err("mtdblock: block at 0x%llx on \"%s\" not written back: %d\n",
                   (unsigned long long)mb->cache_offset, dev->mtd->name, ret);
    }
    if (!--mb->open_count) {
        // Only a writer leaves anything for the device to flush.
        if ((dev->file_mode & BLK_OPEN_WRITE) && dev->mtd->sync)
            mtd_sync(dev->mtd);
        vfree(mb->cache_data);
        mb->cache_data = nullptr;
    }
}

// A failed write back fails the flush, so that the writer learns its data is not on flash.
int mtdblock_flush(mtd_trans_dev* dev)
{
    mtdblk* mb = of_dev(dev);
    int ret;
    {
        mutex_guard m(&mb->cache_mutex);
        ret = mtdblock_write_back(mb);
    }
    if (dev->mtd->sync)
        mtd_sync(dev->mtd);
    return ret;
}

void mtdblock_add_device(mtd_translation* tr, mtd_device* mtd)
{
    void* mem = kzalloc(sizeof(mtdblk), GFP_KERNEL);
    if (!mem)
        return;
    auto* dev = new (mem) mtdblk;
    dev->trans.mtd = mtd;
    dev->trans.number = mtd->index;
    dev->trans.size = static_cast<unsigned long>(mtd->size >> 9);
    dev->trans.translation = tr;
    if (!(mtd->flags & MTD_WRITEABLE))
        dev->trans.read_only = 1;
    if (add_mtd_blktrans_dev(&dev->trans))
        kfree(dev);
}

void mtdblock_remove_disk(mtd_trans_dev* dev) { (void)del_mtd_blktrans_dev(dev); }

mtd_translation mtdblock_translation = {
    .name = "mtdblock",
    .major = int(MTD_BLOCK_MAJOR),
    .minor_bits = 0,
    .sector_size = 512,
    .sector_shift = 0,
    .read_sector = mtdblock_read_sector,
    .write_sector = mtdblock_write_sector,
    .discard = nullptr,
    .background = nullptr,
    .get_geometry = nullptr,
    .flush = mtdblock_flush,
    .open = mtdblock_open,
    .release = mtdblock_release,
    .add_device = mtdblock_add_device,
    .remove_disk = mtdblock_remove_disk,
    .devices = {},
    .link = {},
    .owner = nullptr,
};

}  // namespace

int mtdblock_init() { return register_mtd_blktrans(&mtdblock_translation); }

void mtdblock_exit() { (void)deregister_mtd_blktrans(&mtdblock_translation); }

}  // namespace varnu
