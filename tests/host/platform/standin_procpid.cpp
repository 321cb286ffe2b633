// Host-only stand-ins for what the process directories reference from peers whose
// definitions are not on this branch yet; each names its owner. Linking only.
#include <varnu/file.h>
#include <varnu/inode.h>

#include "../../../fs/proc/internal.h"
#include "../../../fs/proc/task_files.h"

namespace varnu {

// proccore (fs/proc/root.cpp, fs/proc/generic.cpp)
u32 proc_self_inum;
u32 proc_thread_self_inum;
u32 proc_name_to_number(const char*, unsigned) { return 0xFFFFFFFFu; }

// procstat (fs/proc/fd.cpp, fs/proc/task_mmu.cpp)
const file_operations proc_maps_file_ops = {};
const inode_operations proc_fd_dir_inode_ops = {};
const file_operations proc_fd_dir_file_ops = {};
const inode_operations proc_fdinfo_dir_inode_ops = {};
const file_operations proc_fdinfo_dir_file_ops = {};
const inode_operations proc_mapped_files_dir_inode_ops = {};
const file_operations proc_mapped_files_dir_file_ops = {};

}  // namespace varnu
