// Scatter-gather lists: building, chaining, freeing, walking and copying.
//
// A table longer than one chunk is chained: the last entry of every full chunk links to the
// next chunk, so a chunk of N entries carries N - 1 data entries except the last one. The
// alloc and free walks below must cut the table into chunks the same way.
#include <varnu/scatterlist.h>

#include <limits.h>

#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/kernel.h>
#include <varnu/mempool.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

scatterlist* sg_next(scatterlist* sg)
{
    if (sg_is_last(sg))
        return nullptr;
    sg++;
    if (unlikely(sg_is_chain(sg)))
        sg = sg_chain_ptr(sg);
    return sg;
}

int sg_nents(scatterlist* sg)
{
    int nents;
    for (nents = 0; sg; sg = sg_next(sg))
        nents++;
    return nents;
}

int sg_nents_for_len(scatterlist* sg, u64 len)
{
    if (!len)
        return 0;
    u64 total = 0;
    for (int nents = 0; sg; sg = sg_next(sg)) {
        nents++;
        total += sg->length;
        if (total >= len)
            return nents;
    }
    return -EINVAL;
}

scatterlist* sg_last(scatterlist* sgl, unsigned nents)
{
    scatterlist* ret = nullptr;
    for (unsigned k = 0; sgl && k < nents; k++, sgl = sg_next(sgl))
        ret = sgl;
    BUG_ON(!ret || !sg_is_last(ret));
    return ret;
}

void sg_init_table(scatterlist* sgl, unsigned nents)
{
    memset(sgl, 0, sizeof(*sgl) * nents);
    sg_mark_end(&sgl[nents - 1]);
}

void sg_set_buf(scatterlist* sg, const void* buf, unsigned buflen)
{
    sg_set_page(sg, virt_to_page(buf), buflen, unsigned(reinterpret_cast<uintptr_t>(buf) & ~PAGE_MASK));
}

void sg_init_one(scatterlist* sg, const void* buf, unsigned buflen)
{
    sg_init_table(sg, 1);
    sg_set_buf(sg, buf, buflen);
}

namespace {

// A whole-page chunk comes from the page allocator, so large tables do not load kmalloc.
scatterlist* sg_chunk_alloc(unsigned nents, gfp_t gfp)
{
    if (nents == SG_PAGE_CHUNK)
        return reinterpret_cast<scatterlist*>(__get_free_page(gfp));
    return static_cast<scatterlist*>(kmalloc_array(nents, sizeof(scatterlist), gfp));
}

void sg_chunk_free(scatterlist* sg, unsigned nents)
{
    if (nents == SG_PAGE_CHUNK)
        free_page(reinterpret_cast<unsigned long>(sg));
    else
        kfree(sg);
}

}  // namespace

void __sg_free_table(sg_list_table* table, unsigned max_ents, unsigned nents_first_chunk,
                     sg_free_fn free_fn)
{
    if (unlikely(!table->first_entry))
        return;

    scatterlist* sgl = table->first_entry;
    unsigned curr_max = nents_first_chunk ? nents_first_chunk : max_ents;
    while (table->entry_count) {
        unsigned alloc_size = table->entry_count;
        unsigned sg_size;
        scatterlist* next;
        if (alloc_size > curr_max) {
            next = sg_chain_ptr(&sgl[curr_max - 1]);
            alloc_size = curr_max;
            sg_size = alloc_size - 1;
        } else {
            sg_size = alloc_size;
            next = nullptr;
        }
        table->entry_count -= sg_size;
        if (nents_first_chunk)
            nents_first_chunk = 0;  // the caller's chunk is the caller's to free
        else
            free_fn(sgl, alloc_size);
        sgl = next;
        curr_max = max_ents;
    }
    table->first_entry = nullptr;
}

void sg_free_table(sg_list_table* table)
{
    __sg_free_table(table, SG_PAGE_CHUNK, 0, sg_chunk_free);
}

