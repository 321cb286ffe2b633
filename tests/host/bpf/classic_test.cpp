// Classic programs: the generic check's refusals, creation errors, the conversion's behaviour
// as seen by running converted programs on a small input record, and the interpreter's own
// edge cases on hand-made internal programs.
#include <gtest/gtest.h>

#include <host_alloc.h>
#include <host_uaccess.h>
#include <varnu/byteorder.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/filter.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "bpf_fixture.h"

namespace varnu {
namespace {

using prog_text = std::vector<::classic_insn>;

::classic_insn I(u16 code, u32 k = 0, u8 jt = 0, u8 jf = 0) { return {code, jt, jf, k}; }

// Input words: absolute word loads read word k of this record once the test's own check has
// rewritten them into the internal context load, as a creator of such programs does.
struct input {
    u32 w[4];
};

int rewrite_loads(::classic_insn* f, unsigned len)
{
    for (unsigned i = 0; i < len; i++)
        if (f[i].code == CL_LD_W_ABS) {
            if (f[i].k >= sizeof(input) || f[i].k % 4)
                return -E2BIG;  // distinct from the generic check's -EINVAL
            f[i].code = CL_LD_W_DATA;
        }
    return 0;
}

int create(const prog_text& p, bpf_prog** out, classic_check_fn check = rewrite_loads)
{
    classic_prog_kdesc d{u16(p.size()), p.data()};
    return bpf_prog_create_from_user(out, &d, check, false);
}

u32 run(const prog_text& p, input in = {})
{
    bpf_prog* prog = nullptr;
    int err = create(p, &prog);
    EXPECT_EQ(err, 0);
    if (err)
        return 0xdeadbeef;
    u32 r = bpf_prog_run(prog, &in);
    bpf_prog_destroy(prog);
    return r;
}

using AllocBalance = bpf_alloc_balance;
using ClassicCheck = AllocBalance;

TEST_F(ClassicCheck, RefusalsAndAcceptances)
{
    struct row {
        const char* what;
        prog_text p;
        int want;
    } rows[] = {
        {"return constant alone", {I(CL_RET_K, 7)}, 0},
        {"last is not a return", {I(CL_LD_IMM, 1)}, -EINVAL},
        {"internal data load is not classic", {I(CL_LD_W_DATA, 0), I(CL_RET_A)}, -EINVAL},
        {"opcode above the table", {I(0xb2), I(CL_RET_A)}, -EINVAL},
        {"unlisted opcode", {I(0x08), I(CL_RET_A)}, -EINVAL},
        {"divide by constant 0", {I(CL_DIV_K, 0), I(CL_RET_A)}, -EINVAL},
        {"modulo by constant 0", {I(CL_MOD_K, 0), I(CL_RET_A)}, -EINVAL},
        {"shift by 31", {I(CL_LSH_K, 31), I(CL_RSH_K, 31), I(CL_RET_A)}, 0},
        {"left shift by 32", {I(CL_LSH_K, 32), I(CL_RET_A)}, -EINVAL},
        {"right shift by 32", {I(CL_RSH_K, 32), I(CL_RET_A)}, -EINVAL},
        {"scratch word 16", {I(CL_ST, 16), I(CL_RET_A)}, -EINVAL},
        {"scratch word 15", {I(CL_ST, 15), I(CL_LD_MEM, 15), I(CL_RET_A)}, 0},
        {"jump always past the end", {I(CL_JA, 2), I(CL_RET_K), I(CL_RET_K)}, -EINVAL},
        {"jump always to the last", {I(CL_JA, 1), I(CL_RET_K), I(CL_RET_K)}, 0},
        {"true branch past the end", {I(CL_JEQ_K, 0, 1, 0), I(CL_RET_K)}, -EINVAL},
        {"false branch past the end", {I(CL_JGT_X, 0, 0, 1), I(CL_RET_K)}, -EINVAL},
        {"packet type ancillary load", {I(CL_LD_B_ABS, 0xfffff004), I(CL_RET_A)}, 0},
        {"past the ancillary table", {I(CL_LD_W_ABS, 0xfffff040), I(CL_RET_A)}, -EINVAL},
        {"unaligned ancillary offset", {I(CL_LD_H_ABS, 0xfffff002), I(CL_RET_A)}, -EINVAL},
        {"scratch read before any store", {I(CL_LD_MEM, 3), I(CL_RET_A)}, -EINVAL},
        {"store on one branch only",
         {I(CL_JEQ_K, 1, 0, 1), I(CL_ST, 3), I(CL_LD_MEM, 3), I(CL_RET_A)}, -EINVAL},
        {"store on both branches",
         {I(CL_JEQ_K, 1, 0, 2), I(CL_ST, 3), I(CL_JA, 1), I(CL_STX, 3), I(CL_LD_MEM, 3), I(CL_RET_A)}, 0},
    };
    for (const row& r : rows)
        EXPECT_EQ(classic_prog_check(r.p.data(), unsigned(r.p.size())), r.want) << r.what;
}

TEST_F(ClassicCheck, CreationErrorsFreeEverything)
{
    bpf_prog* prog = nullptr;
    prog_text one = {I(CL_RET_K, 1)};
    classic_prog_kdesc none{1, nullptr};
    EXPECT_EQ(bpf_prog_create_from_user(&prog, &none, nullptr, false), -EINVAL);
    classic_prog_kdesc empty{0, one.data()};
    EXPECT_EQ(bpf_prog_create_from_user(&prog, &empty, nullptr, false), -EINVAL);
    prog_text big(4097, I(CL_RET_K, 1));
    classic_prog_kdesc too_many{u16(big.size()), big.data()};
    EXPECT_EQ(bpf_prog_create_from_user(&prog, &too_many, nullptr, false), -EINVAL);

    host::user_unreadable = reinterpret_cast<const char*>(one.data());
    host::user_unreadable_len = sizeof(::classic_insn);
    classic_prog_kdesc faulting{1, one.data()};
    EXPECT_EQ(bpf_prog_create_from_user(&prog, &faulting, nullptr, true), -EFAULT);
    host::user_unreadable = nullptr;
    host::user_unreadable_len = 0;

    // The creator's own refusal comes back unchanged.
    EXPECT_EQ(create({I(CL_LD_W_ABS, 16), I(CL_RET_A)}, &prog), -E2BIG);
    EXPECT_EQ(prog, nullptr);
}

TEST_F(ClassicCheck, KernelCopyKeepsTheSourceUntouched)
{
    prog_text p = {I(CL_LD_IMM, 5), I(CL_ADD_K, 6), I(CL_RET_A)};
    const prog_text before = p;
    bpf_prog* prog = nullptr;
    classic_prog_kdesc d{u16(p.size()), p.data()};
    ASSERT_EQ(bpf_prog_create(&prog, &d), 0);
    EXPECT_EQ(bpf_prog_run(prog, nullptr), 11u);
    bpf_prog_destroy(prog);
    EXPECT_EQ(memcmp(p.data(), before.data(), p.size() * sizeof(p[0])), 0);
}

using Converted = AllocBalance;

TEST_F(Converted, ArithmeticIsUnsigned32Bit)
{
    struct row {
        const char* what;
        prog_text p;
        u32 want;
    } rows[] = {
        {"add wraps", {I(CL_LD_IMM, 0xffffffff), I(CL_ADD_K, 2), I(CL_RET_A)}, 1},
        {"sub wraps", {I(CL_LD_IMM, 1), I(CL_SUB_K, 2), I(CL_RET_A)}, 0xffffffff},
        {"mul keeps 32 bits", {I(CL_LD_IMM, 0x10000), I(CL_MUL_K, 0x10001), I(CL_RET_A)}, 0x10000},
        {"divide is unsigned", {I(CL_LD_IMM, 0xfffffffe), I(CL_DIV_K, 2), I(CL_RET_A)}, 0x7fffffff},
        {"modulo", {I(CL_LD_IMM, 17), I(CL_MOD_K, 5), I(CL_RET_A)}, 2},
        {"and or xor", {I(CL_LD_IMM, 0xf0f0), I(CL_AND_K, 0xff00), I(CL_OR_K, 1), I(CL_XOR_K, 0x101), I(CL_RET_A)}, 0xf100},
        {"shift right is logical", {I(CL_LD_IMM, 0x80000000), I(CL_RSH_K, 31), I(CL_RET_A)}, 1},
        {"shift left", {I(CL_LD_IMM, 3), I(CL_LSH_K, 30), I(CL_RET_A)}, 0xc0000000},
        {"negate", {I(CL_LD_IMM, 1), I(CL_NEG), I(CL_RET_A)}, 0xffffffff},
        {"X operands", {I(CL_LDX_IMM, 3), I(CL_LD_IMM, 20), I(CL_SUB_X), I(CL_MUL_X), I(CL_MOD_X), I(CL_RET_A)}, 0},
        {"divide by X", {I(CL_LDX_IMM, 4), I(CL_LD_IMM, 21), I(CL_DIV_X), I(CL_RET_A)}, 5},
        {"divide by X = 0 returns 0", {I(CL_LD_IMM, 21), I(CL_DIV_X), I(CL_RET_K, 9)}, 0},
        {"modulo by X = 0 returns 0", {I(CL_LD_IMM, 21), I(CL_MOD_X), I(CL_RET_K, 9)}, 0},
        {"transfers", {I(CL_LD_IMM, 8), I(CL_TAX), I(CL_LD_IMM, 1), I(CL_TXA), I(CL_RET_A)}, 8},
        {"scratch words", {I(CL_LD_IMM, 4), I(CL_ST, 0), I(CL_LDX_IMM, 9), I(CL_STX, 15), I(CL_LD_MEM, 15),
                           I(CL_LDX_MEM, 0), I(CL_ADD_X), I(CL_RET_A)}, 13},
        {"return constant", {I(CL_RET_K, 0x7fff0000)}, 0x7fff0000},
    };
    for (const row& r : rows)
        EXPECT_EQ(run(r.p), r.want) << r.what;
}

TEST_F(Converted, JumpsTakeTheRightBranch)
{
    // Program: A = input word 0; compare; return 1 when taken, 2 when not.
    auto branch = [](u16 code, u32 k, u32 a, u32 x = 0) {
        return run({I(CL_LDX_IMM, x), I(CL_LD_W_ABS, 0), I(code, k, 0, 1), I(CL_RET_K, 1), I(CL_RET_K, 2)},
                   input{{a, 0, 0, 0}});
    };
    struct row {
        const char* what;
        u16 code;
        u32 k, a, x, want;
    } rows[] = {
        {"equal", CL_JEQ_K, 5, 5, 0, 1},
        {"not equal", CL_JEQ_K, 5, 6, 0, 2},
        {"greater, unsigned", CL_JGT_K, 1, 0x80000000, 0, 1},
        {"greater-or-equal at the bound", CL_JGE_K, 7, 7, 0, 1},
        {"greater-or-equal below", CL_JGE_K, 7, 6, 0, 2},
        {"bits in common", CL_JSET_K, 0x10, 0x30, 0, 1},
        {"no bits in common", CL_JSET_K, 0x10, 0x20, 0, 2},
        {"negative constant compares zero-extended", CL_JEQ_K, 0x80000000, 0x80000000, 0, 1},
        {"negative constant is large", CL_JGT_K, 0x80000000, 0x7fffffff, 0, 2},
        {"against X", CL_JGT_X, 0, 9, 8, 1},
        {"against X, equal", CL_JEQ_X, 0, 9, 8, 2},
        {"bits against X", CL_JSET_X, 0, 1, 3, 1},
    };
    for (const row& r : rows)
        EXPECT_EQ(branch(r.code, r.k, r.a, r.x), r.want) << r.what;

    // The three jump shapes: false-only (jt 0), true-only (jf 0) and both.
    auto shape = [](u8 jt, u8 jf, u32 a) {
        return run({I(CL_LD_W_ABS, 4), I(CL_JEQ_K, 3, jt, jf), I(CL_RET_K, 10), I(CL_RET_K, 11), I(CL_RET_K, 12)},
                   input{{0, a, 0, 0}});
    };
    EXPECT_EQ(shape(0, 2, 3), 10u);
    EXPECT_EQ(shape(0, 2, 4), 12u);
    EXPECT_EQ(shape(1, 0, 3), 11u);
    EXPECT_EQ(shape(1, 0, 4), 10u);
    EXPECT_EQ(shape(2, 1, 3), 12u);
    EXPECT_EQ(shape(2, 1, 4), 11u);
    EXPECT_EQ(shape(0, 0, 4), 10u);
    // Jump always skips over its distance.
    EXPECT_EQ(run({I(CL_JA, 2), I(CL_RET_K, 1), I(CL_RET_K, 2), I(CL_RET_K, 3)}), 3u);
}

TEST_F(Converted, LongestProgramRunsToItsEnd)
{
    // 4095 additions and a return: every instruction converted, the result counts them.
    prog_text p(4095, I(CL_ADD_K, 1));
    p.push_back(I(CL_RET_A));
    EXPECT_EQ(run(p), 4095u);
    // A jump over most of the program still reaches its target.
    prog_text q(4096, I(CL_ADD_K, 1));
    q[0] = I(CL_JEQ_K, 0, 0, 1);  // A is 0: taken, to instruction 1
    q[4094] = I(CL_RET_K, 77);
    q[4095] = I(CL_RET_A);
    q[1] = I(CL_JA, 4092);        // to instruction 4094
    EXPECT_EQ(run(q), 77u);
}

// ---- the interpreter on hand-made internal programs ----

u64 exec(std::initializer_list<bpf_insn> prog, u64 r0 = 0)
{
    std::vector<bpf_insn> v(prog);
    alignas(8) u8 stack[64] = {};
    u64 regs[BPF_REG_COUNT] = {};
    regs[BPF_R0] = r0;
    regs[BPF_R10] = reinterpret_cast<uintptr_t>(stack + sizeof stack);
    return bpf_interp_exec(regs, v.data(), u32(v.size()));
}

constexpr u8 ALU = BPF_CLASS_ALU, ALU64 = BPF_CLASS_ALU64, K = BPF_SRC_K, X = BPF_SRC_X;
constexpr bpf_insn EXIT = bpf_make(BPF_CLASS_JMP | BPF_OP_EXIT, 0, 0, 0, 0);

TEST(Interpreter, EdgeCases)
{
    const u64 hi_ones = 0xffffffff00000000ull;
    // 32-bit move of all ones: high half cleared.
    EXPECT_EQ(exec({bpf_make(ALU | BPF_OP_MOV | K, 0, 0, 0, -1), EXIT}, hi_ones), 0xffffffffull);
    // 64-bit add of -1 subtracts one from all 64 bits; 32-bit add adds 0xffffffff and clears.
    EXPECT_EQ(exec({bpf_make(ALU64 | BPF_OP_ADD | K, 0, 0, 0, -1), EXIT}, 0x100000000ull), 0xffffffffull);
    EXPECT_EQ(exec({bpf_make(ALU | BPF_OP_ADD | K, 0, 0, 0, -1), EXIT}, hi_ones | 2), 1u);
    // Byte order converts from the machine's own: on the big-endian e500 to big-endian only
    // narrows and to little-endian swaps; a little-endian machine does the opposite.
    const struct {
        u8 to;
        s32 width;
        u64 in;
        u64 on_big_endian;
        u64 on_little_endian;
    } orders[] = {
        {X, 32, 0x1122334455667788ull, 0x55667788ull, 0x88776655ull},
        {K, 16, 0xffff000000001122ull, 0x2211ull, 0x1122ull},
        {K, 64, 0x0102030405060708ull, 0x0807060504030201ull, 0x0102030405060708ull},
        {X, 16, 0xffff000000001122ull, 0x1122ull, 0x2211ull},
        {X, 64, 0x0102030405060708ull, 0x0102030405060708ull, 0x0807060504030201ull},
    };
    for (const auto& o : orders)
        EXPECT_EQ(exec({bpf_make(ALU | BPF_OP_END | o.to, 0, 0, 0, o.width), EXIT}, o.in),
                  cpu_is_big_endian ? o.on_big_endian : o.on_little_endian)
            << o.width << (o.to == X ? " to big-endian" : " to little-endian");
    // Arithmetic right shift keeps the sign in both widths.
    EXPECT_EQ(exec({bpf_make(ALU | BPF_OP_ARSH | K, 0, 0, 0, 4), EXIT}, 0x80000000ull), 0xf8000000ull);
    EXPECT_EQ(exec({bpf_make(ALU64 | BPF_OP_ARSH | K, 0, 0, 0, 63), EXIT}, 0x8000000000000000ull), ~0ull);
    // The speculation barrier does nothing.
    EXPECT_EQ(exec({bpf_make(BPF_CLASS_ST | BPF_MODE_ATOMIC, 0, 0, 0, 0), EXIT}, 42), 42u);
    // A double store of -2: seven 0xff bytes and a final 0xfe in memory order of the value.
    u64 stored = exec({bpf_make(BPF_CLASS_ST | BPF_MODE_MEM | BPF_SZ_DW, BPF_R10, 0, -8, -2),
                       bpf_make(BPF_CLASS_LDX | BPF_MODE_MEM | BPF_SZ_DW, 0, BPF_R10, -8, 0), EXIT});
    EXPECT_EQ(stored, 0xfffffffffffffffeull);
    // 64-bit immediate over two slots.
    EXPECT_EQ(exec({bpf_make(BPF_CLASS_LD | BPF_SZ_DW, 0, 0, 0, 0x55667788),
                    bpf_make(0, 0, 0, 0, 0x11223344), EXIT}),
              0x1122334455667788ull);
    // Signed and unsigned 64-bit compares against a sign-extended constant; 32-bit compares.
    auto jmp = [](u8 code, s32 imm, u64 r0) {
        return exec({bpf_make(code, 0, 0, 1, imm), bpf_make(ALU64 | BPF_OP_MOV | K, 0, 0, 0, 0), EXIT}, r0) != 0;
    };
    EXPECT_TRUE(jmp(BPF_CLASS_JMP | BPF_OP_JSLT | K, 0, ~0ull));
    EXPECT_FALSE(jmp(BPF_CLASS_JMP | BPF_OP_JLT | K, 0, ~0ull));
    EXPECT_TRUE(jmp(BPF_CLASS_JMP | BPF_OP_JEQ | K, -1, ~0ull));
    EXPECT_FALSE(jmp(BPF_CLASS_JMP | BPF_OP_JEQ | K, -1, 0xffffffffull));
    EXPECT_TRUE(jmp(BPF_CLASS_JMP32 | BPF_OP_JEQ | K, -1, 0xffffffffull));
    EXPECT_TRUE(jmp(BPF_CLASS_JMP32 | BPF_OP_JSGT | K, -2, 0x1ffffffffull));  // low half is -1
}


// Every arithmetic operation in both widths, with the immediate and with a register as the
// source: the result against a direct computation, and the 32-bit forms clearing the high half.
TEST(Interpreter, ArithmeticTable)
{
    struct row {
        u8 op;
        u64 a;
        s32 b;
        u64 want64;
        u32 want32;
    };
    const u64 big = 0x8000000180000003ull;
    const row rows[] = {
        {BPF_OP_ADD, big, 5, big + 5, 0x80000008u},
        {BPF_OP_SUB, big, 5, big - 5, 0x7ffffffeu},
        {BPF_OP_MUL, big, 3, big * 3, 0x80000009u},
        {BPF_OP_DIV, big, 3, big / 3, 0x80000003u / 3},
        {BPF_OP_DIV, big, 0, 0, 0},                       // division by zero gives 0
        {BPF_OP_MOD, big, 7, big % 7, 0x80000003u % 7},
        {BPF_OP_MOD, big, 0, big, 0x80000003u},           // remainder by zero keeps the dividend
        {BPF_OP_OR, big, 0x30, big | 0x30, 0x80000033u},
        {BPF_OP_AND, big, -2, big & ~1ull, 0x80000002u},  // the immediate is sign-extended
        {BPF_OP_XOR, big, -1, ~big, 0x7ffffffcu},
        {BPF_OP_LSH, big, 65, big << 1, 0x00000006u},     // counts masked to 63 and 31
        {BPF_OP_RSH, big, 33, big >> 33, 0x40000001u},
        {BPF_OP_ARSH, big, 36, u64(s64(big) >> 36), 0xf8000000u},
        {BPF_OP_MOV, big, -3, u64(-3), 0xfffffffdu},
        {BPF_OP_NEG, big, 0, u64(0) - big, 0x7ffffffdu},
    };
    for (const row& r : rows) {
        for (u8 src : {K, X}) {
            if (r.op == BPF_OP_NEG && src == X)
                continue;  // negation has no register form
            auto run = [&](u8 cls) {
                return exec({bpf_make(ALU64 | BPF_OP_MOV | K, BPF_R3, 0, 0, r.b),
                             bpf_make(cls | r.op | src, BPF_R0, BPF_R3, 0, r.b), EXIT},
                            r.a);
            };
            EXPECT_EQ(run(ALU64), r.want64) << "op " << int(r.op) << (src == X ? " register" : " immediate");
            EXPECT_EQ(run(ALU), u64(r.want32)) << "op " << int(r.op) << (src == X ? " register" : " immediate");
        }
    }
}

// Loads and stores of each size through the frame pointer, with the register and the
// immediate as the stored value, and the atomic adds.
TEST(Interpreter, MemoryTable)
{
    const struct {
        u8 size;
        u64 want;
    } sizes[] = {{BPF_SZ_B, 0x88}, {BPF_SZ_H, 0x7788}, {BPF_SZ_W, 0x55667788}, {BPF_SZ_DW, 0x1122334455667788ull}};
    for (const auto& z : sizes) {
        // STX from R2, read back at the same width into R0.
        u64 got = exec({bpf_make(BPF_CLASS_LD | BPF_SZ_DW, BPF_R2, 0, 0, 0x55667788), bpf_make(0, 0, 0, 0, 0x11223344),
                        bpf_make(BPF_CLASS_ST | BPF_MODE_MEM | BPF_SZ_DW, BPF_R10, 0, -16, 0),
                        bpf_make(BPF_CLASS_STX | BPF_MODE_MEM | z.size, BPF_R10, BPF_R2, -16, 0),
                        bpf_make(BPF_CLASS_LDX | BPF_MODE_MEM | z.size, BPF_R0, BPF_R10, -16, 0), EXIT});
        EXPECT_EQ(got, z.want) << "size " << int(z.size);
    }
    // A byte store writes one byte only.
    EXPECT_EQ(exec({bpf_make(BPF_CLASS_ST | BPF_MODE_MEM | BPF_SZ_DW, BPF_R10, 0, -8, 0),
                    bpf_make(BPF_CLASS_ST | BPF_MODE_MEM | BPF_SZ_B, BPF_R10, 0, -8, 0x1ab),
                    bpf_make(BPF_CLASS_LDX | BPF_MODE_MEM | BPF_SZ_DW, BPF_R0, BPF_R10, -8, 0), EXIT}),
              cpu_is_big_endian ? 0xab00000000000000ull : 0xabull);
    // Atomic adds of both widths.
    EXPECT_EQ(exec({bpf_make(BPF_CLASS_ST | BPF_MODE_MEM | BPF_SZ_W, BPF_R10, 0, -4, 40),
                    bpf_make(ALU64 | BPF_OP_MOV | K, BPF_R1, 0, 0, 2),
                    bpf_make(BPF_CLASS_STX | BPF_MODE_ATOMIC | BPF_SZ_W, BPF_R10, BPF_R1, -4, 0),
                    bpf_make(BPF_CLASS_LDX | BPF_MODE_MEM | BPF_SZ_W, BPF_R0, BPF_R10, -4, 0), EXIT}),
              42u);
    EXPECT_EQ(exec({bpf_make(BPF_CLASS_ST | BPF_MODE_MEM | BPF_SZ_DW, BPF_R10, 0, -8, -1),
                    bpf_make(ALU64 | BPF_OP_MOV | K, BPF_R1, 0, 0, 1),
                    bpf_make(BPF_CLASS_STX | BPF_MODE_ATOMIC | BPF_SZ_DW, BPF_R10, BPF_R1, -8, 0),
                    bpf_make(BPF_CLASS_LDX | BPF_MODE_MEM | BPF_SZ_DW, BPF_R0, BPF_R10, -8, 0), EXIT}),
              0u);
}

// Opcodes outside the table stop the machine instead of running as something else.
TEST(InterpreterDeathTest, UnknownOpcodes)
{
    for (u8 code : {u8(BPF_CLASS_ALU64 | BPF_OP_END), u8(BPF_CLASS_JMP32 | BPF_OP_JA), u8(BPF_CLASS_ALU | BPF_OP_NEG | BPF_SRC_X),
                    u8(BPF_CLASS_ALU64 | BPF_OP_NEG | BPF_SRC_X), u8(BPF_CLASS_ST | BPF_MODE_ATOMIC | BPF_SZ_DW),
                    u8(BPF_CLASS_LDX | BPF_MODE_ABS | BPF_SZ_W), u8(BPF_CLASS_ALU | 0xe0)})
        EXPECT_DEATH(exec({bpf_make(code, 0, 0, 0, 0), EXIT}), "") << "opcode " << int(code);
}

}  // namespace
}  // namespace varnu
