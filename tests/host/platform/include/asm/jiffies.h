// The tick count's two names. On the 64-bit host `jiffies` and `jiffies_64` are one word: an
// alias beside the definition of jiffies_64.
#pragma once

static_assert(sizeof(unsigned long) == 8);

#define JIFFIES_ALIAS_DEFINITION \
    extern "C" unsigned long jiffies __attribute__((alias("jiffies_64")))
