// The page descriptor and the page <-> address helpers.
//
// PLACEHOLDER for the memory map's owner: the descriptor has its nine words in their order,
// but only the fields the kernel library touches are used so far (the compound-head link,
// the compound order and the reference count). `mem_map` is defined by the zone set-up; in
// the host test build tests/host/platform/pages.cpp maps an arena of host memory posing as
// physical memory onto its own descriptors.
#pragma once

#include <stddef.h>

#include <varnu/atomic.h>
#include <varnu/gfp.h>
#include <varnu/list.h>
#include <varnu/preempt.h>
#include <varnu/types.h>

namespace varnu {

struct page {
    unsigned long flags;
    union {
        list_head lru;
        struct {
            unsigned long compound_head;  // in a tail page: the head's address plus 1
            unsigned char compound_dtor;  // in the first tail page
            unsigned char compound_order;
        };
    };
    void* mapping;
    unsigned long index;
    unsigned long private_data;  // the descriptor's "private" word
    atomic_t _mapcount;
    atomic_t _refcount;
    void* mem_cgroup;
};
#ifndef VARNU_HOST
static_assert(sizeof(page) == 36);
static_assert(offsetof(page, _refcount) == 28);
#endif

// The descriptor array, indexed by frame number.
extern page* mem_map;

inline page* compound_head(const page* p)
{
    unsigned long head = READ_ONCE(p->compound_head);
    if (head & 1)
        return reinterpret_cast<page*>(head - 1);
    return const_cast<page*>(p);
}
inline bool PageTail(const page* p) { return READ_ONCE(p->compound_head) & 1; }
// The page flag of the first page of a compound page.
constexpr unsigned long PG_head = 0x10000;
inline bool PageHead(const page* p) { return p->flags & PG_head; }
// Order of a compound page's head (0 for an ordinary page): kept in the first tail page.
inline unsigned compound_order(const page* p) { return PageHead(p) ? p[1].compound_order : 0; }

inline unsigned long page_to_pfn(const page* p) { return static_cast<unsigned long>(p - mem_map); }
inline page* pfn_to_page(unsigned long pfn) { return mem_map + pfn; }

inline int page_count(const page* p) { return atomic_read(&compound_head(p)->_refcount); }
inline void get_page(page* p) { atomic_inc(&compound_head(p)->_refcount); }
// Drops a reference; the last one gives the page back to the page allocator.
void put_page(page* p);

#ifdef VARNU_HOST
// The host arena stands for physical memory: its addresses are the pages' kernel addresses.
void* page_address(const page* p);
page* virt_to_page(const void* addr);
#else
// There is no high memory: every page is mapped at 0xC0000000 plus its physical address.
constexpr unsigned long PAGE_OFFSET = 0xC0000000ul;
inline void* page_address(const page* p)
{
    return reinterpret_cast<void*>(PAGE_OFFSET + (page_to_pfn(p) << PAGE_SHIFT));
}
inline page* virt_to_page(const void* addr)
{
    return pfn_to_page((reinterpret_cast<unsigned long>(addr) - PAGE_OFFSET) >> PAGE_SHIFT);
}
#endif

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

// Blocks of 2^order pages by descriptor (null on failure).
[[nodiscard]] page* alloc_pages(gfp_t flags, unsigned order);
void __free_pages(page* p, unsigned order);

}  // namespace varnu
