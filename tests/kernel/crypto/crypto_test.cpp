// The crypto API on the e500 itself (big-endian, 32-bit, the real allocator): the built-in
// algorithms registered and tested at boot and listed by /proc/crypto, AES's FIPS 197
// answers, the compressors' round trips, pkcs1pad over RSA with openssl's PKCS#1 v1.5
// signatures and encryptions for 1024- and 2048-bit keys, and the asynchronous legacy walker,
// whose bounce blocks come from kmalloc and are handed out as pages.
#include "../kfile.h"

#include <varnu/crypto/acompress.h>
#include <varnu/crypto/aes.h>
#include <varnu/crypto/akcipher.h>
#include <varnu/crypto/blkcipher.h>
#include <varnu/crypto/rng.h>
#include <varnu/crypto/skcipher.h>
#include <varnu/errno.h>
#include <varnu/lzo.h>
#include <varnu/ktl/initializer_list.h>
#include <varnu/mnt_namespace.h>
#include <varnu/mount.h>
#include <varnu/scatterlist.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

#include "../../../crypto/internal.h"
#include "rsa_vectors.h"

namespace varnu::ktest {

namespace {

// `hex` must hold at least 2 * n lowercase digits. "69" becomes 6 << 4 | 9 = 0x69; an uppercase
// digit would be below 'a' and give a wrong value.
bool hex_equal(const u8* a, const char* hex, size_t n)
{
    auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (size_t i = 0; i < n; i++)
        if (a[i] != u8(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1])))
            return false;
    return true;
}

// These are driver names and not algorithm names, because one algorithm can have several
// implementations, as deflate-generic and deflate-scomp show, and each must be present.
const char* const builtin_drivers[] = {
    "rsa-generic",        "cipher_null-generic", "compress_null-generic", "digest_null-generic",
    "ecb-cipher_null",    "aes-generic",         "deflate-generic",       "deflate-scomp",
    "zlib-deflate-scomp", "lzo-generic",         "lzo-scomp",             "lzo-rle-generic",
    "lzo-rle-scomp",      "zstd-generic",        "zstd-scomp",
};

// Checks the registry twice: first by walking the list itself, then through the text that a
// temporarily mounted proc shows of it.
void builtins_are_listed_as_tested()
{
    {
        // The read lock keeps entries from being added or removed during the walk. It is dropped
        // at the end of this block, before the RNG lookup and the proc read.
        rwsem_read_guard g(&crypto_alg_sem);
        for (const char* driver : builtin_drivers) {
            bool found = false, tested = false;
            for (crypto_alg* alg : list_entries(&crypto_alg_list, &crypto_alg::alg_link)) {
                if (strcmp(alg->driver_name, driver))
                    continue;
                found = true;
                tested = alg->flags & ALGF_TESTED;
            }
            // The expectation alone would not tell which driver failed, so the name is printed as
            // well.
            if (!KTEST_EXPECT(found && tested))
                printk(KERN_ERR "ktest: %s missing or untested\n", driver);
        }
    }
    // No generator is built in: the default RNG's "stdrng" is not found, and nothing stays.
    KTEST_EXPECT(crypto_get_default_rng() == -ENOENT);
    // A failed request must not leave an error pointer behind in the shared default.
    KTEST_EXPECT(crypto_default_rng == nullptr);
    KTEST_EXPECT(make_dir("/ktcrypto") == 0);
    path dir;
    if (!KTEST_EXPECT(kern_path("/ktcrypto", WALK_DIRECTORY, &dir) == 0))
        return;
    KTEST_EXPECT(mount_from_user_strings("proc", &dir, "proc", 0, nullptr) == 0);
    // The reference is to the directory underneath the new mount and is no longer needed once the
    // mount is in place.
    path_put(&dir);
    constexpr size_t SIZE = 32768;
    auto* text = static_cast<char*>(kmalloc(SIZE, GFP_KERNEL));
    if (KTEST_EXPECT(text && read_file("/ktcrypto/crypto", text, SIZE, 512) > 0)) {
        // The two lines are matched as one string, so the driver has to stand directly under its
        // own algorithm's name.
        KTEST_EXPECT(strstr(text, "name         : aes\ndriver       : aes-generic\n") != nullptr);
        KTEST_EXPECT(strstr(text, "type         : skcipher\n") != nullptr);
        KTEST_EXPECT(strstr(text, "type         : akcipher\n") != nullptr);
        KTEST_EXPECT(strstr(text, "type         : scomp\n") != nullptr);
        KTEST_EXPECT(strstr(text, "selftest     : unknown") == nullptr);
    }
    kfree(text);
    // The final release of a closed file can be deferred. It is forced here because a file still
    // held open on the mount would make the unmount below fail as busy.
    flush_delayed_fput();
    path mp;
    // Looked up afresh: the same name now leads to the root of the mounted proc, which is what has
    // to be unmounted.
    if (KTEST_EXPECT(kern_path("/ktcrypto", WALK_DIRECTORY, &mp) == 0))
        KTEST_EXPECT(mount_umount_path(&mp, 0) == 0);
    KTEST_EXPECT(remove_top_dir("ktcrypto") == 0);
}

