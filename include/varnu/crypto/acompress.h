// Request-based compression: the synchronous scatterlist compressor (linear buffers with a
// per-request context, staged through a shared scratch pair) and the asynchronous frontend
// over scatterlists, through which users reach both kinds.
#pragma once

#include <stddef.h>

#include <varnu/compiler.h>
#include <varnu/crypto/algapi.h>

namespace varnu {

struct acomp_req;
struct acomp_transform;

// Requests and their buffers are bounded by the scratch buffers' size.
constexpr unsigned SCOMP_SCRATCH_SIZE = 131072;

// The transform is the common record itself.
struct crypto_scomp {
    crypto_tfm base;
};

struct scomp_algorithm {
    void* (*alloc_context)(crypto_scomp* tfm) = {};
    void (*free_context)(crypto_scomp* tfm, void* ctx) = {};
    int (*compress)(crypto_scomp* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen, void* ctx) = {};
    int (*decompress)(crypto_scomp* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen, void* ctx) = {};
    crypto_alg base = {};
};

struct acomp_algorithm {
    int (*compress)(acomp_req* req) = {};
    int (*decompress)(acomp_req* req) = {};
    void (*free_output)(scatterlist* sgl) = {};
    int (*init)(acomp_transform* tfm) = {};
    void (*exit)(acomp_transform* tfm) = {};
    u32 request_size = {};
    crypto_alg base = {};
};

struct acomp_transform {
    int (*compress)(acomp_req* req);
    int (*decompress)(acomp_req* req);
    void (*free_output)(scatterlist* sgl);
    u32 request_size;
    crypto_tfm base;
};
IMAGE_LAYOUT_ASSERT(offsetof(acomp_transform, base) == 16);

// The destination list belongs to the request and goes with it.
constexpr u32 ACOMP_ALLOC_OUTPUT = 0x1;

struct acomp_req {
    crypto_request_base base;
    scatterlist* src;
    scatterlist* dst;  // null: the compressor allocates one of the produced length
    u32 src_len;
    u32 dst_len;
    u32 flags;
    alignas(8) unsigned char context[];
};

extern const crypto_type crypto_acomp_type;
extern const crypto_type crypto_scomp_type;

inline crypto_tfm* crypto_acomp_tfm(acomp_transform* tfm) { return &tfm->base; }
inline acomp_transform* __crypto_acomp_cast(crypto_tfm* tfm)
{
    return reinterpret_cast<acomp_transform*>(reinterpret_cast<u8*>(tfm) - offsetof(acomp_transform, base));
}
inline acomp_transform* crypto_acomp_reqtfm(acomp_req* req) { return __crypto_acomp_cast(req->base.tfm); }
inline void* acomp_request_ctx(acomp_req* req) { return req->context; }
inline scomp_algorithm* crypto_scomp_alg(crypto_scomp* tfm)
{
    return reinterpret_cast<scomp_algorithm*>(reinterpret_cast<u8*>(tfm->base.alg) - offsetof(scomp_algorithm, base));
}

[[nodiscard]] acomp_transform* crypto_alloc_acomp(const char* name, u32 type, u32 mask);
inline void crypto_free_acomp(acomp_transform* tfm)
{
    if (!IS_ERR_OR_NULL(tfm))
        crypto_destroy_tfm(tfm, crypto_acomp_tfm(tfm));
}
// A zeroed request bound to `tfm` (may sleep); null on failure.
[[nodiscard]] acomp_req* acomp_request_alloc(acomp_transform* tfm);
void acomp_request_free(acomp_req* req);
inline void acomp_request_set_callback(acomp_req* req, u32 flags, crypto_completion_t complete, void* data)
{
    req->base.complete = complete;
    req->base.data = data;
    req->base.flags = flags;
}
inline void acomp_request_set_params(acomp_req* req, scatterlist* src, scatterlist* dst, unsigned slen, unsigned dlen)
{
    req->src = src;
    req->dst = dst;
    req->src_len = slen;
    req->dst_len = dlen;
    if (!dst)
        req->flags |= ACOMP_ALLOC_OUTPUT;
}
inline int crypto_acomp_compress(acomp_req* req) { return crypto_acomp_reqtfm(req)->compress(req); }
inline int crypto_acomp_decompress(acomp_req* req) { return crypto_acomp_reqtfm(req)->decompress(req); }

[[nodiscard]] int crypto_register_acomp(acomp_algorithm* alg);
int crypto_unregister_acomp(acomp_algorithm* alg);
[[nodiscard]] int crypto_register_acomps(acomp_algorithm* algs, int count);
void crypto_unregister_acomps(acomp_algorithm* algs, int count);
[[nodiscard]] int crypto_register_scomp(scomp_algorithm* alg);
int crypto_unregister_scomp(scomp_algorithm* alg);
[[nodiscard]] int crypto_register_scomps(scomp_algorithm* algs, int count);
void crypto_unregister_scomps(scomp_algorithm* algs, int count);

// The frontend's view of a scatterlist compressor (scompress.cpp).
int scomp_as_acomp_attach(crypto_tfm* tfm);
[[nodiscard]] void* scomp_request_context_new(acomp_req* req);
void scomp_request_context_free(acomp_req* req);

}  // namespace varnu
