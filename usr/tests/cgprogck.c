/* /bin/cgprogck: device, sysctl and socket-option programs and cgroup storage, through the
 * bpf system call (361).
 *
 * "cgprogck" alone runs the checks that need no attachment: cgroup storage maps created with
 * good and bad attributes and refusing deletes and unknown keys; programs of the three types
 * loaded, and refused for a store into the device context, a 2-byte store to the sysctl
 * position and a level change by a getsockopt program.
 * "cgprogck attached" runs the checks of programs attached to a group of a cgroup2 mount of
 * their own, each in a child process that joins the group: a device program keeps the task
 * from opening or making /dev/null's node while /dev/zero's still works; a sysctl program
 * refuses writes of /proc/sys/kernel/domainname, another replaces the value written; socket-
 * option programs answer, rewrite or refuse setsockopt and getsockopt calls of a UDP socket,
 * and clear a handler's error; a sysctl program counts its runs in its cgroup storage, which
 * user space reads back under the group's key.
 * It prints "cgprogck: ok NAME" per check and "cgprogck: all N checks passed" (or
 * "cgprogck: F of N checks failed") and exits with the number of failures. */
#define _GNU_SOURCE
#include "usrlib.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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
#define PROG_SYSCTL 23
#define PROG_SOCKOPT 25
#define ATTACH_DEVICE 6
#define ATTACH_SYSCTL 18
#define ATTACH_GETSOCKOPT 21
#define ATTACH_SETSOCKOPT 22

static char log_buf[4096];

static long load(unsigned type, unsigned attach, const struct bpf_user_insn *insns, unsigned n)
{
    union bpf_attr a;
    bpf_prog_load_attr(&a, type, insns, n, "cgprogck", log_buf, sizeof log_buf, 1);
    a.load.expected_attach_type = attach;
    return bpf_call(BPF_CMD_PROG_LOAD, &a, sizeof a);
}

/* ---- programs ---- */

/* Allows every device but the character device 1:3 (/dev/null). */
static const struct bpf_user_insn deny_null[] = {
    INSN(0x61, 2, 1, 4, 0),  /* r2 = major */
    INSN(0x61, 3, 1, 8, 0),  /* r3 = minor */
    INSN(0x69, 4, 1, 2, 0),  /* r4 = kind (the access word's low half) */
    INSN(0xb7, 0, 0, 0, 1),  /* r0 = 1 */
    INSN(0x55, 4, 0, 3, 2),  /* if kind != char goto out */
    INSN(0x55, 2, 0, 2, 1),  /* if major != 1 goto out */
    INSN(0x55, 3, 0, 1, 3),  /* if minor != 3 goto out */
    INSN(0xb7, 0, 0, 0, 0),  /* r0 = 0 */
    INSN(0x95, 0, 0, 0, 0),
};

/* Refuses writes. */
static const struct bpf_user_insn deny_writes[] = {
    INSN(0x61, 2, 1, 0, 0),  /* r2 = write */
    INSN(0xb7, 0, 0, 0, 1),
    INSN(0x15, 2, 0, 1, 0),  /* if !write goto out */
    INSN(0xb7, 0, 0, 0, 0),
    INSN(0x95, 0, 0, 0, 0),
};

/* Replaces the value written by "xyz". */
static const struct bpf_user_insn replace_write[] = {
    INSN(0xbf, 6, 1, 0, 0),
    INSN(0x61, 2, 6, 0, 0),             /* r2 = write */
    INSN(0x15, 2, 0, 6, 0),             /* if !write goto out */
    INSN(0x62, 10, 0, -8, 0x78797a00),  /* "xyz\0" at fp - 8 */
    INSN(0xbf, 1, 6, 0, 0),
    INSN(0xbf, 2, 10, 0, 0),
    INSN(0x07, 2, 0, 0, -8),
    INSN(0xb7, 3, 0, 0, 3),
    INSN(0x85, 0, 0, 0, 104),           /* bpf_sysctl_set_new_value(ctx, "xyz", 3) */
    INSN(0xb7, 0, 0, 0, 1),             /* out: */
    INSN(0x95, 0, 0, 0, 0),
};

