// "wbtestfs": a file system of the tests (the test image and the host tests, never the product
// image) whose medium is memory and which writes back like one on a device: each instance
// has a backing device of its own ("wbtestfs-N", so its flusher is "flush-wbtestfs-N"), its
// regular files keep their pages in the page cache, and its writepages copies each dirty page
// to the medium, where reads find it again once the cache has let it go.
//
// A test sets knobs to make the medium fail or hold writes, and reads counts of what was
// asked of it. A failed page write records the error in its mapping (each opener's fsync
// hears of it once) and leaves the page dirty: the data never reached the medium. A held
// write stays under writeback until the test ends it (wbtest_end_held), or until `delay`
// ticks have passed when a delay is set.
#pragma once

#include <varnu/atomic.h>
#include <varnu/inode.h>
#include <varnu/list.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>
#include <varnu/workqueue.h>
#include <varnu/xarray.h>

namespace varnu {

struct fs_type;
struct superblock;

namespace wbtest {

constexpr u32 WBTEST_MAGIC = 0x77627473;
// fail_index meaning any page.
constexpr u32 ANY_PAGE = ~0u;

struct knob_set {
    // Page writes of inode fail_ino (0: of any inode) at fail_index fail with fail_error,
    // fail_count times (-1: every time).
    u32 fail_ino;
    u32 fail_index;
    int fail_error;
    int fail_count;
    // Written pages stay under writeback: until wbtest_end_held, or `delay` ticks when set.
    bool hold;
    unsigned long delay;
    // write_inode fails with this (0: succeeds).
    int write_inode_error;
    // write_inode dirties the inode's metadata again, as a change racing with the write would.
    bool redirty_in_write_inode;
};

// What the file system was asked to do (every field a count).
struct call_counts {
    atomic_t pages_written;      // pages copied to the medium
    atomic_t pages_failed;       // page writes that failed
    atomic_t writepages_calls;
    atomic_t writepages_sync_all;  // of them, data-integrity requests
    atomic_t write_inode_calls;
    atomic_t write_inode_sync_all;
    atomic_t sync_fs_nowait;
    atomic_t sync_fs_wait;
    atomic_t freezes;
    atomic_t remounts;
};

// An instance (the superblock's s_fs_info).
struct instance {
    knob_set knobs;
    call_counts counts;
    spinlock_t held_lock;  // held, interrupts off: writeback may be ended from a timer's work
    list_head held;        // pages under writeback that the medium has not finished
    unsigned held_pages;
    delayed_work_item end_held_work;
    superblock* sb;
    // The workqueue worker that last wrote pages, as its task shows ("kworker/...+desc"); empty
    // while only tasks of no workqueue wrote.
    char worker[48];
};

// A file: its inode and its part of the medium.
struct file_record {
    inode vfs_inode;
    xarray medium;           // page index -> the page's bytes as last written (kmalloc'd)
    atomic_t pages_written;  // of this file
    atomic_t meta_writes;    // write_inode calls for it
};

extern fs_type wbtest_fs_type;
// Registers the type (once; later calls give 0).
[[nodiscard]] int wbtest_register();

instance* instance_of(superblock* sb);
file_record* file_of(inode* ino);
// The medium's copy of page `index` of the file, or null when it never was written.
const u8* stored(inode* ino, u32 index);
// Ends the writeback of every held page: how many.
unsigned end_held(superblock* sb);

}  // namespace wbtest
}  // namespace varnu
