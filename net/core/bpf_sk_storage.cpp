// Socket-local storage (map type 24). Each socket that holds a value has one sock_storage: a
// list of its elements (one per map) and a small cache indexed by the map's cache slot. Each
// map keeps its elements in a few hashed buckets so that freeing the map finds them all.
//
// Lock order: a socket's storage lock, then a map bucket's lock; both with bottom halves off,
// since programs run in softirq context. Readers walk the socket's list under RCU; elements
// and storages are freed after a grace period. An element is linked to its socket while its
// snode is hashed, and to its map while its map_node is hashed.
#include <net/bpf_sk_storage.h>
#include <net/sock.h>
#include <uapi/varnu/bpf.h>
#include <uapi/varnu/capability.h>
#include <varnu/bpf.h>
#include <varnu/btf.h>
#include <varnu/capability.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/kernel.h>
#include <varnu/list.h>
#include <varnu/net.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr unsigned SOCK_STORAGE_CACHE_SIZE = 16;
// The charged header of an element: user-visible limits (value size below 0xffc0, the
// option-memory budget) are computed with it, whatever the record below occupies.
constexpr u32 SOCK_STORAGE_ELEM_HDR = 64;
constexpr u32 SOCK_STORAGE_CHARGE = 80;
constexpr u32 SOCK_STORAGE_MAP_CHARGE = 168;
// Exclusive: 65471 bytes at most, so that header and value fit the 16-bit element size.
constexpr u32 SOCK_STORAGE_VALUE_MAX = 0xffc0;
constexpr u32 SOCK_STORAGE_CREATE_FLAGS = BPF_MAPF_NO_PREALLOC | BPF_MAPF_CLONE;

struct sock_storage_map;
struct sock_storage;

struct storage_bucket {
    hlist_head list;
    spinlock lock;
};

struct sock_storage_elem {
    hlist_link map_node;     // in the map's bucket (bucket lock)
    hlist_link snode;        // in the socket's list (storage lock)
    sock_storage* storage;
    rcu_head rcu;
    sock_storage_map* smap;  // the data starts here: the map, then the value at the header's end
};
static_assert(sizeof(sock_storage_elem) <= SOCK_STORAGE_ELEM_HDR);

u8* elem_value(sock_storage_elem* e) { return reinterpret_cast<u8*>(e) + SOCK_STORAGE_ELEM_HDR; }

struct sock_storage {
    sock_storage_elem* cache[SOCK_STORAGE_CACHE_SIZE];  // RCU
    hlist_head list;                                    // the socket's elements (lock)
    sock* sk;
    rcu_head rcu;
    spinlock lock;
};

struct sock_storage_map {
    bpf_map map;
    storage_bucket* buckets;
    u32 bucket_log;
    u16 elem_size;
    u16 cache_idx;
};

u32 cache_counter;  // every new map takes the next slot

sock_storage_map* to_smap(bpf_map* map) { return container_of(map, &sock_storage_map::map); }

storage_bucket* select_bucket(sock_storage_map* smap, sock_storage_elem* e)
{
    const u32 h = u32(reinterpret_cast<uintptr_t>(e)) * 0x61c88647u;
    return &smap->buckets[h >> (32 - smap->bucket_log)];
}

sock_storage* storage_of(const sock* sk) { return static_cast<sock_storage*>(rcu_dereference(sk->sk_bpf_storage)); }

int sock_storage_charge(sock* sk, u32 size)
{
    const int limit = READ_ONCE(sysctl_optmem_max);
    if (size <= u32(limit) && atomic_read(&sk->sk_omem_alloc) + long(size) < long(limit)) {
        atomic_add(int(size), &sk->sk_omem_alloc);
        return 0;
    }
    return -ENOMEM;
}

void sock_storage_uncharge(sock* sk, u32 size) { atomic_sub(int(size), &sk->sk_omem_alloc); }

