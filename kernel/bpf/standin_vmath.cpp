// Stand-ins for the neighbours' verifier functions that the arithmetic checks call, until
// their files exist: the simplest bodies that keep to the declared contracts.
#include <varnu/bpf_verifier.h>
#include <varnu/errno.h>
#include <varnu/slab.h>

#include "verifier_internal.h"

namespace varnu {

// Operand, range and branch checks for the arithmetic code, reading and updating registers of the
// active frame. Refused operands and ranges are logged and answered with -EINVAL or -EACCES.
// push_branch saves a copy of the current state at the head of env->pending.
int check_reg_operand(verifier_env* env, u32 regno, reg_operand_kind kind)
{
    if (regno >= VERIFIER_REGS) {
        verifier_msg(env, "R%d is invalid\n", regno);
        return -EINVAL;
    }
    verifier_reg* regs = active_frame(env)->regs;
    if (kind == OPERAND_SRC) {
        if (regs[regno].type == REG_NOT_INIT) {
            verifier_msg(env, "R%d !read_ok\n", regno);
            return -EACCES;
        }
        return 0;
    }
    if (regno == VERIFIER_FP_REG) {
        verifier_msg(env, "frame pointer is read only\n");
        return -EACCES;
    }
    const bpf_insn* insn = &env->prog->insns[env->cur_idx];
    regs[regno].liveness |= LIVE_WRITTEN;
    // Stored as index plus one, so an ALU instruction at index 0 gives 1 and 0 is left to mean no
    // 32-bit definition.
    regs[regno].low32_def = (insn->code & 7) == BPF_CLASS_ALU ? env->cur_idx + 1 : 0;
    if (kind == OPERAND_DST)
        mark_reg_unknown(env, regs, regno);
    return 0;
}

// Everything but a scalar counts as a pointer here, a register never initialised included.
bool is_pointer_value(verifier_env* env, u32 regno) { return active_frame(env)->regs[regno].type != REG_SCALAR; }

int check_map_value_range(verifier_env* env, u32 regno, s32 off, s32 size, bool)
{
    const verifier_reg* reg = &active_frame(env)->regs[regno];
    s64 lo = s64(off) + reg->smin_value;
    s64 hi = s64(off) + s64(reg->umax_value) + size;
    // The lowest address comes from the signed minimum, the highest from the unsigned maximum.
    // With value_size 16, off 0 and size 4, a maximum of 12 passes and 13 fails. The limit test is
    // needed because a huge umax_value turns negative in hi and would pass the size comparison.
    if (reg->smin_value == SCALAR_SMIN || lo < 0 || reg->umax_value >= u64(VERIFIER_OFFSET_LIMIT) ||
        hi > s64(reg->map_ptr->value_size)) {
        verifier_msg(env, "invalid access to map value, value_size=%d off=%d size=%d\n",
                     reg->map_ptr->value_size, off, size);
        return -EACCES;
    }
    return 0;
}

int check_stack_access(verifier_env* env, const verifier_reg* reg, s32 off, s32 size)
{
    // A variable offset is refused outright; a fixed one must lie from -VERIFIER_STACK_LIMIT to
    // -1.
    if (!tnum_is_known(reg->var_off) || off >= 0 || off < -VERIFIER_STACK_LIMIT) {
        verifier_msg(env, "invalid stack off=%d size=%d\n", off, size);
        return -EACCES;
    }
    return 0;
}

verifier_state* push_branch(verifier_env* env, s32 resume_idx, s32 branch_idx, bool speculative)
{
    auto* p = static_cast<pending_branch*>(kzalloc(sizeof(pending_branch), GFP_KERNEL));
    if (!p)
        return nullptr;
    if (clone_state(&p->st, env->cur_state)) {
        drop_state(&p->st, false);
        kfree(p);
        return nullptr;
    }
    // Speculation is inherited: passing false cannot clear it in a fork of a speculative state.
    p->st.speculative |= speculative;
    p->at_insn = u32(resume_idx);
    p->prev_idx = u32(branch_idx);
    p->next = env->pending;
    env->pending = p;
    env->pending_count++;
    return &p->st;
}

int mark_precise_chain(verifier_env* env, u32 regno)
{
    active_frame(env)->regs[regno].precise = true;
    return 0;
}

}  // namespace varnu
