// Binary-coded decimal: one decimal digit per nibble, as real-time clocks keep their fields.
#pragma once

#include <varnu/types.h>

namespace varnu {

unsigned _bcd2bin(u8 val);
u8 _bin2bcd(unsigned val);

// Constant arguments fold at compile time.
constexpr unsigned bcd2bin(u8 val) { return (val & 15) + (val >> 4) * 10; }
constexpr u8 bin2bcd(unsigned val) { return u8(((val / 10) << 4) + val % 10); }

}  // namespace varnu