bool map_linked(const sock_storage_elem* e) { return !hlist_unlinked(&e->map_node); }
bool sock_linked(const sock_storage_elem* e) { return !hlist_unlinked(&e->snode); }

void copy_value(bpf_map* map, void* dst, const void* src)
{
    if (map->spin_lock_off < 0) {
        memcpy(dst, src, map->value_size);
        return;
    }
    // The lock word of the destination stays as it is.
    const u32 off = u32(map->spin_lock_off);
    memcpy(dst, src, off);
    memcpy(static_cast<u8*>(dst) + off + BPF_SPIN_LOCK_SIZE, static_cast<const u8*>(src) + off + BPF_SPIN_LOCK_SIZE,
           map->value_size - off - BPF_SPIN_LOCK_SIZE);
}

sock_storage_elem* alloc_elem(sock_storage_map* smap, sock* sk, const void* value, bool charge)
{
    if (charge && sock_storage_charge(sk, smap->elem_size))
        return nullptr;
    auto* e = static_cast<sock_storage_elem*>(kzalloc(smap->elem_size, GFP_ATOMIC | __GFP_NOWARN));
    if (!e) {
        if (charge)
            sock_storage_uncharge(sk, smap->elem_size);
        return nullptr;
    }
    e->smap = smap;
    if (value)
        copy_value(&smap->map, elem_value(e), value);
    return e;
}

void free_storage_rcu(rcu_head* head) { kfree(container_of(head, &sock_storage::rcu)); }
void free_elem_rcu(rcu_head* head) { kfree(container_of(head, &sock_storage_elem::rcu)); }

// The storage lock held. True when the storage became empty and must be freed by the caller
// after releasing the lock.
bool sock_storage_unlink_elem(sock_storage* st, sock_storage_elem* e, bool uncharge)
{
    sock* sk = st->sk;
    if (uncharge)
        sock_storage_uncharge(sk, e->smap->elem_size);
    hlist_unlink_init_rcu(&e->snode);
    bool free_storage = false;
    if (hlist_is_empty(&st->list)) {
        sock_storage_uncharge(sk, SOCK_STORAGE_CHARGE);
        // The storage stays reachable for readers that already found it; new readers see none.
        rcu_assign_pointer(reinterpret_cast<sock_storage*&>(sk->sk_bpf_storage), static_cast<sock_storage*>(nullptr));
        st->sk = nullptr;
        free_storage = true;
    }
    sock_storage_elem** slot = &st->cache[e->smap->cache_idx];
    if (rcu_dereference(*slot) == e)
        rcu_assign_pointer(*slot, static_cast<sock_storage_elem*>(nullptr));
    call_rcu(&e->rcu, free_elem_rcu);
    return free_storage;
}

void unlink_elem_from_sock(sock_storage_elem* e, bool uncharge)
{
    sock_storage* st = READ_ONCE(e->storage);
    bool free_storage = false;
    {
        spin_lock_bh_guard g(&st->lock);
        if (sock_linked(e))
            free_storage = sock_storage_unlink_elem(st, e, uncharge);
    }
    if (free_storage)
        call_rcu(&st->rcu, free_storage_rcu);
}

void unlink_elem_from_map(sock_storage_elem* e)
{
    storage_bucket* b = select_bucket(e->smap, e);
    spin_lock_bh_guard g(&b->lock);
    if (map_linked(e))
        hlist_unlink_init_rcu(&e->map_node);
}

void link_elem_to_map(sock_storage_map* smap, sock_storage_elem* e)
{
    storage_bucket* b = select_bucket(smap, e);
    spin_lock_bh_guard g(&b->lock);
    hlist_push_front_rcu(&e->map_node, &b->list);
}

// The storage lock held (or the storage not yet published).
void link_elem_to_sock(sock_storage* st, sock_storage_elem* e)
{
    e->storage = st;
    hlist_push_front_rcu(&e->snode, &st->list);
}

