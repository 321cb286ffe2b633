/* /bin/ipcck's POSIX message-queue checks, through the C library's mq_* calls (and the 64-bit
 * time calls directly). Each runs in an IPC namespace of its own, whose mqueue instance
 * starts empty. */
#define _GNU_SOURCE
#include "ipcck.h"

#include <varnu/mqueue.h>

#include <errno.h>
#include <fcntl.h>
#include <mqueue.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define NR_MQ_TIMEDSEND64 418
#define NR_MQ_TIMEDRECEIVE64 419

static mqd_t open_queue(const char *name, long maxmsg, long msgsize)
{
    struct mq_attr attr = {0};
    attr.mq_maxmsg = maxmsg;
    attr.mq_msgsize = msgsize;
    return mq_open(name, O_CREAT | O_RDWR, 0600, maxmsg ? &attr : NULL);
}

/* A queue of four 16-byte messages whose notification is SIGUSR1 (held blocked in `usr1`)
 * with `value`; the queue, or -1 with errno. */
static mqd_t open_notified_queue(const char *name, int value, sigset_t *usr1, struct sigevent *ev)
{
    mqd_t q = open_queue(name, 4, 16);
    if (q < 0)
        return q;
    sigemptyset(usr1);
    sigaddset(usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, usr1, NULL);
    memset(ev, 0, sizeof(*ev));
    ev->sigev_notify = SIGEV_SIGNAL;
    ev->sigev_signo = SIGUSR1;
    ev->sigev_value.sival_int = value;
    return mq_notify(q, ev) ? -1 : q;
}

static const char *mq_defaults_and_limits(void)
{
    mqd_t q = open_queue("/plain", 0, 0);
    struct mq_attr a;
    if (q < 0 || mq_getattr(q, &a))
        return usr_fail("mq_open without attributes: %s", strerror(errno));
    if (a.mq_maxmsg != 10 || a.mq_msgsize != 8192 || a.mq_curmsgs != 0 || a.mq_flags != 0)
        return usr_fail("defaults %ld/%ld", a.mq_maxmsg, a.mq_msgsize);
    /* Beyond msg_max only with CAP_SYS_RESOURCE (root here, with room in its byte limit). */
    struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_MSGQUEUE, &unlimited))
        return usr_fail("RLIMIT_MSGQUEUE: %s", strerror(errno));
    mqd_t big = open_queue("/big", 65536, 16);
    if (big < 0)
        return usr_fail("65536/16 as root: %s", strerror(errno));
    if (open_queue("/bigger", 65537, 16) >= 0 || errno != EINVAL)
        return usr_fail("65537 messages were accepted");
    if (open_queue("/zero", 0, 0) < 0 || open_queue("/neg", -1, 1) >= 0 || errno != EINVAL)
        return usr_fail("a negative maxmsg");
    /* The existing name: O_EXCL refuses it, access mode 3 is invalid. */
    if (mq_open("/plain", O_CREAT | O_EXCL | O_RDWR, 0600, NULL) >= 0 || errno != EEXIST)
        return usr_fail("O_CREAT|O_EXCL on an existing queue");
    if (mq_open("/plain", 3) >= 0 || errno != EINVAL)
        return usr_fail("access mode 3");
    if (mq_open("/missing", O_RDWR) >= 0 || errno != ENOENT)
        return usr_fail("a missing queue");
    if (mq_unlink("/missing") == 0 || errno != ENOENT)
        return usr_fail("unlinking a missing queue");
    /* An unprivileged user: the byte limit counts, and maxmsg stays within msg_max. */
    struct rlimit small = {100000, 100000};
    if (setrlimit(RLIMIT_MSGQUEUE, &small) || setgid(1000) || setuid(1000))
        return usr_fail("becoming uid 1000: %s", strerror(errno));
    if (open_queue("/u1", 65536, 16) >= 0 || errno != EINVAL)
        return usr_fail("65536/16 without CAP_SYS_RESOURCE: %s", strerror(errno));
    if (open_queue("/u2", 10, 8192) < 0)
        return usr_fail("a default-sized queue: %s", strerror(errno));
    if (open_queue("/u3", 10, 8192) >= 0 || errno != EMFILE)
        return usr_fail("the second one over the byte limit: %s", strerror(errno));
    return NULL;
}

