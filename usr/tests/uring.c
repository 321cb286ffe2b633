/* /bin/uring: drives a shared-ring I/O instance the way a program does. Each check sets up a
 * ring of its own, maps the SQ ring, the CQ ring and the submission entries at the offsets
 * the set-up parameters give, submits entries (writes, reads, a no-op, timeouts, poll
 * requests, a linked pair, bad entries) with system call 426 and checks every completion
 * entry it gets back. It prints one line per failure and "uring: all N checks passed" (or
 * "uring: F of N checks failed") and exits with the number of failures. Needs a writable
 * root (the initramfs). */
#include "uringlib.h"
#include "usrlib.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

/* Waits for one completion and checks its tag and result. */
static const char *expect_cqe(struct ring *r, unsigned long long tag, int res, const char *what)
{
    struct uring_cqe c;
    const char *why = ring_wait(r, &c, what);
    if (why)
        return why;
    if (c.user_tag != tag || c.res != res || c.flags)
        return usr_fail("%s: completion (tag %llu, res %d, flags %u), expected (tag %llu, res %d)",
                        what, c.user_tag, c.res, c.flags, tag, res);
    return NULL;
}

static const char *submit(struct ring *r, unsigned n)
{
    long s = ring_enter(r, n, 0, 0);
    if (s != (long)n)
        return usr_fail("submitting %u entries gave %ld", n, s);
    return NULL;
}

#define TRY(x)                    \
    do {                          \
        const char *why_ = (x);   \
        if (why_) {               \
            ring_close(&r);       \
            return why_;          \
        }                         \
    } while (0)

static const char *check_layout(void)
{
    struct ring r;
    TRY(ring_open(&r, 3));
    if (r.p.sq_size != 4 || r.p.cq_size != 8 || r.p.sq_layout.array != 48 + 16 * 8 ||
        r.p.cq_layout.cqes != 48 || !(r.p.features & URING_FEAT_SINGLE_MMAP))
        TRY(usr_fail("layout sq %u cq %u array %u cqes %u features %u", r.p.sq_size, r.p.cq_size,
                     r.p.sq_layout.array, r.p.cq_layout.cqes, r.p.features));
    /* Both ring offsets show the same memory. */
    if (*ring_word(r.sq_ring, r.p.cq_layout.entry_count) != 8)
        TRY(usr_fail("the SQ ring mapping does not show the CQ ring's fields"));
    ring_close(&r);
    return NULL;
}

