// Clone and deduplicate requests: the checks that both files and both ranges pass before a
// file system shares extents between them, the byte comparison that a deduplication must
// pass first, and the request loops behind the clone and deduplicate ioctls. Also the range
// checks that copy_file_range shares with them.
//
// Every check reports the first error it meets and leaves the length alone; only a check
// that passes stores its (possibly shortened) length.
#include <varnu/read_write.h>

#include <uapi/varnu/capability.h>
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/fs.h>
#include <uapi/varnu/resource.h>
#include <uapi/varnu/stat.h>
#include <varnu/bug.h>
#include <varnu/string.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/filemap.h>
#include <varnu/fs.h>
#include <varnu/fsnotify.h>
#include <varnu/inode.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/super.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

bool is_immutable(const inode* ino) { return ino->i_flags & S_IMMUTABLE; }
bool is_swapfile(const inode* ino) { return ino->i_flags & S_SWAPFILE; }

}  // namespace

// ---- the range checks of copy and remap ----

int generic_file_rw_checks(filp* file_in, filp* file_out)
{
    inode* inode_in = file_in->f_inode;
    inode* inode_out = file_out->f_inode;
    if (S_ISDIR(inode_in->i_mode) || S_ISDIR(inode_out->i_mode))
        return -EISDIR;
    if (!S_ISREG(inode_in->i_mode) || !S_ISREG(inode_out->i_mode))
        return -EINVAL;
    if (!(file_in->f_mode & FM_READ) || !(file_out->f_mode & FM_WRITE) ||
        (file_out->f_flags & O_APPEND))
        return -EBADF;
    return 0;
}

int check_write_limits(filp* file, s64 pos, u64* count)
{
    inode* ino = file->f_mapping ? file->f_mapping->host : file->f_inode;
    unsigned long limit = current->signal->rlim[RLIMIT_FSIZE].rlim_cur;
    if (limit != RLIM_INFINITY) {
        if (pos >= s64(limit)) {
            send_sig(SIGXFSZ, current, 0);
            return -EFBIG;
        }
        if (*count > u64(limit) - u64(pos))
            *count = u64(limit) - u64(pos);
    }
    s64 max_size = (file->f_flags & OF_LARGEFILE) ? ino->i_sb->s_maxbytes : s64(0x7fffffff);
    if (unlikely(pos >= max_size))
        return -EFBIG;
    if (*count > u64(max_size - pos))
        *count = u64(max_size - pos);
    return 0;
}

int generic_copy_file_checks(filp* file_in, s64 pos_in, filp* file_out, s64 pos_out,
                             size_t* req_count, unsigned flags)
{
    inode* inode_in = file_in->f_inode;
    inode* inode_out = file_out->f_inode;
    int ret = generic_file_rw_checks(file_in, file_out);
    if (ret)
        return ret;
    if (is_immutable(inode_out))
        return -EPERM;
    if (is_swapfile(inode_in) || is_swapfile(inode_out))
        return -ETXTBSY;
    u64 count = *req_count;
    if (u64(pos_in) + count < u64(pos_in) || u64(pos_out) + count < u64(pos_out))
        return -EOVERFLOW;

    s64 size_in = i_size_read(inode_in);
    if (pos_in >= size_in)
        count = 0;
    else if (count > u64(size_in - pos_in))
        count = u64(size_in - pos_in);

    ret = check_write_limits(file_out, pos_out, &count);
    if (ret)
        return ret;
    // A copy within one file may not read what it has already written.
    if (inode_in == inode_out && pos_out + s64(count) > pos_in && pos_out < pos_in + s64(count))
        return -EINVAL;
    *req_count = size_t(count);
    return 0;
}

