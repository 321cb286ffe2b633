// Requests of connections not yet accepted and the listener's queue of them
// (net/core/request_sock.cpp): the accept list, and the Fast Open queue whose reset list
// keeps requests a spoofed reset tried to end for a while, so that they cannot be reused.
#pragma once

#include <varnu/atomic.h>
#include <varnu/refcount.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct request_sock;
struct request_queue;
struct sock;

struct request_sock_ops {
    unsigned obj_size;
    void (*destructor)(request_sock* req);
};

// The common part of a request; the protocol's own record follows it.
struct request_sock {
    request_sock* dl_next;     // accept list or Fast Open reset list
    refcount_t rsk_refcnt;
    sock* rsk_listener;        // referenced
    request_queue* rsk_queue;  // the listener's queue
    sock* sk;                  // the child, until accepted
    unsigned long rsk_expires;  // jiffies, on the reset list
    const request_sock_ops* rsk_ops;
    u8 tfo_listener : 1;  // counted in the listener's Fast Open queue
    u8 rsk_unused : 7;
};

struct fastopen_queue {
    request_sock* rskq_rst_head;
    request_sock* rskq_rst_tail;
    spinlock lock;
    int qlen;  // requests with a child plus those on the reset list
    int max_qlen;
};

struct request_queue {
    spinlock rskq_lock;
    request_sock* rskq_accept_head;
    request_sock* rskq_accept_tail;
    fastopen_queue fastopenq;
};

void request_queue_init(request_queue* queue);
// The last reference frees the request and releases its listener.
void reqsk_put(request_sock* req);
// The child `child_rsk` belongs to (its pointer to its Fast Open request, cleared here) no
// longer needs `req`; with `reset` a still-listening listener keeps it on its reset list.
void reqsk_fastopen_unlink(request_sock** child_rsk, request_sock* req, bool reset);

constexpr unsigned long FASTOPEN_RESET_HOLD = 60 * 250;  // 60 s in ticks

}  // namespace varnu
