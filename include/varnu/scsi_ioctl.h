// SCSI commands from user space on block devices whose queues carry SCSI requests: the
// SCSI part of a pass-through request, the command filter, and the ioctls (block/
// scsi_ioctl.cpp).
#pragma once

#include <uapi/varnu/sg.h>
#include <varnu/blk-mq.h>
#include <varnu/types.h>

namespace varnu {

struct block_device;
struct gendisk;
struct request_queue;

constexpr unsigned SCSI_INLINE_CMD_LEN = 16;  // the largest command kept in the request
constexpr unsigned SCSI_SENSE_SIZE = 96;      // what a driver's sense buffer holds

// The SCSI part of a pass-through request (operations BIO_OP_SCSI_IN and BIO_OP_SCSI_OUT):
// the driver's command area of the request starts with it.
struct scsi_request {
    u8 cmd_buf[SCSI_INLINE_CMD_LEN];
    u8* cmd;            // cmd_buf, or a zeroed allocation for a longer command
    u16 cmd_len;
    int result;         // status 0-7, message 8-15, host 16-23, driver 24-31
    unsigned sense_len;
    unsigned resid_len;
    int retries;
    void* sense;        // the driver's sense buffer
};

inline scsi_request* scsi_req(request* rq) { return static_cast<scsi_request*>(blk_mq_rq_cmd(rq)); }

void scsi_req_init(scsi_request* req);

// Start-up: fills the command filter.
int scsi_cmd_filter_init();

// The timeout of a pass-through command that asks for `ms` milliseconds: that, else the
// queue's SG_SET_TIMEOUT value, else 60 seconds; never below 7 seconds.
[[nodiscard]] u32 scsi_passthrough_timeout(request_queue* q, unsigned ms);
// Whether an opener with file mode `mode` (FM_*) may send the command: 0 or -EPERM.
[[nodiscard]] int blk_verify_command(const u8* cmd, u32 mode);
// 0 for a whole disk or a caller with CAP_SYS_RAWIO, -ENOIOCTLCMD for a partition.
[[nodiscard]] int scsi_verify_blk_ioctl(block_device* bdev, unsigned cmd);
// The SCSI ioctls of a block driver's ioctl operation.
[[nodiscard]] int scsi_cmd_blk_ioctl(block_device* bdev, u32 mode, unsigned cmd, void __user* arg);
// The SCSI ioctls on a queue (and its disk, if any); -ENOTTY for any other command.
[[nodiscard]] int scsi_cmd_ioctl(request_queue* q, gendisk* disk, u32 mode, unsigned cmd, void __user* arg);
// The legacy SCSI_IOCTL_SEND_COMMAND: the SCSI status, or an error.
[[nodiscard]] int sg_scsi_ioctl(request_queue* q, gendisk* disk, u32 mode, scsi_send_command_record __user* sic);

}  // namespace varnu