/* A sysctl program that adds 1 to the 8-byte counter in its storage (map descriptor in
 * insn 0's immediate). */
static struct bpf_user_insn count_runs[] = {
    INSN(0x18, 1, 1, 0, 0), INSN(0, 0, 0, 0, 0),  /* r1 = the storage map */
    INSN(0xb7, 2, 0, 0, 0),
    INSN(0x85, 0, 0, 0, 81),                      /* r0 = bpf_get_local_storage(map, 0) */
    INSN(0x79, 2, 0, 0, 0),
    INSN(0x07, 2, 0, 0, 1),
    INSN(0x7b, 0, 2, 0, 0),                       /* (*r0)++ */
    INSN(0xb7, 0, 0, 0, 1),
    INSN(0x95, 0, 0, 0, 0),
};

/* setsockopt: SO_RCVBUF refused; SO_PRIORITY's value's last byte becomes 6; IP_TOS answered
 * by the program (length -1); everything else passes. */
static const struct bpf_user_insn set_prog[] = {
    INSN(0xbf, 6, 1, 0, 0),
    INSN(0x61, 2, 6, 28, 0),                 /* r2 = name */
    INSN(0x61, 3, 6, 24, 0),                 /* r3 = level */
    INSN(0x55, 3, 0, 9, SOL_SOCKET),         /* 3: if level != SOL_SOCKET goto 13 */
    INSN(0x15, 2, 0, 13, SO_RCVBUF),         /* 4: goto deny (18) */
    INSN(0x55, 2, 0, 14, SO_PRIORITY),       /* 5: goto allow (20) */
    INSN(0x79, 4, 6, 8, 0),                  /* r4 = buf */
    INSN(0x79, 5, 6, 16, 0),                 /* r5 = buf_end */
    INSN(0xbf, 7, 4, 0, 0),
    INSN(0x07, 7, 0, 0, 4),
    INSN(0x2d, 7, 5, 9, 0),                  /* 10: if buf + 4 > buf_end goto allow */
    INSN(0x72, 4, 0, 3, 6),                  /* buf[3] = 6 */
    INSN(0x05, 0, 0, 7, 0),                  /* 12: goto allow */
    INSN(0x55, 3, 0, 6, IPPROTO_IP),         /* 13: goto allow */
    INSN(0x55, 2, 0, 5, IP_TOS),             /* 14: goto allow */
    INSN(0xb7, 2, 0, 0, -1),
    INSN(0x63, 6, 2, 32, 0),                 /* len = -1 */
    INSN(0x05, 0, 0, 2, 0),                  /* 17: goto allow */
    INSN(0xb7, 0, 0, 0, 0),                  /* 18: deny */
    INSN(0x95, 0, 0, 0, 0),
    INSN(0xb7, 0, 0, 0, 1),                  /* 20: allow */
    INSN(0x95, 0, 0, 0, 0),
};

#define UNKNOWN_OPTION 9999
/* getsockopt: SO_RCVBUF refused; SO_PRIORITY answers 42 in the value's last byte; the
 * handler's error for an unknown option cleared; everything else passes. */
static const struct bpf_user_insn get_prog[] = {
    INSN(0xbf, 6, 1, 0, 0),
    INSN(0x61, 2, 6, 28, 0),                 /* r2 = name */
    INSN(0x61, 3, 6, 24, 0),                 /* r3 = level */
    INSN(0x55, 3, 0, 15, SOL_SOCKET),        /* 3: goto allow (19) */
    INSN(0x15, 2, 0, 12, SO_RCVBUF),         /* 4: goto deny (17) */
    INSN(0x55, 2, 0, 7, SO_PRIORITY),        /* 5: goto 13 */
    INSN(0x79, 4, 6, 8, 0),
    INSN(0x79, 5, 6, 16, 0),
    INSN(0xbf, 7, 4, 0, 0),
    INSN(0x07, 7, 0, 0, 4),
    INSN(0x2d, 7, 5, 8, 0),                  /* 10: goto allow */
    INSN(0x72, 4, 0, 3, 42),                 /* buf[3] = 42 */
    INSN(0x05, 0, 0, 6, 0),                  /* 12: goto allow */
    INSN(0x55, 2, 0, 5, UNKNOWN_OPTION),     /* 13: goto allow */
    INSN(0xb7, 2, 0, 0, 0),
    INSN(0x63, 6, 2, 36, 0),                 /* result = 0 */
    INSN(0x05, 0, 0, 2, 0),                  /* 16: goto allow */
    INSN(0xb7, 0, 0, 0, 0),                  /* 17: deny */
    INSN(0x95, 0, 0, 0, 0),
    INSN(0xb7, 0, 0, 0, 1),                  /* 19: allow */
    INSN(0x95, 0, 0, 0, 0),
};

