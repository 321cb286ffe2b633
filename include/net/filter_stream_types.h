// The program types that run on a socket's stream and messages, and the flow dissector's
// (net/core/filter_stream_types.cpp): the stream parser's packet programs (type 14, over the
// buffer context with the parser's own control block), message programs (type 16, over the
// message context) and flow-dissector programs (type 22, over three fields of the buffer
// context that read the dissector record).
#pragma once

#include <net/sk_msg.h>
#include <uapi/varnu/bpf.h>
#include <varnu/bpf.h>
#include <varnu/bpf_verifier.h>

namespace varnu {

struct skbuff;
struct sock;

// The message context (type 16), read only, over the message record (net/sk_msg.h).
constexpr int SK_MSG_CTX_SIZE = sizeof(::msg_context);
constexpr int SK_MSG_CTX_DATA = offsetof(::msg_context, data);
constexpr int SK_MSG_CTX_DATA_END = offsetof(::msg_context, data_end);
constexpr int SK_MSG_CTX_FAMILY = offsetof(::msg_context, family);
constexpr int SK_MSG_CTX_REMOTE_IP4 = offsetof(::msg_context, peer_addr4);
constexpr int SK_MSG_CTX_LOCAL_IP4 = offsetof(::msg_context, local_addr4);
constexpr int SK_MSG_CTX_REMOTE_IP6 = offsetof(::msg_context, peer_addr6);
constexpr int SK_MSG_CTX_LOCAL_IP6 = offsetof(::msg_context, local_addr6);
constexpr int SK_MSG_CTX_REMOTE_PORT = offsetof(::msg_context, peer_port);
constexpr int SK_MSG_CTX_LOCAL_PORT = offsetof(::msg_context, local_port);
constexpr int SK_MSG_CTX_SIZE_FIELD = offsetof(::msg_context, total_size);
static_assert(SK_MSG_CTX_SIZE == 72 && SK_MSG_CTX_FAMILY == 16 && SK_MSG_CTX_SIZE_FIELD == 68);

// What a flow-dissector program's context reads: the keys it fills, and the packet (a buffer,
// or only a flat area when there is none).
struct bpf_flow_dissector {
    ::flow_dissector_keys* flow_keys;
    const skbuff* skb;
    void* data;
    void* data_end;
};
static_assert(sizeof(::flow_dissector_keys) == FLOW_DISSECTOR_KEYS_SIZE);
static_assert(offsetof(::flow_dissector_keys, flags) == 48);

// Where the stream parser's programs find their five control-buffer words: the first 20
// bytes of the control block (the other buffer types keep theirs 8 bytes in).
constexpr unsigned SK_SKB_CB_WORDS_AT = 0;

// The stream-parser forms of the geometry helpers: the same change, then only the data end
// of the program's pointers is recomputed.
u64 sk_skb_pull_data(u64 skb, u64 len, u64, u64, u64);
u64 sk_skb_change_tail(u64 skb, u64 new_len, u64 flags, u64, u64);
u64 sk_skb_change_head(u64 skb, u64 head_room, u64 flags, u64, u64);
// The flow-dissector form of the byte reader: from the dissector's buffer, or its flat area.
u64 bpf_flow_dissector_load_bytes(u64 ctx, u64 offset, u64 to, u64 len, u64);

extern const bpf_func_proto sk_skb_pull_data_proto;
extern const bpf_func_proto sk_skb_change_tail_proto;
extern const bpf_func_proto sk_skb_change_head_proto;
extern const bpf_func_proto bpf_flow_dissector_load_bytes_proto;

[[nodiscard]] const bpf_func_proto* sk_skb_helper_set(s32 func_id, const bpf_prog* prog);
[[nodiscard]] bool sk_skb_access_ok(int off, int size, ctx_access_type type, const bpf_prog* prog,
                                    ctx_access_info* info);
u32 sk_skb_ctx_convert(ctx_access_type type, const bpf_insn* insn, bpf_insn* insn_buf, bpf_prog* prog,
                       u32* target_size);
u32 sk_skb_prologue(bpf_insn* insn_buf, bool direct_write, const bpf_prog* prog);

[[nodiscard]] const bpf_func_proto* sk_msg_helper_set(s32 func_id, const bpf_prog* prog);
[[nodiscard]] bool sk_msg_access_ok(int off, int size, ctx_access_type type, const bpf_prog* prog,
                                    ctx_access_info* info);
u32 sk_msg_ctx_convert(ctx_access_type type, const bpf_insn* insn, bpf_insn* insn_buf, bpf_prog* prog,
                       u32* target_size);

[[nodiscard]] const bpf_func_proto* flow_dissector_helper_set(s32 func_id, const bpf_prog* prog);
[[nodiscard]] bool flow_dissector_access_ok(int off, int size, ctx_access_type type, const bpf_prog* prog,
                                            ctx_access_info* info);
u32 flow_dissector_ctx_convert(ctx_access_type type, const bpf_insn* insn, bpf_insn* insn_buf, bpf_prog* prog,
                               u32* target_size);

extern const bpf_verifier_ops sk_skb_verifier_ops;          // type 14
extern const bpf_verifier_ops sk_msg_verifier_ops;          // type 16
extern const bpf_verifier_ops flow_dissector_verifier_ops;  // type 22

}  // namespace varnu
