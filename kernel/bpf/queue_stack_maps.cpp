// Queue (map type 22, first in first out) and stack (type 23, last in first out) maps: values
// without keys in a fixed ring of max_entries + 1 slots. One slot always stays empty, so that
// head == tail means empty and the slot after head being tail means full.
//
// Every push, pop and peek holds the map's lock with interrupts disabled: programs and the
// system call may use one map at once.

#include "map_types.h"
#include <uapi/varnu/capability.h>
#include <varnu/bpf.h>
#include <varnu/capability.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/rcupdate.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr u32 QUEUE_STACK_CREATE_FLAG_MASK =
    BPF_MAPF_NUMA_NODE | BPF_MAPF_RDONLY | BPF_MAPF_WRONLY | BPF_MAPF_RDONLY_PROG | BPF_MAPF_WRONLY_PROG;
constexpr u32 QUEUE_STACK_PROG_ACCESS_FLAGS = BPF_MAPF_RDONLY_PROG | BPF_MAPF_WRONLY_PROG;
constexpr u32 QUEUE_STACK_VALUE_SIZE_MAX = 4u << 20;

struct bpf_queue_stack {
    bpf_map map;
    spinlock lock;
    u32 head;  // the next slot to write; under lock
    u32 tail;  // the oldest element; under lock
    u32 size;  // max_entries + 1
    alignas(8) u8 elements[];
};

bpf_queue_stack* to_qs(bpf_map* map) { return container_of(map, &bpf_queue_stack::map); }

bool qs_is_empty(const bpf_queue_stack* qs) { return qs->head == qs->tail; }

u32 qs_next(const bpf_queue_stack* qs, u32 index) { return index + 1 >= qs->size ? 0 : index + 1; }

bool qs_is_full(const bpf_queue_stack* qs) { return qs_next(qs, qs->head) == qs->tail; }

u8* qs_slot(bpf_queue_stack* qs, u32 index) { return qs->elements + size_t(index) * qs->map.value_size; }

int queue_stack_map_alloc_check(const ::bpf_attr* attr)
{
    const auto& a = attr->map_create;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (a.max_entries == 0 || a.key_size != 0 || a.value_size == 0)
        return -EINVAL;
    if ((a.map_flags & ~QUEUE_STACK_CREATE_FLAG_MASK) ||
        (a.map_flags & QUEUE_STACK_PROG_ACCESS_FLAGS) == QUEUE_STACK_PROG_ACCESS_FLAGS)
        return -EINVAL;
    if (a.value_size > QUEUE_STACK_VALUE_SIZE_MAX)
        return -E2BIG;
    return 0;
}

bpf_map* queue_stack_map_alloc(const ::bpf_attr* attr)
{
    const auto& a = attr->map_create;
    int numa_node = (a.map_flags & BPF_MAPF_NUMA_NODE) ? int(a.numa_node) : -1;
    u64 size = u64(a.max_entries) + 1;
    u64 queue_size = sizeof(bpf_queue_stack) + size * a.value_size;

    bpf_map_charge mem{};
    int err = bpf_map_charge_memlock(&mem, queue_size);
    if (err)
        return ERR_PTR<bpf_map>(err);
    auto* qs = static_cast<bpf_queue_stack*>(bpf_map_mem_alloc(queue_size, numa_node));
    if (!qs) {
        bpf_map_uncharge_memlock(&mem);
        return ERR_PTR<bpf_map>(-ENOMEM);
    }
    bpf_map_fill_from_attr(&qs->map, attr);
    bpf_map_charge_move(&qs->map.memory, &mem);
    spin_lock_init(&qs->lock);
    qs->size = u32(size);
    return &qs->map;
}

void queue_stack_map_free(bpf_map* map)
{
    // Programs that may still use the map finish first.
    synchronize_rcu();
    bpf_map_mem_free(to_qs(map));
}

enum class ring_end : u8 { oldest, newest };

// Copies the oldest (queue) or newest (stack) element out; `remove` also takes it off.
// An empty ring zero-fills the output.
int queue_stack_take(bpf_map* map, void* value, ring_end end, bool remove)
{
    bpf_queue_stack* qs = to_qs(map);
    spin_lock_irqsave_guard guard(&qs->lock);
    if (qs_is_empty(qs)) {
        memset(value, 0, map->value_size);
        return -ENOENT;
    }
    u32 index = end == ring_end::oldest ? qs->tail : qs->head == 0 ? qs->size - 1 : qs->head - 1;
    memcpy(value, qs_slot(qs, index), map->value_size);
    if (remove && end == ring_end::oldest)
        qs->tail = qs_next(qs, index);
    else if (remove)
        qs->head = index;
    return 0;
}

int queue_map_pop_elem(bpf_map* map, void* value) { return queue_stack_take(map, value, ring_end::oldest, true); }
int queue_map_peek_elem(bpf_map* map, void* value) { return queue_stack_take(map, value, ring_end::oldest, false); }
int stack_map_pop_elem(bpf_map* map, void* value) { return queue_stack_take(map, value, ring_end::newest, true); }
int stack_map_peek_elem(bpf_map* map, void* value) { return queue_stack_take(map, value, ring_end::newest, false); }

// Flag 2 (exist) lets a push into a full ring drop the oldest element.
int queue_stack_map_push_elem(bpf_map* map, const void* value, u64 flags)
{
    if ((flags & BPF_ELEM_NOEXIST) || flags > BPF_ELEM_EXIST)
        return -EINVAL;
    bpf_queue_stack* qs = to_qs(map);
    spin_lock_irqsave_guard guard(&qs->lock);
    if (qs_is_full(qs)) {
        if (!(flags & BPF_ELEM_EXIST))
            return -E2BIG;
        qs->tail = qs_next(qs, qs->tail);
    }
    memcpy(qs_slot(qs, qs->head), value, map->value_size);
    qs->head = qs_next(qs, qs->head);
    return 0;
}

// The keyed operations have nothing to address.
void* queue_stack_map_lookup_elem(bpf_map*, const void*) { return nullptr; }
int queue_stack_map_update_elem(bpf_map*, const void*, const void*, u64) { return -EINVAL; }
int queue_stack_map_delete_elem(bpf_map*, const void*) { return -EINVAL; }
int queue_stack_map_get_next_key(bpf_map*, const void*, void*) { return -EINVAL; }

// The two types differ only in the end that pop and peek read.
constexpr bpf_map_ops queue_stack_map_ops(int (*pop)(bpf_map*, void*), int (*peek)(bpf_map*, void*))
{
    return {
        .alloc_check = queue_stack_map_alloc_check,
        .alloc = queue_stack_map_alloc,
        .free = queue_stack_map_free,
        .get_next_key = queue_stack_map_get_next_key,
        .lookup = queue_stack_map_lookup_elem,
        .update = queue_stack_map_update_elem,
        .delete_elem = queue_stack_map_delete_elem,
        .push = queue_stack_map_push_elem,
        .pop = pop,
        .peek = peek,
    };
}

}  // namespace

constinit const bpf_map_ops queue_map_ops = queue_stack_map_ops(queue_map_pop_elem, queue_map_peek_elem);
constinit const bpf_map_ops stack_map_ops = queue_stack_map_ops(stack_map_pop_elem, stack_map_peek_elem);

}  // namespace varnu
