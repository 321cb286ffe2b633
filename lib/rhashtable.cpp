// Resizable hash tables: initialisation, the insertion slow path, resizing, nested tables,
// walks and destruction.
#include <varnu/bug.h>
#include <varnu/jhash.h>
#include <varnu/kernel.h>
#include <varnu/preempt.h>
#include <varnu/random.h>
#include <varnu/rhashtable.h>
#include <varnu/slab.h>

namespace varnu {

namespace {

constexpr unsigned HASH_DEFAULT_SIZE = 64;
constexpr unsigned HASH_MIN_SIZE = 4;

// Nested tables are built from pages of 1024 words; each level below the top takes 10 bits
// of the bucket index.
constexpr unsigned NEST_SHIFT = 10;
constexpr unsigned NEST_LEN = 1u << NEST_SHIFT;

// A level of a nested table: an array of NEST_LEN of these.
union nested_table {
    nested_table* table;
    rht_entry_link* bucket;
};

// The bucket every missing level of a nested table reads as: always empty, never locked
// (insertion allocates the level first).
rht_entry_link* rht_empty_bucket = nullptr;

void (*const RCU_HEAD_UNQUEUED)(rcu_head*) =
    reinterpret_cast<void (*)(rcu_head*)>(~uintptr_t(0));

u32 rhashtable_jhash(const void* key, u32 len, u32 seed)
{
    return jhash(key, len, seed);
}

u32 rhashtable_jhash2(const void* key, u32 length, u32 seed)
{
    return jhash2(static_cast<const u32*>(key), length, seed);
}

unsigned roundup_pow_of_two(unsigned long n)
{
    unsigned long r = 1;
    while (r < n)
        r <<= 1;
    return unsigned(r);
}

unsigned rounddown_pow_of_two(unsigned long n)
{
    unsigned long r = 1;
    while (r * 2 <= n)
        r <<= 1;
    return unsigned(r);
}

unsigned ilog2(unsigned long n)
{
    unsigned l = 0;
    while (n > 1) {
        n >>= 1;
        l++;
    }
    return l;
}

inline nested_table* nested_table_top(const rht_bucket_table* tbl)
{
    // The top page's address sits in the first bucket word.
    return reinterpret_cast<nested_table*>(rcu_dereference(tbl->buckets[0]));
}

void nested_table_free(nested_table* ntbl, unsigned int size)
{
    nested_table* page = ntbl->table;
    if (!page)
        return;
    if (size > NEST_LEN) {
        size >>= NEST_SHIFT;
        for (unsigned i = 0; i < NEST_LEN; i++)
            nested_table_free(page + i, size);
    }
    kfree(page);
}

void nested_bucket_table_free(rht_bucket_table* tbl)
{
    unsigned int size = tbl->size >> tbl->nest;
    unsigned int len = 1u << tbl->nest;
    nested_table* top = nested_table_top(tbl);
    for (unsigned i = 0; i < len; i++)
        nested_table_free(top + i, size);
    kfree(top);
}

void bucket_table_free(rht_bucket_table* tbl)
{
    if (tbl->nest)
        nested_bucket_table_free(tbl);
    kvfree(tbl);
}

void bucket_table_free_rcu(rcu_head* head)
{
    bucket_table_free(container_of(head, &rht_bucket_table::rcu));
}

// The level at *prev, allocating it (non-blocking, zero-filled: empty buckets are null)
// when missing. Another inserter may publish first; its page is then the one used.
nested_table* nested_table_alloc(nested_table** prev)
{
    nested_table* ntbl = rcu_dereference(*prev);
    if (ntbl)
        return ntbl;
    ntbl = static_cast<nested_table*>(kzalloc(NEST_LEN * sizeof(nested_table), GFP_ATOMIC));
    if (!ntbl)
        return nullptr;
    nested_table* found = cmpxchg(prev, static_cast<nested_table*>(nullptr), ntbl);
    if (found) {
        kfree(ntbl);
        return found;
    }
    return ntbl;
}

rht_bucket_table* nested_bucket_table_alloc(unsigned int nbuckets, gfp_t gfp)
{
    // Small tables always get one flat allocation.
    if (nbuckets < (1u << (NEST_SHIFT + 1)))
        return nullptr;
    rht_bucket_table* tbl =
        static_cast<rht_bucket_table*>(kzalloc(sizeof(*tbl) + sizeof(tbl->buckets[0]), gfp));
    if (!tbl)
        return nullptr;
    if (!nested_table_alloc(reinterpret_cast<nested_table**>(&tbl->buckets[0]))) {
        kfree(tbl);
        return nullptr;
    }
    tbl->nest = (ilog2(nbuckets) - 1) % NEST_SHIFT + 1;
    return tbl;
}

rht_bucket_table* bucket_table_alloc(rhashtable* ht, unsigned int nbuckets, gfp_t gfp)
{
    size_t size;
    rht_bucket_table* tbl = nullptr;
    if (!__builtin_mul_overflow(size_t(nbuckets), sizeof(rht_entry_link*), &size) &&
        !__builtin_add_overflow(size, sizeof(rht_bucket_table), &size))
        tbl = static_cast<rht_bucket_table*>(kvzalloc(size, gfp));
    // Outside a normal blocking request, a large table need not be one contiguous block.
    if (!tbl && gfp != GFP_KERNEL)
        tbl = nested_bucket_table_alloc(nbuckets, gfp);
    if (!tbl)
        return nullptr;
    tbl->size = nbuckets;
    tbl->rcu.func = RCU_HEAD_UNQUEUED;
    tbl->rcu.next = nullptr;
    list_init(&tbl->walkers);
    tbl->hash_rnd = get_random_u32();  // a seed of its own, so that no one can choose colliding keys
    tbl->future_tbl = nullptr;
    return tbl;
}

rht_bucket_table* rhashtable_last_table(rhashtable* ht, rht_bucket_table* tbl)
{
    rht_bucket_table* new_tbl;
    do {
        new_tbl = tbl;
        tbl = rcu_dereference(tbl->future_tbl);
    } while (tbl);
    return new_tbl;
}

// Moves the last entry of one old bucket to the head of its bucket in the newest table:
// moving from the end keeps the rest of the old chain intact for readers walking it.
int rhashtable_rehash_one(rhashtable* ht, rht_entry_link** bkt, unsigned int old_hash)
{
    rht_bucket_table* old_tbl = ht->tbl;
    rht_bucket_table* new_tbl = rhashtable_last_table(ht, old_tbl->future_tbl);
    if (new_tbl->nest)
        return -EAGAIN;

    rht_entry_link** pprev = nullptr;
    rht_entry_link* entry = rht_ptr(bkt);
    if (rht_is_a_nulls(entry))
        return -ENOENT;
    rht_entry_link* next;
    for (;;) {
        next = entry->next;
        if (rht_is_a_nulls(next))
            break;
        pprev = &entry->next;
        entry = next;
    }

    unsigned int new_hash = rht_head_hashfn(ht, new_tbl, entry);
    rht_entry_link** new_bkt = &new_tbl->buckets[new_hash];
    rht_lock(new_tbl, new_bkt);
    entry->next = rht_ptr(new_bkt);
    rht_assign_unlock(new_tbl, new_bkt, entry);

    // `next` is the old bucket's marker: the new last entry ends the chain with it.
    if (pprev)
        rcu_assign_pointer(*pprev, next);
    else
        rht_assign_locked(bkt, next);
    return 0;
}

int rhashtable_rehash_chain(rhashtable* ht, unsigned int old_hash)
{
    rht_bucket_table* old_tbl = ht->tbl;
    rht_entry_link** bkt = rht_bucket_var(old_tbl, old_hash);
    if (!bkt)
        return 0;
    rht_lock(old_tbl, bkt);
    int err;
    while (!(err = rhashtable_rehash_one(ht, bkt, old_hash))) {
    }
    if (err == -ENOENT)
        err = 0;
    rht_unlock(old_tbl, bkt);
    return err;
}

int rhashtable_rehash_attach(rhashtable* ht, rht_bucket_table* old_tbl, rht_bucket_table* new_tbl)
{
    // Published complete: lookups and inserters follow it at once.
    if (cmpxchg(&old_tbl->future_tbl, static_cast<rht_bucket_table*>(nullptr), new_tbl) != nullptr)
        return -EEXIST;
    return 0;
}

int rhashtable_rehash_table(rhashtable* ht)
{
    rht_bucket_table* old_tbl = ht->tbl;
    rht_bucket_table* new_tbl = old_tbl->future_tbl;
    if (!new_tbl)
        return 0;

    for (unsigned int old_hash = 0; old_hash < old_tbl->size; old_hash++) {
        int err = rhashtable_rehash_chain(ht, old_hash);
        if (err)
            return err;
        cond_resched();
    }

    rcu_assign_pointer(ht->tbl, new_tbl);

    // Walkers parked on the old table restart on the new one.
    {
        spin_lock_guard g(&ht->lock);
        for (list_head* pos = old_tbl->walkers.next; pos != &old_tbl->walkers; pos = pos->next)
            container_of(pos, &rht_walker::list)->tbl = nullptr;
    }

    // Readers may still be on the old table.
    call_rcu(&old_tbl->rcu, bucket_table_free_rcu);

    return rcu_dereference(new_tbl->future_tbl) ? -EAGAIN : 0;
}

int rhashtable_rehash_alloc(rhashtable* ht, rht_bucket_table* old_tbl, unsigned int size)
{
    rht_bucket_table* new_tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
    if (!new_tbl)
        return -ENOMEM;
    int err = rhashtable_rehash_attach(ht, old_tbl, new_tbl);
    if (err)
        bucket_table_free(new_tbl);
    return err;
}

// Shrinks to the power of two at or above 1.5 times the entries, never below the minimum.
int rhashtable_shrink(rhashtable* ht)
{
    rht_bucket_table* old_tbl = ht->tbl;
    unsigned int nelems = unsigned(atomic_read(&ht->nelems));
    unsigned int size = 0;
    if (nelems)
        size = roundup_pow_of_two(nelems * 3ul / 2);
    if (size < ht->p.min_size)
        size = ht->p.min_size;
    if (old_tbl->size <= size)
        return 0;
    if (rcu_dereference(old_tbl->future_tbl))
        return -EEXIST;
    return rhashtable_rehash_alloc(ht, old_tbl, size);
}

void rht_deferred_worker(work_item* work)
{
    rhashtable* ht = container_of(work, &rhashtable::run_work);
    int err = 0;

    mutex_lock(&ht->mutex);
    rht_bucket_table* tbl = rhashtable_last_table(ht, ht->tbl);
    if (rht_grow_above_75(ht, tbl))
        err = rhashtable_rehash_alloc(ht, tbl, tbl->size * 2);
    else if (ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl))
        err = rhashtable_shrink(ht);
    else if (tbl->nest)
        err = rhashtable_rehash_alloc(ht, tbl, tbl->size);  // flatten

