// The verifier's driver: the entry that sets up one verification and runs its stages, the
// subprogram table, the depth-first check of the control-flow graph, and the walk over every
// path with the abstract state, which hands each instruction to the arithmetic, memory and
// call checks and keeps the undecided sides of branches on the pending stack.
//
// Unprivileged verifications are serialised by verifier_lock; privileged ones share nothing
// and run side by side. Everything else belongs to the one verification's environment.
#include <varnu/bpf_offload.h>
#include <varnu/bpf_verifier.h>
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/mutex.h>
#include <varnu/preempt.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>
#include <varnu/vmalloc.h>

#include "syscall.h"
#include "verifier_internal.h"

namespace varnu {

namespace {

// Taken by bpf_verify_program once it has stored the caller's privilege in the environment, and
// held until the result is handed back. The same stored flag decides the unlock, so the two stay
// paired.
DEFINE_MUTEX(verifier_lock);

// Load flags (the load attribute's program flags).
constexpr u32 LOAD_STRICT_ALIGNMENT = 0x1;
constexpr u32 LOAD_ANY_ALIGNMENT = 0x2;
constexpr u32 LOAD_RANDOMIZE_HI32 = 0x4;
constexpr u32 LOAD_STATE_EVERY_PRUNE_POINT = 0x8;

// Helper numbers as they stand in a call's immediate. The tail-call number marks the calling
// subprogram during the scan of subprogram starts; the unlock number is the one call let through
// while a lock is held.
constexpr s32 TAIL_CALL_HELPER = 12;
constexpr s32 SPIN_UNLOCK_HELPER = 94;
constexpr u8 CALL_OPCODE = BPF_CLASS_JMP | BPF_OP_CALL;  // 0x85
constexpr u8 EXIT_OPCODE = BPF_CLASS_JMP | BPF_OP_EXIT;  // 0x95
constexpr u8 JA_OPCODE = BPF_CLASS_JMP | BPF_OP_JA;      // 0x05

// The opcode byte is cut in different ways by class: for jumps the high four bits are the
// operation, for loads and stores the top three are the mode and the next two the size. For 0x85
// the class is 5 and the operation 0x80. Test the class before reading the other parts.
constexpr u8 insn_class(const bpf_insn& i) { return i.code & 0x07; }
constexpr u8 insn_op(const bpf_insn& i) { return i.code & 0xf0; }
constexpr u8 insn_mode(const bpf_insn& i) { return i.code & 0xe0; }
constexpr u8 insn_size(const bpf_insn& i) { return i.code & 0x18; }
constexpr bool is_jump_class(u8 cls) { return cls == BPF_CLASS_JMP || cls == BPF_CLASS_JMP32; }
// Compares the whole opcode, so a call with any other bit set, or in the 32-bit jump class, does
// not count as a subprogram call here. walk_call refuses those forms when the walk reaches them.
constexpr bool is_subprog_call(const bpf_insn& i) { return i.code == CALL_OPCODE && bpf_src(i) == BPF_CALL_SUBPROG; }

}  // namespace

// ---- Subprograms ---------------------------------------------------------------------------

int subprog_index_of(const verifier_env* env, s32 start)
{
    // Binary search over [lo, hi), which relies on register_subprog keeping the table sorted by
    // start. With starts 0, 4, 9 and a search for 9, mid is 1, 4 is too small, lo becomes 2 and
    // slot 2 matches. The start is widened to s64 so that a negative argument compares as
    // negative.
    u32 lo = 0, hi = env->subprog_count;
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        s64 s = env->subprogs[mid].start;
        if (s == start)
            return int(mid);
        if (s < start)
            lo = mid + 1;
        else
            hi = mid;
    }
    return -ENOENT;
}

// Registering a known start again succeeds and changes nothing, so several calls may share a
// target. An insertion shifts the later records, so an index is stable only once every start is
// known. It must also come before find_subprog_starts writes its end marker, which sits in the
// slot that the next insertion would take.
int register_subprog(verifier_env* env, s32 start)
{
    if (start < 0 || u32(start) >= env->prog->len) {
        verifier_msg(env, "call to invalid destination\n");
        return -EINVAL;
    }
    if (subprog_index_of(env, start) >= 0)
        return 0;
    if (env->subprog_count >= VERIFIER_MAX_SUBPROGS) {
        verifier_msg(env, "too many subprograms\n");
        return -E2BIG;
    }
    // Kept sorted by start: insert in place.
    u32 i = env->subprog_count++;
    // With starts 0 and 7 and a new start of 4, the record of 7 moves to slot 2 and 4 lands in
    // slot 1. The freed slot is cleared before use because it still holds a copy of the record
    // that moved.
    while (i > 0 && env->subprogs[i - 1].start > u32(start)) {
        env->subprogs[i] = env->subprogs[i - 1];
        i--;
    }
    env->subprogs[i] = subprog_record{};
    env->subprogs[i].start = u32(start);
    return 0;
}

