// The formatted output engine: vsnprintf and its family and the integer and string
// conversions. The %p extensions are in vsprintf_pointer.cpp.
//
// Output goes through a cursor that always advances and a limit that is never written at or
// beyond, so every routine can be run into a short (or absent) buffer and still report the
// length the whole text needs. Decimal digits come from 32-bit reciprocal multiplications and
// a digit-pair table: the image has no 64-bit division and the engine does not want one.
#include <stdarg.h>

#include <varnu/bug.h>
#include <varnu/ctype.h>
#include <varnu/err.h>
#include <varnu/export.h>
#include <varnu/kernel.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

#include "vsprintf_internal.h"

namespace varnu {

const char hex_asc[] = "0123456789abcdef";
const char hex_asc_upper[] = "0123456789ABCDEF";


// ---- decimal digits ---------------------------------------------------------------------

// Entry n holds the units digit of n, then its tens digit: digits are produced from the
// least significant end and copied out backwards.
struct dec_pairs {
    alignas(2) char pair[100][2];
};

static constexpr dec_pairs make_dec_pair_table()
{
    dec_pairs t{};
    for (int n = 0; n < 100; n++) {
        t.pair[n][0] = char('0' + n % 10);
        t.pair[n][1] = char('0' + n / 10);
    }
    return t;
}

constexpr dec_pairs dec_pair_table = make_dec_pair_table();

// One halfword store; `buf` is 2-byte aligned wherever a caller writes pairs.
__always_inline void put_pair(char* buf, u32 n)
{
    __builtin_memcpy(buf, dec_pair_table.pair[n], 2);
}

// value / 100 for value < 10^4, in 32 bits.
__always_inline u32 div100_small(u32 value)
{
    return (value * 0x147B) >> 19;
}

// Digits of 1 <= value < 10^8, least significant first; returns the end.
static char* dec_pairs_u32(char* buf, u32 value)
{
    while (value >= 100) {
        // value / 100; the reciprocal is exact below 10^8.
        u32 q = value < 10000 ? div100_small(value) : u32((u64(value) * 0x28F5C29) >> 32);
        put_pair(buf, value - 100 * q);
        buf += 2;
        value = q;
    }
    put_pair(buf, value);
    return buf + (value < 10 ? 1 : 2);
}

// Four digits of r < 10^4, least significant first.
__always_inline char* put_dec4(char* buf, u32 r)
{
    u32 hi = div100_small(r);
    put_pair(buf, r - 100 * hi);
    put_pair(buf + 2, hi);
    return buf + 4;
}

// q / 10^4, exact for every q below 1,128,869,999; the sums below stay under 1,125,520,956.
__always_inline u32 div10000(u32 q)
{
    return u32((u64(q) * 0x346DC5D7) >> 43);
}

// Digits of value >= 10^8. The value is taken as four 16-bit parts d3..d0 and the powers
// 2^16, 2^32, 2^48 as base-10^4 limbs (6 5536; 42 9496 7296; 281 4749 7671 0656), so every
// sum of products fits 32 bits and each limb needs only a reciprocal division.
static char* dec_pairs_u64(char* buf, u64 value)
{
    u32 d0 = u32(value) & 0xffff;
    u32 d1 = u32(value >> 16) & 0xffff;
    u32 d2 = u32(value >> 32) & 0xffff;
    u32 d3 = u32(value >> 48);

    u32 q = 656 * d3 + 7296 * d2 + 5536 * d1 + d0;
    u32 next = div10000(q);
    buf = put_dec4(buf, q - 10000 * next);

    q = next + 7671 * d3 + 9496 * d2 + 6 * d1;
    next = div10000(q);
    buf = put_dec4(buf, q - 10000 * next);

    q = next + 4749 * d3 + 42 * d2;
    next = div10000(q);
    buf = put_dec4(buf, q - 10000 * next);

    q = next + 281 * d3;
    if (q)
        return dec_pairs_u32(buf, q);
    // The value has at least nine digits, so a non-zero one stops this.
    while (buf[-1] == '0')
        --buf;
    return buf;
}

// Digits of value >= 1 into a 2-byte aligned scratch of at least 21 bytes.
char* dec_digits(char* buf, u64 value)
{
    if (value < 100000000)
        return dec_pairs_u32(buf, u32(value));
    return dec_pairs_u64(buf, value);
}

// ---- integers ---------------------------------------------------------------------------

char* fmt_number(char* buf, char* end, u64 num, fmt_spec fspec)
{
    // 22 octal digits for 64 bits; pairs may overrun the last digit by one.
    alignas(2) char tmp[3 * sizeof(num)];
    unsigned flags = fspec.flags;
    const char locase = char(flags & FMT_LOWER);
    const unsigned base = fspec.base;
    const bool is_zero = num == 0;
    const bool need_pfx = (flags & FMT_ALT) && base != 10;
    int width = fspec.width;
    int precision = fspec.precision;

    if (flags & FMT_LEFT)
        flags &= ~FMT_ZEROPAD;

    char sign = 0;
    if (flags & FMT_SIGN) {
        if (s64(num) < 0) {
            sign = '-';
            num = 0 - num;
            width--;
        } else if (flags & FMT_PLUS) {
            sign = '+';
            width--;
        } else if (flags & FMT_SPACE) {
            sign = ' ';
            width--;
        }
    }
    if (need_pfx) {
        if (base == 16)
            width -= 2;
        else if (!is_zero)
            width--;
    }

    int len;
    if (num < base) {
        tmp[0] = hex_asc_upper[num] | locase;
        len = 1;
    } else if (base != 10) {
        const unsigned mask = base - 1;
        const unsigned shift = base == 16 ? 4 : 3;
        len = 0;
        // Most numbers fit a word, whose shifts cost a third of a double word's here.
        u32 low = u32(num);
        if (num >> 32) {
            do {
                tmp[len++] = hex_asc_upper[num & mask] | locase;
                num >>= shift;
            } while (num >> 32);
            low = u32(num);
        }
        while (low) {
            tmp[len++] = hex_asc_upper[low & mask] | locase;
            low >>= shift;
        }
    } else {
        len = int(dec_digits(tmp, num) - tmp);
    }

    if (len > precision)
        precision = len;
    width -= precision;

    if (!(flags & (FMT_ZEROPAD | FMT_LEFT))) {
        while (--width >= 0)
            emit(buf, end, ' ');
    }
    if (sign)
        emit(buf, end, sign);
    if (need_pfx) {
        if (base == 16 || !is_zero)
            emit(buf, end, '0');
        if (base == 16)
            emit(buf, end, 'X' | locase);
    }
    // Zero padding survives a precision: "%08.3d" of 5 is eight digits.
    if (!(flags & FMT_LEFT)) {
        const char pad = char(' ' + (flags & FMT_ZEROPAD));
        while (--width >= 0)
            emit(buf, end, pad);
    }
    while (len <= --precision)
        emit(buf, end, '0');
    while (--len >= 0)
        emit(buf, end, tmp[len]);
    while (--width >= 0)
        emit(buf, end, ' ');
    return buf;
}

// ---- strings ----------------------------------------------------------------------------

// Shifts the `len` characters just written at `buf` right by `spaces` and fills the gap,
// within what the buffer holds: right-justification of text that was already cut short.
static void move_right(char* buf, char* end, size_t len, size_t spaces)
{
    if (buf >= end)
        return;
    size_t size = size_t(end - buf);
    if (size <= spaces) {
        memset(buf, ' ', size);
        return;
    }
    if (len) {
        if (len > size - spaces)
            len = size - spaces;
        memmove(buf + spaces, buf, len);
    }
    memset(buf, ' ', spaces);
}

// Pads the `n` characters that end at `buf` out to the field width.
char* widen_string(char* buf, int n, char* end, fmt_spec fspec)
{
    if (n >= fspec.width)
        return buf;
    int spaces = fspec.width - n;
    if (!(fspec.flags & FMT_LEFT)) {
        move_right(buf - n, end, size_t(n), size_t(spaces));
        return buf + spaces;
    }
    while (spaces--)
        emit(buf, end, ' ');
    return buf;
}

// Measured first and copied in one piece: names and paths are most of what messages and
// event variables hold, and a bounded store per character costs several times the copy.
char* fmt_string_nocheck(char* buf, char* end, const char* s, fmt_spec fspec)
{
    size_t len = fspec.precision < 0 ? strlen(s) : strnlen(s, size_t(fspec.precision));
    fmt_copy_out(buf, end, s, len);
    buf += len;
    return widen_string(buf, int(len), end, fspec);
}

// Placeholders stay short even under a caller's "%s" without precision.
char* fmt_error_string(char* buf, char* end, const char* s, fmt_spec fspec)
{
    if (fspec.precision == -1)
        fspec.precision = 8;
    return fmt_string_nocheck(buf, end, s, fspec);
}

// The placeholder for a pointer that cannot be read through, or null when it can be tried.
const char* fmt_check_pointer(const void* ptr)
{
    if (!ptr)
        return "(null)";
    unsigned long addr = reinterpret_cast<unsigned long>(ptr);
    if (addr < 4096 || IS_ERR_VALUE(addr))
        return "(efault)";
    return nullptr;
}

char* fmt_string(char* buf, char* end, const char* s, fmt_spec fspec)
{
    if (const char* err = fmt_check_pointer(s))
        return fmt_error_string(buf, end, err, fspec);
    return fmt_string_nocheck(buf, end, s, fspec);
}

namespace {

// ---- decoding ---------------------------------------------------------------------------

// Reads decimal digits, saturating at `max` rather than wrapping into a negative field.
int read_decimal(const char** s, int max)
{
    unsigned value = 0;
    while (isdigit(**s)) {
        unsigned digit = unsigned(*(*s)++ - '0');
        value = value > (unsigned(max) - digit) / 10 ? unsigned(max) : value * 10 + digit;
    }
    return int(value);
}

// Decodes one step of the format into `fspec` and returns the number of characters it
// consumed. After a '*' the caller fetches the argument into the record and calls again;
// the kind left there says where to continue.
int fmt_decode(fmt_spec* fspec, const char* fmt)
{
    const char* start = fmt;
    char qualifier = 0;

    if (fspec->kind == FMT_WIDTH_ARG) {
        if (fspec->width < 0) {
            fspec->width = -fspec->width;
            fspec->flags |= FMT_LEFT;
        }
        fspec->kind = FMT_LITERAL;
        goto precision;
    }
    if (fspec->kind == FMT_PRECISION_ARG) {
        // Unlike C's printf, a negative precision argument means 0, not "none".
        if (fspec->precision < 0)
            fspec->precision = 0;
        fspec->kind = FMT_LITERAL;
        goto qualifier;
    }

    fspec->kind = FMT_LITERAL;
    while (*fmt && *fmt != '%')
        ++fmt;
    if (fmt != start || !*fmt)
        return int(fmt - start);

    fspec->flags = 0;
    for (;;) {
        ++fmt;  // past the '%', then past each flag
        unsigned flag;
        switch (*fmt) {
        case '-': flag = FMT_LEFT; break;
        case '+': flag = FMT_PLUS; break;
        case ' ': flag = FMT_SPACE; break;
        case '#': flag = FMT_ALT; break;
        case '0': flag = FMT_ZEROPAD; break;
        default: flag = 0; break;
        }
        if (!flag)
            break;
        fspec->flags |= flag;
    }

    fspec->width = -1;
    if (isdigit(*fmt)) {
        fspec->width = read_decimal(&fmt, FIELD_WIDTH_MAX);
    } else if (*fmt == '*') {
        fspec->kind = FMT_WIDTH_ARG;
        return int(++fmt - start);
    }

precision:
    fspec->precision = -1;
    if (*fmt == '.') {
        ++fmt;
        if (isdigit(*fmt)) {
            fspec->precision = read_decimal(&fmt, PRECISION_MAX);
        } else if (*fmt == '*') {
            fspec->kind = FMT_PRECISION_ARG;
            return int(++fmt - start);
        }
        // A '.' without digits leaves the precision at "none", where C's printf takes 0.
    }

qualifier:
    if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z' || *fmt == 't') {
        qualifier = *fmt++;
        if (qualifier == *fmt) {
            if (qualifier == 'l') {
                qualifier = 'L';
                ++fmt;
            } else if (qualifier == 'h') {
                qualifier = 'H';
                ++fmt;
            }
        }
    }

