// Budgeting, garbage collection, journal replay and recovery after power cuts: the requests
// every writing operation claims space with, and the calls of the parts that make, find and
// repair space. Included at the end of ubifs.h; the budgeting totals record (`bi`) is defined
// in ubifs.h itself because the file-system record embeds it.
#pragma once

#include "ubifs.h"

#include <varnu/list.h>
#include <varnu/rbtree.h>

namespace varnu {

struct inode;
struct ubifs_inode;
struct ubifs_leb_props;
struct ubifs_bud;

// A budget request: built zeroed on the caller's stack with only the flags and counts set;
// the claim fills in the three growths and the return uses them.
struct budget_request {
    unsigned quick : 1;          // on shortage fail at once with -ENOSPC
    unsigned recount : 1;        // the return computes the growths from the flags and counts
    unsigned page_created : 1;   // a new 4096-byte block will be written
    unsigned page_dirtied : 1;   // an existing block is made dirty
    unsigned dent_created : 1;   // a new directory entry
    unsigned dent_changed : 1;   // a directory entry removed or replaced
    unsigned ino_created : 1;    // a new inode
    unsigned new_ino_d : 13;     // inline data of the new inode, multiple of 8, <= UBIFS_MAX_INO_DATA
    unsigned dirtied_ino : 4;    // existing inodes made dirty, at most 4
    unsigned dirtied_ino_d : 15; // inline data of the dirtied inodes, multiple of 8, <= 4 * UBIFS_MAX_INO_DATA
    int idx_growth;
    int data_growth;
    int dd_growth;
};

// Budget sizes of one node of each kind (set into `bi` at mount).
constexpr int UBIFS_PAGE_BUDGET = UBIFS_DATA_NODE_SZ + UBIFS_BLOCK_SIZE;  // 4144
constexpr int UBIFS_INODE_BUDGET = UBIFS_INO_NODE_SZ;                     // 160
constexpr int UBIFS_DENT_BUDGET = 312;  // the largest entry node, rounded up to 8

// Budgeting.
// Sets the per-node budgets of `bi`, the space lock, and the lists and trees of garbage
// collection, replay and recovery of a new file-system record (mount, before replay).
void ubifs_budget_init(ubifs_fs* fs);
[[nodiscard]] int ubifs_budget_claim(ubifs_fs* fs, budget_request* req);
void ubifs_budget_return(ubifs_fs* fs, budget_request* req);
void ubifs_budget_page_to_dirty(ubifs_fs* fs);
void ubifs_budget_return_inode(ubifs_fs* fs, ubifs_inode* ui);
void ubifs_budget_return_dirty_bytes(ubifs_fs* fs, int data_len);  // the inode-budget return by length
int ubifs_calc_min_idx_lebs(ubifs_fs* fs);
s64 ubifs_available_bytes(ubifs_fs* fs, int min_idx_lebs);
int ubifs_may_use_reserve(ubifs_fs* fs);
s64 ubifs_user_visible_space(const ubifs_fs* fs, s64 free);
s64 ubifs_free_space(ubifs_fs* fs);
s64 ubifs_free_space_locked(ubifs_fs* fs);
// The three growths a request's flags and counts describe.
void ubifs_budget_growths(const ubifs_fs* fs, const budget_request* req, int* data, int* dd, int* idx);
// Clears the no-space flags (an unbudgeted unlink, rmdir, truncation to 0, clean eviction).
void ubifs_budget_clear_nospace(ubifs_fs* fs);

// Garbage collection.
enum { LEB_RECLAIMED = 0, LEB_RECLAIMED_IDX = 1, LEB_RETAINED = 2 };
constexpr int GC_SOFT_LEB_LIMIT = 4;
constexpr int GC_HARD_LEB_LIMIT = 32;

struct ubifs_idx_gc_entry {
    list_head list;
    int lnum;
    int unmap_after_commit;
};

// Frees one LEB for the caller (>= 0: a free, unmapped LEB taken for it), or -EAGAIN (a
// commit must run first), -ENOSPC, -EROFS or another error. The caller holds commit_sem for
// reading.
[[nodiscard]] int gc_reclaim_space(ubifs_fs* fs, int anyway);
// Moves the live nodes of the LEB `lp` out; the caller holds the GC head's io_mutex.
[[nodiscard]] int gc_collect_leb(ubifs_fs* fs, ubifs_leb_props* lp);
[[nodiscard]] int gc_commit_start(ubifs_fs* fs);
[[nodiscard]] int gc_commit_end(ubifs_fs* fs);
[[nodiscard]] int gc_idx_list_take(ubifs_fs* fs);
void gc_idx_list_destroy(ubifs_fs* fs);
// Orders of the scanned nodes GC moves (priv is the file-system record).
int gc_data_order(void* priv, const list_head* a, const list_head* b);
int gc_nondata_order(void* priv, const list_head* a, const list_head* b);

// Journal replay at mount.
[[nodiscard]] int ubifs_journal_replay(ubifs_fs* fs);
[[nodiscard]] int ubifs_entry_node_ok(const ubifs_fs* fs, const ubifs_dent_node* dent);

// Recovery after an unclean unmount (the master area: see ubifs.h).
struct ubifs_unclean_leb {
    list_head list;
    int lnum;
    int endpt;
};

struct ubifs_size_entry {
    rb_node rb;
    u64 inum;
    s64 i_size;
    s64 d_size;
    bool exists;
    inode* pinned;
    // A block that straddles the settled size `cut_size` but holds data up to `cut_end` (0:
    // none): its cut was lost with a write-buffer, and the journal cuts it again once the
    // volume is writable (ubifs_cut_past_sizes).
    s64 cut_size;
    s64 cut_end;
};

[[nodiscard]] ubifs_scan_result* ubifs_recover_log_tail(ubifs_fs* fs, int lnum, int offs, u8* buffer);
[[nodiscard]] ubifs_scan_result* ubifs_recover_leb_tail(ubifs_fs* fs, int lnum, int offs, u8* buffer, int head);
[[nodiscard]] int ubifs_recover_heads(ubifs_fs* fs, u8* buffer);
[[nodiscard]] int ubifs_clean_head(ubifs_fs* fs, int lnum, int offs);
[[nodiscard]] int ubifs_clean_unclean_lebs(ubifs_fs* fs, u8* buffer);
[[nodiscard]] int ubifs_recovery_gc_commit(ubifs_fs* fs);
[[nodiscard]] int ubifs_size_tree_note(ubifs_fs* fs, const ubifs_key* key, bool deletion, s64 new_size);
[[nodiscard]] int ubifs_fix_sizes(ubifs_fs* fs, bool in_place);
[[nodiscard]] int ubifs_cut_past_sizes(ubifs_fs* fs);
// Whether recovery still has to cut inode `inum`'s data ending at `end` back to its size.
bool ubifs_size_cut_pending(ubifs_fs* fs, u64 inum, s64 end);
void ubifs_size_tree_free(ubifs_fs* fs);

}  // namespace varnu
