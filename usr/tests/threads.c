/* /bin/threads: the C library's threads over this kernel's futexes.
 *
 * Each check runs in a child process of its own (usr_run_checks) and starts its threads
 * there: normal, error-checking and recursive mutexes under contention; condition variables
 * woken by broadcast and timed waits that end at their deadline; robust mutexes whose owner
 * thread ends holding them, through the library's own exit path and through a bare exit that
 * leaves the kernel's robust-list walk to mark the lock and wake its waiter; priority-
 * inheritance mutexes handed between threads; pthread_join woken by the kernel's clear of the
 * exiting thread's id word; and the futex call's own errors.
 *
 * Threads get the library's default guard page below their stacks (made with mprotect).
 * Nothing here relies on longjmp's return value. It prints one line per failure and
 * "threads: all N checks passed" (or "threads: F of N checks failed") and exits with the
 * number of failures. */
#define _GNU_SOURCE
#include "usrlib.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <varnu/futex.h>

#define NTHREADS 4
#define ROUNDS 200

static pthread_attr_t attr;

static const char *spawn(pthread_t *t, void *(*fn)(void *), void *arg)
{
    int e = pthread_create(t, &attr, fn, arg);
    return e ? usr_fail("pthread_create: %s", strerror(e)) : NULL;
}

/* A nap that lets the other threads run into their waits. */
static void nap_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) && errno == EINTR)
        ;
}

/* The C library's timespec has 64-bit seconds: the call that reads that layout. */
static long futex(volatile uint32_t *uaddr, int op, uint32_t val, const struct timespec *ts,
                  volatile uint32_t *uaddr2, uint32_t val3)
{
    return usr_syscall(SYS_futex_time64, (long)uaddr, op, (long)val, (long)ts, (long)uaddr2,
                       (long)val3);
}

/* ---- mutexes under contention ---- */

struct counter {
    pthread_mutex_t *m;
    volatile long value;
    volatile int bad;
};

static void *count_up(void *p)
{
    struct counter *c = p;
    for (int i = 0; i < ROUNDS; i++) {
        if (pthread_mutex_lock(c->m)) {
            c->bad = 1;
            break;
        }
        long v = c->value;
        /* Give the others a chance to run inside the critical section if it leaks. */
        if (i % 16 == 0)
            sched_yield();
        c->value = v + 1;
        pthread_mutex_unlock(c->m);
    }
    return NULL;
}

static const char *contend(int type, int protocol, int robust)
{
    pthread_mutexattr_t ma;
    pthread_mutex_t m;
    pthread_mutexattr_init(&ma);
    pthread_mutexattr_settype(&ma, type);
    if (protocol && pthread_mutexattr_setprotocol(&ma, protocol))
        return "pthread_mutexattr_setprotocol refused";
    if (robust && pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST))
        return "pthread_mutexattr_setrobust refused";
    if (pthread_mutex_init(&m, &ma))
        return "pthread_mutex_init failed";
    struct counter c = {&m, 0, 0};
    pthread_t t[NTHREADS];
    const char *why;
    for (int i = 0; i < NTHREADS; i++)
        if ((why = spawn(&t[i], count_up, &c)))
            return why;
    for (int i = 0; i < NTHREADS; i++)
        pthread_join(t[i], NULL);
    if (c.bad)
        return "a lock failed";
    if (c.value != NTHREADS * ROUNDS)
        return usr_fail("the count is %ld, not %d: the mutex let two threads in", c.value,
                        NTHREADS * ROUNDS);
    return NULL;
}

static const char *check_normal_mutex(void) { return contend(PTHREAD_MUTEX_NORMAL, 0, 0); }

static const char *check_pi_mutex_contended(void)
{
    return contend(PTHREAD_MUTEX_NORMAL, PTHREAD_PRIO_INHERIT, 0);
}

static const char *check_pi_robust_contended(void)
{
    return contend(PTHREAD_MUTEX_NORMAL, PTHREAD_PRIO_INHERIT, 1);
}

struct unlock_try {
    pthread_mutex_t *m;
    int unlock_result;
    int trylock_result;
};

static void *try_foreign(void *p)
{
    struct unlock_try *u = p;
    u->unlock_result = pthread_mutex_unlock(u->m);
    u->trylock_result = pthread_mutex_trylock(u->m);
    return NULL;
}

