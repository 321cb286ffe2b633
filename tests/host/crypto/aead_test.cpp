// AEAD: the frontend's key and tag-size rules, and the encrypt-then-MAC templates over the
// test-only children hmac(sha1) and tcbc(aes): authenc's output is RFC 3602's CBC answer
// followed by the HMAC of the associated data and ciphertext, authencesn's HMAC covers the
// sequence number's high half after the ciphertext; a changed tag refuses the text.
#include "cipher_modes.h"

#include <varnu/crypto/aead.h>
#include <varnu/crypto/authenc.h>
#include <varnu/crypto/rng.h>

using namespace crypto_test;

namespace {

// ---- the frontend, over a test algorithm that only counts ----

int tae_calls;
// Accepts 16 bytes and no other length, which lets the test make a key change fail at will by
// passing 17.
int tae_setkey(aead_transform*, const u8*, unsigned len) { return len == 16 ? 0 : -EINVAL; }
// Encryption and decryption share this counter, so tae_calls tells whether the frontend let a
// request through. The comma expression counts first and then returns 0.
int tae_crypt(aead_req*) { return ++tae_calls, 0; }

aead_algorithm make_tae(const char* name, unsigned iv, unsigned max_auth)
{
    // Value-initialised, so the hooks not set here stay null and the numbers stay 0.
    aead_algorithm a{};
    a.set_key = tae_setkey;
    a.encrypt = a.decrypt = tae_crypt;
    a.iv_size = iv;
    a.max_auth_size = max_auth;
    a.base.block_size = 1;
    (void)strscpy(a.base.name, name, CRYPTO_MAX_ALG_NAME);
    (void)strscpy(a.base.driver_name, (std::string(name) + "-test").c_str(), CRYPTO_MAX_ALG_NAME);
    return a;
}

TEST_F(CryptoTest, AeadKeysTagSizesAndShortCiphertexts)
{
    in_task([&] {
        // An IV size of 513 is refused at registration, so this record needs no unregistering at
        // the end.
        aead_algorithm bad = make_tae("tae-bad", 513, 16);
        EXPECT_EQ(crypto_register_aead(&bad), -EINVAL);
        aead_algorithm tae = make_tae("tae", 8, 16), untagged = make_tae("tae0", 8, 0);
        ASSERT_EQ(crypto_register_aead(&tae), 0);
        ASSERT_EQ(crypto_register_aead(&untagged), 0);
        aead_transform* tfm = crypto_alloc_aead("tae", 0, 0);
        ASSERT_FALSE(IS_ERR(tfm));
        EXPECT_EQ(crypto_aead_authsize(tfm), 16u) << "the largest tag to begin with";
        aead_req* req = aead_request_alloc(tfm, GFP_KERNEL);
        ASSERT_TRUE(req);
        // Null lists and a null IV will do, because tae_crypt never looks at the request.
        aead_request_set_crypt(req, nullptr, nullptr, 16, nullptr);
        tae_calls = 0;
        EXPECT_EQ(crypto_aead_encrypt(req), -ENOKEY);
        // One byte longer than a good key, so that both the refused length of 17 and the later 16
        // bytes from key + 1 stay inside the array.
        u8 key[17] = {};
        ASSERT_EQ(crypto_aead_setkey(tfm, key, 16), 0);
        EXPECT_EQ(crypto_aead_encrypt(req), 0);
        // A refused key also takes away the one set before it: the same request that just
        // succeeded gets -ENOKEY next.
        EXPECT_EQ(crypto_aead_setkey(tfm, key, 17), -EINVAL);
        EXPECT_EQ(crypto_aead_encrypt(req), -ENOKEY) << "a failed key leaves none";
        // One of key and key + 1 is an odd address, so the two accepted calls between them cover
        // an unaligned key.
        ASSERT_EQ(crypto_aead_setkey(tfm, key + 1, 16), 0);
        // The tag size must lie in 1..16 here, since the algorithm declares a largest tag of 16; 0
        // and 17 are the values just outside.
        EXPECT_EQ(crypto_aead_setauthsize(tfm, 0), -EINVAL);
        EXPECT_EQ(crypto_aead_setauthsize(tfm, 17), -EINVAL);
        EXPECT_EQ(crypto_aead_setauthsize(tfm, 12), 0);
        // 11 bytes of ciphertext against the 12-byte tag just set: the frontend has to notice that
        // the text length would be negative.
        aead_request_set_crypt(req, nullptr, nullptr, 11, nullptr);
        EXPECT_EQ(crypto_aead_decrypt(req), -EINVAL);
        // The one call counted is the encryption with the good key; the two -ENOKEY attempts and
        // the short decryption added nothing.
        EXPECT_EQ(tae_calls, 1) << "a ciphertext shorter than its tag never reaches the algorithm";
        aead_request_free(req);
        crypto_free_aead(tfm);
        tfm = crypto_alloc_aead("tae0", 0, 0);
        ASSERT_FALSE(IS_ERR(tfm));
        // A tag size of 0 is accepted here because this algorithm's largest tag is 0 as well; for
        // "tae" the same call failed.
        EXPECT_EQ(crypto_aead_setauthsize(tfm, 0), 0);
        crypto_free_aead(tfm);
        // Both records live on this lambda's stack, so they must be unregistered before it
        // returns, and after the transforms using them are freed.
        EXPECT_EQ(crypto_unregister_aead(&untagged), 0);
        EXPECT_EQ(crypto_unregister_aead(&tae), 0);
    });
}

// ---- the key blob ----

std::vector<u8> key_blob(u16 rta_len, u16 rta_type, u32 enckeylen, const std::vector<u8>& rest)
{
    // An 8-byte header comes first: length and type as 16-bit values in host byte order, then the
    // encryption key's length in big-endian order. An enckeylen of 16 is stored as 00 00 00 10.
    std::vector<u8> blob(8);
    memcpy(&blob[0], &rta_len, 2);
    memcpy(&blob[2], &rta_type, 2);
    put_unaligned_be32(enckeylen, &blob[4]);
    // `rest` is the authentication key followed by the encryption key. No length is stored for the
    // first; the reader gets it by subtraction.
    blob.insert(blob.end(), rest.begin(), rest.end());
    return blob;
}

TEST(AuthencKeys, TheBlobsHeaderLengthsAndTypeAreChecked)
{
    // 36 bytes are enough for a 20-byte authentication key and a 16-byte encryption key; the table
    // splits the same bytes in different ways.
    std::vector<u8> keys(36);
    for (int i = 0; i < 36; i++)
        keys[i] = u8(i);
    // authlen and enclen count only where result is 0. With 36 key bytes, an enckeylen of 16
    // leaves 20 for authentication, 0 leaves all 36, and 37 is one more than there is.
    struct kcase {
        const char* what;
        std::vector<u8> blob;
        int result;
        unsigned authlen, enclen;
    } cases[] = {
        {"well formed", key_blob(8, 1, 16, keys), 0, 20, 16},
        {"no encryption key", key_blob(8, 1, 0, keys), 0, 36, 0},
        {"a padded attribute", key_blob(12, 1, 16, keys), -EINVAL, 0, 0},
        {"another attribute type", key_blob(8, 2, 16, keys), -EINVAL, 0, 0},
        {"an encryption key longer than what follows", key_blob(8, 1, 37, keys), -EINVAL, 0, 0},
        {"shorter than a header", std::vector<u8>(3), -EINVAL, 0, 0},
    };
    for (const kcase& c : cases) {
        // Cleared for each case, so no length or pointer from an earlier blob can satisfy the
        // checks.
        authenc_key_parts parts = {};
        EXPECT_EQ(crypto_authenc_extractkeys(&parts, c.blob.data(), unsigned(c.blob.size())), c.result) << c.what;
        if (c.result)
            continue;
        EXPECT_EQ(parts.authkeylen, c.authlen) << c.what;
        EXPECT_EQ(parts.enckeylen, c.enclen) << c.what;
        // The parts point into the blob and are not copies, so the blob has to outlive them.
        EXPECT_EQ(parts.authkey, c.blob.data() + 8) << c.what;
        // For the well-formed case this is offset 8 + 20 = 28. With no encryption key it is 8 + 36
        // = 44, one past the blob's end, and must not be read.
        EXPECT_EQ(parts.enckey, c.blob.data() + 8 + c.authlen) << c.what;
    }
}

// ---- the templates ----

// RFC 3602 case 2 for the cipher; a 20-byte authentication key.
const char* CBC_KEY = "c286696d887c9aa0611bbb3e2025a45a";
const char* CBC_IV = "562e17996d093d28ddb3ba695a2e6f58";
const char* CBC_PLAIN = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// 32 bytes, two AES blocks, so the second block also proves the chaining.
const char* CBC_CIPHER = "d296cd94c2cccf8a3a863028b5e1dc0a7586602d253cfff91b8266bea6d61ab1";

// A test calls start() and stop() itself, inside in_task, and must free its transforms before
// stop().
struct AuthencTest : CryptoTest {
    // Registered by address, so it is a member and lives as long as the fixture.
    alg_template tcbc = make_tcbc_template();
    std::vector<u8> authkey = unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
    // Associated data: w0, w1 (the sequence number's high half) and w2.
    std::vector<u8> assoc = unhex("11111111222222223333333344");

