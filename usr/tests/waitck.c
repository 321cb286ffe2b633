/* /bin/waitck: timed waits under load never end before their time.
 *
 * Each check runs in a child process of its own and makes one kind of timed wait a few
 * hundred times, with timeouts that fall on and between ticks, while helper processes load
 * the board: one wakes the object the wait sleeps on (a System V semaphore of the same set
 * changed, the futex word woken without a change, a message queue's other reader), one
 * signals the waiter with a handler installed, and two sleep a few hundred microseconds at a
 * time, so that timers expire all the while. A wait that reports its timeout (EAGAIN,
 * ETIMEDOUT, a zero count) must have lasted at least its time on CLOCK_MONOTONIC; a wait that
 * a signal interrupts may end early, and the next round starts afresh. It prints
 * "waitck: all N checks passed" (or "waitck: F of N checks failed") and exits with the number
 * of failures. Run under `-icount shift=0,sleep=off` the load and the waits interleave the
 * same way every time. */
#define _GNU_SOURCE
#include "usrlib.h"

#include <errno.h>
#include <fcntl.h>
#include <mqueue.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <varnu/futex.h>

#define US 1000LL
#define MS 1000000LL
#define SEC 1000000000LL
/* The call that takes the C library's 64-bit time record. */
#define NR_futex_time64 422
#define ROUNDS 120

static long long now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * SEC + t.tv_nsec;
}

static struct timespec ts_of(long long ns)
{
    struct timespec t = {ns / SEC, ns % SEC};
    return t;
}

/* Timeouts on a tick (4 ms), just past one, between two, below one and a few ticks long. */
static const long long timeouts[] = {4 * MS, 4 * MS + 1, 6 * MS, 1 * MS, 300 * US, 13 * MS, 20 * MS};
#define NTIMEOUTS (sizeof timeouts / sizeof timeouts[0])

/* The objects the waits sleep on, shared with the helpers. */
static int semid = -1;
static volatile int *futex_word;
static mqd_t mq = (mqd_t)-1;
static int pipefd[2] = {-1, -1};

/* One timed wait of `ns`: 1 when it reported its timeout, 0 when it ended otherwise (a
 * signal, a wake-up the caller must take as spurious), or -1 with errno for an error. */
typedef int (*wait_fn)(long long ns);

static int wait_sem(long long ns)
{
    /* Both operations must go through together: every change of semaphore 1 retries the
     * request, which blocks again on semaphore 0. */
    struct sembuf ops[2] = {{0, -1, 0}, {1, 0, 0}};
    struct timespec t = ts_of(ns);
    if (semtimedop(semid, ops, 2, &t) == 0)
        return 0;
    if (errno == EAGAIN)
        return 1;
    return errno == EINTR ? 0 : -1;
}

static int wait_futex(long long ns)
{
    struct timespec t = ts_of(ns);
    long r = usr_syscall(NR_futex_time64, (long)futex_word, FUTEX_WAIT, 0, (long)&t, 0, 0);
    if (r == -ETIMEDOUT)
        return 1;
    if (r == 0 || r == -EINTR || r == -EAGAIN)
        return 0;
    errno = (int)-r;
    return -1;
}

static int wait_mq(long long ns)
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    long long at = (long long)t.tv_sec * SEC + t.tv_nsec + ns;
    t = ts_of(at);
    char buf[64];
    if (mq_timedreceive(mq, buf, sizeof buf, NULL, &t) >= 0)
        return 0;
    if (errno == ETIMEDOUT)
        return 1;
    return errno == EINTR ? 0 : -1;
}

static int wait_nanosleep(long long ns)
{
    struct timespec t = ts_of(ns);
    if (nanosleep(&t, NULL) == 0)
        return 1;
    return errno == EINTR ? 0 : -1;
}

