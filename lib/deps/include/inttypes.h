/* liblzma's portability headers ask for the exact-width types here; it prints none of them. */
#ifndef VARNU_DEPS_INTTYPES_H
#define VARNU_DEPS_INTTYPES_H
#include <stdint.h>
#endif
