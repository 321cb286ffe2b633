// Hash map types: the hash, the per-CPU hash, the two LRU hashes and the hash of maps. Elements
// sit in a chained table under fixed-size keys; the chains end in a marker that names their
// bucket, so that a lock-free reader who followed a deleted-and-reused element into another
// chain notices and starts again.
//
// Lookups take no lock (RCU). Writers take the bucket's lock with interrupts disabled; the
// free list and the LRU lists have their own. The LRU's delete callback takes a bucket lock
// with an LRU lock held, so LRU updates take their free element before any bucket lock.
//
// Preallocated maps (the default, and the only mode of the LRU types) hold all their elements
// for their whole life: each is free (on the free list or the LRU), in a bucket, or a CPU's
// spare (hash and hash of maps: the element an update that replaces a key takes, so that a full
// table can still replace). Preallocated elements are reused at once after a delete, without
// waiting for readers. Maps without preallocation allocate per insertion and count elements.
#include "bpf_lru_list.h"
#include "map_types.h"
#include "percpu_freelist.h"

#include <uapi/varnu/capability.h>
#include <varnu/atomic.h>
#include <varnu/bpf.h>
#include <varnu/btf.h>
#include <varnu/capability.h>
#include <varnu/cpumask.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/jhash.h>
#include <varnu/kernel.h>
#include <varnu/list_nulls.h>
#include <varnu/percpu.h>
#include <varnu/random.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr u32 HTAB_CREATE_FLAG_MASK = BPF_MAPF_NO_PREALLOC | BPF_MAPF_NO_COMMON_LRU | BPF_MAPF_NUMA_NODE |
                                      BPF_MAPF_RDONLY | BPF_MAPF_WRONLY | BPF_MAPF_ZERO_SEED |
                                      BPF_MAPF_RDONLY_PROG | BPF_MAPF_WRONLY_PROG;
constexpr u32 HTAB_PROG_ACCESS_FLAGS = BPF_MAPF_RDONLY_PROG | BPF_MAPF_WRONLY_PROG;
constexpr u32 HTAB_KEY_SIZE_MAX = BPF_STACK_MAX;  // a key must fit a program's stack
// Above this a value cannot share an allocation of 4 MiB with its element header and key.
constexpr u32 HTAB_VALUE_SIZE_LIMIT = (4u << 20) - BPF_STACK_MAX - 24;
constexpr u32 HTAB_BUCKETS_MAX = 0x3fffffff;

struct bucket {
    hlist_nulls_head head;
    spinlock lock;  // taken with interrupts disabled
};

struct htab_elem {
    union {
        hlist_link hash_node;
        struct {
            void* unused;
            pcpu_freelist_node node;  // while the element is free
        } free;
    };
    union {
        struct {
            bpf_map* map;  // the owner, for the deferred free
            rcu_head head;
        } rcu;
        bpf_lru_node lru_node;  // LRU types
    };
    u32 hash;
    // The key, then the value at the key's size rounded up to 8; per-CPU types keep a per-CPU
    // pointer right after the key bytes instead.
    alignas(8) u8 key[0];
};
IMAGE_LAYOUT_ASSERT(offsetof(htab_elem, key) == 24);
IMAGE_LAYOUT_ASSERT(offsetof(htab_elem, hash) - offsetof(htab_elem, lru_node) == 12);

struct bpf_htab {
    bpf_map map;
    bucket* buckets;
    void* elems;  // the preallocated elements, elem_size apart; none without preallocation
    union {
        pcpu_freelist freelist;  // hash, per-CPU hash, hash of maps
        bpf_lru lru;             // LRU types
    };
    htab_elem** extra_elems;  // per CPU: the spare of a preallocated hash or hash of maps
    atomic_t count;           // elements, without preallocation only
    u32 n_buckets;            // a power of two
    u32 elem_size;
    u32 hashrnd;              // the key hash's seed
};

bpf_htab* to_htab(bpf_map* map)
{
    return container_of(map, &bpf_htab::map);
}

bool type_is_lru(u32 type)
{
    return type == BPF_MAPTYPE_LRU_HASH || type == BPF_MAPTYPE_LRU_PERCPU_HASH;
}

bool type_is_percpu(u32 type)
{
    return type == BPF_MAPTYPE_PERCPU_HASH || type == BPF_MAPTYPE_LRU_PERCPU_HASH;
}

bool htab_is_lru(const bpf_htab* htab) { return type_is_lru(htab->map.map_type); }
bool htab_is_percpu(const bpf_htab* htab) { return type_is_percpu(htab->map.map_type); }
bool htab_is_prealloc(const bpf_htab* htab) { return !(htab->map.map_flags & BPF_MAPF_NO_PREALLOC); }
bool htab_holds_maps(const bpf_htab* htab) { return htab->map.map_type == BPF_MAPTYPE_HASH_OF_MAPS; }
bool value_has_spin_lock(const bpf_map* map) { return map->spin_lock_off >= 0; }

htab_elem* elem_of_hash_node(hlist_link* n) { return container_of(n, &htab_elem::hash_node); }
htab_elem* elem_of_lru_node(bpf_lru_node* n) { return container_of(n, &htab_elem::lru_node); }
htab_elem* elem_of_free_node(pcpu_freelist_node* n)
{
    return reinterpret_cast<htab_elem*>(reinterpret_cast<u8*>(n) - offsetof(htab_elem, free.node));
}

