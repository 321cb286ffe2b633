// The in-memory records of a mounted UBIFS volume: the file-system record, the write-buffers
// of the journal heads, scan results, and the calls between the file system's parts.
#pragma once

#include "key.h"
#include "lpt.h"  // the LPT's records are embedded in the file-system record
#include "ubifs-media.h"

#include <varnu/errno.h>
#include <varnu/hrtimer.h>
#include <varnu/list.h>
#include <varnu/mtd/ubi.h>
#include <varnu/atomic.h>
#include <varnu/mutex.h>
#include <varnu/rbtree.h>
#include <varnu/rwsem.h>
#include <varnu/spinlock.h>
#include <varnu/wait.h>

namespace varnu {

struct superblock;
struct task_struct;
struct inode;
struct ubifs_fs;
struct ubifs_orphan;
struct bulk_read_request;

// Classification of the bytes at a scan position; a positive value is padding to skip.
enum {
    SCAN_GARBAGE = 0,
    SCAN_EMPTY = -1,
    SCAN_NODE = -2,
    SCAN_CORRUPT_NODE = -3,
    SCAN_BAD_PADDING = -4,
};

enum { UBIFS_ASSERT_REPORT, UBIFS_ASSERT_RO, UBIFS_ASSERT_PANIC };

// Journal heads: garbage collection, the base head, then the data heads.
enum { GCHD, BASEHD, DATAHD };

struct ubifs_write_buffer {
    ubifs_fs* fs;
    u8* data;
    int lnum;
    int offs;
    int avail;
    int used;
    int size;
    int head_index;
    int (*on_sync)(ubifs_fs* fs, int lnum, int free, int pad);
    mutex io_mutex;
    hrtimer timer;
    bool timer_off;
    bool sync_due;
    int ino_count;
    u64* ino_list;
};

struct ubifs_jhead {
    ubifs_write_buffer wbuf;
    list_head buds_list;  // the head's buds, oldest first
    // Whether the head writes its nodes in groups that recovery keeps or drops whole. The
    // collector's head is not: it copies nodes with the group marks of the writes that made
    // them, but never their whole groups.
    bool grouped;
};

// One node found by the scanner; `node` points into the scanned buffer.
struct ubifs_scan_entry {
    list_head list;
    ubifs_key key;
    u64 sqnum;
    int type;
    int offs;
    int len;
    void* node;
};

struct ubifs_scan_result {
    int lnum;
    int node_count;
    list_head nodes;
    int endpt;
    u8* data;  // the whole LEB's buffer; nodes lie at their LEB offsets
};

// One branch of the index in memory. Above level 0 the pointer is the child znode when it is
// in memory; at level 0 it is a cached copy of the leaf node (hashed keys only). `len` 0: no
// on-flash copy (the child was made or copied in memory since the last commit).
struct ubifs_znode;
struct ubifs_zbranch {
    ubifs_key key;
    union {
        ubifs_znode* znode;
        void* leaf;
    };
    int lnum;
    int offs;
    int len;
};

struct ubifs_range {
    int len;      // exact length, or the minimum when max_len is set
    int max_len;  // 0: the length must equal len
};

using ubifs_name_hash_t = u32 (*)(const char* s, int len);

// The mount options as given (0: not given).
struct ubifs_opts {
    unsigned unmount_kind;   // 1 "norm_unmount", 2 "fast_unmount"
    unsigned bulk_read_opt;  // 1 "no_bulk_read", 2 "bulk_read"
    unsigned data_crc_opt;   // 1 "no_chk_data_crc", 2 "chk_data_crc"
    bool compr_forced;
    int compr_choice;
};

// Budgeting totals: the sums of the granted budgets and the index reservation (fs->bi).
struct ubifs_budget_totals {
    s64 idx_growth;
    s64 data_growth;
    s64 dd_growth;
    s64 uncommitted_idx;  // index growth of budgets returned since the last commit
    s64 old_idx_sz;       // on-flash index size at the last commit
    int min_idx_lebs;
    unsigned nospace : 1;
    unsigned nospace_rp : 1;
    int page_budget;
    int inode_budget;
    int dent_budget;
};

struct ubifs_debug_state;

struct ubifs_fs {
    // The volume.
    ubi_volume_desc* ubi_desc;
    ubi_device_info dev_info;
    ubi_volume_info vol_info;
    superblock* vfs_sb;
    bool vol_empty;

