// The C library functions that the dependencies call, mapped onto the kernel's own.
// Image only: the host build links the dependencies against the host C library.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <ctype.h>

#include <varnu/ctype.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>

extern "C" {

size_t strlen(const char* s) { return varnu::strlen(s); }
size_t strnlen(const char* s, size_t max) { return varnu::strnlen(s, max); }
int strcmp(const char* a, const char* b) { return varnu::strcmp(a, b); }
int strncmp(const char* a, const char* b, size_t n) { return varnu::strncmp(a, b, n); }
char* strchr(const char* s, int c) { return varnu::strchr(s, c); }
char* strrchr(const char* s, int c) { return varnu::strrchr(s, c); }
void* memchr(const void* s, int c, size_t n) { return varnu::memchr(s, c, n); }
int isspace(int c) { return varnu::isspace(char(c)); }

// Sleeping allocations: the dependencies allocate only from process context (transform and
// number set-up), never under a lock.
void* malloc(size_t size) { return varnu::kmalloc(size, varnu::GFP_KERNEL); }
void* calloc(size_t count, size_t size)
{
    if (size && count > size_t(-1) / size)
        return nullptr;
    return varnu::kzalloc(count * size, varnu::GFP_KERNEL);
}
void* realloc(void* p, size_t size) { return varnu::krealloc(p, size, varnu::GFP_KERNEL); }
void free(void* p) { varnu::kfree(p); }

// What a dependency calls of the parts the image leaves out of it (lib/deps/zstd_strategies.c):
// only parameters that the kernel never sets lead there.
__noreturn void deps_not_built(const char* what) { varnu::panic("%s is not built into this kernel", what); }

// abort() is the architecture's chip reset (head_e500.S): mini-gmp calls it only after
// printing why (a zero modulus or divisor), which the callers rule out.

struct varnu_deps_stream {
    int unused;
};
constinit varnu_deps_stream deps_log_stream = {};
FILE* const stderr = &deps_log_stream;

// Everything written to a stream goes to the kernel log.
int fprintf(FILE*, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = varnu::vprintk(format, args);
    va_end(args);
    return n;
}

size_t fwrite(const void* p, size_t size, size_t count, FILE*)
{
    varnu::printk("%.*s", int(size * count), static_cast<const char*>(p));
    return count;
}

}  // extern "C"
