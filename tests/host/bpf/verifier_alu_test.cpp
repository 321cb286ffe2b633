// The verifier's arithmetic and conditional jumps, driven one instruction at a time over a
// fresh state: field checks with their messages, scalar bounds per operation, register moves,
// pointer arithmetic with its refusals and the masking record of unprivileged loaders, branch
// decisions, refinement of both branches, NULL tests and packet-range proofs.
#include <gtest/gtest.h>

#include <host_alloc.h>
#include <host_console.h>
#include <varnu/bpf_verifier.h>
#include <varnu/errno.h>
#include <varnu/slab.h>

#include "../../../kernel/bpf/verifier_internal.h"
#include "verifier_regs.h"

#include <memory>
#include <string>
#include <vector>

namespace varnu {
namespace {

using namespace bpf_asm;
using test::scalar_range;

constexpr u32 PROG_INSNS = 4;

struct VerifierAlu : ::testing::Test {
    long live_before = 0;
    std::unique_ptr<verifier_env> env = std::make_unique<verifier_env>();
    std::vector<u64> prog_mem = std::vector<u64>(bpf_prog_size(PROG_INSNS) / 8 + 1, 0);
    std::vector<insn_aux> aux = std::vector<insn_aux>(PROG_INSNS);
    std::vector<char> log_buf = std::vector<char>(8192, 0);
    bpf_map map{};
    verifier_state* st = nullptr;

    void SetUp() override
    {
        live_before = host::alloc_live;
        env->privileged = true;
        env->subprog_count = 1;
        env->prog = reinterpret_cast<bpf_prog*>(prog_mem.data());
        env->prog->len = PROG_INSNS;
        for (u32 i = 0; i < PROG_INSNS; i++)
            env->prog->insns[i] = exit();
        env->aux = aux.data();
        // Messages only: the trace lines of the walk are not what these cases look at.
        ASSERT_EQ(verifier_log_setup(&env->log, VLOG_STATS, log_buf.data(), u32(log_buf.size())), 0);
        map.map_type = BPF_MAPTYPE_ARRAY;
        map.value_size = 16;
        map.spin_lock_off = -1;
        st = static_cast<verifier_state*>(kzalloc(sizeof(verifier_state), GFP_KERNEL));
        st->frame[0] = static_cast<verifier_frame*>(kzalloc(sizeof(verifier_frame), GFP_KERNEL));
        init_frame(env.get(), st->frame[0], -1, 0, 0);
        st->branches_to_explore = 1;
        env->cur_state = st;
    }
    void TearDown() override
    {
        while (pending_branch* p = env->pending) {
            env->pending = p->next;
            drop_state(&p->st, false);
            kfree(p);
        }
        if (env->cur_state)
            drop_state(env->cur_state, true);
        EXPECT_EQ(host::alloc_live, live_before) << "allocation leaked";
    }

    void unprivileged()
    {
        env->privileged = false;
        for (u32 i = 0; i < VERIFIER_REGS; i++)
            regs()[i].precise = true;
    }
    std::string log() const { return std::string(log_buf.data()); }
    void clear_log()
    {
        log_buf.assign(log_buf.size(), 0);
        env->log.used = 0;
    }
    verifier_reg* regs() { return env->cur_state->frame[env->cur_state->top_frame]->regs; }
    verifier_reg& reg(u32 i) { return regs()[i]; }

    int alu(bpf_insn insn, u32 idx = 0)
    {
        env->prog->insns[idx] = insn;
        env->cur_idx = s32(idx);
        return check_alu_op(env.get(), &env->prog->insns[idx]);
    }
    int jmp(bpf_insn insn, s32* next)
    {
        env->prog->insns[0] = insn;
        env->cur_idx = 0;
        return check_cond_jmp_op(env.get(), &env->prog->insns[0], next);
    }
    // The registers of the most recently pushed branch.
    verifier_reg* pushed_regs()
    {
        verifier_state* p = &env->pending->st;
        return p->frame[p->top_frame]->regs;
    }

