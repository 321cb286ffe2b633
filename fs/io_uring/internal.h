// The shared-ring asynchronous I/O instance: the record behind every "[io_uring]" file, the
// layout of the ring area shared with user space, and the calls between set-up and
// registration (setup.cpp, register.cpp), submission and the operations (submit.cpp, ops.cpp,
// rw.cpp, poll.cpp, timeout.cpp) and the workers (async.cpp).
//
// Lock order: uring_lock, then post_lock (interrupts off), then worker_lock or an async
// list's lock (interrupts off). post_lock is taken from interrupt context (read and write
// completions, poll wake functions, timer expiry); uring_lock only in process context.
#pragma once

#include <uapi/varnu/io_uring.h>
#include <varnu/atomic.h>
#include <varnu/completion.h>
#include <varnu/errno.h>
#include <varnu/compiler.h>
#include <varnu/file.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/percpu-refcount.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>
#include <varnu/wait.h>

namespace varnu {

// A result as user space may see it: the restart codes of an interrupted wait become -EINTR,
// since a completion is never restarted.
inline long uring_user_result(long ret)
{
    switch (ret) {
    case -ERESTARTSYS:
    case -ERESTARTNOINTR:
    case -ERESTARTNOHAND:
    case -ERESTART_RESTARTBLOCK:
        return -EINTR;
    default:
        return ret;
    }
}

struct bvec;
struct cred;
struct eventfd_ctx;
struct fasync_entry;
struct filp;
struct files_table;
struct io_kiocb;
struct mm_struct;
struct poll_table;
struct socket;
struct task_struct;
struct user_record;
struct vm_area_struct;
struct workqueue;

// Byte offsets inside the ring area. The SQ index array follows the CQ entries, so its offset
// depends on the CQ size.
constexpr u32 URING_RING_SQ_HEAD = 0;
constexpr u32 URING_RING_SQ_TAIL = 4;
constexpr u32 URING_RING_CQ_HEAD = 8;
constexpr u32 URING_RING_CQ_TAIL = 12;
constexpr u32 URING_RING_SQ_MASK = 16;
constexpr u32 URING_RING_CQ_MASK = 20;
constexpr u32 URING_RING_SQ_ENTRIES = 24;
constexpr u32 URING_RING_CQ_ENTRIES = 28;
constexpr u32 URING_RING_SQ_DROPPED = 32;
constexpr u32 URING_RING_SQ_FLAGS = 36;
constexpr u32 URING_RING_CQ_OVERFLOW = 40;
constexpr u32 URING_RING_CQES = 48;

constexpr u32 uring_ring_sq_array_offset(u32 cq_size) { return URING_RING_CQES + 16 * cq_size; }

// The head of the ring area. User space writes the SQ tail, the CQ head and the SQ index
// array at any time, so the kernel reads each of them once per use (READ_ONCE) and checks
// every index against its own sizes; it publishes the SQ head and the CQ tail with a release
// store after the data they cover.
struct uring_rings {
    u32 sq_head;          // kernel: next SQ slot it will consume
    u32 sq_tail;          // user: one past the last slot filled
    u32 cq_head;          // user: next CQ entry it will consume
    u32 cq_tail;          // kernel: one past the last posted CQ entry
    u32 sq_ring_mask;     // sq_size - 1
    u32 cq_ring_mask;     // cq_size - 1
    u32 sq_ring_entries;
    u32 cq_ring_entries;
    u32 sq_dropped;       // invalid SQ slots skipped
    u32 sq_flags;         // URING_SQ_NEED_WAKEUP
    u32 cq_overflow;      // completions lost to a full CQ
    u32 pad;
    // cq_size uring_cqe entries follow at offset 48, then the SQ index array.
};
static_assert(sizeof(uring_rings) == URING_RING_CQES);
static_assert(offsetof(uring_rings, sq_flags) == URING_RING_SQ_FLAGS);
static_assert(offsetof(uring_rings, cq_overflow) == URING_RING_CQ_OVERFLOW);

inline uring_cqe* uring_rings_cqes(uring_rings* r)
{
    return reinterpret_cast<uring_cqe*>(reinterpret_cast<char*>(r) + URING_RING_CQES);
}

// One registered buffer: pinned pages as segments; the first may start inside its page and the
// last may end early, every other one covers a whole page.
struct uring_mapped_buffer {
    u64 ubuf;        // user address
    size_t len;
    bvec* bvecs;     // segment array
    u32 nr_bvecs;
};

// Sequential-punt state of one direction (index 0 reads, 1 writes): a worker already running a
// stream of punted requests on one file takes the requests that continue it.
struct uring_async_list {
    spinlock lock;        // guards list (interrupts off)
    atomic_t cnt;         // workers now processing this direction's requests
    list_head list;       // requests waiting for such a worker
    filp* file;           // last file punted in this direction (not referenced: compared only)
    u32 range_start;      // position where the tracked stream started
    size_t range_length;  // bytes covered since range_start
};

// One instance. Zero-filled at allocation; lives from set-up until the last close of its file
// and until every request and system call that holds refs has finished.
struct uring_instance {
    percpu_ref refs;             // one per request and per system call in progress, plus the
                                 // initial one; released: teardown_done
    u32 flags;                   // URING_SETUP_*
    bool compat;                 // always false here
    bool charge_memory;          // pinned pages are charged to user (creator lacked CAP_IPC_LOCK)

