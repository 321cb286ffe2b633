// AES (FIPS 197) block encryption and decryption with key expansion, on byte tables.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

constexpr unsigned AES_BLOCK_SIZE = 16;
constexpr unsigned AES_MIN_KEY_SIZE = 16;
constexpr unsigned AES_MAX_KEY_SIZE = 32;
constexpr unsigned AES_MAX_KEYLENGTH_U32 = 60;

// Round-key words hold four key bytes little-endian (byte 0 in the low bits).
struct aes_key_schedule {
    u32 enc_schedule[AES_MAX_KEYLENGTH_U32];  // 4 * (rounds + 1) words used
    u32 dec_schedule[AES_MAX_KEYLENGTH_U32];  // for the equivalent inverse cipher
    u32 key_bytes;                            // 16, 24 or 32; rounds = 6 + key_bytes / 4
};
IMAGE_LAYOUT_ASSERT(sizeof(aes_key_schedule) == 484);

// The FIPS 197 substitution box and its inverse, each on a cache line of its own.
extern const u8 crypto_aes_sbox[256];
extern const u8 crypto_aes_inv_sbox[256];

// 0, or -EINVAL (the schedule untouched) for a key length other than 16, 24 or 32.
[[nodiscard]] int aes_expandkey(aes_key_schedule* ctx, const u8* in_key, unsigned key_len);
void aes_encrypt(const aes_key_schedule* ctx, u8* out, const u8* in);
void aes_decrypt(const aes_key_schedule* ctx, u8* out, const u8* in);

// ---- the crypto API's "aes" (aes-generic): four 256-word round tables per direction ----

// Sub-table t of a round table is sub-table 0 rotated left by 8 t bits (the last-round
// tables: the S-box byte shifted left by 8 t).
struct aes_round_table {
    u32 t[4][256];
};
// Built by aes_generic_start, before the cipher registers.
extern aes_round_table crypto_ft_tab;
extern aes_round_table crypto_it_tab;
extern aes_round_table aes_last_round_tab;
extern aes_round_table aes_inv_last_round_tab;

struct crypto_tfm;
// 0, or -EINVAL with the transform's bad-key-length flag for a length other than 16, 24, 32.
int crypto_aes_set_key(crypto_tfm* tfm, const u8* key, unsigned keylen);
void aes_generic_encrypt_block(crypto_tfm* tfm, u8* out, const u8* in);
void aes_generic_decrypt_block(crypto_tfm* tfm, u8* out, const u8* in);
int aes_generic_start();
void aes_generic_stop();

}  // namespace varnu
