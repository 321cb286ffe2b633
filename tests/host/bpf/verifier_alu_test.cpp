// The verifier's arithmetic, one instruction at a time over a fresh state: field checks with
// their messages, scalar bounds per operation (and for random values), register moves, pointer
// arithmetic with its refusals and the masking record of unprivileged loaders.
#include <gtest/gtest.h>

#include <varnu/bpf_verifier.h>
#include <varnu/errno.h>

#include "verifier_insn_fixture.h"

#include <string>

namespace varnu {
namespace {

using namespace bpf_asm;
using namespace test;
using VerifierAlu = verifier_insn_test;

TEST_F(VerifierAlu, ReservedFieldsAndBadOperandsAreRefused)
{
    struct {
        bpf_insn insn;
        int err;
        const char* message;
    } cases[] = {
        {alu64_imm(BPF_OP_NEG, 1, 1), -EINVAL, "BPF_NEG uses reserved fields\n"},
        {alu64_reg(BPF_OP_NEG, 1, 0), -EINVAL, "BPF_NEG uses reserved fields\n"},
        {to_be(1, 8), -EINVAL, "BPF_END uses reserved fields\n"},
        {bpf_make(BPF_CLASS_ALU64 | BPF_OP_END, 1, 0, 0, 32), -EINVAL, "BPF_END uses reserved fields\n"},
        {bpf_make(BPF_CLASS_ALU64 | BPF_OP_MOV | BPF_SRC_X, 1, 2, 0, 5), -EINVAL, "BPF_MOV uses reserved fields\n"},
        {bpf_make(BPF_CLASS_ALU | BPF_OP_MOV, 1, 2, 0, 5), -EINVAL, "BPF_MOV uses reserved fields\n"},
        {bpf_make(BPF_CLASS_ALU64 | BPF_OP_ADD | BPF_SRC_X, 1, 2, 1, 0), -EINVAL, "BPF_ALU uses reserved fields\n"},
        {bpf_make(BPF_CLASS_ALU64 | BPF_OP_ADD, 1, 2, 0, 3), -EINVAL, "BPF_ALU uses reserved fields\n"},
        {bpf_make(BPF_CLASS_ALU64 | 0xe0, 1, 0, 0, 0), -EINVAL, "invalid BPF_ALU opcode e0\n"},
        {alu64_imm(BPF_OP_DIV, 1, 0), -EINVAL, "div by zero\n"},
        {alu32_imm(BPF_OP_MOD, 1, 0), -EINVAL, "div by zero\n"},
        {alu32_imm(BPF_OP_LSH, 1, 32), -EINVAL, "invalid shift 32\n"},
        {alu64_imm(BPF_OP_ARSH, 1, 64), -EINVAL, "invalid shift 64\n"},
        {alu64_imm(BPF_OP_RSH, 1, -1), -EINVAL, "invalid shift -1\n"},
        {alu64_reg(BPF_OP_ADD, 1, 3), -EACCES, "R3 !read_ok\n"},
        {alu64_imm(BPF_OP_MOV, 10, 0), -EACCES, "frame pointer is read only\n"},
    };
    for (auto& c : cases) {
        clear_log();
        set_unknown(1);
        set_unknown(2);
        EXPECT_EQ(alu(c.insn), c.err) << c.message;
        EXPECT_EQ(log(), c.message);
    }
    // The largest shifts still accepted.
    set_unknown(1);
    EXPECT_EQ(alu(alu32_imm(BPF_OP_LSH, 1, 31)), 0);
    EXPECT_EQ(alu(alu64_imm(BPF_OP_LSH, 1, 63)), 0);
}

// Scalar results, one operation per row: dst and src as given, then the checked bounds.
TEST_F(VerifierAlu, ScalarBoundsFollowEachOperation)
{
    constexpr s64 SMIN = SCALAR_SMIN, SMAX = SCALAR_SMAX;
    constexpr u64 UMAX = SCALAR_UMAX;
    struct range {
        s64 smin, smax;
        u64 umin, umax;
    };
    struct {
        const char* what;
        bpf_insn insn;
        range dst, src;  // src unused for immediates
        range want;
        u64 known_mask;  // expected var_off mask (value checked against the bounds only)
    } cases[] = {
        {"32-bit add stays within 32 bits", alu32_reg(BPF_OP_ADD, 1, 2), {0, 0xffffffff, 0, 0xffffffff},
         {0, 0xffffffff, 0, 0xffffffff}, {0, 0xffffffff, 0, 0xffffffff}, 0xffffffff},
        {"64-bit add of ranges", alu64_reg(BPF_OP_ADD, 1, 2), {1, 10, 1, 10}, {100, 200, 100, 200},
         {101, 210, 101, 210}, 0xff},
        {"signed add overflow", alu64_reg(BPF_OP_ADD, 1, 2), {0, SMAX, 0, u64(SMAX)}, {1, 1, 1, 1},
         {SMIN, SMAX, 1, u64(SMAX) + 1}, UMAX},
        {"sub below zero wraps unsigned", alu64_reg(BPF_OP_SUB, 1, 2), {0, 10, 0, 10}, {5, 5, 5, 5},
         {-5, 5, 0, UMAX}, UMAX},
        {"sub without wrap", alu64_reg(BPF_OP_SUB, 1, 2), {20, 30, 20, 30}, {1, 5, 1, 5}, {15, 29, 15, 29}, 0x1f},
        {"small product", alu64_imm(BPF_OP_MUL, 1, 3), {2, 4, 2, 4}, {}, {6, 12, 6, 12}, 0xf},
        {"negative product", alu64_imm(BPF_OP_MUL, 1, -1), {0, 4, 0, 4}, {}, {SMIN, SMAX, 0, UMAX}, UMAX},
        {"and with a mask", alu64_imm(BPF_OP_AND, 1, 0xff), {SMIN, SMAX, 0, UMAX}, {}, {0, 255, 0, 255}, 0xff},
        {"or sets bits", alu64_imm(BPF_OP_OR, 1, 0x100), {0, 0xff, 0, 0xff}, {}, {0x100, 0x1ff, 0x100, 0x1ff}, 0xff},
        {"shift by 63 of [0,1]", alu64_imm(BPF_OP_LSH, 1, 63), {0, 1, 0, 1}, {}, {SMIN, 0, 0, 1ull << 63},
         1ull << 63},
        {"shift by 63 of [0,2]", alu64_imm(BPF_OP_LSH, 1, 63), {0, 2, 0, 2}, {}, {SMIN, 0, 0, 1ull << 63},
         1ull << 63},
        {"right shift", alu64_imm(BPF_OP_RSH, 1, 4), {0x100, 0x1ff, 0x100, 0x1ff}, {}, {0x10, 0x1f, 0x10, 0x1f},
         0xf},
        {"arithmetic shift of negatives", alu64_imm(BPF_OP_ARSH, 1, 2), {-16, -8, u64(-16), u64(-8)}, {},
         {-4, -2, u64(-4), u64(-2)}, 3},
        {"32-bit arithmetic shift", alu32_imm(BPF_OP_ARSH, 1, 4), {0x80000000, 0x80000000, 0x80000000, 0x80000000},
         {}, {0xf8000000, 0xf8000000, 0xf8000000, 0xf8000000}, 0},
        {"division by a register", alu64_reg(BPF_OP_DIV, 1, 2), {1, 10, 1, 10}, {2, 3, 2, 3},
         {SMIN, SMAX, 0, UMAX}, UMAX},
        {"xor by a constant", alu64_imm(BPF_OP_XOR, 1, 1), {1, 10, 1, 10}, {}, {SMIN, SMAX, 0, UMAX}, UMAX},
        {"or by a variable", alu64_reg(BPF_OP_OR, 1, 2), {1, 10, 1, 10}, {2, 3, 2, 3}, {SMIN, SMAX, 0, UMAX}, UMAX},
        {"source from an impossible path", alu64_reg(BPF_OP_ADD, 1, 2), {1, 10, 1, 10}, {5, 3, 5, 3},
         {SMIN, SMAX, 0, UMAX}, UMAX},
        {"variable shift too wide", alu64_reg(BPF_OP_LSH, 1, 2), {1, 1, 1, 1}, {0, 64, 0, 64},
         {SMIN, SMAX, 0, UMAX}, UMAX},
    };
    for (auto& c : cases) {
        set_scalar(1, c.dst.smin, c.dst.smax, c.dst.umin, c.dst.umax,
                   c.dst.umin == c.dst.umax ? tnum_const(c.dst.umin) : tnum_range(c.dst.umin, c.dst.umax));
        if (c.dst.smin < 0 && c.dst.smax >= 0)
            reg(1).var_off = tnum_unknown;
        set_scalar(2, c.src.smin, c.src.smax, c.src.umin, c.src.umax,
                   c.src.umin == c.src.umax ? tnum_const(c.src.umin) : tnum_range(c.src.umin, c.src.umax));
        ASSERT_EQ(alu(c.insn), 0) << c.what << ": " << log();
        expect_bounds(reg(1), c.want.smin, c.want.smax, c.want.umin, c.want.umax, c.what);
        EXPECT_EQ(reg(1).var_off.mask, c.known_mask) << c.what;
    }
}

TEST_F(VerifierAlu, MovesCopyOrTruncate)
{
    // Immediates: sign-extended for 64 bits, zero-extended for 32.
    ASSERT_EQ(alu(mov64_imm(1, -1)), 0);
    EXPECT_TRUE(tnum_known_as(reg(1).var_off, SCALAR_UMAX));
    ASSERT_EQ(alu(mov32_imm(1, -1)), 0);
    EXPECT_TRUE(tnum_known_as(reg(1).var_off, 0xffffffffu));
    expect_bounds(reg(1), 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, "mov32 -1");

    // A 64-bit move is the whole register: type, id, bounds, parent link.
    verifier_reg parent{};
    set_ptr(2, REG_MAP_VALUE, 4, 7);
    reg(2).parent = &parent;
    reg(2).liveness = LIVE_READ64;
    ASSERT_EQ(alu(mov64_reg(3, 2)), 0);
    EXPECT_EQ(reg(3).type, REG_MAP_VALUE);
    EXPECT_EQ(reg(3).id, 7u);
    EXPECT_EQ(reg(3).off, 4);
    EXPECT_EQ(reg(3).map_ptr, &map);
    EXPECT_EQ(reg(3).parent, &parent);
    EXPECT_EQ(reg(3).liveness, LIVE_READ64 | LIVE_WRITTEN);
    EXPECT_EQ(reg(3).low32_def, 0);

    // A 32-bit move of a scalar keeps the low half and records the 32-bit definition; bounds
    // that differ above bit 31 say nothing about the low half.
    set_scalar(4, -5, 300, 0, SCALAR_UMAX);
    reg(4).var_off = tnum{0x100000000ull, 0xff};
    ASSERT_EQ(alu(mov32_reg(5, 4), 2), 0);
    EXPECT_EQ(reg(5).low32_def, 3);
    EXPECT_EQ(reg(5).var_off.value, 0u);
    EXPECT_EQ(reg(5).var_off.mask, 0xffu);
    expect_bounds(reg(5), 0, 0xffffffff, 0, 0xffffffff, "mov32 of a wide scalar");
    set_unsigned(4, 0x100000010, 0x1000000ff);
    ASSERT_EQ(alu(mov32_reg(5, 4), 2), 0);
    expect_bounds(reg(5), 0x10, 0xff, 0x10, 0xff, "mov32 of a scalar with one high half");

    // Of a pointer: an unknown scalar for privileged loaders, refused for the others.
    set_ptr(1, REG_CTX);
    ASSERT_EQ(alu(mov32_reg(6, 1)), 0);
    expect_bounds(reg(6), 0, 0xffffffff, 0, 0xffffffff, "mov32 of the context");
    unprivileged();
    clear_log();
    EXPECT_EQ(alu(mov32_reg(6, 1)), -EACCES);
    EXPECT_EQ(log(), "R1 partial copy of pointer\n");
}

TEST_F(VerifierAlu, NegationAndByteSwapMakeUnknownScalars)
{
    set_const(2, 5);
    ASSERT_EQ(alu(alu64_imm(BPF_OP_NEG, 2, 0)), 0);
    expect_unknown(reg(2), "neg");
    set_const(2, 5);
    ASSERT_EQ(alu(to_be(2, 16)), 0);
    expect_unknown(reg(2), "end");
    // The context pointer is a number to privileged loaders only.
    ASSERT_EQ(alu(alu64_imm(BPF_OP_NEG, 1, 0)), 0);
    set_ptr(1, REG_CTX);
    unprivileged();
    EXPECT_EQ(alu(to_le(1, 64)), -EACCES);
    EXPECT_EQ(log(), "R1 pointer arithmetic prohibited\n");
}

TEST_F(VerifierAlu, PointerArithmeticRefusals)
{
    struct {
        const char* what;
        bool privileged;
        reg_type type;  // R1's pointer type (R2 is a scalar [0, 4] unless src_ptr)
        bool src_ptr;   // R2 holds a map value pointer
        bpf_insn insn;
        int err;
        const char* message;
    } cases[] = {
        {"null check first", true, REG_MAP_VALUE_OR_NULL, false, alu64_imm(BPF_OP_ADD, 1, 4), -EACCES,
         "R1 pointer arithmetic on map_value_or_null prohibited, null-check it first\n"},
        {"map pointer moved", true, REG_MAP_PTR, false, alu64_imm(BPF_OP_ADD, 1, 4), -EACCES,
         "R1 pointer arithmetic on map_ptr prohibited\n"},
        {"packet end", true, REG_PKT_END, false, alu64_reg(BPF_OP_ADD, 1, 2), -EACCES,
         "R1 pointer arithmetic on pkt_end prohibited\n"},
        {"socket", true, REG_SOCK, false, alu64_imm(BPF_OP_SUB, 1, 1), -EACCES,
         "R1 pointer arithmetic on sock prohibited\n"},
        {"32-bit", true, REG_MAP_VALUE, false, alu32_imm(BPF_OP_ADD, 1, 4), -EACCES,
         "R1 32-bit pointer arithmetic prohibited\n"},
        {"constant too large", true, REG_MAP_VALUE, false, alu64_imm(BPF_OP_ADD, 1, 1 << 29), -EINVAL,
         "math between map_value pointer and 536870912 is not allowed\n"},
        {"bitwise", true, REG_MAP_VALUE, false, alu64_imm(BPF_OP_AND, 1, 4), -EACCES,
         "R1 bitwise operator &= on pointer prohibited\n"},
        {"multiply", true, REG_STACK, false, alu64_imm(BPF_OP_MUL, 1, 4), -EACCES,
         "R1 pointer arithmetic with *= operator prohibited\n"},
        {"stack subtraction", true, REG_STACK, false, alu64_reg(BPF_OP_SUB, 1, 2), -EACCES,
         "R1 subtraction from stack pointer prohibited\n"},
        {"pointer minus pointer", false, REG_MAP_VALUE, true, alu64_reg(BPF_OP_SUB, 1, 2), -EACCES,
         "R1 pointer -= pointer prohibited\n"},
        {"pointer plus pointer", true, REG_MAP_VALUE, true, alu64_reg(BPF_OP_ADD, 1, 2), -EACCES,
         "R1 pointer += pointer prohibited\n"},
        {"stack out of range", false, REG_STACK, false, alu64_imm(BPF_OP_ADD, 1, -520), -EACCES,
         "invalid stack off=-520 size=1\n"
         "R1 stack pointer arithmetic goes out of range, prohibited for !root\n"},
    };
    for (auto& c : cases) {
        clear_log();
        env->privileged = c.privileged;
        set_ptr(1, c.type);
        if (c.src_ptr)
            set_ptr(2, REG_MAP_VALUE);
        else
            set_unsigned(2, 0, 4);
        EXPECT_EQ(alu(c.insn), c.err) << c.what;
        EXPECT_EQ(log(), c.message) << c.what;
    }
}

TEST_F(VerifierAlu, PointerArithmeticResults)
{
    // A constant moves the fixed offset; the packet pointer keeps its id and proved range.
    set_ptr(1, REG_PKT, 2, 5);
    reg(1).pkt_range = 20;
    ASSERT_EQ(alu(alu64_imm(BPF_OP_ADD, 1, 12)), 0);
    EXPECT_EQ(reg(1).type, REG_PKT);
    EXPECT_EQ(reg(1).off, 14);
    EXPECT_EQ(reg(1).id, 5u);
    EXPECT_EQ(reg(1).pkt_range, 20);
    EXPECT_TRUE(tnum_known_as(reg(1).var_off, 0));

    // A variable part: a new id and no range, bounds of the sum.
    env->last_id = 9;
    set_unsigned(2, 0, 8);
    ASSERT_EQ(alu(alu64_reg(BPF_OP_ADD, 1, 2)), 0);
    EXPECT_EQ(reg(1).off, 14);
    EXPECT_EQ(reg(1).id, 10u);
    EXPECT_EQ(reg(1).pkt_range, 0);
    EXPECT_EQ(reg(1).umax_value, 8u);

    // scalar += pointer: the destination becomes the pointer; the scalar is marked precise.
    set_unsigned(3, 4, 4);
    reg(3).var_off = tnum_const(4);
    reg(3).precise = false;
    set_ptr(4, REG_MAP_VALUE, 0, 0);
    ASSERT_EQ(alu(alu64_reg(BPF_OP_ADD, 3, 4)), 0);
    EXPECT_EQ(reg(3).type, REG_MAP_VALUE);
    EXPECT_EQ(reg(3).map_ptr, &map);
    EXPECT_EQ(reg(3).off, 4);
    EXPECT_TRUE(tnum_known_as(reg(3).var_off, 0));

    // scalar - pointer has no meaning.
    clear_log();
    set_const(3, 4);
    EXPECT_EQ(alu(alu64_reg(BPF_OP_SUB, 3, 4)), -EACCES);
    EXPECT_EQ(log(), "R3 tried to subtract pointer from scalar\n");

    // A privileged difference of two pointers is a number; adding a known 0 to a map pointer
    // is allowed.
    set_ptr(5, REG_MAP_VALUE, 8);
    ASSERT_EQ(alu(alu64_reg(BPF_OP_SUB, 5, 4)), 0);
    expect_unknown(reg(5), "pointer difference");
    set_ptr(6, REG_MAP_PTR);
    ASSERT_EQ(alu(alu64_imm(BPF_OP_ADD, 6, 0)), 0);
    EXPECT_EQ(reg(6).type, REG_MAP_PTR);

    // A variable part reaching 2^29 makes the result refused.
    clear_log();
    set_ptr(7, REG_MAP_VALUE);
    set_unsigned(8, 0, 1u << 29);
    EXPECT_EQ(alu(alu64_reg(BPF_OP_ADD, 7, 8)), 0) << "the offset's smin is still small: " << log();
    set_unsigned(8, 1u << 29, 1u << 29);
    reg(8).var_off = tnum_range(0, 1u << 30);
    EXPECT_EQ(alu(alu64_reg(BPF_OP_ADD, 7, 8)), -EINVAL);
    EXPECT_EQ(log(), "value 536870912 makes map_value pointer be out of bounds\n");
}

TEST_F(VerifierAlu, UnprivilegedPointerAddRecordsTheMaskAndExploresTheTruncatedResult)
{
    unprivileged();
    set_ptr(1, REG_MAP_VALUE, 0, 0);
    set_unsigned(2, 0, 7);
    ASSERT_EQ(alu(alu64_reg(BPF_OP_ADD, 1, 2)), 0) << log();
    EXPECT_EQ(aux[0].mask_flags, MASK_SRC_OPERAND);
    EXPECT_EQ(aux[0].mask_limit, 7u) << "room above the start: value size 16, up to 7 moved";
    EXPECT_TRUE(env->no_prune_scalars);
    EXPECT_EQ(reg(1).umax_value, 7u);
    // The speculative path resumes after the add with the offset masked to 0.
    ASSERT_EQ(env->pending_count, 1u);
    EXPECT_EQ(env->pending->at_insn, 1u);
    EXPECT_TRUE(env->pending->st.speculative);
    EXPECT_EQ(pushed_regs()[1].type, REG_MAP_VALUE);
    EXPECT_TRUE(tnum_known_as(pushed_regs()[1].var_off, 0));

    // Pointer in the source: the scalar destination is the masked operand. A known negative
    // offset in a register masks downwards and needs no speculative path (the mask is exact).
    set_ptr(3, REG_STACK, -8);
    set_const(4, u64(-8));
    ASSERT_EQ(alu(alu64_reg(BPF_OP_ADD, 4, 3), 1), 0) << log();
    EXPECT_EQ(aux[1].mask_flags, MASK_DST_OPERAND | MASK_NEG_OFFSET | MASK_IMMEDIATE);
    EXPECT_EQ(reg(4).type, REG_STACK);
    EXPECT_EQ(reg(4).off, -16);
    // Limits: 8 bytes below the frame before, 16 after; the record keeps the distance.
    EXPECT_EQ(aux[1].mask_limit, 8u);
    EXPECT_EQ(env->pending_count, 1u);

    // Moving down a variable part that stays above the start: the mask is the distance moved.
    auto value_at = [&](s32 off, u64 umin, u64 umax) {
        set_unsigned(5, umin, umax);
        reg(5).type = REG_MAP_VALUE;
        reg(5).map_ptr = &map;
        reg(5).off = off;
    };
    value_at(0, 4, 8);
    set_unsigned(6, 0, 4);
    ASSERT_EQ(alu(alu64_reg(BPF_OP_SUB, 5, 6), 3), 0) << log();
    EXPECT_EQ(aux[3].mask_flags, MASK_SRC_OPERAND);
    EXPECT_EQ(aux[3].mask_limit, 4u) << "at least 4 above the start before, at least 0 after";
    expect_bounds_of(reg(5), 0, 8, 0, 8, "variable part after the sub");
    EXPECT_EQ(reg(5).type, REG_MAP_VALUE);
    // The same instruction reached again: another start with the same range is the same mask;
    // another range is not.
    value_at(4, 4, 8);
    ASSERT_EQ(alu(alu64_reg(BPF_OP_SUB, 5, 6), 3), 0) << log();
    value_at(4, 4, 8);
    set_unsigned(6, 0, 2);
    clear_log();
    EXPECT_EQ(alu(alu64_reg(BPF_OP_SUB, 5, 6), 3), -EACCES);
    EXPECT_EQ(log(), "R5 tried to sub from different maps, paths or scalars, pointer arithmetic with it "
                     "prohibited for !root\n");

    // A variable stack offset cannot be checked against the frame at all.
    clear_log();
    set_ptr(3, REG_STACK, -8);
    set_scalar(4, -8, -1, u64(-8), u64(-1), tnum_range(u64(-8), u64(-1)));
    EXPECT_EQ(alu(alu64_reg(BPF_OP_ADD, 4, 3), 2), -EACCES);
    EXPECT_NE(log().find("R4 stack pointer arithmetic goes out of range, prohibited for !root\n"), std::string::npos)
        << log();
}

TEST_F(VerifierAlu, SanitationFailuresByReason)
{
    const char* tail = ", pointer arithmetic with it prohibited for !root\n";
    struct {
        const char* what;
        reg_type type;
        s32 ptr_off;
        s64 smin, smax;  // R2's signed bounds (unsigned follow)
        u8 preset_flags;
        bpf_insn insn;
        std::string message;
        bool explained = false;  // the map-value check logs its own reason first
    } cases[] = {
        {"mixed signs", REG_MAP_VALUE, 0, -1, 1, 0, alu64_reg(BPF_OP_ADD, 1, 2),
         std::string("R2 has unknown scalar with mixed signed bounds") + tail},
        {"context", REG_CTX, 0, 0, 4, 0, alu64_reg(BPF_OP_ADD, 1, 2),
         std::string("R1 has pointer with unsupported alu operation") + tail},
        {"at the end already", REG_MAP_VALUE, 16, 0, 4, 0, alu64_reg(BPF_OP_ADD, 1, 2),
         std::string("R1 tried to add beyond pointer bounds") + tail},
        {"at the end, moving down", REG_MAP_VALUE, 16, 0, 4, 0, alu64_reg(BPF_OP_SUB, 1, 2),
         std::string("R1 tried to sub beyond pointer bounds") + tail},
        {"below the start", REG_MAP_VALUE, 0, 0, 4, 0, alu64_reg(BPF_OP_SUB, 1, 2),
         "R1 pointer arithmetic of map value goes out of range, prohibited for !root\n", true},
        {"another path masked differently", REG_MAP_VALUE, 0, 0, 4, MASK_DST_OPERAND, alu64_reg(BPF_OP_ADD, 1, 2),
         std::string("R1 tried to add from different maps, paths or scalars") + tail},
        {"another path was scalar", REG_MAP_VALUE, 0, 0, 4, MASK_SCALAR_ONLY, alu64_reg(BPF_OP_ADD, 1, 2),
         std::string("R1 tried to add from different maps, paths or scalars") + tail},
    };
    for (auto& c : cases) {
        clear_log();
        unprivileged();
        aux[0] = insn_aux{};
        aux[0].mask_flags = c.preset_flags;
        set_ptr(1, c.type, c.ptr_off);
        set_scalar(2, c.smin, c.smax, c.smin < 0 ? 0 : u64(c.smin), c.smin < 0 ? SCALAR_UMAX : u64(c.smax));
        EXPECT_EQ(alu(c.insn), -EACCES) << c.what;
        std::string got = log();
        if (c.explained)
            EXPECT_EQ(got.substr(got.size() - std::min(got.size(), c.message.size())), c.message) << c.what;
        else
            EXPECT_EQ(got, c.message) << c.what;
    }

    // A scalar add where another path added to a pointer.
    clear_log();
    aux[0] = insn_aux{};
    aux[0].mask_flags = MASK_SRC_OPERAND;
    aux[0].mask_limit = 3;
    set_unsigned(1, 0, 4);
    set_unsigned(2, 0, 4);
    EXPECT_EQ(alu(alu64_reg(BPF_OP_ADD, 1, 2)), -EACCES);
    EXPECT_EQ(log(), std::string("R1 tried to add from different maps, paths or scalars") + tail);
    aux[0] = insn_aux{};
    set_unsigned(1, 0, 4);
    EXPECT_EQ(alu(alu64_reg(BPF_OP_ADD, 1, 2)), 0);
    EXPECT_EQ(aux[0].mask_flags, MASK_SCALAR_ONLY);
    // Privileged loaders and immediates are never recorded.
    aux[0] = insn_aux{};
    set_ptr(1, REG_MAP_VALUE);
    u32 pending = env->pending_count;
    EXPECT_EQ(alu(alu64_imm(BPF_OP_ADD, 1, 4)), 0);
    EXPECT_EQ(aux[0].mask_flags, 0);
    env->privileged = true;
    set_unsigned(2, 0, 4);
    EXPECT_EQ(alu(alu64_reg(BPF_OP_ADD, 1, 2)), 0);
    EXPECT_EQ(aux[0].mask_flags, 0);
    EXPECT_EQ(env->pending_count, pending);
}

// ---- Soundness over random values ----------------------------------------------------------
//
// Whatever the bounds say must hold for every value the register may have: each result value
// is checked against the computed bounds and tracked number.

u64 concrete_alu(u8 op, u64 x, u64 y, bool is64)
{
    if (!is64) {
        x = u32(x);
        y = u32(y);
    }
    u64 width = is64 ? 64 : 32;
    u64 r;
    switch (op) {
    case BPF_OP_ADD: r = x + y; break;
    case BPF_OP_SUB: r = x - y; break;
    case BPF_OP_MUL: r = x * y; break;
    case BPF_OP_AND: r = x & y; break;
    case BPF_OP_OR: r = x | y; break;
    case BPF_OP_LSH: r = x << (y % width); break;
    case BPF_OP_RSH: r = x >> (y % width); break;
    default:  // arsh
        r = is64 ? u64(s64(x) >> (y % width)) : u64(u32(s32(u32(x)) >> (y % width)));
        break;
    }
    return is64 ? r : u32(r);
}

TEST_F(VerifierAlu, ScalarBoundsHoldForEveryValue)
{
    value_source rnd;
    const u8 ops[] = {BPF_OP_ADD, BPF_OP_SUB, BPF_OP_MUL, BPF_OP_AND, BPF_OP_OR, BPF_OP_LSH, BPF_OP_RSH, BPF_OP_ARSH};
    for (int trial = 0; trial < 6000; trial++) {
        u8 op = ops[trial % 8];
        bool is64 = (trial / 8) % 2;
        bool shift = op == BPF_OP_LSH || op == BPF_OP_RSH || op == BPF_OP_ARSH;
        u64 dlo, dhi, slo, shi;
        rnd.range(&reg(1), &dlo, &dhi);
        if (shift || rnd.next() % 2) {
            // Constant source (shifts below the width: wider ones are refused or unknown).
            u64 k = shift ? rnd.next() % (is64 ? 64 : 32) : rnd.interesting();
            set_const(2, k);
            slo = shi = k;
        } else {
            rnd.range(&reg(2), &slo, &shi);
        }
        verifier_reg before_dst = reg(1);
        verifier_reg before_src = reg(2);
        bpf_insn insn = is64 ? alu64_reg(op, 1, 2) : alu32_reg(op, 1, 2);
        ASSERT_EQ(alu(insn), 0) << log();
        for (int v = 0; v < 8; v++) {
            u64 x = rnd.pick(dlo, dhi), y = rnd.pick(slo, shi);
            if (!admits(before_dst, x) || !admits(before_src, y))
                continue;
            u64 r = concrete_alu(op, x, y, is64);
            ASSERT_TRUE(admits(reg(1), r))
                << "op " << std::hex << int(op) << (is64 ? " 64" : " 32") << ": " << x << " op " << y << " = " << r
                << " outside u[" << reg(1).umin_value << ", " << reg(1).umax_value << "] s[" << reg(1).smin_value
                << ", " << reg(1).smax_value << "] (" << reg(1).var_off.value << "; " << reg(1).var_off.mask << ")";
        }
    }
}

}  // namespace
}  // namespace varnu
