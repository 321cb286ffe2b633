// The program types that run on the packet path as the verifier sees them: traffic-control
// classifiers and actions (types 3 and 4, one record), XDP (type 6) and the lightweight
// tunnels (types 10, 11, 12 and 19). For each, the helpers it may call, the context fields
// it may read or write, and how a context access becomes a load or store of the kernel's
// records. Classifiers see the buffer context with the most rights of all buffer types
// (packet data, metadata, class id); XDP sees the 20-byte XDP context over the driver's
// buffer.
#include <net/bpf_sk_storage.h>
#include <net/bpf_test_run.h>
#include <net/filter_helpers.h>
#include <net/filter_packet.h>
#include <net/filter_prog_types.h>
#include <net/filter_route.h>
#include <net/filter_sock.h>
#include <net/filter_tunnel.h>
#include <net/xdp.h>
#include <varnu/bpf_helpers.h>
#include <varnu/errno.h>
#include <varnu/filter.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>

namespace varnu {

namespace {

// The result is cut to s16 because a BPF instruction carries its offset in a signed 16-bit field;
// a member further than 32767 bytes into its record could not be reached this way.
#define SKB_FIELD(f) s16(offsetof(skbuff, f))
#define XDP_FIELD(f) s16(offsetof(xdp_buff, f))

// The transmit form of the tunnel push: nothing may be pushed once the route is chosen.
u64 lwt_xmit_push_encap(u64, u64, u64, u64, u64) { return u64(s64(-EINVAL)); }
// The argument kinds still describe a context, a type, a buffer and its size, so the verifier
// checks a caller's memory as it would for a working push, although the function ignores it all
// and answers -EINVAL at run time.
const bpf_func_proto lwt_xmit_push_encap_proto = {lwt_xmit_push_encap, false, RET_INT,
                                                 {ARG_CTX, ARG_ANY, ARG_MEM, ARG_SIZE, ARG_NONE}};

// Where the clone flag of a socket buffer sits, from the compiler's own layout of it.
struct bit_at {
    // Byte offset from the start of the buffer record, ready to be used as a load's offset.
    s16 offset;
    // The bits of that one byte that belong to the flag; the neighbouring bits may hold other
    // flags, so a reader has to AND with this before testing.
    u8 mask;
};
// A bit-field has no offsetof, so the place is found by experiment: set the flag in an all-zero
// image of the record and look for the byte that changed. A flag kept in bit 2 of byte 126 would
// give {126, 0x04}.
bit_at clone_flag_place()
{
    // Zero filled, so the only nonzero byte after the store is the flag's own, and aligned so that
    // the cast below yields a properly placed record.
    alignas(skbuff) u8 raw[sizeof(skbuff)] = {};
    reinterpret_cast<skbuff*>(raw)->is_clone = 1;
    for (unsigned i = 0; i < sizeof(raw); i++)
        if (raw[i])
            return {s16(i), raw[i]};
    // Reached only if setting the flag left every byte zero. A zero mask would make the prologue's
    // test always come out as "not cloned".
    return {0, 0};
}

// Builds the call instruction for a kernel function. The immediate of a BPF call has 32 bits, too
// few for a kernel address, so it carries a distance instead.
template <typename F>
bpf_insn call_of(F* fn)
{
    return bpf_asm::call(bpf_call_distance(fn));
}

}  // namespace

// ---- prologues ----

u32 empty_prologue(bpf_insn*, bool, const bpf_prog*) { return 0; }

// Writes instructions to run ahead of the program into insn_buf and returns their number, 0
// meaning no prologue. The buffer needs room for 11. `drop_verdict` is what the program returns in
// its own name when the pull fails.
u32 skb_unclone_prologue(bpf_insn* insn_buf, bool direct_write, const bpf_prog* prog, s32 drop_verdict)
{
    using namespace bpf_asm;
    // Programs that only read packet bytes, or change them through helpers, skip the cost of the
    // test on each packet.
    if (!direct_write)
        return 0;
    // A program writing packet bytes directly must not write into data a clone shares: pull
    // (which un-shares) first, and drop when that fails.
    const bit_at clone = clone_flag_place();
    // The sequence is numbered 0 to 10, and both jumps count from the instruction after them. The
    // jump at 2 skips 7 and lands on 10, the program's first instruction, with R1 still the
    // context. The jump at 6 skips 2 and lands on 9, which restores R1. R6 keeps the context over
    // the call because calls clobber R1 to R5; the program cannot have put anything in it yet.
    // Adding or removing an instruction means recounting both jumps.
    bpf_insn* p = insn_buf;
    *p++ = ldx_mem(BPF_SZ_B, BPF_R6, BPF_R1, clone.offset);
    *p++ = alu32_imm(BPF_OP_AND, BPF_R6, clone.mask);
    *p++ = jmp_imm(BPF_OP_JEQ, BPF_R6, 0, 7);
    *p++ = mov64_reg(BPF_R6, BPF_R1);
    *p++ = mov64_imm(BPF_R2, 0);
    *p++ = call_of(bpf_skb_pull_data);
    *p++ = jmp_imm(BPF_OP_JEQ, BPF_R0, 0, 2);
    *p++ = mov32_imm(BPF_R0, drop_verdict);
    *p++ = exit();
    *p++ = mov64_reg(BPF_R1, BPF_R6);
    *p++ = prog->insns[0];
    // The count includes the copy of the program's own first instruction at the end, so the
    // sequence stands in for that instruction and does not merely precede it.
    return u32(p - insn_buf);
}

u32 tc_prologue(bpf_insn* insn_buf, bool direct_write, const bpf_prog* prog)
{
    return skb_unclone_prologue(insn_buf, direct_write, prog, s32(TC_VERDICT_SHOT));
}

// ---- types 3 and 4: traffic control ----

const bpf_func_proto* tc_helper_set(s32 func_id, const bpf_prog* prog)
{
    // Helper ids are shared by all program types, and this lookup picks the implementation that
    // fits a socket buffer context. The redirect, event output, socket lookup and route lookup ids
    // get different records in xdp_helper_set.
    switch (func_id) {
    case BPF_HELPER_SKB_STORE_BYTES: return &bpf_skb_store_bytes_proto;
    case BPF_HELPER_SKB_LOAD_BYTES: return &bpf_skb_load_bytes_proto;
    case BPF_HELPER_SKB_LOAD_BYTES_RELATIVE: return &bpf_skb_load_bytes_relative_proto;
    case BPF_HELPER_SKB_PULL_DATA: return &bpf_skb_pull_data_proto;
    case BPF_HELPER_CSUM_DIFF: return &bpf_csum_diff_proto;
    case BPF_HELPER_CSUM_UPDATE: return &bpf_csum_update_proto;
    case BPF_HELPER_L3_CSUM_REPLACE: return &bpf_l3_csum_replace_proto;
    case BPF_HELPER_L4_CSUM_REPLACE: return &bpf_l4_csum_replace_proto;
    case BPF_HELPER_CLONE_REDIRECT: return &bpf_clone_redirect_proto;
    case BPF_HELPER_GET_CGROUP_CLASSID: return &bpf_get_cgroup_classid_proto;
    case BPF_HELPER_SKB_VLAN_PUSH: return &bpf_skb_vlan_push_proto;
    case BPF_HELPER_SKB_VLAN_POP: return &bpf_skb_vlan_pop_proto;
    case BPF_HELPER_SKB_CHANGE_TYPE: return &bpf_skb_change_type_proto;
    case BPF_HELPER_SKB_CHANGE_TAIL: return &bpf_skb_change_tail_proto;
    case BPF_HELPER_SKB_CHANGE_PROTO: return &bpf_skb_change_proto_proto;
    case BPF_HELPER_SKB_ADJUST_ROOM: return &bpf_skb_adjust_room_proto;
    case BPF_HELPER_REDIRECT: return &bpf_skb_redirect_proto;
    case BPF_HELPER_GET_ROUTE_REALM: return &bpf_get_route_realm_proto;
    case BPF_HELPER_GET_HASH_RECALC: return &bpf_get_hash_recalc_proto;
    case BPF_HELPER_SET_HASH_INVALID: return &bpf_set_hash_invalid_proto;
    case BPF_HELPER_SET_HASH: return &bpf_set_hash_proto;
    case BPF_HELPER_PERF_EVENT_OUTPUT: return &bpf_skb_event_output_proto;
    case BPF_HELPER_GET_SOCKET_COOKIE: return &bpf_get_socket_cookie_proto;
    case BPF_HELPER_GET_SOCKET_UID: return &bpf_get_socket_uid_proto;
    case BPF_HELPER_SKB_ECN_SET_CE: return &bpf_skb_ecn_set_ce_proto;
    case BPF_HELPER_SK_FULLSOCK: return &bpf_sk_fullsock_proto;
    case BPF_HELPER_TCP_SOCK: return &bpf_tcp_sock_proto;
    case BPF_HELPER_GET_LISTENER_SOCK: return &bpf_get_listener_sock_proto;
    case BPF_HELPER_SK_STORAGE_GET: return &bpf_sk_storage_get_proto;
    case BPF_HELPER_SK_STORAGE_DELETE: return &bpf_sk_storage_delete_proto;
    case BPF_HELPER_SKB_GET_TUNNEL_KEY: return &bpf_skb_get_tunnel_key_proto;
    // The two tunnel setters are obtained through a call instead of a fixed record, so their
    // answer is settled at the time a program is checked.
    case BPF_HELPER_SKB_SET_TUNNEL_KEY: return bpf_set_tunnel_key_helper();
    case BPF_HELPER_SKB_GET_TUNNEL_OPT: return &bpf_skb_get_tunnel_opt_proto;
    case BPF_HELPER_SKB_SET_TUNNEL_OPT: return bpf_set_tunnel_opt_helper();
    case BPF_HELPER_SKB_GET_XFRM_STATE: return &bpf_skb_get_xfrm_state_proto;
    case BPF_HELPER_SKB_UNDER_CGROUP: return &bpf_skb_under_cgroup_proto;
    case BPF_HELPER_SKB_CGROUP_ID: return &bpf_skb_cgroup_id_proto;
    case BPF_HELPER_SKB_ANCESTOR_CGROUP_ID: return &bpf_skb_ancestor_cgroup_id_proto;
    case BPF_HELPER_SK_LOOKUP_TCP: return &bpf_sk_lookup_tcp_proto;
    case BPF_HELPER_SK_LOOKUP_UDP: return &bpf_sk_lookup_udp_proto;
    case BPF_HELPER_SKC_LOOKUP_TCP: return &bpf_skc_lookup_tcp_proto;
    case BPF_HELPER_SK_RELEASE: return &bpf_sk_release_proto;
    case BPF_HELPER_TCP_CHECK_SYNCOOKIE: return &bpf_tcp_check_syncookie_proto;
    case BPF_HELPER_TCP_GEN_SYNCOOKIE: return &bpf_tcp_gen_syncookie_proto;
    case BPF_HELPER_FIB_LOOKUP: return &bpf_skb_fib_lookup_proto;
    default: return base_helper_set(func_id, prog, false);
    }
}

// Narrows the buffer context for classifiers, then leaves the final word, including widths and the
// kind of value loaded, to skb_is_valid_access. An access has to pass both.
bool tc_access_ok(int off, int size, ctx_access_type type, const bpf_prog* prog, ctx_access_info* info)
{
    // A length of 1 tests just the starting byte, so an access of any width that begins in a
    // barred range is refused. The ranges exclude their end: SKB_CTX_TSTAMP itself stays open,
    // which the write list below relies on.
    if (ctx_in_range(off, 1, SKB_CTX_FAMILY, SKB_CTX_LOCAL_PORT + 4) ||
        ctx_in_range(off, 1, SKB_CTX_FLOW_KEYS, SKB_CTX_TSTAMP))
        return false;
    if (type == CTX_ACCESS_WRITE) {
        // The cases match exact offsets, so a 2-byte store into the upper half of the mark, at
        // SKB_CTX_MARK + 2, falls to the default and is refused.
        switch (off) {
        case SKB_CTX_MARK:
        case SKB_CTX_QUEUE_MAPPING:
        case SKB_CTX_PRIORITY:
        case SKB_CTX_TC_INDEX:
        case SKB_CTX_TC_CLASSID:
        case SKB_CTX_TSTAMP:
            break;
        default:
            // The scratch area takes stores at any position, but here the real size counts: an
            // 8-byte store starting at the area's last 4-byte word would run past its end and
            // fails.
            if (!ctx_in_range(off, size, SKB_CTX_CB, SKB_CTX_CB_END))
                return false;
            break;
        }
    }
    return skb_is_valid_access(off, size, type, prog, info);
}

// Rewrites one context access into accesses of the kernel's buffer and returns how many
// instructions that took. Only fields that classifiers treat specially are handled here; a case
// that breaks out goes to skb_ctx_convert like any other field. *target_size reports the width of
// the kernel's field, which may be less than the 4 bytes the program sees.
u32 tc_ctx_convert(ctx_access_type type, const bpf_insn* insn, bpf_insn* insn_buf, bpf_prog* prog, u32* target_size)
{
    using namespace bpf_asm;
    // The roles depend on the direction: in a load src is the context and dst receives the value,
    // in a store dst is the context and src holds the value.
    const u8 dst = bpf_dst(*insn), src = bpf_src(*insn);
    bpf_insn* p = insn_buf;
    // The class id has no member of its own in the buffer; it lives at a fixed place inside the
    // control block.
    const s16 classid_at = s16(SKB_FIELD(control) + SKB_CB_TC_CLASSID_AT);
    switch (insn->off) {
    // Two loads chained through dst need no spare register, and src is read before dst is
    // overwritten, so the pair also works when both are the same register.
    case SKB_CTX_IFINDEX:
        if (type != CTX_ACCESS_READ)
            break;
        // A classifier's buffer always has its device.
        *p++ = ldx_mem(BPF_SZ_PTR, dst, src, SKB_FIELD(dev));
        *p++ = ldx_mem(BPF_SZ_W, dst, dst, s16(offsetof(net_device, ifindex)));
        *target_size = 4;
        return u32(p - insn_buf);
    // The compare looks at the value before the 16-bit store cuts it. 3 is stored as 3; 0x10005 is
    // skipped, where the store alone would have recorded queue 5.
    case SKB_CTX_QUEUE_MAPPING:
        if (type != CTX_ACCESS_WRITE)
            break;
        // 0xffff and above name no queue: such a write leaves the mapping alone.
        *p++ = jmp_imm(BPF_OP_JGE, src, 0xffff, 1);
        *p++ = stx_mem(BPF_SZ_H, dst, src, SKB_FIELD(queue_index));
        *target_size = 2;
        return u32(p - insn_buf);
    // The program's 32-bit value is stored as 16 bits: 0x12345 leaves 0x2345.
    case SKB_CTX_TC_INDEX:
        if (type != CTX_ACCESS_WRITE)
            break;
        *p++ = stx_mem(BPF_SZ_H, dst, src, SKB_FIELD(hdr.tc_class));
        *target_size = 2;
        return u32(p - insn_buf);
    case SKB_CTX_TC_CLASSID:
        *p++ = type == CTX_ACCESS_WRITE ? stx_mem(BPF_SZ_H, dst, src, classid_at) : ldx_mem(BPF_SZ_H, dst, src, classid_at);
        *target_size = 2;
        return u32(p - insn_buf);
    // No test of the direction is needed here or for the wire length, since tc_access_ok refuses
    // stores to both. The program's 4-byte field turns into a load of a whole pointer.
    case SKB_CTX_DATA_META:
        *p++ = ldx_mem(BPF_SZ_PTR, dst, src, s16(SKB_FIELD(control) + SKB_CB_DATA_META_AT));
        *target_size = sizeof(void*);
        return u32(p - insn_buf);
    // The length is the first word of the control block, hence no added offset.
    case SKB_CTX_WIRE_LEN:
        *p++ = ldx_mem(BPF_SZ_W, dst, src, SKB_FIELD(control));
        *target_size = 4;
        return u32(p - insn_buf);
    default:
        break;
    }
    return skb_ctx_convert(type, insn, insn_buf, prog, target_size);
}

// The entries are positional: helper lookup, access check, prologue, packet-load generator, access
// conversion. This is the only record here that supplies a packet-load generator.
const bpf_verifier_ops tc_verifier_ops = {
    tc_helper_set,
    tc_access_ok,
    tc_prologue,
    skb_gen_ld_abs,
    tc_ctx_convert,
};

// ---- type 6: XDP ----

const bpf_func_proto* xdp_helper_set(s32 func_id, const bpf_prog* prog)
{
    // The context is an xdp_buff, so ids that classifiers also use must not get the socket buffer
    // versions: bpf_skb_event_output, for one, would read a buffer length out of the wrong record.
    // Checksum, socket release and SYN cookie records are shared with classifiers.
    switch (func_id) {
    case BPF_HELPER_REDIRECT: return &bpf_xdp_redirect_proto;
    case BPF_HELPER_REDIRECT_MAP: return &bpf_xdp_redirect_map_proto;
    case BPF_HELPER_PERF_EVENT_OUTPUT: return &bpf_xdp_event_output_proto;
    case BPF_HELPER_CSUM_DIFF: return &bpf_csum_diff_proto;
    case BPF_HELPER_XDP_ADJUST_HEAD: return &bpf_xdp_adjust_head_proto;
    case BPF_HELPER_XDP_ADJUST_META: return &bpf_xdp_adjust_meta_proto;
    case BPF_HELPER_XDP_ADJUST_TAIL: return &bpf_xdp_adjust_tail_proto;
    case BPF_HELPER_SK_LOOKUP_TCP: return &bpf_xdp_sk_lookup_tcp_proto;
    case BPF_HELPER_SK_LOOKUP_UDP: return &bpf_xdp_sk_lookup_udp_proto;
    case BPF_HELPER_SKC_LOOKUP_TCP: return &bpf_xdp_skc_lookup_tcp_proto;
    case BPF_HELPER_SK_RELEASE: return &bpf_sk_release_proto;
    case BPF_HELPER_TCP_CHECK_SYNCOOKIE: return &bpf_tcp_check_syncookie_proto;
    case BPF_HELPER_TCP_GEN_SYNCOOKIE: return &bpf_tcp_gen_syncookie_proto;
    case BPF_HELPER_FIB_LOOKUP: return &bpf_xdp_fib_lookup_proto;
    default: return base_helper_set(func_id, prog, false);
    }
}

bool xdp_access_ok(int off, int size, ctx_access_type type, const bpf_prog* prog, ctx_access_info* info)
{
    // With whole, aligned words, checking the start is enough: in a 20-byte context the starts
    // allowed are 0, 4, 8, 12 and 16, and the last of them ends exactly at 20.
    if (off < 0 || off >= XDP_CTX_SIZE || size != 4 || off % 4)
        return false;
    if (type == CTX_ACCESS_WRITE)
        // Only an offloaded program may steer the receive queue.
        return off == XDP_CTX_RX_QUEUE_INDEX && prog && prog->aux && prog->aux->offload_requested;
    // Marks the loaded value as a packet pointer, so the verifier tracks it and demands a
    // comparison with the end before packet bytes are touched. The interface and queue indexes
    // stay plain numbers.
    switch (off) {
    case XDP_CTX_DATA: info->result_type = REG_PKT; break;
    case XDP_CTX_DATA_END: info->result_type = REG_PKT_END; break;
    case XDP_CTX_DATA_META: info->result_type = REG_PKT_META; break;
    default: break;
    }
    return true;
}

u32 xdp_ctx_convert(ctx_access_type type, const bpf_insn* insn, bpf_insn* insn_buf, bpf_prog*, u32* target_size)
{
    using namespace bpf_asm;
    // Stores get no instructions; the one store xdp_access_ok admits belongs to programs that
    // asked for offload.
    if (type != CTX_ACCESS_READ)
        return 0;
    const u8 dst = bpf_dst(*insn), src = bpf_src(*insn);
    bpf_insn* p = insn_buf;
    switch (insn->off) {
    case XDP_CTX_DATA: *p++ = ldx_mem(BPF_SZ_PTR, dst, src, XDP_FIELD(data)); break;
    case XDP_CTX_DATA_END: *p++ = ldx_mem(BPF_SZ_PTR, dst, src, XDP_FIELD(data_end)); break;
    case XDP_CTX_DATA_META: *p++ = ldx_mem(BPF_SZ_PTR, dst, src, XDP_FIELD(data_meta)); break;
    // Three hops, all through dst: the receive queue's record, its device, then the index. Only
    // the first reads src, so the context register survives unless the program chose it as the
    // destination.
    case XDP_CTX_INGRESS_IFINDEX:
        *p++ = ldx_mem(BPF_SZ_PTR, dst, src, XDP_FIELD(rxq));
        *p++ = ldx_mem(BPF_SZ_PTR, dst, dst, s16(offsetof(xdp_rxq_info, rxq_dev)));
        *p++ = ldx_mem(BPF_SZ_W, dst, dst, s16(offsetof(net_device, ifindex)));
        break;
    case XDP_CTX_RX_QUEUE_INDEX:
        *p++ = ldx_mem(BPF_SZ_PTR, dst, src, XDP_FIELD(rxq));
        *p++ = ldx_mem(BPF_SZ_W, dst, dst, s16(offsetof(xdp_rxq_info, queue_index)));
        break;
    default: return 0;
    }
    *target_size = 4;
    return u32(p - insn_buf);
}

const bpf_verifier_ops xdp_verifier_ops = {
    xdp_helper_set,
    xdp_access_ok,
    empty_prologue,
    nullptr,
    xdp_ctx_convert,
};

// ---- types 10, 11, 12 and 19: lightweight tunnels ----

const bpf_func_proto* lwt_out_helper_set(s32 func_id, const bpf_prog* prog)
{
    // The common floor of the four tunnel types: the in, xmit and seg6 lookups all end here, so an
    // id added to this list becomes available to each of them.
    switch (func_id) {
    case BPF_HELPER_SKB_LOAD_BYTES: return &bpf_skb_load_bytes_proto;
    case BPF_HELPER_SKB_PULL_DATA: return &bpf_skb_pull_data_proto;
    case BPF_HELPER_CSUM_DIFF: return &bpf_csum_diff_proto;
    case BPF_HELPER_GET_CGROUP_CLASSID: return &bpf_get_cgroup_classid_proto;
    case BPF_HELPER_GET_ROUTE_REALM: return &bpf_get_route_realm_proto;
    case BPF_HELPER_GET_HASH_RECALC: return &bpf_get_hash_recalc_proto;
    case BPF_HELPER_PERF_EVENT_OUTPUT: return &bpf_skb_event_output_proto;
    case BPF_HELPER_SKB_UNDER_CGROUP: return &bpf_skb_under_cgroup_proto;
    default: return base_helper_set(func_id, prog, false);
    }
}

const bpf_func_proto* lwt_in_helper_set(s32 func_id, const bpf_prog* prog)
{
    if (func_id == BPF_HELPER_LWT_PUSH_ENCAP)
        return &bpf_lwt_in_push_encap_proto;
    return lwt_out_helper_set(func_id, prog);
}

const bpf_func_proto* lwt_xmit_helper_set(s32 func_id, const bpf_prog* prog)
{
    // The transmit hook adds packet rewriting, redirects and tunnel metadata to the common list.
    // Its cases come first, so they win over the common list for the same id.
    switch (func_id) {
    case BPF_HELPER_SKB_STORE_BYTES: return &bpf_skb_store_bytes_proto;
    case BPF_HELPER_L3_CSUM_REPLACE: return &bpf_l3_csum_replace_proto;
    case BPF_HELPER_L4_CSUM_REPLACE: return &bpf_l4_csum_replace_proto;
    case BPF_HELPER_CLONE_REDIRECT: return &bpf_clone_redirect_proto;
    case BPF_HELPER_REDIRECT: return &bpf_skb_redirect_proto;
    case BPF_HELPER_SKB_CHANGE_TAIL: return &bpf_skb_change_tail_proto;
    case BPF_HELPER_SKB_CHANGE_HEAD: return &bpf_skb_change_head_proto;
    case BPF_HELPER_CSUM_UPDATE: return &bpf_csum_update_proto;
    case BPF_HELPER_SET_HASH_INVALID: return &bpf_set_hash_invalid_proto;
    // Answering with the refusing stub lets a program that contains this call load, and the call
    // then fails at run time.
    case BPF_HELPER_LWT_PUSH_ENCAP: return &lwt_xmit_push_encap_proto;
    case BPF_HELPER_SKB_GET_TUNNEL_KEY: return &bpf_skb_get_tunnel_key_proto;
    case BPF_HELPER_SKB_SET_TUNNEL_KEY: return bpf_set_tunnel_key_helper();
    case BPF_HELPER_SKB_GET_TUNNEL_OPT: return &bpf_skb_get_tunnel_opt_proto;
    case BPF_HELPER_SKB_SET_TUNNEL_OPT: return bpf_set_tunnel_opt_helper();
    default: return lwt_out_helper_set(func_id, prog);
    }
}

const bpf_func_proto* lwt_seg6_helper_set(s32 func_id, const bpf_prog* prog)
{
    switch (func_id) {
    case BPF_HELPER_LWT_SEG6_STORE_BYTES: return &bpf_lwt_seg6_store_bytes_proto;
    case BPF_HELPER_LWT_SEG6_ADJUST_SRH: return &bpf_lwt_seg6_adjust_srh_proto;
    case BPF_HELPER_LWT_SEG6_ACTION: return &bpf_lwt_seg6_action_proto;
    default: return lwt_out_helper_set(func_id, prog);
    }
}

bool lwt_access_ok(int off, int size, ctx_access_type type, const bpf_prog* prog, ctx_access_info* info)
{
    // The last range stops just short of SKB_CTX_GSO_SEGS, so that field is still left to the
    // shared check.
    if (off == SKB_CTX_TC_CLASSID || ctx_in_range(off, 1, SKB_CTX_FAMILY, SKB_CTX_LOCAL_PORT + 4) ||
        ctx_in_range(off, 1, SKB_CTX_DATA_META, SKB_CTX_GSO_SEGS))
        return false;
    // Fewer stores than classifiers get: the mark, the priority and the scratch area, but no queue
    // mapping, class id or time stamp.
    if (type == CTX_ACCESS_WRITE && off != SKB_CTX_MARK && off != SKB_CTX_PRIORITY &&
        !ctx_in_range(off, size, SKB_CTX_CB, SKB_CTX_CB_END))
        return false;
    return skb_is_valid_access(off, size, type, prog, info);
}

// Transmit is the one tunnel type with a prologue; the other three records below leave that slot
// null.
u32 lwt_xmit_prologue(bpf_insn* insn_buf, bool direct_write, const bpf_prog* prog)
{
    return skb_unclone_prologue(insn_buf, direct_write, prog, s32(TC_VERDICT_SHOT));
}

const bpf_verifier_ops lwt_in_verifier_ops = {lwt_in_helper_set, lwt_access_ok, nullptr, nullptr, skb_ctx_convert};
const bpf_verifier_ops lwt_out_verifier_ops = {lwt_out_helper_set, lwt_access_ok, nullptr, nullptr, skb_ctx_convert};
const bpf_verifier_ops lwt_xmit_verifier_ops = {lwt_xmit_helper_set, lwt_access_ok, lwt_xmit_prologue, nullptr,
                                                skb_ctx_convert};
const bpf_verifier_ops lwt_seg6_verifier_ops = {lwt_seg6_helper_set, lwt_access_ok, nullptr, nullptr, skb_ctx_convert};

int xdp_test_run_op(bpf_prog* prog, const ::bpf_attr* kattr, ::bpf_attr __user* uattr)
{
    // Hands on the test member of both attribute blocks. For the user-space one this only computes
    // an address; nothing is read from user memory at this point.
    return xdp_prog_test_run(prog, &kattr->test, &uattr->test);
}

}  // namespace varnu
