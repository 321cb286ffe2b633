// Index keys: the hash's nibble rule that keeps keyrings in the nibble-0 branch of every
// array, the chunks the array reads, and a difference that never lies past the first bit at
// which two keys' chunks differ (a shortcut built on a later bit would hide keys that differ
// before it).
#include "keys_fixture.h"

#include <string>

namespace varnu {
namespace {

using IndexKeys = KeysTest;

const char* const descriptions[] = {"a", "ab", "abc", "_uid.0", "_uid_ses.1000", "x", ".user_reg",
                                    "a description of some length that spans many chunks"};

TEST_F(IndexKeys, KeyringsHaveAZeroLowNibbleAndOtherKeysNever)
{
    for (const char* d : descriptions) {
        for (key_type* type : {&key_type_keyring, &key_type_user, &key_type_logon}) {
            key_index ik = {};
            key_index_set(&ik, type, d, strlen(d));
            if (type == &key_type_keyring)
                EXPECT_EQ(ik.hash & 0xf, 0u) << d;
            else
                EXPECT_NE(ik.hash & 0xf, 0u) << type->name << " " << d;
            EXPECT_EQ(ik.domain_tag, &key_default_domain_tag);
        }
    }
}

TEST_F(IndexKeys, TheHashDependsOnTypeAndEveryDescriptionByte)
{
    key_index a = {}, b = {}, c = {};
    key_index_set(&a, &key_type_user, "abcdefgh", 8);
    key_index_set(&b, &key_type_user, "abcdefgi", 8);
    key_index_set(&c, &key_type_logon, "abcdefgh", 8);
    EXPECT_NE(a.hash, b.hash);
    EXPECT_NE(a.hash, c.hash);
    key_index again = {};
    key_index_set(&again, &key_type_user, "abcdefgh", 8);
    EXPECT_EQ(again.hash, a.hash);
}

struct chunk_case {
    const char* desc;
    int level;
    u32 chunk;
};

TEST_F(IndexKeys, ChunksHoldPrefixAndLengthThenTheDescriptionFromItsThirdByte)
{
    const chunk_case cases[] = {
        {"ab", 32, 0x61620002},         // the two first bytes high, the length low
        {"a", 32, 0x61000001},
        {"ab", 128, 0},                 // two bytes: nothing past the prefix
        {"abcdef", 128, 0x63646566},    // bytes 2..5, the first one highest
        {"abcdefg", 160, 0x67},         // the last, short chunk: one byte
        {"abcdefghi", 160, 0x676869},
        {"abcdefghi", 192, 0},          // past the end
    };
    for (const chunk_case& c : cases) {
        key_index ik = {};
        key_index_set(&ik, &key_type_user, c.desc, strlen(c.desc));
        EXPECT_EQ(keyring_index_ops.get_key_chunk(&ik, c.level), c.chunk) << c.desc << " at " << c.level;
    }
}

// The lowest bit at which the chunks of two index keys differ, from the chunks themselves.
int chunk_difference(const key_index* a, const key_index* b)
{
    for (int level = 0; level < 32 * 40; level += 32) {
        u32 x = keyring_index_ops.get_key_chunk(a, level) ^ keyring_index_ops.get_key_chunk(b, level);
        if (x)
            return level + __builtin_ctz(x);
    }
    return -1;
}

TEST_F(IndexKeys, TheDifferenceIsTheFirstDifferingBitOfTheChunks)
{
    key* ring = new_session();
    // Same length, type and domain; the descriptions differ at one byte each, from the third on
    // (the hash would differ too, so it is made equal to reach the description chunks).
    const std::string base = "prefix-0123456789";
    key* k = add_user(ring, base.c_str());
    ASSERT_NE(k, nullptr);
    for (size_t at = 2; at < base.size(); at++) {
        std::string other = base;
        other[at] ^= 0x10;
        key_index ik = {};
        key_index_set(&ik, &key_type_user, other.c_str(), other.size());
        ik.hash = k->index_key.hash;
        int diff = keyring_index_ops.diff_objects(k, &ik);
        EXPECT_EQ(diff, chunk_difference(&k->index_key, &ik)) << "byte " << at;
        EXPECT_FALSE(keyring_index_ops.compare_object(k, &ik));
    }
    EXPECT_EQ(keyring_index_ops.diff_objects(k, &k->index_key), -1);
    EXPECT_TRUE(keyring_index_ops.compare_object(k, &k->index_key));
    key_put(k);
}

}  // namespace
}  // namespace varnu
