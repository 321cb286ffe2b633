// AES's field arithmetic and S-boxes as constant expressions, so that the library's byte
// tables and the cipher's round tables are built by the compiler from FIPS 197's definitions.
#pragma once

#include <varnu/types.h>

namespace varnu::aes_gf {

constexpr u8 xtime8(u8 b)
{
    return u8((b << 1) ^ ((b & 0x80) ? 0x1b : 0));
}

constexpr u8 rol8(u8 b, unsigned s)
{
    return u8((b << s) | (b >> (8 - s)));
}

// a * b in GF(2^8) with the polynomial x^8 + x^4 + x^3 + x + 1.
constexpr u8 mul(u8 a, u8 b)
{
    u8 p = 0;
    for (; b; b >>= 1, a = xtime8(a))
        if (b & 1)
            p ^= a;
    return p;
}

struct sbox_pair {
    u8 sbox[256];
    u8 inv_sbox[256];
};

// SubBytes is the multiplicative inverse in GF(2^8) followed by the affine map; the inverse
// comes from walking the powers of the generator 3 (log and antilog tables).
constexpr sbox_pair make_sboxes()
{
    u8 exp[256] = {}, log[256] = {};
    u8 p = 1;
    for (int i = 0; i < 255; i++) {
        exp[i] = p;
        log[p] = u8(i);
        p = u8(p ^ xtime8(p));
    }
    sbox_pair t = {};
    for (int i = 0; i < 256; i++) {
        u8 b = i ? exp[(255 - log[i]) % 255] : 0;
        u8 s = u8(b ^ rol8(b, 1) ^ rol8(b, 2) ^ rol8(b, 3) ^ rol8(b, 4) ^ 0x63);
        t.sbox[i] = s;
        t.inv_sbox[s] = u8(i);
    }
    return t;
}

inline constexpr sbox_pair sboxes = make_sboxes();

static_assert(sboxes.sbox[0x00] == 0x63 && sboxes.sbox[0x53] == 0xed && sboxes.sbox[0xff] == 0x16);
static_assert(sboxes.inv_sbox[0x00] == 0x52 && sboxes.inv_sbox[0x63] == 0x00);

}  // namespace varnu::aes_gf
