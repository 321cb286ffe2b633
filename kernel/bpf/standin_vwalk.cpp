// Stand-ins for the verifier checks that other files provide, so that the walk links and runs
// before they land: the simplest bodies that keep register states plausible. This file goes
// away when the real checks are merged.
#include <varnu/bpf_verifier.h>
#include <varnu/errno.h>
#include <varnu/slab.h>

#include "verifier_internal.h"

namespace varnu {

// ---- Arithmetic and branches: 64-bit moves are tracked, everything else gives an unknown.

int check_alu_op(verifier_env* env, const bpf_insn* insn)
{
    verifier_reg* regs = active_frame(env)->regs;
    u32 dst = bpf_dst(*insn);
    bool mov = (insn->code & 0xf0) == BPF_OP_MOV;
    if (insn->code & BPF_SRC_X) {
        int err = check_reg_operand(env, bpf_src(*insn), OPERAND_SRC);
        if (err)
            return err;
    }
    int err = check_reg_operand(env, dst, mov ? OPERAND_DST_KEEP : OPERAND_SRC);
    if (err)
        return err;
    if (mov && (insn->code & 0x07) == BPF_CLASS_ALU64) {
        if (insn->code & BPF_SRC_X) {
            regs[dst] = regs[bpf_src(*insn)];
        } else {
            regs[dst].type = REG_SCALAR;
            set_reg_const(&regs[dst], u64(s64(insn->imm)));
        }
        return 0;
    }
    mark_reg_unknown(env, regs, dst);
    return 0;
}

int check_cond_jmp_op(verifier_env* env, const bpf_insn* insn, s32* next_idx)
{
    int err = check_reg_operand(env, bpf_dst(*insn), OPERAND_SRC);
    if (!err && (insn->code & BPF_SRC_X))
        err = check_reg_operand(env, bpf_src(*insn), OPERAND_SRC);
    if (err)
        return err;
    if (!push_branch(env, env->cur_idx + insn->off + 1, env->cur_idx, false))
        return -EFAULT;
    *next_idx = env->cur_idx + 1;
    return 0;
}

// ---- Memory: operands are checked, every access is allowed.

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
    if (kind == OPERAND_DST)
        mark_reg_unknown(env, regs, regno);
    return 0;
}

int check_memory_access(verifier_env* env, u32, u32, s32, u32, ctx_access_type type, s32 value_regno, bool)
{
    if (type == CTX_ACCESS_READ && value_regno >= 0)
        mark_reg_unknown(env, active_frame(env)->regs, u32(value_regno));
    return 0;
}

int check_atomic_add(verifier_env*, u32, const bpf_insn*) { return 0; }

int check_legacy_pkt_load(verifier_env* env, const bpf_insn*)
{
    mark_reg_unknown(env, active_frame(env)->regs, BPF_R0);
    return 0;
}

// ---- Calls: helpers give an unknown R0; subprogram calls are not stood in for.

int check_helper_call(verifier_env* env, const bpf_insn* insn)
{
    if (!env->ops->get_func_proto || !env->ops->get_func_proto(insn->imm, env->prog)) {
        verifier_msg(env, "unknown func #%d\n", insn->imm);
        return -EINVAL;
    }
    verifier_reg* regs = active_frame(env)->regs;
    for (u32 i = BPF_R1; i <= BPF_R5; i++)
        mark_reg_not_init(env, regs, i);
    mark_reg_unknown(env, regs, BPF_R0);
    return 0;
}

int check_subprog_call(verifier_env* env, const bpf_insn*, s32*)
{
    verifier_msg(env, "subprogram calls are not checked here\n");
    return -EINVAL;
}

int return_from_callee(verifier_env*, s32*) { return -EFAULT; }

int check_max_stack_depth(verifier_env*) { return 0; }

int check_reference_leak(verifier_env* env)
{
    verifier_frame* frame = active_frame(env);
    for (u32 i = 0; i < frame->held_ref_count; i++)
        verifier_msg(env, "Unreleased reference id=%d alloc_insn=%d\n", frame->held_refs[i].id,
                     frame->held_refs[i].at_insn);
    return frame->held_ref_count ? -EINVAL : 0;
}

// ---- Pruning: none; branch counts and the explored lists are kept honest.

int is_state_visited(verifier_env*, u32) { return 0; }

void update_branch_counts(verifier_env*, verifier_state* st)
{
    for (; st; st = st->parent)
        if (--st->branches_to_explore)
            break;
}

void free_explored_states(verifier_env* env)
{
    auto drop_list = [](explored_state_entry* e) {
        while (e) {
            explored_state_entry* next = e->next;
            drop_state(&e->state, false);
            kfree(e);
            e = next;
        }
    };
    if (env->explored)
        for (u32 i = 0; i < env->prog->len; i++) {
            drop_list(env->explored[i]);
            env->explored[i] = nullptr;
        }
    drop_list(env->retired);
    env->retired = nullptr;
}

// ---- Rewrites, function and line information: nothing to do without maps and BTF.

int resolve_map_loads(verifier_env*) { return 0; }
void clear_map_load_markers(verifier_env*) {}
void release_verifier_maps(verifier_env*) {}
void hardwire_dead_branches(verifier_env*) {}
int remove_dead_code(verifier_env*) { return 0; }
int remove_nops(verifier_env*) { return 0; }
void sanitize_dead_code(verifier_env*) {}
int rewrite_ctx_accesses(verifier_env*) { return 0; }
int fixup_calls(verifier_env*) { return 0; }
int fixup_zext(verifier_env*, bool) { return 0; }
int prepare_subprog_calls(verifier_env*) { return 0; }
int check_btf_info(verifier_env*, const ::bpf_attr*, ::bpf_attr __user*) { return 0; }
void align_func_info(verifier_env*) {}
void log_source_line(verifier_env*, u32, const char*, ...) {}

// ---- Program types: socket filters and the tests' type 24, with no context rules.

const bpf_verifier_ops* bpf_verifier_type_ops(u32 type)
{
    static const bpf_verifier_ops no_rules = {};
    return type == BPF_PROGTYPE_SOCKET_FILTER || type == 24 ? &no_rules : nullptr;
}

}  // namespace varnu
