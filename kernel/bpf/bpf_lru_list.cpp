// The LRU lists of the LRU hash maps (see bpf_lru_list.h).
//
// Within a list the head side is the newest end: nodes are added at the head, and rotation
// and shrinking work from the tail, where the oldest nodes are.
#include "bpf_lru_list.h"

#include <varnu/bug.h>
#include <varnu/cpumask.h>
#include <varnu/errno.h>
#include <varnu/percpu.h>
#include <varnu/smp.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr u32 LOCAL_FREE_TARGET = 128;
constexpr u32 PERCPU_FREE_TARGET = 4;
constexpr u32 COMMON_NR_SCANS = 128;
constexpr u32 PERCPU_NR_SCANS = 4;

bool is_local_type(u8 type)
{
    return type == BPF_LRU_LOCAL_LIST_T_FREE || type == BPF_LRU_LOCAL_LIST_T_PENDING;
}

bpf_lru_node* node_of(list_head* link)
{
    return list_entry(link, &bpf_lru_node::list);
}

list_head* local_free_list(bpf_lru_locallist* loc_l)
{
    return &loc_l->lists[BPF_LRU_LOCAL_LIST_T_FREE - BPF_LRU_LOCAL_LIST_T_FREE];
}

list_head* local_pending_list(bpf_lru_locallist* loc_l)
{
    return &loc_l->lists[BPF_LRU_LOCAL_LIST_T_PENDING - BPF_LRU_LOCAL_LIST_T_FREE];
}

void count_inc(bpf_lru_list* l, u8 type)
{
    if (type < NR_BPF_LRU_LIST_COUNT)
        l->counts[type]++;
}

void count_dec(bpf_lru_list* l, u8 type)
{
    if (type < NR_BPF_LRU_LIST_COUNT)
        l->counts[type]--;
}

// The rotation cursor never rests on a node that leaves the inactive list.
void step_cursor_off(bpf_lru_list* l, bpf_lru_node* node)
{
    if (&node->list == l->next_inactive_rotation)
        l->next_inactive_rotation = node->list.prev;
}

void store_hash(const bpf_lru* lru, bpf_lru_node* node, u32 hash)
{
    memcpy(reinterpret_cast<u8*>(node) + lru->hash_offset, &hash, sizeof(hash));
}

// Within the LRU list, to type `tgt` (active, inactive or free).
void node_move(bpf_lru_list* l, bpf_lru_node* node, u8 tgt)
{
    if (WARN_ON_ONCE(is_local_type(node->type) || is_local_type(tgt)))
        return;
    if (node->type != tgt) {
        count_dec(l, node->type);
        count_inc(l, tgt);
        node->type = tgt;
    }
    node->ref = 0;
    step_cursor_off(l, node);
    list_move_front(&node->list, &l->lists[tgt]);
}

// Out of the LRU list onto a free list (the LRU's own or a local one); the reference flag
// is kept.
void node_move_to_free(bpf_lru_list* l, bpf_lru_node* node, list_head* free_list, u8 tgt_free_type)
{
    if (WARN_ON_ONCE(is_local_type(node->type)))
        return;
    step_cursor_off(l, node);
    count_dec(l, node->type);
    node->type = tgt_free_type;
    list_move_front(&node->list, free_list);
}

// From a local list into the LRU list's active or inactive list.
void node_move_in(bpf_lru_list* l, bpf_lru_node* node, u8 tgt)
{
    if (WARN_ON_ONCE(!is_local_type(node->type) || is_local_type(tgt)))
        return;
    count_inc(l, tgt);
    node->type = tgt;
    node->ref = 0;
    list_move_front(&node->list, &l->lists[tgt]);
}

// From the tail, at most nr_scans nodes and no further than the node that was first when
// the pass began: referenced nodes stay active (at the head), the others become inactive.
void rotate_active(const bpf_lru* lru, bpf_lru_list* l)
{
    list_head* active = &l->lists[BPF_LRU_LIST_T_ACTIVE];
    if (list_empty(active))
        return;
    list_head* first = active->next;
    u32 i = 0;
    for (list_head *cur = active->prev, *prev; cur != active; cur = prev) {
        prev = cur->prev;
        bpf_lru_node* node = node_of(cur);
        node_move(l, node, node->ref ? BPF_LRU_LIST_T_ACTIVE : BPF_LRU_LIST_T_INACTIVE);
        if (++i == lru->nr_scans || cur == first)
            break;
    }
}

