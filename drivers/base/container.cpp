// The "container" system bus: devices that group others (a board, a module) and may be taken
// offline as a whole through their own offline step.
#include <varnu/cpu.h>
#include <varnu/printk.h>

namespace varnu {

bus_type container_bus;

namespace {

int trivial_online(device*) { return 0; }

int container_offline(device* dev)
{
    container_dev* cdev = container_of(dev, &container_dev::dev);
    return cdev->offline ? cdev->offline(cdev) : 0;
}

}  // namespace

int container_dev_init()
{
    container_bus.name = "container";
    container_bus.dev_name = nullptr;
    container_bus.online = trivial_online;
    container_bus.offline = container_offline;
    int ret = subsys_system_register(&container_bus, nullptr);
    if (ret)
        pr_err("%s() failed: %d\n", "container_dev_init", ret);
    return 0;  // the model stands without it
}

}  // namespace varnu
