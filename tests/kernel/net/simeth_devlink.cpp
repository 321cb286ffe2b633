// simeth's devlink instance: see simeth_devlink.h.
#include "simeth_devlink.h"

#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/netdevice.h>
#include <varnu/platform_device.h>
#include <varnu/printk.h>
#include <varnu/start.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// The pointer has to stay the first member: objects_of in simeth_devlink_objects.cpp reads the
// private area as a plain simeth_devlink pointer.
struct simeth_devlink_priv {
    simeth_devlink* sd;
};

// The wire has no switch: the e-switch is in its first ("legacy") mode for good.
int simeth_dl_eswitch_mode_get(devlink*, u16* mode)
{
    *mode = 0;
    return 0;
}

constexpr devlink_driver_ops simeth_devlink_ops = {
    .get_eswitch_mode = simeth_dl_eswitch_mode_get,
};

}  // namespace

int simeth_devlink_create(simeth_devlink* sd, simeth_pair* pair, int id)
{
    *sd = {};
    sd->pair = pair;
    sd->pdev = platform_device_alloc("simeth", id);
    if (!sd->pdev)
        return -ENOMEM;
    int err = platform_device_add(sd->pdev);
    if (err) {
        // A device that failed to be added just drops the reference from its allocation; after a
        // successful add, platform_device_unregister is the way out.
        platform_device_put(sd->pdev);
        return err;
    }
    sd->dl = devlink_alloc(&simeth_devlink_ops, sizeof(simeth_devlink_priv));
    if (!sd->dl) {
        platform_device_unregister(sd->pdev);
        return -ENOMEM;
    }
    // Filled before the instance is registered, since the parameter callbacks reach max_macs
    // through this pointer.
    static_cast<simeth_devlink_priv*>(devlink_priv(sd->dl))->sd = sd;
    (void)devlink_register(sd->dl, &sd->pdev->dev);
    net_device* ends[2] = {pair->a, pair->b};
    for (u32 i = 0; i < 2; i++) {
        devlink_port* port = &sd->ports[i];
        devlink_port_attrs_set(port, DL_PORT_FLAVOUR_PHYSICAL, i, false, 0, nullptr, 0);
        err = devlink_port_register(sd->dl, port, i);
        if (err)
            break;
        devlink_port_type_eth_set(port, ends[i]);
        simeth_of(ends[i])->dl_port = port;
    }
    if (!err)
        err = simeth_devlink_objects_add(&sd->objects, sd->dl, pair);
    // After a failed port the objects were never added: their dl is still null, so
    // simeth_devlink_destroy passes over them, and over ports not marked registered.
    if (err)
        simeth_devlink_destroy(sd);
    return err;
}

// Undoes the creation, objects first and platform device last. The pair must still exist, because
// both ends are reached through it to clear dl_port before the port itself goes.
void simeth_devlink_destroy(simeth_devlink* sd)
{
    simeth_devlink_objects_remove(&sd->objects);
    net_device* ends[2] = {sd->pair->a, sd->pair->b};
    for (u32 i = 0; i < 2; i++) {
        devlink_port* port = &sd->ports[i];
        if (!port->registered)
            continue;
        simeth_of(ends[i])->dl_port = nullptr;
        devlink_port_type_clear(port);
        devlink_port_unregister(port);
        port->registered = false;
    }
    devlink_unregister(sd->dl);
    devlink_free(sd->dl);
    platform_device_unregister(sd->pdev);
    *sd = {};
}

namespace {

// Static, because the instance keeps a pointer to the pair, and the ends keep pointers to its
// ports, after the initcall returns.
simeth_pair boot_pair;
simeth_devlink boot_instance;

int simeth_devlink_boot()
{
    // A plain substring search: a value written after the name makes no difference.
    if (!strstr(boot_command_line, "simeth.devlink"))
        return 0;
    int err = simeth_create(&boot_pair, nullptr, nullptr, 16);
    if (!err)
        err = simeth_devlink_create(&boot_instance, &boot_pair, 0);
    if (err)
        printk(KERN_ERR "simeth: no devlink instance (%d)\n", err);
    else
        printk(KERN_INFO "simeth: devlink instance %s/%s with ports %s and %s\n", "platform",
               dev_name(&boot_instance.pdev->dev), boot_pair.a->name, boot_pair.b->name);
    return 0;
}

}  // namespace

late_initcall(simeth_devlink_boot);

}  // namespace varnu
