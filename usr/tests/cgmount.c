/* /bin/cgmount DIR: four processes mount and unmount one named first-version cgroup
 * hierarchy ("name=shared"), each at a mount point of its own below DIR (DIR/0 .. DIR/3),
 * 200 times each, with nothing between an unmount and the next mount. They run as real-time
 * tasks, so the kernel's worker that takes a hierarchy apart after its last unmount waits
 * until they sleep: the next mount finds the hierarchy still on its way out. Every mount and unmount must
 * succeed: a mount that finds the hierarchy dying waits and starts again by itself, and no
 * error number of the kernel's own (512 and up) may reach the program. Prints one line per
 * process and "cgmount: all N checks passed" or the failures; exits 0 only when all passed. */
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

enum { WORKERS = 4, ROUNDS = 200 };

static int worker(const char *dir, int n)
{
    char point[256];
    snprintf(point, sizeof point, "%s/%d", dir, n);
    if (mkdir(point, 0755) && errno != EEXIST) {
        printf("cgmount: FAIL mkdir %s: %s\n", point, strerror(errno));
        return 1;
    }
    struct sched_param sp = {.sched_priority = 1};
    /* (the C library's wrapper refuses by design: the call itself) */
    if (syscall(SYS_sched_setscheduler, 0, SCHED_FIFO, &sp)) {
        printf("cgmount: FAIL sched_setscheduler: %s\n", strerror(errno));
        return 1;
    }
    int bad = 0;
    for (int i = 0; i < ROUNDS; i++) {
        if (mount("cgroup", point, "cgroup", 0, "none,name=shared")) {
            int e = errno;
            if (bad++ < 5)
                printf("cgmount: FAIL %d: mount %d: errno %d (%s)\n", n, i, e, strerror(e));
            continue;
        }
        if (umount(point)) {
            int e = errno;
            if (bad++ < 5)
                printf("cgmount: FAIL %d: umount %d: errno %d (%s)\n", n, i, e, strerror(e));
        }
    }
    printf("cgmount: process %d: %d of %d rounds failed\n", n, bad, ROUNDS);
    return bad != 0;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: cgmount DIR\n");
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    pid_t pids[WORKERS];
    for (int n = 0; n < WORKERS; n++) {
        pids[n] = fork();
        if (pids[n] < 0) {
            printf("cgmount: FAIL fork: %s\n", strerror(errno));
            return 1;
        }
        if (pids[n] == 0)
            _exit(worker(argv[1], n));
    }
    int failed = 0;
    for (int n = 0; n < WORKERS; n++) {
        int status;
        if (waitpid(pids[n], &status, 0) != pids[n] || !WIFEXITED(status) || WEXITSTATUS(status))
            failed++;
    }
    if (failed) {
        printf("cgmount: %d of %d checks failed\n", failed, WORKERS);
        return 1;
    }
    printf("cgmount: all %d checks passed\n", WORKERS);
    return 0;
}
