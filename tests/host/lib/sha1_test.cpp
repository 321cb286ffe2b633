// SHA-1 block function: FIPS 180-4 digests through caller-side padding, and the rolling
// schedule window left in the scratch area.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <varnu/crypto/sha1.h>

namespace {

using namespace varnu;
using digest_t = std::array<u32, 5>;

// The padding and length block the block function leaves to its callers. `offset` places
// each block at a misaligned address.
digest_t sha1(const std::string& msg, size_t offset = 0)
{
    std::vector<u8> m(msg.begin(), msg.end());
    u64 bits = u64(m.size()) * 8;
    m.push_back(0x80);
    while (m.size() % 64 != 56)
        m.push_back(0);
    for (int i = 7; i >= 0; i--)
        m.push_back(u8(bits >> (8 * i)));

    digest_t d;
    u32 scratch[SHA_WORKSPACE_WORDS];
    sha_init(d.data());
    std::vector<u8> block(64 + offset);
    for (size_t i = 0; i < m.size(); i += 64) {
        std::memcpy(block.data() + offset, &m[i], 64);
        sha_transform(d.data(), block.data() + offset, scratch);
    }
    return d;
}

TEST(Sha1, PublishedDigests)
{
    const struct {
        std::string msg;
        digest_t digest;
    } cases[] = {
        {"abc", {0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d}},
        {"", {0xda39a3ee, 0x5e6b4b0d, 0x3255bfef, 0x95601890, 0xafd80709}},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         {0x84983e44, 0x1c3bd26e, 0xbaae4aa1, 0xf95129e5, 0xe54670f1}},
        {std::string(1000000, 'a'), {0x34aa973c, 0xd4c4daa4, 0xf61eeb2b, 0xdbad2731, 0x6534016f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msg.substr(0, 20));
        EXPECT_EQ(sha1(c.msg), c.digest);
        EXPECT_EQ(sha1(c.msg, 3), c.digest) << "misaligned block";
    }
}

TEST(Sha1, ScratchHoldsTheLastSixteenScheduleWords)
{
    u8 block[64];
    for (int i = 0; i < 64; i++)
        block[i] = u8(i * 37 + 11);

    // The full 80-word schedule of the standard.
    u32 w[80];
    for (int t = 0; t < 16; t++)
        w[t] = u32(block[4 * t]) << 24 | u32(block[4 * t + 1]) << 16 | u32(block[4 * t + 2]) << 8 |
               block[4 * t + 3];
    for (int t = 16; t < 80; t++) {
        u32 x = w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16];
        w[t] = (x << 1) | (x >> 31);
    }

    digest_t d;
    u32 scratch[SHA_WORKSPACE_WORDS];
    sha_init(d.data());
    sha_transform(d.data(), block, scratch);
    for (int t = 64; t < 80; t++)
        EXPECT_EQ(scratch[t % 16], w[t]) << "W[" << t << "]";
}

}  // namespace
