// The listener's queue of connection requests: its set-up, the release of a request, and the
// end of a Fast Open request. A request that a reset tried to end while its listener still
// listens stays on the Fast Open reset list for 60 seconds, counted in the queue's length, so
// that spoofed resets cannot free room for a flood of new Fast Open requests; the listener
// reaps that list.
#include <net/dst.h>
#include <net/request_sock.h>
#include <net/sock.h>
#include <varnu/bottom_half.h>
#include <varnu/bug.h>
#include <varnu/jiffies.h>
#include <varnu/slab.h>

namespace varnu {

// Listen start empties the lists and lengths; the settings made before listening (defer
// accept, the Fast Open limit and keys) stay.
void request_queue_init(inet_accept_queue* queue)
{
    atomic_set(&queue->qlen, 0);
    atomic_set(&queue->young, 0);
    queue->rskq_accept_head = nullptr;
    queue->rskq_accept_tail = nullptr;
    queue->fastopenq.rskq_rst_head = nullptr;
    queue->fastopenq.rskq_rst_tail = nullptr;
    queue->fastopenq.qlen = 0;
    // Listen stop released the route a listener kept; a new socket has none.
    seqlock_init(&queue->route_memo.lock);
    queue->route_memo.route = nullptr;
}

void reqsk_put(request_sock* req)
{
    if (refcount_dec_and_test(&req->common.sk_refcnt))
        reqsk_free(req);
}

void reqsk_free(request_sock* req)
{
    WARN_ON_ONCE(refcount_read(&req->common.sk_refcnt) != 0);
    const request_sock_methods* m = req->req_methods;
    if (m && m->destructor)
        m->destructor(req);
    if (req->common.rsk_listener)
        sock_put(req->common.rsk_listener);
    kfree(req->req_saved_syn);
    if (req->req_route)
        dst_release(req->req_route);
    if (m && m->slab)
        kmem_cache_free(m->slab, req);
    else
        kfree(req);
}

request_sock* reqsk_queue_remove(inet_accept_queue* queue, sock* parent)
{
    local_bh_disable();
    request_sock* req = queue->rskq_accept_head;
    if (req) {
        parent->sk_ack_backlog--;
        queue->rskq_accept_head = req->queue_next;
        if (!queue->rskq_accept_head)
            queue->rskq_accept_tail = nullptr;
    }
    local_bh_enable();
    return req;
}

void reqsk_fastopen_unlink(inet_fastopen_queue* fastopenq, request_sock** child_rsk, request_sock* req,
                           bool reset)
{
    sock* lsk = req->common.rsk_listener;
    *child_rsk = nullptr;
    // The queue's lock takes no storage: bottom halves off is the whole lock.
    local_bh_disable();
    fastopenq->qlen--;
    req->fastopen_listener = false;
    if (req->req_child) {  // not accepted yet: the accept path drops it
        local_bh_enable();
        return;
    }
    if (!reset || lsk->sk_state != TCP_LISTEN) {
        local_bh_enable();
        reqsk_put(req);
        return;
    }
    req->synack_timer.expires = u32(jiffies + FASTOPEN_RESET_HOLD);
    req->queue_next = nullptr;
    if (fastopenq->rskq_rst_head)
        fastopenq->rskq_rst_tail->queue_next = req;
    else
        fastopenq->rskq_rst_head = req;
    fastopenq->rskq_rst_tail = req;
    fastopenq->qlen++;
    local_bh_enable();
}

}  // namespace varnu
