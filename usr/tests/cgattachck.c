/* /bin/cgattachck: the rules of attaching programs to control groups, through the bpf system
 * call (361), with device programs (type 15) that allow every access.
 *
 * Each check mounts the cgroup2 hierarchy at a directory of its own and makes groups named
 * after it (every mount shows the one hierarchy):
 * - modes: flags 3 are refused with nothing left attached; under a parent's flags-0 program a
 *   child may attach nothing; a group's mode is kept until its list is empty; flags 0 replace
 *   the program; a detach with a bad descriptor removes it in that mode, then -ENOENT; under
 *   an override program the child runs only its own.
 * - multi: the same program twice -EINVAL; 64 programs, the 65th -E2BIG; a detach without a
 *   program -EINVAL; a query with capacity 0 gives the flags and count only, with capacity 1
 *   one id and -ENOSPC; a group made afterwards inherits all 64.
 * - inheritance: a child made under a multi parent runs the parent's program, and its own
 *   first once it attaches one.
 * - targets: a descriptor that is no cgroup2 directory gives -EBADF (a file, a control file, a
 *   directory of a first-version hierarchy), a removed group -ENOENT.
 * It prints "cgattachck: ok NAME" per check and "cgattachck: all N checks passed" (or
 * "cgattachck: F of N checks failed") and exits with the number of failures. */
#define _GNU_SOURCE
#include "usrlib.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bpflib.h"

#define EXPECT(cond, ...)                  \
    do {                                   \
        if (!(cond))                       \
            return usr_fail(__VA_ARGS__);  \
    } while (0)

#define INSN(c, d, s, o, i) {(c), BPF_USER_INSN_REGS(d, s), (o), (i)}
#define LEN(a) (sizeof(a) / sizeof((a)[0]))

#define PROG_DEVICE 15
#define ATTACH_DEVICE 6
#define F_OVERRIDE 1u
#define F_MULTI 2u
#define Q_EFFECTIVE 1u
#define MAX_PROGS 64

static const struct bpf_user_insn allow[] = {
    INSN(0xb7, 0, 0, 0, 1), /* r0 = 1 */
    INSN(0x95, 0, 0, 0, 0),
};

static long load(void)
{
    union bpf_attr a;
    bpf_prog_load_attr(&a, PROG_DEVICE, allow, LEN(allow), "cgattachck", NULL, 0, 0);
    a.load.expected_attach_type = ATTACH_DEVICE;
    return bpf_call(BPF_CMD_PROG_LOAD, &a, sizeof a);
}

static long attach(int group_fd, long prog_fd, unsigned flags)
{
    union bpf_attr a;
    memset(&a, 0, sizeof a);
    a.attach.target_fd = (unsigned)group_fd;
    a.attach.attach_bpf_fd = (unsigned)prog_fd;
    a.attach.attach_type = ATTACH_DEVICE;
    a.attach.attach_flags = flags;
    return bpf_call(BPF_CMD_PROG_ATTACH, &a, sizeof a);
}

static long detach(int group_fd, long prog_fd)
{
    union bpf_attr a;
    memset(&a, 0, sizeof a);
    a.attach.target_fd = (unsigned)group_fd;
    a.attach.attach_bpf_fd = (unsigned)prog_fd;
    a.attach.attach_type = ATTACH_DEVICE;
    return bpf_call(BPF_CMD_PROG_DETACH, &a, sizeof a);
}

struct query {
    long ret;
    unsigned flags;
    unsigned cnt;
    unsigned ids[MAX_PROGS + 1];
};

/* A query of `capacity` ids (the array filled with 0xffffffff first). */
static void query(int group_fd, unsigned qflags, unsigned capacity, struct query *q)
{
    union bpf_attr a;
    memset(q->ids, 0xff, sizeof q->ids);
    memset(&a, 0, sizeof a);
    a.query.target_fd = (unsigned)group_fd;
    a.query.attach_type = ATTACH_DEVICE;
    a.query.query_flags = qflags;
    a.query.attach_flags = 0x55;
    a.query.prog_ids = (unsigned long)q->ids;
    a.query.prog_cnt = capacity;
    q->ret = bpf_call(BPF_CMD_PROG_QUERY, &a, sizeof a);
    q->flags = a.query.attach_flags;
    q->cnt = a.query.prog_cnt;
}

