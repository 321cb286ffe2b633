// The verifier's conditional jumps: a jump decides its outcome where the compared register's
// bounds allow (unprivileged loaders still explore the impossible side, for mispredicted
// execution) and otherwise leaves the target pending and refines the register in both
// branches by what the comparison proves: bounds and known bits of scalars, the NULL tests of
// maybe-NULL pointers, and the packet ranges that a comparison with the packet end proves.
//
// All bound arithmetic is on 64-bit two's complement values and wraps; overflow is detected
// explicitly, never relied on.
#include <varnu/bpf_verifier.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>

#include "verifier_internal.h"

namespace varnu {

namespace {

constexpr u64 U32_MAX_VAL = 0xffffffffull;
constexpr u64 HIGH_HALF = ~U32_MAX_VAL;

u8 insn_class(const bpf_insn* insn) { return insn->code & 0x07; }
u8 insn_op(const bpf_insn* insn) { return insn->code & 0xf0; }
bool insn_src_reg(const bpf_insn* insn) { return insn->code & BPF_SRC_X; }

bool reg_is_scalar(const verifier_reg* reg) { return reg->type == REG_SCALAR; }

// A pointer that an unprivileged loader may not compare.
bool leaks_pointer(verifier_env* env, u32 regno) { return !env->privileged && is_pointer_value(env, regno); }

void sync_bounds(verifier_reg* reg)
{
    bounds_sign_sync(reg);
    var_off_from_bounds(reg);
    bounds_from_var_off(reg);
}

// `x op v` for every x in [min, max] (op one of jgt, jge, jlt, jle, on T's order): 1 always,
// 0 never, -1 either.
template <typename T>
int range_outcome(u8 op, T min, T max, T v)
{
    switch (op) {
    case BPF_OP_JGT: return min > v ? 1 : max <= v ? 0 : -1;
    case BPF_OP_JGE: return min >= v ? 1 : max < v ? 0 : -1;
    case BPF_OP_JLT: return max < v ? 1 : min >= v ? 0 : -1;
    default: return max <= v ? 1 : min > v ? 0 : -1;  // jle
    }
}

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
    case BPF_OP_JGE:
    case BPF_OP_JLT:
    case BPF_OP_JLE:
        return range_outcome(op, r.umin_value, r.umax_value, val);
    case BPF_OP_JSGT: {
        // Unlike jgt, a signed maximum equal to the value leaves jsgt open.
        int taken = range_outcome(BPF_OP_JGT, r.smin_value, r.smax_value, sval);
        return taken == 0 && r.smax_value == sval ? -1 : taken;
    }
    case BPF_OP_JSGE:
        return range_outcome(BPF_OP_JGE, r.smin_value, r.smax_value, sval);
    case BPF_OP_JSLT:
        return range_outcome(BPF_OP_JLT, r.smin_value, r.smax_value, sval);
    case BPF_OP_JSLE:
        return range_outcome(BPF_OP_JLE, r.smin_value, r.smax_value, sval);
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
int push_speculative_side(verifier_env* env, const bpf_insn* insn, s32 resume)
{
    verifier_state* st = push_branch(env, resume, env->cur_idx, true);
    if (!st)
        return -EFAULT;
    verifier_reg* regs = st->frame[st->top_frame]->regs;
    mark_reg_unknown(env, regs, bpf_dst(*insn));
    if (insn_src_reg(insn))
        mark_reg_unknown(env, regs, bpf_src(*insn));
    return 0;
}

}  // namespace

int verify_cond_jump(verifier_env* env, const bpf_insn* insn, s32* next_idx)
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
            err = push_speculative_side(env, insn, outcome ? idx + 1 : target);
            if (err)
                return err;
        }
        *next_idx = outcome ? target : idx + 1;
        return 0;
    }

    verifier_state* taken = push_branch(env, target, idx, false);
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