    if (!err || err == -EEXIST) {
        int nerr = rhashtable_rehash_table(ht);
        err = err ? err : nerr;
    }
    mutex_unlock(&ht->mutex);

    if (err)
        schedule_work(&ht->run_work);
}

// Called from the insertion slow path when an attempt found no room: starts (or joins) a
// rehash of the table last tried, in atomic context.
int rhashtable_insert_rehash(rhashtable* ht, rht_bucket_table* tbl)
{
    rht_bucket_table* old_tbl = rcu_dereference(ht->tbl);
    unsigned int size = tbl->size;
    int err = -EBUSY;

    if (rht_grow_above_75(ht, tbl))
        size *= 2;
    // Same size on a table that is not current: a rehash is under way already.
    else if (old_tbl != tbl)
        goto fail;

    err = -ENOMEM;
    {
        rht_bucket_table* new_tbl = bucket_table_alloc(ht, size, GFP_ATOMIC | __GFP_NOWARN);
        if (!new_tbl)
            goto fail;
        err = rhashtable_rehash_attach(ht, tbl, new_tbl);
        if (err) {
            bucket_table_free(new_tbl);
            if (err == -EEXIST)
                err = 0;
        } else {
            schedule_work(&ht->run_work);
        }
    }
    return err;

fail:
    // Someone else attached a table meanwhile: try again there.
    if (likely(rcu_dereference(tbl->future_tbl)))
        return 0;
    if (err == -ENOMEM)
        schedule_work(&ht->run_work);
    return err;
}

// Looks for the key in a locked bucket. Returns the existing object (not in list mode);
// null when the entry joined the key's sub-list; -ENOENT when the key is absent; -EAGAIN
// when the chain is too long to be searched.
void* rhashtable_lookup_one(rhashtable* ht, rht_entry_link** bkt, rht_bucket_table* tbl, unsigned int hash,
                            const void* key, rht_entry_link* obj)
{
    int elasticity = RHT_ELASTICITY;
    rht_entry_link** pprev = nullptr;

    for (rht_entry_link* head = rht_ptr(bkt); !rht_is_a_nulls(head); head = head->next) {
        elasticity--;
        if (!key || rht_compare(ht, key, head)) {
            pprev = &head->next;
            continue;
        }
        if (!ht->rhlist)
            return rht_obj(ht, head);

        rhl_link* list = container_of(obj, &rhl_link::rhead);
        list->next = container_of(head, &rhl_link::rhead);
        obj->next = head->next;
        if (pprev)
            rcu_assign_pointer(*pprev, obj);
        else
            rht_assign_locked(bkt, obj);
        return nullptr;
    }
    if (elasticity <= 0)
        return ERR_PTR(-EAGAIN);
    return ERR_PTR(-ENOENT);
}

// Inserts after a lookup that found nothing. Returns null on success, the future table to
// try next, -EEXIST when the lookup found the key, or another error.
rht_bucket_table* rhashtable_insert_one(rhashtable* ht, rht_entry_link** bkt, rht_bucket_table* tbl,
                                        unsigned int hash, rht_entry_link* obj, void* data)
{
    if (!IS_ERR_OR_NULL(data))
        return static_cast<rht_bucket_table*>(ERR_PTR(-EEXIST));
    if (PTR_ERR(data) != -EAGAIN && PTR_ERR(data) != -ENOENT)
        return static_cast<rht_bucket_table*>(data);  // null: joined a sub-list

    rht_bucket_table* new_tbl = rcu_dereference(tbl->future_tbl);
    if (new_tbl)
        return new_tbl;
    if (PTR_ERR(data) != -ENOENT)
        return static_cast<rht_bucket_table*>(data);
    if (unlikely(rht_grow_above_max(ht, tbl)))
        return static_cast<rht_bucket_table*>(ERR_PTR(-E2BIG));
    if (unlikely(rht_grow_above_100(ht, tbl)))
        return static_cast<rht_bucket_table*>(ERR_PTR(-EAGAIN));

    obj->next = rht_ptr(bkt);
    if (ht->rhlist)
        container_of(obj, &rhl_link::rhead)->next = nullptr;
    rht_assign_locked(bkt, obj);
    atomic_inc(&ht->nelems);
    if (rht_grow_above_75(ht, tbl))
        schedule_work(&ht->run_work);
    return nullptr;
}

void* rhashtable_try_insert(rhashtable* ht, const void* key, rht_entry_link* obj)
{
    rht_bucket_table* new_tbl = rcu_dereference(ht->tbl);
    rht_bucket_table* tbl;
    void* data;

    do {
        tbl = new_tbl;
        unsigned int hash = rht_head_hashfn(ht, tbl, obj);
        rht_entry_link** bkt;
        // Only the newest table gets levels allocated: entries are bound for it anyway.
        if (rcu_dereference(tbl->future_tbl))
            bkt = rht_bucket_var(tbl, hash);
        else
            bkt = rht_bucket_insert(ht, tbl, hash);
        if (!bkt) {
            new_tbl = rcu_dereference(tbl->future_tbl);
            data = ERR_PTR(-EAGAIN);
        } else {
            rht_lock(tbl, bkt);
            data = rhashtable_lookup_one(ht, bkt, tbl, hash, key, obj);
            new_tbl = rhashtable_insert_one(ht, bkt, tbl, hash, obj, data);
            if (PTR_ERR(new_tbl) != -EEXIST)
                data = new_tbl;  // the outcome (or the next table), unless the key was found
            rht_unlock(tbl, bkt);
        }
    } while (!IS_ERR_OR_NULL(new_tbl));  // a table: try again there

    if (PTR_ERR(data) == -EAGAIN) {
        int err = rhashtable_insert_rehash(ht, tbl);
        data = ERR_PTR(err ? err : -EAGAIN);
    }
    return data;
}

void rhashtable_free_one(rhashtable* ht, rht_entry_link* obj, void (*free_fn)(void* ptr, void* arg), void* arg)
{
    if (!ht->rhlist) {
        free_fn(rht_obj(ht, obj), arg);
        return;
    }
    rhl_link* list = container_of(obj, &rhl_link::rhead);
    do {
        obj = &list->rhead;
        list = list->next;
        free_fn(rht_obj(ht, obj), arg);
    } while (list);
}

// Queued for freeing: the callback word holds the free function.
bool rcu_head_after_call_rcu(rcu_head* rhp, void (*f)(rcu_head*))
{
    void (*func)(rcu_head*) = READ_ONCE(rhp->func);
    if (func == f)
        return true;
    WARN_ON_ONCE(func != RCU_HEAD_UNQUEUED);
    return false;
}

void* rhashtable_walk_find_next(rht_walk_iter* iter)
{
    rht_bucket_table* tbl = iter->walker.tbl;
    rhl_link* list = iter->list;
    rhashtable* ht = iter->ht;
    rht_entry_link* p = iter->p;
    bool rhlist = ht->rhlist;

    if (!tbl)
        return nullptr;

    for (; iter->slot < tbl->size; iter->slot++) {
        unsigned int skip = iter->skip;
        for (p = rht_ptr(rht_bucket(tbl, iter->slot)); !rht_is_a_nulls(p); p = rcu_dereference(p->next)) {
            if (rhlist) {
                list = container_of(p, &rhl_link::rhead);
                do {
                    if (!skip)
                        goto next;
                    skip--;
                    list = rcu_dereference(list->next);
                } while (list);
                continue;
            }
            if (!skip)
                break;
            skip--;
        }
    next:
        if (!rht_is_a_nulls(p)) {
            iter->skip++;
            iter->p = p;
            iter->list = list;
            return rht_obj(ht, rhlist ? &list->rhead : p);
        }
        iter->skip = 0;
    }

    iter->p = nullptr;
    // A resize that started meanwhile: its entries may not all have been seen.
    smp_rmb();
    iter->walker.tbl = rcu_dereference(tbl->future_tbl);
    if (iter->walker.tbl) {
        iter->slot = 0;
        iter->skip = 0;
        return ERR_PTR(-EAGAIN);
    }
    iter->end_of_table = true;
    return nullptr;
}

}  // namespace

