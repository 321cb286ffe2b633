// Host-only stand-ins for calls of peers that /proc/sys makes, until their code is merged.
#include <varnu/proc_fs.h>

namespace varnu {

// proccore: /proc/sys's start-up makes its "sys" directory with this.
proc_dir_entry* proc_mkdir(const char* name, proc_dir_entry* parent) { return nullptr; }

}  // namespace varnu
