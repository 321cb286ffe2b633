// Host stand-in for the copies between user and kernel memory: the host test build has no
// user address space, so user pointers are plain pointers, except for the ranges a test
// marked as faulting. The range check against the address limit is the real one.
#include <string.h>

#include <varnu/errno.h>
#include <varnu/uaccess.h>

#include <host_uaccess.h>

namespace varnu::host {
const char* user_unreadable;
size_t user_unreadable_len;
const char* user_unmapped;
size_t user_unmapped_len;
const char* user_unwritable;
size_t user_unwritable_len;
}  // namespace varnu::host

namespace varnu {

namespace {

unsigned long addr_limit = host::HOST_USER_ADDR_LIMIT;

bool in_range(const char* p, const char* base, size_t len)
{
    // As a distance: base + len may lie past the end of the address space.
    return base && p >= base && size_t(p - base) < len;
}

}  // namespace

unsigned long get_addr_limit()
{
    return addr_limit;
}

void set_addr_limit(unsigned long limit)
{
    addr_limit = limit;
}

unsigned long _copy_from_user(void* to, const void __user* from, unsigned long n)
{
    const char* src = static_cast<const char*>(from);
    unsigned long done = 0;
    if (user_range_ok(from, n)) {
        // Copy byte by byte up to the first unreadable byte, as a faulting copy stops there.
        while (done < n) {
            const char* p = src + done;
            if (in_range(p, host::user_unreadable, host::user_unreadable_len) ||
                in_range(p, host::user_unmapped, host::user_unmapped_len))
                break;
            static_cast<char*>(to)[done] = *p;
            done++;
        }
    }
    memset(static_cast<char*>(to) + done, 0, n - done);
    return n - done;
}

long strncpy_from_user(char* dst, const char __user* src, long count)
{
    if (count <= 0)
        return 0;
    for (long i = 0; i < count; i++) {
        const char* p = src + i;
        if (!user_range_ok(p, 1) || in_range(p, host::user_unreadable, host::user_unreadable_len) ||
            in_range(p, host::user_unmapped, host::user_unmapped_len))
            return -EFAULT;
        dst[i] = *p;
        if (!*p)
            return i;
    }
    return count;
}

unsigned long _copy_to_user(void __user* to, const void* from, unsigned long n)
{
    char* dst = static_cast<char*>(to);
    unsigned long done = 0;
    if (!user_range_ok(to, n))
        return n;
    while (done < n) {
        char* p = dst + done;
        if (in_range(p, host::user_unmapped, host::user_unmapped_len) ||
            in_range(p, host::user_unwritable, host::user_unwritable_len))
            break;
        *p = static_cast<const char*>(from)[done];
        done++;
    }
    return n - done;
}

// The unchecked copy in either direction: stops at the first byte of a range a test marked
// as faulting, on either side.
unsigned long __copy_tofrom_user(void __user* to, const void __user* from, unsigned long n)
{
    char* dst = static_cast<char*>(to);
    const char* src = static_cast<const char*>(from);
    unsigned long done = 0;
    while (done < n) {
        const char* s = src + done;
        char* d = dst + done;
        if (in_range(s, host::user_unreadable, host::user_unreadable_len) ||
            in_range(s, host::user_unmapped, host::user_unmapped_len) ||
            in_range(d, host::user_unmapped, host::user_unmapped_len))
            break;
        *d = *s;
        done++;
    }
    return n - done;
}

unsigned long clear_user(void __user* to, unsigned long n)
{
    char* dst = static_cast<char*>(to);
    unsigned long done = 0;
    if (!user_range_ok(to, n))
        return n;
    while (done < n) {
        char* p = dst + done;
        if (in_range(p, host::user_unmapped, host::user_unmapped_len))
            break;
        *p = 0;
        done++;
    }
    return n - done;
}

}  // namespace varnu

namespace varnu {

// One value out, through the same fault window as the copies.
int __put_user_1(void __user* dst, u8 v)
{
    return _copy_to_user(dst, &v, sizeof(v)) ? -EFAULT : 0;
}

int __put_user_2(void __user* dst, u16 v)
{
    return _copy_to_user(dst, &v, sizeof(v)) ? -EFAULT : 0;
}

int __put_user_4(void __user* dst, u32 v)
{
    return _copy_to_user(dst, &v, sizeof(v)) ? -EFAULT : 0;
}

int __put_user_8(void __user* dst, const u64* v)
{
    return _copy_to_user(dst, v, sizeof(*v)) ? -EFAULT : 0;
}

int check_zeroed_user(const void __user* from, size_t size)
{
    const char __user* p = static_cast<const char __user*>(from);
    for (size_t i = 0; i < size; i++) {
        char c;
        if (_copy_from_user(&c, p + i, 1))
            return -EFAULT;
        if (c)
            return 0;
    }
    return 1;
}

}  // namespace varnu

namespace varnu {

// Byte reads (a configuration byte written from user space).
int __get_user_1(void* dst, const void __user* src)
{
    u8 v;
    if (_copy_from_user(&v, src, 1))
        return -EFAULT;
    memcpy(dst, &v, 1);
    return 0;
}

// Two-byte reads (a semaphore operation's fields).
int __get_user_2(void* dst, const void __user* src)
{
    u16 v;
    if (_copy_from_user(&v, src, 2))
        return -EFAULT;
    memcpy(dst, &v, 2);
    return 0;
}

// Pointer-sized reads of user vectors (exec's argument vectors): 4 bytes on the 32-bit
// host, 8 on the 64-bit one. A faulting read stores nothing.
int __get_user_4(void* dst, const void __user* src)
{
    u32 v;
    if (_copy_from_user(&v, src, 4))
        return -EFAULT;
    memcpy(dst, &v, 4);
    return 0;
}

int __get_user_8(void* dst, const void __user* src)
{
    u64 v;
    if (_copy_from_user(&v, src, 8))
        return -EFAULT;
    memcpy(dst, &v, 8);
    return 0;
}

long strnlen_user(const char __user* src, long count)
{
    if (count <= 0)
        return 0;
    for (long i = 0; i < count; i++) {
        const char* p = src + i;
        if (!user_range_ok(p, 1) || in_range(p, host::user_unreadable, host::user_unreadable_len) ||
            in_range(p, host::user_unmapped, host::user_unmapped_len))
            return 0;
        if (!*p)
            return i + 1;
    }
    return count + 1;
}

}  // namespace varnu
