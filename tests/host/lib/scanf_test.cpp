// Formatted input: what is stored, how much is counted and where the scan stops. (The
// lenient simple_strto parsers underneath have their own tests beside the command line.)
#include <gtest/gtest.h>

#include <string>

#include <varnu/sprintf.h>

namespace {

// Integer conversions into ints: fields that are not reached keep their sentinel.
struct int_case {
    const char* input;
    const char* fmt;
    int count;
    int a, b;
};

constexpr int UNSET = 0x5a5a5a5a;

const int_case int_cases[] = {
    {"12 34", "%d %d", 2, 12, 34},
    {"12,34", "%d %d", 1, 12, UNSET},  // format space matches none, then "," is no digit
    {"12,34", "%d,%d", 2, 12, 34},
    {"  -7", "%d", 1, -7, UNSET},
    {"-7", "%u", 0, UNSET, UNSET},
    {"0x1f", "%x", 1, 31, UNSET},
    {"1F", "%X", 1, 31, UNSET},
    {"0x1f", "%i", 1, 31, UNSET},
    {"017", "%i", 1, 15, UNSET},
    {"-017", "%i", 1, -15, UNSET},
    {"9", "%o", 0, UNSET, UNSET},
    {"17", "%o", 1, 15, UNSET},
    {"12345", "%2d%3d", 2, 12, 345},
    {"-5", "%1d", 1, 0, UNSET},           // the width is spent on the "-"
    {"-56", "%2d%d", 2, -5, 6},
    {"4294967295", "%u", 1, -1, UNSET},   // stored as 32 bits
    {"5x", "%dx%d", 1, 5, UNSET},         // input ends before the second field
    {"a5", "a%d", 1, 5, UNSET},
    {"b5", "a%d", 0, UNSET, UNSET},
    {"7 8", "%*d %d", 1, 8, UNSET},       // suppression skips a word, counts nothing
    {"", "%d", 0, UNSET, UNSET},
    {"1 2", "%d %0d", 1, 1, UNSET},       // width 0 stops
    {"1 2", "%d %65536d", 1, 1, UNSET},   // the width is held in 16 bits: 0 here
    {"1 2", "%d %q", 1, 1, UNSET},        // unknown conversion stops
    {"5 %6", "%d %%%d", 2, 5, 6},
    {"5 6", "%d %%%d", 1, 5, UNSET},
    {"7", "%d%", 1, 7, UNSET},            // format ends after "%"
};

TEST(Sscanf, IntegerConversionsTable)
{
    for (const auto& c : int_cases) {
        int a = UNSET, b = UNSET;
        int n = varnu::sscanf(c.input, c.fmt, &a, &b);
        EXPECT_EQ(n, c.count) << '"' << c.input << "\" with \"" << c.fmt << '"';
        EXPECT_EQ(a, c.a) << '"' << c.input << "\" with \"" << c.fmt << '"';
        EXPECT_EQ(b, c.b) << '"' << c.input << "\" with \"" << c.fmt << '"';
    }
}

TEST(Sscanf, QualifiersStoreTheirWidthOnly)
{
    // Each destination sits between guards that must survive the store.
    struct {
        unsigned char lo = 0xee;
        signed char v = 0;
        unsigned char hi = 0xee;
    } hh;
    EXPECT_EQ(varnu::sscanf("-2", "%hhd", &hh.v), 1);
    EXPECT_EQ(hh.v, -2);
    EXPECT_EQ(hh.lo, 0xee);
    EXPECT_EQ(hh.hi, 0xee);

    unsigned short h = 0;
    EXPECT_EQ(varnu::sscanf("65537", "%hu", &h), 1);
    EXPECT_EQ(h, 1);

    long long ll = 0;
    EXPECT_EQ(varnu::sscanf("-9000000000", "%lld", &ll), 1);
    EXPECT_EQ(ll, -9000000000LL);
    unsigned long long ull = 0;
    EXPECT_EQ(varnu::sscanf("ffffffffffffffff", "%Lx", &ull), 1);
    EXPECT_EQ(ull, ~0ULL);

    // long and size_t are 32 bits on the image; the host build stores the same values.
    long l = 0;
    EXPECT_EQ(varnu::sscanf("-1", "%ld", &l), 1);
    EXPECT_EQ(l, -1);
    unsigned long ul = 0;
    EXPECT_EQ(varnu::sscanf("4294967297", "%lu", &ul), 1);
    EXPECT_EQ(ul, 1UL);
    size_t z = 0;
    EXPECT_EQ(varnu::sscanf("123", "%zu", &z), 1);
    EXPECT_EQ(z, 123u);
}

TEST(Sscanf, CharactersAndStrings)
{
    char c[4] = {'.', '.', '.', '.'};
    EXPECT_EQ(varnu::sscanf("abc", "%2c", c), 1);
    EXPECT_EQ(std::string(c, 4), "ab..");  // no NUL added

    char one[6] = {'.', '.', '.', '.', '.', '.'};
    EXPECT_EQ(varnu::sscanf("x", "%5c", one), 1);
    EXPECT_EQ(std::string(one, 2), "x.");

    char s[8];
    int n = -1;
    EXPECT_EQ(varnu::sscanf("ab", "%s%n", s, &n), 1);
    EXPECT_STREQ(s, "ab");
    EXPECT_EQ(n, 2);

    char w1[8], w2[8];
    EXPECT_EQ(varnu::sscanf("  hello world", "%3s%s", w1, w2), 2);
    EXPECT_STREQ(w1, "hel");
    EXPECT_STREQ(w2, "lo");

    // White space alone still makes a (empty) string.
    char e[4] = "zz";
    EXPECT_EQ(varnu::sscanf("   ", "%s", e), 1);
    EXPECT_STREQ(e, "");

    // %n counts consumed input and is not a conversion.
    int a = 0, pos = -1;
    EXPECT_EQ(varnu::sscanf("42  ", "%d %n", &a, &pos), 1);
    EXPECT_EQ(pos, 4);
}

TEST(Sscanf, Scansets)
{
    char a[4], b[4], c[4];
    EXPECT_EQ(varnu::sscanf("00:0a:95", "%2[^:]:%2[^:]:%2[^:]", a, b, c), 3);
    EXPECT_STREQ(a, "00");
    EXPECT_STREQ(b, "0a");
    EXPECT_STREQ(c, "95");

    char guard[4] = "zz";
    EXPECT_EQ(varnu::sscanf("abc", "%[abc]", guard), 0);  // no width: nothing bounds the copy
    EXPECT_STREQ(guard, "zz");

    // No ranges: "a-c" is the three characters a, "-" and c.
    char r[8];
    EXPECT_EQ(varnu::sscanf("a-cb", "%7[a-c]", r), 1);
    EXPECT_STREQ(r, "a-c");

    EXPECT_EQ(varnu::sscanf("abc", "%3[]", guard), 0);    // empty set
    EXPECT_EQ(varnu::sscanf("abc", "%3[abc", guard), 0);  // no "]"
    EXPECT_EQ(varnu::sscanf("xbc", "%3[abc]", guard), 0); // first character not a member
    EXPECT_STREQ(guard, "zz");

    // A negated set stops at the end of the input.
    char all[8];
    int n = 0;
    EXPECT_EQ(varnu::sscanf("xyz", "%7[^:]%n", all, &n), 1);
    EXPECT_STREQ(all, "xyz");
    EXPECT_EQ(n, 3);

    // A suppressed scanset is not supported.
    int v = UNSET;
    EXPECT_EQ(varnu::sscanf("ab 5", "%*[ab] %d", &v), 0);
    EXPECT_EQ(v, UNSET);
}

}  // namespace
