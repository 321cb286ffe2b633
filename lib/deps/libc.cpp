// The C library functions that the dependencies call, mapped onto the kernel's own.
// Image only: the host build links the dependencies against the host C library.
#include <varnu/string.h>

extern "C" {

size_t strlen(const char* s) { return varnu::strlen(s); }
size_t strnlen(const char* s, size_t max) { return varnu::strnlen(s, max); }
int strcmp(const char* a, const char* b) { return varnu::strcmp(a, b); }
int strncmp(const char* a, const char* b, size_t n) { return varnu::strncmp(a, b, n); }
char* strchr(const char* s, int c) { return varnu::strchr(s, c); }
char* strrchr(const char* s, int c) { return varnu::strrchr(s, c); }
void* memchr(const void* s, int c, size_t n) { return varnu::memchr(s, c, n); }

}  // extern "C"
