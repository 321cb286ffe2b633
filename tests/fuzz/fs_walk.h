// The whole-tree walk of the file-system harnesses: every name of every directory at every
// level is looked up, every page of every regular file read, every link target taken and
// every extended attribute listed and read, so that whatever a damaged image holds past its
// mount is reached. The work is bounded by the image's size, not by fixed counts: an image
// of N bytes can hold only so many names and so many pages, and a damaged record that claims
// more (a directory listing itself, a file of 2^40 bytes) is walked as far as that.
//
// The caller includes the C++ library's headers before the kernel's.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <uapi/varnu/stat.h>
#include <varnu/dcache.h>
#include <varnu/dirops.h>
#include <varnu/err.h>
#include <varnu/file.h>
#include <varnu/filemap.h>
#include <varnu/inode.h>
#include <varnu/libfs.h>
#include <varnu/namei.h>
#include <varnu/pagemap.h>
#include <varnu/xattr.h>

namespace varnu::fuzz {

struct walk_budget {
    u64 names;  // directory entries still to be looked up
    u64 pages;  // file pages still to be read
};

// A directory entry takes at least 8 bytes of any of the walked formats, and compression
// packs at most a few pages of real data into a page of image; what a record claims beyond
// that is holes or damage, and a share of it is enough to reach the reader's paths.
inline walk_budget walk_budget_for(size_t image_bytes)
{
    return {64 + image_bytes / 8, 256 + 8 * (image_bytes / 4096)};
}

namespace walk_detail {

struct collector : dir_context {
    std::vector<std::string> names;
    u64 left;
};

inline int collect(dir_context* ctx, const char* name, int len, s64, u64, unsigned)
{
    auto* c = static_cast<collector*>(ctx);
    if (c->left == 0)
        return -1;
    c->left--;
    c->names.emplace_back(name, size_t(len));
    return 0;
}

inline void read_link(dentry* d)
{
    delayed_release done{};
    const char* target = vfs_get_link(d, &done);
    if (!IS_ERR(target))
        do_delayed_release(&done);
}

// Lists the names, then reads each value: first its size, then into a buffer of that size.
inline void read_xattrs(dentry* d)
{
    constexpr ssize_t most = 65536;
    ssize_t len = vfs_listxattr(d, nullptr, 0);
    if (len <= 0)
        return;
    std::vector<char> list(size_t(std::min(len, most)) + 1);
    len = vfs_listxattr(d, list.data(), list.size() - 1);
    if (len <= 0)
        return;
    list[size_t(len)] = 0;
    std::vector<char> value;
    for (size_t at = 0; at < size_t(len);) {
        const char* name = list.data() + at;
        const size_t n = strlen(name);
        at += n + 1;
        if (!n)
            continue;
        ssize_t size = vfs_getxattr(d, name, nullptr, 0);
        if (size < 0)
            continue;
        value.resize(size_t(std::min(size, most)) + 1);
        (void)vfs_getxattr(d, name, value.data(), value.size());
    }
}

inline void read_pages(inode* i, u64 pages)
{
    for (u64 index = 0; index < pages; index++) {
        page* pg = read_cache_page(i->i_mapping, u32(index), nullptr, nullptr);
        if (!IS_ERR(pg))
            put_page(pg);
    }
}

inline u64 pages_of(const inode* i)
{
    if (i->i_size <= 0)
        return 0;
    // The page cache indexes pages with 32 bits.
    return std::min<u64>((u64(i->i_size) + 4095) >> 12, u64(1) << 32);
}

struct walker {
    walk_budget* budget;
    std::vector<inode*> path;      // the directories above the one being walked
    std::vector<dentry*> files;    // regular files, referenced, read after the names

    void visit(dentry* d)
    {
        inode* i = d->d_inode;
        if (!i)
            return;
        read_xattrs(d);
        if (S_ISREG(i->i_mode))
            files.push_back(dget(d));
        else if (S_ISLNK(i->i_mode))
            read_link(d);
        else if (S_ISDIR(i->i_mode) && std::find(path.begin(), path.end(), i) == path.end())
            walk_dir(d);
    }

    void walk_dir(dentry* dir)
    {
        inode* di = dir->d_inode;
        collector c;
        c.actor = collect;
        c.pos = 0;
        c.left = budget->names;
        filp f{};
        f.f_inode = di;
        inode_lock_shared(di);
        (void)di->i_fop->iterate_shared(&f, &c);
        inode_unlock_shared(di);
        path.push_back(di);
        for (const std::string& name : c.names) {
            if (budget->names == 0)
                break;
            budget->names--;
            if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
                continue;
            inode_lock(di);
            dentry* d = lookup_one_len(name.c_str(), dir, int(name.size()));
            inode_unlock(di);
            if (IS_ERR(d))
                continue;
            visit(d);
            dput(d);
        }
        path.pop_back();
    }

    // Smallest files first, each given an even share of what is left: every file of an
    // image that holds its data is read whole, and a claimed giant only takes the rest.
    void read_files()
    {
        std::stable_sort(files.begin(), files.end(),
                         [](dentry* a, dentry* b) { return pages_of(a->d_inode) < pages_of(b->d_inode); });
        for (size_t k = 0; k < files.size(); k++) {
            const u64 share = budget->pages / (files.size() - k);
            const u64 n = std::min(pages_of(files[k]->d_inode), std::max<u64>(share, 1));
            const u64 taken = std::min(n, budget->pages);
            read_pages(files[k]->d_inode, taken);
            budget->pages -= taken;
            dput(files[k]);
        }
        files.clear();
    }
};

}  // namespace walk_detail

// Walks the tree under `root` (any type of inode) within the budget.
inline void walk_tree(dentry* root, walk_budget* budget)
{
    walk_detail::walker w{budget, {}, {}};
    w.visit(root);
    w.read_files();
}

}  // namespace varnu::fuzz
