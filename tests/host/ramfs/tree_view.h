// Reading a mounted tree back through a file system's own operations, for the tests of disk
// and flash file systems: lookups along a path, a file's bytes through the page cache and a
// directory's listing.
#pragma once

#include <string>
#include <vector>

#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/file.h>
#include <varnu/filemap.h>
#include <varnu/inode.h>
#include <varnu/libfs.h>
#include <varnu/mm_types.h>
#include <varnu/namei.h>
#include <varnu/pagemap.h>
#include <varnu/super.h>

namespace varnu::tree_view {

// The dentry at a path below the root of sb ("" is the root), referenced; null when absent,
// an error pointer when the lookup failed.
inline dentry* walk(superblock* sb, const std::string& rel)
{
    dentry* d = dget(sb->s_root);
    size_t at = 0;
    while (at < rel.size()) {
        size_t slash = rel.find('/', at);
        std::string part = rel.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        at = slash == std::string::npos ? rel.size() : slash + 1;
        if (part.empty())
            continue;
        inode_lock(d->d_inode);
        dentry* next = lookup_one_len(part.c_str(), d, int(part.size()));
        inode_unlock(d->d_inode);
        dput(d);
        if (IS_ERR(next))
            return next;
        if (!next->d_inode) {
            dput(next);
            return nullptr;
        }
        d = next;
    }
    return d;
}

// Every byte of a file through the page cache; false when a page could not be read.
inline bool read_pages(inode* ino, s64 size, std::vector<u8>* out)
{
    out->clear();
    for (s64 pos = 0; pos < size; pos += 4096) {
        page* pg = read_cache_page(ino->i_mapping, u32(pos >> 12), nullptr, nullptr);
        if (IS_ERR(pg))
            return false;
        auto* p = static_cast<const u8*>(page_address(pg));
        s64 n = size - pos < 4096 ? size - pos : 4096;
        out->insert(out->end(), p, p + n);
        put_page(pg);
    }
    return true;
}

// The names a directory lists from start_pos, in order, with their numbers and types; at
// most stop_after of them when that is not negative.
struct listed {
    std::string name;
    u64 ino;
    unsigned type;
};
inline std::vector<listed> list(inode* dir, s64 start_pos = 0, int stop_after = -1)
{
    struct collector : dir_context {
        std::vector<listed> names;
        int left;
    } c;
    c.left = stop_after;
    c.actor = [](dir_context* ctx, const char* name, int len, s64, u64 ino, unsigned type) {
        auto* self = static_cast<collector*>(ctx);
        if (self->left == 0)
            return -1;
        if (self->left > 0)
            self->left--;
        self->names.push_back({std::string(name, size_t(len)), ino, type});
        return 0;
    };
    c.pos = start_pos;
    filp f{};
    f.f_inode = dir;
    (void)dir->i_fop->iterate_shared(&f, &c);
    return c.names;
}

}  // namespace varnu::tree_view
