// The ioctl commands of block-device nodes: size, geometry and limit queries, the read-only
// state, read-ahead and block size, flushing the cache, discarding and zeroing ranges,
// rescanning and editing partitions, persistent reservations, and the driver's own commands.
//
// Every error goes back to the caller; nothing is logged. Partition editing holds the open
// mutexes of the block devices: the partition's before the whole disk's.
#include "disk_internal.h"

#include <varnu/ktl/limits.h>

#include <uapi/varnu/blkdev.h>
#include <uapi/varnu/capability.h>
#include <varnu/backing-dev.h>
#include <varnu/blkdev.h>
#include <varnu/capability.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/inode.h>
#include <varnu/mutex.h>
#include <varnu/pagemap.h>
#include <varnu/pr.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

// The queue recorded on the block device wins; the disk's queue is the fallback. bd_gendisk is
// dereferenced without a test, so a device with no bd_req_queue must have a disk. The result may
// still be null, which is why callers test it before reading limits.
request_queue* ioctl_queue(block_device* bdev)
{
    return bdev->bd_req_queue ? bdev->bd_req_queue : bdev->bd_gendisk->queue;
}

// Uses the backing info recorded on the device first, then that of its queue. Null means neither
// exists; the read-ahead commands then report 0 or leave everything unchanged.
backing_dev_info* ioctl_bdi(block_device* bdev)
{
    if (bdev->bd_backing_info)
        return bdev->bd_backing_info;
    request_queue* q = ioctl_queue(bdev);
    return q ? q->backing_dev_info : nullptr;
}

// The size comes from the cache inode, which blkpg_resize also writes, so the range checks of
// discard and zeroout see a partition's new size as soon as it is resized.
u64 bdev_bytes(block_device* bdev)
{
    return u64(i_size_read(bdev->bd_cache_inode));
}

// Falls back to 512 bytes without a queue. blkpg_add subtracts 1 from the result to build an
// alignment mask, which works only because the size is a power of two.
u32 bdev_lbs(block_device* bdev)
{
    request_queue* q = ioctl_queue(bdev);
    return q ? queue_lbs(q) : 512;
}

// A command the driver did not take: the generic handling follows.
bool is_unrecognized_ioctl(int ret)
{
    return ret == -EINVAL || ret == -ENOTTY || ret == -ENOIOCTLCMD;
}

// T fixes how many bytes are stored at the user's address, so the explicit template argument in
// each case of blkdev_ioctl is part of that command's user interface: BLKSECTGET stores 2 bytes,
// BLKGETSIZE64 stores 8. Changing one would overwrite or leave stale bytes in the caller's
// variable.
template <typename T>
int put_arg(unsigned long arg, T value)
{
    return put_user(value, reinterpret_cast<T __user*>(arg));
}

int blkdev_getgeo(block_device* bdev, unsigned long arg)
{
    auto __user* ugeo = reinterpret_cast<hd_geometry_record __user*>(arg);
    gendisk* disk = bdev->bd_gendisk;
    if (!ugeo)
        return -EINVAL;
    if (!disk->fops->getgeo)
        return -ENOTTY;
    // The whole record is copied out afterwards, so it is cleared first: fields the driver leaves
    // unset, and any padding, reach the user as zero instead of old stack contents.
    hd_geometry_record geo;
    memset(&geo, 0, sizeof(geo));
    // Set before the driver is called, so getgeo may replace it. A device without a partition
    // record starts at sector 0.
    geo.start = u32(bdev->bd_part_rec ? bdev->bd_part_rec->start : 0);
    int ret = disk->fops->getgeo(bdev, &geo);
    if (ret)
        return ret;
    if (user_copy_out(ugeo, &geo, sizeof(geo)))
        return -EFAULT;
    return 0;
}

