// Request-QoS hooks.
//
// PLACEHOLDER until the request-QoS chain is built (block/blk-rq-qos.cpp): no policy ever
// attaches, so every queue's chain stays empty and the walkers are never reached.
#include "blk-rq-qos.h"

namespace varnu {

void rq_qos_run_throttle(rq_qos*, bio*) {}
void rq_qos_run_track(rq_qos*, request*, bio*) {}
void rq_qos_run_merge(rq_qos*, request*, bio*) {}
void rq_qos_run_issue(rq_qos*, request*) {}
void rq_qos_run_requeue(rq_qos*, request*) {}
void rq_qos_run_done(rq_qos*, request*) {}
void rq_qos_run_done_bio(rq_qos*, bio*) {}
void rq_qos_run_cleanup(rq_qos*, bio*) {}
void rq_qos_run_queue_depth_changed(rq_qos*) {}
void rq_qos_exit_all(request_queue*) {}

}  // namespace varnu
