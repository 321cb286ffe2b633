// Which fields of the socket views that helpers hand to programs (the full socket, its common
// part, the TCP socket and the XDP socket) a program may load. The views are read only: every
// check refuses writes. On success info->field_bytes is the field's width for fields that
// also allow narrower loads.
#pragma once

#include <net/sock.h>
#include <uapi/varnu/bpf.h>
#include <varnu/bpf_verifier.h>

namespace varnu {

constexpr int SOCK_VIEW_BYTES = sizeof(::sock_context);
constexpr int TCP_SOCK_VIEW_BYTES = sizeof(::tcp_sock_context);
static_assert(SOCK_VIEW_BYTES == 76 && TCP_SOCK_VIEW_BYTES == 112);
static_assert(offsetof(::sock_context, local_addr6) == 28 && offsetof(::sock_context, local_port) == 44 &&
              offsetof(::sock_context, peer_addr6) == 56 && offsetof(::sock_context, state) == 72);
static_assert(offsetof(::tcp_sock_context, bytes_rcvd) == 80 && offsetof(::tcp_sock_context, bytes_acked) == 88);
constexpr int XDP_SOCK_VIEW_BYTES = 4;

// The socket's word that holds the type (its second half) and the protocol (its second byte):
// the same bytes in both bit orders of the field declarations.
constexpr s16 SK_FLAG_WORD = s16(offsetof(sock, sk_txhash) + sizeof(u32));
static_assert(offsetof(sock, sk_gso_max_segs) == SK_FLAG_WORD + sizeof(u32));
constexpr s16 SK_TYPE_AT = SK_FLAG_WORD + 2;
constexpr s16 SK_PROTOCOL_AT = SK_FLAG_WORD + 1;

[[nodiscard]] bool sock_access_ok(int off, int size, ctx_access_type type, ctx_access_info* info);
// The common part: the type, protocol, mark and priority (offsets 8 to 23) are not in it.
[[nodiscard]] bool sock_common_access_ok(int off, int size, ctx_access_type type, ctx_access_info* info);
[[nodiscard]] bool tcp_sock_access_ok(int off, int size, ctx_access_type type, ctx_access_info* info);
[[nodiscard]] bool xdp_sock_access_ok(int off, int size, ctx_access_type type, ctx_access_info* info);
// Where the TCP view's field at `view_off` lives in the TCP socket and how wide it is there:
// false for an offset that starts no field. The socket-operations context reads the same fields.
[[nodiscard]] bool tcp_view_field_at(int view_off, s16* at, u8* bytes);

}  // namespace varnu