/* ---- checks without attachments ---- */

struct storage_key {
    unsigned long long cgroup_id;
    unsigned attach_type;
    unsigned pad;
};

static const char *storage_maps(void)
{
    static const struct {
        const char *name;
        unsigned type, key_size, value_size, max_entries;
        long expect;  /* 0: created */
    } cases[] = {
        {"value 4097", BPF_MAPTYPE_CGROUP_STORAGE, 16, 4097, 0, -E2BIG},
        {"max_entries 1", BPF_MAPTYPE_CGROUP_STORAGE, 16, 8, 1, -EINVAL},
        {"key 12", BPF_MAPTYPE_CGROUP_STORAGE, 12, 8, 0, -EINVAL},
        {"value 0", BPF_MAPTYPE_PERCPU_CGROUP_STORAGE, 16, 0, 0, -EINVAL},
        {"value 4096", BPF_MAPTYPE_CGROUP_STORAGE, 16, 4096, 0, 0},
        {"per-CPU", BPF_MAPTYPE_PERCPU_CGROUP_STORAGE, 16, 12, 0, 0},
    };
    for (size_t i = 0; i < LEN(cases); i++) {
        long fd = bpf_map_make(cases[i].type, cases[i].key_size, cases[i].value_size, cases[i].max_entries, 0,
                               NULL, 0);
        if (cases[i].expect)
            EXPECT(fd == cases[i].expect, "%s: %ld, expected %ld", cases[i].name, fd, cases[i].expect);
        else
            EXPECT(fd >= 0, "%s: %ld", cases[i].name, fd);
        if (fd >= 0)
            close((int)fd);
    }
    long fd = bpf_map_make(BPF_MAPTYPE_CGROUP_STORAGE, 16, 8, 0, 0, NULL, 0);
    EXPECT(fd >= 0, "create: %ld", fd);
    struct storage_key key = {1, ATTACH_SYSCTL, 0}, next;
    unsigned long long v = 1;
    long r = bpf_elem(BPF_CMD_MAP_DELETE, fd, &key, NULL, 0);
    EXPECT(r == -EINVAL, "delete: %ld", r);
    r = bpf_elem(BPF_CMD_MAP_UPDATE, fd, &key, &v, BPF_ELEM_ANY);
    EXPECT(r == -ENOENT, "update of a group without attachment: %ld", r);
    r = bpf_elem(BPF_CMD_MAP_UPDATE, fd, &key, &v, BPF_ELEM_NOEXIST);
    EXPECT(r == -EINVAL, "update only if absent: %ld", r);
    r = bpf_elem(BPF_CMD_MAP_LOOKUP, fd, &key, &v, 0);
    EXPECT(r == -ENOENT, "lookup: %ld", r);
    r = bpf_elem(BPF_CMD_MAP_NEXT_KEY, fd, NULL, &next, 0);
    EXPECT(r == -ENOENT, "first key of an empty map: %ld", r);
    close((int)fd);
    return NULL;
}

