// Escaping and unescaping by character classes and sizes in human-readable units. Nothing
// here allocates (the quotable copies are in string_helpers_quotable.cpp).
#include <varnu/bug.h>
#include <varnu/ctype.h>
#include <varnu/err.h>
#include <varnu/fs.h>
#include <varnu/gfp.h>
#include <varnu/hexdump.h>
#include <varnu/kernel.h>
#include <varnu/math64.h>
#include <varnu/mm.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/string_helpers.h>

namespace varnu {

// ---- sizes -------------------------------------------------------------------------------

void string_get_size(u64 size, u64 blk_size, string_size_units units, char* buf, int len)
{
    static const char* const units_10[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    static const char* const units_2[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
    // Half a unit of the last digit shown, in thousandths, indexed by the number of fraction
    // digits.
    static const unsigned int rounding[] = {500, 50, 5};

    if (!buf || len <= 0)
        return;
    bool binary = units == STRING_UNITS_2;
    const u32 divisor = binary ? 1024 : 1000;
    const char* const* names = binary ? units_2 : units_10;

    unsigned int i = 0;
    u32 remainder = 0;
    char fraction[8] = "";

    // A zero block size counts as zero bytes and prints "0 B". Letting a zero product through
    // would hang the digit loop below, which multiplies until it reaches 100.
    if (blk_size == 0)
        size = 0;
    if (size != 0) {
        // Both factors are brought below 2^32 first so that their product fits 64 bits.
        while (blk_size >> 32) {
            blk_size = u64_div_rem32(blk_size, divisor, &remainder);
            i++;
        }
        while (size >> 32) {
            size = u64_div_rem32(size, divisor, &remainder);
            i++;
        }
        size *= blk_size;
        // The remainders of the two reductions are dropped. Without this reset, a product already
        // below the divisor would show a stale one as its fraction.
        remainder = 0;
        while (size >= divisor) {
            size = u64_div_rem32(size, divisor, &remainder);
            i++;
        }

        // Three significant digits: the whole part decides how many fraction digits remain.
        u32 sf_cap = u32(size);
        unsigned int j = 0;
        // A whole part of 7 grows to 700 and leaves two fraction digits, 42 leaves one and 123
        // none.
        while (sf_cap * 10 < 1000) {
            sf_cap *= 10;
            j++;
        }

        // Turns 1024ths into thousandths, so that the rounding and the printing below serve both
        // unit systems: 512 becomes 500.
        if (binary)
            remainder = remainder * 1000 / 1024;
        // 1536 bytes in binary units leave 1 and 500; adding 5 gives 505, and the cut after two
        // digits prints "1.50 KiB". With no fraction digits, the 500 rounds the whole part through
        // the carry.
        remainder += rounding[j];
        // The carry stays in this unit: 999999 bytes reads "1000 kB".
        if (remainder >= 1000) {
            remainder -= 1000;
            size += 1;
        }
        if (j) {
            snprintf(fraction, sizeof(fraction), ".%03u", remainder);
            fraction[j + 1] = '\0';
        }
    }

    // Both tables have the same length, so this one bound covers either; a size beyond the last
    // unit gets "UNK".
    const char* unit = i < ARRAY_SIZE(units_2) ? names[i] : "UNK";
    snprintf(buf, size_t(len), "%u%s %s", u32(size), fraction, unit);
}

// ---- escaping ----------------------------------------------------------------------------

namespace {

// Output that counts every byte but stores only those that fit.
struct escape_out {
    char* dst;
    size_t room;
    // Bytes produced so far, which may exceed room. The escaping functions return it as the length
    // the full output needs.
    size_t len;

    void put(char c)
    {
        // The limit applies per byte, so an escape can be cut in the middle: with three bytes of
        // room, "\x1b" stores its first three characters and still counts four.
        if (len < room)
            dst[len] = c;
        len++;
    }
};

// Like the two helpers after it, returns false without writing anything when the character is not
// of its class, so the caller can offer it to the next one.
bool escape_space(unsigned char c, escape_out* out)
{
    char to;
    switch (c) {
    case '\n': to = 'n'; break;
    case '\r': to = 'r'; break;
    case '\t': to = 't'; break;
    case '\v': to = 'v'; break;
    case '\f': to = 'f'; break;
    default: return false;
    }
    out->put('\\');
    out->put(to);
    return true;
}

bool escape_special(unsigned char c, escape_out* out)
{
    char to;
    switch (c) {
    case '\\': to = '\\'; break;
    case '\a': to = 'a'; break;
    case 0x1b: to = 'e'; break;
    default: return false;
    }
    out->put('\\');
    out->put(to);
    return true;
}

bool escape_null(unsigned char c, escape_out* out)
{
    if (c != '\0')
        return false;
    out->put('\\');
    out->put('0');
    return true;
}

// Takes any byte and writes all three digits, so a digit that follows in the source cannot be read
// as part of the escape: 0x1b becomes "\033".
void escape_octal(unsigned char c, escape_out* out)
{
    out->put('\\');
    out->put(char('0' + ((c >> 6) & 7)));
    out->put(char('0' + ((c >> 3) & 7)));
    out->put(char('0' + (c & 7)));
}

void escape_hex(unsigned char c, escape_out* out)
{
    out->put('\\');
    out->put('x');
    out->put(hex_asc[c >> 4]);
    out->put(hex_asc[c & 15]);
}

// Membership in the caller's set. The set is a text, so its terminator is no member: a NUL in
// the source is not in any set.
bool in_set(const char* set, unsigned char c)
{
    for (; *set; set++)
        if (static_cast<unsigned char>(*set) == c)
            return true;
    return false;
}

}  // namespace

// Returns the length of the complete output, so a result above osz means it was cut short. No
// terminator is added, and a null dst turns the call into a pure length count.
int string_escape_mem(const char* src, size_t isz, char* dst, size_t osz, unsigned int flags,
                      const char* only)
{
    escape_out out = {dst, dst ? osz : 0, 0};
    // An empty set counts as no set; otherwise it would exempt every character from escaping.
    bool restricted = only && *only;

    for (size_t n = 0; n < isz; n++) {
        unsigned char c = static_cast<unsigned char>(src[n]);

        // Characters exempt from escaping are copied first. With both conditions in force, only a
        // character that is unprintable and also in the set goes on to the classes below.
        if ((flags & STR_ESCAPE_NONPRINT && isprint(c)) || (restricted && !in_set(only, c))) {
            out.put(char(c));
            continue;
        }
        // The named escapes come before octal and hex, which accept any byte. With the space and
        // hex flags set, a newline becomes "\n" and 0x01 becomes "\x01"; octal wins when both
        // numeric flags are set.
        if (flags & STR_ESCAPE_SPACE && escape_space(c, &out))
            continue;
        if (flags & STR_ESCAPE_SPECIAL && escape_special(c, &out))
            continue;
        if (flags & STR_ESCAPE_NUL && escape_null(c, &out))
            continue;
        if (flags & STR_ESCAPE_OCTAL) {
            escape_octal(c, &out);
            continue;
        }
        if (flags & STR_ESCAPE_HEX) {
            escape_hex(c, &out);
            continue;
        }
        out.put(char(c));
    }
    return int(out.len);
}

int string_escape_mem_ascii(const char* src, size_t isz, char* dst, size_t osz)
{
    escape_out out = {dst, dst ? osz : 0, 0};

    for (size_t n = 0; n < isz; n++) {
        unsigned char c = static_cast<unsigned char>(src[n]);
        // The quote and the backslash go out as hex too, so the result can stand between double
        // quotes. The isascii test sends bytes above 0x7f to hex whatever isprint says of them.
        if (isascii(c) && isprint(c) && c != '"' && c != '\\')
            out.put(char(c));
        else
            escape_hex(c, &out);
    }
    return int(out.len);
}

// ---- unescaping --------------------------------------------------------------------------

namespace {

// Each takes *src at the character after the backslash and, when it recognises an escape,
// stores its byte and advances *src past it.

bool unescape_space(const char** src, char** dst)
{
    char c;
    switch (**src) {
    case 'n': c = '\n'; break;
    case 'r': c = '\r'; break;
    case 't': c = '\t'; break;
    case 'v': c = '\v'; break;
    case 'f': c = '\f'; break;
    default: return false;
    }
    *(*dst)++ = c;
    ++*src;
    return true;
}

bool is_octal_digit(char c)
{
    return c >= '0' && c <= '7';
}

bool unescape_octal(const char** src, char** dst)
{
    const char* q = *src;
    if (!is_octal_digit(*q))
        return false;
    // A further digit only while the value still fits a byte after the shift.
    unsigned int num = unsigned(*q++ - '0');
    // "\377" goes through 3 and 31 to 255. "\400" stops at 32 after two digits, giving a space,
    // and the last 0 is then copied as ordinary text.
    while (num < 32 && is_octal_digit(*q) && q - *src < 3)
        num = (num << 3) + unsigned(*q++ - '0');
    *(*dst)++ = char(num & 0xff);
    *src = q;
    return true;
}

int hex_digit(char c)
{
    return hex_to_bin(c);
}

bool unescape_hex(const char** src, char** dst)
{
    const char* q = *src;
    if (*q++ != 'x')
        return false;
    int digit = hex_digit(*q);
    // *src has not moved, so the caller still sees the x and keeps the backslash in front of it.
    if (digit < 0)
        return false;
    unsigned int num = unsigned(digit);
    q++;
    // The second digit is optional: "\x1z" yields 0x01 followed by z. Reading here stays inside
    // the text, since the character before was a digit and not the terminator.
    digit = hex_digit(*q);
    if (digit >= 0) {
        num = (num << 4) | unsigned(digit);
        q++;
    }
    *(*dst)++ = char(num);
    *src = q;
    return true;
}

bool unescape_special(const char** src, char** dst)
{
    char c;
    switch (**src) {
    case '"': c = '"'; break;
    case '\\': c = '\\'; break;
    case 'a': c = '\a'; break;
    case 'e': c = 0x1b; break;
    default: return false;
    }
    *(*dst)++ = c;
    ++*src;
    return true;
}

}  // namespace

// dst may be src itself: no escape stores more bytes than it consumes, and each helper reads its
// characters before storing, so writing never overtakes reading.
int string_unescape(const char* src, char* dst, size_t size, unsigned int flags)
{
    // No room even for the terminator: nothing may be written.
    if (size == 0)
        return 0;

    char* out = dst;
    // The decrement reserves the terminator's byte, so at most size - 1 bytes are stored before
    // it.
    while (*src && --size) {
        // An escape is charged two bytes even if it stores one, because an unrecognised one is
        // copied whole with its backslash. With room for only one byte, or at the end of the text,
        // the backslash is copied as an ordinary character.
        if (src[0] == '\\' && src[1] != '\0' && size > 1) {
            src++;
            size--;
            // The classes start with different characters, so unlike in string_escape_mem their
            // order does not affect the result.
            if (flags & STR_UNESCAPE_SPACE && unescape_space(&src, &out))
                continue;
            if (flags & STR_UNESCAPE_OCTAL && unescape_octal(&src, &out))
                continue;
            if (flags & STR_UNESCAPE_HEX && unescape_hex(&src, &out))
                continue;
            if (flags & STR_UNESCAPE_SPECIAL && unescape_special(&src, &out))
                continue;
            *out++ = '\\';
        }
        *out++ = *src++;
    }
    *out = '\0';
    // The count leaves out the terminator. Callers need it where octal or hex escapes are enabled,
    // as "\0" stores a NUL inside the result and strlen would stop there.
    return int(out - dst);
}

}  // namespace varnu
