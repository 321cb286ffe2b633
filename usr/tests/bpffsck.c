/* /bin/bpffsck: the "bpf" file system from user space.
 *
 * The checks mount instances of the file system under /bpffsck (each its own), pin maps and
 * programs with the object-pin command and take them back with object-get: the mount options
 * ("mode=700" shown, "mode=1777" not, an unknown option ignored), pinning outside a bpf mount
 * (-EPERM), over an existing name (-EEXIST) and under a name with a dot (-EPERM), directories
 * and symbolic links inside, open(2) of a pinned object (EIO), both file flags (-EINVAL), a
 * read-only get from a file the caller may not read (-EACCES), and a map that stays usable
 * through its descriptor after its entry is unlinked and after the unmount.
 * `bpffsck btf` runs one more check alone: an array whose key and value BTF describes (a
 * struct of an int and two chars) reads, once pinned, as the two header lines and one line per
 * element ("0: {1,[120,121]}").
 * It prints "bpffsck: ok NAME" per check and a summary line, and exits with the failures. */
#define _GNU_SOURCE
#include "usrlib.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bpflib.h"

#define TOP "/bpffsck"
#define NOBODY 65534

static char mnt[64];

/* A fresh bpf mount with the given options, at TOP/<name>. */
static const char *mount_bpf(const char *name, const char *opts)
{
    mkdir(TOP, 0755);
    snprintf(mnt, sizeof mnt, TOP "/%s", name);
    if (mkdir(mnt, 0755) && errno != EEXIST)
        return usr_fail("mkdir %s: %d", mnt, errno);
    if (mount("bpf", mnt, "bpf", 0, opts))
        return usr_fail("mount %s (%s): %d", mnt, opts ? opts : "", errno);
    return NULL;
}

static long obj_pin(long fd, const char *path)
{
    union bpf_attr a;
    memset(&a, 0, sizeof a);
    a.obj.pathname = (unsigned long)path;
    a.obj.bpf_fd = (unsigned)fd;
    return bpf_call(BPF_CMD_OBJ_PIN, &a, sizeof a);
}

static long obj_get(const char *path, unsigned flags)
{
    union bpf_attr a;
    memset(&a, 0, sizeof a);
    a.obj.pathname = (unsigned long)path;
    a.obj.file_flags = flags;
    return bpf_call(BPF_CMD_OBJ_GET, &a, sizeof a);
}

static const char *in_mnt(const char *leaf)
{
    static char buf[4][128];
    static int next;
    char *p = buf[next++ & 3];
    snprintf(p, sizeof buf[0], "%s/%s", mnt, leaf);
    return p;
}

/* A 2-entry array of 4-byte values with `v` at index 0. */
static long array_with(unsigned v)
{
    long fd = bpf_map_make(BPF_MAPTYPE_ARRAY, 4, 4, 2, 0, NULL, 0);
    unsigned key = 0;
    if (fd >= 0 && bpf_elem(BPF_CMD_MAP_UPDATE, fd, &key, &v, 0) != 0)
        return -1000;
    return fd;
}

static long value_at0(long fd)
{
    unsigned key = 0, v = 0;
    long r = bpf_elem(BPF_CMD_MAP_LOOKUP, fd, &key, &v, 0);
    return r ? r : (long)v;
}

/* The options field of TOP/<name>'s line in /proc/mounts, or NULL. */
static const char *mount_options(const char *path)
{
    static char text[8192];
    static char opts[256];
    if (usr_read_text("/proc/mounts", text, sizeof text) < 0)
        return NULL;
    for (char *line = strtok(text, "\n"); line; line = strtok(NULL, "\n")) {
        char dev[64], dir[128], type[32];
        if (sscanf(line, "%63s %127s %31s %255s", dev, dir, type, opts) == 4 && !strcmp(dir, path))
            return opts;
    }
    return NULL;
}

