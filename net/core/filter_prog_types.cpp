// The socket-filter program type (type 1) as the verifier sees it: the helpers such a program
// may call, the fields of the buffer context (the 176-byte record programs are compiled
// against) it may read or write, and how each context access becomes a load or store of the
// socket buffer itself. Also the program-type slot of the buffer test run.
#include <net/bpf_test_run.h>
#include <net/filter_helpers.h>
#include <net/filter_prog_types.h>
#include <net/skb_bit_place.h>
#include <net/sock.h>
#include <varnu/bpf_cgroup.h>
#include <varnu/bpf_helpers.h>
#include <varnu/capability.h>
#include <varnu/filter.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>

namespace varnu {

namespace {

// Where the control-buffer words of the context live in the buffer's control area, and
// where the hooks that give programs the packet data keep the end of the linear data.
constexpr int SKB_CB_PRIVATE = 8;
// Where the packet hooks leave the end of the linear data in the control block.
constexpr int SKB_CB_DATA_END = BPF_SKB_CB_DATA_END_AT;
static_assert(SKB_CB_DATA_END + sizeof(void*) <= sizeof(skbuff::control));


template <typename F>
bpf_insn call_of(F* fn)
{
    return bpf_asm::call(bpf_call_distance(fn));
}

// The tail call's record: the call is rewritten into the tail-call jump before a program
// runs, so the entry only tells the verifier that the helper exists.
u64 tail_call_entry(u64, u64, u64, u64, u64) { return 0; }
const bpf_func_proto tail_call_proto = {tail_call_entry, false, RET_NONE,
                                       {ARG_CTX, ARG_MAP_PTR, ARG_ANY, ARG_NONE, ARG_NONE}};
// The raw form of the processor id: one processor.
const bpf_func_proto raw_cpu_id_proto = {raw_cpu_id_call, false, RET_INT,
                                        {ARG_NONE, ARG_NONE, ARG_NONE, ARG_NONE, ARG_NONE}};

#define SKB_FIELD(f) s16(offsetof(skbuff, f))

}  // namespace

const bpf_func_proto* base_helper_set(s32 func_id, const bpf_prog*, bool raw_cpu)
{
    switch (func_id) {
    case BPF_HELPER_MAP_LOOKUP_ELEM: return &bpf_map_lookup_elem_proto;
    case BPF_HELPER_MAP_UPDATE_ELEM: return &bpf_map_update_elem_proto;
    case BPF_HELPER_MAP_DELETE_ELEM: return &bpf_map_delete_elem_proto;
    case BPF_HELPER_MAP_PUSH_ELEM: return &bpf_map_push_elem_proto;
    case BPF_HELPER_MAP_POP_ELEM: return &bpf_map_pop_elem_proto;
    case BPF_HELPER_MAP_PEEK_ELEM: return &bpf_map_peek_elem_proto;
    case BPF_HELPER_KTIME_GET_NS: return &bpf_ktime_get_ns_proto;
    case BPF_HELPER_GET_PRANDOM_U32: return &bpf_get_prandom_u32_proto;
    case BPF_HELPER_GET_SMP_PROCESSOR_ID: return raw_cpu ? &raw_cpu_id_proto : &bpf_get_smp_processor_id_proto;
    case BPF_HELPER_TAIL_CALL: return &tail_call_proto;
    case BPF_HELPER_GET_NUMA_NODE_ID: return &bpf_get_numa_node_id_proto;
    case BPF_HELPER_SPIN_LOCK: return capable(CAP_SYS_ADMIN) ? &bpf_spin_lock_proto : nullptr;
    case BPF_HELPER_SPIN_UNLOCK: return capable(CAP_SYS_ADMIN) ? &bpf_spin_unlock_proto : nullptr;
    default: return nullptr;  // the text output helper among them: never offered
    }
}

const bpf_func_proto* socket_filter_helper_set(s32 func_id, const bpf_prog* prog)
{
    switch (func_id) {
    case BPF_HELPER_PERF_EVENT_OUTPUT: return &bpf_skb_event_output_proto;
    case BPF_HELPER_SKB_LOAD_BYTES: return &bpf_skb_load_bytes_proto;
    case BPF_HELPER_GET_SOCKET_COOKIE: return &bpf_get_socket_cookie_proto;
    case BPF_HELPER_GET_SOCKET_UID: return &bpf_get_socket_uid_proto;
    case BPF_HELPER_SKB_LOAD_BYTES_RELATIVE: return &bpf_skb_load_bytes_relative_proto;
    default: return base_helper_set(func_id, prog, true);
    }
}

bool skb_is_valid_access(int off, int size, ctx_access_type type, const bpf_prog*, ctx_access_info* info)
{
    if (off < 0 || off >= SKB_CTX_SIZE || size <= 0 || off % size || off + size > SKB_CTX_SIZE)
        return false;
    if (size != 1 && size != 2 && size != 4 && size != 8)
        return false;
    if (ctx_in_range(off, size, SKB_CTX_CB, SKB_CTX_CB_END))
        return true;  // any width inside the words
    switch (off) {
    case SKB_CTX_DATA:
    case SKB_CTX_DATA_END:
    case SKB_CTX_DATA_META:
        if (size != 4)
            return false;
        if (type == CTX_ACCESS_READ)
            info->result_type = off == SKB_CTX_DATA ? REG_PKT : off == SKB_CTX_DATA_END ? REG_PKT_END : REG_PKT_META;
        return true;
    case SKB_CTX_FLOW_KEYS:
        return false;  // the flow dissector's own context only
    case SKB_CTX_TSTAMP:
        return size == 8;
    case SKB_CTX_SK:
        if (size != 8 || type != CTX_ACCESS_READ)
            return false;
        info->result_type = REG_SOCK_COMMON_OR_NULL;
        return true;
    default:
        break;
    }
    if (ctx_in_range(off, size, SKB_CTX_REMOTE_IP4, SKB_CTX_LOCAL_IP6_END))
        return size == 4;
    // An ordinary 4-byte field: written whole, read whole or in part.
    if (size == 8)
        return false;
    if (type == CTX_ACCESS_WRITE)
        return size == 4;
    info->field_bytes = 4;
    return true;
}

bool socket_filter_access_ok(int off, int size, ctx_access_type type, const bpf_prog* prog, ctx_access_info* info)
{
    if (off == SKB_CTX_TC_CLASSID || off == SKB_CTX_DATA || off == SKB_CTX_DATA_END ||
        ctx_in_range(off, 1, SKB_CTX_FAMILY, SKB_CTX_LOCAL_PORT + 4) || off == SKB_CTX_DATA_META ||
        ctx_in_range(off, 1, SKB_CTX_FLOW_KEYS, SKB_CTX_WIRE_LEN + 4))
        return false;
    if (type == CTX_ACCESS_WRITE && !ctx_in_range(off, size, SKB_CTX_CB, SKB_CTX_CB_END))
        return false;
    return skb_is_valid_access(off, size, type, prog, info);
}

u32 skb_ctx_convert(ctx_access_type type, const bpf_insn* insn, bpf_insn* insn_buf, bpf_prog* prog, u32* target_size)
{
    using namespace bpf_asm;
    const u8 dst = bpf_dst(*insn), src = bpf_src(*insn);
    const int off = insn->off;
    bpf_insn* p = insn_buf;
    // A field read whole into the destination.
    auto field = [&](unsigned bytes, s16 at) {
        *p++ = ldx_mem(bpf_size_code(bytes), dst, src, at);
        *target_size = bytes;
    };
    auto bits = [&](skb_bit_place b) {
        *p++ = ldx_mem(BPF_SZ_B, dst, src, b.offset);
        if (b.mask != u8(0xff << b.shift))
            *p++ = alu32_imm(BPF_OP_AND, dst, b.mask);
        if (b.shift)
            *p++ = alu32_imm(BPF_OP_RSH, dst, b.shift);
        *target_size = 1;
    };
    if (ctx_in_range(off, 1, SKB_CTX_CB, SKB_CTX_CB_END)) {
        // The same access, moved into the control area's private words.
        prog->flags |= BPF_PROG_USES_CB;
        *p = *insn;
        p->off = s16(SKB_FIELD(control) + SKB_CB_PRIVATE + (off - SKB_CTX_CB));
        switch (insn->code & 0x18) {
        case BPF_SZ_B: *target_size = 1; break;
        case BPF_SZ_H: *target_size = 2; break;
        case BPF_SZ_W: *target_size = 4; break;
        default: *target_size = 8; break;
        }
        return 1;
    }
    if (type == CTX_ACCESS_WRITE) {
        // Only what some type lets a program write; the type's access check said which.
        const u8 ctx_reg = dst;
        switch (off) {
        case SKB_CTX_MARK: *p++ = stx_mem(BPF_SZ_W, ctx_reg, src, SKB_FIELD(hdr.mark)); *target_size = 4; break;
        case SKB_CTX_PRIORITY: *p++ = stx_mem(BPF_SZ_W, ctx_reg, src, SKB_FIELD(hdr.priority)); *target_size = 4; break;
        case SKB_CTX_TSTAMP: *p++ = stx_mem(BPF_SZ_DW, ctx_reg, src, SKB_FIELD(stamp)); *target_size = 8; break;
        default: return 0;
        }
        return u32(p - insn_buf);
    }
    // The buffer's socket, then one of its fields (the types that see them always run with
    // a socket: no null test).
    auto sock_field = [&](unsigned bytes, s16 at) {
        *p++ = ldx_mem(BPF_SZ_PTR, dst, src, SKB_FIELD(sk));
        *p++ = ldx_mem(bpf_size_code(bytes), dst, dst, at);
        *target_size = bytes;
    };
    if (ctx_in_range(off, 4, SKB_CTX_REMOTE_IP6, SKB_CTX_LOCAL_IP6)) {
        sock_field(4, s16(offsetof(sock, sk_v6_daddr) + (off - SKB_CTX_REMOTE_IP6)));
        return u32(p - insn_buf);
    }
    if (ctx_in_range(off, 4, SKB_CTX_LOCAL_IP6, SKB_CTX_LOCAL_IP6_END)) {
        sock_field(4, s16(offsetof(sock, sk_v6_rcv_saddr) + (off - SKB_CTX_LOCAL_IP6)));
        return u32(p - insn_buf);
    }
    switch (off) {
    case SKB_CTX_LEN: field(4, SKB_FIELD(len)); break;
    case SKB_CTX_PKT_TYPE: bits(skb_header_bits([](skb_header_block& h) { h.pkttype = 7; })); break;
    case SKB_CTX_MARK: field(4, SKB_FIELD(hdr.mark)); break;
    case SKB_CTX_QUEUE_MAPPING: field(2, SKB_FIELD(queue_index)); break;
    case SKB_CTX_PROTOCOL: field(2, SKB_FIELD(hdr.proto)); break;
    case SKB_CTX_VLAN_PRESENT: bits(skb_header_bits([](skb_header_block& h) { h.vlan_tagged = 1; })); break;
    case SKB_CTX_VLAN_TCI: field(2, SKB_FIELD(hdr.vlan_tag)); break;
    case SKB_CTX_VLAN_PROTO: field(2, SKB_FIELD(hdr.vlan_tpid)); break;
    case SKB_CTX_PRIORITY: field(4, SKB_FIELD(hdr.priority)); break;
    case SKB_CTX_INGRESS_IFINDEX: field(4, SKB_FIELD(hdr.iif)); break;
    case SKB_CTX_IFINDEX:
        // 0 for a buffer without a device.
        *p++ = ldx_mem(BPF_SZ_PTR, dst, src, SKB_FIELD(dev));
        *p++ = jmp_imm(BPF_OP_JEQ, dst, 0, 1);
        *p++ = ldx_mem(BPF_SZ_W, dst, dst, s16(offsetof(net_device, ifindex)));
        *target_size = 4;
        break;
    case SKB_CTX_TC_INDEX: field(2, SKB_FIELD(hdr.tc_class)); break;
    case SKB_CTX_HASH: field(4, SKB_FIELD(hdr.hash)); break;
    case SKB_CTX_NAPI_ID:
        // Ids below 2 are no device queue's.
        *p++ = ldx_mem(BPF_SZ_W, dst, src, SKB_FIELD(hdr.napi_id));
        *p++ = jmp_imm(BPF_OP_JGE, dst, 2, 1);
        *p++ = mov32_imm(dst, 0);
        *target_size = 4;
        break;
    case SKB_CTX_GSO_SEGS:
        *p++ = ldx_mem(BPF_SZ_PTR, dst, src, SKB_FIELD(end));
        *p++ = ldx_mem(BPF_SZ_H, dst, dst, s16(offsetof(skbuff_shared_info, gso_segs)));
        *target_size = 2;
        break;
    case SKB_CTX_SK: field(sizeof(void*), SKB_FIELD(sk)); break;
    case SKB_CTX_DATA: field(sizeof(void*), SKB_FIELD(data)); break;
    case SKB_CTX_DATA_END: field(sizeof(void*), s16(SKB_FIELD(control) + SKB_CB_DATA_END)); break;
    case SKB_CTX_TSTAMP: field(8, SKB_FIELD(stamp)); break;
    case SKB_CTX_FAMILY: sock_field(2, s16(offsetof(sock, sk_family))); break;
    case SKB_CTX_REMOTE_IP4: sock_field(4, s16(offsetof(sock, sk_daddr))); break;
    case SKB_CTX_LOCAL_IP4: sock_field(4, s16(offsetof(sock, sk_rcv_saddr))); break;
    case SKB_CTX_REMOTE_PORT: sock_field(2, s16(offsetof(sock, sk_dport))); break;
    case SKB_CTX_LOCAL_PORT: sock_field(2, s16(offsetof(sock, sk_num))); break;
    default:
        return 0;  // not a field of the types built here: the verifier reports the misconfiguration
    }
    return u32(p - insn_buf);
}

const bpf_verifier_ops socket_filter_verifier_ops = {
    socket_filter_helper_set,
    socket_filter_access_ok,
    nullptr,
    skb_gen_ld_abs,
    skb_ctx_convert,
};

int skb_test_run_op(bpf_prog* prog, const ::bpf_attr* kattr, ::bpf_attr __user* uattr)
{
    return skb_prog_test_run(prog, &kattr->test, &uattr->test);
}

}  // namespace varnu
