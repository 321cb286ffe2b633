// The swap cache: the pages in transit between memory and swap slots, found by their swap
// entry in one page-cache address space per 16384 slots of an area. Swap-out puts a page in
// with a freshly allocated slot and keeps it findable until the write is done; swap-in reads
// an entry into a cached page that every task faulting on that entry shares. Readahead reads
// the slots around a faulting one.
//
// Also the release helpers for pages whose page-table mappings are being torn down: a page
// that only the swap cache still keeps gives up its slot before its references are dropped.
#include <varnu/swap.h>

#include <asm/pgtable.h>
#include <varnu/address_space.h>
#include <varnu/backing-dev.h>
#include <varnu/blkdev.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/filemap.h>
#include <varnu/init.h>
#include <varnu/kobject.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_inline.h>
#include <varnu/memcontrol.h>
#include <varnu/mm_region.h>
#include <varnu/pagemap.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/swapops.h>
#include <varnu/sysfs.h>
#include <varnu/vmalloc.h>
#include <varnu/vmscan.h>
#include <varnu/vmstat.h>
#include <varnu/writeback.h>

#include <varnu/mm_types.h>
#include <varnu/page-flags.h>
#include <varnu/mm_unmap.h>
#include <varnu/rmap.h>
#include <varnu/rwsem.h>
#include <varnu/mlock.h>
#include <varnu/signal.h>
#include "swap_internal.h"

