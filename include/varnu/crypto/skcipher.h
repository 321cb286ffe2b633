// Symmetric key ciphers: the request frontend over scatterlists (native algorithms, and the
// legacy block-cipher kinds behind adapters) and the walker that implementations use to
// process a request in steps that never cross a page.
#pragma once

#include <stddef.h>

#include <varnu/compiler.h>
#include <varnu/crypto/algapi.h>
#include <varnu/crypto/scatterwalk.h>
#include <varnu/gfp.h>
#include <varnu/list.h>
#include <varnu/slab.h>

namespace varnu {

struct skcipher_transform;
struct skcipher_req;
struct aead_req;

// The largest IV, chunk and walk size: one eighth of a page.
constexpr unsigned MAX_CIPHER_UNIT = 512;
// A synchronous transform's requests may live on the stack: their context stays this small.
constexpr unsigned MAX_SYNC_SKCIPHER_REQSIZE = 384;

struct skcipher_algorithm {
    int (*set_key)(skcipher_transform* tfm, const u8* key, unsigned keylen) = {};
    int (*encrypt)(skcipher_req* req) = {};
    int (*decrypt)(skcipher_req* req) = {};
    int (*init)(skcipher_transform* tfm) = {};
    void (*exit)(skcipher_transform* tfm) = {};
    u32 min_key_size = {};
    u32 max_key_size = {};
    u32 iv_size = {};
    u32 chunk_size = {};  // the unit of a stream cipher; defaults to the block size
    u32 walk_size = {};   // bytes per walker step at least; defaults to the chunk size
    crypto_alg base = {};
};

struct skcipher_transform {
    int (*set_key)(skcipher_transform* tfm, const u8* key, unsigned keylen);
    int (*encrypt)(skcipher_req* req);
    int (*decrypt)(skcipher_req* req);
    u32 iv_size;
    u32 request_size;
    u32 key_size;  // the largest key; 0: the algorithm needs none
    crypto_tfm base;
};
IMAGE_LAYOUT_ASSERT(offsetof(skcipher_transform, base) == 24);

struct skcipher_req {
    crypto_request_base base;
    u32 crypt_len;
    u8* iv;
    scatterlist* src;
    scatterlist* dst;
    alignas(8) unsigned char context[];
};

extern const crypto_type crypto_skcipher_type;

inline crypto_tfm* crypto_skcipher_tfm(skcipher_transform* tfm) { return &tfm->base; }
inline skcipher_transform* __crypto_skcipher_cast(crypto_tfm* tfm)
{
    return reinterpret_cast<skcipher_transform*>(reinterpret_cast<u8*>(tfm) - offsetof(skcipher_transform, base));
}
inline skcipher_algorithm* __crypto_skcipher_alg(crypto_alg* alg)
{
    return reinterpret_cast<skcipher_algorithm*>(reinterpret_cast<u8*>(alg) - offsetof(skcipher_algorithm, base));
}
inline skcipher_algorithm* crypto_skcipher_alg(skcipher_transform* tfm) { return __crypto_skcipher_alg(tfm->base.alg); }
inline void* crypto_skcipher_ctx(skcipher_transform* tfm) { return crypto_tfm_ctx_aligned(&tfm->base); }
inline unsigned crypto_skcipher_ivsize(skcipher_transform* tfm) { return tfm->iv_size; }
inline unsigned crypto_skcipher_blocksize(skcipher_transform* tfm) { return tfm->base.alg->block_size; }
inline unsigned crypto_skcipher_alignmask(skcipher_transform* tfm) { return tfm->base.alg->align_mask; }
inline unsigned crypto_skcipher_reqsize(skcipher_transform* tfm) { return tfm->request_size; }
inline void crypto_skcipher_set_reqsize(skcipher_transform* tfm, unsigned size) { tfm->request_size = size; }
inline u32 crypto_skcipher_get_flags(skcipher_transform* tfm) { return tfm->base.flags; }
inline void crypto_skcipher_set_flags(skcipher_transform* tfm, u32 flags) { tfm->base.flags |= flags; }
inline void crypto_skcipher_clear_flags(skcipher_transform* tfm, u32 flags) { tfm->base.flags &= ~flags; }
// The chunk and walk sizes of a native algorithm; a legacy one walks by its block size.
unsigned crypto_skcipher_chunksize(skcipher_transform* tfm);
unsigned crypto_skcipher_walksize(skcipher_transform* tfm);

[[nodiscard]] skcipher_transform* crypto_alloc_skcipher(const char* name, u32 type, u32 mask);
[[nodiscard]] skcipher_transform* crypto_alloc_sync_skcipher(const char* name, u32 type, u32 mask);
inline void crypto_free_skcipher(skcipher_transform* tfm)
{
    if (!IS_ERR_OR_NULL(tfm))
        crypto_destroy_tfm(tfm, crypto_skcipher_tfm(tfm));
}
int crypto_has_skcipher2(const char* name, u32 type, u32 mask);
int crypto_skcipher_setkey(skcipher_transform* tfm, const u8* key, unsigned keylen);
int crypto_skcipher_encrypt(skcipher_req* req);
int crypto_skcipher_decrypt(skcipher_req* req);

inline skcipher_transform* crypto_skcipher_reqtfm(skcipher_req* req) { return __crypto_skcipher_cast(req->base.tfm); }
inline void* skcipher_request_ctx(skcipher_req* req) { return req->context; }
inline void skcipher_request_set_tfm(skcipher_req* req, skcipher_transform* tfm) { req->base.tfm = crypto_skcipher_tfm(tfm); }
inline void skcipher_request_set_callback(skcipher_req* req, u32 flags, crypto_completion_t complete, void* data)
{
    req->base.complete = complete;
    req->base.data = data;
    req->base.flags = flags;
}
inline void skcipher_request_set_crypt(skcipher_req* req, scatterlist* src, scatterlist* dst, unsigned len, void* iv)
{
    req->src = src;
    req->dst = dst;
    req->crypt_len = len;
    req->iv = static_cast<u8*>(iv);
}
[[nodiscard]] inline skcipher_req* skcipher_request_alloc(skcipher_transform* tfm, gfp_t gfp)
{
    auto* req = static_cast<skcipher_req*>(kzalloc(sizeof(skcipher_req) + crypto_skcipher_reqsize(tfm), gfp));
    if (req)
        skcipher_request_set_tfm(req, tfm);
    return req;
}
// The context may hold key-dependent state: wiped before it goes.
void skcipher_request_free(skcipher_req* req);

// A request for a synchronous transform on the stack.
#define SYNC_SKCIPHER_REQUEST_ON_STACK(name, tfm_)                                                   \
    alignas(8) unsigned char __##name##_space[sizeof(::varnu::skcipher_req) +                       \
                                              ::varnu::MAX_SYNC_SKCIPHER_REQSIZE] = {};             \
    ::varnu::skcipher_req* name = reinterpret_cast<::varnu::skcipher_req*>(__##name##_space);      \
    ::varnu::skcipher_request_set_tfm(name, (tfm_))

[[nodiscard]] int crypto_register_skcipher(skcipher_algorithm* alg);
int crypto_unregister_skcipher(skcipher_algorithm* alg);
[[nodiscard]] int crypto_register_skciphers(skcipher_algorithm* algs, int count);
void crypto_unregister_skciphers(skcipher_algorithm* algs, int count);

// A template instance: the frontend record overlays the instance so that its embedded
// crypto_alg is the instance's.
struct skcipher_inst {
    void (*free)(skcipher_inst* inst);
    union {
        struct {
            char head[offsetof(skcipher_algorithm, base)];
            alg_instance base;
        } s;
        skcipher_algorithm alg;
    };
};
inline alg_instance* skcipher_crypto_instance(skcipher_inst* inst) { return &inst->s.base; }
inline skcipher_inst* skcipher_inst_of(alg_instance* inst)
{
    return reinterpret_cast<skcipher_inst*>(reinterpret_cast<u8*>(inst) - offsetof(skcipher_inst, s.base));
}
inline void* skcipher_instance_ctx(skcipher_inst* inst) { return alg_instance_ctx(&inst->s.base); }
inline skcipher_inst* skcipher_alg_instance(skcipher_transform* tfm)
{
    return skcipher_inst_of(reinterpret_cast<alg_instance*>(tfm->base.alg));
}

[[nodiscard]] int skcipher_register_instance(alg_template* tmpl, skcipher_inst* inst);
[[nodiscard]] int crypto_grab_skcipher(alg_spawn* spawn, const char* name, u32 type, u32 mask);
inline void crypto_drop_skcipher(alg_spawn* spawn) { crypto_drop_spawn(spawn); }
[[nodiscard]] inline skcipher_transform* crypto_spawn_skcipher(alg_spawn* spawn)
{
    return static_cast<skcipher_transform*>(crypto_spawn_tfm2(spawn));
}
inline skcipher_algorithm* crypto_spawn_skcipher_alg(alg_spawn* spawn) { return __crypto_skcipher_alg(spawn->alg); }
// The IV and chunk sizes of an algorithm the frontend serves, native or legacy.
unsigned crypto_skcipher_alg_ivsize(crypto_alg* alg);
unsigned crypto_skcipher_alg_chunksize(crypto_alg* alg);
// An instance around one single-block cipher, named "tmpl(cipher)"; the template sets the
// operations and registers it (or frees it with its `free`). The inner algorithm is stored
// through `cipher_out` with a reference, which the template drops when it is done with it.
[[nodiscard]] skcipher_inst* skcipher_alloc_instance_simple(alg_template* tmpl, crypto_attr** tb,
                                                           crypto_alg** cipher_out);
// The inner single-block transform of a simple instance's transform.
inline crypto_tfm* skcipher_cipher_simple(skcipher_transform* tfm)
{
    return *static_cast<crypto_tfm**>(crypto_skcipher_ctx(tfm));
}

// ---- the walker ----

constexpr unsigned SKW_PHYS = 0x1;   // page mode: steps hand out pages, writes may be deferred
constexpr unsigned SKW_SLOW = 0x2;   // the step is one block in a bounce buffer
constexpr unsigned SKW_COPY = 0x4;   // the step went through the bounce page
constexpr unsigned SKW_DIFF = 0x8;   // source and destination were mapped apart
constexpr unsigned SKW_SLEEP = 0x10;

struct skcipher_walker {
    crypto_walk_point src;
    crypto_walk_point dst;
    scatter_walk in;
    scatter_walk out;
    unsigned nbytes;  // bytes of the current step
    unsigned total;   // bytes left, the current step included
    list_head buffers;  // skw_pending_write records (page mode)
    u8* page;
    u8* buffer;
    u8* caller_iv;
    u8* iv;
    unsigned iv_size;
    unsigned flags;
    unsigned block_size;
    unsigned stride;
    unsigned align_mask;
};

// Each returns 0 with `nbytes` set for the first step (0 when there is nothing to do), or a
// negative error.
[[nodiscard]] int skcipher_walk_virt(skcipher_walker* walk, skcipher_req* req, bool atomic);
[[nodiscard]] int skcipher_walk_async(skcipher_walker* walk, skcipher_req* req);
[[nodiscard]] int skcipher_walk_aead(skcipher_walker* walk, aead_req* req, bool atomic);
[[nodiscard]] int skcipher_walk_aead_encrypt(skcipher_walker* walk, aead_req* req, bool atomic);
[[nodiscard]] int skcipher_walk_aead_decrypt(skcipher_walker* walk, aead_req* req, bool atomic);
// `err`: the bytes of the step left unprocessed, or a negative error that ends the walk.
int skcipher_walk_done(skcipher_walker* walk, int err);
void skcipher_walk_complete(skcipher_walker* walk, int err);
inline void skcipher_walk_atomise(skcipher_walker* walk) { walk->flags &= ~SKW_SLEEP; }

// The larger of `start` and the page base of the span's last byte: a buffer with at least
// length + (length - 1) bytes after `start` holds a span there that crosses no page.
inline u8* page_safe_spot(u8* start, unsigned len)
{
    uintptr_t last = (reinterpret_cast<uintptr_t>(start) + len - 1) & ~(uintptr_t(PAGE_SIZE) - 1);
    return reinterpret_cast<u8*>(max(reinterpret_cast<uintptr_t>(start), last));
}

inline u8* crypto_align_ptr(u8* p, unsigned long align_mask)
{
    return reinterpret_cast<u8*>((reinterpret_cast<uintptr_t>(p) + align_mask) & ~uintptr_t(align_mask));
}

}  // namespace varnu
