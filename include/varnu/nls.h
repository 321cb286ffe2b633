// Character-set tables and UTF conversion (fs/nls/): UTF-8 to and from UTF-32 and UTF-16, and
// a registry of 8-bit character-set tables that file systems look up by name.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct module;

// Code points above this, and surrogates, are refused in both directions.
constexpr u32 UNICODE_MAX = 0x10ffff;
constexpr u32 SURROGATE_FIRST = 0xd800;
constexpr u32 SURROGATE_LAST = 0xdfff;

using wchar16 = u16;

// Byte orders of UTF-16 strings. The machine's own is big-endian on the e500.
enum class utf16_byte_order : int {
    host = 0,
    little = 1,
    big = 2,
};

// The character set load_nls_default tries first.
inline constexpr const char NLS_DEFAULT_CHARSET[] = "iso8859-1";

// One character-set table. Its next field doubles as the registered mark.
struct nls_table {
    const char* charset;
    const char* alias;   // or null
    // (code point, output, room) -> bytes written; -ENAMETOOLONG without room, -EINVAL when
    // the set has no such character.
    int (*uni2char)(wchar16 uni, unsigned char* out, int boundlen);
    // (input, length, out code point) -> bytes consumed, or -EINVAL.
    int (*char2uni)(const unsigned char* rawstring, int boundlen, wchar16* uni);
    const unsigned char* charset2lower;  // 256 bytes
    const unsigned char* charset2upper;  // 256 bytes
    module* owner;
    nls_table* next;
};

// The conversions of a set in which byte b is U+00bb: a NUL is never part of a name, and
// everything from U+0100 on has no counterpart. The built-in "default" and ISO 8859-1 tables
// use them.
[[nodiscard]] int nls_identity_uni2char(wchar16 uni, unsigned char* out, int boundlen);
[[nodiscard]] int nls_identity_char2uni(const unsigned char* rawstring, int boundlen, wchar16* uni);

// The built-in ISO 8859-1 table, registered at start-up.
extern nls_table iso8859_1_table;

// One character: bytes consumed or written, -1 for an invalid or cut sequence, a code point
// that is no character, or too little room (0 when the output pointer is null).
[[nodiscard]] int utf8_to_utf32(const u8* s, int len, u32* pu);
[[nodiscard]] int utf32_to_utf8(u32 u, u8* s, int maxlen);
// Strings: units (or bytes) written. From UTF-8, an invalid sequence is -EINVAL; from
// UTF-16, a unit that cannot be decoded is dropped.
[[nodiscard]] int utf8s_to_utf16s(const u8* s, int len, utf16_byte_order order, wchar16* pwcs,
                                  int maxlen);
[[nodiscard]] int utf16s_to_utf8s(const wchar16* pwcs, int len, utf16_byte_order order, u8* s,
                                  int maxlen);

[[nodiscard]] int __register_nls(nls_table* nls, module* owner);
[[nodiscard]] int unregister_nls(nls_table* nls);
// A table by name or alias with its module pinned (asking for the module "nls_<name>" when
// none is registered), or null; unload_nls unpins it.
[[nodiscard]] nls_table* load_nls(const char* charset);
void unload_nls(nls_table* nls);
// The default character set, else the built-in table "default"; never null.
[[nodiscard]] nls_table* load_nls_default();

}  // namespace varnu
