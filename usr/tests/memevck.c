/* /bin/memevck: the first version's memory notifications from user space. It mounts a
 * first-version hierarchy with the memory controller on /cgm (made when missing), makes a
 * group of its own in each check and registers eventfds through the group's
 * cgroup.event_control:
 *   - a usage threshold of 1 MiB that signals when the check's child touches 2 MiB of fresh
 *     anonymous memory in the group, and again when that memory is unmapped;
 *   - refusals: a control file that is no target (memory.stat), one of another group, an event
 *     descriptor that is no eventfd, a threshold that is no size, an unknown pressure level;
 *   - an OOM registration and a pressure registration that are taken;
 *   - the memory+swap files, there only when the kernel was started with "swapaccount=1".
 * Prints "memevck: all N checks passed" (or "K of N checks failed") and exits with the number
 * of failures. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "usrlib.h"

#define CGM "/cgm"
#define MIB (1024 * 1024)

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

/* Registers "EFD CFD ARGS" on the group's cgroup.event_control: 0 or -errno. */
static int event_control(const char *group, int efd, int cfd, const char *args)
{
    char path[96], text[64];
    snprintf(path, sizeof(path), CGM "/%s/cgroup.event_control", group);
    snprintf(text, sizeof(text), "%d %d%s%s", efd, cfd, *args ? " " : "", args);
    return write_text(path, text);
}

static int open_file(const char *group, const char *name)
{
    char path[96];
    snprintf(path, sizeof(path), CGM "/%s/%s", group, name);
    return open(path, O_RDONLY);
}

/* The count of a non-blocking eventfd, taken (0 when nothing was signalled). */
static uint64_t take(int efd)
{
    uint64_t v = 0;
    return read(efd, &v, sizeof(v)) == sizeof(v) ? v : 0;
}

static const char *make_group(const char *name)
{
    char path[64];
    snprintf(path, sizeof(path), CGM "/%s", name);
    if (mkdir(path, 0755) && errno != EEXIST)
        return usr_fail("mkdir %s: %s", path, strerror(errno));
    return NULL;
}

