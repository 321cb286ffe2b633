// The verifier's arithmetic and conditional jumps. Scalars keep their tracked number and four
// bounds as tight as the operation allows; the memory and helper checks rely on them. Pointers
// allow only the arithmetic that keeps them meaningful, and for unprivileged loaders every
// pointer add or sub with a register operand is recorded for masking (the rewrites insert the
// masks) and its truncated result explored on a speculative path. A conditional jump decides
// its outcome where the bounds allow and otherwise refines both sides by what it proves.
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

constexpr u64 U32_MAX_VAL = 0xffffffffull;
constexpr u64 HIGH_HALF = ~U32_MAX_VAL;

// Sanitation failure reasons of pointer arithmetic.
enum sanitize_reason : int {
    SANITIZE_MIXED_BOUNDS = -1,
    SANITIZE_TYPE = -2,
    SANITIZE_PATHS = -3,
    SANITIZE_LIMIT = -4,
    SANITIZE_PUSH = -5,
};

// The first phase's record of one pointer add or sub, committed by the second phase.
struct sanitize_record {
    insn_aux aux;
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
    if (__builtin_sub_overflow(amin, bmax, &lo) || __builtin_sub_overflow(amax, bmin, &hi)) {
        set_full_signed(dst);
        return;
    }
    dst->smin_value = lo;
    dst->smax_value = hi;
}

void unsigned_add_bounds(verifier_reg* dst, u64 amin, u64 amax, u64 bmin, u64 bmax)
{
    if (amin + bmin < amin || amax + bmax < amax) {
        set_full_unsigned(dst);
        return;
    }
    dst->umin_value = amin + bmin;
    dst->umax_value = amax + bmax;
}

void unsigned_sub_bounds(verifier_reg* dst, u64 amin, u64 amax, u64 bmin, u64 bmax)
{
    if (amin < bmax) {
        set_full_unsigned(dst);
        return;
    }
    dst->umin_value = amin - bmax;
    dst->umax_value = amax - bmin;
}

void sync_bounds(verifier_reg* reg)
{
    bounds_sign_sync(reg);
    var_off_from_bounds(reg);
    bounds_from_var_off(reg);
}

// ---- Scalar arithmetic ---------------------------------------------------------------------

// dst op= src for two scalars; src is a copy (it may be the immediate's fake register).
int scalar_alu(verifier_env* env, const bpf_insn* insn, verifier_reg* dst, verifier_reg src)
{
    u8 op = insn_op(insn);
    bool is64 = insn_class(insn) == BPF_CLASS_ALU64;
    u64 width = is64 ? 64 : 32;

    if (!is64) {
        truncate_reg(dst, 4);
        truncate_reg(&src, 4);
    }
    bool src_known = tnum_is_known(src.var_off);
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
        bool nonneg = dst->smin_value >= 0 && src.smin_value >= 0;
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
        if (src.umax_value >= width) {
            set_reg_unknown(env, dst);
            break;
        }
        set_full_signed(dst);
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
    if (tnum_is_known(reg->var_off) && (val >= VERIFIER_OFFSET_LIMIT || val <= -VERIFIER_OFFSET_LIMIT)) {
        verifier_msg(env, "math between %s pointer and %lld is not allowed\n", name, (long long)val);
        return -EINVAL;
    }
    if (reg->off >= VERIFIER_OFFSET_LIMIT || reg->off <= -VERIFIER_OFFSET_LIMIT) {
        verifier_msg(env, "%s pointer offset %d is not allowed\n", name, reg->off);
        return -EINVAL;
    }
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
        max = u32(VERIFIER_STACK_LIMIT) + mask_downwards;
        lim = u32(-(s64(ptr->var_off.value) + ptr->off));
        break;
    case REG_MAP_VALUE:
        max = ptr->map_ptr->value_size;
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
        return record_mask(&env->aux[env->cur_idx], rec->aux.mask_flags, u32(diff < 0 ? -diff : diff));
    }
    if (!speculative) {
        if (!off_known && (off->smin_value < 0) != (off->smax_value < 0))
            return SANITIZE_MIXED_BOUNDS;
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
        err = record_mask(&rec->aux, flags, limit);
        if (err)
            return err;
    }
    if (off_known)
        return 0;

    // The masked offset may be cut to 0 under misprediction: explore ptr itself as the result.
    verifier_reg saved;
    if (!ptr_is_dst) {
        saved = *dst;
        *dst = *ptr;
    }
    verifier_state* branch = push_branch(env, u32(env->cur_idx + 1), u32(env->cur_idx), true);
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
    if (check_sane_offset(env, &off, ptr.type) || check_sane_offset(env, &ptr, ptr.type))
        return -EINVAL;

    bool is_pkt = reg_type_is_pkt_pointer(ptr.type);
    s32 fixed;
    int err;
    switch (op) {
    case BPF_OP_ADD:
    case BPF_OP_SUB: {
        bool is_add = op == BPF_OP_ADD;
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
                if (insn_op(insn) == BPF_OP_SUB && env->privileged) {
                    mark_reg_unknown(env, regs, dst_regno);
                    return 0;
                }
                verifier_msg(env, "R%d pointer %s pointer prohibited\n", dst_regno, bpf_alu_op_text(insn->code));
                return -EACCES;
            }
            int err = mark_precise_chain(env, dst_regno);
            if (err)
                return err;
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
    err = check_reg_operand(env, dst_regno, OPERAND_DST_KEEP);
    if (err)
        return err;

    verifier_reg* regs = cur_regs(env);
    verifier_reg* dst = &regs[dst_regno];
    if (!insn_src_reg(insn)) {
        set_reg_unknown(env, dst);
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
        dst->low32_def = env->cur_idx + 1;
    }
    truncate_reg(dst, 4);
    return 0;
}

