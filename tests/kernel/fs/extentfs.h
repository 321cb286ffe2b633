// "extentfs": a file system of the tests (the test image and the host tests, never the product
// image) whose files are lists of extents on a block device (the test RAM disk): mapped,
// unwritten, holes, delayed allocation and inline data. It serves its files through the
// extent service (fs/iomap/) and, through its block mapper, the get_block direct-I/O engine.
//
// A case mounts an instance over an open block device, makes files with the extents it wants,
// and drives the service's entry points on them. Writes into holes allocate blocks from a bump
// allocator at the device's `next_free` byte (when `allocate` is set); the page writer
// converts the unwritten blocks it writes to mapped ones.
#pragma once

#include <varnu/iomap.h>
#include <varnu/types.h>

namespace varnu {

namespace test_ramdisk {
struct ramdisk;
}

struct block_device;
struct buffer_head;
struct filp;
struct inode;
struct mount_public;
struct superblock;

namespace extentfs {

constexpr unsigned MAX_EXTENTS = 32;
constexpr u32 EXTENTFS_MAGIC = 0x65787466;

struct extent {
    s64 offset;   // file bytes
    u64 length;
    u16 kind;     // IOMAP_KIND_*
    u16 flags;    // IOMAP_EXT_*
    u64 address;  // device bytes (mapped and unwritten)
};

struct volume {
    block_device* bdev;
    u64 next_free;     // where the next allocation goes (device bytes)
    u64 end;           // allocations stop here
    bool allocate;     // writes into holes allocate; else they meet the hole
    unsigned fsyncs;   // file syncs asked of it
};

struct file_record {
    extent map[MAX_EXTENTS];   // sorted by offset, not overlapping
    unsigned nr;
    void* inline_page;         // a page for inline data (allocated when asked)
    unsigned begins, ends;     // extent_begin / extent_end calls
    unsigned end_flags;        // IOMAP_EXT_* of the records extent_end saw, or-ed
    int begin_error;           // extent_begin fails with this (0: no)
    bool buffer_heads;         // mappings carry IOMAP_EXT_BUFFER_HEADS (see use_buffer_heads)
};

// A disk registered over the test RAM disk's queue as block device `name` and opened for
// reading and writing; it stays for the rest of the run (an error pointer on failure).
[[nodiscard]] block_device* open_test_disk(test_ramdisk::ramdisk* rd, const char* name);

// Mounts an instance over an open block device (the caller keeps it open meanwhile).
[[nodiscard]] mount_public* mount(block_device* bdev, u64 first_free, u64 end);
void unmount(mount_public* mnt);
volume* volume_of(superblock* sb);

// A regular file of `size` bytes with blocks of 1 << blkbits bytes, and no extents yet (one
// reference: iput it).
[[nodiscard]] inode* new_file(superblock* sb, unsigned blkbits, s64 size);
file_record* record_of(inode* ino);
void add_extent(inode* ino, const extent& e);
// The file's pages go through buffer heads: its mappings say so, and its page operations are
// the buffer-head ones (before any page is cached).
void use_buffer_heads(inode* ino);
// Inline data: `bytes` copied to `offset` of a page of the file's own; the extent covers
// [0, 4096).
void set_inline(inode* ino, const void* bytes, unsigned len, unsigned offset);
// An open file over the inode (fput it).
[[nodiscard]] filp* open(mount_public* mnt, inode* ino, u32 flags);

extern const iomap_extent_ops extent_ops;
// The block mapper of the get_block direct-I/O engine over the same extents.
int get_block(inode* ino, u64 iblock, buffer_head* bh, int create);

}  // namespace extentfs
}  // namespace varnu
