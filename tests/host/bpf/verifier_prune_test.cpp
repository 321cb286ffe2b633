// The verifier's state pruning: the covering rule for registers, stacks, ids and references;
// read marks walking up the parent chain and flowing from a pruning state; the state search at
// prune points (hits, misses, stored states and their links, the miss heuristic, the
// unprivileged cap, loop detection); branch counts; and precision backtracking through
// instructions, jump histories and parent states. Every case builds its own environment and
// checks that it frees what it allocated.
#include <gtest/gtest.h>

#include <host_alloc.h>
#include <varnu/bpf_verifier.h>
#include <varnu/errno.h>
#include <varnu/slab.h>

#include "../../../kernel/bpf/verifier_internal.h"
#include "verifier_regs.h"

#include <memory>
#include <string>
#include <vector>

namespace varnu {
namespace {

using namespace bpf_asm;

// The unsigned limits are the signed ones cast to u64, so both arguments need the same sign:
// scalar(0, 10) gives 0..10 in both views, while scalar(-1, 1) would give an unsigned minimum
// above its maximum. The default 64-bit read mark matters when the result stands on the explored
// side, because an unread old register matches whatever the current one holds.
verifier_reg scalar(s64 smin, s64 smax, bool precise = false, u32 live = LIVE_READ64)
{
    verifier_reg r = test::scalar_range(smin, smax, u64(smin), u64(smax), tnum_range(u64(smin), u64(smax)));
    r.precise = precise;
    r.liveness = live;
    return r;
}

// Unlike scalar() and pointer(), this leaves the register unread by default. A case that wants the
// constant compared as an old value has to pass LIVE_READ64 or put the mark on later through
// mark_read_up().
verifier_reg const_scalar(u64 k, u32 live = 0)
{
    verifier_reg r{};
    r.type = REG_SCALAR;
    set_reg_const(&r, k);
    r.liveness = live;
    return r;
}

// The variable part of the offset is set to zero, so the position is given by `off` alone. A case
// that needs a variable offset widens var_off and the bounds afterwards, as map_wide does.
verifier_reg pointer(reg_type type, s32 off, u32 id = 0, u32 live = LIVE_READ64)
{
    verifier_reg r{};
    r.type = type;
    set_reg_zero(&r);
    r.off = off;
    r.id = id;
    r.liveness = live;
    return r;
}

// One verification's environment over a program of `len` instructions (exits unless a case
// sets them), with a current state of one frame and an empty explored array.
struct PruneEnv : ::testing::Test {
    // Baseline for the leak check. SetUp takes it after the fixture's own members are constructed,
    // and TearDown compares while they still exist, so their buffers do not enter the difference.
    long live_before = 0;
    std::unique_ptr<verifier_env> env = std::make_unique<verifier_env>();
    std::vector<char> log_buf = std::vector<char>(16384, 0);
    // Backing store for env->prog. The u64 elements give the bpf_prog laid over them 8-byte
    // alignment, and the pointer goes stale whenever this vector is assigned again.
    std::vector<u64> prog_mem;
    std::unique_ptr<bpf_prog_auxiliary> prog_aux = std::make_unique<bpf_prog_auxiliary>();
    // env->aux and env->explored are plain pointers into this vector and the next. Resizing either
    // one without going through set_prog() would leave the environment pointing at freed memory.
    std::vector<insn_aux> aux;
    std::vector<explored_state_entry*> explored;
    // Owned here and dropped in TearDown, so a case that returns early from a failed ASSERT still
    // releases them. Cases must not drop these states themselves.
    std::vector<verifier_state*> extra;  // states a case builds besides the current one

    void SetUp() override
    {
        live_before = host::alloc_live;
        env->privileged = true;
        env->subprog_count = 1;
        set_prog(16);
        env->cur_state = new_state(1);
    }
    void TearDown() override
    {
        // The failure setting is global to the host allocator. Clearing it first keeps one case's
        // injected failure from reaching the clean-up below or the next case.
        host::alloc_fail_after = -1;
        free_explored_states(env.get());
        if (env->cur_state)
            drop_state(env->cur_state, true);
        for (verifier_state* st : extra)
            drop_state(st, true);
        // Compared after the three groups of owners have let go: the explored lists, the current
        // state and the extra states. An entry that a case left on env->retired has to be gone by
        // now as well.
        EXPECT_EQ(host::alloc_live, live_before) << "allocation leaked";
    }

    // Installs a blank program with its per-instruction arrays, and refreshes each raw pointer in
    // env right after the vector behind it is assigned.
    void set_prog(u32 len)
    {
        // Converts a byte size to u64 words and adds one so that a remainder fits: 132 bytes give
        // 16 + 1 = 17 words, or 136 bytes.
        prog_mem.assign(bpf_prog_size(len) / 8 + 1, 0);
        env->prog = reinterpret_cast<bpf_prog*>(prog_mem.data());
        env->prog->len = len;
        env->prog->aux = prog_aux.get();  // no line information
        for (u32 i = 0; i < len; i++)
            env->prog->insns[i] = bpf_asm::exit();
        aux.assign(len, insn_aux{});
        env->aux = aux.data();
        // Overwrites the list heads without freeing their entries, so the lists must be empty when
        // the program is set.
        explored.assign(len, nullptr);
        env->explored = explored.data();
    }
    // Writes from instruction 0 and leaves everything behind the list as it was, so a shorter
    // second list keeps the tail of the first. The length is not checked against prog->len, which
    // the caller has to respect.
    void set_insns(std::initializer_list<bpf_insn> insns)
    {
        u32 i = 0;
        for (const bpf_insn& in : insns)
            env->prog->insns[i++] = in;
    }
    // A fresh log at `level`.
    void log_level(u32 level)
    {
        // The buffer is zeroed and the log structure replaced together, so log() returns just what
        // is written after this call. Cases call it again in mid-test to drop earlier output.
        log_buf.assign(log_buf.size(), 0);
        env->log = verifier_log{};
        ASSERT_EQ(verifier_log_setup(&env->log, level, log_buf.data(), u32(log_buf.size())), 0);
    }
    std::string log() const { return std::string(log_buf.data()); }

    // Builds an open state that the caller owns and must pass to drop_state(). Frame 0 gets call
    // instruction -1 and frame i gets 3 * i, so the callee of a two-frame state was called from
    // instruction 3. That number matters to the search, because it takes part in choosing the
    // list.
    verifier_state* new_state(u32 frames)
    {
        auto* st = static_cast<verifier_state*>(kzalloc(sizeof(verifier_state), GFP_KERNEL));
        for (u32 i = 0; i < frames; i++) {
            st->frame[i] = static_cast<verifier_frame*>(kzalloc(sizeof(verifier_frame), GFP_KERNEL));
            init_frame(env.get(), st->frame[i], i ? s32(3 * i) : -1, i, 0);
        }
        st->top_frame = frames - 1;
        // One branch is the path now being walked. The state counts as finished once
        // update_branch_counts() brings this to zero.
        st->branches_to_explore = 1;
        return st;
    }
    verifier_state* extra_state(u32 frames)
    {
        extra.push_back(new_state(frames));
        return extra.back();
    }
    // Looks the frame up on each call, so it follows env->cur_state when a case replaces the
    // state. A pointer kept from an earlier call does not.
    verifier_frame* cur_frame() { return active_frame(env.get()); }
    verifier_reg* cur_reg(u32 i) { return &cur_frame()->regs[i]; }

