// Bios over user and kernel memory (pinning the caller's pages, or copying through bounce
// pages), their release after completion, and the dirtying of a bio's pages after reads.
//
// A copied bio keeps, in private_data, the caller's iterator and a copy of its segment
// array: a read is copied back to user space only when the bio is uncopied. The deferred
// dirtying list is swapped with interrupts disabled because bios complete in interrupt
// context; its work item runs in process context, where taking the page lock may sleep.
#include <varnu/bio.h>

#include <varnu/blkdev.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/iov_iter.h>
#include <varnu/irqflags.h>
#include <varnu/kernel.h>
#include <varnu/lock_guard.h>
#include <varnu/mm_inline.h>
#include <varnu/mm_types.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/vmalloc.h>
#include <varnu/workqueue.h>
#include <varnu/writeback.h>

#include "blk.h"

namespace varnu {

namespace {

// What a copied bio remembers of the caller's iterator.
struct bio_copy_record {
    bool own_pages;
    bool null_mapped;
    iov_iter iter;
    iovec iov[];
};

template <typename Fn>
void for_each_page_of(bio* b, Fn&& fn)
{
    for (unsigned i = 0; i < b->vec_count; i++) {
        const bvec& v = b->io_vec[i];
        if (!v.len)
            continue;
        struct page* first = v.page + v.offset / PAGE_SIZE;
        struct page* last = v.page + (v.offset + v.len - 1) / PAGE_SIZE;
        for (struct page* p = first; p <= last; p++)
            fn(p);
    }
}

int bio_copy_from_iter(bio* b, iov_iter* iter)
{
    for (unsigned i = 0; i < b->vec_count; i++) {
        const bvec& v = b->io_vec[i];
        if (copy_page_from_iter(v.page, v.offset, v.len, iter) < v.len)
            return -EFAULT;
    }
    return 0;
}

int bio_copy_to_iter(bio* b, iov_iter iter)
{
    for (unsigned i = 0; i < b->vec_count; i++) {
        const bvec& v = b->io_vec[i];
        if (copy_page_to_iter(v.page, v.offset, v.len, &iter) < v.len)
            return -EFAULT;
    }
    return 0;
}

void bio_map_kern_end_io(bio* b) { bio_put(b); }

void bio_copy_kern_end_io(bio* b)
{
    bio_free_pages(b);
    bio_put(b);
}

void bio_copy_kern_read_end_io(bio* b)
{
    char* p = static_cast<char*>(b->private_data);
    for (unsigned i = 0; i < b->vec_count; i++) {
        const bvec& v = b->io_vec[i];
        memcpy(p, static_cast<char*>(page_address(v.page)) + v.offset, v.len);
        p += v.len;
    }
    bio_copy_kern_end_io(b);
}

bio* bio_dirty_list;
void bio_dirty_work_fn(work_item*);
work_item bio_dirty_work = WORK_INITIALIZER(bio_dirty_work, bio_dirty_work_fn);

void bio_dirty_work_fn(work_item*)
{
    bio* next;
    {
        irq_save_guard irq;
        next = bio_dirty_list;
        bio_dirty_list = nullptr;
    }
    while (bio* b = next) {
        next = static_cast<bio*>(b->private_data);
        bio_release_page_refs(b, true);
        bio_put(b);
    }
}

}  // namespace

bio* bio_copy_user_iter(request_queue* q, blk_map_pages* map_data, iov_iter* iter, gfp_t gfp)
{
    if (iter->seg_count > IOV_MAX_SEGS)
        return ERR_PTR<bio>(-ENOMEM);
    auto* rec = static_cast<bio_copy_record*>(
        kmalloc(sizeof(bio_copy_record) + sizeof(iovec) * iter->seg_count, gfp));
    if (!rec)
        return ERR_PTR<bio>(-ENOMEM);
    rec->iter = *iter;
    memcpy(rec->iov, iter->vec, sizeof(iovec) * iter->seg_count);
    rec->iter.vec = rec->iov;
    rec->own_pages = !map_data;
    rec->null_mapped = map_data && map_data->null_mapped;

    size_t len = iter->count;
    unsigned offset = map_data ? unsigned(map_data->offset % PAGE_SIZE) : 0;
    size_t nr_pages = (offset + len + PAGE_SIZE - 1) / PAGE_SIZE;
    if (nr_pages > BIO_SET_MAX_VECS)
        nr_pages = BIO_SET_MAX_VECS;
    int ret = 0;
    bio* b = bio_alloc_bioset(gfp, unsigned(nr_pages), nullptr);
    if (!b) {
        kfree(rec);
        return ERR_PTR<bio>(-ENOMEM);
    }
    unsigned run_pages = map_data ? 1u << map_data->page_order : 1;
    unsigned long index = map_data ? map_data->offset / PAGE_SIZE : 0;
    while (len) {
        unsigned bytes = unsigned(min(size_t(PAGE_SIZE - offset), len));
        struct page* pg;
        if (map_data) {
            if (index == (unsigned long)map_data->nr_runs * run_pages) {
                ret = -ENOMEM;
                break;
            }
            pg = map_data->pages[index / run_pages] + index % run_pages;
            index++;
        } else {
            pg = alloc_page(q->bounce_gfp | gfp);
            if (!pg) {
                ret = -ENOMEM;
                break;
            }
        }
        if (bio_add_pc_page(q, b, pg, bytes, offset) < bytes) {
            if (!map_data)
                __free_page(pg);
            break;
        }
        len -= bytes;
        offset = 0;
    }
    if (ret)
        goto cleanup;
    if (map_data)
        map_data->offset += b->iter.size;
    if ((iov_iter_rw(iter) == ITER_DIR_OUT && !rec->null_mapped) || (map_data && map_data->from_user)) {
        ret = bio_copy_from_iter(b, iter);
        if (ret)
            goto cleanup;
    } else {
        if (rec->own_pages)
            zero_fill_bio_iter(b, b->iter);
        iov_iter_advance(iter, b->iter.size);
    }
    b->private_data = rec;
    if (rec->null_mapped)
        bio_state_set(b, BIO_STATE_NULL_MAPPED);
    return b;
cleanup:
    if (!map_data)
        bio_free_pages(b);
    bio_put(b);
    kfree(rec);
    return ERR_PTR<bio>(ret);
}

int bio_uncopy_user(bio* b)
{
    auto* rec = static_cast<bio_copy_record*>(b->private_data);
    int ret = 0;
    if (!bio_state_test(b, BIO_STATE_NULL_MAPPED)) {
        if (!current->mm)
            ret = -EINTR;
        else if (!op_writes(b->op_flags))
            ret = bio_copy_to_iter(b, rec->iter);
        if (rec->own_pages)
            bio_free_pages(b);
    }
    kfree(rec);
    bio_put(b);
    return ret;
}

bio* bio_map_user_iter(request_queue* q, iov_iter* iter, gfp_t gfp)
{
    if (!iter->count)
        return ERR_PTR<bio>(-EINVAL);
    bio* b = bio_alloc_bioset(gfp, unsigned(iov_iter_npages(iter, int(BIO_SET_MAX_VECS))), nullptr);
    if (!b)
        return ERR_PTR<bio>(-ENOMEM);
    const u32 alignment = q ? q->dma_alignment : 511;
    while (iter->count) {
        struct page** pages = nullptr;
        size_t offs = 0;
        ssize_t bytes = iov_iter_get_pages_alloc(iter, &pages, ~size_t(0) >> 1, &offs);
        if (bytes <= 0) {
            int ret = bytes ? int(bytes) : -EFAULT;
            bio_release_page_refs(b, false);
            bio_put(b);
            return ERR_PTR<bio>(ret);
        }
        size_t npages = (offs + size_t(bytes) + PAGE_SIZE - 1) / PAGE_SIZE;
        size_t j = 0;
        size_t left = size_t(bytes);
        if (q && !(offs & alignment)) {
            size_t added = 0;
            for (; j < npages; j++) {
                unsigned n = unsigned(min(size_t(PAGE_SIZE) - offs, left));
                bool same_page = false;
                if (!bio_add_pc_page_limited(q, b, pages[j], n, unsigned(offs), &same_page))
                    break;
                if (same_page)
                    put_page(pages[j]);
                added += n;
                left -= n;
                offs = 0;
            }
            iov_iter_advance(iter, added);
        }
        // Pins of pages that were not added go back.
        for (; j < npages; j++)
            put_page(pages[j]);
        kfree(pages);
        if (left)
            break;
    }
    bio_state_set(b, BIO_STATE_USER_MAPPED);
    // The extra reference keeps the bio alive past its completion for the unmap.
    bio_take_ref(b);
    return b;
}

void bio_unmap_user(bio* b)
{
    bio_release_page_refs(b, !op_writes(b->op_flags));
    bio_put(b);
    bio_put(b);
}

bio* bio_map_kernel_buffer(request_queue* q, void* data, unsigned len, gfp_t gfp)
{
    auto kaddr = reinterpret_cast<unsigned long>(data);
    unsigned long end = (kaddr + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
    unsigned long start = kaddr >> PAGE_SHIFT;
    const bool vmalloced = is_vmalloc_addr(data);
    bio* b = bio_alloc_bioset(gfp, unsigned(end - start), nullptr);
    if (!b)
        return ERR_PTR<bio>(-ENOMEM);
    unsigned offset = unsigned(kaddr % PAGE_SIZE);
    char* p = static_cast<char*>(data);
    while (len) {
        unsigned bytes = min(unsigned(PAGE_SIZE) - offset, len);
        struct page* pg = vmalloced ? vmalloc_to_page(p) : virt_to_page(p);
        if (bio_add_pc_page(q, b, pg, bytes, offset) < bytes) {
            bio_put(b);
            return ERR_PTR<bio>(-EINVAL);
        }
        p += bytes;
        len -= bytes;
        offset = 0;
    }
    b->end_io = bio_map_kern_end_io;
    return b;
}

bio* bio_copy_kernel_buffer(request_queue* q, void* data, unsigned len, gfp_t gfp, bool reading)
{
    auto kaddr = reinterpret_cast<unsigned long>(data);
    unsigned long end = (kaddr + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
    unsigned long start = kaddr >> PAGE_SHIFT;
    if (end < start)
        return ERR_PTR<bio>(-EINVAL);
    bio* b = bio_alloc_bioset(gfp, unsigned(end - start), nullptr);
    if (!b)
        return ERR_PTR<bio>(-ENOMEM);
    const char* p = static_cast<const char*>(data);
    while (len) {
        unsigned bytes = min(unsigned(PAGE_SIZE), len);
        struct page* pg = alloc_page(q->bounce_gfp | gfp);
        if (!pg) {
            bio_free_pages(b);
            bio_put(b);
            return ERR_PTR<bio>(-ENOMEM);
        }
        if (!reading)
            memcpy(page_address(pg), p, bytes);
        if (bio_add_pc_page(q, b, pg, bytes, 0) < bytes) {
            __free_page(pg);
            break;
        }
        len -= bytes;
        p += bytes;
    }
    if (reading) {
        b->end_io = bio_copy_kern_read_end_io;
        b->private_data = data;
    } else {
        b->end_io = bio_copy_kern_end_io;
    }
    return b;
}

// ---- page release and dirtying ----

namespace {

void bio_release_pages_all(bio* b, bool mark_dirty)
{
    for_each_page_of(b, [mark_dirty](struct page* pg) {
        if (mark_dirty && !PageCompound(pg))
            (void)set_page_dirty_lock(pg);
        put_page(pg);
    });
}

}  // namespace

void bio_release_page_refs(bio* b, bool mark_dirty)
{
    if (bio_state_test(b, BIO_STATE_NO_PAGE_REFS))
        return;
    bio_release_pages_all(b, mark_dirty);
}

void bio_mark_pages_dirty(bio* b)
{
    for_each_page_of(b, [](struct page* pg) {
        if (!PageCompound(pg))
            (void)set_page_dirty_lock(pg);
    });
}

void bio_verify_pages_dirty(bio* b)
{
    bool all_dirty = true;
    for_each_page_of(b, [&](struct page* pg) {
        if (!PageDirty(pg) && !PageCompound(pg))
            all_dirty = false;
    });
    if (all_dirty) {
        bio_release_page_refs(b, false);
        bio_put(b);
        return;
    }
    {
        irq_save_guard irq;
        b->private_data = bio_dirty_list;
        bio_dirty_list = b;
    }
    schedule_work(&bio_dirty_work);
}

}  // namespace varnu
