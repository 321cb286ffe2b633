// Flip buffers: received characters on their way from a driver to the line discipline.
//
// One producer (the driver, often in interrupt context) appends at buf->tail without a lock;
// one consumer (the work item, process context) reads at buf->head under buf->lock. The
// producer publishes a chunk by storing its commit before it stores the chunk's next link
// (both with release); the consumer loads next before commit (both with acquire), so a chunk
// it sees a successor for is never still growing. Exclusive users raise priority before taking
// the lock, so that a running feed pass stops at its next step.
//
// Chunk sizes are multiples of 256; chunks of 256 are recycled through a lock-free list. Each
// port's chunks count against mem_limit: beyond it new chunks are refused and the driver drops
// what it could not append, which bounds memory while the reader is throttled.

#include <varnu/tty_flip.h>

#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/preempt.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/tty.h>
#include <varnu/tty_ldisc.h>

namespace varnu {

namespace {

constexpr int TTYB_ALIGN_MASK = TTY_BUFFER_MIN_SIZE - 1;

void tty_buffer_reset(tty_buffer* p, int size)
{
    p->used = 0;
    p->size = size;
    p->next = nullptr;
    p->commit = 0;
    p->read = 0;
    p->flags = 0;
}

// Never sleeps: the producer may be an interrupt handler.
tty_buffer* tty_buffer_alloc(tty_port* port, int size)
{
    tty_bufhead* buf = &port->buf;
    size = (size + TTYB_ALIGN_MASK) & ~TTYB_ALIGN_MASK;
    tty_buffer* p = nullptr;
    if (size <= TTY_BUFFER_MIN_SIZE) {
        size = TTY_BUFFER_MIN_SIZE;
        // The producer is the only taker from the free list, so takes are serialised.
        if (llist_link* l = llist_del_first(&buf->free))
            p = container_of(l, &tty_buffer::free);
    }
    if (!p) {
        if (atomic_read(&buf->mem_used) > buf->mem_limit)
            return nullptr;
        p = static_cast<tty_buffer*>(kmalloc(sizeof(tty_buffer) + 2 * size_t(size),
                                             GFP_ATOMIC | __GFP_NOWARN));
        if (!p)
            return nullptr;
    }
    tty_buffer_reset(p, size);
    atomic_add(size, &buf->mem_used);
    return p;
}

void tty_buffer_free(tty_port* port, tty_buffer* b)
{
    tty_bufhead* buf = &port->buf;
    WARN_ON(atomic_sub_return(b->size, &buf->mem_used) < 0);
    if (b->size > TTY_BUFFER_MIN_SIZE)
        kfree(b);
    else if (b->size > 0)
        llist_push(&b->free, &buf->free);
    // The zero-size sentinel is part of the head record: neither freed nor recycled.
}

// Room for size characters at the tail: a TTYB_NORMAL chunk for want_normal, else one that
// keeps flag bytes. Returns size, the partial room of the current tail, or 0.
int tty_buffer_request_room_flags(tty_port* port, int size, bool want_normal)
{
    tty_bufhead* buf = &port->buf;
    tty_buffer* b = buf->tail;
    // A chunk without flag bytes uses its flag half for characters.
    int left = ((b->flags & TTYB_NORMAL) ? 2 * b->size : b->size) - b->used;
    bool change = (b->flags & TTYB_NORMAL) && !want_normal;
    if (!change && left >= size)
        return size;
    tty_buffer* n = tty_buffer_alloc(port, size);
    if (!n)
        return change ? 0 : left;
    if (want_normal)
        n->flags = TTYB_NORMAL;
    buf->tail = n;
    // The reader must see b's final commit before it can follow b->next.
    smp_store_release(&b->commit, b->used);
    smp_store_release(&b->next, n);
    return size;
}

int receive_from(tty_port* port, tty_buffer* head, int count)
{
    unsigned char* p = head->char_buf_ptr(head->read);
    const char* f = (head->flags & TTYB_NORMAL) ? nullptr : head->flag_buf_ptr(head->read);
    int n = port->client_ops->receive_buf(port, p, f, count);
    if (n > 0)
        memset(p, 0, size_t(n));  // consumed input does not linger in kernel memory
    return n;
}

inline tty_port* port_of_work(work_item* work)
{
    return container_of(container_of(work, &tty_bufhead::work), &tty_port::buf);
}

}  // namespace

int tty_buffer_request_room(tty_port* port, size_t size)
{
    return tty_buffer_request_room_flags(port, int(size), false);
}

int tty_insert_flip_string_fixed_flag(tty_port* port, const unsigned char* chars, char flag,
                                      size_t size)
{
    bool want_normal = flag == TTY_NORMAL;
    size_t copied = 0;
    while (copied < size) {
        int goal = int(min(size - copied, size_t(TTY_BUFFER_PAGE)));
        int space = tty_buffer_request_room_flags(port, goal, want_normal);
        if (unlikely(space == 0))
            break;
        tty_buffer* tb = port->buf.tail;
        memcpy(tb->char_buf_ptr(tb->used), chars, size_t(space));
        if (!(tb->flags & TTYB_NORMAL))
            memset(tb->flag_buf_ptr(tb->used), flag, size_t(space));
        tb->used += space;
        copied += size_t(space);
        chars += space;
    }
    return int(copied);
}

int tty_insert_flip_string_flags(tty_port* port, const unsigned char* chars, const char* flags,
                                 size_t size)
{
    size_t copied = 0;
    while (copied < size) {
        int goal = int(min(size - copied, size_t(TTY_BUFFER_PAGE)));
        int space = tty_buffer_request_room_flags(port, goal, false);
        if (unlikely(space == 0))
            break;
        tty_buffer* tb = port->buf.tail;
        memcpy(tb->char_buf_ptr(tb->used), chars, size_t(space));
        memcpy(tb->flag_buf_ptr(tb->used), flags, size_t(space));
        tb->used += space;
        copied += size_t(space);
        chars += space;
        flags += space;
    }
    return int(copied);
}

int __tty_insert_flip_char(tty_port* port, unsigned char ch, char flag)
{
    if (!tty_buffer_request_room_flags(port, 1, flag == TTY_NORMAL))
        return 0;
    tty_buffer* tb = port->buf.tail;
    if (!(tb->flags & TTYB_NORMAL))
        *tb->flag_buf_ptr(tb->used) = flag;
    *tb->char_buf_ptr(tb->used++) = ch;
    return 1;
}

int tty_prepare_flip_string(tty_port* port, unsigned char** chars, size_t size)
{
    int space = tty_buffer_request_room_flags(port, int(size), true);
    if (likely(space)) {
        tty_buffer* tb = port->buf.tail;
        *chars = tb->char_buf_ptr(tb->used);
        if (!(tb->flags & TTYB_NORMAL))
            memset(tb->flag_buf_ptr(tb->used), TTY_NORMAL, size_t(space));
        tb->used += space;
    }
    return space;
}

void tty_flip_buffer_push(tty_port* port)
{
    tty_bufhead* buf = &port->buf;
    smp_store_release(&buf->tail->commit, buf->tail->used);
    queue_work(system_unbound_wq, &buf->work);
}

void tty_schedule_flip(tty_port* port) { tty_flip_buffer_push(port); }

void tty_buffer_init(tty_port* port)
{
    tty_bufhead* buf = &port->buf;
    memset(buf, 0, sizeof(*buf));
    __mutex_init(&buf->lock, "&buf->lock", nullptr);
    tty_buffer_reset(&buf->sentinel, 0);
    buf->head = &buf->sentinel;
    buf->tail = &buf->sentinel;
    llist_init(&buf->free);
    atomic_set(&buf->mem_used, 0);
    atomic_set(&buf->priority, 0);
    INIT_WORK(&buf->work, tty_flush_to_ldisc);
    buf->mem_limit = TTY_BUFFER_DEFAULT_LIMIT;
}

int tty_buffer_set_limit(tty_port* port, int limit)
{
    if (limit < TTY_BUFFER_MIN_SIZE)
        return -EINVAL;
    port->buf.mem_limit = limit;
    return 0;
}

unsigned int tty_buffer_space_avail(tty_port* port)
{
    int space = port->buf.mem_limit - atomic_read(&port->buf.mem_used);
    return unsigned(max(space, 0));
}

void tty_buffer_lock_exclusive(tty_port* port)
{
    tty_bufhead* buf = &port->buf;
    atomic_inc(&buf->priority);
    mutex_lock(&buf->lock);
}

void tty_buffer_unlock_exclusive(tty_port* port)
{
    tty_bufhead* buf = &port->buf;
    // Data pushed while we held the buffers found the feeder stopped: start it again.
    bool restart = smp_load_acquire(&buf->head->commit) != buf->head->read;
    atomic_dec(&buf->priority);
    mutex_unlock(&buf->lock);
    if (restart)
        queue_work(system_unbound_wq, &buf->work);
}

void tty_buffer_flush(tty_struct* tty, tty_ldisc* ld)
{
    tty_port* port = tty->port;
    tty_bufhead* buf = &port->buf;
    atomic_inc(&buf->priority);
    mutex_lock(&buf->lock);
    // The tail chunk stays: the producer may be appending to it right now.
    tty_buffer* next;
    while ((next = smp_load_acquire(&buf->head->next)) != nullptr) {
        tty_buffer_free(port, buf->head);
        buf->head = next;
    }
    buf->head->read = smp_load_acquire(&buf->head->commit);
    if (ld && ld->ops->flush_buffer)
        ld->ops->flush_buffer(tty);
    atomic_dec(&buf->priority);
    mutex_unlock(&buf->lock);
}

void tty_buffer_free_all(tty_port* port)
{
    tty_bufhead* buf = &port->buf;
    int freed = 0;
    tty_buffer* p;
    while ((p = buf->head) != nullptr) {
        buf->head = p->next;
        freed += p->size;
        if (p->size > 0)
            kfree(p);
    }
    for (llist_link* l = llist_take_all(&buf->free); l;) {
        llist_link* next = l->next;
        kfree(container_of(l, &tty_buffer::free));
        l = next;
    }
    tty_buffer_reset(&buf->sentinel, 0);
    buf->head = &buf->sentinel;
    buf->tail = &buf->sentinel;
    int still_used = atomic_xchg(&buf->mem_used, 0);
    WARN(still_used != freed, "we still have not freed %d bytes!", still_used - freed);
}

bool tty_buffer_restart_work(tty_port* port)
{
    return queue_work(system_unbound_wq, &port->buf.work);
}

bool tty_buffer_cancel_work(tty_port* port) { return cancel_work_sync(&port->buf.work); }

void tty_buffer_flush_work(tty_port* port) { flush_work(&port->buf.work); }

void tty_flush_to_ldisc(work_item* work)
{
    tty_port* port = port_of_work(work);
    tty_bufhead* buf = &port->buf;
    mutex_guard g(&buf->lock);
    while (atomic_read(&buf->priority) == 0) {
        tty_buffer* head = buf->head;
        // next before commit: a successor means head's commit is final.
        tty_buffer* next = smp_load_acquire(&head->next);
        int count = smp_load_acquire(&head->commit) - head->read;
        if (!count) {
            if (!next)
                break;
            buf->head = next;
            tty_buffer_free(port, head);
            continue;
        }
        int rcvd = receive_from(port, head, count);
        if (rcvd <= 0)
            break;  // throttled or gone: a later push, unlock or restart resumes
        head->read += rcvd;
        if (need_resched())
            cond_resched();
    }
}

int tty_ldisc_receive_buf(tty_ldisc* ld, const unsigned char* chars, const char* flags,
                          int count)
{
    if (ld->ops->receive_buf2)
        return ld->ops->receive_buf2(ld->tty, chars, flags, count);
    count = min(count, ld->tty->receive_room);
    if (count && ld->ops->receive_buf)
        ld->ops->receive_buf(ld->tty, chars, flags, count);
    return count;
}

}  // namespace varnu
