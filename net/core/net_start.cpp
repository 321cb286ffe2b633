// Start-up of the socket layer and the network core, step by step in the order they must run:
// each step is registered here, at its level, in this order, so that the order within a level
// does not depend on how the image is linked.
#include <net/af_netlink.h>
#include <net/datalink.h>
#include <net/devlink.h>
#include <net/fib_notifier.h>
#include <net/fib_rules.h>
#include <net/flow_dissector.h>
#include <net/llc.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/net_start.h>
#include <net/net_sysctl.h>
#include <net/sock.h>
#include <net/sock_diag.h>
#include <net/wext.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/init.h>
#include <varnu/net.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/panic.h>

namespace varnu {

// Set until the device core is ready.
int dev_boot_pending = 1;

// The initial namespace, its workqueue, the per-namespace registry and the namespace-id
// messages.
int netns_start()
{
    if (net_ns_workqueue_init())
        panic("Could not create netns workq");
    if (net_ns_init())
        panic("Could not register network namespace subsystems");
    nsid_handlers_register();
    return 0;
}

int net_inuse_start()
{
    if (sock_inuse_start())
        panic("Cannot initialize net inuse counters");
    return 0;
}

// The device core: /proc/net files, the class and namespace type, the packet-handler lists,
// the per-processor state and softirqs, and the loopback device of every namespace.
int net_dev_start()
{
    BUG_ON(!dev_boot_pending);
    if (dev_proc_init())
        return -ENOMEM;
    if (netdev_core_init())
        return -ENOMEM;
    net_dev_path_init();
    dev_boot_pending = 0;
    if (loopback_register_ops())
        return -ENOMEM;
    return 0;
}

pure_initcall(netns_start);

core_initcall(socket_layer_start);
core_initcall(net_inuse_start);
core_initcall(net_defaults_start);
core_initcall(flow_dissectors_start);
core_initcall(netlink_start_up);

subsys_initcall(proto_list_start);
subsys_initcall(net_dev_start);
subsys_initcall(neigh_start);
subsys_initcall(fib_notifier_start);
subsys_initcall(fib_rules_start);
subsys_initcall(devlink_start);
subsys_initcall(wext_subsys_init);

fs_initcall(sysctl_core_start);
fs_initcall(eth_offload_start);

device_initcall(sock_diag_start);
device_initcall(llc_start);
device_initcall(snap_start);
device_initcall(br_module_init);
// The network hardware's steps: drivers/net/net_hw_start.cpp.

}  // namespace varnu