// Two passes: the first collects the target of every subprogram call, the second needs the
// complete sorted table to hold each jump to its own subprogram. The stages that follow depend on
// the table, so this runs before the control-flow check and the walk.
int find_subprog_starts(verifier_env* env)
{
    const bpf_insn* insns = env->prog->insns;
    u32 len = env->prog->len;

    // The main program is registered first and no start can be lower, so it keeps slot 0, where
    // the walk later reads its stack use.
    int err = register_subprog(env, 0);
    if (err)
        return err;
    for (u32 i = 0; i < len; i++) {
        if (!is_subprog_call(insns[i]))
            continue;
        if (!env->privileged) {
            verifier_msg(env, "function calls to other bpf functions are allowed for root only\n");
            return -EPERM;
        }
        // Call offsets count from the next instruction: a call at 3 with immediate 4 targets 8.
        // The sum is 64-bit so that it cannot wrap, and a target outside 0 to len becomes -1
        // before the narrowing to s32. A target of len itself is left for register_subprog to
        // refuse.
        s64 target = s64(i) + insns[i].imm + 1;
        err = register_subprog(env, target < 0 || target > s64(len) ? -1 : s32(target));
        if (err)
            return err;
    }
    // An end marker, not counted as a subprogram: each subprogram's end can be read as the next
    // record's start, the last one's included. The table therefore needs one slot more than
    // VERIFIER_MAX_SUBPROGS.
    env->subprogs[env->subprog_count].start = len;
    if (env->log.log_level & VLOG_FULL_TRACE)
        for (u32 i = 0; i < env->subprog_count; i++)
            verifier_msg(env, "func#%d @%d\n", i, env->subprogs[i].start);

    // Jumps stay inside their subprogram, and each one ends in an exit or a jump.
    u32 cur = 0;
    s64 start = env->subprogs[0].start;
    s64 end = env->subprogs[1].start;
    for (u32 i = 0; i < len; i++) {
        const bpf_insn& insn = insns[i];
        if (insn.code == CALL_OPCODE && bpf_src(insn) != BPF_CALL_SUBPROG && insn.imm == TAIL_CALL_HELPER)
            env->subprogs[cur].tail_calls = true;
        // Conditional jumps and ja in both jump classes are checked here; calls cross subprograms
        // by design, and exit has no target.
        if (is_jump_class(insn_class(insn)) && insn_op(insn) != BPF_OP_CALL && insn_op(insn) != BPF_OP_EXIT) {
            s64 to = s64(i) + insn.off + 1;
            if (to < start || to >= end) {
                verifier_msg(env, "jump out of range from insn %d to %lld\n", i, (long long)to);
                return -EINVAL;
            }
        }
        // The last instruction must not fall through into the next subprogram or past the program,
        // so even a conditional jump is refused there. With starts 0 and 5 and length 9, the check
        // at 4 moves the window to [5, 9); after 8, cur equals the count and the window is no
        // longer moved.
        if (s64(i) + 1 == end) {
            if (insn.code != EXIT_OPCODE && insn.code != JA_OPCODE) {
                verifier_msg(env, "last insn is not an exit or jmp\n");
                return -EINVAL;
            }
            if (++cur < env->subprog_count) {
                start = end;
                end = env->subprogs[cur + 1].start;
            }
        }
    }
    return 0;
}

// ---- Control-flow check --------------------------------------------------------------------

