// The eTSEC driver's host fixture: the network core of the device-core tests, a board tree
// fragment with one or two controllers under a simple bus, a register model behind each
// controller's block, the interrupt domain of the fragment's controller, and the platform
// devices destroyed (their network devices unregistered) after every case.
#pragma once

#include <gtest/gtest.h>

#include <host_io.h>

#include <memory>
#include <string>
#include <vector>

#include <asm/pvr.h>
#include <varnu/irq.h>
#include <varnu/irqdesc.h>
#include <varnu/of_device.h>
#include <varnu/of_platform.h>
#include <varnu/platform_device.h>

#include "../../../drivers/net/ethernet/freescale/gianfar.h"
#include "../netdev/netdev_fixture.h"
#include "../of/dt_fixture.h"
#include "../of/irq_domain_fixture.h"
#include "etsec_model.h"

namespace varnu::test {

// Register blocks of the fragment's controllers: CCSR + 0x24000 and + 0x25000.
constexpr unsigned long ETSEC_PHYS[2] = {0xe0024000, 0xe0025000};

// A controller node at `unit` (0 or 1) with the given extra properties.
inline std::string etsec_node(unsigned unit, const std::string& props, const std::string& compatible = "\"gianfar\"")
{
    char head[256];
    snprintf(head, sizeof(head),
             "    enet%u: ethernet@%x { device_type = \"network\"; compatible = %s; reg = <0x%x 0x1000>;\n"
             "      interrupt-parent = <&pic>; interrupts = <%u 2 %u 2 %u 2>;\n"
             "      local-mac-address = [02 00 00 00 00 %02x];\n",
             unit, 0x24000 + 0x1000 * unit, compatible.c_str(), 0x24000 + 0x1000 * unit, 29 + 6 * unit,
             30 + 6 * unit, 34 + 6 * unit, unit + 1);
    return std::string(head) + props + "    };\n";
}

inline std::vector<char> etsec_tree(const std::string& nodes)
{
    return dt_test::compile_dts(
        "/ { #address-cells = <1>; #size-cells = <1>;\n"
        "  soc { compatible = \"simple-bus\"; #address-cells = <1>; #size-cells = <1>;\n"
        "    ranges = <0 0xe0000000 0x100000>;\n"
        "    pic: pic@40000 { interrupt-controller; #interrupt-cells = <2>; reg = <0x40000 0x1000>; };\n" +
        nodes + "  };\n};\n");
}

class EtsecTest : public netdevtest::NetdevTest {
protected:
    std::unique_ptr<etsec_model> models[2];
    u32 saved_pvr = host_pvr, saved_svr = host_svr;
    static inline EtsecTest* active;

    static void* map(unsigned long phys, size_t size)
    {
        for (unsigned i = 0; i < 2; i++)
            if (phys == ETSEC_PHYS[i] && active->models[i])
                return active->models[i]->regs;
        return nullptr;
    }

    void SetUp() override
    {
        NetdevTest::SetUp();
        static bool registered;
        if (!registered) {
            ASSERT_EQ(etsec_driver_register(), 0);
            registered = true;
        }
        models[0] = std::make_unique<etsec_model>();
        models[1] = std::make_unique<etsec_model>();
        active = this;
        host::ioremap_hook = map;
        // The first tree of the run leaves the device model's one-time state behind (its
        // caches and the tree's core set-up): not a leak of any case.
        static bool warmed;
        if (!warmed) {
            load(etsec_node(0, "      model = \"eTSEC\";\n"));
            unload();
            rcu_barrier();
            workqueue_host_run_pending();
            models[0] = std::make_unique<etsec_model>();
            live_before = host::alloc_live;
            log.clear();
            warmed = true;
        }
    }

    void TearDown() override
    {
        unload();
        dt_test::free_trees();
        host::ioremap_hook = nullptr;
        models[0].reset();
        models[1].reset();
        host_pvr = saved_pvr;
        host_svr = saved_svr;
        NetdevTest::TearDown();
    }

    // Destroys the tree's devices (removing the controllers) and forgets the tree.
    void unload()
    {
        if (of_root) {
            for (of_node* np = of_find_all_nodes(nullptr); np; np = of_find_all_nodes(np)) {
                if (platform_device* pdev = of_find_device_by_node(np)) {
                    put_device(&pdev->dev);
                    if (np->parent == of_root)
                        of_platform_device_destroy(&pdev->dev, nullptr);
                }
            }
        }
        dt_test::remove_irq_domains();
        dt_test::reset_live_tree();
    }

    // Makes the tree the boot tree and probes its devices.
    void load(const std::string& nodes)
    {
        dt_test::make_live_tree(etsec_tree(nodes));
        of_core_init();
        ASSERT_NE(dt_test::add_irq_domain(of_find_node_by_path("/soc/pic@40000"), DOMAIN_BUS_WIRED), nullptr);
        ASSERT_EQ(of_platform_default_populate(nullptr, nullptr, nullptr), 0);
    }

    static etsec_private* priv_at(unsigned unit)
    {
        char path[64];
        snprintf(path, sizeof(path), "/soc/ethernet@%x", 0x24000 + 0x1000 * unit);
        of_node* np = of_find_node_by_path(path);
        platform_device* pdev = np ? of_find_device_by_node(np) : nullptr;
        if (!pdev)
            return nullptr;
        put_device(&pdev->dev);
        return static_cast<etsec_private*>(platform_get_drvdata(pdev));
    }

    // The interrupts of a probed controller made requestable on a plain chip.
    static void wire_irqs(etsec_private* priv)
    {
        for (unsigned g = 0; g < priv->num_grps; g++)
            for (etsec_irq_info* info : priv->gfargrp[g].irqinfo)
                if (info->irq) {
                    irq_set_chip_and_handler(info->irq, &dummy_irq_chip, handle_simple_irq);
                    irq_clear_status_flags(info->irq, IRQ_NOREQUEST);
                }
    }
};

}  // namespace varnu::test
