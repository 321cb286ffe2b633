// Tag sets and queue set-up: validating a driver's tag set and giving it CPU maps, tag maps
// and preallocated requests (halving the depth while memory is short), turning a request
// queue into a multi-queue queue with hardware and software contexts, building, reusing and
// retiring contexts, sharing a set between queues, run-time depth and queue-count changes,
// and the teardown.
//
// Locks: a set's tag_list_lock guards its queue list, its shared state and hardware-queue
// count changes; the queue's sysfs_lock serialises rebuilding contexts against elevator
// switches. Changes of depth, sharing or queue count run with the affected queues frozen.
#include <varnu/blk-mq.h>

#include <varnu/bug.h>
#include <varnu/cpuhotplug.h>
#include <varnu/cpumask.h>
#include <varnu/elevator.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/kernel.h>
#include <varnu/lock_guard.h>
#include <varnu/mm_types.h>
#include <varnu/module.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/srcu.h>
#include <varnu/string.h>

#include "blk.h"

namespace varnu {

namespace {

// GFP_NOIO keeps these allocations from starting I/O that might wait on the block layer itself.
// They may fail early and quietly because callers have fallbacks: smaller page blocks, then a
// smaller queue depth.
constexpr gfp_t POOL_GFP = GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY;
// With 4 KiB pages, order 4 is a 64 KiB block.
constexpr unsigned MAX_POOL_ORDER = 4;

// Bytes from one pooled request to the next: the request, the driver's per-command data right
// behind it, rounded up to a multiple of 32. A sum of 300 bytes gives 320.
size_t request_stride(const blk_mq_tag_set* set) { return (sizeof(request) + set->cmd_size + 31) & ~size_t(31); }

// Length of set->tags. With a single map the hardware queues are capped at nr_cpu_ids, so that
// length is enough for later changes of the count as well.
unsigned tag_array_len(const blk_mq_tag_set* set)
{
    return set->nr_maps == 1 ? nr_cpu_ids : max(set->nr_hw_queues, nr_cpu_ids);
}

// Only the default map is consulted. The result can still be -1 when the set names no node, as in
// blk_mq_init_sq_queue.
int hctx_node(const blk_mq_tag_set* set, unsigned index)
{
    int node = blk_mq_hw_queue_to_node(&set->map[MQ_TYPE_DEFAULT], index);
    return node == -1 ? set->numa_node : node;
}

// Goes over all MQ_MAX_TYPES slots, not just nr_maps, so slots the set does not use must hold
// null.
void free_maps(blk_mq_tag_set* set)
{
    for (unsigned j = 0; j < MQ_MAX_TYPES; j++) {
        kfree(set->map[j].mq_map);
        set->map[j].mq_map = nullptr;
    }
}

bool alloc_rq_maps_round(blk_mq_tag_set* set)
{
    for (unsigned i = 0; i < set->nr_hw_queues; i++)
        if (!blk_mq_alloc_map_and_pool(set, i)) {
            // The index that failed has already cleaned up after itself, so only the lower ones
            // are undone.
            while (i--)
                blk_mq_free_map_and_pool(set, i);
            return false;
        }
    return true;
}

// Allocates for all hardware queues or for none, halving the depth after each failed round. With
// depth 64 and 20 reserved tags, 32 is tried next, but 16 is below the 21 needed, so the depth is
// put back to 64 and -ENOMEM returned. On success queue_depth may be smaller than the driver asked
// for.
int alloc_rq_maps(blk_mq_tag_set* set)
{
    const unsigned depth = set->queue_depth;
    for (;;) {
        if (alloc_rq_maps_round(set))
            break;
        unsigned old = set->queue_depth;
        set->queue_depth >>= 1;
        if (old < 2 || set->queue_depth < set->reserved_tags + 1) {
            printk(KERN_ERR "blk-mq: failed to allocate request map\n");
            set->queue_depth = depth;
            return -ENOMEM;
        }
    }
    if (depth != set->queue_depth)
        printk(KERN_INFO "blk-mq: reduced tag depth (%u -> %u)\n", depth, set->queue_depth);
    return 0;
}

// Called for one hardware context when a CPU has gone offline: requests left in that CPU's
// software queue are moved to the context's dispatch list, which does not depend on the CPU, and
// the context is run.
int blk_mq_hctx_cpu_dead(unsigned cpu, hlist_link* node)
{
    blk_mq_hctx* hctx = container_of(node, &blk_mq_hctx::cpu_dead_link);
    blk_mq_sw_ctx* ctx = &hctx->queue->sw_ctxs[cpu];
    list_head moved;
    list_init(&moved);
    {
        // The requests travel through a local list, so ctx->lock and dispatch_lock are never held
        // together.
        spin_lock_guard g(&ctx->lock);
        if (!list_empty(&ctx->pending[hctx->type])) {
            list_join_back_init(&ctx->pending[hctx->type], &moved);
            // index_hw is the bit blk_mq_map_ctxs gave this software queue. It is cleared under
            // the same lock that empties the list, so the two stay in step.
            sbitmap_clear_bit(&hctx->pending_map, ctx->index_hw[hctx->type]);
        }
    }
    if (list_empty(&moved))
        return 0;
    {
        spin_lock_guard g(&hctx->dispatch_lock);
        list_join_back_init(&moved, &hctx->dispatch);
    }
    (void)blk_mq_run_hw_queue(hctx, true);
    return 0;
}

// Allocates a context and the parts that outlive a retirement; the ties to a particular queue
// index are made in init_hctx. Failures here are undone with plain frees, but once
// blk_mq_hctx_kobj_init has run the context must be released through kobject_put.
blk_mq_hctx* alloc_hctx(request_queue* q, blk_mq_tag_set* set, int node)
{
    // Blocking drivers need an SRCU structure, which is placed directly behind the context in the
    // same allocation; hctx->srcu is pointed there below.
    size_t size = sizeof(blk_mq_hctx) + ((set->flags & MQ_SET_BLOCKING) ? sizeof(srcu_struct) : 0);
    auto* hctx = static_cast<blk_mq_hctx*>(kzalloc(size, POOL_GFP));
    if (!hctx)
        return nullptr;
    hctx->numa_node = unsigned(node);
    atomic_set(&hctx->active_count, 0);
    INIT_DELAYED_WORK(&hctx->run_work, blk_mq_run_work);
    spin_lock_init(&hctx->dispatch_lock);
    list_init(&hctx->dispatch);
    hctx->queue = q;
    // The sharing flag is masked out because it is set per queue, by set_hctx_shared.
    hctx->flags = set->flags & ~MQ_SET_TAG_SHARED;
    list_init(&hctx->unused_link);
    hlist_link_init(&hctx->cpu_dead_link);
    hctx->sw_ctxs = static_cast<blk_mq_sw_ctx**>(kcalloc(nr_cpu_ids, sizeof(blk_mq_sw_ctx*), POOL_GFP));
    if (!hctx->sw_ctxs)
        goto free_hctx;
    // Sized for the largest case, each CPU mapped to this context; blk_mq_map_ctxs later shrinks
    // the map to the software queues actually assigned.
    if (sbitmap_init_node(&hctx->pending_map, nr_cpu_ids, 3, POOL_GFP, node))
        goto free_ctxs;
    hctx->nr_sw_ctx = 0;
    spin_lock_init(&hctx->wait_lock);
    hctx->dispatch_wait.flags = 0;
    hctx->dispatch_wait.private_ = nullptr;
    hctx->dispatch_wait.func = blk_mq_tag_wakeup;
    list_init(&hctx->dispatch_wait.entry);
    hctx->flush_q = flush_queue_alloc(q, node, set->cmd_size, POOL_GFP);
    if (!hctx->flush_q)
        goto free_bitmap;
    if (set->flags & MQ_SET_BLOCKING) {
        hctx->srcu = reinterpret_cast<srcu_struct*>(hctx + 1);
        (void)init_srcu_struct(hctx->srcu);
    }
    blk_mq_hctx_kobj_init(hctx);
    return hctx;
free_bitmap:
    sbitmap_free(&hctx->pending_map);
free_ctxs:
    kfree(hctx->sw_ctxs);
free_hctx:
    kfree(hctx);
    return nullptr;
}

// Binds a new or reused context to a hardware queue index, and blk_mq_retire_hctx reverses it. On
// failure the steps already taken are undone in reverse order and -1 is returned, which the caller
// treats only as failure, not as an errno.
int init_hctx(request_queue* q, blk_mq_tag_set* set, blk_mq_hctx* hctx, unsigned index)
{
    hctx->queue_num = index;
    (void)__cpuhp_state_add_instance(CPUHP_BLK_MQ_DEAD, &hctx->cpu_dead_link, false);
    hctx->tags = set->tags[index];
    const blk_mq_ops* ops = set->ops;
    if (ops->init_hctx && ops->init_hctx(hctx, set->driver_data, index))
        goto unregister;
    // The flush request is not part of any pool, so the driver's init_request is called for it
    // separately; retiring the context makes the matching exit_request call.
    if (ops->init_request && ops->init_request(set, hctx->flush_q->flush_rq, index, int(hctx->numa_node)))
        goto exit_hctx;
    return 0;
exit_hctx:
    if (ops->exit_hctx)
        ops->exit_hctx(hctx, index);
unregister:
    (void)__cpuhp_state_remove_instance(CPUHP_BLK_MQ_DEAD, &hctx->cpu_dead_link, false);
    return -1;
}

// Prefers a retired context from the same node over a new allocation. Either way init_hctx has to
// run, since retiring took away the driver data and the CPU hotplug registration.
blk_mq_hctx* alloc_and_init_hctx(blk_mq_tag_set* set, request_queue* q, unsigned index, int node)
{
    blk_mq_hctx* hctx = nullptr;
    {
        spin_lock_guard g(&q->unused_hctx_lock);
        for (blk_mq_hctx* tmp : list_entries(&q->unused_hctx_list, &blk_mq_hctx::unused_link))
            if (int(tmp->numa_node) == node) {
                // Unlinked under the lock, so the context belongs to this caller alone before the
                // lock is dropped.
                list_unlink_init(&tmp->unused_link);
                hctx = tmp;
                break;
            }
    }
    if (!hctx)
        hctx = alloc_hctx(q, set, node);
    if (!hctx)
        return nullptr;
    if (init_hctx(q, set, hctx, index)) {
        // The kobject is already live, so the context is given up by dropping its reference and
        // not by kfree. This applies to a reused one as well.
        kobject_put(&hctx->kobj);
        return nullptr;
    }
    return hctx;
}

// Grows the pointer array and never shrinks it. New slots are null, which blk_mq_build_hctxs reads
// as "no context yet". On failure the old array stays in place.
bool ensure_hctx_capacity(request_queue* q, unsigned wanted)
{
    blk_mq_queue_record* rec = q->mq_record;
    if (wanted <= rec->hctx_capacity)
        return true;
    auto** grown = static_cast<blk_mq_hctx**>(kcalloc(wanted, sizeof(blk_mq_hctx*), GFP_KERNEL));
    if (!grown)
        return false;
    if (q->hctxs)
        memcpy(grown, q->hctxs, rec->hctx_capacity * sizeof(blk_mq_hctx*));
    kfree(q->hctxs);
    q->hctxs = grown;
    rec->hctx_capacity = wanted;
    return true;
}

bool ensure_set_tags_capacity(blk_mq_tag_set* set, unsigned old_nr, unsigned wanted)
{
    // The array's length is not stored, so it is worked out from the old queue count by the same
    // rule as in tag_array_len. With one map and a count capped at nr_cpu_ids this always returns
    // early.
    unsigned have = set->nr_maps == 1 ? nr_cpu_ids : max(old_nr, nr_cpu_ids);
    if (wanted <= have)
        return true;
    auto** grown = static_cast<blk_mq_tag_map**>(kcalloc(wanted, sizeof(blk_mq_tag_map*), GFP_KERNEL));
    if (!grown)
        return false;
    memcpy(grown, set->tags, have * sizeof(blk_mq_tag_map*));
    kfree(set->tags);
    set->tags = grown;
    return true;
}

void set_hctx_shared(request_queue* q, bool shared)
{
    queue_for_each_hctx(q, [shared](blk_mq_hctx* hctx, unsigned) {
        if (shared)
            hctx->flags |= MQ_SET_TAG_SHARED;
        else
            hctx->flags &= ~MQ_SET_TAG_SHARED;
    });
}

// The first queue joins an empty list and stays unshared. When the second arrives, the set is
// marked shared and the first queue's contexts are switched, then the second's own; later queues
// only mark themselves.
void add_queue_tag_set(blk_mq_tag_set* set, request_queue* q)
{
    mutex_guard g(&set->tag_list_lock);
    if (!list_empty(&set->tag_list) && !(set->flags & MQ_SET_TAG_SHARED)) {
        set->flags |= MQ_SET_TAG_SHARED;
        blk_mq_set_tags_shared(set, true);
    }
    if (set->flags & MQ_SET_TAG_SHARED)
        set_hctx_shared(q, true);
    // Linked last, so blk_mq_set_tags_shared above does not freeze the queue that is just joining.
    list_push_back(&q->tag_set_link, &set->tag_list);
}

void init_sw_ctxs(request_queue* q)
{
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
        blk_mq_sw_ctx* ctx = &q->sw_ctxs[cpu];
        ctx->cpu = cpu;
        spin_lock_init(&ctx->lock);
        for (list_head& l : ctx->pending)
            list_init(&l);
        ctx->queue = q;
    }
}

// The software contexts belong to a separate record, and each one points back to it. The queue
// only borrows the array through q->sw_ctxs.
int alloc_sw_ctxs(request_queue* q)
{
    auto* rec = static_cast<blk_mq_queue_record*>(kzalloc(sizeof(blk_mq_queue_record), GFP_KERNEL));
    if (!rec)
        return -ENOMEM;
    rec->sw_ctxs = static_cast<blk_mq_sw_ctx*>(kcalloc(nr_cpu_ids, sizeof(blk_mq_sw_ctx), GFP_KERNEL));
    if (!rec->sw_ctxs) {
        kfree(rec);
        return -ENOMEM;
    }
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
        rec->sw_ctxs[cpu].queue_record = rec;
    q->mq_record = rec;
    q->sw_ctxs = rec->sw_ctxs;
    return 0;
}

}  // namespace

