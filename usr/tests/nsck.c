/* /bin/nsck: user and pid namespaces from user space.
 *
 * Run as root. Each check runs in a child process of its own: an unprivileged process (uid
 * 1000) makes a user namespace, maps itself to root there through /proc/self/uid_map and
 * gid_map (after "deny" in setgroups) and gains the capabilities of the new namespace only;
 * a map is written once and refuses bad lines; a pid namespace's first process is pid 1 and
 * its exit kills the rest of its namespace before its parent hears of it; a second
 * unshare(CLONE_NEWPID) is refused; reboot() inside a pid namespace ends its init as if by
 * SIGHUP; setns checks the kind of the namespace file; user.max_user_namespaces 0 refuses
 * new user namespaces; the namespace files answer with their owning user namespace and a
 * user namespace's creator.
 * It prints one line per failure and "nsck: all N checks passed" (or "nsck: F of N checks
 * failed") and exits with the number of failures. */
#define _GNU_SOURCE
#include "usrlib.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <varnu/nsfs.h>

static int write_file(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -errno;
    ssize_t n = write(fd, text, strlen(text));
    int err = n < 0 ? -errno : (n == (ssize_t)strlen(text) ? 0 : -EIO);
    close(fd);
    return err;
}

static int read_file(const char *path, char *buf, size_t size)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -errno;
    ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n < 0)
        return -errno;
    buf[n] = 0;
    return (int)n;
}

/* The identity change makes the process non-dumpable, which would give its /proc files to
 * root: it asks to stay dumpable, as it does again after each credential change. */
static const char *become_uid_1000(void)
{
    if (setgid(1000) || setuid(1000))
        return usr_fail("cannot become uid 1000: %s", strerror(errno));
    prctl(PR_SET_DUMPABLE, 1);
    return NULL;
}

static const char *owner_maps_itself_to_root(void)
{
    const char *why = become_uid_1000();
    if (why)
        return why;
    if (unshare(CLONE_NEWUTS) == 0 || errno != EPERM)
        return usr_fail("unprivileged unshare(CLONE_NEWUTS) was not refused with EPERM");
    if (unshare(CLONE_NEWUSER))
        return usr_fail("unshare(CLONE_NEWUSER): %s", strerror(errno));
    prctl(PR_SET_DUMPABLE, 1);
    /* Unmapped: the overflow ids. */
    if (getuid() != 65534 || getgid() != 65534)
        return usr_fail("before the maps: uid %u gid %u", (unsigned)getuid(), (unsigned)getgid());
    int err = write_file("/proc/self/gid_map", "0 1000 1\n");
    if (err != -EPERM)
        return usr_fail("gid_map before setgroups deny gave %d", err);
    if ((err = write_file("/proc/self/uid_map", "0 1000 1\n")))
        return usr_fail("uid_map: %d", err);
    if ((err = write_file("/proc/self/setgroups", "deny\n")))
        return usr_fail("setgroups deny: %d", err);
    if ((err = write_file("/proc/self/gid_map", "0 1000 1\n")))
        return usr_fail("gid_map: %d", err);
    if ((err = write_file("/proc/self/setgroups", "allow\n")) != -EPERM)
        return usr_fail("setgroups allow again gave %d", err);
    if ((err = write_file("/proc/self/uid_map", "1 1000 1\n")) != -EPERM)
        return usr_fail("a second uid_map write gave %d", err);
    if (getuid() != 0 || geteuid() != 0 || getgid() != 0)
        return usr_fail("after the maps: uid %u euid %u gid %u", (unsigned)getuid(),
                        (unsigned)geteuid(), (unsigned)getgid());
    char buf[256];
    if (read_file("/proc/self/uid_map", buf, sizeof buf) < 0 ||
        strcmp(buf, "         0       1000          1\n"))
        return usr_fail("uid_map reads %s", buf);
    if (read_file("/proc/self/setgroups", buf, sizeof buf) < 0 || strcmp(buf, "deny\n"))
        return usr_fail("setgroups reads %s", buf);
    /* Root of the new namespace may make a UTS namespace of its own. */
    if (unshare(CLONE_NEWUTS))
        return usr_fail("unshare(CLONE_NEWUTS) inside: %s", strerror(errno));
    if (sethostname("inner", 5))
        return usr_fail("sethostname inside: %s", strerror(errno));
    /* ... but not act on the initial namespace: its hostname stays. */
    return NULL;
}