// ---- Conditional jumps ---------------------------------------------------------------------

// 1 taken, 0 not taken, -1 unknown, for scalar reg compared with val.
int branch_outcome(const verifier_reg* reg, u64 val, u8 op, bool is32)
{
    if (!reg_is_scalar(reg))
        return -1;
    verifier_reg r = *reg;
    s64 sval = s64(val);
    if (is32) {
        truncate_reg(&r, 4);
        // The low half's sign is known only when both ends agree on bit 31.
        if ((r.umin_value ^ r.umax_value) & (1ull << 31)) {
            r.smin_value = s64(s32(0x80000000u));
            r.smax_value = s64(0x7fffffff);
        }
        r.smin_value = s64(s32(u32(r.smin_value)));
        r.smax_value = s64(s32(u32(r.smax_value)));
        val = u32(val);
        sval = s64(s32(u32(val)));
    }
    bool known = tnum_is_known(r.var_off);
    switch (op) {
    case BPF_OP_JEQ:
        return known ? r.var_off.value == val : -1;
    case BPF_OP_JNE:
        return known ? r.var_off.value != val : -1;
    case BPF_OP_JSET:
        if (r.var_off.value & ~r.var_off.mask & val)
            return 1;
        if (!((r.var_off.value | r.var_off.mask) & val))
            return 0;
        return -1;
    case BPF_OP_JGT:
        return r.umin_value > val ? 1 : r.umax_value <= val ? 0 : -1;
    case BPF_OP_JGE:
        return r.umin_value >= val ? 1 : r.umax_value < val ? 0 : -1;
    case BPF_OP_JLT:
        return r.umax_value < val ? 1 : r.umin_value >= val ? 0 : -1;
    case BPF_OP_JLE:
        return r.umax_value <= val ? 1 : r.umin_value > val ? 0 : -1;
    case BPF_OP_JSGT:
        return r.smin_value > sval ? 1 : r.smax_value < sval ? 0 : -1;
    case BPF_OP_JSGE:
        return r.smin_value >= sval ? 1 : r.smax_value < sval ? 0 : -1;
    case BPF_OP_JSLT:
        return r.smax_value < sval ? 1 : r.smin_value >= sval ? 0 : -1;
    case BPF_OP_JSLE:
        return r.smax_value <= sval ? 1 : r.smin_value > sval ? 0 : -1;
    default:
        return -1;
    }
}