    // Geometry.
    int leb_cnt;
    int leb_size;
    int leb_offset;
    int min_io_size;
    int min_io_bits;
    int max_write_size;
    int max_write_bits;
    ubifs_range ranges[UBIFS_NODE_TYPES_CNT];
    int half_leb;
    int master_node_aligned;
    int ref_node_aligned;
    int dead_wm;
    int dark_wm;
    int leb_data_waste;
    int max_bulk_bytes;
    int log_reserve_bytes;
    u8* leb_scratch_buf;  // leb_size bytes

    // State.
    u64 last_sqnum;
    bool ro_media;
    bool ro_mount;
    bool ro_error;
    bool space_fixup;
    bool mount_in_progress;
    bool remounting_rw;
    bool quiet_probe;
    bool skip_data_crc;
    bool rw_unsupported;
    bool super_dirty;
    bool auth_required;
    unsigned assert_mode;
    bool compr_forced;
    bool bulk_read;
    ubifs_opts mount_opts;
    char* auth_key_opt;
    char* auth_hash_opt;

    // Journal heads and the background thread.
    int head_cnt;
    ubifs_jhead* heads;
    bool wbufs_need_flush;
    task_struct* bg_thread;
    bool bg_thread_kicked;

    // From the superblock.
    ubifs_sb_node* super_copy;
    int format_version;
    int ro_compat_format;
    int name_hash_type;
    ubifs_name_hash_t name_hash_fn;
    int key_format;
    int key_bytes;
    int hash_bytes;
    int leb_cnt_limit;
    s64 max_bud_bytes;
    int log_lebs;
    int lpt_lebs;
    int orph_lebs;
    int fanout;
    int lsave_cnt;
    s64 rp_size;
    u32 rp_uid;
    u32 rp_gid;
    int dflt_compr;
    u32 time_gran;
    u8 volume_uuid[16];
    bool big_lpt;
    bool name_cookies;
    bool has_encryption;

    // Area bounds.
    int log_last_lnum;
    s64 log_size_bytes;
    int lpt_first;
    int lpt_last;
    int orph_first;
    int orph_last;
    int main_first;
    int main_lebs;

    // From the master node.
    ubifs_mst_node* master_copy;
    ubifs_mst_node* recovered_master;  // a read-only mount's recovery, written at remount
    int master_offs;
    u64 top_inum;
    u64 cmt_no;
    ubifs_zbranch zroot;  // the root znode when loaded; the root index node as last committed
    int lhead_lnum;
    int lhead_offs;
    int ltail_lnum;
    int gc_lnum;
    int ihead_lnum;
    int ihead_offs;
    s64 old_idx_sz;
    s64 calc_idx_sz;
    int lpt_lnum;
    int lpt_offs;
    int nhead_lnum;
    int nhead_offs;
    int ltab_lnum;
    int ltab_offs;
    int lsave_lnum;
    int lsave_offs;
    int lscan_lnum;
    ubifs_lst_totals lst;  // guarded by lp_mutex for writers; read without it
    bool no_orphans;

    // The LEB-properties tree: geometry, the tree, the ltab and lsave, the categories of the
    // records. Everything here is guarded by lp_mutex except the geometry (fixed after mount).
    mutex lp_mutex;
    int space_bits;
    int lpt_lnum_bits;
    int lpt_offs_bits;
    int lpt_spc_bits;
    int pcnt_bits;
    int lnum_bits;
    int lpt_hght;
    int pnode_cnt;
    int nnode_cnt;
    int pnode_sz;
    int nnode_sz;
    int ltab_sz;
    int lsave_sz;
    s64 lpt_sz;
    ubifs_lpt_nnode* lpt_root;
    int pnodes_in_memory;
    void* lpt_node_buf;  // max(pnode_sz, nnode_sz) bytes
    u8* lpt_leb_buf;     // leb_size bytes, write side
    ubifs_ltab_entry* ltab;
    ubifs_ltab_entry* ltab_commit_copy;
    int* lsave;  // big model
    int lpt_dirty_flags;
    int dirty_pn_cnt;
    int dirty_nn_cnt;
    bool lpt_space_check_pending;
    ubifs_lpt_cnode* lpt_commit_list;
    ubifs_cat_heap cat_heaps[LPROPS_HEAP_CNT];
    list_head cat_list_none;
    list_head cat_list_empty;
    list_head cat_list_freeable;
    list_head cat_list_frdi_idx;
    int freeable_cnt;
    int in_a_category_cnt;
    ubifs_dirty_idx_snapshot dirty_idx_snapshot;

