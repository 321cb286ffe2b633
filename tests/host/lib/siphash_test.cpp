// SipHash-2-4 and HalfSipHash-1-3: the published vectors, the fixed-size forms against the
// buffer form, unaligned buffers and the length byte.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <varnu/siphash.h>

namespace {

using varnu::u32;
using varnu::u64;
using varnu::u8;

// Key 00 01 .. 0f; message i is the bytes 00 01 .. i-1.
const u8 key_bytes[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// The published SipHash-2-4 vectors for that key and those messages (lengths 0..63).
const u64 siphash24_vectors[64] = {
    0x726fdb47dd0e0e31, 0x74f839c593dc67fd, 0x0d6c8009d9a94f5a, 0x85676696d7fb7e2d,
    0xcf2794e0277187b7, 0x18765564cd99a68d, 0xcbc9466e58fee3ce, 0xab0200f58b01d137,
    0x93f5f5799a932462, 0x9e0082df0ba9e4b0, 0x7a5dbbc594ddb9f3, 0xf4b32f46226bada7,
    0x751e8fbc860ee5fb, 0x14ea5627c0843d90, 0xf723ca908e7af2ee, 0xa129ca6149be45e5,
    0x3f2acc7f57c29bdb, 0x699ae9f52cbe4794, 0x4bc1b3f0968dd39c, 0xbb6dc91da77961bd,
    0xbed65cf21aa2ee98, 0xd0f2cbb02e3b67c7, 0x93536795e3a33e88, 0xa80c038ccd5ccec8,
    0xb8ad50c6f649af94, 0xbce192de8a85b8ea, 0x17d835b85bbb15f3, 0x2f2e6163076bcfad,
    0xde4daaaca71dc9a5, 0xa6a2506687956571, 0xad87a3535c49ef28, 0x32d892fad841c342,
    0x7127512f72f27cce, 0xa7f32346f95978e3, 0x12e0b01abb051238, 0x15e034d40fa197ae,
    0x314dffbe0815a3b4, 0x027990f029623981, 0xcadcd4e59ef40c4d, 0x9abfd8766a33735c,
    0x0e3ea96b5304a7d0, 0xad0c42d6fc585992, 0x187306c89bc215a9, 0xd4a60abcf3792b95,
    0xf935451de4f21df2, 0xa9538f0419755787, 0xdb9acddff56ca510, 0xd06c98cd5c0975eb,
    0xe612a3cb9ecba951, 0xc766e62cfcadaf96, 0xee64435a9752fe72, 0xa192d576b245165a,
    0x0a8787bf8ecb74b2, 0x81b3e73d20b49b6f, 0x7fa8220ba3b2ecea, 0x245731c13ca42499,
    0xb78dbfaf3a8d83bd, 0xea1ad565322a1a0b, 0x60e61c23a3795013, 0x6606d7e446282b93,
    0x6ca4ecb15c5f91e1, 0x9f626da15c9625f3, 0xe51b38608ef25f57, 0x958a324ceb064572,
};

// HalfSipHash-1-3 with key 00 .. 07 over the same messages. The published vectors are for
// the 2-4 rounds; these come from a separate implementation of the published definition whose
// 2-4 form reproduces those vectors, run with one compression and three finalisation rounds.
const u32 hsiphash13_vectors[64] = {
    0x5814c896, 0xe7e864ca, 0xbc4b0e30, 0x01539939, 0x7e059ea6, 0x88e3d89b, 0xa0080b65,
    0x9d38d9d6, 0x577999b1, 0xc839caed, 0xe4fa32cf, 0x959246ee, 0x6b28096c, 0x66dd9cd6,
    0x16658a7c, 0xd0257b04, 0x8b31d501, 0x2b1cd04b, 0x06712339, 0x522aca67, 0x911bb605,
    0x90a65f0e, 0xf826ef7b, 0x62512deb, 0x57150ad7, 0x5d473507, 0x1ec47442, 0xab64afd3,
    0x0a4100d0, 0x6d2ce652, 0x2331b6a3, 0x08d8791a, 0xbc6dda8d, 0xe0f6c934, 0xb0652033,
    0x9b9851cc, 0x7c46fb7f, 0x732ba8cb, 0xf142997a, 0xfcc9aa1b, 0x05327eb2, 0xe110131c,
    0xf9e5e7c0, 0xa7d708a6, 0x11795ab1, 0x65671619, 0x9f5fff91, 0xd89c5267, 0x007783eb,
    0x95766243, 0xab639262, 0x9c7e1390, 0xc368dda6, 0x38ddc455, 0xfa13d379, 0x979ea4e8,
    0x53ecd77e, 0x2ee80657, 0x33dbb66a, 0xae3f0577, 0x88b4c4cc, 0x3e7f480b, 0x74c1ebf8,
    0x87178304,
};

std::vector<u8> message(size_t len)
{
    std::vector<u8> m(len);
    for (size_t i = 0; i < len; i++)
        m[i] = u8(i);
    return m;
}

// The little-endian bytes of a sequence of words, as a message.
template <typename W>
std::vector<u8> le_bytes(std::initializer_list<W> words)
{
    std::vector<u8> m;
    for (W w : words)
        for (size_t i = 0; i < sizeof(W); i++)
            m.push_back(u8(w >> (8 * i)));
    return m;
}

class SiphashTest : public ::testing::Test {
protected:
    const varnu::siphash_key_t key = varnu::siphash_key_from_bytes(key_bytes);
    const varnu::hsiphash_key_t hkey = varnu::hsiphash_key_from_bytes(key_bytes);
};

TEST_F(SiphashTest, BufferFormsMatchTheVectorsAtEveryLengthAndAlignment)
{
    for (size_t len = 0; len < 64; len++) {
        SCOPED_TRACE(len);
        std::vector<u8> m = message(len);
        EXPECT_EQ(varnu::siphash(m.data(), len, &key), siphash24_vectors[len]);
        EXPECT_EQ(varnu::hsiphash(m.data(), len, &hkey), hsiphash13_vectors[len]);
        // The same bytes one to seven bytes past an aligned address.
        for (size_t shift = 1; shift < 8; shift++) {
            std::vector<u8> buf(len + 8 + 8);
            u8* at = buf.data() + shift;
            if (len)
                memcpy(at, m.data(), len);
            ASSERT_EQ(varnu::__siphash_unaligned(at, len, &key), siphash24_vectors[len]);
            ASSERT_EQ(varnu::__hsiphash_unaligned(at, len, &hkey), hsiphash13_vectors[len]);
        }
    }
}

// Only the low eight bits of the length reach the final block.
TEST_F(SiphashTest, LongMessageCountsItsLengthModulo256)
{
    std::vector<u8> m(300);
    for (size_t i = 0; i < m.size(); i++)
        m[i] = u8(i);
    EXPECT_EQ(varnu::siphash(m.data(), m.size(), &key), 0x4b0b710db6117839u);
    EXPECT_EQ(varnu::hsiphash(m.data(), m.size(), &hkey), 0x5d348cb1u);
}

TEST_F(SiphashTest, FixedSizeFormsEqualTheBufferFormOverLittleEndianWords)
{
    const u64 a = 0x0123456789abcdef, b = 0xfedcba9876543210, c = 0x1122334455667788,
              d = 0x8877665544332211;
    const u32 w = 0xdeadbeef, x = 0x01020304, y = 0xa5a55a5a, z = 0x80000001;
    auto sip = [&](const std::vector<u8>& m) { return varnu::siphash(m.data(), m.size(), &key); };
    auto hsip = [&](const std::vector<u8>& m) {
        return varnu::hsiphash(m.data(), m.size(), &hkey);
    };

    EXPECT_EQ(varnu::siphash_1u64(a, &key), sip(le_bytes<u64>({a})));
    EXPECT_EQ(varnu::siphash_2u64(a, b, &key), sip(le_bytes<u64>({a, b})));
    EXPECT_EQ(varnu::siphash_3u64(a, b, c, &key), sip(le_bytes<u64>({a, b, c})));
    EXPECT_EQ(varnu::siphash_4u64(a, b, c, d, &key), sip(le_bytes<u64>({a, b, c, d})));
    EXPECT_EQ(varnu::siphash_1u32(w, &key), sip(le_bytes<u32>({w})));
    EXPECT_EQ(varnu::siphash_2u32(w, x, &key), sip(le_bytes<u32>({w, x})));
    EXPECT_EQ(varnu::siphash_3u32(w, x, y, &key), sip(le_bytes<u32>({w, x, y})));
    EXPECT_EQ(varnu::siphash_4u32(w, x, y, z, &key), sip(le_bytes<u32>({w, x, y, z})));

    EXPECT_EQ(varnu::hsiphash_1u32(w, &hkey), hsip(le_bytes<u32>({w})));
    EXPECT_EQ(varnu::hsiphash_2u32(w, x, &hkey), hsip(le_bytes<u32>({w, x})));
    EXPECT_EQ(varnu::hsiphash_3u32(w, x, y, &hkey), hsip(le_bytes<u32>({w, x, y})));
    EXPECT_EQ(varnu::hsiphash_4u32(w, x, y, z, &hkey), hsip(le_bytes<u32>({w, x, y, z})));

    // A kept first word's state finishes the 12-byte form.
    const varnu::siphash_head head = varnu::siphash_head_1u64(u64(x) << 32 | w, &key);
    EXPECT_EQ(varnu::siphash_3u32_from(&head, y), varnu::siphash_3u32(w, x, y, &key));
    EXPECT_EQ(varnu::siphash_3u32_from(&head, z), varnu::siphash_3u32(w, x, z, &key));
    const varnu::siphash_head vector_head = varnu::siphash_head_1u64(0x0706050403020100, &key);
    EXPECT_EQ(varnu::siphash_3u32_from(&vector_head, 0x0b0a0908), siphash24_vectors[12]);

    // The vectors' 8- and 4-byte messages through the fixed forms.
    EXPECT_EQ(varnu::siphash_1u64(0x0706050403020100, &key), siphash24_vectors[8]);
    EXPECT_EQ(varnu::siphash_1u32(0x03020100, &key), siphash24_vectors[4]);
    EXPECT_EQ(varnu::hsiphash_2u32(0x03020100, 0x07060504, &hkey), hsiphash13_vectors[8]);
}

}  // namespace