static const char *errorcheck_or_recursive(int type, int protocol)
{
    pthread_mutexattr_t ma;
    pthread_mutex_t m;
    pthread_mutexattr_init(&ma);
    pthread_mutexattr_settype(&ma, type);
    if (protocol)
        pthread_mutexattr_setprotocol(&ma, protocol);
    pthread_mutex_init(&m, &ma);
    int e;
    if (type == PTHREAD_MUTEX_ERRORCHECK && (e = pthread_mutex_unlock(&m)) != EPERM)
        return usr_fail("unlocking a free error-checking mutex gave %d, not EPERM", e);
    if ((e = pthread_mutex_lock(&m)))
        return usr_fail("the first lock gave %d", e);
    if (type == PTHREAD_MUTEX_ERRORCHECK) {
        if ((e = pthread_mutex_lock(&m)) != EDEADLK)
            return usr_fail("relocking an error-checking mutex gave %d, not EDEADLK", e);
    } else {
        for (int i = 0; i < 2; i++)
            if ((e = pthread_mutex_lock(&m)))
                return usr_fail("a nested lock gave %d", e);
    }
    struct unlock_try u = {&m, 0, 0};
    pthread_t t;
    const char *why = spawn(&t, try_foreign, &u);
    if (why)
        return why;
    pthread_join(t, NULL);
    if (u.unlock_result != EPERM)
        return usr_fail("another thread's unlock gave %d, not EPERM", u.unlock_result);
    if (u.trylock_result != EBUSY)
        return usr_fail("another thread's trylock gave %d, not EBUSY", u.trylock_result);
    int depth = type == PTHREAD_MUTEX_RECURSIVE ? 3 : 1;
    for (int i = 0; i < depth; i++)
        if ((e = pthread_mutex_unlock(&m)))
            return usr_fail("unlock %d of %d gave %d", i + 1, depth, e);
    if (type == PTHREAD_MUTEX_RECURSIVE && (e = pthread_mutex_unlock(&m)) != EPERM)
        return usr_fail("one unlock too many gave %d, not EPERM", e);
    if ((e = pthread_mutex_trylock(&m)))
        return usr_fail("the released mutex could not be taken: %d", e);
    pthread_mutex_unlock(&m);
    return NULL;
}

static const char *check_errorcheck_mutex(void)
{
    return errorcheck_or_recursive(PTHREAD_MUTEX_ERRORCHECK, 0);
}

static const char *check_recursive_mutex(void)
{
    const char *why = errorcheck_or_recursive(PTHREAD_MUTEX_RECURSIVE, 0);
    return why ? why : contend(PTHREAD_MUTEX_RECURSIVE, 0, 0);
}

static const char *check_pi_errorcheck(void)
{
    return errorcheck_or_recursive(PTHREAD_MUTEX_ERRORCHECK, PTHREAD_PRIO_INHERIT);
}

/* ---- condition variables ---- */

struct gate {
    pthread_mutex_t m;
    pthread_cond_t c;
    int open;
    int waiting;
    int through;
};

static void *wait_at_gate(void *p)
{
    struct gate *g = p;
    pthread_mutex_lock(&g->m);
    g->waiting++;
    while (!g->open)
        pthread_cond_wait(&g->c, &g->m);
    g->through++;
    pthread_mutex_unlock(&g->m);
    return NULL;
}

static const char *check_cond_broadcast(void)
{
    struct gate g = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0, 0};
    pthread_t t[NTHREADS];
    const char *why;
    for (int i = 0; i < NTHREADS; i++)
        if ((why = spawn(&t[i], wait_at_gate, &g)))
            return why;
    /* Every waiter reaches its wait before the gate opens. */
    for (int tries = 0; tries < 1000; tries++) {
        pthread_mutex_lock(&g.m);
        int n = g.waiting;
        pthread_mutex_unlock(&g.m);
        if (n == NTHREADS)
            break;
        nap_ms(2);
    }
    pthread_mutex_lock(&g.m);
    if (g.waiting != NTHREADS) {
        pthread_mutex_unlock(&g.m);
        return usr_fail("only %d of %d waiters started", g.waiting, NTHREADS);
    }
    if (g.through)
        return "a waiter passed the closed gate";
    g.open = 1;
    pthread_cond_broadcast(&g.c);
    pthread_mutex_unlock(&g.m);
    for (int i = 0; i < NTHREADS; i++)
        pthread_join(t[i], NULL);
    if (g.through != NTHREADS)
        return usr_fail("the broadcast let %d of %d waiters through", g.through, NTHREADS);
    return NULL;
}

