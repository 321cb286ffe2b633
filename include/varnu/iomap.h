// The extent service: a file system describes a file as a sequence of extents through one
// mapping operation (and an optional finishing one), and the service does the page-cache
// reads, buffered writes, write faults, direct I/O, extent reports, hole and data seeks,
// block mapping and swap-file activation over them (fs/iomap/).
//
// Every operation walks its range extent by extent with iomap_walk_extent: the file system
// fills a zeroed record for the extent holding the position, an actor handles the part of
// the range inside it and says how many bytes it handled, and the caller moves on by that
// many. An actor's result of 0 or less ends the caller's loop.
//
// Pages written through IOMAP_EXT_BUFFER_HEADS mappings carry buffer heads as their private
// data, not the service's block state: a file system that hands out such mappings releases
// and invalidates its pages with the buffer-head helpers, not iomap_releasepage and
// iomap_invalidatepage.
#pragma once

#include <stddef.h>

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct address_space;
struct block_device;
struct fiemap_extent_info;
struct filp;
struct inode;
struct iov_iter;
struct kiocb;
struct list_head;
struct page;
struct swap_info;
struct vm_fault;

// Extent kinds.
constexpr u16 IOMAP_KIND_HOLE = 1;
constexpr u16 IOMAP_KIND_DELALLOC = 2;
constexpr u16 IOMAP_KIND_MAPPED = 3;
constexpr u16 IOMAP_KIND_UNWRITTEN = 4;
constexpr u16 IOMAP_KIND_INLINE = 5;

// Extent flags.
constexpr u16 IOMAP_EXT_NEW = 0x1;
constexpr u16 IOMAP_EXT_DIRTY = 0x2;
constexpr u16 IOMAP_EXT_BUFFER_HEADS = 0x4;
constexpr u16 IOMAP_EXT_SIZE_CHANGED = 0x8;  // set by the service: a write grew the file
constexpr u16 IOMAP_EXT_MERGED = 0x10;
constexpr u16 IOMAP_EXT_SHARED = 0x20;

// Request flags handed to the extent operations (reads and bmap pass 0).
constexpr unsigned IOMAP_REQ_WRITE = 0x1;
constexpr unsigned IOMAP_REQ_ZERO = 0x2;
constexpr unsigned IOMAP_REQ_REPORT = 0x4;
constexpr unsigned IOMAP_REQ_FAULT = 0x8;
constexpr unsigned IOMAP_REQ_DIRECT = 0x10;
constexpr unsigned IOMAP_REQ_NOWAIT = 0x20;

// No device address (a hole, delayed allocation, inline data).
constexpr u64 IOMAP_NO_ADDRESS = ~u64(0);

struct iomap;

// Calls around each page of a buffered write; either may be empty.
struct iomap_page_hooks {
    int (*prepare)(inode* inode, s64 pos, unsigned length, iomap* map);
    void (*done)(inode* inode, s64 pos, unsigned copied, page* page, iomap* map);
};

// One extent. The walk zeroes it before each mapping: a field the file system leaves unset
// reads 0.
struct iomap {
    u64 address;             // device byte address of the extent's first byte, or IOMAP_NO_ADDRESS
    s64 offset;              // file byte offset where the extent starts
    u64 length;              // bytes
    u16 kind;                // IOMAP_KIND_*
    u16 flags;               // IOMAP_EXT_*
    block_device* bdev;      // where its blocks are
    void* direct_dev;        // not consulted by the service
    void* inline_data;       // IOMAP_KIND_INLINE: the file's bytes in memory
    void* private_data;      // the file system's
    const iomap_page_hooks* page_hooks;
};

// Device sector of file position `pos` inside a mapped extent.
inline u64 iomap_sector(const iomap* map, s64 pos)
{
    return (map->address + u64(pos - map->offset)) >> 9;
}

struct iomap_extent_ops {
    // Fills `map` for an extent holding `pos`; it may be shorter than `length`.
    int (*extent_begin)(inode* inode, s64 pos, s64 length, unsigned flags, iomap* map);
    // Optional: `written` bytes of [pos, pos + length) were handled (never negative).
    int (*extent_end)(inode* inode, s64 pos, s64 length, ssize_t written, unsigned flags, iomap* map);
};

