// TLB1 linear map of low memory and the local TLB flushes of the e500 core.
#include <varnu/irqflags.h>
#include <asm/mmu.h>
#include <asm/page.h>
#include <asm/reg.h>
#include <asm/feature-fixups.h>

namespace varnu {

tlbcam_entry tlbcam_entries[NUM_TLBCAMS];
tlbcam_range tlbcam_ranges[NUM_TLBCAMS];
unsigned tlbcam_count;

// The two cases the boot relies on, on the e500v2 configuration (MAVN 0, TLB1 MAXSIZE 0xb:
// 4 GB blocks allowed).
static_assert(cam_block_size(256ul << 20, 0xc0000000, 0, 0, 0x000b0000, 0) == 256ul << 20);
static_assert(cam_block_size(128ul << 20, 0xc0000000, 0, 0, 0x000b0000, 0) == 64ul << 20);
// Sizes are powers of 4 KB x 4, alignment limits the block, MAXSIZE caps it.
static_assert(cam_block_size(512ul << 20, 0xc0000000, 0, 0, 0x000b0000, 0) == 256ul << 20);
static_assert(cam_block_size(256ul << 20, 0xc4000000, 0x04000000, 0, 0x000b0000, 0) == 64ul << 20);
static_assert(cam_block_size(1ul << 30, 0xc0000000, 0, 0, 0x00090000, 0) == 256ul << 20);
// MMU architecture 2: any power of two the page-size register allows.
static_assert(cam_block_size(128ul << 20, 0xc0000000, 0, 1, 0, 1u << 17) == 128ul << 20);

unsigned long cam_size_for(unsigned long ram, unsigned long virt, unsigned long phys)
{
    u32 mmucfg = mfspr(SPRN_MMUCFG);
    u32 tlb1cfg = mfspr(SPRN_TLB1CFG);
    // TLB1PS exists only on MMU architecture 2 cores; reading it elsewhere traps.
    u32 tlb1ps = (mmucfg & MMUCFG_MAVN) ? u32(mfspr(SPRN_TLB1PS)) : 0;
    return cam_block_size(ram, virt, phys, mmucfg, tlb1cfg, tlb1ps);
}

extern "C" void tlbcam_load_entry(int slot)
{
    const tlbcam_entry& e = tlbcam_entries[slot];
    mtspr(SPRN_MAS0, e.MAS0);
    mtspr(SPRN_MAS1, e.MAS1);
    mtspr(SPRN_MAS2, e.MAS2);
    mtspr(SPRN_MAS3, e.MAS3);
    // MAS7 exists only with 36-bit physical addresses; the fixup turns the write into a
    // no-op on cores without them.
    __asm__ __volatile__("97:\tmtspr 944, %0\n"
                         "98:\n" MMU_FTR_SECTION_EMPTY_ALT("97b", "98b", "%1") ::"r"(e.MAS7),
                         "i"(MMU_FTR_BIG_PHYS)
                         : "memory");
    isync();
    __asm__ __volatile__("tlbwe" ::: "memory");
    isync();
}

void tlbcam_load_range(int first, int count, int temp_slot)
{
    // Rewriting the entry that translates this code is only safe from the other address
    // space; the caller may already be there (lowmem_adjust_to_cams is).
    bool switched = false;
    int slot = temp_slot;
    if (!(mfmsr() & MSR_IS)) {
        slot = switch_to_other_as();
        switched = true;
    }
    for (int i = first; i < first + count; i++)
        tlbcam_load_entry(i);
    if (switched)
        return_to_as0(slot, 0, 0, 0);
}

unsigned long map_lowmem_in_cams(unsigned long phys, unsigned long ram, int max_slots, bool dry_run)
{
    if (!ram || max_slots <= 0)
        return 0;
    unsigned long virt = PAGE_OFFSET;
    unsigned long mapped = 0;
    int i = 0;
    for (; ram && i < max_slots; i++) {
        unsigned long size = cam_size_for(ram, virt, phys);
        if (!dry_run) {
            unsigned tsize = (31 - __builtin_clz(u32(size))) - 10;
            tlbcam_entries[i] = {
                .MAS0 = MAS0_TLBSEL1 | (u32(i) << MAS0_ESEL_SHIFT) | u32(i + 1),
                .MAS1 = MAS1_VALID | MAS1_IPROT | (tsize << 7),
                .MAS2 = u32(virt & 0xfffff000),
                .MAS3 = u32((phys & 0xfffff000) | MAS3_SUPER_RWX),
                .MAS7 = 0,  // physical addresses are 32 bits
            };
            tlbcam_ranges[i] = {virt, virt + size - 1, phys};
        }
        ram -= size;
        virt += size;
        phys += size;
        mapped += size;
    }
    if (!dry_run) {
        tlbcam_load_range(0, i, NUM_TLBCAMS);
        tlbcam_count = unsigned(i);
    }
    return mapped;
}

unsigned long cam_block_virt_to_phys(unsigned long va)
{
    for (unsigned i = 0; i < tlbcam_count; i++)
        if (tlbcam_ranges[i].start <= va && va < tlbcam_ranges[i].limit)
            return tlbcam_ranges[i].phys + (va - tlbcam_ranges[i].start);
    return 0;
}

unsigned long cam_block_phys_to_virt(unsigned long pa)
{
    for (unsigned i = 0; i < tlbcam_count; i++) {
        const tlbcam_range& r = tlbcam_ranges[i];
        if (r.phys <= pa && pa < r.phys + (r.limit - r.start))
            return r.start + (pa - r.phys);
    }
    return 0;
}

// ---- local flushes -------------------------------------------------------------------------

namespace {


// Flash-invalidate TLB0 and every unprotected TLB1 entry.
inline void flash_invalidate_all()
{
    mtspr(SPRN_MMUCSR0, MMUCSR0_FLASH_ALL);
    while (mfspr(SPRN_MMUCSR0) & MMUCSR0_FLASH_ALL)
        ;
    sync();
    isync();
}

}  // namespace

extern "C" void flush_tlb_all_local()
{
    flash_invalidate_all();
}

extern "C" void flush_tlb_pid(unsigned pid)
{
    // This core has no invalidate-by-PID: every per-address-space flush empties the TLB.
    (void)pid;
    unsigned long flags = local_irq_save();
    flash_invalidate_all();
    local_irq_restore(flags);
}

extern "C" void flush_tlb_va(unsigned long address, unsigned pid)
{
    unsigned long flags = local_irq_save();
    mtspr(SPRN_MAS6, (pid << 16) | 0x100);
    __asm__ __volatile__("tlbsx 0, %0" ::"r"(address) : "memory");
    unsigned long mas1 = mfspr(SPRN_MAS1);
    if (mas1 & MAS1_VALID) {
        mtspr(SPRN_MAS1, mas1 & ~static_cast<unsigned long>(MAS1_VALID));
        __asm__ __volatile__("tlbwe" ::: "memory");
        sync();
        isync();
    }
    local_irq_restore(flags);
}

// The entry the data refill (tlb_refill_finish) would load for `pte` at the user address
// `address`, loaded now, when the fault that installed `pte` returns to an access that would
// otherwise miss once more: the same permissions (read always, write once dirty, execute as
// the entry says, each also for user mode on a user entry), the same WIMGE bits and the same
// victim slot. Only for an entry the refill would take (present and accessed), in the address
// space whose context `pid` is loaded now, and only when the TLB holds nothing for the
// address: an entry already there is the flush code's to replace, and a second one for the
// same address would be a multiple hit.
// The data refill turns a store's ESR[ST] into the entry's required PTE_RW with one rotation.
static_assert(((u32(ESR_ST) << 11) | (u32(ESR_ST) >> 21)) == PTE_RW);

extern "C" void tlb_preload_user(unsigned long address, u32 pte, unsigned pid)
{
    if ((pte & (PTE_PRESENT | PTE_ACCESSED)) != (PTE_PRESENT | PTE_ACCESSED))
        return;
    unsigned long flags = local_irq_save();
    if (mfspr(SPRN_PID) == pid) {
        // User space runs in address space 0: SAS 0.
        mtspr(SPRN_MAS6, pid << 16);
        __asm__ __volatile__("tlbsx 0, %0" ::"r"(address) : "memory");
        unsigned long mas1 = mfspr(SPRN_MAS1);
        if (!(mas1 & MAS1_VALID)) {
            // A search that finds nothing leaves MAS0 at the victim slot and MAS1 at the
            // default size with this PID, as a refill's miss does.
            u32 perm = pte & (PTE_PRESENT | PTE_EXEC | ((pte & PTE_DIRTY) ? PTE_RW : 0));
            if (pte & PTE_USER)
                perm |= perm << 1;
            mtspr(SPRN_MAS1, mas1 | MAS1_VALID);
            mtspr(SPRN_MAS2, (address & 0xfffff000) | ((pte >> 6) & 0x1f));
            mtspr(SPRN_MAS3, (pte & 0xfffff000) | perm);
            __asm__ __volatile__("tlbwe" ::: "memory");
            isync();
        }
    }
    local_irq_restore(flags);
}

void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
    flush_tlb_pid(0);
}

}  // namespace varnu