static const char *check_mount_options(void)
{
    static const struct {
        const char *name, *opts;
        int shows_mode_700;
    } cases[] = {
        {"plain", NULL, 0},
        {"m700", "mode=700", 1},
        {"m1777", "mode=1777", 0},
        {"unknown", "colour=blue", 0},
    };
    struct stat st;
    if (stat("/sys/fs", &st))
        mount("sysfs", "/sys", "sysfs", 0, NULL);
    if (stat("/sys/fs/bpf", &st) || !S_ISDIR(st.st_mode))
        return usr_fail("/sys/fs/bpf is no directory (%d)", errno);
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const char *err = mount_bpf(cases[i].name, cases[i].opts);
        if (err)
            return err;
        const char *o = mount_options(mnt);
        if (!o)
            return usr_fail("%s: not in /proc/mounts", mnt);
        int has_700 = strstr(o, "mode=700") != NULL;
        if (has_700 != cases[i].shows_mode_700 || (!has_700 && strstr(o, "mode=")))
            return usr_fail("%s: options %s", cases[i].name, o);
        if (stat(mnt, &st))
            return usr_fail("stat %s: %d", mnt, errno);
        unsigned want = cases[i].shows_mode_700 ? 01700 : 01777;
        if ((st.st_mode & 07777) != want)
            return usr_fail("%s: root mode %o", cases[i].name, st.st_mode & 07777);
        umount(mnt);
    }
    return NULL;
}

static const char *check_pin_and_get(void)
{
    const char *err = mount_bpf("pin", NULL);
    if (err)
        return err;
    long fd = array_with(7);
    if (fd < 0)
        return usr_fail("array: %ld", fd);
    long r;
    if ((r = obj_pin(fd, in_mnt("m"))) != 0)
        return usr_fail("pin: %ld", r);
    struct stat st;
    if (stat(in_mnt("m"), &st) || !S_ISREG(st.st_mode) || (st.st_mode & 0777) != 0600)
        return usr_fail("pinned entry mode %o", st.st_mode);
    if ((r = obj_pin(fd, in_mnt("m"))) != -EEXIST)
        return usr_fail("pin over an existing name: %ld", r);
    if ((r = obj_pin(fd, in_mnt("a.b"))) != -EPERM)
        return usr_fail("pin under a dotted name: %ld", r);
    if (mkdir(in_mnt("x.y"), 0755) == 0 || errno != EPERM)
        return usr_fail("mkdir of a dotted name: errno %d", errno);
    mkdir(TOP "/plain", 0755);
    if ((r = obj_pin(fd, TOP "/plain/m")) != -EPERM)
        return usr_fail("pin outside a bpf mount: %ld", r);
    if ((r = obj_pin(100, in_mnt("nothing"))) != -EBADF)
        return usr_fail("pin of a closed descriptor: %ld", r);

    long got = obj_get(in_mnt("m"), 0);
    if (got < 0)
        return usr_fail("get: %ld", got);
    if ((r = value_at0(got)) != 7)
        return usr_fail("value through the new descriptor: %ld", r);
    if ((r = obj_get(in_mnt("m"), BPF_FILEF_RDONLY | BPF_FILEF_WRONLY)) != -EINVAL)
        return usr_fail("get with both flags: %ld", r);
    long ro = obj_get(in_mnt("m"), BPF_FILEF_RDONLY);
    unsigned key = 0, v = 1;
    if (ro < 0 || (r = bpf_elem(BPF_CMD_MAP_UPDATE, ro, &key, &v, 0)) != -EPERM)
        return usr_fail("update through a read-only get: %ld (%ld)", r, ro);
    if ((r = obj_get(in_mnt("nothing"), 0)) != -ENOENT)
        return usr_fail("get of a missing name: %ld", r);
    if ((r = obj_get(TOP "/plain", 0)) != -EACCES)
        return usr_fail("get of a directory: %ld", r);

    /* Directories and links inside; a get follows the link. */
    if (mkdir(in_mnt("dir"), 0700) || (r = obj_pin(fd, in_mnt("dir/m"))) != 0)
        return usr_fail("pin in a directory: %ld (errno %d)", r, errno);
    if (symlink(in_mnt("dir/m"), in_mnt("link")))
        return usr_fail("symlink: %d", errno);
    long via_link = obj_get(in_mnt("link"), 0);
    if (via_link < 0 || value_at0(via_link) != 7)
        return usr_fail("get through a link: %ld", via_link);

    int ofd = open(in_mnt("m"), O_RDONLY);
    if (ofd >= 0 || errno != EIO)
        return usr_fail("open of a pinned map without types: %d errno %d", ofd, errno);
    if (unlink(in_mnt("dir/m")) || rmdir(in_mnt("dir")))
        return usr_fail("unlink and rmdir: %d", errno);
    return NULL;
}

