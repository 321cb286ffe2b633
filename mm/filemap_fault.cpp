// Faults of memory regions that map page-cache files: finding or reading the page of a fault,
// mapping its cached neighbours without further faults, making a shared page writable, and the
// read-around that keeps mapped files in the cache while they are not accessed randomly.
#include <varnu/filemap.h>

#include <uapi/varnu/fcntl.h>
#include <varnu/address_space.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_inline.h>
#include <varnu/mm_region.h>
#include <varnu/pagemap.h>
#include <varnu/rcupdate.h>
#include <varnu/rwsem.h>
#include <varnu/super.h>
#include <varnu/vmstat.h>
#include <varnu/writeback.h>
#include <varnu/xarray.h>

#include <varnu/mm_types.h>
#include <varnu/page-flags.h>
#include <varnu/mm_unmap.h>
#include <varnu/rmap.h>
#include <varnu/printk.h>
#include <asm/pgtable.h>
#include <varnu/mlock.h>
#include <varnu/signal.h>
#include "fault_map.h"
#include "filemap_internal.h"

namespace varnu {

namespace {

constexpr unsigned FAULT_PAGE_SHIFT = 12;
// Misses are counted up to this many at most...
constexpr u32 MMAP_MISS_MAX = 1000;
// ...and read-around stops while there are more than this many.
constexpr u32 MMAP_MISS_READAROUND_LIMIT = 100;

u64 size_in_pages(const inode* ino)
{
    s64 isize = i_size_read(ino);
    return isize <= 0 ? 0 : (u64(isize) + 4095) >> FAULT_PAGE_SHIFT;
}

// The state of one fault beyond the descriptor: whether the address space was given up for
// I/O, with the file pinned so that it outlives the region.
struct fault_io {
    filp* fpin = nullptr;
};

// Releases the mmap lock for I/O when the fault may be retried (and may wait): from then on
// the fault ends with VM_FAULT_RETRY and does not touch the region again.
void maybe_unlock_mmap_for_io(vm_fault* vmf, fault_io* io)
{
    if (io->fpin)
        return;
    unsigned flags = vmf->flags;
    if ((flags & (FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_RETRY_NOWAIT)) == FAULT_FLAG_ALLOW_RETRY) {
        io->fpin = get_file(vmf->vma->vm_file);
        up_read(&vmf->vma->vm_mm->mmap_sem);
    }
}

void do_async_mmap_readahead(vm_fault* vmf, fault_io* io, page* pg)
{
    filp* file = vmf->vma->vm_file;
    file_ra_state* ra = &file->f_ra;
    if ((vmf->vma->vm_flags & VM_RANDREAD) || !ra->ra_pages)
        return;
    if (ra->mmap_miss > 0)
        ra->mmap_miss--;
    if (PageReclaim(pg)) {
        maybe_unlock_mmap_for_io(vmf, io);
        page_cache_async_readahead(file->f_mapping, ra, file, pg, u32(vmf->pgoff), ra->ra_pages);
    }
}

void do_sync_mmap_readahead(vm_fault* vmf, fault_io* io)
{
    filp* file = vmf->vma->vm_file;
    file_ra_state* ra = &file->f_ra;
    address_space* mapping = file->f_mapping;
    if ((vmf->vma->vm_flags & VM_RANDREAD) || !ra->ra_pages)
        return;
    if (vmf->vma->vm_flags & VM_SEQREAD) {
        maybe_unlock_mmap_for_io(vmf, io);
        page_cache_sync_readahead(mapping, ra, file, u32(vmf->pgoff), ra->ra_pages);
        return;
    }
    if (ra->mmap_miss < MMAP_MISS_MAX)
        ra->mmap_miss++;
    // Misses outnumber hits: the file is used randomly and reading around would be waste.
    if (ra->mmap_miss > MMAP_MISS_READAROUND_LIMIT)
        return;
    maybe_unlock_mmap_for_io(vmf, io);
    long start = long(vmf->pgoff) - long(ra->ra_pages / 2);
    ra->start = u32(start > 0 ? start : 0);
    ra->size = ra->ra_pages;
    ra->async_size = ra->ra_pages / 4;
    (void)do_page_cache_readahead(mapping, file, ra->start, ra->size, ra->async_size);
}

vm_fault_t fault_retry_exit(page* pg, fault_io* io, vm_fault_t ret)
{
    if (pg)
        put_page(pg);
    if (io->fpin)
        fput(io->fpin);
    return ret | VM_FAULT_RETRY;
}

}  // namespace

vm_fault_t filemap_fault(vm_fault* vmf)
{
    filp* file = vmf->vma->vm_file;
    address_space* mapping = file->f_mapping;
    inode* ino = mapping->host;
    u32 offset = u32(vmf->pgoff);
    fault_io io;
    vm_fault_t ret = 0;

    u64 max_off = size_in_pages(ino);
    if (vmf->pgoff >= max_off)
        return VM_FAULT_SIGBUS;

    page* pg = pagecache_get_page(mapping, offset, 0, 0);
    if (pg && !(vmf->flags & FAULT_FLAG_TRIED)) {
        do_async_mmap_readahead(vmf, &io, pg);
    } else if (!pg) {
        count_vm_event(PGMAJFAULT);
        count_memcg_event_mm(vmf->vma->vm_mm, PGMAJFAULT);
        ret = VM_FAULT_MAJOR;
        do_sync_mmap_readahead(vmf, &io);
        goto retry_find;
    }

    for (;;) {
        // Lock the page.
        if (!trylock_page(pg)) {
            if (vmf->flags & FAULT_FLAG_RETRY_NOWAIT)
                return fault_retry_exit(pg, &io, ret);
            maybe_unlock_mmap_for_io(vmf, &io);
            if (vmf->flags & FAULT_FLAG_KILLABLE) {
                if (__lock_page_killable(pg)) {
                    if (!io.fpin)
                        up_read(&vmf->vma->vm_mm->mmap_sem);
                    return fault_retry_exit(pg, &io, ret);
                }
            } else {
                __lock_page(pg);
            }
        }

        if (pg->mapping != mapping) {
            // Truncated while we waited for it.
            unlock_page(pg);
            put_page(pg);
            goto retry_find;
        }

        if (PageUptodate(pg)) {
            if (io.fpin) {
                unlock_page(pg);
                return fault_retry_exit(pg, &io, ret);
            }
            // The size is read again under the page lock: a truncation may have passed us.
            max_off = size_in_pages(ino);
            if (vmf->pgoff >= max_off) {
                unlock_page(pg);
                put_page(pg);
                return VM_FAULT_SIGBUS;
            }
            vmf->page = pg;
            return ret | VM_FAULT_LOCKED;
        }

        // Not uptodate: an earlier read failed, or nobody read it yet.
        {
            ClearPageError(pg);
            maybe_unlock_mmap_for_io(vmf, &io);
            int error = mapping->a_ops->readpage(file, pg);
            if (!error) {
                wait_on_page_locked(pg);
                if (!PageUptodate(pg))
                    error = -EIO;
            }
            if (io.fpin)
                return fault_retry_exit(pg, &io, ret);
            put_page(pg);
            pg = nullptr;
            if (error && error != AOP_TRUNCATED_PAGE) {
                file->f_ra.ra_pages /= 4;
                return VM_FAULT_SIGBUS;
            }
        }

    retry_find:
        pg = pagecache_get_page(mapping, offset, FGP_CREAT | FGP_FOR_MMAP, vmf->gfp_mask);
        if (!pg) {
            if (io.fpin)
                return fault_retry_exit(nullptr, &io, ret);
            return VM_FAULT_OOM;
        }
    }
}

void filemap_map_pages(vm_fault* vmf, unsigned long start_pgoff, unsigned long end_pgoff)
{
    filp* file = vmf->vma->vm_file;
    address_space* mapping = file->f_mapping;
    const u32 max = u32(end_pgoff);
    const bool read_fault = !(vmf->flags & FAULT_FLAG_WRITE);
    // The fault's place and its entry (null until a table is held) stay in registers: the
    // record is written back only for alloc_set_pte and at the end.
    unsigned long address = vmf->address;
    pte_t* pte = vmf->pte;
    unsigned long last_pgoff = start_pgoff;
    long rss[2] = {};
    // The file's end as a page index, read once for the walk. A truncation sets the size
    // before it takes the pages' locks and unmaps the range after it has removed them, so that
    // an entry made here for a page past a size that shrank meanwhile is removed with the
    // page. A size beyond the last index a page can have ends at that index.
    const u64 size_pages = size_in_pages(mapping->host);
    const u32 end_index = size_pages > u64(~u32(0)) ? ~u32(0) : u32(size_pages);

    rcu_read_lock();
    xa_cursor xas = xa_cursor_at(&mapping->i_pages, u32(start_pgoff));
    for (void* entry = xas_find(&xas, max); entry; entry = xas_find(&xas, max)) {
        // The walk mostly steps to the next slot of the same leaf: there the cursor's place is
        // kept in registers (the cursor in memory was read again after every atomic update of
        // a page, whose clobbers cover it), and written back before the full walk goes on.
        radix_tree_node* node = xas.node;
        unsigned offset = xas.offset;
        u32 index = xas.index;
        const bool in_leaf = xas_valid(&xas) && node && !node->shift && offset == (index & XA_CHUNK_MASK);
        for (;;) {
            if (xa_is_retry(entry)) {
                xas.offset = u8(offset);
                xas.index = index;
                xas_reset(&xas);
                break;
            }
            if (!xa_is_zero(entry) && !xa_is_value(entry)) {
                auto* pg = static_cast<page*>(entry);
                // The lock test comes before any reference: a locked page is someone's work. One
                // read of the head serves the test and the reference (page_cache_get_speculative's).
                page* head = compound_head(pg);
                if (head->flags & PG_locked)
                    goto next;
                if (!atomic_inc_not_zero(&head->_refcount))
                    goto next;
                if (unlikely(pg != (in_leaf ? rcu_dereference(node->slots[offset]) : xas_reload(&xas)))) {
                    put_page(pg);
                    goto next;
                }
                // Referenced and confirmed in its slot, the page keeps its head page, where its
                // flags live: the head is looked up once for the tests and the lock below.
                head = compound_head(pg);
                if (!(head->flags & PG_uptodate) || PageReclaim(pg)) {
                    put_page(pg);
                    goto next;
                }
                if (page_flag_test_set(head, PG_locked)) {
                    put_page(pg);
                    goto next;
                }
                if (pg->mapping != mapping || !(head->flags & PG_uptodate) || pg->index >= end_index) {
                    unlock_page(pg);
                    put_page(pg);
                    goto next;
                }
                // Pages mapped around a fault count as hits.
                if (file->f_ra.mmap_miss > 0)
                    file->f_ra.mmap_miss--;

                address += (index - last_pgoff) << FAULT_PAGE_SHIFT;
                if (pte)
                    pte += index - last_pgoff;
                last_pgoff = index;
                // A read fault's page: once the table is held, its entry is stored in line.
                bool mapped;
                if (pte && read_fault) {
                    mapped = map_around_page(vmf->vma, address, pte, pg, rss);
                } else {
                    vmf->address = address;
                    vmf->pte = pte;
                    mapped = !alloc_set_pte(vmf, nullptr, pg);
                    pte = vmf->pte;
                }
                // The lock taken above, dropped as unlock_page drops it.
                page_flag_clear(head, PG_locked);
                if (page_flag_test(head, PG_waiters))
                    wake_up_page_bit(head, PG_locked_bit);
                // A new entry owns the reference.
                if (!mapped)
                    put_page(pg);
            }
        next:
            // The next slot of the same leaf, below max, when it holds an entry.
            if (!in_leaf || index >= max || offset + 1u >= XA_CHUNK_SIZE)
                break;
            void* following = rcu_dereference(node->slots[offset + 1u]);
            if (!following || xa_is_node(following) || xa_is_sibling(following))
                break;
            entry = following;
            offset++;
            index++;
        }
        if (xas_valid(&xas)) {
            xas.offset = u8(offset);
            xas.index = index;
        }
    }
    rcu_read_unlock();
    vmf->address = address;
    vmf->pte = pte;
    if (rss[0])
        add_mm_counter(vmf->vma->vm_mm, MM_FILEPAGES, rss[0]);
    if (rss[1])
        add_mm_counter(vmf->vma->vm_mm, MM_SHMEMPAGES, rss[1]);
}

vm_fault_t filemap_page_mkwrite(vm_fault* vmf)
{
    page* pg = vmf->page;
    inode* ino = vmf->vma->vm_file->f_mapping->host;
    vm_fault_t ret = VM_FAULT_LOCKED;

    (void)__sb_start_write(ino->i_sb, SB_FREEZE_PAGEFAULT, true);
    (void)file_update_time(vmf->vma->vm_file);
    lock_page(pg);
    if (pg->mapping != ino->i_mapping) {
        unlock_page(pg);
        ret = VM_FAULT_NOPAGE;
    } else {
        // Dirty before the entry becomes writable, so that writeback cannot miss the change.
        (void)set_page_dirty(pg);
        wait_for_stable_page(pg);
    }
    __sb_end_write(ino->i_sb, SB_FREEZE_PAGEFAULT);
    return ret;
}

const vm_operations generic_file_vm_ops = {
    .fault = filemap_fault,
    .map_pages = filemap_map_pages,
    .page_mkwrite = filemap_page_mkwrite,
};

int generic_file_mmap(filp* file, vm_area_struct* vma)
{
    address_space* mapping = file->f_mapping;
    if (!mapping->a_ops || !mapping->a_ops->readpage)
        return -ENOEXEC;
    if (!(file->f_flags & OF_NOATIME))
        touch_atime(&file->f_path);
    vma->vm_ops = &generic_file_vm_ops;
    return 0;
}

int generic_file_readonly_mmap(filp* file, vm_area_struct* vma)
{
    if ((vma->vm_flags & VM_SHARED) && (vma->vm_flags & VM_MAYWRITE))
        return -EINVAL;
    return generic_file_mmap(file, vma);
}

}  // namespace varnu
