// Opening, claiming and releasing block devices.
//
// An open binds a record to its disk: the first open of a whole disk calls the driver's open
// and sizes the record; the first open of a partition opens the whole disk underneath it
// (partition's bd_mutex, then the whole disk's). An exclusive open claims the device for a
// holder; claims of partitions and of their whole disk exclude each other (bd_claim_allowed),
// and a claim in progress on a disk makes other claimers of that disk wait for its end.
#include <varnu/blkdev.h>

#include <uapi/varnu/stat.h>
#include <varnu/backing-dev.h>
#include <varnu/bug.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/genhd.h>
#include <varnu/inode.h>
#include <varnu/kobject.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/namei.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/super.h>
#include <varnu/sysfs.h>
#include <varnu/wait.h>
#include <varnu/wait_bit.h>
#include <varnu/writeback.h>

#include "bdev_internal.h"

namespace varnu {

namespace {

// The disk flag: an exclusive writer blocks the disk's media-event polling.
constexpr int DISK_FL_BLOCK_EVENTS_ON_EXCL_WRITE = 0x100;

// One disk stacked on a device.
struct bd_holder_link {
    list_head list;  // block_device::bd_holder_links
    gendisk* disk;
    int refcnt;
};

bool bd_claim_allowed(block_device* bdev, block_device* whole, void* holder);

// The partition-claim marker: never a holder.
void* const PART_CLAIM_MARKER = reinterpret_cast<void*>(&bd_claim_allowed);

bool bd_claim_allowed(block_device* bdev, block_device* whole, void* holder)
{
    if (bdev->bd_excl_holder == holder)
        return true;
    if (bdev->bd_excl_holder)
        return false;
    if (bdev == whole)
        return true;
    if (whole->bd_excl_holder == PART_CLAIM_MARKER)
        return true;
    if (whole->bd_excl_holder)
        return false;
    return true;
}

void bd_clear_claiming(block_device* whole, void* holder)
{
    BUG_ON(whole->bd_claiming_holder != holder);
    whole->bd_claiming_holder = nullptr;
    wake_up_bit(&whole->bd_claiming_holder, 0);
}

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

void bdev_write_inode(block_device* bdev)
{
    static ratelimit_state rs = {};
    static bool rs_ready;
    if (!rs_ready) {
        ratelimit_state_init(&rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
        rs_ready = true;
    }
    inode* ino = bdev->bd_cache_inode;
    while (ino->i_state & I_DIRTY) {
        int ret = write_inode_now(ino, true);
        if (ret) {
            char name[32];
            if (__ratelimit(&rs))
                pr_warn("VFS: Dirty inode writeback failed for block device %s (err=%d).\n",
                        bdevname(bdev, name), ret);
            // The error is final: the inode's state is left as it is.
            break;
        }
    }
}

void blkdev_put_one(block_device* bdev, u32 mode, bool for_partition);

int blkdev_open_one(block_device* bdev, u32 mode, bool for_partition)
{
restart:
    int partno = 0;
    gendisk* disk = get_gendisk(bdev->bd_devnum, &partno);
    if (!disk)
        return -ENXIO;
    if (bdev_is_stale(bdev)) {
        put_disk_and_module(disk);
        return -ENXIO;
    }
    disk_events_block(disk);
    // For a partition's whole disk this nests below the partition's mutex.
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
            ret = 0;
            if (disk->fops->open) {
                ret = disk->fops->open(bdev, mode);
                if (ret == -ERESTARTSYS) {
                    disk_put_part(bdev->bd_part_rec);
                    bdev->bd_part_rec = nullptr;
                    bdev->bd_gendisk = nullptr;
                    bdev->bd_req_queue = nullptr;
                    mutex_unlock(&bdev->bd_mutex);
                    disk_events_unblock(disk);
                    put_disk_and_module(disk);
                    goto restart;
                }
            }
            if (!ret) {
                bd_set_size(bdev, s64(disk_capacity(disk)) << 9);
                bdev_set_initial_blocksize(bdev);
            }
            if (bdev->bd_needs_rescan) {
                if (!ret)
                    bdev_handle_disk_change(bdev, false);
                else if (ret == -ENOMEDIUM)
                    bdev_handle_disk_change(bdev, true);
            }
            if (ret)
                goto out_clear;
        } else {
            BUG_ON(for_partition);
            block_device* whole = bdget_disk(disk, 0);
            ret = -ENOMEM;
            if (!whole)
                goto out_clear;
            ret = blkdev_open_one(whole, mode, true);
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
            bdev_set_initial_blocksize(bdev);
        }
        if (bdev->bd_backing_info == &noop_backing_dev_info && disk->queue)
            bdev->bd_backing_info = bdi_get(disk->queue->backing_dev_info);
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
    // The first open keeps the disk and its module until the last close.
    if (!first)
        put_disk_and_module(disk);
    return 0;

out_clear:
    if (bdev->bd_part_rec)
        disk_put_part(bdev->bd_part_rec);
    bdev->bd_part_rec = nullptr;
    bdev->bd_gendisk = nullptr;
    bdev->bd_req_queue = nullptr;
    if (bdev->bd_whole && bdev->bd_whole != bdev)
        blkdev_put_one(bdev->bd_whole, mode, true);
    bdev->bd_whole = nullptr;
    mutex_unlock(&bdev->bd_mutex);
    disk_events_unblock(disk);
    put_disk_and_module(disk);
    return ret;
}

void blkdev_put_one(block_device* bdev, u32 mode, bool for_partition)
{
    for (;;) {
        // A long writeback does not run under the mutex.
        if (bdev->bd_open_count == 1)
            (void)sync_blockdev(bdev);
        block_device* whole = nullptr;
        mutex_lock(&bdev->bd_mutex);
        if (for_partition)
            bdev->bd_part_opens--;
        gendisk* disk = bdev->bd_gendisk;
        if (!--bdev->bd_open_count) {
            WARN_ON_ONCE(bdev->bd_excl_count);
            (void)sync_blockdev(bdev);
            kill_bdev(bdev);
            bdev_write_inode(bdev);
        }
        if (bdev->bd_whole == bdev && disk->fops->release)
            disk->fops->release(disk, mode);
        if (!bdev->bd_open_count) {
            disk_put_part(bdev->bd_part_rec);
            bdev->bd_part_rec = nullptr;
            bdev->bd_gendisk = nullptr;
            if (bdev->bd_whole != bdev)
                whole = bdev->bd_whole;
            bdev->bd_whole = nullptr;
            put_disk_and_module(disk);
        }
        mutex_unlock(&bdev->bd_mutex);
        bdput(bdev);
        if (!whole)
            return;
        bdev = whole;
        for_partition = true;
    }
}

void bdev_flush_disk(block_device* bdev, bool kill_dirty)
{
    if (__invalidate_device(bdev, kill_dirty))
        pr_warn("VFS: busy inodes on changed media or resized disk %s\n",
                bdev->bd_gendisk ? bdev->bd_gendisk->disk_name : "");
    bdev->bd_needs_rescan = 1;
}

}  // namespace

block_device* bd_start_claiming(block_device* bdev, void* holder)
{
    int partno = 0;
    gendisk* disk = get_gendisk(bdev->bd_devnum, &partno);
    if (!disk)
        return static_cast<block_device*>(ERR_PTR(-ENXIO));
    if (bdev_is_stale(bdev)) {
        put_disk_and_module(disk);
        return static_cast<block_device*>(ERR_PTR(-ENXIO));
    }
    block_device* whole = partno ? bdget_disk(disk, 0) : bdgrab(bdev);
    put_disk_and_module(disk);
    if (!whole)
        return static_cast<block_device*>(ERR_PTR(-ENOMEM));
    for (;;) {
        spin_lock(&bdev_global_lock);
        if (!bd_claim_allowed(bdev, whole, holder)) {
            spin_unlock(&bdev_global_lock);
            bdput(whole);
            return static_cast<block_device*>(ERR_PTR(-EBUSY));
        }
        if (!whole->bd_claiming_holder) {
            whole->bd_claiming_holder = holder;
            spin_unlock(&bdev_global_lock);
            return whole;
        }
        // Another claim of this disk is in progress: wait for its end and look again.
        wait_queue_head* wq = bit_waitqueue(&whole->bd_claiming_holder, 0);
        bit_wait_entry entry;
        init_wait_bit_entry(&entry, &whole->bd_claiming_holder, 0);
        prepare_to_wait(wq, &entry.wait, TASK_UNINTERRUPTIBLE);
        spin_unlock(&bdev_global_lock);
        schedule();
        finish_wait(wq, &entry.wait);
    }
}

void bd_finish_claiming(block_device* bdev, block_device* whole, void* holder)
{
    spin_lock_guard g(&bdev_global_lock);
    BUG_ON(!bd_claim_allowed(bdev, whole, holder));
    whole->bd_excl_count++;
    whole->bd_excl_holder = PART_CLAIM_MARKER;
    bdev->bd_excl_count++;
    bdev->bd_excl_holder = holder;
    bd_clear_claiming(whole, holder);
}

void bd_abort_claiming(block_device* bdev, block_device* whole, void* holder)
{
    spin_lock_guard g(&bdev_global_lock);
    bd_clear_claiming(whole, holder);
}

int blkdev_get(block_device* bdev, u32 mode, void* holder)
{
    block_device* whole = nullptr;
    if ((mode & BLK_OPEN_EXCL) && !holder) {
        WARN_ON_ONCE(1);
        mode &= ~BLK_OPEN_EXCL;
    }
    if (mode & BLK_OPEN_EXCL) {
        whole = bd_start_claiming(bdev, holder);
        if (IS_ERR(whole)) {
            bdput(bdev);
            return int(PTR_ERR(whole));
        }
    }
    int res = blkdev_open_one(bdev, mode, false);
    if (whole) {
        gendisk* disk = whole->bd_gendisk;
        mutex_lock(&bdev->bd_mutex);
        if (!res)
            bd_finish_claiming(bdev, whole, holder);
        else
            bd_abort_claiming(bdev, whole, holder);
        if (!res && (mode & BLK_OPEN_WRITE) && !bdev->bd_excl_writer && disk &&
            (disk->flags & DISK_FL_BLOCK_EVENTS_ON_EXCL_WRITE)) {
            bdev->bd_excl_writer = true;
            disk_events_block(disk);
        }
        mutex_unlock(&bdev->bd_mutex);
        bdput(whole);
    }
    if (res)
        bdput(bdev);
    return res;
}

void blkdev_put(block_device* bdev, u32 mode)
{
    mutex_lock(&bdev->bd_mutex);
    if (mode & BLK_OPEN_EXCL) {
        block_device* whole = bdev->bd_whole;
        bool bdev_free, whole_free;
        {
            spin_lock_guard g(&bdev_global_lock);
            WARN_ON_ONCE(--bdev->bd_excl_count < 0);
            WARN_ON_ONCE(--whole->bd_excl_count < 0);
            bdev_free = !bdev->bd_excl_count;
            whole_free = !whole->bd_excl_count;
            if (bdev_free)
                bdev->bd_excl_holder = nullptr;
            if (whole_free)
                whole->bd_excl_holder = nullptr;
        }
        if (bdev_free && bdev->bd_excl_writer) {
            disk_events_unblock(bdev->bd_gendisk);
            bdev->bd_excl_writer = false;
        }
    }
    // A removal commanded from user space is seen at once.
    disk_events_flush(bdev->bd_gendisk, DISK_EV_MEDIA_CHANGE);
    mutex_unlock(&bdev->bd_mutex);
    blkdev_put_one(bdev, mode, false);
}

block_device* lookup_bdev(const char* pathname)
{
    if (!pathname || !*pathname)
        return static_cast<block_device*>(ERR_PTR(-EINVAL));
    path p;
    int err = kern_path(pathname, WALK_FOLLOW, &p);
    if (err)
        return static_cast<block_device*>(ERR_PTR(err));
    inode* ino = d_inode(p.dentry);
    block_device* bdev;
    if (!ino || !S_ISBLK(ino->i_mode))
        bdev = static_cast<block_device*>(ERR_PTR(-ENOTBLK));
    else if (!path_allows_devices(&p))
        bdev = static_cast<block_device*>(ERR_PTR(-EACCES));
    else {
        bdev = bdev_acquire_for_inode(ino);
        if (!bdev)
            bdev = static_cast<block_device*>(ERR_PTR(-ENOMEM));
    }
    path_put(&p);
    return bdev;
}

block_device* blkdev_get_by_path(const char* pathname, u32 mode, void* holder)
{
    block_device* bdev = lookup_bdev(pathname);
    if (IS_ERR(bdev))
        return bdev;
    int err = blkdev_get(bdev, mode, holder);
    if (err)
        return static_cast<block_device*>(ERR_PTR(err));
    if ((mode & BLK_OPEN_WRITE) && bdev_read_only(bdev)) {
        blkdev_put(bdev, mode);
        return static_cast<block_device*>(ERR_PTR(-EACCES));
    }
    return bdev;
}

block_device* blkdev_get_by_dev(dev_t devt, u32 mode, void* holder)
{
    block_device* bdev = bdget(devt);
    if (!bdev)
        return static_cast<block_device*>(ERR_PTR(-ENOMEM));
    int err = blkdev_get(bdev, mode, holder);
    return err ? static_cast<block_device*>(ERR_PTR(err)) : bdev;
}

void bd_set_size(block_device* bdev, s64 size)
{
    inode* ino = bdev->bd_cache_inode;
    inode_lock(ino);
    i_size_write(ino, size);
    inode_unlock(ino);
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
    if (disk_size < bdev_size)
        bdev_flush_disk(bdev, false);
}

int __invalidate_device(block_device* bdev, bool kill_dirty)
{
    int res = 0;
    superblock* sb = get_super(bdev);
    if (sb) {
        // Dentries go first so that their inodes are unused and can go too.
        shrink_dcache_sb(sb);
        res = invalidate_super_inodes(sb, kill_dirty);
        drop_super(sb);
    }
    invalidate_bdev(bdev);
    return res;
}

int check_disk_change(block_device* bdev)
{
    gendisk* disk = bdev->bd_gendisk;
    unsigned events = disk_events_clear(disk, DISK_EV_MEDIA_CHANGE | DISK_EV_EJECT_REQUEST);
    if (!(events & DISK_EV_MEDIA_CHANGE))
        return 0;
    bdev_flush_disk(bdev, true);
    if (disk->fops->revalidate_disk)
        (void)disk->fops->revalidate_disk(disk);
    return 1;
}

int revalidate_disk(gendisk* disk)
{
    int ret = disk->fops->revalidate_disk ? disk->fops->revalidate_disk(disk) : 0;
    if (disk->flags & DISK_FL_HIDDEN)
        return ret;
    block_device* bdev = bdget_disk(disk, 0);
    if (!bdev)
        return ret;
    mutex_lock(&bdev->bd_mutex);
    bdev_check_capacity_change(disk, bdev, ret == 0);
    bdev->bd_needs_rescan = 0;
    mutex_unlock(&bdev->bd_mutex);
    bdput(bdev);
    return ret;
}

// ---- disks stacked on a device ----

int bd_link_disk_holder(block_device* bdev, gendisk* disk)
{
    mutex_guard g(&bdev->bd_mutex);
    WARN_ON_ONCE(!bdev->bd_excl_holder);
    disk_part* part = bdev->bd_part_rec;
    if (WARN_ON(!disk->slave_dir || !part || !part->holders))
        return 0;
    for (bd_holder_link* h : list_entries(&bdev->bd_holder_links, &bd_holder_link::list)) {
        if (h->disk == disk) {
            h->refcnt++;
            return 0;
        }
    }
    auto* h = static_cast<bd_holder_link*>(kzalloc(sizeof(bd_holder_link), GFP_KERNEL));
    if (!h)
        return -ENOMEM;
    list_init(&h->list);
    h->disk = disk;
    h->refcnt = 1;
    int ret = sysfs_create_link(disk->slave_dir, &part->dev.kobj, dev_name(&part->dev));
    if (!ret) {
        ret = sysfs_create_link(part->holders, &disk_dev(disk)->kobj, disk->disk_name);
        if (ret)
            sysfs_remove_link(disk->slave_dir, dev_name(&part->dev));
    }
    if (ret) {
        kfree(h);
        return ret;
    }
    // The device may be deleted underneath: its "holders" directory stays until the unlink.
    (void)kobject_get(part->holders);
    list_push_back(&h->list, &bdev->bd_holder_links);
    return 0;
}

void bd_unlink_disk_holder(block_device* bdev, gendisk* disk)
{
    mutex_guard g(&bdev->bd_mutex);
    bd_holder_link* found = nullptr;
    for (bd_holder_link* h : list_entries(&bdev->bd_holder_links, &bd_holder_link::list))
        if (h->disk == disk)
            found = h;
    if (WARN_ON_ONCE(!found))
        return;
    if (--found->refcnt)
        return;
    disk_part* part = bdev->bd_part_rec;
    sysfs_remove_link(disk->slave_dir, dev_name(&part->dev));
    sysfs_remove_link(part->holders, disk->disk_name);
    kobject_put(part->holders);
    list_unlink(&found->list);
    kfree(found);
}

}  // namespace varnu
