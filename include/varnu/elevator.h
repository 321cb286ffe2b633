// The elevator framework: I/O scheduler types, their operations, and the per-queue instance
// (block/elevator.cpp, with the attach and detach glue in block/blk-mq-sched.cpp).
//
// The system registers no elevator type of its own; one can arrive only as a loadable
// module through elv_register. A queue without one runs "none".
#pragma once

#include <varnu/blk-mq.h>
#include <varnu/kobject.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/rbtree.h>
#include <varnu/sysfs.h>
#include <varnu/types.h>

namespace varnu {

struct elevator_queue;
struct elevator_type;
struct icq;
struct io_context;
struct kmem_cache;
struct module;

// Merge kinds (elv_merge, rq_merge_kind).
enum class elv_merge_kind : int {
    none = 0,
    front = 1,    // the bio ends where the request starts
    back = 2,     // the bio starts where the request ends
    discard = 3,  // a further range of a multi-range discard
};

// The operations of an elevator type, in slot order; every slot is optional.
struct elevator_ops {
    int (*sched_init)(request_queue* q, elevator_type* e);
    void (*sched_exit)(elevator_queue* eq);
    int (*hctx_init)(blk_mq_hctx* hctx, unsigned index);
    void (*hctx_exit)(blk_mq_hctx* hctx, unsigned index);
    void (*depth_changed)(blk_mq_hctx* hctx);
    bool (*allow_merge)(request_queue* q, request* rq, bio* b);
    bool (*bio_merge)(blk_mq_hctx* hctx, bio* b, unsigned nr_segs);
    elv_merge_kind (*find_merge)(request_queue* q, request** rq, bio* b);
    void (*request_merged)(request_queue* q, request* rq, elv_merge_kind kind);
    void (*requests_merged)(request_queue* q, request* rq, request* next);
    void (*limit_depth)(u32 op_flags, blk_mq_alloc_args* args);
    void (*prepare_request)(request* rq, bio* b);
    void (*finish_request)(request* rq);
    void (*insert_requests)(blk_mq_hctx* hctx, list_head* list, bool at_head);
    request* (*dispatch_request)(blk_mq_hctx* hctx);
    bool (*has_work)(blk_mq_hctx* hctx);
    void (*completed_request)(request* rq, u64 now);
    void (*requeue_request)(request* rq);
    request* (*former_request)(request_queue* q, request* rq);
    request* (*next_request)(request_queue* q, request* rq);
    void (*icq_init)(icq* ic);
    void (*icq_exit)(icq* ic);
};

// One sysfs file of an elevator's "iosched" directory.
struct elevator_attr {
    sysfs_attr attr;  // a name of none ends the table
    ssize_t (*show)(elevator_queue* eq, char* buf);
    ssize_t (*store)(elevator_queue* eq, const char* buf, size_t count);
};

constexpr unsigned ELV_NAME_MAX = 16;
constexpr unsigned ELV_ICQ_CACHE_NAME_LEN = 22;

struct elevator_type {
    kmem_cache* icq_cache;          // per-task, per-queue records (made by registration)
    elevator_ops ops;
    size_t icq_size;                // 0: none
    size_t icq_align;
    const elevator_attr* elevator_attrs;
    const char* elevator_name;
    const char* elevator_alias;     // or none
    u32 elevator_features;
    module* elevator_owner;
    char icq_cache_name[ELV_ICQ_CACHE_NAME_LEN];  // "%s_io_cq"
    list_head list;                 // in the registry
};

constexpr unsigned ELV_HASH_BITS = 6;
constexpr unsigned ELV_HASH_SIZE = 1u << ELV_HASH_BITS;

struct elevator_queue {
    elevator_type* type;
    void* elevator_data;
    kobject kobj;                  // "iosched"
    mutex sysfs_lock;
    unsigned registered : 1;
    hlist_head hash[ELV_HASH_SIZE];  // requests by end sector

    elevator_queue() = default;
    NONCOPYABLE(elevator_queue);
};

// ---- interface ----
[[nodiscard]] int elv_register(elevator_type* e);
void elv_unregister(elevator_type* e);
[[nodiscard]] elevator_queue* elevator_alloc(request_queue* q, elevator_type* e);

void elv_rqhash_add(request_queue* q, request* rq);
void elv_rqhash_del(request_queue* q, request* rq);
void elv_rqhash_reposition(request_queue* q, request* rq);
request* elv_rqhash_find(request_queue* q, u64 offset);

void elv_rb_add(rb_root* root, request* rq);
void elv_rb_del(rb_root* root, request* rq);
request* elv_rb_find(rb_root* root, u64 sector);
request* elv_rb_former_request(request_queue* q, request* rq);
request* elv_rb_latter_request(request_queue* q, request* rq);

bool elv_bio_merge_ok(request* rq, bio* b);
elv_merge_kind elv_merge(request_queue* q, request** req, bio* b);
void elv_merged_request(request_queue* q, request* rq, elv_merge_kind kind);
void elv_merge_requests(request_queue* q, request* rq, request* next);
request* elv_former_request(request_queue* q, request* rq);
request* elv_latter_request(request_queue* q, request* rq);
bool elv_attempt_insert_merge(request_queue* q, request* rq);

void elevator_init_mq(request_queue* q);
[[nodiscard]] int elevator_switch(request_queue* q, elevator_type* new_e);
[[nodiscard]] int elv_register_queue(request_queue* q, bool uevent);
void elv_unregister_queue(request_queue* q);
void elevator_exit(request_queue* q, elevator_queue* e);

ssize_t elv_iosched_show(request_queue* q, char* buf);
ssize_t elv_iosched_store(request_queue* q, const char* buf, size_t count);

}  // namespace varnu
