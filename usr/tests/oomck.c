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
 * "oomck forks UID N SECONDS" (as root): a child takes RLIMIT_NPROC N, becomes the
 * unprivileged UID and forks until the user has N processes; the next fork must fail with
 * EAGAIN. Then every one of them retries fork for SECONDS seconds, each try refused at once,
 * while this process samples /proc/meminfo's KernelStack. A refused child was never visible
 * to anyone, so what it held must be back before the next try: the figure may grow by no
 * more than the N processes' own stacks, nothing may be killed (oom_kill), and every process
 * of the user must end by itself.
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
#include <time.h>
#include <sys/mman.h>
#include <sys/resource.h>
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

/* Shared between this process and every process of the user. */
struct fork_board {
    volatile int stop;        /* set by the sampler: the loops end */
    volatile int ready;       /* processes of the user that reached their loop */
    volatile int stopped;     /* processes of the user that left it */
    volatile int made;        /* processes of the user, once all are made */
    volatile int past_limit;  /* errno of the fork past the limit (0: it succeeded) */
    volatile long refused;    /* forks refused with EAGAIN */
    volatile long other;      /* forks refused with anything else, or that made a process */
    volatile int other_errno; /* the errno of the last of those (0: a process was made) */
    volatile int short_errno; /* why the user has fewer than N processes */
};

static void sleep_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
        ;
}

static void refuse_forks(struct fork_board *b)
{
    /* Not before the user has all its processes: a retry that got through would take a slot. */
    while (!b->made)
        sleep_ms(1);
    __atomic_add_fetch(&b->ready, 1, __ATOMIC_SEQ_CST);
    while (!b->stop) {
        pid_t p = fork();
        if (p == 0)
            _exit(0);
        if (p < 0 && errno == EAGAIN) {
            __atomic_add_fetch(&b->refused, 1, __ATOMIC_SEQ_CST);
            continue;
        }
        __atomic_add_fetch(&b->other, 1, __ATOMIC_SEQ_CST);
        b->other_errno = p < 0 ? errno : 0;
        if (p > 0)
            waitpid(p, NULL, 0);
    }
    /* None ends before all have stopped: an end would give another's retry a slot. */
    __atomic_add_fetch(&b->stopped, 1, __ATOMIC_SEQ_CST);
    while (b->stopped < b->made)
        sleep_ms(1);
}

/* The user's first process: N - 1 more, one fork past the limit, then its own loop. Exits 0
 * when every child it made exited with status 0. */
static void fork_user(struct fork_board *b, uid_t uid, int n)
{
    struct rlimit lim = {(rlim_t)n, (rlim_t)n};
    if (setrlimit(RLIMIT_NPROC, &lim) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
        printf("oomck: FAIL cannot become uid %d at RLIMIT_NPROC %d: errno %d\n", (int)uid, n, errno);
        b->made = -1;
        _exit(1);
    }
    pid_t *kids = calloc((size_t)n, sizeof(pid_t));
    int made = 0;
    while (kids && made < n - 1) {
        pid_t p = fork();
        if (p < 0) {
            b->short_errno = errno;
            break;
        }
        if (p == 0) {
            refuse_forks(b);
            _exit(0);
        }
        kids[made++] = p;
    }
    pid_t extra = fork();
    if (extra == 0)
        _exit(0);
    b->past_limit = extra < 0 ? errno : 0;
    if (extra > 0)
        waitpid(extra, NULL, 0);
    b->made = made + 1;
    refuse_forks(b);
    int bad = 0;
    for (int i = 0; i < made; i++) {
        int st = 0;
        if (waitpid(kids[i], &st, 0) != kids[i] || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            if (WIFSIGNALED(st))
                printf("oomck: process %d of the user died of signal %d\n", (int)kids[i], WTERMSIG(st));
            bad++;
        }
    }
    _exit(bad ? 1 : 0);
}

static int run_forks(uid_t uid, int n, int seconds)
{
    struct fork_board *b = mmap(NULL, sizeof *b, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (b == MAP_FAILED) {
        printf("oomck: FAIL mmap: errno %d\n", errno);
        return 1;
    }
    long kills_before = proc_value("/proc/vmstat", "oom_kill ");
    long base = proc_value("/proc/meminfo", "KernelStack:");
    check(base > 0 && kills_before >= 0, "the /proc figures", "KernelStack %ld kB, oom_kill %ld", base,
          kills_before);

    pid_t user = fork();
    if (user < 0) {
        printf("oomck: FAIL fork: errno %d\n", errno);
        return 1;
    }
    if (user == 0)
        fork_user(b, uid, n);
    /* Until every process of the user loops (or the first gave up). */
    while (b->made >= 0 && (b->made == 0 || b->ready < b->made) && waitpid(user, NULL, WNOHANG) == 0)
        sleep_ms(10);
    long refused_before = b->refused;
    long peak = base;
    for (int t = 0; t < seconds * 20; t++) {
        sleep_ms(50);
        long ks = proc_value("/proc/meminfo", "KernelStack:");
        if (ks > peak)
            peak = ks;
    }
    long refused = b->refused - refused_before;
    b->stop = 1;
    int st = 0;
    pid_t w = waitpid(user, &st, 0);
    long kills_after = proc_value("/proc/vmstat", "oom_kill ");

    printf("oomck: %d processes of uid %d; %ld forks refused while sampled; KernelStack %ld kB "
           "before, %ld kB at most\n", b->made, (int)uid, refused, base, peak);
    check(b->made == n, "processes of the user", "%d, not %d (errno %d)", b->made, n, b->short_errno);
    check(b->past_limit == EAGAIN, "the fork past the limit", "errno %d, not EAGAIN", b->past_limit);
    check(refused > n, "refusals while sampled", "%ld", refused);
    check(b->other == 0, "every retry refused with EAGAIN", "%ld were not (the last: errno %d)", b->other,
          b->other_errno);
    /* The user's own stacks, 8 KiB each, and a megabyte for the kernel's own threads. */
    long bound = base + 8L * n + 1024;
    check(peak <= bound, "KernelStack while forks are refused", "%ld kB, bound %ld kB", peak, bound);
    check(w == user && WIFEXITED(st) && WEXITSTATUS(st) == 0, "every process of the user ends by itself",
          "status 0x%x", st);
    check(kills_after == kills_before, "nothing killed", "oom_kill %ld, before %ld", kills_after, kills_before);
    return 0;
}

int main(int argc, char **argv)
{
    int broken;
    if (argc == 2 && strcmp(argv[1], "hog") == 0) {
        broken = run_hog();
    } else if (argc == 4 && strcmp(argv[1], "stream") == 0) {
        broken = run_stream(argv[2], strtol(argv[3], NULL, 10));
    } else if (argc == 5 && strcmp(argv[1], "forks") == 0) {
        setvbuf(stdout, NULL, _IONBF, 0);
        broken = run_forks((uid_t)atoi(argv[2]), atoi(argv[3]), atoi(argv[4]));
    } else {
        dprintf(2, "usage: oomck hog | oomck stream DIR MIB | oomck forks UID N SECONDS\n");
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
