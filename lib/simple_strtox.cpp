// Lenient number parsing: no error is ever reported, the end pointer tells the caller how far
// the number went.
#include <varnu/compiler.h>
#include <varnu/kstrtox.h>

namespace varnu {

u64 simple_parse_u64(const char* cp, size_t max_chars, char** endp, unsigned int base)
{
    const char* start = cp;
    u64 result = 0;

    cp = integer_text_base_prefix(cp, &base);
    size_t prefix = size_t(cp - start);
    if (prefix < max_chars) {
        unsigned int rv = parse_integer_digits(cp, base, max_chars - prefix, &result);
        cp += rv & ~KSTRTOX_OVERFLOW;
    } else {
        // A field too short to hold the prefix and a digit: it is consumed, nothing converted.
        cp = start + max_chars;
    }

    if (endp)
        *endp = const_cast<char*>(cp);
    return result;
}

u64 simple_strtoull(const char* cp, char** endp, unsigned int base)
{
    return simple_parse_u64(cp, PARSE_INTEGER_NO_LIMIT, endp, base);
}

unsigned long simple_strtoul(const char* cp, char** endp, unsigned int base)
{
    return u32(simple_strtoull(cp, endp, base));
}

s64 simple_strtoll(const char* cp, char** endp, unsigned int base)
{
    if (*cp == '-')
        return s64(0 - simple_parse_u64(cp + 1, PARSE_INTEGER_NO_LIMIT - 1, endp, base));
    return s64(simple_strtoull(cp, endp, base));
}

long simple_strtol(const char* cp, char** endp, unsigned int base)
{
    if (*cp == '-')
        return s32(0u - u32(simple_strtoul(cp + 1, endp, base)));
    return s32(u32(simple_strtoul(cp, endp, base)));
}

}  // namespace varnu
