// The tree node cache: the in-memory form of the on-flash index (a B+ tree of index nodes
// keyed by UBIFS keys), loaded one index node at a time as lookups descend, changed by the
// journal and replay, and written back as a new index by the commit.
//
// Every call here takes tnc_mutex itself unless its comment says the caller holds it. Errors
// are negative errno values; calls returning a pointer return ERR_PTR() on failure.
#pragma once

#include "ubifs.h"

#include <varnu/atomic.h>
#include <varnu/bitops.h>
#include <varnu/list.h>
#include <varnu/rbtree.h>
#include <varnu/shrinker.h>
#include <varnu/spinlock.h>

namespace varnu {

struct inode;
struct entry_name;

// znode flags (bit numbers; the values are 1 << bit).
enum {
    ZNODE_DIRTY_BIT = 0,     // changed since the last commit
    ZNODE_COW_BIT = 1,       // the running commit writes it: changes go to a copy
    ZNODE_OBSOLETE_BIT = 2,  // replaced or removed; kept only on the commit list
};
constexpr unsigned long ZNODE_DIRTY = 1UL << ZNODE_DIRTY_BIT;
constexpr unsigned long ZNODE_COW = 1UL << ZNODE_COW_BIT;
constexpr unsigned long ZNODE_OBSOLETE = 1UL << ZNODE_OBSOLETE_BIT;

// The deepest index this code accepts.
constexpr int UBIFS_MAX_LEVELS = 512;
// Slots of the bottom-up dirtying path allocated at mount.
constexpr int UBIFS_BOTTOM_UP_PATH_INIT = 64;
// Nodes (and blocks) one bulk read covers at most.
constexpr int UBIFS_MAX_BULK_NODES = 32;

// One index node in memory; allocated with room for exactly `fanout` branches
// (fs->max_znode_size bytes).
struct ubifs_znode {
    ubifs_znode* parent;         // none for the root
    ubifs_znode* commit_next;    // circular commit list; none when not being committed
    ubifs_znode* commit_parent;  // parent and slot when the commit list was built
    int commit_iip;
    unsigned long flags;         // ZNODE_*; atomic bit operations where the commit looks too
    s64 last_used;               // monotonic seconds of the last descent through it
    int level;                   // 0: the branches point to leaf nodes
    int child_cnt;               // used branches, 1 .. fanout
    int iip;                     // slot in the parent (0 for the root)
    int first_key_changed;       // a lower first key came in since it was read or written
    int lnum;                    // where the commit last wrote (or is writing) it
    int offs;
    int len;
    ubifs_zbranch zbranch[];
};

inline bool ubifs_zn_dirty(const ubifs_znode* zn) { return test_bit(ZNODE_DIRTY_BIT, &zn->flags); }
inline bool ubifs_zn_cow(const ubifs_znode* zn) { return test_bit(ZNODE_COW_BIT, &zn->flags); }
inline bool ubifs_zn_obsolete(const ubifs_znode* zn) { return test_bit(ZNODE_OBSOLETE_BIT, &zn->flags); }

inline bool ubifs_tnc_root_dirty(const ubifs_fs* fs) { return fs->zroot.znode && ubifs_zn_dirty(fs->zroot.znode); }

// Only directory and extended-attribute entry keys may occur more than once (hash collisions).
inline bool is_hash_key(const ubifs_key* key)
{
    int t = key_type(key);
    return t == UBIFS_DENT_KEY || t == UBIFS_XENT_KEY;
}

// A position of the last committed index that the current one no longer uses.
struct ubifs_old_idx {
    rb_node rb;
    int lnum;
    int offs;
};

// Results of comparing an entry's name with a wanted one.
enum { NAME_LESS = 0, NAME_EQUAL = 1, NAME_GREATER = 2, NAME_DANGLING = 3 };

// States of an index node as the tree node cache knows it.
enum { TNC_IDX_ABSENT = 0, TNC_IDX_DIRTY = 1, TNC_IDX_CLEAN = 2 };

// A run of data nodes of one inode, gathered for one read.
struct bulk_read_request {
    ubifs_key key;                              // the first data key
    ubifs_zbranch zbranch[UBIFS_MAX_BULK_NODES]; // copies of the branches taken
    int cnt;                                    // branches taken
    int blk_cnt;                                // blocks covered, holes included
    bool eof;                                   // the inode's data keys end after the run
    int gc_seq;                                 // the collector's sequence when gathered
    void* buf;
    int buf_len;
};

// The clean znodes of every mounted file system; the shrinker reads it.
extern atomic_long_t ubifs_clean_znodes_total;

// The shrinker's registration record; module start registers it, module exit removes it.
extern shrinker ubifs_znode_shrinker;

// Mount and unmount: the sizes that follow from the fanout, the lock, the old-index tree and
// the bottom-up path (ubifs_tnc_prepare; after the superblock was read), and freeing all of
// it again (ubifs_tnc_teardown, which also frees the tree and the commit's arrays).
[[nodiscard]] int ubifs_tnc_prepare(ubifs_fs* fs);
void ubifs_tnc_teardown(ubifs_fs* fs);
// The mount's step: ubifs_tnc_prepare, then the root index node read from zroot's position.
[[nodiscard]] int ubifs_tnc_load_root(ubifs_fs* fs);

// How many znodes are dirty (ubifs_tnc_root_dirty above: whether there is anything to commit).
inline long ubifs_tnc_dirty_count(const ubifs_fs* fs) { return atomic_read(&fs->dirty_zn_cnt); }

// Length of an index node with `child_cnt` branches.
inline int ubifs_idx_node_size(const ubifs_fs* fs, int child_cnt)
{
    return UBIFS_IDX_NODE_SZ + child_cnt * (UBIFS_BRANCH_SZ + fs->key_bytes + fs->hash_bytes);
}
// The branch `bnum` of an on-flash index node.
inline ubifs_branch* ubifs_idx_branch(const ubifs_fs* fs, const ubifs_idx_node* idx, int bnum)
{
    return reinterpret_cast<ubifs_branch*>(const_cast<u8*>(idx->branches) +
                                           bnum * (UBIFS_BRANCH_SZ + fs->key_bytes + fs->hash_bytes));
}

// ---- Descent, stepping and dirtying (caller holds tnc_mutex).

// 1 and (level-0 znode, slot) for an exact match; 0 and (znode, slot of the greatest key
// below, or -1) for none; or an error.
[[nodiscard]] int ubifs_tnc_seek(ubifs_fs* fs, const ubifs_key* key, ubifs_znode** zn, int* n);
// As ubifs_tnc_seek, with every znode on the path dirty on return.
[[nodiscard]] int tnc_seek_dirty(ubifs_fs* fs, const ubifs_key* key, ubifs_znode** zn, int* n);
// One level-0 slot right or left in key order; -ENOENT (position unchanged) at either end.
[[nodiscard]] int tnc_step_next(ubifs_fs* fs, ubifs_znode** zn, int* n);
[[nodiscard]] int tnc_step_prev(ubifs_fs* fs, ubifs_znode** zn, int* n);
// The znode left of `zn` at its level, or none.
[[nodiscard]] ubifs_znode* tnc_left_neighbour(ubifs_fs* fs, ubifs_znode* zn);
[[nodiscard]] ubifs_znode* tnc_right_neighbour(ubifs_fs* fs, ubifs_znode* zn);
// The dirty znode for a parent's branch (or &fs->zroot), copied if the commit owns it.
[[nodiscard]] ubifs_znode* tnc_dirty_znode(ubifs_fs* fs, ubifs_zbranch* zbr);
// The dirty copy of a level-0 znode after every ancestor was dirtied.
[[nodiscard]] ubifs_znode* tnc_dirty_path(ubifs_fs* fs, ubifs_znode* zn);
// Structural insert (splitting as needed) and level-0 delete (collapsing empty znodes).
[[nodiscard]] int tnc_insert_branch(ubifs_fs* fs, ubifs_znode* zn, const ubifs_zbranch* zbr, int n);
[[nodiscard]] int tnc_delete_branch(ubifs_fs* fs, ubifs_znode* zn, int n);
// The loaded child of a branch above level 0 (read from flash if needed).
[[nodiscard]] ubifs_znode* tnc_get_child(ubifs_fs* fs, ubifs_znode* zn, int n);

// ---- Changes to the tree (each takes tnc_mutex).

// Make a unique key point to a new node; the old one becomes dirt.
[[nodiscard]] int ubifs_tnc_insert_leaf(ubifs_fs* fs, const ubifs_key* key, int lnum, int offs, int len);
// Garbage collection moved a node from old_lnum:old_offs.
[[nodiscard]] int ubifs_tnc_move_leaf(ubifs_fs* fs, const ubifs_key* key, int old_lnum, int old_offs, int lnum,
                                      int offs, int len);
// Delete a unique key (absent is no error), a key range (inclusive) or an inode with its data,
// entries and extended attributes.
[[nodiscard]] int ubifs_tnc_delete_key(ubifs_fs* fs, const ubifs_key* key);
[[nodiscard]] int ubifs_tnc_delete_range(ubifs_fs* fs, const ubifs_key* from, const ubifs_key* to);
[[nodiscard]] int ubifs_tnc_delete_inode(ubifs_fs* fs, u64 inum);
// Whether the node at lnum:offs is part of the current tree (1) or not (0).
[[nodiscard]] int ubifs_tnc_node_is_live(ubifs_fs* fs, const ubifs_key* key, int level, int lnum, int offs,
                                         bool is_index);
// Make the in-memory znode of that index node dirty, if it is there; 0 also when not found.
[[nodiscard]] int ubifs_tnc_dirty_index_node(ubifs_fs* fs, const ubifs_key* key, int level, int lnum, int offs);

// ---- The old index (caller holds tnc_mutex, or runs the commit).
[[nodiscard]] int tnc_record_old_index(ubifs_fs* fs, int lnum, int offs);
[[nodiscard]] int tnc_record_old_znode_index(ubifs_fs* fs, ubifs_znode* zn);
void tnc_free_old_index_tree(ubifs_fs* fs);
bool tnc_in_old_index(const ubifs_fs* fs, int lnum, int offs);
// The in-memory znode of the index node at lnum:offs (NULL if not in memory), and its state
// TNC_IDX_*. The arguments come from flash and are checked.
[[nodiscard]] ubifs_znode* tnc_find_index_znode(ubifs_fs* fs, const ubifs_key* key, int level, int lnum, int offs);
[[nodiscard]] int tnc_index_node_state(ubifs_fs* fs, const ubifs_key* key, int level, int lnum, int offs);

// ---- Index nodes and walks (caller holds tnc_mutex).

// Read and check the index node a branch (a parent's, or &fs->zroot) points to, and link it.
[[nodiscard]] ubifs_znode* ubifs_tnc_read_index_node(ubifs_fs* fs, ubifs_zbranch* zbr, ubifs_znode* parent, int iip);
// Fill a znode (room for fanout branches) from an index node of `len` bytes read from flash
// (its header already checked) and check it, the checks in the order a reader meets them: 0,
// or the number of the first that failed. `parent`: the znode it hangs under, or none.
int ubifs_tnc_check_index_node(ubifs_fs* fs, ubifs_znode* zn, const ubifs_idx_node* idx, int len,
                               const ubifs_znode* parent);
// Read the leaf node of a level-0 branch into buf (at least zbr->len bytes) and check its key.
[[nodiscard]] int ubifs_tnc_read_branch_node(ubifs_fs* fs, const ubifs_zbranch* zbr, void* buf);
// Whether a leaf's length (from the index or the journal) fits the largest node its key's type
// can have: the readers' buffers are sized for that, and a damaged length must not run past.
[[nodiscard]] bool ubifs_tnc_leaf_len_ok(const ubifs_fs* fs, const ubifs_zbranch* zbr);
// 1 and the slot of an equal key, or 0 and the slot of the greatest key below (-1 if none).
int ubifs_tnc_bsearch(const ubifs_znode* zn, const ubifs_key* key, int* n);
// In-memory znodes of the subtree at zr: level order (root first), and children first.
ubifs_znode* ubifs_tnc_next_levelorder(ubifs_znode* zr, ubifs_znode* zn);
ubifs_znode* ubifs_tnc_first_postorder(ubifs_znode* zn);
ubifs_znode* ubifs_tnc_next_postorder(ubifs_znode* zn);
// Free a subtree; returns how many clean znodes went (the caller adjusts the counters).
long ubifs_tnc_free_subtree(ubifs_fs* fs, ubifs_znode* zn);

// ---- Names, leaf reading and bulk reads (each takes tnc_mutex).

// Read the leaf node of a key (for a hashed key the first with that key): 0, -ENOENT or an
// error; the node's position if asked.
[[nodiscard]] int ubifs_tnc_fetch(ubifs_fs* fs, const ubifs_key* key, void* node, int* lnum, int* offs);
[[nodiscard]] int ubifs_tnc_fetch_named(ubifs_fs* fs, const ubifs_key* key, void* node, const char* name, int nlen);
[[nodiscard]] int ubifs_tnc_fetch_by_cookie(ubifs_fs* fs, const ubifs_key* key, void* node, u32 cookie);
// A new copy of the entry after (key, nm); an empty name starts a listing at key. The
// caller frees it. -ENOENT past this inode's entries of the key's type.
[[nodiscard]] ubifs_dent_node* ubifs_tnc_next_entry(ubifs_fs* fs, const ubifs_key* key, const char* name, int nlen);
[[nodiscard]] int ubifs_tnc_insert_named(ubifs_fs* fs, const ubifs_key* key, int lnum, int offs, int len,
                                         const char* name, int nlen);
[[nodiscard]] int ubifs_tnc_delete_named(ubifs_fs* fs, const ubifs_key* key, const char* name, int nlen);
// The same calls with the name as the VFS side holds it.
[[nodiscard]] int ubifs_tnc_fetch_named(ubifs_fs* fs, const ubifs_key* key, void* node, const entry_name* nm);
[[nodiscard]] ubifs_dent_node* ubifs_tnc_next_entry(ubifs_fs* fs, const ubifs_key* key, const entry_name* nm);
[[nodiscard]] int ubifs_tnc_delete_by_cookie(ubifs_fs* fs, const ubifs_key* key, u32 cookie);
[[nodiscard]] int ubifs_tnc_collect_bulk_keys(ubifs_fs* fs, bulk_read_request* bu);
[[nodiscard]] int ubifs_tnc_read_bulk(ubifs_fs* fs, bulk_read_request* bu);
// Self-check: no data node of a regular file lies at or beyond `size`.
[[nodiscard]] int dbg_verify_inode_size(ubifs_fs* fs, const inode* ino, s64 size);
// Replay's read of a leaf that may have been lost: 1 present, 0 absent, or an I/O error.
[[nodiscard]] int tnc_read_leaf_fallible(ubifs_fs* fs, const ubifs_key* key, const ubifs_zbranch* zbr, void* node);

// ---- The index commit.

// Commit start (commit lock held exclusively): collect and place the dirty znodes; the new
// root's position goes to *zroot.
[[nodiscard]] int ubifs_tnc_commit_start(ubifs_fs* fs, ubifs_zbranch* zroot);
// Commit end: write the index nodes not yet written and free the replaced znodes.
[[nodiscard]] int ubifs_tnc_commit_finish(ubifs_fs* fs);
// Ends the commit list (tnc_mutex held, or at unmount): the znodes replaced meanwhile are
// freed, and those the commit made clean (written, or placed in a gap) are counted clean; a
// znode still ZNODE_COW was never written and stays dirty. After a commit that broke part-way
// only some are clean.
void tnc_end_commit_list(ubifs_fs* fs);

// ---- The shrinker.
unsigned long ubifs_znode_cache_count(shrinker* s, shrink_control* sc);
unsigned long ubifs_znode_cache_scan(shrinker* s, shrink_control* sc);

}  // namespace varnu
