// The I/O vector iterator. One walk serves every operation over user vectors, kernel vectors
// and page segments: it cuts the next bytes into chunks (page segments further at page
// boundaries), hands each to the kind's step, stops after the first short user chunk, and
// then moves the position by exactly the bytes done. Only user chunks can come up short.
// A pipe is only ever a destination and has its own steps, which fill the pipe's free slots.
#include <varnu/cacheflush.h>
#include <varnu/checksum.h>
#include <varnu/iov_iter.h>

#include <limits.h>

#include <varnu/crypto/hash.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/mm.h>
#include <varnu/mm_types.h>
#include <varnu/mmzone.h>
#include <varnu/pipe.h>
#include <varnu/printk.h>
#include <varnu/scatterlist.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

inline size_t seg_len(const iovec& v) { return v.iov_len; }
inline size_t seg_len(const bvec& v) { return v.len; }

// One warning for the whole file: a flag inside the template below would be one per
// instantiation, so every kind of walk would warn once.
bool bvec_overrun_warned __WARN_ONCE_FLAG;

// Walks n bytes (n <= count) of a segment array from the iterator's position. `chunk`
// (segment, skip into it, length, offset of the chunk in the walk) returns the bytes it did.
// With `advance`, the iterator then stands just after the last byte done.
template <typename Seg, typename Chunk>
size_t walk_segments(iov_iter* i, const Seg* seg, size_t n, bool advance, Chunk&& chunk)
{
    size_t skip = i->seg_offset;
    unsigned long segs = i->seg_count;
    size_t done = 0;

    while (done < n && segs) {
        size_t len = seg_len(*seg) - skip;
        if (len) {
            len = min(len, n - done);
            size_t got = chunk(seg, skip, len, done);
            done += got;
            skip += got;
            if (got < len)
                break;
        }
        if (skip == seg_len(*seg)) {
            seg++;
            segs--;
            skip = 0;
        }
    }

    if (advance) {
        if constexpr (sizeof(Seg) == sizeof(bvec) && __is_same(Seg, bvec)) {
            if (done < n && !bvec_overrun_warned) {
                bvec_overrun_warned = true;
                WARN(1, "Attempted to advance past end of bvec iter\n");
            }
        }
        i->count -= done;
        i->seg_offset = skip;
        i->seg_count = segs;
        if constexpr (__is_same(Seg, bvec))
            i->bvec = seg;
        else
            i->vec = reinterpret_cast<const iovec*>(seg);
    }
    return done;
}

// The kind dispatch of the common walk. `user` (user address, length, offset) returns the
// bytes done; `kern` (kernel address, length, offset) and `pagestep` (page, offset in page,
// length, offset) always do all. Discard moves the position only. A pipe is not walked here.
template <typename U, typename K, typename P>
size_t iterate(iov_iter* i, size_t bytes, bool advance, U&& user, K&& kern, P&& pagestep)
{
    size_t n = min(bytes, i->count);
    if (n == 0)
        return 0;

    switch (iov_iter_type(i)) {
    case ITER_KIND_USER:
        return walk_segments(i, i->vec, n, advance,
                             [&](const iovec* s, size_t skip, size_t len, size_t off) {
                                 return user(static_cast<char __user*>(s->iov_base) + skip, len, off);
                             });
    case ITER_KIND_KERNEL:
        return walk_segments(i, reinterpret_cast<const iovec*>(i->kvec), n, advance,
                             [&](const iovec* s, size_t skip, size_t len, size_t off) {
                                 kern(static_cast<char*>(s->iov_base) + skip, len, off);
                                 return len;
                             });
    case ITER_KIND_PAGES:
        return walk_segments(i, i->bvec, n, advance,
                             [&](const bvec* s, size_t skip, size_t len, size_t off) {
                                 for (size_t d = 0; d < len;) {
                                     size_t o = size_t(s->offset) + skip + d;
                                     page* p = s->page + o / PAGE_SIZE;
                                     size_t po = o % PAGE_SIZE;
                                     size_t l = min(len - d, size_t(PAGE_SIZE - po));
                                     pagestep(p, po, l, off + d);
                                     d += l;
                                 }
                                 return len;
                             });
    case ITER_KIND_DISCARD:
        if (advance) {
            i->count -= n;
            i->seg_offset += n;
        }
        return n;
    default:
        WARN_ON(1);
        return 0;
    }
}

// Moves a user iterator on by `got` bytes that lie within its current segment, to the place
// the segment walk would leave it: past the segment when the bytes end it.
__always_inline void advance_in_user_segment(iov_iter* i, size_t got)
{
    const iovec* seg = i->vec;
    size_t skip = i->seg_offset + got;
    i->count -= got;
    if (skip == seg->iov_len) {
        i->vec = seg + 1;
        i->seg_count--;
        skip = 0;
    }
    i->seg_offset = skip;
}

// The common read and write: a user iterator whose current segment holds the whole transfer,
// copied with one call and none of the walk's set-up. `ucopy` (user address, length) returns
// the bytes not copied. The result, and with `advance` the iterator's new place, are those of
// the segment walk. False, with nothing done, for any other transfer.
template <typename UserCopy>
__always_inline bool copy_one_user_segment(iov_iter* i, size_t bytes, bool advance, size_t* done,
                                           UserCopy&& ucopy)
{
    if (!iter_is_iovec(i) || !i->seg_count)
        return false;
    size_t n = min(bytes, i->count);
    const iovec* seg = i->vec;
    size_t skip = i->seg_offset;
    if (n == 0 || seg->iov_len - skip < n)
        return false;
    size_t got = n - ucopy(static_cast<char __user*>(seg->iov_base) + skip, n);
    *done = got;
    if (advance)
        advance_in_user_segment(i, got);
    return true;
}

// Page pieces are copied through the permanent kernel mapping.
inline char* page_ptr(page* p, size_t off) { return static_cast<char*>(page_address(p)) + off; }

