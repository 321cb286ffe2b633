// The verifier's call checks: helper calls against their prototypes (argument kinds, the
// result in R0, the pairing of maps with helpers), acquired socket references, spin locks,
// calls of subprograms with their returns, and the stack use of whole call chains.
#include <varnu/bpf_verifier.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/filter.h>
#include <varnu/kernel.h>
#include <varnu/slab.h>

#include "disasm.h"
#include "verifier_internal.h"

namespace varnu {

namespace {

// Every helper call runs through one record that lives for that call only: the argument checks
// fill in its map, its socket reference and its size limit, and the steps that shape R0 read them
// back. The order matters, because arguments are judged while R1-R5 still hold them, then those
// registers are wiped, and only then does R0 get its type and ids. Subprogram calls instead push a
// frame that inherits the caller's references, and the return hands them back. The stack depth
// check stands apart from this path state and walks the instructions and subprogram records alone.
constexpr u32 CALL_ARGS = 5;
constexpr u32 CALLER_SAVED_REGS = 6;  // R0-R5
// The map's spin_lock_off holds either the lock's offset or, when negative, the reason there is
// none. These two codes only select a message; other negative values get the general one.
constexpr s32 SPIN_LOCK_OFF_DUPLICATE = -7;
constexpr s32 SPIN_LOCK_OFF_ABSENT = -2;
constexpr u32 STACK_FRAME_GRAIN = 32;

verifier_reg* cur_regs(verifier_env* env) { return active_frame(env)->regs; }

constexpr bool arg_is_mem(u32 kind) { return kind == ARG_MEM || kind == ARG_MEM_OR_NULL || kind == ARG_UNINIT_MEM; }
constexpr bool arg_is_size(u32 kind) { return kind == ARG_SIZE || kind == ARG_SIZE_OR_ZERO; }

// Used twice: proto_is_sane bars these helpers from also taking a socket argument, and
// verify_helper_call gives their result a fresh reference.
constexpr bool helper_acquires_ref(s32 id)
{
    return id == BPF_HELPER_SK_LOOKUP_TCP || id == BPF_HELPER_SK_LOOKUP_UDP || id == BPF_HELPER_SKC_LOOKUP_TCP;
}
// A cast yields another pointer to the same socket, so its result shares the argument's reference
// instead of acquiring one.
constexpr bool helper_is_sock_cast(s32 id) { return id == BPF_HELPER_SK_FULLSOCK || id == BPF_HELPER_TCP_SOCK; }

// True only for a scalar known to be exactly 0. A scalar that merely may be 0 fails, so it cannot
// stand in for a NULL argument.
bool reg_is_null(const verifier_reg* reg)
{
    return reg->type == REG_SCALAR && tnum_known_as(reg->var_off, 0);
}

// Program types whose helpers may be given packet pointers: these when the helper allows it,
// the socket-option hooks always.
bool packet_ok_for_helper(verifier_env* env, const helper_call_record* call)
{
    switch (env->prog->type) {
    case BPF_PROGTYPE_CGROUP_SOCKOPT:
        return true;
    case BPF_PROGTYPE_TC_CLASSIFIER:
    case BPF_PROGTYPE_TC_ACTION:
    case BPF_PROGTYPE_XDP:
    case BPF_PROGTYPE_CGROUP_SKB:
    case BPF_PROGTYPE_LWT_IN:
    case BPF_PROGTYPE_LWT_OUT:
    case BPF_PROGTYPE_LWT_XMIT:
    case BPF_PROGTYPE_STREAM_SKB:
    case BPF_PROGTYPE_SK_MSG:
    case BPF_PROGTYPE_LWT_SEG6LOCAL:
    case BPF_PROGTYPE_SK_REUSEPORT:
    case BPF_PROGTYPE_FLOW_DISSECTOR:
        return call->packet_access;
    default:
        return false;
    }
}

// A prototype's shape: memory and size arguments in pairs, one raw-mode memory at most, one
// reference-carrying socket at most (none for the helpers that create a reference).
bool proto_is_sane(const bpf_func_proto* proto, s32 func_id)
{
    const bpf_arg_kind* k = proto->arg_kinds;
    u32 raw = 0, socks = 0;
    // A size in the first place has no memory before it and memory in the last place has no size
    // after it. Refusing both here also keeps k[i + 1] and k[i - 1] in the loop inside the array.
    if (arg_is_size(k[0]) || arg_is_mem(k[CALL_ARGS - 1]))
        return false;
    for (u32 i = 0; i < CALL_ARGS; i++) {
        raw += k[i] == ARG_UNINIT_MEM;
        socks += k[i] == ARG_SOCK_COMMON;
        if (arg_is_mem(k[i]) && !arg_is_size(k[i + 1]))
            return false;
        if (arg_is_size(k[i]) && !arg_is_mem(k[i - 1]))
            return false;
    }
    if (raw > 1 || socks > 1)
        return false;
    // The call record has one ref_obj_id. A helper that both took a referenced socket and created
    // a reference would leave unclear which of the two its result carries.
    return !(socks && helper_acquires_ref(func_id));
}

// The spin-lock argument of the lock (is_lock) and unlock helpers: 0 or -EACCES.
int check_spin_lock_arg(verifier_env* env, u32 regno, bool is_lock)
{
    const verifier_reg* reg = &cur_regs(env)[regno];
    verifier_state* st = env->cur_state;
    if (reg->type != REG_MAP_VALUE) {
        verifier_msg(env, "R%d is not a pointer to map_value\n", regno);
        return -EACCES;
    }
    // The lock must sit at one exact place in the value, so a variable offset is refused even if
    // its whole range lies inside the value.
    if (!tnum_is_known(reg->var_off)) {
        verifier_msg(env, "R%d doesn't have constant offset. bpf_spin_lock has to be at the constant offset\n", regno);
        return -EACCES;
    }
    const bpf_map* map = reg->map_ptr;
    if (!map->btf) {
        verifier_msg(env, "map '%s' has to have BTF in order to use bpf_spin_lock\n", map->name);
        return -EACCES;
    }
    // Zero is a valid offset, a lock at the start of the value; only negative values mean there is
    // no usable lock.
    if (map->spin_lock_off < 0) {
        if (map->spin_lock_off == SPIN_LOCK_OFF_DUPLICATE)
            verifier_msg(env, "map '%s' has more than one 'struct bpf_spin_lock'\n", map->name);
        else if (map->spin_lock_off == SPIN_LOCK_OFF_ABSENT)
            verifier_msg(env, "map '%s' doesn't have 'struct bpf_spin_lock'\n", map->name);
        else
            verifier_msg(env, "map '%s' is not a struct type or bpf_spin_lock is mangled\n", map->name);
        return -EACCES;
    }
    // The known variable part and the fixed part add up to the real offset: a known 8 plus a fixed
    // 4 gives 12, which must equal spin_lock_off exactly.
    s64 off = s64(reg->var_off.value) + reg->off;
    if (off != map->spin_lock_off) {
        verifier_msg(env, "off %lld doesn't point to 'struct bpf_spin_lock'\n", (long long)off);
        return -EACCES;
    }
    if (is_lock) {
        // The walk refuses every call but the unlock while a lock is held; a lock without an
        // id could never be matched by its unlock.
        if (st->held_lock_id) {
            verifier_msg(env, "function calls are not allowed while holding a lock\n");
            return -EACCES;
        }
        if (!reg->id) {
            verifier_msg(env, "verifier internal error\n");
            return -EACCES;
        }
        st->held_lock_id = reg->id;
        return 0;
    }
    if (!st->held_lock_id) {
        verifier_msg(env, "bpf_spin_unlock without taking a lock\n");
        return -EACCES;
    }
    // Ids tell apart two values of the same map: both have the same type, map and offset, but each
    // lookup gave its own id. Unlocking through a pointer from another lookup is therefore
    // refused.
    if (st->held_lock_id != reg->id) {
        verifier_msg(env, "bpf_spin_unlock of different lock\n");
        return -EACCES;
    }
    st->held_lock_id = 0;
    return 0;
}

// The size argument in regno, giving the bytes of the memory argument just before it.
int check_size_arg(verifier_env* env, u32 regno, u32 kind, helper_call_record* call)
{
    const verifier_reg* reg = &cur_regs(env)[regno];
    bool zero_ok = kind == ARG_SIZE_OR_ZERO;
    // Kept for refine_result_range, which later uses it as the upper limit of R0 for the helpers
    // that report how much they filled.
    call->msize_max = reg->umax_value;
    // Bytes of a size not known exactly cannot be marked as written one by one: the helper's
    // memory must then be initialised like memory it reads.
    if (!tnum_is_known(reg->var_off))
        call->helper_writes = false;
    if (reg->smin_value < 0) {
        verifier_msg(env, "R%d min value is negative, either use unsigned or 'var &= const'\n", regno);
        return -EACCES;
    }
    // When the size may be 0, that case is checked separately, since checking only the maximum
    // would miss it. With a size of 0 to 64, the first check passes 0 along with zero_ok and the
    // one below passes 64.
    if (reg->umin_value == 0) {
        int err = check_helper_memory(env, regno - 1, 0, zero_ok, call);
        if (err)
            return err;
    }
    // Must come before the cast to s32 below: an unbounded 64-bit maximum would be cut to an
    // unrelated small or negative size.
    if (reg->umax_value >= u64(VERIFIER_OFFSET_LIMIT)) {
        verifier_msg(env, "R%d unbounded memory access, use 'var &= const' or 'if (var < const)'\n", regno);
        return -EACCES;
    }
    int err = check_helper_memory(env, regno - 1, s32(reg->umax_value), zero_ok, call);
    if (err)
        return err;
    // The check above relied on this register's bounds, so it is marked precise. Otherwise a path
    // with a wider size could be taken as equivalent to this one and skipped.
    return mark_precise_chain(env, regno);
}

// The register types an argument kind accepts, and the name its refusal prints; false for
// kinds with a check of their own (none, any, spin lock) or without a meaning.
bool arg_accepts(u32 kind, const verifier_reg* reg, const char** expected)
{
    u32 t = reg->type;
    switch (kind) {
    case ARG_MAP_PTR:
        *expected = "map_ptr";
        return t == REG_MAP_PTR;
    case ARG_MAP_VALUE_OR_NULL:
    case ARG_MEM_OR_NULL:
        // Only the two OR_NULL kinds take a known zero. Any other register falls through to the
        // same pointer types as the plain kinds, so a maybe-NULL map value is still refused until
        // it has been tested.
        if (reg_is_null(reg))
            return true;
        [[fallthrough]];
    case ARG_MAP_KEY:
    case ARG_MAP_VALUE:
    case ARG_UNINIT_MAP_VALUE:
    case ARG_MEM:
    case ARG_UNINIT_MEM:
    case ARG_INT_PTR:
    case ARG_LONG_PTR:
        *expected = "fp";
        // One list serves all the memory kinds. It settles the type only; whether the bytes are in
        // bounds and initialised is left to check_helper_memory.
        return t == REG_STACK || reg_type_is_pkt_pointer(t) || t == REG_MAP_VALUE;
    case ARG_SIZE:
    case ARG_SIZE_OR_ZERO:
        *expected = "inv";
        return t == REG_SCALAR;
    case ARG_CTX:
        *expected = "ctx";
        return t == REG_CTX;
    case ARG_SOCK_COMMON:
        *expected = "sock_common";
        return reg_type_is_sock_like(t);
    case ARG_SOCKET:
        *expected = "sock";
        return t == REG_SOCK;
    default:
        return false;
    }
}

// Argument regno of kind `kind` (prototype order R1-R5).
int verify_helper_arg(verifier_env* env, u32 regno, u32 kind, helper_call_record* call)
{
    // Relies on the order of the kinds: whatever lies above ARG_SOCKET is refused here, before the
    // default case at the end could accept it as an already checked socket.
    if (kind == ARG_NONE)
        return 0;
    if (kind > ARG_SOCKET) {
        verifier_msg(env, "unsupported arg_type %d\n", int(kind));
        return -EFAULT;
    }
    int err = check_reg_operand(env, regno, OPERAND_SRC);
    if (err)
        return err;
    verifier_reg* reg = &cur_regs(env)[regno];
    // Any initialised register will do, but an unprivileged loader may pass only scalars, since
    // the helper could expose a pointer's value.
    if (kind == ARG_ANY) {
        if (!env->privileged && reg->type != REG_SCALAR) {
            verifier_msg(env, "R%d leaks addr into helper function\n", regno);
            return -EACCES;
        }
        return 0;
    }
    if (reg_type_is_pkt_pointer(reg->type) && !packet_ok_for_helper(env, call)) {
        verifier_msg(env, "helper access to the packet is not allowed\n");
        return -EACCES;
    }
    // The spin lock kind is left out because arg_accepts answers false for it; check_spin_lock_arg
    // does its own type test.
    if (kind != ARG_SPIN_LOCK) {
        const char* expected = "?";
        if (!arg_accepts(kind, reg, &expected)) {
            verifier_msg(env, "R%d type=%s expected=%s\n", regno, reg_type_name(reg->type), expected);
            return -EACCES;
        }
    }

    switch (kind) {
    case ARG_MAP_PTR:
        // Later arguments take their key and value sizes from this map, so a prototype must list
        // the map before its key or value. Otherwise the checks below find no map and refuse the
        // call.
        call->map = reg->map_ptr;
        return 0;
    case ARG_MAP_KEY:
        if (!call->map) {
            verifier_msg(env, "invalid map_ptr to access map->key\n");
            return -EACCES;
        }
        // The helper reads the key, so the program must have initialised all key_size bytes. The
        // flag is set afresh for each memory argument because the record is shared by all five.
        call->helper_writes = false;
        return check_helper_memory(env, regno, s32(call->map->key_size), false, call);
    case ARG_MAP_VALUE:
    case ARG_UNINIT_MAP_VALUE:
    case ARG_MAP_VALUE_OR_NULL:
        // A known zero ends the check before the map is needed, since there is no memory to look
        // at.
        if (kind == ARG_MAP_VALUE_OR_NULL && reg_is_null(reg))
            return 0;
        if (!call->map) {
            verifier_msg(env, "invalid map_ptr to access map->value\n");
            return -EACCES;
        }
        // Only the uninitialised kind lets the helper be the one that fills the value; for the
        // other two the bytes must already be initialised.
        call->helper_writes = kind == ARG_UNINIT_MAP_VALUE;
        return check_helper_memory(env, regno, s32(call->map->value_size), false, call);
    case ARG_MEM:
    case ARG_MEM_OR_NULL:
    case ARG_UNINIT_MEM:
        // The bytes are checked with the size argument that follows.
        call->helper_writes = kind == ARG_UNINIT_MEM;
        // proto_is_sane guarantees that the next argument is the size, so helper_writes is still
        // the value set here when check_size_arg reads it, and may clear it.
        return 0;
    case ARG_SIZE:
    case ARG_SIZE_OR_ZERO:
        return check_size_arg(env, regno, kind, call);
    case ARG_CTX:
        return check_ctx_reg(env, reg, regno);
    case ARG_SPIN_LOCK:
        if (call->helper_id == BPF_HELPER_SPIN_LOCK)
            return check_spin_lock_arg(env, regno, true);
        if (call->helper_id == BPF_HELPER_SPIN_UNLOCK)
            return check_spin_lock_arg(env, regno, false);
        verifier_msg(env, "verifier internal error\n");
        return -EFAULT;
    case ARG_SOCK_COMMON:
        // A socket without a reference leaves the record's id at 0. The id found here is what a
        // release gives up and what a cast passes on to R0.
        if (reg->ref_obj_id) {
            if (call->ref_obj_id) {
                verifier_msg(env, "verifier internal error: more than one arg with ref_obj_id R%d %u %u\n", regno,
                             reg->ref_obj_id, call->ref_obj_id);
                return -EFAULT;
            }
            call->ref_obj_id = reg->ref_obj_id;
        }
        return 0;
    case ARG_INT_PTR:
    case ARG_LONG_PTR: {
        s32 size = kind == ARG_INT_PTR ? 4 : 8;
        call->helper_writes = false;
        err = check_helper_memory(env, regno, size, false, call);
        if (err)
            return err;
        // The last argument asks for strict alignment, so the pointer must be aligned to its 4 or
        // 8 bytes even where plain loads might be allowed unaligned.
        return check_access_alignment(env, reg, 0, size, true);
    }
    default:  // ARG_SOCKET: the type was all there is to check
        return 0;
    }
}

// The helpers that act on a map record it in the call's instruction for the rewrites.
int record_call_map(verifier_env* env, const helper_call_record* call, s32 func_id, s32 insn_idx)
{
    switch (func_id) {
    case BPF_HELPER_MAP_LOOKUP_ELEM:
    case BPF_HELPER_MAP_UPDATE_ELEM:
    case BPF_HELPER_MAP_DELETE_ELEM:
    case BPF_HELPER_TAIL_CALL:
    case BPF_HELPER_MAP_PUSH_ELEM:
    case BPF_HELPER_MAP_POP_ELEM:
    case BPF_HELPER_MAP_PEEK_ELEM:
        break;
    default:
        return 0;
    }
    const bpf_map* map = call->map;
    // These helpers act on a map, so finding none here means that the prototype lacks a map
    // argument, not that the program made a mistake.
    if (!map) {
        verifier_msg(env, "kernel subsystem misconfigured verifier\n");
        return -EINVAL;
    }
    bool writes = func_id == BPF_HELPER_MAP_UPDATE_ELEM || func_id == BPF_HELPER_MAP_DELETE_ELEM ||
                  func_id == BPF_HELPER_MAP_PUSH_ELEM || func_id == BPF_HELPER_MAP_POP_ELEM;
    if (writes && (map->map_flags & BPF_MAPF_RDONLY_PROG)) {
        verifier_msg(env, "write into map forbidden\n");
        return -EACCES;
    }
    // The entry belongs to the instruction, not to the path, so it gathers what every explored
    // path brought here. The flag shares a word with the map's address and is masked off before
    // the comparison.
    insn_aux* aux = &env->aux[insn_idx];
    unsigned long hardened = aux->call_map & CALL_MAP_HARDENED;
    unsigned long seen = aux->call_map & ~CALL_MAP_HARDENED;
    unsigned long here = reinterpret_cast<unsigned long>(map);
    // Sticky: once one path has brought an unpriv_array map here, the flag stays set whatever maps
    // later paths bring.
    if (map->unpriv_array)
        hardened = CALL_MAP_HARDENED;
    // If one path arrives with map A and another with map B, the entry becomes CALL_MAP_MIXED. It
    // stays so, because no later map's address equals that marker.
    if (seen && seen != here)
        here = CALL_MAP_MIXED;
    aux->call_map = here | hardened;
    return 0;
}

// The map types that only some helpers may be given, with those helpers. A helper named here
// (other than the generic lookup and delete) in turn needs one of the map types it is
// listed with.
struct map_helper_rule {
    u32 map_type;
    s32 helpers[4];  // 0 ends the list early
};
// Each row widens what its map type may do. A map type with no row is limited only by the helpers
// that other rows name, and a new type that needs restricting gets a row here. The sockmap and
// sockhash rows already use all four places.
constexpr map_helper_rule map_helper_rules[] = {
    {BPF_MAPTYPE_PROG_ARRAY, {BPF_HELPER_TAIL_CALL}},
    {BPF_MAPTYPE_PERF_EVENT_ARRAY,
     {BPF_HELPER_PERF_EVENT_READ, BPF_HELPER_PERF_EVENT_OUTPUT, BPF_HELPER_PERF_EVENT_READ_VALUE}},
    {BPF_MAPTYPE_STACK_TRACE, {BPF_HELPER_GET_STACKID}},
    {BPF_MAPTYPE_CGROUP_ARRAY, {BPF_HELPER_SKB_UNDER_CGROUP, BPF_HELPER_CURRENT_TASK_UNDER_CGROUP}},
    {BPF_MAPTYPE_ARRAY_OF_MAPS, {BPF_HELPER_MAP_LOOKUP_ELEM}},
    {BPF_MAPTYPE_HASH_OF_MAPS, {BPF_HELPER_MAP_LOOKUP_ELEM}},
    {BPF_MAPTYPE_DEVMAP, {BPF_HELPER_REDIRECT_MAP, BPF_HELPER_MAP_LOOKUP_ELEM}},
    {BPF_MAPTYPE_DEVMAP_HASH, {BPF_HELPER_REDIRECT_MAP, BPF_HELPER_MAP_LOOKUP_ELEM}},
    {BPF_MAPTYPE_SOCKMAP,
     {BPF_HELPER_SK_REDIRECT_MAP, BPF_HELPER_SOCK_MAP_UPDATE, BPF_HELPER_MAP_DELETE_ELEM, BPF_HELPER_MSG_REDIRECT_MAP}},
    {BPF_MAPTYPE_CPUMAP, {BPF_HELPER_REDIRECT_MAP}},
    {BPF_MAPTYPE_XSKMAP, {BPF_HELPER_REDIRECT_MAP, BPF_HELPER_MAP_LOOKUP_ELEM}},
    {BPF_MAPTYPE_SOCKHASH,
     {BPF_HELPER_SOCK_HASH_UPDATE, BPF_HELPER_SK_REDIRECT_HASH, BPF_HELPER_MAP_DELETE_ELEM,
      BPF_HELPER_MSG_REDIRECT_HASH}},
    {BPF_MAPTYPE_CGROUP_STORAGE, {BPF_HELPER_GET_LOCAL_STORAGE}},
    {BPF_MAPTYPE_PERCPU_CGROUP_STORAGE, {BPF_HELPER_GET_LOCAL_STORAGE}},
    {BPF_MAPTYPE_REUSEPORT_SOCKARRAY, {BPF_HELPER_SK_SELECT_REUSEPORT}},
    {BPF_MAPTYPE_QUEUE, {BPF_HELPER_MAP_PUSH_ELEM, BPF_HELPER_MAP_POP_ELEM, BPF_HELPER_MAP_PEEK_ELEM}},
    {BPF_MAPTYPE_STACK, {BPF_HELPER_MAP_PUSH_ELEM, BPF_HELPER_MAP_POP_ELEM, BPF_HELPER_MAP_PEEK_ELEM}},
    {BPF_MAPTYPE_SK_STORAGE, {BPF_HELPER_SK_STORAGE_GET, BPF_HELPER_SK_STORAGE_DELETE}},
};

bool rule_names(const map_helper_rule& r, s32 func_id)
{
    // The zero test skips the unused places at the end of a row; without it, func_id 0, which
    // passes the range check in verify_helper_call, would match them.
    for (s32 h : r.helpers)
        if (h && h == func_id)
            return true;
    return false;
}

// Which helpers a map type may be given to, and which map types a helper needs.
int check_map_func_compatibility(verifier_env* env, const bpf_map* map, s32 func_id)
{
    // The answers are gathered over the whole table because a helper can appear in several rows. A
    // devmap with redirect_map is paired and passes; a queue with redirect_map is not and fails. A
    // map type without a row passes with lookup, as lookup is generic and restricts nothing, but
    // fails with push, which needs a queue or a stack.
    bool map_restricted = false, helper_restricted = false, paired = false;
    bool generic = func_id == BPF_HELPER_MAP_LOOKUP_ELEM || func_id == BPF_HELPER_MAP_DELETE_ELEM;
    for (const map_helper_rule& r : map_helper_rules) {
        bool names = rule_names(r, func_id);
        map_restricted |= r.map_type == map->map_type;
        helper_restricted |= names && !generic;
        paired |= names && r.map_type == map->map_type;
    }
    if ((map_restricted || helper_restricted) && !paired) {
        verifier_msg(env, "cannot pass map_type %d into func %s#%d\n", map->map_type, bpf_helper_name(func_id),
                     func_id);
        return -EINVAL;
    }
    if (func_id == BPF_HELPER_TAIL_CALL && env->subprog_count > 1) {
        verifier_msg(env, "tail_calls are not allowed in programs with bpf-to-bpf calls\n");
        return -EINVAL;
    }
    return 0;
}

// Every register and spilled register of every frame of the current state that `pick`
// selects becomes an unknown scalar.
template <typename Pick>
void forget_regs(verifier_env* env, Pick pick)
{
    // All frames are searched, as a pointer may have been passed down to a callee or spilled by a
    // caller. Missing one copy would leave a stale pointer usable.
    verifier_state* st = env->cur_state;
    for (u32 f = 0; f <= st->top_frame; f++) {
        verifier_frame* frame = st->frame[f];
        for (u32 i = 0; i < VERIFIER_REGS; i++)
            if (pick(&frame->regs[i]))
                mark_reg_unknown(env, frame->regs, i);
        for (u32 s = 0; s < frame->stack_bytes / 8; s++) {
            verifier_stack_slot* slot = &frame->slots[s];
            // The first byte's kind is tested first, since spilled_reg describes a register only
            // in a spill slot.
            if (slot->byte_kinds[0] == SLOT_SPILL && pick(&slot->spilled_reg))
                set_reg_unknown(env, &slot->spilled_reg);
        }
    }
}

// R0 as the helper's result kind leaves it.
int set_call_result(verifier_env* env, const bpf_func_proto* proto, const helper_call_record* call, s32 func_id)
{
    verifier_reg* regs = cur_regs(env);
    verifier_reg* r0 = &regs[BPF_R0];
    reg_type type;
    switch (proto->result_kind) {
    case RET_INT:
        mark_reg_unknown(env, regs, BPF_R0);
        return 0;
    // A helper without a result leaves R0 uninitialised, so a later read of it is refused like
    // that of any register never written.
    case RET_NONE:
        r0->type = REG_NOT_INIT;
        return 0;
    case RET_MAP_VALUE:
    case RET_MAP_VALUE_OR_NULL:
        if (!call->map) {
            verifier_msg(env, "kernel subsystem misconfigured verifier\n");
            return -EINVAL;
        }
        // Zeroing comes first and the type after it: the new pointer starts with zero offsets,
        // which mark_null_checked later expects of every maybe-NULL pointer. In the other order
        // the type would be lost.
        mark_reg_known_zero(env, regs, BPF_R0);
        r0->map_ptr = call->map;
        if (proto->result_kind == RET_MAP_VALUE_OR_NULL) {
            r0->type = REG_MAP_VALUE_OR_NULL;
            // A fresh id ties together all copies of this result, so a NULL test of one settles
            // the others. Two lookups of the same key still get different ids.
            r0->id = ++env->last_id;
        } else {
            r0->type = REG_MAP_VALUE;
            // No NULL test is needed here, but a value with a spin lock still needs an id for
            // check_spin_lock_arg to match lock and unlock.
            if (call->map->spin_lock_off >= 0)
                r0->id = ++env->last_id;
        }
        return 0;
    case RET_SOCKET_OR_NULL:
        type = REG_SOCK_OR_NULL;
        break;
    case RET_TCP_SOCK_OR_NULL:
        type = REG_TCP_SOCK_OR_NULL;
        break;
    case RET_SOCK_COMMON_OR_NULL:
        type = REG_SOCK_COMMON_OR_NULL;
        break;
    default:
        verifier_msg(env, "unknown return type %d of func %s#%d\n", int(proto->result_kind), bpf_helper_name(func_id),
                     func_id);
        return -EINVAL;
    }
    // The three socket results differ only in type. The id given here serves the NULL test; for
    // helpers that acquire a reference, verify_helper_call replaces it with the reference's id.
    mark_reg_known_zero(env, regs, BPF_R0);
    r0->type = type;
    r0->id = ++env->last_id;
    return 0;
}

void settle_bounds(verifier_reg* reg)
{
    bounds_sign_sync(reg);
    var_off_from_bounds(reg);
    bounds_from_var_off(reg);
}

// The helpers that fill a buffer answer a negative error or at most the buffer's size: the
// error is followed on a path of its own.
int refine_result_range(verifier_env* env, const helper_call_record* call, s32 insn_idx)
{
    // Pushed while R0 is still an unknown scalar, so each path narrows its own copy. With a buffer
    // of 64 bytes, the pushed path resumes after the call with R0 from -2147483648 to -1, and the
    // current one goes on with 0 to 64.
    verifier_state* other = push_branch(env, insn_idx + 1, insn_idx, false);
    if (!other)
        return -EFAULT;
    verifier_reg* r0 = &other->frame[other->top_frame]->regs[BPF_R0];
    r0->smin_value = -(s64(1) << 31);
    r0->smax_value = -1;
    settle_bounds(r0);
    r0 = &cur_regs(env)[BPF_R0];
    // Signed and unsigned bounds are both set. The cast of msize_max cannot turn negative, because
    // check_size_arg refused sizes from VERIFIER_OFFSET_LIMIT up.
    r0->umin_value = 0;
    r0->smin_value = 0;
    r0->umax_value = call->msize_max;
    r0->smax_value = s64(call->msize_max);
    settle_bounds(r0);
    return 0;
}

// Frees what the frame owns before the frame itself. Null arrays are fine, as kfree ignores null.
void free_frame(verifier_frame* frame)
{
    kfree(frame->held_refs);
    kfree(frame->slots);
    kfree(frame);
}

// Even a subprogram that uses no stack is charged one grain. A use of 0 counts as 32 bytes, 32
// stays 32 and 40 becomes 64.
u32 frame_stack_bytes(const subprog_record* sp)
{
    return round_up(max(u32(sp->stack_use), 1u), STACK_FRAME_GRAIN);
}

}  // namespace

// Reports every reference the active frame still holds, not just the first, and then fails.
// Looking at one frame is enough because calls and returns copy the references along.
int check_reference_leak(verifier_env* env)
{
    const verifier_frame* frame = active_frame(env);
    for (u32 i = 0; i < frame->held_ref_count; i++)
        verifier_msg(env, "Unreleased reference id=%d alloc_insn=%d\n", frame->held_refs[i].id,
                     frame->held_refs[i].at_insn);
    return frame->held_ref_count ? -EINVAL : 0;
}

// Drops the reference from the active frame first; if it is not held there, nothing else changes.
// After that every copy of the pointer, casts included, turns into an unknown scalar, so the
// socket cannot be used after its release.
int release_reference(verifier_env* env, u32 ref_obj_id)
{
    int err = release_ref(active_frame(env), ref_obj_id);
    if (err)
        return err;
    forget_regs(env, [&](const verifier_reg* r) { return r->ref_obj_id == ref_obj_id; });
    return 0;
}

// A helper that changes the packet may move its data, so old pointers and the ranges proved for
// them no longer hold. The end pointer goes too, since comparing with a stale end would prove a
// wrong range.
void clear_all_pkt_pointers(verifier_env* env)
{
    forget_regs(env, [](const verifier_reg* r) { return reg_type_is_pkt_pointer(r->type) || r->type == REG_PKT_END; });
}

int verify_helper_call(verifier_env* env, const bpf_insn* insn)
{
    s32 func_id = insn->imm;
    s32 insn_idx = env->cur_idx;
    const char* name = bpf_helper_name(func_id);
    if (func_id < 0 || func_id > VERIFIER_MAX_HELPER_ID) {
        verifier_msg(env, "invalid func %s#%d\n", name, func_id);
        return -EINVAL;
    }
    const bpf_func_proto* proto = nullptr;
    if (env->ops && env->ops->get_func_proto)
        proto = env->ops->get_func_proto(func_id, env->prog);
    if (!proto) {
        verifier_msg(env, "unknown func %s#%d\n", name, func_id);
        return -EINVAL;
    }
    bool changes_pkt = helper_changes_packet_data(proto->entry);
    // A helper that changes the packet finds it through the context, so a prototype without the
    // context in R1 is a kernel mistake and is refused.
    if (changes_pkt && proto->arg_kinds[0] != ARG_CTX) {
        verifier_msg(env, "kernel subsystem misconfigured func %s#%d: r1 != ctx\n", name, func_id);
        return -EINVAL;
    }
    if (!proto_is_sane(proto, func_id)) {
        verifier_msg(env, "kernel subsystem misconfigured func %s#%d\n", name, func_id);
        return -EINVAL;
    }

    // Starts out zeroed, so no map, no reference and no memory are assumed until an argument check
    // records them.
    helper_call_record call{};
    call.packet_access = proto->packet_access;
    call.helper_id = func_id;
    // Strictly R1 to R5, because key, value and size checks depend on what earlier arguments left
    // in the record.
    for (u32 i = 0; i < CALL_ARGS; i++) {
        int err = verify_helper_arg(env, BPF_R1 + i, proto->arg_kinds[i], &call);
        if (err)
            return err;
    }
    int err = record_call_map(env, &call, func_id, insn_idx);
    if (err)
        return err;
    // Memory the helper only writes counts as written, byte by byte.
    for (s32 i = 0; i < call.mem_size; i++) {
        // Goes through the ordinary store check one byte at a time, which also records the bytes
        // as initialised for the program's later reads. It must run before R1-R5 are wiped, as
        // mem_reg is one of them.
        err = check_memory_access(env, u32(insn_idx), u32(call.mem_reg), i, BPF_SZ_B, CTX_ACCESS_WRITE, -1, false);
        if (err)
            return err;
    }
    // A successful tail call does not come back, so references still held could never be released.
    // The count is not 0 here, so check_reference_leak returns an error and the call is refused.
    if (func_id == BPF_HELPER_TAIL_CALL && active_frame(env)->held_ref_count) {
        err = check_reference_leak(env);
        verifier_msg(env, "tail_call would lead to reference leak\n");
        return err;
    }
    if (func_id == BPF_HELPER_SK_RELEASE) {
        // The id comes from the socket argument. A socket that carries no reference leaves it at
        // 0, and the failure is reported as a reference never acquired.
        err = release_reference(env, call.ref_obj_id);
        if (err) {
            verifier_msg(env, "func %s#%d reference has not been acquired before\n", name, func_id);
            return err;
        }
    }
    verifier_reg* regs = cur_regs(env);
    // Reads the flags from R2, so it has to stay above the loop that wipes the argument registers.
    if (func_id == BPF_HELPER_GET_LOCAL_STORAGE && !reg_is_null(&regs[BPF_R2])) {
        verifier_msg(env, "get_local_storage() doesn't support non-zero flags\n");
        return -EINVAL;
    }

    // Arguments do not survive a call: a program that needs one afterwards must keep it in R6-R9
    // or on the stack.
    for (u32 i = 0; i < CALLER_SAVED_REGS; i++) {
        mark_reg_not_init(env, regs, i);
        err = check_reg_operand(env, i, OPERAND_DST_KEEP);
        if (err)
            return err;
    }
    regs[BPF_R0].low32_def = 0;
    err = set_call_result(env, proto, &call, func_id);
    if (err)
        return err;
    if (helper_is_sock_cast(func_id)) {
        // The result keeps the id from set_call_result but takes the argument's reference. As the
        // two differ, a NULL cast does not count as releasing the socket, while releasing the
        // socket invalidates the cast result as well.
        regs[BPF_R0].ref_obj_id = call.ref_obj_id;
    } else if (helper_acquires_ref(func_id)) {
        int id = acquire_ref(env, u32(insn_idx));
        if (id < 0)
            return id;
        // Id and reference are made equal on purpose: mark_null_checked_regs takes that as the
        // sign that this result owns the reference, and drops it in the branch where the lookup
        // returned NULL.
        regs[BPF_R0].id = u32(id);
        regs[BPF_R0].ref_obj_id = u32(id);
    }
    // Must follow set_call_result, which made R0 the unknown scalar that both paths then narrow.
    if ((func_id == BPF_HELPER_GET_STACK || func_id == BPF_HELPER_PROBE_READ_STR) && proto->result_kind == RET_INT) {
        err = refine_result_range(env, &call, insn_idx);
        if (err)
            return err;
    }
    if (call.map) {
        err = check_map_func_compatibility(env, call.map, func_id);
        if (err)
            return err;
    }
    if (func_id == BPF_HELPER_GET_STACK && !(env->prog->flags & BPF_PROG_HOLDS_CALLCHAIN)) {
        verifier_msg(env, "func %s#%d not supported without CONFIG_PERF_EVENTS\n", name, func_id);
        return -ENOTSUPP;
    }
    if (changes_pkt)
        clear_all_pkt_pointers(env);
    return 0;
}

// Enters the callee on the current path rather than checking it on its own, so its body is
// verified again with the actual arguments of each call. Everything that can refuse the call
// before the frame is attached leaves the state's frames untouched.
int check_subprog_call(verifier_env* env, const bpf_insn* insn, s32* next_idx)
{
    verifier_state* st = env->cur_state;
    u32 callee_index = st->top_frame + 1;
    if (callee_index >= VERIFIER_MAX_FRAMES) {
        verifier_msg(env, "the call stack of %d frames is too deep\n", callee_index + 1);
        return -E2BIG;
    }
    // The offset counts from the instruction after the call: a call at 10 with an immediate of 5
    // enters at 16, and a negative immediate calls backwards.
    s32 target = env->cur_idx + insn->imm + 1;
    int subprog = subprog_index_of(env, target);
    if (subprog < 0) {
        verifier_msg(env, "verifier bug. No program starts at insn %d\n", target);
        return -EFAULT;
    }
    // Places above top_frame must be null; return_from_callee clears its own for this reason.
    if (st->frame[callee_index]) {
        verifier_msg(env, "verifier bug. Frame %d already allocated\n", callee_index);
        return -EFAULT;
    }
    verifier_frame* caller = st->frame[st->top_frame];
    auto* callee = static_cast<verifier_frame*>(kzalloc(sizeof(verifier_frame), GFP_KERNEL));
    if (!callee)
        return -ENOMEM;
    init_frame(env, callee, env->cur_idx, callee_index, u32(subprog));
    // The callee gets its own copy of the held references, so it can release one that the caller
    // acquired. Until the frame is attached below, it has to be freed here on failure; afterwards
    // the state holds it.
    int err = copy_refs(callee, caller);
    if (err) {
        free_frame(callee);
        return err;
    }
    st->frame[callee_index] = callee;
    // The arguments keep their parent links: a read in the callee marks the caller's values.
    for (u32 i = BPF_R1; i <= BPF_R5; i++)
        callee->regs[i] = caller->regs[i];
    // Only after the arguments were copied, or the callee would receive uninitialised registers.
    // R6-R9 of the caller stay as they are.
    for (u32 i = 0; i < CALLER_SAVED_REGS; i++) {
        mark_reg_not_init(env, caller->regs, i);
        err = check_reg_operand(env, i, OPERAND_DST_KEEP);
        if (err)
            return err;
    }
    // Raised only once the caller's registers are done, since check_reg_operand gets just a
    // register number and finds the frame through env.
    st->top_frame = callee_index;
    if (env->log.log_level & VLOG_ANY_TRACE) {
        verifier_msg(env, "caller:\n");
        log_frame_state(env, caller);
        verifier_msg(env, "callee:\n");
        log_frame_state(env, callee);
    }
    *next_idx = target;
    return 0;
}

// Carries two things back, R0 and the callee's references, and then frees the frame. The caller's
// other registers and its stack are left as they stand, including what the callee wrote there
// through pointers.
int return_from_callee(verifier_env* env, s32* next_idx)
{
    verifier_state* st = env->cur_state;
    verifier_frame* callee = st->frame[st->top_frame];
    if (WARN_ON(!st->top_frame))
        return -EFAULT;
    const verifier_reg* r0 = &callee->regs[BPF_R0];
    // The callee's stack is gone after the return, so a pointer into it would dangle. The test
    // looks only at the type, so a pointer into the caller's own stack is refused as well.
    if (r0->type == REG_STACK) {
        verifier_msg(env, "cannot return stack pointer to the caller\n");
        return -EINVAL;
    }
    verifier_frame* caller = st->frame[st->top_frame - 1];
    // References acquired or released in the callee become the caller's view, so a socket looked
    // up there can still be released here.
    int err = copy_refs(caller, callee);
    if (err)
        return err;
    st->top_frame--;
    caller->regs[BPF_R0] = *r0;
    *next_idx = callee->call_insn + 1;
    if (env->log.log_level & VLOG_ANY_TRACE) {
        verifier_msg(env, "returning from callee:\n");
        log_frame_state(env, callee);
        verifier_msg(env, "to caller at %d:\n", *next_idx);
        log_frame_state(env, caller);
    }
    // Detached before it is freed, so that the state never points at freed memory and the next
    // call finds the place empty.
    st->frame[st->top_frame + 1] = nullptr;
    free_frame(callee);
    return 0;
}

// Walks every call chain depth first with two small arrays in place of recursion. At any time
// depth is the sum of the rounded frames from the main program down to idx. A main program using
// 40 bytes that calls a subprogram using none reaches 64 + 32 = 96. A subprogram is measured again
// for each call site, as its callers' depth may differ; recursion ends at the frame limit.
int check_max_stack_depth(verifier_env* env)
{
    const subprog_record* sp = env->subprogs;
    const bpf_insn* insns = env->prog->insns;
    u32 ret_insn[VERIFIER_MAX_FRAMES];
    u32 ret_subprog[VERIFIER_MAX_FRAMES];
    u32 depth = 0, frame = 0, idx = 0, i = 0;
    for (;;) {
        // Entering subprogram idx at its instruction i.
        if (idx && sp[idx].tail_calls && depth >= VERIFIER_TAIL_CALL_STACK) {
            verifier_msg(env, "tail_calls are not allowed when call stack of previous frames is %d bytes. Too large\n",
                         depth);
            return -EACCES;
        }
        // Added on entry and taken off again at the end of the subprogram, using the same
        // rounding. Sibling calls therefore do not add up; only nested ones do.
        depth += frame_stack_bytes(&sp[idx]);
        if (depth > u32(VERIFIER_STACK_LIMIT)) {
            verifier_msg(env, "combined stack size of %d calls is %d. Too large\n", frame + 1, depth);
            return -EACCES;
        }
        for (;;) {
            // Look for the next subprogram call in subprogram idx from instruction i.
            u32 end = sp[idx + 1].start;
            bool called = false;
            for (; i < end; i++) {
                const bpf_insn& in = insns[i];
                // Helper calls share the same opcode; the source field of 1 marks the calls of
                // subprograms, which are the ones that need stack here.
                if (in.code != (BPF_CLASS_JMP | BPF_OP_CALL) || bpf_src(in) != 1)
                    continue;
                ret_insn[frame] = i + 1;
                ret_subprog[frame] = idx;
                // Computed in 64 bits so that a large immediate cannot wrap, and checked against
                // the program's length before it is narrowed for the lookup.
                s64 target = s64(i) + in.imm + 1;
                int callee = target >= 0 && target < s64(env->prog->len) ? subprog_index_of(env, s32(target)) : -ENOENT;
                if (callee < 0) {
                    WARN_ONCE(1, "verifier bug. No program starts at insn %lld\n", (long long)target);
                    return -EFAULT;
                }
                frame++;
                // Tested right after the increment, so the next call found cannot write past the
                // end of ret_insn and ret_subprog.
                if (frame >= VERIFIER_MAX_FRAMES) {
                    verifier_msg(env, "the call stack of %d frames is too deep !\n", frame + 1);
                    return -E2BIG;
                }
                idx = u32(callee);
                i = u32(target);
                called = true;
                break;
            }
            if (called)
                break;
            // Back to the caller, after its call.
            if (!frame)
                return 0;
            // Subprogram idx has no more calls. Its frame comes off, and the scan resumes in the
            // caller just past the call, without passing the entry checks again.
            depth -= frame_stack_bytes(&sp[idx]);
            frame--;
            i = ret_insn[frame];
            idx = ret_subprog[frame];
        }
    }
}

}  // namespace varnu
