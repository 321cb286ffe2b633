// What the TCP transmit files share among themselves: the route metrics they read when a
// connection starts and while it sends.
#pragma once

#include <net/dst.h>
#include <varnu/types.h>

namespace varnu {

// Route metric attributes, numbered as route messages number them; the metric block holds
// attribute n at index n - 1 and the lock metric has bit n set when attribute n is locked.
enum tcp_route_metric_attr : unsigned {
    TCP_METRIC_LOCK = 1,
    TCP_METRIC_WINDOW = 3,
    TCP_METRIC_ADVMSS = 8,
    TCP_METRIC_INITCWND = 11,
    TCP_METRIC_FEATURES = 12,
    TCP_METRIC_INITRWND = 14,
    TCP_METRIC_CC_ALGO = 16,
};

inline u32 tcp_route_metric(const dst* d, unsigned attr)
{
    const u32* m = dst_metrics_ptr(d);
    return m ? m[attr - 1] : 0;
}

inline bool tcp_route_metric_locked(const dst* d, unsigned attr)
{
    return (tcp_route_metric(d, TCP_METRIC_LOCK) & (1u << attr)) != 0;
}

}  // namespace varnu
