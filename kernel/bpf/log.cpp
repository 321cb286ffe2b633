// The verifier's log: messages appended to the loader's buffer as the verification goes, the
// one-line state print of a frame and the closing statistics. The buffer always ends with a
// NUL: each message is copied with its terminator, and the next one overwrites it. A message
// that does not fit is cut and fills the log; the verification then fails with -ENOSPC. A
// copy that faults drops the buffer, and the verification fails with -EFAULT.
#include <varnu/bpf_verifier.h>
#include <varnu/btf.h>
#include <varnu/bug.h>
#include <varnu/ctype.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/kernel.h>
#include <varnu/sprintf.h>
#include <varnu/uaccess.h>

#include "disasm.h"
#include "verifier_internal.h"

namespace varnu {

void bpf_verifier_log_vwrite(verifier_log* log, const char* fmt, va_list args)
{
    if (!verifier_log_wanted(log))
        return;
    int len = vsnprintf(log->line_buf, VLOG_LINE_BYTES, fmt, args);
    WARN_ONCE(len >= int(VLOG_LINE_BYTES - 1), "verifier log line truncated - local buffer too short\n");
    u32 n = min(u32(max(len, 0)), VLOG_LINE_BYTES - 1);
    n = min(n, log->size - log->used - 1);
    log->line_buf[n] = 0;
    if (user_copy_out(log->user_buf + log->used, log->line_buf, n + 1)) {
        log->user_buf = nullptr;
        return;
    }
    log->used += n;
}

// Both message functions leave the log rules to the append step.
void bpf_verifier_log_write(verifier_env* env, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    bpf_verifier_log_vwrite(&env->log, fmt, args);
    va_end(args);
}
EXPORT_SYMBOL_GPL(bpf_verifier_log_write);

void verifier_msg(verifier_env* env, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    bpf_verifier_log_vwrite(&env->log, fmt, args);
    va_end(args);
}

int verifier_log_setup(verifier_log* log, u32 level, char __user* buf, u32 size)
{
    if (!level && !buf && !size)
        return 0;
    log->log_level = level;
    log->user_buf = buf;
    log->size = size;
    if (size < VLOG_SIZE_MIN || size > VLOG_SIZE_MAX || !level || !buf || (level & ~VLOG_FLAGS))
        return -EINVAL;
    return 0;
}

int verifier_log_result(const verifier_log* log, int err)
{
    if (!log->log_level)
        return err;
    if (verifier_log_full(log))
        err = -ENOSPC;
    if (!log->user_buf)
        err = -EFAULT;
    return err;
}

namespace {

void log_liveness(verifier_env* env, u32 live)
{
    if (live & (LIVE_READ | LIVE_WRITTEN | LIVE_DONE))
        verifier_msg(env, "_");
    if (live & LIVE_READ)
        verifier_msg(env, "r");
    if (live & LIVE_WRITTEN)
        verifier_msg(env, "w");
    if (live & LIVE_DONE)
        verifier_msg(env, "D");
}

// The parenthesised details of a register that is not a plain constant.
void log_reg_details(verifier_env* env, const verifier_reg* reg)
{
    u32 t = reg->type;
    verifier_msg(env, "(id=%d", reg->id);
    if (reg_type_may_be_refcounted(t))
        verifier_msg(env, ",ref_obj_id=%d", reg->ref_obj_id);
    if (t != REG_SCALAR)
        verifier_msg(env, ",off=%d", reg->off);
    if (reg_type_is_pkt_pointer(t))
        verifier_msg(env, ",r=%d", reg->pkt_range);
    else if (reg_type_is_map_bound(t) && reg->map_ptr)
        verifier_msg(env, ",ks=%d,vs=%d", reg->map_ptr->key_size, reg->map_ptr->value_size);
    if (tnum_is_known(reg->var_off)) {
        verifier_msg(env, ",imm=%llx", (unsigned long long)reg->var_off.value);
    } else {
        if (u64(reg->smin_value) != reg->umin_value && reg->smin_value != SCALAR_SMIN)
            verifier_msg(env, ",smin_value=%lld", (long long)reg->smin_value);
        if (u64(reg->smax_value) != reg->umax_value && reg->smax_value != SCALAR_SMAX)
            verifier_msg(env, ",smax_value=%lld", (long long)reg->smax_value);
        if (reg->umin_value != 0)
            verifier_msg(env, ",umin_value=%llu", (unsigned long long)reg->umin_value);
        if (reg->umax_value != SCALAR_UMAX)
            verifier_msg(env, ",umax_value=%llu", (unsigned long long)reg->umax_value);
        if (!tnum_fully_unknown(reg->var_off)) {
            char tn[48];
            tnum_strn(tn, sizeof(tn), reg->var_off);
            verifier_msg(env, ",var_off=%s", tn);
        }
    }
    verifier_msg(env, ")");
}

const char slot_kind_chars[4] = {'?', 'r', 'm', '0'};

}  // namespace

void log_frame_state(verifier_env* env, const verifier_frame* frame)
{
    if (!verifier_log_wanted(&env->log))
        return;
    if (frame->frame_index)
        verifier_msg(env, " frame%d:", frame->frame_index);
    for (u32 i = 0; i < VERIFIER_REGS; i++) {
        const verifier_reg* reg = &frame->regs[i];
        u32 t = reg->type;
        if (t == REG_NOT_INIT)
            continue;
        verifier_msg(env, " R%d", i);
        log_liveness(env, reg->liveness);
        verifier_msg(env, "=%s", reg_type_name(t));
        if (t == REG_SCALAR && reg->precise)
            verifier_msg(env, "P");
        if ((t == REG_SCALAR || t == REG_STACK) && tnum_is_known(reg->var_off))
            verifier_msg(env, "%lld", (long long)(reg->var_off.value + u64(s64(reg->off))));
        else
            log_reg_details(env, reg);
    }
    for (u32 i = 0; i < frame->stack_bytes / 8; i++) {
        const verifier_stack_slot* slot = &frame->slots[i];
        bool used = false;
        for (u8 kind : slot->byte_kinds)
            used |= kind != SLOT_INVALID;
        if (!used)
            continue;
        verifier_msg(env, " fp%d", -8 * (int(i) + 1));
        log_liveness(env, slot->spilled_reg.liveness);
        if (slot->byte_kinds[0] == SLOT_SPILL) {
            const verifier_reg* reg = &slot->spilled_reg;
            verifier_msg(env, "=%s", reg_type_name(reg->type));
            if (reg->type == REG_SCALAR && reg->precise)
                verifier_msg(env, "P");
            if (reg->type == REG_SCALAR && tnum_is_known(reg->var_off))
                verifier_msg(env, "%lld", (long long)reg->var_off.value);
        } else {
            char kinds[9];
            for (int j = 0; j < 8; j++)
                kinds[j] = slot_kind_chars[slot->byte_kinds[j] & 3];
            kinds[8] = 0;
            verifier_msg(env, "=%s", kinds);
        }
    }
    if (frame->held_ref_count && frame->held_refs[0].id) {
        verifier_msg(env, " refs=%d", frame->held_refs[0].id);
        for (u32 i = 1; i < frame->held_ref_count; i++)
            if (frame->held_refs[i].id)
                verifier_msg(env, ",%d", frame->held_refs[i].id);
    }
    verifier_msg(env, "\n");
}

namespace {

void log_insn_text(void* private_data, const char* fmt, ...)
{
    auto* env = static_cast<verifier_env*>(private_data);
    va_list args;
    va_start(args, fmt);
    bpf_verifier_log_vwrite(&env->log, fmt, args);
    va_end(args);
}

}  // namespace

void log_insn(verifier_env* env, u32 idx, const bpf_insn* insn)
{
    if (!verifier_log_wanted(&env->log))
        return;
    const bpf_insn_print_cbs cbs = {
        .print = log_insn_text,
        .call_name = nullptr,
        .imm_name = nullptr,
        .private_data = env,
    };
    verifier_msg(env, "%d: ", idx);
    // Map addresses are shown to privileged loaders only.
    bpf_insn_print(&cbs, insn, env->privileged);
}

void log_source_line(verifier_env* env, u32 idx, const char* prefix_fmt, ...)
{
    const bpf_prog* prog = env->prog;
    const bpf_prog_auxiliary* aux = prog->aux;
    if (!verifier_log_wanted(&env->log) || !aux->line_info_count || idx >= prog->len)
        return;
    // The records are sorted by instruction: the last one at or before idx applies.
    u32 lo = 0, hi = aux->line_info_count;
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        if (aux->line_info[mid].insn_off <= idx)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (!lo)
        return;
    const bpf_line_info* rec = &aux->line_info[lo - 1];
    if (rec == env->last_line_rec)
        return;
    const char* line = aux->btf ? btf_name_at(static_cast<const btf*>(aux->btf), rec->line_off) : nullptr;
    if (!line)
        return;
    while (isspace(u8(*line)))
        line++;
    va_list args;
    va_start(args, prefix_fmt);
    bpf_verifier_log_vwrite(&env->log, prefix_fmt, args);
    va_end(args);
    verifier_msg(env, "%s\n", line);
    env->last_line_rec = rec;
}

void log_verifier_stats(verifier_env* env)
{
    if (env->log.log_level & VLOG_STATS) {
        verifier_msg(env, "verification time %lld usec\n", (long long)(env->verify_ns / 1000));
        verifier_msg(env, "stack depth ");
        for (u32 i = 0; i < env->subprog_count; i++) {
            if (i)
                verifier_msg(env, "+");
            verifier_msg(env, "%d", env->subprogs[i].stack_use);
        }
        verifier_msg(env, "\n");
    }
    verifier_msg(env, "processed %d insns (limit %d) max_states_per_insn %d total_states %d peak_states %d mark_read %d\n",
                 env->insns_processed, VERIFIER_INSN_LIMIT, env->max_states_per_insn, env->total_states,
                 env->peak_states, env->mark_read);
}

}  // namespace varnu