static const char *type_loads(void)
{
    static const struct bpf_user_insn dev_store[] = {
        INSN(0x62, 1, 0, 4, 0),  /* *(u32 *)(r1 + 4) = 0 */
        INSN(0xb7, 0, 0, 0, 1),
        INSN(0x95, 0, 0, 0, 0),
    };
    static const struct bpf_user_insn pos_half_store[] = {
        INSN(0xb7, 2, 0, 0, 1),
        INSN(0x6b, 1, 2, 4, 0),  /* *(u16 *)(r1 + 4) = r2 */
        INSN(0xb7, 0, 0, 0, 1),
        INSN(0x95, 0, 0, 0, 0),
    };
    static const struct bpf_user_insn level_store[] = {
        INSN(0xb7, 2, 0, 0, 0),
        INSN(0x63, 1, 2, 24, 0),  /* level = 0 */
        INSN(0xb7, 0, 0, 0, 1),
        INSN(0x95, 0, 0, 0, 0),
    };
    static const struct bpf_user_insn pos_store[] = {
        INSN(0xb7, 2, 0, 0, 1),
        INSN(0x63, 1, 2, 4, 0),  /* *(u32 *)(r1 + 4) = r2 */
        INSN(0xb7, 0, 0, 0, 1),
        INSN(0x95, 0, 0, 0, 0),
    };
    static const struct {
        const char *name;
        unsigned type, attach;
        const struct bpf_user_insn *insns;
        unsigned n;
        int ok;
    } cases[] = {
        {"device program", PROG_DEVICE, ATTACH_DEVICE, deny_null, LEN(deny_null), 1},
        {"device context store", PROG_DEVICE, ATTACH_DEVICE, dev_store, LEN(dev_store), 0},
        {"sysctl program", PROG_SYSCTL, ATTACH_SYSCTL, replace_write, LEN(replace_write), 1},
        {"sysctl position store", PROG_SYSCTL, ATTACH_SYSCTL, pos_store, LEN(pos_store), 1},
        {"sysctl 2-byte position store", PROG_SYSCTL, ATTACH_SYSCTL, pos_half_store, LEN(pos_half_store), 0},
        {"setsockopt program", PROG_SOCKOPT, ATTACH_SETSOCKOPT, set_prog, LEN(set_prog), 1},
        {"level change on setsockopt", PROG_SOCKOPT, ATTACH_SETSOCKOPT, level_store, LEN(level_store), 1},
        {"level change on getsockopt", PROG_SOCKOPT, ATTACH_GETSOCKOPT, level_store, LEN(level_store), 0},
        {"getsockopt program", PROG_SOCKOPT, ATTACH_GETSOCKOPT, get_prog, LEN(get_prog), 1},
        {"result store on setsockopt", PROG_SOCKOPT, ATTACH_SETSOCKOPT, get_prog, LEN(get_prog), 0},
    };
    for (size_t i = 0; i < LEN(cases); i++) {
        long fd = load(cases[i].type, cases[i].attach, cases[i].insns, cases[i].n);
        if (cases[i].ok)
            EXPECT(fd >= 0, "%s: %ld: %s", cases[i].name, fd, log_buf);
        else
            EXPECT(fd == -EACCES || fd == -EINVAL, "%s: %ld", cases[i].name, fd);
        if (fd >= 0)
            close((int)fd);
    }
    return NULL;
}

/* ---- attached programs ---- */

/* A group of a cgroup2 mount of the check's own, which this process joins. */
struct group {
    char root[64];
    char path[96];
    int fd;
};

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

static const char *group_enter(struct group *g, const char *name)
{
    snprintf(g->root, sizeof g->root, "/tmp/cgprogck-%s", name);
    /* Every cgroup2 mount shows the one hierarchy: the group is named for the check. */
    snprintf(g->path, sizeof g->path, "%s/%s", g->root, name);
    mkdir(g->root, 0755);
    EXPECT(mount("none", g->root, "cgroup2", 0, NULL) == 0, "mount cgroup2: %s", strerror(errno));
    EXPECT(mkdir(g->path, 0755) == 0, "mkdir %s: %s", g->path, strerror(errno));
    g->fd = open(g->path, O_RDONLY | O_DIRECTORY);
    EXPECT(g->fd >= 0, "open %s: %s", g->path, strerror(errno));
    char procs[128], pid[16];
    snprintf(procs, sizeof procs, "%s/cgroup.procs", g->path);
    snprintf(pid, sizeof pid, "%d", getpid());
    int err = write_text(procs, pid);
    EXPECT(err == 0, "join %s: %s", g->path, strerror(-err));
    return NULL;
}

