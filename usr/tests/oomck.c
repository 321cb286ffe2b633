/* /bin/oomck: memory under pressure, seen from user space.
 *
 * "oomck hog": a child maps and touches anonymous memory a megabyte at a time until the
 * machine runs out; the out-of-memory killer must kill it (SIGKILL, counted once more in
 * /proc/vmstat's oom_kill), and once it is gone the free memory (/proc/meminfo's MemFree)
 * must be back within the allocator's reserves (the zones' high watermarks and per-CPU list
 * limits of /proc/zoneinfo) of what it was before the child started. On the way, with 8 MiB
 * touched, the child's /proc/PID/oom_score must exceed this process's.
 *
 * "oomck stream DIR MIB": writes a file of MIB megabytes into DIR (a tmpfs mount) and reads
 * it back twice, 64 KiB at a time, checking every byte, then removes it. The program itself
 * stays small, so when memory runs short the killer must not choose it.
 *
 * Each prints what it measured and "oomck: all N checks passed" (or "oomck: F of N checks
 * failed") and exits with the number of failures. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#define PAGE 4096
#define MIB (1024 * 1024)

static int checks, failed;

static void check(int ok, const char *what, const char *fmt, ...)
{
    checks++;
    if (ok)
        return;
    failed++;
    printf("oomck: FAIL %s: ", what);
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    printf("\n");
}

/* The value of the first line of a /proc file that starts with `key`, or -1. */
static long proc_value(const char *path, const char *key)
{
    FILE *f = fopen(path, "r");
    if (!f)
        return -1;
    char line[256];
    long v = -1;
    size_t n = strlen(key);
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, key, n) == 0) {
            v = strtol(line + n, NULL, 10);
            break;
        }
    }
    fclose(f);
    return v;
}

/* The allocator's reserves in KiB: free pages that may stay out of reach after memory came
 * back (the high watermarks) or sit on the per-CPU lists (their "high" limits). */
static long reserves_kb(void)
{
    FILE *f = fopen("/proc/zoneinfo", "r");
    if (!f)
        return -1;
    char line[256];
    long pages = 0;
    while (fgets(line, sizeof line, f)) {
        char *p = line;
        while (*p == ' ')
            p++;
        if (strncmp(p, "high", 4) == 0 && (p[4] == ' ' || p[4] == ':'))
            pages += strtol(p + 5, NULL, 10);
    }
    fclose(f);
    return pages * (PAGE / 1024);
}

static long read_score(pid_t pid)
{
    char path[64];
    if (pid)
        snprintf(path, sizeof path, "/proc/%d/oom_score", (int)pid);
    else
        snprintf(path, sizeof path, "/proc/self/oom_score");
    FILE *f = fopen(path, "r");
    if (!f)
        return -1;
    long v = -1;
    if (fscanf(f, "%ld", &v) != 1)
        v = -1;
    fclose(f);
    return v;
}

/* The child: a megabyte at a time, mapped and written page by page; after 8 MiB it tells the
 * parent and waits for the go-ahead. It never stops by itself. */
static void hog(int tell, int go)
{
    long mib = 0;
    for (;;) {
        char *p = mmap(NULL, MIB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            /* Address space exhausted before memory: that is not what is tested. */
            dprintf(1, "oomck: FAIL the hog's mmap failed after %ld MiB (errno %d)\n", mib, errno);
            _exit(3);
        }
        for (long i = 0; i < MIB; i += PAGE)
            p[i] = (char)(i / PAGE + mib);
        mib++;
        if (mib == 8) {
            char c = 'r';
            if (write(tell, &c, 1) != 1 || read(go, &c, 1) != 1)
                _exit(4);
        }
    }
}

