// Option-word and wildcard matching.
#include <varnu/ctype.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/kernel.h>
#include <varnu/kstrtox.h>
#include <varnu/parser.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {
// Matches one pattern against the whole text; a null pattern matches anything.
bool match_one(const char* s, const char* p, match_substring* args)
{
    if (!p)
        return true;
    int argc = 0;
    for (;;) {
        const char* meta = strchr(p, '%');
        if (!meta)
            return strcmp(p, s) == 0;
        size_t lit = size_t(meta - p);
        if (strncmp(p, s, lit))
            return false;
        s += lit;
        p = meta + 1;

        long width = -1;
        if (isdigit(*p)) {
            char* end;
            width = long(simple_strtoul(p, &end, 10));
            p = end;
        } else if (*p == '%') {
            if (*s++ != '%')
                return false;
            p++;
            continue;
        }

        if (argc >= MATCH_MAX_ARGS)
            return false;
        match_substring* arg = &args[argc];
        arg->from = s;
        char* end = nullptr;
        switch (*p++) {
        case 's': {
            size_t len = strlen(s);
            if (!len)
                return false;
            if (width >= 0 && size_t(width) < len)
                len = size_t(width);
            arg->to = s + len;
            break;
        }
        case 'd':
            simple_strtol(s, &end, 0);
            break;
        case 'u':
            simple_strtoul(s, &end, 0);
            break;
        case 'o':
            simple_strtoul(s, &end, 8);
            break;
        case 'x':
            simple_strtoul(s, &end, 16);
            break;
        default:
            return false;
        }
        if (end) {
            if (end == s)
                return false;
            arg->to = end;
        }
        s = arg->to;
        argc++;
    }
}

// The number accessors parse a NUL-terminated copy, so that the number cannot run on into the
// text after the substring.
int match_number(const match_substring* s, int* result, unsigned base)
{
    char* buf = match_strdup(s);
    if (!buf)
        return -ENOMEM;
    char* end;
    long val = simple_strtol(buf, &end, base);
    int ret = 0;
    if (end == buf)
        ret = -EINVAL;
    else
        *result = int(u32(val));
    kfree(buf);
    return ret;
}
}  // namespace

int match_token(const char* s, const match_table_entry* table, match_substring* args)
{
    const match_table_entry* p = table;
    while (!match_one(s, p->pattern, args))
        p++;
    return p->token;
}

int match_int(const match_substring* s, int* result)
{
    return match_number(s, result, 0);
}

int match_octal(const match_substring* s, int* result)
{
    return match_number(s, result, 8);
}

int match_hex(const match_substring* s, int* result)
{
    return match_number(s, result, 16);
}

int match_u64(const match_substring* s, u64* result)
{
    char* buf = match_strdup(s);
    if (!buf)
        return -ENOMEM;
    u64 val;
    int ret = kstrtoull(buf, 0, &val);
    if (!ret)
        *result = val;
    kfree(buf);
    return ret;
}

size_t match_strlcpy(char* dest, const match_substring* src, size_t size)
{
    size_t ret = size_t(src->to - src->from);
    if (size) {
        size_t len = min(ret, size - 1);
        memcpy(dest, src->from, len);
        dest[len] = '\0';
    }
    return ret;
}

char* match_strdup(const match_substring* s)
{
    size_t len = size_t(s->to - s->from);
    char* p = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
    if (p) {
        memcpy(p, s->from, len);
        p[len] = '\0';
    }
    return p;
}

bool match_wildcard(const char* pattern, const char* str)
{
    const char* s = str;
    const char* p = pattern;
    bool star = false;

    while (*s) {
        switch (*p) {
        case '?':
            s++;
            p++;
            break;
        case '*':
            // Remember where to resume: the pattern after the star, the text from here.
            star = true;
            str = s;
            if (!*++p)
                return true;
            pattern = p;
            break;
        default:
            if (*s == *p) {
                s++;
                p++;
            } else {
                if (!star)
                    return false;
                str++;
                s = str;
                p = pattern;
            }
            break;
        }
    }
    if (*p == '*')
        p++;
    return !*p;
}

}  // namespace varnu
