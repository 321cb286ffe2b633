// Per-CPU memory. With one processor a chunk has one unit and a per-CPU pointer is simply
// the address of the object in that unit: per_cpu_ptr and this_cpu_ptr give it back as it is.
#pragma once

#include <varnu/gfp.h>
#include <varnu/types.h>

namespace varnu {

// The kernel address of the first chunk's unit 0.
extern void* pcpu_base_addr;

// Zeroed per-CPU memory of `size` bytes at `align` (at least 4, a power of two up to 4096),
// or null; sizes above 32768 are refused with a warning unless __GFP_NOWARN is given.
// Allocation flags without all of GFP_KERNEL make an atomic request: it never sleeps and
// never creates a chunk.
[[nodiscard]] void* __alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp);
[[nodiscard]] void* __alloc_percpu(size_t size, size_t align);
// Null is ignored.
void free_percpu(void* ptr);

template <typename T>
T* alloc_percpu()
{
    return static_cast<T*>(__alloc_percpu(sizeof(T), alignof(T) < 4 ? 4 : alignof(T)));
}

template <typename T>
inline T* per_cpu_ptr(T* ptr, unsigned cpu)
{
    return ptr;
}
template <typename T>
inline T* this_cpu_ptr(T* ptr)
{
    return ptr;
}

// Populated pages times units: the per-CPU line of the memory summary.
unsigned long percpu_pages_total();

// The start routine's step: the first chunk from boot memory.
void percpu_areas_boot_setup();

}  // namespace varnu