namespace {

// A mark is 0 for an unseen instruction, 0x10 once discovered, 0x11 or 0x12 when its fall-through
// or branch edge has also been followed, and 0x20 when finished. The values grow along the search,
// which push_edge relies on when it compares with >=.
constexpr int CFG_DISCOVERED = 0x10;
constexpr int CFG_EXPLORED = 0x20;
constexpr int CFG_FALLTHROUGH = 1;
constexpr int CFG_BRANCH = 2;

enum class back_edge { refused, allowed };

// Prune points are collected during the control-flow search, before the walk begins. idx is not
// checked here, so callers pass an index already known to lie inside the program.
void mark_prune_point(verifier_env* env, s64 idx) { env->aux[idx].is_prune_point = true; }

// The edge t -> w of the given kind: 1 when w was pushed, 0 when there is nothing to explore
// along it, or a negative error.
int push_edge(verifier_env* env, int t, s64 w, int kind, back_edge loops)
{
    cfg_work_arrays* cfg = &env->cfg_work;
    int* marks = cfg->insn_marks;
    s64 len = env->prog->len;

    // This edge was followed on an earlier visit. A conditional jump is visited three times: at
    // 0x10 it pushes the fall-through and becomes 0x11, at 0x11 it skips that edge, pushes the
    // branch and becomes 0x12, and at 0x12 both calls return 0 and the instruction is finished.
    if (marks[t] >= (CFG_DISCOVERED | kind))
        return 0;
    if (w < 0 || w >= len) {
        log_source_line(env, u32(t), "%d: ", t);
        verifier_msg(env, "jump out of range from insn %d to %lld\n", t, (long long)w);
        return -EINVAL;
    }
    if (kind == CFG_BRANCH)
        mark_prune_point(env, w);
    // Marking w as it is pushed puts each instruction on the stack at most once, which is why a
    // stack of len entries is enough.
    if (marks[w] == 0) {
        marks[t] = CFG_DISCOVERED | kind;
        marks[w] = CFG_DISCOVERED;
        if (cfg->height >= len)
            return -E2BIG;
        cfg->dfs_stack[cfg->height++] = int(w);
        return 1;
    }
    // A target that is discovered but not finished is still on the stack, so the edge closes a
    // loop. Privileged programs may loop through jumps; the walk's instruction limit then bounds
    // the work. Fall-through from plain instructions and calls passes `refused`, so recursion
    // between subprograms is an error for everyone.
    if ((marks[w] & 0xf0) == CFG_DISCOVERED) {
        if (loops == back_edge::allowed && env->privileged)
            return 0;
        log_source_line(env, u32(t), "%d: ", t);
        log_source_line(env, u32(w), "%d: ", int(w));
        verifier_msg(env, "back-edge from insn %d to %lld\n", t, (long long)w);
        return -EINVAL;
    }
    // The target was finished along another route, as where two branches join again. The edge is
    // recorded and nothing is pushed, so the caller goes on to its next edge.
    if (marks[w] == CFG_EXPLORED) {
        marks[t] = CFG_DISCOVERED | kind;
        return 0;
    }
    verifier_msg(env, "insn state internal bug\n");
    return -EFAULT;
}

// One step of the search from the top of the stack: 1 when an edge was pushed (look at the
// new top), 0 when every edge of t has been followed, or a negative error.
int cfg_follow_edges(verifier_env* env, int t)
{
    const bpf_insn& insn = env->prog->insns[t];
    s64 len = env->prog->len;
    int ret;

    if (!is_jump_class(insn_class(insn)))
        return push_edge(env, t, t + 1, CFG_FALLTHROUGH, back_edge::refused);

    switch (insn_op(insn)) {
    case BPF_OP_EXIT:
        return 0;
    case BPF_OP_CALL:
        // A return of 1 leaves this function at once, and t is visited again when the pushed
        // instruction is finished. Whatever follows a push_edge call therefore runs on the visit
        // where that edge gives 0, and has to tolerate being repeated.
        ret = push_edge(env, t, t + 1, CFG_FALLTHROUGH, back_edge::refused);
        if (ret)
            return ret;
        if (t + 1 < len)
            mark_prune_point(env, t + 1);
        if (bpf_src(insn) == BPF_CALL_SUBPROG) {
            mark_prune_point(env, t);
            return push_edge(env, t, s64(t) + insn.imm + 1, CFG_BRANCH, back_edge::refused);
        }
        return 0;
    case BPF_OP_JA:
        if (insn.code & BPF_SRC_X)
            return -EINVAL;
        // The single edge of ja is recorded as a fall-through although it jumps. push_edge
        // therefore does not mark the target as a prune point, and it is marked below instead,
        // after the range check has passed.
        ret = push_edge(env, t, s64(t) + insn.off + 1, CFG_FALLTHROUGH, back_edge::allowed);
        if (ret)
            return ret;
        // Not a place where states usually match, but the jump history needs the target.
        mark_prune_point(env, s64(t) + insn.off + 1);
        if (t + 1 < len)
            mark_prune_point(env, t + 1);
        return 0;
    default:
        mark_prune_point(env, t);
        ret = push_edge(env, t, t + 1, CFG_FALLTHROUGH, back_edge::allowed);
        if (ret)
            return ret;
        return push_edge(env, t, s64(t) + insn.off + 1, CFG_BRANCH, back_edge::allowed);
    }
}

// Iterative, with its own stack, so a long program cannot exhaust the kernel stack. An instruction
// stays on top until cfg_follow_edges returns 0 for it, and only then is marked explored and
// popped.
int cfg_search(verifier_env* env)
{
    cfg_work_arrays* cfg = &env->cfg_work;
    u32 len = env->prog->len;

    cfg->insn_marks[0] = CFG_DISCOVERED;
    cfg->dfs_stack[0] = 0;
    cfg->height = 1;
    while (cfg->height > 0) {
        int t = cfg->dfs_stack[cfg->height - 1];
        int ret = cfg_follow_edges(env, t);
        if (ret < 0)
            return ret;
        if (ret == 1)
            continue;
        cfg->insn_marks[t] = CFG_EXPLORED;
        if (cfg->height-- <= 0) {
            verifier_msg(env, "pop stack internal bug\n");
            return -EFAULT;
        }
    }
    // The search starts at instruction 0 and follows calls too, so anything left unmarked can be
    // reached by no edge. This is a test of the graph alone: code behind a branch that the walk
    // later finds never taken still passes.
    for (u32 i = 0; i < len; i++) {
        if (cfg->insn_marks[i] != CFG_EXPLORED) {
            verifier_msg(env, "unreachable insn %d\n", i);
            return -EINVAL;
        }
    }
    return 0;
}

}  // namespace

int check_control_flow(verifier_env* env)
{
    cfg_work_arrays* cfg = &env->cfg_work;
    u32 len = env->prog->len;
    cfg->insn_marks = static_cast<int*>(kvzalloc(sizeof(int) * size_t(len), GFP_KERNEL));
    cfg->dfs_stack = static_cast<int*>(kvzalloc(sizeof(int) * size_t(len), GFP_KERNEL));
    cfg->height = 0;
    // Either allocation may have failed; both pointers are freed in every case, and clearing the
    // record afterwards leaves no stale pointers in the environment.
    int err = cfg->insn_marks && cfg->dfs_stack ? cfg_search(env) : -ENOMEM;
    kvfree(cfg->insn_marks);
    kvfree(cfg->dfs_stack);
    *cfg = cfg_work_arrays{};
    return err;
}

// ---- Pending branches ----------------------------------------------------------------------

int pop_branch(verifier_env* env, s32* prev_idx, s32* resume_idx)
{
    pending_branch* head = env->pending;
    if (!head)
        return -ENOENT;
    // With a current state, the pending one is copied over it and the walk can resume there.
    // Without one the branch is just discarded, which is how the cleanup loops empty the stack. If
    // the copy fails the branch stays on the list, so its memory is still found by the later
    // cleanup.
    if (env->cur_state) {
        int err = clone_state(env->cur_state, &head->st);
        if (err)
            return err;
    }
    if (prev_idx)
        *prev_idx = s32(head->prev_idx);
    if (resume_idx)
        *resume_idx = s32(head->at_insn);
    // The state is embedded in the branch record, so only what it holds is dropped here; its own
    // storage goes with the kfree of the record.
    drop_state(&head->st, false);
    env->pending = head->next;
    kfree(head);
    env->pending_count--;
    return 0;
}

