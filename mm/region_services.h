// Small services of open files, their mappings and the resource limits that the region code
// calls: the file's mapping and write denials, the mapping's region tree and its lock, and the
// running task's limits.
#pragma once

#include <varnu/address_space.h>
#include <varnu/cred.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/mm.h>
#include <varnu/resource.h>
#include <varnu/rmap.h>
#include <varnu/sched.h>
#include <varnu/signal.h>

namespace varnu {

// ---- open files and their page-cache mappings ----
// A region's file reaches its inode and mapping through the open file; a file without a
// mapping (one no file system set up) joins no interval tree.
inline address_space* file_mapping(filp* f) { return f->f_mapping; }
// A VM_DENYWRITE region holds one write denial on the inode (a negative write count) for
// as long as it maps the file, so the file cannot be opened for writing meanwhile.
inline void file_writecount_dec(filp* f) { atomic_dec(&f->f_inode->i_writecount); }
inline void file_writecount_inc(filp* f) { atomic_inc(&f->f_inode->i_writecount); }
inline rb_root_cached* mapping_region_tree(address_space* mapping) { return &mapping->i_mmap; }
inline void i_mmap_lock_write(address_space* mapping) { down_write(&mapping->i_mmap_rwsem); }
inline void i_mmap_unlock_write(address_space* mapping) { up_write(&mapping->i_mmap_rwsem); }
// Shared regions count as writable mappings of the file (a negative count denies them).
inline void mapping_allow_writable(address_space* mapping) { atomic_inc(&mapping->i_mmap_writable); }
inline void mapping_unmap_writable(address_space* mapping) { atomic_dec(&mapping->i_mmap_writable); }
// ---- resource limits: the running task's, from its process's signal record ----
inline unsigned long rlimit(unsigned limit) { return READ_ONCE(current->signal->rlim[limit].rlim_cur); }
inline unsigned long rlimit_max(unsigned limit) { return READ_ONCE(current->signal->rlim[limit].rlim_max); }


}  // namespace varnu
