// Throttling: bytes-per-second and I/Os-per-second limits of a block cgroup on a request
// queue, separately for reads and writes. Bios over a limit wait in their group's queues; a
// timer per service queue moves them up the hierarchy in time order, and the "kthrotld"
// work issues those that reached the top. On the unified hierarchy a group's limit also
// bounds its subtree; on the first version every group is throttled on its own, as if
// directly below the queue.
//
// Every step runs with the queue lock held and interrupts disabled, except the issuing of
// ready bios. A queue node holds a reference on its group's blkg while linked, so a group's
// data outlives the bios it still has waiting in its parent.
//
// Only the max level of limits is ever configured here: the low level stays invalid, so
// the active level is always max and the low level's records keep their defaults.
#include "blk-throttle.h"

#include <varnu/blk-mq.h>
#include <varnu/blkdev.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/math64.h>
#include <varnu/panic.h>
#include <varnu/percpu.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

#include "blk.h"

namespace varnu {

namespace {

constexpr unsigned long THROTL_HZ = 250;
// The low level's defaults for a group without a low limit of its own.
constexpr u64 MIN_THROTL_BPS = 320 * 1024;
constexpr u32 MIN_THROTL_IOPS = 10;
constexpr unsigned long DFL_LATENCY_TARGET = ~0ul;
constexpr unsigned long LATENCY_BASELINE_US = 4000;
constexpr unsigned long LATENCY_FILTERED_ROTATIONAL = 1000;

workqueue* kthrotld_workqueue;

int bio_rw(const bio* b) { return op_writes(b->op_flags) ? THROTL_WRITE : THROTL_READ; }

// Discards are charged as one sector whatever range they name.
u64 throttle_bio_data_size(const bio* b)
{
    return bio_op_number(b) == BIO_OP_DISCARD ? 512 : b->iter.size;
}

// The group a service queue belongs to; none for the queue's top level.
throttle_group* sq_to_tg(throttle_service_queue* sq)
{
    return sq && sq->parent_sq ? container_of(sq, &throttle_group::service_queue) : nullptr;
}

throttle_data* sq_to_td(throttle_service_queue* sq)
{
    throttle_group* tg = sq_to_tg(sq);
    return tg ? tg->td : container_of(sq, &throttle_data::service_queue);
}

bool on_dfl() { return cgroup_subsys_on_dfl(&io_cgrp_subsys); }

// ---- queue nodes ----

void throttle_qnode_init(throttle_qnode* qn, throttle_group* tg)
{
    list_init(&qn->node);
    bio_list_reset(&qn->bios);
    qn->tg = tg;
}

// Appends the bio; a node joining the list pins its group's blkg.
void throttle_qnode_add_bio(bio* b, throttle_qnode* qn, list_head* queued)
{
    bio_list_append(&qn->bios, b);
    if (list_empty(&qn->node)) {
        list_push_back(&qn->node, queued);
        blkg_get(tg_to_blkg(qn->tg));
    }
}

bio* throttle_peek_queued(list_head* queued)
{
    if (list_empty(queued))
        return nullptr;
    return list_first_entry(queued, &throttle_qnode::node)->bios.head;
}

// Takes the first bio of the first node; the node then goes to the back (round robin among
// children), or off the list when empty, releasing its blkg (or handing the group to the
// caller to release later).
bio* throttle_pop_queued(list_head* queued, throttle_group** tg_to_put)
{
    if (list_empty(queued))
        return nullptr;
    throttle_qnode* qn = list_first_entry(queued, &throttle_qnode::node);
    bio* b = bio_list_take(&qn->bios);
    if (bio_list_is_empty(&qn->bios)) {
        list_unlink_init(&qn->node);
        if (tg_to_put)
            *tg_to_put = qn->tg;
        else
            blkg_put(tg_to_blkg(qn->tg));
    } else {
        list_move_back(&qn->node, queued);
    }
    return b;
}

// ---- the pending tree ----

throttle_group* throttle_rb_first(throttle_service_queue* sq)
{
    rb_node* n = rb_first_cached(&sq->pending_tree);
    return n ? rb_entry(n, &throttle_group::node) : nullptr;
}

void tg_service_queue_add(throttle_group* tg)
{
    throttle_service_queue* parent_sq = tg->service_queue.parent_sq;
    rb_node** link = &parent_sq->pending_tree.rb_root.node;
    rb_node* parent = nullptr;
    bool leftmost = true;
    while (*link) {
        parent = *link;
        throttle_group* other = rb_entry(parent, &throttle_group::node);
        // Equal times go to the right: first queued, first served.
        if (time_before(tg->disptime, other->disptime)) {
            link = &parent->rb_left;
        } else {
            link = &parent->rb_right;
            leftmost = false;
        }
    }
    rb_link_node(&tg->node, parent, link);
    rb_insert_color_cached(&tg->node, &parent_sq->pending_tree, leftmost);
}

void throttle_enqueue_tg(throttle_group* tg)
{
    if (tg->flags & THROTL_TG_PENDING)
        return;
    tg_service_queue_add(tg);
    tg->flags |= THROTL_TG_PENDING;
    tg->service_queue.parent_sq->nr_pending++;
}

void throttle_dequeue_tg(throttle_group* tg)
{
    if (!(tg->flags & THROTL_TG_PENDING))
        return;
    throttle_service_queue* parent_sq = tg->service_queue.parent_sq;
    rb_erase_cached(&tg->node, &parent_sq->pending_tree);
    rb_clear_node(&tg->node);
    parent_sq->nr_pending--;
    tg->flags &= ~THROTL_TG_PENDING;
}

// Limits may change while a timer is armed: it never waits more than eight slices.
void throttle_schedule_pending_timer(throttle_service_queue* sq, unsigned long expires)
{
    unsigned long max_expire = jiffies + 8 * sq_to_td(sq)->throtl_slice;
    if (time_after(expires, max_expire))
        expires = max_expire;
    mod_timer(&sq->pending_timer, expires);
}

// Whether the caller is done with the queue for now: nothing pending, or the timer armed
// for the first pending group. False: that group is due already (its window is open).
bool throttle_schedule_next_dispatch(throttle_service_queue* sq, bool force)
{
    if (!sq->nr_pending)
        return true;
    sq->first_pending_disptime = throttle_rb_first(sq)->disptime;
    if (force || time_after(sq->first_pending_disptime, jiffies)) {
        throttle_schedule_pending_timer(sq, sq->first_pending_disptime);
        return true;
    }
    return false;
}

// ---- slices ----

void throttle_start_new_slice_with_credit(throttle_group* tg, int rw, unsigned long start)
{
    tg->bytes_disp[rw] = 0;
    tg->io_disp[rw] = 0;
    // The child's slice started earlier: the parent counts from there, so the time the bio
    // waited in the child is not lost.
    if (time_after_eq(start, tg->slice_start[rw]))
        tg->slice_start[rw] = start;
    tg->slice_end[rw] = jiffies + tg->td->throtl_slice;
}

bool throttle_slice_used(const throttle_group* tg, int rw)
{
    return !(time_after_eq(jiffies, tg->slice_start[rw]) && time_before_eq(jiffies, tg->slice_end[rw]));
}

void throttle_set_slice_end(throttle_group* tg, int rw, unsigned long jiffy_end)
{
    tg->slice_end[rw] = round_up_multiple(jiffy_end, tg->td->throtl_slice);
}

// A rate times a time in jiffies, in units per second.
u64 rate_over(u64 rate, unsigned long jiffies_elapsed)
{
    return div_u64(rate * u64(jiffies_elapsed), THROTL_HZ);
}

bool within_bps_limit(throttle_group* tg, bio* b, u64 bps_limit, unsigned long* wait)
{
    int rw = bio_rw(b);
    unsigned long slice = tg->td->throtl_slice;
    unsigned long elapsed = jiffies - tg->slice_start[rw];
    unsigned long rounded = round_up_multiple(elapsed ? elapsed : slice, slice);
    u64 allowed = rate_over(bps_limit, rounded);
    u64 size = throttle_bio_data_size(b);
    if (tg->bytes_disp[rw] + size <= allowed) {
        *wait = 0;
        return true;
    }
    u64 extra = tg->bytes_disp[rw] + size - allowed;
    unsigned long jiffy_wait = static_cast<unsigned long>(div64_u64(extra * THROTL_HZ, bps_limit));
    if (!jiffy_wait)
        jiffy_wait = 1;
    *wait = jiffy_wait + (rounded - elapsed);
    return false;
}

bool within_iops_limit(throttle_group* tg, bio* b, u32 iops_limit, unsigned long* wait)
{
    int rw = bio_rw(b);
    unsigned long slice = tg->td->throtl_slice;
    unsigned long elapsed = jiffies - tg->slice_start[rw];
    unsigned long rounded = round_up_multiple(elapsed + 1, slice);
    u64 allowed = rate_over(iops_limit, rounded);
    if (allowed > THROTL_IOPS_UNLIMITED)
        allowed = THROTL_IOPS_UNLIMITED;
    if (u64(tg->io_disp[rw]) + 1 <= allowed) {
        *wait = 0;
        return true;
    }
    *wait = rounded - elapsed;
    return false;
}

// ---- dispatch ----

void throttle_update_disptime(throttle_group* tg)
{
    throttle_service_queue* sq = &tg->service_queue;
    unsigned long read_wait = ~0ul, write_wait = ~0ul;
    if (bio* b = throttle_peek_queued(&sq->queued[THROTL_READ]))
        throttle_may_dispatch(tg, b, &read_wait);
    if (bio* b = throttle_peek_queued(&sq->queued[THROTL_WRITE]))
        throttle_may_dispatch(tg, b, &write_wait);
    unsigned long disptime = jiffies + (read_wait < write_wait ? read_wait : write_wait);
    // Re-sorted under its new time.
    throttle_dequeue_tg(tg);
    tg->disptime = disptime;
    throttle_enqueue_tg(tg);
    tg->flags &= ~THROTL_TG_WAS_EMPTY;
}

void throttle_add_bio(bio* b, throttle_qnode* qn, throttle_group* tg)
{
    throttle_service_queue* sq = &tg->service_queue;
    int rw = bio_rw(b);
    if (!sq->nr_queued[rw])
        tg->flags |= THROTL_TG_WAS_EMPTY;
    throttle_qnode_add_bio(b, qn, &sq->queued[rw]);
    sq->nr_queued[rw]++;
    throttle_enqueue_tg(tg);
}

void throttle_dispatch_one_bio(throttle_group* tg, int rw)
{
    throttle_service_queue* sq = &tg->service_queue;
    throttle_service_queue* parent_sq = sq->parent_sq;
    throttle_group* parent_tg = sq_to_tg(parent_sq);
    throttle_group* tg_to_put = nullptr;
    // The node's blkg is released only after the bio is queued above: the node through
    // which it is queued there belongs to the same group.
    bio* b = throttle_pop_queued(&sq->queued[rw], &tg_to_put);
    sq->nr_queued[rw]--;
    throttle_charge_bio(tg, b);
    if (parent_tg) {
        throttle_add_bio(b, &tg->qnode_on_parent[rw], parent_tg);
        if (throttle_slice_used(parent_tg, rw))
            throttle_start_new_slice_with_credit(parent_tg, rw, tg->slice_start[rw]);
    } else {
        throttle_qnode_add_bio(b, &tg->qnode_on_parent[rw], &parent_sq->queued[rw]);
        BUG_ON(tg->td->nr_queued[rw] == 0);
        tg->td->nr_queued[rw]--;
    }
    throttle_trim_slice(tg, rw);
    if (tg_to_put)
        blkg_put(tg_to_blkg(tg_to_put));
}

// One group's turn: reads first, at most 6, then writes, at most 2.
unsigned throttle_dispatch_tg(throttle_group* tg)
{
    throttle_service_queue* sq = &tg->service_queue;
    constexpr unsigned max_reads = THROTL_GRP_QUANTUM * 3 / 4;
    constexpr unsigned max_writes = THROTL_GRP_QUANTUM - max_reads;
    unsigned nr_reads = 0, nr_writes = 0;
    while (bio* b = throttle_peek_queued(&sq->queued[THROTL_READ])) {
        if (!throttle_may_dispatch(tg, b, nullptr))
            break;
        throttle_dispatch_one_bio(tg, THROTL_READ);
        if (++nr_reads >= max_reads)
            break;
    }
    while (bio* b = throttle_peek_queued(&sq->queued[THROTL_WRITE])) {
        if (!throttle_may_dispatch(tg, b, nullptr))
            break;
        throttle_dispatch_one_bio(tg, THROTL_WRITE);
        if (++nr_writes >= max_writes)
            break;
    }
    return nr_reads + nr_writes;
}

unsigned throttle_select_dispatch(throttle_service_queue* parent_sq)
{
    unsigned nr_disp = 0;
    while (throttle_group* tg = throttle_rb_first(parent_sq)) {
        if (time_before(jiffies, tg->disptime))
            break;
        throttle_dequeue_tg(tg);
        nr_disp += throttle_dispatch_tg(tg);
        throttle_service_queue* sq = &tg->service_queue;
        if (sq->nr_queued[THROTL_READ] || sq->nr_queued[THROTL_WRITE])
            throttle_update_disptime(tg);
        if (nr_disp >= THROTL_QUANTUM)
            break;
    }
    return nr_disp;
}

void throttle_pending_timer_fn(wheel_timer* t)
{
    throttle_service_queue* sq = container_of(t, &throttle_service_queue::pending_timer);
    throttle_group* tg = sq_to_tg(sq);
    throttle_data* td = sq_to_td(sq);
    request_queue* q = td->queue;
    spin_lock_irq(&q->queue_lock);
    for (;;) {
        throttle_service_queue* parent_sq = sq->parent_sq;
        bool dispatched = false;
        for (;;) {
            if (throttle_select_dispatch(sq))
                dispatched = true;
            if (throttle_schedule_next_dispatch(sq, false))
                break;
            // The window is still open: let others at the queue lock before going on.
            spin_unlock_irq(&q->queue_lock);
            spin_lock_irq(&q->queue_lock);
        }
        if (!dispatched)
            break;
        if (parent_sq) {
            // The bios went up a level: the parent may be due now.
            if (tg->flags & THROTL_TG_WAS_EMPTY) {
                throttle_update_disptime(tg);
                if (!throttle_schedule_next_dispatch(parent_sq, false)) {
                    sq = parent_sq;
                    tg = sq_to_tg(sq);
                    continue;
                }
            }
        } else {
            queue_work(kthrotld_workqueue, &td->dispatch_work);
        }
        break;
    }
    spin_unlock_irq(&q->queue_lock);
}

// Issues the bios that reached the top, reads first; they pass throttling at once.
void throttle_dispatch_work(work_item* work)
{
    throttle_data* td = container_of(work, &throttle_data::dispatch_work);
    throttle_service_queue* td_sq = &td->service_queue;
    request_queue* q = td->queue;
    bio_list ready;
    bio_list_reset(&ready);
    spin_lock_irq(&q->queue_lock);
    for (int rw = THROTL_READ; rw <= THROTL_WRITE; rw++)
        while (bio* b = throttle_pop_queued(&td_sq->queued[rw], nullptr))
            bio_list_append(&ready, b);
    spin_unlock_irq(&q->queue_lock);
    if (bio_list_is_empty(&ready))
        return;
    blk_plug plug;
    blk_start_plug(&plug);
    while (bio* b = bio_list_take(&ready))
        generic_make_request(b);
    blk_finish_plug(&plug);
}

void throttle_service_queue_init(throttle_service_queue* sq)
{
    list_init(&sq->queued[THROTL_READ]);
    list_init(&sq->queued[THROTL_WRITE]);
    sq->pending_tree = RB_ROOT_CACHED;
    timer_setup(&sq->pending_timer, throttle_pending_timer_fn, 0);
}

// ---- limits ----

void throttle_update_has_rules(throttle_group* tg)
{
    throttle_group* parent_tg = sq_to_tg(tg->service_queue.parent_sq);
    throttle_data* td = tg->td;
    for (int rw = THROTL_READ; rw <= THROTL_WRITE; rw++)
        tg->has_rules[rw] = (parent_tg && parent_tg->has_rules[rw]) ||
                            (td->limit_valid[td->limit_index] &&
                             (throttle_bps_limit(tg, rw) != THROTL_BPS_UNLIMITED ||
                              throttle_iops_limit(tg, rw) != THROTL_IOPS_UNLIMITED));
}

// The low level is valid while any group of the queue has a low limit.
void throttle_update_limit_valid(throttle_data* td)
{
    bool low_valid = false;
    for (blkg* g : list_entries(&td->queue->blkg_list, &blkg::q_link)) {
        throttle_group* tg = blkg_to_tg(g);
        if (!tg)
            continue;
        for (int rw = THROTL_READ; rw <= THROTL_WRITE; rw++)
            if (tg->bps[rw][LIMIT_LOW] || tg->iops[rw][LIMIT_LOW])
                low_valid = true;
    }
    td->limit_valid[LIMIT_LOW] = low_valid;
}

// Calls fn(tg) for the throttle group of every blkg in `g`'s subtree on its queue, parents
// first. Under RCU with the queue lock held.
template <typename Fn>
void for_each_tg_descendant_pre(blkg* g, Fn&& fn)
{
    cgroup_subsys_state* root = &g->blkcg->css;
    for (cgroup_subsys_state* pos = css_next_descendant_pre(nullptr, root); pos;
         pos = css_next_descendant_pre(pos, root)) {
        blkg* each = blkg_lookup(css_to_blkcg(pos), g->q);
        if (each && each->online)
            if (throttle_group* tg = blkg_to_tg(each))
                fn(tg);
    }
}

void throttle_conf_updated(throttle_group* tg, bool global)
{
    throttle_data* td = tg->td;
    blkg* top = global ? td->queue->root_blkg : tg_to_blkg(tg);
    for_each_tg_descendant_pre(top, [](throttle_group* each) {
        throttle_update_has_rules(each);
        blkg* g = tg_to_blkg(each);
        // Below the second level a child may not be laxer than its parent.
        if (!on_dfl() || !g->parent || !g->parent->parent)
            return;
        throttle_group* parent_tg = blkg_to_tg(g->parent);
        if (each->idletime_threshold > parent_tg->idletime_threshold)
            each->idletime_threshold = parent_tg->idletime_threshold;
        if (each->latency_target < parent_tg->latency_target)
            each->latency_target = parent_tg->latency_target;
    });
    // The new limits start from a clean slate.
    throttle_start_new_slice(tg, THROTL_READ);
    throttle_start_new_slice(tg, THROTL_WRITE);
    if (tg->flags & THROTL_TG_PENDING) {
        throttle_update_disptime(tg);
        throttle_schedule_next_dispatch(tg->service_queue.parent_sq, true);
    }
}

// ---- the policy's data ----

blkg_pol_data* throttle_pd_alloc(gfp_t gfp, request_queue* q, blkcg* bc)
{
    auto* tg = static_cast<throttle_group*>(kzalloc(sizeof(throttle_group), gfp));
    if (!tg)
        return nullptr;
    throttle_service_queue_init(&tg->service_queue);
    for (int rw = THROTL_READ; rw <= THROTL_WRITE; rw++) {
        throttle_qnode_init(&tg->qnode_on_self[rw], tg);
        throttle_qnode_init(&tg->qnode_on_parent[rw], tg);
        tg->bps[rw][LIMIT_MAX] = tg->bps_conf[rw][LIMIT_MAX] = THROTL_BPS_UNLIMITED;
        tg->iops[rw][LIMIT_MAX] = tg->iops_conf[rw][LIMIT_MAX] = THROTL_IOPS_UNLIMITED;
        // An empty slice at the group's birth rather than at jiffy 0. The root of the unified
        // hierarchy has no limits and never starts a slice itself: it only takes a child's
        // start as credit, and only a start not earlier than its own. Soon after boot the
        // jiffies lie just below the wrap, where 0 compares as later than all of them.
        tg->slice_start[rw] = tg->slice_end[rw] = jiffies;
    }
    rb_clear_node(&tg->node);
    tg->latency_target = tg->latency_target_conf = DFL_LATENCY_TARGET;
    tg->idletime_threshold = tg->idletime_threshold_conf = 0;
    return &tg->pd;
}

void throttle_pd_init(blkg_pol_data* pd)
{
    throttle_group* tg = pd_to_tg(pd);
    blkg* g = tg_to_blkg(tg);
    throttle_data* td = g->q->td;
    throttle_service_queue* sq = &tg->service_queue;
    // On the unified hierarchy a group waits inside its parent; else directly below the queue.
    sq->parent_sq = &td->service_queue;
    if (on_dfl() && g->parent)
        sq->parent_sq = &blkg_to_tg(g->parent)->service_queue;
    tg->td = td;
}

void throttle_pd_online(blkg_pol_data* pd) { throttle_update_has_rules(pd_to_tg(pd)); }

void throttle_pd_offline(blkg_pol_data* pd)
{
    throttle_group* tg = pd_to_tg(pd);
    for (int rw = THROTL_READ; rw <= THROTL_WRITE; rw++) {
        tg->bps[rw][LIMIT_LOW] = 0;
        tg->iops[rw][LIMIT_LOW] = 0;
    }
    throttle_data* td = tg->td;
    throttle_update_limit_valid(td);
    if (!td->limit_valid[td->limit_index])
        td->limit_index = LIMIT_MAX;
}

void throttle_pd_free(blkg_pol_data* pd)
{
    throttle_group* tg = pd_to_tg(pd);
    del_timer_sync(&tg->service_queue.pending_timer);
    kfree(tg);
}

// ---- files ----

u64 throttle_prfill_conf_u64(seq_file* sf, blkg_pol_data* pd, int off)
{
    u64 v = *reinterpret_cast<u64*>(reinterpret_cast<char*>(pd_to_tg(pd)) + off);
    return v == THROTL_BPS_UNLIMITED ? 0 : __blkg_prfill_u64(sf, pd, v);
}

u64 throttle_prfill_conf_u32(seq_file* sf, blkg_pol_data* pd, int off)
{
    u32 v = *reinterpret_cast<u32*>(reinterpret_cast<char*>(pd_to_tg(pd)) + off);
    return v == THROTL_IOPS_UNLIMITED ? 0 : __blkg_prfill_u64(sf, pd, v);
}

int throttle_print_conf_u64(seq_file* sf, void* v)
{
    blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), throttle_prfill_conf_u64, &blkcg_policy_throtl,
                      int(seq_cft(sf)->private_value), false);
    return 0;
}