// The per-extent step of a walk: the bytes it handled, or a negative error.
using iomap_actor_t = s64 (*)(inode* inode, s64 pos, s64 length, void* data, iomap* map);

[[nodiscard]] s64 iomap_walk_extent(inode* inode, s64 pos, s64 length, unsigned flags,
                                    const iomap_extent_ops* ops, void* data, iomap_actor_t actor);

// The block state a page carries while its inode's blocks are smaller than the page: which
// blocks hold valid data, and the reads and writes in flight over it.
struct iomap_block_state {
    atomic_t read_count;   // read segments of the page in flight
    atomic_t write_count;  // must be 0 when the state goes
    spinlock uptodate_lock;  // taken with interrupts off: read completion updates the bits
    u32 uptodate;          // bit n: block n of the page
};

// ---- page-cache reads and the page life cycle (fs/iomap/buffered-io.cpp) ----
int iomap_readpage(page* page, const iomap_extent_ops* ops);
[[nodiscard]] int iomap_readpages(address_space* mapping, list_head* pages, unsigned nr_pages,
                                  const iomap_extent_ops* ops);
int iomap_is_partially_uptodate(page* page, unsigned long from, unsigned long count);
int iomap_releasepage(page* page, gfp_t gfp);
void iomap_invalidatepage(page* page, unsigned offset, unsigned length);
[[nodiscard]] int iomap_migrate_page(address_space* mapping, page* newpage, page* page, int mode);

// ---- buffered writes and write faults (fs/iomap/buffered-io.cpp) ----
[[nodiscard]] ssize_t iomap_file_buffered_write(kiocb* iocb, iov_iter* from, const iomap_extent_ops* ops);
[[nodiscard]] int iomap_file_dirty(inode* inode, s64 pos, s64 length, const iomap_extent_ops* ops);
[[nodiscard]] int iomap_zero_range(inode* inode, s64 pos, s64 length, bool* did_zero,
                                   const iomap_extent_ops* ops);
[[nodiscard]] int iomap_truncate_page(inode* inode, s64 pos, bool* did_zero, const iomap_extent_ops* ops);
[[nodiscard]] unsigned iomap_page_mkwrite(vm_fault* vmf, const iomap_extent_ops* ops);
int iomap_set_page_dirty(page* page);

// ---- direct I/O (fs/iomap/direct-io.cpp) ----

// Request flags seen by the completion hook.
constexpr u32 IOMAP_DIO_UNWRITTEN = 0x1;
constexpr u32 IOMAP_DIO_COW = 0x2;

struct iomap_dio_hooks {
    // The result to use: 0 (then the size counts) or a negative error. Runs before the size
    // is applied to the control block.
    int (*end_io)(kiocb* iocb, s32 size, int error, unsigned flags);
};

[[nodiscard]] ssize_t iomap_dio_rw(kiocb* iocb, iov_iter* iter, const iomap_extent_ops* ops,
                                   const iomap_dio_hooks* hooks);
int iomap_dio_iopoll(kiocb* iocb, bool spin);

// ---- extent queries and swap files (fs/iomap/fiemap.cpp, swapfile.cpp) ----
[[nodiscard]] int iomap_fiemap(inode* inode, fiemap_extent_info* fi, s64 start, s64 length,
                               const iomap_extent_ops* ops);
u64 iomap_bmap(address_space* mapping, u64 block, const iomap_extent_ops* ops);
[[nodiscard]] s64 iomap_seek_hole(inode* inode, s64 offset, const iomap_extent_ops* ops);
[[nodiscard]] s64 iomap_seek_data(inode* inode, s64 offset, const iomap_extent_ops* ops);
[[nodiscard]] int iomap_swapfile_activate(swap_info* sis, filp* swap_file, s64* pagespan,
                                          const iomap_extent_ops* ops);

}  // namespace varnu
