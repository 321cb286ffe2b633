// The per-CPU allocator's records, shared with its host tests.
#pragma once

#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

constexpr int PCPU_MIN_ALLOC_SHIFT = 2;
constexpr size_t PCPU_MIN_ALLOC_SIZE = 1u << PCPU_MIN_ALLOC_SHIFT;  // one bitmap bit
constexpr int PCPU_BITMAP_BLOCK_SIZE = 4096;
constexpr int PCPU_BITMAP_BLOCK_BITS = PCPU_BITMAP_BLOCK_SIZE >> PCPU_MIN_ALLOC_SHIFT;
constexpr size_t PCPU_MIN_UNIT_SIZE = 32768;  // also the largest allocation
constexpr size_t PERCPU_DYNAMIC_EARLY_SIZE = 12288;
constexpr size_t PCPU_MAX_ALIGN = 4096;
constexpr int PCPU_SLOT_FAIL_THRESHOLD = 3;
constexpr int PCPU_EMPTY_POP_PAGES_LOW = 2;
constexpr int PCPU_EMPTY_POP_PAGES_HIGH = 4;

// Bits are granules of 4 bytes; a run is [start, start + length).
struct percpu_block_hint {
    int scan_free_hint;     // a free run known to lie before contig_free_start (0: none)
    int scan_free_start;
    int contig_free_hint;   // the largest free run
    int contig_free_start;
    int free_at_left;       // free bits at the start
    int free_at_right;      // free bits at the end
    int first_free_bit;
    int nr_bits;            // 1024 for a block; the chunk's bits for the chunk record
};

// Fields below percpu_lock.
struct percpu_chunk {
    list_head list;  // on its slot's list
    int free_bytes;
    percpu_block_hint chunk_hint;
    void* base_addr;
    u32* alloc_bits;     // 1: allocated
    u32* boundary_bits;  // 1 at the first granule of every area and just past its end
    percpu_block_hint* block_hints;
    void* data;  // the page block behind a created chunk
    bool immutable;
    int start_offset;  // bytes hidden at the start and end to page-align the region
    int end_offset;
    int nr_pages;
    int populated_count;
    int empty_populated_pages;
    unsigned long populated[1];
};

IMAGE_LAYOUT_ASSERT(sizeof(percpu_block_hint) == 32);
IMAGE_LAYOUT_ASSERT(sizeof(percpu_chunk) == 92);

struct percpu_group_info {
    int nr_units;
    unsigned long base_offset;
    unsigned* cpu_map;  // unit to CPU; unused units hold the CPU count
};

struct percpu_layout_info {
    size_t static_size;
    size_t reserved_size;
    size_t dyn_size;
    size_t unit_size;
    size_t atom_size;
    size_t alloc_size;
    size_t __ai_size;
    int nr_groups;
    percpu_group_info groups[1];
};

void percpu_layout_dump(const char* lvl, const percpu_layout_info* ai);
void pcpu_setup_first_chunk(const percpu_layout_info* ai, void* base_addr);
int percpu_chunk_slot(const percpu_chunk* chunk);
void percpu_block_hint_update(percpu_block_hint* h, int start, int end);

extern int percpu_slot_count;
extern list_head* percpu_slots;
extern percpu_chunk* percpu_first_chunk;
extern percpu_chunk* percpu_reserved_chunk;
extern int percpu_empty_populated_pages;
extern unsigned long percpu_pages_populated;
extern bool percpu_atomic_failed;
extern bool percpu_async_enabled;

}  // namespace varnu
