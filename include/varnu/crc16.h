// CRC-16 of the ARC (IBM) family, reflected: the register is updated, never initialised or
// inverted here, so one function serves every convention on this polynomial.
#pragma once

#include <varnu/types.h>

namespace varnu {

extern const u16 crc16_table[256];

[[nodiscard]] u16 crc16(u16 crc, const u8* buffer, size_t len);

}  // namespace varnu