static int64_t ns_of(const struct timespec *ts) { return ts->tv_sec * 1000000000LL + ts->tv_nsec; }

static const char *timed_wait_on(clockid_t clock)
{
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    if (pthread_condattr_setclock(&ca, clock))
        return "pthread_condattr_setclock refused";
    pthread_cond_t c;
    pthread_cond_init(&c, &ca);
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    struct timespec deadline, now;
    if (clock_gettime(clock, &deadline)) {
        if (errno != ENOSYS)
            return usr_fail("clock_gettime: %s", strerror(errno));
        /* The clock calls come with the POSIX clocks; until then say so loudly. */
        dprintf(2, "threads: note: clock %d is not served (clock_gettime: ENOSYS): its timed "
                   "wait is not checked\n", (int)clock);
        return NULL;
    }
    deadline.tv_nsec += 30 * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&m);
    int e;
    do
        e = pthread_cond_timedwait(&c, &m, &deadline);
    while (e == 0);  /* a spurious wake-up may come back early; the deadline stands */
    pthread_mutex_unlock(&m);
    clock_gettime(clock, &now);
    if (e != ETIMEDOUT)
        return usr_fail("the timed wait gave %d, not ETIMEDOUT", e);
    if (ns_of(&now) < ns_of(&deadline))
        return usr_fail("the timed wait ended %lld ns before its deadline",
                        (long long)(ns_of(&deadline) - ns_of(&now)));
    /* A deadline already past times out at once. */
    pthread_mutex_lock(&m);
    e = pthread_cond_timedwait(&c, &m, &deadline);
    pthread_mutex_unlock(&m);
    if (e != ETIMEDOUT)
        return usr_fail("a wait with a past deadline gave %d", e);
    return NULL;
}

static const char *check_cond_timed_monotonic(void) { return timed_wait_on(CLOCK_MONOTONIC); }
static const char *check_cond_timed_realtime(void) { return timed_wait_on(CLOCK_REALTIME); }

/* ---- robust mutexes ---- */

struct robust_case {
    pthread_mutex_t m;
    int bare_exit;       /* end through the exit call, not the library's thread exit */
    volatile int locked;
};

static void *lock_and_die(void *p)
{
    struct robust_case *r = p;
    pthread_mutex_lock(&r->m);
    r->locked = 1;
    if (r->bare_exit) {
        /* Let the main thread block on the lock first (either order gives the same result). */
        nap_ms(20);
        for (;;)
            syscall(SYS_exit, 0);
    }
    return NULL;  /* thread exit with the mutex held */
}

static const char *robust_owner_dies(int pshared, int bare_exit, int protocol)
{
    static struct robust_case r;
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
    if (pshared)
        pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
    if (protocol)
        pthread_mutexattr_setprotocol(&ma, protocol);
    pthread_mutex_init(&r.m, &ma);
    r.bare_exit = bare_exit;
    r.locked = 0;
    pthread_t t;
    const char *why = spawn(&t, lock_and_die, &r);
    if (why)
        return why;
    if (bare_exit) {
        /* The thread never reaches the library's exit: it is not joinable. */
        pthread_detach(t);
        while (!r.locked)
            sched_yield();
    } else {
        pthread_join(t, NULL);
    }
    /* Bounded, so that a death nobody marks or a waiter nobody wakes fails instead of hanging. */
    struct timespec limit;
    clock_gettime(CLOCK_REALTIME, &limit);
    limit.tv_sec += 10;
    int e = pthread_mutex_timedlock(&r.m, &limit);
    if (e == ETIMEDOUT)
        return "the owner's death neither marked the mutex nor woke its waiter";
    if (e != EOWNERDEAD)
        return usr_fail("locking the dead owner's mutex gave %d, not EOWNERDEAD", e);
    if ((e = pthread_mutex_consistent(&r.m)))
        return usr_fail("pthread_mutex_consistent gave %d", e);
    if ((e = pthread_mutex_unlock(&r.m)))
        return usr_fail("unlock after consistent gave %d", e);
    if ((e = pthread_mutex_lock(&r.m)))
        return usr_fail("the mutex made consistent could not be locked again: %d", e);
    pthread_mutex_unlock(&r.m);
    return NULL;
}

