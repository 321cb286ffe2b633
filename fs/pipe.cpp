// The pipe record: allocation with the per-user accounting of ring pages, locking, and the
// buffer operations of pipe-written data.
//
// The system calls, FIFO open and the file operations come with the file system they need.
#include <varnu/pipe.h>

#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/cred.h>
#include <varnu/gfp.h>
#include <varnu/mm_types.h>
#include <varnu/pagemap.h>
#include <varnu/slab.h>
#include <varnu/user_record.h>

#include "pipe_internal.h"

namespace varnu {

unsigned pipe_max_size = 1048576;
unsigned long pipe_user_pages_soft = 16384;
unsigned long pipe_user_pages_hard = 0;

// Returns the user's new total.
unsigned long account_pipe_buffers(user_record* user, unsigned long old, unsigned long now)
{
    return static_cast<unsigned long>(atomic_add_return(long(now) - long(old), &user->pipe_bufs));
}

bool too_many_pipe_buffers_soft(unsigned long user_bufs)
{
    unsigned long soft = READ_ONCE(pipe_user_pages_soft);
    return soft && user_bufs > soft;
}

bool too_many_pipe_buffers_hard(unsigned long user_bufs)
{
    unsigned long hard = READ_ONCE(pipe_user_pages_hard);
    return hard && user_bufs > hard;
}

bool pipe_is_unprivileged_user()
{
    return !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN);
}

pipe* alloc_pipe()
{
    user_record* user = get_current_user_record();
    pipe* p = static_cast<pipe*>(kzalloc(sizeof(pipe), GFP_KERNEL_ACCOUNT));
    if (!p) {
        user_record_put(user);
        return nullptr;
    }

    unsigned long buffers = PIPE_DEF_BUFFERS;
    unsigned max_size = READ_ONCE(pipe_max_size);
    if (max_size < PIPE_DEF_BUFFERS * PAGE_SIZE && !capable(CAP_SYS_RESOURCE))
        buffers = max_size / PAGE_SIZE;
    // The limit is stored rounded to a power of two of at least a page; should it have been
    // set otherwise, the ring still gets a power-of-two size of at least one slot.
    if (!buffers)
        buffers = 1;
    buffers = 1UL << __fls(buffers);

    unsigned long user_bufs = account_pipe_buffers(user, 0, buffers);
    if (too_many_pipe_buffers_soft(user_bufs) && pipe_is_unprivileged_user()) {
        user_bufs = account_pipe_buffers(user, buffers, PIPE_MIN_DEF_BUFFERS);
        buffers = PIPE_MIN_DEF_BUFFERS;
    }
    if (too_many_pipe_buffers_hard(user_bufs) && pipe_is_unprivileged_user())
        goto fail;

    p->bufs = static_cast<pipe_buffer*>(kcalloc(buffers, sizeof(pipe_buffer), GFP_KERNEL_ACCOUNT));
    if (!p->bufs)
        goto fail;
    init_waitqueue_head(&p->wait);
    mutex_init(&p->mutex);
    p->read_opens = p->write_opens = 1;
    p->buffers = unsigned(buffers);
    p->user = user;
    return p;

fail:
    account_pipe_buffers(user, buffers, 0);
    kfree(p);
    user_record_put(user);
    return nullptr;
}

void free_pipe(pipe* p)
{
    account_pipe_buffers(p->user, p->buffers, 0);
    user_record_put(p->user);
    for (unsigned i = 0; i < p->buffers; i++) {
        pipe_buffer* buf = p->bufs + i;
        if (buf->ops)
            pipe_slot_release(p, buf);
    }
    if (p->spare_page)
        __free_page(p->spare_page);
    kfree(p->bufs);
    kfree(p);
}

void pipe_lock_pair(pipe* p1, pipe* p2)
{
    BUG_ON(p1 == p2);
    if (p1 < p2) {
        pipe_lock(p1);
        pipe_lock(p2);
    } else {
        pipe_lock(p2);
        pipe_lock(p1);
    }
}

void pipe_buf_forbid_merge(pipe_buffer* buf)
{
    if (buf->ops == &anon_buf_ops)
        buf->ops = &anon_nomerge_buf_ops;
}

unsigned long round_pipe_size_pow2(unsigned long size)
{
    if (size > (1UL << 31))
        return 0;
    if (size < PAGE_SIZE)
        return PAGE_SIZE;
    // size - 1 >= 4095 here, so the count of leading zeros is defined.
    return 1UL << (sizeof(unsigned long) * 8 - unsigned(__builtin_clzl(size - 1)));
}

void generic_pipe_buf_release(pipe* p, pipe_buffer* buf)
{
    put_page(buf->page);
}

int generic_pipe_buf_steal(pipe* p, pipe_buffer* buf)
{
    if (page_count(buf->page) != 1)
        return 1;
    lock_page(buf->page);
    return 0;
}

bool generic_pipe_buf_get(pipe* p, pipe_buffer* buf)
{
    if (WARN_ON(page_count(buf->page) <= 0))
        return false;
    get_page(buf->page);
    return true;
}

int pipe_buf_nosteal(pipe* p, pipe_buffer* buf)
{
    return 1;
}

namespace {

int anon_pipe_buf_steal(pipe* p, pipe_buffer* buf)
{
    page* pg = buf->page;
    if (page_count(pg) != 1)
        return 1;
    // The new owner is charged for it, not the writer's memory controller. Nothing else can
    // reach a page with one reference, so the lock bit is set without atomics.
    if (PageKmemcg(pg)) {
        __ClearPageKmemcg(pg);
        pg->mem_cgroup = nullptr;
    }
    __SetPageLocked(pg);
    return 0;
}

}  // namespace

const pipe_buf_operations anon_buf_ops = {
    .confirm = generic_pipe_buf_confirm,
    .release = anon_pipe_buf_release,
    .steal = anon_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

const pipe_buf_operations anon_nomerge_buf_ops = {
    .confirm = generic_pipe_buf_confirm,
    .release = anon_pipe_buf_release,
    .steal = anon_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

const pipe_buf_operations packet_buf_ops = {
    .confirm = generic_pipe_buf_confirm,
    .release = anon_pipe_buf_release,
    .steal = anon_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

}  // namespace varnu
