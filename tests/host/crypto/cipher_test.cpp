// Ciphers: AES's FIPS 197 answers through the single-block interface, the alignment bounce,
// the constant-time comparison and the scatterlist helpers; the symmetric key cipher
// frontend and its walker over lists split at every offset, through "ecb(cipher_null)" and
// the test-only CBC mode over AES (RFC 3602's answers); the shared null cipher; and the
// legacy block-cipher kinds behind the frontend.
#include "cipher_modes.h"

#include <varnu/crypto/aes.h>
#include <varnu/crypto/aes_gf.h>
#include <varnu/crypto/blkcipher.h>
#include <varnu/crypto/null.h>

using namespace crypto_test;

namespace {

// The key size follows from the number of digits: 32, 48 or 64 digits for 128, 192 or 256 bits.
struct aes_vector {
    const char* key;
    const char* ciphertext;
};
// FIPS 197, appendix C: the plaintext 00112233445566778899aabbccddeeff under keys 00 01 02 ...
const aes_vector fips197[] = {
    {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
};
const char* FIPS197_PLAIN = "00112233445566778899aabbccddeeff";

struct CipherTest : CryptoTest {
    alg_template tcbc = make_tcbc_template();
    // Lets stop_builtins() leave out the template when start_builtins() gave up before registering
    // it.
    bool tcbc_registered = false;

    void start_builtins()
    {
        ASSERT_EQ(crypto_null_mod_init(), 0);
        ASSERT_EQ(aes_generic_start(), 0);
        ASSERT_EQ(crypto_register_template(&tcbc), 0);
        tcbc_registered = true;
    }
    // Works backwards through start_builtins(): the template goes before the AES cipher it builds
    // on. Transforms must already be freed.
    void stop_builtins()
    {
        if (tcbc_registered)
            crypto_unregister_template(&tcbc);
        tcbc_registered = false;
        aes_generic_stop();
        crypto_null_mod_fini();
    }
};

// The round tables are built when the cipher registers: every entry of every sub-table is the
// one FIPS 197's field arithmetic gives (forward: 2s, s, s, 3s from the low byte up; inverse:
// 14s', 9s', 13s', 11s'; the last-round tables the S-box byte alone; sub-table t is sub-table 0
// turned left by 8 t bits), so a wrong index, rotation or byte order shows at the entry.
TEST_F(CipherTest, AesRoundTablesHoldTheFieldArithmeticsEntries)
{
    using aes_gf::mul;
    using aes_gf::sboxes;
    // Registration is what fills the tables, so they cannot be compared before this call. Nothing
    // else from start_builtins() is needed.
    ASSERT_EQ(aes_generic_start(), 0);
    // A shift by 32 is undefined for a 32-bit value, so a rotation by 0 has its own branch.
    auto rol = [](u32 w, unsigned s) { return s ? (w << s) | (w >> (32 - s)) : w; };
    for (unsigned x = 0; x < 256; x++) {
        const u8 s = sboxes.sbox[x], r = sboxes.inv_sbox[x];
        // For x = 0 the S-box byte is 0x63, twice that is 0xc6 and three times 0xa5, so the word
        // is 0xa56363c6. Sub-table 1 holds it turned by 8 bits, 0x6363c6a5.
        const u32 f = u32(mul(s, 2)) | u32(s) << 8 | u32(s) << 16 | u32(mul(s, 3)) << 24;
        // For x = 0 the inverse S-box byte is 0x52, and the four products give 0x50a7f451.
        const u32 i = u32(mul(r, 14)) | u32(mul(r, 9)) << 8 | u32(mul(r, 13)) << 16 | u32(mul(r, 11)) << 24;
        for (unsigned t = 0; t < 4; t++) {
            ASSERT_EQ(crypto_ft_tab.t[t][x], rol(f, 8 * t)) << t << "/" << x;
            ASSERT_EQ(crypto_it_tab.t[t][x], rol(i, 8 * t)) << t << "/" << x;
            // Just one byte of the word is set: for x = 0 and t = 2 the entry is 0x00630000.
            ASSERT_EQ(aes_last_round_tab.t[t][x], u32(s) << (8 * t)) << t << "/" << x;
            ASSERT_EQ(aes_inv_last_round_tab.t[t][x], u32(r) << (8 * t)) << t << "/" << x;
        }
    }
    // A literal value besides the computed ones, so that an error shared by the field arithmetic
    // and the tables would still show.
    EXPECT_EQ(crypto_ft_tab.t[0][0], 0xa56363c6u);
    aes_generic_stop();
}

TEST_F(CipherTest, AesGivesFips197sAnswersForEveryKeySizeInPlaceAndAtOddAddresses)
{
    in_task([&] {
        start_builtins();
        crypto_tfm* tfm = crypto_alloc_base("aes", ALG_KIND_CIPHER, ALG_KIND_MASK);
        ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
        EXPECT_STREQ(crypto_tfm_alg_driver_name(tfm), "aes-generic");
        for (const aes_vector& v : fips197) {
            std::vector<u8> key = unhex(v.key), plain = unhex(FIPS197_PLAIN);
            // The same transform is given a new key for each vector, so a longer schedule must
            // fully replace the shorter one before it.
            ASSERT_EQ(crypto_cipher_setkey(tfm, key.data(), unsigned(key.size())), 0);
            u8 out[16], back[16];
            crypto_cipher_encrypt_one(tfm, out, plain.data());
            EXPECT_EQ(hex(out, 16), v.ciphertext) << key.size() * 8 << "-bit key";
            crypto_cipher_decrypt_one(tfm, back, out);
            EXPECT_EQ(hex(back, 16), FIPS197_PLAIN);
            // Two separate 16-byte ranges are used, from 3 to 18 and from 21 to 36, both starting
            // at an odd index.
            u8 odd[40];
            memcpy(odd + 3, plain.data(), 16);
            crypto_cipher_encrypt_one(tfm, odd + 3, odd + 3);
            EXPECT_EQ(hex(odd + 3, 16), v.ciphertext) << "in place at an odd address";
            // From one odd address to another without overlap, after the in-place call above.
            crypto_cipher_decrypt_one(tfm, odd + 21, odd + 3);
            EXPECT_EQ(hex(odd + 21, 16), FIPS197_PLAIN);
        }
        crypto_free_tfm(tfm);
        stop_builtins();
    });
}

TEST_F(CipherTest, KeyLengthsOutsideTheCipherRangeSetTheBadKeyFlagUntilAGoodKey)
{
    in_task([&] {
        start_builtins();
        crypto_tfm* tfm = crypto_alloc_base("aes", ALG_KIND_CIPHER, ALG_KIND_MASK);
        ASSERT_FALSE(IS_ERR(tfm));
        // As long as the longest length tried, so even the refused 33 stays inside the array.
        u8 key[33] = {};
        // 20 lies between two valid AES key sizes, 33 is one above the largest and 15 one below
        // the smallest.
        for (unsigned len : {20u, 33u, 15u}) {
            EXPECT_EQ(crypto_cipher_setkey(tfm, key, len), -EINVAL) << len;
            EXPECT_TRUE(crypto_tfm_get_flags(tfm) & TFM_RES_BAD_KEY_LEN) << len;
            // A good key clears the flag, so each bad length has to set it again by itself.
            EXPECT_EQ(crypto_cipher_setkey(tfm, key, 16), 0);
            EXPECT_FALSE(crypto_tfm_get_flags(tfm) & TFM_RES_BAD_KEY_LEN);
        }
        crypto_free_tfm(tfm);
        stop_builtins();
    });
}

TEST_F(CipherTest, AnAlignedCipherSeesOnlyAlignedBuffersAndGivesTheSameOutput)
{
    crypto_alg& a16 = own(make_align16());
    in_task([&] {
        ASSERT_EQ(add(&a16), 0);
        crypto_tfm* tfm = crypto_alloc_base("align16", ALG_KIND_CIPHER, ALG_KIND_MASK);
        ASSERT_FALSE(IS_ERR(tfm));
        // The alignment applies to all four arrays, so an index that is a multiple of 4 is an
        // aligned address and an odd index surely is not.
        alignas(8) u8 key[20], in[40], out[40], ref[16];
        for (int i = 0; i < 20; i++)
            key[i] = u8(i * 7);
        for (int i = 0; i < 40; i++)
            in[i] = u8(i * 3 + 1);
        // Reset before setkey, because the setter counts a misaligned key too.
        align16_violations = 0;
        ASSERT_EQ(crypto_cipher_setkey(tfm, key + 1, 16), 0);
        // Source and destination are both aligned here, so this output, made without any need for
        // a bounce, is the yardstick for the next two.
        crypto_cipher_encrypt_one(tfm, ref, in + 4);
        crypto_cipher_encrypt_one(tfm, out + 1, in + 4);
        EXPECT_EQ(hex(out + 1, 16), hex(ref, 16));
        // Copies the same plaintext to an odd index. Bytes 4 to 19 and 21 to 36 do not overlap, as
        // memcpy requires.
        memcpy(in + 21, in + 4, 16);
        crypto_cipher_encrypt_one(tfm, out + 8, in + 21);
        EXPECT_EQ(hex(out + 8, 16), hex(ref, 16)) << "both misaligned";
        EXPECT_EQ(align16_violations, 0);
        crypto_free_tfm(tfm);
    });
}

TEST(CryptoMemneq, EveryByteCountsAndEqualRangesGiveZero)
{
    u8 a[32], b[32];
    for (int i = 0; i < 32; i++)
        a[i] = b[i] = u8(i * 11);
    // Covers the empty range, lengths below, at and just above 16 bytes, and the full arrays, so
    // that any wider steps and their byte tail are both used.
    for (size_t len : {size_t(0), size_t(1), size_t(7), size_t(16), size_t(17), size_t(32)})
        EXPECT_EQ(__crypto_memneq(a, b, len), 0u) << len;
    b[15] ^= 0x01;
    EXPECT_NE(__crypto_memneq(a, b, 16), 0u) << "last bit of a 16-byte tag";
    // Undone first, so that the next difference is the only one.
    b[15] ^= 0x01;
    b[6] ^= 0x80;
    EXPECT_NE(__crypto_memneq(a, b, 7), 0u) << "a tail byte";
    // The changed byte has index 6, just outside a length of 6, so it must not be read into the
    // result.
    EXPECT_EQ(__crypto_memneq(a, b, 6), 0u);
}

TEST_F(CryptoTest, FastForwardReturnsTheNextEntryAtABoundaryAndAViewInside)
{
    in_task([&] {
        arena_buffer buf;
        sg_layout list(buf, 100, {10, 20, 30});
        // Two entries are needed: one for the rest of the entry that is cut, one to chain to the
        // entries behind it.
        scatterlist view[2];
        EXPECT_EQ(scatterwalk_ffwd(view, list.get(), 0), list.get());
        EXPECT_EQ(scatterwalk_ffwd(view, list.get(), 10), &list.sg[1]) << "the second entry itself";
        EXPECT_EQ(scatterwalk_ffwd(view, list.get(), 30), &list.sg[2]);
        scatterlist* mid = scatterwalk_ffwd(view, list.get(), 15);
        ASSERT_EQ(mid, view);
        // 15 bytes in is 5 bytes into the second entry, which starts at 110 and has 20 bytes:
        // offset 115, with 15 left.
        EXPECT_EQ(view[0].offset, 115u);
        EXPECT_EQ(view[0].length, 15u);
        EXPECT_EQ(sg_next(&view[0]), &list.sg[2]) << "chained to the rest";
        mid = scatterwalk_ffwd(view, list.get(), 45);
        // 45 is 15 bytes into the third entry of 30. Nothing follows that one, so the view must be
        // marked as the end instead of being chained.
        EXPECT_EQ(view[0].length, 15u);
        EXPECT_TRUE(sg_is_last(&view[0]));
        EXPECT_EQ(sg_next(mid), nullptr);
    });
}

TEST_F(CryptoTest, CopiesCrossPagesInsideOneEntryAndSkipIntoLaterEntries)
{
    in_task([&] {
        arena_buffer buf;
        // The first entry has 6 bytes before the page boundary and 6 after it; the second follows
        // directly.
        sg_layout list(buf, PAGE_SIZE - 6, {12, 8});
        u8 data[20], back[20] = {};
        for (int i = 0; i < 20; i++)
            data[i] = u8(0xa0 + i);
        scatterwalk_map_and_copy(data, list.get(), 0, 20, SCATTERWALK_TO_SG);
        EXPECT_EQ(hex(buf.at(PAGE_SIZE - 6), 20), hex(data, 20));
        // Bytes 9 to 15: the last 3 of the first entry and the first 4 of the second.
        scatterwalk_map_and_copy(back, list.get(), 9, 7, SCATTERWALK_FROM_SG);
        EXPECT_EQ(hex(back, 7), hex(data + 9, 7));
        scatter_walk walk;
        scatterwalk_start(&walk, list.get());
        // The entry has 12 bytes, but only 6 lie on its first page.
        EXPECT_EQ(scatterwalk_pagelen(&walk), 6u) << "a chunk stops at the page end";
    });
}

// ---- the frontend and the walker ----

// CBC-AES answers of RFC 3602 (cases 1 and 2).
struct cbc_vector {
    const char* key;
    const char* iv;
    // A std::string with its own length, because the second plaintext starts with a zero byte and
    // would look empty as a C string.
    std::string plain;
    const char* cipher;
};
const cbc_vector rfc3602[] = {
    {"06a9214036b8a15b512e03d534120006", "3dafba429d9eb430b422da802c9fac41", "Single block msg",
     "e353779c1079aeb82708942dbe77181a"},
    {"c286696d887c9aa0611bbb3e2025a45a", "562e17996d093d28ddb3ba695a2e6f58",
     std::string(reinterpret_cast<const char*>(unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f").data()), 32),
     "d296cd94c2cccf8a3a863028b5e1dc0a7586602d253cfff91b8266bea6d61ab1"},
};

// Runs one request over lists of the given layouts; the destination's bytes afterwards.
int run_request(skcipher_transform* tfm, bool encrypt, arena_buffer& sbuf, size_t soff,
                const std::vector<unsigned>& slens, arena_buffer& dbuf, size_t doff,
                const std::vector<unsigned>& dlens, unsigned len, u8* iv)
{
    // Both lists live in this frame. That is enough because the request is synchronous and has
    // finished with them when the call returns.
    sg_layout src(sbuf, soff, slens), dst(dbuf, doff, dlens);
    SYNC_SKCIPHER_REQUEST_ON_STACK(req, tfm);
    skcipher_request_set_callback(req, TFM_REQ_MAY_SLEEP, nullptr, nullptr);
    skcipher_request_set_crypt(req, src.get(), dst.get(), len, iv);
    return encrypt ? crypto_skcipher_encrypt(req) : crypto_skcipher_decrypt(req);
}

TEST_F(CipherTest, CbcThroughTheWalkerGivesRfc3602sAnswersOverListsSplitAtEveryOffset)
{
    in_task([&] {
        start_builtins();
        skcipher_transform* tfm = crypto_alloc_sync_skcipher("tcbc(aes)", 0, 0);
        ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
        EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_skcipher_tfm(tfm)), "tcbc(aes-generic)");
        EXPECT_EQ(crypto_skcipher_ivsize(tfm), 16u);
        arena_buffer sbuf, dbuf;
        for (const cbc_vector& v : rfc3602) {
            std::vector<u8> key = unhex(v.key);
            ASSERT_EQ(crypto_skcipher_setkey(tfm, key.data(), 16), 0);
            unsigned len = unsigned(v.plain.size());
            // Source split at every offset; the destination in one piece across a page end,
            // and the same in place.
            for (unsigned cut = 0; cut <= len; cut++) {
                // A cut at either end would make an entry of length 0, so those two rounds use one
                // entry.
                std::vector<unsigned> slens = cut && cut < len ? std::vector<unsigned>{cut, len - cut}
                                                               : std::vector<unsigned>{len};
                // The start moves along with the cut, so the source's alignment changes from round
                // to round.
                size_t soff = 100 + cut;
                memcpy(sbuf.at(soff), v.plain.data(), len);
                std::vector<u8> iv = unhex(v.iv);
                // Starting 5 bytes before the page end splits the first output block into 5 and 11
                // bytes, which the walker must join.
                ASSERT_EQ(run_request(tfm, true, sbuf, soff, slens, dbuf, PAGE_SIZE - 5, {len}, len, iv.data()), 0);
                EXPECT_EQ(hex(dbuf.at(PAGE_SIZE - 5), len), v.cipher) << "cut at " << cut;
                // After an encryption the caller's IV holds the last ciphertext block: for 32
                // bytes, the digits from position 2 * 16 = 32 on.
                EXPECT_EQ(hex(iv.data(), 16), std::string(v.cipher).substr(2 * (len - 16))) << "the chaining value";
                // The encryption has replaced the IV, so decryption needs the original again.
                iv = unhex(v.iv);
                // Source and destination are the same bytes but described by two separate lists,
                // so the walker cannot tell by comparing list pointers.
                ASSERT_EQ(run_request(tfm, false, dbuf, PAGE_SIZE - 5, {len}, dbuf, PAGE_SIZE - 5, {len}, len, iv.data()), 0);
                EXPECT_EQ(std::string(reinterpret_cast<char*>(dbuf.at(PAGE_SIZE - 5)), len), v.plain) << "cut at " << cut;
            }
        }
        crypto_free_skcipher(tfm);
        stop_builtins();
    });
}

TEST_F(CipherTest, WalkerEdgeCases)
{
    crypto_alg& a16 = own(make_align16());
    in_task([&] {
        start_builtins();
        ASSERT_EQ(add(&a16), 0);
        arena_buffer sbuf, dbuf;
        u8 key[16] = {1, 2, 3};

        skcipher_transform* tfm = crypto_alloc_sync_skcipher("tcbc(aes)", 0, 0);
        ASSERT_FALSE(IS_ERR(tfm));
        ASSERT_EQ(crypto_skcipher_setkey(tfm, key, 16), 0);
        // Aligned, with 24 bytes of room, so that ivspace + 1 is a surely misaligned IV of 16
        // bytes further down.
        alignas(8) u8 ivspace[24] = {};
        // An empty request succeeds without a single block being processed.
        EXPECT_EQ(run_request(tfm, true, sbuf, 0, {0}, dbuf, 0, {0}, 0, ivspace), 0) << "nothing to do";
        // 20 bytes: one block, then the walk ends with EINVAL for the 4 left.
        EXPECT_EQ(run_request(tfm, true, sbuf, 0, {20}, dbuf, 0, {20}, 20, ivspace), -EINVAL);
        // Entries of 8 and 24: the first block straddles them (slow path), the second is
        // direct; the result is the one of a single entry.
        for (int i = 0; i < 32; i++)
            sbuf.at(0)[i] = u8(i);
        u8 zero_iv[16] = {};
        ASSERT_EQ(run_request(tfm, true, sbuf, 0, {32}, dbuf, 0, {32}, 32, zero_iv), 0);
        std::string whole = hex(dbuf.at(0), 32);
        // The run before left its last ciphertext block here; without clearing it the two outputs
        // could not be equal.
        memset(zero_iv, 0, 16);
        ASSERT_EQ(run_request(tfm, true, sbuf, 0, {8, 24}, dbuf, 200, {32}, 32, zero_iv), 0);
        EXPECT_EQ(hex(dbuf.at(200), 32), whole);
        crypto_free_skcipher(tfm);

        // A cipher with 4-byte alignment: odd source and destination go through the bounce
        // page, an odd IV through its bounce, and the final IV reaches the caller's buffer.
        tfm = crypto_alloc_sync_skcipher("tcbc(align16)", 0, 0);
        ASSERT_FALSE(IS_ERR(tfm));
        EXPECT_EQ(crypto_skcipher_alignmask(tfm), 3u);
        // Counting starts before setkey and is checked after both requests, so it covers the key,
        // the data and the IV together.
        align16_violations = 0;
        ASSERT_EQ(crypto_skcipher_setkey(tfm, key, 16), 0);
        // The same 64 bytes at an aligned offset and at an odd one, so the two outputs can be
        // compared.
        for (int i = 0; i < 64; i++)
            sbuf.at(1000)[i] = sbuf.at(2001)[i] = u8(i * 5);
        memset(ivspace, 0, sizeof(ivspace));
        // Everything is aligned in this run; its output and final IV are what the misaligned run
        // has to reproduce.
        ASSERT_EQ(run_request(tfm, true, sbuf, 1000, {64}, dbuf, 1000, {64}, 64, ivspace), 0);
        std::string aligned = hex(dbuf.at(1000), 64);
        std::string final_iv = hex(ivspace, 16);
        memset(ivspace, 0, sizeof(ivspace));
        // Source, destination and IV all start at odd offsets here.
        ASSERT_EQ(run_request(tfm, true, sbuf, 2001, {64}, dbuf, 3003, {64}, 64, ivspace + 1), 0);
        EXPECT_EQ(hex(dbuf.at(3003), 64), aligned);
        EXPECT_EQ(hex(ivspace + 1, 16), final_iv) << "the bounced IV is copied back";
        EXPECT_EQ(align16_violations, 0);
        crypto_free_skcipher(tfm);
        stop_builtins();
    });
}

TEST_F(CipherTest, NullCipherCopiesBetweenListsAndTheSharedTransformIsCounted)
{
    in_task([&] {
        start_builtins();
        // Each successful get must be matched by a put; the transform is shared and must not be
        // freed directly.
        skcipher_transform* a = crypto_get_default_null_skcipher();
        ASSERT_FALSE(IS_ERR(a));
        EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_skcipher_tfm(a)), "ecb-cipher_null");
        skcipher_transform* b = crypto_get_default_null_skcipher();
        EXPECT_EQ(a, b) << "one shared transform";
        arena_buffer sbuf, dbuf;
        // With 4096-byte pages the 300 bytes run from 4000 over the page boundary, 96 of them
        // before it; the cut at 96 falls exactly there.
        for (int i = 0; i < 300; i++)
            sbuf.at(4000)[i] = u8(i);
        // Different lists: the bytes arrive unchanged, whatever the split.
        for (unsigned cut : {1u, 96u, 299u}) {
            // Cleared for each cut, so the bytes of the round before cannot pass for a copy.
            memset(dbuf.at(50), 0, 300);
            ASSERT_EQ(run_request(a, true, sbuf, 4000, {cut, 300 - cut}, dbuf, 50, {300}, 300, nullptr), 0);
            EXPECT_EQ(hex(dbuf.at(50), 300), hex(sbuf.at(4000), 300)) << cut;
        }
        // The same list: nothing to copy, nothing changes.
        ASSERT_EQ(run_request(a, true, sbuf, 4000, {300}, sbuf, 4000, {300}, 300, nullptr), 0);
        EXPECT_EQ(sbuf.at(4000)[299], u8(299));
        // Two puts for the two gets above. The get that follows has to give a working transform
        // again after the count has dropped to nothing.
        crypto_put_default_null_skcipher();
        crypto_put_default_null_skcipher();
        skcipher_transform* c = crypto_get_default_null_skcipher();
        ASSERT_FALSE(IS_ERR(c));
        crypto_put_default_null_skcipher();
        stop_builtins();
    });
}

