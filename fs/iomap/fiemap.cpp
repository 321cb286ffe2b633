// The read-only uses of the extent service: extent reports, block mapping, and hole and
// data seeking (with a look at the page cache inside unwritten extents, whose cached pages
// hold data the device does not have yet).
#include "iomap_internal.h"

#include <uapi/varnu/fs.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/fiemap.h>
#include <varnu/filemap.h>
#include <varnu/inode.h>
#include <varnu/pagemap.h>
#include <varnu/pagevec.h>
#include <varnu/string.h>

namespace varnu {

using namespace iomap_detail;

namespace {

// ---- extent reports ----

struct iomap_fiemap_state {
    fiemap_extent_info* fi;
    iomap held;  // reported one extent late, so that the last carries the last flag
};

int iomap_report_extent(fiemap_extent_info* fi, const iomap* map, u32 flags)
{
    switch (map->kind) {
    case IOMAP_KIND_HOLE:
        return 0;
    case IOMAP_KIND_DELALLOC:
        flags |= FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN;
        break;
    case IOMAP_KIND_UNWRITTEN:
        flags |= FIEMAP_EXTENT_UNWRITTEN;
        break;
    case IOMAP_KIND_INLINE:
        flags |= FIEMAP_EXTENT_DATA_INLINE;
        break;
    default:
        break;
    }
    if (map->flags & IOMAP_EXT_MERGED)
        flags |= FIEMAP_EXTENT_MERGED;
    if (map->flags & IOMAP_EXT_SHARED)
        flags |= FIEMAP_EXTENT_SHARED;
    return fiemap_fill_next_extent(fi, u64(map->offset),
                                   map->address == IOMAP_NO_ADDRESS ? 0 : map->address,
                                   map->length, flags);
}

s64 iomap_fiemap_extent_actor(inode*, s64, s64 length, void* data, iomap* map)
{
    auto* st = static_cast<iomap_fiemap_state*>(data);
    if (map->kind == IOMAP_KIND_HOLE)
        return length;
    int ret = iomap_report_extent(st->fi, &st->held, 0);
    st->held = *map;
    if (ret == 0)
        return length;
    if (ret == 1)
        return 0;  // the reply is full
    return ret;
}

// ---- block mapping ----

s64 iomap_bmap_extent_actor(inode* ino, s64 pos, s64, void* data, iomap* map)
{
    auto* result = static_cast<u64*>(data);
    if (map->kind != IOMAP_KIND_MAPPED)
        return 0;
    u64 block = (u64(pos - map->offset) + map->address) >> ino->i_blkbits;
    if (WARN(block > 0x7fffffffu, "would truncate bmap result\n"))
        return 0;
    *result = block;
    return 0;
}

// ---- hole and data seeking ----

enum class scan_mode { hole, data };

// The first offset in [offset, offset + length) that the page cache shows as a hole or as
// data, or -ENOENT.
s64 pagecache_scan_hole_data(inode* ino, s64 offset, s64 length, scan_mode mode)
{
    if (length <= 0)
        return -ENOENT;
    address_space* mapping = ino->i_mapping;
    s64 lastoff = offset;
    unsigned long index = (unsigned long)(offset >> PAGE_SHIFT);
    const unsigned long end = (unsigned long)((offset + length + PAGE_SIZE - 1) >> PAGE_SHIFT) - 1;
    const unsigned block = 1u << ino->i_blkbits;
    const bool want_data = mode == scan_mode::data;
    bool found = false;
    pagevec pvec;
    pagevec_init(&pvec);
    while (!found && index <= end) {
        unsigned nr = pagevec_lookup_range(&pvec, mapping, &index, end);
        if (!nr)
            break;
        for (unsigned i = 0; i < nr && !found; i++) {
            page* p = pvec.pages[i];
            if (lastoff < page_offset(p)) {
                // A gap without a page.
                if (!want_data) {
                    found = true;
                    break;
                }
                lastoff = page_offset(p);
            }
            if (block == PAGE_SIZE || !mapping->a_ops || !mapping->a_ops->is_partially_uptodate) {
                if (PageUptodate(p) == want_data) {
                    found = true;
                    break;
                }
            } else {
                lock_page(p);
                if (page_mapping(p) == mapping) {
                    for (unsigned off = unsigned(lastoff & (PAGE_SIZE - 1)) & ~(block - 1);
                         off < PAGE_SIZE; off += block) {
                        bool uptodate = mapping->a_ops->is_partially_uptodate(p, off, block);
                        if (uptodate == want_data) {
                            lastoff = page_offset(p) + off;
                            found = true;
                            break;
                        }
                    }
                }
                unlock_page(p);
                if (found)
                    break;
            }
            lastoff = page_offset(p) + PAGE_SIZE;
        }
        __pagevec_release(&pvec);
    }
    __pagevec_release(&pvec);
    // Past the last page of the range lies a hole.
    if (!found && !want_data)
        found = true;
    if (found && lastoff < offset + length)
        return lastoff;
    return -ENOENT;
}

s64 iomap_seek_hole_extent(inode* ino, s64 pos, s64 length, void* data, iomap* map)
{
    auto* offset = static_cast<s64*>(data);
    switch (map->kind) {
    case IOMAP_KIND_UNWRITTEN: {
        s64 at = pagecache_scan_hole_data(ino, pos, length, scan_mode::hole);
        if (at < 0)
            return length;
        *offset = at;
        return 0;
    }
    case IOMAP_KIND_HOLE:
        *offset = pos;
        return 0;
    default:
        return length;
    }
}

s64 iomap_seek_data_extent(inode* ino, s64 pos, s64 length, void* data, iomap* map)
{
    auto* offset = static_cast<s64*>(data);
    switch (map->kind) {
    case IOMAP_KIND_HOLE:
        return length;
    case IOMAP_KIND_UNWRITTEN: {
        s64 at = pagecache_scan_hole_data(ino, pos, length, scan_mode::data);
        if (at < 0)
            return length;
        *offset = at;
        return 0;
    }
    default:
        *offset = pos;
        return 0;
    }
}

}  // namespace

int iomap_fiemap(inode* ino, fiemap_extent_info* fi, s64 start, s64 length, const iomap_extent_ops* ops)
{
    iomap_fiemap_state st;
    memset(&st, 0, sizeof(st));
    st.fi = fi;
    st.held.kind = IOMAP_KIND_HOLE;
    int ret = fiemap_check_flags(fi, FIEMAP_FLAG_SYNC);
    if (ret)
        return ret;
    if (fi->fi_flags & FIEMAP_FLAG_SYNC) {
        ret = filemap_write_and_wait(ino->i_mapping);
        if (ret)
            return ret;
    }
    while (length > 0) {
        s64 r = iomap_walk_extent(ino, start, length, IOMAP_REQ_REPORT, ops, &st,
                                  iomap_fiemap_extent_actor);
        if (r == -ENOENT)
            break;
        if (r < 0)
            return int(r);
        if (!r)
            break;
        start += r;
        length -= r;
    }
    if (st.held.kind != IOMAP_KIND_HOLE) {
        ret = iomap_report_extent(fi, &st.held, FIEMAP_EXTENT_LAST);
        if (ret < 0)
            return ret;
    }
    return 0;
}
EXPORT_SYMBOL(iomap_fiemap);

u64 iomap_bmap(address_space* mapping, u64 block, const iomap_extent_ops* ops)
{
    inode* ino = mapping->host;
    if (filemap_write_and_wait(mapping))
        return 0;
    u64 result = 0;
    (void)iomap_walk_extent(ino, s64(block << ino->i_blkbits), s64(1) << ino->i_blkbits, 0, ops,
                            &result, iomap_bmap_extent_actor);
    return result;
}
EXPORT_SYMBOL(iomap_bmap);

namespace {

// Walks the extents from *offset to the end of the file with a seek actor, which ends the walk
// (answers 0) at the position it looks for and leaves that position in *offset. Returns 1
// when the actor found it, 0 at the end of the file, or an error (-ENXIO for a start outside
// the file).
s64 iomap_seek_walk(inode* ino, s64* offset, const iomap_extent_ops* ops,
                    decltype(&iomap_seek_hole_extent) actor)
{
    const s64 size = i_size_read(ino);
    if (*offset < 0 || *offset >= size)
        return -ENXIO;
    s64 length = size - *offset;
    while (length > 0) {
        s64 r = iomap_walk_extent(ino, *offset, length, IOMAP_REQ_REPORT, ops, offset, actor);
        if (r <= 0)
            return r < 0 ? r : 1;
        *offset += r;
        length -= r;
    }
    return 0;
}

}  // namespace

s64 iomap_seek_hole(inode* ino, s64 offset, const iomap_extent_ops* ops)
{
    s64 r = iomap_seek_walk(ino, &offset, ops, iomap_seek_hole_extent);
    // The end of the file counts as a hole.
    return r < 0 ? r : offset;
}
EXPORT_SYMBOL(iomap_seek_hole);

s64 iomap_seek_data(inode* ino, s64 offset, const iomap_extent_ops* ops)
{
    s64 r = iomap_seek_walk(ino, &offset, ops, iomap_seek_data_extent);
    if (r < 0)
        return r;
    return r ? offset : -ENXIO;
}
EXPORT_SYMBOL(iomap_seek_data);

}  // namespace varnu
