// Copies whose destination must reach memory, not just the data cache: for memory that a
// device or a later power cycle reads behind the processor's back. The architecture owns them
// (arch/powerpc/lib/cache.cpp); each copies and then writes back every cache line the
// destination touches, and returns only once the write-backs are complete.
#pragma once

#include <stddef.h>

#include <varnu/uaccess.h>

namespace varnu {

void memcpy_flushcache(void* dst, const void* src, size_t n);
// A user copy followed by the write-back of the whole destination; returns the bytes not
// copied (the rest of the destination is zeroed, as for any copy from user memory, and
// written back with the rest).
[[nodiscard]] unsigned long copy_from_user_with_flush(void* dst, const void __user* src, unsigned long n);

}  // namespace varnu