// ---- tag maps and request pools ----

blk_mq_tag_map* blk_mq_alloc_tag_map(blk_mq_tag_set* set, unsigned index, unsigned nr_tags, unsigned reserved)
{
    int node = hctx_node(set, index);
    blk_mq_tag_map* tags = blk_mq_tags_create(nr_tags, reserved, node, set->flags & MQ_SET_TAG_RR);
    if (!tags)
        return nullptr;
    tags->inflight = static_cast<request**>(kcalloc(nr_tags, sizeof(request*), POOL_GFP));
    tags->preallocated = static_cast<request**>(kcalloc(nr_tags, sizeof(request*), POOL_GFP));
    // One test covers both arrays, since blk_mq_free_tag_map copes with either being null.
    if (!tags->inflight || !tags->preallocated) {
        blk_mq_free_tag_map(tags);
        return nullptr;
    }
    return tags;
}

// Does not free requests: the pool has to be released first, because preallocated and page_list
// are the only way to find it.
void blk_mq_free_tag_map(blk_mq_tag_map* tags)
{
    kfree(tags->inflight);
    kfree(tags->preallocated);
    tags->inflight = tags->preallocated = nullptr;
    blk_mq_tags_destroy(tags);
}

// Carves depth requests out of page blocks as large as memory allows. With 4 KiB pages, a stride
// of 320 and depth 256, 81920 bytes are needed: an order 4 block holds 204 requests, the 16640
// bytes left pick order 3, and that block takes the last 52. On failure everything is freed again,
// but the tag map stays with the caller.
int blk_mq_alloc_request_pool(blk_mq_tag_set* set, blk_mq_tag_map* tags, unsigned index, unsigned depth)
{
    const size_t stride = request_stride(set);
    size_t left = stride * depth;
    const int node = hctx_node(set, index);
    // Must precede any failure below, because blk_mq_free_request_pool walks this list.
    list_init(&tags->page_list);
    for (unsigned i = 0; i < depth;) {
        unsigned order = left > 32767 ? 4 : left > 16383 ? 3 : left > 8191 ? 2 : left > 4095 ? 1 : 0;
        order = min(order, MAX_POOL_ORDER);
        struct page* pg = nullptr;
        for (;;) {
            pg = alloc_pages(POOL_GFP | __GFP_ZERO, order);
            if (pg)
                break;
            // Going smaller stops when the next block could not hold a single request. With a
            // stride of 5000, order 1 is the last size tried, as 4096 bytes are too few.
            if (!order || (size_t(PAGE_SIZE) << (order - 1)) < stride)
                break;
            order--;
        }
        if (!pg) {
            blk_mq_free_request_pool(set, tags, index);
            return -ENOMEM;
        }
        // The order is kept in the page because __free_pages needs it and blocks of one pool can
        // differ in size.
        pg->private_data = order;
        list_push_back(&pg->lru, &tags->page_list);
        char* p = static_cast<char*>(page_address(pg));
        unsigned per_block = unsigned((size_t(PAGE_SIZE) << order) / stride);
        unsigned count = min(per_block, depth - i);
        left -= count * stride;
        for (unsigned j = 0; j < count; j++, i++, p += stride) {
            auto* rq = reinterpret_cast<request*>(p);
            tags->preallocated[i] = rq;
            if (set->ops->init_request && set->ops->init_request(set, rq, index, node)) {
                // Clearing the slot keeps the clean-up from calling exit_request on a request
                // whose init_request failed; the earlier ones do get that call.
                tags->preallocated[i] = nullptr;
                blk_mq_free_request_pool(set, tags, index);
                return -ENOMEM;
            }
            rq->state = RQ_IDLE;
        }
    }
    return 0;
}

