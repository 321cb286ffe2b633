// Text to integer conversions. The simple_strto family is lenient: it never reports overflow
// and stops quietly at the first character that is not a digit, leaving the caller to judge
// success by the end pointer.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>
#include <varnu/uaccess.h>

namespace varnu {

// Reads one number at the start of `cp` in `base` (0 detects "0x" for hexadecimal and a
// leading "0" for octal). No white space and no "+" are skipped; a value too large wraps.
// The end of the digits is stored through `endp` when it is not null.
u64 simple_strtoull(const char* cp, char** endp, unsigned int base);
s64 simple_strtoll(const char* cp, char** endp, unsigned int base);
// 32-bit results on every build, as on the image: the host's wider long keeps only what the
// image would hold.
unsigned long simple_strtoul(const char* cp, char** endp, unsigned int base);
long simple_strtol(const char* cp, char** endp, unsigned int base);

// As simple_strtoull, reading at most `max_chars` characters (prefix included).
u64 simple_parse_u64(const char* cp, size_t max_chars, char** endp, unsigned int base);

// The steps shared by the lenient parsers, the strict ones and the scanf engine.

// The limit used when the caller has none.
constexpr size_t PARSE_INTEGER_NO_LIMIT = 2147483647;
// Set in the result of parse_integer_digits when the value did not fit 64 bits.
constexpr unsigned int KSTRTOX_OVERFLOW = 1u << 31;

// Resolves base 0 to 16, 8 or 10 from the text and skips a "0x"/"0X" prefix when the base is
// (or has become) 16. Returns the text after the prefix.
const char* integer_text_base_prefix(const char* s, unsigned int* base);

// Accumulates digits of `base` from `s`, at most `max_chars` of them, into `*res`. Returns the
// number of digits taken, with KSTRTOX_OVERFLOW or-ed in if the value wrapped (the count still
// covers every digit; the value is then meaningless).
unsigned int parse_integer_digits(const char* s, unsigned int base, size_t max_chars, u64* res);

// Strict conversions: the whole text must be one number in `base` (0 detects the prefix),
// optionally followed by one "\n". They return 0 and store the value, or -EINVAL (no digits,
// anything else after them) or -ERANGE (does not fit) and leave the destination untouched.
// kstrtoull accepts a leading "+", the signed ones "+" or "-"; no white space is skipped.
[[nodiscard]] int kstrtoull(const char* s, unsigned int base, u64* res);
[[nodiscard]] int kstrtoll(const char* s, unsigned int base, s64* res);
// 32-bit results on every build, as on the image.
[[nodiscard]] int _kstrtoul(const char* s, unsigned int base, unsigned long* res);
[[nodiscard]] int _kstrtol(const char* s, unsigned int base, long* res);
[[nodiscard]] int kstrtouint(const char* s, unsigned int base, unsigned int* res);
[[nodiscard]] int kstrtoint(const char* s, unsigned int base, int* res);
[[nodiscard]] int kstrtou16(const char* s, unsigned int base, u16* res);
[[nodiscard]] int kstrtos16(const char* s, unsigned int base, s16* res);
[[nodiscard]] int kstrtou8(const char* s, unsigned int base, u8* res);
[[nodiscard]] int kstrtos8(const char* s, unsigned int base, s8* res);
// Looks at the first one or two characters: 1/y/Y true, 0/n/N false, o/O then n/N true or
// f/F false; anything else (and null) -EINVAL.
[[nodiscard]] int kstrtobool(const char* s, bool* res);
// The strict whole-text parse behind kstrtoull (no sign handling).
[[nodiscard]] int kstrtoull_parse(const char* s, unsigned int base, u64* res);

// The same on a text of `count` bytes in user memory. Only the first few characters are
// copied (3 for a boolean, 10 for 8 bits, 18 for 16, 34 for 32, 66 for 64: sign, one per bit
// and a newline); an unreadable text gives -EFAULT. Must run in process context.
[[nodiscard]] int kstrtoull_from_user(const char __user* s, size_t count, unsigned int base, u64* res);
[[nodiscard]] int kstrtoll_from_user(const char __user* s, size_t count, unsigned int base, s64* res);
[[nodiscard]] int kstrtoul_from_user(const char __user* s, size_t count, unsigned int base,
                                     unsigned long* res);
[[nodiscard]] int kstrtol_from_user(const char __user* s, size_t count, unsigned int base, long* res);
[[nodiscard]] int kstrtouint_from_user(const char __user* s, size_t count, unsigned int base,
                                       unsigned int* res);
[[nodiscard]] int kstrtoint_from_user(const char __user* s, size_t count, unsigned int base, int* res);
[[nodiscard]] int kstrtou16_from_user(const char __user* s, size_t count, unsigned int base, u16* res);
[[nodiscard]] int kstrtos16_from_user(const char __user* s, size_t count, unsigned int base, s16* res);
[[nodiscard]] int kstrtou8_from_user(const char __user* s, size_t count, unsigned int base, u8* res);
[[nodiscard]] int kstrtos8_from_user(const char __user* s, size_t count, unsigned int base, s8* res);
[[nodiscard]] int kstrtobool_from_user(const char __user* s, size_t count, bool* res);

}  // namespace varnu
