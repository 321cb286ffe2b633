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

// 16 instructions: the write flag and the position read through the context, 32-bit arithmetic,
// and 1.
void build(bpf_insn* p)
{
    using namespace bpf_asm;
    u32 n = 0;
    p[n++] = ldx_mem(BPF_SZ_W, BPF_R2, BPF_R1, SYSCTL_CTX_WRITE);
    p[n++] = ldx_mem(BPF_SZ_W, BPF_R3, BPF_R1, SYSCTL_CTX_POS);
    while (n < PROG_LEN - 2)
        p[n++] = alu32_reg(BPF_OP_ADD, BPF_R2, BPF_R3);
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

// The program's run alone, per run.
u64 timed_run_only(const bpf_prog* prog)
{
    s64 pos = 0;
    sysctl_hook_state ctx{};
    ctx.ppos = &pos;
    irq_save_guard irq;
    u64 start = ktime_get_ns();
    for (int i = 0; i < LOOPS; i++)
        (void)bpf_prog_run(prog, &ctx);
    return (ktime_get_ns() - start) / LOOPS;
}

u64 timed(const bpf_prog* prog, bool hooked, bool* ok)
{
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
            if (sysctl_hook_finish(&ctx, bpf_prog_run(prog, &ctx), &count, &new_buf) || new_buf)
                *ok = false;
        }
        if (handler_read())
            *ok = false;
    }
    return ktime_get_ns() - start;
}

void sysctl_read_hook_cost()
{
    bpf_insn insns[PROG_LEN];
    build(insns);
    // The program as a load leaves it: rewritten, with the interpreter's entry.
    bpf_prog* prog = bpf_prog_alloc(bpf_prog_size(PROG_LEN * 2), 0);
    if (!KTEST_EXPECT(prog))
        return;
    prog->type = BPF_PROGTYPE_CGROUP_SYSCTL;
    prog->len = rewrite(insns, prog->insns);
    int err = 0;
    prog = bpf_prog_select_runtime(prog, &err);
    if (!KTEST_EXPECT(err == 0)) {
        bpf_prog_free(prog);
        return;
    }
    unsigned long limit = get_addr_limit();
    set_addr_limit(KERNEL_ADDR_LIMIT);  // the handler writes into kernel buffers here
    bool ok = true;
    u64 best = ~0ull;
    // The least of a few rounds, so that an interrupt before the guard does not count.
    for (int round = 0; round < 3; round++) {
        u64 base = timed(prog, false, &ok);
        u64 hooked = timed(prog, true, &ok);
        if (hooked > base)
            best = min(best, (hooked - base) / LOOPS);
    }
    u64 run = ~0ull;
    for (int round = 0; round < 3; round++)
        run = min(run, timed_run_only(prog));
    set_addr_limit(limit);
    bpf_prog_free(prog);
    KTEST_EXPECT(ok);
    if (ok && best != ~0ull)
        printk(KERN_INFO "bench: sysctl read under a 16-instruction sysctl program, the hook's extra cost: "
                         "%llu instructions (target %llu: %s)\n",
               (unsigned long long)best, (unsigned long long)TARGET, best <= TARGET ? "met" : "MISSED");
    if (ok && best != ~0ull)
        printk(KERN_INFO "bench: of which the program's run in the interpreter: %llu instructions\n",
               (unsigned long long)run);
}

}  // namespace

extern const test_case bpf_sysctl_bench_cases[] = {
    {"sysctl read under a 16-instruction sysctl program", sysctl_read_hook_cost},
};
extern const unsigned bpf_sysctl_bench_case_count = ARRAY_SIZE(bpf_sysctl_bench_cases);

}  // namespace varnu::ktest