// Saves a copy of the current state to be walked later from resume_idx and returns it, so that the
// caller can refine the other side of the branch. On failure it returns null and env->cur_state is
// gone as well: the caller must end the verification without touching the state again.
verifier_state* push_branch(verifier_env* env, s32 resume_idx, s32 branch_idx, bool speculative)
{
    auto* e = static_cast<pending_branch*>(kzalloc(sizeof(pending_branch), GFP_KERNEL));
    if (!e)
        goto fail;
    e->at_insn = u32(resume_idx);
    e->prev_idx = u32(branch_idx);
    // Linked and counted before the copy is made, so that a failed clone_state is cleaned up by
    // the same loop as every older entry. The list is last in, first out, which makes the walk
    // depth first.
    e->next = env->pending;
    env->pending = e;
    env->pending_count++;
    if (clone_state(&e->st, env->cur_state))
        goto fail;
    e->st.speculative |= speculative;
    if (env->pending_count > VERIFIER_PENDING_LIMIT) {
        verifier_msg(env, "The sequence of %d jumps is too complex.\n", env->pending_count);
        goto fail;
    }
    // The stored parent state gains one more path that must finish before its exploration is
    // complete. update_branch_counts in walk_program is called as each path ends.
    if (e->st.parent)
        e->st.parent->branches_to_explore++;
    return &e->st;
fail:
    // Nothing pending survives a failed push: the verification ends.
    drop_state(env->cur_state, true);
    // Must be null before the loop: pop_branch would otherwise copy each state it is meant to
    // discard, and could fail doing so.
    env->cur_state = nullptr;
    while (!pop_branch(env, nullptr, nullptr)) {
    }
    return nullptr;
}

// ---- The walk ------------------------------------------------------------------------------

int check_return_code(verifier_env* env)
{
    // Limits R0 at exit for the cgroup and socket types listed; every other type returns 0 before
    // R0 is looked at. The default range 0 to 1 is the tracked number with value 0 and mask 1, and
    // tnum_range(1, 1) is the constant 1.
    const bpf_prog* prog = env->prog;
    tnum range = tnum_range(0, 1);
    bool enforce_upper = false;  // results 2 and 3 need the expected attach type

    switch (prog->type) {
    case BPF_PROGTYPE_CGROUP_SOCK_ADDR:
        if (prog->expected_attach_type == CG_ATTACH_UDP4_RECVMSG ||
            prog->expected_attach_type == CG_ATTACH_UDP6_RECVMSG)
            range = tnum_range(1, 1);
        break;
    case BPF_PROGTYPE_CGROUP_SKB:
        if (prog->expected_attach_type == CG_ATTACH_EGRESS) {
            range = tnum_range(0, 3);
            enforce_upper = true;
        }
        break;
    case BPF_PROGTYPE_CGROUP_SOCK:
    case BPF_PROGTYPE_SOCK_OPS:
    case BPF_PROGTYPE_CGROUP_DEVICE:
    case BPF_PROGTYPE_CGROUP_SYSCTL:
    case BPF_PROGTYPE_CGROUP_SOCKOPT:
        break;
    default:
        return 0;
    }

    const verifier_reg* r0 = &active_frame(env)->regs[BPF_R0];
    if (r0->type != REG_SCALAR) {
        verifier_msg(env, "At program exit the register R0 is not a known value (%s)\n", reg_type_name(r0->type));
        return -EINVAL;
    }
    char text[48];
    // Every value R0 may hold must lie in the range. Against 0 to 1, a constant 1 passes because
    // its only set bit is an unknown bit of the range; a constant 2 leaves bit 1 over and is
    // refused, and so is an unknown value with mask 3.
    if (!tnum_in(range, r0->var_off)) {
        verifier_msg(env, "At program exit the register R0 ");
        if (!tnum_fully_unknown(r0->var_off)) {
            tnum_strn(text, sizeof(text), r0->var_off);
            verifier_msg(env, "has value %s", text);
        } else {
            verifier_msg(env, "has unknown scalar value");
        }
        tnum_strn(text, sizeof(text), range);
        verifier_msg(env, " should have been in %s\n", text);
        return -EINVAL;
    }
    if (enforce_upper && tnum_in(tnum_range(2, 3), r0->var_off))
        env->prog->flags |= BPF_PROG_ENFORCE_ATTACH;
    return 0;
}

