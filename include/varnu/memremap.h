// Kernel addresses for ranges of physical memory used as ordinary memory (not as device
// registers), with the caching the caller asks for: RAM of the linear map through that map,
// anything else through a new mapping. System RAM never gets a second, differently cached
// mapping.
#pragma once

#include <stddef.h>

#include <varnu/types.h>

namespace varnu {

struct device;

enum : unsigned long {
    REMAP_WRITE_BACK = 1,
    REMAP_WRITE_THROUGH = 2,
    REMAP_WRITE_COMBINE = 4,
};

// The first of the asked modes (in the order write-back, write-through, write-combining)
// that can be had: the kernel address, or null.
void* memremap(phys_addr_t offset, size_t size, unsigned long flags);
// Undoes memremap; addresses of the linear map are left alone.
void memunmap(void* addr);
// memremap undone when the device's driver detaches: the address, or ERR_PTR(-ENOMEM) or
// ERR_PTR(-ENXIO).
void* devm_memremap(device* dev, phys_addr_t offset, size_t size, unsigned long flags);
void devm_memunmap(device* dev, void* addr);

// The two warnings are given once per boot; kept here for the tests to re-arm them.
extern bool memremap_warned_mixed;
extern bool memremap_warned_ram;

}  // namespace varnu