// ---- registration limits ----

int big_reqsize_init(skcipher_transform* tfm)
{
    // Set per transform in init, so registration cannot see it; it comes to light when a transform
    // is allocated.
    crypto_skcipher_set_reqsize(tfm, 385);
    return 0;
}

skcipher_algorithm make_skcipher(const char* name, const char* driver)
{
    skcipher_algorithm a{};
    // Lambdas without captures turn into plain function pointers, which the record needs. They
    // look at neither request nor key, so the frontend's own checks decide each result.
    a.encrypt = a.decrypt = [](skcipher_req*) { return 0; };
    a.set_key = [](skcipher_transform*, const u8*, unsigned) { return 0; };
    a.min_key_size = 16;
    a.max_key_size = 16;
    a.base.block_size = 16;
    (void)strscpy(a.base.name, name, CRYPTO_MAX_ALG_NAME);
    (void)strscpy(a.base.driver_name, driver, CRYPTO_MAX_ALG_NAME);
    return a;
}

TEST_F(CryptoTest, SkcipherRecordLimitsAndKeys)
{
    in_task([&] {
        skcipher_algorithm too_big_iv = make_skcipher("big-iv", "big-iv-test");
        too_big_iv.iv_size = 513;
        EXPECT_EQ(crypto_register_skcipher(&too_big_iv), -EINVAL);

        skcipher_algorithm big_req = make_skcipher("big-req", "big-req-test");
        big_req.init = big_reqsize_init;
        ASSERT_EQ(crypto_register_skcipher(&big_req), 0);
        // chunk_size and walk_size were left at 0; registration writes the defaults into the
        // caller's own record.
        EXPECT_EQ(big_req.chunk_size, 16u) << "the chunk size defaults to the block size";
        EXPECT_EQ(big_req.walk_size, 16u);
        // The synchronous interface promises requests that fit on the stack, so it refuses a
        // transform whose request context is 385 bytes.
        EXPECT_EQ(PTR_ERR(crypto_alloc_sync_skcipher("big-req", 0, 0)), -EINVAL);
        skcipher_transform* tfm = crypto_alloc_skcipher("big-req", 0, 0);
        ASSERT_FALSE(IS_ERR(tfm)) << "the asynchronous interface takes it";
        SYNC_SKCIPHER_REQUEST_ON_STACK(req, tfm);
        // Null lists are fine: the request is first turned away for want of a key, and later
        // reaches an encrypt hook that ignores it.
        skcipher_request_set_crypt(req, nullptr, nullptr, 0, nullptr);
        EXPECT_EQ(crypto_skcipher_encrypt(req), -ENOKEY) << "no key yet";
        u8 key[17] = {};
        // One byte over the largest key size. The frontend must refuse it, as the set_key hook
        // here accepts everything.
        EXPECT_EQ(crypto_skcipher_setkey(tfm, key, 17), -EINVAL);
        EXPECT_TRUE(crypto_skcipher_get_flags(tfm) & TFM_RES_BAD_KEY_LEN);
        EXPECT_EQ(crypto_skcipher_setkey(tfm, key + 1, 16), 0);
        EXPECT_EQ(crypto_skcipher_encrypt(req), 0);
        crypto_free_skcipher(tfm);
        // The record is on the stack, so it must be unregistered before the lambda returns, once
        // its last transform is freed.
        EXPECT_EQ(crypto_unregister_skcipher(&big_req), 0);
    });
}

