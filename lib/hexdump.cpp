// Conversions between bytes and hex text, and the hex dump of data into log lines.
#include <varnu/ctype.h>
#include <varnu/errno.h>
#include <varnu/hexdump.h>
#include <varnu/kernel.h>
#include <varnu/printk.h>
#include <varnu/sprintf.h>

namespace varnu {

// Bytes and hex text are converted here one digit, one buffer or one log line at a time, with no
// state kept between calls. hex2bin builds each byte from two hex_to_bin results and stops at the
// first character that is no digit, while bin2hex goes the other way. print_hex_dump cuts its
// input into rows, has hex_dump_to_buffer format each one into a stack buffer, and passes the text
// to printk behind the chosen prefix.
int hex_to_bin(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    unsigned char lc = tolower(ch);
    if (lc >= 'a' && lc <= 'f')
        return lc - 'a' + 10;
    return -1;
}

// On -EINVAL the bytes decoded before the bad pair stay in dst. With count 2, "3fA0" gives 0x3f
// and 0xa0.
int hex2bin(u8* dst, const char* src, size_t count)
{
    while (count--) {
        int hi = hex_to_bin(*src++);
        if (hi < 0)
            return -EINVAL;
        // A NUL ends the text here, and the high digit was not one.
        int lo = hex_to_bin(*src++);
        if (lo < 0)
            return -EINVAL;
        *dst++ = u8((hi << 4) | lo);
    }
    return 0;
}

// Writes 2 * count characters and no NUL; the returned end pointer lets the caller terminate the
// text or append to it.
char* bin2hex(char* dst, const void* src, size_t count)
{
    const u8* p = static_cast<const u8*>(src);
    while (count--) {
        *dst++ = hex_asc[*p >> 4];
        *dst++ = hex_asc[*p & 15];
        p++;
    }
    return dst;
}

namespace {

// The longest line: 32 single bytes, the padding to the ASCII column and 32 characters.
constexpr size_t HEX_DUMP_LINE_MAX = 32 * 3 + 1 + 32 + 1;
constexpr size_t PRINT_HEX_DUMP_LINE = 131;

bool valid_group_size(int groupsize)
{
    return groupsize == 1 || groupsize == 2 || groupsize == 4 || groupsize == 8;
}

}  // namespace

int hex_dump_to_buffer(const void* buf, size_t len, int rowsize, int groupsize, char* linebuf,
                       size_t linebuflen, bool ascii)
{
    const u8* ptr = static_cast<const u8*>(buf);

    if (rowsize != 16 && rowsize != 32)
        rowsize = 16;
    if (len > size_t(rowsize))
        len = size_t(rowsize);
    // A short last row may not divide into groups: 4 leftover bytes with groupsize 8 are printed
    // as single bytes.
    if (!valid_group_size(groupsize) || len % size_t(groupsize) != 0)
        groupsize = 1;

    const size_t group = size_t(groupsize);
    const size_t ngroups = len / group;
    // Based on the full row, so short rows line up too: 16 single bytes give 32 digits + 16 + 1 =
    // column 49.
    const size_t ascii_column = size_t(rowsize) * 2 + size_t(rowsize / groupsize) + 1;
    // Without ASCII the last group has no space after it: 16 bytes in groups of 4 take 9 * 4 - 1 =
    // 35 characters.
    const size_t needed = ascii ? ascii_column + len : ngroups ? (group * 2 + 1) * ngroups - 1 : 0;

    if (!linebuflen)
        return int(needed);

    // Built whole and then cut, so that a short buffer still gets a terminated prefix.
    char line[HEX_DUMP_LINE_MAX];
    size_t lx = 0;
    if (len) {
        for (size_t g = 0; g < ngroups; g++) {
            if (g)
                line[lx++] = ' ';
            // Groups read most significant byte first: the same text on either byte order.
            for (size_t b = 0; b < group; b++) {
                u8 ch = ptr[g * group + b];
                line[lx++] = hex_asc[ch >> 4];
                line[lx++] = hex_asc[ch & 15];
            }
        }
        if (ascii) {
            while (lx < ascii_column)
                line[lx++] = ' ';
            for (size_t j = 0; j < len; j++) {
                u8 ch = ptr[j];
                line[lx++] = isascii(ch) && isprint(ch) ? char(ch) : '.';
            }
        }
    }

    // Strictly less, because the NUL needs a place: 35 characters fit a buffer of 36.
    if (lx < linebuflen) {
        for (size_t i = 0; i < lx; i++)
            linebuf[i] = line[i];
        linebuf[lx] = '\0';
        return int(lx);
    }
    for (size_t i = 0; i + 1 < linebuflen; i++)
        linebuf[i] = line[i];
    linebuf[linebuflen - 1] = '\0';
    return int(needed);
}

void print_hex_dump(const char* level, const char* prefix_str, int prefix_type, int rowsize,
                    int groupsize, const void* buf, size_t len, bool ascii)
{
    const u8* ptr = static_cast<const u8*>(buf);
    char linebuf[PRINT_HEX_DUMP_LINE];

    // The loop steps by this value, so it must equal the row size hex_dump_to_buffer falls back
    // to; otherwise bytes would be dropped or repeated between lines, and a zero would never
    // advance.
    if (rowsize != 16 && rowsize != 32)
        rowsize = 16;

    for (size_t i = 0; i < len; i += size_t(rowsize)) {
        size_t linelen = min(len - i, size_t(rowsize));
        hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf), ascii);
        switch (prefix_type) {
        case DUMP_PREFIX_ADDRESS:
            printk("%s%s%p: %s\n", level, prefix_str, ptr + i, linebuf);
            break;
        case DUMP_PREFIX_OFFSET:
            printk("%s%s%.8x: %s\n", level, prefix_str, unsigned(i), linebuf);
            break;
        default:
            printk("%s%s%s\n", level, prefix_str, linebuf);
            break;
        }
    }
}

}  // namespace varnu