int generic_remap_checks(filp* file_in, s64 pos_in, filp* file_out, s64 pos_out, s64* req_count,
                         unsigned remap_flags)
{
    inode* inode_in = file_in->f_mapping->host;
    inode* inode_out = file_out->f_mapping->host;
    u64 count = u64(*req_count);
    u64 bs = inode_out->i_sb->s_blocksize;

    // Extents are shared whole blocks at a time.
    if (!bs || (u64(pos_in) % bs) || (u64(pos_out) % bs))
        return -EINVAL;
    if (u64(pos_in) + count < u64(pos_in) || u64(pos_out) + count < u64(pos_out))
        return -EINVAL;

    s64 size_in = i_size_read(inode_in);
    if (remap_flags & REMAP_FILE_DEDUP) {
        // Both ranges must lie inside their files.
        s64 size_out = i_size_read(inode_out);
        if (pos_in >= size_in || u64(pos_in) + count > u64(size_in) || pos_out >= size_out ||
            u64(pos_out) + count > u64(size_out))
            return -EINVAL;
    }
    if (pos_in >= size_in)
        return -EINVAL;
    if (count > u64(size_in - pos_in))
        count = u64(size_in - pos_in);

    int ret = check_write_limits(file_out, pos_out, &count);
    if (ret)
        return ret;

    // A range that ends exactly at the source's end may take its partial last block along;
    // any other range is cut to whole blocks.
    u64 bcount;
    if (u64(pos_in) + count == u64(size_in))
        bcount = (u64(size_in) + bs - 1) / bs * bs - u64(pos_in);
    else
        bcount = count = count / bs * bs;

    if (inode_in == inode_out && u64(pos_out) + bcount > u64(pos_in) &&
        u64(pos_out) < u64(pos_in) + bcount)
        return -EINVAL;
    if (s64(count) != *req_count && !(remap_flags & REMAP_FILE_CAN_SHORTEN))
        return -EINVAL;
    *req_count = s64(count);
    return 0;
}

int verify_remap_area(filp* file, s64 pos, s64 len)
{
    if (pos < 0 || len < 0)
        return -EINVAL;
    if (s64(u64(pos) + u64(len)) < 0)
        return -EINVAL;
    return 0;
}

// ---- deduplication's comparison ----

namespace {

// Reads n bytes of the file at pos for the comparison, whatever the file's open mode: a
// deduplication may target a file opened only for writing. No file system of this system
// shares ranges between files (the overlay only passes a request on to its real files), so no
// comparison here has a page cache of its own to lock page by page (the page-cache form,
// dedupe_get_page, has no user): it reads through the file's read operation, and a short read
// of a range the checks found inside the file is an I/O error.
int read_for_compare(filp* file, s64 pos, char* buf, size_t n)
{
    unsigned long saved = get_addr_limit();
    set_addr_limit(KERNEL_ADDR_LIMIT);
    ssize_t got = read_file_dispatch(file, static_cast<char __user*>(static_cast<void*>(buf)), n,
                                     &pos);
    set_addr_limit(saved);
    if (got < 0)
        return int(got);
    return size_t(got) == n ? 0 : -EIO;
}

// Compares len bytes of the two files, in pieces that never cross a page of either file.
int dedupe_file_range_compare(filp* src, s64 srcoff, filp* dest, s64 destoff, s64 len,
                              bool* is_same)
{
    char* a = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    char* b = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    int err = -ENOMEM;
    bool same = true;
    if (!a || !b)
        goto out;
    err = 0;
    while (len) {
        s64 src_left = s64(PAGE_SIZE) - (srcoff & s64(PAGE_SIZE - 1));
        s64 dest_left = s64(PAGE_SIZE) - (destoff & s64(PAGE_SIZE - 1));
        s64 n = src_left < dest_left ? src_left : dest_left;
        if (n > len)
            n = len;
        if (n <= 0) {
            err = -EINVAL;
            break;
        }
        err = read_for_compare(src, srcoff, a, size_t(n));
        if (!err)
            err = read_for_compare(dest, destoff, b, size_t(n));
        if (err)
            break;
        if (memcmp(a, b, size_t(n))) {
            same = false;
            break;
        }
        srcoff += n;
        destoff += n;
        len -= n;
    }
out:
    kfree(a);
    kfree(b);
    if (!err)
        *is_same = same;
    return err;
}

}  // namespace

