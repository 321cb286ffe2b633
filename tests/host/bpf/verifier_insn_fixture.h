// The fixture of the arithmetic and conditional-jump tests: one fresh state with R1 the context
// and R10 the frame pointer, a program whose instruction slots a case fills before checking
// one, a map for map-bound pointers, and the register builders and checks the cases share.
// Only the messages are logged (the walk's trace lines are other tests' business).
#pragma once

#include <gtest/gtest.h>

#include <host_alloc.h>
#include <varnu/bpf_verifier.h>
#include <varnu/slab.h>

#include "../../../kernel/bpf/verifier_internal.h"
#include "verifier_regs.h"

#include <memory>
#include <string>
#include <vector>

namespace varnu::test {

inline constexpr u32 PROG_INSNS = 4;

struct verifier_insn_test : ::testing::Test {
    long live_before = 0;
    std::unique_ptr<verifier_env> env = std::make_unique<verifier_env>();
    std::vector<u64> prog_mem = std::vector<u64>(bpf_prog_size(PROG_INSNS) / 8 + 1, 0);
    std::vector<insn_aux> aux = std::vector<insn_aux>(PROG_INSNS);
    std::vector<char> log_buf = std::vector<char>(8192, 0);
    bpf_map map{};
    verifier_state* st = nullptr;

    void SetUp() override
    {
        live_before = host::alloc_live;
        env->privileged = true;
        env->subprog_count = 1;
        env->prog = reinterpret_cast<bpf_prog*>(prog_mem.data());
        env->prog->len = PROG_INSNS;
        for (u32 i = 0; i < PROG_INSNS; i++)
            env->prog->insns[i] = bpf_asm::exit();
        env->aux = aux.data();
        // Messages only: the trace lines of the walk are not what these cases look at.
        ASSERT_EQ(verifier_log_setup(&env->log, VLOG_STATS, log_buf.data(), u32(log_buf.size())), 0);
        map.map_type = BPF_MAPTYPE_ARRAY;
        map.value_size = 16;
        map.spin_lock_off = -1;
        st = static_cast<verifier_state*>(kzalloc(sizeof(verifier_state), GFP_KERNEL));
        st->frame[0] = static_cast<verifier_frame*>(kzalloc(sizeof(verifier_frame), GFP_KERNEL));
        init_frame(env.get(), st->frame[0], -1, 0, 0);
        st->branches_to_explore = 1;
        env->cur_state = st;
    }
    void TearDown() override
    {
        while (pending_branch* p = env->pending) {
            env->pending = p->next;
            drop_state(&p->st, false);
            kfree(p);
        }
        if (env->cur_state)
            drop_state(env->cur_state, true);
        EXPECT_EQ(host::alloc_live, live_before) << "allocation leaked";
    }

    void unprivileged()
    {
        env->privileged = false;
        for (u32 i = 0; i < VERIFIER_REGS; i++)
            regs()[i].precise = true;
    }
    std::string log() const { return std::string(log_buf.data()); }
    void clear_log()
    {
        log_buf.assign(log_buf.size(), 0);
        env->log.used = 0;
    }
    verifier_reg* regs() { return env->cur_state->frame[env->cur_state->top_frame]->regs; }
    verifier_reg& reg(u32 i) { return regs()[i]; }

    int alu(bpf_insn insn, u32 idx = 0)
    {
        env->prog->insns[idx] = insn;
        env->cur_idx = s32(idx);
        return verify_alu_insn(env.get(), &env->prog->insns[idx]);
    }
    int jmp(bpf_insn insn, s32* next)
    {
        env->prog->insns[0] = insn;
        env->cur_idx = 0;
        return verify_cond_jump(env.get(), &env->prog->insns[0], next);
    }
    // The registers of the most recently pushed branch.
    verifier_reg* pushed_regs()
    {
        verifier_state* p = &env->pending->st;
        return p->frame[p->top_frame]->regs;
    }

