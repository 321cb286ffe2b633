// The TCP cases of tests/host/tcpnet over two eTSEC controllers (controller_link.h): a board
// tree with two controllers on the SoC's bus, each with a fixed gigabit link, and a register
// model behind each controller's block. Interrupts are taken as the eTSEC tests take them:
// each group's handler.
#include "etsec_wire.h"

#include <varnu/mdio.h>
#include <varnu/phy.h>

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

int etsec_link::start_driver()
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
    return 0;
}

std::vector<char> etsec_link::make_board()
{
    for (auto& m : models)
        m = std::make_unique<etsec_model>();
    return varnu::test::etsec_tree(varnu::test::etsec_node(0, fixed_link) + varnu::test::etsec_node(1, fixed_link));
}

void* etsec_link::map_board(unsigned long phys, size_t)
{
    for (unsigned i = 0; i < 2; i++)
        if (phys == ETSEC_PHYS[i] && models[i])
            return models[i]->regs;
    return nullptr;
}

int etsec_link::board_started()
{
    return dt_test::add_irq_domain(of_find_node_by_path("/soc/pic@40000"), DOMAIN_BUS_WIRED) ? 0 : -ENOMEM;
}

net_device* etsec_link::bind(unsigned unit)
{
    priv[unit] = priv_at(unit);
    if (!priv[unit])
        return nullptr;
    // The interrupts made requestable on a plain chip.
    for (unsigned g = 0; g < priv[unit]->num_grps; g++)
        for (etsec_irq_info* info : priv[unit]->gfargrp[g].irqinfo)
            if (info->irq) {
                irq_set_chip_and_handler(info->irq, &dummy_irq_chip, handle_simple_irq);
                irq_clear_status_flags(info->irq, IRQ_NOREQUEST);
            }
    return priv[unit]->ndev;
}

void etsec_link::release_board()
{
    priv[0] = priv[1] = nullptr;
    for (auto& m : models)
        m.reset();
}

void etsec_link::interrupt(unsigned unit)
{
    etsec_group* grp = &priv[unit]->gfargrp[0];
    (void)etsec_interrupt(int(grp->irqinfo[0]->irq), grp);
}

std::vector<bytes> etsec_link::take_sent(unsigned unit)
{
    std::vector<bytes> out = std::move(models[unit]->sent);
    models[unit]->sent.clear();
    return out;
}

std::unique_ptr<tcpnet_link> tcpnet_link_make() { return std::make_unique<etsec_link>(); }

}  // namespace tcpnettest
