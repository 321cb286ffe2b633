// Socket options a socket-operations program (type 13) sets or reads on the socket of its
// event. The program runs inside TCP with the socket locked, so the options are written
// straight into the socket, not through the socket calls (which would lock it again). Only a
// short list is offered, and only on full sockets: a request or time-wait socket has none of
// these fields.
#include <net/filter_sock.h>
#include <net/inet_connection_sock.h>
#include <net/inet_sock.h>
#include <net/ip_output.h>
#include <net/ipv6_sock.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <uapi/varnu/bpf_sock.h>
#include <uapi/varnu/in.h>
#include <uapi/varnu/in6.h>
#include <uapi/varnu/socket.h>
#include <uapi/varnu/tcp.h>
#include <varnu/bpf_cgroup.h>
#include <varnu/errno.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Carries out setsockopt and getsockopt calls made by a running program, reporting each result as
// a 64-bit helper return. The two entry points at the end take the hook state as context and
// refuse a socket that is not full before any of its fields are touched. A set is then routed by
// level: the plain integer levels get a checked 4-byte value, while the TCP level receives the raw
// buffer because one of its options is a string. A get either fills the whole buffer and returns
// 0, or returns an error and leaves the entry point to zero the buffer.
constexpr int LEVEL_IP = 0;
constexpr int LEVEL_IPV6 = 41;
constexpr int INT_MAX_VALUE = 2147483647;
// Events above this one come after the connection's congestion control has started, so a
// new one must be started in its place.
constexpr u32 SOCK_OPS_EVENT_NEEDS_ECN = 6;

// Widened through s64 so that the sign fills the whole return register: -22 becomes
// 0xffffffffffffffea, which the program still reads as negative.
u64 int_result(int v) { return u64(s64(v)); }

sock_ops_hook_state* arg_ops(u64 v) { return reinterpret_cast<sock_ops_hook_state*>(uintptr_t(v)); }

// A full socket may still belong to another protocol, so this has to hold before tcp_sk or
// inet_csk is used on it.
bool is_tcp(const sock* sk) { return sk->sk_protocol == IPPROTO_TCP && sk->sk_type == SOCK_STREAM; }

int set_socket_level(sock* sk, int optname, int val)
{
    switch (optname) {
    case SO_SNDBUF: {
        const int v = val < READ_ONCE(sysctl_wmem_max) ? val : READ_ONCE(sysctl_wmem_max);
        sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
        // The request is capped by the sysctl first and doubled afterwards, so the stored size can
        // be twice the cap: 100000 under a larger cap stores 200000. A doubled value that does not
        // exceed the minimum is replaced by it.
        sk->sk_sndbuf = s64(v) * 2 > SOCK_MIN_SNDBUF ? v * 2 : SOCK_MIN_SNDBUF;
        return 0;
    }
    case SO_RCVBUF: {
        const int v = val < READ_ONCE(sysctl_rmem_max) ? val : READ_ONCE(sysctl_rmem_max);
        sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
        sk->sk_rcvbuf = s64(v) * 2 > SOCK_MIN_RCVBUF ? v * 2 : SOCK_MIN_RCVBUF;
        return 0;
    }
    case SO_QUEUE_PRIORITY:
        sk->sk_priority = u32(val);
        return 0;
    case SO_RCVLOWAT:
        // A negative mark becomes the largest int and 0 becomes 1, so the stored low-water mark is
        // at least 1.
        if (val < 0)
            val = INT_MAX_VALUE;
        WRITE_ONCE(sk->sk_rcvlowat, val ? val : 1);
        return 0;
    case SO_PACKET_MARK:
        if (sk->sk_mark != u32(val)) {
            sk->sk_mark = u32(val);
            sk_dst_reset(sk);  // the cached route was chosen for the old mark
        }
        return 0;
    case SO_PACING_RATE_LIMIT: {
        const u32 rate = u32(val);
        // The value ~0u leaves the pacing status alone. For any other rate the exchange succeeds
        // only from SK_PACING_OFF, so a pacing mode that is already in force is not overwritten.
        if (rate != ~0u) {
            u32 off = SK_PACING_OFF;
            try_cmpxchg(&sk->sk_pacing_status, &off, SK_PACING_BY_TCP);
        }
        sk->sk_max_pacing_rate = rate;
        // The rate in use is lowered at once, so it does not stay above the new ceiling.
        if (sk->sk_pacing_rate > rate)
            sk->sk_pacing_rate = rate;
        return 0;
    }
    default:
        return -EINVAL;
    }
}

int set_tcp_level(sock* sk, u32 op, int optname, const char* optval, int optlen)
{
    tcp_sock* tp = tcp_sk(sk);
    // Handled ahead of the 4-byte check because the name is a string of any length. At most
    // TCP_CA_NAME_MAX - 1 bytes are copied, which leaves room for the terminator the program need
    // not supply.
    if (optname == TCP_OPT_CONGESTION) {
        char name[TCP_CA_NAME_MAX];
        const int n = optlen < int(TCP_CA_NAME_MAX) - 1 ? optlen : int(TCP_CA_NAME_MAX) - 1;
        memcpy(name, optval, size_t(n));
        name[n] = 0;
        // The event decides the fourth argument: event 6 passes false and event 7 passes true.
        return tcp_cong_set_for_socket(sk, name, false, op > SOCK_OPS_EVENT_NEEDS_ECN, true);
    }
    if (optlen != 4)
        return -EINVAL;
    int val;
    memcpy(&val, optval, 4);
    switch (optname) {
    case TCP_PROG_INIT_CWND:
        // Only while nothing but a SYN's own data has gone out.
        if (val <= 0 || tp->stat_data_segs_sent > tp->syn_carried_data)
            return -EINVAL;
        tp->cong_window = u32(val);
        return 0;
    case TCP_PROG_CWND_CLAMP:
        if (val <= 0)
            return -EINVAL;
        tp->cong_window_clamp = u32(val);
        // The slow-start threshold is set to the same value as the clamp.
        tp->slow_start_thresh = u32(val);
        return 0;
    case TCP_OPT_SAVE_SYN:
        if (val < 0 || val > 1)
            return -EINVAL;
        tp->keep_syn_headers = u8(val);
        return 0;
    default:
        return -EINVAL;
    }
}

