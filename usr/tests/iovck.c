/* /bin/iovck: every read and write path over vectors that hold empty segments. A table of
 * segment shapes (an empty segment first, between two others, last, alone and in runs) is
 * read from and written to each kind of file (seq files of /proc and sysfs, a tmpfs file, a
 * pipe, the memory devices, a pseudo-terminal) through each path: plain read and write, one
 * call per segment; readv and writev; io_uring's READV and WRITEV; AIO's vectored requests;
 * and splice, with vmsplice on the user's side. Each path must end, with the byte count the
 * file gives (or the error its operations give), the bytes in their segments and nothing
 * written outside them.
 *
 * Two more checks of a splice that waits on an event counter with a pipe on its other side:
 * a write to the pipe meanwhile goes in at once and a read waits in a sleep that a signal
 * ends; and the exit of a task holding the pipe's other end is not held up behind it.
 *
 * Each check (one kind, one direction, one path, every shape) runs in a child of its own
 * under an alarm, so that a path that never ends fails instead of hanging. Prints
 * "iovck: ok NAME" for each check that holds and "iovck: all N checks passed" (or
 * "iovck: F of N checks failed"); exits with the number of failures. Needs /proc, /sys,
 * /dev/pts and a writable /tmp. */
#define _GNU_SOURCE
#include "uringlib.h"
#include "usrlib.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <varnu/aio_abi.h>

#define MAX_SEGS 5
#define PATTERN_LEN 200
#define GAP 16 /* guard bytes before, between and after the segments */
#define GUARD 0xa5
#define CHECK_SECONDS 20

struct shape {
    const char *name;
    unsigned n;
    size_t len[MAX_SEGS];
};

static const struct shape shapes[] = {
    {"{0,64}", 2, {0, 64}},
    {"{16,0,64}", 3, {16, 0, 64}},
    {"{64,0}", 2, {64, 0}},
    {"{0}", 1, {0}},
    {"{0,0,16}", 3, {0, 0, 16}},
    {"{16,0,0,48,0}", 5, {16, 0, 0, 48, 0}},
};

/* Letters only: a terminal without output processing passes them unchanged. */
static unsigned char pattern[PATTERN_LEN];

/* What a read of the kind gives. */
enum content { C_PATTERN, C_ZEROS, C_TEXT, C_UNCHECKED };

struct file {
    int fd;   /* read from or written to */
    int peer; /* the other end of a pipe or terminal, or -1 */
    char tmp[32];
};

struct kind {
    const char *name;
    /* Sets up the file with PATTERN_LEN bytes to read, or empty to write: 0 or -errno. */
    int (*open)(struct file *f, int writing);
    size_t avail; /* bytes a read can give; SIZE_MAX: as many as asked */
    enum content content;
    const char *text; /* C_TEXT */
    /* Whether the file has iterator operations (AIO refuses a file without: -EINVAL). */
    int read_iter, write_iter;
    int write_error; /* what every write gives, or 0 */
    /* After a write of n bytes: NULL when exactly they arrived, else what is wrong. */
    const char *(*written)(struct file *f, size_t n);
};

static int wait_queued(int fd, int n)
{
    for (int i = 0; i < 2000; i++) {
        int q = 0;
        if (ioctl(fd, FIONREAD, &q))
            return -errno;
        if (q >= n)
            return 0;
        usleep(1000);
    }
    return -ETIMEDOUT;
}

/* Reads back what a write left: exactly n bytes, the pattern's first ones. */
static const char *read_back(int fd, size_t n, int positional)
{
    unsigned char buf[PATTERN_LEN + GAP];
    ssize_t r = positional ? pread(fd, buf, sizeof buf, 0) : read(fd, buf, sizeof buf);
    if (r < 0)
        return usr_fail("reading back: %s", strerror(errno));
    if ((size_t)r != n || memcmp(buf, pattern, n))
        return usr_fail("read back %zd bytes, not the %zu written", r, n);
    return NULL;
}

