// Object allocation for host tests: the host heap stands in for the kernel's allocator, and
// "read-only data" means the host binary's string literals, found by address range.
#include <stdlib.h>
#include <string.h>

#include <varnu/slab.h>

extern "C" char __executable_start[];
extern "C" char etext[];
extern "C" char edata[];

namespace varnu {

namespace {
bool in_rodata(const void* p)
{
    // Literals lie between the end of the text and the start of writable data.
    auto a = reinterpret_cast<const char*>(p);
    return a >= etext && a < edata && a >= __executable_start;
}
}  // namespace

// The host heap is always there.
bool slab_is_available()
{
    return true;
}

void* kmalloc(size_t size, gfp_t flags)
{
    return ::malloc(size ? size : 1);
}

void* kmalloc_with_caller(size_t size, gfp_t flags, unsigned long caller)
{
    return kmalloc(size, flags);
}

void kfree(const void* p)
{
    ::free(const_cast<void*>(p));
}

char* kstrndup(const char* s, size_t max, gfp_t flags)
{
    if (!s)
        return nullptr;
    size_t n = ::strnlen(s, max);
    char* d = static_cast<char*>(kmalloc(n + 1, flags));
    if (d) {
        ::memcpy(d, s, n);
        d[n] = 0;
    }
    return d;
}

char* kstrdup(const char* s, gfp_t flags)
{
    return s ? kstrndup(s, ::strlen(s), flags) : nullptr;
}

const char* kstrdup_const(const char* s, gfp_t flags)
{
    return in_rodata(s) ? s : kstrdup(s, flags);
}

void kfree_const(const void* p)
{
    if (!in_rodata(p))
        kfree(p);
}

}  // namespace varnu
