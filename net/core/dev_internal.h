// What the device core's files share among themselves.
#pragma once

#include <varnu/list.h>
#include <varnu/netdevice.h>

namespace varnu {

struct net_namespace;

// The name-hash and index-hash buckets of a namespace.
hlist_head* dev_name_hash(net_namespace* n, const char* name);
hlist_head* dev_index_hash(net_namespace* n, int ifindex);
// Links a device into its namespace's tables, and out again (RTNL held).
void list_netdevice(net_device* dev);
void unlist_netdevice(net_device* dev);
// The chain every device event goes down.
extern notifier_head_raw netdev_notifier_chain;
// Prepares the link watch's work item.
void linkwatch_setup();
// Recomputes a device's address mask and those of the devices below it.
void netdev_update_addr_mask(net_device* dev);
// Promiscuity without the notification; 1 when the flags changed, or -EOVERFLOW.
int dev_set_promiscuity_quiet(net_device* dev, int inc);
// Sends an event with an information record of its own kind.
int call_netdevice_notifiers_info(unsigned long event, netdev_event_info* info);

}  // namespace varnu