    // The walk at prune point idx, reached from prev.
    int visit(u32 idx, s32 prev)
    {
        // Sets up what the main walk would have left in env: the prune mark, the current
        // instruction and the one before it. `prev` is not decoration, since it ends up in
        // last_idx and in the recorded jump.
        env->aux[idx].is_prune_point = true;
        env->cur_idx = s32(idx);
        env->prev_idx = prev;
        // 1 means the path is covered and ends here, 0 means the walk goes on, and a negative
        // value is an error.
        return is_state_visited(env.get(), idx);
    }
    // The path ends; the next one starts from a copy of `from` with no parent.
    void next_path(const verifier_state* from)
    {
        // Has to come before the clone, which overwrites the state whose parent chain is being
        // counted down. Afterwards the stored states of the finished path can reach zero open
        // branches and be used for pruning.
        update_branch_counts(env.get(), env->cur_state);
        ASSERT_EQ(clone_state(env->cur_state, from), 0);
        // Without this the new path could go on sending read marks and precision into the states
        // above `from`.
        env->cur_state->parent = nullptr;
        env->cur_state->branches_to_explore = 1;
    }
    // The list of instruction idx in the main program (whose call instruction is -1).
    explored_state_entry*& head(u32 idx) { return explored[(idx ^ ~0u) % env->prog->len]; }
    // Walks the links instead of trusting a counter in env, so the cases can check env's totals
    // against the real lists.
    u32 count(const explored_state_entry* e) const
    {
        u32 n = 0;
        for (; e; e = e->next)
            n++;
        return n;
    }
    u32 entries(u32 idx) { return count(head(idx)); }
};

// ---- Covering rule -------------------------------------------------------------------------

TEST_F(PruneEnv, RegisterCoveringRule)
{
    // Two zeroed maps that serve as two identities: the cases tell them apart through map_ptr.
    bpf_map map_a{}, map_b{};
    verifier_reg map_lo = pointer(REG_MAP_VALUE, 0);
    map_lo.map_ptr = &map_a;
    verifier_reg map_wide = map_lo;
    // A variable offset of 0..15 has to agree in three places: the known bits, the unsigned
    // maximum and the signed maximum. The minimums stay at the zero that pointer() set.
    map_wide.var_off = tnum_range(0, 15);
    map_wide.umax_value = 15;
    map_wide.smax_value = 15;
    verifier_reg map_other = map_lo;
    map_other.map_ptr = &map_b;
    // For packets the smaller range is the weaker assumption. A path explored with 4 proven bytes
    // stays valid with 8, but accesses accepted under 8 may be out of reach with 4. This is the
    // reverse of scalars, where the old range has to be the wider one.
    verifier_reg pkt8 = pointer(REG_PKT, 0);
    pkt8.pkt_range = 8;
    verifier_reg pkt4 = pkt8;
    pkt4.pkt_range = 4;
    verifier_reg fp_f0 = pointer(REG_STACK, -8);
    verifier_reg fp_f1 = fp_f0;
    fp_f1.frame_index = 1;
    // The read mark is needed so that the row tests the register's type and is not settled by the
    // rule for unread registers.
    verifier_reg not_init{};
    not_init.liveness = LIVE_READ64;

    // Each row asks whether `old` covers `cur`, and the direction counts. With a precise old range
    // of 0..10, the range 2..3 fits and 2..11 does not, since 11 lies outside. Ranges are ignored
    // just when both scalars are imprecise, so an imprecise 0..1 covers an imprecise 5..9 but not
    // a precise one.
    struct {
        const char* what;
        verifier_reg old, cur;
        // With this set, a scalar matches an equal scalar and nothing else: even 2..3 inside 0..10
        // is refused.
        bool no_prune_scalars;
        bool covers;
    } cases[] = {
        {"unread old register: anything", scalar(0, 1, true, 0), pointer(REG_CTX, 0), false, true},
        {"imprecise scalars of other ranges", scalar(0, 1), scalar(5, 9), false, true},
        {"precise scalar, range contained", scalar(0, 10, true), scalar(2, 3), false, true},
        {"precise scalar, range not contained", scalar(0, 10, true), scalar(2, 11), false, false},
        {"current precise against imprecise old", scalar(0, 1), scalar(5, 9, true), false, false},
        {"scalars while scalar pruning is off", scalar(0, 10), scalar(2, 3), true, false},
        {"equal scalars while scalar pruning is off", scalar(0, 10), scalar(0, 10), true, true},
        {"scalar against pointer", scalar(0, 10), pointer(REG_CTX, 0), false, false},
        {"read old not initialised", not_init, pointer(REG_CTX, 0), false, true},
        {"current not initialised", scalar(0, 1), not_init, false, false},
        {"equal context pointers", pointer(REG_CTX, 4), pointer(REG_CTX, 4), false, true},
        {"context pointers at other offsets", pointer(REG_CTX, 4), pointer(REG_CTX, 8), false, false},
        {"stack pointers of the same frame", fp_f0, fp_f0, false, true},
        {"stack pointers of other frames", fp_f0, fp_f1, false, false},
        {"map value within the old bounds", map_wide, map_lo, false, true},
        {"map value beyond the old bounds", map_lo, map_wide, false, false},
        {"map values of other maps", map_lo, map_other, false, false},
        {"packet range larger now", pkt4, pkt8, false, true},
        {"packet range smaller now", pkt8, pkt4, false, false},
    };
    for (auto& c : cases) {
        env->no_prune_scalars = c.no_prune_scalars;
        // A fresh map for each row. Id pairs noted by one comparison constrain the later ones that
        // share the map, which would tie the rows to each other.
        id_map_pair idmap[VERIFIER_ID_PAIRS] = {};
        EXPECT_EQ(reg_covers(env.get(), &c.old, &c.cur, idmap), c.covers) << c.what;
    }
}

TEST_F(PruneEnv, IdsMustCorrespondOneToOne)
{
    // R6 and R7 from one lookup in the explored state, from two in the current one: a null
    // check of one would prove the other in the explored state only.
    verifier_state* old = extra_state(1);
    verifier_state* cur = env->cur_state;
    for (u32 r : {6u, 7u}) {
        old->frame[0]->regs[r] = pointer(REG_MAP_VALUE_OR_NULL, 0, 1);
        // Gives R6 the id 8 and R7 the id 9, while both are 1 in the explored state. Comparing R6
        // pairs 1 with 8, and R7 then asks for 1 with 9, which contradicts it.
        cur->frame[0]->regs[r] = pointer(REG_MAP_VALUE_OR_NULL, 0, 2 + r);
    }
    EXPECT_FALSE(states_covered(env.get(), old, cur));
    // The same shape on both sides with other numbers matches.
    cur->frame[0]->regs[7].id = cur->frame[0]->regs[6].id;
    EXPECT_TRUE(states_covered(env.get(), old, cur));

    id_map_pair idmap[VERIFIER_ID_PAIRS] = {};
    // Fills the map to its last entry with the pairs 1-101, 2-102 and so on. A known id must still
    // be answered when the map is full: 3 agrees with 103 and refuses 104. A new id finds no
    // entry, and the answer then has to be "no match", which costs some extra exploration but
    // prunes nothing wrongly.
    for (u32 i = 1; i <= VERIFIER_ID_PAIRS; i++)
        ASSERT_TRUE(ids_correspond(i, i + 100, idmap));
    EXPECT_TRUE(ids_correspond(3, 103, idmap));
    EXPECT_FALSE(ids_correspond(3, 104, idmap));
    EXPECT_FALSE(ids_correspond(VERIFIER_ID_PAIRS + 1, 1, idmap)) << "a full map fails";
}

TEST_F(PruneEnv, StackCoveringRule)
{
    // Covering goes from the weaker assumption to the stronger one. A continuation accepted with
    // unknown bytes also holds for zero bytes, while one accepted with zeros may have relied on
    // them.
    struct {
        const char* what;
        u8 old_kind, cur_kind;
        bool old_read;
        // Size of the current stack in 8-byte slots. With 0 there is no slot to write, which is
        // why the kind is set under a condition below.
        u32 cur_slots;
        bool covers;
    } cases[] = {
        {"unknown data covers zero", SLOT_MISC, SLOT_ZERO, true, 1, true},
        {"zero does not cover unknown data", SLOT_ZERO, SLOT_MISC, true, 1, false},
        {"same kinds", SLOT_ZERO, SLOT_ZERO, true, 1, true},
        {"unread slot", SLOT_ZERO, SLOT_MISC, false, 1, true},
        {"never written in the explored state", SLOT_INVALID, SLOT_MISC, true, 1, true},
        {"current stack shorter", SLOT_MISC, SLOT_MISC, true, 0, false},
    };
    for (auto& c : cases) {
        verifier_state* old = new_state(1);
        verifier_state* cur = new_state(1);
        ASSERT_EQ(resize_stack(old->frame[0], 8, false), 0);
        ASSERT_EQ(resize_stack(cur->frame[0], 8 * c.cur_slots, false), 0);
        // One byte out of eight is enough to decide the slot, so the rows change byte 3 and leave
        // its neighbours alike on both sides.
        old->frame[0]->slots[0].byte_kinds[3] = c.old_kind;
        // The read mark of a slot lives in its spilled_reg even when the slot holds plain data and
        // no register was spilled.
        old->frame[0]->slots[0].spilled_reg.liveness = c.old_read ? LIVE_READ64 : 0;
        if (c.cur_slots)
            cur->frame[0]->slots[0].byte_kinds[3] = c.cur_kind;
        EXPECT_EQ(states_covered(env.get(), old, cur), c.covers) << c.what;
        drop_state(old, true);
        drop_state(cur, true);
    }
}

TEST_F(PruneEnv, SpilledRegistersAndStateWideFields)
{
    verifier_state* old = extra_state(1);
    verifier_state* cur = env->cur_state;
    for (verifier_state* st : {old, cur}) {
        // Slots count downwards from the frame pointer: slot 0 is fp-8 and slot 1 is fp-16, so 16
        // bytes are needed to reach slot 1.
        ASSERT_EQ(resize_stack(st->frame[0], 16, false), 0);
        // The spill kind goes on all eight bytes, which makes the slot hold a whole register. The
        // comparison then turns from byte kinds to the spilled register itself.
        memset(st->frame[0]->slots[1].byte_kinds, SLOT_SPILL, 8);
    }
    // The old value is precise and marked as read by default, so its range counts: 0..20 exceeds
    // 0..10, while 1..2 fits.
    old->frame[0]->slots[1].spilled_reg = scalar(0, 10, true);
    cur->frame[0]->slots[1].spilled_reg = scalar(0, 20, true);
    EXPECT_FALSE(states_covered(env.get(), old, cur)) << "spilled precise scalar beyond the old range";
    cur->frame[0]->slots[1].spilled_reg = scalar(1, 2, true);
    EXPECT_TRUE(states_covered(env.get(), old, cur));

    // From here on one field at a time is changed and put back before the next, so each refusal
    // has a single cause.
    cur->speculative = true;
    EXPECT_TRUE(states_covered(env.get(), old, cur)) << "a safe path covers a speculative one";
    cur->speculative = false;
    old->speculative = true;
    EXPECT_FALSE(states_covered(env.get(), old, cur)) << "a speculative path covers no real one";
    old->speculative = false;

    cur->held_lock_id = 4;
    EXPECT_FALSE(states_covered(env.get(), old, cur)) << "lock held on one side only";
    cur->held_lock_id = 0;

    ASSERT_EQ(resize_refs(old->frame[0], 1, false), 0);
    ASSERT_EQ(resize_refs(cur->frame[0], 1, false), 0);
    // The id is 5 on both sides, and the entries differ in their second member alone, 2 against 3.
    // Equal ids are therefore not enough for references to match.
    old->frame[0]->held_refs[0] = {5, 2};
    cur->frame[0]->held_refs[0] = {5, 3};
    EXPECT_FALSE(states_covered(env.get(), old, cur)) << "references taken elsewhere";
    cur->frame[0]->held_refs[0] = {5, 2};
    EXPECT_TRUE(states_covered(env.get(), old, cur));
}

// ---- Read marks ----------------------------------------------------------------------------

TEST_F(PruneEnv, ReadMarksWalkUpUntilWrittenOrMarked)
{
    // grand <- parent <- reg
    verifier_reg grand{}, parent{}, reg{};
    // Links run from the newest register to the oldest, and a read travels along them from `reg`
    // upwards.
    parent.parent = &grand;
    reg.parent = &parent;
    ASSERT_EQ(mark_read_up(env.get(), &reg, reg.parent, LIVE_READ32), 0);
    EXPECT_EQ(parent.liveness, LIVE_READ32);
    EXPECT_EQ(grand.liveness, LIVE_READ32);
    // Two steps for this walk: parent, then grand.
    EXPECT_EQ(env->mark_read, 2u);

    // The ancestors carry a mark already, yet the walk must not stop at them: a 32-bit mark is
    // weaker than a 64-bit read. The exact comparison below also shows that the weaker mark is
    // cleared.
    ASSERT_EQ(mark_read_up(env.get(), &reg, reg.parent, LIVE_READ64), 0);
    EXPECT_EQ(parent.liveness, LIVE_READ64) << "a 64-bit read replaces the 32-bit mark";
    EXPECT_EQ(grand.liveness, LIVE_READ64);

    // A value written in the parent state was not read from the grandparent.
    verifier_reg g2{}, p2{}, r2{};
    p2.parent = &g2;
    // A write mark shields what lies above it. p2 itself still takes the read mark, because r2 did
    // read p2's value, but that value did not come from g2.
    p2.liveness = LIVE_WRITTEN;
    r2.parent = &p2;
    ASSERT_EQ(mark_read_up(env.get(), &r2, r2.parent, LIVE_READ64), 0);
    EXPECT_EQ(p2.liveness, LIVE_WRITTEN | LIVE_READ64);
    EXPECT_EQ(g2.liveness, 0u);
    // Nor one the reader wrote itself.
    verifier_reg p3{}, r3{};
    r3.parent = &p3;
    // Here the shield is on the starting register, so not even the first ancestor is marked.
    r3.liveness = LIVE_WRITTEN;
    ASSERT_EQ(mark_read_up(env.get(), &r3, r3.parent, LIVE_READ64), 0);
    EXPECT_EQ(p3.liveness, 0u);

    // A completely explored state cannot be read from.
    log_level(VLOG_TRACE);
    // LIVE_DONE says that the marks of this register are final. The value 7 and the offset 0
    // reappear in the expected message, so they can be recognised there.
    verifier_reg done = const_scalar(7, LIVE_DONE), r4{};
    done.off = 0;
    r4.parent = &done;
    EXPECT_EQ(mark_read_up(env.get(), &r4, r4.parent, LIVE_READ64), -EFAULT);
    EXPECT_EQ(log(), "verifier BUG type inv var_off 7 off 0\n");
}

TEST_F(PruneEnv, PrunedPathTakesTheExploredStatesReadMarks)
{
    // cur R6 hangs below `above` (cur's last stored state); the explored state read R6 as 64
    // bits, R7 as 32, and R8 not at all.
    verifier_state* old = extra_state(1);
    verifier_state* above = extra_state(1);
    verifier_reg* r6 = cur_reg(6);
    r6->parent = &above->frame[0]->regs[6];
    // The definition is stored one higher than its instruction, which leaves 0 to mean "none". The
    // 3 therefore names instruction 2, the index checked in aux below.
    r6->low32_def = 3;
    // The write mark belongs to the explored path and must not cross over. The exact comparison
    // with LIVE_READ64 below would fail if it did.
    old->frame[0]->regs[6].liveness = LIVE_READ64 | LIVE_WRITTEN;
    // A 32-bit read does not depend on the upper half, so it passes on a read mark without asking
    // for zero extension.
    old->frame[0]->regs[7].liveness = LIVE_READ32;
    ASSERT_EQ(propagate_live(env.get(), old, env->cur_state), 0);
    EXPECT_EQ(r6->liveness, LIVE_READ64);
    EXPECT_EQ(above->frame[0]->regs[6].liveness, LIVE_READ64) << "the mark continues up the chain";
    EXPECT_TRUE(aux[2].needs_zext) << "the 32-bit definition must be zero-extended";
    EXPECT_EQ(r6->low32_def, 0);
    EXPECT_EQ(cur_reg(7)->liveness, LIVE_READ32);
    EXPECT_FALSE(aux[1].needs_zext);
    EXPECT_EQ(cur_reg(8)->liveness, 0u);

    // Two frames against one: read marks are passed frame by frame, so differing call depths are
    // reported as an internal fault.
    verifier_state* two = extra_state(2);
    EXPECT_EQ(propagate_live(env.get(), two, env->cur_state), -EFAULT);
}

TEST_F(PruneEnv, BranchCountsStopAtTheFirstOpenState)
{
    verifier_state* root = extra_state(1);
    verifier_state* a = extra_state(1);
    verifier_state* b = extra_state(1);
    verifier_state* c = env->cur_state;
    c->parent = b;
    b->parent = a;
    a->parent = root;
    b->branches_to_explore = 1;
    // The two open branches make the walk stop here. c goes from 1 to 0, which closes a branch of
    // b, and b going from 1 to 0 closes one of a. a goes from 2 to 1 and is still open, so root
    // keeps its count.
    a->branches_to_explore = 2;
    root->branches_to_explore = 1;
    update_branch_counts(env.get(), c);
    EXPECT_EQ(c->branches_to_explore, 0u);
    EXPECT_EQ(b->branches_to_explore, 0u);
    EXPECT_EQ(a->branches_to_explore, 1u);
    EXPECT_EQ(root->branches_to_explore, 1u) << "nothing above an open state changes";
    update_branch_counts(env.get(), b);  // counting gone wrong: warned, not wrapped
    EXPECT_EQ(b->branches_to_explore, 0u);
    EXPECT_EQ(a->branches_to_explore, 1u);
}

// ---- State search --------------------------------------------------------------------------

TEST_F(PruneEnv, OnlyPrunePointsAreSearched)
{
    // Even the setting that stores at each prune point has no effect on an ordinary instruction.
    // is_state_visited() is called directly because visit() would mark the instruction as a prune
    // point.
    env->store_every_state = true;
    env->cur_idx = 4;
    env->prev_idx = 3;
    EXPECT_EQ(is_state_visited(env.get(), 4), 0);
    // The previous instruction is noted before the search is skipped, so last_idx stays current on
    // ordinary instructions too. Precision tracking later starts from it when it enters an older
    // state.
    EXPECT_EQ(env->cur_state->last_idx, 3u);
    EXPECT_EQ(env->total_states, 0u);
    EXPECT_EQ(env->cur_state->jump_history_len, 0u);
}

TEST_F(PruneEnv, StoredStateBecomesTheParent)
{
    env->store_every_state = true;
    // Gives the frame one slot, so that the parent links of slots can be checked along with those
    // of registers.
    ASSERT_EQ(resize_stack(cur_frame(), 8, false), 0);
    *cur_reg(6) = const_scalar(1, LIVE_WRITTEN);
    // Puts one jump into the history before storing. It belongs to the segment that ends here, so
    // it has to move to the stored copy and leave the current history empty.
    ASSERT_EQ(record_jump(env.get(), env->cur_state), 0);
    env->jumps_processed = 5;
    env->insns_processed = 30;
    ASSERT_EQ(visit(4, 3), 0);
    ASSERT_EQ(entries(4), 1u);
    verifier_state* st = &head(4)->state;
    EXPECT_EQ(st->at_insn, 4u);
    EXPECT_EQ(st->jump_history_len, 1u) << "the stored copy keeps the segment's jumps";
    EXPECT_EQ(env->cur_state->parent, st);
    EXPECT_EQ(env->cur_state->first_idx, 4u);
    EXPECT_EQ(env->cur_state->jump_history_len, 0u);
    EXPECT_EQ(env->total_states, 1u);
    EXPECT_EQ(env->peak_states, 1u);
    EXPECT_EQ(env->jumps_at_last_state, 5u);
    EXPECT_EQ(env->insns_at_last_state, 30u);
    for (u32 i = 0; i < VERIFIER_FP_REG; i++) {
        EXPECT_EQ(cur_reg(i)->parent, &st->frame[0]->regs[i]);
        // The marks of the current state start again from nothing, while the stored copy keeps its
        // own, such as the write mark set on R6 above.
        EXPECT_EQ(cur_reg(i)->liveness, 0u);
    }
    // The frame pointer gets no link, which is why the loop above ends before VERIFIER_FP_REG.
    EXPECT_EQ(cur_reg(10)->parent, nullptr);
    EXPECT_EQ(cur_frame()->slots[0].spilled_reg.parent, &st->frame[0]->slots[0].spilled_reg);

    // A read now marks the stored copy.
    ASSERT_EQ(mark_read_up(env.get(), cur_reg(6), cur_reg(6)->parent, LIVE_READ64), 0);
    // The copy kept the write mark from before it was stored, so the read is noted here and would
    // go no further up.
    EXPECT_EQ(st->frame[0]->regs[6].liveness, LIVE_WRITTEN | LIVE_READ64);
}

TEST_F(PruneEnv, CallerFramesLinkOnlyTheirPreservedRegisters)
{
    drop_state(env->cur_state, true);
    env->cur_state = new_state(2);  // the callee's call instruction is 3
    env->store_every_state = true;
    ASSERT_EQ(visit(5, 4), 0);
    // head() assumes call instruction -1 and cannot be used for a callee. Here 5 ^ 3 = 6, so the
    // state sits in list 6.
    const u32 list = (5 ^ 3) % 16;
    ASSERT_EQ(count(explored[list]), 1u) << "hashed by instruction and call instruction";
    verifier_state* st = &explored[list]->state;
    verifier_frame* caller = env->cur_state->frame[0];
    // A call overwrites R0 to R5, so the caller's old values there can no longer be read. R6 and
    // up survive the call and need the link.
    EXPECT_EQ(caller->regs[5].parent, nullptr);
    EXPECT_EQ(caller->regs[6].parent, &st->frame[0]->regs[6]);
    EXPECT_EQ(env->cur_state->frame[1]->regs[0].parent, &st->frame[1]->regs[0]);
}

TEST_F(PruneEnv, SecondPathPrunedWhenItDiffersOnlyInUnreadValues)
{
    env->store_every_state = true;
    log_level(VLOG_FULL_TRACE);
    *cur_reg(6) = const_scalar(1);
    *cur_reg(7) = const_scalar(2);
    ASSERT_EQ(visit(4, 3), 0);
    verifier_state* st = &head(4)->state;
    // The continuation reads R6 only, and needed its exact value.
    ASSERT_EQ(mark_read_up(env.get(), cur_reg(6), cur_reg(6)->parent, LIVE_READ64), 0);
    // Set by hand in place of a backtracking run. Without it, R6 would match imprecisely whatever
    // its value.
    st->frame[0]->regs[6].precise = true;

    verifier_state* second = extra_state(1);
    second->frame[0]->regs[6] = const_scalar(1);
    second->frame[0]->regs[7] = const_scalar(99);
    next_path(second);
    // Closing the first path finishes its stored state. The next search can then clean it, which
    // is why R7, never read, loses its type below.
    EXPECT_EQ(st->branches_to_explore, 0u);
    // Makes sure that the precision seen after the hit was carried over from the explored state.
    env->cur_state->frame[0]->regs[6].precise = false;
    ASSERT_EQ(visit(4, 2), 1);
    EXPECT_EQ(head(4)->hits, 1);
    EXPECT_EQ(env->total_states, 1u);
    EXPECT_EQ(cur_reg(6)->liveness, LIVE_READ64) << "read mark taken from the explored state";
    EXPECT_EQ(st->frame[0]->regs[7].type, REG_NOT_INIT) << "unread values were forgotten";
    EXPECT_TRUE(st->frame[0]->regs[0].liveness & LIVE_DONE);
    // A hit records the step from 2 to 4 as well. The precision taken over from the explored state
    // is traced back through this path, and that walk needs to know where the path came from.
    ASSERT_EQ(env->cur_state->jump_history_len, 1u);
    EXPECT_EQ(env->cur_state->jump_history[0].idx, 4u);
    EXPECT_EQ(env->cur_state->jump_history[0].prev_idx, 2u);
    EXPECT_TRUE(cur_reg(6)->precise) << "precision taken from the explored state";
    EXPECT_NE(log().find("propagating r6\n"), std::string::npos) << log();

    // A third path with another R6 is a miss and is stored in front.
    verifier_state* third = extra_state(1);
    // R6 was read and is precise in the stored state, so the constant 1 does not cover 2.
    third->frame[0]->regs[6] = const_scalar(2);
    next_path(third);
    ASSERT_EQ(visit(4, 2), 0);
    EXPECT_EQ(entries(4), 2u);
    EXPECT_EQ(head(4)->next->state.at_insn, 4u);
    // The old entry is now second in the list and carries the miss. The new one in front has
    // become the parent of the current state.
    EXPECT_EQ(head(4)->next->misses, 1);
    EXPECT_EQ(env->cur_state->parent, &head(4)->state);
}

TEST_F(PruneEnv, HitMarksTheSpilledScalarsTheExploredStateNeeded)
{
    env->store_every_state = true;
    // Spills the constant 5 at fp-16, the same for both paths, so that just the marks on the
    // stored slot can make a difference.
    auto spill = [](verifier_state* st, bool precise) {
        ASSERT_EQ(resize_stack(st->frame[0], 16, false), 0);
        memset(st->frame[0]->slots[1].byte_kinds, SLOT_SPILL, 8);
        st->frame[0]->slots[1].spilled_reg = const_scalar(5);
        st->frame[0]->slots[1].spilled_reg.precise = precise;
    };
    spill(env->cur_state, false);
    ASSERT_EQ(visit(4, 3), 0);
    verifier_reg* stored = &head(4)->state.frame[0]->slots[1].spilled_reg;
    // Plays the part of a continuation that read the slot back and depended on its exact value.
    // Both marks are needed: an unread slot would pass nothing on.
    stored->liveness = LIVE_READ64;
    stored->precise = true;
    verifier_state* second = extra_state(1);
    spill(second, false);
    next_path(second);
    log_level(VLOG_FULL_TRACE);
    ASSERT_EQ(visit(4, 2), 1);
    EXPECT_TRUE(cur_frame()->slots[1].spilled_reg.precise);
    EXPECT_EQ(cur_frame()->slots[1].spilled_reg.liveness, LIVE_READ64);
    EXPECT_NE(log().find("propagating fp-16\n"), std::string::npos) << log();
}

TEST_F(PruneEnv, PrivilegedImpreciseScalarNeedNotMatchButUnprivilegedMust)
{
    for (bool privileged : {true, false}) {
        env->privileged = privileged;
        env->store_every_state = true;
        // Scalars are born precise for unprivileged loaders.
        *cur_reg(6) = scalar(0, 10, !privileged);
        ASSERT_EQ(visit(4, 3), 0);
        ASSERT_EQ(mark_read_up(env.get(), cur_reg(6), cur_reg(6)->parent, LIVE_READ64), 0);
        verifier_state* next = new_state(1);
        next->frame[0]->regs[6] = scalar(20, 30, !privileged);
        next_path(next);
        // Can be dropped at once, because next_path() made cur_state a clone with frames of its
        // own.
        drop_state(next, true);
        EXPECT_EQ(visit(4, 3), privileged ? 1 : 0) << (privileged ? "privileged" : "unprivileged");
        // Clears the lists and the current state, so that the unprivileged round cannot meet a
        // state stored in the privileged one.
        free_explored_states(env.get());
        drop_state(env->cur_state, true);
        env->cur_state = new_state(1);
    }
}

TEST_F(PruneEnv, RepeatedStateOnAnOpenPathIsAnInfiniteLoop)
{
    // The path comes back to a stored state that is still open with the same registers.
    log_level(VLOG_TRACE);
    env->store_every_state = true;
    *cur_reg(1) = const_scalar(0, LIVE_READ64);
    ASSERT_EQ(visit(2, 1), 0);
    // No branch count was closed between the two visits, so the stored state is an ancestor of the
    // current one. Equal registers then mean that nothing has changed around the loop, and the
    // answer is an error and not a hit.
    EXPECT_EQ(visit(2, 5), -EINVAL);
    EXPECT_EQ(log(), "infinite loop detected at insn 2\n");
}

TEST_F(PruneEnv, OpenStateWithOtherValuesHoldsBackStoring)
{
    // Other values on the open path are no loop: a miss, and no state is stored while the
    // stretch since the last one is short.
    *cur_reg(1) = const_scalar(0, LIVE_READ64);
    // Forces the first state in and is then switched off, so that the counters decide about the
    // second.
    env->store_every_state = true;
    ASSERT_EQ(visit(2, 1), 0);
    env->store_every_state = false;
    *cur_reg(1) = const_scalar(1, LIVE_READ64);
    // Ten jumps and fifty instructions would be enough to store at an ordinary prune point. The
    // open state met in the list raises the bar, and at 20 jumps it is reached.
    env->jumps_processed = 10;
    env->insns_processed = 50;
    EXPECT_EQ(visit(2, 5), 0);
    EXPECT_EQ(entries(2), 1u);
    env->jumps_processed = 20;
    EXPECT_EQ(visit(2, 5), 0);
    EXPECT_EQ(entries(2), 2u) << "a long stretch stores again";
}

TEST_F(PruneEnv, StoringNeedsTwoJumpsAndEightInstructions)
{
    struct {
        u32 jumps, insns;
        bool stored;
    } cases[] = {{1, 100, false}, {2, 7, false}, {2, 8, true}, {50, 50, true}};
    // Both limits must be met: 100 instructions with one jump do not store, nor do two jumps with
    // 7 instructions. The counters are measured from the last stored state, which is at zero for
    // each row.
    for (auto& c : cases) {
        env->jumps_processed = c.jumps;
        env->insns_processed = c.insns;
        ASSERT_EQ(visit(4, 3), 0);
        EXPECT_EQ(entries(4), c.stored ? 1u : 0u) << c.jumps << " jumps " << c.insns << " insns";
        EXPECT_EQ(env->cur_state->jump_history_len, c.stored ? 0u : 1u) << "jump recorded when not storing";
        free_explored_states(env.get());
        drop_state(env->cur_state, true);
        env->cur_state = new_state(1);
        // Storing moves these marks forward: after the row with 2 jumps and 8 instructions they
        // are 2 and 8. Left alone, they would shorten the stretch seen by the next row.
        env->jumps_at_last_state = env->insns_at_last_state = 0;
    }
}

TEST_F(PruneEnv, StatesThatKeepMissingLeaveTheirList)
{
    env->store_every_state = true;
    ASSERT_EQ(visit(4, 3), 0);
    explored_state_entry* first = head(4);
    // Finished and cleaned: freed at once when it is dropped.
    first->state.frame[0]->regs[6] = const_scalar(1, LIVE_READ64);
    first->state.frame[0]->regs[6].precise = true;
    // Closes the current path and, through its parent link, the stored state above it.
    update_branch_counts(env.get(), env->cur_state);
    drop_state(env->cur_state, true);
    env->cur_state = new_state(1);
    *cur_reg(6) = const_scalar(2);
    // With no hits to its credit, the entry is allowed three misses. The coming visit makes it
    // four, and the entry leaves the list.
    first->misses = 3;
    u32 peak = env->peak_states;
    ASSERT_EQ(visit(4, 3), 0);
    EXPECT_EQ(entries(4), 1u) << "the missing entry left, the new one came";
    EXPECT_NE(head(4), first);
    EXPECT_EQ(env->peak_states, peak) << "one freed, one stored";
    EXPECT_EQ(env->retired, nullptr);

    // One that is not cleaned yet (another call chain) is kept on `retired`.
    explored_state_entry* second = head(4);
    update_branch_counts(env.get(), env->cur_state);
    // The entry stays in its list, but its frame no longer has the current path's call
    // instruction, so the search does not clean it. Registers of other states can still hold
    // parent links into such a state, so it is unlinked and kept, not freed.
    second->state.frame[0]->call_insn = 9;
    second->misses = 3;
    drop_state(env->cur_state, true);
    env->cur_state = new_state(1);
    ASSERT_EQ(visit(4, 3), 0);
    EXPECT_EQ(env->retired, second);
    EXPECT_EQ(entries(4), 1u);
}

TEST_F(PruneEnv, UnprivilegedListsStopGrowingAt64)
{
    env->privileged = false;
    env->store_every_state = true;
    for (u32 i = 0; i < VERIFIER_STATES_PER_LIST + 1; i++) {
        *cur_reg(6) = const_scalar(i, LIVE_READ64);
        cur_reg(6)->precise = true;
        ASSERT_EQ(visit(4, 3), 0);
        // Closed by hand. An entry still open would be taken for an ancestor on the same path and
        // held to the loop rules instead.
        head(4)->state.branches_to_explore = 0;
        head(4)->misses = -1000;  // keep them all
    }
    // The list has to be longer than the cap before storing stops, so it settles at one entry
    // above it.
    EXPECT_EQ(entries(4), VERIFIER_STATES_PER_LIST + 1);
    *cur_reg(6) = const_scalar(1000, LIVE_READ64);
    cur_reg(6)->precise = true;
    // Refusing to store does not end the segment. The step is added to the history, as it is for
    // any miss without a stored state.
    u32 history = env->cur_state->jump_history_len;
    ASSERT_EQ(visit(4, 3), 0);
    EXPECT_EQ(entries(4), VERIFIER_STATES_PER_LIST + 1) << "no state stored past the cap";
    EXPECT_EQ(env->cur_state->jump_history_len, history + 1);
    EXPECT_EQ(env->max_states_per_insn, VERIFIER_STATES_PER_LIST + 1);
}

TEST_F(PruneEnv, StoreFailureIsReported)
{
    env->store_every_state = true;
    // Makes the very next allocation fail. The totals checked below must then look as if the visit
    // had not tried to store.
    host::alloc_fail_after = 0;
    EXPECT_EQ(visit(4, 3), -ENOMEM);
    host::alloc_fail_after = -1;
    EXPECT_EQ(entries(4), 0u);
    EXPECT_EQ(env->total_states, 0u);
}

// ---- Precision -----------------------------------------------------------------------------

// The current state at instruction `at`, below a stored parent whose registers are all scalars.
struct PrecisionEnv : PruneEnv {
    // Owned by `extra`. A second call of below_parent() points this at a new state, and the older
    // one stays alive until TearDown.
    verifier_state* parent = nullptr;

