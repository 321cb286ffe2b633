// Swap accounting: which memory group each swap slot belongs to, and the charge of the slot.
// On the unified hierarchy a slot is charged to the group's swap counter when it is allocated
// for the group's page (swap.max limits it); on the first version the group's memsw counter
// already holds memory plus swap, and a page written out moves from "memory" to "swap" inside
// it. The slot's owner decides which group a page read back in is charged to, whichever task
// faults it in. Off unless "swapaccount=1" was given.
#include <varnu/swap_cgroup.h>

#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/kernfs.h>
#include <varnu/mm_types.h>
#include <varnu/mutex.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/vmscan.h>

#include "memcontrol_internal.h"

namespace varnu {

// Holds what the boot option asked for. do_swap_account is the switch the rest of the code tests,
// and it stays false until mem_cgroup_swap_init() copies the request over.
bool really_do_swap_account;
bool do_swap_account;

namespace {

// The owner table of one swap area: an array of separately allocated pages, each holding
// SC_PER_PAGE 16-bit group ids. length counts map pages, not slots. lock covers changes to the
// ids, while swap_cgroup_mutex covers setting and clearing map and length.
struct swap_cgroup_ctrl {
    page** map;
    unsigned long length;
    spinlock lock;
};

swap_cgroup_ctrl swap_cgroup_ctrls[MAX_SWAPFILES];
DEFINE_MUTEX(swap_cgroup_mutex);

// Finds the id cell of a slot by splitting its offset into map page and position. With SC_PER_PAGE
// at 2048, offset 5000 is element 904 of map[2]. Neither the map nor the offset is checked, so the
// area must have a map that covers the slot.
unsigned short* lookup_swap_cgroup(swap_entry ent, swap_cgroup_ctrl** ctrlp)
{
    swap_cgroup_ctrl* ctrl = &swap_cgroup_ctrls[swp_type(ent)];
    unsigned long offset = swp_offset(ent);
    if (ctrlp)
        *ctrlp = ctrl;
    return static_cast<unsigned short*>(page_address(ctrl->map[offset / SC_PER_PAGE])) + offset % SC_PER_PAGE;
}

void free_map_pages(page** map, unsigned long n)
{
    for (unsigned long i = 0; i < n; i++) {
        if (map[i])
            __free_page(map[i]);
        // Yields after every 32 pages, so this must run where sleeping is allowed.
        if (!((i + 1) % 32))
            (void)cond_resched();
    }
}


}  // namespace


// ---- the owner map ----

int swap_cgroup_swapon(int type, unsigned long max_pages)
{
    if (!do_swap_account)
        return 0;
    // Rounds up so that a partly used last page still gets a map page: at 2048 ids per page, 5000
    // slots need 3.
    unsigned long length = (max_pages + SC_PER_PAGE - 1) / SC_PER_PAGE;
    auto** map = static_cast<page**>(kvzalloc(length * sizeof(page*), GFP_KERNEL));
    if (!map)
        goto nomem;
    {
        swap_cgroup_ctrl* ctrl = &swap_cgroup_ctrls[type];
        mutex_lock(&swap_cgroup_mutex);
        ctrl->length = length;
        ctrl->map = map;
        spin_lock_init(&ctrl->lock);
        for (unsigned long i = 0; i < length; i++) {
            // Zeroed pages matter: id 0 means that a slot has no owner, and the charge paths warn
            // if they find anything else.
            page* p = alloc_page(GFP_KERNEL | __GFP_ZERO);
            if (!p) {
                // Only entries 0 to i - 1 have been allocated at this point, so i is the count to
                // free.
                free_map_pages(map, i);
                ctrl->map = nullptr;
                ctrl->length = 0;
                mutex_unlock(&swap_cgroup_mutex);
                kvfree(map);
                goto nomem;
            }
            map[i] = p;
            if (!((i + 1) % 32))
                (void)cond_resched();
        }
        mutex_unlock(&swap_cgroup_mutex);
    }
    return 0;
nomem:
    pr_info("couldn't allocate enough memory for swap_cgroup\n");
    pr_info("swap_cgroup can be disabled by swapaccount=0 boot option\n");
    return -ENOMEM;
}

// Unhooks the map under the mutex and frees it afterwards. Id lookups don't take this mutex, so
// none may still be running on the area when its map goes.
void swap_cgroup_swapoff(int type)
{
    if (!do_swap_account)
        return;
    mutex_lock(&swap_cgroup_mutex);
    swap_cgroup_ctrl* ctrl = &swap_cgroup_ctrls[type];
    page** map = ctrl->map;
    unsigned long length = ctrl->length;
    ctrl->map = nullptr;
    ctrl->length = 0;
    mutex_unlock(&swap_cgroup_mutex);
    if (map) {
        free_map_pages(map, length);
        kvfree(map);
    }
}

unsigned long swap_cgroup_map_pages(int type) { return swap_cgroup_ctrls[type].map ? swap_cgroup_ctrls[type].length : 0; }

// Stores id in nr_ents consecutive slots under the lock and returns the previous id of the first
// slot only. Callers that act on the result need the whole range to have had one owner. nr_ents
// must be at least 1, because the end test comes after the first store.
unsigned short swap_cgroup_record(swap_entry ent, unsigned short id, unsigned nr_ents)
{
    swap_cgroup_ctrl* ctrl;
    unsigned short* sc = lookup_swap_cgroup(ent, &ctrl);
    unsigned long offset = swp_offset(ent);
    unsigned long end = offset + nr_ents;
    unsigned long flags = spin_lock_irqsave(&ctrl->lock);
    unsigned short old = *sc;
    for (;;) {
        *sc = id;
        if (++offset == end)
            break;
        // The next slot may start the next map page.
        sc = offset % SC_PER_PAGE ? sc + 1 : lookup_swap_cgroup(swp_entry(swp_type(ent), offset), nullptr);
    }
    spin_unlock_irqrestore(&ctrl->lock, flags);
    return old;
}

// Replaces the owner only if it is still old, and returns old on success or 0 on a mismatch. With
// old equal to 0, the two results can't be told apart.
unsigned short swap_cgroup_cmpxchg(swap_entry ent, unsigned short old, unsigned short new_id)
{
    swap_cgroup_ctrl* ctrl;
    unsigned short* sc = lookup_swap_cgroup(ent, &ctrl);
    unsigned long flags = spin_lock_irqsave(&ctrl->lock);
    unsigned short ret = 0;
    if (*sc == old) {
        *sc = new_id;
        ret = old;
    }
    spin_unlock_irqrestore(&ctrl->lock, flags);
    return ret;
}

unsigned short lookup_swap_cgroup_id(swap_entry ent)
{
    // An area without a map reads as unowned.
    if (!swap_cgroup_ctrls[swp_type(ent)].map)
        return 0;
    return *lookup_swap_cgroup(ent, nullptr);
}

// ---- charges ----

int mem_cgroup_try_charge_swap(page* p, unsigned long entry)
{
    if (!do_swap_account || !on_dfl() || mem_cgroup_disabled())
        return 0;
    mem_cgroup* memcg = page_memcg(p);
    // Swap read-ahead pages were never charged.
    if (!memcg)
        return 0;
    // An entry of 0 means that no slot was obtained: the failure is counted for the group, but
    // nothing is charged.
    if (!entry) {
        memcg_memory_event(memcg, MEMCG_SWAP_FAIL);
        return 0;
    }
    memcg = mem_cgroup_id_get_online(memcg);
    page_counter* counter;
    if (!mem_cgroup_is_root(memcg) && !page_counter_try_charge(&memcg->swap, 1, &counter)) {
        memcg_memory_event(memcg, MEMCG_SWAP_MAX);
        memcg_memory_event(memcg, MEMCG_SWAP_FAIL);
        // Gives back the id reference taken above. On success it is kept for as long as the slot
        // is recorded, and mem_cgroup_uncharge_swap() drops it.
        mem_cgroup_id_put_many(memcg, 1);
        return -ENOMEM;
    }
    unsigned short old = swap_cgroup_record(entry, mem_cgroup_id(memcg), 1);
    WARN_ON_ONCE(old);
    irq_save_guard g;
    __mod_memcg_state(memcg, MEMCG_SWAP, 1);
    return 0;
}

void mem_cgroup_uncharge_swap(unsigned long entry, unsigned nr_pages)
{
    if (!do_swap_account || !swap_cgroup_ctrls[swp_type(entry)].map)
        return;
    // Clearing the record yields the owner in the same step, so a repeated uncharge of the slot
    // finds id 0 and changes no counter.
    unsigned short id = swap_cgroup_record(entry, 0, nr_pages);
    rcu_read_lock();
    if (mem_cgroup* memcg = id ? mem_cgroup_from_id(id) : nullptr) {
        if (!mem_cgroup_is_root(memcg)) {
            // Must mirror the charge: swap on the unified hierarchy, memsw on the first version.
            if (on_dfl())
                page_counter_uncharge(&memcg->swap, nr_pages);
            else
                page_counter_uncharge(&memcg->memsw, nr_pages);
        }
        {
            irq_save_guard g;
            __mod_memcg_state(memcg, MEMCG_SWAP, -long(nr_pages));
        }
        mem_cgroup_id_put_many(memcg, nr_pages);
    }
    rcu_read_unlock();
}

// Hands the page's charge over to its slot. The slot gets the id before the page loses its group,
// and memcg stays usable until the final css_put() drops the reference that went with the page's
// charge.
void mem_cgroup_swapout(page* p, unsigned long entry)
{
    if (!do_memsw_account() || mem_cgroup_disabled())
        return;
    mem_cgroup* memcg = page_memcg(p);
    if (!memcg)
        return;
    // A group removed meanwhile: the slot goes to the nearest ancestor still online.
    mem_cgroup* swap_memcg = mem_cgroup_id_get_online(memcg);
    unsigned short old = swap_cgroup_record(entry, mem_cgroup_id(swap_memcg), 1);
    WARN_ON_ONCE(old);
    __mod_memcg_state(swap_memcg, MEMCG_SWAP, 1);
    p->mem_cgroup = nullptr;
    // The page is in swap now: memory drops, memsw keeps the charge.
    if (!mem_cgroup_is_root(memcg))
        page_counter_uncharge(&memcg->memory, 1);
    // The slot's later uncharge will hit swap_memcg, so the memsw charge must move there too. The
    // ancestor is charged before the old group is released.
    if (memcg != swap_memcg) {
        if (!mem_cgroup_is_root(swap_memcg))
            page_counter_charge(&swap_memcg->memsw, 1);
        page_counter_uncharge(&memcg->memsw, 1);
    }
    mem_cgroup_charge_statistics(memcg, p, false, -1);
    memcg_check_events(memcg, p);
    if (!mem_cgroup_is_root(memcg))
        css_put(&memcg->css);
}

// Takes the smallest room on the way up to the root. With 1000 slots free, a group at 250 of 300
// and a parent at 90 of 100, the answer is 10. It can be negative, since swap.max may be set below
// current usage: 150 used of 100 gives -50.
long mem_cgroup_get_nr_swap_pages(mem_cgroup* memcg)
{
    long nr_swap_pages = get_nr_swap_pages();
    if (!do_swap_account || !on_dfl() || mem_cgroup_disabled() || !memcg)
        return nr_swap_pages;
    for (; memcg && !mem_cgroup_is_root(memcg); memcg = parent_mem_cgroup(memcg)) {
        long room = long(READ_ONCE(memcg->swap.max)) - long(page_counter_read(&memcg->swap));
        if (room < nr_swap_pages)
            nr_swap_pages = room;
    }
    return nr_swap_pages;
}

// Full means more than half used overall, or at least half of the limit used in the group or an
// ancestor below the root. Of 1000 slots, 499 free counts as full and 500 does not; a group
// limited to 100 is full at 50.
bool mem_cgroup_swap_full(page* p)
{
    if (get_nr_swap_pages() * 2 < total_swap_pages)
        return true;
    if (!do_swap_account || !on_dfl() || mem_cgroup_disabled())
        return false;
    mem_cgroup* memcg = page_memcg(p);
    if (!memcg)
        return false;
    for (; memcg && !mem_cgroup_is_root(memcg); memcg = parent_mem_cgroup(memcg))
        if (page_counter_read(&memcg->swap) * 2 >= READ_ONCE(memcg->swap.max))
            return true;
    return false;
}

// Other values leave the setting alone, and the return value is 1 in every case.
int swapaccount_option(char* s)
{
    if (!strcmp(s, "1"))
        really_do_swap_account = true;
    else if (!strcmp(s, "0"))
        really_do_swap_account = false;
    return 1;
}

// ---- the files ----

namespace {

// Widens before shifting, so the multiplication by 4096 is done in 64 bits: 3 pages give 12288.
u64 bytes(unsigned long pages) { return u64(pages) << 12; }

u64 swap_current_read(cgroup_subsys_state* css, cftype* cft)
{
    return bytes(page_counter_read(&mem_cgroup_from_css(css)->swap));
}

int swap_max_show(seq_file* sf, void* v)
{
    unsigned long max = READ_ONCE(mem_cgroup_from_css(seq_css(sf))->swap.max);
    if (max == PAGE_COUNTER_MAX)
        seq_puts(sf, "max\n");
    else
        seq_printf(sf, "%llu\n", static_cast<unsigned long long>(bytes(max)));
    return 0;
}

// A parse error leaves the old limit in place. Lowering the limit below current usage is accepted
// and frees nothing here; it makes later charges fail.
ssize_t swap_max_write(kernfs_open_file* of, char* buf, size_t nbytes, s64 off)
{
    unsigned long max;
    if (int err = page_counter_memparse(strim(buf), "max", &max))
        return err;
    (void)xchg(&mem_cgroup_from_css(of_css(of))->swap.max, max);
    return ssize_t(nbytes);
}

int swap_events_show(seq_file* sf, void* v)
{
    mem_cgroup* memcg = mem_cgroup_from_css(seq_css(sf));
    seq_printf(sf, "max %lu\n", static_cast<unsigned long>(atomic_read(&memcg->memory_events[MEMCG_SWAP_MAX])));
    seq_printf(sf, "fail %lu\n", static_cast<unsigned long>(atomic_read(&memcg->memory_events[MEMCG_SWAP_FAIL])));
    return 0;
}

cftype swap_files[] = {
    {.name = "swap.current", .flags = CFTYPE_NOT_ON_ROOT, .read_u64 = swap_current_read},
    {.name = "swap.max", .flags = CFTYPE_NOT_ON_ROOT, .seq_show = swap_max_show, .write = swap_max_write},
    {.name = "swap.events",
     .flags = CFTYPE_NOT_ON_ROOT,
     .seq_show = swap_events_show,
     .file_offset = offsetof(mem_cgroup, swap_events_file)},
    {},
};

}  // namespace

// Must run before a swap area is turned on: swap_cgroup_swapon() builds a map only once
// do_swap_account is set, and the charge paths use the map without checking it.
int mem_cgroup_swap_init()
{
    if (mem_cgroup_disabled() || !really_do_swap_account)
        return 0;
    do_swap_account = true;
    WARN_ON(cgroup_add_dfl_cftypes(&memory_cgrp_subsys, swap_files));
    WARN_ON(cgroup_add_legacy_cftypes(&memory_cgrp_subsys, memsw_legacy_files));
    return 0;
}

namespace {

int swap_account_initcall() { return mem_cgroup_swap_init(); }
subsys_initcall(swap_account_initcall);

}  // namespace

}  // namespace varnu
