// Swap areas: the records, the extents that place their slots on the device, slot
// allocation and the use counts of slots.
//
// Lock order: swap_lock -> an area's lock -> swap_avail_lock; an area's cont_lock nests
// inside its lock. One processor: the spinlocks only keep preemption off, and the per-CPU
// cursors and lists exist once.
#include <varnu/swap.h>

#include <varnu/address_space.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/slab.h>

#include "swap_internal.h"

namespace varnu {

swap_info_struct* swap_info[MAX_SWAPFILES];
unsigned nr_swapfiles;

// ---- extents ----

int add_swap_extent(swap_info_struct* sis, unsigned long start_page, unsigned long nr_pages, u64 start_block)
{
    rb_node** link = &sis->extent_tree.node;
    rb_node* parent = nullptr;
    // Runs come in ascending slot order: the new one goes after the last.
    while (*link) {
        parent = *link;
        link = &parent->rb_right;
    }
    if (parent) {
        swap_extent* last = rb_entry(parent, &swap_extent::rb_node);
        BUG_ON(last->start_page + last->nr_pages != start_page);
        if (last->start_block + last->nr_pages == start_block) {
            last->nr_pages += u32(nr_pages);
            return 0;
        }
    }
    auto* se = static_cast<swap_extent*>(kmalloc(sizeof(swap_extent), GFP_KERNEL));
    if (!se)
        return -ENOMEM;
    se->start_page = u32(start_page);
    se->nr_pages = u32(nr_pages);
    se->start_block = start_block;
    rb_link_node(&se->rb_node, parent, link);
    rb_insert_color(&se->rb_node, &sis->extent_tree);
    return 1;
}

swap_extent* offset_to_swap_extent(swap_info_struct* sis, unsigned long offset)
{
    rb_node* n = sis->extent_tree.node;
    while (n) {
        swap_extent* se = rb_entry(n, &swap_extent::rb_node);
        if (offset < se->start_page)
            n = n->rb_left;
        else if (offset >= se->start_page + se->nr_pages)
            n = n->rb_right;
        else
            return se;
    }
    // Every slot below max lies in an extent.
    BUG();
    return nullptr;
}

u64 map_swap_page(page* p, block_device** bdev)
{
    swap_entry entry = p->private_data;
    swap_info_struct* sis = swp_swap_info(entry);
    *bdev = sis->bdev;
    unsigned long offset = swp_offset(entry);
    swap_extent* se = offset_to_swap_extent(sis, offset);
    return se->start_block + (offset - se->start_page);
}

u64 swap_page_sector(page* p)
{
    block_device* bdev;
    return map_swap_page(p, &bdev) << (PAGE_SHIFT - 9);
}

void destroy_swap_extents(swap_info_struct* sis)
{
    while (rb_node* n = sis->extent_tree.node) {
        rb_erase(n, &sis->extent_tree);
        kfree(rb_entry(n, &swap_extent::rb_node));
    }
    if (sis->flags & SWP_ACTIVATED) {
        sis->flags &= ~SWP_ACTIVATED;
        address_space* mapping = sis->swap_file->f_mapping;
        if (mapping->a_ops->swap_deactivate)
            mapping->a_ops->swap_deactivate(sis->swap_file);
    }
}

// ---- lookups ----

swap_info_struct* swp_swap_info(swap_entry entry)
{
    unsigned type = swp_type(entry);
    if (type >= READ_ONCE(nr_swapfiles))
        return nullptr;
    smp_rmb();  // the record was published before the count
    return READ_ONCE(swap_info[type]);
}

swap_info_struct* page_swap_info(page* p)
{
    return swp_swap_info(p->private_data);
}

}  // namespace varnu
