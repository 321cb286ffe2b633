// Array map types: the value array, the per-CPU array, and the descriptor arrays that hold
// programs, event entries, cgroups or inner maps. Elements are addressed by a 32-bit index
// below max_entries and live in one flat area allocated at creation.
//
// Lookups take no lock: a bounds check, an AND with the index mask and a multiply or shift.
// An array created without CAP_SYS_ADMIN is sized to the next power of two, so that the mask
// keeps even a mispredicted index inside the area. Descriptor slots change only by atomic
// exchange and the displaced object goes through the type's put, so a reader that loaded the
// old pointer under RCU still holds a live object. Freeing waits for a grace period first.

#include "map_types.h"
#include <varnu/bpf.h>
#include <varnu/btf.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/cgroup.h>
#include <varnu/cpumask.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/gfp.h>
#include <varnu/kernel.h>
#include <varnu/percpu.h>
#include <varnu/preempt.h>
#include <varnu/rcupdate.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr u32 ARRAY_CREATE_FLAG_MASK =
    BPF_MAPF_NUMA_NODE | BPF_MAPF_RDONLY | BPF_MAPF_WRONLY | BPF_MAPF_RDONLY_PROG | BPF_MAPF_WRONLY_PROG;
constexpr u32 ARRAY_PROG_ACCESS_FLAGS = BPF_MAPF_RDONLY_PROG | BPF_MAPF_WRONLY_PROG;
constexpr u32 ARRAY_VALUE_SIZE_MAX = 4u << 20;

bpf_array* to_array(bpf_map* map)
{
    return container_of(map, &bpf_array::map);
}
const bpf_array* to_array(const bpf_map* map)
{
    return container_of(map, &bpf_array::map);
}

u32 key_index(const void* key)
{
    u32 index;
    memcpy(&index, key, sizeof(index));
    return index;
}

bool is_percpu(const bpf_map* map)
{
    return map->map_type == BPF_MAPTYPE_PERCPU_ARRAY;
}

bool value_has_spin_lock(const bpf_map* map)
{
    return map->spin_lock_off >= 0;
}

u8* array_elem(bpf_array* array, u32 index)
{
    return array->value + size_t(array->elem_size) * (index & array->index_mask);
}

void free_percpu_areas(bpf_array* array, u32 count)
{
    for (u32 i = 0; i < count; i++) {
        free_percpu(array->pptrs[i]);
        cond_resched();
    }
}

}  // namespace

int array_map_alloc_check(const ::bpf_attr* attr)
{
    const auto& a = attr->map_create;
    if (a.max_entries == 0 || a.key_size != 4 || a.value_size == 0)
        return -EINVAL;
    if ((a.map_flags & ~ARRAY_CREATE_FLAG_MASK) || (a.map_flags & ARRAY_PROG_ACCESS_FLAGS) == ARRAY_PROG_ACCESS_FLAGS)
        return -EINVAL;
    if (a.map_type == BPF_MAPTYPE_PERCPU_ARRAY && (a.map_flags & BPF_MAPF_NUMA_NODE) && s32(a.numa_node) != -1)
        return -EINVAL;
    if (a.value_size > ARRAY_VALUE_SIZE_MAX)
        return -E2BIG;
    return 0;
}

