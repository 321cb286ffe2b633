/* /bin/xdpmapck: the XDP redirect maps through the bpf system call (361): device maps (type
 * 14) and device-hash maps (25) of interface indexes, and the CPU map (16) whose entries run a
 * kernel thread each. Creation checks (an unprivileged caller, wrong sizes, a CPU map larger
 * than the one CPU); slot updates with lo's index, index 0 and an unknown index; a full
 * device-hash map that still takes a replacement; a bridge made and deleted, which leaves
 * both kinds of device map; a program that may read but not write a looked-up device-map
 * value; a CPU map entry's thread "cpumap/0/map:ID" coming and going with queue sizes 64
 * and 0; programs and maps bound to a device refused for a device without BPF offload
 * or for none. Run as root. Each check runs in a child process of its own; it prints
 * "xdpmapck: ok NAME" per check, one line per failure and "xdpmapck: all N checks passed"
 * (or "xdpmapck: F of N checks failed"), and exits with the number of failures. */
#define _GNU_SOURCE
#include "usrlib.h"

#include "bpflib.h"

#include <dirent.h>
#include <errno.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <varnu/if_bridge.h>

#define EXPECT(cond, ...)                  \
    do {                                   \
        if (!(cond))                       \
            return usr_fail(__VA_ARGS__);  \
    } while (0)

#define NOBODY 65534

static long update(long fd, unsigned key, unsigned value, unsigned long long flags)
{
    return bpf_elem(BPF_CMD_MAP_UPDATE, fd, &key, &value, flags);
}

/* The value at `key`, or -errno. */
static long lookup(long fd, unsigned key)
{
    unsigned v = 0;
    long r = bpf_elem(BPF_CMD_MAP_LOOKUP, fd, &key, &v, 0);
    return r ? r : (long)v;
}

static long delete_key(long fd, unsigned key)
{
    return bpf_elem(BPF_CMD_MAP_DELETE, fd, &key, NULL, 0);
}

