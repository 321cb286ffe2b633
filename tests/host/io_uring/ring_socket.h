// What an instance needs of the socket layer: its ring socket is a kernel Unix-domain socket,
// so the layer and the family are started once per binary, as start-up does.
#pragma once

#include <host_hooks.h>

#include <net/af_unix.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/sock.h>
#include <varnu/net.h>
#include <varnu/skbuff.h>

namespace varnu::uringtest {

inline bool ring_socket_layer_ready()
{
    static const bool once = [] {
        alignas(4096) static char percpu_unit[8 * 4096];
        percpu_test_setup(percpu_unit);
        if (net_ns_init() || net_sysctl_start_up() || sock_inuse_start() || sock_fs_init())
            return false;
        skbuff_caches_init();
        return af_unix_init() == 0;
    }();
    return once;
}

}  // namespace varnu::uringtest
