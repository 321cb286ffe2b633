// Safe memory probes: copies between addresses that may not be mapped, for the diagnostic
// printers and for modules. A fault is never served: with page faults disabled the copy
// primitive's fixup ends the copy short, and the probe reports -EFAULT. Nothing here sleeps,
// so the probes may run in any context.
#include <varnu/usercopy.h>

#include <asm/switch_to.h>
#include <varnu/errno.h>
#include <varnu/mm_fault.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

enum class probe_side { kernel, user };
enum class probe_dir { read, write };

// The shared steps: the address limit widened (or narrowed) for the copy and always put back,
// faults disabled around it, the kernel side checked like any user copy's.
long probe_copy(void* dst, const void* src, size_t size, probe_side side, probe_dir dir)
{
    unsigned long saved = get_addr_limit();
    set_addr_limit(side == probe_side::kernel ? KERNEL_ADDR_LIMIT : USER_ADDR_LIMIT);
    long ret = -EFAULT;
    const void* user_side = dir == probe_dir::read ? src : dst;
    if (side == probe_side::kernel || user_range_ok(user_side, size)) {
        pagefault_disable();
        if (dir == probe_dir::read)
            __check_object_size(dst, size, false);
        else
            __check_object_size(src, size, true);
        unsigned long left = __copy_tofrom_user(dst, src, size);
        pagefault_enable();
        ret = left ? -EFAULT : 0;
    }
    set_addr_limit(saved);
    return ret;
}

}  // namespace

long probe_kernel_read(void* dst, const void* src, size_t size)
{
    return probe_copy(dst, src, size, probe_side::kernel, probe_dir::read);
}

long probe_kernel_write(void* dst, const void* src, size_t size)
{
    return probe_copy(dst, src, size, probe_side::kernel, probe_dir::write);
}

long probe_user_read(void* dst, const void __user* src, size_t size)
{
    return probe_copy(dst, src, size, probe_side::user, probe_dir::read);
}

long probe_user_write(void __user* dst, const void* src, size_t size)
{
    return probe_copy(dst, src, size, probe_side::user, probe_dir::write);
}

}  // namespace varnu