    // Returns void because the ASSERT macros leave a function with a plain return.
    void start()
    {
        // The record is moved into the fixture's list first, since registration takes the address
        // of the stored one. It is also noted in `registered`, and stop() does not unregister it.
        shashes.push_back(make_hmac_sha1());
        ASSERT_EQ(crypto_register_shash(&shashes.back()), 0);
        registered.push_back(&shashes.back().halg.base);
        ASSERT_EQ(crypto_null_mod_init(), 0);
        ASSERT_EQ(aes_generic_start(), 0);
        ASSERT_EQ(crypto_register_template(&tcbc), 0);
        ASSERT_EQ(authenc_start(), 0);
    }
    // Takes things down in the reverse of start()'s order: the authenc templates before tcbc, and
    // tcbc before the AES cipher it is instantiated over.
    void stop()
    {
        authenc_stop();
        crypto_unregister_template(&tcbc);
        aes_generic_stop();
        crypto_null_mod_fini();
    }

    // Gives a transform with key and tag size already set, or null on failure. It returns a value,
    // so it can use EXPECT but not ASSERT, and the caller has to check the result.
    aead_transform* alloc(const char* name, unsigned authsize)
    {
        aead_transform* tfm = crypto_alloc_aead(name, 0, 0);
        EXPECT_FALSE(IS_ERR(tfm)) << name << " " << PTR_ERR(tfm);
        if (IS_ERR(tfm))
            return nullptr;
        // The finished blob has 8 + 20 + 16 = 44 bytes. The 16 announces the encryption key
        // appended below, which leaves 20 bytes for the authentication key.
        std::vector<u8> blob = key_blob(8, 1, 16, authkey);
        std::vector<u8> enckey = unhex(CBC_KEY);
        blob.insert(blob.end(), enckey.begin(), enckey.end());
        EXPECT_EQ(crypto_aead_setkey(tfm, blob.data(), unsigned(blob.size())), 0);
        EXPECT_EQ(crypto_aead_setauthsize(tfm, authsize), 0);
        return tfm;
    }