rht_entry_link** __rht_bucket_nested(const rht_bucket_table* tbl, unsigned int hash)
{
    unsigned int index = hash & ((1u << tbl->nest) - 1);
    unsigned int size = tbl->size >> tbl->nest;
    unsigned int subhash = hash;
    nested_table* ntbl = nested_table_top(tbl);
    ntbl = rcu_dereference(ntbl[index].table);
    subhash >>= tbl->nest;
    while (ntbl && size > NEST_LEN) {
        index = subhash & (NEST_LEN - 1);
        ntbl = rcu_dereference(ntbl[index].table);
        size >>= NEST_SHIFT;
        subhash >>= NEST_SHIFT;
    }
    if (!ntbl)
        return nullptr;
    return &ntbl[subhash].bucket;
}

rht_entry_link** rht_bucket_nested(const rht_bucket_table* tbl, unsigned int hash)
{
    rht_entry_link** bkt = __rht_bucket_nested(tbl, hash);
    return bkt ? bkt : &rht_empty_bucket;
}

rht_entry_link** rht_bucket_nested_insert(rhashtable* ht, rht_bucket_table* tbl, unsigned int hash)
{
    unsigned int index = hash & ((1u << tbl->nest) - 1);
    unsigned int size = tbl->size >> tbl->nest;
    nested_table* ntbl = nested_table_top(tbl);
    hash >>= tbl->nest;
    ntbl = nested_table_alloc(&ntbl[index].table);
    while (ntbl && size > NEST_LEN) {
        index = hash & (NEST_LEN - 1);
        size >>= NEST_SHIFT;
        hash >>= NEST_SHIFT;
        ntbl = nested_table_alloc(&ntbl[index].table);
    }
    if (!ntbl)
        return nullptr;
    return &ntbl[hash].bucket;
}

