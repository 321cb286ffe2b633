// Resource trees: who owns which range of physical memory addresses and I/O-port numbers.
//
// PLACEHOLDER until the resource trees are built: the record and the type and attribute
// flags that code printing or describing a resource reads. The trees and their operations
// extend this header.
#pragma once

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
#ifndef VARNU_HOST
static_assert(sizeof(resource) == 32);
#endif

// Type: the first of these that is set.
constexpr unsigned long IORESOURCE_IO = 0x00000100;
constexpr unsigned long IORESOURCE_MEM = 0x00000200;
constexpr unsigned long IORESOURCE_IRQ = 0x00000400;
constexpr unsigned long IORESOURCE_DMA = 0x00000800;
constexpr unsigned long IORESOURCE_BUS = 0x00001000;
// Attributes.
constexpr unsigned long IORESOURCE_PREFETCH = 0x00002000;
constexpr unsigned long IORESOURCE_MEM_64 = 0x00100000;
constexpr unsigned long IORESOURCE_WINDOW = 0x00200000;
constexpr unsigned long IORESOURCE_DISABLED = 0x10000000;
constexpr unsigned long IORESOURCE_UNSET = 0x20000000;  // no address assigned yet

constexpr unsigned long IORESOURCE_TYPE_BITS = 0x00001f00;
constexpr unsigned long IORESOURCE_BITS = 0x000000ff;  // bus-specific bits (interrupt triggers)
constexpr unsigned long IORESOURCE_BUSY = 0x80000000;

inline resource_size_t resource_size(const resource* res) { return res->end - res->start + 1; }
inline unsigned long resource_type(const resource* res) { return res->flags & IORESOURCE_TYPE_BITS; }

// The roots of the two trees. PLACEHOLDER operations (kernel/resource_placeholder.cpp) until
// the resource trees are built: insertion with adoption of contained ranges, and release.
extern resource ioport_resource;
extern resource iomem_resource;
// 0, or -EBUSY when the range crosses an existing one or leaves its parent.
[[nodiscard]] int insert_resource(resource* parent, resource* res);
// 0, or -EINVAL when the node is not in a tree.
int release_resource(resource* res);
// Claims [start, start + n) for a driver: a new busy leaf in the deepest range that holds it
// whole, or null when it is taken (it touches a busy range or crosses a range's edge) or
// cannot be allocated.
resource* __request_region(resource* parent, resource_size_t start, resource_size_t n, const char* name,
                           int flags);
// Releases what __request_region claimed at exactly that start and size.
void __release_region(resource* parent, resource_size_t start, resource_size_t n);
inline resource* request_mem_region(resource_size_t start, resource_size_t n, const char* name)
{
    return __request_region(&iomem_resource, start, n, name, 0);
}
inline void release_mem_region(resource_size_t start, resource_size_t n)
{
    __release_region(&iomem_resource, start, n);
}

}  // namespace varnu
