// The test image's SPI test controller (with "ktest.spi_flash" on the command line): a queued
// controller whose wire ends in a model of a small serial NOR flash on chip select 0, so that
// the SPI core, its message pump, the memory layer and the serial-flash driver run for user
// space as they would over a real bus. User space sees the chip as an MTD device named
// "spi-test-flash" and the controller's and device's counters under "statistics".
//
// The chip is test_nor_flash (spi_test_flash.h).
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/mtd/spi-nor.h>
#include <varnu/printk.h>
#include <varnu/spi.h>
#include <varnu/start.h>
#include <varnu/string.h>

#include "spi_test_flash.h"

namespace varnu {

namespace {

ktest::test_nor_flash chip;

// `level` is the line's level: low selects the chip.
void wire_set_cs(spi_device*, bool level)
{
    if (level)
        chip.deselect();
    else
        chip.select();
}

int wire_transfer_one(spi_controller*, spi_device*, spi_transfer* t)
{
    auto* tx = static_cast<const u8*>(t->tx_buf);
    auto* rx = static_cast<u8*>(t->rx_buf);
    for (u32 i = 0; i < t->len; i++) {
        u8 out = chip.clock(tx ? tx[i] : 0xff);
        if (rx)
            rx[i] = out;
    }
    return 0;
}

const flash_platform_data flash_data = {.name = "spi-test-flash"};

int spi_test_flash_init()
{
    if (!strstr(boot_command_line, "ktest.spi_flash"))
        return 0;
    chip.reset();
    device* parent = root_device_register("spi-test-wire");
    if (IS_ERR(parent))
        return int(PTR_ERR(parent));
    spi_controller* ctlr = spi_alloc_master(parent, 0);
    if (!ctlr)
        return -ENOMEM;
    ctlr->transfer_one = wire_transfer_one;
    ctlr->set_cs = wire_set_cs;
    ctlr->max_speed_hz = 25000000;
    ctlr->num_chipselect = 1;
    int ret = spi_register_controller(ctlr);
    if (ret) {
        pr_err("spi-test-wire: controller not registered: %d\n", ret);
        spi_controller_put(ctlr);
        return ret;
    }
    spi_board_info bi = {};
    (void)strscpy(bi.modalias, "m25p10", sizeof(bi.modalias));
    bi.platform_data = &flash_data;
    bi.max_speed_hz = 25000000;
    if (!spi_new_device(ctlr, &bi)) {
        pr_err("spi-test-wire: no flash device on %s\n", dev_name(&ctlr->dev));
        return -ENODEV;
    }
    return 0;
}

}  // namespace

// Late: test objects link before the kernel's, so at the device level the serial-flash driver
// and the MTD core would not be there yet.
late_initcall(spi_test_flash_init);

}  // namespace varnu
