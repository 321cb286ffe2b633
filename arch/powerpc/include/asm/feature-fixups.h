// Code that differs between e500 variants is linked in its default form and patched once at
// boot from the CPU and MMU feature words. A feature section records where the default code
// is and what replaces it when (feature word & mask) != value.
#pragma once

#ifndef __ASSEMBLY__
#include <varnu/cpumask.h>
#include <varnu/types.h>

// A feature section in inline assembly whose replacement is empty (no-ops when the feature
// test fails). start/end are local labels of the section ("97b", "98b"); mask and value are
// the same operand here: the section stays when the feature bit is set.
#define __FTR_SECTION_EMPTY_ALT(list, start, end, feature)                               \
    ".pushsection " list ", \"a\"\n"                                                     \
    ".balign 4\n"                                                                        \
    "99:\t.long " feature ", " feature ", " start " - 99b, " end " - 99b, " end " - 99b, " \
    end " - 99b\n"                                                                       \
    ".popsection\n"
#define CPU_FTR_SECTION_EMPTY_ALT(start, end, feature) \
    __FTR_SECTION_EMPTY_ALT("__ftr_fixup", start, end, feature)
#define MMU_FTR_SECTION_EMPTY_ALT(start, end, feature) \
    __FTR_SECTION_EMPTY_ALT("__mmu_ftr_fixup", start, end, feature)

namespace varnu {

struct feature_fixup {
    u32 mask;
    u32 value;
    s32 start;      // offsets from the record's first byte
    s32 end;
    s32 alt_start;
    s32 alt_end;
};
static_assert(sizeof(feature_fixup) == 24);

struct barrier_site {
    s32 offset;  // to a two-instruction site
};

struct lwsync_site {
    s32 offset;  // to one instruction
};

struct btb_flush_site {
    s32 start;
    s32 end;
};

constexpr u32 PPC_INST_NOP = 0x60000000;
constexpr u32 PPC_INST_LWSYNC = 0x7c2004ac;
constexpr u32 PPC_INST_ISYNC = 0x4c00012c;
constexpr u32 PPC_INST_SYNC = 0x7c0004ac;
constexpr u32 CPU_FTR_LWSYNC = 0x00000080;

// Bits of security_features (its low word).
constexpr u64 SEC_FTR_SPEC_BAR_ORI31 = 0x0004;
constexpr u64 SEC_FTR_BCCTRL_SERIALISED = 0x0008;
constexpr u64 SEC_FTR_COUNT_CACHE_DISABLED = 0x0020;
constexpr u64 SEC_FTR_BNDS_CHK_SPEC_BAR = 0x0100;
constexpr u64 SEC_FTR_FAVOUR_SECURITY = 0x0200;
// The speculation facts and needs of the processors this image runs on (low word; the high
// word is 0): bounds checks need a speculation barrier, firmware favours security, and no
// ori-based barrier, serialised indirect branches or disabled branch cache to rely on.
extern u64 security_features;

extern u32 cpu_features_at_fixup;
extern u32 mmu_features_at_fixup;
extern bool nospec_barrier_active;
extern bool branch_flush_reported;
extern bool spectre_v1_off;
extern bool spectre_v2_off;

struct vm_range;
// Each CPU's poke page, through which insn_patch writes once it exists (late initcalls).
extern vm_range* text_poke_alias[NR_CPUS];

// Boot: patch the kernel's lists with the active CPU record's feature words. Called by the
// CPU identification once cur_cpu_spec is set, before any patched code runs.
void boot_feature_fixups();
void feature_keys_ready();

void apply_cpu_feature_fixups(u32 word, feature_fixup* first, feature_fixup* end);
void patch_lwsync_sites(u32 cpu_features, lwsync_site* first, lwsync_site* end);
void patch_speculation_barriers(bool enable, barrier_site* first, barrier_site* end);
void barrier_nospec_apply(bool enable);
// The boot set-up of the bounds-check barrier and of the branch-predictor mitigation (after
// the board's set-up hook; the options "nospectre_v1", "nospectre_v2" and "mitigations=off"
// keep them off).
void barrier_nospec_boot();
void spectre_v2_boot();
// The debugfs attribute "barrier_nospec": 0 or 1; another value is -EINVAL.
int barrier_nospec_get(void* data, u64* val);
int barrier_nospec_set(void* data, u64 val);
void btb_flush_apply();

[[nodiscard]] int insn_patch(u32* addr, u32 insn);
[[nodiscard]] int insn_patch_direct(u32* addr, u32 insn);
[[nodiscard]] int insn_patch_store(u32* exec_addr, u32 insn, u32* write_addr);

// Branch encoders and decoders.
int branch_offset_in_range(long offset);
int cond_branch_offset_in_range(long offset);
u32 encode_cond_branch(unsigned long addr, unsigned long target, u32 flags);
int is_relative_branch(u32 insn);
unsigned long branch_dest(const u32* insn);
u32 branch_relocate(unsigned long new_addr, const u32* src);

// Patch sites of the memory copy and fill routines (arch/powerpc/lib/string.cpp), which the
// early machine set-up rewrites once the caches are on: the copy's site and the non-zero
// fill's store-multiple site become no-ops, and the fill's unconditional branch becomes a
// "bne" to the same target.
extern "C" u32 memcpy_cacheline_site[];
extern "C" u32 memset_zero_site[];
extern "C" u32 memset_fill_site[];

}  // namespace varnu
#endif
