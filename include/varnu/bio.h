// Bio sets, bio lists and the bio interface (block/bio.cpp, block/bio-map.cpp).
//
// A bio set hands out bios from a shared slab of its object size with a reserve pool under
// it, optionally with a reserve of 256-vector tables and a rescuer: a stacked driver that
// allocates from a set while the current task still holds unsubmitted bios of that set
// would otherwise wait on memory that only those bios release.
#pragma once

#include <varnu/blk_types.h>
#include <varnu/gfp.h>
#include <varnu/mempool.h>
#include <varnu/mm_types.h>
#include <varnu/spinlock.h>
#include <varnu/workqueue.h>

namespace varnu {

struct cgroup_subsys_state;
struct iov_iter;
struct kmem_cache;
struct request_queue;

struct bio_set {
    kmem_cache* bio_slab;         // shared by every set of the same object size
    u32 front_pad;                // owner's bytes in front of each bio
    mempool bio_pool;             // over bio_slab
    mempool bvec_pool;            // 256-vector tables; empty unless asked for
    spinlock rescue_lock;
    bio_list rescue_list;
    work_item rescue_work;
    workqueue* rescue_workqueue;  // none without a rescuer
};

// bioset_init flags.
constexpr unsigned BIOSET_VEC_POOL = 1;
constexpr unsigned BIOSET_RESCUER = 2;

constexpr unsigned BIO_SET_MAX_VECS = 256;      // the largest vector table of a set
constexpr unsigned BIO_HEAP_MAX_VECS = 1024;  // the largest vector table of a heap bio

// The set of file systems and of the block layer's own helpers.
extern bio_set fs_bio_set;

// ---- lists ----
inline void bio_list_reset(bio_list* bl) { bl->head = bl->tail = nullptr; }
inline bool bio_list_is_empty(const bio_list* bl) { return !bl->head; }
inline void bio_list_append(bio_list* bl, bio* b)
{
    b->next = nullptr;
    if (bl->tail)
        bl->tail->next = b;
    else
        bl->head = b;
    bl->tail = b;
}
inline void bio_list_push_front(bio_list* bl, bio* b)
{
    b->next = bl->head;
    bl->head = b;
    if (!bl->tail)
        bl->tail = b;
}
// Appends `more` to `bl` (`more` is left as it was).
inline void bio_list_join(bio_list* bl, const bio_list* more)
{
    if (!more->head)
        return;
    if (bl->tail)
        bl->tail->next = more->head;
    else
        bl->head = more->head;
    bl->tail = more->tail;
}
inline bio* bio_list_take(bio_list* bl)
{
    bio* b = bl->head;
    if (b) {
        bl->head = b->next;
        if (!bl->head)
            bl->tail = nullptr;
        b->next = nullptr;
    }
    return b;
}

// ---- allocation and lifetime ----
void bio_init(bio* b, bvec* table, unsigned short max_vecs);
void bio_uninit(bio* b);
void bio_reset(bio* b);
[[nodiscard]] bio* bio_alloc_bioset(gfp_t gfp, unsigned nr_vecs, bio_set* bs);
void bio_take_ref(bio* b);
void bio_put(bio* b);
[[nodiscard]] int bioset_init(bio_set* bs, unsigned pool_size, unsigned front_pad, unsigned flags);
[[nodiscard]] int bioset_init_from_src(bio_set* bs, const bio_set* src);
void bioset_exit(bio_set* bs);
void bio_chain(bio* b, bio* parent);
void bio_endio(bio* b);
// Completes the bio with `status`.
inline void bio_end_with(bio* b, blk_status_t status)
{
    b->status = status;
    bio_endio(b);
}
[[nodiscard]] int submit_bio_wait(bio* b);

// ---- building ----
void __bio_add_page(bio* b, struct page* pg, unsigned len, unsigned off);
bool __bio_try_merge_page(bio* b, struct page* pg, unsigned len, unsigned off, bool* same_page);
unsigned bio_add_page(bio* b, struct page* pg, unsigned len, unsigned off);
unsigned bio_add_pc_page(request_queue* q, bio* b, struct page* pg, unsigned len, unsigned off);
unsigned bio_add_pc_page_limited(request_queue* q, bio* b, struct page* pg, unsigned len,
                                 unsigned off, bool* same_page);
[[nodiscard]] int bio_add_iter_pages(bio* b, iov_iter* iter);
inline bool bio_is_full(const bio* b, unsigned len)
{
    return b->vec_count >= b->max_vecs || b->iter.size > 0xffffffffu - len;
}

// ---- position and shape ----
void bio_advance(bio* b, unsigned bytes);
void bio_trim(bio* b, u64 offset, u64 count);
[[nodiscard]] bio* bio_split(bio* b, unsigned sectors, gfp_t gfp, bio_set* bs);
void bio_truncate_to_size(bio* b, unsigned new_size);
void __bio_clone_fast(bio* clone, bio* src);
[[nodiscard]] bio* bio_clone_fast(bio* src, gfp_t gfp, bio_set* bs);
// The segment and page piece at the bio's current position.
inline bvec bio_iter_segment(const bio* b, bvec_iter it) { return bvec_iter_segment(b->io_vec, it); }
// The single-page piece at an iterator: its page is the one holding the current byte.
inline bvec bvec_iter_piece(const bvec* table, bvec_iter it)
{
    bvec seg = bvec_iter_segment(table, it);
    unsigned in_page = seg.offset % BVEC_PAGE_SIZE;
    unsigned room = BVEC_PAGE_SIZE - in_page;
    return {seg.page + seg.offset / BVEC_PAGE_SIZE, seg.len < room ? seg.len : room, in_page};
}
inline bvec bio_iter_piece(const bio* b, bvec_iter it) { return bvec_iter_piece(b->io_vec, it); }
// Advances an iterator over the bio's table (range-only operations move only the sector).
void bio_iter_forward(const bio* b, bvec_iter* it, unsigned bytes);

// ---- data ----
void zero_fill_bio_iter(bio* b, bvec_iter it);
void bio_copy_data_iter(bio* dst, bvec_iter* dst_iter, bio* src, bvec_iter* src_iter);
void bio_copy_data(bio* dst, bio* src);
void bio_list_copy_data(bio* dst, bio* src);
void bio_free_pages(bio* b);

// ---- cgroup association (block/blk-cgroup.cpp) ----
void bio_associate_blkg(bio* b);
void bio_associate_blkg_from_css(bio* b, cgroup_subsys_state* css);
void bio_associate_blkg_from_page(bio* b, struct page* pg);
void bio_clone_blkg_association(bio* dst, bio* src);
// Drops the association the bio holds.
void bio_release_blkg(bio* b);
// Drops the bio's association, when it has one (a bio is uninitialised at its end and again
// at its free: the second costs this test).
inline void bio_disassociate_blkg(bio* b)
{
    if (b->blkg)
        bio_release_blkg(b);
}

// ---- bios over user and kernel memory, page dirtying (block/bio-map.cpp) ----
struct blk_map_pages {
    struct page** pages;   // runs of 1 << page_order pages
    int page_order;
    int nr_runs;
    unsigned long offset;  // bytes into the runs
    int null_mapped;       // no user buffer behind the pages
    int from_user;         // copy from user space even for a read
};

[[nodiscard]] bio* bio_copy_user_iter(request_queue* q, blk_map_pages* map_data, iov_iter* iter, gfp_t gfp);
[[nodiscard]] bio* bio_map_user_iter(request_queue* q, iov_iter* iter, gfp_t gfp);
[[nodiscard]] int bio_uncopy_user(bio* b);
void bio_unmap_user(bio* b);
[[nodiscard]] bio* bio_map_kernel_buffer(request_queue* q, void* data, unsigned len, gfp_t gfp);
[[nodiscard]] bio* bio_copy_kernel_buffer(request_queue* q, void* data, unsigned len, gfp_t gfp, bool reading);
void bio_release_page_refs(bio* b, bool mark_dirty);
void bio_mark_pages_dirty(bio* b);
void bio_verify_pages_dirty(bio* b);

// ---- names ----
const char* blk_op_str(unsigned op);
int blk_status_to_errno(blk_status_t status);
blk_status_t errno_to_blk_status(int err);
const char* blk_status_text(blk_status_t status);

}  // namespace varnu
