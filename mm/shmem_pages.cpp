// The page engine of tmpfs files: finding or making the page of an index, charging it to the
// file system's block limit and (for objects committed page by page) to the global memory
// commitment, removing ranges (truncation, hole punching), preallocation, reads, buffered
// writes, faults and SEEK_DATA / SEEK_HOLE.
//
// A page of a tmpfs file is the only copy of its data: it is dirty from birth and leaves
// the cache only for swap (its slot then holds the swap value), by truncation or by
// eviction. alloced counts the file's pages, in memory or on swap, swapped those on swap;
// when the cache drops one on its own (the generic truncation paths),
// alloced - swapped - nr_pages says how many to give back.
#include <varnu/shmem_fs.h>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/stat.h>
#include <asm/cacheflush.h>
#include <varnu/posix_acl.h>
#include <varnu/bitops.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/filemap.h>
#include <varnu/libfs.h>
#include <varnu/migrate.h>
#include <varnu/mm.h>
#include <varnu/mm_region.h>
#include <varnu/mm_unmap.h>
#include <varnu/mmap_create.h>
#include <varnu/pagemap.h>
#include <varnu/pagevec.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/splice.h>
#include <varnu/stat.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/swap.h>
#include <varnu/iov_iter.h>
#include <varnu/wait.h>
#include <varnu/wait_bit.h>
#include <varnu/vmscan.h>
#include <varnu/writeback.h>

#include "region_services.h"
#include <asm/pgtable.h>
#include <varnu/mm_inline.h>
#include <varnu/mlock.h>
#include <varnu/mm_types.h>