namespace {

bpf_map* array_map_alloc(const ::bpf_attr* attr)
{
    const auto& a = attr->map_create;
    bool percpu = a.map_type == BPF_MAPTYPE_PERCPU_ARRAY;
    int numa_node = (a.map_flags & BPF_MAPF_NUMA_NODE) ? int(a.numa_node) : -1;
    bool unpriv = !capable(CAP_SYS_ADMIN);
    u32 elem_size = bpf_round8(a.value_size);
    u32 max_entries = a.max_entries;

    u32 rounded = bpf_roundup_pow2(max_entries);
    u32 index_mask = rounded - 1;
    u32 count = max_entries;
    if (unpriv) {
        if (max_entries > rounded)  // the rounding overflowed
            return ERR_PTR<bpf_map>(-E2BIG);
        count = rounded;
    }

    u64 array_size = sizeof(bpf_array);
    array_size += percpu ? u64(count) * sizeof(void*) : u64(count) * elem_size;
    u64 cost = array_size;
    if (percpu)
        cost += u64(max_entries) * elem_size * nr_cpu_ids;

    bpf_map_charge mem{};
    int err = bpf_map_charge_memlock(&mem, cost);
    if (err)
        return ERR_PTR<bpf_map>(err);
    auto* array = static_cast<bpf_array*>(bpf_map_mem_alloc(array_size, numa_node));
    if (!array) {
        bpf_map_uncharge_memlock(&mem);
        return ERR_PTR<bpf_map>(-ENOMEM);
    }
    array->index_mask = index_mask;
    array->map.unpriv_array = unpriv;
    bpf_map_fill_from_attr(&array->map, attr);
    bpf_map_charge_move(&array->map.memory, &mem);
    array->elem_size = elem_size;

    if (percpu) {
        for (u32 i = 0; i < max_entries; i++) {
            void* area = __alloc_percpu_gfp(elem_size, 8, GFP_USER | __GFP_NOWARN);
            if (!area) {
                free_percpu_areas(array, i);
                bpf_map_uncharge_memlock(&array->map.memory);
                bpf_map_mem_free(array);
                return ERR_PTR<bpf_map>(-ENOMEM);
            }
            array->pptrs[i] = area;
            cond_resched();
        }
    }
    return &array->map;
}

void array_map_free(bpf_map* map)
{
    bpf_array* array = to_array(map);
    // Programs that may still run on this array finish before its memory goes.
    synchronize_rcu();
    if (is_percpu(map))
        free_percpu_areas(array, map->max_entries);
    bpf_map_mem_free(array);
}

}  // namespace

int array_map_get_next_key(bpf_map* map, const void* key, void* next_key)
{
    u32 index = key ? key_index(key) : ~0u;
    u32 next = 0;
    if (index < map->max_entries) {
        if (index == map->max_entries - 1)
            return -ENOENT;
        next = index + 1;
    }
    memcpy(next_key, &next, sizeof(next));
    return 0;
}