int throttle_print_conf_u32(seq_file* sf, void* v)
{
    blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), throttle_prfill_conf_u32, &blkcg_policy_throtl,
                      int(seq_cft(sf)->private_value), false);
    return 0;
}

ssize_t throttle_set_conf(kernfs_open_file* of, char* buf, size_t nbytes, bool is_u64)
{
    blkg_conf_state ctx;
    int ret = blkg_conf_prep(css_to_blkcg(of_css(of)), &blkcg_policy_throtl, buf, &ctx);
    if (ret)
        return ret;
    unsigned long long v;
    if (sscanf(ctx.body, "%llu", &v) != 1) {
        ret = -EINVAL;
    } else {
        // 0 lifts the limit.
        if (!v)
            v = THROTL_BPS_UNLIMITED;
        throttle_group* tg = blkg_to_tg(ctx.blkg);
        char* field = reinterpret_cast<char*>(tg) + of_cft(of)->private_value;
        if (is_u64)
            *reinterpret_cast<u64*>(field) = v;
        else
            *reinterpret_cast<u32*>(field) = u32(v);
        throttle_conf_updated(tg, false);
    }
    blkg_conf_finish(&ctx);
    return ret ? ssize_t(ret) : ssize_t(nbytes);
}

ssize_t throttle_set_conf_u64(kernfs_open_file* of, char* buf, size_t nbytes, s64 off)
{
    return throttle_set_conf(of, buf, nbytes, true);
}

