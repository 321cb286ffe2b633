/* /bin/randpollck: SIGIO and poll() and select() on /dev/random when entropy comes.
 *
 * Run as root, on a board whose generator is not ready yet. A descriptor in asynchronous
 * mode gets SIGIO when a credit makes the generator ready. Then, with the readers' threshold
 * raised to 1024 bits and the input pool's count cleared, /dev/random is writable and not
 * readable: a poll (and then a select) for reading sleeps while a child credits 4096 bits
 * after a pause, and must wake with the device readable well before its five-second limit.
 * The threshold is restored at the end. It prints one line per failure and "randpollck: all
 * N checks passed" (or "randpollck: F of N checks failed") and exits with the number of
 * failures. */
#include "usrlib.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <varnu/random.h>

#define THRESHOLD "/proc/sys/kernel/random/read_wakeup_threshold"

static int credit(int fd, int bits)
{
    return ioctl(fd, RANDOM_ADD_TO_ENTROPY_COUNT, &bits);
}

static long long now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

static int write_text(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -errno;
    ssize_t n = write(fd, text, strlen(text));
    int err = n < 0 ? -errno : 0;
    close(fd);
    return err;
}

/* An empty, not readable pool: the generator ready, the threshold at 1024 bits, the count 0. */
static const char *empty_pool(int fd)
{
    for (int i = 0; i < 4; i++) {
        if (credit(fd, 4096))
            return usr_fail("crediting entropy: %s", strerror(errno));
        usleep(20000); /* the blocking pool is filled by a work item */
    }
    int err = write_text(THRESHOLD, "1024\n");
    if (err)
        return usr_fail("writing %s: %s", THRESHOLD, strerror(-err));
    if (ioctl(fd, RANDOM_ZAP_ENTROPY_COUNT))
        return usr_fail("clearing the count: %s", strerror(errno));
    struct pollfd p = {fd, POLLIN | POLLOUT, 0};
    if (poll(&p, 1, 0) != 1 || p.revents != POLLOUT)
        return usr_fail("the cleared pool polls as 0x%x, not writable only", p.revents);
    return NULL;
}

/* A child that credits 4096 bits after 200 ms. */
static pid_t credit_later(int fd)
{
    pid_t pid = fork();
    if (pid == 0) {
        usleep(200000);
        _exit(credit(fd, 4096) ? 1 : 0);
    }
    return pid;
}

static const char *wait_for(int fd, int use_select)
{
    const char *why = empty_pool(fd);
    if (why)
        return why;
    pid_t child = credit_later(fd);
    if (child < 0)
        return usr_fail("fork: %s", strerror(errno));
    long long start = now_ms();
    int n, readable;
    if (use_select) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(fd, &rd);
        struct timeval limit = {5, 0};
        n = select(fd + 1, &rd, NULL, NULL, &limit);
        readable = n == 1 && FD_ISSET(fd, &rd);
    } else {
        struct pollfd p = {fd, POLLIN, 0};
        n = poll(&p, 1, 5000);
        readable = n == 1 && (p.revents & POLLIN);
    }
    long long took = now_ms() - start;
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status))
        return usr_fail("the child's credit failed (status 0x%x)", status);
    if (!readable)
        return usr_fail("%s gave %d after %lld ms: not woken by the credit", use_select ? "select" : "poll", n, took);
    if (took >= 4000)
        return usr_fail("%s woke only after %lld ms", use_select ? "select" : "poll", took);
    return NULL;
}

static volatile sig_atomic_t sigios;

static void on_sigio(int sig)
{
    (void)sig;
    sigios++;
}

/* The generator is not ready on a board at rest: a descriptor in asynchronous mode gets
 * SIGIO when a credit makes it ready. */
static const char *sigio_when_ready(void)
{
    char byte;
    if (getrandom(&byte, 1, GRND_NONBLOCK) != -1 || errno != EAGAIN)
        return "the generator was ready before the check";
    int fd = open("/dev/random", O_RDWR);
    if (fd < 0)
        return usr_fail("open /dev/random: %s", strerror(errno));
    signal(SIGIO, on_sigio);
    if (fcntl(fd, F_SETOWN, getpid()) || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_ASYNC))
        return usr_fail("asynchronous mode: %s", strerror(errno));
    if (credit(fd, 4096))
        return usr_fail("crediting entropy: %s", strerror(errno));
    for (int i = 0; i < 50 && !sigios; i++)
        usleep(10000);
    close(fd);
    if (getrandom(&byte, 1, GRND_NONBLOCK) != 1)
        return "the generator is not ready after the credit";
    if (!sigios)
        return "no SIGIO came when the generator became ready";
    return NULL;
}

static char saved_threshold[32];

static const char *with_device(int use_select)
{
    int fd = open("/dev/random", O_RDWR);
    if (fd < 0)
        return usr_fail("open /dev/random: %s", strerror(errno));
    const char *why = wait_for(fd, use_select);
    close(fd);
    return why;
}

static const char *poll_wakes(void) { return with_device(0); }
static const char *select_wakes(void) { return with_device(1); }

static const struct usr_check checks[] = {
    {"sigio when ready", sigio_when_ready},
    {"poll wakes", poll_wakes},
    {"select wakes", select_wakes},
};

int main(void)
{
    int fd = open(THRESHOLD, O_RDONLY);
    ssize_t len = fd < 0 ? -1 : read(fd, saved_threshold, sizeof saved_threshold - 1);
    if (fd >= 0)
        close(fd);
    if (len <= 0) {
        printf("randpollck: cannot read %s\n", THRESHOLD);
        return 1;
    }
    size_t n = sizeof checks / sizeof checks[0];
    int failed = usr_run_checks(checks, n, "randpollck");
    if (write_text(THRESHOLD, saved_threshold)) {
        printf("randpollck: cannot restore %s\n", THRESHOLD);
        failed++;
    }
    if (failed)
        printf("randpollck: %d of %u checks failed\n", failed, (unsigned)n);
    else
        printf("randpollck: all %u checks passed\n", (unsigned)n);
    return failed;
}