// The page segments' steps of the walk, on a piece that lies within one page.
inline void iter_copy_to_page(page* p, size_t offset, const char* from, size_t len)
{
    memcpy(page_ptr(p, offset), from, len);
}
inline void iter_copy_from_page(char* to, page* p, size_t offset, size_t len)
{
    memcpy(to, page_ptr(p, offset), len);
}
inline void iter_zero_page(page* p, size_t offset, size_t len) { memset(page_ptr(p, offset), 0, len); }


// Every kind starts at the beginning of its first segment.
void iter_start(iov_iter* i, unsigned type, unsigned long nr_segs, size_t count)
{
    i->type = type;
    i->seg_count = nr_segs;
    i->seg_offset = 0;
    i->count = count;
    i->start_slot = 0;
}

}  // namespace

// ---- pipe destinations ----
//
// A pipe iterator appends to the pipe's ring from the slot after the last occupied one (its
// start slot). idx is the slot written last and seg_offset the end of the data in it; with
// seg_offset 0 nothing has been written and idx is the next free slot. New data goes on in
// the current slot only when that is a page the iterator allocated and not yet full; a page
// lent by reference is never written into. The iterator's own slots are those from the
// start slot on: advancing, reverting and truncating never touch the slots that were there
// before it.

namespace {

inline unsigned slot_next(const pipe* p, unsigned idx) { return (idx + 1) & (p->buffers - 1); }
inline unsigned slot_prev(const pipe* p, unsigned idx) { return (idx - 1) & (p->buffers - 1); }
inline bool slot_is_owned(const pipe_buffer* buf) { return buf->ops == &iter_page_buf_ops; }

// Slots the iterator has appended: from its start slot up to the newest occupied one.
unsigned pipe_iter_slots(const iov_iter* i)
{
    const pipe* p = i->pipe;
    if (i->start_slot == PIPE_ITER_NO_ROOM)
        return 0;
    unsigned before = (unsigned(i->start_slot) - p->curbuf) & (p->buffers - 1);
    return p->nrbufs > before ? p->nrbufs - before : 0;
}

// Where slot idx stands among the iterator's slots (0: the start slot).
inline unsigned pipe_iter_rel(const iov_iter* i, unsigned idx)
{
    return (idx - unsigned(i->start_slot)) & (i->pipe->buffers - 1);
}

bool pipe_iter_sane(const iov_iter* i)
{
    const pipe* p = i->pipe;
    unsigned mask = p->buffers - 1;
    int idx = i->idx;
    if (idx >= 0 && unsigned(idx) < p->buffers && p->nrbufs <= p->buffers) {
        if (!i->seg_offset) {
            if (unsigned(idx) == ((p->curbuf + p->nrbufs) & mask))
                return true;
        } else {
            const pipe_buffer* buf = &p->bufs[idx];
            if (p->nrbufs && unsigned(idx) == ((p->curbuf + p->nrbufs - 1) & mask) &&
                i->seg_offset == size_t(buf->offset) + buf->len)
                return true;
        }
    }
    printk(KERN_ERR "idx = %d, offset = %zu\n", idx, i->seg_offset);
    printk(KERN_ERR "curbuf = %d, nrbufs = %d, buffers = %d\n", int(p->curbuf), int(p->nrbufs),
           int(p->buffers));
    for (unsigned s = 0; s < p->buffers; s++)
        printk(KERN_ERR "[%p %p %d %d]\n", p->bufs[s].ops, p->bufs[s].page, int(p->bufs[s].offset),
               int(p->bufs[s].len));
    WARN_ON(1);
    return false;
}

// Where new data would start: in the current slot when it is the iterator's own page with
// room left, else at offset 0 of the next slot (idx itself while nothing was written).
void pipe_data_start(const iov_iter* i, unsigned* idxp, size_t* offp)
{
    const pipe* p = i->pipe;
    unsigned idx = unsigned(i->idx);
    size_t off = i->seg_offset;
    if (off && (!slot_is_owned(&p->bufs[idx]) || off >= PAGE_SIZE)) {
        idx = slot_next(p, idx);
        off = 0;
    }
    *idxp = idx;
    *offp = off;
}

// Slots from the data start to the end of the free space.
unsigned pipe_space_from(const pipe* p, size_t start_off)
{
    return p->buffers - p->nrbufs + (start_off ? 1 : 0);
}

// Makes room for up to `size` bytes (at most count) from the data start, which it returns in
// *idxp and *offp, allocating a page for each free slot it takes. Stops short when the ring
// is full or a page cannot be had; returns the bytes that have room.
size_t pipe_iter_push(iov_iter* i, size_t size, unsigned* idxp, size_t* offp)
{
    pipe* p = i->pipe;
    unsigned idx;
    size_t off;
    pipe_data_start(i, &idx, &off);
    *idxp = idx;
    *offp = off;
    size = min(size, i->count);
    if (!size)
        return 0;
    size_t left = size;
    if (off) {
        pipe_buffer* buf = &p->bufs[idx];
        if (left <= PAGE_SIZE - off) {
            buf->len += unsigned(left);
            return size;
        }
        buf->len = unsigned(PAGE_SIZE - buf->offset);
        left -= PAGE_SIZE - off;
        idx = slot_next(p, idx);
    }
    while ((idx != p->curbuf || !p->nrbufs) && !p->bufs[idx].ops) {
        page* pg = __alloc_pages_nodemask(GFP_USER, 0, 0, nullptr);
        if (!pg)
            break;
        pipe_buffer* buf = &p->bufs[idx];
        buf->page = pg;
        buf->offset = 0;
        buf->len = unsigned(min(left, size_t(PAGE_SIZE)));
        buf->ops = &iter_page_buf_ops;
        buf->flags = 0;
        buf->private_data = 0;
        p->nrbufs++;
        left -= buf->len;
        if (!left)
            break;
        idx = slot_next(p, idx);
    }
    return size - left;
}

// The copy into a pipe: `fill` (destination, length, offset in the copy) writes each piece;
// the iterator ends at the last slot written.
template <typename Fill>
size_t pipe_iter_fill(iov_iter* i, size_t bytes, Fill&& fill)
{
    if (!pipe_iter_sane(i))
        return 0;
    pipe* p = i->pipe;
    unsigned idx;
    size_t off;
    size_t n = pipe_iter_push(i, bytes, &idx, &off);
    for (size_t done = 0; done < n; idx = slot_next(p, idx), off = 0) {
        size_t chunk = min(n - done, size_t(PAGE_SIZE - off));
        fill(page_ptr(p->bufs[idx].page, off), chunk, done);
        i->idx = int(idx);
        i->seg_offset = off + chunk;
        done += chunk;
    }
    i->count -= n;
    return n;
}

// Lends the page by reference: a range that continues the current slot's range of the same
// page grows that slot, any other takes the next slot.
size_t pipe_iter_lend(page* pg, size_t offset, size_t bytes, iov_iter* i)
{
    pipe* p = i->pipe;
    bytes = min(bytes, i->count);
    if (!bytes || !pipe_iter_sane(i))
        return 0;
    unsigned idx = unsigned(i->idx);
    pipe_buffer* buf = &p->bufs[idx];
    if (i->seg_offset) {
        if (offset == i->seg_offset && buf->page == pg) {
            buf->len += unsigned(bytes);
            i->seg_offset += bytes;
            i->count -= bytes;
            return bytes;
        }
        idx = slot_next(p, idx);
        buf = &p->bufs[idx];
    }
    if (idx == p->curbuf && p->nrbufs)
        return 0;
    get_page(pg);
    buf->page = pg;
    buf->offset = unsigned(offset);
    buf->len = unsigned(bytes);
    buf->ops = &cache_page_buf_ops;
    buf->flags = 0;
    buf->private_data = 0;
    p->nrbufs++;
    i->idx = int(idx);
    i->seg_offset = offset + bytes;
    i->count -= bytes;
    return bytes;
}

// Drops what lies beyond the position: the current slot keeps its data up to seg_offset and
// every later slot of the iterator is released.
void pipe_iter_truncate(iov_iter* i)
{
    pipe* p = i->pipe;
    unsigned slots = pipe_iter_slots(i);
    if (!slots)
        return;
    unsigned idx = pipe_slot_index(p, unsigned(i->idx));
    unsigned keep = pipe_iter_rel(i, idx);
    if (i->seg_offset) {
        if (keep >= slots)
            return;  // not one of its slots: nothing here is the iterator's to drop
        pipe_buffer* buf = &p->bufs[idx];
        buf->len = i->seg_offset > buf->offset ? unsigned(i->seg_offset - buf->offset) : 0;
        keep++;
    }
    unsigned s = pipe_slot_index(p, unsigned(i->start_slot) + keep);
    for (unsigned n = keep; n < slots; n++, s = slot_next(p, s)) {
        pipe_slot_release(p, &p->bufs[s]);
        p->nrbufs--;
    }
}

void pipe_iter_advance(iov_iter* i, size_t size)
{
    pipe* p = i->pipe;
    size = min(size, i->count);
    if (size) {
        unsigned slots = pipe_iter_slots(i);
        unsigned idx = pipe_slot_index(p, unsigned(i->idx));
        unsigned rel = pipe_iter_rel(i, idx);
        // Counted from the start of the current slot's data.
        size_t left = size;
        if (i->seg_offset && i->seg_offset > p->bufs[idx].offset)
            left += i->seg_offset - p->bufs[idx].offset;
        bool placed = false;
        for (; slots && rel < slots; rel++, idx = slot_next(p, idx)) {
            pipe_buffer* buf = &p->bufs[idx];
            if (left <= buf->len) {
                i->idx = int(idx);
                i->seg_offset = buf->offset + left;
                placed = true;
                break;
            }
            left -= buf->len;
        }
        // Past the iterator's data: stop at its end rather than walk into free slots.
        if (WARN_ON_ONCE(!placed) && slots) {
            unsigned last = pipe_slot_index(p, unsigned(i->start_slot) + slots - 1);
            i->idx = int(last);
            i->seg_offset = size_t(p->bufs[last].offset) + p->bufs[last].len;
        }
    }
    i->count -= size;
    pipe_iter_truncate(i);
}

void pipe_iter_revert(iov_iter* i, size_t unroll)
{
    pipe* p = i->pipe;
    i->count += unroll;
    unsigned slots = pipe_iter_slots(i);
    unsigned idx = pipe_slot_index(p, unsigned(i->idx));
    size_t off = i->seg_offset;
    unsigned rel = pipe_iter_rel(i, idx);
    if (!off || !slots || rel >= slots) {
        // Nothing of the iterator's lies before the position.
        WARN_ON_ONCE(unroll);
    } else {
        for (;;) {
            pipe_buffer* buf = &p->bufs[idx];
            size_t n = off > buf->offset ? off - buf->offset : 0;
            if (unroll < n) {
                off -= unroll;
                break;
            }
            unroll -= n;
            if (!rel) {
                // Back at the start slot: never into the data that was there before.
                WARN_ON_ONCE(unroll);
                off = 0;
                break;
            }
            idx = slot_prev(p, idx);
            rel--;
            off = size_t(p->bufs[idx].offset) + p->bufs[idx].len;
        }
        i->idx = int(idx);
        i->seg_offset = off;
    }
    pipe_iter_truncate(i);
}

inline size_t pages_spanned(size_t bytes) { return (bytes + PAGE_SIZE - 1) / PAGE_SIZE; }

// Room for at most `maxsize` bytes in at most `maxpages` pages from the data start.
size_t pipe_iter_capacity(const iov_iter* i, size_t maxsize, size_t maxpages, size_t start_off)
{
    size_t slots = min(size_t(pipe_space_from(i->pipe, start_off)), maxpages);
    size_t cap = slots * PAGE_SIZE > start_off ? slots * PAGE_SIZE - start_off : 0;
    return min(maxsize, cap);
}

// Makes room for `want` bytes and takes a reference on each page of the slots it covers.
ssize_t pipe_iter_take_pages(iov_iter* i, size_t want, page** pages, size_t* start)
{
    pipe* p = i->pipe;
    unsigned idx;
    size_t n = pipe_iter_push(i, want, &idx, start);
    if (!n)
        return -EFAULT;
    for (size_t k = pages_spanned(n + *start); k; k--, idx = slot_next(p, idx)) {
        get_page(p->bufs[idx].page);
        *pages++ = p->bufs[idx].page;
    }
    return ssize_t(n);
}

ssize_t pipe_iter_get_pages(iov_iter* i, page** pages, size_t maxsize, unsigned maxpages,
                            size_t* start)
{
    if (!pipe_iter_sane(i))
        return -EFAULT;
    unsigned idx;
    pipe_data_start(i, &idx, start);
    return pipe_iter_take_pages(i, pipe_iter_capacity(i, maxsize, maxpages, *start), pages, start);
}

ssize_t pipe_iter_get_pages_alloc(iov_iter* i, page*** pages, size_t maxsize, size_t* start)
{
    *pages = nullptr;
    if (!pipe_iter_sane(i))
        return -EFAULT;
    unsigned idx;
    pipe_data_start(i, &idx, start);
    size_t want = pipe_iter_capacity(i, min(maxsize, i->count), ~size_t(0), *start);
    if (!want)
        return -EFAULT;
    size_t bytes;
    if (__builtin_mul_overflow(pages_spanned(want + *start), sizeof(page*), &bytes))
        return -ENOMEM;
    page** array = static_cast<page**>(kvmalloc(bytes, GFP_KERNEL));
    if (!array)
        return -ENOMEM;
    ssize_t res = pipe_iter_take_pages(i, want, array, start);
    if (res <= 0)
        kvfree(array);
    else
        *pages = array;
    return res;
}

int pipe_iter_npages(const iov_iter* i, int maxpages)
{
    if (!pipe_iter_sane(i))
        return 0;
    unsigned idx;
    size_t off;
    pipe_data_start(i, &idx, &off);
    return min(int(pipe_space_from(i->pipe, off)), maxpages);
}

unsigned long pipe_iter_alignment(const iov_iter* i)
{
    const pipe* p = i->pipe;
    size_t size = i->count;
    int idx = i->idx;
    if (i->seg_offset && idx >= 0 && unsigned(idx) < p->buffers &&
        slot_is_owned(&p->bufs[idx]))
        return size | i->seg_offset;
    return size;
}

}  // namespace

