// The fake SCSI pass-through driver of passthrough_device.h.
#include "passthrough_device.h"

#include <algorithm>
#include <cstring>

#include <varnu/bio.h>
#include <varnu/blkdev.h>
#include <varnu/bsg.h>
#include <varnu/cdev.h>
#include <varnu/mm_types.h>

namespace varnu::host {

namespace {

// The driver's part of each request.
struct pt_cmd {
    // Kept first, so the address of the request's driver area is also the address of its SCSI
    // part.
    scsi_request scsi;
    u8 sense[SCSI_SENSE_SIZE];
};

// The constructor stores the device's own address in driver_data, so the device must stay where it
// was built.
passthrough_device* of_rq(request* rq) { return static_cast<passthrough_device*>(rq->queue->tag_set->driver_data); }

void pt_initialize_rq(request* rq)
{
    auto* cmd = static_cast<pt_cmd*>(blk_mq_rq_cmd(rq));
    scsi_req_init(&cmd->scsi);
    cmd->scsi.sense = cmd->sense;
    // Counts requests as they are handed out, even those never queued. Tests use it to tell a
    // refusal made before taking a request from one made after.
    of_rq(rq)->got++;
}

// Walks the request's data pieces in order.
template <typename F>
void for_each_piece(request* rq, F&& step)
{
    for (bio* b = rq->bio_head; b; b = b->next) {
        // The iterator is a copy, so the walk leaves the bio's own position alone. Each piece is
        // mapped just for the duration of its step, which must not keep the pointer.
        for (bvec_iter it = b->iter; it.size;) {
            bvec piece = bio_iter_piece(b, it);
            step(static_cast<u8*>(kmap(piece.page)) + piece.offset, piece.len);
            kunmap(piece.page);
            bio_iter_forward(b, &it, piece.len);
        }
    }
}

blk_status_t pt_queue_rq(blk_mq_hctx* hctx, const blk_mq_issue_args* args)
{
    request* rq = args->rq;
    passthrough_device* dev = of_rq(rq);
    auto* cmd = static_cast<pt_cmd*>(blk_mq_rq_cmd(rq));
    blk_mq_start_request(rq);

    passthrough_sent s{};
    s.op = rq->op_flags & BIO_OP_MASK;
    s.timeout = rq->timeout;
    s.retries = cmd->scsi.retries;
    s.cmd.assign(cmd->scsi.cmd, cmd->scsi.cmd + cmd->scsi.cmd_len);
    s.mapped = rq->data_len;
    const passthrough_answer& a = dev->answer;
    size_t done = 0;
    for_each_piece(rq, [&](u8* data, unsigned len) {
        if (s.op == BIO_OP_SCSI_OUT) {
            s.data_out.insert(s.data_out.end(), data, data + len);
        } else {
            // With 4 bytes of data_in and a 16-byte piece, n is 4, and a following piece gets 0.
            // The inner min keeps the unsigned subtraction from wrapping, and bytes beyond the
            // answer are left untouched.
            size_t n = std::min<size_t>(len, a.data_in.size() - std::min(done, a.data_in.size()));
            if (n)
                std::memcpy(data, a.data_in.data() + done, n);
            done += n;
        }
    });
    cmd->scsi.result = a.result;
    cmd->scsi.resid_len = a.resid;
    cmd->scsi.sense_len = unsigned(std::min(a.sense.size(), sizeof(cmd->sense)));
    if (cmd->scsi.sense_len)
        std::memcpy(cmd->sense, a.sense.data(), cmd->scsi.sense_len);
    dev->sent.push_back(std::move(s));
    // Ending the request may let its owner reuse it, so everything taken from it is recorded
    // before this call. The block status is OK even for a failing answer, because the SCSI outcome
    // travels in scsi.result.
    blk_mq_end_request(rq, BLK_STATUS_OK);
    return BLK_STATUS_OK;
}

const blk_mq_ops pt_mq_ops = {
    .queue_rq = pt_queue_rq,
    .initialize_rq_fn = pt_initialize_rq,
};

// Tags held: allocated bits whose release is not pending in the word's cleared mask.
int bits_set(const sbitmap& sb)
{
    // A word of 0b0111 with 0b0010 in its cleared mask counts as two held tags.
    int n = 0;
    for (u32 w = 0; w < sb.map_nr; w++)
        n += __builtin_popcount(sb.map[w].word & ~sb.map[w].cleared);
    return n;
}

}  // namespace

passthrough_device::passthrough_device()
{
    set.ops = &pt_mq_ops;
    set.nr_hw_queues = 1;
    set.nr_maps = 1;
    set.queue_depth = 4;
    set.cmd_size = sizeof(pt_cmd);
    set.numa_node = -1;
    set.driver_data = this;
    if (blk_mq_alloc_tag_set(&set))
        return;
    request_queue* q = blk_mq_init_queue(&set);
    if (IS_ERR(q)) {
        blk_mq_free_tag_set(&set);
        return;
    }
    blk_queue_flag_set(QF_SCSI_PASSTHROUGH, q);
    blk_queue_max_hw_sectors(q, 256);
    // Set after the hardware limit so that call cannot replace it. The two limits differ, 256
    // sectors against 128, so tests can tell which one a check applies.
    q->limits.max_sectors = 128;
    queue = q;
}

passthrough_device::~passthrough_device()
{
    if (!queue)
        return;
    // The queue uses the tag set, so it is torn down first.
    blk_cleanup_queue(queue);
    blk_mq_free_tag_set(&set);
}

int passthrough_device::live() const
{
    int n = 0;
    for (u32 i = 0; i < set.nr_hw_queues; i++)
        n += bits_set(set.tags[i]->normal_bits.sb) + bits_set(set.tags[i]->reserved_bits.sb);
    return n;
}

void passthrough_device::remove() { blk_set_queue_dying(queue); }

int bsg_host_boot()
{
    // The order matters: bsg_init comes after the character devices and the filter are ready, and
    // the first error ends the sequence.
    static const int booted = [] {
        chrdev_init();
        if (int err = scsi_cmd_filter_init())
            return err;
        return bsg_init();
    }();
    return booted;
}

}  // namespace varnu::host