/* A cgroup2 mount of the check's own at /tmp/cgattachck-NAME. */
static const char *mount_root(const char *name, char *root, size_t size)
{
    snprintf(root, size, "/tmp/cgattachck-%s", name);
    mkdir(root, 0755);
    EXPECT(mount("none", root, "cgroup2", 0, NULL) == 0, "mount cgroup2: %s", strerror(errno));
    return NULL;
}

/* A group at ROOT/REL, opened: its descriptor in *fd. */
static const char *make_group(const char *root, const char *rel, int *fd)
{
    char path[160];
    snprintf(path, sizeof path, "%s/%s", root, rel);
    EXPECT(mkdir(path, 0755) == 0, "mkdir %s: %s", path, strerror(errno));
    *fd = open(path, O_RDONLY | O_DIRECTORY);
    EXPECT(*fd >= 0, "open %s: %s", path, strerror(errno));
    return NULL;
}

/* Removes the groups (deepest first; their programs go with them) and the mount. */
static const char *unmount_root(const char *root, const char *const *rels, int n)
{
    char path[160];
    for (int i = n - 1; i >= 0; i--) {
        snprintf(path, sizeof path, "%s/%s", root, rels[i]);
        EXPECT(rmdir(path) == 0, "rmdir %s: %s", path, strerror(errno));
    }
    EXPECT(umount(root) == 0, "umount %s: %s", root, strerror(errno));
    rmdir(root);
    return NULL;
}

#define TRY(call)                     \
    do {                              \
        const char *fail_ = (call);   \
        if (fail_)                    \
            return fail_;             \
    } while (0)

static const char *modes(void)
{
    char root[64];
    int a, b;
    static const char *const rels[] = {"modes", "modes/b"};
    TRY(mount_root("modes", root, sizeof root));
    TRY(make_group(root, rels[0], &a));
    TRY(make_group(root, rels[1], &b));
    long p1 = load(), p2 = load();
    EXPECT(p1 >= 0 && p2 >= 0, "device program loads: %ld %ld", p1, p2);
    long id1 = bpf_prog_id(p1), id2 = bpf_prog_id(p2);
    EXPECT(id1 > 0 && id2 > 0, "ids %ld %ld", id1, id2);
    struct query q;

    long r = attach(a, p1, F_OVERRIDE | F_MULTI);
    EXPECT(r == -EINVAL, "flags 3: %ld", r);
    query(a, 0, 4, &q);
    EXPECT(q.ret == 0 && q.cnt == 0 && q.flags == 0, "after flags 3: %ld count %u flags %u", q.ret, q.cnt, q.flags);

    EXPECT((r = attach(a, p1, 0)) == 0, "flags 0 on the parent: %ld", r);
    EXPECT((r = attach(b, p2, 0)) == -EPERM, "child under a flags-0 parent: %ld", r);
    EXPECT((r = attach(b, p2, F_MULTI)) == -EPERM, "child multi under a flags-0 parent: %ld", r);
    EXPECT((r = attach(a, p2, F_MULTI)) == -EPERM, "multi over flags 0: %ld", r);
    EXPECT((r = attach(a, p2, F_OVERRIDE)) == -EPERM, "override over flags 0: %ld", r);
    EXPECT((r = attach(a, p2, 0)) == 0, "flags 0 replace: %ld", r);
    query(a, 0, 4, &q);
    EXPECT(q.ret == 0 && q.cnt == 1 && q.ids[0] == (unsigned)id2, "replaced: %ld count %u id %u (want %ld)", q.ret,
           q.cnt, q.ids[0], id2);
    query(b, Q_EFFECTIVE, 4, &q);
    EXPECT(q.ret == 0 && q.cnt == 1 && q.ids[0] == (unsigned)id2, "the child runs the parent's: count %u", q.cnt);

    /* Flags-0 mode detaches whatever is attached, whichever descriptor is named. */
    EXPECT((r = detach(a, -1)) == 0, "detach with a bad descriptor: %ld", r);
    EXPECT((r = detach(a, p2)) == -ENOENT, "detach when empty: %ld", r);
    query(a, 0, 4, &q);
    EXPECT(q.cnt == 0 && q.flags == 0, "after the last detach: count %u flags %u", q.cnt, q.flags);

    /* Under an override program the child runs only its own. */
    EXPECT((r = attach(a, p1, F_OVERRIDE)) == 0, "override on the parent: %ld", r);
    EXPECT((r = attach(b, p2, 0)) == 0, "child under override: %ld", r);
    query(b, Q_EFFECTIVE, 4, &q);
    EXPECT(q.ret == 0 && q.cnt == 1 && q.ids[0] == (unsigned)id2, "override: the child's only: count %u id %u",
           q.cnt, q.ids[0]);
    query(a, 0, 4, &q);
    EXPECT(q.flags == F_OVERRIDE, "parent's flags %u", q.flags);
    close((int)p1);
    close((int)p2);
    close(a);
    close(b);
    return unmount_root(root, rels, 2);
}

