// CRC-16 (polynomial x^16 + x^15 + x^2 + 1, reflected), one table lookup per byte.
#include <varnu/crc16.h>

namespace varnu {

namespace {

constexpr u16 CRC16_POLY_LE = 0xa001;

// The CRC of the single byte i from a zero register.
constexpr u16 crc16_entry(unsigned i)
{
    u16 crc = u16(i);
    for (int bit = 0; bit < 8; bit++)
        crc = u16((crc >> 1) ^ ((crc & 1) ? CRC16_POLY_LE : 0));
    return crc;
}

static_assert(crc16_entry(1) == 0xc0c1 && crc16_entry(255) == 0x4040);

}  // namespace

// Built by the compiler, entry by entry, from the polynomial.
#define CRC16_T4(i) crc16_entry(i), crc16_entry(i + 1), crc16_entry(i + 2), crc16_entry(i + 3)
#define CRC16_T16(i) CRC16_T4(i), CRC16_T4(i + 4), CRC16_T4(i + 8), CRC16_T4(i + 12)
#define CRC16_T64(i) CRC16_T16(i), CRC16_T16(i + 16), CRC16_T16(i + 32), CRC16_T16(i + 48)
const u16 crc16_table[256] = {CRC16_T64(0), CRC16_T64(64), CRC16_T64(128), CRC16_T64(192)};
#undef CRC16_T4
#undef CRC16_T16
#undef CRC16_T64

u16 crc16(u16 crc, const u8* buffer, size_t len)
{
    while (len--)
        crc = u16((crc >> 8) ^ crc16_table[(crc ^ *buffer++) & 0xff]);
    return crc;
}

}  // namespace varnu
