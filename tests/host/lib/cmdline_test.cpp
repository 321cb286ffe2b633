// Boot-option helpers, argument vectors and the lenient number parsers beneath them.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <varnu/cmdline.h>
#include <varnu/kstrtox.h>
#include <varnu/slab.h>

namespace {

using namespace varnu;

// ---- simple_strto* and the digit scanner ----

enum class kind { ull, ul, l, ll };

struct strto_case {
    kind k;
    const char* text;
    unsigned base;
    s64 value;  // the result, as its 64-bit bit pattern for ull
    size_t end;
};

s64 run_strto(kind k, const char* text, unsigned base, char** end)
{
    switch (k) {
    case kind::ull:
        return s64(simple_strtoull(text, end, base));
    case kind::ul:
        return s64(simple_strtoul(text, end, base));
    case kind::l:
        return s64(simple_strtol(text, end, base));
    case kind::ll:
        return simple_strtoll(text, end, base);
    }
    return 0;
}

TEST(SimpleStrtox, ValueAndEnd)
{
    const strto_case cases[] = {
        {kind::ul, "0x", 16, 0, 2},  // forced hex skips the prefix even with no digit after
        {kind::ul, "123abc", 10, 123, 3},
        {kind::ul, " 5", 10, 0, 0},  // no white space skipped
        {kind::ull, "+5", 10, 0, 0},  // nor a plus
        {kind::ull, "", 0, 0, 0},
        {kind::ull, "0x1F", 0, 31, 4},
        {kind::ull, "0X1f", 0, 31, 4},
        {kind::ull, "017", 0, 15, 3},
        {kind::ull, "0", 0, 0, 1},
        {kind::ull, "0x", 0, 0, 1},   // "0x" without a hex digit is octal 0, stopping at the x
        {kind::ull, "0xg", 0, 0, 1},
        {kind::ull, "08", 0, 0, 1},   // 8 is not an octal digit
        {kind::ull, "42", 0, 42, 2},
        {kind::ull, "10", 16, 16, 2},
        {kind::ull, "0x10", 10, 0, 1},
        {kind::ull, "777", 8, 511, 3},
        {kind::ull, "fF", 16, 255, 2},
        {kind::ull, "18446744073709551615", 10, -1, 20},
        {kind::ull, "99999999999999999999", 10, s64(7766279631452241919ull), 20},  // wraps
        {kind::ull, "123456789abcdef01", 16, s64(0x23456789abcdef01ull), 17},
        // 32-bit results, as on the image
        {kind::ul, "4294967295", 10, 4294967295, 10},
        {kind::ul, "4294967296", 10, 0, 10},
        {kind::l, "-7", 10, -7, 2},
        {kind::l, "-", 10, 0, 1},
        {kind::l, "-0x10", 0, -16, 5},
        {kind::l, "-2147483648", 10, -2147483647 - 1, 11},
        {kind::l, "2147483648", 10, -2147483647 - 1, 10},
        {kind::l, "4294967295", 10, -1, 10},
        {kind::ll, "-9223372036854775808", 10, INT64_MIN, 20},
        {kind::ll, "4294967296", 10, 4294967296, 10},
        {kind::ll, "--1", 10, 0, 1},
    };
    for (const auto& t : cases) {
        char* end = nullptr;
        EXPECT_EQ(run_strto(t.k, t.text, t.base, &end), t.value) << t.text << " base " << t.base;
        EXPECT_EQ(size_t(end - t.text), t.end) << t.text << " base " << t.base;
        EXPECT_EQ(run_strto(t.k, t.text, t.base, nullptr), t.value) << t.text << " without end";
    }
}

TEST(SimpleStrtox, CharacterLimitCoversPrefixAndDigits)
{
    struct {
        const char* text;
        size_t limit;
        unsigned base;
        u64 value;
        size_t end;
    } const cases[] = {
        {"12345", 3, 10, 123, 3},
        {"12345", 1, 10, 1, 1},
        {"0x1f", 3, 16, 1, 3},
        {"0x1f", 2, 16, 0, 2},  // room for the prefix only: consumed, nothing converted
        {"0x1f", 1, 16, 0, 1},
        {"0x1f", 3, 0, 1, 3},
    };
    for (const auto& t : cases) {
        char* end = nullptr;
        EXPECT_EQ(simple_parse_u64(t.text, t.limit, &end, t.base), t.value) << t.text << " " << t.limit;
        EXPECT_EQ(size_t(end - t.text), t.end) << t.text << " " << t.limit;
    }
}

// The reference needs a 128-bit type, which 32-bit hosts lack; the 64-bit build runs this.
#ifdef __SIZEOF_INT128__
using u128 = unsigned __int128;

std::string decimal(u128 v)
{
    std::string s;
    do {
        s.insert(s.begin(), char('0' + int(v % 10)));
        v /= 10;
    } while (v);
    return s;
}

TEST(SimpleStrtox, DigitScannerFlagsOverflowAtTheTopOf64Bits)
{
    // Exact 128-bit arithmetic decides what the scanner must report, digit for digit, across
    // the 64-bit boundary in each base.
    const u128 top = u128(1) << 64;
    for (unsigned base : {8u, 10u, 16u}) {
        for (int delta = -40; delta <= 40; delta++) {
            u128 v = top + delta;
            std::string text;
            if (base == 10) {
                text = decimal(v);
            } else {
                for (u128 w = v; w; w /= base)
                    text.insert(text.begin(), "0123456789abcdef"[unsigned(w % base)]);
            }
            u64 res = 0;
            unsigned rv = parse_integer_digits(text.c_str(), base, PARSE_INTEGER_NO_LIMIT, &res);
            EXPECT_EQ(rv & ~KSTRTOX_OVERFLOW, text.size()) << text;
            EXPECT_EQ(bool(rv & KSTRTOX_OVERFLOW), v >= top) << text << " base " << base;
            EXPECT_EQ(res, u64(v)) << text << " base " << base;
        }
    }
    // Overflow is sticky and the count still covers every digit.
    u64 res;
    const char* forty = "1234567890123456789012345678901234567890";
    EXPECT_EQ(parse_integer_digits(forty, 10, PARSE_INTEGER_NO_LIMIT, &res), 40u | KSTRTOX_OVERFLOW);
    EXPECT_EQ(parse_integer_digits("12", 10, 0, &res), 0u);
    EXPECT_EQ(res, 0u);
}
#endif  // __SIZEOF_INT128__

// ---- cmdline_next_arg ----

using item = std::pair<std::string, std::optional<std::string>>;

std::vector<item> split_items(const char* text)
{
    std::vector<char> buf(text, text + strlen(text) + 1);
    std::vector<item> items;
    char* rest = buf.data();
    while (*rest) {
        char *param, *val;
        rest = cmdline_next_arg(rest, &param, &val);
        items.emplace_back(param, val ? std::optional<std::string>(val) : std::nullopt);
    }
    return items;
}

TEST(CmdlineNextArg, SplitsItemsNamesAndValues)
{
    const auto none = std::nullopt;
    struct {
        const char* text;
        std::vector<item> items;
    } const cases[] = {
        {"a b=c  d", {{"a", none}, {"b", "c"}, {"d", none}}},
        {"root=/dev/mtdblock2 rw", {{"root", "/dev/mtdblock2"}, {"rw", none}}},
        {"x=\"a b\" y", {{"x", "a b"}, {"y", none}}},      // quoted value loses its quotes
        {"\"two words\" z", {{"two words", none}, {"z", none}}},
        {"\"k=v w\"", {{"k", "v w"}}},                       // whole item quoted
        {"a\"b c\"d e", {{"a\"b c\"d", none}, {"e", none}}},  // inner quotes stay
        {"a=b\"c d\"", {{"a", "b\"c d\""}}},
        {"a=\"b", {{"a", "b"}}},                             // no closing quote
        {"k=\"\"", {{"k", ""}}},
        {"k= v", {{"k", ""}, {"v", none}}},
        {"=x y", {{"=x", none}, {"y", none}}},  // '=' first is part of the name
        {"=a=b", {{"=a", "b"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"a\tb\nc\xa0" "d\v\fe\r", {{"a", none}, {"b", none}, {"c", none}, {"d", none}, {"e", none}}},
        {"last   ", {{"last", none}}},
        {"\"", {{"", none}}},
    };
    for (const auto& t : cases)
        EXPECT_EQ(split_items(t.text), t.items) << t.text;
}

TEST(CmdlineNextArg, ReturnsStartOfNextItem)
{
    char buf[] = "a=1 \t\xa0 b";
    char *param, *val;
    char* rest = cmdline_next_arg(buf, &param, &val);
    EXPECT_EQ(rest, buf + 7);
    // The separator was cut, the white space after it left alone.
    EXPECT_EQ(buf[3], '\0');
    EXPECT_EQ(buf[4], '\t');
    EXPECT_EQ(cmdline_next_arg(rest, &param, &val), buf + 8);
    EXPECT_STREQ(param, "b");
}

TEST(CmdlineNextArg, LoneQuoteStaysInsideTheItem)
{
    char buf[] = "\"";
    char *param, *val;
    cmdline_next_arg(buf, &param, &val);
    EXPECT_EQ(buf[0], '"');
    EXPECT_EQ(param, buf + 1);
}

// ---- get_option / get_options ----

TEST(GetOption, ResultValueAndCursor)
{
    struct {
        const char* text;
        int result;
        int value;
        size_t cursor;
    } const cases[] = {
        {"5,", 2, 5, 2},
        {"5,6", 2, 5, 2},
        {"5-9", 3, 5, 1},
        {"5", 1, 5, 1},
        {"5 x", 1, 5, 1},
        {"0x10", 1, 16, 4},
        {"010", 1, 8, 3},
        {"-7,1", 2, -7, 3},
        {"abc", 0, 0, 0},
        {",5", 0, 0, 0},
        {"-", 0, 0, 0},  // a sign without digits is no number
        {"-x", 0, 0, 0},
    };
    for (const auto& t : cases) {
        char* cur = const_cast<char*>(t.text);
        int v = 12345;
        EXPECT_EQ(get_option(&cur, &v), t.result) << t.text;
        EXPECT_EQ(v, t.value) << t.text;
        EXPECT_EQ(size_t(cur - t.text), t.cursor) << t.text;
    }
}

TEST(GetOption, EmptyOrNullTextReadsNothing)
{
    int v = 12345;
    char* cur = nullptr;
    EXPECT_EQ(get_option(&cur, &v), 0);
    char empty[] = "";
    cur = empty;
    EXPECT_EQ(get_option(&cur, &v), 0);
    EXPECT_EQ(cur, empty);
    EXPECT_EQ(v, 12345);
}

TEST(GetOptions, CountValuesAndStop)
{
    struct {
        const char* text;
        int nints;
        std::vector<int> values;
        size_t stop;
    } const cases[] = {
        {"1-4,7", 10, {1, 2, 3, 4, 7}, 5},
        {"3-3", 10, {3}, 3},
        {"1-10", 4, {1, 2, 3}, 2},  // the range runs past the last slot
        {"1-4", 4, {1, 2, 3}, 2},
        {"1-3", 4, {1, 2, 3}, 3},   // the upper bound just fits
        {"1,2,3,4,5", 3, {1, 2}, 4},
        {"5-2,8", 10, {}, 2},       // a falling range ends the list without its start
        {"8,5-2", 10, {8}, 4},
        {"4,x", 10, {4}, 2},
        {"4 5", 10, {4}, 1},
        {"0x10,-2,010", 10, {16, -2, 8}, 11},
        {"2-4-6", 10, {2, 3, 4, 5, 6}, 5},
        {"-3--1", 10, {-3, -2, -1}, 5},
        {"", 10, {}, 0},
        {"7", 1, {}, 0},
        {"7", 0, {}, 0},
        // bounds at the ends of int: the span is wider than int
        {"-2147483648-2147483647", 4, {-2147483647 - 1, -2147483647, -2147483646}, 12},
    };
    for (const auto& t : cases) {
        // Exactly as many slots as promised (at least slot 0), so a write past them is caught.
        std::vector<int> ints(size_t(std::max(t.nints, 1)), -999);
        char* stop = get_options(t.text, t.nints, ints.data());
        ASSERT_EQ(ints[0], int(t.values.size())) << t.text << " nints " << t.nints;
        std::vector<int> got(ints.begin() + 1, ints.begin() + 1 + ints[0]);
        EXPECT_EQ(got, t.values) << t.text << " nints " << t.nints;
        EXPECT_EQ(size_t(stop - t.text), t.stop) << t.text << " nints " << t.nints;
    }
}

// ---- memparse ----

TEST(Memparse, SizeSuffixesAndEnd)
{
    struct {
        const char* text;
        u64 value;
        size_t end;
    } const cases[] = {
        {"64K", 65536, 3},
        {"64k", 65536, 3},
        {"10x", 10, 2},
        {"1m", 1ull << 20, 2},
        {"2G", 2ull << 30, 2},
        {"3t", 3ull << 40, 2},
        {"5P", 5ull << 50, 2},
        {"1e", 1ull << 60, 2},
        {"16E", 0, 3},  // shifted out: wraps
        {"0x10k", 16384, 5},
        {"0x1e", 30, 4},  // 'e' is a hex digit here, not a suffix
        {"010M", 8ull << 20, 4},
        {"128KB", 131072, 4},  // one suffix character only
        {"4096", 4096, 4},
        {"", 0, 0},
        {"K", 0, 1},
    };
    for (const auto& t : cases) {
        char* end = nullptr;
        EXPECT_EQ(memparse(t.text, &end), t.value) << t.text;
        EXPECT_EQ(size_t(end - t.text), t.end) << t.text;
        EXPECT_EQ(memparse(t.text, nullptr), t.value) << t.text;
    }
}

// ---- option_list_contains ----

TEST(OptionListContains, WholeElementsOnly)
{
    struct {
        const char* list;
        const char* word;
        int result;
    } const cases[] = {
        {"mirror", "mirror", 1},
        {"mirrored", "mirror", 0},  // prefix of the sole element
        {"mirrored,mirror", "mirror", 1},
        {"a,mirror,b", "mirror", 1},
        {"mirror,b", "mirror", 1},
        {"amirror", "mirror", 0},
        {"a,amirror", "mirror", 0},
        {"relaxed,strict", "strict", 1},
        {"mir", "mirror", 0},
        {"", "a", 0},
    };
    for (const auto& t : cases)
        EXPECT_EQ(option_list_contains(t.list, t.word), t.result) << t.list << " / " << t.word;
}

// ---- argv_split ----

TEST(ArgvSplit, WordsCountAndTerminator)
{
    struct {
        const char* text;
        std::vector<std::string> words;
    } const cases[] = {
        {"/sbin/poweroff", {"/sbin/poweroff"}},
        {"/sbin/reboot -f", {"/sbin/reboot", "-f"}},
        {"  a  b\tc\n", {"a", "b", "c"}},
        {"x\xa0y", {"x", "y"}},
        {"\"a b\"", {"\"a", "b\""}},  // no quoting: only white space splits
        {"", {}},
        {" \t\n\v\f\r\xa0", {}},
    };
    for (const auto& t : cases) {
        int argc = -1;
        char** argv = argv_split(GFP_KERNEL, t.text, &argc);
        ASSERT_NE(argv, nullptr) << t.text;
        EXPECT_EQ(argc, int(t.words.size())) << t.text;
        std::vector<std::string> got;
        for (int i = 0; i < argc; i++)
            got.emplace_back(argv[i]);
        EXPECT_EQ(got, t.words) << t.text;
        EXPECT_EQ(argv[argc], nullptr) << t.text;
        argv_free(argv);
    }
}

TEST(ArgvSplit, WorksOnACopyAndCountIsOptional)
{
    char text[] = "echo hi";
    char** argv = argv_split(GFP_KERNEL, text, nullptr);
    ASSERT_NE(argv, nullptr);
    EXPECT_STREQ(argv[0], "echo");
    EXPECT_STREQ(argv[1], "hi");
    EXPECT_EQ(argv[2], nullptr);
    EXPECT_STREQ(text, "echo hi");
    EXPECT_FALSE(argv[0] >= text && argv[0] < text + sizeof(text));
    argv_free(argv);
    argv_free(nullptr);
}

}  // namespace
