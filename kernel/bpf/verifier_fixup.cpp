// The verifier's rewrites: map references resolved before the walk, and after a successful
// walk the program that runs is made from the program as loaded: dead code removed or
// neutralised, context and socket field accesses turned into accesses of the kernel's own
// records, guards inserted (division by zero, masking of sanitised pointer arithmetic,
// tail-call index bounds, speculation barriers after spills), legacy packet loads expanded,
// helper numbers turned into call offsets, 32-bit results extended, subprogram calls prepared.
//
// Every insertion goes through patch_insns and every removal through remove_insns, which keep
// the per-instruction records, the subprogram table and the line information in step with the
// instructions.
#include <uapi/varnu/bpf.h>
#include <varnu/bpf.h>
#include <varnu/bpf_cgroup_storage.h>
#include <varnu/bpf_offload.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/random.h>
#include <varnu/string.h>
#include <varnu/vmalloc.h>

#include "disasm.h"
#include "verifier_internal.h"

namespace varnu {

namespace {

using namespace bpf_asm;

// Opcodes only the kernel's rewrites produce.
constexpr u8 SPEC_BARRIER_CODE = BPF_CLASS_ST | 0xc0;                  // 0xc2
constexpr u8 TAIL_CALL_CODE = BPF_CLASS_JMP | BPF_OP_TAIL_CALL;        // 0xf5
constexpr u8 LD_IMM64_CODE = BPF_CLASS_LD | BPF_SZ_DW | BPF_MODE_IMM;  // 0x18
constexpr u8 CALL_CODE = BPF_CLASS_JMP | BPF_OP_CALL;                  // 0x85
constexpr u8 JA_CODE = BPF_CLASS_JMP | BPF_OP_JA;                      // 0x05

// Source-register markers of 64-bit immediate loads and calls.
constexpr u8 LD_IMM64_MAP_FD = 1;
// The second immediate of such a load is a byte offset into the map's value area. With
// LD_IMM64_MAP_FD it must be zero, which resolve_map_loads checks.
constexpr u8 LD_IMM64_MAP_VALUE = 2;
constexpr u8 CALL_HELPER = 0;
constexpr u8 CALL_SUBPROG = 1;

// Program types whose rules the map checks name.
constexpr u32 PROG_TYPE_KPROBE = 2;
constexpr u32 PROG_TYPE_TRACEPOINT = 5;
constexpr u32 PROG_TYPE_RAW_TRACEPOINT = 17;

// Exclusive bound: 536870911 is the largest offset map_load_address lets through to the map's own
// check.
constexpr u32 DIRECT_VALUE_OFF_LIMIT = 1u << 29;

constexpr bpf_insn spec_barrier() { return bpf_make(SPEC_BARRIER_CODE, 0, 0, 0, 0); }

// The low three bits of an opcode are its class. The upper bits are an operation for arithmetic
// and jumps but a mode and a size for loads and stores, so a caller must settle the class before
// it trusts insn_op, insn_mode or insn_size.
inline u8 insn_class(const bpf_insn& insn) { return insn.code & 0x07; }
inline u8 insn_op(const bpf_insn& insn) { return insn.code & 0xf0; }
inline u8 insn_mode(const bpf_insn& insn) { return insn.code & 0xe0; }
inline u8 insn_size(const bpf_insn& insn) { return insn.code & 0x18; }

// Expects a code already masked by insn_size. The mask 0x18 leaves four possible values, so the
// default case is the doubleword.
u32 size_bytes(u8 size_code)
{
    switch (size_code) {
    case BPF_SZ_B: return 1;
    case BPF_SZ_H: return 2;
    case BPF_SZ_W: return 4;
    default: return 8;
    }
}

// Decides by exclusion: in the 64-bit jump class everything but the listed unconditional
// operations, calls and exit counts as conditional, while the whole 32-bit class does. A new
// unconditional operation has to be added to the list, or hardwire_dead_branches will turn it into
// a plain jump.
bool is_cond_jump(const bpf_insn& insn)
{
    const u8 cls = insn_class(insn);
    if (cls == BPF_CLASS_JMP32)
        return true;
    if (cls != BPF_CLASS_JMP)
        return false;
    const u8 op = insn_op(insn);
    return op != BPF_OP_JA && op != BPF_OP_CALL && op != BPF_OP_EXIT && op != BPF_OP_CALL_ARGS &&
           op != BPF_OP_TAIL_CALL;
}

// Matches only a jump of +0 whose other fields are zero as well, which is the form
// hardwire_dead_branches leaves when a branch target is dead. A jump with a nonzero offset does
// real work and must stay.
bool is_plain_nop(const bpf_insn& insn)
{
    return insn.code == JA_CODE && !insn.regs && !insn.off && !insn.imm;
}

// For states the kernel's own tables or callbacks should not produce, as opposed to errors in the
// loaded program.
int misconfigured(verifier_env* env)
{
    verifier_msg(env, "bpf verifier is misconfigured\n");
    return -EINVAL;
}

// Replaces the instruction at pos by count instructions and moves env->prog along.
int patch(verifier_env* env, u32 pos, const bpf_insn* insns, u32 count)
{
    // A successful call may replace both env->prog and env->aux, so pointers into either that were
    // taken earlier must be fetched again. On failure env->prog is left as it was, and whatever
    // the cause, the caller sees -ENOMEM.
    bpf_prog* fresh = patch_insns(env, pos, insns, count);
    if (!fresh)
        return -ENOMEM;
    env->prog = fresh;
    return 0;
}

// Whether a program type may use a map: preallocation for performance-event programs, no
// spin locks for tracing and socket filters.
int check_map_prog_compat(verifier_env* env, const bpf_map* map)
{
    const u32 type = env->prog->type;
    if ((bpf_prog_is_dev_bound(env->prog->aux) || bpf_map_is_dev_bound(map)) &&
        !bpf_offload_prog_map_compatible(env->prog, const_cast<bpf_map*>(map))) {
        verifier_msg(env, "offload device mismatch between prog and map\n");
        return -EINVAL;
    }
    // Shared by the map itself and by the template of its inner maps, since an outer map can be
    // preallocated while the maps it holds are not.
    auto is_unpreallocated_hash = [](const bpf_map* m) {
        return (m->map_type == BPF_MAPTYPE_HASH || m->map_type == BPF_MAPTYPE_PERCPU_HASH ||
                m->map_type == BPF_MAPTYPE_HASH_OF_MAPS) &&
               (m->map_flags & BPF_MAPF_NO_PREALLOC);
    };
    if (type == BPF_PROGTYPE_PERF_EVENT) {
        if (is_unpreallocated_hash(map)) {
            verifier_msg(env, "perf_event programs can only use preallocated hash map\n");
            return -EINVAL;
        }
        if (map->inner_map_meta && is_unpreallocated_hash(map->inner_map_meta)) {
            verifier_msg(env, "perf_event programs can only use preallocated inner hash map\n");
            return -EINVAL;
        }
    }
    const bool tracing = type == PROG_TYPE_KPROBE || type == PROG_TYPE_TRACEPOINT ||
                         type == BPF_PROGTYPE_PERF_EVENT || type == PROG_TYPE_RAW_TRACEPOINT;
    // A negative spin_lock_off means that the map's values hold no lock, so offset 0 already
    // counts as having one.
    if ((tracing || type == BPF_PROGTYPE_SOCKET_FILTER) && map->spin_lock_off >= 0) {
        verifier_msg(env, "tracing progs cannot use bpf_spin_lock yet\n");
        return -EINVAL;
    }
    // Neither programs nor maps can be bound to a device here, so both are always unbound.
    return 0;
}

// The index of map in env->maps, taking a reference and appending it when it is new.
int use_map(verifier_env* env, bpf_map* map, u32* slot)
{
    // A map that several instructions load takes one slot and one reference, so
    // release_verifier_maps can put each entry exactly once.
    for (u32 j = 0; j < env->map_count; j++) {
        if (env->maps[j] == map) {
            *slot = j;
            return 0;
        }
    }
    if (env->map_count >= VERIFIER_MAX_MAPS)
        return -E2BIG;
    bpf_map* ref = bpf_map_inc(map, false);
    if (IS_ERR(ref))
        return int(PTR_ERR(ref));
    *slot = env->map_count;
    // The map goes into the table before the storage bind is tried. If the bind fails, the
    // reference just taken is already owned by env->maps and release_verifier_maps drops it.
    env->maps[env->map_count++] = map;
    if (bpf_cgroup_storage_type_of(map) >= 0 && bpf_cgroup_storage_bind_prog(env->prog, map)) {
        verifier_msg(env, "only one cgroup storage of each type is allowed\n");
        return -EBUSY;
    }
    return 0;
}

// The address a map load at idx stands for: the map record, or the map's value area plus the
// load's offset (recorded in the instruction's record).
int map_load_address(verifier_env* env, u32 idx, const bpf_map* map, u64* addr)
{
    const bpf_insn* insn = &env->prog->insns[idx];
    if (bpf_src(insn[0]) == LD_IMM64_MAP_FD) {
        *addr = u64(reinterpret_cast<uintptr_t>(map));
        return 0;
    }
    // The offset comes from the second slot's immediate, which resolve_one_map_load later
    // overwrites with the upper half of the address. It therefore has to be read here, before the
    // address is stored.
    const u32 off = u32(insn[1].imm);
    if (off >= DIRECT_VALUE_OFF_LIMIT) {
        verifier_msg(env, "direct value offset of %u is not allowed\n", off);
        return -EINVAL;
    }
    if (!map->ops->direct_value_addr) {
        verifier_msg(env, "no direct value access support for this map type\n");
        return -EINVAL;
    }
    int err = map->ops->direct_value_addr(map, addr, off);
    if (err) {
        verifier_msg(env, "invalid access to map value pointer, value_size=%u off=%u\n", map->value_size, off);
        return err;
    }
    // The offset is kept in the record because the instruction will hold only the sum: a value
    // area at 0x1000 with offset 16 gives 0x1010, from which the 16 could no longer be told.
    env->aux[idx].value_off = off;
    *addr += off;
    return 0;
}

// One map load at idx: the address into both immediates, the map into env->maps. The
// descriptor's file is held only for the lookup.
int resolve_one_map_load(verifier_env* env, u32 idx)
{
    bpf_insn* insn = &env->prog->insns[idx];
    const int fd = insn[0].imm;
    // A negative descriptor is not looked up at all; bpf_map_from_fd gets a null file and its
    // error is reported with the number the program gave.
    filp* f = fd < 0 ? nullptr : fget(unsigned(fd));
    bpf_map* map = bpf_map_from_fd(f);
    if (IS_ERR(map)) {
        verifier_msg(env, "fd %d is not pointing to valid bpf_map\n", fd);
        return int(PTR_ERR(map));
    }
    u64 addr = 0;
    int err = check_map_prog_compat(env, map);
    if (!err)
        err = map_load_address(env, idx, map, &addr);
    if (!err) {
        // The address is split over the two slots, low half first: 0x0000000312345678 puts
        // 0x12345678 in the first immediate and 3 in the second. Both checks above have passed by
        // now, so a rejected load keeps its original immediates.
        insn[0].imm = s32(u32(addr));
        insn[1].imm = s32(u32(addr >> 32));
        u32 slot = 0;
        err = use_map(env, map, &slot);
        // When the cgroup storage bind fails, use_map has already given the map a slot, so the
        // slot is recorded in that case too, although the error is still returned.
        if (!err || err == -EBUSY)
            env->aux[idx].map_slot = slot;
    }
    // The file kept the map alive up to here. From now on the reference taken in use_map does, so
    // the file must not be put any earlier.
    fput(f);
    return err;
}

// Moves the subprogram starts, the function records and the line records of count
// instructions removed at pos (the program already shrunk) and returns nothing: all in memory.
void remove_subprogs_and_lines(verifier_env* env, u32 pos, u32 count)
{
    // Positions in the tables still count the removed instructions, while env->prog->len is
    // already the new length. The entry at subprog_count is an end marker holding the program's
    // length, which is why the loops and moves below include it.
    const u32 end = pos + count;
    // Subprograms that lie wholly inside the range go; one that merely starts inside it
    // keeps its start at pos (its remaining instructions move there).
    u32 first = 0;
    while (first < env->subprog_count && env->subprogs[first].start < pos)
        first++;
    u32 last = first;
    while (last < env->subprog_count && env->subprogs[last].start < end)
        last++;
    // [first, last) start inside the range; the last of them survives unless the next
    // subprogram (or the end of the program) starts right at the end of the range.
    if (last > first && env->subprogs[last].start != end)
        last--;
    bpf_prog_auxiliary* aux = env->prog->aux;
    u32 moved_from = first;
    if (last > first) {
        // Example: starts 0, 4, 7 with end marker 10, and 3 instructions removed at 4. The
        // subprogram at 4 ends exactly at 7, so it goes, and the later entries become 4 and 7.
        // With starts 0, 4 and end marker 10, the one at 4 still has code from 7 on and survives.
        const u32 gone = last - first;
        memmove(&env->subprogs[first], &env->subprogs[last],
                (env->subprog_count + 1 - last) * sizeof(subprog_record));
        env->subprog_count -= gone;
        if (aux->func_info && aux->func_info_count > first) {
            auto* fi = static_cast<::bpf_func_info*>(aux->func_info);
            const u32 n = aux->func_info_count;
            // Function records run parallel to the subprogram table, so the same indices are
            // dropped. The minimum keeps the move inside the table when it has fewer records than
            // there are subprograms.
            const u32 drop = min(gone, n - first);
            memmove(&fi[first], &fi[first + drop], (n - first - drop) * sizeof(*fi));
            aux->func_info_count -= drop;
        }
    } else if (first < env->subprog_count && env->subprogs[first].start == pos) {
        moved_from = first + 1;  // starts at pos and survives: its start stays
    }
    // A start at or behind the range moves down by count; a start inside it moves to pos, where
    // the first remaining instruction now sits. The end marker is shifted by the same rule.
    for (u32 i = moved_from; i <= env->subprog_count; i++) {
        if (env->subprogs[i].start >= end)
            env->subprogs[i].start -= count;
        else if (env->subprogs[i].start > pos)
            env->subprogs[i].start = pos;
    }

    // Without line records there are no first_line_rec indices to adjust either.
    const u32 nr = aux->line_info_count;
    if (!nr)
        return;
    bpf_line_info* li = aux->line_info;
    u32 l_first = 0;
    while (l_first < nr && li[l_first].insn_off < pos)
        l_first++;
    u32 l_end = l_first;
    while (l_end < nr && li[l_end].insn_off < end)
        l_end++;
    u32 dropped = l_end - l_first;
    // The first surviving instruction inherits the last dropped record when it has none.
    if (dropped && env->prog->len != pos && (l_end == nr || li[l_end].insn_off != end)) {
        // Keeping one record means giving it the old position of the first surviving instruction;
        // the loop below then shifts it with the rest. Records at 0, 4, 6, 9 with 3 instructions
        // removed at 4: the one at 6 is set to 7, the one at 4 is dropped, and the result is 0, 4,
        // 6.
        dropped--;
        l_end--;
        li[l_end].insn_off = end;
    }
    if (dropped) {
        memmove(&li[l_first], &li[l_end], (nr - l_end) * sizeof(*li));
        aux->line_info_count -= dropped;
    }
    for (u32 i = l_first; i < aux->line_info_count; i++)
        li[i].insn_off -= count;
    // These are indices into the line table, not instruction positions, so they shrink by the
    // number of dropped records. An index that pointed at a dropped record ends at l_first, the
    // first record behind the gap.
    for (u32 i = 0; i <= env->subprog_count; i++) {
        u32& rec = env->subprogs[i].first_line_rec;
        if (rec > l_first)
            rec = rec >= l_first + dropped ? rec - dropped : l_first;
    }
}

// The masking sequence of sanitised pointer arithmetic at insn (a 64-bit add or sub with a
// register source): the scalar operand is bounded into R11, which replaces it.
u32 gen_pointer_mask(const bpf_insn& insn, const insn_aux& aux, bpf_insn* buf)
{
    // One operand is the pointer and the other the scalar; the flag says which. At most nine
    // instructions are written, and buf must have room for them.
    const bool scalar_is_src = aux.mask_flags & MASK_SRC_OPERAND;
    const bool neg = aux.mask_flags & MASK_NEG_OFFSET;
    const bool imm = aux.mask_flags & MASK_IMMEDIATE;
    const u8 dst = bpf_dst(insn);
    const u8 src = bpf_src(insn);
    const u8 scalar = scalar_is_src ? src : dst;
    u32 n = 0;
    if (imm) {
        // With a known scalar the limit itself is the amount to apply, so the register is not read
        // and needs no masking.
        buf[n++] = mov32_imm(BPF_AX, s32(aux.mask_limit));
    } else {
        // A negative offset is made positive first, because the mask lets through only values from
        // 0 to the limit. The add or subtract is swapped further down to make up for it.
        if (neg)
            buf[n++] = alu64_imm(BPF_OP_MUL, scalar, -1);
        // R11 ends as the scalar when it is within the limit and as 0 otherwise, without a branch.
        // Limit 15, scalar 5: 10 | 5 = 15, negated -15, shifted to all ones, and the result is 5.
        // Scalar 20: -5 | 20 = -1, negated 1, shifted to 0, and the result is 0. A scalar equal to
        // the limit passes.
        buf[n++] = mov32_imm(BPF_AX, s32(aux.mask_limit));
        buf[n++] = alu64_reg(BPF_OP_SUB, BPF_AX, scalar);
        buf[n++] = alu64_reg(BPF_OP_OR, BPF_AX, scalar);
        buf[n++] = alu64_imm(BPF_OP_NEG, BPF_AX, 0);
        buf[n++] = alu64_imm(BPF_OP_ARSH, BPF_AX, 63);
        buf[n++] = alu64_reg(BPF_OP_AND, BPF_AX, scalar);
    }
    // The scalar sits in the destination and is already bounded in R11, so the pointer can take
    // its place: for r2 += r1 with the pointer in r1, r2 becomes r1 and then r2 += R11.
    if (!scalar_is_src)
        buf[n++] = mov64_reg(dst, src);
    u8 op = insn_op(insn);
    if (neg)
        op = op == BPF_OP_ADD ? BPF_OP_SUB : BPF_OP_ADD;
    buf[n++] = alu64_reg(op, dst, BPF_AX);
    // The source register must leave the sequence unchanged. For r1 += r2 with r2 = -8, r2 becomes
    // 8, r1 -= 8 runs, and this turns r2 back into -8. When the scalar was the destination, it has
    // been overwritten and needs no restoring.
    if (scalar_is_src && neg && !imm)
        buf[n++] = alu64_imm(BPF_OP_MUL, scalar, -1);
    return n;
}

// Division and modulo by a register: x / 0 = 0 and x mod 0 = x.
u32 gen_div_guard(const bpf_insn& insn, bpf_insn* buf)
{
    const bool is64 = insn_class(insn) == BPF_CLASS_ALU64;
    const bool is_div = insn_op(insn) == BPF_OP_DIV;
    const u8 dst = bpf_dst(insn);
    const u8 src = bpf_src(insn);
    // The test has the width of the operation: for a 32-bit division by 0x100000000 the divisor is
    // 0, which a 64-bit comparison would miss.
    auto test = [&](u8 op, s16 off) { return is64 ? jmp_imm(op, src, 0, off) : jmp32_imm(op, src, 0, off); };
    if (is_div) {
        // A nonzero divisor jumps over two instructions to the division. A zero divisor clears dst
        // and then skips the division; the 32-bit xor clears the upper half as well.
        buf[0] = test(BPF_OP_JNE, 2);
        buf[1] = alu32_reg(BPF_OP_XOR, dst, dst);
        buf[2] = ja(1);
        buf[3] = insn;
        return 4;
    }
    if (is64) {
        buf[0] = test(BPF_OP_JEQ, 1);
        buf[1] = insn;
        return 2;
    }
    // A 32-bit result must have a zero upper half even when the modulo is skipped, so the zero
    // case lands on a 32-bit move of dst to itself. The normal path jumps over that move. The
    // 64-bit form needs none, since dst is left whole.
    buf[0] = test(BPF_OP_JEQ, 2);
    buf[1] = insn;
    buf[2] = ja(1);
    buf[3] = mov32_reg(dst, dst);
    return 4;
}

// The tail call at idx; its guards for a program array created without the administration
// capability.
int fixup_tail_call(verifier_env* env, u32 idx, u32* delta_out)
{
    bpf_prog* prog = env->prog;
    bpf_insn* insn = &prog->insns[idx];
    // The program jumped to is not known here, so the worst case is assumed for the control block,
    // the stack and the packet range.
    prog->flags |= BPF_PROG_USES_CB;
    prog->aux->stack_depth = BPF_STACK_MAX;
    prog->aux->max_pkt_offset = VERIFIER_PKT_RANGE_LIMIT;
    // Rewritten in place before the guards are built, because buf copies *insn and the copy must
    // already be the tail call. Once patch has run, insn must not be used.
    insn->code = TAIL_CALL_CODE;
    insn->imm = 0;
    *delta_out = 0;
    const unsigned long call_map = env->aux[idx].call_map;
    if (!(call_map & CALL_MAP_HARDENED))
        return 0;
    // The hardened bit is masked from both sides, so the marker matches whether or not it carries
    // the bit. A mixed record names no single array to take the bounds from.
    if ((call_map & ~CALL_MAP_HARDENED) == (CALL_MAP_MIXED & ~CALL_MAP_HARDENED)) {
        verifier_msg(env, "tail_call abusing map_ptr\n");
        return -EINVAL;
    }
    const auto* map = reinterpret_cast<const bpf_map*>(call_map & ~CALL_MAP_HARDENED);
    if (!map)
        return misconfigured(env);  // the walk recorded no array for a call it checked
    const bpf_array* array = container_of(map, &bpf_array::map);
    // An index at or above max_entries jumps over the mask and the tail call to whatever follows:
    // with 4 entries, index 4 skips both and index 3 goes on. The mask then bounds the index even
    // if the processor runs ahead on a mispredicted branch.
    const bpf_insn buf[3] = {
        jmp_imm(BPF_OP_JGE, BPF_R3, s32(array->map.max_entries), 2),
        alu32_imm(BPF_OP_AND, BPF_R3, s32(array->index_mask)),
        *insn,
    };
    int err = patch(env, idx, buf, 3);
    if (!err)
        *delta_out = 2;
    return err;
}

}  // namespace

// ---- Patching ------------------------------------------------------------------------------

bpf_prog* patch_insns(verifier_env* env, u32 pos, const bpf_insn* insns, u32 count)
{
    // Needs count of at least 1 and a last instruction that stands for the one replaced, since
    // that one inherits its record. The larger record array is allocated before the program is
    // touched, so running out of memory here leaves everything as it was.
    const u32 old_len = env->prog->len;
    insn_aux* fresh_aux = nullptr;
    if (count > 1) {
        fresh_aux = static_cast<insn_aux*>(vzalloc((unsigned long)(old_len + count - 1) * sizeof(insn_aux)));
        if (!fresh_aux)
            return nullptr;
    }
    bpf_prog* fresh = bpf_insn_replace_one(env->prog, pos, insns, count);
    if (IS_ERR(fresh)) {
        if (PTR_ERR(fresh) == -ERANGE)
            verifier_msg(env, "insn %d cannot be patched due to 16-bit range\n", env->aux[pos].load_index);
        vfree(fresh_aux);
        return nullptr;
    }
    insn_aux* old = env->aux;
    // Set in the old record first, so that the copy below carries it to the last instruction of
    // the sequence.
    old[pos].needs_zext = insn_defines_low32(&insns[count - 1]);
    if (count == 1)
        return fresh;
    memcpy(fresh_aux, old, pos * sizeof(insn_aux));
    // Example: 10 instructions, 4 put in place of number 3. Records 0 to 2 stay, the old record 3
    // moves to 6, and 4 to 9 move to 7 to 12. Records 3 to 5 start out zeroed and get only what
    // the loop sets, so access types and mask flags are not repeated on them.
    memcpy(&fresh_aux[pos + count - 1], &old[pos], (old_len - pos) * sizeof(insn_aux));
    for (u32 i = pos; i < pos + count - 1; i++) {
        fresh_aux[i].reached = old[pos].reached;
        fresh_aux[i].needs_zext = insn_defines_low32(&insns[i - pos]);
        // Messages about an inserted instruction name the instruction it stands for.
        fresh_aux[i].load_index = old[pos].load_index;
    }
    vfree(old);
    env->aux = fresh_aux;
    // A subprogram starting exactly at pos keeps its start, so the inserted instructions belong to
    // it; a prologue at 0 becomes part of the first one. The end marker moves too.
    for (u32 i = 0; i <= env->subprog_count; i++)
        if (env->subprogs[i].start > pos)
            env->subprogs[i].start += count - 1;
    return fresh;
}

// Works in place on env->prog and env->aux, without allocating records. The old length is read
// before the shrink because the number of records to move depends on it: removing 3 of 10 at 4
// moves the 3 records from 7 to 4. The records behind the new end are leftovers.
int remove_insns(verifier_env* env, u32 pos, u32 count)
{
    if (bpf_prog_is_dev_bound(env->prog->aux))
        bpf_offload_remove_insns(env, env->prog, pos, count);
    const u32 old_len = env->prog->len;
    int err = bpf_insn_remove_range(env->prog, pos, count);
    if (err)
        return err;
    remove_subprogs_and_lines(env, pos, count);
    memmove(&env->aux[pos], &env->aux[pos + count], (old_len - pos - count) * sizeof(insn_aux));
    return 0;
}

// ---- Map loads -----------------------------------------------------------------------------

int resolve_map_loads(verifier_env* env)
{
    bpf_prog* prog = env->prog;
    for (u32 i = 0; i < prog->len; i++) {
        const bpf_insn* insn = &prog->insns[i];
        const u8 cls = insn_class(*insn);
        if (cls == BPF_CLASS_LDX && (insn_mode(*insn) != BPF_MODE_MEM || insn->imm)) {
            verifier_msg(env, "BPF_LDX uses reserved fields\n");
            return -EINVAL;
        }
        if (cls == BPF_CLASS_STX &&
            ((insn_mode(*insn) != BPF_MODE_MEM && insn_mode(*insn) != BPF_MODE_ATOMIC) || insn->imm)) {
            verifier_msg(env, "BPF_STX uses reserved fields\n");
            return -EINVAL;
        }
        if (insn->code == LD_IMM64_CODE) {
            // A 64-bit load takes two slots, and the second may carry nothing but its immediate.
            // The length test comes first so that insn[1] is not read past the end.
            if (i == prog->len - 1 || insn[1].code || insn[1].regs || insn[1].off) {
                verifier_msg(env, "invalid bpf_ld_imm64 insn\n");
                return -EINVAL;
            }
            const u8 src = bpf_src(*insn);
            // A plain constant. The extra step passes over the second slot, whose zero opcode is
            // not an instruction and must not reach the opcode check below.
            if (src == 0) {
                i++;
                continue;
            }
            if ((src != LD_IMM64_MAP_FD && src != LD_IMM64_MAP_VALUE) ||
                (src == LD_IMM64_MAP_FD && insn[1].imm)) {
                verifier_msg(env, "unrecognized bpf_ld_imm64 insn\n");
                return -EINVAL;
            }
            int err = resolve_one_map_load(env, i);
            if (err)
                return err;
            i++;
            continue;
        }
        if (!bpf_opcode_in_table(insn->code)) {
            verifier_msg(env, "unknown opcode %02x\n", insn->code);
            return -EINVAL;
        }
    }
    return 0;
}

// Clears the source half of the register byte and keeps the destination half, so each map load
// becomes an ordinary load of a 64-bit constant. The first slot alone holds a marker, hence the
// extra step. Anything that tells map loads apart by bpf_src has to run before this.
void clear_map_load_markers(verifier_env* env)
{
    bpf_prog* prog = env->prog;
    for (u32 i = 0; i < prog->len; i++) {
        bpf_insn* insn = &prog->insns[i];
        if (insn->code != LD_IMM64_CODE)
            continue;
        insn->regs &= 0xf0;
        i++;
    }
}

// Undoes use_map for each slot. The storage is unbound before the reference is put, because the
// put may drop the last one and the map must not be touched after it. With map_count back at 0, a
// second call does nothing.
void release_verifier_maps(verifier_env* env)
{
    for (u32 i = 0; i < env->map_count; i++) {
        bpf_map* map = env->maps[i];
        if (bpf_cgroup_storage_type_of(map) >= 0)
            bpf_cgroup_storage_unbind_prog(env->prog, map);
        bpf_map_put(map);
        env->maps[i] = nullptr;
    }
    env->map_count = 0;
}

// ---- Dead code -----------------------------------------------------------------------------

void hardwire_dead_branches(verifier_env* env)
{
    bpf_prog* prog = env->prog;
    const insn_aux* aux = env->aux;
    for (u32 i = 0; i < prog->len; i++) {
        bpf_insn* insn = &prog->insns[i];
        if (!is_cond_jump(*insn))
            continue;
        // Jump offsets count from the following instruction: a branch at 5 with offset 3 goes to
        // 9. If 6 was never reached it becomes an unconditional jump of +3; if 9 was never reached
        // it becomes a jump of +0. Either way no live instruction refers to the dead side any
        // more.
        const s64 target = s64(i) + insn->off + 1;
        bpf_insn wired;
        if (i + 1 < prog->len && !aux[i + 1].reached)
            wired = ja(insn->off);
        else if (target >= 0 && target < s64(prog->len) && !aux[target].reached)
            wired = ja(0);
        else
            continue;
        if (bpf_prog_is_dev_bound(prog->aux))
            bpf_offload_replace_insn(env, prog, i, &wired);
        *insn = wired;
    }
}

// Takes each run of unreached instructions out in a single remove_insns call. The index stays put
// after a removal, because the next live instruction has moved to it, and the length is read
// afresh each time round.
int remove_dead_code(verifier_env* env)
{
    u32 i = 0;
    while (i < env->prog->len) {
        if (env->aux[i].reached) {
            i++;
            continue;
        }
        u32 end = i + 1;
        while (end < env->prog->len && !env->aux[end].reached)
            end++;
        int err = remove_insns(env, i, end - i);
        if (err)
            return err;
    }
    return 0;
}

// Also stays at the same index after a removal, so that of two neighbouring no-ops the second is
// not skipped.
int remove_nops(verifier_env* env)
{
    u32 i = 0;
    while (i < env->prog->len) {
        if (!is_plain_nop(env->prog->insns[i])) {
            i++;
            continue;
        }
        int err = remove_insns(env, i, 1);
        if (err)
            return err;
    }
    return 0;
}

// Keeps the length, and so all offsets and tables, by overwriting in place. A jump of -1 targets
// itself, so execution that got there would stay on the spot instead of running an instruction the
// walk never checked. The extension flag is cleared so that fixup_zext adds nothing after it.
void sanitize_dead_code(verifier_env* env)
{
    bpf_prog* prog = env->prog;
    for (u32 i = 0; i < prog->len; i++) {
        if (env->aux[i].reached)
            continue;
        prog->insns[i] = ja(-1);
        env->aux[i].needs_zext = false;
    }
}

// ---- Context and socket accesses -----------------------------------------------------------

int rewrite_ctx_accesses(verifier_env* env)
{
    const bpf_verifier_ops* ops = env->ops;
    bpf_insn buf[PROLOGUE_BUF_INSNS];
    u32 delta = 0;
    if ((ops && ops->gen_prologue) || env->writes_packet) {
        if (!ops || !ops->gen_prologue)
            return misconfigured(env);
        // The prologue replaces instruction 0, so the sequence has to include that instruction as
        // well; of the n written, n - 1 are additional. A count of 0 means that no prologue is
        // wanted.
        const u32 n = ops->gen_prologue(buf, env->writes_packet, env->prog);
        if (n >= PROLOGUE_BUF_INSNS)
            return misconfigured(env);
        if (n) {
            int err = patch(env, 0, buf, n);
            if (err)
                return err;
            delta += n - 1;
        }
    }
    if (env->prog->aux->offload_requested)
        return 0;

    // The loop counts over the instructions as they were before the prologue, and delta is the
    // number inserted so far. Inserted instructions are thereby never visited and converted a
    // second time.
    const u32 loaded_len = env->prog->len - delta;
    for (u32 i = 0; i < loaded_len; i++) {
        const u32 at = i + delta;
        bpf_insn insn = env->prog->insns[at];
        const u8 cls = insn_class(insn);
        if (insn_mode(insn) != BPF_MODE_MEM || (cls != BPF_CLASS_LDX && cls != BPF_CLASS_STX && cls != BPF_CLASS_ST))
            continue;
        const ctx_access_type type = cls == BPF_CLASS_LDX ? CTX_ACCESS_READ : CTX_ACCESS_WRITE;
        // The barrier goes behind the store it guards, and such a store gets no conversion.
        if (cls != BPF_CLASS_LDX && env->aux[at].spill_barrier) {
            const bpf_insn pair[2] = {insn, spec_barrier()};
            int err = patch(env, at, pair, 2);
            if (err)
                return err;
            delta++;
            continue;
        }
        if (cls == BPF_CLASS_ST)
            continue;

        using convert_fn = u32 (*)(ctx_access_type, const bpf_insn*, bpf_insn*, bpf_prog*, u32*);
        convert_fn convert = nullptr;
        // Chosen by the kind of pointer the walk recorded for this instruction. Other kinds, and a
        // context access without a converter, are left as loaded.
        switch (env->aux[at].access_ptr_type) {
        case REG_CTX:
            convert = ops ? ops->convert_ctx_access : nullptr;
            break;
        case REG_SOCK:
        case REG_SOCK_COMMON:
            convert = sock_convert_access;
            break;
        case REG_TCP_SOCK:
            convert = tcp_sock_convert_access;
            break;
        case REG_XDP_SOCK:
            convert = xdp_sock_convert_access;
            break;
        default:
            break;
        }
        if (!convert)
            continue;

        const u32 field_bytes = u32(env->aux[at].ctx_field_bytes);
        const u32 access_bytes = size_bytes(insn_size(insn));
        // The narrower read takes its bytes out of the whole field as the converter loads it
        // (big-endian: the first bytes are the high ones). An 8-byte field is loaded whole
        // too: taking its halves as 4-byte words would leave the other half in the result.
        const u32 field_unit = field_bytes;
        const bool narrower = field_bytes && access_bytes < field_bytes;
        const s16 orig_off = insn.off;
        if (narrower) {
            if (type == CTX_ACCESS_WRITE) {
                verifier_msg(env, "bpf verifier narrow ctx access misconfigured\n");
                return -EINVAL;
            }
            const u8 size_code = field_bytes == 4 ? BPF_SZ_W : field_bytes == 8 ? BPF_SZ_DW : BPF_SZ_H;
            // The offset is rounded down to the start of the field: a 1-byte read at offset 6 of a
            // 4-byte field becomes a 4-byte read at 4. orig_off keeps the 6 for the shift below.
            insn.off = s16(orig_off & ~s16(field_unit - 1));
            insn.code = BPF_CLASS_LDX | BPF_MODE_MEM | size_code;
        }
        u32 target_size = 0;
        u32 n = convert(type, &insn, buf, env->prog, &target_size);
        if (n == 0 || n >= PROLOGUE_BUF_INSNS || (field_bytes && !target_size))
            return misconfigured(env);
        // If the kernel's own field is no wider than the access, the converted load already yields
        // just the wanted bytes.
        if (narrower && access_bytes < target_size) {
            // For the 1-byte read at 6 in a 4-byte field: (4 - 2 - 1) * 8 = 8, so the value is
            // shifted right by 8 and cut with 0xff. A 2-byte read at 4 gives (4 - 0 - 2) * 8 = 16
            // and the mask 0xffff.
            const u32 shift = (field_unit - (u32(u16(orig_off)) % field_unit) - access_bytes) * 8;
            const u8 dst = bpf_dst(insn);
            const s32 mask = s32(u32((1ull << (access_bytes * 8)) - 1));
            // Up to two more instructions follow, one to shift and one to cut, and both must fit
            // in buf.
            if (shift && n + 1 >= PROLOGUE_BUF_INSNS) {
                verifier_msg(env, "bpf verifier narrow ctx load misconfigured\n");
                return -EINVAL;
            }
            if (field_bytes <= 4) {
                if (shift)
                    buf[n++] = alu32_imm(BPF_OP_RSH, dst, s32(shift));
                buf[n++] = alu32_imm(BPF_OP_AND, dst, mask);
            } else {
                if (shift)
                    buf[n++] = alu64_imm(BPF_OP_RSH, dst, s32(shift));
                // A 64-bit and takes its immediate sign-extended: 0xffffffff would keep
                // everything, so 4 bytes are cut by a 32-bit move instead.
                buf[n++] = access_bytes == 4 ? mov32_reg(dst, dst) : alu64_imm(BPF_OP_AND, dst, mask);
            }
        }
        int err = patch(env, at, buf, n);
        if (err)
            return err;
        delta += n - 1;
    }
    return 0;
}

// ---- Calls and guards ----------------------------------------------------------------------

int fixup_calls(verifier_env* env)
{
    bpf_insn buf[PROLOGUE_BUF_INSNS];
    for (u32 i = 0; i < env->prog->len; i++) {
        bpf_insn insn = env->prog->insns[i];
        const u8 cls = insn_class(insn);
        const u8 op = insn_op(insn);
        const bool alu = cls == BPF_CLASS_ALU || cls == BPF_CLASS_ALU64;

        // Division by a constant is left alone here. The step of n - 1 afterwards matters: the
        // sequence holds the original division, which would be guarded again and again if the loop
        // came across it.
        if (alu && (insn.code & BPF_SRC_X) && (op == BPF_OP_DIV || op == BPF_OP_MOD)) {
            const u32 n = gen_div_guard(insn, buf);
            int err = patch(env, i, buf, n);
            if (err)
                return err;
            i += n - 1;
            continue;
        }

        if (cls == BPF_CLASS_LD && (insn_mode(insn) == BPF_MODE_ABS || insn_mode(insn) == BPF_MODE_IND)) {
            if (!env->ops || !env->ops->gen_ld_abs)
                return misconfigured(env);
            const u32 n = env->ops->gen_ld_abs(&insn, buf);
            if (n == 0 || n >= PROLOGUE_BUF_INSNS)
                return misconfigured(env);
            int err = patch(env, i, buf, n);
            if (err)
                return err;
            i += n - 1;
            continue;
        }

        if (cls == BPF_CLASS_ALU64 && (insn.code & BPF_SRC_X) && (op == BPF_OP_ADD || op == BPF_OP_SUB)) {
            const insn_aux& aux = env->aux[i];
            // The walk marked no pointer arithmetic that needs masking. The generated sequence
            // contains 64-bit register adds or subtracts of its own, which the step past it keeps
            // out of this test.
            if (!aux.mask_flags || aux.mask_flags == MASK_SCALAR_ONLY)
                continue;
            const insn_aux saved = aux;
            const u32 n = gen_pointer_mask(insn, saved, buf);
            int err = patch(env, i, buf, n);
            if (err)
                return err;
            i += n - 1;
            continue;
        }

        // Calls to subprograms keep their relative offset here and are handled by
        // prepare_subprog_calls.
        if (insn.code != CALL_CODE || bpf_src(insn) != CALL_HELPER)
            continue;
        bpf_prog* prog = env->prog;
        switch (insn.imm) {
        case BPF_HELPER_GET_ROUTE_REALM:
            prog->flags |= BPF_PROG_NEEDS_DST;
            break;
        case BPF_HELPER_GET_PRANDOM_U32:
            bpf_helper_rnd_seed_once();
            break;
        case BPF_HELPER_OVERRIDE_RETURN:
            prog->flags |= BPF_PROG_OVERRIDES_RETURN;
            break;
        case BPF_HELPER_TAIL_CALL: {
            u32 added = 0;
            int err = fixup_tail_call(env, i, &added);
            if (err)
                return err;
            i += added;
            // Goes on with the outer loop: the instruction is no longer a helper call, so it must
            // not reach the prototype lookup below.
            continue;
        }
        default:
            break;
        }
        const bpf_func_proto* proto = env->ops && env->ops->get_func_proto ? env->ops->get_func_proto(insn.imm, prog)
                                                                            : nullptr;
        if (!proto || !proto->entry) {
            verifier_msg(env, "kernel subsystem misconfigured func %s#%d\n", bpf_helper_name(insn.imm), insn.imm);
            return -EFAULT;
        }
        // From here on the immediate is a distance and the helper's number is lost, so code that
        // goes by helper numbers has to run before this, and this pass cannot be repeated on the
        // same program.
        prog->insns[i].imm = bpf_call_distance(proto->entry);
    }
    return 0;
}

// ---- Upper halves of 32-bit results --------------------------------------------------------

int fixup_zext(verifier_env* env, bool randomize_hi32)
{
    const bool needs_zext = bpf_compiler_needs_zext();
    // Fetched once and still written after the patches below, so it relies on a patched program
    // keeping the same auxiliary record. The flag is cleared first, so an early return or a failed
    // patch leaves it at 0.
    bpf_prog_auxiliary* prog_aux = env->prog->aux;
    prog_aux->needs_zext = 0;
    if (prog_aux->offload_requested)
        return 0;
    for (u32 i = 0; i < env->prog->len; i++) {
        const bpf_insn insn = env->prog->insns[i];
        bpf_insn buf[4];
        u32 n = 0;
        if (!env->aux[i].needs_zext) {
            // Both slots are passed over, since nothing may be inserted between them.
            if (insn.code == LD_IMM64_CODE) {
                i++;
                continue;
            }
            if (!randomize_hi32 || !insn_defines_low32(&insn))
                continue;
            if (insn_class(insn) == BPF_CLASS_LDX && env->aux[i].access_ptr_type == REG_CTX)
                continue;  // a context load may have become wider
            // Fills the upper half of a result that was recorded as not needing one with random
            // bits, so that code wrongly relying on it shows up. With 0xdeadbeef drawn, a result
            // of 5 becomes 0xdeadbeef00000005; the shift drops the sign extension of the move.
            buf[0] = insn;
            buf[1] = mov64_imm(BPF_AX, s32(get_random_u32()));
            buf[2] = alu64_imm(BPF_OP_LSH, BPF_AX, 32);
            buf[3] = alu64_reg(BPF_OP_OR, bpf_dst(insn), BPF_AX);
            n = 4;
        } else {
            // The compiler clears the upper halves itself, so no explicit extension is added.
            if (!needs_zext)
                continue;
            buf[0] = insn;
            buf[1] = mov32_reg(bpf_dst(insn), bpf_dst(insn));
            n = 2;
        }
        int err = patch(env, i, buf, n);
        if (err)
            return err;
        i += n - 1;
    }
    // Set only once each extension is in the program.
    prog_aux->needs_zext = needs_zext;
    return 0;
}

// ---- Subprogram calls ----------------------------------------------------------------------

int prepare_subprog_calls(verifier_env* env)
{
    // Subprograms are never compiled separately here: every call goes to the interpreter's
    // argument entry for the callee's stack size.
    bpf_prog* prog = env->prog;
    for (u32 i = 0; i < prog->len; i++) {
        bpf_insn* insn = &prog->insns[i];
        if (insn->code != CALL_CODE || bpf_src(*insn) != CALL_SUBPROG)
            continue;
        // Calls count from the next instruction, as jumps do: immediate 4 at instruction 10 calls
        // 15. The range test comes before the narrowing to s32, so that an out-of-range target
        // cannot wrap into a valid start. The lookup needs an exact start, which holds because
        // patching and removal moved the table with the code.
        const s64 target = s64(i) + insn->imm + 1;
        const int sub = target < 0 || target > s64(0x7fffffff) ? -ENOENT : subprog_index_of(env, s32(target));
        if (sub < 0) {
            WARN_ONCE(true, "verifier bug. No program starts at insn %d\n", int(target));
            return -EFAULT;
        }
        bpf_call_to_args_entry(insn, env->subprogs[sub].stack_use);
    }
    return 0;
}

}  // namespace varnu
