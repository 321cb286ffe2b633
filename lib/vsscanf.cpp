// The scanf engine. Lenient like the simple_strto parsers it is built on: it never reports
// overflow and stops quietly at the first mismatch, so callers judge success by the count.
#include <limits.h>
#include <stdarg.h>

#include <varnu/ctype.h>
#include <varnu/kstrtox.h>
#include <varnu/sprintf.h>

namespace varnu {

namespace {

const char* skip_white(const char* s)
{
    while (isspace(*s))
        s++;
    return s;
}

// Widths are read like printf widths and then held in 16 bits, so that an absurd width cannot
// overflow the count of characters still to copy.
int read_field_width(const char** fmt)
{
    u32 w = 0;
    while (isdigit(**fmt))
        w = w * 10 + u32(*(*fmt)++ - '0');
    return s16(u16(w));
}

// A 256-bit character set for %[.
struct char_set {
    u32 words[256 / 32];

    void add(unsigned char c) { words[c / 32] |= 1u << (c % 32); }
    void remove(unsigned char c) { words[c / 32] &= ~(1u << (c % 32)); }
    bool has(unsigned char c) const { return words[c / 32] & (1u << (c % 32)); }
    void invert()
    {
        for (u32& w : words)
            w = ~w;
    }
};

bool is_digit_of(char c, unsigned int base)
{
    switch (base) {
    case 16:
        return isxdigit(c);
    case 8:
        return c >= '0' && c <= '7';
    default:  // 10, and 0 (detection): every number starts with a decimal digit
        return isdigit(c);
    }
}

constexpr size_t NO_WIDTH_LIMIT = PARSE_INTEGER_NO_LIMIT;

}  // namespace

int vsscanf(const char* buf, const char* fmt, va_list args)
{
    const char* str = buf;
    int num = 0;

    while (*fmt) {
        // White space in the format matches any amount of white space, none included.
        if (isspace(*fmt)) {
            fmt = skip_white(fmt);
            str = skip_white(str);
            continue;
        }

        if (*fmt != '%') {
            if (*fmt++ != *str++)
                break;
            continue;
        }
        fmt++;

        // Assignment suppression skips one white-space separated word of input.
        if (*fmt == '*') {
            if (!*str)
                break;
            while (!isspace(*fmt) && *fmt != '%' && *fmt) {
                // A suppressed scanset is not supported: it would need the set parsed.
                if (*fmt++ == '[')
                    return num;
            }
            while (!isspace(*str) && *str)
                str++;
            continue;
        }

        int field_width = -1;
        if (isdigit(*fmt)) {
            field_width = read_field_width(&fmt);
            if (field_width <= 0)
                break;
        }

        // 'H' stands for hh, 'L' for ll (and L itself).
        int qualifier = -1;
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z') {
            qualifier = *fmt++;
            if (qualifier == *fmt) {
                if (qualifier == 'h') {
                    qualifier = 'H';
                    fmt++;
                } else if (qualifier == 'l') {
                    qualifier = 'L';
                    fmt++;
                }
            }
        }

        if (!*fmt)
            break;

        if (*fmt == 'n') {
            *va_arg(args, int*) = int(str - buf);
            fmt++;
            continue;
        }

        if (!*str)
            break;

        unsigned int base = 10;
        bool is_sign = false;

        switch (*fmt++) {
        case 'c': {
            char* s = va_arg(args, char*);
            if (field_width == -1)
                field_width = 1;
            do {
                *s++ = *str++;
            } while (--field_width > 0 && *str);
            num++;
            continue;
        }
        case 's': {
            char* s = va_arg(args, char*);
            if (field_width == -1)
                field_width = SHRT_MAX;
            str = skip_white(str);
            while (*str && !isspace(*str) && field_width--)
                *s++ = *str++;
            *s = '\0';
            num++;
            continue;
        }
        case '[': {
            char* s = va_arg(args, char*);
            // Without a width nothing bounds the copy into the caller's array.
            if (field_width == -1)
                return num;
            bool negate = false;
            if (*fmt == '^') {
                negate = true;
                fmt++;
            }
            char_set set = {};
            int members = 0;
            for (; *fmt && *fmt != ']'; fmt++, members++)
                set.add(static_cast<unsigned char>(*fmt));
            if (!*fmt || !members)
                return num;
            fmt++;
            if (negate) {
                set.invert();
                set.remove(0);  // the end of the input is never a member
            }
            if (!set.has(static_cast<unsigned char>(*str)))
                return num;
            while (set.has(static_cast<unsigned char>(*str)) && field_width--)
                *s++ = *str++;
            *s = '\0';
            num++;
            continue;
        }
        case 'o':
            base = 8;
            break;
        case 'x':
        case 'X':
            base = 16;
            break;
        case 'i':
            base = 0;
            is_sign = true;
            break;
        case 'd':
            is_sign = true;
            break;
        case 'u':
            break;
        case '%':
            if (*str++ != '%')
                return num;
            continue;
        default:
            return num;
        }

        str = skip_white(str);
        bool negative = is_sign && *str == '-';
        if (!is_digit_of(negative ? str[1] : *str, base))
            break;

        size_t limit = field_width >= 0 ? size_t(field_width) : NO_WIDTH_LIMIT;
        char* next;
        u64 value;
        if (negative)
            value = 0 - simple_parse_u64(str + 1, limit - 1, &next, base);
        else
            value = simple_parse_u64(str, limit, &next, base);

        // long and size_t hold 32 bits on the image; the host build keeps the same values.
        switch (qualifier) {
        case 'H':
            if (is_sign)
                *va_arg(args, signed char*) = static_cast<signed char>(value);
            else
                *va_arg(args, unsigned char*) = static_cast<unsigned char>(value);
            break;
        case 'h':
            if (is_sign)
                *va_arg(args, short*) = static_cast<short>(value);
            else
                *va_arg(args, unsigned short*) = static_cast<unsigned short>(value);
            break;
        case 'l':
            if (is_sign)
                *va_arg(args, long*) = s32(u32(value));
            else
                *va_arg(args, unsigned long*) = u32(value);
            break;
        case 'L':
            if (is_sign)
                *va_arg(args, long long*) = static_cast<long long>(value);
            else
                *va_arg(args, unsigned long long*) = value;
            break;
        case 'z':
            *va_arg(args, size_t*) = u32(value);
            break;
        default:
            if (is_sign)
                *va_arg(args, int*) = s32(u32(value));
            else
                *va_arg(args, unsigned int*) = u32(value);
            break;
        }
        num++;
        str = next;
    }
    return num;
}

int sscanf(const char* buf, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = vsscanf(buf, fmt, args);
    va_end(args);
    return n;
}

}  // namespace varnu
