// The I/O vector iterator: where the data of one I/O comes from or goes to (user vectors,
// kernel vectors, page segments, or nowhere) and how much of it is left. Every copy through
// an iterator advances it by exactly the bytes moved and returns that number; a short count
// is how a fault or the end of the buffers shows.
#pragma once

#include <stddef.h>

#include <varnu/bug.h>
#include <varnu/bvec.h>
#include <varnu/compiler.h>
#include <varnu/gfp.h>
#include <varnu/mm_types.h>
#include <varnu/types.h>
#include <varnu/uaccess.h>
#include <varnu/usercopy.h>

namespace varnu {

struct page;
struct pipe;
struct ahash_req;

// A user buffer.
struct iovec {
    void __user* iov_base;
    size_t iov_len;
};

// A kernel buffer: the same layout as iovec, walked by the same code.
struct kernel_vec {
    void* iov_base;
    size_t iov_len;
};

// Kinds (bits 2-6 of the type word) and directions (bit 0).
constexpr unsigned ITER_KIND_USER = 4;
constexpr unsigned ITER_KIND_KERNEL = 8;
constexpr unsigned ITER_KIND_PAGES = 16;
constexpr unsigned ITER_KIND_PIPE = 32;
constexpr unsigned ITER_KIND_DISCARD = 64;
constexpr unsigned ITER_DIR_IN = 0;   // the iterator's buffers receive the data
constexpr unsigned ITER_DIR_OUT = 1;  // the iterator's buffers supply the data

// The largest single I/O: the largest page multiple that fits a signed 32-bit number.
constexpr size_t IO_MAX_BYTES = 0x7ffff000;
// The most segments one vector import accepts.
constexpr unsigned long IOV_MAX_SEGS = 1024;
// The check type of a vector import that only checks lengths, not user ranges.
constexpr int IOVEC_CHECK_ONLY = -1;

struct iov_iter {
    unsigned type;
    size_t seg_offset;  // bytes consumed of the current segment
    size_t count;       // bytes left in the whole iterator
    union {
        const iovec* vec;  // the current segment
        const kernel_vec* kvec;
        const struct bvec* bvec;
        struct pipe* pipe;
    };
    union {
        unsigned long seg_count;  // segments left, the current one included
        int idx;                  // pipe: the current buffer slot
    };
    int start_slot;  // pipe: the slot the iterator was set up at (PIPE_ITER_NO_ROOM: none)
};
IMAGE_LAYOUT_ASSERT(sizeof(iov_iter) == 24);

inline unsigned iov_iter_type(const iov_iter* i) { return i->type & 0x7c; }
inline unsigned iov_iter_rw(const iov_iter* i) { return i->type & 1; }
inline bool iter_is_iovec(const iov_iter* i) { return iov_iter_type(i) == ITER_KIND_USER; }
inline bool iov_iter_is_kvec(const iov_iter* i) { return iov_iter_type(i) == ITER_KIND_KERNEL; }
inline bool iov_iter_is_bvec(const iov_iter* i) { return iov_iter_type(i) == ITER_KIND_PAGES; }
inline bool iov_iter_is_pipe(const iov_iter* i) { return iov_iter_type(i) == ITER_KIND_PIPE; }
inline bool iov_iter_is_discard(const iov_iter* i) { return iov_iter_type(i) == ITER_KIND_DISCARD; }
inline size_t iov_iter_count(const iov_iter* i) { return i->count; }
// Limits the iterator to `count` bytes (never raises it).
inline void iov_iter_truncate(iov_iter* i, size_t count)
{
    if (i->count > count)
        i->count = count;
}
// Gives back bytes a truncate took away.
inline void iov_iter_reexpand(iov_iter* i, size_t count) { i->count = count; }

// Set-up.
// A direction with bits other than in or out is a caller's mistake: it warns and keeps only
// the out bit.
inline bool iov_iter_mask_direction(unsigned& direction)
{
    if (WARN_ON(direction & ~(ITER_DIR_IN | ITER_DIR_OUT))) {
        direction &= ITER_DIR_OUT;
        return false;
    }
    return true;
}

// An iterator over `iov`, of kernel memory when `kernel_limit` (the address limit is the
// kernel's), else of user memory.
inline void iov_iter_init_for_limit(iov_iter* i, unsigned direction, const iovec* iov, unsigned long nr_segs,
                                    size_t count, bool kernel_limit)
{
    iov_iter_mask_direction(direction);
    i->type = (kernel_limit ? ITER_KIND_KERNEL : ITER_KIND_USER) | direction;
    i->seg_count = nr_segs;
    i->seg_offset = 0;
    i->count = count;
    i->start_slot = 0;
    i->vec = iov;
}

// Inline: every read and write sets one up. Kernel callers that pass kernel addresses through
// user-pointer interfaces get a kernel iterator.
inline void iov_iter_init(iov_iter* i, unsigned direction, const iovec* iov, unsigned long nr_segs,
                          size_t count)
{
    iov_iter_init_for_limit(i, direction, iov, nr_segs, count, uaccess_kernel());
}

void iov_iter_kvec(iov_iter* i, unsigned direction, const kernel_vec* kvec, unsigned long nr_segs,
                   size_t count);
void iov_iter_bvec(iov_iter* i, unsigned direction, const bvec* bvec, unsigned long nr_segs,
                   size_t count);
void iov_iter_discard(iov_iter* i, unsigned direction, size_t count);
// A destination that fills the free slots of a pipe, whose lock the caller holds while the
// iterator lives.
void iov_iter_pipe(iov_iter* i, unsigned direction, struct pipe* p, size_t count);
// The start slot of a pipe iterator set up over a full pipe: none of the slots are its own.
constexpr int PIPE_ITER_NO_ROOM = -1;
[[nodiscard]] int import_single_range(int rw, void __user* buf, size_t len, iovec* iov, iov_iter* i);
// Copies and checks a user vector array (fs/read_write.cpp): `fast` (fast_segs entries) is used
// when it is large enough, else an array is allocated. *result is the array used, also on
// error, for the caller to free when it is not `fast`. Returns the total length, cut to
// IO_MAX_BYTES by shortening the last lengths, or a negative error.
[[nodiscard]] ssize_t copy_check_user_iovec(int type, const iovec __user* uvector,
                                            unsigned long nr_segs, unsigned long fast_segs,
                                            iovec* fast, iovec** result);
// Imports a user vector array and sets up a user iterator over it. *iov comes in as the caller's
// array of fast_segs entries and goes out as the array to free: the allocated one, or null
// (also on error).
[[nodiscard]] ssize_t import_iovec(int type, const iovec __user* uvector, unsigned long nr_segs,
                                   unsigned long fast_segs, iovec** iov, iov_iter* i);
// Duplicates the remaining segment array for `new_iter` (null for discard, or on failure).
[[nodiscard]] const void* dup_iter(iov_iter* new_iter, iov_iter* old, gfp_t gfp);

// Copies; each returns the bytes moved and advances by exactly that.
size_t _copy_to_iter(const void* addr, size_t bytes, iov_iter* i);
size_t _copy_from_iter(void* addr, size_t bytes, iov_iter* i);
size_t _copy_from_iter_nocache(void* addr, size_t bytes, iov_iter* i);
// As _copy_from_iter, with the destination written back to memory.
size_t _copy_from_iter_flushcache(void* addr, size_t bytes, iov_iter* i);
// All or nothing: on false the iterator is unchanged.
[[nodiscard]] bool _copy_from_iter_full(void* addr, size_t bytes, iov_iter* i);
[[nodiscard]] bool _copy_from_iter_full_nocache(void* addr, size_t bytes, iov_iter* i);
size_t iov_iter_zero(size_t bytes, iov_iter* i);

// Copies with the Internet checksum of the bytes copied. The to-iterator form carries the
// running sum and the offset it has reached across calls; the from-iterator forms add to a
// plain sum, counting offsets from 0 in each call.
struct csum_state {
    u32 csum;
    size_t off;
};
[[nodiscard]] size_t csum_and_copy_to_iter(const void* addr, size_t bytes, csum_state* state,
                                           iov_iter* i);
[[nodiscard]] size_t csum_and_copy_from_iter(void* addr, size_t bytes, u32* csum, iov_iter* i);
[[nodiscard]] bool csum_and_copy_from_iter_full(void* addr, size_t bytes, u32* csum, iov_iter* i);
// Copies to the iterator, then feeds the bytes copied to the hash request as an update
// (nothing, and 0 bytes to the hash, for a size that cannot be a real buffer).
size_t hash_and_copy_to_iter(const void* addr, size_t bytes, ahash_req* hash, iov_iter* i);
size_t copy_page_to_iter(page* p, size_t offset, size_t bytes, iov_iter* i);
size_t copy_page_from_iter(page* p, size_t offset, size_t bytes, iov_iter* i);
// Whether a range that ends `end` bytes after the start of page p, past its end, lies within
// p's compound page: page_copy_sane's rare case.
bool page_copy_sane_compound(page* p, size_t end);
// offset + n bytes must lie within the page, or within its compound page.
inline bool page_copy_sane(page* p, size_t offset, size_t n)
{
    size_t end;
    if (__builtin_add_overflow(offset, n, &end))
        return false;
    if (likely(end <= PAGE_SIZE))
        return true;
    return page_copy_sane_compound(p, end);
}
// Where a page copied to user space came from, for its object check: anywhere (the check's
// rules decide), or a pipe write, which allocates whole pages of its own for its data (a fresh
// page or the spare one kept back from such a slot): never a slab object, a stack or the
// image, so the rules could only accept it, and page_copy_sane keeps the range in the page.
enum class page_source { any, pipe_written };

// The same copies for one plain user buffer (the plain read and write calls of a pipe), with
// the same checks: the bytes copied, counted from the start. In line: every plain read and
// write of a pipe makes one.
inline size_t copy_page_to_user(page* p, size_t offset, size_t bytes, char __user* to, page_source source)
{
    if (unlikely(!page_copy_sane(p, offset, bytes))) {
        WARN_ON(1);
        return 0;
    }
    const char* kaddr = static_cast<const char*>(page_address(p)) + offset;
    // check_copy_size's two steps: its size limit, then the object check, which knows the page.
    if (WARN_ON_ONCE(bytes > 0x7fffffffUL))
        return 0;
    if (source != page_source::pipe_written)
        __check_page_copy(p, kaddr, bytes, true);
    return bytes - _copy_to_user(to, kaddr, bytes);
}
// No object check on the page side, as copy_page_from_iter makes none: the one caller, the plain
// pipe write, copies only into whole pages that a pipe write allocated (a fresh or spare page, or
// the newest buffer while it carries the pipe-written data's table, which only the pipe write
// sets; a splice between pipes moves such a buffer with its page), never into a slab or stack
// object, and page_copy_sane keeps the range inside the page. Another caller, with a page from
// elsewhere, would check it itself.
inline size_t copy_page_from_user(page* p, size_t offset, size_t bytes, const char __user* from)
{
    if (unlikely(!page_copy_sane(p, offset, bytes))) {
        WARN_ON(1);
        return 0;
    }
    return bytes - _copy_from_user(static_cast<char*>(page_address(p)) + offset, from, bytes);
}
// Copies into the page without advancing (callers run it with page faults disabled).
size_t iov_iter_copy_from_user_atomic(page* p, iov_iter* i, unsigned long offset, size_t bytes);

void iov_iter_advance(iov_iter* i, size_t bytes);
void iov_iter_revert(iov_iter* i, size_t bytes);
size_t iov_iter_single_seg_count(const iov_iter* i);
[[nodiscard]] int iov_iter_fault_in_readable(iov_iter* i, size_t bytes);
unsigned long iov_iter_alignment(const iov_iter* i);
unsigned long iov_iter_gap_alignment(const iov_iter* i);
int iov_iter_npages(const iov_iter* i, int maxpages);
// Takes a reference on each page under the current position without advancing: returns the
// bytes those pages cover from *start (the offset in the first page), or a negative error.
// The allocating form sizes the page array itself; *pages is null after an error.
[[nodiscard]] ssize_t iov_iter_get_pages(iov_iter* i, page** pages, size_t maxsize, unsigned maxpages,
                                         size_t* start);
[[nodiscard]] ssize_t iov_iter_get_pages_alloc(iov_iter* i, page*** pages, size_t maxsize,
                                               size_t* start);
int iov_iter_for_each_range(iov_iter* i, size_t bytes, int (*f)(kernel_vec* vec, void* context),
                            void* context);

// The front ends: a size that cannot be a real buffer is refused before anything moves, and
// the kernel side must be a plausible object (varnu/usercopy.h; a refused one never returns).
__always_inline bool check_copy_size(const void* addr, size_t bytes, bool to_user)
{
    if (WARN_ON_ONCE(bytes > 0x7fffffffUL))
        return false;
    check_object_size(addr, bytes, to_user);
    return true;
}
inline size_t copy_to_iter(const void* addr, size_t bytes, iov_iter* i)
{
    return check_copy_size(addr, bytes, true) ? _copy_to_iter(addr, bytes, i) : 0;
}
inline size_t copy_from_iter(void* addr, size_t bytes, iov_iter* i)
{
    return check_copy_size(addr, bytes, false) ? _copy_from_iter(addr, bytes, i) : 0;
}
inline bool copy_from_iter_full(void* addr, size_t bytes, iov_iter* i)
{
    return check_copy_size(addr, bytes, false) && _copy_from_iter_full(addr, bytes, i);
}
inline size_t copy_from_iter_nocache(void* addr, size_t bytes, iov_iter* i)
{
    return check_copy_size(addr, bytes, false) ? _copy_from_iter_nocache(addr, bytes, i) : 0;
}
inline size_t copy_from_iter_flushcache(void* addr, size_t bytes, iov_iter* i)
{
    return check_copy_size(addr, bytes, false) ? _copy_from_iter_flushcache(addr, bytes, i) : 0;
}
inline bool copy_from_iter_full_nocache(void* addr, size_t bytes, iov_iter* i)
{
    return check_copy_size(addr, bytes, false) && _copy_from_iter_full_nocache(addr, bytes, i);
}

}  // namespace varnu