// From the cursor toward newer nodes, around past the head to the oldest again: referenced
// nodes become active. The pass ends after nr_scans nodes or one full circle, and the next
// one continues where it stopped.
void rotate_inactive(const bpf_lru* lru, bpf_lru_list* l)
{
    list_head* inactive = &l->lists[BPF_LRU_LIST_T_INACTIVE];
    if (list_empty(inactive))
        return;
    list_head* last = l->next_inactive_rotation->next;
    list_head* cur = l->next_inactive_rotation;
    list_head* next = cur;
    u32 i = 0;
    while (i < lru->nr_scans) {
        if (cur == inactive) {
            if (cur == last)  // the circle is closed at the head
                break;
            cur = cur->prev;
            continue;
        }
        next = cur->prev;
        bpf_lru_node* node = node_of(cur);
        if (node->ref)
            node_move(l, node, BPF_LRU_LIST_T_ACTIVE);
        if (cur == last)
            break;
        cur = next;
        i++;
    }
    l->next_inactive_rotation = next;
}

void rotate(const bpf_lru* lru, bpf_lru_list* l)
{
    if (l->counts[BPF_LRU_LIST_T_INACTIVE] < l->counts[BPF_LRU_LIST_T_ACTIVE])
        rotate_active(lru, l);
    rotate_inactive(lru, l);
}

u32 shrink_inactive(const bpf_lru* lru, bpf_lru_list* l, u32 tgt_nshrink, list_head* free_list, u8 tgt_free_type)
{
    list_head* inactive = &l->lists[BPF_LRU_LIST_T_INACTIVE];
    u32 i = 0, nshrinked = 0;
    for (list_head *cur = inactive->prev, *prev; cur != inactive; cur = prev) {
        prev = cur->prev;
        bpf_lru_node* node = node_of(cur);
        if (node->ref) {
            node_move(l, node, BPF_LRU_LIST_T_ACTIVE);
        } else if (lru->del_from_htab(lru->del_arg, node)) {
            node_move_to_free(l, node, free_list, tgt_free_type);
            if (++nshrinked == tgt_nshrink)
                break;
        }
        if (++i == lru->nr_scans)
            break;
    }
    return nshrinked;
}

// Frees up to tgt_nshrink unreferenced inactive nodes; when none is, one node of the
// inactive list (or, if that is empty, the active list) whatever its reference flag.
u32 shrink(const bpf_lru* lru, bpf_lru_list* l, u32 tgt_nshrink, list_head* free_list, u8 tgt_free_type)
{
    u32 nshrinked = shrink_inactive(lru, l, tgt_nshrink, free_list, tgt_free_type);
    if (nshrinked)
        return nshrinked;
    list_head* force = !list_empty(&l->lists[BPF_LRU_LIST_T_INACTIVE]) ? &l->lists[BPF_LRU_LIST_T_INACTIVE]
                                                                       : &l->lists[BPF_LRU_LIST_T_ACTIVE];
    for (list_head *cur = force->prev, *prev; cur != force; cur = prev) {
        prev = cur->prev;
        bpf_lru_node* node = node_of(cur);
        if (lru->del_from_htab(lru->del_arg, node)) {
            node_move_to_free(l, node, free_list, tgt_free_type);
            return 1;
        }
    }
    return 0;
}

void list_init_lru(bpf_lru_list* l)
{
    for (auto& list : l->lists)
        list_init(&list);
    for (auto& count : l->counts)
        count = 0;
    l->next_inactive_rotation = &l->lists[BPF_LRU_LIST_T_INACTIVE];
    spin_lock_init(&l->lock);
}

void locallist_init(bpf_lru_locallist* loc_l, unsigned cpu)
{
    for (auto& list : loc_l->lists)
        list_init(&list);
    loc_l->next_steal = u16(cpu);
    spin_lock_init(&loc_l->lock);
}

// ---- per-CPU form ----

bpf_lru_node* percpu_lru_pop_free(bpf_lru* lru, u32 hash)
{
    bpf_lru_list* l = this_cpu_ptr(lru->percpu_lru);
    spin_lock_irqsave_guard g(&l->lock);
    rotate(lru, l);
    list_head* free_list = &l->lists[BPF_LRU_LIST_T_FREE];
    if (list_empty(free_list))
        shrink(lru, l, PERCPU_FREE_TARGET, free_list, BPF_LRU_LIST_T_FREE);
    if (list_empty(free_list))
        return nullptr;
    bpf_lru_node* node = node_of(free_list->next);
    store_hash(lru, node, hash);
    node->ref = 0;
    node_move(l, node, BPF_LRU_LIST_T_INACTIVE);
    return node;
}

