// What the files of UBI share: the device and volume records, the wear-levelling entry, the
// attach information built by the scan, and the calls between flash I/O (io.cpp), the LEB
// tables (eba.cpp), wear levelling and its moves (wl.cpp), the attach scan (attach.cpp), device
// attach and detach (build.cpp), messages and debugging (debug.cpp, misc.cpp), the volume
// table (vtbl.cpp), volume management (vmt.cpp), updates (upd.cpp), the character devices
// (cdev.cpp), the kernel interface (kapi.cpp) and ubiblock (block.cpp).
//
// Locks of one device, outermost first:
//   ubi_table_mutex (attach/detach) > device_mutex > alc_mutex (atomic LEB change) >
//   LEB locks > fm_eba_sem (shared) > work_sem (shared) > move_mutex > buf_mutex /
//   ckvol_mutex > the spin locks (volumes_lock, ltree_lock, wl_lock), which never nest and
//   under which nothing sleeps. A move, which holds move_mutex, takes a LEB lock only if it is
//   free: the LEB's holder may be waiting in ubi_wl_put_peb for the move to end.
// fm_eba_sem is taken shared around every LEB-table change; ubi_wl_get_peb returns with it
// held shared, always, and the caller drops it.
#pragma once

#include <varnu/cdev.h>
#include <varnu/device.h>
#include <varnu/list.h>
#include <varnu/mtd/mtd.h>
#include <varnu/mtd/ubi.h>
#include <varnu/mutex.h>
#include <varnu/printk.h>
#include <varnu/rbtree.h>
#include <varnu/rwsem.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

#include "ubi-media.h"

namespace varnu {

struct task_struct;
struct dentry;
struct kmem_cache;
struct notifier_block;
struct ubi_device;

constexpr int UBI_MAX_DEVICES = 32;
constexpr const char* UBI_NAME_STR = "ubi";

// Results of the header readers beyond 0 and negative errors.
enum {
    UBI_READ_EMPTY = 1,
    UBI_READ_EMPTY_BITFLIPS = 2,
    UBI_READ_BAD_HDR = 3,
    UBI_READ_BAD_HDR_ECC = 4,
    UBI_READ_BITFLIPS = 5,
};

// Results of ubi_eba_copy_leb.
enum {
    COPY_CANCELLED = 1,
    COPY_SOURCE_READ_ERR = 2,
    COPY_TARGET_READ_ERR = 3,
    COPY_TARGET_WRITE_ERR = 4,
    COPY_TARGET_BITFLIPS = 5,
    COPY_RETRY = 6,
};

// Wear levelling.
constexpr int WL_THRESHOLD = 4096;
constexpr int WL_FREE_SPREAD = 2 * WL_THRESHOLD;
constexpr int UBI_PROT_QUEUE_LEN = 10;
constexpr int WL_RESERVED_PEBS = 1;
constexpr int WL_MAX_FAILURES = 32;
// How long the background thread waits after a move that found its LEB locked, so that the
// holder (which may be waiting for that very move to end) gets the processor first.
constexpr int WL_RETRY_WAIT_MS = 10;
constexpr int EBA_RESERVED_PEBS = 1;  // kept for the recovery of a failed write
constexpr int MAX_ERASE_RETRIES = 4;  // erase attempts before giving up
constexpr int MTD_BEB_PER1024_DEFAULT = 20;
constexpr int MAX_MTD_BEB_PER1024 = 768;

// ---- VID I/O buffer ----

// One aligned VID header's worth of buffer; hdr points vid_hdr_shift bytes into it.
struct vid_io_buf {
    ubi_vid_hdr* hdr;
    void* buffer;
};

[[nodiscard]] vid_io_buf* ubi_alloc_vid_buf(const ubi_device* ubi, gfp_t gfp);
void ubi_free_vid_buf(vid_io_buf* vidb);
inline ubi_vid_hdr* ubi_get_vid_hdr(vid_io_buf* vidb) { return vidb->hdr; }

// ---- wear-levelling entry ----

// One PEB known to wear levelling. It lives in exactly one of: the free, used, scrub or
// erroneous tree (ordered by (ec, pnum)), a protection-queue list, a queued erase work, or
// move_src / move_dst.
struct ubi_wl_entry {
    rb_node rb;      // in a tree
    list_head list;  // in a protection-queue list
    int ec;
    int pnum;
};

// A queued background work item. The function is called (ubi, work, shutdown); with shutdown
// set it only frees.
struct ubi_work {
    list_head list;
    int (*func)(ubi_device* ubi, ubi_work* wrk, int shutdown);
    ubi_wl_entry* e;
    int vol_id;
    int lnum;
    int torture;
};

// ---- LEB tables ----

struct eba_entry {
    int pnum;  // -1: unmapped
};

struct eba_table {
    eba_entry* entries;
};

// ---- debugging knobs ----

struct ubi_debug_info {
    unsigned chk_gen : 1;
    unsigned chk_io : 1;
    unsigned chk_fastmap : 1;
    unsigned disable_bgt : 1;
    unsigned emulate_bitflips : 1;
    unsigned emulate_io_failures : 1;
    unsigned emulate_power_cut : 2;  // bit 0: at EC header writes, bit 1: at VID header writes
    int power_cut_counter;
    unsigned power_cut_min;
    unsigned power_cut_max;
    char dfs_dir_name[7];
    dentry* dfs_dir;
    dentry* dfs_chk_gen;
    dentry* dfs_chk_io;
    dentry* dfs_chk_fastmap;
    dentry* dfs_disable_bgt;
    dentry* dfs_emulate_bitflips;
    dentry* dfs_emulate_io_failures;
    dentry* dfs_emulate_power_cut;
    dentry* dfs_power_cut_min;
    dentry* dfs_power_cut_max;
};

// ---- volume ----

struct ubi_volume {
    device dev;
    struct cdev cdev;
    ubi_device* ubi;
    int vol_id;
    int ref_count;
    int readers;
    int writers;
    int exclusive;
    int metaonly;

