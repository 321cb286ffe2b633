// The legacy block-cipher kinds, kept for implementations written against them: the
// synchronous block cipher (a call record over scatterlists) and the asynchronous one
// (requests), each with its walker. New users reach them through the symmetric key cipher
// frontend, which wraps them.
#pragma once

#include <varnu/crypto/algapi.h>
#include <varnu/crypto/scatterwalk.h>
#include <varnu/list.h>

namespace varnu {

// A synchronous legacy operation: the transform, the IV and the caller's request flags.
struct blkcipher_call {
    crypto_tfm* tfm;
    u8* iv;
    u32 flags;
};

struct ablkcipher_req {
    crypto_request_base base;
    u32 nbytes;
    u8* iv;
    scatterlist* src;
    scatterlist* dst;
    alignas(8) unsigned char context[];
};

extern const crypto_type crypto_ablkcipher_type;
extern const crypto_type crypto_blkcipher_type;

inline ablkcipher_tfm_ops* crypto_ablkcipher_crt(crypto_tfm* tfm) { return &tfm->ops.ablkcipher; }
inline crypto_tfm* crypto_ablkcipher_reqtfm(ablkcipher_req* req) { return req->base.tfm; }
inline void* ablkcipher_request_ctx(ablkcipher_req* req) { return req->context; }

// ---- walkers ----

constexpr unsigned BLKW_PHYS = 0x1;
constexpr unsigned BLKW_SLOW = 0x2;
constexpr unsigned BLKW_COPY = 0x4;
constexpr unsigned BLKW_DIFF = 0x8;
constexpr unsigned ABLKW_SLOW = 0x1;

struct blkcipher_walker {
    crypto_walk_point src;
    crypto_walk_point dst;
    scatter_walk in;
    unsigned nbytes;
    scatter_walk out;
    unsigned total;
    u8* page;
    u8* buffer;
    u8* iv;
    unsigned iv_size;
    unsigned flags;
    unsigned walk_block_size;
    unsigned cipher_block_size;
    unsigned align_mask;
};

// The lists and the byte count of a walk, before one of the starting calls.
inline void blkcipher_walk_init(blkcipher_walker* walk, scatterlist* dst, scatterlist* src, unsigned nbytes)
{
    walk->in.sg = src;
    walk->out.sg = dst;
    walk->total = nbytes;
}

[[nodiscard]] int blkcipher_walk_virt(blkcipher_call* call, blkcipher_walker* walk);
[[nodiscard]] int blkcipher_walk_phys(blkcipher_call* call, blkcipher_walker* walk);
[[nodiscard]] int blkcipher_walk_virt_block(blkcipher_call* call, blkcipher_walker* walk, unsigned block_size);
[[nodiscard]] int blkcipher_aead_walk_virt_block(blkcipher_call* call, blkcipher_walker* walk, crypto_tfm* aead_tfm,
                                                 unsigned block_size);
int blkcipher_walk_done(blkcipher_call* call, blkcipher_walker* walk, int err);

struct ablkcipher_walker {
    struct {
        page* pg;
        unsigned offset;
    } src, dst;
    scatter_walk in;
    unsigned nbytes;
    scatter_walk out;
    unsigned total;
    list_head buffers;
    u8* iv_buffer;
    u8* iv;
    unsigned flags;
    unsigned block_size;
};

inline void ablkcipher_walk_init(ablkcipher_walker* walk, scatterlist* dst, scatterlist* src, unsigned nbytes)
{
    walk->in.sg = src;
    walk->out.sg = dst;
    walk->total = nbytes;
    list_init(&walk->buffers);
}

[[nodiscard]] int ablkcipher_walk_phys(ablkcipher_req* req, ablkcipher_walker* walk);
int ablkcipher_walk_done(ablkcipher_req* req, ablkcipher_walker* walk, int err);
void __ablkcipher_walk_complete(ablkcipher_walker* walk);

}  // namespace varnu