void iov_iter_kvec(iov_iter* i, unsigned direction, const kernel_vec* kvec, unsigned long nr_segs,
                   size_t count)
{
    iov_iter_mask_direction(direction);
    iter_start(i, ITER_KIND_KERNEL | direction, nr_segs, count);
    i->kvec = kvec;
}

void iov_iter_bvec(iov_iter* i, unsigned direction, const bvec* bvec, unsigned long nr_segs,
                   size_t count)
{
    iov_iter_mask_direction(direction);
    iter_start(i, ITER_KIND_PAGES | direction, nr_segs, count);
    i->bvec = bvec;
}

void iov_iter_pipe(iov_iter* i, unsigned direction, pipe* p, size_t count)
{
    BUG_ON(direction != ITER_DIR_IN);
    bool full = p->nrbufs >= p->buffers;
    WARN_ON(full);
    iter_start(i, ITER_KIND_PIPE | ITER_DIR_IN, 0, count);
    i->pipe = p;
    i->idx = int((p->curbuf + p->nrbufs) & (p->buffers - 1));
    // Over a full pipe nothing can be appended, and none of the slots are the iterator's.
    i->start_slot = full ? PIPE_ITER_NO_ROOM : i->idx;
}

void iov_iter_discard(iov_iter* i, unsigned direction, size_t count)
{
    BUG_ON(direction != ITER_DIR_IN);
    iter_start(i, ITER_KIND_DISCARD | ITER_DIR_IN, 0, count);
    i->vec = nullptr;
}