static const char *mq_queue_count_limit(void)
{
    if (setgid(1000) || setuid(1000))
        return usr_fail("becoming uid 1000: %s", strerror(errno));
    char name[16];
    for (int i = 0; i < 256; i++) {
        snprintf(name, sizeof name, "/q%d", i);
        mqd_t q = open_queue(name, 1, 1);
        if (q < 0)
            return usr_fail("queue %d: %s", i, strerror(errno));
        close(q);
    }
    if (open_queue("/q256", 1, 1) >= 0 || errno != ENOSPC)
        return usr_fail("the 257th queue: %s", strerror(errno));
    /* Unlinking one makes room again. */
    if (mq_unlink("/q17") || open_queue("/q256", 1, 1) < 0)
        return usr_fail("a queue after an unlink: %s", strerror(errno));
    return NULL;
}

static const char *mq_priority_order(void)
{
    mqd_t q = open_queue("/prio", 10, 16);
    if (q < 0)
        return usr_fail("mq_open: %s", strerror(errno));
    const unsigned prios[] = {5, 9, 5, 1};
    const char *texts[] = {"five", "nine", "five again", "one"};
    for (int i = 0; i < 4; i++)
        if (mq_send(q, texts[i], strlen(texts[i]), prios[i]))
            return usr_fail("mq_send %d: %s", i, strerror(errno));
    const char *want[] = {"nine", "five", "five again", "one"};
    const unsigned want_prio[] = {9, 5, 5, 1};
    for (int i = 0; i < 4; i++) {
        char buf[16];
        unsigned prio = 99;
        ssize_t n = mq_receive(q, buf, sizeof buf, &prio);
        if (n != (ssize_t)strlen(want[i]) || memcmp(buf, want[i], (size_t)n) || prio != want_prio[i])
            return usr_fail("message %d: %.*s at %u", i, n > 0 ? (int)n : 0, buf, prio);
    }
    if (mq_send(q, "x", 1, MQ_PRIORITY_LIMIT) == 0 || errno != EINVAL)
        return usr_fail("priority 32768 was accepted");
    if (mq_send(q, "0123456789abcdefX", 17, 0) == 0 || errno != EMSGSIZE)
        return usr_fail("a message longer than msgsize");
    char small[8];
    if (mq_receive(q, small, sizeof small, NULL) >= 0 || errno != EMSGSIZE)
        return usr_fail("a buffer shorter than msgsize");
    return NULL;
}

static const char *mq_direct_handover(void)
{
    sigset_t usr1;
    struct sigevent ev;
    mqd_t q = open_notified_queue("/hand", 0, &usr1, &ev);
    if (q < 0)
        return usr_fail("mq_open or mq_notify: %s", strerror(errno));
    pid_t c = fork();
    if (c == 0) {
        char buf[16];
        unsigned prio;
        ssize_t n = mq_receive(q, buf, sizeof buf, &prio);
        _exit(n == 3 && prio == 7 && !memcmp(buf, "abc", 3) ? 0 : 1);
    }
    if (wait_sleeping(c))
        return usr_fail("the receiver does not sleep");
    if (mq_send(q, "abc", 3, 7))
        return usr_fail("mq_send: %s", strerror(errno));
    struct mq_attr a;
    if (mq_getattr(q, &a) || a.mq_curmsgs != 0)
        return usr_fail("the handed-over message was queued: %ld", a.mq_curmsgs);
    if (child_status(c) != 0)
        return usr_fail("the receiver got something else");
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGUSR1))
        return usr_fail("a hand-over sent the notification");
    return NULL;
}

static const char *mq_one_signal_per_transition(void)
{
    sigset_t usr1;
    struct sigevent ev;
    mqd_t q = open_notified_queue("/note", 77, &usr1, &ev);
    if (q < 0)
        return usr_fail("mq_open or mq_notify: %s", strerror(errno));
    /* One registration per queue. */
    pid_t c = fork();
    if (c == 0)
        _exit(mq_notify(q, &ev) == 0 ? 0 : errno);
    if (child_status(c) != EBUSY)
        return usr_fail("a second registration was not EBUSY");
    if (mq_send(q, "a", 1, 0))
        return usr_fail("mq_send");
    struct timespec now = {0, 0};
    siginfo_t si;
    if (sigtimedwait(&usr1, &si, &now) != SIGUSR1)
        return usr_fail("no signal for the first message");
    if (si.si_code != SI_MESGQ || si.si_value.sival_int != 77 || si.si_pid != getpid() || si.si_uid != 0)
        return usr_fail("siginfo: code %d value %d pid %d", si.si_code, si.si_value.sival_int, (int)si.si_pid);
    /* The registration is over: neither a second message nor a refill sends another. */
    mq_send(q, "b", 1, 0);
    char buf[16];
    mq_receive(q, buf, sizeof buf, NULL);
    mq_receive(q, buf, sizeof buf, NULL);
    mq_send(q, "c", 1, 0);
    if (sigtimedwait(&usr1, &si, &now) >= 0)
        return usr_fail("a second signal without a new registration");
    mq_receive(q, buf, sizeof buf, NULL);
    /* Signal number 0 registers; its notification sends nothing but ends the registration. */
    ev.sigev_signo = 0;
    if (mq_notify(q, &ev) || mq_send(q, "d", 1, 0))
        return usr_fail("signal 0 registration");
    c = fork();
    if (c == 0)
        _exit(mq_notify(q, &ev) == 0 ? 0 : errno);
    if (child_status(c) != 0)
        return usr_fail("the registration outlived its notification");
    if (sigtimedwait(&usr1, &si, &now) >= 0)
        return usr_fail("signal 0 sent a signal");
    ev.sigev_signo = 65;
    if (mq_notify(q, &ev) == 0 || errno != EINVAL)
        return usr_fail("signal 65 was accepted");
    return NULL;
}

