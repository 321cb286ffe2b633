// RSA: the MPI layer's import and export, the key grammars and their checks, raw RSA's
// known answers with 1024- and 2048-bit keys (openssl's PKCS#1 v1.5 signatures and
// encryptions, taken apart and put together by the raw operations), and pkcs1pad's checks that
// come before its padding work (the padded paths run in the in-image suite: their blocks are
// kmalloc'd and put into scatterlists, which the host's heap cannot back).
#include "cipher_modes.h"

#include <varnu/crypto/akcipher.h>
#include <varnu/crypto/rsa.h>
#include <varnu/mpi.h>

#include "../../kernel/crypto/rsa_vectors.h"

using namespace crypto_test;

namespace {

// ---- DER ----

std::vector<u8> der_length(size_t n)
{
    // Lengths up to 127 take one byte. From 128 on, the first byte tells how many length bytes
    // follow: 200 becomes 81 c8 and 257 becomes 82 01 01. Two length bytes are the most written
    // here, so content must stay below 65536 bytes or the high bits are lost.
    if (n < 128)
        return {u8(n)};
    if (n < 256)
        return {0x81, u8(n)};
    return {0x82, u8(n >> 8), u8(n)};
}

std::vector<u8> der(u8 tag, const std::vector<u8>& content)
{
    std::vector<u8> out{tag};
    std::vector<u8> len = der_length(content.size());
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

std::vector<u8> der_seq(const std::vector<std::vector<u8>>& items)
{
    std::vector<u8> content;
    for (const auto& i : items)
        content.insert(content.end(), i.begin(), i.end());
    // 0x30 is the SEQUENCE tag; the items arrive already encoded and are only joined.
    return der(0x30, content);
}

// An unsigned number of `bits` significant bits (top bit set, low bit set), with DER's
// leading zero byte when the top bit of the first byte is set.
std::vector<u8> der_uint_bits(unsigned bits)
{
    std::vector<u8> v((bits + 7) / 8, 0x5a);
    // The first byte holds the bits left over from whole bytes. For 2017 bits there are 253 bytes
    // and the first is 0x01, whose only bit is already the top one. For 970 bits it is 0x03. For
    // 2048 bits it is 0x81, so the zero byte added below makes the content 257 bytes long.
    v[0] = u8(1u << ((bits - 1) % 8)) | (bits % 8 == 1 ? 0 : 0x01);
    v.back() |= 1;
    if (v[0] & 0x80)
        v.insert(v.begin(), 0);
    return der(0x02, v);
}

std::vector<u8> pub_key_of_bits(unsigned bits) { return der_seq({der_uint_bits(bits), der(0x02, {1, 0, 1})}); }

struct RsaTest : CryptoTest {
    // The assertion returns from this method only, so a test carries on after a failed start. Each
    // start needs a stop, after the transforms are freed.
    void start() { ASSERT_EQ(rsa_start(), 0); }
    void stop() { rsa_stop(); }

    // Turns an error pointer into null, so callers can use ASSERT_TRUE. The caller frees the
    // result.
    crypto_akcipher* alloc(const char* name)
    {
        crypto_akcipher* tfm = crypto_alloc_akcipher(name, 0, 0);
        EXPECT_FALSE(IS_ERR(tfm)) << name << " " << PTR_ERR(tfm);
        return IS_ERR(tfm) ? nullptr : tfm;
    }
};

// One raw operation from `in` into `dst_len` bytes; the result code and the bytes.
std::pair<int, std::vector<u8>> raw_op(crypto_akcipher* tfm, bool encrypt, const std::vector<u8>& in, unsigned dst_len)
{
    arena_buffer src, dst;
    memcpy(src.at(0), in.data(), in.size());
    // The destination starts 100 bytes into its arena, and the result is read back from that same
    // offset.
    sg_layout s(src, 0, {unsigned(in.size())}), d(dst, 100, {dst_len});
    akcipher_req* req = akcipher_request_alloc(tfm, GFP_KERNEL);
    EXPECT_TRUE(req);
    akcipher_request_set_crypt(req, s.get(), d.get(), unsigned(in.size()), dst_len);
    int err = encrypt ? crypto_akcipher_encrypt(req) : crypto_akcipher_decrypt(req);
    // This also holds for calls that fail: a 124-byte destination for a 128-byte key gives
    // -EOVERFLOW and the length still reads 124. The pkcs1pad wrapper differs, as it writes the
    // needed length there.
    EXPECT_EQ(req->dst_len, dst_len) << "the raw operations keep the destination length";
    akcipher_request_free(req);
    // After an error the bytes are just what the destination held, so check the code before
    // comparing them.
    return {err, std::vector<u8>(dst.at(100), dst.at(100) + dst_len)};
}

TEST_F(CryptoTest, MpiImportAndExportBigEndianWithinTheirBounds)
{
    in_task([&] {
        u8 bytes[] = {0, 0, 0x01, 0x02, 0x03, 0x04, 0x05};
        mpi_number* a = mpi_read_raw_data(bytes, sizeof(bytes));
        ASSERT_TRUE(a);
        EXPECT_EQ(mpi_get_size32(a), 2u) << "leading zeros dropped, 33 bits are two words";
        u8 out[8];
        // Starts at 1 so that the 0 expected below proves the export wrote it.
        int sign = 1;
        EXPECT_EQ(mpi_write_to_buffer(a, out, 8, &sign), 0);
        EXPECT_EQ(hex(out, 8), "0000000102030405");
        EXPECT_EQ(sign, 0);
        // The bound counts whole words, not significant bytes: the value needs only 5 bytes, yet a
        // 7-byte buffer is refused.
        EXPECT_EQ(mpi_write_to_buffer(a, out, 7, &sign), -EOVERFLOW) << "two words take 8 bytes";
        EXPECT_GT(mpi_cmp_ui(a, 0xfffffffful), 0);
        // Skips the two zeros and the 0x01, leaving 0x02030405, which is the larger number without
        // its 33rd bit.
        mpi_number* low = mpi_read_raw_data(bytes + 3, 4);
        ASSERT_TRUE(low);
        EXPECT_EQ(mpi_cmp_ui(low, 0x02030405ul), 0);
        EXPECT_LT(mpi_cmp(low, a), 0);
        mpi_free(low);
        mpi_free(a);
        // Zero is a real object with no words, not a null pointer. It has to be freed, and its
        // export still fills the whole buffer.
        mpi_number* zero = mpi_read_raw_data(bytes, 2);
        ASSERT_TRUE(zero);
        EXPECT_EQ(mpi_get_size32(zero), 0u);
        EXPECT_EQ(mpi_write_to_buffer(zero, out, 3, &sign), 0);
        EXPECT_EQ(hex(out, 3), "000000");
        mpi_free(zero);
        // One byte more than the limit, with a leading 1: 2048 * 8 + 1 = 16385 bits. Dropping that
        // byte and setting the next to 0xff gives exactly 16384.
        std::vector<u8> huge(MAX_EXTERN_MPI_BITS / 8 + 1, 0);
        huge[0] = 1;
        EXPECT_EQ(mpi_read_raw_data(huge.data(), huge.size()), nullptr) << "16385 bits";
        huge.erase(huge.begin());
        huge[0] = 0xff;
        a = mpi_read_raw_data(huge.data(), huge.size());
        EXPECT_TRUE(a) << "16384 bits";
        mpi_free(a);
    });
}

TEST_F(RsaTest, TheKeysChecksRefuseWhatTheyMust)
{
    in_task([&] {
        start();
        crypto_akcipher* tfm = alloc("rsa");
        ASSERT_TRUE(tfm);
        EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_akcipher_tfm(tfm)), "rsa-generic");
        std::vector<u8> e = der(0x02, {1, 0, 1});
        std::vector<u8> n2048 = der_uint_bits(2048);
        // Makes sure the modulus really uses the two-byte length form: its field is 02 82 01 01,
        // then the zero byte and 256 bytes of number.
        ASSERT_EQ(n2048[1], 0x82);
        // The sizes are judged in 32-bit words, rounded up: 2017 bits make 64 words and pass as
        // 2048, while 2016 bits make 63 and fail. In 64-bit limbs, 970 bits would round up to 16
        // limbs, the same as 1024 bits, so counting limbs would let that key through.
        struct kcase {
            const char* what;
            std::vector<u8> key;
            int result;
            bool is_private;
        } cases[] = {
            {"2048 bits with DER's leading zero (257 content bytes)", pub_key_of_bits(2048), 0, false},
            {"1536 bits", pub_key_of_bits(1536), 0, false},
            {"2017 bits count as 2048", pub_key_of_bits(2017), 0, false},
            {"2016 bits are 63 words", pub_key_of_bits(2016), -EINVAL, false},
            {"768 bits", pub_key_of_bits(768), -EINVAL, false},
            {"970 bits: 31 words of 32 bits, whatever the library's limb", pub_key_of_bits(970), -EINVAL, false},
            {"8192 bits", pub_key_of_bits(8192), -EINVAL, false},
            {"an exponent field as long as the modulus's (257 bytes)",
             der_seq({n2048, der(0x02, std::vector<u8>(257, 1))}), 0, false},
            {"an exponent field one byte longer", der_seq({n2048, der(0x02, std::vector<u8>(258, 1))}), -EINVAL, false},
            {"an empty modulus", der_seq({der(0x02, {}), e}), -EINVAL, false},
            {"a missing exponent", der_seq({n2048}), -EBADMSG, false},
            {"a third INTEGER", der_seq({n2048, e, e}), -EBADMSG, false},
        };
        // All cases run on one transform, so a good key must also be accepted right after a
        // refused one.
        for (const kcase& c : cases) {
            int err = crypto_akcipher_set_pub_key(tfm, c.key.data(), unsigned(c.key.size()));
            EXPECT_EQ(err, c.result) << c.what;
            // Of the accepted keys, only the one with the 257-byte exponent is this long, at 526
            // bytes; a 2048-bit key with the usual exponent encodes to 270. The size reported
            // follows the modulus number, 256 bytes, not its 257-byte field.
            if (!err && c.key.size() > 300)
                EXPECT_EQ(crypto_akcipher_maxsize(tfm), 256u) << c.what;
        }
        // Private keys: a tenth INTEGER (the multi-prime extension) and a coefficient longer
        // than the modulus field.
        std::vector<u8> one = der(0x02, {1});
        // The order is that of a PKCS#1 private key: version, modulus, public exponent, private
        // exponent, two primes, two reduced exponents and the coefficient. The primes are 1 and
        // cannot produce this modulus, so acceptance below shows that setting a key checks form
        // and lengths, not arithmetic.
        std::vector<std::vector<u8>> nine = {der(0x02, {0}), n2048, e, der(0x02, std::vector<u8>(256, 7)), one, one, one, one, one};
        std::vector<u8> good = der_seq(nine);
        EXPECT_EQ(crypto_akcipher_set_priv_key(tfm, good.data(), unsigned(good.size())), 0);
        auto ten = nine;
        ten.push_back(one);
        std::vector<u8> multi = der_seq(ten);
        EXPECT_EQ(crypto_akcipher_set_priv_key(tfm, multi.data(), unsigned(multi.size())), -EBADMSG);
        auto long_coeff = nine;
        // Index 8 is the coefficient. Its 258 bytes are one more than the modulus field's 257,
        // counting the leading zero.
        long_coeff[8] = der(0x02, std::vector<u8>(258, 3));
        std::vector<u8> bad = der_seq(long_coeff);
        EXPECT_EQ(crypto_akcipher_set_priv_key(tfm, bad.data(), unsigned(bad.size())), -EINVAL);
        // A failed key leaves none.
        EXPECT_EQ(raw_op(tfm, true, std::vector<u8>(256, 1), 256).first, -EINVAL);
        crypto_free_akcipher(tfm);
        stop();
    });
}

