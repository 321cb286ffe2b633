// The sysctl-hook figure of `make bench` (test image, "ktest.bench"): what the hook adds to a
// read of an integer sysctl file when a 16-instruction sysctl program is attached, against the
// target of 400 guest instructions. The read is the entry's handler into a kernel buffer (as
// the file's read calls it); the hooked read also builds the hook's record (the current value
// read through the same handler, the buffers), runs the program on it in the interpreter and
// takes the record down. Both are timed over the same loop, so the loop's cost drops out. The
// effective array's walk of the attach code (a few loads per program) is not in the figure.
// Under `-icount shift=0` a nanosecond is one guest instruction.
#include "../ktest.h"

#include <varnu/bpf.h>
#include <varnu/bpf_cgroup_progs.h>
#include <varnu/irqflags.h>
#include <varnu/kernel.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sysctl.h>
#include <varnu/timekeeping.h>
#include <varnu/uaccess.h>

namespace varnu::ktest {

namespace {

constexpr u64 TARGET = 400;
constexpr int LOOPS = 64;
constexpr u32 PROG_LEN = 16;

int bench_value = 123456;
sysctl_table bench_table[] = {
    {"bench_value", &bench_value, sizeof(int), 0644, nullptr, proc_dointvec},
    {},
};

// 16 instructions: the write flag and the position read through the context, arithmetic,
// and 1.
void build(bpf_insn* p)
{
    using namespace bpf_asm;
    u32 n = 0;
    p[n++] = ldx_mem(BPF_SZ_W, BPF_R2, BPF_R1, SYSCTL_CTX_WRITE);
    p[n++] = ldx_mem(BPF_SZ_W, BPF_R3, BPF_R1, SYSCTL_CTX_POS);
    while (n < PROG_LEN - 2)
        p[n++] = alu64_reg(BPF_OP_ADD, BPF_R2, BPF_R3);
    p[n++] = mov64_imm(BPF_R0, 1);
    p[n++] = exit();
}

// The context rewrites, as the verifier applies them to the two loads.
u32 rewrite(const bpf_insn* in, bpf_insn* out)
{
    u32 n = 0;
    for (u32 i = 0; i < PROG_LEN; i++) {
        u32 target = 0;
        if ((in[i].code & 0x07) == BPF_CLASS_LDX && bpf_src(in[i]) == BPF_R1)
            n += cgroup_sysctl_verifier_table.convert_ctx_access(CTX_ACCESS_READ, &in[i], &out[n], nullptr, &target);
        else
            out[n++] = in[i];
    }
    return n;
}

char read_buf[64];

int handler_read()
{
    size_t len = sizeof(read_buf);
    s64 pos = 0;
    return bench_table[0].proc_handler(bench_table, 0, reinterpret_cast<void __user*>(read_buf), &len, &pos);
}

u64 timed(const bpf_cell* prog, bool hooked, bool* ok)
{
    alignas(8) static u8 stack[64];
    irq_save_guard irq;
    u64 start = ktime_get_ns();
    for (int i = 0; i < LOOPS; i++) {
        if (hooked) {
            s64 pos = 0;
            size_t count = sizeof(read_buf);
            void* new_buf = nullptr;
            sysctl_hook_state ctx;
            if (sysctl_hook_prepare(&ctx, nullptr, bench_table, 0, nullptr, 0, &pos, false))
                *ok = false;
            u64 regs[BPF_REG_COUNT] = {};
            regs[BPF_R1] = reinterpret_cast<uintptr_t>(&ctx);
            regs[BPF_R10] = reinterpret_cast<uintptr_t>(stack + sizeof(stack));
            u32 ret = u32(bpf_interp_exec_cells(regs, prog));
            if (sysctl_hook_finish(&ctx, ret, &count, &new_buf) || new_buf)
                *ok = false;
        }
        if (handler_read())
            *ok = false;
    }
    return ktime_get_ns() - start;
}

void sysctl_read_hook_cost()
{
    bpf_insn insns[PROG_LEN], rewritten[PROG_LEN * 2];
    build(insns);
    u32 n = rewrite(insns, rewritten);
    bpf_cell* cells = bpf_cells_build(rewritten, n);
    if (!KTEST_EXPECT(cells))
        return;
    unsigned long limit = get_addr_limit();
    set_addr_limit(KERNEL_ADDR_LIMIT);  // the handler writes into kernel buffers here
    bool ok = true;
    u64 best = ~0ull;
    // The least of a few rounds, so that an interrupt before the guard does not count.
    for (int round = 0; round < 3; round++) {
        u64 base = timed(cells, false, &ok);
        u64 hooked = timed(cells, true, &ok);
        if (hooked > base)
            best = min(best, (hooked - base) / LOOPS);
    }
    set_addr_limit(limit);
    kvfree(cells);
    KTEST_EXPECT(ok);
    if (ok && best != ~0ull)
        printk(KERN_INFO "bench: sysctl read under a 16-instruction sysctl program, the hook's extra cost: "
                         "%llu instructions (target %llu: %s)\n",
               (unsigned long long)best, (unsigned long long)TARGET, best <= TARGET ? "met" : "MISSED");
}

}  // namespace

extern const test_case bpf_sysctl_bench_cases[] = {
    {"sysctl read under a 16-instruction sysctl program", sysctl_read_hook_cost},
};
extern const unsigned bpf_sysctl_bench_case_count = ARRAY_SIZE(bpf_sysctl_bench_cases);

}  // namespace varnu::ktest
