// A fake SCSI pass-through driver for the host tests of the SCSI ioctls and bsg: a
// multi-queue driver whose requests carry a SCSI part (set up as a request is handed out).
// Its queue_rq notes what it was sent, moves data between the request's pages and the answer
// the case chose, and ends the request with that answer's result, sense and residue.
#pragma once

#include <cstddef>
#include <vector>

#include <varnu/blk-mq.h>
#include <varnu/cdev.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/mm_region.h>
#include <varnu/sched.h>
#include <varnu/scsi_ioctl.h>
#include <varnu/stat.h>

namespace varnu::host {

// One request as the driver saw it.
struct passthrough_sent {
    u32 op;                   // BIO_OP_SCSI_IN or BIO_OP_SCSI_OUT
    u32 timeout;              // jiffies
    int retries;
    std::vector<u8> cmd;      // cmd_len bytes
    std::vector<u8> data_out; // what the request's pages carried to the device
    size_t mapped;            // bytes of data the request carried
};

// What the device answers to the next requests.
struct passthrough_answer {
    int result = 0;
    std::vector<u8> data_in;  // copied to the pages of a SCSI-in request
    std::vector<u8> sense;
    unsigned resid = 0;
};

// The device and its queue, for the owner's lifetime.
struct passthrough_device {
    passthrough_answer answer;
    std::vector<passthrough_sent> sent;
    int got = 0;              // requests handed out
    blk_mq_tag_set set{};
    request_queue* queue = nullptr;

    passthrough_device();
    ~passthrough_device();
    passthrough_device(const passthrough_device&) = delete;
    passthrough_device& operator=(const passthrough_device&) = delete;

    // Requests handed out and not yet given back (their tags).
    int live() const;
    // The device goes away: every later request is refused.
    void remove();
};

// Start-up of the character devices, the command filter and bsg, once per process as the
// boot does it once: 0 or the error of the first run.
int bsg_host_boot();

// A node of the bsg character device opened through the character-device layer.
struct bsg_node {
    inode in{};
    filp file{};
    int open_result;

    bsg_node(dev_t rdev, u32 mode = FM_READ)
    {
        in.i_mode = S_IFCHR | 0600;
        in.i_rdev = rdev;
        in.i_mapping = &in.i_data;
        list_init(&in.i_devices);
        file.f_op = &def_chr_fops;
        file.f_inode = &in;
        file.f_mode = mode;
        open_result = chrdev_open(&in, &file);
    }
    ~bsg_node()
    {
        if (!open_result) {
            file.f_op->release(&in, &file);
            cdev_put(in.i_cdev);
        }
        cd_forget(&in);
    }
    long ioctl(unsigned cmd, void* arg) { return file.f_op->unlocked_ioctl(&file, cmd, reinterpret_cast<unsigned long>(arg)); }
};

// The calling task as a user task is, with an address space, for the scope's lifetime: the
// copies of a bounced buffer go back to the caller only while it has one.
struct user_task_scope {
    mm_struct mm{};
    mm_struct* saved = current->mm;
    user_task_scope() { current->mm = &mm; }
    ~user_task_scope() { current->mm = saved; }
    user_task_scope(const user_task_scope&) = delete;
    user_task_scope& operator=(const user_task_scope&) = delete;
};

}  // namespace varnu::host