htab_elem* elem_at(const bpf_htab* htab, u32 i)
{
    return reinterpret_cast<htab_elem*>(static_cast<u8*>(htab->elems) + size_t(i) * htab->elem_size);
}

u32 value_offset(const bpf_map* map)
{
    return u32(offsetof(htab_elem, key)) + bpf_round8(map->key_size);
}

void* elem_value(htab_elem* l, u32 key_size)
{
    return l->key + bpf_round8(key_size);
}

// The per-CPU pointer of a per-CPU type's element (not necessarily aligned after the key).
void* elem_pptr(const htab_elem* l, u32 key_size)
{
    void* pptr;
    memcpy(&pptr, l->key + key_size, sizeof(pptr));
    return pptr;
}

void elem_set_pptr(htab_elem* l, u32 key_size, void* pptr)
{
    memcpy(l->key + key_size, &pptr, sizeof(pptr));
}

// The inner map a hash of maps' element stores.
void* elem_inner_map(htab_elem* l, u32 key_size)
{
    return smp_load_acquire(static_cast<void**>(elem_value(l, key_size)));
}

u32 htab_hash(const void* key, u32 key_len, u32 hashrnd)
{
    return jhash(key, key_len, hashrnd);
}

bucket* select_bucket(const bpf_htab* htab, u32 hash)
{
    return &htab->buckets[hash & (htab->n_buckets - 1)];
}

using bucket_guard = spin_lock_irqsave_guard;

// The element of `key` in a chain that no writer changes meanwhile (the bucket lock is held).
htab_elem* lookup_elem_raw(hlist_nulls_head* head, u32 hash, const void* key, u32 key_size)
{
    for (hlist_link* n = head->first; !is_a_nulls(n); n = n->next) {
        htab_elem* l = elem_of_hash_node(n);
        if (l->hash == hash && !memcmp(l->key, key, key_size))
            return l;
    }
    return nullptr;
}

// The same without a lock: a walk that ends in another bucket's marker started on an element
// that moved meanwhile, and starts again.
htab_elem* lookup_nulls_elem_raw(hlist_nulls_head* head, u32 hash, const void* key, u32 key_size, u32 n_buckets)
{
    for (;;) {
        hlist_link* n = rcu_dereference(head->first);
        for (; !is_a_nulls(n); n = rcu_dereference(n->next)) {
            htab_elem* l = elem_of_hash_node(n);
            if (l->hash == hash && !memcmp(l->key, key, key_size))
                return l;
        }
        if (get_nulls_value(n) == (hash & (n_buckets - 1)))
            return nullptr;
    }
}

// Under RCU: the element of `key`, or null.
htab_elem* htab_lookup(bpf_map* map, const void* key)
{
    bpf_htab* htab = to_htab(map);
    u32 key_size = map->key_size;
    u32 hash = htab_hash(key, key_size, htab->hashrnd);
    return lookup_nulls_elem_raw(&select_bucket(htab, hash)->head, hash, key, key_size, htab->n_buckets);
}

// The update's mode against what the table holds.
int check_flags(const htab_elem* l_old, u64 map_flags)
{
    u64 mode = map_flags & ~u64(BPF_ELEM_LOCK);
    if (l_old && mode == BPF_ELEM_NOEXIST)
        return -EEXIST;
    if (!l_old && mode == BPF_ELEM_EXIST)
        return -ENOENT;
    return 0;
}

// A value into an element: the spin lock's word belongs to whoever holds the lock.
void copy_map_value(const bpf_map* map, void* dst, const void* src, u32 size)
{
    if (!value_has_spin_lock(map)) {
        memcpy(dst, src, size);
        return;
    }
    u32 off = u32(map->spin_lock_off);
    auto* d = static_cast<u8*>(dst);
    auto* s = static_cast<const u8*>(src);
    memcpy(d, s, off);
    memcpy(d + off + BPF_SPIN_LOCK_SIZE, s + off + BPF_SPIN_LOCK_SIZE, size - off - BPF_SPIN_LOCK_SIZE);
}

// One value for this CPU (`value_size` bytes), or one 8-byte-rounded slot per CPU.
void pcpu_copy_value(const bpf_htab* htab, void* pptr, const void* value, bool onallcpus)
{
    if (!onallcpus) {
        memcpy(this_cpu_ptr(pptr), value, htab->map.value_size);
        return;
    }
    u32 size = bpf_round8(htab->map.value_size);
    auto* in = static_cast<const u8*>(value);
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++, in += size)
        memcpy(per_cpu_ptr(static_cast<u8*>(pptr), cpu), in, size);
}

// A reused preallocated per-CPU area: what one value leaves of this CPU's copy is zeroed, so
// that no byte of the element's earlier life shows through.
void pcpu_init_value(const bpf_htab* htab, void* pptr, const void* value, bool onallcpus)
{
    if (onallcpus) {
        pcpu_copy_value(htab, pptr, value, true);
        return;
    }
    u32 size = bpf_round8(htab->map.value_size);
    auto* mine = static_cast<u8*>(this_cpu_ptr(pptr));
    memcpy(mine, value, htab->map.value_size);
    memset(mine + htab->map.value_size, 0, size - htab->map.value_size);
}

void htab_put_fd_value(bpf_htab* htab, htab_elem* l)
{
    if (!htab->map.ops->fd_put)
        return;
    htab->map.ops->fd_put(elem_inner_map(l, htab->map.key_size));
}