static const char *mq_queue_file(void)
{
    mkdir("/tmp", 0755);
    mkdir("/tmp/mq", 0755);
    if (mount("mqueue", "/tmp/mq", "mqueue", 0, NULL))
        return usr_fail("mount: %s", strerror(errno));
    mqd_t q = open_queue("/file", 4, 16);
    if (q < 0)
        return usr_fail("mq_open: %s", strerror(errno));
    char buf[128];
    if (usr_read_text("/tmp/mq/file", buf, sizeof buf) < 0)
        return usr_fail("reading the queue file: %s", strerror(errno));
    if (strcmp(buf, "QSIZE:0          NOTIFY:0     SIGNO:0     NOTIFY_PID:0     \n"))
        return usr_fail("a fresh queue reads %s", buf);
    struct sigevent ev = {0};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGUSR2;
    signal(SIGUSR2, SIG_IGN);
    if (mq_notify(q, &ev) || mq_send(q, "abc", 3, 0))
        return usr_fail("mq_notify or mq_send");
    /* The notification went out with the message: the registration is over. */
    char want[128];
    snprintf(want, sizeof want, "QSIZE:%-10lu NOTIFY:%-5d SIGNO:%-5d NOTIFY_PID:%-6d\n", 3ul, 0, 0, 0);
    if (usr_read_text("/tmp/mq/file", buf, sizeof buf) < 0 || strcmp(buf, want))
        return usr_fail("after a send: %s", buf);
    mq_receive(q, buf, sizeof buf, NULL);
    if (mq_notify(q, &ev))
        return usr_fail("the second registration");
    snprintf(want, sizeof want, "QSIZE:%-10lu NOTIFY:%-5d SIGNO:%-5d NOTIFY_PID:%-6d\n", 0ul, 0, SIGUSR2, (int)getpid());
    if (usr_read_text("/tmp/mq/file", buf, sizeof buf) < 0 || strcmp(buf, want))
        return usr_fail("registered: %s", buf);
    /* Closing the owner's descriptor ends the registration. */
    close(q);
    if (usr_read_text("/tmp/mq/file", buf, sizeof buf) < 0 || strstr(buf, "NOTIFY_PID:0 ") == NULL)
        return usr_fail("after close: %s", buf);
    /* open(2) with O_CREAT on the mounted instance makes a queue mq_open finds. */
    int fd = open("/tmp/mq/made", O_CREAT | O_RDWR, 0600);
    if (fd < 0)
        return usr_fail("open(O_CREAT) in the instance: %s", strerror(errno));
    close(fd);
    mqd_t made = mq_open("/made", O_RDWR);
    struct mq_attr a;
    if (made < 0 || mq_getattr(made, &a) || a.mq_maxmsg != 10)
        return usr_fail("the queue open(2) made");
    struct stat st;
    if (stat("/tmp/mq", &st) || (st.st_mode & 07777) != 01777 || st.st_size != 40 + 2 * 20)
        return usr_fail("the root: mode %o size %lld", st.st_mode & 07777, (long long)st.st_size);
    if (mq_unlink("/file") || stat("/tmp/mq/file", &st) == 0)
        return usr_fail("mq_unlink left the file");
    return NULL;
}