static const char *check_robust_thread_exit(void) { return robust_owner_dies(0, 0, 0); }
static const char *check_robust_kernel_walk(void) { return robust_owner_dies(1, 1, 0); }
static const char *check_robust_pi_kernel_walk(void)
{
    return robust_owner_dies(1, 1, PTHREAD_PRIO_INHERIT);
}

/* ---- thread exit and join ---- */

static void *give_back(void *p) { return (char *)p + 1; }

static const char *check_join_woken_by_exit(void)
{
    for (int i = 0; i < 8; i++) {
        pthread_t t;
        const char *why = spawn(&t, give_back, (void *)(intptr_t)(i * 16));
        if (why)
            return why;
        void *res = NULL;
        int e = pthread_join(t, &res);
        if (e)
            return usr_fail("pthread_join gave %d", e);
        if (res != (void *)(intptr_t)(i * 16 + 1))
            return usr_fail("thread %d returned %p", i, res);
    }
    return NULL;
}

/* The kernel's clear of the id word at thread exit wakes a waiter on it. */
static volatile uint32_t tid_word;

/* Runs on the main thread's thread pointer: only raw calls, nothing that touches errno. */
static int bare_child(void *arg)
{
    (void)arg;
    struct timespec ts = {0, 10000000L};
    usr_syscall(SYS_nanosleep, (long)&ts, 0, 0, 0, 0, 0);
    return 0;
}

static const char *check_clear_child_tid_wakes(void)
{
    static char stack[16384] __attribute__((aligned(16)));
    tid_word = 1;
    int flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM |
                CLONE_CHILD_CLEARTID | CLONE_CHILD_SETTID;
    long tid = clone(bare_child, stack + sizeof stack, flags, NULL, NULL, NULL, &tid_word);
    if (tid < 0)
        return usr_fail("clone: %s", strerror(errno));
    /* A wait that times out on a cleared word means the clear came without its wake-up. */
    struct timespec limit = {5, 0};
    uint32_t v;
    while ((v = tid_word) != 0) {
        long r = futex(&tid_word, FUTEX_WAIT, v, &limit, NULL, 0);
        if (r == -ETIMEDOUT && tid_word == 0)
            return "the exit cleared the id word without waking its waiter";
        if (r && r != -EAGAIN && r != -EINTR && r != -ETIMEDOUT)
            return usr_fail("waiting on the id word gave %ld", r);
    }
    return NULL;
}

/* ---- the futex call's errors ---- */

static void *trylock_pi_other(void *word)
{
    return (void *)(intptr_t)futex(word, FUTEX_TRYLOCK_PI | FUTEX_PRIVATE_FLAG, 0, NULL, NULL, 0);
}