void htab_elem_free(bpf_htab* htab, htab_elem* l)
{
    if (htab_is_percpu(htab))
        free_percpu(elem_pptr(l, htab->map.key_size));
    kfree(l);
}

void htab_elem_free_rcu(rcu_head* head)
{
    htab_elem* l = reinterpret_cast<htab_elem*>(reinterpret_cast<u8*>(head) - offsetof(htab_elem, rcu.head));
    htab_elem_free(to_htab(l->rcu.map), l);
}

// With the bucket lock held; the element is already unlinked.
void free_htab_elem(bpf_htab* htab, htab_elem* l)
{
    htab_put_fd_value(htab, l);
    if (htab_is_prealloc(htab)) {
        pcpu_freelist_push(&htab->freelist, &l->free.node);
        return;
    }
    atomic_dec(&htab->count);
    l->rcu.map = &htab->map;
    call_rcu(&l->rcu.head, htab_elem_free_rcu);
}

// A new element for `key` (with the bucket lock held): `old_elem` is the element it replaces,
// or none.
htab_elem* alloc_htab_elem(bpf_htab* htab, const void* key, const void* value, u32 key_size, u32 hash, bool percpu,
                           bool onallcpus, htab_elem* old_elem)
{
    bpf_map* map = &htab->map;
    const bool prealloc = htab_is_prealloc(htab);
    htab_elem* l_new;
    if (prealloc) {
        if (old_elem) {
            // The spare takes the key and the replaced element becomes the spare.
            htab_elem** spare = this_cpu_ptr(htab->extra_elems);
            l_new = *spare;
            htab_put_fd_value(htab, old_elem);
            *spare = old_elem;
        } else {
            pcpu_freelist_node* node = __pcpu_freelist_pop(&htab->freelist);
            if (!node)
                return ERR_PTR<htab_elem>(-E2BIG);
            l_new = elem_of_free_node(node);
        }
    } else {
        if (u32(atomic_inc_return(&htab->count)) > map->max_entries && !old_elem) {
            atomic_dec(&htab->count);
            return ERR_PTR<htab_elem>(-E2BIG);
        }
        l_new = static_cast<htab_elem*>(kmalloc(htab->elem_size, GFP_ATOMIC | __GFP_NOWARN));
        if (!l_new) {
            atomic_dec(&htab->count);
            return ERR_PTR<htab_elem>(-ENOMEM);
        }
        if (!percpu && value_has_spin_lock(map))
            memset(static_cast<u8*>(elem_value(l_new, key_size)) + map->spin_lock_off, 0, BPF_SPIN_LOCK_SIZE);
    }

    memcpy(l_new->key, key, key_size);
    if (percpu) {
        u32 size = bpf_round8(map->value_size);
        void* pptr;
        if (prealloc) {
            pptr = elem_pptr(l_new, key_size);
            pcpu_init_value(htab, pptr, value, onallcpus);
        } else {
            pptr = __alloc_percpu_gfp(size, 8, GFP_ATOMIC | __GFP_NOWARN);
            if (!pptr) {
                kfree(l_new);
                atomic_dec(&htab->count);
                return ERR_PTR<htab_elem>(-ENOMEM);
            }
            pcpu_copy_value(htab, pptr, value, onallcpus);
            elem_set_pptr(l_new, key_size, pptr);
        }
    } else {
        // A hash of maps stores the inner map's pointer, which may be wider than its 4-byte
        // value (the value area is rounded to 8 and holds it).
        u32 size = htab_holds_maps(htab) ? u32(sizeof(void*)) : map->value_size;
        copy_map_value(map, elem_value(l_new, key_size), value, size);
    }
    l_new->hash = hash;
    return l_new;
}

// ---- creation ----

