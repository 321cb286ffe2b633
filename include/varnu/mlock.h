// Memory locking (mm/mlock.cpp): regions flagged VM_LOCKED keep their pages resident. Their
// pages are marked mlocked and live on the unevictable list, so reclaim passes them over;
// the mark goes when the last locked mapping of a page does.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct page;
struct user_record;
struct vm_area_struct;

// Whether the current task may lock memory at all: a locked-memory limit above 0 or
// CAP_IPC_LOCK.
bool can_do_mlock();

// Region level, mmap_sem held for writing. The fix-up gives [start, end) of vma the flags
// newflags, merging or splitting as needed, counts the change in locked_vm and unlocks the
// pages of a range that stops being locked; *prev becomes the region that holds the range.
[[nodiscard]] int mlock_fixup(vm_area_struct* vma, vm_area_struct** prev, unsigned long start, unsigned long end,
                              unsigned long newflags);
[[nodiscard]] int apply_vma_lock_flags(unsigned long start, size_t len, unsigned long flags);
int apply_mlockall_flags(int flags);
// Clears the lock flags of [start, end) of vma first, then unlocks the pages mapped there.
void munlock_vma_pages_range(vm_area_struct* vma, unsigned long start, unsigned long end);
void munlock_vma_pages_all(vm_area_struct* vma);

// Page level: the caller holds the page lock for the first two.
void mlock_vma_page(page* p);
// Returns the number of pages beyond the first that the page stands for (0 here).
unsigned munlock_vma_page(page* p);
void clear_page_mlock(page* p);

// The locked shared-memory allowance of a user: 1 when the size's pages were charged (with
// a reference on the record), 0 when refused; the unlock takes back the same pages.
[[nodiscard]] int user_shm_lock(s64 size, user_record* user);
void user_shm_unlock(s64 size, user_record* user);

// The system calls.
long sys_mlock(unsigned long start, size_t len);
long sys_mlock2(unsigned long start, size_t len, int flags);
long sys_munlock(unsigned long start, size_t len);
long sys_mlockall(int flags);
long sys_munlockall();

}  // namespace varnu
