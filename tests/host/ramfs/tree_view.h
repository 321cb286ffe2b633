// Reading a mounted tree back through a file system's own operations, for the tests of disk
// and flash file systems: lookups along a path, a file's bytes through the page cache and a
// directory's listing.
#pragma once

#include "host_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <uapi/varnu/stat.h>

#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/file.h>
#include <varnu/fs_context.h>
#include <varnu/refcount.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/filemap.h>
#include <varnu/inode.h>
#include <varnu/libfs.h>
#include <varnu/mm_types.h>
#include <varnu/namei.h>
#include <varnu/pagemap.h>
#include <varnu/super.h>

namespace varnu::tree_view {

// Mounts `source` with `type` through a mount context as the mount call does, after the
// comma-separated "key=value" options: 0 with the superblock (active, its s_umount released)
// in *sb, or the error; the context's log lines in *log_lines.
inline int mount(fs_type* type, u32 flags, const char* source, const char* options, superblock** sb,
                 std::vector<std::string>* log_lines)
{
    fs_context* fc = fs_context_for_mount(type, flags);
    if (IS_ERR(fc))
        return int(PTR_ERR(fc));
    auto* log = static_cast<mount_log*>(kzalloc(sizeof(mount_log), GFP_KERNEL));
    refcount_set(&log->usage, 1);
    fc->log = log;
    fc->source = kstrdup(source, GFP_KERNEL);
    int err = 0;
    const std::string opts = options ? options : "";
    size_t at = 0;
    while (!err && at < opts.size()) {
        size_t comma = opts.find(',', at);
        std::string one = opts.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        at = comma == std::string::npos ? opts.size() : comma + 1;
        size_t eq = one.find('=');
        std::string key = one.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : one.substr(eq + 1);
        err = vfs_parse_fs_string(fc, key.c_str(), eq == std::string::npos ? nullptr : value.c_str(), value.size());
    }
    if (!err)
        err = vfs_get_tree(fc);
    if (!err) {
        *sb = fc->root->d_sb;
        up_write(&(*sb)->s_umount);
        atomic_inc(&(*sb)->s_active);
    }
    log_lines->clear();
    for (u8 i = log->tail; i != log->head; i++)
        log_lines->emplace_back(log->buffer[i & (MOUNT_LOG_SLOTS - 1)]);
    put_fs_context(fc);
    return err;
}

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

// What a mounted entry holds, as its inode gives it.
struct entry_view {
    u16 mode = 0;
    u32 uid = 0, gid = 0, nlink = 0;
    s64 size = 0;
    u64 blocks = 0;
    dev_t rdev = 0;
    s64 mtime = 0;
    std::vector<u8> data;  // regular files: every byte; links: the target
};

// The entry at rel below the root of sb; a regular file's pages that cannot be read are a
// test failure, unless read_ok is given to take the answer.
inline entry_view view(superblock* sb, const std::string& rel, bool* read_ok = nullptr)
{
    entry_view v;
    dentry* d = walk(sb, rel);
    EXPECT_TRUE(d && !IS_ERR(d)) << rel;
    if (!d || IS_ERR(d))
        return v;
    inode* i = d->d_inode;
    v.mode = i->i_mode;
    v.uid = i->i_uid.val;
    v.gid = i->i_gid.val;
    v.nlink = i->i_nlink;
    v.size = i->i_size;
    v.blocks = i->i_blocks;
    v.rdev = i->i_rdev;
    v.mtime = i->i_mtime.tv_sec;
    if (S_ISLNK(i->i_mode) && i->i_link) {
        v.data.assign(i->i_link, i->i_link + strlen(i->i_link));
    } else if (S_ISREG(i->i_mode) || S_ISLNK(i->i_mode)) {
        const bool ok = read_pages(i, i->i_size, &v.data);
        if (read_ok)
            *read_ok = ok;
        else
            EXPECT_TRUE(ok) << rel;
    }
    dput(d);
    return v;
}

// Every entry of the host tree against the mounted one: types, permission bits, sizes,
// bytes, link targets and each directory's names ("." and ".." first; the rest in name order
// when the file system lists them so, else in any order). file_links: regular files' link
// counts too.
inline void expect_same_tree(superblock* sb, const std::string& host_root, bool sorted_listing, bool file_links)
{
    namespace fs = std::filesystem;
    for (auto it = fs::recursive_directory_iterator(host_root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = it->path().lexically_relative(host_root).string();
        struct stat st;
        ASSERT_EQ(lstat(it->path().c_str(), &st), 0);
        entry_view v = view(sb, rel);
        EXPECT_EQ(v.mode, u16(st.st_mode)) << rel;
        if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(v.size, s64(st.st_size)) << rel;
            if (file_links)
                EXPECT_EQ(v.nlink, u32(st.st_nlink)) << rel;
            EXPECT_TRUE(v.data == host_files::read_host_file(it->path())) << rel << ": contents differ";
        } else if (S_ISLNK(st.st_mode)) {
            std::string target = fs::read_symlink(it->path()).string();
            EXPECT_EQ(std::string(v.data.begin(), v.data.end()), target) << rel;
            EXPECT_EQ(v.size, s64(target.size())) << rel;
        } else if (S_ISDIR(st.st_mode)) {
            dentry* d = walk(sb, rel);
            ASSERT_TRUE(d && !IS_ERR(d));
            std::vector<std::string> want{".", ".."}, got;
            std::vector<std::string> names;
            for (auto& e : fs::directory_iterator(it->path()))
                names.push_back(e.path().filename().string());
            std::sort(names.begin(), names.end());
            want.insert(want.end(), names.begin(), names.end());
            for (auto& l : list(d->d_inode))
                got.push_back(l.name);
            if (!sorted_listing && got.size() > 2)
                std::sort(got.begin() + 2, got.end());
            EXPECT_EQ(got, want) << rel;
            dput(d);
        }
    }
}

}  // namespace varnu::tree_view
