// Splice: the buffer tables for pages that enter a pipe by reference rather than through the
// pipe's write operation (pages the pipe iterator allocates, page-cache pages, socket data,
// user memory), and the direct splice between two files that sendfile and copy_file_range
// run on.
//
// Direct splice moves the data through a pipe of its own that no file refers to, so nobody
// else can see it, lock it or sleep on it: it is filled from the input, drained into the
// output, and empty again before the call returns. splice_to_pipe, the splice system calls
// and user-memory splice come with the pipe file system.
#include <varnu/splice.h>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/stat.h>
#include <varnu/bug.h>
#include <varnu/gfp.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/inode.h>
#include <varnu/mm_types.h>
#include <varnu/pagemap.h>
#include <varnu/pipe_fs_i.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/uio.h>

namespace varnu {

namespace {

// A page-cache page may still be read in, or have been truncated away meanwhile.
int page_cache_pipe_buf_confirm(pipe* p, pipe_buffer* buf)
{
    page* pg = buf->page;
    if (PageUptodate(pg))
        return 0;
    lock_page(pg);
    int err = 0;
    if (!page_mapping(pg))
        err = -ENODATA;
    else if (!PageUptodate(pg))
        err = -EIO;
    unlock_page(pg);
    return err;
}

void page_cache_pipe_buf_release(pipe* p, pipe_buffer* buf)
{
    put_page(buf->page);
    buf->flags &= ~PIPE_BUF_FLAG_CACHE;
}

// Takes the page out of its page cache; on success it is the caller's alone, and locked.
int page_cache_pipe_buf_steal(pipe* p, pipe_buffer* buf)
{
    page* pg = buf->page;
    lock_page(pg);
    if (address_space* mapping = page_mapping(pg)) {
        WARN_ON(!PageUptodate(pg));
        wait_on_page_writeback(pg);
        if (try_to_release_page(pg, GFP_KERNEL) && remove_mapping(mapping, pg)) {
            buf->flags |= PIPE_BUF_FLAG_CACHE;
            return 0;
        }
    }
    unlock_page(pg);
    return 1;
}

// User memory may be taken only when its owner gave it.
int user_page_pipe_buf_steal(pipe* p, pipe_buffer* buf)
{
    if (!(buf->flags & PIPE_BUF_FLAG_GIFT))
        return 1;
    buf->flags |= PIPE_BUF_FLAG_CACHE;
    return generic_pipe_buf_steal(p, buf);
}

}  // namespace

const pipe_buf_operations iter_page_buf_ops = {
    .confirm = generic_pipe_buf_confirm,
    .release = generic_pipe_buf_release,
    .steal = generic_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

const pipe_buf_operations nosteal_pipe_buf_ops = {
    .confirm = generic_pipe_buf_confirm,
    .release = generic_pipe_buf_release,
    .steal = pipe_buf_nosteal,
    .get = generic_pipe_buf_get,
};

const pipe_buf_operations cache_page_buf_ops = {
    .confirm = page_cache_pipe_buf_confirm,
    .release = page_cache_pipe_buf_release,
    .steal = page_cache_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

const pipe_buf_operations user_page_buf_ops = {
    .confirm = generic_pipe_buf_confirm,
    .release = page_cache_pipe_buf_release,
    .steal = user_page_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

// ---- reading into a pipe ----

ssize_t generic_file_splice_read(filp* in, s64* ppos, pipe* p, size_t len, unsigned flags)
{
    iov_iter to;
    kiocb iocb;
    iov_iter_pipe(&to, ITER_DIR_IN, p, len);
    init_sync_kiocb(&iocb, in);
    iocb.ki_pos = *ppos;
    ssize_t ret = in->f_op->read_iter(&iocb, &to);
    if (ret > 0) {
        *ppos = iocb.ki_pos;
        touch_atime(&in->f_path);
    } else if (ret < 0) {
        // Give back whatever the iterator appended before the error.
        iov_iter_revert(&to, len - iov_iter_count(&to));
        // A fault can only mean the pipe ran out of room.
        if (ret == -EFAULT)
            ret = -EAGAIN;
    }
    return ret;
}

namespace {

// For files without a splice_read: a plain kernel read into a bounce page, copied into the
// pipe. Each read ends at a page boundary of the file, so the pipe's pages follow the file's.
ssize_t default_file_splice_read(filp* in, s64* ppos, pipe* p, size_t len, unsigned flags)
{
    if (p->nrbufs == p->buffers)
        return -EAGAIN;
    char* bounce = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!bounce)
        return -ENOMEM;
    iov_iter to;
    iov_iter_pipe(&to, ITER_DIR_IN, p, len);
    s64 pos = *ppos;
    size_t total = 0;
    ssize_t ret = 0;
    while (total < len) {
        size_t chunk = PAGE_SIZE - size_t(u64(pos) & (PAGE_SIZE - 1));
        if (chunk > len - total)
            chunk = len - total;
        s64 at = pos;
        ret = kernel_read(in, bounce, chunk, &at);
        if (ret <= 0)
            break;
        size_t copied = copy_to_iter(bounce, size_t(ret), &to);
        total += copied;
        pos += s64(copied);
        // The pipe is full, or the file ended.
        if (copied < size_t(ret) || size_t(ret) < chunk)
            break;
    }
    kfree(bounce);
    if (!total)
        return ret;
    *ppos = pos;
    return ssize_t(total);
}

ssize_t do_splice_to(filp* in, s64* ppos, pipe* p, size_t len, unsigned flags)
{
    if (unlikely(!(in->f_mode & FM_READ)))
        return -EBADF;
    int ret = verify_rw_area(rw_dir::read, in, ppos, len);
    if (unlikely(ret < 0))
        return ret;
    if (unlikely(len > IO_MAX_BYTES))
        len = IO_MAX_BYTES;
    if (in->f_op->splice_read)
        return in->f_op->splice_read(in, ppos, p, len, flags);
    return default_file_splice_read(in, ppos, p, len, flags);
}

// ---- draining a pipe ----

// Feeds the occupied buffers to the actor until the request is satisfied or the pipe is
// empty. Only direct splice drains pipes here, and its pipe has no writers, so an empty pipe
// is the end of the data and nobody is ever waited for.
ssize_t splice_from_pipe_feed(pipe* p, splice_request* sd, splice_actor actor)
{
    sd->num_spliced = 0;
    sd->need_wakeup = false;
    int ret = 0;
    while (p->nrbufs && sd->total_len) {
        cond_resched();
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        pipe_buffer* buf = &p->bufs[p->curbuf];
        sd->len = buf->len < sd->total_len ? buf->len : sd->total_len;
        ret = pipe_buf_confirm(p, buf);
        if (unlikely(ret)) {
            // A page truncated away meanwhile ends the transfer quietly.
            if (ret == -ENODATA)
                ret = 0;
            break;
        }
        ret = actor(p, buf, sd);
        if (ret <= 0)
            break;
        buf->offset += u32(ret);
        buf->len -= u32(ret);
        sd->num_spliced += u32(ret);
        sd->len -= u32(ret);
        sd->pos += ret;
        sd->total_len -= u32(ret);
        if (!buf->len) {
            pipe_slot_release(p, buf);
            p->curbuf = pipe_slot_index(p, p->curbuf + 1);
            p->nrbufs--;
            if (p->file_count)
                sd->need_wakeup = true;
        }
    }
    return sd->num_spliced ? ssize_t(sd->num_spliced) : ret;
}

// Writes the current piece of one buffer to the destination file at the request's position.
int write_pipe_buf(pipe* p, pipe_buffer* buf, splice_request* sd)
{
    char* data = static_cast<char*>(kmap(buf->page));
    s64 tmp = sd->pos;
    ssize_t ret = __kernel_write(sd->file, data + buf->offset, sd->len, &tmp);
    kunmap(buf->page);
    return int(ret);
}

ssize_t default_file_splice_write(pipe* p, filp* out, s64* ppos, size_t len, unsigned flags)
{
    splice_request sd = {};
    sd.total_len = u32(len);
    sd.flags = flags;
    sd.pos = *ppos;
    sd.file = out;
    pipe_lock(p);
    ssize_t ret = splice_from_pipe_feed(p, &sd, write_pipe_buf);
    pipe_unlock(p);
    if (ret > 0)
        *ppos += ret;
    return ret;
}

ssize_t direct_splice_actor(pipe* p, splice_request* sd)
{
    filp* out = sd->file;
    if (out->f_op->splice_write)
        return out->f_op->splice_write(p, out, sd->opos, sd->total_len, sd->flags);
    return default_file_splice_write(p, out, sd->opos, sd->total_len, sd->flags);
}

}  // namespace

// ---- direct splice ----

ssize_t splice_direct_to_actor(filp* in, splice_request* sd, splice_direct_actor actor)
{
    u16 mode = in->f_inode->i_mode;
    if (unlikely(!(S_ISREG(mode) || S_ISBLK(mode))))
        return -EINVAL;

    // One pipe per transfer, released with it: nothing is left behind between calls.
    pipe* p = alloc_pipe();
    if (!p)
        return -ENOMEM;
    p->readers = 1;

    ssize_t ret = 0;
    size_t bytes = 0;
    size_t len = sd->total_len;
    unsigned flags = sd->flags;
    // The output side always blocks; the input keeps the caller's flags.
    sd->flags &= ~SPLICE_F_NONBLOCK;
    bool more = sd->flags & SPLICE_F_MORE;

    while (len) {
        s64 pos = sd->pos;
        s64 prev_pos = pos;
        size_t read_len = size_t(p->buffers - p->nrbufs) << PAGE_SHIFT;
        if (read_len > len)
            read_len = len;
        ret = do_splice_to(in, &pos, p, read_len, flags);
        if (unlikely(ret <= 0))
            break;
        read_len = size_t(ret);
        sd->total_len = u32(read_len);
        if (read_len < len)
            sd->flags |= SPLICE_F_MORE;
        else if (!more)
            sd->flags &= ~SPLICE_F_MORE;

        ret = actor(p, sd);
        if (unlikely(ret <= 0)) {
            sd->pos = prev_pos;
            break;
        }
        bytes += size_t(ret);
        len -= size_t(ret);
        sd->pos = pos;
        if (size_t(ret) < read_len) {
            sd->pos = prev_pos + ret;
            break;
        }
    }

    // free_pipe releases whatever the output did not take.
    free_pipe(p);
    if (!(in->f_flags & OF_NOATIME))
        touch_atime(&in->f_path);
    return bytes ? ssize_t(bytes) : ret;
}

ssize_t do_splice_direct(filp* in, s64* ppos, filp* out, s64* opos, size_t len, unsigned flags)
{
    if (unlikely(!(out->f_mode & FM_WRITE)))
        return -EBADF;
    if (unlikely(out->f_flags & O_APPEND))
        return -EINVAL;
    int err = verify_rw_area(rw_dir::write, out, opos, len);
    if (unlikely(err < 0))
        return err;
    splice_request sd = {};
    sd.total_len = u32(len);
    sd.flags = flags;
    sd.pos = *ppos;
    sd.file = out;
    sd.opos = opos;
    ssize_t ret = splice_direct_to_actor(in, &sd, direct_splice_actor);
    if (ret > 0)
        *ppos = sd.pos;
    return ret;
}

}  // namespace varnu