int import_single_range(int rw, void __user* buf, size_t len, iovec* iov, iov_iter* i)
{
    if (len > IO_MAX_BYTES)
        len = IO_MAX_BYTES;
    // One read of the address limit serves the range check and the iterator's kind.
    unsigned long limit = get_addr_limit();
    if (unlikely(!user_range_ok_for(buf, len, limit)))
        return -EFAULT;
    iov->iov_base = buf;
    iov->iov_len = len;
    iov_iter_init_for_limit(i, unsigned(rw), iov, 1, len, limit == KERNEL_ADDR_LIMIT);
    return 0;
}

ssize_t import_iovec(int type, const iovec __user* uvector, unsigned long nr_segs,
                     unsigned long fast_segs, iovec** iov, iov_iter* i)
{
    iovec* fast = *iov;
    iovec* used;
    ssize_t n = copy_check_user_iovec(type, uvector, nr_segs, fast_segs, fast, &used);
    if (n < 0) {
        if (used != fast)
            kfree(used);
        *iov = nullptr;
        return n;
    }
    iov_iter_init(i, unsigned(type), used, nr_segs, size_t(n));
    // The caller frees exactly *iov: nothing when its own array was enough.
    *iov = used == fast ? nullptr : used;
    return n;
}

const void* dup_iter(iov_iter* new_iter, iov_iter* old, gfp_t gfp)
{
    *new_iter = *old;
    if (WARN_ON(iov_iter_is_pipe(new_iter)))
        return nullptr;
    if (iov_iter_is_discard(new_iter))
        return nullptr;
    if (iov_iter_is_bvec(new_iter)) {
        size_t bytes;
        if (__builtin_mul_overflow(new_iter->seg_count, sizeof(bvec), &bytes))
            return nullptr;
        return new_iter->bvec = static_cast<const bvec*>(kmemdup(new_iter->bvec, bytes, gfp));
    }
    // User and kernel vectors share one layout.
    size_t bytes;
    if (__builtin_mul_overflow(new_iter->seg_count, sizeof(iovec), &bytes))
        return nullptr;
    return new_iter->vec = static_cast<const iovec*>(kmemdup(new_iter->vec, bytes, gfp));
}