ssize_t throttle_set_conf_u32(kernfs_open_file* of, char* buf, size_t nbytes, s64 off)
{
    return throttle_set_conf(of, buf, nbytes, false);
}

u64 throttle_prfill_limit(seq_file* sf, blkg_pol_data* pd, int off)
{
    const char* dname = blkg_dev_name(pd->blkg);
    if (!dname)
        return 0;
    throttle_group* tg = pd_to_tg(pd);
    u64 bps[2] = {tg->bps_conf[THROTL_READ][off], tg->bps_conf[THROTL_WRITE][off]};
    u32 iops[2] = {tg->iops_conf[THROTL_READ][off], tg->iops_conf[THROTL_WRITE][off]};
    if (bps[0] == THROTL_BPS_UNLIMITED && bps[1] == THROTL_BPS_UNLIMITED && iops[0] == THROTL_IOPS_UNLIMITED &&
        iops[1] == THROTL_IOPS_UNLIMITED)
        return 0;
    char bufs[4][21];
    for (int rw = THROTL_READ; rw <= THROTL_WRITE; rw++) {
        if (bps[rw] == THROTL_BPS_UNLIMITED)
            (void)strscpy(bufs[rw], "max", sizeof(bufs[rw]));
        else
            snprintf(bufs[rw], sizeof(bufs[rw]), "%llu", static_cast<unsigned long long>(bps[rw]));
        if (iops[rw] == THROTL_IOPS_UNLIMITED)
            (void)strscpy(bufs[2 + rw], "max", sizeof(bufs[2 + rw]));
        else
            snprintf(bufs[2 + rw], sizeof(bufs[2 + rw]), "%u", iops[rw]);
    }
    // The idle and latency texts belong to the low level, which has no file here.
    seq_printf(sf, "%s rbps=%s wbps=%s riops=%s wiops=%s%s%s\n", dname, bufs[0], bufs[1], bufs[2], bufs[3], "", "");
    return 0;
}