    // The tree node cache (fs/ubifs/tnc.h).
    mutex tnc_mutex;
    atomic_long_t dirty_zn_cnt;
    atomic_long_t clean_zn_cnt;
    rb_root old_idx_tree;         // ubifs_old_idx records
    int* bottom_up_path;
    int bottom_up_cap;
    ubifs_znode* commit_list;
    bool replaying;
    int max_znode_size;
    int max_idx_node_sz;
    list_head mounted_link;       // on ubifs_mounted_list while mounted
    unsigned shrinker_pass;
    mutex umount_mutex;           // held by unmount; the shrinker only tries it
    ubifs_znode* commit_unplaced;
    int* index_lebs;
    int index_leb_cnt;
    int index_leb_next;
    int* gap_leb_list;
    u8* index_leb_buf;
    int index_leb_len;
    u8* commit_buf;
    int expected_ihead_lnum;
    int expected_ihead_offs;
    int min_idx_node_sz;  // set by the mount; read by the categories (the mount's block takes it over)

    // Sizes the mount derives that budgeting reads.
    s64 main_size_bytes;   // main_lebs * leb_size
    int idx_leb_usable;    // leb_size - max_idx_node_sz

    // Budgeting, garbage collection, replay, recovery and the debugging record.
    ubifs_budget_totals bi;
    spinlock space_lock;       // guards bi
    list_head idx_gc;          // index LEBs emptied by GC, reusable after the next commit
    int idx_gc_cnt;
    int gced_leb;              // the last LEB GC moved nodes out of
    int gc_sequence;           // bumped around each GC move, for readers without tnc_mutex
    bool need_recovery;        // set by the mount when the master node says "in use"
    u64 commit_start_sqnum;
    list_head replay_entries;
    list_head replay_bud_list;
    rb_root size_fixup_tree;
    list_head unclean_lebs;
    ubifs_debug_state* dbg;

    // The journal, log and buds, commit and background thread, orphans.
    int cmt_state;
    spinlock commit_state_lock;
    rw_semaphore commit_sem;
    wait_queue_head cmt_wq;
    char bg_thread_name[24];  // "ubifs_bgt%d_%d"
    ubifs_zbranch old_zroot;  // the on-flash index the old-index check walks
    int old_zroot_level;
    u64 old_zroot_sqnum;
    rb_root buds;
    spinlock buds_lock;
    list_head old_buds;
    s64 bud_bytes;
    s64 bg_commit_bud_bytes;
    s64 cmt_bud_bytes;
    mutex log_mutex;
    u8* write_reserve_buf;
    mutex write_reserve_mutex;
    rb_root orph_tree;
    list_head orph_list;
    list_head orph_new;
    ubifs_orphan* orph_cnext;
    ubifs_orphan* orph_dnext;
    spinlock orphan_tree_lock;
    int tot_orphans;
    int new_orphans;
    int cmt_orphans;
    int max_orphans;
    int ohead_lnum;
    int ohead_offs;
    u8* orph_buf;

