// The programs' shared tunnel route with the host tests' reset (host_hooks.h): freed and
// forgotten, as before the first program type offered the setting helpers.
#include "net/core/filter_tunnel.cpp"

#include <host_hooks.h>

namespace varnu {

void filter_tunnel_reset_for_test()
{
    if (metadata_entry* set = tunnel_route_set)
        metadata_dst_free_percpu(set);
    tunnel_route_set = nullptr;
}

}  // namespace varnu
