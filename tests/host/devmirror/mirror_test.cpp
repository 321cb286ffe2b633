// sysfs mirrors the device model: a platform device below the platform root with its bus
// and driver links, the class directories of misc and tty devices, and "uevent" files whose
// text is the environment the device's events carry (less what the uevent core adds).
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/file.h>
#include <varnu/errno.h>
#include <varnu/miscdevice.h>
#include <varnu/platform_device.h>
#include <varnu/tty.h>

#include "../../../drivers/char/misc.h"
#include "../base/fixture.h"

using namespace varnu;
using namespace varnu::test;

namespace {

// The variables of an event that the device's own kinds added: without ACTION, DEVPATH,
// SUBSYSTEM and SEQNUM, one per line, as the uevent file shows them.
std::string own_variables(const event& e)
{
    std::string text;
    for (const std::string& v : e.vars) {
        if (v.rfind("ACTION=", 0) == 0 || v.rfind("DEVPATH=", 0) == 0 || v.rfind("SUBSYSTEM=", 0) == 0 ||
            v.rfind("SEQNUM=", 0) == 0)
            continue;
        text += v + "\n";
    }
    return text;
}

class MirrorTest : public DeviceModelTest {};

TEST_F(MirrorTest, PlatformDeviceAndItsDriver)
{
    static int probes;
    probes = 0;
    platform_driver drv{};
    drv.driver.name = "gpio";
    drv.probe = [](platform_device*) {
        probes++;
        return 0;
    };
    ASSERT_EQ(platform_driver_register(&drv), 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].header, "add@/bus/platform/drivers/gpio");
    events.clear();
    platform_device* pdev = platform_device_alloc("gpio", -1);
    ASSERT_NE(pdev, nullptr);
    ASSERT_EQ(platform_device_add(pdev), 0);
    EXPECT_EQ(probes, 1);

    // The "add" datagram of a tree-less platform device, in order, with the bus's alias.
    ASSERT_GE(events.size(), 1u);
    const event& add = events[0];
    EXPECT_EQ(add.header, "add@/devices/platform/gpio");
    ASSERT_GE(add.vars.size(), 5u);
    EXPECT_EQ(add.vars[0], "ACTION=add");
    EXPECT_EQ(add.vars[1], "DEVPATH=/devices/platform/gpio");
    EXPECT_EQ(add.vars[2], "SUBSYSTEM=platform");
    EXPECT_EQ(add.vars[3], "MODALIAS=platform:gpio");
    EXPECT_EQ(add.vars[4].rfind("SEQNUM=", 0), 0u);

    EXPECT_NE(node("devices/platform/gpio"), nullptr);
    EXPECT_NE(node("bus/platform/devices/gpio"), nullptr);
    EXPECT_NE(node("bus/platform/drivers/gpio"), nullptr);
    EXPECT_NE(node("bus/platform/drivers/gpio/gpio"), nullptr);  // the driver's link to it
    EXPECT_NE(node("devices/platform/gpio/driver"), nullptr);
    EXPECT_NE(node("devices/platform/gpio/subsystem"), nullptr);
    EXPECT_EQ(read("devices/platform/gpio/modalias"), "platform:gpio\n");
    // Bound now: the file adds the driver before the bus's variables.
    EXPECT_EQ(read("devices/platform/gpio/uevent"), "DRIVER=gpio\nMODALIAS=platform:gpio\n");
    events.clear();
    ASSERT_EQ(write("devices/platform/gpio/uevent", "change"), 6);
    ASSERT_EQ(events.size(), 1u);
    // The written extras come before what the kinds add.
    EXPECT_EQ(own_variables(events[0]), "SYNTH_UUID=0\nDRIVER=gpio\nMODALIAS=platform:gpio\n");

    platform_device_unregister(pdev);
    EXPECT_EQ(node("devices/platform/gpio"), nullptr);
    EXPECT_EQ(node("bus/platform/drivers/gpio/gpio"), nullptr);
    platform_driver_unregister(&drv);
    EXPECT_EQ(node("bus/platform/drivers/gpio"), nullptr);
}

TEST_F(MirrorTest, MiscAndTtyClassDevices)
{
    misc_class = class_create(nullptr, "misc");
    ASSERT_FALSE(IS_ERR(misc_class));
    misc_class->devnode = misc_class_devnode;
    misc_device m{};
    m.minor = 183;
    m.name = "hw_random";
    static const file_operations fops = {};
    m.file_ops = &fops;
    ASSERT_EQ(misc_register(&m), 0);
    EXPECT_NE(node("class/misc/hw_random"), nullptr);
    EXPECT_NE(node("devices/virtual/misc/hw_random"), nullptr);
    EXPECT_EQ(read("devices/virtual/misc/hw_random/dev"), "10:183\n");
    ASSERT_GE(events.size(), 1u);
    EXPECT_EQ(events.back().header, "add@/devices/virtual/misc/hw_random");
    EXPECT_EQ(read("devices/virtual/misc/hw_random/uevent"), own_variables(events.back()));
    EXPECT_EQ(read("devices/virtual/misc/hw_random/uevent"), "MAJOR=10\nMINOR=183\nDEVNAME=hw_random\n");
    misc_deregister(&m);
    EXPECT_EQ(node("class/misc/hw_random"), nullptr);
    class_destroy(misc_class);
    misc_class = nullptr;

    static bool tty_classes;
    if (!tty_classes) {
        ASSERT_EQ(tty_class_init(), 0);
        tty_classes = true;
    }
    events.clear();
    device* tty = device_create(tty_class, nullptr, MKDEV(4, 64), nullptr, "ttyS%d", 0);
    ASSERT_FALSE(IS_ERR(tty));
    EXPECT_NE(node("class/tty/ttyS0"), nullptr);
    EXPECT_NE(node("devices/virtual/tty/ttyS0/subsystem"), nullptr);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].header, "add@/devices/virtual/tty/ttyS0");
    EXPECT_TRUE(events[0].has("SUBSYSTEM=tty"));
    EXPECT_EQ(read("devices/virtual/tty/ttyS0/uevent"), own_variables(events[0]));
    EXPECT_EQ(read("devices/virtual/tty/ttyS0/uevent"), "MAJOR=4\nMINOR=64\nDEVNAME=ttyS0\n");
    device_unregister(tty);
    EXPECT_EQ(node("class/tty/ttyS0"), nullptr);
}

}  // namespace
