// Raw RSA ("rsa", "rsa-generic"): keys from PKCS#1 DER blobs, the public operation
// (m^e mod n) as encrypt and the private one (c^d mod n) as decrypt. Padding is the
// pkcs1pad template's.
#include <varnu/crypto/akcipher.h>
#include <varnu/crypto/rsa.h>
#include <varnu/errno.h>
#include <varnu/mpi.h>

#include "internal.h"

namespace varnu {

namespace {

struct rsa_key_numbers {
    mpi_number* n;
    mpi_number* e;
    mpi_number* d;  // null for a public key
};
IMAGE_LAYOUT_ASSERT(sizeof(rsa_key_numbers) == 12);

inline rsa_key_numbers* rsa_ctx(crypto_akcipher* tfm) { return static_cast<rsa_key_numbers*>(akcipher_tfm_ctx(tfm)); }

void rsa_key_numbers_clear(rsa_key_numbers* key)
{
    mpi_free(key->d);
    mpi_free(key->e);
    mpi_free(key->n);
    key->d = nullptr;
    key->e = nullptr;
    key->n = nullptr;
}

// The modulus is counted in 32-bit words whatever the library's limb, so that every build
// accepts the same keys: 1985 to 2048 significant bits count as 2048.
bool rsa_modulus_bits_allowed(mpi_number* n)
{
    switch (mpi_get_size32(n) * 32) {
    case 512:
    case 1024:
    case 1536:
    case 2048:
    case 3072:
    case 4096:
        return true;
    default:
        return false;
    }
}

// The numbers of a parsed key: d (for a private key), e and n, then the modulus check.
int rsa_take_numbers(rsa_key_numbers* key, const rsa_key_fields* raw, bool private_key)
{
    if (private_key && !(key->d = mpi_read_raw_data(raw->d, raw->d_sz)))
        goto nomem;
    if (!(key->e = mpi_read_raw_data(raw->e, raw->e_sz)))
        goto nomem;
    if (!(key->n = mpi_read_raw_data(raw->n, raw->n_sz)))
        goto nomem;
    if (!rsa_modulus_bits_allowed(key->n)) {
        rsa_key_numbers_clear(key);
        return -EINVAL;
    }
    return 0;
nomem:
    rsa_key_numbers_clear(key);
    return -ENOMEM;
}

int rsa_install_key(crypto_akcipher* tfm, const void* key, unsigned keylen, bool private_key)
{
    rsa_key_numbers* numbers = rsa_ctx(tfm);
    rsa_key_fields raw;
    // The old key is gone even when the new one is refused.
    rsa_key_numbers_clear(numbers);
    int ret = private_key ? rsa_parse_priv_key(&raw, key, keylen) : rsa_parse_pub_key(&raw, key, keylen);
    if (!ret)
        ret = rsa_take_numbers(numbers, &raw, private_key);
    crypto_wipe(&raw, sizeof(raw));
    return ret;
}

int rsa_install_public_key(crypto_akcipher* tfm, const void* key, unsigned keylen)
{
    return rsa_install_key(tfm, key, keylen, false);
}

int rsa_install_private_key(crypto_akcipher* tfm, const void* key, unsigned keylen)
{
    return rsa_install_key(tfm, key, keylen, true);
}

u32 rsa_modulus_bytes(crypto_akcipher* tfm) { return mpi_get_size32(rsa_ctx(tfm)->n) * 4; }

int rsa_exponentiate(mpi_number* result, mpi_number* input, mpi_number* exponent, mpi_number* n)
{
    if (mpi_cmp_ui(input, 0) < 0 || mpi_cmp(input, n) >= 0)
        return -EINVAL;
    return mpi_powm(result, input, exponent, n);
}

int rsa_run(akcipher_req* req, bool private_op)
{
    rsa_key_numbers* key = rsa_ctx(crypto_akcipher_reqtfm(req));
    mpi_number* result = mpi_alloc();
    if (!result)
        return -ENOMEM;
    mpi_number* exponent = private_op ? key->d : key->e;
    mpi_number* input = nullptr;
    int ret = -EINVAL;
    if (!key->n || !exponent)
        goto out;
    ret = -ENOMEM;
    input = mpi_read_raw_from_sgl(req->src, req->src_len);
    if (!input)
        goto out;
    ret = rsa_exponentiate(result, input, exponent, key->n);
    if (ret)
        goto out;
    int sign;
    ret = mpi_write_to_sgl(result, req->dst, req->dst_len, &sign);
    if (!ret && sign)
        ret = -EBADMSG;
out:
    mpi_free(input);
    mpi_free(result);
    return ret;
}

int rsa_public_op(akcipher_req* req) { return rsa_run(req, false); }
int rsa_private_op(akcipher_req* req) { return rsa_run(req, true); }

void rsa_tfm_release(crypto_akcipher* tfm) { rsa_key_numbers_clear(rsa_ctx(tfm)); }

akcipher_algorithm rsa_alg = {
    .encrypt = rsa_public_op,
    .decrypt = rsa_private_op,
    .set_public_key = rsa_install_public_key,
    .set_private_key = rsa_install_private_key,
    .max_output_size = rsa_modulus_bytes,
    .exit = rsa_tfm_release,
    .request_size = 0,
    .base = {.context_size = sizeof(rsa_key_numbers), .priority = 100, .name = "rsa", .driver_name = "rsa-generic"},
};

}  // namespace

int rsa_start()
{
    int err = crypto_register_akcipher(&rsa_alg);
    if (err)
        return err;
    err = crypto_register_template(&rsa_pkcs1pad_tmpl);
    if (err) {
        (void)crypto_unregister_akcipher(&rsa_alg);
        return err;
    }
    return 0;
}

void rsa_stop()
{
    crypto_unregister_template(&rsa_pkcs1pad_tmpl);
    (void)crypto_unregister_akcipher(&rsa_alg);
}

}  // namespace varnu