namespace {

void* array_map_lookup_elem(bpf_map* map, const void* key)
{
    u32 index = key_index(key);
    if (index >= map->max_entries) [[unlikely]]
        return nullptr;
    return array_elem(to_array(map), index);
}

void* percpu_array_map_lookup_elem(bpf_map* map, const void* key)
{
    u32 index = key_index(key);
    if (index >= map->max_entries) [[unlikely]]
        return nullptr;
    bpf_array* array = to_array(map);
    return this_cpu_ptr(array->pptrs[index & array->index_mask]);
}

int array_map_update_elem(bpf_map* map, const void* key, const void* value, u64 flags)
{
    bpf_array* array = to_array(map);
    u32 index = key_index(key);
    u64 mode = flags & ~u64(BPF_ELEM_LOCK);
    if (mode > BPF_ELEM_EXIST)  // also any bit of the high word
        return -EINVAL;
    if (index >= map->max_entries)
        return -E2BIG;
    if (mode == BPF_ELEM_NOEXIST)  // every element always exists
        return -EEXIST;
    bool locked = flags & BPF_ELEM_LOCK;
    if (locked && (!value_has_spin_lock(map) || is_percpu(map)))
        return -EINVAL;

    if (is_percpu(map)) {
        memcpy(this_cpu_ptr(array->pptrs[index & array->index_mask]), value, map->value_size);
        return 0;
    }
    u8* elem = array_elem(array, index);
    if (locked) {
        bpf_map_copy_value_locked(map, elem, value, false);
    } else if (!value_has_spin_lock(map)) {
        memcpy(elem, value, map->value_size);
    } else {
        // The lock word belongs to whoever holds the lock: only the bytes around it move.
        u32 off = u32(map->spin_lock_off);
        const u8* src = static_cast<const u8*>(value);
        memcpy(elem, src, off);
        memcpy(elem + off + BPF_SPIN_LOCK_SIZE, src + off + BPF_SPIN_LOCK_SIZE,
               map->value_size - off - BPF_SPIN_LOCK_SIZE);
    }
    return 0;
}

int array_map_delete_elem(bpf_map*, const void*)
{
    return -EINVAL;  // elements are never removed, only overwritten
}

// The lookup as instructions: R1 the map, R2 the key, R0 the element address or 0.
u32 array_map_gen_lookup(bpf_map* map, bpf_insn* insn_buf)
{
    using namespace bpf_asm;
    const bpf_array* array = to_array(map);
    bpf_insn* insn = insn_buf;
    u32 elem_size = array->elem_size;
    bool masked = map->unpriv_array;
    s16 to_null = s16(3 + (masked ? 1 : 0));

    *insn++ = alu64_imm(BPF_OP_ADD, BPF_R1, s32(offsetof(bpf_array, value)));
    *insn++ = ldx_mem(BPF_SZ_W, BPF_R0, BPF_R2, 0);
    *insn++ = jmp_imm(BPF_OP_JGE, BPF_R0, s32(map->max_entries), to_null);
    if (masked)
        *insn++ = alu32_imm(BPF_OP_AND, BPF_R0, s32(array->index_mask));
    if (!(elem_size & (elem_size - 1)))
        *insn++ = alu64_imm(BPF_OP_LSH, BPF_R0, __builtin_ctz(elem_size));
    else
        *insn++ = alu64_imm(BPF_OP_MUL, BPF_R0, s32(elem_size));
    *insn++ = alu64_reg(BPF_OP_ADD, BPF_R0, BPF_R1);
    *insn++ = ja(1);
    *insn++ = mov64_imm(BPF_R0, 0);
    return u32(insn - insn_buf);
}

// Direct value access serves single-element arrays only (global data).
int array_map_direct_value_addr(const bpf_map* map, u64* imm, u32 off)
{
    if (map->max_entries != 1)
        return -ENOTSUPP;
    if (off >= map->value_size)
        return -EINVAL;
    *imm = u64(reinterpret_cast<uintptr_t>(to_array(map)->value));
    return 0;
}

int array_map_direct_value_meta(const bpf_map* map, u64 imm, u32* off)
{
    const bpf_array* array = to_array(map);
    if (map->max_entries != 1)
        return -ENOTSUPP;
    u64 base = u64(reinterpret_cast<uintptr_t>(array->value));
    if (imm < base || imm >= base + array->elem_size)
        return -ENOENT;
    *off = u32(imm - base);
    return 0;
}

// ---- Descriptor arrays ---------------------------------------------------------------------

int fd_array_map_alloc_check(const ::bpf_attr* attr)
{
    const auto& a = attr->map_create;
    if (a.value_size != 4 || (a.map_flags & ARRAY_PROG_ACCESS_FLAGS))
        return -EINVAL;
    return array_map_alloc_check(attr);
}

void fd_array_map_free(bpf_map* map)
{
    bpf_array* array = to_array(map);
    synchronize_rcu();
    // Every owner empties its slots before the free: a member left here would leak.
    for (u32 i = 0; i < map->max_entries; i++)
        BUG_ON(array->ptrs[i] != nullptr);
    bpf_map_mem_free(array);
}

void* fd_array_map_lookup_elem(bpf_map*, const void*)
{
    return ERR_PTR<void>(-EOPNOTSUPP);
}

int fd_array_map_delete_elem(bpf_map* map, const void* key)
{
    bpf_array* array = to_array(map);
    u32 index = key_index(key);
    if (index >= map->max_entries)
        return -E2BIG;
    void* old = xchg(&array->ptrs[index], nullptr);
    if (!old)
        return -ENOENT;
    map->ops->fd_put(old);
    return 0;
}

// Empties every slot through the type's put.
void fd_array_map_clear(bpf_map* map)
{
    for (u32 i = 0; i < map->max_entries; i++) {
        int err = fd_array_map_delete_elem(map, &i);
        (void)err;  // an empty slot is nothing to release
    }
}

// Program arrays: members all of one type, fixed by the first program stored.
void* prog_fd_array_get_ptr(bpf_map* map, filp*, int fd)
{
    bpf_prog* prog = bpf_prog_get_by_fd(fd);
    if (IS_ERR(prog))
        return prog;
    if (!prog_array_map_accepts(map, prog)) {
        bpf_prog_put(prog);
        return ERR_PTR<void>(-EINVAL);
    }
    return prog;
}

void prog_fd_array_put_ptr(void* ptr)
{
    bpf_prog_put(static_cast<bpf_prog*>(ptr));
}

u32 prog_fd_array_sys_lookup_elem(void* ptr)
{
    return static_cast<bpf_prog*>(ptr)->aux->id;
}

// Perf-event arrays. This system has no event files, so nothing can be stored; the entry
// record and its release still follow the type, for the slots' put and the release by map
// file.
struct bpf_event_entry {
    void* event;
    filp* perf_file;
    filp* map_file;
    rcu_head rcu;
};

void event_entry_free_rcu(rcu_head* head)
{
    bpf_event_entry* ee = container_of(head, &bpf_event_entry::rcu);
    fput(ee->perf_file);
    kfree(ee);
}

void* perf_event_fd_array_get_ptr(bpf_map*, filp*, int)
{
    return ERR_PTR<void>(-EINVAL);  // no descriptor names a performance event here
}

void perf_event_fd_array_put_ptr(void* ptr)
{
    call_rcu(&static_cast<bpf_event_entry*>(ptr)->rcu, event_entry_free_rcu);
}

// A map file closes: the entries stored through it go with it.
void perf_event_fd_array_release(bpf_map* map, filp* map_file)
{
    bpf_array* array = to_array(map);
    rcu_read_lock();
    for (u32 i = 0; i < map->max_entries; i++) {
        auto* ee = smp_load_acquire(reinterpret_cast<bpf_event_entry**>(&array->ptrs[i]));
        if (ee && ee->map_file == map_file) {
            int err = fd_array_map_delete_elem(map, &i);
            (void)err;  // a racing delete emptied it first
        }
    }
    rcu_read_unlock();
}

// Cgroup arrays: a cgroup2 directory descriptor stores its cgroup.
void* cgroup_fd_array_get_ptr(bpf_map*, filp*, int fd)
{
    return cgroup_get_from_fd(fd);
}

void cgroup_fd_array_put_ptr(void* ptr)
{
    cgroup_put(static_cast<cgroup*>(ptr));
}

void cgroup_fd_array_free(bpf_map* map)
{
    fd_array_map_clear(map);
    fd_array_map_free(map);
}

// Arrays of maps: every member matches the inner-map template made at creation.
bpf_map* array_of_map_alloc(const ::bpf_attr* attr)
{
    return map_of_maps_alloc(attr, array_map_alloc);
}

void array_of_map_free(bpf_map* map)
{
    inner_map_meta_destroy(map->inner_map_meta);
    fd_array_map_clear(map);
    fd_array_map_free(map);
}

void* array_of_map_lookup_elem(bpf_map* map, const void* key)
{
    bpf_array* array = to_array(map);
    u32 index = key_index(key);
    if (index >= map->max_entries)
        return nullptr;
    return smp_load_acquire(&array->ptrs[index & array->index_mask]);
}

// The lookup as instructions: the inner map pointer of the slot, or 0.
u32 array_of_map_gen_lookup(bpf_map* map, bpf_insn* insn_buf)
{
    using namespace bpf_asm;
    const bpf_array* array = to_array(map);
    bpf_insn* insn = insn_buf;
    bool masked = map->unpriv_array;
    constexpr u8 ptr_size = sizeof(void*) == 8 ? BPF_SZ_DW : BPF_SZ_W;
    s16 to_null = s16(5 + (masked ? 1 : 0));

    *insn++ = alu64_imm(BPF_OP_ADD, BPF_R1, s32(offsetof(bpf_array, ptrs)));
    *insn++ = ldx_mem(BPF_SZ_W, BPF_R0, BPF_R2, 0);
    *insn++ = jmp_imm(BPF_OP_JGE, BPF_R0, s32(map->max_entries), to_null);
    if (masked)
        *insn++ = alu32_imm(BPF_OP_AND, BPF_R0, s32(array->index_mask));
    *insn++ = alu64_imm(BPF_OP_LSH, BPF_R0, __builtin_ctz(sizeof(void*)));
    *insn++ = alu64_reg(BPF_OP_ADD, BPF_R0, BPF_R1);
    *insn++ = ldx_mem(ptr_size, BPF_R0, BPF_R0, 0);
    *insn++ = jmp_imm(BPF_OP_JEQ, BPF_R0, 0, 1);
    *insn++ = ja(1);
    *insn++ = mov64_imm(BPF_R0, 0);
    return u32(insn - insn_buf);
}

// The key of a typed array is a 32-bit integer index; only a one-entry array of a data
// section may go without a key type.
int array_map_check_btf(const bpf_map* map, const btf* btf, u32 key_type_id, u32 value_type_id)
{
    constexpr u32 KIND_INT = 1, KIND_DATASEC = 15;
    if (!key_type_id) {
        const btf_type* value = btf_type_at(btf, value_type_id);
        if (map->map_type != BPF_MAPTYPE_ARRAY || map->max_entries != 1 || !value ||
            btf_type_kind(value) != KIND_DATASEC)
            return -EINVAL;
        return 0;
    }
    const btf_type* key = btf_type_at(btf, key_type_id);
    if (!key || btf_type_kind(key) != KIND_INT)
        return -EINVAL;
    u32 int_data;
    memcpy(&int_data, key + 1, sizeof(int_data));
    // 32 bits at bit offset 0.
    if ((int_data & 0xff) != 32 || ((int_data >> 16) & 0xff) != 0)
        return -EINVAL;
    return 0;
}

// ---- Text form of elements (pinned map files) ----------------------------------------------

void array_map_seq_show_elem(bpf_map* map, const void* key, seq_file* m)
{
    u32 index = key_index(key);
    rcu_read_lock();
    void* value = array_map_lookup_elem(map, key);
    if (value) {
        if (map->btf_key_type_id)
            seq_printf(m, "%u: ", index);
        btf_value_show(map->btf, map->btf_value_type_id, value, m);
        seq_puts(m, "\n");
    }
    rcu_read_unlock();
}

void percpu_array_map_seq_show_elem(bpf_map* map, const void* key, seq_file* m)
{
    bpf_array* array = to_array(map);
    u32 index = key_index(key);
    if (index >= map->max_entries)
        return;
    rcu_read_lock();
    seq_printf(m, "%u: {\n", index);
    void* pptr = array->pptrs[index & array->index_mask];
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
        seq_printf(m, "\tcpu%d: ", int(cpu));
        btf_value_show(map->btf, map->btf_value_type_id, per_cpu_ptr(pptr, cpu), m);
        seq_puts(m, "\n");
    }
    seq_puts(m, "}\n");
    rcu_read_unlock();
}