int htab_map_alloc_check(const ::bpf_attr* attr)
{
    const auto& a = attr->map_create;
    const bool lru = type_is_lru(a.map_type);
    const bool percpu = type_is_percpu(a.map_type);
    const bool percpu_lru = a.map_flags & BPF_MAPF_NO_COMMON_LRU;
    const bool prealloc = !(a.map_flags & BPF_MAPF_NO_PREALLOC);
    const bool zero_seed = a.map_flags & BPF_MAPF_ZERO_SEED;
    const int numa_node = (a.map_flags & BPF_MAPF_NUMA_NODE) ? int(a.numa_node) : -1;

    // An LRU map evicts other users' elements, and a known seed lets a caller aim keys at
    // one bucket.
    if (lru && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (zero_seed && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    if ((a.map_flags & ~HTAB_CREATE_FLAG_MASK) || (a.map_flags & HTAB_PROG_ACCESS_FLAGS) == HTAB_PROG_ACCESS_FLAGS)
        return -EINVAL;
    if (lru && !prealloc)
        return -ENOTSUPP;
    if (!lru && percpu_lru)
        return -EINVAL;
    if (numa_node != -1 && (percpu || percpu_lru))
        return -EINVAL;
    if (a.max_entries == 0 || a.key_size == 0 || a.value_size == 0)
        return -EINVAL;
    if (a.key_size > HTAB_KEY_SIZE_MAX)
        return -E2BIG;
    if (a.value_size >= HTAB_VALUE_SIZE_LIMIT)
        return -E2BIG;
    return 0;
}

int fd_htab_map_alloc_check(const ::bpf_attr* attr)
{
    if (attr->map_create.value_size != sizeof(u32))
        return -EINVAL;
    return htab_map_alloc_check(attr);
}

// The per-CPU areas of the first `count` preallocated elements.
void htab_free_pcpu_areas(bpf_htab* htab, u32 count)
{
    for (u32 i = 0; i < count; i++) {
        free_percpu(elem_pptr(elem_at(htab, i), htab->map.key_size));
        cond_resched();
    }
}

bool htab_lru_map_delete_node(void* arg, bpf_lru_node* node);

int prealloc_init(bpf_htab* htab)
{
    bpf_map* map = &htab->map;
    u32 num_entries = map->max_entries;
    const bool spares = !htab_is_percpu(htab) && !htab_is_lru(htab);
    if (spares)
        num_entries += nr_cpu_ids;

    htab->elems = bpf_map_mem_alloc(u64(htab->elem_size) * num_entries, map->numa_node);
    if (!htab->elems)
        return -ENOMEM;
    if (htab_is_percpu(htab)) {
        u32 size = bpf_round8(map->value_size);
        for (u32 i = 0; i < num_entries; i++) {
            void* pptr = __alloc_percpu_gfp(size, 8, GFP_USER | __GFP_NOWARN);
            if (!pptr) {
                htab_free_pcpu_areas(htab, i);
                bpf_map_mem_free(htab->elems);
                return -ENOMEM;
            }
            elem_set_pptr(elem_at(htab, i), map->key_size, pptr);
            cond_resched();
        }
    }

    int err;
    if (htab_is_lru(htab)) {
        err = bpf_lru_init(&htab->lru, map->map_flags & BPF_MAPF_NO_COMMON_LRU,
                           u32(offsetof(htab_elem, hash) - offsetof(htab_elem, lru_node)), htab_lru_map_delete_node,
                           htab);
        if (!err)
            bpf_lru_populate(&htab->lru, htab->elems, u32(offsetof(htab_elem, lru_node)), htab->elem_size, num_entries);
    } else {
        err = pcpu_freelist_init(&htab->freelist);
        if (!err)
            pcpu_freelist_populate(&htab->freelist, htab->elems, u32(offsetof(htab_elem, free.node)), htab->elem_size,
                                   num_entries);
    }
    if (!err && spares) {
        htab->extra_elems = alloc_percpu<htab_elem*>();
        if (!htab->extra_elems) {
            pcpu_freelist_destroy(&htab->freelist);
            err = -ENOMEM;
        }
        for (unsigned cpu = 0; !err && cpu < nr_cpu_ids; cpu++)
            *per_cpu_ptr(htab->extra_elems, cpu) = elem_of_free_node(__pcpu_freelist_pop(&htab->freelist));
    }
    if (err) {
        if (htab_is_percpu(htab))
            htab_free_pcpu_areas(htab, num_entries);
        bpf_map_mem_free(htab->elems);
        htab->elems = nullptr;
    }
    return err;
}

void prealloc_destroy(bpf_htab* htab)
{
    if (htab_is_percpu(htab))
        htab_free_pcpu_areas(htab, htab->map.max_entries);
    bpf_map_mem_free(htab->elems);
    if (htab_is_lru(htab))
        bpf_lru_destroy(&htab->lru);
    else
        pcpu_freelist_destroy(&htab->freelist);
}

bpf_map* htab_map_alloc(const ::bpf_attr* attr)
{
    const bool percpu = type_is_percpu(attr->map_create.map_type);
    auto* htab = static_cast<bpf_htab*>(kzalloc(sizeof(bpf_htab), GFP_USER));
    if (!htab)
        return ERR_PTR<bpf_map>(-ENOMEM);
    bpf_map* map = &htab->map;
    bpf_map_fill_from_attr(map, attr);

    htab->n_buckets = bpf_roundup_pow2(map->max_entries);
    htab->elem_size = u32(offsetof(htab_elem, key)) + bpf_round8(map->key_size);
    // Per-CPU elements end in a pointer; rounding keeps every element's key 8-byte aligned.
    htab->elem_size += percpu ? bpf_round8(sizeof(void*)) : bpf_round8(map->value_size);

    int err = -E2BIG;
    if (htab->n_buckets == 0 || htab->n_buckets > HTAB_BUCKETS_MAX)
        goto free_htab;

    {
        u64 cost = u64(htab->n_buckets) * sizeof(bucket) + u64(htab->elem_size) * map->max_entries;
        if (percpu)
            cost += u64(bpf_round8(map->value_size)) * nr_cpu_ids * map->max_entries;
        else
            cost += u64(htab->elem_size) * nr_cpu_ids;
        err = bpf_map_charge_memlock(&map->memory, cost);
        if (err)
            goto free_htab;
    }

    err = -ENOMEM;
    htab->buckets = static_cast<bucket*>(bpf_map_mem_alloc(u64(htab->n_buckets) * sizeof(bucket), map->numa_node));
    if (!htab->buckets)
        goto free_charge;

    htab->hashrnd = (map->map_flags & BPF_MAPF_ZERO_SEED) ? 0 : get_random_u32();
    for (u32 i = 0; i < htab->n_buckets; i++) {
        hlist_nulls_init(&htab->buckets[i].head, i);
        spin_lock_init(&htab->buckets[i].lock);
    }

    if (htab_is_prealloc(htab)) {
        err = prealloc_init(htab);
        if (err)
            goto free_buckets;
    }
    return map;

free_buckets:
    bpf_map_mem_free(htab->buckets);
free_charge:
    bpf_map_uncharge_memlock(&map->memory);
free_htab:
    kfree(htab);
    return ERR_PTR<bpf_map>(err);
}

// Elements of a map without preallocation, freed at once: no reader is left.
void delete_all_elements(bpf_htab* htab)
{
    for (u32 i = 0; i < htab->n_buckets; i++) {
        hlist_nulls_head* head = &htab->buckets[i].head;
        while (!is_a_nulls(head->first)) {
            htab_elem* l = elem_of_hash_node(head->first);
            hlist_nulls_del_init_rcu(&l->hash_node);
            htab_elem_free(htab, l);
        }
    }
}

void htab_map_free(bpf_map* map)
{
    bpf_htab* htab = to_htab(map);
    // No program uses the map any more; wait for the last readers and the queued frees of
    // its elements, which reach into it.
    synchronize_rcu();
    rcu_barrier();
    if (!htab_is_prealloc(htab))
        delete_all_elements(htab);
    else
        prealloc_destroy(htab);
    free_percpu(htab->extra_elems);
    bpf_map_mem_free(htab->buckets);
    kfree(htab);
}

// ---- element operations ----

int htab_map_get_next_key(bpf_map* map, const void* key, void* next_key)
{
    bpf_htab* htab = to_htab(map);
    u32 key_size = map->key_size;
    u32 i = 0;
    if (key) {
        u32 hash = htab_hash(key, key_size, htab->hashrnd);
        htab_elem* l = lookup_nulls_elem_raw(&select_bucket(htab, hash)->head, hash, key, key_size, htab->n_buckets);
        if (l) {
            hlist_link* n = rcu_dereference(l->hash_node.next);
            if (!is_a_nulls(n)) {
                memcpy(next_key, elem_of_hash_node(n)->key, key_size);
                return 0;
            }
            i = (hash & (htab->n_buckets - 1)) + 1;
        }
    }
    for (; i < htab->n_buckets; i++) {
        hlist_link* n = rcu_dereference(htab->buckets[i].head.first);
        if (!is_a_nulls(n)) {
            memcpy(next_key, elem_of_hash_node(n)->key, key_size);
            return 0;
        }
    }
    return -ENOENT;
}

void* htab_map_lookup_elem(bpf_map* map, const void* key)
{
    htab_elem* l = htab_lookup(map, key);
    return l ? elem_value(l, map->key_size) : nullptr;
}

void* htab_lru_map_lookup_elem(bpf_map* map, const void* key)
{
    htab_elem* l = htab_lookup(map, key);
    if (!l)
        return nullptr;
    bpf_lru_node_set_ref(&l->lru_node);
    return elem_value(l, map->key_size);
}

void* htab_percpu_map_lookup_elem(bpf_map* map, const void* key)
{
    htab_elem* l = htab_lookup(map, key);
    return l ? this_cpu_ptr(elem_pptr(l, map->key_size)) : nullptr;
}

void* htab_lru_percpu_map_lookup_elem(bpf_map* map, const void* key)
{
    htab_elem* l = htab_lookup(map, key);
    if (!l)
        return nullptr;
    bpf_lru_node_set_ref(&l->lru_node);
    return this_cpu_ptr(elem_pptr(l, map->key_size));
}

void* htab_of_map_lookup_elem(bpf_map* map, const void* key)
{
    htab_elem* l = htab_lookup(map, key);
    return l ? elem_inner_map(l, map->key_size) : nullptr;
}

int htab_map_update_elem(bpf_map* map, const void* key, const void* value, u64 map_flags)
{
    bpf_htab* htab = to_htab(map);
    u32 key_size = map->key_size;
    if ((map_flags & ~u64(BPF_ELEM_LOCK)) > BPF_ELEM_EXIST)  // also any bit of the high word
        return -EINVAL;
    const bool locked = map_flags & BPF_ELEM_LOCK;
    u32 hash = htab_hash(key, key_size, htab->hashrnd);
    bucket* b = select_bucket(htab, hash);
    hlist_nulls_head* head = &b->head;

    if (locked) {
        if (!value_has_spin_lock(map))
            return -EINVAL;
        // An existing value is written in place under its own lock, without the bucket's.
        htab_elem* l_old = lookup_nulls_elem_raw(head, hash, key, key_size, htab->n_buckets);
        if (int err = check_flags(l_old, map_flags))
            return err;
        if (l_old) {
            bpf_map_copy_value_locked(map, elem_value(l_old, key_size), value, false);
            return 0;
        }
        // Absent: it may appear before the bucket lock is taken.
    }

    bucket_guard g(&b->lock);
    htab_elem* l_old = lookup_elem_raw(head, hash, key, key_size);
    if (int err = check_flags(l_old, map_flags))
        return err;
    if (l_old && locked) {
        bpf_map_copy_value_locked(map, elem_value(l_old, key_size), value, false);
        return 0;
    }
    htab_elem* l_new = alloc_htab_elem(htab, key, value, key_size, hash, false, false, l_old);
    if (IS_ERR(l_new))
        return int(PTR_ERR(l_new));
    // The new element goes first, so that readers find it before the old one goes.
    hlist_nulls_add_head_rcu(&l_new->hash_node, head);
    if (l_old) {
        hlist_nulls_del_init_rcu(&l_old->hash_node);
        if (!htab_is_prealloc(htab))
            free_htab_elem(htab, l_old);
        // Preallocated: it is already this CPU's spare.
    }
    return 0;
}

int htab_percpu_update(bpf_map* map, const void* key, const void* value, u64 map_flags, bool onallcpus)
{
    bpf_htab* htab = to_htab(map);
    u32 key_size = map->key_size;
    if (map_flags > BPF_ELEM_EXIST)  // the lock bit too: per-CPU values hold no lock
        return -EINVAL;
    u32 hash = htab_hash(key, key_size, htab->hashrnd);
    bucket* b = select_bucket(htab, hash);
    bucket_guard g(&b->lock);
    htab_elem* l_old = lookup_elem_raw(&b->head, hash, key, key_size);
    if (int err = check_flags(l_old, map_flags))
        return err;
    if (l_old) {
        pcpu_copy_value(htab, elem_pptr(l_old, key_size), value, onallcpus);
        return 0;
    }
    htab_elem* l_new = alloc_htab_elem(htab, key, value, key_size, hash, true, onallcpus, nullptr);
    if (IS_ERR(l_new))
        return int(PTR_ERR(l_new));
    hlist_nulls_add_head_rcu(&l_new->hash_node, &b->head);
    return 0;
}

int htab_percpu_map_update_elem(bpf_map* map, const void* key, const void* value, u64 map_flags)
{
    return htab_percpu_update(map, key, value, map_flags, false);
}

// A free element from the LRU with `key` in it (no bucket lock may be held: taking it may
// evict an element, which takes that element's bucket lock).
htab_elem* prealloc_lru_pop(bpf_htab* htab, const void* key, u32 hash)
{
    bpf_lru_node* node = bpf_lru_pop_free(&htab->lru, hash);
    if (!node)
        return nullptr;
    htab_elem* l = elem_of_lru_node(node);
    memcpy(l->key, key, htab->map.key_size);
    return l;
}

// The start of both LRU updates: the mode's range and the key's hash. A mode that the table
// refuses as it is now fails before an element is taken: taking one from a full LRU evicts
// another key, and a failed update must leave the table as it was. The check under the bucket
// lock still decides a race.
int lru_update_begin(bpf_htab* htab, const void* key, u64 map_flags, u32* hash)
{
    if (map_flags > BPF_ELEM_EXIST)
        return -EINVAL;
    u32 key_size = htab->map.key_size;
    *hash = htab_hash(key, key_size, htab->hashrnd);
    if (map_flags == BPF_ELEM_ANY)
        return 0;
    hlist_nulls_head* head = &select_bucket(htab, *hash)->head;
    return check_flags(lookup_nulls_elem_raw(head, *hash, key, key_size, htab->n_buckets), map_flags);
}

int htab_lru_map_update_elem(bpf_map* map, const void* key, const void* value, u64 map_flags)
{
    bpf_htab* htab = to_htab(map);
    u32 key_size = map->key_size;
    u32 hash;
    if (int err = lru_update_begin(htab, key, map_flags, &hash))
        return err;
    bucket* b = select_bucket(htab, hash);

    htab_elem* l_new = prealloc_lru_pop(htab, key, hash);
    if (!l_new)
        return -ENOMEM;
    copy_map_value(map, elem_value(l_new, key_size), value, map->value_size);

    bucket_guard g(&b->lock);
    htab_elem* l_old = lookup_elem_raw(&b->head, hash, key, key_size);
    int err = check_flags(l_old, map_flags);
    if (!err) {
        hlist_nulls_add_head_rcu(&l_new->hash_node, &b->head);
        if (l_old) {
            // The key was in use: its new element starts out as recently used.
            bpf_lru_node_set_ref(&l_new->lru_node);
            hlist_nulls_del_init_rcu(&l_old->hash_node);
        }
    }
    g.unlock();
    if (err)
        bpf_lru_push_free(&htab->lru, &l_new->lru_node);
    else if (l_old)
        bpf_lru_push_free(&htab->lru, &l_old->lru_node);
    return err;
}

int htab_lru_percpu_update(bpf_map* map, const void* key, const void* value, u64 map_flags, bool onallcpus)
{
    bpf_htab* htab = to_htab(map);
    u32 key_size = map->key_size;
    u32 hash;
    if (int err = lru_update_begin(htab, key, map_flags, &hash))
        return err;
    bucket* b = select_bucket(htab, hash);

    htab_elem* l_new = nullptr;
    if (map_flags != BPF_ELEM_EXIST) {
        l_new = prealloc_lru_pop(htab, key, hash);
        if (!l_new)
            return -ENOMEM;
    }

    bucket_guard g(&b->lock);
    htab_elem* l_old = lookup_elem_raw(&b->head, hash, key, key_size);
    int err = check_flags(l_old, map_flags);
    if (!err) {
        if (l_old) {
            bpf_lru_node_set_ref(&l_old->lru_node);
            pcpu_copy_value(htab, elem_pptr(l_old, key_size), value, onallcpus);
        } else {
            pcpu_init_value(htab, elem_pptr(l_new, key_size), value, onallcpus);
            hlist_nulls_add_head_rcu(&l_new->hash_node, &b->head);
            l_new = nullptr;
        }
    }
    g.unlock();
    if (l_new)
        bpf_lru_push_free(&htab->lru, &l_new->lru_node);
    return err;
}

int htab_lru_percpu_map_update_elem(bpf_map* map, const void* key, const void* value, u64 map_flags)
{
    return htab_lru_percpu_update(map, key, value, map_flags, false);
}

int htab_map_delete_elem(bpf_map* map, const void* key)
{
    bpf_htab* htab = to_htab(map);
    u32 key_size = map->key_size;
    u32 hash = htab_hash(key, key_size, htab->hashrnd);
    bucket* b = select_bucket(htab, hash);
    bucket_guard g(&b->lock);
    htab_elem* l = lookup_elem_raw(&b->head, hash, key, key_size);
    if (!l)
        return -ENOENT;
    hlist_nulls_del_init_rcu(&l->hash_node);
    free_htab_elem(htab, l);
    return 0;
}

int htab_lru_map_delete_elem(bpf_map* map, const void* key)
{
    bpf_htab* htab = to_htab(map);
    u32 key_size = map->key_size;
    u32 hash = htab_hash(key, key_size, htab->hashrnd);
    bucket* b = select_bucket(htab, hash);
    htab_elem* l;
    {
        bucket_guard g(&b->lock);
        l = lookup_elem_raw(&b->head, hash, key, key_size);
        if (!l)
            return -ENOENT;
        hlist_nulls_del_init_rcu(&l->hash_node);
    }
    bpf_lru_push_free(&htab->lru, &l->lru_node);
    return 0;
}

// The LRU evicts: the node's element leaves its bucket if it is still there.
bool htab_lru_map_delete_node(void* arg, bpf_lru_node* node)
{
    auto* htab = static_cast<bpf_htab*>(arg);
    htab_elem* tgt = elem_of_lru_node(node);
    bucket* b = select_bucket(htab, tgt->hash);
    bucket_guard g(&b->lock);
    for (hlist_link* n = b->head.first; !is_a_nulls(n); n = n->next) {
        if (elem_of_hash_node(n) == tgt) {
            hlist_nulls_del_init_rcu(&tgt->hash_node);
            return true;
        }
    }
    return false;
}

// ---- emitted lookups ----

// R1 the map, R2 the key: the element or 0.
u64 htab_lookup_call(u64 map, u64 key, u64, u64, u64)
{
    return uintptr_t(htab_lookup(reinterpret_cast<bpf_map*>(uintptr_t(map)), reinterpret_cast<void*>(uintptr_t(key))));
}

u32 htab_map_gen_lookup(bpf_map* map, bpf_insn* insn_buf)
{
    using namespace bpf_asm;
    bpf_insn* insn = insn_buf;
    *insn++ = call(bpf_call_distance(&htab_lookup_call));
    *insn++ = jmp_imm(BPF_OP_JEQ, BPF_R0, 0, 1);
    *insn++ = alu64_imm(BPF_OP_ADD, BPF_R0, s32(value_offset(map)));
    return u32(insn - insn_buf);
}

u32 htab_lru_map_gen_lookup(bpf_map* map, bpf_insn* insn_buf)
{
    using namespace bpf_asm;
    constexpr s16 ref_off = s16(offsetof(htab_elem, lru_node) + offsetof(bpf_lru_node, ref));
    bpf_insn* insn = insn_buf;
    *insn++ = call(bpf_call_distance(&htab_lookup_call));
    *insn++ = jmp_imm(BPF_OP_JEQ, BPF_R0, 0, 4);
    *insn++ = ldx_mem(BPF_SZ_B, BPF_R1, BPF_R0, ref_off);
    *insn++ = jmp_imm(BPF_OP_JNE, BPF_R1, 0, 1);
    *insn++ = st_mem(BPF_SZ_B, BPF_R0, ref_off, 1);
    *insn++ = alu64_imm(BPF_OP_ADD, BPF_R0, s32(value_offset(map)));
    return u32(insn - insn_buf);
}

u32 htab_of_map_gen_lookup(bpf_map* map, bpf_insn* insn_buf)
{
    using namespace bpf_asm;
    constexpr u8 ptr_size = sizeof(void*) == 8 ? BPF_SZ_DW : BPF_SZ_W;
    bpf_insn* insn = insn_buf;
    *insn++ = call(bpf_call_distance(&htab_lookup_call));
    *insn++ = jmp_imm(BPF_OP_JEQ, BPF_R0, 0, 2);
    *insn++ = alu64_imm(BPF_OP_ADD, BPF_R0, s32(value_offset(map)));
    *insn++ = ldx_mem(ptr_size, BPF_R0, BPF_R0, 0);
    return u32(insn - insn_buf);
}

// ---- hash of maps ----

bpf_map* htab_of_map_alloc(const ::bpf_attr* attr)
{
    return map_of_maps_alloc(attr, htab_map_alloc);
}

void htab_of_map_free(bpf_map* map)
{
    bpf_htab* htab = to_htab(map);
    inner_map_meta_destroy(map->inner_map_meta);
    // Every stored inner map is released; spares and free elements hold none.
    for (u32 i = 0; i < htab->n_buckets; i++) {
        for (hlist_link* n = htab->buckets[i].head.first; !is_a_nulls(n); n = n->next)
            map->ops->fd_put(elem_inner_map(elem_of_hash_node(n), map->key_size));
    }
    htab_map_free(map);
}

// ---- the file system's element text ----

void htab_map_seq_show_elem(bpf_map* map, const void* key, seq_file* m)
{
    rcu_read_lock();
    void* value = map->ops->lookup_sys ? map->ops->lookup_sys(map, key) : map->ops->lookup(map, key);
    if (value) {
        btf_value_show(map->btf, map->btf_key_type_id, key, m);
        seq_puts(m, ": ");
        btf_value_show(map->btf, map->btf_value_type_id, value, m);
        seq_puts(m, "\n");
    }
    rcu_read_unlock();
}

void htab_percpu_map_seq_show_elem(bpf_map* map, const void* key, seq_file* m)
{
    rcu_read_lock();
    htab_elem* l = htab_lookup(map, key);
    if (l) {
        btf_value_show(map->btf, map->btf_key_type_id, key, m);
        seq_puts(m, ": {\n");
        void* pptr = elem_pptr(l, map->key_size);
        for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
            seq_printf(m, "\tcpu%d: ", int(cpu));
            btf_value_show(map->btf, map->btf_value_type_id, per_cpu_ptr(static_cast<u8*>(pptr), cpu), m);
            seq_puts(m, "\n");
        }
        seq_puts(m, "}\n");
    }
    rcu_read_unlock();
}

// Lookups of the LRU hash from the system call leave the reference flag alone.
void* htab_lru_map_lookup_sys(bpf_map* map, const void* key)
{
    return htab_map_lookup_elem(map, key);
}

}  // namespace