int blkdev_roset(block_device* bdev, u32 mode, unsigned cmd, unsigned long arg)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    // The driver sees the command first. Success or a real error from it ends the call; only the
    // codes accepted by is_unrecognized_ioctl lead on to the generic read-only switch. Since
    // -EINVAL is among them, a driver cannot use that code to stop the generic handling.
    int ret = __blkdev_driver_ioctl(bdev, mode, cmd, arg);
    if (!is_unrecognized_ioctl(ret))
        return ret;
    int n;
    if (get_user(n, reinterpret_cast<const int __user*>(arg)))
        return -EFAULT;
    set_device_ro(bdev, n);
    return 0;
}

int blkdev_flushbuf(block_device* bdev, u32 mode, unsigned cmd, unsigned long arg)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    int ret = __blkdev_driver_ioctl(bdev, mode, cmd, arg);
    if (!is_unrecognized_ioctl(ret))
        return ret;
    (void)fsync_bdev(bdev);
    // Invalidating comes after the write-back above because dirty pages have to reach the device
    // before the cached copies are dropped. The write-back result is discarded, so the command
    // returns 0 even when syncing failed.
    invalidate_bdev(bdev);
    return 0;
}

int blkdev_bszset(block_device* bdev, u32 mode, unsigned long arg)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    if (!arg)
        return -EINVAL;
    int n;
    if (get_user(n, reinterpret_cast<const int __user*>(arg)))
        return -EFAULT;
    // A caller that already has the device open exclusively may change the block size directly.
    // Any other caller needs a temporary exclusive open around the change, so that the size does
    // not shift under another exclusive holder.
    if (mode & BLK_OPEN_EXCL)
        return set_blocksize(bdev, n);
    (void)bdgrab(bdev);
    // The extra reference taken above is not dropped here on either path: it passes to blkdev_get,
    // and after a successful open blkdev_put gives it back. Every open failure is reported as
    // -EBUSY, whatever its cause.
    if (blkdev_get(bdev, mode | BLK_OPEN_EXCL, &bdev) < 0)
        return -EBUSY;
    int ret = set_blocksize(bdev, n);
    // The mode must carry the same BLK_OPEN_EXCL bit as the open, so that the temporary exclusive
    // claim is released too.
    blkdev_put(bdev, mode | BLK_OPEN_EXCL);
    return ret;
}

// The user passes two consecutive 64-bit values, start then length, both in bytes. Nothing is
// checked here; alignment and bounds are left to the callers, and the outputs stay untouched when
// the copy fails.
int read_range(unsigned long arg, u64* start, u64* len)
{
    u64 range[2];
    if (user_copy_in(range, reinterpret_cast<const void __user*>(arg), sizeof(range)))
        return -EFAULT;
    *start = range[0];
    *len = range[1];
    return 0;
}

int blk_ioctl_discard_range(block_device* bdev, u32 mode, unsigned long arg, bool secure)
{
    if (!(mode & BLK_OPEN_WRITE))
        return -EBADF;
    request_queue* q = ioctl_queue(bdev);
    if (!q || !queue_flag_test(QF_DISCARD, q))
        return -EOPNOTSUPP;
    u64 start, len;
    if (read_range(arg, &start, &len))
        return -EFAULT;
    if ((start & 511) || (len & 511))
        return -EINVAL;
    // A length that wraps the end past zero would pass the size test.
    if (start + len < start || start + len > bdev_bytes(bdev))
        return -EINVAL;
    // Cached pages of the range are dropped before the discard, or later reads could still return
    // the old data. The page range takes an inclusive last byte while the discard takes sectors:
    // start 4096 and length 8192 drop bytes 4096 to 12287 and discard 16 sectors from sector 8.
    truncate_inode_pages_range(bdev->bd_cache_inode->i_mapping, s64(start), s64(start + len - 1));
    return blkdev_issue_discard(bdev, start >> 9, len >> 9, GFP_KERNEL, secure ? DISCARD_FLAG_SECURE : 0);
}

