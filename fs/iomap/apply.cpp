// The extent walk every operation of the service runs: one extent, one actor call.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/iomap.h>
#include <varnu/string.h>

namespace varnu {

s64 iomap_walk_extent(inode* ino, s64 pos, s64 length, unsigned flags, const iomap_extent_ops* ops,
                      void* data, iomap_actor_t actor)
{
    iomap map;
    memset(&map, 0, sizeof(map));
    int ret = ops->extent_begin(ino, pos, length, flags, &map);
    if (ret)
        return ret;
    // A record that does not hold pos would make every caller loop without progress.
    if (WARN_ON(map.offset > pos) || WARN_ON(!map.length))
        return -EIO;
    s64 end = map.offset + s64(map.length);
    if (end < pos + length)
        length = end - pos;

    s64 written = actor(ino, pos, length, data, &map);
    if (ops->extent_end) {
        ret = ops->extent_end(ino, pos, length, written > 0 ? ssize_t(written) : 0, flags, &map);
    }
    return written ? written : ret;
}
EXPORT_SYMBOL(iomap_walk_extent);

}  // namespace varnu
