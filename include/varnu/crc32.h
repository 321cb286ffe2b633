// CRC-32 (IEEE 802.3) in both bit orders, and CRC-32C (Castagnoli). The functions only update
// a running register: callers supply the initial value and apply any final inversion.
#pragma once

#include <varnu/types.h>

namespace varnu {

// The reflected polynomials, as the shift arithmetic uses them.
constexpr u32 CRC32_POLY_LE = 0xedb88320;
constexpr u32 CRC32_POLY_BE = 0x04c11db7;
constexpr u32 CRC32C_POLY_LE = 0x82f63b78;

[[nodiscard]] u32 crc32_le(u32 crc, const u8* p, size_t len);
[[nodiscard]] u32 crc32_be(u32 crc, const u8* p, size_t len);
[[nodiscard]] u32 __crc32c_le(u32 crc, const u8* p, size_t len);

// The register advanced over `len` zero bytes, in O(log len). With these the CRC of A
// followed by B (no inversions) is crc32_le_shift(crc(A), len(B)) ^ crc(B).
[[nodiscard]] u32 crc32_le_shift(u32 crc, size_t len);
[[nodiscard]] u32 __crc32c_le_shift(u32 crc, size_t len);

}  // namespace varnu