static const char *create_checks(void)
{
    static const struct {
        const char *name;
        unsigned type, key_size, value_size, max_entries;
        long expect;
    } cases[] = {
        {"device map of 8-byte values", BPF_MAPTYPE_DEVMAP, 4, 8, 4, -EINVAL},
        {"device-hash map of 8-byte keys", BPF_MAPTYPE_DEVMAP_HASH, 8, 4, 4, -EINVAL},
        {"device map without entries", BPF_MAPTYPE_DEVMAP, 4, 4, 0, -EINVAL},
        {"CPU map of two CPUs", BPF_MAPTYPE_CPUMAP, 4, 4, 2, -E2BIG},
        {"CPU map of one CPU", BPF_MAPTYPE_CPUMAP, 4, 4, 1, 0},
        {"device-hash map", BPF_MAPTYPE_DEVMAP_HASH, 4, 4, 100, 0},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        long r = bpf_map_make(cases[i].type, cases[i].key_size, cases[i].value_size, cases[i].max_entries, 0,
                              NULL, 0);
        if (r >= 0) {
            close((int)r);
            r = 0;
        }
        EXPECT(r == cases[i].expect, "%s: %ld, expected %ld", cases[i].name, r, cases[i].expect);
    }
    /* Without CAP_NET_ADMIN no device map; without CAP_SYS_ADMIN no CPU map. */
    pid_t pid = fork();
    if (pid == 0) {
        if (setuid(NOBODY) != 0)
            _exit(100);
        long d = bpf_map_make(BPF_MAPTYPE_DEVMAP, 4, 4, 4, 0, NULL, 0);
        long c = bpf_map_make(BPF_MAPTYPE_CPUMAP, 4, 4, 1, 0, NULL, 0);
        _exit(d == -EPERM && c == -EPERM ? 0 : 101);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT(WIFEXITED(status) && WEXITSTATUS(status) == 0, "unprivileged creation: status %#x", status);
    return NULL;
}

static const char *device_map_slots(void)
{
    long fd = bpf_map_make(BPF_MAPTYPE_DEVMAP, 4, 4, 4, 0, NULL, 0);
    EXPECT(fd >= 0, "create: %ld", fd);
    unsigned lo = if_nametoindex("lo");
    EXPECT(lo != 0, "lo has no index");
    EXPECT(update(fd, 2, lo, 0) == 0, "store lo");
    EXPECT(lookup(fd, 2) == (long)lo, "slot 2: %ld", lookup(fd, 2));
    EXPECT(lookup(fd, 1) == -ENOENT, "an empty slot reads as missing: %ld", lookup(fd, 1));
    long r = update(fd, 1, 9999, 0);
    EXPECT(r == -EINVAL, "unknown interface index: %ld", r);
    r = update(fd, 4, lo, 0);
    EXPECT(r == -E2BIG, "key past the end: %ld", r);
    r = update(fd, 2, lo, BPF_ELEM_NOEXIST);
    EXPECT(r == -EEXIST, "no-exist flag: %ld", r);
    EXPECT(update(fd, 2, 0, 0) == 0, "index 0");
    EXPECT(lookup(fd, 2) == -ENOENT, "index 0 empties the slot: %ld", lookup(fd, 2));
    EXPECT(delete_key(fd, 3) == 0, "deleting an empty slot");
    r = delete_key(fd, 4);
    EXPECT(r == -EINVAL, "deleting past the end: %ld", r);
    close((int)fd);
    return NULL;
}

static const char *device_hash_full(void)
{
    long fd = bpf_map_make(BPF_MAPTYPE_DEVMAP_HASH, 4, 4, 2, 0, NULL, 0);
    EXPECT(fd >= 0, "create: %ld", fd);
    unsigned lo = if_nametoindex("lo");
    EXPECT(update(fd, 1000, lo, 0) == 0 && update(fd, 77, lo, 0) == 0, "two keys");
    long r = update(fd, 5, lo, 0);
    EXPECT(r == -E2BIG, "a third key: %ld", r);
    EXPECT(update(fd, 77, lo, BPF_ELEM_EXIST) == 0, "a replacement of a full map's key");
    r = update(fd, 6, 0, 0);
    EXPECT(r == -EINVAL, "index 0: %ld", r);
    r = delete_key(fd, 5);
    EXPECT(r == -ENOENT, "deleting a missing key: %ld", r);
    unsigned next = 0, seen = 0;
    for (long e = bpf_elem(BPF_CMD_MAP_NEXT_KEY, fd, NULL, &next, 0); e == 0;
         e = bpf_elem(BPF_CMD_MAP_NEXT_KEY, fd, &next, &next, 0))
        seen |= next == 1000 ? 1 : next == 77 ? 2 : 4;
    EXPECT(seen == 3, "the walk saw the keys as %#x", seen);
    close((int)fd);
    return NULL;
}

static int bridge_ioctl(unsigned long req, const char *name)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        return -errno;
    char buf[IFNAMSIZ] = {0};
    strncpy(buf, name, sizeof buf - 1);
    int r = ioctl(s, req, buf) == 0 ? 0 : -errno;
    close(s);
    return r;
}

static const char *unregistered_device_leaves(void)
{
    int r = bridge_ioctl(NETIOC_BRIDGE_ADD, "xdpbr0");
    EXPECT(r == 0, "bridge add: %d", r);
    unsigned br = if_nametoindex("xdpbr0");
    unsigned lo = if_nametoindex("lo");
    EXPECT(br != 0, "the bridge has no index");
    long slots = bpf_map_make(BPF_MAPTYPE_DEVMAP, 4, 4, 2, 0, NULL, 0);
    long hash = bpf_map_make(BPF_MAPTYPE_DEVMAP_HASH, 4, 4, 2, 0, NULL, 0);
    EXPECT(slots >= 0 && hash >= 0, "create: %ld %ld", slots, hash);
    EXPECT(update(slots, 0, br, 0) == 0 && update(slots, 1, lo, 0) == 0, "slot updates");
    EXPECT(update(hash, 40, br, 0) == 0 && update(hash, 41, lo, 0) == 0, "hash updates");
    r = bridge_ioctl(NETIOC_BRIDGE_DEL, "xdpbr0");
    EXPECT(r == 0, "bridge delete: %d", r);
    EXPECT(lookup(slots, 0) == -ENOENT, "the bridge's slot: %ld", lookup(slots, 0));
    EXPECT(lookup(slots, 1) == (long)lo, "lo's slot: %ld", lookup(slots, 1));
    EXPECT(lookup(hash, 40) == -ENOENT, "the bridge's key: %ld", lookup(hash, 40));
    EXPECT(update(hash, 42, lo, 0) == 0, "the removed key no longer fills the map");
    close((int)slots);
    close((int)hash);
    return NULL;
}

