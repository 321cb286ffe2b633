// Formatted output into a newly allocated string. Kept apart from the engine, which must not
// depend on the object allocator.
#include <stdarg.h>

#include <varnu/bug.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

// The return address of the function it is written in.
#define CALLER_ADDRESS (reinterpret_cast<unsigned long>(__builtin_return_address(0)))

namespace varnu {

namespace {

// The allocation is recorded as made by `caller`, the code that asked for the string, not by
// this helper.
char* kvasprintf_for(gfp_t gfp, const char* fmt, va_list ap, unsigned long caller)
{
    // Most texts are object names that a small scratch holds whole: those are formatted
    // once and copied, and only a longer text is formatted a second time into its allocation.
    char scratch[96];
    va_list aq;
    va_copy(aq, ap);
    unsigned first = unsigned(vsnprintf(scratch, sizeof(scratch), fmt, aq));
    va_end(aq);

    char* p = static_cast<char*>(kmalloc_with_caller(size_t(first) + 1, gfp, caller));
    if (!p)
        return nullptr;
    if (first < sizeof(scratch)) {
        memcpy(p, scratch, size_t(first) + 1);
        return p;
    }

    // Only an argument that changed in between (a string written concurrently) can make the
    // two passes disagree; the text is still terminated within the allocation.
    unsigned second = unsigned(vsnprintf(p, size_t(first) + 1, fmt, ap));
    if (second != first)
        __warn_printk("different return values (%u and %u) from vsnprintf(\"%s\", ...)", first,
                      second, fmt);
    return p;
}

}  // namespace

char* kvasprintf(gfp_t gfp, const char* fmt, va_list ap)
{
    return kvasprintf_for(gfp, fmt, ap, CALLER_ADDRESS);
}

char* kasprintf(gfp_t gfp, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char* p = kvasprintf_for(gfp, fmt, ap, CALLER_ADDRESS);
    va_end(ap);
    return p;
}

// Constant texts need no copy when they live in read-only data: kstrdup_const decides, and
// the result is released with kfree_const either way.
const char* kvasprintf_const(gfp_t gfp, const char* fmt, va_list ap)
{
    if (!strchr(fmt, '%'))
        return kstrdup_const(fmt, gfp);
    if (!strcmp(fmt, "%s"))
        return kstrdup_const(va_arg(ap, const char*), gfp);
    return kvasprintf_for(gfp, fmt, ap, CALLER_ADDRESS);
}

}  // namespace varnu
