// The page-cache mapping of a file and the operations through which its owner fills and
// writes it. Each cached file owns one address_space, embedded in its inode.
//
// The page cache owns this record; the inode code initialises it once per inode object.
#pragma once

#include <varnu/atomic.h>
#include <varnu/errseq.h>
#include <varnu/gfp.h>
#include <varnu/list.h>
#include <varnu/rbtree.h>
#include <varnu/rwsem.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>
#include <varnu/xarray.h>

namespace varnu {

struct address_space;
struct filp;
struct inode;
struct iov_iter;
struct kiocb;
struct page;
struct swap_info;
struct writeback_control;

// Bits of address_space::flags.
constexpr unsigned AS_EIO = 0;                // an I/O error happened in writeback
constexpr unsigned AS_ENOSPC = 1;             // an out-of-space error happened in writeback
constexpr unsigned AS_MM_ALL_LOCKS = 2;
constexpr unsigned AS_UNEVICTABLE = 3;
constexpr unsigned AS_EXITING = 4;            // final truncation under way
constexpr unsigned AS_NO_WRITEBACK_TAGS = 5;

// The page tree's flags: an interrupt-safe lock, node allocations charged to the cgroup.
constexpr u32 MAPPING_XA_FLAGS = 0x21;

// readpage unlocked the page; the caller looks it up again.
constexpr int AOP_TRUNCATED_PAGE = 0x80001;

struct address_space_operations {
    int (*writepage)(page* page, writeback_control* wbc);
    int (*readpage)(filp* file, page* page);
    int (*writepages)(address_space* mapping, writeback_control* wbc);
    int (*set_page_dirty)(page* page);
    int (*readpages)(filp* file, address_space* mapping, list_head* pages, unsigned nr_pages);
    int (*write_begin)(filp* file, address_space* mapping, s64 pos, unsigned len,
                       unsigned flags, page** pagep, void** fsdata);
    int (*write_end)(filp* file, address_space* mapping, s64 pos, unsigned len,
                     unsigned copied, page* page, void* fsdata);
    u32 (*bmap)(address_space* mapping, u32 block);
    void (*invalidatepage)(page* page, unsigned offset, unsigned length);
    int (*releasepage)(page* page, gfp_t gfp);
    void (*freepage)(page* page);
    ssize_t (*direct_IO)(kiocb* iocb, iov_iter* iter);
    int (*migratepage)(address_space* mapping, page* newpage, page* page, int mode);
    bool (*isolate_page)(page* page, int mode);
    void (*putback_page)(page* page);
    int (*launder_page)(page* page);
    int (*is_partially_uptodate)(page* page, unsigned long from, unsigned long count);
    void (*is_dirty_writeback)(page* page, bool* dirty, bool* writeback);
    int (*error_remove_page)(address_space* mapping, page* page);
    int (*swap_activate)(swap_info* sis, filp* file, s64* span);
    void (*swap_deactivate)(filp* file);
};

struct address_space {
    inode* host;                 // null: the no-op backing device stands for the owner
    xarray i_pages;              // page index to page or value entry
    gfp_t gfp_mask;              // allocation flags of the mapping's pages
    atomic_t i_mmap_writable;    // shared writable mappings; negative while denied
    rb_root_cached i_mmap;       // the regions mapping this file (mm/interval_tree.cpp)
    rw_semaphore i_mmap_rwsem;   // "&mapping->i_mmap_rwsem": guards i_mmap
    u32 nr_pages;                // page entries in i_pages
    u32 nr_value_entries;        // value entries in i_pages
    u32 writeback_index;         // where the next cyclic writeback pass starts
    const address_space_operations* a_ops;
    unsigned long flags;         // AS_* bits
    errseq_word wb_err;          // writeback error sequence
    spinlock private_lock;       // guards private_list
    list_head private_list;      // buffers associated with the mapping
    void* private_data;
};

inline void i_mmap_lock_read(address_space* mapping) { down_read(&mapping->i_mmap_rwsem); }
inline void i_mmap_unlock_read(address_space* mapping) { up_read(&mapping->i_mmap_rwsem); }

}  // namespace varnu
