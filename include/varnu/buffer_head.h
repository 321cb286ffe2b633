// Buffer heads: block-sized pieces of page-cache pages and the disk blocks they map to, the
// lookup of device blocks through the block device's own page cache, buffer I/O, and the
// page-level routines of file systems that map their files block by block.
//
// fs/buffer.cpp owns the record, the lookup cache and buffer I/O; fs/buffer_dirty.cpp
// dirtying, associated metadata buffers and freeing a page's buffers; fs/buffer_page_io.cpp
// the whole-page reads and writes and the buffered-write steps; fs/buffer_nobh.cpp the
// variants without buffer heads and without holes.
#pragma once

#include <stddef.h>

#include <varnu/atomic.h>
#include <varnu/bitops.h>
#include <varnu/gfp.h>
#include <varnu/list.h>
#include <varnu/mm_types.h>
#include <varnu/page-flags.h>
#include <varnu/types.h>

namespace varnu {

struct address_space;
struct block_device;
struct buffer_head;
struct filp;
struct inode;
struct page;
struct superblock;
struct vm_area_struct;
struct vm_fault;
struct writeback_control;

// Bit numbers of b_state.
constexpr unsigned BH_UPTODATE_BIT = 0;        // the data are valid
constexpr unsigned BH_DIRTY_BIT = 1;           // the data must be written
constexpr unsigned BH_LOCK_BIT = 2;            // locked: I/O in flight or exclusive use
constexpr unsigned BH_SUBMITTED_BIT = 3;       // submitted since last discarded
constexpr unsigned BH_MAPPED_BIT = 5;          // b_device and b_blocknr are valid
constexpr unsigned BH_NEW_BIT = 6;             // just allocated by the block mapper
constexpr unsigned BH_ASYNC_READ_BIT = 7;      // part of a whole-page read
constexpr unsigned BH_ASYNC_WRITE_BIT = 8;     // part of a whole-page write
constexpr unsigned BH_DELAYED_BIT = 9;         // allocated in memory only
constexpr unsigned BH_BOUNDARY_BIT = 10;       // end the multi-page bio after this block
constexpr unsigned BH_WRITE_IO_ERROR_BIT = 11; // the last write failed
constexpr unsigned BH_UNWRITTEN_BIT = 12;      // allocated on disk, never written
constexpr unsigned BH_QUIET_BIT = 13;          // report no I/O errors
constexpr unsigned BH_METADATA_BIT = 14;       // submit with the metadata request flag
constexpr unsigned BH_PRIORITY_BIT = 15;       // submit with the priority request flag

// The same as masks, for block mappers that fill a record with plain stores.
constexpr unsigned long BH_UPTODATE = 1ul << BH_UPTODATE_BIT;
constexpr unsigned long BH_DIRTY = 1ul << BH_DIRTY_BIT;
constexpr unsigned long BH_LOCK = 1ul << BH_LOCK_BIT;
constexpr unsigned long BH_SUBMITTED = 1ul << BH_SUBMITTED_BIT;
constexpr unsigned long BH_MAPPED = 1ul << BH_MAPPED_BIT;
constexpr unsigned long BH_NEW = 1ul << BH_NEW_BIT;
constexpr unsigned long BH_ASYNC_READ = 1ul << BH_ASYNC_READ_BIT;
constexpr unsigned long BH_ASYNC_WRITE = 1ul << BH_ASYNC_WRITE_BIT;
constexpr unsigned long BH_DELAYED = 1ul << BH_DELAYED_BIT;
constexpr unsigned long BH_BOUNDARY = 1ul << BH_BOUNDARY_BIT;
constexpr unsigned long BH_WRITE_IO_ERROR = 1ul << BH_WRITE_IO_ERROR_BIT;
constexpr unsigned long BH_UNWRITTEN = 1ul << BH_UNWRITTEN_BIT;
constexpr unsigned long BH_QUIET = 1ul << BH_QUIET_BIT;
constexpr unsigned long BH_METADATA = 1ul << BH_METADATA_BIT;
constexpr unsigned long BH_PRIORITY = 1ul << BH_PRIORITY_BIT;

// Request flags of buffer and page I/O beyond those of blk_types.h.
constexpr u32 BH_REQ_META = 0x1000;
constexpr u32 BH_REQ_PRIO = 0x2000;
constexpr u32 BH_REQ_BACKGROUND = 0x100000;
struct writeback_control;
// The request flags of a page written under wbc: punted to the cgroup's flusher, synchronous
// for data-integrity writeback, background for periodic and background runs.
[[nodiscard]] u32 wbc_write_flags(const writeback_control* wbc);

// Completion of an I/O on a buffer: uptodate is 1 for success, 0 for failure.
using bh_end_io_t = void (*)(buffer_head* bh, int uptodate);

struct buffer_head {
    unsigned long b_state;          // BH_*; every change is an atomic bit operation
    buffer_head* b_next_in_page;    // ring of the page's buffers in offset order
    page* b_host_page;              // holds the data (no reference of its own)
    u64 b_blocknr;                  // device block in units of b_size, while mapped
    size_t b_size;                  // block size; for a mapper's record, bytes asked and mapped
    char* b_addr;                   // page address plus the buffer's offset
    block_device* b_device;
    bh_end_io_t b_io_done;          // called once when an I/O ends
    void* b_owner_data;             // free for the owner of the I/O
    list_head b_assoc_link;         // on an inode's associated-buffer list; empty otherwise
    address_space* b_assoc_mapping; // the mapping of that list, or none
    atomic_t b_refcount;
};

// The block-mapping callback of a file system: fills bh_result's mapping bits, device, block
// number and run length for file_block; 0 or a negative error.
using get_block_t = int (*)(inode* inode, u64 file_block, buffer_head* bh_result, int create);

// One extent of a file as the extent-mapped service hands it to block_prepare_range (the
// fields of its extent record that the buffers need).
constexpr u16 BH_EXTENT_HOLE = 1;
constexpr u16 BH_EXTENT_DELALLOC = 2;
constexpr u16 BH_EXTENT_MAPPED = 3;
constexpr u16 BH_EXTENT_UNWRITTEN = 4;
constexpr u16 BH_EXTENT_F_NEW = 0x1;  // the blocks were just allocated

struct bh_extent {
    u64 addr;             // device byte address of the extent's first byte
    u64 offset;           // file byte offset of the extent
    u64 length;           // bytes
    u16 type;             // BH_EXTENT_*; other values leave the buffer unmapped
    u16 flags;            // BH_EXTENT_F_*
    block_device* bdev;
};

// ---- state bits ----

inline bool buffer_state(const buffer_head* bh, unsigned bit)
{
    return test_bit(bit, &bh->b_state);
}
inline void set_buffer_state(buffer_head* bh, unsigned bit) { set_bit(bit, &bh->b_state); }
inline void clear_buffer_state(buffer_head* bh, unsigned bit) { clear_bit(bit, &bh->b_state); }

inline bool buffer_uptodate(const buffer_head* bh) { return buffer_state(bh, BH_UPTODATE_BIT); }
inline bool buffer_dirty(const buffer_head* bh) { return buffer_state(bh, BH_DIRTY_BIT); }
inline bool buffer_locked(const buffer_head* bh) { return buffer_state(bh, BH_LOCK_BIT); }
inline bool buffer_submitted(const buffer_head* bh) { return buffer_state(bh, BH_SUBMITTED_BIT); }
inline bool buffer_mapped(const buffer_head* bh) { return buffer_state(bh, BH_MAPPED_BIT); }
inline bool buffer_new(const buffer_head* bh) { return buffer_state(bh, BH_NEW_BIT); }
inline bool buffer_async_read(const buffer_head* bh) { return buffer_state(bh, BH_ASYNC_READ_BIT); }
inline bool buffer_async_write(const buffer_head* bh) { return buffer_state(bh, BH_ASYNC_WRITE_BIT); }
inline bool buffer_delayed(const buffer_head* bh) { return buffer_state(bh, BH_DELAYED_BIT); }
inline bool buffer_boundary(const buffer_head* bh) { return buffer_state(bh, BH_BOUNDARY_BIT); }
inline bool buffer_write_io_error(const buffer_head* bh) { return buffer_state(bh, BH_WRITE_IO_ERROR_BIT); }
inline bool buffer_unwritten(const buffer_head* bh) { return buffer_state(bh, BH_UNWRITTEN_BIT); }
inline bool buffer_quiet(const buffer_head* bh) { return buffer_state(bh, BH_QUIET_BIT); }

inline void set_buffer_uptodate(buffer_head* bh) { set_buffer_state(bh, BH_UPTODATE_BIT); }
inline void clear_buffer_uptodate(buffer_head* bh) { clear_buffer_state(bh, BH_UPTODATE_BIT); }
inline void set_buffer_mapped(buffer_head* bh) { set_buffer_state(bh, BH_MAPPED_BIT); }
inline void clear_buffer_mapped(buffer_head* bh) { clear_buffer_state(bh, BH_MAPPED_BIT); }
inline void set_buffer_new(buffer_head* bh) { set_buffer_state(bh, BH_NEW_BIT); }
inline void clear_buffer_new(buffer_head* bh) { clear_buffer_state(bh, BH_NEW_BIT); }
inline void clear_buffer_dirty(buffer_head* bh) { clear_buffer_state(bh, BH_DIRTY_BIT); }
inline void set_buffer_boundary(buffer_head* bh) { set_buffer_state(bh, BH_BOUNDARY_BIT); }
inline bool test_clear_buffer_dirty(buffer_head* bh) { return test_and_clear_bit(BH_DIRTY_BIT, &bh->b_state); }
inline bool test_set_buffer_dirty(buffer_head* bh) { return test_and_set_bit(BH_DIRTY_BIT, &bh->b_state); }

// A mapper's result: the record maps `block` of `bdev`.
inline void map_bh(buffer_head* bh, block_device* bdev, u64 block)
{
    set_buffer_mapped(bh);
    bh->b_device = bdev;
    bh->b_blocknr = block;
}

// ---- the page's buffers ----

// The private flag with a ring behind it: private data set by anything else is not buffers.
inline bool page_has_buffers(const page* p) { return (p->flags & PG_private) && p->private_data; }
inline buffer_head* page_buffers(const page* p)
{
    return reinterpret_cast<buffer_head*>(p->private_data);
}
// Makes the NULL-terminated list starting at head the page's ring and attaches it (one page
// reference, the private flag, the private word).
void attach_page_buffers(page* p, buffer_head* head);

// ---- references ----

inline void get_bh(buffer_head* bh) { atomic_inc(&bh->b_refcount); }
inline void put_bh(buffer_head* bh) { atomic_dec(&bh->b_refcount); }
// Drops one reference; a warning and no change for a buffer nobody holds.
void __brelse(buffer_head* bh);
inline void brelse(buffer_head* bh)
{
    if (bh)
        __brelse(bh);
}
void __bforget(buffer_head* bh);
inline void bforget(buffer_head* bh)
{
    if (bh)
        __bforget(bh);
}

// ---- records and page sets ----

[[nodiscard]] buffer_head* alloc_buffer_head(gfp_t gfp);
void free_buffer_head(buffer_head* bh);
// 4096 / size records for the page, ascending offsets, NULL-terminated; NULL when memory ran
// out (never with retry).
[[nodiscard]] buffer_head* alloc_page_buffers(page* p, unsigned long size, bool retry);
void create_empty_buffers(page* p, unsigned long blocksize, unsigned long b_state);
void set_bh_page(buffer_head* bh, page* p, unsigned long offset);
void touch_buffer(buffer_head* bh);
// The page's first buffer, created with the inode's block size and these state bits first
// when the page has none.
buffer_head* page_buffers_ensure(page* p, inode* inode, unsigned long b_state);

// The live-record count and the over-limit flag that reclaim reads.
extern unsigned long bh_limit;
extern bool bh_over_limit;
long bh_live_count();

// ---- lookup and read ----

[[nodiscard]] buffer_head* __find_get_block(block_device* bdev, u64 block, unsigned size);
[[nodiscard]] buffer_head* __getblk_gfp(block_device* bdev, u64 block, unsigned size, gfp_t gfp);
[[nodiscard]] buffer_head* __bread_gfp(block_device* bdev, u64 block, unsigned size, gfp_t gfp);
void __breadahead(block_device* bdev, u64 block, unsigned size);
void __breadahead_gfp(block_device* bdev, u64 block, unsigned size, gfp_t gfp);
void invalidate_bh_lrus();
void buffer_head_cache_init();
// The hot-plug teardown of a processor's lookup cache and counts.
int buffer_cpu_dead(unsigned cpu);

[[nodiscard]] inline buffer_head* __getblk(block_device* bdev, u64 block, unsigned size)
{
    return __getblk_gfp(bdev, block, size, __GFP_MOVABLE);
}
[[nodiscard]] inline buffer_head* __bread(block_device* bdev, u64 block, unsigned size)
{
    return __bread_gfp(bdev, block, size, __GFP_MOVABLE);
}
// The superblock forms use the superblock's device and block size.
[[nodiscard]] buffer_head* sb_bread(superblock* sb, u64 block);
[[nodiscard]] buffer_head* sb_bread_unmovable(superblock* sb, u64 block);
[[nodiscard]] buffer_head* sb_getblk(superblock* sb, u64 block);
[[nodiscard]] buffer_head* sb_find_get_block(superblock* sb, u64 block);
void sb_breadahead(superblock* sb, u64 block);

// ---- lock and wait ----

void __lock_buffer(buffer_head* bh);
void unlock_buffer(buffer_head* bh);
void __wait_on_buffer(buffer_head* bh);
[[nodiscard]] inline bool trylock_buffer(buffer_head* bh)
{
    return !test_and_set_bit_lock(BH_LOCK_BIT, &bh->b_state);
}
inline void lock_buffer(buffer_head* bh)
{
    if (!trylock_buffer(bh))
        __lock_buffer(bh);
}
inline void wait_on_buffer(buffer_head* bh)
{
    if (buffer_locked(bh))
        __wait_on_buffer(bh);
}
[[nodiscard]] int bh_uptodate_or_lock(buffer_head* bh);

// ---- dirtying and associated metadata buffers ----

void mark_buffer_dirty(buffer_head* bh);
void __set_page_dirty(page* p, address_space* mapping, int warn);
int __set_page_dirty_buffers(page* p);
void mark_buffer_dirty_inode(buffer_head* bh, inode* inode);
[[nodiscard]] int sync_mapping_buffers(address_space* mapping);
void invalidate_inode_buffers(inode* inode);
[[nodiscard]] bool inode_has_metadata_buffers(const inode* inode);
[[nodiscard]] bool inode_drop_clean_buffers(inode* inode);

// ---- writing single buffers ----

void write_dirty_buffer(buffer_head* bh, u32 op_flags);
[[nodiscard]] int __sync_dirty_buffer(buffer_head* bh, u32 op_flags);
[[nodiscard]] int sync_dirty_buffer(buffer_head* bh);

// ---- freeing and invalidation ----

// The page is locked. True when its buffers were detached and freed.
[[nodiscard]] bool try_to_free_buffers(page* p);
void block_invalidatepage(page* p, unsigned offset, unsigned length);
void clean_bdev_aliases(block_device* bdev, u64 block, u64 len);
void buffer_check_dirty_writeback(page* p, bool* dirty, bool* writeback);

// Removes every freeze level of the superblock's device (the caller does not hold s_umount:
// the last level thaws the superblock, which takes it).
void emergency_thaw_sb_bdev(superblock* sb);
// System call 134: -EPERM without the administration capability; warns (five times at most)
// and returns 0, or ends the caller for func 1.
long sys_bdflush(int func, long data);

// ---- submission and completion ----

int bh_submit_bio(u32 op, u32 op_flags, buffer_head* bh, u16 write_hint, writeback_control* wbc);
int submit_bh(u32 op, u32 op_flags, buffer_head* bh);
void ll_rw_block(u32 op, u32 op_flags, int nr, buffer_head* bhs[]);
[[nodiscard]] int bh_submit_read(buffer_head* bh);
struct bio;
void bio_guard_device_end(bio* b);

void end_buffer_read_sync(buffer_head* bh, int uptodate);
void end_buffer_write_sync(buffer_head* bh, int uptodate);
void end_buffer_async_read(buffer_head* bh, int uptodate);
void end_buffer_async_write(buffer_head* bh, int uptodate);
void mark_buffer_async_write(buffer_head* bh);
void mark_buffer_write_io_error(buffer_head* bh);
void buffer_io_error(buffer_head* bh, const char* suffix);

// ---- block-based page I/O ----

int block_read_full_page(page* p, get_block_t get_block);
[[nodiscard]] int block_is_partially_uptodate(page* p, unsigned long from, unsigned long count);
int block_write_full_page(page* p, get_block_t get_block, writeback_control* wbc);
int __block_write_full_page(inode* inode, page* p, get_block_t get_block, writeback_control* wbc,
                            bh_end_io_t handler);
[[nodiscard]] int block_write_begin(address_space* mapping, s64 pos, unsigned len, unsigned flags,
                                    page** pagep, get_block_t get_block);
[[nodiscard]] int __block_write_begin(page* p, s64 pos, unsigned len, get_block_t get_block);
[[nodiscard]] int block_prepare_range(page* p, s64 pos, unsigned len, get_block_t get_block,
                                      const bh_extent* map);
void page_zero_new_buffers(page* p, unsigned from, unsigned to);
int block_commit_write(page* p, unsigned from, unsigned to);
int block_write_end(filp* file, address_space* mapping, s64 pos, unsigned len, unsigned copied,
                    page* p, void* fsdata);
int generic_write_end(filp* file, address_space* mapping, s64 pos, unsigned len, unsigned copied,
                      page* p, void* fsdata);
[[nodiscard]] int block_page_mkwrite(vm_area_struct* vma, vm_fault* vmf, get_block_t get_block);
[[nodiscard]] int block_truncate_page(address_space* mapping, s64 from, get_block_t get_block);
u64 generic_block_bmap(address_space* mapping, u64 block, get_block_t get_block);

// ---- without buffer heads, without holes ----

[[nodiscard]] int cont_write_begin(filp* file, address_space* mapping, s64 pos, unsigned len,
                                   unsigned flags, page** pagep, void** fsdata, get_block_t get_block,
                                   s64* bytes);
[[nodiscard]] int generic_cont_expand_simple(inode* inode, s64 size);
[[nodiscard]] int nobh_write_begin(address_space* mapping, s64 pos, unsigned len, unsigned flags,
                                   page** pagep, void** fsdata, get_block_t get_block);
int nobh_write_end(filp* file, address_space* mapping, s64 pos, unsigned len, unsigned copied,
                   page* p, void* fsdata);
int nobh_writepage(page* p, get_block_t get_block, writeback_control* wbc);
[[nodiscard]] int nobh_truncate_page(address_space* mapping, s64 from, get_block_t get_block);

}  // namespace varnu
