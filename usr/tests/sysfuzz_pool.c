/* The system-call fuzzer's pool: what a batch holds before its first call (files, a
 * directory tree, pipes, sockets of every family, event and timer descriptors, an io_uring
 * instance with its rings mapped, BPF maps and a program, namespace files, device files,
 * mappings, a child, keys, System V objects, a timer, an AIO context), made again in a fresh
 * directory at the start of every batch; and the device files the board has, found once from
 * sysfs at start-up.
 *
 * The set-up is a table, so that the generator's shadow of the pool (sf_pool_shadow) and the
 * resources themselves (sf_pool_make) come from one list. */
#define _GNU_SOURCE
#include "sysfuzz.h"
#include "bpflib.h"
#include "uringlib.h"
#include "usrlib.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <varnu/if_packet.h>

struct sf_shared *sf_sh;
struct sf_pool sf_pool;

/* Paths the path kind draws from: the batch's own tree first (relative: the batch runs in
 * it), then the system's. Nothing here writes where a write would end the run for all
 * (the console, the kernel log, sysrq, the test image's oops trigger). */
const char *const sf_paths[] = {
    "f0", "f1", "f2", "d0", "d0/f", "d0/d", "d0/d/", "l0", "l1", "l2", "p0", "s0", "x0", "e0",
    "m0", "nx", "nx/y", "", ".", "..", "f0/", "./d0/../f1",
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "/", "/tmp", "/proc", "/proc/self", "/proc/self/fd/3", "/proc/self/maps", "/proc/self/mem",
    "/proc/self/status", "/proc/self/ns/net", "/proc/self/exe", "/proc/self/attr/current",
    "/proc/net/unix", "/proc/net/packet", "/proc/sys/kernel/hostname", "/proc/sys/net/ipv4/ip_forward",
    "/proc/sys/net/core/somaxconn", "/proc/sys/vm/overcommit_memory", "/proc/meminfo", "/proc/bus/pci",
    "/sys", "/sys/class/net/lo/mtu", "/sys/kernel/mm", "/sys/fs/bpf", "/sys/fs/cgroup",
    "/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/ptmx", "/dev/pts/0",
    "/bin/busybox", "/lib/modules", "/etc/passwd",
};
const unsigned sf_npaths = sizeof sf_paths / sizeof sf_paths[0];

enum how {
    H_OPEN, H_PIPE, H_PAIR, H_SOCKET, H_LISTEN, H_CONNECT, H_ACCEPT, H_EPOLL, H_EVENTFD, H_TIMERFD,
    H_SIGNALFD, H_INOTIFY, H_FANOTIFY, H_URING, H_BPF_ARRAY, H_BPF_HASH, H_BPF_PROG, H_MEMFD,
    H_PIDFD, H_MQ, H_FSOPEN, H_PTMX, H_PTS, H_DEVICE, H_PACKET_RING,
};

struct setup {
    uint8_t slot, cls, fam, how;
    uint16_t type, proto;
    const char *arg;
    int flags;
};