int blk_ioctl_zeroout_range(block_device* bdev, u32 mode, unsigned long arg)
{
    if (!(mode & BLK_OPEN_WRITE))
        return -EBADF;
    u64 start, len;
    if (read_range(arg, &start, &len))
        return -EFAULT;
    // Inclusive last byte, in unsigned arithmetic that may wrap; the bounds test below catches
    // that. With length 0, start 4096 gives end 4095, which is below start, and start 0 gives the
    // largest u64, which is past the device's end, so an empty range yields -EINVAL.
    u64 end = start + len - 1;
    if ((start & 511) || (len & 511))
        return -EINVAL;
    if (end >= bdev_bytes(bdev) || end < start)
        return -EINVAL;
    // Dirty pages of the range go too: the zeroes must not be overwritten by them later.
    truncate_inode_pages_range(bdev->bd_cache_inode->i_mapping, s64(start), s64(end));
    return blkdev_issue_zeroout(bdev, start >> 9, len >> 9, GFP_KERNEL, ZEROOUT_NOUNMAP);
}

// ---- partition editing ----

bool overlaps(u64 start, u64 length, const disk_part* part)
{
    return !(start + length <= part->start || start >= part->start + part->size);
}

// The extent of an add or resize: a negative start, a length of 0 or less, or an end past the
// largest offset would reach the overlap test with wrapped sector counts.
bool blkpg_extent_valid(const blkpg_partition_record& p)
{
    return p.start >= 0 && p.length > 0 && p.length <= ktl::numeric_limits<long long>::max() - p.start;
}

int blkpg_add(block_device* bdev, gendisk* disk, const blkpg_partition_record& p)
{
    // Partition records carry bytes, while the disk's partitions are kept in 512-byte sectors. The
    // casts are sound because blkpg_ioctl_handler has already refused negative values through
    // blkpg_extent_valid.
    u64 start = u64(p.start) >> 9, length = u64(p.length) >> 9;
    if (u64(p.start) & (bdev_lbs(bdev) - 1))
        return -EINVAL;
    // Held from the overlap scan through the insertion, so that two adds cannot both find the same
    // extent free.
    mutex_guard g(&bdev->bd_mutex);
    disk_part_iter piter;
    disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY);
    while (disk_part* part = disk_part_iter_next(&piter)) {
        // Extents are half-open, so neighbours may touch: a new partition at sector 2048 of length
        // 2048 ends at 4096 and does not overlap one starting at 4096, but it does overlap one
        // starting at 4095. The iterator has to be closed on this early return as well.
        if (overlaps(start, length, part)) {
            disk_part_iter_exit(&piter);
            return -EBUSY;
        }
    }
    disk_part_iter_exit(&piter);
    disk_part* part = disk_add_partition(disk, p.pno, start, length, 0, nullptr);
    return IS_ERR(part) ? int(PTR_ERR(part)) : 0;
}

int blkpg_delete(block_device* bdev, gendisk* disk, int partno)
{
    disk_part* part = disk_get_part(disk, partno);
    if (!part)
        return -ENXIO;
    // The partition reference is needed only to form the device number; from here on the block
    // device reference keeps the object whose mutex is taken below.
    block_device* bdevp = bdget(part_devt(part));
    disk_put_part(part);
    if (!bdevp)
        return -ENOMEM;
    {
        mutex_guard pg(&bdevp->bd_mutex);
        if (bdevp->bd_open_count) {
            // Unlocked by hand because bdput may drop the last reference, and the mutex lives
            // inside the block device. The normal path gets the same order from the inner scope,
            // which ends before its bdput.
            pg.unlock();
            bdput(bdevp);
            return -EBUSY;
        }
        (void)fsync_bdev(bdevp);
        invalidate_bdev(bdevp);
        // The whole disk's mutex is taken second, after the partition's, and the same order is
        // used in blkpg_resize; reversing it in one place could deadlock against the other.
        mutex_guard wg(&bdev->bd_mutex);
        disk_delete_partition(disk, partno);
    }
    bdput(bdevp);
    return 0;
}

