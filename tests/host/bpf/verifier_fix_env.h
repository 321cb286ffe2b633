// A verification environment around a program of the test's own, as the walk would leave it
// for the rewrites: every instruction reached, one record per instruction numbered as loaded,
// one subprogram unless the case adds more, and a log the case can read.
#pragma once

#include <gtest/gtest.h>

#include <host_vmalloc.h>
#include <varnu/bpf.h>
#include <varnu/bpf_verifier.h>
#include <varnu/slab.h>
#include <varnu/vmalloc.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../../../kernel/bpf/verifier_internal.h"

namespace varnu::test {

using insn_list = std::vector<bpf_insn>;

struct fix_env {
    std::unique_ptr<verifier_env> env = std::make_unique<verifier_env>();
    std::vector<char> log_buf = std::vector<char>(8192, 0);

    explicit fix_env(const insn_list& insns, bool privileged = true)
    {
        (void)host::vmalloc_boot_once();  // the record array comes from virtual memory
        const u32 n = u32(insns.size());
        bpf_prog* prog = bpf_prog_alloc(bpf_prog_size(n), 0);
        EXPECT_NE(prog, nullptr);
        prog->len = n;
        std::copy(insns.begin(), insns.end(), prog->insns);
        env->prog = prog;
        env->privileged = privileged;
        env->aux = static_cast<insn_aux*>(vzalloc(n * sizeof(insn_aux)));
        for (u32 i = 0; i < n; i++) {
            env->aux[i].load_index = i;
            env->aux[i].reached = true;
        }
        env->subprog_count = 1;
        env->subprogs[1].start = n;
        EXPECT_EQ(verifier_log_setup(&env->log, VLOG_TRACE, log_buf.data(), u32(log_buf.size())), 0);
    }
    ~fix_env()
    {
        release_verifier_maps(env.get());
        vfree(env->aux);
        vm_unmap_aliases();  // freed areas are purged lazily: the cases count allocations
        bpf_prog_auxiliary* aux = env->prog->aux;
        kfree(aux->func_info);
        kfree(aux->line_info);
        aux->func_info = nullptr;
        aux->line_info = nullptr;
        bpf_prog_free_memory(env->prog);
    }
    fix_env(const fix_env&) = delete;

    // Subprograms at these starts (the first is 0).
    void subprogs(std::initializer_list<u32> starts)
    {
        u32 i = 0;
        for (u32 s : starts)
            env->subprogs[i++].start = s;
        env->subprog_count = i;
        env->subprogs[i].start = env->prog->len;
    }
    // Line records at these instructions (copied into the program as the info check would).
    void lines(std::initializer_list<u32> offs)
    {
        auto* t = static_cast<bpf_line_info*>(kcalloc(offs.size(), sizeof(bpf_line_info), GFP_KERNEL));
        u32 i = 0;
        for (u32 o : offs) {
            t[i].insn_off = o;
            t[i].line_col = 100 + i;  // tells the records apart
            i++;
        }
        env->prog->aux->line_info = t;
        env->prog->aux->line_info_count = i;
    }
    std::vector<u32> line_offs() const
    {
        std::vector<u32> v;
        for (u32 i = 0; i < env->prog->aux->line_info_count; i++)
            v.push_back(env->prog->aux->line_info[i].insn_off);
        return v;
    }
    std::vector<u32> starts() const
    {
        std::vector<u32> v;
        for (u32 i = 0; i <= env->subprog_count; i++)
            v.push_back(env->subprogs[i].start);
        return v;
    }
    insn_list insns() const { return insn_list(env->prog->insns, env->prog->insns + env->prog->len); }
    std::string log() const { return std::string(log_buf.data()); }
    bpf_prog* prog() const { return env->prog; }
};

// Boots the area allocator the record arrays come from, once; one area held for the binary's
// life keeps the area records' slab in place, so that allocation counts see the cases' own
// allocations and not that slab's pages coming and going.
inline void vmalloc_for_counts()
{
    (void)host::vmalloc_boot_once();
    static void* held = vzalloc(4096);
    (void)held;
    vfree(vzalloc(4096));
    vm_unmap_aliases();
}

inline bool same_insn(const bpf_insn& a, const bpf_insn& b)
{
    return a.code == b.code && a.regs == b.regs && a.off == b.off && a.imm == b.imm;
}

// Compares instruction lists and names the first difference.
inline ::testing::AssertionResult same_insns(const insn_list& got, const insn_list& want)
{
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "length " << got.size() << ", want " << want.size();
    for (size_t i = 0; i < got.size(); i++)
        if (!same_insn(got[i], want[i]))
            return ::testing::AssertionFailure()
                   << "instruction " << i << ": code " << int(got[i].code) << " regs " << int(got[i].regs) << " off "
                   << got[i].off << " imm " << got[i].imm << ", want code " << int(want[i].code) << " regs "
                   << int(want[i].regs) << " off " << want[i].off << " imm " << want[i].imm;
    return ::testing::AssertionSuccess();
}

// Runs the program from its first instruction with R1 = r1 (and R2, R3 as given); returns R0.
inline u64 run_prog(const bpf_prog* prog, u64 r1 = 0, u64 r2 = 0, u64 r3 = 0)
{
    alignas(8) u8 stack[BPF_STACK_MAX] = {};
    u64 regs[BPF_REG_COUNT] = {};
    regs[BPF_R1] = r1;
    regs[BPF_R2] = r2;
    regs[BPF_R3] = r3;
    regs[BPF_R10] = reinterpret_cast<uintptr_t>(stack + sizeof(stack));
    return bpf_interp_exec(regs, prog->insns, prog->len);
}

}  // namespace varnu::test
