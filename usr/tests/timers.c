/* /bin/timers: POSIX clocks, timers and interval timers from user space.
 *
 * Each check runs in a child process of its own: every clock id's read, resolution, set and
 * sleep answers (both record layouts), the settimeofday limit through the 64-bit call,
 * relative and absolute sleeps, timers with SIGEV_SIGNAL (the delivered information),
 * SIGEV_NONE, SIGEV_THREAD_ID, TIMER_ABSTIME and intervals, the overrun count of a blocked
 * interval timer, timer ids private to their process, the refusals of bad values, the real,
 * virtual and profiling interval timers, alarm()'s rounding, and a timer on the process CPU
 * clock. Run under `-icount shift=0,sleep=off` the expiries are exact, so the overrun and
 * remaining-time bounds below are tight.
 * It prints one line per failure and "timers: all N checks passed" (or "timers: F of N checks
 * failed") and exits with the number of failures. */
#define _GNU_SOURCE
#include "usrlib.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Both units are in nanoseconds and long long, so products such as 2 * SEC, which is past the
   range of a 32-bit int, are computed in 64 bits. */
#define MS 1000000LL
#define SEC 1000000000LL

/* These numbers go to usr_syscall directly. The checks compare its result with 0 or a negative
   errno value, without the C library turning a failure into -1 and errno. */
#define NR_alarm 27
#define NR_clock_gettime 246
#define NR_clock_getres 247
#define NR_clock_settime64 404
#define NR_clock_gettime64 403
#define NR_clock_nanosleep_time64 407
#define NR_timer_create 240
#define NR_gettid 207
#define NR_timer_delete 244
#define NR_timer_settime 241
#define NR_timer_gettime 242
#define NR_clock_nanosleep 248

/* The 32-bit record layout. Two of these in a row stand for an itimerspec, with the interval at
   index 0 and the value at index 1. */
struct ts32 {
    int sec, nsec;
};
/* The 64-bit record layout, which can hold second counts beyond 2147483647. */
struct ts64 {
    long long sec, nsec;
};

static long long ns_of(const struct timespec *t) { return (long long)t->tv_sec * SEC + t->tv_nsec; }

/* The result of clock_gettime is not looked at, so pass a clock id that can be read; otherwise t
   holds no reading. */
static long long now_ns(clockid_t c)
{
    struct timespec t;
    clock_gettime(c, &t);
    return ns_of(&t);
}

/* For ns of zero or more this gives a nanosecond part of 0 to 999999999: 10 * MS becomes {0,
   10000000}. It cannot build an invalid record, which is why the checks for refused values fill
   theirs in by hand. */
static struct timespec ts_of(long long ns)
{
    struct timespec t = {ns / SEC, ns % SEC};
    return t;
}

/* The arguments come value first, but the struct holds the interval first, hence the swapped
   initialiser. An interval of 0 makes a one-shot timer, and a value of 0 disarms when it is passed
   to timer_settime. */
static struct itimerspec its(long long value, long long interval)
{
    struct itimerspec s = {ts_of(interval), ts_of(value)};
    return s;
}

/* Call this before arming a timer that sends sig. A blocked signal stays pending until wait_sig or
   sigpending looks for it; unblocked, its default action would end the process. Nothing unblocks
   it again, as the mask goes away with the check's own process. */
static void block(int sig)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, NULL);
}

/* Takes one pending signal without running a handler and fills info with what the timer sent. The
   signal must already be blocked. It returns the signal number, or -1 with errno set. */
static int wait_sig(int sig, siginfo_t *info)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    return sigwaitinfo(&set, info);
}

/* Burns CPU time by polling the clocks, since a sleep would not advance the process CPU clock. The
   2 s wall limit ends the loop if that clock stands still. */
static void spin_cpu(long long ns)
{
    long long end = now_ns(CLOCK_PROCESS_CPUTIME_ID) + ns;
    long long wall_end = now_ns(CLOCK_MONOTONIC) + 2 * SEC;
    while (now_ns(CLOCK_PROCESS_CPUTIME_ID) < end && now_ns(CLOCK_MONOTONIC) < wall_end)
        ;
}

/* ---- clocks ---- */

