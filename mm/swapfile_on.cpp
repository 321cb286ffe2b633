// Enabling and disabling swap areas: swapon with the swap header's checks, swapoff with the
// unuse pass that brings every page back, /proc/swaps, and the start-up of both.
//
// swapon_mutex serialises the enabling step, the last stage of swapoff and the /proc/swaps
// walk. Lock order: swapon_mutex -> swap_lock -> an area's lock.
#include <varnu/swap.h>

#include <uapi/varnu/capability.h>
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/stat.h>
#include <uapi/varnu/swap.h>
#include <asm/pgtable.h>
#include <varnu/address_space.h>
#include <varnu/backing-dev.h>
#include <varnu/blkdev.h>
#include <varnu/byteorder.h>
#include <varnu/capability.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/filemap.h>
#include <varnu/genhd.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/memcontrol.h>
#include <varnu/swap_cgroup.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_region.h>
#include <varnu/mutex.h>
#include <varnu/namei.h>
#include <varnu/pagemap.h>
#include <varnu/pagewalk.h>
#include <varnu/percpu.h>
#include <varnu/poll.h>
#include <varnu/printk.h>
#include <varnu/proc_fs.h>
#include <varnu/random.h>
#include <varnu/rmap.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/seq_file.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/mm_unmap.h>
#include <varnu/swapops.h>
#include <varnu/timer.h>
#include <varnu/vmalloc.h>
#include <varnu/vmscan.h>
#include <varnu/wait.h>

#include "swap_internal.h"

