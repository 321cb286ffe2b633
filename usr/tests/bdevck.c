/* /bin/bdevck: a block device's node as a file, from user space.
 *
 * Usage: bdevck DISK. DISK is a whole disk of /proc/partitions without partitions (the test
 * image's RAM disk). The program makes its nodes under /tmp from the numbers /proc/partitions
 * gives; run as root. Each check runs in a child process of its own:
 *   io_table     buffered, direct and mapped writes over a table of offsets and lengths across
 *                sector and page boundaries, each read back through all three;
 *   ends         reads and writes at and across the device's end, unaligned direct I/O;
 *   exclusive    an O_EXCL open claims the device: a second one gets EBUSY until it closes;
 *   fallocate    zeroing and punching ranges, and the refused modes (the no-hide-stale
 *                discard is refused by the system call before the device sees it);
 *   write_error  a write error of the device (test_ramdisk's write_errors knob) reaches
 *                fsync once per opener, through fsync's own write, sync's and the flusher's;
 *   syncs        fsync, fdatasync, syncfs and sync each leave nothing dirty;
 *   final        (last) writes the final pattern over the whole device, a quarter each by
 *                buffered writes, direct writes, a shared mapping and buffered writes again,
 *                and syncs; the disk then holds byte i = (i * 131 + (i >> 9) * 7 + 0x5a) & 0xff,
 *                which the system case compares with what it reads from the node.
 * It prints "bdevck: ok NAME" per check, a line per failure and "bdevck: all N checks passed"
 * (or "bdevck: F of N checks failed"), and exits with the number of failures. */
#define _GNU_SOURCE
#include "usrlib.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

static const char *disk_name;
static char node_path[64];
static size_t disk_size;

#define FALLOC_KEEP_SIZE 0x1
#define FALLOC_PUNCH_HOLE 0x2
#define FALLOC_ZERO_RANGE 0x10

/* Makes /tmp/bdevck-DISK for the disk's row of /proc/partitions: 0, or -1. */
static int make_node(void)
{
    static char text[8192];
    if (usr_read_text("/proc/partitions", text, sizeof text) < 0)
        return -1;
    for (char *line = strchr(text, '\n'); line; line = strchr(line + 1, '\n')) {
        unsigned major, minor;
        unsigned long long blocks;
        char name[32];
        if (sscanf(line + 1, "%u %u %llu %31s", &major, &minor, &blocks, name) == 4 && !strcmp(name, disk_name)) {
            snprintf(node_path, sizeof node_path, "/tmp/bdevck-%s", disk_name);
            unlink(node_path);
            disk_size = (size_t)blocks * 1024;
            return mknod(node_path, S_IFBLK | 0600, makedev(major, minor));
        }
    }
    errno = ENOENT;
    return -1;
}

static unsigned char pattern_byte(int seed, size_t i) { return (unsigned char)((i * 131 + (i >> 9) * 7 + (size_t)seed * 29 + 0x5a) & 0xff); }

static void fill(unsigned char *buf, size_t len, int seed, size_t at)
{
    for (size_t i = 0; i < len; i++)
        buf[i] = pattern_byte(seed, at + i);
}

static void *aligned(size_t len)
{
    void *p = NULL;
    return posix_memalign(&p, 4096, len) ? NULL : p;
}

/* The whole device read with direct I/O into `buf` (disk_size bytes, page-aligned): 0 or -1. */
static int read_direct(unsigned char *buf)
{
    int fd = open(node_path, O_RDONLY | O_DIRECT);
    if (fd < 0)
        return -1;
    ssize_t n = pread(fd, buf, disk_size, 0);
    close(fd);
    return n == (ssize_t)disk_size ? 0 : -1;
}

/* The first offset in [from, from + len) where `got` differs from `want`, or -1. */
static long differs(const unsigned char *got, const unsigned char *want, size_t len)
{
    for (size_t i = 0; i < len; i++)
        if (got[i] != want[i])
            return (long)i;
    return -1;
}

enum method { BUFFERED, DIRECT, MAPPED };
static const char *const method_names[] = {"buffered", "direct", "mapped"};

