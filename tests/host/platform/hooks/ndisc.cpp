// The IPv6 neighbour table with the host tests' reset (host_hooks.h): no deprecated-name
// warning printed yet.
#include "net/ipv6/ndisc.cpp"

#include <host_hooks.h>

namespace varnu {

void ndisc_host_reset_warnings()
{
    warned_comm[0] = '\0';
    warned_count = 0;
}

}  // namespace varnu