int throttle_print_limit(seq_file* sf, void* v)
{
    blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), throttle_prfill_limit, &blkcg_policy_throtl,
                      int(seq_cft(sf)->private_value), false);
    return 0;
}

ssize_t throttle_set_limit(kernfs_open_file* of, char* buf, size_t nbytes, s64 off)
{
    blkg_conf_state ctx;
    int ret = blkg_conf_prep(css_to_blkcg(of_css(of)), &blkcg_policy_throtl, buf, &ctx);
    if (ret)
        return ret;
    throttle_group* tg = blkg_to_tg(ctx.blkg);
    u64 v[4] = {tg->bps_conf[THROTL_READ][LIMIT_MAX], tg->bps_conf[THROTL_WRITE][LIMIT_MAX],
                tg->iops_conf[THROTL_READ][LIMIT_MAX], tg->iops_conf[THROTL_WRITE][LIMIT_MAX]};
    ret = throttle_parse_max(ctx.body, v);
    if (!ret) {
        for (int rw = THROTL_READ; rw <= THROTL_WRITE; rw++) {
            tg->bps_conf[rw][LIMIT_MAX] = tg->bps[rw][LIMIT_MAX] = v[rw];
            tg->iops_conf[rw][LIMIT_MAX] = tg->iops[rw][LIMIT_MAX] = u32(v[2 + rw]);
        }
        throttle_conf_updated(tg, false);
    }
    blkg_conf_finish(&ctx);
    return ret ? ssize_t(ret) : ssize_t(nbytes);
}

