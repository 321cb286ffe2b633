// PLACEHOLDER: interim definitions of the calls the VFS side makes into the journal, the
// index, the LEB properties, budgeting, replay, recovery, orphans and attributes, until those
// parts land. Each refuses with -EOPNOTSUPP or does nothing visible; none pretends to work, so
// a mount stops at the first of them. The file goes when the real ones arrive.
#include "pending_ubvfs.h"

#include <varnu/err.h>

namespace varnu {

static ubifs_budget_totals pending_totals;
ubifs_budget_totals* ubifs_bi(ubifs_fs*) { return &pending_totals; }

int ubifs_budget_claim(ubifs_fs*, budget_request*) { return -EOPNOTSUPP; }
void ubifs_budget_return(ubifs_fs*, budget_request*) {}
void ubifs_budget_page_to_dirty(ubifs_fs*) {}
void ubifs_budget_return_inode(ubifs_fs*, ubifs_inode*) {}
int ubifs_calc_min_idx_lebs(ubifs_fs*) { return 0; }
s64 ubifs_user_visible_space(ubifs_fs*, s64) { return 0; }
s64 ubifs_free_space(ubifs_fs*) { return 0; }

int ubifs_jnl_entry_update(ubifs_fs*, const inode*, const entry_name*, const inode*, bool, bool) { return -EOPNOTSUPP; }
int ubifs_jnl_data_block(ubifs_fs*, const inode*, const ubifs_key*, const void*, int) { return -EOPNOTSUPP; }
int ubifs_jnl_inode_write(ubifs_fs*, const inode*) { return -EOPNOTSUPP; }
int ubifs_jnl_inode_delete(ubifs_fs*, const inode*) { return -EOPNOTSUPP; }
int ubifs_jnl_move_entry(ubifs_fs*, const inode*, const inode*, const entry_name*, const inode*, const inode*,
                         const entry_name*, const inode*, bool)
{
    return -EOPNOTSUPP;
}
int ubifs_jnl_exchange(ubifs_fs*, const inode*, const inode*, const entry_name*, const inode*, const inode*,
                       const entry_name*, bool)
{
    return -EOPNOTSUPP;
}
int ubifs_jnl_shrink_file(ubifs_fs*, const inode*, s64, s64) { return -EOPNOTSUPP; }
int ubifs_commit_now(ubifs_fs*) { return -EOPNOTSUPP; }
int ubifs_background_thread(void*) { return 0; }
int ubifs_log_compact(ubifs_fs*) { return -EOPNOTSUPP; }
int ubifs_orphans_mount(ubifs_fs*, bool, bool) { return -EOPNOTSUPP; }
int ubifs_orphans_wipe(ubifs_fs*) { return -EOPNOTSUPP; }
void ubifs_orphan_unregister(ubifs_fs*, u64) {}
int ubifs_orphan_register(ubifs_fs*, u64) { return -EOPNOTSUPP; }
void ubifs_free_orphan_lists(ubifs_fs*) {}
void ubifs_free_log_state(ubifs_fs*) {}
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
