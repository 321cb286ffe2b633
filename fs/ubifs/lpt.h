// The LEB-properties tree (LPT): the properties of every main-area LEB (free and dirty bytes,
// flags), kept in a tree of fanout 4 stored bit-packed in its own LEBs; the categories, heaps
// and lists that sort the records for the LEB searches; the totals of the whole main area; the
// LPT commit and the LPT area's own garbage collection; and the searches that hand LEBs out.
//
// Locking: every record, the tree, the ltab, the categories and the totals are guarded by
// `lp_mutex`, which nests inside the tree-node-cache mutex and inside a write-buffer's I/O
// mutex. The commit writes nodes without `lp_mutex`; a node it is writing carries COW_CNODE,
// so a change copies that node instead of changing it.
#pragma once

#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

struct ubifs_fs;

constexpr int LPT_FANOUT = 4;
constexpr int LPT_FANOUT_SHIFT = 2;

// LPT node types, the 4-bit field after the CRC.
enum {
    LPT_NODE_PNODE = 0,
    LPT_NODE_NNODE = 1,
    LPT_NODE_LTAB = 2,
    LPT_NODE_LSAVE = 3,
    LPT_NODE_TYPES_CNT = 4,
};
constexpr int LPT_CRC_BITS = 16;
constexpr int LPT_CRC_BYTES = 2;
constexpr int LPT_TYPE_BITS = 4;

// Flags of a LEB property record: the category in the low bits; only LPROPS_INDEX is stored.
constexpr u32 LPROPS_CAT_BITS = 0x0F;
constexpr u32 LPROPS_TAKEN = 0x10;
constexpr u32 LPROPS_INDEX = 0x20;

enum {
    LPROPS_CAT_NONE = 0,
    LPROPS_CAT_DIRTY = 1,
    LPROPS_CAT_DIRTY_IDX = 2,
    LPROPS_CAT_FREE = 3,
    LPROPS_CAT_EMPTY = 4,
    LPROPS_CAT_FREEABLE = 5,
    LPROPS_CAT_FRDI_IDX = 6,
    LPROPS_HEAP_CNT = 3,  // categories 1..3 live in heaps cat_heaps[cat - 1]
};

// "No change" for free, dirty and flags of lprops_change and its callers.
constexpr int LPROPS_NC = int(0x80000001u);

constexpr int LPT_HEAP_CAPACITY = 256;

// Bits of a cnode's flags, changed atomically.
enum {
    DIRTY_CNODE = 0,
    OBSOLETE_CNODE = 1,
    COW_CNODE = 2,
};

// Bits of lpt_dirty_flags.
enum {
    LTAB_NEEDS_WRITE = 1,
    LSAVE_NEEDS_WRITE = 2,
};

// Results of a scan callback, combined.
enum {
    LPT_SCAN_GO_ON = 0,
    LPT_SCAN_KEEP = 1,
    LPT_SCAN_DONE = 2,
};

// One main-area LEB's properties. While the record is in a list category the link is the
// list's; in a heap category it is the record's position in the heap.
struct ubifs_leb_props {
    int free;
    int dirty;
    u32 flags;
    int lnum;
    union {
        list_head list;
        int hpos;
    };
};
static_assert(sizeof(void*) != 4 || sizeof(ubifs_leb_props) == 24);

// Totals over the main area; the master node stores them.
struct ubifs_lst_totals {
    int empty_lebs;
    int taken_empty_lebs;
    int idx_lebs;
    u32 unused;  // keeps the 64-bit totals at offset 16 on every ABI
    s64 total_free;
    s64 total_dirty;
    s64 total_used;
    s64 total_dead;
    s64 total_dark;
};
static_assert(sizeof(ubifs_lst_totals) == 56);
// The name the totals had before this record took them over; kept until its users move.
using ubifs_lp_stats = ubifs_lst_totals;

// A bounded max-heap of records of one category (key: dirty, free + dirty or free).
struct ubifs_cat_heap {
    ubifs_leb_props** arr;
    int cnt;
    int max_cnt;
};

struct ubifs_lpt_nnode;
struct ubifs_lpt_pnode;

// The head shared by pnodes and nnodes.
struct ubifs_lpt_cnode {
    ubifs_lpt_nnode* parent;  // null for the root
    ubifs_lpt_cnode* cnext;   // next on the commit list, null when not committing
    unsigned long flags;      // DIRTY_CNODE, OBSOLETE_CNODE, COW_CNODE
    int iip;                  // branch index in the parent
    int level;                // 0 for a pnode
    int num;                  // node number
};

