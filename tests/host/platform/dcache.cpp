// Host stand-in for mangle_path, which belongs to the sequential files.
#include <string.h>

#include <varnu/dcache.h>

namespace varnu {

// As the sequential-file code will do it: escapes are a backslash and three octal digits, and
// the copy must never catch up with the part of the source not yet read.
char* mangle_path(char* dst, const char* src, const char* esc)
{
    while (dst <= src) {
        char c = *src++;
        if (!c)
            return dst;
        if (!strchr(esc, c)) {
            *dst++ = c;
        } else if (dst + 4 > src) {
            break;
        } else {
            *dst++ = '\\';
            *dst++ = char('0' + ((c & 0300) >> 6));
            *dst++ = char('0' + ((c & 070) >> 3));
            *dst++ = char('0' + (c & 07));
        }
    }
    return nullptr;
}

}  // namespace varnu