static const char *check_clock_ids(void)
{
    /* One row per clock id. The get column is the expected answer of three calls: both reads and
       clock_getres. The res column counts only where get is 0, and rows with sleep 0 are not slept
       on here. */
    static const struct {
        int id;
        long get;       /* 0 or -errno */
        long long res;  /* expected resolution, -1: any up to a tick */
        long sleep;     /* 0 = may sleep, else -errno */
    } rows[] = {
        {CLOCK_REALTIME, 0, -1, 0},
        {CLOCK_MONOTONIC, 0, -1, 0},
        {CLOCK_PROCESS_CPUTIME_ID, 0, 1, 0},
        {CLOCK_THREAD_CPUTIME_ID, 0, 1, -EOPNOTSUPP},
        {CLOCK_MONOTONIC_RAW, 0, -1, -EOPNOTSUPP},
        {CLOCK_REALTIME_COARSE, 0, 4 * MS, -EOPNOTSUPP},
        {CLOCK_MONOTONIC_COARSE, 0, 4 * MS, -EOPNOTSUPP},
        {CLOCK_BOOTTIME, 0, -1, 0},
        /* No wake-up device: the alarm clocks refuse reads, sleeps and timers. */
        {CLOCK_REALTIME_ALARM, -EINVAL, 0, -EOPNOTSUPP},
        {CLOCK_BOOTTIME_ALARM, -EINVAL, 0, -EOPNOTSUPP},
        {10, -EINVAL, 0, -EINVAL},
        {CLOCK_TAI, 0, -1, 0},
        {12, -EINVAL, 0, -EINVAL},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        struct ts64 t64 = {0, 0};
        struct ts32 t32 = {0, 0};
        long r = usr_syscall(NR_clock_gettime64, rows[i].id, (long)&t64, 0, 0, 0, 0);
        if (r != rows[i].get)
            return usr_fail("clock_gettime64(%d) gave %ld, expected %ld", rows[i].id, r, rows[i].get);
        r = usr_syscall(NR_clock_gettime, rows[i].id, (long)&t32, 0, 0, 0, 0);
        if (r != rows[i].get)
            return usr_fail("clock_gettime(%d) gave %ld", rows[i].id, r);
        /* The 32-bit read comes second, so the clock may pass a full second in between: 12 s from
           the first call and 13 s from the second is still agreement. */
        if (r == 0 && t32.sec != (int)t64.sec && t32.sec != (int)t64.sec + 1)
            return usr_fail("clock %d: the two layouts differ: %d and %lld s", rows[i].id, t32.sec, t64.sec);
        r = usr_syscall(NR_clock_getres, rows[i].id, (long)&t32, 0, 0, 0, 0);
        if (r != rows[i].get)
            return usr_fail("clock_getres(%d) gave %ld", rows[i].id, r);
        if (r == 0) {
            long long res = (long long)t32.sec * SEC + t32.nsec;
            /* A row with res -1 accepts 1 ns to 4 ms; other rows need the exact value, such as
               4000000 for the coarse clocks. */
            if (rows[i].res >= 0 ? res != rows[i].res : (res < 1 || res > 4 * MS))
                return usr_fail("clock %d: resolution %lld ns", rows[i].id, res);
            /* The result pointer of clock_getres may be null: the call then just confirms that the
               clock id is valid. */
            if (usr_syscall(NR_clock_getres, rows[i].id, 0, 0, 0, 0, 0) != 0)
                return usr_fail("clock_getres(%d, NULL) failed", rows[i].id);
        }
        if (rows[i].sleep) {
            /* The request of 1000 ns is itself valid, so the error can come only from the clock
               id. */
            struct ts64 d = {0, 1000};
            r = usr_syscall(NR_clock_nanosleep_time64, rows[i].id, 0, (long)&d, 0, 0, 0);
            if (r != rows[i].sleep)
                return usr_fail("clock_nanosleep(%d) gave %ld, expected %ld", rows[i].id, r, rows[i].sleep);
        }
    }
    /* A descriptor clock id built from a file that is no clock. */
    int fdclk = (int)((~0u << 3) | 3); /* descriptor 0 */
    struct timespec t;
    /* The id built above is 0xfffffffb, or -5: the inverted descriptor sits above the low three
       bits, and those hold 3. This goes through the C library, so a refusal shows as a nonzero
       result with errno set. */
    if (clock_gettime(fdclk, &t) == 0 || errno != EINVAL)
        return usr_fail("a descriptor clock of stdin: %s", strerror(errno));
    return NULL;
}