cftype throttle_legacy_files[] = {
    {.name = "throttle.read_bps_device",
     .private_value = offsetof(throttle_group, bps[THROTL_READ][LIMIT_MAX]),
     .seq_show = throttle_print_conf_u64,
     .write = throttle_set_conf_u64},
    {.name = "throttle.write_bps_device",
     .private_value = offsetof(throttle_group, bps[THROTL_WRITE][LIMIT_MAX]),
     .seq_show = throttle_print_conf_u64,
     .write = throttle_set_conf_u64},
    {.name = "throttle.read_iops_device",
     .private_value = offsetof(throttle_group, iops[THROTL_READ][LIMIT_MAX]),
     .seq_show = throttle_print_conf_u32,
     .write = throttle_set_conf_u32},
    {.name = "throttle.write_iops_device",
     .private_value = offsetof(throttle_group, iops[THROTL_WRITE][LIMIT_MAX]),
     .seq_show = throttle_print_conf_u32,
     .write = throttle_set_conf_u32},
    {.name = "throttle.io_service_bytes",
     .private_value = reinterpret_cast<unsigned long>(&blkcg_policy_throtl),
     .seq_show = blkg_print_stat_bytes},
    {.name = "throttle.io_service_bytes_recursive",
     .private_value = reinterpret_cast<unsigned long>(&blkcg_policy_throtl),
     .seq_show = blkg_print_stat_bytes_recursive},
    {.name = "throttle.io_serviced",
     .private_value = reinterpret_cast<unsigned long>(&blkcg_policy_throtl),
     .seq_show = blkg_print_stat_ios},
    {.name = "throttle.io_serviced_recursive",
     .private_value = reinterpret_cast<unsigned long>(&blkcg_policy_throtl),
     .seq_show = blkg_print_stat_ios_recursive},
    {},
};

