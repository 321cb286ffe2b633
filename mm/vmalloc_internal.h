// The bookkeeping of mm/vmalloc.cpp that its tests look into: the trees and lists of areas,
// the mapped-RAM blocks and the page-table walkers.
#pragma once

#include <varnu/atomic.h>
#include <varnu/list.h>
#include <varnu/llist.h>
#include <varnu/radix-tree.h>
#include <varnu/rbtree.h>
#include <varnu/rcupdate.h>
#include <varnu/spinlock.h>
#include <varnu/vmalloc.h>

namespace varnu {

// One 4 MiB block that serves small vm_map_ram requests (a kmalloc object).
struct vmap_ram_block {
    spinlock lock;
    vmap_area* va;
    u32 free;       // pages not handed out yet: always the block's last ones
    u32 dirty;      // pages handed out and since unmapped
    u32 dirty_min;  // lowest dirty page index (1024 when none)
    u32 dirty_max;  // one past the highest (0 when none)
    list_head free_list;
    ::varnu::rcu_head rcu_head;
    list_head purge;
};

struct vmap_ram_block_queue_t {
    spinlock lock;
    list_head free;  // blocks with free > 0, in creation order
};

extern rb_root vmap_busy_tree;
extern list_head vmap_busy_list;
extern rb_root vmap_free_tree;
extern list_head vmap_free_list;
extern llist_anchor vmap_purge_list;
extern atomic_t vmap_lazy_pages;
extern bool vmap_ready;
extern atomic_t vmalloc_page_count;
extern vm_range* vm_early_list;
// Where the next area registered before the allocator boots goes, from the window start.
extern unsigned long vm_init_off;
extern vmap_ram_block_queue_t vmap_ram_block_queue;
extern radix_tree_root vmap_block_index;
extern vmap_area* vmap_split_spare;

// The busy area containing addr, or null; caller holds the tree lock (or is alone).
vmap_area* vmap_busy_find(unsigned long addr);
// Maps pages[0..] over [start, end): the number of pages mapped or -ENOMEM.
int vmap_map_range(unsigned long start, unsigned long end, u32 prot, page** pages);
// Clears the entries of [start, end); no TLB flush.
void vmap_unmap_range(unsigned long start, unsigned long end);

}  // namespace varnu
