// The IPv6 socket-type lists of this binary start empty once a run. Every fixture that
// registers a socket type comes through here first: a fixture clearing the lists itself would
// drop the entries another fixture registered earlier in a shuffled run.
#pragma once

#include <net/ipv6.h>

namespace varnu::ipv6udptest {

inline void protosw_lists_start()
{
    static const bool started = [] {
        for (list_head& l : inet6_sw_lists)
            list_init(&l);
        return true;
    }();
    (void)started;
}

}  // namespace varnu::ipv6udptest
