// PLACEHOLDER definitions of the shared memory-manager services (see service_placeholders.h).
#include <uapi/varnu/capability.h>
#include <uapi/varnu/resource.h>
#include <varnu/capability.h>
#include <varnu/mm.h>
#include <varnu/mm_inline.h>
#include <varnu/mm_unmap.h>
#include <varnu/rmap.h>
#include <varnu/pagemap.h>
#include <varnu/spinlock.h>
#include <varnu/user_record.h>

#include "mmap_placeholders.h"
#include "service_placeholders.h"

namespace varnu {

// No unevictable list handling yet: only the flag, which tells reclaim and munlock.
void mlock_vma_page(page* p)
{
    TestSetPageMlocked(compound_head(p));
}

// ---- PLACEHOLDER (tmpfs's block): the locked shared-memory allowance ----

namespace {
spinlock_t shmlock_user_lock;
unsigned long shm_pages_of(s64 size) { return static_cast<unsigned long>((u64(size) + PAGE_SIZE - 1) >> PAGE_SHIFT); }
}  // namespace

int user_shm_lock(s64 size, user_record* user)
{
    unsigned long lock_limit = rlimit(RLIMIT_MEMLOCK);
    unsigned long pages = shm_pages_of(size);
    spin_lock_guard g(&shmlock_user_lock);
    if (lock_limit != RLIM_INFINITY && user->locked_shm + pages > (lock_limit >> PAGE_SHIFT) &&
        !capable(CAP_IPC_LOCK))
        return 0;
    user_record_ref(user);
    user->locked_shm += pages;
    return 1;
}

void user_shm_unlock(s64 size, user_record* user)
{
    {
        spin_lock_guard g(&shmlock_user_lock);
        user->locked_shm -= shm_pages_of(size);
    }
    user_record_put(user);
}

}  // namespace varnu
