// Hex text conversions and hex dump lines, exact to the character.
#include <gtest/gtest.h>

#include <host_console.h>

#include <optional>
#include <string>

#include <varnu/errno.h>
#include <varnu/hexdump.h>
#include <varnu/printk.h>

using namespace varnu;

namespace {

// Besides real digits the table holds characters just outside the digit ranges: `/` and `:` around
// 0-9, `@` before A, `G` and `g` after F and f. 0xc1 is `A` with the top bit set and must not pass
// as a letter.
TEST(HexToBin, Digits)
{
    const struct {
        char c;
        int v;
    } cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'f', 15}, {'g', -1}, {'G', -1},
                 {' ', -1}, {'\0', -1}, {'/', -1}, {':', -1}, {'@', -1}, {char(0xc1), -1}};
    for (const auto& c : cases)
        EXPECT_EQ(hex_to_bin(c.c), c.v) << int(c.c);
}

TEST(Hex2bin, StopsAtTheFirstBadDigit)
{
    u8 out[4] = {0xee, 0xee, 0xee, 0xee};
    EXPECT_EQ(hex2bin(out, "0aFf10", 3), 0);
    EXPECT_EQ(out[0], 0x0a);
    EXPECT_EQ(out[1], 0xff);
    EXPECT_EQ(out[2], 0x10);

    u8 bad[3] = {0xee, 0xee, 0xee};
    EXPECT_EQ(hex2bin(bad, "0g", 1), -EINVAL);
    // The count is in output bytes, two digits each. The pair 12 is stored before z is met, while
    // the second byte keeps its 0xee filler.
    EXPECT_EQ(hex2bin(bad, "12z4", 2), -EINVAL);
    EXPECT_EQ(bad[0], 0x12);  // written before the bad digit
    EXPECT_EQ(bad[1], 0xee);
    // A text that ends early is a bad digit, not a read past its end.
    EXPECT_EQ(hex2bin(bad, "1", 2), -EINVAL);
}

TEST(Bin2hex, LowerCaseWithoutNul)
{
    const u8 in[] = {0x00, 0xab, 0x7f};
    // The filler shows where writing stops: three bytes give six digits, the returned pointer is
    // just past them, and the seventh character is still `#`.
    char out[8] = "#######";
    EXPECT_EQ(bin2hex(out, in, 3), out + 6);
    EXPECT_EQ(std::string(out, 7), "00ab7f#");
}

// Formats one line and checks that the return value is the length without the NUL. The buffer has
// ample room for the longest table row, 32 bytes as 95 characters, so nothing is cut here.
std::string dump(const u8* data, size_t len, int rowsize, int group, bool ascii)
{
    char line[200];
    int n = hex_dump_to_buffer(data, len, rowsize, group, line, sizeof(line), ascii);
    EXPECT_EQ(size_t(n), strlen(line));
    return line;
}

