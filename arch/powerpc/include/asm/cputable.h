// The processors this kernel knows, matched by their version register at boot.
#pragma once

// CPU feature word bits used by the boot code (the full set belongs to the feature fixups).
#define CPU_FTR_ALWAYS_E500 0x10010128
#define PPC_FEATURE_32 0x80000000
#define PPC_FEATURE_HAS_MMU 0x04000000
#define PPC_FEATURE_HAS_SPE 0x00800000
#define PPC_FEATURE_HAS_EFP_SINGLE 0x00400000
#define PPC_FEATURE_HAS_EFP_DOUBLE 0x00200000
#define PPC_FEATURE_BOOKE 0x00008000
#define PPC_FEATURE2_ISEL 0x08000000

// The offset of the set-up routine in a CPU table entry (the boot's assembly reads it).
#define CPU_SPEC_SETUP 48

#ifndef __ASSEMBLY__
#include <stddef.h>
#include <varnu/types.h>

namespace varnu {

struct exception_regs;
struct cpu_table_entry;

using cpu_setup_fn = void (*)(unsigned long offset, cpu_table_entry* entry);
using cpu_restore_fn = void (*)();
using cpu_flush_fn = void (*)();
using machine_check_fn = int (*)(exception_regs* regs);

struct cpu_table_entry {
    u32 pvr_mask;
    u32 pvr_value;
    const char* cpu_name;
    u32 cpu_features;
    u32 cpu_user_features;
    u32 cpu_user_features2;
    u32 mmu_features;
    u32 icache_bsize;
    u32 dcache_bsize;
    cpu_flush_fn cpu_down_flush;
    u32 num_pmcs;
    u32 pmc_type;
    cpu_setup_fn cpu_setup;
    cpu_restore_fn cpu_restore;
    const char* oprofile_cpu_type;
    u32 oprofile_type;
    u32 oprofile_mmcra_sihv;
    u32 oprofile_mmcra_sipr;
    u32 oprofile_mmcra_clear;
    const char* platform;
    machine_check_fn machine_check;
    machine_check_fn machine_check_early;
};

static_assert(sizeof(cpu_table_entry) == 22 * 4);
static_assert(offsetof(cpu_table_entry, cpu_setup) == CPU_SPEC_SETUP);

// The running processor's record (the boot's assembly reads it too).
extern "C" cpu_table_entry* cur_cpu_spec;
extern const char* base_platform_name;

cpu_table_entry* cpu_table_identify(unsigned long offset, u32 pvr);
extern "C" unsigned long runtime_reloc_offset();
unsigned long runtime_reloc_add(unsigned long addr);

}  // namespace varnu
#endif
