// Shared between the SPI NOR scan, its SFDP parser and the flash operations.
#pragma once

#include <varnu/mtd/spi-nor.h>

namespace varnu {

// Register traffic: one line for command, address and data.
[[nodiscard]] int nor_reg_read(spi_nor_chip* nor, u8 opcode, u8* buf, size_t len);
[[nodiscard]] int nor_reg_write(spi_nor_chip* nor, u8 opcode, const u8* buf, size_t len);

// One read at the current read settings: bytes moved (possibly fewer) or an error.
ssize_t nor_mem_read(spi_nor_chip* nor, u64 from, size_t len, u8* buf);

// log2 of x, rounded down (x > 0).
inline unsigned nor_ilog2(u64 x) { return unsigned(63 - __builtin_clzll(x)); }

// The opcode's 4-byte-address form; other opcodes come back unchanged.
u8 nor_convert_3to4_read(u8 opcode);
u8 nor_convert_3to4_program(u8 opcode);
u8 nor_convert_3to4_erase(u8 opcode);

}  // namespace varnu