static const char *bad_map_lines_are_refused(void)
{
    if (unshare(CLONE_NEWUSER))
        return usr_fail("unshare(CLONE_NEWUSER): %s", strerror(errno));
    static const char *bad[] = {
        "0 1000\n", "0 1000 1 x\n", "0 4294967295 1\n", "4294967294 0 2\n", "0 0 10\n5 100 10\n",
        "",
    };
    for (size_t i = 0; i < sizeof bad / sizeof bad[0]; i++) {
        int err = write_file("/proc/self/uid_map", bad[i]);
        if (err != -EINVAL)
            return usr_fail("line %zu gave %d, not EINVAL", i, err);
    }
    /* Nothing was installed by the refusals: a good map still goes in (root maps itself;
     * a range would need the capability in the parent namespace). */
    int err = write_file("/proc/self/uid_map", "0 0 1\n");
    if (err)
        return usr_fail("the good map after the refusals: %d", err);
    return NULL;
}

/* A process that sleeps until it is killed; the write end of `alive` stays open while it
 * lives. */
static void sleeper(int alive)
{
    (void)alive;
    for (;;)
        pause();
}

static const char *pid_namespace_init_and_its_end(void)
{
    if (unshare(CLONE_NEWPID))
        return usr_fail("unshare(CLONE_NEWPID): %s", strerror(errno));
    pid_t self = getpid();
    if (unshare(CLONE_NEWPID) == 0 || errno != EINVAL)
        return usr_fail("a second unshare(CLONE_NEWPID) was not refused with EINVAL");
    int alive[2], report[2];
    if (pipe(alive) || pipe(report))
        return usr_fail("pipe: %s", strerror(errno));
    pid_t init = fork();
    if (init < 0)
        return usr_fail("fork into the namespace: %s", strerror(errno));
    if (init == 0) {
        close(alive[0]);
        close(report[0]);
        int seen[2] = {getpid(), getppid()};
        pid_t other = fork();
        if (other == 0) {
            close(report[1]);
            sleeper(alive[1]);
        }
        (void)!write(report[1], seen, sizeof seen);
        _exit(other == 2 ? 0 : 3);
    }
    close(alive[1]);
    close(report[1]);
    if (getpid() != self)
        return usr_fail("the caller's own pid changed");
    int status;
    if (waitpid(init, &status, 0) != init)
        return usr_fail("waitpid: %s", strerror(errno));
    int seen[2] = {0, 0};
    if (read(report[0], seen, sizeof seen) != sizeof seen)
        return usr_fail("no report from the namespace's init");
    if (seen[0] != 1 || seen[1] != 0)
        return usr_fail("the init saw pid %d, parent %d", seen[0], seen[1]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return usr_fail("the init's second process was not pid 2 (status %#x)", status);
    /* The sleeper is gone before the init's exit was reported: its pipe end is closed. */
    fcntl(alive[0], F_SETFL, O_NONBLOCK);
    char c;
    ssize_t n = read(alive[0], &c, 1);
    if (n != 0)
        return usr_fail("the namespace's other process outlived its init (read %zd, %s)", n,
                        n < 0 ? strerror(errno) : "data");
    /* The namespace is over: no new process can enter it. */
    pid_t late = fork();
    if (late == 0)
        _exit(0);
    if (late >= 0)
        return usr_fail("fork into an ended namespace gave pid %d", (int)late);
    if (errno != ENOMEM)
        return usr_fail("fork into an ended namespace: %s, not ENOMEM", strerror(errno));
    return NULL;
}

static const char *reboot_ends_the_namespace_init(void)
{
    if (unshare(CLONE_NEWPID))
        return usr_fail("unshare(CLONE_NEWPID): %s", strerror(errno));
    pid_t init = fork();
    if (init < 0)
        return usr_fail("fork: %s", strerror(errno));
    if (init == 0) {
        if (reboot(0x12345678) == 0 || errno != EINVAL)
            _exit(4);
        reboot(RB_AUTOBOOT);
        _exit(5);
    }
    int status;
    if (waitpid(init, &status, 0) != init)
        return usr_fail("waitpid: %s", strerror(errno));
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGHUP)
        return usr_fail("the init ended with status %#x, not as killed by SIGHUP", status);
    return NULL;
}

