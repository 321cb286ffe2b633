// The bsg transport library: a transport driver's own bsg queue, whose requests become jobs
// handed to the driver's job function (include/varnu/bsg-lib.h).
//
// A transport queue has one hardware queue that may block (the job function may sleep) and
// no I/O scheduler. Every request carries a job followed by the driver's area; the job's
// reply buffer is allocated with the request and lives as long as the tag set.
//
// A job's life: the version-4 exchange (block/bsg.cpp) gets a request, and fill_request
// below copies the user's transport request and, for a bidirectional exchange, maps the
// data-in buffer into a second request that is never dispatched. queue_rq maps the data of
// both into scatter lists and calls the job function with one job reference. bsg_job_done
// completes the request; the completion drops that reference, and the last reference frees
// the lists and ends the request, which wakes the exchange to report the result.
#include <varnu/bsg-lib.h>

#include <varnu/atomic.h>
#include <varnu/blk-mq.h>
#include <varnu/blkdev.h>
#include <varnu/bsg.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/printk.h>
#include <varnu/scatterlist.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

#include "blk.h"

namespace varnu {

namespace {

// A transport queue's tag set with the driver's entry points.
struct bsg_set {
    blk_mq_tag_set tag_set;
    bsg_job_fn job_fn;
    bsg_timeout_fn timeout_fn;
};

bsg_set* set_of(request_queue* q) { return container_of(q->tag_set, &bsg_set::tag_set); }
bsg_job* job_of(request* rq) { return static_cast<bsg_job*>(blk_mq_rq_cmd(rq)); }
request* rq_of(bsg_job* job) { return blk_mq_rq_of_cmd(job); }

void* user_ptr(u64 v) { return reinterpret_cast<void*>(uintptr_t(v)); }

// The length stays: the exchange reports the residue from it after the job has ended.
void free_payload(bsg_payload* p)
{
    kfree(p->sg_list);
    p->sg_list = nullptr;
    p->sg_count = 0;
}

// What a job holds once queue_rq has handed it over: the device reference and the lists.
void release_job_resources(bsg_job* job)
{
    put_device(job->dev);
    job->dev = nullptr;
    free_payload(&job->req_payload);
    free_payload(&job->reply_payload);
}

// ---- the transport flavour of the exchange ----

int bsg_transport_check_header(sg_io_v4_header* hdr)
{
    if (hdr->protocol != BSG_PROTOCOL_SCSI || hdr->subprotocol != BSG_SUB_PROTOCOL_SCSI_TRANSPORT)
        return -EINVAL;
    if (!capable(CAP_SYS_RAWIO))
        return -EPERM;
    return 0;
}

int bsg_transport_fill_request(request* rq, sg_io_v4_header* hdr, u32 mode)
{
    bsg_job* job = job_of(rq);
    // A driver reads its request header from req_copy: an empty request would hand it a
    // buffer of no bytes.
    if (!hdr->request_len)
        return -EINVAL;
    job->req_len = hdr->request_len;
    // The length is the user's: a failed allocation is an answer, not a warning.
    void* copy = kmalloc(hdr->request_len, GFP_USER | __GFP_NOWARN);
    if (!copy)
        return -ENOMEM;
    if (user_copy_in(copy, user_ptr(hdr->request), hdr->request_len)) {
        kfree(copy);
        return -EFAULT;
    }
    job->req_copy = copy;

    if (hdr->dout_xfer_len && hdr->din_xfer_len) {
        request* bidi = blk_get_request(rq->queue, BIO_OP_SCSI_IN, 0);
        int ret;
        if (IS_ERR(bidi)) {
            ret = int(PTR_ERR(bidi));
            goto free_copy;
        }
        ret = blk_rq_map_user(rq->queue, bidi, nullptr, user_ptr(hdr->din_xferp), hdr->din_xfer_len, GFP_KERNEL);
        if (ret) {
            blk_put_request(bidi);
            goto free_copy;
        }
        job->bidi_request = bidi;
        job->bidi_bio = bidi->bio_head;
        return 0;
    free_copy:
        kfree(job->req_copy);
        job->req_copy = nullptr;
        return ret;
    }
    return 0;
}

int bsg_transport_complete_request(request* rq, sg_io_v4_header* hdr)
{
    bsg_job* job = job_of(rq);
    int ret = 0;
    hdr->device_status = unsigned(job->result & 0xff);
    hdr->transport_status = unsigned((job->result >> 16) & 0xff);
    hdr->driver_status = unsigned((job->result >> 24) & 0xff);
    hdr->info = 0;
    if (hdr->device_status || hdr->transport_status || hdr->driver_status)
        hdr->info |= BSG_INFO_CHECK;
    hdr->response_len = 0;
    if (job->result < 0) {
        // A failed job replies with its status word only.
        job->reply_size = sizeof(u32);
        ret = job->result;
    }
    if (job->reply_size && hdr->response) {
        // The driver sets reply_size; the buffer never holds more than BSG_REPLY_SIZE.
        unsigned len = min(min(hdr->max_response_len, job->reply_size), BSG_REPLY_SIZE);
        if (user_copy_out(user_ptr(hdr->response), job->reply, len))
            ret = -EFAULT;
        else
            hdr->response_len = len;
    }
    hdr->dout_resid = 0;
    hdr->din_resid = 0;
    if (job->bidi_request) {
        unsigned len = job->reply_payload.payload_len;
        if (WARN_ON(job->reply_received > len))
            hdr->din_resid = 0;
        else
            hdr->din_resid = int(len - job->reply_received);
    }
    return ret;
}

void bsg_transport_free_request(request* rq)
{
    bsg_job* job = job_of(rq);
    if (job->bidi_request) {
        (void)blk_rq_unmap_user(job->bidi_bio);
        blk_put_request(job->bidi_request);
        job->bidi_request = nullptr;
        job->bidi_bio = nullptr;
    }
    kfree(job->req_copy);
    job->req_copy = nullptr;
}

const bsg_proto_ops bsg_transport_ops = {
    .check_header = bsg_transport_check_header,
    .fill_request = bsg_transport_fill_request,
    .complete_request = bsg_transport_complete_request,
    .free_request = bsg_transport_free_request,
};

// ---- the queue's operations ----

// The request's data as a scatter list sized by its segment count.
int map_payload(bsg_payload* p, request* rq)
{
    BUG_ON(!rq->phys_segments);
    auto* sg = static_cast<scatterlist*>(kmalloc(sizeof(scatterlist) * rq->phys_segments, GFP_KERNEL));
    if (!sg)
        return -ENOMEM;
    sg_init_table(sg, rq->phys_segments);
    p->sg_list = sg;
    p->sg_count = blk_rq_map_sg(rq->queue, rq, sg);
    p->payload_len = rq->data_len;
    return 0;
}

// A job that fails before the driver took it: it reports the error, never success.
blk_status_t fail_job(bsg_job* job, int err)
{
    if (!job->result)
        job->result = err;
    release_job_resources(job);
    return BLK_STATUS_IO;
}

blk_status_t bsg_queue_rq(blk_mq_hctx* hctx, const blk_mq_issue_args* args)
{
    request_queue* q = hctx->queue;
    request* rq = args->rq;
    bsg_job* job = job_of(rq);
    blk_mq_start_request(rq);

    device* dev = get_device(static_cast<device*>(q->queuedata));
    if (!dev) {
        if (!job->result)
            job->result = -ENODEV;
        return BLK_STATUS_IO;
    }
    job->timeout = rq->timeout;
    blk_status_t status = BLK_STATUS_OK;
    if (rq->bio_head && map_payload(&job->req_payload, rq)) {
        status = fail_job(job, -ENOMEM);
    } else if (job->bidi_request && map_payload(&job->reply_payload, job->bidi_request)) {
        status = fail_job(job, -ENOMEM);
    } else {
        job->dev = get_device(dev);
        atomic_set(&job->kref.refcount, 1);
        // The job may be completed and its request ended before the call returns: after a
        // success nothing here touches it again.
        int ret = set_of(q)->job_fn(job);
        if (ret)
            status = fail_job(job, ret < 0 ? ret : -EIO);
    }
    put_device(dev);
    return status;
}

// The completion of bsg_job_done: the job function's reference goes.
void bsg_complete(request* rq) { bsg_job_put(job_of(rq)); }

int bsg_timeout(request* rq, bool reserved)
{
    bsg_set* bset = set_of(rq->queue);
    if (bset->timeout_fn)
        return bset->timeout_fn(job_of(rq));
    return MQ_TIMEOUT_DONE;
}

int bsg_init_request(blk_mq_tag_set* set, request* rq, unsigned hctx_index, int node)
{
    bsg_job* job = job_of(rq);
    job->reply = kzalloc(BSG_REPLY_SIZE, GFP_KERNEL);
    return job->reply ? 0 : -ENOMEM;
}

void bsg_exit_request(blk_mq_tag_set* set, request* rq, unsigned hctx_index)
{
    bsg_job* job = job_of(rq);
    kfree(job->reply);
    job->reply = nullptr;
}

// Every time the request is handed out again. The reply buffer is cleared as well: what
// user space is given of it must not be an earlier job's reply.
void bsg_initialize_request(request* rq)
{
    bsg_job* job = job_of(rq);
    void* reply = job->reply;
    *job = {};
    memset(reply, 0, BSG_REPLY_SIZE);
    job->reply = reply;
    job->reply_size = BSG_REPLY_SIZE;
    job->dd_data = job + 1;
}

const blk_mq_ops bsg_mq_ops = {
    .queue_rq = bsg_queue_rq,
    .timeout = bsg_timeout,
    .complete = bsg_complete,
    .init_request = bsg_init_request,
    .exit_request = bsg_exit_request,
    .initialize_rq_fn = bsg_initialize_request,
};

}  // namespace

void bsg_job_done(bsg_job* job, int result, unsigned reply_received)
{
    job->result = result;
    job->reply_received = reply_received;
    blk_mq_complete_request(rq_of(job));
}

bool bsg_job_get(bsg_job* job) { return atomic_inc_not_zero(&job->kref.refcount); }

void bsg_job_put(bsg_job* job)
{
    if (!atomic_dec_and_test(&job->kref.refcount))
        return;
    release_job_resources(job);
    blk_mq_end_request(rq_of(job), BLK_STATUS_OK);
}

request_queue* bsg_setup_queue(device* dev, const char* name, bsg_job_fn job_fn, bsg_timeout_fn timeout_fn,
                               unsigned dd_job_size)
{
    auto* bset = static_cast<bsg_set*>(kzalloc(sizeof(bsg_set), GFP_KERNEL));
    if (!bset)
        return ERR_PTR<request_queue>(-ENOMEM);
    bset->job_fn = job_fn;
    bset->timeout_fn = timeout_fn;
    blk_mq_tag_set* set = &bset->tag_set;
    set->ops = &bsg_mq_ops;
    set->nr_hw_queues = 1;
    set->nr_maps = 1;
    set->queue_depth = BSG_TRANSPORT_DEPTH;
    set->numa_node = -1;
    set->cmd_size = u32(sizeof(bsg_job) + dd_job_size);
    set->flags = MQ_SET_BLOCKING | MQ_SET_NO_SCHED;

    request_queue* q;
    int ret = blk_mq_alloc_tag_set(set);
    if (ret)
        goto free_set;
    q = blk_mq_init_queue(set);
    if (IS_ERR(q)) {
        ret = int(PTR_ERR(q));
        goto free_tags;
    }
    q->queuedata = dev;
    blk_queue_rq_timeout(q, BSG_TRANSPORT_TIMEOUT);
    ret = bsg_add_queue(q, dev, name ? name : dev_name(dev), &bsg_transport_ops);
    if (ret) {
        pr_err("%s: bsg interface failed to initialize - register queue\n", dev_name(dev));
        blk_cleanup_queue(q);
        goto free_tags;
    }
    return q;

free_tags:
    blk_mq_free_tag_set(set);
free_set:
    kfree(bset);
    return ERR_PTR<request_queue>(ret);
}

void bsg_remove_queue(request_queue* q)
{
    if (!q)
        return;
    bsg_set* bset = set_of(q);
    bsg_unregister_queue(q);
    blk_cleanup_queue(q);
    blk_mq_free_tag_set(&bset->tag_set);
    kfree(bset);
}

}  // namespace varnu
