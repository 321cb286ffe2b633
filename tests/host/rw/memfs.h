// A tiny in-memory file system for the read, write, seek and ioctl tests: one superblock and
// mount, regular files whose bytes live in one kernel buffer each, opened as kernel-internal
// opens are (dentry_open) and installed in a descriptor table of the current task's own.
// Every case gets its own, and the fixture checks that whatever the calls under test
// allocated (vectors, pipes, pages, bounce buffers) or referenced (open files, dentries, the
// mount) was given back.
#pragma once

// Before gtest, whose C headers define PATH_MAX as a macro.
#include <varnu/fs.h>

#include <gtest/gtest.h>

#include <memory>

#include <string>
#include <vector>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/fs.h>
#include <uapi/varnu/stat.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/inode.h>
#include <varnu/iov_iter.h>
#include <varnu/read_write.h>
#include <varnu/super.h>
#include <varnu/uaccess.h>

#include <host_alloc.h>
#include <host_pages.h>
#include <host_uaccess.h>

#include "../../../fs/mount.h"

namespace varnu::rwtest {

// The bytes of one regular file.
struct mem_data {
    char* bytes = nullptr;
    size_t cap = 0;
};

inline mem_data* data_of(inode* ino) { return static_cast<mem_data*>(ino->i_private); }

// Grows a file's buffer to hold `size` bytes (new bytes are zero): false when memory is short.
bool mem_reserve(inode* ino, size_t size);

// Operations of the memory files: iterator-based, plain, and both without a position of
// their own (the plain read/write of a generated file that reports without copying).
extern const file_operations mem_iter_fops;
extern const file_operations mem_plain_fops;

// A remap operation that shares by copying after the generic preparation (a deduplication
// only compares), and the iterator table with it.
s64 mem_copying_remap(filp* in, s64 pos_in, filp* out, s64 pos_out, s64 len, unsigned flags);
extern const file_operations mem_remap_fops;

// What the recording operations saw last.
struct seen_call {
    int calls = 0;
    size_t count = 0;   // bytes asked for
    bool had_pos = false;
    s64 pos = 0;        // the position handed in
    u32 ki_flags = 0;   // of an iterator request
    unsigned long segs = 0;
};
extern seen_call seen;
// Tables whose operations record the call and report the whole count as done, touching no
// buffer: they show what reaches a file system without moving gigabytes.
extern const file_operations record_plain_fops;
extern const file_operations record_iter_fops;

// One file-system object: an inode and the dentry that names it (the test holds the
// dentry's first reference).
struct mem_node {
    inode ino{};
    dentry d{};
};

struct MemFs : ::testing::Test {
    superblock* sb = nullptr;
    mount the_mount{};
    std::vector<std::unique_ptr<mem_node>> nodes;
    // Open files: installed ones with their descriptor, the others with -1.
    std::vector<std::pair<int, filp*>> files;
    files_table* saved_files = nullptr;
    long allocs_at_start = 0;
    long pages_at_start = 0;
    s64 files_at_start = 0;
    unsigned long limit_at_start = 0;

    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // A regular file (or another type by mode) holding `contents`.
    inode* make_inode(const std::string& contents = "", u16 mode = S_IFREG | 0644);
    // An open file on `ino` with the table `fops`, opened as dentry_open does; then `extra`
    // mode bits are added and `drop` ones taken away.
    filp* make_file(inode* ino, u32 flags, const file_operations* fops = &mem_iter_fops,
                    u32 extra = 0, u32 drop = 0);
    // The same, installed in the descriptor table.
    int open(inode* ino, u32 flags, const file_operations* fops = &mem_iter_fops, u32 extra = 0,
             u32 drop = 0);
    filp* file_of(int fd);
    std::string contents(inode* ino);
};

using host::fault_window;

}  // namespace varnu::rwtest