// EMSA-PKCS1-v1_5 of a SHA-256 digest in k bytes.
std::vector<u8> emsa_sha256(unsigned k, const u8* digest)
{
    static const u8 prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    // Everything starts as 0xff padding and the fixed parts are written over it. For k = 128 the
    // separator lands at 76, the 19-byte prefix at 77 to 95 and the digest at 96 to 127, leaving
    // padding from 2 to 75. The offsets are unsigned, so a k below 52 would wrap.
    std::vector<u8> em(k, 0xff);
    em[0] = 0x00;
    em[1] = 0x01;
    em[k - 32 - sizeof(prefix) - 1] = 0x00;
    memcpy(&em[k - 32 - sizeof(prefix)], prefix, sizeof(prefix));
    memcpy(&em[k - 32], digest, 32);
    return em;
}

using key_vector = rsa_vectors::key;
constexpr const key_vector* key_vectors = rsa_vectors::keys;


TEST_F(RsaTest, RawOperationsTakeApartAndRebuildOpensslsPkcs1Blocks)
{
    in_task([&] {
        start();
        crypto_akcipher* pub = alloc("rsa");
        crypto_akcipher* priv = alloc("rsa");
        ASSERT_TRUE(pub && priv);
        // Both transforms are reused for each key size, so setting a key has to replace the
        // previous one completely.
        for (const key_vector& v : rsa_vectors::keys) {
            ASSERT_EQ(crypto_akcipher_set_pub_key(pub, v.pub, v.pub_len), 0) << v.k;
            ASSERT_EQ(crypto_akcipher_set_priv_key(priv, v.priv, v.priv_len), 0) << v.k;
            EXPECT_EQ(crypto_akcipher_maxsize(pub), v.k);
            std::vector<u8> sig(v.sig, v.sig + v.k), em = emsa_sha256(v.k, v.digest);
            // Raw encryption is just the public-key power, so applied to a signature it yields the
            // padded block that was signed.
            auto opened = raw_op(pub, true, sig, v.k);
            ASSERT_EQ(opened.first, 0) << v.k;
            EXPECT_TRUE(opened.second == em) << v.k << ": the signature opens to the encoded digest";
            // The signature padding has no random part, so the result can be compared with
            // openssl's byte for byte.
            auto made = raw_op(priv, false, em, v.k);
            ASSERT_EQ(made.first, 0);
            EXPECT_TRUE(made.second == sig) << v.k << ": the private operation makes openssl's signature";
            // A destination longer than the modulus: zeros in front.
            auto wide = raw_op(pub, true, sig, v.k + 7);
            ASSERT_EQ(wide.first, 0);
            EXPECT_EQ(hex(wide.second.data(), 7), "00000000000000");
            EXPECT_TRUE(std::vector<u8>(wide.second.begin() + 7, wide.second.end()) == em);
            // openssl's encryption: type 2, random non-zero padding, the message after a zero.
            auto block = raw_op(priv, false, std::vector<u8>(v.enc, v.enc + v.k), v.k);
            ASSERT_EQ(block.first, 0);
            EXPECT_EQ(block.second[0], 0x00);
            EXPECT_EQ(block.second[1], 0x02);
            // The padding is random, so the block can't be compared as a whole. The message is
            // taken from the end by its known length, and the zero that separates it must sit just
            // before it.
            EXPECT_EQ(std::string(block.second.end() - v.msg_len, block.second.end()),
                      std::string(reinterpret_cast<const char*>(v.msg), v.msg_len));
            EXPECT_EQ(block.second[v.k - v.msg_len - 1], 0x00);
        }
        // Inputs at and beyond the modulus, the zero input, and keys that lack a half.
        const key_vector& v = key_vectors[0];
        ASSERT_EQ(crypto_akcipher_set_pub_key(pub, v.pub, v.pub_len), 0);
        // All 0xff bytes form the largest number of k bytes, so it can't be below any modulus of
        // that length.
        std::vector<u8> n(v.k, 0xff);
        EXPECT_EQ(raw_op(pub, true, n, v.k).first, -EINVAL) << "not below the modulus";
        // Zero to any positive power is zero, so this is a valid input whose result must still
        // fill all k bytes.
        auto zero = raw_op(pub, true, std::vector<u8>(v.k, 0), v.k);
        EXPECT_EQ(zero.first, 0);
        EXPECT_TRUE(zero.second == std::vector<u8>(v.k, 0));
        // This transform was only ever given public keys; the length and value are fine, so the
        // refusal comes from the missing half.
        EXPECT_EQ(raw_op(pub, false, std::vector<u8>(v.k, 1), v.k).first, -EINVAL) << "no private exponent";
        EXPECT_EQ(raw_op(pub, true, std::vector<u8>(v.k, 1), v.k - 4).first, -EOVERFLOW);
        crypto_free_akcipher(priv);
        crypto_free_akcipher(pub);
        stop();
    });
}

