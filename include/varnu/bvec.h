// A page segment of block I/O.
//
// PLACEHOLDER for the block layer: only the segment record that iterators over page
// segments walk, with its fields in order.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct page;

// A segment may run over several physically consecutive pages: byte k of it lies in page
// bv_page + (bv_offset + k) / 4096.
struct bvec {
    page* bv_page;
    unsigned bv_len;
    unsigned bv_offset;
};

}  // namespace varnu