void prog_array_map_seq_show_elem(bpf_map* map, const void* key, seq_file* m)
{
    u32 index = key_index(key);
    if (index >= map->max_entries)
        return;
    rcu_read_lock();
    void* slot = READ_ONCE(to_array(map)->ptrs[index]);
    if (slot) {
        u32 id = prog_fd_array_sys_lookup_elem(slot);
        seq_printf(m, "%u: ", index);
        btf_value_show(map->btf, map->btf_value_type_id, &id, m);
        seq_puts(m, "\n");
    }
    rcu_read_unlock();
}

}  // namespace

// ---- Entry points of the map core ----------------------------------------------------------

int percpu_array_copy_out(bpf_map* map, const void* key, void* value)
{
    bpf_array* array = to_array(map);
    u32 index = key_index(key);
    if (index >= map->max_entries)
        return -ENOENT;
    u32 size = bpf_round8(map->value_size);
    u8* out = static_cast<u8*>(value);
    rcu_read_lock();
    void* pptr = array->pptrs[index & array->index_mask];
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++, out += size)
        memcpy(out, per_cpu_ptr(pptr, cpu), size);
    rcu_read_unlock();
    return 0;
}

int percpu_array_copy_in(bpf_map* map, const void* key, const void* value, u64 flags)
{
    bpf_array* array = to_array(map);
    u32 index = key_index(key);
    if (flags > BPF_ELEM_EXIST)  // the lock bit too: per-CPU values hold no lock
        return -EINVAL;
    if (index >= map->max_entries)
        return -E2BIG;
    if (flags == BPF_ELEM_NOEXIST)
        return -EEXIST;
    u32 size = bpf_round8(map->value_size);
    const u8* in = static_cast<const u8*>(value);
    rcu_read_lock();
    void* pptr = array->pptrs[index & array->index_mask];
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++, in += size)
        memcpy(per_cpu_ptr(pptr, cpu), in, size);
    rcu_read_unlock();
    return 0;
}