static const char *check_futex_errors(void)
{
    static volatile uint32_t w[2] __attribute__((aligned(8)));
    w[0] = 5;
    struct timespec bad = {0, 1000000000L}, short_wait = {0, 2000000L};
    long r;
    struct {
        const char *what;
        volatile uint32_t *uaddr;
        int op;
        uint32_t val;
        const struct timespec *ts;
        uint32_t val3;
        long want;
    } rows[] = {
        {"an unaligned address", (volatile uint32_t *)((char *)w + 1), FUTEX_WAIT_PRIVATE, 5, NULL, 0, -EINVAL},
        {"a changed value", w, FUTEX_WAIT_PRIVATE, 4, NULL, 0, -EAGAIN},
        {"a billion nanoseconds", w, FUTEX_WAIT_PRIVATE, 5, &bad, 0, -EINVAL},
        {"a kernel address", (volatile uint32_t *)0xc0000000u, FUTEX_WAKE_PRIVATE, 1, NULL, 0, -EFAULT},
        {"the fd command", w, FUTEX_FD, 0, NULL, 0, -ENOSYS},
        {"the real-time clock on a plain wait", w, FUTEX_WAIT | FUTEX_CLOCK_REALTIME, 5, NULL, 0, -ENOSYS},
        {"a zero wake mask", w, FUTEX_WAKE_BITSET | FUTEX_PRIVATE_FLAG, 1, NULL, 0, -EINVAL},
        {"a short timeout", w, FUTEX_WAIT_PRIVATE, 5, &short_wait, 0, -ETIMEDOUT},
        {"a shared wait that times out", w, FUTEX_WAIT, 5, &short_wait, 0, -ETIMEDOUT},
        {"an absolute bitset wait already past", w, FUTEX_WAIT_BITSET | FUTEX_CLOCK_REALTIME, 5,
         &short_wait, 1, -ETIMEDOUT},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++)
        if ((r = futex(rows[i].uaddr, rows[i].op, rows[i].val, rows[i].ts, NULL, rows[i].val3)) !=
            rows[i].want)
            return usr_fail("%s gave %ld, not %ld", rows[i].what, r, rows[i].want);

    /* An absolute wait on the real-time clock ends at its deadline, not before. */
    struct timespec deadline, now;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += 3000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    r = futex(w, FUTEX_WAIT_BITSET | FUTEX_CLOCK_REALTIME | FUTEX_PRIVATE_FLAG, 5, &deadline, NULL, 1);
    clock_gettime(CLOCK_REALTIME, &now);
    if (r != -ETIMEDOUT)
        return usr_fail("an absolute real-time wait gave %ld", r);
    if (ns_of(&now) < ns_of(&deadline))
        return usr_fail("an absolute real-time wait ended %lld ns early",
                        (long long)(ns_of(&deadline) - ns_of(&now)));

    /* PI words: a free word is taken without sleeping, the owner's relock is refused, an
     * unlock by a non-owner is refused, an owner id naming no task gives ESRCH. */
    uint32_t self = (uint32_t)syscall(SYS_gettid);
    w[1] = 0;
    if ((r = futex(&w[1], FUTEX_LOCK_PI | FUTEX_PRIVATE_FLAG, 0, NULL, NULL, 0)) || w[1] != self)
        return usr_fail("lock-pi on a free word gave %ld, word %#x", r, (unsigned)w[1]);
    if ((r = futex(&w[1], FUTEX_LOCK_PI | FUTEX_PRIVATE_FLAG, 0, NULL, NULL, 0)) != -EDEADLK)
        return usr_fail("lock-pi by the owner gave %ld", r);
    pthread_t t;
    const char *why = spawn(&t, trylock_pi_other, (void *)&w[1]);
    if (why)
        return why;
    void *res;
    pthread_join(t, &res);
    if ((long)(intptr_t)res != -EAGAIN)
        return usr_fail("trylock-pi by another thread on a held word gave %ld", (long)(intptr_t)res);
    if ((w[1] & FUTEX_TID_MASK) != self)
        return usr_fail("the failed trylock changed the owner: word %#x", (unsigned)w[1]);
    if ((r = futex(&w[1], FUTEX_UNLOCK_PI | FUTEX_PRIVATE_FLAG, 0, NULL, NULL, 0)) || w[1])
        return usr_fail("unlock-pi by the owner gave %ld, word %#x", r, (unsigned)w[1]);
    w[1] = 0x3ffffff0u;
    if ((r = futex(&w[1], FUTEX_UNLOCK_PI | FUTEX_PRIVATE_FLAG, 0, NULL, NULL, 0)) != -EPERM)
        return usr_fail("unlock-pi by a non-owner gave %ld", r);
    if ((r = futex(&w[1], FUTEX_LOCK_PI | FUTEX_PRIVATE_FLAG, 0, NULL, NULL, 0)) != -ESRCH)
        return usr_fail("lock-pi on a dead owner's word gave %ld", r);
    if ((r = futex(&w[1], FUTEX_TRYLOCK_PI | FUTEX_PRIVATE_FLAG, 0, NULL, NULL, 0)) != -ESRCH)
        return usr_fail("trylock-pi on a dead owner's word gave %ld", r);

    /* set_robust_list takes only its head's size. */
    if ((r = usr_syscall(SYS_set_robust_list, (long)&w[0], 16, 0, 0, 0, 0)) != -EINVAL)
        return usr_fail("set_robust_list with length 16 gave %ld", r);
    return NULL;
}

/* A timed wait interrupted by a signal: with a handler the call ends in EINTR; stopped and
 * continued (no handler runs) the kernel restarts it through its restart record with the
 * absolute expiry kept, so it ends in ETIMEDOUT at its deadline. */
static volatile uint32_t restart_word;
static volatile int restart_handled;
static pid_t restart_waiter;

