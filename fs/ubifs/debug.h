// Diagnostics: dumps of nodes, LEBs, inodes, znodes, the tree node cache, LEB properties and
// the budgeting state; the switches of the self-checks; the self-checks themselves;
// power-cut emulation for testing recovery; and the debugfs files. Included at the end of
// ubifs.h.
#pragma once

#include "ubifs.h"

namespace varnu {

struct dentry;
struct file;
struct inode;
struct list_head;
struct ubifs_leb_props;
struct ubifs_lpt_nnode;
struct ubifs_lpt_pnode;
struct ubifs_znode;

// Check switches, in the global byte `ubifs_debug_globals` and in each file system's own.
enum : u8 {
    UBIFS_CHK_GENERAL = 0x80,
    UBIFS_CHK_INDEX = 0x40,
    UBIFS_CHK_ORPHANS = 0x20,
    UBIFS_CHK_LPROPS = 0x10,
    UBIFS_CHK_FS = 0x08,
    UBIFS_TST_RCVRY = 0x04,
};
extern u8 ubifs_debug_globals;

// The per-file-system debugging record (fs->dbg), allocated zeroed early in mount.
struct ubifs_debug_state {
    // The old index root, for the old-index check of the commit.
    ubifs_zbranch old_zroot;
    int old_zroot_level;
    u64 old_zroot_sqnum;

    // Power-cut emulation.
    int power_cut_hit;
    int power_cut_mode;  // 0 none chosen, 1 after a delay, 2 after a number of calls
    unsigned long power_cut_deadline;
    unsigned int power_cut_calls;
    unsigned int power_cut_calls_max;

    // The LPT commit's size check.
    s64 chk_lpt_sz;
    s64 chk_lpt_sz2;
    s64 chk_lpt_wastage;
    int chk_lpt_lebs;
    int new_nhead_offs;

    // Space information saved by dbg_remember_space.
    ubifs_lst_totals saved_lst;
    ubifs_budget_totals saved_bi;
    s64 saved_free;
    int saved_idx_gc_cnt;

    u8 chk_flags;  // this file system's copy of the check switches
    char dfs_dir_name[10];
    dentry* dfs_dir;
    dentry* dfs_dump_lprops;
    dentry* dfs_dump_budg;
    dentry* dfs_dump_tnc;
    dentry* dfs_chk_general;
    dentry* dfs_chk_index;
    dentry* dfs_chk_orphans;
    dentry* dfs_chk_lprops;
    dentry* dfs_chk_fs;
    dentry* dfs_tst_rcvry;
    dentry* dfs_ro_error;
};

[[nodiscard]] int dbg_state_create(ubifs_fs* fs);
void dbg_state_free(ubifs_fs* fs);

// Whether a check is switched on for this file system (globally or for it alone).
bool dbg_check_on(const ubifs_fs* fs, u8 bit);
inline bool dbg_is_chk_gen(const ubifs_fs* fs) { return dbg_check_on(fs, UBIFS_CHK_GENERAL); }
inline bool dbg_is_chk_index(const ubifs_fs* fs) { return dbg_check_on(fs, UBIFS_CHK_INDEX); }
inline bool dbg_is_chk_orph(const ubifs_fs* fs) { return dbg_check_on(fs, UBIFS_CHK_ORPHANS); }
inline bool dbg_is_chk_lprops(const ubifs_fs* fs) { return dbg_check_on(fs, UBIFS_CHK_LPROPS); }
inline bool dbg_is_chk_fs(const ubifs_fs* fs) { return dbg_check_on(fs, UBIFS_CHK_FS); }
inline bool dbg_is_tst_rcvry(const ubifs_fs* fs) { return dbg_check_on(fs, UBIFS_TST_RCVRY); }
inline bool dbg_is_power_cut(const ubifs_fs* fs) { return fs->dbg && fs->dbg->power_cut_hit; }

// Dumps. All print at error level. The node dump is dbg_print_node (ubifs.h): every read of
// the node is bounded by the bytes the caller says it holds, never by the node's own lengths.
void dbg_print_leb(const ubifs_fs* fs, int lnum);
void dbg_print_inode(ubifs_fs* fs, const inode* ino);
void dbg_print_lp_stats(const ubifs_lst_totals* lst);
void dbg_print_budget(ubifs_fs* fs, const ubifs_budget_totals* bi);
void dbg_print_leb_props(const ubifs_fs* fs, const ubifs_leb_props* lp);
void dbg_print_all_leb_props(ubifs_fs* fs);
void dbg_print_lpt_info(ubifs_fs* fs);
void dbg_print_pnode(ubifs_fs* fs, ubifs_lpt_pnode* pnode, ubifs_lpt_nnode* parent, int iip);
void dbg_print_znode(const ubifs_fs* fs, const ubifs_znode* znode);
void dbg_print_tnc(ubifs_fs* fs);

// The old-index note of the mount and the commit: remembers the index root's branch.
[[nodiscard]] int dbg_old_index_note_root(ubifs_fs* fs);

// Self-checks: 0 when switched off or passing, else a negative error (-EINVAL when
// inconsistent). The free-space pair is always active.
using dbg_leaf_callback = int (*)(ubifs_fs* fs, ubifs_zbranch* zbr, void* priv);
using dbg_znode_callback = int (*)(ubifs_fs* fs, ubifs_znode* znode, void* priv);
[[nodiscard]] int dbg_verify_synced_size(ubifs_fs* fs, inode* ino);
[[nodiscard]] int dbg_verify_dir(ubifs_fs* fs, inode* dir);
[[nodiscard]] int dbg_verify_data_order(ubifs_fs* fs, list_head* head);
[[nodiscard]] int dbg_verify_nondata_order(ubifs_fs* fs, list_head* head);
void dbg_remember_space(ubifs_fs* fs);
[[nodiscard]] int dbg_verify_space(ubifs_fs* fs);
[[nodiscard]] int dbg_verify_tnc(ubifs_fs* fs, int extra);
[[nodiscard]] int dbg_verify_index_size(ubifs_fs* fs, s64 size);
[[nodiscard]] int dbg_verify_fs(ubifs_fs* fs);
[[nodiscard]] int dbg_index_walk(ubifs_fs* fs, dbg_leaf_callback leaf_cb, dbg_znode_callback znode_cb, void* priv);
[[nodiscard]] int dbg_verify_collision_order(ubifs_fs* fs, ubifs_zbranch* zbr1, ubifs_zbranch* zbr2);

// Power-cut emulation: the LEB operations of io.cpp go through these while "tst_recovery" is
// on. After the first emulated cut every one of them fails with -EROFS.
[[nodiscard]] int dbg_power_cut_due(ubifs_fs* fs, int lnum, int write);
[[nodiscard]] int dbg_emul_leb_write(ubifs_fs* fs, int lnum, const void* buf, int offs, int len);
[[nodiscard]] int dbg_emul_leb_change(ubifs_fs* fs, int lnum, const void* buf, int len);
[[nodiscard]] int dbg_emul_leb_unmap(ubifs_fs* fs, int lnum);
[[nodiscard]] int dbg_emul_leb_map(ubifs_fs* fs, int lnum);

// Debugfs: the global "ubifs" directory (module start and exit) and each file system's
// "ubi%d_%d" directory in it (end of mount, unmount).
[[nodiscard]] int dbgfs_global_create();
void dbgfs_global_remove();
[[nodiscard]] int dbgfs_fs_create(ubifs_fs* fs);
void dbgfs_fs_remove(ubifs_fs* fs);

}  // namespace varnu
