// Access rules of the socket views that helpers return to programs, and the conversion of
// the full-socket view (also the context of the cgroup socket programs) into loads and stores
// of the socket record.
#include <net/bpf_sock_views.h>

#include <net/filter_prog_types.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <varnu/bpf.h>

namespace varnu {

namespace {

// Fields of the full-socket view that also serve 1- and 2-byte loads: family, type,
// protocol, the bound and remote addresses and ports, and the state. The bound device,
// mark and priority serve whole words only.
bool sock_field_narrow_ok(int off)
{
    return (off >= 4 && off < 16) || off >= 24;
}

}  // namespace

bool sock_access_ok(int off, int size, ctx_access_type type, ctx_access_info* info)
{
    if (type != CTX_ACCESS_READ || off < 0 || off + size > SOCK_VIEW_BYTES)
        return false;
    if (size != 1 && size != 2 && size != 4)
        return false;
    if (off % size)
        return false;
    int field = off & ~3;
    if (!sock_field_narrow_ok(field))
        return size == 4;
    info->field_bytes = 4;
    return true;
}

bool sock_common_access_ok(int off, int size, ctx_access_type type, ctx_access_info* info)
{
    if (off >= 8 && off < 24)
        return false;
    return sock_access_ok(off, size, type, info);
}

bool tcp_sock_access_ok(int off, int size, ctx_access_type type, ctx_access_info*)
{
    if (type != CTX_ACCESS_READ || off < 0 || size <= 0 || off + size > TCP_SOCK_VIEW_BYTES || off % size)
        return false;
    // The byte counters received and acknowledged are the two 64-bit fields.
    if (off == 80 || off == 88)
        return size == 8;
    return size == 4;
}

bool xdp_sock_access_ok(int off, int size, ctx_access_type type, ctx_access_info*)
{
    return type == CTX_ACCESS_READ && off == 0 && size == XDP_SOCK_VIEW_BYTES;
}

namespace {

// The common-part view reads these through a pointer to the common part.
#define VARNU_VIEW_COMMON(f) static_assert(offsetof(sock_common, f) == offsetof(sock, f))
VARNU_VIEW_COMMON(sk_family);
VARNU_VIEW_COMMON(sk_rcv_saddr);
VARNU_VIEW_COMMON(sk_v6_rcv_saddr);
VARNU_VIEW_COMMON(sk_v6_daddr);
VARNU_VIEW_COMMON(sk_num);
VARNU_VIEW_COMMON(sk_dport);
VARNU_VIEW_COMMON(sk_state);
#undef VARNU_VIEW_COMMON

}  // namespace

u32 sock_convert_access(ctx_access_type type, const bpf_insn* insn, bpf_insn* insn_buf, bpf_prog*,
                          u32* target_size)
{
    using namespace bpf_asm;
    const int off = insn->off;
    // Where the field lives in the socket and how wide it is there.
    s16 at;
    unsigned bytes = 4;
    bool writable = false;
    constexpr int LOCAL6 = offsetof(::sock_context, local_addr6);
    constexpr int PEER6 = offsetof(::sock_context, peer_addr6);
    if (off >= LOCAL6 && off < LOCAL6 + 16) {
        at = s16(offsetof(sock, sk_v6_rcv_saddr) + (off - LOCAL6));
    } else if (off >= PEER6 && off < PEER6 + 16) {
        at = s16(offsetof(sock, sk_v6_daddr) + (off - PEER6));
    } else {
        switch (off) {
        case offsetof(::sock_context, bound_ifindex): at = s16(offsetof(sock, sk_bound_dev_if)); writable = true; break;
        case offsetof(::sock_context, family): at = s16(offsetof(sock, sk_family)); bytes = 2; break;
        case offsetof(::sock_context, type): at = SK_TYPE_AT; bytes = 2; break;
        case offsetof(::sock_context, protocol): at = SK_PROTOCOL_AT; bytes = 1; break;
        case offsetof(::sock_context, mark): at = s16(offsetof(sock, sk_mark)); writable = true; break;
        case offsetof(::sock_context, priority): at = s16(offsetof(sock, sk_priority)); writable = true; break;
        case offsetof(::sock_context, local_addr4): at = s16(offsetof(sock, sk_rcv_saddr)); break;
        case offsetof(::sock_context, local_port): at = s16(offsetof(sock, sk_num)); bytes = 2; break;
        case offsetof(::sock_context, peer_port): at = s16(offsetof(sock, sk_dport)); bytes = 2; break;
        case offsetof(::sock_context, peer_addr4): at = s16(offsetof(sock, sk_daddr)); break;
        case offsetof(::sock_context, state): at = s16(offsetof(sock, sk_state)); bytes = 1; break;
        default: return 0;  // not a field: the verifier reports the misconfiguration
        }
    }
    *target_size = bytes;
    if (type == CTX_ACCESS_WRITE) {
        if (!writable)
            return 0;
        insn_buf[0] = stx_mem(BPF_SZ_W, bpf_dst(*insn), bpf_src(*insn), at);
        return 1;
    }
    insn_buf[0] = ldx_mem(bpf_size_code(bytes), bpf_dst(*insn), bpf_src(*insn), at);
    return 1;
}

namespace {

// The TCP view's fields in order, each the matching field of the TCP socket.
struct tcp_view_field {
    s16 at;
    u8 bytes;
};

#define TCP_FIELD(f) {s16(offsetof(tcp_sock, f)), u8(sizeof(tcp_sock::f))}
const tcp_view_field tcp_view_fields[] = {
    TCP_FIELD(cong_window),         // 0
    TCP_FIELD(rtt_smoothed),        // 4: microseconds x 8
    {s16(offsetof(tcp_sock, rtt_floor) + offsetof(minmax, s) + offsetof(minmax_point, v)), 4},  // 8
    TCP_FIELD(slow_start_thresh),   // 12
    TCP_FIELD(rcv_next),            // 16
    TCP_FIELD(snd_next),            // 20
    TCP_FIELD(snd_unacked),         // 24
    TCP_FIELD(cur_mss),             // 28
    TCP_FIELD(ecn_bits),            // 32
    TCP_FIELD(rate_sample_segs),    // 36
    TCP_FIELD(rate_sample_us),      // 40
    TCP_FIELD(segs_in_flight),      // 44
    TCP_FIELD(segs_retrans_out),    // 48
    TCP_FIELD(stat_retrans_total),  // 52
    TCP_FIELD(stat_segs_rcvd),      // 56
    TCP_FIELD(stat_data_segs_rcvd), // 60
    TCP_FIELD(stat_segs_sent),      // 64
    TCP_FIELD(stat_data_segs_sent), // 68
    TCP_FIELD(segs_lost_out),       // 72
    TCP_FIELD(segs_sacked_out),     // 76
    TCP_FIELD(stat_bytes_rcvd),     // 80: 8 bytes
    TCP_FIELD(stat_bytes_acked),    // 88: 8 bytes
    TCP_FIELD(stat_dsack_rcvd),     // 96
    TCP_FIELD(delivered_segs),      // 100
    TCP_FIELD(delivered_ce_segs),   // 104
    {s16(offsetof(tcp_sock, inet_conn) + offsetof(inet_connection_sock, retransmit_count)), 1},  // 108
};
#undef TCP_FIELD

// The view offset of entry i: 4-byte fields, with the two 8-byte counters at 80 and 88.
constexpr int tcp_view_offset(unsigned i) { return i <= 20 ? int(4 * i) : i == 21 ? 88 : int(96 + 4 * (i - 22)); }
static_assert(sizeof(tcp_view_fields) / sizeof(tcp_view_fields[0]) == 26);
static_assert(tcp_view_offset(25) + 4 == TCP_SOCK_VIEW_BYTES);
static_assert(tcp_view_offset(20) == offsetof(::tcp_sock_context, bytes_rcvd) &&
              tcp_view_offset(21) == offsetof(::tcp_sock_context, bytes_acked) &&
              tcp_view_offset(22) == offsetof(::tcp_sock_context, dsack_rcvd) &&
              tcp_view_offset(25) == offsetof(::tcp_sock_context, retransmit_count));

}  // namespace

bool tcp_view_field_at(int view_off, s16* at, u8* bytes)
{
    for (unsigned i = 0; i < sizeof(tcp_view_fields) / sizeof(tcp_view_fields[0]); i++) {
        if (tcp_view_offset(i) == view_off) {
            *at = tcp_view_fields[i].at;
            *bytes = tcp_view_fields[i].bytes;
            return true;
        }
    }
    return false;
}

u32 tcp_sock_convert_access(ctx_access_type type, const bpf_insn* insn, bpf_insn* insn_buf, bpf_prog*,
                          u32* target_size)
{
    s16 at;
    u8 bytes;
    if (type != CTX_ACCESS_READ || !tcp_view_field_at(insn->off, &at, &bytes))
        return 0;
    insn_buf[0] = bpf_asm::ldx_mem(bpf_size_code(bytes), bpf_dst(*insn), bpf_src(*insn), at);
    *target_size = bytes;
    return 1;
}

}  // namespace varnu