static int open_path(struct file *f, const char *path, int flags)
{
    f->fd = open(path, flags);
    return f->fd < 0 ? -errno : 0;
}

static int open_status(struct file *f, int writing)
{
    (void)writing;
    return open_path(f, "/proc/self/status", O_RDONLY);
}

static int open_sysfs(struct file *f, int writing)
{
    (void)writing;
    return open_path(f, "/sys/class/mem/null/dev", O_RDONLY);
}

static int open_tmpfs(struct file *f, int writing)
{
    snprintf(f->tmp, sizeof f->tmp, "/tmp/iovck.%d", (int)getpid());
    f->fd = open(f->tmp, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (f->fd < 0)
        return -errno;
    if (!writing && pwrite(f->fd, pattern, PATTERN_LEN, 0) != PATTERN_LEN)
        return -EIO;
    return 0;
}

static const char *tmpfs_written(struct file *f, size_t n) { return read_back(f->fd, n, 1); }

static int open_pipe(struct file *f, int writing)
{
    int p[2];
    if (pipe(p))
        return -errno;
    f->fd = p[writing];
    f->peer = p[!writing];
    if (writing)
        return fcntl(p[0], F_SETFL, O_NONBLOCK) ? -errno : 0;
    return write(p[1], pattern, PATTERN_LEN) == PATTERN_LEN ? 0 : -EIO;
}

static const char *pipe_written(struct file *f, size_t n) { return read_back(f->peer, n, 0); }

static int open_dev(struct file *f, const char *path) { return open_path(f, path, O_RDWR); }
static int open_null(struct file *f, int writing) { (void)writing; return open_dev(f, "/dev/null"); }
static int open_zero(struct file *f, int writing) { (void)writing; return open_dev(f, "/dev/zero"); }
static int open_full(struct file *f, int writing) { (void)writing; return open_dev(f, "/dev/full"); }

static int make_raw(int fd)
{
    struct termios t;
    if (tcgetattr(fd, &t))
        return -errno;
    cfmakeraw(&t);
    return tcsetattr(fd, TCSANOW, &t) ? -errno : 0;
}

/* Reads come from the master of a pair, writes go to its slave: both sides in raw mode, so
 * the bytes pass unchanged. */
static int open_pty(struct file *f, int writing)
{
    int m = posix_openpt(O_RDWR | O_NOCTTY);
    if (m < 0)
        return -errno;
    if (grantpt(m) || unlockpt(m))
        return -errno;
    int s = open(ptsname(m), O_RDWR | O_NOCTTY);
    if (s < 0)
        return -errno;
    int err = make_raw(m);
    if (!err)
        err = make_raw(s);
    f->fd = writing ? s : m;
    f->peer = writing ? m : s;
    if (err || writing)
        return err;
    if (write(s, pattern, PATTERN_LEN) != PATTERN_LEN)
        return -EIO;
    return wait_queued(m, PATTERN_LEN);
}

static const char *pty_written(struct file *f, size_t n)
{
    int err = wait_queued(f->peer, (int)n);
    if (err)
        return usr_fail("the master never had the %zu bytes: %s", n, strerror(-err));
    return read_back(f->peer, n, 0);
}

/* Name, open, what reads give, iterator operations (read, write), write error, check. */
static const struct kind kind_proc_status = {"proc_status", open_status, SIZE_MAX, C_UNCHECKED, NULL,
                                             0, 0, 0, NULL};
static const struct kind kind_sysfs_attr = {"sysfs_attr", open_sysfs, 4, C_TEXT, "1:3\n", 0, 0, 0, NULL};
static const struct kind kind_tmpfs = {"tmpfs", open_tmpfs, PATTERN_LEN, C_PATTERN, NULL, 1, 1, 0,
                                       tmpfs_written};
static const struct kind kind_pipe = {"pipe", open_pipe, PATTERN_LEN, C_PATTERN, NULL, 1, 1, 0, pipe_written};
static const struct kind kind_null = {"null", open_null, 0, C_ZEROS, NULL, 1, 1, 0, NULL};
static const struct kind kind_zero = {"zero", open_zero, SIZE_MAX, C_ZEROS, NULL, 1, 1, 0, NULL};
static const struct kind kind_full = {"full", open_full, SIZE_MAX, C_ZEROS, NULL, 1, 0, -ENOSPC, NULL};
static const struct kind kind_pty = {"pty", open_pty, PATTERN_LEN, C_PATTERN, NULL, 0, 0, 0, pty_written};

enum path { PATH_plain, PATH_vectored, PATH_uring, PATH_aio, PATH_splice };

/* The result every path must give: the error of a file AIO cannot drive, else what the
 * file gives for `total` bytes. Only the plain path calls a write for an empty segment, and
 * /dev/full refuses even that. */
static long expected(const struct kind *k, int writing, enum path path, size_t total)
{
    if (path == PATH_aio && !(writing ? k->write_iter : k->read_iter))
        return -EINVAL;
    if (writing && k->write_error && (total || path == PATH_plain))
        return k->write_error;
    if (writing || total < k->avail)
        return (long)total;
    return (long)k->avail;
}

static long path_plain(int writing, int fd, const struct iovec *iov, unsigned n)
{
    long done = 0;
    for (unsigned i = 0; i < n; i++) {
        long r = usr_syscall(writing ? SYS_write : SYS_read, fd, (long)iov[i].iov_base,
                             (long)iov[i].iov_len, 0, 0, 0);
        if (r < 0)
            return done ? done : r;
        done += r;
        if ((size_t)r != iov[i].iov_len)
            break;
    }
    return done;
}

static const char *path_uring(int writing, int fd, const struct iovec *iov, unsigned n, long *res)
{
    struct ring r;
    const char *why = ring_open(&r, 4);
    if (!why) {
        struct uring_sqe *sqe = ring_queue(&r, writing ? URING_OP_WRITEV : URING_OP_READV, fd, 9);
        sqe->addr = (unsigned long)iov;
        sqe->len = n;
        long s = ring_enter(&r, 1, 1, URING_ENTER_GETEVENTS);
        struct uring_cqe c;
        if (s != 1)
            why = usr_fail("submitting gave %ld", s);
        else if (!(why = ring_wait(&r, &c, "the request")))
            *res = c.res;
    }
    ring_close(&r);
    return why;
}

static const char *path_aio(int writing, int fd, const struct iovec *iov, unsigned n, long *res)
{
    unsigned long ctx = 0;
    long e = usr_syscall(SYS_io_setup, 4, (long)&ctx, 0, 0, 0, 0);
    if (e)
        return usr_fail("io_setup gave %ld", e);
    struct aio_request req;
    memset(&req, 0, sizeof req);
    req.opcode = writing ? AIO_OP_WRITEV : AIO_OP_READV;
    req.fildes = (unsigned)fd;
    req.buf = (unsigned long)iov;
    req.nbytes = n;
    req.data = 9;
    struct aio_request *list[1] = {&req};
    const char *why = NULL;
    long s = usr_syscall(SYS_io_submit, (long)ctx, 1, (long)list, 0, 0, 0);
    if (s < 0) {
        *res = s; /* the first request refused: the call's error */
    } else {
        struct aio_event ev;
        long g = usr_syscall(SYS_io_getevents, (long)ctx, 1, 1, (long)&ev, 0, 0);
        if (s != 1 || g != 1 || ev.data != 9)
            why = usr_fail("io_submit gave %ld, io_getevents %ld", s, g);
        else
            *res = (long)ev.res;
    }
    usr_syscall(SYS_io_destroy, (long)ctx, 0, 0, 0, 0, 0);
    return why;
}

/* A read splices the file into a pipe and vmsplices that to the segments; a write vmsplices
 * the segments into a pipe and splices that to the file. */
static const char *path_splice(int writing, int fd, const struct iovec *iov, unsigned n, size_t total,
                               long *res)
{
    int p[2];
    if (pipe(p))
        return usr_fail("pipe: %s", strerror(errno));
    const char *why = NULL;
    long first, second = 0;
    if (writing) {
        first = usr_syscall(SYS_vmsplice, p[1], (long)iov, n, 0, 0, 0);
        if (first > 0)
            second = usr_syscall(SYS_splice, p[0], 0, fd, 0, first, 0);
    } else {
        first = usr_syscall(SYS_splice, fd, 0, p[1], 0, (long)total, 0);
        /* Nothing spliced: a vmsplice from the empty pipe would wait for its writer. */
        if (first > 0)
            second = usr_syscall(SYS_vmsplice, p[0], (long)iov, n, 0, 0, 0);
    }
    if (first <= 0)
        *res = first;
    else if (writing || second == first)
        *res = second;
    else
        why = usr_fail("%ld bytes spliced from the file, %ld taken from the pipe", first, second);
    close(p[0]);
    close(p[1]);
    return why;
}

static const char *run_path(enum path path, int writing, int fd, const struct iovec *iov, unsigned n,
                            size_t total, long *res)
{
    switch (path) {
    case PATH_plain:
        *res = path_plain(writing, fd, iov, n);
        return NULL;
    case PATH_vectored:
        *res = usr_syscall(writing ? SYS_writev : SYS_readv, fd, (long)iov, n, 0, 0, 0);
        return NULL;
    case PATH_uring:
        return path_uring(writing, fd, iov, n, res);
    case PATH_aio:
        return path_aio(writing, fd, iov, n, res);
    case PATH_splice:
        return path_splice(writing, fd, iov, n, total, res);
    }
    return "no such path";
}

/* The segments lie in one arena with guard bytes around each (an empty segment points at
 * guard bytes). A write's segments hold the pattern in order; everything else is GUARD. */
static unsigned char arena[GAP + MAX_SEGS * GAP + PATTERN_LEN];

static size_t lay_out(const struct shape *sh, struct iovec *iov, int writing)
{
    memset(arena, GUARD, sizeof arena);
    size_t off = GAP, total = 0;
    for (unsigned i = 0; i < sh->n; i++) {
        iov[i].iov_base = arena + off;
        iov[i].iov_len = sh->len[i];
        if (writing)
            memcpy(arena + off, pattern + total, sh->len[i]);
        off += sh->len[i] + GAP;
        total += sh->len[i];
    }
    return total;
}

/* After a read of `got` bytes: the segments hold, in order, what the kind gives, and every
 * other byte of the arena is still GUARD. After a write: the arena is as laid out. */
static const char *check_arena(const struct kind *k, const struct shape *sh, const struct iovec *iov,
                               int writing, size_t got)
{
    unsigned char want[sizeof arena];
    memset(want, GUARD, sizeof want);
    size_t done = 0;
    for (unsigned i = 0; i < sh->n; i++) {
        size_t off = (size_t)((unsigned char *)iov[i].iov_base - arena);
        size_t take = writing ? iov[i].iov_len : (got - done < iov[i].iov_len ? got - done : iov[i].iov_len);
        for (size_t j = 0; j < take; j++, done++) {
            unsigned char c = arena[off + j];
            if (writing || k->content == C_PATTERN)
                c = pattern[done];
            else if (k->content == C_ZEROS)
                c = 0;
            else if (k->content == C_TEXT)
                c = (unsigned char)k->text[done];
            want[off + j] = c;
        }
    }
    for (size_t i = 0; i < sizeof arena; i++)
        if (arena[i] != want[i])
            return usr_fail("byte %zu of the arena is 0x%02x, not 0x%02x", i, arena[i], want[i]);
    return NULL;
}

static void close_file(struct file *f)
{
    if (f->fd >= 0)
        close(f->fd);
    if (f->peer >= 0)
        close(f->peer);
    if (f->tmp[0])
        unlink(f->tmp);
}

static const char *run_shape(const struct kind *k, int writing, enum path path, const struct shape *sh)
{
    struct iovec iov[MAX_SEGS];
    size_t total = lay_out(sh, iov, writing);
    struct file f = {-1, -1, ""};
    int err = k->open(&f, writing);
    const char *why = NULL;
    long got = 0;
    if (err)
        why = usr_fail("setting up: %s", strerror(-err));
    if (!why)
        why = run_path(path, writing, f.fd, iov, sh->n, total, &got);
    if (!why && got != expected(k, writing, path, total))
        why = usr_fail("%ld, expected %ld", got, expected(k, writing, path, total));
    if (!why)
        why = check_arena(k, sh, iov, writing, got > 0 ? (size_t)got : 0);
    if (!why && writing && got > 0 && k->written)
        why = k->written(&f, (size_t)got);
    close_file(&f);
    if (why) {
        static char text[320];
        snprintf(text, sizeof text, "shape %s: %s", sh->name, why);
        return text;
    }
    return NULL;
}

static const char *run_check(const struct kind *k, int writing, enum path path)
{
    for (int i = 0; i < PATTERN_LEN; i++)
        pattern[i] = (unsigned char)('a' + i % 26);
    /* A path that never ends is ended by the alarm, which kills the child. */
    alarm(CHECK_SECONDS);
    for (size_t s = 0; s < sizeof shapes / sizeof shapes[0]; s++) {
        const char *why = run_shape(k, writing, path, &shapes[s]);
        if (why)
            return why;
    }
    return NULL;
}

/* Waits (a bounded number of 10 ms naps) until the task sleeps: its state letter, or 0. */
static char sleeping_state(pid_t pid)
{
    for (int i = 0; i < 500; i++) {
        char st = usr_task_state(pid);
        if (st == 'S' || st == 'D')
            return st;
        usleep(10000);
    }
    return 0;
}

/* Whether the child is gone (reaped) within two seconds. */
static int reaped_soon(pid_t pid)
{
    for (int i = 0; i < 200; i++) {
        if (waitpid(pid, NULL, WNOHANG) == pid)
            return 1;
        usleep(10000);
    }
    return 0;
}

/* A splice from a pipe into a file whose write waits (an event counter one short of its
 * maximum) must not hold the pipe for as long as that write waits. A write to the pipe
 * meanwhile goes in at once; a read waits, since the bytes being written out come first, but
 * in a sleep that a signal ends. */
static const char *pipe_use_beside_a_waiting_splice(void)
{
    const char *why = NULL;
    int p[2];
    if (pipe(p))
        return usr_fail("pipe: errno %d", errno);
    int efd = eventfd(0, 0);
    uint64_t full = 0xfffffffffffffffeULL;
    if (efd < 0 || write(efd, &full, 8) != 8 || write(p[1], "12345678", 8) != 8)
        return usr_fail("set-up: errno %d", errno);
    pid_t splicer = fork();
    if (splicer == 0) {
        splice(p[0], NULL, efd, NULL, 8, 0);
        _exit(0);
    }
    if (sleeping_state(splicer) != 'S') {
        why = usr_fail("the splice does not wait on the full counter");
        goto out;
    }
    pid_t writer = fork();
    if (writer == 0)
        _exit(write(p[1], "x", 1) == 1 ? 0 : 1);
    int status = 0, reaped = 0;
    for (int i = 0; i < 200 && !reaped; i++) {
        reaped = waitpid(writer, &status, WNOHANG) == writer;
        if (!reaped)
            usleep(10000);
    }
    if (!reaped || !WIFEXITED(status) || WEXITSTATUS(status)) {
        kill(writer, SIGKILL);
        (void)reaped_soon(writer);
        why = usr_fail("a write beside the splice does not go in at once");
        goto out;
    }
    pid_t reader = fork();
    if (reader == 0) {
        char c;
        (void)read(p[0], &c, 1);
        _exit(0);
    }
    char st = sleeping_state(reader);
    if (st != 'S')
        why = usr_fail("a read behind the splice sleeps in state %c", st ? st : '?');
    kill(reader, SIGKILL);
    if (!reaped_soon(reader) && !why)
        why = usr_fail("a read behind the splice outlives SIGKILL");
out:
    kill(splicer, SIGKILL);
    if (!reaped_soon(splicer) && !why)
        why = usr_fail("the splicer outlives SIGKILL");
    close(efd);
    close(p[0]);
    close(p[1]);
    return why;
}

/* A task holding the only file of a pipe's other end exits while a splice waits on its own
 * side: out of the pipe into a full event counter, or from an empty one into the pipe. The
 * exit's release of the file must not wait behind the splice. */
static const char *pipe_release_beside_a_waiting_splice(void)
{
    const char *why = NULL;
    for (int into = 0; into < 2 && !why; into++) {
        int p[2];
        if (pipe(p))
            return usr_fail("pipe: errno %d", errno);
        int efd = eventfd(0, 0);
        uint64_t full = 0xfffffffffffffffeULL;
        if (efd < 0 || (!into && (write(efd, &full, 8) != 8 || write(p[1], "12345678", 8) != 8)))
            return usr_fail("set-up: errno %d", errno);
        /* The splicer keeps its own end; the holder has the other one alone. */
        int mine = into ? p[1] : p[0], other = into ? p[0] : p[1];
        pid_t holder = fork();
        if (holder == 0) {
            close(mine);
            pause();
            _exit(0);
        }
        close(other);
        pid_t splicer = fork();
        if (splicer == 0) {
            if (into)
                splice(efd, NULL, mine, NULL, 8, 0);
            else
                splice(mine, NULL, efd, NULL, 8, 0);
            _exit(0);
        }
        if (sleeping_state(splicer) != 'S')
            why = usr_fail("the splice %s the pipe does not wait on the counter", into ? "into" : "out of");
        kill(holder, SIGKILL);
        if (!reaped_soon(holder) && !why)
            why = usr_fail("the exit of the pipe's last %s waits behind the splice %s it",
                           into ? "reader" : "writer", into ? "into" : "out of");
        kill(splicer, SIGKILL);
        if (!reaped_soon(splicer) && !why)
            why = usr_fail("the splicer outlives SIGKILL");
        kill(holder, SIGKILL);
        (void)reaped_soon(holder);
        close(efd);
        close(mine);
    }
    return why;
}

/* Every kind with the directions it takes, each through every path. */
#define PATHS(K, D) X(K, D, plain) X(K, D, vectored) X(K, D, uring) X(K, D, aio) X(K, D, splice)
#define CHECKS                                                                                     \
    PATHS(proc_status, read)                                                                       \
    PATHS(sysfs_attr, read)                                                                        \
    PATHS(tmpfs, read)                                                                             \
    PATHS(tmpfs, write)                                                                            \
    PATHS(pipe, read)                                                                              \
    PATHS(pipe, write)                                                                             \
    PATHS(null, read)                                                                              \
    PATHS(null, write)                                                                             \
    PATHS(zero, read)                                                                              \
    PATHS(zero, write)                                                                             \
    PATHS(full, read)                                                                              \
    PATHS(full, write)                                                                             \
    PATHS(pty, read)                                                                               \
    PATHS(pty, write)

enum { DIR_read = 0, DIR_write = 1 };

#define X(K, D, P)                                                                                 \
    static const char *check_##K##_##D##_##P(void) { return run_check(&kind_##K, DIR_##D, PATH_##P); }
CHECKS
#undef X

#define X(K, D, P) {#K "_" #D "_" #P, check_##K##_##D##_##P},
static const struct usr_check checks[] = {
    CHECKS
    {"pipe_use_beside_a_waiting_splice", pipe_use_beside_a_waiting_splice},
    {"pipe_release_beside_a_waiting_splice", pipe_release_beside_a_waiting_splice},
};
#undef X

int main(void)
{
    return usr_run_and_report(checks, sizeof checks / sizeof checks[0], "iovck");
}
