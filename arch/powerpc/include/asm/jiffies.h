// The tick count's two names. `jiffies` is the low word of the big-endian 64-bit
// `jiffies_64`, the second of its two words: the linker script (varnu.lds) defines it there,
// so the definition of jiffies_64 needs nothing more.
#pragma once

static_assert(sizeof(unsigned long) == 4);

#define JIFFIES_ALIAS_DEFINITION
