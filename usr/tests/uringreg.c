/* /bin/uringreg: registration of a shared-ring instance through the system calls, as a
 * program uses it: both ring offsets show one memory and bad offsets or lengths are refused;
 * buffers (one crossing a page boundary) are pinned and then read and written by fixed reads
 * and writes on registered files, with the registered eventfd counting the completions; a
 * fixed read outside its buffer faults; file-backed, unmapped and oversized buffers, the
 * instance's own descriptor and double registrations get their errors; a killed process's
 * read blocked in a worker is cancelled by its exit; without CAP_IPC_LOCK rings and buffers
 * are charged against the locked-memory limit; a registration waits for an enter call that
 * sleeps on the instance; with a poll pending, an unknown opcode is refused at once and a
 * known one's wait ends at a signal. Prints one line per
 * failure and "uringreg: all N checks passed" (or "uringreg: F of N checks failed") and
 * exits with the number of failures. Needs a writable root (the initramfs). */
#include "uringlib.h"
#include "usrlib.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/syscall.h>

#include <varnu/capability.h>
#include <varnu/io_uring.h>

static int fails, checks;
#define CHECK(c)                                                               \
    do {                                                                       \
        checks++;                                                              \
        if (!(c)) {                                                            \
            fails++;                                                           \
            dprintf(1, "uringreg: line %d: %s\n", __LINE__, #c);               \
        }                                                                      \
    } while (0)

static long reg(int fd, unsigned op, void *arg, unsigned n);

static void on_alarm(int sig)
{
    (void)sig;
}

/* A child submits a read of an empty pipe through an instance the parent made and shares,
 * then is killed: its exit's close cancels the request, whose worker is blocked in the read
 * (-EINTR) or has not started it yet (-ECANCELED). The parent, whose descriptor keeps the
 * instance, sees the completion: the worker posts it when it next runs, which may be after
 * the reaping, so the parent waits for it (an alarm ends a wait for one that never comes). */
static void killed_submitter_cancels_its_read(void)
{
    struct uring_params p;
    memset(&p, 0, sizeof p);
    int fd = (int)usr_syscall(425, 4, (long)&p, 0, 0, 0, 0);
    CHECK(fd >= 0);
    if (fd < 0)
        return;
    size_t ring_len = p.sq_layout.array + p.sq_size * 4;
    unsigned char *ring = mmap(NULL, ring_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, URING_OFF_SQ_RING);
    struct uring_sqe *sqes = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, URING_OFF_SQES);
    CHECK(ring != MAP_FAILED && sqes != MAP_FAILED);
    int pfd[2], sync[2];
    CHECK(pipe(pfd) == 0 && pipe(sync) == 0);
    static char buf[16];
    static struct iovec iov = {buf, sizeof buf};
    pid_t pid = fork();
    if (pid == 0) {
        memset(sqes, 0, sizeof *sqes);
        sqes[0].opcode = URING_OP_READV;
        sqes[0].fd = pfd[0];
        sqes[0].addr = (unsigned long)&iov;
        sqes[0].len = 1;
        sqes[0].user_tag = 77;
        ((unsigned *)(ring + p.sq_layout.array))[0] = 0;
        __atomic_store_n((unsigned *)(ring + p.sq_layout.tail), 1, __ATOMIC_RELEASE);
        long n = usr_syscall(426, fd, 1, 0, 0, 0, 0);
        char c = n == 1 ? 'y' : 'n';
        (void)!write(sync[1], &c, 1);
        for (;;)
            pause();
    }
    char c = 0;
    CHECK(read(sync[0], &c, 1) == 1 && c == 'y');
    kill(pid, SIGKILL);
    int status;
    CHECK(waitpid(pid, &status, 0) == pid);
    struct sigaction sa, old_sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, &old_sa);
    alarm(10);
    CHECK(usr_syscall(426, fd, 0, 1, URING_ENTER_GETEVENTS, 0, 0) == 0);
    alarm(0);
    sigaction(SIGALRM, &old_sa, NULL);
    volatile unsigned *cq_tail = (volatile unsigned *)(ring + p.cq_layout.tail);
    struct uring_cqe *cqes = (struct uring_cqe *)(ring + p.cq_layout.cqes);
    CHECK(*cq_tail == 1);
    CHECK(cqes[0].user_tag == 77 && (cqes[0].res == -EINTR || cqes[0].res == -ECANCELED));
    if (cqes[0].res != -EINTR && cqes[0].res != -ECANCELED)
        dprintf(1, "uringreg: the killed submitter's read completed with %d\n", cqes[0].res);
    munmap(ring, ring_len);
    munmap(sqes, 4096);
    close(fd);
    close(pfd[0]);
    close(pfd[1]);
    close(sync[0]);
    close(sync[1]);
}

