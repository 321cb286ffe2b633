// Algorithms that transform nothing: a cipher that copies its block, a compressor that
// copies its input and a digest with an empty result. They stand in as children of
// templates and as cheap copies.
#include <varnu/crypto/hash.h>
#include <varnu/errno.h>
#include <varnu/string.h>

#include "internal.h"

namespace varnu {

namespace {

int cipher_null_setkey(crypto_tfm* tfm, const u8* key, unsigned keylen)
{
    return 0;
}

void cipher_null_copy_byte(crypto_tfm* tfm, u8* dst, const u8* src)
{
    *dst = *src;
}

int compress_null_copy(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen)
{
    if (slen > *dlen)
        return -EINVAL;
    memcpy(dst, src, slen);
    *dlen = slen;
    return 0;
}

int digest_null_init(shash_state* state)
{
    return 0;
}

int digest_null_update(shash_state* state, const u8* data, unsigned len)
{
    return 0;
}

int digest_null_final(shash_state* state, u8* out)
{
    return 0;
}

int digest_null_finish(shash_state* state, const u8* data, unsigned len, u8* out)
{
    return 0;
}

int digest_null_setkey(shash_transform* tfm, const u8* key, unsigned keylen)
{
    return 0;
}

crypto_alg null_algs[] = {
    {
        .flags = ALG_KIND_CIPHER,
        .block_size = 1,
        .name = "cipher_null",
        .driver_name = "cipher_null-generic",
        .kind_ops = {.cipher = {.min_key_size = 0,
                                .max_key_size = 0,
                                .set_key = cipher_null_setkey,
                                .encrypt_block = cipher_null_copy_byte,
                                .decrypt_block = cipher_null_copy_byte}},
    },
    {
        .flags = ALG_KIND_COMPRESS,
        .block_size = 1,
        .name = "compress_null",
        .driver_name = "compress_null-generic",
        .kind_ops = {.compress = {.compress = compress_null_copy, .decompress = compress_null_copy}},
    },
};

shash_algorithm digest_null = {
    .init = digest_null_init,
    .update = digest_null_update,
    .final = digest_null_final,
    .finup = digest_null_finish,
    .digest = digest_null_finish,
    .set_key = digest_null_setkey,
    .desc_size = 0,
    .halg = {.digest_size = 0,
             .state_size = 0,
             .base = {.block_size = 1, .name = "digest_null", .driver_name = "digest_null-generic"}},
};

}  // namespace

// "ecb(cipher_null)" and the shared null cipher need the symmetric-cipher frontend, which is
// not built; they join this start routine with it.
int crypto_null_mod_init()
{
    int err = crypto_register_algs(null_algs, int(sizeof(null_algs) / sizeof(null_algs[0])));
    if (err)
        return err;
    err = crypto_register_shash(&digest_null);
    if (err) {
        crypto_unregister_algs(null_algs, int(sizeof(null_algs) / sizeof(null_algs[0])));
        return err;
    }
    return 0;
}

void crypto_null_mod_fini()
{
    (void)crypto_unregister_shash(&digest_null);
    crypto_unregister_algs(null_algs, int(sizeof(null_algs) / sizeof(null_algs[0])));
}

crypto_initcall(subsys, crypto_null_mod_init);

}  // namespace varnu