static const char *check_pinned_program(void)
{
    const char *err = mount_bpf("prog", NULL);
    if (err)
        return err;
    static const struct bpf_user_insn ret0[] = {
        {0xb7, BPF_USER_INSN_REGS(0, 0), 0, 0}, /* r0 = 0 */
        {0x95, 0, 0, 0},                        /* exit */
    };
    long prog = bpf_prog_make(BPF_PROGTYPE_SOCKET_FILTER, ret0, 2, "ret0", NULL, 0, 0);
    if (prog < 0)
        return usr_fail("load: %ld", prog);
    long r;
    if ((r = obj_pin(prog, in_mnt("p"))) != 0)
        return usr_fail("pin: %ld", r);
    close((int)prog);
    int ofd = open(in_mnt("p"), O_RDONLY);
    if (ofd >= 0 || errno != EIO)
        return usr_fail("open of a pinned program: %d errno %d", ofd, errno);
    long got = obj_get(in_mnt("p"), 0);
    if (got < 0)
        return usr_fail("get after the loader's descriptor closed: %ld", got);
    /* A program descriptor attaches as a socket filter: proof it is the program. */
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int pfd = (int)got;
    if (s < 0 || setsockopt(s, SOL_SOCKET, SO_ATTACH_BPF, &pfd, sizeof pfd))
        return usr_fail("attach of the program taken by path: errno %d", errno);
    close(s);
    return NULL;
}

static const char *check_permission(void)
{
    const char *err = mount_bpf("perm", NULL);
    if (err)
        return err;
    long fd = array_with(3);
    long r;
    if (fd < 0 || (r = obj_pin(fd, in_mnt("m"))) != 0)
        return usr_fail("pin: %ld", fd);
    if (chown(in_mnt("m"), NOBODY, NOBODY) || chmod(in_mnt("m"), 0200))
        return usr_fail("chown/chmod: %d", errno);
    if (setgid(NOBODY) || setuid(NOBODY))
        return usr_fail("dropping to nobody: %d", errno);
    if ((r = obj_get(in_mnt("m"), BPF_FILEF_RDONLY)) != -EACCES)
        return usr_fail("read-only get without read permission: %ld", r);
    if ((r = obj_get(in_mnt("m"), 0)) != -EACCES)
        return usr_fail("read-write get without read permission: %ld", r);
    if ((r = obj_get(in_mnt("m"), BPF_FILEF_WRONLY)) < 0)
        return usr_fail("write-only get with write permission: %ld", r);
    return NULL;
}

static const char *check_unlink_and_unmount(void)
{
    const char *err = mount_bpf("gone", NULL);
    if (err)
        return err;
    long fd = array_with(5);
    long r;
    if (fd < 0 || (r = obj_pin(fd, in_mnt("m"))) != 0 || (r = obj_pin(fd, in_mnt("n"))) != 0)
        return usr_fail("pins: %ld", fd);
    long got = obj_get(in_mnt("m"), 0);
    close((int)fd);
    if (unlink(in_mnt("m")))
        return usr_fail("unlink: %d", errno);
    if ((r = value_at0(got)) != 5)
        return usr_fail("map after unlink: %ld", r);
    if ((r = obj_get(in_mnt("m"), 0)) != -ENOENT)
        return usr_fail("get after unlink: %ld", r);
    if (umount(mnt))
        return usr_fail("umount with a pinned entry: %d", errno);
    if ((r = value_at0(got)) != 5)
        return usr_fail("map after unmount: %ld", r);
    return NULL;
}