#define SOCK(slot, fam, f, type, proto) {slot, SF_FD_SOCK, fam, H_SOCKET, type, proto, NULL, f}
static const struct setup setups[] = {
    {0, SF_FD_FILE, 0, H_OPEN, 0, 0, "f0", O_RDWR | O_CREAT},
    {1, SF_FD_FILE, 0, H_OPEN, 0, 0, "f1", O_RDWR | O_CREAT | O_APPEND},
    {2, SF_FD_DIR, 0, H_OPEN, 0, 0, "d0", O_RDONLY | O_DIRECTORY},
    {3, SF_FD_DIR, 0, H_OPEN, 0, 0, "/", O_RDONLY | O_DIRECTORY},
    {4, SF_FD_PIPE, 0, H_PIPE, 0, 0, NULL, O_NONBLOCK},
    {6, SF_FD_SOCK, SF_FAM_UNIX, H_PAIR, SOCK_STREAM, 0, NULL, AF_UNIX},
    {8, SF_FD_SOCK, SF_FAM_UNIX, H_PAIR, SOCK_DGRAM, 0, NULL, AF_UNIX},
    SOCK(10, SF_FAM_INET, AF_INET, SOCK_DGRAM, 17),
    SOCK(11, SF_FAM_INET, AF_INET, SOCK_STREAM, 6),
    SOCK(12, SF_FAM_INET6, AF_INET6, SOCK_DGRAM, 17),
    SOCK(13, SF_FAM_INET6, AF_INET6, SOCK_DGRAM, 136),
    SOCK(14, SF_FAM_INET6, AF_INET6, SOCK_STREAM, 6),
    SOCK(15, SF_FAM_INET, AF_INET, SOCK_RAW, 1),
    SOCK(16, SF_FAM_INET, AF_INET, SOCK_DGRAM, 1),
    SOCK(17, SF_FAM_INET6, AF_INET6, SOCK_RAW, 58),
    {18, SF_FD_SOCK, SF_FAM_PACKET, H_PACKET_RING, SOCK_RAW, 0x300, NULL, AF_PACKET},
    SOCK(19, SF_FAM_PACKET, AF_PACKET, SOCK_DGRAM, 0x300),
    SOCK(20, SF_FAM_NETLINK, AF_NETLINK, SOCK_RAW, 0),
    SOCK(21, SF_FAM_NETLINK, AF_NETLINK, SOCK_RAW, 16),
    SOCK(22, SF_FAM_NETLINK, AF_NETLINK, SOCK_RAW, 4),
    SOCK(23, SF_FAM_UNIX, AF_UNIX, SOCK_SEQPACKET, 0),
    SOCK(24, SF_FAM_INET, AF_INET, SOCK_DGRAM, 136),
    SOCK(25, SF_FAM_INET6, AF_INET6, SOCK_DGRAM, 58),
    {26, SF_FD_EPOLL, 0, H_EPOLL, 0, 0, NULL, 0},
    {27, SF_FD_EVENT, 0, H_EVENTFD, 0, 0, NULL, 0},
    {28, SF_FD_TIMER, 0, H_TIMERFD, 0, 0, NULL, 0},
    {29, SF_FD_SIGNAL, 0, H_SIGNALFD, 0, 0, NULL, 0},
    {30, SF_FD_INOTIFY, 0, H_INOTIFY, 0, 0, NULL, 0},
    {31, SF_FD_FANOTIFY, 0, H_FANOTIFY, 0, 0, NULL, 0},
    {32, SF_FD_URING, 0, H_URING, 0, 0, NULL, 0},
    {33, SF_FD_BPF, 0, H_BPF_ARRAY, 0, 0, NULL, 0},
    {34, SF_FD_BPF, 0, H_BPF_HASH, 0, 0, NULL, 0},
    {35, SF_FD_BPF, 0, H_BPF_PROG, 0, 0, NULL, 0},
    {36, SF_FD_MEMFD, 0, H_MEMFD, 0, 0, NULL, 0},
    {37, SF_FD_PIDFD, 0, H_PIDFD, 0, 0, NULL, 0},
    {38, SF_FD_NS, 0, H_OPEN, 0, 0, "/proc/self/ns/net", O_RDONLY},
    {39, SF_FD_NS, 0, H_OPEN, 0, 0, "/proc/self/ns/user", O_RDONLY},
    {40, SF_FD_MQ, 0, H_MQ, 0, 0, NULL, 0},
    {41, SF_FD_MOUNT, 0, H_FSOPEN, 0, 0, "tmpfs", 0},
    {42, SF_FD_TTY, 0, H_PTMX, 0, 0, NULL, 0},
    {43, SF_FD_TTY, 0, H_PTS, 0, 0, NULL, 0},
    {44, SF_FD_FILE, 0, H_OPEN, 0, 0, "/proc/self/maps", O_RDONLY},
    {45, SF_FD_FILE, 0, H_OPEN, 0, 0, "/sys/kernel/mm", O_RDONLY | O_DIRECTORY},
    {46, SF_FD_SOCK, SF_FAM_INET, H_CONNECT, SOCK_STREAM, 6, NULL, 11},
    {47, SF_FD_SOCK, SF_FAM_INET, H_ACCEPT, SOCK_STREAM, 6, NULL, 11},
};
#define SF_FIRST_DEVICE_SLOT 48