// The driver's exit hook runs first, while the request memory still exists, and the pages go last.
// Pointers and list end up empty, so a second call on the same map finds nothing to do.
void blk_mq_free_request_pool(blk_mq_tag_set* set, blk_mq_tag_map* tags, unsigned index)
{
    if (tags->inflight && tags->preallocated && set->ops->exit_request)
        for (unsigned i = 0; i < tags->nr_tags; i++)
            if (request* rq = tags->preallocated[i])
                set->ops->exit_request(set, rq, index);
    if (tags->preallocated)
        for (unsigned i = 0; i < tags->nr_tags; i++)
            tags->preallocated[i] = nullptr;
    while (!list_empty(&tags->page_list)) {
        struct page* pg = list_first_entry(&tags->page_list, &page::lru);
        list_unlink(&pg->lru);
        __free_pages(pg, unsigned(pg->private_data));
    }
}

// Leaves set->tags[index] either fully usable or null. Other code tests the slot for null to learn
// whether a hardware queue has tags.
bool blk_mq_alloc_map_and_pool(blk_mq_tag_set* set, unsigned index)
{
    set->tags[index] = blk_mq_alloc_tag_map(set, index, set->queue_depth, set->reserved_tags);
    if (!set->tags[index])
        return false;
    if (blk_mq_alloc_request_pool(set, set->tags[index], index, set->queue_depth)) {
        blk_mq_free_tag_map(set->tags[index]);
        set->tags[index] = nullptr;
        return false;
    }
    return true;
}