namespace {

__noinline size_t copy_to_iter_walk(const char* from, size_t bytes, iov_iter* i)
{
    if (iov_iter_is_pipe(i))
        return pipe_iter_fill(i, bytes,
                              [&](char* to, size_t len, size_t off) { memcpy(to, from + off, len); });
    return iterate(
        i, bytes, true,
        [&](char __user* to, size_t len, size_t off) { return len - _copy_to_user(to, from + off, len); },
        [&](char* to, size_t len, size_t off) { memcpy(to, from + off, len); },
        [&](page* p, size_t po, size_t len, size_t off) { iter_copy_to_page(p, po, from + off, len); });
}

}  // namespace

size_t _copy_to_iter(const void* addr, size_t bytes, iov_iter* i)
{
    const char* from = static_cast<const char*>(addr);
    size_t done;
    if (copy_one_user_segment(i, bytes, true, &done,
                              [&](char __user* to, size_t len) { return _copy_to_user(to, from, len); }))
        return done;
    return copy_to_iter_walk(from, bytes, i);
}

namespace {

// The copy out of an iterator with the given copy steps: `ucopy` (to, user from, n) returns
// the bytes not copied; `kcopy` (to, from, n) and `pcopy` (to, page, offset, n) always copy
// all.
template <typename UserCopy, typename KernCopy, typename PageCopy>
size_t copy_from_iter_with(void* addr, size_t bytes, iov_iter* i, bool advance, UserCopy&& ucopy,
                           KernCopy&& kcopy, PageCopy&& pcopy)
{
    char* to = static_cast<char*>(addr);
    return iterate(
        i, bytes, advance,
        [&](const char __user* from, size_t len, size_t off) { return len - ucopy(to + off, from, len); },
        [&](char* from, size_t len, size_t off) { kcopy(to + off, from, len); },
        [&](page* p, size_t po, size_t len, size_t off) { pcopy(to + off, p, po, len); });
}

__noinline size_t copy_from_iter_walk(void* addr, size_t bytes, iov_iter* i, bool advance)
{
    return copy_from_iter_with(
        addr, bytes, i, advance,
        [](char* to, const char __user* from, size_t len) { return _copy_from_user(to, from, len); },
        [](char* to, const char* from, size_t len) { memcpy(to, from, len); },
        [](char* to, page* p, size_t po, size_t len) { iter_copy_from_page(to, p, po, len); });
}

size_t copy_from_iter_common(void* addr, size_t bytes, iov_iter* i, bool advance)
{
    size_t done;
    if (copy_one_user_segment(i, bytes, advance, &done, [&](const char __user* from, size_t len) {
            return _copy_from_user(addr, from, len);
        }))
        return done;
    return copy_from_iter_walk(addr, bytes, i, advance);
}

bool copy_from_iter_full_common(void* addr, size_t bytes, iov_iter* i)
{
    if (WARN_ON(iov_iter_is_pipe(i)))
        return false;
    if (unlikely(i->count < bytes))
        return false;
    if (iov_iter_is_discard(i)) {
        iov_iter_advance(i, bytes);
        return true;
    }
    // A whole transfer within one user segment moves the iterator itself; it stays put when
    // the copy comes up short.
    size_t done;
    if (copy_one_user_segment(i, bytes, false, &done, [&](const char __user* from, size_t len) {
            return _copy_from_user(addr, from, len);
        })) {
        if (done != bytes)
            return false;
        advance_in_user_segment(i, bytes);
        return true;
    }
    if (copy_from_iter_walk(addr, bytes, i, false) != bytes)
        return false;
    iov_iter_advance(i, bytes);
    return true;
}

}  // namespace

size_t _copy_from_iter(void* addr, size_t bytes, iov_iter* i)
{
    if (WARN_ON(iov_iter_is_pipe(i)))
        return 0;
    return copy_from_iter_common(addr, bytes, i, true);
}

// No cache-bypassing stores on the e500: the ranges were checked when the vectors were
// imported, so only the copy remains, which is the ordinary one.
size_t _copy_from_iter_nocache(void* addr, size_t bytes, iov_iter* i)
{
    return _copy_from_iter(addr, bytes, i);
}

// The destination is written back to memory chunk by chunk, as each is copied.
size_t _copy_from_iter_flushcache(void* addr, size_t bytes, iov_iter* i)
{
    if (WARN_ON(iov_iter_is_pipe(i)))
        return 0;
    return copy_from_iter_with(
        addr, bytes, i, true,
        [](char* to, const char __user* from, size_t len) { return copy_from_user_with_flush(to, from, len); },
        [](char* to, const char* from, size_t len) { memcpy_flushcache(to, from, len); },
        [](char* to, page* p, size_t po, size_t len) { memcpy_flushcache(to, page_ptr(p, po), len); });
}

bool _copy_from_iter_full(void* addr, size_t bytes, iov_iter* i)
{
    return copy_from_iter_full_common(addr, bytes, i);
}

bool _copy_from_iter_full_nocache(void* addr, size_t bytes, iov_iter* i)
{
    return copy_from_iter_full_common(addr, bytes, i);
}

namespace {

// One kernel-to-kernel chunk of a checksumming copy, its sum joined at `off`.
inline u32 csum_copy_chunk(u32 sum, const void* from, void* to, size_t len, size_t off)
{
    return csum_block_add_copy(sum, csum_partial_copy_generic(from, to, len, 0, nullptr, nullptr), off);
}

// Copies from the iterator with a checksum, starting the offsets at 0; `advance` as in the
// plain copy. A user chunk that faults is not counted and ends the walk.
size_t csum_copy_from_iter_common(void* addr, size_t bytes, u32* csum, iov_iter* i, bool advance)
{
    char* to = static_cast<char*>(addr);
    u32 sum = *csum;
    size_t done = iterate(
        i, bytes, advance,
        [&](const char __user* from, size_t len, size_t off) -> size_t {
            int err;
            u32 chunk = csum_and_copy_from_user(from, to + off, long(len), 0, &err);
            if (err)
                return 0;
            sum = csum_block_add_copy(sum, chunk, off);
            return len;
        },
        [&](char* from, size_t len, size_t off) { sum = csum_copy_chunk(sum, from, to + off, len, off); },
        [&](page* p, size_t po, size_t len, size_t off) {
            sum = csum_copy_chunk(sum, page_ptr(p, po), to + off, len, off);
        });
    *csum = sum;
    return done;
}

}  // namespace

