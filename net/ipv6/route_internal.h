// What the route code's files share beyond include/net/ip6_route.h: the start and exit of the
// route records (special routes, destination operations, the record cache) and the exception
// tables' release of a nexthop.
#pragma once

#include <net/ip6_fib.h>
#include <net/ip6_route.h>

namespace varnu {

[[nodiscard]] int ip6_route_records_init();
void ip6_route_records_cleanup();
[[nodiscard]] int ip6_route_records_net_init(net_namespace* net);
void ip6_route_records_net_exit(net_namespace* net);

// The /proc files and the loopback device's notifier, after the namespace state.
[[nodiscard]] int ip6_route_late_init();
void ip6_route_late_cleanup();

// Removes every exception of a nexthop and marks its table flushed (no exception is made in
// it afterwards).
void rt6_flush_nexthop_exceptions(fib6_nexthop* nh);

// Moves the uncached records of a device going away to the loopback device's IPv6 state and
// to the blackhole device.
void ip6_route_uncached_flush_dev(net_device* dev);

}  // namespace varnu