sock_storage_elem* sock_storage_find(sock_storage* st, sock_storage_map* smap, bool cacheit)
{
    sock_storage_elem* e = rcu_dereference(st->cache[smap->cache_idx]);
    if (e && e->smap == smap)
        return e;
    e = nullptr;
    for (sock_storage_elem* cur : hlist_entries_rcu(&st->list, &sock_storage_elem::snode)) {
        if (cur->smap == smap) {
            e = cur;
            break;
        }
    }
    if (!e)
        return nullptr;
    if (cacheit) {
        spin_lock_bh_guard g(&st->lock);
        // Only an element that is still on the socket may enter the cache: a removed one
        // would outlive its grace period there.
        if (sock_linked(e))
            rcu_assign_pointer(st->cache[smap->cache_idx], e);
    }
    return e;
}

sock_storage_elem* lookup(sock* sk, bpf_map* map, bool cacheit)
{
    sock_storage* st = storage_of(sk);
    return st ? sock_storage_find(st, to_smap(map), cacheit) : nullptr;
}

int sock_storage_attach(sock* sk, sock_storage_map* smap, sock_storage_elem* first)
{
    if (sock_storage_charge(sk, SOCK_STORAGE_CHARGE))
        return -ENOMEM;
    auto* st = static_cast<sock_storage*>(kzalloc(sizeof(sock_storage), GFP_ATOMIC | __GFP_NOWARN));
    if (!st) {
        sock_storage_uncharge(sk, SOCK_STORAGE_CHARGE);
        return -ENOMEM;
    }
    spin_lock_init(&st->lock);
    hlist_init(&st->list);
    st->sk = sk;
    link_elem_to_map(smap, first);
    link_elem_to_sock(st, first);
    void* expected = nullptr;
    if (!try_cmpxchg(&sk->sk_bpf_storage, &expected, static_cast<void*>(st))) {
        // Another writer attached a storage first: undo ours and let the caller retry.
        unlink_elem_from_map(first);
        hlist_unlink_init_rcu(&first->snode);
        sock_storage_uncharge(sk, SOCK_STORAGE_CHARGE);
        kfree(st);
        return -EAGAIN;
    }
    return 0;
}

}  // namespace

// ---- updates ----

namespace {

bool flags_valid(bpf_map* map, u64 flags)
{
    if (flags >> 32)
        return false;
    if ((flags & ~u64(BPF_ELEM_LOCK)) > BPF_ELEM_EXIST)
        return false;
    if ((flags & BPF_ELEM_LOCK) && map->spin_lock_off < 0)
        return false;
    return true;
}

int check_flags(const sock_storage_elem* old, u64 flags)
{
    if (old && (flags & ~u64(BPF_ELEM_LOCK)) == BPF_ELEM_NOEXIST)
        return -EEXIST;
    if (!old && (flags & ~u64(BPF_ELEM_LOCK)) == BPF_ELEM_EXIST)
        return -ENOENT;
    return 0;
}

}  // namespace

