// The test image's SPI test controller (with "ktest.spi_flash" on the command line): a queued
// controller whose wire ends in a model of a small serial NOR flash on chip select 0, so that
// the SPI core, its message pump, the memory layer and the serial-flash driver run for user
// space as they would over a real bus. User space sees the chip as an MTD device named
// "spi-test-flash" and the controller's and device's counters under "statistics".
//
// The model is the chip's side of the wire, byte by byte and full duplex: every byte clocked
// out (0xff on a receive-only transfer, the idle level of the line) yields the byte the chip
// drives back at that moment. Raising the chip select ends the command; a program or an erase
// takes effect there, at once, so the status register never shows the chip busy. Program and
// erase need the write-enable latch, as on the real part, and clear it.
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/mtd/spi-nor.h>
#include <varnu/printk.h>
#include <varnu/spi.h>
#include <varnu/start.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// An "m25p10": 128 KiB in four 32 KiB sectors of 256-byte pages.
constexpr u32 FLASH_SIZE = 128 * 1024;
constexpr u32 SECTOR_SIZE = 32 * 1024;
constexpr u32 PAGE_SIZE_BYTES = 256;
constexpr u8 JEDEC_ID[3] = {0x20, 0x20, 0x11};

enum : u8 {
    CMD_WRSR = 0x01,
    CMD_PP = 0x02,
    CMD_READ = 0x03,
    CMD_WRDI = 0x04,
    CMD_RDSR = 0x05,
    CMD_WREN = 0x06,
    CMD_FAST_READ = 0x0b,
    CMD_RDID = 0x9f,
    CMD_SE = 0xd8,
    CMD_CE = 0xc7,
    CMD_CE_ALT = 0x60,
};

constexpr u8 SR_WEL = 0x02;
constexpr u8 SR_WRITABLE = 0x9c;  // SRWD and the block-protect bits

struct flash_model {
    u8 cells[FLASH_SIZE];
    u8 sr;
    // The command in progress: its opcode, the bytes seen since the select went low and the
    // address its address phase gave.
    bool selected;
    u8 opcode;
    u32 pos;
    u32 addr;
};

flash_model chip;

bool has_address(u8 op)
{
    return op == CMD_PP || op == CMD_READ || op == CMD_FAST_READ || op == CMD_SE;
}

// The byte the chip drives while `in` is clocked into it.
u8 clock_byte(u8 in)
{
    u32 at = chip.pos++;
    if (at == 0) {
        chip.opcode = in;
        chip.addr = 0;
        if (in == CMD_WREN)
            chip.sr |= SR_WEL;
        else if (in == CMD_WRDI)
            chip.sr &= u8(~SR_WEL);
        return 0xff;
    }
    u8 op = chip.opcode;
    if (has_address(op) && at <= 3) {
        chip.addr = ((chip.addr << 8) | in) & (FLASH_SIZE - 1);
        return 0xff;
    }
    u32 data = at - (has_address(op) ? 4 : 1);  // index into the data phase
    switch (op) {
    case CMD_RDID:
        return data < sizeof(JEDEC_ID) ? JEDEC_ID[data] : 0;
    case CMD_RDSR:
        return chip.sr;
    case CMD_WRSR:
        if (data == 0 && (chip.sr & SR_WEL))
            chip.sr = u8((chip.sr & ~SR_WRITABLE) | (in & SR_WRITABLE));
        return 0xff;
    case CMD_READ:
        return chip.cells[(chip.addr + data) & (FLASH_SIZE - 1)];
    case CMD_FAST_READ:
        if (data == 0)
            return 0xff;  // the dummy byte
        return chip.cells[(chip.addr + data - 1) & (FLASH_SIZE - 1)];
    case CMD_PP:
        if (chip.sr & SR_WEL) {
            // Programming clears bits only, and wraps within the page.
            u32 page = chip.addr & ~(PAGE_SIZE_BYTES - 1);
            chip.cells[page | ((chip.addr + data) & (PAGE_SIZE_BYTES - 1))] &= in;
        }
        return 0xff;
    default:
        return 0xff;
    }
}

// The select rises: a command that changes the array or the status register is done.
void end_command()
{
    if (chip.pos == 0 || !(chip.sr & SR_WEL))
        return;
    u8 op = chip.opcode;
    if (op == CMD_SE && chip.pos >= 4)
        memset(&chip.cells[chip.addr & ~(SECTOR_SIZE - 1)], 0xff, SECTOR_SIZE);
    else if ((op == CMD_CE || op == CMD_CE_ALT) && chip.pos == 1)
        memset(chip.cells, 0xff, FLASH_SIZE);
    else if (!(op == CMD_PP || op == CMD_WRSR))
        return;
    chip.sr &= u8(~SR_WEL);
}

// `level` is the line's level: low selects the chip.
void wire_set_cs(spi_device*, bool level)
{
    if (!level && !chip.selected) {
        chip.selected = true;
        chip.pos = 0;
    } else if (level && chip.selected) {
        chip.selected = false;
        end_command();
    }
}

int wire_transfer_one(spi_controller*, spi_device*, spi_transfer* t)
{
    auto* tx = static_cast<const u8*>(t->tx_buf);
    auto* rx = static_cast<u8*>(t->rx_buf);
    for (u32 i = 0; i < t->len; i++) {
        u8 out = clock_byte(tx ? tx[i] : 0xff);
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
    memset(chip.cells, 0xff, sizeof(chip.cells));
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