static const char *check_threshold(void)
{
    const char *err = make_group("t");
    if (err)
        return err;
    int efd = eventfd(0, EFD_NONBLOCK);
    int cfd = open_file("t", "memory.usage_in_bytes");
    if (efd < 0 || cfd < 0)
        return usr_fail("eventfd %d, memory.usage_in_bytes %d: %s", efd, cfd, strerror(errno));
    int ret = event_control("t", efd, cfd, "1M");
    if (ret)
        return usr_fail("registering 1M: %s", strerror(-ret));
    if (take(efd))
        return usr_fail("signalled at registration");
    pid_t pid = fork();
    if (pid == 0) {
        char me[16];
        snprintf(me, sizeof(me), "%d", getpid());
        if (write_text(CGM "/t/cgroup.procs", me))
            _exit(2);
        volatile char *m = mmap(NULL, 2 * MIB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            _exit(3);
        for (unsigned i = 0; i < 2 * MIB; i += 4096)
            m[i] = 1;
        /* Up past 1 MiB: told now. */
        if (take(efd) != 1)
            _exit(4);
        munmap((void *)m, 2 * MIB);
        /* And down again. */
        _exit(take(efd) == 1 ? 0 : 5);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(cfd);
    close(efd);
    if (!WIFEXITED(status) || WEXITSTATUS(status))
        return usr_fail("the child ended with %#x (2: move, 3: mmap, 4: no signal up, 5: none down)", status);
    return NULL;
}

static const char *check_refusals(void)
{
    const char *err = make_group("r");
    if (!err)
        err = make_group("o");
    if (err)
        return err;
    int efd = eventfd(0, EFD_NONBLOCK);
    int stat = open_file("r", "memory.stat");
    int usage = open_file("r", "memory.usage_in_bytes");
    int other = open_file("o", "memory.usage_in_bytes");
    int pressure = open_file("r", "memory.pressure_level");
    if (efd < 0 || stat < 0 || usage < 0 || other < 0 || pressure < 0)
        return usr_fail("opening the files: %s", strerror(errno));
    struct {
        int efd, cfd;
        const char *args;
        int err;
    } cases[] = {
        {efd, stat, "", -EINVAL},        /* not a target */
        {efd, other, "1M", -EINVAL},     /* another group's file */
        {usage, usage, "1M", -EINVAL},   /* the event descriptor is no eventfd */
        {efd, usage, "lots", -EINVAL},   /* not a size */
        {efd, pressure, "severe", -EINVAL},
        {efd, 999, "1M", -EBADF},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        int ret = event_control("r", cases[i].efd, cases[i].cfd, cases[i].args);
        if (ret != cases[i].err)
            return usr_fail("case %zu (%s): %d, not %d", i, cases[i].args, ret, cases[i].err);
    }
    close(stat);
    close(usage);
    close(other);
    close(pressure);
    close(efd);
    return NULL;
}

static const char *check_oom_and_pressure(void)
{
    const char *err = make_group("p");
    if (err)
        return err;
    int efd = eventfd(0, EFD_NONBLOCK);
    int oom = open_file("p", "memory.oom_control");
    int pressure = open_file("p", "memory.pressure_level");
    if (efd < 0 || oom < 0 || pressure < 0)
        return usr_fail("opening the files: %s", strerror(errno));
    int ret = event_control("p", efd, oom, "");
    if (ret)
        return usr_fail("oom_control: %s", strerror(-ret));
    ret = event_control("p", efd, pressure, "medium,hierarchy");
    if (ret)
        return usr_fail("pressure_level: %s", strerror(-ret));
    if (take(efd))
        return usr_fail("signalled at registration");
    close(oom);
    close(pressure);
    close(efd);
    return NULL;
}

static const char *check_memsw_files(void)
{
    char cmdline[512];
    if (usr_read_text("/proc/cmdline", cmdline, sizeof(cmdline)) < 0)
        return usr_fail("/proc/cmdline: %s", strerror(errno));
    int wanted = strstr(cmdline, "swapaccount=1") != NULL;
    const char *names[] = {"memory.memsw.usage_in_bytes", "memory.memsw.max_usage_in_bytes",
                           "memory.memsw.limit_in_bytes", "memory.memsw.failcnt"};
    for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
        char path[96];
        snprintf(path, sizeof(path), CGM "/%s", names[i]);
        if ((access(path, F_OK) == 0) != wanted)
            return usr_fail("%s is %s with the command line %s", names[i], wanted ? "missing" : "there", cmdline);
    }
    return NULL;
}

static const struct usr_check checks[] = {
    {"a usage threshold signals crossing up and down", check_threshold},
    {"event_control refuses wrong targets and arguments", check_refusals},
    {"OOM and pressure registrations are taken", check_oom_and_pressure},
    {"the memory+swap files follow swapaccount=", check_memsw_files},
};

int main(void)
{
    /* Run as the first program, /proc may not be mounted yet. */
    if (access("/proc/cmdline", F_OK)) {
        (void)mkdir("/proc", 0555);
        (void)mount("proc", "/proc", "proc", 0, NULL);
    }
    if ((mkdir(CGM, 0755) && errno != EEXIST) || mount("cgroup", CGM, "cgroup", 0, "memory")) {
        printf("memevck: mounting the memory hierarchy: %s\n", strerror(errno));
        return 1;
    }
    int failed = usr_run_and_report(checks, sizeof(checks) / sizeof(checks[0]), "memevck");
    /* Each child went with its process: the groups are empty. */
    rmdir(CGM "/t");
    rmdir(CGM "/r");
    rmdir(CGM "/o");
    rmdir(CGM "/p");
    umount(CGM);
    return failed;
}
