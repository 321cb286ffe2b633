// What the cipher, AEAD and walker tests share: buffers in the host arena (scatterlists need
// page frames), lists of chosen entry lengths over them, and the test-only children: "tcbc",
// a CBC template built as a simple instance over a single-block cipher, "hmac(sha1)", a keyed
// hash over the fixture's SHA-1, and "align16", a cipher that insists on 4-byte alignment.
#pragma once

#include "crypto_fixture.h"

#include <varnu/crypto/aes.h>
#include <varnu/crypto/scatterwalk.h>
#include <varnu/crypto/skcipher.h>
#include <varnu/mm_types.h>
#include <varnu/scatterlist.h>

namespace crypto_test {

// Two digits make one byte; a single digit left at the end is dropped, and an empty string gives
// an empty vector. std::stoi throws when a pair does not start with a hex digit.
inline std::vector<u8> unhex(const std::string& s)
{
    std::vector<u8> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(u8(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

// Pages of the host arena, which stands for physical memory.
struct arena_buffer {
    // The default order of 1 gives two adjacent pages, so a test can place data across the page
    // boundary between them.
    page* first;
    unsigned order;
    explicit arena_buffer(unsigned o = 1) : first(alloc_pages(GFP_KERNEL | __GFP_ZERO, o)), order(o) {}
    ~arena_buffer() { __free_pages(first, order); }
    // A copy would free the same pages a second time.
    arena_buffer(const arena_buffer&) = delete;
    u8* at(size_t offset) const { return static_cast<u8*>(page_address(first)) + offset; }
    size_t size() const { return PAGE_SIZE << order; }
};

// A list over the buffer from `start`, with entries of the given lengths.
struct sg_layout {
    std::vector<scatterlist> sg;
    // The entries lie end to end: start 100 with lengths 10, 20 and 30 gives offsets 100, 110 and
    // 130. Each names the first page, so an offset may be larger than a page.
    sg_layout(const arena_buffer& buf, size_t start, const std::vector<unsigned>& lengths) : sg(lengths.size())
    {
        // Has to come before the entries are filled: it clears them and marks the last one as the
        // end of the list.
        sg_init_table(sg.data(), unsigned(sg.size()));
        size_t at = start;
        for (size_t i = 0; i < lengths.size(); i++) {
            sg_set_page(&sg[i], buf.first, lengths[i], unsigned(at));
            at += lengths[i];
        }
    }
    // The pointer is good only while this object lives, so it must outlast the request.
    scatterlist* get() { return sg.data(); }
};

// ---- tcbc: CBC over any single-block cipher ----

inline int tcbc_crypt(skcipher_req* req, bool encrypt)
{
    skcipher_transform* tfm = crypto_skcipher_reqtfm(req);
    crypto_tfm* cipher = skcipher_cipher_simple(tfm);
    unsigned bs = crypto_tfm_alg_blocksize(cipher);
    skcipher_walker walk;
    // walk.iv carries the chaining value from one chunk to the next, so a list split into many
    // pieces gives the same output as one piece.
    int err = skcipher_walk_virt(&walk, req, false);
    while (walk.nbytes) {
        auto* src = static_cast<u8*>(walk.src.virt.addr);
        auto* dst = static_cast<u8*>(walk.dst.virt.addr);
        unsigned n = walk.nbytes;
        for (; n >= bs; n -= bs, src += bs, dst += bs) {
            // Holds the largest block this mode can take; the cipher's block size must not exceed
            // 16.
            u8 block[16];
            if (encrypt) {
                __crypto_xor(block, src, walk.iv, bs);
                crypto_cipher_encrypt_one(cipher, dst, block);
                // The next block is chained to the ciphertext just written, so this must follow
                // the encryption.
                memcpy(walk.iv, dst, bs);
            } else {
                // In place, the decryption overwrites the ciphertext that the next block needs as
                // its chaining value, so it is saved first.
                memcpy(block, src, bs);
                crypto_cipher_decrypt_one(cipher, dst, src);
                crypto_xor(dst, walk.iv, bs);
                memcpy(walk.iv, block, bs);
            }
        }
        // n is what is left below a full block. With 20 bytes one block is done and 4 are reported
        // back, which ends the walk with -EINVAL.
        err = skcipher_walk_done(&walk, int(n));
    }
    return err;
}

inline int tcbc_encrypt(skcipher_req* req) { return tcbc_crypt(req, true); }
inline int tcbc_decrypt(skcipher_req* req) { return tcbc_crypt(req, false); }

inline int tcbc_create(alg_template* tmpl, crypto_attr** tb)
{
    crypto_alg* cipher;
    skcipher_inst* inst = skcipher_alloc_instance_simple(tmpl, tb, &cipher);
    if (IS_ERR(inst))
        return int(PTR_ERR(inst));
    inst->alg.encrypt = tcbc_encrypt;
    inst->alg.decrypt = tcbc_decrypt;
    int err = skcipher_register_instance(tmpl, inst);
    // The reference handed out by skcipher_alloc_instance_simple is given back whether or not
    // registration succeeded.
    crypto_mod_put(cipher);
    if (err)
        inst->free(inst);
    return err;
}

inline alg_template make_tcbc_template()
{
    alg_template t{};
    t.create = tcbc_create;
    (void)strscpy(t.name, "tcbc", CRYPTO_MAX_ALG_NAME);
    return t;
}

// ---- align16: 16-byte blocks xored with the key, refusing misaligned buffers ----

inline int align16_violations;

// The algorithm record gives 16 as both smallest and largest key size, so exactly 16 bytes are
// copied without looking at keylen.
inline int align16_setkey(crypto_tfm* tfm, const u8* key, unsigned keylen)
{
    if (reinterpret_cast<uintptr_t>(key) & 3)
        align16_violations++;
    memcpy(crypto_tfm_ctx_aligned(tfm), key, 16);
    return 0;
}

// Xoring with the key and the index undoes itself, so one function serves both directions. The
// index makes swapped bytes show.
inline void align16_block(crypto_tfm* tfm, u8* dst, const u8* src)
{
    // The or of both addresses has a low bit set if either one is off a 4-byte boundary; such a
    // call counts once.
    if ((reinterpret_cast<uintptr_t>(dst) | reinterpret_cast<uintptr_t>(src)) & 3)
        align16_violations++;
    auto* key = static_cast<const u8*>(crypto_tfm_ctx_aligned(tfm));
    for (int i = 0; i < 16; i++)
        dst[i] = u8(src[i] ^ key[i] ^ i);
}

inline crypto_alg make_align16()
{
    crypto_alg a{};
    a.flags = ALG_KIND_CIPHER;
    a.block_size = 16;
    a.context_size = 16;
    a.align_mask = 3;
    a.kind_ops.cipher = {16, 16, align16_setkey, align16_block, align16_block};
    (void)strscpy(a.name, "align16", CRYPTO_MAX_ALG_NAME);
    (void)strscpy(a.driver_name, "align16-test", CRYPTO_MAX_ALG_NAME);
    return a;
}

// ---- hmac(sha1) over the fixture's SHA-1 ----

struct hmac_key {
    // Both pads are worked out when the key is set, so each message starts from a ready block.
    u8 ipad[SHA_BLOCK_BYTES];
    u8 opad[SHA_BLOCK_BYTES];
};

inline int hmac_setkey(crypto_shash* tfm, const u8* key, unsigned keylen)
{
    // Zeroed, so that a shorter key, or the 20-byte digest of a longer one, is padded with zeros
    // to a whole block.
    u8 block[SHA_BLOCK_BYTES] = {};
    if (keylen > SHA_BLOCK_BYTES) {
        alignas(8) u8 space[sizeof(shash_state) + sizeof(sha1_state)];
        auto* s = reinterpret_cast<shash_state*>(space);
        sha1_init(s);
        sha1_update(s, key, keylen);
        sha1_final(s, block);
    } else {
        memcpy(block, key, keylen);
    }
    auto* k = static_cast<hmac_key*>(crypto_shash_ctx(tfm));
    for (unsigned i = 0; i < SHA_BLOCK_BYTES; i++) {
        // A key byte 0x0b becomes 0x3d here and 0x57 in opad; the zero padding becomes 0x36 and
        // 0x5c.
        k->ipad[i] = u8(block[i] ^ 0x36);
        k->opad[i] = u8(block[i] ^ 0x5c);
    }
    return 0;
}

// Hashes the inner pad at once; the message then follows through the plain SHA-1 update, which
// make_hmac_sha1 leaves in place.
inline int hmac_init(shash_state* s)
{
    sha1_init(s);
    return sha1_update(s, static_cast<hmac_key*>(crypto_shash_ctx(s->tfm))->ipad, SHA_BLOCK_BYTES);
}

inline int hmac_final(shash_state* s, u8* out)
{
    u8 inner[20];
    // The inner digest must be taken out first, because the same state is started afresh for the
    // outer hash.
    sha1_final(s, inner);
    sha1_init(s);
    sha1_update(s, static_cast<hmac_key*>(crypto_shash_ctx(s->tfm))->opad, SHA_BLOCK_BYTES);
    sha1_update(s, inner, 20);
    return sha1_final(s, out);
}

inline shash_algorithm make_hmac_sha1()
{
    shash_algorithm a = make_sha1("hmac(sha1)", "hmac-sha1-test", 0);
    a.init = hmac_init;
    a.final = hmac_final;
    a.set_key = hmac_setkey;
    // The per-transform context has to hold the two pads that hmac_setkey writes.
    a.halg.base.context_size = sizeof(hmac_key);
    return a;
}

// The reference: HMAC-SHA1 straight from the hash steps.
inline std::vector<u8> hmac_sha1(const std::vector<u8>& key, const std::vector<u8>& msg)
{
    std::vector<u8> k = key;
    if (k.size() > SHA_BLOCK_BYTES) {
        alignas(8) u8 space[sizeof(shash_state) + sizeof(sha1_state)];
        auto* s = reinterpret_cast<shash_state*>(space);
        u8 d[20];
        sha1_init(s);
        sha1_update(s, k.data(), unsigned(k.size()));
        sha1_final(s, d);
        k.assign(d, d + 20);
    }
    // Pads with zeros to a whole block. This function repeats the key handling itself and uses no
    // transform, so it can vouch for the registered hash.
    k.resize(SHA_BLOCK_BYTES);
    std::vector<u8> ipad(k), opad(k);
    for (auto& b : ipad)
        b ^= 0x36;
    for (auto& b : opad)
        b ^= 0x5c;
    alignas(8) u8 space[sizeof(shash_state) + sizeof(sha1_state)];
    auto* s = reinterpret_cast<shash_state*>(space);
    u8 inner[20], outer[20];
    sha1_init(s);
    sha1_update(s, ipad.data(), SHA_BLOCK_BYTES);
    sha1_update(s, msg.data(), unsigned(msg.size()));
    sha1_final(s, inner);
    sha1_init(s);
    sha1_update(s, opad.data(), SHA_BLOCK_BYTES);
    sha1_update(s, inner, 20);
    sha1_final(s, outer);
    return std::vector<u8>(outer, outer + 20);
}

}  // namespace crypto_test
