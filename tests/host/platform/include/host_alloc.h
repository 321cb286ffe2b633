// Knobs of the host tests' allocator stand-in.
#pragma once

namespace varnu {
struct kmem_cache;
struct mem_cgroup;
}

namespace varnu::host {

// When non-negative: that many more allocations succeed, then every one fails until the knob
// is set back to -1. Lets tests reach their -ENOMEM paths.
extern long alloc_fail_after;
// Consumes one step of alloc_fail_after; true when this allocation is to fail. Every host
// stand-in that allocates asks it, so that the knob covers all of them.
bool take_alloc_failure();
// Allocations that may sleep (direct reclaim allowed) made while preemption was off: under a
// spin lock, with bottom halves off or in a read-side section, where the kernel must not sleep.
// Counted by the kmalloc stand-in; a case reads it around the code it holds to that rule.
extern long sleeping_allocs_in_atomic;
// The current task's active memory cgroup at the last accounted allocation through the
// stand-in (__GFP_ACCOUNT, or a cache made with KMEM_ACCOUNT): the group the kernel's
// allocator would charge in place of the task's own. A case clears it before it looks.
extern mem_cgroup* last_accounted_memcg;
// Allocations made and not yet freed through the stand-in (kmalloc, kvmalloc, caches, pages).
extern long alloc_live;
// While set (the stand-in only), kmalloc_sized, the allocation of socket buffers' heads, takes
// whole pages of the arena instead of the heap, so that a driver can map the heads for DMA as
// it maps any kernel memory; kfree and ksize take such pages back and size them. The heads go
// unchecked by ASan meanwhile: only a fixture of drivers that map them sets it.
extern bool heads_in_arena;
// What slab_ready reports (true unless a test of boot-time code clears it).
extern bool slab_available;
// Objects of one cache handed out and not yet freed (the malloc-backed stand-in only).
long cache_objects_live(const kmem_cache* cache);
// The same over every cache (the malloc-backed stand-in only): what of alloc_live is cache
// objects rather than kmalloc'd memory and pages.
long cache_objects_total();

}  // namespace varnu::host
