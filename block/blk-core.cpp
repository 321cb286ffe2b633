// Bio submission, queue entry and plugging; request-queue lifetime; kblockd.
//
// Submission turns recursion of stacked drivers into iteration: while a task is inside
// generic_make_request its pending_bios point at two on-stack lists, and nested submissions
// only append to list 0. The outer loop then submits what a queue's make_request produced,
// lower queues first, then the same queue, then what was pending before, so that memory
// held by split bios is released as early as possible.
//
// Queue entry is a live reference on the queue's usage counter: per-CPU (lock-free) once the
// queue is registered, killed by freezing so that new entries wait on mq_freeze_wq until
// the queue is unfrozen or dies.
#include <varnu/blkdev.h>

#include <varnu/backing-dev.h>
#include <varnu/bio.h>
#include <varnu/blk-mq.h>
#include <varnu/bug.h>
#include <varnu/compiler.h>
#include <varnu/debugfs.h>
#include <varnu/elevator.h>
#include <varnu/errno.h>
#include <varnu/genhd.h>
#include <varnu/idr.h>
#include <varnu/init.h>
#include <varnu/interrupt.h>
#include <varnu/irqflags.h>
#include <varnu/kernel.h>
#include <varnu/lock_guard.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/sysctl.h>
#include <varnu/vmstat.h>

#include "blk-rq-qos.h"
#include "blk.h"

