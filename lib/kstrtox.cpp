// Base detection and the digit scanner behind every text-to-integer conversion.
#include <varnu/compiler.h>
#include <varnu/ctype.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/kstrtox.h>
#include <varnu/uaccess.h>

namespace varnu {

const char* integer_text_base_prefix(const char* s, unsigned int* base)
{
    if (*base == 0) {
        // "0x" only means hexadecimal when a hex digit follows; otherwise the "0" is an
        // octal number and parsing stops at the "x".
        if (s[0] == '0') {
            if (_tolower(s[1]) == 'x' && isxdigit(s[2]))
                *base = 16;
            else
                *base = 8;
        } else {
            *base = 10;
        }
    }
    if (*base == 16 && s[0] == '0' && _tolower(s[1]) == 'x')
        s += 2;
    return s;
}

namespace {

// Digits go up to base 16; a base above that would let other characters (the NUL among them)
// pass as digits and run the scan off the end of the text, so it scans nothing.
constexpr unsigned int MAX_DIGIT_BASE = 16;
constexpr unsigned int NOT_A_DIGIT = ~0u;

// The digit value of `c`, or a value that is a digit of no base for anything else.
unsigned int digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return unsigned(c - '0');
    unsigned char lc = _tolower(c);
    if (lc >= 'a' && lc <= 'f')
        return unsigned(lc - 'a' + 10);
    return NOT_A_DIGIT;
}

// *value = *value * base + digit, modulo 2^64; true when the exact result needs more than 64
// bits. Worked in 32-bit halves because the image has no 64-bit division to compare against
// (2^64 - 1 - digit) / base; with base <= 16 no partial product comes near 64 bits.
bool mul_add_overflows(u64* value, unsigned int base, unsigned int digit)
{
    u64 lo = u64(u32(*value)) * base + digit;
    u64 hi = (*value >> 32) * base + (lo >> 32);
    *value = (hi << 32) | u32(lo);
    return (hi >> 32) != 0;
}

}  // namespace

unsigned int parse_integer_digits(const char* s, unsigned int base, size_t max_chars, u64* res)
{
    u64 value = 0;
    unsigned int count = 0;
    bool overflow = false;

    if (base > MAX_DIGIT_BASE)
        max_chars = 0;
    for (; max_chars; max_chars--, s++, count++) {
        unsigned int digit = digit_value(*s);
        if (digit >= base)
            break;
        // Below 2^60 even base 16 with digit 15 cannot leave 64 bits.
        if (unlikely(value >> 60)) {
            if (mul_add_overflows(&value, base, digit))
                overflow = true;
        } else {
            value = value * base + digit;
        }
    }
    *res = value;
    return count | (overflow ? KSTRTOX_OVERFLOW : 0);
}

// ---- strict conversions ------------------------------------------------------------------

int kstrtoull_parse(const char* s, unsigned int base, u64* res)
{
    u64 value;
    s = integer_text_base_prefix(s, &base);
    unsigned int rv = parse_integer_digits(s, base, PARSE_INTEGER_NO_LIMIT, &value);
    if (rv & KSTRTOX_OVERFLOW)
        return -ERANGE;
    rv &= ~KSTRTOX_OVERFLOW;
    if (rv == 0)
        return -EINVAL;
    s += rv;
    // One newline is what a shell's echo adds; nothing else may follow.
    if (*s == '\n')
        s++;
    if (*s)
        return -EINVAL;
    *res = value;
    return 0;
}

int kstrtoull(const char* s, unsigned int base, u64* res)
{
    if (s[0] == '+')
        s++;
    return kstrtoull_parse(s, base, res);
}

int kstrtoll(const char* s, unsigned int base, s64* res)
{
    u64 tmp;
    int rv;

    if (s[0] == '-') {
        rv = kstrtoull_parse(s + 1, base, &tmp);
        if (rv < 0)
            return rv;
        if (tmp > u64(1) << 63)
            return -ERANGE;
        *res = s64(0 - tmp);
    } else {
        rv = kstrtoull(s, base, &tmp);
        if (rv < 0)
            return rv;
        if (tmp >= u64(1) << 63)
            return -ERANGE;
        *res = s64(tmp);
    }
    return 0;
}

namespace {

template <typename T>
int kstrto_unsigned(const char* s, unsigned int base, T* res)
{
    u64 tmp;
    int rv = kstrtoull(s, base, &tmp);
    if (rv < 0)
        return rv;
    if (tmp != u64(T(tmp)))
        return -ERANGE;
    *res = T(tmp);
    return 0;
}

template <typename T>
int kstrto_signed(const char* s, unsigned int base, T* res)
{
    s64 tmp;
    int rv = kstrtoll(s, base, &tmp);
    if (rv < 0)
        return rv;
    if (tmp != s64(T(tmp)))
        return -ERANGE;
    *res = T(tmp);
    return 0;
}

}  // namespace

