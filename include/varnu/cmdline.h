// Helpers for boot options and command strings.
#pragma once

#include <varnu/types.h>

namespace varnu {

// Splits the next item off `args` in place: `*param` is its name, `*val` the text after its
// first '=' (null when it has none). Double quotes group white space into the item; a quoted
// value, or a whole item in quotes, loses its outer quotes. Returns the start of the next item
// (leading white space skipped).
char* cmdline_next_arg(char* args, char** param, char** val);

// Results of get_option.
enum {
    GET_OPTION_NONE = 0,   // no number
    GET_OPTION_LAST = 1,   // a number that ends the list
    GET_OPTION_COMMA = 2,  // a number followed by ',' (stepped over)
    GET_OPTION_RANGE = 3,  // a number followed by '-' (left in place): the start of a range
};

// Reads one integer (any base prefix) at `*str` into `*pint` and advances `*str`.
int get_option(char** str, int* pint);

// Reads a comma-separated list of integers and ranges ("1-4,7") into ints[1 .. nints-1];
// ints[0] receives how many slots were filled. Returns where parsing stopped.
char* get_options(const char* str, int nints, int* ints);

// Reads a size with an optional binary suffix K, M, G, T, P or E (either case).
u64 memparse(const char* ptr, char** retptr);

// 1 when the comma-separated `list` holds `option` as a whole element, else 0.
int option_list_contains(const char* list, const char* option);

// Splits `str` at white space into a null-terminated vector of words, allocated with `gfp`;
// the word count goes to `*argcp` when it is given. Null when out of memory. Free with argv_free.
[[nodiscard]] char** argv_split(gfp_t gfp, const char* str, int* argcp);
// Frees a vector from argv_split; null is ignored.
void argv_free(char** argv);

}  // namespace varnu
