// Jenkins' lookup3 hash, in the form the kernel's hash tables use: byte keys of any length
// (jhash) and keys of whole 32-bit words (jhash2). Keys are read as native 32-bit words, so a
// value hashes differently on big- and little-endian machines; the results are never
// stored or exchanged, only used to pick buckets.
#pragma once

#include <varnu/bitops.h>
#include <varnu/string.h>
#include <varnu/types.h>

namespace varnu {

constexpr u32 JHASH_INITVAL = 0xdeadbeef;

namespace jhash_detail {

inline void mix(u32& a, u32& b, u32& c)
{
    a -= c; a ^= rol32(c, 4);  c += b;
    b -= a; b ^= rol32(a, 6);  a += c;
    c -= b; c ^= rol32(b, 8);  b += a;
    a -= c; a ^= rol32(c, 16); c += b;
    b -= a; b ^= rol32(a, 19); a += c;
    c -= b; c ^= rol32(b, 4);  b += a;
}

inline void final(u32& a, u32& b, u32& c)
{
    c ^= b; c -= rol32(b, 14);
    a ^= c; a -= rol32(c, 11);
    b ^= a; b -= rol32(a, 25);
    c ^= b; c -= rol32(b, 16);
    a ^= c; a -= rol32(c, 4);
    b ^= a; b -= rol32(a, 14);
    c ^= b; c -= rol32(b, 24);
}

inline u32 load32(const u8* p)
{
    u32 v;
    memcpy(&v, p, sizeof(v));  // keys need not be aligned
    return v;
}

}  // namespace jhash_detail

// `length` in bytes; `initval` is the caller's seed.
inline u32 jhash(const void* key, u32 length, u32 initval)
{
    const u8* k = static_cast<const u8*>(key);
    u32 a, b, c;
    a = b = c = JHASH_INITVAL + length + initval;
    while (length > 12) {
        a += jhash_detail::load32(k);
        b += jhash_detail::load32(k + 4);
        c += jhash_detail::load32(k + 8);
        jhash_detail::mix(a, b, c);
        length -= 12;
        k += 12;
    }
    // The last 1 to 12 bytes: byte i of each word goes to bits 8*i.
    switch (length) {
    case 12: c += u32(k[11]) << 24; [[fallthrough]];
    case 11: c += u32(k[10]) << 16; [[fallthrough]];
    case 10: c += u32(k[9]) << 8; [[fallthrough]];
    case 9: c += k[8]; [[fallthrough]];
    case 8: b += u32(k[7]) << 24; [[fallthrough]];
    case 7: b += u32(k[6]) << 16; [[fallthrough]];
    case 6: b += u32(k[5]) << 8; [[fallthrough]];
    case 5: b += k[4]; [[fallthrough]];
    case 4: a += u32(k[3]) << 24; [[fallthrough]];
    case 3: a += u32(k[2]) << 16; [[fallthrough]];
    case 2: a += u32(k[1]) << 8; [[fallthrough]];
    case 1:
        a += k[0];
        jhash_detail::final(a, b, c);
        break;
    case 0:
        break;
    }
    return c;
}

// `length` in 32-bit words.
inline u32 jhash2(const u32* k, u32 length, u32 initval)
{
    u32 a, b, c;
    a = b = c = JHASH_INITVAL + (length << 2) + initval;
    while (length > 3) {
        a += k[0];
        b += k[1];
        c += k[2];
        jhash_detail::mix(a, b, c);
        length -= 3;
        k += 3;
    }
    switch (length) {
    case 3: c += k[2]; [[fallthrough]];
    case 2: b += k[1]; [[fallthrough]];
    case 1:
        a += k[0];
        jhash_detail::final(a, b, c);
        break;
    case 0:
        break;
    }
    return c;
}

}  // namespace varnu