    fspec->base = 10;
    switch (*fmt) {
    case 'c':
        fspec->kind = FMT_CHAR;
        return int(++fmt - start);
    case 's':
        fspec->kind = FMT_STRING;
        return int(++fmt - start);
    case 'p':
        fspec->kind = FMT_POINTER;
        return int(++fmt - start);
    case '%':
        fspec->kind = FMT_PERCENT;
        return int(++fmt - start);
    case 'o':
        fspec->base = 8;
        break;
    case 'x':
        fspec->flags |= FMT_LOWER;
        [[fallthrough]];
    case 'X':
        fspec->base = 16;
        break;
    case 'd':
    case 'i':
        fspec->flags |= FMT_SIGN;
        break;
    case 'u':
        break;
    default:
        // %n above all: writing through an argument is never supported.
        WARN_ONCE_PRINTK("Please remove unsupported %%%c in format string\n", *fmt);
        fspec->kind = FMT_INVALID;
        return int(fmt - start);
    }

    const unsigned sign = fspec->flags & FMT_SIGN;
    switch (qualifier) {
    case 'L': fspec->kind = FMT_LONGLONG; break;
    case 'l': fspec->kind = FMT_ULONG + sign; break;
    case 'z': fspec->kind = FMT_SIZE; break;
    case 't': fspec->kind = FMT_PTRDIFF; break;
    case 'H': fspec->kind = FMT_UCHAR + sign; break;
    case 'h': fspec->kind = FMT_USHORT + sign; break;
    default: fspec->kind = FMT_UINT + sign; break;
    }
    return int(++fmt - start);
}

}  // namespace