/* Back to the root group, the group removed, the mount gone. */
static const char *group_leave(struct group *g)
{
    char procs[128], pid[16];
    snprintf(procs, sizeof procs, "%s/cgroup.procs", g->root);
    snprintf(pid, sizeof pid, "%d", getpid());
    int err = write_text(procs, pid);
    EXPECT(err == 0, "back to the root group: %s", strerror(-err));
    close(g->fd);
    EXPECT(rmdir(g->path) == 0, "rmdir %s: %s", g->path, strerror(errno));
    EXPECT(umount(g->root) == 0, "umount: %s", strerror(errno));
    rmdir(g->root);
    return NULL;
}

static long attach(int group_fd, long prog_fd, unsigned type, int detach)
{
    union bpf_attr a;
    memset(&a, 0, sizeof a);
    a.attach.target_fd = (unsigned)group_fd;
    a.attach.attach_bpf_fd = (unsigned)prog_fd;
    a.attach.attach_type = type;
    return bpf_call(detach ? BPF_CMD_PROG_DETACH : BPF_CMD_PROG_ATTACH, &a, sizeof a);
}

static const char *device_nodes(void)
{
    struct group g;
    const char *fail = group_enter(&g, "dev");
    if (fail)
        return fail;
    long prog = load(PROG_DEVICE, ATTACH_DEVICE, deny_null, LEN(deny_null));
    EXPECT(prog >= 0, "load: %ld: %s", prog, log_buf);
    long r = attach(g.fd, prog, ATTACH_DEVICE, 0);
    EXPECT(r == 0, "attach: %ld", r);

    errno = 0;
    int fd = open("/dev/null", O_RDWR);
    EXPECT(fd < 0 && errno == EPERM, "open /dev/null: %d, %s", fd, strerror(errno));
    fd = open("/dev/zero", O_RDONLY);
    EXPECT(fd >= 0, "open /dev/zero: %s", strerror(errno));
    close(fd);
    unlink("/tmp/cgprogck-null");
    unlink("/tmp/cgprogck-zero");
    EXPECT(mknod("/tmp/cgprogck-null", S_IFCHR | 0600, makedev(1, 3)) < 0 && errno == EPERM,
           "mknod 1:3: %s", strerror(errno));
    EXPECT(mknod("/tmp/cgprogck-zero", S_IFCHR | 0600, makedev(1, 5)) == 0, "mknod 1:5: %s", strerror(errno));
    unlink("/tmp/cgprogck-zero");

    r = attach(g.fd, prog, ATTACH_DEVICE, 1);
    EXPECT(r == 0, "detach: %ld", r);
    fd = open("/dev/null", O_RDWR);
    EXPECT(fd >= 0, "open /dev/null after the detach: %s", strerror(errno));
    close(fd);
    close((int)prog);
    return group_leave(&g);
}

#define DOMAINNAME "/proc/sys/kernel/domainname"

