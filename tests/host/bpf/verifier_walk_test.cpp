// The verifier's driver: subprogram discovery, the control-flow check with its prune points,
// the pending-branch stack, the walk's own checks (reserved fields, 64-bit immediate loads,
// pointer leaks, return codes, pointer-type consistency) and the entry's log handling,
// including a pending signal that ends the walk with the statistics line still written.
#include <gtest/gtest.h>

#include <host_cred.h>
#include <host_vmalloc.h>
#include <host_uaccess.h>
#include <varnu/bpf.h>
#include <varnu/bpf_helpers.h>
#include <varnu/bpf_verifier.h>
#include <varnu/errno.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/vmalloc.h>

#include "verifier_walk_fixture.h"

#include <memory>
#include <string>
#include <vector>

namespace varnu {
namespace {

using namespace bpf_asm;

constexpr u32 TEST_TYPE = 24;  // the tests' own program type

struct VerifierWalk : verifier_walk_suite {};

// A context of four readable words; one helper (random numbers) for an unknown R0.
bool walk_ctx_access(int off, int size, ctx_access_type type, const bpf_prog*, ctx_access_info*)
{
    return type == CTX_ACCESS_READ && size == 4 && off >= 0 && off < 16 && off % 4 == 0;
}
// Helper 7 is random numbers; asking for helper 8 (the processor id) also makes a signal
// pending for the loading task, as if one arrived while the walk was at that call.
const bpf_func_proto* walk_helpers(s32 id, const bpf_prog*)
{
    if (id == 8) {
        set_tsk_sigpending(current);
        return &bpf_get_smp_processor_id_proto;
    }
    return id == 7 ? &bpf_get_prandom_u32_proto : nullptr;
}
const bpf_verifier_ops walk_ops = {
    .get_func_proto = walk_helpers,
    .is_valid_access = walk_ctx_access,
    .gen_prologue = nullptr,
    .gen_ld_abs = nullptr,
    .convert_ctx_access = nullptr,
};

// An environment with the walk's operations and the cases' usual choices.
struct case_env : walk_env {
    case_env(const std::vector<bpf_insn>& insns, bool privileged = true, u32 type = TEST_TYPE, u32 attach = 0,
             u32 level = VLOG_TRACE)
        : walk_env(insns, {.ops = &walk_ops, .privileged = privileged, .type = type, .attach = attach, .level = level,
                           .log_fill = '#'})
    {
    }
};

// A program, who loads it, and what one stage (or all of them) answers and logs.
struct stage_case {
    const char* what;
    std::vector<bpf_insn> insns;
    bool privileged;
    int want;
    const char* msg;  // a line of the log; null: not looked at
};

template <size_t N>
void expect_stage(const stage_case (&cases)[N], int (*stage)(verifier_env*))
{
    for (const stage_case& c : cases) {
        case_env w(c.insns, c.privileged);
        EXPECT_EQ(stage(w.env.get()), c.want) << c.what << ": " << w.text();
        if (c.msg)
            EXPECT_NE(w.text().find(c.msg), std::string::npos) << c.what << ": " << w.text();
        // The control-flow check's work arrays never outlive it.
        EXPECT_EQ(w.env->cfg_work.insn_marks, nullptr) << c.what;
        EXPECT_EQ(w.env->cfg_work.dfs_stack, nullptr) << c.what;
    }
}

// ---- Subprograms ---------------------------------------------------------------------------

TEST_F(VerifierWalk, SubprogramTableStaysSortedAndBounded)
{
    std::vector<bpf_insn> insns(300, mov64_imm(BPF_R0, 0));
    case_env w(insns);
    verifier_env* env = w.env.get();
    // Registered out of order, found by binary search in order.
    for (s32 s : {200, 0, 100, 50, 299})
        ASSERT_EQ(register_subprog(env, s), 0);
    EXPECT_EQ(register_subprog(env, 100), 0);  // known: not added twice
    ASSERT_EQ(env->subprog_count, 5u);
    const u32 sorted[] = {0, 50, 100, 200, 299};
    for (u32 i = 0; i < 5; i++) {
        EXPECT_EQ(env->subprogs[i].start, sorted[i]);
        EXPECT_EQ(subprog_index_of(env, s32(sorted[i])), int(i));
    }
    EXPECT_EQ(subprog_index_of(env, 51), -ENOENT);
    EXPECT_EQ(subprog_index_of(env, 300), -ENOENT);

    EXPECT_EQ(register_subprog(env, -1), -EINVAL);
    EXPECT_EQ(register_subprog(env, 300), -EINVAL);
    EXPECT_NE(w.text().find("call to invalid destination\n"), std::string::npos);

    for (s32 s = 1; env->subprog_count < VERIFIER_MAX_SUBPROGS; s++)
        if (s != 50 && s != 100 && s != 200)
            ASSERT_EQ(register_subprog(env, s), 0);
    EXPECT_EQ(register_subprog(env, 298), -E2BIG);
    EXPECT_EQ(register_subprog(env, 3), 0);  // a known start is still fine at the cap
    EXPECT_NE(w.text().find("too many subprograms\n"), std::string::npos);
    for (u32 i = 1; i < env->subprog_count; i++)
        ASSERT_LT(env->subprogs[i - 1].start, env->subprogs[i].start);
}

TEST_F(VerifierWalk, SubprogramDiscovery)
{
    const stage_case cases[] = {
        {"call to a subprogram, unprivileged",
         {call(1, BPF_CALL_SUBPROG), exit(), mov64_imm(BPF_R0, 0), exit()},
         false, -EPERM, "function calls to other bpf functions are allowed for root only\n"},
        {"call past the end", {call(5, BPF_CALL_SUBPROG), exit()}, true, -EINVAL, "call to invalid destination\n"},
        {"call before the start", {call(-2, BPF_CALL_SUBPROG), exit()}, true, -EINVAL, "call to invalid destination\n"},
        {"jump into the next subprogram",
         {call(2, BPF_CALL_SUBPROG), ja(1), exit(), mov64_imm(BPF_R0, 0), exit()},
         true, -EINVAL, "jump out of range from insn 1 to 3\n"},
        {"jump back out of a subprogram",
         {call(1, BPF_CALL_SUBPROG), exit(), ja(-3), exit()},
         true, -EINVAL, "jump out of range from insn 2 to 0\n"},
        {"a subprogram ending in a move",
         {call(1, BPF_CALL_SUBPROG), exit(), mov64_imm(BPF_R0, 0)},
         true, -EINVAL, "last insn is not an exit or jmp\n"},
        // Never reached, still refused here: the check does not follow control flow.
        {"unreachable last instruction", {mov64_imm(BPF_R0, 0), exit(), mov64_imm(BPF_R0, 1)},
         true, -EINVAL, "last insn is not an exit or jmp\n"},
        {"ending in a jump", {mov64_imm(BPF_R0, 0), exit(), ja(-2)}, true, 0, nullptr},
    };
    expect_stage(cases, find_subprog_starts);
}

TEST_F(VerifierWalk, SubprogramsAreListedAndTailCallsMarked)
{
    case_env w({call(3, BPF_CALL_SUBPROG), call(4, BPF_CALL_SUBPROG), mov64_imm(BPF_R0, 0), exit(),
                call(12), exit(), mov64_imm(BPF_R0, 0), exit()},
               true, TEST_TYPE, 0, VLOG_FULL_TRACE);
    verifier_env* env = w.env.get();
    ASSERT_EQ(find_subprog_starts(env), 0) << w.text();
    ASSERT_EQ(env->subprog_count, 3u);
    EXPECT_EQ(env->subprogs[0].start, 0u);
    EXPECT_EQ(env->subprogs[1].start, 4u);
    EXPECT_EQ(env->subprogs[2].start, 6u);
    EXPECT_EQ(env->subprogs[3].start, 8u);  // the sentinel
    EXPECT_FALSE(env->subprogs[0].tail_calls);
    EXPECT_TRUE(env->subprogs[1].tail_calls);
    EXPECT_FALSE(env->subprogs[2].tail_calls);
    EXPECT_EQ(w.text(), "func#0 @0\nfunc#1 @4\nfunc#2 @6\n");
}

// ---- Control flow --------------------------------------------------------------------------

TEST_F(VerifierWalk, ControlFlowCheck)
{
    const stage_case cases[] = {
        {"straight line", {mov64_imm(BPF_R0, 0), exit()}, false, 0, nullptr},
        {"both sides of a branch",
         {jmp_imm(BPF_OP_JEQ, BPF_R1, 0, 1), mov64_imm(BPF_R0, 1), mov64_imm(BPF_R0, 0), exit()},
         false, 0, nullptr},
        {"unreachable instruction", {mov64_imm(BPF_R0, 0), exit(), mov64_imm(BPF_R0, 1), exit()},
         true, -EINVAL, "unreachable insn 2\n"},
        {"unreachable after a jump", {ja(1), mov64_imm(BPF_R0, 1), mov64_imm(BPF_R0, 0), exit()},
         true, -EINVAL, "unreachable insn 1\n"},
        {"loop, unprivileged",
         {mov64_imm(BPF_R0, 0), jmp_imm(BPF_OP_JEQ, BPF_R0, 0, -2), exit()},
         false, -EINVAL, "back-edge from insn 1 to 0\n"},
        {"loop, privileged", {mov64_imm(BPF_R0, 0), jmp_imm(BPF_OP_JEQ, BPF_R0, 0, -2), exit()}, true, 0, nullptr},
        {"jump to itself, unprivileged", {ja(-1), exit()}, false, -EINVAL, "back-edge from insn 0 to 0\n"},
        // A subprogram that calls itself is refused even for privileged callers.
        {"recursion", {call(1, BPF_CALL_SUBPROG), exit(), call(-1, BPF_CALL_SUBPROG), exit()},
         true, -EINVAL, "back-edge from insn 2 to 2\n"},
        {"jump past the end", {ja(5), exit()}, true, -EINVAL, "jump out of range from insn 0 to 6\n"},
        {"falling off the end", {mov64_imm(BPF_R0, 0)}, true, -EINVAL, "jump out of range from insn 0 to 1\n"},
        {"ja with a register source", {bpf_make(BPF_CLASS_JMP | BPF_OP_JA | BPF_SRC_X, 0, 0, 0, 0), exit()},
         true, -EINVAL, nullptr},
    };
    expect_stage(cases, check_control_flow);
}

TEST_F(VerifierWalk, ControlFlowMarksPrunePoints)
{
    case_env w({
        /* 0 */ jmp_imm(BPF_OP_JEQ, BPF_R1, 0, 2),  // conditional: itself and its target 3
        /* 1 */ call(7),                              // helper call: the next one
        /* 2 */ ja(1),                                // ja: its target 4 and the next one 3
        /* 3 */ call(2, BPF_CALL_SUBPROG),            // subprogram call: itself, target 6, next 4
        /* 4 */ mov64_imm(BPF_R0, 0),
        /* 5 */ exit(),
        /* 6 */ mov64_imm(BPF_R0, 0),
        /* 7 */ exit(),
    });
    ASSERT_EQ(check_control_flow(w.env.get()), 0) << w.text();
    const bool want[] = {true, false, true, true, true, false, true, false};
    for (u32 i = 0; i < 8; i++)
        EXPECT_EQ(w.env->aux[i].is_prune_point, want[i]) << "insn " << i;
}

// ---- Pending branches ----------------------------------------------------------------------

TEST_F(VerifierWalk, PendingBranchesAreLastInFirstOut)
{
    case_env w({mov64_imm(BPF_R0, 0), exit()});
    verifier_env* env = w.env.get();
    ASSERT_EQ(find_subprog_starts(env), 0);
    // A start state with a parent whose count the pushes raise.
    verifier_state parent{};
    parent.branches_to_explore = 1;
    env->cur_state = static_cast<verifier_state*>(kzalloc(sizeof(verifier_state), GFP_KERNEL));
    env->cur_state->frame[0] = static_cast<verifier_frame*>(kzalloc(sizeof(verifier_frame), GFP_KERNEL));
    init_frame(env, env->cur_state->frame[0], -1, 0, 0);
    env->cur_state->parent = &parent;

    active_frame(env)->regs[BPF_R0].type = REG_SCALAR;
    set_reg_const(&active_frame(env)->regs[BPF_R0], 11);
    ASSERT_NE(push_branch(env, 5, 1, false), nullptr);
    set_reg_const(&active_frame(env)->regs[BPF_R0], 22);
    verifier_state* speculative = push_branch(env, 7, 2, true);
    ASSERT_NE(speculative, nullptr);
    EXPECT_TRUE(speculative->speculative);
    EXPECT_FALSE(env->cur_state->speculative);
    EXPECT_EQ(env->pending_count, 2u);
    EXPECT_EQ(parent.branches_to_explore, 3u);

    s32 prev = -1, resume = -1;
    set_reg_const(&active_frame(env)->regs[BPF_R0], 33);
    ASSERT_EQ(pop_branch(env, &prev, &resume), 0);
    EXPECT_EQ(prev, 2);
    EXPECT_EQ(resume, 7);
    EXPECT_TRUE(env->cur_state->speculative);
    EXPECT_EQ(active_frame(env)->regs[BPF_R0].var_off.value, 22u);
    ASSERT_EQ(pop_branch(env, &prev, &resume), 0);
    EXPECT_EQ(prev, 1);
    EXPECT_EQ(resume, 5);
    EXPECT_FALSE(env->cur_state->speculative);
    EXPECT_EQ(active_frame(env)->regs[BPF_R0].var_off.value, 11u);
    EXPECT_EQ(pop_branch(env, &prev, &resume), -ENOENT);
    EXPECT_EQ(env->pending_count, 0u);
    env->cur_state->parent = nullptr;
}

TEST_F(VerifierWalk, TooManyPendingBranchesDropThemAll)
{
    case_env w({mov64_imm(BPF_R0, 0), exit()});
    verifier_env* env = w.env.get();
    env->cur_state = static_cast<verifier_state*>(kzalloc(sizeof(verifier_state), GFP_KERNEL));
    env->cur_state->frame[0] = static_cast<verifier_frame*>(kzalloc(sizeof(verifier_frame), GFP_KERNEL));
    init_frame(env, env->cur_state->frame[0], -1, 0, 0);
    for (u32 i = 0; i < VERIFIER_PENDING_LIMIT; i++)
        ASSERT_NE(push_branch(env, 1, 0, false), nullptr);
    EXPECT_EQ(push_branch(env, 1, 0, false), nullptr);
    EXPECT_NE(w.text().find("The sequence of 8193 jumps is too complex.\n"), std::string::npos);
    EXPECT_EQ(env->pending, nullptr);
    EXPECT_EQ(env->pending_count, 0u);
    EXPECT_EQ(env->cur_state, nullptr);
}

// ---- The walk ------------------------------------------------------------------------------

TEST_F(VerifierWalk, WalkTakesTheFallThroughFirstAndSetsTheStackDepth)
{
    case_env w({
        ldx_mem(BPF_SZ_W, BPF_R2, BPF_R1, 0),
        jmp_imm(BPF_OP_JEQ, BPF_R2, 0, 2),
        mov64_imm(BPF_R0, 1),
        exit(),
        mov64_imm(BPF_R0, 0),
        exit(),
    });
    w.env->prog->aux->stack_depth = 99;
    ASSERT_EQ(w.run(), 0) << w.text();
    std::string t = w.text();
    size_t first_exit = t.find("3: (95) exit\n");
    size_t resumed = t.find("\nfrom 1 to 4:");
    ASSERT_NE(first_exit, std::string::npos) << t;
    ASSERT_NE(resumed, std::string::npos) << t;
    EXPECT_LT(first_exit, resumed) << t;
    EXPECT_NE(t.find("5: (95) exit\n", resumed), std::string::npos) << t;
    EXPECT_EQ(w.env->insns_processed, 6u);
    for (u32 i = 0; i < 6; i++)
        EXPECT_TRUE(w.env->aux[i].reached) << i;
    EXPECT_EQ(w.env->prog->aux->stack_depth, 0u);
    EXPECT_EQ(w.env->pending_count, 0u);
    // The previous index follows the path (the pop set it to the branch, 1; the path then
    // went on through 4 to the exit), which the state search and the jump history rely on.
    EXPECT_EQ(w.env->prev_idx, 4);
}

TEST_F(VerifierWalk, WalkRefusesReservedFields)
{
    const stage_case cases[] = {
        {"store of an immediate with a source register",
         {bpf_make(BPF_CLASS_ST | BPF_MODE_MEM | BPF_SZ_W, BPF_R10, BPF_R1, -4, 0), mov64_imm(BPF_R0, 0), exit()},
         true, -EINVAL, "BPF_ST uses reserved fields\n"},
        {"store of an immediate into the context",
         {st_mem(BPF_SZ_W, BPF_R1, 0, 1), mov64_imm(BPF_R0, 0), exit()},
         true, -EACCES, "BPF_ST stores into R1 ctx is not allowed\n"},
        {"helper call with an offset", {bpf_make(BPF_CLASS_JMP | BPF_OP_CALL, 0, 0, 1, 7), exit()},
         true, -EINVAL, "BPF_CALL uses reserved fields\n"},
        {"call with a destination register", {bpf_make(BPF_CLASS_JMP | BPF_OP_CALL, 1, 0, 0, 7), exit()},
         true, -EINVAL, "BPF_CALL uses reserved fields\n"},
        {"call with source field 2", {bpf_make(BPF_CLASS_JMP | BPF_OP_CALL, 0, 2, 0, 7), exit()},
         true, -EINVAL, "BPF_CALL uses reserved fields\n"},
        {"ja with an immediate",
         {bpf_make(BPF_CLASS_JMP | BPF_OP_JA, 0, 0, 0, 1), mov64_imm(BPF_R0, 0), exit()},
         true, -EINVAL, "BPF_JA uses reserved fields\n"},
        {"exit with a source register", {mov64_imm(BPF_R0, 0), bpf_make(BPF_CLASS_JMP | BPF_OP_EXIT, 0, 1, 0, 0)},
         true, -EINVAL, "BPF_EXIT uses reserved fields\n"},
        {"64-bit load with an offset",
         {bpf_make(BPF_CLASS_LD | BPF_SZ_DW | BPF_MODE_IMM, BPF_R0, 0, 1, 0), bpf_make(0, 0, 0, 0, 0), exit()},
         true, -EINVAL, "BPF_LD_IMM64 uses reserved fields\n"},
        {"exit without R0", {exit()}, true, -EACCES, "R0 !read_ok\n"},
    };
    expect_stage(cases, run_walk_stages);
}

TEST_F(VerifierWalk, OneInstructionSeesOnePointerType)
{
    // Insn 6 loads through the stack on the fall-through path and through the context on the
    // branch: the context accesses are rewritten per instruction, so this is refused.
    case_env w({
        /* 0 */ ldx_mem(BPF_SZ_W, BPF_R2, BPF_R1, 0),
        /* 1 */ st_mem(BPF_SZ_DW, BPF_R10, -8, 0),
        /* 2 */ mov64_reg(BPF_R3, BPF_R1),
        /* 3 */ jmp_imm(BPF_OP_JEQ, BPF_R2, 0, 2),
        /* 4 */ mov64_reg(BPF_R3, BPF_R10),
        /* 5 */ alu64_imm(BPF_OP_ADD, BPF_R3, -8),
        /* 6 */ ldx_mem(BPF_SZ_W, BPF_R0, BPF_R3, 0),
        /* 7 */ exit(),
    });
    EXPECT_EQ(w.run(), -EINVAL) << w.text();
    EXPECT_NE(w.text().find("same insn cannot be used with different pointers\n"), std::string::npos) << w.text();
}

// ---- Return values -------------------------------------------------------------------------

TEST_F(VerifierWalk, ReturnCodes)
{
    constexpr u32 unknown = ~0u;  // R0 from the random-number helper
    struct {
        const char* what;
        u32 type;
        u32 attach;
        u32 r0;
        int want;
        const char* msg;  // the log's last line
        bool enforce;
    } cases[] = {
        {"egress packet program returns 3", BPF_PROGTYPE_CGROUP_SKB, CG_ATTACH_EGRESS, 3, 0, nullptr, true},
        {"egress packet program returns 1", BPF_PROGTYPE_CGROUP_SKB, CG_ATTACH_EGRESS, 1, 0, nullptr, false},
        {"egress packet program returns 4", BPF_PROGTYPE_CGROUP_SKB, CG_ATTACH_EGRESS, 4, -EINVAL,
         "At program exit the register R0 has value (0x4; 0x0) should have been in (0x0; 0x3)\n", false},
        {"ingress packet program returns 2", BPF_PROGTYPE_CGROUP_SKB, CG_ATTACH_INGRESS, 2, -EINVAL,
         "At program exit the register R0 has value (0x2; 0x0) should have been in (0x0; 0x1)\n", false},
        {"receive-message address hook returns 0", BPF_PROGTYPE_CGROUP_SOCK_ADDR, CG_ATTACH_UDP6_RECVMSG, 0,
         -EINVAL, "At program exit the register R0 has value (0x0; 0x0) should have been in (0x1; 0x0)\n", false},
        {"receive-message address hook returns 1", BPF_PROGTYPE_CGROUP_SOCK_ADDR, CG_ATTACH_UDP4_RECVMSG, 1, 0,
         nullptr, false},
        {"connect address hook returns 0", BPF_PROGTYPE_CGROUP_SOCK_ADDR, CG_ATTACH_CONNECT4, 0, 0, nullptr, false},
        {"connect address hook returns 2", BPF_PROGTYPE_CGROUP_SOCK_ADDR, CG_ATTACH_CONNECT4, 2, -EINVAL,
         "At program exit the register R0 has value (0x2; 0x0) should have been in (0x0; 0x1)\n", false},
        {"sysctl program returns anything", BPF_PROGTYPE_CGROUP_SYSCTL, 0, unknown, -EINVAL,
         "At program exit the register R0 has unknown scalar value should have been in (0x0; 0x1)\n", false},
        {"device program returns 1", BPF_PROGTYPE_CGROUP_DEVICE, 0, 1, 0, nullptr, false},
        {"socket filter returns anything", BPF_PROGTYPE_SOCKET_FILTER, 0, unknown, 0, nullptr, false},
        {"packet classifier returns 7", BPF_PROGTYPE_TC_CLASSIFIER, 0, 7, 0, nullptr, false},
    };
    for (auto& c : cases) {
        std::vector<bpf_insn> insns;
        if (c.r0 == unknown)
            insns = {call(7), exit()};
        else
            insns = {mov64_imm(BPF_R0, s32(c.r0)), exit()};
        case_env w(insns, true, c.type, c.attach);
        EXPECT_EQ(w.run(), c.want) << c.what << ": " << w.text();
        std::string t = w.text();
        if (c.msg)
            EXPECT_TRUE(t.size() >= strlen(c.msg) && t.compare(t.size() - strlen(c.msg), std::string::npos, c.msg) == 0)
                << c.what << ": " << t;
        EXPECT_EQ((w.env->prog->flags & BPF_PROG_ENFORCE_ATTACH) != 0, c.enforce) << c.what;
    }
}

TEST_F(VerifierWalk, ReturnedPointers)
{
    // A pointer in R0 is a leak for unprivileged callers; privileged ones may return it where
    // the type checks no return code, not where it does.
    struct {
        const char* what;
        bool privileged;
        u32 type;
        int want;
        const char* msg;
    } cases[] = {
        {"unprivileged", false, TEST_TYPE, -EACCES, "R0 leaks addr as return value\n"},
        {"privileged, unchecked type", true, TEST_TYPE, 0, nullptr},
        {"privileged, checked type", true, BPF_PROGTYPE_CGROUP_SOCK, -EINVAL,
         "At program exit the register R0 is not a known value (ctx)\n"},
    };
    for (auto& c : cases) {
        case_env w({mov64_reg(BPF_R0, BPF_R1), exit()}, c.privileged, c.type);
        EXPECT_EQ(w.run(), c.want) << c.what << ": " << w.text();
        if (c.msg)
            EXPECT_NE(w.text().find(c.msg), std::string::npos) << c.what << ": " << w.text();
    }
}

TEST_F(VerifierWalk, WideConstantTakesItsHighHalfFromTheSecondSlot)
{
    // 0x0000000100000003 is outside [0, 3]; swapped halves would read 0x300000001.
    case_env w({ld_imm64_lo(BPF_R0, 0x100000003ull), ld_imm64_hi(0x100000003ull), exit()}, true,
               BPF_PROGTYPE_CGROUP_SKB, CG_ATTACH_EGRESS);
    EXPECT_EQ(w.run(), -EINVAL);
    EXPECT_NE(w.text().find("has value (0x100000003; 0x0) should have been in (0x0; 0x3)\n"), std::string::npos) << w.text();
    EXPECT_TRUE(w.env->aux[1].reached);

    case_env ok({ld_imm64_lo(BPF_R0, 0x3), ld_imm64_hi(0x3), exit()}, true, BPF_PROGTYPE_CGROUP_SKB,
                CG_ATTACH_EGRESS);
    EXPECT_EQ(ok.run(), 0) << ok.text();
    EXPECT_EQ(ok.env->insns_processed, 2u);  // the second slot is not an instruction of its own
}

TEST_F(VerifierWalk, SignalDuringTheWalkEndsItAtTheNextInstruction)
{
    case_env w({mov64_imm(BPF_R0, 0), call(8), mov64_imm(BPF_R0, 1), mov64_imm(BPF_R0, 2), exit()});
    int err = w.run();
    clear_tsk_sigpending(current);
    EXPECT_EQ(err, -EAGAIN) << w.text();
    EXPECT_EQ(w.env->insns_processed, 3u);
    EXPECT_TRUE(w.env->aux[1].reached);
    EXPECT_FALSE(w.env->aux[2].reached);
    // The walk says nothing of it: the trace ends with the call.
    std::string t = w.text();
    EXPECT_EQ(t.substr(t.rfind("\n", t.size() - 2) + 1).rfind("1: (85) call", 0), 0u) << t;
}

// ---- The entry -----------------------------------------------------------------------------

// A load attribute record with a log, and the verification of one program through the entry.
// The programs are socket filters: a type whose verifier operations the kernel always has,
// and whose return value is not checked.
struct entry_case {
    std::vector<char> log = std::vector<char>(4096, '#');
    ::bpf_attr attr{};
    int verify(const std::vector<bpf_insn>& insns, u32 type = BPF_PROGTYPE_SOCKET_FILTER)
    {
        bpf_prog* p = make_walk_prog(insns, type);
        int err = bpf_verify_program(&p, &attr, nullptr);
        last_flags = p->flags;
        bpf_prog_free_memory(p);
        return err;
    }
    void with_log(u32 level, u32 size)
    {
        attr.load.log_level = level;
        attr.load.log_size = size;
        attr.load.log_buf = reinterpret_cast<uintptr_t>(log.data());
    }
    std::string text() const { return std::string(log.data(), strnlen(log.data(), log.size())); }
    u16 last_flags = 0;
};

TEST_F(VerifierWalk, EntryRefusesMalformedLogRequestsBeforeAnyCheck)
{
    struct {
        const char* what;
        u32 level;
        u32 size;
    } cases[] = {
        {"buffer of 127 bytes", VLOG_TRACE, 127},
        {"level 8", 8, 4096},
        {"level 0 with a buffer", 0, 4096},
    };
    for (auto& c : cases) {
        entry_case e;
        e.with_log(c.level, c.size);
        // A program that would fail its first check: the log request is refused first.
        EXPECT_EQ(e.verify({mov64_imm(BPF_R0, 0)}), -EINVAL) << c.what;
        EXPECT_EQ(e.log[0], '#') << c.what << ": nothing written";
    }
}

TEST_F(VerifierWalk, EntryLogsStatisticsAndFailsOnAFullOrFaultingLog)
{
    entry_case ok;
    ok.with_log(VLOG_TRACE, 4096);
    EXPECT_EQ(ok.verify({mov64_imm(BPF_R0, 0), exit()}), 0) << ok.text();
    EXPECT_NE(ok.text().find("processed 2 insns (limit 1000000)"), std::string::npos) << ok.text();

    // The same program's trace does not fit into 128 bytes.
    entry_case small;
    small.with_log(VLOG_TRACE, 128);
    EXPECT_EQ(small.verify({mov64_imm(BPF_R0, 0), mov64_imm(BPF_R0, 0), mov64_imm(BPF_R0, 0), mov64_imm(BPF_R0, 0),
                            mov64_imm(BPF_R0, 0), mov64_imm(BPF_R0, 0), exit()}),
              -ENOSPC);

    // A buffer that faults turns the verified program into a failure.
    entry_case faulting;
    faulting.with_log(VLOG_TRACE, 4096);
    {
        host::fault_window unwritable(faulting.log.data(), faulting.log.size());
        EXPECT_EQ(faulting.verify({mov64_imm(BPF_R0, 0), exit()}), -EFAULT);
    }

    // A failing check keeps its error, and the statistics still close the log.
    entry_case bad;
    bad.with_log(VLOG_TRACE, 4096);
    EXPECT_EQ(bad.verify({mov64_imm(BPF_R0, 0), exit(), mov64_imm(BPF_R0, 0), exit()}), -EINVAL);
    EXPECT_NE(bad.text().find("unreachable insn 2\nprocessed 0 insns"), std::string::npos) << bad.text();
}

TEST_F(VerifierWalk, PendingSignalEndsTheWalkWithTheStatisticsLine)
{
    entry_case e;
    e.with_log(VLOG_STATS, 4096);
    const std::vector<bpf_insn> prog = {mov64_imm(BPF_R0, 0), mov64_imm(BPF_R0, 1), exit()};
    set_tsk_sigpending(current);
    int err = e.verify(prog);
    clear_tsk_sigpending(current);
    EXPECT_EQ(err, -EAGAIN);
    // No message of its own: the log holds the closing lines only, after one instruction.
    std::string t = e.text();
    EXPECT_EQ(t.rfind("verification time ", 0), 0u) << t;
    EXPECT_NE(t.find("\nstack depth 0\nprocessed 1 insns (limit 1000000)"), std::string::npos) << t;

    // Without the signal the same program is verified.
    entry_case again;
    again.with_log(VLOG_STATS, 4096);
    EXPECT_EQ(again.verify(prog), 0) << again.text();
    EXPECT_NE(again.text().find("processed 3 insns"), std::string::npos) << again.text();
}

TEST_F(VerifierWalk, UnprivilegedEntryRefusesLoopsAndLeaks)
{
    host::cred_scope creds;
    creds.unprivileged();
    entry_case loop;
    loop.with_log(VLOG_TRACE, 4096);
    EXPECT_EQ(loop.verify({mov64_imm(BPF_R0, 0), jmp_imm(BPF_OP_JEQ, BPF_R0, 0, -2), exit()}), -EINVAL);
    EXPECT_NE(loop.text().find("back-edge from insn 1 to 0\n"), std::string::npos) << loop.text();

    entry_case leak;
    leak.with_log(VLOG_TRACE, 4096);
    EXPECT_EQ(leak.verify({mov64_reg(BPF_R0, BPF_R1), exit()}), -EACCES);
    EXPECT_NE(leak.text().find("R0 leaks addr as return value\n"), std::string::npos) << leak.text();
}

}  // namespace
}  // namespace varnu