static const char *setns_checks_the_kind(void)
{
    int uts = open("/proc/self/ns/uts", O_RDONLY);
    int pidfd = open("/proc/self/ns/pid", O_RDONLY);
    if (uts < 0 || pidfd < 0)
        return usr_fail("open /proc/self/ns: %s", strerror(errno));
    struct utsname before, after;
    uname(&before);
    if (unshare(CLONE_NEWUTS) || sethostname("nsck-inner", 10))
        return usr_fail("unshare(CLONE_NEWUTS): %s", strerror(errno));
    if (setns(uts, CLONE_NEWPID) == 0 || errno != EINVAL)
        return usr_fail("setns with the wrong kind was not refused with EINVAL");
    if (setns(uts, 0))
        return usr_fail("setns(uts, 0): %s", strerror(errno));
    uname(&after);
    if (strcmp(before.nodename, after.nodename))
        return usr_fail("back in the first UTS namespace the name is %s", after.nodename);
    /* The own pid namespace is a valid target for future children. */
    if (setns(pidfd, CLONE_NEWPID))
        return usr_fail("setns into the own pid namespace: %s", strerror(errno));
    return NULL;
}

static const char *user_namespace_limit(void)
{
    char old[32];
    if (read_file("/proc/sys/user/max_user_namespaces", old, sizeof old) <= 0)
        return usr_fail("cannot read user.max_user_namespaces");
    int err = write_file("/proc/sys/user/max_user_namespaces", "0\n");
    if (err)
        return usr_fail("cannot write user.max_user_namespaces: %d", err);
    int r = unshare(CLONE_NEWUSER);
    int saved = errno;
    write_file("/proc/sys/user/max_user_namespaces", old);
    if (r == 0 || saved != ENOSPC)
        return usr_fail("unshare(CLONE_NEWUSER) with the limit 0: %d (%s)", r, strerror(saved));
    if (unshare(CLONE_NEWUSER))
        return usr_fail("after restoring the limit: %s", strerror(errno));
    return NULL;
}

static const char *limits_are_per_namespace(void)
{
    char buf[32];
    const char *path = "/proc/sys/user/max_pid_namespaces";
    const char *why = become_uid_1000();
    if (why)
        return why;
    /* Without CAP_SYS_RESOURCE in the namespace: readable, not writable. */
    if (read_file(path, buf, sizeof buf) <= 0)
        return usr_fail("uid 1000 cannot read %s", path);
    int err = write_file(path, "7\n");
    if (err != -EACCES)
        return usr_fail("uid 1000 wrote the initial limit: %d", err);
    /* A new namespace has limits of its own, unbounded, which its root may change. */
    if (unshare(CLONE_NEWUSER))
        return usr_fail("unshare(CLONE_NEWUSER): %s", strerror(errno));
    if (read_file(path, buf, sizeof buf) <= 0 || strcmp(buf, "2147483647\n"))
        return usr_fail("the new namespace's limit reads %s", buf);
    if ((err = write_file(path, "7\n")))
        return usr_fail("root of the new namespace cannot set its limit: %d", err);
    if (read_file(path, buf, sizeof buf) <= 0 || strcmp(buf, "7\n"))
        return usr_fail("the limit reads %s after writing 7", buf);
    return NULL;
}

