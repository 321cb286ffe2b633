// The eSPI register model (tests/models/espi/espi_hw.h, which says what it chose where the
// hardware is open) in the host harness, with a small serial memory behind chip select 0, its
// register block watched through the host's MMIO windows, and what the driver wrote to the
// command and mask registers and clocked onto the wire kept for the tests.
//
// The serial memory answers per transaction: byte 0 is the command; 0x9F returns three ID
// bytes; 0x03 (three address bytes) and 0x0B (three address bytes, one dummy byte) read the
// array from the address; 0x02 (three address bytes) programs the bytes that follow. Every
// other byte it answers with 0xFF. Each transaction's bytes on the data-out line are logged.
#pragma once

#include <vector>

#include <asm/io.h>
#include <varnu/types.h>

#include "../../models/espi/espi_hw.h"

namespace varnu::test {

struct serial_memory {
    u8 id[3] = {0xef, 0x40, 0x18};
    u8 array[1024] = {};
    std::vector<std::vector<u8>> transactions;  // data-out bytes of each transaction
    u8 opcode = 0;
    u32 addr = 0;
    u32 index = 0;

    void begin();
    u8 clock(u8 out);
};

struct espi_model : models::espi_hw {
    host::mmio_window window{};
    serial_memory mem;

    std::vector<u32> commands;
    std::vector<u32> masks;  // every value written to the mask register
    std::vector<u8> wire;    // every byte clocked out, in order

    espi_model();
    ~espi_model();
    espi_model(const espi_model&) = delete;
    espi_model& operator=(const espi_model&) = delete;
};

}  // namespace varnu::test
