// PLACEHOLDER: interim definitions of calls the VFS side makes into parts that are not on this
// branch yet: replay, the parts of recovery still missing, the size tree, the per-volume
// debugfs entries and the dirty-inode budget return. Each refuses with -EOPNOTSUPP or does
// nothing visible (the budget return uses budgeting's own return by length). The file goes
// when the real ones arrive.
#include "ubifs.h"

namespace varnu {




}  // namespace varnu
