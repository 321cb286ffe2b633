// The verifier's state model: register constructors and their precision rule, bad register
// numbers, bounds upkeep, fresh frames, deep copies of states (with the frames a copy drops),
// array resizing and held references. Every case checks that it frees what it allocated.
#include <gtest/gtest.h>

#include <host_alloc.h>
#include <host_console.h>
#include <varnu/bpf_verifier.h>
#include <varnu/errno.h>
#include <varnu/slab.h>

#include "verifier_regs.h"

#include <memory>
#include <string>
#include <vector>

namespace varnu {
namespace {

// Drives the state functions directly, with no program walked: a case builds registers, frames or
// whole states by hand, calls one function and checks the fields it left. The fixture supplies an
// environment, privileged and with one function, whose trace log goes into a buffer it owns.
// make_state builds heap states whose contents depend on frame and position, so a copy can be
// checked entry by entry. Such states end in drop_state and frames on the C++ stack give their
// arrays back through a resize to 0, because TearDown compares the live allocation count with the
// one SetUp took.
struct VerifierState : ::testing::Test {
    long live_before = 0;
    std::unique_ptr<verifier_env> env = std::make_unique<verifier_env>();
    std::vector<char> log_buf = std::vector<char>(4096, 0);

    void SetUp() override
    {
        live_before = host::alloc_live;
        env->privileged = true;
        env->subprog_count = 1;
        // The log keeps writing into log_buf's storage, so the vector must not reallocate while a
        // case runs.
        ASSERT_EQ(verifier_log_setup(&env->log, VLOG_TRACE, log_buf.data(), u32(log_buf.size())), 0);
    }
    void TearDown() override
    {
        // Injection is global to the process. A case that leaves early through an ASSERT while it
        // is armed would otherwise make allocations fail in the next case.
        host::alloc_fail_after = -1;
        EXPECT_EQ(host::alloc_live, live_before) << "allocation leaked";
    }
    // Reads up to the first zero byte. The buffer starts zero-filled, so a log nobody wrote to
    // gives an empty string.
    std::string log() const { return std::string(log_buf.data()); }

