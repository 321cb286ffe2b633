// Direct I/O for file systems that map their files through a get_block callback
// (fs/direct-io.cpp), and the pieces the extent service's direct I/O shares with it: the
// superblock's completion workqueue and the warning about stale cached pages.
#pragma once

#include <stddef.h>

#include <varnu/fiemap.h>
#include <varnu/types.h>

namespace varnu {

struct bio;
struct block_device;
struct filp;
struct inode;
struct iov_iter;
struct kiocb;
struct superblock;

// __blockdev_direct_IO flags.
constexpr int DIO_LOCKING = 0x1;     // reads take the inode lock
constexpr int DIO_SKIP_HOLES = 0x2;  // no block allocation inside the file size

// Completion callback of a file system: a nonzero return replaces the result.
using dio_iodone_t = int (*)(kiocb* iocb, s64 offset, ssize_t size, void* fs_private);
// Submission callback: takes over each bio, whose completion must end in dio_end_io.
using dio_submit_t = void (*)(bio* b, inode* inode, s64 file_offset);

[[nodiscard]] ssize_t __blockdev_direct_IO(kiocb* iocb, inode* inode, block_device* bdev,
                                           iov_iter* iter, get_block_t get_block,
                                           dio_iodone_t end_io, dio_submit_t submit_io, int flags);
void dio_end_io(bio* b);

// Creates the superblock's "dio/<id>" workqueue unless it has one: 0 or -ENOMEM.
[[nodiscard]] int sb_dio_workqueue_init(superblock* sb);
// Records -EIO for the file's mapping and warns (rate-limited) that cached pages may be stale.
void dio_warn_stale_pagecache(filp* file);

// Start-up: the request cache; a failure stops the system.
void dio_cache_init();

}  // namespace varnu
