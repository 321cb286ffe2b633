// The single-block cipher and single-call compression kinds: the operations their
// transforms carry, with the key and block bounces that alignment needs.
#include <varnu/errno.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include "internal.h"

namespace varnu {

namespace {

// Installs and runs the operations of single-block ciphers and single-call compressors.
// cipher_attach_ops or compress_attach_ops must fill a transform's ops first; the crypto_cipher_*
// and crypto_comp_* calls then only dispatch through them. Keys pass a length check, and keys or
// blocks that miss the algorithm's alignment go through a temporary copy that is wiped afterwards.
inline const cipher_alg_ops* cipher_of(crypto_tfm* tfm) { return &tfm->alg->kind_ops.cipher; }

int cipher_set_key_checked(crypto_tfm* tfm, const u8* key, unsigned keylen)
{
    const cipher_alg_ops* cia = cipher_of(tfm);
    unsigned long align_mask = crypto_tfm_alg_alignmask(tfm);
    // Result flags of an earlier call are cleared first, so a bad-length mark tells only of this
    // key.
    tfm->flags &= ~TFM_RES_MASK;
    if (keylen < cia->min_key_size || keylen > cia->max_key_size) {
        tfm->flags |= TFM_RES_BAD_KEY_LEN;
        return -EINVAL;
    }
    if (!(reinterpret_cast<uintptr_t>(key) & align_mask))
        return cia->set_key(tfm, key, keylen);

    // The extra align_mask bytes leave room to round up: a 32-byte key with mask 15 takes 47, and
    // the aligned start is at most 15 bytes in.
    size_t len = keylen + align_mask;
    auto* buffer = static_cast<u8*>(kmalloc(len, GFP_ATOMIC));
    if (!buffer)
        return -ENOMEM;
    auto* aligned = reinterpret_cast<u8*>((reinterpret_cast<uintptr_t>(buffer) + align_mask) & ~align_mask);
    memcpy(aligned, key, keylen);
    int ret = cia->set_key(tfm, aligned, keylen);
    // Runs whether or not set_key succeeded, so no key copy goes back to the allocator.
    crypto_wipe(buffer, len);
    kfree(buffer);
    return ret;
}

// The largest block and alignment mask of this kind bound the stack bounce: 16 + 15.
template <bool Encrypt>
void cipher_block_checked(crypto_tfm* tfm, u8* dst, const u8* src)
{
    const cipher_alg_ops* cia = cipher_of(tfm);
    auto fn = Encrypt ? cia->encrypt_block : cia->decrypt_block;
    uintptr_t align_mask = crypto_tfm_alg_alignmask(tfm);
    // ORing the addresses tests both at once: if dst ends in 0x0 and src in 0x4, the OR masked
    // with 15 is 4 and the bounce is taken.
    if (!((reinterpret_cast<uintptr_t>(dst) | reinterpret_cast<uintptr_t>(src)) & align_mask)) {
        fn(tfm, dst, src);
        return;
    }
    unsigned size = crypto_tfm_alg_blocksize(tfm);
    u8 buffer[16 + 15];
    auto* tmp = reinterpret_cast<u8*>((reinterpret_cast<uintptr_t>(buffer) + align_mask) & ~align_mask);
    memcpy(tmp, src, size);
    // The block is transformed in place, so the algorithm's function must allow dst and src to be
    // equal.
    fn(tfm, tmp, tmp);
    memcpy(dst, tmp, size);
    crypto_wipe(buffer, sizeof(buffer));
}

constexpr auto* cipher_encrypt_block_checked = &cipher_block_checked<true>;
constexpr auto* cipher_decrypt_block_checked = &cipher_block_checked<false>;

int compress_call(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen)
{
    return tfm->alg->kind_ops.compress.compress(tfm, src, slen, dst, dlen);
}

int decompress_call(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen)
{
    return tfm->alg->kind_ops.compress.decompress(tfm, src, slen, dst, dlen);
}

}  // namespace

int cipher_attach_ops(crypto_tfm* tfm)
{
    cipher_tfm_ops* ops = &tfm->ops.cipher;
    const cipher_alg_ops* cia = cipher_of(tfm);
    ops->set_key = cipher_set_key_checked;
    // Without an alignment mask the algorithm's functions are installed directly, which saves the
    // per-block address check.
    if (crypto_tfm_alg_alignmask(tfm)) {
        ops->encrypt_one = cipher_encrypt_block_checked;
        ops->decrypt_one = cipher_decrypt_block_checked;
    } else {
        ops->encrypt_one = cia->encrypt_block;
        ops->decrypt_one = cia->decrypt_block;
    }
    return 0;
}

int compress_attach_ops(crypto_tfm* tfm)
{
    tfm->ops.compress.compress = compress_call;
    tfm->ops.compress.decompress = decompress_call;
    return 0;
}

int crypto_cipher_setkey(crypto_tfm* tfm, const u8* key, unsigned keylen)
{
    return tfm->ops.cipher.set_key(tfm, key, keylen);
}

void crypto_cipher_encrypt_one(crypto_tfm* tfm, u8* dst, const u8* src)
{
    tfm->ops.cipher.encrypt_one(tfm, dst, src);
}

void crypto_cipher_decrypt_one(crypto_tfm* tfm, u8* dst, const u8* src)
{
    tfm->ops.cipher.decrypt_one(tfm, dst, src);
}

int crypto_comp_compress(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen)
{
    return tfm->ops.compress.compress(tfm, src, slen, dst, dlen);
}

int crypto_comp_decompress(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen)
{
    return tfm->ops.compress.decompress(tfm, src, slen, dst, dlen);
}

}  // namespace varnu