static const char *check_write_then_read(void)
{
    static const char text[] = "shared rings carry this line";
    struct ring r;
    TRY(ring_open(&r, 4));
    int fd = open("/uring.dat", O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        TRY(usr_fail("open /uring.dat: %s", strerror(errno)));
    struct iovec out[2] = {{(void *)text, 10}, {(void *)(text + 10), sizeof text - 10}};
    struct uring_sqe *sqe = ring_queue(&r, URING_OP_WRITEV, fd, 1);
    sqe->addr = (unsigned long)out;
    sqe->len = 2;
    TRY(submit(&r, 1));
    TRY(expect_cqe(&r, 1, sizeof text, "writev"));
    char back[sizeof text + 8];
    memset(back, 0, sizeof back);
    struct iovec in = {back, sizeof back};
    sqe = ring_queue(&r, URING_OP_READV, fd, 2);
    sqe->addr = (unsigned long)&in;
    sqe->len = 1;
    TRY(submit(&r, 1));
    TRY(expect_cqe(&r, 2, sizeof text, "readv"));
    if (memcmp(back, text, sizeof text))
        TRY(usr_fail("readv brought back other bytes"));
    /* A read from the middle, with the offset of the entry. */
    memset(back, 0, sizeof back);
    in.iov_len = 5;
    sqe = ring_queue(&r, URING_OP_READV, fd, 3);
    sqe->addr = (unsigned long)&in;
    sqe->len = 1;
    sqe->off = 7;
    TRY(submit(&r, 1));
    TRY(expect_cqe(&r, 3, 5, "readv at offset 7"));
    if (memcmp(back, text + 7, 5))
        TRY(usr_fail("the read at offset 7 brought back other bytes"));
    close(fd);
    unlink("/uring.dat");
    ring_close(&r);
    return NULL;
}

static const char *check_nop_and_bad_entries(void)
{
    struct ring r;
    TRY(ring_open(&r, 4));
    ring_queue(&r, URING_OP_NOP, -1, 10);
    ring_queue(&r, 200, -1, 11)->opcode = 200;
    ring_queue(&r, URING_OP_NOP, -1, 12)->flags = 0x8;
    ring_queue(&r, URING_OP_READV, 1000, 13);
    TRY(submit(&r, 4));
    TRY(expect_cqe(&r, 10, 0, "nop"));
    TRY(expect_cqe(&r, 11, -EINVAL, "unknown opcode"));
    TRY(expect_cqe(&r, 12, -EINVAL, "unknown entry flag"));
    TRY(expect_cqe(&r, 13, -EBADF, "read of a closed descriptor"));
    ring_close(&r);
    return NULL;
}

static const char *check_timeouts(void)
{
    struct ring r;
    TRY(ring_open(&r, 4));
    struct uring_timespec ts = {0, 20 * 1000 * 1000};
    struct uring_sqe *sqe = ring_queue(&r, URING_OP_TIMEOUT, -1, 20);
    sqe->addr = (unsigned long)&ts;
    sqe->len = 1;
    TRY(submit(&r, 1));
    TRY(expect_cqe(&r, 20, -ETIME, "a pure timeout"));
    /* A count timeout ends with the completions it waits for, before its time. */
    struct uring_timespec never = {3600, 0};
    sqe = ring_queue(&r, URING_OP_TIMEOUT, -1, 21);
    sqe->addr = (unsigned long)&never;
    sqe->len = 1;
    sqe->off = 2;
    ring_queue(&r, URING_OP_NOP, -1, 22);
    ring_queue(&r, URING_OP_NOP, -1, 23);
    TRY(submit(&r, 3));
    TRY(expect_cqe(&r, 22, 0, "first nop"));
    TRY(expect_cqe(&r, 23, 0, "second nop"));
    TRY(expect_cqe(&r, 21, 0, "the count timeout"));
    ring_close(&r);
    return NULL;
}

static const char *check_poll(void)
{
    struct ring r;
    TRY(ring_open(&r, 4));
    int p[2];
    if (pipe(p))
        TRY(usr_fail("pipe: %s", strerror(errno)));
    struct uring_sqe *sqe = ring_queue(&r, URING_OP_POLL_ADD, p[0], 30);
    sqe->poll_events = POLLIN;
    TRY(submit(&r, 1));
    struct uring_cqe c;
    if (ring_reap(&r, &c))
        TRY(usr_fail("a poll on an empty pipe completed (res %d)", c.res));
    if (write(p[1], "x", 1) != 1)
        TRY(usr_fail("write to the pipe: %s", strerror(errno)));
    TRY(expect_cqe(&r, 30, POLLIN | POLLRDNORM, "poll after a write"));
    /* Armed, then removed: both complete. */
    char ch;
    if (read(p[0], &ch, 1) != 1)
        TRY(usr_fail("draining the pipe: %s", strerror(errno)));
    sqe = ring_queue(&r, URING_OP_POLL_ADD, p[0], 31);
    sqe->poll_events = POLLIN;
    sqe = ring_queue(&r, URING_OP_POLL_REMOVE, -1, 32);
    sqe->addr = 31;
    sqe = ring_queue(&r, URING_OP_POLL_REMOVE, -1, 33);
    sqe->addr = 99;
    TRY(submit(&r, 3));
    int seen[3] = {0, 0, 0};
    for (int i = 0; i < 3; i++) {
        if (!ring_reap(&r, &c) && (ring_enter(&r, 0, 1, URING_ENTER_GETEVENTS) < 0 || !ring_reap(&r, &c)))
            TRY(usr_fail("only %d of the 3 poll completions came", i));
        int want = c.user_tag == 33 ? -ENOENT : 0;
        if (c.user_tag < 31 || c.user_tag > 33 || c.res != want || seen[c.user_tag - 31]++)
            TRY(usr_fail("poll completion (tag %llu, res %d)", c.user_tag, c.res));
    }
    close(p[0]);
    close(p[1]);
    ring_close(&r);
    return NULL;
}

static const char *check_link_after_short_read(void)
{
    struct ring r;
    TRY(ring_open(&r, 4));
    int fd = open("/uring-link.dat", O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        TRY(usr_fail("open: %s", strerror(errno)));
    if (write(fd, "abc", 3) != 3)
        TRY(usr_fail("write: %s", strerror(errno)));
    char buf[16];
    struct iovec in = {buf, sizeof buf};
    struct iovec out = {(void *)"zz", 2};
    struct uring_sqe *sqe = ring_queue(&r, URING_OP_READV, fd, 40);
    sqe->addr = (unsigned long)&in;
    sqe->len = 1;
    sqe->flags = URING_SQE_IO_LINK;
    sqe = ring_queue(&r, URING_OP_WRITEV, fd, 41);
    sqe->addr = (unsigned long)&out;
    sqe->len = 1;
    TRY(submit(&r, 2));
    TRY(expect_cqe(&r, 40, 3, "the short read heading the chain"));
    TRY(expect_cqe(&r, 41, -ECANCELED, "the write linked behind it"));
    close(fd);
    unlink("/uring-link.dat");
    ring_close(&r);
    return NULL;
}

static const char *check_full_cq_counts_overflow(void)
{
    struct ring r;
    TRY(ring_open(&r, 1)); /* SQ 1, CQ 2 */
    for (unsigned long long tag = 50; tag < 53; tag++) {
        ring_queue(&r, URING_OP_NOP, -1, tag);
        TRY(submit(&r, 1));
    }
    unsigned over = *ring_word(r.cq_ring, r.p.cq_layout.overflow);
    if (over != 1)
        TRY(usr_fail("CQ overflow is %u after three completions into two slots", over));
    TRY(expect_cqe(&r, 50, 0, "first nop"));
    TRY(expect_cqe(&r, 51, 0, "second nop"));
    struct uring_cqe c;
    if (ring_reap(&r, &c))
        TRY(usr_fail("the lost completion showed up (tag %llu)", c.user_tag));
    ring_close(&r);
    return NULL;
}

static const struct usr_check checks[] = {
    {"layout", check_layout},
    {"write_then_read", check_write_then_read},
    {"nop_and_bad_entries", check_nop_and_bad_entries},
    {"timeouts", check_timeouts},
    {"poll", check_poll},
    {"link_after_short_read", check_link_after_short_read},
    {"full_cq_counts_overflow", check_full_cq_counts_overflow},
};

int main(void)
{
    size_t n = sizeof checks / sizeof checks[0];
    int failed = usr_run_checks(checks, n, "uring");
    if (failed)
        printf("uring: %d of %u checks failed\n", failed, (unsigned)n);
    else
        printf("uring: all %u checks passed\n", (unsigned)n);
    return failed;
}
