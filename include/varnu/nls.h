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
constexpr int NLS_MAX_CHARSET_SIZE = 6;  // bytes of one character

using wchar16 = u16;
using unicode_t = u32;

// Byte orders of UTF-16 strings.
enum utf16_endian : int {
    UTF16_HOST_ENDIAN = 0,    // big-endian on this machine
    UTF16_LITTLE_ENDIAN = 1,
    UTF16_BIG_ENDIAN = 2,
};

// One character-set table. Its next field doubles as the registered mark.
struct nls_table {
    const char* charset;
    const char* alias;   // or null
    int (*uni2char)(wchar16 uni, unsigned char* out, int boundlen);
    int (*char2uni)(const unsigned char* rawstring, int boundlen, wchar16* uni);
    const unsigned char* charset2lower;  // 256 bytes
    const unsigned char* charset2upper;  // 256 bytes
    module* owner;
    nls_table* next;
};

[[nodiscard]] int utf8_to_utf32(const u8* s, int len, unicode_t* pu);
[[nodiscard]] int utf32_to_utf8(unicode_t u, u8* s, int maxlen);
[[nodiscard]] int utf8s_to_utf16s(const u8* s, int len, utf16_endian endian, wchar16* pwcs,
                                  int maxlen);
[[nodiscard]] int utf16s_to_utf8s(const wchar16* pwcs, int len, utf16_endian endian, u8* s,
                                  int maxlen);
[[nodiscard]] int __register_nls(nls_table* nls, module* owner);
inline int register_nls(nls_table* nls) { return __register_nls(nls, nullptr); }
[[nodiscard]] int unregister_nls(nls_table* nls);
[[nodiscard]] nls_table* load_nls(const char* charset);
void unload_nls(nls_table* nls);
[[nodiscard]] nls_table* load_nls_default();

}  // namespace varnu
