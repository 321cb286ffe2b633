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

enum cache_state : int { STATE_EMPTY = 0, STATE_CLEAN = 1, STATE_DIRTY = 2 };

struct mtdblk {
    mtd_trans_dev mbd;
    int count;
    mutex cache_mutex;
    u8* cache_data;     // one erase block, allocated at the first write
    u64 cache_offset;   // a multiple of cache_size
    u32 cache_size;     // 0: the device is read and written directly
    int cache_state;

    mtdblk() = default;
    NONCOPYABLE(mtdblk);
};

mtdblk* of_dev(mtd_trans_dev* dev) { return container_of(dev, &mtdblk::mbd); }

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
int mtdblock_write_back(mtdblk* mtdblk)
{
    if (mtdblk->cache_state != STATE_DIRTY)
        return 0;
    int ret = mtdblock_erase_write(mtdblk->mbd.mtd, mtdblk->cache_offset, mtdblk->cache_size, mtdblk->cache_data);
    if (ret)
        return ret;
    mtdblk->cache_state = STATE_EMPTY;
    return 0;
}

// The erase block holding `pos`, and how much of [pos, pos + len) lies in it.
struct block_piece {
    u64 start;
    u32 offset;
    u32 size;
};

block_piece piece_of(const mtdblk* mtdblk, u64 pos, u32 len)
{
    // The cache size is the device's erase size.
    u32 offset = mtd_mod_by_eb(pos, mtdblk->mbd.mtd);
    return {pos - offset, offset, min(mtdblk->cache_size - offset, len)};
}

bool caches(const mtdblk* mtdblk, u64 start)
{
    return mtdblk->cache_state != STATE_EMPTY && mtdblk->cache_offset == start;
}

