// Host stand-in of pass-through request allocation, buffer mapping and execution over a fake
// SCSI device; see host_passthrough.h. It replaces block/blk_passthrough_placeholder.cpp in the
// folders that ask for it (CMakeLists.txt: VARNU_STANDIN_USERS_passthrough).
#include <host_passthrough.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

#include <varnu/bio.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/iov_iter.h>
#include <varnu/uaccess.h>

#include "../../../block/blk.h"

namespace varnu {

namespace {

// Plays a SCSI device that answers requests at once from a canned reply and records what it was
// sent. A passthrough_scope puts its device here, and the calls below share it: a request is
// allocated, given a user or kernel buffer, executed, unmapped and put back. Counters on the
// device follow live requests and user mappings, so a test can find leaks. Requests must be
// executed, unmapped and put while the scope still exists, because those steps use the device
// unchecked.
host::passthrough_device* fake_dev;

// A request's buffers: user segments or one kernel buffer.
struct mapping {
    std::vector<iovec> user;
    void* kbuf = nullptr;
    size_t len = 0;
};

// Callers hold only a pointer to rq; fake_of gets back to the whole from it, so only requests made
// by blk_get_request may be passed in. The sense buffer goes away with the request.
struct fake_request {
    request rq;
    scsi_request scsi;
    u8 sense[SCSI_SENSE_SIZE];
    mapping map;
    bio marker;  // what rq.bio_head points at while mapped
};

fake_request* fake_of(request* rq) { return container_of(rq, &fake_request::rq); }

int map_error()
{
    // Zero lets the mapping go ahead; otherwise the mapping calls return this before touching the
    // request or the counters.
    return fake_dev ? fake_dev->map_error : -ENODEV;
}

}  // namespace

request* blk_get_request(request_queue* q, u32 op, unsigned flags)
{
    if (!fake_dev)
        return static_cast<request*>(ERR_PTR(-ENODEV));
    // Failing here comes before the allocation, so live and got count only requests really handed
    // out.
    if (fake_dev->get_error)
        return static_cast<request*>(ERR_PTR(fake_dev->get_error));
    auto* f = new fake_request{};
    f->rq.queue = q;
    f->rq.op_flags = op;
    scsi_req_init(&f->scsi);
    f->scsi.sense = f->sense;
    fake_dev->live++;
    fake_dev->got++;
    return &f->rq;
}

void blk_put_request(request* rq)
{
    fake_dev->live--;
    delete fake_of(rq);
}

int blk_rq_map_user_iov(request_queue* q, request* rq, blk_map_pages* map_data, const iov_iter* iter, gfp_t gfp)
{
    if (int err = map_error())
        return err;
    fake_request* f = fake_of(rq);
    size_t left = iter->count;
    for (unsigned long i = 0; i < iter->seg_count && left; i++) {
        iovec seg = iter->vec[i];
        // Only the first segment is shortened by the offset, and the total is capped by count:
        // segments of 64 and 200 bytes with offset 16 and count 100 map 48 and 52 bytes.
        if (i == 0) {
            seg.iov_base = static_cast<char __user*>(seg.iov_base) + iter->seg_offset;
            seg.iov_len -= iter->seg_offset;
        }
        seg.iov_len = std::min(seg.iov_len, left);
        left -= seg.iov_len;
        f->map.user.push_back(seg);
        f->map.len += seg.iov_len;
    }
    rq->bio_head = &f->marker;
    fake_dev->mapped_bios++;
    return 0;
}

int blk_rq_map_user(request_queue* q, request* rq, blk_map_pages* map_data, void* ubuf, unsigned long len, gfp_t gfp)
{
    if (int err = map_error())
        return err;
    fake_request* f = fake_of(rq);
    f->map.user.push_back({ubuf, len});
    f->map.len = len;
    rq->bio_head = &f->marker;
    fake_dev->mapped_bios++;
    return 0;
}

int blk_rq_unmap_user(bio* first)
{
    // Only tested for null, never followed. Kernel buffers leave bio_head alone and are not
    // counted, so they need no unmapping.
    if (first)
        fake_dev->mapped_bios--;
    return 0;
}

int blk_rq_map_kern(request_queue* q, request* rq, void* kbuf, unsigned len, gfp_t gfp)
{
    if (int err = map_error())
        return err;
    fake_request* f = fake_of(rq);
    f->map.kbuf = kbuf;
    f->map.len = len;
    return 0;
}

void blk_execute_rq(request_queue* q, gendisk* disk, request* rq, bool at_head)
{
    fake_request* f = fake_of(rq);
    host::passthrough_sent s{};
    s.op = rq->op_flags;
    s.at_head = at_head;
    s.timeout = rq->timeout;
    s.retries = f->scsi.retries;
    // Copied, since the record has to outlive the request and its command bytes.
    s.cmd.assign(f->scsi.cmd, f->scsi.cmd + f->scsi.cmd_len);
    s.mapped = f->map.len;
    s.user_segments = unsigned(f->map.user.size());

    const host::passthrough_answer& a = fake_dev->answer;
    bool to_device = rq->op_flags == BIO_OP_SCSI_OUT;
    size_t done = 0;
    if (f->map.kbuf) {
        u8* k = static_cast<u8*>(f->map.kbuf);
        if (to_device) {
            s.data_out.assign(k, k + f->map.len);
        } else {
            // A reply shorter than the buffer leaves the rest of it untouched.
            done = std::min(f->map.len, a.data_in.size());
            if (done)
                std::memcpy(k, a.data_in.data(), done);
        }
    }
    for (const iovec& seg : f->map.user) {
        if (to_device) {
            std::vector<u8> part(seg.iov_len);
            (void)user_copy_in(part.data(), seg.iov_base, seg.iov_len);
            s.data_out.insert(s.data_out.end(), part.begin(), part.end());
        } else {
            // The reply is spread over the segments in order: 10 bytes into segments of 6 and 8
            // give 6 and 4, and later segments get 0. The inner min keeps the unsigned subtraction
            // from wrapping.
            size_t n = std::min(seg.iov_len, a.data_in.size() - std::min(done, a.data_in.size()));
            (void)user_copy_out(seg.iov_base, a.data_in.data() + done, n);
            done += n;
        }
    }
    f->scsi.result = a.result;
    // The residue is whatever the test set, not worked out from the bytes copied above.
    f->scsi.resid_len = a.resid;
    // Sense data longer than the request's buffer is cut to fit.
    f->scsi.sense_len = unsigned(std::min(a.sense.size(), sizeof(f->sense)));
    if (f->scsi.sense_len)
        std::memcpy(f->sense, a.sense.data(), f->scsi.sense_len);
    fake_dev->sent.push_back(std::move(s));
}

namespace host {

passthrough_scope::passthrough_scope() { fake_dev = &dev; }
// Scopes do not nest: the end of one leaves no device, not the previous one, and new requests then
// fail with -ENODEV.
passthrough_scope::~passthrough_scope() { fake_dev = nullptr; }

}  // namespace host

}  // namespace varnu