// reg <= u (unsigned); for 32-bit jumps u bounds the low half.
void refine_umax(verifier_reg* reg, u64 u, bool is32)
{
    if (is32) {
        tnum t = tnum_range(0, u);
        t.mask |= HIGH_HALF;
        reg->var_off = tnum_intersect(reg->var_off, t);
        u += (reg->var_off.value | reg->var_off.mask) & HIGH_HALF;
    }
    reg->umax_value = min(reg->umax_value, u);
}

void refine_umin(verifier_reg* reg, u64 l, bool is32)
{
    if (is32) {
        tnum t = tnum_range(l, U32_MAX_VAL);
        t.mask |= HIGH_HALF;
        reg->var_off = tnum_intersect(reg->var_off, t);
        l += reg->var_off.value & HIGH_HALF;
    }
    reg->umin_value = max(reg->umin_value, l);
}

// A 32-bit signed comparison says something about the 64-bit register only when its low half,
// read as a signed number, is the register itself.
bool low_half_is_value(const verifier_reg* reg, s64 sval)
{
    if (sval >= 0)
        return reg->smin_value >= 0 && reg->smax_value <= 0x7fffffff;
    return reg->smax_value <= 0 && reg->smin_value >= -0x80000000ll;
}

// Both sides of `reg op val`: t is the register in the taken branch, f in the fall-through.
void refine_by_value(verifier_reg* t, verifier_reg* f, u64 val, u8 op, bool is32)
{
    if (!reg_is_scalar(f))
        return;
    s64 sval = s64(val);
    u64 top = SCALAR_UMAX;
    if (is32) {
        val = u32(val);
        sval = s64(s32(u32(val)));
        top = U32_MAX_VAL;
    }
    switch (op) {
    case BPF_OP_JEQ:
    case BPF_OP_JNE: {
        verifier_reg* eq = op == BPF_OP_JEQ ? t : f;
        if (is32)
            eq->var_off = tnum{(eq->var_off.value & HIGH_HALF) | val, eq->var_off.mask & HIGH_HALF};
        else
            set_reg_const(eq, val);
        break;
    }
    case BPF_OP_JSET:
        f->var_off = tnum_and(f->var_off, tnum_const(~val));
        if (val && !(val & (val - 1)))
            t->var_off = tnum_or(t->var_off, tnum_const(val));
        break;
    case BPF_OP_JGT:
    case BPF_OP_JGE:
    case BPF_OP_JLT:
    case BPF_OP_JLE: {
        // One side is below an upper bound, the other above a lower bound.
        bool gt_side = op == BPF_OP_JGT || op == BPF_OP_JGE;
        bool inclusive = op == BPF_OP_JGE || op == BPF_OP_JLE;
        verifier_reg* upper = gt_side ? f : t;
        verifier_reg* lower = gt_side ? t : f;
        bool upper_excl = gt_side == inclusive;  // jge's fall-through, jlt's taken branch
        if (!upper_excl)
            refine_umax(upper, val, is32);
        else if (val)
            refine_umax(upper, val - 1, is32);
        if (upper_excl)
            refine_umin(lower, val, is32);
        else if (val != top)
            refine_umin(lower, val + 1, is32);
        break;
    }
    case BPF_OP_JSGT:
    case BPF_OP_JSGE:
    case BPF_OP_JSLT:
    case BPF_OP_JSLE: {
        if (is32 && !low_half_is_value(f, sval))
            break;
        bool gt_side = op == BPF_OP_JSGT || op == BPF_OP_JSGE;
        bool inclusive = op == BPF_OP_JSGE || op == BPF_OP_JSLE;
        verifier_reg* upper = gt_side ? f : t;
        verifier_reg* lower = gt_side ? t : f;
        bool upper_excl = gt_side == inclusive;
        // Wrapping at the ends only ever gives the full bound back.
        s64 hi = upper_excl ? s64(u64(sval) - 1) : sval;
        s64 lo = upper_excl ? sval : s64(u64(sval) + 1);
        if (!(upper_excl && sval == SCALAR_SMIN))
            upper->smax_value = min(upper->smax_value, hi);
        if (!(!upper_excl && sval == SCALAR_SMAX))
            lower->smin_value = max(lower->smin_value, lo);
        break;
    }
    default:
        break;
    }
    sync_bounds(t);
    sync_bounds(f);
}

