// Request tags: a tag map per hardware context (shared by every queue of a tag set) and one
// for an elevator's scheduler requests; taking and returning tags with sleeping for a free
// one, fair sharing of a map between queues, resizing, and walks over the busy tags.
//
// The free/used bits live in two scalable bitmap queues (normal and reserved tags) whose
// per-CPU hints and eight wait queues are the library's. A freed tag is only marked in its
// word's `cleared` mask, so walks look at word & ~cleared; an `inflight` entry may still name
// a request that has since been freed, which is why walkers check the request's context.
#include <varnu/blk-mq.h>

#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/printk.h>
#include <varnu/sbitmap.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/timer.h>
#include <varnu/wait.h>

#include "blk.h"

namespace varnu {

namespace {

// Internal allocations draw on the elevator's map, others on the driver's. blk_mq_tag_get asks
// again after sleeping, as the map may have been replaced meanwhile.
blk_mq_tag_map* args_tags(const blk_mq_alloc_args* a)
{
    return (a->flags & MQ_ALLOC_INTERNAL) ? a->hctx->sched_tags : a->hctx->tags;
}

// Fair share of a shared map: at most max(ceil(depth / active users), 4) driver tags.
bool blk_mq_fair_share_ok(blk_mq_hctx* hctx, sbitmap_queue* bt)
{
    if (!hctx || !(hctx->flags & MQ_SET_TAG_SHARED))
        return true;
    if (!test_bit(HCTX_TAG_ACTIVE, &hctx->state))
        return true;
    if (bt->sb.depth == 1)
        return true;
    unsigned users = unsigned(atomic_read(&hctx->tags->active_queues));
    if (!users)
        return true;
    // Rounds up: 64 tags and 3 users give (64 + 2) / 3 = 22 each. With 8 tags and 4 users the
    // share of 2 is raised to 4, so shares may add up to more than the map holds.
    unsigned depth = max((bt->sb.depth + users - 1) / users, 4u);
    return unsigned(atomic_read(&hctx->active_count)) < depth;
}

// One attempt without sleeping; -1 means no tag. Only driver tags are subject to the fair share,
// and a shallow_depth of zero sets no limit.
int blk_mq_tag_try(blk_mq_alloc_args* a, sbitmap_queue* bt)
{
    if (!(a->flags & MQ_ALLOC_INTERNAL) && !blk_mq_fair_share_ok(a->hctx, bt))
        return -1;
    if (a->shallow_depth) {
        WARN_ON_ONCE(a->shallow_depth < bt->min_shallow_depth);
        return __sbitmap_queue_get_shallow(bt, a->shallow_depth);
    }
    return __sbitmap_queue_get(bt);
}

// The bits in use: allocated and not freed since.
bool tag_bit_busy(const sbitmap* sb, unsigned bit)
{
    const sbitmap_word& w = sb->map[sbitmap_word_index(sb, bit)];
    u32 mask = 1u << sbitmap_word_bit(sb, bit);
    return (READ_ONCE(w.word) & ~READ_ONCE(w.cleared)) & mask;
}

// Visits the busy bits of one bitmap in ascending order until fn says stop.
template <typename Fn>
void for_each_busy_bit(sbitmap_queue* bt, unsigned offset, Fn&& fn)
{
    // No lock is held, so tags taken or freed during the walk may or may not be visited.
    for (unsigned bit = 0; bit < bt->sb.depth; bit++)
        if (tag_bit_busy(&bt->sb, bit) && !fn(bit + offset))
            return;
}

}  // namespace

// Builds the bitmaps but no request arrays, so inflight is still null on return. With total 64 and
// reserved 4, tags 0 to 3 are reserved and the 60 normal bits stand for tags 4 to 63.
blk_mq_tag_map* blk_mq_tags_create(unsigned total, unsigned reserved, int node, bool round_robin)
{
    if (total == 0xffffffffu) {
        printk(KERN_ERR "blk-mq: tag depth too large\n");
        return nullptr;
    }
    auto* tags = static_cast<blk_mq_tag_map*>(kzalloc(sizeof(blk_mq_tag_map), GFP_KERNEL));
    if (!tags)
        return nullptr;
    tags->nr_tags = total;
    tags->nr_reserved_tags = reserved;
    list_init(&tags->page_list);
    if (sbitmap_queue_init_node(&tags->normal_bits, total - reserved, -1, round_robin, GFP_KERNEL, node))
        goto fail;
    if (sbitmap_queue_init_node(&tags->reserved_bits, reserved, -1, round_robin, GFP_KERNEL, node)) {
        sbitmap_queue_free(&tags->normal_bits);
        goto fail;
    }
    return tags;
fail:
    kfree(tags);
    return nullptr;
}

void blk_mq_tags_destroy(blk_mq_tag_map* tags)
{
    sbitmap_queue_free(&tags->normal_bits);
    sbitmap_queue_free(&tags->reserved_bits);
    kfree(tags);
}

// Returns -1 when a reserved tag is asked of a map that has none, or when MQ_ALLOC_NOWAIT finds
// nothing free. Otherwise it sleeps until a tag turns up.
int blk_mq_tag_get(blk_mq_alloc_args* a)
{
    blk_mq_tag_map* tags = args_tags(a);
    sbitmap_queue* bt;
    unsigned offset;
    if (a->flags & MQ_ALLOC_RESERVED) {
        if (WARN_ON_ONCE(!tags->nr_reserved_tags))
            return -1;
        bt = &tags->reserved_bits;
        offset = 0;
    } else {
        bt = &tags->normal_bits;
        offset = tags->nr_reserved_tags;
    }
    int tag = blk_mq_tag_try(a, bt);
    if (tag != -1)
        return tag + int(offset);
    if (a->flags & MQ_ALLOC_NOWAIT)
        return -1;

    sbq_wait_state* ws = sbq_wait_ptr(bt, &a->hctx->wait_index);
    sbq_waiter wait;
    sbq_waiter_init(&wait);
    for (;;) {
        // Pending I/O may free tags.
        blk_mq_run_hw_queue(a->hctx, false);
        tag = blk_mq_tag_try(a, bt);
        if (tag != -1)
            break;
        // The waiter is queued before the last try. A tag freed between a failed try and the sleep
        // could otherwise wake nobody, leaving the task asleep with a tag free.
        sbitmap_prepare_to_wait(bt, ws, &wait, TASK_UNINTERRUPTIBLE);
        tag = blk_mq_tag_try(a, bt);
        if (tag != -1)
            break;
        io_schedule();
        sbitmap_finish_wait(bt, ws, &wait);
        // One processor: the software and hardware contexts are the same ones again.
        sbitmap_queue* again = (a->flags & MQ_ALLOC_RESERVED) ? &args_tags(a)->reserved_bits
                                                              : &args_tags(a)->normal_bits;
        // This task will take no tag from the old bitmap any more, so the wake-up it used is
        // passed on to another waiter there.
        if (again != bt) {
            sbitmap_queue_wake_up(bt);
            bt = again;
        }
        ws = sbq_wait_ptr(bt, &a->hctx->wait_index);
    }
    sbitmap_finish_wait(bt, ws, &wait);
    return tag + int(offset);
}

void blk_mq_tag_put(blk_mq_hctx* hctx, blk_mq_tag_map* tags, blk_mq_sw_ctx* ctx, unsigned tag)
{
    unsigned cpu = ctx ? ctx->cpu : 0;
    // Undoes the offset added by blk_mq_tag_get: with 4 reserved tags, tag 10 is bit 6 of the
    // normal bitmap and tag 3 is bit 3 of the reserved one.
    if (tag >= tags->nr_reserved_tags) {
        unsigned real = tag - tags->nr_reserved_tags;
        BUG_ON(real >= tags->nr_tags);
        sbitmap_queue_clear(&tags->normal_bits, real, cpu);
    } else {
        sbitmap_queue_clear(&tags->reserved_bits, tag, cpu);
    }
}

bool blk_mq_tag_mark_active(blk_mq_hctx* hctx)
{
    // The plain test spares an atomic write when the bit is already set; test_and_set_bit then
    // lets just one caller count this context in active_queues.
    if (!test_bit(HCTX_TAG_ACTIVE, &hctx->state) && !test_and_set_bit(HCTX_TAG_ACTIVE, &hctx->state))
        atomic_inc(&hctx->tags->active_queues);
    return true;
}

void blk_mq_tag_mark_idle(blk_mq_hctx* hctx)
{
    if (!test_and_clear_bit(HCTX_TAG_ACTIVE, &hctx->state))
        return;
    // With one user fewer the others' fair share can grow, so sleepers it had refused are woken to
    // try again.
    atomic_dec(&hctx->tags->active_queues);
    blk_mq_tags_wake_all(hctx->tags, false);
}

void blk_mq_tags_wake_all(blk_mq_tag_map* tags, bool include_reserved)
{
    sbitmap_queue_wake_all(&tags->normal_bits);
    if (include_reserved)
        sbitmap_queue_wake_all(&tags->reserved_bits);
}

bool blk_mq_tags_have_free(blk_mq_tag_map* tags)
{
    return !tags || sbitmap_any_bit_clear(&tags->normal_bits.sb);
}

// Shrinking resizes the bitmap in place and leaves nr_tags as it was, so a later call can go back
// up to that depth without new memory. Growing frees the old map with its requests, so none of
// them may be in use.
int blk_mq_tags_resize(blk_mq_hctx* hctx, blk_mq_tag_map** slot, unsigned depth, bool can_grow)
{
    blk_mq_tag_map* tags = *slot;
    if (depth <= tags->nr_reserved_tags)
        return -EINVAL;
    if (depth <= tags->nr_tags) {
        sbitmap_queue_resize(&tags->normal_bits, depth - tags->nr_reserved_tags);
        return 0;
    }
    if (!can_grow || depth > MQ_SCHED_MAX_DEPTH)
        return -EINVAL;
    blk_mq_tag_set* set = hctx->queue->tag_set;
    blk_mq_tag_map* grown = blk_mq_alloc_tag_map(set, hctx->queue_num, depth, tags->nr_reserved_tags);
    if (!grown)
        return -ENOMEM;
    // The new map is complete before the old one is touched, so on failure *slot still points to a
    // working map.
    if (blk_mq_alloc_request_pool(set, grown, hctx->queue_num, depth)) {
        blk_mq_free_tag_map(grown);
        return -ENOMEM;
    }
    blk_mq_free_request_pool(set, tags, hctx->queue_num);
    blk_mq_free_tag_map(tags);
    *slot = grown;
    return 0;
}

// Visits requests of q that hold a driver tag. When fn returns false only the current bitmap's
// walk ends; the other bitmap and later contexts are still visited.
void blk_mq_queue_busy_iter(request_queue* q, hctx_busy_fn fn, void* data)
{
    // The usage reference keeps a freeze from completing during the walk. If none can be had,
    // nothing is visited.
    if (!percpu_ref_tryget(&q->usage_counter))
        return;
    queue_for_each_hctx(q, [&](blk_mq_hctx* hctx, unsigned) {
        blk_mq_tag_map* tags = hctx->tags;
        if (!hctx->nr_sw_ctx || !tags)
            return;
        auto visit = [&](bool reserved) {
            return [&, reserved](unsigned tag) {
                request* rq = tags->inflight ? tags->inflight[tag] : nullptr;
                // A shared map also holds other queues' tags, and a tag just taken shows its
                // previous user until rq_ctx_init writes the entry. Released requests fail the
                // test because blk_mq_release_request clears hctx.
                if (rq && rq->queue == q && rq->hctx == hctx)
                    return fn(hctx, rq, data, reserved);
                return true;
            };
        };
        if (tags->nr_reserved_tags)
            for_each_busy_bit(&tags->reserved_bits, 0, visit(true));
        for_each_busy_bit(&tags->normal_bits, tags->nr_reserved_tags, visit(false));
    });
    blk_queue_exit_usage(q);
}

// Covers every queue using the set's maps but takes no reference, so the caller must keep maps and
// requests in place. Requests not yet started are skipped.
void blk_mq_tagset_busy_iter(blk_mq_tag_set* set, set_busy_fn fn, void* data)
{
    for (unsigned i = 0; i < set->nr_hw_queues; i++) {
        blk_mq_tag_map* tags = set->tags ? set->tags[i] : nullptr;
        if (!tags || !tags->inflight)
            continue;
        auto visit = [&](bool reserved) {
            return [&, reserved](unsigned tag) {
                request* rq = tags->inflight[tag];
                if (rq && blk_mq_request_started(rq))
                    return fn(rq, data, reserved);
                return true;
            };
        };
        if (tags->nr_reserved_tags)
            for_each_busy_bit(&tags->reserved_bits, 0, visit(true));
        for_each_busy_bit(&tags->normal_bits, tags->nr_reserved_tags, visit(false));
    }
}

// Polls until a whole pass finds no request in RQ_COMPLETE. New completions are not held off here,
// so they can prolong the wait.
void blk_mq_tagset_wait_completed_request(blk_mq_tag_set* set)
{
    for (;;) {
        unsigned count = 0;
        blk_mq_tagset_busy_iter(
            set,
            [](request* rq, void* data, bool) {
                if (READ_ONCE(rq->state) == RQ_COMPLETE)
                    (*static_cast<unsigned*>(data))++;
                return true;
            },
            &count);
        if (!count)
            break;
        msleep(5);
    }
}

// Queue 2 with tag 5 gives 0x20005. The mask keeps a tag of -1 from overwriting the queue number
// in the upper half.
u32 blk_mq_unique_tag(request* rq)
{
    return (u32(rq->hctx->queue_num) << 16) | (u32(rq->tag) & 0xffff);
}

// An out-of-range tag gives null. A valid one gives the request that last took it, possibly one
// already freed.
request* blk_mq_tag_to_rq(blk_mq_tag_map* tags, unsigned tag)
{
    return tag < tags->nr_tags ? tags->inflight[tag] : nullptr;
}

}  // namespace varnu