#define INSN(c, d, s, o, i) {(c), BPF_USER_INSN_REGS(d, s), (o), (i)}

/* A socket filter that looks up key 0 of `map` and, when `store`, writes through the value. */
static long lookup_prog(long map, int store, char *log, unsigned log_size)
{
    struct bpf_user_insn p[] = {
        INSN(0x62, 10, 0, -4, 0),                            /* *(u32 *)(fp - 4) = 0 */
        INSN(0x18, 1, 1, 0, (int)map), INSN(0, 0, 0, 0, 0), /* r1 = the map */
        INSN(0xbf, 2, 10, 0, 0),                             /* r2 = fp */
        INSN(0x07, 2, 0, 0, -4),                             /* r2 -= 4 */
        INSN(0x85, 0, 0, 0, BPF_HELPER_MAP_LOOKUP_ELEM),     /* call lookup */
        INSN(0x15, 0, 0, 2, 0),                              /* if r0 == 0 goto out */
        store ? (struct bpf_user_insn)INSN(0x62, 0, 0, 0, 1) /* *(u32 *)(r0 + 0) = 1 */
              : (struct bpf_user_insn)INSN(0x61, 3, 0, 0, 0), /* r3 = *(u32 *)(r0 + 0) */
        INSN(0x05, 0, 0, 0, 0),                              /* goto out */
        INSN(0xb7, 0, 0, 0, 0),                              /* out: r0 = 0 */
        INSN(0x95, 0, 0, 0, 0),                              /* exit */
    };
    return bpf_prog_make(BPF_PROGTYPE_SOCKET_FILTER, p, sizeof p / sizeof p[0], NULL, log, log_size, log ? 1 : 0);
}

static const char *programs_only_read(void)
{
    long map = bpf_map_make(BPF_MAPTYPE_DEVMAP, 4, 4, 1, 0, NULL, 0);
    EXPECT(map >= 0, "create: %ld", map);
    long reader = lookup_prog(map, 0, NULL, 0);
    EXPECT(reader >= 0, "a program reading the value: %ld", reader);
    close((int)reader);
    static char log[4096];
    long writer = lookup_prog(map, 1, log, sizeof log);
    EXPECT(writer == -EACCES, "a program writing the value: %ld (%s)", writer, log);
    EXPECT(strstr(log, "write into map forbidden") != NULL, "log: %s", log);
    close((int)map);
    return NULL;
}

/* Whether some task's command name is `name`. */
static int task_named(const char *name)
{
    DIR *d = opendir("/proc");
    if (!d)
        return -1;
    int found = 0;
    struct dirent *e;
    char path[64], comm[32];
    while (!found && (e = readdir(d)) != NULL) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        snprintf(path, sizeof path, "/proc/%s/comm", e->d_name);
        long n = usr_read_text(path, comm, sizeof comm);
        if (n > 0 && comm[n - 1] == '\n')
            comm[n - 1] = 0;
        found = n > 0 && strcmp(comm, name) == 0;
    }
    closedir(d);
    return found;
}

/* Polls for deferred work (a grace period, then the workqueue) to have stopped a thread. */
static int wait_task_gone(const char *name)
{
    for (int i = 0; i < 200; i++) {
        if (task_named(name) == 0)
            return 1;
        usleep(10000);
    }
    return 0;
}

