// The program types of a socket's stream and messages and of the flow dissector, as the
// verifier sees them: stream-parser packet programs (type 14), message programs (type 16) and
// flow-dissector programs (type 22). For each, the helpers it may call, the context fields it
// may touch, and how a context access becomes a load or store of the kernel's records.
//
// This system has no socket maps: the helpers that redirect into them or update them
// are offered as empty records, so that the verifier refuses a program that calls them as a
// misconfiguration rather than as an unknown helper. The message helpers are
// net/core/filter_msg.cpp's.
#include <net/filter_helpers.h>
#include <net/filter_packet.h>
#include <net/filter_prog_types.h>
#include <net/filter_sock.h>
#include <net/filter_stream_types.h>
#include <net/sk_msg.h>
#include <net/sock.h>
#include <varnu/bpf.h>
#include <varnu/errno.h>
#include <varnu/filter.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Supplies three tables of verifier callbacks, one for each program type, built from the same
// parts: a helper lookup, an access check and a context converter. The access check decides
// whether an offset, size and direction are allowed and marks the loads that yield packet or
// flow-key pointers. The converter then writes replacement instructions into the caller's buffer,
// returns how many it wrote, or 0 when it has no translation, and reports the width of the kernel
// field. Check and converter must agree: an offset accepted by one needs a translation in the
// other. Stream-parser programs lean on the shared packet-buffer code and override only what
// differs, while the other two types translate their fields here.
#define SKB_FIELD(f) s16(offsetof(skbuff, f))
#define MSG_FIELD(f) s16(offsetof(sk_msg, f))
#define FD_FIELD(f) s16(offsetof(bpf_flow_dissector, f))

template <typename T>
T* arg_ptr(u64 v) { return reinterpret_cast<T*>(uintptr_t(v)); }

// The socket-map helpers: empty records.
const bpf_func_proto socket_map_helper_absent = {};

// Turns an opcode's size bits into a byte count; anything but the byte, half-word and word codes
// counts as 8.
constexpr unsigned width_of(u8 code)
{
    return code == BPF_SZ_B ? 1 : code == BPF_SZ_H ? 2 : code == BPF_SZ_W ? 4 : 8;
}

}  // namespace

// ---- helpers ----

u64 bpf_flow_dissector_load_bytes(u64 ctx, u64 offset, u64 to, u64 len, u64)
{
    const bpf_flow_dissector* fd = arg_ptr<const bpf_flow_dissector>(ctx);
    // With a buffer behind the context the general packet helper does the copy; otherwise the
    // bytes come from the flat range between data and data_end.
    if (fd->skb)
        return bpf_skb_load_bytes(u64(uintptr_t(fd->skb)), offset, to, len, 0);
    auto* data = static_cast<const u8*>(fd->data);
    auto* end = static_cast<const u8*>(fd->data_end);
    void* dst = arg_ptr<void>(to);
    // The offset is limited before the sum is formed. With 64 bytes of data, offset 14 and length
    // 20 end at 34 and are copied, while offset 60 and length 8 end at 68 and fail.
    if (offset <= SKB_HELPER_MAX_OFF && offset + len <= u64(end - data)) {
        memcpy(dst, data + offset, size_t(len));
        return 0;
    }
    // The destination may be uninitialised stack, as the argument record allows, so a failed load
    // still has to fill it.
    memset(dst, 0, size_t(len));
    return u64(s64(-EFAULT));
}

const bpf_func_proto bpf_flow_dissector_load_bytes_proto = {
    bpf_flow_dissector_load_bytes, false, RET_INT, {ARG_CTX, ARG_ANY, ARG_UNINIT_MEM, ARG_SIZE, ARG_NONE}};

// ---- type 14: stream-parser packets ----

