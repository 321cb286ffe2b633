// Host stand-ins for d_path and mangle_path (see host_dcache.h).
#include <string.h>

#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>

#include <host_dcache.h>

namespace varnu::host {
const char* d_path_text;
}  // namespace varnu::host

namespace varnu {

char* d_path(const path*, char* buf, int buflen)
{
    if (!host::d_path_text)
        return ERR_PTR<char>(-ENAMETOOLONG);
    size_t n = strlen(host::d_path_text) + 1;
    if (buflen <= 0 || n > size_t(buflen))
        return ERR_PTR<char>(-ENAMETOOLONG);
    char* p = buf + buflen - n;
    memcpy(p, host::d_path_text, n);
    return p;
}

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
