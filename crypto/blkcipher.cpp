// The legacy block-cipher frontends: the synchronous kind (a call record over scatterlists)
// and the asynchronous kind (requests), their transforms, and the two walkers. No algorithm
// of these kinds is built in; implementations written against them register here and reach
// new users through the symmetric key cipher frontend.
#include <varnu/bug.h>
#include <varnu/crypto/aead.h>
#include <varnu/crypto/blkcipher.h>
#include <varnu/crypto/skcipher.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/preempt.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include "internal.h"

namespace varnu {

namespace {

// Cuts scatterlist data into contiguous, aligned steps for block ciphers and fills in the
// operations their transforms carry. A synchronous walk starts at one of the blkcipher_walk_*
// entry points; the implementation then processes walk->nbytes bytes and calls
// blkcipher_walk_done, which writes back, advances and sets up the next step until the total is
// used up or an error ends the walk. The asynchronous walk runs the same loop over page and offset
// pairs, but parks bounced blocks on walk->buffers until __ablkcipher_walk_complete stores them.
// Both keep a bounced IV in the walker and copy it back at the end.
inline bool walk_misaligned(const scatter_walk* walk, unsigned align_mask) { return walk->offset & align_mask; }

// Checks the length against the algorithm's limits, both inclusive, and reports a bad one through
// the transform's flags as well as -EINVAL. set_key works on the pointer that
// crypto_setkey_aligned passes to the lambda, which need not be the caller's key.
int legacy_set_key_checked(crypto_tfm* tfm, const u8* key, unsigned keylen, u32 min_key, u32 max_key,
                           int (*set_key)(crypto_tfm*, const u8*, unsigned))
{
    if (keylen < min_key || keylen > max_key) {
        tfm->flags |= TFM_RES_BAD_KEY_LEN;
        return -EINVAL;
    }
    return crypto_setkey_aligned(key, keylen, crypto_tfm_alg_alignmask(tfm),
                                 [&](const u8* k) { return set_key(tfm, k, keylen); });
}

// The bounce of a misaligned IV: two block spots and, after them, the IV's.
u8* legacy_bounce_iv(u8** buffer, u8* iv, unsigned block_size, unsigned iv_size, unsigned align_mask)
{
    unsigned aligned_bs = round_up(block_size, align_mask + 1);
    // For a 16-byte block and IV with mask 15 this is 32 + 16 + 16 - 16 + 8 = 56 bytes. The last
    // term pays for aligning up a pointer that kmalloc already aligns to 8.
    unsigned size = aligned_bs * 2 + iv_size + max(aligned_bs, iv_size) - (align_mask + 1) + (align_mask & ~7u);
    *buffer = static_cast<u8*>(kmalloc(size, GFP_ATOMIC));
    if (!*buffer)
        return nullptr;
    u8* spot = crypto_align_ptr(*buffer, align_mask);
    // The two spots passed over here are computed the way blkcipher_next_slow computes its own
    // from walk->buffer, so a slow step can reuse this allocation without overwriting the IV
    // behind them.
    spot = page_safe_spot(spot, block_size) + aligned_bs;
    spot = page_safe_spot(spot, block_size) + aligned_bs;
    spot = page_safe_spot(spot, iv_size);
    memcpy(spot, iv, iv_size);
    return spot;
}

// ---- the synchronous walker ----

int blkcipher_walk_next(blkcipher_call* call, blkcipher_walker* walk);

// Gathers one block into a bounce buffer, with separate spots for source and result. When
// allocation fails the walk ends through blkcipher_walk_done, which still copies back the IV and
// releases the page.
int blkcipher_next_slow(blkcipher_call* call, blkcipher_walker* walk, unsigned bsize)
{
    unsigned align_mask = walk->align_mask;
    unsigned aligned_bsize = round_up(bsize, align_mask + 1);
    // A buffer from the IV bounce or an earlier slow step is used first, then the bounce page,
    // whose last contents blkcipher_walk_done has already written out. An older buffer is large
    // enough, because bsize is capped by the remaining total and cannot grow during a walk.
    if (!walk->buffer)
        walk->buffer = walk->page;
    if (!walk->buffer) {
        unsigned n = aligned_bsize * 3 - (align_mask + 1) + (align_mask & ~7u);
        walk->buffer = static_cast<u8*>(kmalloc(n, GFP_ATOMIC));
        if (!walk->buffer)
            return blkcipher_walk_done(call, walk, -ENOMEM);
    }
    u8* dst = page_safe_spot(crypto_align_ptr(walk->buffer, align_mask), bsize);
    u8* src = page_safe_spot(dst + aligned_bsize, bsize);
    walk->dst.virt.addr = dst;
    walk->src.virt.addr = src;
    // Reading moves walk->in past the block at once, which is why blkcipher_walk_done advances by
    // zero after a slow step.
    scatterwalk_copychunks(src, &walk->in, bsize, SCATTERWALK_FROM_SG);
    walk->nbytes = bsize;
    // A failed bounce page leads here too: the block buffer, not the page, holds the data.
    walk->flags = (walk->flags & ~BLKW_COPY) | BLKW_SLOW;
    return 0;
}

// Prepares one step in one of three ways: both lists mapped directly, a bounce through walk->page
// when either side is misaligned, or blkcipher_next_slow when less than a block is contiguous. On
// success walk->nbytes holds the step's size, which need not be a multiple of the block size; the
// caller reports the unprocessed rest to blkcipher_walk_done.
int blkcipher_walk_next(blkcipher_call* call, blkcipher_walker* walk)
{
    // Nothing is mapped yet: an early end must not unmap the last step's pages again.
    walk->nbytes = 0;
    unsigned n = walk->total;
    // The test uses the cipher's own block size, so a walk with larger steps may end in a short
    // one: with steps of 64, a block of 16 and 20 bytes left, bsize becomes 20 and the walk goes
    // on.
    if (unlikely(n < walk->cipher_block_size)) {
        call->flags |= TFM_RES_BAD_BLOCK_LEN;
        return blkcipher_walk_done(call, walk, -EINVAL);
    }
    unsigned bsize = min(walk->walk_block_size, n);
    walk->flags &= ~(BLKW_SLOW | BLKW_COPY | BLKW_DIFF);
    if (walk_misaligned(&walk->in, walk->align_mask) || walk_misaligned(&walk->out, walk->align_mask)) {
        walk->flags |= BLKW_COPY;
        if (!walk->page) {
            walk->page = reinterpret_cast<u8*>(__get_free_page(GFP_ATOMIC));
            // Without a page, n = 0 forces the slow path below, which needs only a small buffer.
            if (!walk->page)
                n = 0;
        }
    }
    // Both clamps cut n to what lies contiguously in each list. If the input entry has 5 bytes
    // left and a block is 16, n becomes 5 and the slow path joins the pieces.
    n = scatterwalk_clamp(&walk->in, n);
    n = scatterwalk_clamp(&walk->out, n);

    int err;
    if (unlikely(n < bsize)) {
        err = blkcipher_next_slow(call, walk, bsize);
    } else {
        walk->nbytes = n;
        if (!(walk->flags & BLKW_COPY)) {
            if (scatterwalk_step_direct(&walk->in, &walk->out, &walk->src, &walk->dst, walk->flags & BLKW_PHYS))
                walk->flags |= BLKW_DIFF;
            return 0;
        }
        scatterwalk_step_bounce(&walk->in, walk->page, walk->nbytes, &walk->src, &walk->dst);
        err = 0;
    }
    if (!err && (walk->flags & BLKW_PHYS) && walk->nbytes) {
        crypto_walk_point_to_phys(&walk->src);
        crypto_walk_point_to_phys(&walk->dst);
    }
    return err;
}

// Starts a walk whose total, in.sg and out.sg the caller has filled in. With a total of zero it
// returns 0 and nbytes is 0; buffer and page are not set then, so blkcipher_walk_done must not be
// called.
int blkcipher_walk_first(blkcipher_call* call, blkcipher_walker* walk)
{
    if (WARN_ON_ONCE(in_irq()))
        return -EDEADLK;
    walk->iv = call->iv;
    walk->nbytes = walk->total;
    if (unlikely(!walk->total))
        return 0;
    walk->buffer = nullptr;
    if (unlikely(reinterpret_cast<uintptr_t>(walk->iv) & walk->align_mask)) {
        walk->iv = legacy_bounce_iv(&walk->buffer, walk->iv, walk->walk_block_size, walk->iv_size, walk->align_mask);
        if (!walk->iv)
            return -ENOMEM;
    }
    scatterwalk_start(&walk->in, walk->in.sg);
    scatterwalk_start(&walk->out, walk->out.sg);
    walk->page = nullptr;
    return blkcipher_walk_next(call, walk);
}

void blkcipher_walk_setup(blkcipher_call* call, blkcipher_walker* walk, unsigned flags, unsigned walk_block_size)
{
    crypto_tfm* tfm = call->tfm;
    walk->flags = flags;
    walk->walk_block_size = walk_block_size;
    walk->cipher_block_size = crypto_tfm_alg_blocksize(tfm);
    walk->iv_size = tfm->alg->kind_ops.blkcipher.iv_size;
    walk->align_mask = crypto_tfm_alg_alignmask(tfm);
}

}  // namespace

int blkcipher_walk_virt(blkcipher_call* call, blkcipher_walker* walk)
{
    blkcipher_walk_setup(call, walk, 0, crypto_tfm_alg_blocksize(call->tfm));
    return blkcipher_walk_first(call, walk);
}

int blkcipher_walk_phys(blkcipher_call* call, blkcipher_walker* walk)
{
    blkcipher_walk_setup(call, walk, BLKW_PHYS, crypto_tfm_alg_blocksize(call->tfm));
    return blkcipher_walk_first(call, walk);
}

int blkcipher_walk_virt_block(blkcipher_call* call, blkcipher_walker* walk, unsigned block_size)
{
    blkcipher_walk_setup(call, walk, 0, block_size);
    return blkcipher_walk_first(call, walk);
}

// Takes sizes and alignment from the AEAD transform. From the call only the IV and the flags are
// used on this path, not its tfm.
int blkcipher_aead_walk_virt_block(blkcipher_call* call, blkcipher_walker* walk, crypto_tfm* aead_tfm,
                                   unsigned block_size)
{
    aead_transform* aead = __crypto_aead_cast(aead_tfm);
    walk->flags = 0;
    walk->walk_block_size = block_size;
    walk->cipher_block_size = crypto_aead_blocksize(aead);
    walk->iv_size = crypto_aead_ivsize(aead);
    walk->align_mask = crypto_aead_alignmask(aead);
    return blkcipher_walk_first(call, walk);
}

// Finishes a step. A negative err aborts the walk and is returned; otherwise err is the number of
// bytes of the step left unprocessed, which the next step offers again. With nbytes 100 and err 4,
// 96 bytes are consumed. Returns 0 once the total is used up, else the outcome of the next step.
int blkcipher_walk_done(blkcipher_call* call, blkcipher_walker* walk, int err)
{
    unsigned n = 0;
    if (walk->nbytes) {
        // The mappings of the step go in every case, an aborted walk's too.
        if (!(walk->flags & (BLKW_PHYS | BLKW_SLOW | BLKW_COPY | BLKW_DIFF))) {
            scatterwalk_unmap(walk->src.virt.addr);
        } else if (walk->flags & BLKW_DIFF) {
            scatterwalk_unmap(walk->dst.virt.addr);
            scatterwalk_unmap(walk->src.virt.addr);
        }
    }
    if (err < 0 || !walk->nbytes)
        goto finish;
    n = walk->nbytes - unsigned(err);
    walk->total -= n;
    if (walk->flags & BLKW_COPY) {
        void* dst = scatterwalk_map(&walk->out);
        memcpy(dst, walk->page, n);
        scatterwalk_unmap(dst);
    } else if (walk->flags & BLKW_SLOW) {
        // A slow step must be processed whole: its input has already been consumed from walk->in,
        // so a rest could not be offered again.
        if (WARN_ON(err)) {
            err = -EINVAL;
            goto finish;
        }
        scatterwalk_copychunks(walk->dst.virt.addr, &walk->out, n, SCATTERWALK_TO_SG);
        n = 0;
    }
    scatterwalk_advance(&walk->in, n);
    scatterwalk_advance(&walk->out, n);
    scatterwalk_done(&walk->in, 0, walk->total);
    scatterwalk_done(&walk->out, 1, walk->total);
    if (walk->total) {
        // Rescheduling is possible here because the step's mappings are gone, and happens only if
        // the caller allowed sleeping.
        if (call->flags & TFM_REQ_MAY_SLEEP)
            (void)_cond_resched();
        return blkcipher_walk_next(call, walk);
    }
    err = 0;

finish:
    walk->nbytes = 0;
    // The IV goes back on errors too, and before the release, because the bounced copy lies inside
    // walk->buffer.
    if (walk->iv != call->iv)
        memcpy(call->iv, walk->iv, walk->iv_size);
    crypto_walk_release(&walk->buffer, &walk->page);
    return err;
}

// ---- the asynchronous walker ----

namespace {

// A block that straddled entries or was misaligned: written at __ablkcipher_walk_complete.
struct ablkcipher_deferred {
    list_head entry;
    // A copy of the output position at the block's start, as walk->out moves on before the block
    // is written.
    scatter_walk dst;
    unsigned len;
    u8* data;
    alignas(8) u8 bytes[];
};

int ablkcipher_walk_next(ablkcipher_req* req, ablkcipher_walker* walk);

// Bounces one block and queues it for later. Source and destination are the same spot, so the
// operation runs in place and __ablkcipher_walk_complete finds the result in p->data.
int ablkcipher_next_slow(ablkcipher_req* req, ablkcipher_walker* walk, unsigned bsize, unsigned align_mask,
                         u8** src, u8** dst)
{
    unsigned aligned_bsize = round_up(bsize, align_mask + 1);
    unsigned header = round_up(unsigned(sizeof(ablkcipher_deferred)), align_mask + 1);
    unsigned n = header + aligned_bsize * 3 - (align_mask + 1) + (align_mask & ~7u);
    auto* p = static_cast<ablkcipher_deferred*>(kmalloc(n, GFP_ATOMIC));
    if (!p)
        return ablkcipher_walk_done(req, walk, -ENOMEM);
    u8* base = crypto_align_ptr(reinterpret_cast<u8*>(p) + header, align_mask);
    p->data = page_safe_spot(base, bsize);
    p->len = bsize;
    scatterwalk_copychunks(p->data, &walk->in, bsize, SCATTERWALK_FROM_SG);
    p->dst = walk->out;
    list_push_back(&p->entry, &walk->buffers);
    *src = *dst = p->data;
    walk->nbytes = bsize;
    walk->flags |= ABLKW_SLOW;
    return 0;
}

// Unlike the synchronous walker this has no page bounce: misaligned data is taken one block at a
// time through ablkcipher_next_slow.
int ablkcipher_walk_next(ablkcipher_req* req, ablkcipher_walker* walk)
{
    unsigned align_mask = crypto_tfm_alg_alignmask(req->base.tfm);
    walk->nbytes = 0;
    unsigned n = walk->total;
    if (unlikely(n < walk->block_size)) {
        req->base.flags |= TFM_RES_BAD_BLOCK_LEN;
        return ablkcipher_walk_done(req, walk, -EINVAL);
    }
    walk->flags &= ~ABLKW_SLOW;
    unsigned bsize = min(walk->block_size, n);
    n = scatterwalk_clamp(&walk->in, n);
    n = scatterwalk_clamp(&walk->out, n);
    if (n < bsize || walk_misaligned(&walk->in, align_mask) || walk_misaligned(&walk->out, align_mask)) {
        u8 *src, *dst;
        int err = ablkcipher_next_slow(req, walk, bsize, align_mask, &src, &dst);
        if (!err && walk->nbytes) {
            walk->src = {virt_to_page(src), unsigned(reinterpret_cast<uintptr_t>(src) & (PAGE_SIZE - 1))};
            walk->dst = {virt_to_page(dst), unsigned(reinterpret_cast<uintptr_t>(dst) & (PAGE_SIZE - 1))};
        }
        return err;
    }
    walk->nbytes = n;
    walk->src = {scatterwalk_page(&walk->in), scatterwalk_page_offset(&walk->in)};
    walk->dst = {scatterwalk_page(&walk->out), scatterwalk_page_offset(&walk->out)};
    return 0;
}

}  // namespace

// Starts a walk over req; in.sg, out.sg, total and an initialised buffers list must come from the
// caller. A total of zero returns 0 with nbytes 0 and leaves iv_buffer unset.
int ablkcipher_walk_phys(ablkcipher_req* req, ablkcipher_walker* walk)
{
    crypto_tfm* tfm = req->base.tfm;
    walk->block_size = crypto_tfm_alg_blocksize(tfm);
    if (WARN_ON_ONCE(in_irq()))
        return -EDEADLK;
    walk->iv = req->iv;
    walk->nbytes = walk->total;
    if (unlikely(!walk->total))
        return 0;
    walk->iv_buffer = nullptr;
    walk->flags = 0;
    unsigned align_mask = crypto_tfm_alg_alignmask(tfm);
    if (unlikely(reinterpret_cast<uintptr_t>(walk->iv) & align_mask)) {
        walk->iv = legacy_bounce_iv(&walk->iv_buffer, walk->iv, walk->block_size,
                                    crypto_ablkcipher_crt(tfm)->iv_size, align_mask);
        if (!walk->iv)
            return -ENOMEM;
    }
    scatterwalk_start(&walk->in, walk->in.sg);
    scatterwalk_start(&walk->out, walk->out.sg);
    return ablkcipher_walk_next(req, walk);
}

// Takes err as blkcipher_walk_done does. It does not touch the queued blocks, even on failure, so
// __ablkcipher_walk_complete is still needed to free them.
int ablkcipher_walk_done(ablkcipher_req* req, ablkcipher_walker* walk, int err)
{
    if (err < 0 || !walk->nbytes)
        goto finish;
    {
        unsigned n = walk->nbytes - unsigned(err);
        walk->total -= n;
        if (!(walk->flags & ABLKW_SLOW)) {
            scatterwalk_advance(&walk->in, n);
            scatterwalk_advance(&walk->out, n);
        } else if (WARN_ON(err)) {
            err = -EINVAL;
            goto finish;
        } else {
            // The deferred block reaches the destination at completion.
            scatterwalk_copychunks(nullptr, &walk->out, n, SCATTERWALK_SKIP);
        }
    }
    scatterwalk_done(&walk->in, 0, walk->total);
    scatterwalk_done(&walk->out, 1, walk->total);
    if (walk->total) {
        if (req->base.flags & TFM_REQ_MAY_SLEEP)
            (void)_cond_resched();
        return ablkcipher_walk_next(req, walk);
    }
    err = 0;

finish:
    walk->nbytes = 0;
    // walk->iv may point into iv_buffer, so it is copied out before the free.
    if (walk->iv != req->iv)
        memcpy(req->iv, walk->iv, crypto_ablkcipher_crt(req->base.tfm)->iv_size);
    kfree(walk->iv_buffer);
    walk->iv_buffer = nullptr;
    return err;
}

// Run this after the operation has filled the queued blocks, since it copies them to the
// destinations saved with them. Blocks are wiped before they are freed because they hold message
// data.
void __ablkcipher_walk_complete(ablkcipher_walker* walk)
{
    for (ablkcipher_deferred* p : list_entries_safe(&walk->buffers, &ablkcipher_deferred::entry)) {
        scatterwalk_copychunks(p->data, &p->dst, p->len, SCATTERWALK_TO_SG);
        scatterwalk_done(&p->dst, 1, 0);
        list_unlink(&p->entry);
        crypto_wipe(p->data, p->len);
        kfree(p);
    }
}

// ---- the frontends ----

namespace {

int ablkcipher_set_key_checked(crypto_tfm* tfm, const u8* key, unsigned keylen)
{
    const ablkcipher_alg_ops* alg = &tfm->alg->kind_ops.ablkcipher;
    return legacy_set_key_checked(tfm, key, keylen, alg->min_key_size, alg->max_key_size, alg->set_key);
}

int blkcipher_set_key_checked(crypto_tfm* tfm, const u8* key, unsigned keylen)
{
    const blkcipher_alg_ops* alg = &tfm->alg->kind_ops.blkcipher;
    return legacy_set_key_checked(tfm, key, keylen, alg->min_key_size, alg->max_key_size, alg->set_key);
}

unsigned ablkcipher_context_size(crypto_alg* alg, u32 type, u32 mask) { return alg->context_size; }

int ablkcipher_attach_ops(crypto_tfm* tfm, u32 type, u32 mask)
{
    const ablkcipher_alg_ops* alg = &tfm->alg->kind_ops.ablkcipher;
    if (alg->iv_size > MAX_CIPHER_UNIT)
        return -EINVAL;
    ablkcipher_tfm_ops* crt = &tfm->ops.ablkcipher;
    crt->set_key = ablkcipher_set_key_checked;
    crt->encrypt = alg->encrypt;
    crt->decrypt = alg->decrypt;
    crt->base = tfm;
    crt->iv_size = alg->iv_size;
    return 0;
}

void ablkcipher_show(seq_file* m, crypto_alg* alg)
{
    const ablkcipher_alg_ops* ops = &alg->kind_ops.ablkcipher;
    seq_printf(m, "type         : ablkcipher\n");
    seq_printf(m, "async        : %s\n", (alg->flags & ALGF_ASYNC) ? "yes" : "no");
    seq_printf(m, "blocksize    : %u\n", alg->block_size);
    seq_printf(m, "min keysize  : %u\n", ops->min_key_size);
    seq_printf(m, "max keysize  : %u\n", ops->max_key_size);
    seq_printf(m, "ivsize       : %u\n", ops->iv_size);
    seq_printf(m, "geniv        : <default>\n");
}

template <typename Ops>
int blkcipher_report_of(skbuff* skb, crypto_alg* alg, const char* kind, const Ops* ops)
{
    return crypto_report_cipher(skb, alg, kind, "<default>", ops->min_key_size, ops->max_key_size, ops->iv_size);
}

int ablkcipher_report(skbuff* skb, crypto_alg* alg)
{
    return blkcipher_report_of(skb, alg, "ablkcipher", &alg->kind_ops.ablkcipher);
}

int blkcipher_report(skbuff* skb, crypto_alg* alg)
{
    return blkcipher_report_of(skb, alg, "blkcipher", &alg->kind_ops.blkcipher);
}

// In synchronous use (the full kind mask) the context also holds the IV.
unsigned blkcipher_context_size(crypto_alg* alg, u32 type, u32 mask)
{
    unsigned len = alg->context_size;
    unsigned iv_size = alg->kind_ops.blkcipher.iv_size;
    // A context of 100 bytes with mask 15 and a 16-byte IV takes 112 + 16 = 128. The offset 112
    // must match the one blkcipher_attach_ops uses for crt->iv.
    if ((mask & ALG_KIND_MASK) == ALG_KIND_MASK && iv_size)
        len = round_up(len, alg->align_mask + 1) + iv_size;
    return len;
}

// Adapts a request to a synchronous algorithm. The call record lives on this stack, so the
// algorithm must have finished with it on return.
template <bool Encrypt>
int blkcipher_async_crypt(ablkcipher_req* req)
{
    crypto_tfm* tfm = req->base.tfm;
    blkcipher_call call = {tfm, req->iv, req->base.flags};
    const blkcipher_alg_ops* alg = &tfm->alg->kind_ops.blkcipher;
    return (Encrypt ? alg->encrypt : alg->decrypt)(&call, req->dst, req->src, req->nbytes);
}

int blkcipher_async_encrypt(ablkcipher_req* req) { return blkcipher_async_crypt<true>(req); }
int blkcipher_async_decrypt(ablkcipher_req* req) { return blkcipher_async_crypt<false>(req); }
int blkcipher_async_set_key(crypto_tfm* tfm, const u8* key, unsigned keylen)
{
    return blkcipher_set_key_checked(tfm, key, keylen);
}

// The mask chooses the face of the transform: the full kind mask gives the synchronous operations
// with an IV in the context, any other the request operations through the wrappers above. The test
// must stay the same as in blkcipher_context_size, or crt->iv would point at unreserved memory.
int blkcipher_attach_ops(crypto_tfm* tfm, u32 type, u32 mask)
{
    crypto_alg* alg = tfm->alg;
    const blkcipher_alg_ops* ops = &alg->kind_ops.blkcipher;
    if (ops->iv_size > MAX_CIPHER_UNIT)
        return -EINVAL;
    if ((mask & ALG_KIND_MASK) == ALG_KIND_MASK) {
        blkcipher_tfm_ops* crt = &tfm->ops.blkcipher;
        crt->set_key = blkcipher_set_key_checked;
        crt->encrypt = ops->encrypt;
        crt->decrypt = ops->decrypt;
        crt->iv = static_cast<u8*>(crypto_tfm_ctx_aligned(tfm)) + round_up(alg->context_size, alg->align_mask + 1);
        return 0;
    }
    ablkcipher_tfm_ops* crt = &tfm->ops.ablkcipher;
    crt->set_key = blkcipher_async_set_key;
    crt->encrypt = blkcipher_async_encrypt;
    crt->decrypt = blkcipher_async_decrypt;
    crt->base = tfm;
    crt->iv_size = ops->iv_size;
    return 0;
}

void blkcipher_show(seq_file* m, crypto_alg* alg)
{
    const blkcipher_alg_ops* ops = &alg->kind_ops.blkcipher;
    seq_printf(m, "type         : blkcipher\n");
    seq_printf(m, "blocksize    : %u\n", alg->block_size);
    seq_printf(m, "min keysize  : %u\n", ops->min_key_size);
    seq_printf(m, "max keysize  : %u\n", ops->max_key_size);
    seq_printf(m, "ivsize       : %u\n", ops->iv_size);
    seq_printf(m, "geniv        : <default>\n");
}

}  // namespace

const crypto_type crypto_ablkcipher_type = {
    .context_size = ablkcipher_context_size,
    .init_legacy = ablkcipher_attach_ops,
    .show = ablkcipher_show,
    .report = ablkcipher_report,
};

const crypto_type crypto_blkcipher_type = {
    .context_size = blkcipher_context_size,
    .init_legacy = blkcipher_attach_ops,
    .show = blkcipher_show,
    .report = blkcipher_report,
};

}  // namespace varnu