namespace varnu {

extern spinlock mmlist_lock;

DEFINE_MUTEX(swapon_mutex);

namespace {

atomic_t proc_poll_event;
constinit wait_queue_head proc_poll_wait = wait_queue_head_init(proc_poll_wait);

void swaps_changed()
{
    atomic_inc(&proc_poll_event);
    wake_up_interruptible(&proc_poll_wait);
}

// A free record (or a new one for the next type), marked in use; ERR_PTR(-EPERM) when all
// types exist and are in use.
swap_info* alloc_swap_info()
{
    auto* p = static_cast<swap_info*>(kzalloc(sizeof(swap_info), GFP_KERNEL));
    if (!p)
        return ERR_PTR<swap_info>(-ENOMEM);
    swap_info* defer = nullptr;
    {
        spin_lock_guard g(&swap_lock);
        unsigned type;
        for (type = 0; type < nr_swapfiles; type++)
            if (!(swap_areas[type]->flags & SWP_USED))
                break;
        if (type >= unsigned(MAX_SWAPFILES)) {
            g.unlock();
            kfree(p);
            return ERR_PTR<swap_info>(-EPERM);
        }
        if (type >= nr_swapfiles) {
            p->type = s8(type);
            spin_lock_init(&p->lock);
            spin_lock_init(&p->cont_lock);
            WRITE_ONCE(swap_areas[type], p);
            // Lookups check the count first: the record must be there when they see it.
            smp_wmb();
            WRITE_ONCE(nr_swapfiles, nr_swapfiles + 1);
        } else {
            // Reused as it was left: swapoff and a failed swapon clear what they free.
            defer = p;
            p = swap_areas[type];
        }
        p->extent_tree = RB_ROOT;
        plist_node_init(&p->list, 0);
        plist_node_init(&p->avail_lists, 0);
        p->flags = SWP_USED;
    }
    kfree(defer);
    return p;
}

// Takes the area's device: the block device itself, exclusively and with 4096-byte blocks,
// or the device of the file system holding a swap file. The one place that opens and
// claims a block device for swap.
int claim_swapfile(swap_info* p, filp* swap_file, inode* in)
{
    if (S_ISBLK(in->i_mode)) {
        block_device* bdev = bdget(swap_file->f_inode->i_rdev);
        if (!bdev)
            return -ENOMEM;
        int err = blkdev_get(bdev, BLK_OPEN_READ | BLK_OPEN_WRITE | BLK_OPEN_EXCL, p);
        if (err < 0)
            return err;
        p->bdev = bdev;
        p->old_block_size = bdev->bd_blksize;
        err = set_blocksize(bdev, int(PAGE_SIZE));
        if (err < 0)
            return err;
        p->flags |= SWP_BLKDEV;
    } else if (S_ISREG(in->i_mode)) {
        p->bdev = in->i_sb->s_bdev;
    }
    return 0;
}

void release_swap_bdev(swap_info* p)
{
    (void)set_blocksize(p->bdev, int(p->old_block_size));
    blkdev_put(p->bdev, BLK_OPEN_READ | BLK_OPEN_WRITE | BLK_OPEN_EXCL);
}

request_queue* swap_queue(swap_info* p)
{
    return p->bdev && p->bdev->bd_gendisk ? p->bdev->bd_gendisk->queue : nullptr;
}

int setup_swap_extents(swap_info* sis, s64* span)
{
    filp* swap_file = sis->swap_file;
    address_space* mapping = swap_file->f_mapping;
    inode* in = mapping->host;
    if (S_ISBLK(in->i_mode)) {
        int ret = add_swap_extent(sis, 0, sis->max, 0);
        *span = sis->pages;
        return ret;
    }
    if (mapping->a_ops->swap_activate) {
        int ret = mapping->a_ops->swap_activate(sis, swap_file, span);
        if (ret >= 0)
            sis->flags |= SWP_ACTIVATED;
        if (!ret) {
            // The file system does the I/O itself: one extent names every slot.
            sis->flags |= SWP_FS;
            ret = add_swap_extent(sis, 0, sis->max, 0);
            *span = sis->pages;
        }
        return ret;
    }
    return generic_swapfile_activate(sis, swap_file, span);
}

int discard_swap(swap_info* si)
{
    int err = 0;
    for (rb_node* n = rb_first(&si->extent_tree); n; n = rb_next(n)) {
        swap_extent* se = rb_entry(n, &swap_extent::rb_node);
        u64 start = se->start_block << (PAGE_SHIFT - 9);
        u64 nr = u64(se->nr_pages) << (PAGE_SHIFT - 9);
        if (se->start_page == 0) {
            // Not the header.
            start += PAGE_SIZE >> 9;
            nr -= PAGE_SIZE >> 9;
        }
        if (nr) {
            err = blkdev_issue_discard(si->bdev, start, nr, GFP_KERNEL, 0);
            if (err)
                break;
        }
        cond_resched();
    }
    return err;
}

void setup_swap_info(swap_info* p, int prio, unsigned char* swap_map, swap_cluster_info* cluster_info)
{
    p->prio = s16(prio >= 0 ? prio : --least_priority);
    p->list.prio = -p->prio;
    // Automatic priorities of areas on the one node share a level and take turns.
    p->avail_lists.prio = (p->prio >= 0 || !p->bdev) ? -p->prio : 1;
    p->swap_map = swap_map;
    p->cluster_info = cluster_info;
}

void enable_area_locked(swap_info* p)
{
    p->flags |= SWP_WRITEOK | SWP_VALID;
    atomic_add(long(p->pages), &nr_swap_pages);
    total_swap_pages += p->pages;
    plist_insert_node(&p->list, &swap_active_head);
    {
        spin_lock_guard g(&swap_avail_lock);
        if (swap_avail_heads) {
            WARN_ON(!plist_node_empty(&p->avail_lists));
            if (plist_node_empty(&p->avail_lists))
                plist_insert_node(&p->avail_lists, &swap_avail_heads[0]);
        }
    }
}

void enable_swap_info(swap_info* p, int prio, unsigned char* swap_map, swap_cluster_info* cluster_info)
{
    {
        spin_lock_guard g(&swap_lock);
        spin_lock_guard a(&p->lock);
        setup_swap_info(p, prio, swap_map, cluster_info);
    }
    // Lookups that see SWP_VALID must see the map.
    synchronize_rcu();
    spin_lock_guard g(&swap_lock);
    spin_lock_guard a(&p->lock);
    enable_area_locked(p);
}

// A swapoff that failed puts the area back with its old priority: an automatic one takes
// its place again, the automatic areas that moved up into the gap move back down.
void reinsert_swap_info(swap_info* p)
{
    spin_lock_guard g(&swap_lock);
    spin_lock_guard a(&p->lock);
    if (p->prio < 0) {
        if (!plist_head_empty(&swap_active_head)) {
            for (plist_node* n = plist_first(&swap_active_head);; n = plist_next(n)) {
                swap_info* si = container_of(n, &swap_info::list);
                if (si->prio < 0 && si->prio <= p->prio) {
                    si->prio--;
                    si->list.prio++;
                    if (si->avail_lists.prio != 1)
                        si->avail_lists.prio++;
                }
                if (plist_is_last(n, &swap_active_head))
                    break;
            }
        }
        least_priority--;
    }
    p->list.prio = -p->prio;
    p->avail_lists.prio = (p->prio >= 0 || !p->bdev) ? -p->prio : 1;
    enable_area_locked(p);
}

}  // namespace

// ---- the header ----

unsigned long read_swap_header(swap_info* p, swap_header* h, s64 file_size, bool regular_file)
{
    if (memcmp(h->magic, "SWAPSPACE2", 10)) {
        pr_err("Unable to find swap-space signature\n");
        return 0;
    }
    // Written on a machine of the other byte order.
    if (swab32(h->version) == 1) {
        h->version = swab32(h->version);
        h->last_page = swab32(h->last_page);
        h->nr_badpages = swab32(h->nr_badpages);
        if (h->nr_badpages > MAX_SWAP_BADPAGES)
            return 0;
        for (u32 i = 0; i < h->nr_badpages; i++)
            h->badpages[i] = swab32(h->badpages[i]);
    }
    if (h->version != 1) {
        pr_warn("Unable to handle swap header version %d\n", int(h->version));
        return 0;
    }
    p->lowest_bit = 1;
    p->cluster_next = 1;
    p->cluster_nr = 0;

    unsigned long maxpages = max_swapfile_size();
    unsigned long last_page = h->last_page;
    if (!last_page) {
        pr_warn("Empty swap-file\n");
        return 0;
    }
    if (last_page > maxpages)
        pr_warn("Truncating oversized swap area, only using %luk out of %luk\n", maxpages << (PAGE_SHIFT - 10),
                last_page << (PAGE_SHIFT - 10));
    if (maxpages > last_page)
        maxpages = last_page + 1;
    p->highest_bit = u32(maxpages - 1);

    u64 file_pages = u64(file_size) >> PAGE_SHIFT;
    if (file_pages && maxpages > file_pages) {
        pr_warn("Swap area shorter than signature indicates\n");
        return 0;
    }
    if (h->nr_badpages && regular_file)
        return 0;
    if (h->nr_badpages > MAX_SWAP_BADPAGES)
        return 0;
    return maxpages;
}

int setup_swap_map_and_extents(swap_info* p, const swap_header* h, unsigned char* swap_map,
                               unsigned long maxpages, s64* span)
{
    swap_cluster_info* ci = p->cluster_info;
    unsigned long nr_good_pages = maxpages - 1;
    p->free_clusters.head = p->free_clusters.tail = {0, CLUSTER_FLAG_NEXT_NULL};
    p->discard_clusters = p->free_clusters;
    auto count_in_cluster = [ci](unsigned long offset) {
        if (ci)
            ci[offset / SWAPFILE_CLUSTER].data++;
    };
    for (u32 i = 0; i < h->nr_badpages; i++) {
        unsigned long page_nr = h->badpages[i];
        if (page_nr == 0 || page_nr > h->last_page)
            return -EINVAL;
        if (page_nr < maxpages) {
            if (swap_map[page_nr] != SWAP_MAP_BAD) {
                swap_map[page_nr] = SWAP_MAP_BAD;
                nr_good_pages--;
                count_in_cluster(page_nr);
            }
        }
    }
    // The slots past the end of the last cluster are never free.
    unsigned long nr_clusters = (maxpages + SWAPFILE_CLUSTER - 1) / SWAPFILE_CLUSTER;
    for (unsigned long i = maxpages; i < nr_clusters * SWAPFILE_CLUSTER; i++)
        count_in_cluster(i);

    int nr_extents = 0;
    if (nr_good_pages) {
        swap_map[0] = SWAP_MAP_BAD;  // the header
        count_in_cluster(0);
        p->max = u32(maxpages);
        p->pages = u32(nr_good_pages);
        nr_extents = setup_swap_extents(p, span);
        if (nr_extents < 0)
            return nr_extents;
        nr_good_pages = p->pages;
    }
    if (!nr_good_pages) {
        pr_warn("Empty swap-file\n");
        return -EINVAL;
    }
    if (!ci)
        return nr_extents;

    // Free clusters column by column, so that neighbours in the list lie apart.
    constexpr unsigned long SWAP_CLUSTER_COLS = 64;
    unsigned long col = (p->cluster_next / SWAPFILE_CLUSTER) % SWAP_CLUSTER_COLS;
    for (unsigned long k = 0; k < SWAP_CLUSTER_COLS; k++) {
        unsigned long j = (k + col) % SWAP_CLUSTER_COLS;
        for (unsigned long idx = j; idx < nr_clusters; idx += SWAP_CLUSTER_COLS) {
            if (ci[idx].data)
                continue;
            ci[idx] = {0, CLUSTER_FLAG_FREE};
            swap_cluster_list* l = &p->free_clusters;
            if (l->head.flags & CLUSTER_FLAG_NEXT_NULL) {
                l->head = l->tail = {unsigned(idx), 0};
            } else {
                ci[l->tail.data].data = unsigned(idx);
                l->tail.data = unsigned(idx);
            }
        }
    }
    return nr_extents;
}

// Frees what a swapon took for the cluster allocator, leaving no stale pointer behind for a
// later swapon that reuses the record (on a rotating device it allocates no cursors, and its
// failure path or its swapoff would free them again).
void free_swap_cluster_state(swap_info* p)
{
    free_percpu(p->percpu_cluster);
    p->percpu_cluster = nullptr;
}

// ---- swapon ----

long sys_swapon(const char __user* specialfile, int swap_flags)
{
    if (swap_flags & ~SWAP_FLAGS_VALID)
        return -EINVAL;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (!swap_avail_heads)
        return -ENOMEM;

    swap_info* p = alloc_swap_info();
    if (IS_ERR(p))
        return PTR_ERR(p);
    INIT_WORK(&p->discard_work, swap_discard_work);

    filename* name = nullptr;
    filp* swap_file = nullptr;
    inode* in = nullptr;
    bool inode_locked = false;
    page* pg = nullptr;
    unsigned char* swap_map = nullptr;
    bool inced_nr_rotate_swap = false;
    unsigned long maxpages;
    int nr_extents = 0;
    s64 span = 0;
    int prio;
    long error;

    name = getname_user(specialfile);
    if (IS_ERR(name)) {
        error = PTR_ERR(name);
        name = nullptr;
        goto bad_swap;
    }
    swap_file = open_file_by_name(name, O_RDWR | OF_LARGEFILE, 0);
    if (IS_ERR(swap_file)) {
        error = PTR_ERR(swap_file);
        swap_file = nullptr;
        goto bad_swap;
    }
    p->swap_file = swap_file;
    in = swap_file->f_mapping->host;
    error = claim_swapfile(p, swap_file, in);
    if (error)
        goto bad_swap;
    inode_lock(in);
    inode_locked = true;
    if (in->i_flags & S_SWAPFILE) {
        error = -EBUSY;
        goto bad_swap;
    }
    if (!swap_file->f_mapping->a_ops->readpage) {
        error = -EINVAL;
        goto bad_swap;
    }
    pg = read_cache_page(swap_file->f_mapping, 0, nullptr, swap_file);
    if (IS_ERR(pg)) {
        error = PTR_ERR(pg);
        pg = nullptr;
        goto bad_swap;
    }
    {
        auto* h = static_cast<swap_header*>(kmap(pg));
        maxpages = read_swap_header(p, h, i_size_read(in), S_ISREG(in->i_mode));
        if (!maxpages) {
            error = -EINVAL;
            goto bad_swap;
        }
        swap_map = static_cast<unsigned char*>(vzalloc(maxpages));
        if (!swap_map) {
            error = -ENOMEM;
            goto bad_swap;
        }
        if (bdi_cap_stable_pages_required(inode_to_bdi(in)))
            p->flags |= SWP_STABLE_WRITES;

        request_queue* q = swap_queue(p);
        if (q && queue_nonrot(q)) {
            p->flags |= SWP_SOLIDSTATE;
            // Start at a random cluster: spread the wear.
            p->cluster_next = 1 + get_random_u32() % p->highest_bit;
            unsigned long nr_cluster = (maxpages + SWAPFILE_CLUSTER - 1) / SWAPFILE_CLUSTER;
            p->cluster_info =
                static_cast<swap_cluster_info*>(kvzalloc(nr_cluster * sizeof(swap_cluster_info), GFP_KERNEL));
            if (!p->cluster_info) {
                error = -ENOMEM;
                goto bad_swap;
            }
            p->percpu_cluster = alloc_percpu<percpu_cluster>();
            if (!p->percpu_cluster) {
                error = -ENOMEM;
                goto bad_swap;
            }
            this_cpu_ptr(p->percpu_cluster)->index = {0, CLUSTER_FLAG_NEXT_NULL};
        } else {
            nr_rotate_swap++;
            inced_nr_rotate_swap = true;
        }

        nr_extents = setup_swap_map_and_extents(p, h, swap_map, maxpages, &span);
        if (nr_extents < 0) {
            error = nr_extents;
            goto bad_swap;
        }
    }

    if (p->bdev && (swap_flags & SWAP_FLAG_DISCARD) && swap_queue(p) && queue_flag_test(QF_DISCARD, swap_queue(p))) {
        p->flags |= SWP_DISCARDABLE | SWP_AREA_DISCARD | SWP_PAGE_DISCARD;
        if (swap_flags & SWAP_FLAG_DISCARD_ONCE)
            p->flags &= ~SWP_PAGE_DISCARD;
        else if (swap_flags & SWAP_FLAG_DISCARD_PAGES)
            p->flags &= ~SWP_AREA_DISCARD;
        if (p->flags & SWP_AREA_DISCARD) {
            int err = discard_swap(p);
            if (err)
                pr_err("swapon: discard_swap(%p): %d\n", static_cast<void*>(p), err);
        }
    }

    error = swap_cgroup_swapon(p->type, maxpages);
    if (error)
        goto bad_swap;
    error = init_swap_address_space(unsigned(p->type), maxpages);
    if (error)
        goto bad_swap;

    // Writes and truncation are refused from here on; what is in flight is drained first.
    in->i_flags |= S_SWAPFILE;
    inode_dio_wait(in);
    error = filemap_write_and_wait(swap_file->f_mapping);
    if (error) {
        in->i_flags &= ~S_SWAPFILE;
        exit_swap_address_space(unsigned(p->type));
        goto bad_swap;
    }

    {
        mutex_guard m(&swapon_mutex);
        prio = (swap_flags & SWAP_FLAG_PREFER) ? (swap_flags & SWAP_FLAG_PRIO_MASK) : -1;
        enable_swap_info(p, prio, swap_map, p->cluster_info);
        pr_info("Adding %uk swap on %s.  Priority:%d extents:%d across:%lluk %s%s%s%s%s\n",
                p->pages << (PAGE_SHIFT - 10), name->name, p->prio, nr_extents,
                (unsigned long long)span << (PAGE_SHIFT - 10), (p->flags & SWP_SOLIDSTATE) ? "SS" : "",
                (p->flags & SWP_DISCARDABLE) ? "D" : "", (p->flags & SWP_AREA_DISCARD) ? "s" : "",
                (p->flags & SWP_PAGE_DISCARD) ? "c" : "", "");
    }
    swaps_changed();
    error = 0;
    goto out;

bad_swap:
    swap_cgroup_swapoff(p->type);
    free_swap_cluster_state(p);
    if (in && S_ISBLK(in->i_mode) && (p->flags & SWP_BLKDEV))
        release_swap_bdev(p);
    else if (in && S_ISBLK(in->i_mode) && p->bdev)
        blkdev_put(p->bdev, BLK_OPEN_READ | BLK_OPEN_WRITE | BLK_OPEN_EXCL);
    destroy_swap_extents(p);
    {
        spin_lock_guard g(&swap_lock);
        p->swap_file = nullptr;
        p->flags = 0;
    }
    vfree(swap_map);
    kvfree(p->cluster_info);
    p->cluster_info = nullptr;
    p->bdev = nullptr;
    if (inced_nr_rotate_swap)
        nr_rotate_swap--;
    if (swap_file)
        (void)filp_close(swap_file, nullptr);
out:
    if (pg) {
        kunmap(pg);
        put_page(pg);
    }
    if (name)
        put_filename(name);
    if (inode_locked)
        inode_unlock(in);
    if (!error)
        enable_swap_slots_cache();
    return error;
}

// ---- swapoff: bringing the pages back ----

namespace {

int unuse_pte(vm_area_struct* vma, pgd_t* pmd, unsigned long addr, pte_t expected, page* pg)
{
    mm_struct* mm = vma->vm_mm;
    mem_cgroup* memcg;
    if (mem_cgroup_try_charge(pg, mm, GFP_KERNEL, &memcg, false))
        return -ENOMEM;
    spinlock* ptl;
    pte_t* pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
    if (*pte != expected) {
        // Faulted in (or changed) meanwhile.
        mem_cgroup_cancel_charge(pg, memcg, false);
        pte_unmap_unlock(pte, ptl);
        return 0;
    }
    add_mm_counter(mm, MM_SWAPENTS, -1);
    add_mm_counter(mm, MM_ANONPAGES, 1);
    get_page(pg);
    set_pte_at(mm, addr, pte, pte_mkold(mk_pte(pg, vma->vm_page_prot)));
    page_add_anon_rmap(pg, vma, addr, false);
    mem_cgroup_commit_charge(pg, memcg, true, false);
    swap_free(pte_to_swp_entry(expected));
    activate_page(pg);
    pte_unmap_unlock(pte, ptl);
    return 1;
}

int unuse_pmd_entry(pgd_t* pmd, unsigned long addr, unsigned long end, mm_walk* walk)
{
    unsigned type = *static_cast<unsigned*>(walk->private_data);
    vm_area_struct* vma = walk->vma;
    swap_info* si = swap_areas[type];
    for (; addr < end; addr += PAGE_SIZE) {
        spinlock* ptl;
        pte_t* pte = pte_offset_map_lock(walk->mm, pmd, addr, &ptl);
        pte_t ent = *pte;
        pte_unmap_unlock(pte, ptl);
        if (!is_swap_area_pte(ent))
            continue;
        swap_entry entry = pte_to_swp_entry(ent);
        if (swp_type(entry) != type)
            continue;
        vm_fault vmf = {};
        vmf.vma = vma;
        vmf.address = addr;
        vmf.pmd = pmd;
        page* pg = swapin_readahead(entry, GFP_HIGHUSER_MOVABLE, &vmf);
        if (!pg) {
            unsigned char c = READ_ONCE(si->swap_map[swp_offset(entry)]);
            if (c == 0 || c == SWAP_MAP_BAD)
                continue;
            return -ENOMEM;
        }
        lock_page(pg);
        wait_on_page_writeback(pg);
        int ret = PageUptodate(pg) ? unuse_pte(vma, pmd, addr, ent, pg) : -ENOMEM;
        if (ret >= 0)
            (void)try_to_free_swap(pg);
        unlock_page(pg);
        put_page(pg);
        if (ret < 0)
            return ret;
    }
    return 0;
}

const mm_walk_ops unuse_walk_ops = {.pmd_entry = unuse_pmd_entry};

int unuse_mm(mm_struct* mm, unsigned type)
{
    int ret = 0;
    down_read(&mm->mmap_sem);
    for (vm_area_struct* vma = mm->mmap; vma; vma = vma->vm_next) {
        if (vma->anon_vma) {
            ret = walk_page_range(mm, vma->vm_start, vma->vm_end, &unuse_walk_ops, &type);
            if (ret)
                break;
        }
        cond_resched();
    }
    up_read(&mm->mmap_sem);
    return ret;
}

// The next slot after `prev` that something still holds; 0 when none is left.
unsigned long find_next_to_unuse(swap_info* si, unsigned long prev)
{
    unsigned long i;
    for (i = prev + 1; i < si->max; i++) {
        unsigned char count = READ_ONCE(si->swap_map[i]);
        if (count && (count & ~SWAP_HAS_CACHE) != SWAP_MAP_BAD)
            return i;
        if (i % LATENCY_LIMIT == 0)
            cond_resched();
    }
    return 0;
}

}  // namespace

int try_to_unuse(unsigned type)
{
    swap_info* si = swap_areas[type];
    if (!READ_ONCE(si->inuse_pages))
        return 0;
    for (;;) {
        int ret = shmem_unuse(type, false, nullptr);
        if (ret)
            return ret;

        mm_struct* prev_mm = nullptr;
        spin_lock(&mmlist_lock);
        list_head* l = &init_mm.mmlist;
        while (READ_ONCE(si->inuse_pages) && !signal_pending(current) && (l = l->next) != &init_mm.mmlist) {
            mm_struct* mm = container_of(l, &mm_struct::mmlist);
            if (!mmget_not_zero(mm))
                continue;
            spin_unlock(&mmlist_lock);
            if (prev_mm)
                mmput(prev_mm);
            prev_mm = mm;
            ret = unuse_mm(mm, type);
            if (ret) {
                mmput(prev_mm);
                return ret;
            }
            cond_resched();
            spin_lock(&mmlist_lock);
        }
        spin_unlock(&mmlist_lock);
        if (prev_mm)
            mmput(prev_mm);

        // What is left is held only by the swap cache.
        unsigned long i = 0;
        while (READ_ONCE(si->inuse_pages) && !signal_pending(current) && (i = find_next_to_unuse(si, i)) != 0) {
            swap_entry entry = swp_entry(type, i);
            page* pg = find_get_page(swap_address_space(entry), u32(i));
            if (!pg)
                continue;
            lock_page(pg);
            wait_on_page_writeback(pg);
            (void)try_to_free_swap(pg);
            unlock_page(pg);
            put_page(pg);
        }
        if (!READ_ONCE(si->inuse_pages))
            return 0;
        if (signal_pending(current))
            return -EINTR;
    }
}

namespace {

// No address space holds swap entries any more: the list of those that did empties.
void drain_mmlist()
{
    for (unsigned type = 0; type < nr_swapfiles; type++)
        if (swap_areas[type]->inuse_pages)
            return;
    spin_lock_guard g(&mmlist_lock);
    while (!list_empty(&init_mm.mmlist))
        list_unlink_init(init_mm.mmlist.next);
}

}  // namespace

long sys_swapoff(const char __user* specialfile)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    filename* pathname = getname_user(specialfile);
    if (IS_ERR(pathname))
        return PTR_ERR(pathname);
    long err;
    filp* victim = open_file_by_name(pathname, O_RDWR | OF_LARGEFILE, 0);
    if (IS_ERR(victim)) {
        err = PTR_ERR(victim);
        put_filename(pathname);
        return err;
    }
    address_space* mapping = victim->f_mapping;
    swap_info* p = nullptr;
    {
        spin_lock_guard g(&swap_lock);
        if (!plist_head_empty(&swap_active_head)) {
            for (plist_node* n = plist_first(&swap_active_head);; n = plist_next(n)) {
                swap_info* si = container_of(n, &swap_info::list);
                if ((si->flags & SWP_WRITEOK) && si->swap_file->f_mapping == mapping) {
                    p = si;
                    break;
                }
                if (plist_is_last(n, &swap_active_head))
                    break;
            }
        }
        if (!p) {
            err = -EINVAL;
            goto out_unlocked;
        }
        // Memory must be able to take every page back.
        if (vm_commit_check(current->mm, long(p->pages),
                            cap_vm_admin_check(current->mm, long(p->pages)))) {
            err = -ENOMEM;
            goto out_unlocked;
        }
        vm_unacct_memory(long(p->pages));
        {
            spin_lock_guard sg(&swap_avail_lock);
            if (swap_avail_heads && !plist_node_empty(&p->avail_lists))
                plist_remove_node(&p->avail_lists, &swap_avail_heads[0]);
        }
        spin_lock_guard a(&p->lock);
        if (p->prio < 0) {
            // The automatic priorities below close the gap.
            for (plist_node* n = &p->list; !plist_is_last(n, &swap_active_head);) {
                n = plist_next(n);
                swap_info* si = container_of(n, &swap_info::list);
                si->prio++;
                si->list.prio--;
                if (si->avail_lists.prio != 1)
                    si->avail_lists.prio--;
            }
            least_priority++;
        }
        plist_remove_node(&p->list, &swap_active_head);
        atomic_sub(long(p->pages), &nr_swap_pages);
        total_swap_pages -= p->pages;
        p->flags &= ~SWP_WRITEOK;
    }

