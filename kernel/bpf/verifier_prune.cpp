// The verifier's state pruning: explored states recorded at prune points, the rule by which an
// explored state covers the current one, and the three kinds of bookkeeping that make the rule
// both sound and permissive enough:
//   - liveness: each register and stack slot of the current state points at the same register
//     in the last stored state (`parent`); a read walks up that chain, so a completely explored
//     state knows which of its values some continuation read, and only those must match;
//   - precision: a scalar whose exact bounds decided safety is marked precise in the states
//     that produced it (backtracking the instructions between stored states through their jump
//     histories); only precise scalars must match by range;
//   - branch counts: a stored state counts the paths still open below it; only states with no
//     open path are used for pruning, the others only to detect a loop that repeats a state.
//
// Invariants the parent links rely on: a register's parent points into a stored state that is
// an ancestor of the state holding it, and a stored state's arrays are never resized. States
// dropped from their lists while they may still be someone's parent go to `retired` and are
// freed with the lists at the end of the verification.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include "verifier_internal.h"

namespace varnu {

namespace {

// Storing heuristics: a new state after this many jumps and instructions since the last one;
// a state that is still being explored holds back storing for longer stretches; a state that
// misses much more often than it hits leaves its list.
constexpr u32 STORE_MIN_JUMPS = 2;
constexpr u32 STORE_MIN_INSNS = 8;
constexpr u32 LOOP_HOLD_JUMPS = 20;
constexpr u32 LOOP_HOLD_INSNS = 100;
constexpr s32 MISS_FACTOR = 3;
// Precision masks: 32 registers (only R0-R10 are used) and 64 stack slots.
constexpr u32 PRECISE_SLOTS = 64;

u32 read_flag(u32 liveness)
{
    if (liveness & LIVE_READ64)
        return LIVE_READ64;
    return liveness & LIVE_READ32;
}

explored_state_entry** explored_head(verifier_env* env, u32 insn_idx)
{
    const verifier_state* cur = env->cur_state;
    s32 call_insn = cur->frame[cur->top_frame]->call_insn;
    return &env->explored[(insn_idx ^ u32(call_insn)) % env->prog->len];
}

bool same_callsites(const verifier_state* a, const verifier_state* b)
{
    if (a->top_frame != b->top_frame)
        return false;
    for (u32 i = 0; i <= a->top_frame; i++)
        if (a->frame[i]->call_insn != b->frame[i]->call_insn)
            return false;
    return true;
}

// ---- Cleaning completely explored states ---------------------------------------------------

// Nothing will read the state's unread values any more: forget them, so that the comparison
// needs no liveness test beyond the first, and mark everything done so that a read reaching
// this state later is seen as the bug it is.
void clean_frame(verifier_env* env, verifier_frame* frame)
{
    for (u32 i = 0; i < VERIFIER_FP_REG; i++) {
        verifier_reg* reg = &frame->regs[i];
        u32 live = reg->liveness;
        reg->liveness |= LIVE_DONE;
        if (!(live & LIVE_READ))
            set_reg_not_init(env, reg);
    }
    for (u32 s = 0; s < frame->stack_bytes / 8; s++) {
        verifier_stack_slot* slot = &frame->slots[s];
        u32 live = slot->spilled_reg.liveness;
        slot->spilled_reg.liveness |= LIVE_DONE;
        if (!(live & LIVE_READ)) {
            set_reg_not_init(env, &slot->spilled_reg);
            memset(slot->byte_kinds, SLOT_INVALID, sizeof(slot->byte_kinds));
        }
    }
}

void clean_state(verifier_env* env, verifier_state* st)
{
    if (st->frame[0]->regs[BPF_R0].liveness & LIVE_DONE)
        return;  // cleaned before
    for (u32 i = 0; i <= st->top_frame; i++)
        clean_frame(env, st->frame[i]);
}

void clean_candidates(verifier_env* env, u32 insn_idx, explored_state_entry* list)
{
    for (explored_state_entry* e = list; e; e = e->next) {
        if (e->state.branches_to_explore || e->state.at_insn != insn_idx)
            continue;
        if (same_callsites(&e->state, env->cur_state))
            clean_state(env, &e->state);
    }
}

// ---- Equivalence ---------------------------------------------------------------------------

bool bounds_contain(const verifier_reg* old, const verifier_reg* cur)
{
    return old->umin_value <= cur->umin_value && old->umax_value >= cur->umax_value &&
           old->smin_value <= cur->smin_value && old->smax_value >= cur->smax_value &&
           tnum_in(old->var_off, cur->var_off);
}

// Type, union word and fixed offset: everything of a register's value before its id.
bool same_identity(const verifier_reg* old, const verifier_reg* cur)
{
    return !memcmp(old, cur, offsetof(verifier_reg, id));
}

bool stack_covers(verifier_env* env, const verifier_frame* old, const verifier_frame* cur, id_map_pair* idmap)
{
    for (u32 b = 0; b < old->stack_bytes; b++) {
        const verifier_stack_slot* os = &old->slots[b / 8];
        if (!(os->spilled_reg.liveness & LIVE_READ)) {
            b += 7;  // never read from here on: any contents do
            continue;
        }
        u8 kind = os->byte_kinds[b % 8];
        if (kind == SLOT_INVALID)
            continue;
        if (b >= cur->stack_bytes)
            return false;
        const verifier_stack_slot* cs = &cur->slots[b / 8];
        u8 cur_kind = cs->byte_kinds[b % 8];
        // Unknown data in the explored state was safe for every value, zero included.
        if (kind == SLOT_MISC && cur_kind == SLOT_ZERO)
            continue;
        if (kind != cur_kind)
            return false;
        if (b % 8 == 0 && kind == SLOT_SPILL && !reg_covers(env, &os->spilled_reg, &cs->spilled_reg, idmap))
            return false;
    }
    return true;
}

bool refs_equal(const verifier_frame* old, const verifier_frame* cur)
{
    if (old->held_ref_count != cur->held_ref_count)
        return false;
    return !old->held_ref_count ||
           !memcmp(old->held_refs, cur->held_refs, sizeof(acquired_ref) * old->held_ref_count);
}

bool frame_covers(verifier_env* env, const verifier_frame* old, const verifier_frame* cur)
{
    memset(env->id_map, 0, sizeof(env->id_map));
    for (u32 i = 0; i < VERIFIER_REGS; i++)
        if (!reg_covers(env, &old->regs[i], &cur->regs[i], env->id_map))
            return false;
    return stack_covers(env, old, cur, env->id_map) && refs_equal(old, cur);
}

// The active frame's registers hold exactly the same values: together with equivalence, the
// path has come back to a state it is still exploring.
bool states_repeat(const verifier_state* old, const verifier_state* cur)
{
    if (old->top_frame != cur->top_frame)
        return false;
    const verifier_frame* of = old->frame[old->top_frame];
    const verifier_frame* cf = cur->frame[cur->top_frame];
    for (u32 i = 0; i < VERIFIER_REGS; i++)
        if (memcmp(&of->regs[i], &cf->regs[i], VERIFIER_REG_VALUE_BYTES))
            return false;
    return true;
}

// ---- Liveness ------------------------------------------------------------------------------

// One register of a pruned path: old's read mark goes into cur and up cur's chain. Returns
// the flag given to cur (0 for none) or a negative error number.
int propagate_reg(verifier_env* env, const verifier_reg* old, verifier_reg* cur)
{
    u32 flag = read_flag(old->liveness);
    u32 cur_flag = read_flag(cur->liveness);
    if (cur_flag == LIVE_READ64 || !flag || cur_flag == flag)
        return 0;
    // old is not cur's child: its own write mark must not stop the walk.
    int err = mark_read_up(env, old, cur, flag);
    return err ? err : int(flag);
}

// ---- Precision -----------------------------------------------------------------------------

enum class backtrack : int { go_on = 0, give_up = 1 };

struct precise_masks {
    u32 regs;
    u64 stack;
    bool empty() const { return !regs && !stack; }
};

void backtracking_warning() { WARN_ONCE(1, "verifier backtracking bug"); }

bool spilled_scalar(const verifier_frame* frame, u32 slot)
{
    return slot < frame->stack_bytes / 8 && frame->slots[slot].byte_kinds[0] == SLOT_SPILL &&
           frame->slots[slot].spilled_reg.type == REG_SCALAR;
}

// Bounds can no longer be traced to their sources: every scalar anywhere on the chain counts.
void mark_all_precise(verifier_state* st)
{
    for (; st; st = st->parent) {
        for (u32 f = 0; f <= st->top_frame; f++) {
            verifier_frame* frame = st->frame[f];
            for (u32 i = 0; i < VERIFIER_FP_REG; i++)
                if (frame->regs[i].type == REG_SCALAR)
                    frame->regs[i].precise = true;
            for (u32 s = 0; s < frame->stack_bytes / 8; s++)
                if (spilled_scalar(frame, s))
                    frame->slots[s].spilled_reg.precise = true;
        }
    }
}

// The slot of an 8-byte access at off from the frame pointer; -EFAULT for one outside the
// tracked 64 (the memory checks let none such through).
int slot_of(verifier_env* env, s16 off, u32* slot)
{
    int spi = (-int(off) - 1) / 8;
    if (spi < 0 || spi >= int(PRECISE_SLOTS)) {
        verifier_msg(env, "BUG spi %d\n", spi);
        backtracking_warning();
        return -EFAULT;
    }
    *slot = u32(spi);
    return 0;
}

// Which values before instruction idx produced the ones in m: 0 (m updated), 1 to give up, or
// a negative error number.
int backtrack_insn(verifier_env* env, u32 idx, precise_masks* m)
{
    const bpf_insn* insn = &env->prog->insns[idx];
    if (!insn->code)
        return 0;  // second half of a 64-bit immediate load
    if (env->log.log_level & VLOG_ANY_TRACE) {
        verifier_msg(env, "regs=%x stack=%llx before ", m->regs, (unsigned long long)m->stack);
        log_insn(env, idx, insn);
    }
    u8 cls = insn->code & 0x07;
    u8 op = insn->code & 0xf0;
    u8 mode = insn->code & 0xe0;
    bool dw = (insn->code & 0x18) == BPF_SZ_DW;
    u32 dreg = 1u << bpf_dst(*insn);
    u32 sreg = 1u << bpf_src(*insn);
    bool reg_src = insn->code & BPF_SRC_X;
    u32 slot;
    int err;

    switch (cls) {
    case BPF_CLASS_ALU:
    case BPF_CLASS_ALU64:
        if (!(m->regs & dreg))
            return 0;
        if (op == BPF_OP_MOV) {
            m->regs &= ~dreg;
            if (reg_src)
                m->regs |= sreg;
        } else if (reg_src && op != BPF_OP_END && op != BPF_OP_NEG) {
            // The source bit of a byte swap selects its order; negation has no source.
            m->regs |= sreg;
        }
        return 0;
    case BPF_CLASS_LDX:
        if (!(m->regs & dreg))
            return 0;
        m->regs &= ~dreg;
        if (bpf_src(*insn) != BPF_R10 || !dw)
            return 0;
        if ((err = slot_of(env, insn->off, &slot)))
            return err;
        m->stack |= 1ull << slot;
        return 0;
    case BPF_CLASS_ST:
    case BPF_CLASS_STX:
        if (m->regs & dreg)
            return int(backtrack::give_up);  // a scalar used as an address
        if (bpf_dst(*insn) != BPF_R10 || !dw)
            return 0;
        if ((err = slot_of(env, insn->off, &slot)))
            return err;
        if (!(m->stack & (1ull << slot)))
            return 0;
        // An atomic add keeps the slot's previous value as one of the sources.
        if (mode != BPF_MODE_ATOMIC)
            m->stack &= ~(1ull << slot);
        if (cls == BPF_CLASS_STX)
            m->regs |= sreg;
        return 0;
    case BPF_CLASS_JMP:
    case BPF_CLASS_JMP32:
        if (op == BPF_OP_CALL) {
            if (bpf_src(*insn) == BPF_CALL_SUBPROG)
                return int(backtrack::give_up);
            m->regs &= ~1u;
            if (m->regs & 0x3e) {
                // Arguments are not readable after a call.
                verifier_msg(env, "BUG regs %x\n", m->regs);
                backtracking_warning();
                return -EFAULT;
            }
        } else if (op == BPF_OP_EXIT) {
            return int(backtrack::give_up);
        }
        return 0;
    case BPF_CLASS_LD:
        if (mode == BPF_MODE_ABS || mode == BPF_MODE_IND)
            // The result goes to R0 whatever the destination field says.
            return (m->regs & (dreg | 1u)) ? int(backtrack::give_up) : 0;
        m->regs &= ~dreg;
        return 0;
    }
    return 0;
}

// The instruction before idx on the path of st: the jump that reached idx, or idx - 1.
u32 prev_insn(const verifier_state* st, u32 idx, u32* history)
{
    if (*history && st->jump_history[*history - 1].idx == idx) {
        --*history;
        return st->jump_history[*history].prev_idx;
    }
    return idx - 1;
}

// Marks reg precise; whether that was new.
bool set_precise(verifier_reg* reg)
{
    bool fresh = !reg->precise;
    reg->precise = true;
    return fresh;
}

// Steps 3-5 of the marking: the current state first, its current instruction skipped, then
// the parents by their recorded segments.
int backtrack_chain(verifier_env* env, precise_masks m)
{
    verifier_state* st = env->cur_state;
    u32 last_idx = u32(env->cur_idx);
    u32 first_idx = st->first_idx;
    bool skip_first = true;
    u32 len = env->prog->len;

    for (;;) {
        if (env->log.log_level & VLOG_ANY_TRACE)
            verifier_msg(env, "last_idx %d first_idx %d\n", last_idx, first_idx);
        u32 history = st->jump_history_len;
        // A state stored at the very start of a path has no instruction of its own to retrace.
        bool empty_segment = !skip_first && last_idx >= len;
        for (u32 i = last_idx; !empty_segment;) {
            if (skip_first) {
                skip_first = false;
            } else {
                int r = backtrack_insn(env, i, &m);
                if (r < 0)
                    return r;
                if (r == int(backtrack::give_up)) {
                    mark_all_precise(env->cur_state);
                    return 0;
                }
            }
            if (m.empty())
                return 0;
            if (i == first_idx)
                break;
            i = prev_insn(st, i, &history);
            if (i >= len) {
                verifier_msg(env, "BUG backtracking idx %d\n", i);
                backtracking_warning();
                return -EFAULT;
            }
        }
        st = st->parent;
        if (!st)
            return 0;

        bool new_marks = false;
        verifier_frame* frame = st->frame[st->top_frame];
        for (u32 i = 0; i < VERIFIER_REGS; i++) {
            if (!(m.regs & (1u << i)))
                continue;
            if (frame->regs[i].type != REG_SCALAR)
                m.regs &= ~(1u << i);
            else
                new_marks |= set_precise(&frame->regs[i]);
        }
        for (u32 s = 0; s < PRECISE_SLOTS; s++) {
            if (!(m.stack & (1ull << s)))
                continue;
            if (s >= frame->stack_bytes / 8) {
                // The value came from a frame this state does not show (a caller's stack
                // reached through a pointer): no way to follow it.
                mark_all_precise(env->cur_state);
                return 0;
            }
            if (!spilled_scalar(frame, s))
                m.stack &= ~(1ull << s);
            else
                new_marks |= set_precise(&frame->slots[s].spilled_reg);
        }
        if (env->log.log_level & VLOG_ANY_TRACE) {
            log_frame_state(env, frame);
            verifier_msg(env, "parent %s regs=%x stack=%llx marks\n", new_marks ? "didn't have" : "already had",
                         m.regs, (unsigned long long)m.stack);
        }
        if (m.empty() || !new_marks)
            return 0;
        last_idx = st->last_idx;
        first_idx = st->first_idx;
    }
}

int mark_precise_start(verifier_env* env, precise_masks m)
{
    if (!env->privileged)
        return 0;  // every scalar is born precise
    verifier_frame* frame = active_frame(env);
    bool new_marks = false;
    for (u32 i = 0; i < VERIFIER_REGS; i++) {
        if (!(m.regs & (1u << i)))
            continue;
        if (frame->regs[i].type != REG_SCALAR) {
            WARN_ONCE(1, "backtracing misuse");
            return -EFAULT;
        }
        if (set_precise(&frame->regs[i]))
            new_marks = true;
        else
            m.regs &= ~(1u << i);
    }
    for (u32 s = 0; s < PRECISE_SLOTS; s++) {
        if (!(m.stack & (1ull << s)))
            continue;
        if (!spilled_scalar(frame, s))
            m.stack = 0;
        else if (set_precise(&frame->slots[s].spilled_reg))
            new_marks = true;
        else
            m.stack &= ~(1ull << s);
    }
    if (!new_marks || m.empty())
        return 0;
    return backtrack_chain(env, m);
}

// A pruned path relied on old's precise scalars: the values that produced them on this path
// must be precise too.
int propagate_precision(verifier_env* env, const verifier_state* old)
{
    const verifier_frame* frame = old->frame[old->top_frame];
    for (u32 i = 0; i < VERIFIER_FP_REG; i++) {
        const verifier_reg* reg = &frame->regs[i];
        if (reg->type != REG_SCALAR || !reg->precise)
            continue;
        if (env->log.log_level & VLOG_FULL_TRACE)
            verifier_msg(env, "propagating r%d\n", i);
        int err = mark_precise_chain(env, i);
        if (err < 0)
            return err;
    }
    for (u32 s = 0; s < frame->stack_bytes / 8 && s < PRECISE_SLOTS; s++) {
        if (!spilled_scalar(frame, s) || !frame->slots[s].spilled_reg.precise)
            continue;
        if (env->log.log_level & VLOG_FULL_TRACE)
            verifier_msg(env, "propagating fp%d\n", -8 * (int(s) + 1));
        int err = mark_precise_chain_slot(env, s);
        if (err < 0)
            return err;
    }
    return 0;
}

// ---- The lists -----------------------------------------------------------------------------

void free_entry(explored_state_entry* e)
{
    drop_state(&e->state, false);
    kfree(e);
}

void free_list(explored_state_entry* e)
{
    while (e) {
        explored_state_entry* next = e->next;
        free_entry(e);
        e = next;
    }
}

// Takes e (already unlinked) out of use: freed at once when it is completely explored and
// cleaned, else kept until the end, since a path may still point into it.
void drop_entry(verifier_env* env, explored_state_entry* e)
{
    if (e->state.frame[0]->regs[BPF_R0].liveness & LIVE_DONE) {
        WARN_ONCE(e->state.branches_to_explore, "BUG live_done but branches_to_explore %d\n",
                  e->state.branches_to_explore);
        free_entry(e);
        env->peak_states--;
        return;
    }
    e->next = env->retired;
    env->retired = e;
}

// The current state becomes the parent of the path from here on.
int store_state(verifier_env* env, u32 insn_idx, explored_state_entry** head)
{
    verifier_state* cur = env->cur_state;
    auto* e = static_cast<explored_state_entry*>(kzalloc(sizeof(explored_state_entry), GFP_KERNEL));
    if (!e)
        return -ENOMEM;
    int err = clone_state(&e->state, cur);
    if (err) {
        free_entry(e);
        return err;
    }
    env->total_states++;
    env->peak_states++;
    env->jumps_at_last_state = env->jumps_processed;
    env->insns_at_last_state = env->insns_processed;
    verifier_state* st = &e->state;
    st->at_insn = insn_idx;
    WARN_ONCE(st->branches_to_explore != 1, "BUG is_state_visited:branches_to_explore=%d insn %d\n",
              st->branches_to_explore, insn_idx);
    cur->parent = st;
    cur->first_idx = insn_idx;
    kfree(cur->jump_history);
    cur->jump_history = nullptr;
    cur->jump_history_len = 0;
    e->next = *head;
    *head = e;

    // Reads from here on mark the stored copy. A caller's R0-R5 are not readable in a callee
    // and are rewritten on return, so they keep their links.
    for (u32 j = 0; j <= cur->top_frame; j++) {
        verifier_frame* frame = cur->frame[j];
        verifier_frame* stored = st->frame[j];
        for (u32 i = j < cur->top_frame ? BPF_R6 : BPF_R0; i < VERIFIER_FP_REG; i++)
            frame->regs[i].parent = &stored->regs[i];
        for (u32 i = 0; i < VERIFIER_FP_REG; i++)
            frame->regs[i].liveness = LIVE_NONE;
        for (u32 s = 0; s < frame->stack_bytes / 8; s++) {
            frame->slots[s].spilled_reg.liveness = LIVE_NONE;
            frame->slots[s].spilled_reg.parent = &stored->slots[s].spilled_reg;
        }
    }
    return 0;
}

}  // namespace

// ---- Interface -----------------------------------------------------------------------------

bool ids_correspond(u32 old_id, u32 cur_id, id_map_pair* idmap)
{
    for (u32 i = 0; i < VERIFIER_ID_PAIRS; i++) {
        if (!idmap[i].old) {
            idmap[i] = id_map_pair{old_id, cur_id};
            return true;
        }
        if (idmap[i].old == old_id)
            return idmap[i].cur == cur_id;
    }
    // More ids than registers and slots can hold.
    WARN_ON_ONCE(1);
    return false;
}

bool reg_covers(verifier_env* env, const verifier_reg* old, const verifier_reg* cur, id_map_pair* idmap)
{
    if (!(old->liveness & LIVE_READ))
        return true;
    bool equal = !memcmp(old, cur, VERIFIER_REG_VALUE_BYTES);
    if (old->type == REG_STACK)
        return equal && old->frame_index == cur->frame_index;
    if (equal || old->type == REG_NOT_INIT)
        return true;
    if (cur->type == REG_NOT_INIT)
        return false;
    switch (old->type) {
    case REG_SCALAR:
        if (env->no_prune_scalars || cur->type != REG_SCALAR)
            return false;
        if (!old->precise && !cur->precise)
            return true;
        return bounds_contain(old, cur);
    case REG_MAP_VALUE:
        return same_identity(old, cur) && bounds_contain(old, cur);
    case REG_MAP_VALUE_OR_NULL:
        return cur->type == REG_MAP_VALUE_OR_NULL && same_identity(old, cur) &&
               ids_correspond(old->id, cur->id, idmap);
    case REG_PKT_META:
    case REG_PKT:
        if (cur->type != old->type || old->pkt_range > cur->pkt_range || old->off != cur->off)
            return false;
        if (old->id && !ids_correspond(old->id, cur->id, idmap))
            return false;
        return bounds_contain(old, cur);
    default:
        return false;
    }
}

bool states_covered(verifier_env* env, const verifier_state* old, const verifier_state* cur)
{
    if (old->top_frame != cur->top_frame)
        return false;
    if (old->speculative && !cur->speculative)
        return false;
    if (old->held_lock_id != cur->held_lock_id)
        return false;
    for (u32 i = 0; i <= old->top_frame; i++) {
        if (old->frame[i]->call_insn != cur->frame[i]->call_insn)
            return false;
        if (!frame_covers(env, old->frame[i], cur->frame[i]))
            return false;
    }
    return true;
}

int mark_read_up(verifier_env* env, const verifier_reg* reg, verifier_reg* parent, u32 flag)
{
    bool writes = parent == reg->parent;
    u32 steps = 0;
    while (parent) {
        if (writes && (reg->liveness & LIVE_WRITTEN))
            break;  // the value read was produced after the parent state
        if (parent->liveness & LIVE_DONE) {
            verifier_msg(env, "verifier BUG type %s var_off %lld off %d\n", reg_type_name(parent->type),
                         (long long)parent->var_off.value, parent->off);
            return -EFAULT;
        }
        if ((parent->liveness & LIVE_READ) == flag || (parent->liveness & LIVE_READ64))
            break;  // marked before, and so is the rest of the chain
        parent->liveness |= flag;
        if (flag == LIVE_READ64)
            parent->liveness &= ~LIVE_READ32;
        reg = parent;
        parent = reg->parent;
        writes = true;
        steps++;
    }
    env->mark_read = max(env->mark_read, steps);
    return 0;
}

int propagate_live(verifier_env* env, const verifier_state* old, verifier_state* cur)
{
    if (old->top_frame != cur->top_frame) {
        WARN(1, "propagate_live: parent frame %d current frame %d\n", old->top_frame, cur->top_frame);
        return -EFAULT;
    }
    for (u32 f = 0; f <= old->top_frame; f++) {
        const verifier_frame* of = old->frame[f];
        verifier_frame* cf = cur->frame[f];
        for (u32 i = f < old->top_frame ? BPF_R6 : BPF_R0; i < VERIFIER_FP_REG; i++) {
            verifier_reg* reg = &cf->regs[i];
            int r = propagate_reg(env, &of->regs[i], reg);
            if (r < 0)
                return r;
            if (r == int(LIVE_READ64) && reg->low32_def) {
                // The continuation reads all 64 bits of a value written as 32.
                env->aux[reg->low32_def - 1].needs_zext = true;
                reg->low32_def = 0;
            }
        }
        u32 slots = min(of->stack_bytes, cf->stack_bytes) / 8;
        for (u32 s = 0; s < slots; s++) {
            int r = propagate_reg(env, &of->slots[s].spilled_reg, &cf->slots[s].spilled_reg);
            if (r < 0)
                return r;
        }
    }
    return 0;
}

int record_jump(verifier_env* env, verifier_state* st)
{
    u32 n = st->jump_history_len + 1;
    auto* grown = static_cast<jump_history_entry*>(krealloc(st->jump_history, sizeof(jump_history_entry) * n, GFP_KERNEL));
    if (!grown)
        return -ENOMEM;
    grown[n - 1] = jump_history_entry{u32(env->cur_idx), u32(env->prev_idx)};
    st->jump_history = grown;
    st->jump_history_len = n;
    return 0;
}

void update_branch_counts(verifier_env* env, verifier_state* st)
{
    (void)env;
    for (; st; st = st->parent) {
        if (!st->branches_to_explore) {
            // Counting went wrong; leave the count as it is rather than wrap it.
            WARN_ONCE(1, "BUG update_branch_counts:branches_to_explore=%d\n", -1);
            return;
        }
        if (--st->branches_to_explore)
            return;
    }
}

int mark_precise_chain(verifier_env* env, u32 regno)
{
    if (regno >= VERIFIER_REGS) {
        if (!env->privileged)
            return 0;
        WARN_ONCE(1, "backtracing misuse");
        return -EFAULT;
    }
    return mark_precise_start(env, precise_masks{1u << regno, 0});
}

int mark_precise_chain_slot(verifier_env* env, u32 slot)
{
    if (slot >= PRECISE_SLOTS)
        return 0;  // no tracked stack holds it: nothing to mark
    return mark_precise_start(env, precise_masks{0, 1ull << slot});
}

int is_state_visited(verifier_env* env, u32 insn_idx)
{
    verifier_state* cur = env->cur_state;
    cur->last_idx = u32(env->prev_idx);
    if (!env->aux[insn_idx].is_prune_point)
        return 0;

    bool store_new = env->store_every_state;
    if (env->jumps_processed - env->jumps_at_last_state >= STORE_MIN_JUMPS &&
        env->insns_processed - env->insns_at_last_state >= STORE_MIN_INSNS)
        store_new = true;

    explored_state_entry** head = explored_head(env, insn_idx);
    clean_candidates(env, insn_idx, *head);

    u32 candidates_seen = 0;
    explored_state_entry** link = head;
    while (explored_state_entry* e = *link) {
        candidates_seen++;
        if (e->state.at_insn != insn_idx) {
            link = &e->next;
            continue;
        }
        if (e->state.branches_to_explore) {
            // A path below e is still open: this may be that path, come round again.
            if (states_repeat(&e->state, cur) && states_covered(env, &e->state, cur)) {
                log_source_line(env, insn_idx, "; ");
                verifier_msg(env, "infinite loop detected at insn %d\n", insn_idx);
                return -EINVAL;
            }
            if (env->jumps_processed - env->jumps_at_last_state < LOOP_HOLD_JUMPS &&
                env->insns_processed - env->insns_at_last_state < LOOP_HOLD_INSNS)
                store_new = false;
        } else if (states_covered(env, &e->state, cur)) {
            e->hits++;
            int err = propagate_live(env, &e->state, cur);
            if (!err)
                err = record_jump(env, cur);
            if (!err)
                err = propagate_precision(env, &e->state);
            return err ? err : 1;
        }
        if (store_new)
            e->misses++;
        if (e->misses > MISS_FACTOR * e->hits + MISS_FACTOR) {
            *link = e->next;
            drop_entry(env, e);
            continue;
        }
        link = &e->next;
    }
    env->max_states_per_insn = max(env->max_states_per_insn, candidates_seen);

    if ((!env->privileged && candidates_seen > VERIFIER_STATES_PER_LIST) || !store_new)
        return record_jump(env, cur);
    return store_state(env, insn_idx, head);
}

void free_explored_states(verifier_env* env)
{
    if (env->explored) {
        for (u32 i = 0; i < env->prog->len; i++) {
            free_list(env->explored[i]);
            env->explored[i] = nullptr;
        }
    }
    free_list(env->retired);
    env->retired = nullptr;
}

}  // namespace varnu
