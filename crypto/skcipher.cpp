// The symmetric key cipher frontend: native algorithms, the legacy block-cipher kinds behind
// adapters, simple instances around a single-block cipher, and the walker that hands an
// implementation a request's data in steps that never cross a page, bouncing data through
// aligned buffers where the caller's memory is misaligned or a block straddles entries.
#include <varnu/bug.h>
#include <varnu/crypto/aead.h>
#include <varnu/crypto/blkcipher.h>
#include <varnu/crypto/skcipher.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/string.h>

#include "internal.h"

namespace varnu {

// ---- the walker ----

namespace {

// Evaluated at each allocation, so clearing SKW_SLEEP after the first step, as the atomic variants
// do, moves later allocations to GFP_ATOMIC.
inline gfp_t skcipher_walk_gfp(const skcipher_walker* walk)
{
    return (walk->flags & SKW_SLEEP) ? GFP_KERNEL : GFP_ATOMIC;
}

// Queued in page mode: data that reaches the destination at skcipher_walk_complete.
struct skw_pending_write {
    list_head entry;
    // A copy of the output position taken when the record is queued; walk->out itself moves on
    // with later steps.
    scatter_walk dst;
    unsigned len;
    u8* data;  // null: the data is in `buffer`
    // Allocated behind the struct for single blocks. The 8-byte alignment is what the size formula
    // in skcipher_walk_slow starts from.
    alignas(8) u8 buffer[];
};

// Alignment comes first, then the page-safe place for len bytes. The spot is not stored:
// skcipher_walk_complete works it out again from the same buffer, mask and length, so both callers
// must pass equal values.
inline u8* skcipher_block_spot(u8* buffer, unsigned align_mask, unsigned len)
{
    return page_safe_spot(crypto_align_ptr(buffer, align_mask), len);
}

void skcipher_unmap_src(skcipher_walker* walk) { scatterwalk_unmap(walk->src.virt.addr); }
void skcipher_unmap_dst(skcipher_walker* walk) { scatterwalk_unmap(walk->dst.virt.addr); }

// Declared early because step, slow and done call one another: a step may take the slow path, a
// failed allocation there ends in skcipher_walk_done, and that starts the next step.
int skcipher_walk_step(skcipher_walker* walk);

// One block (or one stride) through a small buffer; the source bytes are gathered across
// entries and pages here, the result scattered at the step's end (or at completion).
int skcipher_walk_slow(skcipher_walker* walk, unsigned bsize)
{
    unsigned align_mask = walk->align_mask;
    // Block, plus slack to align it, plus slack to keep it inside a page. With bsize 16 and mask
    // 15 this is 16 + 8 + 0 = 24; with mask 0 it is 16 + 0 + 8 = 24. Alignment up to 8 comes from
    // the allocator and is not counted.
    unsigned n = bsize + (align_mask & ~7u) + ((bsize - 1) & ~(align_mask | 7u));
    u8* buffer;
    // In page mode the output is written after the walk, so each bounced block needs a record of
    // its own that lives until completion.
    if (walk->flags & SKW_PHYS) {
        auto* p = static_cast<skw_pending_write*>(kzalloc(sizeof(skw_pending_write) + n, skcipher_walk_gfp(walk)));
        // walk->nbytes is 0 between steps, so this call skips the step accounting, goes straight
        // to the cleanup and returns -ENOMEM.
        if (!p)
            return skcipher_walk_done(walk, -ENOMEM);
        p->len = bsize;
        p->dst = walk->out;
        // Null tells skcipher_walk_complete to look for the data in the record's own buffer.
        p->data = nullptr;
        list_push_back(&p->entry, &walk->buffers);
        buffer = p->buffer;
    } else {
        // Outside page mode a step's output is copied back before the next step starts, so one
        // buffer serves the whole walk. It may come from an earlier slow step, from the IV copy,
        // or be the bounce page.
        buffer = walk->buffer ? walk->buffer : walk->page;
        if (!buffer) {
            buffer = static_cast<u8*>(kzalloc(n, skcipher_walk_gfp(walk)));
            if (!buffer)
                return skcipher_walk_done(walk, -ENOMEM);
            walk->buffer = buffer;
        }
    }
    u8* spot = skcipher_block_spot(buffer, align_mask, bsize);
    // Source and destination are the same spot, so the implementation works in place on the
    // gathered bytes.
    walk->src.virt.addr = spot;
    walk->dst.virt.addr = spot;
    // This already moves walk->in past the block, which is why skcipher_walk_done sets its advance
    // count to 0 for slow steps.
    scatterwalk_copychunks(spot, &walk->in, bsize, SCATTERWALK_FROM_SG);
    walk->nbytes = bsize;
    walk->flags |= SKW_SLOW;
    return 0;
}

int skcipher_walk_copy(skcipher_walker* walk)
{
    // Source bytes go to the page, and the implementation then reads and writes there. Outside
    // page mode skcipher_walk_done copies the result to the destination.
    scatterwalk_step_bounce(&walk->in, walk->page, walk->nbytes, &walk->src, &walk->dst);
    if (!(walk->flags & SKW_PHYS))
        return 0;
    auto* p = static_cast<skw_pending_write*>(kmalloc(sizeof(skw_pending_write), skcipher_walk_gfp(walk)));
    if (!p)
        return -ENOMEM;
    // The record points into the shared page and owns no data itself. Several records can refer to
    // different parts of one page.
    p->data = walk->page;
    p->len = walk->nbytes;
    p->dst = walk->out;
    list_push_back(&p->entry, &walk->buffers);
    // A page too full for another stride goes with the record; the next step takes a new one.
    if ((reinterpret_cast<uintptr_t>(walk->page) & (PAGE_SIZE - 1)) + walk->nbytes + walk->stride > PAGE_SIZE)
        walk->page = nullptr;
    else
        walk->page += walk->nbytes;
    return 0;
}

// Picks one of three ways to present the next bytes: a small buffer when less than bsize is
// contiguous, a bounce page when an offset is misaligned, or the caller's memory directly. Returns
// 0 with walk->nbytes set, or an error.
int skcipher_walk_step(skcipher_walker* walk)
{
    // These flags describe a single step and tell skcipher_walk_done how to undo it; leftovers
    // from the step before would trigger the wrong cleanup.
    walk->flags &= ~(SKW_SLOW | SKW_COPY | SKW_DIFF);
    unsigned n = walk->total;
    // The least a step should offer. With stride 64 and block size 16, a total of 100 gives 64, a
    // total of 40 gives 40, and a total of 8 gives 16.
    unsigned bsize = min(walk->stride, max(n, walk->block_size));
    // Cuts n to what is contiguous in both lists, source first and destination second, so that one
    // length fits both.
    n = scatterwalk_clamp(&walk->in, n);
    n = scatterwalk_clamp(&walk->out, n);

    int err;
    if (unlikely(n < bsize)) {
        // Less than one block is left in the whole request, which no gathering can mend, so the
        // walk ends with -EINVAL.
        if (unlikely(walk->total < walk->block_size))
            return skcipher_walk_done(walk, -EINVAL);
        err = skcipher_walk_slow(walk, bsize);
    } else if (unlikely((walk->in.offset | walk->out.offset) & walk->align_mask)) {
        // The page is kept from step to step. In page mode walk->page may already point part of
        // the way into it.
        if (!walk->page)
            walk->page = reinterpret_cast<u8*>(__get_free_page(skcipher_walk_gfp(walk)));
        if (!walk->page) {
            // Without a page the walk still goes on, with bsize bytes at a time through the
            // smaller buffer.
            err = skcipher_walk_slow(walk, bsize);
        } else {
            // Room from the current position to the page's end. With 4096-byte pages and a
            // position 4000 bytes in, at most 96 bytes are taken in this step.
            unsigned room = unsigned(PAGE_SIZE - (reinterpret_cast<uintptr_t>(walk->page) & (PAGE_SIZE - 1)));
            walk->nbytes = min(n, room);
            walk->flags |= SKW_COPY;
            err = skcipher_walk_copy(walk);
        }
    } else {
        // Direct case: enough contiguous bytes, and both offsets aligned. SKW_DIFF records that
        // source and destination were mapped separately and need two unmaps.
        walk->nbytes = n;
        if (scatterwalk_step_direct(&walk->in, &walk->out, &walk->src, &walk->dst, walk->flags & SKW_PHYS))
            walk->flags |= SKW_DIFF;
        return 0;
    }
    // The bounce paths filled in virtual addresses, while page mode hands out pages and offsets.
    // The direct path has returned by now, having passed the mode to scatterwalk_step_direct.
    if (!err && (walk->flags & SKW_PHYS) && walk->nbytes) {
        crypto_walk_point_to_phys(&walk->src);
        crypto_walk_point_to_phys(&walk->dst);
    }
    return err;
}

// The copy of a misaligned IV sits behind the block spot, so that the slow path can share
// the buffer. In page mode the buffer holds the IV alone (blocks have records of their own).
int skcipher_bounce_iv(skcipher_walker* walk)
{
    unsigned align_mask = walk->align_mask;
    unsigned bs = walk->stride;
    // Rounded up so that the IV behind the block is aligned as well. A stride of 20 with mask 15
    // reserves 32 bytes for the block.
    unsigned aligned_bs = round_up(bs, align_mask + 1);
    unsigned size = align_mask & ~7u;
    // With stride 16, IV size 16 and mask 15, page mode needs 8 + 16 = 24 bytes. The other mode
    // needs 8 + 16 + 16 + 0 = 40, as it also holds the block and its page slack.
    if (walk->flags & SKW_PHYS)
        size += walk->iv_size;
    else
        size += aligned_bs + walk->iv_size + ((bs - 1) & ~(align_mask | 7u));
    walk->buffer = static_cast<u8*>(kmalloc(size, skcipher_walk_gfp(walk)));
    if (!walk->buffer)
        return -ENOMEM;
    u8* iv = crypto_align_ptr(walk->buffer, align_mask);
    // The block spot is found the same way as in skcipher_block_spot, with the full stride. The
    // slow path asks for at most one stride, so its block ends before the IV.
    if (!(walk->flags & SKW_PHYS))
        iv = page_safe_spot(iv, bs) + aligned_bs;
    memcpy(iv, walk->iv, walk->iv_size);
    // From here on the implementation chains through the copy. walk->caller_iv keeps the original
    // address for the copy back.
    walk->iv = iv;
    return 0;
}

// Common start of all walks. The lists, sizes, flags and IV pointers must be in place by now,
// since the first step uses them at once.
int skcipher_walk_begin(skcipher_walker* walk)
{
    if (WARN_ON_ONCE(in_irq()))
        return -EDEADLK;
    // Cleared before the IV bounce, which may set it; a later non-null value means that there is a
    // buffer to reuse and release.
    walk->buffer = nullptr;
    if (unlikely(reinterpret_cast<uintptr_t>(walk->iv) & walk->align_mask)) {
        int err = skcipher_bounce_iv(walk);
        if (err)
            return err;
    }
    walk->page = nullptr;
    return skcipher_walk_step(walk);
}

int skcipher_walk_from_request(skcipher_walker* walk, skcipher_req* req)
{
    skcipher_transform* tfm = crypto_skcipher_reqtfm(req);
    walk->total = req->crypt_len;
    walk->nbytes = 0;
    walk->iv = req->iv;
    walk->caller_iv = req->iv;
    // An empty request succeeds with walk->nbytes 0, so a loop that runs while nbytes is non-zero
    // does no work.
    if (unlikely(!walk->total))
        return 0;
    scatterwalk_start(&walk->in, req->src);
    scatterwalk_start(&walk->out, req->dst);
    // Touches the sleep bit alone, so the SKW_PHYS set by skcipher_walk_async survives.
    walk->flags &= ~SKW_SLEEP;
    if (req->base.flags & TFM_REQ_MAY_SLEEP)
        walk->flags |= SKW_SLEEP;
    walk->block_size = crypto_skcipher_blocksize(tfm);
    // The stride is the walk size, which an algorithm may set larger than its block to be fed
    // several blocks at a time.
    walk->stride = crypto_skcipher_walksize(tfm);
    walk->iv_size = crypto_skcipher_ivsize(tfm);
    walk->align_mask = crypto_skcipher_alignmask(tfm);
    return skcipher_walk_begin(walk);
}

// walk->total must be set by the caller, since encryption and decryption count the text
// differently.
int skcipher_walk_aead_setup(skcipher_walker* walk, aead_req* req, bool atomic)
{
    aead_transform* tfm = crypto_aead_reqtfm(req);
    walk->nbytes = 0;
    walk->iv = req->iv;
    walk->caller_iv = req->iv;
    if (unlikely(!walk->total))
        return 0;
    walk->flags = 0;
    scatterwalk_start(&walk->in, req->src);
    scatterwalk_start(&walk->out, req->dst);
    // The associated data comes first in both lists. It is skipped and not copied, so the walk
    // covers just the text behind it.
    scatterwalk_copychunks(nullptr, &walk->in, req->assoc_len, SCATTERWALK_SKIP);
    scatterwalk_copychunks(nullptr, &walk->out, req->assoc_len, SCATTERWALK_SKIP);
    // Settles each position after the skip, so that a walk whose associated data ended at a page
    // or entry boundary starts on the next one.
    scatterwalk_done(&walk->in, 0, walk->total);
    scatterwalk_done(&walk->out, 0, walk->total);
    if (req->base.flags & TFM_REQ_MAY_SLEEP)
        walk->flags |= SKW_SLEEP;
    walk->block_size = crypto_aead_blocksize(tfm);
    walk->stride = crypto_aead_chunksize(tfm);
    walk->iv_size = crypto_aead_ivsize(tfm);
    walk->align_mask = crypto_aead_alignmask(tfm);
    int err = skcipher_walk_begin(walk);
    // Cleared after the first step, which may still sleep if the request allows it. The steps that
    // follow run from skcipher_walk_done, possibly where the caller must not sleep.
    if (atomic)
        walk->flags &= ~SKW_SLEEP;
    return err;
}

}  // namespace

// Ends a step and starts the next. A non-negative err is the number of bytes left unprocessed, a
// negative one stops the walk. Callers loop until walk->nbytes is 0 and must call this after each
// step, because mappings and bounced output are settled here.
int skcipher_walk_done(skcipher_walker* walk, int err)
{
    unsigned n = walk->nbytes;
    unsigned nbytes = 0;
    // No step is open: either the walk was over, or setting up a step failed. Only the cleanup
    // remains.
    if (!n)
        goto finish;
    // With total 100, a step of 64 and err 4, n becomes 60 and 40 bytes remain. On a negative err
    // nbytes stays 0, which ends the walk below.
    if (likely(err >= 0)) {
        n -= unsigned(err);
        nbytes = walk->total - n;
    }

    // Direct step with source and destination at the same place, so there is a single mapping to
    // undo.
    if (likely(!(walk->flags & (SKW_PHYS | SKW_SLOW | SKW_COPY | SKW_DIFF)))) {
        skcipher_unmap_src(walk);
    } else if (walk->flags & SKW_DIFF) {
        // The destination is unmapped before the source: atomic mappings nest and are released in
        // reverse order.
        skcipher_unmap_dst(walk);
        skcipher_unmap_src(walk);
    } else if (walk->flags & SKW_COPY) {
        // In page mode the queued record writes this data at completion, so nothing is copied
        // here.
        if (!(walk->flags & SKW_PHYS)) {
            void* dst = scatterwalk_map(&walk->out);
            memcpy(dst, walk->page, n);
            scatterwalk_unmap(dst);
        }
    } else if (walk->flags & SKW_SLOW) {
        if (WARN_ON(err > 0)) {
            // An implementation must finish a bounced block whole.
            err = -EINVAL;
            nbytes = 0;
        } else if (err >= 0) {
            // Both branches move walk->out past the block. The source was moved when the block was
            // gathered, so n drops to 0 and the advances below change nothing.
            if (walk->flags & SKW_PHYS)
                scatterwalk_copychunks(nullptr, &walk->out, n, SCATTERWALK_SKIP);
            else
                scatterwalk_copychunks(walk->dst.virt.addr, &walk->out, n, SCATTERWALK_TO_SG);
            n = 0;
        } else {
            n = 0;
        }
    }

    if (err > 0)
        err = 0;
    // Reset before the next step, so that a failure while setting it up finds no open step.
    walk->total = nbytes;
    walk->nbytes = 0;
    scatterwalk_advance(&walk->in, n);
    scatterwalk_advance(&walk->out, n);
    scatterwalk_done(&walk->in, 0, nbytes);
    // The 1 marks this list as the one written to. The last argument tells whether more data
    // follows.
    scatterwalk_done(&walk->out, 1, nbytes);
    if (nbytes) {
        // Long requests give the scheduler a chance between steps, unless the walk is atomic.
        if (walk->flags & SKW_SLEEP)
            (void)_cond_resched();
        return skcipher_walk_step(walk);
    }

finish:
    // With neither buffer nor page the IV was used in place and there is nothing to free, which is
    // the common case.
    if (!(reinterpret_cast<uintptr_t>(walk->buffer) | reinterpret_cast<uintptr_t>(walk->page)))
        return err;
    // Page mode data is still waiting in the queue, so the IV and the buffers stay until
    // skcipher_walk_complete.
    if (walk->flags & SKW_PHYS)
        return err;
    // Hands the chained IV back to the caller; this has to come before the release, as the copy
    // lives in walk->buffer.
    if (walk->iv != walk->caller_iv)
        memcpy(walk->caller_iv, walk->iv, walk->iv_size);
    crypto_walk_release(&walk->buffer, &walk->page);
    return err;
}

// Ends a page mode walk once the implementation has finished: writes queued data to its
// destinations, frees the records and returns the IV. With an error nothing is written, but the
// memory is still released.
void skcipher_walk_complete(skcipher_walker* walk, int err)
{
    // The safe form of the loop is needed because each record is unlinked and freed inside it.
    for (skw_pending_write* p : list_entries_safe(&walk->buffers, &skw_pending_write::entry)) {
        if (!err) {
            u8* data = p->data ? p->data : skcipher_block_spot(p->buffer, walk->align_mask, p->len);
            scatterwalk_copychunks(data, &p->dst, p->len, SCATTERWALK_TO_SG);
            scatterwalk_done(&p->dst, 1, 0);
        }
        // The same test as in skcipher_walk_copy, so the record that used up a page is the one
        // that frees it. With 4096-byte pages and stride 16, 32 bytes at offset 4064 give 4112 and
        // free the page. A page with room left is still in walk->page and is released below.
        if (p->data && (reinterpret_cast<uintptr_t>(p->data) & (PAGE_SIZE - 1)) + p->len + walk->stride > PAGE_SIZE)
            free_page(reinterpret_cast<uintptr_t>(p->data) & ~(PAGE_SIZE - 1));
        list_unlink(&p->entry);
        kfree(p);
    }
    if (!err && walk->iv != walk->caller_iv)
        memcpy(walk->caller_iv, walk->iv, walk->iv_size);
    crypto_walk_release(&walk->buffer, &walk->page);
}

// Starts a walk over mapped addresses. atomic takes effect after the first step has been set up,
// so the start itself may sleep if the request permits it.
int skcipher_walk_virt(skcipher_walker* walk, skcipher_req* req, bool atomic)
{
    walk->flags = 0;
    int err = skcipher_walk_from_request(walk, req);
    if (atomic)
        walk->flags &= ~SKW_SLEEP;
    return err;
}

int skcipher_walk_async(skcipher_walker* walk, skcipher_req* req)
{
    walk->flags = SKW_PHYS;
    // Must be ready before the walk starts, since the first step may already queue a record. Such
    // a walk has to be finished with skcipher_walk_complete.
    list_init(&walk->buffers);
    return skcipher_walk_from_request(walk, req);
}

int skcipher_walk_aead_encrypt(skcipher_walker* walk, aead_req* req, bool atomic)
{
    walk->total = req->crypt_len;
    return skcipher_walk_aead_setup(walk, req, atomic);
}

int skcipher_walk_aead(skcipher_walker* walk, aead_req* req, bool atomic)
{
    return skcipher_walk_aead_encrypt(walk, req, atomic);
}

int skcipher_walk_aead_decrypt(skcipher_walker* walk, aead_req* req, bool atomic)
{
    // For decryption crypt_len includes the authentication tag, which is not walked. 64 bytes with
    // a 16-byte tag give 48. The subtraction is unsigned, so crypt_len must be at least auth_size.
    walk->total = req->crypt_len - crypto_aead_reqtfm(req)->auth_size;
    return skcipher_walk_aead_setup(walk, req, atomic);
}

// ---- the frontend ----

namespace {

bool skcipher_is_legacy(const crypto_alg* alg)
{
    return alg->frontend == &crypto_blkcipher_type || alg->frontend == &crypto_ablkcipher_type;
}

// The legacy transform a wrapped transform's context holds.
crypto_tfm** skcipher_legacy_slot(skcipher_transform* tfm)
{
    return static_cast<crypto_tfm**>(crypto_tfm_ctx(crypto_skcipher_tfm(tfm)));
}

// key_size holds the maximum, so 0 means a cipher without a key, which stays usable as it is. It
// must be filled in before this call.
void skcipher_set_needkey(skcipher_transform* tfm)
{
    if (tfm->key_size)
        crypto_skcipher_set_flags(tfm, TFM_NEED_KEY);
}

// Shared end of the key setters: a failure demands a new key even if an older one had been
// accepted, a success lifts the demand.
int skcipher_key_result(skcipher_transform* tfm, int err)
{
    if (err) {
        skcipher_set_needkey(tfm);
        return err;
    }
    crypto_skcipher_clear_flags(tfm, TFM_NEED_KEY);
    return 0;
}

// ---- over a legacy synchronous block cipher ----

// The inner transform gets the outer request bits and gives back its result bits.
int skcipher_set_key_via_legacy(skcipher_transform* tfm, const u8* key, unsigned keylen,
                                int (*set_key)(crypto_tfm*, const u8*, unsigned))
{
    crypto_tfm* inner = *skcipher_legacy_slot(tfm);
    // Clearing first removes request bits left from an earlier call, so the inner transform sees
    // exactly the outer ones.
    inner->flags &= ~TFM_REQ_MASK;
    inner->flags |= crypto_skcipher_get_flags(tfm) & TFM_REQ_MASK;
    int err = set_key(inner, key, keylen);
    // Result bits travel back even when set_key failed, since they say why, such as a bad key
    // length.
    crypto_skcipher_clear_flags(tfm, TFM_RES_MASK);
    crypto_skcipher_set_flags(tfm, inner->flags & TFM_RES_MASK);
    return skcipher_key_result(tfm, err);
}

int skcipher_set_key_via_blkcipher(skcipher_transform* tfm, const u8* key, unsigned keylen)
{
    return skcipher_set_key_via_legacy(tfm, key, keylen, (*skcipher_legacy_slot(tfm))->ops.blkcipher.set_key);
}

template <bool Encrypt>
int skcipher_crypt_via_blkcipher(skcipher_req* req)
{
    crypto_tfm* inner = *skcipher_legacy_slot(crypto_skcipher_reqtfm(req));
    // The call record can live on the stack because this kind of cipher finishes before op
    // returns.
    blkcipher_call call = {inner, req->iv, req->base.flags};
    auto op = Encrypt ? inner->ops.blkcipher.encrypt : inner->ops.blkcipher.decrypt;
    return op(&call, req->dst, req->src, req->crypt_len);
}

int skcipher_encrypt_via_blkcipher(skcipher_req* req) { return skcipher_crypt_via_blkcipher<true>(req); }
int skcipher_decrypt_via_blkcipher(skcipher_req* req) { return skcipher_crypt_via_blkcipher<false>(req); }

void skcipher_drop_legacy_blkcipher(crypto_tfm* tfm)
{
    crypto_free_tfm(*static_cast<crypto_tfm**>(crypto_tfm_ctx(tfm)));
}

// ---- over a legacy asynchronous block cipher ----

int skcipher_set_key_via_ablkcipher(skcipher_transform* tfm, const u8* key, unsigned keylen)
{
    return skcipher_set_key_via_legacy(tfm, key, keylen, (*skcipher_legacy_slot(tfm))->ops.ablkcipher.set_key);
}

template <bool Encrypt>
int skcipher_crypt_via_ablkcipher(skcipher_req* req)
{
    crypto_tfm* inner = *skcipher_legacy_slot(crypto_skcipher_reqtfm(req));
    // The inner request sits in the outer request's context, so it lives as long as the operation
    // does, even one that completes later.
    auto* subreq = static_cast<ablkcipher_req*>(skcipher_request_ctx(req));
    subreq->base.tfm = inner;
    subreq->base.flags = req->base.flags;
    // The caller's completion and data are passed straight to the inner request, so no adapter
    // code runs at completion.
    subreq->base.complete = req->base.complete;
    subreq->base.data = req->base.data;
    subreq->src = req->src;
    subreq->dst = req->dst;
    subreq->nbytes = req->crypt_len;
    subreq->iv = req->iv;
    auto op = Encrypt ? inner->ops.ablkcipher.encrypt : inner->ops.ablkcipher.decrypt;
    return op(subreq);
}

int skcipher_encrypt_via_ablkcipher(skcipher_req* req) { return skcipher_crypt_via_ablkcipher<true>(req); }
int skcipher_decrypt_via_ablkcipher(skcipher_req* req) { return skcipher_crypt_via_ablkcipher<false>(req); }

void skcipher_drop_legacy_ablkcipher(crypto_tfm* tfm)
{
    crypto_free_tfm(*static_cast<crypto_tfm**>(crypto_tfm_ctx(tfm)));
}

// Builds a transform of the older kind inside the new one and copies its sizes, so that callers
// see the same interface as for a native algorithm.
int skcipher_wrap_legacy(skcipher_transform* skcipher, crypto_tfm* tfm)
{
    crypto_alg* alg = tfm->alg;
    bool sync = alg->frontend == &crypto_blkcipher_type;
    // One more reference on the algorithm, for the inner transform; it is returned below if the
    // allocation fails.
    if (!crypto_mod_get(alg))
        return -EAGAIN;
    crypto_tfm* inner = sync ? __crypto_alloc_tfm(alg, ALG_KIND_BLKCIPHER, ALG_KIND_MASK) : __crypto_alloc_tfm(alg, 0, 0);
    if (IS_ERR(inner)) {
        crypto_mod_put(alg);
        return int(PTR_ERR(inner));
    }
    *skcipher_legacy_slot(skcipher) = inner;
    if (sync) {
        // exit is set after the slot is filled, so the handler has an inner transform to free.
        tfm->exit = skcipher_drop_legacy_blkcipher;
        skcipher->set_key = skcipher_set_key_via_blkcipher;
        skcipher->encrypt = skcipher_encrypt_via_blkcipher;
        skcipher->decrypt = skcipher_decrypt_via_blkcipher;
        skcipher->iv_size = alg->kind_ops.blkcipher.iv_size;
        skcipher->key_size = alg->kind_ops.blkcipher.max_key_size;
    } else {
        tfm->exit = skcipher_drop_legacy_ablkcipher;
        skcipher->set_key = skcipher_set_key_via_ablkcipher;
        skcipher->encrypt = skcipher_encrypt_via_ablkcipher;
        skcipher->decrypt = skcipher_decrypt_via_ablkcipher;
        skcipher->iv_size = alg->kind_ops.ablkcipher.iv_size;
        skcipher->key_size = alg->kind_ops.ablkcipher.max_key_size;
        // Room for the inner request and for the context that its own algorithm wants behind it.
        skcipher->request_size = inner->ops.ablkcipher.request_size + unsigned(sizeof(ablkcipher_req));
    }
    skcipher_set_needkey(skcipher);
    return 0;
}

// ---- native ----

int skcipher_set_key_checked(skcipher_transform* tfm, const u8* key, unsigned keylen)
{
    skcipher_algorithm* alg = crypto_skcipher_alg(tfm);
    // Both bounds are inclusive. A rejected length returns before set_key is called and leaves
    // TFM_NEED_KEY as it was, so a key accepted earlier remains in force.
    if (keylen < alg->min_key_size || keylen > alg->max_key_size) {
        crypto_skcipher_set_flags(tfm, TFM_RES_BAD_KEY_LEN);
        return -EINVAL;
    }
    // The lambda receives the pointer to use, which may be an aligned copy of the key, so set_key
    // must take the key from k.
    int err = crypto_setkey_aligned(key, keylen, crypto_skcipher_alignmask(tfm),
                                    [&](const u8* k) { return alg->set_key(tfm, k, keylen); });
    return skcipher_key_result(tfm, err);
}

void skcipher_run_exit(crypto_tfm* tfm)
{
    skcipher_transform* skcipher = __crypto_skcipher_cast(tfm);
    crypto_skcipher_alg(skcipher)->exit(skcipher);
}

// Legacy records are not skcipher_algorithm objects, so they are sorted out before
// crypto_skcipher_alg is applied.
int skcipher_transform_init(crypto_tfm* tfm)
{
    skcipher_transform* skcipher = __crypto_skcipher_cast(tfm);
    if (skcipher_is_legacy(tfm->alg))
        return skcipher_wrap_legacy(skcipher, tfm);

    skcipher_algorithm* alg = crypto_skcipher_alg(skcipher);
    // Keys pass through the length and alignment checks, while encrypt and decrypt point straight
    // at the algorithm to keep the data path short.
    skcipher->set_key = skcipher_set_key_checked;
    skcipher->encrypt = alg->encrypt;
    skcipher->decrypt = alg->decrypt;
    skcipher->iv_size = alg->iv_size;
    skcipher->key_size = alg->max_key_size;
    skcipher_set_needkey(skcipher);
    // skcipher_run_exit calls the hook without a null test, so it is installed just for algorithms
    // that have one.
    if (alg->exit)
        tfm->exit = skcipher_run_exit;
    return alg->init ? alg->init(skcipher) : 0;
}

// A wrapped transform's context is one pointer, the slot that skcipher_legacy_slot reads.
unsigned skcipher_extra_size(crypto_alg* alg)
{
    if (skcipher_is_legacy(alg))
        return sizeof(crypto_tfm*);
    return crypto_alg_extsize(alg);
}

void skcipher_show(seq_file* m, crypto_alg* alg)
{
    skcipher_algorithm* skcipher = __crypto_skcipher_alg(alg);
    seq_printf(m, "type         : skcipher\n");
    seq_printf(m, "async        : %s\n", (alg->flags & ALGF_ASYNC) ? "yes" : "no");
    seq_printf(m, "blocksize    : %u\n", alg->block_size);
    seq_printf(m, "min keysize  : %u\n", skcipher->min_key_size);
    seq_printf(m, "max keysize  : %u\n", skcipher->max_key_size);
    seq_printf(m, "ivsize       : %u\n", skcipher->iv_size);
    seq_printf(m, "chunksize    : %u\n", skcipher->chunk_size);
    seq_printf(m, "walksize     : %u\n", skcipher->walk_size);
}

int skcipher_report(skbuff* skb, crypto_alg* alg)
{
    skcipher_algorithm* skcipher = __crypto_skcipher_alg(alg);
    return crypto_report_cipher(skb, alg, "skcipher", "<none>", skcipher->min_key_size, skcipher->max_key_size,
                                skcipher->iv_size);
}

// Leaves the release to the instance's own handler; skcipher_register_instance refuses instances
// without one.
void skcipher_free_instance(alg_instance* inst)
{
    skcipher_inst* skcipher = skcipher_inst_of(inst);
    skcipher->free(skcipher);
}

int skcipher_prepare_record(skcipher_algorithm* alg)
{
    crypto_alg* base = &alg->base;
    // Keeps the units small enough for the bounce buffers. The block size itself is not tested
    // here.
    if (alg->iv_size > MAX_CIPHER_UNIT || alg->walk_size > MAX_CIPHER_UNIT || alg->chunk_size > MAX_CIPHER_UNIT)
        return -EINVAL;
    // Order matters: the chunk size falls back to the block size, and the walk size then to the
    // chunk size. With a block of 16 and neither given, both become 16.
    if (!alg->chunk_size)
        alg->chunk_size = base->block_size;
    if (!alg->walk_size)
        alg->walk_size = alg->chunk_size;
    base->frontend = &crypto_skcipher_type;
    base->flags = (base->flags & ~ALG_KIND_MASK) | ALG_KIND_SKCIPHER;
    return 0;
}

}  // namespace

// The mask in mask_set is ALG_KIND_BLKCIPHER_MASK and not the full kind mask, so that lookups can
// also find the legacy kinds that skcipher_transform_init wraps.
const crypto_type crypto_skcipher_type = {
    .extra_size = skcipher_extra_size,
    .init_transform = skcipher_transform_init,
    .show = skcipher_show,
    .report = skcipher_report,
    .free_instance = skcipher_free_instance,
    .type = ALG_KIND_SKCIPHER,
    .mask_clear = ~ALG_KIND_MASK,
    .mask_set = ALG_KIND_BLKCIPHER_MASK,
    .header_size = offsetof(skcipher_transform, base),
};

unsigned crypto_skcipher_chunksize(skcipher_transform* tfm) { return crypto_skcipher_alg_chunksize(tfm->base.alg); }

// Legacy records keep the IV size in their kind-specific part, so the frontend has to be tested
// before the record is read as a skcipher_algorithm.
unsigned crypto_skcipher_alg_ivsize(crypto_alg* alg)
{
    if (alg->frontend == &crypto_blkcipher_type)
        return alg->kind_ops.blkcipher.iv_size;
    if (alg->frontend == &crypto_ablkcipher_type)
        return alg->kind_ops.ablkcipher.iv_size;
    return __crypto_skcipher_alg(alg)->iv_size;
}

// Legacy ciphers have no chunk size, and their block size takes its place.
unsigned crypto_skcipher_alg_chunksize(crypto_alg* alg)
{
    return skcipher_is_legacy(alg) ? alg->block_size : __crypto_skcipher_alg(alg)->chunk_size;
}

unsigned crypto_skcipher_walksize(skcipher_transform* tfm)
{
    crypto_alg* alg = tfm->base.alg;
    return skcipher_is_legacy(alg) ? alg->block_size : __crypto_skcipher_alg(alg)->walk_size;
}

skcipher_transform* crypto_alloc_skcipher(const char* name, u32 type, u32 mask)
{
    return static_cast<skcipher_transform*>(crypto_alloc_tfm(name, &crypto_skcipher_type, type, mask));
}

skcipher_transform* crypto_alloc_sync_skcipher(const char* name, u32 type, u32 mask)
{
    // With ALGF_ASYNC in the mask the lookup compares that bit too, so a type with the bit clear
    // selects synchronous algorithms.
    skcipher_transform* tfm = crypto_alloc_skcipher(name, type, mask | ALGF_ASYNC);
    // Callers may keep such requests in fixed-size storage, so a transform whose request context
    // exceeds the limit is freed and reported as -EINVAL.
    if (!IS_ERR(tfm) && WARN_ON(crypto_skcipher_reqsize(tfm) > MAX_SYNC_SKCIPHER_REQSIZE)) {
        crypto_free_skcipher(tfm);
        return ERR_PTR<skcipher_transform>(-EINVAL);
    }
    return tfm;
}

int crypto_has_skcipher2(const char* name, u32 type, u32 mask)
{
    return crypto_type_has_alg(name, &crypto_skcipher_type, type, mask);
}

// Calls the setter chosen at init, which checks lengths for native algorithms or forwards the key
// to a legacy transform.
int crypto_skcipher_setkey(skcipher_transform* tfm, const u8* key, unsigned keylen)
{
    return tfm->set_key(tfm, key, keylen);
}

int crypto_skcipher_encrypt(skcipher_req* req)
{
    skcipher_transform* tfm = crypto_skcipher_reqtfm(req);
    // This check is the guard for native and wrapped ciphers alike, since neither encrypt path
    // tests the flag itself.
    if (crypto_skcipher_get_flags(tfm) & TFM_NEED_KEY)
        return -ENOKEY;
    return tfm->encrypt(req);
}

int crypto_skcipher_decrypt(skcipher_req* req)
{
    skcipher_transform* tfm = crypto_skcipher_reqtfm(req);
    if (crypto_skcipher_get_flags(tfm) & TFM_NEED_KEY)
        return -ENOKEY;
    return tfm->decrypt(req);
}

// Accepts null. The size to wipe is read through the request's transform, so requests have to be
// freed before their transform.
void skcipher_request_free(skcipher_req* req)
{
    if (!req)
        return;
    // The context behind the request can hold intermediate cipher data, so it is cleared along
    // with the header.
    crypto_wipe(req, sizeof(skcipher_req) + crypto_skcipher_reqsize(crypto_skcipher_reqtfm(req)));
    kfree(req);
}

int crypto_register_skcipher(skcipher_algorithm* alg)
{
    int err = skcipher_prepare_record(alg);
    if (err)
        return err;
    return crypto_register_alg(&alg->base);
}

int crypto_unregister_skcipher(skcipher_algorithm* alg)
{
    return crypto_unregister_alg(&alg->base);
}

int crypto_register_skciphers(skcipher_algorithm* algs, int count)
{
    return crypto_register_array(algs, count, crypto_register_skcipher, crypto_unregister_skcipher);
}

void crypto_unregister_skciphers(skcipher_algorithm* algs, int count)
{
    crypto_unregister_array(algs, count, true, crypto_unregister_skcipher,
                            [](skcipher_algorithm* a) { return &a->base; });
}

int skcipher_register_instance(alg_template* tmpl, skcipher_inst* inst)
{
    // Checked at registration because skcipher_free_instance calls the pointer without a test.
    if (WARN_ON(!inst->free))
        return -EINVAL;
    int err = skcipher_prepare_record(&inst->alg);
    if (err)
        return err;
    return crypto_register_instance(tmpl, skcipher_crypto_instance(inst));
}

int crypto_grab_skcipher(alg_spawn* spawn, const char* name, u32 type, u32 mask)
{
    // Must be set before the grab, which takes the spawn to look the algorithm up.
    spawn->frontend = &crypto_skcipher_type;
    return crypto_grab_spawn(spawn, name, type, mask);
}

// ---- simple instances around a single-block cipher ----

namespace {

// Passes the key to the inner cipher with the outer request bits and brings back its result bits.
// TFM_NEED_KEY is handled by skcipher_set_key_checked, which calls this hook.
int skcipher_simple_set_key(skcipher_transform* tfm, const u8* key, unsigned keylen)
{
    crypto_tfm* cipher = skcipher_cipher_simple(tfm);
    cipher->flags &= ~TFM_REQ_MASK;
    cipher->flags |= crypto_skcipher_get_flags(tfm) & TFM_REQ_MASK;
    int err = crypto_cipher_setkey(cipher, key, keylen);
    crypto_skcipher_set_flags(tfm, cipher->flags & TFM_RES_MASK);
    return err;
}

// Creates the inner cipher from the instance's spawn for each transform, so transforms of one
// instance do not share a key.
int skcipher_simple_init(skcipher_transform* tfm)
{
    auto* spawn = static_cast<alg_spawn*>(skcipher_instance_ctx(skcipher_alg_instance(tfm)));
    crypto_tfm* cipher = crypto_spawn_tfm(spawn, ALG_KIND_CIPHER, ALG_KIND_MASK);
    if (IS_ERR(cipher))
        return int(PTR_ERR(cipher));
    *static_cast<crypto_tfm**>(crypto_skcipher_ctx(tfm)) = cipher;
    return 0;
}

void skcipher_simple_exit(skcipher_transform* tfm)
{
    crypto_free_tfm(skcipher_cipher_simple(tfm));
}

// The spawn lies behind the instance in the same allocation, so it is dropped first.
void skcipher_simple_free(skcipher_inst* inst)
{
    crypto_drop_spawn(static_cast<alg_spawn*>(skcipher_instance_ctx(inst)));
    kfree(inst);
}

}  // namespace

// Builds an instance with defaults taken from the cipher; the caller may adjust them and then has
// to register it. On success the reference on the cipher passes to the caller through cipher_out;
// on failure it is dropped here and cipher_out is not written.
skcipher_inst* skcipher_alloc_instance_simple(alg_template* tmpl, crypto_attr** tb, crypto_alg** cipher_out)
{
    crypto_attr_type* algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt))
        return ERR_PTR<skcipher_inst>(PTR_ERR(algt));
    // The XOR leaves the bits in which the wanted type differs from this kind, and the mask keeps
    // those the requester cares about.
    if ((algt->type ^ ALG_KIND_SKCIPHER) & algt->mask)
        return ERR_PTR<skcipher_inst>(-EINVAL);
    u32 mask = ALG_KIND_MASK;
    // A requester that masks ALGF_NEED_FALLBACK and leaves it clear in type wants an algorithm
    // without a fallback. Adding the bit to the mask puts the same condition on the inner cipher.
    if ((algt->mask & ALGF_NEED_FALLBACK) && !(algt->type & ALGF_NEED_FALLBACK))
        mask |= ALGF_NEED_FALLBACK;
    crypto_alg* cipher = crypto_attr_alg2(tb[1], nullptr, ALG_KIND_CIPHER, mask);
    if (IS_ERR(cipher))
        return ERR_PTR<skcipher_inst>(PTR_ERR(cipher));

    // One zeroed block for the instance and its spawn. Fields that are not set below, such as
    // chunk_size and walk_size, stay 0 and get their defaults at registration.
    auto* inst = static_cast<skcipher_inst*>(kzalloc(sizeof(skcipher_inst) + sizeof(alg_spawn), GFP_KERNEL));
    int err = -ENOMEM;
    if (!inst)
        goto out_put;
    err = crypto_inst_setname(skcipher_crypto_instance(inst), tmpl->name, cipher);
    if (err)
        goto out_free;
    err = crypto_init_spawn(static_cast<alg_spawn*>(skcipher_instance_ctx(inst)), cipher,
                            skcipher_crypto_instance(inst), ALG_KIND_MASK);
    if (err)
        goto out_free;
    inst->free = skcipher_simple_free;
    inst->alg.base.block_size = cipher->block_size;
    inst->alg.base.align_mask = cipher->align_mask;
    inst->alg.base.priority = cipher->priority;
    inst->alg.min_key_size = cipher->kind_ops.cipher.min_key_size;
    inst->alg.max_key_size = cipher->kind_ops.cipher.max_key_size;
    // The IV is one block by default; a mode without an IV has to change this before registering.
    inst->alg.iv_size = cipher->block_size;
    // The transform context is just the pointer that skcipher_simple_init stores.
    inst->alg.base.context_size = sizeof(crypto_tfm*);
    inst->alg.set_key = skcipher_simple_set_key;
    inst->alg.init = skcipher_simple_init;
    inst->alg.exit = skcipher_simple_exit;
    *cipher_out = cipher;
    return inst;

// The labels undo the steps in reverse: the instance is freed first, then the cipher reference is
// dropped. A failed allocation enters at the second label.
out_free:
    kfree(inst);
out_put:
    crypto_mod_put(cipher);
    return ERR_PTR<skcipher_inst>(err);
}

}  // namespace varnu
