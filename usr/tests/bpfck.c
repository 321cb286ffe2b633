/* /bin/bpfck: the bpf system call (361) from user space.
 *
 * Each check runs in a child process of its own. The record checks give the call records of
 * size 0 (read as zeros), 113 bytes with a non-zero last byte, 4097 bytes, an address above
 * user space and unknown commands. The map checks create arrays with good and bad attributes
 * (mode flags together, names with a hyphen or of 16 characters, key and value sizes out of
 * range), store and read values, walk keys, freeze a map and read its descriptor's fdinfo
 * text, and find it again by id. The privilege check sets
 * /proc/sys/kernel/unprivileged_bpf_disabled and drops to an unprivileged user, which then
 * gets -EPERM even for a lookup on a map it holds, while root does not.
 * It prints "bpfck: ok NAME" per check and "bpfck: all N checks passed" (or "bpfck: F of N
 * checks failed") and exits with the number of failures. */
#define _GNU_SOURCE
#include "usrlib.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bpflib.h"

#define SWITCH "/proc/sys/kernel/unprivileged_bpf_disabled"
#define NOBODY 65534

static int write_switch(const char *v)
{
    int fd = open(SWITCH, O_WRONLY);
    if (fd < 0)
        return -1;
    int r = write(fd, v, strlen(v)) == (ssize_t)strlen(v) ? 0 : -1;
    close(fd);
    return r;
}

static const char *check_record_sizes(void)
{
    static unsigned char page[8192];
    long r;
    /* Size 0: the record reads as zeros, so freeze names descriptor 0, which is no map. */
    if ((r = bpf_call(BPF_CMD_MAP_FREEZE, NULL, 0)) != -EINVAL)
        return usr_fail("size 0 gave %ld", r);
    memset(page, 0, sizeof page);
    page[112] = 1;
    if ((r = bpf_call(BPF_CMD_MAP_FREEZE, page, 113)) != -E2BIG)
        return usr_fail("113 bytes, last non-zero, gave %ld", r);
    page[112] = 0;
    if ((r = bpf_call(BPF_CMD_MAP_FREEZE, page, 113)) != -EINVAL)
        return usr_fail("113 zero bytes gave %ld", r);
    if ((r = bpf_call(BPF_CMD_MAP_FREEZE, page, 4097)) != -E2BIG)
        return usr_fail("4097 bytes gave %ld", r);
    if ((r = bpf_call(BPF_CMD_MAP_FREEZE, (void *)0xc0000000ul, 112)) != -EFAULT)
        return usr_fail("a kernel address gave %ld", r);
    if ((r = bpf_call(24, page, 112)) != -EINVAL)
        return usr_fail("command 24 gave %ld", r);
    if ((r = bpf_call(-1, page, 112)) != -EINVAL)
        return usr_fail("command -1 gave %ld", r);
    /* Raw tracepoints: any readable name is unknown. */
    union bpf_attr a;
    memset(&a, 0, sizeof a);
    a.raw_tp.name = (unsigned long)"sched_switch";
    if ((r = bpf_call(BPF_CMD_RAW_TP_OPEN, &a, sizeof a)) != -ENOENT)
        return usr_fail("raw tracepoint open gave %ld", r);
    return NULL;
}

static const char *check_create_refusals(void)
{
    static const struct {
        const char *what;
        unsigned type, key, value, max, flags;
        const char *name;
        long want;
    } cases[] = {
        {"both mode flags", BPF_MAPTYPE_ARRAY, 4, 8, 4, BPF_MAPF_RDONLY | BPF_MAPF_WRONLY, NULL, -EINVAL},
        {"type 7", 7, 4, 8, 4, 0, NULL, -EINVAL},
        {"hyphen", BPF_MAPTYPE_ARRAY, 4, 8, 4, 0, "a-b", -EINVAL},
        {"16 characters", BPF_MAPTYPE_ARRAY, 4, 8, 4, 0, "abcdefghijklmnop", -EINVAL},
        {"key size 8", BPF_MAPTYPE_ARRAY, 8, 8, 4, 0, NULL, -EINVAL},
        {"value size 0", BPF_MAPTYPE_ARRAY, 4, 0, 4, 0, NULL, -EINVAL},
        {"value size 4194305", BPF_MAPTYPE_ARRAY, 4, 4194305, 4, 0, NULL, -E2BIG},
        {"no entries", BPF_MAPTYPE_ARRAY, 4, 8, 0, 0, NULL, -EINVAL},
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        long r = bpf_map_make(cases[i].type, cases[i].key, cases[i].value, cases[i].max, cases[i].flags, cases[i].name, 0);
        if (r != cases[i].want)
            return usr_fail("%s gave %ld, not %ld", cases[i].what, r, cases[i].want);
    }
    long fd = bpf_map_make(BPF_MAPTYPE_ARRAY, 4, 8, 4, 0, "fifteen_chars.x", 0);
    if (fd < 0)
        return usr_fail("a 15-character name gave %ld", fd);
    close(fd);
    return NULL;
}

