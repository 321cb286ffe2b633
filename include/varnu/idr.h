// ID allocators. The IDR hands out integer IDs and maps each to a pointer: a radix tree whose
// tag 0 marks free slots, with a base (the lowest ID) and a cursor for cyclic allocation.
// The IDA hands out bare IDs, one bit each, in an XArray of 1024-bit leaves; a leaf using only
// its lowest 31 IDs lives inline as a value entry.
//
// IDR callers serialise changes with their own lock and may look up under RCU; idr_preload
// lets them allocate nodes before taking a spin lock. The IDA serialises itself by disabling
// interrupts around each operation.
#pragma once

#include <limits.h>

#include <varnu/compiler.h>
#include <varnu/gfp.h>
#include <varnu/radix-tree.h>
#include <varnu/types.h>
#include <varnu/xarray.h>

namespace varnu {

// ---- IDR ----

// The flags of an initialised IDR root: the IDR flag and the root free tag.
constexpr u32 IDR_RT_MARKER = ROOT_IS_IDR | XA_FLAGS_MARK(IDR_FREE);

struct idr {
    radix_tree_root root;
    u32 base;  // the lowest ID: ID n lives at tree index n - base
    u32 next;  // where the next cyclic allocation starts
};
IMAGE_LAYOUT_ASSERT(sizeof(idr) == 16);

#define IDR_INIT_BASE(base) {{::varnu::IDR_RT_MARKER, nullptr}, (base), 0}
#define IDR_INIT IDR_INIT_BASE(0)

inline void idr_init_base(idr* idr, u32 base)
{
    INIT_RADIX_TREE(&idr->root, IDR_RT_MARKER);
    idr->base = base;
    idr->next = 0;
}
inline void idr_init(idr* idr) { idr_init_base(idr, 0); }
inline bool idr_is_empty(const idr* idr)
{
    return radix_tree_empty(&idr->root) && radix_tree_tagged(&idr->root, IDR_FREE);
}

[[nodiscard]] int idr_alloc_u32(idr* idr, void* ptr, u32* nextid, unsigned long max, gfp_t gfp);
[[nodiscard]] int idr_alloc(idr* idr, void* ptr, int start, int end, gfp_t gfp);
[[nodiscard]] int idr_alloc_cyclic(idr* idr, void* ptr, int start, int end, gfp_t gfp);
void* idr_remove(idr* idr, unsigned long id);
void* idr_find(const idr* idr, unsigned long id);
void* idr_replace(idr* idr, void* ptr, unsigned long id);
int idr_for_each(const idr* idr, int (*fn)(int id, void* p, void* data), void* data);
void* idr_get_next_ul(idr* idr, unsigned long* nextid);
void* idr_get_next(idr* idr, int* nextid);
void idr_destroy(idr* idr);

// Preloads nodes for a following IDR allocation; returns with preemption disabled even when
// the reserve could not be filled. idr_preload_end() ends the section.
void idr_preload(gfp_t gfp);
inline void idr_preload_end() { preempt_enable(); }

// ---- IDA ----

constexpr unsigned IDA_CHUNK_SIZE = 128;  // bytes in a leaf bitmap
constexpr unsigned IDA_BITMAP_BITS = IDA_CHUNK_SIZE * 8;
constexpr unsigned IDA_BITMAP_WORDS = IDA_CHUNK_SIZE / 4;

struct ida_bitmap {
    u32 bitmap[IDA_BITMAP_WORDS];
};
static_assert(sizeof(ida_bitmap) == IDA_CHUNK_SIZE);

constexpr u32 IDA_INIT_FLAGS = XA_FLAGS_LOCK_IRQ | XA_FLAGS_ALLOC;

struct ida {
    xarray xa;
};

#define IDA_INIT {{::varnu::IDA_INIT_FLAGS, nullptr}}

inline void ida_init(ida* ida) { xa_init_flags(&ida->xa, IDA_INIT_FLAGS); }
inline bool ida_is_empty(const ida* ida) { return xa_empty(&ida->xa); }

// The lowest free ID in [min, max] (max negative as an int means INT_MAX), -ENOSPC or -ENOMEM.
[[nodiscard]] int ida_alloc_range(ida* ida, unsigned min, unsigned max, gfp_t gfp);
[[nodiscard]] inline int ida_alloc(ida* ida, gfp_t gfp) { return ida_alloc_range(ida, 0, ~0u, gfp); }
[[nodiscard]] inline int ida_alloc_min(ida* ida, unsigned min, gfp_t gfp) { return ida_alloc_range(ida, min, ~0u, gfp); }
[[nodiscard]] inline int ida_alloc_max(ida* ida, unsigned max, gfp_t gfp) { return ida_alloc_range(ida, 0, max, gfp); }
void ida_free(ida* ida, unsigned id);
void ida_destroy(ida* ida);

}  // namespace varnu