/* A registration waits for an enter call sleeping in another process on the same instance:
 * the child waits for a 200 ms timeout's completion; once it sleeps there, the parent's
 * registration returns only after that completion has been posted. */
static void registration_waits_for_a_sleeping_enter(void)
{
    struct uring_params p;
    memset(&p, 0, sizeof p);
    int fd = (int)usr_syscall(425, 4, (long)&p, 0, 0, 0, 0);
    CHECK(fd >= 0);
    if (fd < 0)
        return;
    size_t ring_len = p.sq_layout.array + p.sq_size * 4;
    unsigned char *ring = mmap(NULL, ring_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, URING_OFF_SQ_RING);
    struct uring_sqe *sqes = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, URING_OFF_SQES);
    CHECK(ring != MAP_FAILED && sqes != MAP_FAILED);
    static struct uring_timespec ts = {0, 200 * 1000 * 1000};
    pid_t pid = fork();
    if (pid == 0) {
        memset(sqes, 0, sizeof *sqes);
        sqes[0].opcode = URING_OP_TIMEOUT;
        sqes[0].fd = -1;
        sqes[0].addr = (unsigned long)&ts;
        sqes[0].len = 1;
        sqes[0].user_tag = 88;
        ((unsigned *)(ring + p.sq_layout.array))[0] = 0;
        __atomic_store_n((unsigned *)(ring + p.sq_layout.tail), 1, __ATOMIC_RELEASE);
        long n = usr_syscall(426, fd, 1, 1, URING_ENTER_GETEVENTS, 0, 0);
        _exit(n == 1 ? 0 : 1);
    }
    /* The child's only sleep is its wait for the completion. As init, this program may
     * have to mount /proc itself. */
    (void)mount("proc", "/proc", "proc", 0, NULL);
    for (int i = 0; i < 100000 && usr_task_state(pid) != 'S'; i++)
        sched_yield();
    CHECK(usr_task_state(pid) == 'S');
    int efd = (int)usr_syscall(SYS_eventfd2, 0, 0, 0, 0, 0, 0);
    CHECK(reg(fd, URING_REGISTER_EVENTFD, &efd, 1) == 0);
    volatile unsigned *cq_tail = (volatile unsigned *)(ring + p.cq_layout.tail);
    struct uring_cqe *cqes = (struct uring_cqe *)(ring + p.cq_layout.cqes);
    CHECK(*cq_tail == 1 && cqes[0].user_tag == 88 && cqes[0].res == -ETIME);
    int status = 0;
    CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    munmap(ring, ring_len);
    munmap(sqes, 4096);
    close(fd);
    close(efd);
}

/* Whether the child exits within about two seconds; its status in *status. */
static int exits_soon(pid_t pid, int *status)
{
    for (int i = 0; i < 2000; i++) {
        if (waitpid(pid, status, WNOHANG) == pid)
            return 1;
        usleep(1000);
    }
    return 0;
}

/* The state letter of a child once it sleeps (S or D), or 0 if it never does. */
static char sleep_state(pid_t pid)
{
    for (int i = 0; i < 2000; i++) {
        char st = usr_task_state(pid);
        if (st == 'S' || st == 'D')
            return st;
        usleep(1000);
    }
    return 0;
}

static void on_usr1(int sig)
{
    (void)sig;
}

/* A registration in a child, on the instance it shares with its parent: the exit status
 * says what it returned (10 -EINVAL, 11 -EINTR, 12 anything else). */
static pid_t register_in_child(int fd, unsigned op)
{
    pid_t pid = fork();
    if (pid == 0) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_usr1; /* no SA_RESTART: the call returns */
        sigaction(SIGUSR1, &sa, NULL);
        long r = reg(fd, op, 0, 0);
        _exit(r == -EINVAL ? 10 : r == -EINTR ? 11 : 12);
    }
    return pid;
}

