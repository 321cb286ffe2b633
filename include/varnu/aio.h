// Asynchronous I/O contexts and their requests (fs/aio.cpp, fs/aio_requests.cpp).
//
// A context belongs to one address space and owns a completion ring: pages of a private
// file on the internal "aio" mount, mapped shared into the creator, holding a header and
// fixed-size events that user space may consume without a system call. The identifier user
// space sees is the ring's user address. Requests reserve a ring slot at submission and post
// exactly one event when the last of their two references (submitter, completion) goes.
//
// Locks, outermost first: ring_lock (set-up, reaping, migration); the address space's
// ioctx_lock (table slots and `dead`); request_lock and post_lock, both taken with
// interrupts disabled because completions arrive from interrupt context.
#pragma once

#include <varnu/atomic.h>
#include <varnu/completion.h>
#include <varnu/compiler.h>
#include <varnu/file.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/percpu-refcount.h>
#include <varnu/rcupdate.h>
#include <varnu/refcount.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>
#include <varnu/wait.h>
#include <varnu/workqueue.h>

#include <uapi/varnu/aio_abi.h>

namespace varnu {

struct cred;
struct eventfd_ctx;
struct mm_struct;
struct page;
struct sysctl_table;

// ---- the ring ----

constexpr unsigned AIO_RING_PAGES = 8;  // rings up to this size use the inline page array
constexpr unsigned AIO_EVENTS_PER_PAGE = 4096 / sizeof(aio_event);
constexpr unsigned AIO_EVENTS_FIRST_PAGE = AIO_EVENTS_PER_PAGE - 1;  // the header takes one slot
constexpr unsigned AIO_MAX_EVENTS_DOUBLED = 0x800000;  // the largest doubled request count
constexpr u32 AIO_RING_FS_MAGIC = 0xa10a10a1;

static_assert(sizeof(aio_ring_header) == 32);
static_assert(sizeof(aio_event) == 32);
static_assert(sizeof(aio_request) == 64);
static_assert(sizeof(aio_sigset) == 8);

// What a destroyer waits on: one count per context still to finish.
struct ctx_destroy_waiter {
    atomic_t count;
    completion comp;
};

struct kioctx {
    percpu_ref users;  // system calls using the context, plus the initial reference
    atomic_t dead;     // set once, by the kill step, under the table lock
    percpu_ref reqs;   // requests in flight, plus the initial reference
    unsigned long ring_address;  // the identifier user space holds
    unsigned* slots_cpu;         // slots taken from free_credits and not yet used
    unsigned credit_batch;
    unsigned request_limit;      // charged to aio_event_total
    unsigned nr_events;          // N, the trusted slot count
    unsigned long map_address;
    unsigned long map_length;    // 0: nothing to unmap
    page** page_array;
    int page_count;
    rcu_work_item free_rwork;
    ctx_destroy_waiter* destroy_waiter;

    atomic_t free_credits;

    spinlock request_lock;
    list_head live_requests;  // guarded by request_lock

    mutex ring_lock;
    wait_queue_head wait;

    spinlock post_lock;
    unsigned tail;             // guarded by post_lock
    unsigned pending_credits;  // guarded by post_lock

    page* inline_pages[AIO_RING_PAGES];
    filp* ring_file;
    unsigned id;

    kioctx() = default;
    NONCOPYABLE(kioctx);
};

// The contexts of one address space; replaced only by a larger table, freed after a grace
// period so that lookups can walk it under RCU.
struct aio_context_table {
    rcu_head rcu;
    unsigned nr;
    kioctx* table[];
};

// ---- requests ----

using kiocb_cancel_fn = int (*)(kiocb* iocb);

struct aio_fsync_op {
    filp* file;
    work_item work;
    bool datasync;
    const cred* creds;
};

struct aio_poll_op {
    filp* file;
    wait_queue_head* head;  // null once the queue announced it is being freed
    u32 events;
    bool cancelled;
    bool work_queued;
    bool work_must_yield;
    wait_queue_entry wait;
    work_item work;
};

struct aio_kiocb {
    union {
        filp* ki_filp;  // every operation record starts with its file
        kiocb rw;
        aio_fsync_op fsync;
        aio_poll_op poll;
    };
    kioctx* ki_ctx;
    kiocb_cancel_fn ki_cancel;  // set only while on live_requests
    aio_event ki_res;
    list_head ki_list;          // on live_requests while cancellable
    refcount_t ki_refcnt;       // submitter + completion
    eventfd_ctx* ki_eventfd;

    aio_kiocb() {}
    NONCOPYABLE(aio_kiocb);
};

// ---- system-wide accounting ("aio-nr", "aio-max-nr") ----

extern unsigned long aio_event_total;
extern unsigned long aio_event_limit;  // 65536

// ---- contexts (fs/aio.cpp) ----

// The context named by `ctx_id` with a users reference, or null.
[[nodiscard]] kioctx* aio_context_lookup(unsigned long ctx_id);
inline void aio_context_put(kioctx* ctx) { percpu_ref_put(&ctx->users); }
// 0, or -EINVAL when the context was already dead.
int aio_context_kill(mm_struct* mm, kioctx* ctx, ctx_destroy_waiter* wait);
// The last user of `mm` is gone: kill every context and wait for their requests.
void aio_mm_teardown(mm_struct* mm);

[[nodiscard]] bool aio_slots_get(kioctx* ctx);
void aio_slots_put(kioctx* ctx, unsigned n);
// With post_lock held: credit the slots user space consumed by moving head.
void aio_slots_refill(kioctx* ctx, unsigned head, unsigned tail);
// Submission found no slot: credit back what was reaped since the last credit.
void aio_slots_refill_on_submit(kioctx* ctx);

void aio_post_event(aio_kiocb* req);
// Copies up to `max` events to `events`: the count, or -EFAULT.
[[nodiscard]] long aio_reap_ring(kioctx* ctx, aio_event __user* events, long max);

// Start-up: the "aio" mount and the object caches.
int aio_subsystem_init();

// System calls 227 and 228.
long aio_context_create(unsigned nr_events, unsigned long __user* ctxp);
long aio_context_destroy(unsigned long ctx_id);

// ---- requests (fs/aio_requests.cpp) ----

// Frees a request that never reached the ring: its eventfd, file, slot and reqs reference.
void aio_request_free(aio_kiocb* req);
void kiocb_set_cancel_fn(kiocb* iocb, kiocb_cancel_fn cancel);

// System calls 229, 230, 231, 388 and 416.
long aio_submit(unsigned long ctx_id, long nr, aio_request __user* __user* iocbpp);
long aio_cancel(unsigned long ctx_id, aio_request __user* iocb, aio_event __user* result);
long aio_getevents(unsigned long ctx_id, long min_nr, long nr, aio_event __user* events,
                   void __user* timeout);
long aio_pgetevents(unsigned long ctx_id, long min_nr, long nr, aio_event __user* events,
                    void __user* timeout, const void __user* usig);
long aio_pgetevents_time32(unsigned long ctx_id, long min_nr, long nr, aio_event __user* events,
                           void __user* timeout, const void __user* usig);

}  // namespace varnu
