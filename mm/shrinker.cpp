// The shrinker registry and the slab half of reclaim: shrink_slab and drop_slab.
//
// Registration takes the registry semaphore for writing; reclaim only ever tries it for
// reading and lets go as soon as a writer waits, so that a long reclaim pass never holds up
// a mount. Work a shrinker was asked for but did not do is carried over in its per-node
// deferred count and added to the next pass.
//
// Group-aware shrinkers get an id; every memory cgroup keeps a bitmap of the ids that may have
// objects for it (set by list_lru when a group's list gains its first object). Reclaim of a
// group other than the root calls only the shrinkers of its bitmap, with the group in the
// control; reclaim of the root (or with the controller off) calls every shrinker.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/idr.h>
#include <varnu/kernel.h>
#include <varnu/list.h>
#include <varnu/math64.h>
#include <varnu/memcontrol.h>
#include <varnu/nodemask.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/rwsem.h>
#include <varnu/shrinker.h>
#include <varnu/slab.h>
#include <varnu/vmstat.h>

#include "memcontrol_internal.h"

namespace varnu {

namespace {

DECLARE_RWSEM(shrinker_rwsem);
list_head shrinker_list = list_head_init(shrinker_list);
idr shrinker_idr = IDR_INIT;

// What an id maps to between prealloc_shrinker and register_shrinker_prepared: reclaim sees
// the id but must not call a shrinker its owner has not finished setting up.
void* const SHRINKER_REGISTERING = reinterpret_cast<void*>(~uintptr_t(0));

// A writer is queued behind the readers: reclaim should let it in.
bool rwsem_is_contended(const rw_semaphore* sem)
{
    return (atomic_read(&sem->count) & RWSEM_FLAG_WAITERS) != 0;
}

int prealloc_memcg_shrinker(shrinker* s)
{
    rwsem_write_guard w(&shrinker_rwsem);
    int id = idr_alloc(&shrinker_idr, SHRINKER_REGISTERING, 0, 0, GFP_KERNEL);
    if (id < 0)
        return -ENOMEM;
    if (id >= shrinker_nr_max) {
        if (memcg_expand_shrinker_maps(id)) {
            idr_remove(&shrinker_idr, unsigned(id));
            return -ENOMEM;
        }
        shrinker_nr_max = id + 1;
    }
    s->id = id;
    return 0;
}

void unregister_memcg_shrinker(shrinker* s)
{
    BUG_ON(s->id < 0);
    rwsem_write_guard w(&shrinker_rwsem);
    idr_remove(&shrinker_idr, unsigned(s->id));
}

}  // namespace

int shrinker_nr_max;

int prealloc_shrinker(shrinker* s)
{
    unsigned nodes = (s->flags & SHRINKER_NUMA_AWARE) ? MAX_NUMNODES : 1;
    s->nr_deferred = static_cast<atomic_long_t*>(kcalloc(nodes, sizeof(atomic_long_t), GFP_KERNEL));
    if (!s->nr_deferred)
        return -ENOMEM;
    if (s->flags & SHRINKER_MEMCG_AWARE) {
        if (prealloc_memcg_shrinker(s)) {
            kfree(s->nr_deferred);
            s->nr_deferred = nullptr;
            return -ENOMEM;
        }
    }
    return 0;
}

void free_prealloced_shrinker(shrinker* s)
{
    if (!s->nr_deferred)
        return;
    if (s->flags & SHRINKER_MEMCG_AWARE)
        unregister_memcg_shrinker(s);
    kfree(s->nr_deferred);
    s->nr_deferred = nullptr;
}

void register_shrinker_prepared(shrinker* s)
{
    rwsem_write_guard w(&shrinker_rwsem);
    list_push_back(&s->list, &shrinker_list);
    if (s->flags & SHRINKER_MEMCG_AWARE)
        idr_replace(&shrinker_idr, s, unsigned(s->id));
}

int register_shrinker(shrinker* s)
{
    int err = prealloc_shrinker(s);
    if (err)
        return err;
    register_shrinker_prepared(s);
    return 0;
}

void unregister_shrinker(shrinker* s)
{
    if (!s->nr_deferred)
        return;
    if (s->flags & SHRINKER_MEMCG_AWARE)
        unregister_memcg_shrinker(s);
    {
        rwsem_write_guard w(&shrinker_rwsem);
        list_unlink(&s->list);
    }
    kfree(s->nr_deferred);
    s->nr_deferred = nullptr;
}

unsigned long do_shrink_slab(shrink_control* sc, shrinker* s, int priority)
{
    long batch = s->batch ? s->batch : SHRINK_BATCH;
    int nid = (s->flags & SHRINKER_NUMA_AWARE) ? sc->nid : 0;

    unsigned long freeable = s->count_objects(s, sc);
    if (freeable == 0 || freeable == SHRINK_EMPTY)
        return freeable;

    long nr = atomic_xchg(&s->nr_deferred[nid], 0L);

    s64 delta;
    if (s->seeks) {
        delta = s64(freeable >> priority) * 4;
        delta = s64(div_u64(u64(delta), unsigned(s->seeks)));
    } else {
        // Objects that cost nothing to recreate: half of them every time.
        delta = s64(freeable / 2);
    }

    s64 total = nr + delta;
    s64 next_deferred;
    if (total < 0) {
        pr_err("vmscan: shrink_slab: %pS negative objects to delete nr=%ld\n",
               reinterpret_cast<void*>(s->scan_objects), long(total));
        total = s64(freeable);
        next_deferred = nr;
    } else {
        next_deferred = total;
    }

    // Deferred work alone must not empty the cache: when this pass adds little of its own,
    // scan at most half of it.
    if (delta < s64(freeable / 4))
        total = min<s64>(total, s64(freeable / 2));
    total = min<s64>(total, s64(freeable) * 2);

    unsigned long freed = 0;
    s64 scanned = 0;
    // A cache smaller than a batch is still scanned whole once the pressure reaches it.
    while (total >= batch || total >= s64(freeable)) {
        unsigned long n = static_cast<unsigned long>(min<s64>(batch, total));
        sc->nr_to_scan = n;
        sc->nr_scanned = n;
        unsigned long ret = s->scan_objects(s, sc);
        if (ret == SHRINK_STOP)
            break;
        freed += ret;
        count_vm_events(SLABS_SCANNED, long(sc->nr_scanned));
        total -= s64(sc->nr_scanned);
        scanned += s64(sc->nr_scanned);
        cond_resched();
    }

    next_deferred -= scanned;
    if (next_deferred < 0)
        next_deferred = 0;
    if (next_deferred > 0)
        atomic_add(long(next_deferred), &s->nr_deferred[nid]);
    return freed;
}

namespace {

void clear_shrinker_bit(memcg_shrinker_map* map, int id)
{
    word_fetch_and(&map->map[id / 32], ~(1u << (id % 32)));
}

// Reclaim of one group: only the shrinkers whose bit the group has set.
unsigned long shrink_slab_memcg(gfp_t gfp_mask, int nid, mem_cgroup* memcg, int priority)
{
    if (!mem_cgroup_online(memcg))
        return 0;
    if (!down_read_trylock(&shrinker_rwsem))
        return 0;
    unsigned long freed = 0;
    // Replaced only by a registration, which holds the semaphore for writing.
    memcg_shrinker_map* map = rcu_dereference(memcg->nodeinfo[0]->shrinker_map);
    for (int i = 0; map && i < shrinker_nr_max; i++) {
        if (!(READ_ONCE(map->map[i / 32]) & (1u << (i % 32))))
            continue;
        void* found = idr_find(&shrinker_idr, unsigned(i));
        if (!found) {
            clear_shrinker_bit(map, i);
            continue;
        }
        if (found == SHRINKER_REGISTERING)
            continue;
        auto* s = static_cast<shrinker*>(found);
        // Slab caches hold group objects only while kernel memory is accounted.
        if (!(s->flags & SHRINKER_NONSLAB) && !memcg_kmem_enabled())
            continue;
        shrink_control sc = {};
        sc.gfp_mask = gfp_mask;
        sc.nid = nid;
        sc.memcg = memcg;
        unsigned long ret = do_shrink_slab(&sc, s, priority);
        if (ret == SHRINK_EMPTY) {
            // An object may have been added between the count and the clearing: look again.
            clear_shrinker_bit(map, i);
            barrier();
            ret = do_shrink_slab(&sc, s, priority);
            if (ret == SHRINK_EMPTY)
                ret = 0;
            else
                memcg_set_shrinker_bit(memcg, nid, i);
        }
        freed += ret;
        if (rwsem_is_contended(&shrinker_rwsem)) {
            freed = freed ? freed : 1;
            break;
        }
    }
    up_read(&shrinker_rwsem);
    return freed;
}

}  // namespace

unsigned long shrink_slab(gfp_t gfp_mask, int nid, mem_cgroup* memcg, int priority)
{
    if (!mem_cgroup_disabled() && memcg && !mem_cgroup_is_root(memcg))
        return shrink_slab_memcg(gfp_mask, nid, memcg, priority);

    unsigned long freed = 0;
    if (!down_read_trylock(&shrinker_rwsem)) {
        cond_resched();
        return 0;
    }
    for (shrinker* s : list_entries(&shrinker_list, &shrinker::list)) {
        shrink_control sc = {};
        sc.gfp_mask = gfp_mask;
        sc.nid = nid;
        sc.memcg = memcg;
        unsigned long ret = do_shrink_slab(&sc, s, priority);
        if (ret == SHRINK_EMPTY)
            ret = 0;
        freed += ret;
        // A registration waits: let it in, and have the caller come back.
        if (rwsem_is_contended(&shrinker_rwsem)) {
            freed = freed ? freed : 1;
            break;
        }
    }
    up_read(&shrinker_rwsem);
    cond_resched();
    return freed;
}

void drop_slab()
{
    // Every group's objects, the root's included, until a whole round frees next to nothing.
    unsigned long freed;
    do {
        freed = 0;
        mem_cgroup* memcg = mem_cgroup_iter(nullptr, nullptr, nullptr);
        do {
            freed += shrink_slab(GFP_KERNEL, 0, memcg, 0);
        } while (memcg && (memcg = mem_cgroup_iter(nullptr, memcg, nullptr)));
    } while (freed > 10);
}

}  // namespace varnu