/* The BTF of the text check: [1] u32, [2] int, [3] struct v { int a; char c[2]; }, [4] char,
 * [5] char[2]. */
static long load_btf(void)
{
    static const char strings[] = "\0u32\0int\0v\0a\0c\0char";
    uint32_t types[] = {
        1, 1u << 24, 4, 32,                            /* u32 */
        5, 1u << 24, 4, (1u << 24) | 32,               /* int: signed */
        9, (4u << 24) | 2, 8, 11, 2, 0, 13, 5, 32,     /* struct v: a at bit 0, c at bit 32 */
        15, 1u << 24, 1, 8,                            /* char */
        0, 3u << 24, 0, 4, 1, 2,                       /* char[2], indexed by u32 */
    };
    static char log[1024];
    long fd = bpf_btf_load(types, sizeof types, strings, sizeof strings, log, sizeof log);
    if (fd < 0)
        printf("bpffsck: BTF load %ld: %s\n", fd, log);
    return fd;
}

static const char *check_pinned_map_text(void)
{
    const char *err = mount_bpf("text", NULL);
    if (err)
        return err;
    long btf = load_btf();
    if (btf < 0)
        return usr_fail("BTF load: %ld", btf);
    union bpf_attr a;
    memset(&a, 0, sizeof a);
    a.map_create.map_type = BPF_MAPTYPE_ARRAY;
    a.map_create.key_size = 4;
    a.map_create.value_size = 8;
    a.map_create.max_entries = 2;
    a.map_create.btf_fd = (unsigned)btf;
    a.map_create.btf_key_type_id = 1;
    a.map_create.btf_value_type_id = 3;
    long map = bpf_call(BPF_CMD_MAP_CREATE, &a, sizeof a);
    if (map < 0)
        return usr_fail("typed array: %ld", map);
    unsigned key = 0;
    unsigned char value[8] = {0};
    int a_field = 1;
    memcpy(value, &a_field, sizeof a_field);
    value[4] = 120;
    value[5] = 121;
    long r;
    if ((r = bpf_elem(BPF_CMD_MAP_UPDATE, map, &key, value, 0)) != 0)
        return usr_fail("update: %ld", r);
    if ((r = obj_pin(map, in_mnt("typed"))) != 0)
        return usr_fail("pin: %ld", r);
    static char text[512];
    if (usr_read_text(in_mnt("typed"), text, sizeof text) < 0)
        return usr_fail("read: errno %d", errno);
    static const char want[] = "# WARNING!! The output is for debug purpose only\n"
                               "# WARNING!! The output format will change\n"
                               "0: {1,[120,121]}\n"
                               "1: {0,[0,0]}\n";
    if (strcmp(text, want))
        return usr_fail("text:\n%s", text);
    return NULL;
}

static const struct usr_check btf_checks[] = {
    {"pinned_map_text", check_pinned_map_text},
};

static const struct usr_check checks[] = {
    {"mount_options", check_mount_options},
    {"pin_and_get", check_pin_and_get},
    {"pinned_program", check_pinned_program},
    {"permission", check_permission},
    {"unlink_and_unmount", check_unlink_and_unmount},
};

int main(int argc, char **argv)
{
    if (argc > 1 && !strcmp(argv[1], "btf"))
        return usr_run_and_report(btf_checks, sizeof btf_checks / sizeof btf_checks[0], "bpffsck");
    return usr_run_and_report(checks, sizeof checks / sizeof checks[0], "bpffsck");
}
