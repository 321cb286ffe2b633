// Block devices as files: the record of each device number with its page cache, opening and
// closing records for the block layer and for block-device nodes, and the nodes' file
// operations.
//
// PLACEHOLDER until block devices as files are built (with buffer heads, the bdev pseudo file
// system, exclusive claims between whole disks and partitions, and direct I/O): a record's
// cache inode sits on a bare stand-in superblock and reads whole pages with one bio each (the rest of a
// page past the device's end reads as zeroes); nothing is ever written through it, so a
// node's file reads, seeks and takes the block ioctls but refuses writes. An exclusive open
// only excludes other holders of the same record. Opening a whole disk and a partition, the
// rescan of a disk marked for it and the release follow the open and close rules of the
// subsystem the record belongs to.
#include <varnu/blkdev.h>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/stat.h>
#include <varnu/address_space.h>
#include <varnu/backing-dev.h>
#include <varnu/bio.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/filemap.h>
#include <varnu/genhd.h>
#include <varnu/inode.h>
#include <varnu/ktl/new.h>
#include <varnu/list.h>
#include <varnu/mm_inline.h>
#include <varnu/mmap_create.h>
#include <varnu/mutex.h>
#include <varnu/pagemap.h>
#include <varnu/printk.h>
#include <varnu/read_write.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/super.h>

#include "blk.h"

namespace varnu {

namespace {

// A record and the inode whose page cache holds the device's blocks.
struct bdev_entry {
    block_device bdev;
    inode cache;
    int refs;     // bdev_list_lock
    bool hashed;  // found by bdget; cleared when the disk goes