void sf_pool_shadow(struct sf_gen *g)
{
    memset(&g->sh, 0, sizeof g->sh);
    for (size_t i = 0; i < sizeof setups / sizeof setups[0]; i++) {
        const struct setup *s = &setups[i];
        struct sf_slot *sl = &g->sh.fd[s->slot];
        sl->cls = s->cls;
        sl->family = s->fam;
        sl->type = s->type;
        sl->proto = s->proto;
        if (s->how == H_SOCKET && s->fam == SF_FAM_NETLINK)
            sl->extra = (uint8_t)s->proto;
        if (s->how == H_PACKET_RING)
            sl->extra = 1;
        if (s->how == H_URING)
            sl->extra = 1;
        if (s->how == H_PIPE || s->how == H_PAIR)
            g->sh.fd[s->slot + 1] = *sl;
    }
    for (unsigned i = 0; i < SF_FDS - SF_FIRST_DEVICE_SLOT && i < sf_sh->ndev; i++) {
        struct sf_slot *sl = &g->sh.fd[SF_FIRST_DEVICE_SLOT + i];
        sl->cls = sf_sh->dev[i].cls;
        sl->dev = (uint16_t)i;
    }
    static const uint32_t maplens[SF_MAPS] = {65536, 16384, 16384, 8192, 4096, 4096, 4096, 16384, 16384};
    memcpy(g->sh.maplen, maplens, sizeof maplens);
}

/* The batch's tree: plain files, a directory, links that lead somewhere, nowhere and round
 * in a circle, a FIFO, a socket, a script and a damaged program image. */
static void make_tree(struct sf_gen *g)
{
    static const char *const files[] = {"f0", "f1", "f2", "d0/f"};
    (void)mkdir("d0", 0755);
    (void)mkdir("d0/d", 0755);
    for (size_t i = 0; i < sizeof files / sizeof files[0]; i++) {
        int fd = open(files[i], O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            char b[256];
            for (size_t k = 0; k < sizeof b; k++)
                b[k] = (char)sf_rand(&g->rng);
            (void)write(fd, b, (size_t)(sf_below(&g->rng, 4) * 64));
            close(fd);
        }
    }
    (void)symlink("f0", "l0");
    (void)symlink("l1", "l1");
    (void)symlink("/proc/self/cwd/nx", "l2");
    (void)mkfifo("p0", 0644);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (s >= 0) {
        struct { unsigned short f; char p[8]; } a = {AF_UNIX, "s0"};
        (void)bind(s, (void *)&a, sizeof a);
        close(s);
    }
    int fd = open("x0", O_WRONLY | O_CREAT | O_TRUNC, 0755);
    if (fd >= 0) {
        static const char script[] = "#!/bin/busybox true\n";
        (void)write(fd, script, sizeof script - 1);
        close(fd);
    }
    /* An ELF header with random fields behind it: the loader's parser sees a new one each
     * batch. */
    fd = open("e0", O_WRONLY | O_CREAT | O_TRUNC, 0755);
    if (fd >= 0) {
        unsigned char elf[512];
        for (size_t k = 0; k < sizeof elf; k++)
            elf[k] = (unsigned char)sf_rand(&g->rng);
        static const unsigned char ident[] = {0x7f, 'E', 'L', 'F', 1, 2, 1, 0};
        memcpy(elf, ident, sizeof ident);
        elf[16] = 0, elf[17] = (unsigned char)(2 + sf_below(&g->rng, 2));
        elf[18] = 0, elf[19] = 20;
        (void)write(fd, elf, sizeof elf);
        close(fd);
    }
}

