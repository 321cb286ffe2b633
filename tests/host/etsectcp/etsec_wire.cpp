// The TCP cases of tests/host/tcpnet over two eTSEC controllers: a board tree with two
// controllers, each with a fixed gigabit link, probed by the driver, each controller's block a
// register model, the client's network device moved into the client's namespace and the
// server's into the server's, and both opened through the device core (PHY connected,
// interrupts requested, rings made). The models are not wired to each other: what one
// transmits is taken from it and goes onto the cases' wire, and what the wire hands on arrives
// at the other model's receive, so the tap sits between the two controllers. Interrupts are
// taken as the eTSEC tests take them: while a model's interrupt output is on, its group's
// handler runs with interrupts off, then the softirqs its NAPI polls were scheduled on.
#include "etsec_wire.h"

#include <host_alloc.h>
#include <varnu/kmod.h>
#include <varnu/mdio.h>
#include <varnu/of_mdio.h>
#include <varnu/phy.h>
#include <varnu/phy_fixed.h>

namespace tcpnettest {

namespace {

using varnu::test::ETSEC_PHYS;

const std::string fixed_link = "      model = \"eTSEC\";\n      fixed-link { speed = <1000>; full-duplex; };\n";

etsec_private* priv_at(unsigned unit)
{
    char path[64];
    ::snprintf(path, sizeof(path), "/soc/ethernet@%x", 0x24000 + 0x1000 * unit);
    of_node* np = of_find_node_by_path(path);
    platform_device* pdev = np ? of_find_device_by_node(np) : nullptr;
    if (!pdev)
        return nullptr;
    put_device(&pdev->dev);
    return static_cast<etsec_private*>(platform_get_drvdata(pdev));
}

}  // namespace

void* etsec_link::map(unsigned long phys, size_t)
{
    for (unsigned i = 0; i < 2; i++)
        if (phys == ETSEC_PHYS[i] && active && active->models[i])
            return active->models[i]->regs;
    return nullptr;
}

int etsec_link::create(net_namespace* client, net_namespace* server)
{
    static bool started;
    if (!started) {
        if (int err = etsec_driver_register(); err)
            return err;
        if (int err = mdio_bus_init(); err)
            return err;
        phy_features_build();
        started = true;
    }
    // No module loader: a PHY's driver request finds nothing, which creation takes as success.
    memcpy(saved_modprobe, modprobe_path, sizeof(modprobe_path));
    modprobe_path[0] = 0;
    if (int err = genphy_drivers_register(); err) {
        memcpy(modprobe_path, saved_modprobe, sizeof(modprobe_path));
        return err;
    }
    made = true;  // from here on, a failure leaves what destroy takes down
    if (int err = fixed_mdio_bus_init(); err)
        return err;
    for (auto& m : models)
        m = std::make_unique<etsec_model>();
    // The controllers map every head the stack hands them.
    host::heads_in_arena = true;
    active = this;
    host::ioremap_hook = map;
    dt_test::make_live_tree(varnu::test::etsec_tree(varnu::test::etsec_node(0, fixed_link) +
                                                    varnu::test::etsec_node(1, fixed_link)));
    loaded = true;
    of_core_init();
    if (!dt_test::add_irq_domain(of_find_node_by_path("/soc/pic@40000"), DOMAIN_BUS_WIRED))
        return -ENOMEM;
    if (int err = of_platform_default_populate(nullptr, nullptr, nullptr); err)
        return err;
    net_namespace* to[2] = {client, server};
    for (unsigned i = 0; i < 2; i++) {
        priv[i] = priv_at(i);
        if (!priv[i])
            return -ENODEV;
        // The interrupts made requestable on a plain chip.
        for (unsigned g = 0; g < priv[i]->num_grps; g++)
            for (etsec_irq_info* info : priv[i]->gfargrp[g].irqinfo)
                if (info->irq) {
                    irq_set_chip_and_handler(info->irq, &dummy_irq_chip, handle_simple_irq);
                    irq_clear_status_flags(info->irq, IRQ_NOREQUEST);
                }
        rtnl_lock();
        int err = dev_change_net_namespace(priv[i]->ndev, to[i], "eth%d");
        if (!err)
            err = dev_open(priv[i]->ndev, nullptr);
        rtnl_unlock();
        if (err)
            return err;
    }
    // The PHY state machine reports the fixed links up: the carrier comes on and the link
    // watch gives each device its queue discipline.
    for (int i = 0; i < 10 && !(netdev_has_carrier(priv[0]->ndev) && netdev_has_carrier(priv[1]->ndev)); i++) {
        rcu_barrier();
        workqueue_host_run_pending();
    }
    if (!netdev_has_carrier(priv[0]->ndev) || !netdev_has_carrier(priv[1]->ndev))
        return -ENOLINK;
    rcu_barrier();
    workqueue_host_run_pending();
    return 0;
}

void etsec_link::destroy()
{
    if (!made)
        return;
    made = false;
    // The host's work queue runs every pending item when one is cancelled, and the
    // close's last pass of the PHY state machine would report the link down, under RTNL,
    // to a link watch that takes RTNL: the fixed links go down first, and the link watch
    // runs, before each close.
    for (etsec_private* p : priv)
        if (p && (p->ndev->flags & IFACE_UP) && p->phydev) {
            EXPECT_EQ(fixed_phy_change_carrier(p->ndev, false), 0);
            phy_queue_state_machine(p->phydev, 0);
        }
    for (etsec_private* p : priv)
        if (p && (p->ndev->flags & IFACE_UP)) {
            workqueue_host_run_pending();
            rtnl_lock();
            dev_close(p->ndev);
            rtnl_unlock();
        }
    workqueue_host_run_pending();
    if (loaded && of_root) {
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
    dt_test::free_trees();
    host::ioremap_hook = nullptr;
    host::heads_in_arena = false;
    active = nullptr;
    for (auto& m : models)
        m.reset();
    fixed_mdio_bus_reset_for_test();
    genphy_drivers_unregister();
    memcpy(modprobe_path, saved_modprobe, sizeof(modprobe_path));
}

void etsec_link::deliver(from dir, const bytes& frame)
{
    models[dir == from::client ? 1 : 0]->receive(frame);
    run();
}

// Until both interrupt outputs are off and no softirq is pending: each group's handler,
// then the softirqs; then what the controllers sent meanwhile goes onto the wire.
void etsec_link::run()
{
    for (int round = 0; round < 1000; round++) {
        bool any = false;
        for (unsigned i = 0; i < 2; i++) {
            if (!models[i] || !priv[i] || irq_held[i] || !models[i]->irq_line())
                continue;
            any = true;
            etsec_group* grp = &priv[i]->gfargrp[0];
            local_irq_disable();
            (void)etsec_interrupt(int(grp->irqinfo[0]->irq), grp);
            local_irq_enable();
        }
        local_irq_disable();
        bool pending = local_softirq_pending();
        softirq_handle_pending();
        local_irq_enable();
        for (unsigned i = 0; i < 2; i++) {
            if (!models[i])
                continue;
            std::vector<bytes> out = std::move(models[i]->sent);
            models[i]->sent.clear();
            for (bytes& f : out)
                sent(i ? from::server : from::client, std::move(f));
        }
        if (!any && !pending)
            return;
    }
    ADD_FAILURE() << "the interrupt outputs never went quiet";
}

std::unique_ptr<tcpnet_link> tcpnet_link_make() { return std::make_unique<etsec_link>(); }

}  // namespace tcpnettest
