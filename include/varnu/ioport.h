// Resource trees: who owns which range of physical memory addresses and I/O-port numbers.
//
// Two trees of nodes: every node's children lie inside it, sorted by start, without
// overlapping one another. Containers (bus windows, RAM banks) are plain nodes; what a driver
// claims is a busy leaf. No lock is taken: every operation runs to its end without sleeping
// on this single-processor kernel without preemption.
#pragma once

#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

// Physical addresses and port numbers are 32 bits on this machine.
using resource_size_t = u32;

struct resource {
    resource_size_t start;
    resource_size_t end;  // inclusive: the size is end - start + 1
    const char* name;     // may be null
    unsigned long flags;
    unsigned long desc;
    resource* parent;
    resource* sibling;  // next node of the same parent, in address order
    resource* child;    // first child
};
IMAGE_LAYOUT_ASSERT(sizeof(resource) == 32);

// Type: the first of these that is set.
constexpr unsigned long IORESOURCE_IO = 0x00000100;
constexpr unsigned long IORESOURCE_MEM = 0x00000200;
constexpr unsigned long IORESOURCE_IRQ = 0x00000400;
constexpr unsigned long IORESOURCE_DMA = 0x00000800;
constexpr unsigned long IORESOURCE_BUS = 0x00001000;
// Attributes.
constexpr unsigned long IORESOURCE_PREFETCH = 0x00002000;
constexpr unsigned long IORESOURCE_SIZEALIGN = 0x00040000;   // aligned to its own size
constexpr unsigned long IORESOURCE_STARTALIGN = 0x00080000;  // aligned to its start
constexpr unsigned long IORESOURCE_MEM_64 = 0x00100000;
constexpr unsigned long IORESOURCE_WINDOW = 0x00200000;
constexpr unsigned long IORESOURCE_MUXED = 0x00400000;  // several users take turns
constexpr unsigned long IORESOURCE_SYSRAM = 0x01000000;
constexpr unsigned long IORESOURCE_SYSTEM_RAM = IORESOURCE_MEM | IORESOURCE_SYSRAM;
constexpr unsigned long IORESOURCE_EXCLUSIVE = 0x08000000;  // not to be mapped through /dev/mem
constexpr unsigned long IORESOURCE_DISABLED = 0x10000000;
constexpr unsigned long IORESOURCE_UNSET = 0x20000000;  // no address assigned yet

constexpr unsigned long IORESOURCE_TYPE_BITS = 0x00001f00;
constexpr unsigned long IORESOURCE_BITS = 0x000000ff;  // bus-specific bits (interrupt triggers)
constexpr unsigned long IORESOURCE_BUSY = 0x80000000;

inline resource_size_t resource_size(const resource* res) { return res->end - res->start + 1; }
inline unsigned long resource_type(const resource* res) { return res->flags & IORESOURCE_TYPE_BITS; }

// Descriptors.
constexpr unsigned long IORES_DESC_NONE = 0;
constexpr unsigned long IORES_DESC_DEVICE_PRIVATE_MEMORY = 6;

// Results of region_intersects.
enum {
    REGION_INTERSECTS = 0,
    REGION_DISJOINT = 1,
    REGION_MIXED = 2,
};

struct device;
struct seq_file;

// The roots: all of the 32-bit address space ("PCI mem") and of the port numbers ("PCI IO").
extern resource ioport_resource;
extern resource iomem_resource;

// Links `res` under `root` when it lies inside it and overlaps none of its children; null, or
// the node in the way (the root itself when `res` is empty or sticks out). Never adopts.
resource* resource_request_get_conflict(resource* root, resource* res);
// 0, or -EBUSY on a conflict.
int request_resource(resource* root, resource* res);
// Unlinks `res`, its children staying attached to it: 0, or -EINVAL when it is not in a tree.
int release_resource(resource* res);
// Unlinks `res` and moves its children up into its place: 0, or -EINVAL.
int remove_resource(resource* res);
// Inserts `res` as deep as it fits, adopting the nodes it covers whole: 0, or -EBUSY when
// it crosses a node's edge, leaves the parent or is already in the tree.
[[nodiscard]] int insert_resource(resource* parent, resource* res);
// Moves `res` to [start, start + size) if that stays inside its parent, clear of its
// siblings and around all its children: 0, or -EBUSY with nothing changed.
int adjust_resource(resource* res, resource_size_t start, resource_size_t size);
// Detaches every descendant of `res`; each is left as [0, size - 1].
void resource_release_children(resource* res);

