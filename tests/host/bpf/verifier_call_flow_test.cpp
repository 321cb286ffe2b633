// The call checks inside whole walks: socket references that must be released on every path
// (also across subprograms), spin locks held across calls, stack pointers returned from a
// subprogram, the frame limit of call chains, their combined stack use, and pointers passed
// to helpers by unprivileged loaders.
#include <gtest/gtest.h>

#include <host_vmalloc.h>
#include <uapi/varnu/bpf.h>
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

struct VerifierCallFlow : verifier_walk_suite {};

// Helpers of the cases: socket lookup and release, the two lock helpers, map lookup, and a
// helper taking anything. Their entries are never run.
const bpf_func_proto sk_lookup = {bpf_ktime_get_ns, false, RET_SOCKET_OR_NULL, {ARG_CTX}};
const bpf_func_proto sk_release = {bpf_ktime_get_ns, false, RET_INT, {ARG_SOCK_COMMON}};
const bpf_func_proto takes_any = {bpf_ktime_get_ns, false, RET_INT, {ARG_ANY}};

const bpf_func_proto* flow_helpers(s32 id, const bpf_prog*)
{
    switch (id) {
    case BPF_HELPER_SK_LOOKUP_TCP:
        return &sk_lookup;
    case BPF_HELPER_SK_RELEASE:
        return &sk_release;
    case BPF_HELPER_SPIN_LOCK:
        return &bpf_spin_lock_proto;
    case BPF_HELPER_SPIN_UNLOCK:
        return &bpf_spin_unlock_proto;
    case BPF_HELPER_MAP_LOOKUP_ELEM:
        return &bpf_map_lookup_elem_proto;
    case BPF_HELPER_GET_PRANDOM_U32:
        return &takes_any;
    default:
        return nullptr;
    }
}
const bpf_verifier_ops flow_ops = {.get_func_proto = flow_helpers};

// One walk over a program: subprograms, control flow, the walk, then the stack use of its
// call chains, as the entry runs them. The map loads name slot 0, `map`.
struct flow_env : walk_env {
    bpf_map map{};
    int btf_stand_in = 0;

    flow_env(const std::vector<bpf_insn>& insns, bool privileged = true)
        : walk_env(insns, {.ops = &flow_ops, .privileged = privileged, .level = VLOG_STATS})
    {
        // A hash map whose 16-byte value starts with its lock.
        map.map_type = BPF_MAPTYPE_HASH;
        map.key_size = 4;
        map.value_size = 16;
        map.spin_lock_off = 0;
        map.btf = reinterpret_cast<btf*>(&btf_stand_in);
        env->maps[0] = &map;
        env->map_count = 1;
    }
    int run()
    {
        int err = walk_env::run();
        if (!err)
            err = check_max_stack_depth(env.get());
        return err;
    }
};

struct flow_case {
    const char* what;
    std::vector<bpf_insn> insns;
    int want;
    const char* msg;  // a line the log must hold; null: none looked for
    bool privileged = true;
};

void expect_flows(const std::vector<flow_case>& cases)
{
    for (const flow_case& c : cases) {
        flow_env f(c.insns, c.privileged);
        EXPECT_EQ(f.run(), c.want) << c.what << ": " << f.text();
        if (c.msg)
            EXPECT_NE(f.text().find(c.msg), std::string::npos) << c.what << ": " << f.text();
    }
}

constexpr bpf_insn subcall(s32 off) { return call(off, BPF_CALL_SUBPROG); }
constexpr bpf_insn ld_map_lo(u8 dst) { return ld_imm64_lo(dst, 0, BPF_LD_IMM64_MAP_FD); }

// R6 = the map's value for key 0 (stack fp-4), or the path exits.
std::vector<bpf_insn> with_map_value(std::vector<bpf_insn> tail)
{
    std::vector<bpf_insn> insns = {
        st_mem(BPF_SZ_W, BPF_R10, -4, 0),
        ld_map_lo(BPF_R1),
        ld_imm64_hi(0),
        mov64_reg(BPF_R2, BPF_R10),
        alu64_imm(BPF_OP_ADD, BPF_R2, -4),
        call(BPF_HELPER_MAP_LOOKUP_ELEM),
        jmp_imm(BPF_OP_JNE, BPF_R0, 0, 2),
        mov64_imm(BPF_R0, 0),
        exit(),
        mov64_reg(BPF_R6, BPF_R0),
    };
    insns.insert(insns.end(), tail.begin(), tail.end());
    return insns;
}

