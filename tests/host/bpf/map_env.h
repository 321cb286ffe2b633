// What the map cases need around them: the per-CPU allocator and workqueues that program and
// map records use, and a locked-memory limit that the maps' charges fit under, restored when
// the case ends; and a runner of a map type's emitted lookup sequence.
#pragma once

#include <gtest/gtest.h>
#include <host_bpf_env.h>
#include <varnu/bpf.h>
#include <varnu/err.h>
#include <varnu/errno.h>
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

// Runs the lookup sequence `map` emits, with R1 = the map and R2 = `key`; returns R0.
inline u64 run_gen_lookup(bpf_map* map, const void* key)
{
    bpf_insn prog[16];
    u32 n = map->ops->gen_lookup(map, prog);
    EXPECT_LT(n, 16u);
    prog[n] = bpf_asm::exit();
    alignas(8) u8 stack[64];
    u64 regs[BPF_REG_COUNT] = {};
    regs[BPF_R1] = reinterpret_cast<uintptr_t>(map);
    regs[BPF_R2] = reinterpret_cast<uintptr_t>(key);
    regs[BPF_R10] = reinterpret_cast<uintptr_t>(stack + sizeof(stack));
    return bpf_interp_exec(regs, prog, n + 1);
}

// The same for a 4-byte key.
inline u64 run_gen_lookup(bpf_map* map, u32 index)
{
    return run_gen_lookup(map, static_cast<const void*>(&index));
}

// The create attributes the map cases vary, for a type that a suite takes by default.
template <u32 DefaultType>
struct map_create_args {
    u32 type = DefaultType;
    u32 key_size = 4;
    u32 value_size = 8;
    u32 max_entries = 4;
    u32 flags = 0;
    s32 numa_node = -1;
};

template <u32 T>
::bpf_attr map_create_attr(const map_create_args<T>& a)
{
    ::bpf_attr attr{};
    attr.map_create.map_type = a.type;
    attr.map_create.key_size = a.key_size;
    attr.map_create.value_size = a.value_size;
    attr.map_create.max_entries = a.max_entries;
    attr.map_create.map_flags = a.flags;
    attr.map_create.numa_node = u32(a.numa_node);
    return attr;
}

// As the map core creates a map without type information: the type's check, then its
// allocation; the map or an error pointer.
template <u32 T>
bpf_map* map_create_unowned(const bpf_map_ops* ops, const map_create_args<T>& a)
{
    ::bpf_attr attr = map_create_attr(a);
    if (int err = ops->alloc_check(&attr))
        return ERR_PTR<bpf_map>(err);
    bpf_map* map = ops->alloc(&attr);
    if (!IS_ERR(map)) {
        map->ops = ops;
        map->spin_lock_off = -EINVAL;  // as the map core leaves a map without type information
    }
    return map;
}

}  // namespace varnu::host