// ---- clone ----

int generic_remap_file_range_prep(filp* file_in, s64 pos_in, filp* file_out, s64 pos_out,
                                  s64* len, unsigned remap_flags)
{
    inode* inode_in = file_in->f_inode;
    inode* inode_out = file_out->f_inode;
    bool same_inode = inode_in == inode_out;
    bool is_dedupe = remap_flags & REMAP_FILE_DEDUP;

    if (is_immutable(inode_out))
        return -EPERM;
    if (is_swapfile(inode_in) || is_swapfile(inode_out))
        return -ETXTBSY;
    if (S_ISDIR(inode_in->i_mode) || S_ISDIR(inode_out->i_mode))
        return -EISDIR;
    if (!S_ISREG(inode_in->i_mode) || !S_ISREG(inode_out->i_mode))
        return -EINVAL;

    // Length 0 asks a clone for everything from pos_in to the source's end.
    if (*len == 0) {
        if (is_dedupe)
            return 0;
        s64 isize = i_size_read(inode_in);
        if (pos_in == isize)
            return 0;
        if (pos_in > isize)
            return -EINVAL;
        *len = isize - pos_in;
        if (*len == 0)
            return 0;
    }

    int ret = generic_remap_checks(file_in, pos_in, file_out, pos_out, len, remap_flags);
    if (ret)
        return ret;
    // Direct I/O in flight and dirty pages settle before the extents are compared or shared.
    inode_dio_wait(inode_in);
    if (!same_inode)
        inode_dio_wait(inode_out);
    ret = filemap_write_and_wait_range(inode_in->i_mapping, pos_in, pos_in + *len - 1);
    if (ret)
        return ret;
    ret = filemap_write_and_wait_range(inode_out->i_mapping, pos_out, pos_out + *len - 1);
    if (ret)
        return ret;

    if (is_dedupe) {
        bool is_same = false;
        ret = dedupe_file_range_compare(file_in, pos_in, file_out, pos_out, *len, &is_same);
        if (ret)
            return ret;
        if (!is_same)
            return -EBADE;
    }

    // A partial last block can only be shared where it stays the last block of the output.
    u64 bs = inode_out->i_sb->s_blocksize;
    if (u64(*len) % bs) {
        if (pos_out + *len < i_size_read(inode_out)) {
            if (!(remap_flags & REMAP_FILE_CAN_SHORTEN))
                return is_dedupe ? -EBADE : -EINVAL;
            *len = s64(u64(*len) / bs * bs);
        }
    }

    if (!is_dedupe) {
        ret = file_remove_privs(file_out);
        if (ret)
            return ret;
        if (!(file_out->f_mode & FM_NOCMTIME)) {
            ret = file_update_time(file_out);
            if (ret)
                return ret;
        }
    }
    return 0;
}

s64 do_clone_file_range(filp* file_in, s64 pos_in, filp* file_out, s64 pos_out, s64 len,
                        unsigned remap_flags)
{
    WARN_ON_ONCE(remap_flags & REMAP_FILE_DEDUP);
    if (file_in->f_inode->i_sb != file_out->f_inode->i_sb)
        return -EXDEV;
    s64 ret = generic_file_rw_checks(file_in, file_out);
    if (ret < 0)
        return ret;
    if (!file_in->f_op->remap_file_range)
        return -EOPNOTSUPP;
    ret = verify_remap_area(file_in, pos_in, len);
    if (ret)
        return ret;
    ret = verify_remap_area(file_out, pos_out, len);
    if (ret)
        return ret;
    ret = file_in->f_op->remap_file_range(file_in, pos_in, file_out, pos_out, len, remap_flags);
    if (ret < 0)
        return ret;
    fsnotify_access(file_in);
    fsnotify_modify(file_out);
    return ret;
}

s64 vfs_clone_file_range(filp* file_in, s64 pos_in, filp* file_out, s64 pos_out, s64 len,
                         unsigned remap_flags)
{
    superblock* sb = file_out->f_inode->i_sb;
    sb_start_write(sb);
    s64 ret = do_clone_file_range(file_in, pos_in, file_out, pos_out, len, remap_flags);
    sb_end_write(sb);
    return ret;
}

