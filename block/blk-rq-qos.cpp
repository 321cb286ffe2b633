// Request-QoS hooks: the walkers over a queue's chain of policies. Each visits every entry
// from the head in chain order and calls the entry's operation for its slot when the policy
// fills it. No policy is built into this system, so every chain stays empty and the callers'
// tests (block/blk-rq-qos.h) skip the walkers altogether.
#include "blk-rq-qos.h"

namespace varnu {

namespace {

template <auto Slot, typename... Args>
void rq_qos_walk(rq_qos* rqos, Args... args)
{
    for (; rqos; rqos = rqos->next)
        if (auto op = rqos->ops->*Slot)
            op(rqos, args...);
}

}  // namespace

void rq_qos_run_throttle(rq_qos* rqos, bio* b) { rq_qos_walk<&rq_qos_ops::throttle>(rqos, b); }
void rq_qos_run_track(rq_qos* rqos, request* rq, bio* b) { rq_qos_walk<&rq_qos_ops::track>(rqos, rq, b); }
void rq_qos_run_merge(rq_qos* rqos, request* rq, bio* b) { rq_qos_walk<&rq_qos_ops::merge>(rqos, rq, b); }
void rq_qos_run_issue(rq_qos* rqos, request* rq) { rq_qos_walk<&rq_qos_ops::issue>(rqos, rq); }
void rq_qos_run_requeue(rq_qos* rqos, request* rq) { rq_qos_walk<&rq_qos_ops::requeue>(rqos, rq); }
void rq_qos_run_done(rq_qos* rqos, request* rq) { rq_qos_walk<&rq_qos_ops::done>(rqos, rq); }
void rq_qos_run_done_bio(rq_qos* rqos, bio* b) { rq_qos_walk<&rq_qos_ops::done_bio>(rqos, b); }
void rq_qos_run_cleanup(rq_qos* rqos, bio* b) { rq_qos_walk<&rq_qos_ops::cleanup>(rqos, b); }
void rq_qos_run_queue_depth_changed(rq_qos* rqos) { rq_qos_walk<&rq_qos_ops::queue_depth_changed>(rqos); }

void rq_qos_exit_all(request_queue* q)
{
    // Each exit frees its entry: unlink it first.
    while (rq_qos* rqos = q->rq_qos) {
        q->rq_qos = rqos->next;
        rqos->ops->exit(rqos);
    }
}

}  // namespace varnu
