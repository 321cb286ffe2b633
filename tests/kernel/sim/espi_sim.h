// The eSPI controller of the test image: the register model of tests/models/espi behind a
// trapped device window (asm/mmio_sim.h) and a simulated interrupt line (sim_irq.h), with the
// serial NOR flash model (tests/kernel/spi/spi_test_flash.h) on chip select 0. The runner's
// --sim-espi gives the tree a "varnu,sim-irq" controller and an "fsl,mpc8536-espi" node whose
// registers lie at an address no device uses, whose interrupt is one of that controller's
// lines and whose child at chip select 0 is a "jedec,spi-nor" flash; the arch-level start-up
// below attaches the model at the node's register block, so that the eSPI driver probes it at
// the device level and the serial-flash driver binds the flash behind it, as they would on
// the SoC. Without that node nothing is attached.
#pragma once

#include <varnu/mmio_window.h>

#include "../../models/espi/espi_hw.h"
#include "../spi/spi_test_flash.h"

namespace varnu {

struct of_node;

namespace ktest {

struct espi_sim_unit {
    models::espi_hw hw;
    mmio_window window;
    of_node* node;
    unsigned long phys;
    unsigned line;
    test_nor_flash flash;
};

// The attached controller, or null when the tree has none.
espi_sim_unit* espi_sim();

}  // namespace ktest

}  // namespace varnu
