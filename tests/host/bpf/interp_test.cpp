// The interpreter's jumps, calls and tail calls, the table of opcodes a loaded program may
// hold, and the choice of entry by stack depth, on programs written with the builders.
#include <gtest/gtest.h>

#include <varnu/bpf.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace varnu {
namespace {

using namespace bpf_asm;
using text = std::vector<bpf_insn>;

u64 exec(const text& prog, u64 r1 = 0, u64 r2 = 0)
{
    alignas(8) u8 stack[BPF_STACK_MAX] = {};
    u64 regs[BPF_REG_COUNT] = {};
    regs[BPF_R1] = r1;
    regs[BPF_R2] = r2;
    regs[BPF_R10] = reinterpret_cast<uintptr_t>(stack + sizeof stack);
    return bpf_interp_exec(regs, prog.data(), u32(prog.size()));
}

// Every condition in both jump classes with both operand kinds. R1 and R2 hold the operands
// (the immediate forms take R2's low 32 bits as K); R0 is 1 when the branch is taken. The
// operand pairs tell signed from unsigned and the low half from the whole register.
TEST(InterpreterJumps, EveryConditionTakenAndNot)
{
    struct row {
        u8 op;
        u64 a, b;
        bool want64, want32;
    };
    const u64 minus1 = ~0ull;
    const u64 hi_only = 0x100000000ull;  // low half 0
    const row rows[] = {
        {BPF_OP_JEQ, hi_only, 0, false, true},
        {BPF_OP_JEQ, 7, 7, true, true},
        {BPF_OP_JNE, hi_only, 0, true, false},
        {BPF_OP_JGT, minus1, 1, true, true},           // unsigned: all ones is the largest
        {BPF_OP_JGT, hi_only, 1, true, false},
        {BPF_OP_JGE, 5, 5, true, true},
        {BPF_OP_JGE, 4, 5, false, false},
        {BPF_OP_JLT, 1, minus1, true, true},
        {BPF_OP_JLT, hi_only, 1, false, true},
        {BPF_OP_JLE, 5, 5, true, true},
        {BPF_OP_JLE, 6, 5, false, false},
        {BPF_OP_JSGT, 1, minus1, true, true},          // signed: all ones is -1
        {BPF_OP_JSGT, 0x80000000ull, 1, true, false},  // positive in 64 bits, negative in 32
        {BPF_OP_JSGE, minus1, minus1, true, true},
        {BPF_OP_JSGE, minus1, 0, false, false},
        {BPF_OP_JSLT, minus1, 0, true, true},
        {BPF_OP_JSLT, 0x80000000ull, 0, false, true},
        {BPF_OP_JSLE, 0, 0, true, true},
        {BPF_OP_JSLE, 1, 0, false, false},
        {BPF_OP_JSET, hi_only | 1, 2, false, false},
        {BPF_OP_JSET, hi_only, hi_only, true, false},
    };
    for (const row& r : rows) {
        for (bool reg : {false, true}) {
            // With an immediate, K is R2's low half: sign-extended for the 64-bit class.
            const u64 b64 = reg ? r.b : u64(s64(s32(u32(r.b))));
            if (!reg && b64 != r.b && u32(r.b) != r.b)
                continue;  // the row needs a 64-bit operand: register forms only
            for (bool wide : {true, false}) {
                const bpf_insn j = wide ? (reg ? jmp_reg(r.op, BPF_R1, BPF_R2, 2) : jmp_imm(r.op, BPF_R1, s32(u32(r.b)), 2))
                                        : (reg ? jmp32_reg(r.op, BPF_R1, BPF_R2, 2) : jmp32_imm(r.op, BPF_R1, s32(u32(r.b)), 2));
                const text p = {j, mov64_imm(BPF_R0, 0), exit(), mov64_imm(BPF_R0, 1), exit()};
                const bool want = wide ? r.want64 : r.want32;
                EXPECT_EQ(exec(p, r.a, r.b), u64(want))
                    << "op " << std::hex << int(r.op) << " a " << r.a << " b " << r.b << (reg ? " X" : " K")
                    << (wide ? " 64" : " 32");
            }
        }
    }
}

TEST(InterpreterJumps, AlwaysAndBackwards)
{
    // A countdown loop: a backward conditional jump and a forward jump-always over a trap.
    const text p = {
        mov64_imm(BPF_R0, 0), mov64_imm(BPF_R1, 10),
        alu64_imm(BPF_OP_ADD, BPF_R0, 3),        // 2
        alu64_imm(BPF_OP_SUB, BPF_R1, 1),
        jmp_imm(BPF_OP_JNE, BPF_R1, 0, -3),      // to 2
        ja(1),
        mov64_imm(BPF_R0, -1),                   // skipped
        exit(),
    };
    EXPECT_EQ(exec(p), 30u);
}

// The guarded packet load of converted classic programs (R2 = R9 - k; below the size, the
// slow path; else the load at R8 + k, to big-endian, and a jump over the slow path) runs as
// one cell: it must leave R2 and R0 as the instructions one by one do, take the slow path
// when the guard fails, and run one by one when a jump enters it after its first instruction.
// R1 is the data, R2 the length; the result is R0 with R2's low half above it.
TEST(InterpreterRuns, GuardedLoadLeavesWhatItsStepsLeave)
{
    alignas(8) static const u8 data[16] = {0, 1, 2, 0x81, 0x92, 0xa3, 0xb4, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    auto prog = [](u8 sz, s32 k, bool enter_at_load, s32 width = 0) {
        const unsigned size = sz == BPF_SZ_B ? 1 : sz == BPF_SZ_H ? 2 : 4;
        text p = {mov64_reg(BPF_R8, BPF_R1), mov64_reg(BPF_R9, BPF_R2)};
        // Taken when the length is 16: straight to the load, past the guard.
        p.push_back(enter_at_load ? jmp_imm(BPF_OP_JEQ, BPF_R9, 16, 3) : mov64_imm(BPF_R0, 0));
        p.push_back(mov64_reg(BPF_R2, BPF_R9));
        p.push_back(alu64_imm(BPF_OP_SUB, BPF_R2, k));
        p.push_back(jmp_imm(BPF_OP_JSLT, BPF_R2, s32(size), size > 1 ? 3 : 2));
        p.push_back(ldx_mem(sz, BPF_R0, BPF_R8, s16(k)));
        if (size > 1)
            p.push_back(to_be(BPF_R0, width ? width : s32(size * 8)));
        p.push_back(ja(1));
        p.push_back(mov64_imm(BPF_R0, 0x77));  // the slow path
        p.push_back(alu64_imm(BPF_OP_LSH, BPF_R2, 32));
        p.push_back(alu64_reg(BPF_OP_OR, BPF_R0, BPF_R2));
        p.push_back(exit());
        return p;
    };
    const auto ptr = u64(reinterpret_cast<uintptr_t>(data));
    const struct {
        const char* what;
        u8 size;
        s32 k;
        u64 len;
        bool enter_at_load;
        u64 r0;
    } cases[] = {
        {"byte", BPF_SZ_B, 3, 12, false, 0x000000090000'0081ull},
        {"half word, to big-endian", BPF_SZ_H, 3, 12, false, 0x000000090000'8192ull},
        {"word, to big-endian", BPF_SZ_W, 3, 12, false, 0x0000000981'92a3b4ull},
        {"word that just fits", BPF_SZ_W, 3, 7, false, 0x0000000481'92a3b4ull},
        {"word one byte short: slow path", BPF_SZ_W, 3, 6, false, 0x0000000300000077ull},
        {"byte past the length: slow path", BPF_SZ_B, 3, 3, false, 0x0000000000000077ull},
        {"offset above the length: R2 negative", BPF_SZ_H, 5, 2, false, 0xfffffffd00000077ull},
        {"entered at the load: R2 as it was", BPF_SZ_H, 3, 16, true, 0x0000001000008192ull},
    };
    for (const auto& c : cases)
        EXPECT_EQ(exec(prog(c.size, c.k, c.enter_at_load), ptr, c.len), c.r0) << c.what;
    // A half word turned at 64 bits is no guarded load: the steps run one by one.
    u16 half;
    std::memcpy(&half, data + 3, sizeof half);
    EXPECT_EQ(exec(prog(BPF_SZ_H, 3, false, 64), ptr, 12), cpu_to_be64(half) | (9ull << 32));
}

// The guarded indexed load of converted classic programs (R2 = X (32-bit), R2 += k (32-bit),
// R3 = R9 - R2; below the size, the slow path; else R2 += R8, the load at R2, to big-endian,
// and a jump over the slow path) runs as one cell: R0, R2 and R3 must be what the steps one
// by one leave, with X's high half ignored and X + k wrapping at 32 bits; a jump into its
// second instruction runs the steps one by one. R1 is the data, R2 the length.
TEST(InterpreterRuns, GuardedIndexedLoadLeavesWhatItsStepsLeave)
{
    alignas(8) static const u8 data[16] = {0, 1, 2, 0x81, 0x92, 0xa3, 0xb4, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    auto prog = [](u8 sz, u64 x, s32 k, bool enter_second, u8 out) {
        const unsigned size = sz == BPF_SZ_B ? 1 : sz == BPF_SZ_H ? 2 : 4;
        text p = {mov64_reg(BPF_R8, BPF_R1), mov64_reg(BPF_R9, BPF_R2), ld_imm64_lo(BPF_R7, x), ld_imm64_hi(x)};
        // Entered at the second instruction, with its first one's result made by hand.
        p.push_back(mov32_reg(BPF_R2, BPF_R7));
        p.push_back(enter_second ? ja(1) : mov64_imm(BPF_R0, 0));
        p.push_back(mov32_reg(BPF_R2, BPF_R7));
        p.push_back(alu32_imm(BPF_OP_ADD, BPF_R2, k));
        p.push_back(mov64_reg(BPF_R3, BPF_R9));
        p.push_back(alu64_reg(BPF_OP_SUB, BPF_R3, BPF_R2));
        p.push_back(jmp_imm(BPF_OP_JSLT, BPF_R3, s32(size), size > 1 ? 4 : 3));
        p.push_back(alu64_reg(BPF_OP_ADD, BPF_R2, BPF_R8));
        p.push_back(ldx_mem(sz, BPF_R0, BPF_R2, 0));
        if (size > 1)
            p.push_back(to_be(BPF_R0, s32(size * 8)));
        p.push_back(ja(1));
        p.push_back(mov64_imm(BPF_R0, 0x77));  // the slow path
        p.push_back(mov64_reg(BPF_R0, out));
        p.push_back(exit());
        return p;
    };
    const auto ptr = u64(reinterpret_cast<uintptr_t>(data));
    const struct {
        const char* what;
        u8 size;
        u64 x;
        s32 k;
        u64 len;
        u64 r0, r2, r3;  // r2 relative to the data on the fast path
        bool fast;
    } cases[] = {
        {"byte", BPF_SZ_B, 1, 2, 12, 0x81, 3, 9, true},
        {"half word, to big-endian", BPF_SZ_H, 1, 2, 12, 0x8192, 3, 9, true},
        {"word, to big-endian", BPF_SZ_W, 1, 2, 12, 0x8192a3b4, 3, 9, true},
        {"word that just fits", BPF_SZ_W, 1, 2, 7, 0x8192a3b4, 3, 4, true},
        {"word one byte short: slow path", BPF_SZ_W, 1, 2, 6, 0x77, 3, 3, false},
        {"X's high half ignored", BPF_SZ_H, 0xffffffff00000001ull, 2, 12, 0x8192, 3, 9, true},
        {"X + k wraps at 32 bits", BPF_SZ_B, 0xfffffff0, 0x13, 12, 0x81, 3, 9, true},
        {"negative k", BPF_SZ_B, 5, -2, 12, 0x81, 3, 9, true},
        {"offset of 2^31: slow path", BPF_SZ_B, 0x80000000, 3, 12, 0x77, 0x80000003, 12 - 0x80000003ull, false},
    };
    for (const auto& c : cases)
        for (bool enter_second : {false, true}) {
            const std::string what = std::string(c.what) + (enter_second ? ", steps one by one" : "");
            EXPECT_EQ(exec(prog(c.size, c.x, c.k, enter_second, BPF_R0), ptr, c.len), c.r0) << what;
            EXPECT_EQ(exec(prog(c.size, c.x, c.k, enter_second, BPF_R2), ptr, c.len), c.fast ? ptr + c.r2 : c.r2) << what;
            EXPECT_EQ(exec(prog(c.size, c.x, c.k, enter_second, BPF_R3), ptr, c.len), c.r3) << what;
        }
}

// Helpers are kernel functions (their distance from __bpf_call_base must fit 32 bits, which a
// test binary's own function need not on a 64-bit host): the event-output answer is a
// 64-bit -ENOTSUPP, and the registers the interpreter does not own stay as they were.
// Arithmetic on one destination runs with the destination held outside the register file;
// these programs break such runs in every way one can: a jump into the middle, the destination
// read as the source, a change of width, a store of the destination and a compare after it.
TEST(InterpreterRuns, DestinationHeldAcrossArithmeticComesBackWhole)
{
    const struct {
        const char* what;
        text prog;
        u64 r0;
    } cases[] = {
        {"source is the destination",
         {mov64_imm(BPF_R0, 5), alu64_imm(BPF_OP_ADD, BPF_R0, 1), alu64_reg(BPF_OP_ADD, BPF_R0, BPF_R0),
          alu64_imm(BPF_OP_MUL, BPF_R0, 3), exit()},
         36},
        {"jump into the middle of a run",
         {mov64_imm(BPF_R0, 1), mov64_imm(BPF_R1, 0), jmp_imm(BPF_OP_JEQ, BPF_R1, 0, 1),
          alu64_imm(BPF_OP_ADD, BPF_R0, 10), alu64_imm(BPF_OP_ADD, BPF_R0, 100), alu64_imm(BPF_OP_ADD, BPF_R0, 1000),
          exit()},
         1101},
        {"jump backwards into a run",
         {mov64_imm(BPF_R0, 0), mov64_imm(BPF_R1, 3), alu64_imm(BPF_OP_ADD, BPF_R0, 2), alu64_imm(BPF_OP_MUL, BPF_R0, 3),
          alu64_imm(BPF_OP_SUB, BPF_R1, 1), jmp_imm(BPF_OP_JNE, BPF_R1, 0, -4), exit()},
         78},
        {"widths mixed in one run",
         {mov64_imm(BPF_R0, -1), alu32_imm(BPF_OP_ADD, BPF_R0, 1), alu64_imm(BPF_OP_SUB, BPF_R0, 1),
          alu64_imm(BPF_OP_RSH, BPF_R0, 4), exit()},
         0x0fffffffffffffffull},
        {"a 32-bit step clears the high half",
         {ld_imm64_lo(BPF_R0, 0x100000001ull), ld_imm64_hi(0x100000001ull), alu32_imm(BPF_OP_ADD, BPF_R0, 0),
          alu64_imm(BPF_OP_LSH, BPF_R0, 32), alu64_imm(BPF_OP_OR, BPF_R0, 2), exit()},
         0x100000002ull},
        {"store and load after a run",
         {mov64_imm(BPF_R2, 7), alu64_imm(BPF_OP_MUL, BPF_R2, 6), stx_mem(BPF_SZ_DW, BPF_R10, BPF_R2, -8),
          ldx_mem(BPF_SZ_DW, BPF_R0, BPF_R10, -8), exit()},
         42},
        {"compare after a run, then another register",
         {mov64_imm(BPF_R2, 3), alu64_imm(BPF_OP_ADD, BPF_R2, 4), jmp_imm(BPF_OP_JEQ, BPF_R2, 7, 2), mov64_imm(BPF_R0, 0),
          exit(), mov64_reg(BPF_R0, BPF_R2), alu64_reg(BPF_OP_ADD, BPF_R0, BPF_R2), alu64_imm(BPF_OP_ADD, BPF_R0, 1), exit()},
         15},
    };
    for (const auto& c : cases)
        EXPECT_EQ(exec(c.prog), c.r0) << c.what;
}

TEST(InterpreterCalls, HelperResultIsSixtyFourBitsAndArgumentsStay)
{
    const text p = {
        mov64_imm(BPF_R1, 11), mov64_imm(BPF_R5, 55), mov64_imm(BPF_R6, 66),
        call(bpf_call_distance(&bpf_event_output)),
        mov64_reg(BPF_R7, BPF_R0), alu64_imm(BPF_OP_ARSH, BPF_R7, 32),  // high half of R0
        jmp_imm(BPF_OP_JNE, BPF_R7, -1, 5),
        alu64_reg(BPF_OP_ADD, BPF_R0, BPF_R1), alu64_reg(BPF_OP_ADD, BPF_R0, BPF_R5),
        alu64_reg(BPF_OP_ADD, BPF_R0, BPF_R6),
        alu32_imm(BPF_OP_ADD, BPF_R0, 0),  // the low half alone
        exit(),
        mov64_imm(BPF_R0, 0),
        exit(),
    };
    EXPECT_EQ(exec(p), u64(u32(-ENOTSUPP + 11 + 55 + 66)));
}

// A subprogram call turned into a call of an argument entry: the callee gets R1..R5, a frame
// of its own (its stack writes do not reach the caller's) and returns all 64 bits of R0.
TEST(InterpreterCalls, SubprogramRunsInItsOwnFrame)
{
    text p = {
        st_mem(BPF_SZ_DW, BPF_R10, -8, 5),               // caller's slot
        mov64_imm(BPF_R1, 7), mov64_imm(BPF_R2, 1),
        call(4, 1),                                      // subprogram at 3 + 4 + 1 = 8
        ldx_mem(BPF_SZ_DW, BPF_R1, BPF_R10, -8),
        alu64_reg(BPF_OP_ADD, BPF_R0, BPF_R1),
        exit(),
        exit(),                                          // padding, never reached
        // The subprogram: R0 = (R1 << 32) | R2, after clobbering its own slot.
        st_mem(BPF_SZ_DW, BPF_R10, -8, 1000),
        mov64_reg(BPF_R0, BPF_R1), alu64_imm(BPF_OP_LSH, BPF_R0, 32),
        alu64_reg(BPF_OP_OR, BPF_R0, BPF_R2),
        exit(),
    };
    bpf_call_to_args_entry(&p[3], 16);
    EXPECT_EQ(p[3].code, BPF_CLASS_JMP | BPF_OP_CALL_ARGS);
    EXPECT_EQ(p[3].off, 4);
    EXPECT_EQ(exec(p), (7ull << 32 | 1) + 5);
}

// A program array of `n` slots, as the map code lays it out.
struct prog_array {
    bpf_array* array;
    explicit prog_array(u32 n)
    {
        // The map record is aligned to a cache line.
        const size_t bytes = (sizeof(bpf_array) + n * sizeof(void*) + alignof(bpf_array) - 1) & ~(alignof(bpf_array) - 1);
        array = static_cast<bpf_array*>(aligned_alloc(alignof(bpf_array), bytes));
        memset(static_cast<void*>(array), 0, bytes);
        array->map.map_type = BPF_MAPTYPE_PROG_ARRAY;
        array->map.max_entries = n;
    }
    ~prog_array() { free(array); }
    prog_array(const prog_array&) = delete;
    prog_array& operator=(const prog_array&) = delete;
    u64 reg() const { return reinterpret_cast<uintptr_t>(&array->map); }
};

struct program {
    bpf_prog* prog;
    explicit program(const text& t)
    {
        prog = bpf_prog_alloc_bare(bpf_prog_size(u32(t.size())), 0);
        EXPECT_NE(prog, nullptr);
        prog->len = u32(t.size());
        std::copy(t.begin(), t.end(), prog->insns);
        prog->aux->stack_depth = BPF_STACK_MAX;
        int err = -1;
        EXPECT_EQ(bpf_prog_select_runtime(prog, &err), prog);
        EXPECT_EQ(err, 0);
    }
    ~program() { bpf_prog_free_memory(prog); }
    program(const program&) = delete;
    program& operator=(const program&) = delete;
};

// R6 counts the runs of the program in slot 0, which calls itself through the array: the
// chain follows 33 calls and the 34th falls through to the instruction after it.
TEST(InterpreterTailCalls, ChainStopsAfterThirtyThreeCalls)
{
    prog_array slots(2);
    const text body = {
        alu64_imm(BPF_OP_ADD, BPF_R6, 1),
        ld_imm64_lo(BPF_R2, slots.reg()), ld_imm64_hi(slots.reg()),
        mov64_imm(BPF_R3, 0),
        tail_call(),
        mov64_reg(BPF_R0, BPF_R6),
        exit(),
    };
    program self(body);
    slots.array->ptrs[0] = self.prog;
    const text entry = {
        mov64_imm(BPF_R6, 0),
        ld_imm64_lo(BPF_R2, slots.reg()), ld_imm64_hi(slots.reg()),
        mov64_imm(BPF_R3, 0),
        tail_call(),
        mov64_imm(BPF_R0, -1),
        exit(),
    };
    program start(entry);
    EXPECT_EQ(bpf_prog_run(start.prog, nullptr), 33u);
}

TEST(InterpreterTailCalls, OutOfRangeAndEmptySlotsFallThrough)
{
    prog_array slots(2);
    program target({mov64_imm(BPF_R0, 77), exit()});
    slots.array->ptrs[0] = target.prog;
    struct row {
        const char* what;
        u64 index;
        u32 want;
    } rows[] = {
        {"filled slot", 0, 77},
        {"empty slot", 1, 5},
        {"index equal to the entry count", 2, 5},
        {"high half of the index ignored", 0x100000000ull, 77},
    };
    for (const row& r : rows) {
        const u64 index = r.index;
        program p({
            ld_imm64_lo(BPF_R2, slots.reg()), ld_imm64_hi(slots.reg()),
            ld_imm64_lo(BPF_R3, index), ld_imm64_hi(index),
            tail_call(),
            mov64_imm(BPF_R0, 5),
            exit(),
        });
        EXPECT_EQ(bpf_prog_run(p.prog, nullptr), r.want) << r.what;
    }
}

// The table the verifier consults: the 117 run opcodes without the three only the kernel
// writes, plus the six legacy packet loads. Written out here from the instruction set.
TEST(OpcodeTable, ExactlyTheLoadableOpcodes)
{
    std::set<u8> want;
    const u8 alu_ops[] = {0x00, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x90, 0xa0, 0xb0, 0xc0};
    for (u8 cls : {u8(0x04), u8(0x07)})
        for (u8 op : alu_ops)
            for (u8 src : {u8(0), u8(8)})
                want.insert(u8(cls | op | src));
    want.insert({0x84, 0x87, 0xd4, 0xdc});
    const u8 cond_ops[] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0xa0, 0xb0, 0xc0, 0xd0};
    for (u8 cls : {u8(0x05), u8(0x06)})
        for (u8 op : cond_ops)
            for (u8 src : {u8(0), u8(8)})
                want.insert(u8(cls | op | src));
    want.insert({0x05, 0x85, 0x95, 0x18, 0x61, 0x69, 0x71, 0x79, 0x62, 0x6a, 0x72, 0x7a, 0x63, 0x6b, 0x73, 0x7b,
                 0xc3, 0xdb, 0x20, 0x28, 0x30, 0x40, 0x48, 0x50});
    for (unsigned code = 0; code < 256; code++)
        EXPECT_EQ(bpf_opcode_in_table(u8(code)), want.count(u8(code)) == 1) << "opcode " << std::hex << code;
}

// Depth 0 and 32 share the smallest entry, 33 takes the next; the argument entries follow
// the same rounding, and a depth past the largest stack is refused.
TEST(RuntimeSelection, EntryFollowsTheStackDepth)
{
    auto entry_for = [](u32 depth, int* err) {
        bpf_prog* p = bpf_prog_alloc_bare(bpf_prog_size(1), 0);
        p->len = 1;
        p->insns[0] = exit();
        p->aux->stack_depth = depth;
        bpf_prog_select_runtime(p, err);
        bpf_run_fn fn = p->run_fn;
        bpf_prog_free_memory(p);
        return fn;
    };
    int err = -1;
    bpf_run_fn d0 = entry_for(0, &err);
    EXPECT_EQ(err, 0);
    EXPECT_NE(d0, nullptr);
    EXPECT_EQ(entry_for(32, &err), d0);
    bpf_run_fn d33 = entry_for(33, &err);
    EXPECT_NE(d33, d0);
    EXPECT_EQ(entry_for(64, &err), d33);
    EXPECT_NE(entry_for(512, &err), d33);
    EXPECT_EQ(err, 0);
    entry_for(513, &err);
    EXPECT_EQ(err, -EINVAL);

    bpf_insn a = call(7, 1), b = call(7, 1), c = call(7, 1);
    bpf_call_to_args_entry(&a, 0);
    bpf_call_to_args_entry(&b, 32);
    bpf_call_to_args_entry(&c, 33);
    EXPECT_EQ(a.imm, b.imm);
    EXPECT_NE(b.imm, c.imm);
}

// The largest frame is really there: a program that uses all 512 bytes of stack.
TEST(RuntimeSelection, LargestEntryGivesTheWholeStack)
{
    text t;
    for (s16 off = -512; off < 0; off += 8)
        t.push_back(st_mem(BPF_SZ_DW, BPF_R10, off, 1));
    t.push_back(mov64_imm(BPF_R0, 0));
    for (s16 off = -512; off < 0; off += 8) {
        t.push_back(ldx_mem(BPF_SZ_DW, BPF_R1, BPF_R10, off));
        t.push_back(alu64_reg(BPF_OP_ADD, BPF_R0, BPF_R1));
    }
    t.push_back(exit());
    program p(t);
    EXPECT_EQ(bpf_prog_run(p.prog, nullptr), 64u);
}

}  // namespace
}  // namespace varnu