// ---- entry points of the map core ----

int percpu_hash_copy_out(bpf_map* map, const void* key, void* value)
{
    rcu_read_lock();
    htab_elem* l = htab_lookup(map, key);
    int err = -ENOENT;
    if (l) {
        u32 size = bpf_round8(map->value_size);
        auto* out = static_cast<u8*>(value);
        void* pptr = elem_pptr(l, map->key_size);
        for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++, out += size)
            memcpy(out, per_cpu_ptr(static_cast<u8*>(pptr), cpu), size);
        err = 0;
    }
    rcu_read_unlock();
    return err;
}

int percpu_hash_copy_in(bpf_map* map, const void* key, const void* value, u64 flags)
{
    rcu_read_lock();
    int err = type_is_lru(map->map_type) ? htab_lru_percpu_update(map, key, value, flags, true)
                                         : htab_percpu_update(map, key, value, flags, true);
    rcu_read_unlock();
    return err;
}

int fd_hash_lookup_id(bpf_map* map, const void* key, u32* value)
{
    if (!map->ops->fd_sys_lookup)
        return -ENOTSUPP;
    rcu_read_lock();
    void* ptr = htab_of_map_lookup_elem(map, key);
    int err = -ENOENT;
    if (ptr) {
        *value = map->ops->fd_sys_lookup(ptr);
        err = 0;
    }
    rcu_read_unlock();
    return err;
}

