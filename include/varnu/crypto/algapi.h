// The crypto API core: algorithm records, frontend types, transforms, templates, instances
// and spawns, and the calls that register, look up and instantiate them.
//
// Every implementation is one `crypto_alg` (static in its provider). Frontend records embed it
// as their last member; a frontend transform is one allocation of the frontend's header
// fields, the common `crypto_tfm` and the private context.
#pragma once

#include <stddef.h>

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/completion.h>
#include <varnu/err.h>
#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

struct module;
struct seq_file;
struct skbuff;
struct notifier_block;

// ---- kinds and flags of crypto_alg::flags ----
constexpr u32 ALG_KIND_MASK = 0x0000000f;
constexpr u32 ALG_KIND_CIPHER = 0x1;
constexpr u32 ALG_KIND_COMPRESS = 0x2;
constexpr u32 ALG_KIND_AEAD = 0x3;
constexpr u32 ALG_KIND_BLKCIPHER = 0x4;
constexpr u32 ALG_KIND_SKCIPHER = 0x5;
constexpr u32 ALG_KIND_ACOMPRESS = 0xa;
constexpr u32 ALG_KIND_SCOMPRESS = 0xb;
constexpr u32 ALG_KIND_RNG = 0xc;
constexpr u32 ALG_KIND_AKCIPHER = 0xd;
constexpr u32 ALG_KIND_SHASH = 0xe;
constexpr u32 ALG_KIND_AHASH = 0xf;
// Family masks: both hash codes (and both compressor codes); all block-cipher codes.
constexpr u32 ALG_KIND_HASH_MASK = 0xe;
constexpr u32 ALG_KIND_BLKCIPHER_MASK = 0xc;

constexpr u32 ALGF_LARVAL = 0x10;
constexpr u32 ALGF_DEAD = 0x20;
constexpr u32 ALGF_DYING = 0x40;
constexpr u32 ALGF_MORIBUND = ALGF_DEAD | ALGF_DYING;
constexpr u32 ALGF_ASYNC = 0x80;
constexpr u32 ALGF_NEED_FALLBACK = 0x100;
constexpr u32 ALGF_TESTED = 0x400;
constexpr u32 ALGF_INSTANCE = 0x800;
constexpr u32 ALGF_INTERNAL = 0x2000;
constexpr u32 ALGF_OPTIONAL_KEY = 0x4000;
constexpr u32 ALGF_NO_LOAD = 0x8000;

// ---- crypto_tfm::flags ----
constexpr u32 TFM_NEED_KEY = 0x00000001;
constexpr u32 TFM_REQ_MASK = 0x000fff00;
constexpr u32 TFM_REQ_MAY_SLEEP = 0x00000200;
constexpr u32 TFM_REQ_MAY_BACKLOG = 0x00000400;
constexpr u32 TFM_RES_MASK = 0xfff00000;
constexpr u32 TFM_RES_BAD_KEY_LEN = 0x00200000;
constexpr u32 TFM_RES_BAD_BLOCK_LEN = 0x00800000;

constexpr size_t CRYPTO_MAX_ALG_NAME = 128;
// The largest alignment mask of any algorithm.
constexpr unsigned CRYPTO_MAX_ALIGN_MASK = 63;

// Registry events on crypto_chain.
constexpr unsigned long ALG_MSG_REQUEST = 0;   // data: the lookup larval
constexpr unsigned long ALG_MSG_REGISTER = 1;  // data: the algorithm being registered
constexpr unsigned long ALG_MSG_LOADED = 2;    // data: the test larval

struct crypto_tfm;
struct crypto_alg;
struct alg_instance;
struct scatterlist;
struct blkcipher_call;
struct ablkcipher_req;

// Per-kind data of the kinds without a frontend.
struct cipher_alg_ops {
    u32 min_key_size;
    u32 max_key_size;
    int (*set_key)(crypto_tfm* tfm, const u8* key, unsigned keylen);
    void (*encrypt_block)(crypto_tfm* tfm, u8* dst, const u8* src);
    void (*decrypt_block)(crypto_tfm* tfm, u8* dst, const u8* src);
};

struct compress_alg_ops {
    int (*compress)(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen);
    int (*decompress)(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen);
};

// The legacy block-cipher kinds (synchronous and asynchronous).
struct blkcipher_alg_ops {
    int (*set_key)(crypto_tfm* tfm, const u8* key, unsigned keylen);
    int (*encrypt)(blkcipher_call* call, scatterlist* dst, scatterlist* src, unsigned nbytes);
    int (*decrypt)(blkcipher_call* call, scatterlist* dst, scatterlist* src, unsigned nbytes);
    u32 min_key_size;
    u32 max_key_size;
    u32 iv_size;
};

