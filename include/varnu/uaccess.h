// Copies between user and kernel memory.
//
// PLACEHOLDER until the user-copy code exists: only the copies, the address limit and the
// range check that the kernel library needs today, declared with the names that code keeps.
// In the image, arch/powerpc/lib/uaccess_placeholder.cpp stands behind the out-of-line calls
// (the limit itself belongs in the architecture's thread state); the host build treats user
// addresses as plain pointers.
#pragma once

#include <varnu/bug.h>
#include <varnu/compiler.h>
#include <varnu/types.h>

// Marks pointers into user memory: they are never dereferenced directly.
#ifndef __user
#define __user
#endif

namespace varnu {

// The current task's address limit: the highest address a user pointer may reach. Kernel
// code that hands kernel buffers to user-pointer interfaces sets it to KERNEL_ADDR_LIMIT.
constexpr unsigned long KERNEL_ADDR_LIMIT = ~0UL;
[[nodiscard]] unsigned long get_addr_limit();
void set_addr_limit(unsigned long limit);
inline bool uaccess_kernel() { return get_addr_limit() == KERNEL_ADDR_LIMIT; }

// A range passes when it starts at or below the limit and, unless empty, ends at or below it
// without wrapping round the top of the address space.
inline bool user_range_ok(const void __user* addr, unsigned long size)
{
    unsigned long a = reinterpret_cast<unsigned long>(addr);
    unsigned long limit = get_addr_limit();
    return a <= limit && (size == 0 || size - 1 <= limit - a);
}

// Copies n bytes to user memory; returns the bytes not copied (0 on success). Stops at the
// first byte that faults.
[[nodiscard]] unsigned long _copy_to_user(void __user* to, const void* from, unsigned long n);

// Copies n bytes from user memory; returns the bytes not copied (0 on success). The part not
// copied is zeroed, so the kernel buffer never keeps stale contents.
[[nodiscard]] unsigned long _copy_from_user(void* to, const void __user* from, unsigned long n);

// The front end expanded at every caller. A size that cannot be a real buffer is a caller's
// bug: refuse it before any user access.
[[nodiscard]] inline unsigned long user_copy_in(void* to, const void __user* from, unsigned long n)
{
    if (WARN_ON_ONCE(n > 0x7fffffffUL))
        return n;
    return _copy_from_user(to, from, n);
}

[[nodiscard]] inline unsigned long user_copy_out(void __user* to, const void* from, unsigned long n)
{
    if (WARN_ON_ONCE(n > 0x7fffffffUL))
        return n;
    return _copy_to_user(to, from, n);
}

}  // namespace varnu