void* rhashtable_insert_slow(rhashtable* ht, const void* key, rht_entry_link* obj)
{
    void* data;
    do {
        rcu_read_lock();
        data = rhashtable_try_insert(ht, key, obj);
        rcu_read_unlock();
    } while (PTR_ERR(data) == -EAGAIN);
    return data;
}

int rhashtable_init(rhashtable* ht, const rht_params* params)
{
    if ((!params->key_len && !params->obj_hashfn) || (params->obj_hashfn && !params->obj_cmpfn))
        return -EINVAL;

    memset(ht, 0, sizeof(*ht));
    __mutex_init(&ht->mutex, "&ht->mutex", nullptr);
    spin_lock_init(&ht->lock);
    ht->p = *params;

    if (params->min_size)
        ht->p.min_size = u16(min(roundup_pow_of_two(params->min_size), 0x8000u));

    // The element count is a 32-bit counter: keep it far from overflowing.
    ht->max_elems = 1u << 31;
    if (params->max_size) {
        ht->p.max_size = rounddown_pow_of_two(params->max_size);
        if (ht->p.max_size < ht->max_elems / 2)
            ht->max_elems = ht->p.max_size * 2;
    }
    ht->p.min_size = max<u16>(ht->p.min_size, HASH_MIN_SIZE);

    unsigned int size;
    if (ht->p.nelem_hint)
        size = max<unsigned>(roundup_pow_of_two(ht->p.nelem_hint * 4ul / 3), ht->p.min_size);
    else
        size = max<unsigned>(HASH_DEFAULT_SIZE, ht->p.min_size);

    ht->key_len = ht->p.key_len;
    if (!params->hashfn) {
        ht->p.hashfn = rhashtable_jhash;
        if (!(ht->key_len & (sizeof(u32) - 1))) {
            ht->key_len /= sizeof(u32);
            ht->p.hashfn = rhashtable_jhash2;
        }
    }

    rht_bucket_table* tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
    if (unlikely(!tbl)) {
        size = ht->p.min_size;
        tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
        if (!tbl)
            return -ENOMEM;
    }

    atomic_set(&ht->nelems, 0);
    RCU_INIT_POINTER(ht->tbl, tbl);
    INIT_WORK(&ht->run_work, rht_deferred_worker);
    return 0;
}

