// The software bounce buffer. One area of low memory, taken from boot memory, cut into
// 2 KiB slots in segments of 128; a streaming mapping that a device cannot reach is copied
// into a run of slots inside one segment and back out again. Each slot keeps the length of
// the free run starting at it (within its segment) and the caller's byte it stands for.
#include <varnu/bug.h>
#include <varnu/debugfs.h>
#include <varnu/export.h>
#include <varnu/init.h>
#include <varnu/kernel.h>
#include <varnu/kstrtox.h>
#include <varnu/memblock.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>
#include <varnu/swiotlb.h>

#include "internal.h"

namespace varnu {

// Lends out runs of slots for streaming mappings and copies data between them and the callers'
// buffers. At boot swiotlb_option records the wishes of the command line, then
// swiotlb_setup_default takes the memory and swiotlb_init_with_tbl builds the two slot tables;
// mappings can only be made after that. swiotlb_map gets a run from swiotlb_tbl_map_single and
// turns it into a bus address, swiotlb_tbl_sync copies while the mapping lives, and
// swiotlb_tbl_unmap copies back and rejoins the free runs. The lock covers the search and the
// changes to the free runs, while the copies are made outside it by the mapping that holds the
// slots.
phys_addr_t io_tlb_base;
phys_addr_t io_tlb_limit;
unsigned long io_tlb_nslabs;
unsigned long io_tlb_used;
// Where the next search starts, just behind the latest mapping; only a hint, as the search goes
// round the whole area.
unsigned long io_tlb_next;
// 0 marks a slot that is in use.
unsigned* io_tlb_free_run;
phys_addr_t* io_tlb_orig;
// Set when the boot allocation failed; io_tlb_nslabs then still holds the count that was asked
// for, so it cannot tell by itself that there is no area.
bool io_tlb_missing;
unsigned long io_tlb_max_segment;
swiotlb_force_mode swiotlb_mode;

ratelimit_state swiotlb_full_ratelimit = ratelimit_state_of(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
ratelimit_state swiotlb_never_ratelimit = ratelimit_state_of(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

namespace {

DEFINE_SPINLOCK(io_tlb_lock);

// Rounds up: 2048 bytes take one slot, 2049 take two.
constexpr unsigned long slots_for(size_t bytes) { return (bytes + IO_TLB_SLOT_SIZE - 1) >> IO_TLB_SLOT_SHIFT; }
constexpr size_t page_round(size_t bytes) { return (bytes + PAGE_SIZE - 1) & ~size_t(PAGE_SIZE - 1); }
constexpr bool last_of_segment(unsigned long i) { return i % IO_TLB_SEGMENT == IO_TLB_SEGMENT - 1; }

// Both addresses are in the linear map.
void swiotlb_bounce_copy(phys_addr_t orig, phys_addr_t tlb, size_t size, dma_data_direction dir)
{
    // Anything other than DMA_DIR_TO_DEVICE copies back into the caller's memory, so callers must
    // turn DMA_DIR_BOTH into one of the two directions first.
    if (dir == DMA_DIR_TO_DEVICE)
        memcpy(dma_phys_to_kaddr(tlb), dma_phys_to_kaddr(orig), size);
    else
        memcpy(dma_phys_to_kaddr(orig), dma_phys_to_kaddr(tlb), size);
}

}  // namespace

// ---- boot ----

__init_text int swiotlb_option(char* text)
{
    if (!text)
        return 0;
    char* p = text;
    // Accepts a slot count, a mode word, or both with a comma between them; base 0 also allows
    // hexadecimal and octal counts.
    if (*p >= '0' && *p <= '9') {
        unsigned long slots = simple_strtoul(p, &p, 0);
        // Rounded up to whole segments: 1000 becomes 1127 / 128 * 128 = 1024.
        io_tlb_nslabs = (slots + IO_TLB_SEGMENT - 1) / IO_TLB_SEGMENT * IO_TLB_SEGMENT;
    }
    if (*p == ',')
        p++;
    if (!strcmp(p, "force")) {
        swiotlb_mode = SWIOTLB_ALWAYS;
    } else if (!strcmp(p, "noforce")) {
        swiotlb_mode = SWIOTLB_NEVER;
        // Non-zero, so that swiotlb_setup_default does not replace it with the default size. The
        // area shrinks to one slot, and swiotlb_map refuses before using it.
        io_tlb_nslabs = 1;
    }
    return 0;
}

__init_text void swiotlb_setup_default(int verbose)
{
    if (!io_tlb_nslabs)
        io_tlb_nslabs = IO_TLB_DEFAULT_SLOTS;
    // A slot count from the command line whose area would not even fit the address space
    // is no area at all (its size would wrap to a small allocation).
    void* tlb = nullptr;
    // The shift is done in 64 bits so that it cannot wrap, and the bound leaves room for rounding
    // up to a page.
    if (u64(io_tlb_nslabs) << IO_TLB_SLOT_SHIFT <= u64(~phys_addr_t(0)) - PAGE_SIZE + 1) {
        size_t bytes = page_round(io_tlb_nslabs << IO_TLB_SLOT_SHIFT);
        // Low memory: the copies go through the linear map.
        tlb = memblock_alloc_try_nid(phys_addr_t(bytes), PAGE_SIZE, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
    }
    if (tlb) {
        swiotlb_init_with_tbl(static_cast<char*>(tlb), io_tlb_nslabs, verbose);
        return;
    }
    printk(KERN_WARNING "software IO TLB: Cannot allocate buffer");
    io_tlb_missing = true;
}

__init_text int swiotlb_init_with_tbl(char* tlb, unsigned long slots, int verbose)
{
    io_tlb_nslabs = slots;
    io_tlb_base = dma_kaddr_to_phys(tlb);
    io_tlb_limit = io_tlb_base + phys_addr_t(slots << IO_TLB_SLOT_SHIFT);

    size_t bytes = page_round(slots * sizeof(unsigned));
    io_tlb_free_run = static_cast<unsigned*>(
        memblock_alloc_try_nid(bytes, PAGE_SIZE, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE));
    // An area without its tables is unusable, so a failure here stops the boot instead of setting
    // io_tlb_missing.
    if (!io_tlb_free_run)
        panic("%s: Failed to allocate %zu bytes align=0x%lx\n", "swiotlb_init_with_tbl", bytes, PAGE_SIZE);
    bytes = page_round(slots * sizeof(phys_addr_t));
    io_tlb_orig = static_cast<phys_addr_t*>(
        memblock_alloc_try_nid(bytes, PAGE_SIZE, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE));
    if (!io_tlb_orig)
        panic("%s: Failed to allocate %zu bytes align=0x%lx\n", "swiotlb_init_with_tbl", bytes, PAGE_SIZE);

    // A run never reaches past the end of the area, even when the area ends inside a segment.
    for (unsigned long i = 0; i < slots; i++) {
        // In an area of 200 slots, slot 130 gets the smaller of 128 - 2 = 126 and 200 - 130 = 70.
        io_tlb_free_run[i] = unsigned(min(IO_TLB_SEGMENT - i % IO_TLB_SEGMENT, slots - i));
        io_tlb_orig[i] = IO_TLB_NO_ORIG;
    }
    io_tlb_next = 0;
    io_tlb_used = 0;
    io_tlb_missing = false;
    if (verbose)
        swiotlb_report_area();
    // Forced bouncing gives 1, otherwise the size of the area rounded down to whole pages.
    io_tlb_max_segment =
        swiotlb_mode == SWIOTLB_ALWAYS ? 1 : (slots << IO_TLB_SLOT_SHIFT) & ~(unsigned long)(PAGE_SIZE - 1);
    return 0;
}

void swiotlb_report_area()
{
    if (io_tlb_missing || !io_tlb_limit) {
        printk(KERN_WARNING "software IO TLB: No low mem\n");
        return;
    }
    unsigned long long base = io_tlb_base, limit = io_tlb_limit;
    printk(KERN_INFO "software IO TLB: mapped [mem %#010llx-%#010llx] (%luMB)\n", base, limit,
           (io_tlb_nslabs << IO_TLB_SLOT_SHIFT) >> 20);
}

void swiotlb_release_area()
{
    // The sizes are worked out from io_tlb_nslabs exactly as they were for the allocations, so the
    // count may be cleared only after all three blocks are freed.
    if (io_tlb_orig && io_tlb_free_run) {
        __memblock_free_late(memblock_virt_to_phys(io_tlb_orig), phys_addr_t(page_round(io_tlb_nslabs * sizeof(phys_addr_t))));
        __memblock_free_late(memblock_virt_to_phys(io_tlb_free_run), phys_addr_t(page_round(io_tlb_nslabs * sizeof(unsigned))));
        __memblock_free_late(io_tlb_base, phys_addr_t(page_round(io_tlb_nslabs << IO_TLB_SLOT_SHIFT)));
        io_tlb_orig = nullptr;
        io_tlb_free_run = nullptr;
    }
    io_tlb_base = 0;
    io_tlb_limit = 0;
    io_tlb_nslabs = 0;
    io_tlb_max_segment = 0;
}

int swiotlb_debugfs_init()
{
    dentry* dir = debugfs_create_dir("swiotlb", nullptr);
    debugfs_create_ulong("io_tlb_nslabs", 0400, dir, &io_tlb_nslabs);
    debugfs_create_ulong("io_tlb_used", 0400, dir, &io_tlb_used);
    return 0;
}
late_initcall(swiotlb_debugfs_init);

bool swiotlb_active() { return io_tlb_limit != 0; }

size_t swiotlb_max_map_size(device*) { return IO_TLB_MAX_MAP; }

// Checks io_tlb_missing because the requested count survives a failed allocation.
unsigned long swiotlb_nr_tbl() { return io_tlb_missing ? 0 : io_tlb_nslabs; }
EXPORT_SYMBOL(swiotlb_nr_tbl);

unsigned long swiotlb_max_segment() { return io_tlb_missing ? 0 : io_tlb_max_segment; }
EXPORT_SYMBOL(swiotlb_max_segment);

// ---- slots ----

phys_addr_t swiotlb_tbl_map_single(device* dev, dma_addr_t tbl_dma_addr, phys_addr_t orig, size_t mapping_size,
                                   size_t alloc_size, dma_data_direction dir, unsigned long attrs)
{
    if (io_tlb_missing)
        panic("Can not allocate SWIOTLB buffer earlier and can't now provide you with the DMA bounce buffer");
    // The mapping is the part that gets copied, alloc_size the part that is reserved, so the first
    // must fit in the second.
    if (mapping_size > alloc_size) {
        if (!dma_reported.invalid_sizes) {
            dma_reported.invalid_sizes = true;
            dev_warn(dev, "Invalid sizes (mapping: %zd bytes, alloc: %zd bytes)", mapping_size, alloc_size);
        }
        return DMA_MAP_FAILED;
    }

    unsigned long boundary = dev && dev->dma_segment_params ? dev->dma_segment_params->segment_boundary_mask
                                                            : 0xfffffffful;
    tbl_dma_addr &= boundary;
    // The segment boundary applies to bus addresses, so the area's own position within the
    // boundary is counted in slots and added to each candidate index.
    unsigned long offset_slots = slots_for(tbl_dma_addr);
    // The full 32-bit mask is handled apart because adding 1 to it gives 0 where size_t has 32
    // bits. A mask of 0xffff gives 0x10000 / 2048 = 32 slots.
    unsigned long max_slots =
        boundary == 0xfffffffful ? 1ul << (32 - IO_TLB_SLOT_SHIFT) : slots_for(size_t(boundary) + 1);
    BUG_ON(max_slots & (max_slots - 1));

    unsigned long nslots = slots_for(alloc_size);
    // An empty mapping is fatal here, so callers must sort out zero sizes beforehand.
    BUG_ON(!nslots);
    // Mappings of a page or more try even slots only, which puts their start on a multiple of 4
    // KiB from the start of the area.
    unsigned long stride = alloc_size >= PAGE_SIZE ? 2 : 1;

    unsigned long flags = spin_lock_irqsave(&io_tlb_lock);
    long found = -1;
    // With too few free slots in total the search is pointless. Enough of them does not promise
    // success, since they may be scattered.
    if (nslots <= io_tlb_nslabs - io_tlb_used) {
        unsigned long index = (io_tlb_next + stride - 1) & ~(stride - 1);
        if (index >= io_tlb_nslabs)
            index = 0;
        unsigned long wrap = index;
        do {
            // With 32 slots to a boundary and offset 0, four slots at index 30 would end at 34 and
            // cross; at index 32 the remainder is 0 and they fit.
            bool crosses = (offset_slots + index) % max_slots + nslots > max_slots;
            if (!crosses && io_tlb_free_run[index] >= nslots) {
                found = long(index);
                break;
            }
            index += stride;
            // Wrapping to 0 keeps the index a multiple of the stride, as the starting index is, so
            // the loop is sure to meet its start again.
            if (index >= io_tlb_nslabs)
                index = 0;
        } while (index != wrap);
    }
    if (found < 0) {
        spin_unlock_irqrestore(&io_tlb_lock, flags);
        // The quiet attribute is tested first, so quiet callers do not use up the rate limit of
        // the others.
        if (!(attrs & DMA_ATTR_QUIET) && ___ratelimit(&swiotlb_full_ratelimit, "swiotlb_tbl_map_single"))
            dev_warn(dev, "swiotlb buffer is full (sz: %zd bytes), total %lu (slots), used %lu (slots)\n", alloc_size,
                     io_tlb_nslabs, io_tlb_used);
        return DMA_MAP_FAILED;
    }

    unsigned long index = static_cast<unsigned long>(found);
    for (unsigned long i = index; i < index + nslots; i++)
        io_tlb_free_run[i] = 0;
    // The free run before the mapping now ends where the mapping starts.
    unsigned count = 0;
    // Recounts backwards to the start of the segment or to a slot in use. Taking slots 5 to 7 of
    // an empty first segment gives slot 4 a run of 1 and slot 0 a run of 5, while slot 8 keeps its
    // 120.
    for (long i = long(index) - 1; i >= 0 && !last_of_segment(static_cast<unsigned long>(i)) && io_tlb_free_run[i]; i--)
        io_tlb_free_run[i] = ++count;
    io_tlb_next = index + nslots;
    if (io_tlb_next >= io_tlb_nslabs)
        io_tlb_next = 0;
    io_tlb_used += nslots;
    spin_unlock_irqrestore(&io_tlb_lock, flags);

    // No lock is needed, since the slots are already marked as taken. Each slot gets its own
    // address, so that a sync can start in the middle of the mapping.
    for (unsigned long i = 0; i < nslots; i++)
        io_tlb_orig[index + i] = orig + phys_addr_t(i << IO_TLB_SLOT_SHIFT);
    phys_addr_t tlb_addr = io_tlb_base + phys_addr_t(index << IO_TLB_SLOT_SHIFT);
    if (!(attrs & DMA_ATTR_NO_CPU_SYNC) && (dir == DMA_DIR_TO_DEVICE || dir == DMA_DIR_BOTH))
        swiotlb_bounce_copy(orig, tlb_addr, mapping_size, DMA_DIR_TO_DEVICE);
    return tlb_addr;
}

void swiotlb_tbl_unmap(device* dev, phys_addr_t tlb_addr, size_t mapping_size, size_t alloc_size,
                       dma_data_direction dir, unsigned long attrs)
{
    unsigned long nslots = slots_for(alloc_size);
    unsigned long index = (tlb_addr - io_tlb_base) >> IO_TLB_SLOT_SHIFT;
    // tlb_addr must be the start of the mapping, because this slot's address is used as the start
    // of the caller's buffer.
    phys_addr_t orig = io_tlb_orig[index];
    // The copy back has to come before the slots are released, or a new mapping could overwrite
    // the data first.
    if (orig != IO_TLB_NO_ORIG && !(attrs & DMA_ATTR_NO_CPU_SYNC) &&
        (dir == DMA_DIR_FROM_DEVICE || dir == DMA_DIR_BOTH))
        swiotlb_bounce_copy(orig, tlb_addr, mapping_size, DMA_DIR_FROM_DEVICE);

    unsigned long flags = spin_lock_irqsave(&io_tlb_lock);
    unsigned long end = index + nslots;
    // The free run behind the mapping is joined only if it lies in the same segment. Freeing slots
    // 5 to 7 with 120 free slots from slot 8 on gives slot 5 a run of 123, and the loop below
    // brings slot 0 to 128.
    unsigned count = end < io_tlb_nslabs && end / IO_TLB_SEGMENT == index / IO_TLB_SEGMENT ? io_tlb_free_run[end] : 0;
    for (long i = long(end) - 1; i >= long(index); i--) {
        io_tlb_free_run[i] = ++count;
        io_tlb_orig[i] = IO_TLB_NO_ORIG;
    }
    for (long i = long(index) - 1; i >= 0 && !last_of_segment(static_cast<unsigned long>(i)) && io_tlb_free_run[i]; i--)
        io_tlb_free_run[i] = ++count;
    io_tlb_used -= nslots;
    spin_unlock_irqrestore(&io_tlb_lock, flags);
}

void swiotlb_tbl_sync(device* dev, phys_addr_t tlb_addr, size_t size, dma_data_direction dir,
                      swiotlb_sync_target target)
{
    unsigned long index = (tlb_addr - io_tlb_base) >> IO_TLB_SLOT_SHIFT;
    phys_addr_t orig = io_tlb_orig[index];
    if (orig == IO_TLB_NO_ORIG)
        return;
    // Adds the position within the slot: an address 0x10 into the third slot of a buffer at
    // 0x10000 leads to 0x11000 + 0x10.
    orig += tlb_addr & (IO_TLB_SLOT_SIZE - 1);
    if (target == SYNC_FOR_CPU) {
        BUG_ON(dir != DMA_DIR_BOTH && dir != DMA_DIR_TO_DEVICE && dir != DMA_DIR_FROM_DEVICE);
        // The CPU needs fresh data only if the device may have written, so to-device mappings copy
        // nothing; the other branch mirrors this.
        if (dir != DMA_DIR_TO_DEVICE)
            swiotlb_bounce_copy(orig, tlb_addr, size, DMA_DIR_FROM_DEVICE);
    } else {
        BUG_ON(target != SYNC_FOR_DEVICE);
        BUG_ON(dir != DMA_DIR_BOTH && dir != DMA_DIR_TO_DEVICE && dir != DMA_DIR_FROM_DEVICE);
        if (dir != DMA_DIR_FROM_DEVICE)
            swiotlb_bounce_copy(orig, tlb_addr, size, DMA_DIR_TO_DEVICE);
    }
}

bool swiotlb_map(device* dev, phys_addr_t* phys, dma_addr_t* dma_addr, size_t size, dma_data_direction dir,
                 unsigned long attrs)
{
    if (swiotlb_mode == SWIOTLB_NEVER) {
        phys_addr_t p = *phys;
        if (___ratelimit(&swiotlb_never_ratelimit, "swiotlb_map"))
            dev_warn(dev, "Cannot do DMA to address %pa\n", &p);
        return false;
    }
    // The same offset is used for the area's base and for the slot found, so the boundary test in
    // the search matches the address the device will use.
    u32 offset = dma_offset_of(dev);
    phys_addr_t slot = swiotlb_tbl_map_single(dev, dma_addr_t(io_tlb_base + offset), *phys, size, size, dir, attrs);
    if (slot == DMA_MAP_FAILED)
        return false;
    *phys = slot;
    *dma_addr = dma_addr_t(slot + offset);
    // The slot itself may lie beyond the device's reach. On false here *phys and *dma_addr have
    // already been overwritten with the slot's addresses, so callers must not go on using them.
    if (!dev->dma_mask || !dma_direct_reachable(dev, *dma_addr, size)) {
        // The copy back is suppressed because the device has not written anything, and the
        // caller's buffer must stay as it was.
        swiotlb_tbl_unmap(dev, slot, size, size, dir, attrs | DMA_ATTR_NO_CPU_SYNC);
        return false;
    }
    return true;
}

}  // namespace varnu
