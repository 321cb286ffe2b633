// PLACEHOLDER definitions of the shared memory-manager services (see service_placeholders.h).
#include <varnu/mm_inline.h>
#include <varnu/pagemap.h>

#include "service_placeholders.h"

namespace varnu {

// No mapping has dirty accounting yet: dirtying only sets the flag.
int set_page_dirty(page* p)
{
    return !page_flag_test_set(compound_head(p), PG_dirty);
}

int set_page_dirty_lock(page* p)
{
    lock_page(p);
    int ret = set_page_dirty(p);
    unlock_page(p);
    return ret;
}

// No unevictable list handling yet: only the flag, which tells reclaim and munlock.
void mlock_vma_page(page* p)
{
    TestSetPageMlocked(compound_head(p));
}

// Nothing migrates pages yet, so no migration entry ever waits to be replaced.
void migration_entry_wait(mm_struct* mm, pmd_t* pmd, unsigned long address) {}


}  // namespace varnu
