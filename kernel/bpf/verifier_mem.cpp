// The verifier's memory checks: register operands (liveness, 32-bit definitions), loads and
// stores through every pointer type with their alignment rules, the stack's spill and fill
// tracking, atomic adds, legacy packet loads and the memory arguments of helpers.
#include <net/bpf_sock_views.h>
#include <varnu/bpf_verifier.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/string.h>

#include "verifier_internal.h"

namespace varnu {

namespace {

// Checks work per instruction on the active frame's registers. check_reg_operand records a
// register's use or definition, and check_memory_access then sends a load or store to the rules of
// the base register's type and gives a loaded register its new state. Stack accesses end in
// stack_write and stack_read, which share 8-byte slots holding one kind per byte plus one saved
// register state. Atomic adds run through check_memory_access twice, while helper arguments have
// their own path that reuses the packet, map and slot rules. Failures come back as negative error
// codes, mostly with a message in the verifier log.
constexpr u32 FLOW_KEYS_BYTES = 56;
constexpr u8 PSEUDO_CALL = 1;

// These three masks split the BPF opcode byte: class in the low three bits, size in the next two,
// mode in the top three. For example 0x79 gives class 0x01, size 0x18 and mode 0x60, an 8-byte
// memory load.
u8 insn_class(const bpf_insn* insn) { return insn->code & 0x07; }
u8 insn_size_code(const bpf_insn* insn) { return insn->code & 0x18; }
u8 insn_mode(const bpf_insn* insn) { return insn->code & 0xe0; }

// Turns an opcode size field into bytes. Any other value gives -1, which check_memory_access
// rejects before using the size.
int size_code_bytes(u32 size_code)
{
    switch (size_code) {
    case BPF_SZ_W:
        return 4;
    case BPF_SZ_H:
        return 2;
    case BPF_SZ_B:
        return 1;
    case BPF_SZ_DW:
        return 8;
    }
    return -1;
}

// Register numbers in instructions refer to the innermost frame, so this is looked up afresh by
// each check instead of being kept across calls.
verifier_reg* cur_regs(verifier_env* env) { return active_frame(env)->regs; }

// Pointers that a stack slot keeps as a spilled register.
bool reg_type_spillable(u32 t) { return t != REG_SCALAR && t != REG_NOT_INIT && t != REG_TP_BUFFER; }

// A scalar counts as zero only when all its bits are known, so an unknown value that merely might
// be zero does not qualify.
bool reg_known_zero(const verifier_reg* reg)
{
    return reg->type == REG_SCALAR && tnum_known_as(reg->var_off, 0);
}

// The kind of the byte at fp offset `off` within its slot.
u32 slot_byte(s32 off) { return u32(-off - 1) & 7; }

// Spills and fills copy the value with its precision; the destination keeps its own
// liveness chain and marks and its 32-bit definition.
void copy_reg_keep_parent(verifier_reg* dst, const verifier_reg* src)
{
    // These three fields belong to the place, not to the value. Copying them from the source would
    // link the destination into the wrong liveness chain.
    verifier_reg* parent = dst->parent;
    u32 liveness = dst->liveness;
    s32 low32_def = dst->low32_def;
    *dst = *src;
    dst->parent = parent;
    dst->liveness = liveness;
    dst->low32_def = low32_def;
}

// Records the deepest byte used by the subprogram that owns the frame, which may be a caller of
// the active one. With stack_use at 16, an access at -24 raises it to 24, and a later one at -8
// changes nothing.
void update_stack_use(verifier_env* env, const verifier_frame* frame, s32 off)
{
    subprog_record* sp = &env->subprogs[frame->subprog_index];
    if (off < 0 && u32(-off) > sp->stack_use)
        sp->stack_use = u16(-off);
}

// Liveness is kept per slot and not per byte, so even a one-byte read marks the whole slot as read
// in 64 bits.
int mark_slot_read(verifier_env* env, verifier_stack_slot* slot)
{
    return mark_read_up(env, &slot->spilled_reg, slot->spilled_reg.parent, LIVE_READ64);
}

const char* alignment_word(u32 type)
{
    switch (type) {
    case REG_CTX:
        return "context ";
    case REG_MAP_VALUE:
        return "value ";
    case REG_STACK:
        return "stack ";
    case REG_FLOW_KEYS:
        return "flow keys ";
    case REG_SOCK:
        return "sock ";
    case REG_SOCK_COMMON:
        return "sock_common ";
    case REG_TCP_SOCK:
        return "tcp_sock ";
    case REG_XDP_SOCK:
        return "xdp_sock ";
    }
    return "";
}

// One range [off, off + size) against the map's value.
int check_map_value_span(verifier_env* env, const verifier_reg* reg, s64 off, s64 size, bool zero_size_ok)
{
    // The end is exclusive: with value_size 16, offset 12 and size 4 pass, while offset 13 and
    // size 4 fail. An empty range passes only if the caller allows it, and may then sit right at
    // the end.
    u32 value_size = reg->map_ptr->value_size;
    if (off < 0 || size < 0 || (size == 0 && !zero_size_ok) || off + size > s64(value_size)) {
        verifier_msg(env, "invalid access to map value, value_size=%d off=%d size=%d\n", int(value_size),
                     int(off), int(size));
        return -EACCES;
    }
    return 0;
}

// A frozen map that programs may only read, read at a constant offset, is known now.
bool map_value_is_constant(const verifier_reg* reg)
{
    const bpf_map* map = reg->map_ptr;
    return tnum_is_known(reg->var_off) && map->frozen && (map->map_flags & BPF_MAPF_RDONLY_PROG) &&
           map->ops && map->ops->direct_value_addr;
}

// Loads 1, 2, 4 or 8 bytes from the map's own memory and zero-extends them into val. The range of
// the value is not checked here, so check_map_value_range must have accepted the access first.
int read_map_constant(const bpf_map* map, s64 off, int size, u64* val)
{
    u64 addr;
    // The map callback takes a 32-bit offset, so a wider or negative one has to be refused before
    // the conversion cuts it.
    if (off < 0 || off > 0xffffffffll)
        return -EINVAL;
    int err = map->ops->direct_value_addr(map, &addr, u32(off));
    if (err)
        return err;
    const void* ptr = reinterpret_cast<const void*>(uintptr_t(addr + u64(off)));
    switch (size) {
    case 1: {
        u8 v;
        memcpy(&v, ptr, 1);
        *val = v;
        return 0;
    }
    case 2: {
        u16 v;
        memcpy(&v, ptr, 2);
        *val = v;
        return 0;
    }
    case 4: {
        u32 v;
        memcpy(&v, ptr, 4);
        *val = v;
        return 0;
    }
    case 8:
        memcpy(val, ptr, 8);
        return 0;
    }
    return -EINVAL;
}

// Sends the access to the field rules of the given socket view. A type without a view here is
// refused.
bool sock_view_access_ok(u32 type, int off, int size, ctx_access_type access, ctx_access_info* info)
{
    switch (type) {
    case REG_SOCK:
        return sock_access_ok(off, size, access, info);
    case REG_SOCK_COMMON:
        return sock_common_access_ok(off, size, access, info);
    case REG_TCP_SOCK:
        return tcp_sock_access_ok(off, size, access, info);
    case REG_XDP_SOCK:
        return xdp_sock_access_ok(off, size, access, info);
    }
    return false;
}

// Spilling register v into slot s.
void spill_reg(verifier_stack_slot* slot, const verifier_reg* v)
{
    copy_reg_keep_parent(&slot->spilled_reg, v);
    // The spill replaces the whole slot, so the written mark shows that later reads see this value
    // and not the one from the parent state.
    slot->spilled_reg.liveness |= LIVE_WRITTEN;
    // All eight bytes carry the spill kind. Both stack paths test byte 0 to recognise a spill, and
    // stack_read checks the rest before a full fill.
    for (u8& kind : slot->byte_kinds)
        kind = SLOT_SPILL;
}

int stack_write(verifier_env* env, u32 insn_idx, verifier_frame* frame, s32 off, int size, s32 value_regno)
{
    // Offsets are negative and grow downwards in slots of 8. A 4-byte store at -12 needs
    // round_up(12, 8) = 16 bytes of tracked stack and lands in slot 11 / 8 = 1, at byte kinds 3,
    // 2, 1 and 0. One slot is enough because check_access_alignment forces stack accesses to be
    // aligned, so none crosses a slot boundary.
    u32 need = round_up(u32(-off), 8u);
    if (need > frame->stack_bytes) {
        int err = resize_stack(frame, need, true);
        if (err)
            return err;
    }
    verifier_stack_slot* slot = &frame->slots[(-off - 1) / 8];
    verifier_reg* regs = cur_regs(env);
    // A null v means no source register, as for the write half of an atomic add. The data then
    // counts as initialised but unknown.
    verifier_reg* v = value_regno >= 0 ? &regs[value_regno] : nullptr;

    if (!env->privileged) {
        // For an unprivileged program a partial overwrite of a spilled register is an error. A
        // privileged one may do it, and the slot degrades to plain data below.
        if (size < 8 && slot->byte_kinds[0] == SLOT_SPILL) {
            verifier_msg(env, "attempt to corrupt spilled pointer on stack\n");
            return -EACCES;
        }
        // The instruction is flagged when an unprivileged program spills a pointer or writes to
        // bytes that were not initialised yet.
        bool barrier = v && reg_type_spillable(v->type);
        for (int i = 0; i < size && !barrier; i++)
            barrier = slot->byte_kinds[i] == SLOT_INVALID;
        if (barrier)
            env->aux[insn_idx].spill_barrier = true;
    }

    // A non-zero constant stored whole by a privileged program keeps its value in the slot, so a
    // later fill gets the constant back. Zero is left out because it is tracked byte by byte as
    // SLOT_ZERO further down.
    if (v && size == 8 && env->privileged && v->type == REG_SCALAR && tnum_is_known(v->var_off) &&
        v->var_off.value != 0) {
        // Precision tracking can follow a spill back only through an explicit frame pointer
        // address. When the slot is reached through another register, the value is made precise
        // now, since a later walk could not find this store.
        if (bpf_dst(env->prog->insns[insn_idx]) != BPF_R10) {
            int err = mark_precise_chain(env, u32(value_regno));
            if (err)
                return err;
        }
        spill_reg(slot, v);
        return 0;
    }
    // A pointer has to be stored whole, because a slot cannot describe part of one.
    if (v && reg_type_spillable(v->type)) {
        if (size != 8) {
            log_source_line(env, insn_idx, "; ");
            verifier_msg(env, "invalid size of register spill\n");
            return -EACCES;
        }
        // The active frame's stack goes away when the subprogram returns, so a stack pointer left
        // in a caller's slot could outlive what it points to. The rule refuses every stack pointer
        // here, whichever frame it refers to.
        if (v->type == REG_STACK && frame != active_frame(env)) {
            verifier_msg(env, "cannot spill pointers to stack into stack frame of the caller\n");
            return -EINVAL;
        }
        spill_reg(slot, v);
        return 0;
    }

    // From here on the slot holds plain bytes, so the saved register state no longer applies. The
    // old spill kind must be cleared from all eight bytes, not just the ones written: a 4-byte
    // store at -16 sets kinds 7 to 4, and byte 0 would otherwise still announce a spill.
    slot->spilled_reg.type = REG_NOT_INIT;
    if (slot->byte_kinds[0] == SLOT_SPILL)
        for (u8& kind : slot->byte_kinds)
            kind = SLOT_MISC;
    // Only a full 8-byte store hides the slot's earlier content. After a narrower one, the
    // remaining bytes still come from the parent state, so reads must continue to propagate there.
    if (size == 8)
        slot->spilled_reg.liveness |= LIVE_WRITTEN;
    u8 kind = SLOT_MISC;
    // Marking bytes as zero relies on the register being exactly zero, so its history is made
    // precise before the slot records that fact.
    if (v && reg_known_zero(v)) {
        int err = mark_precise_chain(env, u32(value_regno));
        if (err)
            return err;
        kind = SLOT_ZERO;
    }
    for (int i = 0; i < size; i++)
        slot->byte_kinds[slot_byte(off + i)] = kind;
    return 0;
}

int stack_read(verifier_env* env, u32 insn_idx, verifier_frame* frame, s32 off, int size, s32 value_regno)
{
    // Same slot numbering as in stack_write. The signed-to-unsigned step is sound because
    // check_stack_access has already confined the offset to negative values within the stack
    // limit.
    u32 s = u32(-off - 1) / 8;
    if (s >= frame->stack_bytes / 8) {
        verifier_msg(env, "invalid read from stack off %d+0 size %d\n", off, size);
        return -EACCES;
    }
    verifier_stack_slot* slot = &frame->slots[s];
    verifier_reg* regs = cur_regs(env);
    verifier_reg* v = value_regno >= 0 ? &regs[value_regno] : nullptr;

    if (slot->byte_kinds[0] == SLOT_SPILL) {
        // Reading part of a spilled scalar is allowed but loses its value: the register becomes
        // unknown, and check_memory_access then narrows it to the loaded size. Part of a pointer
        // cannot be read at all.
        if (size < 8) {
            if (slot->spilled_reg.type != REG_SCALAR) {
                log_source_line(env, insn_idx, "; ");
                verifier_msg(env, "invalid size of register fill\n");
                return -EACCES;
            }
            if (v) {
                mark_reg_unknown(env, regs, u32(value_regno));
                v->liveness |= LIVE_WRITTEN;
            }
            return mark_slot_read(env, slot);
        }
        // Byte 0 alone does not prove that the spill is intact, so all eight kinds must agree
        // before the saved state is handed out.
        for (u8 kind : slot->byte_kinds)
            if (kind != SLOT_SPILL) {
                verifier_msg(env, "corrupted spill memory\n");
                return -EACCES;
            }
        // A full fill restores the saved type, bounds and offsets, while the register keeps its
        // own liveness links. Without a target register, as in an atomic add, an unprivileged
        // program may not touch a spilled pointer, because arithmetic on it would expose the
        // address.
        if (v) {
            copy_reg_keep_parent(v, &slot->spilled_reg);
            v->liveness |= LIVE_WRITTEN;
        } else if (slot->spilled_reg.type != REG_SCALAR && !env->privileged) {
            verifier_msg(env, "leaking pointer from stack off %d\n", off);
            return -EACCES;
        }
        return mark_slot_read(env, slot);
    }

    // Each byte must have been written before. Bytes known to be zero and bytes with unknown data
    // may be mixed, but the result is a known zero only if all of them are zero.
    bool all_zero = true;
    for (int i = 0; i < size; i++) {
        u8 kind = slot->byte_kinds[slot_byte(off + i)];
        if (kind == SLOT_MISC) {
            all_zero = false;
        } else if (kind != SLOT_ZERO) {
            verifier_msg(env, "invalid read from stack off %d+%d size %d\n", off, i, size);
            return -EACCES;
        }
    }
    // The read is recorded before the result is set, and also when no register receives the value.
    int err = mark_slot_read(env, slot);
    if (err)
        return err;
    if (v) {
        mark_reg_unknown(env, regs, u32(value_regno));
        if (all_zero) {
            set_reg_zero(v);
            // The zero came from slot kinds and not from a register that could be traced back, so
            // the loaded register is marked precise straight away.
            v->precise = true;
        }
        v->liveness |= LIVE_WRITTEN;
    }
    return 0;
}

// The stack boundary rule of helper memory: [off, off + size) inside the stack.
bool helper_stack_span_ok(s64 off, s64 size, bool zero_size_ok)
{
    // The end may touch the frame pointer but not pass it: -16 with size 16 is accepted, with size
    // 17 it is not. The start must be below the frame pointer even for an empty span.
    return off < 0 && off >= -VERIFIER_STACK_LIMIT && size >= 0 && off + size <= 0 &&
           (size > 0 || zero_size_ok);
}

}  // namespace

// ---- Register operands -----------------------------------------------------------------------

bool insn_uses_reg64(const bpf_insn* insn, u32 regno, const verifier_reg* reg, reg_operand_kind kind)
{
    // Tells whether the instruction needs or defines all 64 bits of the register.
    // check_reg_operand uses the answer both for read marks and to decide whether an earlier
    // 32-bit result needs explicit zero extension, so a wrong "false" would leave upper bits
    // unextended.
    u8 cls = insn_class(insn);
    u8 op = insn->code & 0xf0;
    switch (cls) {
    case BPF_CLASS_ALU64:
        return true;
    case BPF_CLASS_JMP:
        // A subprogram call passes its arguments through without using them.
        return !(op == BPF_OP_CALL && bpf_src(*insn) == PSEUDO_CALL);
    case BPF_CLASS_ALU:
        // A byte swap sits in the 32-bit class, but with an immediate of 64 it works on the full
        // register.
        return op == BPF_OP_END && insn->imm == 64;
    case BPF_CLASS_JMP32:
        return false;
    case BPF_CLASS_LDX:
        // The source of a load is an address and therefore 64 bits wide. The destination counts as
        // a 64-bit definition only for an 8-byte load.
        return kind == OPERAND_SRC || insn_size_code(insn) == BPF_SZ_DW;
    case BPF_CLASS_STX:
        // The destination register of a store is its base address. The stored register matters in
        // full only for an 8-byte store or when it holds a pointer; with no register state given,
        // the wide answer is the cautious one.
        if (regno == bpf_dst(*insn))
            return true;
        return !reg || reg->type != REG_SCALAR || insn_size_code(insn) == BPF_SZ_DW;
    case BPF_CLASS_ST:
        return true;
    case BPF_CLASS_LD:
        // Legacy packet loads read their operands in full but produce at most 32 bits in the
        // result. The other forms in this class are treated as 64-bit.
        if (insn_mode(insn) == BPF_MODE_ABS || insn_mode(insn) == BPF_MODE_IND)
            return kind == OPERAND_SRC;
        return true;
    }
    return true;
}

bool insn_defines_low32(const bpf_insn* insn)
{
    // Jumps and stores define no register through their destination field, so they are ruled out
    // before the width is asked for.
    switch (insn_class(insn)) {
    case BPF_CLASS_JMP:
    case BPF_CLASS_JMP32:
    case BPF_CLASS_ST:
    case BPF_CLASS_STX:
        return false;
    }
    return !insn_uses_reg64(insn, bpf_dst(*insn), nullptr, OPERAND_DST);
}

bool is_pointer_value(verifier_env* env, u32 regno)
{
    // An uninitialised register also counts as a pointer here, since the test is just "not a
    // scalar".
    return regno < VERIFIER_REGS && cur_regs(env)[regno].type != REG_SCALAR;
}

// Checks one operand of the instruction at cur_idx and updates the register's tracking. Sources
// must be checked before the destination of the same instruction, because the destination step
// overwrites low32_def and may discard the register's state.
int check_reg_operand(verifier_env* env, u32 regno, reg_operand_kind kind)
{
    if (regno >= VERIFIER_REGS) {
        verifier_msg(env, "R%d is invalid\n", int(regno));
        return -EINVAL;
    }
    verifier_reg* regs = cur_regs(env);
    verifier_reg* reg = &regs[regno];
    const bpf_insn* insn = &env->prog->insns[env->cur_idx];

    if (kind == OPERAND_SRC) {
        if (reg->type == REG_NOT_INIT) {
            verifier_msg(env, "R%d !read_ok\n", int(regno));
            return -EACCES;
        }
        // The frame pointer is read-only, so it needs neither read marks nor zero extension.
        if (regno == VERIFIER_FP_REG)
            return 0;
        bool r64 = insn_uses_reg64(insn, regno, reg, kind);
        // low32_def holds the index of the defining instruction plus one, so that 0 can mean
        // "none". If instruction 7 wrote only the low half, the field is 8, and a 64-bit read here
        // sets needs_zext on entry 7. Clearing the field stops later reads from repeating that.
        if (r64 && reg->low32_def > 0) {
            if (u32(reg->low32_def) <= env->prog->len)
                env->aux[reg->low32_def - 1].needs_zext = true;
            reg->low32_def = 0;
        }
        return mark_read_up(env, reg, reg->parent, r64 ? LIVE_READ64 : LIVE_READ32);
    }

    if (regno == VERIFIER_FP_REG) {
        verifier_msg(env, "frame pointer is read only\n");
        return -EACCES;
    }
    // The written mark ends the search for older readers of this register in the parent states.
    reg->liveness |= LIVE_WRITTEN;
    reg->low32_def = insn_uses_reg64(insn, regno, nullptr, kind) ? 0 : env->cur_idx + 1;
    // With the other destination kind the old contents stay in place, and it is up to the caller
    // to set the new state.
    if (kind == OPERAND_DST)
        mark_reg_unknown(env, regs, regno);
    return 0;
}

// ---- Single checks ---------------------------------------------------------------------------

int check_access_alignment(verifier_env* env, const verifier_reg* reg, s32 off, s32 size, bool strict_once)
{
    // Strict checking comes from the whole environment or from this one call, as atomic adds
    // request. A single byte cannot be misaligned.
    bool strict = env->strict_align || strict_once;
    if (size == 1)
        return 0;
    char tn[48];
    // For packets the fixed and variable parts are added to the header bias. With nothing
    // variable, reg->off 14 and off 16, a 4-byte access gives 2 + 14 + 16 = 32 and passes; off 14
    // gives 30 and fails.
    if (reg_type_is_pkt_pointer(reg->type)) {
        if (!strict)
            return 0;
        // Network headers start 2 bytes past a 4-byte boundary.
        tnum t = tnum_add(reg->var_off, tnum_const(u64(s64(2) + reg->off + off)));
        if (!tnum_is_aligned(t, u64(size))) {
            tnum_strn(tn, sizeof(tn), reg->var_off);
            verifier_msg(env, "misaligned packet access off %d+%s+%d+%d size %d\n", 2, tn, reg->off, off, size);
            return -EACCES;
        }
        return 0;
    }
    // The stack is checked strictly on every platform, because slot tracking relies on an access
    // staying inside one 8-byte slot.
    if (reg->type == REG_STACK)
        strict = true;
    if (!strict)
        return 0;
    tnum t = tnum_add(reg->var_off, tnum_const(u64(s64(reg->off) + off)));
    if (!tnum_is_aligned(t, u64(size))) {
        tnum_strn(tn, sizeof(tn), reg->var_off);
        verifier_msg(env, "misaligned %saccess off %s+%d+%d size %d\n", alignment_word(reg->type), tn, reg->off,
                     off, size);
        return -EACCES;
    }
    return 0;
}

// The flags limit what programs may do with the map. The register must already be known to point
// to a map value, since its map_ptr is used without a further check.
int check_map_access_rights(verifier_env* env, u32 regno, s32 off, s32 size, ctx_access_type type)
{
    const bpf_map* map = cur_regs(env)[regno].map_ptr;
    if (type == CTX_ACCESS_WRITE && (map->map_flags & BPF_MAPF_RDONLY_PROG)) {
        verifier_msg(env, "write into map forbidden, value_size=%d off=%d size=%d\n", int(map->value_size), off,
                     size);
        return -EACCES;
    }
    if (type == CTX_ACCESS_READ && (map->map_flags & BPF_MAPF_WRONLY_PROG)) {
        verifier_msg(env, "read from map forbidden, value_size=%d off=%d size=%d\n", int(map->value_size), off,
                     size);
        return -EACCES;
    }
    return 0;
}

int check_map_value_range(verifier_env* env, u32 regno, s32 off, s32 size, bool zero_size_ok)
{
    // Tests the lowest and the highest address the register can produce, which covers everything
    // between them. With value_size 16, off 4 and size 4, an index from 0 to 8 gives starts 4 and
    // 12 and passes, because 12 + 4 = 16; an index up to 9 ends at 17 and fails. The caller has
    // already added reg->off to off.
    verifier_frame* frame = active_frame(env);
    const verifier_reg* reg = &frame->regs[regno];
    if (env->log.log_level & VLOG_ANY_TRACE)
        log_frame_state(env, frame);

    s64 lo;
    // The sum is checked for overflow because the lower bound can be close to the edge of the
    // 64-bit range. A negative bound is fine as long as the fixed offset brings the total back to
    // zero or above.
    bool lo_overflows = __builtin_add_overflow(s64(off), reg->smin_value, &lo);
    if (reg->smin_value < 0 &&
        (reg->smin_value == SCALAR_SMIN || lo_overflows || lo != s64(s32(lo)) || lo < 0)) {
        verifier_msg(env,
                     "R%d min value is negative, either use unsigned index or do a if (index >=0) check.\n",
                     int(regno));
        return -EACCES;
    }
    if (lo_overflows || check_map_value_span(env, reg, lo, size, zero_size_ok)) {
        if (lo_overflows)
            verifier_msg(env, "invalid access to map value, value_size=%d off=%d size=%d\n",
                         int(reg->map_ptr->value_size), int(lo), size);
        verifier_msg(env, "R%d min value is outside of the array range\n", int(regno));
        return -EACCES;
    }
    // This limit must come before the next sum: it keeps the upper bound small enough to be added
    // as a signed number.
    if (reg->umax_value >= u64(VERIFIER_OFFSET_LIMIT)) {
        verifier_msg(env, "R%d unbounded memory access, make sure to bounds check any array access into a map\n",
                     int(regno));
        return -EACCES;
    }
    s64 hi = s64(off) + s64(reg->umax_value);
    if (check_map_value_span(env, reg, hi, size, zero_size_ok)) {
        verifier_msg(env, "R%d max value is outside of the array range\n", int(regno));
        return -EACCES;
    }
    s32 lock = reg->map_ptr->spin_lock_off;
    // Overlap test between the span from the lowest start to the highest end and the lock field.
    // An index that could merely reach the lock is refused even if other values would miss it.
    if (lock >= 0 && lo < s64(lock) + BPF_SPIN_LOCK_SIZE && s64(lock) < hi + size) {
        verifier_msg(env, "bpf_spin_lock cannot be accessed directly by load/store\n");
        return -EACCES;
    }
    return 0;
}

int check_pkt_range(verifier_env* env, u32 regno, s32 off, s32 size, bool zero_size_ok)
{
    // The fixed part is compared with the packet length already proven for this pointer. With
    // pkt_range 14, off 12 and size 2 pass, and off 13 with size 2 fails. The caller has already
    // added reg->off to off.
    const verifier_reg* reg = &cur_regs(env)[regno];
    if (reg->smin_value < 0) {
        verifier_msg(env, "R%d min value is negative, either use unsigned index or do a if (index >=0) check.\n",
                     int(regno));
        return -EACCES;
    }
    if (off < 0 || size < 0 || (size == 0 && !zero_size_ok) || s64(off) + size > s64(reg->pkt_range)) {
        verifier_msg(env, "invalid access to packet, off=%d size=%d, R%d(id=%d,off=%d,r=%d)\n", off, size,
                     int(regno), int(reg->id), reg->off, int(reg->pkt_range));
        verifier_msg(env, "R%d offset is outside of the packet\n", int(regno));
        return -EACCES;
    }
    // The last byte the access may touch; nothing for an empty access at the start.
    bpf_prog_auxiliary* aux = env->prog->aux;
    // The variable part is capped so that the sum cannot overflow, and the result is capped again
    // to fit 32 bits. With off 12, a variable part of at most 4 and size 2, the last byte is 17.
    s64 end = s64(off) + s64(min(reg->umax_value, u64(1) << 40)) + size - 1;
    if (end >= 0)
        aux->max_pkt_offset = u32(max(s64(aux->max_pkt_offset), min(end, s64(0xffffffffu))));
    return 0;
}

int check_stack_access(verifier_env* env, const verifier_reg* reg, s32 off, s32 size)
{
    // The caller has folded the variable part into off, which makes sense only if every bit of it
    // is known. Only the start is tested: alignment ensures that an access starting below the
    // frame pointer also ends at or below it.
    if (!tnum_is_known(reg->var_off)) {
        char tn[48];
        tnum_strn(tn, sizeof(tn), reg->var_off);
        verifier_msg(env, "variable stack access var_off=%s off=%d size=%d\n", tn, off, size);
        return -EACCES;
    }
    if (off >= 0 || off < -VERIFIER_STACK_LIMIT) {
        verifier_msg(env, "invalid stack off=%d size=%d\n", off, size);
        return -EACCES;
    }
    return 0;
}

// Context fields are judged by a constant offset in the instruction, so the pointer itself has to
// be unmodified, with neither a fixed nor a variable part added.
int check_ctx_reg(verifier_env* env, const verifier_reg* reg, u32 regno)
{
    if (reg->off) {
        verifier_msg(env, "dereference of modified ctx ptr R%d off=%d disallowed\n", int(regno), reg->off);
        return -EACCES;
    }
    if (!tnum_known_as(reg->var_off, 0)) {
        char tn[48];
        tnum_strn(tn, sizeof(tn), reg->var_off);
        verifier_msg(env, "variable ctx access var_off=%s disallowed\n", tn);
        return -EACCES;
    }
    return 0;
}

// Program types that are not listed get read-only packets.
bool prog_type_writes_packet(u32 prog_type)
{
    switch (prog_type) {
    case BPF_PROGTYPE_TC_CLASSIFIER:
    case BPF_PROGTYPE_TC_ACTION:
    case BPF_PROGTYPE_XDP:
    case BPF_PROGTYPE_LWT_XMIT:
    case BPF_PROGTYPE_STREAM_SKB:
    case BPF_PROGTYPE_SK_MSG:
    case BPF_PROGTYPE_CGROUP_SOCKOPT:
        return true;
    }
    return false;
}

// ---- Loads and stores ------------------------------------------------------------------------

int check_memory_access(verifier_env* env, u32 insn_idx, u32 regno, s32 off, u32 size_code, ctx_access_type type,
                        s32 value_regno, bool strict_once)
{
    // Common path for loads and stores. A negative value_regno means that no register takes part,
    // so the access is checked but no result is set. The base and value registers may be the same
    // one, so everything needed from the base must be read before the result is marked.
    int size = size_code_bytes(size_code);
    if (size < 0 || regno >= VERIFIER_REGS || value_regno >= s32(VERIFIER_REGS))
        return -EINVAL;
    verifier_reg* regs = cur_regs(env);
    verifier_reg* reg = &regs[regno];
    verifier_reg* v = value_regno >= 0 ? &regs[value_regno] : nullptr;
    bool reads_into_reg = type == CTX_ACCESS_READ && v;
    // A pointer stored by an unprivileged program leaks its address.
    bool leaks = type == CTX_ACCESS_WRITE && v && !env->privileged && is_pointer_value(env, u32(value_regno));

    int err = check_access_alignment(env, reg, off, size, strict_once);
    if (err)
        return err;
    // This must follow the alignment check, which adds reg->off itself; doing it earlier would
    // count that offset twice.
    off += reg->off;

    switch (reg->type) {
    case REG_MAP_VALUE:
        if (leaks) {
            verifier_msg(env, "R%d leaks addr into map\n", value_regno);
            return -EACCES;
        }
        err = check_map_access_rights(env, regno, off, size, type);
        if (!err)
            err = check_map_value_range(env, regno, off, size, false);
        if (err)
            return err;
        if (reads_into_reg) {
            // The contents of such a map can no longer change, so the verifier reads the real
            // bytes and gives the register that constant. The read comes before marking because
            // the load may overwrite its own base register.
            if (map_value_is_constant(reg)) {
                u64 val;
                err = read_map_constant(reg->map_ptr, s64(off) + s64(reg->var_off.value), size, &val);
                if (err)
                    return err;
                mark_reg_unknown(env, regs, u32(value_regno));
                set_reg_const(v, val);
            } else {
                mark_reg_unknown(env, regs, u32(value_regno));
            }
        }
        break;

    case REG_CTX: {
        if (leaks) {
            verifier_msg(env, "R%d leaks addr into ctx\n", value_regno);
            return -EACCES;
        }
        err = check_ctx_reg(env, reg, regno);
        if (err)
            return err;
        // The program type's callback starts from "scalar" and may change the result type, for
        // fields that yield a pointer.
        ctx_access_info info = {REG_SCALAR, 0};
        if (!env->ops || !env->ops->is_valid_access ||
            !env->ops->is_valid_access(off, size, type, env->prog, &info)) {
            verifier_msg(env, "invalid bpf_context access off=%d size=%d\n", off, size);
            return -EACCES;
        }
        env->aux[insn_idx].ctx_field_bytes = s32(info.field_bytes);
        bpf_prog_auxiliary* aux = env->prog->aux;
        aux->max_ctx_offset = max(aux->max_ctx_offset, u32(off + size));
        if (reads_into_reg) {
            if (info.result_type == REG_SCALAR) {
                mark_reg_unknown(env, regs, u32(value_regno));
            } else {
                // A pointer result starts with zero offsets and then takes its type. If it may be
                // null it gets a fresh id, which ties copies of it together, so that a null test
                // on one can settle the others.
                mark_reg_known_zero(env, regs, u32(value_regno));
                v->type = info.result_type;
                if (reg_type_may_be_null(info.result_type))
                    v->id = ++env->last_id;
                // The loaded pointer counts as a full 64-bit value even if the field itself was
                // read with a narrower instruction, so no zero extension may be requested for it.
                v->low32_def = 0;
            }
        }
        break;
    }

    case REG_STACK: {
        // Added before check_stack_access, which then refuses the access if this part is not
        // constant.
        off += s32(reg->var_off.value);
        err = check_stack_access(env, reg, off, size);
        if (err)
            return err;
        // The pointer may belong to a caller's stack, so its own frame index selects the frame and
        // not the active one.
        verifier_frame* frame = env->cur_state->frame[reg->frame_index];
        if (!frame)
            return -EFAULT;
        update_stack_use(env, frame, off);
        err = type == CTX_ACCESS_WRITE ? stack_write(env, insn_idx, frame, off, size, value_regno)
                                       : stack_read(env, insn_idx, frame, off, size, value_regno);
        if (err)
            return err;
        break;
    }

    case REG_PKT:
    case REG_PKT_META:
        if (type == CTX_ACCESS_WRITE && !prog_type_writes_packet(env->prog->type)) {
            verifier_msg(env, "cannot write into packet\n");
            return -EACCES;
        }
        if (leaks) {
            verifier_msg(env, "R%d leaks addr into packet\n", value_regno);
            return -EACCES;
        }
        err = check_pkt_range(env, regno, off, size, false);
        if (err)
            return err;
        if (type == CTX_ACCESS_WRITE)
            env->writes_packet = true;
        if (reads_into_reg)
            mark_reg_unknown(env, regs, u32(value_regno));
        break;

    case REG_FLOW_KEYS:
        if (leaks) {
            verifier_msg(env, "R%d leaks addr into flow keys\n", value_regno);
            return -EACCES;
        }
        // Only the fixed offset is compared with the size of the flow keys. The end is summed in
        // 64 bits so that it cannot wrap.
        if (off < 0 || s64(off) + size > s64(FLOW_KEYS_BYTES)) {
            verifier_msg(env, "invalid access to flow keys off=%d size=%d\n", off, size);
            return -EACCES;
        }
        if (reads_into_reg)
            mark_reg_unknown(env, regs, u32(value_regno));
        break;

    case REG_SOCK:
    case REG_SOCK_COMMON:
    case REG_TCP_SOCK:
    case REG_XDP_SOCK: {
        // Socket views are read-only for programs, whatever the field.
        if (type == CTX_ACCESS_WRITE) {
            verifier_msg(env, "R%d cannot write into %s\n", int(regno), reg_type_name(reg->type));
            return -EACCES;
        }
        if (reg->smin_value < 0) {
            verifier_msg(env,
                         "R%d min value is negative, either use unsigned index or do a if (index >=0) check.\n",
                         int(regno));
            return -EACCES;
        }
        ctx_access_info info = {REG_SCALAR, 0};
        if (!sock_view_access_ok(reg->type, off, size, type, &info)) {
            verifier_msg(env, "R%d invalid %s access off=%d size=%d\n", int(regno), reg_type_name(reg->type), off,
                         size);
            return -EACCES;
        }
        env->aux[insn_idx].ctx_field_bytes = s32(info.field_bytes);
        if (reads_into_reg)
            mark_reg_unknown(env, regs, u32(value_regno));
        break;
    }

    case REG_TP_BUFFER: {
        if (off < 0) {
            verifier_msg(env, "R%d invalid tracepoint buffer access: off=%d, size=%d", int(regno), off, size);
            return -EACCES;
        }
        if (!tnum_known_as(reg->var_off, 0)) {
            char tn[48];
            tnum_strn(tn, sizeof(tn), reg->var_off);
            verifier_msg(env, "R%d invalid variable buffer offset: off=%d, var_off=%s", int(regno), off, tn);
            return -EACCES;
        }
        bpf_prog_auxiliary* aux = env->prog->aux;
        // The buffer's size is not known at this point, so the furthest end is recorded in the
        // program. Reading 8 bytes at offset 16 raises max_tp_access to at least 24.
        aux->max_tp_access = max(aux->max_tp_access, u32(off + size));
        if (reads_into_reg)
            mark_reg_unknown(env, regs, u32(value_regno));
        break;
    }

    default:
        verifier_msg(env, "R%d invalid mem access '%s'\n", int(regno), reg_type_name(reg->type));
        return -EACCES;
    }

    // Narrow loads clear the upper bits, so a one-byte load leaves the range 0 to 255. Pointers
    // from context fields are left alone, as narrowing would destroy them.
    if (reads_into_reg && size < 8 && v->type == REG_SCALAR)
        truncate_reg(v, u32(size));
    return 0;
}

int check_atomic_add(verifier_env* env, u32 insn_idx, const bpf_insn* insn)
{
    u8 size_code = insn_size_code(insn);
    // Only 4- and 8-byte adds exist in this form, and the immediate has to be zero.
    if ((size_code != BPF_SZ_W && size_code != BPF_SZ_DW) || insn->imm != 0) {
        verifier_msg(env, "BPF_XADD uses reserved fields\n");
        return -EINVAL;
    }
    u32 src = bpf_src(*insn);
    u32 dst = bpf_dst(*insn);
    // Both registers are sources: one holds the addend and the other the address, and neither
    // receives a result.
    int err = check_reg_operand(env, src, OPERAND_SRC);
    if (!err)
        err = check_reg_operand(env, dst, OPERAND_SRC);
    if (err)
        return err;
    // The leak test has to happen here, because the accesses below are made without a value
    // register and check_memory_access would see nothing to object to.
    if (!env->privileged && is_pointer_value(env, src)) {
        verifier_msg(env, "R%d leaks addr into mem\n", int(src));
        return -EACCES;
    }
    u32 dst_type = cur_regs(env)[dst].type;
    if (dst_type == REG_CTX || reg_type_is_pkt_pointer(dst_type) || dst_type == REG_FLOW_KEYS ||
        reg_type_is_sock_like(dst_type)) {
        verifier_msg(env, "BPF_XADD stores into R%d %s is not allowed\n", int(dst), reg_type_name(dst_type));
        return -EACCES;
    }
    // Read, then write back: both through the destination, neither into a register.
    err = check_memory_access(env, insn_idx, dst, insn->off, size_code, CTX_ACCESS_READ, -1, true);
    if (err)
        return err;
    return check_memory_access(env, insn_idx, dst, insn->off, size_code, CTX_ACCESS_WRITE, -1, true);
}

int check_legacy_pkt_load(verifier_env* env, const bpf_insn* insn)
{
    // Checks the instruction form that reads packet data with R6 as an implicit context operand
    // and returns the result in R0. The environment and the encoding are tested first, then the
    // registers, and the state changes at the end.
    u32 prog_type = env->prog->type;
    if (prog_type != BPF_PROGTYPE_SOCKET_FILTER && prog_type != BPF_PROGTYPE_TC_CLASSIFIER &&
        prog_type != BPF_PROGTYPE_TC_ACTION) {
        verifier_msg(env, "BPF_LD_[ABS|IND] instructions not allowed for this program type\n");
        return -EINVAL;
    }
    if (!env->ops || !env->ops->gen_ld_abs) {
        verifier_msg(env, "bpf verifier is misconfigured\n");
        return -EINVAL;
    }
    if (env->subprog_count > 1) {
        verifier_msg(env, "BPF_LD_[ABS|IND] instructions cannot be mixed with bpf-to-bpf calls\n");
        return -EINVAL;
    }
    u8 mode = insn_mode(insn);
    if (bpf_dst(*insn) != 0 || insn->off != 0 || insn_size_code(insn) == BPF_SZ_DW ||
        (mode == BPF_MODE_ABS && bpf_src(*insn) != 0)) {
        verifier_msg(env, "BPF_LD_[ABS|IND] uses reserved fields\n");
        return -EINVAL;
    }
    // R6 is not named in the instruction, so its use must be recorded by hand or liveness tracking
    // would miss it.
    int err = check_reg_operand(env, BPF_R6, OPERAND_SRC);
    if (err)
        return err;
    // The load can leave the program early, and no code would then run to release a held
    // reference. The same holds for the lock tested next.
    if (check_reference_leak(env)) {
        verifier_msg(env, "BPF_LD_[ABS|IND] cannot be mixed with socket references\n");
        return -EINVAL;
    }
    if (env->cur_state->held_lock_id) {
        verifier_msg(env, "BPF_LD_[ABS|IND] cannot be used inside bpf_spin_lock-ed region\n");
        return -EINVAL;
    }
    verifier_reg* regs = cur_regs(env);
    if (regs[BPF_R6].type != REG_CTX) {
        verifier_msg(env, "at the time of BPF_LD_ABS|IND R6 != pointer to skb\n");
        return -EINVAL;
    }
    // Only the indirect form takes an extra offset from a register.
    if (mode == BPF_MODE_IND) {
        err = check_reg_operand(env, bpf_src(*insn), OPERAND_SRC);
        if (err)
            return err;
    }
    err = check_ctx_reg(env, &regs[BPF_R6], BPF_R6);
    if (err)
        return err;
    // The load may end the program: the argument registers are gone either way.
    for (u32 r = BPF_R0; r <= BPF_R5; r++) {
        mark_reg_not_init(env, regs, r);
        regs[r].liveness |= LIVE_WRITTEN;
    }
    // This follows the loop because the loop has just cleared R0. The result is recorded as a
    // 32-bit definition, so a later 64-bit use will request zero extension.
    return check_reg_operand(env, BPF_R0, OPERAND_DST);
}

// ---- Helper memory arguments -----------------------------------------------------------------

int check_helper_memory(verifier_env* env, u32 regno, s32 size, bool zero_size_ok, helper_call_record* call)
{
    // Checks that a helper may access size bytes behind this register. Packet and map pointers go
    // to their own range checks; the rest deals with the stack, where either every byte is already
    // initialised or the helper is known to fill the buffer.
    verifier_reg* reg = &cur_regs(env)[regno];
    bool helper_writes = call && call->helper_writes;
    if (reg_type_is_pkt_pointer(reg->type))
        return check_pkt_range(env, regno, reg->off, size, zero_size_ok);
    if (reg->type == REG_MAP_VALUE) {
        int err = check_map_access_rights(env, regno, reg->off, size,
                                          helper_writes ? CTX_ACCESS_WRITE : CTX_ACCESS_READ);
        if (err)
            return err;
        return check_map_value_range(env, regno, reg->off, size, zero_size_ok);
    }
    if (reg->type != REG_STACK) {
        // A null pointer with an empty size is accepted where the helper permits empty buffers,
        // since nothing will be accessed.
        if (zero_size_ok && size == 0 && reg_known_zero(reg))
            return 0;
        verifier_msg(env, "R%d type=%s expected=%s\n", int(regno), reg_type_name(reg->type), "fp");
        return -EACCES;
    }

    char tn[48];
    s64 min_off, max_off;
    bool constant = tnum_is_known(reg->var_off);
    if (constant) {
        min_off = max_off = s64(reg->off) + s64(reg->var_off.value);
        if (!helper_stack_span_ok(min_off, size, zero_size_ok)) {
            verifier_msg(env, "invalid stack type R%d off=%d access_size=%d\n", int(regno), int(min_off), size);
            return -EACCES;
        }
    } else {
        tnum_strn(tn, sizeof(tn), reg->var_off);
        if (!env->privileged) {
            verifier_msg(env, "R%d indirect variable offset stack access prohibited for !root, var_off=%s\n",
                         int(regno), tn);
            return -EACCES;
        }
        // Which bytes the helper writes is unknown: all of them must be initialised.
        helper_writes = false;
        if (call)
            call->helper_writes = false;
        // Bounding the maximum first keeps the additions below from overflowing. The minimum is
        // treated separately, as it may be unbounded.
        if (reg->smax_value >= VERIFIER_OFFSET_LIMIT || reg->smax_value <= -VERIFIER_OFFSET_LIMIT) {
            verifier_msg(env, "R%d unbounded indirect variable offset stack access\n", int(regno));
            return -EACCES;
        }
        // A minimum this far down is outside the stack however it is added up.
        min_off = reg->smin_value <= -VERIFIER_OFFSET_LIMIT ? -2 * VERIFIER_OFFSET_LIMIT
                                                             : s64(reg->off) + reg->smin_value;
        max_off = s64(reg->off) + reg->smax_value;
        // Both ends must fit, so that every possible start does. With size 8 and starts from -32
        // to -16, the bytes from -32 up to -9 are covered and all of them are examined below.
        if (!helper_stack_span_ok(min_off, size, zero_size_ok)) {
            verifier_msg(env, "invalid stack type R%d var_off=%s access_size=%d\n", int(regno), tn, size);
            verifier_msg(env, "R%d min value is outside of stack bound\n", int(regno));
            return -EACCES;
        }
        if (!helper_stack_span_ok(max_off, size, zero_size_ok)) {
            verifier_msg(env, "invalid stack type R%d var_off=%s access_size=%d\n", int(regno), tn, size);
            verifier_msg(env, "R%d max value is outside of stack bound\n", int(regno));
            return -EACCES;
        }
    }

    // A helper that fills the buffer at a constant offset does not need initialised bytes. The
    // register and size are noted in the call record, and the slots are left unchanged here.
    if (helper_writes) {
        call->mem_reg = int(regno);
        call->mem_size = size;
        return 0;
    }

    verifier_frame* frame = env->cur_state->frame[reg->frame_index];
    if (!frame)
        return -EFAULT;
    // Walks every byte that any possible start could reach. Bytes beyond the tracked stack have no
    // slot and count as uninitialised, and a spilled pointer is refused in the same way, so its
    // address does not reach the helper.
    for (s64 i = min_off; i < max_off + size; i++) {
        u32 s = u32(-i - 1) / 8;
        verifier_stack_slot* slot = s < frame->stack_bytes / 8 ? &frame->slots[s] : nullptr;
        u8* kind = slot ? &slot->byte_kinds[slot_byte(s32(i))] : nullptr;
        if (kind && *kind == SLOT_ZERO) {
            *kind = SLOT_MISC;  // the helper may write it
        } else if (slot && slot->byte_kinds[0] == SLOT_SPILL && slot->spilled_reg.type == REG_SCALAR) {
            // The helper may change this memory through the pointer, so the saved value is
            // dropped. The whole slot turns into plain data at its first byte, and the remaining
            // bytes then pass as initialised.
            set_reg_unknown(env, &slot->spilled_reg);
            for (u8& k : slot->byte_kinds)
                k = SLOT_MISC;
        } else if (!kind || *kind != SLOT_MISC) {
            if (constant)
                verifier_msg(env, "invalid indirect read from stack off %d+%d size %d\n", int(min_off),
                             int(i - min_off), size);
            else
                verifier_msg(env, "invalid indirect read from stack var_off %s+%d size %d\n", tn, int(i - min_off),
                             size);
            return -EACCES;
        }
        int err = mark_slot_read(env, slot);
        if (err)
            return err;
    }
    // The lowest possible start is the deepest byte, so recording it covers the whole range.
    update_stack_use(env, frame, s32(min_off));
    return 0;
}

}  // namespace varnu
