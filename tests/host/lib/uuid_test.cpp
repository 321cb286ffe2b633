// UUID/GUID text validation and parsing in both byte orders, and version-4 generation.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <varnu/prandom.h>
#include <varnu/uuid.h>

namespace {

using namespace varnu;

// Checks the text validator and the two parsers against one table, pins the byte layout each
// parser stores, and looks for the version-4 marks in what three generators produce. The helper
// copies a raw 16-byte id into a vector, so that gtest can compare it whole and a std::set can
// order it.
std::vector<u8> bytes(const u8* b)
{
    return std::vector<u8>(b, b + 16);
}

TEST(Uuid, ValidationTable)
{
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"00112233-4455-6677-8899-aabbccddeeff", true},
        {"00112233-4455-6677-8899-AABBCCDDEEFF", true},
        {"00112233-4455-6677-8899-aabbccddeeff and more", true},  // the rest is not examined
        {"001122334-455-6677-8899-aabbccddeeff", false},          // hyphen at 9, not 8
        {"00112233-4455-6677-8899-aabbccddeef", false},           // 35 characters
        {"00112233-4455-6677-8899-aabbccddeefg", false},
        {"00112233-4455-6677-88990aabbccddeeff", false},
        {"00112233-4455-6677-8899--abbccddeeff", false},
        {"0011223 -4455-6677-8899-aabbccddeeff", false},
        {"", false},
        {"{0112233-4455-6677-8899-aabbccddeef}", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(uuid_is_valid(c.text), c.valid) << c.text;
        uuid_t u;
        guid_t g;
        // The 0xa5 fill makes a partial store visible: a parser that writes a few bytes before it
        // rejects the text fails the comparison below.
        std::memset(&u, 0xa5, sizeof(u));
        std::memset(&g, 0xa5, sizeof(g));
        EXPECT_EQ(uuid_parse(c.text, &u), c.valid ? 0 : -22) << c.text;
        EXPECT_EQ(guid_parse(c.text, &g), c.valid ? 0 : -22) << c.text;
        if (!c.valid) {
            EXPECT_EQ(bytes(u.b), std::vector<u8>(16, 0xa5)) << "nothing written: " << c.text;
            EXPECT_EQ(bytes(g.b), std::vector<u8>(16, 0xa5)) << "nothing written: " << c.text;
        }
    }
}

TEST(Uuid, ParseInBothByteOrders)
{
    uuid_t u;
    guid_t g;
    ASSERT_EQ(uuid_parse("00112233-4455-6677-8899-AaBbCcDdEeFf", &u), 0);
    ASSERT_EQ(guid_parse("00112233-4455-6677-8899-aabbccddeeff", &g), 0);
    EXPECT_EQ(bytes(u.b), (std::vector<u8>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                           0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}));
    // The guid form stores its first three groups low byte first: 00112233 becomes 33 22 11 00 and
    // 4455 becomes 55 44. The last eight bytes keep the order of the text.
    EXPECT_EQ(bytes(g.b), (std::vector<u8>{0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88,
                                           0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}));
    EXPECT_EQ(bytes(uuid_null.b), std::vector<u8>(16, 0));
    EXPECT_EQ(bytes(guid_null.b), std::vector<u8>(16, 0));
}

TEST(Uuid, GeneratedValuesAreVersion4)
{
    prandom_boot_init();  // the core initcall that seeds the fast generator
    std::set<std::vector<u8>> seen;
    for (int i = 0; i < 2000; i++) {
        uuid_t u;
        guid_t g;
        u8 r[16];
        uuid_gen(&u);
        guid_gen(&g);
        generate_random_uuid(r);
        for (const u8* b : {u.b, r}) {
            // The high nibble of byte 6 holds version 4, and the top two bits of byte 8 hold the
            // variant, binary 10.
            EXPECT_EQ(b[6] & 0xf0, 0x40);
            EXPECT_EQ(b[8] & 0xc0, 0x80);
        }
        // The third group is byte-swapped in a guid, so its version nibble lies in byte 7 instead
        // of byte 6.
        EXPECT_EQ(g.b[7] & 0xf0, 0x40);
        EXPECT_EQ(g.b[8] & 0xc0, 0x80);
        seen.insert(bytes(u.b));
        seen.insert(bytes(g.b));
        seen.insert(bytes(r));
    }
    // 2000 rounds of three values give 6000 entries; a single duplicate, even between two
    // different generators, leaves the set smaller.
    EXPECT_EQ(seen.size(), 6000u) << "values repeat";
}

}  // namespace