    // A state with `frames` frames, each with `slots` stack slots and `refs` references, and
    // a jump history of `jumps` entries; the registers carry the frame number in R6.
    verifier_state* make_state(u32 frames, u32 slots, u32 refs, u32 jumps)
    {
        // Zeroed memory matters here: frame pointers past the last one built stay null, and with
        // `jumps` 0 the history stays null with length 0.
        auto* st = static_cast<verifier_state*>(kzalloc(sizeof(verifier_state), GFP_KERNEL));
        for (u32 i = 0; i < frames; i++) {
            auto* f = static_cast<verifier_frame*>(kzalloc(sizeof(verifier_frame), GFP_KERNEL));
            // The call instruction is -1 for the outermost frame, then 10 for frame 1 and 20 for
            // frame 2. Frame number and function number are both i.
            init_frame(env.get(), f, i ? s32(10 * i) : -1, i, i);
            f->regs[6].type = REG_SCALAR;
            // set_reg_const leaves the type alone, so it is set first. The values 100, 101, 102
            // tell the frames apart after a copy.
            set_reg_const(&f->regs[6], 100 + i);
            EXPECT_EQ(resize_stack(f, slots * 8, false), 0);
            for (u32 s = 0; s < slots; s++)
                f->slots[s].byte_kinds[0] = u8(SLOT_MISC);
            EXPECT_EQ(resize_refs(f, refs, false), 0);
            // Ids count from 1 and instructions from 20, so two references are {1, 20} and {2,
            // 21}.
            for (u32 r = 0; r < refs; r++)
                f->held_refs[r] = {r + 1, 20 + r};
            st->frame[i] = f;
        }
        // `frames` must be at least 1; with 0 this unsigned subtraction would wrap.
        st->top_frame = frames - 1;
        if (jumps) {
            st->jump_history = static_cast<jump_history_entry*>(kcalloc(jumps, sizeof(jump_history_entry), GFP_KERNEL));
            // Three jumps give {5, 0}, {6, 1}, {7, 2}; the clone test looks for the 7.
            for (u32 j = 0; j < jumps; j++)
                st->jump_history[j] = {j + 5, j};
            st->jump_history_len = jumps;
        }
        return st;
    }
};

TEST_F(VerifierState, UnknownScalarsArePreciseUnlessPrivilegedAndSingleFunction)
{
    struct {
        bool privileged;
        u32 subprogs;
        bool precise;
    } cases[] = {{true, 1, false}, {false, 1, true}, {true, 2, true}, {false, 3, true}};
    for (auto& c : cases) {
        env->privileged = c.privileged;
        env->subprog_count = c.subprogs;
        // Every field set here starts with a value the constructor has to clear, except the
        // liveness, which has to survive.
        verifier_reg r{};
        r.type = REG_PKT;
        r.map_ptr = reinterpret_cast<bpf_map*>(0x1000);
        r.off = 4;
        r.id = 2;
        r.ref_obj_id = 2;
        r.frame_index = 3;
        r.liveness = LIVE_WRITTEN;
        set_reg_unknown(env.get(), &r);
        EXPECT_EQ(r.type, REG_SCALAR);
        EXPECT_EQ(r.raw, 0u);
        // One check for four fields: a bit left in any of them makes the OR nonzero.
        EXPECT_EQ(r.off | r.id | r.ref_obj_id | r.frame_index, 0u);
        EXPECT_TRUE(tnum_fully_unknown(r.var_off));
        EXPECT_EQ(r.smin_value, SCALAR_SMIN);
        EXPECT_EQ(r.smax_value, SCALAR_SMAX);
        EXPECT_EQ(r.umin_value, 0u);
        EXPECT_EQ(r.umax_value, SCALAR_UMAX);
        EXPECT_EQ(r.precise, c.precise) << c.privileged << " " << c.subprogs;
        EXPECT_EQ(r.liveness, LIVE_WRITTEN) << "liveness is the walk's, not the constructor's";
        set_reg_not_init(env.get(), &r);
        EXPECT_EQ(r.type, REG_NOT_INIT);
    }

    verifier_reg k{};
    k.type = REG_STACK;
    k.id = 9;
    set_reg_const(&k, u64(-16));
    EXPECT_EQ(k.type, REG_STACK) << "the caller's type stays";
    EXPECT_EQ(k.id, 0u);
    EXPECT_TRUE(tnum_known_as(k.var_off, u64(-16)));
    EXPECT_EQ(k.smin_value, -16);
    EXPECT_EQ(k.smax_value, -16);
    // The same 64 bits read as unsigned are 0xfffffffffffffff0, so both unsigned bounds sit near
    // the top of the range while the signed pair is -16.
    EXPECT_EQ(k.umin_value, u64(-16));
    EXPECT_EQ(k.umax_value, u64(-16));
}

TEST_F(VerifierState, RegisterNumberAboveTenIsReportedAndContained)
{
    struct {
        const char* message;
        void (*mark)(verifier_env*, verifier_reg*, u32);
        bool frame_pointer_too;
    } cases[] = {
        {"mark_reg_unknown(regs, 11)\n", mark_reg_unknown, false},
        {"mark_reg_not_init(regs, 11)\n", mark_reg_not_init, false},
        {"mark_reg_known_zero(regs, 11)\n", mark_reg_known_zero, true},
    };
    for (auto& c : cases) {
        std::string sink;
        // Takes the console output into sink, where the warning is counted. sink is declared
        // first, so it outlives the capture that writes to it.
        host::console_capture cap(&sink);
        // Assigning the same size clears the bytes without moving the storage the log points to.
        // With used back at 0, the log then holds this row's message alone.
        log_buf.assign(log_buf.size(), 0);
        env->log.used = 0;
        verifier_frame f{};
        init_frame(env.get(), &f, -1, 0, 0);
        // R0 to R9 get a real type first, so that finding them uninitialised afterwards proves the
        // bad call reset them.
        for (u32 i = 0; i < 10; i++) {
            f.regs[i].type = REG_SCALAR;
            set_reg_const(&f.regs[i], i);
        }
        c.mark(env.get(), f.regs, 11);
        EXPECT_EQ(log(), c.message);
        EXPECT_EQ(cap.count("WARNING"), 1) << sink;
        for (u32 i = 0; i < 10; i++)
            EXPECT_EQ(f.regs[i].type, REG_NOT_INIT) << c.message << " R" << i;
        // A bad number costs the frame its registers. The first two functions spare the frame
        // pointer, while mark_reg_known_zero wipes R10 as well.
        EXPECT_EQ(f.regs[10].type, c.frame_pointer_too ? REG_NOT_INIT : REG_STACK) << c.message;
    }
}

TEST_F(VerifierState, BoundsUpkeep)
{
    auto reg = test::scalar_range;
    struct {
        const char* what;
        // Each step runs alone, so a row also shows what it leaves untouched. bounds_from_var_off
        // takes value as the minimum and value | mask as the maximum: {0x10, 0x0f} gives 0x10 to
        // 0x1f. An unknown top bit means the number may be negative, so only the signed maximum,
        // 0xff, can be learnt.
        void (*step)(verifier_reg*);
        verifier_reg in;
        s64 smin, smax;
        u64 umin, umax;
        // In bounds_sign_sync, signed -10 to -2 and unsigned from u64(-5) up overlap in -5 to -2,
        // and both pairs become that. In var_off_from_bounds, 0x100 and 0x1ff differ only in their
        // low eight bits, which gives {0x100, 0xff}; a range of 0 to 0xff adds nothing to {0x4,
        // 0x3}, and the bounds are not tightened in return.
        tnum var_off;
    } cases[] = {
        {"known bits bound a full range", bounds_from_var_off,
         reg(SCALAR_SMIN, SCALAR_SMAX, 0, SCALAR_UMAX, {0x10, 0x0f}), 0x10, 0x1f, 0x10, 0x1f, {0x10, 0x0f}},
        {"unknown sign bit keeps the signed floor", bounds_from_var_off,
         reg(SCALAR_SMIN, SCALAR_SMAX, 0, SCALAR_UMAX, {0, (1ull << 63) | 0xff}), SCALAR_SMIN, 0xff, 0,
         (1ull << 63) | 0xff, {0, (1ull << 63) | 0xff}},
        {"tighter bounds stay", bounds_from_var_off, reg(0x12, 0x14, 0x12, 0x14, {0x10, 0x0f}), 0x12, 0x14,
         0x12, 0x14, {0x10, 0x0f}},
        {"non-negative: both pairs intersect", bounds_sign_sync, reg(5, 100, 0, 50, tnum_unknown), 5, 50, 5,
         50, tnum_unknown},
        {"negative: both pairs intersect", bounds_sign_sync, reg(-10, -2, u64(-5), SCALAR_UMAX, tnum_unknown),
         -5, -2, u64(-5), u64(-2), tnum_unknown},
        {"small unsigned range fixes the sign", bounds_sign_sync, reg(-10, 10, 3, 7, tnum_unknown), 3, 7, 3,
         7, tnum_unknown},
        {"high unsigned range is negative", bounds_sign_sync, reg(-10, 10, u64(-5), SCALAR_UMAX, tnum_unknown),
         -5, -1, u64(-5), SCALAR_UMAX, tnum_unknown},
        {"either sign: nothing to learn", bounds_sign_sync, reg(-10, 10, 0, SCALAR_UMAX, tnum_unknown), -10,
         10, 0, SCALAR_UMAX, tnum_unknown},
        {"unsigned bounds narrow the known bits", var_off_from_bounds,
         reg(0x100, 0x1ff, 0x100, 0x1ff, tnum_unknown), 0x100, 0x1ff, 0x100, 0x1ff, {0x100, 0xff}},
        {"known bits kept under a loose range", var_off_from_bounds, reg(0, 0xff, 0, 0xff, {0x4, 0x3}), 0,
         0xff, 0, 0xff, {0x4, 0x3}},
    };
    for (auto& c : cases) {
        verifier_reg r = c.in;
        c.step(&r);
        EXPECT_EQ(r.smin_value, c.smin) << c.what;
        EXPECT_EQ(r.smax_value, c.smax) << c.what;
        EXPECT_EQ(r.umin_value, c.umin) << c.what;
        EXPECT_EQ(r.umax_value, c.umax) << c.what;
        EXPECT_EQ(r.var_off.value, c.var_off.value) << c.what;
        EXPECT_EQ(r.var_off.mask, c.var_off.mask) << c.what;
    }
}

TEST_F(VerifierState, FreshFrame)
{
    verifier_frame f{};
    // Leftovers in every register, which init_frame has to clear rather than rely on a zeroed
    // frame.
    for (auto& r : f.regs) {
        r.liveness = LIVE_READ | LIVE_DONE;
        r.low32_def = 7;
        r.parent = &f.regs[0];
    }
    // 12, 2 and 3 all differ, so arguments stored in each other's fields would show below.
    init_frame(env.get(), &f, 12, 2, 3);
    for (u32 i = 0; i < VERIFIER_REGS; i++) {
        EXPECT_EQ(f.regs[i].type, i == 1 ? REG_CTX : i == 10 ? REG_STACK : REG_NOT_INIT) << i;
        EXPECT_EQ(f.regs[i].parent, nullptr);
        EXPECT_EQ(f.regs[i].low32_def, 0);
        EXPECT_EQ(f.regs[i].liveness, LIVE_NONE);
    }
    // The two pointers a frame starts with, the context in R1 and the stack in R10, begin at
    // offset zero with nothing unknown.
    for (u32 i : {1u, 10u}) {
        EXPECT_TRUE(tnum_known_as(f.regs[i].var_off, 0)) << i;
        EXPECT_EQ(f.regs[i].off, 0);
        EXPECT_EQ(f.regs[i].umax_value, 0u);
    }
    EXPECT_EQ(f.regs[10].frame_index, 2u);
    EXPECT_EQ(f.call_insn, 12);
    EXPECT_EQ(f.frame_index, 2u);
    EXPECT_EQ(f.subprog_index, 3u);
    EXPECT_EQ(log(), "") << "a good frame logs nothing";
}

TEST_F(VerifierState, CloneIsDeepAndDropsFramesAboveTheSource)
{
    verifier_state* src = make_state(2, 4, 2, 3);
    // The target differs from the source in every dimension: one frame too many, a shorter stack
    // and history to grow, and more references than it may keep.
    verifier_state* dst = make_state(3, 1, 5, 1);
    src->speculative = true;
    src->held_lock_id = 4;
    src->branches_to_explore = 2;
    src->parent = dst;  // any state
    src->first_idx = 7;
    src->last_idx = 9;

    ASSERT_EQ(clone_state(dst, src), 0);
    EXPECT_EQ(dst->top_frame, 1u);
    EXPECT_EQ(dst->frame[2], nullptr) << "the third frame is freed";
    EXPECT_TRUE(dst->speculative);
    EXPECT_EQ(dst->held_lock_id, 4u);
    EXPECT_EQ(dst->branches_to_explore, 2u);
    // src's parent was dst, so dst now points to itself: the link is copied as a pointer and the
    // parent state is not cloned.
    EXPECT_EQ(dst->parent, dst);
    EXPECT_EQ(dst->first_idx, 7u);
    EXPECT_EQ(dst->last_idx, 9u);
    ASSERT_EQ(dst->jump_history_len, 3u);
    EXPECT_NE(dst->jump_history, src->jump_history);
    EXPECT_EQ(dst->jump_history[2].idx, 7u);
    for (u32 i = 0; i < 2; i++) {
        verifier_frame* d = dst->frame[i];
        verifier_frame* s = src->frame[i];
        ASSERT_NE(d, s);
        EXPECT_EQ(d->call_insn, s->call_insn);
        EXPECT_EQ(d->frame_index, i);
        EXPECT_EQ(d->subprog_index, i);
        EXPECT_TRUE(tnum_known_as(d->regs[6].var_off, 100 + i));
        // Four slots of 8 bytes, up from the single slot dst had.
        ASSERT_EQ(d->stack_bytes, 32u);
        EXPECT_NE(d->slots, s->slots);
        EXPECT_EQ(d->slots[3].byte_kinds[0], SLOT_MISC);
        ASSERT_EQ(d->held_ref_count, 2u);
        EXPECT_NE(d->held_refs, s->held_refs);
        EXPECT_EQ(d->held_refs[1].id, 2u);
        EXPECT_EQ(d->held_refs[1].at_insn, 21u);
    }
    // Changing the source afterwards leaves the copy alone.
    src->frame[0]->slots[0].byte_kinds[0] = SLOT_ZERO;
    src->frame[1]->held_refs[0].id = 99;
    src->jump_history[0].idx = 99;
    EXPECT_EQ(dst->frame[0]->slots[0].byte_kinds[0], SLOT_MISC);
    EXPECT_EQ(dst->frame[1]->held_refs[0].id, 1u);
    EXPECT_EQ(dst->jump_history[0].idx, 5u);

    // Into an empty state, and back over a deeper one.
    auto* empty = static_cast<verifier_state*>(kzalloc(sizeof(verifier_state), GFP_KERNEL));
    // The target has no frames yet, so the clone has to allocate them. It also picks up the 99
    // just written to src.
    ASSERT_EQ(clone_state(empty, src), 0);
    EXPECT_EQ(empty->frame[1]->held_refs[0].id, 99u);
    verifier_state* one = make_state(1, 0, 0, 0);
    ASSERT_EQ(clone_state(empty, one), 0);
    EXPECT_EQ(empty->frame[1], nullptr);
    EXPECT_EQ(empty->frame[0]->stack_bytes, 0u);
    EXPECT_EQ(empty->frame[0]->held_ref_count, 0u);
    EXPECT_EQ(empty->jump_history_len, 0u);

    drop_state(one, true);
    drop_state(empty, true);
    drop_state(src, true);
    drop_state(dst, true);
}

TEST_F(VerifierState, CloneFailureLeavesAStateThatDrops)
{
    verifier_state* src = make_state(3, 4, 2, 3);
    // n is how many allocations succeed before one fails. The copy needs three frames, three
    // stacks, three reference arrays and one history; at one allocation each, n from 0 to 9 fails
    // at each of them in turn, and 10 and 11 let the clone finish.
    for (long n = 0; n < 12; n++) {
        auto* dst = static_cast<verifier_state*>(kzalloc(sizeof(verifier_state), GFP_KERNEL));
        host::alloc_fail_after = n;
        int err = clone_state(dst, src);
        // Disarmed straight after the call, so the next round's kzalloc gets its state.
        host::alloc_fail_after = -1;
        EXPECT_TRUE(err == 0 || err == -ENOMEM) << err;
        if (!err)
            EXPECT_EQ(dst->frame[2]->held_refs[1].id, 2u);
        // dst may be half built here. Whatever the clone had attached must be freed by this call,
        // or the count in TearDown is off.
        drop_state(dst, true);
    }
    drop_state(src, true);
}

TEST_F(VerifierState, ResizeRules)
{
    verifier_frame f{};
    ASSERT_EQ(resize_stack(&f, 16, false), 0);
    EXPECT_EQ(f.stack_bytes, 16u);
    f.slots[0].byte_kinds[0] = SLOT_ZERO;
    f.slots[1].byte_kinds[0] = SLOT_MISC;

    // Growing with the old contents: copied, the rest zeroed.
    ASSERT_EQ(resize_stack(&f, 40, true), 0);
    EXPECT_EQ(f.stack_bytes, 40u);
    EXPECT_EQ(f.slots[0].byte_kinds[0], SLOT_ZERO);
    EXPECT_EQ(f.slots[1].byte_kinds[0], SLOT_MISC);
    EXPECT_EQ(f.slots[4].byte_kinds[0], SLOT_INVALID);
    // Shrinking while keeping contents changes nothing; without, only the size.
    verifier_stack_slot* before = f.slots;
    ASSERT_EQ(resize_stack(&f, 8, true), 0);
    EXPECT_EQ(f.stack_bytes, 40u);
    ASSERT_EQ(resize_stack(&f, 8, false), 0);
    EXPECT_EQ(f.stack_bytes, 8u);
    // The same pointer means the smaller size reuses the old array instead of allocating a new
    // one.
    EXPECT_EQ(f.slots, before);
    // Odd sizes round up to whole slots.
    ASSERT_EQ(resize_stack(&f, 12, true), 0);
    EXPECT_EQ(f.stack_bytes, 16u);
    ASSERT_EQ(resize_stack(&f, 0, false), 0);
    EXPECT_EQ(f.stack_bytes, 0u);
    EXPECT_EQ(f.slots, nullptr);

    // Sizes whose bytes overflow 32 bits, and failed allocations, leave the frame as it was.
    ASSERT_EQ(resize_refs(&f, 2, false), 0);
    f.held_refs[1] = {7, 3};
    // 0x20000000 is 2^29, so entries of 8 bytes come to 2^32, which a 32-bit size would wrap to 0.
    EXPECT_EQ(resize_refs(&f, 0x20000000, true), -ENOMEM);
    // Already a multiple of 8, so rounding up cannot wrap it; the refusal comes from the array for
    // 0x1fffffff slots.
    EXPECT_EQ(resize_stack(&f, 0xfffffff8u, true), -ENOMEM);
    host::alloc_fail_after = 0;
    EXPECT_EQ(resize_refs(&f, 3, true), -ENOMEM);
    host::alloc_fail_after = -1;
    EXPECT_EQ(f.held_ref_count, 2u);
    EXPECT_EQ(f.held_refs[1].id, 7u);
    ASSERT_EQ(resize_refs(&f, 0, false), 0);
    EXPECT_EQ(f.held_refs, nullptr);
}

TEST_F(VerifierState, HeldReferences)
{
    verifier_state* st = make_state(1, 0, 0, 0);
    // acquire_ref is given no frame and finds it through the current state, whereas release_ref
    // takes the frame itself.
    env->cur_state = st;
    verifier_frame* f = st->frame[0];
    env->last_id = 4;
    EXPECT_EQ(acquire_ref(env.get(), 30), 5);
    EXPECT_EQ(acquire_ref(env.get(), 31), 6);
    EXPECT_EQ(acquire_ref(env.get(), 32), 7);
    ASSERT_EQ(f->held_ref_count, 3u);
    EXPECT_EQ(f->held_refs[1].at_insn, 31u);

    // The last entry fills the gap.
    EXPECT_EQ(release_ref(f, 5), 0);
    ASSERT_EQ(f->held_ref_count, 2u);
    EXPECT_EQ(f->held_refs[0].id, 7u);
    EXPECT_EQ(f->held_refs[0].at_insn, 32u);
    EXPECT_EQ(f->held_refs[1].id, 6u);

    // An id not held: refused, nothing changes.
    EXPECT_EQ(release_ref(f, 5), -EINVAL);
    EXPECT_EQ(release_ref(f, 0), -EINVAL);
    EXPECT_EQ(f->held_ref_count, 2u);
    EXPECT_EQ(f->held_refs[0].id, 7u);
    EXPECT_EQ(f->held_refs[1].id, 6u);

    EXPECT_EQ(release_ref(f, 6), 0);
    EXPECT_EQ(release_ref(f, 7), 0);
    EXPECT_EQ(f->held_ref_count, 0u);
    // Numbering goes on from last_id, so the released ids 5 to 7 are not handed out again.
    EXPECT_EQ(acquire_ref(env.get(), 40), 8);
    EXPECT_EQ(f->held_refs[0].id, 8u);

    // Going from one reference to two needs a larger array, and that allocation is the one that
    // fails.
    host::alloc_fail_after = 0;
    EXPECT_EQ(acquire_ref(env.get(), 41), -ENOMEM);
    host::alloc_fail_after = -1;
    EXPECT_EQ(f->held_ref_count, 1u);
    EXPECT_EQ(env->last_id, 8u) << "no id is spent on a failed acquire";

    verifier_frame copy{};
    ASSERT_EQ(copy_refs(&copy, f), 0);
    ASSERT_EQ(copy.held_ref_count, 1u);
    EXPECT_EQ(copy.held_refs[0].id, 8u);
    // copy is a local and no drop_state reaches it, so its array is freed here.
    ASSERT_EQ(resize_refs(&copy, 0, false), 0);
    drop_state(st, true);
}

}  // namespace
}  // namespace varnu