// A TOS or traffic class of -1..255; -1 is 0.
bool tos_value(int val, u8* out)
{
    if (val < -1 || val > 255)
        return false;
    *out = u8(val == -1 ? 0 : val);
    return true;
}

int setsockopt_on(sock* sk, u32 op, int level, int optname, const char* optval, int optlen)
{
    int val = 0;
    // Only the TCP level skips this copy; it checks the length itself, option by option.
    if (level != SOL_TCP) {
        if (optlen != 4)
            return -EINVAL;
        memcpy(&val, optval, 4);
    }
    u8 tos;
    switch (level) {
    case SOL_SOCKET:
        return set_socket_level(sk, optname, val);
    case LEVEL_IP:
        // tos_value comes last in the chain and writes tos only when it succeeds, so past this
        // return tos is set.
        if (optname != IP_TOS || sk->sk_family != AF_INET || !tos_value(val, &tos))
            return -EINVAL;
        if (inet_sk(sk)->tos != tos) {
            inet_sk(sk)->tos = tos;
            // The mask and shift turn the TOS into an index from 0 to 15: 0x10 gives 8. The cached
            // route is dropped as well, so the next one is chosen with the new TOS.
            sk->sk_priority = ip_tos2prio[(tos & 0x1e) >> 1];
            sk_dst_reset(sk);
        }
        return 0;
    case LEVEL_IPV6:
        if (optname != IPV6_TCLASS || sk->sk_family != AF_INET6 || !tos_value(val, &tos))
            return -EINVAL;
        ipv6_sock_of(sk)->send_traffic_class = tos;
        return 0;
    case SOL_TCP:
        if (!is_tcp(sk))
            return -EINVAL;
        return set_tcp_level(sk, op, optname, optval, optlen);
    default:
        return -EINVAL;
    }
}

int getsockopt_on(sock* sk, int level, int optname, char* optval, int optlen)
{
    if (level == SOL_TCP && is_tcp(sk)) {
        if (optname == TCP_OPT_CONGESTION) {
            const tcp_congestion_ops* ca = inet_csk(sk)->cong_ops;
            // A length of 1 would hold only the terminator, so it is refused.
            if (!ca || optlen <= 1)
                return -EINVAL;
            // Truncated to the buffer, NUL-terminated, the rest zeroed.
            memset(optval, 0, size_t(optlen));
            (void)strscpy(optval, ca->name, size_t(optlen));
            return 0;
        }
        if (optname == TCP_OPT_SAVED_SYN) {
            const u32* saved = tcp_sk(sk)->saved_syn_hdrs;
            // Word 0 of the saved block is the byte count and the headers start at the next word.
            // With 60 bytes saved, a length of 40 copies the first 40 and a length of 64 fails.
            if (optlen <= 0 || !saved || u32(optlen) > saved[0])
                return -EINVAL;
            memcpy(optval, saved + 1, size_t(optlen));
            return 0;
        }
        return -EINVAL;
    }
    if (optlen != 4)
        return -EINVAL;
    int val;
    if (level == LEVEL_IP && optname == IP_TOS && sk->sk_family == AF_INET)
        val = inet_sk(sk)->tos;
    else if (level == LEVEL_IPV6 && optname == IPV6_TCLASS && sk->sk_family == AF_INET6)
        val = ipv6_sock_of(sk)->send_traffic_class;
    else
        return -EINVAL;
    memcpy(optval, &val, 4);
    return 0;
}

}  // namespace

u64 bpf_setsockopt(u64 ctx, u64 level, u64 optname, u64 optval, u64 optlen)
{
    sock_ops_hook_state* ops = arg_ops(ctx);
    if (!ops->is_fullsock)
        return int_result(-EINVAL);
    return int_result(setsockopt_on(ops->sk, ops->op, int(level), int(optname),
                                    reinterpret_cast<const char*>(uintptr_t(optval)), int(optlen)));
}

u64 bpf_getsockopt(u64 ctx, u64 level, u64 optname, u64 optval, u64 optlen)
{
    sock_ops_hook_state* ops = arg_ops(ctx);
    char* buf = reinterpret_cast<char*>(uintptr_t(optval));
    int err = ops->is_fullsock ? getsockopt_on(ops->sk, int(level), int(optname), buf, int(optlen)) : -EINVAL;
    if (err)
        memset(buf, 0, size_t(optlen));  // the program never sees stale stack bytes
    return int_result(err);
}

const bpf_func_proto bpf_setsockopt_proto = {bpf_setsockopt, false, RET_INT,
                                            {ARG_CTX, ARG_ANY, ARG_ANY, ARG_MEM, ARG_SIZE}};
// The output buffer may be uninitialised when the program calls, so every path, success or
// failure, has to write all optlen bytes.
const bpf_func_proto bpf_getsockopt_proto = {bpf_getsockopt, false, RET_INT,
                                            {ARG_CTX, ARG_ANY, ARG_ANY, ARG_UNINIT_MEM, ARG_SIZE}};

}  // namespace varnu
