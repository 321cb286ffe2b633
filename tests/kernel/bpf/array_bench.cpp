// The array-map figure of `make bench` (test image, "ktest.bench"): one lookup in an array map
// through the lookup helper, called from a program in the interpreter: the call instruction,
// the helper and the map type's lookup, against the target of 40 guest instructions. A loop
// that makes the call is timed against the same loop without it, so the loop's own cost and
// the clock's drop out. Under `-icount shift=0` a nanosecond is one guest instruction.
#include "../ktest.h"

#include <varnu/bpf.h>
#include <varnu/errno.h>
#include <varnu/bpf_helpers.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/kernel.h>
#include <varnu/printk.h>
#include <varnu/timekeeping.h>

#include "../../../kernel/bpf/map_types.h"

namespace varnu::ktest {

namespace {

constexpr u64 TARGET = 40;
constexpr s32 LOOPS = 1024;

bpf_insn I(u8 code, u8 dst = 0, u8 src = 0, s16 off = 0, s32 imm = 0) { return bpf_make(code, dst, src, off, imm); }

// R1 = the map; key 1 at fp-4; LOOPS turns of the loop, with or without the call.
void build(bpf_insn* p, bool with_call)
{
    u32 n = 0;
    p[n++] = I(BPF_CLASS_ALU64 | BPF_OP_MOV | BPF_SRC_X, BPF_R6, BPF_R1);
    p[n++] = I(BPF_CLASS_ST | BPF_MODE_MEM | BPF_SZ_W, BPF_R10, 0, -4, 1);
    p[n++] = I(BPF_CLASS_ALU64 | BPF_OP_MOV | BPF_SRC_K, BPF_R7, 0, 0, LOOPS);
    u32 loop = n;
    p[n++] = I(BPF_CLASS_ALU64 | BPF_OP_MOV | BPF_SRC_X, BPF_R1, BPF_R6);
    p[n++] = I(BPF_CLASS_ALU64 | BPF_OP_MOV | BPF_SRC_X, BPF_R2, BPF_R10);
    p[n++] = I(BPF_CLASS_ALU64 | BPF_OP_ADD | BPF_SRC_K, BPF_R2, 0, 0, -4);
    if (with_call)
        p[n++] = I(BPF_CLASS_JMP | BPF_OP_CALL, 0, 0, 0, bpf_call_distance(bpf_map_lookup_elem));
    else
        p[n++] = I(BPF_CLASS_ALU64 | BPF_OP_MOV | BPF_SRC_X, BPF_R0, BPF_R2);
    p[n++] = I(BPF_CLASS_ALU64 | BPF_OP_ADD | BPF_SRC_K, BPF_R7, 0, 0, -1);
    p[n] = I(BPF_CLASS_JMP | BPF_OP_JNE | BPF_SRC_K, BPF_R7, 0, s16(loop - n - 1), 0);
    n++;
    p[n++] = I(BPF_CLASS_JMP | BPF_OP_EXIT);
}

u64 timed_run(bpf_map* map, const bpf_insn* prog, u64* r0)
{
    alignas(8) static u8 stack[64];
    u64 regs[BPF_REG_COUNT] = {};
    regs[BPF_R1] = reinterpret_cast<uintptr_t>(map);
    regs[BPF_R10] = reinterpret_cast<uintptr_t>(stack + sizeof(stack));
    irq_save_guard irq;
    u64 start = ktime_get_ns();
    *r0 = bpf_interp_exec(regs, prog);
    return ktime_get_ns() - start;
}

void array_lookup_cost()
{
    ::bpf_attr attr{};
    attr.map_create.map_type = BPF_MAPTYPE_ARRAY;
    attr.map_create.key_size = 4;
    attr.map_create.value_size = 8;
    attr.map_create.max_entries = 16;
    if (!KTEST_EXPECT(array_map_ops.alloc_check(&attr) == 0))
        return;
    bpf_map* map = array_map_ops.alloc(&attr);
    if (!KTEST_EXPECT(!IS_ERR(map)))
        return;
    map->ops = &array_map_ops;
    map->spin_lock_off = -EINVAL;  // as the map core leaves a map without BTF

    bpf_insn with_call[16], without[16];
    build(with_call, true);
    build(without, false);
    u32 key = 1;
    u64 expect = reinterpret_cast<uintptr_t>(array_map_ops.lookup(map, &key));
    u64 r0 = 0;
    u64 best = ~0ull;
    // The least of a few runs, so that a timer interrupt before the guard does not count.
    for (int round = 0; round < 3; round++) {
        u64 base = timed_run(map, without, &r0);
        u64 called = timed_run(map, with_call, &r0);
        KTEST_EXPECT(r0 == expect);
        if (called > base)
            best = min(best, (called - base) / LOOPS);
    }
    bpf_map_charge mem;
    bpf_map_charge_move(&mem, &map->memory);
    array_map_ops.free(map);
    bpf_map_uncharge_memlock(&mem);
    if (r0 == expect && best != ~0ull)
        printk(KERN_INFO "bench: array-map lookup through the helper call: %llu instructions (target %llu: %s)\n",
               (unsigned long long)best, (unsigned long long)TARGET, best <= TARGET ? "met" : "MISSED");
}

}  // namespace

extern const test_case bpf_array_bench_cases[] = {
    {"array-map lookup through the helper call", array_lookup_cost},
};
extern const unsigned bpf_array_bench_case_count = ARRAY_SIZE(bpf_array_bench_cases);

}  // namespace varnu::ktest
