// Scatter-gather lists: a buffer scattered over physical pages, as entries of page, offset
// and length (plus the bus address and length once mapped for a device). Lists longer than
// one allocation are chunks joined by chain entries.
#pragma once

#include <stddef.h>

#include <varnu/bug.h>
#include <varnu/compiler.h>
#include <varnu/gfp.h>
#include <varnu/mm_types.h>
#include <varnu/types.h>

namespace varnu {

// The low bits of page_word.
constexpr unsigned long SG_CHAIN = 0x01;  // the word points to the next chunk's first entry
constexpr unsigned long SG_END = 0x02;    // the last entry of the list

struct scatterlist {
    unsigned long page_word;  // page descriptor address | SG_CHAIN | SG_END
    unsigned offset;          // may exceed a page: the data then starts in a following page
    unsigned length;
    u32 bus_address;
    unsigned bus_length;
};
IMAGE_LAYOUT_ASSERT(sizeof(scatterlist) == 20);

struct sg_list_table {
    scatterlist* first_entry;
    unsigned mapped_count;  // entries after DMA mapping
    unsigned entry_count;   // entries as built
};

// The most entries one page holds (204 on the e500); such a chunk comes from the page
// allocator, smaller ones from kmalloc.
constexpr unsigned SG_PAGE_CHUNK = unsigned(PAGE_SIZE / sizeof(scatterlist));
// Chunks of tables built from the memory pools.
constexpr unsigned SG_POOL_CHUNK = 128;

inline bool sg_is_chain(const scatterlist* sg) { return sg->page_word & SG_CHAIN; }
inline bool sg_is_last(const scatterlist* sg) { return sg->page_word & SG_END; }
inline scatterlist* sg_chain_ptr(const scatterlist* sg)
{
    return reinterpret_cast<scatterlist*>(sg->page_word & ~(SG_CHAIN | SG_END));
}
inline page* sg_page(const scatterlist* sg)
{
    return reinterpret_cast<page*>(sg->page_word & ~(SG_CHAIN | SG_END));
}
// Keeps the entry's flag bits; a page address with a low bit set would corrupt them.
inline void sg_assign_page(scatterlist* sg, page* p)
{
    unsigned long word = reinterpret_cast<unsigned long>(p);
    BUG_ON(word & (SG_CHAIN | SG_END));
    sg->page_word = (sg->page_word & (SG_CHAIN | SG_END)) | word;
}
inline void sg_set_page(scatterlist* sg, page* p, unsigned len, unsigned offset)
{
    sg_assign_page(sg, p);
    sg->offset = offset;
    sg->length = len;
}
void sg_set_buf(scatterlist* sg, const void* buf, unsigned buflen);
inline void sg_mark_end(scatterlist* sg) { sg->page_word = (sg->page_word | SG_END) & ~SG_CHAIN; }
inline void sg_unmark_end(scatterlist* sg) { sg->page_word &= ~SG_END; }
// Turns entry prv_nents - 1 of prv into the link to sgl.
inline void sg_chain(scatterlist* prv, unsigned prv_nents, scatterlist* sgl)
{
    scatterlist* link = &prv[prv_nents - 1];
    link->offset = 0;
    link->length = 0;
    link->page_word = (reinterpret_cast<unsigned long>(sgl) | SG_CHAIN) & ~SG_END;
}

[[nodiscard]] scatterlist* sg_next(scatterlist* sg);
[[nodiscard]] int sg_nents(scatterlist* sg);
[[nodiscard]] int sg_nents_for_len(scatterlist* sg, u64 len);
[[nodiscard]] scatterlist* sg_last(scatterlist* sgl, unsigned nents);

void sg_init_table(scatterlist* sgl, unsigned nents);
void sg_init_one(scatterlist* sg, const void* buf, unsigned buflen);

using sg_alloc_fn = scatterlist* (*)(unsigned nents, gfp_t gfp);
using sg_free_fn = void (*)(scatterlist* sgl, unsigned nents);
[[nodiscard]] int __sg_alloc_table(sg_list_table* table, unsigned nents, unsigned max_ents,
                                   scatterlist* first_chunk, unsigned nents_first_chunk, gfp_t gfp,
                                   sg_alloc_fn alloc_fn);
[[nodiscard]] int sg_alloc_table(sg_list_table* table, unsigned nents, gfp_t gfp);
void __sg_free_table(sg_list_table* table, unsigned max_ents, unsigned nents_first_chunk,
                     sg_free_fn free_fn);
void sg_free_table(sg_list_table* table);
[[nodiscard]] int __sg_alloc_table_from_pages(sg_list_table* sgt, page** pages, unsigned n_pages,
                                              unsigned offset, unsigned long size,
                                              unsigned max_segment, gfp_t gfp);
[[nodiscard]] int sg_alloc_table_from_pages(sg_list_table* sgt, page** pages, unsigned n_pages,
                                            unsigned offset, unsigned long size, gfp_t gfp);

[[nodiscard]] scatterlist* sgl_alloc_order(u64 length, unsigned order, bool chainable, gfp_t gfp,
                                           unsigned* nent_p);
[[nodiscard]] scatterlist* sgl_alloc(u64 length, gfp_t gfp, unsigned* nent_p);
void sgl_free_n_order(scatterlist* sgl, int nents, int order);
void sgl_free_order(scatterlist* sgl, int order);
void sgl_free(scatterlist* sgl);

// Tables from the sgpool memory pools, optionally starting in a caller's chunk.
[[nodiscard]] int sg_alloc_table_chained(sg_list_table* table, int nents, scatterlist* first_chunk,
                                         unsigned nents_first_chunk);
void sg_free_table_chained(sg_list_table* table, unsigned nents_first_chunk);
// The pool's name for a chunk of nents entries (2..128; more is a caller's bug).
const char* sg_pool_name(unsigned nents);
int sgpool_setup();

// Page iterator.
struct sg_page_walk {
    scatterlist* entry;
    unsigned page_index;    // page within the entry
    unsigned entries_left;
    unsigned page_step;     // pages to step on the next call: 0 at the start, then 1
};
void __sg_page_iter_start(sg_page_walk* piter, scatterlist* sglist, unsigned nents,
                          unsigned long pgoffset);
[[nodiscard]] bool __sg_page_iter_next(sg_page_walk* piter);
[[nodiscard]] bool __sg_page_iter_dma_next(sg_page_walk* piter);
inline page* sg_page_iter_page(const sg_page_walk* piter)
{
    return sg_page(piter->entry) + piter->page_index;
}

// Mapping iterator: hands out the list a mapped piece (at most a page) at a time.
constexpr unsigned SG_WALK_ATOMIC = 1;      // map with preemption disabled
constexpr unsigned SG_WALK_INTO_LIST = 2;   // data is written into the list
constexpr unsigned SG_WALK_FROM_LIST = 4;   // data is read from the list

struct sg_map_walk {
    struct page* page;
    void* addr;
    size_t length;
    size_t taken;  // what the user took of the piece; preset to length
    sg_page_walk piter;
    unsigned next_offset;
    unsigned page_left;
    unsigned walk_flags;
};
void sg_miter_start(sg_map_walk* miter, scatterlist* sgl, unsigned nents, unsigned flags);
[[nodiscard]] bool sg_miter_next(sg_map_walk* miter);
[[nodiscard]] bool sg_miter_skip(sg_map_walk* miter, long offset);
void sg_miter_stop(sg_map_walk* miter);

// Copies between a list and a linear buffer; the bytes done.
size_t sg_copy_buffer(scatterlist* sgl, unsigned nents, void* buf, size_t buflen, long skip,
                      bool to_buffer);
size_t sg_copy_from_buffer(scatterlist* sgl, unsigned nents, const void* buf, size_t buflen);
size_t sg_copy_to_buffer(scatterlist* sgl, unsigned nents, void* buf, size_t buflen);
size_t sg_pcopy_from_buffer(scatterlist* sgl, unsigned nents, const void* buf, size_t buflen,
                            long skip);
size_t sg_pcopy_to_buffer(scatterlist* sgl, unsigned nents, void* buf, size_t buflen, long skip);
size_t sg_zero_buffer(scatterlist* sgl, unsigned nents, size_t buflen, long skip);

}  // namespace varnu
