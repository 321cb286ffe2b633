// The formatted output engine: conversions, flags, truncation into short buffers, the decimal
// writer against the host's printf, the once-only warnings and the allocating variants.

// The standard headers come first: the kernel's attribute macros would otherwise rewrite
// identifiers inside them.
#include <gtest/gtest.h>

#include <host_console.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <optional>
#include <string>
#include <vector>

#include <varnu/err.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>

#include "format_check.h"

namespace {

using namespace std::string_literals;
using varnu::u64;

constexpr u64 U64_MAX = std::numeric_limits<u64>::max();
constexpr int64_t S64_MIN = std::numeric_limits<int64_t>::min();
constexpr int64_t S64_MAX = std::numeric_limits<int64_t>::max();
using format_check::SENTINEL;

// Formats into exactly `size` bytes of heap (so that the sanitizer sees any overrun) and
// returns the result and the bytes.
using format_check::check_format;
using format_check::format_case;

const char* const null_string = nullptr;

TEST(VsprintfTest, ConversionsFlagsAndTruncation)
{
    const format_case cases[] = {
        // Literal text and '%'.
        FORMAT_CASE("", ""),
        FORMAT_CASE("plain text", "plain text"),
        FORMAT_CASE("100%", "100%%"),
        FORMAT_CASE("%", "%5%"),
        // Width, justification, sign and zero padding.
        FORMAT_CASE("   42", "%5d", 42),
        FORMAT_CASE("42   |", "%-5d|", 42),
        FORMAT_CASE("-0042", "%05d", -42),
        FORMAT_CASE("+5", "%+d", 5),
        FORMAT_CASE(" 5", "% d", 5),
        FORMAT_CASE("+5", "%+ d", 5),
        FORMAT_CASE("-5", "% d", -5),
        FORMAT_CASE("5", "%+u", 5u),
        FORMAT_CASE("+0005", "%+05d", 5),
        FORMAT_CASE("+5   |", "%-+5d|", 5),
        FORMAT_CASE("5    ", "%-05d", 5),
        // Precision.
        FORMAT_CASE("005", "%.3d", 5),
        FORMAT_CASE("0", "%.0d", 0),
        FORMAT_CASE("00000005", "%08.3d", 5),
        FORMAT_CASE("   000ab", "%8.5x", 0xab),
        FORMAT_CASE("-007", "%.3d", -7),
        // Bases and the alternate form.
        FORMAT_CASE("0x0", "%#x", 0),
        FORMAT_CASE("0", "%#o", 0),
        FORMAT_CASE("010", "%#o", 8),
        FORMAT_CASE("0XFF", "%#X", 255),
        FORMAT_CASE("0x000000ff", "%#010x", 255),
        FORMAT_CASE("      0xff", "%#10x", 255),
        FORMAT_CASE("0xff      |", "%-#10x|", 255),
        FORMAT_CASE("  010", "%#5o", 8),
        FORMAT_CASE("    0", "%#5o", 0),  // no prefix for zero, so no column taken for it
        FORMAT_CASE("deadbeef DEADBEEF", "%x %X", 0xdeadbeefu, 0xdeadbeefu),
        FORMAT_CASE("ffffffff", "%x", -1),
        FORMAT_CASE("-2147483648 2147483647", "%d %i", INT32_MIN, INT32_MAX),
        FORMAT_CASE("4294967295", "%u", UINT32_MAX),
        // Length qualifiers.
        FORMAT_CASE("34", "%hhx", 0x1234),
        FORMAT_CASE("-128 255", "%hhd %hhu", 0x80, 0x1ff),
        FORMAT_CASE("-32768", "%hd", 0x18000),
        FORMAT_CASE("9029", "%hu", 0x12345),
        FORMAT_CASE("-9223372036854775808", "%lld", S64_MIN),
        FORMAT_CASE("9223372036854775807", "%lld", S64_MAX),
        FORMAT_CASE("18446744073709551615", "%llu", U64_MAX),
        FORMAT_CASE("18446744073709551615", "%Lu", U64_MAX),
        FORMAT_CASE("ffffffffffffffff", "%llx", U64_MAX),
        FORMAT_CASE("01777777777777777777777", "%#llo", U64_MAX),
        FORMAT_CASE("-1 -1 12345", "%ld %zd %zu", -1L, ssize_t(-1), size_t(12345)),
        FORMAT_CASE("-3", "%td", ptrdiff_t(-3)),
        // Width and precision from the arguments.
        FORMAT_CASE("   42", "%*d", 5, 42),
        FORMAT_CASE("42   |", "%*d|", -5, 42),
        FORMAT_CASE("42   |", "%0*d|", -5, 42),
        FORMAT_CASE("   005", "%*.*d", 6, 3, 5),
        FORMAT_CASE("7", "%.*d", -1, 7),
        FORMAT_CASE("|", "%.*s|", -1, "abc"),  // a negative precision means 0, not "none"
        FORMAT_CASE("ab", "%.*s", 2, "abc"),
        // Strings.
        FORMAT_CASE("hello, world", "%s", "hello, world"),
        FORMAT_CASE("abc", "%.s", "abc"),
        FORMAT_CASE("abc", "%.3s", "abcdef"),
        FORMAT_CASE("   ab", "%5s", "ab"),
        FORMAT_CASE("ab   |", "%-5s|", "ab"),
        FORMAT_CASE("   ab", "%5.2s", "abc"),
        FORMAT_CASE("   ab", "%05s", "ab"),  // never zero-padded
        FORMAT_CASE("       abc", "%10s", "abc"),
        FORMAT_CASE("(null)", "%s", null_string),
        FORMAT_CASE("    (null)", "%10s", null_string),
        FORMAT_CASE("(nu", "%.3s", null_string),
        FORMAT_CASE("(efault)|", "%s|", reinterpret_cast<const char*>(1)),
        FORMAT_CASE("(efault)|", "%s|", reinterpret_cast<const char*>(4095)),
        FORMAT_CASE("(efault)", "%s", varnu::ERR_PTR<const char>(-5)),
        // Characters.
        FORMAT_CASE("  x", "%3c", 'x'),
        FORMAT_CASE("x  |", "%-3c|", 'x'),
        FORMAT_CASE("a\0b"s, "a%cb", 0),
        FORMAT_CASE("x", "%c", 0x178),
        // An unsupported conversion ends the output; what came before stays.
        FORMAT_CASE("ab", "ab%nc", nullptr),
        FORMAT_CASE("ab", "ab%qc%d", 5),
        FORMAT_CASE("ab", "ab%"),
        FORMAT_CASE("x", "x%zzd", size_t(1)),
        FORMAT_CASE("1 ", "%d %hhhd", 1, 2),
        // Several conversions in one format.
        FORMAT_CASE("key=value n=-12 c=z 0x1f", "%s=%s n=%d c=%c %#x", "key", "value", -12, 'z',
                    0x1f),
    };
    for (const format_case& c : cases)
        check_format(c);
}

// Width of a pointer's hex digits on this build.
constexpr int PTR_DIGITS = 2 * sizeof(void*);

std::string padded(const std::string& s, int width, char pad = ' ')
{
    return std::string(width > int(s.size()) ? width - s.size() : 0, pad) + s;
}

TEST(VsprintfTest, PointersRawHashedAndUnknownLetters)
{
    char err_hex[32];
    std::snprintf(err_hex, sizeof(err_hex), "%lx", (unsigned long)varnu::ERR_PTR(-22));
    const std::string ptrval = padded("(ptrval)", PTR_DIGITS);
    const format_case cases[] = {
        FORMAT_CASE(padded("1234", PTR_DIGITS, '0'), "%px", reinterpret_cast<void*>(0x1234)),
        FORMAT_CASE("      1234", "%10px", reinterpret_cast<void*>(0x1234)),
        FORMAT_CASE("1234      |", "%-10px|", reinterpret_cast<void*>(0x1234)),
        // Null and error values are no secret; every other bare %p waits for the hash key.
        FORMAT_CASE(padded("0", PTR_DIGITS, '0'), "%p", nullptr),
        FORMAT_CASE(err_hex, "%p", varnu::ERR_PTR(-22)),
        FORMAT_CASE(ptrval, "%p", reinterpret_cast<void*>(0x1234)),
        FORMAT_CASE(ptrval, "%20p", reinterpret_cast<void*>(0x1234)),
        // The letters and digits after the conversion belong to it, known or not.
        FORMAT_CASE("0x1234|", "%pSfoo|", reinterpret_cast<void*>(0x1234)),
        FORMAT_CASE(ptrval + "|", "%p5|", reinterpret_cast<void*>(0x1234)),
        FORMAT_CASE(padded("1234", PTR_DIGITS, '0') + "-", "%pxyz9-",
                    reinterpret_cast<void*>(0x1234)),
        FORMAT_CASE(ptrval + " 7", "%p %d", reinterpret_cast<void*>(0x1234), 7),
    };
    for (const format_case& c : cases)
        check_format(c);
}

TEST(VsprintfTest, CountingVariantsReportWhatWasStored)
{
    char buf[16];
    memset(buf, SENTINEL, sizeof(buf));
    EXPECT_EQ(varnu::scnprintf(buf, 5, "%s", "123456789"), 4);
    EXPECT_STREQ(buf, "1234");
    EXPECT_EQ(varnu::scnprintf(buf, 9, "%s", "123456789"), 8);
    EXPECT_EQ(varnu::scnprintf(buf, 10, "%s", "123456789"), 9);
    EXPECT_EQ(varnu::scnprintf(buf, 1, "%s", "123456789"), 0);
    EXPECT_EQ(buf[0], '\0');
    buf[0] = SENTINEL;
    EXPECT_EQ(varnu::scnprintf(buf, 0, "%s", "123456789"), 0);
    EXPECT_EQ(buf[0], SENTINEL);

    EXPECT_EQ(varnu::sprintf(buf, "%d-%s", 5, "x"), 3);
    EXPECT_STREQ(buf, "5-x");
}

// ---- the decimal writer -----------------------------------------------------------------

// Random values of random bit length, so that every digit count turns up often.
class wide_random {
public:
    explicit wide_random(uint32_t seed) : rng_(seed) {}

