// Message digests and keyed hashes: the synchronous frontend over linear buffers with a
// caller-held state, and the asynchronous frontend over scatterlist requests. Every
// synchronous hash also serves the asynchronous interface.
#pragma once

#include <stddef.h>

#include <varnu/compiler.h>
#include <varnu/crypto/algapi.h>
#include <varnu/gfp.h>
#include <varnu/slab.h>

namespace varnu {

// Two hash frontends share one algorithm description, hash_alg_common. A synchronous call takes
// only a shash_state, whose transform leads to the algorithm record, while an asynchronous call
// takes an ahash_req, whose transform carries its own operation pointers. The generic core deals
// in embedded crypto_tfm and crypto_alg records, and the cast helpers step back from those to the
// enclosing frontend record, so each helper is valid only for its own kind. A request or state
// must have its transform set before any operation. Template instances overlay the same algorithm
// records, and the hash walker turns a request's scatterlist into chunks.
struct scatterlist;
struct page;

constexpr unsigned HASH_MAX_DIGESTSIZE = 64;
constexpr unsigned HASH_MAX_STATESIZE = 512;
// 360 bytes of state plus the header of a synchronous state.
constexpr unsigned HASH_MAX_DESCSIZE = 368;

// The part both hash records share.
struct hash_alg_common {
    u32 digest_size = {};
    u32 state_size = {};
    // This stays the last member here, as halg stays last in both algorithm records. The instance
    // unions lay an alg_instance over this spot, and a field added behind it could share bytes
    // with that instance.
    crypto_alg base = {};
};

// ---- synchronous ----
struct shash_transform {
    u32 desc_size;
    crypto_tfm base;
};
// The 4-byte desc_size is followed by 4 bytes of padding, so the embedded transform is not at the
// start of the record. Code must convert with the cast helper and not reinterpret the pointer.
IMAGE_LAYOUT_ASSERT(offsetof(shash_transform, base) == 8);

// The caller's operation state: the transform, then desc_size bytes of the algorithm's.
struct shash_state {
    // Must be set before the first call, because the operations receive just the state and find
    // the algorithm through it.
    shash_transform* tfm;
    // The alignment puts this at byte 8 with 4-byte or 8-byte pointers alike. The on-stack macro
    // therefore reserves 8 + 368 = 376 bytes.
    alignas(8) unsigned char context[];
};

// Members default to null or zero, so a definition names just what it provides.
struct shash_algorithm {
    int (*init)(shash_state* state) = {};
    int (*update)(shash_state* state, const u8* data, unsigned len) = {};
    int (*final)(shash_state* state, u8* out) = {};
    // Takes the last data and writes the digest, standing for update followed by final; digest
    // stands for init as well.
    int (*finup)(shash_state* state, const u8* data, unsigned len, u8* out) = {};
    int (*digest)(shash_state* state, const u8* data, unsigned len, u8* out) = {};
    int (*export_state)(shash_state* state, void* out) = {};
    int (*import_state)(shash_state* state, const void* in) = {};
    // The key goes to the transform and not to a state, so it is shared by all states that point
    // to that transform.
    int (*set_key)(shash_transform* tfm, const u8* key, unsigned keylen) = {};
    // The on-stack macro reserves HASH_MAX_DESCSIZE bytes without looking at the transform, so a
    // larger value would overrun such a state.
    u32 desc_size = {};
    hash_alg_common halg = {};
};

inline crypto_tfm* crypto_shash_tfm(shash_transform* tfm) { return &tfm->base; }
inline shash_transform* __crypto_shash_cast(crypto_tfm* tfm)
{
    return reinterpret_cast<shash_transform*>(reinterpret_cast<u8*>(tfm) - offsetof(shash_transform, base));
}
inline shash_algorithm* __crypto_shash_alg(crypto_alg* alg)
{
    // Subtracts the nested offset of halg.base, which counts the operation pointers, desc_size and
    // the two size fields. An asynchronous algorithm has a different layout in front of its
    // crypto_alg, so passing one here gives a wrong address.
    return reinterpret_cast<shash_algorithm*>(reinterpret_cast<u8*>(alg) -
                                              offsetof(shash_algorithm, halg.base));
}
inline shash_algorithm* crypto_shash_alg(shash_transform* tfm) { return __crypto_shash_alg(tfm->base.alg); }
// Data that lives as long as the transform; shash_state_ctx gives the data of a single operation.
inline void* crypto_shash_ctx(shash_transform* tfm) { return crypto_tfm_ctx_aligned(&tfm->base); }
inline void* shash_state_ctx(shash_state* state) { return state->context; }
inline unsigned crypto_shash_digestsize(shash_transform* tfm) { return crypto_shash_alg(tfm)->halg.digest_size; }
inline unsigned crypto_shash_statesize(shash_transform* tfm) { return crypto_shash_alg(tfm)->halg.state_size; }
// Reads the transform's own figure, not the algorithm's field of the same name, so room for a
// state must be sized from this one.
inline unsigned crypto_shash_descsize(shash_transform* tfm) { return tfm->desc_size; }
inline unsigned crypto_shash_blocksize(shash_transform* tfm) { return tfm->base.alg->block_size; }
inline unsigned crypto_shash_alignmask(shash_transform* tfm) { return tfm->base.alg->align_mask; }
inline u32 crypto_shash_get_flags(shash_transform* tfm) { return tfm->base.flags; }

[[nodiscard]] shash_transform* crypto_alloc_shash(const char* name, u32 type, u32 mask);
inline void crypto_free_shash(shash_transform* tfm)
{
    // The result of a failed allocation may be passed in and is ignored. The destroy call needs
    // both the start of the frontend record and the transform embedded in it, since their
    // addresses differ.
    if (!IS_ERR_OR_NULL(tfm))
        crypto_destroy_tfm(tfm, crypto_shash_tfm(tfm));
}
int crypto_shash_setkey(shash_transform* tfm, const u8* key, unsigned keylen);
int crypto_shash_init(shash_state* state);
int crypto_shash_update(shash_state* state, const u8* data, unsigned len);
int crypto_shash_final(shash_state* state, u8* out);
int crypto_shash_finup(shash_state* state, const u8* data, unsigned len, u8* out);
int crypto_shash_digest(shash_state* state, const u8* data, unsigned len, u8* out);
int crypto_shash_export(shash_state* state, void* out);
int crypto_shash_import(shash_state* state, const void* in);
bool crypto_shash_alg_has_setkey(shash_algorithm* alg);

// A state for `tfm` on the stack: room for the largest descriptor any algorithm may ask for.
#define SHASH_STATE_ON_STACK(name, tfm_)                                                     \
    alignas(8) unsigned char __##name##_space[sizeof(::varnu::shash_state) +                 \
                                              ::varnu::HASH_MAX_DESCSIZE] = {};             \
    ::varnu::shash_state* name = reinterpret_cast<::varnu::shash_state*>(__##name##_space); \
    name->tfm = (tfm_)

[[nodiscard]] int crypto_register_shash(shash_algorithm* alg);
int crypto_unregister_shash(shash_algorithm* alg);
[[nodiscard]] int crypto_register_shashes(shash_algorithm* algs, int count);
void crypto_unregister_shashes(shash_algorithm* algs, int count);

// A template instance of a synchronous hash: the frontend record overlays the instance so
// that its embedded crypto_alg is the instance's.
struct shash_instance {
    void (*free)(shash_instance* inst);
    union {
        struct {
            // Filler exactly as long as the fields before halg.base, so s.base and alg.halg.base
            // begin at the same address. The length is computed, so it follows changes to
            // shash_algorithm.
            char head[offsetof(shash_algorithm, halg.base)];
            alg_instance base;
        } s;
        shash_algorithm alg;
    };
};
inline alg_instance* shash_crypto_instance(shash_instance* inst) { return &inst->s.base; }
// The inverse of shash_crypto_instance. The offset covers the free pointer as well as the filler,
// so the result is the pointer that free expects.
inline shash_instance* shash_instance_of(alg_instance* inst)
{
    return reinterpret_cast<shash_instance*>(reinterpret_cast<u8*>(inst) - offsetof(shash_instance, s.base));
}
inline void* shash_instance_ctx(shash_instance* inst) { return alg_instance_ctx(&inst->s.base); }

struct shash_spawn {
    alg_spawn base;
};

[[nodiscard]] int shash_register_instance(alg_template* tmpl, shash_instance* inst);
void shash_free_instance(alg_instance* inst);
[[nodiscard]] int crypto_init_shash_spawn(shash_spawn* spawn, hash_alg_common* alg, alg_instance* inst);
[[nodiscard]] shash_algorithm* shash_attr_alg(crypto_attr* rta, u32 type, u32 mask);
inline void crypto_drop_shash(shash_spawn* spawn) { crypto_drop_spawn(&spawn->base); }
[[nodiscard]] inline shash_transform* crypto_spawn_shash(shash_spawn* spawn)
{
    // The spawn call's result is taken as the start of the frontend record, so no offset is
    // subtracted as in __crypto_shash_cast.
    return static_cast<shash_transform*>(crypto_spawn_tfm2(&spawn->base));
}

extern const crypto_type crypto_shash_type;

// ---- asynchronous ----
struct ahash_req;
struct ahash_saved_req;

// The operations are held per transform, so callers need not know which kind of algorithm is
// behind it. That matters because a synchronous hash can serve this interface too.
struct ahash_transform {
    int (*init)(ahash_req* req);
    int (*update)(ahash_req* req);
    int (*final)(ahash_req* req);
    int (*finup)(ahash_req* req);
    int (*digest)(ahash_req* req);
    int (*export_state)(ahash_req* req, void* out);
    int (*import_state)(ahash_req* req, const void* in);
    int (*set_key)(ahash_transform* tfm, const u8* key, unsigned keylen);
    // Bytes of private context that follow each request; ahash_request_alloc adds them to the size
    // of the request.
    u32 request_size;
    crypto_tfm base;
};
// The value fits 4-byte pointers: eight of them and request_size take 36 bytes, which 8-byte
// alignment rounds up to 40.
IMAGE_LAYOUT_ASSERT(offsetof(ahash_transform, base) == 40);

struct ahash_algorithm {
    int (*init)(ahash_req* req) = {};
    int (*update)(ahash_req* req) = {};
    int (*final)(ahash_req* req) = {};
    int (*finup)(ahash_req* req) = {};
    int (*digest)(ahash_req* req) = {};
    int (*export_state)(ahash_req* req, void* out) = {};
    int (*import_state)(ahash_req* req, const void* in) = {};
    int (*set_key)(ahash_transform* tfm, const u8* key, unsigned keylen) = {};
    hash_alg_common halg = {};
};

struct ahash_req {
    crypto_request_base base;
    u32 length;  // bytes to hash
    scatterlist* src;
    u8* result;
    ahash_saved_req* saved;  // internal: the caller's fields during a bounce, null when idle
    // Holds request_size bytes for the transform named in base, so a request allocated for one
    // transform must not be moved to another that needs more.
    alignas(8) unsigned char context[];
};

inline crypto_tfm* crypto_ahash_tfm(ahash_transform* tfm) { return &tfm->base; }
inline ahash_transform* __crypto_ahash_cast(crypto_tfm* tfm)
{
    return reinterpret_cast<ahash_transform*>(reinterpret_cast<u8*>(tfm) - offsetof(ahash_transform, base));
}
inline hash_alg_common* __crypto_hash_alg_common(crypto_alg* alg)
{
    // Steps back only within the common part, so it works for synchronous and asynchronous
    // algorithms alike.
    return reinterpret_cast<hash_alg_common*>(reinterpret_cast<u8*>(alg) - offsetof(hash_alg_common, base));
}
inline ahash_algorithm* __crypto_ahash_alg(crypto_alg* alg)
{
    // Valid only when the algorithm really is an ahash_algorithm; for a synchronous hash behind an
    // asynchronous transform the address would be wrong.
    return reinterpret_cast<ahash_algorithm*>(reinterpret_cast<u8*>(alg) -
                                              offsetof(ahash_algorithm, halg.base));
}
// The size helpers below go through the common part for this reason: the algorithm may be of
// either kind.
inline hash_alg_common* crypto_hash_alg_common(ahash_transform* tfm) { return __crypto_hash_alg_common(tfm->base.alg); }
inline unsigned crypto_ahash_digestsize(ahash_transform* tfm) { return crypto_hash_alg_common(tfm)->digest_size; }
inline unsigned crypto_ahash_statesize(ahash_transform* tfm) { return crypto_hash_alg_common(tfm)->state_size; }
inline unsigned crypto_ahash_alignmask(ahash_transform* tfm) { return tfm->base.alg->align_mask; }
inline unsigned crypto_ahash_reqsize(ahash_transform* tfm) { return tfm->request_size; }
inline u32 crypto_ahash_get_flags(ahash_transform* tfm) { return tfm->base.flags; }
inline void* crypto_ahash_ctx(ahash_transform* tfm) { return crypto_tfm_ctx_aligned(&tfm->base); }
inline ahash_transform* crypto_ahash_reqtfm(ahash_req* req) { return __crypto_ahash_cast(req->base.tfm); }
inline void* ahash_request_ctx(ahash_req* req) { return req->context; }

[[nodiscard]] ahash_transform* crypto_alloc_ahash(const char* name, u32 type, u32 mask);
inline void crypto_free_ahash(ahash_transform* tfm)
{
    if (!IS_ERR_OR_NULL(tfm))
        crypto_destroy_tfm(tfm, crypto_ahash_tfm(tfm));
}
int crypto_has_ahash(const char* name, u32 type, u32 mask);
int crypto_ahash_setkey(ahash_transform* tfm, const u8* key, unsigned keylen);
int crypto_ahash_final(ahash_req* req);
int crypto_ahash_finup(ahash_req* req);
int crypto_ahash_digest(ahash_req* req);
// Init, update, export and import jump straight through the transform's pointers, without a null
// check.
inline int crypto_ahash_init(ahash_req* req) { return crypto_ahash_reqtfm(req)->init(req); }
inline int crypto_ahash_update(ahash_req* req) { return crypto_ahash_reqtfm(req)->update(req); }
inline int crypto_ahash_export(ahash_req* req, void* out) { return crypto_ahash_reqtfm(req)->export_state(req, out); }
inline int crypto_ahash_import(ahash_req* req, const void* in) { return crypto_ahash_reqtfm(req)->import_state(req, in); }
bool crypto_hash_alg_has_setkey(hash_alg_common* halg);

inline void ahash_request_set_tfm(ahash_req* req, ahash_transform* tfm) { req->base.tfm = crypto_ahash_tfm(tfm); }
[[nodiscard]] inline ahash_req* ahash_request_alloc(ahash_transform* tfm, gfp_t gfp)
{
    // Zeroed memory leaves saved null, which marks the request as idle. With a request_size of
    // 128, the block is the request header plus 128 bytes.
    auto* req = static_cast<ahash_req*>(kzalloc(sizeof(ahash_req) + crypto_ahash_reqsize(tfm), gfp));
    // On exhaustion the caller gets null and not an error pointer, unlike the transform
    // allocators, so the two need different checks.
    if (req)
        ahash_request_set_tfm(req, tfm);
    return req;
}
// The context holds a hash state: it is wiped before the request goes.
void ahash_request_free(ahash_req* req);
inline void ahash_request_set_callback(ahash_req* req, u32 flags, crypto_completion_t complete, void* data)
{
    req->base.complete = complete;
    req->base.data = data;
    // Replaces the flags as a whole, so flags set earlier are lost unless passed again.
    req->base.flags = flags;
}
inline void ahash_request_set_crypt(ahash_req* req, scatterlist* src, u8* result, unsigned length)
{
    // Only the pointers are stored, so the list and the result buffer must stay valid until the
    // operation has completed.
    req->src = src;
    req->length = length;
    req->result = result;
}

[[nodiscard]] int crypto_register_ahash(ahash_algorithm* alg);
int crypto_unregister_ahash(ahash_algorithm* alg);
[[nodiscard]] int crypto_register_ahashes(ahash_algorithm* algs, int count);
void crypto_unregister_ahashes(ahash_algorithm* algs, int count);

struct ahash_instance {
    void (*free)(ahash_instance* inst);
    union {
        struct {
            // The same overlay as in shash_instance, measured on ahash_algorithm, whose differing
            // layout gives another length.
            char head[offsetof(ahash_algorithm, halg.base)];
            alg_instance base;
        } s;
        ahash_algorithm alg;
    };
};
inline alg_instance* ahash_crypto_instance(ahash_instance* inst) { return &inst->s.base; }
inline void* ahash_instance_ctx(ahash_instance* inst) { return alg_instance_ctx(&inst->s.base); }

struct crypto_ahash_spawn {
    alg_spawn base;
};

[[nodiscard]] int ahash_register_instance(alg_template* tmpl, ahash_instance* inst);
void ahash_free_instance(alg_instance* inst);
[[nodiscard]] int crypto_init_ahash_spawn(crypto_ahash_spawn* spawn, hash_alg_common* alg, alg_instance* inst);
// Returns the common part, not an ahash_algorithm, because a synchronous hash may also be found
// here; crypto_init_ahash_spawn accepts that same type.
[[nodiscard]] hash_alg_common* ahash_attr_alg(crypto_attr* rta, u32 type, u32 mask);

extern const crypto_type crypto_ahash_type;

// Synchronous hashing of an asynchronous request's data.
int shash_ahash_update(ahash_req* req, shash_state* state);
int shash_ahash_finup(ahash_req* req, shash_state* state);
int shash_ahash_digest(ahash_req* req, shash_state* state);

// ---- the hash walker: a request's source, chunk by chunk, each within one page ----
struct hash_walker {
    char* data;
    unsigned offset;  // in the current page
    unsigned align_mask;
    page* pg;
    unsigned entry_len;  // bytes left in the current entry
    unsigned total;      // bytes left after the current entry
    scatterlist* sg;
    unsigned flags;
};

// Each returns the next chunk's byte count, 0 at the end, or a negative error.
int crypto_hash_walk_first(ahash_req* req, hash_walker* walk);
int crypto_ahash_walk_first(ahash_req* req, hash_walker* walk);
// Takes the outcome of hashing the current chunk as err and yields the next count, so a loop runs
// while the result is positive and then returns it as 0 or the error.
int crypto_hash_walk_done(hash_walker* walk, int err);
// Both counts must be zero: with entry_len 0 and total 100 the entry is used up, but 100 bytes
// follow in later entries, so this is false.
inline bool crypto_hash_walk_last(const hash_walker* walk) { return !(walk->entry_len | walk->total); }

}  // namespace varnu