void blk_mq_free_map_and_pool(blk_mq_tag_set* set, unsigned index)
{
    if (!set->tags || !set->tags[index])
        return;
    blk_mq_free_request_pool(set, set->tags[index], index);
    blk_mq_free_tag_map(set->tags[index]);
    set->tags[index] = nullptr;
}

// ---- tag sets ----

int blk_mq_refresh_queue_map(blk_mq_tag_set* set)
{
    // A single map always spans all hardware queues. With several maps the counts are left to the
    // driver's map_queues.
    if (set->nr_maps == 1)
        set->map[MQ_TYPE_DEFAULT].nr_queues = set->nr_hw_queues;
    if (set->ops->map_queues) {
        // Entries are reset first, so a CPU the driver's callback does not assign falls to queue 0
        // instead of keeping a stale number that may exceed a reduced queue count.
        for (unsigned j = 0; j < set->nr_maps; j++)
            for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
                set->map[j].mq_map[cpu] = 0;
        return set->ops->map_queues(set);
    }
    // The built-in mapping fills only the default map, so a driver with more maps must supply
    // map_queues.
    BUG_ON(set->nr_maps > 1);
    return blk_mq_map_queues(&set->map[MQ_TYPE_DEFAULT]);
}

int blk_mq_alloc_tag_set(blk_mq_tag_set* set)
{
    const blk_mq_ops* ops = set->ops;
    if (!set->nr_hw_queues || !set->queue_depth || set->queue_depth < set->reserved_tags + 1)
        return -EINVAL;
    // Budget hooks come as a pair: both or neither.
    if (!ops || !ops->queue_rq || !ops->get_budget != !ops->put_budget)
        return -EINVAL;
    if (set->queue_depth > MQ_MAX_QUEUE_DEPTH) {
        printk(KERN_INFO "blk-mq: reduced tag depth to %u\n", MQ_MAX_QUEUE_DEPTH);
        set->queue_depth = MQ_MAX_QUEUE_DEPTH;
    }
    if (!set->nr_maps)
        set->nr_maps = 1;
    else if (set->nr_maps > MQ_MAX_TYPES)
        return -EINVAL;
    // With one map, more hardware queues than CPUs could never be reached.
    if (set->nr_maps == 1)
        set->nr_hw_queues = min(set->nr_hw_queues, nr_cpu_ids);
    set->tags = static_cast<blk_mq_tag_map**>(kcalloc(tag_array_len(set), sizeof(blk_mq_tag_map*), GFP_KERNEL));
    if (!set->tags)
        return -ENOMEM;
    int ret = -ENOMEM;
    for (unsigned j = 0; j < set->nr_maps; j++) {
        set->map[j].mq_map = static_cast<unsigned*>(kcalloc(nr_cpu_ids, sizeof(unsigned), GFP_KERNEL));
        if (!set->map[j].mq_map)
            goto out_free_maps;
        set->map[j].nr_queues = set->nr_hw_queues;
    }
    // The maps must be filled before the tags are allocated, because hctx_node reads them to
    // choose a node.
    ret = blk_mq_refresh_queue_map(set);
    if (ret)
        goto out_free_maps;
    ret = alloc_rq_maps(set);
    if (ret)
        goto out_free_maps;
    mutex_init(&set->tag_list_lock);
    list_init(&set->tag_list);
    return 0;
out_free_maps:
    free_maps(set);
    kfree(set->tags);
    set->tags = nullptr;
    return ret;
}