    u64 bits(int lo, int hi)
    {
        int n = std::uniform_int_distribution<int>(lo, hi)(rng_);
        if (n == 0)
            return 0;
        u64 v = rng_();
        v = n == 64 ? v : v & ((u64(1) << n) - 1);
        return v | (u64(1) << (n - 1));
    }

private:
    std::mt19937_64 rng_;
};

std::vector<u64> decimal_edges()
{
    std::vector<u64> v = {0, U64_MAX, U64_MAX - 1, 0xffffffffffff, 0xffff0000ffff0000,
                          0x0000ffffffffffff, 0xffffffff, 0x100000000};
    u64 p = 1;
    for (int k = 0; k <= 19; k++, p *= 10) {
        v.push_back(p);
        v.push_back(p - 1);
        v.push_back(p + 1);
    }
    for (int k = 0; k < 64; k++) {
        v.push_back(u64(1) << k);
        v.push_back((u64(1) << k) - 1);
    }
    return v;
}

TEST(VsprintfDecimalTest, SixtyFourBitDigitsMatchHostPrintf)
{
    std::vector<u64> values = decimal_edges();
    wide_random rnd(20240601);
    for (int i = 0; i < 300000; i++)
        values.push_back(rnd.bits(0, 64));

    char ours[32], host[32];
    for (u64 v : values) {
        int n = varnu::snprintf(ours, sizeof(ours), "%llu", (unsigned long long)v);
        int m = std::snprintf(host, sizeof(host), "%llu", (unsigned long long)v);
        ASSERT_EQ(std::string(ours, n), std::string(host, m));

        long long s = (long long)v;
        n = varnu::snprintf(ours, sizeof(ours), "%lld", s);
        m = std::snprintf(host, sizeof(host), "%lld", s);
        ASSERT_EQ(std::string(ours, n), std::string(host, m));

        unsigned u = unsigned(v);
        n = varnu::snprintf(ours, sizeof(ours), "%u", u);
        m = std::snprintf(host, sizeof(host), "%u", u);
        ASSERT_EQ(std::string(ours, n), std::string(host, m));

        n = varnu::u64_to_decimal_text(ours, sizeof(ours), v, 0);
        m = std::snprintf(host, sizeof(host), "%llu", (unsigned long long)v);
        ASSERT_EQ(std::string(ours, n), std::string(host, m));
    }
}

TEST(VsprintfDecimalTest, FixedWidthTextFitsOrIsRefused)
{
    struct dec_case {
        u64 value;
        unsigned width;
        size_t size;
        const char* expect;  // "" when refused
    };
    const dec_case cases[] = {
        {0, 0, 1, "0"},
        {7, 3, 3, "  7"},
        {12345, 8, 8, "   12345"},
        {12345, 3, 5, "12345"},  // a narrower width is no limit
        {12345, 0, 5, "12345"},
        {12345, 0, 4, ""},       // the digits do not fit
        {12345, 8, 7, ""},       // the width does not fit
        {0, 2, 1, ""},
        {100000000, 0, 9, "100000000"},
        {U64_MAX, 21, 21, " 18446744073709551615"},
        {U64_MAX, 0, 19, ""},
    };
    for (const dec_case& c : cases) {
        // One extra byte shows that no NUL is appended.
        std::vector<char> buf(c.size + 1, SENTINEL);
        int n = varnu::u64_to_decimal_text(buf.data(), c.size, c.value, c.width);
        EXPECT_EQ(std::string(buf.data(), n), c.expect) << c.value << " width " << c.width;
        EXPECT_EQ(buf[n], SENTINEL) << c.value << " width " << c.width;
    }
}

// ---- warnings ---------------------------------------------------------------------------

std::string printed;

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

using failure_list = std::vector<std::string>;

void check(failure_list& failures, bool ok, const std::string& what)
{
    if (!ok)
        failures.push_back(what);
}

struct warning_step {
    const char* name;
    const char* message;  // a prefix that both runs would print
    void (*run)(int round, failure_list& failures);
};

const warning_step warning_steps[] = {
    {"oversized size", "vsnprintf: buffer size ",
     [](int round, failure_list& f) {
         char buf[4] = {SENTINEL, SENTINEL, SENTINEL, SENTINEL};
         size_t size = size_t(INT32_MAX) + 1 + size_t(round);
         check(f, varnu::snprintf(buf, size, "abc") == 0, "oversized size returns 0");
         check(f, buf[0] == SENTINEL, "oversized size writes nothing");
     }},
    {"unsupported conversion", "Please remove unsupported %",
     [](int round, failure_list& f) {
         char buf[8];
         check(f, varnu::snprintf(buf, sizeof(buf), round ? "ab%wx" : "ab%nx", 1) == 2,
               "unsupported conversion ends the output");
         check(f, strcmp(buf, "ab") == 0, "unsupported conversion keeps the text before it");
     }},
    {"field width", "field width ",
     [](int round, failure_list& f) {
         // Not on the stack: a 32-bit host's stack lies within 8 MiB of the top of the address
         // space, where the cursor of an 8 MiB field would wrap.
         static char buf[4];
         int n = varnu::snprintf(buf, sizeof(buf), "%*d|", round ? -(1 << 24) : 1 << 24, 1);
         check(f, n == 8388607 + 1, "width clamps to 8388607");
         check(f, strcmp(buf, round ? "1  " : "   ") == 0, "clamped width keeps its side");
     }},
    {"precision", "precision ",
     [](int round, failure_list& f) {
         char buf[4];
         if (round == 0)
             check(f, varnu::snprintf(nullptr, 0, "%.*d", 1 << 16, 1) == 32767,
                   "precision clamps to 32767");
         else
             check(f, varnu::snprintf(buf, sizeof(buf), "%.*s|", -(1 << 16), "abc") == 1,
                   "negative precision clamps to 0");
     }},
};

// Each step runs twice; its warning must show after the first run only. Returns the number
// of failed checks, described on stderr.
int check_warnings_once()
{
    failure_list failures;
    printed.clear();
    std::optional<varnu::host::console_capture> log_capture;
    log_capture.emplace(&printed);
    // The limits themselves are in range.
    check(failures, varnu::snprintf(nullptr, 0, "%*d%*d", 8388607, 1, -8388607, 1) == 2 * 8388607,
          "widths of 8388607 are kept");
    check(failures, varnu::snprintf(nullptr, 0, "%.*d|%.*s|", 32767, 1, -32768, "abc") == 32769,
          "precisions of 32767 and -32768 are kept");
    varnu::printk(KERN_INFO "-- limits done\n");
    check(failures, count(printed, "[ cut here ]") == 0, "no warning at the limits:\n" + printed);

    for (const warning_step& s : warning_steps) {
        size_t before = printed.size();
        s.run(0, failures);
        // A line of its own also flushes a warning text that has no newline.
        varnu::printk(KERN_INFO "-- first run done\n");
        size_t middle = printed.size();
        s.run(1, failures);
        varnu::printk(KERN_INFO "-- second run done\n");
        std::string first = printed.substr(before, middle - before);
        std::string second = printed.substr(middle);
        check(failures, count(first, s.message) == 1 && count(first, "[ cut here ]") == 1,
              s.name + " warns on the first run:\n"s + first);
        check(failures, count(second, s.message) == 0 && count(second, "[ cut here ]") == 0,
              s.name + " stays quiet on the second run:\n"s + second);
    }
    log_capture.reset();
    // The exact texts of the first runs.
    check(failures, count(printed, "Please remove unsupported %n in format string\n") == 1,
          "unsupported conversion text:\n" + printed);
    check(failures, count(printed, "field width 16777216 too large") == 1,
          "field width text:\n" + printed);
    check(failures, count(printed, "precision 65536 too large") == 1,
          "precision text:\n" + printed);
    for (const std::string& f : failures)
        std::fprintf(stderr, "FAILED: %s\n", f.c_str());
    return int(failures.size());
}

// The once-flags are process-wide, so the check runs in a fresh copy of this binary where no
// other test can have used them up.
TEST(VsprintfWarningTest, EachConditionWarnsOnlyOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(check_warnings_once() ? 1 : 0), ::testing::ExitedWithCode(0), "");
}

