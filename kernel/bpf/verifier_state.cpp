// The verifier's state model: register constructors and bounds upkeep, frames and states
// (deep copies, frees, array resizing), and held socket references. States and frames come
// zeroed from the general allocator; every copy goes through clone_state so that no two
// states share an array.
#include <varnu/bpf_verifier.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

const char* const reg_type_names[REG_TYPE_COUNT] = {
    "?", "inv", "ctx", "map_ptr", "map_value", "map_value_or_null", "fp", "pkt_meta", "pkt", "pkt_end",
    "flow_keys", "sock", "sock_or_null", "sock_common", "sock_common_or_null", "tcp_sock",
    "tcp_sock_or_null", "tp_buffer", "xdp_sock",
};

void clear_reg_identity(verifier_reg* reg)
{
    reg->raw = 0;
    reg->off = 0;
    reg->id = 0;
    reg->ref_obj_id = 0;
}

void set_reg_full_bounds(verifier_reg* reg)
{
    reg->smin_value = SCALAR_SMIN;
    reg->smax_value = SCALAR_SMAX;
    reg->umin_value = 0;
    reg->umax_value = SCALAR_UMAX;
}

// A register number above R10 is the caller's bug: say so in the log and in the kernel log.
bool bad_regno(verifier_env* env, const char* what, u32 regno)
{
    if (regno < VERIFIER_REGS)
        return false;
    verifier_msg(env, "%s(regs, %u)\n", what, regno);
    WARN_ON(1);
    return true;
}

// The byte size of n elements of `size` bytes, refused when it does not fit 32 bits.
bool array_bytes(u32 n, size_t size, size_t* bytes)
{
    u64 b = u64(n) * size;
    if (b > 0xffffffffull)
        return false;
    *bytes = size_t(b);
    return true;
}

// The common step of the two resizes: `count` is the frame's element count and `array` its
// array; a new size only ever grows the allocation.
template <typename T>
int resize_array(T** array, u32* count, u32 new_count, bool copy_old)
{
    if (new_count <= *count) {
        if (copy_old)
            return 0;
        *count = new_count;
        if (!new_count) {
            kfree(*array);
            *array = nullptr;
        }
        return 0;
    }
    size_t bytes;
    if (!array_bytes(new_count, sizeof(T), &bytes))
        return -ENOMEM;
    // Zeroed also when nothing is copied: a stale slot is never read as data.
    auto* fresh = static_cast<T*>(kzalloc(bytes, GFP_KERNEL));
    if (!fresh)
        return -ENOMEM;
    if (copy_old && *array)
        memcpy(fresh, *array, sizeof(T) * *count);
    kfree(*array);
    *array = fresh;
    *count = new_count;
    return 0;
}

void free_frame(verifier_frame* frame)
{
    if (!frame)
        return;
    kfree(frame->held_refs);
    kfree(frame->slots);
    kfree(frame);
}

int copy_frame(verifier_frame* dst, const verifier_frame* src)
{
    int err = copy_refs(dst, src);
    if (err)
        return err;
    err = resize_stack(dst, src->stack_bytes, false);
    if (err)
        return err;
    memcpy(dst->regs, src->regs, sizeof(dst->regs));
    dst->call_insn = src->call_insn;
    dst->frame_index = src->frame_index;
    dst->subprog_index = src->subprog_index;
    if (src->stack_bytes)
        memcpy(dst->slots, src->slots, sizeof(verifier_stack_slot) * (src->stack_bytes / 8));
    return 0;
}

}  // namespace

const char* reg_type_name(u32 type) { return type < REG_TYPE_COUNT ? reg_type_names[type] : "?"; }

void set_reg_const(verifier_reg* reg, u64 k)
{
    clear_reg_identity(reg);
    reg->var_off = tnum_const(k);
    reg->smin_value = s64(k);
    reg->smax_value = s64(k);
    reg->umin_value = k;
    reg->umax_value = k;
}

void set_reg_zero(verifier_reg* reg) { set_reg_const(reg, 0); }

