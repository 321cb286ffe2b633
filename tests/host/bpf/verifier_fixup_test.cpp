// The verifier's rewrites over programs of the test's own: patching and removal with their
// record, subprogram and line bookkeeping, dead code for both kinds of loader, the guards
// (run by the interpreter where the result tells: division by zero, masked pointer
// arithmetic), tail calls, helper and subprogram calls, context conversion and the upper
// halves of 32-bit results.
#include <gtest/gtest.h>

#include <varnu/bpf.h>
#include <varnu/bpf_helpers.h>
#include <varnu/bpf_verifier.h>
#include <varnu/errno.h>
#include <varnu/vmalloc.h>

#include <host_vmalloc.h>

#include "bpf_fixture.h"
#include "verifier_fix_env.h"

namespace varnu {
namespace {

using namespace bpf_asm;
using test::fix_env;
using test::insn_list;
using test::run_prog;
using test::same_insn;
using test::same_insns;

struct VerifierFixupTest : bpf_alloc_balance {
    static void SetUpTestSuite()
    {
        bpf_alloc_balance::SetUpTestSuite();
        test::vmalloc_for_counts();
    }
};

constexpr bpf_insn NOP64 = mov64_reg(BPF_R0, BPF_R0);

// ---- Patching and removal ------------------------------------------------------------------

TEST_F(VerifierFixupTest, PatchKeepsRecordsSubprogramsAndLinesInStep)
{
    fix_env f({mov64_imm(BPF_R0, 0), mov64_imm(BPF_R0, 1), mov64_imm(BPF_R0, 2), exit(),  // subprog 0
               mov64_imm(BPF_R0, 3), exit()});                                             // subprog 1
    f.subprogs({0, 4});
    f.lines({0, 2, 4});
    f.env->aux[2].reached = false;  // the patched one: its new records inherit this
    f.env->aux[3].spill_barrier = true;
    const insn_aux* before = f.env->aux;

    const bpf_insn patch[3] = {mov32_imm(BPF_R0, 7), NOP64, mov32_imm(BPF_R0, 8)};
    bpf_prog* p = patch_insns(f.env.get(), 2, patch, 3);
    ASSERT_NE(p, nullptr);
    f.env->prog = p;
    EXPECT_NE(f.env->aux, before) << "a longer program gets a new record array";
    EXPECT_EQ(p->len, 8u);
    const insn_aux* a = f.env->aux;
    // Before the patch: copied; the old record of the patched instruction ends at its last
    // instruction, the records after it follow.
    const u32 want_index[8] = {0, 1, 2, 2, 2, 3, 4, 5};
    for (u32 i = 0; i < 8; i++)
        EXPECT_EQ(a[i].load_index, want_index[i]) << i;
    for (u32 i = 2; i <= 4; i++)
        EXPECT_FALSE(a[i].reached) << i;
    EXPECT_TRUE(a[5].spill_barrier);
    EXPECT_TRUE(a[2].needs_zext) << "a 32-bit move defines a subregister";
    EXPECT_FALSE(a[3].needs_zext);
    EXPECT_TRUE(a[4].needs_zext);
    EXPECT_EQ(f.starts(), (std::vector<u32>{0, 6, 8}));
    EXPECT_EQ(f.line_offs(), (std::vector<u32>{0, 2, 6}));

    // One instruction for one: the same records, the flag follows the new instruction.
    const bpf_insn wide = mov64_imm(BPF_R0, 9);
    a = f.env->aux;
    ASSERT_EQ(patch_insns(f.env.get(), 2, &wide, 1), p);
    EXPECT_EQ(f.env->aux, a);
    EXPECT_FALSE(f.env->aux[2].needs_zext);
}

// A patch that would push a jump past 16 bits fails with the instruction's number as loaded,
// and leaves program and records alone.
TEST_F(VerifierFixupTest, PatchBeyondTheJumpRangeIsRefused)
{
    insn_list t(BPF_PATCH_PROBE_LEN, NOP64);
    t[0] = ja(32765);  // to the last instruction: 32768 once three more come between
    t.back() = exit();
    fix_env f(t);
    f.env->aux[1].load_index = 77;
    const insn_aux* aux = f.env->aux;
    const bpf_insn patch[4] = {NOP64, NOP64, NOP64, NOP64};
    EXPECT_EQ(patch_insns(f.env.get(), 1, patch, 4), nullptr);
    EXPECT_EQ(f.log(), "insn 77 cannot be patched due to 16-bit range\n");
    EXPECT_EQ(f.env->aux, aux);
    EXPECT_EQ(f.prog()->len, BPF_PATCH_PROBE_LEN);
    EXPECT_EQ(f.env->subprogs[1].start, BPF_PATCH_PROBE_LEN);
}

// Removal: whole subprograms leave the table with their function records; line records of
// removed instructions go, except one kept for a first survivor that has none.
TEST_F(VerifierFixupTest, RemovalKeepsSubprogramsFunctionAndLineRecordsInStep)
{
    struct {
        const char* what;
        u32 pos, count;
        std::vector<u32> starts, lines, first_line_recs, func_offs;
    } cases[] = {
        {"a whole subprogram", 3, 3, {0, 3, 6}, {0, 1, 3, 4}, {0, 2}, {0, 6}},
        {"inside a subprogram, the survivor inherits the record", 1, 1, {0, 2, 5, 8}, {0, 1, 2, 4, 5, 6}, {0, 2, 4},
         {0, 3, 6}},
        {"the tail of the program", 7, 2, {0, 3, 6, 7}, {0, 1, 3, 5, 6}, {0, 2, 4}, {0, 3, 6}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        insn_list t(9, NOP64);
        t[2] = t[5] = t[8] = exit();
        fix_env f(t);
        f.subprogs({0, 3, 6});
        f.lines({0, 1, 3, 5, 6, 7});
        f.env->subprogs[0].first_line_rec = 0;
        f.env->subprogs[1].first_line_rec = 2;
        f.env->subprogs[2].first_line_rec = 4;
        auto* fi = static_cast<::bpf_func_info*>(kcalloc(3, sizeof(::bpf_func_info), GFP_KERNEL));
        for (u32 i = 0; i < 3; i++)
            fi[i] = {f.env->subprogs[i].start, 10 + i};
        f.prog()->aux->func_info = fi;
        f.prog()->aux->func_info_count = 3;
        for (u32 i = 0; i < 9; i++)
            f.env->aux[i].load_index = 100 + i;

        ASSERT_EQ(remove_insns(f.env.get(), c.pos, c.count), 0);
        EXPECT_EQ(f.prog()->len, 9 - c.count);
        EXPECT_EQ(f.starts(), c.starts);
        EXPECT_EQ(f.line_offs(), c.lines);
        std::vector<u32> recs, funcs;
        for (u32 i = 0; i < f.env->subprog_count; i++)
            recs.push_back(f.env->subprogs[i].first_line_rec);
        EXPECT_EQ(recs, c.first_line_recs);
        for (u32 i = 0; i < f.prog()->aux->func_info_count; i++)
            funcs.push_back(fi[i].insn_off);
        // Function records keep the starts they had until the final alignment.
        EXPECT_EQ(funcs, c.func_offs);
        EXPECT_EQ(f.env->aux[c.pos].load_index, c.pos + c.count < 9 ? 100 + c.pos + c.count : 100 + c.pos);
    }
}

// ---- Dead code -----------------------------------------------------------------------------

// r0 = 1; if r1 == 0 goto +2 (never taken); r0 = 2; goto +1; r0 = 3 (dead); exit
insn_list branch_never_taken()
{
    return {mov64_imm(BPF_R0, 1), jmp_imm(BPF_OP_JEQ, BPF_R1, 0, 2), mov64_imm(BPF_R0, 2), ja(1),
            mov64_imm(BPF_R0, 3), exit()};
}

TEST_F(VerifierFixupTest, PrivilegedDeadCodeIsRemoved)
{
    fix_env f(branch_never_taken());
    f.lines({0, 2, 4, 5});
    f.env->aux[4].reached = false;
    // The walk never took the branch, so its target (instruction 4) is dead: the jump is
    // hard-wired to fall through, the dead instruction goes, then the no-op jumps.
    hardwire_dead_branches(f.env.get());
    EXPECT_TRUE(same_insns(f.insns(), {mov64_imm(BPF_R0, 1), ja(0), mov64_imm(BPF_R0, 2), ja(1),
                                       mov64_imm(BPF_R0, 3), exit()}));
    ASSERT_EQ(remove_dead_code(f.env.get()), 0);
    EXPECT_TRUE(same_insns(f.insns(), {mov64_imm(BPF_R0, 1), ja(0), mov64_imm(BPF_R0, 2), ja(0), exit()}));
    ASSERT_EQ(remove_nops(f.env.get()), 0);
    EXPECT_TRUE(same_insns(f.insns(), {mov64_imm(BPF_R0, 1), mov64_imm(BPF_R0, 2), exit()}));
    EXPECT_EQ(f.starts(), (std::vector<u32>{0, 3}));
    // The record of the removed r0 = 3 went; the others point at their instructions.
    EXPECT_EQ(f.line_offs(), (std::vector<u32>{0, 1, 2}));
    EXPECT_EQ(run_prog(f.prog(), 0), 2u);
}

// A branch whose fall-through is dead becomes an unconditional jump to its target.
TEST_F(VerifierFixupTest, DeadFallThroughIsHardWiredToTheTarget)
{
    fix_env f({jmp_imm(BPF_OP_JNE, BPF_R1, 0, 1), mov64_imm(BPF_R0, 5), exit()});
    f.env->aux[1].reached = false;
    hardwire_dead_branches(f.env.get());
    EXPECT_TRUE(same_insn(f.insns()[0], ja(1)));
}

TEST_F(VerifierFixupTest, UnprivilegedDeadCodeBecomesJumpsToThemselves)
{
    fix_env f(branch_never_taken(), false);
    f.env->aux[4].reached = false;
    f.env->aux[4].needs_zext = true;
    sanitize_dead_code(f.env.get());
    insn_list want = branch_never_taken();
    want[4] = ja(-1);
    EXPECT_TRUE(same_insns(f.insns(), want));
    EXPECT_FALSE(f.env->aux[4].needs_zext);
    EXPECT_EQ(run_prog(f.prog(), 7), 2u);
}

// ---- Guards --------------------------------------------------------------------------------

// x / 0 = 0 and x mod 0 = x, for both widths, with the ordinary results otherwise.
TEST_F(VerifierFixupTest, DivisionAndModuloByZero)
{
    const u64 x = 0x100000007ull;
    struct {
        const char* what;
        bpf_insn op;
        u64 divisor, want;
        u32 len;
    } cases[] = {
        {"div64 by 0", alu64_reg(BPF_OP_DIV, BPF_R0, BPF_R2), 0, 0, 4},
        {"div64", alu64_reg(BPF_OP_DIV, BPF_R0, BPF_R2), 3, x / 3, 4},
        {"div32 by 0", alu32_reg(BPF_OP_DIV, BPF_R0, BPF_R2), 0, 0, 4},
        // A divisor whose low half is 0 is 0 to a 32-bit division.
        {"div32 by 2^32", alu32_reg(BPF_OP_DIV, BPF_R0, BPF_R2), 1ull << 32, 0, 4},
        {"div32", alu32_reg(BPF_OP_DIV, BPF_R0, BPF_R2), 3, 7 / 3, 4},
        {"mod64 by 0", alu64_reg(BPF_OP_MOD, BPF_R0, BPF_R2), 0, x, 2},
        {"mod64", alu64_reg(BPF_OP_MOD, BPF_R0, BPF_R2), 5, x % 5, 2},
        {"mod32 by 0", alu32_reg(BPF_OP_MOD, BPF_R0, BPF_R2), 0, 7, 4},
        {"mod32", alu32_reg(BPF_OP_MOD, BPF_R0, BPF_R2), 4, 3, 4},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        fix_env f({mov64_reg(BPF_R0, BPF_R1), c.op, exit()});
        ASSERT_EQ(fixup_calls(f.env.get()), 0);
        EXPECT_EQ(f.prog()->len, c.len + 2);
        EXPECT_EQ(run_prog(f.prog(), x, c.divisor), c.want);
    }
}

// The masking of sanitised pointer arithmetic: an operand within the limit passes, one past
// it becomes 0; a negated operand is restored afterwards.
TEST_F(VerifierFixupTest, PointerArithmeticIsMaskedToItsLimit)
{
    constexpr u64 ptr = 1000;
    struct {
        const char* what;
        bpf_insn op;
        u8 flags;
        u32 limit;
        u64 r1, r2;   // before
        u64 want_r0;  // the pointer after
        u64 want_r2;  // the source after
    } cases[] = {
        {"scalar source within", alu64_reg(BPF_OP_ADD, BPF_R1, BPF_R2), MASK_SRC_OPERAND, 8, ptr, 5, 1005, 5},
        {"scalar source past", alu64_reg(BPF_OP_ADD, BPF_R1, BPF_R2), MASK_SRC_OPERAND, 8, ptr, 9, ptr, 9},
        {"negative source within", alu64_reg(BPF_OP_ADD, BPF_R1, BPF_R2), MASK_SRC_OPERAND | MASK_NEG_OFFSET, 8, ptr,
         u64(-5), 995, u64(-5)},
        {"negative source past", alu64_reg(BPF_OP_ADD, BPF_R1, BPF_R2), MASK_SRC_OPERAND | MASK_NEG_OFFSET, 8, ptr,
         u64(-9), ptr, u64(-9)},
        {"subtraction", alu64_reg(BPF_OP_SUB, BPF_R1, BPF_R2), MASK_SRC_OPERAND, 8, ptr, 3, 997, 3},
        {"constant source", alu64_reg(BPF_OP_ADD, BPF_R1, BPF_R2), MASK_SRC_OPERAND | MASK_IMMEDIATE, 6, ptr, 6, 1006,
         6},
        {"scalar destination within", alu64_reg(BPF_OP_ADD, BPF_R1, BPF_R2), MASK_DST_OPERAND, 8, 4, ptr, 1004, ptr},
        {"scalar destination past", alu64_reg(BPF_OP_ADD, BPF_R1, BPF_R2), MASK_DST_OPERAND, 8, 40, ptr, ptr, ptr},
        {"scalars only", alu64_reg(BPF_OP_ADD, BPF_R1, BPF_R2), MASK_SCALAR_ONLY, 8, ptr, 9, 1009, 9},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // r0 = r1 op r2, and r2 again in the upper half of nothing: checked separately.
        fix_env f({c.op, mov64_reg(BPF_R0, BPF_R1), exit()});
        f.env->aux[0].mask_flags = c.flags;
        f.env->aux[0].mask_limit = c.limit;
        ASSERT_EQ(fixup_calls(f.env.get()), 0);
        EXPECT_EQ(run_prog(f.prog(), c.r1, c.r2), c.want_r0);
        fix_env g({c.op, mov64_reg(BPF_R0, BPF_R2), exit()});
        g.env->aux[0].mask_flags = c.flags;
        g.env->aux[0].mask_limit = c.limit;
        ASSERT_EQ(fixup_calls(g.env.get()), 0);
        EXPECT_EQ(run_prog(g.prog(), c.r1, c.r2), c.want_r2);
        if (c.flags == MASK_SCALAR_ONLY)
            EXPECT_EQ(f.prog()->len, 3u);
    }
}

// ---- Calls ---------------------------------------------------------------------------------

const bpf_func_proto* flag_protos(s32 id, const bpf_prog*)
{
    return id == BPF_HELPER_GET_PRANDOM_U32 || id == BPF_HELPER_GET_ROUTE_REALM || id == BPF_HELPER_OVERRIDE_RETURN
               ? &bpf_get_smp_processor_id_proto
               : nullptr;
}
const bpf_verifier_ops flag_ops = {.get_func_proto = flag_protos};

TEST_F(VerifierFixupTest, HelperCallsBecomeCallOffsetsAndSetTheirFlags)
{
    fix_env f({call(BPF_HELPER_GET_ROUTE_REALM), call(BPF_HELPER_OVERRIDE_RETURN), exit()});
    f.env->ops = &flag_ops;
    ASSERT_EQ(fixup_calls(f.env.get()), 0);
    const s32 distance = bpf_call_distance(bpf_get_smp_processor_id_proto.entry);
    EXPECT_EQ(f.insns()[0].imm, distance);
    EXPECT_EQ(f.insns()[1].imm, distance);
    EXPECT_TRUE(f.prog()->flags & BPF_PROG_NEEDS_DST);
    EXPECT_TRUE(f.prog()->flags & BPF_PROG_OVERRIDES_RETURN);

    fix_env g({call(BPF_HELPER_GET_PRANDOM_U32), call(BPF_HELPER_MAP_LOOKUP_ELEM), exit()});
    g.env->ops = &flag_ops;
    EXPECT_EQ(fixup_calls(g.env.get()), -EFAULT);
    EXPECT_EQ(g.log(), "kernel subsystem misconfigured func bpf_map_lookup_elem#1\n");
    EXPECT_FALSE(g.prog()->flags & (BPF_PROG_NEEDS_DST | BPF_PROG_OVERRIDES_RETURN));
}

// Tail calls through an array its creator could not administer get the index guard; the
// others do not; a call reached with different arrays is refused.
TEST_F(VerifierFixupTest, TailCallGuards)
{
    bpf_array array{};
    array.map.max_entries = 5;
    array.index_mask = 7;
    const unsigned long map_word = reinterpret_cast<uintptr_t>(&array.map);
    const bpf_insn tail = bpf_make(BPF_CLASS_JMP | BPF_OP_TAIL_CALL, 0, 0, 0, 0);

    fix_env plain({call(BPF_HELPER_TAIL_CALL), exit()});
    plain.env->aux[0].call_map = map_word;
    ASSERT_EQ(fixup_calls(plain.env.get()), 0);
    EXPECT_TRUE(same_insns(plain.insns(), {tail, exit()}));
    EXPECT_TRUE(plain.prog()->flags & BPF_PROG_USES_CB);
    EXPECT_EQ(plain.prog()->aux->stack_depth, 512u);
    EXPECT_EQ(plain.prog()->aux->max_pkt_offset, 0xffffu);

    fix_env guarded({call(BPF_HELPER_TAIL_CALL), exit()});
    guarded.env->aux[0].call_map = map_word | CALL_MAP_HARDENED;
    ASSERT_EQ(fixup_calls(guarded.env.get()), 0);
    EXPECT_TRUE(same_insns(guarded.insns(), {jmp_imm(BPF_OP_JGE, BPF_R3, 5, 2), alu32_imm(BPF_OP_AND, BPF_R3, 7),
                                             tail, exit()}));

    fix_env mixed({call(BPF_HELPER_TAIL_CALL), exit()});
    mixed.env->aux[0].call_map = CALL_MAP_MIXED | CALL_MAP_HARDENED;
    EXPECT_EQ(fixup_calls(mixed.env.get()), -EINVAL);
    EXPECT_EQ(mixed.log(), "tail_call abusing map_ptr\n");
}

// Subprogram calls go to the interpreter's argument entry and run.
TEST_F(VerifierFixupTest, SubprogramCallsRun)
{
    fix_env f({mov64_imm(BPF_R1, 5), call(1, 1), exit(),              // main
               alu64_imm(BPF_OP_ADD, BPF_R1, 1), mov64_reg(BPF_R0, BPF_R1), exit()});  // sub at 3
    f.subprogs({0, 3});
    f.env->subprogs[1].stack_use = 64;
    ASSERT_EQ(prepare_subprog_calls(f.env.get()), 0);
    EXPECT_EQ(f.insns()[1].code, BPF_CLASS_JMP | BPF_OP_CALL_ARGS);
    EXPECT_EQ(run_prog(f.prog()), 6u);

    fix_env bad({call(0, 1), exit(), exit()});
    bad.subprogs({0, 2});
    EXPECT_EQ(prepare_subprog_calls(bad.env.get()), -EFAULT);
}

// ---- Context accesses ----------------------------------------------------------------------

// A converter that keeps the access as it is, at a 4-byte field.
u32 keep_access(ctx_access_type, const bpf_insn* insn, bpf_insn* buf, bpf_prog*, u32* target_size)
{
    buf[0] = *insn;
    *target_size = 4;
    return 1;
}
u32 keep_access8(ctx_access_type, const bpf_insn* insn, bpf_insn* buf, bpf_prog*, u32* target_size)
{
    buf[0] = *insn;
    *target_size = 8;
    return 1;
}
u32 no_conversion(ctx_access_type, const bpf_insn*, bpf_insn*, bpf_prog*, u32*) { return 0; }
u32 two_prologue(bpf_insn* buf, bool, const bpf_prog* prog)
{
    buf[0] = mov64_imm(BPF_R6, 1);
    buf[1] = prog->insns[0];
    return 2;
}
const bpf_verifier_ops keep_ops = {.convert_ctx_access = keep_access};
const bpf_verifier_ops keep8_ops = {.convert_ctx_access = keep_access8};
const bpf_verifier_ops broken_ops = {.convert_ctx_access = no_conversion};
const bpf_verifier_ops prologue_ops = {.gen_prologue = two_prologue, .convert_ctx_access = keep_access};

// The record of a context access as the walk leaves it.
void mark_ctx_access(fix_env& f, const bpf_verifier_ops* ops, s32 field_bytes)
{
    f.env->ops = ops;
    f.env->aux[0].access_ptr_type = REG_CTX;
    f.env->aux[0].ctx_field_bytes = field_bytes;
}

// Narrower reads are widened to the field and its bytes taken out (big-endian: the first
// bytes are the high ones). For an 8-byte field the low half is the 64-bit value cut to 32
// bits, not the value itself.
TEST_F(VerifierFixupTest, NarrowContextReadsAreWidenedShiftedAndMasked)
{
    const bpf_insn word = ldx_mem(BPF_SZ_W, BPF_R0, BPF_R1, 0);
    const bpf_insn wide = ldx_mem(BPF_SZ_DW, BPF_R0, BPF_R1, 8);
    struct {
        const char* what;
        bpf_insn load;
        s32 field_bytes;
        insn_list want;
    } cases[] = {
        {"byte 2 of a word", ldx_mem(BPF_SZ_B, BPF_R0, BPF_R1, 2), 4,
         {word, alu32_imm(BPF_OP_RSH, BPF_R0, 8), alu32_imm(BPF_OP_AND, BPF_R0, 0xff), exit()}},
        {"last half of a word", ldx_mem(BPF_SZ_H, BPF_R0, BPF_R1, 2), 4,
         {word, alu32_imm(BPF_OP_AND, BPF_R0, 0xffff), exit()}},
        {"low half of a double word", ldx_mem(BPF_SZ_W, BPF_R0, BPF_R1, 12), 8,
         {wide, mov32_reg(BPF_R0, BPF_R0), exit()}},
        {"high half of a double word", ldx_mem(BPF_SZ_W, BPF_R0, BPF_R1, 8), 8,
         {wide, alu64_imm(BPF_OP_RSH, BPF_R0, 32), mov32_reg(BPF_R0, BPF_R0), exit()}},
        {"two bytes of a double word", ldx_mem(BPF_SZ_H, BPF_R0, BPF_R1, 10), 8,
         {wide, alu64_imm(BPF_OP_RSH, BPF_R0, 32), alu64_imm(BPF_OP_AND, BPF_R0, 0xffff), exit()}},
        {"last byte of a double word", ldx_mem(BPF_SZ_B, BPF_R0, BPF_R1, 15), 8,
         {wide, alu64_imm(BPF_OP_AND, BPF_R0, 0xff), exit()}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        fix_env f({c.load, exit()});
        mark_ctx_access(f, c.field_bytes == 8 ? &keep8_ops : &keep_ops, c.field_bytes);
        ASSERT_EQ(rewrite_ctx_accesses(f.env.get()), 0);
        EXPECT_TRUE(same_insns(f.insns(), c.want));
    }
}

TEST_F(VerifierFixupTest, ContextRewriteRefusals)
{
    struct {
        const char* what;
        bpf_insn insn;
        const bpf_verifier_ops* ops;
        s32 field_bytes;
        bool writes_packet;
        const char* log;
    } cases[] = {
        {"narrow write", stx_mem(BPF_SZ_B, BPF_R1, BPF_R2, 0), &keep_ops, 4, false,
         "bpf verifier narrow ctx access misconfigured\n"},
        {"converter emits nothing", ldx_mem(BPF_SZ_W, BPF_R0, BPF_R1, 0), &broken_ops, 0, false,
         "bpf verifier is misconfigured\n"},
        {"packet writes without a prologue", ldx_mem(BPF_SZ_W, BPF_R0, BPF_R1, 0), &keep_ops, 0, true,
         "bpf verifier is misconfigured\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        fix_env f({c.insn, exit()});
        mark_ctx_access(f, c.ops, c.field_bytes);
        f.env->writes_packet = c.writes_packet;
        EXPECT_EQ(rewrite_ctx_accesses(f.env.get()), -EINVAL);
        EXPECT_EQ(f.log(), c.log);
    }
}

// The prologue goes first; accesses are still found at their moved places; a spill marked for
// a barrier gets one and is not converted; other pointer kinds are left alone.
TEST_F(VerifierFixupTest, PrologueBarriersAndUntouchedAccesses)
{
    fix_env f({mov64_imm(BPF_R0, 0), stx_mem(BPF_SZ_DW, BPF_R10, BPF_R1, -8), ldx_mem(BPF_SZ_W, BPF_R2, BPF_R1, 4),
               ldx_mem(BPF_SZ_B, BPF_R3, BPF_R10, -8), exit()});
    f.env->ops = &prologue_ops;
    f.env->aux[1].spill_barrier = true;
    f.env->aux[1].access_ptr_type = REG_STACK;
    f.env->aux[2].access_ptr_type = REG_CTX;
    f.env->aux[3].access_ptr_type = REG_STACK;
    ASSERT_EQ(rewrite_ctx_accesses(f.env.get()), 0);
    EXPECT_TRUE(same_insns(f.insns(), {mov64_imm(BPF_R6, 1), mov64_imm(BPF_R0, 0),
                                       stx_mem(BPF_SZ_DW, BPF_R10, BPF_R1, -8), bpf_make(0xc2, 0, 0, 0, 0),
                                       ldx_mem(BPF_SZ_W, BPF_R2, BPF_R1, 4), ldx_mem(BPF_SZ_B, BPF_R3, BPF_R10, -8),
                                       exit()}));
}

// ---- Upper halves ----------------------------------------------------------------------------

TEST_F(VerifierFixupTest, RandomUpperHalvesOnlyWhereNothingReadsThem)
{
    fix_env f({mov32_imm(BPF_R0, 1),                                                  // randomised
               mov32_imm(BPF_R2, 2),                                                  // needs_zext: kept
               ldx_mem(BPF_SZ_W, BPF_R3, BPF_R1, 0),                                  // context load: kept
               ld_imm64_lo(BPF_R4, 0x1234567800000001ull), ld_imm64_hi(0x1234567800000001ull),  // 64 bits
               mov64_imm(BPF_R5, 3), exit()});
    f.env->aux[1].needs_zext = true;
    f.env->aux[2].access_ptr_type = REG_CTX;
    f.prog()->aux->needs_zext = 1;
    ASSERT_EQ(fixup_zext(f.env.get(), true), 0);
    const insn_list got = f.insns();
    ASSERT_EQ(got.size(), 10u);
    EXPECT_TRUE(same_insn(got[0], mov32_imm(BPF_R0, 1)));
    EXPECT_EQ(got[1].code, BPF_CLASS_ALU64 | BPF_OP_MOV | BPF_SRC_K);
    EXPECT_EQ(bpf_dst(got[1]), BPF_AX);
    EXPECT_TRUE(same_insn(got[2], alu64_imm(BPF_OP_LSH, BPF_AX, 32)));
    EXPECT_TRUE(same_insn(got[3], alu64_reg(BPF_OP_OR, BPF_R0, BPF_AX)));
    EXPECT_TRUE(same_insns(insn_list(got.begin() + 4, got.end()),
                           {mov32_imm(BPF_R2, 2), ldx_mem(BPF_SZ_W, BPF_R3, BPF_R1, 0),
                            ld_imm64_lo(BPF_R4, 0x1234567800000001ull), ld_imm64_hi(0x1234567800000001ull),
                            mov64_imm(BPF_R5, 3), exit()}));
    EXPECT_EQ(f.prog()->aux->needs_zext, 0) << "this machine's runtime needs no explicit extension";
    // The low half is the program's own.
    alignas(8) u32 ctx = 0;
    EXPECT_EQ(u32(run_prog(f.prog(), reinterpret_cast<uintptr_t>(&ctx))), 1u);

    // Without the load flag nothing changes.
    fix_env g({mov32_imm(BPF_R0, 1), exit()});
    ASSERT_EQ(fixup_zext(g.env.get(), false), 0);
    EXPECT_EQ(g.prog()->len, 2u);
}

}  // namespace
}  // namespace varnu