struct ablkcipher_alg_ops {
    int (*set_key)(crypto_tfm* tfm, const u8* key, unsigned keylen);
    int (*encrypt)(ablkcipher_req* req);
    int (*decrypt)(ablkcipher_req* req);
    u32 min_key_size;
    u32 max_key_size;
    u32 iv_size;
};

union alg_kind_ops {
    cipher_alg_ops cipher;
    compress_alg_ops compress;
    blkcipher_alg_ops blkcipher;
    ablkcipher_alg_ops ablkcipher;
    unsigned long words[6];
};

// One constant record per frontend.
struct crypto_type {
    unsigned (*context_size)(crypto_alg* alg, u32 type, u32 mask) = {};
    unsigned (*extra_size)(crypto_alg* alg) = {};
    int (*init_legacy)(crypto_tfm* tfm, u32 type, u32 mask) = {};
    int (*init_transform)(crypto_tfm* tfm) = {};
    void (*show)(seq_file* m, crypto_alg* alg) = {};
    int (*report)(skbuff* skb, crypto_alg* alg) = {};
    void (*free_instance)(alg_instance* inst) = {};
    u32 type = {};
    u32 mask_clear = {};
    u32 mask_set = {};
    u32 header_size = {};
};

// 8-byte aligned, so that a frontend record embedding it and an instance overlaying that
// record put it at the same offset.
struct alignas(8) crypto_alg {
    list_head alg_link = {};
    list_head users = {};  // alg_spawn::user_link of the instances built on this algorithm
    u32 flags = {};
    u32 block_size = {};
    u32 context_size = {};
    u32 align_mask = {};
    s32 priority = {};
    atomic_t ref_count = {};
    char name[CRYPTO_MAX_ALG_NAME] = {};
    char driver_name[CRYPTO_MAX_ALG_NAME] = {};
    const crypto_type* frontend = {};
    alg_kind_ops kind_ops = {};
    int (*init)(crypto_tfm* tfm) = {};
    void (*exit)(crypto_tfm* tfm) = {};
    void (*destroy)(crypto_alg* alg) = {};
    struct module* module = {};
};

// Transform operations of the kinds without a frontend.
struct cipher_tfm_ops {
    int (*set_key)(crypto_tfm* tfm, const u8* key, unsigned keylen);
    void (*encrypt_one)(crypto_tfm* tfm, u8* dst, const u8* src);
    void (*decrypt_one)(crypto_tfm* tfm, u8* dst, const u8* src);
};

struct compress_tfm_ops {
    int (*compress)(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen);
    int (*decompress)(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen);
};

// A legacy block cipher as an asynchronous one: asynchronous algorithms, and synchronous ones
// allocated with a mask other than ALG_KIND_MASK.
struct ablkcipher_tfm_ops {
    int (*set_key)(crypto_tfm* tfm, const u8* key, unsigned keylen);
    int (*encrypt)(ablkcipher_req* req);
    int (*decrypt)(ablkcipher_req* req);
    crypto_tfm* base;
    u32 iv_size;
    u32 request_size;
};

// A synchronous legacy block cipher in synchronous use.
struct blkcipher_tfm_ops {
    u8* iv;  // into the context
    int (*set_key)(crypto_tfm* tfm, const u8* key, unsigned keylen);
    int (*encrypt)(blkcipher_call* call, scatterlist* dst, scatterlist* src, unsigned nbytes);
    int (*decrypt)(blkcipher_call* call, scatterlist* dst, scatterlist* src, unsigned nbytes);
};

union tfm_kind_ops {
    cipher_tfm_ops cipher;
    compress_tfm_ops compress;
    ablkcipher_tfm_ops ablkcipher;
    blkcipher_tfm_ops blkcipher;
    unsigned long words[6];
};

struct crypto_tfm {
    u32 flags;
    tfm_kind_ops ops;
    void (*exit)(crypto_tfm* tfm);
    crypto_alg* alg;
    alignas(8) unsigned char context[];  // 8-byte aligned; see crypto_tfm_ctx_aligned
};
IMAGE_LAYOUT_ASSERT(offsetof(crypto_tfm, context) == 40);

