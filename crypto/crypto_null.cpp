// Algorithms that transform nothing: a cipher that copies its block, a compressor that
// copies its input, a digest with an empty result and "ecb(cipher_null)", which copies a
// request's data through the walker; and the shared transform of the last, which the AEAD
// templates copy associated data with. They stand in as children of templates and as cheap
// copies.
#include <varnu/crypto/hash.h>
#include <varnu/crypto/null.h>
#include <varnu/errno.h>
#include <varnu/mutex.h>
#include <varnu/string.h>

#include "internal.h"

namespace varnu {

namespace {

// Registers algorithms that leave data unchanged or produce nothing, and keeps one shared, counted
// skcipher transform. crypto_null_mod_init puts all of them in place or none. After that
// crypto_get_default_null_skcipher creates the shared transform on first use and
// crypto_put_default_null_skcipher frees it with the last user, both under one mutex. A request on
// it runs through ecb_cipher_null_copy, which copies only where source and destination differ.
int cipher_null_setkey(crypto_tfm* tfm, const u8* key, unsigned keylen)
{
    return 0;
}

// One byte is the whole block, as block_size is 1. With both key limits at 0,
// cipher_set_key_checked turns down a key of any other length.
void cipher_null_copy_byte(crypto_tfm* tfm, u8* dst, const u8* src)
{
    *dst = *src;
}

int compress_null_copy(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen)
{
    // *dlen is the room in dst on entry and the bytes written on return; on failure it keeps its
    // value.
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

int digest_null_setkey(crypto_shash* tfm, const u8* key, unsigned keylen)
{
    return 0;
}

int ecb_cipher_null_setkey(skcipher_transform* tfm, const u8* key, unsigned keylen)
{
    return 0;
}

// Serves as both encrypt and decrypt. Each step is consumed whole, hence the 0 passed to
// skcipher_walk_done, whose return value becomes the result once nbytes is 0.
int ecb_cipher_null_copy(skcipher_req* req)
{
    skcipher_walker walk;
    int err = skcipher_walk_virt(&walk, req, false);
    while (walk.nbytes) {
        // In-place requests need no copy, and memcpy must not be given overlapping memory.
        if (walk.src.virt.addr != walk.dst.virt.addr)
            memcpy(walk.dst.virt.addr, walk.src.virt.addr, walk.nbytes);
        err = skcipher_walk_done(&walk, 0);
    }
    return err;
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

skcipher_algorithm skcipher_null = {
    .set_key = ecb_cipher_null_setkey,
    .encrypt = ecb_cipher_null_copy,
    .decrypt = ecb_cipher_null_copy,
    .min_key_size = 0,
    .max_key_size = 0,
    .iv_size = 0,
    .base = {.block_size = 1, .priority = 100, .name = "ecb(cipher_null)", .driver_name = "ecb-cipher_null"},
};

constexpr int null_alg_count = int(sizeof(null_algs) / sizeof(null_algs[0]));

DEFINE_MUTEX(default_null_skcipher_lock);
// Guarded by default_null_skcipher_lock.
skcipher_transform* crypto_default_null_skcipher;
unsigned crypto_default_null_skcipher_users;

}  // namespace

skcipher_transform* crypto_get_default_null_skcipher()
{
    mutex_guard g(&default_null_skcipher_lock);
    skcipher_transform* tfm = crypto_default_null_skcipher;
    if (!tfm) {
        tfm = crypto_alloc_sync_skcipher("ecb(cipher_null)", 0, 0);
        // The error pointer is returned but not stored or counted, so the next caller tries again
        // and no put is due.
        if (IS_ERR(tfm))
            return tfm;
        crypto_default_null_skcipher = tfm;
    }
    crypto_default_null_skcipher_users++;
    return tfm;
}

// Call once for each successful get. The mutex is held through the free, so a concurrent get sees
// either the live transform or a null pointer, and in the second case creates a new one.
void crypto_put_default_null_skcipher()
{
    mutex_guard g(&default_null_skcipher_lock);
    if (!--crypto_default_null_skcipher_users) {
        crypto_free_skcipher(crypto_default_null_skcipher);
        crypto_default_null_skcipher = nullptr;
    }
}

int crypto_null_mod_init()
{
    int err = crypto_register_algs(null_algs, null_alg_count);
    if (err)
        return err;
    err = crypto_register_shash(&digest_null);
    if (err)
        goto out_unregister_algs;
    err = crypto_register_skcipher(&skcipher_null);
    if (err)
        goto out_unregister_shash;
    return 0;

// The labels fall through, undoing the registrations in reverse order from the point of failure.
out_unregister_shash:
    (void)crypto_unregister_shash(&digest_null);
out_unregister_algs:
    crypto_unregister_algs(null_algs, null_alg_count);
    return err;
}

void crypto_null_mod_fini()
{
    (void)crypto_unregister_skcipher(&skcipher_null);
    (void)crypto_unregister_shash(&digest_null);
    crypto_unregister_algs(null_algs, null_alg_count);
}

}  // namespace varnu
