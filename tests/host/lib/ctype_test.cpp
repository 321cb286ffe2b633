// The character-class table against the Latin-1 classes it encodes, and the helpers that read it.
#include <gtest/gtest.h>

#include <vector>

#include <varnu/ctype.h>

namespace {

using namespace varnu;

struct band {
    unsigned lo, hi;
};

struct class_bands {
    u8 bit;
    std::vector<band> bands;
};

// Printable ASCII that is neither letter nor digit.
const std::vector<band> ascii_punct = {{33, 47}, {58, 64}, {91, 96}, {123, 126}};

TEST(CtypeTable, EveryEntryHoldsExactlyItsClasses)
{
    std::vector<band> punct = ascii_punct;
    punct.insert(punct.end(), {{161, 191}, {215, 215}, {247, 247}});
    const class_bands classes[] = {
        {CT_UPPER, {{'A', 'Z'}, {192, 214}, {216, 222}}},
        {CT_LOWER, {{'a', 'z'}, {223, 246}, {248, 255}}},
        {CT_DIGIT, {{'0', '9'}}},
        {CT_CNTRL, {{0, 31}, {127, 127}}},
        {CT_PUNCT, punct},
        {CT_SPACE, {{9, 13}, {32, 32}, {160, 160}}},
        {CT_XLETTER, {{'A', 'F'}, {'a', 'f'}}},
        {CT_HARDSPACE, {{32, 32}, {160, 160}}},
    };
    for (unsigned c = 0; c < 256; c++) {
        u8 want = 0;
        for (const auto& cl : classes)
            for (const auto& b : cl.bands)
                if (c >= b.lo && c <= b.hi)
                    want |= cl.bit;
        EXPECT_EQ(_ctype[c], want) << "character " << c;
    }
}

TEST(CtypeHelpers, ClassifyCharsOfEitherSignedness)
{
    // A plain char holding 0xA0 is negative on this host; it must still be white space.
    char nbsp = char(0xa0);
    EXPECT_TRUE(varnu::isspace(nbsp));
    EXPECT_TRUE(varnu::isprint(nbsp));
    EXPECT_FALSE(varnu::isgraph(nbsp));
    EXPECT_TRUE(varnu::isupper(char(0xc0)));
    EXPECT_TRUE(varnu::isxdigit('f'));
    EXPECT_TRUE(varnu::isxdigit('7'));
    EXPECT_FALSE(varnu::isxdigit('g'));
    EXPECT_TRUE(varnu::isalnum('Z'));
    EXPECT_FALSE(varnu::isalnum('_'));
    EXPECT_TRUE(varnu::iscntrl(127));
    EXPECT_FALSE(varnu::isascii(0x80));
}

TEST(CtypeHelpers, CaseMappingFollowsLatin1)
{
    struct {
        int in;
        unsigned char lower, upper;
    } const cases[] = {
        {'A', 'a', 'A'},     {'z', 'z', 'Z'},   {'5', '5', '5'},   {'[', '[', '['},
        {0xc0, 0xe0, 0xc0},  {0xde, 0xfe, 0xde}, {0xfe, 0xfe, 0xde},
        {0xd7, 0xd7, 0xd7},  // multiplication sign: punctuation between the upper-case letters
        {0xdf, 0xdf, 0xdf},  // sharp s has no upper case
        {0xff, 0xff, 0xff},  // nor has y with diaeresis in Latin-1
        {char(0xc9), 0xe9, 0xc9},
    };
    for (const auto& t : cases) {
        EXPECT_EQ(varnu::tolower(t.in), t.lower) << "character " << t.in;
        EXPECT_EQ(varnu::toupper(t.in), t.upper) << "character " << t.in;
    }
}

}  // namespace