// ---- deduplicate ----

namespace {

// Deduplication only shares identical data, so writing into the destination needs less
// than a write: the destination opened for writing, its owner, or write permission.
bool allow_file_dedupe(filp* file)
{
    if (capable(CAP_SYS_ADMIN))
        return true;
    if (file->f_mode & FM_WRITE)
        return true;
    if (uid_eq(current_fsuid(), file->f_inode->i_uid))
        return true;
    return inode_permission(file->f_inode, PERM_WRITE) == 0;
}

}  // namespace

s64 vfs_dedupe_file_range_one(filp* src_file, s64 src_pos, filp* dst_file, s64 dst_pos, s64 len,
                              unsigned remap_flags)
{
    WARN_ON_ONCE(remap_flags & ~(REMAP_FILE_DEDUP | REMAP_FILE_CAN_SHORTEN));
    s64 ret = mnt_want_write_file(dst_file);
    if (ret)
        return ret;
    ret = verify_remap_area(dst_file, dst_pos, len);
    if (ret < 0)
        goto out_drop_write;
    ret = -EPERM;
    if (!allow_file_dedupe(dst_file))
        goto out_drop_write;
    ret = -EXDEV;
    if (src_file->f_path.mnt != dst_file->f_path.mnt)
        goto out_drop_write;
    ret = -EISDIR;
    if (S_ISDIR(dst_file->f_inode->i_mode))
        goto out_drop_write;
    ret = -EINVAL;
    if (!dst_file->f_op->remap_file_range)
        goto out_drop_write;
    ret = 0;
    if (len == 0)
        goto out_drop_write;
    ret = dst_file->f_op->remap_file_range(src_file, src_pos, dst_file, dst_pos, len,
                                           remap_flags | REMAP_FILE_DEDUP);
out_drop_write:
    mnt_drop_write_file(dst_file);
    return ret;
}

int vfs_dedupe_file_range(filp* file, dedupe_range_record* same)
{
    inode* src = file->f_inode;
    u16 count = same->destination_count;
    s64 off = s64(same->source_offset);
    s64 len = s64(same->source_length);

    if (!(file->f_mode & FM_READ))
        return -EINVAL;
    if (same->reserved16 || same->reserved32)
        return -EINVAL;
    if (S_ISDIR(src->i_mode))
        return -EISDIR;
    if (!S_ISREG(src->i_mode))
        return -EINVAL;
    if (!file->f_op->remap_file_range)
        return -EOPNOTSUPP;
    int ret = verify_remap_area(file, off, len);
    if (ret < 0)
        return ret;
    if (off + len > i_size_read(src))
        return -EINVAL;
    // Keep one request from holding the files for too long.
    if (len > s64(0x40000000))
        len = 0x40000000;

    for (u16 i = 0; i < count; i++) {
        same->destinations[i].bytes_deduplicated = 0;
        same->destinations[i].status = DEDUPE_RANGE_SAME;
    }
    for (u16 i = 0; i < count; i++) {
        dedupe_destination* info = &same->destinations[i];
        fd_ref dst = fd_ref_from_word(__fdget(unsigned(info->destination_fd)));
        if (!dst.file) {
            info->status = -EBADF;
        } else {
            if (info->reserved) {
                info->status = -EINVAL;
            } else {
                s64 deduped = vfs_dedupe_file_range_one(file, off, dst.file,
                                                        s64(info->destination_offset), len,
                                                        REMAP_FILE_CAN_SHORTEN);
                if (deduped == -EBADE)
                    info->status = DEDUPE_RANGE_DIFFERS;
                else if (deduped < 0)
                    info->status = int(deduped);
                else
                    info->bytes_deduplicated = u64(len);
            }
            fdput(dst);
        }
        if (fatal_signal_pending(current))
            break;
    }
    return 0;
}

}  // namespace varnu
