// Read-only block devices on UBI volumes, "ubiblock%d_%d": made at boot from "ubi.block", by
// the volume node's ioctl, and for a volume named "rootfs" that holds no UBIFS.
//
// devices_mutex serialises creation, removal, re-size and the search of ubiblock_devices; each
// device's dev_mutex guards its descriptor and open count and nests inside devices_mutex. A
// device holds its volume open only while the block device is open, so updates and re-sizes
// (which need the volume exclusively) work while it is not mounted. Reads run on the device's
// own work queue, one work item per request, straight into the request's pages.
#include "params.h"

#include <asm/cacheflush.h>

#include <varnu/blk-mq.h>
#include <varnu/blkdev.h>
#include <varnu/errno.h>
#include <varnu/genhd.h>
#include <varnu/idr.h>
#include <varnu/initramfs.h>
#include <varnu/kernel.h>
#include <varnu/ktl/new.h>
#include <varnu/kstrtox.h>
#include <varnu/lock_guard.h>
#include <varnu/math64.h>
#include <varnu/printk.h>
#include <varnu/scatterlist.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/workqueue.h>

#include <uapi/varnu/blkdev.h>

#include "ubi.h"

namespace varnu {

// Presents UBI volumes to the block layer as disks that answer only reads. Parameter values are
// parsed into ubiblock_params; ubiblock_init turns them, and a suitable "rootfs" volume, into
// ubiblock records, which volume notifications later re-size or remove. A read goes from
// ubiblock_queue_rq through the record's workqueue to ubiblock_do_work, which maps the pages,
// calls ubiblock_read and ends the request. ubiblock_read uses the descriptor that ubiblock_open
// obtained, so I/O depends on an open disk.
ubiblock_param ubiblock_params[UBIBLOCK_MAX_DEVICES];
// Number of valid entries. It grows only after a value has parsed completely, so a refused value
// leaves its slot to the next one.
int ubiblock_devs;

// "ubi.block": "dev,vol", "dev,name" or the path of a volume node; fields after the second
// are ignored.
int ubiblock_set_param(const char* val, const kernel_param* kp)
{
    if (!val)
        return -EINVAL;
    // A result equal to the limit means that no terminator was found within it. Each length that
    // passes the checks leaves room in buf for len + 1 bytes, terminator included.
    size_t len = strnlen(val, UBIBLOCK_PARAM_LEN);
    if (len == 0) {
        pr_warn("UBI: block: empty 'block=' parameter - ignored\n");
        return 0;
    }
    if (len == UBIBLOCK_PARAM_LEN) {
        pr_err("UBI: block: parameter \"%s\" is too long, max. is %d\n", val, UBIBLOCK_PARAM_LEN);
        return -EINVAL;
    }
    // The table has room for 32 values; a further one is refused, not written past it.
    if (ubiblock_devs == UBIBLOCK_MAX_DEVICES) {
        pr_err("UBI error: block: too many parameters, max. is %d\n", UBIBLOCK_MAX_DEVICES);
        return -EINVAL;
    }

    char buf[UBIBLOCK_PARAM_LEN + 1];
    memcpy(buf, val, len + 1);
    if (buf[len - 1] == '\n')
        buf[len - 1] = '\0';

    char* pbuf = buf;
    char* tokens[2];
    // After the last field strsep sets pbuf to null and then returns null, so a value without a
    // comma leaves tokens[1] null.
    for (char*& t : tokens)
        t = strsep(&pbuf, ",");

    ubiblock_param* p = &ubiblock_params[ubiblock_devs];
    // -1 tells open_volume_desc what is missing: "/dev/ubi0_3" is stored as -1, -1 and the path,
    // "0,data" as 0, -1 and "data", "0,3" as 0, 3 and an empty name.
    if (!tokens[1]) {
        p->ubi_num = -1;
        p->vol_id = -1;
        strlcpy(p->name, tokens[0], sizeof(p->name));
    } else {
        if (kstrtoint(tokens[0], 10, &p->ubi_num))
            return -EINVAL;
        // A number wins over a name: "0,12" means volume 12, even if some volume is named "12".
        if (kstrtoint(tokens[1], 10, &p->vol_id)) {
            p->vol_id = -1;
            strlcpy(p->name, tokens[1], sizeof(p->name));
        } else {
            p->name[0] = '\0';
        }
    }
    ubiblock_devs++;
    return 0;
}

namespace {
const kernel_param_ops ubiblock_param_ops = {.set = ubiblock_set_param};
}  // namespace

component_param_cb(ubi, block, &ubiblock_param_ops, nullptr, 0);

namespace {

constexpr int UBIBLOCK_QUEUE_DEPTH = 64;
constexpr u32 UBIFS_NODE_MAGIC = 0x06101831;  // read little-endian from the volume's start

// Per-request data, allocated by the block layer together with the request. blk_mq_rq_cmd and
// blk_mq_rq_of_cmd convert between the two, so no pointer back to the request is stored.
struct ubiblock_pdu {
    work_item work;
    ubi_sgl usgl;
};

// One record per disk. The disk's private_data and the queue's queuedata point to it, so it may be
// freed only after ubiblock_cleanup.
struct ubiblock {
    ubi_volume_desc* desc;  // while the block device is open; guarded by dev_mutex
    int ubi_num;
    int vol_id;
    int refcnt;             // guarded by dev_mutex
    int leb_size;
    gendisk* gd;
    request_queue* rq;
    workqueue* wq;
    mutex dev_mutex;
    list_head list;
    blk_mq_tag_set tag_set;