    void set_scalar(u32 i, s64 smin, s64 smax, u64 umin, u64 umax, tnum t = tnum_unknown)
    {
        verifier_reg r = scalar_range(smin, smax, umin, umax, t);
        r.precise = !env->privileged;
        reg(i) = r;
    }
    void set_unsigned(u32 i, u64 umin, u64 umax)
    {
        set_scalar(i, s64(umin), s64(umax), umin, umax, tnum_range(umin, umax));
    }
    void set_const(u32 i, u64 v)
    {
        reg(i).type = REG_SCALAR;
        set_reg_const(&reg(i), v);
    }
    void set_unknown(u32 i) { set_reg_unknown(env.get(), &reg(i)); }
    void set_ptr(u32 i, reg_type type, s32 off = 0, u32 id = 0)
    {
        set_reg_zero(&reg(i));
        reg(i).type = type;
        reg(i).off = off;
        reg(i).id = id;
        if (reg_type_is_map_bound(type))
            reg(i).map_ptr = &map;
    }
};

void expect_bounds_of(const verifier_reg& r, s64 smin, s64 smax, u64 umin, u64 umax, const std::string& what)
{
    EXPECT_EQ(r.smin_value, smin) << what;
    EXPECT_EQ(r.smax_value, smax) << what;
    EXPECT_EQ(r.umin_value, umin) << what;
    EXPECT_EQ(r.umax_value, umax) << what;
}

void expect_bounds(const verifier_reg& r, s64 smin, s64 smax, u64 umin, u64 umax, const std::string& what)
{
    EXPECT_EQ(r.type, REG_SCALAR) << what;
    expect_bounds_of(r, smin, smax, umin, umax, what);
}

void expect_unknown(const verifier_reg& r, const std::string& what)
{
    expect_bounds(r, SCALAR_SMIN, SCALAR_SMAX, 0, SCALAR_UMAX, what);
    EXPECT_TRUE(tnum_fully_unknown(r.var_off)) << what;
}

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

// ---- Conditional jumps ---------------------------------------------------------------------

TEST_F(VerifierAlu, JumpFieldChecks)
{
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
    set_unknown(2);
    set_unknown(3);
    for (auto& c : cases) {
        clear_log();
        s32 next = -1;
        EXPECT_EQ(jmp(c.insn, &next), c.err) << c.message;
        EXPECT_EQ(log(), c.message);
    }
    EXPECT_EQ(env->pending_count, 0u);
    // Unprivileged pointer comparisons, on either side.
    unprivileged();
    set_ptr(5, REG_MAP_VALUE);
    s32 next;
    clear_log();
    EXPECT_EQ(jmp(jmp_reg(BPF_OP_JEQ, 2, 5, 1), &next), -EACCES);
    EXPECT_EQ(log(), "R5 pointer comparison prohibited\n");
    clear_log();
    EXPECT_EQ(jmp(jmp_imm(BPF_OP_JGT, 5, 3, 1), &next), -EACCES);
    EXPECT_EQ(log(), "R5 pointer comparison prohibited\n");
}

TEST_F(VerifierAlu, DecidedAndUndecidedBranches)
{
    constexpr int UNDECIDED = -1;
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
        set_scalar(2, c.smin, c.smax, c.umin, c.umax,
                   c.umin == c.umax ? tnum_const(c.umin) : tnum_range(c.umin, c.umax));
        u32 pending_before = env->pending_count;
        s32 next = -1;
        ASSERT_EQ(jmp(c.insn, &next), 0) << c.what << log();
        EXPECT_EQ(next, c.outcome == 1 ? 6 : 1) << c.what;
        EXPECT_EQ(env->pending_count - pending_before, c.outcome == UNDECIDED ? 1u : 0u) << c.what;
    }
    // jset: a known bit decides taken, a known-clear one not taken.
    s32 next;
    set_scalar(2, 0, 0xff, 0, 0xff, tnum{0x10, 0x0f});
    ASSERT_EQ(jmp(jmp_imm(BPF_OP_JSET, 2, 0x10, 5), &next), 0);
    EXPECT_EQ(next, 6);
    ASSERT_EQ(jmp(jmp_imm(BPF_OP_JSET, 2, 0x20, 5), &next), 0);
    EXPECT_EQ(next, 1);
    // A constant source register decides like an immediate; a constant on the left does not
    // decide (it only refines the right-hand register).
    set_const(3, 0x100);
    set_scalar(2, 0, 0xff, 0, 0xff, tnum{0, 0xff});
    u32 before = env->pending_count;
    ASSERT_EQ(jmp(jmp_reg(BPF_OP_JGT, 2, 3, 5), &next), 0);
    EXPECT_EQ(next, 1);
    EXPECT_EQ(env->pending_count, before) << "0xff > 0x100 is never true";
    ASSERT_EQ(jmp(jmp_reg(BPF_OP_JLT, 3, 2, 5), &next), 0);
    EXPECT_EQ(next, 1);
    EXPECT_EQ(env->pending_count, before + 1) << "0x100 < R2 is left open";
}

TEST_F(VerifierAlu, UnprivilegedDecidedJumpsExploreTheImpossibleSideSpeculatively)
{
    unprivileged();
    set_const(2, 3);
    set_const(3, 3);
    s32 next;
    ASSERT_EQ(jmp(jmp_reg(BPF_OP_JEQ, 2, 3, 5), &next), 0);
    EXPECT_EQ(next, 6);
    ASSERT_EQ(env->pending_count, 1u);
    EXPECT_EQ(env->pending->at_insn, 1u) << "the fall-through that cannot happen";
    EXPECT_TRUE(env->pending->st.speculative);
    expect_unknown(pushed_regs()[2], "dst in the speculative path");
    expect_unknown(pushed_regs()[3], "src in the speculative path");
    EXPECT_TRUE(tnum_known_as(reg(2).var_off, 3)) << "the current path keeps what it knows";

    ASSERT_EQ(jmp(jmp_imm(BPF_OP_JNE, 2, 3, 5), &next), 0);
    EXPECT_EQ(next, 1);
    ASSERT_EQ(env->pending_count, 2u);
    EXPECT_EQ(env->pending->at_insn, 6u);
}

TEST_F(VerifierAlu, BranchesAreRefinedByTheComparison)
{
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
        EXPECT_EQ(pushed_regs()[2].umin_value, c.taken_umin) << c.what;
        EXPECT_EQ(pushed_regs()[2].umax_value, c.taken_umax) << c.what;
        EXPECT_EQ(reg(2).umin_value, c.fall_umin) << c.what;
        EXPECT_EQ(reg(2).umax_value, c.fall_umax) << c.what;
    }
}