static const char *check_elements_and_freeze(void)
{
    long fd = bpf_map_make(BPF_MAPTYPE_ARRAY, 4, 8, 4, 0, "elems", 0);
    if (fd < 0)
        return usr_fail("create gave %ld", fd);
    unsigned key = 3, next = 99;
    unsigned long long v = 0x0102030405060708ull, out = 0;
    long r;
    if ((r = bpf_elem(BPF_CMD_MAP_UPDATE, fd, &key, &v, 0)) != 0)
        return usr_fail("update gave %ld", r);
    if ((r = bpf_elem(BPF_CMD_MAP_LOOKUP, fd, &key, &out, 0)) != 0 || out != v)
        return usr_fail("lookup gave %ld, value %llx", r, out);
    if ((r = bpf_elem(BPF_CMD_MAP_LOOKUP, fd, &key, &out, BPF_ELEM_LOCK)) != -EINVAL)
        return usr_fail("lookup with the lock flag gave %ld", r);
    if ((r = bpf_elem(BPF_CMD_MAP_NEXT_KEY, fd, NULL, &next, 0)) != 0 || next != 0)
        return usr_fail("first key: %ld, %u", r, next);
    if ((r = bpf_elem(BPF_CMD_MAP_NEXT_KEY, fd, &key, &next, 0)) != -ENOENT)
        return usr_fail("key after the last gave %ld", r);
    if ((r = bpf_elem(BPF_CMD_MAP_DELETE, fd, &key, NULL, 0)) != -EINVAL)
        return usr_fail("array delete gave %ld", r);
    if ((r = bpf_elem(BPF_CMD_MAP_LOOKUP_DELETE, fd, &key, &out, 0)) != -BPF_ENOTSUPP)
        return usr_fail("lookup-and-delete gave %ld", r);

    union bpf_attr a;
    memset(&a, 0, sizeof a);
    a.freeze.map_fd = (unsigned)fd;
    if ((r = bpf_call(BPF_CMD_MAP_FREEZE, &a, sizeof a)) != 0)
        return usr_fail("freeze gave %ld", r);
    if ((r = bpf_call(BPF_CMD_MAP_FREEZE, &a, sizeof a)) != -EBUSY)
        return usr_fail("second freeze gave %ld", r);
    if ((r = bpf_elem(BPF_CMD_MAP_UPDATE, fd, &key, &v, 0)) != -EPERM)
        return usr_fail("update of a frozen map gave %ld", r);
    if ((r = bpf_elem(BPF_CMD_MAP_LOOKUP, fd, &key, &out, 0)) != 0)
        return usr_fail("lookup of a frozen map gave %ld", r);

    char path[64], text[512];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%ld", fd);
    if (usr_read_text(path, text, sizeof text) < 0)
        return usr_fail("%s: %s", path, strerror(errno));
    char want[160];
    snprintf(want, sizeof want, "map_type:\t2\nkey_size:\t4\nvalue_size:\t8\nmax_entries:\t4\nmap_flags:\t");
    if (!strstr(text, want) || !strstr(text, "frozen:\t1\n") || !strstr(text, "memlock:\t4096\n"))
        return usr_fail("fdinfo reads %s", text);
    snprintf(want, sizeof want, "map_id:\t%ld\n", bpf_map_id(fd));
    if (!strstr(text, want))
        return usr_fail("fdinfo lacks %s", want);
    close(fd);
    return NULL;
}

