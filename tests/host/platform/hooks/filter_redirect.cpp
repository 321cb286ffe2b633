// The redirect state with the host tests' reset (host_hooks.h): no redirect pending, and the
// once-per-boot warning not yet printed.
#include "net/core/filter_redirect.cpp"

#include <host_hooks.h>

namespace varnu {

void filter_redirect_reset_for_test()
{
    redirect_info = bpf_redirect_info{};
    xdp_action_warned = false;
}

}  // namespace varnu
