// The overcommit policy with its settings: the commit counter and the checks that charge it.
// Kept apart from the allocation helpers of mm/util.cpp so that the region code, which
// charges commitments, links without the object allocator.
#include <varnu/errno.h>
#include <varnu/mm.h>
#include <varnu/mm_types.h>
#include <varnu/mmzone.h>
#include <varnu/vmscan.h>

namespace varnu {

// ---- overcommit ----

int sysctl_overcommit_memory = OVERCOMMIT_GUESS;
int sysctl_overcommit_ratio = 50;
unsigned long sysctl_overcommit_kbytes;
unsigned long sysctl_admin_reserve_kbytes = 8192;
unsigned long sysctl_user_reserve_kbytes = 131072;
int sysctl_max_map_count = 65530;
u64 vm_committed_pages;

// Swap space counts towards what may be committed.
static unsigned long swap_pages_total() { return total_swap_pages > 0 ? (unsigned long)(total_swap_pages) : 0; }

unsigned long vm_commit_limit_pages()
{
    unsigned long allowed;
    if (sysctl_overcommit_kbytes)
        allowed = sysctl_overcommit_kbytes / 4;
    else
        allowed = u64(totalram_pages()) * unsigned(sysctl_overcommit_ratio) / 100;
    return allowed + swap_pages_total();
}

int vm_commit_check(const mm_struct* mm, long pages, bool cap_sys_admin)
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
        if (mm) {
            unsigned long reserve = sysctl_user_reserve_kbytes / 4;
            unsigned long mapped = mm->total_vm;
            allowed -= s64(mapped / 32 < reserve ? mapped / 32 : reserve);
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