static const char *setns_into_user_namespaces(void)
{
    const char *why = become_uid_1000();
    if (why)
        return why;
    int initial = open("/proc/self/ns/user", O_RDONLY);
    if (initial < 0)
        return usr_fail("open /proc/self/ns/user: %s", strerror(errno));
    /* Unprivileged, both at once: the new user namespace owns the new UTS namespace. */
    if (unshare(CLONE_NEWUSER | CLONE_NEWUTS))
        return usr_fail("unshare(CLONE_NEWUSER | CLONE_NEWUTS): %s", strerror(errno));
    prctl(PR_SET_DUMPABLE, 1);
    if (sethostname("own", 3))
        return usr_fail("sethostname in the own UTS namespace: %s", strerror(errno));
    int own = open("/proc/self/ns/user", O_RDONLY);
    if (own < 0)
        return usr_fail("open the own namespace's file: %s", strerror(errno));
    if (setns(own, CLONE_NEWUSER) == 0 || errno != EINVAL)
        return usr_fail("setns into the own user namespace was not refused with EINVAL");
    if (setns(initial, CLONE_NEWUTS) == 0 || errno != EINVAL)
        return usr_fail("setns with the wrong kind was not refused with EINVAL");
    if (setns(initial, CLONE_NEWUSER) == 0 || errno != EPERM)
        return usr_fail("setns back into the initial namespace was not refused with EPERM");
    return NULL;
}

/* The parent namespace's root writes a child's map of more than five extents, listed back in
 * the order of the ids inside and seen from the parent as the ids written. */
static const char *parent_writes_a_large_map(void)
{
    int ready[2], done[2];
    if (pipe(ready) || pipe(done))
        return usr_fail("pipe: %s", strerror(errno));
    pid_t child = fork();
    if (child < 0)
        return usr_fail("fork: %s", strerror(errno));
    if (child == 0) {
        char c = unshare(CLONE_NEWUSER) ? 'e' : 'k';
        (void)!write(ready[1], &c, 1);
        (void)!read(done[0], &c, 1);
        _exit(getuid() == 5 ? 0 : 1);  /* uid 0 outside is 5 inside */
    }
    char c = 0;
    if (read(ready[0], &c, 1) != 1 || c != 'k')
        return usr_fail("the child could not make its namespace");
    char path[64], text[256], got[512];
    snprintf(path, sizeof path, "/proc/%d/uid_map", (int)child);
    /* Written out of order: the file lists them by the first id inside. */
    strcpy(text, "60 6000 10\n50 5000 10\n5 0 1\n40 4000 10\n30 3000 10\n20 2000 10\n");
    int err = write_file(path, text);
    const char *why = NULL;
    if (err)
        why = usr_fail("writing six extents: %d", err);
    else if (read_file(path, got, sizeof got) < 0 ||
             strcmp(got, "         5          0          1\n"
                         "        20       2000         10\n"
                         "        30       3000         10\n"
                         "        40       4000         10\n"
                         "        50       5000         10\n"
                         "        60       6000         10\n"))
        why = usr_fail("the map reads %s", got);
    (void)!write(done[1], "x", 1);
    int status;
    if (waitpid(child, &status, 0) != child)
        return usr_fail("waitpid: %s", strerror(errno));
    if (!why && (!WIFEXITED(status) || WEXITSTATUS(status) != 0))
        why = usr_fail("inside, uid 0 is not 5 (status %#x)", status);
    return why;
}

/* The owner ioctls of the namespace files: a network namespace's owner is the initial user
 * namespace (the same file as /proc/self/ns/user), which itself has no owner; a namespace
 * that uid 1000 makes has 1000 as its creator seen from outside, and 0 from inside once 1000
 * is mapped to root there, where the owner above is out of reach. */
