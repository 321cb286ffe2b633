// Memory helpers every subsystem uses: copies of strings and buffers into kmalloc memory
// (also from user space), allocation with a virtually contiguous fallback, and the
// overcommit policy with its settings.
#include <limits.h>

#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/mm.h>
#include <varnu/mm_types.h>
#include <varnu/mmzone.h>
#include <varnu/sections.h>
#include <varnu/slab.h>
#include <varnu/string.h>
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

// ---- overcommit ----

int sysctl_overcommit_memory = OVERCOMMIT_GUESS;
int sysctl_overcommit_ratio = 50;
unsigned long sysctl_overcommit_kbytes;
unsigned long sysctl_admin_reserve_kbytes = 8192;
unsigned long sysctl_user_reserve_kbytes = 131072;
int sysctl_max_map_count = 65530;
u64 vm_committed_pages;

// PLACEHOLDER for swap, which owns the swap page count: none is built, so there is none.
static unsigned long swap_pages_total() { return 0; }

unsigned long vm_commit_limit_pages()
{
    unsigned long allowed;
    if (sysctl_overcommit_kbytes)
        allowed = sysctl_overcommit_kbytes / 4;
    else
        allowed = u64(totalram_pages()) * unsigned(sysctl_overcommit_ratio) / 100;
    return allowed + swap_pages_total();
}

int vm_commit_check(unsigned long mm_total_pages, bool has_mm, long pages, bool cap_sys_admin)
{
    vm_committed_pages += u64(pages);
    if (sysctl_overcommit_memory == OVERCOMMIT_ALWAYS)
        return 0;
    if (sysctl_overcommit_memory == OVERCOMMIT_GUESS) {
        if (u64(pages) <= u64(totalram_pages()) + swap_pages_total())
            return 0;
    } else {
        s64 allowed = s64(vm_commit_limit_pages());
        if (!cap_sys_admin)
            allowed -= s64(sysctl_admin_reserve_kbytes / 4);
        if (has_mm) {
            unsigned long reserve = sysctl_user_reserve_kbytes / 4;
            allowed -= s64(mm_total_pages / 32 < reserve ? mm_total_pages / 32 : reserve);
        }
        if (s64(vm_committed_pages) < allowed)
            return 0;
    }
    vm_committed_pages -= u64(pages);
    return -ENOMEM;
}

unsigned long vm_memory_committed()
{
    return static_cast<unsigned long>(vm_committed_pages);
}

void vm_unacct_memory(long pages)
{
    vm_committed_pages -= u64(pages);
}

int overcommit_ratio_write(int value)
{
    sysctl_overcommit_ratio = value;
    sysctl_overcommit_kbytes = 0;
    return 0;
}

int overcommit_kbytes_write(unsigned long value)
{
    sysctl_overcommit_kbytes = value;
    sysctl_overcommit_ratio = 0;
    return 0;
}

int overcommit_memory_write(int value)
{
    if (value < OVERCOMMIT_GUESS || value > OVERCOMMIT_NEVER)
        return -EINVAL;
    sysctl_overcommit_memory = value;
    return 0;
}

}  // namespace varnu
