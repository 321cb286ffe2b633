// Pipe and FIFO files: reading and writing the ring, the readable-bytes query, asynchronous
// notification, release, FIFO open with its reader/writer rendezvous, the size commands of
// fcntl, the internal "pipefs" file system of anonymous pipes and the pipe system calls.
//
// Every operation holds the pipe's mutex and sleeps only in pipe_sleep, which drops it.
// Reads and writes wake the other side with keyed synchronous wake-ups, so a sleeper waiting
// for the same direction is not woken for nothing.
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/fs_context.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/iov_iter.h>
#include <varnu/libfs.h>
#include <varnu/mm_types.h>
#include <varnu/mount.h>
#include <varnu/panic.h>
#include <varnu/pipe.h>
#include <varnu/poll.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/uaccess.h>
#include <varnu/user_record.h>
#include <varnu/wait.h>
#include <varnu/wait_steps.h>

#include <uapi/varnu/capability.h>
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/stat.h>

#include "inode_times.h"
#include "pipe_internal.h"

namespace varnu {

namespace {

constexpr u32 PIPEFS_MAGIC = 0x50495045;
constexpr unsigned long PIPE_PAGE = 4096;
constexpr unsigned POLL_IN_KEY = 0x41;    // readable: input and normal data
constexpr unsigned POLL_OUT_KEY = 0x104;  // writable: output and normal data
constexpr unsigned POLL_ALL_KEY = 0x15d;  // in, out, error, hang-up, normal read and write
constexpr unsigned FIONREAD_CMD = 0x4004667f;
constexpr unsigned F_SETPIPE_SZ_CMD = 1031;
constexpr unsigned F_GETPIPE_SZ_CMD = 1032;
constexpr int SIGPIPE_NR = 13;
constexpr int SIGIO_NR = 29;

mount_public* pipe_mnt;
// Guards every inode's link to its pipe and the pipe's file count.
DEFINE_SPINLOCK(pipe_link_lock);

pipe* file_pipe(filp* f) { return static_cast<pipe*>(f->private_data); }

// The asynchronous lists are checked here, so that a pipe nobody asked SIGIO of makes no
// call for it on every read and write. So is the queue: most wake-ups of a busy pipe find
// nobody asleep, and the wake-up's own look at an empty queue is this same one (the barrier
// keeps the caller's stores to the ring ahead of it, as the wake-up's does).
void wake_readers(pipe* p)
{
    barrier();
    if (waitqueue_active(&p->wait))
        wake_up_interruptible_sync_poll(&p->wait, POLL_IN_KEY);
    if (READ_ONCE(p->async_readers))
        kill_fasync(&p->async_readers, SIGIO_NR, SIGIO_INPUT);
}

void wake_writers(pipe* p)
{
    barrier();
    if (waitqueue_active(&p->wait))
        wake_up_interruptible_sync_poll(&p->wait, POLL_OUT_KEY);
    if (READ_ONCE(p->async_writers))
        kill_fasync(&p->async_writers, SIGIO_NR, SIGIO_OUTPUT);
}

// Drops one file from the pipe; the last one unlinks it from the inode and frees it.
void put_pipe_file(inode* in, pipe* p)
{
    bool last;
    spin_lock(&pipe_link_lock);
    last = --p->file_count == 0;
    if (last)
        in->i_pipe = nullptr;
    spin_unlock(&pipe_link_lock);
    if (last)
        free_pipe(p);
}

// Where a read's bytes go and a write's come from: an iterator (the vectored calls, splice,
// the asynchronous requests), or the one user buffer of a plain read or write, which then
// needs no request and no iterator built around it. count() is what is left to move;
// to_user() and from_user() copy between a pipe page and the next bytes, and move on by what
// they copied; the source of a read's page lets the plain read leave out the object check of
// a page that only the rules could accept (the iterator's copy makes its checks in full).
struct iter_side {
    iov_iter* i;
    size_t count() const { return iov_iter_count(i); }
    size_t to_user(page* pg, size_t off, size_t n, page_source) { return copy_page_to_iter(pg, off, n, i); }
    size_t from_user(page* pg, size_t off, size_t n) { return copy_page_from_iter(pg, off, n, i); }
};

struct buffer_side {
    char __user* buf;
    size_t left;
    size_t count() const { return left; }
    // As the iterator's copies, at most what is left: a write offers a whole page.
    size_t to_user(page* pg, size_t off, size_t n, page_source source)
    {
        return moved(copy_page_to_user(pg, off, n < left ? n : left, buf, source));
    }
    size_t from_user(page* pg, size_t off, size_t n)
    {
        return moved(copy_page_from_user(pg, off, n < left ? n : left, buf));
    }
    size_t moved(size_t n)
    {
        buf += n;
        left -= n;
        return n;
    }
};

// One interruptible sleep on the pipe's queue, with the wait queue's steps in line: the
// read of a pipe with one writer sleeps once a round trip.
__always_inline void pipe_sleep_inline(pipe* p)
{
    wait_queue_entry wait;
    init_and_prepare_to_wait_inline(&p->wait, &wait, TASK_INTERRUPTIBLE);
    pipe_unlock(p);
    schedule();
    finish_wait_inline(&p->wait, &wait);
    pipe_lock(p);
}

template <typename Side>
ssize_t pipe_read_into(filp* f, Side to)
{
    // What is left to read is to.count() throughout: each buffer's bytes are moved whole
    // or the read ends with -EFAULT.
    if (!to.count())
        return 0;
    pipe* p = file_pipe(f);
    // The slots emptied since the writers were last woken: a word, which the compiler keeps
    // in a saved register across the copies and the sleep, where a flag would take a saved
    // condition field and its save and restore on every read.
    unsigned emptied = 0;
    ssize_t ret = pipe_lock_interruptible(p);
    if (ret)
        return ret;
    for (;;) {
        while (p->nrbufs && !p->lent) {
            pipe_buffer* buf = &p->bufs[p->curbuf];
            // The pipe-written data's tables use the generic confirm: no call on every read.
            int err = pipe_buf_confirm<generic_pipe_buf_confirm>(p, buf);
            if (err) {
                if (!ret)
                    ret = err;
                goto out;
            }
            size_t left = to.count();
            size_t chars = buf->len < left ? buf->len : left;
            // The pipe-written data's tables are the ones that release into the spare page.
            page_source source =
                buf->ops->release == anon_pipe_buf_release ? page_source::pipe_written : page_source::any;
            size_t copied = to.to_user(buf->page, buf->offset, chars, source);
            if (copied < chars) {
                if (!ret)
                    ret = -EFAULT;
                goto out;
            }
            ret += ssize_t(chars);
            buf->offset += u32(chars);
            buf->len -= u32(chars);
            // A packet is read whole or not at all: its rest goes, and the read ends with it.
            bool packet = buf->flags & PIPE_BUF_FLAG_PACKET;
            if (packet)
                buf->len = 0;
            if (!buf->len) {
                pipe_slot_release<anon_pipe_buf_release>(p, buf);
                p->curbuf = pipe_slot_index(p, p->curbuf + 1);
                p->nrbufs--;
                emptied++;
            }
            if (packet || !to.count())
                goto out;
        }
        // Buffers lent to a splice writing them out come first: until it is done with them,
        // wait as for a writer's next chunk.
        if (!p->writers && !p->lent)
            break;
        // With a writer asleep in the middle of its loop, wait for its next chunk.
        if (!p->sleeping_writers || p->lent) {
            if (ret)
                break;
            if (f->f_flags & O_NONBLOCK) {
                ret = -EAGAIN;
                break;
            }
        }
        if (signal_pending(current)) {
            if (!ret)
                ret = -ERESTARTSYS;
            break;
        }
        if (emptied) {
            wake_writers(p);
            emptied = 0;
        }
        pipe_sleep_inline(p);
    }
out:
    pipe_unlock(p);
    if (emptied)
        wake_writers(p);
    // Within the clock's tick of the last read the access time is current: no call for it.
    if (ret > 0 && !(f->f_flags & OF_NOATIME) && !atime_is_current(f->f_inode))
        touch_atime(&f->f_path);
    return ret;
}

// The rare steps of a write, out of line so that the common one (a free slot and a spare
// page) keeps fewer registers: a new page when no spare is kept, and the wait of a writer
// that found the ring full (0 once woken, with the readers woken first when this write
// filled something; else -EAGAIN or -ERESTARTSYS).
__noinline struct page* pipe_new_spare_page(pipe* p)
{
    struct page* pg = alloc_page(GFP_HIGHUSER | __GFP_ACCOUNT);
    p->spare_page = pg;
    return pg;
}

__noinline ssize_t pipe_wait_for_room(pipe* p, filp* f, bool wake)
{
    if (f->f_flags & O_NONBLOCK)
        return -EAGAIN;
    if (signal_pending(current))
        return -ERESTARTSYS;
    if (wake)
        wake_readers(p);
    p->sleeping_writers++;
    pipe_sleep_inline(p);
    p->sleeping_writers--;
    return 0;
}

template <typename Side>
ssize_t pipe_write_from(filp* f, Side from)
{
    size_t total = from.count();
    if (!total)
        return 0;
    pipe* p = file_pipe(f);
    // The buffers filled since the readers were last woken (a word, as the read's count).
    unsigned filled = 0;
    ssize_t ret = pipe_lock_interruptible(p);
    if (ret)
        return ret;
    if (!p->readers) {
        send_sig(SIGPIPE_NR, current, 0);
        ret = -EPIPE;
        goto out;
    }

    // The part that does not fill whole pages may join the newest buffer.
    if (size_t chars = total & (PIPE_PAGE - 1); p->nrbufs && chars) {
        pipe_buffer* buf = &p->bufs[pipe_slot_index(p, p->curbuf + p->nrbufs - 1)];
        if (buf->ops == &anon_buf_ops && buf->offset + buf->len + chars <= PIPE_PAGE) {
            int err = pipe_buf_confirm(p, buf);
            if (err) {
                ret = err;
                goto out;
            }
            size_t copied = from.from_user(buf->page, buf->offset + buf->len, chars);
            if (copied < chars) {
                ret = -EFAULT;
                goto out;
            }
            filled++;
            buf->len += u32(copied);
            ret = ssize_t(copied);
            if (!from.count())
                goto out;
        }
    }

    for (;;) {
        if (!p->readers) {
            send_sig(SIGPIPE_NR, current, 0);
            if (!ret)
                ret = -EPIPE;
            break;
        }
        if (p->nrbufs < p->buffers) {
            struct page* pg = p->spare_page;
            if (!pg) {
                pg = pipe_new_spare_page(p);
                if (!pg) {
                    if (!ret)
                        ret = -ENOMEM;
                    break;
                }
            }
            filled++;
            size_t copied = from.from_user(pg, 0, PIPE_PAGE);
            if (copied < PIPE_PAGE && from.count()) {
                if (!ret)
                    ret = -EFAULT;
                break;
            }
            pipe_buffer* buf = &p->bufs[pipe_slot_index(p, p->curbuf + p->nrbufs)];
            buf->page = pg;
            buf->offset = 0;
            buf->len = u32(copied);
            buf->flags = 0;
            buf->private_data = 0;
            if (f->f_flags & OF_DIRECT) {
                buf->ops = &packet_buf_ops;
                buf->flags = PIPE_BUF_FLAG_PACKET;
            } else {
                buf->ops = &anon_buf_ops;
            }
            p->nrbufs++;
            p->spare_page = nullptr;
            ret += ssize_t(copied);
            if (!from.count())
                break;
            continue;
        }
        // The ring is full.
        if (ssize_t err = pipe_wait_for_room(p, f, filled != 0)) {
            if (!ret)
                ret = err;
            break;
        }
        filled = 0;
    }
out:
    pipe_unlock(p);
    if (filled)
        wake_readers(p);
    // The section is begun only when a time may change: most writes land within the clock
    // tick of the one before, and without a change the update would end at its first look.
    if (ret > 0 && file_times_stale(f)) {
        superblock* sb = f->f_inode->i_sb;
        if (sb_start_write_trylock(sb)) {
            int err = file_update_time(f);
            if (err)
                ret = err;
            sb_end_write(sb);
        }
    }
    return ret;
}

ssize_t pipe_read(kiocb* iocb, iov_iter* to) { return pipe_read_into(iocb->ki_filp, iter_side{to}); }

ssize_t pipe_write(kiocb* iocb, iov_iter* from)
{
    return pipe_write_from(iocb->ki_filp, iter_side{from});
}

// The plain calls: a pipe has no position, so ppos is not looked at.
ssize_t pipe_read_plain(filp* f, char __user* buf, size_t count, s64*)
{
    return pipe_read_into(f, buffer_side{buf, count});
}

ssize_t pipe_write_plain(filp* f, const char __user* buf, size_t count, s64*)
{
    return pipe_write_from(f, buffer_side{const_cast<char __user*>(buf), count});
}

long pipe_ioctl(filp* f, unsigned cmd, unsigned long arg)
{
    if (cmd != FIONREAD_CMD)
        return -ENOIOCTLCMD;
    pipe* p = file_pipe(f);
    pipe_lock(p);
    u32 count = 0;
    for (unsigned i = 0; i < p->nrbufs; i++)
        count += p->bufs[pipe_slot_index(p, p->curbuf + i)].len;
    pipe_unlock(p);
    return put_user(count, reinterpret_cast<u32 __user*>(arg)) ? -EFAULT : 0;
}

// Poll reads the counters without the lock: a stale answer is corrected by the wake-up the
// change that made it stale sends.
unsigned pipe_poll(filp* f, poll_table* wait)
{
    pipe* p = file_pipe(f);
    poll_wait(f, &p->wait, wait);
    unsigned nrbufs = READ_ONCE(p->nrbufs);
    unsigned mask = 0;
    if (f->f_mode & FM_READ) {
        if (nrbufs)
            mask |= EPOLLIN | EPOLLRDNORM;
        if (!READ_ONCE(p->writers) && f->f_version != READ_ONCE(p->write_opens))
            mask |= EPOLLHUP;
    }
    if (f->f_mode & FM_WRITE) {
        if (nrbufs < READ_ONCE(p->buffers))
            mask |= EPOLLOUT | EPOLLWRNORM;
        if (!READ_ONCE(p->readers))
            mask |= EPOLLERR;
    }
    return mask;
}

int pipe_fasync(int fd, filp* f, int on)
{
    pipe* p = file_pipe(f);
    int ret = 0;
    pipe_lock(p);
    if (f->f_mode & FM_READ)
        ret = fasync_helper(fd, f, on, &p->async_readers);
    if (ret >= 0 && (f->f_mode & FM_WRITE)) {
        ret = fasync_helper(fd, f, on, &p->async_writers);
        // Taking the file off a list it is on cannot fail.
        if (ret < 0 && (f->f_mode & FM_READ))
            (void)fasync_helper(-1, f, 0, &p->async_readers);
    }
    pipe_unlock(p);
    return ret;
}

int pipe_release(inode* in, filp* f)
{
    pipe* p = file_pipe(f);
    pipe_lock(p);
    if (f->f_mode & FM_READ)
        p->readers--;
    if (f->f_mode & FM_WRITE)
        p->writers--;
    if (p->readers || p->writers) {
        wake_up_interruptible_sync_poll(&p->wait, POLL_ALL_KEY);
        kill_fasync(&p->async_readers, SIGIO_NR, SIGIO_INPUT);
        kill_fasync(&p->async_writers, SIGIO_NR, SIGIO_OUTPUT);
    }
    pipe_unlock(p);
    put_pipe_file(in, p);
    return 0;
}

// Sleeps until the partner's opens count moves on: 0, or -ERESTARTSYS on a signal.
int fifo_wait_partner(pipe* p, const unsigned* opens)
{
    unsigned seen = *opens;
    while (*opens == seen) {
        if (signal_pending(current))
            return -ERESTARTSYS;
        pipe_sleep(p);
    }
    return 0;
}

void wake_up_partner(pipe* p) { wake_up_interruptible(&p->wait); }

int fifo_open(inode* in, filp* f)
{
    f->f_version = 0;
    pipe* p;
    spin_lock(&pipe_link_lock);
    if (in->i_pipe) {
        p = in->i_pipe;
        p->file_count++;
        spin_unlock(&pipe_link_lock);
    } else {
        spin_unlock(&pipe_link_lock);
        pipe* fresh = alloc_pipe();
        if (!fresh)
            return -ENOMEM;
        fresh->file_count = 1;
        spin_lock(&pipe_link_lock);
        if (in->i_pipe) {
            // Another opener linked one meanwhile: use that.
            p = in->i_pipe;
            p->file_count++;
            spin_unlock(&pipe_link_lock);
            free_pipe(fresh);
        } else {
            in->i_pipe = p = fresh;
            spin_unlock(&pipe_link_lock);
        }
    }
    f->private_data = p;
    bool is_pipe = in->i_sb->s_magic == PIPEFS_MAGIC;
    int ret = 0;

    pipe_lock(p);
    f->f_mode &= FM_READ | FM_WRITE;
    switch (f->f_mode & (FM_READ | FM_WRITE)) {
    case FM_READ:
        p->read_opens++;
        if (p->readers++ == 0)
            wake_up_partner(p);
        if (!is_pipe && !p->writers) {
            if (f->f_flags & O_NONBLOCK) {
                // No hang-up is reported until a writer has come and gone.
                f->f_version = p->write_opens;
            } else if ((ret = fifo_wait_partner(p, &p->write_opens))) {
                if (!--p->readers)
                    wake_up_interruptible(&p->wait);
                goto failed;
            }
        }
        break;
    case FM_WRITE:
        if (!is_pipe && (f->f_flags & O_NONBLOCK) && !p->readers) {
            ret = -ENXIO;
            goto failed;
        }
        p->write_opens++;
        if (p->writers++ == 0)
            wake_up_partner(p);
        if (!is_pipe && !p->readers) {
            if ((ret = fifo_wait_partner(p, &p->read_opens))) {
                if (!--p->writers)
                    wake_up_interruptible(&p->wait);
                goto failed;
            }
        }
        break;
    case FM_READ | FM_WRITE:
        p->readers++;
        p->writers++;
        p->read_opens++;
        p->write_opens++;
        if (p->readers == 1 || p->writers == 1)
            wake_up_partner(p);
        break;
    default:
        ret = -EINVAL;
        goto failed;
    }
    pipe_unlock(p);
    return 0;

failed:
    pipe_unlock(p);
    put_pipe_file(in, p);
    return ret;
}

// ---- the internal file system ----

char* pipefs_dname(dentry* d, char* buffer, int buflen)
{
    return dynamic_dname(d, buffer, buflen, "pipe:[%lu]", static_cast<unsigned long>(d_inode(d)->i_ino));
}

const dentry_operations pipefs_dentry_operations = {
    .make_name = pipefs_dname,
};

const super_operations pipefs_ops = {
    .free_inode = free_inode_nonrcu,
    .statfs = simple_statfs,
};

int pipefs_init_fs_context(fs_context* fc)
{
    pseudo_fs_context* ctx = init_pseudo(fc, PIPEFS_MAGIC);
    if (!ctx)
        return -ENOMEM;
    ctx->ops = &pipefs_ops;
    ctx->dops = &pipefs_dentry_operations;
    return 0;
}

fs_type pipe_fs_type = {
    .name = "pipefs",
    .init_fs_context = pipefs_init_fs_context,
    .kill_sb = kill_anon_super,
};

int pipe_fs_initcall() { return init_pipe_fs(); }

}  // namespace

int init_pipe_fs()
{
    if (pipe_mnt)
        return 0;
    int err = register_filesystem(&pipe_fs_type);
    if (err)
        return err;
    mount_public* mnt = kern_mount(&pipe_fs_type);
    if (IS_ERR(mnt)) {
        (void)unregister_filesystem(&pipe_fs_type);
        return int(PTR_ERR(mnt));
    }
    pipe_mnt = mnt;
    return 0;
}

namespace {

inode* get_pipe_inode()
{
    inode* in = new_inode(pipe_mnt->mnt_sb);
    if (!in)
        return nullptr;
    in->i_ino = get_next_ino();
    pipe* p = alloc_pipe();
    if (!p) {
        iput(in);
        return nullptr;
    }
    in->i_pipe = p;
    p->file_count = 2;
    p->readers = p->writers = 1;
    in->i_fop = &pipe_file_ops;
    // Never written anywhere: marked dirty so that it is never put on a dirty list.
    in->i_state = I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_PAGES;
    in->i_mode = S_IFIFO | S_IRUSR | S_IWUSR;
    in->i_uid = current_fsuid();
    in->i_gid = current_fsgid();
    in->i_atime = in->i_mtime = in->i_ctime = current_time(in);
    return in;
}

long pipe_set_size(pipe* p, unsigned long arg)
{
    if (arg > 0x80000000ul)
        return -EINVAL;
    unsigned long size = round_pipe_size_pow2(arg);
    if (size < PIPE_PAGE)
        return -EINVAL;
    unsigned long pages = size / PIPE_PAGE;
    if (pages > p->buffers && size > pipe_max_size && !capable(CAP_SYS_RESOURCE))
        return -EPERM;

    unsigned long total = account_pipe_buffers(p->user, p->buffers, pages);
    auto undo = [&] { account_pipe_buffers(p->user, pages, p->buffers); };
    if (pages > p->buffers && (too_many_pipe_buffers_hard(total) || too_many_pipe_buffers_soft(total)) &&
        pipe_is_unprivileged_user()) {
        undo();
        return -EPERM;
    }
    if (pages < p->nrbufs) {
        undo();
        return -EBUSY;
    }
    auto* bufs = static_cast<pipe_buffer*>(kcalloc(pages, sizeof(pipe_buffer), GFP_KERNEL_ACCOUNT | __GFP_NOWARN));
    if (!bufs) {
        undo();
        return -ENOMEM;
    }
    // The used buffers move to the start of the new ring, oldest first.
    if (p->nrbufs) {
        unsigned tail = p->buffers - p->curbuf;
        unsigned head = p->nrbufs > tail ? p->nrbufs - tail : 0;
        unsigned first = p->nrbufs < tail ? p->nrbufs : tail;
        memcpy(bufs, p->bufs + p->curbuf, first * sizeof(pipe_buffer));
        if (head)
            memcpy(bufs + first, p->bufs, head * sizeof(pipe_buffer));
    }
    p->curbuf = 0;
    kfree(p->bufs);
    p->bufs = bufs;
    p->buffers = unsigned(pages);
    return long(pages * PIPE_PAGE);
}

}  // namespace

fs_initcall(pipe_fs_initcall);

const file_operations pipe_file_ops = {
    .llseek = no_llseek,
    .read = pipe_read_plain,
    .write = pipe_write_plain,
    .read_iter = pipe_read,
    .write_iter = pipe_write,
    .poll = pipe_poll,
    .unlocked_ioctl = pipe_ioctl,
    .open = fifo_open,
    .release = pipe_release,
    .fasync = pipe_fasync,
};

pipe* file_to_pipe(filp* f) { return f->f_op == &pipe_file_ops ? file_pipe(f) : nullptr; }

void pipe_sleep(pipe* p) { pipe_sleep_inline(p); }

int create_pipe_file_pair(filp** res, int flags)
{
    if (!pipe_mnt)
        return -ENFILE;
    inode* in = get_pipe_inode();
    if (!in)
        return -ENFILE;
    filp* f = alloc_file_pseudo(in, pipe_mnt, "", O_WRONLY | (flags & (O_NONBLOCK | OF_DIRECT)),
                                &pipe_file_ops);
    if (IS_ERR(f)) {
        free_pipe(in->i_pipe);
        in->i_pipe = nullptr;
        iput(in);
        return int(PTR_ERR(f));
    }
    f->private_data = in->i_pipe;

    filp* r = clone_open_file(f, O_RDONLY | (flags & O_NONBLOCK), &pipe_file_ops);
    if (IS_ERR(r)) {
        put_pipe_file(in, in->i_pipe);
        fput(f);
        return int(PTR_ERR(r));
    }
    r->private_data = in->i_pipe;
    // A pipe has no position: its reads and writes never move f_pos, so the plain calls need
    // not copy it, check it and store it back on each call.
    f->f_mode |= FM_STREAM;
    r->f_mode |= FM_STREAM;
    res[0] = r;
    res[1] = f;
    return 0;
}

long pipe_size_fcntl(filp* f, unsigned cmd, unsigned long arg)
{
    pipe* p = file_to_pipe(f);
    if (!p)
        return -EBADF;
    long ret;
    pipe_lock(p);
    if (cmd == F_GETPIPE_SZ_CMD) {
        ret = long(p->buffers * PIPE_PAGE);
    } else if (cmd == F_SETPIPE_SZ_CMD) {
        ret = pipe_set_size(p, arg);
    } else {
        ret = -EINVAL;
    }
    pipe_unlock(p);
    return ret;
}

long do_pipe_flags(int __user* fildes, int flags)
{
    if (flags & ~(O_CLOEXEC | O_NONBLOCK | OF_DIRECT))
        return -EINVAL;
    filp* files[2];
    int err = create_pipe_file_pair(files, flags);
    if (err)
        return err;
    int fdr = get_unused_fd_flags(unsigned(flags) & O_CLOEXEC);
    if (fdr < 0) {
        err = fdr;
        goto drop_files;
    }
    {
        int fdw = get_unused_fd_flags(unsigned(flags) & O_CLOEXEC);
        if (fdw < 0) {
            put_unused_fd(unsigned(fdr));
            err = fdw;
            goto drop_files;
        }
        int fds[2] = {fdr, fdw};
        if (user_copy_out(fildes, fds, sizeof(fds))) {
            put_unused_fd(unsigned(fdr));
            put_unused_fd(unsigned(fdw));
            err = -EFAULT;
            goto drop_files;
        }
        fd_install(unsigned(fdr), files[0]);
        fd_install(unsigned(fdw), files[1]);
        return 0;
    }
drop_files:
    fput(files[0]);
    fput(files[1]);
    return err;
}

long sys_pipe2(int __user* fildes, int flags) { return do_pipe_flags(fildes, flags); }
long sys_pipe(int __user* fildes) { return do_pipe_flags(fildes, 0); }

}  // namespace varnu
