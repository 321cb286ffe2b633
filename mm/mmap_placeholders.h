// PLACEHOLDERS for the services the region code calls whose owners are not built yet. Each
// name is the one its owner keeps; each does the least that keeps the region code honest,
// and goes when its owner provides the real one.
#pragma once

#include <varnu/cred.h>
#include <varnu/file.h>
#include <varnu/mm.h>
#include <varnu/resource.h>
#include <varnu/rmap.h>
#include <varnu/sched.h>
#include <varnu/signal.h>

namespace varnu {

// ---- PLACEHOLDER: open files and the page cache (the file subsystem owns them) ----
// No open file has a page-cache mapping yet, and files are not reference counted: a
// region's file is recorded, compared and handed back, but joins no interval tree and
// denies no writers. The file subsystem replaces these with the file's reference count, its
// inode's write count and its mapping's region tree, lock and writable-mapping count.
inline address_space* file_mapping(filp* f) { return nullptr; }
inline void file_writecount_dec(filp* f) {}
inline void file_writecount_inc(filp* f) {}
inline rb_root_cached* mapping_region_tree(address_space* mapping) { return nullptr; }
inline void i_mmap_lock_write(address_space* mapping) {}
inline void i_mmap_unlock_write(address_space* mapping) {}
inline void mapping_allow_writable(address_space* mapping) {}
inline void mapping_unmap_writable(address_space* mapping) {}
// Whether writes to the mapping are accounted as dirty pages (its backing device lacks the
// no-dirty-accounting capability).
inline bool mapping_can_writeback(address_space* mapping) { return false; }

// ---- resource limits: the running task's, from its process's signal record ----
inline unsigned long rlimit(unsigned limit) { return READ_ONCE(current->signal->rlim[limit].rlim_cur); }
inline unsigned long rlimit_max(unsigned limit) { return READ_ONCE(current->signal->rlim[limit].rlim_max); }

// ---- PLACEHOLDER: the security hooks: the capability answer of the commit charge ----
inline bool cap_vm_admin_check(mm_struct* mm, long pages) { return capable(CAP_SYS_ADMIN); }

}  // namespace varnu
