// Reserved memory: physical ranges that firmware or devices own, named under the tree's
// top-level "reserved-memory" node and kept from the allocators before they start. Drivers
// attach to their regions later through "memory-region" phandles.
#pragma once

#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

struct device;
struct of_node;
struct reserved_mem_ops;

// One region, recorded during the early scan.
struct reserved_mem {
    const char* name;  // the node's name, inside the boot blob
    int fdt_node;      // the node's offset in the boot blob
    u32 phandle;       // 0 when the node has none
    const reserved_mem_ops* ops;  // set by the region's kind
    phys_addr_t base;
    phys_addr_t size;
    void* priv;
};

struct reserved_mem_ops {
    int (*device_init)(reserved_mem* rmem, device* dev);  // 0 on success
    void (*device_release)(reserved_mem* rmem, device* dev);
};

// A kind of region: its compatible string and its set-up (0, or an error; -ENOENT is
// taken as "not this kind").
using reservedmem_of_init_fn = int (*)(reserved_mem* rmem);
struct reservedmem_of_entry {
    const char* compatible;
    reservedmem_of_init_fn init;
};

// A device attached to a region.
struct rmem_assigned_device {
    device* dev;
    reserved_mem* rmem;
    list_head list;
};

constexpr int MAX_RESERVED_REGIONS = 32;

// The regions, filled by flat_dt_reserve_memory_regions (which starts the table afresh: it
// runs once at start-up, and again only in the test suites).
extern reserved_mem reserved_mem_table[MAX_RESERVED_REGIONS];
extern int reserved_mem_count;
extern const reservedmem_of_entry reservedmem_of_table[];
extern const int reservedmem_of_table_size;

// The coherent DMA pool's set-up of a "shared-dma-pool" region (kernel/dma/coherent.cpp).
int dma_rmem_setup(reserved_mem* rmem);

// Removes the range from the memory map ("no-map") or reserves it; 0 or the error.
int flat_dt_reserve_range(phys_addr_t base, phys_addr_t size, bool nomap);
// The scan callback over the boot blob's nodes (data unused).
int flat_dt_scan_reserved_mem(int node, const char* uname, int depth, void* data);
void flat_dt_save_reserved_node(int node, const char* uname, phys_addr_t base, phys_addr_t size);
// Sorts and checks the recorded regions, allocates the size-only ones and sets up each kind.
void flat_dt_init_reserved_mem();
int flat_dt_rmem_compare(const void* a, const void* b);
// Finds size bytes at align inside [start, end) (anywhere when end is 0) and takes them
// from boot memory; 0 with *res_base set, or -ENOMEM.
int flat_dt_alloc_reserved_range(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
                                 bool nomap, phys_addr_t* res_base);

// Attaches dev to the region of the index-th "memory-region" phandle of np: 0 (also when that
// region's node is disabled), -EINVAL, -ENODEV, -ENOMEM or the region's device_init error.
int of_reserved_mem_device_init_by_idx(device* dev, of_node* np, int idx);
// Detaches dev from the first region it was attached to.
void of_reserved_mem_device_release(device* dev);
// The region named as np's own name, or null.
reserved_mem* of_reserved_mem_lookup(of_node* np);

}  // namespace varnu
