/* The dependencies include stdlib.h; the kernel offers them nothing from it. */
#ifndef VARNU_DEPS_STDLIB_H
#define VARNU_DEPS_STDLIB_H
#include <stddef.h>
#endif