/* Writes `data` at `pos` by the method: 0, or -1 with errno. */
static int write_by(enum method m, const unsigned char *data, size_t len, size_t pos)
{
    if (m == BUFFERED) {
        int fd = open(node_path, O_RDWR);
        if (fd < 0)
            return -1;
        ssize_t n = pwrite(fd, data, len, (off_t)pos);
        int ret = n == (ssize_t)len && fsync(fd) == 0 ? 0 : -1;
        close(fd);
        return ret;
    }
    if (m == DIRECT) {
        int fd = open(node_path, O_RDWR | O_DIRECT);
        unsigned char *buf = aligned(len);
        if (fd < 0 || !buf)
            return -1;
        memcpy(buf, data, len);
        ssize_t n = pwrite(fd, buf, len, (off_t)pos);
        free(buf);
        close(fd);
        return n == (ssize_t)len ? 0 : -1;
    }
    int fd = open(node_path, O_RDWR);
    if (fd < 0)
        return -1;
    size_t start = pos & ~(size_t)4095, span = ((pos + len + 4095) & ~(size_t)4095) - start;
    unsigned char *map = mmap(NULL, span, PROT_READ | PROT_WRITE, MAP_SHARED, fd, (off_t)start);
    if (map == MAP_FAILED) {
        close(fd);
        return -1;
    }
    memcpy(map + (pos - start), data, len);
    int ret = msync(map, span, MS_SYNC);
    munmap(map, span);
    close(fd);
    return ret;
}

/* Reads [pos, pos + len) by the method into `out`: 0, or -1 with errno. */
static int read_by(enum method m, unsigned char *out, size_t len, size_t pos)
{
    if (m == BUFFERED) {
        int fd = open(node_path, O_RDONLY);
        if (fd < 0)
            return -1;
        ssize_t n = pread(fd, out, len, (off_t)pos);
        close(fd);
        return n == (ssize_t)len ? 0 : -1;
    }
    if (m == DIRECT) {
        size_t start = pos & ~(size_t)511, span = ((pos + len + 511) & ~(size_t)511) - start;
        int fd = open(node_path, O_RDONLY | O_DIRECT);
        unsigned char *buf = aligned(span);
        if (fd < 0 || !buf)
            return -1;
        ssize_t n = pread(fd, buf, span, (off_t)start);
        memcpy(out, buf + (pos - start), len);
        free(buf);
        close(fd);
        return n == (ssize_t)span ? 0 : -1;
    }
    int fd = open(node_path, O_RDONLY);
    if (fd < 0)
        return -1;
    size_t start = pos & ~(size_t)4095, span = ((pos + len + 4095) & ~(size_t)4095) - start;
    unsigned char *map = mmap(NULL, span, PROT_READ, MAP_SHARED, fd, (off_t)start);
    close(fd);
    if (map == MAP_FAILED)
        return -1;
    memcpy(out, map + (pos - start), len);
    munmap(map, span);
    return 0;
}

static const char *check_io_table(void)
{
    static const struct {
        size_t pos, len;
        enum method m;
    } cases[] = {
        {0, 512, BUFFERED},          {511, 2, BUFFERED},          {4095, 2, BUFFERED},
        {3 * 4096 - 100, 4296, BUFFERED}, {12345, 70000, BUFFERED}, {1, 1, MAPPED},
        {4090, 12, MAPPED},          {20000, 9000, MAPPED},       {8192, 4096, DIRECT},
        {512, 512, DIRECT},          {4096 * 5 + 1024, 4096 * 5, DIRECT}, {65536, 300 * 4096, DIRECT},
        {0, 4096, MAPPED},           {200000, 5, BUFFERED},
    };
    unsigned char *image = aligned(disk_size), *got = aligned(disk_size), *data = aligned(disk_size);
    if (!image || !got || !data || read_direct(image))
        return usr_fail("the first read of the device: %s", strerror(errno));
    for (size_t c = 0; c < sizeof cases / sizeof cases[0]; c++) {
        size_t pos = cases[c].pos, len = cases[c].len;
        if (pos + len > disk_size)
            continue;
        fill(data, len, (int)c + 1, pos);
        if (write_by(cases[c].m, data, len, pos))
            return usr_fail("%s write of %zu at %zu: %s", method_names[cases[c].m], len, pos, strerror(errno));
        memcpy(image + pos, data, len);
        /* Each method sees it, a margin around it included. */
        size_t from = pos > 700 ? pos - 700 : 0, to = pos + len + 700 < disk_size ? pos + len + 700 : disk_size;
        for (int m = BUFFERED; m <= MAPPED; m++) {
            if (read_by((enum method)m, got, to - from, from))
                return usr_fail("%s read after case %zu: %s", method_names[m], c, strerror(errno));
            long at = differs(got, image + from, to - from);
            if (at >= 0)
                return usr_fail("case %zu (%s write of %zu at %zu): %s read differs at %zu", c,
                                method_names[cases[c].m], len, pos, method_names[m], from + (size_t)at);
        }
    }
    /* The whole device as the disk has it. */
    if (read_direct(got))
        return usr_fail("the last read of the device: %s", strerror(errno));
    long at = differs(got, image, disk_size);
    if (at >= 0)
        return usr_fail("the device differs at %ld after the table", at);
    return NULL;
}

