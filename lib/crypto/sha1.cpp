// SHA-1 block function (FIPS 180-4), with the message schedule in a rolling 16-word window.
#include <varnu/byteorder.h>
#include <varnu/compiler.h>
#include <varnu/crypto/sha1.h>

namespace varnu {

namespace {

constexpr u32 rol32(u32 w, unsigned s)
{
    return (w << s) | (w >> (32 - s));
}

// Step t of the compression: the round function and constant of its quarter, with W[t]
// loaded (t < 16) or expanded in place (W[t] lives at t mod 16). The caller renames the
// working variables, so after unrolling nothing moves between steps.
template <int T>
__always_inline void step(u32 a, u32& b, u32 c, u32 d, u32& e, const u8* data, u32* w)
{
    u32 wt;
    if constexpr (T < 16) {
        wt = get_unaligned_be32(data + 4 * T);
    } else {
        wt = rol32(w[(T - 3) & 15] ^ w[(T - 8) & 15] ^ w[(T - 14) & 15] ^ w[T & 15], 1);
    }
    w[T & 15] = wt;

    u32 f, k;
    if constexpr (T < 20) {
        f = d ^ (b & (c ^ d));  // Ch
        k = 0x5a827999;
    } else if constexpr (T < 40) {
        f = b ^ c ^ d;  // Parity
        k = 0x6ed9eba1;
    } else if constexpr (T < 60) {
        f = (b & c) | (d & (b | c));  // Maj
        k = 0x8f1bbcdc;
    } else {
        f = b ^ c ^ d;
        k = 0xca62c1d6;
    }
    e += rol32(a, 5) + f + k + wt;
    b = rol32(b, 30);
}

// Five steps bring the roles of the working variables back to where they started.
template <int T>
__always_inline void five_steps(u32& a, u32& b, u32& c, u32& d, u32& e, const u8* data, u32* w)
{
    step<T + 0>(a, b, c, d, e, data, w);
    step<T + 1>(e, a, b, c, d, data, w);
    step<T + 2>(d, e, a, b, c, data, w);
    step<T + 3>(c, d, e, a, b, data, w);
    step<T + 4>(b, c, d, e, a, data, w);
}

template <int... T>
__always_inline void all_steps(u32& a, u32& b, u32& c, u32& d, u32& e, const u8* data, u32* w)
{
    (five_steps<T * 5>(a, b, c, d, e, data, w), ...);
}

}  // namespace

void sha_init(u32* digest)
{
    digest[0] = 0x67452301;
    digest[1] = 0xefcdab89;
    digest[2] = 0x98badcfe;
    digest[3] = 0x10325476;
    digest[4] = 0xc3d2e1f0;
}

void sha_transform(u32* digest, const u8* data, u32* scratch)
{
    u32 a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];
    all_steps<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15>(a, b, c, d, e, data, scratch);
    digest[0] += a;
    digest[1] += b;
    digest[2] += c;
    digest[3] += d;
    digest[4] += e;
}

}  // namespace varnu
