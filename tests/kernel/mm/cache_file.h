// A file of an in-image case's own whose pages only the page cache holds: clean, up-to-date
// pages that reclaim may drop without writing anything, for the reclaim cases and the reclaim
// benchmark.
#pragma once

// The suite header first: its `current` is the case record, before the task macro.
#include "../ktest.h"

#include <uapi/varnu/stat.h>
#include <varnu/gfp.h>
#include <varnu/inode.h>
#include <varnu/ktl/new.h>
#include <varnu/mm_types.h>
#include <varnu/pagemap.h>
#include <varnu/slab.h>
#include <varnu/vmstat.h>

namespace varnu::ktest {

// Clean cached pages need nothing of their file to be dropped.
inline const address_space_operations clean_aops = {};

// A file of the case's own whose pages only the page cache holds.
struct cache_file {
    inode ino;
    address_space* mapping = &ino.i_data;
    u32 next = 0;

    cache_file()
    {
        inode_init_once(&ino);
        ino.i_mode = S_IFREG | 0644;
        ino.i_mapping = mapping;
        mapping->host = &ino;
        mapping->a_ops = &clean_aops;
        mapping->gfp_mask = GFP_HIGHUSER_MOVABLE;
    }
    ~cache_file() { truncate_inode_pages_final(mapping); }

    // One clean, up-to-date page more, allocated without reclaiming; false when none came.
    bool add()
    {
        constexpr gfp_t gfp = (GFP_HIGHUSER_MOVABLE & ~__GFP_DIRECT_RECLAIM) | __GFP_NOWARN;
        page* p = alloc_page(gfp);
        if (!p)
            return false;
        if (add_to_page_cache_lru(p, mapping, next, gfp & GFP_KERNEL) != 0) {
            put_page(p);
            return false;
        }
        next++;
        SetPageUptodate(p);
        unlock_page(p);
        put_page(p);
        return true;
    }
};

// The file record is too large for the stack: it lives in a kmalloc'd buffer.
inline cache_file* new_cache_file()
{
    void* buf = kzalloc(sizeof(cache_file), GFP_KERNEL);
    return buf ? new (buf) cache_file : nullptr;
}
inline void delete_cache_file(cache_file* f)
{
    f->~cache_file();
    kfree(f);
}

inline unsigned long vm_event_now(vm_event_item item)
{
    unsigned long now[NR_VM_EVENT_ITEMS];
    all_vm_events(now);
    return now[item];
}

}  // namespace varnu::ktest