const bpf_func_proto* sk_skb_helper_set(s32 func_id, const bpf_prog* prog)
{
    switch (func_id) {
    case BPF_HELPER_SKB_STORE_BYTES: return &bpf_skb_store_bytes_proto;
    case BPF_HELPER_PERF_EVENT_OUTPUT: return &bpf_skb_event_output_proto;
    case BPF_HELPER_SKB_LOAD_BYTES: return &bpf_skb_load_bytes_proto;
    // The tail, pull and head helpers are this type's own records, unlike the shared bpf_skb_ ones
    // used for storing and loading bytes.
    case BPF_HELPER_SKB_CHANGE_TAIL: return &sk_skb_change_tail_proto;
    case BPF_HELPER_SKB_PULL_DATA: return &sk_skb_pull_data_proto;
    case BPF_HELPER_SKB_CHANGE_HEAD: return &sk_skb_change_head_proto;
    case BPF_HELPER_GET_SOCKET_COOKIE: return &bpf_get_socket_cookie_proto;
    case BPF_HELPER_GET_SOCKET_UID: return &bpf_get_socket_uid_proto;
    case BPF_HELPER_SK_REDIRECT_MAP:
    case BPF_HELPER_SK_REDIRECT_HASH: return &socket_map_helper_absent;
    case BPF_HELPER_SK_LOOKUP_TCP: return &bpf_sk_lookup_tcp_proto;
    case BPF_HELPER_SK_LOOKUP_UDP: return &bpf_sk_lookup_udp_proto;
    case BPF_HELPER_SK_RELEASE: return &bpf_sk_release_proto;
    case BPF_HELPER_SKC_LOOKUP_TCP: return &bpf_skc_lookup_tcp_proto;
    default: return base_helper_set(func_id, prog, true);
    }
}

// The tests made here only refuse. Whatever they let through, out-of-range offsets included, is
// still judged by the shared packet check at the end, which also sets the result type.
bool sk_skb_access_ok(int off, int size, ctx_access_type type, const bpf_prog* prog, ctx_access_info* info)
{
    // Neither the mark nor what only traffic control keeps; the flow keys are the dissector's.
    if (off == SKB_CTX_MARK || off == SKB_CTX_TC_CLASSID || off == SKB_CTX_DATA_META ||
        ctx_in_range(off, 1, SKB_CTX_FLOW_KEYS, SKB_CTX_WIRE_LEN + 4))
        return false;
    // The parser's control words are its own: read only.
    if (type == CTX_ACCESS_WRITE && off != SKB_CTX_PRIORITY && off != SKB_CTX_TC_INDEX)
        return false;
    return skb_is_valid_access(off, size, type, prog, info);
}

u32 sk_skb_ctx_convert(ctx_access_type type, const bpf_insn* insn, bpf_insn* insn_buf, bpf_prog* prog,
                       u32* target_size)
{
    using namespace bpf_asm;
    const int off = insn->off;
    // Caught before the shared converter because this type keeps its control words at its own
    // place, SK_SKB_CB_WORDS_AT, inside the buffer's control area.
    if (ctx_in_range(off, 1, SKB_CTX_CB, SKB_CTX_CB_END)) {
        prog->flags |= BPF_PROG_USES_CB;
        *insn_buf = *insn;
        // The instruction is copied whole, so its opcode, registers and width stay and only the
        // offset moves: an access 8 bytes into the context's words lands 8 bytes past
        // SK_SKB_CB_WORDS_AT. The mask 0x18 picks the size bits out of the opcode.
        insn_buf->off = s16(SKB_FIELD(control) + SK_SKB_CB_WORDS_AT + (off - SKB_CTX_CB));
        *target_size = width_of(insn->code & 0x18);
        return 1;
    }
    // Only the write is special; reads go on to the shared converter. The store is 16 bits wide,
    // so a value of 0x12345 is kept as 0x2345.
    if (off == SKB_CTX_TC_INDEX && type == CTX_ACCESS_WRITE) {
        *insn_buf = stx_mem(BPF_SZ_H, bpf_dst(*insn), bpf_src(*insn), SKB_FIELD(hdr.tc_class));
        *target_size = 2;
        return 1;
    }
    return skb_ctx_convert(type, insn, insn_buf, prog, target_size);
}

u32 sk_skb_prologue(bpf_insn* insn_buf, bool direct_write, const bpf_prog* prog)
{
    // The parser's drop verdict is 0.
    return skb_unclone_prologue(insn_buf, direct_write, prog, 0);
}

