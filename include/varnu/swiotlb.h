// The software bounce buffer: one boot-time area of low memory cut into 2 KiB slots,
// through which the direct mapping copies a streaming buffer that a device cannot reach (or
// every buffer, when bouncing is forced). A mapping takes a run of slots inside one segment
// of 128 slots; each slot remembers the caller's byte it stands for.
#pragma once

#include <varnu/dma-mapping.h>
#include <varnu/types.h>

namespace varnu {

struct device;

constexpr unsigned IO_TLB_SLOT_SHIFT = 11;
constexpr size_t IO_TLB_SLOT_SIZE = size_t(1) << IO_TLB_SLOT_SHIFT;
constexpr unsigned long IO_TLB_SEGMENT = 128;          // slots; no mapping crosses a segment
constexpr unsigned long IO_TLB_DEFAULT_SLOTS = 32768;  // 64 MiB
constexpr size_t IO_TLB_MAX_MAP = IO_TLB_SEGMENT * IO_TLB_SLOT_SIZE;  // 256 KiB
constexpr phys_addr_t IO_TLB_NO_ORIG = ~phys_addr_t(0);

enum swiotlb_force_mode : int {
    SWIOTLB_AUTO = 0,    // bounce what a device cannot reach
    SWIOTLB_ALWAYS = 1,  // bounce every direct streaming mapping
    SWIOTLB_NEVER = 2,   // never bounce
};

enum swiotlb_sync_target : int {
    SYNC_FOR_CPU = 0,
    SYNC_FOR_DEVICE = 1,
};

// The area: physical [io_tlb_base, io_tlb_limit) (limit 0: none).
extern phys_addr_t io_tlb_base;
extern phys_addr_t io_tlb_limit;
extern unsigned long io_tlb_nslabs;
extern unsigned long io_tlb_used;
extern unsigned long io_tlb_next;
// Per slot: the free slots from it to the end of its free run within its segment (0: in use).
extern unsigned* io_tlb_free_run;
// Per slot: the caller's physical byte it stands for (IO_TLB_NO_ORIG: none).
extern phys_addr_t* io_tlb_orig;
extern bool io_tlb_missing;
extern unsigned long io_tlb_max_segment;
extern swiotlb_force_mode swiotlb_mode;

// Boot option "swiotlb": [slots][,]force|noforce. Always 0.
int swiotlb_option(char* text);
// Sets up the default area from boot memory below 4 GiB (verbose: report it).
void swiotlb_setup_default(int verbose);
// Takes the area at tlb (slots × 2 KiB, boot memory) and allocates its slot arrays.
int swiotlb_init_with_tbl(char* tlb, unsigned long slots, int verbose);
void swiotlb_report_area();
// Returns the area and its arrays to the page allocator: no bounce buffering from then on.
void swiotlb_release_area();
int swiotlb_debugfs_init();

// The map path of the direct mapping: on success *phys and *dma name the slot.
bool swiotlb_map(device* dev, phys_addr_t* phys, dma_addr_t* dma_addr, size_t size, dma_data_direction dir,
                 unsigned long attrs);
// A run of slots for alloc_size bytes standing for orig: the slot's physical address, or
// DMA_MAP_FAILED.
phys_addr_t swiotlb_tbl_map_single(device* dev, dma_addr_t tbl_dma_addr, phys_addr_t orig,
                                   size_t mapping_size, size_t alloc_size, dma_data_direction dir,
                                   unsigned long attrs);
void swiotlb_tbl_unmap(device* dev, phys_addr_t tlb_addr, size_t mapping_size, size_t alloc_size,
                       dma_data_direction dir, unsigned long attrs);
void swiotlb_tbl_sync(device* dev, phys_addr_t tlb_addr, size_t size, dma_data_direction dir,
                      swiotlb_sync_target target);

bool swiotlb_active();
inline bool swiotlb_owns(phys_addr_t paddr) { return io_tlb_limit && paddr >= io_tlb_base && paddr < io_tlb_limit; }
inline bool swiotlb_forced() { return swiotlb_mode == SWIOTLB_ALWAYS; }
size_t swiotlb_max_map_size(device* dev);
unsigned long swiotlb_nr_tbl();
unsigned long swiotlb_max_segment();

}  // namespace varnu
