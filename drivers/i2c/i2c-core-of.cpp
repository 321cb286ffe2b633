// Device-tree side of the I2C core: board information from a node, the clients an adapter's
// node lists, and finding clients and adapters by node.
#include "i2c-core.h"

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/module.h>
#include <varnu/of.h>
#include <varnu/printk.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Bits of a client's "reg" cell beside the address.
constexpr u32 I2C_OF_TEN_BIT_ADDRESS = 1u << 31;
constexpr u32 I2C_OF_ALT_SPACE_ADDRESS = 1u << 30;

i2c_client* of_i2c_register_device(i2c_adapter* adap, of_node* node)
{
    i2c_board_info info;
    int ret = of_i2c_get_board_info(&adap->dev, node, &info);
    if (ret)
        return static_cast<i2c_client*>(ERR_PTR(ret));
    i2c_client* client = i2c_new_device(adap, &info);
    if (!client) {
        dev_err(&adap->dev, "of_i2c: Failure registering %pOF\n", node);
        return static_cast<i2c_client*>(ERR_PTR(-EINVAL));
    }
    return client;
}

int of_dev_or_parent_node_match(device* dev, const void* data)
{
    if (dev->of_node == data)
        return 1;
    return dev->parent && dev->parent->of_node == data;
}

}  // namespace

int of_i2c_get_board_info(device* dev, of_node* node, i2c_board_info* info)
{
    memset(info, 0, sizeof(*info));
    if (of_modalias_node(node, info->type, sizeof(info->type)) < 0) {
        dev_err(dev, "of_i2c: modalias failure on %pOF\n", node);
        return -EINVAL;
    }
    u32 addr;
    int ret = of_property_read_u32(node, "reg", &addr);
    if (ret) {
        dev_err(dev, "of_i2c: invalid reg on %pOF\n", node);
        return ret;
    }
    if (addr & I2C_OF_TEN_BIT_ADDRESS)
        info->flags |= I2C_CLIENT_TEN_BIT;
    if (addr & I2C_OF_ALT_SPACE_ADDRESS)
        info->flags |= I2C_CLIENT_ALT_SPACE;
    info->addr = u16(addr & 0xffff);
    info->node = node;
    info->fwnode = of_fwnode_handle(node);
    if (of_property_read_bool(node, "host-notify"))
        info->flags |= I2C_CLIENT_HOST_NOTIFY;
    if (of_property_read_bool(node, "wakeup-source"))
        info->flags |= I2C_CLIENT_WAKE;
    return 0;
}

void of_i2c_register_devices(i2c_adapter* adap)
{
    of_node* np = adap->dev.of_node;
    if (!np)
        return;
    of_node* bus = of_get_child_by_name(np, "i2c-bus");
    if (!bus)
        bus = np;
    for (of_node* node = of_get_next_available_child(bus, nullptr); node;
         node = of_get_next_available_child(bus, node)) {
        if (of_node_test_and_set_flag(node, OF_POPULATED))
            continue;
        i2c_client* client = of_i2c_register_device(adap, node);
        if (IS_ERR(client)) {
            dev_err(&adap->dev, "Failed to create I2C device for %pOF\n", node);
            // So that a later attempt may create it.
            of_node_clear_flag(node, OF_POPULATED);
        }
    }
}

i2c_client* of_find_i2c_device_by_node(of_node* node)
{
    device* dev = bus_find_device(&i2c_bus_type, nullptr, node, device_match_of_node);
    if (!dev)
        return nullptr;
    i2c_client* client = i2c_verify_client(dev);
    if (!client)
        put_device(dev);
    return client;
}

i2c_adapter* of_find_i2c_adapter_by_node(of_node* node)
{
    device* dev = bus_find_device(&i2c_bus_type, nullptr, node, of_dev_or_parent_node_match);
    if (!dev)
        return nullptr;
    i2c_adapter* adapter = i2c_verify_adapter(dev);
    if (!adapter)
        put_device(dev);
    return adapter;
}

i2c_adapter* of_get_i2c_adapter_by_node(of_node* node)
{
    i2c_adapter* adapter = of_find_i2c_adapter_by_node(node);
    if (adapter && !try_module_get(adapter->owner)) {
        put_device(&adapter->dev);
        return nullptr;
    }
    return adapter;
}

}  // namespace varnu