cftype throttle_files[] = {
    {.name = "max",
     .private_value = LIMIT_MAX,
     .flags = CFTYPE_NOT_ON_ROOT,
     .seq_show = throttle_print_limit,
     .write = throttle_set_limit},
    {},
};

}  // namespace

int throttle_init()
{
    kthrotld_workqueue = alloc_workqueue("kthrotld", WQ_MEM_RECLAIM, 0);
    if (!kthrotld_workqueue)
        panic("Failed to create kthrotld\n");
    return blkcg_policy_register(&blkcg_policy_throtl);
}
device_initcall(throttle_init);

blkcg_policy blkcg_policy_throtl = {
    .plid = 0,
    .dfl_cftypes = throttle_files,
    .legacy_cftypes = throttle_legacy_files,
    .cpd_alloc = nullptr,
    .cpd_init = nullptr,
    .cpd_free = nullptr,
    .cpd_bind = nullptr,
    .pd_alloc = throttle_pd_alloc,
    .pd_init = throttle_pd_init,
    .pd_online = throttle_pd_online,
    .pd_offline = throttle_pd_offline,
    .pd_free = throttle_pd_free,
    .pd_reset_stats = nullptr,
    .pd_stat = nullptr,
};

int throttle_parse_max(char* body, u64 v[4])
{
    for (;;) {
        char tok[27];
        int len;
        if (sscanf(body, "%26s%n", tok, &len) != 1 || tok[0] == '\0')
            return 0;
        body += len;
        // key=value, the value a number or "max".
        char* p = tok;
        (void)strsep(&p, "=");
        unsigned long long val = THROTL_BPS_UNLIMITED;
        if (!p || (sscanf(p, "%llu", &val) != 1 && strcmp(p, "max")))
            return -EINVAL;
        if (!val)
            return -ERANGE;
        if (!strcmp(tok, "rbps"))
            v[0] = val;
        else if (!strcmp(tok, "wbps"))
            v[1] = val;
        else if (!strcmp(tok, "riops"))
            v[2] = val < THROTL_IOPS_UNLIMITED ? val : THROTL_IOPS_UNLIMITED;
        else if (!strcmp(tok, "wiops"))
            v[3] = val < THROTL_IOPS_UNLIMITED ? val : THROTL_IOPS_UNLIMITED;
        else
            return -EINVAL;
    }
}

