// Host stand-in for the memory map and the page allocator: a page-aligned arena of host
// memory, one descriptor per arena page, and a first-fit allocator of naturally aligned
// blocks. Frame numbers are arena page indexes. Allocation honours the allocator knob of
// host_alloc.h, so tests reach the page-allocation failure paths too.
#include <stdlib.h>
#include <string.h>

#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/mm.h>
#include <varnu/mm_types.h>

#include <host_alloc.h>
#include <host_pages.h>

namespace varnu {

page* mem_map;

namespace {

char* arena;
bool used[host::ARENA_PAGES];
long live;

void arena_setup()
{
    if (arena)
        return;
    arena = static_cast<char*>(::aligned_alloc(PAGE_SIZE, host::ARENA_PAGES * PAGE_SIZE));
    mem_map = static_cast<page*>(::calloc(host::ARENA_PAGES, sizeof(page)));
}

}  // namespace

namespace host {
char* page_arena()
{
    arena_setup();
    return arena;
}
long pages_live() { return live; }
}  // namespace host

void* page_address(const page* p)
{
    arena_setup();
    size_t pfn = size_t(p - mem_map);
    BUG_ON(pfn >= host::ARENA_PAGES);
    return arena + pfn * PAGE_SIZE;
}

page* virt_to_page(const void* addr)
{
    arena_setup();
    size_t off = size_t(static_cast<const char*>(addr) - arena);
    BUG_ON(static_cast<const char*>(addr) < arena || off >= host::ARENA_PAGES * PAGE_SIZE);
    return mem_map + off / PAGE_SIZE;
}

page* alloc_pages(gfp_t flags, unsigned order)
{
    arena_setup();
    if (host::take_alloc_failure())
        return nullptr;
    size_t n = size_t(1) << order;
    for (size_t pfn = 0; pfn + n <= host::ARENA_PAGES; pfn += n) {
        bool free = true;
        for (size_t k = 0; k < n && free; k++)
            free = !used[pfn + k];
        if (!free)
            continue;
        for (size_t k = 0; k < n; k++) {
            used[pfn + k] = true;
            memset(&mem_map[pfn + k], 0, sizeof(page));
        }
        page* p = &mem_map[pfn];
        atomic_set(&p->_refcount, 1);
        if ((flags & __GFP_COMP) && order) {
            p->flags |= PG_head;
            p[1].compound_order = u8(order);
            for (size_t k = 1; k < n; k++)
                p[k].compound_head = reinterpret_cast<unsigned long>(p) + 1;
        }
        if (flags & __GFP_ZERO)
            memset(page_address(p), 0, n * PAGE_SIZE);
        else
            memset(page_address(p), 0xa5, n * PAGE_SIZE);  // stale contents, as real pages have
        live++;
        return p;
    }
    return nullptr;
}

void __free_pages(page* p, unsigned order)
{
    if (!atomic_dec_and_test(&p->_refcount))
        return;
    size_t pfn = page_to_pfn(p);
    for (size_t k = 0; k < (size_t(1) << order); k++) {
        BUG_ON(!used[pfn + k]);
        used[pfn + k] = false;
    }
    live--;
}

void put_page(page* p)
{
    page* head = compound_head(p);
    __free_pages(head, compound_order(head));
}

// As in the image, nothing can pin user pages until the virtual memory manager exists: every
// range is one of which no page could be pinned.
int get_user_pages_fast(unsigned long start, int nr_pages, unsigned pin_flags, page** pages)
{
    return -EFAULT;
}

}  // namespace varnu