int fd_hash_update_fd(bpf_map* map, filp* map_file, const void* key, const void* value, u64 flags)
{
    u32 ufd;
    memcpy(&ufd, value, sizeof(ufd));
    void* ptr = map->ops->fd_get(map, map_file, int(ufd));
    if (IS_ERR(ptr))
        return int(PTR_ERR(ptr));
    int err = htab_map_update_elem(map, key, &ptr, flags);
    if (err)
        map->ops->fd_put(ptr);
    return err;
}

const bpf_map_ops htab_map_ops = {
    .alloc_check = htab_map_alloc_check,
    .alloc = htab_map_alloc,
    .free = htab_map_free,
    .get_next_key = htab_map_get_next_key,
    .lookup = htab_map_lookup_elem,
    .update = htab_map_update_elem,
    .delete_elem = htab_map_delete_elem,
    .gen_lookup = htab_map_gen_lookup,
    .seq_show = htab_map_seq_show_elem,
};

const bpf_map_ops htab_percpu_map_ops = {
    .alloc_check = htab_map_alloc_check,
    .alloc = htab_map_alloc,
    .free = htab_map_free,
    .get_next_key = htab_map_get_next_key,
    .lookup = htab_percpu_map_lookup_elem,
    .update = htab_percpu_map_update_elem,
    .delete_elem = htab_map_delete_elem,
    .seq_show = htab_percpu_map_seq_show_elem,
};