// ---- the engine -------------------------------------------------------------------------

int vsnprintf(char* buf, size_t size, const char* fmt, va_list args)
{
    // A size that reads as a negative int is a caller's arithmetic gone wrong.
    if (unlikely(size > size_t(INT32_MAX))) {
        WARN_ONCE_PRINTK("vsnprintf: buffer size %zu out of range\n", size);
        return 0;
    }

    // The sizing pass (no buffer) still walks the cursor to count the output; it walks from a
    // byte of our own rather than from the null pointer, on which any step is undefined.
    // Nothing is stored: the limit is that same byte. A static byte, not a stack one: stacks
    // can lie near the top of the address space, where a long count would wrap the cursor.
    static char sink;
    if (size == 0)
        buf = &sink;
    char* str = buf;
    uintptr_t limit = reinterpret_cast<uintptr_t>(buf) + size;
    if (limit < reinterpret_cast<uintptr_t>(buf)) {
        // The buffer runs to the top of the address space: stop at its last byte.
        limit = ~uintptr_t(0);
        size = size_t(limit - reinterpret_cast<uintptr_t>(buf));
    }
    char* end = reinterpret_cast<char*>(limit);

    fmt_spec fspec = {};
    while (*fmt) {
        if (*fmt != '%' && fspec.kind != FMT_WIDTH_ARG && fspec.kind != FMT_PRECISION_ARG) {
            // Text up to the next conversion, copied as it is scanned: most of a message.
            do {
                if (str < end)
                    *str = *fmt;
                ++str;
            } while (*++fmt && *fmt != '%');
            continue;
        }
        const char* old_fmt = fmt;
        int read = fmt_decode(&fspec, fmt);
        fmt += read;

        switch (fspec.kind) {
        case FMT_LITERAL:
            fmt_copy_out(str, end, old_fmt, size_t(read));
            str += read;
            break;

        case FMT_WIDTH_ARG: {
            int width = va_arg(args, int);
            if (width > FIELD_WIDTH_MAX || width < -FIELD_WIDTH_MAX) {
                WARN_ONCE_PRINTK("field width %d too large", width);
                width = clamp(width, -FIELD_WIDTH_MAX, FIELD_WIDTH_MAX);
            }
            fspec.width = width;
            break;
        }

        case FMT_PRECISION_ARG: {
            int precision = va_arg(args, int);
            if (precision > PRECISION_MAX || precision < -PRECISION_MAX - 1) {
                WARN_ONCE_PRINTK("precision %d too large", precision);
                precision = clamp(precision, 0, PRECISION_MAX);
            }
            fspec.precision = precision;
            break;
        }

        case FMT_CHAR: {
            int width = fspec.width;
            if (!(fspec.flags & FMT_LEFT)) {
                while (--width > 0)
                    emit(str, end, ' ');
            }
            emit(str, end, char(va_arg(args, int)));
            while (--width > 0)
                emit(str, end, ' ');
            break;
        }

        case FMT_STRING:
            str = fmt_string(str, end, va_arg(args, const char*), fspec);
            break;

        case FMT_POINTER:
            str = fmt_pointer(fmt, str, end, va_arg(args, void*), fspec);
            while (isalnum(*fmt))
                fmt++;
            break;

        case FMT_PERCENT:
            emit(str, end, '%');
            break;

        case FMT_INVALID:
            // The arguments can no longer be matched to the format.
            goto out;

        default: {
            u64 num;
            switch (fspec.kind) {
            case FMT_LONGLONG: num = u64(va_arg(args, long long)); break;
            case FMT_ULONG: num = va_arg(args, unsigned long); break;
            case FMT_LONG: num = u64(s64(va_arg(args, long))); break;
            case FMT_SIZE:
                if (fspec.flags & FMT_SIGN)
                    num = u64(s64(va_arg(args, ssize_t)));
                else
                    num = va_arg(args, size_t);
                break;
            case FMT_PTRDIFF:
                // Signed only for %td, as for %zd: "%tx" of -1 is one word of f's.
                if (fspec.flags & FMT_SIGN)
                    num = u64(s64(va_arg(args, ptrdiff_t)));
                else
                    num = size_t(va_arg(args, ptrdiff_t));
                break;
            case FMT_UCHAR: num = u8(va_arg(args, int)); break;
            case FMT_SCHAR: num = u64(s64(s8(va_arg(args, int)))); break;
            case FMT_USHORT: num = u16(va_arg(args, int)); break;
            case FMT_SHORT: num = u64(s64(s16(va_arg(args, int)))); break;
            case FMT_INT: num = u64(s64(va_arg(args, int))); break;
            default: num = va_arg(args, unsigned int); break;
            }
            str = fmt_number(str, end, num, fspec);
            break;
        }
        }
    }

out:
    if (size > 0) {
        if (str < end)
            *str = '\0';
        else
            end[-1] = '\0';
    }
    // Counts what did not fit as well.
    return int(str - buf);
}

