// The splice system calls: splice (a file or pipe into a pipe, a pipe into a file or pipe),
// tee (duplicating a pipe's buffers into another without consuming them) and vmsplice (user
// memory into a pipe by page reference, or pipe data out to user memory).
//
// Pipe-to-pipe moves and duplicates buffers under both pipes' locks, taken in address order;
// the waits for data and for room happen before, each under its own pipe's lock only, so no
// task ever sleeps holding two pipe locks. A file whose reads or writes may wait on another
// task is never waited on holding a pipe's lock either: such an input is read into a pipe of
// the call's own first and its buffers moved over afterwards, and such an output is written
// from buffers lent to a pipe of the call's own, which stay in place, held back from other
// consumers, until the output has taken what it takes.
#include <varnu/splice.h>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/signal.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/iov_iter.h>
#include <varnu/mm_types.h>
#include <varnu/pagemap.h>
#include <varnu/pipe.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/super.h>
#include <varnu/uaccess.h>

#include <uapi/varnu/stat.h>

#include "pipe_internal.h"

namespace varnu {

namespace {

constexpr unsigned SPLICE_F_ALL = SPLICE_F_MOVE | SPLICE_F_NONBLOCK | SPLICE_F_MORE | SPLICE_F_GIFT;
// User pages taken per batch by vmsplice, and the vector entries kept on the stack.
constexpr unsigned VMSPLICE_BATCH = 16;
constexpr unsigned long VMSPLICE_FAST_SEGS = 8;

// A descriptor looked up for the length of a call.
struct fd_hold {
    fd_ref ref;
    explicit fd_hold(int fd) : ref(fd_ref_from_word(__fdget(unsigned(fd)))) {}
    ~fd_hold() { fdput(ref); }
    filp* file() const { return ref.file; }
    fd_hold(const fd_hold&) = delete;
    fd_hold& operator=(const fd_hold&) = delete;
};

// Waits under the pipe's lock for a free slot: 0, or -EPIPE (with SIGPIPE) without readers,
// -EAGAIN when non-blocking, -ERESTARTSYS on a signal.
int wait_for_space(pipe* p, unsigned flags)
{
    for (;;) {
        if (unlikely(!p->readers)) {
            send_sig(SIGPIPE, current, 0);
            return -EPIPE;
        }
        if (p->nrbufs != p->buffers)
            return 0;
        if (flags & SPLICE_F_NONBLOCK)
            return -EAGAIN;
        if (signal_pending(current))
            return -ERESTARTSYS;
        p->sleeping_writers++;
        pipe_sleep(p);
        p->sleeping_writers--;
    }
}

// Waits until the input pipe has data or no writers.
int ipipe_prep(pipe* p, unsigned flags)
{
    if (READ_ONCE(p->nrbufs) && !READ_ONCE(p->lent))
        return 0;
    int ret = pipe_lock_interruptible(p);
    if (ret)
        return ret;
    while (!p->nrbufs || p->lent) {
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        if (!p->writers && !p->lent)
            break;
        if ((!p->sleeping_writers || p->lent) && (flags & SPLICE_F_NONBLOCK)) {
            ret = -EAGAIN;
            break;
        }
        pipe_sleep(p);
    }
    pipe_unlock(p);
    return ret;
}

// Waits until the output pipe has room.
int opipe_prep(pipe* p, unsigned flags)
{
    if (READ_ONCE(p->nrbufs) < READ_ONCE(p->buffers))
        return 0;
    int ret = pipe_lock_interruptible(p);
    if (ret)
        return ret;
    while (p->nrbufs >= p->buffers) {
        if (!p->readers) {
            send_sig(SIGPIPE, current, 0);
            ret = -EPIPE;
            break;
        }
        if (flags & SPLICE_F_NONBLOCK) {
            ret = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        p->sleeping_writers++;
        pipe_sleep(p);
        p->sleeping_writers--;
    }
    pipe_unlock(p);
    return ret;
}

// Whether reading or writing the file may wait on another task (a terminal, a socket, the
// kernel log, an event counter) rather than only for I/O, as regular files and block devices
// do. Such a file is not read into or written from a pipe under the pipe's lock: a splice
// asleep there would keep everyone else who needs the lock waiting behind it for as long as
// the other side stays quiet, the release of the pipe at the exit of a task holding its
// other end among them, and that release waits uninterruptibly.
bool may_wait(const filp* f)
{
    u16 mode = f->f_inode->i_mode;
    return !(S_ISREG(mode) || S_ISBLK(mode));
}

// Moves the buffers of a private pipe to the end of `p`, whose lock the caller holds: the
// bytes moved, or -EPIPE (with SIGPIPE) when `p` lost its readers before any. Room was there
// when the input was read; should other writers have taken it meanwhile, the move waits for
// the readers to make more, and a signal then ends it with what was moved (the rest is
// released with the private pipe).
ssize_t move_staged_buffers(pipe* stage, pipe* p)
{
    ssize_t moved = 0;
    while (stage->nrbufs) {
        if (unlikely(!p->readers)) {
            if (moved)
                break;
            send_sig(SIGPIPE, current, 0);
            return -EPIPE;
        }
        if (p->nrbufs == p->buffers) {
            if (signal_pending(current))
                return moved ? moved : -ERESTARTSYS;
            if (moved)
                wakeup_pipe_readers(p);
            p->sleeping_writers++;
            pipe_sleep(p);
            p->sleeping_writers--;
            continue;
        }
        pipe_buffer* buf = &stage->bufs[stage->curbuf];
        p->bufs[pipe_slot_index(p, p->curbuf + p->nrbufs)] = *buf;
        p->nrbufs++;
        moved += buf->len;
        buf->ops = nullptr;
        stage->curbuf = pipe_slot_index(stage, stage->curbuf + 1);
        stage->nrbufs--;
    }
    return moved;
}

// A pipe of one call's own, with that call as its only reader.
pipe* alloc_stage_pipe()
{
    pipe* stage = alloc_pipe();
    if (stage)
        stage->readers = 1;
    return stage;
}

// Reads up to len bytes of an input that may wait into a pipe of this call's own, which no
// file refers to and nobody else can lock, and only then takes `p`'s lock to move them in.
ssize_t splice_to_pipe_staged(filp* in, s64* ppos, pipe* p, size_t len, unsigned flags)
{
    pipe* stage = alloc_stage_pipe();
    if (!stage)
        return -ENOMEM;
    size_t room = size_t(stage->buffers) << PAGE_SHIFT;
    ssize_t ret = splice_file_to_pipe(in, ppos, stage, len < room ? len : room, flags);
    if (ret > 0) {
        pipe_lock(p);
        ret = move_staged_buffers(stage, p);
        pipe_unlock(p);
    }
    free_pipe(stage);
    return ret;
}

// Writes up to len bytes of the pipe's oldest data to an output that may wait. They are lent
// to a pipe of the call's own (each buffer with a reference of its own) and written from
// there without `p`'s lock; meanwhile they stay where they are, so nothing writers add can
// overtake them, and nobody else consumes them (the lent count holds other consumers back).
// Once written, the bytes the output took leave `p`; the rest stays for the next reader.
ssize_t splice_from_pipe_staged(pipe* p, filp* out, s64* ppos, size_t len, unsigned flags)
{
    pipe* stage = alloc_stage_pipe();
    if (!stage)
        return -ENOMEM;

    splice_request sd = {};
    sd.flags = flags;
    pipe_lock(p);
    ssize_t ret = splice_from_pipe_next(p, &sd);
    size_t lent = 0;
    while (ret > 0 && lent < len && stage->nrbufs < stage->buffers && stage->nrbufs < p->nrbufs) {
        pipe_buffer* buf = &p->bufs[pipe_slot_index(p, p->curbuf + stage->nrbufs)];
        if (!pipe_buf_get(p, buf)) {
            if (!lent)
                ret = -EFAULT;
            break;
        }
        pipe_buffer* copy = &stage->bufs[stage->nrbufs++];
        *copy = *buf;
        if (copy->len > len - lent)
            copy->len = u32(len - lent);
        lent += copy->len;
    }
    if (ret > 0 && lent)
        p->lent = stage->nrbufs;
    pipe_unlock(p);
    if (ret <= 0 || !lent) {
        free_pipe(stage);
        return ret;
    }

    ret = do_splice_from(stage, out, ppos, lent, flags);

    pipe_lock(p);
    const bool freed = pipe_consume_front(p, ret > 0 ? size_t(ret) : 0);
    p->lent = 0;
    pipe_unlock(p);
    // The consumers held back, and the writers when slots came free.
    if (freed)
        wakeup_pipe_writers(p);
    else
        wake_up_interruptible(&p->wait);
    free_pipe(stage);
    return ret;
}

void unlock_pair(pipe* a, pipe* b)
{
    pipe_unlock(a);
    pipe_unlock(b);
}

// A duplicate of a buffer in another pipe: never a gift, and never merged into, because the
// page is shared now.
void dup_buffer(pipe_buffer* obuf, const pipe_buffer* ibuf)
{
    *obuf = *ibuf;
    obuf->flags &= ~PIPE_BUF_FLAG_GIFT;
    pipe_buf_forbid_merge(obuf);
}

ssize_t splice_pipe_to_pipe(pipe* ipipe, pipe* opipe, size_t len, unsigned flags)
{
    ssize_t ret;
    bool input_wakeup = false;
retry:
    ret = ipipe_prep(ipipe, flags);
    if (ret)
        return ret;
    ret = opipe_prep(opipe, flags);
    if (ret)
        return ret;

    pipe_lock_pair(ipipe, opipe);
    do {
        if (!opipe->readers) {
            send_sig(SIGPIPE, current, 0);
            if (!ret)
                ret = -EPIPE;
            break;
        }
        if (!ipipe->nrbufs && !ipipe->writers)
            break;
        if (!ipipe->nrbufs || ipipe->lent || opipe->nrbufs >= opipe->buffers) {
            if (ret)
                break;
            if (flags & SPLICE_F_NONBLOCK) {
                ret = -EAGAIN;
                break;
            }
            // Wait again, holding one lock at a time.
            unlock_pair(ipipe, opipe);
            goto retry;
        }
        pipe_buffer* ibuf = &ipipe->bufs[ipipe->curbuf];
        pipe_buffer* obuf = &opipe->bufs[pipe_slot_index(opipe, opipe->curbuf + opipe->nrbufs)];
        if (len >= ibuf->len) {
            // The whole buffer moves over.
            *obuf = *ibuf;
            ibuf->ops = nullptr;
            opipe->nrbufs++;
            ipipe->curbuf = pipe_slot_index(ipipe, ipipe->curbuf + 1);
            ipipe->nrbufs--;
            input_wakeup = true;
        } else {
            // Part of it: both pipes share the page.
            if (!pipe_buf_get(ipipe, ibuf)) {
                if (!ret)
                    ret = -EFAULT;
                break;
            }
            dup_buffer(obuf, ibuf);
            obuf->len = u32(len);
            opipe->nrbufs++;
            ibuf->offset += obuf->len;
            ibuf->len -= obuf->len;
        }
        ret += obuf->len;
        len -= obuf->len;
    } while (len);
    unlock_pair(ipipe, opipe);

    if (ret > 0)
        wakeup_pipe_readers(opipe);
    if (input_wakeup)
        wakeup_pipe_writers(ipipe);
    return ret;
}

// Duplicates the input's buffers, oldest first, without consuming them.
ssize_t link_pipe(pipe* ipipe, pipe* opipe, size_t len, unsigned flags)
{
    ssize_t ret = 0;
    unsigned i = 0;
    pipe_lock_pair(ipipe, opipe);
    do {
        if (!opipe->readers) {
            send_sig(SIGPIPE, current, 0);
            if (!ret)
                ret = -EPIPE;
            break;
        }
        if (i >= ipipe->nrbufs || opipe->nrbufs >= opipe->buffers)
            break;
        pipe_buffer* ibuf = &ipipe->bufs[pipe_slot_index(ipipe, ipipe->curbuf + i)];
        if (!pipe_buf_get(ipipe, ibuf)) {
            if (!ret)
                ret = -EFAULT;
            break;
        }
        pipe_buffer* obuf = &opipe->bufs[pipe_slot_index(opipe, opipe->curbuf + opipe->nrbufs)];
        dup_buffer(obuf, ibuf);
        if (obuf->len > len)
            obuf->len = u32(len);
        opipe->nrbufs++;
        ret += obuf->len;
        len -= obuf->len;
        i++;
    } while (len);
    // A writer asleep on the input is about to add data: the caller may try again.
    if (!ret && ipipe->sleeping_writers && (flags & SPLICE_F_NONBLOCK))
        ret = -EAGAIN;
    unlock_pair(ipipe, opipe);
    if (ret > 0)
        wakeup_pipe_readers(opipe);
    return ret;
}

bool is_regular(filp* f) { return S_ISREG(f->f_inode->i_mode); }

// Where the file side of a splice starts: the caller's offset, which needs the positioned
// access `mode` (FM_PREAD or FM_PWRITE), or else the file's own position.
int splice_offset_get(filp* f, s64 __user* off, u32 mode, s64* offset)
{
    if (!off) {
        *offset = f->f_pos;
        return 0;
    }
    if (!(f->f_mode & mode))
        return -EINVAL;
    return user_copy_in(offset, off, sizeof *offset) ? -EFAULT : 0;
}

// Hands the position after the splice back where it came from: ret, or -EFAULT when the
// caller's offset cannot take it.
long splice_offset_put(filp* f, s64 __user* off, s64 offset, long ret)
{
    if (!off)
        f->f_pos = offset;
    else if (user_copy_out(off, &offset, sizeof offset))
        ret = -EFAULT;
    return ret;
}

long do_splice(filp* in, s64 __user* off_in, filp* out, s64 __user* off_out, size_t len,
               unsigned flags)
{
    if (unlikely(!(in->f_mode & FM_READ) || !(out->f_mode & FM_WRITE)))
        return -EBADF;
    pipe* ipipe = file_to_pipe(in);
    pipe* opipe = file_to_pipe(out);

    if (ipipe && opipe) {
        if (off_in || off_out)
            return -ESPIPE;
        if (ipipe == opipe)
            return -EINVAL;
        if ((in->f_flags | out->f_flags) & O_NONBLOCK)
            flags |= SPLICE_F_NONBLOCK;
        return splice_pipe_to_pipe(ipipe, opipe, len, flags);
    }

    s64 offset;
    if (ipipe) {
        if (off_in)
            return -ESPIPE;
        int err = splice_offset_get(out, off_out, FM_PWRITE, &offset);
        if (err)
            return err;
        if (unlikely(out->f_flags & O_APPEND))
            return -EINVAL;
        err = verify_rw_area(rw_dir::write, out, &offset, len);
        if (unlikely(err < 0))
            return err;
        if (in->f_flags & O_NONBLOCK)
            flags |= SPLICE_F_NONBLOCK;
        bool regular = is_regular(out);
        if (regular)
            sb_start_write(out->f_inode->i_sb);
        ssize_t ret = may_wait(out) ? splice_from_pipe_staged(ipipe, out, &offset, len, flags)
                                    : do_splice_from(ipipe, out, &offset, len, flags);
        if (regular)
            sb_end_write(out->f_inode->i_sb);
        return splice_offset_put(out, off_out, offset, ret);
    }

    if (opipe) {
        if (off_out)
            return -ESPIPE;
        int err = splice_offset_get(in, off_in, FM_PREAD, &offset);
        if (err)
            return err;
        if (out->f_flags & O_NONBLOCK)
            flags |= SPLICE_F_NONBLOCK;
        bool staged = may_wait(in);
        pipe_lock(opipe);
        ssize_t ret = wait_for_space(opipe, flags);
        if (!ret) {
            size_t room = size_t(opipe->buffers - opipe->nrbufs) << PAGE_SHIFT;
            if (len > room)
                len = room;
            if (!staged)
                ret = splice_file_to_pipe(in, &offset, opipe, len, flags);
        }
        pipe_unlock(opipe);
        if (!ret && staged)
            ret = splice_to_pipe_staged(in, &offset, opipe, len, flags);
        if (ret > 0)
            wakeup_pipe_readers(opipe);
        return splice_offset_put(in, off_in, offset, ret);
    }

    return -EINVAL;
}

// User memory into the pipe: each page fragment becomes a buffer that holds a reference to
// the user's page. After the first refusal the rest of the batch is dropped.
ssize_t iter_to_pipe(iov_iter* from, pipe* p, unsigned buf_flags)
{
    pipe_buffer buf = {};
    buf.ops = &user_page_buf_ops;
    buf.flags = buf_flags;
    size_t total = 0;
    ssize_t ret = 0;
    bool failed = false;
    while (iov_iter_count(from) && !failed) {
        page* pages[VMSPLICE_BATCH];
        size_t start;
        ssize_t copied = iov_iter_get_pages(from, pages, ~0ul, VMSPLICE_BATCH, &start);
        if (copied <= 0) {
            ret = copied;
            break;
        }
        unsigned n = 0;
        for (size_t left = size_t(copied); left; n++) {
            size_t frag = PAGE_SIZE - start < left ? PAGE_SIZE - start : left;
            if (!failed) {
                buf.page = pages[n];
                buf.offset = u32(start);
                buf.len = u32(frag);
                ret = add_to_pipe(p, &buf);
                if (unlikely(ret < 0)) {
                    failed = true;
                } else {
                    iov_iter_advance(from, size_t(ret));
                    total += size_t(ret);
                }
            } else {
                put_page(pages[n]);
            }
            start = 0;
            left -= frag;
        }
    }
    return total ? ssize_t(total) : ret;
}

int pipe_to_user(pipe* p, pipe_buffer* buf, splice_request* sd)
{
    size_t n = copy_page_to_iter(buf->page, buf->offset, sd->len, sd->iter);
    return n == sd->len ? int(n) : -EFAULT;
}

long vmsplice_to_user(filp* file, iov_iter* iter, unsigned flags)
{
    pipe* p = file_to_pipe(file);
    if (!p)
        return -EBADF;
    splice_request sd = {};
    sd.total_len = u32(iov_iter_count(iter));
    sd.flags = flags;
    sd.iter = iter;
    if (int err = pipe_lock_interruptible(p))
        return err;
    ssize_t ret = __splice_from_pipe(p, &sd, pipe_to_user);
    pipe_unlock(p);
    return ret;
}

long vmsplice_to_pipe(filp* file, iov_iter* iter, unsigned flags)
{
    pipe* p = file_to_pipe(file);
    if (!p)
        return -EBADF;
    unsigned buf_flags = (flags & SPLICE_F_GIFT) ? PIPE_BUF_FLAG_GIFT : 0;
    if (int err = pipe_lock_interruptible(p))
        return err;
    ssize_t ret = wait_for_space(p, flags);
    if (!ret)
        ret = iter_to_pipe(iter, p, buf_flags);
    pipe_unlock(p);
    if (ret > 0)
        wakeup_pipe_readers(p);
    return ret;
}

}  // namespace

long sys_splice(int fd_in, s64 __user* off_in, int fd_out, s64 __user* off_out, size_t len,
                unsigned flags)
{
    if (unlikely(!len))
        return 0;
    if (unlikely(flags & ~SPLICE_F_ALL))
        return -EINVAL;
    fd_hold in(fd_in);
    if (!in.file())
        return -EBADF;
    fd_hold out(fd_out);
    if (!out.file())
        return -EBADF;
    return do_splice(in.file(), off_in, out.file(), off_out, len, flags);
}

long sys_tee(int fdin, int fdout, size_t len, unsigned flags)
{
    if (unlikely(flags & ~SPLICE_F_ALL))
        return -EINVAL;
    if (unlikely(!len))
        return 0;
    fd_hold in(fdin);
    if (!in.file() || !(in.file()->f_mode & FM_READ))
        return -EBADF;
    fd_hold out(fdout);
    if (!out.file() || !(out.file()->f_mode & FM_WRITE))
        return -EBADF;
    pipe* ipipe = file_to_pipe(in.file());
    pipe* opipe = file_to_pipe(out.file());
    if (!ipipe || !opipe || ipipe == opipe)
        return -EINVAL;
    if ((in.file()->f_flags | out.file()->f_flags) & O_NONBLOCK)
        flags |= SPLICE_F_NONBLOCK;
    long ret = ipipe_prep(ipipe, flags);
    if (!ret)
        ret = opipe_prep(opipe, flags);
    if (!ret)
        ret = link_pipe(ipipe, opipe, len, flags);
    return ret;
}

long sys_vmsplice(int fd, const iovec __user* uiov, unsigned long nr_segs, unsigned flags)
{
    fd_hold f(fd);
    if (!f.file())
        return -EBADF;
    unsigned dir;
    if (f.file()->f_mode & FM_WRITE)
        dir = ITER_DIR_OUT;  // user memory supplies the data
    else if (f.file()->f_mode & FM_READ)
        dir = ITER_DIR_IN;
    else
        return -EBADF;
    iovec iovstack[VMSPLICE_FAST_SEGS];
    iovec* iov = iovstack;
    iov_iter iter;
    ssize_t ret = import_iovec(int(dir), uiov, nr_segs, VMSPLICE_FAST_SEGS, &iov, &iter);
    if (ret < 0)
        return ret;
    if (flags & ~SPLICE_F_ALL)
        ret = -EINVAL;
    else if (!iov_iter_count(&iter))
        ret = 0;
    else if (dir == ITER_DIR_OUT)
        ret = vmsplice_to_pipe(f.file(), &iter, flags);
    else
        ret = vmsplice_to_user(f.file(), &iter, flags);
    kfree(iov);
    return ret;
}

}  // namespace varnu
