// PLACEHOLDER: interim definitions of calls the VFS side makes into parts that are not on this
// branch yet: replay, the parts of recovery still missing, the size tree, the per-volume
// debugfs entries and the dirty-inode budget return. Each refuses with -EOPNOTSUPP or does
// nothing visible (the budget return uses budgeting's own return by length). The file goes
// when the real ones arrive.
#include "ubifs.h"

namespace varnu {

int ubifs_journal_replay(ubifs_fs*) { return -EOPNOTSUPP; }
int ubifs_fix_sizes(ubifs_fs*, bool) { return -EOPNOTSUPP; }
int ubifs_recovery_gc_commit(ubifs_fs*) { return -EOPNOTSUPP; }
void ubifs_size_tree_free(ubifs_fs*) {}

int dbgfs_fs_create(ubifs_fs*) { return 0; }
void dbgfs_fs_remove(ubifs_fs*) {}

void ubifs_budget_return_inode(ubifs_fs* fs, ubifs_inode* ui) { ubifs_budget_return_dirty_bytes(fs, ui->data_len); }

}  // namespace varnu