void* sock_storage_set(sock* sk, bpf_map* map, const void* value, u64 flags)
{
    sock_storage_map* smap = to_smap(map);
    if (!flags_valid(map, flags))
        return ERR_PTR<void>(-EINVAL);

    sock_storage* st = storage_of(sk);
    if (!st || hlist_is_empty(&st->list)) {
        if ((flags & ~u64(BPF_ELEM_LOCK)) == BPF_ELEM_EXIST)
            return ERR_PTR<void>(-ENOENT);
        sock_storage_elem* e = alloc_elem(smap, sk, value, true);
        if (!e)
            return ERR_PTR<void>(-ENOMEM);
        const int err = sock_storage_attach(sk, smap, e);
        if (err) {
            kfree(e);
            sock_storage_uncharge(sk, smap->elem_size);
            return ERR_PTR<void>(err);
        }
        return elem_value(e);
    }

    if ((flags & BPF_ELEM_LOCK) && !(flags & BPF_ELEM_NOEXIST)) {
        // A locked copy into the existing value needs no new element and no storage lock.
        sock_storage_elem* old = sock_storage_find(st, smap, false);
        const int err = check_flags(old, flags);
        if (err)
            return ERR_PTR<void>(err);
        if (old && sock_linked(old)) {
            bpf_map_copy_value_locked(map, elem_value(old), value, false);
            return elem_value(old);
        }
    }

    spin_lock_bh_guard g(&st->lock);
    // A concurrent delete removed the last element: the storage is on its way out.
    if (hlist_is_empty(&st->list))
        return ERR_PTR<void>(-EAGAIN);
    sock_storage_elem* old = sock_storage_find(st, smap, false);
    const int err = check_flags(old, flags);
    if (err)
        return ERR_PTR<void>(err);
    if (old && (flags & BPF_ELEM_LOCK)) {
        bpf_map_copy_value_locked(map, elem_value(old), value, false);
        return elem_value(old);
    }
    // The replacement inherits the old element's charge.
    sock_storage_elem* e = alloc_elem(smap, sk, value, !old);
    if (!e)
        return ERR_PTR<void>(-ENOMEM);
    link_elem_to_map(smap, e);
    link_elem_to_sock(st, e);
    if (old) {
        unlink_elem_from_map(old);
        (void)sock_storage_unlink_elem(st, old, false);  // the list holds the new one: not empty
    }
    return elem_value(e);
}

int sock_storage_remove(sock* sk, bpf_map* map)
{
    sock_storage_elem* e = lookup(sk, map, false);
    if (!e)
        return -ENOENT;
    unlink_elem_from_map(e);
    unlink_elem_from_sock(e, true);
    return 0;
}

void sock_storage_destroy_all(sock* sk)
{
    sock_storage* st = storage_of(sk);
    if (!st)
        return;
    bool free_storage = false;
    {
        spin_lock_bh_guard g(&st->lock);
        for (sock_storage_elem* e : hlist_entries_safe(&st->list, &sock_storage_elem::snode)) {
            unlink_elem_from_map(e);
            free_storage = sock_storage_unlink_elem(st, e, true);
        }
    }
    if (free_storage)
        call_rcu(&st->rcu, free_storage_rcu);
}

namespace {

int copy_storage_locked(const sock* parent, sock* child)
{
    sock_storage* st = storage_of(parent);
    if (!st)
        return 0;
    sock_storage* new_st = nullptr;
    for (sock_storage_elem* e : hlist_entries_rcu(&st->list, &sock_storage_elem::snode)) {
        sock_storage_map* smap = READ_ONCE(e->smap);
        if (!(smap->map.map_flags & BPF_MAPF_CLONE))
            continue;
        // A map on its way out is not copied: its free would race the new element.
        bpf_map* map = bpf_map_inc_not_zero(&smap->map, false);
        if (IS_ERR(map))
            continue;
        sock_storage_elem* copy = alloc_elem(smap, child, nullptr, true);
        if (!copy) {
            bpf_map_put(map);
            return -ENOMEM;
        }
        if (map->spin_lock_off >= 0)
            bpf_map_copy_value_locked(map, elem_value(copy), elem_value(e), true);
        else
            memcpy(elem_value(copy), elem_value(e), map->value_size);
        int err = 0;
        if (new_st) {
            link_elem_to_map(smap, copy);
            spin_lock_bh_guard g(&new_st->lock);
            link_elem_to_sock(new_st, copy);
        } else {
            err = sock_storage_attach(child, smap, copy);
            if (err) {
                kfree(copy);
                sock_storage_uncharge(child, smap->elem_size);
            } else {
                new_st = storage_of(child);
            }
        }
        bpf_map_put(map);
        if (err)
            return err;
    }
    return 0;
}

}  // namespace

int sock_storage_copy_to_clone(const sock* parent, sock* child)
{
    child->sk_bpf_storage = nullptr;
    rcu_read_lock();
    const int err = copy_storage_locked(parent, child);
    rcu_read_unlock();
    return err;
}

