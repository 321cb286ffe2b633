// Stand-ins for the neighbours' verifier functions the rewrites call.
#include <varnu/errno.h>

#include "verifier_internal.h"

namespace varnu {

// Answers two questions for the rewrites: which subprogram starts at a given instruction, and
// whether an instruction defines just the low 32 bits of its register.
int subprog_index_of(const verifier_env* env, s32 start)
{
    for (u32 i = 0; i < env->subprog_count; i++)
        if (s64(env->subprogs[i].start) == start)
            return int(i);
    return -ENOENT;
}

bool insn_defines_low32(const bpf_insn* insn)
{
    switch (insn->code & 0x07) {
    case BPF_CLASS_ALU:
        // A 64-bit byte swap is encoded in the 32-bit class, yet fills the whole register.
        return !((insn->code & 0xf0) == BPF_OP_END && insn->imm == 64);
    case BPF_CLASS_LDX:
        return (insn->code & 0x18) != BPF_SZ_DW;
    case BPF_CLASS_LD:
        return (insn->code & 0xe0) == BPF_MODE_ABS || (insn->code & 0xe0) == BPF_MODE_IND;
    default:
        return false;
    }
}

}  // namespace varnu
