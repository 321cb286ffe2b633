// String and memory helpers. The memory primitives are the C-linkage ones that the compiler
// also calls; the string functions are the kernel's own.
#pragma once

#include <varnu/types.h>

extern "C" {
void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
}

namespace varnu {

using ::memcmp;
using ::memcpy;
using ::memmove;
using ::memset;

size_t strlen(const char* s);
size_t strnlen(const char* s, size_t max);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);
char* strchr(const char* s, int c);
char* strrchr(const char* s, int c);
void* memchr(const void* s, int c, size_t n);

}  // namespace varnu