static const char *multi(void)
{
    char root[64];
    int a, c;
    static const char *const rels[] = {"multi", "multi/c"};
    TRY(mount_root("multi", root, sizeof root));
    TRY(make_group(root, rels[0], &a));
    /* 65 programs are more locked memory than an ordinary limit allows. */
    struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    EXPECT(setrlimit(RLIMIT_MEMLOCK, &unlimited) == 0, "setrlimit: %s", strerror(errno));
    long progs[MAX_PROGS + 1];
    long ids[MAX_PROGS + 1];
    for (int i = 0; i <= MAX_PROGS; i++) {
        progs[i] = load();
        EXPECT(progs[i] >= 0, "load %d: %ld", i, progs[i]);
        ids[i] = bpf_prog_id(progs[i]);
    }
    long r;
    EXPECT((r = attach(a, progs[0], F_MULTI)) == 0, "first: %ld", r);
    EXPECT((r = attach(a, progs[0], F_MULTI)) == -EINVAL, "the same program twice: %ld", r);
    for (int i = 1; i < MAX_PROGS; i++)
        EXPECT((r = attach(a, progs[i], F_MULTI)) == 0, "attach %d: %ld", i, r);
    EXPECT((r = attach(a, progs[MAX_PROGS], F_MULTI)) == -E2BIG, "the 65th: %ld", r);
    EXPECT((r = detach(a, -1)) == -EINVAL, "multi detach without a program: %ld", r);

    struct query q;
    query(a, 0, 0, &q);
    EXPECT(q.ret == 0 && q.flags == F_MULTI && q.cnt == MAX_PROGS && q.ids[0] == 0xffffffffu,
           "capacity 0: %ld flags %u count %u id0 %#x", q.ret, q.flags, q.cnt, q.ids[0]);
    query(a, 0, 1, &q);
    EXPECT(q.ret == -ENOSPC && q.ids[0] == (unsigned)ids[0] && q.ids[1] == 0xffffffffu,
           "capacity 1: %ld ids %u %#x", q.ret, q.ids[0], q.ids[1]);
    query(a, 0, MAX_PROGS, &q);
    EXPECT(q.ret == 0 && q.cnt == MAX_PROGS, "all: %ld count %u", q.ret, q.cnt);
    for (int i = 0; i < MAX_PROGS; i++)
        EXPECT(q.ids[i] == (unsigned)ids[i], "id %d: %u, want %ld", i, q.ids[i], ids[i]);

    /* A group made now inherits them all. */
    TRY(make_group(root, rels[1], &c));
    query(c, Q_EFFECTIVE, 2, &q);
    EXPECT(q.ret == -ENOSPC && q.cnt == MAX_PROGS && q.ids[0] == (unsigned)ids[0], "inherited: %ld count %u", q.ret,
           q.cnt);
    EXPECT((r = detach(a, progs[5])) == 0, "detach one: %ld", r);
    EXPECT((r = attach(a, progs[MAX_PROGS], F_MULTI)) == 0, "room again: %ld", r);
    query(c, Q_EFFECTIVE, MAX_PROGS, &q);
    EXPECT(q.ret == 0 && q.cnt == MAX_PROGS && q.ids[MAX_PROGS - 1] == (unsigned)ids[MAX_PROGS],
           "recomputed below: count %u last %u", q.cnt, q.ids[MAX_PROGS - 1]);
    for (int i = 0; i <= MAX_PROGS; i++)
        close((int)progs[i]);
    close(a);
    close(c);
    return unmount_root(root, rels, 2);
}

