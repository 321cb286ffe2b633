// The request of an io_uring instance: one submission entry on its way to one completion
// entry, and the services that move it (fs/io_uring/submit.cpp, ops.cpp, rw.cpp, poll.cpp,
// timeout.cpp). The instance record and the workers are in internal.h and async.cpp.
//
// A request holds two references from allocation: the submission reference, dropped once the
// submitter (or the worker a request was punted to) is done with it, and the completion
// reference, dropped when its completion entry has been posted. The last one frees it, which
// starts or cancels the requests linked behind it.
//
// Locks: uring_lock serialises submission; post_lock (interrupt-safe) guards the CQ,
// drain_list, pending_timeouts and armed_polls, so every list link below that sits on one of
// those lists changes only under post_lock.
#pragma once

#include <uapi/varnu/io_uring.h>
#include <varnu/file.h>
#include <varnu/hrtimer.h>
#include <varnu/list.h>
#include <varnu/refcount.h>
#include <varnu/types.h>
#include <varnu/wait.h>
#include <varnu/workqueue.h>

namespace varnu {

struct files_table;
struct task_fs_info;
struct task_struct;
struct kmem_cache;
struct uring_instance;

// The submission of one request: which entry it came from and how it is run.
struct uring_submission {
    const uring_sqe* sqe;    // in the shared SQE array, or the request's private copy
    u32 index;               // SQ index array value
    u32 sequence;            // SQ head counter value the entry was fetched at
    bool has_user_mm;        // user addresses can be read (a worker or the SQ-poll thread may
                             // run without the creator's address space)
    bool take_uring_lock;    // not the system-call submitter: take uring_lock for polled_list
    bool wants_fixed_file;   // the SQ-poll thread: only registered files
    u8 opcode;               // read once from the entry
};

// A one-shot poll request.
struct uring_poll_req {
    filp* file;
    wait_queue_head* head;   // the one wait queue it is queued on, or null
    u32 events;
    bool done;
    bool canceled;
    wait_queue_entry wait;
};

// A timeout request.
struct uring_timeout_req {
    filp* file;
    hrtimer timer;
    u32 count;               // completions it waits for; 0 for a pure timeout
};

// Request flags.
constexpr u32 URING_REQ_NOWAIT = 0x1;
constexpr u32 URING_REQ_IOPOLL_COMPLETED = 0x2;
constexpr u32 URING_REQ_FIXED_FILE = 0x4;
constexpr u32 URING_REQ_SEQUENTIAL = 0x8;
constexpr u32 URING_REQ_DRAIN = 0x10;
constexpr u32 URING_REQ_DRAINED = 0x20;
constexpr u32 URING_REQ_LINK = 0x40;
constexpr u32 URING_REQ_LINK_NEXT = 0x80;
constexpr u32 URING_REQ_FAIL_LINK = 0x100;
constexpr u32 URING_REQ_SHADOW_DRAIN = 0x200;
constexpr u32 URING_REQ_TIMEOUT = 0x400;
constexpr u32 URING_REQ_ISREG = 0x800;
constexpr u32 URING_REQ_MUST_PUNT = 0x1000;
constexpr u32 URING_REQ_TIMEOUT_NOSEQ = 0x2000;
constexpr u32 URING_REQ_CANCELLED = 0x4000;

// One request (object cache "io_kiocb").
struct io_kiocb {
    union {
        kiocb rw;                  // first field: the file
        uring_poll_req poll;
        uring_timeout_req timeout;
    };
    uring_submission submit;
    uring_instance* ctx;
    list_head list;                // poll, defer, timeout or polled list (under post_lock,
                                   // or uring_lock for polled_list)
    list_head linked_requests;     // requests chained behind this one
    u32 flags;                     // URING_REQ_*
    refcount_t refs;
    u64 user_tag;
    u32 result;
    u32 sequence;                  // drain sequence; a count timeout's target
    files_table* files;            // file table of the task that handed it to a worker
    task_fs_info* fs;              // send and receive: the submitter's
    work_item work;
    task_struct* worker_task;      // the worker running it, or null
    list_head worker_requests;     // on the instance's worker_requests (under worker_lock)
    // Ours: what the first attempt leaves for a worker.
    unsigned long fsize_limit;     // the submitter's RLIMIT_FSIZE soft limit (writes)
    u8 sqe_copy[64];               // the private entry copy submit.sqe points at when used
};

// The request cache, created by the subsystem's start-up.
extern kmem_cache* uring_req_cachep;

// ---- submission (submit.cpp) ----
// System call 426's batch, under uring_lock: returns the entries fetched.
[[nodiscard]] unsigned uring_submit_batch(uring_instance* ctx, unsigned count);
// The SQ-poll thread's batch: registered files only, uring_lock taken where needed. A faulting
// batch (the creator's address space is gone) completes every fetched entry with -EFAULT.
[[nodiscard]] unsigned uring_submit_batch_sqthread(uring_instance* ctx, unsigned count,
                                                   bool has_user_mm, bool faulting);

// Runs one operation: 0, -EAGAIN (the caller may punt) or a negative error. Workers call it
// with nonblocking_issue false.
[[nodiscard]] int uring_issue(uring_instance* ctx, io_kiocb* req, uring_submission* s,
                              bool nonblocking_issue);
// Copies the request's entry into its private memory and points the submission at it.
void uring_copy_sqe(io_kiocb* req, uring_submission* s);

// ---- completion (submit.cpp) ----
// Posts, publishes and notifies one completion entry.
void uring_add_event(uring_instance* ctx, u64 user_tag, long res);
// Under post_lock: one entry (or one overflow).
void uring_post_cqe(uring_instance* ctx, u64 user_tag, long res);
// Under post_lock: count timeouts, publish the CQ tail, release drained requests.
void uring_commit_cq(uring_instance* ctx);
// After a post and commit, outside post_lock: wakes waiters, the SQ-poll thread and the eventfd.
void uring_events_posted(uring_instance* ctx);
// Drops one reference; the last finishes the request (links, file, instance reference).
void uring_put_req(io_kiocb* req);
// Whether a request must still wait for earlier completions (drain); under post_lock.
[[nodiscard]] bool uring_req_needs_defer(uring_instance* ctx, io_kiocb* req);

// ---- teardown helpers for the instance's release (timeout.cpp, poll.cpp) ----
// Under neither lock: kill every pending timeout whose timer can still be cancelled (posting 0).
void uring_kill_timeouts(uring_instance* ctx);
// Cancel every armed poll; each completes with res 0.
void uring_cancel_polls(uring_instance* ctx);

// ---- the workers (async.cpp) ----
void uring_punt(uring_instance* ctx, io_kiocb* req, uring_submission* s);
void uring_async_queue(uring_instance* ctx, io_kiocb* req);
void uring_async_note(int direction, io_kiocb* req, size_t length);
void uring_async_worker(work_item* work);

}  // namespace varnu