int __sg_alloc_table(sg_list_table* table, unsigned nents, unsigned max_ents,
                     scatterlist* first_chunk, unsigned nents_first_chunk, gfp_t gfp,
                     sg_alloc_fn alloc_fn)
{
    memset(table, 0, sizeof(*table));
    if (nents == 0)
        return -EINVAL;

    scatterlist* prv = nullptr;
    unsigned prv_size = 0;
    unsigned left = nents;
    unsigned curr_max = nents_first_chunk ? nents_first_chunk : max_ents;
    do {
        unsigned alloc_size, sg_size;
        if (left > curr_max) {
            alloc_size = curr_max;
            sg_size = alloc_size - 1;
        } else {
            alloc_size = left;
            sg_size = left;
        }
        left -= sg_size;

        scatterlist* sg;
        if (first_chunk) {
            sg = first_chunk;
            first_chunk = nullptr;
        } else {
            sg = alloc_fn(alloc_size, gfp);
        }
        if (unlikely(!sg)) {
            // The previous chunk's last entry was meant to become the chain link: count it,
            // so that freeing cuts the chunks as they were allocated.
            if (prv)
                table->mapped_count = ++table->entry_count;
            return -ENOMEM;
        }

        sg_init_table(sg, alloc_size);
        table->entry_count += sg_size;
        table->mapped_count = table->entry_count;

        if (prv)
            sg_chain(prv, prv_size, sg);
        else
            table->first_entry = sg;
        if (!left)
            sg_mark_end(&sg[sg_size - 1]);

        prv = sg;
        prv_size = alloc_size;
        curr_max = max_ents;
    } while (left);
    return 0;
}

int sg_alloc_table(sg_list_table* table, unsigned nents, gfp_t gfp)
{
    int ret = __sg_alloc_table(table, nents, SG_PAGE_CHUNK, nullptr, 0, gfp, sg_chunk_alloc);
    if (unlikely(ret))
        __sg_free_table(table, SG_PAGE_CHUNK, 0, sg_chunk_free);
    return ret;
}

namespace {

// The end of the run of physically consecutive pages that starts at `cur`, at most
// max_segment bytes long.
unsigned run_end(page** pages, unsigned cur, unsigned n_pages, unsigned max_segment)
{
    unsigned long seg_len = 0;
    unsigned j;
    for (j = cur + 1; j < n_pages; j++) {
        seg_len += PAGE_SIZE;
        if (seg_len >= max_segment || page_to_pfn(pages[j]) != page_to_pfn(pages[j - 1]) + 1)
            break;
    }
    return j;
}

}  // namespace

int __sg_alloc_table_from_pages(sg_list_table* sgt, page** pages, unsigned n_pages, unsigned offset,
                                unsigned long size, unsigned max_segment, gfp_t gfp)
{
    if (WARN_ON(!max_segment || (max_segment & ~PAGE_MASK)))
        return -EINVAL;
    if (n_pages == 0)
        return -EINVAL;

    unsigned chunks = 0;
    for (unsigned cur = 0; cur < n_pages; cur = run_end(pages, cur, n_pages, max_segment))
        chunks++;

    int ret = sg_alloc_table(sgt, chunks, gfp);
    if (unlikely(ret))
        return ret;

    unsigned cur = 0;
    for (scatterlist* s = sgt->first_entry; s; s = sg_next(s)) {
        unsigned j = run_end(pages, cur, n_pages, max_segment);
        unsigned long chunk_size = (unsigned long)(j - cur) * PAGE_SIZE - offset;
        sg_set_page(s, pages[cur], unsigned(min(size, chunk_size)), offset);
        size = size > chunk_size ? size - chunk_size : 0;
        offset = 0;
        cur = j;
    }
    return 0;
}

int sg_alloc_table_from_pages(sg_list_table* sgt, page** pages, unsigned n_pages, unsigned offset,
                              unsigned long size, gfp_t gfp)
{
    return __sg_alloc_table_from_pages(sgt, pages, n_pages, offset, size, 0xfffff000u, gfp);
}