void set_reg_unknown(verifier_env* env, verifier_reg* reg)
{
    clear_reg_identity(reg);
    reg->type = REG_SCALAR;
    reg->var_off = tnum_unknown;
    reg->frame_index = 0;
    set_reg_full_bounds(reg);
    // Without subprograms a privileged program's scalars start imprecise; precision
    // tracking marks them when their bounds decide safety.
    reg->precise = env->subprog_count > 1 || !env->privileged;
}

void set_reg_not_init(verifier_env* env, verifier_reg* reg)
{
    set_reg_unknown(env, reg);
    reg->type = REG_NOT_INIT;
}

void mark_reg_known_zero(verifier_env* env, verifier_reg* regs, u32 regno)
{
    if (bad_regno(env, "mark_reg_known_zero", regno)) {
        for (u32 i = 0; i < VERIFIER_REGS; i++)
            set_reg_not_init(env, &regs[i]);
        return;
    }
    set_reg_zero(&regs[regno]);
}

namespace {

// The common step of mark_reg_unknown and mark_reg_not_init: a bad number leaves nothing
// readable but the frame pointer.
void mark_reg(verifier_env* env, verifier_reg* regs, u32 regno, const char* what,
              void (*set)(verifier_env*, verifier_reg*))
{
    if (bad_regno(env, what, regno)) {
        for (u32 i = 0; i < VERIFIER_FP_REG; i++)
            set_reg_not_init(env, &regs[i]);
        return;
    }
    set(env, &regs[regno]);
}

}  // namespace

void mark_reg_unknown(verifier_env* env, verifier_reg* regs, u32 regno)
{
    mark_reg(env, regs, regno, "mark_reg_unknown", set_reg_unknown);
}

void mark_reg_not_init(verifier_env* env, verifier_reg* regs, u32 regno)
{
    mark_reg(env, regs, regno, "mark_reg_not_init", set_reg_not_init);
}

void bounds_from_var_off(verifier_reg* reg)
{
    tnum t = reg->var_off;
    reg->smin_value = max(reg->smin_value, s64(t.value | (t.mask & (1ull << 63))));
    reg->smax_value = min(reg->smax_value, s64(t.value | (t.mask & ~(1ull << 63))));
    reg->umin_value = max(reg->umin_value, t.value);
    reg->umax_value = min(reg->umax_value, t.value | t.mask);
}

void bounds_sign_sync(verifier_reg* reg)
{
    if (reg->smin_value >= 0 || reg->smax_value < 0) {
        // The sign is known: both pairs describe the same interval.
        u64 lo = max(u64(reg->smin_value), reg->umin_value);
        u64 hi = min(u64(reg->smax_value), reg->umax_value);
        reg->smin_value = s64(lo);
        reg->umin_value = lo;
        reg->smax_value = s64(hi);
        reg->umax_value = hi;
        return;
    }
    if (s64(reg->umax_value) >= 0) {
        // Below 2^63 unsigned: non-negative after all.
        reg->smin_value = s64(reg->umin_value);
        u64 hi = min(u64(reg->smax_value), reg->umax_value);
        reg->smax_value = s64(hi);
        reg->umax_value = hi;
    } else if (s64(reg->umin_value) < 0) {
        // At or above 2^63 unsigned: negative.
        u64 lo = max(u64(reg->smin_value), reg->umin_value);
        reg->smin_value = s64(lo);
        reg->umin_value = lo;
        reg->smax_value = s64(reg->umax_value);
    }
}

void var_off_from_bounds(verifier_reg* reg)
{
    reg->var_off = tnum_intersect(reg->var_off, tnum_range(reg->umin_value, reg->umax_value));
}

void init_frame(verifier_env* env, verifier_frame* frame, s32 call_insn, u32 frame_index, u32 subprog_index)
{
    verifier_reg* regs = frame->regs;
    for (u32 i = 0; i < VERIFIER_REGS; i++) {
        mark_reg_not_init(env, regs, i);
        regs[i].parent = nullptr;
        regs[i].low32_def = 0;
        regs[i].liveness = LIVE_NONE;
    }
    regs[VERIFIER_FP_REG].type = REG_STACK;
    mark_reg_known_zero(env, regs, VERIFIER_FP_REG);
    regs[VERIFIER_FP_REG].frame_index = frame_index;
    regs[BPF_R1].type = REG_CTX;
    mark_reg_known_zero(env, regs, BPF_R1);
    frame->call_insn = call_insn;
    frame->frame_index = frame_index;
    frame->subprog_index = subprog_index;
}

