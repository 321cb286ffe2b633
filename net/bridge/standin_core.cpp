// Stand-ins for the bridge device and port code until br_device.cpp and br_if.cpp land.
#include "br_private.h"

#include <varnu/errno.h>

namespace varnu {

// Stands in until br_device.cpp lands: bridges cannot be made yet.
int br_bridge_create(net_namespace*, const char*) { return -EOPNOTSUPP; }
// Stands in until br_device.cpp lands: no device is a bridge yet.
int br_bridge_remove_by_name(net_namespace*, const char*) { return -ENXIO; }
// Stands in until br_if.cpp lands: ports cannot be added yet.
int br_port_enslave(net_device*, net_device*, nl_ext_ack*) { return -EOPNOTSUPP; }
// Stands in until br_if.cpp lands: no device is a port yet.
int br_port_release(net_device*, net_device*) { return -EINVAL; }

}  // namespace varnu