    int reserved_pebs;
    int vol_type;
    int usable_leb_size;
    int used_ebs;
    int last_eb_bytes;
    s64 used_bytes;
    int alignment;
    int data_pad;
    int name_len;
    char name[UBI_VOL_NAME_MAX + 1];

    int upd_ebs;
    int ch_lnum;
    s64 upd_bytes;
    s64 upd_received;
    void* upd_buf;

    eba_table* eba_tbl;
    unsigned skip_check : 1;
    unsigned checked : 1;
    unsigned corrupted : 1;
    unsigned upd_marker : 1;
    unsigned updating : 1;
    unsigned changing_leb : 1;
    unsigned direct_writes : 1;

    ubi_volume() = default;
    NONCOPYABLE(ubi_volume);
};

// ---- device ----

struct ubi_device {
    struct cdev cdev;
    device dev;
    int ubi_num;
    char ubi_name[sizeof(UBI_NAME_STR) + 5];
    int vol_count;
    ubi_volume* volumes[UBI_MAX_VOLUMES + UBI_INT_VOL_COUNT];  // guarded by volumes_lock
    spinlock volumes_lock;
    int ref_count;  // guarded by ubi_device_table_lock
    unsigned image_seq;

    int rsvd_pebs;  // these four guarded by volumes_lock
    int avail_pebs;
    int reserved_for_bad;
    int reserved_for_bad_level;
    int bad_peb_limit;
    int autoresize_vol_id;
    int vtbl_slots;
    int vtbl_size;
    ubi_vtbl_record* vtbl;
    mutex device_mutex;

    int max_ec;
    int mean_ec;

    u64 global_sqnum;  // guarded by ltree_lock
    spinlock ltree_lock;
    rb_root leb_lock_tree;
    mutex alc_mutex;

    rw_semaphore fm_eba_sem;
    rw_semaphore fm_protect;

    // Wear levelling: everything down to work_count is guarded by wl_lock.
    rb_root used;
    rb_root erroneous;
    rb_root free;
    int free_count;
    rb_root scrub;
    list_head prot_queue[UBI_PROT_QUEUE_LEN];
    int prot_queue_head;
    spinlock wl_lock;
    mutex move_mutex;
    rw_semaphore work_sem;
    int wl_scheduled;
    ubi_wl_entry** peb_lookup;
    ubi_wl_entry* move_src;
    ubi_wl_entry* move_dst;
    int move_dst_put;
    int move_retry;  // the last move found its LEB locked: the thread waits before the next
    list_head work_list;  // the pending work items
    int work_count;
    task_struct* bgt_thread;
    int bgt_enabled;
    char bgt_name[sizeof("ubi_bgt%dd") + 2];