TEST_F(VerifierAlu, BitTestsAndRegisterComparisonsRefineBothSides)
{
    s32 next;
    // jset of a single bit: known set where taken, known clear in the fall-through.
    set_unsigned(2, 0, 0xff);
    ASSERT_EQ(jmp(jmp_imm(BPF_OP_JSET, 2, 0x8, 5), &next), 0);
    EXPECT_EQ(pushed_regs()[2].var_off.value & 0x8, 0x8u);
    EXPECT_EQ(reg(2).var_off.mask & 0x8, 0u);
    EXPECT_EQ(reg(2).var_off.value & 0x8, 0u);

    // A constant on the left bounds the register on the right, mirrored.
    set_const(3, 10);
    set_unsigned(4, 0, 100);
    ASSERT_EQ(jmp(jmp_reg(BPF_OP_JGT, 3, 4, 5), &next), 0);
    EXPECT_EQ(pushed_regs()[4].umax_value, 9u) << "10 > R4";
    EXPECT_EQ(reg(4).umin_value, 10u);

    // Two ranges proved equal meet.
    set_unsigned(5, 0, 50);
    set_unsigned(6, 20, 100);
    ASSERT_EQ(jmp(jmp_reg(BPF_OP_JEQ, 5, 6, 5), &next), 0);
    for (u32 r : {5u, 6u}) {
        EXPECT_EQ(pushed_regs()[r].umin_value, 20u) << r;
        EXPECT_EQ(pushed_regs()[r].umax_value, 50u) << r;
    }
    EXPECT_EQ(reg(5).umin_value, 0u) << "unequal: nothing learnt";
    set_unsigned(5, 0, 50);
    set_unsigned(6, 20, 100);
    ASSERT_EQ(jmp(jmp_reg(BPF_OP_JNE, 5, 6, 5), &next), 0);
    EXPECT_EQ(reg(6).umax_value, 50u) << "jne: equal in the fall-through";
    EXPECT_EQ(pushed_regs()[6].umax_value, 100u);
}