void aes_through_the_api()
{
    static const struct {
        u8 key_len;
        const char* cipher;
    } vectors[] = {
        {16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {32, "8ea2b7ca516745bfeafc49904b496089"},
    };
    crypto_tfm* tfm = crypto_alloc_base("aes", ALG_KIND_CIPHER, ALG_KIND_MASK);
    if (!KTEST_EXPECT(!IS_ERR(tfm)))
        return;
    // `out` has one spare byte so that the ciphertext can start at out + 1. With a word-aligned
    // array, encryption then writes to a misaligned address and decryption reads from one.
    u8 key[32], plain[16], out[17], back[16];
    for (int i = 0; i < 32; i++)
        key[i] = u8(i);
    // Gives the bytes 00 11 22 up to ff, since 15 * 0x11 = 0xff.
    for (int i = 0; i < 16; i++)
        plain[i] = u8(i * 0x11);
    // One transform is rekeyed for each length, and each key is a prefix of the same bytes 00 to
    // 1f. A key schedule left over from the previous length would show up as a wrong ciphertext.
    for (const auto& v : vectors) {
        KTEST_EXPECT(crypto_cipher_setkey(tfm, key, v.key_len) == 0);
        crypto_cipher_encrypt_one(tfm, out + 1, plain);
        KTEST_EXPECT(hex_equal(out + 1, v.cipher, 16));
        crypto_cipher_decrypt_one(tfm, back, out + 1);
        KTEST_EXPECT(memcmp(back, plain, 16) == 0);
    }
    crypto_free_tfm(tfm);
}

void text_of(u8* p, size_t n)
{
    // The sentence is 64 characters long without its terminator, which the modulo leaves out, so
    // 8192 bytes hold 128 identical copies.
    static const char words[] = "UBIFS keeps its data nodes compressed; the journal writes them. ";
    for (size_t i = 0; i < n; i++)
        p[i] = u8(words[i % (sizeof(words) - 1)]);
}

void compressors_round_trip()
{
    constexpr unsigned N = 8192;
    auto* in = static_cast<u8*>(kmalloc(N, GFP_KERNEL));
    auto* packed = static_cast<u8*>(kmalloc(2 * N, GFP_KERNEL));
    auto* out = static_cast<u8*>(kmalloc(N, GFP_KERNEL));
    // Jumping to the label is allowed because the variables initialized further down live in inner
    // scopes that are closed again before it. Pointers whose allocation failed are null, which
    // kfree ignores.
    if (!KTEST_EXPECT(in && packed && out))
        goto out;
    text_of(in, N);
    // An algorithm that cannot be allocated is counted as a failure and skipped, so the others are
    // still tested.
    for (const char* name : {"lzo", "lzo-rle", "deflate", "zstd"}) {
        crypto_tfm* tfm = crypto_alloc_base(name, ALG_KIND_COMPRESS, ALG_KIND_MASK);
        if (!KTEST_EXPECT(!IS_ERR(tfm)))
            continue;
        unsigned plen = 2 * N, olen = N;
        KTEST_EXPECT(crypto_comp_compress(tfm, in, N, packed, &plen) == 0);
        // The text repeats every 64 bytes, so a working match search gets far below the limit of
        // 2048 bytes, while stored or barely packed output does not.
        KTEST_EXPECT(plen < N / 4);
        KTEST_EXPECT(crypto_comp_decompress(tfm, packed, plen, out, &olen) == 0);
        KTEST_EXPECT(olen == N && memcmp(in, out, N) == 0);
        // With one byte too little room, decompression has to fail and leave the caller's length
        // at 8191, neither raised to the full size nor set to a partial count.
        olen = N - 1;
        KTEST_EXPECT(crypto_comp_decompress(tfm, packed, plen, out, &olen) == -EINVAL);
        KTEST_EXPECT(olen == N - 1);
        crypto_free_tfm(tfm);
    }
    {
        // The request frontend over a scatterlist compressor, with an output list it makes.
        acomp_transform* tfm = crypto_alloc_acomp("zlib-deflate", 0, 0);
        if (KTEST_EXPECT(!IS_ERR(tfm))) {
            scatterlist src;
            sg_init_one(&src, in, N);
            acomp_req* req = acomp_request_alloc(tfm);
            if (KTEST_EXPECT(req)) {
                // The null destination with length 0 asks the frontend to allocate the output
                // list, which is then found in req->dst.
                acomp_request_set_params(req, &src, nullptr, N, 0);
                KTEST_EXPECT(crypto_acomp_compress(req) == 0);
                unsigned plen = req->dst_len;
                // A zlib stream spends 2 bytes on its header and 4 on its checksum, so anything
                // above 6 contains compressed data.
                KTEST_EXPECT(plen > 6 && plen < N / 4);
                // The output list may have several entries, so it is gathered into one flat buffer
                // before the request is freed.
                KTEST_EXPECT(sg_copy_to_buffer(req->dst, unsigned(sg_nents(req->dst)), packed, plen) == plen);
                // The first byte of a zlib stream: 8 in the low half is deflate, and 7 in the high
                // half is a 32 KiB window.
                KTEST_EXPECT(packed[0] == 0x78);
                acomp_request_free(req);
            }
            crypto_free_acomp(tfm);
        }
    }
// Labels have a name space of their own, so this one does not clash with the buffer `out`.
out:
    kfree(out);
    kfree(packed);
    kfree(in);
}

// zstd's compressor at the crypto API's parameters, on inputs around its smallest block (below
// it, a block is stored without a match search) and on bytes it cannot shrink.
void zstd_small_and_raw_inputs()
{
    constexpr unsigned N = 4096;
    auto* in = static_cast<u8*>(kmalloc(N, GFP_KERNEL));
    auto* packed = static_cast<u8*>(kmalloc(2 * N, GFP_KERNEL));
    auto* out = static_cast<u8*>(kmalloc(N, GFP_KERNEL));
    crypto_tfm* tfm = crypto_alloc_base("zstd", ALG_KIND_COMPRESS, ALG_KIND_MASK);
    // The block after this check keeps the generator's variable out of the label's scope; C++
    // forbids a jump past an initialization that is still in scope at the target.
    if (!KTEST_EXPECT(in && packed && out && !IS_ERR(tfm)))
        goto out;
    {
        // A fixed-seed generator whose top byte is used, giving reproducible bytes with no repeats
        // worth packing.
        u32 x = 0x9e3779b9;
        for (unsigned i = 0; i < N; i++) {
            x = x * 1664525 + 1013904223;
            in[i] = u8(x >> 24);
        }
        // The lengths cover empty input, single steps from 5 to 9 around the smallest block, and
        // the full buffer. All are prefixes of the same bytes.
        for (unsigned len : {0u, 1u, 5u, 6u, 7u, 8u, 9u, 64u, N}) {
            unsigned plen = 2 * N, olen = N;
            KTEST_EXPECT(crypto_comp_compress(tfm, in, len, packed, &plen) == 0);
            // Input that cannot shrink may grow only by the framing, so 4096 bytes must fit in
            // 4128. Empty input still yields a frame, hence the lower bound.
            KTEST_EXPECT(plen > 0 && plen <= len + 32);
            KTEST_EXPECT(crypto_comp_decompress(tfm, packed, plen, out, &olen) == 0);
            // For length 0 the memcmp compares nothing, and the check rests on olen having been
            // set from 4096 to 0.
            KTEST_EXPECT(olen == len && memcmp(in, out, len) == 0);
        }
    }
out:
    // The transform is an error pointer if its allocation failed, even when the three buffers were
    // obtained.
    if (!IS_ERR_OR_NULL(tfm))
        crypto_free_tfm(tfm);
    kfree(out);
    kfree(packed);
    kfree(in);
}

// ---- pkcs1pad over RSA ----

using rsa_key = rsa_vectors::key;


// One operation from `src` (src_len bytes of it are the source length; the list covers
// src_list_len) into `dst` of dst_len bytes (null: none); the request's final dst_len.
int akcipher_run(crypto_akcipher* tfm, int (*op)(akcipher_req*), const u8* src, unsigned src_len,
                 unsigned src_list_len, u8* dst, unsigned dst_len, unsigned* dst_len_out)
{
    scatterlist s, d;
    // The list can be longer than src_len: verification passes the signature as the source and the
    // digest behind it, for example 128 of 160 bytes.
    sg_init_one(&s, src, src_list_len);
    if (dst)
        sg_init_one(&d, dst, dst_len);
    akcipher_req* req = akcipher_request_alloc(tfm, GFP_KERNEL);
    if (!req)
        return -ENOMEM;
    // No completion callback is set, and both lists live on this stack frame, so `op` has to be
    // finished when it returns.
    akcipher_request_set_callback(req, TFM_REQ_MAY_SLEEP, nullptr, nullptr);
    akcipher_request_set_crypt(req, &s, dst ? &d : nullptr, src_len, dst_len);
    int err = op(req);
    // The length is copied out even when `op` fails, because a caller checks the size reported
    // along with an error.
    if (dst_len_out)
        *dst_len_out = req->dst_len;
    akcipher_request_free(req);
    return err;
}

// A type-1 or type-2 block of k bytes around `payload`, with `ps` padding bytes of `fill`
// (zero separator, then the payload), made into a ciphertext with the raw public operation
// when `pub` is set, or a signature with the private one.
bool craft(crypto_akcipher* raw, bool private_op, u8 type, unsigned ps, u8 fill, const u8* payload, unsigned plen,
           unsigned k, u8* out)
{
    // The zeroed buffer supplies the separator before the payload and any bytes in front of the
    // block.
    auto* em = static_cast<u8*>(kzalloc(k, GFP_KERNEL));
    if (!em)
        return false;
    // Requires plen + ps + 3 <= k, or the subtraction wraps. With k = 128, plen = 51 and ps = 74
    // the block starts at 0; less padding would shift it right behind extra zero bytes.
    unsigned at = k - plen - 1 - ps - 2;
    em[at] = 0x00;
    em[at + 1] = type;
    memset(em + at + 2, fill, ps);
    memcpy(em + k - plen, payload, plen);
    // Raw RSA decryption is the bare private-key operation, which is also how a signature is made.
    // The caller must already have set the matching key on `raw`.
    int err = akcipher_run(raw, private_op ? crypto_akcipher_decrypt : crypto_akcipher_encrypt, em, k, k, out, k, nullptr);
    kfree(em);
    return err == 0;
}

// Uses three transforms: one for signatures with a digest, one for encryption, and plain RSA, with
// which craft() builds blocks that the padding code itself would not produce.
void pkcs1pad_known_answers()
{
    crypto_akcipher* sig_tfm = crypto_alloc_akcipher("pkcs1pad(rsa,sha256)", 0, 0);
    crypto_akcipher* enc_tfm = crypto_alloc_akcipher("pkcs1pad(rsa)", 0, 0);
    crypto_akcipher* raw = crypto_alloc_akcipher("rsa", 0, 0);
    // With a 256-byte modulus the largest use of `buf` is 288 bytes, a signature plus its digest.
    // `out` holds a ciphertext at its front and a plaintext from offset 512.
    auto* buf = static_cast<u8*>(kmalloc(2048, GFP_KERNEL));
    auto* out = static_cast<u8*>(kmalloc(1024, GFP_KERNEL));
    if (!KTEST_EXPECT(!IS_ERR(sig_tfm) && !IS_ERR(enc_tfm) && !IS_ERR(raw) && buf && out))
        goto done;
    for (const rsa_key& key : rsa_vectors::keys) {
        unsigned k = key.k, len;
        // Signatures: openssl's, byte for byte; verification with the digest behind them.
        KTEST_EXPECT(crypto_akcipher_set_priv_key(sig_tfm, key.priv, key.priv_len) == 0);
        KTEST_EXPECT(akcipher_run(sig_tfm, crypto_akcipher_sign, key.digest, 32, 32, out, k, &len) == 0);
        KTEST_EXPECT(len == k && memcmp(out, key.sig, k) == 0);
        KTEST_EXPECT(crypto_akcipher_set_pub_key(sig_tfm, key.pub, key.pub_len) == 0);
        // Verification reads one contiguous source, the signature first and the expected digest
        // directly after it.
        memcpy(buf, key.sig, k);
        memcpy(buf + k, key.digest, 32);
        KTEST_EXPECT(akcipher_run(sig_tfm, crypto_akcipher_verify, buf, k, k + 32, nullptr, 32, &len) == 0);
        // A digest of the wrong length is rejected like a wrong digest, and the request then
        // reports 32, the length that was expected.
        KTEST_EXPECT(akcipher_run(sig_tfm, crypto_akcipher_verify, buf, k, k + 20, nullptr, 20, &len) == -EKEYREJECTED);
        KTEST_EXPECT(len == 32);
        // Flips one bit in the digest's last byte: the padding stays valid and only the comparison
        // can fail.
        buf[k + 31] ^= 1;
        KTEST_EXPECT(akcipher_run(sig_tfm, crypto_akcipher_verify, buf, k, k + 32, nullptr, 32, &len) == -EKEYREJECTED);
        buf[k + 31] ^= 1;
        // A signature block with one padding byte other than 0xff.
        KTEST_EXPECT(crypto_akcipher_set_priv_key(raw, key.priv, key.priv_len) == 0);
        static const u8 prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
        u8 info[51];
        memcpy(info, prefix, 19);
        memcpy(info + 19, key.digest, 32);
        // A control run: a block built by hand with correct padding must equal openssl's
        // signature, so the rejection further down is due to the fill byte and not to craft().
        KTEST_EXPECT(craft(raw, true, 0x01, k - 51 - 3, 0xff, info, 51, k, buf));
        KTEST_EXPECT(memcmp(buf, key.sig, k) == 0);
        KTEST_EXPECT(craft(raw, true, 0x01, k - 51 - 3, 0xfe, info, 51, k, buf));
        memcpy(buf + k, key.digest, 32);
        // Malformed padding gives -EBADMSG, while a well-formed block with another digest gives
        // -EKEYREJECTED.
        KTEST_EXPECT(akcipher_run(sig_tfm, crypto_akcipher_verify, buf, k, k + 32, nullptr, 32, &len) == -EBADMSG);

        // Encryption: openssl's ciphertext opens; ours opens again; a wide destination gets k
        // bytes at its front.
        KTEST_EXPECT(crypto_akcipher_set_priv_key(enc_tfm, key.priv, key.priv_len) == 0);
        // Only the private key is set for both directions, since an RSA private key also contains
        // the modulus and the public exponent that encryption needs.
        KTEST_EXPECT(akcipher_run(enc_tfm, crypto_akcipher_decrypt, key.enc, k, k, out, k, &len) == 0);
        KTEST_EXPECT(len == key.msg_len && memcmp(out, key.msg, len) == 0);
        for (unsigned room : {k, k + 16}) {
            // The fill overwrites the previous round's ciphertext. Encryption padding is random,
            // so the result is checked by decrypting it and not against fixed bytes.
            memset(buf, 0xaa, k + 16);
            KTEST_EXPECT(akcipher_run(enc_tfm, crypto_akcipher_encrypt, key.msg, key.msg_len, key.msg_len, buf, room,
                                      &len) == 0);
            KTEST_EXPECT(len == k);
            KTEST_EXPECT(akcipher_run(enc_tfm, crypto_akcipher_decrypt, buf, k, k, out, k, &len) == 0);
            KTEST_EXPECT(len == key.msg_len && memcmp(out, key.msg, len) == 0);
        }
        memset(buf, 0x41, k);
        // The padding takes at least 11 bytes: three fixed ones and eight of fill. With k = 128, a
        // message of 117 bytes fits and one of 118 does not.
        KTEST_EXPECT(akcipher_run(enc_tfm, crypto_akcipher_encrypt, buf, k - 11, k - 11, out, k, &len) == 0);
        KTEST_EXPECT(akcipher_run(enc_tfm, crypto_akcipher_encrypt, buf, k - 10, k - 10, out, k, &len) == -EOVERFLOW);
        // Seven padding bytes before the separator are too few; eight are enough.
        KTEST_EXPECT(crypto_akcipher_set_pub_key(raw, key.pub, key.pub_len) == 0);
        // With k = 128 this is 118, and 118 + 7 + 3 fills the block exactly. The accepted case
        // below trades one message byte for one of padding, 117 + 8 + 3.
        unsigned short_msg = k - 3 - 7;
        // The fill must not be zero, because the first zero byte after the type marks the end of
        // the padding.
        KTEST_EXPECT(craft(raw, false, 0x02, 7, 0x33, buf, short_msg, k, out));
        KTEST_EXPECT(akcipher_run(enc_tfm, crypto_akcipher_decrypt, out, k, k, out + 512, k, &len) == -EINVAL);
        KTEST_EXPECT(craft(raw, false, 0x02, 8, 0x33, buf, short_msg - 1, k, out));
        KTEST_EXPECT(akcipher_run(enc_tfm, crypto_akcipher_decrypt, out, k, k, out + 512, k, &len) == 0);
        KTEST_EXPECT(len == short_msg - 1);
    }
done:
    kfree(out);
    kfree(buf);
    crypto_free_akcipher(raw);
    crypto_free_akcipher(enc_tfm);
    crypto_free_akcipher(sig_tfm);
}

// ---- the asynchronous legacy walker ----

ablkcipher_walker lasync_walk;

int lasync_encrypt(ablkcipher_req* req)
{
    // The walk state is global and not on the stack, because the test completes the walk after
    // this function has returned.
    ablkcipher_walk_init(&lasync_walk, req->dst, req->src, req->nbytes);
    int err = ablkcipher_walk_phys(req, &lasync_walk);
    // Each pass handles one step of the walk, which is described by page and offset; nbytes drops
    // to 0 when no step is left.
    while (lasync_walk.nbytes) {
        u8* s = static_cast<u8*>(page_address(lasync_walk.src.pg)) + lasync_walk.src.offset;
        u8* d = static_cast<u8*>(page_address(lasync_walk.dst.pg)) + lasync_walk.dst.offset;
        // XOR with a constant undoes itself, so the same function is registered for both
        // encryption and decryption.
        for (unsigned i = 0; i < lasync_walk.nbytes; i++)
            d[i] = u8(s[i] ^ 0x5a);
        // The last argument is the number of bytes of this step left unprocessed; the loop above
        // handles all of them.
        err = ablkcipher_walk_done(req, &lasync_walk, 0);
    }
    return err;
}

int lasync_setkey(crypto_tfm*, const u8*, unsigned) { return 0; }

crypto_alg lasync_alg = {
    .flags = ALG_KIND_SKCIPHER,
    .block_size = 8,
    .name = "ktest-lxor",
    .driver_name = "ktest-lxor-1",
    .frontend = &crypto_ablkcipher_type,
    .kind_ops = {.ablkcipher = {lasync_setkey, lasync_encrypt, lasync_encrypt, 0, 0, 0}},
};

void legacy_async_walker_defers_straddling_blocks()
{
    if (!KTEST_EXPECT(crypto_register_alg(&lasync_alg) == 0))
        return;
    skcipher_transform* tfm = crypto_alloc_skcipher("ktest-lxor", 0, 0);
    auto* sbuf = static_cast<u8*>(kmalloc(24, GFP_KERNEL));
    auto* dbuf = static_cast<u8*>(kzalloc(24, GFP_KERNEL));
    // The request is allocated only for a valid transform, so a failed lookup leaves it null and
    // fails the expectation below.
    skcipher_req* req = IS_ERR(tfm) ? nullptr : skcipher_request_alloc(tfm, GFP_KERNEL);
    if (KTEST_EXPECT(req && sbuf && dbuf)) {
        for (int i = 0; i < 24; i++)
            sbuf[i] = u8(i);
        scatterlist src[2], dst;
        sg_init_table(src, 2);
        // The first entry holds half of an 8-byte block, so bytes 0 to 7 straddle both entries and
        // go through a bounce buffer. The other two blocks lie wholly in the second entry.
        sg_set_buf(&src[0], sbuf, 4);
        sg_set_buf(&src[1], sbuf + 4, 20);
        sg_init_one(&dst, dbuf, 24);
        skcipher_request_set_crypt(req, src, &dst, 24, nullptr);
        KTEST_EXPECT(crypto_skcipher_encrypt(req) == 0);
        // Neither byte can be 0 once processed, as they become 0x5a and 0x5d, so zeros prove that
        // the first block has not been copied out yet.
        KTEST_EXPECT(dbuf[0] == 0 && dbuf[7] == 0);
        KTEST_EXPECT(dbuf[8] == (8 ^ 0x5a) && dbuf[23] == (23 ^ 0x5a));
        // Copies the bounced block to the destination, the step a real asynchronous driver takes
        // when its hardware is done.
        __ablkcipher_walk_complete(&lasync_walk);
        KTEST_EXPECT(dbuf[0] == 0x5a && dbuf[7] == (7 ^ 0x5a));
    }
    skcipher_request_free(req);
    kfree(dbuf);
    kfree(sbuf);
    crypto_free_skcipher(tfm);
    // The transform is freed first, so that the algorithm has no user left when it is withdrawn.
    KTEST_EXPECT(crypto_unregister_alg(&lasync_alg) == 0);
}

// ---- the symmetric key cipher walker in page mode ----

skcipher_walker pwalk;

int pxor_encrypt(skcipher_req* req)
{
    // This variant of the walk hands out pages and offsets instead of mapped addresses, and
    // postpones copying bounced output until skcipher_walk_complete().
    int err = skcipher_walk_async(&pwalk, req);
    while (pwalk.nbytes) {
        u8* s = static_cast<u8*>(page_address(pwalk.src.phys.pg)) + pwalk.src.phys.offset;
        u8* d = static_cast<u8*>(page_address(pwalk.dst.phys.pg)) + pwalk.dst.phys.offset;
        for (unsigned i = 0; i < pwalk.nbytes; i++)
            d[i] = u8(s[i] ^ 0xa5);
        err = skcipher_walk_done(&pwalk, 0);
    }
    return err;
}

int pxor_setkey(skcipher_transform*, const u8*, unsigned) { return 0; }

// The alignment mask of 3 asks for addresses that are multiples of 4, which is what makes a source
// offset of 1 bounce.
skcipher_algorithm pxor_alg = {
    .set_key = pxor_setkey,
    .encrypt = pxor_encrypt,
    .decrypt = pxor_encrypt,
    .base = {.block_size = 8, .align_mask = 3, .name = "ktest-pxor", .driver_name = "ktest-pxor-1"},
};

// Bounced steps (a block across two entries, a misaligned source) reach the destination only
// when the caller completes the walk.
void page_mode_walk_defers_bounced_steps()
{
    if (!KTEST_EXPECT(crypto_register_skcipher(&pxor_alg) == 0))
        return;
    skcipher_transform* tfm = crypto_alloc_skcipher("ktest-pxor", 0, 0);
    auto* sbuf = static_cast<u8*>(kmalloc(64, GFP_KERNEL));
    auto* dbuf = static_cast<u8*>(kmalloc(64, GFP_KERNEL));
    skcipher_req* req = IS_ERR(tfm) ? nullptr : skcipher_request_alloc(tfm, GFP_KERNEL);
    if (KTEST_EXPECT(req && sbuf && dbuf)) {
        for (int i = 0; i < 64; i++)
            sbuf[i] = u8(i);
        // Offset 0 bounces only the block split across the two entries; offset 1 also misaligns
        // the source itself.
        for (unsigned src_off : {0u, 1u}) {
            // Cleared in each round, or the first round's output could hide that the second
            // round's has not arrived.
            memset(dbuf, 0, 64);
            scatterlist src[2], dst;
            sg_init_table(src, 2);
            sg_set_buf(&src[0], sbuf + src_off, 4);
            sg_set_buf(&src[1], sbuf + src_off + 4, 28);
            sg_init_one(&dst, dbuf, 32);
            skcipher_request_set_crypt(req, src, &dst, 32, nullptr);
            KTEST_EXPECT(crypto_skcipher_encrypt(req) == 0);
            // The finished byte would be 0xa5 for offset 0 or 0xa4 for offset 1, so a zero means
            // the step is still pending.
            KTEST_EXPECT(dbuf[0] == 0);
            skcipher_walk_complete(&pwalk, 0);
            bool all = true;
            // Each output byte depends on its source position: with offset 1, dbuf[0] must be 1 ^
            // 0xa5 = 0xa4. A shifted or missing step therefore fails the check.
            for (unsigned i = 0; i < 32; i++)
                all &= dbuf[i] == u8((src_off + i) ^ 0xa5);
            KTEST_EXPECT(all);
        }
    }
    skcipher_request_free(req);
    kfree(dbuf);
    kfree(sbuf);
    crypto_free_skcipher(tfm);
    KTEST_EXPECT(crypto_unregister_skcipher(&pxor_alg) == 0);
}

}  // namespace

// The explicit extern is needed because a const object at namespace scope is otherwise private to
// its own source file.
extern const test_case crypto_cases[] = {
    {"crypto built-ins registered and tested", builtins_are_listed_as_tested},
    {"crypto aes through the api", aes_through_the_api},
    {"crypto compressors round trip", compressors_round_trip},
    {"zstd on small and incompressible inputs", zstd_small_and_raw_inputs},
    {"crypto pkcs1pad known answers", pkcs1pad_known_answers},
    {"crypto legacy asynchronous walker", legacy_async_walker_defers_straddling_blocks},
    {"crypto page-mode walker", page_mode_walk_defers_bounced_steps},
};
extern const unsigned crypto_case_count = ARRAY_SIZE(crypto_cases);

}  // namespace varnu::ktest
