// What the files of the extent service share: the page's block state, the range trimming of
// reads and write preparation, and the limits of inline data.
#pragma once

#include <varnu/iomap.h>
#include <varnu/types.h>

namespace varnu {

struct bio;
struct page;

namespace iomap_detail {

constexpr unsigned PAGE_BYTES = 4096;

// The page's block state, or none.
iomap_block_state* block_state_of(page* p);
// Attaches (or returns) the page's block state; none for inodes with page-sized blocks.
iomap_block_state* iomap_attach_block_state(inode* ino, page* p);
void iomap_drop_block_state(page* p);
void iomap_mark_range_uptodate(page* p, unsigned offset, unsigned length);
// The part of the page at *pos to read or prepare: in-page offset *poff and *plen bytes.
void iomap_trim_read_range(inode* ino, iomap_block_state* state, s64* pos, s64 length,
                           unsigned* poff, unsigned* plen);

// Whether the inline extent may serve [pos, pos + length) and a file of the inode's size:
// inline data belongs to page 0 and fits in the room left in its own page. A record that
// breaks this is refused with -EIO (and one warning); otherwise 0.
[[nodiscard]] int check_inline(inode* ino, const iomap* map, s64 pos, s64 length);
// Copies the inline bytes into page 0 and zeroes the rest, unless it is uptodate already.
[[nodiscard]] int iomap_read_inline(inode* ino, page* p, const iomap* map);

// Points a bio at the extent's device.
void bio_at_extent(bio* b, const iomap* map);

}  // namespace iomap_detail
}  // namespace varnu
