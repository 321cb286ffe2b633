// Asymmetric key ciphers: public-key algorithms with a public or private key, a maximum
// output size, and encrypt, decrypt, sign and verify requests over scatterlists.
#pragma once

#include <stddef.h>

#include <varnu/crypto/algapi.h>
#include <varnu/gfp.h>
#include <varnu/slab.h>

namespace varnu {

// Carries public-key operations from a caller to the provider that implements them. A caller
// allocates a transform by name, sets a key, attaches a request to the transform and starts an
// operation. The operation follows the request's transform pointer to the common algorithm record,
// then steps back to the enclosing akcipher_algorithm and calls its function pointer. Templates
// use the instance and spawn helpers to wrap an inner algorithm in a new one with the same
// interface.
struct akcipher_req;

// The transform is the common record itself.
struct crypto_akcipher {
    crypto_tfm base;
};

struct akcipher_algorithm {
    int (*sign)(akcipher_req* req) = {};
    int (*verify)(akcipher_req* req) = {};
    int (*encrypt)(akcipher_req* req) = {};
    int (*decrypt)(akcipher_req* req) = {};
    int (*set_public_key)(crypto_akcipher* tfm, const void* key, unsigned keylen) = {};
    int (*set_private_key)(crypto_akcipher* tfm, const void* key, unsigned keylen) = {};
    u32 (*max_output_size)(crypto_akcipher* tfm) = {};
    int (*init)(crypto_akcipher* tfm) = {};
    void (*exit)(crypto_akcipher* tfm) = {};
    // Bytes of per-request context that akcipher_request_alloc adds behind the request header.
    u32 request_size = {};
    crypto_alg base = {};
};

// Verify: the source holds the signature (src_len bytes) followed by the expected digest
// (dst_len bytes); the destination list is null.
struct akcipher_req {
    crypto_request_base base;
    scatterlist* src;
    scatterlist* dst;
    u32 src_len;
    u32 dst_len;  // capacity in, produced length out
    alignas(8) unsigned char context[];
};

extern const crypto_type crypto_akcipher_type;

inline crypto_tfm* crypto_akcipher_tfm(crypto_akcipher* tfm) { return &tfm->base; }
inline akcipher_algorithm* __crypto_akcipher_alg(crypto_alg* alg)
{
    return reinterpret_cast<akcipher_algorithm*>(reinterpret_cast<u8*>(alg) - offsetof(akcipher_algorithm, base));
}
inline akcipher_algorithm* crypto_akcipher_alg(crypto_akcipher* tfm) { return __crypto_akcipher_alg(tfm->base.alg); }
// Rounds up by the algorithm's mask: with align_mask 15, a context at 0x1028 is used from 0x1030.
inline void* akcipher_tfm_ctx(crypto_akcipher* tfm) { return crypto_tfm_ctx_aligned(&tfm->base); }
inline unsigned crypto_akcipher_reqsize(crypto_akcipher* tfm) { return crypto_akcipher_alg(tfm)->request_size; }
// The cast holds because the common record is the sole member of crypto_akcipher, so both share
// one address.
inline crypto_akcipher* crypto_akcipher_reqtfm(akcipher_req* req) { return reinterpret_cast<crypto_akcipher*>(req->base.tfm); }
inline void* akcipher_request_ctx(akcipher_req* req) { return req->context; }

[[nodiscard]] crypto_akcipher* crypto_alloc_akcipher(const char* name, u32 type, u32 mask);
inline void crypto_free_akcipher(crypto_akcipher* tfm)
{
    // An error value from a failed allocation may be passed here; it is filtered out before a
    // member address is formed from it.
    if (!IS_ERR_OR_NULL(tfm))
        crypto_destroy_tfm(tfm, crypto_akcipher_tfm(tfm));
}

inline void akcipher_request_set_tfm(akcipher_req* req, crypto_akcipher* tfm) { req->base.tfm = &tfm->base; }
inline void akcipher_request_set_callback(akcipher_req* req, u32 flags, crypto_completion_t complete, void* data)
{
    req->base.complete = complete;
    req->base.data = data;
    req->base.flags = flags;
}
// The lists are kept by pointer and must outlive the operation. To verify a 256-byte signature
// over a 32-byte digest, pass src_len 256 and dst_len 32 with a source list covering 288 bytes.
// Where dst_len returns the produced length, set it again before reusing the request.
inline void akcipher_request_set_crypt(akcipher_req* req, scatterlist* src, scatterlist* dst, unsigned src_len,
                                       unsigned dst_len)
{
    req->src = src;
    req->dst = dst;
    req->src_len = src_len;
    req->dst_len = dst_len;
}
[[nodiscard]] inline akcipher_req* akcipher_request_alloc(crypto_akcipher* tfm, gfp_t gfp)
{
    // The context is sized for this transform's algorithm, so the request must not be moved to one
    // with a larger request_size.
    auto* req = static_cast<akcipher_req*>(kzalloc(sizeof(akcipher_req) + crypto_akcipher_reqsize(tfm), gfp));
    if (req)
        akcipher_request_set_tfm(req, tfm);
    return req;
}
// The context may hold padded or decrypted data: wiped before it goes.
void akcipher_request_free(akcipher_req* req);

// The provider's result comes back unchanged; a caller that must wait for an asynchronous one
// passes it to crypto_wait_req.
inline int crypto_akcipher_encrypt(akcipher_req* req) { return crypto_akcipher_alg(crypto_akcipher_reqtfm(req))->encrypt(req); }
inline int crypto_akcipher_decrypt(akcipher_req* req) { return crypto_akcipher_alg(crypto_akcipher_reqtfm(req))->decrypt(req); }
inline int crypto_akcipher_sign(akcipher_req* req) { return crypto_akcipher_alg(crypto_akcipher_reqtfm(req))->sign(req); }
inline int crypto_akcipher_verify(akcipher_req* req) { return crypto_akcipher_alg(crypto_akcipher_reqtfm(req))->verify(req); }
inline int crypto_akcipher_set_pub_key(crypto_akcipher* tfm, const void* key, unsigned keylen)
{
    return crypto_akcipher_alg(tfm)->set_public_key(tfm, key, keylen);
}
inline int crypto_akcipher_set_priv_key(crypto_akcipher* tfm, const void* key, unsigned keylen)
{
    return crypto_akcipher_alg(tfm)->set_private_key(tfm, key, keylen);
}
inline unsigned crypto_akcipher_maxsize(crypto_akcipher* tfm) { return crypto_akcipher_alg(tfm)->max_output_size(tfm); }

[[nodiscard]] int crypto_register_akcipher(akcipher_algorithm* alg);
int crypto_unregister_akcipher(akcipher_algorithm* alg);

// The union lays an alg_instance over the algorithm so that s.base.alg and alg.base are the same
// bytes. With 64-bit pointers head is 80 bytes: nine pointers, a 4-byte request_size and 4 of
// padding.
struct akcipher_instance {
    void (*free)(akcipher_instance* inst);
    union {
        struct {
            char head[offsetof(akcipher_algorithm, base)];
            alg_instance base;
        } s;
        akcipher_algorithm alg;
    };
};
inline alg_instance* akcipher_crypto_instance(akcipher_instance* inst) { return &inst->s.base; }
inline akcipher_instance* akcipher_instance_of(alg_instance* inst)
{
    return reinterpret_cast<akcipher_instance*>(reinterpret_cast<u8*>(inst) - offsetof(akcipher_instance, s.base));
}
// The context starts right after the union, so the allocation must be larger than the record by
// the context's size.
inline void* akcipher_instance_ctx(akcipher_instance* inst) { return alg_instance_ctx(&inst->s.base); }
inline akcipher_instance* akcipher_alg_instance(crypto_akcipher* tfm)
{
    // Valid only for a transform whose algorithm came from a template, since a plain crypto_alg
    // has no alg_instance around it.
    return akcipher_instance_of(reinterpret_cast<alg_instance*>(tfm->base.alg));
}

[[nodiscard]] int akcipher_register_instance(alg_template* tmpl, akcipher_instance* inst);
[[nodiscard]] int crypto_grab_akcipher(alg_spawn* spawn, const char* name, u32 type, u32 mask);
inline void crypto_drop_akcipher(alg_spawn* spawn) { crypto_drop_spawn(spawn); }
[[nodiscard]] inline crypto_akcipher* crypto_spawn_akcipher(alg_spawn* spawn)
{
    return static_cast<crypto_akcipher*>(crypto_spawn_tfm2(spawn));
}
// Needs spawn->alg to be set still, as the offset is subtracted without a null test.
inline akcipher_algorithm* crypto_spawn_akcipher_alg(alg_spawn* spawn) { return __crypto_akcipher_alg(spawn->alg); }

}  // namespace varnu