namespace {

// A walk may use the whole instruction budget: a pending signal ends it (the entry still
// closes the log with the statistics), and the processor goes to whoever the scheduler
// wants it for. Checked for every instruction, pruned ones included, so no path shape can
// run long without passing here.
int walk_resched_point()
{
    if (signal_pending(current))
        return -EAGAIN;
    if (need_resched())
        cond_resched();
    return 0;
}

// Loads and stores through context and socket pointers are rewritten per pointer type after
// the walk, so one instruction may not see two such types on different paths.
int check_access_type_stable(verifier_env* env, u32 idx, u32 type)
{
    u32* seen = &env->aux[idx].access_ptr_type;
    // The first visit records the pointer type. Later visits may bring a different one only if
    // neither type is sensitive to a mismatch, because a single rewritten instruction has to serve
    // every path. The recorded type stays that of the first visit.
    if (*seen == REG_NOT_INIT) {
        *seen = type;
        return 0;
    }
    if (type != *seen && (reg_type_mismatch_sensitive(type) || reg_type_mismatch_sensitive(*seen))) {
        verifier_msg(env, "same insn cannot be used with different pointers\n");
        return -EINVAL;
    }
    return 0;
}

// A load (CTX_ACCESS_READ: address in the source register) or a register store (address in
// the destination register).
int walk_mem_insn(verifier_env* env, const bpf_insn* insn, ctx_access_type type)
{
    u32 idx = u32(env->cur_idx);
    bool load = type == CTX_ACCESS_READ;
    int err = check_reg_operand(env, bpf_src(*insn), OPERAND_SRC);
    if (!err)
        err = check_reg_operand(env, bpf_dst(*insn), load ? OPERAND_DST_KEEP : OPERAND_SRC);
    if (err)
        return err;
    u32 addr = load ? bpf_src(*insn) : bpf_dst(*insn);
    u32 value = load ? bpf_dst(*insn) : bpf_src(*insn);
    // Read before the access is checked, since a load may overwrite its own address register, as
    // in r1 = *(r1 + 0). Afterwards the register would show the type of the loaded value.
    u32 ptr_type = active_frame(env)->regs[addr].type;
    err = check_memory_access(env, idx, addr, insn->off, insn_size(*insn), type, s32(value), false);
    if (err)
        return err;
    return check_access_type_stable(env, idx, ptr_type);
}

int walk_store_imm(verifier_env* env, const bpf_insn* insn)
{
    if (insn_mode(*insn) != BPF_MODE_MEM || bpf_src(*insn) != 0) {
        verifier_msg(env, "BPF_ST uses reserved fields\n");
        return -EINVAL;
    }
    int err = check_reg_operand(env, bpf_dst(*insn), OPERAND_SRC);
    if (err)
        return err;
    u32 type = active_frame(env)->regs[bpf_dst(*insn)].type;
    if (type == REG_CTX) {
        verifier_msg(env, "BPF_ST stores into R%d %s is not allowed\n", bpf_dst(*insn), reg_type_name(type));
        return -EACCES;
    }
    // The -1 stands for "no value register": the stored value is the immediate, so there is no
    // register whose state could be stored.
    return check_memory_access(env, u32(env->cur_idx), bpf_dst(*insn), insn->off, insn_size(*insn),
                               CTX_ACCESS_WRITE, -1, false);
}

// The 64-bit immediate load: a constant, a map, or a pointer into a map's value (the map
// references were resolved before the walk).
int walk_ld_imm64(verifier_env* env, const bpf_insn* insn)
{
    u32 idx = u32(env->cur_idx);
    // This instruction takes two slots, and the second one's immediate is read below. The bound
    // keeps that read inside the program when the opcode sits in the last slot.
    if (insn_size(*insn) != BPF_SZ_DW || idx + 1 >= env->prog->len) {
        verifier_msg(env, "invalid BPF_LD_IMM insn\n");
        return -EINVAL;
    }
    if (insn->off != 0) {
        verifier_msg(env, "BPF_LD_IMM64 uses reserved fields\n");
        return -EINVAL;
    }
    u32 dst = bpf_dst(*insn);
    int err = check_reg_operand(env, dst, OPERAND_DST);
    if (err)
        return err;
    verifier_reg* reg = &active_frame(env)->regs[dst];
    const insn_aux* aux = &env->aux[idx];
    switch (bpf_src(*insn)) {
    case 0:
        reg->type = REG_SCALAR;
        // The second slot holds the high half: immediates 1 and then 2 give 0x0000000200000001.
        // The casts to u32 stop sign extension, so a low immediate of -1 with a high one of 0
        // gives 0xffffffff and leaves the upper half zero.
        set_reg_const(reg, u64(u32(insn[1].imm)) << 32 | u32(insn->imm));
        return 0;
    case BPF_LD_IMM64_MAP_FD:
    case BPF_LD_IMM64_MAP_VALUE:
        break;
    default:
        verifier_msg(env, "bpf verifier is misconfigured\n");
        return -EINVAL;
    }
    if (aux->map_slot >= env->map_count || !env->maps[aux->map_slot]) {
        verifier_msg(env, "bpf verifier is misconfigured\n");
        return -EINVAL;
    }
    bpf_map* map = env->maps[aux->map_slot];
    reg->type = bpf_src(*insn) == BPF_LD_IMM64_MAP_FD ? REG_MAP_PTR : REG_MAP_VALUE;
    set_reg_zero(reg);
    reg->map_ptr = map;
    // A direct value pointer starts at the offset resolved before the walk. If the map's value
    // contains a spin lock, the pointer also takes a fresh id, so two separate loads are told
    // apart even when they name the same value.
    if (reg->type == REG_MAP_VALUE) {
        reg->off = s32(aux->value_off);
        if (map->spin_lock_off >= 0)
            reg->id = ++env->last_id;
    }
    return 0;
}

int walk_call(verifier_env* env, const bpf_insn* insn, s32* next_idx)
{
    if ((insn->code & BPF_SRC_X) || insn->off != 0 || (bpf_src(*insn) != 0 && bpf_src(*insn) != BPF_CALL_SUBPROG) ||
        bpf_dst(*insn) != 0 || insn_class(*insn) == BPF_CLASS_JMP32) {
        verifier_msg(env, "BPF_CALL uses reserved fields\n");
        return -EINVAL;
    }
    // While a lock is held, the unlock helper is the sole call accepted. The source register is
    // tested first because a subprogram call keeps a relative offset in the immediate, and an
    // offset of 94 must not pass for the helper.
    if (env->cur_state->held_lock_id && (bpf_src(*insn) == BPF_CALL_SUBPROG || insn->imm != SPIN_UNLOCK_HELPER)) {
        verifier_msg(env, "function calls are not allowed while holding a lock\n");
        return -EINVAL;
    }
    if (bpf_src(*insn) == BPF_CALL_SUBPROG)
        return check_subprog_call(env, insn, next_idx);
    *next_idx = env->cur_idx + 1;
    return verify_helper_call(env, insn);
}

// The checks of ja and exit: no field but the opcode (and ja's offset) may be set.
bool plain_jump_fields(const bpf_insn* insn)
{
    return !(insn->code & BPF_SRC_X) && insn->imm == 0 && bpf_src(*insn) == 0 && bpf_dst(*insn) == 0 &&
           insn_class(*insn) != BPF_CLASS_JMP32;
}

// The main program's exit: references, R0 and the program type's return codes.
int check_main_exit(verifier_env* env)
{
    // Outstanding references are checked before R0, so a leak is reported first. The R0 operand
    // check comes before its type is used, and an unprivileged program must return a scalar
    // because a pointer would reveal a kernel address.
    int err = check_reference_leak(env);
    if (err)
        return err;
    err = check_reg_operand(env, BPF_R0, OPERAND_SRC);
    if (err)
        return err;
    if (!env->privileged && active_frame(env)->regs[BPF_R0].type != REG_SCALAR) {
        verifier_msg(env, "R0 leaks addr as return value\n");
        return -EACCES;
    }
    return check_return_code(env);
}

int alloc_start_state(verifier_env* env)
{
    auto* st = static_cast<verifier_state*>(kzalloc(sizeof(verifier_state), GFP_KERNEL));
    if (!st)
        return -ENOMEM;
    st->frame[0] = static_cast<verifier_frame*>(kzalloc(sizeof(verifier_frame), GFP_KERNEL));
    if (!st->frame[0]) {
        kfree(st);
        return -ENOMEM;
    }
    // Counts the path about to be walked. The environment takes ownership of the state on the next
    // line; before that, a failed allocation frees what was made and leaves env->cur_state null,
    // which the entry's cleanup accepts.
    st->branches_to_explore = 1;
    env->cur_state = st;
    init_frame(env, st->frame[0], -1, 0, 0);
    return 0;
}

// A jump of either class: 0 to go on at *next, 1 when the main program's exit ended the
// path, or a negative error.
int walk_jump(verifier_env* env, const bpf_insn* insn, s32* next, bool* print_pending)
{
    verifier_state* st = env->cur_state;
    env->jumps_processed++;
    switch (insn_op(*insn)) {
    case BPF_OP_CALL:
        return walk_call(env, insn, next);
    case BPF_OP_JA:
        if (!plain_jump_fields(insn)) {
            verifier_msg(env, "BPF_JA uses reserved fields\n");
            return -EINVAL;
        }
        *next = env->cur_idx + insn->off + 1;
        return 0;
    case BPF_OP_EXIT:
        if (!plain_jump_fields(insn) || insn->off != 0) {
            verifier_msg(env, "BPF_EXIT uses reserved fields\n");
            return -EINVAL;
        }
        if (st->held_lock_id) {
            verifier_msg(env, "bpf_spin_unlock is missing\n");
            return -EINVAL;
        }
        // An exit inside a callee does not end the path: the walk goes on in the caller at the
        // index return_from_callee supplies. The pending print makes the log show the caller's
        // state at that point.
        if (st->top_frame > 0) {
            *print_pending = true;
            return return_from_callee(env, next);
        }
        if (int err = check_main_exit(env))
            return err;
        return 1;
    default:
        return verify_cond_jump(env, insn, next);
    }
}

// Walks one instruction or ends a path. Returns 0 to go on at env->cur_idx, 1 when the path
// ended (the caller pops the next one), or a negative error.
int walk_one(verifier_env* env, bool* print_pending)
{
    s32 idx = env->cur_idx;
    const bpf_insn* insn = &env->prog->insns[idx];
    u32 level = env->log.log_level;
    verifier_state* st = env->cur_state;

    // Comes before any other work on the instruction. A result of 1 means an already explored
    // state covers this one, so the path ends here without marking the instruction reached or
    // calling the observer.
    int err = is_state_visited(env, u32(idx));
    if (err < 0)
        return err;
    if (err == 1) {
        if (level & VLOG_ANY_TRACE) {
            if (*print_pending)
                verifier_msg(env, "\nfrom %d to %d%s: safe\n", env->prev_idx, idx,
                             st->speculative ? " (speculative execution)" : "");
            else
                verifier_msg(env, "%d: safe\n", idx);
        }
        return 1;
    }
    if (env->insn_observer)
        env->insn_observer(env, u32(idx));

    // Full tracing prints the registers at every instruction; plain tracing prints them where a
    // path resumes or a callee has returned, then clears the request so that the following
    // instructions show only their text.
    if (level & VLOG_FULL_TRACE) {
        verifier_msg(env, "%d:", idx);
        log_frame_state(env, active_frame(env));
        *print_pending = false;
    } else if ((level & VLOG_TRACE) && *print_pending) {
        verifier_msg(env, "\nfrom %d to %d%s:", env->prev_idx, idx, st->speculative ? " (speculative execution)" : "");
        log_frame_state(env, active_frame(env));
        *print_pending = false;
    }
    if (level & VLOG_ANY_TRACE) {
        log_source_line(env, u32(idx), "; ");
        log_insn(env, u32(idx), insn);
    }
    // Instructions seen only under speculation stay unmarked, so that the dead-code rewrites still
    // treat them as unreachable in normal execution.
    if (!st->speculative)
        env->aux[idx].reached = true;
    if (bpf_prog_is_dev_bound(env->prog->aux)) {
        err = bpf_offload_verify_insn(env, env->prog, idx, env->prev_idx);
        if (err)
            return err;
    }

    // The default for everything that falls through. Jumps and calls replace it through the
    // pointer, and the 64-bit immediate load skips its second slot.
    s32 next = idx + 1;
    switch (insn_class(*insn)) {
    case BPF_CLASS_ALU:
    case BPF_CLASS_ALU64:
        err = verify_alu_insn(env, insn);
        break;
    case BPF_CLASS_LDX:
        err = walk_mem_insn(env, insn, CTX_ACCESS_READ);
        break;
    case BPF_CLASS_STX:
        if (insn_mode(*insn) == BPF_MODE_ATOMIC)
            err = check_atomic_add(env, u32(idx), insn);
        else
            err = walk_mem_insn(env, insn, CTX_ACCESS_WRITE);
        break;
    case BPF_CLASS_ST:
        err = walk_store_imm(env, insn);
        break;
    case BPF_CLASS_JMP:
    case BPF_CLASS_JMP32:
        err = walk_jump(env, insn, &next, print_pending);
        if (err)
            return err;
        break;
    case BPF_CLASS_LD:
        if (insn_mode(*insn) == BPF_MODE_ABS || insn_mode(*insn) == BPF_MODE_IND) {
            err = check_legacy_pkt_load(env, insn);
        } else if (insn_mode(*insn) != BPF_MODE_IMM) {
            verifier_msg(env, "invalid BPF_LD mode\n");
            return -EINVAL;
        } else {
            err = walk_ld_imm64(env, insn);
            next = idx + 2;
            if (!err && !env->cur_state->speculative)
                env->aux[idx + 1].reached = true;
        }
        break;
    default:
        verifier_msg(env, "unknown insn class %d\n", insn_class(*insn));
        return -EINVAL;
    }
    if (err)
        return err;
    // Updated last, because the checks above read env->cur_idx as the instruction under
    // examination. walk_program tests the new index against the program length before it is used.
    env->cur_idx = next;
    return 0;
}

}  // namespace

