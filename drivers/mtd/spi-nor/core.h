// Shared between the SPI NOR scan, its SFDP parser and the flash operations.
#pragma once

#include <varnu/mtd/spi-nor.h>

namespace varnu {

// Opcodes and register bits.
constexpr u8 OP_WRSR = 0x01;
constexpr u8 OP_RDSR = 0x05;
constexpr u8 OP_WRDI = 0x04;
constexpr u8 OP_WREN = 0x06;
constexpr u8 OP_RDCR = 0x35;
constexpr u8 OP_RDSR2 = 0x3f;
constexpr u8 OP_WRSR2 = 0x3e;
constexpr u8 OP_RDFSR = 0x70;
constexpr u8 OP_CLFSR = 0x50;
constexpr u8 OP_CLSR = 0x30;
constexpr u8 OP_XRDSR = 0xd7;
constexpr u8 OP_EN4B = 0xb7;
constexpr u8 OP_EX4B = 0xe9;
constexpr u8 OP_BRWR = 0x17;
constexpr u8 OP_WREAR = 0xc5;
constexpr u8 OP_CHIP_ERASE = 0xc7;
constexpr u8 OP_BP = 0x02;
constexpr u8 OP_AAI_WP = 0xad;

constexpr u8 SR_WIP = 0x01;
constexpr u8 SR_BP_MASK = 0x1c;
constexpr u8 SR_TB = 0x20;
constexpr u8 SR_E_ERR = 0x20;
constexpr u8 SR_P_ERR = 0x40;
constexpr u8 SR_QUAD_EN_MX = 0x40;
constexpr u8 SR_SRWD = 0x80;
constexpr u8 CR_QUAD_EN = 0x02;
constexpr u8 SR2_QUAD_EN = 0x80;
constexpr u8 FSR_READY = 0x80;
constexpr u8 FSR_E_ERR = 0x20;
constexpr u8 FSR_P_ERR = 0x10;
constexpr u8 FSR_PT_ERR = 0x02;
constexpr u8 XSR_RDY = 0x80;
constexpr u8 XSR_PAGESIZE = 0x01;

// Erase commands a non-uniform erase builds before it runs them: the list is run and rebuilt
// in batches of at most this many, so that an erase over many small overlaid sectors does not
// allocate one entry per sector up front.
constexpr unsigned NOR_ERASE_CMDS_MAX = 32;

// Register traffic: one line for command, address and data.
[[nodiscard]] int nor_reg_read(spi_nor_chip* nor, u8 opcode, u8* buf, size_t len);
[[nodiscard]] int nor_reg_write(spi_nor_chip* nor, u8 opcode, const u8* buf, size_t len);

// One read at the current read settings: bytes moved (possibly fewer) or an error.
ssize_t nor_mem_read(spi_nor_chip* nor, u64 from, size_t len, u8* buf);

// The operation bracket: takes the chip's lock, runs the prepare hook and, under the reset
// hack, switches to the address mode that `end` needs; nor_end undoes all of it.
[[nodiscard]] int nor_begin(spi_nor_chip* nor, nor_op_kind kind, u64 end);
void nor_end(spi_nor_chip* nor, nor_op_kind kind);
// The address the chip expects for a flash offset (Spartan-3AN pages).
u64 nor_convert(spi_nor_chip* nor, u64 addr);

// log2 of x, rounded down (x > 0).
inline unsigned nor_ilog2(u64 x) { return unsigned(63 - __builtin_clzll(x)); }

// The opcode's 4-byte-address form; other opcodes come back unchanged.
u8 nor_convert_3to4_read(u8 opcode);
u8 nor_convert_3to4_program(u8 opcode);
u8 nor_convert_3to4_erase(u8 opcode);

}  // namespace varnu
