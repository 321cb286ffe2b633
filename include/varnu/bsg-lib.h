// The bsg transport library (block/bsg-lib.cpp): a transport driver gets a bsg queue of its
// own whose requests reach it as jobs. A job carries a copy of the user's transport request,
// the request's data (and, for a bidirectional exchange, the data-in side) as scatter lists,
// and a reply buffer; the driver ends it with bsg_job_done.
//
// A job holds references: one from the moment it is handed to the job function until its
// completion has run, plus any the driver takes with bsg_job_get. The request ends when the
// last one is dropped.
#pragma once

#include <varnu/compiler.h>
#include <varnu/kobject.h>
#include <varnu/types.h>

namespace varnu {

struct bio;
struct device;
struct request;
struct request_queue;
struct scatterlist;

constexpr unsigned BSG_REPLY_SIZE = 96;       // bytes of every job's reply buffer
constexpr u32 BSG_TRANSPORT_TIMEOUT = 15000;  // jiffies: a transport queue's request timeout
constexpr u32 BSG_TRANSPORT_DEPTH = 128;      // requests a transport queue holds at once

// One side of a job's data.
struct bsg_payload {
    unsigned payload_len;   // bytes
    int sg_count;           // entries of sg_list in use
    scatterlist* sg_list;   // none when the side carries no data
};

struct bsg_job {
    device* dev;                // the transport device, referenced while the job lives
    varnu::kref kref;
    unsigned timeout;           // jiffies, from the request
    void* req_copy;             // the user's transport request (req_len bytes)
    void* reply;                // BSG_REPLY_SIZE bytes, allocated with the request
    unsigned req_len;
    unsigned reply_size;        // bytes of `reply` user space gets (at most BSG_REPLY_SIZE)
    bsg_payload req_payload;    // the request's data
    bsg_payload reply_payload;  // the data-in side of a bidirectional job
    int result;                 // status word; negative: an error number
    unsigned reply_received;    // bytes of reply_payload the driver filled
    request* bidi_request;      // a bidirectional job's data-in request, or none
    bio* bidi_bio;              // its first bio
    void* dd_data;              // the driver's area after the job
};
IMAGE_LAYOUT_ASSERT(sizeof(bsg_job) == 72);

// The driver's entry for a new job: 0 when it took the job (it ends it with bsg_job_done,
// possibly before returning), an error when it did not (the job then fails with it).
using bsg_job_fn = int (*)(bsg_job* job);
// A job whose request timed out: MQ_TIMEOUT_DONE when the driver has dealt with it (ended it
// or will), MQ_TIMEOUT_RESET_TIMER for another full timeout.
using bsg_timeout_fn = int (*)(bsg_job* job);

// A transport queue for `dev`, registered as "bsg/NAME", whose requests carry `dd_job_size`
// bytes of the driver's after each job; an error pointer when it cannot be set up.
[[nodiscard]] request_queue* bsg_setup_queue(device* dev, const char* name, bsg_job_fn job_fn,
                                             bsg_timeout_fn timeout_fn, unsigned dd_job_size);
// Unregisters the queue and takes it down; waits for the jobs still in flight. None: nothing.
void bsg_remove_queue(request_queue* q);

// Records the result and the bytes of the reply payload received, and completes the job.
void bsg_job_done(bsg_job* job, int result, unsigned reply_received);
// Takes a reference unless the job is already released: whether it took one.
[[nodiscard]] bool bsg_job_get(bsg_job* job);
// Drops a reference; the last one releases the job's resources and ends its request.
void bsg_job_put(bsg_job* job);

}  // namespace varnu
