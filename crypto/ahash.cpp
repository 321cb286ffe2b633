// The asynchronous hash frontend: scatterlist requests that may complete later, the bounce
// of results that miss the algorithm's alignment, the default finup, and the hash walker
// that feeds a request's source to an algorithm chunk by chunk.
#include <varnu/bug.h>
#include <varnu/crypto/hash.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/mm_types.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/scatterlist.h>
#include <varnu/seq_file.h>
#include <varnu/string.h>

#include "internal.h"

namespace varnu {

// The caller's fields of a request while its result goes through an aligned buffer. Saves
// nest (a finup through the default one that also bounces a misaligned result): each record
// keeps the one it covers, and a restore brings that one back.
struct ahash_saved_req {
    // The caller's callback, its argument and its result pointer: ahash_save_request overwrites
    // all three in the request, so this record is where they survive.
    crypto_completion_t complete;
    void* data;
    u8* result;
    // Saved as well because ahash_default_finup_first_done clears TFM_REQ_MAY_SLEEP in the request
    // along the way.
    u32 flags;
    ahash_saved_req* previous;
    // Receives the digest until the restore. Its start is 8-aligned, so saved_buffer_size adds
    // room only for stricter alignments.
    alignas(8) u8 ubuf[];
};

// ---- the hash walker ----

namespace {

// Maps the current page and returns the next chunk's size, which stays within both the page and
// the entry. With 4096-byte pages, offset 4090, 100 bytes left and mask 3: the page allows 6, the
// misaligned start cuts that to 2, and entry_len drops to 98.
int hash_walk_map_next(hash_walker* walk)
{
    unsigned offset = walk->offset;
    unsigned nbytes = min(walk->entry_len, unsigned(PAGE_SIZE) - offset);
    // crypto_hash_walk_done tests the same flag to pick the matching unmap, so it must not change
    // during a walk.
    if (walk->flags & ALGF_ASYNC)
        walk->data = static_cast<char*>(kmap(walk->pg));
    else
        walk->data = static_cast<char*>(kmap_atomic(walk->pg));
    walk->data += offset;
    // A misaligned start gets a short chunk, so that the following ones start aligned.
    if (offset & walk->align_mask) {
        unsigned unaligned = walk->align_mask + 1 - (offset & walk->align_mask);
        if (nbytes > unaligned)
            nbytes = unaligned;
    }
    walk->entry_len -= nbytes;
    return int(nbytes);
}

// Empty entries carry nothing to hash and are stepped over; a list that ends before the
// request's length is a caller's error, not the end of the data.
int hash_walk_enter_entry(hash_walker* walk)
{
    scatterlist* sg = walk->sg;
    // The minimum is zero only for an empty entry: both callers have returned already when total
    // is zero.
    while (sg && !min(sg->length, walk->total))
        sg = sg_next(sg);
    if (!sg)
        return -EINVAL;
    walk->sg = sg;
    // An entry's offset may pass its first page: offset 5000 with 4096-byte pages starts at byte
    // 904 of the following page.
    walk->pg = sg_page(sg) + sg->offset / PAGE_SIZE;
    walk->offset = sg->offset % PAGE_SIZE;
    walk->entry_len = min(sg->length, walk->total);
    // total counts the bytes of entries not yet entered; from here entry_len keeps the count for
    // this one.
    walk->total -= walk->entry_len;
    return hash_walk_map_next(walk);
}

// Returns the first chunk's size, 0 for an empty request or a negative error. With an empty
// request nothing is mapped and most of the walk stays unset, so crypto_hash_walk_done must not be
// called then.
int hash_walk_first(ahash_req* req, hash_walker* walk, u32 extra_flags)
{
    walk->total = req->length;
    walk->entry_len = 0;
    if (!walk->total)
        return 0;
    walk->align_mask = crypto_ahash_alignmask(crypto_ahash_reqtfm(req));
    walk->sg = req->src;
    walk->flags = (req->base.flags & TFM_REQ_MASK) | extra_flags;
    return hash_walk_enter_entry(walk);
}

}  // namespace

// Pages are mapped with kmap_atomic, so the caller must not sleep between receiving a chunk and
// calling crypto_hash_walk_done.
int crypto_hash_walk_first(ahash_req* req, hash_walker* walk)
{
    return hash_walk_first(req, walk, 0);
}

// Pages are mapped with kmap, which allows sleeping while a chunk is held.
int crypto_ahash_walk_first(ahash_req* req, hash_walker* walk)
{
    return hash_walk_first(req, walk, ALGF_ASYNC);
}

// Finishes the current chunk and returns the size of the next, 0 at the end of the data or a
// negative error. The caller passes its own result in `err`: a nonzero one ends the walk and comes
// back unchanged once the page is unmapped.
int crypto_hash_walk_done(hash_walker* walk, int err)
{
    unsigned align_mask = walk->align_mask;
    // Back to the start of the mapped page: a further chunk adds its new offset to this, and
    // kunmap_atomic is given this address.
    walk->data -= walk->offset;
    if (walk->entry_len && (walk->offset & align_mask) && !err) {
        // The short chunk brought the walk to an aligned offset in the same page.
        walk->offset = (walk->offset + align_mask) & ~align_mask;
        // With mask 3, offset 4090 became 4092 and leaves 4 bytes in a 4096-byte page. Offset 4094
        // became 4096 and leaves none, so the page is unmapped below.
        unsigned nbytes = min(walk->entry_len, unsigned(PAGE_SIZE) - walk->offset);
        if (nbytes) {
            walk->entry_len -= nbytes;
            walk->data += walk->offset;
            return int(nbytes);
        }
    }
    if (walk->flags & ALGF_ASYNC) {
        kunmap(walk->pg);
    } else {
        kunmap_atomic(walk->data);
        // The piece was worked on with the page mapped atomically; a caller that may sleep
        // offers the processor before the next one.
        if (walk->flags & TFM_REQ_MAY_SLEEP)
            (void)cond_resched();
    }
    // Tested after the unmapping, so that a failed chunk leaves no page mapped.
    if (err)
        return err;
    if (walk->entry_len) {
        // The entry continues at the first byte of the next page.
        walk->offset = 0;
        walk->pg++;
        return hash_walk_map_next(walk);
    }
    // Zero once the last entry needed was entered, even if the list holds more entries.
    if (!walk->total)
        return 0;
    walk->sg = sg_next(walk->sg);
    return hash_walk_enter_entry(walk);
}

// ---- the frontend ----

namespace {

// Needs a mask of the form 2^n - 1: with mask 7, address 0x1004 leaves 4 and is misaligned, 0x1008
// leaves 0.
inline bool misaligned(const void* p, unsigned long align_mask)
{
    return reinterpret_cast<uintptr_t>(p) & align_mask;
}

// Rounds up to a multiple of align_mask + 1: with mask 15, 0x1004 becomes 0x1010 and 0x1010 stays.
// The pointer can move by up to align_mask bytes, which the buffer must have to spare.
inline u8* align_up(u8* p, unsigned long align_mask)
{
    return reinterpret_cast<u8*>((reinterpret_cast<uintptr_t>(p) + align_mask) & ~uintptr_t(align_mask));
}

// The placeholder for an algorithm without keys; ahash_set_needkey recognises such an algorithm by
// this function's address.
int ahash_no_set_key(ahash_transform* tfm, const u8* key, unsigned keylen)
{
    return -ENOSYS;
}

// Makes crypto_ahash_digest answer -ENOKEY until a key is accepted. Algorithms that take no key,
// or can work without one, are left usable.
void ahash_set_needkey(ahash_transform* tfm)
{
    if (tfm->set_key != ahash_no_set_key && !(tfm->base.alg->flags & ALGF_OPTIONAL_KEY))
        crypto_tfm_set_flags(crypto_ahash_tfm(tfm), TFM_NEED_KEY);
}

// Hands set_key an aligned copy of the key, since the algorithm may rely on its declared
// alignment.
int ahash_setkey_unaligned(ahash_transform* tfm, const u8* key, unsigned keylen)
{
    unsigned long align_mask = crypto_ahash_alignmask(tfm);
    size_t absize = keylen + align_mask;
    auto* buffer = static_cast<u8*>(kmalloc(absize ? absize : 1, GFP_KERNEL));
    if (!buffer)
        return -ENOMEM;
    u8* aligned = align_up(buffer, align_mask);
    memcpy(aligned, key, keylen);
    int err = tfm->set_key(tfm, aligned, keylen);
    // The copy is key material, so it is wiped before the memory goes back, whether or not set_key
    // succeeded.
    crypto_wipe(buffer, absize);
    kfree(buffer);
    return err;
}

// The digest plus the most that align_up can skip from an 8-aligned start: mask 63 needs 56 bytes
// more, mask 7 or less none. Allocation and wipe both use this sum and must agree.
size_t saved_buffer_size(ahash_transform* tfm)
{
    return crypto_ahash_digestsize(tfm) + (crypto_ahash_alignmask(tfm) & ~7u);
}

// Pushes a record and points the request at its aligned buffer and at `cplt`. On -ENOMEM the
// request is untouched; after success exactly one ahash_restore_request must follow.
int ahash_save_request(ahash_req* req, crypto_completion_t cplt)
{
    ahash_transform* tfm = crypto_ahash_reqtfm(req);
    gfp_t gfp = (req->base.flags & TFM_REQ_MAY_SLEEP) ? GFP_KERNEL : GFP_ATOMIC;
    auto* saved = static_cast<ahash_saved_req*>(kmalloc(sizeof(ahash_saved_req) + saved_buffer_size(tfm), gfp));
    if (!saved)
        return -ENOMEM;
    saved->result = req->result;
    saved->complete = req->base.complete;
    saved->data = req->base.data;
    saved->flags = req->base.flags;
    saved->previous = req->saved;
    req->result = align_up(saved->ubuf, crypto_ahash_alignmask(tfm));
    req->base.complete = cplt;
    // The completions get the request as their data, and find the record through req->saved.
    req->base.data = req;
    req->saved = saved;
    return 0;
}

// Pops the newest record. The digest is copied out only on success, so a failure leaves the result
// buffer below as it was.
void ahash_restore_request(ahash_req* req, int err)
{
    ahash_transform* tfm = crypto_ahash_reqtfm(req);
    ahash_saved_req* saved = req->saved;
    if (!err)
        memcpy(saved->result, req->result, crypto_ahash_digestsize(tfm));
    req->result = saved->result;
    req->base.complete = saved->complete;
    req->base.data = saved->data;
    req->base.flags = saved->flags;
    req->saved = saved->previous;
    // The buffer held the digest. All fields were copied back above, as the record is gone after
    // this.
    crypto_wipe(saved, sizeof(ahash_saved_req) + saved_buffer_size(tfm));
    kfree(saved);
}

// The request moved from a backlog into a queue: the caller hears of it with its own data.
// Under nested saves the news goes straight to the first record's callback, the caller's:
// each level in between would only pass it on, and the level below the newest record
// cannot tell from the request that it is being called through one.
void ahash_notify_einprogress(ahash_req* req)
{
    ahash_saved_req* saved = req->saved;
    while (saved->previous)
        saved = saved->previous;
    // The notice goes out on a copy carrying the caller's data, because the operation is still
    // running and the request itself must stay redirected.
    crypto_request_base oreq = req->base;
    oreq.data = saved->data;
    saved->complete(&oreq, -EINPROGRESS);
}

// Completion of a bounced operation. -EINPROGRESS is not the end, so the record stays for the call
// still to come. Any other result restores first, which makes the callback invoked last the one
// that was saved.
void ahash_unaligned_op_done(crypto_request_base* base, int err)
{
    auto* req = static_cast<ahash_req*>(base->data);
    if (err == -EINPROGRESS) {
        ahash_notify_einprogress(req);
        return;
    }
    ahash_restore_request(req, err);
    req->base.complete(&req->base, err);
}

// Runs `op`, with an aligned buffer in place of a misaligned result. After -EINPROGRESS or -EBUSY
// the operation is still pending and ahash_unaligned_op_done does the restore; any other return is
// final and is restored here. Doing both would pop two records.
int ahash_run_op(ahash_req* req, int (*op)(ahash_req* req))
{
    ahash_transform* tfm = crypto_ahash_reqtfm(req);
    bool bounced = misaligned(req->result, crypto_ahash_alignmask(tfm));
    if (bounced) {
        int err = ahash_save_request(req, ahash_unaligned_op_done);
        if (err)
            return err;
    }
    int err = op(req);
    if (err == -EINPROGRESS || err == -EBUSY)
        return err;
    if (bounced)
        ahash_restore_request(req, err);
    return err;
}

void ahash_default_finup_second_done(crypto_request_base* base, int err)
{
    auto* req = static_cast<ahash_req*>(base->data);
    if (err == -EINPROGRESS)
        return;
    // Afterwards complete is what the finup's record covered: the caller's callback, or
    // ahash_unaligned_op_done if the result was bounced too.
    ahash_restore_request(req, err);
    req->base.complete(&req->base, err);
}

// Runs final if the update succeeded; a failed update goes straight to the restore. When final is
// pending, the record is left to ahash_default_finup_second_done.
int ahash_default_finup_second(ahash_req* req, int err)
{
    if (!err) {
        // Set before the call, as final may complete before it returns; the first half's callback
        // would then run final a second time.
        req->base.complete = ahash_default_finup_second_done;
        err = crypto_ahash_reqtfm(req)->final(req);
        if (err == -EINPROGRESS || err == -EBUSY)
            return err;
    }
    ahash_restore_request(req, err);
    return err;
}

// Continues with final after an update that completed later. If that ends at once, the request is
// already restored and the caller's callback is called here; if it is pending, the second callback
// does so.
void ahash_default_finup_first_done(crypto_request_base* base, int err)
{
    auto* req = static_cast<ahash_req*>(base->data);
    if (err == -EINPROGRESS) {
        ahash_notify_einprogress(req);
        return;
    }
    // Called back from the algorithm's completion: no sleeping from here on.
    req->base.flags &= ~TFM_REQ_MAY_SLEEP;
    err = ahash_default_finup_second(req, err);
    if (err == -EINPROGRESS || err == -EBUSY)
        return;
    req->base.complete(&req->base, err);
}

// Update and then final, for algorithms without a finup of their own. A record is saved even for
// an aligned result, because the completions of both steps have to be intercepted.
int ahash_default_finup(ahash_req* req)
{
    int err = ahash_save_request(req, ahash_default_finup_first_done);
    if (err)
        return err;
    err = crypto_ahash_reqtfm(req)->update(req);
    if (err == -EINPROGRESS || err == -EBUSY)
        return err;
    return ahash_default_finup_second(req, err);
}

inline ahash_algorithm* crypto_ahash_alg(ahash_transform* tfm) { return __crypto_ahash_alg(tfm->base.alg); }

// Copies the operations into the transform, where the request functions look them up. An algorithm
// of another frontend is a synchronous hash and is adapted by shash_as_ahash_attach instead.
int ahash_transform_init(crypto_tfm* tfm)
{
    ahash_transform* hash = __crypto_ahash_cast(tfm);
    hash->set_key = ahash_no_set_key;
    if (tfm->alg->frontend != &crypto_ahash_type)
        return shash_as_ahash_attach(tfm);

    ahash_algorithm* alg = crypto_ahash_alg(hash);
    hash->init = alg->init;
    hash->update = alg->update;
    hash->final = alg->final;
    hash->finup = alg->finup ? alg->finup : ahash_default_finup;
    hash->digest = alg->digest;
    hash->export_state = alg->export_state;
    hash->import_state = alg->import_state;
    if (alg->set_key) {
        hash->set_key = alg->set_key;
        ahash_set_needkey(hash);
    }
    return 0;
}

// For a synchronous hash the context holds just a pointer to the underlying transform.
unsigned ahash_extra_size(crypto_alg* alg)
{
    if (alg->frontend != &crypto_ahash_type)
        return sizeof(shash_transform*);
    return crypto_alg_extsize(alg);
}

void ahash_show(seq_file* m, crypto_alg* alg)
{
    seq_printf(m, "type         : ahash\n");
    seq_printf(m, "async        : %s\n", (alg->flags & ALGF_ASYNC) ? "yes" : "no");
    seq_printf(m, "blocksize    : %u\n", alg->block_size);
    seq_printf(m, "digestsize   : %u\n", __crypto_hash_alg_common(alg)->digest_size);
}

int ahash_report(skbuff* skb, crypto_alg* alg)
{
    crypto_report_hash r = {};
    crypto_report_text(r.type, "ahash");
    r.blocksize = alg->block_size;
    r.digestsize = __crypto_hash_alg_common(alg)->digest_size;
    return crypto_report(skb, CRYPTO_REPORT_HASH, r);
}

// Checks the sizes before writing, so a refused record is unchanged. A state size of zero is
// refused as well as one above the maximum.
int ahash_prepare_record(ahash_algorithm* alg)
{
    crypto_alg* base = &alg->halg.base;
    if (alg->halg.digest_size > HASH_MAX_DIGESTSIZE || !alg->halg.state_size ||
        alg->halg.state_size > HASH_MAX_STATESIZE)
        return -EINVAL;
    base->frontend = &crypto_ahash_type;
    base->flags = (base->flags & ~ALG_KIND_MASK) | ALG_KIND_AHASH;
    return 0;
}

}  // namespace

// mask_set is the wider hash mask, so a lookup can also yield a synchronous hash, which
// ahash_transform_init adapts. header_size is the distance from the start of ahash_transform to
// its embedded crypto_tfm.
const crypto_type crypto_ahash_type = {
    .extra_size = ahash_extra_size,
    .init_transform = ahash_transform_init,
    .show = ahash_show,
    .report = ahash_report,
    .type = ALG_KIND_AHASH,
    .mask_clear = ~ALG_KIND_MASK,
    .mask_set = ALG_KIND_HASH_MASK,
    .header_size = offsetof(ahash_transform, base),
};

ahash_transform* crypto_alloc_ahash(const char* name, u32 type, u32 mask)
{
    return static_cast<ahash_transform*>(crypto_alloc_tfm(name, &crypto_ahash_type, type, mask));
}

int crypto_has_ahash(const char* name, u32 type, u32 mask)
{
    return crypto_type_has_alg(name, &crypto_ahash_type, type, mask);
}

// Accepts null. The size to wipe is read from the transform, so a request must be freed before its
// transform.
void ahash_request_free(ahash_req* req)
{
    if (!req)
        return;
    crypto_wipe(req, sizeof(ahash_req) + crypto_ahash_reqsize(crypto_ahash_reqtfm(req)));
    kfree(req);
}

int crypto_ahash_setkey(ahash_transform* tfm, const u8* key, unsigned keylen)
{
    int err = misaligned(key, crypto_ahash_alignmask(tfm)) ? ahash_setkey_unaligned(tfm, key, keylen)
                                                           : tfm->set_key(tfm, key, keylen);
    // A refused key blocks the digest again even if an earlier key was accepted, since the
    // transform's key state can no longer be relied on.
    if (err) {
        ahash_set_needkey(tfm);
        return err;
    }
    crypto_tfm_clear_flags(crypto_ahash_tfm(tfm), TFM_NEED_KEY);
    return 0;
}

int crypto_ahash_final(ahash_req* req)
{
    return ahash_run_op(req, crypto_ahash_reqtfm(req)->final);
}

int crypto_ahash_finup(ahash_req* req)
{
    return ahash_run_op(req, crypto_ahash_reqtfm(req)->finup);
}

int crypto_ahash_digest(ahash_req* req)
{
    ahash_transform* tfm = crypto_ahash_reqtfm(req);
    if (crypto_ahash_get_flags(tfm) & TFM_NEED_KEY)
        return -ENOKEY;
    return ahash_run_op(req, tfm->digest);
}

// A record of another frontend is treated as a synchronous hash, so only hash algorithms may be
// passed.
bool crypto_hash_alg_has_setkey(hash_alg_common* halg)
{
    crypto_alg* alg = &halg->base;
    if (alg->frontend != &crypto_ahash_type)
        return crypto_shash_alg_has_setkey(__crypto_shash_alg(alg));
    return __crypto_ahash_alg(alg)->set_key != nullptr;
}

int crypto_register_ahash(ahash_algorithm* alg)
{
    int err = ahash_prepare_record(alg);
    if (err)
        return err;
    return crypto_register_alg(&alg->halg.base);
}

int crypto_unregister_ahash(ahash_algorithm* alg)
{
    return crypto_unregister_alg(&alg->halg.base);
}

int crypto_register_ahashes(ahash_algorithm* algs, int count)
{
    return crypto_register_array(algs, count, crypto_register_ahash, crypto_unregister_ahash);
}

void crypto_unregister_ahashes(ahash_algorithm* algs, int count)
{
    crypto_unregister_array(algs, count, true, crypto_unregister_ahash,
                            [](ahash_algorithm* a) { return &a->halg.base; });
}

int ahash_register_instance(alg_template* tmpl, ahash_instance* inst)
{
    int err = ahash_prepare_record(&inst->alg);
    if (err)
        return err;
    return crypto_register_instance(tmpl, ahash_crypto_instance(inst));
}

// Expects the spawn at the start of the instance's context. The allocation begins at the enclosing
// ahash_instance, so the pointer is moved back before the free.
void ahash_free_instance(alg_instance* inst)
{
    crypto_drop_spawn(static_cast<alg_spawn*>(alg_instance_ctx(inst)));
    kfree(reinterpret_cast<u8*>(inst) - offsetof(ahash_instance, s.base));
}

int crypto_init_ahash_spawn(crypto_ahash_spawn* spawn, hash_alg_common* alg, alg_instance* inst)
{
    return crypto_init_spawn2(&spawn->base, &alg->base, inst, &crypto_ahash_type);
}

// The lookup's reference passes to the caller, who must drop it. Errors come back as error
// pointers, not null.
hash_alg_common* ahash_attr_alg(crypto_attr* rta, u32 type, u32 mask)
{
    crypto_alg* alg = crypto_attr_alg2(rta, &crypto_ahash_type, type, mask);
    if (IS_ERR(alg))
        return ERR_PTR<hash_alg_common>(PTR_ERR(alg));
    return __crypto_hash_alg_common(alg);
}

}  // namespace varnu
