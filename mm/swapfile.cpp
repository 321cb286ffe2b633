// Swap areas: the records, the extents that place their slots on the device, slot
// allocation and the use counts of slots.
//
// Lock order: swap_lock -> an area's lock -> swap_avail_lock; an area's cont_lock nests
// inside its lock. One processor: the spinlocks only keep preemption off, and the per-CPU
// cursors and lists exist once.
#include <varnu/swap.h>

#include <varnu/address_space.h>
#include <varnu/blk-cgroup.h>
#include <varnu/blkdev.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/genhd.h>
#include <varnu/memcontrol.h>
#include <varnu/mm.h>
#include <varnu/pagemap.h>
#include <varnu/percpu.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/sort.h>
#include <varnu/string.h>
#include <varnu/vmalloc.h>
#include <varnu/vmscan.h>

#include "swap_internal.h"

namespace varnu {

swap_info* swap_areas[MAX_SWAPFILES];  // swap_lock
unsigned nr_swapfiles;                        // swap_lock
DEFINE_SPINLOCK(swap_lock);
DEFINE_SPINLOCK(swap_avail_lock);
atomic_long_t nr_swap_pages;
long total_swap_pages;   // swap_lock
int least_priority = -1;  // swap_lock
int nr_rotate_swap;
plist_head swap_active_head = {list_head_init(swap_active_head.node_list)};  // swap_lock
plist_head* swap_avail_heads;                                           // swap_avail_lock

// ---- extents ----

int add_swap_extent(swap_info* sis, unsigned long start_page, unsigned long nr_pages, u64 start_block)
{
    rb_node** link = &sis->extent_tree.node;
    rb_node* parent = nullptr;
    // Runs come in ascending slot order: the new one goes after the last.
    while (*link) {
        parent = *link;
        link = &parent->rb_right;
    }
    if (parent) {
        swap_extent* last = rb_entry(parent, &swap_extent::rb_node);
        BUG_ON(last->start_page + last->nr_pages != start_page);
        if (last->start_block + last->nr_pages == start_block) {
            last->nr_pages += u32(nr_pages);
            return 0;
        }
    }
    auto* se = static_cast<swap_extent*>(kmalloc(sizeof(swap_extent), GFP_KERNEL));
    if (!se)
        return -ENOMEM;
    se->start_page = u32(start_page);
    se->nr_pages = u32(nr_pages);
    se->start_block = start_block;
    rb_link_node(&se->rb_node, parent, link);
    rb_insert_color(&se->rb_node, &sis->extent_tree);
    return 1;
}

swap_extent* offset_to_swap_extent(swap_info* sis, unsigned long offset)
{
    rb_node* n = sis->extent_tree.node;
    while (n) {
        swap_extent* se = rb_entry(n, &swap_extent::rb_node);
        if (offset < se->start_page)
            n = n->rb_left;
        else if (offset >= se->start_page + se->nr_pages)
            n = n->rb_right;
        else
            return se;
    }
    // Every slot below max lies in an extent.
    BUG();
    return nullptr;
}

u64 map_swap_page(page* p, block_device** bdev)
{
    swap_entry entry = p->private_data;
    swap_info* sis = swp_swap_info(entry);
    *bdev = sis->bdev;
    unsigned long offset = swp_offset(entry);
    swap_extent* se = offset_to_swap_extent(sis, offset);
    return se->start_block + (offset - se->start_page);
}

u64 swap_page_sector(page* p)
{
    block_device* bdev;
    return map_swap_page(p, &bdev) << (PAGE_SHIFT - 9);
}

void destroy_swap_extents(swap_info* sis)
{
    while (rb_node* n = sis->extent_tree.node) {
        rb_erase(n, &sis->extent_tree);
        kfree(rb_entry(n, &swap_extent::rb_node));
    }
    if (sis->flags & SWP_ACTIVATED) {
        sis->flags &= ~SWP_ACTIVATED;
        address_space* mapping = sis->swap_file->f_mapping;
        if (mapping->a_ops->swap_deactivate)
            mapping->a_ops->swap_deactivate(sis->swap_file);
    }
}

// ---- lookups ----

swap_info* swp_swap_info(swap_entry entry)
{
    unsigned type = swp_type(entry);
    if (type >= READ_ONCE(nr_swapfiles))
        return nullptr;
    smp_rmb();  // the record was published before the count
    return READ_ONCE(swap_areas[type]);
}

swap_info* page_swap_info(page* p)
{
    return swp_swap_info(p->private_data);
}


swap_info* get_swap_device(swap_entry entry)
{
    if (!entry)
        return nullptr;
    swap_info* si = swp_swap_info(entry);
    if (!si) {
        pr_err("%s: %s%08lx\n", "get_swap_device", "Bad swap file entry ", entry);
        return nullptr;
    }
    rcu_read_lock();
    // SWP_VALID is set only a grace period after the map went in, and cleared a grace
    // period before it goes.
    if (!(READ_ONCE(si->flags) & SWP_VALID) || swp_offset(entry) >= si->max) {
        rcu_read_unlock();
        return nullptr;
    }
    return si;
}

namespace {

// The record of an entry that names a used slot, else null after the reason is logged.
swap_info* swap_info_get_unlocked(swap_entry entry)
{
    const char* why;
    swap_info* p = entry ? swp_swap_info(entry) : nullptr;
    if (!p) {
        why = "Bad swap file entry ";
    } else if (!(p->flags & SWP_USED)) {
        why = "Unused swap file entry ";
    } else if (swp_offset(entry) >= p->max) {
        why = "Bad swap offset entry ";
    } else if (!p->swap_map[swp_offset(entry)]) {
        why = "Unused swap offset entry ";
    } else {
        return p;
    }
    pr_err("swap_info_get: %s%08lx\n", why, entry);
    return nullptr;
}

// ---- cluster lists ----

constexpr swap_cluster_info CLUSTER_NULL = {0, CLUSTER_FLAG_NEXT_NULL};

bool cluster_is_null(const swap_cluster_info* c) { return c->flags & CLUSTER_FLAG_NEXT_NULL; }
bool cluster_is_free(const swap_cluster_info* c) { return c->flags & CLUSTER_FLAG_FREE; }
bool cluster_list_empty(const swap_cluster_list* l) { return cluster_is_null(&l->head); }
void cluster_list_init(swap_cluster_list* l) { l->head = l->tail = CLUSTER_NULL; }

void cluster_list_add_tail(swap_cluster_list* l, swap_cluster_info* ci, unsigned idx)
{
    if (cluster_list_empty(l)) {
        l->head = l->tail = {idx, 0};
        return;
    }
    ci[l->tail.data].data = idx;
    l->tail.data = idx;
}

unsigned cluster_list_del_first(swap_cluster_list* l, swap_cluster_info* ci)
{
    unsigned idx = l->head.data;
    if (l->tail.data == idx)
        cluster_list_init(l);
    else
        l->head.data = ci[idx].data;
    return idx;
}

// ---- the available list ----

void del_from_avail_list(swap_info* p)
{
    spin_lock_guard g(&swap_avail_lock);
    if (swap_avail_heads && !plist_node_empty(&p->avail_lists))
        plist_remove_node(&p->avail_lists, &swap_avail_heads[0]);
}

void add_to_avail_list(swap_info* p)
{
    spin_lock_guard g(&swap_avail_lock);
    if (swap_avail_heads) {
        WARN_ON(!plist_node_empty(&p->avail_lists));
        plist_insert_node(&p->avail_lists, &swap_avail_heads[0]);
    }
}

// ---- discard ----

// Discards `nr` slots from `start` through the extents, in 512-byte sectors.
void discard_swap_cluster(swap_info* si, unsigned long start, unsigned long nr)
{
    while (nr) {
        swap_extent* se = offset_to_swap_extent(si, start);
        unsigned long offset = start - se->start_page;
        u64 block = se->start_block + offset;
        unsigned long count = min<unsigned long>(se->nr_pages - offset, nr);
        start += count;
        nr -= count;
        if (blkdev_issue_discard(si->bdev, block << (PAGE_SHIFT - 9), u64(count) << (PAGE_SHIFT - 9), GFP_NOIO, 0))
            break;
    }
}

void swap_cluster_schedule_discard(swap_info* si, unsigned idx)
{
    // Reserved until the discard ran: never handed out, never counted.
    memset(si->swap_map + idx * SWAPFILE_CLUSTER, SWAP_MAP_BAD, SWAPFILE_CLUSTER);
    cluster_list_add_tail(&si->discard_clusters, si->cluster_info, idx);
    (void)schedule_work(&si->discard_work);
}

void __free_cluster(swap_info* si, unsigned idx)
{
    si->cluster_info[idx] = {0, CLUSTER_FLAG_FREE};
    cluster_list_add_tail(&si->free_clusters, si->cluster_info, idx);
}

void inc_cluster_info_page(swap_info* si, unsigned long offset)
{
    swap_cluster_info* ci = si->cluster_info;
    if (!ci)
        return;
    unsigned idx = unsigned(offset / SWAPFILE_CLUSTER);
    if (cluster_is_free(&ci[idx])) {
        // A free cluster is only ever taken from the head of the list.
        BUG_ON(cluster_list_empty(&si->free_clusters) || si->free_clusters.head.data != idx);
        (void)cluster_list_del_first(&si->free_clusters, ci);
        ci[idx] = {0, 0};
    }
    ci[idx].data++;
}

void dec_cluster_info_page(swap_info* si, unsigned long offset)
{
    swap_cluster_info* ci = si->cluster_info;
    if (!ci)
        return;
    unsigned idx = unsigned(offset / SWAPFILE_CLUSTER);
    BUG_ON(ci[idx].data == 0);
    if (--ci[idx].data)
        return;
    if ((si->flags & (SWP_WRITEOK | SWP_PAGE_DISCARD)) == (SWP_WRITEOK | SWP_PAGE_DISCARD))
        swap_cluster_schedule_discard(si, idx);
    else
        __free_cluster(si, idx);
}

// Drops the CPU's cursor when `offset` lies in a free cluster other than the first free one:
// the cluster allocator hands out free clusters from the head only.
bool cluster_conflict(swap_info* si, unsigned long offset)
{
    if (cluster_list_empty(&si->free_clusters))
        return false;
    unsigned idx = unsigned(offset / SWAPFILE_CLUSTER);
    if (idx == si->free_clusters.head.data || !cluster_is_free(&si->cluster_info[idx]))
        return false;
    this_cpu_ptr(si->percpu_cluster)->index = CLUSTER_NULL;
    return true;
}

// The next free slot of the CPU's current cluster, taking a new cluster when it is used up.
bool try_ssd_cluster(swap_info* si, unsigned long* offset, unsigned long* scan_base)
{
    percpu_cluster* c = this_cpu_ptr(si->percpu_cluster);
    for (;;) {
        if (cluster_is_null(&c->index)) {
            if (!cluster_list_empty(&si->free_clusters)) {
                c->index = si->free_clusters.head;
                c->next = c->index.data * SWAPFILE_CLUSTER;
            } else if (!cluster_list_empty(&si->discard_clusters)) {
                swap_do_scheduled_discard(si);
                *scan_base = *offset = si->cluster_next;
                continue;
            } else {
                return false;
            }
        }
        unsigned long tmp = c->next;
        unsigned long end = min<unsigned long>((c->index.data + 1) * SWAPFILE_CLUSTER, si->max);
        while (tmp < end && si->swap_map[tmp])
            tmp++;
        if (tmp >= end) {
            c->index = CLUSTER_NULL;
            continue;
        }
        c->next = u32(tmp + 1);
        *offset = *scan_base = tmp;
        return true;
    }
}

// ---- slot bookkeeping ----

void swap_range_alloc(swap_info* si, unsigned long offset)
{
    if (offset == si->lowest_bit)
        si->lowest_bit++;
    if (offset == si->highest_bit)
        si->highest_bit--;
    if (++si->inuse_pages == si->pages) {
        si->lowest_bit = si->max;
        si->highest_bit = 0;
        del_from_avail_list(si);
    }
}

void swap_range_free(swap_info* si, unsigned long offset)
{
    if (offset < si->lowest_bit)
        si->lowest_bit = u32(offset);
    if (offset > si->highest_bit) {
        bool was_full = !si->highest_bit;
        si->highest_bit = u32(offset);
        if (was_full && (si->flags & SWP_WRITEOK))
            add_to_avail_list(si);
    }
    atomic_inc(&nr_swap_pages);
    si->inuse_pages--;
    if (si->flags & SWP_BLKDEV) {
        void (*notify)(block_device*, unsigned long) = si->bdev->bd_gendisk->fops->swap_slot_free_notify;
        if (notify)
            notify(si->bdev, offset);
    }
}

// A slot held only by the cache bit becomes free.
void swap_entry_free(swap_info* si, swap_entry entry)
{
    unsigned long offset = swp_offset(entry);
    BUG_ON(si->swap_map[offset] != SWAP_HAS_CACHE);
    si->swap_map[offset] = 0;
    mem_cgroup_uncharge_swap(entry, 1);
    dec_cluster_info_page(si, offset);
    swap_range_free(si, offset);
}

// Drops one use; the cache bit stays. Returns what is left; when nothing is, the byte keeps
// the cache bit alone for the slot cache to free it.
unsigned char swap_entry_free_one(swap_info* si, unsigned long offset)
{
    unsigned char count = si->swap_map[offset];
    unsigned char has_cache = count & SWAP_HAS_CACHE;
    count &= ~SWAP_HAS_CACHE;
    if (count == (SWAP_MAP_SHMEM & ~SWAP_HAS_CACHE)) {
        count = 0;
    } else if ((count & ~COUNT_CONTINUED) <= SWAP_MAP_MAX) {
        if (count == COUNT_CONTINUED)
            count = swap_count_continued(si, offset, count) ? (SWAP_MAP_MAX | COUNT_CONTINUED) : SWAP_MAP_MAX;
        else
            count--;
    }
    unsigned char left = count | has_cache;
    si->swap_map[offset] = left ? left : SWAP_HAS_CACHE;
    return left;
}

bool vm_swap_half_used()
{
    return get_nr_swap_pages() * 2 < total_swap_pages;
}

}  // namespace

void swap_do_scheduled_discard(swap_info* si)
{
    while (!cluster_list_empty(&si->discard_clusters)) {
        unsigned idx = cluster_list_del_first(&si->discard_clusters, si->cluster_info);
        spin_unlock(&si->lock);
        discard_swap_cluster(si, idx * SWAPFILE_CLUSTER, SWAPFILE_CLUSTER);
        spin_lock(&si->lock);
        __free_cluster(si, idx);
        memset(si->swap_map + idx * SWAPFILE_CLUSTER, 0, SWAPFILE_CLUSTER);
    }
}

void swap_discard_work(work_item* work)
{
    swap_info* si = container_of(work, &swap_info::discard_work);
    spin_lock_guard g(&si->lock);
    swap_do_scheduled_discard(si);
}

// ---- allocation ----

int scan_swap_map_slots(swap_info* si, unsigned char usage, int nr, swap_entry slots[])
{
    unsigned long offset, scan_base;
    int latency_ration = int(LATENCY_LIMIT);
    int n_ret = 0;
    if (nr > SWAP_BATCH)
        nr = SWAP_BATCH;
    si->flags += SWP_SCANNING;
    scan_base = offset = si->cluster_next;

    if (si->cluster_info) {
        if (!try_ssd_cluster(si, &offset, &scan_base))
            goto scan;
    } else if (si->cluster_nr-- == 0) {
        if (si->pages - si->inuse_pages < SWAPFILE_CLUSTER) {
            si->cluster_nr = SWAPFILE_CLUSTER - 1;
            goto checks;
        }
        // Look for a whole cluster's run of free slots, so that swap-out stays sequential.
        spin_unlock(&si->lock);
        scan_base = offset = si->lowest_bit;
        unsigned long last_in_cluster = offset + SWAPFILE_CLUSTER - 1;
        for (; last_in_cluster <= si->highest_bit; offset++) {
            if (si->swap_map[offset]) {
                last_in_cluster = offset + SWAPFILE_CLUSTER;
            } else if (offset == last_in_cluster) {
                spin_lock(&si->lock);
                offset -= SWAPFILE_CLUSTER - 1;
                si->cluster_next = u32(offset);
                si->cluster_nr = SWAPFILE_CLUSTER - 1;
                goto checks;
            }
            if (--latency_ration < 0) {
                cond_resched();
                latency_ration = int(LATENCY_LIMIT);
            }
        }
        offset = scan_base;
        spin_lock(&si->lock);
        si->cluster_nr = SWAPFILE_CLUSTER - 1;
    }

checks:
    if (si->cluster_info) {
        while (cluster_conflict(si, offset)) {
            if (n_ret)
                goto done;
            if (!try_ssd_cluster(si, &offset, &scan_base))
                goto scan;
        }
    }
    if (!(si->flags & SWP_WRITEOK) || !si->highest_bit)
        goto done;
    if (offset > si->highest_bit)
        scan_base = offset = si->lowest_bit;
    if (vm_swap_half_used() && si->swap_map[offset] == SWAP_HAS_CACHE) {
        spin_unlock(&si->lock);
        int freed = __try_to_reclaim_swap(si, offset, TTRS_ANYWAY);
        spin_lock(&si->lock);
        if (freed > 0)
            goto checks;
        goto scan;
    }
    if (si->swap_map[offset]) {
        if (!n_ret)
            goto scan;
        goto done;
    }
    si->swap_map[offset] = usage;
    inc_cluster_info_page(si, offset);
    swap_range_alloc(si, offset);
    si->cluster_next = u32(offset + 1);
    slots[n_ret++] = swp_entry(unsigned(si->type), offset);
    if (n_ret == nr || offset >= si->highest_bit)
        goto done;
    if (--latency_ration < 0) {
        if (n_ret)
            goto done;
        spin_unlock(&si->lock);
        cond_resched();
        spin_lock(&si->lock);
        latency_ration = int(LATENCY_LIMIT);
    }
    if (si->cluster_info) {
        if (try_ssd_cluster(si, &offset, &scan_base))
            goto checks;
        goto done;
    }
    ++offset;
    if (si->cluster_nr && !si->swap_map[offset]) {
        --si->cluster_nr;
        goto checks;
    }
    goto done;

scan:
    spin_unlock(&si->lock);
    while (++offset <= si->highest_bit) {
        if (!si->swap_map[offset] || (vm_swap_half_used() && si->swap_map[offset] == SWAP_HAS_CACHE)) {
            spin_lock(&si->lock);
            goto checks;
        }
        if (--latency_ration < 0) {
            cond_resched();
            latency_ration = int(LATENCY_LIMIT);
        }
    }
    offset = si->lowest_bit;
    while (offset < scan_base) {
        if (!si->swap_map[offset] || (vm_swap_half_used() && si->swap_map[offset] == SWAP_HAS_CACHE)) {
            spin_lock(&si->lock);
            goto checks;
        }
        if (--latency_ration < 0) {
            cond_resched();
            latency_ration = int(LATENCY_LIMIT);
        }
        offset++;
    }
    spin_lock(&si->lock);

done:
    si->flags -= SWP_SCANNING;
    return n_ret;
}

int get_swap_pages(int n_goal, swap_entry swp_entries[], int entry_size)
{
    long avail = get_nr_swap_pages();
    if (avail <= 0)
        return 0;
    if (n_goal > SWAP_BATCH)
        n_goal = SWAP_BATCH;
    if (n_goal > avail)
        n_goal = int(avail);
    atomic_sub(long(n_goal), &nr_swap_pages);

    int n_ret = 0;
    // A pass that finds nothing ends; each area is tried at most a few times.
    int budget = 2 * MAX_SWAPFILES;
    spin_lock(&swap_avail_lock);
start_over:
    if (swap_avail_heads && budget > 0) {
        plist_head* head = &swap_avail_heads[0];
        plist_node* node = plist_head_empty(head) ? nullptr : plist_first(head);
        while (node && budget-- > 0) {
            swap_info* si = container_of(node, &swap_info::avail_lists);
            plist_node* next = plist_is_last(node, head) ? nullptr : plist_next(node);
            // Round robin within one priority level.
            plist_requeue_node(node, head);
            spin_unlock(&swap_avail_lock);
            spin_lock(&si->lock);
            if (!si->highest_bit || !(si->flags & SWP_WRITEOK)) {
                spin_lock(&swap_avail_lock);
                if (!plist_node_empty(node)) {
                    if (!si->highest_bit)
                        WARN(1, "swap_info %d in list but !highest_bit\n", si->type);
                    else
                        WARN(1, "swap_info %d in list but !SWP_WRITEOK\n", si->type);
                    plist_remove_node(node, head);
                }
                spin_unlock(&si->lock);
            } else {
                n_ret = scan_swap_map_slots(si, SWAP_HAS_CACHE, n_goal, swp_entries);
                spin_unlock(&si->lock);
                if (n_ret)
                    goto check_out;
                spin_lock(&swap_avail_lock);
            }
            // The next area left the list meanwhile: start over from the head.
            if (next && plist_node_empty(next))
                goto start_over;
            node = next;
        }
    }
    spin_unlock(&swap_avail_lock);
check_out:
    if (n_ret < n_goal)
        atomic_add(long(n_goal - n_ret), &nr_swap_pages);
    return n_ret;
}

// ---- use counts ----

namespace {

int __swap_duplicate(swap_entry entry, unsigned char usage)
{
    swap_info* p = get_swap_device(entry);
    if (!p)
        return -EINVAL;
    unsigned long offset = swp_offset(entry);
    int err = 0;
    {
        spin_lock_guard g(&p->lock);
        unsigned char count = p->swap_map[offset];
        // A bad slot can end up in a page table only through corruption.
        if (count == SWAP_MAP_BAD) {
            err = -ENOENT;
        } else {
            unsigned char has_cache = count & SWAP_HAS_CACHE;
            count &= ~SWAP_HAS_CACHE;
            if (usage == SWAP_HAS_CACHE) {
                if (!has_cache && count)
                    has_cache = SWAP_HAS_CACHE;
                else if (has_cache)
                    err = -EEXIST;
                else
                    err = -ENOENT;
            } else if (count || has_cache) {
                if ((count & ~COUNT_CONTINUED) < SWAP_MAP_MAX)
                    count += usage;
                else if ((count & ~COUNT_CONTINUED) > SWAP_MAP_MAX)
                    err = -EINVAL;
                else if (swap_count_continued(p, offset, count))
                    count = COUNT_CONTINUED;
                else
                    err = -ENOMEM;
            } else {
                err = -ENOENT;
            }
            p->swap_map[offset] = count | has_cache;
        }
    }
    put_swap_device(p);
    return err;
}

}  // namespace

int swap_duplicate(swap_entry entry)
{
    for (;;) {
        // A refusal other than a missing continuation page is the caller's to see: a bad
        // or tmpfs slot in a page table must not pass for a counted use.
        int err = __swap_duplicate(entry, 1);
        if (err != -ENOMEM)
            return err;
        err = add_swap_count_continuation(entry, GFP_ATOMIC);
        if (err)
            return err;
    }
}

int swapcache_prepare(swap_entry entry) { return __swap_duplicate(entry, SWAP_HAS_CACHE); }

void swap_shmem_alloc(swap_entry entry) { (void)__swap_duplicate(entry, SWAP_MAP_SHMEM); }

void swap_free(swap_entry entry)
{
    swap_info* p = swap_info_get_unlocked(entry);
    if (!p)
        return;
    unsigned char left;
    {
        spin_lock_guard g(&p->lock);
        left = swap_entry_free_one(p, swp_offset(entry));
    }
    if (!left)
        free_swap_slot(entry);
}

void put_swap_page(page* p, swap_entry entry)
{
    swap_info* si = swap_info_get_unlocked(entry);
    if (!si)
        return;
    unsigned char left;
    {
        spin_lock_guard g(&si->lock);
        // The users' count stays; with none, the byte keeps the cache bit for the slot cache.
        unsigned char& byte = si->swap_map[swp_offset(entry)];
        left = byte & ~SWAP_HAS_CACHE;
        byte = left ? left : SWAP_HAS_CACHE;
    }
    if (!left)
        free_swap_slot(entry);
}

void swapcache_free_entries(swap_entry* entries, int n)
{
    if (n <= 0)
        return;
    // One lock hold per area.
    if (nr_swapfiles > 1)
        sort(entries, size_t(n), sizeof(entries[0]),
             [](const void* a, const void* b) {
                 unsigned ta = swp_type(*static_cast<const swap_entry*>(a));
                 unsigned tb = swp_type(*static_cast<const swap_entry*>(b));
                 return ta < tb ? -1 : ta > tb ? 1 : 0;
             },
             nullptr);
    swap_info* locked = nullptr;
    for (int i = 0; i < n; i++) {
        swap_info* p = swap_info_get_unlocked(entries[i]);
        if (!p)
            continue;
        if (p != locked) {
            if (locked)
                spin_unlock(&locked->lock);
            spin_lock(&p->lock);
            locked = p;
        }
        swap_entry_free(p, entries[i]);
    }
    if (locked)
        spin_unlock(&locked->lock);
}

int __swap_count(swap_entry entry)
{
    swap_info* si = get_swap_device(entry);
    if (!si)
        return 0;
    int count = si->swap_map[swp_offset(entry)] & ~SWAP_HAS_CACHE;
    put_swap_device(si);
    return count;
}

int __swp_swapcount(swap_entry entry) { return __swap_count(entry); }

int page_swapcount(page* p)
{
    swap_entry entry = p->private_data;
    swap_info* si = swp_swap_info(entry);
    if (!si)
        return 0;
    return si->swap_map[swp_offset(entry)] & ~SWAP_HAS_CACHE;
}

// ---- count continuation ----

bool swap_count_continued(swap_info* si, unsigned long offset, unsigned char count)
{
    page* head = vmalloc_to_page(si->swap_map + offset);
    if (head->private_data != SWP_CONTINUED) {
        BUG_ON(count & COUNT_CONTINUED);
        return false;
    }
    spin_lock_guard g(&si->cont_lock);
    unsigned long in_page = offset & (PAGE_SIZE - 1);
    auto digit = [in_page](page* pg) { return static_cast<unsigned char*>(page_address(pg)) + in_page; };
    auto next = [](page* pg) { return list_entry(pg->lru.next, &page::lru); };
    auto prev = [](page* pg) { return list_entry(pg->lru.prev, &page::lru); };
    page* pg = next(head);
    unsigned char* map = digit(pg);

    if (count == SWAP_MAP_MAX || count == (SWAP_MAP_MAX | COUNT_CONTINUED)) {
        if (count == SWAP_MAP_MAX) {
            // The first carry out of the byte: the first digit starts at 0.
            *map = 0;
        } else {
            while (*map == (SWAP_CONT_MAX | COUNT_CONTINUED)) {
                pg = next(pg);
                BUG_ON(pg == head);
                map = digit(pg);
            }
            if (*map == SWAP_CONT_MAX) {
                pg = next(pg);
                if (pg == head)
                    return false;  // one more continuation page is needed
                map = digit(pg);
                *map = 0;
            }
        }
        *map += 1;
        // Every less significant digit wraps to 0, continued.
        for (pg = prev(pg); pg != head; pg = prev(pg))
            *digit(pg) = COUNT_CONTINUED;
        return true;
    }

    BUG_ON(count != COUNT_CONTINUED);
    while (*map == COUNT_CONTINUED) {
        pg = next(pg);
        BUG_ON(pg == head);
        map = digit(pg);
    }
    BUG_ON(*map == 0);
    *map -= 1;
    unsigned char carry = *map == 0 ? 0 : COUNT_CONTINUED;
    for (pg = prev(pg); pg != head; pg = prev(pg)) {
        *digit(pg) = SWAP_CONT_MAX | carry;
        carry = COUNT_CONTINUED;
    }
    return carry == COUNT_CONTINUED;
}

int add_swap_count_continuation(swap_entry entry, gfp_t gfp)
{
    // Allocated before any lock is taken; freed again when it turns out not to be needed.
    page* pg = alloc_page(gfp | __GFP_HIGHMEM | __GFP_ZERO);
    int ret = 0;
    swap_info* si = get_swap_device(entry);
    if (si) {
        spin_lock_guard g(&si->lock);
        unsigned long offset = swp_offset(entry);
        unsigned char count = si->swap_map[offset] & ~SWAP_HAS_CACHE;
        if ((count & ~COUNT_CONTINUED) != SWAP_MAP_MAX) {
            // The count dropped meanwhile: nothing to add.
        } else if (!pg) {
            ret = -ENOMEM;
        } else {
            page* head = vmalloc_to_page(si->swap_map + offset);
            unsigned long in_page = offset & (PAGE_SIZE - 1);
            spin_lock_guard c(&si->cont_lock);
            if (!head->private_data) {
                BUG_ON(count & COUNT_CONTINUED);
                list_init(&head->lru);
                head->private_data = SWP_CONTINUED;
                si->flags |= SWP_CONTINUED;
            }
            bool room = false;
            for (list_head* l = head->lru.next; l != &head->lru; l = l->next) {
                // A page that still has room at this position needs no successor.
                if (!(count & COUNT_CONTINUED)) {
                    room = true;
                    break;
                }
                count = static_cast<unsigned char*>(page_address(list_entry(l, &page::lru)))[in_page];
                if ((count & ~COUNT_CONTINUED) != SWAP_CONT_MAX) {
                    room = true;
                    break;
                }
            }
            if (!room) {
                list_push_back(&pg->lru, &head->lru);
                pg = nullptr;
            }
        }
        g.unlock();
        put_swap_device(si);
    }
    if (pg)
        __free_page(pg);
    return ret;
}

// Frees the continuation pages of every page of the area's map (swapoff).
void free_swap_count_continuations(swap_info* si)
{
    for (unsigned long offset = 0; offset < si->max; offset += PAGE_SIZE) {
        page* head = vmalloc_to_page(si->swap_map + offset);
        if (head->private_data != SWP_CONTINUED)
            continue;
        while (!list_empty(&head->lru)) {
            page* pg = list_entry(head->lru.next, &page::lru);
            list_unlink(&pg->lru);
            __free_page(pg);
        }
        head->private_data = 0;
    }
}

// ---- totals ----

void si_swapinfo(sysinfo_totals* val)
{
    unsigned long nr_to_be_unused = 0;
    spin_lock_guard g(&swap_lock);
    for (unsigned type = 0; type < nr_swapfiles; type++) {
        swap_info* si = swap_areas[type];
        if ((si->flags & SWP_USED) && !(si->flags & SWP_WRITEOK))
            nr_to_be_unused += si->inuse_pages;
    }
    val->freeswap = (unsigned long)(get_nr_swap_pages() + long(nr_to_be_unused));
    val->totalswap = (unsigned long)(total_swap_pages + long(nr_to_be_unused));
}

bool has_usable_swap()
{
    spin_lock_guard g(&swap_lock);
    return !plist_head_empty(&swap_active_head);
}

void __mem_cgroup_throttle_swaprate(mem_cgroup* memcg, int node, gfp_t gfp)
{
    if (!(gfp & __GFP_IO) || !memcg)
        return;
    if (!blkcg_current_congested() || current->throttle_queue)
        return;
    // Under the list's lock the area cannot finish its swapoff, so its queue stays valid
    // until the throttle holds a reference of its own (taking one does not sleep).
    spin_lock_guard g(&swap_avail_lock);
    if (!swap_avail_heads)
        return;
    plist_head* head = &swap_avail_heads[node];
    if (plist_head_empty(head))
        return;
    for (plist_node* n = plist_first(head);; n = plist_next(n)) {
        swap_info* si = container_of(n, &swap_info::avail_lists);
        if (si->bdev && si->bdev->bd_gendisk && si->bdev->bd_gendisk->queue) {
            blkcg_queue_throttle_current(si->bdev->bd_gendisk->queue, true);
            return;
        }
        if (plist_is_last(n, head))
            return;
    }
}

}  // namespace varnu
