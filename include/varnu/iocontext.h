// I/O contexts (block/blk-ioc.cpp): what a task that issues block I/O carries from request to
// request, its I/O priority and the per-queue records (icq) an I/O scheduler keeps for it.
//
// A context is created on a task's first I/O, shared by tasks made with CLONE_IO, and goes
// in two steps: when the last task (active reference) leaves, the schedulers' exit
// operations run on its queue records; when the last reference goes, the records and the
// context are freed. The task's pointer to its context changes only under the task's lock.
#pragma once

#include <varnu/atomic.h>
#include <varnu/gfp.h>
#include <varnu/list.h>
#include <varnu/radix-tree.h>
#include <varnu/rcupdate.h>
#include <varnu/types.h>
#include <varnu/workqueue.h>

namespace varnu {

struct kmem_cache;
struct request_queue;
struct task_struct;

// icq::flags.
constexpr unsigned ICQ_EXITED = 1u << 2;     // the scheduler's exit operation has run
constexpr unsigned ICQ_DESTROYED = 1u << 3;  // unlinked; freed after a grace period

// One task context's record on one request queue, from the scheduler type's icq_cache (a
// scheduler may make it the start of a larger record). The links change with the queue lock
// held and interrupts disabled; lookups run under RCU.
struct icq {
    request_queue* q;
    struct io_context* ioc;
    // Once destroyed, the links' storage holds the grace-period callback and the cache.
    union {
        list_head q_node;        // in the queue's icq_list
        rcu_head rcu;
    };
    union {
        hlist_link ioc_node;     // in the context's icq_list
        kmem_cache* cache;
    };
    unsigned flags;              // ICQ_*
};

struct io_context {
    atomic_long_t refcount;      // the record goes at zero
    atomic_t active_ref;         // at zero the schedulers' exit operations run
    atomic_t nr_tasks;           // tasks sharing it
    u16 ioprio;                  // of the owning tasks
    radix_tree_root icq_tree;    // by queue id; nodes allocated atomically
    icq* icq_hint;               // the last one found (RCU)
    hlist_head icq_list;
    work_item release_work;      // frees the records left at the last put
};

// Start-up: the "blkdev_ioc" cache of the records (stops the system when it cannot be made).
int block_ioc_cache_init();

// References. Taking or dropping one on a context whose count is not positive is fatal.
void io_context_get(io_context* ioc);
void io_context_put(io_context* ioc);
void io_context_put_active(io_context* ioc);
// Another task shares the context (fork with CLONE_IO).
void io_context_share(io_context* ioc);

// A task's context: created on the task (0, -ENOMEM, or -EBUSY when the task is exiting);
// fetched with a reference, created when absent (none when creation fails); dropped at exit.
[[nodiscard]] int task_io_context_create(task_struct* task, gfp_t gfp, int node);
[[nodiscard]] io_context* task_io_context_get(task_struct* task, gfp_t gfp, int node);
void task_io_context_exit(task_struct* task);
// fork's step: a CLONE_IO child shares the parent's context; any other child whose parent
// has a priority class gets a context of its own with that priority. 0 or -ENOMEM.
[[nodiscard]] int task_io_context_fork(u64 clone_flags, task_struct* child);

// Queue records.
icq* ioc_lookup_icq(io_context* ioc, request_queue* q);
icq* icq_create(io_context* ioc, request_queue* q, gfp_t gfp);
void queue_release_icqs(request_queue* q);

// The priority a task's requests carry: its context's, 0 for a task without one. Read on
// the caller's own context, which only the caller's exit takes away.
inline u16 io_context_prio(const io_context* ioc) { return ioc ? ioc->ioprio : 0; }

}  // namespace varnu
