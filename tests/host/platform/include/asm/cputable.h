// Host stand-in for the processor description: the fields the portable code reads (the
// auxiliary vector's feature words, cache block sizes and platform name), with the
// architecture's names and feature bits. The host's running processor is described in
// tests/host/platform/exec_arch.cpp.
#pragma once

#include <varnu/types.h>

#define PPC_FEATURE_32 0x80000000
#define PPC_FEATURE_HAS_MMU 0x04000000
#define PPC_FEATURE_HAS_SPE 0x00800000
#define PPC_FEATURE_HAS_EFP_SINGLE 0x00400000
#define PPC_FEATURE_HAS_EFP_DOUBLE 0x00200000
#define PPC_FEATURE_BOOKE 0x00008000
#define PPC_FEATURE2_ISEL 0x08000000

namespace varnu {

struct cpu_table_entry {
    const char* cpu_name;
    u32 cpu_user_features;
    u32 cpu_user_features2;
    u32 icache_bsize;
    u32 dcache_bsize;
    const char* platform;
};

extern cpu_table_entry* cur_cpu_spec;
extern const char* base_platform_name;

}  // namespace varnu
