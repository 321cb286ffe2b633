// Wildcard matching: a table of patterns and strings covering stars with backtracking,
// classes (inverted, ranges, a literal first `]`, malformed), escapes and ends.
#include <gtest/gtest.h>

#include <varnu/glob.h>

using namespace varnu;

TEST(Glob, Table)
{
    struct {
        const char* pat;
        const char* str;
        bool match;
    } cases[] = {
        {"*.c", "main.c", true},
        {"*.c", "main.h", false},
        {"x?z", "xz", false},
        {"x?z", "xyz", true},
        {"?", "", false},
        {"[!a-f]x", "gx", true},
        {"[!a-f]x", "ax", false},
        {"[a-f]x", "fx", true},
        {"[]]", "]", true},
        {"[!]]", "]", false},
        {"[a-", "[a-", true},
        {"[a-", "a", false},
        {"[abc", "[abc", true},
        {"[a-]", "-", true},
        {"[z-a]", "m", false},  // a reversed range matches nothing
        {"\\*", "*", true},
        {"\\*", "a", false},
        {"*", "", true},
        {"", "", true},
        {"", "a", false},
        {"a", "", false},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},
        {"*ab", "aab", true},  // the star must give back characters
        {"*a*a*a", "aaXa", true},
        {"a*", "a", true},
        {"[\xe0-\xef]", "\xe5", true},  // bytes compare unsigned
        {"\xe5", "\x65", false},
        {"*?", "", false},
        {"*[0-9]", "abc7", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(glob_match(c.pat, c.str), c.match) << "pattern '" << c.pat << "' string '" << c.str << "'";
}
