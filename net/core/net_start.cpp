// Start-up of the network core: the namespaces, the device core with its per-namespace
// operations, the loopback device of every namespace (the initial one's first) and routing
// netlink.
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <varnu/init.h>
#include <varnu/netdevice.h>
#include <varnu/panic.h>

namespace varnu {

namespace {

int net_core_start()
{
    int err = net_ns_init();
    if (!err)
        err = net_ns_workqueue_init();
    if (!err)
        err = sock_inuse_start();
    if (!err)
        err = proto_list_start();
    if (!err)
        err = netdev_core_init();
    if (!err)
        err = dev_proc_init();
    if (!err)
        err = loopback_register_ops();
    // Routing netlink needs the socket layer and the namespaces, which the netlink core
    // (an earlier level) does not have yet: its ROUTE sockets are made from here.
    if (!err)
        err = rtnl_start_up();
    if (err)
        panic("network core: start-up failed: %d\n", err);
    return 0;
}

int blackhole_start()
{
    return blackhole_netdev_init();
}

}  // namespace

subsys_initcall(net_core_start);
device_initcall(blackhole_start);

}  // namespace varnu