static void on_usr1(int sig)
{
    (void)sig;
    restart_handled++;
}

static void *poke_waiter(void *arg)
{
    (void)arg;
    nap_ms(20);
    usr_syscall(SYS_tkill, restart_waiter, SIGUSR1, 0, 0, 0, 0);
    return NULL;
}

static const char *check_wait_after_signal(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_usr1;
    sigaction(SIGUSR1, &sa, NULL);
    restart_word = 3;
    restart_waiter = (pid_t)syscall(SYS_gettid);
    pthread_t t;
    const char *why = spawn(&t, poke_waiter, NULL);
    if (why)
        return why;
    struct timespec rel = {5, 0};
    long r = futex(&restart_word, FUTEX_WAIT_PRIVATE, 3, &rel, NULL, 0);
    pthread_join(t, NULL);
    if (!restart_handled)
        return "the signal was not handled during the wait";
    if (r != -EINTR)
        return usr_fail("the wait interrupted by a handler gave %ld, not -EINTR", r);

    /* Stopped and continued in a child of its own: the whole process stops. */
    pid_t pid = fork();
    if (pid < 0)
        return usr_fail("fork: %s", strerror(errno));
    if (pid == 0) {
        struct timespec wait = {0, 150000000L}, before, after;
        clock_gettime(CLOCK_REALTIME, &before);
        r = futex(&restart_word, FUTEX_WAIT_PRIVATE, 3, &wait, NULL, 0);
        clock_gettime(CLOCK_REALTIME, &after);
        if (r != -ETIMEDOUT)
            _exit(1);
        _exit(ns_of(&after) - ns_of(&before) < 150000000LL ? 2 : 0);
    }
    nap_ms(30);
    kill(pid, SIGSTOP);
    int st;
    if (waitpid(pid, &st, WUNTRACED) != pid || !WIFSTOPPED(st))
        return "the child did not stop";
    kill(pid, SIGCONT);
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
        return "the child did not end";
    if (WEXITSTATUS(st) == 1)
        return "the wait stopped and continued did not end in -ETIMEDOUT";
    if (WEXITSTATUS(st) == 2)
        return "the wait restarted after a stop ended before its deadline";
    return NULL;
}

/* Wait on a plain futex, then own a PI futex: the requeuer takes the free PI word for the
 * top waiter, or moves the waiter onto the held PI word's RT mutex, where the unlock hands
 * it over. */
static volatile uint32_t cond_word, pi_word;
static volatile int rq_result = 1;
static volatile uint32_t rq_word_seen;

static void *wait_requeue_pi(void *arg)
{
    (void)arg;
    long r;
    do
        r = futex(&cond_word, FUTEX_WAIT_REQUEUE_PI | FUTEX_PRIVATE_FLAG, 0, NULL, &pi_word, 0);
    while (r == -EAGAIN && cond_word == 0);
    rq_word_seen = pi_word;
    rq_result = (int)r;
    if (!r)
        futex(&pi_word, FUTEX_UNLOCK_PI | FUTEX_PRIVATE_FLAG, 0, NULL, NULL, 0);
    return (void *)(intptr_t)syscall(SYS_gettid);
}

static const char *requeue_pi_case(int held)
{
    uint32_t self = (uint32_t)syscall(SYS_gettid);
    cond_word = 0;
    pi_word = 0;
    rq_result = 1;
    long r;
    if (held && (r = futex(&pi_word, FUTEX_LOCK_PI | FUTEX_PRIVATE_FLAG, 0, NULL, NULL, 0)))
        return usr_fail("lock-pi on the free word gave %ld", r);
    pthread_t t;
    const char *why = spawn(&t, wait_requeue_pi, NULL);
    if (why)
        return why;
    /* Until the waiter is queued the requeue finds nobody (0); equal keys are refused. */
    if ((r = futex(&cond_word, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE_FLAG, 1, (void *)1, &cond_word, 0)) !=
        -EINVAL)
        return usr_fail("requeue-pi onto the same word gave %ld", r);
    for (int tries = 0; tries < 500; tries++) {
        r = futex(&cond_word, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE_FLAG, 1, (void *)1, &pi_word, 0);
        if (r != 0)
            break;
        nap_ms(2);
    }
    if (r != 1)
        return usr_fail("requeue-pi gave %ld, not 1", r);
    if (held) {
        if ((pi_word & FUTEX_TID_MASK) != self || !(pi_word & FUTEX_WAITERS))
            return usr_fail("the held PI word is %#x after the requeue", (unsigned)pi_word);
        if ((r = futex(&pi_word, FUTEX_UNLOCK_PI | FUTEX_PRIVATE_FLAG, 0, NULL, NULL, 0)))
            return usr_fail("unlock-pi to the requeued waiter gave %ld", r);
    }
    void *tid;
    pthread_join(t, &tid);
    if (rq_result)
        return usr_fail("the requeued waiter's call gave %d", rq_result);
    if ((rq_word_seen & FUTEX_TID_MASK) != (uint32_t)(intptr_t)tid)
        return usr_fail("the waiter returned owning %#x, not its id %#x", (unsigned)rq_word_seen,
                        (unsigned)(intptr_t)tid);
    if (pi_word != 0)
        return usr_fail("the PI word is %#x after the waiter's unlock", (unsigned)pi_word);
    return NULL;
}

