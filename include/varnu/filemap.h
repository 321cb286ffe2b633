// Files whose data lives in the page cache: the generic read and buffered-write paths
// (mm/filemap_rw.cpp), faults and fault-around of file mappings (mm/filemap_fault.cpp),
// writing back and waiting for a range of a mapping with its writeback-error reporting
// (mm/filemap_wb.cpp); the readahead entry points those paths call are in readahead.h.
//
// File systems put generic_file_read_iter, generic_file_write_iter and generic_file_mmap in
// their file_operations and implement readpage / write_begin / write_end in their
// address_space_operations; everything else here is for them and for the system calls.
#pragma once

#include <varnu/compiler.h>
#include <varnu/err.h>
#include <varnu/gfp.h>
#include <varnu/mm_fault.h>
#include <varnu/readahead.h>
#include <varnu/types.h>

namespace varnu {

struct address_space;
struct file_ra_state;
struct filp;
struct file_operations;
struct iov_iter;
struct kiocb;
struct page;
struct vm_area_struct;
struct vm_operations;
struct writeback_control;

// ---- reading and buffered writing (mm/filemap_rw.cpp) ----

// write_begin flag: the file system must not recurse into itself to find memory.
constexpr unsigned AOP_FLAG_NOFS = 0x2;

// The page-cache read loop (and uncached reads with KI_DIRECT): the bytes read, 0 at end of
// file, or a negative error when nothing was read. Advances ki_pos by the bytes read.
ssize_t generic_file_read_iter(kiocb* iocb, iov_iter* to);
// A write under the inode lock, synced afterwards for KI_DSYNC: bytes written or an error.
ssize_t generic_file_write_iter(kiocb* iocb, iov_iter* from);
// The same without the inode lock (the caller holds it) and without the sync.
ssize_t __generic_file_write_iter(kiocb* iocb, iov_iter* from);
// The bytes that may be written at ki_pos (the iterator is cut to them), 0 or an error;
// KI_APPEND moves ki_pos to the end of the file first.
ssize_t generic_write_checks(kiocb* iocb, iov_iter* from);
// Copies the iterator into the cache at pos through write_begin / write_end: the bytes
// copied, or an error when none were.
ssize_t generic_perform_write(filp* file, iov_iter* i, s64 pos);
// An uncached write: bytes written, 0 when the caller must write through the cache, or error.
ssize_t generic_file_direct_write(kiocb* iocb, iov_iter* from);
// The page at `index`, locked and referenced, made when missing; null when memory runs out.
// (declared in pagemap.h) page* grab_cache_page_write_begin(address_space*, u32, unsigned);

// The mapping's write_begin / write_end, for kernel users writing into the cache.
int pagecache_write_begin(filp* file, address_space* mapping, s64 pos, unsigned len, unsigned flags,
                          page** pagep, void** fsdata);
int pagecache_write_end(filp* file, address_space* mapping, s64 pos, unsigned len, unsigned copied,
                        page* page, void* fsdata);

// Fills a locked page and unlocks it (as readpage does): 0 or an error.
using filler_t = int (*)(void* data, page* page);
// An uptodate page of the mapping with a reference, read with `filler` (null: the mapping's
// readpage, with `data` as the file) when not cached; an error pointer otherwise.
[[nodiscard]] page* read_cache_page(address_space* mapping, u32 index, filler_t filler, void* data);
[[nodiscard]] page* read_cache_page_gfp(address_space* mapping, u32 index, gfp_t gfp);

// ---- file mappings (mm/filemap_fault.cpp) ----

// fault = filemap_fault, map_pages = filemap_map_pages, page_mkwrite = filemap_page_mkwrite.
// The file operations of a read-only regular file over the page cache (seek, read, mmap
// refusing writable shared maps, splice read).
extern const file_operations generic_ro_fops;
extern const vm_operations generic_file_vm_ops;
// Installs generic_file_vm_ops on the region: 0, or -ENOEXEC when the mapping cannot read.
[[nodiscard]] int generic_file_mmap(filp* file, vm_area_struct* vma);
// As generic_file_mmap, refusing (-EINVAL) a shared region that may become writable.
[[nodiscard]] int generic_file_readonly_mmap(filp* file, vm_area_struct* vma);
// The page of vmf->pgoff: VM_FAULT_LOCKED with vmf->page locked, uptodate and referenced, or
// VM_FAULT_SIGBUS / VM_FAULT_OOM / VM_FAULT_RETRY (mmap lock released unless RETRY_NOWAIT).
[[nodiscard]] vm_fault_t filemap_fault(vm_fault* vmf);
// Maps the ready cached pages of [start_pgoff, end_pgoff] around a fault; never sleeps.
void filemap_map_pages(vm_fault* vmf, unsigned long start_pgoff, unsigned long end_pgoff);
// Before a shared page becomes writable: VM_FAULT_LOCKED (page locked and dirty) or
// VM_FAULT_NOPAGE when it was truncated meanwhile.
[[nodiscard]] vm_fault_t filemap_page_mkwrite(vm_fault* vmf);

// ---- writing back ranges and writeback errors (mm/filemap_wb.cpp) ----

// The whole-file byte range.
constexpr s64 WB_RANGE_WHOLE_END = 0x7fffffffffffffffll;

// Starts writeback of the dirty pages in [start, end] (bytes, inclusive) with the sync mode
// (WB_SYNC_NONE / WB_SYNC_ALL of writeback.h): 0 or the writer's error.
[[nodiscard]] int __filemap_fdatawrite_range(address_space* mapping, s64 start, s64 end, int sync_mode);
[[nodiscard]] int filemap_fdatawrite(address_space* mapping);
[[nodiscard]] int filemap_fdatawrite_range(address_space* mapping, s64 start, s64 end);
[[nodiscard]] int filemap_flush(address_space* mapping);
// Waits for the pages under writeback in [start, end], then reports (and clears) the
// mapping's error bits: 0, -EIO or -ENOSPC.
[[nodiscard]] int filemap_fdatawait_range(address_space* mapping, s64 start, s64 end);
// The same, leaving the error bits set.
[[nodiscard]] int filemap_fdatawait_range_keep_errors(address_space* mapping, s64 start, s64 end);
[[nodiscard]] int filemap_fdatawait_keep_errors(address_space* mapping);
// Waits for the range of the file's mapping, then reports through the file's error sample.
[[nodiscard]] int file_fdatawait_range(filp* file, s64 start, s64 end);
// Writes (WB_SYNC_ALL) and waits: 0 or the first error.
[[nodiscard]] int filemap_write_and_wait(address_space* mapping);
[[nodiscard]] int filemap_write_and_wait_range(address_space* mapping, s64 start, s64 end);
// (declared in pagemap.h) int file_write_and_wait_range(filp*, s64, s64);
// -EIO (wins over -ENOSPC), -ENOSPC or 0 from the mapping's error bits, which it clears.
[[nodiscard]] int filemap_check_errors(address_space* mapping);
// Records a writeback error in the mapping's error sequence.
void __filemap_set_wb_err(address_space* mapping, int err);
// Records a writeback error both in the sequence and in the legacy error bits.
void mapping_set_error(address_space* mapping, int err);
// (declared in pagemap.h) int file_check_and_advance_wb_err(filp*);
// Ends writeback of a page and wakes its waiters (I/O completion; may run in an interrupt).
void end_page_writeback(page* page);
// Completion of a single-page read (is_write false) or write with its error (0 or negative).
void page_endio(page* page, bool is_write, int err);

}  // namespace varnu