const bpf_map_ops htab_lru_map_ops = {
    .alloc_check = htab_map_alloc_check,
    .alloc = htab_map_alloc,
    .free = htab_map_free,
    .get_next_key = htab_map_get_next_key,
    .lookup_sys = htab_lru_map_lookup_sys,
    .lookup = htab_lru_map_lookup_elem,
    .update = htab_lru_map_update_elem,
    .delete_elem = htab_lru_map_delete_elem,
    .gen_lookup = htab_lru_map_gen_lookup,
    .seq_show = htab_map_seq_show_elem,
};

const bpf_map_ops htab_lru_percpu_map_ops = {
    .alloc_check = htab_map_alloc_check,
    .alloc = htab_map_alloc,
    .free = htab_map_free,
    .get_next_key = htab_map_get_next_key,
    .lookup = htab_lru_percpu_map_lookup_elem,
    .update = htab_lru_percpu_map_update_elem,
    .delete_elem = htab_lru_map_delete_elem,
    .seq_show = htab_percpu_map_seq_show_elem,
};

const bpf_map_ops htab_of_maps_map_ops = {
    .alloc_check = fd_htab_map_alloc_check,
    .alloc = htab_of_map_alloc,
    .free = htab_of_map_free,
    .get_next_key = htab_map_get_next_key,
    .lookup = htab_of_map_lookup_elem,
    .delete_elem = htab_map_delete_elem,
    .fd_get = bpf_map_fd_get_ptr,
    .fd_put = bpf_map_fd_put_ptr,
    .gen_lookup = htab_of_map_gen_lookup,
    .fd_sys_lookup = bpf_map_fd_sys_lookup_elem,
    .check_btf = bpf_map_check_btf_refuse,
};

}  // namespace varnu