// ---- pkcs1pad ----

int akcipher_op(crypto_akcipher* tfm, int (*op)(akcipher_req*), unsigned src_len, unsigned dst_len,
                bool with_dst, unsigned* dst_len_out)
{
    arena_buffer src, dst;
    // The source list runs 64 bytes past src_len, which leaves room for the 32 bytes that the
    // verify cases give as dst_len while passing no destination.
    sg_layout s(src, 0, {src_len + 64}), d(dst, 0, {dst_len + 1});
    akcipher_req* req = akcipher_request_alloc(tfm, GFP_KERNEL);
    EXPECT_TRUE(req);
    akcipher_request_set_crypt(req, s.get(), with_dst ? d.get() : nullptr, src_len, dst_len);
    int err = op(req);
    *dst_len_out = req->dst_len;
    // The length has to be copied out before this, since the request is gone afterwards.
    akcipher_request_free(req);
    return err;
}

// A child that claims a key of 4097 bytes.
u32 huge_max_size(crypto_akcipher*) { return 4097; }
// Takes any key, even an empty one, so a refusal seen through pkcs1pad must come from the wrapper
// and not from this child.
int accept_key(crypto_akcipher*, const void*, unsigned) { return 0; }

TEST_F(RsaTest, Pkcs1padRefusesBadInstancesKeysAndLengthsBeforeItPads)
{
    in_task([&] {
        start();
        EXPECT_EQ(PTR_ERR(crypto_alloc_akcipher("pkcs1pad(rsa,sha3)", 0, 0)), -ENOENT) << "a hash with no prefix";
        crypto_akcipher* tfm = alloc("pkcs1pad(rsa,sha256)");
        ASSERT_TRUE(tfm);
        // The instance's driver name is built from the child's driver name, rsa-generic, not from
        // the name asked for.
        EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_akcipher_tfm(tfm)), "pkcs1pad(rsa-generic,sha256)");
        unsigned out;
        EXPECT_EQ(akcipher_op(tfm, crypto_akcipher_encrypt, 16, 128, true, &out), -EINVAL) << "no key";
        const key_vector& v = key_vectors[0];
        ASSERT_EQ(crypto_akcipher_set_pub_key(tfm, v.pub, v.pub_len), 0);
        EXPECT_EQ(crypto_akcipher_maxsize(tfm), 128u);
        // Encryption padding takes at least 11 bytes: two leading bytes, eight random ones and the
        // zero. With k = 128 the longest message is 117 bytes, and this one has 118.
        EXPECT_EQ(akcipher_op(tfm, crypto_akcipher_encrypt, 128 - 10, 128, true, &out), -EOVERFLOW) << "k - 10 bytes";
        // The message fits here, so the one-byte-short destination is the cause, and the request
        // comes back with the size to retry with.
        EXPECT_EQ(akcipher_op(tfm, crypto_akcipher_encrypt, 16, 127, true, &out), -EOVERFLOW);
        EXPECT_EQ(out, 128u) << "the length needed";
        // Signing also has to fit the 19-byte hash prefix, so the longest input is 128 - 11 - 19 =
        // 98 bytes and this asks for 99.
        EXPECT_EQ(akcipher_op(tfm, crypto_akcipher_sign, 128 - 11 - 19 + 1, 128, true, &out), -EOVERFLOW)
            << "no room for the prefix";
        // Ciphertexts, like the signatures below, must be exactly as long as the key, so even one
        // byte less is refused.
        EXPECT_EQ(akcipher_op(tfm, crypto_akcipher_decrypt, 127, 128, true, &out), -EINVAL);
        // A signature longer than the key is refused before the child reads it as a number.
        EXPECT_EQ(akcipher_op(tfm, crypto_akcipher_verify, 129, 32, false, &out), -EINVAL);
        EXPECT_EQ(akcipher_op(tfm, crypto_akcipher_verify, 127, 32, false, &out), -EINVAL);
        crypto_free_akcipher(tfm);

        akcipher_algorithm big{};
        big.set_public_key = big.set_private_key = accept_key;
        big.max_output_size = huge_max_size;
        (void)strscpy(big.base.name, "bigkey", CRYPTO_MAX_ALG_NAME);
        (void)strscpy(big.base.driver_name, "bigkey-test", CRYPTO_MAX_ALG_NAME);
        ASSERT_EQ(crypto_register_akcipher(&big), 0);
        // No hash is named, so this instance puts no prefix in front of the data and its checks
        // depend on the key size alone.
        tfm = alloc("pkcs1pad(bigkey)");
        ASSERT_TRUE(tfm);
        // The child accepts the key and then reports 4097 bytes, which the wrapper refuses. It
        // must not remember that size, or the sign call below would go on with a key it had turned
        // down.
        EXPECT_EQ(crypto_akcipher_set_pub_key(tfm, "", 0), -ENOTSUPP);
        EXPECT_EQ(crypto_akcipher_maxsize(tfm), 0u) << "no key size kept";
        EXPECT_EQ(akcipher_op(tfm, crypto_akcipher_sign, 16, 128, true, &out), -EINVAL) << "no key size, no key";
        crypto_free_akcipher(tfm);
        stop();
        // The record is on the lambda's stack, so it must leave the registry before the scope
        // ends, and only after the transform built on it is freed.
        EXPECT_EQ(crypto_unregister_akcipher(&big), 0);
    });
}

