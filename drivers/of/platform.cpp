// Platform devices of device-tree nodes: finding the device created for a node.
#include <varnu/platform_device.h>

namespace varnu {

namespace {
int of_dev_node_match(device* dev, const void* data) { return dev->of_node == data; }
}  // namespace

platform_device* of_find_device_by_node(device_node* np)
{
    if (!np)
        return nullptr;
    device* dev = bus_find_device(&platform_bus_type, nullptr, np, of_dev_node_match);
    return dev ? to_platform_device(dev) : nullptr;
}

}  // namespace varnu
