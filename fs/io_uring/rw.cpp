// io_uring reads and writes (vectored and into registered buffers): the kiocb set-up, the
// buffer import, the non-blocking first attempt and the completion callbacks.
//
// The first attempt runs in the submitter with the kiocb's no-wait flag. Buffered writes never
// try inline (they would take the inode lock and allocate pages): they go straight to the
// write work queue. A short read of a regular file that is not a no-wait request is retried in
// a worker too, so that the caller sees the whole read.
#include <uapi/varnu/capability.h>
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/resource.h>
#include <uapi/varnu/stat.h>
#include <varnu/bvec.h>
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/super.h>
#include <varnu/ioprio.h>
#include <varnu/iov_iter.h>

#include "internal.h"
#include "ops.h"
#include "request.h"

namespace varnu {

namespace {

// Kiocb flag of a write that holds the superblock's write freeze protection; its completion
// releases it.
constexpr u32 KI_WRITE = 0x40;
constexpr size_t SEG_PAGE = 4096;

bool is_write_op(u8 op) { return op == URING_OP_WRITEV || op == URING_OP_WRITE_FIXED; }
bool is_fixed_op(u8 op) { return op == URING_OP_READ_FIXED || op == URING_OP_WRITE_FIXED; }

// Only block and character devices and regular files (other than instance files) honour a
// no-wait attempt; anything else could sleep in the submitter.
bool file_can_nowait(filp* file)
{
    u16 mode = file->f_inode->i_mode;
    if (S_ISBLK(mode) || S_ISCHR(mode))
        return true;
    return S_ISREG(mode) && !uring_is_instance_file(file);
}

superblock* write_sb(kiocb* kiocb) { return kiocb->ki_filp->f_inode->i_sb; }

void uring_rw_done(kiocb* kiocb, long res, long res2)
{
    io_kiocb* req = container_of(kiocb, &io_kiocb::rw);
    if (kiocb->ki_flags & KI_WRITE)
        sb_end_write(write_sb(kiocb));
    if ((req->flags & URING_REQ_LINK) && res != long(req->result))
        req->flags |= URING_REQ_FAIL_LINK;
    uring_add_event(req->ctx, req->user_tag, res);
    uring_put_req(req);
}

void uring_rw_iopoll_done(kiocb* kiocb, long res, long res2)
{
    io_kiocb* req = container_of(kiocb, &io_kiocb::rw);
    if (kiocb->ki_flags & KI_WRITE)
        sb_end_write(write_sb(kiocb));
    if ((req->flags & URING_REQ_LINK) && res != long(req->result))
        req->flags |= URING_REQ_FAIL_LINK;
    req->result = u32(res);
    if (res != -EAGAIN)
        req->flags |= URING_REQ_IOPOLL_COMPLETED;
}

int uring_rw_prepare(uring_instance* ctx, io_kiocb* req, uring_submission* s, bool nonblocking_issue)
{
    const uring_sqe* sqe = s->sqe;
    filp* file = req->rw.ki_filp;
    if (!file)
        return -EBADF;
    if (S_ISREG(file->f_inode->i_mode))
        req->flags |= URING_REQ_ISREG;
    if (nonblocking_issue) {
        req->fsize_limit = current->signal->rlim[RLIMIT_FSIZE].rlim_cur;
        if (!file_can_nowait(file)) {
            req->flags |= URING_REQ_MUST_PUNT;
            return -EAGAIN;
        }
    }
    kiocb* kio = &req->rw;
    init_sync_kiocb(kio, file);
    kio->ki_pos = s64(READ_ONCE(sqe->off));
    u16 ioprio = READ_ONCE(sqe->ioprio);
    if (ioprio) {
        if (int ret = ioprio_validate(ioprio))
            return ret;
        kio->ki_ioprio = ioprio;
    }
    if (int ret = kiocb_set_call_flags(kio, int(READ_ONCE(sqe->rw_flags))))
        return ret;
    if ((kio->ki_flags & KI_NOWAIT) || (file->f_flags & O_NONBLOCK))
        req->flags |= URING_REQ_NOWAIT;
    if (nonblocking_issue)
        kio->ki_flags |= KI_NOWAIT;
    if (ctx->flags & URING_SETUP_IOPOLL) {
        if (!(kio->ki_flags & KI_DIRECT) || !file->f_op->iopoll)
            return -EOPNOTSUPP;
        kio->ki_flags |= KI_HIPRI;
        kio->ki_complete = uring_rw_iopoll_done;
        req->result = 0;
    } else {
        if (kio->ki_flags & KI_HIPRI)
            return -EINVAL;
        kio->ki_complete = uring_rw_done;
    }
    return 0;
}

// A registered buffer: [addr, addr + len) must lie inside it. The iterator starts at the
// buffer's first segment and is moved to addr; far into the buffer whole pages are skipped
// directly instead of walking them.
ssize_t import_fixed(uring_instance* ctx, unsigned dir, const uring_sqe* sqe, iov_iter* iter)
{
    u16 index = READ_ONCE(sqe->fixed_buf_index);
    u64 addr = READ_ONCE(sqe->addr);
    u32 len = READ_ONCE(sqe->len);
    if (!ctx->fixed_buffers || index >= ctx->fixed_buffer_count)
        return -EFAULT;
    const uring_mapped_buffer* buf = &ctx->fixed_buffers[index];
    u64 end = addr + len;
    if (end < addr)
        return -EFAULT;
    if (addr < buf->ubuf || end > buf->ubuf + buf->len)
        return -EFAULT;
    size_t offset = size_t(addr - buf->ubuf);
    iov_iter_bvec(iter, dir, buf->bvecs, buf->nr_bvecs, offset + len);
    if (offset) {
        const bvec* first = &buf->bvecs[0];
        if (offset <= first->len) {
            iov_iter_advance(iter, offset);
        } else {
            size_t rest = offset - first->len;
            unsigned skip = 1 + unsigned(rest / SEG_PAGE);
            iter->bvec += skip;
            iter->seg_count -= skip;
            iter->seg_offset = rest % SEG_PAGE;
            iter->count -= offset;
        }
    }
    return len;
}

ssize_t uring_import(uring_instance* ctx, io_kiocb* req, uring_submission* s, unsigned dir,
                      iovec** iov, iov_iter* iter)
{
    const uring_sqe* sqe = s->sqe;
    if (is_fixed_op(s->opcode)) {
        *iov = nullptr;
        return import_fixed(ctx, dir, sqe, iter);
    }
    if (READ_ONCE(sqe->fixed_buf_index)) {
        *iov = nullptr;
        return -EINVAL;
    }
    if (!s->has_user_mm) {
        *iov = nullptr;
        return -EFAULT;
    }
    auto* uvec = reinterpret_cast<const iovec __user*>(uintptr_t(READ_ONCE(sqe->addr)));
    return import_iovec(int(dir), uvec, READ_ONCE(sqe->len), FAST_IOV_SEGS, iov, iter);
}

// Files with only plain read and write: the segments one by one at the kiocb's position.
ssize_t uring_loop_rw(bool write, kiocb* kio, iov_iter* iter)
{
    if (kio->ki_flags & KI_HIPRI)
        return -EOPNOTSUPP;
    // Plain operations know nothing of no-wait: they could sleep.
    if (kio->ki_flags & KI_NOWAIT)
        return -EAGAIN;
    return loop_rw_iter(kio->ki_filp, iter, &kio->ki_pos, write ? rw_dir::write : rw_dir::read);
}

// Hands the operation's result to the completion, as an asynchronous request would.
void rw_complete(kiocb* kio, ssize_t ret)
{
    if (ret == -EIOCBQUEUED)
        return;
    kio->ki_complete(kio, uring_user_result(long(ret)), 0);
}

}  // namespace

int uring_op_rw(uring_instance* ctx, io_kiocb* req, uring_submission* s, bool nonblocking_issue)
{
    bool write = is_write_op(s->opcode);
    if (int ret = uring_rw_prepare(ctx, req, s, nonblocking_issue))
        return ret;
    kiocb* kio = &req->rw;
    filp* file = kio->ki_filp;
    if (!(file->f_mode & (write ? FM_WRITE : FM_READ)))
        return -EBADF;

    iovec fast[FAST_IOV_SEGS];
    iovec* iov = fast;
    iov_iter iter;
    ssize_t imported = uring_import(ctx, req, s, write ? ITER_DIR_OUT : ITER_DIR_IN, &iov, &iter);
    if (imported < 0) {
        kfree(iov);
        return int(imported);
    }
    size_t count = iov_iter_count(&iter);
    if (req->flags & URING_REQ_LINK)
        req->result = u32(count);
    int direction = write ? 1 : 0;

    int ret = 0;
    if (write && nonblocking_issue && !(kio->ki_flags & KI_DIRECT)) {
        if (!s->take_uring_lock)
            uring_async_note(direction, req, count);
        kfree(iov);
        return -EAGAIN;
    }
    ret = verify_rw_area(write ? rw_dir::write : rw_dir::read, file, &kio->ki_pos, count);
    if (ret) {
        kfree(iov);
        return ret;
    }

    ssize_t res;
    if (write) {
        if (req->flags & URING_REQ_ISREG) {
            (void)__sb_start_write(write_sb(kio), SB_FREEZE_WRITE, true);
            kio->ki_flags |= KI_WRITE;
        }
        // A worker writes with the submitter's file-size limit.
        unsigned long* fsize = &current->signal->rlim[RLIMIT_FSIZE].rlim_cur;
        unsigned long saved = *fsize;
        if (!nonblocking_issue)
            *fsize = req->fsize_limit;
        if (file->f_op->write_iter)
            res = file->f_op->write_iter(kio, &iter);
        else if (file->f_op->write)
            res = uring_loop_rw(true, kio, &iter);
        else
            res = -EINVAL;
        if (!nonblocking_issue)
            *fsize = saved;
    } else {
        if (file->f_op->read_iter)
            res = file->f_op->read_iter(kio, &iter);
        else if (file->f_op->read)
            res = uring_loop_rw(false, kio, &iter);
        else
            res = -EINVAL;
        if (nonblocking_issue && !(req->flags & URING_REQ_NOWAIT) && (req->flags & URING_REQ_ISREG) &&
            res > 0 && size_t(res) < count)
            res = -EAGAIN;
    }

    if (nonblocking_issue && res == -EAGAIN) {
        // The worker starts the write again, freeze protection included.
        if (kio->ki_flags & KI_WRITE) {
            sb_end_write(write_sb(kio));
            kio->ki_flags &= ~KI_WRITE;
        }
        if (!s->take_uring_lock)
            uring_async_note(direction, req, count);
        ret = -EAGAIN;
    } else {
        rw_complete(kio, res);
    }
    kfree(iov);
    return ret;
}

}  // namespace varnu
