// AES block cipher with two 256-byte tables: SubBytes and ShiftRows by byte lookups,
// MixColumns and InvMixColumns as arithmetic on a column packed into one word.
#include <varnu/byteorder.h>
#include <varnu/crypto/aes.h>
#include <varnu/crypto/aes_gf.h>
#include <varnu/errno.h>

namespace varnu {

namespace {

// The e500's data cache line.
constexpr unsigned CACHE_LINE = 32;

using aes_gf::sboxes;
using aes_gf::xtime8;

constexpr u8 sbox_entry(unsigned i)
{
    return sboxes.sbox[i];
}
constexpr u8 inv_sbox_entry(unsigned i)
{
    return sboxes.inv_sbox[i];
}

// The table data is built by the compiler from the field arithmetic above, entry by entry.
#define AES_T4(f, i) f(i), f(i + 1), f(i + 2), f(i + 3)
#define AES_T16(f, i) AES_T4(f, i), AES_T4(f, i + 4), AES_T4(f, i + 8), AES_T4(f, i + 12)
#define AES_T64(f, i) AES_T16(f, i), AES_T16(f, i + 16), AES_T16(f, i + 32), AES_T16(f, i + 48)
#define AES_T256(f) AES_T64(f, 0), AES_T64(f, 64), AES_T64(f, 128), AES_T64(f, 192)

}  // namespace

alignas(CACHE_LINE) const u8 crypto_aes_sbox[256] = {AES_T256(sbox_entry)};
alignas(CACHE_LINE) const u8 crypto_aes_inv_sbox[256] = {AES_T256(inv_sbox_entry)};

#undef AES_T4
#undef AES_T16
#undef AES_T64
#undef AES_T256

namespace {


// The preload positions: in each group of four the entries xor to zero, so xoring them into
// the state changes nothing but touches every cache line of the table first.
constexpr u8 enc_preload[4][4] = {{0, 64, 134, 195}, {16, 82, 158, 221}, {32, 96, 160, 234},
                                  {48, 112, 186, 241}};
constexpr u8 dec_preload[4][4] = {{0, 64, 129, 200}, {16, 83, 150, 212}, {32, 96, 160, 236},
                                  {48, 112, 187, 247}};

constexpr bool preload_is_neutral(const u8 (&pos)[4][4], u8 (*entry)(unsigned))
{
    for (const auto& g : pos)
        if (entry(g[0]) ^ entry(g[1]) ^ entry(g[2]) ^ entry(g[3]))
            return false;
    return true;
}
static_assert(preload_is_neutral(enc_preload, sbox_entry));
static_assert(preload_is_neutral(dec_preload, inv_sbox_entry));

constexpr u32 ror32(u32 w, unsigned s)
{
    return (w >> s) | (w << (32 - s));
}

// Each byte of the word times x (resp. x^2) in GF(2^8).
constexpr u32 mul_by_x(u32 w)
{
    return ((w & 0x7f7f7f7f) << 1) ^ (((w & 0x80808080) >> 7) * 0x1b);
}
constexpr u32 mul_by_x2(u32 w)
{
    return ((w & 0x3f3f3f3f) << 2) ^ (((w & 0x80808080) >> 7) * 0x36) ^
           (((w & 0x40404040) >> 6) * 0x1b);
}

// Column bytes a0..a3 from the low byte up: b_i = 2a_i ^ 3a_(i+1) ^ a_(i+2) ^ a_(i+3).
constexpr u32 mix_columns(u32 x)
{
    u32 y = mul_by_x(x) ^ ror32(x, 16);
    return y ^ ror32(x ^ y, 8);
}

// InvMixColumns factors into MixColumns after multiplying by 4x^2 + 5.
constexpr u32 inv_mix_columns(u32 x)
{
    u32 y = mul_by_x2(x);
    return mix_columns(x ^ y ^ ror32(y, 16));
}

static_assert(mix_columns(0x455313db) == 0xbca14d8e);  // FIPS 197 style column db 13 53 45
static_assert(inv_mix_columns(mix_columns(0x01020304)) == 0x01020304);

inline u32 subw(u32 w)
{
    return u32(crypto_aes_sbox[w & 0xff]) | u32(crypto_aes_sbox[(w >> 8) & 0xff]) << 8 |
           u32(crypto_aes_sbox[(w >> 16) & 0xff]) << 16 | u32(crypto_aes_sbox[w >> 24]) << 24;
}

// SubBytes and ShiftRows for output column c: row r comes from column c + r.
inline u32 subshift(const u32* st, int c)
{
    const u8* sb = crypto_aes_sbox;
    return u32(sb[st[c] & 0xff]) | u32(sb[(st[(c + 1) & 3] >> 8) & 0xff]) << 8 |
           u32(sb[(st[(c + 2) & 3] >> 16) & 0xff]) << 16 | u32(sb[st[(c + 3) & 3] >> 24]) << 24;
}

// InvSubBytes and InvShiftRows: row r comes from column c - r.
inline u32 inv_subshift(const u32* st, int c)
{
    const u8* isb = crypto_aes_inv_sbox;
    return u32(isb[st[c] & 0xff]) | u32(isb[(st[(c + 3) & 3] >> 8) & 0xff]) << 8 |
           u32(isb[(st[(c + 2) & 3] >> 16) & 0xff]) << 16 | u32(isb[st[(c + 1) & 3] >> 24]) << 24;
}

// Through a volatile view, so that the compiler cannot fold the neutral xors away.
inline void preload(u32* st, const u8* table, const u8 (&pos)[4][4])
{
    const volatile u8* t = table;
    for (int c = 0; c < 4; c++)
        st[c] ^= t[pos[c][0]] ^ t[pos[c][1]] ^ t[pos[c][2]] ^ t[pos[c][3]];
}

}  // namespace

int aes_expandkey(aes_key_schedule* ctx, const u8* in_key, unsigned key_len)
{
    if (key_len != 16 && key_len != 24 && key_len != 32)
        return -EINVAL;

    const unsigned kwords = key_len / 4;
    const unsigned rounds = 6 + kwords;
    const unsigned total = 4 * (rounds + 1);
    u32* rk = ctx->enc_schedule;

    ctx->key_bytes = key_len;
    for (unsigned i = 0; i < kwords; i++)
        rk[i] = get_unaligned_le32(in_key + 4 * i);

    u8 rcon = 1;
    for (unsigned i = kwords; i < total; i++) {
        u32 t = rk[i - 1];
        if (i % kwords == 0) {
            // RotWord moves byte 1 into byte 0: a right rotation of the little-endian word.
            t = subw(ror32(t, 8)) ^ rcon;
            rcon = xtime8(rcon);
        } else if (kwords == 8 && i % 8 == 4) {
            t = subw(t);
        }
        rk[i] = rk[i - kwords] ^ t;
    }

    u32* dk = ctx->dec_schedule;
    for (unsigned j = 0; j < 4; j++) {
        dk[j] = rk[4 * rounds + j];
        dk[4 * rounds + j] = rk[j];
    }
    for (unsigned r = 1; r < rounds; r++)
        for (unsigned j = 0; j < 4; j++)
            dk[4 * r + j] = inv_mix_columns(rk[4 * (rounds - r) + j]);
    return 0;
}

void aes_encrypt(const aes_key_schedule* ctx, u8* out, const u8* in)
{
    const u32* rk = ctx->enc_schedule;
    const unsigned rounds = 6 + ctx->key_bytes / 4;
    u32 st[4], t[4];

    for (int c = 0; c < 4; c++)
        st[c] = get_unaligned_le32(in + 4 * c) ^ rk[c];
    preload(st, crypto_aes_sbox, enc_preload);

    for (unsigned r = 1; r < rounds; r++) {
        rk += 4;
        for (int c = 0; c < 4; c++)
            t[c] = mix_columns(subshift(st, c)) ^ rk[c];
        for (int c = 0; c < 4; c++)
            st[c] = t[c];
    }
    rk += 4;
    for (int c = 0; c < 4; c++)
        t[c] = subshift(st, c) ^ rk[c];
    for (int c = 0; c < 4; c++)
        put_unaligned_le32(t[c], out + 4 * c);
}

void aes_decrypt(const aes_key_schedule* ctx, u8* out, const u8* in)
{
    const u32* rk = ctx->dec_schedule;
    const unsigned rounds = 6 + ctx->key_bytes / 4;
    u32 st[4], t[4];

    for (int c = 0; c < 4; c++)
        st[c] = get_unaligned_le32(in + 4 * c) ^ rk[c];
    preload(st, crypto_aes_inv_sbox, dec_preload);

    for (unsigned r = 1; r < rounds; r++) {
        rk += 4;
        for (int c = 0; c < 4; c++)
            t[c] = inv_mix_columns(inv_subshift(st, c)) ^ rk[c];
        for (int c = 0; c < 4; c++)
            st[c] = t[c];
    }
    rk += 4;
    for (int c = 0; c < 4; c++)
        t[c] = inv_subshift(st, c) ^ rk[c];
    for (int c = 0; c < 4; c++)
        put_unaligned_le32(t[c], out + 4 * c);
}

}  // namespace varnu