    void set_scalar(u32 i, s64 smin, s64 smax, u64 umin, u64 umax, tnum t = tnum_unknown)
    {
        verifier_reg r = scalar_range(smin, smax, umin, umax, t);
        r.precise = !env->privileged;
        reg(i) = r;
    }
    void set_unsigned(u32 i, u64 umin, u64 umax)
    {
        set_scalar(i, s64(umin), s64(umax), umin, umax, tnum_range(umin, umax));
    }
    void set_const(u32 i, u64 v)
    {
        reg(i).type = REG_SCALAR;
        set_reg_const(&reg(i), v);
    }
    void set_unknown(u32 i) { set_reg_unknown(env.get(), &reg(i)); }
    void set_ptr(u32 i, reg_type type, s32 off = 0, u32 id = 0)
    {
        set_reg_zero(&reg(i));
        reg(i).type = type;
        reg(i).off = off;
        reg(i).id = id;
        if (reg_type_is_map_bound(type))
            reg(i).map_ptr = &map;
    }
};

inline void expect_bounds_of(const verifier_reg& r, s64 smin, s64 smax, u64 umin, u64 umax, const std::string& what)
{
    EXPECT_EQ(r.smin_value, smin) << what;
    EXPECT_EQ(r.smax_value, smax) << what;
    EXPECT_EQ(r.umin_value, umin) << what;
    EXPECT_EQ(r.umax_value, umax) << what;
}

inline void expect_bounds(const verifier_reg& r, s64 smin, s64 smax, u64 umin, u64 umax, const std::string& what)
{
    EXPECT_EQ(r.type, REG_SCALAR) << what;
    expect_bounds_of(r, smin, smax, umin, umax, what);
}

inline void expect_unknown(const verifier_reg& r, const std::string& what)
{
    expect_bounds(r, SCALAR_SMIN, SCALAR_SMAX, 0, SCALAR_UMAX, what);
    EXPECT_TRUE(tnum_fully_unknown(r.var_off)) << what;
}

// Values for the soundness cases: a fixed-seed walk over ranges of several magnitudes.
struct value_source {
    u64 state = 0x9e3779b97f4a7c15ull;
    u64 next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    // A value near one of the edges the bounds arithmetic cares about.
    u64 interesting()
    {
        static const u64 bases[] = {0, 1ull << 31, 1ull << 32, 1ull << 63, u64(-1), u64(-(1ll << 31)), 0x100};
        u64 base = bases[next() % 7];
        u64 span = next() % 4 == 0 ? next() : next() % 300;
        return next() % 2 ? base + span : base - span;
    }
    // Two ends of a range: unsigned, or signed across zero.
    void range(verifier_reg* r, u64* lo, u64* hi)
    {
        u64 a = interesting(), b = next() % 3 ? a + next() % 1000 : interesting();
        bool signed_range = next() % 4 == 0;
        if (signed_range ? s64(a) > s64(b) : a > b) {
            u64 t = a;
            a = b;
            b = t;
        }
        *lo = a;
        *hi = b;
        r->type = REG_SCALAR;
        r->precise = true;
        if (signed_range) {
            r->smin_value = s64(a);
            r->smax_value = s64(b);
            r->umin_value = 0;
            r->umax_value = SCALAR_UMAX;
            r->var_off = tnum_unknown;
        } else {
            r->umin_value = a;
            r->umax_value = b;
            r->smin_value = SCALAR_SMIN;
            r->smax_value = SCALAR_SMAX;
            r->var_off = tnum_range(a, b);
        }
        // As the verifier keeps every scalar: the tracked number within the bounds.
        bounds_sign_sync(r);
        var_off_from_bounds(r);
        bounds_from_var_off(r);
    }
    // A value from lo up to hi, wrapping: the same walk for a signed and an unsigned range.
    u64 pick(u64 lo, u64 hi)
    {
        u64 span = hi - lo;
        return span == SCALAR_UMAX ? next() : lo + next() % (span + 1);
    }
};

inline bool admits(const verifier_reg& r, u64 x)
{
    return (x & ~r.var_off.mask) == r.var_off.value && x >= r.umin_value && x <= r.umax_value &&
           s64(x) >= r.smin_value && s64(x) <= r.smax_value;
}

}  // namespace varnu::test
