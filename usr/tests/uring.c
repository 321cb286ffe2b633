/* /bin/uring: drives a shared-ring I/O instance the way a program does. Each check sets up a
 * ring of its own, maps the SQ ring, the CQ ring and the submission entries at the offsets
 * the set-up parameters give, submits entries (writes, reads, a no-op, timeouts, poll
 * requests, a linked pair, bad entries, messages on TCP, UDP and Unix sockets) with system
 * call 426 and checks every completion entry it gets back; a ring passed in its own
 * registered socket's queue is collected once no descriptor reaches it. It prints one line per failure and "uring: all N checks passed" (or
 * "uring: F of N checks failed") and exits with the number of failures. Needs a writable
 * root (the initramfs). */
#include "uringlib.h"
#include "usrlib.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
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

/* One message of one buffer for sendmsg and recvmsg entries. */
struct one_msg {
    struct iovec iov;
    struct msghdr hdr;
};

static struct msghdr *one_msg(struct one_msg *m, void *buf, size_t len)
{
    memset(m, 0, sizeof *m);
    m->iov.iov_base = buf;
    m->iov.iov_len = len;
    m->hdr.msg_iov = &m->iov;
    m->hdr.msg_iovlen = 1;
    return &m->hdr;
}

static void queue_msg(struct ring *r, unsigned char op, int fd, unsigned long long tag, struct msghdr *h,
                      unsigned flags)
{
    struct uring_sqe *sqe = ring_queue(r, op, fd, tag);
    sqe->addr = (unsigned long)h;
    sqe->len = 1;
    sqe->msg_flags = flags;
}

/* Through the ring on a connected pair (tx, rx): a receive with MSG_DONTWAIT on the empty
 * queue completes with -EAGAIN; one without waits in a worker until the send, queued after
 * it, brings the bytes; a second send and receive of data already there complete at once. */
static const char *ring_messages(struct ring *r, int tx, int rx, const char *kind)
{
    static const char first[] = "sent through the ring", second[] = "and once more";
    char empty[8], waited[64], ready[64];
    struct one_msg m_empty, m_waited, m_first, m_second, m_ready;
    char what[64];
    memset(waited, 0, sizeof waited);
    memset(ready, 0, sizeof ready);

    queue_msg(r, URING_OP_RECVMSG, rx, 1, one_msg(&m_empty, empty, sizeof empty), MSG_DONTWAIT);
    snprintf(what, sizeof what, "%s: receive without waiting", kind);
    const char *why = submit(r, 1);
    if (!why)
        why = expect_cqe(r, 1, -EAGAIN, what);
    if (why)
        return why;

    queue_msg(r, URING_OP_RECVMSG, rx, 2, one_msg(&m_waited, waited, sizeof waited), 0);
    if ((why = submit(r, 1)))
        return why;
    struct uring_cqe c;
    if (ring_reap(r, &c))
        return usr_fail("%s: a receive of nothing completed (tag %llu, res %d)", kind, c.user_tag, c.res);
    queue_msg(r, URING_OP_SENDMSG, tx, 3, one_msg(&m_first, (void *)first, sizeof first - 1), 0);
    if ((why = submit(r, 1)))
        return why;
    /* The send completes in the submitter, the waiting receive in its worker: either order. */
    int sent = 0, received = 0;
    for (int i = 0; i < 2; i++) {
        snprintf(what, sizeof what, "%s: send and waiting receive", kind);
        if ((why = ring_wait(r, &c, what)))
            return why;
        if (c.user_tag == 3 && c.res == (int)sizeof first - 1)
            sent++;
        else if (c.user_tag == 2 && c.res == (int)sizeof first - 1)
            received++;
        else
            return usr_fail("%s: completion (tag %llu, res %d) of the send or the waiting receive", kind,
                            c.user_tag, c.res);
    }
    if (sent != 1 || received != 1 || memcmp(waited, first, sizeof first - 1))
        return usr_fail("%s: the waiting receive got \"%.63s\"", kind, waited);

    queue_msg(r, URING_OP_SENDMSG, tx, 4, one_msg(&m_second, (void *)second, sizeof second - 1), 0);
    if ((why = submit(r, 1)))
        return why;
    snprintf(what, sizeof what, "%s: second send", kind);
    if ((why = expect_cqe(r, 4, sizeof second - 1, what)))
        return why;
    queue_msg(r, URING_OP_RECVMSG, rx, 5, one_msg(&m_ready, ready, sizeof ready), 0);
    if ((why = submit(r, 1)))
        return why;
    snprintf(what, sizeof what, "%s: receive of queued data", kind);
    if ((why = expect_cqe(r, 5, sizeof second - 1, what)))
        return why;
    if (memcmp(ready, second, sizeof second - 1))
        return usr_fail("%s: the second receive got \"%.63s\"", kind, ready);
    return NULL;
}

