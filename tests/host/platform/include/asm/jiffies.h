// The tick count's two names. On the little-endian host `jiffies` is the low word of
// `jiffies_64`, its first bytes: an alias beside the definition of jiffies_64 serves on 64-bit
// hosts (one word) and on 32-bit ones (the first of two).
#pragma once

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

#define JIFFIES_ALIAS_DEFINITION \
    extern "C" unsigned long jiffies __attribute__((alias("jiffies_64")))
