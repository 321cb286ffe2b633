// The floor of user mappings: /proc/sys/vm/mmap_min_addr, the copy the mapping code compares
// against, and the check that lets only tasks with CAP_SYS_RAWIO map below it.
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/sched.h>
#include <varnu/sysctl.h>
#include <varnu/user_namespace.h>

namespace varnu {

unsigned long mmap_min_addr_setting = 4096;
unsigned long mmap_min_addr_floor = 0;

namespace {

void mmap_min_addr_update() { mmap_min_addr_floor = mmap_min_addr_setting; }

int mmap_min_addr_init()
{
    mmap_min_addr_update();
    return 0;
}
pure_initcall(mmap_min_addr_init);

}  // namespace

int cap_check_mmap_addr(unsigned long addr)
{
    if (addr >= mmap_min_addr_setting)
        return 0;
    if (cap_capable_cred(current_cred(), &init_user_ns, CAP_SYS_RAWIO, CAP_OPT_NONE) != 0)
        return -EPERM;
    current->flags |= PF_SUPERPRIV;
    return 0;
}

int mmap_floor_sysctl_handler(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                              s64* ppos)
{
    if (write && !capable(CAP_SYS_RAWIO))
        return -EPERM;
    int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    mmap_min_addr_update();
    return ret;
}

}  // namespace varnu