const bpf_verifier_ops sk_skb_verifier_ops = {
    sk_skb_helper_set,
    sk_skb_access_ok,
    sk_skb_prologue,
    nullptr,
    sk_skb_ctx_convert,
};

// ---- type 16: messages ----

const bpf_func_proto* sk_msg_helper_set(s32 func_id, const bpf_prog* prog)
{
    switch (func_id) {
    case BPF_HELPER_MSG_REDIRECT_MAP:
    case BPF_HELPER_MSG_REDIRECT_HASH: return &socket_map_helper_absent;
    case BPF_HELPER_MSG_APPLY_BYTES: return &bpf_msg_apply_bytes_proto;
    case BPF_HELPER_MSG_CORK_BYTES: return &bpf_msg_cork_bytes_proto;
    case BPF_HELPER_MSG_PULL_DATA: return &bpf_msg_pull_data_proto;
    case BPF_HELPER_MSG_PUSH_DATA: return &bpf_msg_push_data_proto;
    case BPF_HELPER_MSG_POP_DATA: return &bpf_msg_pop_data_proto;
    default: return base_helper_set(func_id, prog, true);
    }
}

bool sk_msg_access_ok(int off, int size, ctx_access_type type, const bpf_prog*, ctx_access_info* info)
{
    // Size is tested before the remainder is taken, so a zero size cannot divide. The remainder
    // also forces natural alignment: a 4-byte read at an offset of 6 is refused.
    if (type != CTX_ACCESS_READ || off < 0 || off >= SK_MSG_CTX_SIZE || size <= 0 || off % size ||
        off + size > SK_MSG_CTX_SIZE)
        return false;
    // The result type is set before the size is compared, so it means something only when the
    // answer is true. An access into the middle of a pointer field matches neither label and falls
    // to the default, where the lower bound refuses it.
    switch (off) {
    case SK_MSG_CTX_DATA:
        info->result_type = REG_PKT;
        return size == 8;
    case SK_MSG_CTX_DATA_END:
        info->result_type = REG_PKT_END;
        return size == 8;
    default:
        // The pointer fields are read whole; every other field is a 4-byte word.
        return off >= SK_MSG_CTX_FAMILY && size == 4;
    }
}

// Socket fields take two loads: the first puts the socket pointer in dst, the second reads the
// field through dst. The context register is read only by the first, so the pair works even when
// dst and src are the same register, and no scratch register is needed.
u32 sk_msg_ctx_convert(ctx_access_type type, const bpf_insn* insn, bpf_insn* insn_buf, bpf_prog*, u32* target_size)
{
    using namespace bpf_asm;
    if (type != CTX_ACCESS_READ)
        return 0;
    const u8 dst = bpf_dst(*insn), src = bpf_src(*insn);
    const int off = insn->off;
    bpf_insn* p = insn_buf;
    // A field of the message's socket (a message always has its socket).
    auto sock_field = [&](unsigned bytes, s16 at) {
        *p++ = ldx_mem(BPF_SZ_PTR, dst, src, MSG_FIELD(sk));
        *p++ = ldx_mem(bpf_size_code(bytes), dst, dst, at);
        *target_size = bytes;
    };
    // An address is four words and any of them may be read, so it is matched as a range rather
    // than by a switch label. The third word, 8 bytes in, is read from sk_v6_daddr + 8.
    if (ctx_in_range(off, 4, SK_MSG_CTX_REMOTE_IP6, SK_MSG_CTX_LOCAL_IP6))
        sock_field(4, s16(offsetof(sock, sk_v6_daddr) + (off - SK_MSG_CTX_REMOTE_IP6)));
    else if (ctx_in_range(off, 4, SK_MSG_CTX_LOCAL_IP6, SK_MSG_CTX_REMOTE_PORT))
        sock_field(4, s16(offsetof(sock, sk_v6_rcv_saddr) + (off - SK_MSG_CTX_LOCAL_IP6)));
    else {
        switch (off) {
        case SK_MSG_CTX_DATA:
            *p++ = ldx_mem(BPF_SZ_PTR, dst, src, MSG_FIELD(data));
            *target_size = sizeof(void*);
            break;
        case SK_MSG_CTX_DATA_END:
            *p++ = ldx_mem(BPF_SZ_PTR, dst, src, MSG_FIELD(data_end));
            *target_size = sizeof(void*);
            break;
        case SK_MSG_CTX_FAMILY: sock_field(2, s16(offsetof(sock, sk_family))); break;
        case SK_MSG_CTX_REMOTE_IP4: sock_field(4, s16(offsetof(sock, sk_daddr))); break;
        case SK_MSG_CTX_LOCAL_IP4: sock_field(4, s16(offsetof(sock, sk_rcv_saddr))); break;
        // Both ports are 2 bytes in the socket although the program reads a 4-byte field; the load
        // clears the upper bits of the register. The value arrives in the byte order the socket
        // stores, with no swap added.
        case SK_MSG_CTX_REMOTE_PORT: sock_field(2, s16(offsetof(sock, sk_dport))); break;
        case SK_MSG_CTX_LOCAL_PORT: sock_field(2, s16(offsetof(sock, sk_num))); break;
        case SK_MSG_CTX_SIZE_FIELD:
            *p++ = ldx_mem(BPF_SZ_W, dst, src, MSG_FIELD(size));
            *target_size = 4;
            break;
        default: return 0;
        }
    }
    // One instruction for the message's own fields, two for those reached through the socket.
    return u32(p - insn_buf);
}

