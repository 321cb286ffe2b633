// Symbolic links whose body is the first page of the inode's page cache: stored through the
// mapping's write_begin / write_end, read back through the cache (readpage on a miss), and
// released by dropping the page reference that reading the body took.
#include <varnu/libfs.h>

#include <varnu/address_space.h>
#include <varnu/bug.h>
#include <varnu/dcache.h>
#include <varnu/dirops.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/filemap.h>
#include <varnu/inode.h>
#include <varnu/pagemap.h>
#include <varnu/string.h>
#include <varnu/writeback.h>

namespace varnu {

namespace {

constexpr size_t LINK_PAGE_SIZE = 4096;

void release_link_page(void* arg)
{
    page_put_link(static_cast<page*>(arg));
}

}  // namespace

void page_put_link(page* pg)
{
    put_page(pg);
}

const char* page_get_link(dentry* d, inode* in, delayed_release* done)
{
    address_space* mapping = in->i_mapping;
    page* pg;
    if (!d) {
        // A walk under RCU may not sleep: only a body already in the cache will do.
        pg = find_get_page(mapping, 0);
        if (!pg)
            return static_cast<const char*>(ERR_PTR(-ECHILD));
        if (!PageUptodate(pg)) {
            put_page(pg);
            return static_cast<const char*>(ERR_PTR(-ECHILD));
        }
    } else {
        pg = read_cache_page(mapping, 0, nullptr, nullptr);
        if (IS_ERR(pg))
            return static_cast<const char*>(static_cast<void*>(pg));
    }
    set_delayed_release(done, release_link_page, pg);
    // The body is used through the page's permanent kernel address.
    BUG_ON(mapping->gfp_mask & __GFP_HIGHMEM);
    char* text = static_cast<char*>(page_address(pg));
    s64 size = i_size_read(in);
    text[size < s64(LINK_PAGE_SIZE - 1) ? size_t(size) : LINK_PAGE_SIZE - 1] = '\0';
    return text;
}

int page_readlink(dentry* d, char __user* buffer, int buflen)
{
    delayed_release done = {};
    const char* link = page_get_link(d, d->d_inode, &done);
    if (IS_ERR(link))
        return int(PTR_ERR(link));
    int res = readlink_copy(buffer, buflen, link);
    do_delayed_release(&done);
    return res;
}

int __page_symlink(inode* in, const char* symname, int len, bool nofs)
{
    address_space* mapping = in->i_mapping;
    unsigned flags = nofs ? AOP_FLAG_NOFS : 0;
    if (len < 1 || size_t(len) > LINK_PAGE_SIZE)
        return -ENAMETOOLONG;
    for (;;) {
        page* pg = nullptr;
        void* fsdata = nullptr;
        int err = pagecache_write_begin(nullptr, mapping, 0, unsigned(len - 1), flags, &pg, &fsdata);
        if (err)
            return err;
        memcpy(page_address(pg), symname, size_t(len - 1));
        err = pagecache_write_end(nullptr, mapping, 0, unsigned(len - 1), unsigned(len - 1), pg, fsdata);
        if (err < 0)
            return err;
        // A short write repeats the whole body from its start.
        if (err >= len - 1)
            break;
    }
    __mark_inode_dirty(in, int(I_DIRTY));
    return 0;
}

int page_symlink(inode* in, const char* symname, int len)
{
    return __page_symlink(in, symname, len, !(in->i_mapping->gfp_mask & __GFP_FS));
}

const inode_operations page_symlink_inode_operations = {
    .get_link = page_get_link,
};

}  // namespace varnu
