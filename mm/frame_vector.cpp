// Frame vectors: the frames behind a user buffer, held for a device. Ordinary memory is
// pinned through get_user_pages and held as referenced pages; I/O and raw-frame mappings have
// no pages to pin and are held as bare frame numbers, valid only while the mapping lasts.
#include <asm/pgtable.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/frame_vector.h>
#include <varnu/gfp.h>
#include <varnu/gup.h>
#include <varnu/mm.h>
#include <varnu/mm_insert.h>
#include <varnu/mm_types.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/slab.h>

namespace varnu {

namespace {

constexpr unsigned long PG_BYTES = 1ul << PAGE_SHIFT;
// The largest vector: its entries must still fit a 32-bit size.
constexpr u32 FRAME_VECTOR_MAX = 0x0fffffff;
constexpr unsigned long RAW_FRAME_REGION = VM_IO | VM_PFNMAP;
static_assert(RAW_FRAME_REGION == 0x4400);

}  // namespace

frame_vector* frame_vector_create(u32 nr_frames)
{
    if (WARN_ON_ONCE(nr_frames == 0) || WARN_ON_ONCE(nr_frames > FRAME_VECTOR_MAX))
        return nullptr;
    size_t size = sizeof(frame_vector) + size_t(nr_frames) * sizeof(void*);
    frame_vector* vec = static_cast<frame_vector*>(kvmalloc(size, GFP_KERNEL));
    if (!vec)
        return nullptr;
    vec->nr_allocated = nr_frames;
    vec->nr_frames = 0;
    vec->got_ref = 0;
    vec->is_pfns = 0;
    return vec;
}

void frame_vector_destroy(frame_vector* vec)
{
    // Frames still held would keep their references for good.
    WARN_ON_ONCE(vec->nr_frames);
    kvfree(vec);
}

long get_vaddr_frames(unsigned long start, u32 nr_frames, unsigned gup_flags, frame_vector* vec)
{
    if (!nr_frames)
        return 0;
    if (WARN_ON_ONCE(nr_frames > vec->nr_allocated))
        nr_frames = vec->nr_allocated;

    mm_struct* mm = current->mm;
    int locked = 1;
    long ret = 0;
    down_read(&mm->mmap_sem);
    vm_area_struct* vma = find_vma_intersection(mm, start, start + 1);
    if (!vma) {
        ret = -EFAULT;
        goto out;
    }
    if (!(vma->vm_flags & RAW_FRAME_REGION)) {
        vec->got_ref = 1;
        vec->is_pfns = 0;
        ret = get_user_pages_locked(start, nr_frames, gup_flags, frame_vector_pages(vec), &locked);
        goto out;
    }

    vec->got_ref = 0;
    vec->is_pfns = 1;
    do {
        unsigned long* nums = frame_vector_pfns(vec);
        while (ret < long(nr_frames) && vma->vm_end - start >= PG_BYTES) {
            int err = follow_pfn(vma, start, &nums[ret]);
            if (err) {
                if (ret == 0)
                    ret = err;
                goto out;
            }
            start += PG_BYTES;
            ret++;
        }
        // Done, or the region ends inside the next page.
        if (ret >= long(nr_frames) || start < vma->vm_end)
            break;
        vma = find_vma_intersection(mm, start, start + 1);
    } while (vma && (vma->vm_flags & RAW_FRAME_REGION));
out:
    if (locked)
        up_read(&mm->mmap_sem);
    if (!ret)
        ret = -EFAULT;
    if (ret > 0)
        vec->nr_frames = u32(ret);
    return ret;
}

void put_vaddr_frames(frame_vector* vec)
{
    if (vec->got_ref) {
        if (!vec->is_pfns || !WARN_ON_ONCE(frame_vector_to_pages(vec))) {
            page** pages = frame_vector_pages(vec);
            for (u32 i = 0; i < vec->nr_frames; i++)
                put_page(pages[i]);
        }
        vec->got_ref = 0;
    }
    vec->nr_frames = 0;
}

int frame_vector_to_pages(frame_vector* vec)
{
    if (!vec->is_pfns)
        return 0;
    unsigned long* nums = frame_vector_pfns(vec);
    for (u32 i = 0; i < vec->nr_frames; i++)
        if (!pfn_valid(nums[i]))
            return -EINVAL;
    page** pages = frame_vector_pages(vec);
    for (u32 i = 0; i < vec->nr_frames; i++)
        pages[i] = pfn_to_page(nums[i]);
    vec->is_pfns = 0;
    return 0;
}

void frame_vector_to_pfns(frame_vector* vec)
{
    if (vec->is_pfns)
        return;
    page** pages = frame_vector_pages(vec);
    unsigned long* nums = frame_vector_pfns(vec);
    for (u32 i = 0; i < vec->nr_frames; i++)
        nums[i] = page_to_pfn(pages[i]);
    vec->is_pfns = 1;
}

}  // namespace varnu