static int run_hog(void)
{
    long free_before = proc_value("/proc/meminfo", "MemFree:");
    long kills_before = proc_value("/proc/vmstat", "oom_kill ");
    long reserve = reserves_kb();
    check(free_before > 0 && kills_before >= 0 && reserve > 0, "the /proc figures",
          "MemFree %ld kB, oom_kill %ld", free_before, kills_before);

    int tell[2], go[2];
    if (pipe(tell) || pipe(go)) {
        printf("oomck: FAIL pipe: errno %d\n", errno);
        return 1;
    }
    pid_t child = fork();
    if (child < 0) {
        printf("oomck: FAIL fork: errno %d\n", errno);
        return 1;
    }
    if (child == 0) {
        close(tell[0]);
        close(go[1]);
        hog(tell[1], go[0]);
    }
    close(tell[1]);
    close(go[0]);
    char c;
    check(read(tell[0], &c, 1) == 1, "the hog's first 8 MiB", "the hog did not report");
    long mine = read_score(0), its = read_score(child);
    check(its > mine && mine >= 0, "oom_score of the hog above this process's", "hog %ld, self %ld", its, mine);
    printf("oomck: oom_score: hog %ld, self %ld\n", its, mine);
    if (write(go[1], &c, 1) != 1)
        printf("oomck: FAIL could not let the hog go on\n");

    int status = 0;
    pid_t w = waitpid(child, &status, 0);
    check(w == child, "waitpid", "returned %ld, errno %d", (long)w, errno);
    check(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, "the hog is killed by SIGKILL",
          "status 0x%x", status);

    long free_after = proc_value("/proc/meminfo", "MemFree:");
    long kills_after = proc_value("/proc/vmstat", "oom_kill ");
    printf("oomck: MemFree before %ld kB, after %ld kB, reserves %ld kB\n", free_before, free_after, reserve);
    check(free_after >= free_before - reserve, "the memory comes back", "after %ld kB, before %ld kB",
          free_after, free_before);
    check(kills_after == kills_before + 1, "one kill counted", "oom_kill %ld, before %ld", kills_after,
          kills_before);
    return 0;
}

static unsigned char pattern(long off) { return (unsigned char)((off * 131) ^ (off >> 16) * 7 ^ 0x3c); }

static int run_stream(const char *dir, long mib)
{
    static unsigned char buf[64 * 1024];
    char path[256];
    snprintf(path, sizeof path, "%s/stream", dir);
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        printf("oomck: FAIL open %s: errno %d\n", path, errno);
        return 1;
    }
    long total = mib * MIB, bad = -1;
    for (long off = 0; off < total; off += sizeof buf) {
        for (size_t i = 0; i < sizeof buf; i++)
            buf[i] = pattern(off + (long)i);
        ssize_t n = write(fd, buf, sizeof buf);
        if (n != (ssize_t)sizeof buf) {
            check(0, "the stream's write", "at %ld: errno %d", off, errno);
            close(fd);
            unlink(path);
            return 0;
        }
    }
    for (int pass = 0; pass < 2; pass++) {
        if (lseek(fd, 0, SEEK_SET) != 0)
            break;
        for (long off = 0; off < total && bad < 0; off += sizeof buf) {
            if (read(fd, buf, sizeof buf) != (ssize_t)sizeof buf) {
                bad = off;
                break;
            }
            for (size_t i = 0; i < sizeof buf; i++)
                if (buf[i] != pattern(off + (long)i)) {
                    bad = off + (long)i;
                    break;
                }
        }
    }
    check(bad < 0, "the stream reads back what was written", "first difference at %ld", bad);
    close(fd);
    check(unlink(path) == 0, "the stream's file is removed", "errno %d", errno);
    printf("oomck: streamed %ld MiB through %s twice\n", mib, path);
    return 0;
}

int main(int argc, char **argv)
{
    int broken;
    if (argc == 2 && strcmp(argv[1], "hog") == 0) {
        broken = run_hog();
    } else if (argc == 4 && strcmp(argv[1], "stream") == 0) {
        broken = run_stream(argv[2], strtol(argv[3], NULL, 10));
    } else {
        dprintf(2, "usage: oomck hog | oomck stream DIR MIB\n");
        return 2;
    }
    if (broken)
        return 1;
    if (failed)
        printf("oomck: %d of %d checks failed\n", failed, checks);
    else
        printf("oomck: all %d checks passed\n", checks);
    return failed;
}
