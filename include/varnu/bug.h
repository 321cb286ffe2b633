// Warnings and fatal inconsistencies.
#pragma once

#include <varnu/compiler.h>

namespace varnu {

// Prints the "cut here" line and the formatted warning text; execution continues.
void __warn_printk(const char* fmt, ...) __printf(1, 2);

}  // namespace varnu

// A warning printed at most once per site. The once-flag lives at the call site.
#define WARN_ONCE_PRINTK(fmt, ...)                                 \
    do {                                                           \
        static bool __warned;                                      \
        if (!__warned) {                                           \
            __warned = true;                                       \
            ::varnu::__warn_printk(fmt __VA_OPT__(, ) __VA_ARGS__); \
        }                                                          \
    } while (0)
