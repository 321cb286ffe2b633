// Byte order: conversions between the CPU's order and a fixed one, and loads and stores at any
// alignment. The image runs big-endian, the host test build little-endian; code that reads or
// writes an on-wire, on-flash or published format goes through these so that it means the same
// on both.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

constexpr bool cpu_is_big_endian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

constexpr u16 swab16(u16 x)
{
    return u16((x << 8) | (x >> 8));
}
constexpr u32 swab32(u32 x)
{
    return __builtin_bswap32(x);
}
constexpr u64 swab64(u64 x)
{
    return __builtin_bswap64(x);
}

constexpr u16 cpu_to_le16(u16 x) { return cpu_is_big_endian ? swab16(x) : x; }
constexpr u32 cpu_to_le32(u32 x) { return cpu_is_big_endian ? swab32(x) : x; }
constexpr u64 cpu_to_le64(u64 x) { return cpu_is_big_endian ? swab64(x) : x; }
constexpr u16 cpu_to_be16(u16 x) { return cpu_is_big_endian ? x : swab16(x); }
constexpr u32 cpu_to_be32(u32 x) { return cpu_is_big_endian ? x : swab32(x); }
constexpr u64 cpu_to_be64(u64 x) { return cpu_is_big_endian ? x : swab64(x); }
constexpr u16 le16_to_cpu(u16 x) { return cpu_to_le16(x); }
constexpr u32 le32_to_cpu(u32 x) { return cpu_to_le32(x); }
constexpr u64 le64_to_cpu(u64 x) { return cpu_to_le64(x); }
constexpr u16 be16_to_cpu(u16 x) { return cpu_to_be16(x); }
constexpr u32 be32_to_cpu(u32 x) { return cpu_to_be32(x); }
constexpr u64 be64_to_cpu(u64 x) { return cpu_to_be64(x); }

// Unaligned access through the compiler's memcpy, which the e500 (and the host) turn into
// plain loads and stores: both handle misaligned words in hardware.
template <typename T>
__always_inline T get_unaligned(const void* p)
{
    T v;
    __builtin_memcpy(&v, p, sizeof(v));
    return v;
}
template <typename T>
__always_inline void put_unaligned(T v, void* p)
{
    __builtin_memcpy(p, &v, sizeof(v));
}

__always_inline u16 get_unaligned_le16(const void* p) { return le16_to_cpu(get_unaligned<u16>(p)); }
__always_inline u32 get_unaligned_le32(const void* p) { return le32_to_cpu(get_unaligned<u32>(p)); }
__always_inline u64 get_unaligned_le64(const void* p) { return le64_to_cpu(get_unaligned<u64>(p)); }
__always_inline u16 get_unaligned_be16(const void* p) { return be16_to_cpu(get_unaligned<u16>(p)); }
__always_inline u32 get_unaligned_be32(const void* p) { return be32_to_cpu(get_unaligned<u32>(p)); }
__always_inline u64 get_unaligned_be64(const void* p) { return be64_to_cpu(get_unaligned<u64>(p)); }

__always_inline void put_unaligned_le16(u16 v, void* p) { put_unaligned(cpu_to_le16(v), p); }
__always_inline void put_unaligned_le32(u32 v, void* p) { put_unaligned(cpu_to_le32(v), p); }
__always_inline void put_unaligned_le64(u64 v, void* p) { put_unaligned(cpu_to_le64(v), p); }
__always_inline void put_unaligned_be16(u16 v, void* p) { put_unaligned(cpu_to_be16(v), p); }
__always_inline void put_unaligned_be32(u32 v, void* p) { put_unaligned(cpu_to_be32(v), p); }
__always_inline void put_unaligned_be64(u64 v, void* p) { put_unaligned(cpu_to_be64(v), p); }

}  // namespace varnu
