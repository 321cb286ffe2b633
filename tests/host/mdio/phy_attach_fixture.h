// The fixture of the attachment and state-machine tests: the generic drivers registered for
// the case, a gigabit Clause-22 PHY at address 1 of the model bus, the bus owned by a test
// module, network devices that sit in sysfs without being registered with the network core
// (attachment needs their device and their carrier bit, nothing else), and virtual time that
// runs the timers and the queued work as it passes.
#pragma once

#include "mdio_fixture.h"

#include <host_hooks.h>

#include <varnu/etherdevice.h>
#include <varnu/jiffies.h>
#include <varnu/module.h>
#include <varnu/netdevice.h>
#include <varnu/string.h>
#include <varnu/timer.h>
#include <varnu/workqueue.h>

namespace varnu::test {

class PhyAttachTest : public MdioTest {
protected:
    module bus_mod{};
    mdio_model_phy* m = nullptr;
    phy_device* p = nullptr;
    std::vector<net_device*> netdevs;

    static void live(module* mod)
    {
        mod->state = MODULE_STATE_LIVE;
        atomic_set(&mod->refcnt, 1);
    }

    void SetUp() override
    {
        MdioTest::SetUp();
        static bool once;
        if (!once) {
            // The per-CPU allocator once for the run: network devices take a counter there.
            alignas(4096) static char percpu_unit[8 * 4096];
            percpu_test_setup(percpu_unit);
            workqueue_host_setup();
            phy_features_build();
            once = true;
        }
        timer_wheel_boot_init();  // the wheel counts from the case's start
        ASSERT_EQ(genphy_drivers_register(), 0);
        live(&bus_mod);
        m = &model.add_c22(1, 0x00112233);
        m->restart_self_clears = true;
        m->regs[C22_CONTROL] = CTL_ANEG_ENABLE;
        m->regs[C22_STATUS] = 0x7800 | C22_ST_EXT_STATUS | C22_ST_ANEG_ABLE;
        m->regs[C22_EXT_STATUS] = C22_XST_1000T_FULL | C22_XST_1000T_HALF;
        ASSERT_EQ(mdiobus_add(bus), 0);
        bus->owner = &bus_mod;
        p = mdiobus_get_phy(bus, 1);
        ASSERT_NE(p, nullptr);
    }
    void TearDown() override
    {
        workqueue_host_run_pending();
        if (bus->state == mii_bus_state::registered)
            mdiobus_unregister(bus);
        for (net_device* nd : netdevs) {
            device_del(&nd->device);
            put_device(&nd->device);
            free_netdev(nd);
        }
        genphy_drivers_unregister();
        MdioTest::TearDown();
    }

    // A network device in sysfs (/sys/devices/NAME), carrier on.
    net_device* make_netdev(const char* name)
    {
        net_device* nd = alloc_etherdev(0);
        EXPECT_NE(nd, nullptr);
        (void)strscpy(nd->name, name, sizeof(nd->name));
        device_initialize(&nd->device);
        nd->device.release = [](device*) {};  // the record is the test's
        EXPECT_EQ(dev_set_name(&nd->device, "%s", name), 0);
        EXPECT_EQ(device_add(&nd->device), 0);
        clear_bit(DEV_STATE_NOCARRIER, &nd->state);
        netdevs.push_back(nd);
        return nd;
    }

    static kobject* link_of(kobject* dir, const char* name)
    {
        kernfs_node* n = sysfs_lookup(dir->sd, name);
        return n ? sysfs_link_target(n) : nullptr;
    }
    static int kref_of(phy_device* phydev) { return atomic_read(&phydev->mdio.dev.kobj.kref.refcount); }

    // Virtual time: jiffy by jiffy with the timers, then the work they queued.
    static void advance(unsigned long ticks)
    {
        for (unsigned long i = 0; i < ticks; i++) {
            jiffies++;
            timer_softirq_host_run();
            workqueue_host_run_pending();
        }
    }
};

}  // namespace varnu::test