    // Submission side, under uring_lock.
    u32* sq_index_array;         // inside the ring area
    u32 sq_head_local;           // published to the ring when a batch ends
    u32 sq_size;
    u32 sq_size_mask;
    u32 poll_idle_ticks;         // SQ-poll thread idle time in jiffies
    u32 sq_dropped_local;
    uring_sqe* sqe_array;
    list_head drain_list;        // requests held back by drain (post_lock)
    list_head pending_timeouts;  // in firing order (post_lock)
    workqueue* work_queues[2];   // "io_ring-wq", "io_ring-write-wq"
    task_struct* poll_thread;    // "io_uring-sq", or null
    mm_struct* poll_mm;          // the creator's address space (one mm_count reference)
    wait_queue_head sqo_wait;    // "&ctx->sqo_wait": the SQ-poll thread sleeps here
    completion poll_thread_started;

    // Completion side, under post_lock.
    u32 cq_tail_local;
    atomic_t cq_overflow_local;
    u32 cq_size;
    u32 cq_size_mask;
    wait_queue_head cq_wait;     // "&ctx->cq_wait": pollers of the instance file
    fasync_entry* cq_async_owners;
    eventfd_ctx* cq_eventfd;     // registered eventfd or null
    atomic_t timeouts_fired;     // timeouts that fired or were killed

    uring_rings* rings;          // the ring area
    filp** fixed_files;          // registered files (one reference each) or null
    u32 fixed_file_count;
    u32 fixed_buffer_count;
    uring_mapped_buffer* fixed_buffers;
    user_record* user;           // charged for locked memory (one reference)
    const cred* creds;           // the creator's (one reference), for workers and the SQ thread
    completion teardown_done;    // refs reached zero

    mutex uring_lock;            // "&ctx->uring_lock": submission, registration, polled reaping
    wait_queue_head wait;        // "&ctx->wait": tasks waiting in the enter call
    spinlock post_lock;          // the CQ, poll lists, timeouts, defer list (interrupts off)
    bool polled_many_files;      // polled_list holds requests of more than one file
    list_head polled_list;       // issued polled requests (uring_lock)
    list_head armed_polls;       // armed poll requests (post_lock)
    uring_async_list async_seq_lists[2];
    socket* ring_socket;         // a kernel Unix-domain socket whose queue carries the registered
                                 // files for the socket garbage collector
    list_head worker_requests;   // requests queued for or running in workers
    spinlock worker_lock;        // guards worker_requests (interrupts off: close paths cancel)

    // The two memory blocks' page orders, kept so that mmap and teardown need not recompute.
    unsigned rings_order;
    unsigned sqes_order;
    // The creator's address limit: what workers and the SQ-poll thread allow user pointers
    // to reach while they act for it.
    unsigned long user_addr_limit;

    uring_instance() = default;
    NONCOPYABLE(uring_instance);
};

// Set-up limits.
constexpr u32 URING_SETUP_FLAGS = URING_SETUP_IOPOLL | URING_SETUP_SQPOLL | URING_SETUP_SQ_AFF;
// The SQ-poll thread's idle time when the parameter is 0: one second.
constexpr u32 URING_DEFAULT_IDLE_TICKS = 250;

// Start-up: the request cache "io_kiocb" (a second call does nothing; failure panics).
int uring_subsystem_init();

// Smallest k with 4096 * 2^k >= bytes.
unsigned uring_order(size_t bytes);
// Pages charged for an instance: both blocks, each rounded to its power-of-two page count.
[[nodiscard]] unsigned long uring_ring_pages(u32 sq_entries, u32 cq_entries);

// The instance file's operations; an open file with these operations is an instance file.
extern const file_operations uring_file_ops;
inline bool uring_is_instance_file(const filp* file) { return file->f_op == &uring_file_ops; }

// Charges or uncharges pages against the user's locked-page count and the caller's
// RLIMIT_MEMLOCK (soft): 0 or -ENOMEM.
[[nodiscard]] int uring_account_mem(user_record* user, unsigned long pages);
void uring_unaccount_mem(user_record* user, unsigned long pages);

// Teardown at the last close (setup.cpp).
void uring_destroy(uring_instance* ctx);

// Registration (register.cpp). Called with uring_lock held and refs drained.
[[nodiscard]] int uring_register_buffers(uring_instance* ctx, void __user* arg, u32 nr_args);
[[nodiscard]] int uring_unregister_buffers(uring_instance* ctx);
[[nodiscard]] int uring_register_files(uring_instance* ctx, void __user* arg, u32 nr_args);
[[nodiscard]] int uring_unregister_files(uring_instance* ctx);
[[nodiscard]] int uring_register_eventfd(uring_instance* ctx, void __user* arg);
[[nodiscard]] int uring_unregister_eventfd(uring_instance* ctx);

// Workers, the SQ-poll thread and polled completion (async.cpp; punting, queueing and the
// sequential note are declared with the request in request.h).
// Cancels worker requests queued or running for files (every one when null).
void uring_cancel_async(uring_instance* ctx, files_table* files);
// The SQ-poll thread body; data is the instance.
int uring_sq_thread(void* data);
// The enter call's wait on IOPOLL instances: 0 or a negative error.
[[nodiscard]] int uring_iopoll_check(uring_instance* ctx, unsigned* nr_events, long min);
[[nodiscard]] int uring_iopoll_getevents(uring_instance* ctx, unsigned* nr_events, long min);
// Teardown: reaps polled completions until none is left.
void uring_iopoll_reap(uring_instance* ctx);

}  // namespace varnu