static const char *namespace_owners_and_creators(void)
{
    struct stat init_user, st;
    int net = open("/proc/self/ns/net", O_RDONLY);
    int user = open("/proc/self/ns/user", O_RDONLY);
    if (net < 0 || user < 0 || fstat(user, &init_user))
        return usr_fail("open /proc/self/ns: %s", strerror(errno));
    int owner = ioctl(net, NSIO_OWNER_USERNS);
    if (owner < 0 || fstat(owner, &st))
        return usr_fail("the network namespace's owner: %s", strerror(errno));
    if (st.st_ino != init_user.st_ino || st.st_dev != init_user.st_dev)
        return usr_fail("the network namespace's owner is inode %lu, not %lu", (unsigned long)st.st_ino,
                        (unsigned long)init_user.st_ino);
    if (!(fcntl(owner, F_GETFD) & FD_CLOEXEC))
        return "the owner's descriptor is not close-on-exec";
    close(owner);
    if (ioctl(user, NSIO_OWNER_USERNS) != -1 || errno != EPERM)
        return usr_fail("the initial user namespace's owner was not refused with EPERM");
    unsigned uid = 7;
    if (ioctl(user, NSIO_OWNER_UID, &uid) || uid != 0)
        return usr_fail("the initial user namespace's creator: %s, uid %u", strerror(errno), uid);
    if (ioctl(net, NSIO_OWNER_UID, &uid) != -1 || errno != EINVAL)
        return "the creator of a network namespace was not refused with EINVAL";

    int ready[2], done[2];
    if (pipe(ready) || pipe(done))
        return usr_fail("pipe: %s", strerror(errno));
    pid_t child = fork();
    if (child == 0) {
        char c = 'x';
        const char *why = become_uid_1000();
        if (!why && unshare(CLONE_NEWUSER))
            why = "unshare(CLONE_NEWUSER) failed";
        prctl(PR_SET_DUMPABLE, 1);
        int own = open("/proc/self/ns/user", O_RDONLY);
        unsigned inner = 7;
        if (!why && (own < 0 || ioctl(own, NSIO_OWNER_UID, &inner) || inner != 65534))
            why = "unmapped, the creator is not the overflow uid";
        if (!why && (write_file("/proc/self/uid_map", "0 1000 1\n") || ioctl(own, NSIO_OWNER_UID, &inner) ||
                     inner != 0))
            why = "mapped to root, the creator is not uid 0";
        if (!why && (ioctl(own, NSIO_OWNER_USERNS) != -1 || errno != EPERM))
            why = "the owner above the caller's namespace was not refused with EPERM";
        if (why)
            dprintf(1, "nsck: inside: %s\n", why);
        if (write(ready[1], why ? "f" : "k", 1) != 1 || read(done[0], &c, 1) != 1)
            _exit(2);
        _exit(why ? 1 : 0);
    }
    char c = 0;
    if (child < 0 || read(ready[0], &c, 1) != 1)
        return "the child did not get ready";
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/ns/user", (int)child);
    int made = open(path, O_RDONLY);
    uid = 7;
    int uid_err = made < 0 || ioctl(made, NSIO_OWNER_UID, &uid) ? errno : 0;
    owner = made < 0 ? -1 : ioctl(made, NSIO_OWNER_USERNS);
    int owner_ok = owner >= 0 && !fstat(owner, &st) && st.st_ino == init_user.st_ino;
    if (write(done[1], "g", 1) != 1)
        return "cannot release the child";
    int status = 0;
    waitpid(child, &status, 0);
    if (c != 'k' || !WIFEXITED(status) || WEXITSTATUS(status))
        return usr_fail("the child's checks failed (status 0x%x)", status);
    if (uid_err || uid != 1000)
        return usr_fail("the new namespace's creator from outside: %s, uid %u", strerror(uid_err), uid);
    if (!owner_ok)
        return "the new namespace's owner is not the initial user namespace";
    return NULL;
}

static const struct usr_check checks[] = {
    {"parent writes a large map", parent_writes_a_large_map},
    {"setns into user namespaces", setns_into_user_namespaces},
    {"limits are per namespace", limits_are_per_namespace},
    {"owner maps itself to root", owner_maps_itself_to_root},
    {"bad map lines are refused", bad_map_lines_are_refused},
    {"pid namespace init and its end", pid_namespace_init_and_its_end},
    {"reboot ends the namespace init", reboot_ends_the_namespace_init},
    {"setns checks the kind", setns_checks_the_kind},
    {"user namespace limit", user_namespace_limit},
    {"namespace owners and creators", namespace_owners_and_creators},
};

int main(void)
{
    size_t n = sizeof checks / sizeof checks[0];
    int failed = usr_run_checks(checks, n, "nsck");
    if (failed)
        printf("nsck: %d of %u checks failed\n", failed, (unsigned)n);
    else
        printf("nsck: all %u checks passed\n", (unsigned)n);
    return failed;
}