// No queue may still be using the set. With one map the whole array is scanned, whatever the
// current count; empty slots are skipped.
void blk_mq_free_tag_set(blk_mq_tag_set* set)
{
    unsigned n = set->nr_maps == 1 ? nr_cpu_ids : max(set->nr_hw_queues, 1u);
    for (unsigned i = 0; i < n; i++)
        blk_mq_free_map_and_pool(set, i);
    free_maps(set);
    kfree(set->tags);
    set->tags = nullptr;
}

// The caller holds tag_list_lock. Each queue is frozen around its switch, so no request is in
// flight that started under the other setting.
void blk_mq_set_tags_shared(blk_mq_tag_set* set, bool shared)
{
    for (request_queue* q : list_entries(&set->tag_list, &request_queue::tag_set_link)) {
        blk_mq_freeze_queue(q);
        set_hctx_shared(q, shared);
        blk_mq_unfreeze_queue(q);
    }
}

// ---- contexts ----

void blk_mq_retire_hctx(request_queue* q, blk_mq_tag_set* set, blk_mq_hctx* hctx, unsigned index)
{
    // Gives up the context's claim on the shared tags; one without software queues or tags has
    // none to give up.
    if (hctx->nr_sw_ctx && (hctx->flags & MQ_SET_TAG_SHARED) && hctx->tags)
        blk_mq_tag_mark_idle(hctx);
    if (set->ops->exit_request)
        set->ops->exit_request(set, hctx->flush_q->flush_rq, index);
    if (set->ops->exit_hctx)
        set->ops->exit_hctx(hctx, index);
    (void)__cpuhp_state_remove_instance(CPUHP_BLK_MQ_DEAD, &hctx->cpu_dead_link, false);
    spin_lock_guard g(&q->unused_hctx_lock);
    // The context is kept for reuse by alloc_and_init_hctx; blk_mq_release_queue drops what is
    // left on the list at the end.
    list_push_back(&hctx->unused_link, &q->unused_hctx_list);
}

void blk_mq_build_hctxs(blk_mq_tag_set* set, request_queue* q)
{
    mutex_guard g(&q->sysfs_lock);
    if (!ensure_hctx_capacity(q, max(set->nr_hw_queues, q->mq_record->hctx_capacity)))
        return;
    blk_mq_hctx** hctxs = q->hctxs;
    unsigned i;
    for (i = 0; i < set->nr_hw_queues; i++) {
        int node = hctx_node(set, i);
        // A context already on the right node stays as it is, so an unchanged queue costs nothing
        // here.
        if (hctxs[i] && int(hctxs[i]->numa_node) == node)
            continue;
        // The replacement is complete before the old context is retired, so a failed allocation
        // can fall back to the old one. Only an empty slot with no replacement ends the loop
        // early.
        blk_mq_hctx* hctx = alloc_and_init_hctx(set, q, i, node);
        if (hctx) {
            if (hctxs[i])
                blk_mq_retire_hctx(q, set, hctxs[i], i);
            hctxs[i] = hctx;
        } else if (hctxs[i]) {
            printk(KERN_WARNING "Allocate new hctx on node %d fails,\t\t\t\t\t\tfallback to previous one on node %d\n",
                   node, int(hctxs[i]->numa_node));
        } else {
            break;
        }
    }
    unsigned from, to;
    // An early end is a failed increase: going from 2 to 4 with slot 3 failing, i is 3, slot 2 is
    // retired and the count stays 2. After a full pass the surplus goes: from 4 to 2, slots 2 and
    // 3 are retired. Callers learn of failure only by comparing q->nr_hw_queues with the set's
    // count.
    if (i != set->nr_hw_queues) {
        from = q->nr_hw_queues;
        to = i;
    } else {
        from = i;
        to = q->nr_hw_queues;
        q->nr_hw_queues = set->nr_hw_queues;
    }
    for (unsigned j = from; j < to; j++) {
        blk_mq_hctx* hctx = hctxs[j];
        if (!hctx)
            continue;
        if (hctx->tags)
            blk_mq_free_map_and_pool(set, j);
        blk_mq_retire_hctx(q, set, hctx, j);
        hctxs[j] = nullptr;
    }
}