static int wait_clock_nanosleep_abs(long long ns)
{
    struct timespec t = ts_of(now_ns() + ns);
    int r = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, NULL);
    if (r == 0)
        return 1;
    errno = r;
    return r == EINTR ? 0 : -1;
}

static int wait_ppoll(long long ns)
{
    struct pollfd p = {pipefd[0], POLLIN, 0};
    struct timespec t = ts_of(ns);
    int r = ppoll(&p, 1, &t, NULL);
    if (r == 0)
        return 1;
    return r < 0 && errno != EINTR ? -1 : 0;
}

static int wait_pselect(long long ns)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(pipefd[0], &set);
    struct timespec t = ts_of(ns);
    int r = pselect(pipefd[0] + 1, &set, NULL, NULL, &t, NULL);
    if (r == 0)
        return 1;
    return r < 0 && errno != EINTR ? -1 : 0;
}

/* The millisecond calls: the caller passes whole milliseconds only. */
static int wait_poll(long long ns)
{
    struct pollfd p = {pipefd[0], POLLIN, 0};
    int r = poll(&p, 1, (int)(ns / MS));
    if (r == 0)
        return 1;
    return r < 0 && errno != EINTR ? -1 : 0;
}

static int wait_epoll(long long ns)
{
    static int ep = -1;
    if (ep < 0) {
        ep = epoll_create1(0);
        struct epoll_event ev = {.events = EPOLLIN};
        if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, pipefd[0], &ev))
            return -1;
    }
    struct epoll_event out;
    int r = epoll_wait(ep, &out, 1, (int)(ns / MS));
    if (r == 0)
        return 1;
    return r < 0 && errno != EINTR ? -1 : 0;
}

static int wait_sigtimedwait(long long ns)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    struct timespec t = ts_of(ns);
    if (sigtimedwait(&set, NULL, &t) >= 0)
        return 0;
    if (errno == EAGAIN)
        return 1;
    return errno == EINTR ? 0 : -1;
}

/* ---- the load ---- */

static volatile sig_atomic_t signals_seen;
static void on_signal(int sig)
{
    (void)sig;
    signals_seen++;
}

enum helper_kind { WAKE_OBJECT, SIGNAL_WAITER, SHORT_SLEEPS };

/* A helper process; it runs until it is killed. */
static pid_t helper(enum helper_kind kind, pid_t waiter)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    for (unsigned n = 0;; n++) {
        struct timespec t = {0, (long)(150 * US + (n % 7) * 50 * US)};
        switch (kind) {
        case WAKE_OBJECT: {
            struct sembuf up = {1, 1, 0}, down = {1, -1, 0};
            semop(semid, &up, 1);
            semop(semid, &down, 1);
            /* A futex wait ends at any wake: seldom, so that most run to their time. */
            if (n % 64 == 0)
                usr_syscall(NR_futex_time64, (long)futex_word, FUTEX_WAKE, 1, 0, 0, 0);
            if (n % 4 == 0)
                nanosleep(&t, NULL);
            break;
        }
        case SIGNAL_WAITER:
            /* Seldom enough that most waits run their course. */
            kill(waiter, SIGUSR1);
            t.tv_nsec = (long)(9 * MS + (n % 5) * 3 * MS);
            nanosleep(&t, NULL);
            break;
        case SHORT_SLEEPS:
            nanosleep(&t, NULL);
            break;
        }
    }
}

static const char *setup_objects(void)
{
    semid = semget(IPC_PRIVATE, 2, IPC_CREAT | 0600);
    if (semid < 0)
        return usr_fail("semget: %s", strerror(errno));
    futex_word = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (futex_word == MAP_FAILED)
        return usr_fail("mmap: %s", strerror(errno));
    char name[32];
    snprintf(name, sizeof name, "/waitck-%d", getpid());
    struct mq_attr attr = {.mq_maxmsg = 4, .mq_msgsize = 64};
    mq = mq_open(name, O_RDWR | O_CREAT | O_EXCL, 0600, &attr);
    if (mq == (mqd_t)-1)
        return usr_fail("mq_open: %s", strerror(errno));
    mq_unlink(name);
    if (pipe(pipefd))
        return usr_fail("pipe: %s", strerror(errno));
    struct sigaction sa = {.sa_handler = on_signal, .sa_flags = SA_RESTART};
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, NULL);
    return NULL;
}

