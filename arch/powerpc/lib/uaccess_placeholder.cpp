// Copies between user and kernel memory in the image.
//
// PLACEHOLDER until the user-copy routines with their exception-table fix-ups exist. No
// process has a user address space yet, so every user address is unmapped: a copy from or to
// one fails whole, as a faulting copy would (the kernel side of a failed copy-in is zeroed).
// Kernel code that has raised the address limit to KERNEL_ADDR_LIMIT passes kernel buffers,
// which are copied directly.
#include <varnu/string.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {
// Everything below the kernel's linear map is user space.
constexpr unsigned long USER_ADDR_LIMIT = 0xbfffffffUL;
unsigned long addr_limit = USER_ADDR_LIMIT;
}  // namespace

unsigned long get_addr_limit()
{
    return addr_limit;
}

void set_addr_limit(unsigned long limit)
{
    addr_limit = limit;
}

unsigned long _copy_to_user(void __user* to, const void* from, unsigned long n)
{
    if (!uaccess_kernel() || !user_range_ok(to, n))
        return n;
    memcpy(to, from, n);
    return 0;
}

unsigned long _copy_from_user(void* to, const void __user* from, unsigned long n)
{
    if (!uaccess_kernel() || !user_range_ok(from, n)) {
        memset(to, 0, n);
        return n;
    }
    memcpy(to, from, n);
    return 0;
}

}  // namespace varnu