    // Mount, the VFS side and bulk reads.
    s64 max_inode_bytes;
    int bud_cnt_limit;
    s64 block_cnt;                 // 4096-byte blocks statfs reports
    s64 report_rp_size;
    mutex bu_mutex;                // "&c->bu_mutex": the preallocated bulk-read request and buffer
    bulk_read_request* bulk_req;   // its buffer is bu_buf; both made by ubifs_bulk_read_setup
    u8* bu_buf;                    // max_bulk_bytes, or none
    atomic_t dirty_pg_cnt;         // pages holding a page budget
};

// Messages naming the volume; the function printed is the caller's.
[[gnu::format(printf, 2, 3)]] void ubifs_notice(const ubifs_fs* fs, const char* fmt, ...);
[[gnu::format(printf, 3, 4)]] void ubifs_error_func(const ubifs_fs* fs, const char* func, const char* fmt, ...);
[[gnu::format(printf, 3, 4)]] void ubifs_warning_func(const ubifs_fs* fs, const char* func, const char* fmt, ...);
#define ubifs_error(fs, fmt, ...) ::varnu::ubifs_error_func(fs, __func__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define ubifs_warning(fs, fmt, ...) ::varnu::ubifs_warning_func(fs, __func__, fmt __VA_OPT__(, ) __VA_ARGS__)

void ubifs_report_assert(ubifs_fs* fs, const char* expr, const char* file, unsigned line);
#define ubifs_assert(fs, expr)                                          \
    do {                                                                \
        if (!(expr)) [[unlikely]]                                       \
            ::varnu::ubifs_report_assert(const_cast<::varnu::ubifs_fs*>(fs), #expr, __FILE__, __LINE__); \
    } while (0)

// Node dumps: every field read is bounded by `len`, the bytes the caller holds.
void dbg_print_node(const ubifs_fs* fs, const void* node, int len);
const char* dbg_ntype(int type);
const char* dbg_key_text(const ubifs_fs* fs, const ubifs_key* key, char* buf, int len);

// Length limits of each node type; the index node's depend on the fanout once it is known.
void ubifs_init_ranges(ubifs_fs* fs, bool superblock_read);

// LEB I/O.
[[nodiscard]] int ubifs_read_leb(const ubifs_fs* fs, int lnum, void* buf, int offs, int len, bool report_bad_data);
[[nodiscard]] int ubifs_write_leb(ubifs_fs* fs, int lnum, const void* buf, int offs, int len);
[[nodiscard]] int ubifs_change_leb(ubifs_fs* fs, int lnum, const void* buf, int len);
[[nodiscard]] int ubifs_unmap_leb(ubifs_fs* fs, int lnum);
[[nodiscard]] int ubifs_map_leb(ubifs_fs* fs, int lnum);
[[nodiscard]] int ubifs_leb_mapped(const ubifs_fs* fs, int lnum);
void ubifs_switch_to_ro(ubifs_fs* fs, int err);
void ubifs_switch_to_ro_once(ubifs_fs* fs, int err);
u64 ubifs_take_sqnum(ubifs_fs* fs);

// Node preparation and checking.
void ubifs_init_node_header(ubifs_fs* fs, void* node, int len, bool pad);
void ubifs_seal_node_at(ubifs_fs* fs, void* node, int len, int auth_offset, bool pad);
void ubifs_seal_node(ubifs_fs* fs, void* node, int len, bool pad);
void ubifs_seal_group_node(ubifs_fs* fs, void* node, int len, bool last);
void ubifs_fill_padding(const ubifs_fs* fs, void* buf, int pad);
[[nodiscard]] int ubifs_verify_node(const ubifs_fs* fs, const void* buf, int lnum, int offs, bool quiet, bool force_crc);
[[nodiscard]] int ubifs_write_node_at(ubifs_fs* fs, void* node, int len, int lnum, int offs, int auth_offset);
[[nodiscard]] int ubifs_store_node(ubifs_fs* fs, void* node, int len, int lnum, int offs);
[[nodiscard]] int ubifs_load_node(const ubifs_fs* fs, void* buf, int type, int len, int lnum, int offs);
[[nodiscard]] int ubifs_load_node_wbuf(ubifs_write_buffer* wbuf, void* buf, int type, int len, int lnum, int offs);

// Write-buffers.
[[nodiscard]] int ubifs_wbuf_setup(ubifs_fs* fs, ubifs_write_buffer* wbuf);
void ubifs_wbuf_release(ubifs_write_buffer* wbuf);
int ubifs_wbuf_set_position(ubifs_write_buffer* wbuf, int lnum, int offs);
[[nodiscard]] int ubifs_wbuf_append(ubifs_write_buffer* wbuf, const void* buf, int len);
[[nodiscard]] int ubifs_wbuf_flush(ubifs_write_buffer* wbuf);
[[nodiscard]] int ubifs_wbuf_flush_locked(ubifs_write_buffer* wbuf);
void ubifs_wbuf_note_inode(ubifs_write_buffer* wbuf, u64 inum);
[[nodiscard]] int ubifs_sync_wbufs_of_inode(ubifs_fs* fs, const inode* ino);
[[nodiscard]] int ubifs_sync_wbufs_background(ubifs_fs* fs);
hrtimer_restart ubifs_wbuf_timer_expired(hrtimer* timer);

// Scanning.
[[nodiscard]] ubifs_scan_result* ubifs_scan_leb_nodes(const ubifs_fs* fs, int lnum, int offs, u8* buffer, bool quiet);
[[nodiscard]] ubifs_scan_result* ubifs_scan_begin(const ubifs_fs* fs, int lnum, int offs, u8* buffer);
[[nodiscard]] int ubifs_scan_add_node(const ubifs_fs* fs, ubifs_scan_result* result, void* node, int offs);
void ubifs_scan_finish(const ubifs_fs* fs, ubifs_scan_result* result, int lnum, int offs);
void ubifs_scan_free(ubifs_scan_result* result);
int ubifs_classify_node(const ubifs_fs* fs, const void* bytes, int len, int lnum, int offs, bool quiet);
void ubifs_report_corruption(const ubifs_fs* fs, int lnum, int offs, const void* bytes);

// The master node.
[[nodiscard]] int ubifs_load_master(ubifs_fs* fs);
[[nodiscard]] int ubifs_store_master(ubifs_fs* fs);
[[nodiscard]] int ubifs_check_master(const ubifs_fs* fs);
[[nodiscard]] bool ubifs_master_nodes_differ(const void* a, const void* b);

// The superblock.
[[nodiscard]] int ubifs_load_superblock(ubifs_fs* fs);
[[nodiscard]] int ubifs_validate_superblock(const ubifs_fs* fs);
[[nodiscard]] int ubifs_store_superblock(ubifs_fs* fs, ubifs_sb_node* node);
[[nodiscard]] int ubifs_make_default_fs(ubifs_fs* fs);
[[nodiscard]] int ubifs_rewrite_leb_used(ubifs_fs* fs, int lnum, int len);
[[nodiscard]] int ubifs_turn_on_encryption(ubifs_fs* fs);

// Recovery of the master area: the copy the write order explains, written to both LEBs (or,
// on a read-only mount, kept for the remount read-write).
[[nodiscard]] int ubifs_recover_master(ubifs_fs* fs);
[[nodiscard]] int ubifs_write_deferred_master(ubifs_fs* fs);

// Mount steps over the volume alone: the geometry and constants from UBI, and whether the
// volume was never written (an empty volume gets a new file system on a read-write mount).
[[nodiscard]] int ubifs_init_constants_early(ubifs_fs* fs);
[[nodiscard]] int ubifs_check_volume_empty(ubifs_fs* fs);

// Compressors, by compression type.
struct crypto_tfm;
struct ubifs_compr_desc {
    int compr_type;
    crypto_tfm* tfm;            // none until set up
    mutex* compress_lock;       // or none
    mutex* decompress_lock;     // or none
    const char* name;
    const char* crypto_name;    // the crypto API's name; "" for none; none when not built in
};
extern ubifs_compr_desc* ubifs_compr_table[UBIFS_COMPR_TYPES_CNT];
[[nodiscard]] int ubifs_compressors_setup();
void ubifs_compressors_release();
bool ubifs_compr_present(int type);
const char* ubifs_compr_name(int type);
// Compresses into out (capacity *out_len); stores plainly (type 0) when that does not pay.
void ubifs_compress_block(const ubifs_fs* fs, const void* in, int in_len, void* out, int* out_len, int* compr_type);
[[nodiscard]] int ubifs_decompress_block(const ubifs_fs* fs, const void* in, int in_len, void* out, int* out_len,
                                         int compr_type);

// Mount options. The string is cut up in place.
struct seq_file;
[[nodiscard]] int ubifs_parse_mount_opts(ubifs_fs* fs, char* options, bool is_remount);
void ubifs_show_opts(const ubifs_fs* fs, seq_file* s);
const char* ubifs_assert_mode_name(const ubifs_fs* fs);

// Small arithmetic helpers.
inline int ubifs_align8(int n) { return (n + 7) & ~7; }
inline int ubifs_align_to(int n, int a) { return (n + a - 1) / a * a; }

}  // namespace varnu

#include "journal.h"
#include "tnc.h"
#include "budget.h"
#include "debug.h"
#include "super.h"