scatterlist* sgl_alloc_order(u64 length, unsigned order, bool chainable, gfp_t gfp, unsigned* nent_p)
{
    u32 elem = u32(PAGE_SIZE << order);
    u32 nent = u32((length + elem - 1) / elem);
    // Lengths of 4 GiB and more do not fit the entries' 32-bit arithmetic.
    if (length > u64(u32(u64(nent) * elem)))
        return nullptr;
    u32 nalloc = nent;
    if (chainable && __builtin_add_overflow(nalloc, 1u, &nalloc))
        return nullptr;
    if (nalloc == 0)
        return nullptr;

    auto* sgl = static_cast<scatterlist*>(
        kmalloc_array(nalloc, sizeof(scatterlist), (gfp & ~GFP_DMA) | __GFP_ZERO));
    if (!sgl)
        return nullptr;
    sg_init_table(sgl, nalloc);

    scatterlist* sg = sgl;
    while (length) {
        u32 elem_len = u32(min(length, u64(elem)));
        page* p = alloc_pages(gfp, order);
        if (!p) {
            sgl_free_order(sgl, int(order));
            return nullptr;
        }
        sg_set_page(sg, p, elem_len, 0);
        length -= elem_len;
        sg = sg_next(sg);
    }
    if (nent_p)
        *nent_p = nent;
    return sgl;
}

scatterlist* sgl_alloc(u64 length, gfp_t gfp, unsigned* nent_p)
{
    return sgl_alloc_order(length, 0, false, gfp, nent_p);
}

void sgl_free_n_order(scatterlist* sgl, int nents, int order)
{
    scatterlist* sg = sgl;
    for (int k = 0; k < nents && sg; k++, sg = sg_next(sg)) {
        // Entries past an allocation failure have no page yet.
        if (sg->page_word > (SG_CHAIN | SG_END))
            __free_pages(sg_page(sg), unsigned(order));
    }
    kfree(sgl);
}

void sgl_free_order(scatterlist* sgl, int order)
{
    sgl_free_n_order(sgl, INT_MAX, order);
}

void sgl_free(scatterlist* sgl)
{
    sgl_free_order(sgl, 0);
}

// The sgpool memory pools.

namespace {

struct sg_pool {
    unsigned size;
    const char* name;
    kmem_cache* slab;
    mempool* pool;
};

sg_pool sg_pools[] = {
    {8, "sgpool-8", nullptr, nullptr},
    {16, "sgpool-16", nullptr, nullptr},
    {32, "sgpool-32", nullptr, nullptr},
    {64, "sgpool-64", nullptr, nullptr},
    {SG_POOL_CHUNK, "sgpool-128", nullptr, nullptr},
};
constexpr unsigned SG_MEMPOOL_NR = ARRAY_SIZE(sg_pools);
constexpr int SG_MEMPOOL_SIZE = 2;

unsigned sg_pool_index(unsigned nents)
{
    BUG_ON(nents > SG_POOL_CHUNK);
    if (nents <= 8)
        return 0;
    // ceil(log2(nents)) - 3
    return unsigned(32 - __builtin_clz(nents - 1)) - 3;
}

scatterlist* sg_pool_alloc(unsigned nents, gfp_t gfp)
{
    return static_cast<scatterlist*>(mempool_alloc(sg_pools[sg_pool_index(nents)].pool, gfp));
}

void sg_pool_free(scatterlist* sgl, unsigned nents)
{
    mempool_free(sgl, sg_pools[sg_pool_index(nents)].pool);
}

}  // namespace

const char* sg_pool_name(unsigned nents)
{
    return sg_pools[sg_pool_index(nents)].name;
}

void sg_free_table_chained(sg_list_table* table, unsigned nents_first_chunk)
{
    // A one-entry chunk is never used (it could hold no chain link), so it counts as none;
    // this must be settled before the test below, or a one-entry table taken from a pool
    // would be mistaken for one living in the caller's chunk and never freed.
    if (nents_first_chunk == 1)
        nents_first_chunk = 0;
    if (table->entry_count <= nents_first_chunk)
        return;
    __sg_free_table(table, SG_POOL_CHUNK, nents_first_chunk, sg_pool_free);
}

int sg_alloc_table_chained(sg_list_table* table, int nents, scatterlist* first_chunk,
                           unsigned nents_first_chunk)
{
    BUG_ON(nents <= 0);

    // A one-entry chunk is never used, not even for a one-entry table: freeing counts it as
    // no chunk at all and would hand the caller's entry to a pool.
    if (nents_first_chunk <= 1) {
        first_chunk = nullptr;
        nents_first_chunk = 0;
    }
    if (first_chunk && unsigned(nents) <= nents_first_chunk) {
        table->mapped_count = table->entry_count = unsigned(nents);
        sg_init_table(table->first_entry, unsigned(nents));
        return 0;
    }

    int ret = __sg_alloc_table(table, unsigned(nents), SG_POOL_CHUNK, first_chunk,
                               nents_first_chunk, GFP_ATOMIC, sg_pool_alloc);
    if (unlikely(ret))
        sg_free_table_chained(table, nents_first_chunk);
    return ret;
}

