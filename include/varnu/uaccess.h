// Copies between user and kernel memory. In the image, arch/powerpc/lib (user_copy.S and
// uaccess.cpp) stands behind the out-of-line calls: every user access there has an
// exception-table record, so a faulting access ends the copy short instead of oopsing. The
// host build treats user addresses as plain pointers (tests/host/platform/uaccess.cpp).
#pragma once

#include <asm/addr_limit.h>
#include <varnu/bug.h>
#include <varnu/compiler.h>
#include <varnu/errno.h>
#include <varnu/types.h>
#include <varnu/usercopy.h>


namespace varnu {

// The current task's address limit: the highest address a user pointer may reach. Kernel
// code that hands kernel buffers to user-pointer interfaces sets it to KERNEL_ADDR_LIMIT.
// get_addr_limit() comes from asm/addr_limit.h.
constexpr unsigned long KERNEL_ADDR_LIMIT = ~0UL;
void set_addr_limit(unsigned long limit);
inline bool uaccess_kernel() { return get_addr_limit() == KERNEL_ADDR_LIMIT; }

// A range passes when it starts at or below the limit and, unless empty, ends at or below it
// without wrapping round the top of the address space.
inline bool user_range_ok_for(const void __user* addr, unsigned long size, unsigned long limit)
{
    unsigned long a = reinterpret_cast<unsigned long>(addr);
    return a <= limit && (size == 0 || size - 1 <= limit - a);
}
inline bool user_range_ok(const void __user* addr, unsigned long size)
{
    return user_range_ok_for(addr, size, get_addr_limit());
}

// Copies n bytes to user memory; returns the bytes not copied (0 on success). Stops at the
// first byte that faults.
[[nodiscard]] unsigned long _copy_to_user(void __user* to, const void* from, unsigned long n);

// Copies n bytes from user memory; returns the bytes not copied (0 on success). The part not
// copied is zeroed, so the kernel buffer never keeps stale contents.
[[nodiscard]] unsigned long _copy_from_user(void* to, const void __user* from, unsigned long n);

// The front end expanded at every caller. A size that cannot be a real buffer is a caller's
// bug: refuse it before any user access. The kernel side of a copy of a run-time length must be
// a plausible object (varnu/usercopy.h): a refused one never returns.
[[nodiscard]] __always_inline unsigned long user_copy_in(void* to, const void __user* from, unsigned long n)
{
    if (WARN_ON_ONCE(n > 0x7fffffffUL))
        return n;
    check_object_size(to, n, false);
    return _copy_from_user(to, from, n);
}

[[nodiscard]] __always_inline unsigned long user_copy_out(void __user* to, const void* from, unsigned long n)
{
    if (WARN_ON_ONCE(n > 0x7fffffffUL))
        return n;
    check_object_size(from, n, true);
    return _copy_to_user(to, from, n);
}

// The architecture's primitives, without the range check (callers make it). Each returns the
// bytes not done: __copy_tofrom_user stops at the first faulting byte; __arch_clear_user
// counts from the faulting store to the end.
extern "C" {
[[nodiscard]] unsigned long __copy_tofrom_user(void __user* to, const void __user* from, unsigned long n);
[[nodiscard]] unsigned long __arch_clear_user(void __user* addr, unsigned long n);
// One user value of 1, 2, 4 or 8 bytes: 0 or -EFAULT. A faulting read stores nothing.
[[nodiscard]] int __get_user_1(void* dst, const void __user* src);
[[nodiscard]] int __get_user_2(void* dst, const void __user* src);
[[nodiscard]] int __get_user_4(void* dst, const void __user* src);
[[nodiscard]] int __get_user_8(void* dst, const void __user* src);
[[nodiscard]] int __put_user_1(void __user* dst, u8 v);
[[nodiscard]] int __put_user_2(void __user* dst, u16 v);
[[nodiscard]] int __put_user_4(void __user* dst, u32 v);
[[nodiscard]] int __put_user_8(void __user* dst, const u64* v);
}

// Zeroes n bytes of user memory; returns the bytes not cleared (n when the range check fails).
[[nodiscard]] unsigned long clear_user(void __user* to, unsigned long n);

// Copies a NUL-terminated user string of at most count bytes: its length without the NUL,
// count when no NUL was found within count bytes, or -EFAULT. Up to three bytes after the
// NUL may also be written, never beyond dst[count - 1].
[[nodiscard]] long strncpy_from_user(char* dst, const char __user* src, long count);
// The size of a user string with its NUL, a value above count when it is longer, 0 on a
// fault or a bad range.
[[nodiscard]] long strnlen_user(const char __user* src, long count);
// 1 when all size user bytes are zero, 0 when not, -EFAULT on a fault.
[[nodiscard]] int check_zeroed_user(const void __user* from, size_t size);

// One user value, range-checked: 0 or -EFAULT (x is then 0).
template <typename T>
[[nodiscard]] int get_user(T& x, const T __user* ptr)
{
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    static_assert(__is_trivially_copyable(T));
    union {
        T v;
        u8 raw[sizeof(T)];
    } u;
    int err = -EFAULT;
    if (user_range_ok(ptr, sizeof(T))) {
        if constexpr (sizeof(T) == 1)
            err = __get_user_1(u.raw, ptr);
        else if constexpr (sizeof(T) == 2)
            err = __get_user_2(u.raw, ptr);
        else if constexpr (sizeof(T) == 4)
            err = __get_user_4(u.raw, ptr);
        else
            err = __get_user_8(u.raw, ptr);
    }
    x = err ? T() : u.v;
    return err;
}

template <typename T>
[[nodiscard]] int put_user(const T& x, T __user* ptr)
{
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    static_assert(__is_trivially_copyable(T));
    if (!user_range_ok(ptr, sizeof(T)))
        return -EFAULT;
    union {
        T v;
        u8 b;
        u16 h;
        u32 w;
        u64 d;
    } u;
    u.d = 0;
    u.v = x;
    if constexpr (sizeof(T) == 1)
        return __put_user_1(ptr, u.b);
    else if constexpr (sizeof(T) == 2)
        return __put_user_2(ptr, u.h);
    else if constexpr (sizeof(T) == 4)
        return __put_user_4(ptr, u.w);
    else
        return __put_user_8(ptr, &u.d);
}

}  // namespace varnu
