// What the map cases need around them: the per-CPU allocator and workqueues that program and
// map records use, and a locked-memory limit that the maps' charges fit under, restored when
// the case ends; and a runner of a map type's emitted lookup sequence.
#pragma once

#include <gtest/gtest.h>
#include <host_bpf_env.h>
#include <varnu/bpf.h>
#include <uapi/varnu/resource.h>
#include <varnu/sched.h>
#include <varnu/signal.h>

namespace varnu::host {

struct map_env {
    unsigned long saved_limit;
    map_env()
    {
        host_bpf_env_once();
        saved_limit = current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur;
        current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur = RLIM_INFINITY;
    }
    ~map_env()
    {
        host_bpf_settle();
        current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur = saved_limit;
    }
    map_env(const map_env&) = delete;
};

// Runs the lookup sequence `map` emits, with R1 = the map and R2 = the key; returns R0.
inline u64 run_gen_lookup(bpf_map* map, u32 index)
{
    bpf_insn prog[16];
    u32 n = map->ops->gen_lookup(map, prog);
    EXPECT_LT(n, 16u);
    prog[n] = bpf_asm::exit();
    alignas(8) u8 stack[64];
    u64 regs[BPF_REG_COUNT] = {};
    regs[BPF_R1] = reinterpret_cast<uintptr_t>(map);
    regs[BPF_R2] = reinterpret_cast<uintptr_t>(&index);
    regs[BPF_R10] = reinterpret_cast<uintptr_t>(stack + sizeof(stack));
    return bpf_interp_exec(regs, prog, n + 1);
}

}  // namespace varnu::host
