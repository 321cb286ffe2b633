// Authenticated encryption with associated data: transforms with a key and a tag size, and
// requests whose source and destination lists carry the associated data before the text;
// with the building blocks of IV-generating templates.
#pragma once

#include <stddef.h>

#include <varnu/compiler.h>
#include <varnu/crypto/algapi.h>
#include <varnu/gfp.h>
#include <varnu/slab.h>

namespace varnu {

// Binds an algorithm's shared operations, a keyed transform and the requests that run on it. A
// request finds its transform through the common record in its base, and the transform finds its
// algorithm through the same record's alg pointer. Each of these steps back from an embedded base
// to the enclosing record by subtracting a fixed offset. A template instance embeds an algorithm
// in the same way, so code that starts from a transform can also reach the instance.
struct aead_transform;
struct aead_req;
struct skcipher_transform;

// Shared by the transforms made from it, so it holds limits and operations but no key or chosen
// tag size.
struct aead_algorithm {
    int (*set_key)(aead_transform* tfm, const u8* key, unsigned keylen) = {};
    int (*set_auth_size)(aead_transform* tfm, unsigned auth_size) = {};
    int (*encrypt)(aead_req* req) = {};
    int (*decrypt)(aead_req* req) = {};
    int (*init)(aead_transform* tfm) = {};
    void (*exit)(aead_transform* tfm) = {};
    u32 iv_size = {};
    u32 max_auth_size = {};
    u32 chunk_size = {};
    crypto_alg base = {};
};

// auth_size is this transform's current tag length, whereas the algorithm's max_auth_size is the
// upper bound.
struct aead_transform {
    u32 auth_size;
    u32 request_size;
    crypto_tfm base;
};
// The two u32 fields fill exactly these 8 bytes; a field added before base breaks the build here.
IMAGE_LAYOUT_ASSERT(offsetof(aead_transform, base) == 8);

struct aead_req {
    crypto_request_base base;
    u32 assoc_len;
    // With 100 bytes of text and a 16-byte tag, this is 100 to encrypt and 116 to decrypt;
    // assoc_len is counted separately.
    u32 crypt_len;  // plaintext for encryption; ciphertext and tag for decryption
    u8* iv;
    scatterlist* src;
    scatterlist* dst;
    // Usable length is the transform's request_size at allocation; sizeof(aead_req) doesn't
    // include it.
    alignas(8) unsigned char context[];
};

extern const crypto_type crypto_aead_type;

inline crypto_tfm* crypto_aead_tfm(aead_transform* tfm) { return &tfm->base; }
inline aead_transform* __crypto_aead_cast(crypto_tfm* tfm)
{
    // Valid only for a record embedded in an aead_transform; a null pointer would not stay null
    // after the subtraction.
    return reinterpret_cast<aead_transform*>(reinterpret_cast<u8*>(tfm) - offsetof(aead_transform, base));
}
inline aead_algorithm* __crypto_aead_alg(crypto_alg* alg)
{
    return reinterpret_cast<aead_algorithm*>(reinterpret_cast<u8*>(alg) - offsetof(aead_algorithm, base));
}
inline aead_algorithm* crypto_aead_alg(aead_transform* tfm) { return __crypto_aead_alg(tfm->base.alg); }
inline void* crypto_aead_ctx(aead_transform* tfm) { return crypto_tfm_ctx_aligned(&tfm->base); }
inline unsigned crypto_aead_ivsize(aead_transform* tfm) { return crypto_aead_alg(tfm)->iv_size; }
inline unsigned crypto_aead_authsize(aead_transform* tfm) { return tfm->auth_size; }
inline unsigned crypto_aead_maxauthsize(aead_transform* tfm) { return crypto_aead_alg(tfm)->max_auth_size; }
inline unsigned crypto_aead_chunksize(aead_transform* tfm) { return crypto_aead_alg(tfm)->chunk_size; }
inline unsigned crypto_aead_blocksize(aead_transform* tfm) { return tfm->base.alg->block_size; }
inline unsigned crypto_aead_alignmask(aead_transform* tfm) { return tfm->base.alg->align_mask; }
inline unsigned crypto_aead_reqsize(aead_transform* tfm) { return tfm->request_size; }
// Set this before requests are allocated: aead_request_alloc reads the size once, and existing
// requests do not grow.
inline void crypto_aead_set_reqsize(aead_transform* tfm, unsigned size) { tfm->request_size = size; }
inline u32 crypto_aead_get_flags(aead_transform* tfm) { return tfm->base.flags; }
// Adds to the flags already set; clearing takes crypto_aead_clear_flags.
inline void crypto_aead_set_flags(aead_transform* tfm, u32 flags) { tfm->base.flags |= flags; }
inline void crypto_aead_clear_flags(aead_transform* tfm, u32 flags) { tfm->base.flags &= ~flags; }

[[nodiscard]] aead_transform* crypto_alloc_aead(const char* name, u32 type, u32 mask);
inline void crypto_free_aead(aead_transform* tfm)
{
    // Null and error-encoded pointers are ignored, so a failed allocation's result can be passed
    // here.
    if (!IS_ERR_OR_NULL(tfm))
        crypto_destroy_tfm(tfm, crypto_aead_tfm(tfm));
}
int crypto_aead_setkey(aead_transform* tfm, const u8* key, unsigned keylen);
int crypto_aead_setauthsize(aead_transform* tfm, unsigned auth_size);
int crypto_aead_encrypt(aead_req* req);
int crypto_aead_decrypt(aead_req* req);

inline aead_transform* crypto_aead_reqtfm(aead_req* req) { return __crypto_aead_cast(req->base.tfm); }
inline void* aead_request_ctx(aead_req* req) { return req->context; }
inline void aead_request_set_tfm(aead_req* req, aead_transform* tfm) { req->base.tfm = crypto_aead_tfm(tfm); }
inline void aead_request_set_callback(aead_req* req, u32 flags, crypto_completion_t complete, void* data)
{
    req->base.complete = complete;
    req->base.data = data;
    // Replaces the request's flags as a whole, unlike the transform's flag setter, which ORs.
    req->base.flags = flags;
}
inline void aead_request_set_crypt(aead_req* req, scatterlist* src, scatterlist* dst, unsigned crypt_len, u8* iv)
{
    req->src = src;
    req->dst = dst;
    // assoc_len is left alone, so a reused request keeps its previous value until
    // aead_request_set_ad is called.
    req->crypt_len = crypt_len;
    req->iv = iv;
}
inline void aead_request_set_ad(aead_req* req, unsigned assoc_len) { req->assoc_len = assoc_len; }
[[nodiscard]] inline aead_req* aead_request_alloc(aead_transform* tfm, gfp_t gfp)
{
    // Zeroed, so the associated length starts at 0. With a request_size of 64, the block is
    // sizeof(aead_req) + 64 bytes.
    auto* req = static_cast<aead_req*>(kzalloc(sizeof(aead_req) + crypto_aead_reqsize(tfm), gfp));
    if (req)
        aead_request_set_tfm(req, tfm);
    return req;
}
// The context holds digests and key-dependent state: wiped before it goes.
void aead_request_free(aead_req* req);

[[nodiscard]] int crypto_register_aead(aead_algorithm* alg);
int crypto_unregister_aead(aead_algorithm* alg);
[[nodiscard]] int crypto_register_aeads(aead_algorithm* algs, int count);
void crypto_unregister_aeads(aead_algorithm* algs, int count);

// One block of memory seen two ways: as an algorithm to register, and as a generic instance whose
// base lies over the algorithm's base.
struct aead_inst {
    void (*free)(aead_inst* inst);
    union {
        struct {
            // Padding that pushes the instance to the offset of alg.base. Fields added to
            // aead_algorithm before base move both together.
            char head[offsetof(aead_algorithm, base)];
            alg_instance base;
        } s;
        aead_algorithm alg;
    };
};
inline alg_instance* aead_crypto_instance(aead_inst* inst) { return &inst->s.base; }
inline aead_inst* aead_inst_of(alg_instance* inst)
{
    return reinterpret_cast<aead_inst*>(reinterpret_cast<u8*>(inst) - offsetof(aead_inst, s.base));
}
inline void* aead_instance_ctx(aead_inst* inst) { return alg_instance_ctx(&inst->s.base); }
inline aead_inst* aead_alg_instance(aead_transform* tfm)
{
    // Only for transforms whose algorithm lives inside an aead_inst; for a standalone algorithm
    // the result would point at unrelated memory.
    return aead_inst_of(reinterpret_cast<alg_instance*>(tfm->base.alg));
}

[[nodiscard]] int aead_register_instance(alg_template* tmpl, aead_inst* inst);
[[nodiscard]] int crypto_grab_aead(alg_spawn* spawn, const char* name, u32 type, u32 mask);
inline void crypto_drop_aead(alg_spawn* spawn) { crypto_drop_spawn(spawn); }
[[nodiscard]] inline aead_transform* crypto_spawn_aead(alg_spawn* spawn)
{
    return static_cast<aead_transform*>(crypto_spawn_tfm2(spawn));
}
// The spawn must already hold an AEAD algorithm, since the cast checks nothing.
inline aead_algorithm* crypto_spawn_aead_alg(alg_spawn* spawn) { return __crypto_aead_alg(spawn->alg); }

// ---- IV generators: an instance around an inner AEAD algorithm with a random salt ----

struct aead_iv_gen_ctx {
    aead_transform* child;
    skcipher_transform* null;
    // sizeof(aead_iv_gen_ctx) excludes the salt, so a 12-byte IV needs 12 bytes on top of it.
    alignas(8) u8 salt[];  // iv_size bytes; the template adds them to the context size
};

[[nodiscard]] aead_inst* aead_geniv_alloc(alg_template* tmpl, crypto_attr** tb, u32 type, u32 mask);
void aead_geniv_free(aead_inst* inst);
[[nodiscard]] int aead_init_geniv(aead_transform* tfm);
void aead_exit_geniv(aead_transform* tfm);

}  // namespace varnu
