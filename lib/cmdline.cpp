// Boot-option helpers: items of the command line, integer lists and sizes in option values,
// and word lists.
#include <varnu/cmdline.h>
#include <varnu/ctype.h>
#include <varnu/kstrtox.h>
#include <varnu/string.h>

namespace varnu {

namespace {

char* skip_white(char* s)
{
    while (isspace(*s))
        s++;
    return s;
}

}  // namespace

char* cmdline_next_arg(char* args, char** param, char** val)
{
    unsigned int i;
    unsigned int equals = 0;
    bool in_quote = false;
    bool quoted = false;

    if (*args == '"') {
        args++;
        in_quote = true;
        quoted = true;
    }

    for (i = 0; args[i]; i++) {
        if (isspace(args[i]) && !in_quote)
            break;
        // An '=' at position 0 is part of the name, so "=x" has no value; a later '=' may
        // still split it.
        if (equals == 0 && args[i] == '=')
            equals = i;
        if (args[i] == '"')
            in_quote = !in_quote;
    }

    *param = args;
    if (!equals) {
        *val = nullptr;
    } else {
        args[equals] = '\0';
        *val = args + equals + 1;
        if (**val == '"') {
            (*val)++;
            if (args[i - 1] == '"')
                args[i - 1] = '\0';
        }
    }
    // When the value's closing quote was already cut above, args[i - 1] is no longer a quote.
    // i > 0 keeps a lone '"' from reaching back before the item.
    if (quoted && i > 0 && args[i - 1] == '"')
        args[i - 1] = '\0';

    char* next;
    if (args[i]) {
        args[i] = '\0';
        next = args + i + 1;
    } else {
        next = args + i;
    }
    return skip_white(next);
}

int get_option(char** str, int* pint)
{
    char* cur = *str;

    if (!cur || !*cur)
        return GET_OPTION_NONE;

    *pint = int(simple_strtol(cur, str, 0));
    // A lone '-' moves the cursor without reading a digit; it is not a number, and stays
    // where it was.
    if (*str == cur + (*cur == '-' ? 1 : 0)) {
        *str = cur;
        return GET_OPTION_NONE;
    }
    if (**str == ',') {
        (*str)++;
        return GET_OPTION_COMMA;
    }
    if (**str == '-')
        return GET_OPTION_RANGE;
    return GET_OPTION_LAST;
}

char* get_options(const char* str, int nints, int* ints)
{
    char* cur = const_cast<char*>(str);
    int i = 1;

    while (i < nints) {
        int res = get_option(&cur, ints + i);
        if (res == GET_OPTION_NONE)
            break;
        if (res == GET_OPTION_RANGE) {
            int lower = ints[i];
            cur++;
            // The upper bound is only peeked at: the next round reads it again as an item of
            // its own, so that "1-4,7" continues after the 4.
            int upper = int(simple_strtol(cur, nullptr, 0));
            // 64-bit span: the bounds may lie at opposite ends of int.
            s64 span = s64(upper) - lower;
            if (span < 0)
                break;
            for (s64 k = 1; k < span && i + k < nints; k++)
                ints[i + k] = int(lower + k);
            if (span >= nints - i) {
                i = nints;
                break;
            }
            i += int(span);
            continue;
        }
        i++;
        if (res == GET_OPTION_LAST)
            break;
    }
    ints[0] = i - 1;
    return cur;
}

u64 memparse(const char* ptr, char** retptr)
{
    char* endptr;
    u64 ret = simple_strtoull(ptr, &endptr, 0);
    unsigned int shift = 0;

    switch (*endptr) {
    case 'E':
    case 'e':
        shift = 60;
        break;
    case 'P':
    case 'p':
        shift = 50;
        break;
    case 'T':
    case 't':
        shift = 40;
        break;
    case 'G':
    case 'g':
        shift = 30;
        break;
    case 'M':
    case 'm':
        shift = 20;
        break;
    case 'K':
    case 'k':
        shift = 10;
        break;
    default:
        break;
    }
    if (shift) {
        ret <<= shift;
        endptr++;
    }

    if (retptr)
        *retptr = endptr;
    return ret;
}

int option_list_contains(const char* list, const char* option)
{
    size_t len = strlen(option);

    for (const char* p = list;;) {
        // strncmp equal means p holds at least len characters, so p[len] is in bounds.
        if (strncmp(p, option, len) == 0 && (p[len] == ',' || p[len] == '\0'))
            return 1;
        p = strchr(p, ',');
        if (!p)
            return 0;
        p++;
    }
}

}  // namespace varnu
