// Shared-ring instances: set-up (system call 425), the two memory blocks user space maps, the
// instance file's operations and teardown at its last close.
//
// The instance's refs starts in atomic mode and stays there: killing it is then synchronous
// (no grace period before the release can run), which registration relies on, since it kills
// and re-arms refs around every call. On one processor the atomic count costs no more than
// the per-CPU one.
#include <asm/current.h>
#include <net/sock.h>
#include <uapi/varnu/capability.h>
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/resource.h>
#include <uapi/varnu/socket.h>
#include <varnu/anon_inodes.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/eventfd.h>
#include <varnu/fd_table.h>
#include <varnu/gfp.h>
#include <varnu/init.h>
#include <varnu/io_uring.h>
#include <varnu/jiffies.h>
#include <varnu/kthread.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_types.h>
#include <varnu/mmzone.h>
#include <varnu/net.h>
#include <varnu/nsproxy.h>
#include <varnu/panic.h>
#include <varnu/poll.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/uaccess.h>
#include <varnu/user_record.h>
#include <varnu/workqueue.h>

#include "internal.h"
#include "request.h"

namespace varnu {

kmem_cache* uring_req_cachep;

namespace {

constexpr unsigned long URING_PGOFF_CQ_RING = URING_OFF_CQ_RING >> 12;
constexpr unsigned long URING_PGOFF_SQES = URING_OFF_SQES >> 12;

u32 round_up_pow2(u32 n) { return n <= 1 ? 1 : 1u << (32 - __builtin_clz(n - 1)); }

// A zero-filled block of 2^order physically consecutive pages, split so that every page has a
// reference count of its own: user mappings take and drop references page by page.
void* alloc_block(unsigned order)
{
    unsigned long addr = __get_free_pages(GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN, order);
    if (!addr)
        return nullptr;
    split_page(virt_to_page(reinterpret_cast<void*>(addr)), order);
    return reinterpret_cast<void*>(addr);
}

void free_block(void* block, unsigned order)
{
    if (!block)
        return;
    // A page still mapped by a process that has not unmapped it yet keeps its reference.
    for (unsigned long i = 0; i < (1ul << order); i++)
        put_page(virt_to_page(static_cast<char*>(block) + (i << 12)));
}

void uring_refs_released(percpu_ref* ref)
{
    complete(&container_of(ref, &uring_instance::refs)->teardown_done);
}

// Frees what set-up made, in reverse; safe on a partly built instance (set-up failures) and
// after every request and system call has finished (teardown).
void uring_free(uring_instance* ctx)
{
    if (ctx->poll_thread) {
        wait_for_completion(&ctx->poll_thread_started);
        (void)kthread_park(ctx->poll_thread);
        kthread_stop(ctx->poll_thread);
        ctx->poll_thread = nullptr;
    }
    for (workqueue*& wq : ctx->work_queues) {
        if (wq)
            destroy_workqueue(wq);
        wq = nullptr;
    }
    if (ctx->poll_mm) {
        mmdrop(ctx->poll_mm);
        ctx->poll_mm = nullptr;
    }
    uring_iopoll_reap(ctx);
    if (ctx->fixed_buffers)
        (void)uring_unregister_buffers(ctx);
    if (ctx->fixed_files)
        (void)uring_unregister_files(ctx);
    if (ctx->cq_eventfd)
        eventfd_ctx_put(ctx->cq_eventfd);
    if (ctx->ring_socket) {
        // Not the socket's own file: the release must free the socket's inode.
        ctx->ring_socket->file = nullptr;
        sock_release(ctx->ring_socket);
        ctx->ring_socket = nullptr;
    }
    free_block(ctx->rings, ctx->rings_order);
    free_block(ctx->sqe_array, ctx->sqes_order);
    percpu_ref_exit(&ctx->refs);
    if (ctx->charge_memory)
        uring_unaccount_mem(ctx->user, uring_ring_pages(ctx->sq_size, ctx->cq_size));
    user_record_put(ctx->user);
    if (ctx->creds)
        put_cred(ctx->creds);
    kfree(ctx);
}

[[nodiscard]] int uring_alloc_rings(uring_instance* ctx, u32 sq, u32 cq)
{
    u64 ring_bytes = u64(URING_RING_CQES) + 16 * u64(cq) + 4 * u64(sq);
    if (ring_bytes > u64(~size_t(0)))
        return -EOVERFLOW;
    ctx->rings_order = uring_order(size_t(ring_bytes));
    auto* rings = static_cast<uring_rings*>(alloc_block(ctx->rings_order));
    if (!rings)
        return -ENOMEM;
    ctx->rings = rings;
    ctx->sq_index_array = reinterpret_cast<u32*>(reinterpret_cast<char*>(rings) +
                                                 uring_ring_sq_array_offset(cq));
    rings->sq_ring_mask = sq - 1;
    rings->cq_ring_mask = cq - 1;
    rings->sq_ring_entries = sq;
    rings->cq_ring_entries = cq;
    ctx->sq_size = sq;
    ctx->sq_size_mask = sq - 1;
    ctx->cq_size = cq;
    ctx->cq_size_mask = cq - 1;

    ctx->sqes_order = uring_order(size_t(sizeof(uring_sqe)) * sq);
    ctx->sqe_array = static_cast<uring_sqe*>(alloc_block(ctx->sqes_order));
    return ctx->sqe_array ? 0 : -ENOMEM;
}

[[nodiscard]] int uring_start_sq_thread(uring_instance* ctx, const uring_params& p)
{
    if (p.flags & URING_SETUP_SQPOLL) {
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        ctx->poll_idle_ticks = u32(__msecs_to_jiffies(p.poll_idle_ms));
        if (!ctx->poll_idle_ticks)
            ctx->poll_idle_ticks = URING_DEFAULT_IDLE_TICKS;
        task_struct* t;
        if (p.flags & URING_SETUP_SQ_AFF) {
            if (p.poll_cpu != 0)  // the only processor
                return -EINVAL;
            t = kthread_create_on_node(uring_sq_thread, ctx, -1, "io_uring-sq");
            if (!IS_ERR(t))
                kthread_bind(t, p.poll_cpu);
        } else {
            t = kthread_create(uring_sq_thread, ctx, "io_uring-sq");
        }
        if (IS_ERR(t))
            return int(PTR_ERR(t));
        ctx->poll_thread = t;
        wake_up_process(t);
    } else if (p.flags & URING_SETUP_SQ_AFF) {
        return -EINVAL;
    }

    // Reads may run two at a time but never more than the ring can feed.
    int max_reads = int(ctx->sq_size - 1 < 2 ? ctx->sq_size - 1 : 2);
    if (max_reads < 1)
        max_reads = 1;
    ctx->work_queues[0] = alloc_workqueue("io_ring-wq", WQ_UNBOUND | WQ_FREEZABLE, max_reads);
    if (!ctx->work_queues[0])
        return -ENOMEM;
    // Buffered writes contend on the inode lock: two at a time.
    ctx->work_queues[1] = alloc_workqueue("io_ring-write-wq", WQ_UNBOUND | WQ_FREEZABLE, 2);
    return ctx->work_queues[1] ? 0 : -ENOMEM;
}

// The instance record as step 4 of set-up leaves it.
[[nodiscard]] uring_instance* uring_alloc_instance(u32 flags, user_record* user, bool charge)
{
    auto* ctx = static_cast<uring_instance*>(kzalloc(sizeof(uring_instance), GFP_KERNEL));
    if (!ctx)
        return nullptr;
    if (percpu_ref_init(&ctx->refs, uring_refs_released,
                        PERCPU_REF_INIT_ATOMIC | PERCPU_REF_ALLOW_REINIT, GFP_KERNEL)) {
        kfree(ctx);
        return nullptr;
    }
    ctx->flags = flags;
    ctx->charge_memory = charge;
    ctx->user = user;
    list_init(&ctx->drain_list);
    list_init(&ctx->pending_timeouts);
    __init_waitqueue_head(&ctx->sqo_wait, "&ctx->sqo_wait", nullptr);
    init_completion(&ctx->poll_thread_started);
    __init_waitqueue_head(&ctx->cq_wait, "&ctx->cq_wait", nullptr);
    init_completion(&ctx->teardown_done);
    __mutex_init(&ctx->uring_lock, "&ctx->uring_lock", nullptr);
    __init_waitqueue_head(&ctx->wait, "&ctx->wait", nullptr);
    spin_lock_init(&ctx->post_lock);
    list_init(&ctx->polled_list);
    list_init(&ctx->armed_polls);
    for (uring_async_list& l : ctx->async_seq_lists) {
        spin_lock_init(&l.lock);
        list_init(&l.list);
    }
    list_init(&ctx->worker_requests);
    spin_lock_init(&ctx->worker_lock);
    ctx->creds = get_cred(current_cred());
    ctx->user_addr_limit = get_addr_limit();
    return ctx;
}

void fill_layout(uring_params& p, const uring_instance* ctx)
{
    p.sq_size = ctx->sq_size;
    p.cq_size = ctx->cq_size;
    p.sq_layout = {};
    p.sq_layout.head = URING_RING_SQ_HEAD;
    p.sq_layout.tail = URING_RING_SQ_TAIL;
    p.sq_layout.mask = URING_RING_SQ_MASK;
    p.sq_layout.entry_count = URING_RING_SQ_ENTRIES;
    p.sq_layout.flags = URING_RING_SQ_FLAGS;
    p.sq_layout.dropped = URING_RING_SQ_DROPPED;
    p.sq_layout.array = uring_ring_sq_array_offset(ctx->cq_size);
    p.cq_layout = {};
    p.cq_layout.head = URING_RING_CQ_HEAD;
    p.cq_layout.tail = URING_RING_CQ_TAIL;
    p.cq_layout.mask = URING_RING_CQ_MASK;
    p.cq_layout.entry_count = URING_RING_CQ_ENTRIES;
    p.cq_layout.overflow = URING_RING_CQ_OVERFLOW;
    p.cq_layout.cqes = URING_RING_CQES;
    p.features = URING_FEAT_SINGLE_MMAP;
}

}  // namespace

long uring_create(u32 entries, uring_params __user* uparams)
{
    uring_params p;
    if (user_copy_in(&p, uparams, sizeof(p)))
        return -EFAULT;
    for (u32 r : p.resv)
        if (r)
            return -EINVAL;
    if (p.flags & ~URING_SETUP_FLAGS)
        return -EINVAL;
    if (!entries || entries > URING_MAX_ENTRIES)
        return -EINVAL;
    u32 sq = round_up_pow2(entries);
    u32 cq = 2 * sq;

    user_record* user = get_current_user_record();
    bool charge = !capable(CAP_IPC_LOCK);
    if (charge) {
        int ret = uring_account_mem(user, uring_ring_pages(sq, cq));
        if (ret) {
            user_record_put(user);
            return ret;
        }
    }
    uring_instance* ctx = uring_alloc_instance(p.flags, user, charge);
    if (!ctx) {
        if (charge)
            uring_unaccount_mem(user, uring_ring_pages(sq, cq));
        user_record_put(user);
        return -ENOMEM;
    }
    // From here on uring_free gives back the charge, which needs the sizes.
    ctx->sq_size = sq;
    ctx->cq_size = cq;

    int ret = uring_alloc_rings(ctx, sq, cq);
    if (ret)
        goto fail;
    if (current->mm) {
        mmgrab(current->mm);
        ctx->poll_mm = current->mm;
    }
    ret = uring_start_sq_thread(ctx, p);
    if (ret)
        goto fail;
    // The ring socket carries the registered files, so that the Unix-domain collector sees
    // them; it stands for the instance file, whose reference count it answers with.
    ret = sock_create_kern(current->nsproxy->net_ns, AF_UNIX, SOCK_RAW, 0, &ctx->ring_socket);
    if (ret) {
        ctx->ring_socket = nullptr;
        goto fail;
    }
    {
        int fd = get_unused_fd_flags(O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            ret = fd;
            goto fail;
        }
        filp* file = anon_inode_getfile("[io_uring]", &uring_file_ops, ctx, O_RDWR | O_CLOEXEC);
        if (IS_ERR(file)) {
            put_unused_fd(unsigned(fd));
            ret = int(PTR_ERR(file));
            goto fail;
        }
        ctx->ring_socket->file = file;
        ctx->ring_socket->sk->sk_user_data = ctx;
        fill_layout(p, ctx);
        fd_install(unsigned(fd), file);
        // The descriptor stays: user space can still close it.
        if (user_copy_out(uparams, &p, sizeof(p)))
            return -EFAULT;
        return fd;
    }
fail:
    uring_free(ctx);
    return ret;
}

namespace {

// Which block a page offset of the instance file selects, and the page's index in it.
struct block_ref {
    void* block;
    unsigned order;
    unsigned long index;
};

block_ref uring_block_at(uring_instance* ctx, unsigned long pgoff)
{
    if (pgoff >= URING_PGOFF_SQES)
        return {ctx->sqe_array, ctx->sqes_order, pgoff - URING_PGOFF_SQES};
    if (pgoff >= URING_PGOFF_CQ_RING)
        return {ctx->rings, ctx->rings_order, pgoff - URING_PGOFF_CQ_RING};
    return {ctx->rings, ctx->rings_order, pgoff};
}

// The pages are the instance's own: each fault hands the same page to the page tables, so
// both ring offsets show one memory. The mapping keeps the file, and so the instance, alive.
vm_fault_t uring_vma_fault(vm_fault* vmf)
{
    auto* ctx = static_cast<uring_instance*>(vmf->vma->vm_private_data);
    block_ref b = uring_block_at(ctx, vmf->pgoff);
    if (!b.block || b.index >= (1ul << b.order))
        return VM_FAULT_SIGBUS;
    vmf->page = virt_to_page(static_cast<char*>(b.block) + (b.index << 12));
    get_page(vmf->page);
    return 0;
}

const vm_operations uring_vm_ops = {
    .fault = uring_vma_fault,
};

int uring_mmap_fn(filp* file, vm_area_struct* vma)
{
    auto* ctx = static_cast<uring_instance*>(file->private_data);
    unsigned long pgoff = vma->vm_pgoff;
    if (pgoff != 0 && pgoff != URING_PGOFF_CQ_RING && pgoff != URING_PGOFF_SQES)
        return -EINVAL;
    block_ref b = uring_block_at(ctx, pgoff);
    if (vma_pages(vma) > (1ul << b.order))
        return -EINVAL;
    vma->vm_flags |= VM_DONTEXPAND | VM_DONTDUMP;
    vma->vm_ops = &uring_vm_ops;
    vma->vm_private_data = ctx;
    return 0;
}

unsigned uring_poll_fn(filp* file, poll_table* wait)
{
    auto* ctx = static_cast<uring_instance*>(file->private_data);
    poll_wait(file, &ctx->cq_wait, wait);
    uring_rings* r = ctx->rings;
    unsigned mask = 0;
    // The ring fields are read after queueing, so a completion posted in between wakes us.
    smp_rmb();
    if (READ_ONCE(r->cq_head) != READ_ONCE(ctx->cq_tail_local))
        mask |= EPOLLIN | EPOLLRDNORM;
    if (READ_ONCE(r->sq_tail) - ctx->sq_head_local != ctx->sq_size)
        mask |= EPOLLOUT | EPOLLWRNORM;
    return mask;
}

int uring_fasync_fn(int fd, filp* file, int on)
{
    auto* ctx = static_cast<uring_instance*>(file->private_data);
    return fasync_helper(fd, file, on, &ctx->cq_async_owners);
}

int uring_flush_fn(filp* file, files_table* owner)
{
    auto* ctx = static_cast<uring_instance*>(file->private_data);
    // A process that is dying must not leave workers blocked on its behalf.
    if (ctx && (fatal_signal_pending(current) || (current->flags & PF_EXITING)))
        uring_cancel_async(ctx, owner);
    return 0;
}

int uring_release_fn(inode* inode, filp* file)
{
    auto* ctx = static_cast<uring_instance*>(file->private_data);
    file->private_data = nullptr;
    uring_destroy(ctx);
    return 0;
}

int uring_initcall()
{
    return uring_subsystem_init();
}
device_initcall(uring_initcall);

}  // namespace

int uring_subsystem_init()
{
    if (!uring_req_cachep)
        uring_req_cachep = kmem_cache_create("io_kiocb", sizeof(io_kiocb), 0,
                                             SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    return 0;
}

const file_operations uring_file_ops = {
    .poll = uring_poll_fn,
    .mmap = uring_mmap_fn,
    .flush = uring_flush_fn,
    .release = uring_release_fn,
    .fasync = uring_fasync_fn,
};

unsigned uring_order(size_t bytes)
{
    unsigned k = 0;
    while ((size_t(4096) << k) < bytes)
        k++;
    return k;
}

unsigned long uring_ring_pages(u32 sq_entries, u32 cq_entries)
{
    size_t rings = URING_RING_CQES + 16 * size_t(cq_entries) + 4 * size_t(sq_entries);
    size_t sqes = sizeof(uring_sqe) * size_t(sq_entries);
    return (1ul << uring_order(rings)) + (1ul << uring_order(sqes));
}

int uring_account_mem(user_record* user, unsigned long pages)
{
    unsigned long limit = READ_ONCE(current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur) >> 12;
    long cur = atomic_read(&user->locked_vm);
    long next;
    do {
        next = cur + long(pages);
        if (next < cur || (unsigned long)next > limit)
            return -ENOMEM;
    } while (!atomic_try_cmpxchg(&user->locked_vm, &cur, next));
    return 0;
}

void uring_unaccount_mem(user_record* user, unsigned long pages)
{
    atomic_sub(long(pages), &user->locked_vm);
}

void uring_destroy(uring_instance* ctx)
{
    {
        mutex_guard m(&ctx->uring_lock);
        percpu_ref_kill(&ctx->refs);
    }
    uring_cancel_async(ctx, nullptr);
    uring_kill_timeouts(ctx);
    uring_cancel_polls(ctx);
    if (ctx->flags & URING_SETUP_IOPOLL)
        uring_iopoll_reap(ctx);
    wait_for_completion(&ctx->teardown_done);
    uring_free(ctx);
}

sock* io_uring_get_socket(filp* file)
{
    if (!uring_is_instance_file(file))
        return nullptr;
    auto* ctx = static_cast<uring_instance*>(file->private_data);
    return ctx->ring_socket ? ctx->ring_socket->sk : nullptr;
}

}  // namespace varnu
