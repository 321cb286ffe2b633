// Resizable hash tables.
//
// Entries embed an rht_entry_link; each bucket holds a chain that ends in a marker word (the
// bucket's own address with bit 0 set), so that a lock-free reader can tell which bucket a
// chain end belongs to. Bit 0 of a bucket word is the bucket's lock. Lookups run under RCU
// without locks; writers lock the bucket they change. Growth past 75 % load is deferred to
// the system workqueue; long chains or a full table rehash from the insertion slow path.
// While a resize is in progress a table has a future table, and entries move there one at
// a time, so lookups and removals that miss look there too.
//
// The fast paths below are expanded in the callers; the rest is in lib/rhashtable.cpp.
#pragma once

#include <varnu/bottom_half.h>
#include <varnu/compiler.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/rhashtable-types.h>
#include <varnu/string.h>

namespace varnu {

constexpr unsigned RHT_ELASTICITY = 16;

[[nodiscard]] int rhashtable_init(rhashtable* ht, const rht_params* params);
[[nodiscard]] int rhltable_init(rhltable* hlt, const rht_params* params);
void* rhashtable_insert_slow(rhashtable* ht, const void* key, rht_entry_link* obj);
void rhashtable_free_and_destroy(rhashtable* ht, void (*free_fn)(void* ptr, void* arg), void* arg);
void rhashtable_destroy(rhashtable* ht);
inline void rhltable_free_and_destroy(rhltable* hlt, void (*free_fn)(void* ptr, void* arg), void* arg)
{
    rhashtable_free_and_destroy(&hlt->ht, free_fn, arg);
}
inline void rhltable_destroy(rhltable* hlt) { rhashtable_destroy(&hlt->ht); }

rht_entry_link** __rht_bucket_nested(const rht_bucket_table* tbl, unsigned int hash);
rht_entry_link** rht_bucket_nested(const rht_bucket_table* tbl, unsigned int hash);
rht_entry_link** rht_bucket_nested_insert(rhashtable* ht, rht_bucket_table* tbl, unsigned int hash);

void rhashtable_walk_enter(rhashtable* ht, rht_walk_iter* iter);
void rhashtable_walk_exit(rht_walk_iter* iter);
[[nodiscard]] int rhashtable_walk_start_check(rht_walk_iter* iter);
inline void rhashtable_walk_start(rht_walk_iter* iter) { (void)rhashtable_walk_start_check(iter); }
void* rhashtable_walk_next(rht_walk_iter* iter);
void* rhashtable_walk_peek(rht_walk_iter* iter);
void rhashtable_walk_stop(rht_walk_iter* iter);
inline void rhltable_walk_enter(rhltable* hlt, rht_walk_iter* iter) { rhashtable_walk_enter(&hlt->ht, iter); }

// ---- chain words ----

inline rht_entry_link* rht_nulls_marker(rht_entry_link* const* bkt)
{
    return reinterpret_cast<rht_entry_link*>(reinterpret_cast<uintptr_t>(bkt) | 1);
}

inline bool rht_is_a_nulls(const rht_entry_link* p)
{
    return reinterpret_cast<uintptr_t>(p) & 1;
}

inline void* rht_obj(const rhashtable* ht, const rht_entry_link* he)
{
    return const_cast<char*>(reinterpret_cast<const char*>(he)) - ht->p.head_offset;
}

// The first entry of a bucket (the lock bit masked off), or the bucket's marker when empty.
inline rht_entry_link* rht_ptr(rht_entry_link* const* bkt)
{
    uintptr_t p = reinterpret_cast<uintptr_t>(__atomic_load_n(bkt, __ATOMIC_CONSUME)) & ~uintptr_t(1);
    return p ? reinterpret_cast<rht_entry_link*>(p) : rht_nulls_marker(bkt);
}

// Bucket locks: the lock bit, with bottom halves off while it is held, since softirqs insert
// into and remove from these tables too. A bucket found locked would be a deadlock of the
// single thread.
inline void rht_lock(rht_bucket_table* tbl, rht_entry_link** bkt)
{
    local_bh_disable();
    word_fetch_or(reinterpret_cast<uintptr_t*>(bkt), uintptr_t(1));
}

inline void rht_unlock(rht_bucket_table* tbl, rht_entry_link** bkt)
{
    word_fetch_and(reinterpret_cast<uintptr_t*>(bkt), ~uintptr_t(1));
    local_bh_enable();
}

// Stores a new first entry and keeps the bucket locked. A chain-end marker stores null:
// an empty bucket holds no marker of its own.
inline void rht_assign_locked(rht_entry_link** bkt, rht_entry_link* obj)
{
    uintptr_t v = rht_is_a_nulls(obj) ? 0 : reinterpret_cast<uintptr_t>(obj);
    smp_store_release(reinterpret_cast<uintptr_t*>(bkt), v | 1);
}

inline void rht_assign_unlock(rht_bucket_table* tbl, rht_entry_link** bkt, rht_entry_link* obj)
{
    uintptr_t v = rht_is_a_nulls(obj) ? 0 : reinterpret_cast<uintptr_t>(obj);
    smp_store_release(reinterpret_cast<uintptr_t*>(bkt), v);
    local_bh_enable();
}

// ---- buckets and hashes ----

inline unsigned int rht_bucket_index(const rht_bucket_table* tbl, unsigned int hash)
{
    return hash & (tbl->size - 1);
}

inline unsigned int rht_key_get_hash(const rhashtable* ht, const void* key, u32 hash_rnd)
{
    return ht->p.hashfn(key, ht->key_len, hash_rnd);
}

inline unsigned int rht_key_hashfn(const rhashtable* ht, const rht_bucket_table* tbl, const void* key)
{
    return rht_bucket_index(tbl, rht_key_get_hash(ht, key, tbl->hash_rnd));
}

inline unsigned int rht_head_hashfn(const rhashtable* ht, const rht_bucket_table* tbl,
                                    const rht_entry_link* he)
{
    const char* ptr = static_cast<const char*>(rht_obj(ht, he));
    if (ht->p.obj_hashfn)
        return rht_bucket_index(tbl, ht->p.obj_hashfn(ptr, ht->key_len, tbl->hash_rnd));
    return rht_key_hashfn(ht, tbl, ptr + ht->p.key_offset);
}

// The bucket word for a hash; a missing level of a nested table reads as an empty bucket.
inline rht_entry_link** rht_bucket(const rht_bucket_table* tbl, unsigned int hash)
{
    return unlikely(tbl->nest) ? rht_bucket_nested(tbl, hash)
                               : const_cast<rht_entry_link**>(&tbl->buckets[hash]);
}

// The same, but null for a missing level.
inline rht_entry_link** rht_bucket_var(rht_bucket_table* tbl, unsigned int hash)
{
    return unlikely(tbl->nest) ? __rht_bucket_nested(tbl, hash) : &tbl->buckets[hash];
}

// The same, allocating missing levels; null when that fails.
inline rht_entry_link** rht_bucket_insert(rhashtable* ht, rht_bucket_table* tbl, unsigned int hash)
{
    return unlikely(tbl->nest) ? rht_bucket_nested_insert(ht, tbl, hash) : &tbl->buckets[hash];
}

// ---- load thresholds ----

inline bool rht_grow_above_75(const rhashtable* ht, const rht_bucket_table* tbl)
{
    return unsigned(atomic_read(&ht->nelems)) > (tbl->size / 4 * 3) &&
           (!ht->p.max_size || tbl->size < ht->p.max_size);
}

inline bool rht_shrink_below_30(const rhashtable* ht, const rht_bucket_table* tbl)
{
    return unsigned(atomic_read(&ht->nelems)) < (tbl->size * 3 / 10) && tbl->size > ht->p.min_size;
}

inline bool rht_grow_above_100(const rhashtable* ht, const rht_bucket_table* tbl)
{
    return unsigned(atomic_read(&ht->nelems)) > tbl->size && (!ht->p.max_size || tbl->size < ht->p.max_size);
}

inline bool rht_grow_above_max(const rhashtable* ht, const rht_bucket_table* tbl)
{
    return unsigned(atomic_read(&ht->nelems)) >= ht->max_elems;
}

// 0 when the object's key is the argument's key.
inline int rhashtable_compare(rhashtable_compare_arg* arg, const void* obj)
{
    const rhashtable* ht = arg->ht;
    return memcmp(static_cast<const char*>(obj) + ht->p.key_offset, arg->key, ht->p.key_len);
}

inline int rht_compare(rhashtable* ht, const void* key, const rht_entry_link* he)
{
    rhashtable_compare_arg arg = {ht, key};
    const void* obj = rht_obj(ht, he);
    return ht->p.obj_cmpfn ? ht->p.obj_cmpfn(&arg, obj) : rhashtable_compare(&arg, obj);
}

// ---- lookups (callers hold the RCU read lock, or a lock that excludes removal) ----

inline rht_entry_link* __rhashtable_lookup(rhashtable* ht, const void* key)
{
    rht_bucket_table* tbl = rcu_dereference(ht->tbl);
    do {
        unsigned int hash = rht_key_hashfn(ht, tbl, key);
        rht_entry_link** bkt = rht_bucket(tbl, hash);
        rht_entry_link* he;
        // An entry moved to another bucket while we walked ends in that bucket's marker:
        // walk this bucket again.
        do {
            for (he = rht_ptr(bkt); !rht_is_a_nulls(he); he = rcu_dereference(he->next)) {
                if (!rht_compare(ht, key, he))
                    return he;
            }
        } while (he != rht_nulls_marker(bkt));
        // A resize may have moved the entry on already.
        smp_rmb();
        tbl = rcu_dereference(tbl->future_tbl);
    } while (tbl);
    return nullptr;
}

inline void* rhashtable_lookup(rhashtable* ht, const void* key, const rht_params params)
{
    rht_entry_link* he = __rhashtable_lookup(ht, key);
    return he ? rht_obj(ht, he) : nullptr;
}

inline void* rhashtable_lookup_fast(rhashtable* ht, const void* key, const rht_params params)
{
    rcu_read_lock();
    void* obj = rhashtable_lookup(ht, key, params);
    rcu_read_unlock();
    return obj;
}

// The sub-list of entries with the key, or null.
inline rhl_link* rhltable_lookup(rhltable* hlt, const void* key, const rht_params params)
{
    rht_entry_link* he = __rhashtable_lookup(&hlt->ht, key);
    return he ? container_of(he, &rhl_link::rhead) : nullptr;
}

// ---- insertion ----

// Null on success; the existing object when `key` is present (not in list mode); else an
// error pointer. A null key inserts without looking for duplicates.
inline void* __rhashtable_insert_fast(rhashtable* ht, const void* key, rht_entry_link* obj,
                                      const rht_params params, bool rhlist)
{
    void* data;
    rcu_read_lock();
    rht_bucket_table* tbl = rcu_dereference(ht->tbl);
    unsigned int hash = rht_head_hashfn(ht, tbl, obj);
    int elasticity = RHT_ELASTICITY;
    rht_entry_link** bkt = rht_bucket_insert(ht, tbl, hash);
    if (!bkt) {
        rcu_read_unlock();
        return ERR_PTR(-ENOMEM);
    }
    rht_entry_link** pprev = nullptr;
    rht_lock(tbl, bkt);

    if (unlikely(rcu_dereference(tbl->future_tbl))) {
    slow_path:
        rht_unlock(tbl, bkt);
        rcu_read_unlock();
        return rhashtable_insert_slow(ht, key, obj);
    }

    for (rht_entry_link* head = rht_ptr(bkt); !rht_is_a_nulls(head); head = head->next) {
        elasticity--;
        if (!key || rht_compare(ht, key, head)) {
            pprev = &head->next;
            continue;
        }
        data = rht_obj(ht, head);
        if (!rhlist) {
            rht_unlock(tbl, bkt);
            rcu_read_unlock();
            return data;
        }
        // Join the key's sub-list at its front, taking over its place on the chain.
        rhl_link* list = container_of(obj, &rhl_link::rhead);
        rhl_link* plist = container_of(head, &rhl_link::rhead);
        list->next = plist;
        obj->next = head->next;
        if (pprev) {
            rcu_assign_pointer(*pprev, obj);
            rht_unlock(tbl, bkt);
        } else {
            rht_assign_unlock(tbl, bkt, obj);
        }
        rcu_read_unlock();
        return nullptr;
    }

    if (elasticity <= 0)
        goto slow_path;
    if (unlikely(rht_grow_above_max(ht, tbl))) {
        rht_unlock(tbl, bkt);
        rcu_read_unlock();
        return ERR_PTR(-E2BIG);
    }
    if (unlikely(rht_grow_above_100(ht, tbl)))
        goto slow_path;

    obj->next = rht_ptr(bkt);
    if (rhlist)
        container_of(obj, &rhl_link::rhead)->next = nullptr;
    atomic_inc(&ht->nelems);
    // The entry is complete before the bucket word publishes it.
    rht_assign_unlock(tbl, bkt, obj);
    if (rht_grow_above_75(ht, tbl))
        schedule_work(&ht->run_work);
    rcu_read_unlock();
    return nullptr;
}

// Inserts without a duplicate check: 0 or a negative error.
inline int rhashtable_insert_fast(rhashtable* ht, rht_entry_link* obj, const rht_params params)
{
    void* ret = __rhashtable_insert_fast(ht, nullptr, obj, params, false);
    if (IS_ERR(ret))
        return int(PTR_ERR(ret));
    return ret == nullptr ? 0 : -EBUSY;
}

// Inserts unless the object's key is present: 0, -EEXIST or another negative error.
inline int rhashtable_lookup_insert_fast(rhashtable* ht, rht_entry_link* obj, const rht_params params)
{
    const char* key = static_cast<const char*>(rht_obj(ht, obj));
    void* ret = __rhashtable_insert_fast(ht, key + ht->p.key_offset, obj, params, false);
    if (IS_ERR(ret))
        return int(PTR_ERR(ret));
    return ret == nullptr ? 0 : -EEXIST;
}

// As above with a key given separately (for tables with an object compare function).
inline int rhashtable_lookup_insert_key(rhashtable* ht, const void* key, rht_entry_link* obj,
                                        const rht_params params)
{
    void* ret = __rhashtable_insert_fast(ht, key, obj, params, false);
    if (IS_ERR(ret))
        return int(PTR_ERR(ret));
    return ret == nullptr ? 0 : -EEXIST;
}

// Null when inserted; the object already present; or an error pointer.
inline void* rhashtable_lookup_get_insert_fast(rhashtable* ht, rht_entry_link* obj, const rht_params params)
{
    const char* key = static_cast<const char*>(rht_obj(ht, obj));
    return __rhashtable_insert_fast(ht, key + ht->p.key_offset, obj, params, false);
}

inline int rhltable_insert_key(rhltable* hlt, const void* key, rhl_link* list, const rht_params params)
{
    return int(PTR_ERR(__rhashtable_insert_fast(&hlt->ht, key, &list->rhead, params, true)));
}

inline int rhltable_insert(rhltable* hlt, rhl_link* list, const rht_params params)
{
    const char* key = static_cast<const char*>(rht_obj(&hlt->ht, &list->rhead));
    return rhltable_insert_key(hlt, key + hlt->ht.p.key_offset, list, params);
}

// ---- removal ----

inline int __rhashtable_remove_fast_one(rhashtable* ht, rht_bucket_table* tbl, rht_entry_link* obj,
                                        bool rhlist)
{
    int err = -ENOENT;
    unsigned int hash = rht_head_hashfn(ht, tbl, obj);
    rht_entry_link** bkt = rht_bucket_var(tbl, hash);
    if (!bkt)
        return -ENOENT;
    rht_entry_link** pprev = nullptr;
    rht_lock(tbl, bkt);

    for (rht_entry_link* he = rht_ptr(bkt); !rht_is_a_nulls(he); he = he->next) {
        rhl_link* list = container_of(he, &rhl_link::rhead);
        if (he != obj) {
            pprev = &he->next;
            if (!rhlist)
                continue;
            // Inside this key's sub-list?
            rhl_link** lpprev;
            do {
                lpprev = &list->next;
                list = list->next;
            } while (list && obj != &list->rhead);
            if (!list)
                continue;
            rcu_assign_pointer(*lpprev, list->next);
            err = 0;
            break;
        }

        rht_entry_link* next = obj->next;
        err = 1;
        if (rhlist) {
            // The sub-list's next entry takes the removed one's place on the chain.
            list = list->next;
            if (list) {
                list->rhead.next = next;
                next = &list->rhead;
                err = 0;
            }
        }
        if (pprev) {
            rcu_assign_pointer(*pprev, next);
            rht_unlock(tbl, bkt);
        } else {
            rht_assign_unlock(tbl, bkt, next);
        }
        goto unlocked;
    }
    rht_unlock(tbl, bkt);
unlocked:
    if (err > 0) {
        atomic_dec(&ht->nelems);
        if (unlikely(ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl)))
            schedule_work(&ht->run_work);
        err = 0;
    }
    return err;
}

inline int __rhashtable_remove_fast(rhashtable* ht, rht_entry_link* obj, bool rhlist)
{
    rcu_read_lock();
    rht_bucket_table* tbl = rcu_dereference(ht->tbl);
    int err;
    // A resize in progress may have moved the entry on.
    while ((err = __rhashtable_remove_fast_one(ht, tbl, obj, rhlist)) && (tbl = rcu_dereference(tbl->future_tbl))) {
    }
    rcu_read_unlock();
    return err;
}

// 0, or -ENOENT when the entry is not in the table.
inline int rhashtable_remove_fast(rhashtable* ht, rht_entry_link* obj, const rht_params params)
{
    return __rhashtable_remove_fast(ht, obj, false);
}

inline int rhltable_remove(rhltable* hlt, rhl_link* list, const rht_params params)
{
    return __rhashtable_remove_fast(&hlt->ht, &list->rhead, true);
}

}  // namespace varnu