// Walks every path in one loop: walk_one advances the current path, and when that ends the newest
// pending branch is copied into env->cur_state. Success means that no pending branch is left. On
// an error the states are left behind for bpf_verify_program to free.
int walk_program(verifier_env* env)
{
    int err = alloc_start_state(env);
    if (err)
        return err;
    env->cur_idx = 0;
    env->prev_idx = -1;
    env->last_line_rec = nullptr;
    bool print_pending = false;
    u32 len = env->prog->len;

    for (;;) {
        if (env->cur_idx < 0 || u32(env->cur_idx) >= len) {
            verifier_msg(env, "invalid insn idx %d insn_cnt %d\n", env->cur_idx, len);
            return -EFAULT;
        }
        // Counts visits, not distinct instructions: a loop body walked 100 times counts 100 times.
        // This is what ends the walk of a loop that the control-flow check let through.
        if (++env->insns_processed > VERIFIER_INSN_LIMIT) {
            verifier_msg(env, "BPF program is too large. Processed %d insn\n", env->insns_processed);
            return -E2BIG;
        }
        err = walk_resched_point();
        if (err)
            return err;
        // Kept aside because walk_one moves env->cur_idx on when it succeeds.
        s32 checked = env->cur_idx;
        err = walk_one(env, &print_pending);
        if (err < 0)
            return err;
        if (err == 0) {
            // The jump history and the state search need the instruction the path came from.
            env->prev_idx = checked;
            continue;
        }
        // The path is finished: take the next pending one.
        update_branch_counts(env, env->cur_state);
        // Also restores both indices: prev_idx becomes the instruction that pushed the branch, so
        // the log and the jump history show where the resumed path came from. -ENOENT is the
        // normal end of the walk, and err is not returned after it.
        err = pop_branch(env, &env->prev_idx, &env->cur_idx);
        if (err == -ENOENT)
            break;
        if (err)
            return err;
        print_pending = true;
    }
    env->prog->aux->stack_depth = env->subprogs[0].stack_use;
    return 0;
}