int blkpg_resize(block_device* bdev, gendisk* disk, const blkpg_partition_record& p)
{
    u64 start = u64(p.start) >> 9, length = u64(p.length) >> 9;
    disk_part* part = disk_get_part(disk, p.pno);
    if (!part)
        return -ENXIO;
    block_device* bdevp = bdget(part_devt(part));
    if (!bdevp) {
        disk_put_part(part);
        return -ENOMEM;
    }
    int ret = 0;
    {
        mutex_guard pg(&bdevp->bd_mutex);
        mutex_guard wg(&bdev->bd_mutex);
        // Only the length may change. A request with a different start sector is refused, as
        // moving the start would shift the data seen through the partition.
        if (start != part->start) {
            ret = -EINVAL;
        } else {
            disk_part_iter piter;
            disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY);
            while (disk_part* other = disk_part_iter_next(&piter)) {
                // The partition being resized is skipped, since its new extent nearly always
                // overlaps its old one.
                if (other->partno != p.pno && overlaps(start, length, other)) {
                    ret = -EBUSY;
                    break;
                }
            }
            disk_part_iter_exit(&piter);
        }
        if (!ret) {
            part->size = length;
            i_size_write(bdevp->bd_cache_inode, p.length);
        }
    }
    bdput(bdevp);
    // Unlike in blkpg_delete, the partition reference is kept until here, because part is read and
    // its size written under the locks.
    disk_put_part(part);
    return ret;
}

int blkpg_ioctl_handler(block_device* bdev, unsigned long arg)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    blkpg_arg_record a;
    if (user_copy_in(&a, reinterpret_cast<const void __user*>(arg), sizeof(a)))
        return -EFAULT;
    blkpg_partition_record p;
    // The argument is in two stages: the first record holds the operation and a user pointer to
    // the second, which describes the partition.
    if (user_copy_in(&p, reinterpret_cast<const void __user*>(a.data), sizeof(p)))
        return -EFAULT;
    gendisk* disk = bdev->bd_gendisk;
    if (bdev != bdev->bd_whole)
        return -EINVAL;
    // Number 0 stands for the whole disk, so it can be neither added, deleted nor resized here.
    if (p.pno <= 0)
        return -EINVAL;
    switch (a.op) {
    case BLKPG_ADD_PARTITION:
        if (!blkpg_extent_valid(p))
            return -EINVAL;
        return blkpg_add(bdev, disk, p);
    case BLKPG_DEL_PARTITION:
        return blkpg_delete(bdev, disk, p.pno);
    case BLKPG_RESIZE_PARTITION:
        if (!blkpg_extent_valid(p))
            return -EINVAL;
        return blkpg_resize(bdev, disk, p);
    default:
        return -EINVAL;
    }
}

// ---- persistent reservations ----

const pr_ops* bdev_pr_ops(block_device* bdev)
{
    return bdev->bd_gendisk->fops->pr_ops;
}

template <typename Record>
int read_pr_record(unsigned long arg, Record* rec)
{
    return user_copy_in(rec, reinterpret_cast<const void __user*>(arg), sizeof(*rec)) ? -EFAULT : 0;
}

int blkdev_pr_register(block_device* bdev, unsigned long arg)
{
    const pr_ops* ops = bdev_pr_ops(bdev);
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (!ops || !ops->pr_register)
        return -EOPNOTSUPP;
    pr_registration_record reg;
    if (read_pr_record(arg, &reg))
        return -EFAULT;
    // Flags other than PR_FL_IGNORE_KEY are refused instead of ignored, so a caller never believes
    // an unsupported option took effect. Release, preempt and clear accept no flags at all.
    if (reg.flags & ~PR_FL_IGNORE_KEY)
        return -EOPNOTSUPP;
    return ops->pr_register(bdev, reg.old_key, reg.new_key, reg.flags);
}

int blkdev_pr_reserve(block_device* bdev, unsigned long arg)
{
    const pr_ops* ops = bdev_pr_ops(bdev);
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (!ops || !ops->pr_reserve)
        return -EOPNOTSUPP;
    pr_reservation_record rsv;
    if (read_pr_record(arg, &rsv))
        return -EFAULT;
    if (rsv.flags & ~PR_FL_IGNORE_KEY)
        return -EOPNOTSUPP;
    return ops->pr_reserve(bdev, rsv.key, rsv.type, rsv.flags);
}

