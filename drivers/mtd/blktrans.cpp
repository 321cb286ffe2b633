// The block translation layer (blktrans.h): it follows the MTD registry through a notifier,
// lets each translation make its disks, and carries their block requests to the
// translation's sector operations.
//
// Lock order: mtd_table_mutex, then a disk's `lock`. blktrans_ref_lock nests inside neither
// and is taken alone. A disk's pending list is touched with interrupts off only.
//
// A record lives from add_mtd_blktrans_dev to the last reference: the registry's (dropped by
// del_mtd_blktrans_dev), one while the block device is open, and one per lookup. The queue's
// private data (its tag set's driver data) is cleared at deletion, so that requests arriving
// afterwards fail; the disk's is cleared only with the record itself.
#include <varnu/mtd/blktrans.h>

#include <asm/cacheflush.h>

#include <uapi/varnu/blkdev.h>
#include <varnu/bio.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/genhd.h>
#include <varnu/irqflags.h>
#include <varnu/kernel.h>
#include <varnu/lock_guard.h>
#include <varnu/mm_types.h>
#include <varnu/module.h>
#include <varnu/mtd/mtd.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>

namespace varnu {

DEFINE_MUTEX(blktrans_ref_lock);

namespace {

// The registered translations, newest first (mtd_table_mutex).
constinit list_head translations = list_head_init(translations);

void trans_dev_release(mtd_trans_dev* dev)
{
    dev->disk->private_data = nullptr;
    blk_cleanup_queue(dev->queue);
    blk_mq_free_tag_set(dev->tag_set);
    kfree(dev->tag_set);
    put_disk(dev->disk);
    list_unlink(&dev->link);
    kfree(dev);
}

void trans_dev_hold(mtd_trans_dev* dev)
{
    mutex_guard g(&blktrans_ref_lock);
    refcount_inc(&dev->ref);
}

void trans_dev_put(mtd_trans_dev* dev)
{
    mutex_guard g(&blktrans_ref_lock);
    if (refcount_dec_and_test(&dev->ref))
        trans_dev_release(dev);
}

// The record of a disk with a reference, or null once it has gone.
mtd_trans_dev* mtd_trans_dev_get(gendisk* disk)
{
    mutex_guard g(&blktrans_ref_lock);
    auto* dev = static_cast<mtd_trans_dev*>(disk->private_data);
    if (dev)
        refcount_inc(&dev->ref);
    return dev;
}

mtd_trans_dev* queue_record(blk_mq_hctx* hctx) { return static_cast<mtd_trans_dev*>(hctx->queue->tag_set->driver_data); }

// A flush, a discard or an operation the layer does not carry, at the request's position.
blk_status_t trans_other_request(mtd_translation* tr, mtd_trans_dev* dev, request* rq)
{
    switch (rq_op_number(rq)) {
    case BIO_OP_FLUSH:
        if (!tr->flush)
            return BLK_STATUS_OK;
        return tr->flush(dev) ? BLK_STATUS_IO : BLK_STATUS_OK;
    case BIO_OP_DISCARD: {
        u32 bytes = rq_cur_piece_bytes(rq);
        if (!tr->discard || rq->sector + (bytes >> 9) > disk_capacity(dev->disk))
            return BLK_STATUS_IO;
        unsigned long block = static_cast<unsigned long>((rq->sector << 9) >> tr->sector_shift);
        return tr->discard(dev, block, bytes >> tr->sector_shift) ? BLK_STATUS_IO : BLK_STATUS_OK;
    }
    default:
        return BLK_STATUS_IO;
    }
}

// One page piece of a read or write at `sector`, sector by sector; the first failing sector
// fails the piece.
blk_status_t trans_data_piece(mtd_translation* tr, mtd_trans_dev* dev, bool write, u64 sector, const bvec& piece)
{
    if (sector + (piece.len >> 9) > disk_capacity(dev->disk))
        return BLK_STATUS_IO;
    unsigned long block = static_cast<unsigned long>((sector << 9) >> tr->sector_shift);
    unsigned long nsect = piece.len >> tr->sector_shift;
    char* buf = static_cast<char*>(kmap(piece.page)) + piece.offset;
    if (!write) {
        for (; nsect > 0; nsect--, block++, buf += tr->sector_size)
            if (tr->read_sector(dev, block, buf))
                return BLK_STATUS_IO;
        // Filled by the CPU: the lines go out before anyone maps the page.
        flush_dcache_page(piece.page);
        return BLK_STATUS_OK;
    }
    // A read-only disk takes no write: a cache in front of the flash would accept it and lose
    // it when the flash refuses the write-back.
    if (!tr->write_sector || dev->read_only)
        return BLK_STATUS_IO;
    flush_dcache_page(piece.page);
    for (; nsect > 0; nsect--, block++, buf += tr->sector_size)
        if (tr->write_sector(dev, block, buf))
            return BLK_STATUS_IO;
    return BLK_STATUS_OK;
}

// A read or write, one page piece at a time, each under the disk's lock. The block layer
// hears of each run of pieces that ended alike in one update, outside the lock (completions
// may submit more); the request ends with the status of its last piece.
void trans_data_request(mtd_translation* tr, mtd_trans_dev* dev, request* rq)
{
    const bool write = rq_op_number(rq) == BIO_OP_WRITE;
    blk_status_t run_status = BLK_STATUS_OK;
    u32 run_bytes = 0;
    bio* b = rq->bio_head;
    bvec_iter it = b ? b->iter : bvec_iter{};
    while (b) {
        if (!it.size) {
            b = b->next;
            if (b)
                it = b->iter;
            continue;
        }
        bvec piece = bio_iter_piece(b, it);
        blk_status_t status;
        {
            mutex_guard l(&dev->lock);
            status = trans_data_piece(tr, dev, write, it.sector, piece);
        }
        if (run_bytes && status != run_status) {
            // The request stands at the run's start: reported, it stands at this piece.
            (void)blk_update_request(rq, run_status, run_bytes);
            b = rq->bio_head;
            it = b->iter;
            run_bytes = 0;
        }
        run_status = status;
        run_bytes += piece.len;
        bio_iter_forward(b, &it, piece.len);
    }
    if (!blk_update_request(rq, run_status, run_bytes))
        __blk_mq_end_request(rq, run_status);
}

request* take_pending(mtd_trans_dev* dev)
{
    request* rq = list_first_entry_or_null(&dev->pending, &request::queue_link);
    if (rq) {
        list_unlink_init(&rq->queue_link);
        blk_mq_start_request(rq);
    }
    return rq;
}

// Entered and left with interrupts off. Each pass takes the oldest request and works
// through it under the disk's lock; with nothing pending, background work runs once until
// the next request.
void trans_run_pending(mtd_trans_dev* dev)
{
    mtd_translation* tr = dev->translation;
    request* rq = nullptr;
    bool background_done = false;
    for (;;) {
        dev->background_stop = false;
        if (!rq) {
            rq = take_pending(dev);
            if (!rq) {
                if (!tr->background || background_done)
                    return;
                local_irq_enable();
                {
                    mutex_guard l(&dev->lock);
                    tr->background(dev);
                }
                local_irq_disable();
                // Cut short by a new request: run again once the queue is empty.
                background_done = !dev->background_stop;
                continue;
            }
        }
        local_irq_enable();
        u32 op = rq_op_number(rq);
        if (op == BIO_OP_READ || op == BIO_OP_WRITE) {
            trans_data_request(tr, dev, rq);
            rq = nullptr;
        } else {
            blk_status_t status;
            {
                mutex_guard l(&dev->lock);
                status = trans_other_request(tr, dev, rq);
            }
            if (!blk_update_request(rq, status, rq_cur_piece_bytes(rq))) {
                __blk_mq_end_request(rq, status);
                rq = nullptr;
            }
        }
        background_done = false;
        local_irq_disable();
    }
}

blk_status_t trans_queue_rq(blk_mq_hctx* hctx, const blk_mq_issue_args* args)
{
    request* rq = args->rq;
    mtd_trans_dev* dev = queue_record(hctx);
    if (!dev) {
        blk_mq_start_request(rq);
        return BLK_STATUS_IO;
    }
    unsigned long flags = local_irq_save();
    list_push_back(&rq->queue_link, &dev->pending);
    trans_run_pending(dev);
    local_irq_restore(flags);
    return BLK_STATUS_OK;
}

const blk_mq_ops trans_mq_ops = {
    .queue_rq = trans_queue_rq,
};

// Open and release run under mtd_table_mutex, unless this task holds it already: adding a
// disk with partitions opens it to read the table from inside add_mtd_blktrans_dev, whose
// caller holds the mutex. Waiting for it there would never end.
bool lock_table()
{
    if (__mutex_owner(&mtd_table_mutex) == current)
        return false;
    mutex_lock(&mtd_table_mutex);
    return true;
}

void unlock_table(bool taken)
{
    if (taken)
        mutex_unlock(&mtd_table_mutex);
}

int trans_disk_open(block_device* bdev, u32 mode)
{
    mtd_trans_dev* dev = mtd_trans_dev_get(bdev->bd_gendisk);
    if (!dev)
        return -ERESTARTSYS;
    mtd_translation* tr = dev->translation;
    int ret = 0;
    const bool table = lock_table();
    {
        mutex_guard l(&dev->lock);
        if (dev->open_count) {
            dev->open_count++;
        } else {
            trans_dev_hold(dev);
            __module_get(tr->owner);
            if (!dev->mtd) {
                // Removed while the disk was being opened: requests will fail.
                dev->open_count++;
            } else if (tr->open && (ret = tr->open(dev)) != 0) {
                module_put(tr->owner);
                trans_dev_put(dev);
            } else if ((ret = __get_mtd_device(dev->mtd)) != 0) {
                if (tr->release)
                    tr->release(dev);
                module_put(tr->owner);
                trans_dev_put(dev);
            } else {
                dev->file_mode = mode;
                dev->open_count++;
            }
        }
    }
    unlock_table(table);
    trans_dev_put(dev);
    return ret;
}

void trans_disk_release(gendisk* disk, u32)
{
    mtd_trans_dev* dev = mtd_trans_dev_get(disk);
    if (!dev)
        return;
    mtd_translation* tr = dev->translation;
    const bool table = lock_table();
    {
        mutex_guard l(&dev->lock);
        if (!--dev->open_count) {
            // Our lookup's reference keeps the record until the locks are released.
            trans_dev_put(dev);
            module_put(tr->owner);
            if (dev->mtd) {
                if (tr->release)
                    tr->release(dev);
                __put_mtd_device(dev->mtd);
            }
        }
    }
    unlock_table(table);
    trans_dev_put(dev);
}

int trans_disk_ioctl(block_device* bdev, u32, unsigned cmd, unsigned long)
{
    mtd_trans_dev* dev = mtd_trans_dev_get(bdev->bd_gendisk);
    if (!dev)
        return -ENXIO;
    int ret = -ENXIO;
    {
        mutex_guard l(&dev->lock);
        if (dev->mtd) {
            if (cmd == BLKFLSBUF)
                ret = dev->translation->flush ? dev->translation->flush(dev) : 0;
            else
                ret = -ENOTTY;
        }
    }
    trans_dev_put(dev);
    return ret;
}

int trans_disk_getgeo(block_device* bdev, hd_geometry_record* geo)
{
    mtd_trans_dev* dev = mtd_trans_dev_get(bdev->bd_gendisk);
    if (!dev)
        return -ENXIO;
    int ret = -ENXIO;
    {
        mutex_guard l(&dev->lock);
        if (dev->mtd)
            ret = dev->translation->get_geometry ? dev->translation->get_geometry(dev, geo) : -ENOTTY;
    }
    trans_dev_put(dev);
    return ret;
}

const block_device_operations trans_disk_ops = {
    .open = trans_disk_open,
    .release = trans_disk_release,
    .ioctl = trans_disk_ioctl,
    .getgeo = trans_disk_getgeo,
};

// Numbers each record in the translation's list, ascending: a fixed number goes before the
// first larger one, -1 takes the first gap. With blktrans_ref_lock held.
int link_numbered(mtd_translation* tr, mtd_trans_dev* dev)
{
    list_head* before = &tr->devices;
    int last = -1;
    for (mtd_trans_dev* d : list_entries(&tr->devices, &mtd_trans_dev::link)) {
        if (dev->number == -1) {
            if (d->number != last + 1) {
                dev->number = last + 1;
                before = &d->link;
                break;
            }
        } else if (d->number == dev->number) {
            return -EBUSY;
        } else if (d->number > dev->number) {
            before = &d->link;
            break;
        }
        last = d->number;
    }
    if (dev->number == -1)
        dev->number = last + 1;
    // Minor numbers run out, and with partitions two letters name at most 27 x 26 disks.
    if (dev->number > int(MINORMASK >> tr->minor_bits) || (tr->minor_bits && dev->number >= 27 * 26))
        return -EBUSY;
    list_push_back(&dev->link, before);
    return 0;
}

void unlink_record(mtd_trans_dev* dev)
{
    mutex_guard g(&blktrans_ref_lock);
    list_unlink(&dev->link);
}

void name_disk(gendisk* disk, const mtd_translation* tr, int number)
{
    if (!tr->minor_bits)
        snprintf(disk->disk_name, DISK_NAME_LEN, "%s%d", tr->name, number);
    else if (number < 26)
        snprintf(disk->disk_name, DISK_NAME_LEN, "%s%c", tr->name, 'a' + number);
    else
        snprintf(disk->disk_name, DISK_NAME_LEN, "%s%c%c", tr->name, 'a' - 1 + number / 26, 'a' + number % 26);
}

void trans_mtd_added(mtd_device* mtd)
{
    if (mtd->type == MTD_ABSENT)
        return;
    for (mtd_translation* tr : list_entries(&translations, &mtd_translation::link))
        tr->add_device(tr, mtd);
}

void trans_mtd_removed(mtd_device* mtd)
{
    for (mtd_translation* tr : list_entries(&translations, &mtd_translation::link))
        for (mtd_trans_dev* dev : list_entries_safe(&tr->devices, &mtd_trans_dev::link))
            if (dev->mtd == mtd)
                tr->remove_disk(dev);
}

mtd_notifier trans_notifier = {
    .add = trans_mtd_added,
    .remove = trans_mtd_removed,
    .list = {},
};
bool trans_notifier_registered;

}  // namespace

int add_mtd_blktrans_dev(mtd_trans_dev* dev)
{
    mtd_translation* tr = dev->translation;
    BUG_ON(!mutex_is_locked(&mtd_table_mutex));
    {
        mutex_guard g(&blktrans_ref_lock);
        int err = link_numbered(tr, dev);
        if (err)
            return err;
    }
    __mutex_init(&dev->lock, "&new->lock", nullptr);
    refcount_set(&dev->ref, 1);
    if (!tr->write_sector)
        dev->read_only = 1;
    list_init(&dev->pending);

    gendisk* disk = alloc_disk(1 << tr->minor_bits);
    if (!disk) {
        unlink_record(dev);
        return -ENOMEM;
    }
    dev->disk = disk;
    disk->private_data = dev;
    disk->major = tr->major;
    disk->first_minor = dev->number << tr->minor_bits;
    disk->fops = &trans_disk_ops;
    name_disk(disk, tr, dev->number);
    disk_set_capacity(disk, (u64(dev->size) * u64(tr->sector_size)) >> 9);

    int err = -ENOMEM;
    dev->tag_set = static_cast<blk_mq_tag_set*>(kzalloc(sizeof(blk_mq_tag_set), GFP_KERNEL));
    if (!dev->tag_set)
        goto err_disk;
    dev->queue = blk_mq_init_sq_queue(dev->tag_set, &trans_mq_ops, 2, MQ_SET_SHOULD_MERGE | MQ_SET_BLOCKING);
    if (IS_ERR(dev->queue)) {
        err = int(PTR_ERR(dev->queue));
        dev->queue = nullptr;
        kfree(dev->tag_set);
        dev->tag_set = nullptr;
        goto err_disk;
    }
    {
        request_queue* q = dev->queue;
        if (tr->flush)
            blk_queue_write_cache(q, true, false);
        dev->tag_set->driver_data = dev;
        blk_queue_logical_block_size(q, u32(tr->sector_size));
        blk_queue_flag_set(QF_NONROT, q);
        blk_queue_flag_clear(QF_ADD_RANDOM, q);
        if (tr->discard) {
            blk_queue_flag_set(QF_DISCARD, q);
            blk_queue_max_discard_sectors(q, ~u32(0));
        }
        disk->queue = q;
    }
    if (dev->read_only)
        set_disk_ro(disk, 1);
    device_add_disk(&dev->mtd->device, disk, nullptr);
    if (dev->disk_attributes && sysfs_create_group(&disk_dev(disk)->kobj, dev->disk_attributes))
        pr_warn("%s: extra attributes not created\n", disk->disk_name);
    return 0;

err_disk:
    put_disk(disk);
    dev->disk = nullptr;
    unlink_record(dev);
    return err;
}

int del_mtd_blktrans_dev(mtd_trans_dev* old)
{
    BUG_ON(!mutex_is_locked(&mtd_table_mutex));
    if (old->disk_attributes)
        sysfs_remove_group(&disk_dev(old->disk)->kobj, old->disk_attributes);
    del_gendisk(old->disk);
    {
        irq_save_guard irq;
        old->tag_set->driver_data = nullptr;
    }
    // Whatever is in flight finishes; what comes later fails for want of a record.
    blk_mq_freeze_queue(old->queue);
    blk_mq_quiesce_queue(old->queue);
    blk_mq_unquiesce_queue(old->queue);
    blk_mq_unfreeze_queue(old->queue);
    {
        mutex_guard l(&old->lock);
        if (old->open_count) {
            if (old->translation->release)
                old->translation->release(old);
            __put_mtd_device(old->mtd);
        }
        old->mtd = nullptr;
    }
    trans_dev_put(old);
    return 0;
}

bool mtd_blktrans_cease_background(mtd_trans_dev* dev) { return dev->background_stop; }

int register_mtd_blktrans(mtd_translation* tr)
{
    // Before any translation is listed, so the replay of the devices there makes no disks.
    if (!trans_notifier_registered) {
        trans_notifier_registered = true;
        register_mtd_user(&trans_notifier);
    }
    mutex_guard m(&mtd_table_mutex);
    int ret = register_blkdev(unsigned(tr->major), tr->name);
    if (ret < 0) {
        pr_warn("Unable to register %s block device on major %d: %d\n", tr->name, tr->major, ret);
        return ret;
    }
    if (ret)
        tr->major = ret;
    tr->sector_shift = __builtin_ctz(unsigned(tr->sector_size));
    list_init(&tr->devices);
    list_push_front(&tr->link, &translations);
    for (int id = 0; mtd_device* mtd = __mtd_next_device(id); id = mtd->index + 1)
        if (mtd->type != MTD_ABSENT)
            tr->add_device(tr, mtd);
    return 0;
}

int deregister_mtd_blktrans(mtd_translation* tr)
{
    mutex_guard m(&mtd_table_mutex);
    list_unlink(&tr->link);
    for (mtd_trans_dev* dev : list_entries_safe(&tr->devices, &mtd_trans_dev::link))
        tr->remove_disk(dev);
    unregister_blkdev(unsigned(tr->major), tr->name);
    BUG_ON(!list_empty(&tr->devices));
    return 0;
}

}  // namespace varnu
