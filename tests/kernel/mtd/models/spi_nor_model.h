// A command-level model of one SPI NOR flash behind the SPI memory operations, for the host
// tests and the SFDP fuzz harness (the test image compiles it too; no SPI controller puts it
// behind a device there yet): the driver's operations arrive as they would at the chip
// (opcode, address bytes, dummy bytes, data) and the model answers as the chip would.
//
// What it models, from the SPI-NOR Parts: read ID (0x9F, six bytes); SFDP reads (0x5A, three
// address bytes and one dummy byte); reads 0x03/0x0B/0x3B/0x6B/0xBB/0xEB/0x8B and their 4-byte
// forms; page program 0x02/0x32/0x38 and 4-byte forms, Spartan-3AN's 0x82, SST byte program and
// auto-address-increment word program (0xAD: the first with an address, the rest without,
// ended by write disable); erase 0x20/0x52/0xD8/0xD7/0x50, their 4-byte forms and any opcode a
// test adds, chip erase 0xC7; status, configuration, status-2, flag-status and extended-status
// registers with the write-enable latch; enter/exit 4-byte mode, bank and extended address
// registers; block protection by the status register's BP bits.
//
// What it chose where the Parts leave the chip open:
// - Operations complete at once: the status register reports busy only for `busy_polls` reads
//   after a program or erase; with `stuck_busy` it never becomes ready, and every status read
//   advances the tick count by `ticks_per_poll` so that the driver's deadline passes.
// - Programs AND into the array and must stay inside one page (a program crossing a page is
//   counted in `page_overruns` and lands nothing); programs and erases without the write-enable
//   latch are counted in `unlatched` and do nothing; so are those in a protected range
//   (counted in `protected_hits`, with flag-status bit 1 and the program/erase error bit).
// - The address of a 3-byte operation outside 4-byte mode is completed by the extended
//   address register; an operation whose address byte count matches neither mode (3 outside,
//   4 inside, or the opcode's fixed 4-byte form) is counted in `bad_addressing` and rejected.
// - `fail_program` makes the next program set its error bit (status bit 6 when `clsr`, flag
//   status bit 4 when `fsr`) and land nothing.
// - Every operation is logged (opcode, address bytes and value, dummy bytes, data length and
//   bus widths) for the tests to look at.
#pragma once

#include <varnu/spi.h>
#include <varnu/spi/spi-mem.h>
#include <varnu/types.h>

namespace varnu::test {

struct spi_nor_model_op {
    u8 opcode;
    u8 addr_nbytes;
    u64 addr;
    u8 dummy_nbytes;
    unsigned data_len;
    u8 cmd_lines, addr_lines, data_lines;
};

struct spi_nor_model_erase {
    u8 opcode;
    u32 size;
};

struct spi_nor_model {
    u8 id[6];
    u64 size;
    u32 page_size;
    u32 sector_size;  // of opcode 0xD8
    u8* array;
    const u8* sfdp;  // the SFDP space; reads past its end give 0xFF
    size_t sfdp_len;
    spi_nor_model_erase extra_erase[4];  // further erase opcodes a sector map names

    // Registers.
    u8 sr, cr, sr2, fsr, xsr, ear;
    bool wel;
    bool mode4;
    bool aai;  // an auto-address-increment program is under way
    u64 aai_addr;
    bool has_tb;   // status bit 5 selects bottom protection
    u8 sr_writable;  // bits a status write may change (default: all but WIP)

    // Behaviour knobs.
    bool s3an;  // Spartan-3AN: 0xD7 reads the extended status, 0x50 erases a page block
    bool clsr;
    bool fsr_ready_bit;  // flag status reports ready in bit 7 (set: the model's default)
    unsigned busy_polls;
    bool stuck_busy;
    unsigned ticks_per_poll;
    bool fail_program;
    int fail_opcode;       // exec_op fails with -EIO for this opcode (-1: none)
    s64 fail_sfdp_addr;    // an SFDP read from this address fails with -EIO (-1: none)
    bool refuse_4byte;     // supports_op refuses 4 address bytes
    u8 max_lines;          // supports_op refuses more bus lines (0: any)
    unsigned max_transfer; // adjust_op_size cuts the data phase to this (0: no limit)

    // What happened.
    unsigned busy_left;
    unsigned page_overruns, unlatched, protected_hits, bad_addressing;
    unsigned programs, erases, chip_erases;
    spi_nor_model_op log[4096];
    unsigned nlog;

    // The memory as the flash driver sees it: a device (modalias "spi-nor", initialised but
    // not added) on a controller whose memory operations are the model's.
    spi_controller* ctlr;
    spi_device* spi;
    spi_mem mem;
};

// Sets up an erased chip of `size` bytes with the ID bytes (six) and the default knobs.
bool spi_nor_model_init(spi_nor_model* m, const u8* id, u64 size, u32 page_size = 256,
                        u32 sector_size = 0x10000);
void spi_nor_model_release(spi_nor_model* m);
// The protected range of the current status value (length 0: nothing protected).
void spi_nor_model_protected(const spi_nor_model* m, u64* ofs, u64* len);

extern const spi_controller_mem_ops spi_nor_model_ops;

}  // namespace varnu::test
