// PLACEHOLDER: declarations of the calls the VFS side makes into the journal, the index, the
// LEB properties, budgeting, replay, recovery, orphans, attributes and the self-checks, until
// those parts' own headers are on this branch. Goes with pending_ubvfs.cpp.
#pragma once

#include "ubifs.h"

namespace varnu {

struct xattr_handler;

struct budget_request {
    unsigned quick : 1;
    unsigned recount : 1;
    unsigned page_created : 1;
    unsigned page_dirtied : 1;
    unsigned dent_created : 1;
    unsigned dent_changed : 1;
    unsigned ino_created : 1;
    unsigned new_ino_d : 13;
    unsigned dirtied_ino : 4;
    unsigned dirtied_ino_d : 15;
    int idx_growth;
    int data_growth;
    int dd_growth;
};

struct ubifs_budget_totals {
    s64 idx_growth;
    s64 data_growth;
    s64 dd_growth;
    int min_idx_lebs;
    bool nospace;
    bool nospace_rp;
    int page_budget;
    int inode_budget;
    int dent_budget;
};
ubifs_budget_totals* ubifs_bi(ubifs_fs* fs);

// Budgeting.
[[nodiscard]] int ubifs_budget_claim(ubifs_fs* fs, budget_request* req);
void ubifs_budget_return(ubifs_fs* fs, budget_request* req);
void ubifs_budget_page_to_dirty(ubifs_fs* fs);
void ubifs_budget_return_inode(ubifs_fs* fs, ubifs_inode* ui);
int ubifs_calc_min_idx_lebs(ubifs_fs* fs);
s64 ubifs_user_visible_space(ubifs_fs* fs, s64 bytes);
s64 ubifs_free_space(ubifs_fs* fs);

// The journal.
[[nodiscard]] int ubifs_jnl_entry_update(ubifs_fs* fs, const inode* dir, const entry_name* nm, const inode* ino,
                                         bool deletion, bool xent);
[[nodiscard]] int ubifs_jnl_data_block(ubifs_fs* fs, const inode* ino, const ubifs_key* key, const void* data, int len);
[[nodiscard]] int ubifs_jnl_inode_write(ubifs_fs* fs, const inode* ino);
[[nodiscard]] int ubifs_jnl_inode_delete(ubifs_fs* fs, const inode* ino);
[[nodiscard]] int ubifs_jnl_move_entry(ubifs_fs* fs, const inode* old_dir, const inode* old_inode,
                                       const entry_name* old_nm, const inode* new_dir, const inode* new_inode,
                                       const entry_name* new_nm, const inode* whiteout, bool sync);
[[nodiscard]] int ubifs_jnl_exchange(ubifs_fs* fs, const inode* fst_dir, const inode* fst_inode,
                                     const entry_name* fst_nm, const inode* snd_dir, const inode* snd_inode,
                                     const entry_name* snd_nm, bool sync);
[[nodiscard]] int ubifs_jnl_shrink_file(ubifs_fs* fs, const inode* ino, s64 old_size, s64 new_size);
[[nodiscard]] int ubifs_commit_now(ubifs_fs* fs);
int ubifs_background_thread(void* data);
[[nodiscard]] int ubifs_log_compact(ubifs_fs* fs);
[[nodiscard]] int ubifs_orphans_mount(ubifs_fs* fs, bool unclean, bool read_only);
[[nodiscard]] int ubifs_orphans_wipe(ubifs_fs* fs);
void ubifs_orphan_unregister(ubifs_fs* fs, u64 inum);
[[nodiscard]] int ubifs_orphan_register(ubifs_fs* fs, u64 inum);
void ubifs_free_orphan_lists(ubifs_fs* fs);
void ubifs_free_log_state(ubifs_fs* fs);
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
