// What the connection-request files share among themselves: the route metrics TCP reads when
// it answers a SYN or rebuilds a request from a cookie, and the cookie timestamp's steps.
#pragma once

#include <net/dst.h>
#include <varnu/types.h>

namespace varnu {

// Route metric numbers (the netlink metric attribute numbers); slot = number - 1.
enum class tcp_route_metric : unsigned {
    window = 3,
    features = 12,
    initrwnd = 14,
    fastopen_no_cookie = 17,
};
// Feature bits of the features metric.
constexpr u32 TCP_ROUTE_FEATURE_ECN = 0x1;
constexpr u32 TCP_ROUTE_FEATURE_ECN_CA = 1u << 31;  // the route's congestion control wants ECN

inline u32 tcp_route_metric_get(const dst* d, tcp_route_metric m)
{
    const u32* metrics = dst_metrics_ptr(d);
    return metrics ? metrics[unsigned(m) - 1] : 0;
}
inline bool tcp_route_feature(const dst* d, u32 bit)
{
    return d && (tcp_route_metric_get(d, tcp_route_metric::features) & bit) != 0;
}

struct request_sock;

// The SYN-ACK timestamp of a cookie request: the options it carries in its low 6 bits, and the
// millisecond value for clock `now_ms` that carries them without running ahead of the clock.
[[nodiscard]] u32 tcp_cookie_ts_options(const request_sock* req);
[[nodiscard]] u64 tcp_cookie_ts_at(u64 now_ms, u32 options);

}  // namespace varnu