int fd_array_lookup_id(bpf_map* map, const void* key, u32* value)
{
    if (!map->ops->fd_sys_lookup)
        return -ENOTSUPP;
    bpf_array* array = to_array(map);
    u32 index = key_index(key);
    if (index >= map->max_entries)
        return -ENOENT;
    rcu_read_lock();
    void* elem = smp_load_acquire(&array->ptrs[index & array->index_mask]);
    int err = -ENOENT;
    if (elem) {
        *value = map->ops->fd_sys_lookup(elem);
        err = 0;
    }
    rcu_read_unlock();
    return err;
}

int fd_array_update_fd(bpf_map* map, filp* map_file, const void* key, const void* value, u64 flags)
{
    bpf_array* array = to_array(map);
    u32 index = key_index(key);
    if (flags != BPF_ELEM_ANY)
        return -EINVAL;
    if (index >= map->max_entries)
        return -E2BIG;
    u32 ufd;
    memcpy(&ufd, value, sizeof(ufd));
    void* obj = map->ops->fd_get(map, map_file, int(ufd));
    if (IS_ERR(obj))
        return int(PTR_ERR(obj));
    void* old = xchg(&array->ptrs[index], obj);
    if (old)
        map->ops->fd_put(old);
    return 0;
}

const bpf_map_ops array_map_ops = {
    .alloc_check = array_map_alloc_check,
    .alloc = array_map_alloc,
    .free = array_map_free,
    .get_next_key = array_map_get_next_key,
    .lookup = array_map_lookup_elem,
    .update = array_map_update_elem,
    .delete_elem = array_map_delete_elem,
    .gen_lookup = array_map_gen_lookup,
    .seq_show = array_map_seq_show_elem,
    .check_btf = array_map_check_btf,
    .direct_value_addr = array_map_direct_value_addr,
    .direct_value_meta = array_map_direct_value_meta,
};