namespace varnu {

address_space* swapper_spaces[MAX_SWAPFILES];
unsigned nr_swapper_spaces[MAX_SWAPFILES];

address_space* swap_address_space(swap_entry e)
{
    return &swapper_spaces[swp_type(e)][swp_offset(e) >> SWAP_ADDRESS_SPACE_SHIFT];
}

namespace {

const address_space_operations swap_aops = {
    .writepage = swap_writepage,
    .set_page_dirty = swap_set_page_dirty,
};

// Counters of the cache, updated without locks.
struct {
    unsigned long add_total;
    unsigned long del_total;
    unsigned long find_success;
    unsigned long find_total;
} swap_cache_info;

bool enable_vma_readahead = true;

// A region's readahead word: the last fault's page address, the last window and the hits.
constexpr u32 SWAP_RA_WIN_SHIFT = 6;
constexpr u32 SWAP_RA_HITS_MASK = 0x3f;
constexpr u32 SWAP_RA_WIN_MASK = 0xfc0;
constexpr u32 ra_val(unsigned long addr, u32 win, u32 hits)
{
    return u32(addr & ~(PAGE_SIZE - 1)) | (win << SWAP_RA_WIN_SHIFT) | hits;
}
u32 ra_info(vm_area_struct* vma)
{
    u32 v = u32(atomic_read(&vma->swap_readahead_info));
    return v ? v : 4;  // a new region starts with a small window
}

// VMA readahead needs every area on a device without seek costs.
bool swap_use_vma_readahead() { return READ_ONCE(enable_vma_readahead) && !READ_ONCE(nr_rotate_swap); }

// Cluster readahead's memory of the last decision.
atomic_t swapin_readahead_hits = {4};
unsigned long prev_offset;
unsigned last_readahead_pages;

}  // namespace

// ---- insertion and removal ----

int add_to_swap_cache(page* p, swap_entry entry, gfp_t gfp)
{
    address_space* space = swap_address_space(entry);
    u32 idx = u32(swp_offset(entry));
    get_page(p);
    p->flags |= PG_owner_priv_1;
    xa_cursor xas = xa_cursor_at(&space->i_pages, idx);
    do {
        i_pages_guard lock(space);
        void* old = xas_load(&xas);
        if (old && !xa_is_value(old)) {
            xas_set_err(&xas, -EEXIST);
        } else {
            xas_store(&xas, p);
            if (!xas_error(&xas)) {
                p->private_data = entry;
                space->nr_pages++;
                mod_node_page_state(page_pgdat(p), NR_FILE_PAGES, 1);
                swap_cache_info.add_total++;
            }
        }
        lock.unlock();
    } while (xas_nomem(&xas, gfp));
    if (int err = xas_error(&xas)) {
        p->flags &= ~PG_owner_priv_1;
        put_page(p);
        return err;
    }
    return 0;
}

void __delete_from_swap_cache(page* p, swap_entry entry)
{
    BUG_ON(!PageLocked(p) || !PageSwapCache(p) || PageWriteback(p));
    address_space* space = swap_address_space(entry);
    xa_cursor xas = xa_cursor_at(&space->i_pages, u32(swp_offset(entry)));
    void* old = xas_store(&xas, nullptr);
    BUG_ON(old != p);
    p->private_data = 0;
    p->flags &= ~PG_owner_priv_1;
    space->nr_pages--;
    mod_node_page_state(page_pgdat(p), NR_FILE_PAGES, -1);
    swap_cache_info.del_total++;
}

void delete_from_swap_cache(page* p)
{
    swap_entry entry = p->private_data;
    address_space* space = swap_address_space(entry);
    {
        i_pages_guard lock(space);
        __delete_from_swap_cache(p, entry);
    }
    put_swap_page(p, entry);
    put_page(p);
}

bool add_to_swap(page* p)
{
    swap_entry entry = get_swap_page(p);
    if (!entry)
        return false;
    // No emergency reserves: reclaim must not eat them to make room for its own pages.
    if (add_to_swap_cache(p, entry, __GFP_HIGH | __GFP_NOMEMALLOC | __GFP_NOWARN)) {
        put_swap_page(p, entry);
        return false;
    }
    // A lazily freed page whose table entries were clean must still be written.
    (void)set_page_dirty(p);
    return true;
}

// ---- lookup and reading ----

page* lookup_swap_cache(swap_entry entry, vm_area_struct* vma, unsigned long addr)
{
    swap_info* si = get_swap_device(entry);
    if (!si)
        return nullptr;
    page* p = find_get_page(swap_address_space(entry), u32(swp_offset(entry)));
    put_swap_device(si);
    swap_cache_info.find_total++;
    if (p) {
        swap_cache_info.find_success++;
        bool readahead = page_flag_test_clear(p, PG_reclaim);
        bool vma_ra = swap_use_vma_readahead();
        if (vma && vma_ra) {
            u32 ra = ra_info(vma);
            u32 win = (ra & SWAP_RA_WIN_MASK) >> SWAP_RA_WIN_SHIFT;
            u32 hits = ra & SWAP_RA_HITS_MASK;
            if (readahead && hits < SWAP_RA_HITS_MASK)
                hits++;
            atomic_set(&vma->swap_readahead_info, int(ra_val(addr, win, hits)));
        }
        if (readahead) {
            count_vm_event(SWAP_RA_HIT);
            if (!vma || !vma_ra)
                atomic_inc(&swapin_readahead_hits);
        }
    }
    return p;
}

page* __read_swap_cache_async(swap_entry entry, gfp_t gfp, vm_area_struct* vma, unsigned long addr,
                              bool* new_page_allocated)
{
    page* new_page = nullptr;
    page* found = nullptr;
    *new_page_allocated = false;
    for (;;) {
        swap_info* si = get_swap_device(entry);
        if (!si)
            break;
        found = find_get_page(swap_address_space(entry), u32(swp_offset(entry)));
        put_swap_device(si);
        if (found)
            break;
        // Readahead does not read slots nobody uses.
        if (!__swp_swapcount(entry) && swap_slot_cache_enabled)
            break;
        if (!new_page) {
            new_page = alloc_page(gfp);
            if (!new_page)
                break;
        }
        int err = swapcache_prepare(entry);
        if (err == -EEXIST) {
            // Another task is adding the page: wait for it to appear.
            cond_resched();
            continue;
        }
        if (err)
            break;
        __SetPageLocked(new_page);
        SetPageSwapBacked(new_page);
        err = add_to_swap_cache(new_page, entry, gfp & (__GFP_RECLAIM | __GFP_HIGH | __GFP_IO | __GFP_FS |
                                                        __GFP_NOWARN | __GFP_RETRY_MAYFAIL | __GFP_NOFAIL |
                                                        __GFP_NORETRY | __GFP_MEMALLOC | __GFP_NOMEMALLOC |
                                                        __GFP_ATOMIC));
        if (!err) {
            page_flag_set(new_page, PG_workingset);
            lru_cache_add_anon(new_page);
            *new_page_allocated = true;
            return new_page;
        }
        __ClearPageLocked(new_page);
        put_swap_page(new_page, entry);
        if (err == -ENOMEM)
            break;
    }
    if (new_page)
        put_page(new_page);
    return found;
}

page* read_swap_cache_async(swap_entry entry, gfp_t gfp, vm_area_struct* vma, unsigned long addr, bool do_poll)
{
    bool allocated;
    page* p = __read_swap_cache_async(entry, gfp, vma, addr, &allocated);
    if (allocated)
        (void)swap_readpage(p, do_poll);
    return p;
}

// The readahead window: grows with the hits in powers of two, shrinks by half at most.
unsigned __swapin_nr_pages(unsigned long prev, unsigned long offset, int hits, unsigned max_pages, unsigned prev_win)
{
    unsigned pages = unsigned(hits) + 2;
    if (pages == 2) {
        pages = (offset == prev + 1 || offset + 1 == prev) ? 2 : 1;
    } else {
        unsigned roundup = 4;
        while (roundup < pages)
            roundup <<= 1;
        pages = roundup;
    }
    if (pages > max_pages)
        pages = max_pages;
    if (pages < prev_win / 2)
        pages = prev_win / 2;
    return pages;
}

namespace {

bool swap_read_congested(swap_info* si)
{
    if (!(si->flags & (SWP_BLKDEV | SWP_FS)))
        return false;
    inode* in = si->swap_file->f_mapping->host;
    return in && inode_read_congested(in);
}

}  // namespace

page* swap_cluster_readahead(swap_entry entry, gfp_t gfp, vm_fault* vmf)
{
    unsigned long entry_offset = swp_offset(entry);
    unsigned max_pages = 1U << page_cluster;
    unsigned win = 1;
    if (max_pages > 1) {
        int hits = atomic_read(&swapin_readahead_hits);
        atomic_set(&swapin_readahead_hits, 0);
        win = __swapin_nr_pages(prev_offset, entry_offset, hits, max_pages, last_readahead_pages);
        if (!hits)
            prev_offset = entry_offset;
        last_readahead_pages = win;
    }
    vm_area_struct* vma = vmf ? vmf->vma : nullptr;
    unsigned long addr = vmf ? vmf->address : 0;
    swap_info* si = swp_swap_info(entry);
    bool do_poll = true;
    if (win > 1 && si && !swap_read_congested(si)) {
        do_poll = false;
        unsigned long mask = win - 1;
        unsigned long start = entry_offset & ~mask;
        unsigned long end = entry_offset | mask;
        if (!start)
            start = 1;  // the header
        if (end >= si->max)
            end = si->max - 1;
        blk_plug plug;
        blk_start_plug(&plug);
        for (unsigned long off = start; off <= end; off++) {
            bool allocated;
            page* p = __read_swap_cache_async(swp_entry(swp_type(entry), off), gfp, vma, addr, &allocated);
            if (!p)
                continue;
            if (allocated) {
                (void)swap_readpage(p, false);
                if (off != entry_offset) {
                    SetPageReclaim(p);
                    count_vm_event(SWAP_RA);
                }
            }
            put_page(p);
        }
        blk_finish_plug(&plug);
        lru_add_drain();
    }
    return read_swap_cache_async(entry, gfp, vma, addr, do_poll);
}

namespace {

// Readahead by virtual address: up to 8 swap entries of the faulting region's page table
// around the fault, in the direction the faults have been moving.
page* swap_vma_readahead(swap_entry fentry, gfp_t gfp, vm_fault* vmf)
{
    vm_area_struct* vma = vmf->vma;
    unsigned max_win = 1U << min(page_cluster, 3);
    unsigned long faddr = vmf->address;
    unsigned long fpfn = faddr >> PAGE_SHIFT;
    unsigned win = 1;
    pte_t ptes[8];
    unsigned nr = 0, fault_at = 0;

    if (max_win > 1 && !is_migration_pte(vmf->orig_pte)) {
        u32 ra = ra_info(vma);
        unsigned long prev_pfn = ra >> PAGE_SHIFT;
        u32 prev_win = (ra & SWAP_RA_WIN_MASK) >> SWAP_RA_WIN_SHIFT;
        int hits = int(ra & SWAP_RA_HITS_MASK);
        win = __swapin_nr_pages(prev_pfn, fpfn, hits, max_win, prev_win);
        atomic_set(&vma->swap_readahead_info, int(ra_val(faddr, win, 0)));
        if (win > 1) {
            // Follow the direction of the faults; centre the window without one.
            unsigned long start;
            if (fpfn == prev_pfn + 1)
                start = fpfn;
            else if (fpfn + 1 == prev_pfn)
                start = fpfn + 1 - win;
            else
                start = fpfn - (win - 1) / 2;
            unsigned long end = start + win;
            constexpr unsigned long TABLE_PAGES = PGDIR_SIZE >> PAGE_SHIFT;
            unsigned long lo = max(vma->vm_start >> PAGE_SHIFT, fpfn & ~(TABLE_PAGES - 1));
            unsigned long hi = min(vma->vm_end >> PAGE_SHIFT, (fpfn | (TABLE_PAGES - 1)) + 1);
            if (start > fpfn || start < lo)  // (wrapped below 0, or outside)
                start = lo;
            if (end > hi)
                end = hi;
            pte_t* base = pte_offset_map(vmf->pmd, start << PAGE_SHIFT);
            for (unsigned long pfn = start; pfn < end && nr < 8; pfn++, nr++) {
                ptes[nr] = base[pfn - start];
                if (pfn == fpfn)
                    fault_at = nr;
            }
            pte_unmap(base);
        }
    }
    if (nr > 1) {
        blk_plug plug;
        blk_start_plug(&plug);
        for (unsigned i = 0; i < nr; i++) {
            pte_t pte = ptes[i];
            if (pte_none(pte) || pte_present(pte) || !is_swap_area_pte(pte))
                continue;
            unsigned long addr = vmf->address + (long(i) - long(fault_at)) * long(PAGE_SIZE);
            bool allocated;
            page* p = __read_swap_cache_async(pte_to_swp_entry(pte), gfp, vma, addr, &allocated);
            if (!p)
                continue;
            if (allocated) {
                (void)swap_readpage(p, false);
                if (i != fault_at) {
                    SetPageReclaim(p);
                    count_vm_event(SWAP_RA);
                }
            }
            put_page(p);
        }
        blk_finish_plug(&plug);
        lru_add_drain();
    }
    return read_swap_cache_async(fentry, gfp, vma, vmf->address, win == 1);
}

}  // namespace

page* swapin_readahead(swap_entry entry, gfp_t gfp, vm_fault* vmf)
{
    if (vmf && vmf->vma && swap_use_vma_readahead())
        return swap_vma_readahead(entry, gfp, vmf);
    return swap_cluster_readahead(entry, gfp, vmf);
}

// ---- /sys/kernel/mm/swap ----

namespace {

ssize_t vma_ra_enabled_show(kobject*, kobject_attribute*, char* buf)
{
    return sprintf(buf, "%s\n", enable_vma_readahead ? "true" : "false");
}

ssize_t vma_ra_enabled_store(kobject*, kobject_attribute*, const char* buf, size_t count)
{
    if (!strncmp(buf, "true", 4) || !strncmp(buf, "1", 1))
        enable_vma_readahead = true;
    else if (!strncmp(buf, "false", 5) || !strncmp(buf, "0", 1))
        enable_vma_readahead = false;
    else
        return -EINVAL;
    return ssize_t(count);
}

kobject_attribute vma_ra_enabled_attr = {{"vma_ra_enabled", 0644}, vma_ra_enabled_show, vma_ra_enabled_store};
attribute* swap_attrs[] = {&vma_ra_enabled_attr.attr, nullptr};
const attribute_group swap_attr_group = {.name = nullptr, .attrs = swap_attrs};

int swap_init_sysfs()
{
    kobject* swap_kobj = kobject_create_and_add("swap", mm_kobj);
    if (!swap_kobj) {
        pr_err("failed to create swap kobject\n");
        return -ENOMEM;
    }
    int err = sysfs_create_group(swap_kobj, &swap_attr_group);
    if (err) {
        pr_err("failed to register swap group\n");
        kobject_put(swap_kobj);
        return err;
    }
    return 0;
}
subsys_initcall(swap_init_sysfs);

}  // namespace

// ---- dropping a page's swap copy ----

int try_to_free_swap(page* p)
{
    BUG_ON(!PageLocked(p));
    if (!PageSwapCache(p) || PageWriteback(p) || page_swapcount(p))
        return 0;
    delete_from_swap_cache(compound_head(p));
    // The data now lives only in memory.
    (void)set_page_dirty(p);
    return 1;
}

int __try_to_reclaim_swap(swap_info* si, unsigned long offset, int flags)
{
    swap_entry entry = swp_entry(unsigned(si->type), offset);
    page* p = find_get_page(swap_address_space(entry), u32(offset));
    if (!p)
        return 0;
    int ret = 0;
    if (trylock_page(p)) {
        if ((flags & TTRS_ANYWAY) || ((flags & TTRS_UNMAPPED) && !page_mapped(p)) ||
            ((flags & TTRS_FULL) && mem_cgroup_swap_full(p)))
            ret = try_to_free_swap(p);
        unlock_page(p);
    }
    put_page(p);
    return ret;
}

int free_swap_and_cache(swap_entry entry)
{
    if (swp_type(entry) >= unsigned(MAX_SWAPFILES))
        return 1;  // a migration entry
    swap_info* si = get_swap_device(entry);
    if (!si)
        return 0;
    unsigned long offset = swp_offset(entry);
    put_swap_device(si);
    swap_free(entry);
    // The slot lives on only for its cached page: let the page go too.
    if (READ_ONCE(si->swap_map[offset]) == SWAP_HAS_CACHE)
        (void)__try_to_reclaim_swap(si, offset, TTRS_UNMAPPED | TTRS_FULL);
    return 1;
}

bool reuse_swap_page(page* p, int* total)
{
    BUG_ON(!PageLocked(p));
    int count = page_mapcount(p);
    if (PageSwapCache(p))
        count += page_swapcount(p);
    if (total)
        *total = count;
    if (count == 1 && PageSwapCache(p)) {
        if (!PageWriteback(p)) {
            delete_from_swap_cache(compound_head(p));
            page_flag_set(p, PG_dirty);
        } else {
            swap_info* si = page_swap_info(p);
            if (si->flags & SWP_STABLE_WRITES)
                return false;
        }
    }
    return count <= 1;
}

void free_swap_cache(page* p)
{
    // Only without sleeping: the callers tear page tables down under their locks.
    if (PageSwapCache(p) && !page_mapped(p) && trylock_page(p)) {
        (void)try_to_free_swap(p);
        unlock_page(p);
    }
}

void free_page_and_swap_cache(page* p)
{
    free_swap_cache(p);
    put_page(p);
}

void free_pages_and_swap_cache(page** pages, int nr)
{
    // Pages still queued for the lists hold a vector reference that would keep them alive.
    lru_add_drain();
    for (int i = 0; i < nr; i++)
        free_swap_cache(pages[i]);
    release_pages(pages, nr);
}

// ---- totals and the spaces ----

unsigned long total_swapcache_pages()
{
    unsigned long ret = 0;
    for (unsigned type = 0; type < unsigned(MAX_SWAPFILES); type++) {
        swap_entry e = swp_entry(type, 1);
        if (!swp_swap_info(e))
            continue;
        swap_info* si = get_swap_device(e);
        if (!si)
            continue;
        for (unsigned i = 0; i < nr_swapper_spaces[type]; i++)
            ret += swapper_spaces[type][i].nr_pages;
        put_swap_device(si);
    }
    return ret;
}

void show_swap_cache_info()
{
    printk("%lu pages in swap cache\n", total_swapcache_pages());
    printk("Swap cache stats: add %lu, delete %lu, find %lu/%lu\n", swap_cache_info.add_total,
           swap_cache_info.del_total, swap_cache_info.find_success, swap_cache_info.find_total);
    printk("Free swap  = %ldkB\n", get_nr_swap_pages() * 4);
    printk("Total swap = %lukB\n", (unsigned long)(total_swap_pages) * 4);
}

int init_swap_address_space(unsigned type, unsigned long nr_pages)
{
    unsigned nr = unsigned((nr_pages + (1UL << SWAP_ADDRESS_SPACE_SHIFT) - 1) >> SWAP_ADDRESS_SPACE_SHIFT);
    auto* spaces = static_cast<address_space*>(kvzalloc(sizeof(address_space) * nr, GFP_KERNEL));
    if (!spaces)
        return -ENOMEM;
    for (unsigned i = 0; i < nr; i++) {
        address_space* space = &spaces[i];
        xa_init_flags(&space->i_pages, MAPPING_XA_FLAGS);
        atomic_set(&space->i_mmap_writable, 0);
        space->a_ops = &swap_aops;
        // Swap-cache pages are never looked up by writeback tags.
        space->flags |= 1UL << AS_NO_WRITEBACK_TAGS;
    }
    nr_swapper_spaces[type] = nr;
    swapper_spaces[type] = spaces;
    return 0;
}

void exit_swap_address_space(unsigned type)
{
    address_space* spaces = swapper_spaces[type];
    nr_swapper_spaces[type] = 0;
    swapper_spaces[type] = nullptr;
    synchronize_rcu();
    kvfree(spaces);
}

}  // namespace varnu
