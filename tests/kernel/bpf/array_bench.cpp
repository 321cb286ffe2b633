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
#include <varnu/slab.h>
#include <varnu/timekeeping.h>

#include "../../../kernel/bpf/map_types.h"

namespace varnu::ktest {

namespace {

constexpr u64 TARGET = 40;
constexpr s32 LOOPS = 1024;

// R1 = the map; key 1 at fp-4; LOOPS turns of the loop, with or without the call: the loop's
// difference is the call instruction's whole cost, its dispatch included.
void build(bpf_insn* p, bool with_call)
{
    using namespace bpf_asm;
    u32 n = 0;
    p[n++] = mov64_reg(BPF_R6, BPF_R1);
    p[n++] = st_mem(BPF_SZ_W, BPF_R10, -4, 1);
    p[n++] = mov64_imm(BPF_R7, LOOPS);
    u32 loop = n;
    p[n++] = mov64_reg(BPF_R1, BPF_R6);
    p[n++] = mov64_reg(BPF_R2, BPF_R10);
    p[n++] = alu64_imm(BPF_OP_ADD, BPF_R2, -4);
    if (with_call)
        p[n++] = call(bpf_call_distance(bpf_map_lookup_elem));
    p[n++] = alu64_imm(BPF_OP_ADD, BPF_R7, -1);
    p[n] = jmp_imm(BPF_OP_JNE, BPF_R7, 0, s16(loop - n - 1));
    n++;
    p[n++] = exit();
}

// Times one run of `prog`'s cells (built before the clock starts).
u64 timed_run(bpf_map* map, const bpf_cell* prog, u64* r0)
{
    alignas(8) static u8 stack[64];
    u64 regs[BPF_REG_COUNT] = {};
    regs[BPF_R1] = reinterpret_cast<uintptr_t>(map);
    regs[BPF_R10] = reinterpret_cast<uintptr_t>(stack + sizeof(stack));
    irq_save_guard irq;
    u64 start = ktime_get_ns();
    *r0 = bpf_interp_exec_cells(regs, prog);
    return ktime_get_ns() - start;
}

void array_lookup_cost()
{
    bpf_insn with_call[16], without[16];
    build(with_call, true);
    build(without, false);
    bpf_cell* call_cells = bpf_cells_build(with_call, ARRAY_SIZE(with_call));
    bpf_cell* base_cells = bpf_cells_build(without, ARRAY_SIZE(without));
    if (!KTEST_EXPECT(call_cells && base_cells)) {
        kvfree(call_cells);
        kvfree(base_cells);
        return;
    }
    ::bpf_attr attr{};
    attr.map_create.map_type = BPF_MAPTYPE_ARRAY;
    attr.map_create.key_size = 4;
    attr.map_create.value_size = 8;
    attr.map_create.max_entries = 16;
    bpf_map* map = KTEST_EXPECT(array_map_ops.alloc_check(&attr) == 0) ? array_map_ops.alloc(&attr) : static_cast<bpf_map*>(ERR_PTR(-EINVAL));
    if (!KTEST_EXPECT(!IS_ERR(map))) {
        kvfree(call_cells);
        kvfree(base_cells);
        return;
    }
    map->ops = &array_map_ops;
    map->spin_lock_off = -EINVAL;  // as the map core leaves a map without BTF

    u32 key = 1;
    u64 expect = reinterpret_cast<uintptr_t>(array_map_ops.lookup(map, &key));
    u64 r0 = 0;
    u64 best = ~0ull;
    // The least of a few runs, so that a timer interrupt before the guard does not count.
    for (int round = 0; round < 3; round++) {
        u64 base = timed_run(map, base_cells, &r0);
        u64 called = timed_run(map, call_cells, &r0);
        KTEST_EXPECT(r0 == expect);
        if (called > base)
            best = min(best, (called - base) / LOOPS);
    }
    kvfree(call_cells);
    kvfree(base_cells);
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