int rhltable_init(rhltable* hlt, const rht_params* params)
{
    int err = rhashtable_init(&hlt->ht, params);
    hlt->ht.rhlist = true;
    return err;
}

void rhashtable_free_and_destroy(rhashtable* ht, void (*free_fn)(void* ptr, void* arg), void* arg)
{
    cancel_work_sync(&ht->run_work);

    mutex_lock(&ht->mutex);
    rht_bucket_table* tbl = ht->tbl;
    while (tbl) {
        if (free_fn) {
            // Mid-resize every entry is on exactly one table's chains.
            for (unsigned int i = 0; i < tbl->size; i++) {
                cond_resched();
                rht_entry_link* pos = rht_ptr(rht_bucket(tbl, i));
                while (!rht_is_a_nulls(pos)) {
                    rht_entry_link* next = pos->next;
                    rhashtable_free_one(ht, pos, free_fn, arg);
                    pos = next;
                }
            }
        }
        rht_bucket_table* next_tbl = tbl->future_tbl;
        bucket_table_free(tbl);
        tbl = next_tbl;
    }
    ht->tbl = nullptr;
    mutex_unlock(&ht->mutex);
}

void rhashtable_destroy(rhashtable* ht)
{
    rhashtable_free_and_destroy(ht, nullptr, nullptr);
}