TEST_F(CryptoTest, AnAsymmetricAlgorithmWithoutSignAndVerifyAnswersEnosys)
{
    in_task([&] {
        // Only the key setters and the size callback are filled in; the operations stay null, and
        // registration still succeeds.
        akcipher_algorithm a{};
        a.set_public_key = a.set_private_key = accept_key;
        a.max_output_size = huge_max_size;
        (void)strscpy(a.base.name, "nosign", CRYPTO_MAX_ALG_NAME);
        (void)strscpy(a.base.driver_name, "nosign-test", CRYPTO_MAX_ALG_NAME);
        ASSERT_EQ(crypto_register_akcipher(&a), 0);
        crypto_akcipher* tfm = crypto_alloc_akcipher("nosign", 0, 0);
        ASSERT_FALSE(IS_ERR(tfm));
        // The request has no buffers and the transform no key, so -ENOSYS has to come back without
        // touching either.
        akcipher_req* req = akcipher_request_alloc(tfm, GFP_KERNEL);
        ASSERT_TRUE(req);
        EXPECT_EQ(crypto_akcipher_sign(req), -ENOSYS);
        EXPECT_EQ(crypto_akcipher_verify(req), -ENOSYS);
        EXPECT_EQ(crypto_akcipher_encrypt(req), -ENOSYS);
        akcipher_request_free(req);
        crypto_free_akcipher(tfm);
        EXPECT_EQ(crypto_unregister_akcipher(&a), 0);
    });
}

}  // namespace
