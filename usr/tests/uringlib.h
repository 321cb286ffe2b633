/* A shared-ring instance as a test program drives it: set up, its three regions mapped at
 * the offsets the set-up parameters give, entries queued in the SQ, and completions taken
 * from the CQ. Used by /bin/uring and /bin/iovck. */
#ifndef URINGLIB_H
#define URINGLIB_H

#include <stddef.h>

#include <varnu/io_uring.h>

#define NR_URING_SETUP 425
#define NR_URING_ENTER 426
#define NR_URING_REGISTER 427

struct ring {
    int fd;
    struct uring_params p;
    unsigned char *sq_ring, *cq_ring;
    struct uring_sqe *sqes;
    size_t sq_len, cq_len, sqes_len;
};

static inline volatile unsigned *ring_word(unsigned char *base, unsigned off)
{
    return (volatile unsigned *)(base + off);
}

/* A ring of `entries` with its three regions mapped: NULL, or what failed (usr_fail's text). */
const char *ring_open(struct ring *r, unsigned entries);
void ring_close(struct ring *r);
/* The next free entry, cleared, with its opcode, descriptor and tag; queued in the SQ. */
struct uring_sqe *ring_queue(struct ring *r, unsigned char op, int fd, unsigned long long tag);
/* System call 426 on the ring: the count submitted or -errno. */
long ring_enter(struct ring *r, unsigned submit, unsigned wait, unsigned flags);
/* Takes the next completion entry: 1, or 0 when there is none. */
int ring_reap(struct ring *r, struct uring_cqe *out);
/* Takes the next completion entry, waiting for one when there is none: NULL, or what
 * failed. */
const char *ring_wait(struct ring *r, struct uring_cqe *out, const char *what);

#endif