TEST(HexDumpToBuffer, LinesTable)
{
    u8 seq[40];
    for (int i = 0; i < 40; i++)
        seq[i] = u8(i);
    // The bytes probe the edges of printable ASCII: space and ~ appear as themselves, while 0x7f,
    // 0x80 and 0xa0 become dots.
    const u8 text[] = {'H', 'i', '!', 0x7f, 0x80, 0xa0, ' ', '~'};

    // The text column starts at a fixed place however short the data: in groups of four, 4 * 9 + 1
    // = 37, so the 8 digits of four bytes are followed by 29 spaces. Groups print bytes in memory
    // order, and group size 16 falls back to single bytes.
    const struct {
        const u8* data;
        size_t len;
        int rowsize, group;
        bool ascii;
        const char* line;
    } cases[] = {
        {seq, 16, 16, 1, true, "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f  ................"},
        {seq, 16, 16, 4, false, "00010203 04050607 08090a0b 0c0d0e0f"},
        {seq, 16, 16, 2, false, "0001 0203 0405 0607 0809 0a0b 0c0d 0e0f"},
        {seq, 16, 16, 8, true, "0001020304050607 08090a0b0c0d0e0f  ................"},
        {seq, 3, 16, 2, false, "00 01 02"},             // 2 does not divide 3: single bytes
        {seq, 4, 16, 3, false, "00 01 02 03"},          // 3 is no group size
        {seq, 40, 16, 1, false,                          // one row at most
         "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"},
        {seq, 4, 20, 4, true, "00010203                             ...."},  // row 20 means 16
        {seq, 32, 32, 16, false, "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 "
                                 "16 17 18 19 1a 1b 1c 1d 1e 1f"},
        {text, 8, 16, 1, true, "48 69 21 7f 80 a0 20 7e                          Hi!... ~"},
        {seq, 0, 16, 1, true, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dump(c.data, c.len, c.rowsize, c.group, c.ascii), c.line)
            << c.len << " bytes, row " << c.rowsize << ", group " << c.group;
}

TEST(HexDumpToBuffer, ShortBufferCutsAndReportsTheFullLength)
{
    u8 seq[16];
    for (int i = 0; i < 16; i++)
        seq[i] = u8(i);
    char line[10];
    memset(line, '#', sizeof(line));
    // The return value is the full length, 49 columns before the text plus 16 characters, although
    // 8 bytes hold just seven characters and the NUL. The untouched line[8] shows that the limit
    // was kept.
    EXPECT_EQ(hex_dump_to_buffer(seq, 16, 16, 1, line, 8, true), 49 + 16);
    EXPECT_STREQ(line, "00 01 0");
    EXPECT_EQ(line[8], '#');
    EXPECT_EQ(hex_dump_to_buffer(seq, 16, 16, 4, line, 8, false), 35);
    EXPECT_STREQ(line, "0001020");
    EXPECT_EQ(hex_dump_to_buffer(seq, 16, 16, 2, nullptr, 0, false), 39);
    // A line that exactly fills the buffer without its NUL does not fit either.
    EXPECT_EQ(hex_dump_to_buffer(seq, 3, 16, 1, line, 8, false), 8);
    EXPECT_STREQ(line, "00 01 0");
    EXPECT_EQ(hex_dump_to_buffer(seq, 3, 16, 1, line, 9, false), 8);
    EXPECT_STREQ(line, "00 01 02");
}

struct PrintHexDump : ::testing::Test {
    std::string out;
    std::optional<host::console_capture> capture;
    // The capture starts before each test body and ends in TearDown, while `out`, which it writes
    // to, still exists.
    void SetUp() override { capture.emplace(&out); }
    void TearDown() override { capture.reset(); }
};

TEST_F(PrintHexDump, RowsWithOffsetPrefix)
{
    u8 data[20];
    for (int i = 0; i < 20; i++)
        data[i] = u8('A' + i);
    // Row size 20 is not supported and becomes 16, so 20 bytes take two rows; the second begins at
    // offset 0x10 and is padded to keep its text column aligned.
    print_hex_dump(KERN_ERR, "dump: ", DUMP_PREFIX_OFFSET, 20, 1, data, sizeof(data), true);
    EXPECT_NE(out.find("dump: 00000000: 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  "
                       "ABCDEFGHIJKLMNOP\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("dump: 00000010: 51 52 53 54                                      QRST\n"),
              std::string::npos)
        << out;
}

TEST_F(PrintHexDump, NoPrefixAndAddressPrefix)
{
    const u8 data[2] = {0xde, 0xad};
    print_hex_dump(KERN_ERR, "p ", DUMP_PREFIX_NONE, 16, 1, data, 2, false);
    EXPECT_NE(out.find("p de ad\n"), std::string::npos) << out;
    out.clear();
    print_hex_dump(KERN_ERR, "p ", DUMP_PREFIX_ADDRESS, 16, 1, data, 2, false);
    // The address is hashed (never the raw pointer) but is there, before ": ".
    EXPECT_NE(out.find(": de ad\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("p : "), std::string::npos) << out;
}

}  // namespace