int resize_refs(verifier_frame* frame, u32 size, bool copy_old)
{
    return resize_array(&frame->held_refs, &frame->held_ref_count, size, copy_old);
}

int resize_stack(verifier_frame* frame, u32 size, bool copy_old)
{
    u32 slots = frame->stack_bytes / 8;
    // Sizes are kept in whole slots.
    u32 want = size / 8 + (size % 8 != 0);
    int err = resize_array(&frame->slots, &slots, want, copy_old);
    if (!err)
        frame->stack_bytes = slots * 8;
    return err;
}

int copy_refs(verifier_frame* dst, const verifier_frame* src)
{
    int err = resize_refs(dst, src->held_ref_count, false);
    if (err)
        return err;
    if (src->held_ref_count)
        memcpy(dst->held_refs, src->held_refs, sizeof(acquired_ref) * src->held_ref_count);
    return 0;
}

int clone_state(verifier_state* dst, const verifier_state* src)
{
    if (dst->jump_history_len < src->jump_history_len) {
        size_t bytes;
        kfree(dst->jump_history);
        dst->jump_history = nullptr;
        dst->jump_history_len = 0;
        if (!array_bytes(src->jump_history_len, sizeof(jump_history_entry), &bytes))
            return -ENOMEM;
        dst->jump_history = static_cast<jump_history_entry*>(kmalloc(bytes, GFP_KERNEL));
        if (!dst->jump_history)
            return -ENOMEM;
    }
    if (src->jump_history_len)
        memcpy(dst->jump_history, src->jump_history, sizeof(jump_history_entry) * src->jump_history_len);
    dst->jump_history_len = src->jump_history_len;

    for (u32 i = src->top_frame + 1; i < VERIFIER_MAX_FRAMES; i++) {
        free_frame(dst->frame[i]);
        dst->frame[i] = nullptr;
    }
    dst->speculative = src->speculative;
    dst->top_frame = src->top_frame;
    dst->held_lock_id = src->held_lock_id;
    dst->branches_to_explore = src->branches_to_explore;
    dst->parent = src->parent;
    dst->first_idx = src->first_idx;
    dst->last_idx = src->last_idx;
    for (u32 i = 0; i <= src->top_frame; i++) {
        if (!dst->frame[i]) {
            dst->frame[i] = static_cast<verifier_frame*>(kzalloc(sizeof(verifier_frame), GFP_KERNEL));
            if (!dst->frame[i])
                return -ENOMEM;
        }
        int err = copy_frame(dst->frame[i], src->frame[i]);
        if (err)
            return err;
    }
    return 0;
}

void drop_state(verifier_state* state, bool free_self)
{
    for (u32 i = 0; i < VERIFIER_MAX_FRAMES; i++) {
        free_frame(state->frame[i]);
        state->frame[i] = nullptr;
    }
    kfree(state->jump_history);
    state->jump_history = nullptr;
    state->jump_history_len = 0;
    if (free_self)
        kfree(state);
}

int acquire_ref(verifier_env* env, u32 insn_idx)
{
    verifier_frame* frame = active_frame(env);
    int err = resize_refs(frame, frame->held_ref_count + 1, true);
    if (err)
        return err;
    u32 id = ++env->last_id;
    frame->held_refs[frame->held_ref_count - 1] = acquired_ref{id, insn_idx};
    return int(id);
}

int release_ref(verifier_frame* frame, u32 id)
{
    for (u32 i = 0; i < frame->held_ref_count; i++) {
        if (frame->held_refs[i].id != id)
            continue;
        u32 last = frame->held_ref_count - 1;
        // Keep the held entries compact: the last one fills the gap.
        if (i != last)
            frame->held_refs[i] = frame->held_refs[last];
        frame->held_refs[last] = acquired_ref{};
        frame->held_ref_count--;
        return 0;
    }
    return -EINVAL;
}

}  // namespace varnu
