// Basic string functions.
#include <varnu/string.h>

namespace varnu {

size_t strlen(const char* s)
{
    const char* p = s;
    while (*p)
        p++;
    return size_t(p - s);
}

size_t strnlen(const char* s, size_t max)
{
    size_t n = 0;
    while (n < max && s[n])
        n++;
    return n;
}

int strcmp(const char* a, const char* b)
{
    for (;; a++, b++) {
        unsigned char x = *a, y = *b;
        if (x != y)
            return x < y ? -1 : 1;
        if (!x)
            return 0;
    }
}

int strncmp(const char* a, const char* b, size_t n)
{
    for (; n; n--, a++, b++) {
        unsigned char x = *a, y = *b;
        if (x != y)
            return x < y ? -1 : 1;
        if (!x)
            break;
    }
    return 0;
}

char* strchr(const char* s, int c)
{
    for (;; s++) {
        if (*s == char(c))
            return const_cast<char*>(s);
        if (!*s)
            return nullptr;
    }
}

char* strrchr(const char* s, int c)
{
    const char* last = nullptr;
    for (;; s++) {
        if (*s == char(c))
            last = s;
        if (!*s)
            return const_cast<char*>(last);
    }
}

void* memchr(const void* s, int c, size_t n)
{
    auto p = static_cast<const unsigned char*>(s);
    for (; n; n--, p++)
        if (*p == static_cast<unsigned char>(c))
            return const_cast<unsigned char*>(p);
    return nullptr;
}

}  // namespace varnu