const bpf_map_ops percpu_array_map_ops = {
    .alloc_check = array_map_alloc_check,
    .alloc = array_map_alloc,
    .free = array_map_free,
    .get_next_key = array_map_get_next_key,
    .lookup = percpu_array_map_lookup_elem,
    .update = array_map_update_elem,
    .delete_elem = array_map_delete_elem,
    .seq_show = percpu_array_map_seq_show_elem,
    .check_btf = array_map_check_btf,
};

const bpf_map_ops prog_array_map_ops = {
    .alloc_check = fd_array_map_alloc_check,
    .alloc = array_map_alloc,
    .free = fd_array_map_free,
    .get_next_key = array_map_get_next_key,
    .release_uref = fd_array_map_clear,
    .lookup = fd_array_map_lookup_elem,
    .delete_elem = fd_array_map_delete_elem,
    .fd_get = prog_fd_array_get_ptr,
    .fd_put = prog_fd_array_put_ptr,
    .fd_sys_lookup = prog_fd_array_sys_lookup_elem,
    .seq_show = prog_array_map_seq_show_elem,
};

const bpf_map_ops perf_event_array_map_ops = {
    .alloc_check = fd_array_map_alloc_check,
    .alloc = array_map_alloc,
    .release = perf_event_fd_array_release,
    .free = fd_array_map_free,
    .get_next_key = array_map_get_next_key,
    .lookup = fd_array_map_lookup_elem,
    .delete_elem = fd_array_map_delete_elem,
    .fd_get = perf_event_fd_array_get_ptr,
    .fd_put = perf_event_fd_array_put_ptr,
    .check_btf = bpf_map_check_btf_refuse,
};

const bpf_map_ops cgroup_array_map_ops = {
    .alloc_check = fd_array_map_alloc_check,
    .alloc = array_map_alloc,
    .free = cgroup_fd_array_free,
    .get_next_key = array_map_get_next_key,
    .lookup = fd_array_map_lookup_elem,
    .delete_elem = fd_array_map_delete_elem,
    .fd_get = cgroup_fd_array_get_ptr,
    .fd_put = cgroup_fd_array_put_ptr,
    .check_btf = bpf_map_check_btf_refuse,
};

const bpf_map_ops array_of_maps_map_ops = {
    .alloc_check = fd_array_map_alloc_check,
    .alloc = array_of_map_alloc,
    .free = array_of_map_free,
    .get_next_key = array_map_get_next_key,
    .lookup = array_of_map_lookup_elem,
    .delete_elem = fd_array_map_delete_elem,
    .fd_get = bpf_map_fd_get_ptr,
    .fd_put = bpf_map_fd_put_ptr,
    .gen_lookup = array_of_map_gen_lookup,
    .fd_sys_lookup = bpf_map_fd_sys_lookup_elem,
    .check_btf = bpf_map_check_btf_refuse,
};

}  // namespace varnu
