// Readahead (mm/readahead.cpp): the per-open-file window, the on-demand sizing that the read
// and fault paths trigger on a miss or on reaching the marker page, forced readahead of a
// range; and the access advice that ends in it (mm/fadvise.cpp): vfs_fadvise with the
// generic implementation and the fadvise64, fadvise64_64 and readahead system calls.
//
// The readahead marker is PG_reclaim on a cached page that is not under writeback; under
// writeback the same bit means reclaim wants the page once written.
#pragma once

#include <uapi/varnu/fadvise.h>
#include <varnu/types.h>

namespace varnu {

struct address_space;
struct file_ra_state;
struct filp;
struct list_head;
struct page;

// Fills a locked page and unlocks it (the same type as in filemap.h).
using filler_t = int (*)(void* data, page* page);

// The default largest readahead window of a file, in pages (128 KiB).
constexpr u32 VM_READAHEAD_PAGES = 32;
// force_page_cache_readahead reads in chunks of this many pages (2 MiB).
constexpr unsigned long RA_FORCE_CHUNK_PAGES = 512;

// ---- the window (mm/readahead.cpp) ----

// Sets up an open file's readahead state: the largest window of the backing device of the
// mapping's host, no previous read.
void file_ra_state_init(file_ra_state* ra, address_space* mapping);
// A read missed page `index` and wants req_count pages from it: reads ahead synchronously
// (`file` may be null).
void page_cache_sync_readahead(address_space* mapping, file_ra_state* ra, filp* file, u32 index,
                               unsigned long req_count);
// A read reached the marker page `pg` at `index`: clears the marker and reads the next
// window ahead.
void page_cache_async_readahead(address_space* mapping, file_ra_state* ra, filp* file, page* pg,
                                u32 index, unsigned long req_count);
// Reads the missing pages of [index, index + nr_to_read), stopping at end of file, and marks
// the page lookahead_size pages before the end; the number of pages allocated for reading.
// Read errors are not reported: a page that did not become uptodate is read again on demand.
unsigned long do_page_cache_readahead(address_space* mapping, filp* file, u32 index,
                                      unsigned long nr_to_read, unsigned long lookahead_size);
// Reads nr_to_read pages from `index` (limited by the device's io_pages and the file's
// window) in chunks of RA_FORCE_CHUNK_PAGES: 0, or -EINVAL when the mapping cannot read.
[[nodiscard]] int force_page_cache_readahead(address_space* mapping, filp* file, u32 index,
                                             unsigned long nr_to_read);
// For file systems' readpages: puts each page of the list (lowest index at the tail) into
// the cache and fills it with `filler`: 0, or the filler's first error (the pages still on
// the list are released).
[[nodiscard]] int read_cache_pages(address_space* mapping, list_head* pages, filler_t filler, void* data);

// ---- access advice (mm/fadvise.cpp) ----

// The file's fadvise operation, else generic_fadvise: 0 or a negative error.
[[nodiscard]] int vfs_fadvise(filp* file, s64 offset, s64 len, int advice);
// 0, -ESPIPE (a pipe) or -EINVAL (no mapping, negative length, unknown advice).
[[nodiscard]] int generic_fadvise(filp* file, s64 offset, s64 len, int advice);
[[nodiscard]] long ksys_fadvise64_64(int fd, s64 offset, s64 len, int advice);
[[nodiscard]] long ksys_readahead(int fd, s64 offset, size_t count);

// System calls: fadvise64 (the length a 32-bit count) and readahead; fadvise64_64 comes
// through the architecture's arch_fadvise64_64 with this machine's argument order.
long sys_fadvise64(int fd, s64 offset, size_t len, int advice);
long sys_readahead(int fd, s64 offset, size_t count);

}  // namespace varnu