int sgpool_setup()
{
    unsigned k;
    for (k = 0; k < SG_MEMPOOL_NR; k++) {
        sg_pool* sgp = &sg_pools[k];
        unsigned size = sgp->size * unsigned(sizeof(scatterlist));
        sgp->slab = kmem_cache_create(sgp->name, size, 0, SLAB_HWCACHE_ALIGN, nullptr);
        if (!sgp->slab) {
            printk(KERN_ERR "SG_POOL: can't init sg slab %s\n", sgp->name);
            goto cleanup;
        }
        sgp->pool = mempool_create(SG_MEMPOOL_SIZE, mempool_alloc_slab, mempool_free_slab, sgp->slab);
        if (!sgp->pool) {
            printk(KERN_ERR "SG_POOL: can't init sg mempool %s\n", sgp->name);
            goto cleanup;
        }
    }
    return 0;

cleanup:
    for (k = 0; k < SG_MEMPOOL_NR; k++) {
        sg_pool* sgp = &sg_pools[k];
        if (sgp->pool)
            mempool_destroy(sgp->pool);
        if (sgp->slab)
            kmem_cache_destroy(sgp->slab);
        sgp->pool = nullptr;
        sgp->slab = nullptr;
    }
    return -ENOMEM;
}
device_initcall(sgpool_setup);

// Page iterator.