int blkdev_pr_release(block_device* bdev, unsigned long arg)
{
    const pr_ops* ops = bdev_pr_ops(bdev);
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (!ops || !ops->pr_release)
        return -EOPNOTSUPP;
    pr_reservation_record rsv;
    if (read_pr_record(arg, &rsv))
        return -EFAULT;
    if (rsv.flags)
        return -EOPNOTSUPP;
    return ops->pr_release(bdev, rsv.key, rsv.type);
}

// Serves both preempt commands; abort is the only difference and is handed to the driver's single
// pr_preempt operation.
int blkdev_pr_preempt(block_device* bdev, unsigned long arg, bool abort)
{
    const pr_ops* ops = bdev_pr_ops(bdev);
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (!ops || !ops->pr_preempt)
        return -EOPNOTSUPP;
    pr_preempt_record p;
    if (read_pr_record(arg, &p))
        return -EFAULT;
    if (p.flags)
        return -EOPNOTSUPP;
    return ops->pr_preempt(bdev, p.old_key, p.new_key, p.type, abort);
}

int blkdev_pr_clear(block_device* bdev, unsigned long arg)
{
    const pr_ops* ops = bdev_pr_ops(bdev);
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (!ops || !ops->pr_clear)
        return -EOPNOTSUPP;
    pr_clear_record c;
    if (read_pr_record(arg, &c))
        return -EFAULT;
    if (c.flags)
        return -EOPNOTSUPP;
    return ops->pr_clear(bdev, c.key);
}

}  // namespace

int __blkdev_driver_ioctl(block_device* bdev, u32 mode, unsigned cmd, unsigned long arg)
{
    gendisk* disk = bdev->bd_gendisk;
    if (disk->fops->ioctl)
        return disk->fops->ioctl(bdev, mode, cmd, arg);
    return -ENOTTY;
}

// Takes no lock itself: blkdev_reread_part wraps it in bd_mutex, and a caller that already holds
// that mutex must use this form, as locking it again would deadlock.
int __blkdev_reread_part(block_device* bdev)
{
    gendisk* disk = bdev->bd_gendisk;
    if (!disk_part_scan_enabled(disk) || bdev != bdev->bd_whole)
        return -EINVAL;
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    return disk_scan_partitions(disk, bdev);
}

int blkdev_reread_part(block_device* bdev)
{
    mutex_guard g(&bdev->bd_mutex);
    return __blkdev_reread_part(bdev);
}