// `val op reg`: the same as `reg op' val` with the comparison mirrored.
void refine_by_value_inv(verifier_reg* t, verifier_reg* f, u64 val, u8 op, bool is32)
{
    switch (op) {
    case BPF_OP_JGT: op = BPF_OP_JLT; break;
    case BPF_OP_JGE: op = BPF_OP_JLE; break;
    case BPF_OP_JLT: op = BPF_OP_JGT; break;
    case BPF_OP_JLE: op = BPF_OP_JGE; break;
    case BPF_OP_JSGT: op = BPF_OP_JSLT; break;
    case BPF_OP_JSGE: op = BPF_OP_JSLE; break;
    case BPF_OP_JSLT: op = BPF_OP_JSGT; break;
    case BPF_OP_JSLE: op = BPF_OP_JSGE; break;
    default: break;
    }
    refine_by_value(t, f, val, op, is32);
}

// Two scalars proved equal: each gets what either knows.
void combine_equal(verifier_reg* a, verifier_reg* b)
{
    a->umin_value = b->umin_value = max(a->umin_value, b->umin_value);
    a->umax_value = b->umax_value = min(a->umax_value, b->umax_value);
    a->smin_value = b->smin_value = max(a->smin_value, b->smin_value);
    a->smax_value = b->smax_value = min(a->smax_value, b->smax_value);
    a->var_off = b->var_off = tnum_intersect(a->var_off, b->var_off);
    bounds_from_var_off(a);
    sync_bounds(a);
    bounds_from_var_off(b);
    sync_bounds(b);
}

// Every register and spilled register of every frame of st.
template <typename Fn>
void for_each_reg(verifier_state* st, Fn fn)
{
    for (u32 i = 0; i <= st->top_frame; i++) {
        verifier_frame* frame = st->frame[i];
        for (u32 r = 0; r < VERIFIER_REGS; r++)
            fn(&frame->regs[r]);
        for (u32 s = 0; s < frame->stack_bytes / 8; s++)
            if (frame->slots[s].byte_kinds[0] == SLOT_SPILL)
                fn(&frame->slots[s].spilled_reg);
    }
}

void mark_null_checked(verifier_reg* reg, u32 id, bool is_null)
{
    if (!reg_type_may_be_null(reg->type) || reg->id != id)
        return;
    if (WARN_ON_ONCE(reg->smin_value || reg->smax_value || !tnum_known_as(reg->var_off, 0) || reg->off)) {
        // Treated as exactly the value the test compared: keep the type, map and ids.
        reg->var_off = tnum_const(0);
        reg->smin_value = reg->smax_value = 0;
        reg->umin_value = reg->umax_value = 0;
        reg->off = 0;
    }
    if (is_null) {
        reg->type = REG_SCALAR;
        set_reg_const(reg, 0);
        return;
    }
    switch (reg->type) {
    case REG_MAP_VALUE_OR_NULL:
        if (reg->map_ptr->inner_map_meta) {
            reg->type = REG_MAP_PTR;
            reg->map_ptr = reg->map_ptr->inner_map_meta;
        } else if (reg->map_ptr->map_type == BPF_MAPTYPE_XSKMAP) {
            reg->type = REG_XDP_SOCK;
        } else {
            reg->type = REG_MAP_VALUE;
        }
        break;
    case REG_SOCK_OR_NULL: reg->type = REG_SOCK; break;
    case REG_SOCK_COMMON_OR_NULL: reg->type = REG_SOCK_COMMON; break;
    case REG_TCP_SOCK_OR_NULL: reg->type = REG_TCP_SOCK; break;
    default: break;
    }
    // A value holding a spin lock keeps its id: the lock calls pair by it.
    if (!(reg->type == REG_MAP_VALUE && reg->map_ptr->spin_lock_off >= 0))
        reg->id = 0;
}

// The NULL test of maybe-NULL register regno in st: every copy learns the outcome.
void mark_null_checked_regs(verifier_state* st, u32 regno, bool is_null)
{
    verifier_frame* frame = st->frame[st->top_frame];
    u32 id = frame->regs[regno].id;
    u32 ref_obj_id = frame->regs[regno].ref_obj_id;
    // A NULL result never held its reference.
    if (is_null && ref_obj_id && ref_obj_id == id)
        WARN_ON_ONCE(release_ref(frame, id));
    for_each_reg(st, [&](verifier_reg* reg) { mark_null_checked(reg, id, is_null); });
}

