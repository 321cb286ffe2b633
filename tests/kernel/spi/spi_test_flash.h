// A small serial NOR flash (an "m25p10": 128 KiB in four 32 KiB sectors of 256-byte pages,
// JEDEC ID 20 20 11) as the chip's side of an SPI wire, byte by byte and full duplex: every
// byte clocked out (0xff on a receive-only transfer, the idle level of the line) yields the
// byte the chip drives back at that moment. Raising the chip select ends the command; a
// program or an erase takes effect there, at once, so the status register never shows the
// chip busy. Program and erase need the write-enable latch, as on the real part, and clear it.
// The test image's SPI test controller (spi_test_flash.cpp) and its simulated eSPI controller
// (tests/kernel/sim/espi_sim.cpp) each have one behind chip select 0.
#pragma once

#include <varnu/types.h>

namespace varnu::ktest {

struct test_nor_flash {
    static constexpr u32 SIZE = 128 * 1024;
    static constexpr u32 SECTOR = 32 * 1024;
    static constexpr u32 PAGE = 256;

    u8 cells[SIZE];
    u8 sr;
    // The command in progress: its opcode, the bytes seen since the select went low and the
    // address its address phase gave.
    bool selected;
    u8 opcode;
    u32 pos;
    u32 addr;

    // An erased chip, deselected.
    void reset();
    void select();
    // The byte the chip drives while `in` is clocked into it (0xff while deselected).
    u8 clock(u8 in);
    void deselect();
};

}  // namespace varnu::ktest