int _kstrtoul(const char* s, unsigned int base, unsigned long* res)
{
    u32 v;
    int rv = kstrto_unsigned<u32>(s, base, &v);
    if (rv == 0)
        *res = v;
    return rv;
}

int _kstrtol(const char* s, unsigned int base, long* res)
{
    s32 v;
    int rv = kstrto_signed<s32>(s, base, &v);
    if (rv == 0)
        *res = v;
    return rv;
}

int kstrtouint(const char* s, unsigned int base, unsigned int* res) { return kstrto_unsigned(s, base, res); }
int kstrtoint(const char* s, unsigned int base, int* res) { return kstrto_signed(s, base, res); }
int kstrtou16(const char* s, unsigned int base, u16* res) { return kstrto_unsigned(s, base, res); }
int kstrtos16(const char* s, unsigned int base, s16* res) { return kstrto_signed(s, base, res); }
int kstrtou8(const char* s, unsigned int base, u8* res) { return kstrto_unsigned(s, base, res); }
int kstrtos8(const char* s, unsigned int base, s8* res) { return kstrto_signed(s, base, res); }

int kstrtobool(const char* s, bool* res)
{
    if (!s)
        return -EINVAL;
    switch (s[0]) {
    case 'y': case 'Y': case '1':
        *res = true;
        return 0;
    case 'n': case 'N': case '0':
        *res = false;
        return 0;
    case 'o': case 'O':
        switch (s[1]) {
        case 'n': case 'N':
            *res = true;
            return 0;
        case 'f': case 'F':
            *res = false;
            return 0;
        }
        break;
    }
    return -EINVAL;
}

// ---- text from user memory ------------------------------------------------------------

namespace {

// Characters taken from user memory: sign, one per bit of the type, newline. Whatever follows
// is not looked at, so a number padded beyond the limit fails instead of being read in part.
constexpr size_t USER_TEXT_BOOL = 3;
constexpr size_t USER_TEXT_8 = 10;
constexpr size_t USER_TEXT_16 = 18;
constexpr size_t USER_TEXT_32 = 34;
constexpr size_t USER_TEXT_64 = 66;

template <size_t Limit, typename Parse>
int parse_from_user(const char __user* s, size_t count, Parse parse)
{
    char buf[Limit + 1];
    count = min(count, Limit);
    if (user_copy_in(buf, s, count))
        return -EFAULT;
    buf[count] = '\0';
    return parse(buf);
}

}  // namespace

int kstrtoull_from_user(const char __user* s, size_t count, unsigned int base, u64* res)
{
    return parse_from_user<USER_TEXT_64>(s, count, [&](const char* t) { return kstrtoull(t, base, res); });
}

int kstrtoll_from_user(const char __user* s, size_t count, unsigned int base, s64* res)
{
    return parse_from_user<USER_TEXT_64>(s, count, [&](const char* t) { return kstrtoll(t, base, res); });
}

int kstrtoul_from_user(const char __user* s, size_t count, unsigned int base, unsigned long* res)
{
    return parse_from_user<USER_TEXT_32>(s, count, [&](const char* t) { return _kstrtoul(t, base, res); });
}

int kstrtol_from_user(const char __user* s, size_t count, unsigned int base, long* res)
{
    return parse_from_user<USER_TEXT_32>(s, count, [&](const char* t) { return _kstrtol(t, base, res); });
}

int kstrtouint_from_user(const char __user* s, size_t count, unsigned int base, unsigned int* res)
{
    return parse_from_user<USER_TEXT_32>(s, count, [&](const char* t) { return kstrtouint(t, base, res); });
}

int kstrtoint_from_user(const char __user* s, size_t count, unsigned int base, int* res)
{
    return parse_from_user<USER_TEXT_32>(s, count, [&](const char* t) { return kstrtoint(t, base, res); });
}

int kstrtou16_from_user(const char __user* s, size_t count, unsigned int base, u16* res)
{
    return parse_from_user<USER_TEXT_16>(s, count, [&](const char* t) { return kstrtou16(t, base, res); });
}

int kstrtos16_from_user(const char __user* s, size_t count, unsigned int base, s16* res)
{
    return parse_from_user<USER_TEXT_16>(s, count, [&](const char* t) { return kstrtos16(t, base, res); });
}

int kstrtou8_from_user(const char __user* s, size_t count, unsigned int base, u8* res)
{
    return parse_from_user<USER_TEXT_8>(s, count, [&](const char* t) { return kstrtou8(t, base, res); });
}

int kstrtos8_from_user(const char __user* s, size_t count, unsigned int base, s8* res)
{
    return parse_from_user<USER_TEXT_8>(s, count, [&](const char* t) { return kstrtos8(t, base, res); });
}

int kstrtobool_from_user(const char __user* s, size_t count, bool* res)
{
    return parse_from_user<USER_TEXT_BOOL>(s, count, [&](const char* t) { return kstrtobool(t, res); });
}

}  // namespace varnu