// ---- The entry -----------------------------------------------------------------------------

namespace {

// The rewrites after a successful walk, in their order.
int run_rewrites(verifier_env* env, u32 load_flags)
{
    int err = 0;
    // Uses the result of the walk, so it runs only after success. Privileged programs have
    // unreachable code removed, while for others it is kept and sanitized. Each later pass is
    // skipped once an earlier one has failed.
    if (env->privileged) {
        hardwire_dead_branches(env);
        err = remove_dead_code(env);
        if (!err)
            err = remove_nops(env);
    } else {
        sanitize_dead_code(env);
    }
    if (!err)
        err = rewrite_ctx_accesses(env);
    if (!err)
        err = fixup_calls(env);
    // A device-bound program's 32-bit results are the device's business.
    if (!err && !env->prog->aux->offload_requested)
        err = fixup_zext(env, load_flags & LOAD_RANDOMIZE_HI32);
    if (!err)
        err = prepare_subprog_calls(env);
    return err;
}

// The program takes the maps the walk used: its own array of the references.
int hand_maps_to_prog(verifier_env* env)
{
    bpf_prog_auxiliary* aux = env->prog->aux;
    aux->used_maps = static_cast<bpf_map**>(kmalloc_array(env->map_count, sizeof(bpf_map*), GFP_KERNEL));
    if (!aux->used_maps)
        return -ENOMEM;
    // Copies the pointers and takes no new references. Ownership moves with them: once used_maps
    // is set, the entry no longer releases the environment's maps.
    memcpy(aux->used_maps, env->maps, sizeof(bpf_map*) * env->map_count);
    aux->used_map_count = env->map_count;
    clear_map_load_markers(env);
    return 0;
}

// Steps up to the walk; the first error ends them.
int check_program(verifier_env* env, const ::bpf_attr* attr, ::bpf_attr __user* uattr)
{
    int err = bpf_prog_compute_tag(env->prog);
    if (!err)
        err = resolve_map_loads(env);
    if (err)
        return err;
    // One list head per instruction, zeroed so that every list starts empty. The size is the
    // program's length before the rewrites, and the entry frees the lists and the table before any
    // rewrite can change that length.
    env->explored = static_cast<explored_state_entry**>(
        kvzalloc(sizeof(explored_state_entry*) * size_t(env->prog->len), GFP_KERNEL));
    if (!env->explored)
        return -ENOMEM;
    err = find_subprog_starts(env);
    if (!err)
        err = check_btf_info(env, attr, uattr);
    if (!err)
        err = check_control_flow(env);
    if (!err)
        err = walk_program(env);
    if (!err && bpf_prog_is_dev_bound(env->prog->aux))
        err = bpf_offload_verify_finish(env, env->prog);
    return err;
}

}  // namespace