static const char *check_ends(void)
{
    int fd = open(node_path, O_RDWR);
    if (fd < 0)
        return usr_fail("open: %s", strerror(errno));
    off_t end = lseek(fd, 0, SEEK_END);
    if (end != (off_t)disk_size)
        return usr_fail("the end at %lld, not %zu", (long long)end, disk_size);
    static unsigned char buf[8192];
    ssize_t n;
    if ((n = pread(fd, buf, 100, end)) != 0)
        return usr_fail("a read at the end gave %zd", n);
    if ((n = pread(fd, buf, 4096, end - 2048)) != 2048)
        return usr_fail("a read across the end gave %zd, not 2048", n);
    errno = 0;
    if (pwrite(fd, buf, 4096, end) != -1 || errno != ENOSPC)
        return usr_fail("a write at the end: %s", strerror(errno));
    if ((n = pwrite(fd, buf, 4096, end - 1024)) != 1024)
        return usr_fail("a write across the end wrote %zd, not 1024", n);
    close(fd);
    int dfd = open(node_path, O_RDWR | O_DIRECT);
    unsigned char *abuf = aligned(8192);
    if (dfd < 0 || !abuf)
        return usr_fail("open for direct I/O: %s", strerror(errno));
    errno = 0;
    if (pread(dfd, abuf, 4096, 100) != -1 || errno != EINVAL)
        return usr_fail("a direct read at 100: %s", strerror(errno));
    errno = 0;
    if (pread(dfd, abuf + 100, 512, 0) != -1 || errno != EINVAL)
        return usr_fail("a direct read into an unaligned buffer: %s", strerror(errno));
    errno = 0;
    if (pwrite(dfd, abuf, 1000, 0) != -1 || errno != EINVAL)
        return usr_fail("a direct write of 1000 bytes: %s", strerror(errno));
    if ((n = pread(dfd, abuf, 4096, end - 2048)) != 2048)
        return usr_fail("a direct read across the end gave %zd", n);
    close(dfd);
    return NULL;
}

static const char *check_exclusive(void)
{
    int a = open(node_path, O_RDONLY | O_EXCL);
    if (a < 0)
        return usr_fail("the first exclusive open: %s", strerror(errno));
    errno = 0;
    int b = open(node_path, O_RDONLY | O_EXCL);
    if (b >= 0 || errno != EBUSY)
        return usr_fail("a second exclusive open: %d, %s", b, strerror(errno));
    int plain = open(node_path, O_RDWR);
    if (plain < 0)
        return usr_fail("a plain open beside the claim: %s", strerror(errno));
    close(plain);
    close(a);
    b = open(node_path, O_RDONLY | O_EXCL);
    if (b < 0)
        return usr_fail("an exclusive open after the claim went: %s", strerror(errno));
    close(b);
    return NULL;
}