void percpu_lru_push_free(bpf_lru* lru, bpf_lru_node* node)
{
    bpf_lru_list* l = per_cpu_ptr(lru->percpu_lru, node->cpu);
    spin_lock_irqsave_guard g(&l->lock);
    node_move(l, node, BPF_LRU_LIST_T_FREE);
}

// ---- common form ----

bpf_lru_node* local_free_pop(bpf_lru_locallist* loc_l)
{
    list_head* free_list = local_free_list(loc_l);
    if (list_empty(free_list))
        return nullptr;
    bpf_lru_node* node = node_of(free_list->next);
    list_unlink(&node->list);
    return node;
}

// A pending node whose element the table gives up, oldest first: unreferenced ones first,
// then any.
bpf_lru_node* local_pending_pop(const bpf_lru* lru, bpf_lru_locallist* loc_l)
{
    list_head* pending = local_pending_list(loc_l);
    for (int pass = 0; pass < 2; pass++) {
        const bool force = pass == 1;
        for (list_head* cur = pending->prev; cur != pending; cur = cur->prev) {
            bpf_lru_node* node = node_of(cur);
            if ((!node->ref || force) && lru->del_from_htab(lru->del_arg, node)) {
                list_unlink(&node->list);
                return node;
            }
        }
    }
    return nullptr;
}

void local_list_add_pending(const bpf_lru* lru, bpf_lru_locallist* loc_l, unsigned cpu, bpf_lru_node* node,
                            u32 hash)
{
    store_hash(lru, node, hash);
    node->cpu = u16(cpu);
    node->type = BPF_LRU_LOCAL_LIST_T_PENDING;
    node->ref = 0;
    list_push_front(&node->list, local_pending_list(loc_l));
}

// The nodes handed out since the last refill join the common list, oldest first.
void local_list_flush(bpf_lru_list* l, bpf_lru_locallist* loc_l)
{
    list_head* pending = local_pending_list(loc_l);
    for (list_head *cur = pending->prev, *prev; cur != pending; cur = prev) {
        prev = cur->prev;
        bpf_lru_node* node = node_of(cur);
        node_move_in(l, node, node->ref ? BPF_LRU_LIST_T_ACTIVE : BPF_LRU_LIST_T_INACTIVE);
    }
}

// With the local list's lock held: up to LOCAL_FREE_TARGET free nodes from the common list,
// evicting for the rest.
void local_list_refill(bpf_lru* lru, bpf_lru_locallist* loc_l)
{
    bpf_lru_list* l = &lru->common_lru.lru_list;
    spin_lock_guard g(&l->lock);
    local_list_flush(l, loc_l);
    rotate(lru, l);
    list_head* free_list = &l->lists[BPF_LRU_LIST_T_FREE];
    u32 nfree = 0;
    for (list_head *cur = free_list->next, *next; cur != free_list && nfree < LOCAL_FREE_TARGET; cur = next) {
        next = cur->next;
        node_move_to_free(l, node_of(cur), local_free_list(loc_l), BPF_LRU_LOCAL_LIST_T_FREE);
        nfree++;
    }
    if (nfree < LOCAL_FREE_TARGET)
        shrink(lru, l, LOCAL_FREE_TARGET - nfree, local_free_list(loc_l), BPF_LRU_LOCAL_LIST_T_FREE);
}

