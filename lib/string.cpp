// String functions: the ISO set and the kernel's bounded copies, trims and comparisons.
#include <varnu/string.h>

#include <limits.h>

#include <varnu/bug.h>
#include <varnu/export.h>
#include <varnu/byteorder.h>
#include <varnu/ctype.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/hexdump.h>
#include <varnu/kernel.h>
#include <varnu/ktl/bit.h>
#include <varnu/printk.h>

namespace varnu {

size_t strlen(const char* s)
{
    const char* p = s;
    while (*p)
        p++;
    return size_t(p - s);
}
EXPORT_SYMBOL(strlen);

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
EXPORT_SYMBOL(strcmp);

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

int strcasecmp(const char* a, const char* b)
{
    for (;; a++, b++) {
        int x = tolower(*a), y = tolower(*b);
        if (x != y || !x)
            return x - y;
    }
}

int strncasecmp(const char* a, const char* b, size_t n)
{
    for (; n; n--, a++, b++) {
        int x = tolower(*a), y = tolower(*b);
        if (x != y || !x)
            return x - y;
    }
    return 0;
}

char* strchrnul(const char* s, int c)
{
    while (*s && *s != char(c))
        s++;
    return const_cast<char*>(s);
}

size_t strspn(const char* s, const char* accept)
{
    size_t n = 0;
    while (s[n] && strchr(accept, s[n]))
        n++;
    return n;
}

size_t strcspn(const char* s, const char* reject)
{
    size_t n = 0;
    while (s[n] && !strchr(reject, s[n]))
        n++;
    return n;
}

char* strpbrk(const char* s, const char* accept)
{
    s += strcspn(s, accept);
    return *s ? const_cast<char*>(s) : nullptr;
}

char* strstr(const char* text, const char* pattern)
{
    size_t lp = strlen(pattern);
    if (!lp)
        return const_cast<char*>(text);
    for (; *text; text++)
        if (*text == *pattern && !strncmp(text, pattern, lp))
            return const_cast<char*>(text);
    return nullptr;
}

char* strsep(char** s, const char* delim)
{
    char* start = *s;
    if (!start)
        return nullptr;
    char* end = strpbrk(start, delim);
    if (end)
        *end++ = '\0';
    *s = end;
    return start;
}

namespace {
// The source is read a word at a time and may thus be read past its terminator, up to the end
// of that word (never into the next page). Those bytes are never used, so the read is kept out
// of the host's address checking; out of line so that the checked caller cannot absorb it.
// The read is a plain load through an unaligned type, with no local copy: the lifetime marks
// of an inlined copy would poison this unchecked frame and never be cleared, and a later
// frame at the same stack address would then be reported.
// A packed record, not an under-aligned alias of u32: clang keeps a typedef's natural
// alignment and would emit (and check) an aligned load.
struct __attribute__((packed, may_alias)) unaligned_word {
    u32 v;
};
__attribute__((no_sanitize_address)) __noinline u32 load_word_le(const char* p)
{
    return le32_to_cpu(reinterpret_cast<const unaligned_word*>(p)->v);
}
}  // namespace

ssize_t strscpy(char* dst, const char* src, size_t size)
{
    if (size == 0 || WARN_ON_ONCE(size > INT_MAX))
        return -E2BIG;

    size_t res = 0;
    size_t max = size;
    // An unaligned source could have its word straddle into the next page, which may not be
    // mapped: the word phase stops at the end of the source's page.
    if (uintptr_t(src) & (sizeof(u32) - 1)) {
        size_t limit = PAGE_SIZE - (uintptr_t(src) & (PAGE_SIZE - 1));
        max = min(max, limit);
    }
    while (max >= sizeof(u32)) {
        // Taken in little-endian order, the first byte in memory is the least significant, so
        // the lowest flagged byte of the carry trick is exactly the first zero byte.
        u32 c = load_word_le(src + res);
        u32 zero = (c - 0x01010101u) & ~(c | 0x7f7f7f7fu);
        if (zero) {
            u32 first = zero & -zero;          // top bit of the first zero byte
            u32 keep = (first >> 7) - 1;       // the bytes before it
            put_unaligned<u32>(cpu_to_le32(c & keep), dst + res);
            return ssize_t(res + unsigned(ktl::countr_zero(first)) / 8);
        }
        put_unaligned<u32>(cpu_to_le32(c), dst + res);
        res += sizeof(u32);
        size -= sizeof(u32);
        max -= sizeof(u32);
    }
    while (size) {
        char c = src[res];
        dst[res] = c;
        if (!c)
            return ssize_t(res);
        res++;
        size--;
    }
    // Size used up: terminate the prefix.
    dst[res - 1] = '\0';
    return -E2BIG;
}

ssize_t strscpy_pad(char* dst, const char* src, size_t size)
{
    ssize_t written = strscpy(dst, src, size);
    if (written < 0 || size_t(written) == size - 1)
        return written;
    memset(dst + written + 1, 0, size - size_t(written) - 1);
    return written;
}

size_t strlcpy(char* dst, const char* src, size_t size)
{
    size_t ret = strlen(src);
    if (size) {
        size_t len = min(ret, size - 1);
        memcpy(dst, src, len);
        dst[len] = '\0';
    }
    return ret;
}

size_t strlcat(char* dst, const char* src, size_t size)
{
    size_t d = strlen(dst);
    size_t s = strlen(src);
    // A destination that is not terminated inside its own buffer is already corrupt.
    BUG_ON(d >= size);
    size_t len = min(s, size - d - 1);
    memcpy(dst + d, src, len);
    dst[d + len] = '\0';
    return d + s;
}

char* strnstr(const char* text, const char* pattern, size_t len)
{
    size_t lp = strlen(pattern);
    if (!lp)
        return const_cast<char*>(text);
    // Never compare past the text's terminator, even when len claims more bytes.
    len = strnlen(text, len);
    while (len >= lp) {
        len--;
        if (!memcmp(text, pattern, lp))
            return const_cast<char*>(text);
        text++;
    }
    return nullptr;
}

char* strnchr(const char* s, size_t count, int c)
{
    while (count--) {
        if (*s == char(c))
            return const_cast<char*>(s);
        if (!*s)
            break;
        s++;
    }
    return nullptr;
}

char* skip_spaces(const char* s)
{
    while (isspace(*s))
        s++;
    return const_cast<char*>(s);
}

char* strim(char* s)
{
    size_t size = strlen(s);
    if (!size)
        return s;
    while (size && isspace(s[size - 1]))
        size--;
    s[size] = '\0';
    return skip_spaces(s);
}

char* strreplace(char* s, char old_c, char new_c)
{
    for (; *s; s++)
        if (*s == old_c)
            *s = new_c;
    return s;
}

bool sysfs_streq(const char* a, const char* b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    if (*a == *b)
        return true;
    if (!*a && *b == '\n' && !b[1])
        return true;
    if (*a == '\n' && !a[1] && !*b)
        return true;
    return false;
}

int match_string(const char* const* array, size_t n, const char* s)
{
    for (size_t i = 0; i < n && array[i]; i++)
        if (!strcmp(array[i], s))
            return int(i);
    return -EINVAL;
}

int __sysfs_match_string(const char* const* array, size_t n, const char* s)
{
    for (size_t i = 0; i < n && array[i]; i++)
        if (sysfs_streq(array[i], s))
            return int(i);
    return -EINVAL;
}

namespace {
const u8* check_bytes(const u8* p, u8 value, size_t n)
{
    for (; n; n--, p++)
        if (*p != value)
            return p;
    return nullptr;
}
}  // namespace

void* memchr_inv(const void* s, int c, size_t n)
{
    auto p = static_cast<const u8*>(s);
    u8 value = u8(c);
    if (n <= 16)
        return const_cast<u8*>(check_bytes(p, value, n));

    // Bytes up to the next 8-byte boundary, then 8 at a time, then the tail.
    size_t prefix = (8 - (uintptr_t(p) & 7)) & 7;
    if (prefix) {
        if (const u8* r = check_bytes(p, value, prefix))
            return const_cast<u8*>(r);
        p += prefix;
        n -= prefix;
    }
    u32 pattern = value * 0x01010101u;
    for (; n >= 8; n -= 8, p += 8) {
        if (get_unaligned<u32>(p) != pattern || get_unaligned<u32>(p + 4) != pattern)
            return const_cast<u8*>(check_bytes(p, value, 8));
    }
    return const_cast<u8*>(check_bytes(p, value, n));
}

void* memscan(void* s, int c, size_t n)
{
    auto p = static_cast<u8*>(s);
    while (n && *p != u8(c)) {
        p++;
        n--;
    }
    return p;
}

void* memset32(u32* s, u32 v, size_t count)
{
    for (size_t i = 0; i < count; i++)
        s[i] = v;
    return s;
}

void* memset64(u64* s, u64 v, size_t count)
{
    for (size_t i = 0; i < count; i++)
        s[i] = v;
    return s;
}

void fortify_panic(const char* name)
{
    printk(KERN_EMERG "detected buffer overflow in %s\n", name);
    BUG();
}

bool mac_pton(const char* s, u8* mac)
{
    // Positions 0, 3, ... 15 and the following ones are digits, 2, 5, ... 14 colons; the
    // text may go on after position 16.
    if (strnlen(s, 17) < 17)
        return false;
    for (int i = 0; i < 6; i++) {
        if (!isxdigit(s[i * 3]) || !isxdigit(s[i * 3 + 1]))
            return false;
        if (i != 5 && s[i * 3 + 2] != ':')
            return false;
    }
    for (int i = 0; i < 6; i++)
        mac[i] = u8((hex_to_bin(s[i * 3]) << 4) | hex_to_bin(s[i * 3 + 1]));
    return true;
}

}  // namespace varnu
