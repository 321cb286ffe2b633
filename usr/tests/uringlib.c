/*
 * Sets up a shared submission and completion ring, maps its memory and moves entries through it.
 * Entries placed by ring_queue reach the kernel through ring_enter, and their results come back
 * through ring_reap or ring_wait. A failing step returns a message, and success returns NULL.
 */
#include "uringlib.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "usrlib.h"

/* Undoes only what ring_open got done, so it also suits a ring whose set-up stopped halfway. Call
   it once per ring, since the fields are not cleared. */
void ring_close(struct ring *r)
{
    if (r->sq_ring)
        munmap(r->sq_ring, r->sq_len);
    if (r->cq_ring)
        munmap(r->cq_ring, r->cq_len);
    if (r->sqes)
        munmap(r->sqes, r->sqes_len);
    if (r->fd >= 0)
        close(r->fd);
}

const char *ring_open(struct ring *r, unsigned entries)
{
    /* Zeroed pointers let ring_close tell which mappings exist. */
    memset(r, 0, sizeof *r);
    long fd = usr_syscall(NR_URING_SETUP, entries, (long)&r->p, 0, 0, 0, 0);
    r->fd = (int)fd;
    if (fd < 0)
        return usr_fail("set-up of %u entries gave %ld", entries, fd);
    /* The index array ends the SQ ring, four bytes per slot: with array at 176 and 4 slots, 192
       bytes. */
    r->sq_len = r->p.sq_layout.array + r->p.sq_size * 4;
    r->cq_len = r->p.cq_layout.cqes + r->p.cq_size * sizeof(struct uring_cqe);
    r->sqes_len = r->p.sq_size * sizeof(struct uring_sqe);
    void *m = mmap(NULL, r->sq_len, PROT_READ | PROT_WRITE, MAP_SHARED, r->fd, URING_OFF_SQ_RING);
    if (m == MAP_FAILED)
        return usr_fail("mapping the SQ ring: %s", strerror(errno));
    r->sq_ring = m;
    m = mmap(NULL, r->cq_len, PROT_READ | PROT_WRITE, MAP_SHARED, r->fd, URING_OFF_CQ_RING);
    if (m == MAP_FAILED)
        return usr_fail("mapping the CQ ring: %s", strerror(errno));
    r->cq_ring = m;
    m = mmap(NULL, r->sqes_len, PROT_READ | PROT_WRITE, MAP_SHARED, r->fd, URING_OFF_SQES);
    if (m == MAP_FAILED)
        return usr_fail("mapping the entries: %s", strerror(errno));
    r->sqes = m;
    if (*ring_word(r->sq_ring, r->p.sq_layout.mask) != r->p.sq_size - 1 ||
        *ring_word(r->sq_ring, r->p.sq_layout.entry_count) != r->p.sq_size ||
        *ring_word(r->cq_ring, r->p.cq_layout.mask) != r->p.cq_size - 1 ||
        *ring_word(r->cq_ring, r->p.cq_layout.entry_count) != r->p.cq_size)
        return usr_fail("the mapped masks and counts disagree with the parameters");
    return NULL;
}

/* The caller fills in the remaining fields through the returned pointer before calling ring_enter. */
struct uring_sqe *ring_queue(struct ring *r, unsigned char op, int fd, unsigned long long tag)
{
    volatile unsigned *tail = ring_word(r->sq_ring, r->p.sq_layout.tail);
    unsigned mask = *ring_word(r->sq_ring, r->p.sq_layout.mask);
    unsigned t = *tail;
    /* The tail runs freely and only the mask wraps it: with 4 slots, tail 5 gives slot 1. */
    unsigned slot = t & mask;
    struct uring_sqe *sqe = &r->sqes[slot];
    memset(sqe, 0, sizeof *sqe);
    sqe->opcode = op;
    sqe->fd = fd;
    sqe->user_tag = tag;
    ((volatile unsigned *)(r->sq_ring + r->p.sq_layout.array))[slot] = slot;
    /* Release order makes the entry and its index visible before the new tail. */
    __atomic_store_n(tail, t + 1, __ATOMIC_RELEASE);
    return sqe;
}

long ring_enter(struct ring *r, unsigned submit, unsigned wait, unsigned flags)
{
    return usr_syscall(NR_URING_ENTER, r->fd, submit, wait, flags, 0, 0);
}

int ring_reap(struct ring *r, struct uring_cqe *out)
{
    volatile unsigned *head = ring_word(r->cq_ring, r->p.cq_layout.head);
    /* Acquire pairs with the kernel's tail update, so the completion is read only after it was
       written. */
    unsigned tail = __atomic_load_n(ring_word(r->cq_ring, r->p.cq_layout.tail), __ATOMIC_ACQUIRE);
    unsigned h = *head;
    if (h == tail)
        return 0;
    unsigned mask = *ring_word(r->cq_ring, r->p.cq_layout.mask);
    *out = ((struct uring_cqe *)(r->cq_ring + r->p.cq_layout.cqes))[h & mask];
    /* Moving the head gives the slot back for reuse, so the copy must come first. */
    __atomic_store_n(head, h + 1, __ATOMIC_RELEASE);
    return 1;
}

const char *ring_wait(struct ring *r, struct uring_cqe *out, const char *what)
{
    /* A completion already queued is taken without a system call. */
    if (ring_reap(r, out))
        return NULL;
    long w = ring_enter(r, 0, 1, URING_ENTER_GETEVENTS);
    if (w < 0)
        return usr_fail("%s: waiting gave %ld", what, w);
    if (!ring_reap(r, out))
        return usr_fail("%s: no completion after the wait", what);
    return NULL;
}