const bpf_verifier_ops sk_msg_verifier_ops = {
    sk_msg_helper_set,
    sk_msg_access_ok,
    empty_prologue,
    nullptr,
    sk_msg_ctx_convert,
};

// ---- type 22: flow dissector ----

const bpf_func_proto* flow_dissector_helper_set(s32 func_id, const bpf_prog* prog)
{
    // The helper number is the one packet programs use, but the context here is a
    // bpf_flow_dissector rather than a packet buffer, so it must map to a different function.
    if (func_id == BPF_HELPER_SKB_LOAD_BYTES)
        return &bpf_flow_dissector_load_bytes_proto;
    return base_helper_set(func_id, prog, true);
}

bool flow_dissector_access_ok(int off, int size, ctx_access_type type, const bpf_prog*, ctx_access_info* info)
{
    if (type != CTX_ACCESS_READ)
        return false;
    // Offsets come from the packet context's layout, yet only these three fields are open. The
    // packet bounds are 4-byte fields there, while the flow keys are a pointer read whole.
    switch (off) {
    case SKB_CTX_DATA: info->result_type = REG_PKT; return size == 4;
    case SKB_CTX_DATA_END: info->result_type = REG_PKT_END; return size == 4;
    case SKB_CTX_FLOW_KEYS: info->result_type = REG_FLOW_KEYS; return size == 8;
    default: return false;
    }
}

u32 flow_dissector_ctx_convert(ctx_access_type type, const bpf_insn* insn, bpf_insn* insn_buf, bpf_prog*,
                               u32* target_size)
{
    using namespace bpf_asm;
    if (type != CTX_ACCESS_READ)
        return 0;
    s16 at;
    // All three become one pointer-wide load from the dissector record. A 4-byte read of a packet
    // bound therefore still leaves a full pointer in the register, which is why the reported width
    // is the pointer's and not the program's.
    switch (insn->off) {
    case SKB_CTX_DATA: at = FD_FIELD(data); break;
    case SKB_CTX_DATA_END: at = FD_FIELD(data_end); break;
    case SKB_CTX_FLOW_KEYS: at = FD_FIELD(flow_keys); break;
    default: return 0;
    }
    *insn_buf = ldx_mem(BPF_SZ_PTR, bpf_dst(*insn), bpf_src(*insn), at);
    *target_size = sizeof(void*);
    return 1;
}

const bpf_verifier_ops flow_dissector_verifier_ops = {
    flow_dissector_helper_set,
    flow_dissector_access_ok,
    nullptr,
    nullptr,
    flow_dissector_ctx_convert,
};

}  // namespace varnu