size_t csum_and_copy_to_iter(const void* addr, size_t bytes, csum_state* state, iov_iter* i)
{
    // A discard has no bytes to sum.
    if (WARN_ON(iov_iter_is_discard(i)))
        return 0;
    const char* from = static_cast<const char*>(addr);
    u32 sum = state->csum;
    const size_t base = state->off;
    if (iov_iter_is_pipe(i)) {
        size_t done = pipe_iter_fill(i, bytes, [&](char* to, size_t len, size_t off) {
            sum = csum_copy_chunk(sum, from + off, to, len, base + off);
        });
        state->csum = sum;
        state->off = base + done;
        return done;
    }
    size_t done = iterate(
        i, bytes, true,
        [&](char __user* to, size_t len, size_t off) -> size_t {
            int err;
            u32 chunk = csum_and_copy_to_user(from + off, to, long(len), 0, &err);
            if (err)
                return 0;
            sum = csum_block_add_copy(sum, chunk, base + off);
            return len;
        },
        [&](char* to, size_t len, size_t off) { sum = csum_copy_chunk(sum, from + off, to, len, base + off); },
        [&](page* p, size_t po, size_t len, size_t off) {
            sum = csum_copy_chunk(sum, from + off, page_ptr(p, po), len, base + off);
        });
    state->csum = sum;
    state->off = base + done;
    return done;
}

size_t csum_and_copy_from_iter(void* addr, size_t bytes, u32* csum, iov_iter* i)
{
    if (WARN_ON(iov_iter_is_pipe(i) || iov_iter_is_discard(i)))
        return 0;
    return csum_copy_from_iter_common(addr, bytes, csum, i, true);
}

bool csum_and_copy_from_iter_full(void* addr, size_t bytes, u32* csum, iov_iter* i)
{
    if (WARN_ON(iov_iter_is_pipe(i) || iov_iter_is_discard(i)))
        return false;
    if (unlikely(i->count < bytes))
        return false;
    // All or nothing: the sum and the position change only when every byte came.
    u32 sum = *csum;
    if (csum_copy_from_iter_common(addr, bytes, &sum, i, false) != bytes)
        return false;
    *csum = sum;
    iov_iter_advance(i, bytes);
    return true;
}

size_t iov_iter_zero(size_t bytes, iov_iter* i)
{
    if (iov_iter_is_pipe(i))
        return pipe_iter_fill(i, bytes, [](char* to, size_t len, size_t) { memset(to, 0, len); });
    static const char zeroes[64] = {};
    return iterate(
        i, bytes, true,
        [&](char __user* to, size_t len, size_t off) {
            // User memory takes the zeroes from a small buffer, a piece at a time.
            size_t done = 0;
            while (done < len) {
                size_t l = min(len - done, sizeof(zeroes));
                size_t left = _copy_to_user(to + done, zeroes, l);
                done += l - left;
                if (left)
                    break;
            }
            return done;
        },
        [&](char* to, size_t len, size_t off) { memset(to, 0, len); },
        [&](page* p, size_t po, size_t len, size_t off) { iter_zero_page(p, po, len); });
}

size_t hash_and_copy_to_iter(const void* addr, size_t bytes, ahash_req* hash, iov_iter* i)
{
    size_t copied = check_copy_size(addr, bytes, true) ? _copy_to_iter(addr, bytes, i) : 0;
    scatterlist sg;
    if (copied)
        sg_init_one(&sg, addr, unsigned(copied));
    else
        sg_init_table(&sg, 1);
    ahash_request_set_crypt(hash, &sg, nullptr, unsigned(copied));
    (void)crypto_ahash_update(hash);
    return copied;
}

namespace {

// The pipe kind lends the page instead of copying it, after the same check. Out of line, so
// that the copies (every read of a pipe or a cached file) keep no registers for it.
__noinline size_t lend_page_to_pipe_iter(page* p, size_t offset, size_t bytes, iov_iter* i)
{
    if (!check_copy_size(page_ptr(p, offset), bytes, true))
        return 0;
    return pipe_iter_lend(p, offset, bytes, i);
}

}  // namespace

size_t copy_page_to_iter(page* p, size_t offset, size_t bytes, iov_iter* i)
{
    if (unlikely(!page_copy_sane(p, offset, bytes))) {
        WARN_ON(1);
        return 0;
    }
    if (iov_iter_is_pipe(i))
        return lend_page_to_pipe_iter(p, offset, bytes, i);
    // Every page has a permanent address, so each kind copies straight from it.
    const char* kaddr = page_ptr(p, offset);
    if (!check_copy_size(kaddr, bytes, true))
        return 0;
    return _copy_to_iter(kaddr, bytes, i);
}

size_t copy_page_from_iter(page* p, size_t offset, size_t bytes, iov_iter* i)
{
    if (unlikely(!page_copy_sane(p, offset, bytes))) {
        WARN_ON(1);
        return 0;
    }
    if (WARN_ON(iov_iter_is_pipe(i) || iov_iter_is_discard(i)))
        return 0;
    // The pipe kind is refused above: the copy itself, without _copy_from_iter's second look.
    return copy_from_iter_common(page_ptr(p, offset), bytes, i, true);
}

bool page_copy_sane_compound(page* p, size_t end)
{
    page* head = compound_head(p);
    end += size_t(p - head) << PAGE_SHIFT;
    return end <= (PAGE_SIZE << compound_order(head));
}

