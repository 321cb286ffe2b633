// The verifier's conditional jumps, one at a time over a fresh state: field checks, decided and
// undecided outcomes (with the speculative side for unprivileged loaders), refinement of both
// branches (also checked for random values), NULL tests and packet-range proofs, and the state
// print of the fall-through.
#include <gtest/gtest.h>

#include <host_console.h>
#include <varnu/bpf_verifier.h>
#include <varnu/errno.h>
#include <varnu/slab.h>

#include "verifier_insn_fixture.h"

#include <string>

namespace varnu {
namespace {

using namespace bpf_asm;
using namespace test;
using VerifierBranch = verifier_insn_test;

// Feeds one jump at a time to the verifier and compares what it concludes with what the comparison
// implies. A case prepares registers with the fixture's setters, calls jmp, then reads the result
// from three places: next, env->pending_count and the register states. The jump sits at
// instruction 0, so an offset of 5 gives 6 when taken and 1 when falling through. After an
// undecided jump reg() shows the fall-through, while pushed_regs() shows the taken branch, queued
// newest first on env->pending. The queue keeps growing within a test, so later checks compare its
// length with an earlier reading.
TEST_F(VerifierBranch, JumpFieldChecks)
{
    // The reserved-field cases differ by form: the register form must leave the immediate at zero
    // (here it is 1), and the immediate form must leave the source register at zero (here it is
    // R3).
    struct {
        bpf_insn insn;
        int err;
        const char* message;
    } cases[] = {
        {jmp_imm(BPF_OP_JA, 2, 0, 1), -EINVAL, "invalid BPF_JMP/JMP32 opcode 0\n"},
        {bpf_make(BPF_CLASS_JMP | 0xe0, 2, 0, 1, 0), -EINVAL, "invalid BPF_JMP/JMP32 opcode e0\n"},
        {bpf_make(BPF_CLASS_JMP | BPF_OP_JEQ | BPF_SRC_X, 2, 3, 1, 1), -EINVAL, "BPF_JMP/JMP32 uses reserved fields\n"},
        {bpf_make(BPF_CLASS_JMP32 | BPF_OP_JEQ, 2, 3, 1, 0), -EINVAL, "BPF_JMP/JMP32 uses reserved fields\n"},
        {jmp_imm(BPF_OP_JEQ, 4, 0, 1), -EACCES, "R4 !read_ok\n"},
    };
    // R2 and R3 are made readable so that the malformed encodings fail for their encoding. R4
    // stays unset, which is what the last case needs.
    set_unknown(2);
    set_unknown(3);
    for (auto& c : cases) {
        clear_log();
        s32 next = -1;
        EXPECT_EQ(jmp(c.insn, &next), c.err) << c.message;
        EXPECT_EQ(log(), c.message);
    }
    // A refused jump must leave nothing behind: neither side of it may be queued for exploration.
    EXPECT_EQ(env->pending_count, 0u);
    // Unprivileged pointer comparisons, on either side.
    unprivileged();
    // The pointer sits in the source register in the first jump and in the destination in the
    // second; the message has to name R5 both times.
    set_ptr(5, REG_MAP_VALUE);
    s32 next;
    clear_log();
    EXPECT_EQ(jmp(jmp_reg(BPF_OP_JEQ, 2, 5, 1), &next), -EACCES);
    EXPECT_EQ(log(), "R5 pointer comparison prohibited\n");
    clear_log();
    EXPECT_EQ(jmp(jmp_imm(BPF_OP_JGT, 5, 3, 1), &next), -EACCES);
    EXPECT_EQ(log(), "R5 pointer comparison prohibited\n");
}

TEST_F(VerifierBranch, DecidedAndUndecidedBranches)
{
    // Outcomes are 1 for taken, 0 for not taken, and this value when both sides have to be
    // explored.
    constexpr int UNDECIDED = -1;
    // Rows pair up around the limits. With R2 in [0, 10], an unsigned "> 10" is decided as false,
    // but the signed form stays open at smax 10 and is decided once smax is 9. Staying open is
    // still sound, since both sides are then explored. An immediate of -1 compares as 2^64 - 1 in
    // the unsigned 64-bit jge, so no value in [0, 9] reaches it. The 32-bit rows use the low half:
    // 0x100000007 counts as 7, and 0x80000000 is negative.
    struct {
        const char* what;
        bpf_insn insn;
        s64 smin, smax;
        u64 umin, umax;
        int outcome;
    } cases[] = {
        {"jgt above", jmp_imm(BPF_OP_JGT, 2, 10, 5), 11, 20, 11, 20, 1},
        {"jgt at umax", jmp_imm(BPF_OP_JGT, 2, 10, 5), 0, 10, 0, 10, 0},
        {"jgt straddles", jmp_imm(BPF_OP_JGT, 2, 10, 5), 5, 15, 5, 15, UNDECIDED},
        {"jsgt at smax stays open", jmp_imm(BPF_OP_JSGT, 2, 10, 5), 0, 10, 0, 10, UNDECIDED},
        {"jsgt below", jmp_imm(BPF_OP_JSGT, 2, 10, 5), -5, 9, 0, SCALAR_UMAX, 0},
        {"jsge negative", jmp_imm(BPF_OP_JSGE, 2, -3, 5), -3, 4, 0, SCALAR_UMAX, 1},
        {"jlt", jmp_imm(BPF_OP_JLT, 2, 10, 5), 0, 9, 0, 9, 1},
        {"jle not taken", jmp_imm(BPF_OP_JLE, 2, 10, 5), 11, 12, 11, 12, 0},
        {"jslt", jmp_imm(BPF_OP_JSLT, 2, 0, 5), -9, -1, u64(-9), u64(-1), 1},
        {"jsle", jmp_imm(BPF_OP_JSLE, 2, 0, 5), 1, 3, 1, 3, 0},
        {"jeq constant", jmp_imm(BPF_OP_JEQ, 2, 7, 5), 7, 7, 7, 7, 1},
        {"jne constant", jmp_imm(BPF_OP_JNE, 2, 7, 5), 7, 7, 7, 7, 0},
        {"jeq range", jmp_imm(BPF_OP_JEQ, 2, 7, 5), 0, 9, 0, 9, UNDECIDED},
        {"immediate sign-extended", jmp_imm(BPF_OP_JGE, 2, -1, 5), 0, 9, 0, 9, 0},
        {"32-bit looks at the low half", jmp32_imm(BPF_OP_JEQ, 2, 7, 5), 0x100000007, 0x100000007, 0x100000007,
         0x100000007, 1},
        {"32-bit signed", jmp32_imm(BPF_OP_JSLT, 2, 0, 5), 0x80000000, 0x80000010, 0x80000000, 0x80000010, 1},
    };
    for (auto& c : cases) {
        // The known bits have to agree with the unsigned bounds. For rows spanning 0 to
        // SCALAR_UMAX they say nothing, so the signed bounds alone must decide.
        set_scalar(2, c.smin, c.smax, c.umin, c.umax,
                   c.umin == c.umax ? tnum_const(c.umin) : tnum_range(c.umin, c.umax));
        // Branches queued by earlier rows are still there, so the row is judged by the growth of
        // the queue.
        u32 pending_before = env->pending_count;
        s32 next = -1;
        ASSERT_EQ(jmp(c.insn, &next), 0) << c.what << log();
        // An undecided jump also continues at 1, like one that is not taken; the queue check that
        // follows tells the two apart.
        EXPECT_EQ(next, c.outcome == 1 ? 6 : 1) << c.what;
        EXPECT_EQ(env->pending_count - pending_before, c.outcome == UNDECIDED ? 1u : 0u) << c.what;
    }
    // jset: a known bit decides taken, a known-clear one not taken.
    s32 next;
    // Value 0x10 with mask 0x0f means bit 4 is known set, bits 0 to 3 are unknown and the others
    // are known clear. The bounds 0 to 0xff could not decide either test, so the answer must come
    // from the known bits.
    set_scalar(2, 0, 0xff, 0, 0xff, tnum{0x10, 0x0f});
    ASSERT_EQ(jmp(jmp_imm(BPF_OP_JSET, 2, 0x10, 5), &next), 0);
    EXPECT_EQ(next, 6);
    ASSERT_EQ(jmp(jmp_imm(BPF_OP_JSET, 2, 0x20, 5), &next), 0);
    EXPECT_EQ(next, 1);
    // A constant source register decides like an immediate; a constant on the left does not
    // decide (it only refines the right-hand register).
    set_const(3, 0x100);
    // R2 is at most 0xff, so neither R2 > 0x100 nor 0x100 < R2 can hold. The first is decided; the
    // second asks the same thing with the constant on the left and queues a branch.
    set_scalar(2, 0, 0xff, 0, 0xff, tnum{0, 0xff});
    u32 before = env->pending_count;
    ASSERT_EQ(jmp(jmp_reg(BPF_OP_JGT, 2, 3, 5), &next), 0);
    EXPECT_EQ(next, 1);
    EXPECT_EQ(env->pending_count, before) << "0xff > 0x100 is never true";
    ASSERT_EQ(jmp(jmp_reg(BPF_OP_JLT, 3, 2, 5), &next), 0);
    EXPECT_EQ(next, 1);
    EXPECT_EQ(env->pending_count, before + 1) << "0x100 < R2 is left open";
}

TEST_F(VerifierBranch, UnprivilegedDecidedJumpsExploreTheImpossibleSideSpeculatively)
{
    unprivileged();
    // Equal constants make the jeq certain, so any queued branch must be the side that real
    // execution cannot take.
    set_const(2, 3);
    set_const(3, 3);
    s32 next;
    ASSERT_EQ(jmp(jmp_reg(BPF_OP_JEQ, 2, 3, 5), &next), 0);
    EXPECT_EQ(next, 6);
    ASSERT_EQ(env->pending_count, 1u);
    EXPECT_EQ(env->pending->at_insn, 1u) << "the fall-through that cannot happen";
    EXPECT_TRUE(env->pending->st.speculative);
    // On a mispredicted path the comparison proves nothing about its operands, so the constants
    // must not be relied on there; both registers lose their value in the queued copy.
    expect_unknown(pushed_regs()[2], "dst in the speculative path");
    expect_unknown(pushed_regs()[3], "src in the speculative path");
    EXPECT_TRUE(tnum_known_as(reg(2).var_off, 3)) << "the current path keeps what it knows";

    // R2 still holds 3, so "!= 3" is false and the walk goes on at 1. The impossible side is now
    // the taken one, at 6, and being the newest it heads the queue.
    ASSERT_EQ(jmp(jmp_imm(BPF_OP_JNE, 2, 3, 5), &next), 0);
    EXPECT_EQ(next, 1);
    ASSERT_EQ(env->pending_count, 2u);
    EXPECT_EQ(env->pending->at_insn, 6u);
}

TEST_F(VerifierBranch, BranchesAreRefinedByTheComparison)
{
    // Each row gives R2's range before the jump, then in the taken branch, then in the
    // fall-through. Removing 42 from the middle of [0, 100] cannot be expressed as a range, so the
    // unequal side keeps both bounds. In the last row the high half is known to be 1, so a low
    // half above 10 moves the minimum to 0x10000000b.
    struct {
        const char* what;
        bpf_insn insn;
        u64 umin, umax;  // R2 before, var_off the block of the range
        u64 taken_umin, taken_umax, fall_umin, fall_umax;
    } cases[] = {
        {"jgt", jmp_imm(BPF_OP_JGT, 2, 10, 5), 0, 100, 11, 100, 0, 10},
        {"jge", jmp_imm(BPF_OP_JGE, 2, 10, 5), 0, 100, 10, 100, 0, 9},
        {"jlt", jmp_imm(BPF_OP_JLT, 2, 10, 5), 0, 100, 0, 9, 10, 100},
        {"jle", jmp_imm(BPF_OP_JLE, 2, 10, 5), 0, 100, 0, 10, 11, 100},
        {"jlt 1 leaves 0", jmp_imm(BPF_OP_JLT, 2, 1, 5), 0, 100, 0, 0, 1, 100},
        {"jsgt", jmp_imm(BPF_OP_JSGT, 2, 10, 5), 0, 100, 11, 100, 0, 10},
        {"jsle", jmp_imm(BPF_OP_JSLE, 2, 10, 5), 0, 100, 0, 10, 11, 100},
        {"jeq", jmp_imm(BPF_OP_JEQ, 2, 42, 5), 0, 100, 42, 42, 0, 100},
        {"jne", jmp_imm(BPF_OP_JNE, 2, 42, 5), 0, 100, 0, 100, 42, 42},
        {"32-bit jgt below 2^32", jmp32_imm(BPF_OP_JGT, 2, 10, 5), 0, 0xffffffff, 11, 0xffffffff, 0, 10},
        {"32-bit jle", jmp32_imm(BPF_OP_JLE, 2, 10, 5), 0, 0xffffffff, 0, 10, 11, 0xffffffff},
        {"32-bit jgt with a high half", jmp32_imm(BPF_OP_JGT, 2, 10, 5), 0x100000000, 0x1ffffffff, 0x10000000b,
         0x1ffffffff, 0x100000000, 0x10000000a},
    };
    for (auto& c : cases) {
        set_unsigned(2, c.umin, c.umax);
        s32 next;
        ASSERT_EQ(jmp(c.insn, &next), 0) << c.what;
        ASSERT_EQ(next, 1) << c.what;
        // The taken side is read from the queued state and the fall-through from the current one,
        // so a refinement applied to the wrong copy shows up here.
        EXPECT_EQ(pushed_regs()[2].umin_value, c.taken_umin) << c.what;
        EXPECT_EQ(pushed_regs()[2].umax_value, c.taken_umax) << c.what;
        EXPECT_EQ(reg(2).umin_value, c.fall_umin) << c.what;
        EXPECT_EQ(reg(2).umax_value, c.fall_umax) << c.what;
    }
}

TEST_F(VerifierBranch, BitTestsAndRegisterComparisonsRefineBothSides)
{
    s32 next;
    // jset of a single bit: known set where taken, known clear in the fall-through.
    set_unsigned(2, 0, 0xff);
    // Failing a test of one bit proves it clear: it must be absent from both mask (unknown bits)
    // and value (known ones). A mask of several bits would also be proved clear when none matches,
    // but taken would then not say which bit was set.
    ASSERT_EQ(jmp(jmp_imm(BPF_OP_JSET, 2, 0x8, 5), &next), 0);
    EXPECT_EQ(pushed_regs()[2].var_off.value & 0x8, 0x8u);
    EXPECT_EQ(reg(2).var_off.mask & 0x8, 0u);
    EXPECT_EQ(reg(2).var_off.value & 0x8, 0u);

    // A constant on the left bounds the register on the right, mirrored.
    set_const(3, 10);
    // With R3 = 10, "10 > R4" caps R4 at 9 where taken and raises its minimum to 10 in the
    // fall-through.
    set_unsigned(4, 0, 100);
    ASSERT_EQ(jmp(jmp_reg(BPF_OP_JGT, 3, 4, 5), &next), 0);
    EXPECT_EQ(pushed_regs()[4].umax_value, 9u) << "10 > R4";
    EXPECT_EQ(reg(4).umin_value, 10u);

    // Two ranges proved equal meet.
    set_unsigned(5, 0, 50);
    // Equal values must lie in both ranges: [0, 50] and [20, 100] share [20, 50], which both
    // registers then get.
    set_unsigned(6, 20, 100);
    ASSERT_EQ(jmp(jmp_reg(BPF_OP_JEQ, 5, 6, 5), &next), 0);
    for (u32 r : {5u, 6u}) {
        EXPECT_EQ(pushed_regs()[r].umin_value, 20u) << r;
        EXPECT_EQ(pushed_regs()[r].umax_value, 50u) << r;
    }
    EXPECT_EQ(reg(5).umin_value, 0u) << "unequal: nothing learnt";
    set_unsigned(5, 0, 50);
    set_unsigned(6, 20, 100);
    // For jne the equal side is the fall-through, so the narrowed range must appear in the current
    // state and the queued one keeps its 100.
    ASSERT_EQ(jmp(jmp_reg(BPF_OP_JNE, 5, 6, 5), &next), 0);
    EXPECT_EQ(reg(6).umax_value, 50u) << "jne: equal in the fall-through";
    EXPECT_EQ(pushed_regs()[6].umax_value, 100u);
}

TEST_F(VerifierBranch, NullTestsResolveEveryCopyOfTheLookupResult)
{
    // The opcode decides which side has the NULL: jne jumps with a usable pointer, jeq jumps with
    // zero.
    struct {
        u8 op;
        bool null_taken;
    } ops[] = {{BPF_OP_JNE, false}, {BPF_OP_JEQ, true}};
    for (auto& o : ops) {
        set_ptr(0, REG_MAP_VALUE_OR_NULL, 0, 3);
        // The copy shares id 3 with R0. That id links the copies, so testing one of them resolves
        // the others.
        reg(6) = reg(0);
        set_ptr(7, REG_MAP_VALUE_OR_NULL, 0, 4);  // another lookup's result
        verifier_frame* f = env->cur_state->frame[0];
        // The stack has to be given its 8 bytes before slot 0 can be filled.
        ASSERT_EQ(resize_stack(f, 8, false), 0);
        // A third copy lives on the stack. Its bytes are all marked as spill so that the slot
        // counts as holding a whole register.
        f->slots[0].spilled_reg = reg(0);
        for (u8& k : f->slots[0].byte_kinds)
            k = SLOT_SPILL;
        s32 next;
        ASSERT_EQ(jmp(jmp_imm(o.op, 0, 0, 5), &next), 0);
        verifier_reg* null_regs = o.null_taken ? pushed_regs() : regs();
        verifier_reg* value_regs = o.null_taken ? regs() : pushed_regs();
        // The spilled copy belongs to a state, not to the register array, so the side with the
        // usable pointer is also needed as a state.
        verifier_state* value_st = o.null_taken ? env->cur_state : &env->pending->st;
        for (u32 r : {0u, 6u}) {
            EXPECT_EQ(null_regs[r].type, REG_SCALAR) << r;
            EXPECT_TRUE(tnum_known_as(null_regs[r].var_off, 0)) << r;
            // Once resolved the id has no further use on either side: the NULL copy is the plain
            // constant 0, and the value copy can be dereferenced without another test.
            EXPECT_EQ(null_regs[r].id, 0u) << r;
            EXPECT_EQ(value_regs[r].type, REG_MAP_VALUE) << r;
            EXPECT_EQ(value_regs[r].id, 0u) << r;
            EXPECT_EQ(value_regs[r].map_ptr, &map) << r;
        }
        EXPECT_EQ(value_st->frame[0]->slots[0].spilled_reg.type, REG_MAP_VALUE);
        EXPECT_EQ(value_regs[7].type, REG_MAP_VALUE_OR_NULL) << "another id is untouched";
        EXPECT_EQ(null_regs[7].type, REG_MAP_VALUE_OR_NULL);
    }
}

TEST_F(VerifierBranch, NullTestsOfSpecialPointers)
{
    s32 next;
    // A map whose value holds a lock keeps the id that pairs lock and unlock.
    map.spin_lock_off = 0;
    set_ptr(0, REG_MAP_VALUE_OR_NULL, 0, 3);
    ASSERT_EQ(jmp(jmp_imm(BPF_OP_JEQ, 0, 0, 5), &next), 0);
    EXPECT_EQ(reg(0).type, REG_MAP_VALUE);
    EXPECT_EQ(reg(0).id, 3u);

    // A map of maps gives the inner map; an AF_XDP socket map gives its socket.
    bpf_map inner{};
    // A negative offset means there is no lock, so this case depends on the inner map alone.
    map.spin_lock_off = -1;
    map.inner_map_meta = &inner;
    set_ptr(0, REG_MAP_VALUE_OR_NULL, 0, 4);
    ASSERT_EQ(jmp(jmp_imm(BPF_OP_JEQ, 0, 0, 5), &next), 0);
    EXPECT_EQ(reg(0).type, REG_MAP_PTR);
    EXPECT_EQ(reg(0).map_ptr, &inner);
    // The inner map is removed again so that the result can come from the map type only.
    map.inner_map_meta = nullptr;
    map.map_type = BPF_MAPTYPE_XSKMAP;
    set_ptr(0, REG_MAP_VALUE_OR_NULL, 0, 5);
    ASSERT_EQ(jmp(jmp_imm(BPF_OP_JEQ, 0, 0, 5), &next), 0);
    EXPECT_EQ(reg(0).type, REG_XDP_SOCK);

    // An acquired socket: the NULL side no longer holds the reference, the other side does.
    int id = acquire_ref(env.get(), 0);
    ASSERT_GT(id, 0);
    set_ptr(0, REG_SOCK_OR_NULL, 0, u32(id));
    reg(0).ref_obj_id = u32(id);
    ASSERT_EQ(jmp(jmp_imm(BPF_OP_JNE, 0, 0, 5), &next), 0);
    // A failed lookup acquired nothing, so the NULL side must not be asked to release it. The
    // queued side still owes one release.
    EXPECT_EQ(env->cur_state->frame[0]->held_ref_count, 0u);
    EXPECT_EQ(env->pending->st.frame[0]->held_ref_count, 1u);
    EXPECT_EQ(pushed_regs()[0].type, REG_SOCK);
    EXPECT_EQ(pushed_regs()[0].ref_obj_id, u32(id));
}

TEST_F(VerifierBranch, MaybeNullPointerWithAnOffsetIsAWarningThenZero)
{
    // The sink is declared before the capture that writes to it, so it is destroyed after it.
    std::string sink;
    host::console_capture cap(&sink);
    // The offset of 4 is planted directly in the register. The usable side must still come out as
    // a map value, with its offset back at 0.
    set_ptr(0, REG_MAP_VALUE_OR_NULL, 4, 3);
    s32 next;
    ASSERT_EQ(jmp(jmp_imm(BPF_OP_JNE, 0, 0, 5), &next), 0);
    EXPECT_EQ(pushed_regs()[0].type, REG_MAP_VALUE);
    EXPECT_EQ(pushed_regs()[0].off, 0);
    EXPECT_EQ(pushed_regs()[0].map_ptr, &map);
    EXPECT_GE(cap.count("WARNING"), 1) << sink;
}

TEST_F(VerifierBranch, PacketComparisonsProveRanges)
{
    // R2 points 14 bytes into the packet. "p > end" being false means p <= end, so 14 bytes are
    // readable; "p < end" being true leaves one more byte, hence 15. With the operands swapped the
    // strict and non-strict forms trade these numbers.
    struct {
        const char* what;
        u8 op;
        bool p_left;
        bool in_taken;
        u16 range;
    } cases[] = {
        {"p > end: fall-through", BPF_OP_JGT, true, false, 14},
        {"p < end: taken", BPF_OP_JLT, true, true, 15},
        {"p >= end: fall-through", BPF_OP_JGE, true, false, 15},
        {"p <= end: taken", BPF_OP_JLE, true, true, 14},
        {"end > p: taken", BPF_OP_JGT, false, true, 15},
        {"end >= p: taken", BPF_OP_JGE, false, true, 14},
        {"end < p: fall-through", BPF_OP_JLT, false, false, 14},
        {"end <= p: fall-through", BPF_OP_JLE, false, false, 15},
    };
    for (auto& c : cases) {
        set_ptr(2, REG_PKT, 14, 6);
        reg(4) = reg(2);
        reg(4).off = 0;  // same id, other fixed offset: gets the proof too
        set_ptr(5, REG_PKT, 14, 7);  // other id
        set_ptr(3, REG_PKT_END);
        s32 next;
        // Both operand orders go through the same table; only the places of R2 and R3 change.
        bpf_insn insn = c.p_left ? jmp_reg(c.op, 2, 3, 5) : jmp_reg(c.op, 3, 2, 5);
        ASSERT_EQ(jmp(insn, &next), 0) << c.what;
        verifier_reg* proved = c.in_taken ? pushed_regs() : regs();
        verifier_reg* other = c.in_taken ? regs() : pushed_regs();
        EXPECT_EQ(proved[2].pkt_range, c.range) << c.what;
        EXPECT_EQ(proved[4].pkt_range, c.range) << c.what;
        // R5 has the same offset but another id, so its variable part may differ and the
        // comparison of R2 says nothing about it.
        EXPECT_EQ(proved[5].pkt_range, 0) << c.what;
        EXPECT_EQ(other[2].pkt_range, 0) << c.what;
    }

    // No proof from a negative offset, a strict one at 0, a huge variable part, or a 32-bit
    // comparison; metadata against the untouched packet start is proved like the end.
    s32 next;
    set_ptr(3, REG_PKT_END);
    // Strictly below the end at offset 0 would mean one readable byte, yet the expected range
    // stays 0.
    set_ptr(2, REG_PKT, 0, 6);
    ASSERT_EQ(jmp(jmp_reg(BPF_OP_JLT, 2, 3, 5), &next), 0);
    EXPECT_EQ(pushed_regs()[2].pkt_range, 0);
    set_ptr(2, REG_PKT, 8, 6);
    // 0xfff9 plus the fixed offset 8 is 0x10001, more than 16 bits can hold, so the fall-through
    // gets no range.
    reg(2).umax_value = 0xfff9;
    ASSERT_EQ(jmp(jmp_reg(BPF_OP_JGT, 2, 3, 5), &next), 0);
    EXPECT_EQ(reg(2).pkt_range, 0);
    set_ptr(2, REG_PKT, 8, 6);
    // Comparing the low halves of two addresses does not order the addresses, so the same jump in
    // its 32-bit form proves nothing.
    ASSERT_EQ(jmp(jmp32_reg(BPF_OP_JGT, 2, 3, 5), &next), 0);
    EXPECT_EQ(reg(2).pkt_range, 0);
    // Metadata ends where the packet starts, so "meta + 4 > packet start" being false proves 4
    // readable metadata bytes. At packet offset 2 the pointer no longer marks that boundary.
    set_ptr(6, REG_PKT_META, 4, 9);
    set_ptr(7, REG_PKT, 0, 6);
    ASSERT_EQ(jmp(jmp_reg(BPF_OP_JGT, 6, 7, 5), &next), 0);
    EXPECT_EQ(reg(6).pkt_range, 4);
    set_ptr(6, REG_PKT_META, 4, 9);
    reg(7).off = 2;  // no longer the untouched start
    ASSERT_EQ(jmp(jmp_reg(BPF_OP_JGT, 6, 7, 5), &next), 0);
    EXPECT_EQ(reg(6).pkt_range, 0);
}

TEST_F(VerifierBranch, UndecidedJumpLogsTheFallThroughState)
{
    env->log.log_level = VLOG_TRACE;
    unprivileged();
    for (u32 i = 2; i < VERIFIER_FP_REG; i++)
        set_reg_not_init(env.get(), &reg(i));
    // Clearing the mark lets R10 print without the "_w" suffix that a register written in this
    // state gets.
    reg(VERIFIER_FP_REG).liveness = 0;
    set_unknown(1);
    // The mask bounds R1 to 0 through 127 and marks it as written, which gives both the range and
    // the "_w" in the expected text.
    ASSERT_EQ(alu(alu64_imm(BPF_OP_AND, 1, 0x7f)), 0);
    clear_log();
    s32 next;
    ASSERT_EQ(jmp(jmp_imm(BPF_OP_JEQ, 1, 5, 5), &next), 0);
    EXPECT_EQ(log(), " R1_w=invP(id=0,umax_value=127,var_off=(0x0; 0x7f)) R10=fp0\n");
    clear_log();
    // Falling through "!= 5" proves R1 is 5, so the printed state must be the refined one. The jeq
    // before it taught the fall-through nothing, and the old range was printed.
    ASSERT_EQ(jmp(jmp_imm(BPF_OP_JNE, 1, 5, 5), &next), 0);
    EXPECT_EQ(log(), " R1_w=invP5 R10=fp0\n");
    // A decided jump prints nothing.
    clear_log();
    // R1 is now known to be 5, so "5 > 5" is false.
    ASSERT_EQ(jmp(jmp_imm(BPF_OP_JGT, 1, 5, 5), &next), 0);
    EXPECT_EQ(next, 1);
    EXPECT_EQ(log(), "");
}

// ---- Soundness over random values ----------------------------------------------------------
//
// A decided jump must match the real comparison for every value the register may have, and
// an undecided one must leave each value in the branch it goes to.

bool concrete_jump(u8 op, u64 x, u64 v, bool is32)
{
    if (is32) {
        x = u32(x);
        v = u32(v);
    }
    // The narrow form goes through s32 before widening: 0xffffffff has to compare as -1, not as
    // 4294967295.
    s64 sx = is32 ? s64(s32(u32(x))) : s64(x), sv = is32 ? s64(s32(u32(v))) : s64(v);
    switch (op) {
    case BPF_OP_JEQ: return x == v;
    case BPF_OP_JNE: return x != v;
    case BPF_OP_JSET: return x & v;
    case BPF_OP_JGT: return x > v;
    case BPF_OP_JGE: return x >= v;
    case BPF_OP_JLT: return x < v;
    case BPF_OP_JLE: return x <= v;
    case BPF_OP_JSGT: return sx > sv;
    case BPF_OP_JSGE: return sx >= sv;
    case BPF_OP_JSLT: return sx < sv;
    default: return sx <= sv;  // jsle
    }
}

TEST_F(VerifierBranch, JumpDecisionsAndRefinementsHoldForEveryValue)
{
    value_source rnd;
    const u8 ops[] = {BPF_OP_JEQ, BPF_OP_JNE, BPF_OP_JSET, BPF_OP_JGT, BPF_OP_JGE, BPF_OP_JLT,
                      BPF_OP_JLE, BPF_OP_JSGT, BPF_OP_JSGE, BPF_OP_JSLT, BPF_OP_JSLE};
    for (int trial = 0; trial < 6000; trial++) {
        // Opcode and width advance at different rates, so 22 trials in a row cover the 11 opcodes
        // in both widths.
        u8 op = ops[trial % 11];
        bool is32 = (trial / 11) % 2;
        u64 lo, hi;
        rnd.range(&reg(2), &lo, &hi);
        // About two operands in three come from the register's own range, where both outcomes are
        // likely; the others may lie outside it.
        u64 v = rnd.next() % 3 ? rnd.pick(lo, hi) : rnd.interesting();
        set_const(3, v);
        // Kept because an undecided jump narrows R2 in place, and the sampled values must be
        // judged by what was possible before.
        verifier_reg before = reg(2);
        u32 pending = env->pending_count;
        s32 next;
        ASSERT_EQ(jmp(is32 ? jmp32_reg(op, 2, 3, 5) : jmp_reg(op, 2, 3, 5), &next), 0) << log();
        bool decided = env->pending_count == pending;
        for (int k = 0; k < 8; k++) {
            u64 x = rnd.pick(lo, hi);
            // A value between lo and hi may still contradict the known bits. The register could
            // not hold it, so it proves nothing about the jump.
            if (!admits(before, x))
                continue;
            bool taken = concrete_jump(op, x, v, is32);
            std::string what = "op " + std::to_string(op) + (is32 ? " 32 " : " 64 ") + std::to_string(x) + " vs " +
                               std::to_string(v);
            if (decided) {
                ASSERT_EQ(next, taken ? 6 : 1) << what;
                continue;
            }
            // The value must survive in the branch it really takes. Losing it would mean the
            // refinement excluded a possible run.
            const verifier_reg& side = taken ? pushed_regs()[2] : reg(2);
            ASSERT_TRUE(admits(side, x)) << what << (taken ? " taken" : " fall-through") << " u[" << side.umin_value
                                         << ", " << side.umax_value << "] s[" << side.smin_value << ", "
                                         << side.smax_value << "]";
        }
        // Drained only after the samples have been checked, since side may refer to the queued
        // registers. The state is embedded in its queue entry, so its contents are dropped first
        // and then the entry is freed.
        while (pending_branch* p = env->pending) {
            env->pending = p->next;
            drop_state(&p->st, false);
            kfree(p);
        }
        env->pending_count = 0;
    }
}

}  // namespace
}  // namespace varnu