// Rebuilds the links between software and hardware contexts from the set's maps, starting from
// zero each time. Nothing may be dispatching meanwhile, as masks, indexes and tag pointers are all
// rewritten.
void blk_mq_map_ctxs(request_queue* q)
{
    blk_mq_tag_set* set = q->tag_set;
    queue_for_each_hctx(q, [](blk_mq_hctx* hctx, unsigned) {
        hctx->cpu_mask = 0;
        hctx->nr_sw_ctx = 0;
        hctx->dispatch_from = nullptr;
    });
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
        blk_mq_sw_ctx* ctx = &q->sw_ctxs[cpu];
        unsigned j;
        for (j = 0; j < set->nr_maps; j++) {
            // A type without queues of its own uses the default type's context. The default type
            // is handled first, so its entry is already corrected if tags were lacking.
            if (!set->map[j].nr_queues) {
                ctx->hctxs[j] = q->hctxs[set->map[MQ_TYPE_DEFAULT].mq_map[cpu]];
                continue;
            }
            unsigned index = set->map[j].mq_map[cpu];
            // A hardware queue that lost its tags while unmapped gets them back here. If memory is
            // short, the CPU is sent to queue 0 instead.
            if (!set->tags[index] && !blk_mq_alloc_map_and_pool(set, index))
                set->map[j].mq_map[cpu] = 0;
            blk_mq_hctx* hctx = q->hctxs[set->map[j].mq_map[cpu]];
            ctx->hctxs[j] = hctx;
            // Two types can lead to the same context; the CPU must be entered only once, or it
            // would take two slots.
            if (hctx->cpu_mask & (1ul << cpu))
                continue;
            hctx->cpu_mask |= 1ul << cpu;
            hctx->type = u16(j);
            // The position in sw_ctxs is also the software queue's bit in pending_map.
            ctx->index_hw[j] = hctx->nr_sw_ctx;
            hctx->sw_ctxs[hctx->nr_sw_ctx++] = ctx;
            // Catches the counter wrapping round to zero.
            BUG_ON(!hctx->nr_sw_ctx);
        }
        for (; j < MQ_MAX_TYPES; j++)
            ctx->hctxs[j] = q->hctxs[set->map[MQ_TYPE_DEFAULT].mq_map[cpu]];
    }
    queue_for_each_hctx(q, [set](blk_mq_hctx* hctx, unsigned i) {
        if (!hctx->nr_sw_ctx) {
            // Tags of a hardware queue that no CPU reaches are given back to save memory, except
            // those of queue 0, which is the fallback above.
            if (i && set->tags[i])
                blk_mq_free_map_and_pool(set, i);
            hctx->tags = nullptr;
            return;
        }
        hctx->tags = set->tags[i];
        WARN_ON(!hctx->tags);
        sbitmap_resize(&hctx->pending_map, hctx->nr_sw_ctx);
        // The lowest CPU in the mask, so a mask of binary 1100 gives 2. The mask cannot be zero
        // here, because nr_sw_ctx was checked above.
        hctx->next_cpu = __builtin_ctzl(hctx->cpu_mask);
        hctx->next_cpu_batch = 8;
    });
}

// ---- queues ----