inline void* crypto_tfm_ctx(crypto_tfm* tfm) { return tfm->context; }
// The context rounded up to the algorithm's alignment (the allocation has room for it).
inline void* crypto_tfm_ctx_aligned(crypto_tfm* tfm)
{
    uintptr_t a = reinterpret_cast<uintptr_t>(tfm->context);
    uintptr_t m = tfm->alg->align_mask;
    return reinterpret_cast<void*>((a + m) & ~m);
}
inline unsigned crypto_tfm_alg_alignmask(const crypto_tfm* tfm) { return tfm->alg->align_mask; }
inline unsigned crypto_tfm_alg_blocksize(const crypto_tfm* tfm) { return tfm->alg->block_size; }
inline const char* crypto_tfm_alg_name(const crypto_tfm* tfm) { return tfm->alg->name; }
inline const char* crypto_tfm_alg_driver_name(const crypto_tfm* tfm) { return tfm->alg->driver_name; }
inline u32 crypto_tfm_get_flags(const crypto_tfm* tfm) { return tfm->flags; }
inline void crypto_tfm_set_flags(crypto_tfm* tfm, u32 flags) { tfm->flags |= flags; }
inline void crypto_tfm_clear_flags(crypto_tfm* tfm, u32 flags) { tfm->flags &= ~flags; }

// ---- references ----
// The algorithm with a new reference (and one to its module), or null when the module is going.
[[nodiscard]] crypto_alg* crypto_mod_get(crypto_alg* alg);
void crypto_mod_put(crypto_alg* alg);

// ---- lookup and transforms ----
[[nodiscard]] crypto_alg* crypto_alg_mod_lookup(const char* name, u32 type, u32 mask);
[[nodiscard]] crypto_alg* crypto_find_alg(const char* name, const crypto_type* frontend, u32 type,
                                          u32 mask);
int crypto_has_alg(const char* name, u32 type, u32 mask);
// The caller's reference to `alg` passes to the transform on success.
[[nodiscard]] void* crypto_create_tfm(crypto_alg* alg, const crypto_type* frontend);
[[nodiscard]] void* crypto_alloc_tfm(const char* name, const crypto_type* frontend, u32 type, u32 mask);
[[nodiscard]] crypto_tfm* __crypto_alloc_tfm(crypto_alg* alg, u32 type, u32 mask);
[[nodiscard]] crypto_tfm* crypto_alloc_base(const char* name, u32 type, u32 mask);
// `mem` is the start of the allocation; null or an error value is ignored.
void crypto_destroy_tfm(void* mem, crypto_tfm* tfm);
inline void crypto_free_tfm(crypto_tfm* tfm) { crypto_destroy_tfm(tfm, tfm); }
unsigned crypto_alg_extsize(crypto_alg* alg);

// ---- asynchronous requests ----
struct crypto_request_base;
using crypto_completion_t = void (*)(crypto_request_base* req, int err);

struct crypto_request_base {
    list_head queue_link;
    crypto_completion_t complete;
    void* data;
    crypto_tfm* tfm;
    u32 flags;
};

// A caller that waits for an asynchronous request passes crypto_req_done with this record.
struct crypto_sync_wait {
    completion done;
    int err;
};
inline void crypto_init_wait(crypto_sync_wait* wait)
{
    init_completion(&wait->done);
    wait->err = 0;
}
void crypto_req_done(crypto_request_base* req, int err);
// The result of an operation that may have gone asynchronous, once it has finished.
int crypto_wait_req(int err, crypto_sync_wait* wait);

// ---- registration ----
[[nodiscard]] int crypto_register_alg(crypto_alg* alg);
int crypto_unregister_alg(crypto_alg* alg);
[[nodiscard]] int crypto_register_algs(crypto_alg* algs, int count);
void crypto_unregister_algs(crypto_alg* algs, int count);
int crypto_register_notifier(notifier_block* nb);
int crypto_unregister_notifier(notifier_block* nb);
void crypto_alg_tested(const char* driver_name, int err);
void crypto_remove_spawns(crypto_alg* alg, list_head* list, crypto_alg* nalg);
void crypto_remove_final(list_head* list);

// ---- templates, instances and spawns ----
struct crypto_attr;

struct alg_template {
    list_head template_link;
    hlist_head instances;
    struct module* module;
    alg_instance* (*alloc)(crypto_attr** tb);
    void (*free)(alg_instance* inst);
    int (*create)(alg_template* tmpl, crypto_attr** tb);
    char name[CRYPTO_MAX_ALG_NAME];
};

// The template's context (normally its spawns) follows the record, 8-byte aligned.
struct alg_instance {
    crypto_alg alg;
    alg_template* tmpl;        // the template
    hlist_link instance_link;  // not registered while unlinked
};

inline void* alg_instance_ctx(alg_instance* inst) { return inst + 1; }

struct alg_spawn {
    list_head user_link;
    crypto_alg* alg;  // not a counted reference; null once the inner algorithm goes
    alg_instance* instance;
    const crypto_type* frontend;
    u32 mask;
};