static int sock_at(int family, const char *addr6or4, int port, struct sockaddr_storage *ss)
{
    memset(ss, 0, sizeof *ss);
    if (family == AF_INET) {
        unsigned char *a = (unsigned char *)ss;
        a[0] = 0, a[1] = AF_INET;
        a[2] = (unsigned char)(port >> 8), a[3] = (unsigned char)port;
        a[4] = 127, a[7] = 1;
        (void)addr6or4;
        return 16;
    }
    return 0;
}

static int open_uring(void)
{
    struct ring r;
    if (ring_open(&r, 16) != NULL)
        return -1;
    sf_pool.map[4] = (uint32_t)(uintptr_t)r.sq_ring, sf_pool.maplen[4] = (uint32_t)r.sq_len;
    sf_pool.map[5] = (uint32_t)(uintptr_t)r.cq_ring, sf_pool.maplen[5] = (uint32_t)r.cq_len;
    sf_pool.map[6] = (uint32_t)(uintptr_t)r.sqes, sf_pool.maplen[6] = (uint32_t)r.sqes_len;
    sf_pool.sq_head = ring_word(r.sq_ring, r.p.sq_layout.head);
    sf_pool.sq_tail = ring_word(r.sq_ring, r.p.sq_layout.tail);
    sf_pool.sq_array = ring_word(r.sq_ring, r.p.sq_layout.array);
    sf_pool.sq_mask = *ring_word(r.sq_ring, r.p.sq_layout.mask);
    sf_pool.sq_entries = r.p.sq_size;
    sf_pool.sqes = r.sqes;
    return r.fd;
}

