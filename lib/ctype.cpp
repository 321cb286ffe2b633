// The character-class table. Latin-1 rather than plain ASCII: boot options and file names may
// carry 0xA0, which must split words like an ordinary space.
#include <varnu/ctype.h>

namespace varnu {

namespace {
// Gives each Latin-1 byte value a set of class bits, so that a class test is one lookup and a
// mask. The short names only keep the rows of the table narrow.
constexpr u8 U = CT_UPPER;
constexpr u8 L = CT_LOWER;
constexpr u8 D = CT_DIGIT;
constexpr u8 C = CT_CNTRL;
constexpr u8 P = CT_PUNCT;
constexpr u8 S = CT_SPACE;
// Set for A-F and a-f, beside the case bit. Digits carry D alone, so a hex digit test needs both
// bits.
constexpr u8 X = CT_XLETTER;
constexpr u8 SP = CT_HARDSPACE;
}  // namespace

// The index must be 0 to 255: as a signed char, 0xA0 would be -96. The signs at 215 and 247 are
// punctuation amid letters.
const u8 _ctype[256] = {
    C, C, C, C, C, C, C, C, C, C|S, C|S, C|S, C|S, C|S, C, C,  // 0-15
    C, C, C, C, C, C, C, C, C, C, C, C, C, C, C, C,  // 16-31
    S|SP, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P,  // 32-47
    D, D, D, D, D, D, D, D, D, D, P, P, P, P, P, P,  // 48-63
    P, U|X, U|X, U|X, U|X, U|X, U|X, U, U, U, U, U, U, U, U, U,  // 64-79
    U, U, U, U, U, U, U, U, U, U, U, P, P, P, P, P,  // 80-95
    P, L|X, L|X, L|X, L|X, L|X, L|X, L, L, L, L, L, L, L, L, L,  // 96-111
    L, L, L, L, L, L, L, L, L, L, L, P, P, P, P, C,  // 112-127
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 128-143
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 144-159
    S|SP, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P,  // 160-175
    P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P,  // 176-191
    U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U,  // 192-207
    U, U, U, U, U, U, U, P, U, U, U, U, U, U, U, L,  // 208-223
    L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L,  // 224-239
    L, L, L, L, L, L, L, P, L, L, L, L, L, L, L, L,  // 240-255
};

}  // namespace varnu