/* A TCP connection over the loopback device: the connected socket and the accepted one. */
static const char *tcp_pair(int sv[2])
{
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    socklen_t alen = sizeof a;
    int l = socket(AF_INET, SOCK_STREAM, 0);
    if (l < 0 || bind(l, (struct sockaddr *)&a, sizeof a) || listen(l, 1) ||
        getsockname(l, (struct sockaddr *)&a, &alen))
        return usr_fail("TCP listener: %s", strerror(errno));
    sv[0] = socket(AF_INET, SOCK_STREAM, 0);
    if (sv[0] < 0 || connect(sv[0], (struct sockaddr *)&a, sizeof a))
        return usr_fail("TCP connect: %s", strerror(errno));
    sv[1] = accept(l, NULL, NULL);
    close(l);
    if (sv[1] < 0)
        return usr_fail("TCP accept: %s", strerror(errno));
    return NULL;
}

/* Two UDP sockets on the loopback device, each connected to the other. */
static const char *udp_pair(int sv[2])
{
    struct sockaddr_in a[2];
    for (int i = 0; i < 2; i++) {
        socklen_t alen = sizeof a[i];
        memset(&a[i], 0, sizeof a[i]);
        a[i].sin_family = AF_INET;
        a[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sv[i] = socket(AF_INET, SOCK_DGRAM, 0);
        if (sv[i] < 0 || bind(sv[i], (struct sockaddr *)&a[i], sizeof a[i]) ||
            getsockname(sv[i], (struct sockaddr *)&a[i], &alen))
            return usr_fail("UDP socket: %s", strerror(errno));
    }
    if (connect(sv[0], (struct sockaddr *)&a[1], sizeof a[1]) || connect(sv[1], (struct sockaddr *)&a[0], sizeof a[0]))
        return usr_fail("UDP connect: %s", strerror(errno));
    return NULL;
}

static const char *check_socket_messages(void)
{
    struct ring r;
    TRY(ring_open(&r, 8));
    /* A file that is no socket. */
    int p[2];
    if (pipe(p))
        TRY(usr_fail("pipe: %s", strerror(errno)));
    char byte;
    struct one_msg m;
    queue_msg(&r, URING_OP_SENDMSG, p[1], 9, one_msg(&m, &byte, 1), 0);
    TRY(submit(&r, 1));
    TRY(expect_cqe(&r, 9, -ENOTSOCK, "sendmsg on a pipe"));
    close(p[0]);
    close(p[1]);

    static const struct {
        const char *kind;
        const char *(*make)(int sv[2]);
    } pairs[] = {{"TCP", tcp_pair}, {"UDP", udp_pair}, {"Unix stream", NULL}, {"Unix datagram", NULL}};
    for (unsigned i = 0; i < sizeof pairs / sizeof pairs[0]; i++) {
        int sv[2] = {-1, -1};
        const char *why = NULL;
        if (pairs[i].make)
            why = pairs[i].make(sv);
        else if (socketpair(AF_UNIX, i == 2 ? SOCK_STREAM : SOCK_DGRAM, 0, sv))
            why = usr_fail("%s pair: %s", pairs[i].kind, strerror(errno));
        if (!why)
            why = ring_messages(&r, sv[0], sv[1], pairs[i].kind);
        close(sv[0]);
        close(sv[1]);
        TRY(why);
    }
    ring_close(&r);
    return NULL;
}

/* The ring holds a Unix socket as a registered file and travels in that socket's own queue:
 * once both descriptors are closed nothing outside reaches the two, and the collector frees
 * them, which closes the pipe's write end the ring also held. */
static const char *check_ring_in_flight_is_collected(void)
{
    struct ring r;
    TRY(ring_open(&r, 4));
    int sv[2], p[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) || pipe(p))
        TRY(usr_fail("socketpair or pipe: %s", strerror(errno)));
    int files[2] = {sv[1], p[1]};
    if (syscall(NR_URING_REGISTER, r.fd, URING_REGISTER_FILES, files, 2))
        TRY(usr_fail("registering the files: %s", strerror(errno)));
    char byte = 'r';
    struct one_msg m;
    struct msghdr *h = one_msg(&m, &byte, 1);
    union {
        struct cmsghdr c;
        char space[CMSG_SPACE(sizeof(int))];
    } ctl;
    memset(&ctl, 0, sizeof ctl);
    h->msg_control = &ctl;
    h->msg_controllen = sizeof ctl;
    struct cmsghdr *c = CMSG_FIRSTHDR(h);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &r.fd, sizeof(int));
    if (sendmsg(sv[0], h, 0) != 1)
        TRY(usr_fail("sending the ring: %s", strerror(errno)));
    close(p[1]);
    close(sv[1]);
    ring_close(&r);
    /* Closing the last socket runs the collector. */
    close(sv[0]);
    struct pollfd pf = {p[0], POLLIN, 0};
    int n = poll(&pf, 1, 5000);
    char got;
    ssize_t rd = n == 1 ? read(p[0], &got, 1) : -1;
    close(p[0]);
    if (n != 1 || rd != 0)
        return usr_fail("the pipe's write end outlived the ring (poll %d, read %zd)", n, rd);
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
    {"socket_messages", check_socket_messages},
    {"ring_in_flight_is_collected", check_ring_in_flight_is_collected},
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
