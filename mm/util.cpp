// Memory helpers every subsystem uses: copies of strings and buffers into kmalloc memory
// (also from user space), allocation with a virtually contiguous fallback, and the
// locked-memory count of drivers' pinned buffers. The overcommit policy is in
// mm/util_commit.cpp.
#include <limits.h>

#include <uapi/varnu/capability.h>
#include <uapi/varnu/resource.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/mm.h>
#include <varnu/mm_types.h>
#include <varnu/mmzone.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/sections.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/lock_guard.h>
#include <varnu/uaccess.h>
#include <varnu/vmalloc.h>

namespace varnu {

// ---- copies ----

char* kstrdup(const char* s, gfp_t gfp)
{
    if (!s)
        return nullptr;
    size_t len = strlen(s) + 1;
    auto buf = static_cast<char*>(kmalloc_with_caller(len, gfp, reinterpret_cast<unsigned long>(__builtin_return_address(0))));
    if (buf)
        memcpy(buf, s, len);
    return buf;
}

const char* kstrdup_const(const char* s, gfp_t gfp)
{
    if (is_kernel_rodata(reinterpret_cast<unsigned long>(s)))
        return s;
    return kstrdup(s, gfp);
}

void kfree_const(const void* p)
{
    if (!is_kernel_rodata(reinterpret_cast<unsigned long>(p)))
        kfree(p);
}

char* kstrndup(const char* s, size_t max, gfp_t gfp)
{
    if (!s)
        return nullptr;
    size_t len = strnlen(s, max);
    auto buf = static_cast<char*>(kmalloc_with_caller(len + 1, gfp, reinterpret_cast<unsigned long>(__builtin_return_address(0))));
    if (buf) {
        memcpy(buf, s, len);
        buf[len] = 0;
    }
    return buf;
}

void* kmemdup(const void* src, size_t len, gfp_t gfp)
{
    void* p = kmalloc_with_caller(len, gfp, reinterpret_cast<unsigned long>(__builtin_return_address(0)));
    if (p && len)
        memcpy(p, src, len);
    return p;
}

char* kmemdup_nul(const char* s, size_t len, gfp_t gfp)
{
    if (!s)
        return nullptr;
    auto buf = static_cast<char*>(kmalloc_with_caller(len + 1, gfp, reinterpret_cast<unsigned long>(__builtin_return_address(0))));
    if (buf) {
        memcpy(buf, s, len);
        buf[len] = 0;
    }
    return buf;
}

namespace {

// Copies len user bytes into buf: 0, or -EFAULT (also for a length no copy may have).
int user_fill(void* buf, const void __user* src, size_t len)
{
    if (WARN_ON_ONCE(len > size_t(INT_MAX)))
        return -EFAULT;
    return _copy_from_user(buf, src, len) ? -EFAULT : 0;
}

}  // namespace

void* memdup_user(const void __user* src, size_t len)
{
    void* p = kmalloc_with_caller(len, GFP_USER | __GFP_NOWARN, reinterpret_cast<unsigned long>(__builtin_return_address(0)));
    if (!p)
        return ERR_PTR<void>(-ENOMEM);
    if (int err = user_fill(p, src, len)) {
        kfree(p);
        return ERR_PTR<void>(err);
    }
    return p;
}

char* memdup_user_nul(const void __user* src, size_t len)
{
    auto p = static_cast<char*>(kmalloc_with_caller(len + 1, GFP_KERNEL, reinterpret_cast<unsigned long>(__builtin_return_address(0))));
    if (!p)
        return ERR_PTR<char>(-ENOMEM);
    if (int err = user_fill(p, src, len)) {
        kfree(p);
        return ERR_PTR<char>(err);
    }
    p[len] = 0;
    return p;
}

void* vmemdup_user(const void __user* src, size_t len)
{
    void* p = kvmalloc_node(len, GFP_USER, -1);
    if (!p)
        return ERR_PTR<void>(-ENOMEM);
    if (int err = user_fill(p, src, len)) {
        kvfree(p);
        return ERR_PTR<void>(err);
    }
    return p;
}

namespace {

// Length of a user string including its terminator, n + 1 when none lies within n bytes;
// 0 when the string cannot be read. Byte by byte, so that a string ending just before an
// unreadable page is measured rather than refused.
long user_strnlen(const char __user* s, long n)
{
    for (long i = 0; i < n; i++) {
        char c;
        if (_copy_from_user(&c, s + i, 1))
            return 0;
        if (!c)
            return i + 1;
    }
    return n + 1;
}

}  // namespace

char* strndup_user(const char __user* s, long n)
{
    long length = user_strnlen(s, n);
    if (!length)
        return ERR_PTR<char>(-EFAULT);
    if (length > n)
        return ERR_PTR<char>(-EINVAL);
    auto p = static_cast<char*>(memdup_user(s, size_t(length)));
    if (IS_ERR(p))
        return p;
    p[length - 1] = 0;
    return p;
}

// ---- mixed allocation ----

// Small requests and those that may not sleep in full reclaim come from kmalloc alone; a
// larger one asks kmalloc without its warning and retries, then falls back to vmalloc.
void* kvmalloc_node(size_t size, gfp_t gfp, int node)
{
    if ((gfp & GFP_KERNEL) != GFP_KERNEL)
        return __kmalloc(size, gfp);
    gfp_t kgfp = gfp;
    if (size > PAGE_SIZE) {
        kgfp |= __GFP_NOWARN;
        if (!(kgfp & __GFP_RETRY_MAYFAIL))
            kgfp |= __GFP_NORETRY;
    }
    void* p = __kmalloc(size, kgfp);
    if (p || size <= PAGE_SIZE)
        return p;
    return vmalloc_range_core(size, 1, VMALLOC_WINDOW_START, VMALLOC_WINDOW_END, gfp, PAGE_KERNEL, 0, node,
                              __builtin_return_address(0));
}

void* kvmalloc(size_t size, gfp_t gfp)
{
    return kvmalloc_node(size, gfp, -1);
}

void kvfree(const void* p)
{
    if (is_vmalloc_addr(p))
        vfree(p);
    else
        kfree(p);
}

void kvfree_sensitive(const void* p, size_t len)
{
    if (ZERO_OR_NULL_PTR(p))
        return;
    // The barrier keeps the compiler from dropping stores to memory about to be freed.
    memset(const_cast<void*>(p), 0, len);
    __asm__ __volatile__("" : : "r"(p) : "memory");
    kvfree(p);
}

// ---- locked memory ----

int __account_locked_vm(mm_struct* mm, unsigned long pages, bool inc, task_struct* task, bool bypass_limit)
{
    unsigned long locked = mm->locked_vm;
    if (!inc) {
        WARN_ON_ONCE(pages > locked);
        mm->locked_vm = locked - pages;
        return 0;
    }
    if (!bypass_limit) {
        unsigned long limit = READ_ONCE(task->signal->rlim[RLIMIT_MEMLOCK].rlim_cur) >> PAGE_SHIFT;
        if (pages > limit || locked > limit - pages)
            return -ENOMEM;
    }
    mm->locked_vm = locked + pages;
    return 0;
}

int account_locked_vm(mm_struct* mm, unsigned long pages, bool inc)
{
    if (!pages || !mm)
        return 0;
    rwsem_write_guard g(&mm->mmap_sem);
    return __account_locked_vm(mm, pages, inc, current, capable(CAP_IPC_LOCK));
}

}  // namespace varnu