    // One request from `src` (at offset 0) to `dst` (offset 0), assoc_len bytes of associated
    // data and crypt_len of text; the same buffer for an in-place request.
    int run(aead_transform* tfm, bool encrypt, arena_buffer& src, arena_buffer& dst, unsigned assoc_len,
            unsigned crypt_len, unsigned total)
    {
        // The cut after 5 bytes falls inside the 12 bytes of associated data, so the code under
        // test has to cross an entry before it reaches the text. `total` must be greater than 5.
        sg_layout s(src, 0, {5, total - 5});
        sg_layout d(dst, 0, {total});
        aead_req* req = aead_request_alloc(tfm, GFP_KERNEL);
        EXPECT_TRUE(req);
        // A fresh copy for each request: the CBC child moves its chaining value along, and the
        // next request must start from the same IV again.
        std::vector<u8> iv = unhex(CBC_IV);
        aead_request_set_callback(req, TFM_REQ_MAY_SLEEP, nullptr, nullptr);
        aead_request_set_ad(req, assoc_len);
        // crypt_len is the plain text alone when encrypting (32), but text plus tag when
        // decrypting (32 + 12 = 44). In place means handing over the very same list twice, not two
        // lists over one buffer.
        aead_request_set_crypt(req, s.get(), &src == &dst ? s.get() : d.get(), crypt_len, iv.data());
        int err = encrypt ? crypto_aead_encrypt(req) : crypto_aead_decrypt(req);
        aead_request_free(req);
        return err;
    }
};

// Takes its first argument by value, so the caller's vector is unchanged and calls can be nested.
std::vector<u8> cat(std::vector<u8> a, const std::vector<u8>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(AuthencTest, AuthencIsTheCbcAnswerFollowedByTheHmacOfAssociatedDataAndCiphertext)
{
    in_task([&] {
        start();
        // The hash child and the reference give RFC 2202's first HMAC-SHA1 answer.
        std::string hi = "Hi There";
        std::vector<u8> msg(hi.begin(), hi.end());
        // The reference function is checked against a published answer first, because every
        // expected tag below is computed with it.
        EXPECT_EQ(hex(hmac_sha1(authkey, msg).data(), 20), "b6e521d3660d0a03e9f6f949f0bf6aafad82d108");
        crypto_shash* hmac = crypto_alloc_shash("hmac(sha1)", 0, 0);
        ASSERT_FALSE(IS_ERR(hmac));
        ASSERT_EQ(crypto_shash_setkey(hmac, authkey.data(), unsigned(authkey.size())), 0);
        // The registered hash, fed through setkey, init, update and final, must agree with the
        // reference, so that a later mismatch points at the template and not at its child.
        EXPECT_EQ(shash_digest_hex(hmac, msg.data(), msg.size()), "b6e521d3660d0a03e9f6f949f0bf6aafad82d108");
        crypto_free_shash(hmac);
        aead_transform* tfm = alloc("authenc(hmac(sha1),tcbc(aes))", 12);
        ASSERT_TRUE(tfm);
        crypto_alg* alg = tfm->base.alg;
        EXPECT_STREQ(alg->driver_name, "authenc(hmac-sha1-test,tcbc(aes-generic))");
        EXPECT_EQ(alg->priority, 100 * 10 + 0);
        EXPECT_EQ(crypto_aead_ivsize(tfm), 16u);
        // The full SHA-1 digest length. The 12 set in alloc() changes the tag size in use, not
        // this limit.
        EXPECT_EQ(crypto_aead_maxauthsize(tfm), 20u);

        std::vector<u8> ciphertext = unhex(CBC_CIPHER), plain = unhex(CBC_PLAIN);
        std::vector<u8> ad(assoc.begin(), assoc.begin() + 12);
        std::vector<u8> icv = hmac_sha1(authkey, cat(ad, ciphertext));
        // 12 bytes of associated data, 32 of ciphertext and the first 12 of the 20 digest bytes:
        // 56 in all, the `total` passed to run().
        std::string want = hex(ad.data(), 12) + CBC_CIPHER + hex(icv.data(), 12);
        for (bool in_place : {false, true}) {
            arena_buffer src, other;
            // In place, dst is another name for src, which run() recognises by comparing the two
            // addresses.
            arena_buffer& dst = in_place ? src : other;
            memcpy(src.at(0), ad.data(), 12);
            memcpy(src.at(12), plain.data(), 32);
            ASSERT_EQ(run(tfm, true, src, dst, 12, 32, 56), 0);
            EXPECT_EQ(hex(dst.at(0), 56), want) << (in_place ? "in place" : "apart");

            // Decryption back to the plaintext; a changed tag bit refuses it before the cipher
            // writes anything.
            arena_buffer back;
            ASSERT_EQ(run(tfm, false, dst, back, 12, 44, 56), 0);
            EXPECT_EQ(hex(back.at(12), 32), CBC_PLAIN);
            // Byte 55 is the last tag byte (12 + 32 + 12 - 1), so a comparison that stops early
            // would miss the change.
            dst.at(55)[0] ^= 0x01;
            arena_buffer refused;
            // 0xee does not occur in the plaintext, whose bytes run from 00 to 1f. Offsets 12 and
            // 43, looked at below, are the first and last bytes of the text.
            memset(refused.at(12), 0xee, 32);
            EXPECT_EQ(run(tfm, false, dst, refused, 12, 44, 56), -EBADMSG);
            EXPECT_EQ(refused.at(12)[0], 0xee);
            EXPECT_EQ(refused.at(43)[0], 0xee);
        }
        crypto_free_aead(tfm);
        stop();
    });
}

TEST_F(AuthencTest, AuthencesnAuthenticatesTheHighSequenceHalfAfterTheCiphertext)
{
    in_task([&] {
        start();
        aead_transform* tfm = alloc("authencesn(hmac(sha1),tcbc(aes))", 12);
        ASSERT_TRUE(tfm);
        // 2 and 3 are refused although the hash yields 20 bytes, so this template has a lower
        // bound beyond the frontend's ban on 0.
        EXPECT_EQ(crypto_aead_setauthsize(tfm, 2), -EINVAL);
        EXPECT_EQ(crypto_aead_setauthsize(tfm, 3), -EINVAL);
        ASSERT_EQ(crypto_aead_setauthsize(tfm, 12), 0);
        std::vector<u8> ciphertext = unhex(CBC_CIPHER), plain = unhex(CBC_PLAIN);
        std::vector<u8> w0(assoc.begin(), assoc.begin() + 4), w1(assoc.begin() + 4, assoc.begin() + 8),
            w2(assoc.begin() + 8, assoc.begin() + 12);
        // The hash input is w0, w2, the ciphertext and then w1: 4 + 4 + 32 + 4 = 44 bytes,
        // although the request carries w1 between w0 and w2.
        std::vector<u8> icv = hmac_sha1(authkey, cat(cat(cat(w0, w2), ciphertext), w1));
        arena_buffer src, dst;
        memcpy(src.at(0), assoc.data(), 12);
        memcpy(src.at(12), plain.data(), 32);
        ASSERT_EQ(run(tfm, true, src, dst, 12, 32, 56), 0);
        EXPECT_EQ(hex(dst.at(0), 12), hex(assoc.data(), 12)) << "w0 and w1 are back in place";
        EXPECT_EQ(hex(dst.at(12), 32), CBC_CIPHER);
        EXPECT_EQ(hex(dst.at(44), 12), hex(icv.data(), 12));
        arena_buffer back;
        ASSERT_EQ(run(tfm, false, dst, back, 12, 44, 56), 0);
        EXPECT_EQ(hex(back.at(12), 32), CBC_PLAIN);
        // The associated data must also come out in its normal order after a decryption, not in
        // the order used for hashing.
        EXPECT_EQ(hex(back.at(0), 12), hex(assoc.data(), 12));
        // Byte 44 is the first tag byte; the authenc test changes the last one.
        dst.at(44)[0] ^= 0x80;
        EXPECT_EQ(run(tfm, false, dst, back, 12, 44, 56), -EBADMSG);

        // A tag of 0 bytes would skip the hash, but the frontend refuses it for an algorithm
        // that has tags.
        EXPECT_EQ(crypto_aead_setauthsize(tfm, 0), -EINVAL);
        crypto_free_aead(tfm);
        stop();
    });
}

}  // namespace

namespace {

// ---- the IV-generator building blocks, over a test template and a test RNG ----

int salt_seed(crypto_rng*, const u8*, unsigned) { return 0; }
// Predictable bytes c0, c1, c2 and so on, so the test can tell that the salt came from here and
// was filled to its full length.
int salt_generate(crypto_rng*, const u8*, unsigned, u8* dst, unsigned dlen)
{
    for (unsigned i = 0; i < dlen; i++)
        dst[i] = u8(0xc0 + i);
    return 0;
}

// The test allocates, keys and frees the generator but sends no request, so this only fills the
// two hooks.
int tgeniv_encrypt(aead_req* req) { return -ENOSYS; }

int tgeniv_create(alg_template* tmpl, crypto_attr** tb)
{
    // Builds an instance around the child named in the template's parameters; a failure comes back
    // as an error pointer, not as null.
    aead_inst* inst = aead_geniv_alloc(tmpl, tb, 0, 0);
    if (IS_ERR(inst))
        return int(PTR_ERR(inst));
    inst->alg.encrypt = inst->alg.decrypt = tgeniv_encrypt;
    // The generic init sets up the child and the salt for each transform, and exit undoes it.
    // tgeniv supplies no code of its own for that.
    inst->alg.init = aead_init_geniv;
    inst->alg.exit = aead_exit_geniv;
    // Makes room for a salt as long as the IV, 16 bytes over tcbc(aes), at the end of the context.
    // Without it the salt would lie outside the allocation.
    inst->alg.base.context_size += inst->alg.iv_size;
    inst->free = aead_geniv_free;
    // On failure the instance still belongs to this function and must be freed here; on success it
    // belongs to the template.
    int err = aead_register_instance(tmpl, inst);
    if (err)
        aead_geniv_free(inst);
    return err;
}

TEST_F(AuthencTest, AnIvGeneratorWrapsItsChildAndDrawsItsSaltFromTheDefaultRng)
{
    rng_alg_record rng{};
    rng.generate = salt_generate;
    rng.seed = salt_seed;
    (void)strscpy(rng.base.name, "stdrng", CRYPTO_MAX_ALG_NAME);
    (void)strscpy(rng.base.driver_name, "stdrng-test", CRYPTO_MAX_ALG_NAME);
    alg_template tgeniv{};
    tgeniv.create = tgeniv_create;
    (void)strscpy(tgeniv.name, "tgeniv", CRYPTO_MAX_ALG_NAME);
    in_task([&] {
        start();
        // Must be registered before the transform is allocated, since the salt is drawn while the
        // transform is being initialised.
        ASSERT_EQ(crypto_register_rng(&rng), 0);
        ASSERT_EQ(crypto_register_template(&tgeniv), 0);
        aead_transform* tfm = crypto_alloc_aead("tgeniv(authenc(hmac(sha1),tcbc(aes)))", 0, 0);
        ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
        EXPECT_STREQ(tfm->base.alg->driver_name, "tgeniv(authenc(hmac-sha1-test,tcbc(aes-generic)))");
        auto* ctx = static_cast<aead_iv_gen_ctx*>(crypto_aead_ctx(tfm));
        EXPECT_EQ(hex(ctx->salt, 16), "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf");
        // The child's request is nested behind the outer one's own context, so the size needed is
        // the child's plus one aead_req.
        EXPECT_EQ(crypto_aead_reqsize(tfm), crypto_aead_reqsize(ctx->child) + sizeof(aead_req));
        // Keys and tag sizes go to the child.
        std::vector<u8> blob = key_blob(8, 1, 16, authkey);
        std::vector<u8> enckey = unhex(CBC_KEY);
        blob.insert(blob.end(), enckey.begin(), enckey.end());
        // Shows that the child has no key beforehand, so the flag clearing below is the work of
        // the outer setkey.
        EXPECT_EQ(crypto_aead_get_flags(ctx->child) & TFM_NEED_KEY, TFM_NEED_KEY);
        ASSERT_EQ(crypto_aead_setkey(tfm, blob.data(), unsigned(blob.size())), 0);
        EXPECT_EQ(crypto_aead_get_flags(ctx->child) & TFM_NEED_KEY, 0u);
        ASSERT_EQ(crypto_aead_setauthsize(tfm, 12), 0);
        EXPECT_EQ(crypto_aead_authsize(ctx->child), 12u);
        crypto_free_aead(tfm);
        crypto_unregister_template(&tgeniv);
        // The default generator is an instance of rng and has to go before rng can be
        // unregistered, but after the transform that drew from it.
        EXPECT_EQ(crypto_del_default_rng(), 0);
        crypto_unregister_rng(&rng);
        stop();
    });
}

}  // namespace

namespace {

// An AEAD algorithm that xors its text through the walker's AEAD set-up: the associated data
// is stepped over, and decryption leaves the tag alone.
int walk_xor(aead_req* req, bool encrypt)
{
    // The set-up call prepares the first chunk, and each skcipher_walk_done prepares the next one,
    // so the addresses must be read again on every round.
    skcipher_walker walk;
    int err = encrypt ? skcipher_walk_aead_encrypt(&walk, req, false) : skcipher_walk_aead_decrypt(&walk, req, false);
    while (walk.nbytes) {
        auto* s = static_cast<u8*>(walk.src.virt.addr);
        auto* d = static_cast<u8*>(walk.dst.virt.addr);
        for (unsigned i = 0; i < walk.nbytes; i++)
            d[i] = u8(s[i] ^ 0x3c);
        // The 0 says that no byte of this chunk was left over; the result is the walk's error once
        // nbytes has dropped to 0.
        err = skcipher_walk_done(&walk, 0);
    }
    return err;
}

int walk_xor_encrypt(aead_req* req) { return walk_xor(req, true); }
int walk_xor_decrypt(aead_req* req) { return walk_xor(req, false); }

TEST_F(CryptoTest, TheWalkerStepsOverAssociatedDataAndADecryptionsTag)
{
    in_task([&] {
        // No IV and an 8-byte tag. setauthsize is not called, so the tag size stays at the
        // largest, 8.
        aead_algorithm alg = make_tae("walkxor", 0, 8);
        alg.encrypt = walk_xor_encrypt;
        alg.decrypt = walk_xor_decrypt;
        ASSERT_EQ(crypto_register_aead(&alg), 0);
        aead_transform* tfm = crypto_alloc_aead("walkxor", 0, 0);
        ASSERT_FALSE(IS_ERR(tfm));
        u8 key[16] = {};
        ASSERT_EQ(crypto_aead_setkey(tfm, key, 16), 0);
        arena_buffer src, dst;
        for (int i = 0; i < 64; i++)
            src.at(0)[i] = u8(i);
        for (bool encrypt : {true, false}) {
            // Cleared before each direction, so any byte the walk should not touch must still read
            // 0.
            memset(dst.at(0), 0, 64);
            // The source is cut at 7, inside the 10 bytes of associated data, and the destination
            // at 20, inside the text, so the two lists never break at the same place.
            sg_layout s(src, 0, {7, 57}), d(dst, 0, {20, 44});
            aead_req* req = aead_request_alloc(tfm, GFP_KERNEL);
            ASSERT_TRUE(req);
            aead_request_set_ad(req, 10);
            aead_request_set_crypt(req, s.get(), d.get(), 40, nullptr);
            ASSERT_EQ(encrypt ? crypto_aead_encrypt(req) : crypto_aead_decrypt(req), 0);
            // Both directions pass 40 bytes. Encryption takes them all as text; decryption counts
            // the last 8 as the tag, which leaves 32.
            unsigned text = encrypt ? 40 : 32;
            EXPECT_EQ(dst.at(0)[9], 0) << "the associated data is not the walker's";
            EXPECT_EQ(dst.at(0)[10], u8(10 ^ 0x3c));
            EXPECT_EQ(dst.at(0)[10 + text - 1], u8((10 + text - 1) ^ 0x3c));
            // Byte 50 after encrypting, byte 42 after decrypting. Had the walk gone one byte too
            // far, they would hold 0x0e and 0x16 instead of 0.
            EXPECT_EQ(dst.at(0)[10 + text], 0) << (encrypt ? "the end" : "the tag");
            aead_request_free(req);
        }
        crypto_free_aead(tfm);
        EXPECT_EQ(crypto_unregister_aead(&alg), 0);
    });
}

}  // namespace
