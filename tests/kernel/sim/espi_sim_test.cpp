// The eSPI driver on the e500 against the register model of the runner's --sim-espi
// ("ktest.espi"): the driver has set the block up as the tree says, the flash behind chip
// select 0 was identified through the model's FIFOs and the simulated line, and the longest
// transaction the command register can give, a command with a read in receive-skip mode, brings
// back what the flash holds.
#include "../ktest.h"

#include <varnu/device.h>
#include <varnu/of.h>
#include <varnu/platform_device.h>
#include <varnu/spi.h>
#include <varnu/spi/fsl_espi.h>
#include <varnu/string.h>

#include "espi_sim.h"
#include "sim_irq.h"

namespace varnu::ktest {

namespace {

spi_controller* controller_of(espi_sim_unit* u)
{
    platform_device* pdev = u ? of_find_device_by_node(u->node) : nullptr;
    if (!pdev)
        return nullptr;
    auto* ctlr = static_cast<spi_controller*>(platform_get_drvdata(pdev));
    put_device(&pdev->dev);
    return ctlr;
}

// The flash's device on the controller, or null.
spi_device* flash_of(espi_sim_unit* u)
{
    of_node* child = u ? of_get_next_available_child(u->node, nullptr) : nullptr;
    spi_device* spi = child ? of_find_spi_device_by_node(child) : nullptr;
    of_node_put(child);
    return spi;
}

bool no_faults(const models::espi_hw& hw) { return !hw.excess_tx && !hw.rx_underflow && !hw.tx_overflow; }

void the_controller_runs_on_the_simulated_block()
{
    espi_sim_unit* u = espi_sim();
    if (!KTEST_EXPECT(u != nullptr))
        return;
    spi_controller* ctlr = controller_of(u);
    spi_device* spi = flash_of(u);
    if (!KTEST_EXPECT(ctlr && spi))
        return;
    KTEST_EXPECT(u->phys == 0xe8010000ul && u->line == 6);
    KTEST_EXPECT(spi->controller == ctlr && spi->chip_select == 0 && spi->max_speed_hz == 25000000);
    KTEST_EXPECT(spi->dev.driver && !strcmp(spi->dev.driver->name, "spi-nor"));
    KTEST_EXPECT(ctlr->num_chipselect == 4);
    // Enabled last; the flash's setup: most significant bit first, 8-bit words, and 25 MHz
    // from the 400 MHz bus, ceil(400 / 100) - 1 = 3 without the divide-by-16.
    KTEST_EXPECT(u->hw.get(ESPI_SPMODE) == SPMODE_INIT_VAL);
    KTEST_EXPECT(u->hw.get(ESPI_SPMODEx(0)) == (CSMODE_INIT_VAL | CSMODE_REV | CSMODE_LEN(7) | CSMODE_PM(3)));
    // The identification took transactions, each run to its end and ended by the line's
    // interrupt.
    KTEST_EXPECT(u->hw.completed >= 1 && u->hw.completed == u->hw.transactions);
    KTEST_EXPECT(sim_irq_delivered(u->line) >= u->hw.completed);
    KTEST_EXPECT(u->hw.get(ESPI_SPIM) == 0 && no_faults(u->hw));
    put_device(&spi->dev);
}

alignas(4) u8 reply[ESPI_MAX_TRANSACTION];

void the_longest_transaction_reads_the_flash()
{
    espi_sim_unit* u = espi_sim();
    spi_device* spi = flash_of(u);
    if (!KTEST_EXPECT(spi != nullptr))
        return;
    for (u32 i = 0; i < test_nor_flash::SIZE; i++)
        u->flash.cells[i] = u8(i * 13 + (i >> 8));
    // A read at 0x100 of all the bytes one transaction holds besides the command.
    const u8 cmd[4] = {0x03, 0x00, 0x01, 0x00};
    constexpr u32 LEN = ESPI_MAX_TRANSACTION - sizeof(cmd);
    memset(reply, 0, sizeof(reply));
    spi_transfer t[2] = {};
    t[0].tx_buf = cmd;
    t[0].len = sizeof(cmd);
    t[1].rx_buf = reply;
    t[1].len = LEN;
    spi_message m;
    spi_message_init_with_transfers(&m, t, 2);
    unsigned long irqs = sim_irq_delivered(u->line), completed = u->hw.completed;
    KTEST_EXPECT(spi_sync(spi, &m) == 0);
    KTEST_EXPECT(m.actual_length == ESPI_MAX_TRANSACTION);
    KTEST_EXPECT(u->hw.completed == completed + 1 && u->hw.completed == u->hw.transactions);
    KTEST_EXPECT(u->hw.get(ESPI_SPCOM) == (SPCOM_CS(0) | SPCOM_RXSKIP(4) | SPCOM_TRANLEN(0xffff)));
    u32 bad = LEN;
    for (u32 i = 0; i < LEN && bad == LEN; i++)
        if (reply[i] != u->flash.cells[0x100 + i])
            bad = i;
    if (!KTEST_EXPECT(bad == LEN))
        printk(KERN_ERR "ktest: espi: byte %u of the reply is %#x, not %#x\n", bad, reply[bad],
               u->flash.cells[0x100 + bad]);
    // The reply is four times the FIFO's depth and more: the receive-threshold interrupt
    // drained it, at least once for every FIFO full.
    KTEST_EXPECT(sim_irq_delivered(u->line) - irqs >= LEN / ESPI_FIFO_SIZE);
    KTEST_EXPECT(u->hw.get(ESPI_SPIM) == 0 && no_faults(u->hw));
    put_device(&spi->dev);
}

}  // namespace

extern const test_case espi_sim_cases[] = {
    {"eSPI controller on the simulated block", the_controller_runs_on_the_simulated_block},
    {"eSPI transaction of 64 KiB through the model", the_longest_transaction_reads_the_flash},
};
extern const unsigned espi_sim_case_count = ARRAY_SIZE(espi_sim_cases);

}  // namespace varnu::ktest
