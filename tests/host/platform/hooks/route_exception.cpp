// The IPv6 route exceptions with the host tests' look into their table (host_hooks.h): which
// bucket a key falls in, so that a case can fill one bucket.
#include "net/ipv6/route_exception.cpp"

#include <host_hooks.h>

namespace varnu {

unsigned fib6_exception_host_bucket(const in6_addr* dst, const in6_addr* src)
{
    return exception_hash(dst->s6_addr, src ? src->s6_addr : nullptr);
}

}  // namespace varnu