TEST_F(VerifierAlu, NullTestsResolveEveryCopyOfTheLookupResult)
{
    struct {
        u8 op;
        bool null_taken;
    } ops[] = {{BPF_OP_JNE, false}, {BPF_OP_JEQ, true}};
    for (auto& o : ops) {
        set_ptr(0, REG_MAP_VALUE_OR_NULL, 0, 3);
        reg(6) = reg(0);
        set_ptr(7, REG_MAP_VALUE_OR_NULL, 0, 4);  // another lookup's result
        verifier_frame* f = env->cur_state->frame[0];
        ASSERT_EQ(resize_stack(f, 8, false), 0);
        f->slots[0].spilled_reg = reg(0);
        for (u8& k : f->slots[0].byte_kinds)
            k = SLOT_SPILL;
        s32 next;
        ASSERT_EQ(jmp(jmp_imm(o.op, 0, 0, 5), &next), 0);
        verifier_reg* null_regs = o.null_taken ? pushed_regs() : regs();
        verifier_reg* value_regs = o.null_taken ? regs() : pushed_regs();
        verifier_state* value_st = o.null_taken ? env->cur_state : &env->pending->st;
        for (u32 r : {0u, 6u}) {
            EXPECT_EQ(null_regs[r].type, REG_SCALAR) << r;
            EXPECT_TRUE(tnum_known_as(null_regs[r].var_off, 0)) << r;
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

TEST_F(VerifierAlu, NullTestsOfSpecialPointers)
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
    map.spin_lock_off = -1;
    map.inner_map_meta = &inner;
    set_ptr(0, REG_MAP_VALUE_OR_NULL, 0, 4);
    ASSERT_EQ(jmp(jmp_imm(BPF_OP_JEQ, 0, 0, 5), &next), 0);
    EXPECT_EQ(reg(0).type, REG_MAP_PTR);
    EXPECT_EQ(reg(0).map_ptr, &inner);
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
    EXPECT_EQ(env->cur_state->frame[0]->held_ref_count, 0u);
    EXPECT_EQ(env->pending->st.frame[0]->held_ref_count, 1u);
    EXPECT_EQ(pushed_regs()[0].type, REG_SOCK);
    EXPECT_EQ(pushed_regs()[0].ref_obj_id, u32(id));
}

TEST_F(VerifierAlu, MaybeNullPointerWithAnOffsetIsAWarningThenZero)
{
    std::string sink;
    host::console_capture cap(&sink);
    set_ptr(0, REG_MAP_VALUE_OR_NULL, 4, 3);
    s32 next;
    ASSERT_EQ(jmp(jmp_imm(BPF_OP_JNE, 0, 0, 5), &next), 0);
    EXPECT_EQ(pushed_regs()[0].type, REG_MAP_VALUE);
    EXPECT_EQ(pushed_regs()[0].off, 0);
    EXPECT_EQ(pushed_regs()[0].map_ptr, &map);
    EXPECT_GE(cap.count("WARNING"), 1) << sink;
}

TEST_F(VerifierAlu, PacketComparisonsProveRanges)
{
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
        bpf_insn insn = c.p_left ? jmp_reg(c.op, 2, 3, 5) : jmp_reg(c.op, 3, 2, 5);
        ASSERT_EQ(jmp(insn, &next), 0) << c.what;
        verifier_reg* proved = c.in_taken ? pushed_regs() : regs();
        verifier_reg* other = c.in_taken ? regs() : pushed_regs();
        EXPECT_EQ(proved[2].pkt_range, c.range) << c.what;
        EXPECT_EQ(proved[4].pkt_range, c.range) << c.what;
        EXPECT_EQ(proved[5].pkt_range, 0) << c.what;
        EXPECT_EQ(other[2].pkt_range, 0) << c.what;
    }

    // No proof from a negative offset, a strict one at 0, a huge variable part, or a 32-bit
    // comparison; metadata against the untouched packet start is proved like the end.
    s32 next;
    set_ptr(3, REG_PKT_END);
    set_ptr(2, REG_PKT, 0, 6);
    ASSERT_EQ(jmp(jmp_reg(BPF_OP_JLT, 2, 3, 5), &next), 0);
    EXPECT_EQ(pushed_regs()[2].pkt_range, 0);
    set_ptr(2, REG_PKT, 8, 6);
    reg(2).umax_value = 0xfff9;
    ASSERT_EQ(jmp(jmp_reg(BPF_OP_JGT, 2, 3, 5), &next), 0);
    EXPECT_EQ(reg(2).pkt_range, 0);
    set_ptr(2, REG_PKT, 8, 6);
    ASSERT_EQ(jmp(jmp32_reg(BPF_OP_JGT, 2, 3, 5), &next), 0);
    EXPECT_EQ(reg(2).pkt_range, 0);
    set_ptr(6, REG_PKT_META, 4, 9);
    set_ptr(7, REG_PKT, 0, 6);
    ASSERT_EQ(jmp(jmp_reg(BPF_OP_JGT, 6, 7, 5), &next), 0);
    EXPECT_EQ(reg(6).pkt_range, 4);
    set_ptr(6, REG_PKT_META, 4, 9);
    reg(7).off = 2;  // no longer the untouched start
    ASSERT_EQ(jmp(jmp_reg(BPF_OP_JGT, 6, 7, 5), &next), 0);
    EXPECT_EQ(reg(6).pkt_range, 0);
}

TEST_F(VerifierAlu, UndecidedJumpLogsTheFallThroughState)
{
    env->log.log_level = VLOG_TRACE;
    unprivileged();
    for (u32 i = 2; i < VERIFIER_FP_REG; i++)
        set_reg_not_init(env.get(), &reg(i));
    reg(VERIFIER_FP_REG).liveness = 0;
    set_unknown(1);
    ASSERT_EQ(alu(alu64_imm(BPF_OP_AND, 1, 0x7f)), 0);
    clear_log();
    s32 next;
    ASSERT_EQ(jmp(jmp_imm(BPF_OP_JEQ, 1, 5, 5), &next), 0);
    EXPECT_EQ(log(), " R1_w=invP(id=0,umax_value=127,var_off=(0x0; 0x7f)) R10=fp0\n");
    clear_log();
    ASSERT_EQ(jmp(jmp_imm(BPF_OP_JNE, 1, 5, 5), &next), 0);
    EXPECT_EQ(log(), " R1_w=invP5 R10=fp0\n");
    // A decided jump prints nothing.
    clear_log();
    ASSERT_EQ(jmp(jmp_imm(BPF_OP_JGT, 1, 5, 5), &next), 0);
    EXPECT_EQ(next, 1);
    EXPECT_EQ(log(), "");
}

// ---- Soundness over random values ----------------------------------------------------------
//
// Whatever the bounds say must hold for every value the register may have: a fixed-seed walk
// over ranges of several magnitudes checks each result value against the computed bounds
// and tracked number, and each jump's decision and refinement against the real comparison.

struct value_source {
    u64 state = 0x9e3779b97f4a7c15ull;
    u64 next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    // A value near one of the edges the bounds arithmetic cares about.
    u64 interesting()
    {
        static const u64 bases[] = {0, 1ull << 31, 1ull << 32, 1ull << 63, u64(-1), u64(-(1ll << 31)), 0x100};
        u64 base = bases[next() % 7];
        u64 span = next() % 4 == 0 ? next() : next() % 300;
        return next() % 2 ? base + span : base - span;
    }
    // Two ends of a range: unsigned, or signed across zero.
    void range(verifier_reg* r, u64* lo, u64* hi)
    {
        u64 a = interesting(), b = next() % 3 ? a + next() % 1000 : interesting();
        bool signed_range = next() % 4 == 0;
        if (signed_range ? s64(a) > s64(b) : a > b) {
            u64 t = a;
            a = b;
            b = t;
        }
        *lo = a;
        *hi = b;
        r->type = REG_SCALAR;
        r->precise = true;
        if (signed_range) {
            r->smin_value = s64(a);
            r->smax_value = s64(b);
            r->umin_value = 0;
            r->umax_value = SCALAR_UMAX;
            r->var_off = tnum_unknown;
        } else {
            r->umin_value = a;
            r->umax_value = b;
            r->smin_value = SCALAR_SMIN;
            r->smax_value = SCALAR_SMAX;
            r->var_off = tnum_range(a, b);
        }
        // As the verifier keeps every scalar: the tracked number within the bounds.
        bounds_sign_sync(r);
        var_off_from_bounds(r);
        bounds_from_var_off(r);
    }
    // A value from lo up to hi, wrapping: the same walk for a signed and an unsigned range.
    u64 pick(u64 lo, u64 hi)
    {
        u64 span = hi - lo;
        return span == SCALAR_UMAX ? next() : lo + next() % (span + 1);
    }
};

bool admits(const verifier_reg& r, u64 x)
{
    return (x & ~r.var_off.mask) == r.var_off.value && x >= r.umin_value && x <= r.umax_value &&
           s64(x) >= r.smin_value && s64(x) <= r.smax_value;
}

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

bool concrete_jump(u8 op, u64 x, u64 v, bool is32)
{
    if (is32) {
        x = u32(x);
        v = u32(v);
    }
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

TEST_F(VerifierAlu, JumpDecisionsAndRefinementsHoldForEveryValue)
{
    value_source rnd;
    const u8 ops[] = {BPF_OP_JEQ, BPF_OP_JNE, BPF_OP_JSET, BPF_OP_JGT, BPF_OP_JGE, BPF_OP_JLT,
                      BPF_OP_JLE, BPF_OP_JSGT, BPF_OP_JSGE, BPF_OP_JSLT, BPF_OP_JSLE};
    for (int trial = 0; trial < 6000; trial++) {
        u8 op = ops[trial % 11];
        bool is32 = (trial / 11) % 2;
        u64 lo, hi;
        rnd.range(&reg(2), &lo, &hi);
        u64 v = rnd.next() % 3 ? rnd.pick(lo, hi) : rnd.interesting();
        set_const(3, v);
        verifier_reg before = reg(2);
        u32 pending = env->pending_count;
        s32 next;
        ASSERT_EQ(jmp(is32 ? jmp32_reg(op, 2, 3, 5) : jmp_reg(op, 2, 3, 5), &next), 0) << log();
        bool decided = env->pending_count == pending;
        for (int k = 0; k < 8; k++) {
            u64 x = rnd.pick(lo, hi);
            if (!admits(before, x))
                continue;
            bool taken = concrete_jump(op, x, v, is32);
            std::string what = "op " + std::to_string(op) + (is32 ? " 32 " : " 64 ") + std::to_string(x) + " vs " +
                               std::to_string(v);
            if (decided) {
                ASSERT_EQ(next, taken ? 6 : 1) << what;
                continue;
            }
            const verifier_reg& side = taken ? pushed_regs()[2] : reg(2);
            ASSERT_TRUE(admits(side, x)) << what << (taken ? " taken" : " fall-through") << " u[" << side.umin_value
                                         << ", " << side.umax_value << "] s[" << side.smin_value << ", "
                                         << side.smax_value << "]";
        }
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
