// Pruning seen from the walk: paths that differ only in what the rest never reads merge,
// imprecise scalars merge for privileged loaders only, loops that repeat a state are refused
// and bounded ones run to completion.
#include <gtest/gtest.h>

#include <host_vmalloc.h>
#include <varnu/bpf.h>
#include <varnu/bpf_helpers.h>
#include <varnu/bpf_verifier.h>
#include <varnu/errno.h>
#include <varnu/slab.h>
#include <varnu/vmalloc.h>

#include "verifier_walk_fixture.h"

#include <memory>
#include <string>
#include <vector>

namespace varnu {
namespace {

using namespace bpf_asm;

struct PruneWalk : verifier_walk_suite {};

bool ctx_words(int off, int size, ctx_access_type type, const bpf_prog*, ctx_access_info*)
{
    return type == CTX_ACCESS_READ && size == 4 && off >= 0 && off < 16 && off % 4 == 0;
}
const bpf_func_proto* helpers(s32 id, const bpf_prog*) { return id == 7 ? &bpf_get_prandom_u32_proto : nullptr; }
const bpf_verifier_ops ops = {
    .get_func_proto = helpers,
    .is_valid_access = ctx_words,
    .gen_prologue = nullptr,
    .gen_ld_abs = nullptr,
    .convert_ctx_access = nullptr,
};

// The walk over a program as the entry sets it up, with a large log for the trace.
struct prune_env : walk_env {
    prune_env(const std::vector<bpf_insn>& insns, bool privileged, bool every_state)
        : walk_env(insns, {.ops = &ops, .privileged = privileged, .log_bytes = 1 << 18})
    {
        env->store_every_state = every_state;
    }
};

// R6 is set differently on the two sides of an undecided branch, then `use` runs at the join
// (instruction 13).
std::vector<bpf_insn> two_sides(bpf_insn use)
{
    std::vector<bpf_insn> p(8, mov64_imm(BPF_R7, 0));  // 0-7: a stretch for the storing rule
    p.push_back(call(7));                              // 8: R0 unknown
    p.push_back(jmp_imm(BPF_OP_JEQ, BPF_R0, 0, 2));    // 9
    p.push_back(mov64_imm(BPF_R6, 1));                 // 10
    p.push_back(ja(1));                                // 11
    p.push_back(mov64_imm(BPF_R6, 2));                 // 12
    p.push_back(use);                                  // 13
    p.push_back(mov64_imm(BPF_R0, 0));                 // 14
    p.push_back(exit());                               // 15
    return p;
}

TEST_F(PruneWalk, PathsMergeUnlessTheRestNeedsTheDifference)
{
    struct {
        const char* what;
        bpf_insn use;
        bool privileged, every_state;
        bool pruned;
    } cases[] = {
        {"R6 never read", mov64_imm(BPF_R7, 1), true, true, true},
        {"R6 never read, unprivileged", mov64_imm(BPF_R7, 1), false, false, true},
        {"R6 read as an unknown value", mov64_reg(BPF_R7, BPF_R6), true, true, true},
        {"R6 read as an unknown value, unprivileged", mov64_reg(BPF_R7, BPF_R6), false, false, false},
        {"R6 decides a branch", jmp_imm(BPF_OP_JEQ, BPF_R6, 2, 0), true, true, false},
    };
    for (auto& c : cases) {
        prune_env w(two_sides(c.use), c.privileged, c.every_state);
        ASSERT_EQ(w.run(), 0) << c.what << ": " << w.text();
        bool pruned = w.text().find("13: safe\n") != std::string::npos;
        EXPECT_EQ(pruned, c.pruned) << c.what << ": " << w.text();
        EXPECT_GE(w.env->total_states, 1u) << c.what;
    }
}

TEST_F(PruneWalk, LoopThatRepeatsItsStateIsRefused)
{
    prune_env w({mov64_imm(BPF_R0, 0), ja(-1)}, true, false);
    EXPECT_EQ(w.run(), -EINVAL) << w.text();
    EXPECT_NE(w.text().find("infinite loop detected at insn 1\n"), std::string::npos) << w.text();
}

TEST_F(PruneWalk, CountingLoopAgainstAnUnboundedValue)
{
    // R6 += 1 while R6 < R0, both unknown: R6's bounds stop changing after a round, the
    // state repeats, and the loop is refused.
    prune_env w({
                   call(7),
                   mov64_reg(BPF_R6, BPF_R0),
                   call(7),
                   alu64_imm(BPF_OP_ADD, BPF_R6, 1),
                   jmp_reg(BPF_OP_JLT, BPF_R6, BPF_R0, -2),
                   mov64_imm(BPF_R0, 0),
                   exit(),
               },
               true, true);
    int err = w.run();
    EXPECT_EQ(err, -EINVAL);
    EXPECT_NE(w.text().find("infinite loop detected at insn 3\n"), std::string::npos);
}

TEST_F(PruneWalk, BoundedLoopCompletes)
{
    prune_env w({
                   mov64_imm(BPF_R1, 0),
                   alu64_imm(BPF_OP_ADD, BPF_R1, 1),
                   jmp_imm(BPF_OP_JLT, BPF_R1, 10, -2),
                   mov64_imm(BPF_R0, 0),
                   exit(),
               },
               true, true);
    EXPECT_EQ(w.run(), 0) << w.text();
    std::string t = w.text();
    u32 rounds = 0;
    for (size_t at = 0; (at = t.find("2: (a5) if r1 < 0xa goto pc-2\n", at)) != std::string::npos; at++)
        rounds++;
    EXPECT_EQ(rounds, 10u) << "no round pruned: R1 is precise" << t;
}

}  // namespace
}  // namespace varnu
