// Helper calls of programs that run on a socket buffer (net/core/filter_helpers.cpp): reading
// packet bytes, the buffer's socket's cookie and owner, and the event output of a buffer.
// Every entry takes five 64-bit arguments; the first is the buffer (the program's context).
#pragma once

#include <varnu/bpf.h>

namespace varnu {

// Offsets above this are refused by the byte readers.
constexpr u32 SKB_HELPER_MAX_OFF = 0xffff;
// Bases of bpf_skb_load_bytes_relative.
constexpr u32 SKB_START_MAC_HEADER = 0;
constexpr u32 SKB_START_NET_HEADER = 1;
// The upper half of the output helper's flags: bytes of the packet to append.
constexpr u32 SKB_OUTPUT_CTXLEN_MAX = 0xfffff;

u64 bpf_skb_load_bytes(u64 skb, u64 offset, u64 to, u64 len, u64);
u64 bpf_skb_load_bytes_relative(u64 skb, u64 offset, u64 to, u64 len, u64 start_header);
u64 bpf_get_socket_cookie(u64 skb, u64, u64, u64, u64);
u64 bpf_get_socket_uid(u64 skb, u64, u64, u64, u64);
u64 bpf_skb_event_output(u64 skb, u64 map, u64 flags, u64 data, u64 size);

extern const bpf_func_proto bpf_skb_load_bytes_proto;
extern const bpf_func_proto bpf_skb_load_bytes_relative_proto;
extern const bpf_func_proto bpf_get_socket_cookie_proto;
extern const bpf_func_proto bpf_get_socket_uid_proto;
extern const bpf_func_proto bpf_skb_event_output_proto;

}  // namespace varnu