static void teardown(const pid_t *helpers, int n)
{
    for (int i = 0; i < n; i++)
        if (helpers[i] > 0)
            kill(helpers[i], SIGKILL);
    for (int i = 0; i < n; i++)
        if (helpers[i] > 0)
            waitpid(helpers[i], NULL, 0);
    if (semid >= 0)
        semctl(semid, 0, IPC_RMID);
}

/* Runs ROUNDS waits of the kind under the load; whole_ms takes only whole milliseconds. */
static const char *run_waits(const char *what, wait_fn wait, int whole_ms)
{
    const char *why = setup_objects();
    if (why)
        return why;
    pid_t me = getpid();
    pid_t helpers[4] = {helper(WAKE_OBJECT, me), helper(SIGNAL_WAITER, me), helper(SHORT_SLEEPS, me),
                        helper(SHORT_SLEEPS, me)};
    int timed_out = 0;
    for (int round = 0; round < ROUNDS && !why; round++) {
        long long ns = timeouts[round % NTIMEOUTS];
        if (whole_ms)
            ns = ns < MS ? MS : ns / MS * MS;
        long long start = now_ns();
        int r = wait(ns);
        long long took = now_ns() - start;
        if (r < 0)
            why = usr_fail("%s of %lld ns (round %d): %s", what, ns, round, strerror(errno));
        else if (r == 1 && took < ns)
            why = usr_fail("%s of %lld ns (round %d) reported its timeout after %lld ns", what, ns, round, took);
        timed_out += r == 1;
    }
    teardown(helpers, 4);
    /* The load must not have kept every wait from running its course. */
    if (!why && timed_out < ROUNDS / 4)
        why = usr_fail("%s: only %d of %d waits ran to their timeout", what, timed_out, ROUNDS);
    if (!why && !signals_seen)
        why = usr_fail("%s: the waiter saw no signal", what);
    return why;
}

static const char *check_sem(void) { return run_waits("semtimedop", wait_sem, 0); }
static const char *check_futex(void) { return run_waits("FUTEX_WAIT", wait_futex, 0); }
static const char *check_mq(void) { return run_waits("mq_timedreceive", wait_mq, 0); }
static const char *check_nanosleep(void) { return run_waits("nanosleep", wait_nanosleep, 0); }
static const char *check_clock_nanosleep(void)
{
    return run_waits("clock_nanosleep to an absolute time", wait_clock_nanosleep_abs, 0);
}
static const char *check_ppoll(void) { return run_waits("ppoll", wait_ppoll, 0); }
static const char *check_pselect(void) { return run_waits("pselect", wait_pselect, 0); }
static const char *check_poll(void) { return run_waits("poll", wait_poll, 1); }
static const char *check_epoll(void) { return run_waits("epoll_wait", wait_epoll, 1); }
static const char *check_sigtimedwait(void) { return run_waits("sigtimedwait", wait_sigtimedwait, 0); }

static const struct usr_check checks[] = {
    {"semtimedop", check_sem},
    {"futex", check_futex},
    {"mq_timedreceive", check_mq},
    {"nanosleep", check_nanosleep},
    {"clock_nanosleep", check_clock_nanosleep},
    {"ppoll", check_ppoll},
    {"pselect", check_pselect},
    {"poll", check_poll},
    {"epoll_wait", check_epoll},
    {"sigtimedwait", check_sigtimedwait},
};

int main(void) { return usr_run_and_report(checks, sizeof checks / sizeof checks[0], "waitck"); }