u64 throttle_bps_limit(throttle_group* tg, int rw)
{
    blkg* g = tg_to_blkg(tg);
    // The root group is never limited on the unified hierarchy.
    if (on_dfl() && !g->parent)
        return THROTL_BPS_UNLIMITED;
    throttle_data* td = tg->td;
    u64 ret = tg->bps[rw][td->limit_index];
    if (ret == 0 && td->limit_index == LIMIT_LOW) {
        // A group without a low limit of its own: free when it has children or an I/O limit.
        if (!list_empty(&g->blkcg->css.children) || tg->iops[rw][td->limit_index])
            return THROTL_BPS_UNLIMITED;
        return MIN_THROTL_BPS;
    }
    u64 low = tg->bps[rw][LIMIT_LOW];
    if (td->limit_index == LIMIT_MAX && low && low != tg->bps[rw][LIMIT_MAX]) {
        u64 adjusted = low + (low >> 1) * td->scale;
        if (adjusted < ret)
            ret = adjusted;
    }
    return ret;
}

u32 throttle_iops_limit(throttle_group* tg, int rw)
{
    blkg* g = tg_to_blkg(tg);
    if (on_dfl() && !g->parent)
        return THROTL_IOPS_UNLIMITED;
    throttle_data* td = tg->td;
    u32 ret = tg->iops[rw][td->limit_index];
    if (ret == 0 && td->limit_index == LIMIT_LOW) {
        if (!list_empty(&g->blkcg->css.children) || tg->bps[rw][td->limit_index])
            return THROTL_IOPS_UNLIMITED;
        return MIN_THROTL_IOPS;
    }
    u32 low = tg->iops[rw][LIMIT_LOW];
    if (td->limit_index == LIMIT_MAX && low && low != tg->iops[rw][LIMIT_MAX]) {
        u64 adjusted = u64(low) + (low >> 1) * u64(td->scale);
        if (adjusted < ret)
            ret = u32(adjusted);
    }
    return ret;
}

void throttle_start_new_slice(throttle_group* tg, int rw)
{
    tg->bytes_disp[rw] = 0;
    tg->io_disp[rw] = 0;
    tg->slice_start[rw] = jiffies;
    tg->slice_end[rw] = jiffies + tg->td->throtl_slice;
}

void throttle_extend_slice(throttle_group* tg, int rw, unsigned long jiffy_end)
{
    throttle_set_slice_end(tg, rw, jiffy_end);
}

void throttle_trim_slice(throttle_group* tg, int rw)
{
    BUG_ON(time_before(tg->slice_end[rw], tg->slice_start[rw]));
    if (throttle_slice_used(tg, rw))
        return;
    unsigned long slice = tg->td->throtl_slice;
    // The slice goes on while the group keeps dispatching.
    throttle_set_slice_end(tg, rw, jiffies + slice);
    unsigned long nr_slices = (jiffies - tg->slice_start[rw]) / slice;
    if (!nr_slices)
        return;
    u64 bytes_trim = rate_over(throttle_bps_limit(tg, rw), slice * nr_slices);
    u64 io_trim = rate_over(throttle_iops_limit(tg, rw), slice * nr_slices);
    if (!bytes_trim && !io_trim)
        return;
    tg->bytes_disp[rw] = tg->bytes_disp[rw] >= bytes_trim ? tg->bytes_disp[rw] - bytes_trim : 0;
    tg->io_disp[rw] = tg->io_disp[rw] >= io_trim ? u32(tg->io_disp[rw] - io_trim) : 0;
    tg->slice_start[rw] += nr_slices * slice;
}

bool throttle_may_dispatch(throttle_group* tg, bio* b, unsigned long* wait)
{
    int rw = bio_rw(b);
    throttle_service_queue* sq = &tg->service_queue;
    // Bios of a direction leave in order: only the first queued one may be asked about.
    BUG_ON(sq->nr_queued[rw] && b != throttle_peek_queued(&sq->queued[rw]));
    u64 bps_limit = throttle_bps_limit(tg, rw);
    u32 iops_limit = throttle_iops_limit(tg, rw);
    if (bps_limit == THROTL_BPS_UNLIMITED && iops_limit == THROTL_IOPS_UNLIMITED) {
        if (wait)
            *wait = 0;
        return true;
    }
    unsigned long slice = tg->td->throtl_slice;
    if (throttle_slice_used(tg, rw) && !sq->nr_queued[rw])
        throttle_start_new_slice(tg, rw);
    else if (time_before(tg->slice_end[rw], jiffies + slice))
        throttle_extend_slice(tg, rw, jiffies + slice);

    unsigned long bps_wait = 0, iops_wait = 0;
    bool bytes_ok = within_bps_limit(tg, b, bps_limit, &bps_wait);
    if (bytes_ok && within_iops_limit(tg, b, iops_limit, &iops_wait)) {
        if (wait)
            *wait = 0;
        return true;
    }
    unsigned long max_wait = bytes_ok ? iops_wait : bps_wait;
    if (time_before(tg->slice_end[rw], jiffies + max_wait))
        throttle_extend_slice(tg, rw, jiffies + max_wait);
    if (wait)
        *wait = max_wait;
    return false;
}

