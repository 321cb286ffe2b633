// The verifier's arithmetic. Scalars keep their tracked number and four bounds as tight as the
// operation allows; the memory and helper checks rely on them. Pointers allow only the
// arithmetic that keeps them meaningful, and for unprivileged loaders every pointer add or sub
// with a register operand is recorded for masking (the rewrites insert the masks) and its
// truncated result explored on a speculative path. The conditional jumps that refine these
// bounds are in verifier_branch.cpp.
//
// All bound arithmetic is on 64-bit two's complement values and wraps; overflow is detected
// explicitly, never relied on.
#include <varnu/bpf_verifier.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>

#include "disasm.h"
#include "verifier_internal.h"

namespace varnu {

namespace {

// Tracks what a 32-bit or 64-bit arithmetic instruction does to its destination register, or
// refuses the instruction. verify_alu_insn checks the encoding and the operands, then hands mov to
// check_mov and the two-operand operations to alu_update. That function works out which operand is
// the pointer and calls pointer_alu, or scalar_alu when both are numbers. Both edit the live
// register in the active frame and share the mask record in env->aux at cur_idx, where paths
// through one instruction must agree. For a pointer add or sub, sanitize_ptr_alu runs twice,
// before the result is computed and after its bounds are checked.
constexpr u64 U32_MAX_VAL = 0xffffffffull;

// Sanitation failure reasons of pointer arithmetic.
enum sanitize_reason : int {
    // The values are negative so that 0 can mean success; sanitize_err turns each reason into a
    // message and -EACCES.
    SANITIZE_MIXED_BOUNDS = -1,
    SANITIZE_TYPE = -2,
    SANITIZE_PATHS = -3,
    SANITIZE_LIMIT = -4,
    SANITIZE_PUSH = -5,
};

// The first phase's record of one pointer add or sub, committed by the second phase.
struct sanitize_record {
    // Filled only on non-speculative paths; its limit is the pointer's distance before the move,
    // which the second phase compares with the distance after it.
    insn_aux aux;
    // Kept from the first phase, because both limits must be measured in the same direction for
    // their difference to be the distance moved.
    bool mask_downwards;
};

u8 insn_class(const bpf_insn* insn) { return insn->code & 0x07; }
u8 insn_op(const bpf_insn* insn) { return insn->code & 0xf0; }
bool insn_src_reg(const bpf_insn* insn) { return insn->code & BPF_SRC_X; }

verifier_reg* cur_regs(verifier_env* env) { return active_frame(env)->regs; }

bool reg_is_scalar(const verifier_reg* reg) { return reg->type == REG_SCALAR; }

// A pointer that an unprivileged loader may not see as a number.
bool leaks_pointer(verifier_env* env, u32 regno) { return !env->privileged && is_pointer_value(env, regno); }

void set_full_signed(verifier_reg* reg)
{
    reg->smin_value = SCALAR_SMIN;
    reg->smax_value = SCALAR_SMAX;
}

void set_full_unsigned(verifier_reg* reg)
{
    reg->umin_value = 0;
    reg->umax_value = SCALAR_UMAX;
}

// Bounds that cannot come from a real value: a constant whose bounds are not that single value,
// or an inverted pair. They come from paths that cannot happen.
bool bounds_unusable(const verifier_reg* reg)
{
    // The first test catches a register whose bits say one value while its bounds still span
    // several, for example var_off 5 with umin 0 and umax 9.
    if (tnum_is_known(reg->var_off) &&
        (reg->smin_value != reg->smax_value || reg->umin_value != reg->umax_value))
        return true;
    return reg->smin_value > reg->smax_value || reg->umin_value > reg->umax_value;
}

// The signed sum and difference of two bound pairs, the full range when either end overflows.
void signed_add_bounds(verifier_reg* dst, s64 amin, s64 amax, s64 bmin, s64 bmax)
{
    s64 lo, hi;
    if (__builtin_add_overflow(amin, bmin, &lo) || __builtin_add_overflow(amax, bmax, &hi)) {
        set_full_signed(dst);
        return;
    }
    dst->smin_value = lo;
    dst->smax_value = hi;
}

void signed_sub_bounds(verifier_reg* dst, s64 amin, s64 amax, s64 bmin, s64 bmax)
{
    s64 lo, hi;
    // The lowest difference takes away the largest subtrahend and the highest takes away the
    // smallest: [10, 20] - [3, 5] gives [5, 17]. Swapping bmin and bmax would give a range that
    // leaves out real results.
    if (__builtin_sub_overflow(amin, bmax, &lo) || __builtin_sub_overflow(amax, bmin, &hi)) {
        set_full_signed(dst);
        return;
    }
    dst->smin_value = lo;
    dst->smax_value = hi;
}

void unsigned_add_bounds(verifier_reg* dst, u64 amin, u64 amax, u64 bmin, u64 bmax)
{
    // An unsigned sum that wrapped is smaller than either operand, so one compare per end detects
    // it. If only the upper end wraps, the results fall in two separate pieces, which one pair can
    // describe only as the full range.
    if (amin + bmin < amin || amax + bmax < amax) {
        set_full_unsigned(dst);
        return;
    }
    dst->umin_value = amin + bmin;
    dst->umax_value = amax + bmax;
}

void unsigned_sub_bounds(verifier_reg* dst, u64 amin, u64 amax, u64 bmin, u64 bmax)
{
    // amin - bmax is the smallest difference, so if it does not go below zero no other one does.
    // [4, 20] - [3, 5] could reach -1, which wraps to a huge value, and the pair is widened to
    // everything.
    if (amin < bmax) {
        set_full_unsigned(dst);
        return;
    }
    dst->umin_value = amin - bmax;
    dst->umax_value = amax - bmin;
}

// ---- Scalar arithmetic ---------------------------------------------------------------------

// dst op= src for two scalars; src is a copy (it may be the immediate's fake register).
int scalar_alu(verifier_env* env, const bpf_insn* insn, verifier_reg* dst, verifier_reg src)
{
    u8 op = insn_op(insn);
    bool is64 = insn_class(insn) == BPF_CLASS_ALU64;
    u64 width = is64 ? 64 : 32;

    // 32-bit operations read only the low halves, so both operands are cut first. The result is
    // cut again at the end, because a sum of two 32-bit values may need 33 bits.
    if (!is64) {
        truncate_reg(dst, 4);
        truncate_reg(&src, 4);
    }
    bool src_known = tnum_is_known(src.var_off);
    // Only add, sub and and are modelled with an unknown right operand. The cases below for the
    // other operations may therefore take src as a single constant with umin equal to umax.
    if (bounds_unusable(&src) || (!src_known && op != BPF_OP_ADD && op != BPF_OP_SUB && op != BPF_OP_AND)) {
        set_reg_unknown(env, dst);
        return 0;
    }

    if ((op == BPF_OP_ADD || op == BPF_OP_SUB) && insn_src_reg(insn) && !env->privileged) {
        // A scalar add here and a pointer add on another path would need different masks.
        insn_aux* aux = &env->aux[env->cur_idx];
        if (aux->mask_flags && (aux->mask_flags != MASK_SCALAR_ONLY || aux->mask_limit)) {
            verifier_msg(env, "R%d tried to %s from different maps, paths or scalars, %s\n", bpf_dst(*insn),
                         op == BPF_OP_ADD ? "add" : "sub", "pointer arithmetic with it prohibited for !root");
            return -EACCES;
        }
        aux->mask_flags = MASK_SCALAR_ONLY;
        aux->mask_limit = 0;
    }

    switch (op) {
    case BPF_OP_ADD:
        signed_add_bounds(dst, dst->smin_value, dst->smax_value, src.smin_value, src.smax_value);
        unsigned_add_bounds(dst, dst->umin_value, dst->umax_value, src.umin_value, src.umax_value);
        dst->var_off = tnum_add(dst->var_off, src.var_off);
        break;
    case BPF_OP_SUB:
        signed_sub_bounds(dst, dst->smin_value, dst->smax_value, src.smin_value, src.smax_value);
        unsigned_sub_bounds(dst, dst->umin_value, dst->umax_value, src.umin_value, src.umax_value);
        dst->var_off = tnum_sub(dst->var_off, src.var_off);
        break;
    case BPF_OP_MUL:
        dst->var_off = tnum_mul(dst->var_off, src.var_off);
        // With both operands at most 0xffffffff the largest product is 0xfffffffe00000001, which
        // still fits in 64 bits. The multiplications below this test therefore cannot wrap.
        if (dst->smin_value < 0 || src.smin_value < 0 || dst->umax_value > U32_MAX_VAL ||
            src.umax_value > U32_MAX_VAL) {
            // Products of these may overflow: only the known bits are left.
            set_full_signed(dst);
            set_full_unsigned(dst);
            bounds_from_var_off(dst);
            break;
        }
        dst->umin_value *= src.umin_value;
        dst->umax_value *= src.umax_value;
        // A product above the signed maximum would turn negative when cast, so the signed pair is
        // given up while the unsigned pair stays exact.
        if (dst->umax_value > u64(SCALAR_SMAX)) {
            set_full_signed(dst);
        } else {
            dst->smin_value = s64(dst->umin_value);
            dst->smax_value = s64(dst->umax_value);
        }
        break;
    case BPF_OP_AND:
    case BPF_OP_OR: {
        bool is_and = op == BPF_OP_AND;
        if (src_known && tnum_is_known(dst->var_off)) {
            u64 v = is_and ? dst->var_off.value & src.var_off.value : dst->var_off.value | src.var_off.value;
            set_reg_const(dst, v);
            break;
        }
        // Taken before the unsigned bounds are rewritten. With both sign bits clear the result is
        // non-negative too, so the unsigned bounds can be reused as signed ones.
        bool nonneg = dst->smin_value >= 0 && src.smin_value >= 0;
        // An and cannot exceed either operand and is at least its known one bits: an unknown value
        // and 0xff gives [0, 255]. An or is at least the larger operand and at most all bits that
        // may be set: a value in [0, 7] or 8 gives [8, 15].
        if (is_and) {
            dst->var_off = tnum_and(dst->var_off, src.var_off);
            dst->umin_value = dst->var_off.value;
            dst->umax_value = min(dst->umax_value, src.umax_value);
        } else {
            dst->var_off = tnum_or(dst->var_off, src.var_off);
            dst->umin_value = max(dst->umin_value, src.umin_value);
            dst->umax_value = dst->var_off.value | dst->var_off.mask;
        }
        if (nonneg) {
            dst->smin_value = s64(dst->umin_value);
            dst->smax_value = s64(dst->umax_value);
        } else {
            set_full_signed(dst);
        }
        bounds_from_var_off(dst);
        break;
    }
    case BPF_OP_LSH:
        // A count of the operand width or more has no result to model, so dst becomes unknown. The
        // check also keeps the shifts done here on the bounds themselves below 64.
        if (src.umax_value >= width) {
            set_reg_unknown(env, dst);
            break;
        }
        set_full_signed(dst);
        // The upper bound must still fit after the shift. With a count of 4 the limit is 2^59,
        // which moves to 2^63; anything larger might lose its top bits and make the shifted bounds
        // wrong.
        if (dst->umax_value > (1ull << (63 - src.umax_value))) {
            set_full_unsigned(dst);
        } else {
            dst->umin_value <<= src.umin_value;
            dst->umax_value <<= src.umax_value;
        }
        dst->var_off = tnum_lshift(dst->var_off, u8(src.umin_value));
        bounds_from_var_off(dst);
        break;
    case BPF_OP_RSH:
        if (src.umax_value >= width) {
            set_reg_unknown(env, dst);
            break;
        }
        // The shift brings zeros in at the top, so a negative value may become a large positive
        // one and the old signed bounds say nothing about the result. The unsigned ones still
        // hold: [8, 40] shifted right by 2 gives [2, 10].
        set_full_signed(dst);
        dst->var_off = tnum_rshift(dst->var_off, u8(src.umin_value));
        dst->umin_value >>= src.umax_value;
        dst->umax_value >>= src.umin_value;
        bounds_from_var_off(dst);
        break;
    case BPF_OP_ARSH: {
        if (src.umax_value >= width) {
            set_reg_unknown(env, dst);
            break;
        }
        // src is a constant here: both signed bounds move by the same shift.
        u8 shift = u8(src.umin_value);
        if (is64) {
            dst->smin_value >>= shift;
            dst->smax_value >>= shift;
        } else {
            // The sign bit of a 32-bit operand is bit 31, while the tracked bounds are
            // zero-extended. Each is therefore shifted as s32 and widened without sign: 0x80000000
            // shifted by 4 becomes 0xf8000000, not a negative 64-bit number.
            dst->smin_value = s64(u64(u32(s32(dst->smin_value) >> shift)));
            dst->smax_value = s64(u64(u32(s32(dst->smax_value) >> shift)));
        }
        dst->var_off = tnum_arshift(dst->var_off, shift, u8(width));
        set_full_unsigned(dst);
        bounds_from_var_off(dst);
        break;
    }
    default:
        set_reg_unknown(env, dst);
        break;
    }

    if (!is64)
        truncate_reg(dst, 4);
    // These steps come after the truncation so that they tighten the final value; run earlier,
    // they would work on high bits that a 32-bit result does not keep.
    bounds_sign_sync(dst);
    var_off_from_bounds(dst);
    return 0;
}

// ---- Pointer arithmetic --------------------------------------------------------------------

// The offset a pointer of type `type` may carry: -EINVAL (logged) beyond 2^29 either way.
int check_sane_offset(verifier_env* env, const verifier_reg* reg, u32 type)
{
    const char* name = reg_type_name(type);
    s64 val = s64(reg->var_off.value);
    s64 smin = reg->smin_value;
    // A known value is tested through var_off and a range through smin. smax is not tested, so a
    // wide range above a small minimum passes and stays in the bounds for later checks.
    if (tnum_is_known(reg->var_off) && (val >= VERIFIER_OFFSET_LIMIT || val <= -VERIFIER_OFFSET_LIMIT)) {
        verifier_msg(env, "math between %s pointer and %lld is not allowed\n", name, (long long)val);
        return -EINVAL;
    }
    if (reg->off >= VERIFIER_OFFSET_LIMIT || reg->off <= -VERIFIER_OFFSET_LIMIT) {
        verifier_msg(env, "%s pointer offset %d is not allowed\n", name, reg->off);
        return -EINVAL;
    }
    // The general test below would refuse this value as well; it is picked out first to report a
    // missing lower bound rather than a huge negative number.
    if (smin == SCALAR_SMIN) {
        verifier_msg(env, "math between %s pointer and register with unbounded min value is not allowed\n", name);
        return -EINVAL;
    }
    if (smin >= VERIFIER_OFFSET_LIMIT || smin <= -VERIFIER_OFFSET_LIMIT) {
        verifier_msg(env, "value %lld makes %s pointer be out of bounds\n", (long long)smin, name);
        return -EINVAL;
    }
    return 0;
}

// How far the pointer may move before leaving its object, in the masking direction.
int ptr_mask_limit(const verifier_reg* ptr, bool mask_downwards, u32* limit)
{
    u32 max, lim;
    switch (ptr->type) {
    case REG_STACK:
        // Stack offsets are negative from the frame top, so the negated offset is the distance to
        // the top: 16 for a pointer at -16. The extra one lets a distance equal to the whole stack
        // through when masking downwards. An offset above the top wraps to a huge distance, which
        // the compare below refuses.
        max = u32(VERIFIER_STACK_LIMIT) + mask_downwards;
        lim = u32(-(s64(ptr->var_off.value) + ptr->off));
        break;
    case REG_MAP_VALUE:
        max = ptr->map_ptr->value_size;
        // The limit is the pointer's largest offset into the value when it moves up and its
        // smallest when it moves down, with the fixed part added to the variable one.
        lim = u32((mask_downwards ? u64(ptr->smin_value) : ptr->umax_value) + u64(s64(ptr->off)));
        break;
    default:
        return SANITIZE_TYPE;
    }
    if (lim >= max)
        return SANITIZE_LIMIT;
    *limit = lim;
    return 0;
}

int record_mask(insn_aux* aux, u8 flags, u32 limit)
{
    // Zero flags mean that nothing is recorded yet. The instruction is rewritten once for all
    // paths, so a second path must bring the same flags and limit or be refused.
    if (aux->mask_flags && (aux->mask_flags != flags || aux->mask_limit != limit))
        return SANITIZE_PATHS;
    aux->mask_flags = flags;
    aux->mask_limit = limit;
    return 0;
}

// One phase of the masking record of pointer add/sub (commit: the second phase, ptr is the
// result). 0 or a sanitize_reason.
int sanitize_ptr_alu(verifier_env* env, const bpf_insn* insn, const verifier_reg* ptr, const verifier_reg* off,
                     verifier_reg* dst, sanitize_record* rec, bool commit)
{
    bool is_add = insn_op(insn) == BPF_OP_ADD;
    bool off_known = tnum_is_known(off->var_off);
    bool ptr_is_dst = ptr == dst;

    if (env->privileged || !insn_src_reg(insn))
        return 0;
    // Speculative paths only explore: they record nothing, so there is nothing to commit.
    bool speculative = env->cur_state->speculative;
    u32 limit;
    int err;
    if (commit) {
        if (speculative)
            return 0;
        err = ptr_mask_limit(ptr, rec->mask_downwards, &limit);
        if (err)
            return err;
        // The mask bounds the distance the pointer moves.
        s64 diff = s64(rec->aux.mask_limit) - s64(limit);
        // For a map value pointer at offset 0 and an offset in [0, 15], the limit is 0 before the
        // add and 15 after it, so 15 is recorded. Moving down makes the difference negative, hence
        // the absolute value.
        return record_mask(&env->aux[env->cur_idx], rec->aux.mask_flags, u32(diff < 0 ? -diff : diff));
    }
    if (!speculative) {
        // A mask covers one direction only. An offset in [-4, 8] could move the pointer either
        // way, so no single limit would fit it.
        if (!off_known && (off->smin_value < 0) != (off->smax_value < 0))
            return SANITIZE_MIXED_BOUNDS;
        // Adding a negative offset and subtracting a non-negative one both move the pointer down;
        // subtracting a value in [1, 8] is such a case.
        rec->mask_downwards = (is_add && off->smin_value < 0) || (!is_add && off->smin_value >= 0);
        err = ptr_mask_limit(ptr, rec->mask_downwards, &limit);
        if (err)
            return err;
        u8 flags = off->smin_value < 0 ? MASK_NEG_OFFSET : 0;
        flags |= off_known ? MASK_IMMEDIATE : 0;
        flags |= ptr_is_dst ? MASK_SRC_OPERAND : MASK_DST_OPERAND;
        // Masks that differ by path must not be pruned into one another.
        if (!off_known)
            env->no_prune_scalars = true;
        // rec starts out zeroed, so this first write cannot conflict. Disagreement between paths
        // shows up only in the second phase, against the shared env->aux entry.
        err = record_mask(&rec->aux, flags, limit);
        if (err)
            return err;
    }
    if (off_known)
        return 0;

    // The masked offset may be cut to 0 under misprediction: explore ptr itself as the result.
    verifier_reg saved;
    // When the offset sits in dst, the pointer is put there for the moment of the push, so that
    // the pushed path starts with it as the result. The old dst then comes back for the normal
    // path.
    if (!ptr_is_dst) {
        saved = *dst;
        *dst = *ptr;
    }
    verifier_state* branch = push_branch(env, env->cur_idx + 1, env->cur_idx, true);
    if (!branch)
        return SANITIZE_PUSH;
    if (!ptr_is_dst)
        *dst = saved;
    return 0;
}

int sanitize_err(verifier_env* env, const bpf_insn* insn, int reason, bool off_is_dst)
{
    const char* why = "pointer arithmetic with it prohibited for !root";
    const char* op = insn_op(insn) == BPF_OP_ADD ? "add" : "sub";
    u32 dst = bpf_dst(*insn), src = bpf_src(*insn);
    switch (reason) {
    case SANITIZE_MIXED_BOUNDS:
        // The register number depends on which operand holds the offset: dst for scalar +=
        // pointer, otherwise src. The unsupported type message picks the opposite one, since it is
        // about the pointer.
        verifier_msg(env, "R%d has unknown scalar with mixed signed bounds, %s\n", off_is_dst ? dst : src, why);
        break;
    case SANITIZE_TYPE:
        verifier_msg(env, "R%d has pointer with unsupported alu operation, %s\n", off_is_dst ? src : dst, why);
        break;
    case SANITIZE_PATHS:
        verifier_msg(env, "R%d tried to %s from different maps, paths or scalars, %s\n", dst, op, why);
        break;
    case SANITIZE_LIMIT:
        verifier_msg(env, "R%d tried to %s beyond pointer bounds, %s\n", dst, op, why);
        break;
    case SANITIZE_PUSH:
        verifier_msg(env, "R%d could not be pushed for speculative verification, %s\n", dst, why);
        break;
    default:
        verifier_msg(env, "verifier internal error: unknown reason (%d)\n", reason);
        break;
    }
    return -EACCES;
}

// dst = ptr op off, where one of ptr and off may be dst itself.
int pointer_alu(verifier_env* env, const bpf_insn* insn, const verifier_reg* ptr_reg, const verifier_reg* off_reg)
{
    u32 dst_regno = bpf_dst(*insn);
    verifier_reg* dst = &cur_regs(env)[dst_regno];
    u8 op = insn_op(insn);
    // Copies: dst may be either operand and is written below.
    const verifier_reg ptr = *ptr_reg;
    const verifier_reg off = *off_reg;
    bool off_is_dst = off_reg == dst;
    bool known = tnum_is_known(off.var_off);
    sanitize_record rec{};

    // Such an offset belongs to a path that cannot happen, so the result becomes an unknown scalar
    // and the instruction is not refused.
    if (bounds_unusable(&off)) {
        set_reg_unknown(env, dst);
        return 0;
    }
    if (insn_class(insn) != BPF_CLASS_ALU64) {
        verifier_msg(env, "R%d 32-bit pointer arithmetic prohibited\n", dst_regno);
        return -EACCES;
    }
    switch (ptr.type) {
    case REG_MAP_VALUE_OR_NULL:
        verifier_msg(env, "R%d pointer arithmetic on %s prohibited, null-check it first\n", dst_regno,
                     reg_type_name(ptr.type));
        return -EACCES;
    case REG_MAP_PTR:
        // Adding a known 0 leaves a map pointer unchanged and is let through; every other
        // operation on it falls into the refusal below.
        if (known && off.var_off.value == 0 && op == BPF_OP_ADD)
            break;
        [[fallthrough]];
    case REG_PKT_END:
    case REG_SOCK:
    case REG_SOCK_OR_NULL:
    case REG_SOCK_COMMON:
    case REG_SOCK_COMMON_OR_NULL:
    case REG_TCP_SOCK:
    case REG_TCP_SOCK_OR_NULL:
    case REG_XDP_SOCK:
        verifier_msg(env, "R%d pointer arithmetic on %s prohibited\n", dst_regno, reg_type_name(ptr.type));
        return -EACCES;
    default:
        break;
    }

    dst->type = ptr.type;
    dst->id = ptr.id;
    // Both operands are held within the offset limit before they are combined, and the result is
    // checked again below, since two acceptable offsets may add up to one that is not.
    if (check_sane_offset(env, &off, ptr.type) || check_sane_offset(env, &ptr, ptr.type))
        return -EINVAL;

    bool is_pkt = reg_type_is_pkt_pointer(ptr.type);
    s32 fixed;
    int err;
    switch (op) {
    case BPF_OP_ADD:
    case BPF_OP_SUB: {
        bool is_add = op == BPF_OP_ADD;
        // ptr_reg is passed and not the copy, because sanitize_ptr_alu finds out by address
        // whether the pointer is dst. The offset is the copy, since dst may already have been
        // partly overwritten.
        err = sanitize_ptr_alu(env, insn, ptr_reg, &off, dst, &rec, false);
        if (err)
            return sanitize_err(env, insn, err, off_is_dst);
        dst = &cur_regs(env)[dst_regno];
        if (!is_add && off_is_dst) {
            verifier_msg(env, "R%d tried to subtract pointer from scalar\n", dst_regno);
            return -EACCES;
        }
        if (!is_add && ptr.type == REG_STACK) {
            verifier_msg(env, "R%d subtraction from stack pointer prohibited\n", dst_regno);
            return -EACCES;
        }
        dst->raw = ptr.raw;
        s64 v = s64(off.var_off.value);
        // The builtins compute the exact result and report whether it fits the 32-bit fixed part.
        // A constant that did not fit would go through the variable part instead.
        bool wraps = is_add ? __builtin_add_overflow(ptr.off, v, &fixed) : __builtin_sub_overflow(ptr.off, v, &fixed);
        if (known && !wraps) {
            // A constant moves the fixed part only.
            dst->smin_value = ptr.smin_value;
            dst->smax_value = ptr.smax_value;
            dst->umin_value = ptr.umin_value;
            dst->umax_value = ptr.umax_value;
            dst->var_off = ptr.var_off;
            dst->off = fixed;
            break;
        }
        if (is_add) {
            signed_add_bounds(dst, ptr.smin_value, ptr.smax_value, off.smin_value, off.smax_value);
            unsigned_add_bounds(dst, ptr.umin_value, ptr.umax_value, off.umin_value, off.umax_value);
            dst->var_off = tnum_add(ptr.var_off, off.var_off);
        } else {
            signed_sub_bounds(dst, ptr.smin_value, ptr.smax_value, off.smin_value, off.smax_value);
            unsigned_sub_bounds(dst, ptr.umin_value, ptr.umax_value, off.umin_value, off.umax_value);
            dst->var_off = tnum_sub(ptr.var_off, off.var_off);
        }
        dst->off = ptr.off;
        if (is_pkt) {
            // A new variable part: only a sub that cannot move forwards keeps the proved range.
            dst->id = ++env->last_id;
            if (is_add || off.smin_value < 0)
                dst->pkt_range = 0;
        }
        break;
    }
    case BPF_OP_AND:
    case BPF_OP_OR:
    case BPF_OP_XOR:
        verifier_msg(env, "R%d bitwise operator %s on pointer prohibited\n", dst_regno, bpf_alu_op_text(insn->code));
        return -EACCES;
    default:
        verifier_msg(env, "R%d pointer arithmetic with %s operator prohibited\n", dst_regno,
                     bpf_alu_op_text(insn->code));
        return -EACCES;
    }

    if (check_sane_offset(env, dst, dst->type))
        return -EINVAL;
    bounds_from_var_off(dst);
    bounds_sign_sync(dst);
    var_off_from_bounds(dst);

    // Unprivileged results must point inside the object already when they are computed, tested as
    // if one byte were accessed there, and not only when they are used.
    if (!env->privileged) {
        if (dst->type == REG_MAP_VALUE && check_map_value_range(env, dst_regno, dst->off, 1, false)) {
            verifier_msg(env, "R%d pointer arithmetic of map value goes out of range, prohibited for !root\n",
                         dst_regno);
            return -EACCES;
        }
        if (dst->type == REG_STACK &&
            check_stack_access(env, dst, s32(dst->off + s64(dst->var_off.value)), 1)) {
            verifier_msg(env, "R%d stack pointer arithmetic goes out of range, prohibited for !root\n", dst_regno);
            return -EACCES;
        }
    }

    // Runs last because it measures the limit from the final bounds of dst. Those must have been
    // tightened and range-checked first.
    err = sanitize_ptr_alu(env, insn, dst, &off, dst, &rec, true);
    if (err)
        return sanitize_err(env, insn, err, off_is_dst);
    return 0;
}

// Operations other than mov, neg and end, after the field checks.
int alu_update(verifier_env* env, const bpf_insn* insn)
{
    verifier_reg* regs = cur_regs(env);
    u32 dst_regno = bpf_dst(*insn), src_regno = bpf_src(*insn);
    verifier_reg* dst = &regs[dst_regno];

    if (insn_src_reg(insn)) {
        verifier_reg* src = &regs[src_regno];
        if (!reg_is_scalar(src)) {
            if (!reg_is_scalar(dst)) {
                // The difference of two pointers is a plain number that gives away address
                // information, so only a privileged loader gets it, and with no bounds.
                if (insn_op(insn) == BPF_OP_SUB && env->privileged) {
                    mark_reg_unknown(env, regs, dst_regno);
                    return 0;
                }
                verifier_msg(env, "R%d pointer %s pointer prohibited\n", dst_regno, bpf_alu_op_text(insn->code));
                return -EACCES;
            }
            // The pointer's new bounds are derived from this scalar, so its value must count as
            // exact when states are compared for pruning. The call comes before pointer_alu, which
            // overwrites dst.
            int err = mark_precise_chain(env, dst_regno);
            if (err)
                return err;
            // For scalar += pointer the roles are swapped: src is passed as the pointer and dst as
            // the offset, though the result still goes to dst.
            return pointer_alu(env, insn, src, dst);
        }
        if (!reg_is_scalar(dst)) {
            int err = mark_precise_chain(env, src_regno);
            if (err)
                return err;
            return pointer_alu(env, insn, dst, src);
        }
        return scalar_alu(env, insn, dst, *src);
    }
    verifier_reg imm{};
    imm.type = REG_SCALAR;
    // The immediate is sign-extended, so -8 becomes 0xfffffffffffffff8. For a 32-bit operation
    // scalar_alu cuts that to 0xfffffff8.
    set_reg_const(&imm, u64(s64(insn->imm)));
    if (!reg_is_scalar(dst))
        return pointer_alu(env, insn, dst, &imm);
    return scalar_alu(env, insn, dst, imm);
}

// The source operand of mov and the two-operand operations: a register source has immediate
// and offset 0 and must be readable, an immediate source has source register and offset 0.
int check_src_operand(verifier_env* env, const bpf_insn* insn, const char* kind)
{
    if (insn_src_reg(insn) ? insn->imm || insn->off : bpf_src(*insn) || insn->off) {
        verifier_msg(env, "%s uses reserved fields\n", kind);
        return -EINVAL;
    }
    return insn_src_reg(insn) ? check_reg_operand(env, bpf_src(*insn), OPERAND_SRC) : 0;
}

int check_mov(verifier_env* env, const bpf_insn* insn)
{
    u32 dst_regno = bpf_dst(*insn), src_regno = bpf_src(*insn);
    bool is64 = insn_class(insn) == BPF_CLASS_ALU64;
    int err;

    err = check_src_operand(env, insn, "BPF_MOV");
    if (err)
        return err;
    // dst must not be reset here, since source and destination may be the same register and its
    // state is still to be read.
    err = check_reg_operand(env, dst_regno, OPERAND_DST_KEEP);
    if (err)
        return err;

    verifier_reg* regs = cur_regs(env);
    verifier_reg* dst = &regs[dst_regno];
    if (!insn_src_reg(insn)) {
        set_reg_unknown(env, dst);
        // A 64-bit mov sign-extends the immediate and a 32-bit one clears the upper half: -1 gives
        // all ones in the first case and 0xffffffff in the second.
        set_reg_const(dst, is64 ? u64(s64(insn->imm)) : u64(u32(insn->imm)));
        return 0;
    }
    const verifier_reg* src = &regs[src_regno];
    if (is64) {
        // The whole state, read marks and parent link included: the copy is the same value.
        *dst = *src;
        dst->liveness |= LIVE_WRITTEN;
        dst->low32_def = 0;
        return 0;
    }
    if (!reg_is_scalar(src)) {
        if (!env->privileged) {
            verifier_msg(env, "R%d partial copy of pointer\n", src_regno);
            return -EACCES;
        }
        mark_reg_unknown(env, regs, dst_regno);
    } else {
        *dst = *src;
        dst->liveness |= LIVE_WRITTEN;
        // The index is stored plus one so that instruction 0 differs from 0, which the 64-bit copy
        // above stores for no such definition.
        dst->low32_def = env->cur_idx + 1;
    }
    truncate_reg(dst, 4);
    return 0;
}

}  // namespace

void truncate_reg(verifier_reg* reg, u32 size)
{
    // Nothing is cut at 8 bytes: keep the signed bounds, which the unsigned ones cannot replace.
    if (size >= 8)
        return;
    reg->var_off = tnum_cast(reg->var_off, u8(size));
    u64 mask = (1ull << (size * 8)) - 1;
    // The low parts stay in order only if both bounds share the bits cut off. At 4 bytes
    // [0x100000005, 0x100000009] becomes [5, 9], but [0xfffffffe, 0x100000001] wraps inside the
    // range and becomes [0, 0xffffffff].
    if ((reg->umin_value & ~mask) == (reg->umax_value & ~mask)) {
        reg->umin_value &= mask;
        reg->umax_value &= mask;
    } else {
        reg->umin_value = 0;
        reg->umax_value = mask;
    }
    // Below 8 bytes the value has its upper bits clear and cannot be negative, so the signed
    // bounds equal the unsigned ones.
    reg->smin_value = s64(reg->umin_value);
    reg->smax_value = s64(reg->umax_value);
}

int verify_alu_insn(verifier_env* env, const bpf_insn* insn)
{
    u8 op = insn_op(insn);
    bool is64 = insn_class(insn) == BPF_CLASS_ALU64;
    u32 dst_regno = bpf_dst(*insn), src_regno = bpf_src(*insn);
    int err;

    if (op == BPF_OP_NEG || op == BPF_OP_END) {
        if (op == BPF_OP_NEG) {
            if (insn_src_reg(insn) || src_regno || insn->off || insn->imm) {
                verifier_msg(env, "BPF_NEG uses reserved fields\n");
                return -EINVAL;
            }
        } else if (src_regno || insn->off || (insn->imm != 16 && insn->imm != 32 && insn->imm != 64) || is64) {
            verifier_msg(env, "BPF_END uses reserved fields\n");
            return -EINVAL;
        }
        // These operations have one operand, dst, which is read before it is written. It is
        // therefore checked as a source first and as a destination last.
        err = check_reg_operand(env, dst_regno, OPERAND_SRC);
        if (err)
            return err;
        if (leaks_pointer(env, dst_regno)) {
            verifier_msg(env, "R%d pointer arithmetic prohibited\n", dst_regno);
            return -EACCES;
        }
        return check_reg_operand(env, dst_regno, OPERAND_DST);
    }
    // mov leaves before the check that dst is readable, because it does not read the old value and
    // may be the first write to the register.
    if (op == BPF_OP_MOV)
        return check_mov(env, insn);
    if (op > BPF_OP_END) {
        verifier_msg(env, "invalid BPF_ALU opcode %x\n", op);
        return -EINVAL;
    }

    err = check_src_operand(env, insn, "BPF_ALU");
    if (err)
        return err;
    err = check_reg_operand(env, dst_regno, OPERAND_SRC);
    if (err)
        return err;
    if ((op == BPF_OP_DIV || op == BPF_OP_MOD) && !insn_src_reg(insn) && insn->imm == 0) {
        verifier_msg(env, "div by zero\n");
        return -EINVAL;
    }
    // The cast to u32 turns a negative count such as -1 into 0xffffffff, so one compare refuses
    // both negative and too large immediates.
    if ((op == BPF_OP_LSH || op == BPF_OP_RSH || op == BPF_OP_ARSH) && !insn_src_reg(insn) &&
        u32(insn->imm) >= (is64 ? 64u : 32u)) {
        verifier_msg(env, "invalid shift %d\n", insn->imm);
        return -EINVAL;
    }
    // Checked without resetting dst, whose old state is the left operand that alu_update still
    // needs.
    err = check_reg_operand(env, dst_regno, OPERAND_DST_KEEP);
    if (err)
        return err;
    return alu_update(env, insn);
}

}  // namespace varnu
