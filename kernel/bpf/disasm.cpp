// The instruction printer (see disasm.h).
#include <varnu/sprintf.h>

#include "disasm.h"

namespace varnu {

// Turns one BPF instruction into a line of text and hands it to the caller's print callback.
// bpf_insn_print picks a printer by the class bits of the opcode; the printers decode the
// remaining bits through constant tables and print opcodes they do not recognise as BUG lines in
// several places. Optional callbacks may name call targets and 64-bit immediates. No state is kept
// between calls, but a 64-bit immediate load reads the following slot too, so the caller must pass
// a pointer into a complete program.
const char* const bpf_helper_names[] = {
    "bpf_unspec", "bpf_map_lookup_elem", "bpf_map_update_elem", "bpf_map_delete_elem",
    "bpf_probe_read", "bpf_ktime_get_ns", "bpf_trace_printk", "bpf_get_prandom_u32",
    "bpf_get_smp_processor_id", "bpf_skb_store_bytes", "bpf_l3_csum_replace", "bpf_l4_csum_replace",
    "bpf_tail_call", "bpf_clone_redirect", "bpf_get_current_pid_tgid", "bpf_get_current_uid_gid",
    "bpf_get_current_comm", "bpf_get_cgroup_classid", "bpf_skb_vlan_push", "bpf_skb_vlan_pop",
    "bpf_skb_get_tunnel_key", "bpf_skb_set_tunnel_key", "bpf_perf_event_read", "bpf_redirect",
    "bpf_get_route_realm", "bpf_perf_event_output", "bpf_skb_load_bytes", "bpf_get_stackid",
    "bpf_csum_diff", "bpf_skb_get_tunnel_opt", "bpf_skb_set_tunnel_opt", "bpf_skb_change_proto",
    "bpf_skb_change_type", "bpf_skb_under_cgroup", "bpf_get_hash_recalc", "bpf_get_current_task",
    "bpf_probe_write_user", "bpf_current_task_under_cgroup", "bpf_skb_change_tail",
    "bpf_skb_pull_data", "bpf_csum_update", "bpf_set_hash_invalid", "bpf_get_numa_node_id",
    "bpf_skb_change_head", "bpf_xdp_adjust_head", "bpf_probe_read_str", "bpf_get_socket_cookie",
    "bpf_get_socket_uid", "bpf_set_hash", "bpf_setsockopt", "bpf_skb_adjust_room",
    "bpf_redirect_map", "bpf_sk_redirect_map", "bpf_sock_map_update", "bpf_xdp_adjust_meta",
    "bpf_perf_event_read_value", "bpf_perf_prog_read_value", "bpf_getsockopt",
    "bpf_override_return", "bpf_sock_ops_cb_flags_set", "bpf_msg_redirect_map",
    "bpf_msg_apply_bytes", "bpf_msg_cork_bytes", "bpf_msg_pull_data", "bpf_bind",
    "bpf_xdp_adjust_tail", "bpf_skb_get_xfrm_state", "bpf_get_stack", "bpf_skb_load_bytes_relative",
    "bpf_fib_lookup", "bpf_sock_hash_update", "bpf_msg_redirect_hash", "bpf_sk_redirect_hash",
    "bpf_lwt_push_encap", "bpf_lwt_seg6_store_bytes", "bpf_lwt_seg6_adjust_srh",
    "bpf_lwt_seg6_action", "bpf_rc_repeat", "bpf_rc_keydown", "bpf_skb_cgroup_id",
    "bpf_get_current_cgroup_id", "bpf_get_local_storage", "bpf_sk_select_reuseport",
    "bpf_skb_ancestor_cgroup_id", "bpf_sk_lookup_tcp", "bpf_sk_lookup_udp", "bpf_sk_release",
    "bpf_map_push_elem", "bpf_map_pop_elem", "bpf_map_peek_elem", "bpf_msg_push_data",
    "bpf_msg_pop_data", "bpf_rc_pointer_rel", "bpf_spin_lock", "bpf_spin_unlock",
    "bpf_sk_fullsock", "bpf_tcp_sock", "bpf_skb_ecn_set_ce", "bpf_get_listener_sock",
    "bpf_skc_lookup_tcp", "bpf_tcp_check_syncookie", "bpf_sysctl_get_name",
    "bpf_sysctl_get_current_value", "bpf_sysctl_get_new_value", "bpf_sysctl_set_new_value",
    "bpf_strtol", "bpf_strtoul", "bpf_sk_storage_get", "bpf_sk_storage_delete", "bpf_send_signal",
    "bpf_tcp_gen_syncookie",
};
// The position in the table is the helper number, so a new helper needs its name at exactly that
// index. The count catches a missing or extra name, but not two swapped ones.
static_assert(sizeof(bpf_helper_names) / sizeof(bpf_helper_names[0]) == BPF_HELPER_NAME_COUNT,
              "one name for every helper number");
// Pins three helper numbers near the start, middle and end to the indexes where the table holds
// their names.
static_assert(BPF_HELPER_MAP_LOOKUP_ELEM == 1 && BPF_HELPER_TAIL_CALL == 12 && BPF_HELPER_SPIN_LOCK == 93);

namespace {

// Indexed by the operation field shifted right by 4. The two top operations (0xe0, 0xf0)
// exist only in the kernel's own rewrites; they print as "?" rather than read past a table.
const char* const alu_ops[16] = {
    "+=", "-=", "*=", "/=", "|=", "&=", "<<=", ">>=", "neg", "%=", "^=", "=", "s>>=", "endian", "?", "?",
};
// Same indexing as alu_ops: opcode 0x55 has operation 0x50, index 5, "!=".
const char* const jmp_ops[16] = {
    "jmp", "==", ">", ">=", "&", "!=", "s>", "s>=", "call", "exit", "<", "<=", "s<", "s<=", "?", "?",
};
// Indexed by opcode bits 3 and 4, whose encoding does not follow width: 0 is four bytes and 3 is
// eight. Opcode 0x79 gives (0x79 & 0x18) >> 3 = 3, "u64".
const char* const size_names[4] = {"u32", "u16", "u8", "u64"};

u8 insn_class(const bpf_insn* i) { return i->code & 0x07; }
// Left unshifted so that it compares directly with the BPF_OP_ constants.
u8 insn_op(const bpf_insn* i) { return i->code & 0xf0; }
// The mode overlaps the operation field, so it has meaning for load and store classes alone.
u8 insn_mode(const bpf_insn* i) { return i->code & 0xe0; }
bool src_is_reg(const bpf_insn* i) { return i->code & BPF_SRC_X; }
// Four bits cannot exceed 15, so the 16-entry tables need no bounds check.
const char* alu_op_text(const bpf_insn* i) { return alu_ops[insn_op(i) >> 4]; }
const char* jmp_op_text(const bpf_insn* i) { return jmp_ops[insn_op(i) >> 4]; }
const char* size_text(const bpf_insn* i) { return size_names[(i->code & 0x18) >> 3]; }

// Registers print as w for the 32-bit class and r for the 64-bit one. Opcode 0x07 with destination
// 1 and immediate 8 gives "(07) r1 += 8".
void print_alu(const bpf_insn_print_cbs* cbs, const bpf_insn* insn)
{
    u8 cls = insn_class(insn);
    char w = cls == BPF_CLASS_ALU ? 'w' : 'r';
    void* priv = cbs->private_data;
    // Must precede the source test: here the source bit selects the byte order and the immediate
    // is the width. Opcode 0xdc on register 1 with immediate 16 prints "r1 = be16 r1".
    if (insn_op(insn) == BPF_OP_END) {
        if (cls == BPF_CLASS_ALU64)
            cbs->print(priv, "BUG_alu64_%02x\n", insn->code);
        else
            cbs->print(priv, "(%02x) r%d = %s%d r%d\n", insn->code, bpf_dst(*insn),
                       src_is_reg(insn) ? "be" : "le", insn->imm, bpf_dst(*insn));
    } else if (insn_op(insn) == BPF_OP_NEG) {
        // Negation has one operand, so the source register and immediate are ignored.
        cbs->print(priv, "(%02x) %c%d = -%c%d\n", insn->code, w, bpf_dst(*insn), w, bpf_dst(*insn));
    } else if (src_is_reg(insn)) {
        cbs->print(priv, "(%02x) %c%d %s %c%d\n", insn->code, w, bpf_dst(*insn), alu_op_text(insn), w,
                   bpf_src(*insn));
    } else {
        cbs->print(priv, "(%02x) %c%d %s %d\n", insn->code, w, bpf_dst(*insn), alu_op_text(insn), insn->imm);
    }
}

void print_store_load(const bpf_insn_print_cbs* cbs, const bpf_insn* insn, bool allow_ptr_leaks)
{
    void* priv = cbs->private_data;
    u8 code = insn->code, mode = insn_mode(insn);
    switch (insn_class(insn)) {
    case BPF_CLASS_STX:
        if (mode == BPF_MODE_MEM)
            cbs->print(priv, "(%02x) *(%s *)(r%d %+d) = r%d\n", code, size_text(insn), bpf_dst(*insn),
                       insn->off, bpf_src(*insn));
        else if (mode == BPF_MODE_ATOMIC)
            cbs->print(priv, "(%02x) lock *(%s *)(r%d %+d) += r%d\n", code, size_text(insn), bpf_dst(*insn),
                       insn->off, bpf_src(*insn));
        else
            cbs->print(priv, "BUG_%02x\n", code);
        return;
    case BPF_CLASS_ST:
        if (mode == BPF_MODE_MEM)
            cbs->print(priv, "(%02x) *(%s *)(r%d %+d) = %d\n", code, size_text(insn), bpf_dst(*insn),
                       insn->off, insn->imm);
        else if (mode == BPF_MODE_ATOMIC)  // the speculation barrier shares the mode bits
            cbs->print(priv, "(%02x) nospec\n", code);
        else
            cbs->print(priv, "BUG_st_%02x\n", code);
        return;
    case BPF_CLASS_LDX:
        if (mode == BPF_MODE_MEM)
            cbs->print(priv, "(%02x) r%d = *(%s *)(r%d %+d)\n", code, bpf_dst(*insn), size_text(insn),
                       bpf_src(*insn), insn->off);
        else
            cbs->print(priv, "BUG_ldx_%02x\n", code);
        return;
    default:  // LD
        break;
    }
    // The packet loads name no destination in the instruction; their result goes to r0, which is
    // therefore fixed in the text.
    if (mode == BPF_MODE_ABS) {
        cbs->print(priv, "(%02x) r0 = *(%s *)skb[%d]\n", code, size_text(insn), insn->imm);
    } else if (mode == BPF_MODE_IND) {
        cbs->print(priv, "(%02x) r0 = *(%s *)skb[r%d + %d]\n", code, size_text(insn), bpf_src(*insn), insn->imm);
    } else if (code == (BPF_CLASS_LD | BPF_MODE_IMM | BPF_SZ_DW)) {
        // The low half is in this slot and the high half in the next. The u32 casts prevent sign
        // extension: a low half of -1 with a high half of 0 must give 0xffffffff, not all 64 bits
        // set.
        u64 value = (u64(u32(insn[1].imm)) << 32) | u32(insn->imm);
        // Sources 1 and 2 name a map: its address is a kernel pointer.
        u8 src = bpf_src(*insn);
        // Cleared before either formatting path, so the imm_name callback also receives 0 in place
        // of the address.
        if ((src == 1 || src == 2) && !allow_ptr_leaks)
            value = 0;
        char buf[64];
        const char* text;
        if (cbs->imm_name) {
            text = cbs->imm_name(priv, insn, value);
        } else {
            snprintf(buf, sizeof(buf), "0x%llx", (unsigned long long)value);
            text = buf;
        }
        cbs->print(priv, "(%02x) r%d = %s\n", code, bpf_dst(*insn), text);
    } else {
        cbs->print(priv, "BUG_ld_%02x\n", code);
    }
}

void print_jump(const bpf_insn_print_cbs* cbs, const bpf_insn* insn)
{
    void* priv = cbs->private_data;
    u8 code = insn->code;
    char w = insn_class(insn) == BPF_CLASS_JMP32 ? 'w' : 'r';
    if (insn_op(insn) == BPF_OP_CALL) {
        // Prefilled because bpf_call_target_text returns the buffer untouched when it finds no
        // name. Helper 500 without a callback prints "call unknown#500".
        char buf[64] = "unknown";
        if (bpf_src(*insn) == 1)
            cbs->print(priv, "(%02x) call pc%s\n", code, bpf_call_target_text(cbs, insn, buf));
        else
            cbs->print(priv, "(%02x) call %s#%d\n", code, bpf_call_target_text(cbs, insn, buf), insn->imm);
    } else if (code == (BPF_CLASS_JMP | BPF_OP_JA)) {
        // The offset counts from the next instruction: +3 at instruction 10 leads to 14.
        cbs->print(priv, "(%02x) goto pc%+d\n", code, insn->off);
    } else if (code == (BPF_CLASS_JMP | BPF_OP_EXIT)) {
        cbs->print(priv, "(%02x) exit\n", code);
    } else if (src_is_reg(insn)) {
        cbs->print(priv, "(%02x) if %c%d %s %c%d goto pc%+d\n", code, w, bpf_dst(*insn), jmp_op_text(insn), w,
                   bpf_src(*insn), insn->off);
    } else {
        // Comparison immediates print as unsigned hex, unlike the signed decimals of print_alu: -1
        // appears as 0xffffffff.
        cbs->print(priv, "(%02x) if %c%d %s 0x%x goto pc%+d\n", code, w, bpf_dst(*insn), jmp_op_text(insn),
                   unsigned(insn->imm), insn->off);
    }
}

}  // namespace

// Looks at the operation bits alone; the caller must know that the opcode is an arithmetic one.
const char* bpf_alu_op_text(u8 code) { return alu_ops[(code & 0xf0) >> 4]; }

const char* bpf_helper_name(s32 id)
{
    // The sign is tested before the cast, so negative numbers get "unknown" as well.
    if (id >= 0 && u32(id) < BPF_HELPER_NAME_COUNT)
        return bpf_helper_names[id];
    return "unknown";
}

// Tries the helper table first, then the callback, then the raw offset for a subprogram call
// (source register 1). The buffer must have room for 64 bytes and already hold a string, since it
// may be returned unchanged. The result may point to the table, the callback's string or the
// buffer, so it must not be freed or outlive the buffer.
const char* bpf_call_target_text(const bpf_insn_print_cbs* cbs, const bpf_insn* insn, char* buf)
{
    bool subprog = bpf_src(*insn) == 1;
    if (!subprog && insn->imm >= 0 && u32(insn->imm) < BPF_HELPER_NAME_COUNT)
        return bpf_helper_names[insn->imm];
    // A null cbs is accepted here, whereas the printers dereference it.
    if (cbs && cbs->call_name)
        return cbs->call_name(cbs->private_data, insn);
    if (subprog)
        snprintf(buf, 64, "%+d", insn->imm);
    return buf;
}

void bpf_insn_print(const bpf_insn_print_cbs* cbs, const bpf_insn* insn, bool allow_ptr_leaks)
{
    switch (insn_class(insn)) {
    case BPF_CLASS_ALU:
    case BPF_CLASS_ALU64:
        print_alu(cbs, insn);
        return;
    case BPF_CLASS_JMP:
    case BPF_CLASS_JMP32:
        print_jump(cbs, insn);
        return;
    // The class field has eight values; the four left are the loads and stores. The pointer flag
    // matters to them alone, for map addresses in 64-bit immediates.
    default:
        print_store_load(cbs, insn, allow_ptr_leaks);
        return;
    }
}

}  // namespace varnu
