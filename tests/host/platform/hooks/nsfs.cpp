// The namespace file system with the host tests' look (host_hooks.h) at the inode numbers it
// has handed out and not yet taken back.
#include "fs/nsfs.cpp"

#include <varnu/bitops.h>

#include <host_hooks.h>

namespace varnu::host {

int nsfs_inums_live()
{
    int live = 0;
    u32 index;
    void* entry;
    // The number allocator keeps a run of numbers in each entry: inline in a value entry, or
    // in a bitmap chunk.
    xa_for_each(&ns_inum_ida.xa, index, entry) {
        if (xa_is_value(entry)) {
            live += hweight_long(xa_to_value(entry));
            continue;
        }
        for (u32 word : static_cast<const ida_bitmap*>(entry)->bitmap)
            live += hweight32(word);
    }
    return live;
}

}  // namespace varnu::host