size_t iov_iter_copy_from_user_atomic(page* p, iov_iter* i, unsigned long offset, size_t bytes)
{
    if (unlikely(!page_copy_sane(p, offset, bytes))) {
        WARN_ON(1);
        return 0;
    }
    if (WARN_ON(iov_iter_is_pipe(i) || iov_iter_is_discard(i)))
        return 0;
    char* kaddr = static_cast<char*>(kmap_atomic(p));
    size_t done = copy_from_iter_common(kaddr + offset, bytes, i, false);
    kunmap_atomic(kaddr);
    return done;
}

void iov_iter_advance(iov_iter* i, size_t bytes)
{
    if (iov_iter_is_pipe(i)) {
        pipe_iter_advance(i, bytes);
        return;
    }
    if (iov_iter_is_discard(i)) {
        // The caller never advances a discard iterator past its count.
        i->count -= bytes;
        i->seg_offset += bytes;
        return;
    }
    auto none = [](auto, size_t len, size_t) { return len; };
    iterate(i, bytes, true, none, [](char*, size_t, size_t) {},
            [](page*, size_t, size_t, size_t) {});
}

void iov_iter_revert(iov_iter* i, size_t bytes)
{
    if (!bytes)
        return;
    if (WARN_ON(bytes > IO_MAX_BYTES))
        return;
    if (iov_iter_is_pipe(i)) {
        pipe_iter_revert(i, bytes);
        return;
    }
    i->count += bytes;
    if (iov_iter_is_discard(i))
        return;
    if (bytes <= i->seg_offset) {
        i->seg_offset -= bytes;
        return;
    }
    bytes -= i->seg_offset;
    // Step back whole segments until the rest lies within one.
    if (iov_iter_is_bvec(i)) {
        const bvec* b = i->bvec;
        for (;;) {
            b--;
            i->seg_count++;
            if (bytes <= b->len) {
                i->bvec = b;
                i->seg_offset = b->len - bytes;
                return;
            }
            bytes -= b->len;
        }
    }
    const iovec* v = i->vec;
    for (;;) {
        v--;
        i->seg_count++;
        if (bytes <= v->iov_len) {
            i->vec = v;
            i->seg_offset = v->iov_len - bytes;
            return;
        }
        bytes -= v->iov_len;
    }
}

// The segment counted is the first with bytes left: the position may stand on empty ones
// (the walk steps over them only when it moves), and a retry cut to an empty segment would
// move nothing again.
size_t iov_iter_single_seg_count(const iov_iter* i)
{
    if (iov_iter_is_pipe(i) || iov_iter_is_discard(i) || i->seg_count == 1 || !i->count)
        return i->count;
    size_t skip = i->seg_offset;
    for (unsigned long s = 0; s < i->seg_count; s++, skip = 0) {
        size_t len = (iov_iter_is_bvec(i) ? size_t(i->bvec[s].len) : i->vec[s].iov_len) - skip;
        if (len)
            return min(i->count, len);
    }
    return i->count;
}

int iov_iter_fault_in_readable(iov_iter* i, size_t bytes)
{
    if (!iter_is_iovec(i))
        return 0;
    int err = 0;
    iov_iter pos = *i;
    iterate(
        &pos, bytes, false,
        [&](const char __user* base, size_t len, size_t) -> size_t {
            unsigned long a = reinterpret_cast<unsigned long>(base);
            unsigned long end;
            if (__builtin_add_overflow(a, len, &end)) {
                err = -EFAULT;
                return 0;
            }
            // One byte of every page the range touches.
            for (unsigned long p = a; p < end; p = (p & PAGE_MASK) + PAGE_SIZE) {
                char c;
                if (_copy_from_user(&c, reinterpret_cast<const void __user*>(p), 1)) {
                    err = -EFAULT;
                    return 0;
                }
                if ((p & PAGE_MASK) + PAGE_SIZE < p)
                    break;  // the last page of the address space
            }
            return len;
        },
        [](char*, size_t, size_t) {}, [](page*, size_t, size_t, size_t) {});
    return err;
}

unsigned long iov_iter_alignment(const iov_iter* i)
{
    if (iov_iter_is_pipe(i))
        return pipe_iter_alignment(i);
    // A discard has no buffers to align.
    if (iov_iter_is_discard(i))
        return 0;
    unsigned long res = 0;
    iov_iter pos = *i;
    iterate(
        &pos, pos.count, false,
        [&](const char __user* base, size_t len, size_t) {
            res |= reinterpret_cast<unsigned long>(base) | len;
            return len;
        },
        [&](char* base, size_t len, size_t) { res |= reinterpret_cast<unsigned long>(base) | len; },
        [&](page*, size_t po, size_t len, size_t) { res |= po | len; });
    return res;
}

unsigned long iov_iter_gap_alignment(const iov_iter* i)
{
    if (WARN_ON(iov_iter_is_pipe(i) || iov_iter_is_discard(i)))
        return ~0UL;
    unsigned long res = 0;
    size_t size = i->count;
    auto step = [&](unsigned long start, size_t len, size_t off) {
        size_t remaining = size - off;
        res |= (res ? start : 0) | (remaining != len ? remaining : 0);
    };
    iov_iter pos = *i;
    iterate(
        &pos, size, false,
        [&](const char __user* base, size_t len, size_t off) {
            step(reinterpret_cast<unsigned long>(base), len, off);
            return len;
        },
        [&](char* base, size_t len, size_t off) { step(reinterpret_cast<unsigned long>(base), len, off); },
        [&](page*, size_t po, size_t len, size_t off) { step(po, len, off); });
    return res;
}

int iov_iter_npages(const iov_iter* i, int maxpages)
{
    if (!i->count || iov_iter_is_discard(i))
        return 0;
    if (iov_iter_is_pipe(i))
        return pipe_iter_npages(i, maxpages);
    int npages = 0;
    auto span = [&](unsigned long a, size_t len) {
        npages += int(((a + len + PAGE_SIZE - 1) >> PAGE_SHIFT) - (a >> PAGE_SHIFT));
    };
    iov_iter pos = *i;
    iterate(
        &pos, pos.count, false,
        [&](const char __user* base, size_t len, size_t) -> size_t {
            if (npages >= maxpages)
                return 0;  // enough: ends the walk
            span(reinterpret_cast<unsigned long>(base), len);
            return len;
        },
        [&](char* base, size_t len, size_t) {
            if (npages < maxpages)
                span(reinterpret_cast<unsigned long>(base), len);
        },
        [&](page*, size_t, size_t, size_t) { npages++; });
    return min(npages, maxpages);
}