// ---- the map type ----

namespace {

int sock_storage_map_check_alloc(const ::bpf_attr* attr)
{
    const auto& a = attr->map_create;
    if ((a.map_flags & ~SOCK_STORAGE_CREATE_FLAGS) || !(a.map_flags & BPF_MAPF_NO_PREALLOC) || a.max_entries != 0 ||
        a.key_size != sizeof(int) || a.value_size == 0 || !a.btf_key_type_id || !a.btf_value_type_id)
        return -EINVAL;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (a.value_size >= SOCK_STORAGE_VALUE_MAX)
        return -E2BIG;
    return 0;
}

bpf_map* sock_storage_map_create(const ::bpf_attr* attr)
{
    auto* smap = static_cast<sock_storage_map*>(kzalloc(sizeof(sock_storage_map), GFP_KERNEL));
    if (!smap)
        return ERR_PTR<bpf_map>(-ENOMEM);
    bpf_map_fill_from_attr(&smap->map, attr);
    // One processor: two buckets are plenty.
    smap->bucket_log = 1;
    const u32 nbuckets = 1u << smap->bucket_log;
    int err = bpf_map_charge_memlock(&smap->map.memory, SOCK_STORAGE_MAP_CHARGE);
    if (err) {
        kfree(smap);
        return ERR_PTR<bpf_map>(err);
    }
    smap->buckets = static_cast<storage_bucket*>(kcalloc(nbuckets, sizeof(storage_bucket), GFP_KERNEL));
    if (!smap->buckets) {
        bpf_map_uncharge_memlock(&smap->map.memory);
        kfree(smap);
        return ERR_PTR<bpf_map>(-ENOMEM);
    }
    for (u32 i = 0; i < nbuckets; i++) {
        hlist_init(&smap->buckets[i].list);
        spin_lock_init(&smap->buckets[i].lock);
    }
    smap->elem_size = u16(SOCK_STORAGE_ELEM_HDR + attr->map_create.value_size);
    smap->cache_idx = u16(__atomic_fetch_add(&cache_counter, 1, __ATOMIC_RELAXED) % SOCK_STORAGE_CACHE_SIZE);
    return &smap->map;
}

void sock_storage_map_destroy(bpf_map* map)
{
    sock_storage_map* smap = to_smap(map);
    // No program can reach the map any more; wait for those that still run.
    synchronize_rcu();
    const u32 nbuckets = 1u << smap->bucket_log;
    for (u32 i = 0; i < nbuckets; i++) {
        storage_bucket* b = &smap->buckets[i];
        for (;;) {
            rcu_read_lock();
            hlist_link* first = rcu_dereference(b->list.first);
            if (first) {
                sock_storage_elem* e = container_of(first, &sock_storage_elem::map_node);
                unlink_elem_from_map(e);
                unlink_elem_from_sock(e, true);
            }
            rcu_read_unlock();
            if (!first)
                break;
            cond_resched();
        }
    }
    // Readers that found an element before it was unlinked may still look at its map.
    synchronize_rcu();
    kfree(smap->buckets);
    kfree(smap);
}

int sock_storage_map_btf_check(const bpf_map*, const btf* b, u32 key_type_id, u32)
{
    const btf_type* key = btf_type_at(b, key_type_id);
    if (!key || btf_type_kind(key) != BTF_KIND_INT)
        return -EINVAL;
    u32 int_data;
    memcpy(&int_data, key + 1, sizeof(int_data));
    if (btf_int_bits(int_data) != 32 || btf_int_offset(int_data) != 0)
        return -EINVAL;
    return 0;
}

int sock_storage_map_get_next_key(bpf_map*, const void*, void*) { return -ENOTSUPP; }

int key_fd(const void* key)
{
    int fd;
    memcpy(&fd, key, sizeof(fd));
    return fd;
}

void* sock_storage_map_lookup(bpf_map* map, const void* key)
{
    int err = 0;
    socket* so = sockfd_lookup(key_fd(key), &err);
    if (!so)
        return ERR_PTR<void>(err);
    sock_storage_elem* e = so->sk ? lookup(so->sk, map, true) : nullptr;
    fput(so->file);
    return e ? elem_value(e) : nullptr;
}

int sock_storage_map_update(bpf_map* map, const void* key, const void* value, u64 flags)
{
    int err = 0;
    socket* so = sockfd_lookup(key_fd(key), &err);
    if (!so)
        return err;
    void* v = so->sk ? sock_storage_set(so->sk, map, value, flags) : ERR_PTR<void>(-EINVAL);
    fput(so->file);
    return IS_ERR(v) ? int(PTR_ERR(v)) : 0;
}

int sock_storage_map_delete(bpf_map* map, const void* key)
{
    int err = 0;
    socket* so = sockfd_lookup(key_fd(key), &err);
    if (!so)
        return err;
    err = so->sk ? sock_storage_remove(so->sk, map) : -EINVAL;
    fput(so->file);
    return err;
}

}  // namespace

