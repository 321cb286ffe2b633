/* /bin/commitck: the commit charge ("Committed_AS" of /proc/meminfo) under the strict policy.
 *
 * The program switches vm.overcommit_memory to 2 for its run and puts the old value back at
 * the end. Each check runs in a child process of its own. The balance table does something
 * that charges and then undoes it (fork and exit, fork and exec, a fork that skips a
 * do-not-copy region, mremap growing, shrinking and moving, mprotect making a read-only
 * range writable, brk, a split munmap, shared anonymous memory, a System V segment) a few
 * hundred times over, and the counter must be back where it started. The limit checks map
 * most of what may still be committed and expect a fork that would copy it to fail with
 * ENOMEM, the counter unchanged; and an allocation refused before a few hundred fork and exit
 * cycles must still be refused after them. It prints "commitck: all N checks passed" (or
 * "commitck: F of N checks failed") and exits with the number of failures. */
#define _GNU_SOURCE
#include "usrlib.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#define PAGE 4096ul
#define NR_BRK 45
#define NR_MREMAP 163
#define MREMAP_MAYMOVE 1
#define MREMAP_FIXED 2
#define ROUNDS 300

/* A field of /proc/meminfo in kB, or -1. Reads into static memory: nothing here may allocate
 * between two readings, or the reading would count the allocator's own mappings. */
static long meminfo_kb(const char *field)
{
    static char buf[4096];
    if (usr_read_text("/proc/meminfo", buf, sizeof buf) <= 0)
        return -1;
    size_t len = strlen(field);
    for (char *line = buf; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : NULL) {
        if (!strncmp(line, field, len) && line[len] == ':')
            return strtol(line + len + 1, NULL, 10);
    }
    return -1;
}

static long committed(void) { return meminfo_kb("Committed_AS"); }

/* What may still be committed, in bytes, rounded down to pages. */
static unsigned long headroom(void)
{
    long limit = meminfo_kb("CommitLimit"), used = committed();
    return limit > used ? (unsigned long)(limit - used) * 1024 & ~(PAGE - 1) : 0;
}

