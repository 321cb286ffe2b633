// PLACEHOLDERS for services of subsystems not built yet that several parts of the memory
// manager call: memory locking (mlock_vma_page, clear_page_mlock) and swap areas
// (swap_duplicate). Each does the least its owner's version does, so that the callers'
// behaviour holds; each goes when its owner provides the real one.
#pragma once

#include <asm/pgtable.h>
#include <varnu/errno.h>
#include <varnu/mm_inline.h>
#include <varnu/mm_types.h>
#include <varnu/signal.h>
#include <varnu/writeback.h>  // set_page_dirty and set_page_dirty_lock, which callers take from here

namespace varnu {

struct mm_struct;
struct task_struct;

// No unevictable-list handling yet: only the page's mlocked flag, which reclaim and munlock read.
void mlock_vma_page(page* p);
inline void clear_page_mlock(page* p) { page_flag_clear(p, PG_mlocked); }

// PLACEHOLDER (tmpfs's block, for the memory-locking code): the locked shared-memory
// allowance of a user, as memory locking charges it. user_shm_lock: 1 when the size's pages
// were charged to `user` (unlimited RLIMIT_MEMLOCK, within it, or CAP_IPC_LOCK), with a
// reference on the record; 0 when refused. user_shm_unlock takes back the same pages.
struct user_record;
[[nodiscard]] int user_shm_lock(s64 size, user_record* user);
void user_shm_unlock(s64 size, user_record* user);

// No swap area exists, so no swap entry can take another use: reclaim cannot unmap a
// swap-backed page, and fork reports such an entry as bad.
inline int swap_duplicate(pte_t entry) { return -EINVAL; }

}  // namespace varnu
