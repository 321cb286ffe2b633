// Walking a scatterlist byte by byte for the crypto frontends: a position (entry and offset
// inside the entry's page-relative area), page-wise copies between the list and a linear
// buffer, and a view of a list that starts some bytes into it.
#pragma once

#include <varnu/kernel.h>
#include <varnu/mm_types.h>
#include <varnu/scatterlist.h>
#include <varnu/types.h>

namespace varnu {

// entry offset <= offset < entry offset + entry length while bytes remain in the entry.
struct scatter_walk {
    scatterlist* sg;
    unsigned offset;
};

// A walker step's position: a page and an offset in page mode, a mapped address otherwise.
union crypto_walk_point {
    struct {
        page* pg;
        unsigned long offset;
    } phys;
    struct {
        void* page;
        void* addr;
    } virt;
};

// The direction of scatterwalk_copychunks and scatterwalk_map_and_copy.
constexpr int SCATTERWALK_FROM_SG = 0;
constexpr int SCATTERWALK_TO_SG = 1;
constexpr int SCATTERWALK_SKIP = 2;

inline void scatterwalk_start(scatter_walk* walk, scatterlist* sg)
{
    walk->sg = sg;
    walk->offset = sg->offset;
}

// Bytes left in the current entry and page.
inline unsigned scatterwalk_pagelen(const scatter_walk* walk)
{
    unsigned entry_left = walk->sg->offset + walk->sg->length - walk->offset;
    unsigned page_left = unsigned(PAGE_SIZE) - (walk->offset & (unsigned(PAGE_SIZE) - 1));
    return min(entry_left, page_left);
}

inline unsigned scatterwalk_clamp(const scatter_walk* walk, unsigned nbytes)
{
    return min(nbytes, scatterwalk_pagelen(walk));
}

inline page* scatterwalk_page(const scatter_walk* walk)
{
    return sg_page(walk->sg) + (walk->offset >> PAGE_SHIFT);
}

inline unsigned scatterwalk_page_offset(const scatter_walk* walk)
{
    return walk->offset & (unsigned(PAGE_SIZE) - 1);
}

inline void scatterwalk_advance(scatter_walk* walk, unsigned nbytes) { walk->offset += nbytes; }

// The current byte, mapped without sleeping until scatterwalk_unmap.
void* scatterwalk_map(const scatter_walk* walk);
void scatterwalk_unmap(void* vaddr);

// Finishes the page the walk is in: written pages (`out`) have their data cache flushed
// unless they are slab pages; at the end of an entry, while `more` bytes follow, the walk
// moves to the next entry.
void scatterwalk_done(scatter_walk* walk, int out, unsigned more);

void scatterwalk_copychunks(void* buf, scatter_walk* walk, size_t nbytes, int direction);
void scatterwalk_map_and_copy(void* buf, scatterlist* sg, unsigned start, unsigned nbytes, int direction);
// `src` itself (possibly a later entry) when `len` ends on an entry boundary, else `dst`, a
// caller's two entries that begin `len` bytes into `src`.
[[nodiscard]] scatterlist* scatterwalk_ffwd(scatterlist dst[2], scatterlist* src, unsigned len);

// The steps the cipher walkers share. The direct step: the walks' pages and offsets, or in
// address mode the source mapped and the destination mapped apart when it differs (then
// true). The bounce step: `n` bytes of the source copied into `bounce`, which is both ends.
bool scatterwalk_step_direct(const scatter_walk* in, const scatter_walk* out, crypto_walk_point* src,
                             crypto_walk_point* dst, bool phys);
void scatterwalk_step_bounce(const scatter_walk* in, u8* bounce, unsigned n, crypto_walk_point* src,
                             crypto_walk_point* dst);
// Gives back a walk's small bounce buffer (unless it is the page) and its bounce page.
void crypto_walk_release(u8** buffer, u8** page);
// A bounced step's address as page and offset, for page mode.
void crypto_walk_point_to_phys(crypto_walk_point* point);

// 0 when the ranges are equal, else non-zero; takes the same time whatever the bytes.
[[nodiscard]] unsigned long __crypto_memneq(const void* a, const void* b, size_t size);
[[nodiscard]] inline int crypto_memneq(const void* a, const void* b, size_t size)
{
    return __crypto_memneq(a, b, size) != 0;
}

}  // namespace varnu