namespace varnu {

namespace {

constexpr unsigned PAGE_BATCH = 15;
// The allocation bits that matter for the tree nodes of an insertion: the reclaim ones.
constexpr gfp_t GFP_RECLAIM_MASK = 0xBEEE0;

inline shmem_sb_info* SHMEM_SB(const superblock* sb) { return static_cast<shmem_sb_info*>(sb->s_fs_info); }

// A running fallocate, published in the inode's private pointer while it works.
struct shmem_falloc {
    wait_queue_head* waitq;  // set only while a hole is being punched
    u32 start;               // first page index
    u32 next;                // first index not yet done
    u32 nr_falloced;
    u32 nr_unswapped;
};

// Guards every inode's published shmem_falloc record.
spinlock shmem_falloc_lock;

s64 pages_of(s64 size) { return (size + 4095) >> 12; }

int shmem_commit(long pages)
{
    mm_struct* mm = current->mm;
    return vm_commit_check(mm, pages, cap_vm_admin_check(mm, pages));
}

// Charges pages to the file system (and, page by page, to the commitment): false when refused.
bool shmem_inode_acct_block(inode* in, long pages)
{
    shmem_inode_info* info = SHMEM_I(in);
    shmem_sb_info* sbinfo = SHMEM_SB(in->i_sb);
    if ((info->flags & SHMEM_NORESERVE) && shmem_commit(pages))
        return false;
    if (sbinfo->max_blocks) {
        spin_lock(&sbinfo->stat_lock);
        if (sbinfo->used_blocks > s64(sbinfo->max_blocks) - pages) {
            spin_unlock(&sbinfo->stat_lock);
            if (info->flags & SHMEM_NORESERVE)
                vm_unacct_memory(pages);
            return false;
        }
        sbinfo->used_blocks += pages;
        spin_unlock(&sbinfo->stat_lock);
    }
    return true;
}

void shmem_inode_unacct_blocks(inode* in, long pages)
{
    shmem_inode_info* info = SHMEM_I(in);
    shmem_sb_info* sbinfo = SHMEM_SB(in->i_sb);
    if (sbinfo->max_blocks) {
        spin_lock(&sbinfo->stat_lock);
        sbinfo->used_blocks -= pages;
        spin_unlock(&sbinfo->stat_lock);
    }
    if (info->flags & SHMEM_NORESERVE)
        vm_unacct_memory(pages);
}

void shmem_clear_page(page* pg)
{
    memset(kmap(pg), 0, 4096);
    flush_dcache_page(pg);
}

void shmem_zero_segment(page* pg, unsigned from, unsigned to)
{
    if (to > from)
        memset(static_cast<char*>(kmap(pg)) + from, 0, to - from);
    flush_dcache_page(pg);
}

inode* file_inode(const filp* file) { return file->f_inode; }

void file_accessed(filp* file)
{
    if (!(file->f_flags & OF_NOATIME))
        touch_atime(&file->f_path);
}

bool page_is_ours(const page* pg, const address_space* mapping) { return page_mapping(pg) == mapping; }

}  // namespace

void shmem_recalc_inode(inode* in)
{
    shmem_inode_info* info = SHMEM_I(in);
    long freed = long(info->alloced) - long(info->swapped) - long(in->i_mapping->nr_pages);
    if (freed > 0) {
        info->alloced -= u32(freed);
        in->i_blocks -= u64(freed) * 8;
        shmem_inode_unacct_blocks(in, freed);
    }
}

int shmem_acct_size(u32 flags, s64 size)
{
    if (flags & SHMEM_NORESERVE)
        return 0;
    return shmem_commit(long(pages_of(size)));
}

void shmem_unacct_size(u32 flags, s64 size)
{
    if (!(flags & SHMEM_NORESERVE))
        vm_unacct_memory(long(pages_of(size)));
}

bool shmem_mapping(const address_space* mapping)
{
    return mapping->a_ops == &shmem_aops;
}

int shmem_lock(filp* file, bool lock, user_record* user)
{
    inode* in = file_inode(file);
    shmem_inode_info* info = SHMEM_I(in);
    spin_lock_irq(&info->lock);
    int retval = 0;
    if (lock && !(info->flags & SHMEM_LOCKED)) {
        if (!user_shm_lock(in->i_size, user)) {
            retval = -ENOMEM;
        } else {
            info->flags |= SHMEM_LOCKED;
            set_bit(AS_UNEVICTABLE, &file->f_mapping->flags);
        }
    } else if (!lock && (info->flags & SHMEM_LOCKED) && user) {
        user_shm_unlock(in->i_size, user);
        info->flags &= ~SHMEM_LOCKED;
        clear_bit(AS_UNEVICTABLE, &file->f_mapping->flags);
    }
    spin_unlock_irq(&info->lock);
    return retval;
}

void shmem_unlock_mapping(address_space* mapping)
{
    pagevec pvec;
    pagevec_init(&pvec);
    unsigned long index = 0;
    // Locked again meanwhile: its pages belong where they are.
    while (!test_bit(AS_UNEVICTABLE, &mapping->flags)) {
        if (!pagevec_lookup(&pvec, mapping, &index))
            break;
        check_move_unevictable_pages(&pvec);
        pagevec_release(&pvec);
        cond_resched();
    }
}

u32* shmem_file_seals(filp* file)
{
    if (file->f_op != &shmem_file_operations)
        return nullptr;
    return &SHMEM_I(file_inode(file))->seals;
}

// A page for the file's index: there is one memory node and no allocation policy, so only
// the flags decide.
page* shmem_alloc_page(gfp_t gfp, shmem_inode_info* info, u32 index)
{
    return alloc_pages(gfp, 0);
}

int shmem_add_to_page_cache(page* pg, address_space* mapping, u32 index, void* expected, gfp_t gfp)
{
    xa_cursor xas = xa_cursor_at(&mapping->i_pages, index);
    get_page(pg);
    pg->mapping = mapping;
    pg->index = index;
    do {
        i_pages_guard lock(mapping);
        // The slot must still hold what the caller saw: nothing for a new page, the swap value
        // for a page brought back from swap. Anything else is another page's.
        void* entry = xas_load(&xas);
        if (entry != expected) {
            xas_set_err(&xas, -EEXIST);
        } else {
            xas_store(&xas, pg);
            if (!xas_error(&xas)) {
                if (expected)
                    mapping->nr_value_entries--;
                mapping->nr_pages++;
                mod_node_page_state(page_pgdat(pg), NR_FILE_PAGES, 1);
                mod_node_page_state(page_pgdat(pg), NR_SHMEM, 1);
            }
        }
        lock.unlock();
    } while (xas_nomem(&xas, gfp));
    if (int error = xas_error(&xas)) {
        pg->mapping = nullptr;
        put_page(pg);
        return error;
    }
    return 0;
}

// ---- pages out on swap ----

namespace {

// The inodes that may have pages on swap, for swapoff to walk.
constinit list_head shmem_swaplist = list_head_init(shmem_swaplist);  // shmem_swaplist_mutex
DEFINE_MUTEX(shmem_swaplist_mutex);

// The slot still holds the swap value: no page replaced it meanwhile.
// Reads the file's page at `index` in from its swap slot, with readahead around the slot. As
// for shmem_alloc_page, one memory node and no allocation policy: the file and index that
// would place the pages need no region to carry them to the readahead.
page* shmem_swapin(swap_entry swap, gfp_t gfp, shmem_inode_info* info, u32 index)
{
    return swap_cluster_readahead(swap, gfp, nullptr);
}

bool shmem_confirm_swap(address_space* mapping, u32 index, swap_entry swap)
{
    return xa_load(&mapping->i_pages, index) == xa_mk_value(swap);
}

// A swap value goes from the slot; 0, or -ENOENT when something else is there now.
int shmem_free_swap(address_space* mapping, u32 index, void* radswap)
{
    void* old;
    {
        i_pages_guard lock(mapping);
        xa_cursor xas = xa_cursor_at(&mapping->i_pages, index);
        old = xas_load(&xas);
        if (old != radswap)
            return -ENOENT;
        xas_store(&xas, nullptr);
        mapping->nr_value_entries--;
    }
    (void)free_swap_and_cache(xa_to_value(radswap));
    return 0;
}

// The page leaves the file's mapping for the swap cache; the slot keeps its swap value.
void shmem_delete_from_page_cache(page* pg, void* radswap)
{
    address_space* mapping = static_cast<address_space*>(pg->mapping);
    {
        i_pages_guard lock(mapping);
        xa_cursor xas = xa_cursor_at(&mapping->i_pages, u32(pg->index));
        void* old = xas_store(&xas, radswap);
        BUG_ON(old != pg);
        pg->mapping = nullptr;
        mapping->nr_pages--;
        mapping->nr_value_entries++;
        mod_node_page_state(page_pgdat(pg), NR_FILE_PAGES, -1);
        mod_node_page_state(page_pgdat(pg), NR_SHMEM, -1);
    }
    put_page(pg);
}

// Brings the page of the swap value in *pagep back into the file's mapping: 0 with the
// page locked in *pagep, -EEXIST when the slot changed meanwhile (the caller looks again),
// or another error.
int shmem_swapin_page(inode* in, u32 index, page** pagep, sgp_type sgp, gfp_t gfp, vm_area_struct* vma,
                      unsigned* fault_type)
{
    address_space* mapping = in->i_mapping;
    shmem_inode_info* info = SHMEM_I(in);
    void* radswap = *pagep;
    swap_entry swap = xa_to_value(radswap);
    *pagep = nullptr;
    int error;
    mem_cgroup* memcg;

    page* pg = lookup_swap_cache(swap, nullptr, 0);
    if (!pg) {
        if (fault_type) {
            *fault_type |= VM_FAULT_MAJOR;
            count_vm_event(PGMAJFAULT);
        }
        pg = shmem_swapin(swap, gfp, info, index);
        if (!pg) {
            error = -ENOMEM;
            goto failed;
        }
    }
    lock_page(pg);
    if (!PageSwapCache(pg) || pg->private_data != swap || !shmem_confirm_swap(mapping, index, swap)) {
        error = -EEXIST;
        goto unlock;
    }
    if (!PageUptodate(pg)) {
        error = -EIO;
        goto failed;
    }
    wait_on_page_writeback(pg);

    error = mem_cgroup_try_charge_delay(pg, current->mm, gfp, &memcg, false);
    if (!error) {
        error = shmem_add_to_page_cache(pg, mapping, index, radswap, gfp & GFP_RECLAIM_MASK);
        if (error) {
            mem_cgroup_cancel_charge(pg, memcg, false);
            delete_from_swap_cache(pg);
        }
    }
    if (error)
        goto failed;
    mem_cgroup_commit_charge(pg, memcg, true, false);

    spin_lock_irq(&info->lock);
    info->swapped--;
    shmem_recalc_inode(in);
    spin_unlock_irq(&info->lock);
    if (sgp == SGP_WRITE)
        mark_page_accessed(pg);
    // The mapping holds the only copy again.
    delete_from_swap_cache(pg);
    (void)set_page_dirty(pg);
    swap_free(swap);
    *pagep = pg;
    return 0;

failed:
    if (!shmem_confirm_swap(mapping, index, swap))
        error = -EEXIST;
unlock:
    if (pg) {
        unlock_page(pg);
        put_page(pg);
    }
    return error;
}

// Swaps in every page of the inode stored in area `type`: 0, or -ENOMEM.
int shmem_unuse_inode(inode* in, unsigned type)
{
    address_space* mapping = in->i_mapping;
    void* entries[PAGE_BATCH];
    u32 indices[PAGE_BATCH];
    u32 start = 0;
    for (;;) {
        unsigned nr = find_get_entries(mapping, start, PAGE_BATCH, entries, indices);
        if (!nr)
            return 0;
        for (unsigned i = 0; i < nr; i++) {
            void* e = entries[i];
            if (!xa_is_value(e)) {
                put_page(static_cast<page*>(e));
                continue;
            }
            if (swp_type(xa_to_value(e)) != type)
                continue;
            page* pg = static_cast<page*>(e);
            int error = shmem_swapin_page(in, indices[i], &pg, SGP_CACHE, mapping_gfp_mask(mapping), nullptr, nullptr);
            if (!error) {
                unlock_page(pg);
                put_page(pg);
            } else if (error == -ENOMEM) {
                for (unsigned j = i + 1; j < nr; j++)
                    if (!xa_is_value(entries[j]))
                        put_page(static_cast<page*>(entries[j]));
                return error;
            }
        }
        if (indices[nr - 1] == ~0u)
            return 0;
        start = indices[nr - 1] + 1;
        cond_resched();
    }
}

}  // namespace

int shmem_unuse(unsigned type, bool frontswap, unsigned long* fs_pages_to_unuse)
{
    int error = 0;
    mutex_lock(&shmem_swaplist_mutex);
    list_head* l = shmem_swaplist.next;
    while (l != &shmem_swaplist) {
        shmem_inode_info* info = container_of(l, &shmem_inode_info::swaplist);
        if (!info->swapped) {
            l = l->next;
            list_unlink_init(&info->swaplist);
            continue;
        }
        // Eviction waits for us to leave the inode.
        atomic_inc(&info->stop_eviction);
        mutex_unlock(&shmem_swaplist_mutex);
        error = shmem_unuse_inode(&info->vfs_inode, type);
        cond_resched();
        mutex_lock(&shmem_swaplist_mutex);
        l = info->swaplist.next;
        if (!info->swapped)
            list_unlink_init(&info->swaplist);
        if (atomic_dec_and_test(&info->stop_eviction))
            wake_up_var(&info->stop_eviction);
        if (error)
            break;
        // Taken off the list meanwhile: start again from the head.
        if (l == &info->swaplist)
            l = shmem_swaplist.next;
    }
    mutex_unlock(&shmem_swaplist_mutex);
    return error;
}

void shmem_leave_swaplist(shmem_inode_info* info)
{
    if (!list_empty(&info->swaplist)) {
        mutex_guard g(&shmem_swaplist_mutex);
        list_unlink_init(&info->swaplist);
    }
    // Swapoff may still be bringing pages of this inode in.
    wait_var_event(&info->stop_eviction, [info] { return !atomic_read(&info->stop_eviction); });
}

int shmem_getpage_gfp(inode* in, u32 index, page** pagep, sgp_type sgp, gfp_t gfp, vm_area_struct* vma,
                      unsigned* fault_type)
{
    address_space* mapping = in->i_mapping;
    shmem_inode_info* info = SHMEM_I(in);
    bool once = false;
    int error;
    if (sgp == SGP_NOHUGE || sgp == SGP_HUGE)
        sgp = SGP_CACHE;
repeat:
    bool alloced_here = false;
    if (sgp <= SGP_CACHE && (s64(index) << 12) >= i_size_read(in))
        return -EINVAL;
    void* entry = find_lock_entry(mapping, index);
    if (xa_is_value(entry)) {
        page* swapped = static_cast<page*>(entry);
        error = shmem_swapin_page(in, index, &swapped, sgp, gfp, vma, fault_type);
        if (error == -EEXIST)
            goto repeat;
        *pagep = swapped;
        return error;
    }
    page* pg = static_cast<page*>(entry);
    if (pg && sgp == SGP_WRITE)
        mark_page_accessed(pg);
    if (pg && !PageUptodate(pg)) {
        // Left by fallocate: reads see a hole, writers clear it.
        if (sgp == SGP_READ) {
            unlock_page(pg);
            put_page(pg);
            pg = nullptr;
        } else {
            goto clear;
        }
    }
    if (pg || sgp == SGP_READ) {
        *pagep = pg;
        return 0;
    }

    if (!shmem_inode_acct_block(in, 1)) {
        error = -ENOSPC;
        goto failed;
    }
    pg = shmem_alloc_page(gfp, info, index);
    if (!pg) {
        shmem_inode_unacct_blocks(in, 1);
        error = -ENOMEM;
        goto failed;
    }
    __SetPageLocked(pg);
    SetPageSwapBacked(pg);
    if (sgp == SGP_WRITE)
        __SetPageReferenced(pg);
    {
        mem_cgroup* memcg;
        error = mem_cgroup_try_charge_delay(pg, vma ? vma->vm_mm : current->mm, gfp, &memcg, false);
        if (!error) {
            error = shmem_add_to_page_cache(pg, mapping, index, nullptr, gfp & GFP_RECLAIM_MASK);
            if (error)
                mem_cgroup_cancel_charge(pg, memcg, false);
            else
                mem_cgroup_commit_charge(pg, memcg, false, false);
        }
    }
    if (error) {
        shmem_inode_unacct_blocks(in, 1);
        goto unlock;
    }
    lru_cache_add_anon(pg);
    spin_lock_irq(&info->lock);
    info->alloced++;
    in->i_blocks += 8;
    shmem_recalc_inode(in);
    spin_unlock_irq(&info->lock);
    alloced_here = true;
    // A fresh page need not be cleared for fallocate: it stays not up to date.
    if (sgp == SGP_FALLOC)
        sgp = SGP_WRITE;
clear:
    if (sgp != SGP_WRITE && !PageUptodate(pg)) {
        shmem_clear_page(pg);
        SetPageUptodate(pg);
    }
    if (sgp <= SGP_CACHE && (s64(index) << 12) >= i_size_read(in)) {
        // Truncated below the index meanwhile.
        if (alloced_here) {
            __cancel_dirty_page(pg);
            delete_from_page_cache(pg);
            spin_lock_irq(&info->lock);
            shmem_recalc_inode(in);
            spin_unlock_irq(&info->lock);
        }
        error = -EINVAL;
        goto unlock;
    }
    *pagep = pg;
    return 0;

unlock:
    unlock_page(pg);
    put_page(pg);
failed:
    if (error == -ENOSPC && !once) {
        // Pages the cache dropped may not have been given back yet.
        once = true;
        spin_lock_irq(&info->lock);
        shmem_recalc_inode(in);
        spin_unlock_irq(&info->lock);
        goto repeat;
    }
    if (error == -EEXIST)
        goto repeat;
    return error;
}

int shmem_getpage(inode* in, u32 index, page** pagep, sgp_type sgp)
{
    return shmem_getpage_gfp(in, index, pagep, sgp, mapping_gfp_mask(in->i_mapping), nullptr, nullptr);
}

page* shmem_read_mapping_page_gfp(address_space* mapping, u32 index, gfp_t gfp)
{
    BUG_ON(!shmem_mapping(mapping));
    page* pg;
    int error = shmem_getpage_gfp(mapping->host, index, &pg, SGP_CACHE, gfp, nullptr, nullptr);
    if (error)
        return static_cast<page*>(ERR_PTR(error));
    unlock_page(pg);
    return pg;
}

void shmem_undo_range(inode* in, s64 lstart, s64 lend, bool unfalloc)
{
    address_space* mapping = in->i_mapping;
    shmem_inode_info* info = SHMEM_I(in);
    u32 start = u32((lstart + 4095) >> 12);
    u64 end = lend == -1 ? u64(1) << 32 : u64(lend + 1) >> 12;
    unsigned partial_start = unsigned(lstart & 4095);
    unsigned partial_end = unsigned((lend + 1) & 4095);
    void* entries[PAGE_BATCH];
    u32 indices[PAGE_BATCH];
    u32 nr_swaps_freed = 0;

    // The boundary pages keep the bytes outside the range; holes there stay holes.
    if (partial_start) {
        page* pg = nullptr;
        if (shmem_getpage(in, start - 1, &pg, SGP_READ) == 0 && pg) {
            unsigned top = 4096;
            if (start > end) {
                top = partial_end;
                partial_end = 0;
            }
            shmem_zero_segment(pg, partial_start, top);
            (void)set_page_dirty(pg);
            unlock_page(pg);
            put_page(pg);
        }
    }
    if (partial_end) {
        page* pg = nullptr;
        if (shmem_getpage(in, u32(end), &pg, SGP_READ) == 0 && pg) {
            shmem_zero_segment(pg, 0, partial_end);
            (void)set_page_dirty(pg);
            unlock_page(pg);
            put_page(pg);
        }
    }
    if (u64(start) >= end)
        return;

    // Every page of [start, end) goes; pages a fallocate leaves behind only when not yet
    // written (unfalloc). The walk waits for page locks.
    u64 index = start;
    while (index < end) {
        unsigned nr = find_get_entries(mapping, u32(index), PAGE_BATCH, entries, indices);
        unsigned i = 0;
        for (; i < nr; i++) {
            if (indices[i] >= end)
                break;
            index = indices[i];
            if (xa_is_value(entries[i])) {
                if (!unfalloc && !shmem_free_swap(mapping, u32(index), entries[i]))
                    nr_swaps_freed++;
                continue;
            }
            page* pg = static_cast<page*>(entries[i]);
            lock_page(pg);
            if (page_is_ours(pg, mapping) && (!unfalloc || !PageUptodate(pg)))
                (void)truncate_inode_page(mapping, pg);
            unlock_page(pg);
            put_page(pg);
        }
        for (unsigned j = i; j < nr; j++)
            if (!xa_is_value(entries[j]))
                put_page(static_cast<page*>(entries[j]));
        if (!nr || i < nr)
            break;
        index++;
        cond_resched();
    }

    spin_lock_irq(&info->lock);
    info->swapped -= nr_swaps_freed;
    shmem_recalc_inode(in);
    spin_unlock_irq(&info->lock);
}

void shmem_truncate_range(inode* in, s64 lstart, s64 lend)
{
    shmem_undo_range(in, lstart, lend, false);
    in->i_ctime = in->i_mtime = current_time(in);
}

int shmem_getattr(const path* p, kstat* stat, u32 request_mask, unsigned query_flags)
{
    inode* in = p->dentry->d_inode;
    shmem_inode_info* info = SHMEM_I(in);
    if (info->alloced - info->swapped != in->i_mapping->nr_pages) {
        spin_lock_irq(&info->lock);
        shmem_recalc_inode(in);
        spin_unlock_irq(&info->lock);
    }
    generic_fillattr(in, stat);
    return 0;
}

int shmem_setattr(dentry* d, iattr* attr)
{
    inode* in = d->d_inode;
    shmem_inode_info* info = SHMEM_I(in);
    int error = setattr_prepare(d, attr);
    if (error)
        return error;
    if (S_ISREG(in->i_mode) && (attr->ia_valid & ATTR_SIZE)) {
        s64 oldsize = in->i_size;
        s64 newsize = attr->ia_size;
        if ((newsize < oldsize && (info->seals & F_SEAL_SHRINK)) ||
            (newsize > oldsize && (info->seals & F_SEAL_GROW)))
            return -EPERM;
        if (newsize != oldsize) {
            if (!(info->flags & SHMEM_NORESERVE)) {
                long delta = long(pages_of(newsize) - pages_of(oldsize));
                if (delta > 0) {
                    error = shmem_commit(delta);
                    if (error)
                        return error;
                } else if (delta < 0) {
                    vm_unacct_memory(-delta);
                }
            }
            i_size_write(in, newsize);
            in->i_ctime = in->i_mtime = current_time(in);
        }
        if (newsize <= oldsize) {
            s64 holebegin = (newsize + 4095) & ~s64(4095);
            if (oldsize > holebegin)
                unmap_mapping_range(in->i_mapping, holebegin, 0, 1);
            if (info->alloced)
                shmem_truncate_range(in, newsize, -1);
            // Private copies made meanwhile go as well.
            if (oldsize > holebegin)
                unmap_mapping_range(in->i_mapping, holebegin, 0, 1);
        }
    }
    setattr_copy(in, attr);
    if (attr->ia_valid & ATTR_MODE)
        error = posix_acl_chmod(in, in->i_mode);
    return error;
}

namespace {

int shmem_writepage(page* pg, writeback_control* wbc)
{
    BUG_ON(!PageLocked(pg));
    auto* mapping = static_cast<address_space*>(pg->mapping);
    u32 index = u32(pg->index);
    inode* in = mapping->host;
    shmem_inode_info* info = SHMEM_I(in);
    swap_entry swap;

    // A locked inode keeps its pages in memory; without swap space they stay too.
    if ((info->flags & SHMEM_LOCKED) || !total_swap_pages)
        goto redirty;
    if (!wbc->for_reclaim) {
        WARN_ON_ONCE(1);
        goto redirty;
    }
    if (!PageUptodate(pg)) {
        // Left by a fallocate that is still running: it stops when too many of its pages
        // would go to swap.
        bool falloc_page = false;
        spin_lock(&shmem_falloc_lock);
        if (auto* falloc = static_cast<shmem_falloc*>(in->i_private)) {
            if (!falloc->waitq && index >= falloc->start && index < falloc->next) {
                falloc->nr_unswapped++;
                falloc_page = true;
            }
        }
        spin_unlock(&shmem_falloc_lock);
        if (falloc_page)
            goto redirty;
        shmem_clear_page(pg);
        SetPageUptodate(pg);
    }
    swap = get_swap_page(pg);
    if (!swap)
        goto redirty;
    {
        mutex_guard g(&shmem_swaplist_mutex);
        if (list_empty(&info->swaplist))
            list_push_front(&info->swaplist, &shmem_swaplist);
        if (add_to_swap_cache(pg, swap, __GFP_HIGH | __GFP_NOMEMALLOC | __GFP_NOWARN) == 0) {
            spin_lock_irq(&info->lock);
            shmem_recalc_inode(in);
            info->swapped++;
            spin_unlock_irq(&info->lock);
            swap_shmem_alloc(swap);
            shmem_delete_from_page_cache(pg, xa_mk_value(swap));
            g.unlock();
            BUG_ON(page_mapped(pg));
            (void)swap_writepage(pg, wbc);
            return 0;
        }
    }
    put_swap_page(pg, swap);
redirty:
    (void)set_page_dirty(pg);
    if (wbc->for_reclaim)
        return AOP_WRITEPAGE_ACTIVATE;
    unlock_page(pg);
    return 0;
}

int shmem_write_begin(filp* file, address_space* mapping, s64 pos, unsigned len, unsigned flags, page** pagep,
                      void** fsdata)
{
    inode* in = mapping->host;
    shmem_inode_info* info = SHMEM_I(in);
    if (info->seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE))
        return -EPERM;
    if ((info->seals & F_SEAL_GROW) && pos + len > in->i_size)
        return -EPERM;
    return shmem_getpage(in, u32(pos >> 12), pagep, SGP_WRITE);
}

int shmem_write_end(filp* file, address_space* mapping, s64 pos, unsigned len, unsigned copied, page* pg,
                    void* fsdata)
{
    inode* in = mapping->host;
    if (pos + copied > in->i_size)
        i_size_write(in, pos + copied);
    if (!PageUptodate(pg)) {
        if (copied < 4096) {
            unsigned from = unsigned(pos & 4095);
            shmem_zero_segment(pg, 0, from);
            shmem_zero_segment(pg, from + copied, 4096);
        }
        SetPageUptodate(pg);
    }
    (void)set_page_dirty(pg);
    unlock_page(pg);
    put_page(pg);
    return int(copied);
}

ssize_t shmem_file_read_iter(kiocb* iocb, iov_iter* to)
{
    filp* file = iocb->ki_filp;
    inode* in = file_inode(file);
    address_space* mapping = in->i_mapping;
    u32 index = u32(iocb->ki_pos >> 12);
    unsigned offset = unsigned(iocb->ki_pos & 4095);
    ssize_t retval = 0;
    int error = 0;
    // Reads into user memory leave holes as holes; other readers (kernel buffers, pipes) get
    // pages made, as stacked users expect.
    sgp_type sgp = iter_is_iovec(to) ? SGP_READ : SGP_CACHE;

    for (;;) {
        s64 isize = i_size_read(in);
        u32 end_index = u32(isize >> 12);
        if (s64(index) > (isize >> 12))
            break;
        if (index == end_index && offset >= unsigned(isize & 4095))
            break;
        page* pg = nullptr;
        error = shmem_getpage(in, index, &pg, sgp);
        if (error) {
            if (error == -EINVAL)
                error = 0;
            break;
        }
        if (pg) {
            if (sgp == SGP_CACHE)
                (void)set_page_dirty(pg);
            unlock_page(pg);
        }
        // The size may have changed meanwhile: no inode lock is held.
        isize = i_size_read(in);
        end_index = u32(isize >> 12);
        unsigned nr = 4096;
        if (index == end_index) {
            nr = unsigned(isize & 4095);
            if (nr <= offset) {
                if (pg)
                    put_page(pg);
                break;
            }
        } else if (s64(index) > (isize >> 12)) {
            if (pg)
                put_page(pg);
            break;
        }
        nr -= offset;
        size_t ret;
        if (pg) {
            if (atomic_read(&mapping->i_mmap_writable) > 0)
                flush_dcache_page(pg);
            if (!offset)
                mark_page_accessed(pg);
            ret = copy_page_to_iter(pg, offset, nr, to);
            put_page(pg);
        } else {
            ret = iov_iter_zero(nr, to);
        }
        retval += ssize_t(ret);
        offset += unsigned(ret);
        index += offset >> 12;
        offset &= 4095;
        if (!iov_iter_count(to))
            break;
        if (ret < nr) {
            error = -EFAULT;
            break;
        }
        cond_resched();
    }
    iocb->ki_pos = (s64(index) << 12) + offset;
    file_accessed(file);
    return retval ? retval : error;
}

// SEEK_DATA / SEEK_HOLE over the pages from index below end: the index found.
u32 shmem_seek_hole_data(address_space* mapping, u32 index, u64 end, int whence)
{
    void* entries[PAGE_BATCH];
    u32 indices[PAGE_BATCH];
    unsigned want = 1;
    for (;;) {
        unsigned nr = find_get_entries(mapping, index, want, entries, indices);
        if (!nr) {
            if (whence == SEEK_DATA)
                index = u32(end);
            break;
        }
        bool done = false;
        unsigned i = 0;
        for (; i < nr && !done; i++) {
            if (index < indices[i]) {
                if (whence == SEEK_HOLE) {
                    done = true;
                    break;
                }
                index = indices[i];
            }
            bool data = xa_is_value(entries[i]) || PageUptodate(static_cast<page*>(entries[i]));
            if (data == (whence == SEEK_DATA)) {
                done = true;
                break;
            }
            index = indices[i] + 1;
            if (u64(index) >= end) {
                done = true;
                break;
            }
        }
        for (unsigned j = 0; j < nr; j++)
            if (!xa_is_value(entries[j]))
                put_page(static_cast<page*>(entries[j]));
        if (done || u64(index) >= end)
            break;
        want = PAGE_BATCH;
        cond_resched();
    }
    return index;
}

s64 shmem_file_llseek(filp* file, s64 offset, int whence)
{
    inode* in = file->f_mapping->host;
    if (whence != SEEK_DATA && whence != SEEK_HOLE)
        return generic_file_llseek_size(file, offset, whence, SHMEM_MAX_BYTES, i_size_read(in));
    inode_lock(in);
    s64 size = i_size_read(in);
    if (offset < 0 || offset >= size) {
        offset = -ENXIO;
    } else {
        u32 start = u32(offset >> 12);
        u64 end = u64(size + 4095) >> 12;
        s64 found = s64(shmem_seek_hole_data(file->f_mapping, start, end, whence)) << 12;
        if (found > offset) {
            if (found < size)
                offset = found;
            else if (whence == SEEK_DATA)
                offset = -ENXIO;
            else
                offset = size;
        }
    }
    if (offset >= 0)
        offset = vfs_setpos(file, offset, SHMEM_MAX_BYTES);
    inode_unlock(in);
    return offset;
}

int shmem_mmap(filp* file, vm_area_struct* vma)
{
    shmem_inode_info* info = SHMEM_I(file_inode(file));
    if (info->seals & F_SEAL_FUTURE_WRITE) {
        if ((vma->vm_flags & VM_SHARED) && (vma->vm_flags & VM_WRITE))
            return -EPERM;
        // A shared region of such a file may never become writable.
        if (vma->vm_flags & VM_SHARED)
            vma->vm_flags &= ~VM_MAYWRITE;
    }
    file_accessed(file);
    vma->vm_ops = &shmem_vm_ops;
    return 0;
}

unsigned long shmem_get_unmapped_area(filp* file, unsigned long addr, unsigned long len, unsigned long pgoff,
                                      unsigned long flags)
{
    if (len > TASK_SIZE_USER)
        return static_cast<unsigned long>(-ENOMEM);
    mm_struct* mm = current->mm;
    auto chooser = mm && mm->get_unmapped_area ? mm->get_unmapped_area : arch_get_unmapped_area;
    return chooser(file, addr, len, pgoff, flags);
}

long shmem_fallocate(filp* file, int mode, s64 offset, s64 len)
{
    inode* in = file_inode(file);
    shmem_inode_info* info = SHMEM_I(in);
    shmem_sb_info* sbinfo = SHMEM_SB(in->i_sb);
    shmem_falloc falloc = {};
    long error = 0;
    if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE))
        return -EOPNOTSUPP;
    inode_lock(in);
    if (mode & FALLOC_FL_PUNCH_HOLE) {
        if (info->seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) {
            error = -EPERM;
            goto out;
        }
        wait_queue_head waitq;
        init_waitqueue_head(&waitq);
        s64 unmap_start = (offset + 4095) & ~s64(4095);
        s64 unmap_end = (offset + len) & ~s64(4095);
        falloc.waitq = &waitq;
        falloc.start = u32(unmap_start >> 12);
        falloc.next = u32(unmap_end >> 12);
        spin_lock(&shmem_falloc_lock);
        in->i_private = &falloc;
        spin_unlock(&shmem_falloc_lock);
        if (unmap_end > unmap_start)
            unmap_mapping_range(in->i_mapping, unmap_start, unmap_end - unmap_start, 0);
        shmem_truncate_range(in, offset, offset + len - 1);
        spin_lock(&shmem_falloc_lock);
        in->i_private = nullptr;
        spin_unlock(&shmem_falloc_lock);
        wake_up_all(&waitq);
        WARN_ON_ONCE(!list_empty(&waitq.head));
        goto out;
    }

    {
        error = inode_newsize_ok(in, offset + len);
        if (error)
            goto out;
        if ((info->seals & F_SEAL_GROW) && offset + len > in->i_size) {
            error = -EPERM;
            goto out;
        }
        u32 start = u32(offset >> 12);
        u32 end = u32((offset + len + 4095) >> 12);
        if (sbinfo->max_blocks && end - start > sbinfo->max_blocks) {
            error = -ENOSPC;
            goto out;
        }
        falloc.start = start;
        falloc.next = start;
        spin_lock(&shmem_falloc_lock);
        in->i_private = &falloc;
        spin_unlock(&shmem_falloc_lock);
        for (u32 index = start; index < end;) {
            page* pg = nullptr;
            if (signal_pending(current))
                error = -EINTR;
            else if (falloc.nr_unswapped > falloc.nr_falloced)
                error = -ENOMEM;
            else
                error = shmem_getpage(in, index, &pg, SGP_FALLOC);
            if (error) {
                // Pages this call added and nobody wrote go again.
                if (index > start)
                    shmem_undo_range(in, s64(start) << 12, (s64(index) << 12) - 1, true);
                goto undone;
            }
            index++;
            falloc.next++;
            if (!PageUptodate(pg))
                falloc.nr_falloced++;
            // Dirty, so that reclaim would keep it rather than drop it.
            (void)set_page_dirty(pg);
            unlock_page(pg);
            put_page(pg);
            cond_resched();
        }
        if (!(mode & FALLOC_FL_KEEP_SIZE) && offset + len > in->i_size)
            i_size_write(in, offset + len);
        in->i_ctime = current_time(in);
    undone:
        spin_lock(&shmem_falloc_lock);
        in->i_private = nullptr;
        spin_unlock(&shmem_falloc_lock);
    }