static const char *check_clock_set_refusals(void)
{
    /* 100 s and 0 ns form a valid record, so the next three refusals are about the clock and not
       the time. */
    struct ts64 t = {100, 0};
    long r = usr_syscall(NR_clock_settime64, CLOCK_MONOTONIC, (long)&t, 0, 0, 0, 0);
    if (r != -EINVAL)
        return usr_fail("setting CLOCK_MONOTONIC gave %ld", r);
    r = usr_syscall(NR_clock_settime64, CLOCK_PROCESS_CPUTIME_ID, (long)&t, 0, 0, 0, 0);
    if (r != -EINVAL)
        return usr_fail("setting the process CPU clock gave %ld", r);
    /* The id is 0xfffffffa, or -6. Inverted process id 0 in the upper bits means the caller. The
       expected answer is EPERM here, where the fixed process CPU clock id above gives EINVAL. */
    r = usr_syscall(NR_clock_settime64, (int)((~0u << 3) | 2), (long)&t, 0, 0, 0, 0);
    if (r != -EPERM)
        return usr_fail("setting the caller's scheduler CPU clock gave %ld", r);
    /* The settimeofday limit, which only the 64-bit record can carry. */
    long long before = now_ns(CLOCK_REALTIME);
    /* This does not fit a signed 32-bit field, whose largest value is 2147483647. The nanoseconds
       are still 0, so the seconds alone are at fault. */
    t.sec = 8277292036LL;
    r = usr_syscall(NR_clock_settime64, CLOCK_REALTIME, (long)&t, 0, 0, 0, 0);
    if (r != -EINVAL)
        return usr_fail("setting 8277292036 s gave %ld", r);
    /* Back to an ordinary second count, so that the nanoseconds, one more than the largest valid
       999999999, are the sole reason to refuse. */
    t.sec = 1000;
    t.nsec = 1000000000;
    r = usr_syscall(NR_clock_settime64, CLOCK_REALTIME, (long)&t, 0, 0, 0, 0);
    if (r != -EINVAL)
        return usr_fail("setting 1e9 ns gave %ld", r);
    long long after = now_ns(CLOCK_REALTIME);
    /* Had either set of the real-time clock taken effect, the second reading would be far from the
       first: 1000 s lies just after the 1970 epoch and 8277292036 s centuries later. One second
       leaves room for the time the calls take. */
    if (after < before || after - before > SEC)
        return usr_fail("the refused sets moved the clock: %lld -> %lld", before, after);
    return NULL;
}

static const char *check_sleeps(void)
{
    long long t0 = now_ns(CLOCK_MONOTONIC);
    struct timespec d = ts_of(10 * MS);
    /* clock_nanosleep returns the error number itself and does not use errno, so the refusals
       further down compare its result directly. */
    if (clock_nanosleep(CLOCK_MONOTONIC, 0, &d, NULL))
        return usr_fail("relative sleep failed");
    long long t1 = now_ns(CLOCK_MONOTONIC);
    /* A sleep may run late but must not end early, so the lower bound is exact and the upper one
       leaves 20 ms of slack. */
    if (t1 - t0 < 10 * MS || t1 - t0 > 30 * MS)
        return usr_fail("a 10 ms sleep took %lld ns", t1 - t0);
    /* The deadline counts from t1, the reading after the first sleep. Time spent before the call
       is part of the 7 ms. */
    struct timespec until = ts_of(t1 + 7 * MS);
    if (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL))
        return usr_fail("absolute sleep failed");
    long long t2 = now_ns(CLOCK_MONOTONIC);
    if (t2 < t1 + 7 * MS || t2 > t1 + 25 * MS)
        return usr_fail("an absolute sleep ended %lld ns after its start", t2 - t1);
    /* An absolute time in the past returns at once. */
    struct timespec past = ts_of(t0);
    /* t0 was read from the monotonic clock. The boot-time clock also counts time spent suspended,
       so it is never behind, and t0 is in the past there too. */
    if (clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &past, NULL))
        return usr_fail("a past absolute sleep failed");
    struct timespec bad = {0, 1000000000};
    if (clock_nanosleep(CLOCK_MONOTONIC, 0, &bad, NULL) != EINVAL)
        return usr_fail("1e9 ns was accepted");
    /* Either error will do: the kernel call answers EOPNOTSUPP, as in the clock id table, while a
       C library may turn this clock away itself with EINVAL. */
    if (clock_nanosleep(CLOCK_THREAD_CPUTIME_ID, 0, &d, NULL) != EOPNOTSUPP &&
        clock_nanosleep(CLOCK_THREAD_CPUTIME_ID, 0, &d, NULL) != EINVAL)
        return usr_fail("a sleep on the thread clock was accepted");
    return NULL;
}

/* ---- POSIX timers ---- */

