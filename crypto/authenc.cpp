// The encrypt-then-MAC templates "authenc" (authenc(HASH,CIPHER)) and "authencesn" (the same
// with IPsec's extended sequence numbers: the high half of the sequence number, the second
// word of the associated data, is authenticated after the ciphertext). The hash child is an
// asynchronous hash, the cipher child a symmetric key cipher; associated data is copied
// through the shared null cipher. Each request's child requests and digests live in its
// context: nothing is allocated per request.
#include <varnu/byteorder.h>
#include <varnu/crypto/aead.h>
#include <varnu/crypto/authenc.h>
#include <varnu/crypto/hash.h>
#include <varnu/crypto/null.h>
#include <varnu/crypto/scatterwalk.h>
#include <varnu/crypto/skcipher.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

#include "internal.h"

namespace varnu {

// Splits one key blob into its two keys: an 8-byte attribute that ends in the big-endian cipher
// key length, then the hash key, then the cipher key. The hash key's length isn't stored; it is
// whatever remains. A 44-byte blob naming a 16-byte cipher key leaves 36 bytes after the
// attribute, so the hash key is the first 20 and the cipher key starts at offset 20. The results
// point into the caller's buffer, so they last only as long as it does; on error `keys` is left
// unwritten.
int crypto_authenc_extractkeys(authenc_key_parts* keys, const u8* key, unsigned keylen)
{
    if (keylen < 4)
        return -EINVAL;
    unsigned rta_len = get_unaligned<u16>(key);
    unsigned rta_type = get_unaligned<u16>(key + 2);
    // An accepted length is exactly 8 and no more than keylen, so the read at key + 4 and the
    // subtraction of 8 below both stay within the blob.
    if (rta_len < 4 || rta_len > keylen || rta_len != 8)
        return -EINVAL;
    if (rta_type != CRYPTO_AUTHENC_KEYA_PARAM)
        return -EINVAL;
    unsigned enckeylen = get_unaligned_be32(key + 4);
    key += 8;
    keylen -= 8;
    // Without this test the unsigned subtraction that yields authkeylen would wrap to a huge
    // length.
    if (keylen < enckeylen)
        return -EINVAL;
    keys->authkey = key;
    keys->authkeylen = keylen - enckeylen;
    keys->enckey = key + keys->authkeylen;
    keys->enckeylen = enckeylen;
    return 0;
}

namespace {

// Sits directly behind the aead_inst in the same allocation. Both spawns are held from
// authenc_build until authenc_free, and each transform draws its own children from them.
struct authenc_instance_context {
    crypto_ahash_spawn auth;
    alg_spawn enc;
    unsigned reqoff;  // authenc: where the child request sits in the tail
};

struct authenc_tfm_context {
    crypto_ahash* auth;
    skcipher_transform* enc;
    skcipher_transform* null;
};

// Unlike authenc, the offset is kept per transform: authenc_attach computes it from the hash
// transform it has just created.
struct authencesn_tfm_context {
    unsigned reqoff;
    crypto_ahash* auth;
    skcipher_transform* enc;
    skcipher_transform* null;
};
// Twelve bytes is three 4-byte pointers; the authencesn record adds one 4-byte offset, which makes
// 16.
IMAGE_LAYOUT_ASSERT(sizeof(authenc_tfm_context) == 12);
IMAGE_LAYOUT_ASSERT(sizeof(authencesn_tfm_context) == 16);

// Per-request scratch space. The two short lists hold the views that scatterwalk_ffwd builds, so
// they must stay untouched while a child request is still reading through them.
struct authenc_request_context {
    scatterlist src[2];
    scatterlist dst[2];
    // Holds two digests, the computed and the received one, and from `reqoff` on a single child
    // request. The hash and cipher requests share that space, because one has always finished
    // before the other is set up.
    alignas(8) u8 tail[];
};
IMAGE_LAYOUT_ASSERT(offsetof(authenc_request_context, tail) == 80);

enum class esn { off, on };

inline authenc_instance_context* inst_ctx(aead_transform* tfm)
{
    return static_cast<authenc_instance_context*>(aead_instance_ctx(aead_alg_instance(tfm)));
}
inline authenc_request_context* req_ctx(aead_req* req) { return static_cast<authenc_request_context*>(aead_request_ctx(req)); }
inline void aead_request_complete(aead_req* req, int err) { req->base.complete(&req->base, err); }

// The two transforms' children, whichever template: authencesn's record has its offset first.
template <esn E>
struct children {
    crypto_ahash* auth;
    skcipher_transform* enc;
    skcipher_transform* null;
    unsigned reqoff;
    u8* ohash;  // the digest area
};

// Derives everything from the request alone, so completion callbacks can call it again and get the
// same digest address as the code that started the operation. Nothing has to be saved between the
// steps.
template <esn E>
children<E> children_of(aead_req* req)
{
    aead_transform* tfm = crypto_aead_reqtfm(req);
    authenc_request_context* rctx = req_ctx(req);
    children<E> c;
    if constexpr (E == esn::off) {
        auto* ctx = static_cast<authenc_tfm_context*>(crypto_aead_ctx(tfm));
        c = {ctx->auth, ctx->enc, ctx->null, inst_ctx(tfm)->reqoff, nullptr};
        // The start is moved by up to the alignment mask, which is why authenc's `reqoff` is
        // computed with that mask added to the two digests.
        unsigned m = crypto_ahash_alignmask(ctx->auth);
        c.ohash = crypto_align_ptr(rctx->tail + m, m);
    } else {
        auto* ctx = static_cast<authencesn_tfm_context*>(crypto_aead_ctx(tfm));
        c = {ctx->auth, ctx->enc, ctx->null, ctx->reqoff, nullptr};
        c.ohash = crypto_align_ptr(rctx->tail, crypto_ahash_alignmask(ctx->auth));
    }
    return c;
}

// Overlays the same bytes as cipher_request: filling in one request destroys the other, so call
// this only while no cipher request is in flight.
template <esn E>
ahash_req* hash_request(aead_req* req)
{
    return reinterpret_cast<ahash_req*>(req_ctx(req)->tail + children_of<E>(req).reqoff);
}

// The counterpart of hash_request at the same address. The digests lie below `reqoff`, so setting
// up the cipher request leaves them intact.
template <esn E>
skcipher_req* cipher_request(aead_req* req)
{
    return reinterpret_cast<skcipher_req*>(req_ctx(req)->tail + children_of<E>(req).reqoff);
}

// ---- keys ----

// The child's request bits come from the AEAD transform, its result bits go back to it.
template <typename SetKey>
int authenc_child_setkey(aead_transform* aead, crypto_tfm* child, SetKey set_key)
{
    // Old request bits are cleared first, so that a permission given for an earlier call doesn't
    // linger on the child.
    child->flags &= ~TFM_REQ_MASK;
    child->flags |= crypto_aead_get_flags(aead) & TFM_REQ_MASK;
    int err = set_key();
    // Runs on failure too, so the caller can read from the AEAD transform why the child refused
    // the key.
    crypto_aead_set_flags(aead, child->flags & TFM_RES_MASK);
    return err;
}

// Keys the hash child first and the cipher child only if that succeeded. The first error is
// returned, and a blob that can't be split reaches neither child.
template <esn E>
int authenc_set_keys(aead_transform* aead, const u8* key, unsigned keylen)
{
    crypto_ahash* auth;
    skcipher_transform* enc;
    if constexpr (E == esn::off) {
        auto* ctx = static_cast<authenc_tfm_context*>(crypto_aead_ctx(aead));
        auth = ctx->auth;
        enc = ctx->enc;
    } else {
        auto* ctx = static_cast<authencesn_tfm_context*>(crypto_aead_ctx(aead));
        auth = ctx->auth;
        enc = ctx->enc;
    }
    authenc_key_parts keys;
    int err = crypto_authenc_extractkeys(&keys, key, keylen);
    if (err) {
        crypto_aead_set_flags(aead, TFM_RES_BAD_KEY_LEN);
        err = -EINVAL;
    } else {
        err = authenc_child_setkey(aead, crypto_ahash_tfm(auth),
                                   [&] { return crypto_ahash_setkey(auth, keys.authkey, keys.authkeylen); });
        if (!err)
            err = authenc_child_setkey(aead, crypto_skcipher_tfm(enc),
                                       [&] { return crypto_skcipher_setkey(enc, keys.enckey, keys.enckeylen); });
    }
    // Reached on success and failure alike, so the key positions and lengths don't stay behind on
    // the stack.
    crypto_wipe(&keys, sizeof(keys));
    return err;
}

int authenc_install_keys(aead_transform* aead, const u8* key, unsigned keylen)
{
    return authenc_set_keys<esn::off>(aead, key, keylen);
}

int authencesn_install_keys(aead_transform* aead, const u8* key, unsigned keylen)
{
    return authenc_set_keys<esn::on>(aead, key, keylen);
}

// A synchronous copy of `len` bytes from the request's source to its destination.
int null_copy(aead_req* req, skcipher_transform* null, unsigned len)
{
    // The request lives in this stack frame, so the copy must be finished on return. That is also
    // why no completion callback is given; the null cipher needs no IV either.
    SYNC_SKCIPHER_REQUEST_ON_STACK(skreq, null);
    skcipher_request_set_callback(skreq, req->base.flags, nullptr, nullptr);
    skcipher_request_set_crypt(skreq, req->src, req->dst, len, nullptr);
    return crypto_skcipher_encrypt(skreq);
}

// ---- authenc ----

void authenc_icv_hash_done(crypto_request_base* base, int err)
{
    auto* req = static_cast<aead_req*>(base->data);
    // Any nonzero value skips the copy and goes on to the caller, including an -EINPROGRESS
    // notice; the final call with 0 then writes the tag.
    if (!err)
        scatterwalk_map_and_copy(children_of<esn::off>(req).ohash, req->dst, req->assoc_len + req->crypt_len,
                                 crypto_aead_authsize(crypto_aead_reqtfm(req)), SCATTERWALK_TO_SG);
    aead_request_complete(req, err);
}

// Hashes the destination from its start, associated data and ciphertext, and appends the digest
// cut to authsize. With 8 bytes of associated data, 64 of text and a 12-byte tag, 72 bytes are
// hashed and the tag lands at offsets 72 to 83. A nonzero return may be -EINPROGRESS, in which
// case authenc_icv_hash_done does the append.
int authenc_make_icv(aead_req* req, u32 flags)
{
    children<esn::off> c = children_of<esn::off>(req);
    ahash_req* ahreq = hash_request<esn::off>(req);
    ahash_request_set_tfm(ahreq, c.auth);
    ahash_request_set_crypt(ahreq, req->dst, c.ohash, req->assoc_len + req->crypt_len);
    ahash_request_set_callback(ahreq, flags, authenc_icv_hash_done, req);
    int err = crypto_ahash_digest(ahreq);
    if (err)
        return err;
    scatterwalk_map_and_copy(c.ohash, req->dst, req->assoc_len + req->crypt_len,
                             crypto_aead_authsize(crypto_aead_reqtfm(req)), SCATTERWALK_TO_SG);
    return 0;
}

// Continues a seal whose encryption finished asynchronously; authenc_seal has already returned by
// then, so the result can only be reported through the request's callback.
void authenc_cipher_done(crypto_request_base* base, int err)
{
    auto* req = static_cast<aead_req*>(base->data);
    // Only a notice that a queued request has started; the real completion follows, and the tag
    // must not be computed before it.
    if (err == -EINPROGRESS)
        return;
    if (!err) {
        // The caller's flags are not carried into the callback, since what they permitted, such as
        // sleeping, held for the original call and need not hold here.
        err = authenc_make_icv(req, 0);
        // The hash now owns the request and authenc_icv_hash_done will complete it; going on would
        // complete it twice.
        if (err == -EINPROGRESS)
            return;
    }
    aead_request_complete(req, err);
}

// The views of the request's lists after the associated data; the destination's is the
// source's for an in-place request.
void text_views(aead_req* req, scatterlist** src, scatterlist** dst)
{
    authenc_request_context* rctx = req_ctx(req);
    *src = scatterwalk_ffwd(rctx->src, req->src, req->assoc_len);
    *dst = req->src == req->dst ? *src : scatterwalk_ffwd(rctx->dst, req->dst, req->assoc_len);
}

int authenc_copy_associated(aead_req* req)
{
    return null_copy(req, children_of<esn::off>(req).null, req->assoc_len);
}

// Encrypts, then authenticates the result. Here crypt_len counts the text only, and the
// destination needs authsize more bytes for the tag. Each stage either finishes inline and falls
// through to the next or returns nonzero and leaves the rest to its callback.
int authenc_seal(aead_req* req)
{
    children<esn::off> c = children_of<esn::off>(req);
    // The tag is computed over the destination, so the associated data has to be there before the
    // hash runs.
    if (req->src != req->dst) {
        int err = authenc_copy_associated(req);
        if (err)
            return err;
    }
    scatterlist *src, *dst;
    text_views(req, &src, &dst);
    skcipher_req* skreq = cipher_request<esn::off>(req);
    skcipher_request_set_tfm(skreq, c.enc);
    skcipher_request_set_callback(skreq, req->base.flags, authenc_cipher_done, req);
    skcipher_request_set_crypt(skreq, src, dst, req->crypt_len, req->iv);
    int err = crypto_skcipher_encrypt(skreq);
    if (err)
        return err;
    return authenc_make_icv(req, req->base.flags);
}

// Runs once the digest is in `ohash`, called either by authenc_open or by its hash callback. It
// compares the tags first and starts decrypting only if they match, so a forged message yields
// -EBADMSG and no plaintext.
int authenc_open_finish(aead_req* req, u32 flags)
{
    children<esn::off> c = children_of<esn::off>(req);
    unsigned authsize = crypto_aead_authsize(crypto_aead_reqtfm(req));
    // The received tag goes right behind the part of the digest that counts. With a 20-byte digest
    // and a 12-byte tag it covers bytes 12 to 23, overwriting the digest's unused end, so it may
    // be loaded only after the hash has finished.
    u8* ihash = c.ohash + authsize;
    scatterwalk_map_and_copy(ihash, req->src, req->assoc_len + req->crypt_len - authsize, authsize,
                             SCATTERWALK_FROM_SG);
    // crypto_memneq takes the same time wherever the first difference lies, so timing doesn't tell
    // how much of a guessed tag was right.
    if (crypto_memneq(ihash, c.ohash, authsize))
        return -EBADMSG;
    scatterlist *src, *dst;
    text_views(req, &src, &dst);
    skcipher_req* skreq = cipher_request<esn::off>(req);
    skcipher_request_set_tfm(skreq, c.enc);
    // Nothing is left to do after decryption, so the cipher request reports straight to the
    // caller's own callback instead of one of this template's.
    skcipher_request_set_callback(skreq, flags, req->base.complete, req->base.data);
    skcipher_request_set_crypt(skreq, src, dst, req->crypt_len - authsize, req->iv);
    return crypto_skcipher_decrypt(skreq);
}

void authenc_check_hash_done(crypto_request_base* base, int err)
{
    auto* req = static_cast<aead_req*>(base->data);
    if (err == -EINPROGRESS)
        return;
    if (!err) {
        err = authenc_open_finish(req, 0);
        if (err == -EINPROGRESS)
            return;
    }
    aead_request_complete(req, err);
}

// Here crypt_len includes the tag: with 8 bytes of associated data, crypt_len 76 and a 12-byte
// tag, 72 bytes are hashed. crypt_len must be at least authsize, as the subtraction is unsigned.
// The hash reads the source, so nothing is copied beforehand.
int authenc_open(aead_req* req)
{
    children<esn::off> c = children_of<esn::off>(req);
    unsigned authsize = crypto_aead_authsize(crypto_aead_reqtfm(req));
    ahash_req* ahreq = hash_request<esn::off>(req);
    ahash_request_set_tfm(ahreq, c.auth);
    ahash_request_set_crypt(ahreq, req->src, c.ohash, req->assoc_len + req->crypt_len - authsize);
    ahash_request_set_callback(ahreq, req->base.flags, authenc_check_hash_done, req);
    int err = crypto_ahash_digest(ahreq);
    if (err)
        return err;
    return authenc_open_finish(req, req->base.flags);
}

// ---- authencesn ----

// Moves the sequence number's high half: with `out`, w0 w1 at offset 0 become w0 at 4 and w1
// at `at`; otherwise back.
void esn_shuffle(scatterlist* sg, unsigned at, bool out)
{
    u32 w[2];
    if (out) {
        // Both words are read before either is written, because w0's new place is w1's old one.
        scatterwalk_map_and_copy(w, sg, 0, 8, SCATTERWALK_FROM_SG);
        scatterwalk_map_and_copy(&w[0], sg, 4, 4, SCATTERWALK_TO_SG);
        scatterwalk_map_and_copy(&w[1], sg, at, 4, SCATTERWALK_TO_SG);
    } else {
        // Offset 4 holds w0 and `at` holds w1; both must be fetched before the 8-byte write puts
        // them back in order.
        scatterwalk_map_and_copy(&w[0], sg, 4, 4, SCATTERWALK_FROM_SG);
        scatterwalk_map_and_copy(&w[1], sg, at, 4, SCATTERWALK_FROM_SG);
        scatterwalk_map_and_copy(w, sg, 0, 8, SCATTERWALK_TO_SG);
    }
}

int authencesn_place_icv(aead_req* req, u32 flags)
{
    unsigned authsize = crypto_aead_authsize(crypto_aead_reqtfm(req));
    unsigned end = req->assoc_len + req->crypt_len;
    // The order matters: w1 is parked exactly where the tag goes, so it has to be fetched back
    // before the tag overwrites it.
    esn_shuffle(req->dst, end, false);
    scatterwalk_map_and_copy(children_of<esn::on>(req).ohash, req->dst, end, authsize, SCATTERWALK_TO_SG);
    return 0;
}

void authencesn_icv_hash_done(crypto_request_base* base, int err)
{
    auto* req = static_cast<aead_req*>(base->data);
    if (!err)
        err = authencesn_place_icv(req, 0);
    aead_request_complete(req, err);
}

// Hashes w0, the rest of the associated data, the text and w1 (`len` bytes from offset 4).
int esn_hash(aead_req* req, unsigned len, u8* result, crypto_completion_t done, u32 flags)
{
    children<esn::on> c = children_of<esn::on>(req);
    authenc_request_context* rctx = req_ctx(req);
    sg_init_table(rctx->dst, 2);
    // With 12 bytes of associated data and 32 of text, w1 is parked at offset 44. Hashing 44 bytes
    // from offset 4 covers offsets 4 to 47: w0, the third word, the text and then w1. The length
    // is unchanged; only the starting point moves.
    scatterlist* dst = scatterwalk_ffwd(rctx->dst, req->dst, 4);
    ahash_req* ahreq = hash_request<esn::on>(req);
    ahash_request_set_tfm(ahreq, c.auth);
    ahash_request_set_crypt(ahreq, dst, result, len);
    ahash_request_set_callback(ahreq, flags, done, req);
    return crypto_ahash_digest(ahreq);
}

int authencesn_make_icv(aead_req* req, u32 flags)
{
    // With no tag there is nothing to compute, and the destination need not have room at its end
    // for the parked word.
    if (!crypto_aead_authsize(crypto_aead_reqtfm(req)))
        return 0;
    unsigned len = req->assoc_len + req->crypt_len;
    esn_shuffle(req->dst, len, true);
    int err = esn_hash(req, len, children_of<esn::on>(req).ohash, authencesn_icv_hash_done, flags);
    // A nonzero err includes -EINPROGRESS: the words then stay shuffled until
    // authencesn_icv_hash_done calls authencesn_place_icv.
    return err ? err : authencesn_place_icv(req, flags);
}

void authencesn_cipher_done(crypto_request_base* base, int err)
{
    auto* req = static_cast<aead_req*>(base->data);
    if (err == -EINPROGRESS)
        return;
    if (!err) {
        err = authencesn_make_icv(req, 0);
        if (err == -EINPROGRESS)
            return;
    }
    aead_request_complete(req, err);
}

int authencesn_copy(aead_req* req, unsigned len)
{
    return null_copy(req, children_of<esn::on>(req).null, len);
}

// Follows the same path as authenc_seal. The sequence number words are rearranged only after
// encryption, by authencesn_make_icv, so the cipher never sees the shuffled layout.
int authencesn_seal(aead_req* req)
{
    children<esn::on> c = children_of<esn::on>(req);
    authenc_request_context* rctx = req_ctx(req);
    sg_init_table(rctx->src, 2);
    sg_init_table(rctx->dst, 2);
    // Both the shuffle and the hash work on the destination, so it needs its own copy of the
    // associated data first.
    if (req->src != req->dst) {
        int err = authencesn_copy(req, req->assoc_len);
        if (err)
            return err;
    }
    scatterlist *src, *dst;
    text_views(req, &src, &dst);
    skcipher_req* skreq = cipher_request<esn::on>(req);
    skcipher_request_set_tfm(skreq, c.enc);
    skcipher_request_set_callback(skreq, req->base.flags, authencesn_cipher_done, req);
    skcipher_request_set_crypt(skreq, src, dst, req->crypt_len, req->iv);
    int err = crypto_skcipher_encrypt(skreq);
    if (err)
        return err;
    return authencesn_make_icv(req, req->base.flags);
}

// Second half of opening, run inline or from the hash callback. With a zero authsize no hash was
// run and no words were moved, so it goes straight to decryption.
int authencesn_open_finish(aead_req* req, u32 flags)
{
    aead_transform* tfm = crypto_aead_reqtfm(req);
    children<esn::on> c = children_of<esn::on>(req);
    unsigned authsize = crypto_aead_authsize(tfm);
    unsigned cryptlen = req->crypt_len - authsize;
    if (authsize) {
        // Done before the comparison, so that the associated data is back in order even when the
        // tag turns out wrong.
        esn_shuffle(req->dst, req->assoc_len + cryptlen, false);
        u8* ihash = c.ohash + crypto_ahash_digestsize(c.auth);
        if (crypto_memneq(ihash, c.ohash, authsize))
            return -EBADMSG;
    }
    authenc_request_context* rctx = req_ctx(req);
    // esn_hash used this same list for its view from offset 4. The hash has finished, so the list
    // can be rebuilt to start at the text.
    sg_init_table(rctx->dst, 2);
    scatterlist* dst = scatterwalk_ffwd(rctx->dst, req->dst, req->assoc_len);
    skcipher_req* skreq = cipher_request<esn::on>(req);
    skcipher_request_set_tfm(skreq, c.enc);
    skcipher_request_set_callback(skreq, flags, req->base.complete, req->base.data);
    // Decrypts in place within the destination: for separate lists authencesn_open has already
    // copied the ciphertext there.
    skcipher_request_set_crypt(skreq, dst, dst, cryptlen, req->iv);
    return crypto_skcipher_decrypt(skreq);
}

void authencesn_check_hash_done(crypto_request_base* base, int err)
{
    auto* req = static_cast<aead_req*>(base->data);
    if (err == -EINPROGRESS)
        return;
    if (!err) {
        err = authencesn_open_finish(req, 0);
        if (err == -EINPROGRESS)
            return;
    }
    aead_request_complete(req, err);
}

// Differs from authenc_open in that the hash input has to be rearranged, so the work is done on
// the destination and not on the source. crypt_len includes the tag and must be at least authsize.
int authencesn_open(aead_req* req)
{
    aead_transform* tfm = crypto_aead_reqtfm(req);
    children<esn::on> c = children_of<esn::on>(req);
    unsigned authsize = crypto_aead_authsize(tfm);
    unsigned cryptlen = req->crypt_len - authsize;
    if (req->src != req->dst) {
        int err = authencesn_copy(req, req->assoc_len + cryptlen);
        if (err)
            return err;
    }
    // Kept a full digest length behind `ohash`, not authsize: this tag is stored before the hash
    // runs, and the hash writes its whole digest. With a 32-byte digest and a 16-byte tag, an
    // offset of 16 would let the digest overwrite the saved tag.
    u8* ihash = c.ohash + crypto_ahash_digestsize(c.auth);
    // Must come before esn_shuffle: for an in-place request the parked word overwrites the first
    // four bytes of the received tag.
    scatterwalk_map_and_copy(ihash, req->src, req->assoc_len + cryptlen, authsize, SCATTERWALK_FROM_SG);
    if (authsize) {
        unsigned len = req->assoc_len + cryptlen;
        esn_shuffle(req->dst, len, true);
        int err = esn_hash(req, len, c.ohash, authencesn_check_hash_done, req->base.flags);
        if (err)
            return err;
    }
    return authencesn_open_finish(req, req->base.flags);
}

// Sealing parks a 4-byte word where the tag will go, so a tag of 1 to 3 bytes would leave too
// little room for it. Zero is accepted because the shuffle is then skipped altogether.
int authencesn_check_authsize(aead_transform* tfm, unsigned authsize)
{
    return authsize > 0 && authsize < 4 ? -EINVAL : 0;
}

// ---- transforms ----

[[nodiscard]] crypto_ahash* spawn_ahash(crypto_ahash_spawn* spawn)
{
    return static_cast<crypto_ahash*>(crypto_spawn_tfm2(&spawn->base));
}

// Creates the children in the order hash, cipher, null cipher, and on failure releases those
// already obtained. The context is filled in only once all three exist.
template <esn E>
int authenc_attach(aead_transform* tfm)
{
    authenc_instance_context* ictx = inst_ctx(tfm);
    crypto_ahash* auth = spawn_ahash(&ictx->auth);
    if (IS_ERR(auth))
        return int(PTR_ERR(auth));
    skcipher_transform* enc = crypto_spawn_skcipher(&ictx->enc);
    if (IS_ERR(enc)) {
        crypto_free_ahash(auth);
        return int(PTR_ERR(enc));
    }
    skcipher_transform* null = crypto_get_default_null_skcipher();
    if (IS_ERR(null)) {
        crypto_free_skcipher(enc);
        crypto_free_ahash(auth);
        return int(PTR_ERR(null));
    }
    unsigned reqoff;
    if constexpr (E == esn::off) {
        *static_cast<authenc_tfm_context*>(crypto_aead_ctx(tfm)) = {auth, enc, null};
        reqoff = ictx->reqoff;
    } else {
        unsigned m = crypto_ahash_alignmask(auth);
        // Room for two full digests, rounded up so that the child request starts on the hash's
        // alignment: a 20-byte digest with mask 3 gives 40, where authenc's formula gives 44.
        reqoff = round_up(2 * crypto_ahash_digestsize(auth), m + 1);
        *static_cast<authencesn_tfm_context*>(crypto_aead_ctx(tfm)) = {reqoff, auth, enc, null};
    }
    // The children take turns in one space, so the larger of the two is enough. Each size includes
    // the child's own private request data, which varies with the algorithm chosen.
    unsigned child = max(unsigned(sizeof(ahash_req)) + crypto_ahash_reqsize(auth),
                         unsigned(sizeof(skcipher_req)) + crypto_skcipher_reqsize(enc));
    crypto_aead_set_reqsize(tfm, unsigned(sizeof(authenc_request_context)) + reqoff + child);
    return 0;
}

template <esn E>
void authenc_detach(aead_transform* tfm)
{
    crypto_ahash* auth;
    skcipher_transform* enc;
    if constexpr (E == esn::off) {
        auto* ctx = static_cast<authenc_tfm_context*>(crypto_aead_ctx(tfm));
        auth = ctx->auth;
        enc = ctx->enc;
    } else {
        auto* ctx = static_cast<authencesn_tfm_context*>(crypto_aead_ctx(tfm));
        auth = ctx->auth;
        enc = ctx->enc;
    }
    crypto_free_ahash(auth);
    crypto_free_skcipher(enc);
    // The null cipher is shared, so its reference is given back instead of the transform being
    // freed.
    crypto_put_default_null_skcipher();
}

int authenc_tfm_attach(aead_transform* tfm) { return authenc_attach<esn::off>(tfm); }
int authencesn_tfm_attach(aead_transform* tfm) { return authenc_attach<esn::on>(tfm); }
void authenc_tfm_detach(aead_transform* tfm) { authenc_detach<esn::off>(tfm); }
void authencesn_tfm_detach(aead_transform* tfm) { authenc_detach<esn::on>(tfm); }

// The spawns are stored inside the instance, so they have to be dropped before its memory goes.
void authenc_free(aead_inst* inst)
{
    auto* ctx = static_cast<authenc_instance_context*>(aead_instance_ctx(inst));
    crypto_drop_skcipher(&ctx->enc);
    crypto_drop_spawn(&ctx->auth.base);
    kfree(inst);
}

void authenc_instance_free(aead_inst* inst) { authenc_free(inst); }
void authencesn_instance_free(aead_inst* inst) { authenc_free(inst); }

// ---- instances ----

template <esn E>
int authenc_build(alg_template* tmpl, crypto_attr** tb)
{
    crypto_attr_type* algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt))
        return int(PTR_ERR(algt));
    // Nonzero when a type bit the caller cares about, one set in the mask, differs from an AEAD's.
    if ((algt->type ^ ALG_KIND_AEAD) & algt->mask)
        return -EINVAL;
    // A caller that requires synchronous operation gets synchronous children.
    u32 mask = (algt->type ^ ALGF_ASYNC) & algt->mask & ALGF_ASYNC;
    hash_alg_common* auth = ahash_attr_alg(tb[1], ALG_KIND_HASH_MASK, ALG_KIND_HASH_MASK | mask);
    if (IS_ERR(auth))
        return int(PTR_ERR(auth));
    crypto_alg* auth_base = &auth->base;
    const char* enc_name = crypto_attr_alg_name(tb[2]);
    // The locals are declared before the first goto because C++ doesn't allow a jump forward past
    // an initialised variable in the same scope.
    int err = 0;
    aead_inst* inst = nullptr;
    authenc_instance_context* ctx = nullptr;
    crypto_alg* enc_base = nullptr;
    crypto_alg* base = nullptr;
    const char* prefix = E == esn::off ? "authenc" : "authencesn";
    if (IS_ERR(enc_name)) {
        err = int(PTR_ERR(enc_name));
        goto out;
    }
    // One zeroed block holds the instance and the context behind it; a single kfree releases both.
    inst = static_cast<aead_inst*>(kzalloc(sizeof(aead_inst) + sizeof(authenc_instance_context), GFP_KERNEL));
    err = -ENOMEM;
    if (!inst)
        goto out;
    ctx = static_cast<authenc_instance_context*>(aead_instance_ctx(inst));
    err = crypto_init_ahash_spawn(&ctx->auth, auth, aead_crypto_instance(inst));
    if (err)
        goto err_free_inst;
    ctx->enc.instance = aead_crypto_instance(inst);
    err = crypto_grab_skcipher(&ctx->enc, enc_name, 0, mask);
    if (err)
        goto err_drop_auth;
    enc_base = ctx->enc.alg;
    // Two digests plus the slack for aligning their start, rounded up to the hash's alignment. A
    // 20-byte digest with mask 3 gives 43, rounded to 44.
    ctx->reqoff = round_up(2 * auth->digest_size + auth_base->align_mask, auth_base->align_mask + 1);

