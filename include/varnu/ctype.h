// Character classes over the Latin-1 table. Every parser in the kernel asks these rather than
// comparing ranges itself, so that white space means the same everywhere (0xA0 included).
#pragma once

#include <varnu/types.h>

namespace varnu {

// Class bits of the entries of _ctype.
constexpr u8 CT_UPPER = 0x01;
constexpr u8 CT_LOWER = 0x02;
constexpr u8 CT_DIGIT = 0x04;
constexpr u8 CT_CNTRL = 0x08;
constexpr u8 CT_PUNCT = 0x10;
constexpr u8 CT_SPACE = 0x20;
constexpr u8 CT_XLETTER = 0x40;    // the letters among the hexadecimal digits
constexpr u8 CT_HARDSPACE = 0x80;  // space and no-break space

extern const u8 _ctype[256];

// The argument may be a plain char of either signedness; only its low byte is classified.
inline u8 ctype_of(int c)
{
    return _ctype[static_cast<unsigned char>(c)];
}

inline bool isalnum(int c) { return ctype_of(c) & (CT_UPPER | CT_LOWER | CT_DIGIT); }
inline bool isalpha(int c) { return ctype_of(c) & (CT_UPPER | CT_LOWER); }
inline bool iscntrl(int c) { return ctype_of(c) & CT_CNTRL; }
inline bool isdigit(int c) { return ctype_of(c) & CT_DIGIT; }
inline bool isgraph(int c) { return ctype_of(c) & (CT_PUNCT | CT_UPPER | CT_LOWER | CT_DIGIT); }
inline bool islower(int c) { return ctype_of(c) & CT_LOWER; }
inline bool isprint(int c)
{
    return ctype_of(c) & (CT_PUNCT | CT_UPPER | CT_LOWER | CT_DIGIT | CT_HARDSPACE);
}
inline bool ispunct(int c) { return ctype_of(c) & CT_PUNCT; }
inline bool isspace(int c) { return ctype_of(c) & CT_SPACE; }
inline bool isupper(int c) { return ctype_of(c) & CT_UPPER; }
inline bool isxdigit(int c) { return ctype_of(c) & (CT_DIGIT | CT_XLETTER); }

inline bool isascii(int c) { return static_cast<unsigned char>(c) <= 0x7f; }
inline unsigned char toascii(int c) { return static_cast<unsigned char>(c) & 0x7f; }

// Latin-1 upper and lower case letters sit 0x20 apart, except that 0xDF and 0xFF have no
// upper-case partner in the set.
inline unsigned char tolower(int c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return isupper(u) ? static_cast<unsigned char>(u + 0x20) : u;
}

inline unsigned char toupper(int c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return islower(u) && u != 0xdf && u != 0xff ? static_cast<unsigned char>(u - 0x20) : u;
}

// Lower case for a character already known to be an ASCII letter or digit (digits are
// unchanged because their 0x20 bit is already set); cheaper than tolower in digit scanners.
inline unsigned char _tolower(int c) { return static_cast<unsigned char>(c | 0x20); }

}  // namespace varnu