static const char *check_signal_timer(void)
{
    block(SIGUSR1);
    struct sigevent ev;
    memset(&ev, 0, sizeof ev);
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGUSR1;
    /* An arbitrary value that must come back unchanged in the si_value of the signal. */
    ev.sigev_value.sival_int = 77;
    timer_t a, b;
    if (timer_create(CLOCK_MONOTONIC, &ev, &a) || timer_create(CLOCK_MONOTONIC, &ev, &b))
        return usr_fail("timer_create: %s", strerror(errno));
    /* Ids count up from 0 in each process, and this check has made no timer before. Just the
       second one is armed, so the later test for si_timerid 1 cannot be met by a field left at
       zero. */
    if ((long)a != 0 || (long)b != 1)
        return usr_fail("ids %ld and %ld, expected 0 and 1", (long)a, (long)b);
    struct itimerspec s = its(5 * MS, 0), cur;
    /* Read before arming, so the measured time covers the whole delay and cannot be under 5 ms
       unless the timer fires early. */
    long long t0 = now_ns(CLOCK_MONOTONIC);
    if (timer_settime(b, 0, &s, NULL))
        return usr_fail("timer_settime: %s", strerror(errno));
    /* A running timer must show more than 0, because zero is how a disarmed or expired one-shot
       timer reads. */
    if (timer_gettime(b, &cur) || ns_of(&cur.it_value) <= 0 || ns_of(&cur.it_value) > 5 * MS)
        return usr_fail("an armed timer shows %lld ns", ns_of(&cur.it_value));
    siginfo_t info;
    if (wait_sig(SIGUSR1, &info) != SIGUSR1)
        return usr_fail("sigwaitinfo: %s", strerror(errno));
    long long t1 = now_ns(CLOCK_MONOTONIC);
    if (t1 - t0 < 5 * MS)
        return usr_fail("fired after %lld ns", t1 - t0);
    if (info.si_code != SI_TIMER || info.si_value.sival_int != 77 || info.si_timerid != 1 || info.si_overrun != 0)
        return usr_fail("information: code %d value %d id %d overrun %d", info.si_code, info.si_value.sival_int,
                        info.si_timerid, info.si_overrun);
    if (timer_gettime(b, &cur) || ns_of(&cur.it_value) || ns_of(&cur.it_interval))
        return usr_fail("an expired one-shot timer shows %lld ns", ns_of(&cur.it_value));
    if (timer_delete(a) || timer_delete(b))
        return usr_fail("timer_delete: %s", strerror(errno));
    /* The C library's timer_delete passes the call's result through as is. */
    long r = usr_syscall(NR_timer_delete, (long)b, 0, 0, 0, 0, 0);
    if (r != -EINVAL)
        return usr_fail("deleting a deleted id gave %ld", r);
    return NULL;
}

static const char *check_default_request(void)
{
    block(SIGALRM);
    timer_t id;
    long raw = 0;
    /* Without a request: SIGALRM carrying the timer id. */
    if (usr_syscall(NR_timer_create, CLOCK_REALTIME, 0, (long)&raw, 0, 0, 0))
        return usr_fail("timer_create without a request failed");
    /* The raw id is used as a timer_t as it stands, on the same footing as the comparison of
       library ids with 0 and 1 in check_signal_timer. */
    id = (timer_t)raw;
    struct itimerspec s = its(2 * MS, 0);
    if (timer_settime(id, 0, &s, NULL))
        return usr_fail("timer_settime: %s", strerror(errno));
    siginfo_t info;
    if (wait_sig(SIGALRM, &info) != SIGALRM)
        return usr_fail("no SIGALRM");
    if (info.si_code != SI_TIMER || info.si_value.sival_int != (int)raw || info.si_timerid != (int)raw)
        return usr_fail("code %d value %d id %d", info.si_code, info.si_value.sival_int, info.si_timerid);
    return NULL;
}

static const char *check_overruns(void)
{
    block(SIGUSR2);
    struct sigevent ev;
    memset(&ev, 0, sizeof ev);
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGUSR2;
    timer_t id;
    if (timer_create(CLOCK_MONOTONIC, &ev, &id))
        return usr_fail("timer_create: %s", strerror(errno));
    /* First expiry at t0 + 10 ms, then every 10 ms; the signal stays blocked until t0 + 105 ms,
     * half an interval after the tenth expiry. Absolute times make the count exact whatever
     * the latency of each expiry (under half an interval): one queued signal, nine overruns. */
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long t0 = ns_of(&now);
    struct itimerspec s = its(t0 + 10 * MS, 10 * MS);
    if (timer_settime(id, TIMER_ABSTIME, &s, NULL))
        return usr_fail("timer_settime: %s", strerror(errno));
    struct timespec until = ts_of(t0 + 105 * MS);
    /* Starting again after EINTR does not lengthen the wait, because the deadline is absolute. A
       relative sleep would begin its full length anew. */
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) == EINTR)
        ;
    siginfo_t info;
    if (wait_sig(SIGUSR2, &info) != SIGUSR2)
        return usr_fail("no signal");
    if (info.si_overrun != 9)
        return usr_fail("overrun %d, expected 9", info.si_overrun);
    /* The count belongs to the signal accepted last, so read it before the next wait_sig takes the
       expiry at t0 + 110 ms and replaces it. */
    int got = timer_getoverrun(id);
    if (got != info.si_overrun)
        return usr_fail("timer_getoverrun %d, the information %d", got, info.si_overrun);
    /* The next expiry, at t0 + 110 ms, comes alone. */
    if (wait_sig(SIGUSR2, &info) != SIGUSR2 || info.si_overrun != 0)
        return usr_fail("the next expiry had overrun %d", info.si_overrun);
    return NULL;
}

