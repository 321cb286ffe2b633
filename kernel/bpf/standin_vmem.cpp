// Stand-ins for the neighbouring verifier functions that the memory checks call.
#include <varnu/bpf_verifier.h>
#include <varnu/errno.h>

#include "verifier_internal.h"

namespace varnu {

// Keeps liveness, precision and value bounds of registers up to date for the memory checks, and
// reports references still held by the active frame.
int mark_read_up(verifier_env*, const verifier_reg* reg, verifier_reg* parent, u32 flag)
{
    // A register already written in this state hides its direct parent's value, so the read is not
    // passed up to that parent.
    if (parent && !(reg->liveness & LIVE_WRITTEN && parent == reg->parent))
        parent->liveness |= flag;
    return 0;
}

int mark_precise_chain(verifier_env* env, u32 regno)
{
    active_frame(env)->regs[regno].precise = true;
    return 0;
}

void truncate_reg(verifier_reg* reg, u32 size)
{
    // Size 8 is handled apart because shifting a 64-bit value by 64 is undefined.
    u64 mask = size >= 8 ? ~0ull : (1ull << (size * 8)) - 1;
    reg->var_off = tnum_cast(reg->var_off, u8(size));
    // Bounds survive only if the cut-off bits agree: for size 1, 0x101..0x105 becomes 1..5, while
    // 0x1ff..0x201 wraps and widens to 0..255.
    if ((reg->umin_value & ~mask) == (reg->umax_value & ~mask)) {
        reg->umin_value &= mask;
        reg->umax_value &= mask;
    } else {
        reg->umin_value = 0;
        reg->umax_value = mask;
    }
    reg->smin_value = s64(reg->umin_value);
    reg->smax_value = s64(reg->umax_value);
}

void log_source_line(verifier_env*, u32, const char*, ...) {}

int check_reference_leak(verifier_env* env)
{
    verifier_frame* f = active_frame(env);
    for (u32 i = 0; i < f->held_ref_count; i++)
        verifier_msg(env, "Unreleased reference id=%d alloc_insn=%d\n", int(f->held_refs[i].id),
                     int(f->held_refs[i].at_insn));
    return f->held_ref_count ? -EINVAL : 0;
}

}  // namespace varnu