// p (a packet pointer at fixed offset k) proved to lie at most (strict: before) the limit.
void record_pkt_range(verifier_state* st, const verifier_reg* p, bool strict)
{
    s64 k = p->off;
    if (k < 0 || (k == 0 && strict))
        return;
    if (p->umax_value > VERIFIER_PKT_RANGE_LIMIT || p->umax_value + u64(k) > VERIFIER_PKT_RANGE_LIMIT)
        return;
    u16 range = u16(strict ? k + 1 : k);
    u32 type = p->type, id = p->id;
    for_each_reg(st, [&](verifier_reg* reg) {
        if (reg->type == type && reg->id == id)
            reg->pkt_range = max(reg->pkt_range, range);
    });
}

bool pkt_start_untouched(const verifier_reg* reg)
{
    return reg->type == REG_PKT && reg->off == 0 && tnum_known_as(reg->var_off, 0);
}

// p compared against the end it may not pass.
bool pkt_pair(const verifier_reg* p, const verifier_reg* limit)
{
    return (p->type == REG_PKT && limit->type == REG_PKT_END) ||
           (p->type == REG_PKT_META && pkt_start_untouched(limit));
}

// Packet-range proofs of a 64-bit register comparison; whether the comparison was one.
bool match_pkt_pointers(const bpf_insn* insn, const verifier_reg* dst, const verifier_reg* src,
                        verifier_state* fall, verifier_state* taken)
{
    if (insn_class(insn) != BPF_CLASS_JMP || !insn_src_reg(insn))
        return false;
    bool left;
    if (pkt_pair(dst, src))
        left = true;
    else if (pkt_pair(src, dst))
        left = false;
    else
        return false;
    // Per operation and side of p: whether the proof is in the taken branch, and strict.
    bool in_taken, strict;
    switch (insn_op(insn)) {
    case BPF_OP_JGT: in_taken = !left; strict = !left; break;
    case BPF_OP_JGE: in_taken = !left; strict = left; break;
    case BPF_OP_JLT: in_taken = left; strict = left; break;
    case BPF_OP_JLE: in_taken = left; strict = !left; break;
    default: return false;
    }
    record_pkt_range(in_taken ? taken : fall, left ? dst : src, strict);
    return true;
}

// The impossible side of a decided jump, still explored for mispredicted execution.
int push_speculative_side(verifier_env* env, const bpf_insn* insn, u32 resume)
{
    verifier_state* st = push_branch(env, resume, u32(env->cur_idx), true);
    if (!st)
        return -EFAULT;
    verifier_reg* regs = st->frame[st->top_frame]->regs;
    mark_reg_unknown(env, regs, bpf_dst(*insn));
    if (insn_src_reg(insn))
        mark_reg_unknown(env, regs, bpf_src(*insn));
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

int check_alu_op(verifier_env* env, const bpf_insn* insn)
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
        err = check_reg_operand(env, dst_regno, OPERAND_SRC);
        if (err)
            return err;
        if (leaks_pointer(env, dst_regno)) {
            verifier_msg(env, "R%d pointer arithmetic prohibited\n", dst_regno);
            return -EACCES;
        }
        return check_reg_operand(env, dst_regno, OPERAND_DST);
    }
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
    if ((op == BPF_OP_LSH || op == BPF_OP_RSH || op == BPF_OP_ARSH) && !insn_src_reg(insn) &&
        u32(insn->imm) >= (is64 ? 64u : 32u)) {
        verifier_msg(env, "invalid shift %d\n", insn->imm);
        return -EINVAL;
    }
    err = check_reg_operand(env, dst_regno, OPERAND_DST_KEEP);
    if (err)
        return err;
    return alu_update(env, insn);
}