/* Arms a poll of a new, empty pipe on the ring, so that a registration's drain cannot end
 * until the pipe is readable. */
static void arm_poll(struct ring *r, int pfd[2], unsigned long long tag)
{
    CHECK(pipe(pfd) == 0);
    ring_queue(r, URING_OP_POLL_ADD, pfd[0], tag)->poll_events = POLLIN;
    CHECK(ring_enter(r, 1, 0, 0) == 1);
}

/* Makes the pipe readable, which ends the drain of a child still waiting in its registration
 * (so that a failure cannot hang the program), and checks that the poll completed as if
 * nothing had happened. */
static void release_poll(struct ring *r, int pfd[2], unsigned long long tag, pid_t pid, int ended)
{
    CHECK(write(pfd[1], "x", 1) == 1);
    int status;
    if (!ended) {
        dprintf(1, "uringreg: a registration still waited for the poll\n");
        waitpid(pid, &status, 0);
    }
    struct uring_cqe c;
    CHECK(!ring_wait(r, &c, "poll") && c.user_tag == tag && c.res == (POLLIN | POLLRDNORM));
    close(pfd[0]);
    close(pfd[1]);
}

/* A registration with a known opcode, in a child, drains the instance: it must sleep there
 * interruptibly, and `sig` must end the call. Whether the child ended soon after. */
static int signal_ends_registration(struct ring *r, int sig, pid_t *pid, int *status)
{
    *pid = register_in_child(r->fd, URING_UNREGISTER_EVENTFD);
    CHECK(sleep_state(*pid) == 'S');
    kill(*pid, sig);
    return exits_soon(*pid, status);
}

/* With a poll pending: an unknown opcode is refused before the drain; a known one waits for
 * the poll in an interruptible sleep, from which a handled signal returns -EINTR with the
 * instance usable again, and SIGKILL ends the process at once. */
