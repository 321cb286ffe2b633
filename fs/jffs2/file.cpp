// JFFS2 regular files: the page cache filled from the fragment tree, writes committed page by
// page as data nodes (with a hole node when a write starts beyond the end), fsync, and the
// operation tables of files, special inodes and symbolic links.
#include "nodelist.h"

#include <asm/cacheflush.h>
#include <uapi/varnu/stat.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/address_space.h>
#include <varnu/filemap.h>
#include <varnu/inode.h>
#include <varnu/libfs.h>
#include <varnu/mm_types.h>
#include <varnu/pagemap.h>
#include <varnu/read_write.h>
#include <varnu/slab.h>
#include <varnu/splice.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/timekeeping.h>
#include <varnu/user_namespace.h>

namespace varnu {

// Moves file data between the page cache and the log. Reads fill a locked page from the inode's
// nodes; writes go out as nodes already in write_end, so no dirty page waits for later writeback.
// write_begin hands over a locked, filled page, and write_end depends on that, because it may
// commit bytes around those the caller copied. The private sem guards the inode's nodes and
// version counter and is taken after the page lock. fsync then has just the write buffer left to
// push out.
int jffs2_attr_set(dentry* d, iattr* attr);
ssize_t jffs2_listxattr(dentry* d, char* buf, size_t size);

extern const inode_operations jffs2_file_inode_operations;
extern const file_operations jffs2_file_operations;
extern const address_space_operations jffs2_file_address_operations;
extern const inode_operations jffs2_symlink_inode_operations;

namespace {

u32 now_secs()
{
    const s64 t = ktime_get_real_seconds();
    return t < 0 ? 0 : t > 0xffffffffll ? 0xffffffffu : u32(t);
}

}  // namespace

// Fills a locked page and leaves its flags in step with the result: up to date on success, error
// on failure. The page stays locked. Both ways in, jffs2_file_readpage and jffs2_file_write_begin,
// hold f->sem.
int jffs2_page_fill(inode* i, page* pg)
{
    BUG_ON(!PageLocked(pg));
    jffs2_fs_info* c = jffs2_sb_info(i->i_sb);
    jffs2_inode_priv* f = jffs2_priv(i);
    u8* buf = static_cast<u8*>(kmap(pg));
    int ret = jffs2_inode_read_range(c, f, buf, u32(pg->index) * JFFS2_PAGE, JFFS2_PAGE);
    if (ret) {
        ClearPageUptodate(pg);
        SetPageError(pg);
    } else {
        SetPageUptodate(pg);
        ClearPageError(pg);
    }
    // The page was written through a kernel mapping; on machines whose data cache can alias, user
    // mappings would otherwise see old contents.
    flush_dcache_page(pg);
    kunmap(pg);
    return ret;
}

// The untyped first argument is the inode. The page is unlocked after a failure as well, so the
// caller must not unlock it again.
int jffs2_page_fill_unlock(void* data, page* pg)
{
    int ret = jffs2_page_fill(static_cast<inode*>(data), pg);
    unlock_page(pg);
    return ret;
}

long jffs2_file_ioctl(filp*, unsigned, unsigned long) { return -ENOTTY; }

// Pages first, then the write buffer that holds their nodes. The datasync flag is ignored, so both
// kinds of sync do the full work.
int jffs2_file_fsync(filp* file, s64 start, s64 end, int)
{
    inode* i = file->f_inode;
    jffs2_fs_info* c = jffs2_sb_info(i->i_sb);
    int ret = file_write_and_wait_range(file, start, end);
    if (ret)
        return ret;
    // The nodes are durable only once the buffered page holding them is programmed: a failed
    // page write is this fsync's failure.
    inode_lock(i);
    ret = jffs2_wbuf_flush_by_gc(c, i->i_ino);
    // Asked for even when the flush has failed, so a recorded loss is collected by this call. The
    // flush error takes precedence in the result.
    int lost = jffs2_wbuf_take_loss(c, u32(i->i_ino));
    inode_unlock(i);
    if (!ret)
        ret = lost;
    return ret;
}

namespace {

int jffs2_file_readpage(filp*, page* pg)
{
    inode* i = static_cast<address_space*>(pg->mapping)->host;
    jffs2_inode_priv* f = jffs2_priv(i);
    mutex_lock(&f->sem);
    int ret = jffs2_page_fill_unlock(i, pg);
    mutex_unlock(&f->sem);
    return ret;
}

// A write that starts beyond the end of the file first covers the gap with a hole node.
int write_hole(inode* i, u32 pageofs)
{
    jffs2_fs_info* c = jffs2_sb_info(i->i_sb);
    jffs2_inode_priv* f = jffs2_priv(i);
    u32 alloclen;
    int ret = jffs2_reserve_space(c, sizeof(jffs2_raw_inode), &alloclen, ALLOC_NORMAL, JFFS2_SUM_INODE_SIZE);
    if (ret)
        return ret;
    mutex_lock(&f->sem);
    jffs2_raw_inode ri{};
    jffs2_inode_node_head(&ri, 0);
    ri.ino = j32_of(i->i_ino);
    // Raised under f->sem, so the hole ranks above the nodes written before it and below the data
    // that follows.
    ri.version = j32_of(++f->highest_version);
    ri.mode = j32_of(i->i_mode);
    ri.uid = j16_of(u16(from_kuid(i->i_sb->s_user_ns, i->i_uid)));
    ri.gid = j16_of(u16(from_kgid(i->i_sb->s_user_ns, i->i_gid)));
    ri.file_size = j32_of(u32(i->i_size) > pageofs ? u32(i->i_size) : pageofs);
    ri.atime = ri.mtime = ri.ctime = j32_of(now_secs());
    ri.offset = j32_of(u32(i->i_size));
    ri.data_len = j32_of(pageofs - u32(i->i_size));
    // Nothing is stored for a hole: data_len gives its extent, and the compression type says that
    // it reads as zeros.
    ri.stored_len = j32_of(0);
    ri.compr = JFFS2_COMPR_ZERO;
    ri.node_crc = j32_of(jffs2_crc(&ri, sizeof(ri) - 8));
    ri.data_crc = j32_of(0);

    jffs2_full_dnode* fn = jffs2_write_dnode(c, f, &ri, nullptr, 0, ALLOC_NORMAL);
    if (IS_ERR(fn)) {
        jffs2_reservation_done(c);
        mutex_unlock(&f->sem);
        return int(PTR_ERR(fn));
    }
    // From here on reads see the gap through the inode's fragments. If this fails, the node is
    // marked obsolete and i_size stays as it was.
    ret = jffs2_inode_add_dnode(c, f, fn);
    if (f->metadata) {
        jffs2_mark_node_obsolete(c, f->metadata->raw);
        jffs2_free_full_dnode(f->metadata);
        f->metadata = nullptr;
    }
    if (ret) {
        jffs2_mark_node_obsolete(c, fn->raw);
        jffs2_free_full_dnode(fn);
        jffs2_reservation_done(c);
        mutex_unlock(&f->sem);
        return ret;
    }
    jffs2_reservation_done(c);
    i->i_size = pageofs;
    mutex_unlock(&f->sem);
    return 0;
}

int jffs2_file_write_begin(filp*, address_space* mapping, s64 pos, unsigned, unsigned flags, page** pagep, void**)
{
    inode* i = mapping->host;
    jffs2_fs_info* c = jffs2_sb_info(i->i_sb);
    jffs2_inode_priv* f = jffs2_priv(i);
    const u32 index = u32(pos / JFFS2_PAGE);
    const u32 pageofs = index * JFFS2_PAGE;
    int ret = 0;

    // Compares the start of the page, not pos. A gap within the last page, such as a write at 7000
    // into a 5000-byte file, passes here and is covered by write_end.
    if (pageofs > i->i_size) {
        ret = write_hole(i, pageofs);
        if (ret)
            return ret;
    }

    // Lock order is alloc_sem, then the page, then f->sem. write_hole comes before this because it
    // makes a reservation of its own.
    mutex_lock(&c->alloc_sem);
    page* pg = grab_cache_page_write_begin(mapping, index, flags);
    if (!pg) {
        mutex_unlock(&c->alloc_sem);
        return -ENOMEM;
    }
    *pagep = pg;
    // The page is filled even if the caller will overwrite all of it, since write_end insists on
    // an up-to-date page.
    if (!PageUptodate(pg)) {
        mutex_lock(&f->sem);
        ret = jffs2_page_fill(i, pg);
        mutex_unlock(&f->sem);
        if (ret) {
            unlock_page(pg);
            put_page(pg);
        }
    }
    mutex_unlock(&c->alloc_sem);
    return ret;
}

int jffs2_file_write_end(filp*, address_space* mapping, s64 pos, unsigned, unsigned copied, page* pg, void*)
{
    inode* i = mapping->host;
    jffs2_fs_info* c = jffs2_sb_info(i->i_sb);
    jffs2_inode_priv* f = jffs2_priv(i);
    const u32 start = u32(pos % JFFS2_PAGE);
    const u32 end = start + copied;
    // A write reaching the end of the page commits the page from its start: 96 bytes at 4000 give
    // end 4096 and start 0. Other writes round down to four bytes, so a start of 10 becomes 8.
    u32 aligned_start = end == JFFS2_PAGE ? 0 : start & ~3u;
    // A truncation leaves the older nodes beyond the new end on flash, hidden only by the size
    // of the newest node: once a write moves the end past them, a fresh scan would serve their
    // bytes in the gap again. The page holds zeros there, so the commit covers the gap from the
    // old end of the file (the hole node of write begin has already covered earlier pages).
    const s64 pageofs = s64(pg->index) * JFFS2_PAGE;
    // With 5000 bytes in the file and a write at 7000, pageofs is 4096 and aligned_start 2904. As
    // 5000 is below 7000, the commit begins at 904 instead.
    if (i->i_size < pageofs + aligned_start) {
        const u32 eof = i->i_size > pageofs ? u32(i->i_size - pageofs) : 0;
        aligned_start = eof & ~3u;
    }

    BUG_ON(!PageUptodate(pg));
    jffs2_raw_inode* ri = jffs2_alloc_raw_inode();
    if (!ri) {
        unlock_page(pg);
        put_page(pg);
        return -ENOMEM;
    }
    memset(ri, 0, sizeof(*ri));
    ri->ino = j32_of(i->i_ino);
    ri->mode = j32_of(i->i_mode);
    ri->uid = j16_of(u16(from_kuid(i->i_sb->s_user_ns, i->i_uid)));
    ri->gid = j16_of(u16(from_kgid(i->i_sb->s_user_ns, i->i_gid)));
    ri->file_size = j32_of(u32(i->i_size));
    ri->atime = ri->mtime = ri->ctime = j32_of(now_secs());

    u8* data = static_cast<u8*>(kmap(pg));
    u32 writtenlen = 0;
    int ret = jffs2_write_inode_range(c, f, ri, data + aligned_start, u32(pg->index) * JFFS2_PAGE + aligned_start,
                                      end - aligned_start, &writtenlen);
    kunmap(pg);
    if (ret)
        SetPageError(pg);

    // writtenlen also counts the bytes committed ahead of the caller's data. With start 2904 and
    // aligned_start 904, 2100 written bytes mean 100 of the caller's, while 1500 give -500 and
    // count as none, hence the signed arithmetic.
    const s64 written = s64(writtenlen) - s64(start - aligned_start);
    const u32 done = written > 0 ? u32(written) : 0;
    if (done && pos + done > i->i_size) {
        i->i_size = pos + done;
        // Counts 512-byte units, rounded up: 7100 bytes give 14.
        i->i_blocks = (u64(i->i_size) + 511) >> 9;
        i->i_mtime = i->i_ctime = timespec64{s64(j32_get(ri->ctime)), 0};
    }
    jffs2_free_raw_inode(ri);
    // The page holds bytes that did not reach the flash, so it is marked stale and the next use
    // reads it again.
    if (start + done < end) {
        SetPageError(pg);
        ClearPageUptodate(pg);
    }
    unlock_page(pg);
    put_page(pg);
    // A partial write reports its length and hides the error; the error is returned when none of
    // the caller's bytes were written.
    return done ? int(done) : ret;
}

// simple_get_link returns i_link, so the target must already be in memory; make_node sets it for
// new links.
const char* jffs2_symlink_get_link(dentry* d, inode* i, delayed_release* done)
{
    return simple_get_link(d, i, done);
}

}  // namespace

const inode_operations jffs2_file_inode_operations = {
    .setattr = jffs2_attr_set,
    .listxattr = jffs2_listxattr,
};

// There is no writepage operation to save pages changed through a mapping, so mmap uses the
// variant that refuses shared writable ones.
const file_operations jffs2_file_operations = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .write_iter = generic_file_write_iter,
    .unlocked_ioctl = jffs2_file_ioctl,
    .mmap = generic_file_readonly_mmap,
    .open = generic_file_open,
    .fsync = jffs2_file_fsync,
    .splice_read = generic_file_splice_read,
};

const address_space_operations jffs2_file_address_operations = {
    .readpage = jffs2_file_readpage,
    .write_begin = jffs2_file_write_begin,
    .write_end = jffs2_file_write_end,
};

const inode_operations jffs2_symlink_inode_operations = {
    .get_link = jffs2_symlink_get_link,
    .setattr = jffs2_attr_set,
    .listxattr = jffs2_listxattr,
};

}  // namespace varnu
