// Stand-ins for the bridge's netlink and sysfs interfaces, until that code lands.
#include "br_private.h"

#include <net/rtnetlink.h>
#include <varnu/errno.h>
#include <varnu/kobject.h>

namespace varnu {

int br_netlink_register() { return 0; }  // stands in until br_netlink.cpp lands
void br_netlink_unregister() {}  // stands in until br_netlink.cpp lands
void br_link_notify(int, br_bridge*, bridge_port*) {}  // stands in until br_netlink.cpp lands
int br_bridge_setlink(net_device*, void*, u16, nl_ext_ack*) { return -EOPNOTSUPP; }  // stands in until br_netlink.cpp lands
int br_bridge_getlink(skbuff*, u32, u32, net_device*, u32, int) { return 0; }  // stands in until br_netlink.cpp lands
int br_bridge_dellink(net_device*, void*, u16) { return -EOPNOTSUPP; }  // stands in until br_netlink.cpp lands
// stands in until br_netlink.cpp lands
rtnl_link_type_ops br_link_type_ops = {
    .kind = "bridge",
    .priv_size = sizeof(br_bridge),
    .setup = br_setup_netdev,
    .delete_link = br_bridge_destroy,
};
int br_sysfs_addbr(net_device*) { return 0; }  // stands in until br_sysfs_br.cpp lands
void br_sysfs_bridge_remove(net_device*) {}  // stands in until br_sysfs_br.cpp lands
// stands in until br_sysfs_if.cpp lands
const ktype brport_ktype = {
    .release = br_port_kobj_release,
};
int br_port_sysfs_add(bridge_port*) { return 0; }  // stands in until br_sysfs_if.cpp lands
int br_port_sysfs_rename(bridge_port*) { return 0; }  // stands in until br_sysfs_if.cpp lands

}  // namespace varnu
