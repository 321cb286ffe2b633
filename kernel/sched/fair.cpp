// The fair scheduling class: normal, batch and idle-policy tasks ordered by virtual run time.
//
// Every entity (a task, or a group that owns a fair_queue of its own) accumulates run time
// scaled inversely to its load weight; the entity with the smallest virtual run time runs
// next. Everything here runs with interrupts masked on the one processor, which is the run
// queue's lock.
#include <varnu/compiler.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/list.h>
#include <varnu/math64.h>
#include <varnu/rbtree.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/time64.h>

#include "cpuacct.h"
#include "fair.h"

namespace varnu {

unsigned int sched_latency = 6000000;
unsigned int sched_min_granularity = 750000;
unsigned int sched_wakeup_granularity = 1000000;
unsigned int sched_nr_latency = 8;

unsigned int sched_child_runs_first;

void sched_granularity_init()
{
    sched_latency = 6000000;
    sched_min_granularity = 750000;
    sched_wakeup_granularity = 1000000;
}

namespace {

// Virtual run times wrap; comparing on the signed difference keeps the order right across
// the wrap.
inline bool vruntime_before(u64 a, u64 b) { return static_cast<s64>(a - b) < 0; }
inline u64 max_vruntime(u64 a, u64 b) { return static_cast<s64>(b - a) > 0 ? b : a; }
inline u64 min_vruntime(u64 a, u64 b) { return static_cast<s64>(b - a) < 0 ? b : a; }

inline bool entity_is_task(const fair_entity* se) { return se->own_queue == nullptr; }
inline task_struct* task_of(fair_entity* se) { return container_of(se, &task_struct::se); }
inline fair_queue* fq_of(const fair_entity* se) { return se->queue; }
inline run_queue* rq_of(const fair_queue* fq) { return fq->rq; }

inline bool task_has_idle_policy(const task_struct* p) { return p->policy == SCHED_IDLE; }
inline bool entity_is_idle_task(fair_entity* se)
{
    return entity_is_task(se) && task_has_idle_policy(task_of(se));
}

inline fair_entity* entity_of(rb_node* n) { return rb_entry_safe(n, &fair_entity::run_node); }
inline fair_entity* leftmost_entity(const fair_queue* fq) { return entity_of(fq->rb_leftmost); }

inline void load_add(load_weight* lw, u32 w)
{
    lw->weight += w;
    lw->inv_weight = 0;
}
inline void load_sub(load_weight* lw, u32 w)
{
    lw->weight -= w;
    lw->inv_weight = 0;
}

// ---- bandwidth hooks (fair_bandwidth.cpp): only queues of a group with a quota take part ----
inline bool fq_throttled(const fair_queue* fq) { return fq->throttled != 0; }
inline bool throttled_hierarchy(const fair_queue* fq) { return fq->throttle_count != 0; }
inline void account_fq_runtime(fair_queue* fq, u64 delta)
{
    if (fq->runtime_enabled)
        charge_bandwidth(fq, delta);
}
// Whether the queue throttled itself; only a queue with a finite quota can, so the others
// make no call for it.
inline bool check_fq_runtime(fair_queue* fq) { return fq->runtime_enabled && check_bandwidth(fq); }
inline void check_enqueue_throttle(fair_queue* fq) { bandwidth_enqueue_check(fq); }
inline void return_fq_runtime(fair_queue* fq)
{
    if (fq->runtime_enabled && fq->runtime_remaining > 0)
        return_slack(fq);
}


// The group's shares. A group queue always has a task group.
inline unsigned long group_shares(const fair_queue* gfq) { return gfq->tg->shares; }

void update_min_vruntime(fair_queue* fq);

// The queue's minimum moves to `v` unless that is behind it. A reader without the lock
// compares the two halves of this 64-bit value on a 32-bit processor: the copy is written
// after the value, with the compiler kept from reordering the two (one processor: a reader
// that interrupted the update sees its stores in program order).
inline void advance_min_vruntime(fair_queue* fq, u64 v)
{
    u64 m = max_vruntime(fq->min_vruntime, v);
    fq->min_vruntime = m;
    barrier();
    fq->min_vruntime_copy = m;
}

}  // namespace

// ---- virtual-time arithmetic ----

u64 scaled_delta(u64 delta, u32 weight, load_weight* lw)
{
    if (!lw->inv_weight)
        lw->inv_weight = lw->weight ? 0xFFFFFFFFu / lw->weight : 0xFFFFFFFFu;
    u64 fact = static_cast<u64>(weight) * lw->inv_weight;
    int shift = 32;
    while (fact >> 32) {
        fact >>= 1;
        shift--;
    }
    // delta * fact needs 96 bits: split delta into halves. hi * 2^32 is a multiple of
    // 2^shift (shift <= 32), so shifting the halves apart loses nothing.
    u64 lo = (delta & 0xFFFFFFFFu) * fact;
    u64 hi = (delta >> 32) * fact;
    return (hi << (32 - shift)) + (lo >> shift);
}

namespace {

inline u64 delta_fair(u64 delta, fair_entity* se)
{
    if (se->load.weight != NICE_0_LOAD)
        delta = scaled_delta(delta, NICE_0_LOAD, &se->load);
    return delta;
}

inline u64 sched_period(unsigned long nr_running)
{
    if (nr_running > sched_nr_latency)
        return static_cast<u64>(nr_running) * sched_min_granularity;
    return sched_latency;
}

}  // namespace

u64 sched_slice(fair_queue* fq, fair_entity* se)
{
    u64 slice = sched_period(fq->nr_running + !se->on_rq);
    for (; se; se = se->parent) {
        load_weight* load = &fq_of(se)->load;
        load_weight lw;
        if (!se->on_rq) {
            lw = *load;
            load_add(&lw, se->load.weight);
            load = &lw;
        }
        slice = scaled_delta(slice, se->load.weight, load);
    }
    return slice;
}

namespace {

inline u64 sched_vslice(fair_queue* fq, fair_entity* se) { return delta_fair(sched_slice(fq, se), se); }

// ---- the timeline ----

void enqueue_timeline(fair_queue* fq, fair_entity* se)
{
    rb_node** link = &fq->tasks_timeline.node;
    rb_node* parent = nullptr;
    bool leftmost = true;
    // An entity that sorts before the leftmost, as a woken sleeper placed at the minimum less
    // its credit mostly does, becomes its left child, where the descent from the root would
    // end: the insert does not grow with the number queued.
    if (rb_node* first = fq->rb_leftmost; first && vruntime_before(se->vruntime, entity_of(first)->vruntime)) {
        parent = first;
        link = &first->rb_left;
    }
    while (*link) {
        parent = *link;
        // Equal keys go right: the newer entity runs after the older ones.
        if (vruntime_before(se->vruntime, entity_of(parent)->vruntime)) {
            link = &parent->rb_left;
        } else {
            link = &parent->rb_right;
            leftmost = false;
        }
    }
    rb_link_node(&se->run_node, parent, link);
    // The cache is set before the rebalancing, which neither reads it nor moves the node out
    // of its place in the order: nothing is kept across the call.
    if (leftmost)
        fq->rb_leftmost = &se->run_node;
    rb_insert_color(&se->run_node, &fq->tasks_timeline);
}

// The pick takes the leftmost entity, which has no left child: so its right child, if any, is
// a red leaf. Unless the node is a black leaf below the root, it leaves without rebalancing:
// the right child (coloured as the node was) or nothing takes its place, and the next
// leftmost is that child, or else the node's parent.
void dequeue_timeline(fair_queue* fq, fair_entity* se)
{
    rb_node* n = &se->run_node;
    if (fq->rb_leftmost == n) {
        rb_node* right = n->rb_right;
        unsigned long pc = n->parent_color;
        rb_node* parent = rb_parent(n);
        if (right || !parent || !(pc & RB_BLACK)) {
            if (parent)
                parent->rb_left = right;
            else
                fq->tasks_timeline.node = right;
            if (right)
                right->parent_color = pc;
            fq->rb_leftmost = right ? right : parent;
            rb_clear_node(n);
            return;
        }
        fq->rb_leftmost = parent;
    }
    rb_erase(n, &fq->tasks_timeline);
    rb_clear_node(n);
}

fair_entity* next_in_timeline(fair_entity* se) { return entity_of(rb_next(&se->run_node)); }

// In line in update_min_vruntime and in the charge that makes no call (charge_curr_plain).
__always_inline void update_min_vruntime_steps(fair_queue* fq)
{
    fair_entity* curr = fq->curr;
    fair_entity* left = leftmost_entity(fq);
    u64 v = fq->min_vruntime;
    if (curr) {
        if (curr->on_rq)
            v = curr->vruntime;
        else
            curr = nullptr;
    }
    if (left)
        v = curr ? min_vruntime(v, left->vruntime) : left->vruntime;
    advance_min_vruntime(fq, v);
}

void update_min_vruntime(fair_queue* fq) { update_min_vruntime_steps(fq); }

// ---- the leaf list ----
//
// Non-empty queues in the run queue's list, children before their parents, so that a walk
// over the list visits each group's queue before the queue its entity sits on.
void list_add_leaf_fq(fair_queue* fq)
{
    if (fq->on_list)
        return;
    run_queue* rq = rq_of(fq);
    fq->on_list = 1;
    // The root group has no entity: its queue is the run queue's own.
    fair_entity* gse = fq->tg && fq->tg->se ? fq->tg->se[0] : nullptr;
    fair_queue* parent = gse ? gse->queue : nullptr;
    if (parent && parent->on_list) {
        // Just before the parent; the branch is connected to the tree now.
        list_push_back(&fq->leaf_list, &parent->leaf_list);
        rq->tmp_alone_branch = &rq->leaf_cfs_rq_list;
        return;
    }
    if (!parent) {
        // The root queue closes any branch under construction.
        list_push_back(&fq->leaf_list, &rq->leaf_cfs_rq_list);
        rq->tmp_alone_branch = &rq->leaf_cfs_rq_list;
        return;
    }
    // The parent is not on the list yet: it comes after this queue, where the cursor is.
    list_push_front(&fq->leaf_list, rq->tmp_alone_branch);
    rq->tmp_alone_branch = &fq->leaf_list;
}

// ---- hints ----

template <fair_entity* fair_queue::* Hint>
void clear_hint(fair_entity* se)
{
    for (; se; se = se->parent) {
        fair_queue* fq = fq_of(se);
        if (fq->*Hint != se)
            break;
        fq->*Hint = nullptr;
    }
}

void clear_buddies(fair_queue* fq, fair_entity* se)
{
    if (fq->last == se)
        clear_hint<&fair_queue::last>(se);
    if (fq->next == se)
        clear_hint<&fair_queue::next>(se);
    if (fq->skip == se)
        clear_hint<&fair_queue::skip>(se);
}

void set_next_buddy(fair_entity* se)
{
    if (entity_is_idle_task(se))
        return;
    for (; se; se = se->parent)
        fq_of(se)->next = se;
}

void set_last_buddy(fair_entity* se)
{
    if (entity_is_idle_task(se))
        return;
    for (; se; se = se->parent)
        fq_of(se)->last = se;
}

void set_skip_buddy(fair_entity* se)
{
    for (; se; se = se->parent)
        fq_of(se)->skip = se;
}

}  // namespace

// ---- run-time accounting ----

namespace {

// Whether a charge moves the queue's minimum (update_curr's) or leaves it for the caller, which
// sets it right after.
enum class min_move { now, by_caller };

// The charge of a run of `delta` > 0 to the current entity, apart from update_curr's checks:
// most calls come with the clock where the last one left it, and return before any frame.
__noinline void charge_curr(fair_queue* fq, fair_entity* curr, u64 now, s64 delta, min_move min)
{
    curr->exec_start = now;
    curr->sum_exec_runtime += delta;
    curr->vruntime += delta_fair(delta, curr);
    if (min == min_move::now)
        update_min_vruntime(fq);
    if (entity_is_task(curr))
        account_task_runtime(task_of(curr), delta);
    account_fq_runtime(fq, delta);
}

// update_curr's charge in the common case, a nice-0 task of the unified hierarchy's root
// groups with no process CPU timer running, on a queue without a quota: the same charge, made
// without a call and so without a stack frame (the 32-bit ABI sets one up on entry whatever
// path a call lies on). 1: a run charged; 0: no run since the last charge; -1: not the common
// case, nothing done, for charge_curr to make.
__noinline int charge_curr_plain(fair_queue* fq, fair_entity* curr, min_move min)
{
    u64 now = rq_of(fq)->clock_task;
    s64 delta = static_cast<s64>(now - curr->exec_start);
    if (delta <= 0)
        return 0;
    if (curr->load.weight != NICE_0_LOAD || !entity_is_task(curr) || fq->runtime_enabled)
        return -1;
    task_struct* p = task_of(curr);
    signal_record* sig = p->signal;
    if (sig && READ_ONCE(sig->posix_cputimers.timers_active))
        return -1;
    css_set* cset = READ_ONCE(p->cgroups);
    if (!cset || cgroup_parent(cset->dfl_cgrp))
        return -1;
    curr->exec_start = now;
    curr->sum_exec_runtime += delta;
    curr->vruntime += delta;
    if (min == min_move::now)
        update_min_vruntime_steps(fq);
    cpuacct_charge_usage(cset->subsys[cpuacct_cgrp_id], p, delta);
    return 1;
}

// update_curr without the minimum's update; whether a run was charged. `CommonFirst`: the
// root-level sleep's, which tries charge_curr_plain first; the other callers make the one call.
// The answer is a word, 1 or 0, which its caller keeps across its own rare calls in a saved
// register rather than in a saved condition field.
template <bool CommonFirst>
__always_inline int update_curr_keep_min(fair_queue* fq)
{
    fair_entity* curr = fq->curr;
    if (CommonFirst) {
        int charged = charge_curr_plain(fq, curr, min_move::by_caller);
        if (charged >= 0)
            return charged;
    }
    u64 now = rq_of(fq)->clock_task;
    s64 delta = static_cast<s64>(now - curr->exec_start);
    if (delta <= 0)
        return 0;
    charge_curr(fq, curr, now, delta, min_move::by_caller);
    return 1;
}

// update_curr as the root-level wake-up makes it, by charge_curr_plain first.
__always_inline void update_curr_common_first(fair_queue* fq)
{
    fair_entity* curr = fq->curr;
    if (!curr || charge_curr_plain(fq, curr, min_move::now) >= 0)
        return;
    u64 now = rq_of(fq)->clock_task;
    charge_curr(fq, curr, now, static_cast<s64>(now - curr->exec_start), min_move::now);
}

}  // namespace

void update_curr(fair_queue* fq)
{
    fair_entity* curr = fq->curr;
    if (!curr)
        return;
    u64 now = rq_of(fq)->clock_task;
    s64 delta = static_cast<s64>(now - curr->exec_start);
    if (delta <= 0)
        return;
    charge_curr(fq, curr, now, delta, min_move::now);
}

void reweight_entity(fair_queue* fq, fair_entity* se, unsigned long weight)
{
    if (se->on_rq) {
        if (fq->curr == se)
            update_curr(fq);
        load_sub(&fq->load, se->load.weight);
        fq->runnable_weight -= se->runnable_weight;
    }
    se->load.weight = weight;
    // The cached inverse belongs to the old weight; a task's caller sets the table's inverse
    // after this, anything else gets it computed when first needed.
    se->load.inv_weight = 0;
    se->runnable_weight = weight;
    if (se->on_rq) {
        load_add(&fq->load, se->load.weight);
        fq->runnable_weight += se->runnable_weight;
    }
}

void update_cfs_group(fair_entity* se)
{
    fair_queue* gfq = se->own_queue;
    if (!gfq || throttled_hierarchy(gfq))
        return;
    unsigned long shares = group_shares(gfq);
    if (se->load.weight != shares)
        reweight_entity(fq_of(se), se, shares);
}

namespace {

// Only a group's entity has shares to follow: a task's entity needs no call.
inline void update_group_shares(fair_entity* se)
{
    if (se->own_queue)
        update_cfs_group(se);
}

// ---- placement, enqueue and dequeue of one entity ----

void place_entity(fair_queue* fq, fair_entity* se, bool initial)
{
    u64 v = fq->min_vruntime;
    if (initial)
        v += sched_vslice(fq, se);  // a new task starts one slice behind
    else
        v -= sched_latency / 2;     // a sleeper is credited half the latency
    // Never gain by sleeping longer.
    se->vruntime = max_vruntime(se->vruntime, v);
}

void account_entity_enqueue(fair_queue* fq, fair_entity* se)
{
    load_add(&fq->load, se->load.weight);
    fq->runnable_weight += se->runnable_weight;
    fq->nr_running++;
}

void account_entity_dequeue(fair_queue* fq, fair_entity* se)
{
    load_sub(&fq->load, se->load.weight);
    fq->runnable_weight -= se->runnable_weight;
    fq->nr_running--;
}

// In line in enqueue_entity and in the root-level wake-up (fair_wake_up_root), which passes
// constant flags and charges by update_curr_common_first.
template <bool CommonFirst = false>
__always_inline void enqueue_entity_steps(fair_queue* fq, fair_entity* se, int flags)
{
    bool renorm = !(flags & ENQUEUE_WAKEUP);
    // A relative vruntime becomes absolute against this queue's minimum. The current entity's
    // own time must not move the minimum it is normalised against, so it is added first. The
    // charge and the group's shares leave the current entity where it is: each test is made
    // where it is used, a load and a compare, rather than kept across their calls in a saved
    // condition field.
    if (renorm && fq->curr == se)
        se->vruntime += fq->min_vruntime;
    if (CommonFirst)
        update_curr_common_first(fq);
    else
        update_curr(fq);
    if (renorm && fq->curr != se)
        se->vruntime += fq->min_vruntime;
    update_group_shares(se);
    account_entity_enqueue(fq, se);
    if (flags & ENQUEUE_WAKEUP)
        place_entity(fq, se, false);
    if (fq->curr != se)
        enqueue_timeline(fq, se);
    se->on_rq = 1;
    list_add_leaf_fq(fq);
    if (fq->nr_running == 1 && fq->runtime_enabled && !fq->throttled && !fq->curr)
        check_enqueue_throttle(fq);
}

void enqueue_entity(fair_queue* fq, fair_entity* se, int flags) { enqueue_entity_steps(fq, se, flags); }

// The current entity goes to sleep: its last run is charged and the minimum set once, to what
// update_curr's move followed by update_min_vruntime without it would give. With an entity
// queued, the minimum of the two is at most the leftmost's, so the leftmost's alone decides;
// with none, a charged run moved the minimum to the entity's time, an uncharged one left it.
// Nothing between the charge and the update reads the minimum or changes the timeline.
// `CommonFirst`: the root-level sleep's, by charge_curr_plain first.
template <bool CommonFirst>
__always_inline void dequeue_sleeping_curr(fair_queue* fq, fair_entity* se)
{
    int charged = update_curr_keep_min<CommonFirst>(fq);
    clear_buddies(fq, se);
    se->on_rq = 0;
    account_entity_dequeue(fq, se);
    if (!fq->nr_running)
        return_fq_runtime(fq);
    update_group_shares(se);
    fair_entity* left = leftmost_entity(fq);
    u64 v = fq->min_vruntime;
    if (left)
        v = left->vruntime;
    else if (charged)
        v = se->vruntime;
    advance_min_vruntime(fq, v);
}

void dequeue_entity(fair_queue* fq, fair_entity* se, int flags)
{
    if ((flags & (DEQUEUE_SLEEP | DEQUEUE_SAVE)) == DEQUEUE_SLEEP && se == fq->curr) {
        dequeue_sleeping_curr<false>(fq, se);
        return;
    }
    update_curr(fq);
    clear_buddies(fq, se);
    if (se != fq->curr)
        dequeue_timeline(fq, se);
    se->on_rq = 0;
    account_entity_dequeue(fq, se);
    if (!(flags & DEQUEUE_SLEEP))
        se->vruntime -= fq->min_vruntime;
    if (!fq->nr_running)
        return_fq_runtime(fq);
    update_group_shares(se);
    // A save without a move comes straight back to the same place: the minimum stays.
    if ((flags & (DEQUEUE_SAVE | DEQUEUE_MOVE)) != DEQUEUE_SAVE)
        update_min_vruntime(fq);
}

// ---- picking ----

// Returns -1 when `a` is not ahead of `b`, 1 when it is ahead by more than the wake-up
// granularity (scaled by b's weight), 0 in between.
int wakeup_preempt(fair_entity* a, fair_entity* b)
{
    s64 vdiff = static_cast<s64>(a->vruntime - b->vruntime);
    if (vdiff <= 0)
        return -1;
    s64 gran = static_cast<s64>(delta_fair(sched_wakeup_granularity, b));
    if (vdiff > gran)
        return 1;
    return 0;
}

// The pick among the hints: `left` is the best by vruntime (curr included).
__noinline fair_entity* pick_hinted_entity(fair_queue* fq, fair_entity* curr, fair_entity* left)
{
    fair_entity* se = left;

    // The yielding entity runs again only if the second best would be unfair.
    if (fq->skip && fq->skip == se) {
        fair_entity* second;
        if (se == curr) {
            second = leftmost_entity(fq);
        } else {
            second = next_in_timeline(se);
            if (!second || (curr && vruntime_before(curr->vruntime, second->vruntime)))
                second = curr;
        }
        if (second && wakeup_preempt(second, left) < 1)
            se = second;
    }
    if (fq->last && wakeup_preempt(fq->last, left) < 1)
        se = fq->last;
    // The next hint wins over the last one.
    if (fq->next && wakeup_preempt(fq->next, left) < 1)
        se = fq->next;
    clear_buddies(fq, se);
    return se;
}

// In line in the picks: the common answers, without hints or with only a next hint on the
// entity that wins anyway (a wake-up preemption's), need no frame.
inline fair_entity* pick_next_entity(fair_queue* fq, fair_entity* curr)
{
    fair_entity* left = leftmost_entity(fq);
    if (!left || (curr && vruntime_before(curr->vruntime, left->vruntime)))
        left = curr;
    // The comparisons of the hinted pick would give `left`; only its next hint goes.
    if (likely(!fq->skip && !fq->last && (!fq->next || fq->next == left))) {
        if (fq->next)
            clear_hint<&fair_queue::next>(left);
        return left;
    }
    return pick_hinted_entity(fq, curr, left);
}

// In line in set_next_entity and in the root-level pick after a sleep.
__always_inline void set_next_entity_steps(fair_queue* fq, fair_entity* se)
{
    if (se->on_rq)
        dequeue_timeline(fq, se);
    se->exec_start = rq_of(fq)->clock_task;
    fq->curr = se;
    se->prev_sum_exec_runtime = se->sum_exec_runtime;
}

void set_next_entity(fair_queue* fq, fair_entity* se) { set_next_entity_steps(fq, se); }

void put_prev_entity(fair_queue* fq, fair_entity* prev)
{
    if (prev->on_rq)
        update_curr(fq);
    check_fq_runtime(fq);
    if (prev->on_rq)
        enqueue_timeline(fq, prev);
    fq->curr = nullptr;
}

// put_prev_entity(fq, prev) then set_next_entity(fq, next) for a preempted `prev` that stays
// queued, where `next` is the leftmost and `prev` sorts before next's successor: prev takes
// next's node in the tree, which leaves the same order as next's erase and prev's insert
// (prev becomes the leftmost, equal keys would have gone right of it), without either.
// prev's run is charged already: the pick's update_curr on this queue came with the same
// clock. False, with nothing done, when the shortcut does not apply.
bool hand_over_timeline_place(fair_queue* fq, fair_entity* prev, fair_entity* next)
{
    rb_node* n = &next->run_node;
    if (!prev->on_rq || !next->on_rq || fq->rb_leftmost != n || fq->runtime_enabled)
        return false;
    // The leftmost node's successor: its right child (a red leaf), else its parent.
    rb_node* succ = n->rb_right ? n->rb_right : rb_parent(n);
    if (succ && !vruntime_before(prev->vruntime, entity_of(succ)->vruntime))
        return false;
    rb_replace_node(n, &prev->run_node, &fq->tasks_timeline);
    fq->rb_leftmost = &prev->run_node;
    rb_clear_node(n);
    next->exec_start = rq_of(fq)->clock_task;
    fq->curr = next;
    next->prev_sum_exec_runtime = next->sum_exec_runtime;
    return true;
}

// The queue both entities are on once the deeper one has climbed to the other's depth and
// then both have climbed together; the entities are moved to that level.
fair_queue* find_matching_se(fair_entity** se, fair_entity** pse)
{
    int se_depth = (*se)->depth;
    int pse_depth = (*pse)->depth;
    while (se_depth > pse_depth) {
        se_depth--;
        *se = (*se)->parent;
    }
    while (pse_depth > se_depth) {
        pse_depth--;
        *pse = (*pse)->parent;
    }
    while (fq_of(*se) != fq_of(*pse)) {
        *se = (*se)->parent;
        *pse = (*pse)->parent;
    }
    return fq_of(*se);
}

// ---- tick ----

void check_preempt_tick(fair_queue* fq, fair_entity* curr)
{
    u32 ideal = static_cast<u32>(sched_slice(fq, curr));
    u32 ran = static_cast<u32>(curr->sum_exec_runtime - curr->prev_sum_exec_runtime);
    if (ran > ideal) {
        resched_curr(rq_of(fq));
        clear_buddies(fq, curr);
        return;
    }
    // Too short a run: let it build some lead before vruntime is compared.
    if (ran < sched_min_granularity)
        return;
    fair_entity* left = leftmost_entity(fq);
    if (!left)
        return;
    s64 delta = static_cast<s64>(curr->vruntime - left->vruntime);
    if (delta < 0)
        return;
    if (delta > static_cast<s64>(ideal))
        resched_curr(rq_of(fq));
}

void entity_tick(fair_queue* fq, fair_entity* curr, int queued)
{
    update_curr(fq);
    update_group_shares(curr);
    if (queued) {
        resched_curr(rq_of(fq));
        return;
    }
    if (fq->nr_running > 1)
        check_preempt_tick(fq, curr);
}

// ---- the class operations ----

void fair_enqueue(run_queue* rq, task_struct* p, int flags)
{
    fair_entity* se = &p->se;
    bool idle = task_has_idle_policy(p);
    for (; se; se = se->parent) {
        if (se->on_rq)
            break;
        fair_queue* fq = fq_of(se);
        enqueue_entity(fq, se, flags);
        fq->hier_nr_running++;
        fq->idle_hier_nr_running += idle;
        if (fq_throttled(fq))
            return;
        flags = ENQUEUE_WAKEUP;
    }
    for (; se; se = se->parent) {
        fair_queue* fq = fq_of(se);
        update_group_shares(se);
        fq->hier_nr_running++;
        fq->idle_hier_nr_running += idle;
        if (fq_throttled(fq))
            return;
    }
    rq->nr_running++;
}

void fair_dequeue(run_queue* rq, task_struct* p, int flags)
{
    fair_entity* se = &p->se;
    bool sleep = flags & DEQUEUE_SLEEP;
    bool idle = task_has_idle_policy(p);
    for (; se; se = se->parent) {
        fair_queue* fq = fq_of(se);
        dequeue_entity(fq, se, flags);
        fq->hier_nr_running--;
        fq->idle_hier_nr_running -= idle;
        if (fq_throttled(fq))
            return;
        if (fq->load.weight) {
            // The group still has work: its entity stays queued above, and after a sleep
            // the scheduler prefers to stay inside it.
            se = se->parent;
            if (sleep && se && !throttled_hierarchy(fq))
                set_next_buddy(se);
            break;
        }
        flags |= DEQUEUE_SLEEP;
    }
    for (; se; se = se->parent) {
        fair_queue* fq = fq_of(se);
        fq->hier_nr_running--;
        fq->idle_hier_nr_running -= idle;
        if (fq_throttled(fq))
            return;
        update_group_shares(se);
    }
    rq->nr_running--;
}

void fair_yield(run_queue* rq)
{
    task_struct* curr = rq->curr;
    fair_entity* se = &curr->se;
    fair_queue* fq = fq_of(se);
    if (rq->nr_running == 1)
        return;
    clear_buddies(fq, se);
    if (curr->policy != SCHED_BATCH) {
        update_rq_clock(rq);  // a skip-active clock stays as it is
        update_curr(fq);
        // The clock was just read: the schedule that follows need not read it again.
        rq->clock_update_flags |= RQCF_REQ_SKIP;
    }
    set_skip_buddy(se);
}

bool fair_yield_to(run_queue* rq, task_struct* p, bool preempt)
{
    fair_entity* se = &p->se;
    if (!se->on_rq || throttled_hierarchy(fq_of(se)))
        return false;
    set_next_buddy(se);
    fair_yield(rq);
    return true;
}

void check_preempt_wakeup(run_queue* rq, task_struct* p, int wake_flags)
{
    task_struct* curr = rq->curr;
    fair_entity* se = &curr->se;
    fair_entity* pse = &p->se;
    if (se == pse)
        return;
    if (throttled_hierarchy(fq_of(pse)))
        return;
    if (test_tsk_need_resched(curr))
        return;
    if (task_has_idle_policy(curr) && !task_has_idle_policy(p))
        goto preempt;
    // Batch and idle-policy tasks never preempt on wake-up.
    if (p->policy != SCHED_NORMAL)
        return;
    find_matching_se(&se, &pse);
    update_curr(fq_of(se));
    if (wakeup_preempt(se, pse) == 1) {
        set_next_buddy(pse);
        goto preempt;
    }
    return;

preempt:
    resched_curr(rq);
    // With many entities queued, prefer to come back to the preempted one soon after the
    // woken one has run: it was likely to be cache-hot.
    if (!se->on_rq || curr == rq->idle)
        return;
    if (fq_of(se)->nr_running >= sched_nr_latency && entity_is_task(se) && !entity_is_idle_task(se))
        set_last_buddy(se);
}

void fair_put_prev(run_queue* rq, task_struct* prev)
{
    for (fair_entity* se = &prev->se; se; se = se->parent)
        put_prev_entity(fq_of(se), se);
}

void fair_set_next(run_queue* rq, task_struct* p)
{
    for (fair_entity* se = &p->se; se; se = se->parent) {
        fair_queue* fq = fq_of(se);
        set_next_entity(fq, se);
        account_fq_runtime(fq, 0);
    }
}

// The levels of a pick without a previous fair task from queue `fq` down: every level's pick
// becomes its queue's current entity.
__noinline task_struct* pick_next_task_below(fair_queue* fq)
{
    fair_entity* se;
    do {
        se = pick_next_entity(fq, nullptr);
        set_next_entity(fq, se);
        fq = se->own_queue;
    } while (fq);
    return task_of(se);
}

// The pick without a previous fair task to hand over from: prev (if any) is put back first.
__noinline task_struct* pick_next_task_simple(run_queue* rq, task_struct* prev)
{
    fair_queue* fq = &rq->cfs;
    if (!fq->nr_running)
        return nullptr;
    if (prev)
        prev->sched_class->put_prev(rq, prev);
    return pick_next_task_below(fq);
}

// One level's pick where prev's entity is still the queue's current one: the current entity
// charged while it is queued (a sleeper's is forgotten), then the next entity. Null when the
// queue's run-time check throttled something, so that the pick must start again.
__always_inline fair_entity* pick_level_entity(fair_queue* fq)
{
    fair_entity* curr = fq->curr;
    if (curr) {
        if (curr->on_rq)
            update_curr(fq);
        else
            curr = nullptr;
        if (unlikely(check_fq_runtime(fq)))
            return nullptr;
    }
    return pick_next_entity(fq, curr);
}

// The pick from queue `fq` down, where the fair task prev ran and the levels above `fq` (if
// any) have picked already; prev's entities are still current at every level: only the
// levels where the pick differs change hands.
__noinline task_struct* pick_next_task_levels(run_queue* rq, task_struct* prev, fair_queue* fq)
{
    fair_entity* se;
    do {
        se = pick_level_entity(fq);
        if (unlikely(!se))
            return pick_next_task_simple(rq, prev);
        fq = se->own_queue;
    } while (fq);

    task_struct* p = task_of(se);
    if (prev != p) {
        fair_entity* pse = &prev->se;
        while (!(fq_of(se) == fq_of(pse))) {
            int se_depth = se->depth;
            int pse_depth = pse->depth;
            if (se_depth <= pse_depth) {
                put_prev_entity(fq_of(pse), pse);
                pse = pse->parent;
            }
            if (se_depth >= pse_depth) {
                set_next_entity(fq_of(se), se);
                se = se->parent;
            }
        }
        fq = fq_of(se);
        if (!hand_over_timeline_place(fq, pse, se)) {
            put_prev_entity(fq, pse);
            set_next_entity(fq, se);
        }
    }
    return p;
}

task_struct* fair_pick_next(run_queue* rq, task_struct* prev, rq_pin* pin)
{
    fair_queue* fq = &rq->cfs;
    if (!fq->nr_running)
        return nullptr;
    if (!prev || prev->sched_class != &fair_sched_class) {
        // pick_next_task_simple's root level in line: after the idle task, say.
        if (prev)
            prev->sched_class->put_prev(rq, prev);
        fair_entity* se = pick_next_entity(fq, nullptr);
        set_next_entity(fq, se);
        if (unlikely(se->own_queue))
            return pick_next_task_below(se->own_queue);
        return task_of(se);
    }
    if (prev->se.parent)
        return pick_next_task_levels(rq, prev, fq);

    // prev ran at the root level: the first level of pick_next_task_levels, and when the pick
    // is a task, its hand-over on the root queue, which both entities are on; with the calls
    // of the other cases out of line, none of the group walks' registers are kept.
    fair_entity* se = pick_level_entity(fq);
    if (unlikely(!se))
        return pick_next_task_simple(rq, prev);
    if (unlikely(se->own_queue))
        return pick_next_task_levels(rq, prev, se->own_queue);
    task_struct* p = task_of(se);
    if (prev != p) {
        fair_entity* pse = &prev->se;
        if (!pse->on_rq) {
            // put_prev_entity of an entity that has left the queue (a sleeper's): nothing to
            // charge or to put back in the tree; the queue's current entity is the next one's.
            check_fq_runtime(fq);
            set_next_entity_steps(fq, se);
        } else if (!hand_over_timeline_place(fq, pse, se)) {
            put_prev_entity(fq, pse);
            set_next_entity(fq, se);
        }
    }
    return p;
}

void fair_tick(run_queue* rq, task_struct* curr, int queued)
{
    for (fair_entity* se = &curr->se; se; se = se->parent)
        entity_tick(fq_of(se), se, queued);
}

void fair_fork(task_struct* p)
{
    run_queue* rq = this_rq();
    fair_entity* se = &p->se;
    update_rq_clock(rq);  // a skip-active clock stays as it is
    fair_queue* fq = fq_of(&current->se);
    fair_entity* curr = fq->curr;
    if (curr) {
        update_curr(fq);
        se->vruntime = curr->vruntime;
    }
    place_entity(fq, se, true);
    if (sched_child_runs_first && curr && vruntime_before(curr->vruntime, se->vruntime)) {
        u64 v = curr->vruntime;
        curr->vruntime = se->vruntime;
        se->vruntime = v;
        resched_curr(rq);
    }
    // Relative until the first enqueue, which may be on another queue's minimum.
    se->vruntime -= fq->min_vruntime;
}

// Whether the task's vruntime is already relative: queued tasks were dequeued without a
// sleep, and a task that never ran still holds the relative value of its fork.
bool vruntime_normalized(task_struct* p)
{
    return p->on_rq || !p->se.sum_exec_runtime;
}

void refresh_hierarchy(fair_entity* se)
{
    for (se = se->parent; se; se = se->parent)
        update_group_shares(se);
}

void fair_detach(task_struct* p)
{
    fair_entity* se = &p->se;
    fair_queue* fq = fq_of(se);
    if (!vruntime_normalized(p)) {
        place_entity(fq, se, false);
        se->vruntime -= fq->min_vruntime;
    }
    refresh_hierarchy(se);
}

void fair_attach(task_struct* p)
{
    fair_entity* se = &p->se;
    fair_queue* fq = fq_of(se);
    se->depth = se->parent ? se->parent->depth + 1 : 0;
    refresh_hierarchy(se);
    if (!vruntime_normalized(p))
        se->vruntime += fq->min_vruntime;
}

void fair_switched_from(run_queue* rq, task_struct* p) { fair_detach(p); }

void fair_switched_to(run_queue* rq, task_struct* p)
{
    fair_attach(p);
    if (p->on_rq) {
        if (rq->curr == p)
            resched_curr(rq);
        else
            check_preempt_curr(rq, p, 0);
    }
}

void fair_prio_changed(run_queue* rq, task_struct* p, int oldprio)
{
    if (!p->on_rq)
        return;
    if (rq->curr == p) {
        // Less important now: give the others a chance.
        if (p->prio > oldprio)
            resched_curr(rq);
    } else {
        check_preempt_curr(rq, p, 0);
    }
}

unsigned fair_rr_interval(run_queue* rq, task_struct* p)
{
    if (!rq->cfs.load.weight)
        return 0;
    fair_entity* se = &p->se;
    return static_cast<unsigned>(div_u64(sched_slice(fq_of(se), se), NSEC_PER_SEC / HZ));
}

void fair_update_curr(run_queue* rq) { update_curr(fq_of(&rq->curr->se)); }

void bind_task_group(task_struct* p)
{
    set_task_rq(p);
    fair_entity* se = &p->se;
    se->depth = se->parent ? se->parent->depth + 1 : 0;
}

void fair_change_group(task_struct* p, int kind)
{
    if (kind == TASK_SET_GROUP) {
        bind_task_group(p);
        return;
    }
    fair_detach(p);
    bind_task_group(p);
    fair_attach(p);
}

}  // namespace

// fair_enqueue(rq, p, ENQUEUE_WAKEUP) and then check_preempt_wakeup(rq, p, wake_flags)
// where fair_wakeup_at_root holds: p's entity has no parent, so the enqueue is one
// enqueue_entity on the queue the running task's entity is on, and the preemption check needs
// no climb to a common level. Its charge of the running entity would find the run just charged
// by the enqueue with the same clock (a delta of 0), so it is left out.
void fair_wake_up_root(run_queue* rq, task_struct* p, int wake_flags)
{
    fair_entity* pse = &p->se;
    fair_queue* fq = fq_of(pse);
    enqueue_entity_steps<true>(fq, pse, ENQUEUE_WAKEUP);
    fq->hier_nr_running++;
    fq->idle_hier_nr_running += task_has_idle_policy(p);
    // A throttled queue keeps the task off the run queue's count, and the check goes on.
    if (!fq_throttled(fq))
        rq->nr_running++;

    task_struct* curr = rq->curr;
    fair_entity* se = &curr->se;
    if (throttled_hierarchy(fq) || test_tsk_need_resched(curr))
        return;
    if (!(task_has_idle_policy(curr) && !task_has_idle_policy(p))) {
        if (p->policy != SCHED_NORMAL || wakeup_preempt(se, pse) != 1)
            return;
        set_next_buddy(pse);
    }
    // resched_curr's work, whose test of the flag was made above.
    set_tsk_need_resched(curr);
    if (!se->on_rq || curr == rq->idle)
        return;
    if (fq->nr_running >= sched_nr_latency && !entity_is_idle_task(se))
        set_last_buddy(se);
}

// fair_dequeue(rq, p, DEQUEUE_SLEEP) where fair_sleep_at_root holds: one entity, the
// queue's current one, leaves its queue, and no level above has counts to change.
void fair_dequeue_sleeper_root(run_queue* rq, task_struct* p)
{
    fair_entity* se = &p->se;
    fair_queue* fq = fq_of(se);
    dequeue_sleeping_curr<true>(fq, se);
    fq->hier_nr_running--;
    fq->idle_hier_nr_running -= task_has_idle_policy(p);
    if (!fq_throttled(fq))
        rq->nr_running--;
}

void fair_enqueue_entity(fair_queue* fq, fair_entity* se, int flags) { enqueue_entity(fq, se, flags); }
void fair_dequeue_entity(fair_queue* fq, fair_entity* se, int flags) { dequeue_entity(fq, se, flags); }
void fair_list_add_leaf(fair_queue* fq) { list_add_leaf_fq(fq); }

void fair_list_del_leaf(fair_queue* fq)
{
    if (!fq->on_list)
        return;
    run_queue* rq = rq_of(fq);
    // A branch under construction must not keep its cursor on a queue that leaves.
    if (rq->tmp_alone_branch == &fq->leaf_list)
        rq->tmp_alone_branch = fq->leaf_list.prev;
    list_unlink_init(&fq->leaf_list);
    fq->on_list = 0;
}

void init_fair_queue(fair_queue* fq)
{
    fq->tasks_timeline = RB_ROOT;
    fq->rb_leftmost = nullptr;
    fq->min_vruntime = FAIR_MIN_VRUNTIME_START;
    fq->min_vruntime_copy = fq->min_vruntime;
    list_init(&fq->leaf_list);
    list_init(&fq->throttled_list);
}

const sched_class fair_sched_class = {
    .next = &idle_sched_class,
    .enqueue = fair_enqueue,
    .dequeue = fair_dequeue,
    .yield_turn = fair_yield,
    .yield_turn_to = fair_yield_to,
    .check_preempt = check_preempt_wakeup,
    .pick_next = fair_pick_next,
    .put_prev = fair_put_prev,
    .set_next = fair_set_next,
    .tick = fair_tick,
    .forked = fair_fork,
    .dead = nullptr,
    .switched_from = fair_switched_from,
    .switched_to = fair_switched_to,
    .prio_changed = fair_prio_changed,
    .rr_interval = fair_rr_interval,
    .update_curr = fair_update_curr,
    .change_group = fair_change_group,
};

}  // namespace varnu