int snprintf(char* buf, size_t size, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int i = vsnprintf(buf, size, fmt, args);
    va_end(args);
    return i;
}
EXPORT_SYMBOL(snprintf);

int vscnprintf(char* buf, size_t size, const char* fmt, va_list args)
{
    int i = vsnprintf(buf, size, fmt, args);
    if (likely(size_t(unsigned(i)) < size))
        return i;
    if (size != 0)
        return int(size - 1);
    return 0;
}

int scnprintf(char* buf, size_t size, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int i = vscnprintf(buf, size, fmt, args);
    va_end(args);
    return i;
}
EXPORT_SYMBOL(scnprintf);

int vsprintf(char* buf, const char* fmt, va_list args)
{
    return vsnprintf(buf, INT32_MAX, fmt, args);
}

int sprintf(char* buf, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int i = vsnprintf(buf, INT32_MAX, fmt, args);
    va_end(args);
    return i;
}

int u64_to_decimal_text(char* buf, size_t size, u64 value, unsigned width)
{
    alignas(2) char tmp[3 * sizeof(value)];
    size_t len;
    if (value < 10) {
        tmp[0] = char('0' + value);
        len = 1;
    } else {
        len = size_t(dec_digits(tmp, value) - tmp);
    }
    if (len > size || width > size)
        return 0;
    size_t pad = width > len ? width - len : 0;
    memset(buf, ' ', pad);
    for (size_t i = 0; i < len; i++)
        buf[pad + i] = tmp[len - 1 - i];
    return int(pad + len);
}

}  // namespace varnu