// ---- allocating variants ----------------------------------------------------------------

char* call_kvasprintf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char* p = varnu::kvasprintf(varnu::GFP_KERNEL, fmt, ap);
    va_end(ap);
    return p;
}

const char* call_kvasprintf_const(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const char* p = varnu::kvasprintf_const(varnu::GFP_KERNEL, fmt, ap);
    va_end(ap);
    return p;
}

TEST(VsprintfAllocTest, AllocatedTextHoldsTheWholeOutput)
{
    std::string longer(300, 'q');
    char* p = call_kvasprintf("%s/%05d/%c", longer.c_str(), 42, '!');
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), longer + "/00042/!");
    varnu::kfree(p);

    // Short texts are formatted once into a scratch and copied, longer ones a second time:
    // every length around that boundary comes out whole.
    for (size_t len : {1, 94, 95, 96, 97, 98, 191, 192}) {
        SCOPED_TRACE(len);
        std::string text(len - 1, 'n');
        p = call_kvasprintf("%s%d", text.c_str(), 7);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::string(p), text + "7");
        varnu::kfree(p);
    }

    p = varnu::kasprintf(varnu::GFP_KERNEL, "%s", "");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "");
    varnu::kfree(p);
}

TEST(VsprintfAllocTest, ConstantTextIsSharedOtherTextCopied)
{
    static const char fixed[] = "no conversions here";
    const char* p = call_kvasprintf_const(fixed);
    EXPECT_EQ(p, fixed);
    varnu::kfree_const(p);

    // A bare "%s" of read-only data returns the argument itself.
    static const char literal[] = "literal name";
    p = call_kvasprintf_const("%s", literal);
    EXPECT_EQ(p, literal);
    varnu::kfree_const(p);

    // Writable text, and any other format, is a copy.
    char name[] = "writable";
    p = call_kvasprintf_const("%s", name);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p, name);
    EXPECT_STREQ(p, "writable");
    name[0] = 'W';
    EXPECT_STREQ(p, "writable");
    varnu::kfree_const(p);

    p = call_kvasprintf_const("%s%d", "eth", 0);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "eth0");
    varnu::kfree_const(p);
}

}  // namespace
