// The old numeric sysctl call. The values are served only through /proc/sys here, so every
// call fails with ENOSYS; its arguments are still read and checked, and the first use of each
// name is reported (rate-limited) with the calling program, so that users of the old
// interface can be found. The kernel version query, which old C libraries make at start-up,
// is never reported.
#include <varnu/bitops.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/sys.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

// The caller's argument record (user ABI).
struct sysctl_args_record {
    int __user* name;
    int nlen;
    void __user* oldval;
    u32 __user* oldlenp;
    void __user* newval;
    u32 newlen;
    u32 unused[4];
};
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(sysctl_args_record) == 40);
#endif

constexpr int SYSCTL_NAME_MAX = 10;
constexpr u32 FNV32_OFFSET_BASIS = 0x811c9dc5;
constexpr u32 FNV32_PRIME = 0x01000193;

// One bit per hash of the names already reported.
DECLARE_BITMAP(seen_names, 256);

u32 sysctl_name_hash(const int* name, int nlen)
{
    u32 h = FNV32_OFFSET_BASIS;
    for (int i = 0; i < nlen; i++) {
        h ^= u32(name[i]);
        h *= FNV32_PRIME;
    }
    return h & 0xff;
}

void report_deprecated_use(const int* name, int nlen)
{
    if (test_and_set_bit(sysctl_name_hash(name, nlen), seen_names))
        return;
    // The kernel version, asked by old C libraries, is no sign of a program to port.
    if (nlen >= 2 && name[0] == 1 && name[1] == 4)
        return;
    if (!__printk_ratelimit("sysctl"))
        return;
    pr_info("warning: process `%s' used the deprecated sysctl system call with ", current->comm);
    for (int i = 0; i < nlen; i++)
        pr_cont("%d.", name[i]);
    pr_cont("\n");
}

}  // namespace

long sys__sysctl(void __user* uargs)
{
    sysctl_args_record args;
    if (user_copy_in(&args, uargs, sizeof(args)))
        return -EFAULT;
    u32 oldlen = 0;
    if (args.oldval && !args.oldlenp)
        return -EFAULT;
    if (args.oldlenp && get_user(oldlen, args.oldlenp))
        return -EFAULT;

    long result = -ENOSYS;
    if (args.nlen < 0 || args.nlen > SYSCTL_NAME_MAX) {
        result = -ENOTDIR;
    } else {
        int name[SYSCTL_NAME_MAX];
        if (user_copy_in(name, args.name, sizeof(int) * size_t(args.nlen)))
            result = -EFAULT;
        else
            report_deprecated_use(name, args.nlen);
    }
    // The length goes back as it came: nothing was read.
    if (args.oldlenp && put_user(oldlen, args.oldlenp))
        result = -EFAULT;
    return result;
}

}  // namespace varnu