void throttle_charge_bio(throttle_group* tg, bio* b)
{
    int rw = bio_rw(b);
    u64 size = throttle_bio_data_size(b);
    tg->bytes_disp[rw] += size;
    tg->io_disp[rw]++;
    tg->last_bytes_disp[rw] += size;
    tg->last_io_disp[rw]++;
    bio_state_set(b, BIO_STATE_THROTTLED);
}

bool throttle_bio_with_rules(request_queue* q, throttle_group* tg, bio* b)
{
    bool throttled = false;
    const int rw = bio_rw(b);
    spin_lock_irq(&q->queue_lock);
    throttle_data* td = tg->td;
    throttle_service_queue* sq = &tg->service_queue;
    throttle_qnode* qn = nullptr;
    // Climb while each level lets the bio through, charging it on the way.
    for (;;) {
        if (!tg->last_low_overflow_time[rw])
            tg->last_low_overflow_time[rw] = jiffies;
        // Behind bios already waiting here: first in, first out.
        if (sq->nr_queued[rw])
            break;
        if (!throttle_may_dispatch(tg, b, nullptr)) {
            tg->last_low_overflow_time[rw] = jiffies;
            break;
        }
        throttle_charge_bio(tg, b);
        throttle_trim_slice(tg, rw);
        qn = &tg->qnode_on_parent[rw];
        sq = sq->parent_sq;
        tg = sq_to_tg(sq);
        if (!tg)
            break;
    }
    if (tg) {
        td->nr_queued[rw]++;
        throttle_add_bio(b, qn ? qn : &tg->qnode_on_self[rw], tg);
        throttled = true;
        // The first bio of an empty direction decides when the group is next due.
        if (tg->flags & THROTL_TG_WAS_EMPTY) {
            throttle_update_disptime(tg);
            throttle_schedule_next_dispatch(tg->service_queue.parent_sq, true);
        }
    }
    spin_unlock_irq(&q->queue_lock);
    return throttled;
}

int blk_throttle_init(request_queue* q)
{
    auto* td = static_cast<throttle_data*>(kzalloc(sizeof(throttle_data), GFP_KERNEL));
    if (!td)
        return -ENOMEM;
    size_t bytes = sizeof(throttle_latency_bucket) * THROTL_LAT_BUCKETS;
    for (int rw = THROTL_READ; rw <= THROTL_WRITE; rw++) {
        td->latency_buckets[rw] = static_cast<throttle_latency_bucket*>(__alloc_percpu(bytes, alignof(u64)));
        if (!td->latency_buckets[rw]) {
            free_percpu(td->latency_buckets[THROTL_READ]);
            kfree(td);
            return -ENOMEM;
        }
    }
    INIT_WORK(&td->dispatch_work, throttle_dispatch_work);
    throttle_service_queue_init(&td->service_queue);
    q->td = td;
    td->queue = q;
    td->throtl_slice = THROTL_SLICE;
    td->limit_valid[LIMIT_MAX] = true;
    td->limit_index = LIMIT_MAX;
    td->low_upgrade_time = jiffies;
    td->low_downgrade_time = jiffies;
    if (int ret = blkcg_activate_policy(q, &blkcg_policy_throtl)) {
        free_percpu(td->latency_buckets[THROTL_READ]);
        free_percpu(td->latency_buckets[THROTL_WRITE]);
        kfree(td);
        q->td = nullptr;
        return ret;
    }
    return 0;
}

void blk_throttle_exit(request_queue* q)
{
    throttle_data* td = q->td;
    BUG_ON(!td);
    cancel_work_sync(&td->dispatch_work);
    del_timer_sync(&td->service_queue.pending_timer);
    blkcg_deactivate_policy(q, &blkcg_policy_throtl);
    free_percpu(td->latency_buckets[THROTL_READ]);
    free_percpu(td->latency_buckets[THROTL_WRITE]);
    kfree(td);
    q->td = nullptr;
}

void blk_throttle_register_queue(request_queue* q)
{
    throttle_data* td = q->td;
    BUG_ON(!td);
    if (queue_nonrot(q)) {
        td->filtered_latency = 0;
    } else {
        for (int rw = THROTL_READ; rw <= THROTL_WRITE; rw++)
            for (unsigned i = 0; i < THROTL_LAT_BUCKETS; i++)
                td->avg_buckets[rw][i].latency = LATENCY_BASELINE_US;
        td->filtered_latency = LATENCY_FILTERED_ROTATIONAL;
    }
    td->throtl_slice = THROTL_SLICE;
    td->track_bio_latency = !q->mq_ops;
    if (q->mq_ops)
        blk_stat_enable_accounting(q);
}

}  // namespace varnu