static void registration_wait_ends_at_signals(void)
{
    struct ring r;
    const char *why = ring_open(&r, 4);
    CHECK(!why);
    if (why)
        return;
    int pfd[2], status = 0;

    arm_poll(&r, pfd, 60);
    pid_t pid = register_in_child(r.fd, 6);
    int ended = exits_soon(pid, &status);
    CHECK(ended && WIFEXITED(status) && WEXITSTATUS(status) == 10);
    release_poll(&r, pfd, 60, pid, ended);

    arm_poll(&r, pfd, 61);
    ended = signal_ends_registration(&r, SIGUSR1, &pid, &status);
    CHECK(ended && WIFEXITED(status) && WEXITSTATUS(status) == 11);
    if (ended) {
        /* The interrupted drain left the instance working, the poll still armed. */
        ring_queue(&r, URING_OP_NOP, -1, 62);
        CHECK(ring_enter(&r, 1, 0, 0) == 1);
        struct uring_cqe c;
        CHECK(!ring_wait(&r, &c, "nop") && c.user_tag == 62 && c.res == 0);
    }
    release_poll(&r, pfd, 61, pid, ended);

    arm_poll(&r, pfd, 63);
    ended = signal_ends_registration(&r, SIGKILL, &pid, &status);
    CHECK(ended && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    release_poll(&r, pfd, 63, pid, ended);
    ring_close(&r);
}

/* Without CAP_IPC_LOCK and with a locked-memory limit of 64 KiB (16 pages), both rings and
 * registered buffers are charged to the user: up to 16 pages fit, one more does not, and
 * what an instance held comes back at its close. Run in a child, whose capabilities and
 * limit are its own; its exit status is its number of failures. */
static void unprivileged_creators_are_charged(void)
{
    pid_t pid = fork();
    if (pid == 0) {
        fails = checks = 0;
        struct rlimit lim = {64 * 1024, 64 * 1024};
        CHECK(setrlimit(RLIMIT_MEMLOCK, &lim) == 0);
        struct cap_user_header h = {CAPABILITY_VERSION_3, 0};
        struct cap_user_data d[2];
        memset(d, 0, sizeof d);
        CHECK(usr_syscall(SYS_capget, (long)&h, (long)d, 0, 0, 0, 0) == 0);
        d[0].effective &= ~(1u << CAP_IPC_LOCK);
        CHECK(usr_syscall(SYS_capset, (long)&h, (long)d, 0, 0, 0, 0) == 0);

        struct uring_params p;
        memset(&p, 0, sizeof p);
        int a = (int)usr_syscall(425, 256, (long)&p, 0, 0, 0, 0); /* 8 pages */
        memset(&p, 0, sizeof p);
        int b = (int)usr_syscall(425, 128, (long)&p, 0, 0, 0, 0); /* 4 more */
        CHECK(a >= 0 && b >= 0);
        char *mem = mmap(NULL, 5 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        CHECK(mem != MAP_FAILED);
        struct iovec four = {mem, 4 * 4096}, five = {mem, 5 * 4096};
        CHECK(reg(b, URING_REGISTER_BUFFERS, &five, 1) == -ENOMEM); /* 17 pages */
        CHECK(reg(b, URING_REGISTER_BUFFERS, &four, 1) == 0);       /* exactly 16 */
        memset(&p, 0, sizeof p);
        CHECK(usr_syscall(425, 1, (long)&p, 0, 0, 0, 0) == -ENOMEM);
        close(a); /* gives back 8 */
        memset(&p, 0, sizeof p);
        int c = (int)usr_syscall(425, 1, (long)&p, 0, 0, 0, 0);
        CHECK(c >= 0);
        close(b);
        close(c);
        _exit(fails);
    }
    int status = 0;
    CHECK(waitpid(pid, &status, 0) == pid);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0); /* the child named its failures */
}

static long reg(int fd, unsigned op, void *arg, unsigned n) { return usr_syscall(427, fd, op, (long)arg, n, 0, 0); }

int main(void)
{
    struct uring_params p;
    memset(&p, 0, sizeof p);
    int fd = (int)usr_syscall(425, 4, (long)&p, 0, 0, 0, 0);
    CHECK(fd >= 0);
    size_t ring_len = p.sq_layout.array + p.sq_size * 4;
    unsigned char *ring = mmap(NULL, ring_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, URING_OFF_SQ_RING);
    unsigned char *ring2 = mmap(NULL, ring_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, URING_OFF_CQ_RING);
    struct uring_sqe *sqes = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, URING_OFF_SQES);
    CHECK(ring != MAP_FAILED && ring2 != MAP_FAILED && sqes != MAP_FAILED);
    CHECK(mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 0x4000000) == MAP_FAILED && errno == EINVAL);
    CHECK(mmap(NULL, 8192, PROT_READ, MAP_SHARED, fd, URING_OFF_SQES) == MAP_FAILED && errno == EINVAL);
    /* A word written through one ring mapping is read through the other. */
    ((volatile unsigned *)(ring + p.sq_layout.array))[3] = 0x5a5a1234;
    CHECK(((volatile unsigned *)(ring2 + p.sq_layout.array))[3] == 0x5a5a1234);
    CHECK(*(volatile unsigned *)(ring2 + p.sq_layout.mask) == 3);

    /* Two buffers: the first crosses a page boundary. */
    char *mem = mmap(NULL, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(mem != MAP_FAILED);
    struct iovec iov[2] = {{mem + 4000, 200}, {mem + 8192, 100}};
    memcpy(mem + 4000, "fixed buffers cross pages", 26);
    CHECK(reg(fd, URING_REGISTER_BUFFERS, iov, 2) == 0);
    CHECK(reg(fd, URING_REGISTER_BUFFERS, iov, 2) == -EBUSY);
    int pfd[2];
    CHECK(pipe(pfd) == 0);
    int files[2] = {pfd[1], pfd[0]};
    CHECK(reg(fd, URING_REGISTER_FILES, files, 2) == 0);
    int efd = (int)usr_syscall(SYS_eventfd2, 0, 0, 0, 0, 0, 0);
    CHECK(efd >= 0);
    CHECK(reg(fd, URING_REGISTER_EVENTFD, &efd, 1) == 0);

    unsigned *array = (unsigned *)(ring + p.sq_layout.array);
    volatile unsigned *tail = (volatile unsigned *)(ring + p.sq_layout.tail);
    volatile unsigned *cq_head = (volatile unsigned *)(ring + p.cq_layout.head);
    struct uring_cqe *cqes = (struct uring_cqe *)(ring + p.cq_layout.cqes);
    memset(sqes, 0, 2 * sizeof *sqes);
    sqes[0].opcode = URING_OP_WRITE_FIXED;
    sqes[0].flags = URING_SQE_FIXED_FILE;
    sqes[0].fd = 0;
    sqes[0].addr = (unsigned long)(mem + 4000);
    sqes[0].len = 26;
    sqes[0].fixed_buf_index = 0;
    sqes[0].user_tag = 1;
    sqes[0].flags |= URING_SQE_IO_LINK;
    sqes[1].opcode = URING_OP_READ_FIXED;
    sqes[1].flags = URING_SQE_FIXED_FILE;
    sqes[1].fd = 1;
    sqes[1].addr = (unsigned long)(mem + 8192);
    sqes[1].len = 26;
    sqes[1].fixed_buf_index = 1;
    sqes[1].user_tag = 2;
    array[0] = 0;
    array[1] = 1;
    *tail = 2;
    long n = usr_syscall(426, fd, 2, 2, URING_ENTER_GETEVENTS, 0, 0);
    CHECK(n == 2);
    unsigned h = *cq_head;
    CHECK(cqes[h & 7].user_tag == 1 && cqes[h & 7].res == 26);
    CHECK(cqes[(h + 1) & 7].user_tag == 2 && cqes[(h + 1) & 7].res == 26);
    *cq_head = h + 2;
    CHECK(memcmp(mem + 8192, "fixed buffers cross pages", 26) == 0);
    unsigned long long ev = 0;
    CHECK(read(efd, &ev, 8) == 8 && ev >= 1);

    /* A fixed read reaching one byte past buffer 1's end. */
    memset(sqes, 0, sizeof *sqes);
    sqes[0].opcode = URING_OP_READ_FIXED;
    sqes[0].fd = pfd[0];
    sqes[0].addr = (unsigned long)(mem + 8192 + 50);
    sqes[0].len = 51;
    sqes[0].fixed_buf_index = 1;
    sqes[0].user_tag = 3;
    array[2 & 3] = 0;
    *tail = 3;
    n = usr_syscall(426, fd, 1, 1, URING_ENTER_GETEVENTS, 0, 0);
    h = *cq_head;
    CHECK(n == 1 && cqes[h & 7].user_tag == 3 && cqes[h & 7].res == -EFAULT);
    *cq_head = h + 1;

    CHECK(reg(fd, URING_UNREGISTER_EVENTFD, 0, 0) == 0);
    CHECK(reg(fd, URING_UNREGISTER_FILES, 0, 0) == 0);
    CHECK(reg(fd, URING_UNREGISTER_FILES, 0, 0) == -ENXIO);
    CHECK(reg(fd, URING_UNREGISTER_BUFFERS, 0, 0) == 0);
    CHECK(reg(fd, URING_UNREGISTER_BUFFERS, 0, 0) == -ENXIO);
    /* Pages of a file mapping could be truncated under the pin: refused. */
    int tf = open("/tmp-reg", O_CREAT | O_RDWR, 0600);
    CHECK(tf >= 0 && ftruncate(tf, 4096) == 0);
    char *fm = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, tf, 0);
    CHECK(fm != MAP_FAILED);
    struct iovec fiov = {fm, 4096};
    CHECK(reg(fd, URING_REGISTER_BUFFERS, &fiov, 1) == -EOPNOTSUPP);
    struct iovec biov = {mem, 0x40000001};
    CHECK(reg(fd, URING_REGISTER_BUFFERS, &biov, 1) == -EFAULT);
    struct iovec uiov = {(void *)0x1000, 4096}; /* nothing is mapped there */
    CHECK(reg(fd, URING_REGISTER_BUFFERS, &uiov, 1) == -EFAULT);
    CHECK(reg(fd, URING_REGISTER_FILES, &fd, 1) == -EBADF);
    close(fd);
    killed_submitter_cancels_its_read();
    unprivileged_creators_are_charged();
    registration_waits_for_a_sleeping_enter();
    registration_wait_ends_at_signals();
    if (fails)
        dprintf(1, "uringreg: %d of %d checks failed\n", fails, checks);
    else
        dprintf(1, "uringreg: all %d checks passed\n", checks);
    return fails;
}
