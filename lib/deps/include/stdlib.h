/* The allocation calls of the dependencies, provided by lib/deps/libc.cpp. zstd reaches them
   only when it allocates its own contexts, which the kernel never asks it to; mini-gmp's
   numbers go through the allocator that lib/mpi installs. */
#ifndef VARNU_DEPS_STDLIB_H
#define VARNU_DEPS_STDLIB_H
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
void* malloc(size_t size);
void* calloc(size_t count, size_t size);
void* realloc(void* p, size_t size);
void free(void* p);
__attribute__((noreturn)) void abort(void);
#ifdef __cplusplus
}
#endif
#endif