request_queue* blk_mq_init_allocated_queue(blk_mq_tag_set* set, request_queue* q, bool elevator_init)
{
    q->mq_ops = set->ops;
    q->poll_cb = blk_stat_cb_alloc(blk_mq_poll_stats_collect, blk_mq_poll_stats_bucket, MQ_POLL_STAT_BUCKETS, q);
    if (!q->poll_cb)
        goto err_exit;
    if (alloc_sw_ctxs(q))
        goto err_poll;
    blk_mq_sysfs_setup(q);
    if (!ensure_hctx_capacity(q, set->nr_maps == 1 ? nr_cpu_ids : max(set->nr_hw_queues, 1u)))
        goto err_sysfs;
    list_init(&q->unused_hctx_list);
    spin_lock_init(&q->unused_hctx_lock);
    blk_mq_build_hctxs(set, q);
    // blk_mq_build_hctxs returns nothing; a count still at zero is the sign that it failed.
    if (!q->nr_hw_queues)
        goto err_hctxs;

    INIT_WORK(&q->timeout_work, blk_mq_timeout_worker);
    blk_queue_rq_timeout(q, set->timeout ? set->timeout : MQ_DEFAULT_TIMEOUT);
    q->tag_set = set;
    blk_queue_flag_set(QF_SAME_COMP, q);
    blk_queue_flag_set(QF_IO_STAT, q);
    if (set->nr_maps > MQ_TYPE_POLL && set->map[MQ_TYPE_POLL].nr_queues)
        blk_queue_flag_set(QF_POLL, q);
    q->sg_reserved_size = 0x7fffffff;
    INIT_DELAYED_WORK(&q->requeue_work, blk_mq_requeue_worker);
    list_init(&q->requeue_list);
    spin_lock_init(&q->requeue_lock);
    blk_queue_make_request(q, blk_mq_queue_bio);
    q->nr_requests = set->queue_depth;
    q->poll_nsec = -1;
    init_sw_ctxs(q);
    // The contexts must exist by now so they can be marked as shared, and the marking is done
    // before the software queues are mapped to them.
    add_queue_tag_set(set, q);
    blk_mq_map_ctxs(q);
    if (elevator_init)
        elevator_init_mq(q);
    return q;

// The labels fall through, undoing the steps in reverse. The queue itself is not freed and remains
// the caller's, as blk_mq_init_queue shows.
err_hctxs:
    kfree(q->hctxs);
    q->hctxs = nullptr;
    q->nr_hw_queues = 0;
err_sysfs:
    blk_mq_sysfs_teardown(q);
err_poll:
    blk_stat_cb_free(q->poll_cb);
    q->poll_cb = nullptr;
err_exit:
    q->mq_ops = nullptr;
    return ERR_PTR<request_queue>(-ENOMEM);
}

request_queue* blk_mq_init_queue(blk_mq_tag_set* set)
{
    request_queue* q = blk_alloc_queue_node(GFP_KERNEL, set->numa_node);
    if (!q)
        return ERR_PTR<request_queue>(-ENOMEM);
    request_queue* ret = blk_mq_init_allocated_queue(set, q, false);
    if (IS_ERR(ret))
        blk_cleanup_queue(q);
    return ret;
}

request_queue* blk_mq_init_sq_queue(blk_mq_tag_set* set, const blk_mq_ops* ops, unsigned queue_depth, u32 set_flags)
{
    // Wipes the whole set, so it must not own anything yet. The zeroes also matter later: unused
    // map slots are null for free_maps, and a timeout of 0 selects MQ_DEFAULT_TIMEOUT.
    memset(static_cast<void*>(set), 0, sizeof(*set));
    set->ops = ops;
    set->nr_hw_queues = 1;
    set->nr_maps = 1;
    set->queue_depth = queue_depth;
    set->numa_node = -1;
    set->flags = set_flags;
    int ret = blk_mq_alloc_tag_set(set);
    if (ret)
        return ERR_PTR<request_queue>(ret);
    request_queue* q = blk_mq_init_queue(set);
    // The tag set was allocated here, so it is freed here too; on success it has to outlive the
    // returned queue.
    if (IS_ERR(q))
        blk_mq_free_tag_set(set);
    return q;
}

// Retires the contexts but leaves them in q->hctxs, where blk_mq_release_queue still checks them.
void blk_mq_detach_queue(request_queue* q)
{
    blk_mq_tag_set* set = q->tag_set;
    unsigned n = min(q->nr_hw_queues, set->nr_hw_queues);
    for (unsigned i = 0; i < n; i++)
        if (q->hctxs[i])
            blk_mq_retire_hctx(q, set, q->hctxs[i], i);
    mutex_guard g(&set->tag_list_lock);
    list_unlink_init(&q->tag_set_link);
    // Once a single queue remains it has the tags to itself. This queue is unlinked first, so only
    // the remaining one is frozen and switched.
    if (list_is_singular(&set->tag_list)) {
        set->flags &= ~MQ_SET_TAG_SHARED;
        blk_mq_set_tags_shared(set, false);
    }
}

void blk_mq_release_queue(request_queue* q)
{
    // Each context should have been retired by now; an unlinked one would not be released by the
    // loop below.
    queue_for_each_hctx(q, [](blk_mq_hctx* hctx, unsigned) { WARN_ON_ONCE(list_empty(&hctx->unused_link)); });
    for (blk_mq_hctx* hctx : list_entries_safe(&q->unused_hctx_list, &blk_mq_hctx::unused_link)) {
        list_unlink_init(&hctx->unused_link);
        kobject_put(&hctx->kobj);
    }
    kfree(q->hctxs);
    q->hctxs = nullptr;
    blk_mq_sysfs_teardown(q);
}

