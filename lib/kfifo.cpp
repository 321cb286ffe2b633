// FIFO buffers.
//
// Slot arithmetic is a mask of the free-running counters, never a reduction modulo the size,
// so a full FIFO and an empty one are told apart without a spare slot. A copy is at most two
// memory copies: up to the end of the buffer, then from its start.
#include <varnu/atomic.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/kfifo.h>
#include <varnu/mm_types.h>
#include <varnu/scatterlist.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

inline unsigned int kfifo_unused(const kfifo* fifo) { return (fifo->mask + 1) - (fifo->in - fifo->out); }

inline bool valid_header(size_t header_size) { return header_size == 1 || header_size == 2; }

inline unsigned int rounddown_pow2(unsigned int x) { return x ? 1u << (31 - __builtin_clz(x)) : 0; }

// Byte position, first-part length and whole length of a copy of len elements at counter off.
struct span {
    unsigned int off;
    unsigned int first;
    unsigned int len;
};

inline span split(const kfifo* fifo, unsigned int len, unsigned int off)
{
    unsigned int size = fifo->mask + 1;
    unsigned int esize = fifo->elem_size;
    off &= fifo->mask;
    if (esize != 1) {
        off *= esize;
        size *= esize;
        len *= esize;
    }
    return {off, min(len, size - off), len};
}

void kfifo_put_elems(kfifo* fifo, const void* src, unsigned int len, unsigned int off)
{
    span s = split(fifo, len, off);
    char* data = static_cast<char*>(fifo->data);
    // A zero-length copy may come with a null buffer.
    if (s.len) {
        memcpy(data + s.off, src, s.first);
        memcpy(data, static_cast<const char*>(src) + s.first, s.len - s.first);
    }
    // The data is in place before the caller publishes the new in.
    smp_wmb();
}

void kfifo_get_elems(kfifo* fifo, void* dst, unsigned int len, unsigned int off)
{
    span s = split(fifo, len, off);
    const char* data = static_cast<const char*>(fifo->data);
    if (s.len) {
        memcpy(dst, data + s.off, s.first);
        memcpy(static_cast<char*>(dst) + s.first, data, s.len - s.first);
    }
    // The data is read before the caller frees the slots by advancing out.
    smp_wmb();
}

// Returns the elements not copied; `copied` gets the bytes that were.
unsigned int fifo_copy_from_user(kfifo* fifo, const void __user* from, unsigned int len, unsigned int off,
                            unsigned int* copied)
{
    span s = split(fifo, len, off);
    unsigned int esize = fifo->elem_size;
    const char* src = static_cast<const char*>(from);
    char* data = static_cast<char*>(fifo->data);
    unsigned long ret = user_copy_in(data + s.off, src, s.first);
    if (ret) {
        ret = div_round_up(ret + s.len - s.first, (unsigned long)esize);
    } else {
        ret = user_copy_in(data, src + s.first, s.len - s.first);
        if (ret)
            ret = div_round_up(ret, (unsigned long)esize);
    }
    smp_wmb();
    *copied = s.len - unsigned(ret) * esize;
    return unsigned(ret);
}

unsigned int fifo_copy_to_user(kfifo* fifo, void __user* to, unsigned int len, unsigned int off, unsigned int* copied)
{
    span s = split(fifo, len, off);
    unsigned int esize = fifo->elem_size;
    char* dst = static_cast<char*>(to);
    const char* data = static_cast<const char*>(fifo->data);
    unsigned long ret = user_copy_out(dst, data + s.off, s.first);
    if (ret) {
        ret = div_round_up(ret + s.len - s.first, (unsigned long)esize);
    } else {
        ret = user_copy_out(dst + s.first, data, s.len - s.first);
        if (ret)
            ret = div_round_up(ret, (unsigned long)esize);
    }
    smp_wmb();
    *copied = s.len - unsigned(ret) * esize;
    return unsigned(ret);
}

