/* What mini-gmp writes: its fatal messages (to the kernel log, through lib/deps/libc.cpp)
   and its text output, which the kernel never asks for. */
#ifndef VARNU_DEPS_STDIO_H
#define VARNU_DEPS_STDIO_H
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
typedef struct varnu_deps_stream FILE;
extern FILE* const stderr;
int fprintf(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
size_t fwrite(const void* p, size_t size, size_t count, FILE* stream);
#ifdef __cplusplus
}
#endif
#endif