TEST_F(VerifierCallFlow, SocketReferencesMustBeReleasedOnEveryPath)
{
    expect_flows({
        {"lookup, never released", {call(BPF_HELPER_SK_LOOKUP_TCP), mov64_imm(BPF_R0, 0), exit()}, -EINVAL,
         "Unreleased reference id=2 alloc_insn=0\n"},
        {"released when not NULL",
         {call(BPF_HELPER_SK_LOOKUP_TCP), jmp_imm(BPF_OP_JEQ, BPF_R0, 0, 2), mov64_reg(BPF_R1, BPF_R0),
          call(BPF_HELPER_SK_RELEASE), mov64_imm(BPF_R0, 0), exit()},
         0, nullptr},
        {"released without the NULL test",
         {call(BPF_HELPER_SK_LOOKUP_TCP), mov64_reg(BPF_R1, BPF_R0), call(BPF_HELPER_SK_RELEASE),
          mov64_imm(BPF_R0, 0), exit()},
         -EACCES, "R1 type=sock_or_null expected=sock_common\n"},
        {"released twice",
         {call(BPF_HELPER_SK_LOOKUP_TCP), jmp_imm(BPF_OP_JEQ, BPF_R0, 0, 5), mov64_reg(BPF_R6, BPF_R0),
          mov64_reg(BPF_R1, BPF_R0), call(BPF_HELPER_SK_RELEASE), mov64_reg(BPF_R1, BPF_R6),
          call(BPF_HELPER_SK_RELEASE), mov64_imm(BPF_R0, 0), exit()},
         -EACCES, "R1 type=inv expected=sock_common\n"},
        {"taken in a subprogram, left to the caller",
         {subcall(2), mov64_imm(BPF_R0, 0), exit(), call(BPF_HELPER_SK_LOOKUP_TCP), mov64_imm(BPF_R0, 0), exit()},
         -EINVAL, "Unreleased reference id=2 alloc_insn=3\n"},
        {"taken in the caller, released in a subprogram",
         {call(BPF_HELPER_SK_LOOKUP_TCP), jmp_imm(BPF_OP_JEQ, BPF_R0, 0, 2), mov64_reg(BPF_R1, BPF_R0), subcall(2),
          mov64_imm(BPF_R0, 0), exit(), call(BPF_HELPER_SK_RELEASE), mov64_imm(BPF_R0, 0), exit()},
         0, nullptr},
    });
}

TEST_F(VerifierCallFlow, SpinLockMustBeReleasedBeforeAnyOtherCall)
{
    const bpf_insn lock[] = {mov64_reg(BPF_R1, BPF_R6), call(BPF_HELPER_SPIN_LOCK)};
    const bpf_insn unlock[] = {mov64_reg(BPF_R1, BPF_R6), call(BPF_HELPER_SPIN_UNLOCK)};
    const bpf_insn ret0[] = {mov64_imm(BPF_R0, 0), exit()};
    auto seq = [](std::initializer_list<const bpf_insn*> parts) {
        std::vector<bpf_insn> v;
        for (const bpf_insn* p : parts)
            v.insert(v.end(), p, p + 2);
        return with_map_value(v);
    };
    expect_flows({
        {"lock, unlock", seq({lock, unlock, ret0}), 0, nullptr},
        {"lock twice", seq({lock, lock, unlock, ret0}), -EINVAL,
         "function calls are not allowed while holding a lock\n"},
        {"unlock alone", seq({unlock, ret0}), -EACCES, "bpf_spin_unlock without taking a lock\n"},
        {"exit holding the lock", seq({lock, ret0}), -EINVAL, "bpf_spin_unlock is missing\n"},
    });
}

TEST_F(VerifierCallFlow, SubprogramsReturnValuesNotTheirStack)
{
    expect_flows({
        {"scalar result",
         {mov64_imm(BPF_R1, 5), subcall(1), exit(), mov64_reg(BPF_R0, BPF_R1), exit()}, 0, nullptr},
        {"own stack pointer",
         {subcall(2), mov64_imm(BPF_R0, 0), exit(), mov64_reg(BPF_R0, BPF_R10), exit()}, -EINVAL,
         "cannot return stack pointer to the caller\n"},
        {"result used after the call is the callee's R0",
         {subcall(2), mov64_reg(BPF_R1, BPF_R0), exit(), mov64_imm(BPF_R1, 0), exit()}, -EACCES, "R0 !read_ok\n"},
    });
}

// Subprogram i of n stores 8 bytes at fp-stack and calls subprogram i + 1 (the last one
// returns): four instructions each.
std::vector<bpf_insn> call_chain(u32 n, s16 stack)
{
    std::vector<bpf_insn> v;
    for (u32 i = 0; i < n; i++) {
        v.push_back(st_mem(BPF_SZ_DW, BPF_R10, s16(-stack), 0));
        v.push_back(i + 1 < n ? subcall(2) : mov64_imm(BPF_R0, 0));
        v.push_back(mov64_imm(BPF_R0, 0));
        v.push_back(exit());
    }
    return v;
}

TEST_F(VerifierCallFlow, CallChainsAreBoundedInFramesAndStack)
{
    expect_flows({
        {"three frames of 200 bytes", call_chain(3, 200), -EACCES, "combined stack size of 3 calls is 672. Too large\n"},
        {"two frames of 200 bytes", call_chain(2, 200), 0, nullptr},
        {"eight frames", call_chain(8, 8), 0, nullptr},
        {"nine frames", call_chain(9, 8), -E2BIG, "the call stack of 9 frames is too deep\n"},
    });
}

TEST_F(VerifierCallFlow, UnprivilegedPointersDoNotReachHelpers)
{
    expect_flows({
        {"frame pointer", {mov64_reg(BPF_R1, BPF_R10), call(BPF_HELPER_GET_PRANDOM_U32), exit()}, -EACCES,
         "R1 leaks addr into helper function\n", false},
        {"scalar", {mov64_imm(BPF_R1, 3), call(BPF_HELPER_GET_PRANDOM_U32), exit()}, 0, nullptr, false},
        {"frame pointer, privileged", {mov64_reg(BPF_R1, BPF_R10), call(BPF_HELPER_GET_PRANDOM_U32), exit()}, 0,
         nullptr},
    });
}

}  // namespace
}  // namespace varnu
