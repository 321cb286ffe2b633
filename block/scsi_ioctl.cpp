// SCSI commands from user space on block devices whose queues carry SCSI requests: SG_IO,
// the legacy send-command ioctl, CD-ROM packets, the sg-compatibility ioctls, eject and close
// tray, and the per-opcode filter of what an unprivileged opener may send.
//
// Every command travels as a pass-through request (SCSI-in or SCSI-out) run synchronously;
// the call sleeps while it runs.
#include <varnu/scsi_ioctl.h>

#include <varnu/bitops.h>
#include <varnu/blkdev.h>
#include <varnu/capability.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/genhd.h>
#include <varnu/init.h>
#include <varnu/iov_iter.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/time.h>
#include <varnu/uaccess.h>

#include "blk.h"

namespace varnu {

namespace {

// Which opcodes an opener may send without CAP_SYS_RAWIO: any opener those of read_ok, an
// opener with write access those of write_ok too. Filled at start-up, read-only afterwards.
struct scsi_cmd_filter {
    DECLARE_BITMAP(read_ok, 256);
    DECLARE_BITMAP(write_ok, 256);
};

scsi_cmd_filter filter;

constexpr u8 read_ok_opcodes[] = {
    0x00, 0x03, 0x08, 0x12, 0x1a, 0x1b, 0x1c, 0x23, 0x25, 0x28, 0x2b, 0x2f, 0x37, 0x3c, 0x3e,
    0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x4a, 0x4b, 0x4d, 0x4e, 0x51, 0x52, 0x5a, 0x5c,
    0x88, 0x8f, 0x9e, 0xa0, 0xa3, 0xa4, 0xa8, 0xac, 0xad, 0xb9, 0xba, 0xbc, 0xbe,
};

constexpr u8 write_ok_opcodes[] = {
    0x04, 0x0a, 0x0d, 0x15, 0x19, 0x1e, 0x2a, 0x2e, 0x35, 0x3f, 0x41, 0x4c, 0x53, 0x54, 0x55, 0x58,
    0x5b, 0x5d, 0x8a, 0x93, 0xa1, 0xa2, 0xa3, 0xa6, 0xa7, 0xaa, 0xae, 0xb6, 0xbb, 0xbf, 0xea,
};

static_assert(sizeof(read_ok_opcodes) == 43 && sizeof(write_ok_opcodes) == 31);


constexpr unsigned long DEFAULT_CMD_TIMEOUT = 60 * HZ;
constexpr unsigned long MIN_SG_IO_TIMEOUT = 7 * HZ;
constexpr unsigned SENSE_COPY_MAX = 16;  // sense bytes the legacy record takes back
constexpr int SEND_COMMAND_MAX = 4096;
constexpr int DRIVER_ERROR_RESULT = 0x04000000;
constexpr unsigned CDROM_PACKET_SENSE_LEN = 64;

// The command length of an opcode, by its group (bits 5-7).
constexpr u8 cmd_len_by_group[8] = {6, 10, 10, 12, 16, 12, 10, 10};

// The most bytes one SG_IO transfer may carry on the queue, as the reserved size reports it.
int max_sectors_bytes(request_queue* q)
{
    unsigned max_sectors = min(q->limits.max_sectors, 0x3fffffu);
    return int(max_sectors << 9);
}

int put_int(int v, void __user* arg)
{
    return put_user(v, static_cast<int __user*>(arg));
}

int sg_set_timeout(request_queue* q, int __user* p)
{
    int timeout;
    int err = get_user(timeout, p);
    if (!err)
        q->sg_timeout = u32(clock_t_to_jiffies(unsigned(timeout)));
    return err;
}

int sg_get_reserved_size(request_queue* q, int __user* p)
{
    return put_user(min(q->sg_reserved_size, max_sectors_bytes(q)), p);
}

int sg_set_reserved_size(request_queue* q, int __user* p)
{
    int size;
    if (int err = get_user(size, p))
        return err;
    if (size < 0)
        return -EINVAL;
    q->sg_reserved_size = min(size, max_sectors_bytes(q));
    return 0;
}

// The command block of the header into the request, checked against the filter.
int sg_fill_cmd(scsi_request* req, const sg_io_header* hdr, u32 mode)
{
    if (user_copy_in(req->cmd, hdr->cmdp, hdr->cmd_len))
        return -EFAULT;
    if (blk_verify_command(req->cmd, mode))
        return -EPERM;
    req->cmd_len = hdr->cmd_len;
    return 0;
}

// The outcome of the request into the header; unmaps its buffers.
int sg_complete(request* rq, bio* b, sg_io_header* hdr)
{
    scsi_request* req = scsi_req(rq);
    hdr->status = u8(req->result & 0xff);
    hdr->masked_status = u8((req->result >> 1) & 0x7f);
    hdr->msg_status = u8((req->result >> 8) & 0xff);
    hdr->host_status = u16((req->result >> 16) & 0xff);
    hdr->driver_status = u16((req->result >> 24) & 0xff);
    hdr->info = 0;
    if (hdr->masked_status || hdr->host_status || hdr->driver_status)
        hdr->info |= SG_INFO_CHECK;
    hdr->resid = int(req->resid_len);
    hdr->sb_len_wr = 0;
    int ret = 0;
    if (req->sense_len && hdr->sbp) {
        unsigned len = min(unsigned(hdr->mx_sb_len), req->sense_len);
        if (user_copy_out(hdr->sbp, req->sense, len))
            ret = -EFAULT;
        else
            hdr->sb_len_wr = u8(len);
    }
    int unmapped = blk_rq_unmap_user(b);
    return ret ? ret : unmapped;
}

int sg_io(request_queue* q, gendisk* disk, sg_io_header* hdr, u32 mode)
{
    if (hdr->interface_id != SG_INTERFACE_ID)
        return -EINVAL;
    if (hdr->dxfer_len > (q->limits.max_hw_sectors << 9))
        return -EIO;

    bool writing = false;
    if (hdr->dxfer_len) {
        switch (hdr->dxfer_direction) {
        case SG_DXFER_TO_DEV:
            writing = true;
            break;
        case SG_DXFER_FROM_DEV:
        case SG_DXFER_TO_FROM_DEV:
            break;
        default:
            return -EINVAL;
        }
    }
    bool at_head = hdr->flags & SG_FLAG_Q_AT_HEAD;

    request* rq = blk_get_request(q, writing ? BIO_OP_SCSI_OUT : BIO_OP_SCSI_IN, 0);
    if (IS_ERR(rq))
        return int(PTR_ERR(rq));
    scsi_request* req = scsi_req(rq);
    int ret = 0;
    bio* b = nullptr;
    unsigned long start;
    if (hdr->cmd_len > SCSI_INLINE_CMD_LEN) {
        req->cmd = static_cast<u8*>(kzalloc(hdr->cmd_len, GFP_KERNEL));
        if (!req->cmd) {
            ret = -ENOMEM;
            goto out_put;
        }
    }
    ret = sg_fill_cmd(req, hdr, mode);
    if (ret)
        goto out_free_cmd;
    rq->timeout = scsi_passthrough_timeout(q, hdr->timeout);

    if (hdr->iovec_count) {
        iovec fast[8];
        iovec* iov = fast;
        iov_iter it;
        ssize_t got = import_iovec(writing ? ITER_DIR_OUT : ITER_DIR_IN, static_cast<const iovec __user*>(hdr->dxferp),
                                   hdr->iovec_count, ARRAY_SIZE(fast), &iov, &it);
        if (got < 0) {
            ret = int(got);
            goto out_free_cmd;
        }
        iov_iter_truncate(&it, hdr->dxfer_len);
        ret = blk_rq_map_user_iov(q, rq, nullptr, &it, GFP_KERNEL);
        kfree(iov);
    } else if (hdr->dxfer_len) {
        ret = blk_rq_map_user(q, rq, nullptr, hdr->dxferp, hdr->dxfer_len, GFP_KERNEL);
    }
    if (ret)
        goto out_free_cmd;

    b = rq->bio_head;
    req->retries = 0;
    start = jiffies;
    blk_execute_rq(q, disk, rq, at_head);
    hdr->duration = jiffies_to_msecs(jiffies - start);
    ret = sg_complete(rq, b, hdr);

out_free_cmd:
    if (req->cmd != req->cmd_buf)
        kfree(req->cmd);
out_put:
    blk_put_request(rq);
    return ret;
}

int sg_io_ioctl(request_queue* q, gendisk* disk, u32 mode, void __user* arg)
{
    sg_io_header hdr;
    if (user_copy_in(&hdr, arg, sizeof(hdr)))
        return -EFAULT;
    int err = sg_io(q, disk, &hdr, mode);
    if (err == -EFAULT)
        return err;
    if (user_copy_out(arg, &hdr, sizeof(hdr)))
        return -EFAULT;
    return err;
}

int cdrom_send_packet(request_queue* q, gendisk* disk, u32 mode, cdrom_packet_record __user* arg)
{
    cdrom_packet_record cgc;
    if (user_copy_in(&cgc, arg, sizeof(cgc)))
        return -EFAULT;
    unsigned long timeout = clock_t_to_jiffies(unsigned(cgc.timeout));

    sg_io_header hdr = {};
    hdr.interface_id = SG_INTERFACE_ID;
    hdr.cmd_len = sizeof(cgc.cmd);
    hdr.dxfer_len = cgc.buflen;
    switch (cgc.data_direction) {
    case CDROM_PACKET_UNKNOWN:
        hdr.dxfer_direction = SG_DXFER_UNKNOWN;
        break;
    case CDROM_PACKET_WRITE:
        hdr.dxfer_direction = SG_DXFER_TO_DEV;
        break;
    case CDROM_PACKET_READ:
        hdr.dxfer_direction = SG_DXFER_FROM_DEV;
        break;
    case CDROM_PACKET_NONE:
        hdr.dxfer_direction = SG_DXFER_NONE;
        break;
    default:
        return -EINVAL;
    }
    hdr.dxferp = cgc.buffer;
    hdr.sbp = static_cast<unsigned char*>(cgc.sense);
    if (hdr.sbp)
        hdr.mx_sb_len = CDROM_PACKET_SENSE_LEN;
    hdr.timeout = jiffies_to_msecs(timeout);
    hdr.cmdp = arg->cmd;

    int err = sg_io(q, disk, &hdr, mode);
    if (err == -EFAULT)
        return err;
    if (hdr.status)
        err = -EIO;
    cgc.stat = err;
    cgc.buflen = unsigned(hdr.resid);
    if (user_copy_out(arg, &cgc, sizeof(cgc)))
        return -EFAULT;
    return err;
}

// START STOP UNIT with `data` in byte 4 (2 ejects, 3 closes the tray).
int start_stop_unit(request_queue* q, gendisk* disk, u8 data)
{
    request* rq = blk_get_request(q, BIO_OP_SCSI_OUT, 0);
    if (IS_ERR(rq))
        return int(PTR_ERR(rq));
    scsi_request* req = scsi_req(rq);
    rq->timeout = DEFAULT_CMD_TIMEOUT;
    req->cmd[0] = 0x1b;
    req->cmd[4] = data;
    req->cmd_len = 6;
    blk_execute_rq(q, disk, rq, false);
    int err = req->result ? -EIO : 0;
    blk_put_request(rq);
    return err;
}

}  // namespace

int scsi_cmd_filter_init()
{
    for (u8 op : read_ok_opcodes)
        __set_bit(op, filter.read_ok);
    for (u8 op : write_ok_opcodes)
        __set_bit(op, filter.write_ok);
    return 0;
}
fs_initcall(scsi_cmd_filter_init);

void scsi_req_init(scsi_request* req)
{
    memset(req->cmd_buf, 0, sizeof(req->cmd_buf));
    req->cmd = req->cmd_buf;
    req->cmd_len = SCSI_INLINE_CMD_LEN;
    req->sense_len = 0;
}

u32 scsi_passthrough_timeout(request_queue* q, unsigned ms)
{
    unsigned long timeout = __msecs_to_jiffies(ms);
    if (!timeout)
        timeout = q->sg_timeout;
    if (!timeout)
        timeout = DEFAULT_CMD_TIMEOUT;
    return u32(max(timeout, MIN_SG_IO_TIMEOUT));
}

int blk_verify_command(const u8* cmd, u32 mode)
{
    if (capable(CAP_SYS_RAWIO))
        return 0;
    if (test_bit(cmd[0], filter.read_ok))
        return 0;
    if (test_bit(cmd[0], filter.write_ok) && (mode & FM_WRITE))
        return 0;
    return -EPERM;
}

int sg_scsi_ioctl(request_queue* q, gendisk* disk, u32 mode, scsi_send_command_record __user* sic)
{
    unsigned inlen, outlen;
    if (get_user(inlen, &sic->inlen) || get_user(outlen, &sic->outlen))
        return -EFAULT;
    if (inlen > unsigned(SEND_COMMAND_MAX) || outlen > unsigned(SEND_COMMAND_MAX))
        return -EINVAL;
    u8 __user* data = sic->data;
    u8 opcode;
    if (user_copy_in(&opcode, data, 1))
        return -EFAULT;

    unsigned bytes = max(inlen, outlen);
    u8* buffer = nullptr;
    if (bytes) {
        buffer = static_cast<u8*>(kzalloc(bytes, GFP_KERNEL | q->bounce_gfp));
        if (!buffer)
            return -ENOMEM;
    }
    request* rq = blk_get_request(q, inlen ? BIO_OP_SCSI_OUT : BIO_OP_SCSI_IN, 0);
    if (IS_ERR(rq)) {
        kfree(buffer);
        return int(PTR_ERR(rq));
    }
    scsi_request* req = scsi_req(rq);
    unsigned cmdlen = cmd_len_by_group[opcode >> 5];
    int err;
    req->cmd_len = u16(cmdlen);
    if (user_copy_in(req->cmd, data, cmdlen) || (inlen && user_copy_in(buffer, data + cmdlen, inlen))) {
        err = -EFAULT;
        goto out;
    }
    err = blk_verify_command(req->cmd, mode);
    if (err)
        goto out;

    req->retries = 5;
    switch (opcode) {
    case 0x1d:  // SEND DIAGNOSTIC
    case 0x04:  // FORMAT UNIT
        rq->timeout = 2 * 60 * 60 * HZ;
        req->retries = 1;
        break;
    case 0xa5:  // MOVE MEDIUM
    case 0xb8:  // READ ELEMENT STATUS
        rq->timeout = 5 * 60 * HZ;
        break;
    case 0x37:  // READ DEFECT DATA
        rq->timeout = DEFAULT_CMD_TIMEOUT;
        req->retries = 1;
        break;
    default:
        rq->timeout = DEFAULT_CMD_TIMEOUT;
        break;
    }

    if (bytes && blk_rq_map_kern(q, rq, buffer, bytes, GFP_NOIO)) {
        err = DRIVER_ERROR_RESULT;
        goto out;
    }
    blk_execute_rq(q, disk, rq, false);
    err = req->result & 0xff;
    if (err) {
        if (req->sense_len && req->sense) {
            unsigned len = min(SENSE_COPY_MAX, req->sense_len);
            if (user_copy_out(data, req->sense, len))
                err = -EFAULT;
        }
    } else if (user_copy_out(data, buffer, outlen)) {
        err = -EFAULT;
    }
out:
    blk_put_request(rq);
    kfree(buffer);
    return err;
}

int scsi_cmd_ioctl(request_queue* q, gendisk* disk, u32 mode, unsigned cmd, void __user* arg)
{
    if (!q)
        return -ENXIO;
    switch (cmd) {
    case SG_GET_VERSION_NUM:
        return put_int(SG_VERSION_NUM, arg);
    case SCSI_IOCTL_GET_IDLUN:
    case SCSI_IOCTL_GET_BUS_NUMBER:
        return put_int(0, arg);
    case SG_SET_TIMEOUT:
        return sg_set_timeout(q, static_cast<int __user*>(arg));
    case SG_GET_TIMEOUT:
        return int(jiffies_to_clock_t(q->sg_timeout));
    case SG_GET_RESERVED_SIZE:
        return sg_get_reserved_size(q, static_cast<int __user*>(arg));
    case SG_SET_RESERVED_SIZE:
        return sg_set_reserved_size(q, static_cast<int __user*>(arg));
    case SG_EMULATED_HOST:
        return put_int(1, arg);
    case SG_IO:
        return sg_io_ioctl(q, disk, mode, arg);
    case CDROM_SEND_PACKET:
        return cdrom_send_packet(q, disk, mode, static_cast<cdrom_packet_record __user*>(arg));
    case SCSI_IOCTL_SEND_COMMAND:
        pr_warn("program %s is using a deprecated SCSI ioctl, please convert it to SG_IO\n", current->comm);
        if (!arg)
            return -EINVAL;
        return sg_scsi_ioctl(q, disk, mode, static_cast<scsi_send_command_record __user*>(arg));
    case CDROMEJECT:
        return start_stop_unit(q, disk, 0x02);
    case CDROMCLOSETRAY:
        return start_stop_unit(q, disk, 0x03);
    default:
        return -ENOTTY;
    }
}

int scsi_verify_blk_ioctl(block_device* bdev, unsigned cmd)
{
    if (bdev && bdev->bd_whole == bdev)
        return 0;
    if (capable(CAP_SYS_RAWIO))
        return 0;
    return -ENOIOCTLCMD;
}

int scsi_cmd_blk_ioctl(block_device* bdev, u32 mode, unsigned cmd, void __user* arg)
{
    if (int err = scsi_verify_blk_ioctl(bdev, cmd))
        return err;
    return scsi_cmd_ioctl(bdev->bd_gendisk->queue, bdev->bd_gendisk, mode, cmd, arg);
}

}  // namespace varnu
