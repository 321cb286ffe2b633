// The crypto API's AES ("aes", "aes-generic"): one block at a time through the single-block
// cipher interface, each round one table step per state word (SubBytes, ShiftRows and
// MixColumns together), with the library's key expansion.
#include <varnu/byteorder.h>
#include <varnu/crypto/aes.h>
#include <varnu/crypto/aes_gf.h>
#include <varnu/errno.h>

#include "internal.h"

namespace varnu {

namespace {

using aes_gf::mul;
using aes_gf::sboxes;

constexpr u32 rol32(u32 w, unsigned s)
{
    return s ? (w << s) | (w >> (32 - s)) : w;
}

// Column bytes from the low byte up, for the forward and the inverse round.
constexpr u32 forward_column(u8 s)
{
    return u32(mul(s, 2)) | u32(s) << 8 | u32(s) << 16 | u32(mul(s, 3)) << 24;
}

constexpr u32 inverse_column(u8 s)
{
    return u32(mul(s, 0x0e)) | u32(mul(s, 0x09)) << 8 | u32(mul(s, 0x0d)) << 16 | u32(mul(s, 0x0b)) << 24;
}

// Sub-table 0's entry for S-box byte s (the last-round tables hold s itself); sub-table t is
// it rotated (the last-round tables: shifted) left by 8 t bits.
constexpr u32 round_entry(u32 column, unsigned t) { return rol32(column, 8 * t); }

static_assert(forward_column(sboxes.sbox[0]) == 0xa56363c6 && inverse_column(sboxes.inv_sbox[0]) == 0x50a7f451);
static_assert(round_entry(forward_column(sboxes.sbox[1]), 1) == 0x7c7cf884);

inline const aes_key_schedule* schedule_of(crypto_tfm* tfm)
{
    return static_cast<const aes_key_schedule*>(crypto_tfm_ctx(tfm));
}

inline unsigned b0(u32 w) { return w & 0xff; }
inline unsigned b1(u32 w) { return (w >> 8) & 0xff; }
inline unsigned b2(u32 w) { return (w >> 16) & 0xff; }
inline unsigned b3(u32 w) { return w >> 24; }

// The four sub-tables' addresses, each in a register of its own: a look-up is then one
// indexed load after the byte's extraction, instead of an add and a load.
struct round_bases {
    const u32* t[4];
    __always_inline explicit round_bases(const aes_round_table& tab)
    {
        for (int i = 0; i < 4; i++) {
            t[i] = tab.t[i];
            __asm__("" : "+r"(t[i]));
        }
    }
};

// One round: word j takes byte t from word j + t (encryption) or j - t (decryption).
template <int Dir>
__always_inline void aes_round(const round_bases& tab, u32* out, const u32* in, const u32* rk)
{
    const auto& t = tab.t;
    for (int j = 0; j < 4; j++)
        out[j] = t[0][b0(in[j])] ^ t[1][b1(in[(j + Dir) & 3])] ^ t[2][b2(in[(j + 2 * Dir) & 3])] ^
                 t[3][b3(in[(j + 3 * Dir) & 3])] ^ rk[j];
}

template <int Dir>
__always_inline void aes_run(const u32* rk, unsigned key_bytes, const aes_round_table& round_tab,
                             const aes_round_table& last_tab, u8* out, const u8* in)
{
    u32 a[4], b[4];
    for (int j = 0; j < 4; j++)
        a[j] = get_unaligned_le32(in + 4 * j) ^ rk[j];
    unsigned rounds = key_bytes > 24 ? 14 : key_bytes > 16 ? 12 : 10;
    round_bases round(round_tab);
    // Two rounds a pass, the state alternating between the two arrays.
    for (unsigned r = 1; r + 1 < rounds; r += 2) {
        aes_round<Dir>(round, b, a, rk + 4 * r);
        aes_round<Dir>(round, a, b, rk + 4 * r + 4);
    }
    aes_round<Dir>(round, b, a, rk + 4 * (rounds - 1));
    round_bases last(last_tab);
    aes_round<Dir>(last, a, b, rk + 4 * rounds);
    for (int j = 0; j < 4; j++)
        put_unaligned_le32(a[j], out + 4 * j);
}

}  // namespace

// The round tables (16 KiB) are built from the S-boxes when the cipher registers, before
// anything can reach it, rather than stored in the image.
alignas(32) aes_round_table crypto_ft_tab;
alignas(32) aes_round_table crypto_it_tab;
alignas(32) aes_round_table aes_last_round_tab;
alignas(32) aes_round_table aes_inv_last_round_tab;

namespace {

void build_round_tables()
{
    for (unsigned x = 0; x < 256; x++) {
        const u8 s = sboxes.sbox[x], r = sboxes.inv_sbox[x];
        const u32 f = forward_column(s), i = inverse_column(r);
        for (unsigned t = 0; t < 4; t++) {
            crypto_ft_tab.t[t][x] = round_entry(f, t);
            crypto_it_tab.t[t][x] = round_entry(i, t);
            aes_last_round_tab.t[t][x] = u32(s) << (8 * t);
            aes_inv_last_round_tab.t[t][x] = u32(r) << (8 * t);
        }
    }
}

}  // namespace

int crypto_aes_set_key(crypto_tfm* tfm, const u8* key, unsigned keylen)
{
    int err = aes_expandkey(static_cast<aes_key_schedule*>(crypto_tfm_ctx(tfm)), key, keylen);
    if (err)
        tfm->flags |= TFM_RES_BAD_KEY_LEN;
    return err;
}

void aes_generic_encrypt_block(crypto_tfm* tfm, u8* out, const u8* in)
{
    const aes_key_schedule* ctx = schedule_of(tfm);
    aes_run<1>(ctx->enc_schedule, ctx->key_bytes, crypto_ft_tab, aes_last_round_tab, out, in);
}

void aes_generic_decrypt_block(crypto_tfm* tfm, u8* out, const u8* in)
{
    const aes_key_schedule* ctx = schedule_of(tfm);
    aes_run<-1>(ctx->dec_schedule, ctx->key_bytes, crypto_it_tab, aes_inv_last_round_tab, out, in);
}

namespace {

crypto_alg aes_alg = {
    .flags = ALG_KIND_CIPHER,
    .block_size = AES_BLOCK_SIZE,
    .context_size = sizeof(aes_key_schedule),
    .align_mask = 0,
    .priority = 100,
    .name = "aes",
    .driver_name = "aes-generic",
    .kind_ops = {.cipher = {.min_key_size = AES_MIN_KEY_SIZE,
                            .max_key_size = AES_MAX_KEY_SIZE,
                            .set_key = crypto_aes_set_key,
                            .encrypt_block = aes_generic_encrypt_block,
                            .decrypt_block = aes_generic_decrypt_block}},
};

}  // namespace

int aes_generic_start()
{
    build_round_tables();
    return crypto_register_alg(&aes_alg);
}
void aes_generic_stop() { (void)crypto_unregister_alg(&aes_alg); }

}  // namespace varnu
