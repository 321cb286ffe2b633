// Splice: the buffer tables for pages that enter a pipe by reference rather than through the
// pipe's write operation (pages the pipe iterator allocates, page-cache pages, socket data,
// user memory), filling and draining pipes, the ready-made splice operations of file
// systems, and the direct splice between two files that sendfile and copy_file_range run on.
//
// Direct splice moves the data through a pipe of its own that no file refers to, so nobody
// else can see it, lock it or sleep on it: it is filled from the input, drained into the
// output, and empty again before the call returns. The splice system calls are in
// fs/splice_calls.cpp.
#include <varnu/splice.h>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/signal.h>
#include <uapi/varnu/stat.h>
#include <varnu/bug.h>
#include <varnu/gfp.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/inode.h>
#include <varnu/mm_types.h>
#include <varnu/pagemap.h>
#include <varnu/pipe.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/iov_iter.h>

#include "pipe_internal.h"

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

// ---- filling a pipe ----

void wakeup_pipe_readers(pipe* p)
{
    if (waitqueue_active(&p->wait))
        wake_up_interruptible(&p->wait);
    kill_fasync(&p->async_readers, SIGIO, SIGIO_INPUT);
}

void wakeup_pipe_writers(pipe* p)
{
    if (waitqueue_active(&p->wait))
        wake_up_interruptible(&p->wait);
    kill_fasync(&p->async_writers, SIGIO, SIGIO_OUTPUT);
}

ssize_t splice_to_pipe(pipe* p, splice_page_set* spd)
{
    unsigned spd_pages = spd->nr_pages;
    unsigned page_nr = 0;
    ssize_t ret = 0;
    if (!spd_pages)
        return 0;
    if (unlikely(!p->readers)) {
        send_sig(SIGPIPE, current, 0);
        ret = -EPIPE;
    } else {
        while (p->nrbufs < p->buffers && page_nr < spd_pages) {
            pipe_buffer* buf = &p->bufs[pipe_slot_index(p, p->curbuf + p->nrbufs)];
            buf->page = spd->pages[page_nr];
            buf->offset = spd->partial[page_nr].offset;
            buf->len = spd->partial[page_nr].len;
            buf->private_data = spd->partial[page_nr].private_data;
            buf->ops = spd->ops;
            buf->flags = 0;
            p->nrbufs++;
            page_nr++;
            ret += buf->len;
        }
        if (!ret)
            ret = -EAGAIN;
    }
    spd->nr_pages -= page_nr;
    // What did not fit goes back to the producer.
    while (page_nr < spd_pages)
        spd->spd_release(spd, page_nr++);
    return ret;
}

ssize_t add_to_pipe(pipe* p, pipe_buffer* buf)
{
    ssize_t ret;
    if (unlikely(!p->readers)) {
        send_sig(SIGPIPE, current, 0);
        ret = -EPIPE;
    } else if (p->nrbufs == p->buffers) {
        ret = -EAGAIN;
    } else {
        p->bufs[pipe_slot_index(p, p->curbuf + p->nrbufs)] = *buf;
        p->nrbufs++;
        return buf->len;
    }
    buf->ops->release(p, buf);
    return ret;
}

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

}  // namespace

ssize_t splice_file_to_pipe(filp* in, s64* ppos, pipe* p, size_t len, unsigned flags)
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

bool pipe_consume_front(pipe* p, size_t taken)
{
    bool freed = false;
    while (taken) {
        pipe_buffer* buf = &p->bufs[p->curbuf];
        if (taken < buf->len) {
            buf->offset += u32(taken);
            buf->len -= u32(taken);
            break;
        }
        taken -= buf->len;
        buf->len = 0;
        pipe_slot_release(p, buf);
        p->curbuf = pipe_slot_index(p, p->curbuf + 1);
        p->nrbufs--;
        freed = true;
    }
    return freed;
}

int splice_from_pipe_next(pipe* p, splice_request* sd)
{
    // Checked even with data there, so that an endless producer cannot keep the task from
    // seeing its signals.
    if (signal_pending(current))
        return -ERESTARTSYS;
    // Buffers lent to a splice writing them out are data yet to come, as from a writer.
    while (!p->nrbufs || p->lent) {
        if (!p->writers && !p->lent)
            return 0;
        if ((!p->sleeping_writers || p->lent) && sd->num_spliced)
            return 0;
        if (sd->flags & SPLICE_F_NONBLOCK)
            return -EAGAIN;
        if (signal_pending(current))
            return -ERESTARTSYS;
        if (sd->need_wakeup) {
            wakeup_pipe_writers(p);
            sd->need_wakeup = false;
        }
        pipe_sleep(p);
    }
    return 1;
}

namespace {

// Feeds the occupied buffers to the actor: 1 when the pipe ran empty with more wanted, 0 when
// the request is satisfied or the actor stopped, or an error.
int splice_from_pipe_feed(pipe* p, splice_request* sd, splice_actor actor)
{
    while (p->nrbufs) {
        pipe_buffer* buf = &p->bufs[p->curbuf];
        sd->len = buf->len < sd->total_len ? buf->len : sd->total_len;
        int ret = pipe_buf_confirm(p, buf);
        if (unlikely(ret)) {
            // A page truncated away meanwhile ends the transfer quietly.
            return ret == -ENODATA ? 0 : ret;
        }
        ret = actor(p, buf, sd);
        if (ret <= 0)
            return ret;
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
        if (!sd->total_len)
            return 0;
    }
    return 1;
}

}  // namespace