static const char *sysctl_writes(void)
{
    struct group g;
    const char *fail = group_enter(&g, "sysctl");
    if (fail)
        return fail;
    char before[80], now[80];
    EXPECT(usr_read_text(DOMAINNAME, before, sizeof before) > 0, "read: %s", strerror(errno));

    long deny = load(PROG_SYSCTL, ATTACH_SYSCTL, deny_writes, LEN(deny_writes));
    EXPECT(deny >= 0, "load: %ld: %s", deny, log_buf);
    long r = attach(g.fd, deny, ATTACH_SYSCTL, 0);
    EXPECT(r == 0, "attach: %ld", r);
    int err = write_text(DOMAINNAME, "abc");
    EXPECT(err == -EPERM, "refused write: %s", strerror(-err));
    EXPECT(usr_read_text(DOMAINNAME, now, sizeof now) > 0 && strcmp(now, before) == 0,
           "reads still work and the value is unchanged: %s", now);
    EXPECT(attach(g.fd, deny, ATTACH_SYSCTL, 1) == 0, "detach");

    long replace = load(PROG_SYSCTL, ATTACH_SYSCTL, replace_write, LEN(replace_write));
    EXPECT(replace >= 0, "load: %ld: %s", replace, log_buf);
    EXPECT(attach(g.fd, replace, ATTACH_SYSCTL, 0) == 0, "attach the replacing program");
    err = write_text(DOMAINNAME, "abc");
    EXPECT(err == 0, "replaced write: %s", strerror(-err));
    EXPECT(usr_read_text(DOMAINNAME, now, sizeof now) > 0 && strcmp(now, "xyz\n") == 0, "value %s", now);
    EXPECT(attach(g.fd, replace, ATTACH_SYSCTL, 1) == 0, "detach");
    before[strcspn(before, "\n")] = 0;
    write_text(DOMAINNAME, before);
    close((int)deny);
    close((int)replace);
    return group_leave(&g);
}

static int get_int(int s, int level, int name, int *value, socklen_t *len)
{
    *len = sizeof *value;
    return getsockopt(s, level, name, value, len) < 0 ? -errno : 0;
}

static const char *socket_options(void)
{
    struct group g;
    const char *fail = group_enter(&g, "sockopt");
    if (fail)
        return fail;
    /* The socket's group is the one it was made in. */
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT(s >= 0, "socket: %s", strerror(errno));
    long set = load(PROG_SOCKOPT, ATTACH_SETSOCKOPT, set_prog, LEN(set_prog));
    EXPECT(set >= 0, "load: %ld: %s", set, log_buf);
    long get = load(PROG_SOCKOPT, ATTACH_GETSOCKOPT, get_prog, LEN(get_prog));
    EXPECT(get >= 0, "load: %ld: %s", get, log_buf);
    EXPECT(attach(g.fd, set, ATTACH_SETSOCKOPT, 0) == 0, "attach setsockopt");

    int v = 3, out;
    socklen_t len;
    EXPECT(setsockopt(s, SOL_SOCKET, SO_PRIORITY, &v, sizeof v) == 0, "SO_PRIORITY: %s", strerror(errno));
    EXPECT(get_int(s, SOL_SOCKET, SO_PRIORITY, &out, &len) == 0 && out == 6, "the handler saw %d, not 6", out);
    v = 0x10;
    EXPECT(setsockopt(s, IPPROTO_IP, IP_TOS, &v, sizeof v) == 0, "IP_TOS: %s", strerror(errno));
    EXPECT(get_int(s, IPPROTO_IP, IP_TOS, &out, &len) == 0 && out == 0, "the program answered, yet TOS is %d", out);
    v = 4096;
    EXPECT(setsockopt(s, SOL_SOCKET, SO_RCVBUF, &v, sizeof v) < 0 && errno == EPERM, "SO_RCVBUF: %s",
           strerror(errno));
    v = 1;
    EXPECT(setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &v, sizeof v) == 0, "SO_REUSEADDR: %s", strerror(errno));
    EXPECT(get_int(s, SOL_SOCKET, SO_REUSEADDR, &out, &len) == 0 && out == 1, "SO_REUSEADDR reads %d", out);

    EXPECT(attach(g.fd, get, ATTACH_GETSOCKOPT, 0) == 0, "attach getsockopt");
    EXPECT(get_int(s, SOL_SOCKET, SO_PRIORITY, &out, &len) == 0 && out == 42 && len == sizeof out,
           "SO_PRIORITY reads %d (%u bytes), not 42", out, (unsigned)len);
    int err = get_int(s, SOL_SOCKET, SO_RCVBUF, &out, &len);
    EXPECT(err == -EPERM, "refused SO_RCVBUF: %s", strerror(-err));
    out = 0x55;
    err = get_int(s, SOL_SOCKET, UNKNOWN_OPTION, &out, &len);
    EXPECT(err == 0 && out == 0, "the unknown option's error cleared: %s, value %d", strerror(-err), out);

    EXPECT(attach(g.fd, get, ATTACH_GETSOCKOPT, 1) == 0, "detach getsockopt");
    EXPECT(attach(g.fd, set, ATTACH_SETSOCKOPT, 1) == 0, "detach setsockopt");
    err = get_int(s, SOL_SOCKET, UNKNOWN_OPTION, &out, &len);
    EXPECT(err == -ENOPROTOOPT, "without programs the unknown option fails: %s", strerror(-err));
    close(s);
    close((int)set);
    close((int)get);
    return group_leave(&g);
}

