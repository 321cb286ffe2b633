// bsg: a character device per registered request queue, named "bsg/NAME", through which user
// space sends SCSI commands with the version-4 SG_IO header. One open record per queue is
// shared by all openers of its node.
//
// Lock order: bsg_lock is taken alone; it guards the minor map, the open records' hash lists
// and their reference counts.
#include <varnu/bsg.h>

#include <varnu/blk-mq.h>
#include <varnu/blkdev.h>
#include <varnu/cdev.h>
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/idr.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/devnum.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/printk.h>
#include <varnu/scsi_ioctl.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>
#include <varnu/uaccess.h>

#include "blk.h"

namespace varnu {

namespace {

// Registration gives a queue a minor in bsg_minor_idr and a device node; opening the node looks
// that minor up and finds or creates the record that later ioctls reach through
// file->private_data. SG_IO runs one synchronous exchange, in which the queue's bsg_proto_ops
// check the header, fill the request, report the result and free what they allocated, while the
// shared code gets the request, maps the data and executes it. An open record holds a queue
// reference, so the queue outlasts its unregistration while the node is open. bsg_init must have
// set up the lists, class and major before a queue is added.
constexpr unsigned BSG_LIST_SIZE = 8;

// The open record of a queue's node.
struct bsg_open_device {
    request_queue* queue;
    list_head hash_link;   // in bsg_open_lists[minor % BSG_LIST_SIZE]
    int open_refs;         // bsg_lock
    char name[20];
    // Shared by all openers of the node: a value one of them sets with SG_SET_COMMAND_Q is what
    // the others read back. Values below 1 are refused.
    int max_queue;
};

DEFINE_MUTEX(bsg_lock);
idr bsg_minor_idr = IDR_INIT;
list_head bsg_open_lists[BSG_LIST_SIZE];
device_class* bsg_class;
int bsg_major;
cdev bsg_cdev;

void* user_ptr(u64 v)
{
    return reinterpret_cast<void*>(uintptr_t(v));
}

// ---- the SCSI flavour ----

int bsg_scsi_check_header(sg_io_v4_header* hdr)
{
    if (hdr->protocol != BSG_PROTOCOL_SCSI || hdr->subprotocol != BSG_SUB_PROTOCOL_SCSI_CMD)
        return -EINVAL;
    return 0;
}

// On failure nothing is undone here: bsg_sg_io calls free_request after a failed fill as well, so
// each early return must leave req->cmd in a state that bsg_scsi_free_request can handle.
int bsg_scsi_fill_request(request* rq, sg_io_v4_header* hdr, u32 mode)
{
    static bool warned;
    scsi_request* req = scsi_req(rq);
    if (hdr->dout_xfer_len && hdr->din_xfer_len) {
        if (!warned) {
            warned = true;
            pr_warn("BIDI support in bsg has been removed.\n");
        }
        return -EOPNOTSUPP;
    }
    req->cmd_len = u16(hdr->request_len);
    // Shorter commands stay in the request's inline cmd_buf. Only a longer one gets its own
    // buffer, and the free routine tells the two apart by comparing the pointers.
    if (req->cmd_len > SCSI_INLINE_CMD_LEN) {
        req->cmd = static_cast<u8*>(kzalloc(req->cmd_len, GFP_KERNEL));
        if (!req->cmd)
            return -ENOMEM;
    }
    if (user_copy_in(req->cmd, user_ptr(hdr->request), req->cmd_len))
        return -EFAULT;
    // The check runs on the kernel's copy, so a change user space makes to its buffer afterwards
    // cannot alter the command that was checked.
    if (blk_verify_command(req->cmd, mode))
        return -EPERM;
    return 0;
}

int bsg_scsi_complete_request(request* rq, sg_io_v4_header* hdr)
{
    scsi_request* req = scsi_req(rq);
    // The result word packs three statuses: 0x08000002 gives device status 2, transport status 0
    // and driver status 8, and any nonzero one sets BSG_INFO_CHECK.
    hdr->device_status = unsigned(req->result & 0xff);
    hdr->transport_status = unsigned((req->result >> 16) & 0xff);
    hdr->driver_status = unsigned((req->result >> 24) & 0xff);
    hdr->info = 0;
    if (hdr->device_status || hdr->transport_status || hdr->driver_status)
        hdr->info |= BSG_INFO_CHECK;
    hdr->response_len = 0;
    int ret = 0;
    if (req->sense_len && hdr->response) {
        // The sense data is cut to the user's buffer: with 96 bytes of sense and a
        // max_response_len of 32, 32 bytes are copied and response_len reports 32.
        unsigned len = min(hdr->max_response_len, req->sense_len);
        if (user_copy_out(user_ptr(hdr->response), req->sense, len))
            ret = -EFAULT;
        else
            hdr->response_len = len;
    }
    // Only the residue of the request's own direction is written. A command without data was
    // issued as BIO_OP_SCSI_IN and so takes the din branch.
    if (rq_op_number(rq) == BIO_OP_SCSI_OUT)
        hdr->dout_resid = int(req->resid_len);
    else
        hdr->din_resid = int(req->resid_len);
    return ret;
}

void bsg_scsi_free_request(request* rq)
{
    scsi_request* req = scsi_req(rq);
    // After a failed allocation cmd is null, which also differs from cmd_buf; kfree accepts null.
    if (req->cmd != req->cmd_buf)
        kfree(req->cmd);
}

const bsg_proto_ops bsg_scsi_ops = {
    .check_header = bsg_scsi_check_header,
    .fill_request = bsg_scsi_fill_request,
    .complete_request = bsg_scsi_complete_request,
    .free_request = bsg_scsi_free_request,
};

// ---- the exchange ----

int bsg_sg_io(request_queue* q, u32 mode, void __user* uarg)
{
    sg_io_v4_header hdr;
    if (user_copy_in(&hdr, uarg, sizeof(hdr)))
        return -EFAULT;
    const bsg_proto_ops* ops = q->bsg_dev.ops;
    // A node can still be open after bsg_unregister_queue has cleared class_dev; exchanges started
    // from then on end here.
    if (!q->bsg_dev.class_dev || !ops)
        return -ENXIO;
    if (hdr.guard != BSG_GUARD)
        return -EINVAL;
    if (int err = ops->check_header(&hdr))
        return err;

    request* rq = blk_get_request(q, hdr.dout_xfer_len ? BIO_OP_SCSI_OUT : BIO_OP_SCSI_IN, 0);
    if (IS_ERR(rq))
        return int(PTR_ERR(rq));
    int ret = ops->fill_request(rq, &hdr, mode);
    if (ret) {
        ops->free_request(rq);
        blk_put_request(rq);
        return ret;
    }
    rq->timeout = scsi_passthrough_timeout(q, hdr.timeout);
    // With both lengths set only the data-out buffer is mapped here. A flavour that accepts such
    // an exchange has to map the data-in side itself in fill_request.
    if (hdr.dout_xfer_len)
        ret = blk_rq_map_user(q, rq, nullptr, user_ptr(hdr.dout_xferp), hdr.dout_xfer_len, GFP_KERNEL);
    else if (hdr.din_xfer_len)
        ret = blk_rq_map_user(q, rq, nullptr, user_ptr(hdr.din_xferp), hdr.din_xfer_len, GFP_KERNEL);
    if (!ret) {
        // The head is saved before execution so that the unmap gets the bio that was mapped,
        // whatever execution does to rq->bio_head.
        bio* b = rq->bio_head;
        // Requests go to the head of the queue unless the user sets BSG_FLAG_Q_AT_TAIL.
        blk_execute_rq(q, nullptr, rq, !(hdr.flags & BSG_FLAG_Q_AT_TAIL));
        ret = ops->complete_request(rq, &hdr);
        (void)blk_rq_unmap_user(b);
    }
    ops->free_request(rq);
    blk_put_request(rq);
    // The header goes back only after full success; on an error the user's copy keeps its old
    // contents and the return value alone tells the outcome.
    if (!ret && user_copy_out(uarg, &hdr, sizeof(hdr)))
        ret = -EFAULT;
    return ret;
}

// ---- the character device ----

int bsg_open(inode* ino, filp* file)
{
    int minor = int(iminor(ino));
    // Held from the minor lookup to the list insertion, so two first openers cannot both create a
    // record and the minor cannot be unregistered in between.
    mutex_guard g(&bsg_lock);
    auto* bq = static_cast<bsg_queue_record*>(idr_find(&bsg_minor_idr, unsigned(minor)));
    if (!bq)
        return -ENODEV;
    request_queue* q = bq->queue;
    list_head* bucket = &bsg_open_lists[unsigned(minor) % BSG_LIST_SIZE];
    // Different minors can share a bucket, as 3 and 11 do with eight lists, hence the comparison
    // of the queue.
    for (bsg_open_device* bd : list_entries(bucket, &bsg_open_device::hash_link))
        if (bd->queue == q) {
            bd->open_refs++;
            file->private_data = bd;
            return 0;
        }
    // One queue reference is taken per record, not per opener; the last bsg_release gives it back.
    if (!blk_get_queue(q))
        return -ENXIO;
    auto* bd = static_cast<bsg_open_device*>(kzalloc(sizeof(bsg_open_device), GFP_KERNEL));
    if (!bd) {
        blk_put_queue(q);
        return -ENOMEM;
    }
    bd->queue = q;
    bd->max_queue = BSG_DEFAULT_MAX_QUEUE;
    bd->open_refs = 1;
    list_push_back(&bd->hash_link, bucket);
    (void)strscpy(bd->name, dev_name(bq->class_dev), sizeof(bd->name));
    file->private_data = bd;
    return 0;
}

int bsg_release(inode* ino, filp* file)
{
    auto* bd = static_cast<bsg_open_device*>(file->private_data);
    file->private_data = nullptr;
    mutex_guard g(&bsg_lock);
    if (--bd->open_refs)
        return 0;
    list_unlink(&bd->hash_link);
    // Read out before the record is freed, because the queue reference is dropped last.
    request_queue* q = bd->queue;
    kfree(bd);
    blk_put_queue(q);
    return 0;
}

long bsg_ioctl(filp* file, unsigned cmd, unsigned long arg)
{
    auto* bd = static_cast<bsg_open_device*>(file->private_data);
    void __user* uarg = reinterpret_cast<void __user*>(arg);
    switch (cmd) {
    case SG_GET_COMMAND_Q:
        return put_user(int(READ_ONCE(bd->max_queue)), static_cast<int __user*>(uarg));
    case SG_SET_COMMAND_Q: {
        int queue;
        if (int err = get_user(queue, static_cast<int __user*>(uarg)))
            return err;
        if (queue < 1)
            return -EINVAL;
        // Openers share the record and no lock is held here, so the store is paired with the
        // READ_ONCE in SG_GET_COMMAND_Q.
        WRITE_ONCE(bd->max_queue, queue);
        return 0;
    }
    case SG_GET_VERSION_NUM:
    case SCSI_IOCTL_GET_IDLUN:
    case SCSI_IOCTL_GET_BUS_NUMBER:
    case SG_SET_TIMEOUT:
    case SG_GET_TIMEOUT:
    case SG_GET_RESERVED_SIZE:
    case SG_SET_RESERVED_SIZE:
    case SG_EMULATED_HOST:
        return scsi_cmd_ioctl(bd->queue, nullptr, file->f_mode, cmd, uarg);
    case SG_IO:
        return bsg_sg_io(bd->queue, file->f_mode, uarg);
    case SCSI_IOCTL_SEND_COMMAND:
        if (__printk_ratelimit(__func__))
            pr_warn("%s: calling unsupported SCSI_IOCTL_SEND_COMMAND\n", current->comm);
        return -EINVAL;
    default:
        return -ENOTTY;
    }
}

const file_operations bsg_fops = {
    .unlocked_ioctl = bsg_ioctl,
    .open = bsg_open,
    .release = bsg_release,
};

char* bsg_devnode(device* dev, umode_t* mode)
{
    // The driver core frees the returned string. The mode is left alone, so the node gets the
    // default permissions.
    return kasprintf(GFP_KERNEL, "bsg/%s", dev_name(dev));
}

}  // namespace

int bsg_add_queue(request_queue* q, device* parent, const char* name, const bsg_proto_ops* ops)
{
    // Such a queue gets no node, yet the caller sees success.
    if (!q->mq_ops)
        return 0;
    bsg_queue_record* bq = &q->bsg_dev;
    *bq = {};
    mutex_guard g(&bsg_lock);
    // The record is published in the map before its fields are set; bsg_lock keeps bsg_open from
    // seeing it half filled. The upper bound is exclusive, which matches the BSG_MAX_DEVS minors
    // reserved in bsg_init.
    int minor = idr_alloc(&bsg_minor_idr, bq, 0, BSG_MAX_DEVS, GFP_KERNEL);
    if (minor < 0) {
        if (minor == -ENOSPC) {
            pr_err("bsg: too many bsg devices\n");
            return -EINVAL;
        }
        return minor;
    }
    bq->minor = minor;
    bq->queue = q;
    bq->ops = ops;
    device* class_dev = device_create(bsg_class, parent, MKDEV(unsigned(bsg_major), unsigned(minor)), nullptr, "%s", name);
    if (IS_ERR(class_dev)) {
        idr_remove(&bsg_minor_idr, unsigned(minor));
        *bq = {};
        return int(PTR_ERR(class_dev));
    }
    bq->class_dev = class_dev;
    // The link is made only if the queue has a sysfs directory; a failure undoes the device, the
    // minor and the record.
    if (q->kobj.sd) {
        if (int err = sysfs_create_link(&q->kobj, &class_dev->kobj, "bsg")) {
            device_unregister(class_dev);
            idr_remove(&bsg_minor_idr, unsigned(minor));
            *bq = {};
            return err;
        }
    }
    return 0;
}

int bsg_scsi_register_queue(request_queue* q, device* parent)
{
    static bool warned;
    if (!test_bit(QF_SCSI_PASSTHROUGH, &q->queue_flags)) {
        if (!warned) {
            warned = true;
            pr_warn("Attempt to register a non-SCSI queue\n");
        }
        return -EINVAL;
    }
    return bsg_add_queue(q, parent, dev_name(parent), &bsg_scsi_ops);
}

void bsg_unregister_queue(request_queue* q)
{
    bsg_queue_record* bq = &q->bsg_dev;
    // A queue that has no node, or whose node is already gone, is left as it is.
    if (!bq->class_dev)
        return;
    mutex_guard g(&bsg_lock);
    // With the minor gone new opens get -ENODEV, while existing open records keep their queue
    // reference until released.
    idr_remove(&bsg_minor_idr, unsigned(bq->minor));
    if (q->kobj.sd)
        sysfs_remove_link(&q->kobj, "bsg");
    device_unregister(bq->class_dev);
    bq->class_dev = nullptr;
}

int bsg_init()
{
    for (list_head& l : bsg_open_lists)
        list_init(&l);
    bsg_class = class_create(nullptr, "bsg");
    if (IS_ERR(bsg_class))
        return int(PTR_ERR(bsg_class));
    bsg_class->devnode = bsg_devnode;
    dev_t devid;
    int ret = alloc_chrdev_region(&devid, 0, BSG_MAX_DEVS, "bsg");
    if (ret)
        goto destroy_class;
    bsg_major = int(MAJOR(devid));
    cdev_init(&bsg_cdev, &bsg_fops);
    // One cdev covers the whole minor range; bsg_open picks the queue by minor. The lists are
    // initialised before this point because the device can be opened from here on.
    ret = cdev_add(&bsg_cdev, MKDEV(unsigned(bsg_major), 0), BSG_MAX_DEVS);
    if (ret)
        goto unregister_region;
    pr_info("Block layer SCSI generic (bsg) driver version 0.4 loaded (major %d)\n", bsg_major);
    return 0;

// The labels undo the steps in reverse order, each falling through to the next.
unregister_region:
    unregister_chrdev_region(MKDEV(unsigned(bsg_major), 0), BSG_MAX_DEVS);
destroy_class:
    class_destroy(bsg_class);
    return ret;
}
device_initcall(bsg_init);

}  // namespace varnu
