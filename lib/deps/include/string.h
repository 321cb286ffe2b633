/* The string functions that the dependencies use, provided by lib/deps/libc.cpp. */
#ifndef VARNU_DEPS_STRING_H
#define VARNU_DEPS_STRING_H
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
/* Declares memory and string calls for C and C++ sources alike; C linkage makes both refer to the
   same unmangled symbols, such as the strlen that libc.cpp forwards to varnu::strlen. */
void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
void* memchr(const void* s, int c, size_t n);
size_t strlen(const char* s);
size_t strnlen(const char* s, size_t max);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);
char* strchr(const char* s, int c);
char* strrchr(const char* s, int c);
#ifdef __cplusplus
}
#endif
#endif
