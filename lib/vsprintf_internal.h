// What the formatted output engine and its pointer extensions share: the conversion record,
// the bounded emitter and the conversions the extensions print their pieces with. Private to
// lib/vsprintf*.cpp.
#pragma once

#include <varnu/compiler.h>
#include <varnu/string.h>
#include <varnu/types.h>

namespace varnu {

// ---- the conversion record -------------------------------------------------------------

enum fmt_kind : u8 {
    FMT_LITERAL,
    FMT_WIDTH_ARG,
    FMT_PRECISION_ARG,
    FMT_CHAR,
    FMT_STRING,
    FMT_POINTER,
    FMT_PERCENT,
    FMT_INVALID,
    FMT_LONGLONG,
    FMT_ULONG,
    FMT_LONG,
    FMT_UCHAR,
    FMT_SCHAR,
    FMT_USHORT,
    FMT_SHORT,
    FMT_UINT,
    FMT_INT,
    FMT_SIZE,
    FMT_PTRDIFF,
};

// Three of these take part in arithmetic: FMT_SIGN turns an unsigned kind into its signed
// partner, FMT_ZEROPAD turns ' ' into '0', FMT_LOWER turns upper-case digits into lower case.
constexpr unsigned FMT_SIGN = 0x01;
constexpr unsigned FMT_LEFT = 0x02;
constexpr unsigned FMT_PLUS = 0x04;
constexpr unsigned FMT_SPACE = 0x08;
constexpr unsigned FMT_ZEROPAD = 0x10;
constexpr unsigned FMT_LOWER = 0x20;
constexpr unsigned FMT_ALT = 0x40;

static_assert(FMT_LONG == FMT_ULONG + FMT_SIGN && FMT_SCHAR == FMT_UCHAR + FMT_SIGN &&
              FMT_SHORT == FMT_USHORT + FMT_SIGN && FMT_INT == FMT_UINT + FMT_SIGN);
static_assert(' ' + FMT_ZEROPAD == '0' && ('X' | FMT_LOWER) == 'x');

// Passed by value to every conversion: it has to stay two words.
struct fmt_spec {
    unsigned int kind : 8;
    signed int width : 24;
    unsigned int flags : 8;
    unsigned int base : 8;
    signed int precision : 16;
} __packed;
static_assert(sizeof(fmt_spec) == 8);

// The field maxima; the width stops short of -2^23 as well, since a negative width is
// negated before it is stored back.
constexpr int FIELD_WIDTH_MAX = (1 << 23) - 1;
constexpr int PRECISION_MAX = (1 << 15) - 1;

// Fixed conversions the pointer extensions format their pieces with.
inline constexpr fmt_spec fmt_plain_string = {
    .kind = 0, .width = -1, .flags = 0, .base = 10, .precision = -1};
inline constexpr fmt_spec fmt_dec_2 = {
    .kind = 0, .width = 2, .flags = FMT_ZEROPAD, .base = 10, .precision = -1};
inline constexpr fmt_spec fmt_dec_4 = {
    .kind = 0, .width = 4, .flags = FMT_ZEROPAD, .base = 10, .precision = -1};
inline constexpr fmt_spec fmt_plain_dec = {
    .kind = 0, .width = 0, .flags = 0, .base = 10, .precision = -1};
inline constexpr fmt_spec fmt_flag_word = {
    .kind = 0, .width = -1, .flags = FMT_ALT | FMT_LOWER, .base = 16, .precision = -1};

// ---- emitting ---------------------------------------------------------------------------

// Stores only below the limit; the cursor advances regardless, so it ends at the full length.
__always_inline void emit(char*& buf, char* end, char c)
{
    if (buf < end)
        *buf = c;
    ++buf;
}

// Stores the first `n` bytes of `s` at `buf`, as far as the buffer reaches. Most pieces of a
// message are a few characters, for which a call to memcpy costs more than the copy.
__always_inline void fmt_copy_out(char* buf, char* end, const char* s, size_t n)
{
    if (buf >= end)
        return;
    size_t room = size_t(end - buf);
    if (n > room)
        n = room;
    if (n > 16) {
        // A caller may format a text into the buffer it comes from ("%s" of the buffer itself).
        memmove(buf, s, n);
        return;
    }
    for (size_t i = 0; i < n; i++)
        buf[i] = s[i];
}

// ---- conversions ------------------------------------------------------------------------

// Decimal digits of value, least significant first, into buf; returns the end.
char* dec_digits(char* buf, u64 value);
char* fmt_number(char* buf, char* end, u64 num, fmt_spec fspec);
char* widen_string(char* buf, int n, char* end, fmt_spec fspec);
char* fmt_string_nocheck(char* buf, char* end, const char* s, fmt_spec fspec);
char* fmt_error_string(char* buf, char* end, const char* s, fmt_spec fspec);
// "(null)" or "(efault)" for a pointer that cannot be read, else null.
const char* fmt_check_pointer(const void* ptr);
char* fmt_string(char* buf, char* end, const char* s, fmt_spec fspec);

// The %p dispatcher: fmt points at the letters after 'p'.
char* fmt_pointer(const char* fmt, char* buf, char* end, void* ptr, fmt_spec fspec);

}  // namespace varnu
