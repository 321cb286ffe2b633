// Stand-ins for the bridge's sysfs files, until that code lands.
#include "br_private.h"

#include <varnu/errno.h>
#include <varnu/kobject.h>

namespace varnu {

int br_sysfs_addbr(net_device*) { return 0; }  // stands in until br_sysfs_br.cpp lands
void br_sysfs_bridge_remove(net_device*) {}  // stands in until br_sysfs_br.cpp lands
// stands in until br_sysfs_if.cpp lands
const ktype brport_ktype = {
    .release = br_port_kobj_release,
};
int br_port_sysfs_add(bridge_port*) { return 0; }  // stands in until br_sysfs_if.cpp lands
int br_port_sysfs_rename(bridge_port*) { return 0; }  // stands in until br_sysfs_if.cpp lands

}  // namespace varnu