static const char *check_sigev_none_and_abstime(void)
{
    struct sigevent ev;
    memset(&ev, 0, sizeof ev);
    /* No signal is sent for this timer, so its state is followed through timer_gettime alone and
       no signal needs blocking. */
    ev.sigev_notify = SIGEV_NONE;
    timer_t id;
    if (timer_create(CLOCK_MONOTONIC, &ev, &id))
        return usr_fail("timer_create: %s", strerror(errno));
    long long at = now_ns(CLOCK_MONOTONIC) + 6 * MS;
    struct itimerspec s = its(at, 0), cur;
    if (timer_settime(id, TIMER_ABSTIME, &s, NULL))
        return usr_fail("timer_settime: %s", strerror(errno));
    /* timer_gettime reports the time left even for a timer armed with an absolute time, so the
       answer lies within 6 ms and is not near the value of at. */
    if (timer_gettime(id, &cur) || ns_of(&cur.it_value) <= 0 || ns_of(&cur.it_value) > 6 * MS)
        return usr_fail("remaining %lld ns of 6 ms", ns_of(&cur.it_value));
    struct timespec d = ts_of(8 * MS);
    nanosleep(&d, NULL);
    if (timer_gettime(id, &cur) || ns_of(&cur.it_value))
        return usr_fail("an expired silent timer shows %lld ns", ns_of(&cur.it_value));
    /* Zero disarms and returns the previous setting. */
    s = its(50 * MS, 10 * MS);
    struct itimerspec zero = its(0, 0), old;
    if (timer_settime(id, 0, &s, NULL) || timer_settime(id, 0, &zero, &old))
        return usr_fail("re-arming: %s", strerror(errno));
    /* The old value has had a moment to run down from 50 ms; anything above 40 ms passes. The
       bound also catches value and interval being swapped, since the interval is 10 ms. */
    if (ns_of(&old.it_interval) != 10 * MS || ns_of(&old.it_value) <= 40 * MS)
        return usr_fail("old setting %lld/%lld", ns_of(&old.it_value), ns_of(&old.it_interval));
    /* The 32-bit record layout of the same calls. */
    struct ts32 set32[2] = {{0, 2000000}, {0, 9000000}}, cur32[2] = {{0, 0}, {0, 0}};
    /* Index 0 is the interval, 2 ms, and index 1 the first expiry, 9 ms. The two differ so that a
       mix-up would show when they are read back. */
    long r = usr_syscall(NR_timer_settime, (long)id, 0, (long)set32, 0, 0, 0);
    if (r)
        return usr_fail("timer_settime (32-bit) gave %ld", r);
    r = usr_syscall(NR_timer_gettime, (long)id, (long)cur32, 0, 0, 0, 0);
    /* The interval must read back exactly, while the value has begun to count down and may be
       anything above 0 up to 9 ms. */
    if (r || cur32[0].nsec != 2000000 || cur32[1].sec || cur32[1].nsec <= 0 || cur32[1].nsec > 9000000)
        return usr_fail("timer_gettime (32-bit): %ld, %d/%d", r, cur32[1].nsec, cur32[0].nsec);
    struct ts32 nap = {0, 1000000};
    long long t0 = now_ns(CLOCK_MONOTONIC);
    r = usr_syscall(NR_clock_nanosleep, CLOCK_MONOTONIC, 0, (long)&nap, 0, 0, 0);
    if (r || now_ns(CLOCK_MONOTONIC) - t0 < MS)
        return usr_fail("clock_nanosleep (32-bit) gave %ld", r);
    struct itimerspec bad = its(0, 0);
    /* Set by hand, because ts_of would turn the same amount into a valid 1 s and 0 ns. */
    bad.it_value.tv_nsec = 1000000000;
    if (timer_settime(id, 0, &bad, NULL) == 0 || errno != EINVAL)
        return usr_fail("1e9 ns was accepted");
    return NULL;
}

