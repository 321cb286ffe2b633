// Turning bytes into printable text and back: escaping by character classes (behind %pE),
// unescaping of backslash sequences, quotable copies for messages and human-readable sizes.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct task_struct;
struct filp;

// Classes escaped by string_escape_mem, tried in this order for each byte.
constexpr unsigned int STR_ESCAPE_SPACE = 0x01;    // \t \n \v \f \r
constexpr unsigned int STR_ESCAPE_SPECIAL = 0x02;  // \\ \a \e
constexpr unsigned int STR_ESCAPE_NUL = 0x04;      // \0
constexpr unsigned int STR_ESCAPE_OCTAL = 0x08;    // \ooo for any byte
constexpr unsigned int STR_ESCAPE_ANY = STR_ESCAPE_SPACE | STR_ESCAPE_SPECIAL | STR_ESCAPE_NUL |
                                        STR_ESCAPE_OCTAL;
// Leaves printable bytes alone whatever the other bits say.
constexpr unsigned int STR_ESCAPE_NONPRINT = 0x10;
constexpr unsigned int STR_ESCAPE_ANY_NONPRINT = STR_ESCAPE_ANY | STR_ESCAPE_NONPRINT;  // %pE
constexpr unsigned int STR_ESCAPE_HEX = 0x20;      // \xhh for any byte

// Classes recognised by string_unescape.
constexpr unsigned int STR_UNESCAPE_SPACE = 0x01;    // \n \r \t \v \f
constexpr unsigned int STR_UNESCAPE_OCTAL = 0x02;    // \o, \oo, \ooo
constexpr unsigned int STR_UNESCAPE_HEX = 0x04;      // \xh, \xhh
constexpr unsigned int STR_UNESCAPE_SPECIAL = 0x08;  // \" \\ \a \e
constexpr unsigned int STR_UNESCAPE_ANY = STR_UNESCAPE_SPACE | STR_UNESCAPE_OCTAL |
                                          STR_UNESCAPE_HEX | STR_UNESCAPE_SPECIAL;

// Escapes `isz` bytes of `src` into `dst`, writing at most `osz` bytes and no NUL. Returns the
// length the whole escaped text needs, so a first pass with osz 0 sizes the buffer. When
// `only` is a non-empty string, bytes not in it pass through unchanged.
int string_escape_mem(const char* src, size_t isz, char* dst, size_t osz, unsigned int flags,
                      const char* only);
// Fixed policy for text shown to users: non-printable, non-ASCII, '"' and '\\' become \xhh.
int string_escape_mem_ascii(const char* src, size_t isz, char* dst, size_t osz);

// Copies `src` into `dst` (at most size - 1 characters, always NUL-terminated when size > 0),
// turning the escapes of the classes in `flags` into their bytes. Returns the length written.
int string_unescape(const char* src, char* dst, size_t size, unsigned int flags);

// Allocated copies safe to quote in a message: control characters, '\\' and '"' as \xhh.
// Null on a null text or a failed allocation.
[[nodiscard]] char* kstrdup_quotable(const char* src, gfp_t gfp);
// The task's command line with its argument separators as spaces, quotable; null on failure.
[[nodiscard]] char* kstrdup_quotable_cmdline(task_struct* task, gfp_t gfp);
// The file's path, quotable; "<unknown>" for no file, "<no_memory>" or "<too_long>" when the
// path cannot be had (null only when even that copy fails).
[[nodiscard]] char* kstrdup_quotable_file(filp* file, gfp_t gfp);

// Unit kinds of string_get_size.
enum string_size_units : int {
    STRING_UNITS_10 = 0,  // B, kB, MB, ... (powers of 1000)
    STRING_UNITS_2 = 1,   // B, KiB, MiB, ... (powers of 1024)
};

// Writes size * blk_size as three significant digits and a unit ("1.00 GiB") into buf.
void string_get_size(u64 size, u64 blk_size, string_size_units units, char* buf, int len);

}  // namespace varnu
