// Host twin of the futexes' atomic user-word primitive: user words are host words, except in
// the ranges a test marked as faulting (host_uaccess.h); a compare-and-swap writes, so both
// the unmapped and the unwritable range fault.
#include <varnu/errno.h>

#include <asm/futex.h>
#include <host_uaccess.h>

namespace varnu {

namespace {
bool in_window(const char* p, const char* base, size_t len)
{
    return base && p + 4 > base && p < base + len;
}
}  // namespace

int __futex_cmpxchg_user(u32* result, u32 __user* uaddr, u32 oldval, u32 newval)
{
    const char* p = reinterpret_cast<const char*>(uaddr);
    // The boot probe's address 0 faults as in the image.
    if (!p || in_window(p, host::user_unmapped, host::user_unmapped_len) ||
        in_window(p, host::user_unwritable, host::user_unwritable_len) ||
        in_window(p, host::user_unreadable, host::user_unreadable_len))
        return -EFAULT;
    __atomic_compare_exchange_n(uaddr, &oldval, newval, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    *result = oldval;
    return 0;
}

}  // namespace varnu