    u64 flash_size;
    int peb_count;
    int peb_size;
    int bad_peb_count;
    int good_peb_count;
    int corrupted_peb_count;
    int erroneous_peb_count;
    int max_erroneous;
    int min_io_size;
    int hdr_min_io_size;
    int ro_mode;
    int leb_size;
    int leb_start;
    int ec_hdr_aligned_size;
    int vid_hdr_aligned_size;
    int vid_hdr_offset;
    int vid_hdr_aligned_offset;
    int vid_hdr_shift;
    unsigned bad_allowed : 1;
    unsigned nor_flash : 1;
    int max_write_size;
    mtd_device* mtd;

    void* peb_buf;
    mutex buf_mutex;
    mutex ckvol_mutex;

    ubi_debug_info dbg;

    ubi_device() = default;
    NONCOPYABLE(ubi_device);
};

// ---- attach information (lives only during attach) ----

struct attach_peb {
    int ec;  // -1 while unknown
    int pnum;
    int vol_id;  // -1 when unknown
    int lnum;
    unsigned scrub : 1;
    unsigned copy_flag : 1;
    u64 sqnum;
    rb_node rb;      // in its attach_volume's tree
    list_head list;  // in one of the attach_info lists
};

struct attach_volume {
    int vol_id;
    int highest_lnum;
    int leb_count;
    int vol_type;
    int used_ebs;
    int last_data_size;
    int data_pad;
    int compat;
    rb_node rb;    // in attach_info::volumes, by vol_id
    rb_root root;  // attach_peb records by lnum
};

struct attach_info {
    rb_root volumes;
    list_head corr;
    list_head free;
    list_head erase;
    list_head alien;
    list_head fastmap;
    int corr_peb_count;
    int empty_peb_count;
    int alien_peb_count;
    int bad_peb_count;
    int maybe_bad_peb_count;
    int vols_found;
    int highest_vol_id;
    int is_empty;
    int max_ec;
    u64 max_sqnum;
    int mean_ec;
    u64 ec_sum;
    int ec_count;
    bool eof_found;
    kmem_cache* aeb_slab_cache;
    ubi_ec_hdr* ech;
    vid_io_buf* vidb;
};

// ---- messages (debug.cpp) ----

[[gnu::format(printf, 2, 3)]] void ubi_msg(const ubi_device* ubi, const char* fmt, ...);
[[gnu::format(printf, 3, 4)]] void ubi_warn_func(const ubi_device* ubi, const char* func,
                                                 const char* fmt, ...);
[[gnu::format(printf, 3, 4)]] void ubi_err_func(const ubi_device* ubi, const char* func,
                                                const char* fmt, ...);
#define ubi_warn(ubi, fmt, ...) ::varnu::ubi_warn_func(ubi, __func__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define ubi_err(ubi, fmt, ...) ::varnu::ubi_err_func(ubi, __func__, fmt __VA_OPT__(, ) __VA_ARGS__)

// Reports a failed consistency check with a stack trace and lets the operation go on.
void ubi_assert_failed(const char* func, unsigned line);
#define ubi_assert(expr)                                    \
    do {                                                    \
        if (!(expr)) [[unlikely]]                           \
            ::varnu::ubi_assert_failed(__func__, __LINE__); \
    } while (0)

// ---- flash I/O (io.cpp) ----

[[nodiscard]] int ubi_io_read(const ubi_device* ubi, void* buf, int pnum, int offset, int len);
[[nodiscard]] int ubi_io_write(ubi_device* ubi, const void* buf, int pnum, int offset, int len);
[[nodiscard]] inline int ubi_io_read_data(const ubi_device* ubi, void* buf, int pnum, int offset,
                                          int len)
{
    ubi_assert(offset >= 0);
    return ubi_io_read(ubi, buf, pnum, offset + ubi->leb_start, len);
}
[[nodiscard]] inline int ubi_io_write_data(ubi_device* ubi, const void* buf, int pnum, int offset,
                                           int len)
{
    ubi_assert(offset >= 0);
    return ubi_io_write(ubi, buf, pnum, offset + ubi->leb_start, len);
}
[[nodiscard]] int ubi_io_sync_erase(ubi_device* ubi, int pnum, int torture);
[[nodiscard]] int ubi_io_is_bad(const ubi_device* ubi, int pnum);
[[nodiscard]] int ubi_io_mark_bad(const ubi_device* ubi, int pnum);
[[nodiscard]] int ubi_io_read_ec_hdr(ubi_device* ubi, int pnum, ubi_ec_hdr* ec_hdr, int verbose);
[[nodiscard]] int ubi_io_write_ec_hdr(ubi_device* ubi, int pnum, ubi_ec_hdr* ec_hdr);
[[nodiscard]] int ubi_io_read_vid_hdr(ubi_device* ubi, int pnum, vid_io_buf* vidb,
                                      int verbose);
[[nodiscard]] int ubi_io_write_vid_hdr(ubi_device* ubi, int pnum, vid_io_buf* vidb);
[[nodiscard]] int check_ec_hdr(const ubi_device* ubi, const ubi_ec_hdr* ec_hdr);
[[nodiscard]] int check_vid_hdr(const ubi_device* ubi, const ubi_vid_hdr* vid_hdr);

// ---- attach scan (attach.cpp) ----

[[nodiscard]] int attach_by_scanning(ubi_device* ubi);
[[nodiscard]] attach_volume* ubi_find_attach_volume(attach_info* ai, int vol_id);
void ubi_remove_attach_volume(attach_info* ai, attach_volume* av);
[[nodiscard]] int ubi_add_to_attach_volume(ubi_device* ubi, attach_info* ai, int pnum, int ec,
                                           const ubi_vid_hdr* vid_hdr, int bitflips);
[[nodiscard]] attach_peb* ubi_early_take_peb(ubi_device* ubi, attach_info* ai);
void ubi_free_attach_peb(attach_info* ai, attach_peb* aeb);
[[nodiscard]] int ubi_compare_leb_copies(ubi_device* ubi, const attach_peb* aeb, int pnum,
                                         const ubi_vid_hdr* vid_hdr);
// Walks the attach_peb records of one attach_volume in lnum order.
attach_peb* ubi_first_aeb(attach_volume* av);
attach_peb* ubi_next_aeb(attach_peb* aeb);

// ---- LEB tables (eba.cpp) ----

[[nodiscard]] eba_table* ubi_eba_alloc_table(ubi_volume* vol, int nentries);
void ubi_eba_free_table(eba_table* tbl);
void ubi_eba_copy_table(ubi_volume* vol, eba_table* dst, int nentries);
void ubi_eba_set_table(ubi_volume* vol, eba_table* tbl);
[[nodiscard]] bool ubi_eba_leb_mapped(ubi_volume* vol, int lnum);
[[nodiscard]] int ubi_eba_unmap_leb(ubi_device* ubi, ubi_volume* vol, int lnum);
[[nodiscard]] int ubi_eba_read_leb(ubi_device* ubi, ubi_volume* vol, int lnum, void* buf,
                                   int offset, int len, int check);
// Reads into successive entries of sg from entry *sg_index, position *sg_pos, advancing both.
[[nodiscard]] int ubi_eba_read_leb_sg(ubi_device* ubi, ubi_volume* vol, scatterlist* sg,
                                      int* sg_index, int* sg_pos, int lnum, int offset, int len,
                                      int check);
[[nodiscard]] int ubi_eba_write_leb(ubi_device* ubi, ubi_volume* vol, int lnum, const void* buf,
                                    int offset, int len);
[[nodiscard]] int ubi_eba_write_leb_st(ubi_device* ubi, ubi_volume* vol, int lnum,
                                       const void* buf, int len, int used_ebs);
[[nodiscard]] int ubi_eba_atomic_leb_change(ubi_device* ubi, ubi_volume* vol, int lnum,
                                            const void* buf, int len);
[[nodiscard]] int ubi_eba_copy_leb(ubi_device* ubi, int from, int to, vid_io_buf* vidb);
[[nodiscard]] int ubi_eba_init(ubi_device* ubi, attach_info* ai);
[[nodiscard]] u64 ubi_next_sqnum(ubi_device* ubi);
[[nodiscard]] inline int vol_id2idx(const ubi_device* ubi, int vol_id)
{
    return vol_id >= UBI_INTERNAL_VOL_START ? vol_id - UBI_INTERNAL_VOL_START + ubi->vtbl_slots
                                            : vol_id;
}
[[nodiscard]] inline int idx2vol_id(const ubi_device* ubi, int idx)
{
    return idx >= ubi->vtbl_slots ? idx - ubi->vtbl_slots + UBI_INTERNAL_VOL_START : idx;
}
[[nodiscard]] inline bool ubi_is_internal_vol(int vol_id) { return vol_id >= UBI_INTERNAL_VOL_START; }

// ---- wear levelling and its moves (wl.cpp) ----

[[nodiscard]] int ubi_wl_get_peb(ubi_device* ubi);
[[nodiscard]] int ubi_wl_put_peb(ubi_device* ubi, int vol_id, int lnum, int pnum, int torture);
[[nodiscard]] int ubi_wl_scrub_peb(ubi_device* ubi, int pnum);
[[nodiscard]] int ubi_wl_flush(ubi_device* ubi, int vol_id, int lnum);
[[nodiscard]] int ubi_wl_check_bitflips(ubi_device* ubi, int pnum, int force);
[[nodiscard]] int ubi_wl_init(ubi_device* ubi, attach_info* ai);
void ubi_wl_close(ubi_device* ubi);
int ubi_bgt_thread(void* u);
void ubi_enter_ro_mode(ubi_device* ubi);

// ---- device attach and detach (build.cpp) ----

extern mutex ubi_table_mutex;
extern device_class ubi_class;
[[nodiscard]] int ubi_attach_mtd_dev(mtd_device* mtd, int ubi_num, int vid_hdr_offset,
                                     int max_beb_per1024);
[[nodiscard]] int ubi_detach_mtd_dev(int ubi_num, int anyway);
[[nodiscard]] ubi_device* ubi_get_device(int ubi_num);
void ubi_device_put(ubi_device* ubi);
[[nodiscard]] ubi_device* ubi_get_by_major(int major);
[[nodiscard]] int ubi_major_to_num(int major);
int ubi_notify_volume(ubi_device* ubi, ubi_volume* vol, int ntype);
int ubi_notify_all_volumes(ubi_device* ubi, int ntype, notifier_block* nb);
int ubi_enumerate_volumes(notifier_block* nb);
[[nodiscard]] int ubi_autoresize_volume(ubi_device* ubi, int vol_id);
// The records and their releases, shared with volume management.
void ubi_free_all_volumes(ubi_device* ubi);
void ubi_free_internal_volumes(ubi_device* ubi);

// ---- messages, reserve, debugging (misc.cpp, debug.cpp) ----

[[nodiscard]] int buffer_is_pattern(const void* buf, u8 patt, int size);
void calculate_bad_block_reserve(ubi_device* ubi);
void update_bad_block_reserve(ubi_device* ubi);  // volumes_lock held
void ubi_dump_flash(ubi_device* ubi, int pnum, int offset, int len);
void ubi_dump_ec_hdr(const ubi_ec_hdr* ec_hdr);
void ubi_dump_vid_hdr(const ubi_vid_hdr* vid_hdr);
void ubi_dump_vol_info(const ubi_volume* vol);
void ubi_dump_vtbl_record(const ubi_vtbl_record* r, int idx);
void ubi_dump_av(const attach_volume* av);
void ubi_dump_aeb(const attach_peb* aeb, int type);
void ubi_dump_mkvol_req(const ubi_mkvol_req* req);
void ubi_hexdump(const void* buf, int len);
[[nodiscard]] int ubi_debugfs_init();
void ubi_debugfs_exit();
[[nodiscard]] int ubi_debugfs_init_dev(ubi_device* ubi);
void ubi_debugfs_exit_dev(ubi_device* ubi);
// 1 when the header write of the given kind (1 EC, 2 VID) must not happen: emulated power cut.
[[nodiscard]] int ubi_dbg_power_cut(ubi_device* ubi, int caller);
inline bool ubi_dbg_chk_io(const ubi_device* ubi) { return ubi->dbg.chk_io; }
inline bool ubi_dbg_chk_gen(const ubi_device* ubi) { return ubi->dbg.chk_gen; }
inline bool ubi_dbg_is_bgt_disabled(const ubi_device* ubi) { return ubi->dbg.disable_bgt; }
[[nodiscard]] bool ubi_dbg_is_bitflip(const ubi_device* ubi);
[[nodiscard]] bool ubi_dbg_is_write_failure(const ubi_device* ubi);
[[nodiscard]] bool ubi_dbg_is_erase_failure(const ubi_device* ubi);
// I/O self-checks, only active with chk_io.
[[nodiscard]] int dbg_check_all_ff(ubi_device* ubi, int pnum, int offset, int len);

// ---- volume table (vtbl.cpp) ----

[[nodiscard]] int read_volume_table(ubi_device* ubi, attach_info* ai);
[[nodiscard]] int ubi_change_vtbl_record(ubi_device* ubi, int idx, ubi_vtbl_record* vtbl_rec);
struct list_head;
[[nodiscard]] int rename_vtbl_records(ubi_device* ubi, list_head* rename_list);
[[nodiscard]] int update_layout_volume(ubi_device* ubi);
// 0 good, 1 a record's CRC is bad, -EINVAL a record or the set of names is invalid.
[[nodiscard]] int check_vtbl_records(const ubi_device* ubi, const ubi_vtbl_record* vtbl);
[[nodiscard]] int write_vtbl_copy(ubi_device* ubi, attach_info* ai, int copy, const void* vtbl);

// ---- volume management (vmt.cpp) ----

// One volume of a rename request, in request order: renamed to new_name, or removed because
// another volume of the request takes its name.
struct ubi_rename_entry {
    int new_name_len;
    char new_name[UBI_VOL_NAME_MAX + 1];
    int remove;
    ubi_volume_desc* desc;  // meta-only for a rename, exclusive for a removal
    list_head list;
};

[[nodiscard]] int create_volume(ubi_device* ubi, ubi_mkvol_req* req);
[[nodiscard]] int ubi_remove_volume(ubi_volume_desc* desc, int no_vtbl);
[[nodiscard]] int resize_volume(ubi_volume_desc* desc, int reserved_pebs);
[[nodiscard]] int rename_volumes(ubi_device* ubi, list_head* rename_list);
[[nodiscard]] int add_volume_device(ubi_device* ubi, ubi_volume* vol);
void free_volume_device(ubi_device* ubi, ubi_volume* vol);
[[nodiscard]] int check_volumes(ubi_device* ubi);

// ---- updates (upd.cpp) ----

[[nodiscard]] int ubi_start_update(ubi_device* ubi, ubi_volume* vol, s64 bytes);
[[nodiscard]] int ubi_more_update_data(ubi_device* ubi, ubi_volume* vol, const void* buf,
                                       int count);
[[nodiscard]] int ubi_start_leb_change(ubi_device* ubi, ubi_volume* vol,
                                       const ubi_leb_change_req* req);
[[nodiscard]] int ubi_more_leb_change_data(ubi_device* ubi, ubi_volume* vol, const void* buf,
                                           int count);
[[nodiscard]] int ubi_calc_data_len(const ubi_device* ubi, const void* buf, int length);

// ---- character devices (cdev.cpp) ----

struct file_operations;
extern const file_operations ubi_ctrl_cdev_operations;
extern const file_operations ubi_cdev_operations;
extern const file_operations ubi_vol_cdev_operations;

// ---- start-up (build_params.cpp) ----

// The cache of wear-levelling entries, made at start-up (or by the first attach).
extern kmem_cache* ubi_wl_entry_slab;
[[nodiscard]] int ubi_init();
// The MTD device a "ubi.mtd" value names (number, name or character-node path), referenced.
[[nodiscard]] mtd_device* ubi_open_mtd(const char* mtd_dev);
[[nodiscard]] mtd_device* ubi_open_mtd_by_node(const char* mtd_dev);
// Without "ubi.mtd": attaches the MTD device "ubi" (else "data") if it holds UBI.
void ubi_auto_attach();

// ---- block devices on volumes (block.cpp) ----

[[nodiscard]] int ubiblock_create(ubi_volume_info* vi);
[[nodiscard]] int ubiblock_remove(ubi_volume_info* vi);
[[nodiscard]] int ubiblock_init();
void ubiblock_exit();

// ---- kernel interface (kapi.cpp) ----

void ubi_do_get_device_info(ubi_device* ubi, ubi_device_info* di);
void fill_volume_info(ubi_device* ubi, ubi_volume* vol, ubi_volume_info* vi);
// The device number of the character node at a path (links followed): 0, -EINVAL for
// another kind of file, or the lookup's error.
[[nodiscard]] int ubi_char_node_number(const char* pathname, dev_t* rdev);
// The data check of a static volume: 0 good or not static, 1 corrupted, or an error.
[[nodiscard]] int check_static_volume(ubi_device* ubi, int vol_id);
[[nodiscard]] ubi_volume_desc* ubi_open_volume(int ubi_num, int vol_id, int mode);
void ubi_close_volume(ubi_volume_desc* desc);
extern blocking_notifier_head ubi_notifiers;

}  // namespace varnu