int blk_mq_set_nr_requests(request_queue* q, unsigned nr)
{
    blk_mq_tag_set* set = q->tag_set;
    if (!set)
        return -EINVAL;
    if (q->nr_requests == nr)
        return 0;
    blk_mq_freeze_queue(q);
    blk_mq_quiesce_queue(q);
    int ret = 0;
    for (unsigned i = 0; i < q->nr_hw_queues && !ret; i++) {
        blk_mq_hctx* hctx = q->hctxs[i];
        if (!hctx || !hctx->tags)
            continue;
        // With an elevator the new depth applies to its scheduler tags, otherwise to the driver
        // tags. Contexts without driver tags serve no CPU and were skipped above.
        if (!hctx->sched_tags)
            ret = blk_mq_tags_resize(hctx, &hctx->tags, nr, false);
        else
            ret = blk_mq_tags_resize(hctx, &hctx->sched_tags, nr, true);
        if (ret)
            break;
        if (q->elevator && q->elevator->type->ops.depth_changed)
            q->elevator->type->ops.depth_changed(hctx);
    }
    // The queue's own figure changes only when each resize has succeeded.
    if (!ret)
        q->nr_requests = nr;
    blk_mq_unquiesce_queue(q);
    blk_mq_unfreeze_queue(q);
    return ret;
}

// Changes the hardware queue count for all queues of a set. There is no return value: an unusable
// or equal count, or lack of memory, leaves the old count, and callers must read set->nr_hw_queues
// to see the result.
void blk_mq_update_nr_hw_queues(blk_mq_tag_set* set, int nr_hw_queues)
{
    mutex_guard g(&set->tag_list_lock);
    if (set->nr_maps == 1 && unsigned(nr_hw_queues) > nr_cpu_ids)
        nr_hw_queues = int(nr_cpu_ids);
    if (nr_hw_queues < 1 || unsigned(nr_hw_queues) == set->nr_hw_queues)
        return;
    const unsigned prev = set->nr_hw_queues;
    if (!ensure_set_tags_capacity(set, prev, unsigned(nr_hw_queues)))
        return;

    struct saved_elevator {
        request_queue* q;
        elevator_type* type;
    };
    unsigned nr_queues = 0;
    for (request_queue* q : list_entries(&set->tag_list, &request_queue::tag_set_link)) {
        // All queues are frozen before anything changes, since they share the maps and tags, and
        // they stay frozen until the last step.
        blk_mq_freeze_queue(q);
        nr_queues++;
    }
    synchronize_rcu();
    auto* saved = static_cast<saved_elevator*>(kcalloc(nr_queues, sizeof(saved_elevator), GFP_KERNEL));
    // Without room to remember the elevators the change is skipped, but the queues must still be
    // unfrozen below.
    if (saved) {
        unsigned k = 0;
        for (request_queue* q : list_entries(&set->tag_list, &request_queue::tag_set_link)) {
            saved[k].q = q;
            mutex_guard s(&q->sysfs_lock);
            // An elevator's tags and data are sized for the old contexts, so it is detached and
            // attached anew later. The module reference keeps its type valid in between, and the
            // type is saved before the switch discards the elevator.
            if (q->elevator && try_module_get(q->elevator->type->elevator_owner)) {
                saved[k].type = q->elevator->type;
                (void)elevator_switch(q, nullptr);
            }
            k++;
        }
        // The sysfs entries go away before their contexts can be retired and come back once the
        // final set is known.
        for (request_queue* q : list_entries(&set->tag_list, &request_queue::tag_set_link))
            blk_mq_sysfs_remove_hctxs(q);
        set->nr_hw_queues = unsigned(nr_hw_queues);
        for (;;) {
            (void)blk_mq_refresh_queue_map(set);
            bool fell_back = false;
            for (request_queue* q : list_entries(&set->tag_list, &request_queue::tag_set_link)) {
                // This takes sysfs_lock itself, so the lock must not be held here.
                blk_mq_build_hctxs(set, q);
                if (q->nr_hw_queues != set->nr_hw_queues) {
                    printk(KERN_WARNING "Increasing nr_hw_queues to %d fails, fallback to %d\n", nr_hw_queues,
                           int(prev));
                    // One queue could not grow, so all go back to the earlier count. The second
                    // pass also shrinks queues that had already grown: after 2 to 4 they return to
                    // 2, and the comparison above then holds.
                    set->nr_hw_queues = prev;
                    (void)blk_mq_map_queues(&set->map[MQ_TYPE_DEFAULT]);
                    fell_back = true;
                    break;
                }
                blk_mq_map_ctxs(q);
            }
            if (!fell_back)
                break;
        }
        for (request_queue* q : list_entries(&set->tag_list, &request_queue::tag_set_link))
            (void)blk_mq_sysfs_readd(q);
    }
    if (saved) {
        // Elevators return only now, when the contexts are final, and before any queue is
        // unfrozen.
        for (unsigned k = 0; k < nr_queues; k++)
            if (saved[k].type) {
                mutex_guard s(&saved[k].q->sysfs_lock);
                (void)elevator_switch(saved[k].q, saved[k].type);
            }
        kfree(saved);
    }
    for (request_queue* q : list_entries(&set->tag_list, &request_queue::tag_set_link))
        blk_mq_unfreeze_queue(q);
}

// ---- start-up ----

int blk_mq_cpuhp_init()
{
    (void)__cpuhp_setup_state(CPUHP_BLK_MQ_DEAD, "block/mq:dead", false, nullptr,
                              reinterpret_cast<void*>(blk_mq_hctx_cpu_dead), true);
    return 0;
}
// Runs at the subsystem level, ahead of ordinary device initcalls, so the hotplug state exists
// before drivers built into the kernel create contexts and init_hctx adds them to it.
subsys_initcall(blk_mq_cpuhp_init);

}  // namespace varnu
