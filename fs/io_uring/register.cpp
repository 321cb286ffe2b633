// Registration (system call 427): buffers pinned once and read by fixed reads and writes,
// files referenced once and named by index, and the eventfd signalled on completions.
//
// Every call with a known opcode drains the instance first: refs is killed and waited for, so
// no request in flight sees a table change under it, and the fast paths read the tables
// without locks.
#include <asm/current.h>
#include <net/af_unix.h>
#include <net/scm.h>
#include <net/sock.h>
#include <varnu/bvec.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/eventfd.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/gup.h>
#include <varnu/io_uring.h>
#include <varnu/iov_iter.h>
#include <varnu/mm.h>
#include <varnu/mm_types.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>
#include <varnu/user_record.h>
#include <varnu/workqueue.h>

#include "internal.h"

namespace varnu {

namespace {

// The longest buffer one registration pins.
constexpr size_t URING_MAX_BUFFER = 0x40000000;

// Pins one user buffer into buf; 0 or the error, with nothing pinned or charged on an error.
// pages and vmas are scratch arrays of at least the buffer's page count.
[[nodiscard]] int uring_map_buffer(uring_instance* ctx, uring_mapped_buffer* buf, unsigned long ubuf,
                                   size_t len, page** pages, vm_area_struct** vmas,
                                   unsigned long nr_pages)
{
    mm_struct* mm = current->mm;
    if (!mm)
        return -EFAULT;
    if (ctx->charge_memory) {
        int ret = uring_account_mem(ctx->user, nr_pages);
        if (ret)
            return ret;
    }
    auto* bvecs = static_cast<bvec*>(kmalloc_array(nr_pages, sizeof(bvec), GFP_KERNEL));
    if (!bvecs) {
        if (ctx->charge_memory)
            uring_unaccount_mem(ctx->user, nr_pages);
        return -ENOMEM;
    }
    int ret = 0;
    down_read(&mm->mmap_sem);
    long pinned = get_user_pages(ubuf, nr_pages, FOLL_WRITE | FOLL_LONGTERM, pages, vmas);
    if (pinned == long(nr_pages)) {
        // Pages of a file mapping could be truncated away under a long-term pin.
        for (unsigned long i = 0; i < nr_pages; i++) {
            if (vmas[i]->vm_file) {
                ret = -EOPNOTSUPP;
                break;
            }
        }
    } else {
        ret = pinned < 0 ? int(pinned) : -EFAULT;
    }
    up_read(&mm->mmap_sem);
    if (ret) {
        for (long i = 0; i < pinned; i++)
            put_page(pages[i]);
        if (ctx->charge_memory)
            uring_unaccount_mem(ctx->user, nr_pages);
        kfree(bvecs);
        return ret;
    }

    unsigned off = unsigned(ubuf & 4095);
    size_t left = len;
    for (unsigned long i = 0; i < nr_pages; i++) {
        size_t seg = left < 4096 - off ? left : 4096 - off;
        bvecs[i] = {pages[i], unsigned(seg), off};
        off = 0;
        left -= seg;
    }
    buf->ubuf = ubuf;
    buf->len = len;
    buf->bvecs = bvecs;
    buf->nr_bvecs = u32(nr_pages);
    return 0;
}

[[nodiscard]] long uring_register_drained(uring_instance* ctx, unsigned opcode, void __user* arg,
                                          unsigned nr_args)
{
    switch (opcode) {
    case URING_REGISTER_BUFFERS:
        return uring_register_buffers(ctx, arg, nr_args);
    case URING_UNREGISTER_BUFFERS:
        if (arg || nr_args)
            return -EINVAL;
        return uring_unregister_buffers(ctx);
    case URING_REGISTER_FILES:
        return uring_register_files(ctx, arg, nr_args);
    case URING_UNREGISTER_FILES:
        if (arg || nr_args)
            return -EINVAL;
        return uring_unregister_files(ctx);
    case URING_REGISTER_EVENTFD:
        if (nr_args != 1)
            return -EINVAL;
        return uring_register_eventfd(ctx, arg);
    case URING_UNREGISTER_EVENTFD:
        if (arg || nr_args)
            return -EINVAL;
        return uring_unregister_eventfd(ctx);
    default:
        return -EINVAL;
    }
}

// Under uring_lock: waits for every request and system call holding refs, runs the opcode and
// makes the instance usable again. Requests in flight can wait on what user space controls
// (a poll of an empty pipe, a read in a worker), so the wait ends at a signal: the instance
// is then made usable again untouched and the call fails with -EINTR.
[[nodiscard]] long uring_register_locked(uring_instance* ctx, unsigned opcode, void __user* arg,
                                         unsigned nr_args)
{
    // Dying: the instance is being torn down, or another registration is draining it.
    if (percpu_ref_is_dying(&ctx->refs))
        return -ENXIO;
    percpu_ref_kill(&ctx->refs);
    // Requests that finish may need uring_lock (polled completions): drop it while waiting.
    mutex_unlock(&ctx->uring_lock);
    int interrupted = wait_for_completion_interruptible(&ctx->teardown_done);
    mutex_lock(&ctx->uring_lock);

    if (interrupted) {
        // The last request may have finished since the wait gave up; once refs is live again
        // nothing completes teardown_done, so it is re-armed after.
        percpu_ref_resurrect(&ctx->refs);
        reinit_completion(&ctx->teardown_done);
        return -EINTR;
    }
    long ret = uring_register_drained(ctx, opcode, arg, nr_args);

    reinit_completion(&ctx->teardown_done);
    percpu_ref_reinit(&ctx->refs);
    return ret;
}

}  // namespace

int uring_register_buffers(uring_instance* ctx, void __user* arg, u32 nr_args)
{
    if (ctx->fixed_buffers)
        return -EBUSY;
    if (!nr_args || nr_args > URING_MAX_FIXED)
        return -EINVAL;
    ctx->fixed_buffers =
        static_cast<uring_mapped_buffer*>(kcalloc(nr_args, sizeof(uring_mapped_buffer), GFP_KERNEL));
    if (!ctx->fixed_buffers)
        return -ENOMEM;

    page** pages = nullptr;
    vm_area_struct** vmas = nullptr;
    unsigned long scratch = 0;  // entries of pages and vmas
    int ret = 0;
    auto* uvec = static_cast<const iovec __user*>(arg);
    for (u32 i = 0; i < nr_args; i++) {
        iovec iov;
        if (user_copy_in(&iov, uvec + i, sizeof(iov))) {
            ret = -EFAULT;
            break;
        }
        unsigned long ubuf = reinterpret_cast<unsigned long>(iov.iov_base);
        size_t len = iov.iov_len;
        // A range that wraps past the top of the address space covers no user memory.
        if (!ubuf || !len || len > URING_MAX_BUFFER || ubuf + len + 4095 < ubuf) {
            ret = -EFAULT;
            break;
        }
        unsigned long nr_pages = ((ubuf + len + 4095) >> 12) - (ubuf >> 12);
        if (nr_pages > scratch) {
            kfree(pages);
            kfree(vmas);
            pages = static_cast<page**>(kmalloc_array(nr_pages, sizeof(page*), GFP_KERNEL));
            vmas = static_cast<vm_area_struct**>(
                kmalloc_array(nr_pages, sizeof(vm_area_struct*), GFP_KERNEL));
            scratch = pages && vmas ? nr_pages : 0;
            if (!scratch) {
                ret = -ENOMEM;
                break;
            }
        }
        ret = uring_map_buffer(ctx, &ctx->fixed_buffers[i], ubuf, len, pages, vmas, nr_pages);
        if (ret)
            break;
        ctx->fixed_buffer_count++;
    }
    kfree(pages);
    kfree(vmas);
    if (ret)
        (void)uring_unregister_buffers(ctx);
    return ret;
}

int uring_unregister_buffers(uring_instance* ctx)
{
    if (!ctx->fixed_buffers)
        return -ENXIO;
    for (u32 i = 0; i < ctx->fixed_buffer_count; i++) {
        uring_mapped_buffer* buf = &ctx->fixed_buffers[i];
        for (u32 j = 0; j < buf->nr_bvecs; j++)
            put_page(buf->bvecs[j].page);
        if (ctx->charge_memory)
            uring_unaccount_mem(ctx->user, buf->nr_bvecs);
        kfree(buf->bvecs);
    }
    kfree(ctx->fixed_buffers);
    ctx->fixed_buffers = nullptr;
    ctx->fixed_buffer_count = 0;
    return 0;
}

namespace {

// One buffer carries as many files as one rights message may.
constexpr u32 URING_FILES_PER_SKB = 253;

// A buffer of registered files goes only once the workers, which use the files without
// references of their own, are done with them.
void uring_skb_destructor(skbuff* skb)
{
    auto* ctx = static_cast<uring_instance*>(skb->sk->sk_user_data);
    for (workqueue* wq : ctx->work_queues) {
        if (wq)
            flush_workqueue(wq);
    }
    unix_destruct_scm(skb);
}

void drop_fixed_files(uring_instance* ctx, u32 from)
{
    for (u32 i = from; i < ctx->fixed_file_count; i++)
        fput(ctx->fixed_files[i]);
}

// Hands the registered files to the ring socket: buffers at the head of its queue, each
// holding the reference registration took on its files and counting them in flight, so that
// the Unix-domain collector sees what an instance passed in a rights message holds. Out of
// memory, the files not handed over yet are dropped here and -ENOMEM returned.
[[nodiscard]] int uring_files_to_socket(uring_instance* ctx)
{
    sock* sk = ctx->ring_socket->sk;
    for (u32 off = 0; off < ctx->fixed_file_count; off += URING_FILES_PER_SKB) {
        u32 n = min(ctx->fixed_file_count - off, URING_FILES_PER_SKB);
        skbuff* skb = alloc_skb(0, GFP_KERNEL);
        auto* fpl = static_cast<passed_file_list*>(
            kmalloc(offsetof(passed_file_list, fp) + n * sizeof(filp*), GFP_KERNEL));
        if (!skb || !fpl) {
            if (skb)
                kfree_skb(skb);
            kfree(fpl);
            drop_fixed_files(ctx, off);
            return -ENOMEM;
        }
        fpl->count = u16(n);
        fpl->max = u16(n);
        fpl->user = user_record_ref(ctx->user);
        memset(UNIXCB(skb), 0, sizeof(unix_skb_cb));
        UNIXCB(skb)->passed_files = fpl;
        skb_set_owner_w(skb, sk);
        for (u32 i = 0; i < n; i++) {
            fpl->fp[i] = get_file(ctx->fixed_files[off + i]);
            unix_file_in_flight(fpl->user, fpl->fp[i]);
        }
        skb->destructor = uring_skb_destructor;
        skb_queue_head(&sk->sk_receive_queue, skb);
        // The buffer's reference is the one registration took.
        for (u32 i = 0; i < n; i++)
            fput(ctx->fixed_files[off + i]);
    }
    return 0;
}

}  // namespace

int uring_register_files(uring_instance* ctx, void __user* arg, u32 nr_args)
{
    if (ctx->fixed_files)
        return -EBUSY;
    if (!nr_args)
        return -EINVAL;
    if (nr_args > URING_MAX_FIXED)
        return -EMFILE;
    ctx->fixed_files = static_cast<filp**>(kcalloc(nr_args, sizeof(filp*), GFP_KERNEL));
    if (!ctx->fixed_files)
        return -ENOMEM;
    auto* fds = static_cast<const s32 __user*>(arg);
    int ret = 0;
    for (u32 i = 0; i < nr_args; i++) {
        s32 fd;
        if (get_user(fd, fds + i)) {
            ret = -EFAULT;
            break;
        }
        filp* file = fd < 0 ? nullptr : fget(unsigned(fd));
        if (!file) {
            ret = -EBADF;
            break;
        }
        // An instance holding another (or itself) could never be released.
        if (uring_is_instance_file(file)) {
            fput(file);
            ret = -EBADF;
            break;
        }
        ctx->fixed_files[i] = file;
        ctx->fixed_file_count++;
    }
    if (ret)
        drop_fixed_files(ctx, 0);
    else
        ret = uring_files_to_socket(ctx);
    if (ret)
        (void)uring_unregister_files(ctx);
    return ret;
}

int uring_unregister_files(uring_instance* ctx)
{
    if (!ctx->fixed_files)
        return -ENXIO;
    // The socket's buffers hold the files' references.
    skb_queue_purge(&ctx->ring_socket->sk->sk_receive_queue);
    kfree(ctx->fixed_files);
    ctx->fixed_files = nullptr;
    ctx->fixed_file_count = 0;
    return 0;
}

int uring_register_eventfd(uring_instance* ctx, void __user* arg)
{
    if (ctx->cq_eventfd)
        return -EBUSY;
    s32 fd;
    if (get_user(fd, static_cast<const s32 __user*>(arg)))
        return -EFAULT;
    eventfd_ctx* ev = eventfd_ctx_fdget(fd);
    if (IS_ERR(ev))
        return int(PTR_ERR(ev));
    ctx->cq_eventfd = ev;
    return 0;
}

int uring_unregister_eventfd(uring_instance* ctx)
{
    if (!ctx->cq_eventfd)
        return -ENXIO;
    eventfd_ctx_put(ctx->cq_eventfd);
    ctx->cq_eventfd = nullptr;
    return 0;
}

long uring_register_call(unsigned fd, unsigned opcode, void __user* arg, unsigned nr_args)
{
    filp* file = fget(fd);
    if (!file)
        return -EBADF;
    long ret;
    if (!uring_is_instance_file(file)) {
        ret = -EOPNOTSUPP;
    } else if (opcode > URING_UNREGISTER_EVENTFD) {
        // Refused before the drain: a call that can do nothing waits for nothing.
        ret = -EINVAL;
    } else {
        auto* ctx = static_cast<uring_instance*>(file->private_data);
        mutex_lock(&ctx->uring_lock);
        ret = uring_register_locked(ctx, opcode, arg, nr_args);
        mutex_unlock(&ctx->uring_lock);
    }
    fput(file);
    return ret;
}

}  // namespace varnu