// ---- the legacy kinds ----

// A synchronous legacy ECB over the fixture's single-block AES child (a key schedule here).
int lecb_setkey(crypto_tfm* tfm, const u8* key, unsigned keylen)
{
    // The context holds nothing but the key schedule. An error for a bad length goes back to the
    // caller as it is.
    return aes_expandkey(static_cast<aes_key_schedule*>(crypto_tfm_ctx_aligned(tfm)), key, keylen);
}

// The destination comes before the source in this interface. ECB has no chaining, so each chunk
// can be handled on its own and no IV is touched.
int lecb_encrypt(blkcipher_call* call, scatterlist* dst, scatterlist* src, unsigned nbytes)
{
    blkcipher_walker walk;
    blkcipher_walk_init(&walk, dst, src, nbytes);
    int err = blkcipher_walk_virt(call, &walk);
    auto* ks = static_cast<aes_key_schedule*>(crypto_tfm_ctx_aligned(call->tfm));
    while (walk.nbytes) {
        unsigned n = walk.nbytes;
        auto* s = static_cast<u8*>(walk.src.virt.addr);
        auto* d = static_cast<u8*>(walk.dst.virt.addr);
        for (; n >= 16; n -= 16, s += 16, d += 16)
            aes_encrypt(ks, d, s);
        // Hands back the bytes that did not fill a block; the walker turns a remainder it cannot
        // continue with into an error.
        err = blkcipher_walk_done(call, &walk, int(n));
    }
    return err;
}