void rhashtable_walk_enter(rhashtable* ht, rht_walk_iter* iter)
{
    iter->ht = ht;
    iter->p = nullptr;
    iter->list = nullptr;
    iter->slot = 0;
    iter->skip = 0;
    iter->end_of_table = false;

    spin_lock_guard g(&ht->lock);
    iter->walker.tbl = rcu_dereference(ht->tbl);
    list_push_front(&iter->walker.list, &iter->walker.tbl->walkers);
}

void rhashtable_walk_exit(rht_walk_iter* iter)
{
    spin_lock_guard g(&iter->ht->lock);
    if (iter->walker.tbl)
        list_unlink(&iter->walker.list);
}

int rhashtable_walk_start_check(rht_walk_iter* iter)
{
    rhashtable* ht = iter->ht;
    bool rhlist = ht->rhlist;

    rcu_read_lock();
    {
        spin_lock_guard g(&ht->lock);
        if (iter->walker.tbl)
            list_unlink(&iter->walker.list);
    }

    if (iter->end_of_table)
        return 0;
    if (!iter->walker.tbl) {
        // A resize freed the table under the parked walk: start over on the current one.
        // The last returned entry is forgotten too: following it would resume at whatever
        // bucket of the new table it now sits in and skip the buckets before it.
        iter->walker.tbl = rcu_dereference(ht->tbl);
        iter->slot = 0;
        iter->skip = 0;
        iter->p = nullptr;
        iter->list = nullptr;
        return -EAGAIN;
    }

    if (iter->p) {
        // Find the last returned entry again: entries before it may have gone or arrived.
        unsigned int skip = 0;
        for (rht_entry_link* p = rht_ptr(rht_bucket(iter->walker.tbl, iter->slot)); !rht_is_a_nulls(p);
             p = rcu_dereference(p->next)) {
            if (!rhlist) {
                if (p == iter->p) {
                    iter->skip = skip;
                    return 0;
                }
                skip++;
                continue;
            }
            for (rhl_link* list = container_of(p, &rhl_link::rhead); list; list = rcu_dereference(list->next)) {
                if (list == iter->list) {
                    iter->p = p;
                    iter->skip = skip;
                    return 0;
                }
                skip++;
            }
        }
        // Gone: carry on from the position counted so far.
        iter->p = nullptr;
    }
    return 0;
}

