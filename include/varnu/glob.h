// Shell-style wildcard matching.
#pragma once

namespace varnu {

// True when `str` matches `pat`: `*` any run, `?` one character, `[...]` a class (a leading
// `!` inverts it, `a-b` a range, a first `]` is literal), `\` makes the next character literal.
// A class without its closing `]` is taken as a literal `[`.
[[nodiscard]] bool glob_match(const char* pat, const char* str);

}  // namespace varnu