int do_cached_read(mtdblk* mtdblk, u64 pos, u32 len, u8* buf)
{
    mtd_device* mtd = mtdblk->mbd.mtd;
    // With nothing cached every piece comes from flash: one read does them all.
    if (!mtdblk->cache_size || mtdblk->cache_state == STATE_EMPTY)
        return flash_read(mtd, pos, len, buf);
    while (len) {
        block_piece p = piece_of(mtdblk, pos, len);
        if (caches(mtdblk, p.start)) {
            memcpy(buf, mtdblk->cache_data + p.offset, p.size);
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

int do_cached_write(mtdblk* mtdblk, u64 pos, u32 len, const u8* buf)
{
    mtd_device* mtd = mtdblk->mbd.mtd;
    if (!mtdblk->cache_size)
        return flash_write(mtd, pos, len, buf);
    while (len) {
        block_piece p = piece_of(mtdblk, pos, len);
        if (p.size == mtdblk->cache_size) {
            // A whole block goes straight to flash; a cached copy of it is out of date.
            int ret = mtdblock_erase_write(mtd, pos, p.size, buf);
            if (ret)
                return ret;
            if (caches(mtdblk, p.start))
                mtdblk->cache_state = STATE_EMPTY;
        } else {
            if (mtdblk->cache_state == STATE_DIRTY && mtdblk->cache_offset != p.start) {
                int ret = mtdblock_write_back(mtdblk);
                if (ret)
                    return ret;
            }
            if (!caches(mtdblk, p.start)) {
                mtdblk->cache_state = STATE_EMPTY;
                int ret = flash_read(mtd, p.start, mtdblk->cache_size, mtdblk->cache_data);
                if (ret)
                    return ret;
                mtdblk->cache_offset = p.start;
                mtdblk->cache_state = STATE_CLEAN;
            }
            memcpy(mtdblk->cache_data + p.offset, buf, p.size);
            mtdblk->cache_state = STATE_DIRTY;
        }
        buf += p.size;
        pos += p.size;
        len -= p.size;
    }
    return 0;
}

int mtdblock_readsect(mtd_trans_dev* dev, unsigned long block, char* buf)
{
    return do_cached_read(of_dev(dev), u64(block) << 9, 512, reinterpret_cast<u8*>(buf));
}

int mtdblock_writesect(mtd_trans_dev* dev, unsigned long block, char* buf)
{
    mtdblk* mtdblk = of_dev(dev);
    if (mtdblk->cache_size && !mtdblk->cache_data) {
        mtdblk->cache_data = static_cast<u8*>(vmalloc(mtdblk->mbd.mtd->erasesize));
        if (!mtdblk->cache_data)
            return -EINTR;
    }
    return do_cached_write(mtdblk, u64(block) << 9, 512, reinterpret_cast<const u8*>(buf));
}

int mtdblock_open(mtd_trans_dev* dev)
{
    mtdblk* mtdblk = of_dev(dev);
    if (mtdblk->count) {
        mtdblk->count++;
        return 0;
    }
    mtdblk->count = 1;
    __mutex_init(&mtdblk->cache_mutex, "&mtdblk->cache_mutex", nullptr);
    mtdblk->cache_state = STATE_EMPTY;
    mtd_device* mtd = dev->mtd;
    if (!(mtd->flags & MTD_NO_ERASE) && mtd->erasesize) {
        mtdblk->cache_size = mtd->erasesize;
        mtdblk->cache_data = nullptr;
    }
    return 0;
}

void mtdblock_release(mtd_trans_dev* dev)
{
    mtdblk* mtdblk = of_dev(dev);
    {
        mutex_guard m(&mtdblk->cache_mutex);
        int ret = mtdblock_write_back(mtdblk);
        // Nobody is left to tell: say so, as the block is about to be freed.
        if (ret && mtdblk->count == 1)
            pr_err("mtdblock: block at 0x%llx on \"%s\" not written back: %d\n",
                   (unsigned long long)mtdblk->cache_offset, dev->mtd->name, ret);
    }
    if (!--mtdblk->count) {
        // Only a writer leaves anything for the device to flush.
        if ((dev->file_mode & BLK_OPEN_WRITE) && dev->mtd->sync)
            mtd_sync(dev->mtd);
        vfree(mtdblk->cache_data);
        mtdblk->cache_data = nullptr;
    }
}

// A failed write back fails the flush, so that the writer learns its data is not on flash.
int mtdblock_flush(mtd_trans_dev* dev)
{
    mtdblk* mtdblk = of_dev(dev);
    int ret;
    {
        mutex_guard m(&mtdblk->cache_mutex);
        ret = mtdblock_write_back(mtdblk);
    }
    if (dev->mtd->sync)
        mtd_sync(dev->mtd);
    return ret;
}

void mtdblock_add_mtd(mtd_translation* tr, mtd_device* mtd)
{
    void* mem = kzalloc(sizeof(mtdblk), GFP_KERNEL);
    if (!mem)
        return;
    auto* dev = new (mem) mtdblk;
    dev->mbd.mtd = mtd;
    dev->mbd.devnum = mtd->index;
    dev->mbd.size = static_cast<unsigned long>(mtd->size >> 9);
    dev->mbd.translation = tr;
    if (!(mtd->flags & MTD_WRITEABLE))
        dev->mbd.readonly = 1;
    if (add_mtd_blktrans_dev(&dev->mbd))
        kfree(dev);
}

void mtdblock_remove_dev(mtd_trans_dev* dev) { (void)del_mtd_blktrans_dev(dev); }

mtd_translation mtdblock_tr = {
    .name = "mtdblock",
    .major = int(MTD_BLOCK_MAJOR),
    .minor_bits = 0,
    .sector_size = 512,
    .sector_shift = 0,
    .read_sector = mtdblock_readsect,
    .write_sector = mtdblock_writesect,
    .discard = nullptr,
    .background = nullptr,
    .get_geometry = nullptr,
    .flush = mtdblock_flush,
    .open = mtdblock_open,
    .release = mtdblock_release,
    .add_device = mtdblock_add_mtd,
    .remove_disk = mtdblock_remove_dev,
    .devices = {},
    .link = {},
    .owner = nullptr,
};

}  // namespace

int mtdblock_init() { return register_mtd_blktrans(&mtdblock_tr); }

void mtdblock_exit() { (void)deregister_mtd_blktrans(&mtdblock_tr); }

}  // namespace varnu