namespace {

inline unsigned sg_page_count(const scatterlist* sg)
{
    return unsigned((size_t(sg->offset) + sg->length + PAGE_SIZE - 1) >> PAGE_SHIFT);
}
inline unsigned sg_dma_page_count(const scatterlist* sg)
{
    return unsigned((size_t(sg->offset) + sg->bus_length + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

template <unsigned (*Count)(const scatterlist*)>
bool page_iter_next(sg_page_walk* piter)
{
    if (!piter->entries_left || !piter->entry)
        return false;
    piter->page_index += piter->page_step;
    piter->page_step = 1;
    while (piter->page_index >= Count(piter->entry)) {
        piter->page_index -= Count(piter->entry);
        piter->entry = sg_next(piter->entry);
        if (!--piter->entries_left || !piter->entry)
            return false;
    }
    return true;
}

}  // namespace

void __sg_page_iter_start(sg_page_walk* piter, scatterlist* sglist, unsigned nents,
                          unsigned long pgoffset)
{
    piter->page_step = 0;
    piter->entry = sglist;
    piter->page_index = unsigned(pgoffset);
    piter->entries_left = nents;
}

bool __sg_page_iter_next(sg_page_walk* piter)
{
    return page_iter_next<sg_page_count>(piter);
}

bool __sg_page_iter_dma_next(sg_page_walk* piter)
{
    return page_iter_next<sg_dma_page_count>(piter);
}

// Mapping iterator.

void sg_miter_start(sg_map_walk* miter, scatterlist* sgl, unsigned nents, unsigned flags)
{
    memset(miter, 0, sizeof(*miter));
    __sg_page_iter_start(&miter->piter, sgl, nents, 0);
    WARN_ON(!(flags & (SG_WALK_INTO_LIST | SG_WALK_FROM_LIST)));
    miter->walk_flags = flags;
}

namespace {

bool sg_miter_get_next_page(sg_map_walk* miter)
{
    if (!miter->page_left) {
        if (!__sg_page_iter_next(&miter->piter))
            return false;
        scatterlist* sg = miter->piter.entry;
        // An offset beyond a page moves the start into the following pages.
        miter->next_offset = miter->piter.page_index ? 0 : sg->offset;
        miter->piter.page_index += miter->next_offset >> PAGE_SHIFT;
        miter->next_offset &= unsigned(~PAGE_MASK);
        size_t left = size_t(sg->offset) + sg->length -
                      (size_t(miter->piter.page_index) << PAGE_SHIFT) - miter->next_offset;
        miter->page_left = unsigned(min(left, size_t(PAGE_SIZE - miter->next_offset)));
    }
    return true;
}

}  // namespace

bool sg_miter_skip(sg_map_walk* miter, long offset)
{
    sg_miter_stop(miter);
    while (offset) {
        if (!sg_miter_get_next_page(miter))
            return false;
        unsigned consumed = unsigned(min<unsigned long>(static_cast<unsigned long>(offset), miter->page_left));
        miter->page_left -= consumed;
        miter->next_offset += consumed;
        offset -= long(consumed);
    }
    return true;
}

bool sg_miter_next(sg_map_walk* miter)
{
    sg_miter_stop(miter);
    if (!sg_miter_get_next_page(miter))
        return false;
    miter->page = sg_page_iter_page(&miter->piter);
    miter->length = miter->taken = miter->page_left;
    if (miter->walk_flags & SG_WALK_ATOMIC)
        miter->addr = static_cast<char*>(kmap_atomic(miter->page)) + miter->next_offset;
    else
        miter->addr = static_cast<char*>(kmap(miter->page)) + miter->next_offset;
    return true;
}

void sg_miter_stop(sg_map_walk* miter)
{
    WARN_ON(miter->taken > miter->length);
    if (miter->addr) {
        miter->next_offset += unsigned(miter->taken);
        miter->page_left -= unsigned(miter->taken);
        if (miter->walk_flags & SG_WALK_ATOMIC)
            kunmap_atomic(miter->addr);
        else
            kunmap(miter->page);
        miter->page = nullptr;
        miter->addr = nullptr;
        miter->length = 0;
        miter->taken = 0;
    }
}

size_t sg_copy_buffer(scatterlist* sgl, unsigned nents, void* buf, size_t buflen, long skip,
                      bool to_buffer)
{
    sg_map_walk miter;
    unsigned flags = SG_WALK_ATOMIC | (to_buffer ? SG_WALK_FROM_LIST : SG_WALK_INTO_LIST);
    sg_miter_start(&miter, sgl, nents, flags);
    if (!sg_miter_skip(&miter, skip))
        return 0;

    size_t offset = 0;
    while (offset < buflen && sg_miter_next(&miter)) {
        size_t len = min(miter.length, buflen - offset);
        if (to_buffer)
            memcpy(static_cast<char*>(buf) + offset, miter.addr, len);
        else
            memcpy(miter.addr, static_cast<char*>(buf) + offset, len);
        miter.taken = len;
        offset += len;
    }
    sg_miter_stop(&miter);
    return offset;
}

size_t sg_copy_from_buffer(scatterlist* sgl, unsigned nents, const void* buf, size_t buflen)
{
    return sg_copy_buffer(sgl, nents, const_cast<void*>(buf), buflen, 0, false);
}

size_t sg_copy_to_buffer(scatterlist* sgl, unsigned nents, void* buf, size_t buflen)
{
    return sg_copy_buffer(sgl, nents, buf, buflen, 0, true);
}

size_t sg_pcopy_from_buffer(scatterlist* sgl, unsigned nents, const void* buf, size_t buflen,
                            long skip)
{
    return sg_copy_buffer(sgl, nents, const_cast<void*>(buf), buflen, skip, false);
}

size_t sg_pcopy_to_buffer(scatterlist* sgl, unsigned nents, void* buf, size_t buflen, long skip)
{
    return sg_copy_buffer(sgl, nents, buf, buflen, skip, true);
}

size_t sg_zero_buffer(scatterlist* sgl, unsigned nents, size_t buflen, long skip)
{
    sg_map_walk miter;
    sg_miter_start(&miter, sgl, nents, SG_WALK_ATOMIC | SG_WALK_INTO_LIST);
    if (!sg_miter_skip(&miter, skip))
        return 0;

    size_t offset = 0;
    while (offset < buflen && sg_miter_next(&miter)) {
        size_t len = min(miter.length, buflen - offset);
        memset(miter.addr, 0, len);
        miter.taken = len;
        offset += len;
    }
    sg_miter_stop(&miter);
    return offset;
}

}  // namespace varnu
