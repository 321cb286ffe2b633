// Option tokens with placeholders, their conversions, and wildcard matching.
#include <gtest/gtest.h>

#include <string>

#include <varnu/errno.h>
#include <varnu/parser.h>
#include <varnu/slab.h>

#include <host_alloc.h>

namespace {

namespace v = varnu;

// Copies the half-open range [from, to) into a string so that captures compare by content. A range
// has no terminator of its own: in "uid=1000" the capture spans offsets 4 to 8.
std::string sub(const v::match_substring& s) { return std::string(s.from, s.to); }

// The null pattern ends the table, and its token 0 is the result expected for text that matches
// nothing, so a real entry must not use 0. Entries 9 and 10 are patterns expected to match
// nothing.
const v::match_table mount_opts = {
    {1, "uid=%u"}, {2, "mode=%o"}, {3, "ro"}, {4, "name=%s"}, {5, "id=%2s"},
    {6, "100%%"},  {7, "off=%d"},  {8, "m=%x:%x"}, {9, "four=%u,%u,%u,%u"}, {10, "bad=%q"},
    {0, nullptr},
};

TEST(MatchToken, PatternTable)
{
    // A null arg0 or arg1 means that the capture is not checked, not that it must be absent.
    // Captures are raw text: "m=ff:10" gives "ff" and "10", not numbers.
    struct Case {
        const char* text;
        int token;
        const char* arg0;
        const char* arg1;
    } cases[] = {
        {"uid=1000", 1, "1000", nullptr},
        {"uid=0x10", 1, "0x10", nullptr},  // base detection accepts hexadecimal
        {"uid=", 0, nullptr, nullptr},
        {"uid=5x", 0, nullptr, nullptr},  // the rest must equal the rest of the pattern
        {"mode=0755", 2, "0755", nullptr},
        {"ro", 3, nullptr, nullptr},
        {"rw", 0, nullptr, nullptr},
        {"ro2", 0, nullptr, nullptr},
        {"name=", 0, nullptr, nullptr},
        {"name=abc", 4, "abc", nullptr},
        {"id=abcd", 0, nullptr, nullptr},  // "cd" remains after the 2-character substring
        {"id=ab", 5, "ab", nullptr},
        {"100%", 6, nullptr, nullptr},
        {"100x", 0, nullptr, nullptr},
        {"off=-12", 7, "-12", nullptr},
        {"m=ff:10", 8, "ff", "10"},
        {"m=ff:", 0, nullptr, nullptr},
        {"four=1,2,3,4", 0, nullptr, nullptr},  // a fourth placeholder never matches
        {"bad=1", 0, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        v::match_substring args[v::MATCH_MAX_ARGS] = {};
        EXPECT_EQ(c.token, v::match_token(c.text, mount_opts, args)) << c.text;
        if (c.arg0)
            EXPECT_EQ(c.arg0, sub(args[0])) << c.text;
        if (c.arg1)
            EXPECT_EQ(c.arg1, sub(args[1])) << c.text;
    }
}

TEST(MatchToken, NumberAccessors)
{
    // The accessors share one signature, so each row can name its own. The leading zero makes 017
    // octal, 1*8 + 7 = 15, and 4294967297 is 2^32 + 1, which leaves 1. Failing rows expect 0, the
    // value out holds before the call.
    struct Case {
        const char* text;
        int (*fn)(const v::match_substring*, int*);
        int ret;
        int value;
    } cases[] = {
        {"-12", v::match_int, 0, -12},
        {"0x1f", v::match_int, 0, 31},
        {"017", v::match_int, 0, 15},
        {"abc", v::match_int, -EINVAL, 0},
        {"755", v::match_octal, 0, 0755},
        {"8", v::match_octal, -EINVAL, 0},
        {"ff", v::match_hex, 0, 255},
        {"4294967297", v::match_int, 0, 1},  // larger values wrap to 32 bits
    };
    for (const Case& c : cases) {
        v::match_substring s = {c.text, c.text + strlen(c.text)};
        int out = 0;
        EXPECT_EQ(c.ret, c.fn(&s, &out)) << c.text;
        EXPECT_EQ(c.value, out) << c.text;
    }

    // The substring ends the number, even when the text goes on with digits.
    const char* text = "12345";
    v::match_substring part = {text, text + 2};
    int out;
    ASSERT_EQ(0, v::match_int(&part, &out));
    EXPECT_EQ(12, out);

    // The number needs 33 bits; cut to 32 it would read 0x23456789.
    v::u64 big;
    const char* u = "0x123456789";
    v::match_substring us = {u, u + strlen(u)};
    EXPECT_EQ(0, v::match_u64(&us, &big));
    EXPECT_EQ(0x123456789ull, big);
    const char* bad = "12x";
    v::match_substring bs = {bad, bad + 3};
    EXPECT_EQ(-EINVAL, v::match_u64(&bs, &big));

    // Both ranges parsed correctly above, so the failing allocation alone explains -ENOMEM. The
    // knob is global and this test has no fixture to reset it, so it is switched off by hand
    // afterwards.
    v::host::alloc_fail_after = 0;
    EXPECT_EQ(-ENOMEM, v::match_int(&part, &out));
    EXPECT_EQ(-ENOMEM, v::match_u64(&us, &big));
    v::host::alloc_fail_after = -1;
}

TEST(MatchToken, StrlcpyAndStrdup)
{
    const char* text = "hello";
    v::match_substring s = {text, text + 5};
    char buf[4] = {'X', 'X', 'X', 'X'};
    // The result is the full source length, 5, although only three characters and the terminator
    // fit in four bytes. With size 0 nothing is written and "hel" stays.
    EXPECT_EQ(5u, v::match_strlcpy(buf, &s, sizeof(buf)));
    EXPECT_STREQ("hel", buf);
    EXPECT_EQ(5u, v::match_strlcpy(buf, &s, 0));
    EXPECT_STREQ("hel", buf);

    char* dup = v::match_strdup(&s);
    ASSERT_NE(nullptr, dup);
    EXPECT_STREQ("hello", dup);
    v::kfree(dup);
}

TEST(MatchWildcard, Table)
{
    // The pattern has to cover the whole text: "a*b" fails on "acbd" because of the trailing "d".
    // A star may match nothing, as in "ac", while a question mark needs exactly one character.
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"a*c", "abbbc", true}, {"a*c", "ac", true},   {"a?c", "abc", true},
        {"a?c", "ac", false},   {"*", "", true},        {"ab*", "ab", true},
        {"a*b", "acbd", false}, {"*.ko", "x.ko", true}, {"*a*b", "xxaxxb", true},
        {"a*b*c", "aXbYbZc", true}, {"abc", "abcd", false}, {"", "", true},
        {"", "a", false},       {"a**", "a", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.match, v::match_wildcard(c.pattern, c.text)) << c.pattern << " / " << c.text;
}

}  // namespace
