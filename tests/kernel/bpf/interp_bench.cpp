// The interpreter's figures of `make bench` (test image, "ktest.bench"): guest instructions
// per executed BPF instruction over a loop of 64-bit arithmetic closed by a conditional jump
// (target 12), and over a straight run of 32-bit arithmetic (target 8). Each program's
// executed instruction count is known from its shape; the run's entry and exit are in the
// figure, spread over tens of thousands of instructions. Under the emulator's
// `-icount shift=0` a nanosecond of the clock is one guest instruction; interrupts stay
// masked for the timed runs.
#include "../ktest.h"

#include <varnu/bpf.h>
#include <varnu/irqflags.h>
#include <varnu/kernel.h>
#include <varnu/printk.h>
#include <varnu/timekeeping.h>

namespace varnu::ktest {

namespace {

using namespace bpf_asm;

constexpr u32 LOOP_ROUNDS = 4096;
constexpr u32 LOOP_BODY = 7;
constexpr u32 STRAIGHT = 4096;

bpf_prog* build(const bpf_insn* insns, u32 n)
{
    bpf_prog* prog = bpf_prog_alloc(bpf_prog_size(n), 0);
    if (!prog)
        return nullptr;
    prog->len = n;
    for (u32 i = 0; i < n; i++)
        prog->insns[i] = insns[i];
    int err = 0;
    prog = bpf_prog_select_runtime(prog, &err);
    if (err) {
        bpf_prog_free_memory(prog);
        return nullptr;
    }
    return prog;
}

// Runs `prog` once untimed, then timed; the result of both runs must be `want`.
bool time_run(bpf_prog* prog, u32 want, u64* spent)
{
    if (!KTEST_EXPECT(bpf_prog_run(prog, nullptr) == want))
        return false;
    irq_save_guard irq;
    const u64 start = ktime_get_ns();
    const u32 got = bpf_prog_run(prog, nullptr);
    *spent = ktime_get_ns() - start;
    return got == want;
}

void report(const char* what, u64 spent, u64 executed, u64 target)
{
    const u64 tenths = spent * 10 / executed;
    printk(KERN_INFO "bench: %s: %llu.%llu instructions per BPF instruction (target %llu: %s)\n", what,
           (unsigned long long)(tenths / 10), (unsigned long long)(tenths % 10), (unsigned long long)target,
           tenths <= target * 10 ? "met" : "MISSED");
}

void alu64_loop_cost()
{
    static const bpf_insn loop[] = {
        mov64_imm(BPF_R0, 0),
        mov64_imm(BPF_R1, LOOP_ROUNDS),
        alu64_reg(BPF_OP_ADD, BPF_R0, BPF_R1),  // the body: 7 instructions
        alu64_imm(BPF_OP_XOR, BPF_R0, 0x5a),
        mov64_reg(BPF_R2, BPF_R0),
        alu64_imm(BPF_OP_RSH, BPF_R2, 3),
        alu64_reg(BPF_OP_AND, BPF_R2, BPF_R1),
        alu64_imm(BPF_OP_SUB, BPF_R1, 1),
        jmp_imm(BPF_OP_JNE, BPF_R1, 0, -7),
        exit(),
    };
    // The same loop computed directly.
    u64 r0 = 0;
    for (u64 r1 = LOOP_ROUNDS; r1; r1--)
        r0 = (r0 + r1) ^ 0x5a;
    bpf_prog* prog = build(loop, ARRAY_SIZE(loop));
    if (!KTEST_EXPECT(prog))
        return;
    u64 spent = 0;
    if (KTEST_EXPECT(time_run(prog, u32(r0), &spent)))
        report("BPF interpreter on a 64-bit ALU and branch loop", spent, 3 + u64(LOOP_BODY) * LOOP_ROUNDS, 12);
    bpf_prog_free_memory(prog);
}

void alu32_straight_cost()
{
    static bpf_insn text[STRAIGHT + 3];
    text[0] = mov32_imm(BPF_R0, 1);
    text[1] = mov32_imm(BPF_R1, 3);
    const bpf_insn body[] = {
        alu32_reg(BPF_OP_ADD, BPF_R0, BPF_R1), alu32_imm(BPF_OP_XOR, BPF_R0, 0x1234),
        alu32_imm(BPF_OP_LSH, BPF_R0, 1),      alu32_reg(BPF_OP_SUB, BPF_R1, BPF_R0),
    };
    u32 r0 = 1, r1 = 3;
    for (u32 i = 0; i < STRAIGHT; i++) {
        text[2 + i] = body[i % ARRAY_SIZE(body)];
        switch (i % 4) {
        case 0: r0 += r1; break;
        case 1: r0 ^= 0x1234; break;
        case 2: r0 <<= 1; break;
        case 3: r1 -= r0; break;
        }
    }
    text[STRAIGHT + 2] = exit();
    bpf_prog* prog = build(text, ARRAY_SIZE(text));
    if (!KTEST_EXPECT(prog))
        return;
    u64 spent = 0;
    if (KTEST_EXPECT(time_run(prog, r0, &spent)))
        report("BPF interpreter on 32-bit ALU", spent, STRAIGHT + 3, 8);
    bpf_prog_free_memory(prog);
}

}  // namespace

extern const test_case bpf_bench_cases[] = {
    {"interpreter on a 64-bit loop", alu64_loop_cost},
    {"interpreter on 32-bit arithmetic", alu32_straight_cost},
};
extern const unsigned bpf_bench_case_count = ARRAY_SIZE(bpf_bench_cases);

}  // namespace varnu::ktest