static int wait_exit(pid_t pid)
{
    int status;
    pid_t w;
    while ((w = waitpid(pid, &status, 0)) < 0 && errno == EINTR)
        ;
    return w == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static void *map_anon(unsigned long len, int prot, int flags)
{
    void *p = mmap(NULL, len, prot, flags | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? NULL : p;
}

/* ---- what each balance check does once; NULL when it went as expected ---- */

static const char *fork_and_exit(void)
{
    pid_t pid = fork();
    if (pid < 0)
        return usr_fail("fork: %s", strerror(errno));
    if (pid == 0)
        _exit(0);
    return wait_exit(pid) == 0 ? NULL : "the child did not exit with 0";
}

static const char *fork_and_exec(void)
{
    pid_t pid = fork();
    if (pid < 0)
        return usr_fail("fork: %s", strerror(errno));
    if (pid == 0) {
        execl("/bin/true", "true", (char *)NULL);
        _exit(127);
    }
    return wait_exit(pid) == 0 ? NULL : "/bin/true did not exit with 0";
}

/* A fork and exit with a region of `flags` mapped (and advised, when advice is not 0). */
static const char *fork_with_region(int flags, int advice)
{
    unsigned long len = 48 * PAGE;
    char *p = map_anon(len, PROT_READ | PROT_WRITE, flags);
    if (!p)
        return usr_fail("mmap: %s", strerror(errno));
    p[0] = 1;
    if (advice && madvise(p, len, advice))
        return usr_fail("madvise: %s", strerror(errno));
    const char *why = fork_and_exit();
    munmap(p, len);
    return why;
}

static const char *fork_without_dontfork_region(void) { return fork_with_region(MAP_PRIVATE, MADV_DONTFORK); }
static const char *shared_anon_and_fork(void) { return fork_with_region(MAP_SHARED, 0); }

static const char *mremap_grow_shrink_move(void)
{
    unsigned long len = 16 * PAGE;
    char *p = map_anon(len, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    if (!p)
        return usr_fail("mmap: %s", strerror(errno));
    p[0] = 1;
    /* Grown where it may move, shrunk in place, then moved to a fixed spot split from a
     * reserved range, so that the move leaves a region on either side of the old place. */
    long r = usr_syscall(NR_MREMAP, (long)p, (long)len, (long)(4 * len), MREMAP_MAYMOVE, 0, 0);
    if (r < 0 && r > -4096)
        return usr_fail("mremap grow: %s", strerror((int)-r));
    p = (char *)r;
    r = usr_syscall(NR_MREMAP, (long)p, (long)(4 * len), (long)(2 * len), 0, 0, 0);
    if (r != (long)p)
        return usr_fail("mremap shrink: %ld", r);
    char *target = map_anon(8 * len, PROT_NONE, MAP_PRIVATE);
    if (!target)
        return usr_fail("mmap target: %s", strerror(errno));
    r = usr_syscall(NR_MREMAP, (long)(p + PAGE), (long)(len / 2), (long)len, MREMAP_MAYMOVE | MREMAP_FIXED,
                    (long)(target + 2 * len), 0);
    if (r != (long)(target + 2 * len))
        return usr_fail("mremap move: %ld", r);
    munmap(p, 2 * len);
    munmap(target, 8 * len);
    return NULL;
}

static const char *mprotect_to_writable(void)
{
    unsigned long len = 32 * PAGE;
    char *p = map_anon(len, PROT_READ, MAP_PRIVATE);
    if (!p)
        return usr_fail("mmap: %s", strerror(errno));
    /* Writable in part (the region splits), read-only again, then writable whole. */
    if (mprotect(p + 4 * PAGE, 8 * PAGE, PROT_READ | PROT_WRITE) || mprotect(p + 4 * PAGE, 8 * PAGE, PROT_READ) ||
        mprotect(p, len, PROT_READ | PROT_WRITE))
        return usr_fail("mprotect: %s", strerror(errno));
    p[len - 1] = 1;
    munmap(p, len);
    return NULL;
}

static const char *brk_up_and_down(void)
{
    long start = usr_syscall(NR_BRK, 0, 0, 0, 0, 0, 0);
    long up = usr_syscall(NR_BRK, start + 40 * (long)PAGE, 0, 0, 0, 0, 0);
    if (up != start + 40 * (long)PAGE)
        return usr_fail("brk up: %ld from %ld", up, start);
    ((char *)start)[PAGE] = 1;
    if (usr_syscall(NR_BRK, start, 0, 0, 0, 0, 0) != start)
        return "brk down";
    return NULL;
}

static const char *munmap_middle(void)
{
    unsigned long len = 24 * PAGE;
    char *p = map_anon(len, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    if (!p)
        return usr_fail("mmap: %s", strerror(errno));
    if (munmap(p + 8 * PAGE, 8 * PAGE))
        return usr_fail("munmap: %s", strerror(errno));
    munmap(p, len);
    return NULL;
}

static const char *sysv_segment(void)
{
    int id = shmget(IPC_PRIVATE, 48 * PAGE, IPC_CREAT | 0600);
    if (id < 0)
        return usr_fail("shmget: %s", strerror(errno));
    char *p = shmat(id, NULL, 0);
    if (p == (char *)-1)
        return usr_fail("shmat: %s", strerror(errno));
    p[0] = 1;
    const char *why = fork_and_exit();
    shmdt(p);
    shmctl(id, IPC_RMID, NULL);
    return why;
}

static const struct {
    const char *name;
    const char *(*once)(void);
} balance[] = {
    {"fork and exit", fork_and_exit},
    {"fork and exec", fork_and_exec},
    {"fork past a do-not-copy region", fork_without_dontfork_region},
    {"mremap grow, shrink and move", mremap_grow_shrink_move},
    {"mprotect to writable", mprotect_to_writable},
    {"brk up and down", brk_up_and_down},
    {"munmap of a middle", munmap_middle},
    {"shared anonymous memory and fork", shared_anon_and_fork},
    {"System V segment and fork", sysv_segment},
};

/* Every operation, done ROUNDS times, leaves the counter where it was. */
static const char *check_balance(void)
{
    /* The first round maps what the C library and the process itself map on first use. */
    for (size_t i = 0; i < sizeof balance / sizeof balance[0]; i++) {
        const char *why = balance[i].once();
        if (why)
            return usr_fail("%s: %s", balance[i].name, why);
    }
    for (size_t i = 0; i < sizeof balance / sizeof balance[0]; i++) {
        long before = committed();
        for (int round = 0; round < ROUNDS; round++) {
            const char *why = balance[i].once();
            if (why)
                return usr_fail("%s (round %d): %s", balance[i].name, round, why);
        }
        long after = committed();
        if (before < 0 || after != before)
            return usr_fail("%s: Committed_AS %ld kB before %d rounds, %ld kB after", balance[i].name, before,
                            ROUNDS, after);
    }
    return NULL;
}

/* A private writable mapping of most of the headroom: a fork that would copy it is refused
 * with ENOMEM and charges nothing; without it the same fork goes through. */
static const char *check_fork_over_limit(void)
{
    unsigned long room = headroom();
    unsigned long len = room / 10 * 6 & ~(PAGE - 1);
    if (len < 64 * PAGE)
        return usr_fail("only %lu bytes may be committed", room);
    char *p = map_anon(len, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    if (!p)
        return usr_fail("mmap of %lu bytes of %lu: %s", len, room, strerror(errno));
    long before = committed();
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    if (pid > 0) {
        wait_exit(pid);
        return usr_fail("a fork copying %lu bytes with %lu left was allowed", len, headroom() + len);
    }
    if (errno != ENOMEM)
        return usr_fail("fork: %s, not ENOMEM", strerror(errno));
    long after = committed();
    if (after != before)
        return usr_fail("the refused fork moved Committed_AS from %ld kB to %ld kB", before, after);
    munmap(p, len);
    return fork_and_exit();
}

/* An allocation refused at the start is still refused after ROUNDS fork and exit cycles. */
static const char *check_refusal_holds(void)
{
    unsigned long len = headroom() + 4 * 1024 * 1024;
    void *p = map_anon(len, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    if (p)
        return usr_fail("%lu bytes past the limit were allowed at the start", len);
    for (int round = 0; round < ROUNDS; round++) {
        const char *why = fork_and_exit();
        if (why)
            return why;
    }
    p = map_anon(len, PROT_READ | PROT_WRITE, MAP_PRIVATE);
    if (p)
        return usr_fail("%lu bytes past the limit were allowed after %d forks", len, ROUNDS);
    return NULL;
}

static const struct usr_check checks[] = {
    {"operations leave the commit charge where it was", check_balance},
    {"a fork past the limit fails with ENOMEM", check_fork_over_limit},
    {"a refused allocation stays refused after forks", check_refusal_holds},
};

int main(void)
{
    static const char knob[] = "/proc/sys/vm/overcommit_memory";
    char old[16];
    if (usr_read_text(knob, old, sizeof old) <= 0) {
        printf("commitck: cannot read %s: %s\n", knob, strerror(errno));
        return 1;
    }
    int fd = open(knob, O_WRONLY);
    if (fd < 0 || write(fd, "2", 1) != 1) {
        printf("commitck: cannot set %s: %s\n", knob, strerror(errno));
        return 1;
    }
    close(fd);
    int failed = usr_run_and_report(checks, sizeof checks / sizeof checks[0], "commitck");
    fd = open(knob, O_WRONLY);
    if (fd < 0 || write(fd, old, strlen(old)) <= 0) {
        printf("commitck: cannot restore %s: %s\n", knob, strerror(errno));
        failed++;
    }
    if (fd >= 0)
        close(fd);
    return failed;
}
