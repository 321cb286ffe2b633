// PLACEHOLDER: declarations of the calls the VFS side makes into the journal, the index, the
// LEB properties, budgeting, replay, recovery, orphans, attributes and the self-checks, until
// those parts' own headers are on this branch. Goes with pending_ubvfs.cpp.
#pragma once

#include "ubifs.h"

namespace varnu {

struct xattr_handler;

ubifs_budget_totals* ubifs_bi(ubifs_fs* fs);

// Budgeting.
[[nodiscard]] int ubifs_budget_claim(ubifs_fs* fs, budget_request* req);
void ubifs_budget_return(ubifs_fs* fs, budget_request* req);
void ubifs_budget_page_to_dirty(ubifs_fs* fs);
void ubifs_budget_return_inode(ubifs_fs* fs, ubifs_inode* ui);
int ubifs_calc_min_idx_lebs(ubifs_fs* fs);
s64 ubifs_user_visible_space(ubifs_fs* fs, s64 bytes);
s64 ubifs_free_space(ubifs_fs* fs);

// Extended attributes.
[[nodiscard]] int ubifs_xattr_purge_all(ubifs_fs* fs, inode* host);
ssize_t ubifs_listxattr(dentry* d, char* buf, size_t size);
extern const xattr_handler* const ubifs_xattr_handlers[];


// LEB properties.
[[nodiscard]] int ubifs_lpt_open(ubifs_fs* fs, bool rd, bool wr);
void ubifs_lpt_release(ubifs_fs* fs, bool wr_only);
[[nodiscard]] int ubifs_lpt_check_geometry(ubifs_fs* fs);
[[nodiscard]] int ubifs_lprops_take_gc_leb(ubifs_fs* fs, int lnum);
int ubifs_lprops_head_flushed(ubifs_fs* fs, int lnum, int free, int pad);

// Replay and recovery.
[[nodiscard]] int ubifs_journal_replay(ubifs_fs* fs);
[[nodiscard]] int ubifs_recover_heads(ubifs_fs* fs);
[[nodiscard]] int ubifs_fix_sizes(ubifs_fs* fs);
[[nodiscard]] int ubifs_recovery_gc_commit(ubifs_fs* fs);
[[nodiscard]] int ubifs_clean_unclean_lebs(ubifs_fs* fs);
void ubifs_free_replay_state(ubifs_fs* fs);
[[nodiscard]] int ubifs_run_space_fixup(ubifs_fs* fs);

}  // namespace varnu
