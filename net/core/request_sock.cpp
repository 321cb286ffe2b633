// The listener's queue of connection requests: its set-up, and the end of a Fast Open
// request. A request that a reset tried to end while its listener still listens stays on the
// Fast Open reset list for 60 seconds, counted in the queue's length, so that spoofed resets
// cannot free room for a flood of new Fast Open requests; the listener reaps that list.
#include <net/request_sock.h>
#include <net/sock.h>
#include <varnu/jiffies.h>
#include <varnu/lock_guard.h>
#include <varnu/slab.h>

namespace varnu {

namespace {
using bh_spin_guard = lock_guard<spin_lock_bh, spin_unlock_bh>;
}  // namespace

void request_queue_init(request_queue* queue)
{
    spin_lock_init(&queue->rskq_lock);
    spin_lock_init(&queue->fastopenq.lock);
    queue->fastopenq.rskq_rst_head = nullptr;
    queue->fastopenq.rskq_rst_tail = nullptr;
    queue->fastopenq.qlen = 0;
    queue->rskq_accept_head = nullptr;
}

void reqsk_put(request_sock* req)
{
    if (!refcount_dec_and_test(&req->rsk_refcnt))
        return;
    if (req->rsk_ops && req->rsk_ops->destructor)
        req->rsk_ops->destructor(req);
    if (req->rsk_listener)
        sock_put(req->rsk_listener);
    kfree(req);
}

void reqsk_fastopen_unlink(request_sock** child_rsk, request_sock* req, bool reset)
{
    sock* lsk = req->rsk_listener;
    fastopen_queue* fastopenq = &req->rsk_queue->fastopenq;
    *child_rsk = nullptr;
    {
        bh_spin_guard g(&fastopenq->lock);
        fastopenq->qlen--;
        req->tfo_listener = 0;
        if (req->sk)  // not accepted yet: the accept path drops it
            return;
        if (!reset || lsk->sk_state != TCP_LISTEN) {
            g.unlock();
            reqsk_put(req);
            return;
        }
        req->rsk_expires = jiffies + FASTOPEN_RESET_HOLD;
        req->dl_next = nullptr;
        if (fastopenq->rskq_rst_head)
            fastopenq->rskq_rst_tail->dl_next = req;
        else
            fastopenq->rskq_rst_head = req;
        fastopenq->rskq_rst_tail = req;
        fastopenq->qlen++;
    }
}

}  // namespace varnu
