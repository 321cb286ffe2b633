// Slab caches of directory-sized page tables: cache n holds zeroed tables of 4 << n bytes
// ("pgtable-2^n"). User page directories come from cache 10 (4 KB objects).
#include <asm/pgalloc.h>
#include <varnu/bug.h>
#include <varnu/panic.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu {

kmem_cache* pgtable_cache[PGTABLE_CACHE_COUNT];

namespace {

template <unsigned Shift>
void pgtable_ctor(void* p)
{
    memset(p, 0, 4u << Shift);
}

void (*const pgtable_ctors[PGTABLE_CACHE_COUNT])(void*) = {
    pgtable_ctor<0>,  pgtable_ctor<1>,  pgtable_ctor<2>,  pgtable_ctor<3>,
    pgtable_ctor<4>,  pgtable_ctor<5>,  pgtable_ctor<6>,  pgtable_ctor<7>,
    pgtable_ctor<8>,  pgtable_ctor<9>,  pgtable_ctor<10>, pgtable_ctor<11>,
    pgtable_ctor<12>, pgtable_ctor<13>, pgtable_ctor<14>, pgtable_ctor<15>,
};

}  // namespace

void pgtable_cache_add(unsigned shift)
{
    BUG_ON(shift >= PGTABLE_CACHE_COUNT);
    if (pgtable_cache[shift])
        return;
    unsigned size = 4u << shift;
    unsigned align = size > 64 ? size : 64;
    char* name = kasprintf(GFP_KERNEL, "pgtable-2^%d", int(shift));
    kmem_cache* c = name ? kmem_cache_create(name, size, align, 0, pgtable_ctors[shift]) : nullptr;
    kfree(name);
    if (!c)
        panic("Could not allocate pgtable cache for order %d", int(shift));
    pgtable_cache[shift] = c;
}

void page_table_caches_init()
{
    pgtable_cache_add(PGD_INDEX_SIZE);
}

}  // namespace varnu