[[nodiscard]] int crypto_register_template(alg_template* tmpl);
[[nodiscard]] int crypto_register_templates(alg_template* tmpls, int count);
void crypto_unregister_template(alg_template* tmpl);
void crypto_unregister_templates(alg_template* tmpls, int count);
// The template with a module reference, or null.
[[nodiscard]] alg_template* crypto_lookup_template(const char* name);
[[nodiscard]] int crypto_register_instance(alg_template* tmpl, alg_instance* inst);
int crypto_unregister_instance(alg_instance* inst);
// A zeroed area of `head` bytes followed by an instance with one spawn; returns the area.
[[nodiscard]] void* crypto_alloc_instance(const char* name, crypto_alg* alg, unsigned head);
[[nodiscard]] int crypto_inst_setname(alg_instance* inst, const char* name, crypto_alg* alg);

[[nodiscard]] int crypto_init_spawn(alg_spawn* spawn, crypto_alg* alg, alg_instance* inst, u32 mask);
[[nodiscard]] int crypto_init_spawn2(alg_spawn* spawn, crypto_alg* alg, alg_instance* inst,
                                     const crypto_type* frontend);
[[nodiscard]] int crypto_grab_spawn(alg_spawn* spawn, const char* name, u32 type, u32 mask);
void crypto_drop_spawn(alg_spawn* spawn);
[[nodiscard]] crypto_tfm* crypto_spawn_tfm(alg_spawn* spawn, u32 type, u32 mask);
[[nodiscard]] void* crypto_spawn_tfm2(alg_spawn* spawn);
int crypto_type_has_alg(const char* name, const crypto_type* frontend, u32 type, u32 mask);

// ---- template parameters (netlink attribute layout) ----
constexpr u16 ATTR_ALG = 1;
constexpr u16 ATTR_TYPE = 2;
constexpr u16 ATTR_U32 = 3;

// The header; the payload follows it.
struct crypto_attr {
    u16 rta_len;  // including this 4-byte header
    u16 rta_type;
};
struct crypto_attr_type {
    u32 type;
    u32 mask;
};
struct crypto_attr_alg {
    char name[CRYPTO_MAX_ALG_NAME];
};
struct crypto_attr_num {
    u32 num;
};
constexpr u16 CRYPTO_ATTR_HDRLEN = 4;
inline void* crypto_attr_data(crypto_attr* rta) { return reinterpret_cast<u8*>(rta) + CRYPTO_ATTR_HDRLEN; }
inline unsigned crypto_attr_payload_len(const crypto_attr* rta)
{
    return rta->rta_len >= CRYPTO_ATTR_HDRLEN ? rta->rta_len - CRYPTO_ATTR_HDRLEN : 0;
}

[[nodiscard]] crypto_attr_type* crypto_get_attr_type(crypto_attr** tb);
int crypto_check_attr_type(crypto_attr** tb, u32 kind);
[[nodiscard]] const char* crypto_attr_alg_name(crypto_attr* rta);
[[nodiscard]] crypto_alg* crypto_attr_alg2(crypto_attr* rta, const crypto_type* frontend, u32 type,
                                           u32 mask);
int crypto_attr_u32(crypto_attr* rta, u32* out);

// ---- request queues and byte helpers ----
struct crypto_req_queue {
    list_head list;
    list_head* backlog;
    u32 length;
    u32 max_length;
};

void crypto_init_queue(crypto_req_queue* queue, unsigned max_length);
int crypto_enqueue_request(crypto_req_queue* queue, crypto_request_base* request);
[[nodiscard]] crypto_request_base* crypto_dequeue_request(crypto_req_queue* queue);
void crypto_inc(u8* bytes, unsigned size);
void __crypto_xor(u8* dst, const u8* src1, const u8* src2, unsigned len);
inline void crypto_xor(u8* dst, const u8* src, unsigned len) { __crypto_xor(dst, dst, src, len); }

// ---- the single-block cipher and single-call compression kinds ----
int crypto_cipher_setkey(crypto_tfm* tfm, const u8* key, unsigned keylen);
void crypto_cipher_encrypt_one(crypto_tfm* tfm, u8* dst, const u8* src);
void crypto_cipher_decrypt_one(crypto_tfm* tfm, u8* dst, const u8* src);
int crypto_comp_compress(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen);
int crypto_comp_decompress(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen);

// ---- start-up ----
int cryptomgr_start();
void cryptomgr_stop();
int crypto_algapi_start();
int alg_test(const char* driver, const char* name, u32 type, u32 mask);

}  // namespace varnu