// The record length in the header at counter value `at`; each header byte has its own slot.
inline unsigned int peek_header(const kfifo* fifo, unsigned int at, size_t header_size)
{
    const u8* data = static_cast<const u8*>(fifo->data);
    unsigned int l = data[at & fifo->mask];
    if (header_size == 2)
        l |= unsigned(data[(at + 1) & fifo->mask]) << 8;
    return l;
}

inline void poke_header(kfifo* fifo, unsigned int n, size_t header_size)
{
    u8* data = static_cast<u8*>(fifo->data);
    data[fifo->in & fifo->mask] = u8(n);
    if (header_size == 2)
        data[(fifo->in + 1) & fifo->mask] = u8(n >> 8);
}

// The next record's length, never more than the bytes behind its header: a FIFO read with
// the wrong header size must not make a copy run past the buffer.
inline unsigned int next_record_len(const kfifo* fifo, size_t header_size)
{
    unsigned int used = fifo->in - fifo->out;
    if (used < header_size)
        return 0;
    return min(peek_header(fifo, fifo->out, header_size), used - unsigned(header_size));
}

// Describes [buf, buf + len) with as few entries as the physical layout allows: a run grows by
// whole pages while the next page is physically adjacent. Returns the entries filled and
// leaves *last at the last one.
unsigned int kfifo_describe_region(scatterlist* sgl, int nents, const void* buf, unsigned int len,
                                   scatterlist** last)
{
    if (nents <= 0 || len == 0 || !sgl)
        return 0;
    unsigned long addr = reinterpret_cast<unsigned long>(buf);
    unsigned long end = addr + len;
    unsigned int n = 0;
    for (;;) {
        unsigned long base = addr & PAGE_MASK;
        page* pg = virt_to_page(reinterpret_cast<void*>(base));
        unsigned long pfn = page_to_pfn(pg);
        unsigned long run_end = base + PAGE_SIZE;
        while (run_end < end &&
               page_to_pfn(virt_to_page(reinterpret_cast<void*>(run_end))) == pfn + ((run_end - base) >> PAGE_SHIFT))
            run_end += PAGE_SIZE;
        unsigned long seg_end = run_end < end ? run_end : end;
        sg_set_page(sgl, pg, unsigned(seg_end - addr), unsigned(addr - base));
        *last = sgl;
        n++;
        addr = seg_end;
        if (addr >= end || int(n) == nents)
            break;
        sgl = sg_next(sgl);
        if (!sgl)
            break;
    }
    return n;
}

// The len elements at counter value off, as up to two regions: to the buffer's end, then
// from its start with the remaining entries.
unsigned int kfifo_describe_space(kfifo* fifo, scatterlist* sgl, int nents, unsigned int len,
                                  unsigned int off)
{
    span s = split(fifo, len, off);
    char* data = static_cast<char*>(fifo->data);
    scatterlist* last = nullptr;
    unsigned int n = kfifo_describe_region(sgl, nents, data + s.off, s.first, &last);
    if (s.len > s.first && int(n) < nents) {
        scatterlist* rest = n ? sg_next(last) : sgl;
        n += kfifo_describe_region(rest, nents - int(n), data, s.len - s.first, &last);
    }
    return n;
}

}  // namespace

int __kfifo_alloc(kfifo* fifo, unsigned int size, size_t elem_size, gfp_t gfp)
{
    fifo->in = 0;
    fifo->out = 0;
    fifo->elem_size = unsigned(elem_size);
    fifo->data = nullptr;
    fifo->mask = 0;

    if (size < 2 || elem_size == 0 || elem_size > 0xffffffffUL)
        return -EINVAL;
    // More than 2^31 slots cannot be rounded up, let alone allocated.
    if (size > 0x80000000u)
        return -ENOMEM;
    size = 1u << (32 - __builtin_clz(size - 1));

    unsigned int bytes;
    if (__builtin_mul_overflow(size, unsigned(elem_size), &bytes))
        return -ENOMEM;
    fifo->data = kmalloc(bytes, gfp);
    if (!fifo->data)
        return -ENOMEM;
    fifo->mask = size - 1;
    return 0;
}