static const char *mq_deadlines(void)
{
    mqd_t q = open_queue("/dead", 1, 8);
    if (q < 0)
        return usr_fail("mq_open: %s", strerror(errno));
    struct timespec past = {1, 0};
    char buf[8];
    if (mq_timedreceive(q, buf, sizeof buf, NULL, &past) >= 0 || errno != ETIMEDOUT)
        return usr_fail("an empty queue with a past deadline: %s", strerror(errno));
    if (mq_send(q, "x", 1, 0))
        return usr_fail("filling the queue");
    if (mq_timedsend(q, "y", 1, 0, &past) == 0 || errno != ETIMEDOUT)
        return usr_fail("a full queue with a past deadline: %s", strerror(errno));
    struct timespec bad = {1, 1000000000};
    if (mq_timedsend(q, "y", 1, 0, &bad) == 0 || errno != EINVAL)
        return usr_fail("a deadline of 10^9 nanoseconds");
    /* A deadline ahead: the wait ends at it. */
    struct timespec t0, t1, soon;
    clock_gettime(CLOCK_REALTIME, &t0);
    soon = t0;
    soon.tv_nsec += 20000000;
    if (soon.tv_nsec >= 1000000000) {
        soon.tv_sec++;
        soon.tv_nsec -= 1000000000;
    }
    if (mq_timedsend(q, "y", 1, 0, &soon) == 0 || errno != ETIMEDOUT)
        return usr_fail("a near deadline: %s", strerror(errno));
    clock_gettime(CLOCK_REALTIME, &t1);
    if ((t1.tv_sec - t0.tv_sec) * 1000000000LL + (t1.tv_nsec - t0.tv_nsec) < 20000000)
        return usr_fail("the wait ended before its deadline");
    /* The 64-bit time calls: a 64-bit past deadline, then a receive without one. */
    long long past64[2] = {1, 0};
    long r = usr_syscall(NR_MQ_TIMEDSEND64, q, (long)"z", 1, 0, (long)past64, 0);
    if (r != -ETIMEDOUT)
        return usr_fail("418 with a past deadline: %ld", r);
    unsigned prio = 5;
    r = usr_syscall(NR_MQ_TIMEDRECEIVE64, q, (long)buf, sizeof buf, (long)&prio, 0, 0);
    if (r != 1 || buf[0] != 'x' || prio != 0)
        return usr_fail("419: %ld", r);
    return NULL;
}

static const char *mq_nonblocking_per_descriptor(void)
{
    mqd_t a = open_queue("/nb", 2, 8);
    mqd_t b = mq_open("/nb", O_RDWR);
    if (a < 0 || b < 0)
        return usr_fail("mq_open");
    struct mq_attr set = {0}, got;
    set.mq_flags = O_NONBLOCK;
    set.mq_maxmsg = 99;
    if (mq_setattr(a, &set, NULL) || mq_getattr(a, &got) || got.mq_flags != O_NONBLOCK || got.mq_maxmsg != 2)
        return usr_fail("the first descriptor: flags %ld maxmsg %ld", got.mq_flags, got.mq_maxmsg);
    if (mq_getattr(b, &got) || got.mq_flags != 0)
        return usr_fail("the second descriptor took the flag");
    char buf[8];
    if (mq_receive(a, buf, sizeof buf, NULL) >= 0 || errno != EAGAIN)
        return usr_fail("a non-blocking receive on an empty queue");
    set.mq_flags = 0x1;
    if (mq_setattr(a, &set, NULL) == 0 || errno != EINVAL)
        return usr_fail("a flag other than O_NONBLOCK");
    int ro = open("/proc/self/fd/0", O_RDONLY);
    if (mq_send(ro >= 0 ? ro : 0, "x", 1, 0) == 0 || errno != EBADF)
        return usr_fail("a descriptor that is no queue");
    return NULL;
}

#define ONE(fn)                                                                             \
    static const char *fn##_ns(void) { return in_fresh_namespace(fn); }
ONE(mq_defaults_and_limits)
ONE(mq_queue_count_limit)
ONE(mq_priority_order)
ONE(mq_direct_handover)
ONE(mq_one_signal_per_transition)
ONE(mq_queue_file)
ONE(mq_deadlines)
ONE(mq_nonblocking_per_descriptor)
#undef ONE

const struct usr_check mq_checks[] = {
    {"POSIX queues: defaults and attribute limits", mq_defaults_and_limits_ns},
    {"POSIX queues: the 257th queue", mq_queue_count_limit_ns},
    {"POSIX queues: priority order", mq_priority_order_ns},
    {"POSIX queues: a blocked receiver is handed the message", mq_direct_handover_ns},
    {"POSIX queues: one signal per empty-to-non-empty step", mq_one_signal_per_transition_ns},
    {"POSIX queues: the queue file and the mounted instance", mq_queue_file_ns},
    {"POSIX queues: deadlines", mq_deadlines_ns},
    {"POSIX queues: O_NONBLOCK per descriptor", mq_nonblocking_per_descriptor_ns},
};
const size_t mq_check_count = sizeof mq_checks / sizeof mq_checks[0];