static const char *check_fallocate(void)
{
    const size_t size = disk_size;
    static const struct {
        int mode;
        size_t start, len;
        int err;                     /* 0 or the errno */
        size_t zero_from, zero_len;  /* what reads as zeroes afterwards */
    } cases[] = {
        {FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, 16384, 8192, 0, 16384, 8192},
        {FALLOC_ZERO_RANGE, 512, 1024, 0, 512, 1024},
        {FALLOC_ZERO_RANGE | FALLOC_KEEP_SIZE, 0, 0, 0, 0, 0},  /* 2: across the end, set below */
        {FALLOC_ZERO_RANGE, 0, 0, EINVAL, 0, 0},                 /* 3: across the end, set below */
        {FALLOC_KEEP_SIZE, 16384, 4096, EOPNOTSUPP, 0, 0},
        {FALLOC_ZERO_RANGE, 100, 512, EINVAL, 0, 0},
    };
    unsigned char *data = aligned(size), *got = aligned(size), *image = aligned(size);
    if (!data || !got || !image)
        return usr_fail("no memory");
    int fd = open(node_path, O_RDWR);
    if (fd < 0)
        return usr_fail("open: %s", strerror(errno));
    for (size_t c = 0; c < sizeof cases / sizeof cases[0]; c++) {
        int mode = cases[c].mode, want = cases[c].err;
        size_t start = cases[c].start, len = cases[c].len, zfrom = cases[c].zero_from, zlen = cases[c].zero_len;
        if (c == 2 || c == 3) {
            start = size - 4096;
            len = 8192;
            if (c == 2) {
                zfrom = start;
                zlen = 4096;
            }
        }
        /* Data everywhere first, on the disk. */
        fill(data, size, (int)c + 3, 0);
        if (pwrite(fd, data, size, 0) != (ssize_t)size || fsync(fd))
            return usr_fail("case %zu: filling: %s", c, strerror(errno));
        memcpy(image, data, size);
        /* A dirty cached page in the range: a refused mode drops it all the same. */
        unsigned char dirty[4096];
        memset(dirty, 0xa5, sizeof dirty);
        size_t at = want == EOPNOTSUPP ? start : size;
        if (at < size && pwrite(fd, dirty, sizeof dirty, (off_t)at) != (ssize_t)sizeof dirty)
            return usr_fail("case %zu: dirtying: %s", c, strerror(errno));
        errno = 0;
        int r = fallocate(fd, mode, (off_t)start, (off_t)len);
        if (want ? r != -1 || errno != want : r != 0)
            return usr_fail("case %zu: fallocate %#x %zu %zu: %d %s", c, mode, start, len, r, strerror(errno));
        if (fsync(fd))
            return usr_fail("case %zu: fsync: %s", c, strerror(errno));
        memset(image + zfrom, 0, zlen);
        for (int m = BUFFERED; m <= DIRECT; m++) {
            if (read_by((enum method)m, got, size, 0))
                return usr_fail("case %zu: %s read: %s", c, method_names[m], strerror(errno));
            long d = differs(got, image, size);
            if (d >= 0)
                return usr_fail("case %zu (%#x %zu %zu): the %s read differs at %ld", c, mode, start, len,
                                method_names[m], d);
        }
    }
    close(fd);
    return NULL;
}

static int set_write_errors(unsigned n)
{
    int fd = open("/sys/module/test_ramdisk/parameters/write_errors", O_WRONLY);
    if (fd < 0)
        return -1;
    char text[16];
    int len = snprintf(text, sizeof text, "%u\n", n);
    int ret = write(fd, text, (size_t)len) == len ? 0 : -1;
    close(fd);
    return ret;
}

static long meminfo_kb(const char *field)
{
    static char text[4096];
    if (usr_read_text("/proc/meminfo", text, sizeof text) < 0)
        return -1;
    const char *at = strstr(text, field);
    return at ? strtol(at + strlen(field), NULL, 10) : -1;
}

static int write_sysctl(const char *path, const char *value)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -1;
    int ret = write(fd, value, strlen(value)) == (ssize_t)strlen(value) ? 0 : -1;
    close(fd);
    return ret;
}