    disable_swap_slots_cache_lock();
    current->signal->oom_flag_origin = true;
    err = try_to_unuse(unsigned(p->type));
    current->signal->oom_flag_origin = false;
    if (err) {
        // Back as it was, priority included.
        reinsert_swap_info(p);
        reenable_swap_slots_cache_unlock();
        goto out;
    }
    reenable_swap_slots_cache_unlock();

    {
        spin_lock_guard g(&swap_lock);
        spin_lock_guard a(&p->lock);
        p->flags &= ~SWP_VALID;
    }
    synchronize_rcu();
    (void)flush_work(&p->discard_work);
    destroy_swap_extents(p);
    if (p->flags & SWP_CONTINUED)
        free_swap_count_continuations(p);
    if (!swap_queue(p) || !queue_nonrot(swap_queue(p)))
        nr_rotate_swap--;

    {
        filp* swap_file;
        unsigned char* swap_map;
        swap_cluster_info* cluster_info;
        {
            mutex_guard m(&swapon_mutex);
            spin_lock(&swap_lock);
            spin_lock(&p->lock);
            drain_mmlist();
            // Cut running scans short and wait for them to leave.
            p->highest_bit = 0;
            while (p->flags >= SWP_SCANNING) {
                spin_unlock(&p->lock);
                spin_unlock(&swap_lock);
                (void)schedule_timeout_uninterruptible(1);
                spin_lock(&swap_lock);
                spin_lock(&p->lock);
            }
            swap_file = p->swap_file;
            p->swap_file = nullptr;
            p->max = 0;
            swap_map = p->swap_map;
            p->swap_map = nullptr;
            cluster_info = p->cluster_info;
            p->cluster_info = nullptr;
            spin_unlock(&p->lock);
            spin_unlock(&swap_lock);
        }
        free_swap_cluster_state(p);
        vfree(swap_map);
        kvfree(cluster_info);
        exit_swap_address_space(unsigned(p->type));
        swap_cgroup_swapoff(p->type);

        inode* in = mapping->host;
        if (S_ISBLK(in->i_mode))
            release_swap_bdev(p);
        p->bdev = nullptr;
        inode_lock(in);
        in->i_flags &= ~S_SWAPFILE;
        inode_unlock(in);
        (void)filp_close(swap_file, nullptr);
        {
            spin_lock_guard g(&swap_lock);
            p->flags = 0;
        }
        swaps_changed();
    }
    err = 0;
    goto out;

out_unlocked:
out:
    (void)filp_close(victim, nullptr);
    put_filename(pathname);
    return err;
}