int bpf_verify_program(bpf_prog** progp, const ::bpf_attr* attr, ::bpf_attr __user* uattr)
{
    const bpf_attr_prog_load* load = &attr->load;
    u64 start_ns = ktime_get_ns();
    bpf_prog* prog = *progp;
    u32 len = prog->len;
    // An empty program has no instruction 0, which the subprogram table, the control-flow search
    // and the walk all start from.
    if (!len)
        return -EINVAL;

    auto* env = static_cast<verifier_env*>(kzalloc(sizeof(verifier_env), GFP_KERNEL));
    if (!env)
        return -ENOMEM;
    env->aux = static_cast<insn_aux*>(vzalloc(sizeof(insn_aux) * (unsigned long)len));
    if (!env->aux) {
        kfree(env);
        return -ENOMEM;
    }
    // Remembers where each instruction stood at load time, since the rewrites can move
    // instructions later.
    for (u32 i = 0; i < len; i++)
        env->aux[i].load_index = i;
    env->prog = prog;
    env->ops = bpf_verifier_type_ops(prog->type);
    env->privileged = capable(CAP_SYS_ADMIN);
    if (!env->privileged)
        mutex_lock(&verifier_lock);

    int err = verifier_log_setup(&env->log, load->log_level, static_cast<char __user*>(bpf_user_ptr(load->log_buf)),
                                 load->log_size);
    if (!err && !env->ops)
        err = -EINVAL;
    if (err) {
        // Nothing ran: no statistics for a log that was refused.
        env->log = verifier_log{};
        goto out;
    }
    // The any-alignment flag wins when both are given: flags 0x3 leave strict checking off.
    env->strict_align = (load->prog_flags & LOAD_STRICT_ALIGNMENT) && !(load->prog_flags & LOAD_ANY_ALIGNMENT);
    env->store_every_state = env->privileged && (load->prog_flags & LOAD_STATE_EVERY_PRUNE_POINT);

    // A device-bound program's driver prepares for it first; a refusal skips the walk.
    if (bpf_prog_is_dev_bound(prog->aux))
        err = bpf_offload_verify_begin(prog);
    if (!err)
        err = check_program(env, attr, uattr);
    // Runs after success and failure alike. The current state has to be gone before the loop
    // below, because pop_branch copies into it whenever it exists; after a failed push_branch it
    // is already null.
    if (env->cur_state) {
        drop_state(env->cur_state, true);
        env->cur_state = nullptr;
    }
    while (!pop_branch(env, nullptr, nullptr)) {
    }
    free_explored_states(env);
    kvfree(env->explored);
    env->explored = nullptr;

    if (!err)
        err = check_max_stack_depth(env);
    if (!err)
        err = run_rewrites(env, load->prog_flags);

    // Measured from the entry, so for an unprivileged caller it includes the wait for
    // verifier_lock.
    env->verify_ns = ktime_get_ns() - start_ns;
    log_verifier_stats(env);
    // The log can turn a success into an error, so the maps are handed over only after this. A
    // load that fails here still has its references in the environment, to be released below.
    err = verifier_log_result(&env->log, err);

    if (!err && env->map_count)
        err = hand_maps_to_prog(env);
    if (!err)
        align_func_info(env);
    // A null array means the program did not take the maps, whether because of an error or because
    // it uses none, so the references are still the environment's to drop.
    if (!env->prog->aux->used_maps)
        release_verifier_maps(env);
// The early jump from a refused log lands here with no maps resolved and no states allocated, so
// only the lock, the auxiliary array and the environment remain to be undone. The program pointer
// is written back on errors too, as env->prog may no longer be the one passed in.
out:
    *progp = env->prog;
    if (!env->privileged)
        mutex_unlock(&verifier_lock);
    vfree(env->aux);
    kfree(env);
    return err;
}

}  // namespace varnu
