// Pass-through requests: their allocation, their user and kernel buffers and their synchronous
// execution.
//
// PLACEHOLDER until the block layer is built: no queue exists, so no request can be had; the
// calls that need one are never reached.
#include <varnu/blk-mq.h>
#include <varnu/err.h>
#include <varnu/errno.h>

#include "blk.h"

namespace varnu {

request* blk_get_request(request_queue* q, u32 op, unsigned flags)
{
    return static_cast<request*>(ERR_PTR(-ENODEV));
}

void blk_put_request(request* rq) {}

void blk_execute_rq(request_queue* q, gendisk* disk, request* rq, bool at_head) {}

int blk_rq_map_user_iov(request_queue* q, request* rq, blk_map_pages* map_data, const iov_iter* iter, gfp_t gfp)
{
    return -ENODEV;
}

int blk_rq_map_user(request_queue* q, request* rq, blk_map_pages* map_data, void* ubuf, unsigned long len, gfp_t gfp)
{
    return -ENODEV;
}

int blk_rq_unmap_user(bio* first)
{
    return 0;
}

int blk_rq_map_kern(request_queue* q, request* rq, void* kbuf, unsigned len, gfp_t gfp)
{
    return -ENODEV;
}

}  // namespace varnu
