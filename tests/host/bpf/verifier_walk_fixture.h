// Whole walks of the verifier on the host: a suite base that keeps the allocation balance with
// the vmalloc area in place, and one verification environment over a program, set up as the
// entry sets it, for the stages that cases run themselves.
#pragma once

#include <gtest/gtest.h>

#include <host_vmalloc.h>
#include <varnu/bpf.h>
#include <varnu/bpf_verifier.h>
#include <varnu/slab.h>
#include <varnu/vmalloc.h>

#include "../../../kernel/bpf/verifier_internal.h"
#include "bpf_fixture.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace varnu {

// The instruction records come from the vmalloc area, as in the kernel. One area held for the
// binary's life keeps the area records' slab in place, so that the cases' counts see the
// verifier's allocations, not the slab's pages coming and going; freed areas are released
// lazily, so they are purged before the allocations are counted.
struct verifier_walk_suite : bpf_alloc_balance {
    static void SetUpTestSuite()
    {
        bpf_alloc_balance::SetUpTestSuite();
        (void)host::vmalloc_boot_once();
        static void* held = vzalloc(4096);
        (void)held;
        vfree(vzalloc(4096));
        vm_unmap_aliases();
    }
    void TearDown() override
    {
        vm_unmap_aliases();
        bpf_alloc_balance::TearDown();
    }
};

inline bpf_prog* make_walk_prog(const std::vector<bpf_insn>& insns, u32 type, u32 attach = 0)
{
    bpf_prog* p = bpf_prog_alloc(bpf_prog_size(u32(insns.size())), 0);
    EXPECT_NE(p, nullptr);
    p->len = u32(insns.size());
    p->type = type;
    p->expected_attach_type = attach;
    for (size_t i = 0; i < insns.size(); i++)
        p->insns[i] = insns[i];
    return p;
}

// Subprograms, control flow, then the walk: the first error.
inline int run_walk_stages(verifier_env* env)
{
    int err = find_subprog_starts(env);
    if (!err)
        err = check_control_flow(env);
    if (!err)
        err = walk_program(env);
    return err;
}

struct walk_setup {
    const bpf_verifier_ops* ops;
    bool privileged = true;
    u32 type = 24;  // the tests' own program type
    u32 attach = 0;
    u32 level = VLOG_TRACE;
    size_t log_bytes = 1 << 16;
    char log_fill = 0;  // what the log buffer holds before the walk writes to it
};

// One verification environment; whatever a failed stage leaves is freed at the end.
struct walk_env {
    std::unique_ptr<verifier_env> env = std::make_unique<verifier_env>();
    std::vector<char> log;

    walk_env(const std::vector<bpf_insn>& insns, const walk_setup& s) : log(s.log_bytes, s.log_fill)
    {
        env->prog = make_walk_prog(insns, s.type, s.attach);
        env->ops = s.ops;
        env->privileged = s.privileged;
        const u32 n = env->prog->len;
        env->aux = static_cast<insn_aux*>(vzalloc(sizeof(insn_aux) * n));
        for (u32 i = 0; i < n; i++)
            env->aux[i].load_index = i;
        env->explored = static_cast<explored_state_entry**>(kvzalloc(sizeof(void*) * n, GFP_KERNEL));
        EXPECT_EQ(verifier_log_setup(&env->log, s.level, log.data(), u32(log.size())), 0);
    }
    ~walk_env()
    {
        if (env->cur_state)
            drop_state(env->cur_state, true);
        env->cur_state = nullptr;
        while (!pop_branch(env.get(), nullptr, nullptr)) {
        }
        free_explored_states(env.get());
        kvfree(env->explored);
        vfree(env->aux);
        bpf_prog_free_memory(env->prog);
    }
    walk_env(const walk_env&) = delete;
    int run() { return run_walk_stages(env.get()); }
    std::string text() const { return std::string(log.data(), strnlen(log.data(), log.size())); }
};

}  // namespace varnu
