// Wildcard matching with single-star backtracking: remembering only the most recent `*` is
// enough, because a later star can absorb whatever an earlier one would have, so the walk
// stays linear in practice and never recurses.
#include <varnu/glob.h>

namespace varnu {

bool glob_match(const char* pat, const char* str)
{
    const char* back_pat = nullptr;
    const char* back_str = nullptr;

    for (;;) {
        unsigned char c = static_cast<unsigned char>(*str++);
        unsigned char d = static_cast<unsigned char>(*pat++);

        switch (d) {
        case '?':
            if (c == '\0')
                return false;
            break;
        case '*':
            if (*pat == '\0')
                return true;
            back_pat = pat;
            back_str = --str;  // the star may match nothing: retry from this character
            break;
        case '[': {
            bool match = false;
            bool inverted = (*pat == '!');
            const char* cls = pat + inverted;
            unsigned char a = static_cast<unsigned char>(*cls++);
            // The first character of the class is taken as is, so a leading `]` is literal.
            do {
                unsigned char b = a;
                if (a == '\0')
                    goto literal;  // malformed: no closing `]`
                if (cls[0] == '-' && cls[1] != ']') {
                    b = static_cast<unsigned char>(cls[1]);
                    if (b == '\0')
                        goto literal;
                    cls += 2;
                }
                match |= (a <= c && c <= b);
            } while ((a = static_cast<unsigned char>(*cls++)) != ']');

            if (match == inverted || c == '\0')
                goto backtrack;
            pat = cls;
            break;
        }
        case '\\':
            d = static_cast<unsigned char>(*pat++);
            [[fallthrough]];
        default:
        literal:
            if (c == d) {
                if (d == '\0')
                    return true;
                break;
            }
        backtrack:
            if (c == '\0' || !back_pat)
                return false;
            // Let the remembered star swallow one more character and try again.
            pat = back_pat;
            str = ++back_str;
            break;
        }
    }
}

}  // namespace varnu