// The properties of 4 consecutive main-area LEBs. Records beyond the main area have lnum 0.
struct ubifs_lpt_pnode : ubifs_lpt_cnode {
    ubifs_leb_props lprops[LPT_FANOUT];
};

struct ubifs_lpt_branch {
    int lnum;  // position of the child's on-flash copy; 0:0 if never written
    int offs;
    union {
        ubifs_lpt_nnode* nnode;
        ubifs_lpt_pnode* pnode;
        ubifs_lpt_cnode* cnode;
    };  // the child in memory, or null
};

struct ubifs_lpt_nnode : ubifs_lpt_cnode {
    ubifs_lpt_branch nbranch[LPT_FANOUT];
};

// Free and dirty space of one LPT LEB.
struct ubifs_ltab_entry {
    int free;
    int dirty;
    u8 tgc : 1;  // waits to be unmapped after the commit (trivial GC)
    u8 cmt : 1;  // taken by the running commit's layout
};

// One tree level of a scan: the node of that level, either the tree's own or a copy read here.
struct lpt_scan_step {
    union {
        ubifs_lpt_nnode nnode;
        ubifs_lpt_pnode pnode;
    };
    int in_tree;
    union {
        ubifs_lpt_nnode* nnode;
        ubifs_lpt_pnode* pnode;
        ubifs_lpt_cnode* cnode;
    } ptr;
};

// The dirty index LEBs at commit start, dirtiest last: first record pointers while sorting,
// then LEB numbers.
union ubifs_dirty_idx_entry {
    ubifs_leb_props* lp;
    int lnum;
};
struct ubifs_dirty_idx_snapshot {
    ubifs_dirty_idx_entry* arr;
    int cnt;
    int max_cnt;
};

// The arguments of a LEB search's scan callback.
struct leb_search_args {
    int min_space;
    int pick_free;
    int exclude_index;
    int lnum;  // the LEB found, -1 before
};

// A scan callback gets the record (a temporary copy when in_tree is 0) and returns a negative
// error or a combination of LPT_SCAN_KEEP and LPT_SCAN_DONE.
using lpt_scan_cb = int (*)(ubifs_fs* fs, const ubifs_leb_props* lprops, int in_tree, void* data);

// ---- lpt.cpp: node format, geometry, creation, reading, lookups, scan, set-up.

// Bit stream of LPT nodes, least significant bit first. The cursor is a byte pointer and the
// bit position in that byte (0..7).
void lpt_put_bits(ubifs_fs* fs, u8** addr, int* pos, u32 val, int nrbits);
u32 lpt_get_bits(ubifs_fs* fs, const u8** addr, int* pos, int nrbits);

void lpt_pack_pnode(ubifs_fs* fs, void* buf, const ubifs_lpt_pnode* pnode);
void lpt_pack_nnode(ubifs_fs* fs, void* buf, const ubifs_lpt_nnode* nnode);
void lpt_pack_ltab(ubifs_fs* fs, void* buf, const ubifs_ltab_entry* ltab);
void lpt_pack_lsave(ubifs_fs* fs, void* buf, const int* lsave);
// Unpacking trusts nothing: type, CRC; the readers validate the values.
[[nodiscard]] int lpt_unpack_pnode(ubifs_fs* fs, const void* buf, ubifs_lpt_pnode* pnode);
[[nodiscard]] int lpt_unpack_nnode(ubifs_fs* fs, const void* buf, ubifs_lpt_nnode* nnode);
[[nodiscard]] int lpt_unpack_ltab(ubifs_fs* fs, const void* buf, ubifs_ltab_entry* ltab);
[[nodiscard]] int lpt_unpack_lsave(ubifs_fs* fs, const void* buf, int* lsave);
[[nodiscard]] int lpt_check_crc(ubifs_fs* fs, const void* buf, int len);
[[nodiscard]] int lpt_check_type(ubifs_fs* fs, const u8** addr, int* pos, int type);
// The packed size of a node of the type, 0 for an unknown type.
int lpt_node_len(ubifs_fs* fs, int type);
// The CRC-16 of an LPT node's bytes 2 .. len-1.
u16 lpt_node_crc(const void* buf, int len);

