// A fake SCSI pass-through driver for the host tests of the SCSI ioctls and bsg: a
// multi-queue driver whose requests carry a SCSI part (set up as a request is handed out).
// Its queue_rq notes what it was sent, moves data between the request's pages and the answer
// the case chose, and ends the request with that answer's result, sense and residue.
#pragma once

#include <cstddef>
#include <vector>

#include <varnu/blk-mq.h>
#include <varnu/mm_region.h>
#include <varnu/sched.h>
#include <varnu/scsi_ioctl.h>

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