static const char *storage_counts(void)
{
    struct group g;
    const char *fail = group_enter(&g, "storage");
    if (fail)
        return fail;
    long map = bpf_map_make(BPF_MAPTYPE_CGROUP_STORAGE, 16, 8, 0, 0, NULL, 0);
    EXPECT(map >= 0, "create: %ld", map);
    count_runs[0].imm = (int)map;
    long prog = load(PROG_SYSCTL, ATTACH_SYSCTL, count_runs, LEN(count_runs));
    EXPECT(prog >= 0, "load: %ld: %s", prog, log_buf);
    EXPECT(attach(g.fd, prog, ATTACH_SYSCTL, 0) == 0, "attach");
    char text[80];
    EXPECT(usr_read_text(DOMAINNAME, text, sizeof text) > 0, "read 1");
    EXPECT(usr_read_text(DOMAINNAME, text, sizeof text) > 0, "read 2");

    struct storage_key key, none;
    long r = bpf_elem(BPF_CMD_MAP_NEXT_KEY, map, NULL, &key, 0);
    EXPECT(r == 0, "first key: %ld", r);
    struct stat st;
    EXPECT(fstat(g.fd, &st) == 0, "stat the group");
    EXPECT((unsigned)key.cgroup_id == (unsigned)st.st_ino && key.attach_type == ATTACH_SYSCTL,
           "key %#llx/%u, the group's inode %lu", key.cgroup_id, key.attach_type, (unsigned long)st.st_ino);
    r = bpf_elem(BPF_CMD_MAP_NEXT_KEY, map, &key, &none, 0);
    EXPECT(r == -ENOENT, "one storage: %ld", r);
    /* A read gives the program two runs at most (the value and the end of file). */
    unsigned long long runs = 0;
    EXPECT(bpf_elem(BPF_CMD_MAP_LOOKUP, map, &key, &runs, 0) == 0, "lookup");
    EXPECT(runs >= 2, "runs %llu", runs);
    unsigned long long zero = 0;
    EXPECT(bpf_elem(BPF_CMD_MAP_UPDATE, map, &key, &zero, BPF_ELEM_EXIST) == 0, "reset");
    EXPECT(usr_read_text(DOMAINNAME, text, sizeof text) > 0, "read 3");
    EXPECT(bpf_elem(BPF_CMD_MAP_LOOKUP, map, &key, &runs, 0) == 0 && runs >= 1, "after the reset: %llu", runs);

    EXPECT(attach(g.fd, prog, ATTACH_SYSCTL, 1) == 0, "detach");
    r = bpf_elem(BPF_CMD_MAP_LOOKUP, map, &key, &runs, 0);
    EXPECT(r == -ENOENT, "the storage goes with the attachment: %ld", r);
    close((int)prog);
    close((int)map);
    return group_leave(&g);
}

int main(int argc, char **argv)
{
    static const struct usr_check plain[] = {
        {"storage_maps", storage_maps},
        {"type_loads", type_loads},
    };
    static const struct usr_check attached[] = {
        {"device_nodes", device_nodes},
        {"sysctl_writes", sysctl_writes},
        {"socket_options", socket_options},
        {"storage_counts", storage_counts},
    };
    if (argc > 1 && strcmp(argv[1], "attached") == 0)
        return usr_run_and_report(attached, LEN(attached), "cgprogck");
    return usr_run_and_report(plain, LEN(plain), "cgprogck");
}
