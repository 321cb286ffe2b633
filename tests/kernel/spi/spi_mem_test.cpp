// The SPI memory layer and the eSPI driver in the booted test image: the driver waits on the
// platform bus for a controller node (the emulator has none), and a memory operation becomes
// its message on the e500 itself (64-bit address arithmetic and byte order of a 32-bit
// big-endian core), over a RAM controller whose message runner plays a small memory.
#include <varnu/device.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/platform_device.h>
#include <varnu/slab.h>
#include <varnu/spi.h>
#include <varnu/spi/spi-mem.h>
#include <varnu/string.h>

#include "../ktest.h"

namespace varnu::ktest {
namespace {

struct ram_memory {
    u8 sent[16];
    unsigned nsent;
    unsigned transfers;
};
ram_memory ram;

// Answers a read: every data byte is the low address byte plus its offset.
int ram_message(spi_device*, spi_message* m)
{
    ram.nsent = 0;
    ram.transfers = 0;
    u8 base = 0;
    for (spi_transfer* t : list_entries(&m->transfers, &spi_transfer::transfer_list)) {
        ram.transfers++;
        if (t->tx_buf)
            for (u32 i = 0; i < t->len && ram.nsent < sizeof(ram.sent); i++)
                ram.sent[ram.nsent++] = static_cast<const u8*>(t->tx_buf)[i];
        if (ram.nsent >= 4)
            base = ram.sent[3];
        if (t->rx_buf)
            for (u32 i = 0; i < t->len; i++)
                static_cast<u8*>(t->rx_buf)[i] = u8(base + i);
    }
    m->actual_length = m->frame_length;
    m->status = 0;
    m->complete(m->context);
    return 0;
}

void espi_driver_is_registered()
{
    driver* drv = driver_find("fsl_espi", &platform_bus_type);
    KTEST_EXPECT(drv != nullptr);
}

bool names_chip(const spi_device_id* ids, const char* name)
{
    for (; ids && ids->name[0]; ids++)
        if (!strcmp(ids->name, name))
            return true;
    return false;
}

// The serial-flash driver waits on the SPI bus for the flash nodes behind an eSPI controller,
// by the tree's "jedec,spi-nor" or by a chip name that board code gives.
void serial_flash_driver_is_registered()
{
    driver* drv = driver_find("spi-nor", &spi_bus_type);
    if (!KTEST_EXPECT(drv != nullptr))
        return;
    const spi_device_id* ids = to_spi_driver(drv)->id_table;
    KTEST_EXPECT(names_chip(ids, "m25p80"));
    KTEST_EXPECT(names_chip(ids, "mr25h40"));
    KTEST_EXPECT(!names_chip(ids, "m25p81"));
    KTEST_EXPECT(drv->of_match_table && strcmp(drv->of_match_table[0].compatible, "jedec,spi-nor") == 0);
}

void memory_operation_becomes_its_message()
{
    auto* ctlr = static_cast<spi_controller*>(kzalloc(sizeof(spi_controller), GFP_KERNEL));
    auto* spi = static_cast<spi_device*>(kzalloc(sizeof(spi_device), GFP_KERNEL));
    if (!KTEST_EXPECT(ctlr && spi)) {
        kfree(ctlr);
        kfree(spi);
        return;
    }
    mutex_init(&ctlr->io_mutex);
    mutex_init(&ctlr->bus_lock_mutex);
    ctlr->transfer = ram_message;  // unqueued: the message reaches it in the caller
    spi->controller = spi->master = ctlr;
    spi->max_speed_hz = 25000000;
    spi->bits_per_word = 8;
    spi->mode = SPI_RX_QUAD;
    spi_mem mem = {spi, nullptr, "ram"};

    u8 buf[8] = {};
    spi_mem_op op{};
    op.cmd = {1, 0x6c};
    op.addr = {4, 1, 0x1234567890ull};  // the low four bytes only
    op.dummy = {1, 1};
    op.data = {4, SPI_MEM_DATA_IN, sizeof(buf), buf};
    KTEST_EXPECT(spi_mem_exec_op(&mem, &op) == 0);
    KTEST_EXPECT(ram.transfers == 4);
    const u8 expect_sent[] = {0x6c, 0x34, 0x56, 0x78, 0x90, 0xff};
    KTEST_EXPECT(ram.nsent == sizeof(expect_sent) && !memcmp(ram.sent, expect_sent, sizeof(expect_sent)));
    KTEST_EXPECT(buf[0] == 0x78 && buf[7] == 0x7f);

    spi->mode = 0;  // four receive lines are no longer there
    KTEST_EXPECT(spi_mem_exec_op(&mem, &op) == -ENOTSUPP);
    kfree(spi);
    kfree(ctlr);
}

}  // namespace

extern const test_case spi_mem_cases[] = {
    {"spi: the eSPI driver is on the platform bus", espi_driver_is_registered},
    {"spi: a memory operation becomes its message", memory_operation_becomes_its_message},
    {"spi: the serial-flash driver is on the SPI bus", serial_flash_driver_is_registered},
};
extern const unsigned spi_mem_case_count = sizeof(spi_mem_cases) / sizeof(spi_mem_cases[0]);

}  // namespace varnu::ktest