const bpf_map_ops sock_storage_map_ops = {
    .alloc_check = sock_storage_map_check_alloc,
    .alloc = sock_storage_map_create,
    .free = sock_storage_map_destroy,
    .get_next_key = sock_storage_map_get_next_key,
    .lookup_sys = sock_storage_map_lookup,
    .lookup = sock_storage_map_lookup,
    .update = sock_storage_map_update,
    .delete_elem = sock_storage_map_delete,
    .check_btf = sock_storage_map_btf_check,
};

// ---- the helpers ----

void* bpf_sk_storage_get(bpf_map* map, sock* sk, void* value, u64 flags)
{
    if (flags > BPF_SK_STORAGE_GET_F_CREATE)
        return nullptr;
    if (sock_storage_elem* e = lookup(sk, map, true))
        return elem_value(e);
    // A dying socket (no reference left to take) gets no new value: it would never be freed.
    if (flags == BPF_SK_STORAGE_GET_F_CREATE && refcount_inc_not_zero(&sk->sk_refcnt)) {
        void* v = sock_storage_set(sk, map, value, BPF_ELEM_NOEXIST);
        sock_put(sk);
        return IS_ERR(v) ? nullptr : v;
    }
    return nullptr;
}

int bpf_sk_storage_delete(bpf_map* map, sock* sk)
{
    if (!refcount_inc_not_zero(&sk->sk_refcnt))
        return -ENOENT;
    const int err = sock_storage_remove(sk, map);
    sock_put(sk);
    return err;
}

namespace {

template <typename T>
T* arg_ptr(u64 v)
{
    return reinterpret_cast<T*>(uintptr_t(v));
}

u64 sk_storage_get_entry(u64 map, u64 sk, u64 value, u64 flags, u64)
{
    return u64(uintptr_t(bpf_sk_storage_get(arg_ptr<bpf_map>(map), arg_ptr<sock>(sk), arg_ptr<void>(value), flags)));
}

u64 sk_storage_delete_entry(u64 map, u64 sk, u64, u64, u64)
{
    return u64(s64(bpf_sk_storage_delete(arg_ptr<bpf_map>(map), arg_ptr<sock>(sk))));
}

}  // namespace

const bpf_func_proto bpf_sk_storage_get_proto = {
    sk_storage_get_entry, false, RET_MAP_VALUE_OR_NULL, {ARG_MAP_PTR, ARG_SOCKET, ARG_MAP_VALUE_OR_NULL, ARG_ANY, ARG_NONE}};
const bpf_func_proto bpf_sk_storage_delete_proto = {
    sk_storage_delete_entry, false, RET_INT, {ARG_MAP_PTR, ARG_SOCKET, ARG_NONE, ARG_NONE, ARG_NONE}};

}  // namespace varnu