    base = &inst->alg.base;
    err = -ENAMETOOLONG;
    // snprintf returns the length the full name would need, so a result at or above the limit
    // means it was cut short. Such a name is refused, as two different combinations could
    // otherwise end up with the same one.
    if (unsigned(snprintf(base->name, CRYPTO_MAX_ALG_NAME, "%s(%s,%s)", prefix, auth_base->name, enc_base->name)) >=
            CRYPTO_MAX_ALG_NAME ||
        unsigned(snprintf(base->driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s,%s)", prefix, auth_base->driver_name,
                          enc_base->driver_name)) >= CRYPTO_MAX_ALG_NAME)
        goto err_drop_enc;
    // The instance counts as asynchronous if either child is.
    base->flags = (auth_base->flags | enc_base->flags) & ALGF_ASYNC;
    // The cipher weighs ten times as much as the hash: priorities 300 and 100 give 3100. A better
    // cipher usually decides, and the hash separates instances with the same cipher.
    base->priority = enc_base->priority * 10 + auth_base->priority;
    base->block_size = enc_base->block_size;
    // Alignment masks are one less than a power of two, so OR gives the stricter one: 3 | 15 is
    // 15.
    base->align_mask = auth_base->align_mask | enc_base->align_mask;
    base->context_size = E == esn::off ? sizeof(authenc_tfm_context) : sizeof(authencesn_tfm_context);
    inst->alg.iv_size = crypto_skcipher_alg_ivsize(enc_base);
    // No tag is longer than the digest, which is what lets two digest lengths of scratch space
    // hold both the computed and the received tag.
    inst->alg.max_auth_size = auth->digest_size;
    inst->alg.chunk_size = crypto_skcipher_alg_chunksize(enc_base);
    if constexpr (E == esn::off) {
        inst->alg.set_key = authenc_install_keys;
        inst->alg.encrypt = authenc_seal;
        inst->alg.decrypt = authenc_open;
        inst->alg.init = authenc_tfm_attach;
        inst->alg.exit = authenc_tfm_detach;
        inst->free = authenc_instance_free;
    } else {
        inst->alg.set_key = authencesn_install_keys;
        // Only authencesn restricts tag lengths beyond the maximum, because of the word it parks
        // in the tag's place.
        inst->alg.set_auth_size = authencesn_check_authsize;
        inst->alg.encrypt = authencesn_seal;
        inst->alg.decrypt = authencesn_open;
        inst->alg.init = authencesn_tfm_attach;
        inst->alg.exit = authencesn_tfm_detach;
        inst->free = authencesn_instance_free;
    }
    err = aead_register_instance(tmpl, inst);
    if (err)
        goto err_drop_enc;
out:
    // Success falls through to here as well: the reference from ahash_attr_alg is needed only
    // while building, since the spawn keeps the link to the hash afterwards.
    crypto_mod_put(auth_base);
    return err;

// The labels undo the steps in reverse order, each falling into the next, and then rejoin `out` to
// release the hash reference.
err_drop_enc:
    crypto_drop_skcipher(&ctx->enc);
err_drop_auth:
    crypto_drop_spawn(&ctx->auth.base);
err_free_inst:
    kfree(inst);
    goto out;
}

int authenc_build_instance(alg_template* tmpl, crypto_attr** tb) { return authenc_build<esn::off>(tmpl, tb); }
int authencesn_build_instance(alg_template* tmpl, crypto_attr** tb) { return authenc_build<esn::on>(tmpl, tb); }

alg_template authenc_tmpls[] = {
    {.create = authenc_build_instance, .name = "authenc"},
    {.create = authencesn_build_instance, .name = "authencesn"},
};

}  // namespace

// The count passed here and in authenc_stop must match the number of entries in authenc_tmpls.
int authenc_start() { return crypto_register_templates(authenc_tmpls, 2); }
void authenc_stop() { crypto_unregister_templates(authenc_tmpls, 2); }

}  // namespace varnu
