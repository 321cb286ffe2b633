// The AR8xxx driver's fixture: a fresh MDIO bus model per case with a chip model answering
// the switch's register addresses and five PHYs at 0-4 (resets finish by the next read,
// debug registers kept), and a switch state bound to the parent bus the way the probes bind it.
// Timed sleeps return at once with the clock advanced by the sleep, so that a case sees how
// long the driver would have waited.
#pragma once

#include "../mdio/mdio_fixture.h"
#include "../of/dt_fixture.h"
#include "ar8xxx_model.h"

#include "../../../drivers/net/phy/ar8216.h"

#include <host_hooks.h>
#include <host_waits.h>
#include <varnu/jiffies.h>
#include <varnu/sched.h>

#include <memory>
#include <string>

namespace varnu::test {

// The switch's PHYs identify as the chip's own.
constexpr uint32_t AR8XXX_PHY_ID = 0x004dd036;

class Ar8xxxTest : public MdioTest {
protected:
    std::unique_ptr<ar8xxx_chip_model> chip;
    ar8xxx_switch_state* priv = nullptr;
    bool live_tree = false;
    static inline long slept;

    static long instant_sleep(long timeout)
    {
        current->state = TASK_RUNNING;
        if (timeout > 0 && timeout != MAX_SCHEDULE_TIMEOUT) {
            jiffies += static_cast<unsigned long>(timeout);
            slept += timeout;
        }
        return 0;
    }

    void SetUp() override
    {
        MdioTest::SetUp();
        static bool queues;
        if (!queues) {
            workqueue_host_setup();
            queues = true;
        }
        slept = 0;
        host_schedule_timeout = instant_sleep;
    }
    void TearDown() override
    {
        if (priv) {
            cancel_delayed_work_sync(&priv->mib_work);
            ar8xxx_free_state(priv);
        }
        host_schedule_timeout = nullptr;
        model.responder = nullptr;
        MdioTest::TearDown();
        if (live_tree)
            dt_test::reset_live_tree();
    }

    // A chip of this version and revision on the bus, identified, its variant picked (or the
    // one given: the AR8229 and AR724X are named by the tree, not their version), and the
    // switch filled in. Nothing is written to the chip yet.
    ar8xxx_switch_state* attach(uint8_t version, uint8_t revision = 1, const ar8xxx_variant* variant = nullptr)
    {
        chip = std::make_unique<ar8xxx_chip_model>(version, revision);
        model.responder = chip.get();
        for (int i = 0; i < AR8XXX_NUM_PHYS; i++) {
            mdio_model::phy& p = model.add_c22(i, AR8XXX_PHY_ID);
            p.debug_regs = true;
        }
        priv = ar8xxx_alloc_state();
        EXPECT_NE(priv, nullptr);
        priv->parent_bus = bus;
        if (variant) {
            EXPECT_EQ(ar8xxx_identify(priv), 0);
            priv->variant = variant;
        } else {
            EXPECT_EQ(ar8xxx_probe_variant(priv), 0);
        }
        EXPECT_EQ(ar8xxx_fill_switch(priv), 0);
        return priv;
    }

    // The PHY driver and the MDIO driver, registered once per run.
    static void drivers_up()
    {
        static bool registered;
        if (!registered) {
            phy_features_build();
            ASSERT_EQ(ar8xxx_drivers_register(), 0);
            registered = true;
        }
    }

    // A device whose tree node is the first node of `dts` named `path`, for hardware inits
    // that read the switch's node.
    device* node_device(const std::string& dts, const char* path)
    {
        dt_test::make_live_tree(dt_test::compile_dts(dts));
        live_tree = true;
        node_dev = std::make_unique<device>();
        node_dev->of_node = of_find_node_by_path(path);
        EXPECT_NE(node_dev->of_node, nullptr);
        return node_dev.get();
    }

    // An AR8327 as its tree describes it, brought up.
    void ar8327_up(const char* initvals = "<0x7c 0x7e 0x94 0x7e>", uint8_t revision = 2)
    {
        attach(0x12, revision);
        priv->pdev = node_device(std::string("/ { switch { qca,ar8327-initvals = ") + initvals + "; }; };", "/switch");
        ASSERT_EQ(ar8xxx_bring_up(priv), 0);
    }

    // An AR8236 (the plain AR8216-family programming), brought up.
    void ar8236_up()
    {
        attach(0x03);
        ASSERT_EQ(ar8xxx_bring_up(priv), 0);
    }

    // Attribute access as the family hands it to the driver.
    const switch_attr* attr(switch_level level, const char* name) const
    {
        const switch_dev_ops* ops = priv->dev.ops;
        const switch_attr* list = level == switch_level::global ? ops->global_attrs
                                  : level == switch_level::port ? ops->port_attrs
                                                                : ops->vlan_attrs;
        u32 n = level == switch_level::global ? ops->global_attr_count
                : level == switch_level::port ? ops->port_attr_count
                                              : ops->vlan_attr_count;
        for (u32 i = 0; i < n; i++)
            if (!strcmp(list[i].name, name))
                return &list[i];
        ADD_FAILURE() << "no attribute " << name;
        return nullptr;
    }
    int set(switch_level level, const char* name, u32 value, u32 port_vlan = 0)
    {
        const switch_attr* a = attr(level, name);
        switch_value v = {};
        v.attr = a;
        v.port_vlan = port_vlan;
        v.value.i = value;
        return a->set(&priv->dev, a, &v);
    }
    int get(switch_level level, const char* name, u32* value, u32 port_vlan = 0)
    {
        const switch_attr* a = attr(level, name);
        switch_value v = {};
        v.attr = a;
        v.port_vlan = port_vlan;
        int err = a->get(&priv->dev, a, &v);
        *value = v.value.i;
        return err;
    }
    // A string attribute's text, or "error N".
    std::string text(switch_level level, const char* name, u32 port_vlan = 0)
    {
        const switch_attr* a = attr(level, name);
        switch_value v = {};
        v.attr = a;
        v.port_vlan = port_vlan;
        int err = a->get(&priv->dev, a, &v);
        return err ? "error " + std::to_string(err) : std::string(v.value.s, v.len);
    }

    // Sets a VLAN entry's ports ("1t" tagged, "2" untagged) through the switch operation.
    int vlan_ports(u32 vlan, std::vector<std::pair<u32, bool>> ports)
    {
        std::vector<switch_port_entry> list;
        for (auto [port, tagged] : ports)
            list.push_back({port, tagged ? SWITCH_PORT_TAGGED : 0u});
        switch_value v = {};
        v.port_vlan = vlan;
        v.len = u32(list.size());
        v.value.ports = list.data();
        return priv->dev.ops->vlan_ports_set(&priv->dev, &v);
    }
    std::string vlan_ports_text(u32 vlan)
    {
        switch_port_entry list[AR8XXX_MAX_PORTS] = {};
        switch_value v = {};
        v.port_vlan = vlan;
        v.value.ports = list;
        int err = priv->dev.ops->vlan_ports_get(&priv->dev, &v);
        if (err)
            return "error " + std::to_string(err);
        std::string out;
        for (u32 i = 0; i < v.len; i++)
            out += (out.empty() ? "" : " ") + std::to_string(list[i].port) + (list[i].flags & SWITCH_PORT_TAGGED ? "t" : "");
        return out;
    }

private:
    std::unique_ptr<device> node_dev;
};

}  // namespace varnu::test