// Geometry from main_lebs, lpt_lebs and big_lpt; the mount's check of it.
void lpt_compute_geometry(ubifs_fs* fs);
[[nodiscard]] int lpt_check_geometry(ubifs_fs* fs);
// Writes the LPT of a new file system into the LEBs from lpt_first; main_lebs holds the LEBs of
// LPT and main area together on entry.
[[nodiscard]] int lpt_create_default(ubifs_fs* fs, int* main_lebs, int lpt_first, int* lpt_lebs, bool* big_lpt);

// Node numbers from the parent.
int lpt_calc_nnode_num_from_parent(ubifs_fs* fs, const ubifs_lpt_nnode* parent, int iip);
int lpt_calc_pnode_num_from_parent(ubifs_fs* fs, const ubifs_lpt_nnode* parent, int iip);
// The number of the nnode at (row, column), row 0 being the root.
int lpt_calc_nnode_num(int row, int col);

// Tree access; lp_mutex held.
[[nodiscard]] int lpt_read_nnode(ubifs_fs* fs, ubifs_lpt_nnode* parent, int iip);
[[nodiscard]] ubifs_lpt_pnode* lpt_read_pnode(ubifs_fs* fs, ubifs_lpt_nnode* parent, int iip);
[[nodiscard]] ubifs_lpt_nnode* lpt_get_nnode(ubifs_fs* fs, ubifs_lpt_nnode* parent, int iip);
[[nodiscard]] ubifs_lpt_pnode* lpt_get_pnode(ubifs_fs* fs, ubifs_lpt_nnode* parent, int iip);
[[nodiscard]] ubifs_lpt_pnode* lpt_pnode_by_index(ubifs_fs* fs, int i);
// The nnode with the given number, read from the root down (big model).
[[nodiscard]] ubifs_lpt_nnode* lpt_nnode_by_num(ubifs_fs* fs, int num);
// A record not to be changed (it may belong to a node being committed).
[[nodiscard]] ubifs_leb_props* ubifs_lpt_lookup_clean(ubifs_fs* fs, int lnum);
// A record that may be changed: its path is dirty and copied where committed.
[[nodiscard]] ubifs_leb_props* ubifs_lpt_lookup_dirty(ubifs_fs* fs, int lnum);
[[nodiscard]] ubifs_lpt_nnode* lpt_nnode_dirty_cow(ubifs_fs* fs, ubifs_lpt_nnode* nnode);
[[nodiscard]] ubifs_lpt_pnode* lpt_pnode_dirty_cow(ubifs_fs* fs, ubifs_lpt_pnode* pnode);
// Puts each used record of a pnode just read into its category.
void lpt_categorize_pnode(ubifs_fs* fs, ubifs_lpt_pnode* pnode);

// LPT LEB space accounting.
void lpt_ltab_set(ubifs_fs* fs, int lnum, int free, int dirty);
void lpt_ltab_add_dirt_checked(ubifs_fs* fs, int lnum, int dirty);
void lpt_nnode_add_dirt(ubifs_fs* fs, ubifs_lpt_nnode* nnode);
void lpt_pnode_add_dirt(ubifs_fs* fs, ubifs_lpt_pnode* pnode);

// Visits the records from start_lnum (-1: after end_lnum) cyclically up to end_lnum. 0 when the
// callback stopped it, -ENOSPC after end_lnum, or an error. lp_mutex held.
[[nodiscard]] int ubifs_lpt_scan(ubifs_fs* fs, int start_lnum, int end_lnum, lpt_scan_cb scan_cb, void* data);

[[nodiscard]] int lpt_open(ubifs_fs* fs, bool rd, bool wr);
void lpt_close(ubifs_fs* fs, bool wr_only);
[[nodiscard]] int lpt_check_nodes(ubifs_fs* fs, ubifs_lpt_cnode* cnode, int row, int col);
[[nodiscard]] int lpt_commit_start_hook(ubifs_fs* fs);

// ---- lprops.cpp: records, categories, accounting.

void lprops_lock(ubifs_fs* fs);
void lprops_unlock(ubifs_fs* fs);

int lprops_categorize(const ubifs_fs* fs, const ubifs_leb_props* lprops);
void lprops_cat_add(ubifs_fs* fs, ubifs_leb_props* lprops, int cat);
void lprops_cat_remove(ubifs_fs* fs, ubifs_leb_props* lprops, int cat);
void lprops_cat_replace(ubifs_fs* fs, ubifs_leb_props* old_lprops, ubifs_leb_props* new_lprops);
void lprops_cat_ensure(ubifs_fs* fs, ubifs_leb_props* lprops);
int lprops_dark_space(const ubifs_fs* fs, int spc);