int check_cond_jmp_op(verifier_env* env, const bpf_insn* insn, s32* next_idx)
{
    u8 op = insn_op(insn);
    bool is32 = insn_class(insn) == BPF_CLASS_JMP32;
    u32 dst_regno = bpf_dst(*insn), src_regno = bpf_src(*insn);
    s32 idx = env->cur_idx;
    s32 target = idx + insn->off + 1;
    int err;

    if (op == BPF_OP_JA || op == BPF_OP_CALL || op == BPF_OP_EXIT || op > BPF_OP_JSLE) {
        verifier_msg(env, "invalid BPF_JMP/JMP32 opcode %x\n", op);
        return -EINVAL;
    }
    if (insn_src_reg(insn)) {
        if (insn->imm) {
            verifier_msg(env, "BPF_JMP/JMP32 uses reserved fields\n");
            return -EINVAL;
        }
        err = check_reg_operand(env, src_regno, OPERAND_SRC);
        if (err)
            return err;
        if (leaks_pointer(env, src_regno)) {
            verifier_msg(env, "R%d pointer comparison prohibited\n", src_regno);
            return -EACCES;
        }
    } else if (src_regno) {
        verifier_msg(env, "BPF_JMP/JMP32 uses reserved fields\n");
        return -EINVAL;
    }
    err = check_reg_operand(env, dst_regno, OPERAND_SRC);
    if (err)
        return err;

    verifier_state* fall = env->cur_state;
    verifier_reg* regs = fall->frame[fall->top_frame]->regs;
    verifier_reg* dst = &regs[dst_regno];
    verifier_reg* src = insn_src_reg(insn) ? &regs[src_regno] : nullptr;

    int outcome = -1;
    if (!src)
        outcome = branch_outcome(dst, u64(s64(insn->imm)), op, is32);
    else if (reg_is_scalar(src) && tnum_is_known(src->var_off))
        outcome = branch_outcome(dst, src->var_off.value, op, is32);
    if (outcome >= 0) {
        err = mark_precise_chain(env, dst_regno);
        if (!err && src)
            err = mark_precise_chain(env, src_regno);
        if (err)
            return err;
        if (!env->privileged) {
            err = push_speculative_side(env, insn, u32(outcome ? idx + 1 : target));
            if (err)
                return err;
        }
        *next_idx = outcome ? target : idx + 1;
        return 0;
    }

    verifier_state* taken = push_branch(env, u32(target), u32(idx), false);
    if (!taken)
        return -EFAULT;
    verifier_reg* taken_regs = taken->frame[taken->top_frame]->regs;

    if (src) {
        if (reg_is_scalar(dst) && reg_is_scalar(src)) {
            if (tnum_is_known(src->var_off) || (is32 && tnum_is_known(tnum_cast(src->var_off, 4))))
                refine_by_value(&taken_regs[dst_regno], dst, src->var_off.value, op, is32);
            else if (tnum_is_known(dst->var_off) || (is32 && tnum_is_known(tnum_cast(dst->var_off, 4))))
                refine_by_value_inv(&taken_regs[src_regno], src, dst->var_off.value, op, is32);
            else if (!is32 && op == BPF_OP_JEQ)
                combine_equal(&taken_regs[src_regno], &taken_regs[dst_regno]);
            else if (!is32 && op == BPF_OP_JNE)
                combine_equal(src, dst);
        }
    } else if (reg_is_scalar(dst)) {
        refine_by_value(&taken_regs[dst_regno], dst, u64(s64(insn->imm)), op, is32);
    }

    if (!src && !is32 && insn->imm == 0 && (op == BPF_OP_JEQ || op == BPF_OP_JNE) &&
        reg_type_may_be_null(dst->type)) {
        mark_null_checked_regs(taken, dst_regno, op == BPF_OP_JEQ);
        mark_null_checked_regs(fall, dst_regno, op == BPF_OP_JNE);
    } else if (!(src && match_pkt_pointers(insn, dst, src, fall, taken)) && leaks_pointer(env, dst_regno)) {
        verifier_msg(env, "R%d pointer comparison prohibited\n", dst_regno);
        return -EACCES;
    }
    if (env->log.log_level & VLOG_ANY_TRACE)
        log_frame_state(env, fall->frame[fall->top_frame]);
    *next_idx = idx + 1;
    return 0;
}

}  // namespace varnu