namespace {

// The first non-empty piece under the current position, at most `limit` bytes: a user address
// or a page piece. False when nothing is left.
struct first_piece {
    unsigned long addr;  // user vectors: the user address
    page* pg;            // page segments: the page, `addr` then the offset in it
    size_t len;
};

bool find_first_piece(const iov_iter* i, size_t limit, first_piece* out)
{
    size_t n = min(limit, i->count);
    if (!n)
        return false;
    size_t skip = i->seg_offset;
    for (unsigned long s = 0; s < i->seg_count; s++, skip = 0) {
        if (iov_iter_is_bvec(i)) {
            const bvec& b = i->bvec[s];
            if (skip >= b.len)
                continue;
            size_t o = size_t(b.offset) + skip;
            out->pg = b.page + o / PAGE_SIZE;
            out->addr = o % PAGE_SIZE;
            out->len = min(min(size_t(b.len) - skip, size_t(PAGE_SIZE - out->addr)), n);
            return true;
        }
        const iovec& v = i->vec[s];
        if (skip >= v.iov_len)
            continue;
        out->pg = nullptr;
        out->addr = reinterpret_cast<unsigned long>(v.iov_base) + skip;
        out->len = min(v.iov_len - skip, n);
        return true;
    }
    return false;
}

bool get_pages_supported(const iov_iter* i)
{
    // Kernel vectors have no pages to lend: their memory may not be page-backed.
    return !iov_iter_is_kvec(i) && !iov_iter_is_discard(i);
}

// Pages the user piece spans once cut to maxpages, and the bytes of them it covers from
// *start.
size_t user_span(const first_piece& f, unsigned maxpages, size_t* start, size_t* len)
{
    *start = f.addr % PAGE_SIZE;
    size_t l = f.len + *start;
    if (pages_spanned(l) > maxpages)
        l = size_t(maxpages) * PAGE_SIZE;
    *len = l;
    return pages_spanned(l);
}

ssize_t pin_user_piece(const iov_iter* i, const first_piece& f, size_t npages, size_t start,
                       size_t len, page** pages)
{
    // A destination's pages are written by the I/O.
    unsigned flags = iov_iter_rw(i) == ITER_DIR_IN ? FOLL_WRITE : 0;
    int pinned = get_user_pages_fast(f.addr & PAGE_MASK, int(npages), flags, pages);
    if (pinned < 0)
        return pinned;
    if (unlikely(pinned == 0))
        return -EFAULT;  // would otherwise read as a negative byte count
    if (size_t(pinned) == npages)
        return ssize_t(len - start);
    return ssize_t(size_t(pinned) * PAGE_SIZE - start);
}

}  // namespace

ssize_t iov_iter_get_pages(iov_iter* i, page** pages, size_t maxsize, unsigned maxpages,
                           size_t* start)
{
    if (!get_pages_supported(i))
        return -EFAULT;
    if (iov_iter_is_pipe(i))
        return pipe_iter_get_pages(i, pages, maxsize, maxpages, start);
    first_piece f;
    // No room in the caller's array is no pages, not a write past it.
    if (!maxpages || !find_first_piece(i, maxsize, &f))
        return 0;
    if (f.pg) {
        get_page(f.pg);
        pages[0] = f.pg;
        *start = f.addr;
        return ssize_t(f.len);
    }
    size_t len;
    size_t npages = user_span(f, maxpages, start, &len);
    return pin_user_piece(i, f, npages, *start, len, pages);
}

ssize_t iov_iter_get_pages_alloc(iov_iter* i, page*** pages, size_t maxsize, size_t* start)
{
    *pages = nullptr;
    if (!get_pages_supported(i))
        return -EFAULT;
    if (iov_iter_is_pipe(i))
        return pipe_iter_get_pages_alloc(i, pages, maxsize, start);
    first_piece f;
    if (!find_first_piece(i, maxsize, &f))
        return 0;
    size_t len = 0;
    size_t npages = f.pg ? 1 : user_span(f, UINT_MAX, start, &len);
    size_t bytes;
    if (__builtin_mul_overflow(npages, sizeof(page*), &bytes))
        return -ENOMEM;
    page** array = static_cast<page**>(kvmalloc(bytes, GFP_KERNEL));
    if (!array)
        return -ENOMEM;
    if (f.pg) {
        get_page(f.pg);
        array[0] = f.pg;
        *start = f.addr;
        *pages = array;
        return ssize_t(f.len);
    }
    ssize_t res = pin_user_piece(i, f, npages, *start, len, array);
    if (res < 0) {
        kvfree(array);
        return res;
    }
    *pages = array;
    return res;
}

int iov_iter_for_each_range(iov_iter* i, size_t bytes, int (*f)(kernel_vec* vec, void* context),
                            void* context)
{
    if (!bytes)
        return 0;
    if (!iov_iter_is_kvec(i) && !iov_iter_is_bvec(i))
        return -EINVAL;
    // A negative result ends the calls: a later success must not hide the failure.
    int err = 0;
    iov_iter pos = *i;
    iterate(
        &pos, bytes, false, [](const char __user*, size_t len, size_t) { return len; },
        [&](char* base, size_t len, size_t) {
            kernel_vec w = {base, len};
            if (err >= 0)
                err = f(&w, context);
        },
        [&](page* p, size_t po, size_t len, size_t) {
            if (err < 0)
                return;
            kernel_vec w = {static_cast<char*>(kmap(p)) + po, len};
            err = f(&w, context);
            kunmap(p);
        });
    return err;
}

}  // namespace varnu