void __kfifo_free(kfifo* fifo)
{
    kfree(fifo->data);
    fifo->in = 0;
    fifo->out = 0;
    fifo->elem_size = 0;
    fifo->data = nullptr;
    fifo->mask = 0;
}

int __kfifo_init(kfifo* fifo, void* buffer, unsigned int size, size_t elem_size)
{
    fifo->in = 0;
    fifo->out = 0;
    fifo->elem_size = unsigned(elem_size);
    fifo->data = buffer;
    fifo->mask = 0;

    if (elem_size == 0)
        return -EINVAL;
    size = rounddown_pow2(unsigned(size / elem_size));
    if (size < 2)
        return -EINVAL;
    fifo->mask = size - 1;
    return 0;
}

unsigned int __kfifo_in(kfifo* fifo, const void* buf, unsigned int len)
{
    len = min(len, kfifo_unused(fifo));
    kfifo_put_elems(fifo, buf, len, fifo->in);
    fifo->in += len;
    return len;
}

unsigned int __kfifo_out_peek(kfifo* fifo, void* buf, unsigned int len)
{
    len = min(len, fifo->in - fifo->out);
    kfifo_get_elems(fifo, buf, len, fifo->out);
    return len;
}

unsigned int __kfifo_out(kfifo* fifo, void* buf, unsigned int len)
{
    len = __kfifo_out_peek(fifo, buf, len);
    fifo->out += len;
    return len;
}

int __kfifo_from_user(kfifo* fifo, const void __user* from, unsigned long len, unsigned int* copied)
{
    if (fifo->elem_size != 1)
        len /= fifo->elem_size;
    unsigned int n = unsigned(min(len, (unsigned long)kfifo_unused(fifo)));
    unsigned int missed = fifo_copy_from_user(fifo, from, n, fifo->in, copied);
    fifo->in += n - missed;
    return missed ? -EFAULT : 0;
}

int __kfifo_to_user(kfifo* fifo, void __user* to, unsigned long len, unsigned int* copied)
{
    if (fifo->elem_size != 1)
        len /= fifo->elem_size;
    unsigned int n = unsigned(min(len, (unsigned long)(fifo->in - fifo->out)));
    unsigned int missed = fifo_copy_to_user(fifo, to, n, fifo->out, copied);
    fifo->out += n - missed;
    return missed ? -EFAULT : 0;
}

unsigned int __kfifo_max_r(unsigned int len, size_t header_size)
{
    if (!valid_header(header_size))
        return 0;
    unsigned int longest = (1u << (header_size * 8)) - 1;
    return min(len, longest);
}

unsigned int __kfifo_len_r(kfifo* fifo, size_t header_size)
{
    if (!valid_header(header_size))
        return 0;
    return next_record_len(fifo, header_size);
}

unsigned int __kfifo_in_r(kfifo* fifo, const void* buf, unsigned int len, size_t header_size)
{
    if (!valid_header(header_size))
        return 0;
    // Every stored header must describe its record.
    len = __kfifo_max_r(len, header_size);
    if (len + header_size > kfifo_unused(fifo))
        return 0;
    poke_header(fifo, len, header_size);
    kfifo_put_elems(fifo, buf, len, fifo->in + unsigned(header_size));
    fifo->in += len + unsigned(header_size);
    return len;
}

unsigned int __kfifo_out_peek_r(kfifo* fifo, void* buf, unsigned int len, size_t header_size)
{
    if (!valid_header(header_size) || fifo->in == fifo->out)
        return 0;
    len = min(len, next_record_len(fifo, header_size));
    kfifo_get_elems(fifo, buf, len, fifo->out + unsigned(header_size));
    return len;
}