int blkdev_ioctl(block_device* bdev, u32 mode, unsigned cmd, unsigned long arg)
{
    request_queue* q = ioctl_queue(bdev);
    switch (cmd) {
    case BLKFLSBUF:
        return blkdev_flushbuf(bdev, mode, cmd, arg);
    case BLKROSET:
        return blkdev_roset(bdev, mode, cmd, arg);
    case BLKDISCARD:
        return blk_ioctl_discard_range(bdev, mode, arg, false);
    case BLKSECDISCARD:
        return blk_ioctl_discard_range(bdev, mode, arg, true);
    case BLKZEROOUT:
        return blk_ioctl_zeroout_range(bdev, mode, arg);
    case BLKREPORTZONE:
    case BLKRESETZONE:
        return -ENOTTY;  // zoned devices are not supported
    case BLKGETZONESZ:
        return put_arg<unsigned>(arg, q && queue_zoned(q) ? q->limits.chunk_sectors : 0);
    case BLKGETNRZONES:
        return put_arg<unsigned>(arg, 0);
    case HDIO_GETGEO:
        return blkdev_getgeo(bdev, arg);
    case BLKRAGET:
    case BLKFRAGET: {
        if (!arg)
            return -EINVAL;
        backing_dev_info* bdi = ioctl_bdi(bdev);
        // Converts pages to 512-byte sectors: with 4096-byte pages, 32 pages are reported as 256.
        return put_arg<unsigned long>(arg, u32(bdi ? bdi->ra_pages : 0) * u32(PAGE_SIZE) / 512u);
    }
    case BLKROGET:
        return put_arg<int>(arg, bdev_read_only(bdev) ? 1 : 0);
    case BLKBSZGET:
        return put_arg<int>(arg, int(bdev->bd_blksize));
    case BLKSSZGET:
        return put_arg<int>(arg, int(bdev_lbs(bdev)));
    case BLKPBSZGET:
        return put_arg<unsigned>(arg, q ? q->limits.physical_block_size : 512);
    case BLKIOMIN:
        return put_arg<unsigned>(arg, q ? q->limits.io_min : 0);
    case BLKIOOPT:
        return put_arg<unsigned>(arg, q ? q->limits.io_opt : 0);
    case BLKALIGNOFF: {
        int off = 0;
        // Misalignment takes precedence and is reported as -1. Otherwise a partition reports its
        // own offset and any other device the queue's.
        if (q && q->limits.misaligned)
            off = -1;
        else if (bdev != bdev->bd_whole && bdev->bd_part_rec)
            off = int(bdev->bd_part_rec->alignment_offset);
        else if (q)
            off = int(q->limits.alignment_offset);
        return put_arg<int>(arg, off);
    }
    case BLKDISCARDZEROES:
        return put_arg<unsigned>(arg, 0);
    case BLKSECTGET: {
        u32 max = q ? q->limits.max_sectors : 0;
        // The result is 16 bits wide, so larger limits are capped: 65536 sectors is reported as
        // 65535, where a plain cast would give 0.
        return put_arg<u16>(arg, u16(max < 0xffff ? max : 0xffff));
    }
    case BLKROTATIONAL:
        return put_arg<u16>(arg, q && queue_nonrot(q) ? 0 : 1);
    case BLKRASET:
    case BLKFRASET: {
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        backing_dev_info* bdi = ioctl_bdi(bdev);
        // Here arg is the value itself, in 512-byte sectors, not a user pointer. The division
        // rounds down to whole pages: with 4096-byte pages, 256 becomes 32 pages and 15 becomes 1.
        // Without backing info the command still returns 0.
        if (bdi)
            bdi->ra_pages = u32(arg) * 512u / u32(PAGE_SIZE);
        return 0;
    }
    case BLKBSZSET:
        return blkdev_bszset(bdev, mode, arg);
    case BLKPG:
        return blkpg_ioctl_handler(bdev, arg);
    case BLKRRPART:
        return blkdev_reread_part(bdev);
    case BLKGETSIZE: {
        u64 sectors = bdev_bytes(bdev) >> 9;
        // A count that does not fit 32 bits is refused even where unsigned long is wider: a 2 TiB
        // device has 4294967296 sectors and gets -EFBIG. BLKGETSIZE64 reports such sizes in bytes.
        if (sectors > 0xffffffffull)
            return -EFBIG;
        return put_arg<unsigned long>(arg, (unsigned long)sectors);
    }
    case BLKGETSIZE64:
        return put_arg<u64>(arg, bdev_bytes(bdev));
    case BLKTRACESTART:
    case BLKTRACESTOP:
    case BLKTRACESETUP:
    case BLKTRACETEARDOWN:
        return -ENOTTY;  // no block tracing
    case IOC_PR_REGISTER:
        return blkdev_pr_register(bdev, arg);
    case IOC_PR_RESERVE:
        return blkdev_pr_reserve(bdev, arg);
    case IOC_PR_RELEASE:
        return blkdev_pr_release(bdev, arg);
    case IOC_PR_PREEMPT:
        return blkdev_pr_preempt(bdev, arg, false);
    case IOC_PR_PREEMPT_ABORT:
        return blkdev_pr_preempt(bdev, arg, true);
    case IOC_PR_CLEAR:
        return blkdev_pr_clear(bdev, arg);
    default:
        // Only commands with no case above arrive here, so a driver cannot override those cases,
        // apart from BLKFLSBUF and BLKROSET, whose handlers ask it first.
        return __blkdev_driver_ioctl(bdev, mode, cmd, arg);
    }
}

}  // namespace varnu