static const char *check_requeue_pi(void)
{
    const char *why = requeue_pi_case(0);
    return why ? why : requeue_pi_case(1);
}

/* Shared futexes meet across processes on a shared anonymous mapping; private ones do not. */
static const char *check_shared_between_processes(void)
{
    volatile uint32_t *w = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (w == MAP_FAILED)
        return usr_fail("mmap: %s", strerror(errno));
    w[0] = 0;
    w[1] = 0;
    pid_t pid = fork();
    if (pid < 0)
        return usr_fail("fork: %s", strerror(errno));
    if (pid == 0) {
        w[1] = 1;
        long r;
        do
            r = futex(&w[0], FUTEX_WAIT, 0, NULL, NULL, 0);
        while (r == -EINTR);
        _exit(w[0] == 1 ? 0 : 1);
    }
    while (!w[1])
        sched_yield();
    nap_ms(10);
    /* The private wake looks for a private key: it cannot meet the child's shared wait. */
    long r = futex(&w[0], FUTEX_WAKE_PRIVATE, 1, NULL, NULL, 0);
    if (r != 0)
        return usr_fail("a private wake found %ld waiters of the other process", r);
    w[0] = 1;
    long woken = 0;
    for (int tries = 0; tries < 100 && woken == 0; tries++) {
        woken = futex(&w[0], FUTEX_WAKE, 1, NULL, NULL, 0);
        if (!woken)
            nap_ms(5);
    }
    int st;
    waitpid(pid, &st, 0);
    if (woken != 1)
        return usr_fail("the shared wake gave %ld", woken);
    if (!WIFEXITED(st) || WEXITSTATUS(st))
        return "the child did not see the word change";
    return NULL;
}

static const struct usr_check checks[] = {
    {"normal mutex", check_normal_mutex},
    {"error-checking mutex", check_errorcheck_mutex},
    {"recursive mutex", check_recursive_mutex},
    {"condition variable broadcast", check_cond_broadcast},
    {"timed wait on the monotonic clock", check_cond_timed_monotonic},
    {"timed wait on the real-time clock", check_cond_timed_realtime},
    {"robust mutex, owner thread ends holding it", check_robust_thread_exit},
    {"robust shared mutex, owner dies in the exit call", check_robust_kernel_walk},
    {"robust PI mutex, owner dies in the exit call", check_robust_pi_kernel_walk},
    {"PI mutex under contention", check_pi_mutex_contended},
    {"robust PI mutex under contention", check_pi_robust_contended},
    {"PI error-checking mutex", check_pi_errorcheck},
    {"pthread_join after thread exit", check_join_woken_by_exit},
    {"clear of the child id word wakes its waiter", check_clear_child_tid_wakes},
    {"futex call errors", check_futex_errors},
    {"shared and private futexes across processes", check_shared_between_processes},
    {"a timed wait interrupted by a signal", check_wait_after_signal},
    {"wait, then own a PI futex through requeue-pi", check_requeue_pi},
};

int main(void)
{
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 65536);
    size_t n = sizeof checks / sizeof checks[0];
    int failed = usr_run_checks(checks, n, "threads");
    if (failed)
        printf("threads: %d of %u checks failed\n", failed, (unsigned)n);
    else
        printf("threads: all %u checks passed\n", (unsigned)n);
    return failed;
}
