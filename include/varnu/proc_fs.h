// The /proc file system: entries and symbolic links that subsystems add.
//
// PLACEHOLDER until the pseudo file systems are built; they own these calls and replace
// fs/proc/proc_placeholder.cpp. The stand-in keeps the symbolic links made at the top of
// /proc in a small table, so that their targets can be checked; nothing is mounted.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct proc_dir_entry;

// A link `name` in `parent` (the top of /proc when null) to `dest`; null on failure.
proc_dir_entry* proc_symlink(const char* name, proc_dir_entry* parent, const char* dest);
void proc_remove(proc_dir_entry* de);
// Inspection: the target of the top-level link `name`, or null.
const char* proc_placeholder_readlink(const char* name);

}  // namespace varnu