static const char *check_ids(void)
{
    long fd = bpf_map_make(BPF_MAPTYPE_ARRAY, 4, 4, 1, 0, NULL, 0);
    if (fd < 0)
        return usr_fail("create gave %ld", fd);
    long got = bpf_map_id(fd);
    if (got <= 0)
        return usr_fail("no id (%ld)", got);
    unsigned id = (unsigned)got;
    union bpf_attr a;
    memset(&a, 0, sizeof a);
    a.next_id.start_id = id - 1;
    long r = bpf_call(BPF_CMD_MAP_NEXT_ID, &a, sizeof a);
    if (r != 0 || a.next_id.next_id != id)
        return usr_fail("next id after %u: %ld, %u", id - 1, r, a.next_id.next_id);
    memset(&a, 0, sizeof a);
    a.next_id.start_id = 0x7fffffff;
    if ((r = bpf_call(BPF_CMD_MAP_NEXT_ID, &a, sizeof a)) != -EINVAL)
        return usr_fail("start id 0x7fffffff gave %ld", r);
    memset(&a, 0, sizeof a);
    a.by_id.id = id;
    a.by_id.open_flags = BPF_FILEF_RDONLY | BPF_FILEF_WRONLY;
    if ((r = bpf_call(BPF_CMD_MAP_FD_BY_ID, &a, sizeof a)) != -EINVAL)
        return usr_fail("open flags 0x18 gave %ld", r);
    a.by_id.open_flags = BPF_FILEF_RDONLY;
    long ro = bpf_call(BPF_CMD_MAP_FD_BY_ID, &a, sizeof a);
    if (ro < 0 || bpf_map_id(ro) != (long)id)
        return usr_fail("descriptor by id: %ld", ro);
    unsigned key = 0, v = 1;
    if ((r = bpf_elem(BPF_CMD_MAP_UPDATE, ro, &key, &v, 0)) != -EPERM)
        return usr_fail("update through a read-only descriptor gave %ld", r);
    if (fcntl((int)ro, F_GETFD) != FD_CLOEXEC)
        return usr_fail("descriptor by id is not close-on-exec");
    close(ro);
    close(fd);
    return NULL;
}

static const char *check_privilege_switch(void)
{
    long fd = bpf_map_make(BPF_MAPTYPE_ARRAY, 4, 4, 2, 0, "priv", 0);
    if (fd < 0)
        return usr_fail("create gave %ld", fd);
    if (write_switch("1") < 0)
        return usr_fail(SWITCH ": %s", strerror(errno));
    unsigned key = 0, v = 0;
    long root = bpf_elem(BPF_CMD_MAP_LOOKUP, fd, &key, &v, 0);
    int status = -1;
    pid_t child = fork();
    if (child == 0) {
        if (setuid(NOBODY) != 0)
            _exit(100);
        long r = bpf_elem(BPF_CMD_MAP_LOOKUP, fd, &key, &v, 0);
        _exit(r == -EPERM ? 0 : r == 0 ? 101 : 102);
    }
    waitpid(child, &status, 0);
    write_switch("0");
    int back = -1;
    pid_t again = fork();
    if (again == 0) {
        if (setuid(NOBODY) != 0)
            _exit(100);
        union bpf_attr a;
        memset(&a, 0, sizeof a);
        a.freeze.map_fd = (unsigned)fd;
        /* Without the switch the map is usable; freezing still needs the capability. */
        long r = bpf_elem(BPF_CMD_MAP_LOOKUP, fd, &key, &v, 0);
        long f = bpf_call(BPF_CMD_MAP_FREEZE, &a, sizeof a);
        _exit(r == 0 && f == -EPERM ? 0 : 103);
    }
    waitpid(again, &back, 0);
    close(fd);
    if (root != 0)
        return usr_fail("root's lookup with the switch set gave %ld", root);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return usr_fail("unprivileged lookup with the switch set: status %#x", status);
    if (!WIFEXITED(back) || WEXITSTATUS(back) != 0)
        return usr_fail("unprivileged use without the switch: status %#x", back);
    return NULL;
}

static const struct usr_check checks[] = {
    {"record_sizes", check_record_sizes},
    {"create_refusals", check_create_refusals},
    {"elements_and_freeze", check_elements_and_freeze},
    {"ids", check_ids},
    {"privilege_switch", check_privilege_switch},
};

int main(void)
{
    return usr_run_and_report(checks, sizeof checks / sizeof checks[0], "bpfck");
}
