// The CPU table: the processor is identified once at boot from its version register, and
// the matched entry, copied into a writable record, describes it to the rest of the kernel.
#include <asm/cputable.h>
#include <asm/misc.h>
#include <asm/processor.h>
#include <varnu/compiler.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr u32 E500_USER = PPC_FEATURE_32 | PPC_FEATURE_HAS_MMU | PPC_FEATURE_HAS_SPE |
                          PPC_FEATURE_HAS_EFP_SINGLE | PPC_FEATURE_BOOKE;

static_assert(E500_USER == 0x84c08000);
static_assert((E500_USER | PPC_FEATURE_HAS_EFP_DOUBLE) == 0x84e08000);

// Matched in order; the last entry matches every PVR, so identification never fails.
const cpu_table_entry cpu_table[] = {
    {
        .pvr_mask = 0xffff0000,
        .pvr_value = 0x80200000,
        .cpu_name = "e500",
        .cpu_features = CPU_FTR_ALWAYS_E500,
        .cpu_user_features = E500_USER,
        .cpu_user_features2 = PPC_FEATURE2_ISEL,
        .mmu_features = 0x00000010,
        .icache_bsize = 32,
        .dcache_bsize = 32,
        .cpu_down_flush = nullptr,
        .num_pmcs = 4,
        .pmc_type = 0,
        .cpu_setup = e500v2_cpu_setup,
        .cpu_restore = nullptr,
        .oprofile_cpu_type = "ppc/e500",
        .oprofile_type = 4,
        .oprofile_mmcra_sihv = 0,
        .oprofile_mmcra_sipr = 0,
        .oprofile_mmcra_clear = 0,
        .platform = "ppc8540",
        .machine_check = mcsr_decode,
        .machine_check_early = nullptr,
    },
    {
        .pvr_mask = 0xffff0000,
        .pvr_value = 0x80210000,
        .cpu_name = "e500v2",
        .cpu_features = CPU_FTR_ALWAYS_E500,
        .cpu_user_features = E500_USER | PPC_FEATURE_HAS_EFP_DOUBLE,
        .cpu_user_features2 = PPC_FEATURE2_ISEL,
        .mmu_features = 0x00020010,
        .icache_bsize = 32,
        .dcache_bsize = 32,
        .cpu_down_flush = cpu_down_flush_l1,
        .num_pmcs = 4,
        .pmc_type = 0,
        .cpu_setup = e500v2_cpu_setup,
        .cpu_restore = nullptr,
        .oprofile_cpu_type = "ppc/e500",
        .oprofile_type = 4,
        .oprofile_mmcra_sihv = 0,
        .oprofile_mmcra_sipr = 0,
        .oprofile_mmcra_clear = 0,
        .platform = "ppc8548",
        .machine_check = mcsr_decode,
        .machine_check_early = nullptr,
    },
    {
        .pvr_mask = 0,
        .pvr_value = 0,
        .cpu_name = "(generic E500 PPC)",
        .cpu_features = CPU_FTR_ALWAYS_E500,
        .cpu_user_features = E500_USER,
        .cpu_user_features2 = 0,
        .mmu_features = 0x00000010,
        .icache_bsize = 32,
        .dcache_bsize = 32,
        .cpu_down_flush = nullptr,
        .num_pmcs = 0,
        .pmc_type = 0,
        .cpu_setup = nullptr,
        .cpu_restore = nullptr,
        .oprofile_cpu_type = nullptr,
        .oprofile_type = 0,
        .oprofile_mmcra_sihv = 0,
        .oprofile_mmcra_sipr = 0,
        .oprofile_mmcra_clear = 0,
        .platform = "powerpc",
        .machine_check = mcsr_decode,
        .machine_check_early = nullptr,
    },
};

cpu_table_entry active_cpu_entry;

}  // namespace

cpu_table_entry* cur_cpu_spec;
const char* base_platform_name;

cpu_table_entry* cpu_table_identify(unsigned long offset, u32 pvr)
{
    const cpu_table_entry* s = cpu_table;
    while ((pvr & s->pvr_mask) != s->pvr_value)
        s++;

    cpu_table_entry* t = &active_cpu_entry;
    cpu_table_entry old = *t;
    *t = *s;
    // A second identification from a logical PVR may land on an entry without counters;
    // the counters are those of the real processor, so they stay.
    if (old.num_pmcs && !t->num_pmcs) {
        t->num_pmcs = old.num_pmcs;
        t->pmc_type = old.pmc_type;
        t->oprofile_type = old.oprofile_type;
        t->oprofile_mmcra_sihv = old.oprofile_mmcra_sihv;
        t->oprofile_mmcra_sipr = old.oprofile_mmcra_sipr;
        t->oprofile_mmcra_clear = old.oprofile_mmcra_clear;
        if (old.oprofile_cpu_type)
            t->oprofile_cpu_type = old.oprofile_cpu_type;
    }
    cur_cpu_spec = t;
    if (!base_platform_name)
        base_platform_name = t->platform;
    call_cpu_setup_hook(offset);
    return t;
}

// This build always runs at its link address.
extern "C" unsigned long runtime_reloc_offset() { return 0; }

unsigned long runtime_reloc_add(unsigned long addr) { return addr + runtime_reloc_offset(); }

}  // namespace varnu
