// What the devinet files share: the settings defaults, the start-up steps of the settings files
// and the messages, and the few calls into ARP, the forwarding table, route caching and IGMP
// (net/ipv4/devinet_links.cpp) that the address code makes.
#pragma once

#include <net/inetdevice.h>
#include <net/rtnetlink.h>

namespace varnu {

// Fills a block with the built-in values of the "all" (is_default false) or "default" block.
void devinet_conf_defaults(ipv4_conf_values* c, bool is_default);
// Marks every setting of the device and every one of its ARP parameters explicitly set.
void devinet_mark_all_set(in_device* in_dev);
// The netconf index of a block: -1 "all", -2 "default", else its device's index.
int devinet_conf_index(net_namespace* n, const ipv4_conf_values* c);
void devinet_lifetime_requeue();

[[nodiscard]] int devinet_conf_start_up();
void devinet_netlink_start_up();

// ---- calls into the neighbours of this subsystem ----
[[nodiscard]] int devinet_arp_parameters_alloc(in_device* in_dev);
void devinet_arp_parameters_release(in_device* in_dev);
void devinet_arp_device_down(net_device* dev);
// A gratuitous ARP request for `local` from the device.
void devinet_arp_announce(net_device* dev, u32 local);
void devinet_fib_add_ifaddr(in_ifaddr* ifa);
void devinet_fib_del_ifaddr(in_ifaddr* ifa, in_ifaddr* primary);
void devinet_fib_prefix_metric_change(in_ifaddr* ifa, u32 metric);
// The device of a route of type local to `addr` in the local table, or null (RCU).
net_device* devinet_local_route_device(net_namespace* n, u32 addr);
// Invalidates the namespace's cached routes.
void devinet_flush_routes(net_namespace* n);
void devinet_mc_device_init(in_device* in_dev);
void devinet_mc_device_up(in_device* in_dev);
void devinet_mc_device_down(in_device* in_dev);
void devinet_mc_device_unmap(in_device* in_dev);
void devinet_mc_device_remap(in_device* in_dev);
void devinet_mc_device_destroy(in_device* in_dev);
[[nodiscard]] int devinet_mc_group_change(net_namespace* n, bool join, u32 group, int ifindex);

}  // namespace varnu