// free, dirty and flags may be LPROPS_NC. Returns the changed record (maybe a new copy) or an
// ERR_PTR. lp_mutex held.
[[nodiscard]] const ubifs_leb_props* lprops_change(ubifs_fs* fs, const ubifs_leb_props* lprops, int free, int dirty,
                                                   int flags, int idx_gc_delta);
// These take lp_mutex themselves.
[[nodiscard]] int lprops_change_one(ubifs_fs* fs, int lnum, int free, int dirty, int flags_set, int flags_clean,
                                    int idx_gc_delta);
[[nodiscard]] int lprops_update_one(ubifs_fs* fs, int lnum, int free, int dirty_delta, int flags_set,
                                    int flags_clean);
[[nodiscard]] inline int lprops_add_dirt(ubifs_fs* fs, int lnum, int dirty)
{
    return lprops_update_one(fs, lnum, LPROPS_NC, dirty, 0, 0);
}
// The node at lnum:offs of `len` bytes became dirt. Its position comes from the index, which
// comes from flash: a node that lies where the LEB's record says nothing was written is
// refused (-EINVAL), not counted.
[[nodiscard]] int lprops_add_node_dirt(ubifs_fs* fs, int lnum, int offs, int len);
[[nodiscard]] int lprops_read_one(ubifs_fs* fs, int lnum, ubifs_leb_props* lp);
void lprops_stats_copy(const ubifs_fs* fs, ubifs_lst_totals* lst);

// Category heads; lp_mutex held.
const ubifs_leb_props* lprops_first_free(ubifs_fs* fs);
const ubifs_leb_props* lprops_first_empty(ubifs_fs* fs);
const ubifs_leb_props* lprops_first_freeable(ubifs_fs* fs);
const ubifs_leb_props* lprops_first_frdi_idx(ubifs_fs* fs);

// Self-checks (on with chk_lprops; the category checks also with chk_general).
[[nodiscard]] int lprops_check_accounting(ubifs_fs* fs);
[[nodiscard]] int lprops_check_cats(ubifs_fs* fs);
void lprops_check_heap(ubifs_fs* fs, ubifs_cat_heap* heap, int cat, int add_pos);

// ---- lpt_commit.cpp: the LPT commit and LPT garbage collection.

[[nodiscard]] int lpt_commit_start(ubifs_fs* fs);
[[nodiscard]] int lpt_commit_write(ubifs_fs* fs);
[[nodiscard]] int lpt_commit_post(ubifs_fs* fs);
[[nodiscard]] int lpt_leb_alloc(ubifs_fs* fs, int* lnum);
[[nodiscard]] int lpt_leb_realloc(ubifs_fs* fs, int* lnum);
int lpt_space_short(ubifs_fs* fs);
void lpt_tgc_mark(ubifs_fs* fs);
[[nodiscard]] int lpt_gc_dirtiest_leb(ubifs_fs* fs);
int lpt_node_at(ubifs_fs* fs, const u8* buf, int len);
int lpt_node_type_and_num(ubifs_fs* fs, const u8* buf, int* num);
void lpt_free_obsolete(ubifs_fs* fs);
[[nodiscard]] int lpt_check_free_space(ubifs_fs* fs);
[[nodiscard]] int lpt_check_ltab(ubifs_fs* fs);
[[nodiscard]] int lpt_check_write_size(ubifs_fs* fs, int action, int len);
void lpt_dump_lebs(ubifs_fs* fs);

// ---- find.cpp: handing LEBs out. Each takes lp_mutex itself.

[[nodiscard]] int find_leb_for_gc(ubifs_fs* fs, ubifs_leb_props* ret_lp, int min_space, int pick_free);
[[nodiscard]] int find_free_space_leb(ubifs_fs* fs, int min_space, int* offs, int squeeze);
[[nodiscard]] int find_empty_leb_for_index(ubifs_fs* fs);
[[nodiscard]] int save_dirty_idx_lebs(ubifs_fs* fs);
[[nodiscard]] int find_dirty_idx_leb_for_commit(ubifs_fs* fs);

}  // namespace varnu
