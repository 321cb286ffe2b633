// The fixture of the MDIO and PHY tests: the "mdio_bus" class and bus type registered once,
// and a fresh model bus per case that TearDown unregisters and frees.
#pragma once

#include "../base/fixture.h"
#include "mdio_model.h"

#include <host_hooks.h>
#include <host_waits.h>

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/kmod.h>
#include <varnu/mdio.h>
#include <varnu/phy.h>

namespace varnu::test {

class MdioTest : public DeviceModelTest {
protected:
    mdio_model model;
    mii_bus* bus = nullptr;
    char saved_modprobe[sizeof(modprobe_path)];
    bool expect_warning = false;  // a case that provokes one says so

    void SetUp() override
    {
        DeviceModelTest::SetUp();
        static bool started;
        if (!started) {
            ASSERT_EQ(mdio_bus_init(), 0);
            started = true;
        }
        // No module loader: each PHY's driver-module request finds nothing, which creation
        // takes as success.
        memcpy(saved_modprobe, modprobe_path, sizeof(modprobe_path));
        modprobe_path[0] = 0;
        // Sleeps pass in virtual time: jiffies advance tick by tick, timers due run.
        host_schedule_timeout = [](long timeout) -> long {
            for (long i = 0; i < timeout; i++) {
                jiffies++;
                timer_softirq_host_run();
            }
            return 0;
        };
        bus = mdiobus_alloc_size(0);
        ASSERT_NE(bus, nullptr);
        model.attach(bus, "test-mii");
    }
    void TearDown() override
    {
        if (bus->state == mii_bus_state::registered)
            mdiobus_unregister(bus);
        mdiobus_free(bus);
        if (!expect_warning)
            EXPECT_FALSE(logged("WARNING")) << test_log;
        memcpy(modprobe_path, saved_modprobe, sizeof(modprobe_path));
        host_schedule_timeout = nullptr;
        DeviceModelTest::TearDown();
    }
    bool exists(const std::string& path) { return node(path.c_str()) != nullptr; }
    // A file of a device on the bus, reached through the bus's link as a reader would.
    static std::string device_file(const std::string& dev, const char* name)
    {
        kobject* kobj = sysfs_link_target(node(("bus/mdio_bus/devices/" + dev).c_str()));
        if (!kobj)
            return "no device";
        alignas(PAGE_SIZE_SYSFS) static char buf[PAGE_SIZE_SYSFS];
        ssize_t n = sysfs_read(sysfs_lookup(kobj->sd, name), buf);
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
    }
};

}  // namespace varnu::test