static const char *check_thread_id_and_foreign_ids(void)
{
    block(SIGUSR1);
    struct sigevent ev;
    memset(&ev, 0, sizeof ev);
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = SIGUSR1;
    ev.sigev_value.sival_int = 5;
    /* The thread to notify must belong to the calling process. This is the process's own thread,
       so the signal arrives where wait_sig waits for it. */
    ev.sigev_notify_thread_id = (int)usr_syscall(NR_gettid, 0, 0, 0, 0, 0, 0);
    timer_t id;
    if (timer_create(CLOCK_MONOTONIC, &ev, &id))
        return usr_fail("timer_create with a thread id: %s", strerror(errno));
    /* The child gets a copy of the variable id but not the timer, as POSIX timers are not
       inherited across fork. */
    pid_t child = fork();
    if (child == 0) {
        /* Another process: none of the parent's timers, and its threads are not ours. */
        struct itimerspec cur;
        /* errno is read only if timer_gettime failed, since a success already makes bad 1. The
           result becomes the exit status, where 0 means both calls were refused. */
        int bad = timer_gettime(id, &cur) == 0 || errno != EINVAL;
        bad |= usr_syscall(NR_timer_delete, (long)id, 0, 0, 0, 0, 0) != -EINVAL;
        _exit(bad);
    }
    int st;
    /* Besides fetching the status, this reaps the child, which frees its id. The refused
       timer_create below depends on that. */
    waitpid(child, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st))
        return usr_fail("another process reached the timer");
    struct sigevent other = ev;
    other.sigev_notify_thread_id = child;  /* reaped: no such thread */
    timer_t id2;
    if (timer_create(CLOCK_MONOTONIC, &other, &id2) == 0 || errno != EINVAL)
        return usr_fail("a thread id not ours was accepted");
    /* Arming the timer only now also shows that the child's attempt to delete it left it intact. */
    struct itimerspec s = its(3 * MS, 0);
    if (timer_settime(id, 0, &s, NULL))
        return usr_fail("timer_settime: %s", strerror(errno));
    siginfo_t info;
    if (wait_sig(SIGUSR1, &info) != SIGUSR1 || info.si_value.sival_int != 5)
        return usr_fail("the thread's signal: value %d", info.si_value.sival_int);
    struct sigevent badsig = ev;
    badsig.sigev_notify = SIGEV_SIGNAL;
    /* Signal numbers end at 64, so this is the first one out of range. */
    badsig.sigev_signo = 65;
    if (timer_create(CLOCK_MONOTONIC, &badsig, &id2) == 0 || errno != EINVAL)
        return usr_fail("signal 65 was accepted");
    /* From here on the request is the valid ev, so the clock decides. Clocks that exist but take
       no timers give EOPNOTSUPP, and the unknown id 10 gives EINVAL. */
    if (timer_create(CLOCK_MONOTONIC_RAW, &ev, &id2) == 0 || errno != EOPNOTSUPP)
        return usr_fail("a timer on the raw clock: %s", strerror(errno));
    if (timer_create(10, &ev, &id2) == 0 || errno != EINVAL)
        return usr_fail("a timer on clock 10: %s", strerror(errno));
    if (timer_create(CLOCK_REALTIME_ALARM, &ev, &id2) == 0 || errno != EOPNOTSUPP)
        return usr_fail("a timer on the real-time alarm clock: %s", strerror(errno));
    if (timer_create(CLOCK_BOOTTIME_ALARM, &ev, &id2) == 0 || errno != EOPNOTSUPP)
        return usr_fail("a timer on the boot-time alarm clock: %s", strerror(errno));
    return NULL;
}

