// Stands in for records other files build and have not yet: the socket lookup and release
// records of net/core/filter_sock_lookup.cpp (empty, which the verifier refuses as a
// misconfiguration) and the message helpers of net/core/filter_msg.cpp (the byte counts set,
// the data helpers empty).
#include <net/filter_sock.h>
#include <net/sk_msg.h>

namespace varnu {

const bpf_func_proto bpf_sk_lookup_tcp_proto = {};
const bpf_func_proto bpf_sk_lookup_udp_proto = {};
const bpf_func_proto bpf_skc_lookup_tcp_proto = {};
const bpf_func_proto bpf_sk_release_proto = {};

u64 bpf_msg_apply_bytes(u64 msg, u64 bytes, u64, u64, u64)
{
    reinterpret_cast<sk_msg*>(uintptr_t(msg))->apply_bytes = u32(bytes);
    return 0;
}
u64 bpf_msg_cork_bytes(u64 msg, u64 bytes, u64, u64, u64)
{
    reinterpret_cast<sk_msg*>(uintptr_t(msg))->cork_bytes = u32(bytes);
    return 0;
}
const bpf_func_proto bpf_msg_apply_bytes_proto = {bpf_msg_apply_bytes, false, RET_INT,
                                                  {ARG_CTX, ARG_ANY, ARG_NONE, ARG_NONE, ARG_NONE}};
const bpf_func_proto bpf_msg_cork_bytes_proto = {bpf_msg_cork_bytes, false, RET_INT,
                                                 {ARG_CTX, ARG_ANY, ARG_NONE, ARG_NONE, ARG_NONE}};
const bpf_func_proto bpf_msg_pull_data_proto = {};
const bpf_func_proto bpf_msg_push_data_proto = {};
const bpf_func_proto bpf_msg_pop_data_proto = {};

}  // namespace varnu