ssize_t __splice_from_pipe(pipe* p, splice_request* sd, splice_actor actor)
{
    sd->num_spliced = 0;
    sd->need_wakeup = false;
    int ret;
    do {
        cond_resched();
        ret = splice_from_pipe_next(p, sd);
        if (ret > 0)
            ret = splice_from_pipe_feed(p, sd, actor);
    } while (ret > 0);
    if (sd->need_wakeup)
        wakeup_pipe_writers(p);
    return sd->num_spliced ? ssize_t(sd->num_spliced) : ret;
}

ssize_t splice_from_pipe_locked(pipe* p, filp* out, s64* ppos, size_t len, unsigned flags,
                                splice_actor actor)
{
    splice_request sd = {};
    sd.total_len = u32(len);
    sd.flags = flags;
    sd.pos = *ppos;
    sd.file = out;
    pipe_lock(p);
    ssize_t ret = __splice_from_pipe(p, &sd, actor);
    pipe_unlock(p);
    return ret;
}

int pipe_to_file(pipe* p, pipe_buffer* buf, splice_request* sd)
{
    char* data = static_cast<char*>(kmap(buf->page));
    s64 tmp = sd->pos;
    ssize_t ret = __kernel_write(sd->file, data + buf->offset, sd->len, &tmp);
    kunmap(buf->page);
    return int(ret);
}

ssize_t iter_file_splice_write(pipe* p, filp* out, s64* ppos, size_t len, unsigned flags)
{
    splice_request sd = {};
    sd.total_len = u32(len);
    sd.flags = flags;
    sd.pos = *ppos;
    sd.file = out;
    unsigned nbufs = p->buffers;
    auto* array = static_cast<bvec*>(kcalloc(nbufs, sizeof(bvec), GFP_KERNEL));
    if (unlikely(!array))
        return -ENOMEM;

    pipe_lock(p);
    ssize_t ret = 0;
    while (sd.total_len) {
        ret = splice_from_pipe_next(p, &sd);
        if (ret <= 0)
            break;
        // The ring may have grown while the lock was dropped to wait.
        if (unlikely(nbufs < p->buffers)) {
            kfree(array);
            nbufs = p->buffers;
            array = static_cast<bvec*>(kcalloc(nbufs, sizeof(bvec), GFP_KERNEL));
            if (!array) {
                ret = -ENOMEM;
                break;
            }
        }
        size_t left = sd.total_len;
        unsigned n = 0;
        for (; n < p->nrbufs && left; n++) {
            pipe_buffer* buf = &p->bufs[pipe_slot_index(p, p->curbuf + n)];
            size_t this_len = buf->len < left ? buf->len : left;
            int err = pipe_buf_confirm(p, buf);
            if (unlikely(err)) {
                ret = err == -ENODATA ? 0 : err;
                goto done;
            }
            array[n] = {buf->page, unsigned(this_len), buf->offset};
            left -= this_len;
        }
        iov_iter from;
        iov_iter_bvec(&from, ITER_DIR_OUT, array, n, sd.total_len - left);
        ret = vfs_iter_write(out, &from, &sd.pos, 0);
        if (ret <= 0)
            break;
        sd.num_spliced += u32(ret);
        sd.total_len -= u32(ret);
        *ppos = sd.pos;
        // Whole buffers written go; a partly written one moves on.
        if (pipe_consume_front(p, size_t(ret)) && p->file_count)
            sd.need_wakeup = true;
    }
done:
    kfree(array);
    if (sd.need_wakeup)
        wakeup_pipe_writers(p);
    pipe_unlock(p);
    return sd.num_spliced ? ssize_t(sd.num_spliced) : ret;
}

namespace {

constexpr int MSG_MORE_HINT = 0x8000;
constexpr int MSG_NOT_LAST_HINT = 0x20000;

int pipe_to_sendpage(pipe* p, pipe_buffer* buf, splice_request* sd)
{
    filp* file = sd->file;
    if (!file->f_op->sendpage)
        return -EINVAL;
    s64 pos = sd->pos;
    int more = (sd->flags & SPLICE_F_MORE) ? MSG_MORE_HINT : 0;
    if (sd->len < sd->total_len && p->nrbufs > 1)
        more |= MSG_NOT_LAST_HINT;
    return int(file->f_op->sendpage(file, buf->page, int(buf->offset), sd->len, &pos, more));
}

}  // namespace

ssize_t generic_splice_sendpage(pipe* p, filp* out, s64* ppos, size_t len, unsigned flags)
{
    return splice_from_pipe_locked(p, out, ppos, len, flags, pipe_to_sendpage);
}

ssize_t do_splice_from(pipe* p, filp* out, s64* ppos, size_t len, unsigned flags)
{
    if (out->f_op->splice_write)
        return out->f_op->splice_write(p, out, ppos, len, flags);
    ssize_t ret = splice_from_pipe_locked(p, out, ppos, len, flags, pipe_to_file);
    if (ret > 0)
        *ppos += ret;
    return ret;
}

namespace {

ssize_t direct_splice_actor(pipe* p, splice_request* sd)
{
    return do_splice_from(p, sd->file, sd->opos, sd->total_len, sd->flags);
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
        ret = splice_file_to_pipe(in, &pos, p, read_len, flags);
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
