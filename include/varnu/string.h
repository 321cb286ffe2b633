// String and memory helpers. The memory primitives are the C-linkage ones that the compiler
// also calls; the string functions are the kernel's own.
//
// Strings are copied with strscpy (the length, or -E2BIG when the text did not fit) and
// compared with sysfs_streq where the text comes from a sysfs write, since `echo` appends a
// newline.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

extern "C" {
void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
}

namespace varnu {

using ::memcmp;
using ::memcpy;
using ::memmove;
using ::memset;

// A fixed-size copy as word loads and stores, in line: for a record of a few dozen bytes,
// memcpy's entry, alignment tests and tail cost more than the copy itself, and without the
// call a caller that calls nothing else needs no stack frame. N is a multiple of 4.
template <size_t N>
__always_inline void copy_words(void* to, const void* from)
{
    static_assert(N % 4 == 0);
    if constexpr (N != 0) {
        u32 w;
        __builtin_memcpy(&w, from, 4);
        __builtin_memcpy(to, &w, 4);
        copy_words<N - 4>(static_cast<char*>(to) + 4, static_cast<const char*>(from) + 4);
    }
}

size_t strlen(const char* s);
size_t strnlen(const char* s, size_t max);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);
char* strchr(const char* s, int c);
char* strrchr(const char* s, int c);
void* memchr(const void* s, int c, size_t n);

// The other ISO string functions. The unbounded copies (strcpy, strcat and their n forms) are
// left out on purpose: kernel code copies with strscpy.
int strcasecmp(const char* a, const char* b);
int strncasecmp(const char* a, const char* b, size_t n);
char* strchrnul(const char* s, int c);
size_t strspn(const char* s, const char* accept);
size_t strcspn(const char* s, const char* reject);
char* strpbrk(const char* s, const char* accept);
char* strstr(const char* text, const char* pattern);
// Splits off the token before the first delimiter: terminates it, advances *s past the
// delimiter (null after the last token) and returns the token; null once *s is null.
char* strsep(char** s, const char* delim);

// Bounded copies that always terminate (for a size above 0).
// The length copied, or -E2BIG when the source did not fit: the destination then holds the
// truncated, terminated prefix. Size 0 writes nothing.
[[nodiscard]] ssize_t strscpy(char* dst, const char* src, size_t size);
// As strscpy; on success the rest of the destination is filled with NUL bytes.
[[nodiscard]] ssize_t strscpy_pad(char* dst, const char* src, size_t size);
// Copies what fits; returns the full source length (truncation when >= size).
size_t strlcpy(char* dst, const char* src, size_t size);
// Appends what fits; returns the length the whole result would have had.
size_t strlcat(char* dst, const char* src, size_t size);

// First occurrence of the pattern within the first len bytes of the text (never past its
// NUL); an empty pattern matches at the start.
char* strnstr(const char* text, const char* pattern, size_t len);
// First occurrence of c within count bytes, the terminator included; null when absent.
char* strnchr(const char* s, size_t count, int c);
// The first character that is not white space (0xA0 counts as white space).
char* skip_spaces(const char* s);
// Removes trailing white space in place and returns a pointer past the leading white space.
char* strim(char* s);
// Replaces every old character by new in place; returns the terminator's position.
char* strreplace(char* s, char old_c, char new_c);
inline bool strstarts(const char* s, const char* prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// True when the texts are equal, one trailing newline on either side being ignored.
bool sysfs_streq(const char* a, const char* b);
// Index of the first entry equal to s among n entries, stopping at a null entry; -EINVAL
// when absent. __sysfs_match_string compares with sysfs_streq.
[[nodiscard]] int match_string(const char* const* array, size_t n, const char* s);
[[nodiscard]] int __sysfs_match_string(const char* const* array, size_t n, const char* s);
#define sysfs_match_string(a, s) ::varnu::__sysfs_match_string(a, ARRAY_SIZE(a), s)

// First byte that differs from c (taken modulo 256), or null when all are equal.
void* memchr_inv(const void* s, int c, size_t n);
// First byte equal to c, or s + n.
void* memscan(void* s, int c, size_t n);
void* memset32(u32* s, u32 v, size_t count);
void* memset64(u64* s, u64 v, size_t count);

// The report of a detected buffer overflow: logs it at emergency level and raises a fatal
// BUG report.
[[noreturn]] void fortify_panic(const char* name);

// Parses "xx:xx:xx:xx:xx:xx"; only a fully valid text writes the address.
bool mac_pton(const char* s, u8* mac);

}  // namespace varnu

// Last: it may turn the two primitives' names into macros.
#include <asm/string.h>
