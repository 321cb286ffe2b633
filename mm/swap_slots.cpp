// The per-CPU swap slot caches: slots taken from the areas 64 at a time for swap-out, and
// freed slots given back 64 at a time, so that the area locks are taken about once per 64
// pages. One processor here: one cache.
//
// Lock order: swap_slots_cache_enable_mutex -> swap_slots_cache_mutex -> the cache's
// alloc_lock -> (the area locks, in get_swap_pages); free_lock is taken with interrupts off
// and may nest inside anything, because freeing may happen where sleeping is not allowed.
#include <varnu/swap.h>

#include <varnu/bug.h>
#include <varnu/cpuhotplug.h>
#include <varnu/errno.h>
#include <varnu/memcontrol.h>
#include <varnu/mutex.h>
#include <varnu/slab.h>
#include <varnu/vmscan.h>

namespace varnu {

constexpr int SWAP_SLOTS_CACHE_SIZE = SWAP_BATCH;
// Hysteresis of the caches, in free slots per online CPU.
constexpr long THRESHOLD_ACTIVATE_SWAP_SLOTS_CACHE = 5 * SWAP_SLOTS_CACHE_SIZE;
constexpr long THRESHOLD_DEACTIVATE_SWAP_SLOTS_CACHE = 2 * SWAP_SLOTS_CACHE_SIZE;

struct swap_slots_cache {
    bool lock_initialized;
    mutex alloc_lock;  // "&cache->alloc_lock": the allocation side
    swap_entry* slots;
    int nr;
    int cur;
    spinlock free_lock;  // the return side, taken with interrupts off
    swap_entry* slots_ret;
    int n_ret;
};

bool swap_slot_cache_enabled;

namespace {

swap_slots_cache swp_slots;
bool swap_slot_cache_initialized;
bool swap_slot_cache_active;
DEFINE_MUTEX(swap_slots_cache_mutex);
DEFINE_MUTEX(swap_slots_cache_enable_mutex);

constexpr unsigned SLOTS_CACHE = 0x1;
constexpr unsigned SLOTS_CACHE_RET = 0x2;

bool use_swap_slot_cache()
{
    return swap_slot_cache_active && swap_slot_cache_enabled && swap_slot_cache_initialized;
}

void drain_slots_cache_cpu(unsigned cpu, unsigned type, bool free_slots)
{
    swap_slots_cache* cache = &swp_slots;
    if ((type & SLOTS_CACHE) && cache->slots) {
        mutex_guard g(&cache->alloc_lock);
        swapcache_free_entries(cache->slots + cache->cur, cache->nr);
        cache->cur = 0;
        cache->nr = 0;
        if (free_slots && cache->slots) {
            kvfree(cache->slots);
            cache->slots = nullptr;
        }
    }
    if ((type & SLOTS_CACHE_RET) && cache->slots_ret) {
        swap_entry* slots = nullptr;
        {
            spin_lock_irqsave_guard g(&cache->free_lock);
            swapcache_free_entries(cache->slots_ret, cache->n_ret);
            cache->n_ret = 0;
            if (free_slots && cache->slots_ret) {
                slots = cache->slots_ret;
                cache->slots_ret = nullptr;
            }
        }
        kvfree(slots);
    }
}

void drain_slots_cache(unsigned type)
{
    // One CPU, always online.
    drain_slots_cache_cpu(0, type, false);
}

void deactivate_swap_slots_cache()
{
    mutex_guard g(&swap_slots_cache_mutex);
    swap_slot_cache_active = false;
    drain_slots_cache(SLOTS_CACHE | SLOTS_CACHE_RET);
}

void reactivate_swap_slots_cache()
{
    mutex_guard g(&swap_slots_cache_mutex);
    swap_slot_cache_active = true;
}

bool check_cache_active()
{
    if (!swap_slot_cache_enabled)
        return false;
    long pages = get_nr_swap_pages();
    if (!swap_slot_cache_active) {
        if (pages > THRESHOLD_ACTIVATE_SWAP_SLOTS_CACHE)
            reactivate_swap_slots_cache();
    } else if (pages < THRESHOLD_DEACTIVATE_SWAP_SLOTS_CACHE) {
        deactivate_swap_slots_cache();
    }
    return swap_slot_cache_active;
}

int alloc_swap_slot_cache(unsigned cpu)
{
    // Outside the cache mutex: the allocation may reclaim and come back into get_swap_page.
    auto* slots = static_cast<swap_entry*>(kvzalloc(SWAP_SLOTS_CACHE_SIZE * sizeof(swap_entry), GFP_KERNEL));
    if (!slots)
        return -ENOMEM;
    auto* slots_ret = static_cast<swap_entry*>(kvzalloc(SWAP_SLOTS_CACHE_SIZE * sizeof(swap_entry), GFP_KERNEL));
    if (!slots_ret) {
        kvfree(slots);
        return -ENOMEM;
    }
    mutex_guard g(&swap_slots_cache_mutex);
    swap_slots_cache* cache = &swp_slots;
    if (cache->slots || cache->slots_ret) {
        g.unlock();
        kvfree(slots);
        kvfree(slots_ret);
        return 0;
    }
    if (!cache->lock_initialized) {
        __mutex_init(&cache->alloc_lock, "&cache->alloc_lock", nullptr);
        spin_lock_init(&cache->free_lock);
        cache->lock_initialized = true;
    }
    cache->nr = 0;
    cache->cur = 0;
    cache->n_ret = 0;
    // A reader that sees an array sees initialised locks.
    smp_mb();
    cache->slots = slots;
    cache->slots_ret = slots_ret;
    return 0;
}

int free_slot_cache(unsigned cpu)
{
    mutex_guard g(&swap_slots_cache_mutex);
    drain_slots_cache_cpu(cpu, SLOTS_CACHE | SLOTS_CACHE_RET, true);
    return 0;
}

int refill_swap_slots_cache(swap_slots_cache* cache)
{
    if (!use_swap_slot_cache() || cache->nr)
        return 0;
    cache->cur = 0;
    if (swap_slot_cache_active)
        cache->nr = get_swap_pages(SWAP_SLOTS_CACHE_SIZE, cache->slots, 1);
    return cache->nr;
}

}  // namespace

void disable_swap_slots_cache_lock()
{
    mutex_lock(&swap_slots_cache_enable_mutex);
    swap_slot_cache_enabled = false;
    if (swap_slot_cache_initialized) {
        // (One processor that never goes offline: no hot-plug lock is needed around the drain.)
        drain_slots_cache(SLOTS_CACHE | SLOTS_CACHE_RET);
    }
}

void reenable_swap_slots_cache_unlock()
{
    swap_slot_cache_enabled = has_usable_swap();
    mutex_unlock(&swap_slots_cache_enable_mutex);
}

void enable_swap_slots_cache()
{
    mutex_guard g(&swap_slots_cache_enable_mutex);
    if (!swap_slot_cache_initialized) {
        int ret = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "swap_slots_cache", alloc_swap_slot_cache, free_slot_cache);
        if (WARN_ONCE(ret < 0, "Cache allocation failed (%s), operating without swap slots cache.\n",
                      "enable_swap_slots_cache"))
            return;
        swap_slot_cache_initialized = true;
    }
    swap_slot_cache_enabled = has_usable_swap();
}