// Proposes a start for a range of `size` inside the free range `res` (already aligned).
using resource_alignf = resource_size_t (*)(void* data, const resource* res, resource_size_t size,
                                            resource_size_t align);
// Finds the first gap under `root` that holds `size` bytes within [min, max] at `align`
// (0 or 1: none), as moved by `alignf`, and places `res` there (moving it if it is already
// in the tree): 0, or -EBUSY.
int allocate_resource(resource* root, resource* res, resource_size_t size, resource_size_t min,
                      resource_size_t max, resource_size_t align, resource_alignf alignf, void* alignf_data);
// The size for size-aligned nodes, the start for start-aligned ones, else 0.
resource_size_t resource_alignment_of(const resource* res);

// Claims [start, start + n) for a driver: a new busy leaf in the deepest non-busy node that
// holds it whole, or null when it is taken (it touches a busy range or crosses a node's
// edge), empty, or cannot be allocated.
resource* __request_region(resource* parent, resource_size_t start, resource_size_t n, const char* name,
                           int flags);
// Releases what __request_region claimed at exactly that start and size; warns otherwise.
void __release_region(resource* parent, resource_size_t start, resource_size_t n);
inline resource* request_mem_region(resource_size_t start, resource_size_t n, const char* name)
{
    return __request_region(&iomem_resource, start, n, name, 0);
}
inline resource* request_region(resource_size_t start, resource_size_t n, const char* name)
{
    return __request_region(&ioport_resource, start, n, name, 0);
}
inline resource* request_muxed_region(resource_size_t start, resource_size_t n, const char* name)
{
    return __request_region(&ioport_resource, start, n, name, int(IORESOURCE_MUXED));
}
inline void release_mem_region(resource_size_t start, resource_size_t n)
{
    __release_region(&iomem_resource, start, n);
}
inline void release_region(resource_size_t start, resource_size_t n)
{
    __release_region(&ioport_resource, start, n);
}

// Device-managed forms, undone when the device is unbound.
int devm_request_resource(device* dev, resource* root, resource* res);
void devm_release_resource(device* dev, resource* res);
resource* __devm_request_region(device* dev, resource* parent, resource_size_t start, resource_size_t n,
                                const char* name);
void __devm_release_region(device* dev, resource* parent, resource_size_t start, resource_size_t n);

// Among the top-level memory nodes: REGION_DISJOINT when none with all of `flags` (and
// `desc`, unless it is IORES_DESC_NONE) overlaps the range, REGION_INTERSECTS when only such
// nodes do, REGION_MIXED when others do too.
int region_intersects(resource_size_t start, size_t size, unsigned long flags, unsigned long desc);
// Calls `func` on the part inside [start, end] of each outermost matching memory node, in
// address order, until it returns non-zero; that result, or -EINVAL when it was never called.
int walk_iomem_res_desc(unsigned long desc, unsigned long flags, resource_size_t start, resource_size_t end,
                        void* arg, int (*func)(resource* res, void* arg));
// The same over busy System RAM, in whole pages: func(first page, page count, arg).
int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void* arg,
                          int (*func)(unsigned long start_pfn, unsigned long nr_pages, void* arg));
// 1 when the page lies in busy System RAM, else 0.
int page_is_ram(unsigned long pfn);
// With "iomem=strict": whether a busy exclusive node overlaps the page holding `addr`.
bool iomem_page_is_exclusive(resource_size_t addr);
// Start-up only: reserves [start, end] under `root` as busy nodes named `name`, split around
// the nodes already there.
void resource_reserve_split(resource* root, resource_size_t start, resource_size_t end, const char* name);

// A resource on a list: `res` designates the embedded record unless the creator gave one.
struct resource_list_entry {
    list_head node;
    resource* res;
    resource_size_t offset;
    resource __res;
};
// A zeroed entry with `extra_size` bytes after it, or null.
resource_list_entry* resource_list_create_entry(resource* res, size_t extra_size);
// Frees every entry of the list.
void resource_list_free(list_head* head);

// The text of /proc/iomem or /proc/ioports: one line per node of `root`, depth first.
int resource_show(seq_file* m, resource* root);

// Boot options "reserve=" and "iomem=".
int reserve_option(char* text);
int iomem_option(char* text);

}  // namespace varnu