static const char *check_cpu_timer(void)
{
    block(SIGUSR1);
    struct sigevent ev;
    memset(&ev, 0, sizeof ev);
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGUSR1;
    timer_t id;
    if (timer_create(CLOCK_PROCESS_CPUTIME_ID, &ev, &id))
        return usr_fail("timer_create: %s", strerror(errno));
    struct itimerspec s = its(5 * MS, 0);
    long long c0 = now_ns(CLOCK_PROCESS_CPUTIME_ID);
    if (timer_settime(id, 0, &s, NULL))
        return usr_fail("timer_settime: %s", strerror(errno));
    sigset_t pend;
    long long c1, w0 = now_ns(CLOCK_MONOTONIC);
    /* Bounded by the wall clock too, in case the CPU clock does not move. */
    do {
        /* Polling keeps the process running and its CPU clock moving. Blocking in sigwaitinfo
           would stop the very clock that the timer waits for. */
        c1 = now_ns(CLOCK_PROCESS_CPUTIME_ID);
        sigpending(&pend);
    } while (!sigismember(&pend, SIGUSR1) && c1 - c0 < 100 * MS && now_ns(CLOCK_MONOTONIC) - w0 < 2 * SEC);
    /* The loop may also have ended on its limits of 100 ms of CPU time or 2 s of wall time, so the
       signal has to be looked for again. */
    if (!sigismember(&pend, SIGUSR1))
        return usr_fail("no signal after %lld ns of CPU time", c1 - c0);
    /* While a process timer runs, the clock reads the totals the ticks charge: read it
     * again now that the tick that fired the timer has charged its share. */
    c1 = now_ns(CLOCK_PROCESS_CPUTIME_ID);
    if (c1 - c0 < 5 * MS)
        return usr_fail("fired after %lld ns of CPU time", c1 - c0);
    /* An absolute expiry already reached fires at once. */
    siginfo_t info;
    /* Takes the first signal off the queue. Left pending, it would satisfy the sigpending test
       below even if the second arming sent nothing. */
    wait_sig(SIGUSR1, &info);
    /* The process has used at least 5 ms of CPU time, so 1 ns is long past. A value of 0 would
       disarm the timer instead. */
    s = its(1, 0);
    if (timer_settime(id, TIMER_ABSTIME, &s, NULL))
        return usr_fail("timer_settime: %s", strerror(errno));
    sigpending(&pend);
    if (!sigismember(&pend, SIGUSR1))
        return usr_fail("an absolute expiry in the past did not fire at once");
    return NULL;
}

/* ---- interval timers ---- */

static volatile int alarms, profs, vtalrms;
/* The handlers just count. The counters are volatile because the main flow polls them while
   signals change them, and they start at 0 in each check's own process. */
static void on_alarm(int sig) { (void)sig; alarms++; }
static void on_prof(int sig) { (void)sig; profs++; }
static void on_vtalrm(int sig) { (void)sig; vtalrms++; }

static const char *check_real_itimer(void)
{
    signal(SIGALRM, on_alarm);
    /* The interval comes first and the value second. Microseconds must stay below 1000000, so this
       value is one too large. */
    struct itimerval bad = {{0, 0}, {0, 1000000}};
    if (setitimer(ITIMER_REAL, &bad, NULL) == 0 || errno != EINVAL)
        return usr_fail("1e6 us was accepted");
    /* First expiry after 5 ms, then one every 10 ms, so the third alarm is due at about 25 ms. */
    struct itimerval v = {{0, 10000}, {0, 5000}}, cur;
    if (setitimer(ITIMER_REAL, &v, NULL))
        return usr_fail("setitimer: %s", strerror(errno));
    /* SIGALRM cuts a sleep short, so the loop goes by the count and not by the time slept. */
    while (alarms < 3) {
        struct timespec d = ts_of(MS);
        nanosleep(&d, NULL);
    }
    if (getitimer(ITIMER_REAL, &cur) || cur.it_interval.tv_usec != 10000 || cur.it_value.tv_usec > 10000)
        return usr_fail("getitimer: %ld/%ld", (long)cur.it_value.tv_usec, (long)cur.it_interval.tv_usec);
    struct itimerval off = {{0, 0}, {0, 0}}, old;
    if (setitimer(ITIMER_REAL, &off, &old) || old.it_interval.tv_usec != 10000)
        return usr_fail("disarming: %s", strerror(errno));
    /* Read after disarming, so an alarm that came just before is not mistaken for a late one. The
       30 ms sleep covers three intervals of the old timer. */
    int seen = alarms;
    struct timespec d = ts_of(30 * MS);
    nanosleep(&d, NULL);
    if (alarms != seen)
        return usr_fail("a disarmed timer fired");
    /* alarm() rounds the old remainder to the nearest second, never down to 0. */
    if (alarm(10) != 0)
        return usr_fail("the first alarm() found one running");
    /* alarm(0) cancels the alarm and returns what was left. That is slightly under 10 s, which
       rounds to 10; cutting off the fraction would give 9. */
    long left = usr_syscall(NR_alarm, 0, 0, 0, 0, 0, 0);
    if (left != 10)
        return usr_fail("alarm(0) after alarm(10) gave %ld", left);
    v = (struct itimerval){{0, 0}, {0, 300000}};
    setitimer(ITIMER_REAL, &v, NULL);
    /* alarm() and ITIMER_REAL share one timer, so this reports the 300000 us set above. Rounding
       would give 0, which means that no alarm was set, so the answer is 1. */
    left = usr_syscall(NR_alarm, 0, 0, 0, 0, 0, 0);
    if (left != 1)
        return usr_fail("alarm(0) with 0.3 s left gave %ld", left);
    return NULL;
}

