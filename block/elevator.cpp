// The elevator framework: the registry of elevator types, the per-queue instance with its
// merge hash, the sort-tree helpers, default selection, switching through "scheduler", and
// the "iosched" directory.
//
// The registry starts empty and is guarded by elv_list_lock. Switching holds the queue's
// sysfs_lock with the queue frozen and quiesced, so no request is inside the elevator while
// it changes. The hash and sort tree are used under the elevator's own locking.
#include <varnu/elevator.h>

#include <varnu/blk-mq.h>
#include <varnu/bug.h>
#include <varnu/ctype.h>
#include <varnu/errno.h>
#include <varnu/kmod.h>
#include <varnu/lock_guard.h>
#include <varnu/module.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

#include "blk.h"

namespace varnu {

namespace {

// Lets a queue run one pluggable scheduling policy. A type enters elv_list through elv_register; a
// lookup there by name or by features also pins the type's module, and the instance made by
// elevator_alloc gives that pin back when its kobject is released. At I/O time elv_merge picks a
// candidate request for a bio. After a merge, elv_merged_request or elv_merge_requests has to
// follow, so that the hash keyed by end sector and q->last_merge match the grown request.
constinit list_head elv_list = list_head_init(elv_list);
spinlock elv_list_lock;

// The product wraps at 32 bits and its top ELV_HASH_BITS bits are the bucket. Only the low half of
// the sector takes part, so sectors 8 and 8 + 2^32 share a bucket and lookups must compare the
// full position.
unsigned rq_hash_key(u64 sector) { return (u32(sector) * 0x61C88647u) >> (32 - ELV_HASH_BITS); }

// The first sector after the request: 8 sectors starting at 100 end at 108.
u64 rq_end_pos(const request* rq) { return rq->sector + rq_sector_count(rq); }

// Call with elv_list_lock held. A type must have every bit of `required`; 0 passes each type,
// which leaves the name or alias to decide. The earliest registered match wins.
elevator_type* elevator_find(const char* name, u32 required)
{
    for (elevator_type* e : list_entries(&elv_list, &elevator_type::list)) {
        if ((e->elevator_features & required) != required)
            continue;
        if (!strcmp(e->elevator_name, name) || (e->elevator_alias && !strcmp(e->elevator_alias, name)))
            return e;
    }
    return nullptr;
}

elevator_type* elevator_get(request_queue* q, const char* name, bool try_loading)
{
    spin_lock(&elv_list_lock);
    elevator_type* e = elevator_find(name, q->required_elevator_features);
    // request_module can sleep, so the spinlock is dropped around it. The list may have changed
    // meanwhile, hence the second search.
    if (!e && try_loading) {
        spin_unlock(&elv_list_lock);
        (void)request_module("%s-iosched", name);
        spin_lock(&elv_list_lock);
        e = elevator_find(name, q->required_elevator_features);
    }
    // Pinned before the lock is dropped, so the type cannot go away in between. A module already
    // unloading counts as not found.
    if (e && !try_module_get(e->elevator_owner))
        e = nullptr;
    spin_unlock(&elv_list_lock);
    return e;
}

// The first registered type that offers every feature the queue requires.
elevator_type* elevator_get_by_features(request_queue* q)
{
    spin_lock(&elv_list_lock);
    elevator_type* found = nullptr;
    for (elevator_type* e : list_entries(&elv_list, &elevator_type::list))
        if ((e->elevator_features & q->required_elevator_features) == q->required_elevator_features) {
            found = e;
            break;
        }
    if (found && !try_module_get(found->elevator_owner))
        found = nullptr;
    spin_unlock(&elv_list_lock);
    return found;
}

bool elv_support_iosched(const request_queue* q)
{
    return q->mq_ops && q->tag_set && !(q->tag_set->flags & MQ_SET_NO_SCHED);
}

// Runs when the last kobject reference drops, which can be later than elevator_exit. The type
// belongs to the module, so its reference goes back only here.
void elevator_release(kobject* kobj)
{
    elevator_queue* e = container_of(kobj, &elevator_queue::kobj);
    module_put(e->type->elevator_owner);
    kfree(e);
}

ssize_t elv_attr_show(kobject* kobj, sysfs_attr* attr, char* buf)
{
    auto* entry = container_of(attr, &elevator_attr::attr);
    elevator_queue* e = container_of(kobj, &elevator_queue::kobj);
    if (!entry->show)
        return -EIO;
    // Keeps a callback from overlapping the scheduler teardown, which elevator_exit runs under the
    // same mutex.
    mutex_guard g(&e->sysfs_lock);
    return e->type ? entry->show(e, buf) : -ENOENT;
}

ssize_t elv_attr_store(kobject* kobj, sysfs_attr* attr, const char* buf, size_t count)
{
    auto* entry = container_of(attr, &elevator_attr::attr);
    elevator_queue* e = container_of(kobj, &elevator_queue::kobj);
    if (!entry->store)
        return -EIO;
    mutex_guard g(&e->sysfs_lock);
    return e->type ? entry->store(e, buf, count) : -ENOENT;
}

const sysfs_ops elv_sysfs_ops = {elv_attr_show, elv_attr_store};
const ktype elv_ktype = {elevator_release, &elv_sysfs_ops, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

// ---- registry ----

int elv_register(elevator_type* e)
{
    // The cache exists before the type is on the list, so whoever finds the type finds its cache.
    // Creating it can sleep, which rules out doing it under the spinlock.
    if (e->icq_size) {
        if (WARN_ON(e->icq_size < 28 || e->icq_align < 4))
            return -EINVAL;
        snprintf(e->icq_cache_name, sizeof(e->icq_cache_name), "%s_io_cq", e->elevator_name);
        e->icq_cache = kmem_cache_create(e->icq_cache_name, unsigned(e->icq_size), unsigned(e->icq_align), 0, nullptr);
        if (!e->icq_cache)
            return -ENOMEM;
    }
    spin_lock(&elv_list_lock);
    // Feature mask 0 makes this a pure name check, against listed names and aliases alike.
    if (elevator_find(e->elevator_name, 0)) {
        spin_unlock(&elv_list_lock);
        if (e->icq_cache)
            kmem_cache_destroy(e->icq_cache);
        e->icq_cache = nullptr;
        return -EBUSY;
    }
    list_push_back(&e->list, &elv_list);
    spin_unlock(&elv_list_lock);
    printk(KERN_INFO "io scheduler %s registered\n", e->elevator_name);
    return 0;
}

void elv_unregister(elevator_type* e)
{
    spin_lock(&elv_list_lock);
    list_unlink_init(&e->list);
    spin_unlock(&elv_list_lock);
    if (e->icq_cache) {
        // Objects of this cache may still be waiting for RCU callbacks to free them; the barrier
        // waits for those, since a cache must be empty when destroyed.
        rcu_barrier();
        kmem_cache_destroy(e->icq_cache);
        e->icq_cache = nullptr;
    }
}

elevator_queue* elevator_alloc(request_queue* q, elevator_type* e)
{
    auto* eq = static_cast<elevator_queue*>(kzalloc(sizeof(elevator_queue), GFP_KERNEL));
    if (!eq)
        return nullptr;
    eq->type = e;
    kobject_init(&eq->kobj, &elv_ktype);
    mutex_init(&eq->sysfs_lock);
    for (hlist_head& h : eq->hash)
        hlist_init(&h);
    return eq;
}

// ---- merge hash ----

namespace {

void rqhash_unlink(request* rq)
{
    hlist_unlink_init(&rq->hash_link);
    rq->internal_flags &= ~RQ_HASHED;
}

}  // namespace

void elv_rqhash_add(request_queue* q, request* rq)
{
    elevator_queue* e = q->elevator;
    BUG_ON(rq->internal_flags & RQ_HASHED);
    // Keyed by the end rather than the start, so whatever begins at that sector finds its
    // back-merge partner in one bucket. Once the request grows, it sits in the old bucket until
    // elv_rqhash_reposition moves it.
    hlist_push_front(&rq->hash_link, &e->hash[rq_hash_key(rq_end_pos(rq))]);
    rq->internal_flags |= RQ_HASHED;
}

void elv_rqhash_del(request_queue* q, request* rq)
{
    if (rq->internal_flags & RQ_HASHED)
        rqhash_unlink(rq);
}

void elv_rqhash_reposition(request_queue* q, request* rq)
{
    // Unlinking needs only the links, not the key, so it works although the request's end has
    // already changed; the add then hashes the new end.
    elv_rqhash_del(q, rq);
    elv_rqhash_add(q, rq);
}

request* elv_rqhash_find(request_queue* q, u64 offset)
{
    elevator_queue* e = q->elevator;
    // The safe walk allows unlinking the current entry. Requests that can no longer merge are
    // dropped on the way, so later lookups do not meet them.
    for (request* rq : hlist_entries_safe(&e->hash[rq_hash_key(offset)], &request::hash_link)) {
        BUG_ON(!(rq->internal_flags & RQ_HASHED));
        if (!rq_mergeable(rq)) {
            rqhash_unlink(rq);
            continue;
        }
        if (rq_end_pos(rq) == offset)
            return rq;
    }
    return nullptr;
}

// ---- sort tree ----

void elv_rb_add(rb_root* root, request* rq)
{
    rb_node** link = &root->node;
    rb_node* parent = nullptr;
    while (*link) {
        parent = *link;
        request* other = rb_entry(parent, &request::sort_link);
        // Equal start sectors go right, so duplicates are kept, in the order they were inserted.
        link = rq->sector < other->sector ? &parent->rb_left : &parent->rb_right;
    }
    rb_link_node(&rq->sort_link, parent, link);
    rb_insert_color(&rq->sort_link, root);
}

void elv_rb_del(rb_root* root, request* rq)
{
    BUG_ON(rb_empty_node(&rq->sort_link));
    rb_erase(&rq->sort_link, root);
    // Marks the node as outside a tree, which is what the BUG_ON above tests on a second removal.
    rb_clear_node(&rq->sort_link);
}

// Matches the start sector exactly; among duplicates, the one met first on the way down is
// returned.
request* elv_rb_find(rb_root* root, u64 sector)
{
    rb_node* n = root->node;
    while (n) {
        request* rq = rb_entry(n, &request::sort_link);
        if (sector < rq->sector)
            n = n->rb_left;
        else if (sector > rq->sector)
            n = n->rb_right;
        else
            return rq;
    }
    return nullptr;
}

// The neighbour in sort order, which need not be adjacent on the disk. Null at the lowest request.
request* elv_rb_former_request(request_queue*, request* rq)
{
    rb_node* prev = rb_prev(&rq->sort_link);
    return prev ? rb_entry(prev, &request::sort_link) : nullptr;
}

request* elv_rb_latter_request(request_queue*, request* rq)
{
    rb_node* next = rb_next(&rq->sort_link);
    return next ? rb_entry(next, &request::sort_link) : nullptr;
}

// ---- merging ----

bool elv_bio_merge_ok(request* rq, bio* b)
{
    if (!rq_merge_ok(rq, b))
        return false;
    // The type's hook can only narrow what rq_merge_ok allowed, not widen it.
    elevator_queue* e = rq->queue->elevator;
    if (e && e->type->ops.allow_merge)
        return e->type->ops.allow_merge(rq->queue, rq, b);
    return true;
}

elv_merge_kind elv_merge(request_queue* q, request** req, bio* b)
{
    if (queue_nomerges(q) || (b->op_flags & (BIO_OPF_NOMERGE | BIO_OPF_PREFLUSH | BIO_OPF_FUA)))
        return elv_merge_kind::none;
    if (q->last_merge && elv_bio_merge_ok(q->last_merge, b)) {
        elv_merge_kind kind = rq_merge_kind(q->last_merge, b);
        if (kind != elv_merge_kind::none) {
            *req = q->last_merge;
            return kind;
        }
    }
    // Under noxmerges the cheap last_merge attempt above is still made, but no hash or
    // type-specific search.
    if (queue_noxmerges(q))
        return elv_merge_kind::none;
    if (q->elevator) {
        // A bio starting at sector 108 finds a request covering 100 to 107, hence always a back
        // merge.
        request* rq = elv_rqhash_find(q, b->iter.sector);
        if (rq && elv_bio_merge_ok(rq, b)) {
            *req = rq;
            return elv_merge_kind::back;
        }
        if (q->elevator->type->ops.find_merge)
            return q->elevator->type->ops.find_merge(q, req, b);
    }
    return elv_merge_kind::none;
}

void elv_merged_request(request_queue* q, request* rq, elv_merge_kind kind)
{
    elevator_queue* e = q->elevator;
    if (e && e->type->ops.request_merged)
        e->type->ops.request_merged(q, rq, kind);
    // A front merge moves the start and leaves the end, so the hash key stays valid. The start is
    // the sort-tree key, which the type can fix up in request_merged.
    if (e && kind == elv_merge_kind::back)
        elv_rqhash_reposition(q, rq);
    q->last_merge = rq;
}

void elv_merge_requests(request_queue* q, request* rq, request* next)
{
    elevator_queue* e = q->elevator;
    if (e && e->type->ops.requests_merged)
        e->type->ops.requests_merged(q, rq, next);
    // `rq` now ends where `next` did: 100-107 joined with 108-115 moves its key from 108 to 116.
    if (e)
        elv_rqhash_reposition(q, rq);
    q->last_merge = rq;
}

request* elv_former_request(request_queue* q, request* rq)
{
    elevator_queue* e = q->elevator;
    return e && e->type->ops.former_request ? e->type->ops.former_request(q, rq) : nullptr;
}

request* elv_latter_request(request_queue* q, request* rq)
{
    elevator_queue* e = q->elevator;
    return e && e->type->ops.next_request ? e->type->ops.next_request(q, rq) : nullptr;
}

bool elv_attempt_insert_merge(request_queue* q, request* rq)
{
    if (queue_nomerges(q))
        return false;
    if (q->last_merge && rq_merge_requests_and_free(q, q->last_merge, rq))
        return true;
    if (queue_noxmerges(q) || !q->elevator)
        return false;
    bool merged = false;
    // Each merge may make another possible. With 100-107 and 108-115 hashed and `rq` starting at
    // 116, the first pass merges it into the request at 108, and the second looks up end 108 and
    // merges that one into the request at 100.
    for (;;) {
        request* into = elv_rqhash_find(q, rq->sector);
        if (!into || !rq_merge_requests_and_free(q, into, rq))
            break;
        merged = true;
        rq = into;
    }
    return merged;
}

// ---- attaching, switching and the directory ----

void elevator_exit(request_queue* q, elevator_queue* e)
{
    blk_mq_sched_free_pools(q);
    {
        mutex_guard g(&e->sysfs_lock);
        if (e->type->ops.sched_exit)
            blk_mq_sched_teardown(q, e);
    }
    // Outside the guarded block, because this put may free `e` and the mutex lives inside it.
    kobject_put(&e->kobj);
}

int elv_register_queue(request_queue* q, bool uevent)
{
    elevator_queue* e = q->elevator;
    int ret = kobject_add(&e->kobj, &q->kobj, "%s", "iosched");
    if (ret)
        return ret;
    // A file that cannot be created ends the loop but is not an error; the elevator runs without
    // it.
    if (const elevator_attr* attr = e->type->elevator_attrs)
        for (; attr->attr.name; attr++)
            if (sysfs_create_file(&e->kobj, &attr->attr))
                break;
    if (uevent)
        (void)kobject_uevent(&e->kobj, UEVENT_ADD);
    e->registered = 1;
    return 0;
}

void elv_unregister_queue(request_queue* q)
{
    elevator_queue* e = q->elevator;
    if (!e || !e->registered)
        return;
    (void)kobject_uevent(&e->kobj, UEVENT_REMOVE);
    kobject_del(&e->kobj);
    e->registered = 0;
}

void elevator_init_mq(request_queue* q)
{
    if (!elv_support_iosched(q))
        return;
    WARN_ON_ONCE(queue_flag_test(QF_REGISTERED, q));
    if (q->elevator)
        return;
    elevator_type* e;
    // Required features outrank the default name. Without them, a queue with a single hardware
    // queue gets mq-deadline if that is already registered, as no module is loaded here, and other
    // queues get none.
    if (q->required_elevator_features)
        e = elevator_get_by_features(q);
    else
        e = q->nr_hw_queues == 1 ? elevator_get(q, "mq-deadline", false) : nullptr;
    if (!e)
        return;
    blk_mq_freeze_queue(q);
    blk_mq_quiesce_queue(q);
    int err = blk_mq_sched_setup(q, e);
    blk_mq_unquiesce_queue(q);
    blk_mq_unfreeze_queue(q);
    if (err) {
        pr_warn("\"%s\" elevator initialization failed, falling back to \"none\"\n", e->elevator_name);
        module_put(e->elevator_owner);
    }
}

// A null `new_e` means "none"; otherwise it comes with the module reference from elevator_get. The
// old elevator is torn down before the new one is set up, so a failure does not bring it back.
int elevator_switch(request_queue* q, elevator_type* new_e)
{
    blk_mq_freeze_queue(q);
    blk_mq_quiesce_queue(q);
    if (q->elevator) {
        if (q->elevator->registered)
            elv_unregister_queue(q);
        queue_release_icqs(q);
        elevator_exit(q, q->elevator);
    }
    int ret = blk_mq_sched_setup(q, new_e);
    if (!ret && new_e) {
        ret = elv_register_queue(q, true);
        if (ret)
            elevator_exit(q, q->elevator);
    }
    blk_mq_unquiesce_queue(q);
    blk_mq_unfreeze_queue(q);
    return ret;
}

ssize_t elv_iosched_show(request_queue* q, char* buf)
{
    if (!q->mq_ops)
        return sysfs_emit(buf, "none\n");
    // With mq-deadline active and a usable type foo listed after it, this prints "[mq-deadline]
    // foo none"; without an elevator, "[none] mq-deadline foo".
    elevator_type* active = q->elevator ? q->elevator->type : nullptr;
    int len = 0;
    if (!active)
        len += sysfs_emit_at(buf, len, "[none] ");
    spin_lock(&elv_list_lock);
    for (elevator_type* e : list_entries(&elv_list, &elevator_type::list)) {
        if (active && !strcmp(active->elevator_name, e->elevator_name))
            len += sysfs_emit_at(buf, len, "[%s] ", e->elevator_name);
        else if (elv_support_iosched(q) &&
                 (e->elevator_features & q->required_elevator_features) == q->required_elevator_features)
            len += sysfs_emit_at(buf, len, "%s ", e->elevator_name);
    }
    spin_unlock(&elv_list_lock);
    if (active)
        len += sysfs_emit_at(buf, len, "none");
    len += sysfs_emit_at(buf, len, "\n");
    return len;
}

ssize_t elv_iosched_store(request_queue* q, const char* buf, size_t count)
{
    if (!elv_support_iosched(q))
        return ssize_t(count);
    if (!queue_flag_test(QF_REGISTERED, q))
        return -ENOENT;
    // Compares four bytes only, so the newline that echo appends does not matter.
    if (!strncmp(buf, "none", 4)) {
        if (!q->elevator)
            return ssize_t(count);
        int ret = elevator_switch(q, nullptr);
        return ret ? ret : ssize_t(count);
    }
    char name[ELV_NAME_MAX];
    (void)strscpy(name, buf, sizeof(name));
    char* start = name;
    // Whitespace is trimmed at both ends, so a name written with a trailing newline still matches
    // the registered one.
    while (isspace(*start))
        start++;
    size_t len = strlen(start);
    while (len && isspace(start[len - 1]))
        start[--len] = 0;
    elevator_type* e = elevator_get(q, start, true);
    if (!e)
        return -EINVAL;
    // Already active, perhaps asked for by its alias. The extra module reference goes back, as the
    // running instance has its own.
    if (q->elevator && !strcmp(q->elevator->type->elevator_name, e->elevator_name)) {
        module_put(e->elevator_owner);
        return ssize_t(count);
    }
    int ret = elevator_switch(q, e);
    return ret ? ret : ssize_t(count);
}

}  // namespace varnu
