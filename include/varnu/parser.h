// Option-word matching against pattern tables (mount options and the like), and glob-style
// wildcard matching.
//
// A pattern is literal text with placeholders "%s", "%d", "%u", "%o", "%x" (an optional decimal
// width before the letter limits "%s") and "%%" for a percent sign. A match hands back the text
// of each placeholder as a substring, which the match_ accessors convert.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

// Placeholders per pattern; a pattern with more never matches.
constexpr int MATCH_MAX_ARGS = 3;

// One table entry. The last entry of a table has a null pattern, which matches anything: its
// token is the "no match" result.
struct match_table_entry {
    int token;
    const char* pattern;
};
IMAGE_LAYOUT_ASSERT(sizeof(match_table_entry) == 8);
using match_table = match_table_entry[];

// The text of one placeholder: [from, to) inside the matched text.
struct match_substring {
    const char* from;
    const char* to;
};

// Token of the first entry whose pattern matches the whole text; args receives the
// placeholder texts (room for MATCH_MAX_ARGS).
int match_token(const char* s, const match_table_entry* table, match_substring* args);

// Conversions of a substring: 0, -EINVAL without digits, -ENOMEM. Values wrap to 32 bits.
[[nodiscard]] int match_int(const match_substring* s, int* result);
[[nodiscard]] int match_octal(const match_substring* s, int* result);
[[nodiscard]] int match_hex(const match_substring* s, int* result);
// The whole substring must be the number (base detected), as kstrtoull takes it.
[[nodiscard]] int match_u64(const match_substring* s, u64* result);
// Copies what fits with a NUL; returns the substring length.
size_t match_strlcpy(char* dest, const match_substring* src, size_t size);
// A new NUL-terminated copy (kmalloc), or null.
[[nodiscard]] char* match_strdup(const match_substring* s);

// True when the whole text matches the pattern: "?" any one character, "*" any run.
bool match_wildcard(const char* pattern, const char* str);

}  // namespace varnu