    // `at` is where the walk stands and `first` is where the current state's segment begins, so
    // backtracking undoes instructions at - 1 down to `first`. The registers on both sides are
    // rebuilt without marks, which lets a table test call this once per row.
    void below_parent(u32 at, u32 first)
    {
        parent = extra_state(1);
        for (u32 i = 0; i < VERIFIER_FP_REG; i++) {
            parent->frame[0]->regs[i] = const_scalar(i);
            *cur_reg(i) = const_scalar(i);
        }
        parent->last_idx = ~0u;  // stored at the start of its path
        env->cur_state->parent = parent;
        env->cur_state->first_idx = first;
        env->cur_idx = s32(at);
    }
    bool parent_precise(u32 r) const { return parent->frame[0]->regs[r].precise; }
};

TEST_F(PrecisionEnv, BacktracksMovesAndArithmeticToTheSources)
{
    set_insns({
        mov64_imm(6, 5),      // 0
        mov64_reg(7, 6),      // 1
        alu64_reg(BPF_OP_ADD, 7, 8),  // 2
        alu64_imm(BPF_OP_ADD, 7, 1),  // 3
        exit(),               // 4: where R7's bounds are used
    });
    below_parent(4, 0);
    log_level(VLOG_TRACE);
    // Instruction 4 is where the bounds are needed and has not run yet, so the walk starts by
    // undoing 3. Undoing the exit itself would make the tracker give up.
    ASSERT_EQ(mark_precise_chain(env.get(), 7), 0);
    EXPECT_TRUE(cur_reg(7)->precise);
    EXPECT_TRUE(parent_precise(8)) << "R8 reached the parent";
    EXPECT_FALSE(parent_precise(6)) << "R6 was a constant set on this path";
    EXPECT_FALSE(parent_precise(7));
    std::string text = log();
    EXPECT_EQ(text.find("last_idx 4 first_idx 0\n"), 0u) << text;
    // The masks have one bit per register, in hex. R7 is 80; the addition at 2 also needs R8 and
    // gives 180; the move at 1 swaps R7 for R6 and gives 140; the constant at 0 removes R6, which
    // leaves 100, R8, for the parent.
    EXPECT_NE(text.find("regs=80 stack=0 before 3: "), std::string::npos) << text;
    EXPECT_NE(text.find("regs=80 stack=0 before 2: "), std::string::npos) << text;
    EXPECT_NE(text.find("regs=180 stack=0 before 1: "), std::string::npos) << text;
    EXPECT_NE(text.find("regs=140 stack=0 before 0: "), std::string::npos) << text;
    EXPECT_NE(text.find("parent didn't have regs=100 stack=0 marks\n"), std::string::npos) << text;

    // Marked already: nothing to do again.
    log_level(VLOG_TRACE);
    // A register that is precise already ends the call at once, without even the opening log line.
    // Cases that trace the same register twice therefore have to clear its mark first.
    ASSERT_EQ(mark_precise_chain(env.get(), 7), 0);
    EXPECT_EQ(log(), "");
}

TEST_F(PrecisionEnv, FollowsValuesThroughStackSlots)
{
    set_insns({
        stx_mem(BPF_SZ_DW, 10, 6, -16),  // 0: fp-16 = R6
        ldx_mem(BPF_SZ_DW, 7, 10, -16),  // 1: R7 = fp-16
        stx_mem(BPF_SZ_DW, 10, 9, -24),  // 2: fp-24 = R9, never read back
        exit(),                          // 3
    });
    below_parent(3, 0);
    // Going back, the store to fp-24 is skipped because that slot is not wanted, the load swaps R7
    // for slot 1, and the store at 0 swaps slot 1 for R6, which is still wanted when the parent is
    // reached.
    ASSERT_EQ(mark_precise_chain(env.get(), 7), 0);
    EXPECT_TRUE(parent_precise(6));
    EXPECT_FALSE(parent_precise(7));
    EXPECT_FALSE(parent_precise(9)) << "a store to a slot nobody needs adds nothing";

    // A slot still in the mask at the parent marks the spilled scalar there.
    set_insns({mov64_imm(0, 0), ldx_mem(BPF_SZ_DW, 7, 10, -8), exit()});
    parent->frame[0]->regs[7].precise = false;
    cur_reg(7)->precise = false;
    ASSERT_EQ(resize_stack(parent->frame[0], 8, false), 0);
    memset(parent->frame[0]->slots[0].byte_kinds, SLOT_SPILL, 8);
    parent->frame[0]->slots[0].spilled_reg = const_scalar(3);
    ASSERT_EQ(mark_precise_chain(env.get(), 7), 0);
    EXPECT_TRUE(parent->frame[0]->slots[0].spilled_reg.precise);

    // Starting from a slot of the current state.
    ASSERT_EQ(resize_stack(cur_frame(), 8, false), 0);
    memset(cur_frame()->slots[0].byte_kinds, SLOT_SPILL, 8);
    cur_frame()->slots[0].spilled_reg = const_scalar(3);
    parent->frame[0]->slots[0].spilled_reg.precise = false;
    set_insns({mov64_imm(0, 0), mov64_imm(0, 0), exit()});
    // Takes the number of the slot, not its offset: 0 is fp-8.
    ASSERT_EQ(mark_precise_chain_slot(env.get(), 0), 0);
    EXPECT_TRUE(cur_frame()->slots[0].spilled_reg.precise);
    EXPECT_TRUE(parent->frame[0]->slots[0].spilled_reg.precise);
}

TEST_F(PrecisionEnv, RetracesJumpsThroughTheHistory)
{
    set_insns({
        mov64_reg(6, 8),  // 0
        ja(1),            // 1: to 3
        mov64_imm(6, 7),  // 2: not on this path
        exit(),           // 3
    });
    below_parent(3, 0);
    env->prev_idx = 1;
    env->cur_idx = 3;
    // Records that 3 was reached from 1, using the two indexes set above. Without the entry the
    // walk would step from 3 to 2, where the constant ends the search for R6 and R8 would stay
    // unmarked.
    ASSERT_EQ(record_jump(env.get(), env->cur_state), 0);
    ASSERT_EQ(mark_precise_chain(env.get(), 6), 0);
    EXPECT_TRUE(parent_precise(8)) << "the path came from 1, not from 2";
}

TEST_F(PrecisionEnv, ContinuesIntoOlderStatesBySegment)
{
    // grand (stored at 0) <- parent (stored at 2, segment 0..1) <- cur (segment 2..3)
    set_insns({
        mov64_reg(6, 9),  // 0
        mov64_reg(7, 6),  // 1
        mov64_reg(8, 7),  // 2
        exit(),           // 3
    });
    below_parent(3, 2);
    verifier_state* grand = extra_state(1);
    for (u32 i = 0; i < VERIFIER_FP_REG; i++)
        grand->frame[0]->regs[i] = const_scalar(i);
    grand->last_idx = ~0u;
    parent->parent = grand;
    parent->first_idx = 0;
    // Replaces the end marker from below_parent(), so the walk goes on through the parent's
    // segment. There, instruction 1 itself is undone too, as it ran before the state was stored.
    parent->last_idx = 1;
    // The wanted register changes at each step: R8 comes from R7 at 2, where the parent is marked;
    // R7 comes from R6 at 1, and R6 from R9 at 0, where grand is marked.
    ASSERT_EQ(mark_precise_chain(env.get(), 8), 0);
    EXPECT_TRUE(parent_precise(7));
    EXPECT_TRUE(grand->frame[0]->regs[9].precise);
    EXPECT_FALSE(grand->frame[0]->regs[6].precise);
    EXPECT_FALSE(grand->frame[0]->regs[7].precise);
}

TEST_F(PrecisionEnv, GivingUpMarksEveryScalarOnTheChain)
{
    // Instructions the tracker does not follow further back. Marking too much just costs pruning,
    // while a missed mark would let ranges that matter be ignored, so the fallback marks every
    // scalar.
    struct {
        const char* what;
        bpf_insn insn;
        // The register traced from instruction 2. It is chosen so that the row's instruction
        // concerns it, such as R7 as the base of the store or R0 as the result of a call.
        u32 regno;
    } cases[] = {
        {"subprogram call", call(1, BPF_CALL_SUBPROG), 0},
        {"exit", exit(), 0},
        {"store through the scalar", stx_mem(BPF_SZ_W, 7, 1, 0), 7},
        {"legacy packet load into R0", bpf_make(BPF_CLASS_LD | BPF_MODE_ABS | BPF_SZ_W, 0, 0, 0, 4), 0},
    };
    for (auto& c : cases) {
        set_insns({mov64_reg(0, 7), c.insn, exit()});
        below_parent(2, 0);
        ASSERT_EQ(mark_precise_chain(env.get(), c.regno), 0) << c.what;
        for (u32 i = 0; i < VERIFIER_FP_REG; i++) {
            EXPECT_TRUE(parent_precise(i)) << c.what << " R" << i;
            EXPECT_TRUE(cur_reg(i)->precise) << c.what << " R" << i;
        }
    }
}

TEST_F(PrecisionEnv, HelperResultHasNoEarlierSource)
{
    set_insns({mov64_reg(0, 8), call(1), exit()});
    below_parent(2, 0);
    // The helper call at 1 produces R0, so R0 leaves the mask there. The mask is then empty, and
    // the move at 0 is not followed to R8.
    ASSERT_EQ(mark_precise_chain(env.get(), 0), 0);
    EXPECT_FALSE(parent_precise(0));
    EXPECT_FALSE(parent_precise(8)) << "R0 before the call is not the result";
}

TEST_F(PrecisionEnv, SlotMissingInTheParentMarksEverything)
{
    // The value came through a slot the parent state had not grown yet: no way to follow it.
    set_insns({mov64_imm(0, 0), mov64_imm(0, 0), exit()});
    below_parent(2, 0);
    ASSERT_EQ(resize_stack(cur_frame(), 8, false), 0);
    memset(cur_frame()->slots[0].byte_kinds, SLOT_SPILL, 8);
    cur_frame()->slots[0].spilled_reg = const_scalar(3);
    // Neither move touches the stack, so slot 0 is still wanted when the walk reaches the parent,
    // whose stack is empty.
    ASSERT_EQ(mark_precise_chain_slot(env.get(), 0), 0);
    for (u32 i = 0; i < VERIFIER_FP_REG; i++)
        EXPECT_TRUE(parent_precise(i)) << "R" << i;
}

TEST_F(PrecisionEnv, InconsistenciesAreFaults)
{
    log_level(VLOG_STATS);
    // A helper call overwrites its argument registers, so a value cannot come from before it
    // through R2, which the message prints as bit 2, that is 4. Stack slots lie below R10, so a
    // load at offset +8 belongs to no slot.
    struct {
        const char* what;
        bpf_insn insn;
        u32 regno;
        const char* msg;
    } cases[] = {
        {"argument register live across a helper call", call(1), 2, "BUG regs 4\n"},
        {"load from above the frame pointer", ldx_mem(BPF_SZ_DW, 3, 10, 8), 3, "BUG spi -1\n"},
    };
    for (auto& c : cases) {
        // At this level the step-by-step trace is left out, so the whole log can be compared with
        // the one expected line.
        log_level(VLOG_STATS);
        set_insns({c.insn, exit()});
        below_parent(1, 0);
        EXPECT_EQ(mark_precise_chain(env.get(), c.regno), -EFAULT) << c.what;
        EXPECT_EQ(log(), c.msg) << c.what;
    }
    // Walking back past the start of the program.
    log_level(VLOG_STATS);
    set_insns({mov64_imm(0, 0), exit()});
    // The segment is said to begin at 5, behind the walk's position at 1. Going down, the walk
    // does not meet its end, and R3 is still wanted after instruction 0.
    below_parent(1, 5);
    EXPECT_EQ(mark_precise_chain(env.get(), 3), -EFAULT);
    EXPECT_NE(log().find("BUG backtracking idx "), std::string::npos) << log();

    // Only scalars have bounds to trace.
    *cur_reg(4) = pointer(REG_CTX, 0);
    EXPECT_EQ(mark_precise_chain(env.get(), 4), -EFAULT);
}

TEST_F(PrecisionEnv, UnprivilegedVerificationsDoNotTrack)
{
    // Scalars are born precise for such loaders, so there is nothing to trace and the call returns
    // before it looks at the register. The values here are built by hand without the mark, which
    // makes it visible that nothing was set.
    env->privileged = false;
    set_insns({mov64_reg(6, 8), exit()});
    below_parent(1, 0);
    *cur_reg(4) = pointer(REG_CTX, 0);
    EXPECT_EQ(mark_precise_chain(env.get(), 4), 0) << "no misuse check either";
    EXPECT_EQ(mark_precise_chain(env.get(), 6), 0);
    EXPECT_FALSE(cur_reg(6)->precise);
    EXPECT_FALSE(parent_precise(8));
}

}  // namespace
}  // namespace varnu