void* rhashtable_walk_next(rht_walk_iter* iter)
{
    rhl_link* list = iter->list;
    rhashtable* ht = iter->ht;
    rht_entry_link* p = iter->p;
    bool rhlist = ht->rhlist;

    if (p) {
        if (!rhlist || !(list = rcu_dereference(list->next))) {
            p = rcu_dereference(p->next);
            list = container_of(p, &rhl_link::rhead);
        }
        if (!rht_is_a_nulls(p)) {
            iter->skip++;
            iter->p = p;
            iter->list = list;
            return rht_obj(ht, rhlist ? &list->rhead : p);
        }
        // The end of this bucket: go on from the next.
        iter->skip = 0;
        iter->slot++;
    }
    return rhashtable_walk_find_next(iter);
}

void* rhashtable_walk_peek(rht_walk_iter* iter)
{
    if (iter->p)
        return rht_obj(iter->ht, iter->ht->rhlist ? &iter->list->rhead : iter->p);
    // A non-zero skip points past the entry last found: step back onto it.
    if (iter->skip)
        iter->skip--;
    return rhashtable_walk_find_next(iter);
}

void rhashtable_walk_stop(rht_walk_iter* iter)
{
    rht_bucket_table* tbl = iter->walker.tbl;
    if (tbl) {
        rhashtable* ht = iter->ht;
        spin_lock_guard g(&ht->lock);
        // A table queued for freeing cannot hold the walker; it restarts on the next start.
        if (rcu_head_after_call_rcu(&tbl->rcu, bucket_table_free_rcu))
            iter->walker.tbl = nullptr;
        else
            list_push_front(&iter->walker.list, &tbl->walkers);
    }
    rcu_read_unlock();
}

}  // namespace varnu
