// Scatterlist walking for the crypto frontends: a page at a time, with faults disabled while
// a page is mapped, and the data cache of each written page flushed when it is finished.
#include <varnu/byteorder.h>
#include <varnu/crypto/scatterwalk.h>
#include <varnu/mm_fault.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include <asm/cacheflush.h>

namespace varnu {

// Moves data between flat buffers and scatterlists, and gives the block walkers their source and
// destination addresses. A walk is a list entry plus an offset counted from the start of that
// entry's first page; each round maps the current page, uses it, unmaps it and advances, and the
// done step then flushes the page and moves to the next entry when needed. Mappings are atomic:
// code must not sleep while holding one, and nested ones are undone in reverse order. A mapped
// pointer is good only up to the end of its page.
void* scatterwalk_map(const scatter_walk* walk)
{
    return static_cast<u8*>(kmap_atomic(scatterwalk_page(walk))) + scatterwalk_page_offset(walk);
}

void scatterwalk_unmap(void* vaddr) { kunmap_atomic(vaddr); }

namespace {

// Slab pages hold kernel objects and are not mapped into user space, so they have no user alias to
// keep coherent.
void scatterwalk_flush_written(page* pg)
{
    if (!PageSlab(pg))
        flush_dcache_page(pg);
}

}  // namespace

// Call it after advancing. With 4 KiB pages, an offset of 4096 means page 0 was just finished:
// 4095 >> 12 is 0, where 4096 >> 12 would flush page 1.
void scatterwalk_done(scatter_walk* walk, int out, unsigned more)
{
    // The walk has moved past the page it finished: that page holds the byte before it.
    if (out)
        scatterwalk_flush_written(sg_page(walk->sg) + ((walk->offset - 1) >> PAGE_SHIFT));
    // The offset includes the entry's own start, hence the sum. With more at 0 the walk stays put,
    // as there may be no next entry to read an offset from.
    if (more && walk->offset >= walk->sg->offset + walk->sg->length) {
        walk->sg = sg_next(walk->sg);
        walk->offset = walk->sg->offset;
    }
}

void scatterwalk_copychunks(void* buf, scatter_walk* walk, size_t nbytes, int direction)
{
    auto* p = static_cast<u8*>(buf);
    for (;;) {
        // In one long entry, 5000 bytes from page offset 4000 go as 96, 4096 and 808 with 4 KiB
        // pages.
        unsigned chunk = unsigned(min(size_t(scatterwalk_pagelen(walk)), nbytes));
        if (direction != SCATTERWALK_SKIP) {
            pagefault_disable();
            u8* vaddr = static_cast<u8*>(scatterwalk_map(walk));
            if (direction == SCATTERWALK_TO_SG)
                memcpy(vaddr, p, chunk);
            else
                memcpy(p, vaddr, chunk);
            scatterwalk_unmap(vaddr);
            pagefault_enable();
        }
        scatterwalk_advance(walk, chunk);
        // Leaves before the done step, so the last page is neither flushed nor stepped past; that
        // is left to the caller.
        if (nbytes == chunk)
            break;
        // A skip has no buffer to advance.
        if (direction != SCATTERWALK_SKIP)
            p += chunk;
        nbytes -= chunk;
        scatterwalk_done(walk, direction & 1, 1);
    }
}

void scatterwalk_map_and_copy(void* buf, scatterlist* sg, unsigned start, unsigned nbytes, int direction)
{
    if (!nbytes)
        return;
    // The walk may point into tmp, so both must live until the last use of the walk.
    scatterlist tmp[2];
    scatter_walk walk;
    scatterwalk_start(&walk, scatterwalk_ffwd(tmp, sg, start));
    scatterwalk_copychunks(buf, &walk, nbytes, direction);
    // Finishes the last written page, which the copy loop leaves open.
    if (direction == SCATTERWALK_TO_SG)
        scatterwalk_done(&walk, 1, 0);
}

// Gives a list that starts len bytes into src, leaving src unchanged. For entries of 100 and 200
// bytes and len 130, dst[0] covers the last 170 bytes of the second entry and dst[1] links to what
// follows. When len ends on an entry boundary, the existing entry is returned and dst stays
// untouched. The list must hold at least len bytes.
scatterlist* scatterwalk_ffwd(scatterlist dst[2], scatterlist* src, unsigned len)
{
    for (;;) {
        if (!len)
            return src;
        if (src->length > len)
            break;
        len -= src->length;
        src = sg_next(src);
    }
    sg_init_table(dst, 2);
    sg_set_page(dst, sg_page(src), src->length - len, src->offset + len);
    scatterlist* next = sg_next(src);
    if (next)
        sg_chain(dst, 2, next);
    else
        sg_mark_end(dst);
    return dst;
}

// Returns true only when dst got a mapping of its own, which must be unmapped before src's.
// In-place work shares one mapping, and the physical form maps nothing.
bool scatterwalk_step_direct(const scatter_walk* in, const scatter_walk* out, crypto_walk_point* src,
                             crypto_walk_point* dst, bool phys)
{
    page* src_page = scatterwalk_page(in);
    unsigned long src_offset = scatterwalk_page_offset(in);
    page* dst_page = scatterwalk_page(out);
    unsigned long dst_offset = scatterwalk_page_offset(out);
    if (phys) {
        src->phys = {src_page, src_offset};
        dst->phys = {dst_page, dst_offset};
        return false;
    }
    bool diff = src_page != dst_page || src_offset != dst_offset;
    src->virt.addr = scatterwalk_map(in);
    dst->virt.addr = diff ? scatterwalk_map(out) : src->virt.addr;
    return diff;
}

// The n bytes must not cross the end of the mapped page. Both points then name the bounce buffer,
// so the cipher works in place there and the output list is not written here.
void scatterwalk_step_bounce(const scatter_walk* in, u8* bounce, unsigned n, crypto_walk_point* src,
                             crypto_walk_point* dst)
{
    void* from = scatterwalk_map(in);
    memcpy(bounce, from, n);
    scatterwalk_unmap(from);
    src->virt.addr = bounce;
    dst->virt.addr = bounce;
}

void crypto_walk_release(u8** buffer, u8** page)
{
    // The buffer may be the page itself; freeing it with kfree as well would release the same
    // memory twice.
    if (*buffer != *page)
        kfree(*buffer);
    if (*page)
        free_page(reinterpret_cast<unsigned long>(*page));
    *buffer = nullptr;
    *page = nullptr;
}

void crypto_walk_point_to_phys(crypto_walk_point* point)
{
    auto* addr = static_cast<u8*>(point->virt.addr);
    point->phys.pg = virt_to_page(addr);
    point->phys.offset = reinterpret_cast<uintptr_t>(addr) & (PAGE_SIZE - 1);
}

// Every unit's difference goes into the result: no early exit, no data-dependent branch.
unsigned long __crypto_memneq(const void* a, const void* b, size_t size)
{
    // Zero means equal; any other value only says that some bits differ. A size of 7 takes one
    // 4-byte round and three single bytes, so the time depends on the size and not on the
    // contents.
    auto* x = static_cast<const u8*>(a);
    auto* y = static_cast<const u8*>(b);
    unsigned long neq = 0;
    if (size == 16) {
        neq |= get_unaligned<u32>(x) ^ get_unaligned<u32>(y);
        neq |= get_unaligned<u32>(x + 4) ^ get_unaligned<u32>(y + 4);
        neq |= get_unaligned<u32>(x + 8) ^ get_unaligned<u32>(y + 8);
        neq |= get_unaligned<u32>(x + 12) ^ get_unaligned<u32>(y + 12);
        // The empty asm makes neq opaque to the compiler, which could otherwise see that a nonzero
        // value settles the answer and skip the remaining comparisons.
        __asm__("" : "+r"(neq));
        return neq;
    }
    for (; size >= 4; size -= 4, x += 4, y += 4) {
        neq |= get_unaligned<u32>(x) ^ get_unaligned<u32>(y);
        __asm__("" : "+r"(neq));
    }
    for (; size; size--) {
        neq |= unsigned(*x++ ^ *y++);
        __asm__("" : "+r"(neq));
    }
    return neq;
}

}  // namespace varnu