    bdev_entry() = default;
    NONCOPYABLE(bdev_entry);
};

constinit list_head bdev_list = list_head_init(bdev_list);  // bdev_list_lock
DEFINE_MUTEX(bdev_list_lock);

bdev_entry* entry_of(block_device* bdev)
{
    return container_of(bdev, &bdev_entry::bdev);
}

// The superblock of every record's cache inode, made in place with the first record
// (bdev_list_lock) and never freed.
alignas(superblock) unsigned char cache_superblock_space[sizeof(superblock)];

superblock* cache_superblock()
{
    if (!blockdev_superblock) {
        auto* sb = new (cache_superblock_space) superblock();
        sb->s_maxbytes = s64(MAX_LFS_FILESIZE);
        sb->s_blocksize_bits = PAGE_SHIFT;
        sb->s_blocksize = PAGE_SIZE;
        blockdev_superblock = sb;
    }
    return blockdev_superblock;
}

// ---- the page cache of a record ----

void bdev_read_end_io(bio* b)
{
    auto* pg = static_cast<page*>(b->private_data);
    if (b->status)
        page_flag_set(pg, PG_error);
    else
        SetPageUptodate(pg);
    unlock_page(pg);
    bio_put(b);
}

int bdev_readpage(filp*, page* pg)
{
    inode* ino = page_mapping(pg)->host;
    block_device* bdev = &container_of(ino, &bdev_entry::cache)->bdev;
    s64 pos = s64(pg->index) << PAGE_SHIFT;
    s64 size = i_size_read(ino);
    u32 len = size > pos ? u32(size - pos < s64(PAGE_SIZE) ? size - pos : PAGE_SIZE) : 0;
    len &= ~511u;
    if (len < PAGE_SIZE)
        memset(static_cast<u8*>(page_address(pg)) + len, 0, PAGE_SIZE - len);
    if (!len || !bdev->bd_gendisk) {
        SetPageUptodate(pg);
        unlock_page(pg);
        return 0;
    }
    bio* b = bio_alloc_bioset(GFP_KERNEL, 1, &fs_bio_set);
    if (!b) {
        unlock_page(pg);
        return -ENOMEM;
    }
    bio_point_at(b, bdev);
    b->op_flags = BIO_OP_READ;
    b->iter.sector = u64(pos) >> 9;
    b->end_io = bdev_read_end_io;
    b->private_data = pg;
    (void)bio_add_page(b, pg, len, 0);
    (void)submit_bio(b);
    return 0;
}

const address_space_operations bdev_aops = {
    .readpage = bdev_readpage,
};

void bd_set_size(block_device* bdev, s64 size)
{
    i_size_write(bdev->bd_cache_inode, size);
}

void kill_bdev(block_device* bdev)
{
    truncate_inode_pages(bdev->bd_cache_inode->i_mapping, 0);
}

bool bdev_hashed(block_device* bdev)
{
    mutex_guard g(&bdev_list_lock);
    return entry_of(bdev)->hashed;
}

// ---- open and close ----

void bdev_put_one(block_device* bdev, u32 mode, bool for_partition);

void bdev_handle_disk_change(block_device* bdev, bool invalidate)
{
    gendisk* disk = bdev->bd_gendisk;
    if (disk_part_scan_enabled(disk)) {
        if (invalidate)
            (void)disk_forget_partitions(disk, bdev);
        else
            (void)disk_scan_partitions(disk, bdev);
    } else {
        bdev_check_capacity_change(disk, bdev, !invalidate);
        bdev->bd_needs_rescan = 0;
    }
}

int bdev_open_one(block_device* bdev, u32 mode, bool for_partition)
{
restart:
    int partno = 0;
    gendisk* disk = get_gendisk(bdev->bd_devnum, &partno);
    if (!disk)
        return -ENXIO;
    if (!bdev_hashed(bdev)) {
        put_disk_and_module(disk);
        return -ENXIO;
    }
    disk_events_block(disk);
    mutex_lock(&bdev->bd_mutex);
    const bool first = !bdev->bd_open_count;
    int ret = 0;
    if (first) {
        bdev->bd_gendisk = disk;
        bdev->bd_req_queue = disk->queue;
        bdev->bd_whole = bdev;
        bdev->bd_part_index = u8(partno);
        if (!partno) {
            ret = -ENXIO;
            bdev->bd_part_rec = disk_get_part(disk, 0);
            if (!bdev->bd_part_rec)
                goto out_clear;
            ret = disk->fops->open ? disk->fops->open(bdev, mode) : 0;
            if (ret == -ERESTARTSYS) {
                disk_put_part(bdev->bd_part_rec);
                bdev->bd_part_rec = nullptr;
                bdev->bd_gendisk = nullptr;
                bdev->bd_req_queue = nullptr;
                bdev->bd_whole = nullptr;
                mutex_unlock(&bdev->bd_mutex);
                disk_events_unblock(disk);
                put_disk_and_module(disk);
                goto restart;
            }
            if (!ret)
                bd_set_size(bdev, s64(disk_capacity(disk)) << 9);
            if (bdev->bd_needs_rescan) {
                if (!ret)
                    bdev_handle_disk_change(bdev, false);
                else if (ret == -ENOMEDIUM)
                    bdev_handle_disk_change(bdev, true);
            }
            if (ret)
                goto out_clear;
        } else {
            block_device* whole = bdget_disk(disk, 0);
            ret = -ENOMEM;
            if (!whole)
                goto out_clear;
            ret = bdev_open_one(whole, mode, true);
            if (ret) {
                bdput(whole);
                goto out_clear;
            }
            bdev->bd_whole = whole;
            bdev->bd_part_rec = disk_get_part(disk, partno);
            if (!(disk->flags & DISK_FL_UP) || !bdev->bd_part_rec || !bdev->bd_part_rec->size) {
                ret = -ENXIO;
                goto out_clear;
            }
            bd_set_size(bdev, s64(bdev->bd_part_rec->size) << 9);
        }
        if (disk->queue)
            bdev->bd_backing_info = disk->queue->backing_dev_info;
    } else if (bdev->bd_whole == bdev) {
        ret = disk->fops->open ? disk->fops->open(bdev, mode) : 0;
        if (bdev->bd_needs_rescan) {
            if (!ret)
                bdev_handle_disk_change(bdev, false);
            else if (ret == -ENOMEDIUM)
                bdev_handle_disk_change(bdev, true);
        }
        if (ret) {
            mutex_unlock(&bdev->bd_mutex);
            disk_events_unblock(disk);
            put_disk_and_module(disk);
            return ret;
        }
    }
    bdev->bd_open_count++;
    if (for_partition)
        bdev->bd_part_opens++;
    mutex_unlock(&bdev->bd_mutex);
    disk_events_unblock(disk);
    // The first open keeps the disk's references until the last close.
    if (!first)
        put_disk_and_module(disk);
    return 0;

out_clear:
    disk_put_part(bdev->bd_part_rec);
    bdev->bd_part_rec = nullptr;
    bdev->bd_gendisk = nullptr;
    bdev->bd_req_queue = nullptr;
    if (bdev->bd_whole && bdev->bd_whole != bdev)
        bdev_put_one(bdev->bd_whole, mode, true);
    bdev->bd_whole = nullptr;
    mutex_unlock(&bdev->bd_mutex);
    disk_events_unblock(disk);
    put_disk_and_module(disk);
    return ret;
}

void bdev_put_one(block_device* bdev, u32 mode, bool for_partition)
{
    for (;;) {
        if (bdev->bd_open_count == 1)
            (void)sync_blockdev(bdev);
        block_device* whole = nullptr;
        {
            mutex_guard g(&bdev->bd_mutex);
            if (for_partition)
                bdev->bd_part_opens--;
            gendisk* disk = bdev->bd_gendisk;
            if (!--bdev->bd_open_count) {
                (void)sync_blockdev(bdev);
                kill_bdev(bdev);
            }
            if (bdev->bd_whole == bdev && disk->fops->release)
                disk->fops->release(disk, mode);
            if (!bdev->bd_open_count) {
                disk_put_part(bdev->bd_part_rec);
                bdev->bd_part_rec = nullptr;
                bdev->bd_gendisk = nullptr;
                bdev->bd_req_queue = nullptr;
                if (bdev->bd_whole != bdev)
                    whole = bdev->bd_whole;
                bdev->bd_whole = nullptr;
                put_disk_and_module(disk);
            }
        }
        bdput(bdev);
        if (!whole)
            return;
        bdev = whole;
        for_partition = true;
    }
}

// ---- the nodes' file operations ----

u32 file_bdev_mode(filp* file)
{
    u32 mode = file->f_mode & (BLK_OPEN_READ | BLK_OPEN_WRITE);
    if (file->f_flags & O_NONBLOCK)
        mode |= BLK_OPEN_NDELAY;
    if (file->f_flags & O_EXCL)
        mode |= BLK_OPEN_EXCL;
    return mode;
}

int blkdev_open(inode* ino, filp* file)
{
    block_device* bdev = bdget(ino->i_rdev);
    if (!bdev)
        return -ENOMEM;
    int ret = blkdev_get(bdev, file_bdev_mode(file), file);
    if (ret)
        return ret;
    file->private_data = bdev;
    file->f_mapping = bdev->bd_cache_inode->i_mapping;
    return 0;
}

int blkdev_close(inode*, filp* file)
{
    blkdev_put(static_cast<block_device*>(file->private_data), file_bdev_mode(file));
    return 0;
}

long block_ioctl(filp* file, unsigned cmd, unsigned long arg)
{
    return blkdev_ioctl(static_cast<block_device*>(file->private_data), file_bdev_mode(file), cmd, arg);
}

s64 block_llseek(filp* file, s64 offset, int whence)
{
    auto* bdev = static_cast<block_device*>(file->private_data);
    return fixed_size_llseek(file, offset, whence, i_size_read(bdev->bd_cache_inode));
}

}  // namespace

const file_operations def_blk_fops = {
    .llseek = block_llseek,
    .read_iter = generic_file_read_iter,
    .unlocked_ioctl = block_ioctl,
    .open = blkdev_open,
    .release = blkdev_close,
};

block_device* bdget(dev_t devt)
{
    mutex_guard g(&bdev_list_lock);
    for (block_device* b : list_entries(&bdev_list, &block_device::bd_all_link)) {
        bdev_entry* e = entry_of(b);
        if (e->hashed && b->bd_devnum == devt) {
            e->refs++;
            return &e->bdev;
        }
    }
    superblock* sb = cache_superblock();
    void* mem = kzalloc(sizeof(bdev_entry), GFP_KERNEL);
    if (!mem)
        return nullptr;
    auto* e = new (mem) bdev_entry;
    block_device* bdev = &e->bdev;
    bdev->bd_devnum = devt;
    mutex_init(&bdev->bd_mutex);
    mutex_init(&bdev->bd_fsfreeze_mutex);
    list_init(&bdev->bd_holder_links);
    bdev->bd_blksize = PAGE_SIZE;
    bdev->bd_backing_info = &noop_backing_dev_info;
    inode* ino = &e->cache;
    inode_init_once(ino);
    ino->i_mode = S_IFBLK;
    ino->i_rdev = devt;
    ino->i_sb = sb;
    ino->i_blkbits = PAGE_SHIFT;
    ino->i_mapping = &ino->i_data;
    ino->i_data.host = ino;
    ino->i_data.a_ops = &bdev_aops;
    ino->i_data.gfp_mask = GFP_KERNEL;
    bdev->bd_cache_inode = ino;
    e->refs = 1;
    e->hashed = true;
    list_push_front(&bdev->bd_all_link, &bdev_list);
    return bdev;
}

block_device* bdgrab(block_device* bdev)
{
    mutex_guard g(&bdev_list_lock);
    entry_of(bdev)->refs++;
    return bdev;
}

void bdput(block_device* bdev)
{
    bdev_entry* e = entry_of(bdev);
    {
        mutex_guard g(&bdev_list_lock);
        if (--e->refs)
            return;
        list_unlink(&bdev->bd_all_link);
    }
    truncate_inode_pages_final(&e->cache.i_data);
    e->~bdev_entry();
    kfree(e);
}

void bdev_unhash_by_devt(dev_t devt)
{
    mutex_guard g(&bdev_list_lock);
    for (block_device* b : list_entries(&bdev_list, &block_device::bd_all_link))
        if (b->bd_devnum == devt)
            entry_of(b)->hashed = false;
}

int blkdev_get(block_device* bdev, u32 mode, void* holder)
{
    const bool excl = (mode & BLK_OPEN_EXCL) && holder;
    if (excl) {
        mutex_guard g(&bdev->bd_mutex);
        if (bdev->bd_excl_holder && bdev->bd_excl_holder != holder) {
            g.unlock();
            bdput(bdev);
            return -EBUSY;
        }
    }
    int ret = bdev_open_one(bdev, mode, false);
    if (ret) {
        bdput(bdev);
        return ret;
    }
    if (excl) {
        mutex_guard g(&bdev->bd_mutex);
        bdev->bd_excl_holder = holder;
        bdev->bd_excl_count++;
    }
    return 0;
}

void blkdev_put(block_device* bdev, u32 mode)
{
    gendisk* disk;
    {
        mutex_guard g(&bdev->bd_mutex);
        if ((mode & BLK_OPEN_EXCL) && bdev->bd_excl_count && !--bdev->bd_excl_count)
            bdev->bd_excl_holder = nullptr;
        disk = bdev->bd_gendisk;
    }
    // A removal commanded from user space is seen at once.
    disk_events_flush(disk, DISK_EV_MEDIA_CHANGE);
    bdev_put_one(bdev, mode, false);
}

int sync_blockdev(block_device* bdev)
{
    return bdev ? filemap_write_and_wait(bdev->bd_cache_inode->i_mapping) : 0;
}

int fsync_bdev(block_device* bdev)
{
    return sync_blockdev(bdev);
}

void invalidate_bdev(block_device* bdev)
{
    (void)invalidate_mapping_pages(bdev->bd_cache_inode->i_mapping, 0, ~0ul);
}

int __invalidate_device(block_device* bdev, bool kill_dirty)
{
    invalidate_bdev(bdev);
    return 0;
}

int set_blocksize(block_device* bdev, int size)
{
    if (size > int(PAGE_SIZE) || size < 512 || (size & (size - 1)))
        return -EINVAL;
    request_queue* q = bdev->bd_gendisk ? bdev->bd_gendisk->queue : nullptr;
    if (u32(size) < (q ? queue_lbs(q) : 512))
        return -EINVAL;
    if (bdev->bd_blksize != u32(size)) {
        (void)sync_blockdev(bdev);
        bdev->bd_blksize = u32(size);
        bdev->bd_cache_inode->i_blkbits = u8(__builtin_ctz(unsigned(size)));
        kill_bdev(bdev);
    }
    return 0;
}

void bdev_check_capacity_change(gendisk* disk, block_device* bdev, bool verbose)
{
    s64 disk_size = s64(disk_capacity(disk)) << 9;
    s64 bdev_size = i_size_read(bdev->bd_cache_inode);
    if (disk_size == bdev_size)
        return;
    if (verbose)
        pr_info("%s: detected capacity change from %lld to %lld\n", disk->disk_name, (long long)bdev_size,
                (long long)disk_size);
    i_size_write(bdev->bd_cache_inode, disk_size);
    if (disk_size < bdev_size) {
        (void)__invalidate_device(bdev, false);
        bdev->bd_needs_rescan = 1;
    }
}

// ---- what the rest of the kernel reaches through the pseudo file system ----

// The records' cache inodes share one superblock that stands for the pseudo file system's:
// it only states how far a device's cache may reach. No inode maps back to its record.
superblock* blockdev_superblock;

block_device* I_BDEV(inode* ino)
{
    return nullptr;
}

int blockdev_sync_pages(block_device* bdev, int wait)
{
    if (!bdev)
        return 0;
    address_space* mapping = bdev->bd_cache_inode->i_mapping;
    return wait ? filemap_write_and_wait(mapping) : filemap_fdatawrite(mapping);
}

void for_each_open_bdev(void (*fn)(block_device* bdev, void* arg), void* arg)
{
    mutex_guard g(&bdev_list_lock);
    for (block_device* b : list_entries(&bdev_list, &block_device::bd_all_link))
        if (b->bd_open_count && b->bd_cache_inode->i_mapping->nr_pages)
            fn(b, arg);
}

void bdev_forget_inode(inode* ino)
{
    ino->i_bdev = nullptr;
}

}  // namespace varnu