static const char *check_write_error(void)
{
    static const char *const ways[] = {"fsync", "sync", "the flusher"};
    unsigned char data[4096];
    char expire[32] = "", interval[32] = "";
    if (usr_read_text("/proc/sys/vm/dirty_expire_centisecs", expire, sizeof expire) < 0 ||
        usr_read_text("/proc/sys/vm/dirty_writeback_centisecs", interval, sizeof interval) < 0)
        return usr_fail("the dirty settings: %s", strerror(errno));
    for (int w = 0; w < 3; w++) {
        int fd = open(node_path, O_RDWR), other = open(node_path, O_RDONLY);
        if (fd < 0 || other < 0)
            return usr_fail("%s: open: %s", ways[w], strerror(errno));
        if (set_write_errors(1))
            return usr_fail("the write_errors knob: %s", strerror(errno));
        fill(data, sizeof data, 40 + w, 0);
        if (pwrite(fd, data, sizeof data, 4096 * (10 + w)) != (ssize_t)sizeof data)
            return usr_fail("%s: write: %s", ways[w], strerror(errno));
        if (w == 1) {
            sync();
        } else if (w == 2) {
            /* Old data goes at once, the flusher looks every 10 ms. */
            if (write_sysctl("/proc/sys/vm/dirty_expire_centisecs", "1") ||
                write_sysctl("/proc/sys/vm/dirty_writeback_centisecs", "1"))
                return usr_fail("setting the dirty settings: %s", strerror(errno));
            int waited = 0;
            while (meminfo_kb("Dirty:") > 0 && waited < 500) {
                usleep(10000);
                waited++;
            }
            (void)write_sysctl("/proc/sys/vm/dirty_expire_centisecs", expire);
            (void)write_sysctl("/proc/sys/vm/dirty_writeback_centisecs", interval);
            if (meminfo_kb("Dirty:") != 0)
                return usr_fail("the flusher left %ld kB dirty", meminfo_kb("Dirty:"));
        }
        errno = 0;
        if (fsync(fd) != -1 || errno != EIO)
            return usr_fail("%s wrote: the writer's first fsync: %s", ways[w], strerror(errno));
        if (fsync(fd))
            return usr_fail("%s wrote: the writer's second fsync: %s", ways[w], strerror(errno));
        errno = 0;
        if (fsync(other) != -1 || errno != EIO)
            return usr_fail("%s wrote: the other opener's first fsync: %s", ways[w], strerror(errno));
        if (fsync(other))
            return usr_fail("%s wrote: the other opener's second fsync: %s", ways[w], strerror(errno));
        int late = open(node_path, O_RDONLY);
        if (late < 0 || fsync(late))
            return usr_fail("%s wrote: an opener after the reports: %s", ways[w], strerror(errno));
        close(late);
        close(other);
        close(fd);
    }
    return NULL;
}

static const char *check_syncs(void)
{
    static const char *const ways[] = {"fsync", "fdatasync", "syncfs", "sync"};
    unsigned char data[3 * 4096];
    for (int w = 0; w < 4; w++) {
        int fd = open(node_path, O_RDWR);
        if (fd < 0)
            return usr_fail("open: %s", strerror(errno));
        fill(data, sizeof data, 60 + w, 0);
        if (pwrite(fd, data, sizeof data, 4096 * 50) != (ssize_t)sizeof data)
            return usr_fail("%s: write: %s", ways[w], strerror(errno));
        if (meminfo_kb("Dirty:") < 12)
            return usr_fail("%s: only %ld kB dirty after the write", ways[w], meminfo_kb("Dirty:"));
        int r = w == 0 ? fsync(fd) : w == 1 ? fdatasync(fd) : w == 2 ? syncfs(fd) : (sync(), 0);
        if (r)
            return usr_fail("%s: %s", ways[w], strerror(errno));
        long left = meminfo_kb("Dirty:");
        if (left != 0)
            return usr_fail("%s left %ld kB dirty", ways[w], left);
        close(fd);
    }
    return NULL;
}

static const char *check_final(void)
{
    const size_t q = disk_size / 4;
    unsigned char *data = aligned(disk_size), *got = aligned(disk_size);
    if (!data || !got)
        return usr_fail("no memory");
    fill(data, disk_size, 0, 0);
    static const enum method ways[4] = {BUFFERED, DIRECT, MAPPED, BUFFERED};
    for (int i = 0; i < 4; i++)
        if (write_by(ways[i], data + i * q, q, i * q))
            return usr_fail("the %s quarter: %s", method_names[ways[i]], strerror(errno));
    sync();
    if (read_direct(got))
        return usr_fail("reading back: %s", strerror(errno));
    long at = differs(got, data, disk_size);
    if (at >= 0)
        return usr_fail("the device differs at %ld", at);
    return NULL;
}

static const struct usr_check checks[] = {
    {"io_table", check_io_table}, {"ends", check_ends},   {"exclusive", check_exclusive},
    {"fallocate", check_fallocate}, {"write_error", check_write_error}, {"syncs", check_syncs},
    {"final", check_final},
};

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: bdevck DISK\n");
        return 2;
    }
    disk_name = argv[1];
    if (make_node()) {
        printf("bdevck: no node for %s: %s\n", disk_name, strerror(errno));
        return 1;
    }
    int failed = usr_run_and_report(checks, sizeof checks / sizeof checks[0], "bdevck");
    unlink(node_path);
    return failed;
}