crypto_alg make_lecb()
{
    crypto_alg a{};
    a.flags = ALG_KIND_BLKCIPHER;
    a.block_size = 16;
    a.context_size = sizeof(aes_key_schedule);
    // This type marks the record as the legacy kind. The test still allocates it with
    // crypto_alloc_skcipher, so the newer frontend has to wrap it.
    a.frontend = &crypto_blkcipher_type;
    a.kind_ops.blkcipher = {lecb_setkey, lecb_encrypt, lecb_encrypt, 16, 32, 0};
    (void)strscpy(a.name, "lecb(aes)", CRYPTO_MAX_ALG_NAME);
    (void)strscpy(a.driver_name, "lecb-aes-test", CRYPTO_MAX_ALG_NAME);
    return a;
}

TEST_F(CryptoTest, ALegacyBlockCipherServesTheFrontendAndItsWalkerChecksBlockLengths)
{
    crypto_alg& lecb = own(make_lecb());
    in_task([&] {
        ASSERT_EQ(add(&lecb), 0);
        skcipher_transform* tfm = crypto_alloc_skcipher("lecb(aes)", 0, 0);
        ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
        std::vector<u8> key = unhex(fips197[0].key), plain = unhex(FIPS197_PLAIN);
        SYNC_SKCIPHER_REQUEST_ON_STACK(req, tfm);
        skcipher_request_set_crypt(req, nullptr, nullptr, 0, nullptr);
        EXPECT_EQ(crypto_skcipher_encrypt(req), -ENOKEY);
        // 15 is one below the smallest key size. The flag checked next is raised on the inner
        // transform and must be copied to the outer one.
        EXPECT_EQ(crypto_skcipher_setkey(tfm, key.data(), 15), -EINVAL);
        EXPECT_TRUE(crypto_skcipher_get_flags(tfm) & TFM_RES_BAD_KEY_LEN) << "the inner result bits come out";
        ASSERT_EQ(crypto_skcipher_setkey(tfm, key.data(), 16), 0);
        arena_buffer sbuf, dbuf;
        // A block straddling the source's entries (slow path) and a misaligned destination.
        for (int b = 0; b < 3; b++)
            memcpy(sbuf.at(10 + 16 * b), plain.data(), 16);
        // The first block lies within the first entry, the second is cut into 4 and 12 bytes at
        // offset 20, and the third is whole again. The destination's first block has 9 bytes
        // before the page end and 7 after.
        ASSERT_EQ(run_request(tfm, true, sbuf, 10, {20, 28}, dbuf, PAGE_SIZE - 9, {48}, 48, nullptr), 0);
        for (int b = 0; b < 3; b++)
            EXPECT_EQ(hex(dbuf.at(PAGE_SIZE - 9 + 16 * b), 16), fips197[0].ciphertext) << "block " << b;
        crypto_free_skcipher(tfm);

        // The walker itself: 15 bytes are not a block.
        crypto_tfm* inner = __crypto_alloc_tfm(crypto_mod_get(&lecb), ALG_KIND_BLKCIPHER, ALG_KIND_MASK);
        ASSERT_FALSE(IS_ERR(inner));
        // Called straight on the inner transform, without the frontend. It is a new transform, so
        // the key set earlier does not apply to it.
        ASSERT_EQ(inner->ops.blkcipher.set_key(inner, key.data(), 16), 0);
        sg_layout src(sbuf, 0, {15}), dst(dbuf, 0, {15});
        // The flags start at 0, so a bit found afterwards was put there during this call. ECB
        // needs no IV, hence the null.
        blkcipher_call call = {inner, nullptr, 0};
        EXPECT_EQ(inner->ops.blkcipher.encrypt(&call, dst.get(), src.get(), 15), -EINVAL);
        EXPECT_TRUE(call.flags & TFM_RES_BAD_BLOCK_LEN);
        crypto_free_tfm(inner);
    });
}

}  // namespace
