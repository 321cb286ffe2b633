// Stand-ins for the neighbouring verifier checks that the call checks use, until their own
// files land (removed at the merge).
#include <varnu/bpf_verifier.h>
#include <varnu/errno.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include "verifier_internal.h"

namespace varnu {

// Simple bodies for the register, memory, alignment and branch checks, working on the active frame
// or the current state of env. Refusals come back as a negative errno, mostly with a line in the
// verifier log. check_memory_access records stack bytes as written, and check_helper_memory later
// consults those same records before a helper may read the stack. push_branch forks the current
// state onto the env->pending list for a later walk.
int check_reg_operand(verifier_env* env, u32 regno, reg_operand_kind kind)
{
    if (regno >= VERIFIER_REGS) {
        verifier_msg(env, "R%d is invalid\n", regno);
        return -EINVAL;
    }
    verifier_reg* reg = &active_frame(env)->regs[regno];
    if (kind == OPERAND_SRC) {
        if (reg->type == REG_NOT_INIT) {
            verifier_msg(env, "R%d !read_ok\n", regno);
            return -EACCES;
        }
        return 0;
    }
    if (regno == VERIFIER_FP_REG) {
        verifier_msg(env, "frame pointer is read only\n");
        return -EACCES;
    }
    reg->liveness |= LIVE_WRITTEN;
    reg->low32_def = 0;
    // OPERAND_DST_KEEP stops short of this, so a caller can still read the old contents, as a move
    // of a register onto itself must.
    if (kind == OPERAND_DST)
        mark_reg_unknown(env, active_frame(env)->regs, regno);
    return 0;
}

int check_memory_access(verifier_env* env, u32 insn_idx, u32 regno, s32 off, u32 size_code, ctx_access_type type,
                        s32 value_regno, bool strict_once)
{
    const verifier_reg* reg = &active_frame(env)->regs[regno];
    if (reg->type != REG_STACK)
        return 0;
    s32 k = off + reg->off + s32(reg->var_off.value);
    if (k >= 0 || k < -512)
        return -EACCES;
    verifier_frame* f = env->cur_state->frame[reg->frame_index];
    // Rounds the depth up to whole 8-byte slots: k = -1 needs 8 bytes, k = -9 needs 16. The stack
    // has to grow before the slot is indexed below.
    u32 need = u32(-k + 7) & ~7u;
    if (need > f->stack_bytes && resize_stack(f, need, true))
        return -ENOMEM;
    // Slots count downwards from the frame pointer: k = -1 is slot 0 byte 0, k = -8 is slot 0 byte
    // 7, k = -9 is slot 1 byte 0.
    f->slots[(-k - 1) / 8].byte_kinds[(-k - 1) % 8] = SLOT_MISC;
    return 0;
}

int check_helper_memory(verifier_env* env, u32 regno, s32 size, bool zero_size_ok, helper_call_record* call)
{
    const verifier_reg* reg = &active_frame(env)->regs[regno];
    if (reg->type == REG_MAP_VALUE) {
        s64 lo = reg->off + s64(reg->var_off.value);
        if (lo < 0 || lo + size > s64(reg->map_ptr->value_size)) {
            verifier_msg(env, "invalid access to map value, value_size=%d off=%d size=%d\n", reg->map_ptr->value_size,
                         s32(lo), size);
            return -EACCES;
        }
        return 0;
    }
    if (reg_type_is_pkt_pointer(reg->type))
        return 0;
    if (reg->type != REG_STACK) {
        // A null pointer shows up here as a scalar known to be 0; it passes only with size 0 and
        // only where the caller allows an empty buffer.
        if (zero_size_ok && size == 0 && reg->type == REG_SCALAR && tnum_known_as(reg->var_off, 0))
            return 0;
        verifier_msg(env, "R%d type=%s expected=%s\n", regno, reg_type_name(reg->type), "fp");
        return -EACCES;
    }
    s32 lo = reg->off + s32(reg->var_off.value);
    // The range must lie wholly below the frame pointer: lo = -16 with size 16 ends at 0 and
    // passes, size 17 is refused.
    if (lo >= 0 || lo < -512 || lo + size > 0 || (size == 0 && !zero_size_ok)) {
        verifier_msg(env, "invalid stack type R%d off=%d access_size=%d\n", regno, lo, size);
        return -EACCES;
    }
    // A helper that fills the buffer needs no initialised bytes, so the range is left in the call
    // record and the read check below is skipped.
    if (call && call->helper_writes) {
        call->mem_reg = int(regno);
        call->mem_size = size;
        return 0;
    }
    const verifier_frame* f = env->cur_state->frame[reg->frame_index];
    for (s32 i = 0; i < size; i++) {
        s32 k = lo + i;
        u32 slot = u32(-k - 1) / 8;
        // A slot deeper than the frame has grown counts as invalid; without this test the lookup
        // would run past the slots array.
        u8 kind = slot < f->stack_bytes / 8 ? f->slots[slot].byte_kinds[(-k - 1) % 8] : u8(SLOT_INVALID);
        if (kind == SLOT_INVALID) {
            verifier_msg(env, "invalid indirect read from stack off %d+%d size %d\n", lo, i, size);
            return -EACCES;
        }
    }
    return 0;
}

int check_ctx_reg(verifier_env* env, const verifier_reg* reg, u32 regno)
{
    if (reg->off) {
        verifier_msg(env, "dereference of modified ctx ptr R%d off=%d disallowed\n", regno, reg->off);
        return -EACCES;
    }
    return 0;
}

int check_access_alignment(verifier_env* env, const verifier_reg* reg, s32 off, s32 size, bool strict_once)
{
    // Fixed and variable offsets are added before the test, since only the sum matters: a known 4
    // plus a fixed 2 gives 6, misaligned for size 4.
    if (!tnum_is_aligned(tnum_add(reg->var_off, tnum_const(u64(s64(reg->off + off)))), u64(size))) {
        verifier_msg(env, "misaligned access size %d\n", size);
        return -EACCES;
    }
    return 0;
}

int mark_precise_chain(verifier_env* env, u32 regno)
{
    active_frame(env)->regs[regno].precise = true;
    return 0;
}

int subprog_index_of(const verifier_env* env, s32 start)
{
    for (u32 i = 0; i < env->subprog_count; i++)
        if (s32(env->subprogs[i].start) == start)
            return int(i);
    return -ENOENT;
}

verifier_state* push_branch(verifier_env* env, s32 resume_idx, s32 branch_idx, bool speculative)
{
    auto* e = static_cast<pending_branch*>(kzalloc(sizeof(pending_branch), GFP_KERNEL));
    // A failed clone may leave a partly built state, so it is dropped before its entry is freed.
    if (!e || clone_state(&e->st, env->cur_state)) {
        if (e)
            drop_state(&e->st, false);
        kfree(e);
        return nullptr;
    }
    e->at_insn = u32(resume_idx);
    e->prev_idx = u32(branch_idx);
    // Or-ed in, so a branch forked from a speculative state stays speculative whatever the caller
    // passes.
    e->st.speculative |= speculative;
    e->next = env->pending;
    env->pending = e;
    env->pending_count++;
    // The entry stays owned by the pending list; the caller may adjust the state through this
    // pointer but must not free it.
    return &e->st;
}

}  // namespace varnu
