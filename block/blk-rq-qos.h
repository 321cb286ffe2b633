// Request-QoS hooks: a queue's chain of policies that watch bios and requests as they pass
// and may delay bios. The walkers take no lock: the chain changes only while a policy is
// attached or the queue is cleaned up, with the queue frozen or no longer in use.
#pragma once

#include <varnu/blk-mq.h>
#include <varnu/blkdev.h>

namespace varnu {

struct rq_qos;

// Slots in order; every slot but `exit` may be empty.
struct rq_qos_ops {
    void (*throttle)(rq_qos* rqos, bio* b);
    void (*track)(rq_qos* rqos, request* rq, bio* b);
    void (*merge)(rq_qos* rqos, request* rq, bio* b);
    void (*issue)(rq_qos* rqos, request* rq);
    void (*requeue)(rq_qos* rqos, request* rq);
    void (*done)(rq_qos* rqos, request* rq);
    void (*done_bio)(rq_qos* rqos, bio* b);
    void (*cleanup)(rq_qos* rqos, bio* b);
    void (*queue_depth_changed)(rq_qos* rqos);
    void (*exit)(rq_qos* rqos);
};

// The id of the write-back throttling policy ("wbt_lat_usec").
constexpr int RQ_QOS_WBT = 0;

// One entry of a chain; a policy embeds it in its own record.
struct rq_qos {
    const rq_qos_ops* ops;
    request_queue* q;
    int id;
    rq_qos* next;
};

void rq_qos_run_throttle(rq_qos* rqos, bio* b);
void rq_qos_run_track(rq_qos* rqos, request* rq, bio* b);
void rq_qos_run_merge(rq_qos* rqos, request* rq, bio* b);
void rq_qos_run_issue(rq_qos* rqos, request* rq);
void rq_qos_run_requeue(rq_qos* rqos, request* rq);
void rq_qos_run_done(rq_qos* rqos, request* rq);
void rq_qos_run_done_bio(rq_qos* rqos, bio* b);
void rq_qos_run_cleanup(rq_qos* rqos, bio* b);
void rq_qos_run_queue_depth_changed(rq_qos* rqos);
void rq_qos_exit_all(request_queue* q);

// The callers' side: each walker runs only when the queue has a chain.
inline void rq_qos_throttle(request_queue* q, bio* b)
{
    if (q->rq_qos)
        rq_qos_run_throttle(q->rq_qos, b);
}
inline void rq_qos_track(request_queue* q, request* rq, bio* b)
{
    if (q->rq_qos)
        rq_qos_run_track(q->rq_qos, rq, b);
}
inline void rq_qos_merge(request_queue* q, request* rq, bio* b)
{
    if (q->rq_qos)
        rq_qos_run_merge(q->rq_qos, rq, b);
}
inline void rq_qos_issue(request_queue* q, request* rq)
{
    if (q->rq_qos)
        rq_qos_run_issue(q->rq_qos, rq);
}
inline void rq_qos_requeue(request_queue* q, request* rq)
{
    if (q->rq_qos)
        rq_qos_run_requeue(q->rq_qos, rq);
}
inline void rq_qos_done(request_queue* q, request* rq)
{
    if (q->rq_qos)
        rq_qos_run_done(q->rq_qos, rq);
}
inline void rq_qos_done_bio(request_queue* q, bio* b)
{
    if (q->rq_qos)
        rq_qos_run_done_bio(q->rq_qos, b);
}
inline void rq_qos_cleanup(request_queue* q, bio* b)
{
    if (q->rq_qos)
        rq_qos_run_cleanup(q->rq_qos, b);
}
inline void rq_qos_queue_depth_changed(request_queue* q)
{
    if (q->rq_qos)
        rq_qos_run_queue_depth_changed(q->rq_qos);
}

}  // namespace varnu
