/* /bin/remoteck: another process's memory through /proc/PID/mem, and mremap's refusals.
 *
 * A process reads and writes its own memory through /proc/self/mem; root reads and writes a
 * child's; a process that gave up root is refused another user's memory with EACCES but keeps
 * its own; an mremap whose old range wraps past the top of the address space, or whose old
 * length rounds up to 0, fails with EINVAL and leaves the target mapping as it was.
 * It prints one line per failure and "remoteck: all N checks passed" (or "remoteck: F of N
 * checks failed") and exits with the number of failures. */
#define _GNU_SOURCE
#include "usrlib.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#define PAGE 4096
#define NR_MREMAP 163

static volatile unsigned shared_word = 0x1111;

static off_t addr_of(const volatile void *p) { return (off_t)(uintptr_t)p; }

static const char *own_memory_through_self_mem(void)
{
    int fd = open("/proc/self/mem", O_RDWR);
    if (fd < 0)
        return usr_fail("open /proc/self/mem: %s", strerror(errno));
    unsigned v = 0;
    if (pread(fd, &v, sizeof(v), addr_of(&shared_word)) != sizeof(v) || v != 0x1111)
        return usr_fail("read back %#x", v);
    v = 0x2222;
    if (pwrite(fd, &v, sizeof(v), addr_of(&shared_word)) != sizeof(v))
        return usr_fail("write: %s", strerror(errno));
    close(fd);
    if (shared_word != 0x2222)
        return usr_fail("the write did not land: %#x", shared_word);
    return NULL;
}

/* A child that sets the word, says so, waits for a byte and exits 0 when the word then
 * holds `expect`. */
static pid_t waiting_child(int *go, unsigned value, unsigned expect)
{
    int ready[2], wake[2];
    if (pipe(ready) || pipe(wake))
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        shared_word = value;
        char c = 0;
        if (write(ready[1], &c, 1) != 1 || read(wake[0], &c, 1) != 1)
            _exit(2);
        _exit(shared_word == expect ? 0 : 1);
    }
    char c;
    if (pid < 0 || read(ready[0], &c, 1) != 1)
        return -1;
    close(ready[0]);
    close(ready[1]);
    close(wake[0]);
    *go = wake[1];
    return pid;
}

static int finish(pid_t pid, int go)
{
    char c = 0;
    int st = 0;
    if (write(go, &c, 1) != 1)
        return -1;
    close(go);
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
        return -1;
    return WEXITSTATUS(st);
}

static const char *root_reaches_a_child(void)
{
    int go;
    pid_t pid = waiting_child(&go, 0x3333, 0x4444);
    if (pid < 0)
        return usr_fail("no child");
    char path[32];
    snprintf(path, sizeof(path), "/proc/%d/mem", (int)pid);
    int fd = open(path, O_RDWR);
    if (fd < 0)
        return usr_fail("open %s: %s", path, strerror(errno));
    unsigned v = 0;
    ssize_t n = pread(fd, &v, sizeof(v), addr_of(&shared_word));
    unsigned w = 0x4444;
    ssize_t m = pwrite(fd, &w, sizeof(w), addr_of(&shared_word));
    close(fd);
    int st = finish(pid, go);
    if (n != sizeof(v) || v != 0x3333)
        return usr_fail("read %zd bytes: %#x", n, v);
    if (m != sizeof(w) || st != 0)
        return usr_fail("write of %zd bytes, child status %d", m, st);
    return NULL;
}

static const char *unprivileged_opener_is_refused(void)
{
    int go;
    pid_t target = waiting_child(&go, 0x5555, 0x5555);
    if (target < 0)
        return usr_fail("no child");
    pid_t opener = fork();
    if (opener == 0) {
        if (setgid(1000) || setuid(1000))
            _exit(10);
        /* The identity change made it non-dumpable, which gives its own /proc files to
         * root: it asks to stay dumpable. */
        prctl(PR_SET_DUMPABLE, 1);
        char path[32];
        snprintf(path, sizeof(path), "/proc/%d/mem", (int)target);
        int fd = open(path, O_RDONLY);
        if (fd >= 0)
            _exit(11);
        if (errno != EACCES)
            _exit(12);
        /* Its own memory stays open to it. */
        fd = open("/proc/self/mem", O_RDONLY);
        unsigned v = 0;
        if (fd < 0 || pread(fd, &v, sizeof(v), addr_of(&shared_word)) != sizeof(v))
            _exit(13);
        _exit(0);
    }
    int st = 0;
    if (opener < 0 || waitpid(opener, &st, 0) != opener || !WIFEXITED(st))
        return usr_fail("the opener did not exit");
    int target_st = finish(target, go);
    if (WEXITSTATUS(st))
        return usr_fail("opener step %d failed (10 ids, 11 opened, 12 other error, 13 own mem)",
                        WEXITSTATUS(st));
    if (target_st != 0)
        return usr_fail("target status %d", target_st);
    return NULL;
}

static const char *mremap_refusals_change_nothing(void)
{
    char *target = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    char *shared = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (target == MAP_FAILED || shared == MAP_FAILED)
        return usr_fail("mmap: %s", strerror(errno));
    memset(target, 'T', PAGE);
    /* The old range runs from the last page past the top: it cannot hold a region, and the
     * target range must not be unmapped for it. */
    long r = usr_syscall(NR_MREMAP, (long)0xfffff000ul, 3 * PAGE, PAGE, MREMAP_MAYMOVE | MREMAP_FIXED,
                         (long)target, 0);
    if (r != -EINVAL)
        return usr_fail("wrapping old range gave %ld", r);
    r = usr_syscall(NR_MREMAP, (long)0xfffff000ul, 2 * PAGE, 2 * PAGE, MREMAP_MAYMOVE | MREMAP_FIXED,
                    (long)target, 0);
    if (r != -EFAULT)
        return usr_fail("wrapping old range of the new length gave %ld", r);
    if (target[0] != 'T' || target[PAGE - 1] != 'T')
        return usr_fail("the target mapping changed");
    /* A length within a page of 4 GiB is no request to duplicate the shared mapping. */
    r = usr_syscall(NR_MREMAP, (long)shared, -100L, PAGE, MREMAP_MAYMOVE, 0, 0);
    if (r != -EINVAL)
        return usr_fail("old length rounding to 0 gave %#lx", (unsigned long)r);
    return NULL;
}

int main(void)
{
    static const struct usr_check checks[] = {
        {"own memory through /proc/self/mem", own_memory_through_self_mem},
        {"root reaches a child's memory", root_reaches_a_child},
        {"an unprivileged opener is refused", unprivileged_opener_is_refused},
        {"mremap refusals change nothing", mremap_refusals_change_nothing},
    };
    size_t n = sizeof(checks) / sizeof(checks[0]);
    int failed = usr_run_checks(checks, n, "remoteck");
    if (failed)
        printf("remoteck: %d of %u checks failed\n", failed, (unsigned)n);
    else
        printf("remoteck: all %u checks passed\n", (unsigned)n);
    return failed;
}