static const char *cpu_map_thread(void)
{
    long fd = bpf_map_make(BPF_MAPTYPE_CPUMAP, 4, 4, 1, 0, NULL, 0);
    EXPECT(fd >= 0, "create: %ld", fd);
    long id = bpf_map_id(fd);
    EXPECT(id > 0, "map id: %ld", id);
    char name[32];
    snprintf(name, sizeof name, "cpumap/0/map:%ld", id);
    name[15] = 0; /* a command name keeps 15 characters */

    long r = update(fd, 0, 16385, 0);
    EXPECT(r == -EOVERFLOW, "queue size 16385: %ld", r);
    r = update(fd, 1, 64, 0);
    EXPECT(r == -E2BIG, "CPU 1: %ld", r);
    EXPECT(task_named(name) == 0, "%s runs before any entry", name);
    r = update(fd, 0, 64, 0);
    EXPECT(r == 0, "queue size 64: %ld", r);
    EXPECT(lookup(fd, 0) == 64, "lookup gives the queue size: %ld", lookup(fd, 0));
    EXPECT(task_named(name) == 1, "no thread named %s", name);
    EXPECT(update(fd, 0, 0, 0) == 0, "queue size 0");
    EXPECT(lookup(fd, 0) == -ENOENT, "an emptied slot: %ld", lookup(fd, 0));
    EXPECT(wait_task_gone(name), "%s still runs after its slot was emptied", name);

    /* An entry left in the map goes with the map. */
    EXPECT(update(fd, 0, 8, 0) == 0, "queue size 8");
    EXPECT(task_named(name) == 1, "no thread named %s for the second entry", name);
    close((int)fd);
    EXPECT(wait_task_gone(name), "%s still runs after its map was closed", name);
    return NULL;
}

/* A map or program create record asking for a device: the result. */
static long bound_map(unsigned type, unsigned ifindex)
{
    union bpf_attr a;
    memset(&a, 0, sizeof(a));
    a.map_create.map_type = type;
    a.map_create.key_size = 4;
    a.map_create.value_size = 4;
    a.map_create.max_entries = 4;
    a.map_create.map_ifindex = ifindex;
    long r = bpf_call(BPF_CMD_MAP_CREATE, &a, sizeof(a));
    if (r >= 0)
        close((int)r);
    return r;
}

static long bound_prog(unsigned type, unsigned ifindex)
{
    static const struct bpf_user_insn ret0[] = {INSN(0xb7, 0, 0, 0, 0), INSN(0x95, 0, 0, 0, 0)};
    union bpf_attr a;
    bpf_prog_load_attr(&a, type, ret0, 2, NULL, NULL, 0, 0);
    a.load.prog_ifindex = ifindex;
    long r = bpf_call(BPF_CMD_PROG_LOAD, &a, sizeof(a));
    if (r >= 0)
        close((int)r);
    return r;
}

/* No driver here offloads BPF: every binding is refused, each for its reason. */
static const char *device_binding_refusals(void)
{
    unsigned lo = if_nametoindex("lo");
    static const struct {
        const char *name;
        int map;
        unsigned type;
        int lo_device; /* else an index that names no device */
        long expect;
    } cases[] = {
        {"socket filter for lo", 0, BPF_PROGTYPE_SOCKET_FILTER, 1, -EINVAL},
        {"XDP program for lo, whose driver has no BPF operation", 0, BPF_PROGTYPE_XDP, 1, -EOPNOTSUPP},
        {"XDP program for no device", 0, BPF_PROGTYPE_XDP, 0, -EINVAL},
        {"array map for lo", 1, BPF_MAPTYPE_ARRAY, 1, -EOPNOTSUPP},
        {"array map for no device", 1, BPF_MAPTYPE_ARRAY, 0, -EINVAL},
        {"prefix trie for lo", 1, BPF_MAPTYPE_LPM_TRIE, 1, -EINVAL},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        unsigned ifindex = cases[i].lo_device ? lo : 9999;
        long r = cases[i].map ? bound_map(cases[i].type, ifindex) : bound_prog(cases[i].type, ifindex);
        EXPECT(r == cases[i].expect, "%s: %ld, expected %ld", cases[i].name, r, cases[i].expect);
    }
    return NULL;
}

int main(void)
{
    static const struct usr_check checks[] = {
        {"create checks", create_checks},
        {"device map slots", device_map_slots},
        {"a full device-hash map", device_hash_full},
        {"an unregistered device leaves the maps", unregistered_device_leaves},
        {"programs only read device-map values", programs_only_read},
        {"a CPU map entry's thread", cpu_map_thread},
        {"device binding refusals", device_binding_refusals},
    };
    return usr_run_and_report(checks, sizeof(checks) / sizeof(checks[0]), "xdpmapck");
}
