// "pkcs1pad": the PKCS#1 v1.5 block formats of RFC 8017 around a raw RSA algorithm, type 2
// for encryption and type 1, with an optional DigestInfo prefix, for signatures. Instances are
// pkcs1pad(rsa) or pkcs1pad(rsa,HASH).
#include <varnu/bug.h>
#include <varnu/crypto/akcipher.h>
#include <varnu/crypto/scatterwalk.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/kernel.h>
#include <varnu/prandom.h>
#include <varnu/scatterlist.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

#include "internal.h"

namespace varnu {

namespace {

// The DER of each DigestInfo up to the digest: SEQUENCE, AlgorithmIdentifier with NULL
// parameters, OCTET STRING header (RFC 8017, section 9.2, note 1).
const u8 rsa_digest_info_md5[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                  0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const u8 rsa_digest_info_sha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                   0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const u8 rsa_digest_info_rmd160[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x24,
                                     0x03, 0x02, 0x01, 0x05, 0x00, 0x04, 0x14};
const u8 rsa_digest_info_sha224[] = {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c};
const u8 rsa_digest_info_sha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const u8 rsa_digest_info_sha384[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const u8 rsa_digest_info_sha512[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// One row of the hash table: the name as written in the template's second parameter, and the
// prefix that goes between the zero separator and the digest.
struct pkcs1pad_digest_info {
    const char* name;
    const u8* data;
    unsigned size;
};

// sizeof needs the array itself here; a pointer would give the pointer's size.
#define PKCS1PAD_INFO(name, data) {name, data, sizeof(data)}
// The row with the null name ends the search in pkcs1pad_find_digest_info, so it must stay last.
const pkcs1pad_digest_info pkcs1pad_digest_infos[] = {
    PKCS1PAD_INFO("md5", rsa_digest_info_md5),       PKCS1PAD_INFO("sha1", rsa_digest_info_sha1),
    PKCS1PAD_INFO("rmd160", rsa_digest_info_rmd160), PKCS1PAD_INFO("sha256", rsa_digest_info_sha256),
    PKCS1PAD_INFO("sha384", rsa_digest_info_sha384), PKCS1PAD_INFO("sha512", rsa_digest_info_sha512),
    PKCS1PAD_INFO("sha224", rsa_digest_info_sha224), {nullptr, nullptr, 0},
};
#undef PKCS1PAD_INFO

// Exact name match; null for a hash without a row, which makes pkcs1pad_build_instance refuse the
// instance.
const pkcs1pad_digest_info* pkcs1pad_find_digest_info(const char* name)
{
    for (const pkcs1pad_digest_info* p = pkcs1pad_digest_infos; p->name; p++)
        if (!strcmp(name, p->name))
            return p;
    return nullptr;
}

// The largest key: 4096 bytes.
constexpr unsigned PKCS1PAD_MAX_KEY_BYTES = 4096;
// 0x00, the block type, at least 8 padding bytes, the zero separator.
constexpr unsigned PKCS1PAD_OVERHEAD = 11;

// Shared by the transforms of one instance. digest_info is null for the form without a hash; then
// sign adds no prefix and verify expects none.
struct pkcs1pad_instance_context {
    alg_spawn spawn;
    const pkcs1pad_digest_info* digest_info;
};

// Per transform: its own child RSA transform and the key length in bytes, called k in the
// functions below.
struct pkcs1pad_tfm_context {
    crypto_akcipher* child;
    unsigned key_size;  // 0: no key
};

// Per request; it has to live until the completion, because the child works on these lists and
// buffers. Encrypt and sign use in_sg and in_buf, decrypt and verify use out_sg and out_buf.
struct pkcs1pad_request_context {
    scatterlist in_sg[2];
    scatterlist out_sg[1];
    u8* in_buf;
    u8* out_buf;
    akcipher_req child_req;  // the child's own context follows
};
IMAGE_LAYOUT_ASSERT(sizeof(pkcs1pad_request_context) == 112);
IMAGE_LAYOUT_ASSERT(sizeof(pkcs1pad_tfm_context) == 8);

inline pkcs1pad_tfm_context* pad_ctx(crypto_akcipher* tfm) { return static_cast<pkcs1pad_tfm_context*>(akcipher_tfm_ctx(tfm)); }
inline pkcs1pad_request_context* pad_req_ctx(akcipher_req* req)
{
    return static_cast<pkcs1pad_request_context*>(akcipher_request_ctx(req));
}
// Goes from the transform to its algorithm, then to the instance around it and the context behind
// that.
inline pkcs1pad_instance_context* pad_inst_ctx(crypto_akcipher* tfm)
{
    return static_cast<pkcs1pad_instance_context*>(akcipher_instance_ctx(akcipher_alg_instance(tfm)));
}
// Allocations may sleep only if the caller's request says so.
inline gfp_t pad_gfp(akcipher_req* req) { return (req->base.flags & TFM_REQ_MAY_SLEEP) ? GFP_KERNEL : GFP_ATOMIC; }

// Describes buf as a scatterlist, followed by the caller's list when next is given. With next, sg
// must have two entries, since the second one becomes the link; the caller's data is then read in
// place, without a copy.
void pkcs1pad_buffer_list(scatterlist* sg, void* buf, unsigned len, scatterlist* next)
{
    sg_init_table(sg, next ? 2 : 1);
    sg_set_buf(sg, buf, len);
    if (next)
        sg_chain(sg, 2, next);
}

// Both key setters end here; the child parses the key and this layer keeps only the resulting
// length.
int pkcs1pad_load_key(crypto_akcipher* tfm, const void* key, unsigned keylen, bool private_key)
{
    pkcs1pad_tfm_context* ctx = pad_ctx(tfm);
    // Cleared first, so that after a failed change the transform counts as having no key and the
    // operations return -EINVAL, instead of working with the old length.
    ctx->key_size = 0;
    int err = private_key ? crypto_akcipher_set_priv_key(ctx->child, key, keylen)
                          : crypto_akcipher_set_pub_key(ctx->child, key, keylen);
    if (err)
        return err;
    unsigned size = crypto_akcipher_maxsize(ctx->child);
    if (size > PKCS1PAD_MAX_KEY_BYTES)
        return -ENOTSUPP;
    ctx->key_size = size;
    return 0;
}

int pkcs1pad_load_public_key(crypto_akcipher* tfm, const void* key, unsigned keylen)
{
    return pkcs1pad_load_key(tfm, key, keylen, false);
}

int pkcs1pad_load_private_key(crypto_akcipher* tfm, const void* key, unsigned keylen)
{
    return pkcs1pad_load_key(tfm, key, keylen, true);
}

// Every successful encryption or signature is exactly this long; 0 until a key is set.
u32 pkcs1pad_key_bytes(crypto_akcipher* tfm) { return pad_ctx(tfm)->key_size; }

// The caller's completion, with its own data, for a result that came later.
void pkcs1pad_report_async(akcipher_req* req, crypto_request_base* child_req, int err)
{
    // The child's own request base cannot be passed on: its data points at our request, while the
    // caller's completion expects the data the caller set.
    crypto_request_base async_req = {};
    async_req.data = req->base.data;
    async_req.tfm = req->base.tfm;
    async_req.flags = child_req->flags;
    req->base.complete(&async_req, err);
}

// Prepares the nested request. The outer request becomes the callback's data, which is how the
// async finishers find it again, and its flags go along so the child follows the same sleeping
// rules.
void pkcs1pad_child_request(akcipher_req* req, crypto_completion_t done, scatterlist* src, scatterlist* dst,
                            unsigned slen, unsigned dlen)
{
    pkcs1pad_request_context* req_ctx = pad_req_ctx(req);
    akcipher_request_set_tfm(&req_ctx->child_req, pad_ctx(crypto_akcipher_reqtfm(req))->child);
    akcipher_request_set_callback(&req_ctx->child_req, req->base.flags, done, req);
    akcipher_request_set_crypt(&req_ctx->child_req, src, dst, slen, dlen);
}

// With either value the child still uses the buffers and the callback will finish the request, so
// the caller of this test must return without cleaning up.
inline bool pkcs1pad_pending(int err) { return err == -EINPROGRESS || err == -EBUSY; }

// ---- encrypt and sign ----

// The child writes its result big-endian into the whole destination it was given; the
// caller gets exactly k bytes at the front of its destination, the result's significant
// bytes moved there (a shorter result padded with zeros in front).
int pkcs1pad_finish_encrypt_or_sign(akcipher_req* req, int err)
{
    pkcs1pad_request_context* req_ctx = pad_req_ctx(req);
    unsigned k = pad_ctx(crypto_akcipher_reqtfm(req))->key_size;
    if (!err) {
        unsigned len = req_ctx->child_req.dst_len;
        // Example with k = 256. For len = 255, room is 256, the result lands at buf + 1 and buf[0]
        // stays 0 as the leading zero. For len = 300, room is 300, and the 256 bytes copied back
        // start at buf + 44, which drops the 44 in front.
        if (len != k) {
            unsigned room = max(len, k);
            auto* buf = static_cast<u8*>(kzalloc(room, pad_gfp(req)));
            if (!buf) {
                err = -ENOMEM;
            } else {
                scatterwalk_map_and_copy(buf + room - len, req->dst, 0, len, SCATTERWALK_FROM_SG);
                scatterwalk_map_and_copy(buf + room - k, req->dst, 0, k, SCATTERWALK_TO_SG);
                kzfree(buf);
            }
        }
    }
    // Set on failure too, so the caller sees the key's output length either way.
    req->dst_len = k;
    // Frees the padding block on success and failure alike, wiping it first. The caller's message
    // was only chained to it and is not touched.
    kzfree(req_ctx->in_buf);
    req_ctx->in_buf = nullptr;
    return err;
}

void pkcs1pad_finish_encrypt_or_sign_async(crypto_request_base* child_req, int err)
{
    auto* req = static_cast<akcipher_req*>(child_req->data);
    // Only a notice that a queued request has started. Finishing now would free in_buf while the
    // child still reads it; the final call comes later.
    if (err == -EINPROGRESS)
        return;
    pkcs1pad_report_async(req, child_req, pkcs1pad_finish_encrypt_or_sign(req, err));
}

// Builds 0x02, nonzero padding and a zero byte in in_buf, chains the message behind it and lets
// the child apply the public key.
int pkcs1pad_pad_and_encrypt(akcipher_req* req)
{
    pkcs1pad_tfm_context* ctx = pad_ctx(crypto_akcipher_reqtfm(req));
    pkcs1pad_request_context* req_ctx = pad_req_ctx(req);
    unsigned k = ctx->key_size;
    if (!k)
        return -EINVAL;
    // Leaves space for at least 8 padding bytes: with k = 256 the longest message is 245 bytes.
    if (req->src_len > k - PKCS1PAD_OVERHEAD)
        return -EOVERFLOW;
    if (req->dst_len < k) {
        // Tells the caller how much room is needed, so the call can be repeated with a larger
        // destination.
        req->dst_len = k;
        return -EOVERFLOW;
    }
    // The encoded block without its leading zero byte: the child reads a big-endian number,
    // which that byte does not change.
    unsigned ps_end = k - req->src_len - 2;
    // ps_end is the index of the zero separator. With k = 256 and a 32-byte message it is 222: the
    // buffer has 223 bytes, and together with the message that makes 255, or k - 1.
    req_ctx->in_buf = static_cast<u8*>(kmalloc(ps_end + 1, pad_gfp(req)));
    if (!req_ctx->in_buf)
        return -ENOMEM;
    req_ctx->in_buf[0] = 0x02;
    // The product shifted down by 32 lies in 0..254, so each byte is in 1..255. A zero here would
    // be taken for the separator by pkcs1pad_finish_decrypt and cut the padding short.
    for (unsigned i = 1; i < ps_end; i++)
        req_ctx->in_buf[i] = u8(1 + ((u64(prandom_u32()) * 255) >> 32));
    req_ctx->in_buf[ps_end] = 0x00;
    pkcs1pad_buffer_list(req_ctx->in_sg, req_ctx->in_buf, ps_end + 1, req->src);
    pkcs1pad_child_request(req, pkcs1pad_finish_encrypt_or_sign_async, req_ctx->in_sg, req->dst, k - 1, req->dst_len);
    int err = crypto_akcipher_encrypt(&req_ctx->child_req);
    return pkcs1pad_pending(err) ? err : pkcs1pad_finish_encrypt_or_sign(req, err);
}

// Same flow as pkcs1pad_pad_and_encrypt, but with block type 1, padding of 0xff and, for an
// instance with a hash, the DigestInfo prefix. The source is the digest itself; it is not hashed
// here.
int pkcs1pad_pad_and_sign(akcipher_req* req)
{
    crypto_akcipher* tfm = crypto_akcipher_reqtfm(req);
    pkcs1pad_tfm_context* ctx = pad_ctx(tfm);
    pkcs1pad_request_context* req_ctx = pad_req_ctx(req);
    const pkcs1pad_digest_info* info = pad_inst_ctx(tfm)->digest_info;
    unsigned k = ctx->key_size;
    unsigned d = info ? info->size : 0;
    if (!k)
        return -EINVAL;
    // The prefix takes its share of the block: with k = 256 and the 19-byte sha256 prefix, the
    // source can have at most 226 bytes.
    if (req->src_len + d > k - PKCS1PAD_OVERHEAD)
        return -EOVERFLOW;
    if (req->dst_len < k) {
        req->dst_len = k;
        return -EOVERFLOW;
    }
    // With k = 256, d = 19 and a 32-byte digest ps_end is 203: 202 bytes of 0xff at 1..202, the
    // separator at 203, the prefix at 204..222. That fills the 223 bytes allocated below, and the
    // chained digest brings the total to k - 1.
    unsigned ps_end = k - d - req->src_len - 2;
    req_ctx->in_buf = static_cast<u8*>(kmalloc(k - 1 - req->src_len, pad_gfp(req)));
    if (!req_ctx->in_buf)
        return -ENOMEM;
    req_ctx->in_buf[0] = 0x01;
    memset(req_ctx->in_buf + 1, 0xff, ps_end - 1);
    req_ctx->in_buf[ps_end] = 0x00;
    if (info)
        memcpy(req_ctx->in_buf + ps_end + 1, info->data, d);
    pkcs1pad_buffer_list(req_ctx->in_sg, req_ctx->in_buf, k - 1 - req->src_len, req->src);
    pkcs1pad_child_request(req, pkcs1pad_finish_encrypt_or_sign_async, req_ctx->in_sg, req->dst, k - 1, req->dst_len);
    // Signing is the private-key operation, which the raw child offers as decrypt.
    int err = crypto_akcipher_decrypt(&req_ctx->child_req);
    return pkcs1pad_pending(err) ? err : pkcs1pad_finish_encrypt_or_sign(req, err);
}

// ---- decrypt and verify ----

// The decrypted block with its leading zero byte (when the child kept it) removed; null for
// a block too short or with another first byte.
u8* pkcs1pad_block_start(pkcs1pad_request_context* req_ctx, unsigned k, unsigned* len)
{
    // The length the child reported, which is k when it kept the leading zero and k - 1 when it
    // dropped it.
    unsigned n = req_ctx->child_req.dst_len;
    u8* block = req_ctx->out_buf;
    // A shorter result means that more than one leading byte was zero, so the block type would be
    // missing.
    if (n < k - 1)
        return nullptr;
    if (n == k) {
        if (block[0] != 0x00)
            return nullptr;
        block++;
        n--;
    }
    *len = n;
    return block;
}

// Checks and strips the type 2 padding in out_buf, then copies the message out. Runs directly
// after a synchronous child and from the callback otherwise.
int pkcs1pad_finish_decrypt(akcipher_req* req, int err)
{
    pkcs1pad_request_context* req_ctx = pad_req_ctx(req);
    unsigned k = pad_ctx(crypto_akcipher_reqtfm(req))->key_size;
    if (err)
        goto done;
    {
        // Stays the result for every format error below; dst_len is not changed in those cases.
        err = -EINVAL;
        unsigned n;
        u8* block = pkcs1pad_block_start(req_ctx, k, &n);
        if (!block || block[0] != 0x02)
            goto done;
        unsigned pos = 1;
        // Stops at the separator. With k = 256 and a 32-byte message, n is 255 and pos ends at
        // 222; a minimum of 9 means that indexes 1 to 8 are all padding. After the step over the
        // separator, 255 - 223 gives the 32 bytes back.
        while (pos < n && block[pos])
            pos++;
        // At least eight padding bytes, and a separator before the end.
        if (pos < 9 || pos == n)
            goto done;
        pos++;
        unsigned msg_len = n - pos;
        err = 0;
        if (req->dst_len < msg_len)
            err = -EOVERFLOW;
        // Holds the message length even with -EOVERFLOW, so the caller learns the size needed;
        // nothing is copied then. A separator in the last byte gives an empty message, which is
        // accepted.
        req->dst_len = msg_len;
        if (!err)
            scatterwalk_map_and_copy(block + pos, req->dst, 0, msg_len, SCATTERWALK_TO_SG);
    }
done:
    // The buffer holds the decrypted message, so it is wiped as it is freed.
    kzfree(req_ctx->out_buf);
    req_ctx->out_buf = nullptr;
    return err;
}

void pkcs1pad_finish_decrypt_async(crypto_request_base* child_req, int err)
{
    auto* req = static_cast<akcipher_req*>(child_req->data);
    if (err == -EINPROGRESS)
        return;
    pkcs1pad_report_async(req, child_req, pkcs1pad_finish_decrypt(req, err));
}

// The ciphertext must be exactly as long as the key. The child writes into a private buffer, so
// the caller's destination gets nothing until the padding has been checked.
int pkcs1pad_decrypt_and_unpad(akcipher_req* req)
{
    pkcs1pad_request_context* req_ctx = pad_req_ctx(req);
    unsigned k = pad_ctx(crypto_akcipher_reqtfm(req))->key_size;
    if (!k || req->src_len != k)
        return -EINVAL;
    req_ctx->out_buf = static_cast<u8*>(kmalloc(k, pad_gfp(req)));
    if (!req_ctx->out_buf)
        return -ENOMEM;
    pkcs1pad_buffer_list(req_ctx->out_sg, req_ctx->out_buf, k, nullptr);
    pkcs1pad_child_request(req, pkcs1pad_finish_decrypt_async, req->src, req_ctx->out_sg, req->src_len, k);
    int err = crypto_akcipher_decrypt(&req_ctx->child_req);
    return pkcs1pad_pending(err) ? err : pkcs1pad_finish_decrypt(req, err);
}

// Checks the recovered block against type 1 padding, the prefix and the expected digest. The error
// tells the stage: -EINVAL for a block of the wrong length or first byte, -EBADMSG for bad padding
// or prefix, -EKEYREJECTED for another digest. An error from the child is passed on as it came.
int pkcs1pad_finish_verify(akcipher_req* req, int err)
{
    crypto_akcipher* tfm = crypto_akcipher_reqtfm(req);
    pkcs1pad_request_context* req_ctx = pad_req_ctx(req);
    const pkcs1pad_digest_info* info = pad_inst_ctx(tfm)->digest_info;
    unsigned k = pad_ctx(tfm)->key_size;
    if (err)
        goto done;
    {
        unsigned n;
        u8* block = pkcs1pad_block_start(req_ctx, k, &n);
        err = -EINVAL;
        if (!block)
            goto done;
        err = -EBADMSG;
        if (block[0] != 0x01)
            goto done;
        unsigned pos = 1;
        // Unlike type 2, the padding must be 0xff throughout, so the byte that ends the run has to
        // be the zero separator itself; the check below tests that as well as the minimum of 8.
        while (pos < n && block[pos] == 0xff)
            pos++;
        if (pos < 9 || pos == n || block[pos] != 0x00)
            goto done;
        pos++;
        if (info) {
            // The length test comes first, so the comparison cannot read past the block. pos is at
            // most n here, so the subtraction does not wrap.
            if (n - pos < info->size || crypto_memneq(block + pos, info->data, info->size))
                goto done;
            pos += info->size;
        }
        err = 0;
        unsigned digest_len = n - pos;
        // The caller passes the digest length in dst_len. What is left of the block must match it
        // exactly, so extra bytes after the digest are refused; the length found is handed back.
        if (req->dst_len != digest_len) {
            err = -EKEYREJECTED;
            req->dst_len = digest_len;
            goto done;
        }
        // The expected digest follows the signature in the caller's source.
        u8* expected = req_ctx->out_buf + k;
        // The source list must hold src_len + dst_len bytes. The copy skips the signature and
        // takes the digest; a list that is too short gives a negative count or a short copy, both
        // -EINVAL.
        int nents = sg_nents_for_len(req->src, u64(req->src_len) + req->dst_len);
        if (nents < 0 || sg_pcopy_to_buffer(req->src, unsigned(nents), expected, req->dst_len, long(req->src_len)) !=
                             req->dst_len) {
            err = -EINVAL;
            goto done;
        }
        if (memcmp(expected, block + pos, digest_len))
            err = -EKEYREJECTED;
    }
done:
    kzfree(req_ctx->out_buf);
    req_ctx->out_buf = nullptr;
    return err;
}

void pkcs1pad_finish_verify_async(crypto_request_base* child_req, int err)
{
    auto* req = static_cast<akcipher_req*>(child_req->data);
    if (err == -EINPROGRESS)
        return;
    pkcs1pad_report_async(req, child_req, pkcs1pad_finish_verify(req, err));
}

// Verification has no output: the source carries the signature and then the expected digest, dst
// must be null, and dst_len is the digest's length.
int pkcs1pad_check_signature(akcipher_req* req)
{
    pkcs1pad_request_context* req_ctx = pad_req_ctx(req);
    unsigned k = pad_ctx(crypto_akcipher_reqtfm(req))->key_size;
    if (WARN_ON(req->dst) || WARN_ON(!req->dst_len))
        return -EINVAL;
    // A signature is exactly k bytes: the expected digest starts right after it.
    if (!k || req->src_len != k)
        return -EINVAL;
    // The first k bytes receive the child's result; the rest is for the expected digest, which
    // pkcs1pad_finish_verify copies in later. out_sg covers only the first part.
    req_ctx->out_buf = static_cast<u8*>(kmalloc(k + req->dst_len, pad_gfp(req)));
    if (!req_ctx->out_buf)
        return -ENOMEM;
    pkcs1pad_buffer_list(req_ctx->out_sg, req_ctx->out_buf, k, nullptr);
    pkcs1pad_child_request(req, pkcs1pad_finish_verify_async, req->src, req_ctx->out_sg, req->src_len, k);
    // Verifying is the public-key operation, which the raw child offers as encrypt.
    int err = crypto_akcipher_encrypt(&req_ctx->child_req);
    return pkcs1pad_pending(err) ? err : pkcs1pad_finish_verify(req, err);
}

// ---- transforms and instances ----

int pkcs1pad_tfm_attach(crypto_akcipher* tfm)
{
    // Each transform gets a child of its own from the instance's spawn, so keys set on one
    // transform do not affect another. pkcs1pad_tfm_detach frees it.
    crypto_akcipher* child = crypto_spawn_akcipher(&pad_inst_ctx(tfm)->spawn);
    if (IS_ERR(child))
        return int(PTR_ERR(child));
    pad_ctx(tfm)->child = child;
    return 0;
}

void pkcs1pad_tfm_detach(crypto_akcipher* tfm) { crypto_free_akcipher(pad_ctx(tfm)->child); }

// Gives back the hold on the RSA algorithm before the memory goes, because the spawn lies inside
// the instance.
void pkcs1pad_instance_free(akcipher_instance* inst)
{
    auto* ctx = static_cast<pkcs1pad_instance_context*>(akcipher_instance_ctx(inst));
    crypto_drop_akcipher(&ctx->spawn);
    kfree(inst);
}

// Used for both the generic and the driver name, for example pkcs1pad(rsa,sha256) from the child
// name rsa.
int pkcs1pad_name(char* out, const char* child, const char* hash)
{
    int len = hash ? snprintf(out, CRYPTO_MAX_ALG_NAME, "pkcs1pad(%s,%s)", child, hash)
                   : snprintf(out, CRYPTO_MAX_ALG_NAME, "pkcs1pad(%s)", child);
    // snprintf returns the length it wanted to write, so a value at or above the limit means a cut
    // name, which could clash with another. The cast makes a negative result fail too.
    return unsigned(len) >= CRYPTO_MAX_ALG_NAME ? -ENAMETOOLONG : 0;
}

// Reads the parameters, takes hold of the RSA algorithm, fills in the instance and registers it.
// tb[1] names the RSA algorithm and tb[2], if present, the hash.
int pkcs1pad_build_instance(alg_template* tmpl, crypto_attr** tb)
{
    crypto_attr_type* algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt))
        return int(PTR_ERR(algt));
    // Fails if a kind bit that the caller's mask covers differs from the akcipher kind.
    if ((algt->type ^ ALG_KIND_AKCIPHER) & algt->mask)
        return -EINVAL;
    // A caller that requires synchronous operation gets a synchronous child.
    u32 mask = (algt->type ^ ALGF_ASYNC) & algt->mask & ALGF_ASYNC;
    const char* rsa_name = crypto_attr_alg_name(tb[1]);
    if (IS_ERR(rsa_name))
        return int(PTR_ERR(rsa_name));
    const char* hash_name = nullptr;
    const pkcs1pad_digest_info* info = nullptr;
    if (tb[2]) {
        hash_name = crypto_attr_alg_name(tb[2]);
        if (IS_ERR(hash_name))
            return int(PTR_ERR(hash_name));
        // The hash is only looked up in the table above, not in the algorithm registry, so its
        // implementation need not be there.
        info = pkcs1pad_find_digest_info(hash_name);
        if (!info)
            return -EINVAL;
    }

    // One zeroed block holds the instance and, behind it, our context, so a single kfree releases
    // both.
    auto* inst = static_cast<akcipher_instance*>(
        kzalloc(sizeof(akcipher_instance) + sizeof(pkcs1pad_instance_context), GFP_KERNEL));
    if (!inst)
        return -ENOMEM;
    auto* ctx = static_cast<pkcs1pad_instance_context*>(akcipher_instance_ctx(inst));
    ctx->digest_info = info;
    ctx->spawn.instance = akcipher_crypto_instance(inst);
    int err = crypto_grab_akcipher(&ctx->spawn, rsa_name, 0, mask);
    if (err) {
        // The grab failed, so there is no spawn to drop, unlike in the error path at the end.
        kfree(inst);
        return err;
    }
    akcipher_algorithm* rsa = crypto_spawn_akcipher_alg(&ctx->spawn);
    crypto_alg* base = &inst->alg.base;
    err = pkcs1pad_name(base->name, rsa->base.name, hash_name);
    if (!err)
        err = pkcs1pad_name(base->driver_name, rsa->base.driver_name, hash_name);
    if (!err) {
        // The instance is asynchronous exactly when its child is, since it adds no waiting of its
        // own.
        base->flags = rsa->base.flags & ALGF_ASYNC;
        base->priority = rsa->base.priority;
        base->context_size = sizeof(pkcs1pad_tfm_context);
        inst->alg.sign = pkcs1pad_pad_and_sign;
        inst->alg.verify = pkcs1pad_check_signature;
        inst->alg.encrypt = pkcs1pad_pad_and_encrypt;
        inst->alg.decrypt = pkcs1pad_decrypt_and_unpad;
        inst->alg.set_public_key = pkcs1pad_load_public_key;
        inst->alg.set_private_key = pkcs1pad_load_private_key;
        inst->alg.max_output_size = pkcs1pad_key_bytes;
        inst->alg.init = pkcs1pad_tfm_attach;
        inst->alg.exit = pkcs1pad_tfm_detach;
        // Callers allocate this much context per request. It must include the child's share,
        // because the child's context starts right after child_req.
        inst->alg.request_size = unsigned(sizeof(pkcs1pad_request_context)) + rsa->request_size;
        inst->free = pkcs1pad_instance_free;
        err = akcipher_register_instance(tmpl, inst);
    }
    // Covers a name that is too long and a failed registration. After success the instance must
    // not be freed here; that is left to pkcs1pad_instance_free.
    if (err) {
        crypto_drop_akcipher(&ctx->spawn);
        kfree(inst);
    }
    return err;
}

}  // namespace

alg_template rsa_pkcs1pad_tmpl = {
    .create = pkcs1pad_build_instance,
    .name = "pkcs1pad",
};

}  // namespace varnu
