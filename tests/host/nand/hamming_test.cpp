// Software Hamming ECC: erased blocks, every single data-bit flip corrected in both block sizes
// and orders, a flip of the stored code, two flips refused, and the SmartMedia byte order.
#include <gtest/gtest.h>

#include <host_console.h>

#include <string.h>

#include <string>
#include <vector>

#include <varnu/errno.h>
#include <varnu/mtd/rawnand.h>

namespace varnu {
namespace {

std::vector<u8> data_of(unsigned size, u32 seed)
{
    std::vector<u8> v(size);
    for (unsigned i = 0; i < size; i++) {
        seed = seed * 1664525u + 1013904223u;
        v[i] = u8(seed >> 24);
    }
    return v;
}

struct Size {
    unsigned size;
    bool sm;
};

class Hamming : public ::testing::TestWithParam<Size> {};

TEST_P(Hamming, AnErasedBlockHasAnAllOnesCode)
{
    std::vector<u8> ff(GetParam().size, 0xff);
    u8 code[3] = {};
    __nand_calculate_ecc(ff.data(), GetParam().size, code, GetParam().sm);
    EXPECT_EQ(code[0], 0xff);
    EXPECT_EQ(code[1], 0xff);
    EXPECT_EQ(code[2], 0xff);
}

TEST_P(Hamming, EverySingleDataBitFlipIsCorrected)
{
    const unsigned size = GetParam().size;
    const bool sm = GetParam().sm;
    std::vector<u8> good = data_of(size, size + sm);
    u8 stored[3];
    __nand_calculate_ecc(good.data(), size, stored, sm);
    for (unsigned bit = 0; bit < size * 8; bit++) {
        std::vector<u8> bad = good;
        bad[bit / 8] ^= u8(1u << (bit % 8));
        u8 now[3];
        __nand_calculate_ecc(bad.data(), size, now, sm);
        ASSERT_EQ(__nand_correct_data(bad.data(), stored, now, size, sm), 1) << bit;
        ASSERT_EQ(bad, good) << bit;
    }
}

TEST_P(Hamming, AFlipInTheStoredCodeLeavesTheData)
{
    const unsigned size = GetParam().size;
    std::vector<u8> good = data_of(size, 7);
    u8 stored[3], now[3];
    __nand_calculate_ecc(good.data(), size, stored, GetParam().sm);
    for (int bit = 0; bit < 24; bit++) {
        memcpy(now, stored, 3);
        u8 read[3];
        memcpy(read, stored, 3);
        read[bit / 8] ^= u8(1u << (bit % 8));
        std::vector<u8> copy = good;
        EXPECT_EQ(__nand_correct_data(copy.data(), read, now, size, GetParam().sm), 1) << bit;
        EXPECT_EQ(copy, good);
    }
}

TEST_P(Hamming, TwoFlippedBitsAreUncorrectable)
{
    std::string log;
    host::console_capture capture(&log);
    const unsigned size = GetParam().size;
    std::vector<u8> good = data_of(size, 11);
    u8 stored[3], now[3];
    __nand_calculate_ecc(good.data(), size, stored, GetParam().sm);
    std::vector<u8> bad = good;
    bad[3] ^= 0x01;
    bad[size - 2] ^= 0x40;
    __nand_calculate_ecc(bad.data(), size, now, GetParam().sm);
    EXPECT_EQ(__nand_correct_data(bad.data(), stored, now, size, GetParam().sm), -EBADMSG);
    EXPECT_NE(log.find("__nand_correct_data: uncorrectable ECC error"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Hamming,
                         ::testing::Values(Size{256, false}, Size{256, true}, Size{512, false}, Size{512, true}));

TEST(HammingOrder, SmartMediaOrderSwapsTheLineParityBytes)
{
    for (unsigned size : {256u, 512u}) {
        std::vector<u8> d = data_of(size, 3);
        u8 normal[3], sm[3];
        __nand_calculate_ecc(d.data(), size, normal, false);
        __nand_calculate_ecc(d.data(), size, sm, true);
        EXPECT_EQ(normal[0], sm[1]);
        EXPECT_EQ(normal[1], sm[0]);
        EXPECT_EQ(normal[2], sm[2]);
    }
}

TEST(HammingOrder, TheByteAndBitOfAFlipAreFoundIn512ByteBlocks)
{
    std::vector<u8> d = data_of(512, 99);
    u8 stored[3], now[3];
    __nand_calculate_ecc(d.data(), 512, stored, false);
    d[0x1a5] ^= 1u << 3;
    __nand_calculate_ecc(d.data(), 512, now, false);
    u8 before = d[0x1a5];
    EXPECT_EQ(__nand_correct_data(d.data(), stored, now, 512, false), 1);
    EXPECT_EQ(d[0x1a5], u8(before ^ 0x08));
}

}  // namespace
}  // namespace varnu