int free_swap_slot(swap_entry entry)
{
    swap_slots_cache* cache = &swp_slots;
    if (likely(use_swap_slot_cache() && cache->slots_ret)) {
        spin_lock_irqsave_guard g(&cache->free_lock);
        // A drain with freeing may have taken the array meanwhile.
        if (use_swap_slot_cache() && cache->slots_ret) {
            if (cache->n_ret >= SWAP_SLOTS_CACHE_SIZE) {
                swapcache_free_entries(cache->slots_ret, cache->n_ret);
                cache->n_ret = 0;
            }
            cache->slots_ret[cache->n_ret++] = entry;
            return 0;
        }
    }
    swapcache_free_entries(&entry, 1);
    return 0;
}

swap_entry get_swap_page(page* p)
{
    swap_entry entry = 0;
    swap_slots_cache* cache = &swp_slots;
    if (check_cache_active() && cache->slots) {
        mutex_guard g(&cache->alloc_lock);
        if (cache->slots) {
            for (;;) {
                if (cache->nr) {
                    entry = cache->slots[cache->cur];
                    cache->slots[cache->cur++] = 0;
                    cache->nr--;
                    break;
                }
                if (!refill_swap_slots_cache(cache))
                    break;
            }
        }
    }
    if (!entry)
        (void)get_swap_pages(1, &entry, 1);
    // The group's swap limit may refuse the slot.
    if (mem_cgroup_try_charge_swap(p, entry)) {
        put_swap_page(p, entry);
        entry = 0;
    }
    return entry;
}

}  // namespace varnu
