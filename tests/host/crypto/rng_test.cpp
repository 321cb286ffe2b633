// The RNG frontend and the default RNG: with no generator registered the default's lookup of
// "stdrng" fails with -ENOENT and leaves nothing behind; with a test generator it is created,
// seeded with fresh bytes of the seed size, shared by its users and deleted only unused.
#include "crypto_fixture.h"

#include <varnu/crypto/rng.h>

using namespace crypto_test;

namespace {

// Keeps the seed pointer exactly as the callee received it, not a copy of the bytes, so a test can
// tell a null seed from an empty one. The buffer belongs to the caller, so compare the pointer and
// don't read through it later.
struct seed_call {
    const u8* seed;
    unsigned len;
};
// Shared by the whole file and filled by test_seed; a test that counts entries has to clear it
// first.
std::vector<seed_call> seeds;

int test_seed(crypto_rng*, const u8* seed, unsigned len)
{
    seeds.push_back({seed, len});
    return 0;
}

int test_generate(crypto_rng*, const u8*, unsigned, u8* dst, unsigned dlen)
{
    memset(dst, 0x77, dlen);
    return 0;
}

rng_alg_record make_rng(const char* name, const char* driver, unsigned seed_size)
{
    rng_alg_record r{};
    r.generate = test_generate;
    r.seed = test_seed;
    r.seed_size = seed_size;
    (void)strscpy(r.base.name, name, CRYPTO_MAX_ALG_NAME);
    (void)strscpy(r.base.driver_name, driver, CRYPTO_MAX_ALG_NAME);
    return r;
}

TEST_F(CryptoTest, TheDefaultRngIsNotFoundWithoutAGeneratorAndSharedWithOne)
{
    in_task([&] {
        seeds.clear();
        EXPECT_EQ(crypto_get_default_rng(), -ENOENT);
        EXPECT_EQ(crypto_default_rng, nullptr);
        EXPECT_EQ(crypto_del_default_rng(), 0) << "no user was counted";

        // With a seed size of 0 there is nothing to fetch, which is why the recorded call below
        // shows a null pointer and length 0.
        rng_alg_record rng = make_rng("stdrng", "stdrng-test", 0);
        ASSERT_EQ(crypto_register_rng(&rng), 0);
        ASSERT_EQ(crypto_get_default_rng(), 0);
        crypto_rng* first = crypto_default_rng;
        ASSERT_TRUE(first);
        ASSERT_EQ(seeds.size(), 1u);
        EXPECT_EQ(seeds[0].seed, nullptr) << "a null seed of length 0 goes to the algorithm as it is";
        EXPECT_EQ(seeds[0].len, 0u);
        // The second get hands out the same object and counts a second user, so two puts are
        // needed before deletion works.
        ASSERT_EQ(crypto_get_default_rng(), 0);
        EXPECT_EQ(crypto_default_rng, first);
        u8 salt[8];
        EXPECT_EQ(crypto_rng_get_bytes(crypto_default_rng, salt, 8), 0);
        EXPECT_EQ(salt[7], 0x77);
        crypto_put_default_rng();
        // One put after two gets leaves one user: deletion answers -EBUSY and the pointer stays in
        // place.
        EXPECT_EQ(crypto_del_default_rng(), -EBUSY);
        EXPECT_EQ(crypto_default_rng, first);
        crypto_put_default_rng();
        EXPECT_EQ(crypto_del_default_rng(), 0);
        EXPECT_EQ(crypto_default_rng, nullptr);
        // The record lives on this lambda's stack, so it has to leave the registry before the
        // scope ends.
        crypto_unregister_rng(&rng);
    });
}

TEST_F(CryptoTest, RngRegistrationChecksTheSeedSizeAndUndoesAFailedArray)
{
    in_task([&] {
        rng_alg_record limit = make_rng("rng512", "rng512-test", 512);
        rng_alg_record over = make_rng("rng513", "rng513-test", 513);
        EXPECT_EQ(crypto_register_rng(&over), -EINVAL);
        EXPECT_EQ(crypto_register_rng(&limit), 0);
        crypto_unregister_rng(&limit);

        // The third seed size, 600, is above the limit of 512, so the array fails only after two
        // entries were accepted.
        rng_alg_record three[] = {make_rng("a", "a-test", 4), make_rng("b", "b-test", 4), make_rng("c", "c-test", 600)};
        size_t before = registry_size();
        EXPECT_EQ(crypto_register_rngs(three, 3), -EINVAL);
        EXPECT_EQ(registry_size(), before) << "the first two are gone again";
        EXPECT_EQ(crypto_register_rngs(three, 0), 0);

        crypto_rng* tfm = crypto_alloc_rng("b", 0, 0);
        EXPECT_EQ(PTR_ERR(tfm), -ENOENT);
    });
}

}  // namespace