static int packet_ring(const struct setup *s)
{
    int fd = socket(AF_PACKET, s->type, __builtin_bswap16(s->proto) & 0xffff);
    if (fd < 0)
        return fd;
    int v = PKT_RING_V2;
    (void)setsockopt(fd, SOL_PACKET, PKTOPT_RING_FORMAT, &v, sizeof v);
    struct pkt_ring_req req = {.block_size = 4096, .block_nr = 4, .frame_size = 2048, .frame_nr = 8};
    if (setsockopt(fd, SOL_PACKET, PKTOPT_RECV_RING, &req, sizeof req) == 0) {
        void *m = mmap(NULL, 16384, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (m != MAP_FAILED)
            sf_pool.map[7] = (uint32_t)(uintptr_t)m, sf_pool.maplen[7] = 16384;
    }
    return fd;
}

static int make_one(const struct setup *s)
{
    int *fd = &sf_pool.fd[s->slot];
    struct sockaddr_storage ss;
    switch (s->how) {
    case H_OPEN:
        return *fd = open(s->arg, s->flags | O_CLOEXEC, 0644);
    case H_PIPE:
        return pipe2(fd, s->flags);
    case H_PAIR:
        return socketpair(s->flags, s->type, 0, fd);
    case H_SOCKET: {
        int proto = s->flags == AF_PACKET ? __builtin_bswap16(s->proto) : s->proto;
        *fd = socket(s->flags, s->type | SOCK_NONBLOCK, proto);
        /* The first datagram sockets of each family are bound, so that receives find data. */
        if (*fd >= 0 && s->slot == 10 && sock_at(AF_INET, NULL, 1236, &ss))
            (void)bind(*fd, (void *)&ss, 16);
        if (*fd >= 0 && s->slot == 11 && sock_at(AF_INET, NULL, 1234, &ss)) {
            int one = 1;
            (void)setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            (void)bind(*fd, (void *)&ss, 16);
            (void)listen(*fd, 8);
        }
        return *fd;
    }
    case H_CONNECT:
        *fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (*fd >= 0 && sock_at(AF_INET, NULL, 1234, &ss))
            (void)connect(*fd, (void *)&ss, 16);
        return *fd;
    case H_ACCEPT:
        return *fd = accept4(sf_pool.fd[s->flags], NULL, NULL, SOCK_NONBLOCK);
    case H_EPOLL:
        *fd = epoll_create1(0);
        if (*fd >= 0) {
            struct { uint32_t ev; uint32_t data[2]; } __attribute__((packed)) e = {1, {0, 0}};
            (void)syscall(SYS_epoll_ctl, *fd, 1, sf_pool.fd[4], &e);
            (void)syscall(SYS_epoll_ctl, *fd, 1, sf_pool.fd[10], &e);
        }
        return *fd;
    case H_EVENTFD:
        return *fd = (int)syscall(SYS_eventfd2, 0, 0x800);
    case H_TIMERFD:
        return *fd = (int)syscall(SYS_timerfd_create, 1, 0x800);
    case H_SIGNALFD: {
        uint32_t mask[2] = {1u << (SIGUSR1 - 1), 0};
        return *fd = (int)syscall(SYS_signalfd4, -1, mask, 8, 0x800);
    }
    case H_INOTIFY:
        *fd = (int)syscall(SYS_inotify_init1, 0x800);
        if (*fd >= 0)
            (void)syscall(SYS_inotify_add_watch, *fd, ".", 0xfff);
        return *fd;
    case H_FANOTIFY:
        return *fd = (int)syscall(SYS_fanotify_init, 0, O_RDONLY);
    case H_URING:
        return *fd = open_uring();
    case H_BPF_ARRAY:
        return *fd = (int)bpf_map_make(BPF_MAPTYPE_ARRAY, 4, 8, 4, 0, "sfa", 0);
    case H_BPF_HASH:
        return *fd = (int)bpf_map_make(BPF_MAPTYPE_HASH, 8, 8, 16, 0, "sfh", 0);
    case H_BPF_PROG: {
        static const struct bpf_user_insn ret0[] = {
            {0xb7, 0, 0, 0},   /* r0 = 0 */
            {0x95, 0, 0, 0},   /* exit */
        };
        return *fd = (int)bpf_prog_make(BPF_PROGTYPE_SOCKET_FILTER, ret0, 2, "sfp", NULL, 0, 0);
    }
    case H_MEMFD:
        return *fd = (int)syscall(SYS_memfd_create, "sf", 2);
    case H_PIDFD:
        return *fd = (int)syscall(434, getpid(), 0);
    case H_MQ: {
        char name[24];
        snprintf(name, sizeof name, "/sf%d", (int)getpid());
        *fd = (int)syscall(SYS_mq_open, name, O_RDWR | O_CREAT | O_NONBLOCK, 0600, NULL);
        (void)syscall(SYS_mq_unlink, name);
        return *fd;
    }
    case H_FSOPEN:
        return *fd = (int)syscall(430, s->arg, 0);
    case H_PTMX:
        *fd = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (*fd >= 0) {
            int unlock = 0;
            (void)ioctl(*fd, 0x80045431U, &unlock); /* TIOCSPTLCK */
        }
        return *fd;
    case H_PTS: {
        unsigned n = 0;
        if (sf_pool.fd[42] < 0 || ioctl(sf_pool.fd[42], 0x40045430U, &n) != 0) /* TIOCGPTN */
            return *fd = -1;
        char name[32];
        snprintf(name, sizeof name, "/dev/pts/%u", n);
        return *fd = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
    }
    case H_PACKET_RING:
        return *fd = packet_ring(s);
    }
    return -1;
}

int sf_pool_make(struct sf_gen *g)
{
    for (int i = 0; i < SF_FDS; i++)
        sf_pool.fd[i] = -1;
    memset(sf_pool.map, 0, sizeof sf_pool.map);
    memset(sf_pool.maplen, 0, sizeof sf_pool.maplen);
    memset(sf_pool.pid, 0, sizeof sf_pool.pid);
    memset(sf_pool.key, 0, sizeof sf_pool.key);
    memset(sf_pool.ipc, 0xff, sizeof sf_pool.ipc);
    memset(sf_pool.timer, 0, sizeof sf_pool.timer);
    memset(sf_pool.aio, 0, sizeof sf_pool.aio);
    sf_pool.sq_tail = NULL;
    /* The tree's bytes come from a stream of their own: the calls' stream stays the same
     * whether the pool is made (a run) or not (a replay). */
    struct sf_gen tree = *g;
    tree.rng.s[0] ^= 0x9e3779b9u;
    make_tree(&tree);
    for (size_t i = 0; i < sizeof setups / sizeof setups[0]; i++)
        (void)make_one(&setups[i]);
    for (unsigned i = 0; i < SF_FDS - SF_FIRST_DEVICE_SLOT && i < sf_sh->ndev; i++)
        sf_pool.fd[SF_FIRST_DEVICE_SLOT + i] = open(sf_sh->dev[i].path, O_RDWR | O_NONBLOCK | O_NOCTTY);

    /* Mappings: anonymous, a shared file, inaccessible and read-only regions at fixed places. */
    static const struct { uint32_t len; int prot, flags, fd_slot; } maps[] = {
        {65536, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1},
        {16384, PROT_READ | PROT_WRITE, MAP_SHARED, 36},
        {16384, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1},
        {8192, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1},
    };
    for (unsigned i = 0; i < sizeof maps / sizeof maps[0]; i++) {
        int fd = maps[i].fd_slot < 0 ? -1 : sf_pool.fd[maps[i].fd_slot];
        if (fd >= 0)
            (void)ftruncate(fd, maps[i].len);
        void *m = mmap((void *)(SF_POOLMAP + i * SF_POOLMAP_STEP), maps[i].len, maps[i].prot,
                       maps[i].flags | MAP_FIXED, fd, 0);
        if (m != MAP_FAILED)
            sf_pool.map[i] = (uint32_t)(uintptr_t)m, sf_pool.maplen[i] = maps[i].len;
    }

    /* A child that waits and one that has ended, for the calls that act on processes. */
    pid_t c = fork();
    if (c == 0) {
        for (;;)
            pause();
    }
    sf_pool.pid[0] = c;
    c = fork();
    if (c == 0)
        _exit(0);
    sf_pool.pid[1] = c;

    sf_pool.key[0] = (int)syscall(SYS_add_key, "user", "sf:key", "payload", 7, -2 /* session */);
    sf_pool.key[1] = (int)syscall(SYS_add_key, "keyring", "sf:ring", NULL, 0, -2);
    sf_pool.ipc[0] = (int)syscall(393, 0, 4, 0600);             /* semget */
    sf_pool.ipc[1] = (int)syscall(395, 0, 8192, 0600);          /* shmget */
    sf_pool.ipc[2] = (int)syscall(399, 0, 0600);                /* msgget */
    if (sf_pool.ipc[1] >= 0) {
        long at = syscall(397, sf_pool.ipc[1], 0, 0);            /* shmat */
        if (at != -1)
            sf_pool.map[8] = (uint32_t)at, sf_pool.maplen[8] = 8192;
    }
    int t = -1;
    if (syscall(SYS_timer_create, 1, NULL, &t) == 0)
        sf_pool.timer[0] = t;
    uint32_t ctx = 0;
    if (syscall(SYS_io_setup, 8, &ctx) == 0)
        sf_pool.aio[0] = ctx;
    return 0;
}

/* ---- device files: found once, from sysfs ---- */

#define SF_DEVICES_A_CLASS 3

static void add_device(unsigned cls, const char *path)
{
    if (sf_sh->ndev >= SF_DEVICES || access(path, F_OK) != 0)
        return;
    unsigned same = 0;
    for (unsigned i = 0; i < sf_sh->ndev; i++)
        same += sf_sh->dev[i].cls == cls;
    if (same >= SF_DEVICES_A_CLASS)
        return;
    for (unsigned i = 0; i < sf_sh->ndev; i++)
        if (strcmp(sf_sh->dev[i].path, path) == 0)
            return;
    struct sf_devfile *d = &sf_sh->dev[sf_sh->ndev++];
    d->cls = (uint8_t)cls;
    snprintf(d->path, sizeof d->path, "%s", path);
}

/* The node of a device that sysfs lists: made in /dev from its "dev" file when it is not
 * there yet (the archive holds only a few nodes). */
static void node_of(unsigned cls, const char *sysdir, const char *name, int block)
{
    char p[160], text[32];
    snprintf(p, sizeof p, "%s/dev", sysdir);
    unsigned maj, min;
    if (usr_read_text(p, text, sizeof text) < 0 || sscanf(text, "%u:%u", &maj, &min) != 2)
        return;
    char node[48];
    snprintf(node, sizeof node, "/dev/%s", name);
    if (access(node, F_OK) != 0)
        (void)mknod(node, (block ? S_IFBLK : S_IFCHR) | 0666, makedev(maj, min));
    add_device(cls, node);
}

static int name_cmp(const void *a, const void *b)
{
    return strcmp(*(char *const *)a, *(char *const *)b);
}

/* The entries of a directory in name order (the order decides which slot a file gets). */
static unsigned sorted_entries(const char *dir, char names[][40], unsigned max)
{
    DIR *d = opendir(dir);
    unsigned n = 0;
    if (!d)
        return 0;
    struct dirent *e;
    while ((e = readdir(d)) && n < max) {
        if (e->d_name[0] == '.')
            continue;
        snprintf(names[n++], 40, "%s", e->d_name);
    }
    closedir(d);
    char *ptrs[64];
    for (unsigned i = 0; i < n; i++)
        ptrs[i] = names[i];
    qsort(ptrs, n, sizeof ptrs[0], name_cmp);
    char copy[64][40];
    for (unsigned i = 0; i < n; i++)
        memcpy(copy[i], ptrs[i], 40);
    memcpy(names, copy, n * 40);
    return n;
}

void sf_pool_discover(void)
{
    static char names[64][40];
    /* One file of each class first, then the rest, so that every class has a slot. */
    for (int round = 0; round < 2; round++) {
        for (unsigned i = 0; i < sf_n_devices; i++) {
            const struct sf_device *d = &sf_devices[i];
            const char *w = d->where;
            unsigned before = sf_sh->ndev;
            if (strncmp(w, "node:", 5) == 0) {
                add_device(d->cls, w + 5);
            } else if (strncmp(w, "class:", 6) == 0 || strcmp(w, "block") == 0) {
                int block = strcmp(w, "block") == 0;
                char dir[96];
                const char *slash = block ? NULL : strchr(w + 6, '/');
                if (block)
                    snprintf(dir, sizeof dir, "/sys/block");
                else if (slash)
                    snprintf(dir, sizeof dir, "/sys/class/%.*s", (int)(slash - (w + 6)), w + 6);
                else
                    snprintf(dir, sizeof dir, "/sys/class/%s", w + 6);
                unsigned n = sorted_entries(dir, names, 64);
                for (unsigned k = 0; k < n; k++) {
                    if (slash && strcmp(names[k], slash + 1) != 0)
                        continue;
                    /* The consoles' lines are left alone: the run reports there. */
                    if (!block && (strncmp(names[k], "ttyS", 4) == 0 || strcmp(names[k], "console") == 0 ||
                                   strcmp(names[k], "tty") == 0))
                        continue;
                    char sys[160];
                    snprintf(sys, sizeof sys, "%s/%s", dir, names[k]);
                    node_of(d->cls, sys, names[k], block);
                    if (round == 0 && sf_sh->ndev > before)
                        break;
                }
            } else if (strncmp(w, "proc:", 5) == 0) {
                unsigned n = sorted_entries(w + 5, names, 64);
                for (unsigned k = 0; k < n; k++) {
                    char sub[96];
                    static char inner[64][40];
                    snprintf(sub, sizeof sub, "%s/%s", w + 5, names[k]);
                    unsigned m = sorted_entries(sub, inner, 64);
                    for (unsigned j = 0; j < m; j++) {
                        char p[160];
                        snprintf(p, sizeof p, "%s/%s", sub, inner[j]);
                        add_device(d->cls, p);
                        if (round == 0 && sf_sh->ndev > before)
                            break;
                    }
                    if (round == 0 && sf_sh->ndev > before)
                        break;
                }
            }
        }
    }
}
