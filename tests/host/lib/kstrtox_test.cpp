// Strict text-to-number conversions: the whole text is the number (one trailing newline
// allowed), every problem is an error, and a failed call leaves the destination alone.
#include <gtest/gtest.h>

#include <cstring>

#include <varnu/errno.h>
#include <varnu/kstrtox.h>

#include <host_uaccess.h>

namespace {

struct u64_case {
    const char* input;
    unsigned int base;
    int rc;
    unsigned long long value;
};

TEST(Kstrtoull, Table)
{
    const u64_case cases[] = {
        {"42", 10, 0, 42},
        {"42\n", 10, 0, 42},
        {"42\n\n", 10, -EINVAL, 0},
        {" 42", 10, -EINVAL, 0},
        {"42 ", 10, -EINVAL, 0},
        {"", 10, -EINVAL, 0},
        {"\n", 10, -EINVAL, 0},
        {"+42", 10, 0, 42},
        {"++42", 10, -EINVAL, 0},
        {"-42", 10, -EINVAL, 0},
        {"0x1F", 0, 0, 31},
        {"0X1f", 0, 0, 31},
        {"017", 0, 0, 15},
        {"0", 0, 0, 0},
        {"0x", 0, -EINVAL, 0},   // octal "0", then "x" left over
        {"0xg", 0, -EINVAL, 0},
        {"08", 0, -EINVAL, 0},
        {"0x10", 16, 0, 16},
        {"10", 16, 0, 16},
        {"0x", 16, -EINVAL, 0},  // prefix and no digits
        {"0x10", 10, -EINVAL, 0},
        {"777", 8, 0, 511},
        {"8", 8, -EINVAL, 0},
        {"18446744073709551615", 10, 0, ~0ULL},
        {"18446744073709551616", 10, -ERANGE, 0},
        {"1234567890123456789012345678901234567890", 10, -ERANGE, 0},
        {"ffffffffffffffff", 16, 0, ~0ULL},
        {"10000000000000000", 16, -ERANGE, 0},
        {"1777777777777777777777", 8, 0, ~0ULL},
        {"2000000000000000000000", 8, -ERANGE, 0},
        {"zz", 36, -EINVAL, 0},  // no bases above 16: nothing is a digit
    };
    for (const auto& c : cases) {
        varnu::u64 v = 0xdeadbeef;
        EXPECT_EQ(varnu::kstrtoull(c.input, c.base, &v), c.rc) << '"' << c.input << "\" base " << c.base;
        EXPECT_EQ(v, c.rc ? 0xdeadbeefULL : c.value) << '"' << c.input << "\" base " << c.base;
    }
}

struct s64_case {
    const char* input;
    int rc;
    long long value;
};

TEST(Kstrtoll, Table)
{
    const s64_case cases[] = {
        {"-9223372036854775808", 0, INT64_MIN},
        {"-9223372036854775809", -ERANGE, 0},
        {"9223372036854775807", 0, INT64_MAX},
        {"9223372036854775808", -ERANGE, 0},
        {"+5\n", 0, 5},
        {"-0", 0, 0},
        {"-", -EINVAL, 0},
        {"-+5", -EINVAL, 0},
        {"--5", -EINVAL, 0},
        {"-18446744073709551616", -ERANGE, 0},
    };
    for (const auto& c : cases) {
        varnu::s64 v = 77;
        EXPECT_EQ(varnu::kstrtoll(c.input, 10, &v), c.rc) << c.input;
        EXPECT_EQ(v, c.rc ? 77 : c.value) << c.input;
    }
}

// Narrow targets: one row per type boundary, through the templates below.
template <typename T, typename F>
void expect_narrow(F fn, const char* input, int rc, long long value)
{
    T v = T(99);
    EXPECT_EQ(fn(input, 10, &v), rc) << input;
    EXPECT_EQ((long long)v, rc ? 99 : value) << input;
}

TEST(KstrtoNarrow, RangeChecks)
{
    expect_narrow<int>(varnu::kstrtoint, "2147483647", 0, 2147483647);
    expect_narrow<int>(varnu::kstrtoint, "2147483648", -ERANGE, 0);
    expect_narrow<int>(varnu::kstrtoint, "-2147483648", 0, -2147483648LL);
    expect_narrow<int>(varnu::kstrtoint, "-2147483649", -ERANGE, 0);
    expect_narrow<unsigned int>(varnu::kstrtouint, "4294967295", 0, 4294967295LL);
    expect_narrow<unsigned int>(varnu::kstrtouint, "4294967296", -ERANGE, 0);
    expect_narrow<unsigned int>(varnu::kstrtouint, "-1", -EINVAL, 0);
    expect_narrow<unsigned long>(varnu::_kstrtoul, "4294967295", 0, 4294967295LL);
    expect_narrow<unsigned long>(varnu::_kstrtoul, "4294967296", -ERANGE, 0);  // 32 bits, as on the image
    expect_narrow<long>(varnu::_kstrtol, "-2147483648", 0, -2147483648LL);
    expect_narrow<long>(varnu::_kstrtol, "2147483648", -ERANGE, 0);
    expect_narrow<varnu::u16>(varnu::kstrtou16, "65535", 0, 65535);
    expect_narrow<varnu::u16>(varnu::kstrtou16, "65536", -ERANGE, 0);
    expect_narrow<varnu::s16>(varnu::kstrtos16, "-32768", 0, -32768);
    expect_narrow<varnu::s16>(varnu::kstrtos16, "32768", -ERANGE, 0);
    expect_narrow<varnu::u8>(varnu::kstrtou8, "255", 0, 255);
    expect_narrow<varnu::u8>(varnu::kstrtou8, "256", -ERANGE, 0);
    expect_narrow<varnu::s8>(varnu::kstrtos8, "-128", 0, -128);
    expect_narrow<varnu::s8>(varnu::kstrtos8, "-129", -ERANGE, 0);
    expect_narrow<varnu::s8>(varnu::kstrtos8, "127\n", 0, 127);
    expect_narrow<varnu::s8>(varnu::kstrtos8, "12x", -EINVAL, 0);
}

TEST(Kstrtobool, Table)
{
    const struct {
        const char* input;
        int rc;
        bool value;
    } cases[] = {
        {"1", 0, true},     {"y", 0, true},      {"Y", 0, true},     {"yes", 0, true},
        {"yellow", 0, true}, {"1\n", 0, true},   {"0", 0, false},    {"n", 0, false},
        {"N", 0, false},    {"no", 0, false},    {"0abc", 0, false}, {"on", 0, true},
        {"oN", 0, true},    {"Off", 0, false},   {"of", 0, false},   {"o", -EINVAL, false},
        {"ok", -EINVAL, false}, {"2", -EINVAL, false}, {"", -EINVAL, false}, {" y", -EINVAL, false},
    };
    for (const auto& c : cases) {
        bool v = !c.value;
        EXPECT_EQ(varnu::kstrtobool(c.input, &v), c.rc) << c.input;
        if (c.rc == 0)
            EXPECT_EQ(v, c.value) << c.input;
    }
    bool v = true;
    EXPECT_EQ(varnu::kstrtobool(nullptr, &v), -EINVAL);
    EXPECT_TRUE(v);
}

TEST(KstrtoFromUser, CopiesOnlyTheLimit)
{
    // A 20-character text: only the first 10 characters are looked at for 8 bits.
    const char padded[] = "12        34567890";
    varnu::u8 u8v = 0;
    EXPECT_EQ(varnu::kstrtou8_from_user(padded, 2, 10, &u8v), 0);
    EXPECT_EQ(u8v, 12);
    EXPECT_EQ(varnu::kstrtou8_from_user(padded, strlen(padded), 10, &u8v), -EINVAL);
    const char ten_digits_then_more[] = "0000000255999";
    EXPECT_EQ(varnu::kstrtou8_from_user(ten_digits_then_more, strlen(ten_digits_then_more), 10, &u8v), 0);
    EXPECT_EQ(u8v, 255);

    // 64 bits: 66 characters, enough for a sign, 64 binary-width digits and a newline.
    std::string long_zeros(65, '0');
    long_zeros += "7";
    varnu::u64 ull = 0;
    EXPECT_EQ(varnu::kstrtoull_from_user(long_zeros.c_str(), long_zeros.size(), 8, &ull), 0);
    EXPECT_EQ(ull, 7u);
    long_zeros += "1";  // the 67th character is not seen
    EXPECT_EQ(varnu::kstrtoull_from_user(long_zeros.c_str(), long_zeros.size(), 8, &ull), 0);
    EXPECT_EQ(ull, 7u);

    // The count, not a NUL, ends the user text.
    int iv = 0;
    EXPECT_EQ(varnu::kstrtoint_from_user("-123456", 3, 10, &iv), 0);
    EXPECT_EQ(iv, -12);

    bool b = false;
    EXPECT_EQ(varnu::kstrtobool_from_user("on\n", 3, &b), 0);
    EXPECT_TRUE(b);
    long l = 0;
    EXPECT_EQ(varnu::kstrtol_from_user("-2147483648\n", 12, 10, &l), 0);
    EXPECT_EQ(l, -2147483647L - 1);
    varnu::s16 s16v = 0;
    EXPECT_EQ(varnu::kstrtos16_from_user("40000", 5, 10, &s16v), -ERANGE);
}

TEST(KstrtoFromUser, FaultGivesEfault)
{
    static const char text[] = "123";
    varnu::host::user_unreadable = text + 1;
    varnu::host::user_unreadable_len = 1;
    unsigned int v = 5;
    EXPECT_EQ(varnu::kstrtouint_from_user(text, 3, 10, &v), -EFAULT);
    EXPECT_EQ(v, 5u);
    EXPECT_EQ(varnu::kstrtouint_from_user(text, 1, 10, &v), 0);  // stops before the fault
    EXPECT_EQ(v, 1u);
    varnu::host::user_unreadable = nullptr;
    varnu::host::user_unreadable_len = 0;
}

}  // namespace
