// The architecture's debugfs directory, "powerpc", made by an arch initcall (null when
// debugfs could not make it: files created in it then go to the debugfs root).
#pragma once

namespace varnu {

struct dentry;
extern dentry* powerpc_debugfs_root;

}  // namespace varnu
