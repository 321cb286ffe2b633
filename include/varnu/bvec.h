// Page segments of block I/O and the iterator that walks them.
//
// A segment may run over several physically consecutive pages: byte k of it lies in page
// page + (offset + k) / 4096. Everything in the block layer that touches data (accounting,
// copying, mapping for DMA) walks single-page pieces: a piece ends at the end of the
// iterator, of the segment, or of the page, whichever comes first.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct page;

struct bvec {
    struct page* page;
    unsigned len;     // bytes
    unsigned offset;  // bytes into `page`; may exceed a page for a multi-page segment
};

// A position in a table of segments: what is left to do from `sector` on.
struct bvec_iter {
    u64 sector;  // 512-byte sectors
    u32 size;    // bytes left
    u32 idx;     // current segment
    u32 done;    // bytes of that segment already consumed
};

constexpr unsigned BVEC_PAGE_SIZE = 4096;

// The rest of the current segment (bounded by what the iterator has left).
inline bvec bvec_iter_segment(const bvec* table, bvec_iter it)
{
    const bvec& v = table[it.idx];
    unsigned len = v.len - it.done;
    return {v.page, len < it.size ? len : it.size, v.offset + it.done};
}

// Consumes `bytes` of the table; false (and nothing consumed past the end) when fewer are left.
inline bool bvec_iter_advance(const bvec* table, bvec_iter* it, unsigned bytes)
{
    if (bytes > it->size) {
        it->size = 0;
        return false;
    }
    it->size -= bytes;
    bytes += it->done;
    while (bytes && bytes >= table[it->idx].len) {
        bytes -= table[it->idx].len;
        it->idx++;
    }
    it->done = bytes;
    return true;
}

}  // namespace varnu
