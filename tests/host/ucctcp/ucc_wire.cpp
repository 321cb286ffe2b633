// The TCP cases of tests/host/tcpnet over two UCC Ethernet controllers (controller_link.h):
// a board tree with a QE whose MURAM covers the model's, UCC 1 and UCC 2 under it, each with
// a fixed gigabit link, the QE started, and a UCC model on the QE model behind each
// controller. The models walk rings in MURAM only, so both controllers keep their descriptors
// there; both align the IP header of what they receive. A controller takes what is ready in
// its transmit ring whenever the wire runs (unless stalled); interrupts are taken as the UCC
// tests take them: the driver's handler while the model's unmasked events are set.
#include "ucc_wire.h"

#include "../of/dt_fixture.h"
#include "../of/irq_domain_fixture.h"

#include <host_hooks.h>
#include <host_waits.h>

#include <varnu/mdio.h>
#include <varnu/of_platform.h>
#include <varnu/phy.h>
#include <varnu/platform_device.h>
#include <varnu/qe/qe.h>
#include <varnu/ucc_geth.h>

namespace tcpnettest {

namespace {

const std::string board = R"(
/ {
    #address-cells = <1>; #size-cells = <1>;
    pic: pic@e0040000 { interrupt-controller; #interrupt-cells = <2>; reg = <0xe0040000 0x1000>; };
    qe@e0100000 {
        #address-cells = <1>; #size-cells = <1>;
        compatible = "fsl,qe", "simple-bus";
        device_type = "qe";
        ranges = <0x0 0xe0100000 0x100000>;
        reg = <0xe0100000 0x480>;
        interrupt-parent = <&pic>;
)" + std::string(varnu::test::default_muram) + R"(
        ucc@2000 { device_type = "network"; compatible = "ucc_geth"; cell-index = <1>; reg = <0x2000 0x200>;
                   interrupts = <32 8>; rx-clock-name = "none"; tx-clock-name = "none";
                   phy-connection-type = "gmii"; local-mac-address = [02 00 00 00 0c 01];
                   fixed-link { speed = <1000>; full-duplex; }; };
        ucc@3000 { device_type = "network"; compatible = "ucc_geth"; cell-index = <2>; reg = <0x3000 0x200>;
                   interrupts = <33 8>; rx-clock-name = "none"; tx-clock-name = "none";
                   phy-connection-type = "gmii"; local-mac-address = [02 00 00 00 0c 02];
                   fixed-link { speed = <1000>; full-duplex; }; };
    };
};
)";

const char* const unit_paths[2] = {"/qe@e0100000/ucc@2000", "/qe@e0100000/ucc@3000"};

// A graceful stop sleeps before it looks for the engine's acknowledgement, which the models
// give at once: while the board is up, such a sleep returns at once and the clock stays where
// the case has it (unless the case's end already made sleeps pass time).
long sleep_passes(long) { return 0; }

}  // namespace

int ucc_link::start_driver()
{
    static bool started;
    if (!started) {
        if (int err = ucc_geth_driver_start(); err)
            return err;
        if (int err = mdio_bus_init(); err)
            return err;
        phy_features_build();
        started = true;
    }
    // Each board probes from the template, as at boot.
    ucc_eth_load_configs();
    if (!host_schedule_timeout)
        host_schedule_timeout = sleep_passes;
    return 0;
}

std::vector<char> ucc_link::make_board()
{
    qe = std::make_unique<qe_model>();
    qe_model_init(qe.get());
    return dt_test::compile_dts(board);
}

void* ucc_link::map_board(unsigned long phys, size_t size)
{
    if (!qe || phys < qe_model::QE_BASE || phys + size > qe_model::QE_BASE + QE_IMMR_SIZE)
        return nullptr;
    return qe->regs + (phys - qe_model::QE_BASE);
}

int ucc_link::board_started()
{
    if (!dt_test::add_irq_domain(of_find_node_by_path("/pic@e0040000"), DOMAIN_BUS_WIRED))
        return -ENOMEM;
    if (int err = qe_host_start(); err)
        return err;
    muram_started = cpm_muram_host_blocks();
    return 0;
}

net_device* ucc_link::bind(unsigned unit)
{
    of_node* np = of_find_node_by_path(unit_paths[unit]);
    pdev[unit] = np ? of_find_device_by_node(np) : nullptr;
    if (!pdev[unit])
        return nullptr;
    put_device(&pdev[unit]->dev);
    auto* ndev = static_cast<net_device*>(platform_get_drvdata(pdev[unit]));
    if (!ndev)
        return nullptr;
    priv[unit] = eth_priv_of(ndev);
    ucc_eth_config* ug = priv[unit]->eth_config;
    ug->bd_mem_part = BD_MEM_MURAM;
    // The stack reads the IP header as a record: the controller aligns it.
    ug->ip_addr_align = 1;
    // The interrupt made requestable on a plain chip.
    irq_set_chip_and_handler(unsigned(ug->uf_info.irq), &dummy_irq_chip, handle_simple_irq);
    irq_clear_status_flags(unsigned(ug->uf_info.irq), IRQ_NOREQUEST);
    ucc_eth_model_attach(&models[unit], qe.get(), ug->uf_info.ucc_num, &pdev[unit]->dev);
    return ndev;
}

// Closed, the controllers hold nothing of the engine's and no mapping: their models go before
// their devices.
void ucc_link::closed()
{
    if (models[0].qe || models[1].qe) {
        EXPECT_EQ(cpm_muram_host_blocks(), muram_started) << "MURAM blocks left";
        EXPECT_EQ(qe_host_snums_taken(), 0u) << "SNUMs left";
    }
    for (unsigned i = 2; i-- > 0;)
        if (pdev[i] && models[i].qe) {
            EXPECT_TRUE(models[i].mappings.empty()) << models[i].mappings.size() << " DMA mappings left by UCC " << i + 1;
            EXPECT_EQ(models[i].bad_unmaps, 0u);
            ucc_eth_model_detach(&models[i], &pdev[i]->dev);
            models[i].qe = nullptr;
        }
    pdev[0] = pdev[1] = nullptr;
}

// The tree's devices are gone: the engine goes.
void ucc_link::release_board()
{
    priv[0] = priv[1] = nullptr;
    cpm_muram_host_reset();
    qe_host_reset();
    if (qe) {
        qe_model_release(qe.get());
        qe.reset();
    }
    if (host_schedule_timeout == sleep_passes)
        host_schedule_timeout = nullptr;
}

unsigned ucc_link::transmit(unsigned unit)
{
    if (tx_stalled[unit])
        return 0;
    return ucc_eth_model_send(&models[unit], 0, ~0u);
}

bool ucc_link::irq_line(unsigned unit) const
{
    const ucc_eth_model* m = &models[unit];
    return m->qe && (ucc_eth_model_event(m) & ucc_eth_model_mac(m, UCCF_UCCM));
}

void ucc_link::interrupt(unsigned unit) { (void)ucc_eth_irq(priv[unit]->eth_config->uf_info.irq, priv[unit]->ndev); }

std::vector<bytes> ucc_link::take_sent(unsigned unit)
{
    std::vector<bytes> out = std::move(models[unit].sent);
    models[unit].sent.clear();
    return out;
}

void ucc_link::receive(unsigned unit, const bytes& frame) { (void)ucc_eth_model_receive(&models[unit], 0, frame); }

std::unique_ptr<tcpnet_link> tcpnet_link_make() { return std::make_unique<ucc_link>(); }

}  // namespace tcpnettest
