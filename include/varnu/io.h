// Device memory mappings and the helpers drivers reach their registers with. The mappings
// themselves are the architecture's (arch/powerpc/mm); in the host build the test platform
// stands in with ordinary memory. The rest is the library's (lib/ioremap.cpp,
// lib/iomap_copy.cpp, lib/devres.cpp).
#pragma once

#include <varnu/ioport.h>
#include <varnu/types.h>

#ifndef __iomem
#define __iomem
#endif

namespace varnu {

struct device;
struct of_node;

// An uncached, guarded kernel mapping of `size` bytes at physical `phys`, or null.
void* ioremap(unsigned long phys, size_t size);
// The same, write-combining: uncached but not guarded.
void* ioremap_wc(unsigned long phys, size_t size);
void iounmap(volatile void* addr);

// Fills the kernel page-table entries of [start, end) with consecutive frames from `phys`
// and the protection, allocating the tables that are missing: 0, or -ENOMEM when a table
// cannot be had. A range that is empty or already mapped is a bug. Flushes nothing.
[[nodiscard]] int ioremap_map_range(unsigned long start, unsigned long end, phys_addr_t phys, u32 prot);

// Word-wise copies between memory and device memory, in ascending order, one access of the
// width named per word and no barriers between them. The 64-bit form moves 2 x count
// 32-bit words: the bus takes no 64-bit accesses.
void __iowrite32_copy(void __iomem* to, const void* from, size_t count);
void __ioread32_copy(void* to, const void __iomem* from, size_t count);
void __iowrite64_copy(void __iomem* to, const void* from, size_t count);

// ---- device-managed mappings: undone when the driver unbinds ----

// The kinds of managed ioremap. Plain, no-cache and uncached are one mapping on this
// architecture (uncached and guarded); write-combining drops the guard.
enum class devm_ioremap_type { plain = 0, nocache = 1, uncached = 2, write_combining = 3 };

void __iomem* devm_ioremap_kind(device* dev, resource_size_t offset, resource_size_t size,
                                devm_ioremap_type type);
void __iomem* devm_ioremap(device* dev, resource_size_t offset, resource_size_t size);
void __iomem* devm_ioremap_nocache(device* dev, resource_size_t offset, resource_size_t size);
void __iomem* devm_ioremap_uc(device* dev, resource_size_t offset, resource_size_t size);
void __iomem* devm_ioremap_wc(device* dev, resource_size_t offset, resource_size_t size);
// Unmaps at once and forgets the record (a warning when the device has none for it).
void devm_iounmap(device* dev, void __iomem* addr);
// Claims the memory resource for the device (under "DEVICE NAME", or the device's name for an
// unnamed resource) and maps it: the mapping, or ERR_PTR(-EINVAL) for a missing resource or
// one that is not memory, -EBUSY when the range is taken, -ENOMEM when nothing can be mapped
// or allocated. Each failure is reported in the device's log.
void __iomem* devm_ioremap_resource(device* dev, const resource* res);
// devm_ioremap_resource of the node's index-th "reg" range; its size in *size when asked.
// ERR_PTR(-EINVAL) when the range cannot be translated.
void __iomem* devm_of_iomap(device* dev, of_node* node, int index, resource_size_t* size);
// Managed I/O-port mappings.
void __iomem* devm_ioport_map(device* dev, unsigned long port, unsigned int nr);
void devm_ioport_unmap(device* dev, void __iomem* addr);

}  // namespace varnu
