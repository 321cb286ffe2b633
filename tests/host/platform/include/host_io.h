// Host stand-in for device mappings: a test that needs registers with contents of its own
// (a UART whose status says "ready") hands out its memory here; while the hook is set,
// iounmap leaves the memory to the test.
#pragma once

#include <stddef.h>

namespace varnu::host {

extern void* (*ioremap_hook)(unsigned long phys, size_t size);
// Told of every iounmap first, whatever the address.
extern void (*iounmap_hook)(volatile void* addr);

}  // namespace varnu::host
