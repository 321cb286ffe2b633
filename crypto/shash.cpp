// The synchronous hash frontend: linear buffers, a caller-held state, bounces for data, keys
// and digests that miss the algorithm's alignment, and the adapter that serves a
// synchronous hash through the asynchronous interface.
#include <varnu/bug.h>
#include <varnu/crypto/hash.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/mm_types.h>
#include <varnu/printk.h>
#include <varnu/scatterlist.h>
#include <varnu/seq_file.h>
#include <varnu/string.h>

#include "internal.h"

namespace varnu {

namespace {

// align_mask is an alignment minus one, so the AND keeps just the address bits that break the
// alignment. With mask 15, address 0x1008 leaves 8 and counts as misaligned, while 0x1010 leaves
// 0. With mask 0 nothing is misaligned.
inline bool misaligned(const void* p, unsigned long align_mask)
{
    return reinterpret_cast<uintptr_t>(p) & align_mask;
}

// Adding the mask and clearing its bits rounds up to the next boundary and leaves an aligned
// pointer where it is: with mask 15, 0x1008 becomes 0x1010. The result can lie up to align_mask
// bytes further on, so the buffer passed in needs that much slack.
inline u8* align_up(u8* p, unsigned long align_mask)
{
    return reinterpret_cast<u8*>((reinterpret_cast<uintptr_t>(p) + align_mask) & ~uintptr_t(align_mask));
}

// Stands in for a missing set_key. Its address doubles as the mark that
// crypto_shash_alg_has_setkey compares against, so nothing else may be stored to mean "no key
// support".
int hash_not_supported(shash_transform* tfm, const u8* key, unsigned keylen)
{
    return -ENOSYS;
}

// Runs at transform creation and again after a failed set_key. A hash without a set_key of its
// own, or one flagged ALGF_OPTIONAL_KEY, is left alone, so it can be used without a key.
void shash_set_needkey(shash_transform* tfm, shash_algorithm* alg)
{
    if (crypto_shash_alg_has_setkey(alg) && !(alg->halg.base.flags & ALGF_OPTIONAL_KEY))
        crypto_tfm_set_flags(crypto_shash_tfm(tfm), TFM_NEED_KEY);
}

// The flag lives on the transform, not on the state, so all states that share a transform are
// refused or admitted together. state->tfm must be set before this is called.
bool shash_needs_key(shash_state* state)
{
    return crypto_shash_get_flags(state->tfm) & TFM_NEED_KEY;
}

// Hands the algorithm an aligned copy of the key. The copy lives no longer than the set_key call,
// so the algorithm must not keep a pointer to it.
int shash_setkey_unaligned(shash_transform* tfm, const u8* key, unsigned keylen)
{
    shash_algorithm* shash = crypto_shash_alg(tfm);
    unsigned long align_mask = crypto_shash_alignmask(tfm);
    // The allocator gives 8-byte alignment; the rest of the mask is made up here.
    size_t absize = keylen + (align_mask & ~7ul);
    // A zero-length key with a small mask gives absize 0; asking for one byte then still yields a
    // real buffer. GFP_ATOMIC lets keys be set where sleeping is not allowed.
    auto* buffer = static_cast<u8*>(kmalloc(absize ? absize : 1, GFP_ATOMIC));
    if (!buffer)
        return -ENOMEM;
    // With mask 15 and a 20-byte key, absize is 20 + 8 = 28. A buffer at 0x1008 is moved up to
    // 0x1010, and the key then ends exactly at the end of the allocation.
    u8* aligned = align_up(buffer, align_mask);
    memcpy(aligned, key, keylen);
    int err = shash->set_key(tfm, aligned, keylen);
    // The key copy is erased before the memory goes back to the allocator, whether or not set_key
    // succeeded.
    crypto_wipe(buffer, absize);
    kfree(buffer);
    return err;
}

// Splits the input at the first aligned address: the head goes through a stack buffer, the rest is
// hashed in place. The algorithm sees two updates in place of one, which for a hash gives the same
// result.
int shash_update_bounced(shash_state* state, const u8* data, unsigned len)
{
    shash_transform* tfm = state->tfm;
    shash_algorithm* shash = crypto_shash_alg(tfm);
    unsigned long align_mask = crypto_shash_alignmask(tfm);
    // Bytes up to the next boundary. With mask 15 and data at 0x100c this is 16 - 12 = 4. The
    // caller has found data misaligned, so the value lies between 1 and align_mask.
    unsigned unaligned_len = unsigned(align_mask + 1 - (reinterpret_cast<uintptr_t>(data) & align_mask));
    // Twice the largest alignment mask: room for one misaligned head at any alignment.
    u8 ubuf[CRYPTO_MAX_ALIGN_MASK * 2];
    u8* buf = align_up(ubuf, align_mask);
    if (WARN_ON(buf + unaligned_len > ubuf + sizeof(ubuf)))
        return -EINVAL;
    // Input that ends before the boundary goes through the buffer entirely, and the second update
    // below then gets length 0.
    if (unaligned_len > len)
        unaligned_len = len;
    memcpy(buf, data, unaligned_len);
    int err = shash->update(state, buf, unaligned_len);
    // The buffer held message bytes, so it is cleared before the result is looked at; the error
    // return leaves no copy behind either.
    crypto_wipe(buf, unaligned_len);
    if (err)
        return err;
    // data + unaligned_len sits on the boundary whenever bytes remain, so this call meets the
    // algorithm's alignment without a copy.
    return shash->update(state, data + unaligned_len, len - unaligned_len);
}

// Lets the algorithm write its digest to an aligned stack buffer and copies it out afterwards.
int shash_final_bounced(shash_state* state, u8* out)
{
    shash_transform* tfm = state->tfm;
    shash_algorithm* shash = crypto_shash_alg(tfm);
    unsigned long align_mask = crypto_shash_alignmask(tfm);
    unsigned ds = crypto_shash_digestsize(tfm);
    // align_up can skip up to align_mask bytes, hence the slack on top of the largest digest.
    // shash_prepare_record refuses bigger digest sizes, which keeps the check below from firing
    // for a registered hash.
    u8 ubuf[CRYPTO_MAX_ALIGN_MASK + HASH_MAX_DIGESTSIZE];
    u8* buf = align_up(ubuf, align_mask);
    if (WARN_ON(buf + ds > ubuf + sizeof(ubuf)))
        return -EINVAL;
    // On failure out is left untouched; the buffer is wiped in both cases.
    int err = shash->final(state, buf);
    if (!err)
        memcpy(out, buf, ds);
    crypto_wipe(buf, ds);
    return err;
}

// Goes through the public update and final rather than the algorithm's own hooks, so data and out
// each get their own alignment check. It serves both as the default finup and as the fallback for
// misaligned callers. An error from update skips final, and out is not written.
int shash_finup_split(shash_state* state, const u8* data, unsigned len, u8* out)
{
    int err = crypto_shash_update(state, data, len);
    return err ? err : crypto_shash_final(state, out);
}

// The same scheme for a whole digest. Starting with crypto_shash_init means that the key check is
// made here too, so the function can stand in as an algorithm's digest hook.
int shash_digest_split(shash_state* state, const u8* data, unsigned len, u8* out)
{
    int err = crypto_shash_init(state);
    return err ? err : shash_finup_split(state, data, len, out);
}

// The exported form is the raw state context, desc_size bytes long, so out needs that much room.
// shash_prepare_record sets state_size to match when it installs this default.
int shash_state_export(shash_state* state, void* out)
{
    memcpy(out, shash_state_ctx(state), crypto_shash_descsize(state->tfm));
    return 0;
}

// Restores the context bytes alone. state->tfm is not part of the exported data and must be set
// beforehand, since it also supplies the length.
int shash_state_import(shash_state* state, const void* in)
{
    memcpy(shash_state_ctx(state), in, crypto_shash_descsize(state->tfm));
    return 0;
}

// Checks a record and fills its gaps, so that the calls below can use finup, digest, set_key,
// export_state and import_state without null tests. init, update and final are not checked here
// and must be supplied by the algorithm.
int shash_prepare_record(shash_algorithm* alg)
{
    crypto_alg* base = &alg->halg.base;
    // These limits are what fixed-size buffers rely on, such as the one in shash_final_bounced.
    if (alg->halg.digest_size > HASH_MAX_DIGESTSIZE || alg->desc_size > HASH_MAX_DESCSIZE ||
        alg->halg.state_size > HASH_MAX_STATESIZE)
        return -EINVAL;
    // The two negations turn the pointers into truth values, so this rejects a record with just
    // one of the pair. A custom export read back by the default import would not match in layout.
    if (!alg->export_state != !alg->import_state)
        return -EINVAL;
    base->frontend = &crypto_shash_type;
    // The kind bits are replaced, the other flags the algorithm set are kept.
    base->flags = (base->flags & ~ALG_KIND_MASK) | ALG_KIND_SHASH;
    if (!alg->finup)
        alg->finup = shash_finup_split;
    if (!alg->digest)
        alg->digest = shash_digest_split;
    // The pair was checked above, so testing one pointer covers both. state_size is overwritten
    // because the default format is exactly the state context.
    if (!alg->export_state) {
        alg->export_state = shash_state_export;
        alg->import_state = shash_state_import;
        alg->halg.state_size = alg->desc_size;
    }
    // Must happen before any transform is set up: shash_set_needkey tells keyed from unkeyed
    // hashes by this pointer.
    if (!alg->set_key)
        alg->set_key = hash_not_supported;
    return 0;
}

// Called when a transform is created. It copies the state size from the record and puts a keyed
// hash into the "needs a key" condition from the start.
int shash_transform_init(crypto_tfm* tfm)
{
    shash_transform* hash = __crypto_shash_cast(tfm);
    shash_algorithm* alg = crypto_shash_alg(hash);
    hash->desc_size = alg->desc_size;
    shash_set_needkey(hash, alg);
    return 0;
}

void shash_show(seq_file* m, crypto_alg* alg)
{
    shash_algorithm* salg = __crypto_shash_alg(alg);
    seq_printf(m, "type         : shash\n");
    seq_printf(m, "blocksize    : %u\n", alg->block_size);
    seq_printf(m, "digestsize   : %u\n", salg->halg.digest_size);
}

int shash_report(skbuff* skb, crypto_alg* alg)
{
    crypto_report_hash r = {};
    crypto_report_text(r.type, "shash");
    r.blocksize = alg->block_size;
    r.digestsize = __crypto_shash_alg(alg)->halg.digest_size;
    return crypto_report(skb, CRYPTO_REPORT_HASH, r);
}

}  // namespace

// header_size is the number of bytes in shash_transform before its embedded crypto_tfm, which lets
// generic code step between the two. The full kind mask in mask_set narrows lookups to this one
// kind.
const crypto_type crypto_shash_type = {
    .extra_size = crypto_alg_extsize,
    .init_transform = shash_transform_init,
    .show = shash_show,
    .report = shash_report,
    .type = ALG_KIND_SHASH,
    .mask_clear = ~ALG_KIND_MASK,
    .mask_set = ALG_KIND_MASK,
    .header_size = offsetof(shash_transform, base),
};

// Meaningful once shash_prepare_record has run. Before that a missing set_key is still null, which
// differs from hash_not_supported and would read as "has a key".
bool crypto_shash_alg_has_setkey(shash_algorithm* alg)
{
    return alg->set_key != hash_not_supported;
}

// Failure comes back as an error pointer, so callers test with IS_ERR and not for null.
shash_transform* crypto_alloc_shash(const char* name, u32 type, u32 mask)
{
    return static_cast<shash_transform*>(crypto_alloc_tfm(name, &crypto_shash_type, type, mask));
}

int crypto_shash_setkey(shash_transform* tfm, const u8* key, unsigned keylen)
{
    shash_algorithm* shash = crypto_shash_alg(tfm);
    int err = misaligned(key, crypto_shash_alignmask(tfm)) ? shash_setkey_unaligned(tfm, key, keylen)
                                                           : shash->set_key(tfm, key, keylen);
    // A failed attempt may have overwritten part of an earlier key. Raising the flag again makes
    // init, digest and import return -ENOKEY until a key is accepted.
    if (unlikely(err)) {
        shash_set_needkey(tfm, shash);
        return err;
    }
    crypto_tfm_clear_flags(crypto_shash_tfm(tfm), TFM_NEED_KEY);
    return 0;
}

// The key check sits here and not in update or final, which run per chunk and rely on a state that
// was started by init or import.
int crypto_shash_init(shash_state* state)
{
    if (shash_needs_key(state))
        return -ENOKEY;
    return crypto_shash_alg(state->tfm)->init(state);
}

// Takes any address and length; misaligned data costs one extra copy of at most align_mask bytes.
int crypto_shash_update(shash_state* state, const u8* data, unsigned len)
{
    shash_transform* tfm = state->tfm;
    if (misaligned(data, crypto_shash_alignmask(tfm)))
        return shash_update_bounced(state, data, len);
    return crypto_shash_alg(tfm)->update(state, data, len);
}

int crypto_shash_final(shash_state* state, u8* out)
{
    shash_transform* tfm = state->tfm;
    if (misaligned(out, crypto_shash_alignmask(tfm)))
        return shash_final_bounced(state, out);
    return crypto_shash_alg(tfm)->final(state, out);
}

// One misaligned pointer is enough to take the split path, because the algorithm's finup receives
// both at once.
int crypto_shash_finup(shash_state* state, const u8* data, unsigned len, u8* out)
{
    shash_transform* tfm = state->tfm;
    unsigned long align_mask = crypto_shash_alignmask(tfm);
    if (misaligned(data, align_mask) || misaligned(out, align_mask))
        return shash_finup_split(state, data, len, out);
    return crypto_shash_alg(tfm)->finup(state, data, len, out);
}

int crypto_shash_digest(shash_state* state, const u8* data, unsigned len, u8* out)
{
    shash_transform* tfm = state->tfm;
    // Checked here because the algorithm's digest hook is called directly below and does not pass
    // through crypto_shash_init.
    if (shash_needs_key(state))
        return -ENOKEY;
    unsigned long align_mask = crypto_shash_alignmask(tfm);
    if (misaligned(data, align_mask) || misaligned(out, align_mask))
        return shash_digest_split(state, data, len, out);
    return crypto_shash_alg(tfm)->digest(state, data, len, out);
}

// out must have room for the algorithm's state_size bytes.
int crypto_shash_export(shash_state* state, void* out)
{
    return crypto_shash_alg(state->tfm)->export_state(state, out);
}

// An import starts a computation without init, so it repeats init's key check; otherwise a keyed
// hash could be resumed on a transform without a key.
int crypto_shash_import(shash_state* state, const void* in)
{
    if (shash_needs_key(state))
        return -ENOKEY;
    return crypto_shash_alg(state->tfm)->import_state(state, in);
}

// The record is changed in place and handed on by address, so it has to outlive its registration.
int crypto_register_shash(shash_algorithm* alg)
{
    int err = shash_prepare_record(alg);
    if (err)
        return err;
    return crypto_register_alg(&alg->halg.base);
}

int crypto_unregister_shash(shash_algorithm* alg)
{
    return crypto_unregister_alg(&alg->halg.base);
}

int crypto_register_shashes(shash_algorithm* algs, int count)
{
    return crypto_register_array(algs, count, crypto_register_shash, crypto_unregister_shash);
}

void crypto_unregister_shashes(shash_algorithm* algs, int count)
{
    crypto_unregister_array(algs, count, true, crypto_unregister_shash,
                            [](shash_algorithm* a) { return &a->halg.base; });
}

// An instance built by a template carries an ordinary record, so it passes the same checks and
// gets the same defaults as a static algorithm.
int shash_register_instance(alg_template* tmpl, shash_instance* inst)
{
    int err = shash_prepare_record(&inst->alg);
    if (err)
        return err;
    return crypto_register_instance(tmpl, shash_crypto_instance(inst));
}

// The spawn is stored in the instance's own context, so it is dropped before the memory that holds
// it is freed.
void shash_free_instance(alg_instance* inst)
{
    crypto_drop_spawn(static_cast<alg_spawn*>(alg_instance_ctx(inst)));
    kfree(shash_instance_of(inst));
}

int crypto_init_shash_spawn(shash_spawn* spawn, hash_alg_common* alg, alg_instance* inst)
{
    return crypto_init_spawn2(&spawn->base, &alg->base, inst, &crypto_shash_type);
}

shash_algorithm* shash_attr_alg(crypto_attr* rta, u32 type, u32 mask)
{
    crypto_alg* alg = crypto_attr_alg2(rta, &crypto_shash_type, type, mask);
    // The error is passed on before the conversion below, which goes from the embedded base record
    // to the hash record around it and would have no meaning for an error pointer.
    if (IS_ERR(alg))
        return ERR_PTR<shash_algorithm>(PTR_ERR(alg));
    return __crypto_shash_alg(alg);
}

// ---- a synchronous hash over an asynchronous request ----

int shash_ahash_update(ahash_req* req, shash_state* state)
{
    hash_walker walk;
    int nbytes;
    // Each update's result is fed to crypto_hash_walk_done, which gives the next chunk's length, 0
    // at the end, or a negative error. An empty request skips the loop and returns 0.
    for (nbytes = crypto_hash_walk_first(req, &walk); nbytes > 0;)
        nbytes = crypto_hash_walk_done(&walk, crypto_shash_update(state, reinterpret_cast<u8*>(walk.data), unsigned(nbytes)));
    return nbytes;
}

int shash_ahash_finup(ahash_req* req, shash_state* state)
{
    hash_walker walk;
    int nbytes = crypto_hash_walk_first(req, &walk);
    // An empty message still has a digest, so a length of 0 goes straight to final, while a
    // negative value is returned as it is.
    if (nbytes <= 0)
        return nbytes ? nbytes : crypto_shash_final(state, req->result);
    do {
        auto* data = reinterpret_cast<u8*>(walk.data);
        // The last chunk goes to finup, which also writes the digest; the chunks before it are
        // plain updates. nbytes changes role here from chunk length to status.
        nbytes = crypto_hash_walk_last(&walk) ? crypto_shash_finup(state, data, unsigned(nbytes), req->result)
                                              : crypto_shash_update(state, data, unsigned(nbytes));
        // Called after a failed step as well, so that the walk can end itself; a negative result
        // then leaves the loop.
        nbytes = crypto_hash_walk_done(&walk, nbytes);
    } while (nbytes > 0);
    return nbytes;
}

int shash_ahash_digest(ahash_req* req, shash_state* state)
{
    unsigned nbytes = req->length;
    scatterlist* sg = req->src;
    if (nbytes && sg) {
        // The entry's offset may lie beyond its first page.
        page* pg = sg_page(sg) + sg->offset / PAGE_SIZE;
        unsigned offset = sg->offset % PAGE_SIZE;
        // Fast path for a message that lies within one page of the first entry. With 4096-byte
        // pages, offset 5000 and length 200, pg moves on one page, offset becomes 904, and 200
        // fits the 3192 bytes left.
        if (nbytes <= min(sg->length, unsigned(PAGE_SIZE) - offset)) {
            // The mapping is atomic, so nothing up to kunmap_atomic may sleep. It covers the whole
            // digest call, which reads straight from the page.
            auto* data = static_cast<u8*>(kmap_atomic(pg));
            int err = crypto_shash_digest(state, data + offset, nbytes, req->result);
            kunmap_atomic(data);
            return err;
        }
    }
    // Longer, scattered or empty messages are walked chunk by chunk. Init makes the key check that
    // crypto_shash_digest makes on the fast path.
    int err = crypto_shash_init(state);
    return err ? err : shash_ahash_finup(req, state);
}

// ---- the adapter: a synchronous hash through the asynchronous interface ----

namespace {

// The adapter's transform context holds the inner synchronous transform; the request's
// context holds the inner state.
shash_transform* inner_of(ahash_transform* tfm)
{
    return *static_cast<shash_transform**>(crypto_tfm_ctx(crypto_ahash_tfm(tfm)));
}

shash_state* inner_state(ahash_req* req)
{
    return static_cast<shash_state*>(ahash_request_ctx(req));
}

// The key is kept by the inner transform, whose need-key flag is the one that the calls on
// inner_state test.
int shash_as_ahash_set_key(ahash_transform* tfm, const u8* key, unsigned keylen)
{
    return crypto_shash_setkey(inner_of(tfm), key, keylen);
}

int shash_as_ahash_init(ahash_req* req)
{
    shash_state* state = inner_state(req);
    // The state is raw request memory until now. update, final, finup and export read this pointer
    // without setting it, so one of init or import has to come first.
    state->tfm = inner_of(crypto_ahash_reqtfm(req));
    return crypto_shash_init(state);
}

int shash_as_ahash_update(ahash_req* req)
{
    return shash_ahash_update(req, inner_state(req));
}

int shash_as_ahash_final(ahash_req* req)
{
    return crypto_shash_final(inner_state(req), req->result);
}

int shash_as_ahash_finup(ahash_req* req)
{
    return shash_ahash_finup(req, inner_state(req));
}

int shash_as_ahash_digest(ahash_req* req)
{
    shash_state* state = inner_state(req);
    // A digest request may arrive without an init, so it ties the state to the inner transform
    // itself.
    state->tfm = inner_of(crypto_ahash_reqtfm(req));
    return shash_ahash_digest(req, state);
}

int shash_as_ahash_export(ahash_req* req, void* out)
{
    return crypto_shash_export(inner_state(req), out);
}

int shash_as_ahash_import(ahash_req* req, const void* in)
{
    shash_state* state = inner_state(req);
    // Set before the import because both the key check and the algorithm lookup go through
    // state->tfm.
    state->tfm = inner_of(crypto_ahash_reqtfm(req));
    return crypto_shash_import(state, in);
}

void shash_as_ahash_exit(crypto_tfm* tfm)
{
    crypto_free_shash(*static_cast<shash_transform**>(crypto_tfm_ctx(tfm)));
}

}  // namespace

// Turns an asynchronous transform into a front for a synchronous hash: creates the inner
// transform, stores it in the outer context and points the operations at the adapters above.
int shash_as_ahash_attach(crypto_tfm* tfm)
{
    crypto_alg* alg = tfm->alg;
    shash_algorithm* salg = __crypto_shash_alg(alg);
    ahash_transform* crt = __crypto_ahash_cast(tfm);
    // The inner transform needs a reference of its own on the algorithm, besides the one behind
    // the outer transform. The failure path below gives it back.
    if (!crypto_mod_get(alg))
        return -EAGAIN;
    auto* shash = static_cast<shash_transform*>(crypto_create_tfm(alg, &crypto_shash_type));
    if (IS_ERR(shash)) {
        crypto_mod_put(alg);
        return int(PTR_ERR(shash));
    }
    *static_cast<shash_transform**>(crypto_tfm_ctx(tfm)) = shash;
    // Installed after the slot has been filled, so the exit handler has a valid inner transform to
    // free.
    tfm->exit = shash_as_ahash_exit;

    crt->init = shash_as_ahash_init;
    crt->update = shash_as_ahash_update;
    crt->final = shash_as_ahash_final;
    crt->finup = shash_as_ahash_finup;
    crt->digest = shash_as_ahash_digest;
    // Without a real set_key the outer transform keeps whatever key handler it already had.
    if (crypto_shash_alg_has_setkey(salg))
        crt->set_key = shash_as_ahash_set_key;
    // Copies the inner requirement outward, so that the asynchronous interface also knows that a
    // key is missing.
    crypto_tfm_set_flags(tfm, crypto_shash_get_flags(shash) & TFM_NEED_KEY);
    crt->export_state = shash_as_ahash_export;
    crt->import_state = shash_as_ahash_import;
    // Each request carries the whole inner state behind it: the shash_state header plus the
    // algorithm's desc_size bytes. inner_state relies on this room.
    crt->request_size = unsigned(sizeof(shash_state)) + crypto_shash_descsize(shash);
    return 0;
}

}  // namespace varnu