bool file_is_swapfile(filp* f) { return f->f_inode->i_flags & S_SWAPFILE; }

// ---- /proc/swaps ----

namespace {

void* const SWAPS_HEADER = reinterpret_cast<void*>(1);

swap_info* listed_from(unsigned type)
{
    for (; type < READ_ONCE(nr_swapfiles); type++) {
        swap_info* si = swap_areas[type];
        if ((si->flags & SWP_USED) && si->swap_map)
            return si;
    }
    return nullptr;
}

void* swap_start(seq_file* m, s64* pos)
{
    mutex_lock(&swapon_mutex);
    if (!*pos)
        return SWAPS_HEADER;
    s64 l = *pos;
    for (swap_info* si = listed_from(0); si; si = listed_from(unsigned(si->type) + 1))
        if (!--l)
            return si;
    return nullptr;
}

void* swap_next(seq_file* m, void* v, s64* pos)
{
    unsigned type = v == SWAPS_HEADER ? 0 : unsigned(static_cast<swap_info*>(v)->type) + 1;
    ++*pos;
    return listed_from(type);
}

void swap_stop(seq_file* m, void* v) { mutex_unlock(&swapon_mutex); }

int swap_show(seq_file* m, void* v)
{
    if (v == SWAPS_HEADER) {
        seq_puts(m, "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n");
        return 0;
    }
    auto* si = static_cast<swap_info*>(v);
    filp* file = si->swap_file;
    int len = seq_file_path(m, file, " \t\n\\");
    seq_printf(m, "%*s%s\t%u\t%u\t%d\n", len < 40 ? 40 - len : 1, " ",
               S_ISBLK(file->f_inode->i_mode) ? "partition" : "file\t", si->pages << (PAGE_SHIFT - 10),
               si->inuse_pages << (PAGE_SHIFT - 10), int(si->prio));
    return 0;
}

const seq_operations swaps_op = {
    .start = swap_start,
    .stop = swap_stop,
    .next = swap_next,
    .show = swap_show,
};

int swaps_open(inode* in, filp* file)
{
    int ret = seq_open(file, &swaps_op);
    if (ret)
        return ret;
    static_cast<seq_file*>(file->private_data)->poll_event = atomic_read(&proc_poll_event);
    return 0;
}

unsigned swaps_poll(filp* file, poll_table* wait)
{
    auto* m = static_cast<seq_file*>(file->private_data);
    poll_wait(file, &proc_poll_wait, wait);
    int now = atomic_read(&proc_poll_event);
    if (m->poll_event != now) {
        m->poll_event = now;
        return EPOLLIN | EPOLLRDNORM | EPOLLERR | EPOLLPRI;
    }
    return EPOLLIN | EPOLLRDNORM;
}

const file_operations proc_swaps_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .poll = swaps_poll,
    .open = swaps_open,
    .release = seq_release,
};

int procswaps_init()
{
    proc_create("swaps", 0, nullptr, &proc_swaps_operations);
    return 0;
}
device_initcall(procswaps_init);

int swapfile_init()
{
    swap_avail_heads = static_cast<plist_head*>(kmalloc(sizeof(plist_head), GFP_KERNEL));
    if (!swap_avail_heads) {
        pr_emerg("Not enough memory for swap heads, swap is disabled\n");
        return -ENOMEM;
    }
    plist_head_init(&swap_avail_heads[0]);
    return 0;
}
subsys_initcall(swapfile_init);

}  // namespace

}  // namespace varnu
