// PLACEHOLDER: interim definitions of the calls the VFS side makes into the journal, the
// index, the LEB properties, budgeting, replay, recovery, orphans and attributes, until those
// parts land. Each refuses with -EOPNOTSUPP or does nothing visible; none pretends to work, so
// a mount stops at the first of them. The file goes when the real ones arrive.
#include "pending_ubvfs.h"

#include <varnu/err.h>

namespace varnu {

static ubifs_budget_totals pending_totals;
ubifs_budget_totals* ubifs_bi(ubifs_fs*) { return &pending_totals; }

void ubifs_budget_return_inode(ubifs_fs*, ubifs_inode*) {}
s64 ubifs_user_visible_space(ubifs_fs*, s64) { return 0; }

int ubifs_xattr_purge_all(ubifs_fs*, inode*) { return 0; }
ssize_t ubifs_listxattr(dentry*, char*, size_t) { return -EOPNOTSUPP; }
const xattr_handler* const ubifs_xattr_handlers[] = {nullptr};


int ubifs_lpt_open(ubifs_fs*, bool, bool) { return -EOPNOTSUPP; }
void ubifs_lpt_release(ubifs_fs*, bool) {}
int ubifs_lpt_check_geometry(ubifs_fs*) { return -EOPNOTSUPP; }
int ubifs_lprops_take_gc_leb(ubifs_fs*, int) { return -EOPNOTSUPP; }
int ubifs_lprops_head_flushed(ubifs_fs*, int, int, int) { return -EOPNOTSUPP; }

int ubifs_journal_replay(ubifs_fs*) { return -EOPNOTSUPP; }
int ubifs_recover_heads(ubifs_fs*) { return -EOPNOTSUPP; }
int ubifs_fix_sizes(ubifs_fs*) { return -EOPNOTSUPP; }
int ubifs_recovery_gc_commit(ubifs_fs*) { return -EOPNOTSUPP; }
int ubifs_clean_unclean_lebs(ubifs_fs*) { return -EOPNOTSUPP; }
void ubifs_free_replay_state(ubifs_fs*) {}
int ubifs_run_space_fixup(ubifs_fs*) { return -EOPNOTSUPP; }

}  // namespace varnu