    ubiblock() = default;
    NONCOPYABLE(ubiblock);
};

int ubiblock_major;
constinit list_head ubiblock_devices = list_head_init(ubiblock_devices);
DEFINE_MUTEX(devices_mutex);
idr ubiblock_minor_idr = IDR_INIT;

// The caller holds devices_mutex for the walk and for as long as it uses the result, since
// ubiblock_remove unlinks records under that mutex and then frees them.
ubiblock* find_dev_nolock(int ubi_num, int vol_id)
{
    for (ubiblock* dev : list_entries(&ubiblock_devices, &ubiblock::list))
        if (dev->ubi_num == ubi_num && dev->vol_id == vol_id)
            return dev;
    return nullptr;
}

// Reads len bytes at pos of the volume, split at LEB ends, into the request's pages.
int ubiblock_read(ubiblock_pdu* pdu)
{
    request* req = blk_mq_rq_of_cmd(pdu);
    auto* dev = static_cast<ubiblock*>(req->queue->queuedata);
    u64 pos = req->sector << 9;
    int to_read = int(req->data_len);
    u32 offset;
    // With a LEB size of 126976, sector 247 is byte 126464, so leb is 0 and offset 126464. A
    // 4096-byte request then takes 512 bytes from LEB 0 and the other 3584 from the start of LEB
    // 1.
    int leb = int(u64_div_rem32(pos, u32(dev->leb_size), &offset));
    while (to_read > 0) {
        int bytes = to_read;
        if (int(offset) + to_read > dev->leb_size)
            bytes = dev->leb_size - int(offset);
        // The same usgl serves all pieces of the request. An error on one piece fails the whole
        // request, even if earlier LEBs were read.
        int ret = ubi_leb_read_sg(dev->desc, leb, &pdu->usgl, int(offset), bytes, 0);
        if (ret < 0)
            return ret;
        to_read -= bytes;
        leb++;
        offset = 0;
    }
    return 0;
}

// Ending the request comes last: after blk_mq_end_request the block layer may reuse the request,
// and with it the pdu this function works on.
void ubiblock_do_work(work_item* work)
{
    auto* pdu = container_of(work, &ubiblock_pdu::work);
    request* req = blk_mq_rq_of_cmd(pdu);
    blk_mq_start_request(req);
    // The scatter list covers the request's pages: each LEB read lands where it belongs.
    int nsegs = blk_rq_map_sg(req->queue, req, pdu->usgl.sg);
    int ret = ubiblock_read(pdu);
    // Filled by the CPU: the lines go out before anyone maps the pages.
    sg_page_walk piter;
    // The walk is limited to the nsegs entries that were mapped, not the whole table.
    __sg_page_iter_start(&piter, pdu->usgl.sg, unsigned(nsegs), 0);
    while (__sg_page_iter_next(&piter))
        flush_dcache_page(sg_page_iter_page(&piter));
    blk_mq_end_request(req, errno_to_blk_status(ret));
}

// Hands the read to the workqueue, because dispatch is no place to sleep on flash. An operation
// other than a read is refused before the request is started.
blk_status_t ubiblock_queue_rq(blk_mq_hctx* hctx, const blk_mq_issue_args* args)
{
    request* req = args->rq;
    auto* dev = static_cast<ubiblock*>(hctx->queue->queuedata);
    if (rq_op_number(req) != BIO_OP_READ)
        return BLK_STATUS_IO;
    auto* pdu = static_cast<ubiblock_pdu*>(blk_mq_rq_cmd(req));
    // Request slots are reused while ubiblock_init_request runs once per slot, so the list
    // position must be reset for each read.
    ubi_sgl_init(&pdu->usgl);
    queue_work(dev->wq, &pdu->work);
    return BLK_STATUS_OK;
}

int ubiblock_init_request(blk_mq_tag_set* set, request* req, unsigned hctx_idx, int numa_node)
{
    auto* pdu = static_cast<ubiblock_pdu*>(blk_mq_rq_cmd(req));
    sg_init_table(pdu->usgl.sg, UBI_MAX_SG_COUNT);
    INIT_WORK(&pdu->work, ubiblock_do_work);
    return 0;
}

const blk_mq_ops ubiblock_mq_ops = {
    .queue_rq = ubiblock_queue_rq,
    .init_request = ubiblock_init_request,
};

// The first open opens the volume, and that descriptor serves everyone until the last release.
// After a failure refcnt stays 0, so the next open tries again.
int ubiblock_open(block_device* bdev, u32 mode)
{
    auto* dev = static_cast<ubiblock*>(bdev->bd_gendisk->private_data);
    mutex_guard m(&dev->dev_mutex);
    if (dev->refcnt > 0) {
        // The volume is open already; only the count changes.
        dev->refcnt++;
        return 0;
    }
    if (mode & BLK_OPEN_WRITE)
        return -EROFS;
    dev->desc = ubi_open_volume(dev->ubi_num, dev->vol_id, UBI_READONLY);
    if (IS_ERR(dev->desc)) {
        int err = int(PTR_ERR(dev->desc));
        dev_err(disk_dev(dev->gd), "failed to open ubi volume %d_%d", dev->ubi_num, dev->vol_id);
        // An error pointer must not stay behind, as ubiblock_remove_all takes a non-null desc for
        // a volume still open.
        dev->desc = nullptr;
        return err;
    }
    dev->refcnt = 1;
    return 0;
}

void ubiblock_release(gendisk* gd, u32 mode)
{
    auto* dev = static_cast<ubiblock*>(gd->private_data);
    mutex_guard m(&dev->dev_mutex);
    if (--dev->refcnt == 0) {
        ubi_close_volume(dev->desc);
        dev->desc = nullptr;
    }
}

int ubiblock_getgeo(block_device* bdev, hd_geometry_record* geo)
{
    u64 capacity = disk_capacity(bdev->bd_gendisk);
    geo->heads = 1;
    geo->cylinders = 1;
    geo->sectors = u8(capacity);
    geo->start = 0;
    return 0;
}

const block_device_operations ubiblock_ops = {
    .open = ubiblock_open,
    .release = ubiblock_release,
    .getgeo = ubiblock_getgeo,
};

// Rounds down to whole 512-byte sectors: 1000 bytes give 1 sector and a warning about the last
// 488.
u64 volume_sectors(const ubi_volume_info* vi)
{
    if (vi->used_bytes % 512)
        pr_warn("UBI: block: volume size is not a multiple of 512, last %llu bytes are ignored!\n",
                static_cast<unsigned long long>(vi->used_bytes % 512));
    return u64(vi->used_bytes) >> 9;
}

// Takes a device apart in the reverse order of its creation; the record is the caller's.
void ubiblock_cleanup(ubiblock* dev)
{
    // The order matters: first no new requests arrive, then destroy_workqueue waits for the queued
    // reads, and only then may the queue and the tag set that holds their pdus go.
    del_gendisk(dev->gd);
    destroy_workqueue(dev->wq);
    blk_cleanup_queue(dev->rq);
    blk_mq_free_tag_set(&dev->tag_set);
    dev_info(disk_dev(dev->gd), "released");
    idr_remove(&ubiblock_minor_idr, unsigned(dev->gd->first_minor));
    put_disk(dev->gd);
}

// Counterpart of the placement new in ubiblock_create, hence the explicit destructor call before
// kfree.
void free_dev(ubiblock* dev)
{
    dev->~ubiblock();
    kfree(dev);
}

}  // namespace

// Works from vi alone and does not open the volume, so the caller may have closed its descriptor.
// The record enters the list only when no step can fail any more, so the error paths have nothing
// to unlink.
int ubiblock_create(ubi_volume_info* vi)
{
    u64 disk_capacity_sectors = volume_sectors(vi);
    ubiblock* dev;
    gendisk* gd;
    int ret;
    {
        mutex_guard m(&devices_mutex);
        // Checked under the same lock hold that adds the record, so two callers cannot both create
        // a disk for one volume.
        if (find_dev_nolock(vi->ubi_num, vi->vol_id))
            return -EEXIST;

        void* mem = kzalloc(sizeof(ubiblock), GFP_KERNEL);
        if (!mem)
            return -ENOMEM;
        dev = new (mem) ubiblock;
        mutex_init(&dev->dev_mutex);
        dev->ubi_num = vi->ubi_num;
        dev->vol_id = vi->vol_id;
        dev->leb_size = vi->usable_leb_size;

        gd = alloc_disk(1);
        if (!gd) {
            pr_err("UBI: block: alloc_disk failed\n");
            ret = -ENODEV;
            goto out_free_dev;
        }
        gd->fops = &ubiblock_ops;
        gd->major = ubiblock_major;
        // Takes the lowest free number from 0 up; an end of 0 means no upper limit.
        gd->first_minor = idr_alloc(&ubiblock_minor_idr, dev, 0, 0, GFP_KERNEL);
        if (gd->first_minor < 0) {
            dev_err(disk_dev(gd), "block: dynamic minor allocation failed");
            ret = -ENODEV;
            goto out_put_disk;
        }
        gd->private_data = dev;
        snprintf(gd->disk_name, DISK_NAME_LEN, "ubiblock%d_%d", dev->ubi_num, dev->vol_id);
        disk_set_capacity(gd, disk_capacity_sectors);
        dev->gd = gd;

        dev->tag_set.ops = &ubiblock_mq_ops;
        dev->tag_set.queue_depth = UBIBLOCK_QUEUE_DEPTH;
        dev->tag_set.numa_node = -1;
        dev->tag_set.flags = MQ_SET_SHOULD_MERGE;
        dev->tag_set.cmd_size = sizeof(ubiblock_pdu);
        dev->tag_set.driver_data = dev;
        dev->tag_set.nr_hw_queues = 1;
        ret = blk_mq_alloc_tag_set(&dev->tag_set);
        if (ret) {
            dev_err(disk_dev(gd), "blk_mq_alloc_tag_set failed");
            goto out_remove_minor;
        }
        dev->rq = blk_mq_init_queue(&dev->tag_set);
        if (IS_ERR(dev->rq)) {
            dev_err(disk_dev(gd), "blk_mq_init_queue failed");
            ret = int(PTR_ERR(dev->rq));
            goto out_free_tags;
        }
        // Keeps a request within the pdu's scatter table, which blk_rq_map_sg would otherwise
        // overrun.
        blk_queue_max_segments(dev->rq, UBI_MAX_SG_COUNT);
        dev->rq->queuedata = dev;
        gd->queue = dev->rq;

        // Reads sleep on flash; each request is a work item of the device's own queue.
        dev->wq = alloc_workqueue("%s", 0, 0, gd->disk_name);
        if (!dev->wq) {
            ret = -ENOMEM;
            goto out_free_queue;
        }

        list_push_back(&dev->list, &ubiblock_devices);
        // Set before device_add_disk, which makes the disk visible and open to users at once.
        set_disk_ro(gd, 1);
        device_add_disk(nullptr, gd, nullptr);
        dev_info(disk_dev(gd), "created from ubi%d:%d(%s)", dev->ubi_num, dev->vol_id, vi->name);
    }

    // A root device that is already set stays, so the first "rootfs" disk wins over later ones.
    if (!strcmp(vi->name, "rootfs") && root_dev == 0) {
        pr_notice("ubiblock: device ubiblock%d_%d (%s) set to be root filesystem\n", dev->ubi_num, dev->vol_id,
                  vi->name);
        root_dev = MKDEV(unsigned(gd->major), unsigned(gd->first_minor));
    }
    return 0;

// Each label undoes one step and falls through to the earlier ones; a new setup step needs its
// label at the matching place.
out_free_queue:
    blk_cleanup_queue(dev->rq);
out_free_tags:
    blk_mq_free_tag_set(&dev->tag_set);
out_remove_minor:
    idr_remove(&ubiblock_minor_idr, unsigned(gd->first_minor));
out_put_disk:
    put_disk(gd);
out_free_dev:
    free_dev(dev);
    return ret;
}

int ubiblock_remove(ubi_volume_info* vi)
{
    ubiblock* dev;
    {
        mutex_guard m(&devices_mutex);
        dev = find_dev_nolock(vi->ubi_num, vi->vol_id);
        if (!dev)
            return -ENODEV;
        mutex_guard d(&dev->dev_mutex);
        if (dev->refcnt > 0)
            return -EBUSY;
        list_unlink(&dev->list);
        ubiblock_cleanup(dev);
    }
    // Freed only after the block above has ended, because the guard d unlocks a mutex that lies
    // inside the record.
    free_dev(dev);
    return 0;
}

namespace {

// Compares sectors, not bytes: growth from 1024 to 1100 bytes is still 2 sectors and changes
// nothing.
int ubiblock_resize(ubi_volume_info* vi)
{
    mutex_guard m(&devices_mutex);
    ubiblock* dev = find_dev_nolock(vi->ubi_num, vi->vol_id);
    if (!dev)
        return -ENODEV;
    u64 disk_capacity_sectors = volume_sectors(vi);
    mutex_guard d(&dev->dev_mutex);
    if (disk_capacity(dev->gd) != disk_capacity_sectors) {
        disk_set_capacity(dev->gd, disk_capacity_sectors);
        dev_info(disk_dev(dev->gd), "resized to %lld bytes", static_cast<long long>(vi->used_bytes));
    }
    return 0;
}

// Results are dropped because a volume may well have no block device, and -ENODEV is then the
// expected answer. An added volume falls into the default case and gets no disk from here.
int ubiblock_notify(notifier_block* nb, unsigned long notification_type, void* ns_ptr)
{
    auto* nt = static_cast<ubi_notification*>(ns_ptr);
    switch (notification_type) {
    case UBI_VOLUME_REMOVED:
        (void)ubiblock_remove(&nt->vi);
        break;
    case UBI_VOLUME_RESIZED:
        (void)ubiblock_resize(&nt->vi);
        break;
    case UBI_VOLUME_UPDATED:
        // A static volume's size follows its data.
        if (nt->vi.vol_type == UBI_STATIC_VOLUME)
            (void)ubiblock_resize(&nt->vi);
        break;
    default:
        break;
    }
    return NOTIFY_DONE;
}

notifier_block ubiblock_notifier = {.notifier_call = ubiblock_notify};

// The device number is tested first, since a path entry has both numbers at -1.
ubi_volume_desc* open_volume_desc(const char* name, int ubi_num, int vol_id)
{
    if (ubi_num == -1)
        return ubi_open_volume_path(name, UBI_READONLY);
    if (vol_id == -1)
        return ubi_open_volume_nm(ubi_num, name, UBI_READONLY);
    return ubi_open_volume(ubi_num, vol_id, UBI_READONLY);
}

// An entry that cannot be opened or added is logged and skipped, so it does not hold up the
// others.
void ubiblock_create_from_param()
{
    for (int i = 0; i < ubiblock_devs; i++) {
        ubiblock_param* p = &ubiblock_params[i];
        ubi_volume_desc* desc = open_volume_desc(p->name, p->ubi_num, p->vol_id);
        if (IS_ERR(desc)) {
            pr_err("UBI: block: can't open volume on ubi%d_%d, err=%ld\n", p->ubi_num, p->vol_id, PTR_ERR(desc));
            continue;
        }
        ubi_volume_info vi;
        ubi_get_volume_info(desc, &vi);
        // The descriptor was needed only to fill vi; ubiblock_open opens the volume again when the
        // disk is used.
        ubi_close_volume(desc);
        int ret = ubiblock_create(&vi);
        if (ret)
            pr_err("UBI: block: can't add '%s' volume on ubi%d_%d, err=%d\n", vi.name, p->ubi_num, p->vol_id, ret);
    }
}

// A volume named "rootfs" becomes a block device unless it begins with a UBIFS node.
void ubiblock_create_auto_rootfs()
{
    ubi_volume_desc* desc = nullptr;
    // The lowest-numbered device with such a volume is taken. If there is none, desc holds the
    // last error.
    for (int ubi_num = 0; ubi_num < UBI_MAX_DEVICES; ubi_num++) {
        desc = ubi_open_volume_nm(ubi_num, "rootfs", UBI_READONLY);
        if (!IS_ERR(desc))
            break;
    }
    if (IS_ERR(desc))
        return;

    u8 magic[4];
    int ret = ubi_leb_read(desc, 0, reinterpret_cast<char*>(magic), 0, sizeof(magic), 0);
    // Built byte by byte, so the CPU's byte order does not matter: the bytes 31 18 10 06 give
    // 0x06101831.
    u32 le = u32(magic[0]) | u32(magic[1]) << 8 | u32(magic[2]) << 16 | u32(magic[3]) << 24;
    // Only a successful read can rule the volume out; after a read error the disk is still
    // created.
    if (!ret && le == UBIFS_NODE_MAGIC) {
        ubi_close_volume(desc);
        return;
    }
    ubi_volume_info vi;
    ubi_get_volume_info(desc, &vi);
    ubi_close_volume(desc);
    // If a parameter already created a disk for this volume, this returns -EEXIST, which is only
    // logged.
    ret = ubiblock_create(&vi);
    if (ret)
        pr_err("UBI error: block: can't add '%s' volume, err=%d\n", vi.name, ret);
}

void ubiblock_remove_all()
{
    mutex_guard m(&devices_mutex);
    while (!list_empty(&ubiblock_devices)) {
        ubiblock* dev = list_first_entry(&ubiblock_devices, &ubiblock::list);
        list_unlink(&dev->list);
        WARN_ON(dev->desc);
        ubiblock_cleanup(dev);
        free_dev(dev);
    }
}

}  // namespace

int ubiblock_init()
{
    // Passing 0 asks for a free major number, which is the return value. It must be known before
    // the first ubiblock_create, which copies it into the disk.
    ubiblock_major = register_blkdev(0, "ubiblock");
    if (ubiblock_major < 0)
        return ubiblock_major;

    ubiblock_create_from_param();
    ubiblock_create_auto_rootfs();

    int ret = ubi_register_volume_notifier(&ubiblock_notifier, 1);
    if (ret) {
        unregister_blkdev(unsigned(ubiblock_major), "ubiblock");
        ubiblock_remove_all();
        return ret;
    }
    return 0;
}

// The notifier goes first, so that no volume event meets records being torn down; the major number
// goes last, after the disks that use it.
void ubiblock_exit()
{
    (void)ubi_unregister_volume_notifier(&ubiblock_notifier);
    ubiblock_remove_all();
    unregister_blkdev(unsigned(ubiblock_major), "ubiblock");
}

}  // namespace varnu