static const char *check_cpu_itimers(void)
{
    signal(SIGPROF, on_prof);
    signal(SIGVTALRM, on_vtalrm);
    /* The zero interval makes both timers one-shot, which the final counts of exactly 1 rely on. */
    struct itimerval p = {{0, 0}, {0, 10000}}, cur;
    if (setitimer(ITIMER_PROF, &p, NULL) || setitimer(ITIMER_VIRTUAL, &p, NULL))
        return usr_fail("setitimer: %s", strerror(errno));
    /* The value runs from the next tick on: 10 ms plus up to 4 ms. */
    if (getitimer(ITIMER_PROF, &cur) || cur.it_value.tv_usec < 10000 || cur.it_value.tv_usec > 14000)
        return usr_fail("ITIMER_PROF shows %ld us", (long)cur.it_value.tv_usec);
    long long c0 = now_ns(CLOCK_PROCESS_CPUTIME_ID);
    /* Mostly in user mode, so that virtual time grows too: the ticks that land in the
     * kernel count only as profiling time. The monotonic clock is read in the vDSO. */
    long long w0 = now_ns(CLOCK_MONOTONIC);
    /* Being volatile, the sum must really be carried out, so the compiler cannot drop the loop
       that uses up the CPU time. */
    volatile unsigned sink = 0;
    while ((!profs || !vtalrms) && now_ns(CLOCK_MONOTONIC) - w0 < 2 * SEC)
        for (unsigned i = 0; i < 20000; i++)
            sink += i;
    (void)sink;
    long long used = now_ns(CLOCK_PROCESS_CPUTIME_ID) - c0;
    if (!profs || !vtalrms)
        return usr_fail("after %lld ns of CPU time: %d SIGPROF, %d SIGVTALRM", used, profs, vtalrms);
    if (used < 10 * MS)
        return usr_fail("fired after %lld ns", used);
    /* Three times the timers' length in CPU time, enough for a timer that wrongly started again to
       show up as a second signal. */
    spin_cpu(30 * MS);
    if (profs != 1 || vtalrms != 1)
        return usr_fail("one-shot timers fired %d and %d times", profs, vtalrms);
    /* Once expired, the value must read as plain 0, without the extra tick that a running timer
       shows. */
    if (getitimer(ITIMER_PROF, &cur) || cur.it_value.tv_sec || cur.it_value.tv_usec)
        return usr_fail("an expired ITIMER_PROF shows %ld us", (long)cur.it_value.tv_usec);
    return NULL;
}

/* A check returns NULL when it passes and the result of usr_fail when it does not. The names are
   also what -v prints. */
static const struct usr_check checks[] = {
    {"clock ids", check_clock_ids},
    {"clock set refusals", check_clock_set_refusals},
    {"sleeps", check_sleeps},
    {"signal timer", check_signal_timer},
    {"default request", check_default_request},
    {"overruns", check_overruns},
    {"SIGEV_NONE and TIMER_ABSTIME", check_sigev_none_and_abstime},
    {"SIGEV_THREAD_ID and foreign ids", check_thread_id_and_foreign_ids},
    {"CPU timer", check_cpu_timer},
    {"real interval timer and alarm", check_real_itimer},
    {"CPU interval timers", check_cpu_itimers},
};

int main(int argc, char **argv)
{
    size_t n = sizeof checks / sizeof checks[0];
    int failed = 0;
    if (argc > 1 && !strcmp(argv[1], "-v")) {
        /* One at a time, named: to find a check that hangs. */
        for (size_t i = 0; i < n; i++) {
            /* Written straight to descriptor 2 before the check starts, so if one hangs, its name
               is the last one shown. */
            dprintf(2, "timers: %s\n", checks[i].name);
            /* Running the checks one by one and adding up the results gives the same kind of total
               as the single call below. */
            failed += usr_run_checks(&checks[i], 1, "timers");
        }
    } else {
        failed = usr_run_checks(checks, n, "timers");
    }
    if (failed)
        printf("timers: %d of %u checks failed\n", failed, (unsigned)n);
    else
        printf("timers: all %u checks passed\n", (unsigned)n);
    /* An exit status keeps 8 bits, which is ample for the number of checks in the table. */
    return failed;
}
