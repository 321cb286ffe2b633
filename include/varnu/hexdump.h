// Bytes as hex text and back, and hex dumps for the log.
#pragma once

#include <varnu/types.h>

namespace varnu {

// What print_hex_dump puts before each row.
enum dump_prefix_kind : int {
    DUMP_PREFIX_NONE = 0,
    DUMP_PREFIX_ADDRESS = 1,  // the row's address, as a hashed pointer
    DUMP_PREFIX_OFFSET = 2,   // the row's offset in the data
};

// The value of one hex digit of either case, or -1.
int hex_to_bin(char ch);
// Reads 2 * count hex digits into count bytes: 0, or -EINVAL at the first bad digit (the
// bytes before it stay written).
[[nodiscard]] int hex2bin(u8* dst, const char* src, size_t count);
// Writes 2 * count lower-case hex digits (no NUL); returns the position after them.
char* bin2hex(char* dst, const void* src, size_t count);

// Formats at most one row (16 or 32 bytes; anything else means 16) of `buf` into `linebuf`:
// groups of groupsize bytes (1, 2, 4 or 8, dividing len, else 1) read big-endian, then with
// `ascii` the printable bytes. Always NUL-terminated when linebuflen > 0. Returns the length
// of the line, or the length it would need when linebuf is too short.
int hex_dump_to_buffer(const void* buf, size_t len, int rowsize, int groupsize, char* linebuf,
                       size_t linebuflen, bool ascii);

// Logs `buf` as rows of hex_dump_to_buffer, each after `level`, `prefix_str` and the prefix
// of `prefix_type`.
void print_hex_dump(const char* level, const char* prefix_str, int prefix_type, int rowsize,
                    int groupsize, const void* buf, size_t len, bool ascii);

}  // namespace varnu