static const char *inheritance(void)
{
    char root[64];
    int a, b;
    static const char *const rels[] = {"inherit", "inherit/b"};
    TRY(mount_root("inherit", root, sizeof root));
    TRY(make_group(root, rels[0], &a));
    long p1 = load(), p2 = load();
    EXPECT(p1 >= 0 && p2 >= 0, "loads");
    long id1 = bpf_prog_id(p1), id2 = bpf_prog_id(p2);
    long r;
    EXPECT((r = attach(a, p1, F_MULTI)) == 0, "parent: %ld", r);
    TRY(make_group(root, rels[1], &b));
    struct query q;
    query(b, Q_EFFECTIVE, 4, &q);
    EXPECT(q.ret == 0 && q.cnt == 1 && q.ids[0] == (unsigned)id1, "from creation: count %u", q.cnt);
    query(b, 0, 4, &q);
    EXPECT(q.ret == 0 && q.cnt == 0, "nothing attached to the child itself: %u", q.cnt);
    EXPECT((r = attach(b, p2, 0)) == 0, "child: %ld", r);
    query(b, Q_EFFECTIVE, 4, &q);
    EXPECT(q.ret == 0 && q.cnt == 2 && q.ids[0] == (unsigned)id2 && q.ids[1] == (unsigned)id1,
           "own first: count %u ids %u %u", q.cnt, q.ids[0], q.ids[1]);
    /* Detaching the parent's program leaves the child's alone. */
    EXPECT((r = detach(a, p1)) == 0, "parent detach: %ld", r);
    query(b, Q_EFFECTIVE, 4, &q);
    EXPECT(q.cnt == 1 && q.ids[0] == (unsigned)id2, "after the parent's detach: count %u", q.cnt);
    close((int)p1);
    close((int)p2);
    close(a);
    close(b);
    return unmount_root(root, rels, 2);
}

static const char *targets(void)
{
    char root[64];
    int a;
    TRY(mount_root("targets", root, sizeof root));
    TRY(make_group(root, "targets", &a));
    long p = load();
    EXPECT(p >= 0, "load: %ld", p);
    long r;
    /* A program descriptor, a control file and /dev/null are no group directories. */
    EXPECT((r = attach((int)p, p, 0)) == -EBADF, "a program as target: %ld", r);
    char path[160];
    snprintf(path, sizeof path, "%s/targets/cgroup.procs", root);
    int file = open(path, O_RDONLY);
    EXPECT(file >= 0, "open %s: %s", path, strerror(errno));
    EXPECT((r = attach(file, p, 0)) == -EBADF, "a control file: %ld", r);
    close(file);
    int null = open("/dev/null", O_RDONLY);
    struct query q;
    query(null, 0, 1, &q);
    EXPECT(q.ret == -EBADF, "query /dev/null: %ld", q.ret);
    close(null);
    /* A group of the first hierarchy version. */
    char v1[] = "/tmp/cgattachck-v1";
    mkdir(v1, 0755);
    EXPECT(mount("none", v1, "cgroup", 0, "none,name=cgattachck") == 0, "mount cgroup: %s", strerror(errno));
    int v1fd = open(v1, O_RDONLY | O_DIRECTORY);
    EXPECT(v1fd >= 0, "open %s", v1);
    EXPECT((r = attach(v1fd, p, 0)) == -EBADF, "a first-version directory: %ld", r);
    close(v1fd);
    EXPECT(umount(v1) == 0, "umount %s: %s", v1, strerror(errno));
    rmdir(v1);
    /* A removed group. */
    snprintf(path, sizeof path, "%s/targets", root);
    EXPECT(rmdir(path) == 0, "rmdir %s: %s", path, strerror(errno));
    EXPECT((r = attach(a, p, 0)) == -ENOENT, "a removed group: %ld", r);
    query(a, 0, 1, &q);
    EXPECT(q.ret == -ENOENT, "query a removed group: %ld", q.ret);
    close(a);
    close((int)p);
    EXPECT(umount(root) == 0, "umount %s: %s", root, strerror(errno));
    rmdir(root);
    return NULL;
}

int main(void)
{
    static const struct usr_check checks[] = {
        {"modes", modes},
        {"multi", multi},
        {"inheritance", inheritance},
        {"targets", targets},
    };
    return usr_run_and_report(checks, LEN(checks), "cgattachck");
}
