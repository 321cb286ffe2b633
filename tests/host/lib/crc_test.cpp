// CRC16 and CRC32: standard check values, register-only updates, and the zero-byte shift
// that joins the CRCs of two pieces.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <varnu/crc16.h>
#include <varnu/crc32.h>

namespace {

using namespace varnu;

const u8 digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

TEST(Crc, CheckValuesOverTheNineDigits)
{
    EXPECT_EQ(~crc32_le(~0u, digits, 9), 0xcbf43926u) << "CRC-32";
    EXPECT_EQ(~__crc32c_le(~0u, digits, 9), 0xe3069283u) << "CRC-32C";
    EXPECT_EQ(crc16(0, digits, 9), 0xbb3d) << "CRC-16/ARC";
    EXPECT_EQ(~crc32_be(~0u, digits, 9), 0xfc891918u) << "CRC-32/BZIP2";
    // The exported table holds the CRC of each single byte from a zero register.
    EXPECT_EQ(crc16_table[1], 0xc0c1);
    EXPECT_EQ(crc16_table[0x80], 0xa001);
}

// The reflected CRCs bit by bit, as the polynomial defines them.
u32 reflected_bitwise(u32 crc, const u8* p, size_t len, u32 poly)
{
    while (len--) {
        crc ^= *p++;
        for (int b = 0; b < 8; b++)
            crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
    }
    return crc;
}

TEST(Crc, WordStepsAgreeWithTheBitwiseDefinitionAtEveryLengthAndAlignment)
{
    std::vector<u8> buf(160);
    std::mt19937 rng(7);
    for (u8& b : buf)
        b = u8(rng());
    for (size_t off = 0; off < 8; off++)
        for (size_t len = 0; len <= 150; len++) {
            EXPECT_EQ(crc32_le(0x12345678, buf.data() + off, len),
                      reflected_bitwise(0x12345678, buf.data() + off, len, CRC32_POLY_LE))
                << off << "+" << len;
            EXPECT_EQ(__crc32c_le(~0u, buf.data() + off, len), reflected_bitwise(~0u, buf.data() + off, len, CRC32C_POLY_LE))
                << off << "+" << len;
        }
}

// The normal CRC bit by bit.
u32 normal_bitwise(u32 crc, const u8* p, size_t len, u32 poly)
{
    while (len--) {
        crc ^= u32(*p++) << 24;
        for (int b = 0; b < 8; b++)
            crc = (crc << 1) ^ ((crc & 0x80000000u) ? poly : 0);
    }
    return crc;
}

// The tables are built at run time. The reflected forms look up the register in pieces of
// bits 0-10, 11-21 and 22-31 after each word, the normal form each byte of it: every value of
// each piece, in each word of a sixteen-byte turn and in a lone word, and every byte in each
// place of a word and alone (the byte step) reads each entry of each table, so a wrong entry
// anywhere shows here.
TEST(Crc, EveryTableEntryAgreesWithTheBitwiseDefinition)
{
    struct piece {
        int shift, bits;
    };
    const piece reflected[] = {{0, 11}, {11, 11}, {22, 10}};
    for (size_t len : {size_t(16), size_t(4)})
        for (size_t word = 0; word < len; word += 4)
            for (const piece& pc : reflected)
                for (u32 v = 0; v < (1u << pc.bits); v++) {
                    std::vector<u8> buf(len, 0);
                    const u32 w = v << pc.shift;
                    for (int i = 0; i < 4; i++)
                        buf[word + size_t(i)] = u8(w >> (8 * i));
                    ASSERT_EQ(crc32_le(0, buf.data(), len), reflected_bitwise(0, buf.data(), len, CRC32_POLY_LE))
                        << len << "@" << word << " = " << w;
                    ASSERT_EQ(__crc32c_le(0, buf.data(), len),
                              reflected_bitwise(0, buf.data(), len, CRC32C_POLY_LE))
                        << len << "@" << word << " = " << w;
                }
    for (size_t len : {size_t(4), size_t(1)})
        for (size_t at = 0; at < len; at++)
            for (unsigned v = 0; v < 256; v++) {
                std::vector<u8> buf(len, 0);
                buf[at] = u8(v);
                ASSERT_EQ(crc32_le(0, buf.data(), len), reflected_bitwise(0, buf.data(), len, CRC32_POLY_LE))
                    << len << "@" << at << " = " << v;
                ASSERT_EQ(__crc32c_le(0, buf.data(), len), reflected_bitwise(0, buf.data(), len, CRC32C_POLY_LE))
                    << len << "@" << at << " = " << v;
                ASSERT_EQ(crc32_be(0, buf.data(), len), normal_bitwise(0, buf.data(), len, CRC32_POLY_BE))
                    << len << "@" << at << " = " << v;
            }
}

TEST(Crc, ZeroLengthReturnsTheRegister)
{
    for (u32 x : {0u, 1u, 0xdeadbeefu, ~0u}) {
        EXPECT_EQ(crc32_le(x, digits, 0), x);
        EXPECT_EQ(__crc32c_le(x, digits, 0), x);
        EXPECT_EQ(crc32_be(x, digits, 0), x);
        EXPECT_EQ(crc16(u16(x), digits, 0), u16(x));
    }
}

TEST(Crc, UpdatesCompose)
{
    // Feeding a buffer in pieces gives the CRC of the whole: nothing but the register is kept.
    std::vector<u8> buf(1000);
    std::mt19937 rng(1);
    for (auto& b : buf)
        b = u8(rng());
    u32 le = crc32_le(0x1234, buf.data(), 333);
    EXPECT_EQ(crc32_le(le, buf.data() + 333, 667), crc32_le(0x1234, buf.data(), 1000));
    u32 be = crc32_be(0x1234, buf.data(), 333);
    EXPECT_EQ(crc32_be(be, buf.data() + 333, 667), crc32_be(0x1234, buf.data(), 1000));
    u16 c16 = crc16(0x55, buf.data(), 1);
    EXPECT_EQ(crc16(c16, buf.data() + 1, 999), crc16(0x55, buf.data(), 1000));
}

struct shift_case {
    const char* name;
    u32 (*crc)(u32, const u8*, size_t);
    u32 (*shift)(u32, size_t);
};

class CrcShift : public ::testing::TestWithParam<shift_case> {};

TEST_P(CrcShift, EqualsFeedingZeroBytes)
{
    const shift_case& c = GetParam();
    std::vector<u8> zeros(70000, 0);
    for (u32 x : {0u, 1u, 0x80000000u, 0xcafef00du, ~0u}) {
        EXPECT_EQ(c.shift(x, 0), x);
        for (size_t len : {size_t(1), size_t(2), size_t(3), size_t(4), size_t(5), size_t(7),
                           size_t(8), size_t(64), size_t(1023), size_t(65536), size_t(69999)})
            EXPECT_EQ(c.shift(x, len), c.crc(x, zeros.data(), len)) << x << " over " << len;
    }
}

TEST_P(CrcShift, JoinsTheCrcsOfTwoPieces)
{
    const shift_case& c = GetParam();
    std::mt19937 rng(2);
    std::vector<u8> buf(5000);
    for (auto& b : buf)
        b = u8(rng());
    for (size_t a : {size_t(0), size_t(1), size_t(17), size_t(2500)}) {
        for (size_t b : {size_t(0), size_t(1), size_t(3), size_t(4), size_t(999), size_t(2500)}) {
            u32 crc_a = c.crc(0, buf.data(), a);
            u32 crc_b = c.crc(0, buf.data() + a, b);
            EXPECT_EQ(c.shift(crc_a, b) ^ crc_b, c.crc(0, buf.data(), a + b)) << a << "+" << b;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, CrcShift,
                         ::testing::Values(shift_case{"crc32", crc32_le, crc32_le_shift},
                                           shift_case{"crc32c", __crc32c_le, __crc32c_le_shift}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