unsigned int __kfifo_out_r(kfifo* fifo, void* buf, unsigned int len, size_t header_size)
{
    if (!valid_header(header_size) || fifo->in == fifo->out)
        return 0;
    unsigned int n = next_record_len(fifo, header_size);
    len = min(len, n);
    kfifo_get_elems(fifo, buf, len, fifo->out + unsigned(header_size));
    // The whole record goes, even when the buffer took only part of it.
    fifo->out += n + unsigned(header_size);
    return len;
}

void __kfifo_skip_r(kfifo* fifo, size_t header_size)
{
    if (!valid_header(header_size) || fifo->in == fifo->out)
        return;
    fifo->out += next_record_len(fifo, header_size) + unsigned(header_size);
}

int __kfifo_from_user_r(kfifo* fifo, const void __user* from, unsigned long len, unsigned int* copied,
                        size_t header_size)
{
    *copied = 0;
    if (!valid_header(header_size))
        return 0;
    unsigned int n = __kfifo_max_r(unsigned(min(len, 0xffffUL)), header_size);
    if (n + header_size > kfifo_unused(fifo))
        return 0;
    poke_header(fifo, n, header_size);
    if (fifo_copy_from_user(fifo, from, n, fifo->in + unsigned(header_size), copied)) {
        // Nothing is committed: the header and the partial copy stay unpublished.
        *copied = 0;
        return -EFAULT;
    }
    fifo->in += n + unsigned(header_size);
    return 0;
}

int __kfifo_to_user_r(kfifo* fifo, void __user* to, unsigned long len, unsigned int* copied,
                      size_t header_size)
{
    *copied = 0;
    if (!valid_header(header_size) || fifo->in == fifo->out)
        return 0;
    unsigned int n = next_record_len(fifo, header_size);
    unsigned int want = unsigned(min(len, (unsigned long)n));
    if (fifo_copy_to_user(fifo, to, want, fifo->out + unsigned(header_size), copied)) {
        // The record stays for the next reader.
        *copied = 0;
        return -EFAULT;
    }
    fifo->out += n + unsigned(header_size);
    return 0;
}

unsigned int __kfifo_dma_in_prepare(kfifo* fifo, scatterlist* sgl, int nents, unsigned int len)
{
    len = min(len, kfifo_unused(fifo));
    return kfifo_describe_space(fifo, sgl, nents, len, fifo->in);
}

unsigned int __kfifo_dma_out_prepare(kfifo* fifo, scatterlist* sgl, int nents, unsigned int len)
{
    len = min(len, fifo->in - fifo->out);
    return kfifo_describe_space(fifo, sgl, nents, len, fifo->out);
}

unsigned int __kfifo_dma_in_prepare_r(kfifo* fifo, scatterlist* sgl, int nents, unsigned int len,
                                      size_t header_size)
{
    BUG_ON(!nents);
    if (!valid_header(header_size))
        return 0;
    len = __kfifo_max_r(len, header_size);
    if (len + header_size > kfifo_unused(fifo))
        return 0;
    return kfifo_describe_space(fifo, sgl, nents, len, fifo->in + unsigned(header_size));
}

void __kfifo_dma_in_finish_r(kfifo* fifo, unsigned int len, size_t header_size)
{
    if (!valid_header(header_size))
        return;
    len = __kfifo_max_r(len, header_size);
    // A device that reports more than was prepared must not publish bytes beyond the free
    // space.
    if (len + header_size > kfifo_unused(fifo))
        return;
    poke_header(fifo, len, header_size);
    fifo->in += len + unsigned(header_size);
}

unsigned int __kfifo_dma_out_prepare_r(kfifo* fifo, scatterlist* sgl, int nents, unsigned int len,
                                       size_t header_size)
{
    BUG_ON(!nents);
    if (!valid_header(header_size))
        return 0;
    len = __kfifo_max_r(len, header_size);
    if (len + header_size > fifo->in - fifo->out)
        return 0;
    return kfifo_describe_space(fifo, sgl, nents, len, fifo->out + unsigned(header_size));
}

void __kfifo_dma_out_finish_r(kfifo* fifo, size_t header_size)
{
    __kfifo_skip_r(fifo, header_size);
}

}  // namespace varnu