out:
    inode_unlock(in);
    return error;
}

// The wake function of a fault waiting for a hole punch: the entry leaves the punch's queue
// whether or not the waiter was asleep, so that once the punch has woken everyone its
// on-stack queue is never touched again, and the waiter's test for being unqueued holds.
int shmem_falloc_wake(wait_queue_entry* wait, unsigned mode, int flags, void* key)
{
    int ret = default_wake_function(wait, mode, flags, key);
    list_unlink_init(&wait->entry);
    return ret;
}

vm_fault_t shmem_fault(vm_fault* vmf)
{
    vm_area_struct* vma = vmf->vma;
    inode* in = file_inode(vma->vm_file);
    vm_fault_t ret = VM_FAULT_LOCKED;

    // A hole punch in progress over this index: do not refill the hole while it is being
    // emptied. When the fault may wait, give up the address space and wait for the punch.
    if (in->i_private) {
        spin_lock(&shmem_falloc_lock);
        auto* falloc = static_cast<shmem_falloc*>(in->i_private);
        if (falloc && falloc->waitq && vmf->pgoff >= falloc->start && vmf->pgoff < falloc->next) {
            wait_queue_head* waitq = falloc->waitq;
            if ((vmf->flags & (FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_RETRY_NOWAIT)) != FAULT_FLAG_ALLOW_RETRY) {
                spin_unlock(&shmem_falloc_lock);
                return VM_FAULT_NOPAGE;
            }
            filp* fpin = get_file(vma->vm_file);
            wait_queue_entry wait;
            init_wait_entry(&wait, 0);
            wait.func = shmem_falloc_wake;
            prepare_to_wait(waitq, &wait, int(TASK_UNINTERRUPTIBLE));
            spin_unlock(&shmem_falloc_lock);
            up_read(&vma->vm_mm->mmap_sem);
            // Only the punch's wake-up takes the entry off, and the punch wakes
            // everyone before its on-stack queue goes: after that the queue is never touched.
            for (;;) {
                schedule();
                irq_save_guard irq;
                if (wait_entry_unqueued(&wait))
                    break;
                current->state = TASK_UNINTERRUPTIBLE;
            }
            current->state = TASK_RUNNING;
            fput(fpin);
            return VM_FAULT_RETRY;
        }
        spin_unlock(&shmem_falloc_lock);
    }

    page* pg = nullptr;
    int error = shmem_getpage_gfp(in, u32(vmf->pgoff), &pg, SGP_CACHE, vmf->gfp_mask, vma, &ret);
    if (error)
        return error == -ENOMEM ? VM_FAULT_OOM : VM_FAULT_SIGBUS;
    vmf->page = pg;
    return ret;
}

}  // namespace

// Pages are dirty only so that reclaim keeps them: never tagged for writeback nor counted,
// as no writeback could ever clean them (the superblock's device is the no-op one).
const address_space_operations shmem_aops = {
    .writepage = shmem_writepage,
    .set_page_dirty = __set_page_dirty_no_writeback,
    .write_begin = shmem_write_begin,
    .write_end = shmem_write_end,
    .migratepage = migrate_page,
    .error_remove_page = generic_error_remove_page,
};

const file_operations shmem_file_operations = {
    .llseek = shmem_file_llseek,
    .read_iter = shmem_file_read_iter,
    .write_iter = generic_file_write_iter,
    .mmap = shmem_mmap,
    .fsync = noop_fsync,
    .get_unmapped_area = shmem_get_unmapped_area,
    .splice_write = iter_file_splice_write,
    .splice_read = generic_file_splice_read,
    .fallocate = shmem_fallocate,
};

const inode_operations shmem_inode_operations = {
    .setattr = shmem_setattr,
    .getattr = shmem_getattr,
    .listxattr = shmem_listxattr,
    .set_acl = simple_set_acl,
};

const vm_operations shmem_vm_ops = {
    .fault = shmem_fault,
    .map_pages = filemap_map_pages,
};

}  // namespace varnu
