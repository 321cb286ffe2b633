// I/O contexts: what tasks that share I/O state have in common (their priority and their
// per-queue records), and the per-task, per-queue record an elevator keeps (block/blk-ioc.cpp).
#pragma once

#include <varnu/atomic.h>
#include <varnu/list.h>
#include <varnu/radix-tree.h>
#include <varnu/rcupdate.h>
#include <varnu/types.h>
#include <varnu/workqueue.h>

namespace varnu {

struct icq;
struct kmem_cache;
struct request_queue;

struct io_context {
    atomic_long_t refcount;  // the record goes at zero
    atomic_t active_ref;     // at zero the elevator's exit runs on every icq
    atomic_t nr_tasks;
    u16 ioprio;
    radix_tree_root icq_tree;  // by queue id; nodes allocated atomically
    icq* icq_hint;             // the last one found (RCU)
    hlist_head icq_list;
    work_item release_work;
};

// icq::flags.
constexpr unsigned ICQ_EXITED = 4;
constexpr unsigned ICQ_DESTROYED = 8;

// An elevator may embed it at the start of a larger record (its type's icq_cache).
struct icq {
    request_queue* q;
    io_context* ioc;
    union {
        list_head q_node;  // in the queue's icq_list
        kmem_cache* free_cache;  // after destruction: where the record goes
    };
    union {
        hlist_link ioc_node;  // in the context's icq_list
        rcu_head rcu;         // after destruction
    };
    unsigned flags;
};

}  // namespace varnu
