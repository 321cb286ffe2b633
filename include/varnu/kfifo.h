// FIFO buffers: a ring of a power-of-two number of fixed-size elements with free-running in
// and out counters, so that one producer and one consumer need no lock. Each side copies the
// data before it advances its own counter. Several producers (or consumers) serialise among
// themselves.
//
// Record FIFOs are byte FIFOs whose entries are variable-length records behind a one- or
// two-byte length header, low byte first.
#pragma once

#include <varnu/compiler.h>
#include <varnu/gfp.h>
#include <varnu/types.h>


namespace varnu {

struct scatterlist;

struct kfifo {
    unsigned int in;         // elements ever written (wraps)
    unsigned int out;        // elements ever read (wraps)
    unsigned int mask;       // slots - 1; 0 for a FIFO without a buffer
    unsigned int elem_size;  // bytes per element
    void* data;
};

IMAGE_LAYOUT_ASSERT(sizeof(kfifo) == 20);

inline unsigned int kfifo_size(const kfifo* f) { return f->mask + 1; }
inline unsigned int kfifo_len(const kfifo* f) { return f->in - f->out; }
inline unsigned int kfifo_avail(const kfifo* f) { return kfifo_size(f) - kfifo_len(f); }
inline bool kfifo_is_empty(const kfifo* f) { return f->in == f->out; }
inline bool kfifo_is_full(const kfifo* f) { return kfifo_len(f) > f->mask; }
inline bool kfifo_initialized(const kfifo* f) { return f->mask != 0; }
// Only when neither side is working on the FIFO.
inline void kfifo_reset(kfifo* f) { f->in = f->out = 0; }

// Rounds size up to a power of two slots; 0, -EINVAL (fewer than 2 slots or no element
// size) or -ENOMEM.
[[nodiscard]] int __kfifo_alloc(kfifo* fifo, unsigned int size, size_t elem_size, gfp_t gfp);
void __kfifo_free(kfifo* fifo);
// Uses the caller's buffer of `size` bytes; the slot count is rounded down to a power of two.
[[nodiscard]] int __kfifo_init(kfifo* fifo, void* buffer, unsigned int size, size_t elem_size);

// Element FIFOs: lengths count elements.
unsigned int __kfifo_in(kfifo* fifo, const void* buf, unsigned int len);
unsigned int __kfifo_out(kfifo* fifo, void* buf, unsigned int len);
unsigned int __kfifo_out_peek(kfifo* fifo, void* buf, unsigned int len);
// Lengths in bytes; `copied` gets the bytes moved. -EFAULT when any element faulted; the
// elements moved before the fault stay moved.
[[nodiscard]] int __kfifo_from_user(kfifo* fifo, const void __user* from, unsigned long len, unsigned int* copied);
[[nodiscard]] int __kfifo_to_user(kfifo* fifo, void __user* to, unsigned long len, unsigned int* copied);

// Describe up to min(len, free) elements of free space at in (or min(len, used) at out) in
// at most n entries of the list, for a device to fill or drain; the result is the entries
// filled. The caller then advances in or out by the elements actually moved.
unsigned int __kfifo_dma_in_prepare(kfifo* fifo, scatterlist* sgl, int nents, unsigned int len);
unsigned int __kfifo_dma_out_prepare(kfifo* fifo, scatterlist* sgl, int nents, unsigned int len);

// Record FIFOs (header_size 1 or 2; anything else does nothing).
unsigned int __kfifo_max_r(unsigned int len, size_t header_size);
unsigned int __kfifo_len_r(kfifo* fifo, size_t header_size);
// Stores one record; 0 when it does not fit with its header. A record longer than the header
// can describe is cut to the longest one; the result is the stored length.
unsigned int __kfifo_in_r(kfifo* fifo, const void* buf, unsigned int len, size_t header_size);
unsigned int __kfifo_out_peek_r(kfifo* fifo, void* buf, unsigned int len, size_t header_size);
// Copies up to len bytes of the next record and consumes all of it.
unsigned int __kfifo_out_r(kfifo* fifo, void* buf, unsigned int len, size_t header_size);
void __kfifo_skip_r(kfifo* fifo, size_t header_size);
// Nothing is committed on a fault.
[[nodiscard]] int __kfifo_from_user_r(kfifo* fifo, const void __user* from, unsigned long len,
                                      unsigned int* copied, size_t header_size);
[[nodiscard]] int __kfifo_to_user_r(kfifo* fifo, void __user* to, unsigned long len, unsigned int* copied,
                                    size_t header_size);

// Record DMA: the prepare calls leave room for the header (in) or skip it (out); nents must
// not be 0. The finish calls write the header and publish the record, or consume it.
unsigned int __kfifo_dma_in_prepare_r(kfifo* fifo, scatterlist* sgl, int nents, unsigned int len,
                                      size_t header_size);
void __kfifo_dma_in_finish_r(kfifo* fifo, unsigned int len, size_t header_size);
unsigned int __kfifo_dma_out_prepare_r(kfifo* fifo, scatterlist* sgl, int nents, unsigned int len,
                                       size_t header_size);
void __kfifo_dma_out_finish_r(kfifo* fifo, size_t header_size);

}  // namespace varnu
