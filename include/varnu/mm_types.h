// The page descriptor and the page <-> address helpers.
//
// One descriptor of nine words per page frame, in `mem_map` indexed by frame number. The
// zone set-up (mm/mm_init.cpp) allocates and fills the map; the page allocator
// (mm/page_alloc.cpp) owns the words of free pages. In the host test build
// tests/host/platform/pages.cpp sets the same allocator up over an arena of host memory
// posing as physical memory, so page addresses there are arena addresses.
#pragma once

#include <stddef.h>

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/gfp.h>
#include <varnu/list.h>
#include <varnu/page-flags.h>
#include <varnu/preempt.h>
#include <varnu/types.h>

namespace varnu {

struct page {
    unsigned long flags;  // page-flag bits 0-21; bit 31: the zone index
    union {
        list_head lru;  // on an LRU, a free list or a per-CPU list
        list_head slab_link;  // a slab: on its node's partial list, or a local list of slabs
        struct {
            unsigned long compound_head;  // in a tail page: the head's address plus 1
            unsigned char compound_dtor;  // in the first tail page
            unsigned char compound_order;
        };
    };
    union {
        void* mapping;  // low bits: anonymous (1), movable (2); TAIL_MAPPING in tail pages
        atomic_t compound_mapcount;  // in the first tail page: map count of the whole page - 1
    };
    unsigned long index;         // file offset; cached migrate type on a per-CPU list
    unsigned long private_data;  // the descriptor's "private" word: a free block's order
    union {
        atomic_t _mapcount;  // page-table mappings minus one (-1: none)
        unsigned page_kind_word;  // PAGE_TYPE_BASE with one cleared kind bit
    };
    atomic_t _refcount;
    void* mem_cgroup;
};
IMAGE_LAYOUT_ASSERT(sizeof(page) == 36);
IMAGE_LAYOUT_ASSERT(offsetof(page, mapping) == 12);
IMAGE_LAYOUT_ASSERT(offsetof(page, _refcount) == 28);
// What the memory map costs per frame, as the zone sizing counts it.
constexpr unsigned long PAGE_DESC_BYTES = 36;

// The descriptor array, indexed by frame number, and the frames it covers: from
// mem_map_first_pfn (the first pageblock of RAM, 0 unless RAM starts higher) to max_mapnr.
extern page* mem_map;
extern unsigned long mem_map_first_pfn;
extern unsigned long max_mapnr;
// The frame limits the architecture sets at boot: the highest frame, the highest frame of low
// memory (the same here: there is no high memory) and the lowest frame the kernel may use.
extern unsigned long max_page_frame;
extern unsigned long max_low_page_frame;
extern unsigned long min_low_page_frame;

inline page* compound_head(const page* p)
{
    unsigned long head = READ_ONCE(p->compound_head);
    if (head & 1)
        return reinterpret_cast<page*>(head - 1);
    return const_cast<page*>(p);
}
inline bool PageTail(const page* p) { return READ_ONCE(p->compound_head) & 1; }
inline bool PageHead(const page* p) { return p->flags & PG_head; }
inline bool PageCompound(const page* p) { return PageHead(p) || PageTail(p); }
// Order of a compound page's head (0 for an ordinary page): kept in the first tail page.
inline unsigned compound_order(const page* p) { return PageHead(p) ? p[1].compound_order : 0; }

inline bool PageReserved(const page* p) { return p->flags & PG_reserved; }
inline void SetPageReserved(page* p) { p->flags |= PG_reserved; }
inline void ClearPageReserved(page* p) { p->flags &= ~PG_reserved; }
inline bool PageSlab(const page* p) { return p->flags & PG_slab; }
inline bool PageLRU(const page* p) { return p->flags & PG_lru; }

inline unsigned page_zonenum(const page* p) { return (p->flags >> ZONES_PGSHIFT) & ZONES_MASK; }

// Page kinds in the map-count word.
inline bool page_has_type(const page* p) { return (p->page_kind_word & 0xf0000000u) == PAGE_TYPE_BASE; }
inline bool PageBuddy(const page* p)
{
    return (p->page_kind_word & (PAGE_TYPE_BASE | PG_buddy)) == PAGE_TYPE_BASE;
}
inline void __SetPageBuddy(page* p) { p->page_kind_word &= ~PG_buddy; }
inline void __ClearPageBuddy(page* p) { p->page_kind_word |= PG_buddy; }
inline bool PageKmemcg(const page* p)
{
    return (p->page_kind_word & (PAGE_TYPE_BASE | PG_kmemcg)) == PAGE_TYPE_BASE;
}
inline void __SetPageKmemcg(page* p) { p->page_kind_word &= ~PG_kmemcg; }
inline void __ClearPageKmemcg(page* p) { p->page_kind_word |= PG_kmemcg; }

inline bool PageAnon(const page* p)
{
    return reinterpret_cast<unsigned long>(compound_head(p)->mapping) & PAGE_MAPPING_ANON;
}
inline bool __PageMovable(const page* p)
{
    return (reinterpret_cast<unsigned long>(p->mapping) & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_MOVABLE;
}

inline unsigned long page_to_pfn(const page* p) { return static_cast<unsigned long>(p - mem_map); }
inline page* pfn_to_page(unsigned long pfn) { return mem_map + pfn; }
inline bool pfn_valid(unsigned long pfn) { return pfn >= mem_map_first_pfn && pfn < max_mapnr; }

inline int page_count(const page* p) { return atomic_read(&compound_head(p)->_refcount); }
inline int page_ref_count(const page* p) { return atomic_read(&p->_refcount); }
inline void set_page_count(page* p, int v) { atomic_set(&p->_refcount, v); }
inline void init_page_count(page* p) { set_page_count(p, 1); }
inline void page_ref_add(page* p, int n) { atomic_add(n, &p->_refcount); }
inline bool page_ref_sub_and_test(page* p, int n) { return atomic_sub_return(n, &p->_refcount) == 0; }
inline bool put_page_testzero(page* p) { return atomic_dec_and_test(&p->_refcount); }
inline void get_page(page* p) { atomic_inc(&compound_head(p)->_refcount); }
// Drops a reference; the last one takes the page off its LRU list and gives it back to the
// page allocator (mm/swap.cpp).
void put_page(page* p);
inline int page_mapcount(const page* p) { return atomic_read(&p->_mapcount) + 1; }

}  // namespace varnu

// page_address and virt_to_page: the frames' kernel addresses.
#include <asm/page_address.h>

namespace varnu {

inline unsigned long page_to_virt_addr(const page* p) { return reinterpret_cast<unsigned long>(page_address(p)); }

// Pages are always mapped, so a mapping for a copy only has to keep the copy on this
// processor (the atomic form disables preemption).
inline void* kmap(page* p) { return page_address(p); }
inline void kunmap(page* p) {}
inline void* kmap_atomic(page* p)
{
    preempt_disable();
    return page_address(p);
}
inline void kunmap_atomic(void* addr) { preempt_enable(); }

struct nodemask_t;
page* __alloc_pages_nodemask(gfp_t gfp, unsigned order, int preferred_nid, nodemask_t* nodemask);

// Blocks of 2^order pages by descriptor (null on failure), from node 0's zones: inline, so
// that every page allocation is one call.
[[nodiscard]] inline page* alloc_pages(gfp_t flags, unsigned order)
{
    return __alloc_pages_nodemask(flags, order, 0, nullptr);
}
inline page* alloc_page(gfp_t flags) { return alloc_pages(flags, 0); }
void __free_pages(page* p, unsigned order);
inline void __free_page(page* p) { __free_pages(p, 0); }

}  // namespace varnu