bpf_lru_node* common_lru_pop_free(bpf_lru* lru, u32 hash)
{
    bpf_common_lru* clru = &lru->common_lru;
    const unsigned cpu = unsigned(raw_smp_processor_id());
    bpf_lru_locallist* loc_l = per_cpu_ptr(clru->local_list, cpu);
    {
        spin_lock_irqsave_guard g(&loc_l->lock);
        bpf_lru_node* node = local_free_pop(loc_l);
        if (!node) {
            local_list_refill(lru, loc_l);
            node = local_free_pop(loc_l);
        }
        if (node) {
            local_list_add_pending(lru, loc_l, cpu, node, hash);
            return node;
        }
    }

    // Nothing free and nothing to evict from the common list: take a node another CPU
    // holds free or handed out and has not flushed yet.
    const unsigned first_steal = loc_l->next_steal;
    unsigned steal = first_steal;
    bpf_lru_node* node = nullptr;
    do {
        bpf_lru_locallist* steal_loc_l = per_cpu_ptr(clru->local_list, steal);
        {
            spin_lock_irqsave_guard g(&steal_loc_l->lock);
            node = local_free_pop(steal_loc_l);
            if (!node)
                node = local_pending_pop(lru, steal_loc_l);
        }
        steal = (steal + 1) % nr_cpu_ids;
    } while (!node && steal != first_steal);
    loc_l->next_steal = u16(steal);
    if (node) {
        spin_lock_irqsave_guard g(&loc_l->lock);
        local_list_add_pending(lru, loc_l, cpu, node, hash);
    }
    return node;
}

void common_lru_push_free(bpf_lru* lru, bpf_lru_node* node)
{
    const u8 type = READ_ONCE(node->type);
    if (WARN_ON_ONCE(type == BPF_LRU_LIST_T_FREE || type == BPF_LRU_LOCAL_LIST_T_FREE))
        return;
    if (type == BPF_LRU_LOCAL_LIST_T_PENDING) {
        bpf_lru_locallist* loc_l = per_cpu_ptr(lru->common_lru.local_list, node->cpu);
        spin_lock_irqsave_guard g(&loc_l->lock);
        // A refill may have flushed it into the common list meanwhile.
        if (node->type == BPF_LRU_LOCAL_LIST_T_PENDING) {
            node->ref = 0;
            node->type = BPF_LRU_LOCAL_LIST_T_FREE;
            list_move_front(&node->list, local_free_list(loc_l));
            return;
        }
    }
    bpf_lru_list* l = &lru->common_lru.lru_list;
    spin_lock_irqsave_guard g(&l->lock);
    node_move(l, node, BPF_LRU_LIST_T_FREE);
}

}  // namespace

bpf_lru_node* bpf_lru_pop_free(bpf_lru* lru, u32 hash)
{
    return lru->percpu ? percpu_lru_pop_free(lru, hash) : common_lru_pop_free(lru, hash);
}

void bpf_lru_push_free(bpf_lru* lru, bpf_lru_node* node)
{
    if (lru->percpu)
        percpu_lru_push_free(lru, node);
    else
        common_lru_push_free(lru, node);
}

void bpf_lru_populate(bpf_lru* lru, void* area, u32 node_offset, u32 elem_size, u32 count)
{
    // One CPU: the per-CPU form gives every node to CPU 0's own list.
    bpf_lru_list* l = lru->percpu ? per_cpu_ptr(lru->percpu_lru, 0) : &lru->common_lru.lru_list;
    u8* elem = static_cast<u8*>(area);
    for (u32 i = 0; i < count; i++, elem += elem_size) {
        auto* node = reinterpret_cast<bpf_lru_node*>(elem + node_offset);
        node->type = BPF_LRU_LIST_T_FREE;
        node->ref = 0;
        node->cpu = 0;
        list_push_front(&node->list, &l->lists[BPF_LRU_LIST_T_FREE]);
    }
}

int bpf_lru_init(bpf_lru* lru, bool percpu, u32 hash_offset, del_from_htab_func del_from_htab, void* del_arg)
{
    if (percpu) {
        lru->percpu_lru = alloc_percpu<bpf_lru_list>();
        if (!lru->percpu_lru)
            return -ENOMEM;
        for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
            list_init_lru(per_cpu_ptr(lru->percpu_lru, cpu));
        lru->nr_scans = PERCPU_NR_SCANS;
    } else {
        bpf_common_lru* clru = &lru->common_lru;
        clru->local_list = alloc_percpu<bpf_lru_locallist>();
        if (!clru->local_list)
            return -ENOMEM;
        for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
            locallist_init(per_cpu_ptr(clru->local_list, cpu), cpu);
        list_init_lru(&clru->lru_list);
        lru->nr_scans = COMMON_NR_SCANS;
    }
    lru->percpu = percpu;
    lru->del_from_htab = del_from_htab;
    lru->del_arg = del_arg;
    lru->hash_offset = hash_offset;
    return 0;
}

void bpf_lru_destroy(bpf_lru* lru)
{
    if (lru->percpu)
        free_percpu(lru->percpu_lru);
    else
        free_percpu(lru->common_lru.local_list);
}

}  // namespace varnu