namespace varnu {

// Carries a bio from submit_bio through the checks, which complete it or shift it to whole-disk
// sectors, and then through queue entry to its queue's make_request. Both submission paths hold a
// usage reference only while make_request runs. Freezing, the pm_only count and the dying flag all
// act on that entry, and their sleepers share mq_freeze_wq, so a change that could let someone in
// must wake it. Teardown has two stages: blk_cleanup_queue stops and drains the queue, and the
// last kobject reference later schedules the work that frees it.
workqueue* kblockd_queue;
kmem_cache* request_queue_cache;
dentry* blk_debugfs_root;
int block_dump;

namespace {

// Source of q->id. An id goes back when allocation fails part way or when the release work runs,
// so a later queue can get the same number.
ida blk_queue_ida = IDA_INIT;

}  // namespace

sysctl_table vm_block_table[] = {
    {"block_dump", &block_dump, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {},
};

// ---- flags ----

void blk_queue_flag_set(unsigned flag, request_queue* q) { set_bit(flag, &q->queue_flags); }
void blk_queue_flag_clear(unsigned flag, request_queue* q) { clear_bit(flag, &q->queue_flags); }
bool blk_queue_flag_test_and_set(unsigned flag, request_queue* q) { return test_and_set_bit(flag, &q->queue_flags); }

// ---- kblockd ----

bool kblockd_schedule_work(work_item* work) { return queue_work(kblockd_queue, work); }
bool kblockd_schedule_work_on(int cpu, work_item* work) { return queue_work_on(cpu, kblockd_queue, work); }
bool kblockd_mod_delayed_work_on(int cpu, delayed_work_item* dwork, unsigned long delay)
{
    return mod_delayed_work_on(cpu, kblockd_queue, dwork, delay);
}

void blk_dev_core_init()
{
    // WQ_MEM_RECLAIM gives the workqueue a rescuer thread, so block work still advances when no
    // new worker can be allocated. Writing out pages may depend on that very work.
    kblockd_queue = alloc_workqueue("kblockd", WQ_MEM_RECLAIM | WQ_HIGHPRI, 0);
    if (!kblockd_queue)
        panic("Failed to create kblockd\n");
    // SLAB_PANIC makes a failed creation panic by itself, which is why no null check follows.
    request_queue_cache = kmem_cache_create("request_queue", sizeof(request_queue), 0, SLAB_PANIC, nullptr);
    blk_debugfs_root = debugfs_create_dir("block", nullptr);
}

// ---- queue entry ----

namespace {

// The entry that waits: the queue is frozen, dying or limited to power-management requests.
__noinline int blk_queue_enter_wait(request_queue* q, unsigned flags)
{
    const bool preempt = flags & MQ_ALLOC_PREEMPT;
    for (;;) {
        // Fails once a freeze has killed the counter, even if older references are still held.
        if (percpu_ref_tryget_live(&q->usage_counter)) {
            if (preempt || !atomic_read(&q->pm_only))
                return 0;
            // The reference must go before sleeping: a freezer waits for the counter to reach zero
            // and would otherwise wait for this sleeper.
            percpu_ref_put(&q->usage_counter);
        }
        // A no-wait caller gets -EBUSY here even when the queue is dying, so the error code alone
        // does not tell the two cases apart.
        if (flags & MQ_ALLOC_NOWAIT)
            return -EBUSY;
        // Waking is only a hint. A new freeze can begin between the wake-up and the next tryget,
        // so the loop takes the reference again instead of trusting the condition.
        wait_event(&q->mq_freeze_wq, [q, preempt] {
            return (!READ_ONCE(q->mq_freeze_depth) && (preempt || !atomic_read(&q->pm_only))) ||
                   queue_dying(q);
        });
        if (queue_dying(q))
            return -ENODEV;
    }
}

}  // namespace

// On 0 the caller holds a usage reference and must give it back with blk_queue_exit_usage; on an
// error it holds nothing.
int blk_queue_enter_usage(request_queue* q, unsigned flags)
{
    // A live queue open to every request: no frame for the wait loop.
    if (percpu_ref_tryget_live(&q->usage_counter)) {
        if ((flags & MQ_ALLOC_PREEMPT) || !atomic_read(&q->pm_only))
            return 0;
        percpu_ref_put(&q->usage_counter);
    }
    return blk_queue_enter_wait(q, flags);
}

void blk_queue_exit_usage(request_queue* q) { percpu_ref_put(&q->usage_counter); }

namespace {

// Runs when a killed counter drops its last reference. Tasks waiting to enter sleep on the same
// wait queue; they wake too, find their condition still false and sleep again.
void blk_queue_usage_counter_release(percpu_ref* ref)
{
    request_queue* q = container_of(ref, &request_queue::usage_counter);
    wake_up_all(&q->mq_freeze_wq);
}

// ---- the submission checks ----

ratelimit_state eod_ratelimit = ratelimit_state_of(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

// buf must have room for DISK_NAME_LEN characters. The name depends on partno, which
// remap_partition sets to 0, so messages that should name the partition have to be printed before
// that.
const char* bio_device_name(bio* b, char* buf)
{
    return disk_part_name(b->disk, b->partno, buf);
}

// The write-to-read-only warning (once) for a write that is not an empty flush.
void check_read_only(bio* b, disk_part* part)
{
    if (!part->policy || !op_writes(b->op_flags))
        return;
    if (op_flush_or_fua(b->op_flags) && !bio_sector_count(b))
        return;
    char name[DISK_NAME_LEN];
    WARN_ONCE(1, "generic_make_request: Trying to write to read-only block-device %s (partno %d)\n",
              bio_device_name(b, name), part->partno);
}

// The bio ends inside [0, capacity): false (with the rate-limited message) when it does not.
bool check_end_of_device(bio* b, u64 capacity)
{
    u64 count = bio_sector_count(b);
    // An empty bio touches no sector, and a capacity of 0 sets no limit, so both pass.
    if (!count || !capacity)
        return true;
    // Comparing by subtraction avoids the wrap that sector + count could have. With capacity 100
    // and count 8 the last accepted start is 92; the first test keeps capacity - count from going
    // below zero.
    if (count <= capacity && b->iter.sector <= capacity - count)
        return true;
    if (__ratelimit(&eod_ratelimit)) {
        char name[DISK_NAME_LEN];
        printk(KERN_INFO "attempt to access beyond end of device\n%s: rw=%d, want=%llu, limit=%llu\n",
               bio_device_name(b, name), int(b->op_flags), (unsigned long long)(b->iter.sector + count),
               (unsigned long long)capacity);
    }
    return false;
}

// Turns a partition-relative bio into a whole-disk one: sector 10 of a partition starting at 2048
// becomes sector 2058 with partno 0. Clearing partno also means that a bio submitted again is not
// shifted twice. False means that the partition does not exist or the bio runs past its end; the
// caller completes the bio.
bool remap_partition(bio* b)
{
    if (!b->partno) {
        check_read_only(b, &b->disk->part0);
        return check_end_of_device(b, disk_capacity(b->disk));
    }
    // The partition is used under RCU without a reference of its own, so part must not be touched
    // after the unlock.
    rcu_read_lock();
    disk_part* part = disk_part_by_index(b->disk, b->partno);
    bool ok = part != nullptr;
    if (ok) {
        check_read_only(b, part);
        if (bio_sector_count(b)) {
            ok = check_end_of_device(b, part->size);
            if (ok)
                b->iter.sector += part->start;
        } else if (bio_op_number(b) == BIO_OP_ZONE_RESET) {
            // A zone reset carries no sectors but still names a position, so it needs the shift;
            // an empty flush has no position to move.
            b->iter.sector += part->start;
        }
    }
    rcu_read_unlock();
    if (ok)
        b->partno = 0;
    return ok;
}

// The limits double as switches: a maximum of 0 sectors means the operation is not supported.
// Plain reads, writes and flushes take the default branch.
bool operation_supported(request_queue* q, bio* b)
{
    switch (bio_op_number(b)) {
    case BIO_OP_DISCARD:
        return queue_flag_test(QF_DISCARD, q);
    case BIO_OP_SECURE_ERASE:
        return queue_flag_test(QF_SECERASE, q);
    case BIO_OP_ZONE_RESET:
        return queue_zoned(q);
    case BIO_OP_WRITE_SAME:
        return q->limits.max_write_same_sectors;
    case BIO_OP_ZONE_RESET_ALL:
        return queue_zoned(q) && queue_flag_test(QF_ZONE_RESETALL, q);
    case BIO_OP_WRITE_ZEROES:
        return q->limits.max_write_zeroes_sectors;
    default:
        return true;
    }
}

// Whether the bio may go on to its queue; every refusal but throttling completes it.
bool bio_submission_checks(bio* b)
{
    request_queue* q = b->disk ? b->disk->queue : nullptr;
    if (!q) {
        printk(KERN_ERR "generic_make_request: Trying to access nonexistent block-device %s (%llu)\n",
               b->disk ? b->disk->disk_name : "?", (unsigned long long)b->iter.sector);
        bio_end_with(b, BLK_STATUS_IO);
        return false;
    }
    // A no-wait bio is accepted only by a queue with mq_ops; for others it ends here, before
    // make_request could block on it.
    if ((b->op_flags & BIO_OPF_NOWAIT) && !q->mq_ops) {
        bio_end_with(b, BLK_STATUS_TRY_AGAIN);
        return false;
    }
    if (!remap_partition(b)) {
        bio_end_with(b, BLK_STATUS_IO);
        return false;
    }
    // Without a volatile write cache, completed data is already durable, so the flags mean
    // nothing. A bio with data goes on as a plain write, while an empty one has nothing left to do
    // and ends successfully.
    if (op_flush_or_fua(b->op_flags) && !queue_flag_test(QF_WC, q)) {
        b->op_flags &= ~(BIO_OPF_PREFLUSH | BIO_OPF_FUA);
        if (!bio_sector_count(b)) {
            bio_end_with(b, BLK_STATUS_OK);
            return false;
        }
    }
    if (!queue_flag_test(QF_POLL, q))
        b->op_flags &= ~BIO_OPF_HIPRI;
    if (!operation_supported(q, b)) {
        bio_end_with(b, BLK_STATUS_NOT_SUPPORTED);
        return false;
    }
    // Creation is best effort: the result is ignored, and the bio goes on even if the task still
    // has no io_context.
    if (!current->io_context) {
        WARN_ON_ONCE(irqs_disabled());
        (void)task_io_context_create(current, GFP_ATOMIC, q->node);
    }
    // The cgroup check also stamps the bio's issue time and size.
    rcu_read_lock();
    bool throttled = blkcg_issue_bio(q, b);
    rcu_read_unlock();
    if (throttled)
        return false;
    if (!bio_state_test(b, BIO_STATE_TRACE_COMPLETION))
        bio_state_set(b, BIO_STATE_TRACE_COMPLETION);
    return true;
}

// block_dump's line for a bio that moves data: kept out of submit_bio, whose frame would
// otherwise hold the name buffer and the registers of the print for every bio.
__noinline void report_submission(bio* b, unsigned count)
{
    char name[DISK_NAME_LEN];
    printk(KERN_DEBUG "%s(%d): %s block %llu on %s (%u sectors)\n", current->comm, current->pid,
           op_writes(b->op_flags) ? "WRITE" : "READ", (unsigned long long)b->iter.sector,
           bio_device_name(b, name), count);
}

// Looks at the queue instead of the entry's error, since a no-wait entry reports -EBUSY for a
// dying queue too. Only a live queue yields TRY_AGAIN; on a dying one a retry could not succeed.
void end_refused_entry(request_queue* q, bio* b)
{
    if (!queue_dying(q) && (b->op_flags & BIO_OPF_NOWAIT))
        bio_end_with(b, BLK_STATUS_TRY_AGAIN);
    else
        bio_end_with(b, BLK_STATUS_IO);
}

}  // namespace

// The cookie comes from the last bio whose make_request ran in this loop; a nested submission gets
// MQ_COOKIE_NONE because its bio has only been appended.
blk_cookie_t generic_make_request(bio* b)
{
    if (!bio_submission_checks(b))
        return MQ_COOKIE_NONE;
    // The checks have already run, so a bio on the list is remapped and the outer loop can pass it
    // straight to its queue.
    if (current->pending_bios) {
        bio_list_append(&current->pending_bios[0], b);
        return MQ_COOKIE_NONE;
    }
    // The lists link bios through next, so a bio still chained elsewhere would drag its followers
    // along or corrupt that chain.
    BUG_ON(b->next);
    bio_list lists[2];
    bio_list_reset(&lists[0]);
    bio_list_reset(&lists[1]);
    current->pending_bios = lists;
    blk_cookie_t cookie = MQ_COOKIE_NONE;
    do {
        request_queue* q = b->disk->queue;
        unsigned flags = (b->op_flags & BIO_OPF_NOWAIT) ? MQ_ALLOC_NOWAIT : 0;
        if (!blk_queue_enter_usage(q, flags)) {
            // What was pending before this call waits behind what the call produces.
            lists[1] = lists[0];
            // Emptied so that after make_request list 0 holds exactly what this one call produced.
            bio_list_reset(&lists[0]);
            cookie = q->make_request(q, b);
            blk_queue_exit_usage(q);
            bio_list lower, same;
            bio_list_reset(&lower);
            bio_list_reset(&same);
            // Example: while queue q runs with P pending, make_request submits S to q, then L1 and
            // L2 to a lower queue. The sorted list becomes L1, L2, S, P, and L1 is taken next.
            // Order within each group is kept.
            while (bio* produced = bio_list_take(&lists[0]))
                bio_list_append(produced->disk->queue == q ? &same : &lower, produced);
            bio_list_join(&lists[0], &lower);
            bio_list_join(&lists[0], &same);
            bio_list_join(&lists[0], &lists[1]);
        } else {
            end_refused_entry(q, b);
        }
        b = bio_list_take(&lists[0]);
    } while (b);
    // The lists live in this stack frame, so the pointer must be cleared before returning;
    // otherwise the task's next submission would append to a dead frame and never be issued.
    current->pending_bios = nullptr;
    return cookie;
}

// Calls make_request at once, even from inside another make_request, so nested calls deepen the
// stack where generic_make_request would queue the bio.
blk_cookie_t direct_make_request(bio* b)
{
    if (!bio_submission_checks(b))
        return MQ_COOKIE_NONE;
    request_queue* q = b->disk->queue;
    unsigned flags = (b->op_flags & BIO_OPF_NOWAIT) ? MQ_ALLOC_NOWAIT : 0;
    if (blk_queue_enter_usage(q, flags)) {
        end_refused_entry(q, b);
        return MQ_COOKIE_NONE;
    }
    blk_cookie_t cookie = q->make_request(q, b);
    blk_queue_exit_usage(q);
    return cookie;
}

blk_cookie_t submit_bio(bio* b)
{
    if ((b->op_flags & BIO_OPF_CGROUP_PUNT) && blkg_punt_bio(b))
        return MQ_COOKIE_NONE;
    if (bio_carries_data(b)) {
        unsigned count = bio_sector_count(b);
        // A write-same sends one logical block however large its range, so only that block is
        // counted: 4096 bytes >> 9 is 8 sectors. The disk and queue are tested because the
        // submission checks have not run yet.
        if (bio_op_number(b) == BIO_OP_WRITE_SAME)
            count = b->disk && b->disk->queue ? queue_lbs(b->disk->queue) >> 9 : 1;
        count_vm_events(op_writes(b->op_flags) ? PGPGOUT : PGPGIN, count);
        if (READ_ONCE(block_dump))
            report_submission(b, count);
    }
    return generic_make_request(b);
}

// ---- plugging ----

void blk_start_plug(blk_plug* plug)
{
    // With a plug already active the inner one is left uninitialised. Its blk_finish_plug sees a
    // different pointer and does nothing, so the flush waits for the outermost plug.
    if (current->plug)
        return;
    list_init(&plug->mq_list);
    list_init(&plug->cb_list);
    plug->rq_count = 0;
    plug->multiple_queues = false;
    current->plug = plug;
}

// Returns the entry already registered for this cb and data, or adds a new one. The caller may ask
// for more than sizeof(blk_plug_cb) to keep its own zeroed fields behind the header. Null means no
// plug is active or memory ran out, so no callback will come. Flushing does not free the entry;
// that is left to the callback.
blk_plug_cb* blk_check_plugged(plug_cb_fn cb, void* data, unsigned size)
{
    blk_plug* plug = current->plug;
    if (!plug)
        return nullptr;
    for (blk_plug_cb* c : list_entries(&plug->cb_list, &blk_plug_cb::list))
        if (c->callback == cb && c->data == data)
            return c;
    BUG_ON(size < sizeof(blk_plug_cb));
    auto* c = static_cast<blk_plug_cb*>(kzalloc(size, GFP_ATOMIC));
    if (!c)
        return nullptr;
    c->data = data;
    c->callback = cb;
    list_push_front(&c->list, &plug->cb_list);
    return c;
}

void blk_flush_plug_list(blk_plug* plug, bool from_schedule)
{
    while (!list_empty(&plug->cb_list)) {
        list_head callbacks;
        list_init(&callbacks);
        // Callbacks may register new ones while they run. Moving the current batch to a local list
        // keeps the two apart, and the outer loop repeats until no more are added.
        list_join_back_init(&plug->cb_list, &callbacks);
        while (!list_empty(&callbacks)) {
            blk_plug_cb* c = list_first_entry(&callbacks, &blk_plug_cb::list);
            // Unlinked before the call, because the callback may free c.
            list_unlink(&c->list);
            c->callback(c, from_schedule);
        }
    }
    // Requests go last, since the callbacks may have submitted bios that added to mq_list.
    if (!list_empty(&plug->mq_list))
        blk_mq_flush_plug(plug, from_schedule);
}

void blk_finish_plug(blk_plug* plug)
{
    if (plug != current->plug)
        return;
    // The plug stays current during the flush, so requests created by its callbacks are still
    // gathered and go out with the rest.
    blk_flush_plug_list(plug, false);
    current->plug = nullptr;
}

void blk_flush_plug_requests(task_struct* task, bool from_schedule)
{
    if (blk_plug* plug = task->plug)
        blk_flush_plug_list(plug, from_schedule);
}

// ---- queue lifetime ----

namespace {

// Gives timeout_work a valid function from the start, so the timer can queue it and blk_sync_queue
// can cancel it even if nothing else was installed.
void blk_timeout_work_unset(work_item*) {}

// Timers run in softirq context, where sleeping is forbidden, so the handling is passed to
// kblockd.
void blk_rq_timed_out_timer(wheel_timer* t)
{
    request_queue* q = from_timer(t, &request_queue::timeout);
    kblockd_schedule_work(&q->timeout_work);
}

// Last stage of a queue's life. It runs as work because cancelling work, taking the mutex and
// synchronize_rcu can all sleep.
void blk_release_queue_work(work_item* work)
{
    request_queue* q = container_of(work, &request_queue::release_work);
    // A callback still registered must be removed before its memory is freed.
    if (queue_flag_test(QF_POLL_STATS, q))
        blk_stat_cb_remove(q, q->poll_cb);
    blk_stat_cb_free(q->poll_cb);
    q->poll_cb = nullptr;
    blk_queue_stat_set_free(q->stats);
    q->stats = nullptr;
    if (q->mq_ops) {
        // Work items must be stopped before blk_mq_release_queue, as a late run would use contexts
        // that are being released.
        cancel_delayed_work_sync(&q->requeue_work);
        queue_for_each_hctx(q, [](blk_mq_hctx* hctx, unsigned) { cancel_delayed_work_sync(&hctx->run_work); });
    }
    if (q->elevator) {
        queue_release_icqs(q);
        mutex_guard g(&q->sysfs_lock);
        elevator_exit(q, q->elevator);
        q->elevator = nullptr;
    }
    queue_blkcg_exit(q);
    bdi_put(q->backing_dev_info);
    if (q->mq_ops)
        blk_mq_release_queue(q);
    bioset_exit(&q->bio_split);
    ida_free(&blk_queue_ida, unsigned(q->id));
    // Lets RCU readers that may still have found the queue finish before its memory is freed.
    synchronize_rcu();
    kmem_cache_free(request_queue_cache, q);
}

}  // namespace

// The final kobject_put may come from a context that cannot sleep, so only work is scheduled here;
// q stays allocated until that work frees it.
void blk_queue_release(kobject* kobj)
{
    request_queue* q = container_of(kobj, &request_queue::kobj);
    schedule_work(&q->release_work);
}

request_queue* blk_alloc_queue_node(gfp_t gfp, int node)
{
    auto* q = static_cast<request_queue*>(kmem_cache_zalloc(request_queue_cache, gfp));
    if (!q)
        return nullptr;
    q->last_merge = nullptr;
    int id = ida_alloc(&blk_queue_ida, gfp);
    if (id < 0)
        goto fail_q;
    q->id = id;
    if (bioset_init(&q->bio_split, 2, 0, BIOSET_VEC_POOL))
        goto fail_id;
    q->backing_dev_info = bdi_alloc_node(gfp, node);
    if (!q->backing_dev_info)
        goto fail_split;
    q->stats = blk_queue_stat_set_alloc();
    if (!q->stats)
        goto fail_bdi;
    q->backing_dev_info->ra_pages = 32;
    q->backing_dev_info->io_pages = 32;
    q->backing_dev_info->capabilities = BDI_CAP_CGROUP_WRITEBACK;
    q->backing_dev_info->name = "block";
    q->node = node;
    timer_setup(&q->timeout, blk_rq_timed_out_timer, 0);
    INIT_WORK(&q->timeout_work, blk_timeout_work_unset);
    INIT_WORK(&q->release_work, blk_release_queue_work);
    list_init(&q->icq_list);
    list_init(&q->blkg_list);
    list_init(&q->unused_hctx_list);
    list_init(&q->tag_set_link);
    list_init(&q->requeue_list);
    spin_lock_init(&q->queue_lock);
    spin_lock_init(&q->unused_hctx_lock);
    spin_lock_init(&q->requeue_lock);
    kobject_init(&q->kobj, &blk_queue_ktype);
    mutex_init(&q->sysfs_lock);
    mutex_init(&q->sysfs_dir_lock);
    init_waitqueue_head(&q->mq_freeze_wq);
    mutex_init(&q->mq_freeze_lock);
    // Starting in atomic mode keeps the teardown of a queue that never goes live cheap: killing a
    // per-CPU counter needs an RCU grace period.
    if (percpu_ref_init(&q->usage_counter, blk_queue_usage_counter_release, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL))
        goto fail_stats;
    if (queue_blkcg_init(q))
        goto fail_ref;
    return q;
// The labels fall through in reverse order of setup. A failed percpu_ref_init, for instance,
// enters at fail_stats and undoes the stats, bdi, bio_split, id and memory, but not the counter.
fail_ref:
    percpu_ref_exit(&q->usage_counter);
fail_stats:
    blk_queue_stat_set_free(q->stats);
fail_bdi:
    bdi_put(q->backing_dev_info);
fail_split:
    bioset_exit(&q->bio_split);
fail_id:
    ida_free(&blk_queue_ida, unsigned(q->id));
fail_q:
    kmem_cache_free(request_queue_cache, q);
    return nullptr;
}

// Resets the limits to their defaults, so a driver must set its own limits after this call.
// dma_alignment is a mask: 511 asks for addresses that are multiples of 512.
void blk_queue_make_request(request_queue* q, queue_bio_fn fn)
{
    q->make_request = fn;
    q->nr_requests = 128;
    q->dma_alignment = 511;
    blk_set_default_limits(&q->limits);
}

// Refuses a dying queue. A true result takes a kobject reference, to be returned with
// blk_put_queue; this keeps the queue allocated but does not hold off a freeze.
bool blk_get_queue(request_queue* q)
{
    if (queue_dying(q))
        return false;
    kobject_get(&q->kobj);
    return true;
}

void blk_put_queue(request_queue* q) { kobject_put(&q->kobj); }

// The flag comes first: the freeze sends new entries to the slow path, where they must find the
// queue dying, and sleepers woken before the flag was set would go back to sleep.
void blk_set_queue_dying(request_queue* q)
{
    blk_queue_flag_set(QF_DYING, q);
    blk_freeze_queue_start(q);
    if (q->mq_ops)
        blk_mq_wake_tag_waiters(q);
    wake_up_all(&q->mq_freeze_wq);
}

void blk_set_pm_only(request_queue* q) { atomic_inc(&q->pm_only); }

// The restriction is counted, so two blk_set_pm_only calls need two clears: 2 to 1 wakes nobody, 1
// to 0 wakes those waiting to enter.
void blk_clear_pm_only(request_queue* q)
{
    int left = atomic_dec_return(&q->pm_only);
    WARN_ON_ONCE(left < 0);
    if (!left)
        wake_up_all(&q->mq_freeze_wq);
}

void blk_sync_queue(request_queue* q)
{
    // The timer goes first because it queues timeout_work; in the other order a last expiry could
    // queue the work again after its cancellation.
    del_timer_sync(&q->timeout);
    cancel_work_sync(&q->timeout_work);
}

void blk_cleanup_queue(request_queue* q)
{
    {
        mutex_guard g(&q->sysfs_lock);
        blk_set_queue_dying(q);
        blk_queue_flag_set(QF_NOMERGES, q);
        blk_queue_flag_set(QF_NOXMERGES, q);
        blk_queue_flag_set(QF_DYING, q);
    }
    // Waits until every usage reference is gone, so the steps below run with no submitter inside
    // make_request.
    blk_mq_freeze_queue(q);
    rq_qos_exit_all(q);
    blk_queue_flag_set(QF_DEAD, q);
    del_timer_sync(&q->backing_dev_info->laptop_mode_wb_timer);
    blk_sync_queue(q);
    if (q->mq_ops)
        blk_mq_detach_queue(q);
    {
        // Only the scheduler's request pools go here. The elevator itself stays until the release
        // work, which also takes sysfs_lock to remove it.
        mutex_guard g(&q->sysfs_lock);
        if (q->elevator)
            blk_mq_sched_free_pools(q);
    }
    percpu_ref_exit(&q->usage_counter);
    // Drops the caller's reference, which may be the last, so q must not be used afterwards
    // without another one.
    blk_put_queue(q);
}

int blk_lld_busy(request_queue* q)
{
    if (q->mq_ops && q->mq_ops->busy)
        return q->mq_ops->busy(q);
    return 0;
}

void blk_set_queue_depth(request_queue* q, u32 depth)
{
    // Stored before the notification, which passes only q, so policies read the new depth from it.
    q->queue_depth = depth;
    rq_qos_queue_depth_changed(q);
}

// Without QF_WC the submission checks strip flush and FUA flags. With QF_WC but not QF_FUA, a FUA
// write is sequenced as data followed by a post-flush.
void blk_queue_write_cache(request_queue* q, bool write_cache, bool fua)
{
    if (write_cache)
        blk_queue_flag_set(QF_WC, q);
    else
        blk_queue_flag_clear(QF_WC, q);
    if (fua)
        blk_queue_flag_set(QF_FUA, q);
    else
        blk_queue_flag_clear(QF_FUA, q);
}

void blk_queue_rq_timeout(request_queue* q, u32 timeout) { q->rq_timeout = timeout; }
void blk_queue_dma_alignment(request_queue* q, u32 mask) { q->dma_alignment = mask; }
void blk_queue_required_elevator_features(request_queue* q, u32 features) { q->required_elevator_features = features; }

// Only for queues with mq_ops. No-wait is requested through flags, not op. Failure comes back as
// an error pointer, so test with IS_ERR; success must be paired with blk_put_request.
request* blk_get_request(request_queue* q, u32 op, unsigned flags)
{
    WARN_ON_ONCE(op & BIO_OPF_NOWAIT);
    WARN_ON_ONCE(flags & ~(MQ_ALLOC_NOWAIT | MQ_ALLOC_PREEMPT));
    request* rq = blk_mq_alloc_request(q, op, flags);
    if (!IS_ERR(rq) && q->mq_ops->initialize_rq_fn)
        q->mq_ops->initialize_rq_fn(rq);
    return rq;
}

void blk_put_request(request* rq) { blk_mq_free_request(rq); }

}  // namespace varnu
