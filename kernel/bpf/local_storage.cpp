// Cgroup storage maps (types 19 and 21): the registry of the storages that attachments of the
// one program bound to the map own, keyed by (cgroup id, attach type). Storages come and go
// with attachments, never with map updates; user space reads, overwrites and walks them.
//
// Lock rule: the map's lock (bottom halves off) guards the bound program, the tree and the
// list. Programs reach a storage only through the pointer the run loop hands them and read
// its buffer under RCU; an update swaps the shared buffer whole and frees the old one after a
// grace period, so a running program keeps a valid buffer. Storages are freed after a grace
// period too.
#include <varnu/bpf.h>
#include <varnu/bpf_cgroup_storage.h>
#include <varnu/btf.h>
#include <varnu/bug.h>
#include <varnu/cgroup.h>
#include <varnu/cpumask.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/kernfs.h>
#include <varnu/list.h>
#include <varnu/lock_guard.h>
#include <varnu/mm.h>
#include <varnu/percpu.h>
#include <varnu/rbtree.h>
#include <varnu/rcupdate.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>

#include "map_types.h"

namespace varnu {

namespace {

// A shared value: replaced whole by updates, freed after a grace period.
struct storage_buffer {
    rcu_head rcu;
    alignas(8) u8 data[0];
};

struct cgroup_storage_map {
    bpf_map map;
    bpf_prog* prog;       // the one program that uses the map; null until bound (lock)
    rb_root root;         // storages by key (lock)
    list_head list;       // the same, most recently published first (lock)
    spinlock lock;
};

}  // namespace

struct bpf_cgroup_storage {
    union {
        storage_buffer* buf;  // shared type
        void* percpu_buf;     // per-CPU type: value_size bytes per CPU, aligned to 8
    };
    cgroup_storage_map* map;
    bpf_cgroup_storage_key key;
    list_head list;
    rb_node node;
    rcu_head rcu;
};

namespace {

constexpr u32 STORAGE_VALUE_MAX = PAGE_SIZE;
constexpr u32 STORAGE_CREATE_FLAGS =
    BPF_MAPF_NUMA_NODE | BPF_MAPF_RDONLY | BPF_MAPF_WRONLY | BPF_MAPF_RDONLY_PROG | BPF_MAPF_WRONLY_PROG;

cgroup_storage_map* to_storage_map(bpf_map* map) { return container_of(map, &cgroup_storage_map::map); }

bpf_cgroup_storage_type storage_type(const bpf_map* map)
{
    return map->map_type == BPF_MAPTYPE_PERCPU_CGROUP_STORAGE ? BPF_CGROUP_STORAGE_PERCPU : BPF_CGROUP_STORAGE_SHARED;
}

// Unsigned order: cgroup id first, then attach type.
int key_cmp(const bpf_cgroup_storage_key* a, const bpf_cgroup_storage_key* b)
{
    if (a->cgroup_inode_id != b->cgroup_inode_id)
        return a->cgroup_inode_id < b->cgroup_inode_id ? -1 : 1;
    if (a->attach_type != b->attach_type)
        return a->attach_type < b->attach_type ? -1 : 1;
    return 0;
}

// With the map lock held.
bpf_cgroup_storage* lookup_locked(cgroup_storage_map* map, const bpf_cgroup_storage_key* key)
{
    rb_node* n = map->root.node;
    while (n) {
        bpf_cgroup_storage* s = rb_entry(n, &bpf_cgroup_storage::node);
        int c = key_cmp(key, &s->key);
        if (c < 0)
            n = n->rb_left;
        else if (c > 0)
            n = n->rb_right;
        else
            return s;
    }
    return nullptr;
}

bpf_cgroup_storage* storage_lookup(cgroup_storage_map* map, const void* key)
{
    // The user's key may be unaligned: compare a copy.
    bpf_cgroup_storage_key k;
    memcpy(&k, key, sizeof(k));
    spin_lock_bh_guard g(&map->lock);
    return lookup_locked(map, &k);
}

// With the map lock held: 0, or -EEXIST when a storage with the key is already in the tree.
int insert_locked(cgroup_storage_map* map, bpf_cgroup_storage* storage)
{
    rb_node** link = &map->root.node;
    rb_node* parent = nullptr;
    while (*link) {
        bpf_cgroup_storage* s = rb_entry(*link, &bpf_cgroup_storage::node);
        parent = *link;
        int c = key_cmp(&storage->key, &s->key);
        if (c < 0)
            link = &parent->rb_left;
        else if (c > 0)
            link = &parent->rb_right;
        else
            return -EEXIST;
    }
    rb_link_node(&storage->node, parent, link);
    rb_insert_color(&storage->node, &map->root);
    return 0;
}

// Pages a storage charges to the map's user.
u32 storage_pages(const cgroup_storage_map* map)
{
    const bpf_map* m = &map->map;
    unsigned long bytes = storage_type(m) == BPF_CGROUP_STORAGE_SHARED
                              ? sizeof(bpf_cgroup_storage) + sizeof(storage_buffer) + m->value_size
                              : static_cast<unsigned long>(bpf_round8(m->value_size)) * nr_cpu_ids;
    return u32((bytes + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

storage_buffer* buffer_alloc(const bpf_map* map, gfp_t gfp)
{
    auto* buf = static_cast<storage_buffer*>(kmalloc(sizeof(storage_buffer) + map->value_size, gfp | __GFP_ZERO));
    return buf;
}

// ---- operations ----

int storage_check_attr(const ::bpf_attr_map_create& a)
{
    if (a.key_size != sizeof(bpf_cgroup_storage_key))
        return -EINVAL;
    if (a.value_size == 0)
        return -EINVAL;
    if (a.value_size > STORAGE_VALUE_MAX)
        return -E2BIG;
    if ((a.map_flags & ~STORAGE_CREATE_FLAGS) ||
        (a.map_flags & (BPF_MAPF_RDONLY_PROG | BPF_MAPF_WRONLY_PROG)) == (BPF_MAPF_RDONLY_PROG | BPF_MAPF_WRONLY_PROG))
        return -EINVAL;
    if (a.max_entries != 0)
        return -EINVAL;
    return 0;
}

bpf_map* storage_map_alloc(const ::bpf_attr* attr)
{
    if (int err = storage_check_attr(attr->map_create))
        return ERR_PTR<bpf_map>(err);
    bpf_map_charge mem;
    if (int err = bpf_map_charge_memlock(&mem, sizeof(cgroup_storage_map)))
        return ERR_PTR<bpf_map>(err);
    auto* map = static_cast<cgroup_storage_map*>(kzalloc(sizeof(cgroup_storage_map), GFP_USER | __GFP_NOWARN));
    if (!map) {
        bpf_map_uncharge_memlock(&mem);
        return ERR_PTR<bpf_map>(-ENOMEM);
    }
    bpf_map_charge_move(&map->map.memory, &mem);
    bpf_map_fill_from_attr(&map->map, attr);
    spin_lock_init(&map->lock);
    map->root = rb_root{};
    list_init(&map->list);
    return &map->map;
}

void storage_map_free(bpf_map* m)
{
    cgroup_storage_map* map = to_storage_map(m);
    // Every attachment holds its program, which holds the map: none is left here.
    WARN_ON(!rb_empty_root(&map->root));
    WARN_ON(!list_empty(&map->list));
    kfree(map);
}

int storage_delete(bpf_map*, const void*) { return -EINVAL; }

void* storage_lookup_elem(bpf_map* m, const void* key)
{
    bpf_cgroup_storage* s = storage_lookup(to_storage_map(m), key);
    if (!s)
        return nullptr;
    if (storage_type(m) == BPF_CGROUP_STORAGE_PERCPU)
        return this_cpu_ptr(s->percpu_buf);
    return rcu_dereference(s->buf)->data;
}

void buffer_free_rcu(rcu_head* rcu) { kfree(container_of(rcu, &storage_buffer::rcu)); }

int storage_update(bpf_map* m, const void* key, const void* value, u64 flags)
{
    if (flags >> 32 || (flags & ~u64(BPF_ELEM_EXIST | BPF_ELEM_LOCK)))
        return -EINVAL;
    if ((flags & BPF_ELEM_LOCK) && m->spin_lock_off < 0)
        return -EINVAL;
    bpf_cgroup_storage* s = storage_lookup(to_storage_map(m), key);
    if (!s)
        return -ENOENT;
    if (flags & BPF_ELEM_LOCK) {
        bpf_map_copy_value_locked(m, rcu_dereference(s->buf)->data, value, false);
        return 0;
    }
    storage_buffer* fresh = buffer_alloc(m, GFP_ATOMIC | __GFP_NOWARN);
    if (!fresh)
        return -ENOMEM;
    memcpy(fresh->data, value, m->value_size);
    if (m->spin_lock_off >= 0)
        memset(fresh->data + m->spin_lock_off, 0, BPF_SPIN_LOCK_SIZE);
    storage_buffer* old = xchg(&s->buf, fresh);
    call_rcu(&old->rcu, buffer_free_rcu);
    return 0;
}

int storage_get_next_key(bpf_map* m, const void* key, void* next_key)
{
    cgroup_storage_map* map = to_storage_map(m);
    spin_lock_bh_guard g(&map->lock);
    if (list_empty(&map->list))
        return -ENOENT;
    bpf_cgroup_storage* next;
    if (key) {
        bpf_cgroup_storage_key k;
        memcpy(&k, key, sizeof(k));
        bpf_cgroup_storage* s = lookup_locked(map, &k);
        if (!s || s->list.next == &map->list)
            return -ENOENT;
        next = container_of(s->list.next, &bpf_cgroup_storage::list);
    } else {
        next = container_of(map->list.next, &bpf_cgroup_storage::list);
    }
    bpf_cgroup_storage_key out = {next->key.cgroup_inode_id, next->key.attach_type, 0};
    memcpy(next_key, &out, sizeof(out));
    return 0;
}

// A pinned map's text: "key: value" lines, per-CPU values one per CPU inside braces.
void storage_seq_show(bpf_map* m, const void* key, seq_file* sf)
{
    rcu_read_lock();
    bpf_cgroup_storage* s = storage_lookup(to_storage_map(m), key);
    if (!s) {
        rcu_read_unlock();
        return;
    }
    btf_value_show(m->btf, m->btf_key_type_id, key, sf);
    if (storage_type(m) == BPF_CGROUP_STORAGE_SHARED) {
        seq_puts(sf, ": ");
        btf_value_show(m->btf, m->btf_value_type_id, rcu_dereference(s->buf)->data, sf);
        seq_puts(sf, "\n");
    } else {
        seq_puts(sf, ": {\n");
        for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
            seq_printf(sf, "\tcpu%d: ", int(cpu));
            btf_value_show(m->btf, m->btf_value_type_id, per_cpu_ptr(s->percpu_buf, cpu), sf);
            seq_puts(sf, "\n");
        }
        seq_puts(sf, "}\n");
    }
    rcu_read_unlock();
}

// BTF kinds the key check looks at.
constexpr u32 KIND_INT = 1, KIND_STRUCT = 4, KIND_TYPEDEF = 8, KIND_VOLATILE = 9, KIND_CONST = 10,
              KIND_RESTRICT = 11;

// The type behind typedefs and qualifiers, or null.
const btf_type* strip_modifiers(const btf* b, u32 id)
{
    for (int depth = 0; depth < 32; depth++) {
        const btf_type* t = btf_type_at(b, id);
        if (!t)
            return nullptr;
        u32 k = btf_type_kind(t);
        if (k != KIND_TYPEDEF && k != KIND_VOLATILE && k != KIND_CONST && k != KIND_RESTRICT)
            return t;
        id = t->size_or_type;
    }
    return nullptr;
}

// A member is three words after the structure's header: name, type, offset (in bits; with the
// structure's kind flag, the bit-field size in the top byte).
struct btf_member_words {
    u32 name_off;
    u32 type;
    u32 offset;
};

// Whether the member is a whole integer of `bytes` at byte offset `byte_off`.
bool member_is_plain_int(const btf* b, const btf_type* st, const btf_member_words* m, u32 byte_off, u32 bytes)
{
    const bool kind_flag = st->info >> 31;
    u32 bit_off = kind_flag ? m->offset & 0xffffff : m->offset;
    if (kind_flag && m->offset >> 24)
        return false;  // a bit-field
    if (bit_off != byte_off * 8)
        return false;
    const btf_type* t = strip_modifiers(b, m->type);
    if (!t || btf_type_kind(t) != KIND_INT || t->size_or_type != bytes)
        return false;
    u32 int_data;
    memcpy(&int_data, t + 1, sizeof(int_data));
    return ((int_data >> 16) & 0xff) == 0 && (int_data & 0xff) == bytes * 8;
}

int storage_check_btf(const bpf_map*, const btf* b, u32 key_type_id, u32)
{
    const btf_type* key = btf_type_at(b, key_type_id);
    if (!key || btf_type_kind(key) != KIND_STRUCT || (key->info & 0xffff) != 2)
        return -EINVAL;
    auto* m = reinterpret_cast<const btf_member_words*>(key + 1);
    if (!member_is_plain_int(b, key, &m[0], 0, 8) || !member_is_plain_int(b, key, &m[1], 8, 4))
        return -EINVAL;
    return 0;
}

}  // namespace

int bpf_cgroup_storage_type_of(const bpf_map* map)
{
    if (map->map_type == BPF_MAPTYPE_CGROUP_STORAGE)
        return BPF_CGROUP_STORAGE_SHARED;
    if (map->map_type == BPF_MAPTYPE_PERCPU_CGROUP_STORAGE)
        return BPF_CGROUP_STORAGE_PERCPU;
    return -1;
}

// ---- programs ----

int bpf_cgroup_storage_bind_prog(bpf_prog* prog, bpf_map* m)
{
    cgroup_storage_map* map = to_storage_map(m);
    const bpf_cgroup_storage_type stype = storage_type(m);
    spin_lock_bh_guard g(&map->lock);
    bpf_map* used = prog->aux->cgroup_storage[stype];
    if ((map->prog && map->prog != prog) || (used && used != m))
        return -EBUSY;
    map->prog = prog;
    prog->aux->cgroup_storage[stype] = m;
    return 0;
}

void bpf_cgroup_storage_unbind_prog(bpf_prog* prog, bpf_map* m)
{
    cgroup_storage_map* map = to_storage_map(m);
    const bpf_cgroup_storage_type stype = storage_type(m);
    spin_lock_bh_guard g(&map->lock);
    if (map->prog != prog)
        return;
    WARN_ON(prog->aux->cgroup_storage[stype] != m);
    map->prog = nullptr;
    prog->aux->cgroup_storage[stype] = nullptr;
}

// ---- storages ----

bpf_cgroup_storage* bpf_cgroup_storage_new(bpf_prog* prog, bpf_cgroup_storage_type stype)
{
    bpf_map* m = prog->aux->cgroup_storage[stype];
    if (!m)
        return nullptr;
    cgroup_storage_map* map = to_storage_map(m);
    const u32 pages = storage_pages(map);
    if (bpf_map_charge_more(m, pages))
        return ERR_PTR<bpf_cgroup_storage>(-EPERM);

    const gfp_t gfp = GFP_USER | __GFP_NOWARN;
    auto* storage = static_cast<bpf_cgroup_storage*>(kzalloc(sizeof(bpf_cgroup_storage), gfp));
    if (!storage)
        goto nomem;
    if (stype == BPF_CGROUP_STORAGE_SHARED) {
        storage->buf = buffer_alloc(m, gfp);
        if (!storage->buf)
            goto nomem;
        // The buffer is zeroed, its lock word with it.
    } else {
        storage->percpu_buf = __alloc_percpu_gfp(m->value_size, 8, gfp);
        if (!storage->percpu_buf)
            goto nomem;
    }
    storage->map = map;
    list_init(&storage->list);
    rb_clear_node(&storage->node);
    return storage;

nomem:
    kfree(storage);
    bpf_map_uncharge_more(m, pages);
    return ERR_PTR<bpf_cgroup_storage>(-ENOMEM);
}

namespace {

void storage_free_rcu(rcu_head* rcu)
{
    bpf_cgroup_storage* storage = container_of(rcu, &bpf_cgroup_storage::rcu);
    kfree(storage->buf);
    kfree(storage);
}

void percpu_storage_free_rcu(rcu_head* rcu)
{
    bpf_cgroup_storage* storage = container_of(rcu, &bpf_cgroup_storage::rcu);
    free_percpu(storage->percpu_buf);
    kfree(storage);
}

}  // namespace

void bpf_cgroup_storage_release(bpf_cgroup_storage* storage)
{
    if (!storage)
        return;
    bpf_map* m = &storage->map->map;
    bpf_map_uncharge_more(m, storage_pages(storage->map));
    call_rcu(&storage->rcu, storage_type(m) == BPF_CGROUP_STORAGE_SHARED ? storage_free_rcu : percpu_storage_free_rcu);
}

void bpf_cgroup_storage_publish(bpf_cgroup_storage* storage, cgroup* cgrp, u32 attach_type)
{
    if (!storage)
        return;
    storage->key.cgroup_inode_id = kernfs_node_id(cgrp->kn);
    storage->key.attach_type = attach_type;
    cgroup_storage_map* map = storage->map;
    spin_lock_bh_guard g(&map->lock);
    // Each (cgroup, attach type) holds one attachment of the map's one program.
    WARN_ON(insert_locked(map, storage));
    list_push_front(&storage->list, &map->list);
}

void bpf_cgroup_storage_withdraw(bpf_cgroup_storage* storage)
{
    if (!storage)
        return;
    cgroup_storage_map* map = storage->map;
    spin_lock_bh_guard g(&map->lock);
    if (!rb_empty_node(&storage->node)) {
        rb_erase(&storage->node, &map->root);
        rb_clear_node(&storage->node);
    }
    list_unlink_init(&storage->list);
}

namespace {

// Calls step(copy, slot) for each CPU's copy of the storage with that key and its slot in the
// system call's buffer (round_up(value_size, 8) bytes each): 0, or -ENOENT.
template <typename Slot, typename Step>
int for_each_percpu_copy(bpf_map* m, const void* key, Slot* slots, Step step)
{
    rcu_read_lock();
    bpf_cgroup_storage* s = storage_lookup(to_storage_map(m), key);
    if (s) {
        const u32 size = bpf_round8(m->value_size);
        for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++, slots += size)
            step(static_cast<u8*>(per_cpu_ptr(s->percpu_buf, cpu)), slots);
    }
    rcu_read_unlock();
    return s ? 0 : -ENOENT;
}

}  // namespace

int percpu_cgroup_storage_copy_out(bpf_map* m, const void* key, void* value)
{
    // Each copy is value_size bytes; the slot's tail past it reads as zero.
    return for_each_percpu_copy(m, key, static_cast<u8*>(value), [m](const u8* copy, u8* slot) {
        memset(slot, 0, bpf_round8(m->value_size));
        memcpy(slot, copy, m->value_size);
    });
}

int percpu_cgroup_storage_copy_in(bpf_map* m, const void* key, const void* value, u64 flags)
{
    if (flags != BPF_ELEM_ANY && flags != BPF_ELEM_EXIST)
        return -EINVAL;
    return for_each_percpu_copy(m, key, static_cast<const u8*>(value),
                                [m](u8* copy, const u8* slot) { memcpy(copy, slot, m->value_size); });
}

// ---- the program side ----

bpf_cgroup_storage* bpf_cgroup_storage_current[BPF_CGROUP_STORAGE_TYPES];

void bpf_cgroup_storage_set(void* const storage[BPF_CGROUP_STORAGE_TYPES])
{
    for (u32 i = 0; i < BPF_CGROUP_STORAGE_TYPES; i++) {
        irq_save_guard irq;
        bpf_cgroup_storage_current[i] = static_cast<bpf_cgroup_storage*>(storage[i]);
    }
}

u64 bpf_get_local_storage(u64 map_arg, u64, u64, u64, u64)
{
    auto* m = reinterpret_cast<bpf_map*>(uintptr_t(map_arg));
    bpf_cgroup_storage* s = bpf_cgroup_storage_current[storage_type(m)];
    void* p = storage_type(m) == BPF_CGROUP_STORAGE_PERCPU ? this_cpu_ptr(s->percpu_buf)
                                                          : static_cast<void*>(rcu_dereference(s->buf)->data);
    return u64(reinterpret_cast<uintptr_t>(p));
}

const bpf_func_proto bpf_get_local_storage_proto = {
    bpf_get_local_storage, false, RET_MAP_VALUE, {ARG_MAP_PTR, ARG_ANY, ARG_NONE, ARG_NONE, ARG_NONE}};

const bpf_map_ops cgroup_storage_map_ops = {
    .alloc = storage_map_alloc,
    .free = storage_map_free,
    .get_next_key = storage_get_next_key,
    .lookup = storage_lookup_elem,
    .update = storage_update,
    .delete_elem = storage_delete,
    .seq_show = storage_seq_show,
    .check_btf = storage_check_btf,
};

}  // namespace varnu
