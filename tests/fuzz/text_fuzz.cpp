// The text parsers that read numbers, sizes, lists and escapes out of command lines, sysfs
// writes and option strings. The first input byte picks the base and the sizes; the rest is
// the text, given to each parser in a heap block of exactly its length plus the terminator.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <varnu/bitmap.h>
#include <varnu/cmdline.h>
#include <varnu/kstrtox.h>
#include <varnu/sprintf.h>
#include <varnu/string_helpers.h>

using namespace varnu;

namespace {

const unsigned bases[] = {0, 8, 10, 16, 2, 36, 1, 17};

void numbers(const char* s, unsigned base)
{
    u64 ull;
    s64 ll;
    unsigned long ul;
    long l;
    unsigned int ui;
    int i;
    u16 u16v;
    s16 s16v;
    u8 u8v;
    s8 s8v;
    bool b;
    (void)kstrtoull(s, base, &ull);
    (void)kstrtoll(s, base, &ll);
    (void)_kstrtoul(s, base, &ul);
    (void)_kstrtol(s, base, &l);
    (void)kstrtouint(s, base, &ui);
    (void)kstrtoint(s, base, &i);
    (void)kstrtou16(s, base, &u16v);
    (void)kstrtos16(s, base, &s16v);
    (void)kstrtou8(s, base, &u8v);
    (void)kstrtos8(s, base, &s8v);
    (void)kstrtobool(s, &b);
    // The user-copy forms read at most their own bound of the given count (user pointers are
    // plain pointers in the host build).
    size_t len = varnu::strnlen(s, 80);
    auto us = reinterpret_cast<const char __user*>(s);
    (void)kstrtoull_from_user(us, len, base, &ull);
    (void)kstrtoint_from_user(us, len, base, &i);
    (void)kstrtos8_from_user(us, len, base, &s8v);
    (void)kstrtobool_from_user(us, len, &b);

    // The lenient readers take any base they are given except 1 and above 36.
    unsigned lenient = base == 1 || base > 36 ? 10 : base;
    char* end;
    (void)simple_strtoull(s, &end, lenient);
    (void)simple_strtoll(s, &end, lenient);
    (void)simple_strtoul(s, &end, lenient);
    (void)simple_strtol(s, &end, lenient);
    (void)simple_parse_u64(s, 5, &end, lenient);
}

void scans(const char* s)
{
    int a, b;
    unsigned u;
    long long ll;
    unsigned long long ull;
    char w1[8], w2[16], set[6];
    char c[3];
    int n;
    unsigned char hh;
    unsigned short h;
    size_t z;
    (void)sscanf(s, "%d %i", &a, &b);
    (void)sscanf(s, "%x:%o%n", &u, &u, &n);
    (void)sscanf(s, "%lld %llx %hhu %hx %zu", &ll, &ull, &hh, &h, &z);
    (void)sscanf(s, "%7s %15s", w1, w2);
    (void)sscanf(s, "%5[a-z0-9:]%2c", set, c);
    (void)sscanf(s, "%5[^,], %3d%%", set, &a);
    (void)sscanf(s, "%*d %*s %d", &a);
}

void lists(const char* s, size_t len, unsigned nbits)
{
    // A block of exactly the words nbits needs (one word for none, which must stay untouched).
    size_t words = nbits ? (nbits + 31) / 32 : 1;
    auto* map = static_cast<u32*>(std::malloc(words * sizeof(u32)));
    (void)bitmap_parse(s, unsigned(len + 1), map, int(nbits));
    (void)bitmap_parse(s, unsigned(len / 2), map, int(nbits));
    (void)bitmap_parselist(s, map, int(nbits));
    std::free(map);

    char* cur = const_cast<char*>(s);
    int v;
    for (int k = 0; k < 64 && get_option(&cur, &v) == 2; k++) {
    }
    int ints[9];
    (void)get_options(s, 9, ints);
    char* end;
    (void)memparse(s, &end);
    (void)option_list_contains(s, "ab");
}

void escapes(const char* s, size_t len, unsigned flags, size_t out)
{
    auto* dst = static_cast<char*>(std::malloc(out ? out : 1));
    (void)string_unescape(s, dst, out, flags & 0x0f);
    (void)string_escape_mem(s, len, dst, out, flags, "\"\\");
    (void)string_escape_mem_ascii(s, len, dst, out);
    std::free(dst);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    unsigned pick = data[0];
    size_t len = size - 1;
    auto* s = static_cast<char*>(std::malloc(len + 1));
    memcpy(s, data + 1, len);
    s[len] = '\0';

    numbers(s, bases[pick & 7]);
    scans(s);
    lists(s, varnu::strnlen(s, len), (pick >> 3) * 3);  // 0 .. 93 bits
    escapes(s, varnu::strnlen(s, len), pick, (pick >> 2) & 0x3f);
    std::free(s);
    return 0;
}
