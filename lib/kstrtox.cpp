// Base detection and the digit scanner behind every text-to-integer conversion.
#include <varnu/compiler.h>
#include <varnu/ctype.h>
#include <varnu/kstrtox.h>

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

// The digit value of `c`, or 16 (never a valid digit) for anything else.
unsigned int digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return unsigned(c - '0');
    unsigned char lc = _tolower(c);
    if (lc >= 'a' && lc <= 'f')
        return unsigned(lc - 'a' + 10);
    return 16;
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

}  // namespace varnu
